/*
 * Moves a connected relay connection onto a uTP stream over an ICE path while keeping its byte
 * order. A record in core->ice passes through gathering, then an offer and answer exchanged by
 * RPC, then a stream opened by the end with the higher id. That end writes an upgrade request on
 * the stream, the lower end replies with a last-frame marker on the relay, and the higher end
 * sends its own marker back. Each marker ends one direction on the relay. Stream callbacks and the
 * periodic pass drive the steps; fail() marks a record, which the periodic pass or a lookup by
 * pair then tears down.
 */
#include "core/peers/ice_upgrade.h"

#include <unistd.h>

#include <cstring>

#include "core/base/cbor.h"
#include "core/links/connection.h"
#include "core/core.h"
#include "core/base/crypto.h"
#include "core/base/hooks.h"
#include "core/peers/conn_crypto.h"
#include "core/peers/handshake.h"
#include "core/nat/ice.h"
#include "core/base/events.h"
#include "core/peers/pool.h"
#include "core/nat/utp.h"
#include "core/links/links.h"
#include "core/links/network.h"
#include "core/base/rpc.h"
#include "core/base/timer.h"

namespace quon {

namespace {

// Stamped into each record's offer context and compared in on_answer before the rest of that
// context is used.
constexpr char kOfferTag[4] = {'C', 'E', 'C', 'I'};
// Bounds a session description in both directions; the buffers for its CBOR form are this size
// plus a few bytes for the encoding.
constexpr std::size_t kSdpMax = 4096;
constexpr std::size_t kErrorTextMax = 128;
constexpr std::uint32_t kPendingFirstCapacity = 4096;

// The marker is owed once the relayed connection's earlier output is out.
constexpr std::uint8_t kMarkerDue = 1;
// The marker was handed to the relay; the swap goes on once no part of it
// waits in the connection's unsent output.
constexpr std::uint8_t kMarkerQueued = 2;

// A failed record stays in_use until it is torn down, so in_use alone does not tell whether agent
// events still matter.
bool is_live(const quon_ice_conn_t& r) {
  return r.in_use && r.state != QUON_ICE_CONN_FAILED && r.state != QUON_ICE_CONN_CLOSED;
}

bool is_connected(const quon_connection_t* c) { return c != nullptr && c->state == QUON_CONNECTION_CONNECTED; }

// True from the first step that commits this end until its swaps are done; the periodic pass
// applies the swap time-out to this span. A lower end still waiting for the request is not
// swapping, so just the record's overall lifetime limits it.
bool swapping(const quon_ice_conn_t& r) {
  return r.marker_due != 0 || r.upgrade_state == QUON_UPGRADE_SENT_UPGRADE ||
         r.upgrade_state == QUON_UPGRADE_SENT_LAST;
}

bool same_pair(const std::uint8_t* luid, const std::uint8_t* ruid, const std::uint8_t* l, const std::uint8_t* r) {
  return std::memcmp(luid, l, 32) == 0 && std::memcmp(ruid, r, 32) == 0;
}

void log_pair(const char* what, const quon_ice_conn_t* r) {
  quon_platform_log("%s (luid=%02x%02x ruid=%02x%02x)", what, r->luid[0], r->luid[1], r->ruid[0], r->ruid[1]);
}

// The record gives up; the next pass tears it down. The relayed connection
// is left as it is.
void fail(quon_ice_conn_t* r, const char* why) {
  if (r->state != QUON_ICE_CONN_FAILED) {
    quon_platform_log("ICE UPGRADE: failed: %s (luid=%02x%02x ruid=%02x%02x)", why, r->luid[0], r->luid[1],
                      r->ruid[0], r->ruid[1]);
  }
  r->state = QUON_ICE_CONN_FAILED;
}

// The first free record, taken for the relayed connection's pair.
quon_ice_conn_t* take_record(quon_core_t* core, quon_connection_t* relayed, bool initiator) {
  // The record is wiped before use, so fields not set here start at zero or null. The offer
  // context carries the core and the pair by value, which lets on_answer look the record up again
  // instead of holding a pointer to it.
  for (quon_ice_conn_t& r : core->ice) {
    if (r.in_use) continue;
    std::memset(&r, 0, sizeof r);
    r.in_use = 1;
    std::memcpy(r.luid, relayed->luid, 32);
    std::memcpy(r.ruid, relayed->ruid, 32);
    r.relayed = relayed;
    r.initiator = initiator ? 1 : 0;
    r.started = core->seconds;
    std::memcpy(r.offer_context.tag, kOfferTag, sizeof kOfferTag);
    r.offer_context.core = core;
    std::memcpy(r.offer_context.luid, r.luid, 32);
    std::memcpy(r.offer_context.ruid, r.ruid, 32);
    return &r;
  }
  return nullptr;
}

void free_record(quon_ice_conn_t* r) {
  // Frees nothing that the record points to: the agent, the stream and pending_data must be
  // released before this, or their pointers are lost.
  std::memset(r, 0, sizeof *r);
  r->state = QUON_ICE_CONN_CLOSED;
}

// ---- pre-swap bytes -------------------------------------------------------------

bool append_pending(quon_ice_conn_t* r, const std::uint8_t* bytes, std::size_t length) {
  // Keeps stream bytes that cannot go into the connection's ring yet, in arrival order. On failure
  // the record is failed and false is returned; the bytes already held stay in place until the
  // record is closed.
  if (length == 0) return true;
  std::size_t needed = std::size_t{r->pending_utp_bytes} + length;
  if (needed > r->pending_capacity) {
    // Doubles until the bytes fit: a first append of 5000 goes from 4096 to 8192, and a later
    // total of 20000 goes from 8192 through 16384 to 32768.
    std::size_t capacity = r->pending_capacity != 0 ? r->pending_capacity : kPendingFirstCapacity;
    while (capacity < needed) capacity *= 2;
    // The capacity is stored in 32 bits, so a larger one is treated like a failed allocation. The
    // result goes into a separate pointer because a failed realloc leaves the old block allocated.
    void* grown = capacity <= 0xFFFFFFFFu ? quon_platform_realloc(r->pending_data, capacity) : nullptr;
    if (grown == nullptr) {
      quon_platform_log("ICE UPGRADE: out of memory buffering pre-swap uTP data");
      fail(r, "out of memory");
      return false;
    }
    r->pending_data = static_cast<std::uint8_t*>(grown);
    r->pending_capacity = static_cast<std::uint32_t>(capacity);
  }
  std::memcpy(r->pending_data + r->pending_utp_bytes, bytes, length);
  r->pending_utp_bytes = static_cast<std::uint32_t>(needed);
  return true;
}

// ---- the swap ---------------------------------------------------------------------

void finish_if_swapped(quon_ice_conn_t* r) {
  // Called after either swap, since which one comes second is not its concern. READY takes the
  // record out of the lifetime limit, and clearing swap_target ends its part as a connection under
  // upgrade.
  if (!r->outgoing_swapped || !r->incoming_swapped) return;
  r->state = QUON_ICE_CONN_READY;
  r->upgrade_state = QUON_UPGRADE_COMPLETE;
  r->swap_target = nullptr;
}

// Points the connection's writes at the stream. It must run after this end's marker has left the
// unsent output, because any rest of that frame would otherwise be written to the stream. A second
// call does nothing.
void outgoing_swap(quon_ice_conn_t* r) {
  if (r->outgoing_swapped) return;
  quon_connection_t* c = r->swap_target;
  if (!is_connected(c)) {
    r->upgrade_state = QUON_UPGRADE_NONE;
    return;
  }
  log_pair("ICE UPGRADE: outgoing-swap relay\u2192uTP", r);
  // The relayed connection's output was written whole before the marker,
  // so nothing is left behind on the relay.
  c->via_relay = 0;
  // Both fields change together: utp_writable flushes the connection only if ice_utp is the stream
  // that became writable.
  c->ice_utp = r->utp_socket;
  c->send = write_to_utp;
  c->send_parts = nullptr;
  // The blocked flag described the relay's transport, not the stream that takes over.
  c->would_block = 0;
  r->outgoing_swapped = 1;
  finish_if_swapped(r);
}

// Makes the stream the connection's source of input. The higher end runs it right after its
// outgoing swap, having already seen the peer's marker; the lower end runs it when the higher
// end's marker arrives.
void incoming_swap(quon_ice_conn_t* r) {
  if (r->incoming_swapped) return;
  quon_connection_t* c = r->swap_target;
  if (!is_connected(c)) {
    r->upgrade_state = QUON_UPGRADE_NONE;
    return;
  }
  log_pair("ICE UPGRADE: incoming-swap relay\u2192uTP", r);
  // Nothing more comes over the relay (the peer's marker was its last
  // frame there) and nothing more goes to it: its socket is let go.
  if (c->transport == QUON_TRANSPORT_TCP && c->send_arg != nullptr) {
    auto* holder = static_cast<quon_tcp_holder_t*>(c->send_arg);
    if (holder->fd >= 0) ::close(holder->fd);
    quon_platform_free(holder);
    c->send_arg = nullptr;
  }
  c->transport = QUON_TRANSPORT_UTP;
  // Set before the notification below, because quon_ice_conn_drain_pending_utp finds the waiting
  // bytes through this field. From here on, arriving stream bytes also go to the connection rather
  // than just to the buffer.
  r->upgraded = c;
  r->incoming_swapped = 1;
  finish_if_swapped(r);
  // Stream bytes that waited for this swap are read from the ring's side.
  quon_event_t event{QUON_EVENT_DATA, c};
  quon_message_processor_notify(&event);
}

// Writes the last-frame marker on the swap target: 0x21, length 16, the tag
// of an empty plaintext. Whatever the transport does not take now stays as
// the connection's unsent output, like any frame.
bool write_marker(quon_connection_t* c) {
  auto* frame = static_cast<std::uint8_t*>(quon_platform_malloc(kQuonLastFrameSize));
  if (frame == nullptr) return false;
  frame[0] = kQuonLongHeaderByte | kQuonFlagLastFrame;
  frame[1] = frame[2] = frame[3] = 0;
  // Bytes 1 to 4 hold the length in big-endian order, so 16 is written as 0, 0, 0, 16 and the tag
  // starts at byte 5.
  frame[4] = static_cast<std::uint8_t>(kQuonTagSize);
  if (c->send == nullptr || quon_gcm_seal(c->tx_key, c->tx_nonce, nullptr, 0, nullptr, frame + 5) != 0) {
    quon_platform_free(frame);
    return false;
  }
  long n = c->send(c, frame, kQuonLastFrameSize);
  if (n < 0) {
    quon_platform_free(frame);
    return false;
  }
  // The nonce moves on as soon as the transport accepts the frame, even in part, since the sealed
  // bytes are then committed to the wire and the rest follows from the same buffer.
  quon_nonce_advance(c->tx_nonce);
  c->bytes_out += static_cast<std::uint64_t>(n);
  if (static_cast<std::size_t>(n) < kQuonLastFrameSize) {
    // Ownership of the frame passes to the connection here, with the count already written; on the
    // other paths the frame is freed in this function.
    c->out_data = frame;
    c->out_length = kQuonLastFrameSize;
    c->out_written = static_cast<std::uint32_t>(n);
    c->would_block = 1;
    return true;
  }
  quon_platform_free(frame);
  return true;
}

// The marker is owed: first everything the relayed connection still holds
// is written, then the marker; once it is out whole the swap goes on. A
// relay that takes nothing leaves it owed until the next pass, within the
// swap time-out.
void send_marker_when_flushed(quon_core_t* core, quon_ice_conn_t* r) {
  quon_connection_t* c = r->swap_target;
  if (!is_connected(c)) {
    r->swap_target = nullptr;
    r->marker_due = 0;
    fail(r, "relayed connection gone before the marker");
    return;
  }
  // Older output has to go first, or the marker would overtake frames that the peer must still
  // read from the relay. On later passes this same flush pushes out the rest of a partly written
  // marker.
  if (c->out_data != nullptr || c->would_block) {
    int rc = quon_connection_flush_out_buffer(core, c);
    if (rc < 0) {
      r->swap_target = nullptr;
      r->marker_due = 0;
      fail(r, "relayed connection's output could not be written");
      return;
    }
    if (rc > 0 || c->out_data != nullptr) return;
  }
  // In the queued state the marker is already in the output, so a later pass skips this step.
  // Writing it twice would put a second frame after the one that declares the relay finished.
  if (r->marker_due == kMarkerDue) {
    if (!write_marker(c)) {
      r->swap_target = nullptr;
      r->marker_due = 0;
      fail(r, "last-frame marker could not be written");
      return;
    }
    r->marker_due = kMarkerQueued;
    if (c->out_data != nullptr) return;
  }
  r->marker_due = 0;
  // The higher end sends its marker in reply to the peer's, so both directions can move at once.
  // The lower end sends first and may still receive relay frames, so it moves its writes and waits
  // in SENT_LAST for the other marker.
  if (quon_ice_conn_is_higher(core, r)) {
    outgoing_swap(r);
    incoming_swap(r);
  } else {
    r->upgrade_state = QUON_UPGRADE_SENT_LAST;
    outgoing_swap(r);
  }
}

// The lower end has the peer's whole upgrade request: it names the
// relayed connection by its token.
void take_upgrade_request(quon_core_t* core, quon_ice_conn_t* r) {
  if (r->request[0] != 'Q' || r->request[1] != '.' || r->request[2] != kQuonUpgradeRequestType) {
    fail(r, "malformed upgrade request");
    return;
  }
  // Searches all connections rather than taking r->relayed, because one pair can have several
  // relayed connections and the token tells which of them the peer means.
  for (quon_connection_t& c : core->connections) {
    if (c.state != QUON_CONNECTION_CONNECTED || !c.via_relay || !same_pair(c.luid, c.ruid, r->luid, r->ruid)) continue;
    std::uint8_t token[8];
    quon_ice_conn_token(&c, token);
    if (std::memcmp(token, r->request + 3, sizeof token) != 0) continue;
    r->swap_target = &c;
    r->upgrade_started = core->seconds;
    r->marker_due = kMarkerDue;
    // Tried at once; if the relay is blocked, marker_due stays set and the periodic pass tries
    // again.
    send_marker_when_flushed(core, r);
    return;
  }
  fail(r, "no relayed connection matches the upgrade request");
}

// ---- stream callbacks ---------------------------------------------------------------

void utp_connected(quon_core_t* core, quon_utp_socket_t* socket, void* user) {
  auto* r = static_cast<quon_ice_conn_t*>(user);
  if (!r->in_use || r->utp_socket != socket) return;
  // Once per stream: a swap under way is not started again.
  if (r->upgrade_state != QUON_UPGRADE_NONE || r->marker_due != 0 || r->outgoing_swapped) return;
  if (!is_connected(r->relayed)) {
    fail(r, "relayed connection gone");
    return;
  }
  quon_ice_conn_token(r->relayed, r->token);
  r->swap_target = r->relayed;
  r->upgrade_started = core->seconds;
  if (!quon_ice_conn_is_higher(core, r)) {
    r->upgrade_state = QUON_UPGRADE_NONE;
    return;
  }
  std::uint8_t request[kQuonUpgradeRequestSize] = {'Q', '.', kQuonUpgradeRequestType};
  std::memcpy(request + 3, r->token, sizeof r->token);
  // A short write counts as failure, since no code here keeps the unwritten rest of a request for
  // later.
  if (quon_utp_write(socket, request, sizeof request) != static_cast<long>(sizeof request)) {
    fail(r, "upgrade request could not be written");
    return;
  }
  r->upgrade_state = QUON_UPGRADE_SENT_UPGRADE;
}

void utp_read(quon_core_t* core, quon_utp_socket_t* socket, const std::uint8_t* bytes, std::size_t length,
              void* user) {
  auto* r = static_cast<quon_ice_conn_t*>(user);
  if (!r->in_use || r->utp_socket != socket) return;
  quon_ice_conn_on_utp_data(core, r, bytes, length);
}

void utp_writable(quon_core_t* core, quon_utp_socket_t* socket, void* user) {
  auto* r = static_cast<quon_ice_conn_t*>(user);
  if (!r->in_use || r->utp_socket != socket) return;
  // Between the two swaps the connection already writes to the stream.
  quon_connection_t* c = r->upgraded != nullptr ? r->upgraded : r->swap_target;
  // Before the outgoing swap, the connection's unsent output belongs to the relay, so a writable
  // stream must not trigger a flush of it.
  if (c == nullptr || c->ice_utp != socket || c->send == nullptr) return;
  if (c->would_block || c->out_data != nullptr) quon_connection_flush_out_buffer(core, c);
}

// The stream is gone: so is the connection that ran over it.
void utp_lost(quon_core_t* core, quon_ice_conn_t* r, std::uint8_t state) {
  if (quon_connection_t* c = r->upgraded; c != nullptr) {
    // Detached before the disconnect is signalled, and the send pointers are cleared too, so the
    // handlers meet a connection that no longer refers to the stream.
    r->upgraded = nullptr;
    c->state = QUON_CONNECTION_CLOSING;
    c->send = nullptr;
    c->send_parts = nullptr;
    c->ice_utp = nullptr;
    quon_core_signal_tcp_event(core, c, QUON_TCP_DISCONNECTED);
  }
  r->state = state;
  r->utp_socket = nullptr;
  // The teardown is left to the periodic pass, as this runs inside the stream's own callback. That
  // path skips the retry. If just one direction had moved, quon_ice_conn_close ends the
  // connection.
  r->pending_close = 1;
}

void utp_error(quon_core_t* core, quon_utp_socket_t* socket, int error, void* user) {
  auto* r = static_cast<quon_ice_conn_t*>(user);
  if (!r->in_use || r->utp_socket != socket) return;
  static const char* const kNames[] = {"ECONNREFUSED", "ECONNRESET", "ETIMEDOUT"};
  quon_platform_log("ICE uTP: ERROR callback, error=%d (%s) luid=%02x%02x ruid=%02x%02x", error,
                    error >= 0 && error < 3 ? kNames[error] : "UNKNOWN", r->luid[0], r->luid[1], r->ruid[0],
                    r->ruid[1]);
  utp_lost(core, r, QUON_ICE_CONN_FAILED);
}

void utp_close(quon_core_t* core, quon_utp_socket_t* socket, void* user) {
  auto* r = static_cast<quon_ice_conn_t*>(user);
  if (!r->in_use || r->utp_socket != socket) return;
  quon_platform_log("ICE uTP: CLOSE callback luid=%02x%02x ruid=%02x%02x", r->luid[0], r->luid[1], r->ruid[0],
                    r->ruid[1]);
  utp_lost(core, r, QUON_ICE_CONN_CLOSED);
}

void adopt_stream(quon_ice_conn_t* r, quon_utp_socket_t* socket) {
  // Set before the callbacks are registered: each of them ignores a socket that is not the
  // record's current one.
  r->utp_socket = socket;
  quon_utp_set_callbacks(socket, utp_connected, utp_read, utp_writable, utp_error, utp_close, r);
}

// ---- agent callbacks ----------------------------------------------------------------

void ice_state(quon_core_t* core, quon_ice_agent_t* agent, int state, void* user) {
  auto* r = static_cast<quon_ice_conn_t*>(user);
  if (!is_live(*r) || r->agent != agent) return;
  if (state == QUON_ICE_FAILED) {
    fail(r, "ICE failed");
    return;
  }
  // Connected and completed may both be reported, and a record that is already READY must not fall
  // back to an earlier state. The check below then keeps a second report from opening another
  // stream.
  if ((state != QUON_ICE_CONNECTED && state != QUON_ICE_COMPLETED) || r->state == QUON_ICE_CONN_READY) return;
  r->state = QUON_ICE_CONN_CONNECTED;
  if (r->utp_socket != nullptr || r->awaiting_utp_accept) return;
  // The higher end opens the stream; the lower one waits for it.
  if (!quon_ice_conn_is_higher(core, r)) {
    r->awaiting_utp_accept = 1;
    return;
  }
  quon_utp_socket_t* socket = quon_utp_connect_via_ice(core, agent);
  if (socket == nullptr) {
    fail(r, "no stream over the path");
    return;
  }
  adopt_stream(r, socket);
}

void ice_received(quon_ice_agent_t* agent, const char* data, std::size_t size, void* user) {
  auto* r = static_cast<quon_ice_conn_t*>(user);
  if (!r->in_use || r->agent != agent) return;
  quon_core_t* core = agent->core;
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(data);
  // Path data goes to the record's stream once there is one. Until then it is used just while an
  // accept is awaited, and other data is dropped.
  if (r->utp_socket != nullptr) {
    quon_utp_feed_ice_data(core, static_cast<quon_utp_socket_t*>(r->utp_socket), bytes, size);
    return;
  }
  if (!r->awaiting_utp_accept) return;
  quon_utp_socket_t* socket = quon_utp_feed_ice_incoming(core, agent, bytes, size);
  // This datagram opened no stream, so awaiting_utp_accept stays set and the next one is tried.
  if (socket == nullptr) return;
  r->awaiting_utp_accept = 0;
  adopt_stream(r, socket);
  utp_connected(core, socket, r);
}

void on_answer(rpc_client_req_t* pending, void*, const std::uint8_t* frame, std::size_t length);

// Sends the local description: as the iceOffer request when this end started the upgrade, or as
// the answer to the peer's waiting request. It can run inside quon_ice_gather_candidates, so the
// record must be fully set up before gathering.
void gathering_done(quon_ice_agent_t* agent, void* user) {
  auto* r = static_cast<quon_ice_conn_t*>(user);
  if (!is_live(*r) || r->agent != agent) return;
  static char sdp[kSdpMax];
  if (quon_ice_get_local_sdp(agent, sdp, sizeof sdp) < 0) {
    fail(r, "no local description");
    return;
  }
  if (r->initiator) {
    if (!is_connected(r->relayed)) {
      fail(r, "relayed connection gone before the offer");
      return;
    }
    static std::uint8_t args[kSdpMax + 16];
    cbor_writer_t w;
    cbor_writer_init_value(&w, args, sizeof args);
    cbor_write_array_begin(&w);
    cbor_append_string_elem(&w, sdp);
    cbor_append_finish_array(&w);
    std::size_t n = cbor_writer_finish(&w);
    if (n == 0 || rpc_client_request(&r->relayed->rpc, "iceOffer", args, n, on_answer, &r->offer_context) == nullptr) {
      fail(r, "offer could not be sent");
      return;
    }
    r->state = QUON_ICE_CONN_POLLING_ANSWER;
    return;
  }
  if (rpc_server_req_t* request = r->pending_offer; request != nullptr) {
    // The 8 spare bytes leave room for the CBOR text header, which takes 3 bytes in its shortest
    // form for a text of 4095 bytes.
    static std::uint8_t answer[kSdpMax + 8];
    cbor_writer_t w;
    cbor_writer_init_value(&w, answer, sizeof answer);
    cbor_write_string(&w, sdp);
    std::size_t n = cbor_writer_finish(&w);
    // Forgotten first: answering ends the request, whose end hook would
    // otherwise fail the record.
    r->pending_offer = nullptr;
    if (n == 0) {
      rpc_server_error_msg(request, 500, "Failed to start ICE");
      fail(r, "answer could not be encoded");
      return;
    }
    rpc_server_send(request, answer, n);
    r->state = QUON_ICE_CONN_CONNECTING;
  }
}

// The reply to this core's offer.
void on_answer(rpc_client_req_t* pending, void*, const std::uint8_t* frame, std::size_t length) {
  const auto* context = static_cast<const decltype(quon_ice_conn_t::offer_context)*>(pending->callback_context);
  if (context == nullptr || std::memcmp(context->tag, kOfferTag, sizeof kOfferTag) != 0) return;
  quon_core_t* core = context->core;
  quon_ice_conn_t* r = nullptr;
  // The record is found by pair, and it must have an agent for the answer to be applied to. No
  // match means the upgrade was given up and the reply is ignored.
  for (quon_ice_conn_t& k : core->ice) {
    if (k.in_use && k.agent != nullptr && same_pair(k.luid, k.ruid, context->luid, context->ruid)) r = &k;
  }
  if (r == nullptr || pending->sig || pending->fin) return;
  cbor_reader_t reader;
  cbor_value_t v;
  if (pending->err) {
    char message[kErrorTextMax + 1] = {};
    if (cbor_reader_find(&reader, frame, length, "data.msg", &v) == 0) cbor_read_text_cut(&v, message, sizeof message, kErrorTextMax);
    // Crossing offers: the higher end's offer wins, and it reaches this
    // (lower) end through iceOffer, which replaces this record.
    if (std::strstr(message, "already in progress") != nullptr && !quon_ice_conn_is_higher(core, r)) return;
    fail(r, "offer refused");
    return;
  }
  // An answer belongs only to the offer still waiting for it.
  if (!r->initiator || r->state != QUON_ICE_CONN_POLLING_ANSWER) return;
  static char sdp[kSdpMax + 1];
  std::size_t n = 0;
  if (cbor_reader_find(&reader, frame, length, "data", &v) != 0 || cbor_reader_type(&v) != CBOR_TYPE_TEXT ||
      cbor_reader_get_string(&v, sdp, sizeof sdp, &n) != 0 || quon_ice_set_remote_sdp(r->agent, sdp) != 0) {
    fail(r, "answer unusable");
    return;
  }
  r->state = QUON_ICE_CONN_CONNECTING;
}

// The peer's offer request ended before it was answered.
void offer_ended(rpc_server_req_t* request) {
  // Installed as the request's end hook. A request that was answered is no longer any record's
  // pending_offer, so its end changes nothing here.
  quon_core_t* core = request->server != nullptr ? request->server->context : nullptr;
  if (core == nullptr) return;
  for (quon_ice_conn_t& r : core->ice) {
    if (r.in_use && r.pending_offer == request) {
      r.pending_offer = nullptr;
      fail(&r, "offer request ended unanswered");
    }
  }
}

// A new agent for the record, gathering; false (the record freed) when the
// agent cannot be made or cannot gather or take the offer.
bool start_agent(quon_core_t* core, quon_ice_conn_t* r, const char* offer) {
  r->agent = quon_ice_create_agent(core, r->luid, r->ruid, offer == nullptr);
  if (r->agent == nullptr) {
    free_record(r);
    return false;
  }
  if (offer != nullptr && quon_ice_set_remote_sdp(r->agent, offer) != 0) {
    quon_ice_close(r->agent);
    free_record(r);
    return false;
  }
  quon_ice_set_callbacks(r->agent, ice_state, nullptr, gathering_done, ice_received, r);
  // Set before gathering starts, because gathering_done may run inside that call and move the
  // state on; setting it afterwards would undo that.
  r->state = QUON_ICE_CONN_GATHERING;
  if (quon_ice_gather_candidates(r->agent) != 0) {
    quon_ice_close(r->agent);
    free_record(r);
    return false;
  }
  return true;
}

// ---- clean-up and the retry ---------------------------------------------------------------

// A retry waiting for its timer. The table is fixed so that a core that
// ends before a retry is due leaves nothing allocated behind.
struct retry_t {
  quon_core_t* core;  // null while the entry is free
  std::uint8_t luid[32];
  std::uint8_t ruid[32];
  quon_connection_t* relayed;
};

// Shared by all cores in the process, so an entry's core field both marks it as taken and says
// whose it is.
retry_t g_retries[4 * kQuonIceSlots];

bool has_direct_connection(quon_core_t* core, const std::uint8_t* luid, const std::uint8_t* ruid) {
  for (const quon_connection_t& c : core->connections) {
    if (is_connected(&c) && !c.via_relay && same_pair(c.luid, c.ruid, luid, ruid)) return true;
  }
  return false;
}

// Starts the upgrade again if the connection is still connected over the relay for the same pair,
// with no live record and no direct connection for it by now. A timer whose entry was released
// finds another core value and does nothing.
void retry_due(quon_core_t* core, void* user) {
  auto* retry = static_cast<retry_t*>(user);
  if (retry->core != core) return;
  retry->core = nullptr;
  quon_connection_t* c = retry->relayed;
  // The entry may have been released and reused for another pair since.
  if (!quon_ice_conn_running(core) || !is_connected(c) || !c->via_relay ||
      !same_pair(c->luid, c->ruid, retry->luid, retry->ruid) ||
      quon_ice_conn_find_by_peer(core, retry->luid, retry->ruid) != nullptr ||
      has_direct_connection(core, retry->luid, retry->ruid) || quon_ice_conn_connect_via_relay(core, c) != 0) {
    return;
  }
  if (quon_ice_conn_t* r = quon_ice_conn_find_by_peer(core, retry->luid, retry->ruid); r != nullptr) {
    // Marks the new record as the second attempt; the periodic pass schedules a retry at a count
    // of zero, so this one is not followed by a third.
    r->retry_count = 1;
  }
}

void schedule_retry(quon_core_t* core, const quon_ice_conn_t* r) {
  if (r->relayed == nullptr) return;  // nothing left to upgrade
  for (retry_t& retry : g_retries) {
    if (retry.core != nullptr) continue;
    std::memcpy(retry.luid, r->luid, 32);
    std::memcpy(retry.ruid, r->ruid, 32);
    retry.relayed = r->relayed;
    // The entry counts as taken just when the timer exists; otherwise nothing would ever free it.
    // With all entries taken, the retry is dropped.
    if (quon_core_time_set_timeout(core, retry_due, &retry, kQuonUpgradeRetryDelay) != nullptr) retry.core = core;
    return;
  }
}

int offer_link(quon_core_t* core, quon_connection_t* connection, rpc_server_req_t* request, const char* sdp) {
  return quon_ice_conn_handle_relay_offer(core, connection, sdp, request);
}

}  // namespace

// ---- the table ----------------------------------------------------------------------

int quon_ice_conn_init(quon_core_t* core) {
  if (!quon_ice_running(core) || core->utp_ctx == nullptr) return -1;
  for (quon_ice_conn_t& r : core->ice) free_record(&r);
  core->net.ice_offer = offer_link;
  core->net.ice_close = quon_ice_conn_close;
  return 0;
}

void quon_ice_conn_free(quon_core_t* core) {
  if (!quon_ice_conn_running(core)) return;
  for (quon_ice_conn_t& r : core->ice) {
    if (r.in_use) quon_ice_conn_close(core, &r);
  }
  // Their timers may still fire; clearing the core makes retry_due return before it looks at the
  // connection.
  for (retry_t& retry : g_retries) {
    if (retry.core == core) retry.core = nullptr;
  }
  core->net.ice_offer = nullptr;
  core->net.ice_close = nullptr;
}

bool quon_ice_conn_running(const quon_core_t* core) { return core->net.ice_close == quon_ice_conn_close; }

// Returns 0 when an upgrade was started or a live record for the pair already exists, and -1 when
// the layer is not running, the table is full or the agent cannot start.
int quon_ice_conn_connect_via_relay(quon_core_t* core, quon_connection_t* relayed) {
  if (!quon_ice_conn_running(core) || !quon_ice_running(core)) return -1;
  if (quon_ice_conn_find_by_peer(core, relayed->luid, relayed->ruid) != nullptr) return 0;
  quon_ice_conn_t* r = take_record(core, relayed, true);
  if (r == nullptr) return -1;
  return start_agent(core, r, nullptr) ? 0 : -1;
}

int quon_ice_conn_handle_relay_offer(quon_core_t* core, quon_connection_t* relayed, const char* offer,
                                     rpc_server_req_t* request) {
  if (!quon_ice_conn_running(core) || !quon_ice_running(core)) return -1;
  if (quon_ice_conn_find_by_peer(core, relayed->luid, relayed->ruid) != nullptr) return -1;
  quon_ice_conn_t* r = take_record(core, relayed, false);
  if (r == nullptr) return -1;
  // Set before gathering starts: an agent without a STUN server may finish
  // gathering (and answer) at once.
  r->pending_offer = request;
  request->end = offer_ended;
  if (!start_agent(core, r, offer)) {
    // The record is gone and the request goes back to the caller unanswered, so the hook must not
    // stay on it.
    request->end = nullptr;
    return -1;
  }
  return 0;
}

// More than a lookup: dead records of the pair are closed on the way, so pointers to them are
// stale afterwards. The scan goes on past the first match to clear out the rest.
quon_ice_conn_t* quon_ice_conn_find_by_peer(quon_core_t* core, const std::uint8_t* luid, const std::uint8_t* ruid) {
  quon_ice_conn_t* found = nullptr;
  for (quon_ice_conn_t& r : core->ice) {
    if (!r.in_use || !same_pair(r.luid, r.ruid, luid, ruid)) continue;
    bool dead = r.state == QUON_ICE_CONN_FAILED || r.state == QUON_ICE_CONN_CLOSED ||
                (r.upgraded != nullptr && !is_connected(r.upgraded));
    if (dead) {
      quon_ice_conn_close(core, &r);
    } else if (found == nullptr) {
      found = &r;
    }
  }
  return found;
}

void quon_ice_conn_close(quon_core_t* core, quon_ice_conn_t* r) {
  if (!r->in_use) return;
  // A reply to this record's offer must not reach a later record.
  if (quon_connection_is_from_pool(core, r->relayed) && r->relayed->state != QUON_CONNECTION_FREE) {
    rpc_client_end_by_ctx(&r->relayed->rpc, &r->offer_context);
  }
  // The stream runs over the agent, so it is closed first. The record is wiped at the very end,
  // because the steps before it still read its fields.
  if (r->agent != nullptr) {
    quon_utp_close_by_agent(core, r->agent);
    quon_ice_close(r->agent);
  } else if (r->utp_socket != nullptr) {
    quon_utp_close(static_cast<quon_utp_socket_t*>(r->utp_socket));
  }
  quon_platform_free(r->pending_data);
  // A swap given up half-way leaves a connection whose two directions run
  // over different paths: it cannot go on, so it ends (and is made again).
  quon_connection_t* half = r->swap_target != nullptr ? r->swap_target : r->relayed;
  if ((r->outgoing_swapped || r->incoming_swapped) && r->upgrade_state != QUON_UPGRADE_COMPLETE &&
      is_connected(half)) {
    quon_close_connection(core, half);
  }
  free_record(r);
}

// Retries owed markers, then tears down records that are failed, closed, too long in gathering or
// swapping, or past their lifetime before READY. A marker that fails here is handled in the same
// pass, since the state is read again below.
void quon_ice_conn_periodic(quon_core_t* core) {
  if (!quon_ice_conn_running(core)) return;
  const std::uint32_t now = core->seconds;
  for (quon_ice_conn_t& r : core->ice) {
    if (!r.in_use) continue;
    if (r.marker_due != 0 && r.state != QUON_ICE_CONN_FAILED) send_marker_when_flushed(core, &r);
    if (r.pending_close) {
      r.pending_close = 0;
      quon_ice_conn_close(core, &r);
      continue;
    }
    if (r.state == QUON_ICE_CONN_READY || now - r.started < kQuonUpgradeLifetime) {
      // The swap has its own, separately started clock. For example, if upgrade_started is 100 and
      // the limit were 10, the record would fail at second 111, not at 110.
      if (swapping(r) && now - r.upgrade_started > kQuonUpgradeSwapLimit) {
        r.swap_target = nullptr;
        r.marker_due = 0;
        fail(&r, "swap timed out");
      } else if (r.state != QUON_ICE_CONN_FAILED && r.state != QUON_ICE_CONN_CLOSED &&
                 !(r.state == QUON_ICE_CONN_GATHERING && now - r.started >= kQuonUpgradeGatherLimit)) {
        continue;
      }
    }
    // Must come before the close, which wipes the pair and the relayed pointer that the retry
    // copies.
    if (r.retry_count == 0) schedule_retry(core, &r);
    quon_ice_conn_close(core, &r);
  }
}

// ---- the connection's side ------------------------------------------------------------------

void quon_ice_conn_handle_last_frame(quon_core_t* core, quon_connection_t* c) {
  for (quon_ice_conn_t& r : core->ice) {
    if (!r.in_use || r.swap_target != c || r.state == QUON_ICE_CONN_FAILED) continue;
    bool higher = quon_ice_conn_is_higher(core, &r);
    if (higher && r.upgrade_state == QUON_UPGRADE_SENT_UPGRADE && r.marker_due == 0) {
      r.marker_due = kMarkerDue;
      send_marker_when_flushed(core, &r);
      return;
    }
    if (!higher && r.upgrade_state == QUON_UPGRADE_SENT_LAST) {
      incoming_swap(&r);
      return;
    }
  }
}

// Moves as many waiting bytes as the ring has room for and returns the count; 0 means nothing
// moved. With 5000 waiting and room for 3000, it feeds 3000, shifts the other 2000 to the front
// and returns 3000.
std::size_t quon_ice_conn_drain_pending_utp(quon_core_t* core, quon_connection_t* c) {
  for (quon_ice_conn_t& r : core->ice) {
    if (!r.in_use || r.upgraded != c || r.pending_utp_bytes == 0) continue;
    std::uint32_t room = c->rx.initialised ? ring_buffer_space(&c->rx) : 0;
    std::uint32_t n = r.pending_utp_bytes < room ? r.pending_utp_bytes : room;
    if (n == 0 || quon_core_feed(core, c, r.pending_data, n) != 0) return 0;
    std::memmove(r.pending_data, r.pending_data + n, r.pending_utp_bytes - n);
    r.pending_utp_bytes -= n;
    return n;
  }
  return 0;
}

bool quon_connection_has_active_upgrade(const quon_core_t* core, const quon_connection_t* c) {
  for (const quon_ice_conn_t& r : core->ice) {
    if (r.in_use && r.swap_target == c && swapping(r)) return true;
  }
  return false;
}

void quon_ice_conn_close_by_connection(quon_core_t* core, quon_connection_t* c) {
  for (quon_ice_conn_t& r : core->ice) {
    if (!r.in_use) continue;
    if (r.relayed == c) {
      r.relayed = nullptr;
      // Relies on the order of the state constants: up to POLLING_ANSWER, the record still needs
      // this connection to carry the offer or answer. Later states go on, and the swap steps check
      // for themselves whether their connection is there.
      if (r.state <= QUON_ICE_CONN_POLLING_ANSWER) fail(&r, "relayed connection closed");
    }
    if (r.swap_target == c) r.swap_target = nullptr;
    if (r.upgraded == c) {
      r.upgraded = nullptr;
      // The connection is already closing, so what remains is the record with its agent and
      // stream, which the next periodic pass releases.
      r.pending_close = 1;
    }
  }
}

void quon_ice_conn_clear_pending_relay_requests(quon_core_t* core, quon_relay_client_t*) {
  for (quon_ice_conn_t& r : core->ice) {
    if (r.in_use && r.pending_offer != nullptr) {
      // Cleared so that gathering_done does not answer a request whose connection is gone. The
      // relay argument is unused: all records with a waiting offer are failed.
      r.pending_offer = nullptr;
      fail(&r, "relay control connection dropped");
    }
  }
}

// Handles stream bytes in three phases: the lower end collects the request, then bytes are
// buffered until the incoming swap, then they go to the connection. Buffering matters because the
// peer may already write to the stream while its last relay frames are still on the way.
void quon_ice_conn_on_utp_data(quon_core_t* core, quon_ice_conn_t* r, const std::uint8_t* bytes, std::size_t length) {
  // The lower end's first bytes are the peer's upgrade request.
  if (r->upgrade_state == QUON_UPGRADE_NONE && r->marker_due == 0 && !r->outgoing_swapped && !r->incoming_swapped &&
      r->state != QUON_ICE_CONN_FAILED && !quon_ice_conn_is_higher(core, r)) {
    // The request may arrive in pieces. If it is 11 bytes (3 leading bytes and the 8-byte token)
    // and 4 arrive first, the next block of 20 gives up 7, and its other 13 go on below as
    // connection data.
    std::size_t take = kQuonUpgradeRequestSize - r->request_fill;
    if (take > length) take = length;
    std::memcpy(r->request + r->request_fill, bytes, take);
    r->request_fill = static_cast<std::uint8_t>(r->request_fill + take);
    bytes += take;
    length -= take;
    if (r->request_fill < kQuonUpgradeRequestSize) return;
    take_upgrade_request(core, r);
    if (r->state == QUON_ICE_CONN_FAILED) return;
  }
  if (!r->incoming_swapped) {
    if (r->upgrade_state != QUON_UPGRADE_NONE || r->marker_due != 0) append_pending(r, bytes, length);
    return;
  }
  quon_connection_t* c = r->upgraded;
  if (c == nullptr || length == 0) return;
  // Straight into the ring unless older bytes wait or it has no room.
  std::uint32_t room = c->rx.initialised ? ring_buffer_space(&c->rx) : 0;
  // A block is not split: if it does not fit whole, all of it waits. Once anything waits, newer
  // bytes must queue behind it or the stream would be read out of order.
  if (r->pending_utp_bytes != 0 || length > room) {
    if (!append_pending(r, bytes, length)) return;
  } else if (quon_core_feed(core, c, bytes, length) != 0) {
    return;
  }
  quon_core_process_data(core, c);
  if (c->state == QUON_CONNECTION_CONNECTED && c->would_block && c->out_data != nullptr && c->send != nullptr) {
    quon_connection_flush_out_buffer(core, c);
  }
}

void quon_ice_conn_token(const quon_connection_t* c, std::uint8_t token[8]) {
  std::uint8_t mixed[16];
  // One end's receive key is the other's send key, and XOR does not depend on order, so both ends
  // get the same token: 0x5a with 0x0f gives 0x55 either way round. The hash keeps the mixed key
  // bytes themselves off the wire.
  for (int i = 0; i < 16; ++i) mixed[i] = static_cast<std::uint8_t>(c->rx_key[i] ^ c->tx_key[i]);
  std::uint8_t digest[32];
  quon_sha256(mixed, sizeof mixed, digest);
  std::memcpy(token, digest, 8);
}

// Decides the roles. The two ends hold the same ids in swapped places, so the comparison comes out
// opposite on each and they agree without a message. With equal ids and no connection left to
// supply a host id, the result is false.
bool quon_ice_conn_is_higher(quon_core_t* core, const quon_ice_conn_t* r) {
  int order = std::memcmp(r->luid, r->ruid, 32);
  const quon_connection_t* c = r->relayed != nullptr ? r->relayed : r->swap_target;
  if (order == 0 && c != nullptr) {
    // Two hosts of one identity: the host ids decide.
    std::uint8_t host_id[32];
    quon_link_host_id(core, host_id);
    order = std::memcmp(host_id, c->rhid, 32);
  }
  return order > 0;
}

}  // namespace quon

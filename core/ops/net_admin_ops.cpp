// The admin tools of the core's network side: the nearby table, relays,
// pool connections, ICE and uTP slots and the DHT.
#include "core/ops/net_ops.h"

#include <cstdio>
#include <cstring>

#include "core/base/address.h"
#include "core/apps/app_rpc.h"
#include "core/state/apps_db.h"
#include "core/peers/c2c_rpc.h"
#include "core/base/cbor.h"
#include "core/links/connection.h"
#include "core/core.h"
#include "core/base/hooks.h"
#include "core/state/identity.h"
#include "core/links/links.h"
#include "core/links/network.h"
#include "core/apps/op_util.h"
#include "core/apps/presence.h"
#include "core/apps/signals.h"

namespace quon {

namespace {

std::int64_t age_of(const quon_core_t* core, std::uint32_t then) {
  // The subtraction is taken modulo 2^32, so it survives a wrap of the seconds counter: then =
  // 4294967290 and seconds = 5 give 11. The widened result cannot be negative, which leaves -1
  // free for callers to mean "no such time". A `then` one second ahead of the clock would show as
  // 4294967295.
  return static_cast<std::uint32_t>(core->seconds - then);
}

const char* transport_state_name(std::uint8_t s) {
  // The state number is the index, so the order of the names must follow the numeric values of the
  // transport states. A new state needs its name at the matching place and a higher bound in the
  // test below: 5 gives "connecting", 6 gives "unknown".
  static const char* const kNames[] = {"initial",           "wait_frame_len",           "wait_payload",
                                       "server_wait_initial", "relay_client_send_session_id", "connecting"};
  return s < 6 ? kNames[s] : "unknown";
}

const char* protocol_state_name(std::uint8_t s) {
  // Indexed by number like the transport names: the ten entries cover 0 to 9, and the bound below
  // has to grow together with the table or the lookup would read past its end or hide a new name.
  static const char* const kNames[] = {"initial",
                                       "dh",
                                       "id_verify_send_client_hash",
                                       "id_verify_server_hash",
                                       "quon_handshake",
                                       "quon_running",
                                       "server_dh",
                                       "server_verify_client_hash",
                                       "server_quon_send_handshake",
                                       "server_quon_handshake_read_reply"};
  return s < 10 ? kNames[s] : "unknown";
}

const char* pool_state_name(std::uint8_t s) {
  // A free slot would come out as "unknown", but connection.pool skips free slots before asking
  // for a name.
  switch (s) {
    case QUON_CONNECTION_MAKING:
      return "in_making";
    case QUON_CONNECTION_CONNECTED:
      return "connected";
    case QUON_CONNECTION_CLOSING:
      return "closing";
    default:
      return "unknown";
  }
}

void address_text(const std::uint8_t ip[4], unsigned port, char* out, std::size_t size) {
  std::snprintf(out, size, "%u.%u.%u.%u:%u", ip[0], ip[1], ip[2], ip[3], port);
}

}  // namespace

// ---- nearby.* ---------------------------------------------------------------------

int quon_op_nearby_list(rpc_server_req_t* request, const std::uint8_t*, std::size_t) {
  if (!quon_app_rpc_require_admin(request)) return 0;
  quon_core_t* core = quon_app_rpc_core(request);
  std::uint8_t host_id[32];
  quon_link_host_id(core, host_id);
  cbor_writer_t w;
  quon_op_reply_begin(&w, kQuonNetReplySize, true);
  for (const quon_nearby_entry_t& e : core->nearby) {
    // Entries that carry this host's own id are left out, so the list shows other hosts.
    if (!e.in_use || std::memcmp(e.host_id, host_id, 32) == 0) continue;
    // The two kinds have different fields: a contact request carries an rsid, a local entry a
    // transport address. An entry of another kind adds nothing to the reply.
    if (e.kind == QUON_NEARBY_CONTACT_REQUEST) {
      cbor_append_start_object_elem(&w);
      cbor_append_string(&w, "type", "contactReq");
      cbor_append_string(&w, "name", e.name);
      cbor_append_binary(&w, "ruid", e.uid, 32);
      cbor_append_binary(&w, "rhid", e.host_id, 32);
      cbor_append_binary(&w, "rsid", e.rsid, 32);
      cbor_append_binary(&w, "pubkey", e.pubkey, 32);
      cbor_append_finish_object(&w);
    } else if (e.kind == QUON_NEARBY_LOCAL) {
      char transport[kQuonTransportSize];
      std::snprintf(transport, sizeof transport, "quon://%hhu.%hhu.%hhu.%hhu:%d", e.ipv4[0], e.ipv4[1], e.ipv4[2],
                    e.ipv4[3], e.port);
      cbor_append_start_object_elem(&w);
      cbor_append_string(&w, "type", "local");
      cbor_append_string(&w, "name", e.name);
      cbor_append_binary(&w, "ruid", e.uid, 32);
      cbor_append_binary(&w, "rhid", e.host_id, 32);
      cbor_append_binary(&w, "pubkey", e.pubkey, 32);
      cbor_append_start_array(&w, "transports");
      cbor_append_string_elem(&w, transport);
      cbor_append_finish_array(&w);
      // The claim and class fields are written just when they are set, so a reader must take a
      // missing claim as false and a missing class as none.
      if (e.claim) cbor_append_bool(&w, "claim", true);
      if (e.class_text != nullptr) cbor_append_string(&w, "class", e.class_text);
      cbor_append_finish_object(&w);
    }
  }
  return quon_op_reply_end(request, &w, 303, "Failed writing response.");
}

int quon_op_nearby_clear(rpc_server_req_t* request, const std::uint8_t*, std::size_t) {
  if (!quon_app_rpc_require_admin(request)) return 0;
  quon_nearby_clear(quon_app_rpc_core(request));
  return quon_app_rpc_reply_bool(request, true);
}

int quon_op_nearby_announce(rpc_server_req_t* request, const std::uint8_t*, std::size_t) {
  if (!quon_app_rpc_require_admin(request)) return 0;
  quon_nearby_announce_all(quon_app_rpc_core(request));
  return quon_app_rpc_reply_bool(request, true);
}

int quon_op_nearby_contact_request(rpc_server_req_t* request, const std::uint8_t*, std::size_t) {
  if (!quon_app_rpc_require_admin(request)) return 0;
  quon_core_t* core = quon_app_rpc_core(request);
  std::uint8_t luid[32], ruid[32], rhid[32];
  // The chain stops at the first bad argument, so one request gets one error. quon_op_arg_id is
  // handed the error texts for that reply, which is why the failure branch merely returns.
  if (!quon_op_arg_id(request, "0", luid, 307, "Argument 1 not Buffer.", "Argument 1 not Buffer(32).") ||
      !quon_op_arg_id(request, "1", ruid, 307, "Argument 2 not Buffer.", "Argument 2 not Buffer(32).") ||
      !quon_op_arg_id(request, "2", rhid, 307, "Argument 3 not Buffer.", "Argument 3 not Buffer(32).")) {
    return 0;
  }
  const quon_nearby_entry_t* entry = nullptr;
  for (const quon_nearby_entry_t& e : core->nearby) {
    // Both ids must match, because the same uid may be present on several hosts and the address to
    // dial belongs to one of them. The first match wins.
    if (e.in_use && std::memcmp(e.uid, ruid, 32) == 0 && std::memcmp(e.host_id, rhid, 32) == 0) {
      entry = &e;
      break;
    }
  }
  if (entry == nullptr) return rpc_server_error_msg(request, 304, "Nearby entry not found.");
  std::size_t meta_len = 0;
  int status = 0;
  const std::uint8_t* meta = quon_op_arg_bytes(request, 3, &meta_len, &status);
  // Meta that is present but unreadable is refused, while absent or empty meta is fine: the
  // request then goes out with a null pointer and length 0.
  if (status == QUON_ARG_UNREADABLE) return rpc_server_error_msg(request, 340, "Failed reading contact request meta.");
  std::uint8_t* meta_copy = nullptr;
  if (meta != nullptr && meta_len > 0) {
    // The limit is tested before memory is taken: 512 bytes pass, 513 are refused.
    if (meta_len > 512) return rpc_server_error_msg(request, 340, "Argument 4 too big");
    // The connection outlives this request, so it needs a heap copy of the bytes instead of a
    // pointer into the request's arguments.
    meta_copy = static_cast<std::uint8_t*>(quon_platform_malloc(meta_len));
    if (meta_copy == nullptr) return rpc_server_error_msg(request, 340, "Failed allocating memory for contact request meta.");
    std::memcpy(meta_copy, meta, meta_len);
  }
  quon_connection_t* c = quon_connection_init(core, luid, ruid);
  if (c == nullptr) {
    // Until a connection takes the copy over, this function owns it and must free it when no slot
    // is available.
    quon_platform_free(meta_copy);
    return rpc_server_error_msg(request, 304, "No vacant connection available.");
  }
  c->contact_request = 1;
  // The slot may still hold the meta of an earlier request. It is freed before the pointer is
  // overwritten, or it would leak. From the next line on the connection owns the new copy, and
  // this function must not free it.
  quon_platform_free(c->request_meta);
  c->request_meta = meta_copy;
  c->request_meta_length = meta_copy != nullptr ? static_cast<std::uint32_t>(meta_len) : 0;
  // The flag, the meta and the remote host id are all in place before the open, so whatever the
  // open sets going finds the contact request complete.
  std::memcpy(c->rhid, rhid, 32);
  quon_open_connection(core, c, entry->ipv4, entry->port, 0);
  // The outcome of the open is not looked at here, so true does not tell the caller that the
  // remote host was reached.
  return quon_app_rpc_reply_bool(request, true);
}

// ---- relay.* ----------------------------------------------------------------------

namespace {

// The relay address text of relay.add and relay.remove into `out`; false
// after answering the error.
bool relay_address_arg(rpc_server_req_t* request, const char* verb, char* out, std::size_t size) {
  // The verb is the only part that varies. With "remove" the longer of the two formatted messages
  // comes to about 75 characters, well within the buffer.
  char message[128];
  std::uint8_t type = quon_op_arg_type(request, 0);
  // A missing argument and one of the wrong type get separate messages, so the type is looked at
  // before any attempt to read the text.
  if (type == CBOR_TYPE_INVALID) {
    std::snprintf(message, sizeof message, "Could not %s relay. Missing parameter 0.", verb);
    rpc_server_error_msg(request, 306, message);
    return false;
  }
  if (type != CBOR_TYPE_TEXT) {
    std::snprintf(message, sizeof message, "Could not %s relay. Expecting string parameter host: 203.0.113.7:4300.",
                  verb);
    rpc_server_error_msg(request, 306, message);
    return false;
  }
  if (!quon_op_arg_text(request, 0, out, size, nullptr)) {
    rpc_server_error_msg(request, 306, "Could not read relay address string.");
    return false;
  }
  return true;
}

}  // namespace

int quon_op_relay_list(rpc_server_req_t* request, const std::uint8_t*, std::size_t) {
  if (!quon_app_rpc_require_admin(request)) return 0;
  quon_core_t* core = quon_app_rpc_core(request);
  cbor_writer_t w;
  quon_op_reply_begin(&w, kQuonNetReplySize, true);
  // Each client belongs to one uid, so the same relay address can fill several rows that differ in
  // uid and state.
  for (const quon_relay_client_t* c = core->relay_clients; c != nullptr; c = c->next) {
    char host[32];
    address_text(c->server_ip, c->server_port, host, sizeof host);
    cbor_append_start_object_elem(&w);
    cbor_append_string(&w, "host", host);
    cbor_append_bool(&w, "connected", c->state == QUON_RELAY_CONNECTED);
    cbor_append_string(&w, "state", quon_relay_state_name(c->state));
    cbor_append_binary(&w, "uid", c->uid, 32);
    cbor_append_finish_object(&w);
  }
  return quon_op_reply_end(request, &w, 305, "Failed writing cbor.");
}

int quon_op_relay_add(rpc_server_req_t* request, const std::uint8_t*, std::size_t) {
  if (!quon_app_rpc_require_admin(request)) return 0;
  quon_core_t* core = quon_app_rpc_core(request);
  char address[256];
  if (!relay_address_arg(request, "add", address, sizeof address)) return 0;
  // Only an address that parses reaches the relay clients and the
  // configuration file.
  std::uint8_t ip[4];
  std::uint16_t port = 0;
  std::size_t n = std::strlen(address);
  // The parse serves purely as a test: ip and port are not used afterwards, and the address text
  // itself is passed on. Both halves must parse, so a host without a usable port is refused as
  // well.
  if (quon_parse_transport_ip(address, n, ip) != 0 || quon_parse_transport_port(address, n, &port) != 0) {
    return rpc_server_error_msg(request, 306, "Could not parse relay address.");
  }
  quon_relay_client_add_all_identities(core, address);
  // The result of the reply is kept while the configuration is saved, so the caller still gets the
  // reply's return code.
  int rc = quon_app_rpc_reply_bool(request, true);
  quon_link_config_save(core);
  return rc;
}

int quon_op_relay_remove(rpc_server_req_t* request, const std::uint8_t*, std::size_t) {
  if (!quon_app_rpc_require_admin(request)) return 0;
  quon_core_t* core = quon_app_rpc_core(request);
  char address[256];
  if (!relay_address_arg(request, "remove", address, sizeof address)) return 0;
  std::uint8_t ip[4];
  std::uint16_t port = 0;
  bool removed = false;
  // Text that does not parse is no error here, unlike in relay.add: it matches no client and the
  // answer is false. Comparing the parsed bytes and port makes the match independent of how the
  // address was written.
  if (quon_parse_transport_ip_port(address, std::strlen(address), ip, &port) == 0) {
    quon_relay_client_t* c = core->relay_clients;
    while (c != nullptr) {
      // The successor is read first because c may be freed below, after which c->next must not be
      // touched.
      quon_relay_client_t* next = c->next;
      if (std::memcmp(c->server_ip, ip, 4) == 0 && c->server_port == port) {
        // Close comes before free, while the client is still valid. The walk goes on after a
        // match, because clients of other identities may use the same relay and have to go too.
        quon_relay_client_close(core, c);
        quon_relay_client_free(core, c);
        removed = true;
      }
      c = next;
    }
  }
  int rc = quon_app_rpc_reply_bool(request, removed);
  // The configuration is saved whether or not a client was removed.
  quon_link_config_save(core);
  return rc;
}

// ---- connection.* -----------------------------------------------------------------

int quon_op_connection_list(rpc_server_req_t* request, const std::uint8_t*, std::size_t) {
  if (!quon_app_rpc_require_admin(request)) return 0;
  quon_core_t* core = quon_app_rpc_core(request);
  cbor_writer_t w;
  quon_op_reply_begin(&w, kQuonNetReplySize, true);
  for (int i = 0; i < kQuonConnections; ++i) {
    const quon_connection_t& c = core->connections[i];
    // Connections still in their handshake are left out here; connection.pool shows them, as it
    // filters on the slot being free and nothing else.
    if (c.state == QUON_CONNECTION_FREE || c.protocol_state != kQuonProtocolRunning) continue;
    char remote[32];
    address_text(c.ipv4, c.port, remote, sizeof remote);
    cbor_append_start_object_elem(&w);
    // cid is the slot's index in the pool, the number connection.disconnect expects. Skipped slots
    // leave gaps, and a slot may hold another connection by the time the caller uses the number.
    cbor_append_int(&w, "cid", i);
    cbor_append_binary(&w, "luid", c.luid, 32);
    cbor_append_binary(&w, "ruid", c.ruid, 32);
    cbor_append_binary(&w, "rhid", c.rhid, 32);
    cbor_append_bool(&w, "outgoing", c.outgoing != 0);
    cbor_append_bool(&w, "relay", c.via_relay != 0);
    // Whatever is not uTP is reported as tcp, so a further transport would need its own case here.
    cbor_append_string(&w, "transport", c.transport == QUON_TRANSPORT_UTP ? "utp" : "tcp");
    cbor_append_string(&w, "remoteAddress", remote);
    cbor_append_long(&w, "age", age_of(core, c.created));
    cbor_append_long(&w, "bytesIn", static_cast<std::int64_t>(c.bytes_in));
    cbor_append_long(&w, "bytesOut", static_cast<std::int64_t>(c.bytes_out));
    cbor_append_string(&w, "transportState", transport_state_name(c.transport_state));
    cbor_append_string(&w, "protocolState", protocol_state_name(c.protocol_state));
    cbor_append_bool(&w, "eagain", c.would_block != 0);
    // This is the part of the outgoing buffer not yet written: length 100 with 40 written gives
    // 60. The comparison guards the subtraction, and a missing or fully written buffer counts as
    // 0.
    cbor_append_long(&w, "outBufferPending",
                     c.out_data != nullptr && c.out_length > c.out_written ? c.out_length - c.out_written : 0);
    cbor_append_bool(&w, "sendNull", c.send == nullptr);
    cbor_append_long(&w, "idleInput", age_of(core, c.last_input));
    // A last_ping of 0 stands for no ping yet and is reported as -1. Passing it to age_of would
    // instead show the whole clock value as an age.
    cbor_append_long(&w, "ageSinceLastPing", c.last_ping != 0 ? age_of(core, c.last_ping) : -1);
    cbor_append_finish_object(&w);
  }
  return quon_op_reply_end(request, &w, 303, "Failed writing response.");
}

int quon_op_connection_pool(rpc_server_req_t* request, const std::uint8_t*, std::size_t) {
  if (!quon_app_rpc_require_admin(request)) return 0;
  quon_core_t* core = quon_app_rpc_core(request);
  cbor_writer_t w;
  quon_op_reply_begin(&w, kQuonNetReplySize, true);
  for (int i = 0; i < kQuonConnections; ++i) {
    const quon_connection_t& c = core->connections[i];
    // Slots being made or closing are listed too, so ids and counters here may belong to a
    // connection that never got to run.
    if (c.state == QUON_CONNECTION_FREE) continue;
    cbor_append_start_object_elem(&w);
    cbor_append_int(&w, "cid", i);
    cbor_append_string(&w, "state", pool_state_name(c.state));
    cbor_append_binary(&w, "luid", c.luid, 32);
    cbor_append_binary(&w, "ruid", c.ruid, 32);
    cbor_append_bool(&w, "outgoing", c.outgoing != 0);
    cbor_append_bool(&w, "relay", c.via_relay != 0);
    cbor_append_long(&w, "idle", age_of(core, c.last_input));
    cbor_append_finish_object(&w);
  }
  return quon_op_reply_end(request, &w, 303, "Failed writing response.");
}

int quon_op_connection_apps(rpc_server_req_t* request, const std::uint8_t*, std::size_t) {
  if (!quon_app_rpc_require_admin(request)) return 0;
  quon_core_t* core = quon_app_rpc_core(request);
  if (quon_op_arg_type(request, 0) != CBOR_TYPE_MAP) return rpc_server_error_msg(request, 307, "Argument 0 not object.");
  std::uint8_t luid[32], ruid[32], rhid[32];
  // The table ties each field's path to its output buffer and its two error texts, so the loop
  // below can treat the three ids alike. A path such as "0.luid" names the field luid in the map
  // given as argument 0, which is why that argument had to be a map. The loop ends at the first
  // bad field, with a single error sent.
  struct {
    const char* path;
    std::uint8_t* out;
    const char* not_bytes;
    const char* wrong_length;
  } ids[] = {
      {"0.luid", luid, "Argument luid not Buffer.", "Argument luid not Buffer(32)."},
      {"0.ruid", ruid, "Argument ruid not Buffer.", "Argument ruid not Buffer(32)."},
      {"0.rhid", rhid, "Argument rhid not Buffer.", "Argument rhid not Buffer(32)."},
  };
  for (const auto& id : ids) {
    if (!quon_op_arg_id(request, id.path, id.out, 307, id.not_bytes, id.wrong_length)) return 0;
  }
  // All three ids go into the lookup, since luid and ruid alone could fit connections to different
  // hosts of the same remote user.
  const quon_connection_t* c = quon_core_lookup_connected_ctx_by_luid_ruid_rhid(core, luid, ruid, rhid);
  if (c == nullptr) return rpc_server_error_msg(request, 39, "Connection not found.");
  cbor_writer_t w;
  quon_op_reply_begin(&w, kQuonNetReplySize, true);
  for (const quon_remote_app_t* a = c->remote_apps; a != nullptr; a = a->next) {
    // The copy makes sure the text is terminated before it goes to the CBOR writer. The last byte
    // of the buffer is given up for the terminator.
    char protocol[kQuonProtocolSize];
    std::memcpy(protocol, a->protocol, sizeof protocol);
    protocol[kQuonProtocolSize - 1] = '\0';
    // This buffer is one byte longer than the field, so a name that fills the field without a
    // terminator is kept whole.
    char name[sizeof a->name + 1];
    std::memcpy(name, a->name, sizeof a->name);
    name[sizeof a->name] = '\0';
    cbor_append_start_object_elem(&w);
    cbor_append_string(&w, "name", name);
    cbor_append_binary(&w, "rsid", a->rsid, 32);
    cbor_append_start_array(&w, "protocols");
    cbor_append_string_elem(&w, protocol);
    cbor_append_finish_array(&w);
    cbor_append_finish_object(&w);
  }
  return quon_op_reply_end(request, &w, 344, "Failed writing response.");
}

int quon_op_connection_disconnect(rpc_server_req_t* request, const std::uint8_t*, std::size_t) {
  if (!quon_app_rpc_require_admin(request)) return 0;
  quon_core_t* core = quon_app_rpc_core(request);
  cbor_value_t v;
  std::int64_t index = 0;
  // The type is tested before the value is read, and || stops at the first failure, so v is not
  // used when the argument is missing.
  if (!quon_app_rpc_arg(request, 0, &v) || cbor_reader_type(&v) != CBOR_TYPE_INTEGER ||
      cbor_reader_get_long(&v, &index) != 0) {
    return rpc_server_error_msg(request, 343, "Invalid argument. Int index required.");
  }
  // The range check works on the full 64-bit value before it is used as an index. Valid numbers
  // run from 0 to kQuonConnections - 1; a huge or negative one is refused, not cut down to some
  // slot.
  if (index < 0 || index >= kQuonConnections) return rpc_server_error_msg(request, 344, "Invalid connection index");
  quon_connection_t* c = &core->connections[index];
  // Only a connection being made or connected can be closed; a free or
  // closing slot is left to the pool.
  if (c->state != QUON_CONNECTION_MAKING && c->state != QUON_CONNECTION_CONNECTED) {
    return rpc_server_error_msg(request, 344, "Connection not open");
  }
  quon_close_connection(core, c);
  return quon_app_rpc_reply_bool(request, true);
}

int quon_op_connection_connect(rpc_server_req_t* request, const std::uint8_t*, std::size_t) {
  if (!quon_app_rpc_require_admin(request)) return 0;
  quon_core_t* core = quon_app_rpc_core(request);
  std::uint8_t luid[32], ruid[32], rhid[32];
  if (!quon_app_rpc_arg_bytes(request, 0, luid, 32)) {
    return rpc_server_error_msg(request, 343, "Invalid argument. luid (Buffer of QUON_ID_LEN) required.");
  }
  if (!quon_app_rpc_arg_bytes(request, 1, ruid, 32)) {
    return rpc_server_error_msg(request, 343, "Invalid argument. ruid (Buffer of QUON_ID_LEN) required.");
  }
  bool have_rhid = false;
  // The host id is optional. A missing argument or one that is not a byte string counts as not
  // given, but a byte string that cannot be read as 32 bytes is an error, so a mistyped id does
  // not quietly widen the request.
  if (quon_op_arg_type(request, 2) == CBOR_TYPE_BYTES) {
    if (!quon_app_rpc_arg_bytes(request, 2, rhid, 32)) {
      return rpc_server_error_msg(request, 343, "Invalid argument. rhid must be Buffer of QUON_QHID_LEN.");
    }
    have_rhid = true;
  }
  // rhid is uninitialised unless have_rhid is set, so a null pointer is passed in its place when
  // the caller named no host.
  int attempts = quon_connections_connect_to_host(core, luid, ruid, have_rhid ? rhid : nullptr);
  // The one field needs at most 14 bytes for a 32-bit count: 9 for the text "attempts" and 5 for
  // the number.
  std::uint8_t buf[64];
  cbor_writer_t w;
  cbor_writer_init(&w, buf, sizeof buf);
  cbor_append_int(&w, "attempts", attempts);
  return quon_app_rpc_reply(request, &w, 344, "Failed writing response.");
}

int quon_op_connection_disconnect_all(rpc_server_req_t* request, const std::uint8_t*, std::size_t) {
  if (!quon_app_rpc_require_admin(request)) return 0;
  quon_connections_close_all(quon_app_rpc_core(request));
  return quon_app_rpc_reply_bool(request, true);
}

int quon_op_connection_check(rpc_server_req_t* request, const std::uint8_t*, std::size_t) {
  if (!quon_app_rpc_require_admin(request)) return 0;
  quon_connections_check(quon_app_rpc_core(request));
  return quon_app_rpc_reply_bool(request, true);
}

// ---- ice.list, utp.list ---------------------------------------------------------

int quon_op_ice_list(rpc_server_req_t* request, const std::uint8_t*, std::size_t) {
  if (!quon_app_rpc_require_admin(request)) return 0;
  quon_core_t* core = quon_app_rpc_core(request);
  cbor_writer_t w;
  quon_op_reply_begin(&w, kQuonNetReplySize, true);
  for (int i = 0; i < kQuonIceSlots; ++i) {
    const quon_ice_conn_t& s = core->ice[i];
    if (!s.in_use) continue;
    cbor_append_start_object_elem(&w);
    // The slot number is the position in core->ice. Unused slots are skipped without renumbering:
    // with slots 0 and 3 in use the list has two rows, numbered 0 and 3.
    cbor_append_int(&w, "slot", i);
    cbor_append_string(&w, "state", quon_ice_conn_state_name(s.state));
    cbor_append_string(&w, "upgradeState", quon_ice_upgrade_state_name(s.upgrade_state));
    cbor_append_binary(&w, "luid", s.luid, 32);
    cbor_append_binary(&w, "ruid", s.ruid, 32);
    cbor_append_bool(&w, "initiator", s.initiator != 0);
    cbor_append_bool(&w, "outgoingSwapped", s.outgoing_swapped != 0);
    cbor_append_bool(&w, "incomingSwapped", s.incoming_swapped != 0);
    // The pointers are reported just as present or absent, which tells the reader how far the
    // upgrade has wired things up without giving out memory addresses.
    cbor_append_bool(&w, "hasUtpSocket", s.utp_socket != nullptr);
    cbor_append_bool(&w, "hasRelayConn", s.relayed != nullptr);
    cbor_append_bool(&w, "awaitingUtpAccept", s.awaiting_utp_accept != 0);
    cbor_append_bool(&w, "pendingClose", s.pending_close != 0);
    cbor_append_int(&w, "retryCount", s.retry_count);
    cbor_append_long(&w, "age", age_of(core, s.started));
    // As with the ping age in connection.list, 0 means the upgrade has not started and becomes -1,
    // so it cannot be mistaken for an upgrade that started this second, which gives 0.
    cbor_append_long(&w, "upgradeAge", s.upgrade_started != 0 ? age_of(core, s.upgrade_started) : -1);
    cbor_append_long(&w, "pendingUtpBytes", s.pending_utp_bytes);
    cbor_append_finish_object(&w);
  }
  return quon_op_reply_end(request, &w, 303, "Failed writing response.");
}

int quon_op_utp_list(rpc_server_req_t* request, const std::uint8_t*, std::size_t) {
  if (!quon_app_rpc_require_admin(request)) return 0;
  quon_core_t* core = quon_app_rpc_core(request);
  cbor_writer_t w;
  quon_op_reply_begin(&w, kQuonNetReplySize, true);
  for (int i = 0; i < kQuonUtpSlots; ++i) {
    const quon_utp_socket_t& s = core->utp[i];
    // Unused slots are passed over before any field is read, as they may still hold values from an
    // earlier socket.
    if (!s.in_use) continue;
    cbor_append_start_object_elem(&w);
    cbor_append_int(&w, "slot", i);
    cbor_append_string(&w, "state", quon_utp_state_name(s.state));
    cbor_append_bool(&w, "hasLibutp", s.libutp != nullptr);
    cbor_append_bool(&w, "hasIceAgent", s.ice_agent != nullptr);
    cbor_append_long(&w, "bytesSent", static_cast<std::int64_t>(s.bytes_sent));
    cbor_append_long(&w, "bytesRecv", static_cast<std::int64_t>(s.bytes_recv));
    cbor_append_long(&w, "age", age_of(core, s.created));
    cbor_append_finish_object(&w);
  }
  return quon_op_reply_end(request, &w, 303, "Failed writing response.");
}

// ---- dht.* ------------------------------------------------------------------------

namespace {

// The DHT must exist and be ready; false after answering the error.
bool dht_ready(rpc_server_req_t* request) {
  quon_core_t* core = quon_app_rpc_core(request);
  // The null test has to come first; the state is asked for only once a DHT exists. The two
  // messages let the caller tell a DHT that was never set up from one that is still starting.
  if (core->dht == nullptr) {
    rpc_server_error_msg(request, 500, "DHT not initialized.");
    return false;
  }
  if (quon_dht_get_state(core) != QUON_DHT_READY) {
    rpc_server_error_msg(request, 500, "DHT not ready.");
    return false;
  }
  return true;
}

}  // namespace

int quon_op_dht_bootstrap(rpc_server_req_t* request, const std::uint8_t*, std::size_t) {
  if (!quon_app_rpc_require_admin(request)) return 0;
  quon_core_t* core = quon_app_rpc_core(request);
  // The type check stands apart from the read so that a wrong type and a failed read give
  // different messages.
  if (quon_op_arg_type(request, 0) != CBOR_TYPE_TEXT) return rpc_server_error_msg(request, 307, "Argument 0 (host) must be string.");
  char host[256];
  if (!quon_op_arg_text(request, 0, host, 255, nullptr)) return rpc_server_error_msg(request, 307, "Failed to read host string.");
  cbor_value_t v;
  std::int64_t port = 0;
  if (!quon_app_rpc_arg(request, 1, &v) || cbor_reader_type(&v) != CBOR_TYPE_INTEGER) {
    return rpc_server_error_msg(request, 307, "Argument 1 (port) must be int.");
  }
  if (cbor_reader_get_long(&v, &port) != 0) return rpc_server_error_msg(request, 307, "Failed to read port.");
  // The range is checked before the value is narrowed to 16 bits; otherwise 65537 would be turned
  // into port 1. Port 0 is refused as well.
  if (port < 1 || port > 65535) return rpc_server_error_msg(request, 307, "Invalid port number.");
  // Unlike announce and search, this call does not go through dht_ready: a missing DHT is created
  // here, since bootstrapping is what a DHT that is not ready yet needs. The arguments are checked
  // earlier, so a bad request does not create one.
  if (core->dht == nullptr && quon_dht_init(core, 0) < 0) return rpc_server_error_msg(request, 500, "Failed to initialize DHT.");
  // A failure to start is not an error reply; it travels in the success field.
  bool started = quon_dht_bootstrap(core, host, static_cast<std::uint16_t>(port)) == 0;
  return quon_op_reply_success(request, started, 303, "Failed writing response.");
}

int quon_op_dht_status(rpc_server_req_t* request, const std::uint8_t*, std::size_t) {
  if (!quon_app_rpc_require_admin(request)) return 0;
  quon_core_t* core = quon_app_rpc_core(request);
  int good = 0, dubious = 0, cached = 0;
  // Without a DHT the call still answers, with the uninitialised state and three zero counts, so a
  // caller can poll it at any time.
  int state = QUON_DHT_UNINIT;
  if (core->dht != nullptr) {
    state = quon_dht_get_state(core);
    quon_dht_get_stats(core, &good, &dubious, &cached);
  }
  std::uint8_t buf[128];
  cbor_writer_t w;
  cbor_writer_init(&w, buf, sizeof buf);
  cbor_append_string(&w, "state", quon_dht_state_name(state));
  cbor_append_int(&w, "goodNodes", good);
  cbor_append_int(&w, "dubiousNodes", dubious);
  cbor_append_int(&w, "cachedNodes", cached);
  return quon_app_rpc_reply(request, &w, 303, "Failed writing response.");
}

int quon_op_dht_announce(rpc_server_req_t* request, const std::uint8_t*, std::size_t) {
  if (!quon_app_rpc_require_admin(request)) return 0;
  if (!dht_ready(request)) return 0;
  int n = quon_dht_announce_presence_all(quon_app_rpc_core(request));
  std::uint8_t buf[64];
  cbor_writer_t w;
  cbor_writer_init(&w, buf, sizeof buf);
  cbor_append_bool(&w, "success", n > 0);
  // A negative result is shown as 0 so that the count stays meaningful: 3 gives success with 3
  // announced, while 0 and -1 both give success = false with 0 announced.
  cbor_append_int(&w, "announced", n < 0 ? 0 : n);
  return quon_app_rpc_reply(request, &w, 303, "Failed writing response.");
}

int quon_op_dht_search(rpc_server_req_t* request, const std::uint8_t*, std::size_t) {
  if (!quon_app_rpc_require_admin(request)) return 0;
  std::uint8_t target[32];
  if (quon_op_arg_type(request, 0) != CBOR_TYPE_BYTES) {
    return rpc_server_error_msg(request, 307, "Argument 0 (signerId) must be Buffer.");
  }
  if (!quon_app_rpc_arg_bytes(request, 0, target, 32)) {
    return rpc_server_error_msg(request, 307, "Argument 0 (signerId) must be Buffer(32).");
  }
  // The argument is checked before the DHT, so a malformed target is reported as such even while
  // the DHT is down.
  if (!dht_ready(request)) return 0;
  bool started = quon_dht_search(quon_app_rpc_core(request), target) == 0;
  return quon_op_reply_success(request, started, 303, "Failed writing response.");
}

int quon_op_dht_mutable_list(rpc_server_req_t* request, const std::uint8_t*, std::size_t) {
  if (!quon_app_rpc_require_admin(request)) return 0;
  quon_core_t* core = quon_app_rpc_core(request);
  cbor_writer_t w;
  // The flag is false here because the reply has named fields, count and items, at its top level;
  // the list calls that pass true write bare elements.
  quon_op_reply_begin(&w, kQuonNetReplySize, false);
  cbor_append_int(&w, "count", quon_dht_mutable_count(core));
  cbor_append_start_array(&w, "items");
  quon_dht_mutable_iterate(
      core,
      [](void* context, const std::uint8_t target[32], std::int64_t seq, const std::uint8_t*, std::size_t length,
         std::int64_t time) {
        // The lambda captures nothing and gets the writer through the context pointer, so this w
        // is the same writer as the one outside. The blob's bytes are ignored and just their
        // length is reported, which keeps each item small.
        auto* w = static_cast<cbor_writer_t*>(context);
        cbor_append_start_object_elem(w);
        cbor_append_binary(w, "target", target, 32);
        cbor_append_long(w, "seq", seq);
        cbor_append_long(w, "blobLen", static_cast<std::int64_t>(length));
        cbor_append_long(w, "time", time);
        cbor_append_finish_object(w);
      },
      &w);
  // The items array is closed here, before the reply is ended, because it is nested inside the
  // outer object.
  cbor_append_finish_array(&w);
  return quon_op_reply_end(request, &w, 303, "Failed writing response.");
}

}  // namespace quon

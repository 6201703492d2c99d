/*
 * Carries the RPC traffic between two connected cores: app frames, the list of apps each side
 * offers, and connection upgrades. Requests and replies travel as one-key CBOR maps, "req" or
 * "res", around the inner message. After connecting, a core sends a `peers` request that the other
 * side leaves open; its first answers list the apps and later ones report changes. A frame from a
 * local app is written as a `send` request, and on the far side it is checked and passed to the
 * receiving app. Open requests hold a pointer to their connection, so they have to be removed when
 * that connection ends.
 */
#include "core/peers/c2c_rpc.h"

#include <sys/uio.h>

#include <cstring>

#include "common/cbor.h"
#include "core/apps/app_rpc.h"
#include "core/state/apps_db.h"
#include "core/base/cbor.h"
#include "core/links/connection.h"
#include "core/peers/contact_requests.h"
#include "core/peers/handshake.h"
#include "core/peers/own_devices.h"
#include "core/core.h"
#include "core/base/hooks.h"
#include "core/links/links.h"
#include "core/links/network.h"
#include "core/apps/op_util.h"
#include "core/apps/presence.h"
#include "core/base/rpc.h"
#include "core/apps/signals.h"
#include "core/base/text.h"

namespace quon {

namespace cb = common::cbor;

namespace {

// Shared by the handler table, the outgoing request and the search for open requests, which must
// agree on the name.
constexpr char kPeersOp[] = "peers";
constexpr int kArgError = 41;

// Head of a map, key, byte string head and break around the wrapped bytes.
constexpr std::size_t kWrapOverhead = 16;
// Room for that head before bytes wrapped where they lie.
constexpr std::size_t kWrapRoom = kWrapOverhead - 1;

// Writes the head of {key: bytes} for the `length` bytes that follow at
// `body` into the kWrapRoom bytes before it (what the CBOR writer would
// write, without copying a message of up to a few MiB once more); the
// map's break after the bytes is the caller's. Returns where the message
// starts; `size` gets the head's length. `key` has at most three
// characters.
std::uint8_t* wrap_head(const char* key, std::uint8_t* body, std::size_t length, std::size_t* size) {
  // With key "req" and 300 bytes the head is BF, 63 and "req", then 59 01 2C: 1 + 4 + 3 = 8 bytes.
  // The longest case has a 9-byte length head and comes to 14, which fits kWrapRoom.
  std::uint8_t head[kWrapRoom];
  std::size_t key_length = std::strlen(key);
  std::size_t n = 0;
  head[n++] = 0xBF;  // indefinite-length map
  n += cb::encode_head(cb::kTextString, key_length, head + n);
  std::memcpy(head + n, key, key_length);
  n += key_length;
  n += cb::encode_head(cb::kByteString, length, head + n);
  // The head is placed to end exactly where the body begins, so the bytes before body must be
  // writable and belong to the caller.
  std::uint8_t* start = body - n;
  std::memcpy(start, head, n);
  *size = n;
  return start;
}

// {key: bytes} sent as one message on the connection. Messages the peer
// could not take in one frame are refused with `too_large` logged.
int send_wrapped(quon_core_t* core, quon_connection_t* c, const char* key, const std::uint8_t* bytes,
                 std::size_t length, const char* too_large, const char* cbor_error) {
  // The limit applies to the wrapped message, so the largest inner message is kWrapOverhead bytes
  // below kQuonMaxMessage.
  if (length + kWrapOverhead > kQuonMaxMessage) {
    quon_platform_log("%s", too_large);
    return 1;
  }
  // Around "req" or "res" the wrapper takes at most 1 + 4 + 9 + 1 = 15 bytes, the last being the
  // map's break, so 16 extra bytes are enough.
  std::size_t size = length + kWrapOverhead;
  auto* buf = static_cast<std::uint8_t*>(quon_platform_malloc(size));
  if (buf == nullptr) {
    quon_platform_log("Memory allocation fail: %d", static_cast<int>(size));
    return 1;
  }
  cbor_writer_t w;
  cbor_writer_init(&w, buf, size);
  cbor_append_binary(&w, key, bytes, length);
  std::size_t n = cbor_writer_finish(&w);
  // Stays 1 if the writer fails; otherwise the connection's own send result is passed on.
  int rc = 1;
  if (n == 0) {
    quon_platform_log("%s", cbor_error);
  } else {
    rc = quon_core_send_message(core, c, buf, n);
  }
  quon_platform_free(buf);
  return rc;
}

// The reply function of both servers.
int reply_to_connection(rpc_server_req_t* request, const std::uint8_t* bytes, std::size_t length) {
  quon_core_t* core = request->server->context;
  quon_connection_t* c = request->connection;
  // A request can outlast its connection, so the pointer is tested against the core's pool before
  // it is used.
  if (c == nullptr || !quon_connection_is_from_pool(core, c)) {
    quon_platform_log("quon_core_connection_send: The connection is null, bailing.");
    return 1;
  }
  // A busy connection loses the reply: the caller's own timeout covers it.
  return send_wrapped(core, c, "res", bytes, length, "quon_core_connection_send: response too large",
                      "quon_core_connection_send: CBOR error");
}

// Requests without an op name count as no match, and the comparison stops at kRpcMaxOp characters.
bool is_peers(const rpc_server_req_t* r) { return r->op != nullptr && std::strncmp(r->op, kPeersOp, kRpcMaxOp) == 0; }

// Accepts either protocol slot, whereas announcements to other cores name only the first.
bool speaks(const quon_app_entry_t* app, const char* protocol) {
  return quon_protocol_equal(app->protocol1, protocol) || quon_protocol_equal(app->protocol2, protocol);
}

// {rsid, name (first answer only), protocol, online}
std::size_t peer_update(const quon_app_entry_t* app, bool with_name, bool online, std::uint8_t* buf, std::size_t size) {
  char protocol[kQuonProtocolSize];
  quon_text_copy_field(protocol, sizeof protocol, app->protocol1, sizeof app->protocol1);
  cbor_writer_t w;
  cbor_writer_init(&w, buf, size);
  cbor_append_binary(&w, "rsid", app->app_id, 32);
  // The name makes the message longer. Callers that pass false, such as quon_send_peer_update, use
  // a buffer without room for it.
  if (with_name) {
    char name[kQuonAppNameSize];
    quon_text_copy_field(name, sizeof name, app->name, sizeof app->name);
    cbor_append_string(&w, "name", name);
  }
  cbor_append_string(&w, "protocol", protocol);
  cbor_append_bool(&w, "online", online);
  return cbor_writer_finish(&w);
}

// An app without a first protocol is not announced to other cores, because protocol1 is what the
// announcement carries.
bool has_protocol(const quon_app_entry_t& e) { return e.protocol1[0] != '\0'; }

// ---- core-to-core operations ---------------------------------------------------

int peers_op(rpc_server_req_t* request, const std::uint8_t*, std::size_t) {
  // Emits one answer for each valid app that has a protocol and may talk to the remote identity of
  // this connection. Apps that fail a test are skipped silently, so the remote core sees a shorter
  // list and no error.
  quon_core_t* core = request->server->context;
  quon_connection_t* c = request->connection;
  if (c == nullptr) return 0;
  for (quon_app_entry_t& e : core->apps) {
    if (!quon_app_entry_is_valid(core, &e) || !has_protocol(e)) continue;
    if (quon_app_can_communicate(core, e.app_id, c->luid, c->ruid) != 1) continue;
    // Name and protocol at full size, plus 96 bytes for the rest: the 32-byte id, keys and heads
    // take about 70.
    std::uint8_t buf[kQuonAppNameSize + kQuonProtocolSize + 96];
    std::size_t n = peer_update(&e, true, true, buf, sizeof buf);
    if (n > 0) rpc_server_emit(request, buf, n);
  }
  // Stays open: later changes come through quon_send_peer_update.
  return 0;
}

// The {type: "frame"} message for a local app: {luid, ruid, rhid, rsid,
// protocol} of the sender and its payload.
int send_op(rpc_server_req_t* request, const std::uint8_t*, std::size_t) {
  // Receiving side of quon_core_send_app_frame. The arguments are seen from here: the first id is
  // the remote sending app (rsid) and the second is the local app that gets the frame (lsid),
  // which the sender called rsid. Protocol and payload follow.
  quon_core_t* core = request->server->context;
  quon_connection_t* c = request->connection;
  struct {
    const char* not_bytes_log;
    const char* not_bytes;
    const char* length_log;
    const char* length;
  } const ids[] = {
      {"send_op_handler: Could not get rsid", "rsid not Buffer.", "send_op_handler: rsid not Buffer(32)",
       "rsid not Buffer(32)."},
      {"send_op_handler: Could not get lsid", "lsid not Buffer.", "send_op_handler: lsid not Buffer(32)",
       "lsid not Buffer(32)."},
  };
  std::uint8_t id[2][32];
  for (int i = 0; i < 2; ++i) {
    std::size_t n = 0;
    int status = 0;
    const std::uint8_t* p = quon_op_arg_bytes(request, i, &n, &status);
    // A value of another type and a byte string of the wrong length get different texts, both with
    // kArgError.
    if (status == QUON_ARG_WRONG_TYPE) {
      quon_platform_log("%s", ids[i].not_bytes_log);
      return rpc_server_error_msg(request, kArgError, ids[i].not_bytes);
    }
    if (p == nullptr || n != 32) {
      quon_platform_log("%s", ids[i].length_log);
      return rpc_server_error_msg(request, kArgError, ids[i].length);
    }
    std::memcpy(id[i], p, 32);
  }
  const std::uint8_t* rsid = id[0];
  const std::uint8_t* lsid = id[1];
  char protocol[kQuonProtocolSize];
  if (quon_op_arg_type(request, 2) != CBOR_TYPE_TEXT ||
      !quon_op_arg_text(request, 2, protocol, sizeof protocol, nullptr)) {
    quon_platform_log("send_op_handler: Could not get protocol");
    return rpc_server_error_msg(request, kArgError, "Protocol not string.");
  }
  std::size_t payload_len = 0;
  int status = 0;
  const std::uint8_t* payload = quon_op_arg_bytes(request, 3, &payload_len, &status);
  if (status == QUON_ARG_WRONG_TYPE) {
    quon_platform_log("send_op_handler: Could not get payload");
    return rpc_server_error_msg(request, kArgError, "payload not Buffer.");
  }
  if (payload == nullptr) {
    quon_platform_log("send_op_handler: Invalid payload encoding");
    return rpc_server_error_msg(request, kArgError, "Invalid payload encoding.");
  }
  // Only a registered app of that protocol that may talk to the remote
  // identity gets the frame; anything else is dropped without a word.
  const quon_app_entry_t* receiver = quon_app_get_entry(core, lsid);
  // c is tested first because the last condition reads it. The reply is the same empty one that
  // follows a delivery, so the remote core cannot tell the two apart.
  if (c == nullptr || receiver == nullptr || !speaks(receiver, protocol) ||
      quon_app_can_communicate(core, lsid, c->luid, c->ruid) != 1) {
    return rpc_server_send(request, nullptr, 0);
  }
  if (quon_app_frame_message_length(protocol, payload_len) > kQuonAppMessageMax) {
    quon_platform_log("send_op_handler: a payload of %zu bytes makes a frame too large for the app", payload_len);
    return rpc_server_error_msg(request, kQuonAppFrameTooLargeCode, kQuonAppFrameTooLarge);
  }
  // The identities and the host come from the connection, not from the message; of the sender's
  // details only its app id and protocol are taken from the arguments.
  quon_send_app_frame_to_app(core, lsid, c->luid, c->ruid, c->rhid, rsid, protocol, payload, payload_len);
  return rpc_server_send(request, nullptr, 0);
}

// The own upgrade record for the pair of identities, if any.
quon_ice_conn_t* ice_record(quon_core_t* core, const std::uint8_t* luid, const std::uint8_t* ruid) {
  for (quon_ice_conn_t& r : core->ice) {
    // in_use is tested first, so the ids left in a free record are not compared.
    if (r.in_use && std::memcmp(r.luid, luid, 32) == 0 && std::memcmp(r.ruid, ruid, 32) == 0) return &r;
  }
  return nullptr;
}

constexpr std::uint8_t kIceConnected = 4;
constexpr std::size_t kSdpMax = 2048;

// Handles the case where both sides start an upgrade at once. A finished upgrade refuses the offer
// with 409. If this side's attempt wins by quon_ice_offer_own_wins, the offer is refused too and
// the remote side has to give way. Otherwise the own attempt is closed and the remote offer is
// taken up.
int ice_offer_op(rpc_server_req_t* request, const std::uint8_t*, std::size_t) {
  quon_core_t* core = request->server->context;
  quon_connection_t* c = request->connection;
  // The upgrade functions are optional hooks, so a core that runs without them answers 500.
  if (core->net.ice_offer == nullptr || c == nullptr) return rpc_server_error_msg(request, 500, "ICE not available");
  if (quon_ice_conn_t* own = ice_record(core, c->luid, c->ruid); own != nullptr) {
    if (own->utp_socket != nullptr && own->state == kIceConnected) {
      return rpc_server_error_msg(request, 409, "ICE already connected");
    }
    // The relayed connection supplies the other host's id, which is needed only when both ends
    // have the same identity. Without one, null is passed.
    if (quon_ice_offer_own_wins(core, c->luid, c->ruid, own->relayed != nullptr ? own->relayed->rhid : nullptr)) {
      return rpc_server_error_msg(request, 409, "ICE already in progress");
    }
    if (core->net.ice_close != nullptr) core->net.ice_close(core, own);
  }
  char sdp[kSdpMax];
  if (quon_op_arg_type(request, 0) != CBOR_TYPE_TEXT || !quon_op_arg_text(request, 0, sdp, sizeof sdp, nullptr)) {
    return rpc_server_error_msg(request, 400, "Missing offer SDP");
  }
  // The upgrade answers the request itself once it has an answer.
  if (core->net.ice_offer(core, c, request, sdp) != 0) return rpc_server_error_msg(request, 500, "Failed to start ICE");
  // Returning 0 without a reply leaves the request open until the upgrade answers it.
  return 0;
}

// Access hook of "core-to-core": its ops, called, and nothing else.
void c2c_acl(rpc_server_req_t* request, const char* op, const char* permission, void*, rpc_acl_continue_fn next) {
  // Each path calls next exactly once, with 1 to admit the request and 0 to refuse it. Permissions
  // other than "call" are refused.
  if (std::strcmp(permission, "call") != 0) {
    quon_platform_log("core2core ACL check for op %s, test for illegal permission %s", op, permission);
    next(request, 0);
    return;
  }
  // The own-device and certificate ops check the connection themselves.
  static const char* const kAllowed[] = {"send",           "peers",           "signals", "iceOffer",
                                         kQuonOwnSyncOp, kQuonOwnChangedOp, kQuonIdentityCertOp};
  // Being registered on the server is not enough: a new operation between cores must also be named
  // in kAllowed, or it is refused here.
  for (const char* allowed : kAllowed) {
    if (std::strcmp(op, allowed) == 0) {
      next(request, 1);
      return;
    }
  }
  next(request, 0);
}

// Not const, because registration links the records through their next field.
rpc_handler_t g_c2c_ops[] = {
    {kPeersOp, nullptr, nullptr, peers_op, nullptr},
    {"signals", nullptr, nullptr, quon_core_signals, nullptr},
    {"send", nullptr, nullptr, send_op, nullptr},
    {"iceOffer", nullptr, nullptr, ice_offer_op, nullptr},
};

// ---- the `peers` answers of a remote core ------------------------------------------

void remember_remote_app(quon_connection_t* c, const char* name, const std::uint8_t* rsid, const char* protocol) {
  // Searches for a duplicate and counts the list in one walk. Records are told apart by app id and
  // protocol together, so one app with two protocols would take two. A repeated pair returns early
  // and keeps the stored name, which matters because later updates carry none.
  int count = 0;
  for (const quon_remote_app_t* a = c->remote_apps; a != nullptr; a = a->next, ++count) {
    if (std::memcmp(a->rsid, rsid, 32) == 0 && std::strncmp(a->protocol, protocol, sizeof a->protocol) == 0) return;
  }
  // A core has no more apps than its registry holds: a longer list is not
  // a real one.
  if (count >= kQuonRemoteAppsMax) {
    quon_platform_log("peers_callback: remote app list full, ignoring app");
    return;
  }
  auto* a = static_cast<quon_remote_app_t*>(quon_platform_malloc(sizeof(quon_remote_app_t)));
  if (a == nullptr) {
    quon_platform_log("Out of memory when adding context peer!");
    return;
  }
  // The zero fill terminates the protocol: the copy below stops one byte short of the field's
  // size.
  std::memset(a, 0, sizeof *a);
  // The name field holds up to its size without a terminator.
  std::memcpy(a->name, name, strnlen(name, sizeof a->name));
  std::memcpy(a->rsid, rsid, 32);
  std::memcpy(a->protocol, protocol, strnlen(protocol, sizeof a->protocol - 1));
  // Appended, so that apps are listed in the order the remote core gave.
  quon_remote_app_t** tail = &c->remote_apps;
  while (*tail != nullptr) tail = &(*tail)->next;
  *tail = a;
}

// Runs for each answer to the `peers` request sent by quon_core_send_peers_rpc_req. It records the
// remote app on the connection and tells the local apps with that protocol. Protocol, rsid and
// online must be present, or the answer is dropped; the name may be missing.
void peers_callback(rpc_client_req_t* pending, void* context, const std::uint8_t* frame, std::size_t length) {
  // The end of the request and an error carry no app data.
  if (pending->fin || pending->err) return;
  auto* c = static_cast<quon_connection_t*>(context);
  // The core arrives through the context given with the request, the connection through the client
  // that owns it.
  quon_core_t* core = static_cast<quon_core_t*>(pending->callback_context);
  cbor_reader_t r;
  cbor_value_t v;
  char protocol[kQuonProtocolSize] = {};
  if (cbor_reader_find(&r, frame, length, "data.protocol", &v) != 0 || cbor_reader_type(&v) != CBOR_TYPE_TEXT ||
      cbor_reader_get_string(&v, protocol, sizeof protocol, nullptr) != 0) {
    quon_platform_log("No data.protocol in peers_callback!");
    return;
  }
  std::uint8_t rsid[32];
  std::size_t n = 0;
  if (cbor_reader_find(&r, frame, length, "data.rsid", &v) != 0 || cbor_reader_type(&v) != CBOR_TYPE_BYTES ||
      cbor_reader_get_binary(&v, rsid, sizeof rsid, &n) != 0 || n != 32) {
    quon_platform_log("No data.rsid in peers_callback!");
    return;
  }
  char name[256] = {};
  if (cbor_reader_find(&r, frame, length, "data.name", &v) == 0 && cbor_reader_type(&v) == CBOR_TYPE_TEXT &&
      cbor_reader_get_string(&v, name, sizeof name, nullptr) != 0) {
    // Drops whatever a failed read may have left in the buffer, so the app is kept without a name.
    name[0] = '\0';
  }
  std::uint8_t online = 0;
  if (cbor_reader_find(&r, frame, length, "data.online", &v) != 0 || cbor_reader_type(&v) != CBOR_TYPE_BOOL ||
      cbor_reader_get_bool(&v, &online) != 0) {
    quon_platform_log("No data.online in peers_callback!");
    return;
  }
  // Done whatever online says, so an app reported as offline is remembered as well.
  remember_remote_app(c, name, rsid, protocol);
  std::uint8_t buf[320];
  cbor_writer_t w;
  cbor_writer_init(&w, buf, sizeof buf);
  quon_peer_message_begin(&w, "peer", c->luid, c->ruid, c->rhid);
  cbor_append_binary(&w, "rsid", rsid, 32);
  cbor_append_string(&w, "protocol", protocol);
  cbor_append_bool(&w, "online", online != 0);
  cbor_append_finish_object(&w);
  std::size_t len = cbor_writer_finish(&w);
  // The message is built once and is the same for every receiver; if it does not fit the buffer,
  // nobody is told.
  if (len == 0) return;
  for (quon_app_entry_t& e : core->apps) {
    if (!quon_app_entry_is_valid(core, &e) || !quon_protocol_equal(e.protocol1, protocol)) continue;
    // Visibility is decided per local app: two apps with the same protocol may differ in whether
    // they hear of this peer.
    if (quon_app_can_communicate(core, e.app_id, c->luid, c->ruid) != 1) continue;
    quon_link_send_to_app(core, e.app_id, buf, len);
  }
}

void send_peers_link(quon_core_t* core, quon_connection_t* c) { quon_core_send_peers_rpc_req(core, c); }

}  // namespace

// Creates two servers for each core, which share the reply function. The first carries the
// operations between connected cores behind c2c_acl; the second gets the contact request
// operations. It also fills the link hooks through which other parts send peer updates and `peers`
// requests.
int quon_core_init_rpc(quon_core_t* core) {
  core->c2c_server = rpc_server_init(core, reply_to_connection);
  core->c2c_insecure_server = rpc_server_init(core, reply_to_connection);
  if (core->c2c_server == nullptr || core->c2c_insecure_server == nullptr) return -1;
  rpc_server_set_name(core->c2c_server, "core-to-core");
  rpc_server_set_name(core->c2c_insecure_server, "c2c insecure");
  rpc_server_set_acl(core->c2c_server, c2c_acl);
  for (rpc_handler_t& op : g_c2c_ops) {
    // Clears a link left by an earlier registration before the record joins this server's list.
    op.next = nullptr;
    rpc_server_register(core->c2c_server, &op);
  }
  quon_own_devices_register(core->c2c_server);
  quon_contact_requests_register(core->c2c_insecure_server);
  core->links.send_peer_update = quon_send_peer_update;
  core->links.send_peers_rpc_req = send_peers_link;
  return 0;
}

// Finds the connection by way of the client's owner and the core by way of the connection. Each
// step is checked and has its own log text, and a failure returns 1 before anything is sent.
int quon_core_rpc_client_send(rpc_client_req_t* request, const std::uint8_t* bytes, std::size_t length) {
  if (request == nullptr) {
    quon_platform_log("quon_core_rpc_client_send: req is NULL");
    return 1;
  }
  if (request->client == nullptr) {
    quon_platform_log("quon_core_rpc_client_send: req->client is NULL");
    return 1;
  }
  auto* c = static_cast<quon_connection_t*>(request->client->owner);
  if (c == nullptr) {
    quon_platform_log("quon_core_rpc_client_send: req->client->context is NULL");
    return 1;
  }
  quon_core_t* core = c->core;
  if (core == nullptr) {
    quon_platform_log("quon_core_rpc_client_send: connection->core is NULL");
    return 1;
  }
  if (!quon_connection_is_from_pool(core, c)) {
    quon_platform_log("quon_core_rpc_client_send: connection is invalid");
    return 1;
  }
  return send_wrapped(core, c, "req", bytes, length, "quon_core_rpc_client_send: request too large",
                      "quon_core_rpc_client_send: CBOR error");
}

void quon_core_send_peers_rpc_req(quon_core_t* core, quon_connection_t* connection) {
  // Passing the core as the callback context is required: peers_callback reads it from there. The
  // request stays open on the far side, so one call per connection covers later changes too.
  if (rpc_client_request(&connection->rpc, kPeersOp, nullptr, 0, peers_callback, core) == nullptr) {
    quon_platform_log("quon_core_send_peers_rpc_req: rpc_client_request failed");
  }
}

void quon_send_peer_update(quon_core_t* core, quon_app_entry_t* entry, int online) {
  // The server is null until quon_core_init_rpc has run, and updates before that are dropped.
  if (core->c2c_server == nullptr || !quon_app_entry_is_valid(core, entry) || !has_protocol(*entry)) return;
  std::uint8_t buf[kQuonProtocolSize + 96];
  std::size_t n = peer_update(entry, false, online != 0, buf, sizeof buf);
  if (n == 0) return;
  rpc_server_req_t* r = core->c2c_server->open;
  while (r != nullptr) {
    // Read before the emit, so the walk does not depend on r afterwards.
    rpc_server_req_t* next = r->next;
    quon_connection_t* c = r->connection;
    // Other open requests, such as signals, share this list, so the op name is tested as well as
    // the connection and the app's right to talk to that identity.
    if (is_peers(r) && c != nullptr && quon_connection_is_from_pool(core, c) &&
        quon_app_can_communicate(core, entry->app_id, c->luid, c->ruid) == 1) {
      rpc_server_emit(r, buf, n);
    }
    r = next;
  }
}

// Drops the requests this connection made as a client and those it left open on both servers.
// Without this, an open `peers` request would go on pointing to a connection that has ended.
void quon_cleanup_core_rpc_server(quon_core_t* core, quon_connection_t* connection) {
  rpc_client_free_all(&connection->rpc);
  rpc_server_t* servers[] = {core->c2c_server, core->c2c_insecure_server};
  for (rpc_server_t* server : servers) {
    if (server == nullptr) continue;
    rpc_server_req_t* r = server->open;
    while (r != nullptr) {
      // Deleting r ends its use, so its successor has to be read first.
      rpc_server_req_t* next = r->next;
      if (r->connection == connection) rpc_server_delete_req(r);
      r = next;
    }
  }
}

int quon_core_send_app_frame(quon_core_t* core, quon_connection_t* connection, const std::uint8_t* sender,
                             const std::uint8_t* rsid, const char* protocol, const std::uint8_t* payload,
                             std::size_t length) {
  std::size_t protocol_len = std::strlen(protocol);
  // Bounding length here also keeps the sums further down from wrapping around.
  if (length > kQuonMaxMessage || protocol_len >= kQuonProtocolSize) {
    quon_platform_log("quon_core_rpc_client_send: request too large");
    return 1;
  }
  // {"req": {op: "send", args: [sender, rsid, protocol, payload]}} without
  // an id (the remote core answers nothing), written as what comes before
  // the payload, the payload where it lies, and the breaks after it: the
  // bytes the writer would give for the whole, sealed without gathering.
  std::uint8_t head[kWrapRoom + 128 + kQuonProtocolSize];
  // Writing starts after the reserved room, so wrap_head can later put the outer head directly in
  // front without moving anything.
  std::uint8_t* body = head + kWrapRoom;
  cbor_writer_t w;
  cbor_writer_init(&w, body, sizeof head - kWrapRoom);
  cbor_append_string(&w, "op", "send");
  cbor_append_start_array(&w, "args");
  cbor_append_binary_elem(&w, sender, 32);
  cbor_append_binary_elem(&w, rsid, 32);
  cbor_append_string_elem(&w, protocol);
  // The payload's head is written past the writer, straight into the buffer. A CBOR head takes up
  // to 9 bytes, so that much must still be free.
  if (w.error != 0 || w.size - w.used < 9) {
    quon_platform_log("quon_core_rpc_client_send: CBOR error");
    return 1;
  }
  std::size_t before = w.used + cb::encode_head(cb::kByteString, length, body + w.used);
  // The args array and the map are still open: their breaks follow the
  // payload, then the wrapper's own.
  static const std::uint8_t kBreaks[3] = {0xFF, 0xFF, 0xFF};
  // The 2 stands for the breaks of the array and the inner map; the third break belongs to the
  // wrapper and is covered by kWrapOverhead. With protocol "chat" and 1000 payload bytes the
  // writer has used 88, the payload head makes it 91, and n is 1093.
  std::size_t n = before + length + 2;
  if (n + kWrapOverhead > kQuonMaxMessage) {
    quon_platform_log("quon_core_rpc_client_send: request too large");
    return 1;
  }
  std::size_t wrap = 0;
  std::uint8_t* message = wrap_head("req", body, n, &wrap);
  // The outer head and the inner start lie next to each other and go as one part. In the example
  // above that is 8 + 91 = 99 bytes, then 1000 of payload and 3 breaks: 1102 in all.
  iovec parts[3] = {{message, wrap + before},
                    {const_cast<std::uint8_t*>(payload), length},
                    {const_cast<std::uint8_t*>(kBreaks), sizeof kBreaks}};
  // The send result goes back unchanged, because quon_op_peer_send tells a full buffer from a
  // failure by it.
  return quon_core_send_message_parts(core, connection, parts, 3);
}

// A message with a "ready" key announces the app; anything else is handled as an RPC request. Once
// ready, the app is announced to remote cores, the online signals for current connections are
// sent, and local apps that share its first protocol are introduced.
void quon_core_handle_app_to_core(quon_core_t* core, const std::uint8_t* app_id, const std::uint8_t* message,
                                  std::size_t length) {
  cbor_reader_t r;
  cbor_value_t v;
  if (cbor_reader_find(&r, message, length, "ready", &v) != 0) {
    quon_core_app_rpc_handle_req(core, app_id, message, length);
    return;
  }
  std::uint8_t ready = 0;
  // A value that is not a boolean ends here just like false, without any announcement.
  if (cbor_reader_get_bool(&v, &ready) != 0 || !ready) {
    quon_platform_log("'ready: false' from service, what does that mean?!");
    return;
  }
  quon_core_signals_emit_string_admin_only(core, "app");
  quon_app_entry_t* entry = quon_app_get_entry(core, app_id);
  if (entry == nullptr) {
    quon_platform_log("Error getting service entry");
    return;
  }
  quon_send_peer_update(core, entry, 1);
  for (quon_connection_t& c : core->connections) {
    if (c.state == QUON_CONNECTION_CONNECTED) quon_send_online_offline_signal_to_apps(core, &c, 1);
  }
  for (quon_app_entry_t& other : core->apps) {
    // The app itself is in the registry too and must not be introduced to itself.
    if (&other == entry || !quon_app_entry_is_valid(core, &other) ||
        !quon_protocol_equal(other.protocol1, entry->protocol1)) {
      continue;
    }
    // Called twice with the roles swapped, so both apps of the pair are covered.
    quon_send_peer_update_locals(core, entry->app_id, &other, 1);
    quon_send_peer_update_locals(core, other.app_id, entry, 1);
  }
}

// Writes the message up to where the payload begins and returns the bytes used, or 0 if they do
// not fit. The outer map is left open on purpose: the caller adds exactly `length` payload bytes
// and then kQuonAppFrameTail.
std::size_t quon_app_frame_head(std::uint8_t* buf, std::size_t size, const std::uint8_t* luid,
                                const std::uint8_t* ruid, const std::uint8_t* rhid, const std::uint8_t* rsid,
                                const char* protocol, std::size_t length) {
  cbor_writer_t w;
  cbor_writer_init(&w, buf, size);
  quon_peer_message_begin(&w, "frame", luid, ruid, rhid);
  cbor_append_binary(&w, "rsid", rsid, 32);
  cbor_append_string(&w, "protocol", protocol);
  cbor_append_finish_object(&w);
  // "data" and the head of its bytes; the bytes and the map's break follow.
  std::uint8_t head[9];
  // Only the byte string's head is added as the value of "data", which announces the length before
  // any payload is there.
  cbor_append_raw(&w, "data", head, cb::encode_head(cb::kByteString, length, head));
  return w.error == 0 ? w.used : 0;
}

std::size_t quon_app_frame_message(std::uint8_t* buf, std::size_t size, const std::uint8_t* luid,
                                   const std::uint8_t* ruid, const std::uint8_t* rhid, const std::uint8_t* rsid,
                                   const char* protocol, const std::uint8_t* payload, std::size_t length) {
  std::size_t head = quon_app_frame_head(buf, size, luid, ruid, rhid, rsid, protocol, length);
  // head is at most size, so the subtraction cannot wrap; the extra byte is for the tail.
  if (head == 0 || size - head < length + 1) return 0;
  // An empty payload skips the copy, so its pointer is not read.
  if (length > 0) std::memcpy(buf + head, payload, length);
  buf[head + length] = kQuonAppFrameTail;
  return head + length + 1;
}

// Gives the app the same bytes as quon_app_frame_message without joining them in one buffer first.
// app_id is the receiver, while rsid inside the frame names the sender. False means that the head
// did not fit; the link's result is not reported.
bool quon_send_app_frame_to_app(quon_core_t* core, const std::uint8_t* app_id, const std::uint8_t* luid,
                                const std::uint8_t* ruid, const std::uint8_t* rhid, const std::uint8_t* rsid,
                                const char* protocol, const std::uint8_t* payload, std::size_t length) {
  std::uint8_t head[kQuonAppFrameHeadMax];
  std::size_t n = quon_app_frame_head(head, sizeof head, luid, ruid, rhid, rsid, protocol, length);
  if (n == 0) return false;
  static const std::uint8_t kTail[1] = {kQuonAppFrameTail};
  iovec parts[3] = {{head, n}, {const_cast<std::uint8_t*>(payload), length}, {const_cast<std::uint8_t*>(kTail), 1}};
  quon_link_send_to_app_parts(core, app_id, parts, 3);
  return true;
}

std::size_t quon_app_frame_message_length(const char* protocol, std::size_t length) {
  // Ids have a fixed length, so zeros serve to measure the message around an empty payload. The
  // protocol must be short enough for that message to fit 512 bytes.
  static const std::uint8_t kId[32] = {};
  static const std::uint8_t kNone[1] = {};
  std::uint8_t buf[512];
  std::size_t around = quon_app_frame_message(buf, sizeof buf, kId, kId, kId, kId, protocol, kNone, 0);
  // The empty payload's one-byte head gives way to the head its length takes.
  std::size_t head = length < 24 ? 1 : length < 256 ? 2 : length < 65536 ? 3 : length <= 0xFFFFFFFFu ? 5 : 9;
  // For 300 bytes the one-byte head is replaced by three, so the result is the empty message's
  // length plus 302.
  return around - 1 + head + length;
}

bool quon_ice_offer_own_wins(quon_core_t* core, const std::uint8_t* luid, const std::uint8_t* ruid,
                             const std::uint8_t* own_relayed_rhid) {
  // Both cores compare the same pair with the sides swapped, so one gets a positive order and the
  // other a negative one, and just one attempt survives. If luid starts with 09 and ruid with 04,
  // this side wins.
  int order = std::memcmp(luid, ruid, 32);
  if (order == 0 && own_relayed_rhid != nullptr) {
    // Two devices of one identity: the host ids decide.
    std::uint8_t host_id[32];
    quon_link_host_id(core, host_id);
    order = std::memcmp(host_id, own_relayed_rhid, 32);
  }
  // When the order is still 0, as with equal identities and no known host id, the own offer gives
  // way.
  return order > 0;
}

}  // namespace quon

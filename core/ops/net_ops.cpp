/*
 * Answers connected apps that ask for their permissions, send payloads to peers, or pin, unpin and
 * list peers. A handler takes the core and the caller's app id from the request, reads the CBOR
 * arguments, checks what the caller was granted and then replies. Argument helpers are handed the
 * error code and texts, so a handler returns 0 after one fails instead of replying again. A
 * payload goes to deliver_local when it names this host, and otherwise out over a connection that
 * is already up. Both routes hold it to the same protocol and size rules.
 */
#include "core/ops/net_ops.h"

#include <cstdio>
#include <cstring>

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

int fail(rpc_server_req_t* request, int code, const char* message) {
  return rpc_server_error_msg(request, code, message);
}

// Receivers take the protocol a frame names as the sender's: it must be
// one the sender was approved for.
constexpr char kProtocolNotGranted[] = "Protocol not granted";

// Whether a connected app was approved for the protocol.
bool speaks(const quon_app_entry_t* app, const char* protocol) {
  // Either slot is enough, so an app approved for two protocols may use both.
  return quon_protocol_equal(app->protocol1, protocol) || quon_protocol_equal(app->protocol2, protocol);
}

}  // namespace

// ---- permissions and peer.* ---------------------------------------------------------

int quon_op_permissions(rpc_server_req_t* request, const std::uint8_t*, std::size_t) {
  quon_core_t* core = quon_app_rpc_core(request);
  const std::uint8_t* app_id = quon_op_caller_id(request);
  if (app_id == nullptr) return fail(request, 500, "App context not available");
  // The caller may have no permission entry. p is then null and the reply is admin false with an
  // empty identities array, not an error.
  const quon_app_permission_t* p = quon_app_db_find(core, app_id);
  std::uint8_t buf[384];
  cbor_writer_t w;
  cbor_writer_init(&w, buf, sizeof buf);
  cbor_append_bool(&w, "admin", p != nullptr && p->admin);
  cbor_append_start_array(&w, "identities");
  // Bounded by the stored count and by the array's capacity, so a count above
  // kQuonAppMaxIdentities cannot read past the array.
  for (int i = 0; p != nullptr && i < p->identity_count && i < kQuonAppMaxIdentities; ++i) {
    cbor_append_binary_elem(&w, p->identities[i], 32);
  }
  cbor_append_finish_array(&w);
  return quon_op_reply_logged(request, &w, "permissions");
}

namespace {

// A frame for an app of this host: only to a registered app of that
// protocol that may use the identity the frame is addressed to.
int deliver_local(rpc_server_req_t* request, const std::uint8_t* luid, const std::uint8_t* ruid,
                  const std::uint8_t* rhid, const std::uint8_t* rsid, const char* protocol,
                  const std::uint8_t* payload, std::size_t payload_len) {
  // Delivery swaps the two sides: the sender's luid becomes the receiver's ruid, the addressed
  // ruid becomes its luid, and the sender's app id takes the place of rsid. The rhid stays as it
  // is, because both apps live on this host.
  quon_core_t* core = quon_app_rpc_core(request);
  const std::uint8_t* sender = quon_op_caller_id(request);
  const quon_app_entry_t* receiver = quon_app_get_entry(core, rsid);
  // An absent receiver and one with another protocol get the answer that the remote route gives
  // for a missing connection.
  if (receiver == nullptr || !speaks(receiver, protocol)) return fail(request, 311, "No connection.");
  if (!speaks(request->app, protocol)) return fail(request, 403, kProtocolNotGranted);
  // This tests the receiving app's right to the addressed identity; the sender's right to luid was
  // checked in quon_op_peer_send.
  if (quon_core_signal_check_luid_access(core, rsid, ruid) != 1) return fail(request, 403, kQuonIdentityNotGranted);
  if (quon_app_frame_message_length(protocol, payload_len) > kQuonAppMessageMax) {
    return fail(request, kQuonAppFrameTooLargeCode, kQuonAppFrameTooLarge);
  }
  // The receiver sees the frame from the sender's side.
  if (!quon_send_app_frame_to_app(core, rsid, ruid, luid, rhid, sender, protocol, payload, payload_len)) {
    // Reached only when the frame's head could not be built. The empty reply below therefore means
    // that the frame was handed to the link, not that the app has read it.
    quon_platform_log("Error creating frame to local service");
    return fail(request, 312, "Error creating frame for local service");
  }
  return quon_op_reply_empty(request);
}

}  // namespace

// Argument 0 is a map with luid, ruid, rhid, rsid and protocol, and argument 1 is the payload. The
// order of the checks decides which error a caller sees: ids, identity grant, protocol text,
// contact visibility, payload, and only then the route.
int quon_op_peer_send(rpc_server_req_t* request, const std::uint8_t*, std::size_t) {
  quon_core_t* core = quon_app_rpc_core(request);
  std::uint8_t luid[32], ruid[32], rhid[32], rsid[32];
  struct {
    const char* path;
    std::uint8_t* out;
    const char* not_bytes;
    const char* wrong_length;
  } ids[] = {
      {"0.luid", luid, "Invalid peer. (luid not Buffer)", "Invalid peer. (luid length)"},
      {"0.ruid", ruid, "Invalid peer. (ruid not Buffer)", "Invalid peer. (ruid length)"},
      {"0.rhid", rhid, "Invalid peer. (rhid not Buffer)", "Invalid peer. (rhid length)"},
      {"0.rsid", rsid, "Invalid peer. (rsid not Buffer)", "Invalid peer. (rsid length)"},
  };
  for (std::size_t i = 0; i < 4; ++i) {
    if (!quon_op_arg_id(request, ids[i].path, ids[i].out, 311, ids[i].not_bytes, ids[i].wrong_length)) return 0;
    // The grant is checked as soon as luid is known, so a caller without it gets 403 whatever the
    // other three ids hold.
    if (i == 0 && !quon_op_may_use(request, luid)) return fail(request, 403, kQuonIdentityNotGranted);
  }
  cbor_reader_t reader;
  cbor_value_t v;
  char protocol[kQuonProtocolSize];
  std::size_t protocol_len = 0;
  if (cbor_reader_find(&reader, request->args, request->args_length, "0.protocol", &v) != 0 ||
      cbor_reader_type(&v) != CBOR_TYPE_TEXT) {
    return fail(request, 311, "Invalid peer. (protocol not String)");
  }
  if (cbor_reader_get_string(&v, protocol, kQuonProtocolMax, &protocol_len) != 0 || protocol_len == 0) {
    return fail(request, 311, "Invalid peer. (protocol name length)");
  }
  // The protocol is compared as a C string from here on, so the terminator is set at the length
  // the reader reported.
  protocol[protocol_len] = '\0';
  const std::uint8_t* sender = quon_op_caller_id(request);
  // The sender may talk only to peers its contact setting lets it see.
  if (sender == nullptr || quon_app_can_communicate(core, sender, luid, ruid) != 1) {
    return fail(request, 403, "Peer not visible to this app");
  }
  std::size_t payload_len = 0;
  int status = 0;
  const std::uint8_t* payload = quon_op_arg_bytes(request, 1, &payload_len, &status);
  if (status == QUON_ARG_WRONG_TYPE) return fail(request, 311, "Invalid payload.");
  if (payload == nullptr) return fail(request, 311, "Invalid payload encoding.");

  std::uint8_t host_id[32];
  quon_link_host_id(core, host_id);
  // A frame for this host needs no connection, so it branches off before the connection lookup.
  if (std::memcmp(rhid, host_id, 32) == 0) {
    return deliver_local(request, luid, ruid, rhid, rsid, protocol, payload, payload_len);
  }

  if (!speaks(request->app, protocol)) return fail(request, 403, kProtocolNotGranted);
  // The receiving core frames it as this core would for its own apps.
  if (quon_app_frame_message_length(protocol, payload_len) > kQuonAppMessageMax) {
    return fail(request, kQuonAppFrameTooLargeCode, kQuonAppFrameTooLarge);
  }
  quon_connection_t* c = quon_core_lookup_connected_ctx_by_luid_ruid_rhid(core, luid, ruid, rhid);
  if (c == nullptr || c->state != QUON_CONNECTION_CONNECTED) return fail(request, 311, "No connection.");
  // The app is registered for the writable notice before it gets 507. The payload is not kept
  // here, so the app has to send it again.
  if (c->would_block) {
    quon_connection_wait_writable(core, c, request->app);
    return fail(request, 507, "Out buffer full, wait for writable");
  }
  int rc = quon_core_send_app_frame(core, c, sender, rsid, protocol, payload, payload_len);
  // A result of -3 is answered like 0, so the app does not send the payload a second time. -2 and
  // -4 below lead to the same 507 as a blocked connection, and other values, such as 1 for a frame
  // that could not be built, end in 500.
  if (rc == 0 || rc == -3) return quon_op_reply_empty(request);
  if (rc == -2 || rc == -4) {
    quon_connection_wait_writable(core, c, request->app);
    return fail(request, 507, "Out buffer full, wait for writable");
  }
  return fail(request, 500, "Send failed");
}

namespace {

// Whether the caller may see ruid among luid's contacts (admins see all).
bool contact_visible(const rpc_server_req_t* request, const std::uint8_t* luid, const std::uint8_t* ruid) {
  // Admins pass before the contact setting is looked up, so they need no entry in it.
  if (quon_app_rpc_is_admin(request)) return true;
  const std::uint8_t* app_id = quon_op_caller_id(request);
  return app_id != nullptr && quon_app_db_can_see_contact(quon_app_rpc_core(request), app_id, luid, ruid) == 1;
}

// luid (with its grant), ruid and rhid of peer.pin and peer.unpin.
bool pin_ids(rpc_server_req_t* request, std::uint8_t luid[32], std::uint8_t ruid[32], std::uint8_t rhid[32],
             bool contact_rule) {
  // A false result means the request has been answered, and callers just return 0. Pinning sets
  // contact_rule; unpinning leaves it off, so a pin can still be removed once ruid is no longer a
  // contact. When ruid equals luid the rule does not apply, which lets an app pin another host of
  // the same identity.
  quon_core_t* core = quon_app_rpc_core(request);
  if (!quon_op_arg_id(request, "0", luid, 400, "Argument 0 must be luid Buffer(32)", "luid must be 32 bytes")) {
    return false;
  }
  if (!quon_op_may_use(request, luid)) {
    fail(request, 403, kQuonIdentityNotGranted);
    return false;
  }
  if (!quon_op_arg_id(request, "1", ruid, 400, "Argument 1 must be ruid Buffer(32)", "ruid must be 32 bytes")) {
    return false;
  }
  // A contact the caller's contact setting hides is answered as a stranger.
  if (contact_rule && std::memcmp(ruid, luid, 32) != 0 &&
      (!quon_identity_is_contact(core, luid, ruid) || !contact_visible(request, luid, ruid))) {
    fail(request, 400, "ruid must be a contact of luid or same identity");
    return false;
  }
  return quon_op_arg_id(request, "2", rhid, 400, "Argument 2 must be rhid Buffer(32)", "rhid must be 32 bytes");
}

}  // namespace

int quon_op_peer_pin(rpc_server_req_t* request, const std::uint8_t*, std::size_t) {
  quon_core_t* core = quon_app_rpc_core(request);
  std::uint8_t luid[32], ruid[32], rhid[32];
  if (!pin_ids(request, luid, ruid, rhid, true)) return 0;
  if (quon_op_arg_type(request, 3) != CBOR_TYPE_TEXT) return fail(request, 400, "Argument 3 must be policy string");
  char policy_text[16];
  std::uint8_t policy = 0;
  // Text that cannot be read into the 16 bytes becomes an empty string and so ends in the policy
  // error below.
  if (!quon_op_arg_text(request, 3, policy_text, sizeof policy_text, nullptr)) policy_text[0] = '\0';
  if (std::strcmp(policy_text, "always") == 0) {
    policy = QUON_PIN_ALWAYS;
  } else if (std::strcmp(policy_text, "eager") == 0) {
    policy = QUON_PIN_EAGER;
  } else {
    return fail(request, 400, "Policy must be 'always' or 'eager'");
  }
  std::uint8_t priority = 0;
  cbor_value_t v;
  std::int64_t p = 0;
  if (quon_app_rpc_arg(request, 4, &v) && cbor_reader_type(&v) == CBOR_TYPE_INTEGER && cbor_reader_get_long(&v, &p) == 0) {
    // The optional priority is clamped to one byte: -5 gives 0, 7 stays 7 and 300 gives 255. A
    // missing or non-integer argument leaves it at 0.
    priority = static_cast<std::uint8_t>(p < 0 ? 0 : (p > 255 ? 255 : p));
  }
  const std::uint8_t* app_id = quon_op_caller_id(request);
  if (app_id == nullptr || quon_peer_pin_add(core, app_id, luid, ruid, rhid, policy, priority) != 0) {
    return fail(request, 500, "Failed to add pin");
  }
  // Runs after the pin is stored, so this pass can already take it into account.
  quon_connections_check(core);
  return quon_app_rpc_reply_bool(request, true);
}

int quon_op_peer_unpin(rpc_server_req_t* request, const std::uint8_t*, std::size_t) {
  quon_core_t* core = quon_app_rpc_core(request);
  std::uint8_t luid[32], ruid[32], rhid[32];
  if (!pin_ids(request, luid, ruid, rhid, false)) return 0;
  const std::uint8_t* app_id = quon_op_caller_id(request);
  // Pins are looked up under the caller's own app id, so one app cannot remove another's pin.
  if (app_id == nullptr || quon_peer_pin_remove(core, app_id, luid, ruid, rhid) != 0) {
    return fail(request, 404, "Pin not found");
  }
  return quon_app_rpc_reply_bool(request, true);
}

int quon_op_peer_pins(rpc_server_req_t* request, const std::uint8_t*, std::size_t) {
  quon_core_t* core = quon_app_rpc_core(request);
  const std::uint8_t* app_id = quon_op_caller_id(request);
  quon_peer_pin_t* pins = app_id != nullptr ? quon_peer_pin_list(core, app_id) : nullptr;
  std::size_t count = 0;
  // Counted first because the reply buffer is sized once: 3 pins give 64 + 3 * 192 = 640 bytes.
  // One entry, with three 32-byte ids and its keys, takes about 144 of its 192. With no pins both
  // loops are skipped and the list is empty.
  for (const quon_peer_pin_t* p = pins; p != nullptr; p = p->next) ++count;
  cbor_writer_t w;
  if (!quon_op_reply_begin(&w, 64 + 192 * count, true)) return fail(request, 500, "Memory allocation failed");
  for (const quon_peer_pin_t* p = pins; p != nullptr; p = p->next) {
    cbor_append_start_object_elem(&w);
    cbor_append_binary(&w, "luid", p->luid, 32);
    cbor_append_binary(&w, "ruid", p->ruid, 32);
    cbor_append_binary(&w, "rhid", p->rhid, 32);
    cbor_append_string(&w, "policy", p->policy == QUON_PIN_ALWAYS ? "always" : "eager");
    cbor_append_int(&w, "priority", p->priority);
    cbor_append_finish_object(&w);
  }
  return quon_op_reply_end(request, &w, 500, "Memory allocation failed");
}

}  // namespace quon

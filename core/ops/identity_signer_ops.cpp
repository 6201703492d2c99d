// identity.signer.create, .add and .remove.
#include "core/ops/identity_ops.h"

#include <sodium.h>

#include <cstring>

#include "core/apps/app_rpc.h"
#include "core/links/connection.h"
#include "core/core.h"
#include "core/base/hooks.h"
#include "core/state/identity.h"
#include "core/links/network.h"
#include "core/apps/op_util.h"
#include "core/peers/relay.h"
#include "core/state/requests.h"
#include "core/state/signer.h"
#include "core/base/text.h"

namespace quon {

// ---- Signers ---------------------------------------------------------------------

int quon_op_identity_signer_create(rpc_server_req_t* request, const std::uint8_t*, std::size_t) {
  // The admin check comes ahead of any argument reading, so a caller that fails it can neither
  // change an identity nor learn from a 404 which uids exist.
  if (!quon_app_rpc_require_admin(request)) return 0;
  quon_core_t* core = quon_app_rpc_core(request);
  std::uint8_t uid[32];
  if (!quon_op_arg_id(request, "0", uid, 400, "Argument 1 (identityUid) must be Buffer(32)",
                      "Argument 1 (identityUid) must be 32 bytes")) {
    return 0;
  }
  if (!quon_identity_exists(core, uid)) return rpc_server_error_msg(request, 404, "Identity not found");
  char name[kQuonNameSize + 1] = "Signer";
  // The name is optional. The default is written again after a failed read, so the signer is
  // called "Signer" whatever that read left in the buffer.
  if (!quon_op_arg_text(request, 1, name, sizeof name, nullptr)) std::strcpy(name, "Signer");

  quon_local_signer_t made;
  quon_create_local_signer(core, &made, name);
  quon_identity_signer_t s;
  // Zeroing first gives the fields not set below, and the padding, a known value.
  std::memset(&s, 0, sizeof s);
  std::memcpy(s.pubkey, made.pubkey, 32);
  std::memcpy(s.privkey, made.privkey, 64);
  s.has_privkey = 1;
  std::memcpy(s.name, made.name, sizeof s.name);
  // The public key gets its own copy because the reply needs it after both structs holding the
  // private key have been disposed of.
  std::uint8_t pubkey[32];
  std::memcpy(pubkey, made.pubkey, 32);
  quon_signer_destroy(&made);
  int rc = quon_identity_add_signer(core, uid, &s);
  // The wipe stands before the test of rc so that the private key leaves the stack on the failure
  // path too. sodium_memzero is used because a compiler may drop a plain memset on a variable that
  // is not read again.
  sodium_memzero(&s, sizeof s);
  if (rc != 0) return rpc_server_error_msg(request, 500, "Failed to add signer to identity");

  quon_nearby_announce(core, uid);
  // Only this identity's relay registrations carry the new signer.
  for (quon_relay_client_t* c = core->relay_clients; c != nullptr; c = c->next) {
    if (std::memcmp(c->uid, uid, 32) == 0) quon_relay_client_open(core, c, uid);
  }
  quon_relay_give_new_signer_transports(core, uid);
  quon_op_signal_holders(core, "identity");
  // The key field takes 41 bytes in CBOR (7 for the text "pubkey", 34 for the 32 bytes with their
  // header), so 128 leaves ample room.
  std::uint8_t out[128];
  cbor_writer_t w;
  cbor_writer_init(&w, out, sizeof out);
  cbor_append_binary(&w, "pubkey", pubkey, 32);
  return quon_app_rpc_reply(request, &w, 500, "Internal error");
}

int quon_op_identity_signer_add(rpc_server_req_t* request, const std::uint8_t*, std::size_t) {
  if (!quon_app_rpc_require_admin(request)) return 0;
  quon_core_t* core = quon_app_rpc_core(request);
  std::uint8_t uid[32];
  std::uint8_t pubkey[32];
  if (!quon_op_arg_id(request, "0", uid, 400, "Argument 1 (identityUid) must be Buffer(32)",
                      "Argument 1 (identityUid) must be 32 bytes") ||
      !quon_op_arg_id(request, "1", pubkey, 400, "Argument 2 (pubkey) must be Buffer(32)",
                      "Argument 2 (pubkey) must be 32 bytes")) {
    return 0;
  }
  quon_identity_t* id = quon_identity_find(core, uid);
  if (id == nullptr) return rpc_server_error_msg(request, 404, "Identity not found");
  quon_identity_signer_t s;
  // has_privkey stays 0 from this memset: the caller hands over a public key, and the identity
  // gets a signer it holds no private key for.
  std::memset(&s, 0, sizeof s);
  std::memcpy(s.pubkey, pubkey, 32);
  char name[kQuonNameSize + 1];
  std::size_t name_len = 0;
  // Without a readable third argument the name stays empty, since s was zeroed; unlike create, no
  // default is filled in.
  if (quon_op_arg_text(request, 2, name, sizeof name, &name_len)) quon_text_copy(s.name, sizeof s.name, name, name_len);
  int before = quon_identity_signer_count(id);
  if (quon_identity_add_signer(core, uid, &s) != 0) {
    return rpc_server_error_msg(request, 500, "Failed to add signer to identity");
  }
  // The identity is looked up afresh and its signers counted again. A return of 0 from the add is
  // not taken as proof of a new signer: with 2 signers before and 2 after, the reply is added =
  // false and nobody is notified.
  id = quon_identity_find(core, uid);
  bool added = id != nullptr && quon_identity_signer_count(id) > before;
  if (added) {
    quon_nearby_announce(core, uid);
    quon_op_signal_holders(core, "identity");
    quon_request_state_changed(core, uid);
  }
  std::uint8_t out[64];
  cbor_writer_t w;
  cbor_writer_init(&w, out, sizeof out);
  cbor_append_bool(&w, "added", added);
  return quon_app_rpc_reply(request, &w, 500, "Internal error");
}

int quon_op_identity_signer_remove(rpc_server_req_t* request, const std::uint8_t*, std::size_t) {
  if (!quon_app_rpc_require_admin(request)) return 0;
  quon_core_t* core = quon_app_rpc_core(request);
  std::uint8_t uid[32];
  std::uint8_t signer_id[32];
  if (!quon_op_arg_id(request, "0", uid, 400, "Argument 1 (identityUid) must be Buffer(32)",
                      "Argument 1 (identityUid) must be 32 bytes") ||
      !quon_op_arg_id(request, "1", signer_id, 400, "Argument 2 (signerId) must be Buffer(32)",
                      "Argument 2 (signerId) must be 32 bytes")) {
    return 0;
  }
  if (!quon_identity_exists(core, uid)) return rpc_server_error_msg(request, 404, "Identity not found");
  const quon_identity_signer_t* s = quon_identity_get_signer(core, uid, signer_id);
  if (s == nullptr) return rpc_server_error_msg(request, 404, "Signer not found in identity");
  std::uint8_t pubkey[32];
  // The key is copied out because s refers to the identity's own record, which the next call takes
  // away.
  std::memcpy(pubkey, s->pubkey, 32);
  // A failed removal is no error reply here; it reaches the requester as false.
  bool removed = quon_identity_remove_signer(core, uid, pubkey) == 0;
  // Holders are signalled before the requester is examined, so the signal goes out even when the
  // reply is dropped below.
  quon_op_signal_holders(core, "identity");

  // The removal may have cost the requester its link, so its presence is checked again before a
  // reply is written. An app is looked up in the core; a connection must belong to the pool before
  // its state is read, which is why the pool test comes first.
  bool requester_here = false;
  if (request->app != nullptr) {
    requester_here = quon_app_exists(core, request->app);
    if (!requester_here) quon_platform_log("Will not send, connection gone");
  } else if (request->connection != nullptr && quon_connection_is_from_pool(core, request->connection)) {
    requester_here = request->connection->state == QUON_CONNECTION_CONNECTED;
    if (!requester_here) quon_platform_log("Will not send, connection gone");
  } else {
    quon_platform_log("Will not send, req->ctx is not a connection from the core's pool");
  }
  if (!requester_here) {
    // No reply is sent on this path, so the request is released here explicitly.
    rpc_server_delete_req(request);
    return 0;
  }
  int rc = quon_app_rpc_reply_bool(request, removed);
  quon_op_signal_holders(core, "identity");
  return rc;
}

}  // namespace quon

/*
 * Builds the server that apps call and holds the table of operations it offers. At start-up the
 * table is copied into the core and each copy is registered, after which the server finds the
 * handler for an incoming operation. Handlers answer through the server, whose reply function
 * sends the bytes to the app named in the request. Two operations are implemented here: one lists
 * what the server has registered and the other returns the core's version. The rest live in the
 * files of their family.
 */
#include "core/ops/ops.h"

#include "core/apps/app_rpc.h"
#include "core/apps/signals.h"
#include "core/base/hooks.h"
#include "core/core.h"
#include "core/links/links.h"
#include "core/ops/admin.h"
#include "core/ops/contact_ops.h"
#include "core/ops/host_ops.h"
#include "core/ops/identity_ops.h"
#include "core/ops/net_ops.h"
#include "core/state/config.h"

namespace quon {

namespace {

// Upper limit for the whole `methods` reply. Names, signatures and doc texts of the table all
// count towards it, so long new texts may require raising it; a list that does not fit is answered
// with an error, not cut short.
constexpr std::size_t kMethodsBuffer = 8192;

// Declared ahead because the table below takes the addresses of both functions before their bodies
// appear.
int api_methods(rpc_server_req_t* request, const std::uint8_t* args, std::size_t length);
int api_version(rpc_server_req_t* request, const std::uint8_t* args, std::size_t length);

// A row holds the operation's name, its doc text, its signature, the handler and the link to the
// next record. The link stays null here, since the table is const and registration works on
// copies. The array's size is fixed by kQuonAppOpCount: a row too many does not compile, but a row
// too few leaves an all-null record at the end that the loop in quon_core_app_rpc_init would still
// register. Change the count together with the rows. A null doc or signature is allowed and is
// left out of the `methods` reply.
const rpc_handler_t kAppOps[kQuonAppOpCount] = {
    {"methods", nullptr, "(void): string", api_methods, nullptr},
    {"signals", nullptr, "(filter?: string): Signal", quon_core_signals, nullptr},
    {"version", "Returns core version.", "(void): string", api_version, nullptr},
    {"permissions", "Get this app's granted permissions.", "(void): Permissions", quon_op_permissions, nullptr},
    {"peer.send", "Send payload to peer.", "(peer: Peer, payload: Buffer): bool", quon_op_peer_send, nullptr},
    {"peer.pin", "Pin a peer \u2014 keep connected.",
     "(luid: Uid, ruid: Uid, rhid: Hid, policy: string, priority?: int): bool", quon_op_peer_pin, nullptr},
    {"peer.unpin", "Unpin a peer.", "(luid: Uid, ruid: Uid, rhid: Hid): bool", quon_op_peer_unpin, nullptr},
    {"peer.pins", "List this app's pins.", "(void): Pin[]", quon_op_peer_pins, nullptr},
    {"identity.signer.create", nullptr, "(identityUid: Uid, name?: string): { pubkey }", quon_op_identity_signer_create, nullptr},
    {"identity.signer.add", "Add remote signer (no privkey) to identity. Idempotent.",
     "(identityUid: Uid, pubkey: Buffer(32), name?: string): { added: bool }", quon_op_identity_signer_add, nullptr},
    {"identity.export", nullptr, "(uid: Uid): Buffer", quon_op_identity_export, nullptr},
    {"identity.signer.remove", nullptr, "(identityUid: Uid, signerId: Buffer(32)): bool", quon_op_identity_signer_remove, nullptr},
    {"identity.sign", nullptr, "(uid: Uid, data: Buffer, claim?: Buffer): { uid, signerId, sign }", quon_op_identity_sign,
     nullptr},
    {"identity.verify", nullptr,
     "(uid: Uid, data: Buffer, sign: Buffer(64), signerId: Buffer(32), claim?: Buffer): bool | null", quon_op_identity_verify,
     nullptr},
    {"identity.verifyGenesis", nullptr, "(data: Buffer, sign: Buffer(64), claim: Buffer): bool", quon_op_identity_verify_genesis,
     nullptr},
    {"identity.verifyRaw", "Verify signature with explicit pubkey. Admin only.",
     "(pubkey: Buffer(32), hash: Buffer(32), sign: Buffer(64), claim: Buffer): bool", quon_op_identity_verify_raw, nullptr},
    {"identity.verify.response", nullptr, "(id: int, result: bool | null): bool", quon_op_verify_response, nullptr},
    {"identity.create", "Create new identity. Returns genesis CBOR for ds.inject.",
     "(name: string): { uid, data, signed }", quon_op_identity_create, nullptr},
    {"identity.list", nullptr, "(void): Identity[]", quon_op_identity_list, nullptr},
    {"identity.get", nullptr, "(uid: Uid): Identity", quon_op_identity_get, nullptr},
    {"identity.update", nullptr, "(uid: Uid, changes: { name?, hosts?, headHash? }): { success: bool }",
     quon_op_identity_update, nullptr},
    {"identity.remove", nullptr, "(uid: Uid): bool", quon_op_identity_remove, nullptr},
    {"identity.contact.list", nullptr, "(uid: Uid): { uid, name }[]", quon_op_identity_contact_list, nullptr},
    {"identity.contact.import", nullptr, "(document: Buffer): { uid, name }", quon_op_identity_contact_import, nullptr},
    {"identity.cert", "Signed certificate of a local identity: its card, with this host where it is reached now.",
     "(uid: Uid): Buffer", quon_op_identity_cert, nullptr},
    {"identity.contact.request.send", nullptr, "(luid: Uid, cert: Buffer, meta?: Buffer): bool", quon_op_contact_request_send,
     nullptr},
    {"identity.contact.request.list", nullptr, "(void): ContactRequest[]", quon_op_contact_request_list, nullptr},
    {"identity.contact.request.outgoing",
     "The requests this core sent, with their status: sent, waiting, declined, rejected or expired (settled ones for "
     "a day). Admin only.",
     "(void): { luid, ruid, name, kind, status, created, updated, device? }[]", quon_op_contact_request_outgoing,
     nullptr},
    {"identity.contact.request.accept", nullptr, "(luid: Uid, ruid: Uid): bool", quon_op_contact_request_accept, nullptr},
    {"identity.contact.request.decline", nullptr, "(luid: Uid, ruid: Uid): bool", quon_op_contact_request_decline, nullptr},
    {"identity.contact.add", nullptr, "(luid: Uid, ruid: Uid): bool", quon_op_contact_add, nullptr},
    {"identity.join.enable",
     "Open a join window: for ttl seconds (default 600) accept join-identity requests carrying the returned code. "
     "Single use; closes on expiry or 20 wrong codes (each network or key may try 3).",
     "(uid: Uid, opts?: { ttl?: int }): { code: string, expires: int, ttl: int }", quon_op_join_enable, nullptr},
    {"identity.join.disable", nullptr, "(uid: Uid): void", quon_op_join_disable, nullptr},
    {"connection.list", nullptr, "(void): Connection[]", quon_op_connection_list, nullptr},
    {"connection.pool", nullptr, "(void): PoolEntry[]", quon_op_connection_pool, nullptr},
    {"connection.apps", nullptr, "(peer: { luid, ruid, rhid }): { name, rsid, protocols }[]", quon_op_connection_apps,
     nullptr},
    {"connection.disconnect", nullptr, "(cid: int): bool", quon_op_connection_disconnect, nullptr},
    {"connection.connect", "Targeted connect attempt to a host. Counterpart of connection.disconnect.",
     "(luid: Buffer, ruid: Buffer, rhid?: Buffer): { attempts: number }", quon_op_connection_connect, nullptr},
    {"connection.disconnectAll", nullptr, "(void): bool", quon_op_connection_disconnect_all, nullptr},
    {"connection.check", nullptr, "(id: int): bool", quon_op_connection_check, nullptr},
    {"ice.list", "List ICE connection pool slots \u2014 state, role, swap progress, peer UIDs. Admin only.",
     "(void): IceConn[]", quon_op_ice_list, nullptr},
    {"utp.list", "List uTP socket pool slots \u2014 state, transport linkage, byte counters, age. Admin only.",
     "(void): UtpSocket[]", quon_op_utp_list, nullptr},
    {"relay.list", nullptr, "(void): Relay[]", quon_op_relay_list, nullptr},
    {"relay.add", nullptr, "(host: string): bool", quon_op_relay_add, nullptr},
    {"relay.remove", nullptr, "(host: string): bool", quon_op_relay_remove, nullptr},
    {"nearby.list", nullptr, "(void): Nearby[]", quon_op_nearby_list, nullptr},
    {"nearby.clear", nullptr, "(void): bool", quon_op_nearby_clear, nullptr},
    {"nearby.announce", nullptr, "(void): bool", quon_op_nearby_announce, nullptr},
    {"nearby.contactRequest", nullptr, "(luid: Uid, ruid: Uid, rhid: Hid, meta?: Buffer): bool", quon_op_nearby_contact_request,
     nullptr},
    {"dht.bootstrap", nullptr, "(host: string, port: int): { success: bool }", quon_op_dht_bootstrap, nullptr},
    {"dht.status", nullptr, "(void): { state, goodNodes, dubiousNodes, cachedNodes }", quon_op_dht_status, nullptr},
    {"dht.announce", nullptr, "(void): { success: bool, announced: int }", quon_op_dht_announce, nullptr},
    {"dht.search", nullptr, "(signerId: Buffer(32)): { success: bool }", quon_op_dht_search, nullptr},
    {"dht.mutable.list", nullptr, "(void): { count, items }", quon_op_dht_mutable_list, nullptr},
    {"host.config", nullptr, nullptr, quon_api_host_config, nullptr},
    {"host.get", "Get host ID and name.", "(void): { hid, port, name? }", quon_api_host_get, nullptr},
    {"host.setName", "Set this host's display name.", "(name: string): { success: bool }", quon_api_host_set_name,
     nullptr},
    {"host.skipConnectionAcl", nullptr, "(bool): string", quon_api_host_skip_connection_acl, nullptr},
    {"app.list", nullptr, "(void): { qsid, name, admin, denied, online, protocol?, identities }[]",
     quon_api_app_list, nullptr},
    {"app.remove", "Remove app and its permissions (also forgets a denial).", "(qsid: Buffer): bool",
     quon_api_app_remove, nullptr},
    {"app.pending", "Apps waiting in quarantine for approval.", "(void): { appId, name, protocols, admin }[]",
     quon_api_app_pending, nullptr},
    {"app.approve", "Approve a pending app as it asked (protocols, admin).", "(appId: Buffer(32)): bool",
     quon_api_app_approve, nullptr},
    {"app.deny", "Deny a pending app; remembered until app.remove.", "(appId: Buffer(32)): bool", quon_api_app_deny,
     nullptr},
    {"app.grantIdentity", nullptr, "(qsid: Buffer, uid: Buffer): bool", quon_api_app_grant_identity, nullptr},
    {"app.revokeIdentity", nullptr, "(qsid: Buffer, uid: Buffer): bool", quon_api_app_revoke_identity, nullptr},
    {"app.setAdmin", nullptr, "(qsid: Buffer, admin: bool): bool", quon_api_app_set_admin, nullptr},
    {"app.peers", nullptr, "(qsid: Buffer): { ruid, rhid, bytesIn, bytesOut, transport }[]", quon_api_app_peers,
     nullptr},
    {"app.setContacts", nullptr, "(qsid: Buffer, uid: Buffer, settings: { mode: string, contacts?: Buffer[] }): bool",
     quon_api_app_set_contacts, nullptr},
    {"app.getContacts", nullptr, "(qsid: Buffer, uid: Buffer): { mode: string, contacts: Buffer[] }",
     quon_api_app_get_contacts, nullptr},
    {"admin.request", "Request something from admin app.", "(type: string, reason?: string): { id: int }",
     quon_api_admin_request, nullptr},
    {"admin.response", "Respond to an admin request (admin only).",
     "(id: int, success: bool, message?: string): bool", quon_api_admin_response, nullptr},
    {"admin.requests", "List pending admin requests (admin only).",
     "(): [{ id, appId, requestType, appName, access? }]", quon_api_admin_requests, nullptr},
};

// Replies travel to the app whose registry entry the request carries.
int reply_to_app(rpc_server_req_t* request, const std::uint8_t* bytes, std::size_t length) {
  // A request without a registry entry has no address to reply to, so nothing is sent and the
  // caller gets -1.
  if (request->app == nullptr) return -1;
  // The bytes go out as they are, without the "res" wrapper that replies between cores get. The 0
  // below means the reply was handed to the link; it does not confirm delivery.
  quon_link_send_to_app(request->server->context, request->app->app_id, bytes, length);
  return 0;
}

// Builds a map from operation name to its texts by walking the server's own handler list, not
// kAppOps, so it shows what is really registered. The entry for version becomes {"args": "(void):
// string", "doc": "Returns core version."}, while host.config, which has neither text, becomes an
// empty map.
int api_methods(rpc_server_req_t* request, const std::uint8_t*, std::size_t) {
  if (!quon_app_rpc_require_admin(request)) return 0;
  auto* buf = static_cast<std::uint8_t*>(quon_platform_malloc(kMethodsBuffer));
  // A failed allocation gives the app the same text as an overflow; only the overflow writes a log
  // line, so the log tells the two apart.
  if (buf == nullptr) return rpc_server_error_msg(request, kQuonErrInternal, "methods response too large");
  cbor_writer_t w;
  cbor_writer_init(&w, buf, kMethodsBuffer);
  for (rpc_handler_t* h = request->server->handlers; h != nullptr; h = h->next) {
    cbor_append_start_object(&w, h->op);
    if (h->signature != nullptr) cbor_append_string(&w, "args", h->signature);
    if (h->doc != nullptr) cbor_append_string(&w, "doc", h->doc);
    cbor_append_finish_object(&w);
  }
  std::size_t n = cbor_writer_finish(&w);
  int rc;
  // The writer reports an overflow as length 0 at the end, which is why the single appends above
  // are not checked. A partly written list is never sent.
  if (n == 0) {
    quon_platform_log("methods: CBOR buffer overflow (buf=%zu)", kMethodsBuffer);
    rc = rpc_server_error_msg(request, kQuonErrInternal, "methods response too large");
  } else {
    rc = rpc_server_send(request, buf, n);
  }
  // The buffer belongs to this function and is released on both paths, after the send has read
  // from it. Keep the single exit when adding cases, or the 8192 bytes leak.
  quon_platform_free(buf);
  return rc;
}

// Needs no admin right, unlike `methods`.
int api_version(rpc_server_req_t* request, const std::uint8_t*, std::size_t) {
  std::uint8_t buf[32];
  cbor_writer_t w;
  // The writer is started for a bare value, so the reply is a plain CBOR string and not a map.
  // Head and text share the 32 bytes: from 24 characters on the head takes two bytes, so the
  // version may have at most 30 characters.
  cbor_writer_init_value(&w, buf, sizeof buf);
  cbor_write_string(&w, kQuonCoreVersion);
  std::size_t n = cbor_writer_finish(&w);
  return rpc_server_send(request, buf, n);
}

}  // namespace

// Points to the first of kQuonAppOpCount records. There is no end marker and the links in these
// records are null, so callers have to count and cannot follow next.
const rpc_handler_t* quon_app_rpc_table() { return kAppOps; }

int quon_core_app_rpc_init(quon_core_t* core) {
  // A second call for the same core changes nothing and reports success. Without this test the
  // records in core->app_ops would be overwritten and linked again while the first server still
  // uses them.
  if (core->app_server != nullptr) return 0;
  // reply_to_app becomes the way out for the replies of this server; it reads the core back from
  // the server's context.
  rpc_server_t* server = rpc_server_init(core, reply_to_app);
  if (server == nullptr) {
    quon_platform_log("Failed to create the app RPC server");
    // app_server is still null at this point, so a later call can try again.
    return -1;
  }
  rpc_server_set_name(server, "core-from-app");
  // Each core links its own copy of the records.
  for (int i = 0; i < kQuonAppOpCount; ++i) {
    // Registration chains records through their next field, so the records must be writable and
    // must live as long as the server. Copies inside the core meet both needs, and two cores in
    // one process do not end up sharing one chain.
    core->app_ops[i] = kAppOps[i];
    rpc_server_register(server, &core->app_ops[i]);
  }
  // Set only after the loop, so a core with an app_server has the full table registered on it.
  core->app_server = server;
  // Filled only when empty, so a function that was linked earlier stays in place.
  if (core->links.signals_emit_admin_only == nullptr) {
    core->links.signals_emit_admin_only = quon_core_signals_emit_string_admin_only;
  }
  return 0;
}

}  // namespace quon

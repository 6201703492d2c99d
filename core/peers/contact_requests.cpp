/*
 * Carries contact and join requests between two cores, on both the asking and the answering side.
 * The requester sends its signed certificate and reads back an error, a pending status or the
 * other identity's certificate; a decision made later arrives as a call in the opposite direction,
 * and both routes to an acceptance end in one shared outcome step. The responder checks the
 * arguments, then the proof of the requester's key, then what it already knows, and only then
 * stores the request. A certificate counts only when a signer it lists has also signed this
 * connection's handshake transcript. Join requests pass a code check whose ledger limits wrong
 * guesses.
 */
#include "core/peers/contact_requests.h"

#include <sodium.h>

#include <cstring>

#include "core/base/address.h"
#include "core/base/cbor.h"
#include "core/base/clock.h"
#include "core/links/connection.h"
#include "core/core.h"
#include "core/base/crypto.h"
#include "core/base/hooks.h"
#include "core/state/identity.h"
#include "core/apps/op_util.h"
#include "core/state/signer.h"
#include "core/links/network.h"
#include "core/state/requests.h"
#include "core/base/rpc.h"
#include "core/base/text.h"

namespace quon {

namespace {

// These are the operation names peers use on the wire, so changing one cuts off every core that
// still uses the former name.
constexpr char kRequestOp[] = "contactRequest";
constexpr char kResultOp[] = "contactRequestResult";

// The encoded item `v` points at, in place.
const std::uint8_t* item_bytes(const cbor_value_t& v, std::size_t* length) {
  *length = cbor_data_size(v.data + v.offset, v.length - v.offset);
  // The pointer borrows the buffer the value was read from and must not outlive it;
  // contact_request_result_op copies the bytes for that reason.
  return v.data + v.offset;
}

// False also when the key is missing, the value is not text or the reader cannot put it in the 16
// bytes. The statuses compared, "pending" and "declined", take 8 and 9 bytes with their
// terminator.
bool text_equals(const cbor_value_t* map, const char* key, const char* expected) {
  cbor_value_t v;
  char text[16];
  std::size_t n = 0;
  return cbor_reader_map_find(map, key, &v) == 0 && cbor_reader_type(&v) == CBOR_TYPE_TEXT &&
         cbor_reader_get_string(&v, text, sizeof text, &n) == 0 && std::strcmp(text, expected) == 0;
}

// A request is found by its direction and the pair of local and remote identity, not by the
// connection. If it is no longer listed, nothing happens.
void remove_outgoing(quon_core_t* core, const quon_connection_t* c) {
  if (quon_request_t* r = quon_request_find(core, QUON_REQUEST_OUTGOING, c->luid, c->ruid); r != nullptr) {
    quon_request_remove(core, r);
  }
}

// The other side's answer to the request this connection carries: it holds
// it (pending), or it was declined or rejected, which settles it.
void outgoing_answered(quon_core_t* core, const quon_connection_t* c, std::uint8_t status) {
  quon_request_outgoing_answered(core, c->luid, c->ruid, status);
}

// Whether the requester knew `key` as a signer of the identity it asked
// for before this connection: in the certificate it asked with, in that
// identity's record, or announced for it on the LAN.
bool known_for_asked_identity(quon_core_t* core, const quon_connection_t* c, const std::uint8_t key[32]) {
  if (quon_identity_has_signer_key(core, c->ruid, key)) return true;
  std::uint8_t signer_id[32];
  std::uint8_t listed[32];
  // Certificates are searched by signer id, which is the SHA-256 of the public key, so the key is
  // hashed once up front. `listed` only receives the same key back.
  quon_sha256(key, 32, signer_id);
  if (const quon_request_t* r = quon_request_find(core, QUON_REQUEST_OUTGOING, c->luid, c->ruid); r != nullptr) {
    std::size_t doc_len = 0;
    const std::uint8_t* doc = quon_request_cert_document(r->cert, r->cert_len, &doc_len);
    if (doc != nullptr && quon_cert_listed_signer(doc, doc_len, signer_id, listed)) return true;
  }
  // Identity and key must match in the same entry: a key announced on the LAN for some other
  // identity does not count.
  for (const quon_nearby_entry_t& e : core->nearby) {
    if (e.in_use && std::memcmp(e.uid, c->ruid, 32) == 0 && std::memcmp(e.pubkey, key, 32) == 0) return true;
  }
  return false;
}

// ---- Requester ---------------------------------------------------------------------

void request_reply(rpc_client_req_t* pending, void* context, const std::uint8_t* frame, std::size_t length) {
  if (pending->sig || pending->fin) return;
  // The two pointers come by different ways. The connection is the context
  // quon_core_feed_to_rpc_client passes along with the received bytes; the core is what
  // quon_core_send_contact_request gave as the callback's context. Both casts rely on those two
  // calls staying as they are.
  auto* c = static_cast<quon_connection_t*>(context);
  auto* core = static_cast<quon_core_t*>(pending->callback_context);
  cbor_reader_t reader;
  cbor_value_t v;
  // An error is looked for first, because its `data` may be a map too and would otherwise be taken
  // for a malformed certificate. One code means declined; any other, such as the one for a wrong
  // join code, is recorded as rejected.
  if (cbor_reader_find(&reader, frame, length, "data.code", &v) == 0) {
    std::int32_t code = 0;
    cbor_reader_get_int(&v, &code);
    bool declined = code == kQuonErrRequestDeclined;
    quon_platform_log("Contact request %s by remote core (%d)", declined ? "declined" : "rejected", code);
    outgoing_answered(core, c, declined ? QUON_REQUEST_DECLINED : QUON_REQUEST_REJECTED);
    quon_op_signal_admins(core, declined ? "contactRequest.declined" : "contactRequest.rejected");
    quon_close_connection(core, c);
    return;
  }
  bool is_map = cbor_reader_find(&reader, frame, length, "data", &v) == 0 && cbor_reader_type(&v) == CBOR_TYPE_MAP;
  // Pending is not the end: the connection stays open, and the decision can still come over it as
  // a contactRequestResult call.
  if (is_map && text_equals(&v, "status", "pending")) {
    quon_platform_log("Contact request parked as pending at the responder");
    outgoing_answered(core, c, QUON_REQUEST_PENDING);
    quon_op_signal_admins(core, "contactRequest.pending");
    return;
  }
  std::size_t doc_len = 0;
  // The document is only tested for presence and size here; the outcome step takes it out of the
  // certificate again. A reply that fails the test leaves the stored request as it was.
  if (!is_map || cbor_map_bytes(&v, "data", &doc_len) == nullptr || doc_len > kQuonRequestDocMax) {
    quon_platform_log("Could not import contact cert, data.data not CborByteStringType");
    return;
  }
  std::size_t cert_len = 0;
  // The whole map is passed on, not just its `data`, because the signatures over the document lie
  // beside it.
  const std::uint8_t* cert = item_bytes(v, &cert_len);
  quon_contact_request_outcome(core, c, cert, cert_len);
}

// A join answered: this device's signer, found in the identity it joined,
// takes this device's private key there, and the identity it asked with
// gives way. False (changing nothing) when its signer is not listed.
bool claim_joined_identity(quon_core_t* core, const quon_connection_t* c, quon_identity_t* joined) {
  // The signer is matched by public key. With no local signer the loop does not run, `at` stays -1
  // and the join fails like one whose answer does not list this device.
  const quon_identity_signer_t* mine = quon_identity_get_local_signer(core, c->luid);
  int count = quon_identity_signer_count(joined);
  int at = -1;
  for (int i = 0; mine != nullptr && i < count && at < 0; ++i) {
    if (std::memcmp(joined->signers[i].pubkey, mine->pubkey, 32) == 0) at = i;
  }
  if (at < 0) {
    quon_platform_log("join-identity: FAILED — our signer not found in received identity (%d signers, max %d)", count,
                      kQuonMaxSigners);
    return false;
  }
  // The private key goes into the caller's parsed record, so this has to come before the save
  // below, which is what stores it.
  std::memcpy(joined->signers[at].privkey, mine->privkey, sizeof joined->signers[at].privkey);
  joined->signers[at].has_privkey = 1;
  joined->has_privkey = 1;
  std::uint8_t uid[32];
  std::uint8_t old[32];
  // Both uids are copied out so that the steps below, which save one identity and remove the
  // other, work with values that cannot change under them.
  std::memcpy(uid, joined->uid, 32);
  std::memcpy(old, c->luid, 32);
  // The joined identity's name is the peer's word: logged shown safely.
  const auto name = quon_shown(joined->name);
  quon_platform_log("join-identity: Claimed signer in identity '%s'", name.text);
  if (quon_identity_save(core, joined) != 0) quon_platform_log("join-identity: could not save '%s'", name.text);
  quon_core_register_local_host(core);
  quon_relay_client_add_identity(core, uid);
  quon_dht_announce_presence_all(core);
  quon_op_signal_holders(core, "identity");
  // The old identity goes last, after the joined one is registered and announced. When both uids
  // are equal the removal is skipped, since it would delete the record that was just saved.
  if (std::memcmp(old, uid, 32) != 0) {
    quon_relay_client_remove_identity(core, old);
    quon_request_remove_identity(core, old);
    quon_identity_remove(core, old);
  }
  quon_op_signal_holders(core, "identity");
  quon_platform_log("join-identity: Now acting as '%s'", name.text);
  return true;
}

// A contact answered: the identity is stored (or its hosts merged) and
// becomes a contact of the local one.
void save_contact(quon_core_t* core, const quon_connection_t* c, quon_identity_t* remote) {
  std::uint8_t uid[32];
  std::memcpy(uid, remote->uid, 32);
  // A stored identity is not overwritten: only the hosts of the new certificate are handed over,
  // so its name and signer list do not replace the stored ones.
  if (quon_identity_exists(core, uid)) {
    for (const quon_host_t* h = remote->hosts; h != nullptr; h = h->next) quon_identity_add_host(core, uid, h);
  } else if (quon_identity_save(core, remote) != 0) {
    quon_platform_log("Failed to save contact identity from c2c request");
  } else {
    quon_op_signal_holders(core, "identity");
  }
  int rc = quon_identity_add_contact(core, c->luid, uid);
  if (rc < 0) quon_platform_log("Failed to add contact to local identity: %d", rc);
}

// ---- Responder ---------------------------------------------------------------------

int refuse(rpc_server_req_t* request, int code, const char* log_line, const char* message) {
  // The log line stays on this core, while the peer gets only the code and the message. Null means
  // there is nothing to log here.
  if (log_line != nullptr) quon_platform_log("%s", log_line);
  return rpc_server_error_msg(request, code, message);
}

// Whether the request needs no decision: a join whose proven key already
// signs for the local identity, or a contact already made whose proven key
// is one of the contact's own.
bool already_satisfied(quon_core_t* core, const quon_connection_t* c, bool join, const std::uint8_t key[32]) {
  // For a join, the key must already be a signer of the local identity, as when an accepted device
  // asks again. For a contact, being listed is not enough: a signer that appears only in the
  // certificate just received, not in the stored record, still has to wait for a decision.
  if (join) return quon_identity_has_signer_key(core, c->luid, key);
  return quon_identity_is_contact(core, c->luid, c->ruid) && quon_identity_has_signer_key(core, c->ruid, key);
}

// Whether one of the hosts records list uses this address.
bool host_at(const quon_host_t* hosts, const std::uint8_t ip[4]) {
  for (const quon_host_t* h = hosts; h != nullptr; h = h->next) {
    // The loop is held by the recorded count and by the array size, so a count larger than the
    // array cannot lead past its end. strnlen below likewise copes with a URL that fills its field
    // without a terminator.
    for (int t = 0; t < h->num_transports && t < kQuonMaxTransports; ++t) {
      const char* url = h->transports[t];
      const std::size_t n = strnlen(url, kQuonTransportSize);
      std::uint8_t at[4];
      // Relay URLs are skipped because their address is the relay's, which unrelated hosts may
      // share.
      if (n == 0 || quon_is_relay_url(url, n) || quon_parse_transport_ip(url, n, at) != 0) continue;
      if (std::memcmp(at, ip, 4) == 0) return true;
    }
  }
  return false;
}

// Whether the request comes from the address of a host the local identity
// knows: one of its own or of its contacts', as their records list them
// or as a connection established with one of them shows. A relayed
// connection's address is the relay's, which tells nothing.
bool from_known_host(quon_core_t* core, const quon_connection_t* c) {
  if (c->via_relay) return false;
  const quon_identity_t* local = quon_identity_find(core, c->luid);
  if (local == nullptr) return false;
  if (host_at(local->hosts, c->ipv4)) return true;
  for (std::uint16_t i = 0; i < local->num_contacts; ++i) {
    const quon_identity_t* contact = quon_identity_find(core, local->contacts[i]);
    if (contact != nullptr && host_at(contact->hosts, c->ipv4)) return true;
  }
  // Live connections cover a host whose present address its record does not list. Only direct,
  // fully established ones count; a contact-request connection is left out because its remote
  // identity is not settled.
  for (const quon_connection_t& o : core->connections) {
    if (&o == c || o.contact_request || o.via_relay || o.state != QUON_CONNECTION_CONNECTED ||
        o.protocol_state != kQuonProtocolRunning || std::memcmp(o.ipv4, c->ipv4, 4) != 0) {
      continue;
    }
    // A remote identity equal to the local one means another device of the same identity.
    if (std::memcmp(o.ruid, c->luid, 32) == 0 || quon_identity_is_contact(core, c->luid, o.ruid)) return true;
  }
  return false;
}

// The join window's word on a join request: 0 admitted, else answered.
// Every refusal reads the same, so that polling tells a stranger nothing.
int join_window_refusal(quon_core_t* core, rpc_server_req_t* request, const quon_connection_t* c,
                        const std::uint8_t* meta, std::size_t meta_len, const std::uint8_t key[32]) {
  char code[7];
  bool has_code = quon_join_meta_code(meta, meta_len, code);
  quon_join_requester_t who;
  who.address = c->ipv4;
  who.address_len = sizeof c->ipv4;
  who.key = key;
  // A missing code is passed as null. While the window is open and the requester still has guesses
  // left, quon_join_check counts that as a wrong guess.
  int rc = quon_join_check(core, c->luid, has_code ? code : nullptr, &who);
  if (rc == QUON_JOIN_ADMITTED) return 0;
  if (rc == QUON_JOIN_CLOSED) {
    const quon_identity_t* id = quon_identity_find(core, c->luid);
    quon_platform_log("join-identity request rejected: join mode not enabled for '%s'",
                      id != nullptr ? quon_shown(id->name).text : "(unknown)");
  }
  refuse(request, kQuonErrRequestRefused, nullptr, "Invalid join code");
  return 1;
}

// Answers with an error, with this identity's certificate when nothing is left to decide, or with
// "pending" once the request is stored. The order matters: the key is proven before any answer
// depends on local state, and the satisfied and declined cases come before the join window, so a
// device that repeats a settled request needs no code and uses up no guess.
int contact_request_op(rpc_server_req_t* request, const std::uint8_t* args, std::size_t args_len) {
  quon_core_t* core = request->server->context;
  quon_connection_t* c = request->connection;
  cbor_reader_t reader;
  cbor_value_t arg;
  std::size_t cert_len = 0;
  const std::uint8_t* cert = nullptr;
  // "0" is the path of the first argument. `cert` points into `args` and spans the whole map,
  // signatures included.
  if (cbor_reader_find(&reader, args, args_len, "0", &arg) == 0 && cbor_reader_type(&arg) == CBOR_TYPE_MAP) {
    cert = item_bytes(arg, &cert_len);
  }
  if (c == nullptr || cert == nullptr || cert_len == 0 || cert_len > kQuonRequestCertMax) {
    return refuse(request, kQuonErrRequestArgs, "Cannot get the object '0'", "Bad contact request args");
  }
  std::size_t doc_len = 0;
  const std::uint8_t* doc = cbor_map_bytes(&arg, "data", &doc_len);
  if (doc == nullptr || doc_len > kQuonRequestDocMax) {
    return refuse(request, kQuonErrRequestCert, "0.data not bin data",
                  "contact req args does not have { data: <Buffer> }.");
  }
  cbor_value_t v;
  // This only leaves a note in the log; a certificate without a transport is still processed.
  if (cbor_reader_find(&reader, doc, doc_len, "hosts.0.transports.0", &v) != 0 ||
      cbor_reader_type(&v) != CBOR_TYPE_TEXT) {
    quon_platform_log("Contact request: no transports in data field!");
  }
  std::size_t meta_len = 0;
  const std::uint8_t* meta = cbor_map_bytes(&arg, "meta", &meta_len);
  if (meta == nullptr || meta_len > kQuonRequestMetaReadMax) {
    return refuse(request, kQuonErrRequestCert, "0.meta not bin data",
                  "contact req args does not have { meta: <Buffer> }.");
  }
  // Only the presence of the array is checked here. The signatures themselves are verified in
  // quon_contact_cert_proven.
  if (cbor_reader_map_find(&arg, "signatures", &v) != 0 || cbor_reader_type(&v) != CBOR_TYPE_ARRAY) {
    return refuse(request, kQuonErrRequestSignatures, "0.signatures not array",
                  "contact req args does not have { signatures: [...] }.");
  }
  std::size_t uid_len = 0;
  const std::uint8_t* uid = cbor_find_bytes(doc, doc_len, "uid", &uid_len);
  if (uid == nullptr || uid_len != 32) return refuse(request, kQuonErrRequestCert, nullptr, "Bad cert: no uid");
  // Any result other than 1 is handled as an ordinary contact request.
  bool join = quon_request_meta_is_join(meta, meta_len) == 1;

  // The requester must be the identity it opened the connection as, and
  // hold the key its certificate names.
  std::uint8_t key[32];
  // `key` may be used only after 0. From there on it is the requester's proven signer key, on
  // which the satisfied check and the join window's limit per key rely.
  switch (quon_contact_cert_proven(c, cert, cert_len, c->ruid, key)) {
    case 0:
      break;
    case -1:
      return refuse(request, kQuonErrRequestCert, "contactRequest: certificate signature does not verify",
                    "Bad cert: signature does not verify");
    case -2:
      return refuse(request, kQuonErrRequestCert, "contactRequest: certificate is not of the requesting identity",
                    "Bad cert: not the requesting identity");
    default:
      return refuse(request, kQuonErrRequestRefused, "contactRequest: requester did not prove its signer key",
                    "Bad cert: signer not proven");
  }

  if (already_satisfied(core, c, join, key)) {
    std::uint8_t own[kQuonCertBufferSize];
    std::size_t own_len = 0;
    if (quon_build_signed_cert(core, c->luid, nullptr, 0, own, sizeof own, &own_len) != QUON_STATUS_SUCCESS) {
      return refuse(request, kQuonErrRequestStore, nullptr, "Cert build failed");
    }
    quon_platform_log("contactRequest: already satisfied — answering with cert");
    return rpc_server_send(request, own, own_len);
  }
  const quon_request_t* stored = quon_request_find(core, QUON_REQUEST_INCOMING, c->luid, c->ruid);
  // A declined request stays listed and answers later attempts by itself, so asking again does not
  // bring it back as pending.
  if (stored != nullptr && stored->status == QUON_REQUEST_DECLINED) {
    return refuse(request, kQuonErrRequestDeclined, nullptr, "Declined");
  }
  // join_window_refusal has already sent the reply when it returns nonzero, so this returns
  // without sending a second one.
  if (join && join_window_refusal(core, request, c, meta, meta_len, key) != 0) return 0;

  // A join that got here carries the window's code: with a request from a
  // known host it may use the room strangers cannot take.
  quon_request_origin_t origin;
  origin.address = c->ipv4;
  origin.address_len = sizeof c->ipv4;
  origin.trusted = join || from_known_host(core, c);
  int why = QUON_REQUEST_ADDED;
  if (quon_request_add_incoming(core, c->luid, cert, cert_len, meta, meta_len, &why, &origin) == nullptr) {
    if (why == QUON_REQUEST_LIST_FULL) return refuse(request, kQuonRequestsFullCode, nullptr, kQuonRequestsFullText);
    if (why == QUON_REQUEST_BAD_CERT) {
      return refuse(request, kQuonErrRequestCert, nullptr, "Bad cert: identity document unreadable");
    }
    return refuse(request, kQuonErrRequestStore, nullptr, "Could not store request");
  }
  // Each refusal above returns before this line, so the connection counts as connected only once
  // its request is stored.
  c->state = QUON_CONNECTION_CONNECTED;
  // In CBOR the two strings take 1 + 6 and 1 + 7 bytes, 15 together, which leaves ample room for
  // the map around them.
  std::uint8_t pending[32];
  cbor_writer_t w;
  cbor_writer_init(&w, pending, sizeof pending);
  cbor_append_string(&w, "status", "pending");
  int rc = rpc_server_send(request, pending, cbor_writer_finish(&w));
  quon_op_signal_admins(core, "contactRequest");
  return rc;
}

// Takes the responder's decision when it comes after a "pending" reply: either a declined status
// or the certificate that accepts.
int contact_request_result_op(rpc_server_req_t* request, const std::uint8_t* args, std::size_t args_len) {
  quon_core_t* core = request->server->context;
  quon_connection_t* c = request->connection;
  quon_platform_log("contactRequestResult received (outgoing=%d)", c != nullptr ? c->outgoing : 0);
  // A result is taken only on a connection this core opened itself for a request. Otherwise a peer
  // could push a certificate that nobody asked for.
  if (c == nullptr || !c->contact_request || !c->outgoing) {
    return refuse(request, kQuonErrRequestRefused, nullptr, "Not a solicited result");
  }
  cbor_reader_t reader;
  cbor_value_t arg;
  bool is_map = cbor_reader_find(&reader, args, args_len, "0", &arg) == 0 && cbor_reader_type(&arg) == CBOR_TYPE_MAP;
  if (is_map && text_equals(&arg, "status", "declined")) {
    quon_platform_log("Contact request declined by remote core (pushed)");
    outgoing_answered(core, c, QUON_REQUEST_DECLINED);
    quon_op_signal_admins(core, "contactRequest.declined");
    // The reply goes out before the close, since it travels over the connection being closed.
    int rc = rpc_server_send(request, nullptr, 0);
    quon_close_connection(core, c);
    return rc;
  }
  std::size_t doc_len = 0;
  std::size_t cert_len = 0;
  const std::uint8_t* cert = is_map ? item_bytes(arg, &cert_len) : nullptr;
  // The bound on cert_len is what keeps the copy below within its buffer. When the argument is not
  // a map, `cert` is null and the test stops before reading `arg`.
  if (cert == nullptr || cbor_map_bytes(&arg, "data", &doc_len) == nullptr || doc_len > kQuonRequestDocMax ||
      cert_len == 0 || cert_len > kQuonRequestCertMax) {
    return refuse(request, kQuonErrRequestCert, nullptr, "Bad result payload");
  }
  // The reply finishes the request, and its copy of the args with it.
  std::uint8_t copy[kQuonRequestCertMax];
  std::memcpy(copy, cert, cert_len);
  int rc = rpc_server_send(request, nullptr, 0);
  quon_contact_request_outcome(core, c, copy, cert_len);
  return rc;
}

// The table is not const because registration writes each entry's `next`, and it has static
// lifetime because the server is given the entries' addresses.
rpc_handler_t g_request_ops[] = {
    {kRequestOp, nullptr, nullptr, contact_request_op, nullptr},
    {kResultOp, nullptr, nullptr, contact_request_result_op, nullptr},
};

}  // namespace

// Does nothing for a null server. Each link is cleared first, so none left from an earlier
// registration is carried into the new one.
void quon_contact_requests_register(rpc_server_t* server) {
  if (server == nullptr) return;
  for (rpc_handler_t& op : g_request_ops) {
    op.next = nullptr;
    rpc_server_register(server, &op);
  }
}

// Failure is only logged, and the stored request keeps its status. On success the answer arrives
// in request_reply, which gets the core back as its callback context.
void quon_core_send_contact_request(quon_core_t* core, quon_connection_t* c) {
  std::uint8_t args[kQuonCertArgsSize];
  std::size_t n = quon_contact_cert_args(core, c->luid, c->request_meta, c->request_meta_length, args, sizeof args);
  if (n == 0) {
    quon_platform_log("Could not construct the signed cert");
    return;
  }
  if (rpc_client_request(&c->rpc, kRequestOp, args, n, request_reply, core) == nullptr) {
    quon_platform_log("quon_core_send_contact_request: rpc_client_request failed");
  }
}

// Ties a certificate to the peer in three steps: a listed signer signed it (else -1), it is the
// certificate of `uid` (else -2), and the signer the peer connected with is listed and signed this
// handshake (else -3). A copied certificate would pass the first two; the third needs the private
// key. `key` may already be written when -3 is returned, so it is good only after 0.
int quon_contact_cert_proven(const quon_connection_t* c, const std::uint8_t* cert, std::size_t length,
                             const std::uint8_t uid[32], std::uint8_t key[32]) {
  // The signing key is not asked for, because it need not be the peer's: one device of an identity
  // may have signed the certificate that another device presents.
  if (quon_cert_verify(cert, length, nullptr) != 0) return -1;
  std::size_t doc_len = 0;
  const std::uint8_t* doc = quon_request_cert_document(cert, length, &doc_len);
  std::size_t uid_len = 0;
  const std::uint8_t* own_uid = doc != nullptr ? cbor_find_bytes(doc, doc_len, "uid", &uid_len) : nullptr;
  if (own_uid == nullptr || uid_len != 32 || std::memcmp(own_uid, uid, 32) != 0) return -2;
  if (!quon_cert_listed_signer(doc, doc_len, c->remote_signer_id, key)) return -3;
  // The peer signed its own side's transcript hash: the client's when it
  // opened the connection, the server's when this side did.
  const std::uint8_t* hash = c->outgoing ? c->server_hash : c->client_hash;
  // The hash is taken over this connection's shared secret, so a proof made for another connection
  // does not verify here. On an incoming connection the peer is the client, and its proof is
  // checked against client_hash.
  if (!c->has_remote_proof || ed25519_verify(c->remote_proof, hash, 32, key) != 1) return -3;
  return 0;
}

// The common end for an acceptance, whether it came as the reply or as a later call. Once the
// document parses, each path closes the connection, so a caller must have sent its own reply
// before and leave the connection alone afterwards.
void quon_contact_request_outcome(quon_core_t* core, quon_connection_t* c, const std::uint8_t* cert,
                                  std::size_t length) {
  std::size_t doc_len = 0;
  const std::uint8_t* doc = quon_request_cert_document(cert, length, &doc_len);
  quon_identity_t remote;
  if (doc == nullptr || quon_identity_from_cert_inner(doc, doc_len, &remote) != 0) {
    quon_platform_log("contactRequest outcome: cannot parse identity from cert");
    return;
  }
  std::uint8_t key[32];
  int proven = quon_contact_cert_proven(c, cert, length, c->ruid, key);
  // A certificate brings its own list of signers, so the proof alone shows only that the peer
  // holds a key of the certificate it sent. The key must also have been known for the identity
  // asked for. This has to run while the request is still stored, because the certificate kept
  // with it is one of the places searched.
  if (proven != 0 || !known_for_asked_identity(core, c, key)) {
    // Not the identity asked for: the request stays stored and is tried
    // again on another connection.
    quon_platform_log("contactRequest outcome: certificate not proven by the identity asked for (%d)", proven);
    quon_identity_destroy(&remote);
    quon_close_connection(core, c);
    return;
  }
  bool accepted = true;
  const bool join = quon_request_meta_is_join(c->request_meta, c->request_meta_length) == 1;
  if (join) {
    // An accepted join takes the asking identity's requests with it; one
    // whose answer does not list this device stays listed as rejected.
    accepted = claim_joined_identity(core, c, &remote);
    if (accepted) {
      remove_outgoing(core, c);
    } else {
      outgoing_answered(core, c, QUON_REQUEST_REJECTED);
    }
  } else {
    remove_outgoing(core, c);
    save_contact(core, c, &remote);
  }
  // The record is released only here because both branches above read it, and save_contact walks
  // its host list.
  quon_identity_destroy(&remote);
  quon_op_signal_admins(core, accepted ? "contactRequestAccepted" : "contactRequest.rejected");
  quon_close_connection(core, c);
  // A device that has just joined knows the identity's other hosts: it
  // connects to them now, not at the next maintenance a minute later, so
  // the identity's apps begin to sync at once.
  if (join && accepted) quon_connections_check(core);
}

// ---- Certificates --------------------------------------------------------------

bool quon_cert_listed_signer(const std::uint8_t* doc, std::size_t doc_len, const std::uint8_t* signer_id,
                             std::uint8_t pubkey[32]) {
  // The id is computed from each listed key instead of being taken from the entry, so an entry
  // cannot pass itself off under another key's id. Entries that are not maps or whose key is not
  // 32 bytes are passed over.
  cbor_reader_t reader;
  cbor_value_t signers;
  cbor_value_t it;
  if (cbor_reader_find(&reader, doc, doc_len, "signers", &signers) != 0 ||
      cbor_reader_type(&signers) != CBOR_TYPE_ARRAY || cbor_reader_enter_array(&signers, &it) != 0) {
    return false;
  }
  while (!cbor_reader_at_end(&it)) {
    std::size_t n = 0;
    const std::uint8_t* pk = cbor_reader_type(&it) == CBOR_TYPE_MAP ? cbor_map_bytes(&it, "pubkey", &n) : nullptr;
    if (pk != nullptr && n == 32) {
      std::uint8_t sid[32];
      quon_sha256(pk, 32, sid);
      if (sodium_memcmp(sid, signer_id, 32) == 0) {
        std::memcpy(pubkey, pk, 32);
        return true;
      }
    }
    // An item the reader cannot step over ends the search as "not found"; going on would look at
    // the same item forever.
    if (cbor_reader_advance(&it) != 0) break;
  }
  return false;
}

// One valid signature by a listed signer is enough. The keys come from the document itself, so
// success says that it is intact and signed by one of its own signers, not whose it is;
// quon_contact_cert_proven adds that. `pubkey` may be null and is written only on success.
int quon_cert_verify(const std::uint8_t* cert, std::size_t length, std::uint8_t pubkey[32]) {
  cbor_reader_t reader;
  cbor_value_t top;
  cbor_value_t sigs;
  cbor_value_t it;
  std::size_t data_len = 0;
  if (cert == nullptr || cbor_reader_find(&reader, cert, length, "", &top) != 0 ||
      cbor_reader_type(&top) != CBOR_TYPE_MAP) {
    return -1;
  }
  // Signatures are checked over these bytes exactly as received. Decoding and encoding them again
  // could change them and make a good signature fail.
  const std::uint8_t* data = cbor_map_bytes(&top, "data", &data_len);
  if (data == nullptr || cbor_reader_map_find(&top, "signatures", &sigs) != 0 ||
      cbor_reader_type(&sigs) != CBOR_TYPE_ARRAY || cbor_reader_enter_array(&sigs, &it) != 0) {
    return -1;
  }
  while (!cbor_reader_at_end(&it)) {
    std::size_t id_len = 0;
    std::size_t sign_len = 0;
    // In a signature entry "uid" holds the signer's id, the hash of its key, not the uid of an
    // identity.
    const std::uint8_t* signer_id =
        cbor_reader_type(&it) == CBOR_TYPE_MAP ? cbor_map_bytes(&it, "uid", &id_len) : nullptr;
    const std::uint8_t* sign =
        cbor_reader_type(&it) == CBOR_TYPE_MAP ? cbor_map_bytes(&it, "sign", &sign_len) : nullptr;
    std::uint8_t key[32];
    // The lengths are tested first because the calls after them read a fixed 32 and 64 bytes. An
    // entry that fails does not condemn the certificate; the next one is tried.
    if (signer_id != nullptr && id_len == 32 && sign != nullptr && sign_len == 64 &&
        quon_cert_listed_signer(data, data_len, signer_id, key) && ed25519_verify(sign, data, data_len, key) == 1) {
      if (pubkey != nullptr) std::memcpy(pubkey, key, 32);
      return 0;
    }
    if (cbor_reader_advance(&it) != 0) break;
  }
  return -1;
}

// An identity that is not stored has no known signers, so the answer is false.
bool quon_identity_has_signer_key(quon_core_t* core, const std::uint8_t* uid, const std::uint8_t pubkey[32]) {
  const quon_identity_t* id = quon_identity_find(core, uid);
  if (id == nullptr) return false;
  for (int i = 0; i < id->num_signers && i < kQuonMaxSigners; ++i) {
    if (std::memcmp(id->signers[i].pubkey, pubkey, 32) == 0) return true;
  }
  return false;
}

// ---- Join windows --------------------------------------------------------------

bool quon_join_meta_code(const std::uint8_t* meta, std::size_t length, char out[7]) {
  cbor_reader_t reader;
  cbor_value_t top;
  cbor_value_t v;
  std::size_t n = 0;
  // `out` takes six characters and a terminator, so a longer code is no code at all. After false
  // its content must not be used, which is why join_window_refusal then passes null instead.
  if (meta == nullptr || cbor_reader_find(&reader, meta, length, "", &top) != 0 ||
      cbor_reader_type(&top) != CBOR_TYPE_MAP || cbor_reader_map_find(&top, "code", &v) != 0 ||
      cbor_reader_type(&v) != CBOR_TYPE_TEXT || cbor_reader_get_string(&v, out, 7, &n) != 0 || n >= 7) {
    return false;
  }
  // `n` is at most 6 here, so the terminator stays inside the seven bytes.
  out[n] = '\0';
  return true;
}

namespace {

// A requester's guesses so far at the window: by its network and by its key.
void guesses_of(const quon_join_ledger_t& l, const std::uint8_t* network, std::size_t network_len,
                const std::uint8_t* key, int* by_network, int* by_key) {
  *by_network = 0;
  *by_key = 0;
  for (int i = 0; i < l.wrong && i < kQuonJoinWrongCodesMax; ++i) {
    const quon_join_guess_t& g = l.guesses[i];
    // Requesters without a known address have a network length of 0. Comparing 0 bytes gives
    // equality, so they all share one allowance.
    if (g.network_len == network_len && std::memcmp(g.network, network, network_len) == 0) ++*by_network;
    if (key != nullptr && sodium_memcmp(g.key, key, 32) == 0) ++*by_key;
  }
}

}  // namespace

// Tests the window, then the requester's share of guesses, then the code. Admission changes
// nothing: the window stays open and the code stays valid for the next device, while a wrong code
// is entered in the ledger.
int quon_join_check(quon_core_t* core, const std::uint8_t* luid, const char* code, const quon_join_requester_t* who) {
  quon_identity_t* id = quon_identity_find(core, luid);
  if (id == nullptr || !id->join_enabled) return QUON_JOIN_CLOSED;
  // An expiry of 0 means no time limit. The last second still counts: with join_expires at 100 the
  // window is open at 100 and is closed by the first request at 101 or later.
  if (id->join_expires != 0 && id->join_expires < core->seconds) {
    quon_identity_join_close(id);
    quon_platform_log("join window for '%s' expired", quon_shown(id->name).text);
    quon_op_signal_holders(core, "identity");
    return QUON_JOIN_CLOSED;
  }
  // The requester's share is looked at before its code: a requester past
  // it gets no further guess (an unknown address counts as one network).
  std::uint8_t network[kQuonNetworkMax] = {};
  const std::size_t network_len =
      who != nullptr && who->address != nullptr ? quon_address_network(who->address, who->address_len, network) : 0;
  const std::uint8_t* key = who != nullptr ? who->key : nullptr;
  quon_join_ledger_t& ledger = id->join_ledger;
  int by_network = 0;
  int by_key = 0;
  guesses_of(ledger, network, network_len, key, &by_network, &by_key);
  const std::uint32_t now = quon_clock_now_unix();
  // A requester at its limit is turned away even with the right code. These attempts do not raise
  // `wrong`, so they bring the window no nearer to closing.
  if (by_network >= kQuonJoinWrongPerNetwork || by_key >= kQuonJoinWrongPerKey) {
    ++ledger.turned_away;
    ledger.last_at = now;
    // A stranger may knock often: its first turn-aways are logged, then
    // one in a hundred.
    if (ledger.turned_away <= 5 || ledger.turned_away % 100 == 0) {
      quon_platform_log("join-identity request for '%s' turned away: its network or key has made %d wrong guesses "
                        "(%u turned away)",
                        quon_shown(id->name).text, by_network > by_key ? by_network : by_key, ledger.turned_away);
    }
    return QUON_JOIN_TURNED_AWAY;
  }
  // An empty stored code matches nothing. The length is tested before six bytes are compared, and
  // sodium_memcmp takes the same time wherever the first difference lies, so timing does not show
  // how much of a guess was right.
  bool match = id->join_code[0] != '\0' && code != nullptr && std::strlen(code) == 6 &&
               sodium_memcmp(code, id->join_code, 6) == 0;
  if (match) return QUON_JOIN_ADMITTED;
  // `wrong` is both the number of recorded guesses and the index of the next free slot; the bound
  // keeps the write inside the array. One record holds network and key, so a single guess counts
  // against both limits.
  if (ledger.wrong < kQuonJoinWrongCodesMax) {
    quon_join_guess_t& g = ledger.guesses[ledger.wrong++];
    std::memset(&g, 0, sizeof g);
    std::memcpy(g.network, network, network_len);
    g.network_len = static_cast<std::uint8_t>(network_len);
    if (key != nullptr) std::memcpy(g.key, key, 32);
  }
  ledger.last_at = now;
  id->join_wrong_codes = ledger.wrong;
  quon_platform_log("join-identity request for '%s' rejected: wrong code (%d/%d)", quon_shown(id->name).text,
                    id->join_wrong_codes, kQuonJoinMaxWrongCodes);
  // The window closes after this many wrong codes from all requesters together, which also bounds
  // guessing spread over several networks and keys.
  if (id->join_wrong_codes >= kQuonJoinMaxWrongCodes) {
    quon_identity_join_close(id);
    quon_platform_log("join window for '%s' closed after repeated wrong codes", quon_shown(id->name).text);
    quon_op_signal_admins(core, "joinMode.locked");
  }
  quon_op_signal_holders(core, "identity");
  return QUON_JOIN_WRONG_CODE;
}

}  // namespace quon

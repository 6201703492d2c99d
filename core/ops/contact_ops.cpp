/*
 * Answers the admin calls that make an identity's card, exchange contact and join requests, open
 * join windows and settle verify prompts. Each handler first asks for admin rights, then reads its
 * arguments, then works on the core's stored identities and requests. A card made by one core
 * comes back as the certificate argument of a send on another, which stores it as an outgoing
 * request; an incoming request is listed, then accepted or declined. Accepting changes the
 * identities first and only then reports the new state, so that whoever is told finds the change
 * already made.
 */
#include "core/ops/contact_ops.h"

#include <sodium.h>

#include <cstdio>
#include <cstring>

#include "core/base/address.h"
#include "core/apps/app_rpc.h"
#include "core/base/cbor.h"
#include "core/core.h"
#include "core/base/crypto.h"
#include "core/base/hooks.h"
#include "core/state/identity.h"
#include "core/links/network.h"
#include "core/apps/op_util.h"
#include "core/state/requests.h"
#include "core/state/signer.h"
#include "core/base/text.h"
#include "core/discovery/lan.h"
#include "core/links/links.h"
#include "core/apps/verify_bridge.h"

namespace quon {

namespace {

// Passes on the result of sending the error, so a handler can end with return fail(...). A request
// gets one answer: after a helper has called this, its caller must return without replying again.
int fail(rpc_server_req_t* request, int code, const char* message) {
  return rpc_server_error_msg(request, code, message);
}

// Fills a nearby entry from a request-meta announcement; false when the
// meta is not one.
bool meta_announcement(const std::uint8_t* meta, std::size_t meta_len, quon_nearby_entry_t* e) {
  // The entry may be left half filled when this returns false, so callers use it only on true.
  // Name, uid and pubkey are required; host id, signer id and transport are optional.
  cbor_reader_t reader;
  cbor_value_t top;
  cbor_value_t v;
  std::size_t n = 0;
  if (meta == nullptr || cbor_reader_find(&reader, meta, meta_len, "", &top) != 0 ||
      cbor_reader_type(&top) != CBOR_TYPE_MAP) {
    return false;
  }
  const std::uint8_t* data = cbor_map_bytes(&top, "data", &n);
  // The announcement is itself CBOR, wrapped as a byte string in the outer map. Sizes outside 1 to
  // 1024 bytes are turned away before the inner parse.
  if (data == nullptr || n < 1 || n > 1024) return false;
  std::size_t data_len = n;
  cbor_reader_t inner;
  cbor_value_t d;
  if (cbor_reader_find(&inner, data, data_len, "", &d) != 0 || cbor_reader_type(&d) != CBOR_TYPE_MAP) return false;
  // Clears the whole entry first, because the optional fields below are written only when present;
  // an absent hid, sid or transport then reads as zeros and not as stack contents.
  std::memset(e, 0, sizeof *e);
  char name[kQuonNameSize];
  if (cbor_reader_map_find(&d, "name", &v) != 0 || cbor_reader_type(&v) != CBOR_TYPE_TEXT ||
      cbor_reader_get_string(&v, name, sizeof name, &n) != 0) {
    return false;
  }
  // The name goes over by its length n, so the local buffer needs no terminator even when the text
  // fills it.
  quon_text_copy(e->name, sizeof e->name, name, n);
  const std::uint8_t* p = cbor_map_bytes(&d, "uid", &n);
  if (p == nullptr || n != 32) return false;
  std::memcpy(e->uid, p, 32);
  p = cbor_map_bytes(&d, "pubkey", &n);
  if (p == nullptr || n != 32) return false;
  std::memcpy(e->pubkey, p, 32);
  // A missing or wrongly sized hid does not spoil the announcement: the field stays zero and
  // parsing goes on. The same holds for sid, whose value fills both signer_id and rsid.
  if ((p = cbor_map_bytes(&d, "hid", &n)) != nullptr && n == 32) std::memcpy(e->host_id, p, 32);
  if ((p = cbor_map_bytes(&d, "sid", &n)) != nullptr && n == 32) {
    std::memcpy(e->signer_id, p, 32);
    std::memcpy(e->rsid, p, 32);
  }
  cbor_value_t list;
  cbor_value_t it;
  if (cbor_reader_map_find(&d, "transports", &list) == 0 && cbor_reader_type(&list) == CBOR_TYPE_ARRAY &&
      cbor_reader_enter_array(&list, &it) == 0) {
    // Uses the first transport that is text and fits, then stops; items of another type or too
    // long are skipped. A failed advance must end the loop too, since the reader would otherwise
    // stay on the same item forever.
    while (!cbor_reader_at_end(&it)) {
      char t[kQuonTransportSize];
      // One byte is held back from the reader so that a text of full length still leaves room for
      // the terminator written at t[n].
      if (cbor_reader_type(&it) == CBOR_TYPE_TEXT && cbor_reader_get_string(&it, t, sizeof t - 1, &n) == 0) {
        t[n] = '\0';
        quon_parse_transport_ip_port(t, n, e->ipv4, &e->port);
        break;
      }
      if (cbor_reader_advance(&it) != 0) break;
    }
  }
  e->kind = QUON_NEARBY_CONTACT_REQUEST;
  e->last_seen = kQuonNearbyForever;
  return true;
}

}  // namespace

// ---- Certificates --------------------------------------------------------------

int quon_contact_outcome_check(quon_core_t* /*core*/, const quon_request_t* request, const std::uint8_t* cert,
                               std::size_t length) {
  // Returns 0 when the answer may count for this request and -1 otherwise, logging the reason. The
  // signature comes first, so nothing in the document is read before it has been verified.
  if (quon_cert_verify(cert, length, nullptr) != 0) {
    quon_platform_log("contactRequest outcome: certificate signature does not verify");
    return -1;
  }
  std::size_t doc_len = 0;
  const std::uint8_t* doc = quon_request_cert_document(cert, length, &doc_len);
  cbor_reader_t reader;
  cbor_value_t v;
  std::size_t n = 0;
  if (doc == nullptr || cbor_reader_find(&reader, doc, doc_len, "uid", &v) != 0 ||
      cbor_reader_type(&v) != CBOR_TYPE_BYTES) {
    quon_platform_log("contactRequest outcome: cannot parse identity from cert");
    return -1;
  }
  const std::uint8_t* uid = cbor_reader_get_binary_ptr(&v, &n);
  // A valid signature alone would also let through a genuine certificate of some other identity.
  // The uid in the document must therefore equal the ruid this request was addressed to, over all
  // 32 bytes.
  if (uid == nullptr || n != 32 || std::memcmp(uid, request->ruid, 32) != 0) {
    quon_platform_log("contactRequest outcome: answered by another identity than the one asked");
    return -1;
  }
  return 0;
}

// ---- identity.cert -----------------------------------------------------------------

namespace {

// Where a contact's core reaches this one: this core's port at its network
// address, or at the loopback when it runs without outside services (every
// core of the machine's own tests) or the machine has no other address.
void this_host_transport(quon_core_t* core, char out[kQuonTransportSize]) {
  std::uint8_t ip[4] = {127, 0, 0, 1};
  if (!core->no_outside_services) {
    std::uint8_t lan[4];
    if (quon_lan_interface_address(lan)) std::memcpy(ip, lan, 4);
  }
  std::snprintf(out, kQuonTransportSize, "quon://%u.%u.%u.%u:%u", ip[0], ip[1], ip[2], ip[3],
                static_cast<unsigned>(quon_link_host_port(core)));
}

// The identity's entry for this host, first in its host list, carrying the
// transport where it is reached now: a contact's core asks the card's first
// host, at its first transport.
int put_this_host_first(quon_core_t* core, const std::uint8_t* uid) {
  // Returns 0 once the entry leads the list and -1 on failure. The host is added before the list
  // is walked, so the walk can count on finding its id; running off the end is treated as an
  // error.
  quon_core_register_local_host(core);
  quon_host_t host;
  std::memset(&host, 0, sizeof host);
  quon_link_host_id(core, host.host_id);
  this_host_transport(core, host.transports[0]);
  host.num_transports = 1;
  if (quon_identity_add_host(core, uid, &host) != 0) return -1;
  quon_identity_t* id = quon_identity_find(core, uid);
  if (id == nullptr) return -1;
  // Walks the links and not the nodes, so that the entry can be unhooked without tracking its
  // predecessor. With hosts A, B, H the link inside B is pointed past H, then H is put before A,
  // giving H, A, B.
  for (quon_host_t** link = &id->hosts; *link != nullptr; link = &(*link)->next) {
    quon_host_t* h = *link;
    if (std::memcmp(h->host_id, host.host_id, 32) != 0) continue;
    // Already in front: the order needs no change, so the second save is skipped.
    if (h == id->hosts) return 0;
    *link = h->next;
    // The entry must be out of its old place before its next pointer is overwritten; the other way
    // round, the hosts behind it would be lost.
    h->next = id->hosts;
    id->hosts = h;
    return quon_identity_save(core, nullptr);
  }
  return -1;
}

}  // namespace

// Needs a stored identity with its private key, as the card has to be signed. The host list is put
// in order before the build, because the builder is given only the uid and so works from the
// identity as it stands by then.
int quon_op_identity_cert(rpc_server_req_t* request, const std::uint8_t*, std::size_t) {
  if (!quon_app_rpc_require_admin(request)) return 0;
  quon_core_t* core = quon_app_rpc_core(request);
  std::uint8_t uid[32];
  if (!quon_app_rpc_arg_bytes(request, 0, uid, 32)) return fail(request, 400, "Argument 1 must be Buffer(32)");
  const quon_identity_t* id = quon_identity_find(core, uid);
  if (id == nullptr) return fail(request, 404, "Identity not found");
  if (!id->has_privkey) return fail(request, 403, "Cannot make a card for a contact (no private key)");
  if (put_this_host_first(core, uid) != 0) return fail(request, 500, "Failed to save identity");
  // The answer is the certificate's bytes as one byte string (a head of
  // three bytes: it is shorter than 64 KiB), kept exactly as signed.
  std::uint8_t reply[3 + kQuonCertBufferSize];
  // The certificate is built straight into the buffer behind three free bytes, so the head can be
  // filled in once the length is known, without moving the signed bytes.
  std::size_t n = 0;
  if (quon_build_signed_cert(core, uid, nullptr, 0, reply + 3, kQuonCertBufferSize, &n) != QUON_STATUS_SUCCESS) {
    return fail(request, 500, "Could not build the signed cert");
  }
  // 0x59 is the CBOR head of a byte string whose length follows in two bytes, high byte first. A
  // certificate of 700 bytes (0x02BC) gets the head 59 02 BC, and 703 bytes are sent.
  reply[0] = 0x59;
  reply[1] = static_cast<std::uint8_t>(n >> 8);
  reply[2] = static_cast<std::uint8_t>(n & 0xff);
  return rpc_server_send(request, reply, n + 3);
}

// ---- identity.contact.request.send ---------------------------------------------

int quon_op_contact_request_send(rpc_server_req_t* request, const std::uint8_t*, std::size_t) {
  if (!quon_app_rpc_require_admin(request)) return 0;
  // The certificate passes checks of size, shape and required fields, and last its signature,
  // before anything is stored. Bad arguments and bad certificate content are answered with
  // different codes, so the order of the checks decides which one the caller sees.
  quon_core_t* core = quon_app_rpc_core(request);
  std::uint8_t luid[32];
  if (!quon_app_rpc_arg_bytes(request, 0, luid, 32)) return fail(request, kQuonErrContactArg, "Expected luid: Buffer(32)");
  std::size_t cert_len = 0;
  int status = 0;
  const std::uint8_t* cert = quon_op_arg_bytes(request, 1, &cert_len, &status);
  if (status == QUON_ARG_WRONG_TYPE) return fail(request, kQuonErrContactArg, "Expected cert: Buffer");
  // A null pointer is left to the check further down, so a certificate that was given but is empty
  // or too large gets its own message.
  if (cert != nullptr && (cert_len == 0 || cert_len > kQuonCertArgMax)) {
    return fail(request, kQuonErrContactArg, "Cert too large or empty.");
  }
  if (cert == nullptr) return fail(request, kQuonErrContactArg, "Failed to read cert.");

  cbor_reader_t reader;
  cbor_value_t top;
  cbor_value_t v;
  if (cbor_reader_find(&reader, cert, cert_len, "", &top) != 0 || cbor_reader_type(&top) != CBOR_TYPE_MAP ||
      cbor_reader_map_find(&top, "data", &v) != 0 || cbor_reader_type(&v) != CBOR_TYPE_BYTES) {
    return fail(request, kQuonErrContactArg, "Cert does not have { data: <Buffer> }.");
  }
  std::size_t data_len = 0;
  const std::uint8_t* data = cbor_reader_get_binary_ptr(&v, &data_len);
  std::size_t declared = 0;
  // This limit is for the inner document alone; the earlier one covered the whole certificate with
  // its signature.
  if (cbor_reader_get_binary_len(&v, &declared) == 0 && declared > kQuonCertArgDataMax) {
    return fail(request, kQuonErrContactArg, "Cert data too large.");
  }
  if (data == nullptr) return fail(request, kQuonErrContactArg, "Failed to read cert data.");

  cbor_reader_t inner;
  cbor_value_t d;
  std::size_t n = 0;
  // The uid is looked up only if the document is a map. Otherwise uid stays null and the caller
  // gets the same answer as for a map without one.
  bool is_map = cbor_reader_find(&inner, data, data_len, "", &d) == 0 && cbor_reader_type(&d) == CBOR_TYPE_MAP;
  const std::uint8_t* uid = is_map ? cbor_map_bytes(&d, "uid", &n) : nullptr;
  if (uid == nullptr) return fail(request, kQuonErrCertContent, "uid not found in cert");
  if (n != 32) return fail(request, kQuonErrCertContent, "uid not Buffer(32)");
  cbor_value_t pk;
  // Only the first signer's key is required here, and its length must be 32; further signers are
  // not looked at.
  if (cbor_reader_find(&inner, data, data_len, "signers.0.pubkey", &pk) != 0 ||
      cbor_reader_type(&pk) != CBOR_TYPE_BYTES) {
    return fail(request, kQuonErrCertContent, "signers[0].pubkey not found in cert");
  }
  if (cbor_reader_get_binary_len(&pk, &n) != 0 || n != 32) {
    return fail(request, kQuonErrCertContent, "signers[0].pubkey not Buffer(32)");
  }
  if (cbor_reader_map_find(&d, "name", &v) != 0 || cbor_reader_type(&v) != CBOR_TYPE_TEXT) {
    return fail(request, kQuonErrCertContent, "name not found in cert");
  }
  cbor_value_t t;
  // One byte longer than the reader is allowed to fill, so a transport of exactly
  // kQuonRequestMaxTransport bytes can still be terminated.
  char transport[kQuonRequestMaxTransport + 1];
  // The first transport of the first host is where the other core is asked. This is the
  // counterpart of put_this_host_first, which makes sure a card carries the current address in
  // just that place.
  if (cbor_reader_find(&inner, data, data_len, "hosts.0.transports.0", &t) != 0 ||
      cbor_reader_type(&t) != CBOR_TYPE_TEXT ||
      cbor_reader_get_string(&t, transport, kQuonRequestMaxTransport, &n) != 0) {
    return fail(request, kQuonErrCertContent, "No transports available.");
  }
  transport[n] = '\0';
  // The certificate is only as good as its signature.
  if (quon_cert_verify(cert, cert_len, nullptr) != 0) {
    return fail(request, kQuonErrCertContent, "Cert signature does not verify.");
  }
  const char* bare = std::strncmp(transport, "quon://", 7) == 0 ? transport + 7 : transport;
  // The text comes from another party's certificate, so it is logged in its shown form. One byte
  // may grow to kQuonShownPerByte characters, hence the multiplied size plus a terminator.
  char shown[kQuonRequestMaxTransport * kQuonShownPerByte + 1];
  quon_text_shown(shown, sizeof shown, bare, std::strlen(bare));
  quon_platform_log("Friend request transport: %s", shown);

  std::size_t meta_len = 0;
  const std::uint8_t* meta = quon_op_arg_bytes(request, 2, &meta_len, &status);
  if (status == QUON_ARG_UNREADABLE) return fail(request, kQuonErrContactMeta, "Failed reading contact request meta data.");
  // The meta is optional: null passes and the request is stored without it.
  if (meta != nullptr && meta_len > kQuonRequestMetaMax) return fail(request, kQuonErrContactMeta, "Argument 3 too big");

  int why = QUON_REQUEST_ADDED;
  quon_request_t* r = quon_request_add_outgoing(core, luid, cert, cert_len, meta, meta_len, &why);
  // Tested before the null check, so that a full list is reported with its own code and not as a
  // general storage failure.
  if (why == QUON_REQUEST_LIST_FULL) return fail(request, kQuonRequestsFullCode, kQuonRequestsFullText);
  if (r == nullptr) return fail(request, kQuonErrContactMeta, "Could not store request intent.");
  // The request is stored before the first attempt, and the attempt's result is not looked at. A
  // reply of true therefore means that the request was taken on, not that it was delivered.
  quon_request_attempt(core, r);
  return quon_app_rpc_reply_bool(request, true);
}

// ---- identity.contact.request.list / .outgoing ----------------------------------

namespace {

// What a listed entry takes besides its certificate and meta: its keys and
// their widest values (names of 47 bytes, 16 signers with theirs).
constexpr std::size_t kListedEntryRoom = 2048;

// The name a stored certificate gives, cut to the name field at a whole
// character; for a request stored before its document was checked at the
// door and which quon_identity_from_cert_inner cannot read.
void name_of_document(const std::uint8_t* doc, std::size_t doc_len, char out[kQuonNameSize]) {
  // Set first, so that a null document or one without a name gives an empty string.
  out[0] = '\0';
  cbor_reader_t reader;
  cbor_value_t v;
  if (doc != nullptr && cbor_reader_find(&reader, doc, doc_len, "name", &v) == 0) {
    cbor_read_text_cut(&v, out, kQuonNameSize, kCborMaxTextCut - 1);
  }
}

// The room a reply listing these requests takes at most.
std::size_t listed_size(const quon_core_t* core, std::uint8_t dir) {
  // Must pick requests by the same direction as list_requests, or the buffer would not match what
  // is written. Two requests with 600 + 100 and 500 + 0 bytes of certificate and meta give 16 +
  // 2748 + 2548 = 5312. Outgoing entries carry neither certificate nor meta, so for them this is
  // generous.
  std::size_t n = 16;
  for (const quon_request_t* r = core->requests.head; r != nullptr; r = r->next) {
    if (r->dir == dir) n += kListedEntryRoom + r->cert_len + r->meta_len;
  }
  return n;
}

// Appends one map to the open reply. A certificate that cannot be read still gives an entry: the
// zeroed identity has no signers and no hosts, so the signers array is empty and the fingerprint
// and device keys are left out.
void write_incoming(cbor_writer_t* w, const quon_request_t* r) {
  std::size_t doc_len = 0;
  const std::uint8_t* doc = quon_request_cert_document(r->cert, r->cert_len, &doc_len);
  quon_identity_t remote;
  const bool read = doc != nullptr && quon_identity_from_cert_inner(doc, doc_len, &remote) == 0;
  if (!read) {
    // Listed all the same, so that the user can see and decline it.
    std::memset(&remote, 0, sizeof remote);
    name_of_document(doc, doc_len, remote.name);
  }
  cbor_append_start_object_elem(w);
  cbor_append_binary(w, "luid", r->luid, 32);
  cbor_append_binary(w, "ruid", r->ruid, 32);
  cbor_append_string(w, "name", remote.name);
  cbor_append_string(w, "kind", r->kind == QUON_REQUEST_JOIN ? "join" : "contact");
  cbor_append_string(w, "status", r->status == QUON_REQUEST_DECLINED ? "declined" : "pending");
  cbor_append_long(w, "created", r->created);
  cbor_append_start_array(w, "signers");
  for (int i = 0; i < remote.num_signers && i < kQuonMaxSigners; ++i) {
    cbor_append_start_object_elem(w);
    cbor_append_binary(w, "pubkey", remote.signers[i].pubkey, 32);
    if (remote.signers[i].name[0] != '\0') cbor_append_string(w, "name", remote.signers[i].name);
    cbor_append_finish_object(w);
  }
  cbor_append_finish_array(w);
  if (remote.num_signers > 0) {
    char fingerprint[10];
    quon_signer_fingerprint(remote.signers[0].pubkey, fingerprint);
    cbor_append_string(w, "fingerprint", fingerprint);
  }
  if (remote.hosts != nullptr && remote.hosts->name[0] != '\0') cbor_append_string(w, "device", remote.hosts->name);
  // Meta and certificate go out as stored, which is why listed_size counts their lengths.
  if (r->meta_len > 0) cbor_append_binary(w, "meta", r->meta, r->meta_len);
  if (r->cert_len > 0) cbor_append_binary(w, "cert", r->cert, r->cert_len);
  cbor_append_finish_object(w);
  // Only an identity that was filled in owns anything to release; the zeroed stand-by is left
  // alone.
  if (read) quon_identity_destroy(&remote);
}

// The parked flag matters only while the request is still open. Once it is declined, rejected or
// expired, that status wins, whether or not it was parked.
const char* outgoing_status(const quon_request_t* r) {
  switch (r->status) {
    case QUON_REQUEST_DECLINED:
      return "declined";
    case QUON_REQUEST_REJECTED:
      return "rejected";
    case QUON_REQUEST_EXPIRED:
      return "expired";
    default:
      return r->parked ? "waiting" : "sent";
  }
}

// Takes the few fields it shows straight from the stored document, without building an identity,
// so there is nothing to release afterwards. A device name that is missing leaves its key out of
// the entry.
void write_outgoing(cbor_writer_t* w, const quon_request_t* r) {
  std::size_t doc_len = 0;
  const std::uint8_t* doc = quon_request_cert_document(r->cert, r->cert_len, &doc_len);
  char name[kQuonNameSize];
  name_of_document(doc, doc_len, name);
  char device[kQuonNameSize] = {};
  cbor_reader_t reader;
  cbor_value_t v;
  if (doc != nullptr && cbor_reader_find(&reader, doc, doc_len, "hosts.0.name", &v) == 0) {
    cbor_read_text_cut(&v, device, sizeof device, kCborMaxTextCut - 1);
  }
  cbor_append_start_object_elem(w);
  cbor_append_binary(w, "luid", r->luid, 32);
  cbor_append_binary(w, "ruid", r->ruid, 32);
  cbor_append_string(w, "name", name);
  cbor_append_string(w, "kind", r->kind == QUON_REQUEST_JOIN ? "join" : "contact");
  cbor_append_string(w, "status", outgoing_status(r));
  cbor_append_long(w, "created", r->created);
  cbor_append_long(w, "updated", r->updated);
  if (device[0] != '\0') cbor_append_string(w, "device", device);
  cbor_append_finish_object(w);
}

// Both list calls end up here and differ only in direction. The buffer is sized by a first pass
// over the request list, then filled by a second one over the same list.
int list_requests(rpc_server_req_t* request, std::uint8_t dir) {
  if (!quon_app_rpc_require_admin(request)) return 0;
  quon_core_t* core = quon_app_rpc_core(request);
  cbor_writer_t w;
  // Sized to what is stored, so that it answers whatever that is.
  if (!quon_op_reply_begin(&w, listed_size(core, dir), true)) return fail(request, 344, "Failed writing response.");
  for (const quon_request_t* r = core->requests.head; r != nullptr; r = r->next) {
    if (r->dir != dir) continue;
    if (dir == QUON_REQUEST_INCOMING) {
      write_incoming(&w, r);
    } else {
      write_outgoing(&w, r);
    }
  }
  return quon_op_reply_end(request, &w, 344, "Failed writing response.");
}

}  // namespace

int quon_op_contact_request_list(rpc_server_req_t* request, const std::uint8_t*, std::size_t) {
  return list_requests(request, QUON_REQUEST_INCOMING);
}

int quon_op_contact_request_outgoing(rpc_server_req_t* request, const std::uint8_t*, std::size_t) {
  return list_requests(request, QUON_REQUEST_OUTGOING);
}

// ---- identity.contact.request.accept / decline -----------------------------------

namespace {

// Reads luid from argument 0 and ruid from argument 1. On false the error has already been sent,
// so the caller just returns 0.
bool pair_args(rpc_server_req_t* request, std::uint8_t luid[32], std::uint8_t ruid[32]) {
  if (!quon_app_rpc_arg_bytes(request, 0, luid, 32)) {
    fail(request, kQuonErrContactArg, "Invalid luid.");
    return false;
  }
  if (!quon_app_rpc_arg_bytes(request, 1, ruid, 32)) {
    fail(request, kQuonErrContactArg, "Invalid ruid.");
    return false;
  }
  return true;
}

}  // namespace

// Depending on its kind, a request either adds the joining device's signers to the local identity
// luid, or stores the remote identity ruid and links it as a contact.
int quon_op_contact_request_accept(rpc_server_req_t* request, const std::uint8_t*, std::size_t) {
  if (!quon_app_rpc_require_admin(request)) return 0;
  quon_core_t* core = quon_app_rpc_core(request);
  std::uint8_t luid[32];
  std::uint8_t ruid[32];
  if (!pair_args(request, luid, ruid)) return 0;
  quon_request_t* r = quon_request_find(core, QUON_REQUEST_INCOMING, luid, ruid);
  // A request that was already declined may still be stored and listed; it is answered here just
  // like one that does not exist.
  if (r == nullptr || r->status != QUON_REQUEST_PENDING) {
    return fail(request, kQuonErrNoRequest, "No such contact request found.");
  }
  std::size_t doc_len = 0;
  const std::uint8_t* doc = quon_request_cert_document(r->cert, r->cert_len, &doc_len);
  quon_identity_t remote;
  // Parsed before anything is changed, so a failure leaves all identities as they were. Such a
  // request is still listed and can be declined, since declining goes by luid and ruid alone.
  if (doc == nullptr || quon_identity_from_cert_inner(doc, doc_len, &remote) != 0) {
    return fail(request, 500, "Stored request cert unparseable.");
  }
  quon_nearby_entry_t entry;
  // The announcement is a bonus: if the meta is absent or is not one, or memory runs out for its
  // copy, the acceptance goes on without a nearby entry.
  if (meta_announcement(r->meta, r->meta_len, &entry)) {
    bool ok = true;
    // The entry gets a copy of its own, because r->meta belongs to the stored request and must not
    // be shared with the nearby list.
    entry.meta = static_cast<std::uint8_t*>(quon_platform_malloc(r->meta_len));
    if (entry.meta == nullptr) ok = false;
    if (ok) {
      std::memcpy(entry.meta, r->meta, r->meta_len);
      entry.meta_length = r->meta_len;
      quon_nearby_add(core, &entry);
    }
  }

  if (r->kind == QUON_REQUEST_JOIN) {
    for (int i = 0; i < remote.num_signers && i < kQuonMaxSigners; ++i) {
      // Works on a copy of the signer, with the private key wiped and its flag cleared, so that
      // only public keys enter the local identity by this way.
      quon_identity_signer_t s = remote.signers[i];
      std::memset(s.privkey, 0, sizeof s.privkey);
      s.has_privkey = 0;
      quon_identity_add_signer(core, luid, &s);
    }
    if (quon_identity_t* id = quon_identity_find(core, luid)) quon_identity_join_close(id);
    quon_op_signal_holders(core, "identity");
    quon_platform_log("join-identity: Added %d signer(s) from joining device", remote.num_signers);
    quon_identity_destroy(&remote);
  } else {
    if (quon_identity_exists(core, ruid)) {
      // A known identity's hosts change only on the word of its own signers.
      std::uint8_t key[32];
      // The verification also fills key with the signer's public key, so it has to run before the
      // lookup that reads it. If either fails, the hosts are left as they are, but the contact is
      // still linked below.
      if (quon_cert_verify(r->cert, r->cert_len, key) == 0 && quon_identity_has_signer_key(core, ruid, key)) {
        for (const quon_host_t* h = remote.hosts; h != nullptr; h = h->next) quon_identity_add_host(core, ruid, h);
      } else {
        quon_platform_log("contact request: hosts of a known identity not merged (not signed by a known signer)");
      }
      quon_identity_destroy(&remote);
    } else if (quon_identity_save(core, &remote) != 0) {
      quon_platform_log("Failed to save contact identity");
      quon_identity_destroy(&remote);
    } else {
      // Each branch for a contact releases remote exactly once, after its last use; a new branch
      // must do the same.
      quon_identity_destroy(&remote);
      quon_op_signal_holders(core, "identity");
    }
    int rc = quon_identity_add_contact(core, luid, ruid);
    if (rc < 0) quon_platform_log("Failed to add contact to local identity: %d", rc);
  }
  // Runs after the signers or the contact have been added, for both kinds. identity.contact.add
  // makes the same call once it has linked a new contact.
  quon_request_state_changed(core, luid);
  quon_op_signal_admins(core, "contactRequestAccepted");
  return quon_app_rpc_reply_bool(request, true);
}

int quon_op_contact_request_decline(rpc_server_req_t* request, const std::uint8_t*, std::size_t) {
  if (!quon_app_rpc_require_admin(request)) return 0;
  quon_core_t* core = quon_app_rpc_core(request);
  std::uint8_t luid[32];
  std::uint8_t ruid[32];
  if (!pair_args(request, luid, ruid)) return 0;
  // A result of 0 means that no request matched the pair, which is the only failure reported here.
  if (quon_request_decline(core, luid, ruid) == 0) return fail(request, kQuonErrNoRequest, "No such contact request found.");
  return quon_app_rpc_reply_bool(request, true);
}

// ---- identity.contact.add --------------------------------------------------------

int quon_op_contact_add(rpc_server_req_t* request, const std::uint8_t*, std::size_t) {
  if (!quon_app_rpc_require_admin(request)) return 0;
  quon_core_t* core = quon_app_rpc_core(request);
  std::uint8_t luid[32];
  std::uint8_t ruid[32];
  if (!quon_app_rpc_arg_bytes(request, 0, luid, 32)) return fail(request, 400, "Expected luid: Buffer(32)");
  if (!quon_app_rpc_arg_bytes(request, 1, ruid, 32)) return fail(request, 400, "Expected ruid: Buffer(32)");
  // Both identities must already be stored. Unlike accepting a request, this call has no
  // certificate from which it could create the remote one.
  if (!quon_identity_exists(core, luid)) return fail(request, 404, "Local identity not found.");
  if (!quon_identity_exists(core, ruid)) {
    return fail(request, 404, "Remote identity not found in database. Import it first with identity.contact.import.");
  }
  int rc = quon_identity_add_contact(core, luid, ruid);
  // 1 stands for a change that others must hear of. A result of 0 is answered with true but
  // signals nothing. The codes -6 and -1 are tested before the general negative case, which would
  // otherwise swallow them.
  if (rc == 1) {
    quon_request_state_changed(core, luid);
    quon_op_signal_holders(core, "identity");
  } else if (rc == -6) {
    return fail(request, 500, "Failed to persist contact.");
  } else if (rc == -1) {
    return fail(request, 400, "Invalid parameters.");
  } else if (rc < 0) {
    return fail(request, 500, "Failed to add contact.");
  }
  return quon_app_rpc_reply_bool(request, true);
}

// ---- Join windows ------------------------------------------------------------------

int quon_op_join_enable(rpc_server_req_t* request, const std::uint8_t*, std::size_t) {
  if (!quon_app_rpc_require_admin(request)) return 0;
  quon_core_t* core = quon_app_rpc_core(request);
  std::uint8_t uid[32];
  if (!quon_app_rpc_arg_bytes(request, 0, uid, 32)) return fail(request, 8, "Invalid uid argument");
  quon_identity_t* id = quon_identity_find(core, uid);
  if (id == nullptr) return fail(request, 404, "Identity not found");
  if (!id->has_privkey) return fail(request, 403, "Cannot enable join mode for a contact (no private key)");

  // Stays in force when the options are missing or their ttl is not a positive integer; a larger
  // ttl than allowed is cut to kQuonJoinTtlMax and not refused.
  std::uint32_t ttl = kQuonJoinTtlDefault;
  char code[7] = {};
  bool have_code = false;
  cbor_value_t opts;
  cbor_value_t v;
  if (quon_app_rpc_arg(request, 1, &opts) && cbor_reader_type(&opts) == CBOR_TYPE_MAP) {
    std::int64_t t = 0;
    // The last test looks at the top three bits of the item's first byte, the CBOR major type,
    // where 0 is an unsigned integer. Negative integers have major type 1 and are ignored.
    if (cbor_reader_map_find(&opts, "ttl", &v) == 0 && cbor_reader_type(&v) == CBOR_TYPE_INTEGER &&
        cbor_reader_get_long(&v, &t) == 0 && t > 0 && (v.data[v.offset] >> 5) == 0) {
      ttl = t > kQuonJoinTtlMax ? kQuonJoinTtlMax : static_cast<std::uint32_t>(t);
    }
    if (cbor_reader_map_find(&opts, "code", &v) == 0 && cbor_reader_type(&v) == CBOR_TYPE_TEXT) {
      std::size_t n = 0;
      // A given code must be exactly six characters, each a decimal digit: 012345 passes, while
      // 12345 and 12a456 are refused. A code that is not text at all is ignored, and a random one
      // is made.
      bool ok = cbor_reader_get_string(&v, code, sizeof code, &n) == 0 && n == 6;
      for (std::size_t i = 0; ok && i < 6; ++i) ok = code[i] >= '0' && code[i] <= '9';
      if (!ok) return fail(request, 8, "code must be 6 digits");
      code[6] = '\0';
      have_code = true;
    }
  }
  if (!have_code) {
    std::uint8_t r[6];
    quon_platform_fill_random(nullptr, r, sizeof r);
    // The remainder turns each random byte into one digit, so the result has the same form as a
    // given code: the byte 203 gives 3.
    for (int i = 0; i < 6; ++i) code[i] = static_cast<char>('0' + r[i] % 10);
    code[6] = '\0';
  }
  std::memcpy(id->join_code, code, sizeof id->join_code);
  // Expiry is a point on the core's own clock of seconds: opened at 1000 with a ttl of 300, the
  // window ends at 1300. The reply carries both the end and the length.
  id->join_expires = core->seconds + ttl;
  // A new window starts afresh, with the count of wrong codes at zero and what
  // quon_identity_join_forget drops gone. The enabled flag is set last, when code and expiry are
  // in place.
  id->join_wrong_codes = 0;
  quon_identity_join_forget(id);
  id->join_enabled = 1;
  quon_platform_log("join mode enabled for identity '%s' (%d s window)", quon_shown(id->name).text,
                    static_cast<int>(ttl));
  // Copied out before the holders are signalled, so that the reply does not need id any more after
  // that call.
  std::uint32_t expires = id->join_expires;
  quon_op_signal_holders(core, "identity");

  std::uint8_t out[96];
  cbor_writer_t w;
  cbor_writer_init(&w, out, sizeof out);
  cbor_append_string(&w, "code", code);
  cbor_append_long(&w, "expires", expires);
  cbor_append_long(&w, "ttl", ttl);
  return quon_app_rpc_reply(request, &w, 344, "Failed writing response.");
}

// Closes the window and also drops what enabling drops through quon_identity_join_forget, before
// the holders are told. Accepting a join request closes the window too, but without that second
// step.
int quon_op_join_disable(rpc_server_req_t* request, const std::uint8_t*, std::size_t) {
  if (!quon_app_rpc_require_admin(request)) return 0;
  quon_core_t* core = quon_app_rpc_core(request);
  std::uint8_t uid[32];
  if (!quon_app_rpc_arg_bytes(request, 0, uid, 32)) return fail(request, 8, "Invalid uid argument");
  quon_identity_t* id = quon_identity_find(core, uid);
  if (id == nullptr) return fail(request, 404, "Identity not found");
  quon_identity_join_close(id);
  quon_identity_join_forget(id);
  quon_platform_log("join mode disabled for identity '%s'", quon_shown(id->name).text);
  quon_op_signal_holders(core, "identity");
  return quon_op_reply_empty(request);
}

// ---- identity.verify.response ------------------------------------------------------

int quon_op_verify_response(rpc_server_req_t* request, const std::uint8_t*, std::size_t) {
  if (!quon_app_rpc_require_admin(request)) return 0;
  quon_core_t* core = quon_app_rpc_core(request);
  cbor_value_t v;
  std::int64_t id = 0;
  if (!quon_app_rpc_arg(request, 0, &v) || cbor_reader_type(&v) != CBOR_TYPE_INTEGER ||
      cbor_reader_get_long(&v, &id) != 0) {
    return fail(request, 400, "Argument 0 (id) must be int");
  }
  // The answer has three values: 1 for true, 0 for false, and -1 when the caller passes null and
  // so gives neither.
  int result = -1;
  std::uint8_t type = quon_op_arg_type(request, 1);
  if (type == CBOR_TYPE_BOOL) {
    std::uint8_t b = 0;
    quon_app_rpc_arg(request, 1, &v);
    cbor_reader_get_bool(&v, &b);
    result = b ? 1 : 0;
  } else if (type != CBOR_TYPE_NULL) {
    return fail(request, 400, "Argument 1 (result) must be bool or null");
  }
  // The range is checked before the cast to 32 bits. Without that, an id of 4294967297 would wrap
  // to 1 and answer a different prompt. An id out of range gets the same 404 as an unknown one.
  if (id < 0 || id > 0xFFFFFFFFll || quon_verify_bridge_answer(core, static_cast<std::uint32_t>(id), result) != 0) {
    return fail(request, 404, "Verify request not found");
  }
  return quon_app_rpc_reply_bool(request, true);
}

}  // namespace quon

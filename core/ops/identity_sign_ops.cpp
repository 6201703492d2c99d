// Signing and verifying document hashes for apps: identity.sign, .verify,
// .verifyGenesis and .verifyRaw, and their optional claim argument.
#include "core/ops/identity_ops.h"

#include <cstring>

#include "core/apps/app_rpc.h"
#include "core/base/cbor.h"
#include "core/core.h"
#include "core/base/crypto.h"
#include "core/state/identity.h"
#include "core/apps/op_util.h"
#include "core/state/signer.h"
#include "core/apps/verify_bridge.h"

namespace quon {

namespace {

// The signer id is recomputed from the public key, since it is not taken from the stored signer.
// The memset comes first so that fields not filled here start as zero. `out` ends up holding its
// own copy of the private key, so the caller must pass it to quon_signer_destroy when done.
void to_local_signer(const quon_identity_signer_t* s, quon_local_signer_t* out) {
  std::memset(out, 0, sizeof *out);
  std::memcpy(out->pubkey, s->pubkey, 32);
  std::memcpy(out->privkey, s->privkey, 64);
  out->has_privkey = s->has_privkey;
  quon_identity_compute_signer_id(s->pubkey, out->signer_id);
}

// Wraps a bare public key in a temporary signer that has no private key, so a key that belongs to
// no stored identity can be checked too. Every status other than success becomes false, so callers
// cannot tell a mismatch from a failure inside the check.
bool verify_document(const std::uint8_t pubkey[32], const std::uint8_t* data, std::size_t data_len,
                     const std::uint8_t* claim, std::size_t claim_len, const std::uint8_t sign[64]) {
  quon_local_signer_t s;
  std::memset(&s, 0, sizeof s);
  std::memcpy(s.pubkey, pubkey, 32);
  // The casts to 32 bits lose nothing: callers pass either a fixed 32 bytes or a length data_arg
  // has capped at 16384, and claims stop at 512.
  quon_const_span_t d{data, static_cast<std::uint32_t>(data_len)};
  quon_const_span_t c{claim, static_cast<std::uint32_t>(claim_len)};
  quon_const_span_t g{sign, 64};
  // The length decides here, not the pointer: a zero length passes a null span, which stands for
  // no claim.
  return quon_signer_verify(nullptr, &s, &d, claim_len > 0 ? &c : nullptr, &g) == QUON_STATUS_SUCCESS;
}

}  // namespace

// Both outputs are cleared first, so a return of 0 with `*claim` still null means there is no
// claim. `*error` is written only together with -1. The claim is not copied: the caller gets the
// pointer that quon_op_arg_bytes returned.
int quon_op_claim_arg(const rpc_server_req_t* request, int index, const std::uint8_t** claim, std::size_t* length,
                      const char** error) {
  *claim = nullptr;
  *length = 0;
  int status = 0;
  std::size_t n = 0;
  const std::uint8_t* p = quon_op_arg_bytes(request, index, &n, &status);
  if (status == QUON_ARG_WRONG_TYPE) return 0;
  if (status == QUON_ARG_UNREADABLE) {
    *error = "Failed to read claim.";
    return -1;
  }
  // This must come before the range check, which would otherwise refuse an empty claim as shorter
  // than 5 bytes. So 0 bytes means no claim, 4 bytes is an error and 5 bytes is accepted.
  if (n == 0) return 0;
  // A claim that would be dropped silently lets a claimless signature pass
  // for it: refuse it instead.
  if (n < kQuonClaimMin || n > kQuonClaimMax) {
    *error = "Claim too large or too small.";
    return -1;
  }
  *claim = p;
  *length = n;
  return 0;
}

// ---- Signing and verifying ---------------------------------------------------------

namespace {

// The data argument of sign and verify: a byte string of 1 to `max` bytes.
const std::uint8_t* data_arg(rpc_server_req_t* request, int index, std::size_t max, std::size_t* len) {
  // A null return means the error reply has already been sent, so callers just return 0 and must
  // not reply again.
  int status = 0;
  const std::uint8_t* p = quon_op_arg_bytes(request, index, len, &status);
  if (status == QUON_ARG_WRONG_TYPE) {
    rpc_server_error_msg(request, kQuonErrSignArg, "Invalid data: expected Buffer.");
    return nullptr;
  }
  // Both ends count: 1 byte and exactly `max` bytes pass, `max` + 1 is refused. A null pointer
  // skips this test and gets the read error below instead.
  if (p != nullptr && (*len == 0 || *len > max)) {
    rpc_server_error_msg(request, kQuonErrSignArg, "Data too large or empty.");
    return nullptr;
  }
  if (p == nullptr) rpc_server_error_msg(request, kQuonErrSignArg, "Failed to read data.");
  return p;
}

// The claim argument of verifyGenesis and verifyRaw, which is required.
const std::uint8_t* required_claim_arg(rpc_server_req_t* request, int index, std::size_t* len) {
  // Unlike quon_op_claim_arg, a wrong type is an error here and not a missing claim. As in
  // data_arg, null means the reply has already been sent.
  int status = 0;
  const std::uint8_t* p = quon_op_arg_bytes(request, index, len, &status);
  if (status == QUON_ARG_WRONG_TYPE) {
    rpc_server_error_msg(request, kQuonErrSignArg, "Invalid claim: expected Buffer.");
    return nullptr;
  }
  // An empty claim fails here too, as 0 is below the minimum of 5, so the callers never verify
  // without a claim.
  if (p != nullptr && (*len < kQuonClaimMin || *len > kQuonClaimMax)) {
    rpc_server_error_msg(request, kQuonErrSignArg, "Claim too large or too small.");
    return nullptr;
  }
  if (p == nullptr) rpc_server_error_msg(request, kQuonErrSignArg, "Failed to read claim.");
  return p;
}

}  // namespace

// Takes the uid, the data and an optional claim, and replies with the uid, the id of the signer
// used and the 64-byte signature.
int quon_op_identity_sign(rpc_server_req_t* request, const std::uint8_t*, std::size_t) {
  quon_core_t* core = quon_app_rpc_core(request);
  std::uint8_t uid[32];
  if (!quon_app_rpc_arg_bytes(request, 0, uid, 32)) {
    return rpc_server_error_msg(request, kQuonErrSignArg, "Invalid uid.");
  }
  // Checked before the signer lookup, so an app without a grant gets 403 whether or not the
  // identity has a local signer.
  if (!quon_op_may_use(request, uid)) return rpc_server_error_msg(request, 403, kQuonIdentityNotGranted);
  const quon_identity_signer_t* stored = quon_identity_get_local_signer(core, uid);
  if (stored == nullptr) return rpc_server_error_msg(request, kQuonErrSignArg, "No local signer for identity.");
  std::size_t data_len = 0;
  const std::uint8_t* data = data_arg(request, 1, kQuonSignDataMax, &data_len);
  if (data == nullptr) return 0;
  const std::uint8_t* claim = nullptr;
  std::size_t claim_len = 0;
  const char* error = nullptr;
  if (quon_op_claim_arg(request, 2, &claim, &claim_len, &error) != 0) {
    return rpc_server_error_msg(request, kQuonErrSignArg, error);
  }

  // All arguments are checked before the private key is copied to the stack. Keep it so: a return
  // between here and quon_signer_destroy would skip the cleanup.
  quon_local_signer_t signer;
  to_local_signer(stored, &signer);
  std::uint8_t sign[64];
  quon_const_span_t d{data, static_cast<std::uint32_t>(data_len)};
  quon_const_span_t c{claim, static_cast<std::uint32_t>(claim_len)};
  quon_span_t out{sign, 64};
  std::uint32_t status = quon_signer_sign(core, &signer, &d, claim != nullptr ? &c : nullptr, &out);
  std::uint8_t signer_id[32];
  // The reply needs the id after the signer is destroyed, so it is saved first.
  std::memcpy(signer_id, signer.signer_id, 32);
  // Runs before the status is looked at, so the failure return is covered as well.
  quon_signer_destroy(&signer);
  if (status != QUON_STATUS_SUCCESS) {
    return rpc_server_error_msg(request, kQuonErrSignArg, "Failed producing signature");
  }
  // The three values take 32 + 32 + 64 = 128 bytes and their names 15 more, which leaves ample
  // room for the CBOR heads.
  std::uint8_t buf[256];
  cbor_writer_t w;
  cbor_writer_init(&w, buf, sizeof buf);
  cbor_append_binary(&w, "uid", uid, 32);
  cbor_append_binary(&w, "signerId", signer_id, 32);
  cbor_append_binary(&w, "sign", sign, 64);
  return quon_app_rpc_reply(request, &w, 344, "Failed writing response.");
}

// There are three outcomes: a signer known here gives true or false at once, an identity not held
// gives null, and an unknown signer of a held identity goes to the admin apps.
int quon_op_identity_verify(rpc_server_req_t* request, const std::uint8_t*, std::size_t) {
  quon_core_t* core = quon_app_rpc_core(request);
  std::uint8_t uid[32];
  std::uint8_t sign[64];
  std::uint8_t signer_id[32];
  if (!quon_app_rpc_arg_bytes(request, 0, uid, 32)) {
    return rpc_server_error_msg(request, kQuonErrSignArg, "Invalid uid.");
  }
  std::size_t data_len = 0;
  const std::uint8_t* data = data_arg(request, 1, kQuonSignDataMax, &data_len);
  if (data == nullptr) return 0;
  if (!quon_app_rpc_arg_bytes(request, 2, sign, 64)) {
    return rpc_server_error_msg(request, kQuonErrSignArg, "Invalid signature: expected Buffer(64).");
  }
  if (!quon_app_rpc_arg_bytes(request, 3, signer_id, 32)) {
    return rpc_server_error_msg(request, kQuonErrSignArg, "Invalid signerId: expected Buffer(32).");
  }
  const std::uint8_t* claim = nullptr;
  std::size_t claim_len = 0;
  const char* error = nullptr;
  if (quon_op_claim_arg(request, 4, &claim, &claim_len, &error) != 0) {
    return rpc_server_error_msg(request, kQuonErrSignArg, error);
  }

  // Looked up by uid and signer id together, so a signer counts only for the identity named in the
  // request.
  const quon_identity_signer_t* s = quon_identity_get_signer(core, uid, signer_id);
  if (s != nullptr) {
    return quon_app_rpc_reply_bool(request, verify_document(s->pubkey, data, data_len, claim, claim_len, sign));
  }
  // An admin app vouches for a signer of an identity this core holds (a
  // device it has not heard of yet); of an identity it does not hold at
  // all, no one here knows a key: the signer is unknown, at once.
  if (!quon_identity_exists(core, uid)) return quon_op_reply_null(request);
  // The admin apps can only vouch for a document hash: the bridge carries
  // exactly 32 bytes, never a part of longer data.
  if (data_len != 32) return rpc_server_error_msg(request, kQuonErrSignArg, "Invalid data: expected Buffer(32).");
  // No reply is sent here; the request is handed to the bridge. `uid`, `sign` and `signer_id` are
  // locals of this function, so whatever the bridge needs after it returns must be copied.
  quon_verify_bridge_request(core, request, uid, data, sign, signer_id, claim, claim_len);
  return 0;
}

// Needs no stored identity: the key comes out of the document itself, and true means that this key
// signed the document's uid with the given claim.
int quon_op_identity_verify_genesis(rpc_server_req_t* request, const std::uint8_t*, std::size_t) {
  std::size_t data_len = 0;
  const std::uint8_t* data = data_arg(request, 0, kQuonGenesisMax, &data_len);
  if (data == nullptr) return 0;
  std::uint8_t sign[64];
  if (!quon_app_rpc_arg_bytes(request, 1, sign, 64)) {
    return rpc_server_error_msg(request, kQuonErrSignArg, "Invalid signature: expected Buffer(64).");
  }
  std::size_t claim_len = 0;
  const std::uint8_t* claim = required_claim_arg(request, 2, &claim_len);
  if (claim == nullptr) return 0;
  std::uint8_t pubkey[32];
  const char* error = nullptr;
  if (quon_identity_genesis_pubkey(data, data_len, pubkey, &error) != 0) {
    return rpc_server_error_msg(request, kQuonErrSignArg, error);
  }
  std::uint8_t uid[32];
  // Hashes the bytes exactly as received, without encoding them again, so the same content encoded
  // differently would give another uid and fail the check.
  quon_sha256(data, data_len, uid);
  return quon_app_rpc_reply_bool(request, verify_document(pubkey, uid, 32, claim, claim_len, sign));
}

// For admin apps only. The caller supplies the key and the hash, so no identity or signer is
// looked up and the answer says nothing about whom the key belongs to.
int quon_op_identity_verify_raw(rpc_server_req_t* request, const std::uint8_t*, std::size_t) {
  if (!quon_app_rpc_require_admin(request)) return 0;
  std::uint8_t pubkey[32];
  std::uint8_t hash[32];
  std::uint8_t sign[64];
  if (!quon_app_rpc_arg_bytes(request, 0, pubkey, 32)) {
    return rpc_server_error_msg(request, kQuonErrSignArg, "Invalid pubkey: expected Buffer(32).");
  }
  if (!quon_app_rpc_arg_bytes(request, 1, hash, 32)) {
    return rpc_server_error_msg(request, kQuonErrSignArg, "Invalid hash: expected Buffer(32).");
  }
  if (!quon_app_rpc_arg_bytes(request, 2, sign, 64)) {
    return rpc_server_error_msg(request, kQuonErrSignArg, "Invalid signature: expected Buffer(64).");
  }
  std::size_t claim_len = 0;
  const std::uint8_t* claim = required_claim_arg(request, 3, &claim_len);
  if (claim == nullptr) return 0;
  return quon_app_rpc_reply_bool(request, verify_document(pubkey, hash, 32, claim, claim_len, sign));
}

}  // namespace quon

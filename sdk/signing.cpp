#include "sdk/signing.h"

#include <fmt/format.h>

#include <algorithm>

#include "common/log.h"

namespace sdk {

namespace ds = document_store;

namespace {

cbor::Value bytes_of(std::span<const std::uint8_t> b) { return cbor::Value::bytes(b); }

// One core call under the App's mutex, held until the answer is in.
RpcResult<cbor::Value> call_locked(LockedApp& shared, std::string_view op, cbor::Array args) {
  std::lock_guard lock(shared.mutex);
  if (shared.app == nullptr) return std::unexpected(RpcError::disconnected());
  return shared.app->rpc().call(op, cbor::Value(std::move(args)));
}

// The last entry with this text key whose value is a byte string.
const cbor::Bytes* last_bytes_entry(const cbor::Map& map, std::string_view key) {
  const cbor::Bytes* found = nullptr;
  for (const auto& [k, v] : map) {
    const std::string* name = k.if_text();
    const cbor::Bytes* bytes = v.if_bytes();
    if (name != nullptr && bytes != nullptr && *name == key) found = bytes;
  }
  return found;
}

}  // namespace

std::expected<ds::Signature, std::string> QuonSigner::sign(std::span<const std::uint8_t> uid, const ds::Hash& hash,
                                                           std::span<const std::uint8_t> claim) {
  auto answer = call_locked(*app_, "identity.sign", cbor::Array{bytes_of(uid), bytes_of(hash.span()), bytes_of(claim)});
  if (!answer) return std::unexpected(fmt::format("identity.sign: {}", answer.error().message()));
  const cbor::Map* map = answer->if_map();
  if (map == nullptr) {
    return std::unexpected(fmt::format("identity.sign returned non-map: {}", cbor::diagnostic(*answer)));
  }
  const cbor::Bytes* sign = last_bytes_entry(*map, "sign");
  if (sign == nullptr) return std::unexpected(std::string("identity.sign: missing `sign`"));
  const cbor::Bytes* signer_id = last_bytes_entry(*map, "signerId");
  const cbor::Bytes* answered_uid = last_bytes_entry(*map, "uid");

  ds::Signature signature;
  signature.uid = answered_uid != nullptr ? *answered_uid : cbor::Bytes(uid.begin(), uid.end());
  signature.algo = "ed25519";
  signature.sign = *sign;
  if (signer_id != nullptr) signature.signer_id = *signer_id;
  signature.claim = cbor::Bytes(claim.begin(), claim.end());
  return signature;
}

namespace {

// The core operation and arguments that check one signature.
std::pair<std::string, cbor::Value> verify_call(const ds::Hash& hash, const ds::Signature& signature,
                                                std::span<const std::uint8_t> claim,
                                                std::span<const std::uint8_t> data) {
  if (std::ranges::equal(signature.uid, hash.span())) {
    return {"identity.verifyGenesis", cbor::Array{bytes_of(data), bytes_of(signature.sign), bytes_of(claim)}};
  }
  cbor::Value signer_id = signature.signer_id ? bytes_of(*signature.signer_id) : cbor::Value(cbor::Null{});
  return {"identity.verify", cbor::Array{bytes_of(signature.uid), bytes_of(hash.span()), bytes_of(signature.sign),
                                         std::move(signer_id), bytes_of(claim)}};
}

// The core asks its admin apps about a signer of an identity it holds but
// does not know, and refuses an app more questions than a few at once: a
// refusal that says so is about a signer the core does not know either.
bool too_many_questions(const RpcError& error) {
  return error.kind() == RpcError::Kind::Remote && error.code() == 400 &&
         error.text() == "Too many pending verify requests";
}

ds::VerifyOutcome verify_outcome(std::string_view op, const RpcResult<cbor::Value>& answer) {
  if (!answer && op == "identity.verify" && too_many_questions(answer.error())) return ds::VerifyOutcome::UnknownSigner;
  if (!answer) {
    common::logf("[quon-verifier] verify failed: {}: {}", op, answer.error().message());
    return ds::VerifyOutcome::Invalid;
  }
  if (op == "identity.verify" && answer->is_null()) return ds::VerifyOutcome::UnknownSigner;
  const bool valid = answer->is_bool() && answer->as_bool();
  return valid ? ds::VerifyOutcome::Valid : ds::VerifyOutcome::Invalid;
}

}  // namespace

ds::VerifyOutcome QuonVerifier::verify(std::span<const std::uint8_t>, const ds::Hash& hash,
                                       const ds::Signature& signature, std::span<const std::uint8_t> claim,
                                       std::span<const std::uint8_t> data) {
  auto [op, args] = verify_call(hash, signature, claim, data);
  return verify_outcome(op, call_locked(*app_, op, std::move(args.as_array())));
}

std::vector<ds::VerifyOutcome> QuonVerifier::verify_many(std::span<const ds::VerifyRequest> requests) {
  // A window rather than the whole page at once, so that the core never
  // holds more requests of this app than a few round trips' worth.
  constexpr std::size_t kInFlight = 32;
  std::vector<std::pair<std::string, cbor::Value>> calls;
  calls.reserve(requests.size());
  std::vector<std::string> ops;
  ops.reserve(requests.size());
  for (const ds::VerifyRequest& r : requests) {
    calls.push_back(verify_call(*r.hash, *r.signature, r.claim, r.data));
    ops.push_back(calls.back().first);
  }
  // The connection is held only to take its client: the answers are waited
  // for outside the lock, so that sync's event loop goes on carrying
  // frames meanwhile (the client takes calls from several threads).
  std::shared_ptr<Rpc> rpc;
  {
    std::lock_guard lock(app_->mutex);
    if (app_->app != nullptr) rpc = app_->app->shared_rpc();
  }
  std::vector<RpcResult<cbor::Value>> answers;
  if (rpc == nullptr) {
    answers.assign(calls.size(), std::unexpected(RpcError::disconnected()));
  } else {
    answers = rpc->call_window(std::move(calls), kInFlight);
  }
  std::vector<ds::VerifyOutcome> out;
  out.reserve(requests.size());
  for (std::size_t k = 0; k < answers.size(); ++k) out.push_back(verify_outcome(ops[k], answers[k]));
  return out;
}

}  // namespace sdk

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

ds::VerifyOutcome QuonVerifier::verify(std::span<const std::uint8_t>, const ds::Hash& hash,
                                       const ds::Signature& signature, std::span<const std::uint8_t> claim,
                                       std::span<const std::uint8_t> data) {
  const bool genesis = std::ranges::equal(signature.uid, hash.span());
  RpcResult<cbor::Value> answer = [&] {
    if (genesis) {
      return call_locked(*app_, "identity.verifyGenesis",
                         cbor::Array{bytes_of(data), bytes_of(signature.sign), bytes_of(claim)});
    }
    cbor::Value signer_id = signature.signer_id ? bytes_of(*signature.signer_id) : cbor::Value(cbor::Null{});
    return call_locked(*app_, "identity.verify",
                       cbor::Array{bytes_of(signature.uid), bytes_of(hash.span()), bytes_of(signature.sign),
                                   std::move(signer_id), bytes_of(claim)});
  }();
  if (!answer) {
    common::logf("[quon-verifier] verify failed: {}: {}", genesis ? "identity.verifyGenesis" : "identity.verify",
                 answer.error().message());
    return ds::VerifyOutcome::Invalid;
  }
  if (!genesis && answer->is_null()) return ds::VerifyOutcome::UnknownSigner;
  const bool valid = answer->is_bool() && answer->as_bool();
  return valid ? ds::VerifyOutcome::Valid : ds::VerifyOutcome::Invalid;
}

}  // namespace sdk

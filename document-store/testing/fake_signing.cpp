/*
 * Derives a signature by hashing the uid, the hash and the claim, and verifies one by computing it
 * again and comparing. Both classes record the arguments of a call as owned copies before they
 * decide its outcome, so refused calls show up in the record too. Each object guards its settings
 * and its record with its own mutex, and calls() hands out a copy taken under it.
 */
#include "document-store/testing/fake_signing.h"

#include "common/crypto.h"

namespace document_store::fakes {

namespace {

// Writes the length as eight bytes, most significant first, ahead of the part: 300 bytes are
// preceded by 00 00 00 00 00 00 01 2c. This keeps the parts apart, so moving a byte from the end
// of the uid to the start of the hash changes the digest.
void append_part(common::crypto::Sha256& sha, std::span<const std::uint8_t> part) {
  std::uint8_t len[8];
  std::uint64_t n = part.size();
  for (int i = 7; i >= 0; --i) {
    len[i] = static_cast<std::uint8_t>(n & 0xff);
    n >>= 8;
  }
  sha.update(len);
  sha.update(part);
}

}  // namespace

cbor::Bytes fake_signature_bytes(std::span<const std::uint8_t> uid, const Hash& hash,
                                 std::span<const std::uint8_t> claim) {
  static constexpr std::string_view kLabel = "ostrel fake signature";
  common::crypto::Sha256 sha;
  append_part(sha, std::span(reinterpret_cast<const std::uint8_t*>(kLabel.data()), kLabel.size()));
  append_part(sha, uid);
  append_part(sha, hash.span());
  append_part(sha, claim);
  const auto digest = sha.finish();
  return cbor::Bytes(digest.begin(), digest.end());
}

std::expected<Signature, std::string> FakeSigner::sign(std::span<const std::uint8_t> uid, const Hash& hash,
                                                       std::span<const std::uint8_t> claim) {
  std::lock_guard lock(mu_);
  calls_.push_back(Call{cbor::Bytes(uid.begin(), uid.end()), hash, cbor::Bytes(claim.begin(), claim.end())});
  if (failure_) return std::unexpected(*failure_);
  Signature sig;
  sig.uid.assign(uid.begin(), uid.end());
  sig.signer_id = signer_id_;
  sig.algo = kFakeAlgo;
  // The claim is covered by the signature whether or not it is returned with it.
  sig.sign = fake_signature_bytes(uid, hash, claim);
  if (include_claim_) sig.claim = cbor::Bytes(claim.begin(), claim.end());
  return sig;
}

void FakeSigner::set_include_claim(bool include) {
  std::lock_guard lock(mu_);
  include_claim_ = include;
}

void FakeSigner::set_signer_id(std::optional<cbor::Bytes> id) {
  std::lock_guard lock(mu_);
  signer_id_ = std::move(id);
}

void FakeSigner::fail_with(std::optional<std::string> text) {
  std::lock_guard lock(mu_);
  failure_ = std::move(text);
}

std::vector<FakeSigner::Call> FakeSigner::calls() const {
  std::lock_guard lock(mu_);
  return calls_;
}

VerifyOutcome FakeVerifier::verify(std::span<const std::uint8_t> uid, const Hash& hash, const Signature& signature,
                                   std::span<const std::uint8_t> claim, std::span<const std::uint8_t> data) {
  std::lock_guard lock(mu_);
  calls_.push_back(Call{cbor::Bytes(uid.begin(), uid.end()), hash, signature, cbor::Bytes(claim.begin(), claim.end()),
                        cbor::Bytes(data.begin(), data.end())});
  // With no set given every uid passes, while an empty set refuses every uid. This test comes
  // first, so an unknown uid with a bad signature gives UnknownSigner.
  if (known_ && !known_->contains(cbor::Bytes(uid.begin(), uid.end()))) return VerifyOutcome::UnknownSigner;
  if (signature.algo != kFakeAlgo) return VerifyOutcome::Invalid;
  return signature.sign == fake_signature_bytes(uid, hash, claim) ? VerifyOutcome::Valid : VerifyOutcome::Invalid;
}

void FakeVerifier::set_known_signers(std::set<cbor::Bytes> uids) {
  std::lock_guard lock(mu_);
  known_ = std::move(uids);
}

std::vector<FakeVerifier::Call> FakeVerifier::calls() const {
  std::lock_guard lock(mu_);
  return calls_;
}

}  // namespace document_store::fakes

// A deterministic Signer and its matching Verifier for tests.
//
// The fake "signature" is SHA-256 over a label, the uid, the version hash
// and the claim, each length-prefixed: anyone can forge it, which is the
// point; it only lets tests tell right from wrong inputs.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "document-store/signing.h"

namespace document_store::fakes {

inline constexpr const char* kFakeAlgo = "fake-sha256";

// The fake signature bytes over (uid, hash, claim).
cbor::Bytes fake_signature_bytes(std::span<const std::uint8_t> uid, const Hash& hash,
                                 std::span<const std::uint8_t> claim);

class FakeSigner final : public Signer {
 public:
  struct Call {
    cbor::Bytes uid;
    Hash hash;
    cbor::Bytes claim;
  };

  std::expected<Signature, std::string> sign(std::span<const std::uint8_t> uid, const Hash& hash,
                                             std::span<const std::uint8_t> claim) override;

  // Whether the returned signature carries the claim (by default it does
  // not, so the store must fill it in) and a signer id.
  void set_include_claim(bool include);
  void set_signer_id(std::optional<cbor::Bytes> id);
  // Every later call fails with `text`; nullopt to succeed again.
  void fail_with(std::optional<std::string> text);

  std::vector<Call> calls() const;

 private:
  mutable std::mutex mu_;
  bool include_claim_ = false;
  std::optional<cbor::Bytes> signer_id_;
  std::optional<std::string> failure_;
  std::vector<Call> calls_;
};

class FakeVerifier final : public Verifier {
 public:
  struct Call {
    cbor::Bytes uid;
    Hash hash;
    Signature signature;
    cbor::Bytes claim;
    cbor::Bytes data;
  };

  // Valid when the signature is FakeSigner's over (uid, hash, claim) with
  // its algo; UnknownSigner for a uid outside the known set (when one is
  // set); Invalid otherwise.
  VerifyOutcome verify(std::span<const std::uint8_t> uid, const Hash& hash, const Signature& signature,
                       std::span<const std::uint8_t> claim, std::span<const std::uint8_t> data) override;

  // Restricts the known signers to `uids` (by default every signer is known).
  void set_known_signers(std::set<cbor::Bytes> uids);
  std::vector<Call> calls() const;

 private:
  mutable std::mutex mu_;
  std::optional<std::set<cbor::Bytes>> known_;
  std::vector<Call> calls_;
};

}  // namespace document_store::fakes

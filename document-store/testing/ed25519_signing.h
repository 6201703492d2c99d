// A real signer and verifier for benchmarks and tests: Ed25519 through
// libsodium over hash ‖ claim, the identity's uid being its public key.
#pragma once

#include <sodium.h>

#include <array>

#include "document-store/signing.h"

namespace document_store::fakes {

class Ed25519Signer final : public Signer {
 public:
  Ed25519Signer();
  ~Ed25519Signer() override;

  // The public key, which serves as the identity's uid.
  cbor::Bytes uid() const { return cbor::Bytes(public_key_.begin(), public_key_.end()); }

  std::expected<Signature, std::string> sign(std::span<const std::uint8_t> uid, const Hash& hash,
                                             std::span<const std::uint8_t> claim) override;

 private:
  std::array<std::uint8_t, crypto_sign_PUBLICKEYBYTES> public_key_{};
  std::array<std::uint8_t, crypto_sign_SECRETKEYBYTES> secret_key_{};
};

// Checks hash ‖ claim against the uid taken as the public key.
class Ed25519Verifier final : public Verifier {
 public:
  VerifyOutcome verify(std::span<const std::uint8_t> uid, const Hash& hash, const Signature& signature,
                       std::span<const std::uint8_t> claim, std::span<const std::uint8_t> data) override;
};

}  // namespace document_store::fakes

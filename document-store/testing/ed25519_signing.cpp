/*
 * Signs and checks Ed25519 signatures over one byte string: the version hash followed directly by
 * the claim. Signer and verifier build that string with the same helper, so they agree on its
 * layout. Each signer makes its own random key pair, and the verifier needs no shared state, since
 * it reads the public key out of the uid.
 */
#include "document-store/testing/ed25519_signing.h"

#include <cstdlib>

namespace document_store::fakes {

namespace {

cbor::Bytes signed_message(const Hash& hash, std::span<const std::uint8_t> claim) {
  cbor::Bytes message(hash.span().begin(), hash.span().end());
  message.insert(message.end(), claim.begin(), claim.end());
  return message;
}

}  // namespace

Ed25519Signer::Ed25519Signer() {
  // A return of 1 means libsodium was already initialised, so only a negative result is a failure.
  if (sodium_init() < 0) std::abort();
  crypto_sign_keypair(public_key_.data(), secret_key_.data());
}

Ed25519Signer::~Ed25519Signer() { sodium_memzero(secret_key_.data(), secret_key_.size()); }

std::expected<Signature, std::string> Ed25519Signer::sign(std::span<const std::uint8_t> uid, const Hash& hash,
                                                          std::span<const std::uint8_t> claim) {
  const cbor::Bytes message = signed_message(hash, claim);
  Signature sig;
  // The uid is copied as given and not compared with the key pair, so a signature made under
  // anything but uid() will not verify.
  sig.uid.assign(uid.begin(), uid.end());
  sig.algo = "ed25519";
  sig.sign.resize(crypto_sign_BYTES);
  crypto_sign_detached(sig.sign.data(), nullptr, message.data(), message.size(), secret_key_.data());
  return sig;
}

VerifyOutcome Ed25519Verifier::verify(std::span<const std::uint8_t> uid, const Hash& hash,
                                      const Signature& signature, std::span<const std::uint8_t> claim,
                                      std::span<const std::uint8_t>) {
  // libsodium reads fixed-size buffers through bare pointers, so both lengths are checked before
  // the call.
  if (uid.size() != crypto_sign_PUBLICKEYBYTES) return VerifyOutcome::UnknownSigner;
  if (signature.sign.size() != crypto_sign_BYTES) return VerifyOutcome::Invalid;
  const cbor::Bytes message = signed_message(hash, claim);
  return crypto_sign_verify_detached(signature.sign.data(), message.data(), message.size(), uid.data()) == 0
             ? VerifyOutcome::Valid
             : VerifyOutcome::Invalid;
}

}  // namespace document_store::fakes

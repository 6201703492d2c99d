/*
 * Seals bytes under a key-encryption key with XChaCha20-Poly1305 and opens a wrapped master again,
 * storing neither nonce nor associated data in the output, so the caller must hand unwrap the very
 * ones encrypt was given.
 */
#include "keyslots/internal/wrap.h"

#include "common/aead.h"

namespace keyslots::wrap {

namespace aead = common::crypto::aead;

std::vector<std::uint8_t> encrypt(std::span<const std::uint8_t, 32> kek, std::span<const std::uint8_t, kNonceSize> nonce,
                                  std::span<const std::uint8_t> plaintext, std::span<const std::uint8_t> aad) {
  std::vector<std::uint8_t> out(plaintext.size() + aead::kTagSize);
  aead::xchacha_seal(kek, nonce, aad, plaintext, out);
  return out;
}

std::expected<Master, Error> unwrap(std::span<const std::uint8_t, 32> kek, std::span<const std::uint8_t, kNonceSize> nonce,
                                    std::span<const std::uint8_t> wrapped, std::span<const std::uint8_t> aad) {
  // Checked first because the subtraction below would wrap around for fewer than 16 bytes; 48
  // bytes give a 32-byte plaintext.
  if (wrapped.size() < aead::kTagSize) return std::unexpected(Error::wrong_secret());
  SecretBytes plain(wrapped.size() - aead::kTagSize);
  if (!aead::xchacha_open(kek, nonce, aad, wrapped, plain.span())) return std::unexpected(Error::wrong_secret());
  // Reached only once the tag has verified, so a wrong key never shows up as a wrong length.
  if (plain.size() != Master::kSize) return std::unexpected(Error::invalid("wrapped master has wrong length"));
  return Master(std::span<const std::uint8_t, Master::kSize>(plain.data(), Master::kSize));
}

}  // namespace keyslots::wrap

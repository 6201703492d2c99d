/*
 * Derives a key per label from one 32-byte master with HKDF, and seals small secrets under such
 * keys. seal draws a random nonce and writes it at the front of the blob, where open reads it
 * back. The caller therefore has to supply only the same label and associated data again.
 */
#include "keyslots/master.h"

#include "common/aead.h"
#include "common/crypto.h"
#include "common/kdf.h"

namespace keyslots {

namespace aead = common::crypto::aead;
namespace kdf = common::crypto::kdf;

namespace {
constexpr std::string_view kSubkeyInfo = "quon-at-rest-v1:";
}

Master Master::random() {
  Key32 k;
  common::crypto::random_bytes(k.span());
  return Master(k.span());
}

Key32 Master::subkey(std::string_view label) const {
  return kdf::hkdf_sha256({}, key_.span(), kSubkeyInfo, label);
}

std::vector<std::uint8_t> Master::seal(std::string_view label, std::span<const std::uint8_t> aad,
                                       std::span<const std::uint8_t> plaintext) const {
  // Room for nonce, ciphertext and tag: a 32-byte plaintext gives 72 bytes. nonce is a view of the
  // first 24, so filling it writes into the blob.
  std::vector<std::uint8_t> blob(kSealOverhead + plaintext.size());
  auto nonce = std::span<std::uint8_t>(blob).first<aead::kXNonceSize>();
  common::crypto::random_bytes(nonce);
  Key32 key = subkey(label);
  aead::xchacha_seal(key.span(), nonce, aad, plaintext, std::span<std::uint8_t>(blob).subspan(aead::kXNonceSize));
  return blob;
}

std::expected<SecretBytes, Error> Master::open(std::string_view label, std::span<const std::uint8_t> aad,
                                               std::span<const std::uint8_t> blob) const {
  // Guards the subtraction and the fixed-size nonce view below; exactly 40 bytes are accepted and
  // stand for an empty plaintext.
  if (blob.size() < kSealOverhead) return std::unexpected(Error::invalid("sealed blob too short"));
  Key32 key = subkey(label);
  SecretBytes plain(blob.size() - kSealOverhead);
  if (!aead::xchacha_open(key.span(), blob.first<aead::kXNonceSize>(), aad, blob.subspan(aead::kXNonceSize),
                          plain.span())) {
    return std::unexpected(Error::wrong_secret());
  }
  return plain;
}

}  // namespace keyslots

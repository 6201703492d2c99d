#include "keyslots/master.h"

#include "keyslots/aead.h"
#include "keyslots/kdf.h"
#include "keyslots/random.h"

namespace keyslots {

namespace {
constexpr std::string_view kSubkeyInfo = "quon-at-rest-v1:";
}

Master Master::random() {
  Key32 k;
  os_random(k.span());
  return Master(k.span());
}

Key32 Master::subkey(std::string_view label) const {
  return kdf::hkdf_sha256({}, key_.span(), kSubkeyInfo, label);
}

std::vector<std::uint8_t> Master::seal(std::string_view label, std::span<const std::uint8_t> aad,
                                       std::span<const std::uint8_t> plaintext) const {
  std::vector<std::uint8_t> blob(kSealOverhead + plaintext.size());
  auto nonce = std::span<std::uint8_t>(blob).first<aead::kXNonceSize>();
  os_random(nonce);
  Key32 key = subkey(label);
  aead::xchacha_seal(key.span(), nonce, aad, plaintext, std::span<std::uint8_t>(blob).subspan(aead::kXNonceSize));
  return blob;
}

std::expected<SecretBytes, Error> Master::open(std::string_view label, std::span<const std::uint8_t> aad,
                                               std::span<const std::uint8_t> blob) const {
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

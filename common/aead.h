// Authenticated encryption: XChaCha20-Poly1305 and ChaCha20-Poly1305 (RFC 8439).
//
// XChaCha20-Poly1305 is computed as its construction defines it: HChaCha20
// (libsodium) turns the key and the first 16 nonce bytes into a subkey, and
// ChaCha20-Poly1305 (OpenSSL, which uses the CPU's vector units) runs under
// that subkey with the nonce 0x00000000 followed by the last 8 nonce bytes.
// The bytes are identical to libsodium's crypto_aead_xchacha20poly1305_ietf.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace common::crypto::aead {

inline constexpr std::size_t kKeySize = 32;
inline constexpr std::size_t kTagSize = 16;
inline constexpr std::size_t kXNonceSize = 24;
inline constexpr std::size_t kNonceSize = 12;
// RFC 8439's limit on one message: 2^38 - 64 bytes.
inline constexpr std::uint64_t kMaxMessage = (std::uint64_t{1} << 38) - 64;

// ChaCha20-Poly1305 over one reusable OpenSSL context, for callers that seal
// many messages (file chunks). Input and output may be the same buffer.
class ChaCha20Poly1305 {
 public:
  ChaCha20Poly1305();
  ~ChaCha20Poly1305();
  ChaCha20Poly1305(const ChaCha20Poly1305&) = delete;
  ChaCha20Poly1305& operator=(const ChaCha20Poly1305&) = delete;

  // Writes in.size() bytes of ciphertext to `out` and the tag to `tag`.
  void seal(std::span<const std::uint8_t, kKeySize> key, std::span<const std::uint8_t, kNonceSize> nonce,
            std::span<const std::uint8_t> aad, std::span<const std::uint8_t> in, std::uint8_t* out,
            std::span<std::uint8_t, kTagSize> tag);
  // Decrypts into `out` (in.size() bytes); false when the tag does not verify,
  // in which case `out` holds nothing of use and is zeroed.
  [[nodiscard]] bool open(std::span<const std::uint8_t, kKeySize> key,
                          std::span<const std::uint8_t, kNonceSize> nonce, std::span<const std::uint8_t> aad,
                          std::span<const std::uint8_t> in, std::span<const std::uint8_t, kTagSize> tag,
                          std::uint8_t* out);

 private:
  void* ctx_;
};

// XChaCha20-Poly1305: `out` receives ciphertext || tag (plaintext.size() + 16
// bytes). A plaintext of kMaxMessage bytes or more ends the process with
// "XChaCha20-Poly1305 encrypt cannot fail".
void xchacha_seal(std::span<const std::uint8_t, kKeySize> key, std::span<const std::uint8_t, kXNonceSize> nonce,
                  std::span<const std::uint8_t> aad, std::span<const std::uint8_t> plaintext,
                  std::span<std::uint8_t> out);

// Opens ciphertext || tag into `out` (sealed.size() - 16 bytes); false when
// the sealed input is shorter than a tag or the tag does not verify.
[[nodiscard]] bool xchacha_open(std::span<const std::uint8_t, kKeySize> key,
                                std::span<const std::uint8_t, kXNonceSize> nonce, std::span<const std::uint8_t> aad,
                                std::span<const std::uint8_t> sealed, std::span<std::uint8_t> out);

}  // namespace common::crypto::aead

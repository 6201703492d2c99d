// Wrapping a master under a slot's key-encryption key.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <vector>

#include "keyslots/error.h"
#include "keyslots/master.h"

namespace keyslots::wrap {

inline constexpr std::size_t kNonceSize = 24;
inline constexpr std::size_t kWrappedSize = Master::kSize + 16;

// XChaCha20-Poly1305 of `plaintext` under `kek`: ciphertext || tag. With the
// 32-byte master as plaintext the result is 48 bytes.
std::vector<std::uint8_t> encrypt(std::span<const std::uint8_t, 32> kek, std::span<const std::uint8_t, kNonceSize> nonce,
                                  std::span<const std::uint8_t> plaintext, std::span<const std::uint8_t> aad);

// The master inside `wrapped`: WrongSecret when the tag does not verify,
// Invalid "wrapped master has wrong length" when the plaintext is not 32 bytes.
std::expected<Master, Error> unwrap(std::span<const std::uint8_t, 32> kek, std::span<const std::uint8_t, kNonceSize> nonce,
                                    std::span<const std::uint8_t> wrapped, std::span<const std::uint8_t> aad);

}  // namespace keyslots::wrap

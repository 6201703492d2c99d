// HMAC-SHA256 (RFC 2104) and HKDF-SHA256 (RFC 5869) with a 32-byte output,
// which is always a single expand block: OKM = HMAC(PRK, info || 0x01).
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "common/secret.h"

namespace common::crypto::kdf {

Key32 hmac_sha256(std::span<const std::uint8_t> key, std::span<const std::uint8_t> message);

// HKDF-SHA256 with info = info_prefix || info_label (no separator). An empty
// salt is the RFC's "no salt", the same as 32 zero bytes.
Key32 hkdf_sha256(std::span<const std::uint8_t> salt, std::span<const std::uint8_t> ikm,
                  std::string_view info_prefix, std::string_view info_label = {});

}  // namespace common::crypto::kdf

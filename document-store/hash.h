// Hash: the 32-byte SHA-256 that names document versions, roots and parents.
// The type itself lives in common/ (shared with files and backups); the
// document model uses it under its own names.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "common/hash.h"

namespace document_store {

using Hash = common::Hash;
using HashParseError = common::HashParseError;

// Two lower-case hex digits per byte, high nibble first; "" for no bytes.
std::string bytes_to_lower_hex(std::span<const std::uint8_t> bytes);

}  // namespace document_store

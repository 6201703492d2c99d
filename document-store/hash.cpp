/*
 * Hands the byte-to-hex conversion to the encoder in common/.
 */
#include "document-store/hash.h"

#include "common/hex.h"

namespace document_store {

std::string bytes_to_lower_hex(std::span<const std::uint8_t> bytes) {
  return common::hex_encode(bytes);
}

}  // namespace document_store

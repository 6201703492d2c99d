// Helpers shared by the document-store tests: hex in, hex out.
#pragma once

#include <cctype>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "common/hex.h"

namespace document_store::testing_util {

// Bytes from hex text; blanks are ignored so vectors can be written grouped.
inline std::vector<std::uint8_t> unhex(std::string_view text) {
  std::string compact;
  for (char c : text) {
    if (!std::isspace(static_cast<unsigned char>(c))) compact.push_back(c);
  }
  auto bytes = common::hex_decode(compact);
  if (!bytes) throw std::invalid_argument("bad hex in test vector");
  return *bytes;
}

inline std::string hex(const std::vector<std::uint8_t>& bytes) { return common::hex_encode(bytes); }

}  // namespace document_store::testing_util

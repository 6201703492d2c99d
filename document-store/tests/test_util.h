// Helpers shared by the document-store tests: hex in, hex out.
#pragma once

#include <cctype>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <initializer_list>
#include <string_view>
#include <utility>
#include <vector>

#include "common/hex.h"
#include "document-store/internal/json.h"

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

// CBOR from JSON text; {"__buf": hex} gives a byte string. Object members
// come out ordered by key.
inline cbor::Value V(std::string_view json_text) {
  auto v = json_string_to_cbor(json_text);
  if (!v) throw std::invalid_argument(v.error().message());
  return *v;
}

// A map with the entries in the order given.
inline cbor::Value M(std::initializer_list<std::pair<cbor::Value, cbor::Value>> entries) {
  cbor::Map m;
  for (const auto& [k, v] : entries) m.emplace_back(k, v);
  return cbor::Value(std::move(m));
}

// Values built inline in a test's table.
inline cbor::Value map(cbor::Map m) { return cbor::Value(std::move(m)); }
inline cbor::Value arr(cbor::Array a) { return cbor::Value(std::move(a)); }

// One-byte signers, for the tables of rule checks.
inline const cbor::Bytes kAlice{0xa1};
inline const cbor::Bytes kBob{0xb0};

// The first integer past 64 bits.
inline const cbor::i128 kTwo64 = static_cast<cbor::i128>(1) << 64;

}  // namespace document_store::testing_util

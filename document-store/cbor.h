// Canonical CBOR of the document model: the one encoding whose bytes are
// hashed, signed, logged and synced. Built on common::cbor (the program's
// only codec); this header adds the size limit and the error type.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>

#include "common/cbor.h"

namespace document_store {

namespace cbor = common::cbor;

// Canonical bytes may be at most this long (2^24), inclusive.
inline constexpr std::size_t kMaxCanonicalSize = 16'777'216;

struct CborError {
  enum class Kind { Serialize, Encode, Decode, Oversized };

  Kind kind = Kind::Encode;
  std::string text;         // Serialize, Encode, Decode: the cause
  std::uint64_t size = 0;   // Oversized: the encoded length

  static CborError serialize(std::string text) { return {Kind::Serialize, std::move(text), 0}; }
  static CborError encode(std::string text) { return {Kind::Encode, std::move(text), 0}; }
  static CborError decode(std::string text) { return {Kind::Decode, std::move(text), 0}; }
  static CborError oversized(std::uint64_t size) { return {Kind::Oversized, {}, size}; }

  std::string message() const;
  bool operator==(const CborError&) const = default;
};

// canonicalize(value): every map sorted by the encoded bytes of its keys
// (stable, duplicates kept in input order), recursively; arrays and tags
// keep their order. The codec's own function, named here so that calls
// from this namespace and calls found through the argument's namespace
// are one and the same.
using common::cbor::canonicalize;

// The canonical encoding of `value`, refused with Oversized when it is
// longer than kMaxCanonicalSize. The whole value is encoded before the
// length is checked.
std::expected<cbor::Bytes, CborError> to_canonical_bytes(cbor::Value value);

// Nesting depth as the CBOR reader counts it: scalars 0, every array, map
// and tag one level more than its deepest child. Walks without recursion,
// so it is safe on values of any depth.
std::size_t nesting_depth(const cbor::Value& value);

}  // namespace document_store

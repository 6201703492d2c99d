/*
 * Encodes values as canonical CBOR under a size limit, words the errors, and measures how deeply a
 * value nests. The size limit and the depth measure are independent: encoding here does not check
 * depth, so a caller wanting a depth limit must compare nesting_depth itself.
 */
#include "document-store/cbor.h"

#include <fmt/format.h>

#include <algorithm>
#include <utility>
#include <vector>

namespace document_store {

std::string CborError::message() const {
  switch (kind) {
    case Kind::Serialize: return fmt::format("serialize: {}", text);
    case Kind::Encode: return fmt::format("encode: {}", text);
    case Kind::Decode: return fmt::format("decode: {}", text);
    case Kind::Oversized:
      return fmt::format("encoded payload exceeds {} bytes ({} bytes)", kMaxCanonicalSize, size);
  }
  return {};
}

std::expected<cbor::Bytes, CborError> to_canonical_bytes(cbor::Value value) {
  cbor::Bytes out = cbor::encode_canonical(value);
  // The size is known only once the whole value is encoded; exactly kMaxCanonicalSize bytes still
  // passes.
  if (out.size() > kMaxCanonicalSize) return std::unexpected(CborError::oversized(out.size()));
  return out;
}

// A scalar gives 0, an empty array 1, and a tag around [1] gives 2, since a tag counts as a level.
std::size_t nesting_depth(const cbor::Value& value) {
  // Depth-first walk over an explicit stack of (value, depth of that value's
  // container level).
  std::size_t deepest = 0;
  // Holds pointers into value, which must stay unchanged during the walk.
  std::vector<std::pair<const cbor::Value*, std::size_t>> stack;
  stack.emplace_back(&value, 0);
  while (!stack.empty()) {
    auto [v, above] = stack.back();
    stack.pop_back();
    switch (v->kind()) {
      case cbor::Value::Kind::Array:
        deepest = std::max(deepest, above + 1);
        for (const auto& e : v->as_array()) stack.emplace_back(&e, above + 1);
        break;
      case cbor::Value::Kind::Map:
        deepest = std::max(deepest, above + 1);
        // Keys are walked too, as a key may itself be a container.
        for (const auto& [k, val] : v->as_map()) {
          stack.emplace_back(&k, above + 1);
          stack.emplace_back(&val, above + 1);
        }
        break;
      case cbor::Value::Kind::Tag:
        deepest = std::max(deepest, above + 1);
        stack.emplace_back(&v->as_tag().inner(), above + 1);
        break;
      default:
        break;
    }
  }
  return deepest;
}

}  // namespace document_store

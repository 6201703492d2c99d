// Reading record bodies out of decoded CBOR values, with texts that name the
// field at fault: "missing field `x`", "duplicate field `x`", "invalid type:
// {found}, expected {wanted}".
#pragma once

#include <cstdint>
#include <expected>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "common/cbor.h"
#include "common/text.h"

namespace backup::body {

using common::cbor::Value;
template <typename T>
using Read = std::expected<T, std::string>;

// What was found, as the texts name it: "integer `5`", "string \"a\"",
// "byte array", "sequence", "map", "boolean `true`", "null", ...
using common::describe;

Read<std::uint64_t> read_u64(const Value& v);
Read<std::vector<std::uint8_t>> read_bytes(const Value& v);
Read<std::string> read_text(const Value& v);

// The known entries of a map by name, each at most once; other keys are
// skipped.
class Fields {
 public:
  // `wanted` names the record in the text for a value that is not a map.
  static Read<Fields> of(const Value& v, std::string_view wanted, std::initializer_list<std::string_view> known);
  // The value, or "missing field `{name}`".
  Read<const Value*> need(std::string_view name) const;

 private:
  std::vector<std::pair<std::string_view, const Value*>> found_;
};

}  // namespace backup::body

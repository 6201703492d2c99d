// Reading records out of decoded CBOR values, with fault texts that name the
// record's fields ("missing field `slots`", "duplicate field `id`",
// "invalid type: string \"x\", expected u32"). Shared by the readers of the
// key-slot, credential and pin files.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/cbor.h"
#include "common/text.h"

namespace keyslots::cbor_read {

using common::cbor::Value;
template <typename T>
using Read = std::expected<T, std::string>;

// The value under any tags in front of it.
const Value& untagged(const Value& v);

// What was found, as the fault texts name it: "integer `5`", "string \"a\"",
// "byte array", "sequence", "map", ...
using common::describe;
// "invalid type: {found}, expected {wanted}"
std::string invalid_type(const Value& v, std::string_view wanted);

Read<std::uint32_t> read_u32(const Value& v);
Read<std::uint64_t> read_u64(const Value& v);
Read<std::vector<std::uint8_t>> read_bytes(const Value& v);
Read<std::string> read_text(const Value& v);

// Applies `read` to a found value, passing a fault through (std::expected
// has no and_then in this standard library).
template <typename F>
auto then(const Read<const Value*>& found, F&& read) -> decltype(read(**found)) {
  if (!found) return std::unexpected(found.error());
  return read(**found);
}

// The entries of a map by name. A known name given twice is a fault; other
// names are kept aside in order (and may be ignored).
class Fields {
 public:
  using List = std::vector<std::pair<std::string_view, const Value*>>;

  // `wanted` names the record in the fault for a value that is not a map.
  static Read<Fields> of(const Value& v, std::string_view wanted, std::span<const std::string_view> known);

  const Value* find(std::string_view name) const;
  // The value, or "missing field `{name}`".
  Read<const Value*> need(std::string_view name) const;
  const List& others() const { return others_; }

 private:
  List known_;
  List others_;
};

}  // namespace keyslots::cbor_read

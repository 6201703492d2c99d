/*
 * Turns decoded CBOR values into integers, byte strings, texts and record fields, or into a text
 * saying what did not fit. Each reader strips the tags and checks the type before it takes the
 * value. A record is first indexed with Fields::of; need() then hands out single values for the
 * read functions to convert.
 */
#include "backup/internal/body.h"

#include <fmt/format.h>

#include "backup/text.h"

namespace backup::body {

namespace cbor = common::cbor;

namespace {

// Tags in front of a value are looked through.
const Value& untagged(const Value& v) {
  const Value* p = &v;
  while (p->is_tag()) p = &p->as_tag().inner();
  return *p;
}

std::string invalid_type(const Value& v, std::string_view wanted) {
  return fmt::format("invalid type: {}, expected {}", describe(v), wanted);
}

}  // namespace

Read<std::uint64_t> read_u64(const Value& raw) {
  const Value& v = untagged(raw);
  if (!v.is_integer()) return std::unexpected(invalid_type(v, "u64"));
  // Held in 128 bits so both bounds are checked before narrowing: -1 is refused,
  // 18446744073709551615 passes.
  cbor::i128 n = v.as_integer();
  if (n < 0 || n > static_cast<cbor::i128>(UINT64_MAX)) {
    return std::unexpected(fmt::format("invalid value: integer `{}`, expected u64", cbor::to_string(n)));
  }
  return static_cast<std::uint64_t>(n);
}

Read<std::vector<std::uint8_t>> read_bytes(const Value& raw) {
  const Value& v = untagged(raw);
  if (!v.is_bytes()) return std::unexpected(invalid_type(v, "a byte string"));
  return v.as_bytes();
}

Read<std::string> read_text(const Value& raw) {
  const Value& v = untagged(raw);
  if (!v.is_text()) return std::unexpected(invalid_type(v, "a string"));
  return v.as_text();
}

Read<Fields> Fields::of(const Value& raw, std::string_view wanted, std::initializer_list<std::string_view> known) {
  const Value& v = untagged(raw);
  if (!v.is_map()) return std::unexpected(invalid_type(v, wanted));
  Fields f;
  for (const auto& [key, value] : v.as_map()) {
    const Value& k = untagged(key);
    if (!k.is_text()) continue;
    for (std::string_view name : known) {
      if (k.as_text() != name) continue;
      // Only known names are checked for repeats; an unknown key may occur twice.
      for (const auto& [seen, _] : f.found_) {
        if (seen == name) return std::unexpected(fmt::format("duplicate field `{}`", name));
      }
      // Neither the name nor the value is copied, so the map and the caller's name strings must
      // outlive the Fields.
      f.found_.emplace_back(name, &value);
    }
  }
  return f;
}

Read<const Value*> Fields::need(std::string_view name) const {
  for (const auto& [n, v] : found_) {
    if (n == name) return v;
  }
  return std::unexpected(fmt::format("missing field `{}`", name));
}

}  // namespace backup::body

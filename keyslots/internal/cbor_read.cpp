/*
 * Converts decoded CBOR values into integers, byte strings, text and map entries by name, or into
 * a fault text when the value has another shape. Each reader strips tags first, then checks the
 * type, then copies the content out. Fields copies nothing: its names and pointers refer into the
 * map it was made from, so that value must outlive it and what it hands out.
 */
#include "keyslots/internal/cbor_read.h"

#include <fmt/format.h>

#include <algorithm>

namespace keyslots::cbor_read {

namespace cbor = common::cbor;

const Value& untagged(const Value& v) {
  const Value* p = &v;
  while (p->is_tag()) p = &p->as_tag().inner();
  return *p;
}

std::string invalid_type(const Value& v, std::string_view wanted) {
  return fmt::format("invalid type: {}, expected {}", describe(v), wanted);
}

namespace {

template <typename T>
Read<T> read_unsigned(const Value& raw, std::string_view name, cbor::u128 max) {
  const Value& v = untagged(raw);
  if (!v.is_integer()) return std::unexpected(invalid_type(v, name));
  cbor::i128 n = v.as_integer();
  // The range is checked in 128 bits, before the narrowing cast. For u32, 4294967296 is refused
  // here, while the cast alone would turn it into 0.
  if (n < 0 || static_cast<cbor::u128>(n) > max) {
    return std::unexpected(fmt::format("invalid value: integer `{}`, expected {}", cbor::to_string(n), name));
  }
  return static_cast<T>(n);
}

}  // namespace

Read<std::uint32_t> read_u32(const Value& v) { return read_unsigned<std::uint32_t>(v, "u32", 0xFFFFFFFFu); }

Read<std::uint64_t> read_u64(const Value& v) {
  return read_unsigned<std::uint64_t>(v, "u64", 0xFFFFFFFFFFFFFFFFull);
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

Read<Fields> Fields::of(const Value& raw, std::string_view wanted, std::span<const std::string_view> known) {
  const Value& v = untagged(raw);
  if (!v.is_map()) return std::unexpected(invalid_type(v, wanted));
  Fields f;
  for (const auto& [raw_key, value] : v.as_map()) {
    const Value& key = untagged(raw_key);
    // One key that is not text fails the whole map, even though unknown text names are accepted.
    if (!key.is_text()) return std::unexpected(invalid_type(key, "field identifier"));
    const std::string& name = key.as_text();
    if (std::find(known.begin(), known.end(), name) != known.end()) {
      // Searches the known entries gathered so far. Unknown names skip this check, so one given
      // twice is listed twice in others_.
      if (f.find(name) != nullptr) return std::unexpected(fmt::format("duplicate field `{}`", name));
      // The value is kept with its tags; the read functions strip them later.
      f.known_.emplace_back(name, &value);
    } else {
      f.others_.emplace_back(name, &value);
    }
  }
  return f;
}

const Value* Fields::find(std::string_view name) const {
  for (const auto& [n, v] : known_) {
    if (n == name) return v;
  }
  return nullptr;
}

Read<const Value*> Fields::need(std::string_view name) const {
  const Value* v = find(name);
  if (v == nullptr) return std::unexpected(fmt::format("missing field `{}`", name));
  return v;
}

}  // namespace keyslots::cbor_read

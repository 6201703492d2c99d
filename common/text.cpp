/*
 * Turns untrusted or binary values into text fit for error messages, and checks bytes for UTF-8.
 * Describing a CBOR text goes through the quoting function, so its control characters come out
 * escaped.
 */
#include "common/text.h"

#include <cstring>

#include <fmt/format.h>

#include "common/cbor.h"

namespace common {

std::string debug_quote(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out.push_back('"');
  for (char c : text) {
    // Where char is signed, a byte such as 0xc3 is negative and would pass the `< 0x20` test;
    // unsigned, it is 195 and is kept.
    const auto b = static_cast<unsigned char>(c);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      case '\n': out += "\\n"; break;
      case '\0': out += "\\0"; break;
      default:
        if (b < 0x20 || b == 0x7f) {
          out += fmt::format("\\u{{{:x}}}", b);
        } else {
          out.push_back(c);
        }
    }
  }
  out.push_back('"');
  return out;
}

std::string describe(const cbor::Value& v) {
  using Kind = cbor::Value::Kind;
  switch (v.kind()) {
    case Kind::Integer: return fmt::format("integer `{}`", cbor::to_string(v.as_integer()));
    case Kind::Bytes: return "byte array";
    case Kind::Float: return fmt::format("floating point `{}`", v.as_float());
    case Kind::Text: return "string " + debug_quote(v.as_text());
    case Kind::Bool: return fmt::format("boolean `{}`", v.as_bool());
    case Kind::Null: return "null";
    case Kind::Simple: return fmt::format("simple value `{}`", v.as_simple().value);
    case Kind::Array: return "sequence";
    case Kind::Map: return "map";
    case Kind::Tag: return "tagged value";
  }
  // Reached only by a kind outside the enumerators above.
  return "value";
}

bool is_utf8(std::span<const std::uint8_t> s) {
  std::size_t i = 0;
  while (i < s.size()) {
    // ASCII runs, eight bytes at a time.
    while (i + 8 <= s.size()) {
      std::uint64_t word;
      std::memcpy(&word, s.data() + i, 8);
      // The mask picks the top bit of each byte. A hit leaves i at the start of the block, and the
      // code below steps through it one character at a time.
      if (word & 0x8080808080808080ULL) break;
      i += 8;
    }
    if (i >= s.size()) break;
    std::uint8_t c = s[i];
    if (c < 0x80) {
      ++i;
      continue;
    }
    std::size_t len;
    std::uint32_t cp;
    if ((c & 0xe0) == 0xc0) {
      len = 2;
      cp = c & 0x1f;
    } else if ((c & 0xf0) == 0xe0) {
      len = 3;
      cp = c & 0x0f;
    } else if ((c & 0xf8) == 0xf0) {
      len = 4;
      cp = c & 0x07;
    } else {
      // A continuation byte in lead position (0x80 to 0xbf), or 0xf8 and above.
      return false;
    }
    if (i + len > s.size()) return false;
    for (std::size_t k = 1; k < len; ++k) {
      if ((s[i + k] & 0xc0) != 0x80) return false;
      // Each continuation adds six bits: c3 a9 gives 0x03, then 0x03 << 6 | 0x29 = 0xe9.
      cp = (cp << 6) | (s[i + k] & 0x3f);
    }
    // Overlong forms, surrogates and values past U+10FFFF are not UTF-8.
    if ((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000) ||
        cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) {
      return false;
    }
    i += len;
  }
  return true;
}

bool is_utf8(std::string_view text) {
  return is_utf8(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

}  // namespace common

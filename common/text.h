// Text helpers shared by error messages across modules.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace common {

namespace cbor {
class Value;
}  // namespace cbor

// `text` as a quoted string literal, the way debug forms of errors and
// values show text: double quotes around it, backslash escapes for a double
// quote, a backslash and control characters (\t, \r, \n, \0, others as
// \u{1b}); every other byte kept as it is.
std::string debug_quote(std::string_view text);

// Whether the bytes are well-formed UTF-8: no stray or missing continuation
// bytes, no overlong forms, no surrogates, nothing past U+10FFFF.
bool is_utf8(std::span<const std::uint8_t> bytes);
bool is_utf8(std::string_view text);

// What a CBOR value is, as the readers of stored records name it in their
// "invalid type: {}, expected {}" errors: integer `5`, byte array, floating
// point `1.5`, string "a" (quoted as debug_quote quotes it, so that a text
// read from a file cannot break the line), boolean `true`, null, simple
// value `16`, sequence, map, tagged value.
std::string describe(const cbor::Value& v);

}  // namespace common

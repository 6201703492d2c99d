// Text helpers shared by error messages across modules.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace common {

// `text` as a quoted string literal, the way debug forms of errors and
// values show text: double quotes around it, backslash escapes for a double
// quote, a backslash and control characters (\t, \r, \n, \0, others as
// \u{1b}); every other byte kept as it is.
std::string debug_quote(std::string_view text);

// Whether the bytes are well-formed UTF-8: no stray or missing continuation
// bytes, no overlong forms, no surrogates, nothing past U+10FFFF.
bool is_utf8(std::span<const std::uint8_t> bytes);
bool is_utf8(std::string_view text);

}  // namespace common

// Text helpers of the backend's handlers: the White_Space trim, lengths in
// Unicode scalar values and truncation with an ellipsis. The debug-quoted
// form of a text that error messages show is common::debug_quote.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace ostrel_backend::text {

// Whether `c` has the Unicode White_Space property: tab to carriage return,
// space, U+0085, U+00A0, U+1680, U+2000 to U+200A, U+2028, U+2029, U+202F,
// U+205F and U+3000. Narrower and wider than isspace on purpose.
bool is_white_space(char32_t c);

// `text` without White_Space characters at either end; inner ones stay.
// A malformed byte counts as one character that is not white space.
std::string_view trim(std::string_view text);

// The number of Unicode scalar values of a UTF-8 text (a malformed byte
// counts as one).
std::size_t char_count(std::string_view text);

// `text` when it has at most `max_chars` characters; else its first
// `max_chars` characters followed by "…" (cut between characters, never
// inside one).
std::string truncate(std::string_view text, std::size_t max_chars);

}  // namespace ostrel_backend::text

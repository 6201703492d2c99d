// Small text helpers for error messages of the document model.
#pragma once

#include <string>
#include <string_view>

namespace document_store {

// `text` as a quoted string literal, the way error debug forms show their
// payload: double quotes around it, and backslash escapes for a double quote,
// a backslash and control characters (\t, \r, \n, \0, others as \u{..}).
std::string debug_quote(std::string_view text);

}  // namespace document_store

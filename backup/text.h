// The text forms the backup code prints inside its messages: a record as
// `Name { key: value, ... }` and a text in double quotes with its special
// characters escaped. One formatter, so every message words them alike.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace backup::text {

// "\"a\\\"b\"": the text in double quotes; backslash, quote, tab, CR and LF
// as \\ \" \t \r \n, NUL as \0, other control characters as \u{hex}.
std::string quoted(std::string_view s);

// "Name { k1: v1, k2: v2 }" with the values as given; "Name" alone without
// pairs.
std::string pair_list(std::string_view name, const std::vector<std::pair<std::string_view, std::string>>& pairs);

}  // namespace backup::text

// The app origin's reduction of a requested URL path to a key of the asset
// table, and the order in which keys are tried.
#pragma once

#include <array>
#include <string>
#include <string_view>

namespace shell {

// The key for a request path (with any query or fragment): cut at the first
// '?' or '#', one trailing '/' dropped, percent escapes decoded (bytes that
// are not UTF-8 become U+FFFD), one leading '/' stripped, empty meaning
// "index.html"; the key is that text behind one '/'.
std::string asset_key(std::string_view request_path);

// The keys tried for a request, in order: the key itself, with ".html", with
// "/index.html", and the entry document.
std::array<std::string, 4> lookup_candidates(std::string_view request_path);

}  // namespace shell

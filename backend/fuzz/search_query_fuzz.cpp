// A search query as the web UI sends it: any text. Its terms are non-empty
// slices of the query, in order and apart, made only of letters and digits;
// nothing between them is one; and the MATCH text quotes each term, so no
// double quote of the query reaches the index's query syntax.
#include <unicode/utf8.h>

#include <string>

#include "backend/search/search.h"
#include "common/fuzz/fuzz.h"

namespace search = ostrel_backend::search;

namespace {

// Whether bytes [from, to) of `text` hold a term character.
bool any_term_char(std::string_view text, std::size_t from, std::size_t to, bool all) {
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
  auto i = static_cast<std::int32_t>(from);
  const auto end = static_cast<std::int32_t>(to);
  while (i < end) {
    UChar32 c = 0;
    U8_NEXT(bytes, i, end, c);
    const bool term = c >= 0 && search::is_term_char(static_cast<char32_t>(c));
    if (all && !term) return false;
    if (!all && term) return true;
  }
  return all;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view query(reinterpret_cast<const char*>(data), size);
  std::size_t last = 0;
  std::string expected;
  for (std::string_view term : search::query_tokens(query)) {
    FUZZ_CHECK(!term.empty());
    const auto at = static_cast<std::size_t>(term.data() - query.data());
    FUZZ_CHECK(term.data() >= query.data() && at + term.size() <= query.size());
    FUZZ_CHECK(at >= last);
    FUZZ_CHECK(!any_term_char(query, last, at, false));
    FUZZ_CHECK(any_term_char(query, at, at + term.size(), true));
    FUZZ_CHECK(term.find('"') == std::string_view::npos);
    last = at + term.size();
    if (!expected.empty()) expected += ' ';
    expected += '"' + std::string(term) + '"';
  }
  FUZZ_CHECK(!any_term_char(query, last, query.size(), false));
  const auto match = search::match_text(query);
  FUZZ_CHECK(match.has_value() == !expected.empty());
  if (match) FUZZ_CHECK(*match == expected + "*");
  return 0;
}

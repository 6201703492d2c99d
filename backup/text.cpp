/*
 * Builds message text; pair_list puts its values in unescaped, so a value that needs quotes has to
 * go through quoted before it is passed in.
 */
#include "backup/text.h"

#include <fmt/format.h>

#include "common/text.h"

namespace backup::text {

std::string quoted(std::string_view s) { return common::debug_quote(s); }

std::string pair_list(std::string_view name, const std::vector<std::pair<std::string_view, std::string>>& pairs) {
  std::string out(name);
  if (pairs.empty()) return out;
  out += " { ";
  for (std::size_t i = 0; i < pairs.size(); ++i) {
    if (i > 0) out += ", ";
    out += pairs[i].first;
    out += ": ";
    out += pairs[i].second;
  }
  out += " }";
  return out;
}

}  // namespace backup::text

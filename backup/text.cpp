#include "backup/text.h"

#include <fmt/format.h>

namespace backup::text {

std::string quoted(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '"':
        out += "\\\"";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\0':
        out += "\\0";
        break;
      default:
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
          out += fmt::format("\\u{{{:x}}}", static_cast<unsigned char>(c));
        } else {
          out += c;
        }
    }
  }
  out += '"';
  return out;
}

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

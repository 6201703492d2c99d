#include "document-store/table_ident.h"

namespace document_store::render_sqlite {

namespace {

bool ascii_alnum(unsigned char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

// The length of the UTF-8 sequence that starts with `lead`, or 1 for a byte
// that cannot start one.
std::size_t sequence_length(unsigned char lead) {
  if (lead >= 0xf0 && lead <= 0xf4) return 4;
  if (lead >= 0xe0) return lead <= 0xef ? 3 : 1;
  if (lead >= 0xc2) return 2;
  return 1;
}

bool continuation(unsigned char c) { return (c & 0xc0) == 0x80; }

}  // namespace

std::string table_ident(std::string_view name) {
  std::string ident;
  ident.reserve(name.size());
  for (std::size_t i = 0; i < name.size();) {
    const auto c = static_cast<unsigned char>(name[i]);
    if (ascii_alnum(c)) {
      ident.push_back(static_cast<char>(c));
      ++i;
      continue;
    }
    ident.push_back('_');
    // One '_' for the whole scalar value; a sequence cut short counts as
    // its lead byte alone.
    std::size_t n = c < 0x80 ? 1 : sequence_length(c);
    if (i + n > name.size()) n = 1;
    for (std::size_t k = 1; k < n; ++k) {
      if (!continuation(static_cast<unsigned char>(name[i + k]))) {
        n = 1;
        break;
      }
    }
    i += n;
  }
  return ident;
}

std::string table_key(std::string_view name) {
  std::string key = table_ident(name);
  for (char& c : key) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return key;
}

}  // namespace document_store::render_sqlite

// File URLs as a dialog or a page may hand them over: whatever the text,
// the parser never fails hard, a path it gives is absolute and free of NUL,
// and the path written back as a URL (every byte but letters, digits, "/",
// "-", "." and "_" escaped) parses to the same path.
#include <string>

#include "backend/files/ingest.h"
#include "common/fuzz/fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)backend::files::looks_like_url(text);
  auto path = backend::files::file_url_to_path(text);
  if (!path) return 0;
  const std::string& native = path->native();
  FUZZ_CHECK(!native.empty() && native[0] == '/');
  FUZZ_CHECK(native.find('\0') == std::string::npos);
  std::string url = "file://";
  for (unsigned char c : native) {
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '/' ||
                       c == '-' || c == '.' || c == '_';
    if (plain) {
      url.push_back(static_cast<char>(c));
    } else {
      static constexpr char kHex[] = "0123456789ABCDEF";
      url += {'%', kHex[c >> 4], kHex[c & 15]};
    }
  }
  auto again = backend::files::file_url_to_path(url);
  FUZZ_CHECK(again.has_value() && *again == *path);
  return 0;
}

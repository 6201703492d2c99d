// The app origin's reduction of a request path to a table key: any bytes a
// page asks for come out as one well-formed UTF-8 key behind one '/', and the
// reduction settles (a key reduces to itself).
#include <string>
#include <string_view>

#include "common/fuzz/fuzz.h"
#include "shell/assets/asset_key.h"

namespace {

bool well_formed_utf8(std::string_view s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  std::size_t i = 0;
  while (i < s.size()) {
    const unsigned char b = p[i];
    std::size_t n;
    if (b < 0x80) n = 0;
    else if (b >= 0xC2 && b <= 0xDF) n = 1;
    else if (b >= 0xE0 && b <= 0xEF) n = 2;
    else if (b >= 0xF0 && b <= 0xF4) n = 3;
    else return false;
    if (i + n >= s.size()) return false;
    unsigned char lo = 0x80, hi = 0xBF;
    if (b == 0xE0) lo = 0xA0;
    if (b == 0xED) hi = 0x9F;
    if (b == 0xF0) lo = 0x90;
    if (b == 0xF4) hi = 0x8F;
    for (std::size_t k = 1; k <= n; ++k) {
      const unsigned char c = p[i + k];
      if (c < (k == 1 ? lo : 0x80) || c > (k == 1 ? hi : 0xBF)) return false;
    }
    i += n + 1;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view request(reinterpret_cast<const char*>(data), size);
  const std::string key = shell::asset_key(request);
  FUZZ_CHECK(key.size() >= 2);
  FUZZ_CHECK(key.front() == '/');
  FUZZ_CHECK(well_formed_utf8(key));
  // Percent signs survive only where they escape nothing; '?' and '#' only
  // when they came from an escape. Either way the key is a fixed point once
  // its escapes and its own leading slash are accounted for: a key with no
  // '%', '?', '#' or trailing '/' reduces to itself.
  if (key.find_first_of("%?#") == std::string::npos && !key.ends_with('/')) {
    FUZZ_CHECK(shell::asset_key(key) == key);
  }
  const auto candidates = shell::lookup_candidates(request);
  FUZZ_CHECK(candidates[0] == key);
  FUZZ_CHECK(candidates[3] == "/index.html");
  return 0;
}

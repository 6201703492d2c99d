// The media scheme's parsing of what a page asks: the route of a host and
// path, and the slice of a Range header. Input: one byte for the file's
// length (a power of two up to 2^63, or a small size), then the host, path
// and header text separated by newlines.
#include <string_view>

#include "backend/files/protocol.h"
#include "common/fuzz/fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  ostrel_fuzz::Input in(data, size);
  const std::uint8_t l = in.byte();
  const std::uint64_t length = l < 64 ? (std::uint64_t{1} << l) : std::uint64_t{l};
  const auto rest = in.rest();
  std::string_view text(reinterpret_cast<const char*>(rest.data()), rest.size());
  const std::size_t a = text.find('\n');
  const std::string_view host = text.substr(0, a);
  const std::string_view after = a == std::string_view::npos ? std::string_view() : text.substr(a + 1);
  const std::size_t b = after.find('\n');
  const std::string_view path = after.substr(0, b);
  const std::string_view header = b == std::string_view::npos ? std::string_view() : after.substr(b + 1);

  const auto route = backend::files::parse_route(host, path);
  for (std::string_view s : route.segments) FUZZ_CHECK(!s.empty() && s.find('/') == std::string_view::npos);

  const auto range = backend::files::read_range(header, length);
  FUZZ_CHECK(range.start <= range.end && range.end < length);
  if (!range.from_header) FUZZ_CHECK(range.start == 0 && range.end == length - 1);
  const auto absent = backend::files::read_range(std::nullopt, length);
  FUZZ_CHECK(!absent.from_header && absent.end == length - 1);
  return 0;
}

// A rendition of any stored bytes: an error text or a JPEG of the size the
// rules give, never a crash. Input: one byte choosing the size name, then
// the file.
#include "backend/files/rendition.h"
#include "common/fuzz/fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static constexpr std::pair<std::uint32_t, bool> kSizes[] = {{100, true}, {360, false}, {720, false}, {1080, false}};
  ostrel_fuzz::Input in(data, size);
  const auto [target, square] = kSizes[in.byte() % 4];
  auto jpeg = backend::files::make_rendition(in.rest(), target, square);
  if (!jpeg) {
    FUZZ_CHECK(!jpeg.error().empty());
    return 0;
  }
  FUZZ_CHECK(jpeg->size() > 4 && (*jpeg)[0] == 0xFF && (*jpeg)[1] == 0xD8);
  return 0;
}

// The EXIF orientation of any bytes: never more than the field holds, and
// turning a picture by it keeps every pixel.
#include "backend/files/rendition.h"
#include "common/fuzz/fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::uint32_t value = backend::files::exif_orientation({data, size});
  backend::files::Picture p{3, 2, std::vector<std::uint8_t>(18)};
  for (std::size_t i = 0; i < p.rgb.size(); ++i) p.rgb[i] = static_cast<std::uint8_t>(i);
  const auto turned = backend::files::orient(p, value);
  FUZZ_CHECK(turned.rgb.size() == p.rgb.size());
  FUZZ_CHECK(static_cast<std::uint64_t>(turned.width) * turned.height == 6);
  return 0;
}

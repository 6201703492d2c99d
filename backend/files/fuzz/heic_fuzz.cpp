// HEIC and HEIF bytes as a user may drop them: the transcoder never fails
// hard, and what it gives is one whole JPEG stream.
#include "backend/files/ingest.h"
#include "common/fuzz/fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto jpeg = backend::files::heic_to_jpeg(std::span<const std::uint8_t>(data, size));
  if (!jpeg) {
    FUZZ_CHECK(jpeg.error().starts_with("heic: "));
    return 0;
  }
  FUZZ_CHECK(jpeg->size() >= 4 && (*jpeg)[0] == 0xff && (*jpeg)[1] == 0xd8);
  FUZZ_CHECK((*jpeg)[jpeg->size() - 2] == 0xff && (*jpeg)[jpeg->size() - 1] == 0xd9);
  return 0;
}

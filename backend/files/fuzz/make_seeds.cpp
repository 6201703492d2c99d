// Writes the generated seeds of the media entry points:
//   fuzz_seeds_backend_files <module>/fuzz/corpus
#include <filesystem>
#include <string>

#include "backend/files/tests/media_samples.h"
#include "common/fuzz/seeds.h"

namespace fs = std::filesystem;
using backend::files::testing::Bytes;
namespace samples = backend::files::testing;

// Takes exactly one argument, the corpus root, and returns 2 for any other count.
int main(int argc, char** argv) {
  if (argc != 2) return 2;
  const fs::path root = argv[1];
  // The rendition fuzzer reads this first byte modulo 4 to choose the size: 0 is the square 100, 1
  // is 360 and 2 is 720, so the three seeds reach different sizes.
  auto with_size = [](std::uint8_t choice, const Bytes& file) {
    Bytes out{choice};
    out.insert(out.end(), file.begin(), file.end());
    return out;
  };
  const Bytes exif = samples::exif_orientation_block(6);
  ostrel_fuzz::write_seed(root, "files_rendition", "jpeg", with_size(1, samples::make_jpeg(24, 16, 6)));
  ostrel_fuzz::write_seed(root, "files_rendition", "png", with_size(0, samples::make_png(20, 12)));
  ostrel_fuzz::write_seed(root, "files_rendition", "webp", with_size(2, samples::make_webp(16, 16)));
  ostrel_fuzz::write_seed(root, "files_exif", "tiff-little", exif);
  ostrel_fuzz::write_seed(root, "files_exif", "tiff-big-long", samples::exif_tiff(true, 4, 1, 8));
  ostrel_fuzz::write_seed(root, "files_exif", "jpeg", samples::make_jpeg(8, 8, 5));
  ostrel_fuzz::write_seed(root, "files_exif", "png", samples::with_png_exif(samples::make_png(4, 4), exif));
  ostrel_fuzz::write_seed(root, "files_exif", "webp", samples::with_webp_exif(samples::make_webp(4, 4), exif));
  // The route fuzzer turns this first byte into the file length: below 64 it is a power of two,
  // from 64 on the number itself.
  auto text = [](std::uint8_t length, std::string_view s) {
    Bytes out{length};
    out.insert(out.end(), s.begin(), s.end());
    return out;
  };
  // 23 gives 2^23 = 8388608 bytes, so a range from 9000000 starts past the end.
  ostrel_fuzz::write_seed(root, "files_media_route", "video-open", text(23, "video\n/abc\nbytes=9000000-"));
  ostrel_fuzz::write_seed(root, "files_media_route", "plus", text(200, "x\n/image/ab/small\nbytes=+10-+20"));
  // Two ranges in one header over 2^10 = 1024 bytes, and doubled slashes that must yield no empty
  // segment.
  ostrel_fuzz::write_seed(root, "files_media_route", "several", text(10, "file\n//a//b/\nbytes=0-1,5-6"));
  return 0;
}

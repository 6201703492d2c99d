// Pictures made small for the web view: a stored picture decoded (JPEGs
// reduced while decoding), turned upright by its EXIF orientation, cut
// square or scaled by its longer side, and encoded as a baseline JPEG.
// Nothing here keeps state or touches a file.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

namespace backend::files {

// The most one picture may hold at once while it is decoded and made into
// a rendition: the decoder's buffers and the pixels, with what turning,
// cutting, resampling and encoding them keep beside those, priced from what
// its header declares before any pixel memory is taken, so that a few bytes
// that claim a huge picture cost nothing.
inline constexpr std::uint64_t kDecodeLimit = 512ull << 20;

// 8-bit RGB, rows top to bottom, no gap between rows.
struct Picture {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> rgb;
};

// PNG, still WebP or JPEG, recognised by their leading bytes; any other
// layout than 8-bit RGB is composited over white. "decode: {}", also for a
// picture whose decoding would take more than kDecodeLimit. A JPEG whose
// file is too short to code every block its header declares, or that has
// more scans than an encoder writes, is refused before it is decoded.
std::expected<Picture, std::string> decode_image(std::span<const std::uint8_t> bytes);

// The JPEG rendition: the longer side at most `target` (a smaller picture
// keeps its size), or a target x target square cut from the middle. On
// success the "[resize]" line (sizes and durations) goes to `report` when
// given, and to standard error while OSTREL_MEDIA_TRACE is set.
std::expected<std::vector<std::uint8_t>, std::string> make_rendition(std::span<const std::uint8_t> bytes,
                                                                     std::uint32_t target, bool square,
                                                                     std::string* report = nullptr);

// The steps, public for the tests and fuzzers.

// The Orientation field of IFD0 in a bare TIFF, a JPEG APP1 "Exif" segment,
// a PNG eXIf chunk or a WebP EXIF chunk; 0 when there is none or it cannot
// be read.
std::uint32_t exif_orientation(std::span<const std::uint8_t> bytes);
// The picture turned by an orientation value 2..8, in its own buffer;
// other values leave it.
Picture orient(Picture picture, std::uint32_t orientation);

struct Size {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool operator==(const Size&) const = default;
};
// The output size for a picture of `w` x `h` (short side in single
// precision, truncated, at least 1).
Size rendition_size(std::uint32_t w, std::uint32_t h, std::uint32_t target, bool square);

enum class Filter { Triangle, Lanczos3 };
// Separable convolution; the support widens by the reduction when shrinking.
Picture resample(const Picture& source, Size out, Filter filter);

// Baseline JPEG at quality 82, standard tables, no chroma subsampling.
std::expected<std::vector<std::uint8_t>, std::string> encode_jpeg_q82(const Picture& picture);

}  // namespace backend::files

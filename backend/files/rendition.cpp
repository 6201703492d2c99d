#include "backend/files/rendition.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string_view>

#include <fmt/format.h>
#include <jpeglib.h>
#include <png.h>
#include <webp/decode.h>

#include "backend/files/ingest.h"
#include "common/log.h"

namespace backend::files {

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kQuality = 82;

constexpr const char* kOverLimit = "the picture exceeds the 512 MiB decoding limit";

// What a decoded picture goes through before it is let go, and so what it
// costs besides its own pixels: none for a plain decode; for a rendition
// the orientation, the square cut, the resampling and the encoding.
struct Plan {
  bool rendition = false;
  std::uint32_t target = 0;
  bool square = false;
  std::uint32_t orientation = 0;
};

std::uint64_t rendition_work_bytes(const Plan& plan, std::uint32_t w, std::uint32_t h);

// Whether a picture of w x h, at `bytes_per_pixel` in all the buffers its
// decoding holds at once, with what the plan holds beside them, stays
// within the limit (no overflow: each factor is at most 32 bits, the work
// a few times the pixels).
bool within_limit(std::uint64_t w, std::uint64_t h, std::uint64_t bytes_per_pixel, const Plan& plan = {}) {
  const std::uint64_t work = rendition_work_bytes(plan, static_cast<std::uint32_t>(w), static_cast<std::uint32_t>(h));
  return w * h * bytes_per_pixel <= kDecodeLimit && work <= kDecodeLimit - w * h * bytes_per_pixel;
}

bool starts_with(std::span<const std::uint8_t> bytes, std::string_view magic, std::size_t at = 0) {
  if (bytes.size() < at + magic.size()) return false;
  return std::memcmp(bytes.data() + at, magic.data(), magic.size()) == 0;
}

bool is_jpeg(std::span<const std::uint8_t> bytes) { return starts_with(bytes, "\xFF\xD8\xFF"); }

// ---- libjpeg ----
// Its fatal errors longjmp back to the function that set the jump; the
// functions that call it own no object with a destructor, only plain C
// memory released on both paths.

struct JpegError {
  jpeg_error_mgr mgr;
  std::jmp_buf jump;
  char text[JMSG_LENGTH_MAX];
};

[[noreturn]] void on_jpeg_error(j_common_ptr cinfo) {
  auto* err = reinterpret_cast<JpegError*>(cinfo->err);
  (*cinfo->err->format_message)(cinfo, err->text);
  std::longjmp(err->jump, 1);
}
void jpeg_quiet(j_common_ptr, int) {}

void init_error(JpegError* err) {
  jpeg_std_error(&err->mgr);
  err->mgr.error_exit = on_jpeg_error;
  err->mgr.emit_message = jpeg_quiet;
  err->text[0] = '\0';
}

// A decompressor over the bytes, with the library's own memory cap set to
// the limit (a memory manager that keeps large arrays elsewhere honours
// it; the one built here does not, which is why the arrays are priced from
// the header before they are made).
void open_decompressor(jpeg_decompress_struct* cinfo, const std::uint8_t* data, std::size_t size) {
  jpeg_create_decompress(cinfo);
  cinfo->mem->max_memory_to_use = static_cast<long>(kDecodeLimit);
  jpeg_mem_src(cinfo, data, static_cast<unsigned long>(size));
}

// What a JPEG's header says of its picture.
struct JpegHeader {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  int components = 0;
};

// 0 with the header read, or -1 with the library's text in err->text.
int jpeg_read_sides(const std::uint8_t* data, std::size_t size, JpegError* err, JpegHeader* header) {
  jpeg_decompress_struct cinfo;
  init_error(err);
  cinfo.err = &err->mgr;
  if (setjmp(err->jump) != 0) {
    jpeg_destroy_decompress(&cinfo);
    return -1;
  }
  open_decompressor(&cinfo, data, size);
  jpeg_read_header(&cinfo, TRUE);
  header->width = cinfo.image_width;
  header->height = cinfo.image_height;
  header->components = cinfo.num_components;
  jpeg_destroy_decompress(&cinfo);
  return 0;
}

// Scans a real encoder writes: ten for a progressive colour picture from
// libjpeg's own script, a few dozen at most from any other. Each scan may
// touch every block of the picture, so a few bytes of scan headers could
// otherwise cost seconds each.
constexpr int kMaxScans = 100;

struct JpegProgress {
  jpeg_progress_mgr mgr;
  JpegError* err;
};

void on_jpeg_progress(j_common_ptr cinfo) {
  auto* progress = reinterpret_cast<JpegProgress*>(cinfo->progress);
  if (!cinfo->is_decompressor) return;
  if (reinterpret_cast<j_decompress_ptr>(cinfo)->input_scan_number <= kMaxScans) return;
  std::snprintf(progress->err->text, sizeof progress->err->text, "more than %d scans", kMaxScans);
  std::longjmp(progress->err->jump, 1);
}

enum JpegStage {
  kJpegOk = 0,
  kJpegOpen = 1,
  kJpegStart = 2,
  kJpegRows = 3,
  kJpegTooLarge = 4,
  kJpegNoMemory = 5,
  kJpegTooShort = 6
};

// What the decoder will hold for a header just read, at the scale set: the
// RGB rows we ask for and, for a progressive or multi-scan picture, every
// coefficient block of every component of the whole picture (128 bytes a
// block, whatever the scale it is read at).
std::uint64_t decoding_bytes(jpeg_decompress_struct* cinfo) {
  jpeg_calc_output_dimensions(cinfo);
  std::uint64_t total = static_cast<std::uint64_t>(cinfo->output_width) * cinfo->output_height * 3;
  if (!jpeg_has_multiple_scans(cinfo)) return total;
  const auto round_up = [](std::uint64_t n, std::uint64_t m) { return m == 0 ? n : (n + m - 1) / m * m; };
  for (int c = 0; c < cinfo->num_components; ++c) {
    const jpeg_component_info& comp = cinfo->comp_info[c];
    total += round_up(comp.width_in_blocks, static_cast<std::uint64_t>(comp.h_samp_factor)) *
             round_up(comp.height_in_blocks, static_cast<std::uint64_t>(comp.v_samp_factor)) * sizeof(JBLOCK);
  }
  return total;
}

// Decodes at 1/factor into `out` (its sides and rows), holding what
// decoding_bytes prices and `work` more for what the pixels go through
// next; the stage that failed otherwise. The picture is owned by the
// caller, so a jump back here skips no destructor.
int jpeg_decode_scaled(const std::uint8_t* data, std::size_t size, unsigned factor, const Plan& plan, JpegError* err,
                       Picture* out) {
  jpeg_decompress_struct cinfo;
  JpegProgress progress{{}, err};
  volatile int stage = kJpegOpen;
  init_error(err);
  cinfo.err = &err->mgr;
  if (setjmp(err->jump) != 0) {
    jpeg_destroy_decompress(&cinfo);
    return stage;
  }
  open_decompressor(&cinfo, data, size);
  progress.mgr.progress_monitor = on_jpeg_progress;
  cinfo.progress = &progress.mgr;
  jpeg_read_header(&cinfo, TRUE);
  stage = kJpegStart;
  cinfo.out_color_space = JCS_RGB;
  cinfo.scale_num = 8 / factor;
  cinfo.scale_denom = 8;
  const std::uint64_t decoding = decoding_bytes(&cinfo);
  if (decoding > kDecodeLimit ||
      rendition_work_bytes(plan, cinfo.output_width, cinfo.output_height) > kDecodeLimit - decoding) {
    jpeg_destroy_decompress(&cinfo);
    return kJpegTooLarge;
  }
  // Every block is coded in at least a bit. A file shorter than that is cut
  // off, or declares a picture its data never held: decoding it would still
  // take the coefficients of the whole picture and a pass over every block
  // for each scan, for a picture that is mostly grey.
  std::uint64_t blocks = 0;
  for (int c = 0; c < cinfo.num_components; ++c) {
    blocks += static_cast<std::uint64_t>(cinfo.comp_info[c].width_in_blocks) * cinfo.comp_info[c].height_in_blocks;
  }
  if (size < blocks / 8) {
    jpeg_destroy_decompress(&cinfo);
    return kJpegTooShort;
  }
  jpeg_start_decompress(&cinfo);
  stage = kJpegRows;
  const std::uint64_t row = static_cast<std::uint64_t>(cinfo.output_width) * 3;
  const std::uint64_t total = row * cinfo.output_height;
  if (cinfo.output_components != 3 || total == 0) {
    jpeg_destroy_decompress(&cinfo);
    return kJpegRows;
  }
  try {
    out->rgb.resize(total);
  } catch (const std::bad_alloc&) {
    jpeg_destroy_decompress(&cinfo);
    return kJpegNoMemory;
  }
  while (cinfo.output_scanline < cinfo.output_height) {
    JSAMPROW dest = out->rgb.data() + row * cinfo.output_scanline;
    if (jpeg_read_scanlines(&cinfo, &dest, 1) != 1) {
      jpeg_destroy_decompress(&cinfo);
      std::snprintf(err->text, sizeof err->text, "no row delivered");
      return kJpegRows;
    }
  }
  (void)jpeg_finish_decompress(&cinfo);
  out->width = cinfo.output_width;
  out->height = cinfo.output_height;
  jpeg_destroy_decompress(&cinfo);
  return kJpegOk;
}

// 0 with a malloc'd JPEG in *out, or -1 with the library's text.
int jpeg_encode(const std::uint8_t* rgb, std::uint32_t w, std::uint32_t h, JpegError* err, std::uint8_t** out,
                std::size_t* out_size) {
  jpeg_compress_struct cinfo;
  // The destination starts at w x h bytes; the library may move it to a
  // bigger buffer of its own, after which both are ours to free.
  unsigned long capacity = std::max<unsigned long>(static_cast<unsigned long>(w) * h, 1024);
  unsigned char* first = static_cast<unsigned char*>(std::malloc(capacity));
  unsigned char* buffer = first;
  unsigned long size = capacity;
  if (first == nullptr) {
    std::snprintf(err->text, sizeof err->text, "out of memory");
    return -1;
  }
  init_error(err);
  cinfo.err = &err->mgr;
  if (setjmp(err->jump) != 0) {
    jpeg_destroy_compress(&cinfo);
    if (buffer != first) std::free(buffer);
    std::free(first);
    return -1;
  }
  jpeg_create_compress(&cinfo);
  jpeg_mem_dest(&cinfo, &buffer, &size);
  cinfo.image_width = w;
  cinfo.image_height = h;
  cinfo.input_components = 3;
  cinfo.in_color_space = JCS_RGB;
  jpeg_set_defaults(&cinfo);
  // Annex K tables scaled for the quality, clamped to baseline's 1..255.
  jpeg_set_quality(&cinfo, kQuality, TRUE);
  for (int c = 0; c < cinfo.num_components; ++c) {
    cinfo.comp_info[c].h_samp_factor = 1;
    cinfo.comp_info[c].v_samp_factor = 1;
  }
  cinfo.optimize_coding = FALSE;
  jpeg_start_compress(&cinfo, TRUE);
  while (cinfo.next_scanline < cinfo.image_height) {
    JSAMPROW row = const_cast<JSAMPROW>(rgb + static_cast<std::size_t>(cinfo.next_scanline) * w * 3);
    jpeg_write_scanlines(&cinfo, &row, 1);
  }
  jpeg_finish_compress(&cinfo);
  jpeg_destroy_compress(&cinfo);
  if (buffer != first) std::free(first);
  *out = buffer;
  *out_size = size;
  return 0;
}

std::expected<Picture, std::string> decode_jpeg(std::span<const std::uint8_t> bytes, const Plan& plan) {
  JpegError err;
  JpegHeader header;
  if (jpeg_read_sides(bytes.data(), bytes.size(), &err, &header) != 0) {
    return std::unexpected(fmt::format("jpeg open: {}", err.text));
  }
  // The whole picture as the file declares it, before the decoder takes
  // anything for it (a few hundred bytes can declare 65535 x 65535).
  if (!within_limit(header.width, header.height, static_cast<std::uint64_t>(header.components))) {
    return std::unexpected(fmt::format("jpeg scanlines: {}", kOverLimit));
  }
  const std::uint32_t target = plan.rendition ? plan.target : 0;
  const std::uint32_t reference = plan.square ? std::min(header.width, header.height) : std::max(header.width, header.height);
  const std::uint32_t ratio = target == 0 ? 0 : reference / target;
  const unsigned factor = ratio >= 8 ? 8 : ratio >= 4 ? 4 : ratio >= 2 ? 2 : 1;

  Picture picture;
  switch (jpeg_decode_scaled(bytes.data(), bytes.size(), factor, plan, &err, &picture)) {
    case kJpegOk:
      break;
    case kJpegOpen:
      return std::unexpected(fmt::format("jpeg open: {}", err.text));
    case kJpegStart:
      return std::unexpected(fmt::format("jpeg rgb mode: {}", err.text));
    case kJpegTooLarge:
      return std::unexpected(fmt::format("jpeg scanlines: {}", kOverLimit));
    case kJpegTooShort:
      return std::unexpected(fmt::format("jpeg open: {} bytes cannot hold a {}x{} picture", bytes.size(), header.width,
                                         header.height));
    case kJpegNoMemory:
      return std::unexpected(std::string("jpeg scanlines: out of memory"));
    default:
      return std::unexpected(fmt::format("jpeg scanlines: {}", err.text));
  }
  if (picture.rgb.size() < static_cast<std::size_t>(picture.width) * picture.height * 3) {
    return std::unexpected(std::string("jpeg: bad buffer size"));
  }
  return picture;
}

// ---- general decoder ----

// Each colour channel over white: (c * a + 255 * (255 - a)) / 255. In the
// RGBA buffer itself (pixel i's RGB lands at or before its RGBA), so the
// picture never takes two buffers.
Picture over_white(std::vector<std::uint8_t> rgba, std::uint32_t w, std::uint32_t h) {
  const std::size_t n = static_cast<std::size_t>(w) * h;
  for (std::size_t i = 0; i < n; ++i) {
    const unsigned a = rgba[i * 4 + 3];
    for (int c = 0; c < 3; ++c) {
      rgba[i * 3 + c] = static_cast<std::uint8_t>((rgba[i * 4 + c] * a + 255 * (255 - a)) / 255);
    }
  }
  rgba.resize(n * 3);
  return Picture{w, h, std::move(rgba)};
}

std::expected<Picture, std::string> decode_png(std::span<const std::uint8_t> bytes, const Plan& plan) {
  png_image image;
  std::memset(&image, 0, sizeof image);
  image.version = PNG_IMAGE_VERSION;
  if (png_image_begin_read_from_memory(&image, bytes.data(), bytes.size()) == 0) {
    return std::unexpected(fmt::format("decode: {}", image.message));
  }
  // Plain 8-bit RGB comes as it is; everything else as 8-bit RGBA first.
  // The limit holds for the file's own layout and for ours (a grey file of
  // one byte a pixel takes four here).
  const bool plain_rgb = image.format == PNG_FORMAT_RGB && (image.flags & PNG_IMAGE_FLAG_16BIT_sRGB) == 0;
  const std::uint64_t native = static_cast<std::uint64_t>(PNG_IMAGE_SAMPLE_CHANNELS(image.format)) *
                               PNG_IMAGE_SAMPLE_COMPONENT_SIZE(image.format);
  if (!within_limit(image.width, image.height, std::max<std::uint64_t>(native, plain_rgb ? 3 : 4), plan)) {
    png_image_free(&image);
    return std::unexpected(fmt::format("decode: {}", kOverLimit));
  }
  image.format = plain_rgb ? PNG_FORMAT_RGB : PNG_FORMAT_RGBA;
  std::vector<std::uint8_t> pixels;
  try {
    pixels.resize(PNG_IMAGE_SIZE(image));
  } catch (const std::bad_alloc&) {
    png_image_free(&image);
    return std::unexpected(std::string("decode: out of memory"));
  }
  if (png_image_finish_read(&image, nullptr, pixels.data(), 0, nullptr) == 0) {
    return std::unexpected(fmt::format("decode: {}", image.message));
  }
  if (plain_rgb) return Picture{image.width, image.height, std::move(pixels)};
  return over_white(std::move(pixels), image.width, image.height);
}

std::expected<Picture, std::string> decode_webp(std::span<const std::uint8_t> bytes, const Plan& plan) {
  WebPBitstreamFeatures features;
  if (WebPGetFeatures(bytes.data(), bytes.size(), &features) != VP8_STATUS_OK) {
    return std::unexpected(std::string("decode: damaged WebP data"));
  }
  if (features.has_animation) return std::unexpected(std::string("decode: animated WebP is not supported"));
  const auto w = static_cast<std::uint32_t>(features.width);
  const auto h = static_cast<std::uint32_t>(features.height);
  const int channels = features.has_alpha ? 4 : 3;
  const std::uint64_t size = static_cast<std::uint64_t>(w) * h * channels;
  // Besides our buffer, the decoder's own: a lossless picture is decoded
  // whole into 32-bit pixels, a lossy one's alpha into a plane of a byte a
  // pixel. A lossless stream of a few dozen bytes can fill the largest
  // picture with one colour.
  const std::uint64_t own = features.format == 1 ? (features.has_alpha ? 1 : 0) : 4;
  if (!within_limit(w, h, channels + own, plan)) {
    return std::unexpected(fmt::format("decode: {}", kOverLimit));
  }
  std::vector<std::uint8_t> pixels;
  try {
    pixels.resize(size);
  } catch (const std::bad_alloc&) {
    return std::unexpected(std::string("decode: out of memory"));
  }
  const int stride = static_cast<int>(w) * channels;
  const bool ok = features.has_alpha
                      ? WebPDecodeRGBAInto(bytes.data(), bytes.size(), pixels.data(), pixels.size(), stride) != nullptr
                      : WebPDecodeRGBInto(bytes.data(), bytes.size(), pixels.data(), pixels.size(), stride) != nullptr;
  if (!ok) return std::unexpected(std::string("decode: damaged WebP data"));
  if (!features.has_alpha) return Picture{w, h, std::move(pixels)};
  return over_white(std::move(pixels), w, h);
}

// The name of a recognised format that has no decoder here, or empty.
std::string_view undecodable_format(std::span<const std::uint8_t> b) {
  if (starts_with(b, "GIF87a") || starts_with(b, "GIF89a")) return "Gif";
  if (starts_with(b, "II*\0") || starts_with(b, std::string_view("MM\0*", 4))) return "Tiff";
  if (starts_with(b, "BM")) return "Bmp";
  if (starts_with(b, std::string_view("\0\0\1\0", 4))) return "Ico";
  if (starts_with(b, "DDS ")) return "Dds";
  if (starts_with(b, "#?RADIANCE")) return "Hdr";
  if (starts_with(b, "ftypavif", 4)) return "Avif";
  if (starts_with(b, "\x76\x2f\x31\x01")) return "OpenExr";
  if (starts_with(b, "qoif")) return "Qoi";
  if (b.size() >= 2 && b[0] == 'P' && b[1] >= '1' && b[1] <= '7') return "Pnm";
  if (starts_with(b, "farbfeld")) return "Farbfeld";
  return {};
}

// ---- EXIF ----

struct Tiff {
  std::span<const std::uint8_t> data;
  bool big = false;
  bool u16(std::size_t at, std::uint32_t* v) const {
    if (at > data.size() || data.size() - at < 2) return false;
    *v = big ? (data[at] << 8 | data[at + 1]) : (data[at] | data[at + 1] << 8);
    return true;
  }
  bool u32(std::size_t at, std::uint32_t* v) const {
    if (at > data.size() || data.size() - at < 4) return false;
    *v = big ? (std::uint32_t(data[at]) << 24 | data[at + 1] << 16 | data[at + 2] << 8 | data[at + 3])
             : (std::uint32_t(data[at + 3]) << 24 | data[at + 2] << 16 | data[at + 1] << 8 | data[at]);
    return true;
  }
};

std::uint32_t tiff_orientation(std::span<const std::uint8_t> data) {
  Tiff t{data};
  if (starts_with(data, std::string_view("II*\0", 4))) {
    t.big = false;
  } else if (starts_with(data, std::string_view("MM\0*", 4))) {
    t.big = true;
  } else {
    return 0;
  }
  std::uint32_t ifd = 0;
  std::uint32_t count = 0;
  if (!t.u32(4, &ifd) || !t.u16(ifd, &count)) return 0;
  for (std::uint32_t i = 0; i < count; ++i) {
    const std::size_t entry = static_cast<std::size_t>(ifd) + 2 + static_cast<std::size_t>(i) * 12;
    std::uint32_t tag = 0;
    std::uint32_t type = 0;
    std::uint32_t n = 0;
    if (!t.u16(entry, &tag) || !t.u16(entry + 2, &type) || !t.u32(entry + 4, &n)) return 0;
    if (tag != 0x0112) continue;
    if (n == 0) return 0;
    std::uint32_t v = 0;
    switch (type) {
      case 1:  // BYTE: the first byte sits inline
        if (entry + 8 >= data.size()) return 0;
        return data[entry + 8];
      case 3:  // SHORT: inline up to two
        if (n <= 2) return t.u16(entry + 8, &v) ? v : 0;
        if (!t.u32(entry + 8, &v)) return 0;
        return t.u16(v, &v) ? v : 0;
      case 4:  // LONG: inline when one
        if (n == 1) return t.u32(entry + 8, &v) ? v : 0;
        if (!t.u32(entry + 8, &v)) return 0;
        return t.u32(v, &v) ? v : 0;
      default:
        return 0;
    }
  }
  return 0;
}

// The TIFF block after an "Exif\0\0" prefix, or the block as it is.
std::span<const std::uint8_t> skip_exif_prefix(std::span<const std::uint8_t> block) {
  if (starts_with(block, std::string_view("Exif\0\0", 6))) return block.subspan(6);
  return block;
}

std::span<const std::uint8_t> jpeg_exif(std::span<const std::uint8_t> b) {
  std::size_t at = 2;
  while (at + 4 <= b.size()) {
    if (b[at] != 0xFF) return {};
    const std::uint8_t marker = b[at + 1];
    if (marker == 0xFF) {  // fill byte
      ++at;
      continue;
    }
    if (marker == 0xD9 || marker == 0xDA) return {};  // end of image, start of scan
    if (marker == 0x01 || (marker >= 0xD0 && marker <= 0xD7)) {
      at += 2;
      continue;
    }
    const std::size_t length = b[at + 2] << 8 | b[at + 3];
    if (length < 2 || at + 2 + length > b.size()) return {};
    auto body = b.subspan(at + 4, length - 2);
    if (marker == 0xE1 && starts_with(body, std::string_view("Exif\0\0", 6))) return body.subspan(6);
    at += 2 + length;
  }
  return {};
}

std::span<const std::uint8_t> png_exif(std::span<const std::uint8_t> b) {
  std::size_t at = 8;
  while (at + 12 <= b.size()) {
    const std::size_t length = std::size_t(b[at]) << 24 | b[at + 1] << 16 | b[at + 2] << 8 | b[at + 3];
    if (length > b.size() - at - 12) return {};
    if (starts_with(b, "eXIf", at + 4)) return b.subspan(at + 8, length);
    if (starts_with(b, "IEND", at + 4)) return {};
    at += 12 + length;
  }
  return {};
}

std::span<const std::uint8_t> webp_exif(std::span<const std::uint8_t> b) {
  std::size_t at = 12;
  while (at + 8 <= b.size()) {
    const std::size_t length = std::size_t(b[at + 7]) << 24 | b[at + 6] << 16 | b[at + 5] << 8 | b[at + 4];
    if (length > b.size() - at - 8) return {};
    if (starts_with(b, "EXIF", at)) return skip_exif_prefix(b.subspan(at + 8, length));
    at += 8 + length + (length & 1);
  }
  return {};
}

// ---- resampling ----

float triangle(float x) {
  x = std::fabs(x);
  return x < 1.0f ? 1.0f - x : 0.0f;
}

float lanczos3(float x) {
  x = std::fabs(x);
  if (x < 1e-6f) return 1.0f;
  if (x >= 3.0f) return 0.0f;
  constexpr float pi = 3.14159265358979f;
  const float px = pi * x;
  return 3.0f * std::sin(px) * std::sin(px / 3.0f) / (px * px);
}

// Per output index: the first source index and fixed-point weights (14
// fraction bits) that sum to one.
struct Taps {
  std::vector<std::uint32_t> first;
  std::vector<std::uint32_t> count;
  std::vector<std::int32_t> weights;
  std::size_t stride = 0;
};

constexpr int kShift = 14;

Taps make_taps(std::uint32_t in, std::uint32_t out, Filter filter) {
  const float base = filter == Filter::Triangle ? 1.0f : 3.0f;
  auto kernel = filter == Filter::Triangle ? triangle : lanczos3;
  const float scale = static_cast<float>(in) / static_cast<float>(out);
  const float widen = std::max(scale, 1.0f);
  const float support = base * widen;
  Taps t;
  t.stride = static_cast<std::size_t>(std::ceil(support)) * 2 + 2;
  t.first.resize(out);
  t.count.resize(out);
  t.weights.assign(static_cast<std::size_t>(out) * t.stride, 0);
  std::vector<float> w(t.stride);
  for (std::uint32_t o = 0; o < out; ++o) {
    const float center = (static_cast<float>(o) + 0.5f) * scale;
    const auto lo = static_cast<std::int64_t>(std::max(0.0f, std::floor(center - support)));
    const auto hi = std::min<std::int64_t>(in, static_cast<std::int64_t>(std::ceil(center + support)));
    std::size_t n = 0;
    float sum = 0;
    for (std::int64_t i = lo; i < hi && n < t.stride; ++i, ++n) {
      w[n] = kernel((static_cast<float>(i) + 0.5f - center) / widen);
      sum += w[n];
    }
    if (n == 0 || sum == 0.0f) {  // no tap reached: take the nearest pixel
      n = 1;
      w[0] = 1.0f;
      sum = 1.0f;
    }
    t.first[o] = static_cast<std::uint32_t>(std::min<std::int64_t>(lo, in - 1));
    t.count[o] = static_cast<std::uint32_t>(n);
    for (std::size_t k = 0; k < n; ++k) {
      t.weights[o * t.stride + k] = static_cast<std::int32_t>(std::lround(w[k] / sum * (1 << kShift)));
    }
  }
  return t;
}

// What make_taps holds for `in` -> `out` samples.
std::uint64_t taps_bytes(std::uint32_t in, std::uint32_t out, Filter filter) {
  const double base = filter == Filter::Triangle ? 1.0 : 3.0;
  const double support = base * std::max(static_cast<double>(in) / std::max<std::uint32_t>(out, 1), 1.0);
  const std::uint64_t stride = static_cast<std::uint64_t>(std::ceil(support)) * 2 + 2;
  return static_cast<std::uint64_t>(out) * (stride * sizeof(std::int32_t) + 2 * sizeof(std::uint32_t)) +
         stride * sizeof(float);
}

std::uint64_t rendition_work_bytes(const Plan& plan, std::uint32_t w, std::uint32_t h) {
  if (!plan.rendition) return 0;
  std::uint64_t work = 0;
  const bool across = plan.orientation >= 5 && plan.orientation <= 8;
  // Turned across the diagonal in place, a bit a pixel marks what has moved.
  if (across && w != h) work += (static_cast<std::uint64_t>(w) * h + 63) / 64 * 8;
  const std::uint32_t tw = across ? h : w;
  const std::uint32_t th = across ? w : h;
  const Size out = rendition_size(tw, th, plan.target, plan.square);
  // The square is cut in place.
  const std::uint32_t cw = plan.square ? std::min(tw, th) : tw;
  const std::uint32_t ch = plan.square ? std::min(tw, th) : th;
  const std::uint64_t result = static_cast<std::uint64_t>(out.width) * out.height * 3;
  if (cw != out.width || ch != out.height) {
    const Filter filter = std::max(out.width, out.height) <= 720 ? Filter::Triangle : Filter::Lanczos3;
    work += static_cast<std::uint64_t>(out.width) * ch * 3;  // the rows resampled across
    work += result;
    work += static_cast<std::uint64_t>(out.width) * 3 * sizeof(std::int32_t);  // a row of sums
    work += taps_bytes(cw, out.width, filter) + taps_bytes(ch, out.height, filter);
  }
  // The encoder's destination, a byte a pixel to start with.
  work += std::max<std::uint64_t>(static_cast<std::uint64_t>(out.width) * out.height, 1024);
  return work;
}

std::uint8_t clamp_round(std::int32_t acc) {
  acc = (acc + (1 << (kShift - 1))) >> kShift;
  return static_cast<std::uint8_t>(std::clamp(acc, 0, 255));
}

std::string duration_text(Clock::duration d) {
  return fmt::format("{:.3}ms", std::chrono::duration<double, std::milli>(d).count());
}

}  // namespace

namespace {

std::expected<Picture, std::string> decode_for(std::span<const std::uint8_t> bytes, const Plan& plan) {
  if (starts_with(bytes, "\x89PNG\r\n\x1a\n")) return decode_png(bytes, plan);
  if (starts_with(bytes, "RIFF") && starts_with(bytes, "WEBP", 8)) return decode_webp(bytes, plan);
  if (is_jpeg(bytes)) return decode_jpeg(bytes, plan);
  if (auto name = undecodable_format(bytes); !name.empty()) {
    return std::unexpected(fmt::format("decode: The image format {} is not supported", name));
  }
  return std::unexpected(std::string("decode: The image format could not be determined"));
}

}  // namespace

std::expected<Picture, std::string> decode_image(std::span<const std::uint8_t> bytes) { return decode_for(bytes, Plan{}); }

std::uint32_t exif_orientation(std::span<const std::uint8_t> bytes) {
  std::span<const std::uint8_t> block;
  if (starts_with(bytes, std::string_view("II*\0", 4)) || starts_with(bytes, std::string_view("MM\0*", 4))) {
    block = bytes;
  } else if (is_jpeg(bytes)) {
    block = jpeg_exif(bytes);
  } else if (starts_with(bytes, "\x89PNG\r\n\x1a\n")) {
    block = png_exif(bytes);
  } else if (starts_with(bytes, "RIFF") && starts_with(bytes, "WEBP", 8)) {
    block = webp_exif(bytes);
  }
  return tiff_orientation(block);
}

namespace {

void swap_pixels(std::uint8_t* a, std::uint8_t* b) { std::swap_ranges(a, a + 3, b); }

// Each row right to left.
void mirror_rows(Picture& p) {
  for (std::uint32_t y = 0; y < p.height; ++y) {
    std::uint8_t* row = &p.rgb[static_cast<std::size_t>(y) * p.width * 3];
    for (std::uint32_t x = 0; x < p.width / 2; ++x) swap_pixels(row + x * 3, row + (p.width - 1 - x) * 3);
  }
}

// The rows bottom to top.
void flip_rows(Picture& p) {
  const std::size_t line = static_cast<std::size_t>(p.width) * 3;
  for (std::uint32_t y = 0; y < p.height / 2; ++y) {
    std::uint8_t* top = &p.rgb[y * line];
    std::swap_ranges(top, top + line, &p.rgb[(p.height - 1 - static_cast<std::size_t>(y)) * line]);
  }
}

// Across the diagonal, in the picture's own buffer: a square one by swaps,
// another by following each cycle of the moves once, a bit a pixel saying
// which have moved.
void transpose(Picture& p) {
  const std::uint64_t w = p.width;
  const std::uint64_t h = p.height;
  std::uint8_t* a = p.rgb.data();
  if (w == h) {
    for (std::uint64_t y = 0; y < h; ++y) {
      for (std::uint64_t x = y + 1; x < w; ++x) swap_pixels(a + (y * w + x) * 3, a + (x * w + y) * 3);
    }
  } else {
    // Pixel i of the turned picture (h wide) is pixel (i mod h) * w + i / h.
    const std::uint64_t n = w * h;
    std::vector<std::uint64_t> moved((n + 63) / 64, 0);
    for (std::uint64_t start = 1; start + 1 < n; ++start) {
      if ((moved[start / 64] >> (start % 64) & 1) != 0) continue;
      std::uint8_t held[3];
      std::memcpy(held, a + start * 3, 3);
      for (std::uint64_t at = start;;) {
        moved[at / 64] |= std::uint64_t{1} << (at % 64);
        const std::uint64_t from = (at % h) * w + at / h;
        if (from == start) {
          std::memcpy(a + at * 3, held, 3);
          break;
        }
        std::memcpy(a + at * 3, a + from * 3, 3);
        at = from;
      }
    }
  }
  p.width = static_cast<std::uint32_t>(h);
  p.height = static_cast<std::uint32_t>(w);
}

}  // namespace

Picture orient(Picture p, std::uint32_t orientation) {
  if (orientation < 2 || orientation > 8) return p;
  if (p.rgb.size() != static_cast<std::size_t>(p.width) * p.height * 3) return p;
  // In place: a turned copy beside the picture would cost it twice over.
  switch (orientation) {
    case 2: mirror_rows(p); break;
    case 3: mirror_rows(p); flip_rows(p); break;
    case 4: flip_rows(p); break;
    case 5: transpose(p); break;
    case 6: transpose(p); mirror_rows(p); break;
    case 7: transpose(p); mirror_rows(p); flip_rows(p); break;
    case 8: transpose(p); flip_rows(p); break;
  }
  return p;
}

Size rendition_size(std::uint32_t w, std::uint32_t h, std::uint32_t target, bool square) {
  if (square) return {target, target};
  if (target >= std::max(w, h)) return {w, h};
  // Single precision, in this order: the division, the product, the floor of 1.
  if (w >= h) {
    const float s = std::max(static_cast<float>(target) / static_cast<float>(w) * static_cast<float>(h), 1.0f);
    return {target, static_cast<std::uint32_t>(s)};
  }
  const float s = std::max(static_cast<float>(target) / static_cast<float>(h) * static_cast<float>(w), 1.0f);
  return {static_cast<std::uint32_t>(s), target};
}

Picture resample(const Picture& src, Size out, Filter filter) {
  const Taps across = make_taps(src.width, out.width, filter);
  const Taps down = make_taps(src.height, out.height, filter);
  // Rows first, into out.width x src.height, then columns.
  std::vector<std::uint8_t> mid(static_cast<std::size_t>(out.width) * src.height * 3);
  for (std::uint32_t y = 0; y < src.height; ++y) {
    const std::uint8_t* row = &src.rgb[static_cast<std::size_t>(y) * src.width * 3];
    std::uint8_t* dest = &mid[static_cast<std::size_t>(y) * out.width * 3];
    for (std::uint32_t x = 0; x < out.width; ++x) {
      const std::int32_t* w = &across.weights[x * across.stride];
      const std::uint8_t* s = row + static_cast<std::size_t>(across.first[x]) * 3;
      std::int32_t r = 0, g = 0, b = 0;
      for (std::uint32_t k = 0; k < across.count[x]; ++k) {
        r += s[k * 3] * w[k];
        g += s[k * 3 + 1] * w[k];
        b += s[k * 3 + 2] * w[k];
      }
      dest[x * 3] = clamp_round(r);
      dest[x * 3 + 1] = clamp_round(g);
      dest[x * 3 + 2] = clamp_round(b);
    }
  }
  Picture result;
  result.width = out.width;
  result.height = out.height;
  result.rgb.resize(static_cast<std::size_t>(out.width) * out.height * 3);
  const std::size_t line = static_cast<std::size_t>(out.width) * 3;
  std::vector<std::int32_t> acc(line);
  for (std::uint32_t y = 0; y < out.height; ++y) {
    std::fill(acc.begin(), acc.end(), 0);
    const std::int32_t* w = &down.weights[y * down.stride];
    for (std::uint32_t k = 0; k < down.count[y]; ++k) {
      const std::uint8_t* s = &mid[(static_cast<std::size_t>(down.first[y]) + k) * line];
      const std::int32_t wk = w[k];
      for (std::size_t i = 0; i < line; ++i) acc[i] += s[i] * wk;
    }
    std::uint8_t* dest = &result.rgb[y * line];
    for (std::size_t i = 0; i < line; ++i) dest[i] = clamp_round(acc[i]);
  }
  return result;
}

std::expected<std::vector<std::uint8_t>, std::string> encode_jpeg_q82(const Picture& picture) {
  if (picture.width == 0 || picture.height == 0 || picture.width > JPEG_MAX_DIMENSION ||
      picture.height > JPEG_MAX_DIMENSION) {
    return std::unexpected(fmt::format("encode: cannot encode a {}x{} picture", picture.width, picture.height));
  }
  JpegError err;
  std::uint8_t* data = nullptr;
  std::size_t size = 0;
  if (jpeg_encode(picture.rgb.data(), picture.width, picture.height, &err, &data, &size) != 0) {
    return std::unexpected(fmt::format("encode: {}", err.text));
  }
  std::vector<std::uint8_t> out(data, data + size);
  std::free(data);
  return out;
}

std::expected<std::vector<std::uint8_t>, std::string> make_rendition(std::span<const std::uint8_t> bytes,
                                                                     std::uint32_t target, bool square,
                                                                     std::string* report) {
  const auto start = Clock::now();
  const Plan plan{true, target, square, exif_orientation(bytes)};
  auto decoded = decode_for(bytes, plan);
  if (!decoded) return std::unexpected(std::move(decoded.error()));
  Picture picture = orient(std::move(*decoded), plan.orientation);
  const auto decoded_at = Clock::now();

  const std::uint32_t w = picture.width;
  const std::uint32_t h = picture.height;
  const Size out = rendition_size(w, h, target, square);
  if (out.width == 0 || out.height == 0) return std::unexpected(std::string("resize: empty output size"));
  if (picture.rgb.size() != static_cast<std::size_t>(w) * h * 3) {
    return std::unexpected(std::string("src image: buffer does not match its size"));
  }

  const auto resize_at = Clock::now();
  if (square) {
    // The middle square, cut in place: each row moves to an earlier place
    // than any row still to move.
    const std::uint32_t side = std::min(w, h);
    const std::uint32_t x0 = (w - side) / 2;
    const std::uint32_t y0 = (h - side) / 2;
    for (std::uint32_t y = 0; y < side; ++y) {
      std::memmove(&picture.rgb[static_cast<std::size_t>(y) * side * 3],
                   &picture.rgb[((static_cast<std::size_t>(y0) + y) * w + x0) * 3], static_cast<std::size_t>(side) * 3);
    }
    picture.rgb.resize(static_cast<std::size_t>(side) * side * 3);
    picture.width = side;
    picture.height = side;
  }
  if (picture.width != out.width || picture.height != out.height) {
    Picture resized =
        resample(picture, out, std::max(out.width, out.height) <= 720 ? Filter::Triangle : Filter::Lanczos3);
    picture = std::move(resized);  // the decoded pixels go before the encoder takes its share
  }
  const auto encode_at = Clock::now();
  auto jpeg = encode_jpeg_q82(picture);
  if (!jpeg) return std::unexpected(std::move(jpeg.error()));
  const auto end = Clock::now();
  std::string line =
      fmt::format("[resize] {}x{} \xe2\x86\x92 {}x{}  decode {}  resize {}  encode {}  total {}", w, h, out.width,
                  out.height, duration_text(decoded_at - start), duration_text(encode_at - resize_at),
                  duration_text(end - encode_at), duration_text(end - start));
  // A line per picture shown is a trace, not something to tell the user.
  if (media_trace_enabled()) common::log_line(line);
  if (report != nullptr) *report = std::move(line);
  return jpeg;
}

}  // namespace backend::files

// Pictures made at test time: JPEGs (with an EXIF orientation when asked),
// PNGs with alpha, WebPs, and hand-made EXIF blocks; and a reader of a
// JPEG's markers.
#pragma once

#include <csetjmp>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <jpeglib.h>
#include <png.h>
#include <webp/encode.h>
#include <zlib.h>

namespace backend::files::testing {

using Bytes = std::vector<std::uint8_t>;

// A smooth gradient, so that every encoder compresses it quickly.
inline Bytes gradient_rgb(std::uint32_t w, std::uint32_t h) {
  Bytes rgb(static_cast<std::size_t>(w) * h * 3);
  for (std::uint32_t y = 0; y < h; ++y) {
    for (std::uint32_t x = 0; x < w; ++x) {
      std::uint8_t* p = &rgb[(static_cast<std::size_t>(y) * w + x) * 3];
      p[0] = static_cast<std::uint8_t>(x * 255 / (w > 1 ? w - 1 : 1));
      p[1] = static_cast<std::uint8_t>(y * 255 / (h > 1 ? h - 1 : 1));
      p[2] = 128;
    }
  }
  return rgb;
}

// A TIFF block whose IFD0 holds one Orientation field of `type` and
// `count`, its inline value bytes `value` (four bytes, file byte order).
inline Bytes exif_tiff(bool big_endian, std::uint16_t type, std::uint32_t count, std::uint32_t value) {
  Bytes b;
  auto u16 = [&](std::uint16_t v) {
    if (big_endian) {
      b.push_back(v >> 8);
      b.push_back(v & 0xff);
    } else {
      b.push_back(v & 0xff);
      b.push_back(v >> 8);
    }
  };
  auto u32 = [&](std::uint32_t v) {
    if (big_endian) {
      u16(v >> 16);
      u16(v & 0xffff);
    } else {
      u16(v & 0xffff);
      u16(v >> 16);
    }
  };
  b.insert(b.end(), big_endian ? std::string_view("MM\0*", 4).begin() : std::string_view("II*\0", 4).begin(),
           big_endian ? std::string_view("MM\0*", 4).end() : std::string_view("II*\0", 4).end());
  u32(8);
  u16(1);
  u16(0x0112);
  u16(type);
  u32(count);
  // A SHORT or BYTE value sits at the start of the value field.
  if (type == 3) {
    u16(static_cast<std::uint16_t>(value));
    u16(0);
  } else if (type == 1) {
    b.push_back(static_cast<std::uint8_t>(value));
    b.insert(b.end(), 3, 0);
  } else {
    u32(value);
  }
  u32(0);
  return b;
}
inline Bytes exif_orientation_block(std::uint32_t orientation) { return exif_tiff(false, 3, 1, orientation); }

struct JpegJump {
  jpeg_error_mgr mgr;
  std::jmp_buf jump;
};
[[noreturn]] inline void jpeg_jump(j_common_ptr cinfo) { std::longjmp(reinterpret_cast<JpegJump*>(cinfo->err)->jump, 1); }

// A JPEG of the RGB pixels (grey ones when `components` is 1), with an
// APP1 Exif segment when `exif` is given, in successive scans when
// `progressive`.
inline Bytes make_jpeg(const Bytes& rgb, std::uint32_t w, std::uint32_t h, const Bytes* exif = nullptr,
                       int quality = 90, bool progressive = false, int components = 3) {
  jpeg_compress_struct cinfo;
  JpegJump err;
  cinfo.err = jpeg_std_error(&err.mgr);
  err.mgr.error_exit = jpeg_jump;
  unsigned char* buffer = nullptr;
  unsigned long size = 0;
  if (setjmp(err.jump) != 0) {
    jpeg_destroy_compress(&cinfo);
    std::free(buffer);
    return {};
  }
  jpeg_create_compress(&cinfo);
  jpeg_mem_dest(&cinfo, &buffer, &size);
  cinfo.image_width = w;
  cinfo.image_height = h;
  cinfo.input_components = components;
  cinfo.in_color_space = components == 1 ? JCS_GRAYSCALE : JCS_RGB;
  jpeg_set_defaults(&cinfo);
  jpeg_set_quality(&cinfo, quality, TRUE);
  if (progressive) jpeg_simple_progression(&cinfo);
  jpeg_start_compress(&cinfo, TRUE);
  if (exif != nullptr) {
    Bytes app1{'E', 'x', 'i', 'f', 0, 0};
    app1.insert(app1.end(), exif->begin(), exif->end());
    jpeg_write_marker(&cinfo, JPEG_APP0 + 1, app1.data(), static_cast<unsigned>(app1.size()));
  }
  while (cinfo.next_scanline < cinfo.image_height) {
    JSAMPROW row = const_cast<JSAMPROW>(&rgb[static_cast<std::size_t>(cinfo.next_scanline) * w * components]);
    jpeg_write_scanlines(&cinfo, &row, 1);
  }
  jpeg_finish_compress(&cinfo);
  jpeg_destroy_compress(&cinfo);
  Bytes out(buffer, buffer + size);
  std::free(buffer);
  return out;
}
inline Bytes make_jpeg(std::uint32_t w, std::uint32_t h, std::optional<std::uint32_t> orientation = std::nullopt) {
  if (!orientation) return make_jpeg(gradient_rgb(w, h), w, h);
  const Bytes exif = exif_orientation_block(*orientation);
  return make_jpeg(gradient_rgb(w, h), w, h, &exif);
}

// The JPEG's frame relabelled w x h: what the file claims, not what its
// scans hold.
inline Bytes with_jpeg_sides(Bytes jpeg, std::uint16_t w, std::uint16_t h) {
  for (std::size_t at = 2; at + 9 < jpeg.size() && jpeg[at] == 0xFF;) {
    if (jpeg[at + 1] == 0xC0 || jpeg[at + 1] == 0xC2) {
      jpeg[at + 5] = static_cast<std::uint8_t>(h >> 8);
      jpeg[at + 6] = static_cast<std::uint8_t>(h);
      jpeg[at + 7] = static_cast<std::uint8_t>(w >> 8);
      jpeg[at + 8] = static_cast<std::uint8_t>(w);
      return jpeg;
    }
    at += 2 + (jpeg[at + 2] << 8 | jpeg[at + 3]);
  }
  return {};
}

// A PNG of 8-bit RGBA pixels, or of RGB ones when `alpha` is false.
inline Bytes make_png(const Bytes& pixels, std::uint32_t w, std::uint32_t h, bool alpha) {
  png_image image;
  std::memset(&image, 0, sizeof image);
  image.version = PNG_IMAGE_VERSION;
  image.width = w;
  image.height = h;
  image.format = alpha ? PNG_FORMAT_RGBA : PNG_FORMAT_RGB;
  png_alloc_size_t size = 0;
  if (!png_image_write_to_memory(&image, nullptr, &size, 0, pixels.data(), 0, nullptr)) return {};
  Bytes out(size);
  if (!png_image_write_to_memory(&image, out.data(), &size, 0, pixels.data(), 0, nullptr)) return {};
  out.resize(size);
  return out;
}
inline Bytes make_png(std::uint32_t w, std::uint32_t h) { return make_png(gradient_rgb(w, h), w, h, false); }

// The PNG with an eXIf chunk holding `exif` before its first IDAT.
inline Bytes with_png_exif(const Bytes& png, const Bytes& exif) {
  Bytes chunk;
  const std::uint32_t n = static_cast<std::uint32_t>(exif.size());
  for (int s = 24; s >= 0; s -= 8) chunk.push_back(static_cast<std::uint8_t>(n >> s));
  for (char c : std::string_view("eXIf")) chunk.push_back(static_cast<std::uint8_t>(c));
  chunk.insert(chunk.end(), exif.begin(), exif.end());
  Bytes crc_input(chunk.begin() + 4, chunk.end());
  const std::uint32_t crc = static_cast<std::uint32_t>(::crc32(0, crc_input.data(), static_cast<unsigned>(crc_input.size())));
  for (int s = 24; s >= 0; s -= 8) chunk.push_back(static_cast<std::uint8_t>(crc >> s));
  Bytes out(png.begin(), png.begin() + 33);  // signature and IHDR
  out.insert(out.end(), chunk.begin(), chunk.end());
  out.insert(out.end(), png.begin() + 33, png.end());
  return out;
}

inline Bytes make_webp(std::uint32_t w, std::uint32_t h) {
  const Bytes rgb = gradient_rgb(w, h);
  std::uint8_t* data = nullptr;
  const std::size_t size = WebPEncodeLosslessRGB(rgb.data(), static_cast<int>(w), static_cast<int>(h),
                                                 static_cast<int>(w * 3), &data);
  Bytes out(data, data + size);
  WebPFree(data);
  return out;
}

// The WebP with an EXIF chunk appended and the RIFF size mended (the
// extended header that would announce it is not needed by readers of it).
inline Bytes with_webp_exif(Bytes webp, const Bytes& exif) {
  const std::uint32_t n = static_cast<std::uint32_t>(exif.size());
  for (char c : std::string_view("EXIF")) webp.push_back(static_cast<std::uint8_t>(c));
  for (int s = 0; s < 32; s += 8) webp.push_back(static_cast<std::uint8_t>(n >> s));
  webp.insert(webp.end(), exif.begin(), exif.end());
  if (n & 1) webp.push_back(0);
  const std::uint32_t riff = static_cast<std::uint32_t>(webp.size() - 8);
  for (int i = 0; i < 4; ++i) webp[4 + i] = static_cast<std::uint8_t>(riff >> (8 * i));
  return webp;
}

// What a JPEG's markers say.
struct JpegMarkers {
  bool baseline = false;     // SOF0
  bool progressive = false;  // SOF2 or other processes
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> sampling;  // per component, 0xHV
  std::vector<Bytes> tables;           // 64 8-bit entries each, in file order (zig-zag)
};

inline std::optional<JpegMarkers> read_markers(const Bytes& b) {
  if (b.size() < 4 || b[0] != 0xFF || b[1] != 0xD8) return std::nullopt;
  JpegMarkers m;
  std::size_t at = 2;
  while (at + 4 <= b.size()) {
    if (b[at] != 0xFF) return std::nullopt;
    const std::uint8_t marker = b[at + 1];
    const std::size_t len = b[at + 2] << 8 | b[at + 3];
    if (at + 2 + len > b.size()) return std::nullopt;
    const std::uint8_t* body = &b[at + 4];
    if (marker == 0xC0) {
      m.baseline = true;
      m.height = body[1] << 8 | body[2];
      m.width = body[3] << 8 | body[4];
      for (int c = 0; c < body[5]; ++c) m.sampling.push_back(body[6 + c * 3 + 1]);
    } else if (marker >= 0xC1 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC) {
      m.progressive = true;
    } else if (marker == 0xDB) {
      for (std::size_t i = 0; i + 65 <= len - 2; i += 65) {
        if ((body[i] >> 4) != 0) return std::nullopt;  // 16-bit entries
        m.tables.emplace_back(body + i + 1, body + i + 65);
      }
    } else if (marker == 0xDA) {
      return m;
    }
    at += 2 + len;
  }
  return std::nullopt;
}

}  // namespace backend::files::testing

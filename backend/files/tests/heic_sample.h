// A small HEIC made with libheif's HEVC encoder, for the ingest tests: the
// left half red and the right half blue, stored with a rotation so that the
// upright picture is taller than wide.
#pragma once

#include <cstdint>
#include <cstring>
#include <optional>
#include <vector>

#include <libheif/heif.h>

namespace backend::files::testing {

// Builds a tiny picture in memory and returns it as encoded HEIC bytes, so the tests need no
// binary sample on disk. Pixels are painted into a libheif image, encoded into a context, and the
// context is then written out to a vector. The libheif objects are released by hand on every
// return path, with the context freed last.
inline constexpr int kSampleWidth = 64;
inline constexpr int kSampleHeight = 32;

// None when this libheif has no HEVC encoder.
inline std::optional<std::vector<std::uint8_t>> make_heic() {
  heif_context* ctx = heif_context_alloc();
  heif_encoder* encoder = nullptr;
  if (heif_context_get_encoder_for_format(ctx, heif_compression_HEVC, &encoder).code != heif_error_Ok) {
    heif_context_free(ctx);
    return std::nullopt;
  }
  heif_encoder_set_lossy_quality(encoder, 90);
  heif_image* image = nullptr;
  heif_image_create(kSampleWidth, kSampleHeight, heif_colorspace_RGB, heif_chroma_interleaved_RGB, &image);
  heif_image_add_plane(image, heif_channel_interleaved, kSampleWidth, kSampleHeight, 8);
  int stride = 0;
  std::uint8_t* plane = heif_image_get_plane(image, heif_channel_interleaved, &stride);
  for (int y = 0; y < kSampleHeight; ++y) {
    for (int x = 0; x < kSampleWidth; ++x) {
      // Rows are `stride` bytes apart, which may be more than the 64 * 3 = 192 bytes of pixels.
      // Pixel (40, 1) starts at stride + 120.
      std::uint8_t* p = plane + y * stride + x * 3;
      const bool left = x < kSampleWidth / 2;
      p[0] = left ? 230 : 20;
      p[1] = 20;
      p[2] = left ? 20 : 230;
    }
  }
  heif_encoding_options* options = heif_encoding_options_alloc();
  // A quarter turn clockwise brings the left half to the top, so the upright picture is 32 by 64
  // with red above blue.
  options->image_orientation = heif_orientation_rotate_90_cw;
  heif_image_handle* handle = nullptr;
  const heif_error encoded = heif_context_encode_image(ctx, image, encoder, options, &handle);
  heif_encoding_options_free(options);
  heif_image_release(image);
  heif_encoder_release(encoder);
  if (encoded.code != heif_error_Ok) {
    heif_context_free(ctx);
    return std::nullopt;
  }
  heif_image_handle_release(handle);
  std::vector<std::uint8_t> out;
  heif_writer writer{};
  writer.writer_api_version = 1;
  // The callback appends, so the result is right even if libheif delivers the data in several
  // calls. `userdata` is the address of `out`, passed to heif_context_write below.
  writer.write = [](heif_context*, const void* data, size_t size, void* userdata) {
    auto* sink = static_cast<std::vector<std::uint8_t>*>(userdata);
    const auto* bytes = static_cast<const std::uint8_t*>(data);
    sink->insert(sink->end(), bytes, bytes + size);
    return heif_error{heif_error_Ok, heif_suberror_Unspecified, "ok"};
  };
  const heif_error written = heif_context_write(ctx, &writer, &out);
  heif_context_free(ctx);
  if (written.code != heif_error_Ok) return std::nullopt;
  return out;
}

}  // namespace backend::files::testing

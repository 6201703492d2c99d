// HEIC and HEIF to JPEG: libheif decodes the primary image to interleaved
// RGB with its rotation and mirroring applied; libjpeg writes it without
// any metadata.
//
// libheif and its codecs are loaded with the first photo to convert, not
// when the program starts: most runs never see one.
#include <csetjmp>
#include <cstdio>
#include <cstdlib>

#include <jpeglib.h>
#include <libheif/heif.h>

#include "backend/files/ingest.h"
#include "common/shared_library.h"

namespace backend::files {

namespace {

constexpr int kJpegQuality = 90;

// The soname of Debian 12's libheif1, the package the backend depends on.
constexpr const char* kHeifSoname = "libheif.so.1";

// The libheif functions the conversion calls, resolved once.
struct Heif {
  decltype(&::heif_context_alloc) context_alloc = nullptr;
  decltype(&::heif_context_free) context_free = nullptr;
  decltype(&::heif_context_read_from_memory_without_copy) context_read_from_memory_without_copy = nullptr;
  decltype(&::heif_context_get_primary_image_handle) context_get_primary_image_handle = nullptr;
  decltype(&::heif_decode_image) decode_image = nullptr;
  decltype(&::heif_image_get_width) image_get_width = nullptr;
  decltype(&::heif_image_get_height) image_get_height = nullptr;
  decltype(&::heif_image_get_plane_readonly) image_get_plane_readonly = nullptr;
  decltype(&::heif_image_handle_release) image_handle_release = nullptr;
  decltype(&::heif_image_release) image_release = nullptr;
};

std::expected<Heif, std::string> load_heif() {
  auto library = common::SharedLibrary::open(kHeifSoname);
  if (!library) return std::unexpected(library.error());
  Heif h;
  common::SharedLibrary& l = *library;
  const bool all = l.resolve(h.context_alloc, "heif_context_alloc") &&
                   l.resolve(h.context_free, "heif_context_free") &&
                   l.resolve(h.context_read_from_memory_without_copy, "heif_context_read_from_memory_without_copy") &&
                   l.resolve(h.context_get_primary_image_handle, "heif_context_get_primary_image_handle") &&
                   l.resolve(h.decode_image, "heif_decode_image") &&
                   l.resolve(h.image_get_width, "heif_image_get_width") &&
                   l.resolve(h.image_get_height, "heif_image_get_height") &&
                   l.resolve(h.image_get_plane_readonly, "heif_image_get_plane_readonly") &&
                   l.resolve(h.image_handle_release, "heif_image_handle_release") &&
                   l.resolve(h.image_release, "heif_image_release");
  if (!all) return std::unexpected(l.error());
  // The library is never unloaded, so the pointers outlive the handle.
  return h;
}

// The table, or why libheif could not be loaded; the same for the process.
const std::expected<Heif, std::string>& heif() {
  static const std::expected<Heif, std::string> loaded = load_heif();
  return loaded;
}

struct HeifContext {
  const Heif& h;
  heif_context* ctx = h.context_alloc();
  ~HeifContext() {
    if (ctx != nullptr) h.context_free(ctx);
  }
};
struct HeifHandle {
  const Heif& h;
  heif_image_handle* handle = nullptr;
  ~HeifHandle() {
    if (handle != nullptr) h.image_handle_release(handle);
  }
};
struct HeifImage {
  const Heif& h;
  heif_image* image = nullptr;
  ~HeifImage() {
    if (image != nullptr) h.image_release(image);
  }
};

struct JpegError {
  jpeg_error_mgr mgr;
  std::jmp_buf jump;
};

[[noreturn]] void on_jpeg_error(j_common_ptr cinfo) {
  auto* err = reinterpret_cast<JpegError*>(cinfo->err);
  std::longjmp(err->jump, 1);
}
void quiet(j_common_ptr, int) {}

// Nothing with a destructor lives between setjmp and a longjmp to it: the
// buffer and the compressor are plain C objects released on both paths.
bool encode_jpeg(const std::uint8_t* rgb, int width, int height, int stride, std::vector<std::uint8_t>* out) {
  jpeg_compress_struct cinfo;
  JpegError err;
  cinfo.err = jpeg_std_error(&err.mgr);
  err.mgr.error_exit = on_jpeg_error;
  err.mgr.emit_message = quiet;
  unsigned char* buffer = nullptr;
  unsigned long size = 0;
  if (setjmp(err.jump) != 0) {
    jpeg_destroy_compress(&cinfo);
    std::free(buffer);
    return false;
  }
  jpeg_create_compress(&cinfo);
  jpeg_mem_dest(&cinfo, &buffer, &size);
  cinfo.image_width = static_cast<JDIMENSION>(width);
  cinfo.image_height = static_cast<JDIMENSION>(height);
  cinfo.input_components = 3;
  cinfo.in_color_space = JCS_RGB;
  jpeg_set_defaults(&cinfo);
  jpeg_set_quality(&cinfo, kJpegQuality, TRUE);
  jpeg_start_compress(&cinfo, TRUE);
  while (cinfo.next_scanline < cinfo.image_height) {
    JSAMPROW row = const_cast<JSAMPROW>(rgb + static_cast<std::size_t>(cinfo.next_scanline) * stride);
    jpeg_write_scanlines(&cinfo, &row, 1);
  }
  jpeg_finish_compress(&cinfo);
  jpeg_destroy_compress(&cinfo);
  out->assign(buffer, buffer + size);
  std::free(buffer);
  return true;
}

}  // namespace

std::expected<std::vector<std::uint8_t>, std::string> heic_to_jpeg(std::span<const std::uint8_t> bytes) {
  const auto& loaded = heif();
  if (!loaded) return std::unexpected("heic: " + loaded.error());
  const Heif& h = *loaded;
  HeifContext context{h};
  if (context.ctx == nullptr || bytes.empty()) return std::unexpected("heic: CFDataCreate failed");
  heif_error read = h.context_read_from_memory_without_copy(context.ctx, bytes.data(), bytes.size(), nullptr);
  if (read.code != heif_error_Ok) return std::unexpected("heic: unreadable image data");

  HeifHandle handle{h};
  if (h.context_get_primary_image_handle(context.ctx, &handle.handle).code != heif_error_Ok) {
    return std::unexpected("heic: decode failed");
  }
  // The default options apply the stored rotation and mirroring.
  HeifImage image{h};
  if (h.decode_image(handle.handle, &image.image, heif_colorspace_RGB, heif_chroma_interleaved_RGB, nullptr).code !=
      heif_error_Ok) {
    return std::unexpected("heic: decode failed");
  }
  const int width = h.image_get_width(image.image, heif_channel_interleaved);
  const int height = h.image_get_height(image.image, heif_channel_interleaved);
  int stride = 0;
  const std::uint8_t* plane = h.image_get_plane_readonly(image.image, heif_channel_interleaved, &stride);
  if (plane == nullptr || width <= 0 || height <= 0 || stride < width * 3) {
    return std::unexpected("heic: destination create failed");
  }
  std::vector<std::uint8_t> jpeg;
  if (!encode_jpeg(plane, width, height, stride, &jpeg)) return std::unexpected("heic: jpeg encode failed");
  return jpeg;
}

}  // namespace backend::files

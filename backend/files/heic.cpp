// HEIC and HEIF to JPEG: libheif decodes the primary image to interleaved
// RGB with its rotation and mirroring applied; libjpeg writes it without
// any metadata.
//
// libheif and its codecs are loaded with the first photo to convert, not
// when the program starts: most runs never see one.
#include <algorithm>
#include <climits>
#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <jpeglib.h>
#include <libheif/heif.h>

#include "backend/files/ingest.h"
#include "backend/files/rendition.h"
#include "common/shared_library.h"

namespace backend::files {

namespace {

constexpr int kJpegQuality = 90;

// What a conversion takes for each pixel of the picture: the decoded
// YCbCr planes (an alpha plane too), their RGB copy and the JPEG being
// written; a whole conversion was measured to allocate 9 bytes a pixel.
constexpr std::uint64_t kBytesPerPixel = 10;

// The soname of Debian 12's libheif1, the package the backend depends on.
constexpr const char* kHeifSoname = "libheif.so.1";

// The libheif functions the conversion calls, resolved once.
struct Heif {
  decltype(&::heif_context_alloc) context_alloc = nullptr;
  decltype(&::heif_context_free) context_free = nullptr;
  decltype(&::heif_context_set_maximum_image_size_limit) context_set_maximum_image_size_limit = nullptr;
  decltype(&::heif_context_read_from_memory_without_copy) context_read_from_memory_without_copy = nullptr;
  decltype(&::heif_context_get_primary_image_handle) context_get_primary_image_handle = nullptr;
  decltype(&::heif_image_handle_get_width) image_handle_get_width = nullptr;
  decltype(&::heif_image_handle_get_height) image_handle_get_height = nullptr;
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
                   l.resolve(h.context_set_maximum_image_size_limit, "heif_context_set_maximum_image_size_limit") &&
                   l.resolve(h.context_read_from_memory_without_copy, "heif_context_read_from_memory_without_copy") &&
                   l.resolve(h.context_get_primary_image_handle, "heif_context_get_primary_image_handle") &&
                   l.resolve(h.image_handle_get_width, "heif_image_handle_get_width") &&
                   l.resolve(h.image_handle_get_height, "heif_image_handle_get_height") &&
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

// ---- The sizes a file declares ----
// An image item declares its size in its "ispe" property, but a grid or an
// overlay makes a picture of the size in its own data, which libheif
// follows whatever the "ispe" says (or when there is none): both are read
// here, from the boxes, before anything is decoded.

// Big-endian fields off the front of some bytes; past the end it fails and
// gives zeros.
class Fields {
 public:
  explicit Fields(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}
  std::uint64_t take(std::size_t n) {
    if (!ok_ || bytes_.size() - at_ < n) {
      ok_ = false;
      return 0;
    }
    std::uint64_t v = 0;
    for (std::size_t i = 0; i < n; ++i) v = v << 8 | bytes_[at_ + i];
    at_ += n;
    return v;
  }
  bool ok() const { return ok_; }
  std::span<const std::uint8_t> rest() const { return ok_ ? bytes_.subspan(at_) : std::span<const std::uint8_t>(); }

 private:
  std::span<const std::uint8_t> bytes_;
  std::size_t at_ = 0;
  bool ok_ = true;
};

struct Box {
  std::string_view type;
  std::span<const std::uint8_t> body;
};

// The boxes one after another; none from one that does not fit on.
std::vector<Box> boxes(std::span<const std::uint8_t> bytes) {
  std::vector<Box> out;
  while (bytes.size() >= 8) {
    Fields f(bytes);
    std::uint64_t size = f.take(4);
    const std::string_view type(reinterpret_cast<const char*>(bytes.data() + 4), 4);
    f.take(4);
    std::size_t header = 8;
    if (size == 1) {
      size = f.take(8);
      header = 16;
    } else if (size == 0) {
      size = bytes.size();
    }
    if (!f.ok() || size < header || size > bytes.size()) break;
    out.push_back(Box{type, bytes.subspan(header, size - header)});
    bytes = bytes.subspan(size);
  }
  return out;
}

// Item types by id, from the item information box (entries of version 2
// and 3; older ones carry no type).
void read_item_types(std::span<const std::uint8_t> iinf, std::map<std::uint64_t, std::string>& types) {
  Fields f(iinf);
  const std::uint64_t version = f.take(1);
  f.take(3);
  f.take(version == 0 ? 2 : 4);
  for (const Box& entry : boxes(f.rest())) {
    if (entry.type != "infe") continue;
    Fields e(entry.body);
    const std::uint64_t v = e.take(1);
    e.take(3);
    if (v < 2) continue;
    const std::uint64_t id = e.take(v == 2 ? 2 : 4);
    e.take(2);
    const std::span<const std::uint8_t> type = e.rest();
    if (e.ok() && type.size() >= 4) types[id] = std::string(reinterpret_cast<const char*>(type.data()), 4);
  }
}

// Where one item's data lies: its one extent (an item in several pieces is
// not placed here).
struct Place {
  std::uint64_t method = 0;  // 0 in the file, 1 in the item data box
  std::uint64_t offset = 0;  // base offset and extent offset
  std::uint64_t length = 0;  // 0: to the end
};

// The item location box; false when it cannot be read whole.
bool read_places(std::span<const std::uint8_t> iloc, std::map<std::uint64_t, Place>& places) {
  Fields f(iloc);
  const std::uint64_t version = f.take(1);
  f.take(3);
  const std::uint64_t sizes = f.take(1);
  const std::uint64_t more = f.take(1);
  const std::size_t offset_size = sizes >> 4, length_size = sizes & 15, base_size = more >> 4;
  const std::size_t index_size = version >= 1 ? (more & 15) : 0;
  if (version > 2) return false;
  for (std::uint64_t n = f.take(version < 2 ? 2 : 4); n > 0 && f.ok(); --n) {
    const std::uint64_t id = f.take(version < 2 ? 2 : 4);
    Place place;
    if (version >= 1) place.method = f.take(2) & 15;
    f.take(2);
    const std::uint64_t base = f.take(base_size);
    const std::uint64_t extents = f.take(2);
    for (std::uint64_t e = 0; e < extents && f.ok(); ++e) {
      f.take(index_size);
      place.offset = base + f.take(offset_size);
      place.length = f.take(length_size);
    }
    if (extents == 1) places[id] = place;
  }
  return f.ok();
}

struct Declared {
  std::uint64_t side = 0;  // the longest side
  std::uint64_t area = 0;  // the largest area
  void add(std::uint64_t w, std::uint64_t h) {
    side = std::max({side, w, h});
    area = std::max(area, w * h);
  }
};

// The canvases every grid and overlay of the file declares; none when one
// of them cannot be read (libheif would read it some other way).
std::optional<Declared> derived_canvases(std::span<const std::uint8_t> file) {
  Declared out;
  std::span<const std::uint8_t> meta;
  for (const Box& box : boxes(file)) {
    if (box.type == "meta") {
      meta = box.body;
      break;
    }
  }
  if (meta.size() < 4) return out;
  std::map<std::uint64_t, std::string> types;
  std::map<std::uint64_t, Place> places;
  std::span<const std::uint8_t> idat;
  for (const Box& box : boxes(meta.subspan(4))) {
    if (box.type == "iinf") read_item_types(box.body, types);
    if (box.type == "iloc" && !read_places(box.body, places)) return std::nullopt;
    if (box.type == "idat") idat = box.body;
  }
  for (const auto& [id, type] : types) {
    if (type != "grid" && type != "iovl") continue;
    auto place = places.find(id);
    if (place == places.end() || place->second.method > 1) return std::nullopt;
    const std::span<const std::uint8_t> source = place->second.method == 0 ? file : idat;
    const Place& p = place->second;
    if (p.offset > source.size() || p.length > source.size() - p.offset) return std::nullopt;
    Fields f(source.subspan(p.offset, p.length == 0 ? source.size() - p.offset : p.length));
    f.take(1);
    const std::uint64_t flags = f.take(1);
    f.take(type == "grid" ? 2 : 8);  // rows and columns; an overlay's fill colour
    const std::size_t n = (flags & 1) != 0 ? 4 : 2;
    const std::uint64_t w = f.take(n);
    const std::uint64_t h = f.take(n);
    if (!f.ok()) return std::nullopt;
    out.add(w, h);
  }
  return out;
}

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
  // What the file declares decides before anything is decoded: a few
  // hundred bytes can make a grid of one small tile a picture of gigabytes.
  auto declared = derived_canvases(bytes);
  if (!declared) return std::unexpected("heic: unreadable image data");
  const std::uint64_t own_width = static_cast<std::uint64_t>(std::max(h.image_handle_get_width(handle.handle), 0));
  const std::uint64_t own_height = static_cast<std::uint64_t>(std::max(h.image_handle_get_height(handle.handle), 0));
  declared->add(own_width, own_height);
  if (declared->area > kDecodeLimit / kBytesPerPixel) {
    return std::unexpected("heic: the picture exceeds the 512 MiB decoding limit");
  }
  // A picture without a size of its own would be decoded at whatever size
  // its stream gives.
  if (own_width == 0 || own_height == 0) return std::unexpected("heic: decode failed");
  // And libheif itself makes nothing larger than the file declares.
  h.context_set_maximum_image_size_limit(context.ctx,
                                         static_cast<int>(std::min<std::uint64_t>(declared->side + 1, INT_MAX)));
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

// Renditions of pictures made here: their sizes (JPEG reduction, EXIF
// orientation, the square cut, the single-precision short side,
// enlargement), alpha over white, the encoder's markers, the EXIF reader
// over every container, the formats that have no decoder, and the decoding
// limit held against what a file declares.
#include "backend/files/rendition.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <string>
#include <string_view>

#include <zlib.h>

#include "backend/files/tests/media_samples.h"
#include "common/testing/heap_watch.h"

namespace backend::files {
namespace {

using testing::Bytes;

struct SizeCase {
  const char* name;
  Bytes (*make)();
  std::uint32_t target;
  bool square;
  Size out;
  std::string decoded;  // as the "[resize]" line reports it
};

const Bytes& photo() {
  static const Bytes b = testing::make_jpeg(4000, 3000);
  return b;
}
const Bytes& photo_turned() {
  static const Bytes b = testing::make_jpeg(4000, 3000, 6);
  return b;
}

TEST(Rendition, SizesFollowTheReductionOrientationCropAndSinglePrecisionRules) {
  const SizeCase cases[] = {
      {"photo at 720p, decoded at a quarter", [] { return photo(); }, 720, false, {720, 540}, "1000x750"},
      {"photo turned a quarter", [] { return photo_turned(); }, 720, false, {540, 720}, "750x1000"},
      {"photo at square100, decoded at an eighth", [] { return photo(); }, 100, true, {100, 100}, "500x375"},
      {"png 1920x1080 at small", [] { return testing::make_png(1920, 1080); }, 360, false, {360, 202}, "1920x1080"},
      {"png 1920x1080 at 1080p", [] { return testing::make_png(1920, 1080); }, 1080, false, {1080, 607}, "1920x1080"},
      {"550 square at small", [] { return testing::make_png(550, 550); }, 360, false, {360, 359}, "550x550"},
      {"smaller than the target keeps its size", [] { return testing::make_png(600, 400); }, 720, false, {600, 400},
       "600x400"},
      {"small picture enlarged to the square", [] { return testing::make_png(60, 40); }, 100, true, {100, 100}, "60x40"},
      {"thin strip keeps one row", [] { return testing::make_png(10000, 5); }, 720, false, {720, 1}, "10000x5"},
      {"webp, turned by its EXIF chunk",
       [] { return testing::with_webp_exif(testing::make_webp(80, 20), testing::exif_orientation_block(8)); }, 360,
       false, {20, 80}, "20x80"},
      {"png, turned by its eXIf chunk",
       [] { return testing::with_png_exif(testing::make_png(80, 20), testing::exif_orientation_block(5)); }, 40, false,
       {10, 40}, "20x80"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes input = c.make();
    ASSERT_FALSE(input.empty());
    std::string log;
    auto jpeg = make_rendition(input, c.target, c.square, &log);
    ASSERT_TRUE(jpeg.has_value()) << jpeg.error();
    auto markers = testing::read_markers(*jpeg);
    ASSERT_TRUE(markers.has_value());
    EXPECT_EQ((Size{markers->width, markers->height}), c.out);
    const std::string head = "[resize] " + c.decoded + " \xe2\x86\x92 " + std::to_string(c.out.width) + "x" +
                             std::to_string(c.out.height) + "  decode ";
    EXPECT_EQ(log.rfind(head, 0), 0u) << log;
    EXPECT_NE(log.find("  resize "), std::string::npos) << log;
    EXPECT_NE(log.find("  encode "), std::string::npos) << log;
    EXPECT_NE(log.find("  total "), std::string::npos) << log;
  }
}

TEST(Rendition, OutputIsABaselineJpegAtQuality82WithFullResolutionChroma) {
  // Annex K tables, row by row, and the zig-zag order a DQT segment uses.
  constexpr std::array<int, 64> luma = {16, 11, 10, 16, 24,  40,  51,  61,  12, 12, 14, 19, 26,  58,  60,  55,
                                        14, 13, 16, 24, 40,  57,  69,  56,  14, 17, 22, 29, 51,  87,  80,  62,
                                        18, 22, 37, 56, 68,  109, 103, 77,  24, 35, 55, 64, 81,  104, 113, 92,
                                        49, 64, 78, 87, 103, 121, 120, 101, 72, 92, 95, 98, 112, 100, 103, 99};
  std::array<int, 64> chroma;
  chroma.fill(99);
  constexpr std::array<int, 16> chroma_top = {17, 18, 24, 47, 18, 21, 26, 66, 24, 26, 56, 99, 47, 66, 99, 99};
  for (int r = 0; r < 4; ++r) {
    for (int c = 0; c < 4; ++c) chroma[r * 8 + c] = chroma_top[r * 4 + c];
  }
  constexpr std::array<int, 64> zigzag = {0,  1,  8,  16, 9,  2,  3,  10, 17, 24, 32, 25, 18, 11, 4,  5,
                                          12, 19, 26, 33, 40, 48, 41, 34, 27, 20, 13, 6,  7,  14, 21, 28,
                                          35, 42, 49, 56, 57, 50, 43, 36, 29, 22, 15, 23, 30, 37, 44, 51,
                                          58, 59, 52, 45, 38, 31, 39, 46, 53, 60, 61, 54, 47, 55, 62, 63};
  auto scaled = [&](const std::array<int, 64>& table) {
    Bytes out;
    for (int i : zigzag) out.push_back(static_cast<std::uint8_t>(std::clamp((table[i] * 36 + 50) / 100, 1, 255)));
    return out;
  };

  for (const Bytes& input : {testing::make_png(300, 200), photo()}) {
    auto jpeg = make_rendition(input, 360, false);
    ASSERT_TRUE(jpeg.has_value()) << jpeg.error();
    auto m = testing::read_markers(*jpeg);
    ASSERT_TRUE(m.has_value());
    EXPECT_TRUE(m->baseline);
    EXPECT_FALSE(m->progressive);
    EXPECT_EQ(m->sampling, (std::vector<std::uint8_t>{0x11, 0x11, 0x11}));
    ASSERT_EQ(m->tables.size(), 2u);
    EXPECT_EQ(m->tables[0], scaled(luma));
    EXPECT_EQ(m->tables[1], scaled(chroma));
  }
}

TEST(Rendition, AlphaIsCompositedOverWhite) {
  // Opaque blue, half-transparent red, fully transparent green, grey-blue at a quarter.
  const Bytes rgba = {0, 0, 255, 255, 255, 0, 0, 128, 0, 255, 0, 0, 100, 100, 200, 64};
  auto picture = decode_image(testing::make_png(rgba, 4, 1, true));
  ASSERT_TRUE(picture.has_value()) << picture.error();
  EXPECT_EQ(picture->width, 4u);
  EXPECT_EQ(picture->height, 1u);
  EXPECT_EQ(picture->rgb, (Bytes{0, 0, 255, 255, 127, 127, 255, 255, 255, 216, 216, 241}));
  // A plain RGB picture comes back as it is.
  const Bytes rgb = testing::gradient_rgb(5, 3);
  auto plain = decode_image(testing::make_png(rgb, 5, 3, false));
  ASSERT_TRUE(plain.has_value()) << plain.error();
  EXPECT_EQ(plain->rgb, rgb);
  // A transparent PNG's rendition is white where it was transparent.
  Bytes clear(16 * 16 * 4, 0);
  auto jpeg = make_rendition(testing::make_png(clear, 16, 16, true), 100, false);
  ASSERT_TRUE(jpeg.has_value()) << jpeg.error();
  auto back = decode_image(*jpeg);
  ASSERT_TRUE(back.has_value()) << back.error();
  for (std::uint8_t v : back->rgb) ASSERT_GE(v, 250);
}

TEST(Rendition, OrientationTurnsAndMirrorsAsTheValueSays) {
  // a b c / d e f, one byte per letter in each channel.
  Picture source{3, 2, {}};
  for (std::uint8_t v : std::string_view("abcdef")) source.rgb.insert(source.rgb.end(), 3, v);
  const std::pair<std::uint32_t, std::string_view> cases[] = {
      {0, "abc/def"}, {1, "abc/def"}, {2, "cba/fed"}, {3, "fed/cba"}, {4, "def/abc"},
      {5, "ad/be/cf"}, {6, "da/eb/fc"}, {7, "fc/eb/da"}, {8, "cf/be/ad"}, {9, "abc/def"},
  };
  const auto rows = [](const Picture& p) {
    std::string got;
    for (std::uint32_t y = 0; y < p.height; ++y) {
      if (y > 0) got += '/';
      for (std::uint32_t x = 0; x < p.width; ++x) got += static_cast<char>(p.rgb[(y * p.width + x) * 3]);
    }
    return got;
  };
  for (const auto& [value, want] : cases) EXPECT_EQ(rows(orient(source, value)), want) << "orientation " << value;
  // A square picture turns across its diagonal by swaps.
  Picture square{3, 3, {}};
  for (std::uint8_t v : std::string_view("abcdefghi")) square.rgb.insert(square.rgb.end(), 3, v);
  const std::pair<std::uint32_t, std::string_view> square_cases[] = {
      {5, "adg/beh/cfi"}, {6, "gda/heb/ifc"}, {7, "ifc/heb/gda"}, {8, "cfi/beh/adg"}, {3, "ihg/fed/cba"},
  };
  for (const auto& [value, want] : square_cases) {
    EXPECT_EQ(rows(orient(square, value)), want) << "square, orientation " << value;
  }
}

TEST(Rendition, ExifOrientationIsReadFromEveryContainerAndNeverFails) {
  const Bytes shorts = testing::exif_orientation_block(6);
  const Bytes jpeg_exif = testing::make_jpeg(testing::gradient_rgb(8, 8), 8, 8, &shorts);
  Bytes truncated = testing::exif_tiff(false, 3, 1, 6);
  truncated.resize(12);
  Bytes far_ifd = testing::exif_tiff(true, 3, 1, 6);
  far_ifd[7] = 0xF0;  // IFD0 past the end
  const std::pair<const char*, Bytes> cases[] = {
      {"6 bare TIFF, little-endian SHORT", testing::exif_tiff(false, 3, 1, 6)},
      {"6 bare TIFF, big-endian SHORT", testing::exif_tiff(true, 3, 1, 6)},
      {"3 BYTE", testing::exif_tiff(false, 1, 1, 3)},
      {"8 LONG", testing::exif_tiff(true, 4, 1, 8)},
      {"0 empty field", testing::exif_tiff(false, 3, 0, 6)},
      {"0 RATIONAL", testing::exif_tiff(false, 5, 1, 6)},
      {"0 truncated", truncated},
      {"0 IFD past the end", far_ifd},
      {"6 JPEG APP1", jpeg_exif},
      {"0 JPEG without EXIF", testing::make_jpeg(8, 8)},
      {"6 PNG eXIf", testing::with_png_exif(testing::make_png(4, 4), shorts)},
      {"6 WebP EXIF", testing::with_webp_exif(testing::make_webp(4, 4), shorts)},
      {"0 nothing", Bytes{}},
  };
  for (const auto& [name, bytes] : cases) {
    EXPECT_EQ(exif_orientation(bytes), static_cast<std::uint32_t>(name[0] - '0')) << name;
  }
  // An orientation outside 2..8 leaves the rendition as it is.
  for (std::uint32_t value : {0u, 1u, 9u}) {
    auto jpeg = make_rendition(testing::make_jpeg(40, 20, value), 360, false);
    ASSERT_TRUE(jpeg.has_value()) << jpeg.error();
    auto m = testing::read_markers(*jpeg);
    EXPECT_EQ((Size{m->width, m->height}), (Size{40, 20})) << value;
  }
}

TEST(Rendition, FormatsWithoutADecoderAndDamagedDataFailWithTheirStep) {
  const std::pair<const char*, Bytes> decode_failures[] = {
      {"gif", Bytes{'G', 'I', 'F', '8', '9', 'a', 1, 0, 1, 0, 0, 0, 0}},
      {"bmp", Bytes{'B', 'M', 0x3a, 0, 0, 0, 0, 0, 0, 0, 0x36, 0, 0, 0}},
      {"tiff", testing::exif_tiff(false, 3, 1, 1)},
      {"empty", Bytes{}},
      {"heic", Bytes{0, 0, 0, 0x18, 'f', 't', 'y', 'p', 'h', 'e', 'i', 'c', 0, 0, 0, 0}},
      {"damaged png", Bytes{0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n', 0, 0, 0}},
      {"damaged webp", Bytes{'R', 'I', 'F', 'F', 4, 0, 0, 0, 'W', 'E', 'B', 'P'}},
  };
  for (const auto& [name, bytes] : decode_failures) {
    auto r = make_rendition(bytes, 360, false);
    ASSERT_FALSE(r.has_value()) << name;
    EXPECT_EQ(r.error().rfind("decode: ", 0), 0u) << name << ": " << r.error();
  }
  Bytes cut = photo();
  cut.resize(cut.size() / 2);
  const std::pair<Bytes, std::string_view> jpeg_failures[] = {
      {Bytes{0xFF, 0xD8, 0xFF}, "jpeg open: "},
      {Bytes{0xFF, 0xD8, 0xFF, 0xE0, 0, 2, 0xFF, 0xD9}, "jpeg open: "},
  };
  for (const auto& [bytes, prefix] : jpeg_failures) {
    auto r = make_rendition(bytes, 360, false);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().rfind(prefix, 0), 0u) << r.error();
  }
  // A truncated photo is decoded as far as it goes (libjpeg fills the rest),
  // never past its buffer.
  auto partial = make_rendition(cut, 360, false);
  EXPECT_TRUE(partial.has_value() || partial.error().starts_with("jpeg ")) << partial.error();
}

void put_be32(Bytes& out, std::uint32_t v) {
  for (int s = 24; s >= 0; s -= 8) out.push_back(static_cast<std::uint8_t>(v >> s));
}

// A PNG of w x h in 8-bit `colour_type`: its header, the `extra` chunks,
// then `idat` (deflated rows) and the end.
Bytes png_file(std::uint32_t w, std::uint32_t h, std::uint8_t colour_type,
               const std::vector<std::pair<std::string_view, Bytes>>& extra, const Bytes& idat) {
  Bytes out{0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
  const auto chunk = [&](std::string_view type, const Bytes& data) {
    put_be32(out, static_cast<std::uint32_t>(data.size()));
    Bytes body(type.begin(), type.end());
    body.insert(body.end(), data.begin(), data.end());
    out.insert(out.end(), body.begin(), body.end());
    put_be32(out, static_cast<std::uint32_t>(::crc32(0, body.data(), static_cast<unsigned>(body.size()))));
  };
  Bytes header;
  put_be32(header, w);
  put_be32(header, h);
  header.insert(header.end(), {8, colour_type, 0, 0, 0});
  chunk("IHDR", header);
  for (const auto& [type, data] : extra) chunk(type, data);
  chunk("IDAT", idat);
  chunk("IEND", {});
  return out;
}

// A PNG whose header declares w x h of 8-bit `colour_type` and whose data
// is a few deflated zeros.
Bytes png_declaring(std::uint32_t w, std::uint32_t h, std::uint8_t colour_type) {
  const Bytes zeros(256, 0);
  Bytes deflated(compressBound(zeros.size()));
  uLongf size = deflated.size();
  ::compress(deflated.data(), &size, zeros.data(), zeros.size());
  deflated.resize(size);
  return png_file(w, h, colour_type, {}, deflated);
}

// A lossless WebP of w x h in one colour: every prefix code has a single
// symbol, so its pixels take no bits at all and a few bytes fill any size.
Bytes lossless_webp_of_one_colour(std::uint32_t w, std::uint32_t h) {
  Bytes data;
  std::uint64_t bits = 0;
  int count = 0;
  const auto put = [&](std::uint64_t value, int n) {
    bits |= value << count;
    count += n;
    for (; count >= 8; count -= 8, bits >>= 8) data.push_back(static_cast<std::uint8_t>(bits));
  };
  put(0x2f, 8);     // signature
  put(w - 1, 14);
  put(h - 1, 14);
  put(0, 1);        // no alpha
  put(0, 3);        // version
  put(0, 1);        // no transform
  put(0, 1);        // no colour cache
  put(0, 1);        // one set of prefix codes
  for (int code = 0; code < 5; ++code) put(0b0001, 4);  // simple, one 1-bit symbol: 0
  if (count > 0) data.push_back(static_cast<std::uint8_t>(bits));
  if (data.size() % 2 != 0) data.push_back(0);
  Bytes out{'R', 'I', 'F', 'F'};
  const auto put_le32 = [&](std::uint32_t v) {
    for (int s = 0; s < 32; s += 8) out.push_back(static_cast<std::uint8_t>(v >> s));
  };
  put_le32(static_cast<std::uint32_t>(12 + data.size()));
  out.insert(out.end(), {'W', 'E', 'B', 'P', 'V', 'P', '8', 'L'});
  put_le32(static_cast<std::uint32_t>(data.size()));
  out.insert(out.end(), data.begin(), data.end());
  return out;
}

// A few bytes that declare a huge picture cost next to nothing: each
// decoder's header is held against the limit before memory is taken for
// pixels (or, for a JPEG's coefficients, the library's own cap refuses
// them), and the picture is refused.
TEST(Rendition, TinyFilesThatDeclareHugePicturesAreRefusedBeforeAnythingIsAllocatedForThem) {
  const Bytes progressive = testing::make_jpeg(testing::gradient_rgb(16, 16), 16, 16, nullptr, 90, true);
  const Bytes grey_progressive = testing::make_jpeg(Bytes(16 * 16, 128), 16, 16, nullptr, 90, true, 1);
  struct Case {
    const char* name;
    Bytes bytes;
    std::string_view error;
  };
  const Case cases[] = {
      {"progressive jpeg, 16000 x 16000", testing::with_jpeg_sides(progressive, 16000, 16000),
       "jpeg scanlines: the picture exceeds the 512 MiB decoding limit"},
      // Its pixels are within the limit, but a progressive picture's
      // coefficients (two bytes each, for the whole picture at any scale)
      // are not.
      {"grey progressive jpeg, 20000 x 20000", testing::with_jpeg_sides(grey_progressive, 20000, 20000),
       "jpeg scanlines: the picture exceeds the 512 MiB decoding limit"},
      // One byte a pixel in the file, four in the decoded picture.
      {"grey png, 23000 x 23000", png_declaring(23000, 23000, 0),
       "decode: the picture exceeds the 512 MiB decoding limit"},
      {"rgba png, 65535 x 65535", png_declaring(65535, 65535, 6),
       "decode: the picture exceeds the 512 MiB decoding limit"},
      // Three bytes a pixel here, four more in the decoder's own buffer.
      {"lossless webp, 13000 x 13000", lossless_webp_of_one_colour(13000, 13000),
       "decode: the picture exceeds the 512 MiB decoding limit"},
      {"gif, 65535 x 65535", Bytes{'G', 'I', 'F', '8', '9', 'a', 0xff, 0xff, 0xff, 0xff, 0x80, 0, 0}, "decode: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_FALSE(c.bytes.empty());
    ASSERT_LT(c.bytes.size(), 1024u);
    std::expected<std::vector<std::uint8_t>, std::string> r;
    const auto spent = common::testing::heap_bytes_during([&] { r = make_rendition(c.bytes, 360, false); });
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().starts_with(c.error)) << r.error();
    if (spent) {
      EXPECT_LT(*spent, kDecodeLimit);
    }
  }
  // The same few bytes at a size the limit allows make a picture.
  auto small = make_rendition(lossless_webp_of_one_colour(600, 400), 360, false);
  ASSERT_TRUE(small.has_value()) << small.error();
  auto m = testing::read_markers(*small);
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ((Size{m->width, m->height}), (Size{360, 240}));
}

// An RGBA PNG of w x h, red on its left half and blue on its right, fully
// opaque, with the EXIF orientation `orientation`: written row by row, so
// that a picture of hundreds of megabytes costs the test only its file.
Bytes halves_png(std::uint32_t w, std::uint32_t h, std::uint32_t orientation) {
  Bytes idat;
  z_stream z{};
  EXPECT_EQ(deflateInit(&z, Z_BEST_SPEED), Z_OK);
  Bytes row(1 + static_cast<std::size_t>(w) * 4);
  row[0] = 0;  // no filter
  for (std::uint32_t x = 0; x < w; ++x) {
    std::uint8_t* px = &row[1 + static_cast<std::size_t>(x) * 4];
    px[0] = x < w / 2 ? 255 : 0;
    px[2] = x < w / 2 ? 0 : 255;
    px[3] = 255;
  }
  Bytes chunk(1 << 20);
  for (std::uint32_t y = 0; y <= h; ++y) {
    const bool last = y == h;
    z.next_in = last ? nullptr : row.data();
    z.avail_in = last ? 0 : static_cast<uInt>(row.size());
    do {
      z.next_out = chunk.data();
      z.avail_out = static_cast<uInt>(chunk.size());
      deflate(&z, last ? Z_FINISH : Z_NO_FLUSH);
      idat.insert(idat.end(), chunk.data(), chunk.data() + (chunk.size() - z.avail_out));
    } while (z.avail_out == 0 || (last && z.avail_in > 0));
  }
  deflateEnd(&z);
  return png_file(w, h, 6, {{"eXIf", testing::exif_orientation_block(orientation)}}, idat);
}

// A turned picture costs what the same picture unturned costs: turned in
// its own buffer, cut in it, and the decoded pixels let go before the
// encoder's share, all of it within the limit. This one, four bytes a pixel
// as decoded, would reach seven with a turned copy beside it: past the limit.
TEST(Rendition, APictureTurnedByItsOrientationStaysWithinTheDecodingLimit) {
  constexpr std::uint32_t kSide = 9000;
  static_assert(std::uint64_t{kSide} * kSide * 7 > kDecodeLimit);
  const Bytes png = halves_png(kSide, kSide, 6);
  ASSERT_FALSE(png.empty());
  std::expected<std::vector<std::uint8_t>, std::string> r;
  const auto peak = common::testing::heap_peak_during([&] { r = make_rendition(png, 360, false); });
  ASSERT_TRUE(r.has_value()) << r.error();
  if (peak) {
    EXPECT_LT(*peak, kDecodeLimit) << "the most held at once";
    RecordProperty("peak_heap_bytes", std::to_string(*peak));
  }
  // Turned a quarter clockwise: the left half, red, is now on top.
  auto back = decode_image(*r);
  ASSERT_TRUE(back.has_value()) << back.error();
  ASSERT_EQ((Size{back->width, back->height}), (Size{360, 360}));
  const auto at = [&](std::uint32_t x, std::uint32_t y) { return &back->rgb[(static_cast<std::size_t>(y) * 360 + x) * 3]; };
  EXPECT_GT(at(180, 40)[0], 200);
  EXPECT_LT(at(180, 40)[2], 60);
  EXPECT_LT(at(180, 320)[0], 60);
  EXPECT_GT(at(180, 320)[2], 200);
}

// A JPEG's scans must code every block it declares, at least a bit each:
// a few hundred bytes that declare 8000 x 8000 (within the limit, yet the
// whole picture's coefficients for a progressive one) are refused before
// the decoder takes anything for them. So is a file of more scans than an
// encoder writes, each of which could pass over every block.
TEST(Rendition, AJpegTooShortForItsPictureOrOfEndlessScansIsRefusedCheaply) {
  const Bytes progressive = testing::make_jpeg(testing::gradient_rgb(16, 16), 16, 16, nullptr, 90, true);
  const Bytes baseline = testing::make_jpeg(testing::gradient_rgb(16, 16), 16, 16, nullptr, 90);
  // The last scan of the progressive picture, again and again before its end.
  Bytes many_scans = progressive;
  {
    std::size_t last_sos = 0;
    for (std::size_t i = 2; i + 1 < progressive.size(); ++i) {
      if (progressive[i] == 0xFF && progressive[i + 1] == 0xDA) last_sos = i;
    }
    ASSERT_NE(last_sos, 0u);
    const Bytes scan(progressive.begin() + static_cast<std::ptrdiff_t>(last_sos), progressive.end() - 2);
    many_scans.resize(progressive.size() - 2);
    for (int i = 0; i < 150; ++i) many_scans.insert(many_scans.end(), scan.begin(), scan.end());
    many_scans.insert(many_scans.end(), {0xFF, 0xD9});
  }
  struct Case {
    const char* name;
    Bytes bytes;
    std::string_view error;
  };
  const Case cases[] = {
      {"progressive, 8000 x 8000", testing::with_jpeg_sides(progressive, 8000, 8000), "jpeg open: "},
      {"baseline, 8000 x 8000", testing::with_jpeg_sides(baseline, 8000, 8000), "jpeg open: "},
      {"150 scans more", many_scans, "more than 100 scans"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_FALSE(c.bytes.empty());
    std::expected<std::vector<std::uint8_t>, std::string> r;
    const auto peak = common::testing::heap_peak_during([&] { r = make_rendition(c.bytes, 360, false); });
    ASSERT_FALSE(r.has_value());
    EXPECT_NE(r.error().find(c.error), std::string::npos) << r.error();
    if (peak) {
      EXPECT_LT(*peak, 16u << 20);
    }
  }
  EXPECT_EQ(make_rendition(testing::with_jpeg_sides(baseline, 8000, 8000), 360, false).error(),
            "jpeg open: " + std::to_string(baseline.size()) + " bytes cannot hold a 8000x8000 picture");
  // The same pictures at the sides their data holds are made.
  for (const Bytes& good : {progressive, baseline}) {
    auto made = make_rendition(good, 360, false);
    EXPECT_TRUE(made.has_value()) << made.error();
  }
}

TEST(Rendition, ResamplingKeepsFlatColourFlatForBothFilters) {
  Picture flat{37, 23, Bytes(37 * 23 * 3, 0)};
  for (std::size_t i = 0; i < flat.rgb.size(); i += 3) {
    flat.rgb[i] = 10;
    flat.rgb[i + 1] = 200;
    flat.rgb[i + 2] = 255;
  }
  for (Filter f : {Filter::Triangle, Filter::Lanczos3}) {
    for (Size out : {Size{5, 3}, Size{37, 1}, Size{100, 80}, Size{1, 1}}) {
      const Picture p = resample(flat, out, f);
      ASSERT_EQ(p.rgb.size(), static_cast<std::size_t>(out.width) * out.height * 3);
      for (std::size_t i = 0; i < p.rgb.size(); i += 3) {
        ASSERT_EQ(p.rgb[i], 10);
        ASSERT_EQ(p.rgb[i + 1], 200);
        ASSERT_EQ(p.rgb[i + 2], 255);
      }
    }
  }
}

}  // namespace
}  // namespace backend::files

// Files in and out of the blob store: media types, HEIC names, file URLs,
// names that are not UTF-8, sources that are not regular files, HEIC to
// JPEG from paths and bytes (never decoding more than the limit allows),
// picks that stop at an error, exports that leave an existing file alone
// when they fail, and the scheme's helpers.
#include "backend/files/ingest.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <future>
#include <random>

#include <jpeglib.h>

#include "backend/files/rendition.h"
#include "backend/files/tests/heic_sample.h"
#include "common/crypto.h"
#include "common/hex.h"
#include "common/testing/heap_watch.h"

// x265 keeps one allocation of its encoder set-up for the life of the
// process; it is the library's, not ours.
extern "C" const char* __lsan_default_suppressions() { return "leak:libx265.so\n"; }

namespace backend::files {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

// Runs files through ingest and export against a real blob store in a temporary directory and
// checks the outcome from the outside. The helpers make repeatable bytes, compute the expected
// hashes and pick a JPEG apart; the fixture creates the store and hands it to an AppFiles, as the
// ingest functions expect. Table tests cover the functions that work on names, URLs and first
// bytes alone. The fixture tests compare the returned FileMeta, the sidecar and the stored bytes,
// and after a failure they also check what was left in the store or at the destination.
Bytes pattern(std::size_t n, std::uint32_t seed = 1) {
  Bytes b(n);
  std::mt19937 rng(seed);
  for (auto& x : b) x = static_cast<std::uint8_t>(rng());
  return b;
}

Bytes bytes_of(std::string_view s) { return Bytes(s.begin(), s.end()); }

// The store names content by the SHA-256 of its plaintext in hex, so the tests can work out the
// expected hash without asking the store.
std::string sha_hex(std::span<const std::uint8_t> b) { return common::hex_encode(common::crypto::sha256(b)); }

// The stream closes on return, so the bytes can be read back at once. An existing file is
// truncated first.
void write_file(const fs::path& path, std::span<const std::uint8_t> bytes) {
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// A file that cannot be opened reads as empty, so comparing it with expected content fails instead
// of throwing.
Bytes read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

struct JpegInfo {
  int width = 0;
  int height = 0;
  bool has_app1 = false;  // an Exif or XMP block
  // The pixel at the top centre, as (r, g, b).
  int top[3] = {0, 0, 0};
};

// `mgr` has to stay the first member: the error handler gets a pointer to it and casts that back
// to the whole struct to find `jump`.
struct JpegErr {
  jpeg_error_mgr mgr;
  std::jmp_buf jump;
};

// Scans the marker segments by hand for APP1, then lets libjpeg decode just the first row. Returns
// nothing when libjpeg reports a fatal error.
std::optional<JpegInfo> decode_jpeg(const Bytes& jpeg) {
  JpegInfo info;
  // Starts after the two-byte start marker and stops at the start of scan (0xda), where the
  // entropy-coded data follows.
  for (std::size_t i = 2; i + 1 < jpeg.size() && jpeg[i] == 0xff && jpeg[i + 1] != 0xda;) {
    if (jpeg[i + 1] == 0xe1) info.has_app1 = true;
    // The stored length counts its own two bytes but not the marker. A segment at 2 with length
    // bytes 00 10 is 16 long, so the next one is at 2 + 2 + 16 = 20.
    i += 2 + (std::size_t{jpeg[i + 2]} << 8 | jpeg[i + 3]);
  }
  jpeg_decompress_struct cinfo;
  JpegErr err;
  cinfo.err = jpeg_std_error(&err.mgr);
  // libjpeg's own handler ends the process and a replacement must not return, so this one jumps
  // back to the setjmp below.
  err.mgr.error_exit = [](j_common_ptr c) { std::longjmp(reinterpret_cast<JpegErr*>(c->err)->jump, 1); };
  // Declared before setjmp so that it is still in scope after a jump, and its memory is freed by
  // the normal return.
  std::vector<std::uint8_t> row;
  if (setjmp(err.jump) != 0) {
    jpeg_destroy_decompress(&cinfo);
    return std::nullopt;
  }
  jpeg_create_decompress(&cinfo);
  jpeg_mem_src(&cinfo, jpeg.data(), jpeg.size());
  jpeg_read_header(&cinfo, TRUE);
  // Asks for RGB output so that the channels can be read as red, green and blue, whatever colour
  // space the file uses.
  cinfo.out_color_space = JCS_RGB;
  jpeg_start_decompress(&cinfo);
  info.width = static_cast<int>(cinfo.output_width);
  info.height = static_cast<int>(cinfo.output_height);
  row.resize(std::size_t{cinfo.output_width} * 3);
  JSAMPROW p = row.data();
  jpeg_read_scanlines(&cinfo, &p, 1);
  // For a picture 32 wide the middle pixel is 16, whose red byte is at 48.
  for (int c = 0; c < 3; ++c) info.top[c] = row[std::size_t(info.width / 2) * 3 + c];
  // Only one row has been read, and finishing normally with rows left is an error in libjpeg, so
  // the decoder is aborted.
  jpeg_abort_decompress(&cinfo);
  jpeg_destroy_decompress(&cinfo);
  return info;
}

// Gives each test an empty store and a `src` directory beside it, so the source files never lie
// inside the store.
class IngestTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name over the X's, so this must be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/files-ingest-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir = tmpl;
    std::array<std::uint8_t, 32> key;
    key.fill(9);
    auto made = BlobStore::create(dir / "store", key);
    ASSERT_TRUE(made.has_value()) << made.error();
    blobs = *made;
    // The ingest functions that take `app` find the store through it, while the tests look into
    // the same store through `blobs`.
    app.set_store(blobs);
    fs::create_directories(dir / "src");
  }
  void TearDown() override {
    std::error_code ignored;
    // With an error code remove_all does not throw, so a failed clean-up cannot fail the test.
    fs::remove_all(dir, ignored);
  }

  // The name is used byte for byte, which lets tests create files whose names are not UTF-8.
  fs::path source(std::string_view name, std::span<const std::uint8_t> bytes) {
    fs::path p = dir / "src" / std::string(name);
    write_file(p, bytes);
    return p;
  }

  fs::path dir;
  std::shared_ptr<BlobStore> blobs;
  AppFiles app;
};

TEST(FileNames, MediaTypesComeFromTheLastComponentsExtension) {
  // The extension is matched without regard to case and only in the last component, so "dir.png/"
  // has none. A leading dot alone makes no extension (".profile"), and of "a.tar.gz" only "gz"
  // counts. An extension that is unknown or not UTF-8 gives the generic type, but bad bytes before
  // the dot do no harm.
  const std::pair<const char*, const char*> cases[] = {
      {"/a/photo.JPG", "image/jpeg"},       {"x.jpeg", "image/jpeg"},
      {"x.png", "image/png"},               {"x.gif", "image/gif"},
      {"x.webp", "image/webp"},             {"x.svg", "image/svg+xml"},
      {"x.heic", "image/heic"},             {"x.HEIF", "image/heic"},
      {"x.mp4", "video/mp4"},               {"x.m4v", "video/mp4"},
      {"x.mov", "video/quicktime"},         {"x.webm", "video/webm"},
      {"movie.mkv", "video/x-matroska"},    {"x.mp3", "audio/mpeg"},
      {"x.m4a", "audio/mp4"},               {"x.wav", "audio/wav"},
      {"x.ogg", "audio/ogg"},               {"x.flac", "audio/flac"},
      {"x.pdf", "application/pdf"},         {"x.txt", "text/plain; charset=utf-8"},
      {"notes.MD", "text/plain; charset=utf-8"},
      {".profile", "application/octet-stream"},
      {"archive", "application/octet-stream"},
      {"a.tar.gz", "application/octet-stream"},
      {"trailing.", "application/octet-stream"},
      {"dir.png/..", "application/octet-stream"},
      {"dir.png/", "application/octet-stream"},
      {"/", "application/octet-stream"},
      {"x.p\xffng", "application/octet-stream"},
      {"\xff\xfe.png", "image/png"},
  };
  for (const auto& [path, type] : cases) EXPECT_EQ(media_type_for(path), type) << path;
}

TEST(FileNames, HeicNamesAreLongerThanFourBytesAndEndInHeicOrHeif) {
  // The dot is part of the match: "xheic" is five bytes long and still fails, while ".heic" passes
  // with nothing before the dot.
  const std::pair<const char*, bool> cases[] = {
      {"IMG.HEIC", true}, {"a.HeIf", true}, {".heic", true}, {"x.heif", true},
      {"heic", false},    {"xheic", false}, {"a.hei", false}, {"a.heic.jpg", false},
      {"", false},        {"heif.", false},
  };
  for (const auto& [name, heic] : cases) EXPECT_EQ(is_heic_name(name), heic) << name;
}

TEST(FileNames, FileUrlsOfTheLocalHostBecomePaths) {
  const std::pair<std::string_view, std::optional<const char*>> cases[] = {
      {"file:///tmp/a.txt", "/tmp/a.txt"},
      {"file://localhost/tmp/a.txt", "/tmp/a.txt"},
      {"FILE://LocalHost/tmp/a.txt", "/tmp/a.txt"},
      {"file:/tmp/a.txt", "/tmp/a.txt"},
      {"file:///tmp/My%20Photo%2Ejpg", "/tmp/My Photo.jpg"},
      {"file:///tmp/caf%C3%A9", "/tmp/caf\xc3\xa9"},
      {"file:///tmp/%ff", "/tmp/\xff"},
      {"file:///tmp/100%", "/tmp/100%"},
      {"file:///tmp/%zz", "/tmp/%zz"},
      {"file:///tmp/a%2Fb", "/tmp/a/b"},
      {"file:///tmp/a.txt?x=1#frag", "/tmp/a.txt"},
      {"file://localhost", "/"},
      {"file:///tmp/a%00b", std::nullopt},
      {std::string_view("file:///tmp/a\0b", 15), std::nullopt},
      {"file://example.com/tmp/a.txt", std::nullopt},
      {"file://127.0.0.1/tmp/a.txt", std::nullopt},
      {"file:relative/a.txt", std::nullopt},
      {"http://localhost/tmp/a.txt", std::nullopt},
      {"smb://host/share", std::nullopt},
      {"/tmp/a.txt", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [url, path] : cases) {
    const auto got = file_url_to_path(url);
    if (path) {
      ASSERT_TRUE(got.has_value()) << url;
      EXPECT_EQ(got->native(), *path) << url;
    } else {
      // The message is built only when the check fails, and then `got` does hold a path.
      EXPECT_FALSE(got.has_value()) << url << " -> " << got->native();
    }
  }
}

TEST(FileNames, ImageTypesAreSniffedFromTheFirstBytes) {
  // JPEG is the answer when nothing else matches. WebP needs "RIFF" and the full "WEBP" at byte 8,
  // so the row cut off after "WEB" falls back, as does "<?xm", one byte short of "<?xml".
  const std::pair<std::string, const char*> cases[] = {
      {"abc", "image/jpeg"},
      {"\x89PNG\r\n", "image/png"},
      {"RIFF\x01\x02\x03\x04WEBPVP8", "image/webp"},
      {"RIFF\x01\x02\x03\x04WEB", "image/jpeg"},
      {"GIF89a", "image/gif"},
      {"<svg xmlns=", "image/svg+xml"},
      {"<?xml", "image/svg+xml"},
      {"<?xm", "image/jpeg"},
      {"\xff\xd8\xff\xe0", "image/jpeg"},
      {"plain text", "image/jpeg"},
  };
  for (const auto& [bytes, type] : cases) EXPECT_EQ(sniff_image_type(bytes_of(bytes)), type) << bytes;
}

TEST(SchemeHelpers, ResponsesCarryTheirHeadersAndTheTraceFlagCountsAnEmptyValue) {
  ::testing::internal::CaptureStderr();
  const Response text = text_response(404, "no such file");
  // Building a text response also logs its status and message, so the capture has to surround the
  // call.
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "[ostrel://] 404 no such file\n");
  EXPECT_EQ(text.status, 404);
  EXPECT_EQ(text.headers, (decltype(text.headers){{"Content-Type", "text/plain; charset=utf-8"}}));
  EXPECT_EQ(text.body, bytes_of("no such file"));

  const Response bytes = bytes_response("image/png", Bytes{1, 2, 3});
  EXPECT_EQ(bytes.status, 200);
  // The length header is derived from the body, here 3 bytes.
  EXPECT_EQ(bytes.headers, (decltype(bytes.headers){{"Content-Type", "image/png"}, {"Content-Length", "3"}}));
  EXPECT_EQ(bytes.body, (Bytes{1, 2, 3}));

  // Nothing in this program reads the flag before this test.
  ::setenv("OSTREL_MEDIA_TRACE", "", 1);
  // Being set is enough; the value may be empty.
  EXPECT_TRUE(media_trace_enabled());
  ::unsetenv("OSTREL_MEDIA_TRACE");
  EXPECT_TRUE(media_trace_enabled()) << "read once per process";
}

TEST_F(IngestTest, PathsAreStreamedUnderTheirNameAndExtensionType) {
  // That is 3,145,745 bytes, 17 past a whole number of MiB, so the file does not end on a MiB
  // boundary.
  const Bytes big = pattern(3 * (1 << 20) + 17);
  const std::pair<fs::path, Bytes> cases[] = {
      {source("notes.MD", bytes_of("# hi")), bytes_of("# hi")},
      {source("big.bin", big), big},
      {source("empty.txt", {}), {}},
      {source("\xff\xfe.png", bytes_of("png?")), bytes_of("png?")},
  };
  // Matched to `cases` by index, so both tables must keep the same order. The name that is not
  // UTF-8 is stored as empty, yet its extension still gives image/png.
  const FileMeta expected[] = {
      {sha_hex(bytes_of("# hi")), "notes.MD", "text/plain; charset=utf-8", 4},
      {sha_hex(big), "big.bin", "application/octet-stream", big.size()},
      {sha_hex(Bytes{}), "empty.txt", "text/plain; charset=utf-8", 0},
      {sha_hex(bytes_of("png?")), "", "image/png", 4},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    auto meta = ingest_path(app, cases[i].first);
    ASSERT_TRUE(meta.has_value()) << meta.error();
    EXPECT_EQ(*meta, expected[i]) << cases[i].first;
    // The sidecar on disk must say the same as the returned value.
    EXPECT_EQ(blobs->read_meta(meta->hash), expected[i]);
    EXPECT_EQ(blobs->read_all(meta->hash).value(), cases[i].second);
  }
}

TEST_F(IngestTest, SourcesThatAreNotRegularFilesAreRefusedAtOnce) {
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  const std::pair<fs::path, std::string> cases[] = {
      {"/dev/zero", "open /dev/zero: not a regular file"},
      {dir / "fifo", "open " + (dir / "fifo").native() + ": not a regular file"},
      {dir / "src", "open " + (dir / "src").native() + ": not a regular file"},
      {dir / "missing.txt", "open " + (dir / "missing.txt").native() + ": No such file or directory"},
      {"", "open : No such file or directory"},
  };
  for (const auto& [path, error] : cases) {
    // A FIFO without a writer, or a device read forever, would hang here.
    auto done = std::async(std::launch::async, [&, p = path] { return ingest_path_streaming(*blobs, p); });
    // The time limit turns a blocked open or an endless read into a failure that names the path.
    ASSERT_EQ(done.wait_for(std::chrono::seconds(120)), std::future_status::ready) << path;
    auto meta = done.get();
    ASSERT_FALSE(meta.has_value()) << path;
    EXPECT_EQ(meta.error(), error);
  }
  // The HEIC road reads the whole file first: it refuses the same way.
  ASSERT_EQ(::symlink("/dev/zero", (dir / "zero.heic").c_str()), 0);
  // The link's name ends in .heic, which selects the HEIC road, while its target is a device. The
  // check therefore has to follow the link, and the error names the link.
  auto meta = ingest_path(app, dir / "zero.heic");
  ASSERT_FALSE(meta.has_value());
  EXPECT_EQ(meta.error(), "open " + (dir / "zero.heic").native() + ": not a regular file");
  // None of the refusals above may leave a sidecar behind.
  EXPECT_TRUE(blobs->list_meta().empty());
}

TEST_F(IngestTest, APickStopsAtTheFirstErrorKeepingWhatCameBefore) {
  const fs::path first = source("one two.txt", bytes_of("one"));
  const fs::path third = source("three.txt", bytes_of("three"));
  // One pick may mix file URLs and plain paths. The escaped space shows that the stored name comes
  // from the decoded path.
  const std::string locations[] = {"file://localhost" + (dir / "src").native() + "/one%20two.txt",
                                   (dir / "src" / "missing.txt").native(), third.native()};
  auto picked = ingest_picked(app, locations);
  ASSERT_FALSE(picked.has_value());
  EXPECT_EQ(picked.error(), "open " + (dir / "src" / "missing.txt").native() + ": No such file or directory");
  EXPECT_TRUE(blobs->has(sha_hex(bytes_of("one"))));
  EXPECT_EQ(blobs->read_meta(sha_hex(bytes_of("one")))->name, "one two.txt");
  // The third file exists and could be read, so its absence shows that the loop ended at the
  // second.
  EXPECT_FALSE(blobs->has(sha_hex(bytes_of("three"))));

  const std::string good[] = {first.native(), "file://" + third.native()};
  auto both = ingest_picked(app, good);
  ASSERT_TRUE(both.has_value()) << both.error();
  ASSERT_EQ(both->size(), 2u);
  EXPECT_EQ((*both)[1].name, "three.txt");

  auto other = ingest_filepath(app, "https://example.com/a.txt");
  ASSERT_FALSE(other.has_value());
  // Text with a scheme other than file is reported as a URL and not looked up as a path.
  EXPECT_EQ(other.error(), "unsupported file URL: https://example.com/a.txt");
}

TEST_F(IngestTest, HeicFromPathsAndBytesIsStoredAsAnUprightJpeg) {
  const auto heic = testing::make_heic();
  if (!heic) GTEST_SKIP() << "this libheif has no HEVC encoder: no HEIC sample can be made";
  // The ingest is kept as a function so that it runs inside the loop, where a failure is reported
  // with its label.
  struct Case {
    std::string label;
    std::function<std::expected<FileMeta, std::string>()> ingest;
    std::string name;
  };
  // The .heic or .heif ending is replaced by .jpg. For a bare ".heic" the two roads differ: from a
  // path the whole name counts as the stem and gives ".heic.jpg", from bytes the ending is cut off
  // and leaves ".jpg".
  const Case cases[] = {
      {"path", [&] { return ingest_path(app, source("Trip.HEIC", *heic)); }, "Trip.jpg"},
      {"dot path", [&] { return ingest_path(app, source(".heic", *heic)); }, ".heic.jpg"},
      {"picked URL", [&] { return ingest_filepath(app, "file://" + source("b.heif", *heic).native()); }, "b.jpg"},
      {"bytes", [&] { return ingest_bytes(app, *heic, "clip.heif", "image/heif"); }, "clip.jpg"},
      {"dot bytes", [&] { return ingest_bytes(app, *heic, ".heic", "image/heic"); }, ".jpg"},
  };
  for (const Case& c : cases) {
    auto meta = c.ingest();
    ASSERT_TRUE(meta.has_value()) << c.label << ": " << meta.error();
    EXPECT_EQ(meta->name, c.name) << c.label;
    EXPECT_EQ(meta->type, "image/jpeg") << c.label;
    const Bytes jpeg = blobs->read_all(meta->hash).value();
    EXPECT_EQ(meta->hash, sha_hex(jpeg));
    // A different hash proves that the HEIC was converted and not merely given a new type.
    EXPECT_NE(meta->hash, sha_hex(*heic));
    auto info = decode_jpeg(jpeg);
    ASSERT_TRUE(info.has_value()) << c.label;
    // Turned a quarter clockwise: taller than wide, the red half on top.
    EXPECT_EQ(info->width, testing::kSampleHeight);
    EXPECT_EQ(info->height, testing::kSampleWidth);
    // The sample's top half has red 230 and blue 20. The bounds are wide because the colours pass
    // through two lossy encodings, HEVC and then JPEG.
    EXPECT_GT(info->top[0], 150);
    EXPECT_LT(info->top[2], 100);
    EXPECT_FALSE(info->has_app1) << "no metadata";
  }
  // The RPC road streams HEIC files as they are.
  auto raw = ingest_path_streaming(*blobs, source("raw.heic", *heic));
  ASSERT_TRUE(raw.has_value());
  // Here hash, size and type are those of the source, even though the file could have been
  // converted.
  EXPECT_EQ(*raw, (FileMeta{sha_hex(*heic), "raw.heic", "image/heic", heic->size()}));
}

TEST_F(IngestTest, ADamagedHeicIsStoredAsItIsWithTheLogLine) {
  const Bytes junk = bytes_of("not an image at all");
  ::testing::internal::CaptureStderr();
  auto from_path = ingest_path(app, source("x.heic", junk));
  auto from_bytes = ingest_bytes(app, junk, "clip.heif", "image/heif");
  const std::string log = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(from_path.has_value()) << from_path.error();
  ASSERT_TRUE(from_bytes.has_value()) << from_bytes.error();
  EXPECT_EQ(*from_path, (FileMeta{sha_hex(junk), "x.heic", "image/heic", junk.size()}));
  // From bytes the caller's type is kept, image/heif, whereas the path road derives image/heic
  // from the extension.
  EXPECT_EQ(*from_bytes, (FileMeta{sha_hex(junk), "clip.heif", "image/heif", junk.size()}));
  EXPECT_EQ(log,
            "[files] heic transcode failed, ingesting as-is: heic: unreadable image data\n"
            "[files] heic transcode failed, ingesting as-is: heic: unreadable image data\n");

  // A name that is not UTF-8 is never transcoded.
  ::testing::internal::CaptureStderr();
  auto odd = ingest_path(app, source("\xff.heic", junk));
  // Silence is the proof: the same junk logs a failure whenever a conversion is tried.
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  ASSERT_TRUE(odd.has_value());
  EXPECT_EQ(odd->name, "");
  EXPECT_EQ(odd->type, "image/heic");

  // Empty input gets an error of its own, different from the one for unreadable data.
  EXPECT_EQ(heic_to_jpeg({}).error(), "heic: CFDataCreate failed");
}

// A HEIC of a few hundred bytes may declare a picture of gigabytes (a grid
// naming one small tile, whatever size the grid gives itself, an image
// relabelled, or a stream whose parameters say more than the file's size
// properties): it is refused from what it declares, or by libheif held to
// the largest size the file declares, before anything is decoded, and
// stored as it is.
TEST_F(IngestTest, AHeicThatDeclaresAHugePictureIsStoredAsItIsWithoutDecodingIt) {
  const std::string over = "heic: the picture exceeds the 512 MiB decoding limit";
  struct Case {
    std::string name;
    Bytes bytes;
    std::string error;
  };
  // The first two are caught from the declared size and give the limit message. The third passes
  // that check and fails in the decoder, hence the other text. None of them needs an encoder, so
  // they run everywhere.
  std::vector<Case> cases{
      {"grid of one tile", testing::heic_declaring_a_huge_grid(), over},
      {"grid of one tile that says it is small", testing::heic_declaring_a_huge_grid(true), over},
      {"stream larger than its size properties", testing::heic_whose_stream_declares_a_huge_picture(),
       "heic: decode failed"}};
  if (const auto heic = testing::make_heic()) {
    // The 64 by 32 sample is made to claim 134,217,728 pixels without gaining any picture data.
    cases.push_back({"relabelled 16384 x 8192", testing::with_declared_size(*heic, 16384, 8192), over});
  }
  for (const auto& [name, bytes, error] : cases) {
    SCOPED_TRACE(name);
    std::expected<std::vector<std::uint8_t>, std::string> jpeg;
    // Only the conversion is measured, so building the samples and storing them do not count.
    const auto spent = common::testing::heap_bytes_during([&] { jpeg = heic_to_jpeg(bytes); });
    ASSERT_FALSE(jpeg.has_value());
    EXPECT_EQ(jpeg.error(), error);
    // The measurement may be unavailable; then the error text alone is checked.
    if (spent) {
      EXPECT_LT(*spent, kDecodeLimit);
    }

    ::testing::internal::CaptureStderr();
    auto meta = ingest_bytes(app, bytes, "huge.heic", "image/heic");
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "[files] heic transcode failed, ingesting as-is: " + error + "\n");
    ASSERT_TRUE(meta.has_value()) << meta.error();
    // The refusal is no error for the caller: the original bytes are stored under their own name
    // and type.
    EXPECT_EQ(*meta, (FileMeta{sha_hex(bytes), "huge.heic", "image/heic", bytes.size()}));
  }
}

TEST_F(IngestTest, ExportsWriteThePlaintextAndAFailedOneLeavesTheOldFile) {
  const Bytes content = pattern(200'000, 4);
  const FileMeta meta = blobs->ingest_bytes(content, "a.bin", "").value();
  const fs::path out = dir / "out dir";
  fs::create_directories(out);

  ASSERT_TRUE(export_blob(*blobs, meta.hash, out / "plain.bin").has_value());
  EXPECT_EQ(read_file(out / "plain.bin"), content);
  // The escaped space has to be decoded, or the export would look for a directory called
  // "out%20dir".
  auto by_url = export_to("file://" + dir.native() + "/out%20dir/url.bin", *blobs, meta.hash);
  ASSERT_TRUE(by_url.has_value()) << by_url.error();
  EXPECT_EQ(read_file(out / "url.bin"), content);
  auto by_path = export_to((out / "path.bin").native(), *blobs, meta.hash);
  ASSERT_TRUE(by_path.has_value()) << by_path.error();
  EXPECT_EQ(read_file(out / "path.bin"), content);
  // An existing file is replaced whole.
  write_file(out / "older.bin", pattern(300'000, 6));
  ASSERT_TRUE(export_blob(*blobs, meta.hash, out / "older.bin").has_value());
  // The old file was 300,000 bytes and the new one is 200,000, so overwriting without truncating
  // would leave 100,000 old bytes at the end.
  EXPECT_EQ(read_file(out / "older.bin"), content);

  // A damaged blob: a byte of its first chunk flipped on disk.
  const FileMeta damaged = blobs->ingest_bytes(pattern(100'000, 5), "d.bin", "").value();
  {
    const fs::path blob = blobs->root() / *blobs->name_for(damaged.hash);
    std::fstream f(blob, std::ios::in | std::ios::out | std::ios::binary);
    f.seekg(500);
    char c = 0;
    f.read(&c, 1);
    // Flipping one bit guarantees a changed byte, whatever value was there.
    c = static_cast<char>(c ^ 0x40);
    // The read moved the position to 501, so it is set back to overwrite the same byte.
    f.seekp(500);
    f.write(&c, 1);
  }
  const Bytes precious = bytes_of("the user's own file");
  write_file(out / "keep.txt", precious);
  struct Case {
    std::string hash;
    std::string error_prefix;
  };
  // Each row fails at a later stage: parsing the hash, opening the blob, then copying it, where
  // the damage is found.
  const Case failing[] = {
      {"zz", "files_export: invalid hash"},
      {sha_hex(bytes_of("never stored")), "files_export: open blob: "},
      {damaged.hash, "files_export: copy blob: "},
  };
  for (const Case& c : failing) {
    auto done = export_blob(*blobs, c.hash, out / "keep.txt");
    ASSERT_FALSE(done.has_value()) << c.hash;
    // Only the prefix is compared, since the rest of the text depends on the underlying failure.
    EXPECT_TRUE(done.error().starts_with(c.error_prefix)) << done.error();
    EXPECT_EQ(read_file(out / "keep.txt"), precious) << c.hash;
    // The temporary file beside the destination must be gone too, not just the old content intact.
    EXPECT_FALSE(fs::exists(out / "keep.txt.partial")) << c.hash;
  }
  auto no_dir = export_blob(*blobs, meta.hash, out / "missing" / "f.bin");
  ASSERT_FALSE(no_dir.has_value());
  // A missing parent directory is reported and not created.
  EXPECT_EQ(no_dir.error(), "files_export: create: No such file or directory");
  auto other = export_to("ftp://host/f.bin", *blobs, meta.hash);
  ASSERT_FALSE(other.has_value());
  EXPECT_EQ(other.error(), "files_export: unsupported destination URL: ftp://host/f.bin");
}

TEST(StoreLookup, AMissingStoreStopsTheProgram) {
  AppFiles empty;
  // The call runs in a child process, so its death does not end the test run, and the text is
  // matched against what the child wrote to stderr.
  EXPECT_DEATH((void)store(empty), "blob store was not handed to the managed state at start-up");
}

}  // namespace
}  // namespace backend::files

// The media scheme's answers over a real blob store: routes, the order of
// the size and hash checks, the rendition cache, the Range rules with
// their 200/206 answers, the size limit of whole-file routes, the media
// types taken from sidecars, and the headers every answer carries.
#include "backend/files/protocol.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <random>

#include "backend/files/tests/media_samples.h"
#include "common/crypto.h"
#include "common/hex.h"

namespace backend::files {
namespace {

namespace fs = std::filesystem;
using testing::Bytes;

std::string header(const Response& r, std::string_view name) {
  std::string out;
  int seen = 0;
  for (const auto& [n, v] : r.headers) {
    if (n == name) {
      out = v;
      ++seen;
    }
  }
  return seen == 1 ? out : (seen == 0 ? "<none>" : "<repeated>");
}
std::string body_text(const Response& r) { return std::string(r.body.begin(), r.body.end()); }

// The seed is fixed and one draw makes one byte, so two calls with the same length give the same
// bytes, and a shorter pattern is the start of a longer one. Tests can therefore compare served
// slices with a copy made in memory.
Bytes pattern(std::size_t n) {
  Bytes b(n);
  std::mt19937 rng(5);
  for (auto& x : b) x = static_cast<std::uint8_t>(rng());
  return b;
}

// Every test gets a new directory and an empty store of its own. The store is held both here and
// by app_, so a test can change files behind the server's back through store_ and then ask for
// them through get().
class ProtocolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A writable array, because mkdtemp puts the real name over the X characters in place.
    char tmpl[] = "/tmp/ostrel-scheme-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    std::array<std::uint8_t, 32> key;
    key.fill(3);
    auto store = BlobStore::create(dir_ / "files", key);
    // A fatal failure here skips the test's body but TearDown still runs, so dir_ is set before
    // the store is created.
    ASSERT_TRUE(store.has_value()) << store.error();
    store_ = *store;
    app_.set_store(store_);
  }
  void TearDown() override {
    std::error_code ignored;
    // The overload with an error code does not throw, so a failed clean-up cannot fail a test that
    // has passed.
    fs::remove_all(dir_, ignored);
  }

  // Stores the bytes and returns the hash that the routes take. A failed ingest is recorded
  // without stopping the test, and the empty string it returns then makes the requests that follow
  // fail as well.
  std::string put(const Bytes& bytes, std::string_view name = "x", std::string_view type = "") {
    auto meta = store_->ingest_bytes(bytes, name, type);
    EXPECT_TRUE(meta.has_value()) << meta.error();
    return meta ? meta->hash : "";
  }
  Response get(std::string host, std::string path, std::optional<std::string> range = std::nullopt) {
    ProtocolRequest r;
    // The URI is put together first, because the next two lines move host and path away.
    r.uri = "ostrel://" + host + path;
    r.host = std::move(host);
    r.path = std::move(path);
    if (range) r.headers.emplace_back("Range", *range);
    return serve_protocol(app_, r);
  }

  fs::path dir_;
  std::shared_ptr<BlobStore> store_;
  AppFiles app_;
};

TEST_F(ProtocolTest, RoutesAndTheOrderOfTheirChecks) {
  const std::string hash = put(Bytes{1, 2, 3});
  const std::string png = put(testing::make_png(8, 8), "p.png", "image/png");
  std::string upper = hash;
  // The cast to unsigned char is needed because toupper is undefined for negative values other
  // than EOF.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // One digit short of a full hash, yet still well formed: the cases below expect 404 for it,
  // while a letter outside hex or 129 digits gets 400.
  const std::string h63 = hash.substr(0, 63);
  struct Case {
    std::string host, path;
    int status;
    std::string body;  // empty: not compared
  };
  // The "zz" pair fixes the order of the checks: with the size "medium" the answer is "unknown
  // size" although the hash is bad too, and only with a known size is it "invalid hash". A
  // well-formed hash that names nothing comes last, as 404. When the host is empty, "localhost" or
  // "x", the first path segment names the route instead. Doubled and trailing slashes and
  // upper-case digits are accepted.
  const Case cases[] = {
      {"file", "/" + hash, 200, "\x01\x02\x03"},
      {"file", "//" + upper + "/", 200, "\x01\x02\x03"},
      {"", "/file/" + hash, 200, "\x01\x02\x03"},
      {"localhost", "/file/" + hash, 200, "\x01\x02\x03"},
      {"file", "/" + h63, 404, "file not found"},
      {"file", "/" + hash.substr(0, 63) + "g", 400, "invalid hash"},
      {"file", "/" + std::string(129, 'a'), 400, "invalid hash"},
      {"file", "/" + hash + "/more", 400, "unknown ostrel:// route: host=file path=/" + hash + "/more"},
      {"image", "/" + png, 400, "unknown ostrel:// route: host=image path=/" + png},
      {"image", "/zz/medium", 400, "unknown size"},
      {"image", "/zz/small", 400, "invalid hash"},
      {"image", "/" + h63 + "/small", 404, "file not found"},
      {"x", "/image/" + png + "/square100", 200, ""},
      {"video", "/" + hash + "/1", 400, "unknown ostrel:// route: host=video path=/" + hash + "/1"},
      {"video", "/" + h63, 404, "file not found"},
      {"other", "/thing", 400, "unknown ostrel:// route: host=other path=/thing"},
      {"", "", 400, "unknown ostrel:// route: host= path="},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host + " " + c.path);
    const Response r = get(c.host, c.path);
    EXPECT_EQ(r.status, c.status) << body_text(r);
    if (!c.body.empty()) {
      EXPECT_EQ(body_text(r), c.body);
    }
    // Every answer: not kept, not sniffed, never a page of the app.
    EXPECT_EQ(r.headers.back(), (std::pair<std::string, std::string>{"Cache-Control", "no-store"}));
    EXPECT_EQ(header(r, "X-Content-Type-Options"), "nosniff");
    EXPECT_EQ(header(r, "Content-Security-Policy"), "sandbox");
    // Errors are plain text. Of the successes, only the square100 case is a rendition and so a
    // JPEG; the others serve bytes stored without a type.
    EXPECT_EQ(header(r, "Content-Type"),
              c.status != 200 ? "text/plain; charset=utf-8"
                              : (c.path.find("square100") != std::string::npos ? "image/jpeg" : "application/octet-stream"));
  }
  // The query is not part of the path.
  EXPECT_EQ(get("file", "/" + hash + "?t=1").status, 200);
}

TEST_F(ProtocolTest, OriginalPicturesAreTypedBySidecarOrSignature) {
  const Bytes png = testing::make_png(4, 4);
  // A stored picture type is kept even when the bytes have no signature, as with the five bytes
  // served as image/webp. A stored type that is not a picture's gives way to the signature: the
  // GIF header wins over text/html.
  const std::pair<std::string, std::string> cases[] = {
      {put(png, "a.png", "application/octet-stream"), "image/png"},
      {put(Bytes{'<', 's', 'v', 'g', '>'}, "a.svg", "image/svg+xml"), "image/svg+xml"},
      {put(Bytes{0, 1, 2, 3, 4}, "b", "image/webp"), "image/webp"},
      {put(Bytes{'G', 'I', 'F', '8', '9', 'a'}, "c", "text/html"), "image/gif"},
  };
  for (const auto& [hash, type] : cases) {
    const Response r = get("image", "/" + hash + "/original");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(header(r, "Content-Type"), type);
    EXPECT_EQ(header(r, "Content-Length"), std::to_string(r.body.size()));
  }
  // A stored type that is no header value cannot be answered.
  const std::string odd = put(png, "d.png", "image/png\r\nX: y");
  // These are the bytes of the first case under the same hash, stored again with another type, so
  // this step has to come after the loop.
  EXPECT_EQ(body_text(get("image", "/" + odd + "/original")), "response build");
}

TEST_F(ProtocolTest, RenditionsAreMadeOnceAndRemadeWhenTheCacheFileGoes) {
  const std::string hash = put(testing::make_png(64, 48), "p.png", "image/png");
  const Response first = get("image", "/" + hash + "/small");
  ASSERT_EQ(first.status, 200) << body_text(first);
  EXPECT_EQ(header(first, "Content-Type"), "image/jpeg");
  auto m = testing::read_markers(first.body);
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(m->width, 64u);
  const auto cache = store_->cache_path(hash, "small");
  ASSERT_TRUE(cache.has_value());
  ASSERT_TRUE(fs::exists(*cache));

  // The cache answers even when the picture itself could no longer be
  // decoded: its blob replaced by bytes of no known format.
  const fs::path blob = store_->root() / *store_->name_for(hash);
  // The blob is copied as it lies on disk, so that it can be put back unchanged further down.
  const fs::path kept = dir_ / "kept";
  fs::copy_file(blob, kept);
  // The junk goes through the store first, so the file copied over the blob is one the store can
  // read. The failure then comes from decoding, which the "decode: " prefix below confirms, and
  // not from reading.
  const std::string junk = put(Bytes{9, 9, 9});
  fs::copy_file(store_->root() / *store_->name_for(junk), blob, fs::copy_options::overwrite_existing);
  const Response second = get("image", "/" + hash + "/small");
  EXPECT_EQ(second.status, 200);
  EXPECT_EQ(second.body, first.body);
  // Without the cache file the rendition is made again from the blob.
  fs::remove(*cache);
  const Response failed = get("image", "/" + hash + "/small");
  EXPECT_EQ(failed.status, 500);
  // rfind with position 0 can match only at the start, so this is a test for a prefix.
  EXPECT_EQ(body_text(failed).rfind("decode: ", 0), 0u) << body_text(failed);
  fs::copy_file(kept, blob, fs::copy_options::overwrite_existing);
  // The failed attempt must leave nothing behind that blocks a later one: with the blob restored,
  // the rendition and its cache file are both made anew.
  const Response again = get("image", "/" + hash + "/small");
  EXPECT_EQ(again.status, 200);
  EXPECT_TRUE(fs::exists(*cache));
  // Each size name is a cache entry of its own.
  EXPECT_EQ(get("image", "/" + hash + "/square100").status, 200);
  EXPECT_TRUE(fs::exists(*store_->cache_path(hash, "square100")));
}

TEST_F(ProtocolTest, WholeFileRoutesRefuseFilesOverTheLimitBeforeReading) {
  // One mebibyte over the limit, written for real: the routes must refuse
  // it by its header's length, before making a buffer for it.
  auto ingest = store_->begin();
  ASSERT_TRUE(ingest.has_value());
  const Bytes piece(1 << 20, 7);
  // The test is made before each write, so the loop goes one piece beyond the limit. Were the
  // limit 2 MiB, it would run at 0, 1 and 2 MiB and write three pieces.
  for (std::uint64_t done = 0; done <= kWholeFileLimit; done += piece.size()) ASSERT_TRUE(ingest->write_all(piece));
  // finish uses up the ingest, hence the move; the hash is known only from its result.
  auto meta = std::move(*ingest).finish("big", "image/png");
  ASSERT_TRUE(meta.has_value()) << meta.error();
  for (const std::string& path : {"/file/" + meta->hash, "/image/" + meta->hash + "/original",
                                 "/image/" + meta->hash + "/small"}) {
    const Response r = get("", path);
    EXPECT_EQ(r.status, 500) << path;
    EXPECT_EQ(body_text(r), "file too large") << path;
  }
  // The video route reads one slice of it.
  const Response v = get("video", "/" + meta->hash);
  // A 206 without any Range header: a file larger than one slice is answered in part, so the
  // player has to ask for the rest.
  EXPECT_EQ(v.status, 206);
  EXPECT_EQ(v.body.size(), kVideoSlice);
}

TEST_F(ProtocolTest, VideoSlicesFollowTheRangeRules) {
  const Bytes big = pattern(10'000'000);
  const Bytes small = pattern(1000);
  const std::string big_hash = put(big, "v.mp4", "");
  const std::string small_hash = put(small, "v.webm", "video/webm");
  struct Case {
    const char* name;
    const std::string* hash;
    std::optional<std::string> range;
    int status;
    std::uint64_t start, end;  // inclusive
    std::string content_range;
  };
  // A slice holds at most 4194304 bytes, so a range from 100 ends at 100 + 4194304 - 1 = 4194403,
  // while one from 9000000 stops at the file's last byte, 9999999. A header that breaks the rules
  // counts as absent and gives the small file whole with 200; an accepted one gives 206 even when
  // it covers the whole file. The number in "over 2^64" is the first that does not fit in 64 bits.
  const Case cases[] = {
      {"no header, large", &big_hash, std::nullopt, 206, 0, 4194303, "bytes 0-4194303/10000000"},
      {"open range", &big_hash, "bytes=9000000-", 206, 9000000, 9999999, "bytes 9000000-9999999/10000000"},
      {"capped", &big_hash, "bytes=100-9999999", 206, 100, 4194403, "bytes 100-4194403/10000000"},
      {"no header, small", &small_hash, std::nullopt, 200, 0, 999, "<none>"},
      {"whole, asked", &small_hash, "bytes=0-", 206, 0, 999, "bytes 0-999/1000"},
      {"end past the file", &small_hash, "bytes=10-5000", 206, 10, 999, "bytes 10-999/1000"},
      {"plus signs", &small_hash, "bytes=+10-+20", 206, 10, 20, "bytes 10-20/1000"},
      {"backwards", &small_hash, "bytes=500-100", 200, 0, 999, "<none>"},
      {"past the end", &small_hash, "bytes=2000-", 200, 0, 999, "<none>"},
      {"suffix", &small_hash, "bytes=-100", 200, 0, 999, "<none>"},
      {"several", &small_hash, "bytes=0-1,5-6", 200, 0, 999, "<none>"},
      {"letter case", &small_hash, "Bytes=0-10", 200, 0, 999, "<none>"},
      {"space", &small_hash, "bytes= 0-10", 200, 0, 999, "<none>"},
      {"bare plus", &small_hash, "bytes=+-5", 200, 0, 999, "<none>"},
      {"no dash", &small_hash, "bytes=5", 200, 0, 999, "<none>"},
      {"over 2^64", &small_hash, "bytes=18446744073709551616-", 200, 0, 999, "<none>"},
      {"control byte", &small_hash, "bytes=1-2\x01", 200, 0, 999, "<none>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Response r = get("video", "/" + *c.hash, c.range);
    ASSERT_EQ(r.status, c.status) << body_text(r);
    const Bytes& file = c.hash == &big_hash ? big : small;
    // The end is inclusive in the table but exclusive for the iterator, hence the 1 added here and
    // in the length below.
    EXPECT_EQ(r.body, Bytes(file.begin() + c.start, file.begin() + c.end + 1));
    EXPECT_EQ(header(r, "Content-Length"), std::to_string(c.end - c.start + 1));
    EXPECT_EQ(header(r, "Content-Range"), c.content_range);
    EXPECT_EQ(header(r, "Accept-Ranges"), "bytes");
    // The large file was stored without a type and falls back to video/mp4.
    EXPECT_EQ(header(r, "Content-Type"), c.hash == &big_hash ? "video/mp4" : "video/webm");
    EXPECT_EQ(r.headers.back().second, "no-store");
  }
  // Only the first Range header counts, whatever its name's letter case.
  ProtocolRequest two{"", "video", "/" + small_hash, {{"range", "bytes=1-2"}, {"Range", "bytes=3-4"}}};
  // Built by hand because get() adds at most one Range header. The URI is left empty, so the route
  // has to come from host and path alone.
  EXPECT_EQ(serve_protocol(app_, two).body, (Bytes{small[1], small[2]}));
}

TEST_F(ProtocolTest, VideoTypesComeFromTheSidecarOnlyWhenTheyAreMedia) {
  const Bytes bytes = pattern(100);
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"video/webm", "video/webm"}, {"audio/ogg", "audio/ogg"},  {"text/html", "video/mp4"},
      {"image/svg+xml", "video/mp4"}, {"", "video/mp4"},
  };
  int n = 0;
  for (const auto& [stored, served] : cases) {
    // A different content per case, so each has its own sidecar.
    Bytes b = bytes;
    // The counter's values 0 to 4 keep these contents apart from each other and from the one
    // ending in 99 below.
    b.push_back(static_cast<std::uint8_t>(n++));
    const std::string hash = put(b, "v", stored);
    EXPECT_EQ(header(get("video", "/" + hash), "Content-Type"), served) << stored;
  }
  Bytes b = bytes;
  b.push_back(99);
  const std::string bad = put(b, "v", "video/mp4\nX: y");
  EXPECT_EQ(body_text(get("video", "/" + bad)), "response build");
  const std::string gone = put(Bytes{1, 2}, "v", "video/webm");
  // With the sidecar gone the bytes must still be served, under the fallback type and not with an
  // error.
  fs::remove(*store_->meta_path(gone));
  EXPECT_EQ(header(get("video", "/" + gone), "Content-Type"), "video/mp4");
  // An empty file has no first byte for a slice to start at, so it gets a message of its own.
  EXPECT_EQ(body_text(get("video", "/" + put(Bytes{}, "empty", "video/mp4"))), "empty file");
}

TEST_F(ProtocolTest, HandleProtocolAnswersThroughTheResponderFromTheWorker) {
  const std::string hash = put(Bytes{4, 5});
  // handle_protocol is given a shared pointer, which the fixture's plain member app_ cannot
  // provide, so a second AppFiles is set up over the same store.
  auto app = std::make_shared<AppFiles>();
  app->set_store(store_);
  std::move_only_function<void()> queued;
  std::optional<Response> answer;
  handle_protocol(app, ProtocolRequest{"", "file", "/" + hash, {}}, [&](Response r) { answer = std::move(r); },
                  [&](std::move_only_function<void()> job) { queued = std::move(job); });
  EXPECT_FALSE(answer.has_value()) << "nothing is served before the worker runs";
  // Calling an empty move_only_function is undefined, so a job that was never posted must stop the
  // test here.
  ASSERT_TRUE(static_cast<bool>(queued));
  queued();
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(answer->body, (Bytes{4, 5}));
}

}  // namespace
}  // namespace backend::files

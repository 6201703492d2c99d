// The blob store: ingest and read back, hash texts, sidecars, renditions,
// leftover temporaries, other keys and concurrent ingests of one content.
#include "backend/files/blob_store.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <random>
#include <thread>

#include "common/crypto.h"
#include "common/hex.h"

namespace backend::files {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

// A key of 32 equal bytes, so one small number stands for a whole key. The fixture opens its store
// with key_of(7), and key_of(8) plays the wrong key.
std::array<std::uint8_t, 32> key_of(std::uint8_t b) {
  std::array<std::uint8_t, 32> k;
  k.fill(b);
  return k;
}

// The standard fixes the output of std::mt19937 for a given seed, so the same n and seed give the
// same bytes on each run. With one seed a shorter pattern is a prefix of a longer one; tests that
// want unrelated contents must vary the seed.
Bytes pattern(std::size_t n, std::uint32_t seed = 1) {
  Bytes b(n);
  std::mt19937 rng(seed);
  for (auto& x : b) x = static_cast<std::uint8_t>(rng());
  return b;
}

// Hashes the plaintext directly, without going through the store, so it serves as an independent
// expected value for the hash an ingest reports.
std::string sha_hex(std::span<const std::uint8_t> b) { return common::hex_encode(common::crypto::sha256(b)); }

// The lambda takes unsigned char because std::toupper is undefined for negative values other than
// EOF, which a plain char can hold.
std::string upper(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  return s;
}

// Copies the characters without a terminating zero, so "" becomes an empty vector.
Bytes bytes_of(std::string_view s) { return Bytes(s.begin(), s.end()); }

// Gives each test its own temporary directory and a store opened in it with key_of(7). Tests may
// replace store_ or open further stores on the same directory through make().
class BlobStoreTest : public ::testing::Test {
 protected:
  // mkdtemp writes the final name into its argument, so tmpl has to be a writable array and not a
  // literal. If it fails, the ASSERT leaves SetUp and gtest does not run the test body.
  void SetUp() override {
    char tmpl[] = "/tmp/blob-store-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    // Must follow the assignment of dir_, because make() derives the store's path from it.
    store_ = make(key_of(7));
  }
  // The error_code overload keeps a failed removal from throwing out of the teardown.
  void TearDown() override {
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
  }

  // Opens the same directory on each call, so a second call acts as a reopening, with the same key
  // or another one. A failure is recorded with EXPECT, since ASSERT cannot be used in a function
  // that returns a value, and the caller then gets null. The streamed error is evaluated only when
  // the check fails.
  std::shared_ptr<BlobStore> make(const std::array<std::uint8_t, 32>& key) {
    auto s = BlobStore::create(root(), key);
    EXPECT_TRUE(s.has_value()) << s.error();
    return s ? *s : nullptr;
  }

  // One level below the directory made by mkdtemp, so the first create() is given a path that does
  // not exist yet.
  fs::path root() const { return dir_ / "files"; }

  // Names of the plain files in a directory, sorted.
  std::vector<std::string> files_in(const fs::path& dir) const {
    // Looks at one level only. In root() the subdirectories .meta and cache are therefore skipped,
    // while dot files such as a leftover temporary do show up.
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir)) {
      if (e.is_regular_file()) out.push_back(e.path().filename().string());
    }
    // Directory iteration has no specified order; sorting lets callers compare the result with a
    // literal vector.
    std::sort(out.begin(), out.end());
    return out;
  }

  // Shortcut for ingests that are expected to succeed. On failure it records the error and returns
  // an empty FileMeta, so the test goes on and later checks fail as well.
  FileMeta ingest(const Bytes& b, std::string_view name = "f", std::string_view type = "text/plain") {
    auto m = store_->ingest_bytes(b, name, type);
    EXPECT_TRUE(m.has_value()) << m.error();
    return m ? *m : FileMeta{};
  }

  fs::path dir_;
  std::shared_ptr<BlobStore> store_;
};

TEST_F(BlobStoreTest, RoundTripsAcrossChunkSizesAndPieceSizes) {
  struct Case {
    const char* name;
    std::size_t size;
    std::size_t piece;  // 0: ingest_bytes
  };
  // 65535, 65536 and 65537 bytes sit on both sides of the 65536-byte chunk limit, and 3 * 65536 +
  // 5 leaves 5 bytes past the third chunk. 200000 bytes in pieces of 777 make 257 full writes
  // (199689 bytes) and a last one of 311, and the pieces do not line up with the chunks.
  const Case cases[] = {
      {"empty", 0, 0},         {"one byte", 1, 0},           {"chunk less one", 65535, 0},
      {"one chunk", 65536, 0}, {"chunk plus one", 65537, 0}, {"three chunks and a bit", 3 * 65536 + 5, 0},
      {"odd pieces", 200000, 777}, {"one chunk in single bytes", 65536, 1}, {"over 1 MiB", (1 << 20) + 3, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Adding the piece to the seed separates the two 65536-byte cases (seeds 65536 and 65537).
    // With equal contents the second would be an ingest of a blob already held.
    Bytes data = pattern(c.size, static_cast<std::uint32_t>(c.size + c.piece));
    FileMeta meta;
    if (c.piece == 0) {
      meta = ingest(data, c.name, "application/x-test");
    } else {
      auto in = store_->begin();
      ASSERT_TRUE(in.has_value()) << in.error();
      for (std::size_t at = 0; at < data.size(); at += c.piece) {
        // The last piece is cut to what remains, otherwise subspan would reach past the end of
        // data.
        std::size_t len = std::min(c.piece, data.size() - at);
        auto n = in->write(std::span<const std::uint8_t>(data).subspan(at, len));
        ASSERT_TRUE(n.has_value()) << n.error();
        ASSERT_EQ(*n, len);  // the sink takes every byte or fails
      }
      // finish() is called on an rvalue and ends the ingest; the object is not to be written to
      // afterwards.
      auto m = std::move(*in).finish(c.name, "application/x-test");
      ASSERT_TRUE(m.has_value()) << m.error();
      meta = *m;
    }
    EXPECT_EQ(meta, (FileMeta{sha_hex(data), c.name, "application/x-test", c.size}));
    EXPECT_TRUE(store_->has(meta.hash));
    auto back = store_->read_all(meta.hash);
    ASSERT_TRUE(back.has_value()) << back.error();
    EXPECT_TRUE(*back == data);
    auto info = store_->info(meta.hash);
    ASSERT_TRUE(info.has_value());
    EXPECT_EQ(common::hex_encode(info->content_hash), meta.hash);
    // The length in the info is that of the content, not of the file on disk.
    EXPECT_EQ(info->plaintext_len, c.size);
    EXPECT_EQ(info->chunk_size, 65536u);
    // Compares the returned wrapper with a plain FileMeta, which holds only if a record was read
    // and each field matches.
    EXPECT_EQ(store_->read_meta(meta.hash), meta);
  }
  // The empty file's hash is the SHA-256 of no bytes.
  EXPECT_TRUE(store_->has("e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"));
  // Nothing temporary is left behind.
  for (const auto& f : files_in(root())) EXPECT_NE(f[0], '.') << f;
}

TEST_F(BlobStoreTest, HashTexts) {
  FileMeta meta = ingest(bytes_of("hello"));
  ASSERT_TRUE(store_->cache_path(meta.hash, "thumb").has_value());
  store_->cache_put(meta.hash, "thumb", bytes_of("small"));

  // Upper-case digits find the same blob, sidecar and rendition.
  std::string up = upper(meta.hash);
  EXPECT_TRUE(store_->has(up));
  EXPECT_TRUE(store_->info(up).has_value());
  EXPECT_EQ(store_->read_meta(up), meta);
  // The ASSERT on cache_path at the top of the test matters here: without it two empty results
  // would also compare equal.
  EXPECT_EQ(store_->cache_path(up, "thumb"), store_->cache_path(meta.hash, "thumb"));
  auto back = store_->read_all(up);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, bytes_of("hello"));

  struct Bad {
    const char* name;
    std::string hash;
  };
  // substr(1) leaves 63 digits. Putting one character in front restores the length to 64, so the
  // "g" and blank cases can fail only on the character itself, not on the length.
  const Bad bad[] = {
      {"63 digits", meta.hash.substr(1)},
      {"65 digits", meta.hash + "0"},
      {"a non-hex character", "g" + meta.hash.substr(1)},
      {"a blank", " " + meta.hash.substr(1)},
      {"empty", ""},
  };
  for (const Bad& b : bad) {
    SCOPED_TRACE(b.name);
    EXPECT_FALSE(store_->has(b.hash));
    EXPECT_FALSE(store_->info(b.hash).has_value());
    EXPECT_FALSE(store_->read_meta(b.hash).has_value());
    EXPECT_FALSE(store_->cache_path(b.hash, "thumb").has_value());
    // Malformed text gives exactly "invalid hash", while a well-formed hash the store lacks gives
    // an error starting with "open blob: ". Callers can tell the two apart, so both texts are part
    // of the contract checked here.
    auto r = store_->open(b.hash);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), "invalid hash");
    EXPECT_EQ(store_->read_all(b.hash).error(), "invalid hash");
  }
  // A valid hash of content the store lacks.
  std::string absent(64, 'a');
  EXPECT_FALSE(store_->has(absent));
  EXPECT_TRUE(store_->open(absent).error().starts_with("open blob: "));
}

TEST_F(BlobStoreTest, SameContentTwiceKeepsOneBlobAndTheLatestSidecar) {
  Bytes data = pattern(70000);
  FileMeta a = ingest(data, "first.bin", "application/x-a");
  // Taken before the second ingest, to show later that the existing blob file was not written
  // again.
  auto blob_before = fs::last_write_time(root() / *store_->name_for(a.hash));
  // An empty name is kept as it is, but an empty type is replaced by application/octet-stream. The
  // second record replaces the first even though it carries less information.
  FileMeta b = ingest(data, "", "");
  EXPECT_EQ(a.hash, b.hash);
  EXPECT_EQ(b.name, "");
  EXPECT_EQ(b.type, "application/octet-stream");
  EXPECT_EQ(files_in(root()), std::vector<std::string>{*store_->name_for(a.hash)});
  EXPECT_EQ(fs::last_write_time(root() / *store_->name_for(a.hash)), blob_before);
  EXPECT_EQ(store_->read_meta(a.hash), b);
  EXPECT_EQ(files_in(root() / ".meta").size(), 1u);
}

TEST_F(BlobStoreTest, ExpectedHash) {
  Bytes data = bytes_of("expected");
  std::string hash = sha_hex(data);
  struct Case {
    const char* name;
    std::string expected;
    bool ok;
  };
  // The accepted cases come first, so the two refusals meet content that is already held. The
  // 63-digit prefix shows that the whole hash is compared, not just the digits supplied.
  const Case cases[] = {
      {"upper case", upper(hash), true},
      {"lower case", hash, true},
      {"another hash", std::string(64, '0'), false},
      {"a prefix", hash.substr(0, 63), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto in = store_->begin();
    ASSERT_TRUE(in.has_value());
    ASSERT_TRUE(in->write_all(data).has_value());
    // The expected hash is given only at the end, when the content has been written and its real
    // hash is known.
    auto r = std::move(*in).finish("e", "text/plain", c.expected);
    if (c.ok) {
      ASSERT_TRUE(r.has_value()) << r.error();
      EXPECT_EQ(r->hash, hash);  // always lower case
      continue;
    }
    ASSERT_FALSE(r.has_value());
    // The message carries the hash computed from the content, in lower case, not the one that was
    // expected.
    EXPECT_EQ(r.error(), "hash mismatch: got " + hash);
  }
  // Only the successful ingests left anything: one blob, one sidecar.
  EXPECT_EQ(files_in(root()).size(), 1u);
  EXPECT_EQ(files_in(root() / ".meta").size(), 1u);

  // A mismatch on fresh content leaves nothing at all.
  fs::remove_all(root());
  // The directory was removed under the open store, so it has to be opened again. files_in()
  // throws on a missing directory, hence root and .meta must both exist again before the checks
  // below.
  store_ = make(key_of(7));
  auto in = store_->begin();
  ASSERT_TRUE(in->write_all(data).has_value());
  EXPECT_FALSE(std::move(*in).finish("e", "", std::string(64, 'f')).has_value());
  EXPECT_TRUE(files_in(root()).empty());
  EXPECT_TRUE(files_in(root() / ".meta").empty());
  EXPECT_FALSE(store_->has(hash));
}

TEST_F(BlobStoreTest, DroppedIngestLeavesNothing) {
  {
    // The ingest lives only inside this block. Leaving the block without finish() destroys it, and
    // that is what has to remove its temporary file.
    auto in = store_->begin();
    ASSERT_TRUE(in.has_value());
    ASSERT_TRUE(in->write_all(pattern(200000)).has_value());
    // Shows that a temporary file really existed, so the empty directory checked below is the
    // result of a cleanup and not of nothing having been written.
    EXPECT_TRUE(fs::exists(in->temp_path()));
  }
  {
    auto in = store_->begin();  // dropped before any write
    ASSERT_TRUE(in.has_value());
  }
  // files_in() also lists names starting with a dot, so a temporary left in either directory would
  // be seen.
  EXPECT_TRUE(files_in(root()).empty());
  EXPECT_TRUE(files_in(root() / ".meta").empty());
}

TEST_F(BlobStoreTest, Renditions) {
  FileMeta meta = ingest(bytes_of("image"));
  std::string blob = *store_->name_for(meta.hash);
  struct Case {
    const char* variant;
    std::optional<std::string> file;
  };
  // Only ASCII letters and digits are taken in these cases. Even "-", which the store itself puts
  // between blob name and variant, is refused, and so are "/" and "..", which would lead out of
  // the cache directory. An empty variant is valid and gives a name ending in "-".
  const Case cases[] = {
      {"thumb", blob + "-thumb"}, {"W512h2", blob + "-W512h2"}, {"", blob + "-"},
      {"a-b", std::nullopt},      {"a_b", std::nullopt},        {"a.b", std::nullopt},
      {"a/b", std::nullopt},      {"..", std::nullopt},         {"é", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.variant);
    auto path = store_->cache_path(meta.hash, c.variant);
    // Called for the refused variants too. cache_put reports nothing to the caller, so the file
    // count after the loop is what shows that they wrote no file.
    store_->cache_put(meta.hash, c.variant, bytes_of(c.variant));
    if (!c.file) {
      EXPECT_FALSE(path.has_value());
      continue;
    }
    ASSERT_TRUE(path.has_value());
    EXPECT_EQ(*path, root() / "cache" / *c.file);
    EXPECT_EQ(store_->read_small(*path), bytes_of(c.variant));
  }
  // Three of the nine variants are valid: "thumb", "W512h2" and the empty one.
  EXPECT_EQ(files_in(root() / "cache").size(), 3u);
  for (const auto& f : files_in(root())) EXPECT_NE(f[0], '.') << f;

  // A damaged rendition reads as a miss.
  fs::path thumb = *store_->cache_path(meta.hash, "thumb");
  // Cutting a single byte must make the whole read fail; returning shortened content would pass a
  // damaged image on as a good one.
  fs::resize_file(thumb, fs::file_size(thumb) - 1);
  EXPECT_FALSE(store_->read_small(thumb).has_value());
  EXPECT_FALSE(store_->read_small(root() / "cache" / "missing").has_value());
}

TEST_F(BlobStoreTest, ListMetaNeedsBothBlobAndReadableSidecar) {
  FileMeta kept = ingest(bytes_of("kept"), "kept.txt");
  FileMeta no_sidecar = ingest(bytes_of("no sidecar"));
  FileMeta bad_sidecar = ingest(bytes_of("bad sidecar"));
  FileMeta bad_json = ingest(bytes_of("bad json"));
  FileMeta no_blob = ingest(bytes_of("no blob"));

  // Four entries are spoiled, each in its own way: no sidecar, a sidecar that is no container, a
  // sidecar that opens but does not parse, and a sidecar whose blob is gone. Only "kept" may
  // remain in the listing.
  fs::remove(*store_->meta_path(no_sidecar.hash));
  {
    std::ofstream out(*store_->meta_path(bad_sidecar.hash), std::ios::trunc);
    out << "not a container";
  }
  // A well-sealed sidecar whose JSON lacks a key.
  ASSERT_TRUE(store_->write_small(*store_->meta_path(bad_json.hash), bytes_of(R"({"hash":"x","name":"n","type":"t"})"),
                                  true));
  fs::remove(root() / *store_->name_for(no_blob.hash));

  EXPECT_EQ(store_->list_meta(), std::vector<FileMeta>{kept});
  EXPECT_FALSE(store_->read_meta(no_sidecar.hash).has_value());
  EXPECT_FALSE(store_->read_meta(bad_sidecar.hash).has_value());
  EXPECT_FALSE(store_->read_meta(bad_json.hash).has_value());
  // A blob without a sidecar is still held and readable.
  EXPECT_TRUE(store_->has(no_sidecar.hash));
  EXPECT_TRUE(store_->read_all(no_sidecar.hash).has_value());
  // A sidecar without its blob still reads; only the listing drops it.
  EXPECT_TRUE(store_->read_meta(no_blob.hash).has_value());
}

// The sidecar is written before the blob takes its name: a new file whose
// sidecar cannot be written is not stored at all (no blob without a record,
// which `file` and the listings would miss); an ingest of a file held
// already only logs the failure.
TEST_F(BlobStoreTest, ANewFileIsStoredOnlyWithItsSidecar) {
  FileMeta held = ingest(bytes_of("held before"), "held.txt");
  // A plain file in place of the .meta directory makes sidecar writes fail for any user, including
  // root, whom permission bits would not stop.
  fs::remove_all(root() / ".meta");
  { std::ofstream(root() / ".meta") << "in the way"; }

  auto refused = store_->ingest_bytes(bytes_of("new"), "n.txt", "text/plain");
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(refused.error().starts_with("meta sidecar: ")) << refused.error();
  // The refusal must also leave the content unreachable; an error together with a stored blob
  // would be a blob without a record.
  EXPECT_FALSE(store_->has(sha_hex(bytes_of("new"))));
  // .meta is listed here because it is now a plain file, and it comes first because "." sorts
  // before digits and letters. The exact list also rules out a leftover temporary.
  EXPECT_EQ(files_in(root()), (std::vector<std::string>{".meta", *store_->name_for(held.hash)}));

  // Capturing has to start before the ingest and end with GetCapturedStderr, which restores
  // stderr.
  testing::internal::CaptureStderr();
  FileMeta again = ingest(bytes_of("held before"), "renamed.txt");
  std::string log = testing::internal::GetCapturedStderr();
  // The log line names the blob by the first 8 digits of its hash.
  EXPECT_NE(log.find("[files] meta sidecar for " + held.hash.substr(0, 8) + ": "), std::string::npos) << log;
  // The caller gets the metadata of its own ingest back, although this name could not be recorded.
  EXPECT_EQ(again.name, "renamed.txt");
  EXPECT_TRUE(store_->has(held.hash));
}

// What a crash between blob and sidecar left under the order before: the
// blob listed all the same, and its record written from the first source
// that knows its name, once.
TEST_F(BlobStoreTest, AHeldBlobWithoutItsSidecarIsListedAndTakesARecordOnce) {
  FileMeta kept = ingest(bytes_of("kept"), "kept.txt", "text/plain");
  FileMeta lost = ingest(bytes_of("lost its record"), "lost.txt", "text/plain");
  fs::remove(*store_->meta_path(lost.hash));
  // A stray file under a blob's name is no blob.
  { std::ofstream(root() / std::string(64, 'c')) << "not a container"; }

  // The test does not rely on an order from list_held(), so both the result and the expected list
  // are sorted by hash.
  auto held = store_->list_held();
  std::sort(held.begin(), held.end(), [](const FileMeta& a, const FileMeta& b) { return a.hash < b.hash; });
  // Without its sidecar the blob has an empty name and the default type, but its true size, which
  // can still be read from the blob itself.
  std::vector<FileMeta> want{kept, FileMeta{lost.hash, "", "application/octet-stream", lost.size}};
  std::sort(want.begin(), want.end(), [](const FileMeta& a, const FileMeta& b) { return a.hash < b.hash; });
  EXPECT_EQ(held, want);

  // The record's size is the header's, whatever the source claims.
  EXPECT_TRUE(store_->record_if_missing(FileMeta{lost.hash, "lost.txt", "text/plain", 999}));
  // Equal to the original record, so the size is 15, the length of "lost its record", and not the
  // 999 passed in.
  EXPECT_EQ(store_->read_meta(lost.hash), lost);
  // Once recorded, or not held, nothing is written.
  EXPECT_FALSE(store_->record_if_missing(FileMeta{lost.hash, "other.txt", "text/plain", 0}));
  EXPECT_EQ(store_->read_meta(lost.hash)->name, "lost.txt");
  // A hash that is not held must not get a sidecar, which would be a record without a blob.
  EXPECT_FALSE(store_->record_if_missing(FileMeta{sha_hex(bytes_of("absent")), "a", "text/plain", 0}));
  EXPECT_FALSE(store_->read_meta(sha_hex(bytes_of("absent"))).has_value());
}

TEST_F(BlobStoreTest, SidecarJson) {
  FileMeta m{std::string(64, 'a'), "x \"y\".txt", "text/plain", 42};
  // Compared as text, so the key order (hash, name, type, size), the absence of blanks and the
  // escaped quotes are all fixed by this check.
  EXPECT_EQ(meta_to_json(m),
            R"({"hash":")" + std::string(64, 'a') + R"(","name":"x \"y\".txt","type":"text/plain","size":42})");
  struct Case {
    const char* name;
    const char* json;
    bool ok;
  };
  // Reading is looser than writing in some ways: any key order, blanks and unknown keys pass. A
  // repeated key is refused when it is one of the record's own, but tolerated inside an ignored
  // value. The size must be written as a non-negative integer, so 42.0 fails although it equals
  // 42.
  const Case cases[] = {
      {"compact", R"({"hash":"h","name":"n","type":"t","size":42})", true},
      {"other order, blanks", R"( { "size" : 42, "type":"t", "name":"n", "hash":"h" } )", true},
      {"unknown keys ignored", R"({"hash":"h","name":"n","type":"t","size":42,"x":[1,{"a":1,"a":2}]})", true},
      {"missing size", R"({"hash":"h","name":"n","type":"t"})", false},
      {"missing hash", R"({"name":"n","type":"t","size":42})", false},
      {"duplicate name", R"({"hash":"h","name":"n","name":"n","type":"t","size":42})", false},
      {"size as text", R"({"hash":"h","name":"n","type":"t","size":"42"})", false},
      {"negative size", R"({"hash":"h","name":"n","type":"t","size":-1})", false},
      {"fractional size", R"({"hash":"h","name":"n","type":"t","size":42.0})", false},
      {"name as number", R"({"hash":"h","name":1,"type":"t","size":42})", false},
      {"null type", R"({"hash":"h","name":"n","type":null,"size":42})", false},
      {"text after", R"({"hash":"h","name":"n","type":"t","size":42}x)", false},
      {"second object", R"({"hash":"h","name":"n","type":"t","size":42}{})", false},
      {"an array", R"([1])", false},
      {"empty", "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = meta_from_json(c.json);
    EXPECT_EQ(r.has_value(), c.ok);
    if (c.ok) {
      EXPECT_EQ(*r, (FileMeta{"h", "n", "t", 42}));
    }
  }
  // The escaped quotes in the name must come back unchanged through writing and parsing.
  EXPECT_EQ(meta_from_json(*meta_to_json(m)), m);
}

TEST_F(BlobStoreTest, NameThatIsNotUtf8StoresTheBlobWithoutASidecar) {
  // The bytes 0xff and 0xfe never occur in valid UTF-8. The dot after them also ends the hex
  // escape; a hex digit in its place would be read as part of it.
  std::string name = "bad\xff\xfe.txt";
  auto r = store_->ingest_bytes(bytes_of("bytes"), name, "text/plain");
  // Unlike a sidecar that cannot be written to disk, a name that cannot be put into a record does
  // not refuse the new blob. It is held and readable by hash, and the caller still gets the name
  // as given.
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(r->name, name);
  EXPECT_TRUE(store_->has(r->hash));
  EXPECT_FALSE(store_->read_meta(r->hash).has_value());
  // Writing the record directly meets the same name and has to cope with it without an exception.
  EXPECT_NO_THROW(store_->write_meta(*r));
}

TEST_F(BlobStoreTest, ReopenedWithItsKeyReadsEverythingWithAnotherNothing) {
  std::vector<std::pair<FileMeta, Bytes>> stored;
  for (std::size_t n : {0, 10, 70000}) {
    // The lengths 0, 10 and 70000 get the seeds 9, 19 and 70009: an empty blob, one within a
    // single chunk and one that spans two.
    Bytes b = pattern(n, static_cast<std::uint32_t>(n) + 9);
    stored.emplace_back(ingest(b, "n" + std::to_string(n)), b);
    store_->cache_put(stored.back().first.hash, "thumb", b);
  }
  // Drops the store that wrote the files, so what follows is read through a newly opened one.
  store_.reset();

  auto same = make(key_of(7));
  for (const auto& [meta, bytes] : stored) {
    EXPECT_TRUE(same->has(meta.hash));
    EXPECT_EQ(same->read_all(meta.hash).value(), bytes);
    EXPECT_EQ(same->read_meta(meta.hash), meta);
    EXPECT_EQ(same->read_small(*same->cache_path(meta.hash, "thumb")), bytes);
  }
  EXPECT_EQ(same->list_meta().size(), stored.size());

  // Opening with the wrong key succeeds, as make() checks; the key shows its effect only when
  // something is looked up or read.
  auto other = make(key_of(8));
  for (const auto& [meta, bytes] : stored) {
    EXPECT_FALSE(other->has(meta.hash));
    EXPECT_FALSE(other->info(meta.hash).has_value());
    EXPECT_FALSE(other->read_all(meta.hash).has_value());
    EXPECT_FALSE(other->read_meta(meta.hash).has_value());
    // Even at the right path, the other key opens nothing.
    EXPECT_FALSE(other->read_small(*same->meta_path(meta.hash)).has_value());
  }
  EXPECT_TRUE(other->list_meta().empty());
  // Opens the blob files directly, past the store's name lookup. The error must be of kind Auth:
  // the wrong key fails authentication, rather than the file being missing or malformed.
  for (const auto& e : fs::directory_iterator(root())) {
    if (!e.is_regular_file()) continue;
    auto file = filecrypt::File::open_read(e.path());
    ASSERT_TRUE(file.has_value());
    auto crypt = filecrypt::FileCrypt::with_chunk_size(key_of(8), kChunkSize);
    auto r = filecrypt::ContainerReader::open(*crypt, std::move(*file));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), filecrypt::Error::Kind::Auth);
  }
}

TEST_F(BlobStoreTest, ConcurrentIngestsOfOneContent) {
  Bytes data = pattern(300000, 77);
  constexpr int kThreads = 8;
  // One slot per thread, sized before the threads start and never resized, so each thread writes
  // its own element without a lock. The main thread reads them only after the joins.
  std::vector<std::string> errors(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // t is captured by value because the loop changes it while the threads run. The other captures
    // are references to locals that outlive the joins.
    threads.emplace_back([&, t] {
      // Pieces of different sizes per thread, so the writers interleave.
      auto in = store_->begin();
      if (!in) {
        errors[t] = in.error();
        return;
      }
      // The pieces range from 1000 bytes for thread 0 to 1000 + 4096 * 7 = 29672 for thread 7.
      std::size_t piece = 1000 + 4096 * static_cast<std::size_t>(t);
      for (std::size_t at = 0; at < data.size(); at += piece) {
        if (auto r = in->write_all(std::span<const std::uint8_t>(data).subspan(at, std::min(piece, data.size() - at)));
            !r) {
          errors[t] = r.error();
          return;
        }
      }
      auto m = std::move(*in).finish("copy" + std::to_string(t), "application/x-copy");
      if (!m) errors[t] = m.error();
    });
  }
  for (auto& th : threads) th.join();
  for (const auto& e : errors) EXPECT_EQ(e, "");

  std::string hash = sha_hex(data);
  // Eight ingests end in one blob file, and the exact list also shows that none of their
  // temporaries remained.
  EXPECT_EQ(files_in(root()), std::vector<std::string>{*store_->name_for(hash)});
  EXPECT_EQ(store_->read_all(hash).value(), data);
  auto meta = store_->read_meta(hash);
  ASSERT_TRUE(meta.has_value());
  // Which thread wrote the record last is open, so any of the names copy0 to copy7 will do; the
  // record only has to be a whole one.
  EXPECT_TRUE(meta->name.starts_with("copy"));
  EXPECT_EQ(meta->size, data.size());
  EXPECT_EQ(files_in(root() / ".meta").size(), 1u);
}

TEST_F(BlobStoreTest, OpeningRemovesOtherProcessesTemporaries) {
  FileMeta meta = ingest(bytes_of("kept"));
  std::string self = std::to_string(::getpid());
  // The first number is compared with the process id of whoever opens the store. Process 1
  // normally exists, yet its file goes too: what counts is that the id is another one, not whether
  // that process is still running.
  const char* other_names[] = {".ingest.999999999.0", ".small.999999999.12", ".ingest.1.3"};
  // Files with this process's own id stay, because another store in the same process may still be
  // writing them. Names that only resemble the pattern, such as ".ingestion" or one with "x" for
  // the number, are not touched either.
  const std::string kept_names[] = {".ingest." + self + ".5", ".small." + self + ".0", ".ingestion", ".ingest.x.1",
                                    "notes"};
  for (const char* n : other_names) std::ofstream(root() / n) << "left";
  for (const auto& n : kept_names) std::ofstream(root() / n) << "left";
  // The new store is opened while the old one is still alive; the assignment releases the old one
  // only afterwards.
  store_ = make(key_of(7));
  for (const char* n : other_names) EXPECT_FALSE(fs::exists(root() / n)) << n;
  for (const auto& n : kept_names) EXPECT_TRUE(fs::exists(root() / n)) << n;
  EXPECT_TRUE(store_->has(meta.hash));
  EXPECT_TRUE(fs::exists(*store_->meta_path(meta.hash)));
}

TEST_F(BlobStoreTest, ReaderSeeks) {
  Bytes data = pattern(3 * 65536 + 100, 3);
  FileMeta meta = ingest(data);
  auto r = store_->open(meta.hash);
  ASSERT_TRUE(r.has_value());
  // Position 131079 lies in the third chunk, 5 goes back to the first, and 65535 is the last byte
  // of the first chunk, so ten bytes from there cross into the second.
  for (std::uint64_t at : {std::uint64_t{65536 * 2 + 7}, std::uint64_t{5}, std::uint64_t{65535}}) {
    r->seek(at);
    std::uint8_t buf[10];
    auto n = r->read(buf);
    ASSERT_TRUE(n.has_value());
    ASSERT_GT(*n, 0u);
    // A read may return fewer than the ten bytes asked for, for instance at a chunk's end, so only
    // the n bytes returned are compared.
    EXPECT_TRUE(std::equal(buf, buf + *n, data.begin() + static_cast<std::ptrdiff_t>(at)));
  }
  // Seeking exactly to the end is allowed, and the read there gives 0 bytes rather than an error.
  r->seek(data.size());
  std::uint8_t buf[4];
  EXPECT_EQ(r->read(buf).value(), 0u);
}

}  // namespace
}  // namespace backend::files

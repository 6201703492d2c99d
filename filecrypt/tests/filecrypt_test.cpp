// The "QFC1" file container: sizes, layout, and every way a container is refused.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "common/crypto.h"
#include "common/hex.h"
#include "filecrypt/filecrypt.h"

namespace filecrypt {
namespace {

// Start 0 gives the bytes 00 to 1f; another start gives a different root key and so stands for
// another store.
std::array<std::uint8_t, 32> counting_key(int start = 0) {
  std::array<std::uint8_t, 32> k;
  for (int i = 0; i < 32; ++i) k[i] = static_cast<std::uint8_t>(start + i);
  return k;
}

// i * 31 alone repeats every 256 bytes, which would make all 4096-byte chunks equal. The i / 251
// term shifts them apart: v[0] is 0 and v[4096] is 0 + 16, so chunks that trade places also show
// in the plaintext.
std::vector<std::uint8_t> pattern(std::size_t n) {
  std::vector<std::uint8_t> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<std::uint8_t>(i * 31 + i / 251);
  return v;
}

// Gives each test its own temporary directory, made in the constructor and removed with its
// contents in the destructor. The helpers take bare file names inside it and default to "blob", so
// a test with one container need not name it.
class FileCryptTest : public ::testing::Test {
 protected:
  FileCryptTest() {
    // mkdtemp replaces the X's in place, so it needs a writable string; dir_ is set from that
    // string only when the directory was made.
    std::string tmpl = (std::filesystem::temp_directory_path() / "filecrypt-test-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) != nullptr) dir_ = tmpl;
  }
  ~FileCryptTest() override {
    std::error_code ec;
    // The error_code overload reports failure without throwing, which a destructor must not do.
    std::filesystem::remove_all(dir_, ec);
  }

  std::string path(const std::string& name = "blob") const { return (dir_ / name).string(); }

  static FileCrypt crypt(std::uint32_t chunk = kDefaultChunkSize, int key_start = 0) {
    auto c = FileCrypt::with_chunk_size(counting_key(key_start), chunk);
    EXPECT_TRUE(c.has_value());
    return std::move(*c);
  }

  // Writes `plain` into a new container at `name`, in pieces of `piece` bytes.
  Finished write(const FileCrypt& fc, std::span<const std::uint8_t> plain, const std::string& name = "blob",
                 std::size_t piece = 10000) {
    // create_new refuses a name already in use, so a test that writes two containers has to give
    // them different names.
    auto file = File::create_new(path(name));
    EXPECT_TRUE(file.has_value());
    auto w = ContainerWriter::create(fc, std::move(*file));
    EXPECT_TRUE(w.has_value());
    // An empty plaintext skips the loop, so finish() is then called with no write before it.
    for (std::size_t at = 0; at < plain.size(); at += piece) {
      EXPECT_TRUE(w->write(plain.subspan(at, std::min(piece, plain.size() - at))).has_value());
    }
    // finish() is called on an rvalue: it uses the writer up, and `w` is not touched again.
    auto done = std::move(*w).finish();
    EXPECT_TRUE(done.has_value());
    return *done;
  }

  // Only opening the file itself is expected to succeed here; a refusal of the container goes back
  // to the caller as the value under test.
  std::expected<ContainerReader, Error> open(const FileCrypt& fc, const std::string& name = "blob") {
    auto file = File::open_read(path(name));
    EXPECT_TRUE(file.has_value());
    return ContainerReader::open(fc, std::move(*file));
  }

  // Everything a reader returns, or the first error.
  std::expected<std::vector<std::uint8_t>, Error> read_all(ContainerReader& r, std::size_t piece = 7000) {
    // The default piece of 7000 bytes is no multiple of the chunk sizes used here, so the reads do
    // not line up with chunk boundaries. Zero bytes mark the end; on an error, what was read
    // before it is dropped.
    std::vector<std::uint8_t> out;
    std::vector<std::uint8_t> buf(piece);
    for (;;) {
      auto n = r.read(buf);
      if (!n) return std::unexpected(n.error());
      if (*n == 0) return out;
      out.insert(out.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n));
    }
  }

  // Takes the result of open() directly and passes its error on. A test that uses this form
  // accepts the expected error from either opening or reading.
  std::expected<std::vector<std::uint8_t>, Error> read_all(std::expected<ContainerReader, Error>&& r) {
    if (!r) return std::unexpected(r.error());
    return read_all(*r);
  }

  std::vector<std::uint8_t> bytes(const std::string& name = "blob") const {
    std::ifstream in(path(name), std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }
  // Truncates first, so putting a shorter version over a longer one leaves none of the old tail
  // behind.
  void put(const std::vector<std::uint8_t>& b, const std::string& name = "blob") const {
    std::ofstream out(path(name), std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
  }

  std::filesystem::path dir_;
};

TEST_F(FileCryptTest, ErrorTexts) {
  // The whole text is compared, including the system's own wording and error number, so this test
  // is bound to the platform's ENOSPC of 28.
  EXPECT_EQ(Error::io(ENOSPC).message(), "io: No space left on device (os error 28)");
  EXPECT_EQ(Error::not_a_container().message(), "not a quon-filecrypt container");
  EXPECT_EQ(Error::version(2).message(), "unsupported container version 2");
  EXPECT_EQ(Error::chunk_size().message(), "invalid chunk size (must be a power of two, 4096..=16777216)");
  EXPECT_EQ(Error::auth().message(), "authentication failed (wrong key or corrupted container)");
  EXPECT_EQ(Error::not_finalized().message(), "container was never finalized (interrupted write)");
}

TEST_F(FileCryptTest, ChunkSizeBounds) {
  // The smallest size, the default and the largest.
  for (std::uint32_t ok : {4096u, 65536u, 16777216u}) {
    EXPECT_TRUE(FileCrypt::with_chunk_size(counting_key(), ok).has_value()) << ok;
  }
  // Each value breaks the rule in its own way: zero, a power of two below the minimum, a size
  // within the range that is no power of two, and twice the maximum.
  for (std::uint32_t bad : {0u, 2048u, 65535u, 33554432u}) {
    auto r = FileCrypt::with_chunk_size(counting_key(), bad);
    ASSERT_FALSE(r.has_value()) << bad;
    EXPECT_EQ(r.error().kind(), Error::Kind::ChunkSize) << bad;
  }
}

TEST_F(FileCryptTest, BlobNameIsKeyedHex) {
  std::array<std::uint8_t, 32> zeros{};
  // HMAC-SHA256 under HKDF(root 00..1f, "quon-filecrypt-v1:blob-name").
  EXPECT_EQ(crypt().blob_name(zeros), "7813b1796fbb3fad2f601cf653fa8e55968d0f89823a24e6625368fe13c691e4");
  // The name depends on the root key as well as the hash, so two stores name the same content
  // differently.
  EXPECT_NE(crypt(kDefaultChunkSize, 1).blob_name(zeros), crypt().blob_name(zeros));
}

TEST_F(FileCryptTest, EmptyPlaintext) {
  FileCrypt fc = crypt();
  Finished done = write(fc, {});
  EXPECT_EQ(done.plaintext_len, 0u);
  // 184 bytes of header plus 16 for the tag of one chunk with no data: an empty plaintext still
  // has a chunk to authenticate.
  EXPECT_EQ(done.file_size, 200u);
  EXPECT_EQ(bytes().size(), 200u);
  EXPECT_EQ(common::hex_encode(done.content_hash), common::hex_encode(common::crypto::sha256({})));
  auto r = open(fc);
  ASSERT_TRUE(r.has_value());
  std::array<std::uint8_t, 16> buf;
  EXPECT_EQ(*r->read(buf), 0u);
}

// Checks the size on disk and the round trip where the chunk count changes. A plaintext of exactly
// 4096 bytes has one chunk and no empty one after it; one byte more adds a second chunk. The last
// case is one byte longer than kWriteBehindBytes, and its count holds as long as that is a
// multiple of the default chunk size.
TEST_F(FileCryptTest, SizesAroundTheChunkBoundary) {
  struct Case {
    const char* name;
    std::uint32_t chunk;
    std::size_t len;
    std::size_t chunks;
  } cases[] = {
      {"one_byte", 4096, 1, 1},
      {"exactly_one_chunk", 4096, 4096, 1},
      {"one_chunk_and_a_byte", 4096, 4097, 2},
      {"default_chunk_plus_one", kDefaultChunkSize, 65537, 2},
      {"three_chunks", 4096, 3 * 4096, 3},
      {"past_the_write_behind", kDefaultChunkSize, kWriteBehindBytes + 1, kWriteBehindBytes / kDefaultChunkSize + 1},
  };
  for (const auto& c : cases) {
    FileCrypt fc = crypt(c.chunk);
    auto plain = pattern(c.len);
    Finished done = write(fc, plain, c.name);
    // Each chunk costs one tag: 4097 bytes in two chunks give 184 + 4097 + 2 * 16 = 4313.
    std::uint64_t size = kHeaderSize + c.len + kTagSize * c.chunks;
    EXPECT_EQ(done.file_size, size) << c.name;
    EXPECT_EQ(bytes(c.name).size(), size) << c.name;
    EXPECT_EQ(done.plaintext_len, c.len) << c.name;
    EXPECT_EQ(common::hex_encode(done.content_hash), common::hex_encode(common::crypto::sha256(plain))) << c.name;

    auto r = open(fc, c.name);
    ASSERT_TRUE(r.has_value()) << c.name;
    EXPECT_EQ(r->plaintext_len(), c.len);
    EXPECT_EQ(r->content_hash(), done.content_hash);
    auto back = read_all(*r);
    ASSERT_TRUE(back.has_value()) << c.name << ": " << back.error().message();
    EXPECT_TRUE(*back == plain) << c.name;
  }
}

// Pins the byte offsets of the format, so a change that moves a field fails here even when the
// writer and the reader still agree with each other.
TEST_F(FileCryptTest, HeaderLayout) {
  FileCrypt fc = crypt();
  auto plain = pattern(65537);
  Finished done = write(fc, plain);
  auto b = bytes();
  EXPECT_EQ(std::string(b.begin(), b.begin() + 4), "QFC1");
  EXPECT_EQ(b[4], 1);
  EXPECT_EQ(b[5], 16);  // 2^16 = 65536
  EXPECT_EQ(b[6], 1);   // finalized
  EXPECT_EQ(b[7], 0);
  EXPECT_TRUE(std::equal(done.file_id.begin(), done.file_id.end(), b.begin() + 8));
  EXPECT_EQ(common::hex_encode(std::span(b).subspan(96, 8)), "0100010000000000");  // 65537 little-endian
  EXPECT_TRUE(std::equal(done.content_hash.begin(), done.content_hash.end(), b.begin() + 104));
  // These bytes are zero but still protected: HeaderTampering flips bits here too and expects
  // Auth.
  EXPECT_TRUE(std::all_of(b.begin() + 136, b.begin() + 184, [](auto x) { return x == 0; }));

  // Chunk 0 is not last; chunk 1 (one byte) is, and sits at 184 + 65536 + 16.
  auto file = File::open_read(path());
  // The file key is recovered from the raw header bytes, which lets the test call decrypt_chunk
  // with an index and last flag of its own choosing.
  auto key = fc.unwrap_from(*reinterpret_cast<const Header*>(b.data()));
  ASSERT_TRUE(key.has_value());
  auto c1 = decrypt_chunk(*key, *file, done.file_id, 1, true, kHeaderSize + 65536 + kTagSize, 1);
  ASSERT_TRUE(c1.has_value());
  EXPECT_EQ(c1->span()[0], plain[65536]);
  // The last flag is part of what a chunk authenticates. Calling the last chunk a middle one, or
  // chunk 0 the last, fails with the right key, offset and length, so a container cannot be made
  // to end early by treating an inner chunk as the final one.
  EXPECT_EQ(decrypt_chunk(*key, *file, done.file_id, 1, false, kHeaderSize + 65536 + kTagSize, 1).error().kind(),
            Error::Kind::Auth);
  EXPECT_EQ(decrypt_chunk(*key, *file, done.file_id, 0, true, kHeaderSize, 65536).error().kind(), Error::Kind::Auth);
  EXPECT_TRUE(decrypt_chunk(*key, *file, done.file_id, 0, false, kHeaderSize, 65536).has_value());
}

// The content hash depends on the plaintext alone, while the file id, wrap nonce, wrapped key and
// ciphertext are new for each container.
TEST_F(FileCryptTest, SamePlaintextTwiceDiffersButForTheHash) {
  FileCrypt fc = crypt(4096);
  auto plain = pattern(5000);
  Finished a = write(fc, plain, "a");
  Finished b = write(fc, plain, "b");
  auto x = bytes("a"), y = bytes("b");
  EXPECT_EQ(a.content_hash, b.content_hash);
  EXPECT_NE(a.file_id, b.file_id);
  // Compares the same byte range of both files; `to` is exclusive.
  auto differs = [&](std::size_t from, std::size_t to) {
    return !std::equal(x.begin() + from, x.begin() + to, y.begin() + from);
  };
  EXPECT_TRUE(differs(24, 48));    // wrap nonce
  EXPECT_TRUE(differs(48, 96));    // wrapped key
  // The first 16 bytes of chunk 0's ciphertext.
  EXPECT_TRUE(differs(184, 200));  // chunk bytes
}

// Flips each of the header's 184 * 8 = 1472 bits on its own, starting from the good file every
// time, and checks which error comes out.
TEST_F(FileCryptTest, HeaderTampering) {
  FileCrypt fc = crypt(4096);
  write(fc, pattern(5000));
  const auto good = bytes();
  auto open_with_flip = [&](std::size_t byte, int bit) {
    auto b = good;
    b[byte] ^= static_cast<std::uint8_t>(1 << bit);
    put(b);
    auto r = open(fc);
    // An empty result means the container opened, which equals none of the expected kinds, so a
    // flip that goes unnoticed fails the comparison.
    return r ? std::optional<Error::Kind>() : std::optional<Error::Kind>(r.error().kind());
  };
  for (std::size_t byte = 0; byte < kHeaderSize; ++byte) {
    for (int bit = 0; bit < 8; ++bit) {
      // The magic is checked first, then the version; a flip in any later byte is an
      // authentication failure. This holds for the chunk size and finalized bytes too: clearing
      // the flag by hand gives Auth, not the error of an interrupted write.
      Error::Kind want = byte < 4 ? Error::Kind::NotAContainer : byte == 4 ? Error::Kind::Version : Error::Kind::Auth;
      EXPECT_EQ(open_with_flip(byte, bit), want) << "byte " << byte << " bit " << bit;
    }
  }

  // Version 2 is reported before any key is tried.
  auto b = good;
  b[4] = 2;
  put(b);
  // The key is wrong as well, which alone would give Auth; getting the version error shows that
  // the version is checked first.
  auto r = open(crypt(4096, 9));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "unsupported container version 2");

  // Another store's key.
  put(good);
  EXPECT_EQ(open(crypt(4096, 9)).error().kind(), Error::Kind::Auth);

  // Shorter than a header.
  put(std::vector<std::uint8_t>(good.begin(), good.begin() + 183));
  // 183 bytes are one short of a header, and this is reported as a foreign file even though the
  // magic is intact.
  EXPECT_EQ(open(fc).error().kind(), Error::Kind::NotAContainer);
}

TEST_F(FileCryptTest, DamagedChunks) {
  FileCrypt fc = crypt(4096);
  auto plain = pattern(3 * 4096);
  write(fc, plain);
  const auto good = bytes();
  // What a full chunk takes on disk: 4096 + 16 = 4112 bytes.
  constexpr std::size_t kStride = 4096 + kTagSize;

  // Cut after the header and the first chunk: that chunk is delivered, then Auth.
  put(std::vector<std::uint8_t>(good.begin(), good.begin() + kHeaderSize + kStride));
  auto r = open(fc);
  // Opening succeeds because the header is whole; the missing chunks come to light when reading
  // gets to them.
  ASSERT_TRUE(r.has_value());
  std::vector<std::uint8_t> buf(4096);
  // The buffer is exactly one chunk long, so this read takes chunk 0 and the next one needs the
  // missing chunk 1.
  ASSERT_EQ(*r->read(buf), 4096u);
  EXPECT_TRUE(std::equal(buf.begin(), buf.end(), plain.begin()));
  auto cut = r->read(buf);
  ASSERT_FALSE(cut.has_value());
  EXPECT_EQ(cut.error().kind(), Error::Kind::Auth);

  // Swapping chunks 0 and 1 fails at the first read.
  auto swapped = good;
  // Both are full chunks and neither is the last, so their length and last flag still fit; their
  // position is what gives them away.
  std::swap_ranges(swapped.begin() + kHeaderSize, swapped.begin() + kHeaderSize + kStride,
                   swapped.begin() + kHeaderSize + kStride);
  put(swapped);
  EXPECT_EQ(read_all(open(fc)).error().kind(), Error::Kind::Auth);

  // A flipped bit in the last chunk's tag.
  auto flipped = good;
  // The file's last byte belongs to the last tag, so the two chunks before it are still good and
  // the error comes from the third.
  flipped.back() ^= 0x80;
  put(flipped);
  EXPECT_EQ(read_all(open(fc)).error().kind(), Error::Kind::Auth);

  // Bytes after the last chunk are never read.
  auto appended = good;
  appended.insert(appended.end(), 100, 0xAB);
  put(appended);
  // The length in the header decides where reading ends, so the extra bytes change neither the
  // plaintext nor the result.
  auto all = read_all(open(fc));
  ASSERT_TRUE(all.has_value());
  EXPECT_TRUE(*all == plain);
}

TEST_F(FileCryptTest, ChunkFromAnotherFileFails) {
  FileCrypt fc = crypt(4096);
  write(fc, pattern(3 * 4096), "a");
  write(fc, pattern(3 * 4096), "b");
  auto a = bytes("a"), b = bytes("b");
  // Chunk 0 of one file replaces chunk 0 of the other, with the same store key, plaintext, index
  // and length. It is still refused, because a chunk is tied to the file it was written for.
  std::copy(b.begin() + kHeaderSize, b.begin() + kHeaderSize + 4096 + kTagSize, a.begin() + kHeaderSize);
  put(a, "a");
  EXPECT_EQ(read_all(open(fc, "a")).error().kind(), Error::Kind::Auth);
}

TEST_F(FileCryptTest, InterruptedWriteIsNotFinalized) {
  FileCrypt fc = crypt(4096);
  {
    auto w = ContainerWriter::create(fc, *File::create_new(path()));
    ASSERT_TRUE(w.has_value());
    auto plain = pattern(10000);
    // 10000 bytes are two full chunks and 1808 bytes more, so the write goes past a chunk boundary
    // before the writer is dropped.
    ASSERT_TRUE(w->write(plain).has_value());
  }  // dropped without finish
  auto r = open(fc);
  ASSERT_FALSE(r.has_value());
  // An interrupted write has an error of its own, apart from Auth, so a caller can tell it from
  // damage or a wrong key.
  EXPECT_EQ(r.error().message(), "container was never finalized (interrupted write)");
}

TEST_F(FileCryptTest, WriteFailuresAreIo) {
  FileCrypt fc = crypt(4096);
  // The file has to exist for the read-only open below, and for the create_new at the end that
  // must refuse it.
  put({});
  int fd = ::open(path().c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  // The descriptor is valid but not writable. The error comes from create() itself, so a caller
  // has to check its result before any write.
  auto w = ContainerWriter::create(fc, File(fd));
  ASSERT_FALSE(w.has_value());
  EXPECT_EQ(w.error().kind(), Error::Kind::Io);
  EXPECT_EQ(w.error().message(), "io: Bad file descriptor (os error 9)");

  EXPECT_EQ(File::create_new(path()).error().kind(), Error::Kind::Io);  // exists already
}

// finish reports success only once the container is on stable storage: a
// file that takes every write and seek but cannot be flushed (/dev/null
// refuses fsync, and the start of writing a large file to the disk too)
// fails at finish, and only there, small or past the write-behind.
TEST_F(FileCryptTest, FinishFlushesBeforeItReportsSuccess) {
  for (std::size_t length : {std::size_t{5000}, static_cast<std::size_t>(kWriteBehindBytes) + 5000}) {
    SCOPED_TRACE(length);
    FileCrypt fc = crypt(4096);
    int fd = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    auto w = ContainerWriter::create(fc, File(fd));
    ASSERT_TRUE(w.has_value());
    // The write has to succeed for the longer length as well: a flush refused along the way may
    // not surface before finish().
    ASSERT_TRUE(w->write(pattern(length)).has_value());
    auto done = std::move(*w).finish();
    ASSERT_FALSE(done.has_value());
    EXPECT_EQ(done.error().kind(), Error::Kind::Io);
    EXPECT_EQ(done.error().message(), "io: Invalid argument (os error 22)");
  }
}

}  // namespace
}  // namespace filecrypt

/*
 * Stores a stream of plaintext as an encrypted container file and reads it back from any position.
 * FileCrypt derives two keys from a root key: one wraps the random key each container gets, the
 * other turns content hashes into blob names. ContainerWriter::create writes an unfinalized
 * header, write seals full chunks as more data arrives, and finish seals the last chunk, rewrites
 * the header as finalized and syncs. ContainerReader::open accepts only a finalized header, and
 * read decrypts the chunk under its position into a one-chunk cache. Both directions build nonces
 * and associated data through chunk_params, so they must stay in step.
 */
#include "filecrypt/filecrypt.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstring>

#include "common/crypto.h"
#include "common/hex.h"
#include "common/kdf.h"
#include "keyslots/error.h"

namespace filecrypt {

using common::crypto::Key32;
using common::crypto::SecretBytes;
namespace aead = common::crypto::aead;
namespace kdf = common::crypto::kdf;

namespace {

constexpr std::uint8_t kMagic[4] = {'Q', 'F', 'C', '1'};
constexpr std::uint8_t kVersion = 1;
constexpr std::uint8_t kFinalized = 0x01;
// Bounds on the stored chunk exponent. They match kMinChunkSize and kMaxChunkSize: 1 << 12 is 4096
// and 1 << 24 is 16777216.
constexpr std::uint8_t kMinLog2 = 12;
constexpr std::uint8_t kMaxLog2 = 24;

// Header field offsets.
constexpr std::size_t kOffVersion = 4;
constexpr std::size_t kOffChunkLog2 = 5;
constexpr std::size_t kOffFlags = 6;
constexpr std::size_t kOffFileId = 8;
constexpr std::size_t kOffNonce = 24;
constexpr std::size_t kOffWrapped = 48;
constexpr std::size_t kOffLength = 96;
constexpr std::size_t kOffHash = 104;
constexpr std::size_t kWrapAadSize = 112;

// Least significant byte first, whatever the host's byte order: 65537 is stored as 01 00 01 00 00
// 00 00 00.
void put_u64_le(std::uint8_t* p, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

std::uint64_t get_u64_le(const std::uint8_t* p) {
  std::uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

// Header bytes 0..24 followed by 96..184: everything but the nonce and the
// wrapped key itself.
std::array<std::uint8_t, kWrapAadSize> wrap_aad(const Header& h) {
  // Left uninitialized because the two copies fill it exactly: 24 bytes, then 184 - 96 = 88, which
  // makes 112.
  std::array<std::uint8_t, kWrapAadSize> aad;
  std::memcpy(aad.data(), h.data(), kOffNonce);
  std::memcpy(aad.data() + kOffNonce, h.data() + kOffLength, kHeaderSize - kOffLength);
  return aad;
}

// The per-chunk inputs to the cipher. Sealing and opening must derive the same values, or the tag
// does not verify.
struct ChunkParams {
  std::array<std::uint8_t, aead::kNonceSize> nonce{};
  std::array<std::uint8_t, 24> aad{};
};

// The index makes each nonce unique under one file key, so an index must not be sealed twice with
// different data. The last flag sits in the nonce too, so a middle chunk does not open as the
// final one and a container cut at a chunk boundary is noticed. Chunk 1 as the last one gets three
// zero bytes, 00 00 00 00 00 00 00 01, then 01.
ChunkParams chunk_params(const FileId& file_id, std::uint64_t index, bool last) {
  ChunkParams p;
  for (int i = 0; i < 8; ++i) p.nonce[3 + i] = static_cast<std::uint8_t>(index >> (8 * (7 - i)));
  p.nonce[11] = last ? 1 : 0;
  std::memcpy(p.aad.data(), file_id.data(), file_id.size());
  put_u64_le(p.aad.data() + 16, index);
  return p;
}

// Number of chunks of a plaintext: at least one, even when it is empty.
std::uint64_t chunk_count(std::uint64_t len, std::uint32_t chunk) {
  // Rounds up: with 65536-byte chunks, 65536 bytes make one chunk and 65537 make two. An empty
  // plaintext still has one chunk, which is just a tag.
  return len == 0 ? 1 : (len + chunk - 1) / chunk;
}

// Seals `n` plaintext bytes at the start of `buf` in place, appends the tag
// and writes the n + 16 bytes with one complete write.
std::expected<void, Error> seal_and_write(aead::ChaCha20Poly1305& aead, const FileKey& key, File& out,
                                          const FileId& file_id, std::uint64_t index, bool last, std::uint8_t* buf,
                                          std::size_t n) {
  ChunkParams p = chunk_params(file_id, index, last);
  // Input and output are the same memory, so `buf` holds ciphertext afterwards and the plaintext
  // is gone. The caller must provide kTagSize bytes of room after `n`.
  aead.seal(key.span(), p.nonce, p.aad, std::span<const std::uint8_t>(buf, n), buf,
            std::span<std::uint8_t, kTagSize>(buf + n, kTagSize));
  // There is no seek here: the chunk lands wherever the file position is, so chunks have to be
  // sealed in index order right after the header.
  return out.write_all(std::span<const std::uint8_t>(buf, n + kTagSize));
}

// Reads chunk `index` into `buf` (n + 16 bytes) and opens it in place.
std::expected<void, Error> read_and_open(aead::ChaCha20Poly1305& aead, const FileKey& key, File& in,
                                         const FileId& file_id, std::uint64_t index, bool last, std::uint64_t offset,
                                         std::uint8_t* buf, std::size_t n) {
  if (auto r = in.seek(offset); !r) return r;
  auto got = in.read_exact(std::span<std::uint8_t>(buf, n + kTagSize));
  if (!got) return std::unexpected(got.error());
  // A file that ends inside the chunk is reported like a failed tag, because to the caller both
  // mean a damaged container.
  if (!*got) return std::unexpected(Error::auth());
  ChunkParams p = chunk_params(file_id, index, last);
  if (!aead.open(key.span(), p.nonce, p.aad, std::span<const std::uint8_t>(buf, n),
                 std::span<const std::uint8_t, kTagSize>(buf + n, kTagSize), buf)) {
    return std::unexpected(Error::auth());
  }
  return {};
}

}  // namespace

// ---- Error ---------------------------------------------------------------

Error Error::io(int err) {
  Error e(Kind::Io);
  e.errno_ = err;
  // The text is built now and kept, so message() needs no further lookup.
  e.io_text_ = keyslots::errno_text(err);
  return e;
}

std::string Error::message() const {
  switch (kind_) {
    case Kind::Io:
      return fmt::format("io: {}", io_text_);
    case Kind::NotAContainer:
      return "not a quon-filecrypt container";
    case Kind::Version:
      return fmt::format("unsupported container version {}", version_);
    case Kind::ChunkSize:
      return fmt::format("invalid chunk size (must be a power of two, {}..={})", kMinChunkSize, kMaxChunkSize);
    case Kind::Auth:
      return "authentication failed (wrong key or corrupted container)";
    case Kind::NotFinalized:
      return "container was never finalized (interrupted write)";
  }
  // Reached only if kind_ holds none of the values listed above.
  return {};
}

// ---- File ----------------------------------------------------------------

File& File::operator=(File&& o) noexcept {
  if (this != &o) {
    // Releases the descriptors held so far before taking over the other's. The self-assignment
    // test matters here: without it the file would close itself and then keep the closed state.
    close();
    fd_ = o.fd_;
    dir_fd_ = o.dir_fd_;
    unsynced_ = o.unsynced_;
    o.fd_ = -1;
    o.dir_fd_ = -1;
    o.unsynced_ = 0;
  }
  return *this;
}

File::~File() { close(); }

// May be called repeatedly, since both descriptors become -1. The results of ::close are dropped,
// so a caller that needs to know its data arrived must call sync() first.
void File::close() {
  if (fd_ >= 0) ::close(fd_);
  if (dir_fd_ >= 0) ::close(dir_fd_);
  fd_ = -1;
  dir_fd_ = -1;
}

std::expected<File, Error> File::create_new(const std::string& path) {
  // The directory is held from the start: the new name must reach the
  // disk too, wherever the directory is by then.
  auto slash = path.rfind('/');
  // "a/b" gives "a", "/b" gives "/" and a bare "b" gives the current directory.
  std::string dir = slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
  int dir_fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir_fd < 0) return std::unexpected(Error::io(errno));
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) {
    // Saved first because ::close may overwrite errno.
    int err = errno;
    ::close(dir_fd);
    return std::unexpected(Error::io(err));
  }
  File file(fd);
  file.dir_fd_ = dir_fd;
  return file;
}

namespace {
// Returns 0 or the errno value. Only an interrupted call is repeated; any other failure goes back
// to the caller at once.
int fsync_retrying(int fd) {
  while (::fsync(fd) != 0) {
    if (errno != EINTR) return errno;
  }
  return 0;
}
}  // namespace

std::expected<void, Error> File::sync() {
  if (int err = fsync_retrying(fd_)) return std::unexpected(Error::io(err));
  // The directory needs flushing only once, as the name does not change with later writes. After a
  // success its descriptor is released and further syncs cover the file alone; after a failure it
  // stays open until close().
  if (dir_fd_ >= 0) {
    if (int err = fsync_retrying(dir_fd_)) return std::unexpected(Error::io(err));
    ::close(dir_fd_);
    dir_fd_ = -1;
  }
  return {};
}

std::expected<File, Error> File::open_read(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(Error::io(errno));
  return File(fd);
}

std::expected<void, Error> File::seek(std::uint64_t offset) {
  if (::lseek(fd_, static_cast<off_t>(offset), SEEK_SET) < 0) return std::unexpected(Error::io(errno));
  return {};
}

std::expected<void, Error> File::write_all(std::span<const std::uint8_t> bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd_, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(Error::io(errno));
    }
    // A write that makes no progress becomes an error, since looping on it might never end.
    if (n == 0) return std::unexpected(Error::io(EIO));
    done += static_cast<std::size_t>(n);
  }
  // Only a start, and a failed one is no error: sync() still waits for
  // all of it and reports what failed.
  unsynced_ += bytes.size();
  // With 65536-byte chunks each write adds 65552 bytes, so the threshold of 8388608 is reached at
  // the 128th chunk. The range 0, 0 in the call means from the start to the end of the file.
  if (unsynced_ >= kWriteBehindBytes) {
    unsynced_ = 0;
    (void)::sync_file_range(fd_, 0, 0, SYNC_FILE_RANGE_WRITE);
  }
  return {};
}

std::expected<bool, Error> File::read_exact(std::span<std::uint8_t> out) {
  std::size_t done = 0;
  while (done < out.size()) {
    ssize_t n = ::read(fd_, out.data() + done, out.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(Error::io(errno));
    }
    // End of file. The bytes read so far stay in `out`, but the caller gets no count of them.
    if (n == 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

// ---- FileCrypt -----------------------------------------------------------

std::expected<FileCrypt, Error> FileCrypt::with_chunk_size(std::span<const std::uint8_t, 32> root_key,
                                                           std::uint32_t chunk_size) {
  // Zero fails too, having no bit set. The power of two is essential because the header stores
  // only the exponent: 5000 could not be represented, and 2048 is refused as too small.
  if (!std::has_single_bit(chunk_size) || chunk_size < kMinChunkSize || chunk_size > kMaxChunkSize) {
    return std::unexpected(Error::chunk_size());
  }
  return FileCrypt(kdf::hkdf_sha256({}, root_key, "quon-filecrypt-v1:key-wrap"),
                   kdf::hkdf_sha256({}, root_key, "quon-filecrypt-v1:blob-name"), chunk_size);
}

std::string FileCrypt::blob_name(std::span<const std::uint8_t, 32> content_hash) const {
  // Deterministic: equal content under the same root key gets the same name, while the plain
  // content hash does not appear in it.
  Key32 mac = kdf::hmac_sha256(blob_name_.span(), content_hash);
  return common::hex_encode(mac.span());
}

// The associated data covers flags, length and hash, so the caller must set these fields before
// the call. Changing one afterwards makes the wrap fail to open.
void FileCrypt::wrap_into(Header& header, const FileKey& file_key) const {
  auto nonce = std::span<std::uint8_t>(header).subspan<kOffNonce, 24>();
  // A fresh nonce on each call matters because a container's header is wrapped twice under the
  // same key, with different associated data.
  common::crypto::random_bytes(nonce);
  auto aad = wrap_aad(header);
  aead::xchacha_seal(key_wrap_.span(), nonce, aad, file_key.span(),
                               std::span<std::uint8_t>(header).subspan<kOffWrapped, 48>());
}

// A wrong root key and an altered header look the same here, as either makes the tag fail.
std::expected<FileKey, Error> FileCrypt::unwrap_from(const Header& header) const {
  auto aad = wrap_aad(header);
  FileKey key;
  if (!aead::xchacha_open(key_wrap_.span(), std::span<const std::uint8_t>(header).subspan<kOffNonce, 24>(),
                                    aad, std::span<const std::uint8_t>(header).subspan<kOffWrapped, 48>(),
                                    key.span())) {
    return std::unexpected(Error::auth());
  }
  return key;
}

// ---- Chunk primitives ------------------------------------------------------

std::expected<void, Error> encrypt_chunk(const FileKey& file_key, File& out, const FileId& file_id,
                                         std::uint64_t index, bool last, std::span<const std::uint8_t> plaintext) {
  aead::ChaCha20Poly1305 aead;
  // The plaintext is copied because sealing works in place and needs room for the tag behind it.
  SecretBytes buf(plaintext.size() + kTagSize);
  std::copy(plaintext.begin(), plaintext.end(), buf.data());
  return seal_and_write(aead, file_key, out, file_id, index, last, buf.data(), plaintext.size());
}

std::expected<SecretBytes, Error> decrypt_chunk(const FileKey& file_key, File& in, const FileId& file_id,
                                                std::uint64_t index, bool last, std::uint64_t offset,
                                                std::size_t plaintext_len) {
  aead::ChaCha20Poly1305 aead;
  SecretBytes buf(plaintext_len + kTagSize);
  if (auto r = read_and_open(aead, file_key, in, file_id, index, last, offset, buf.data(), plaintext_len); !r) {
    return std::unexpected(r.error());
  }
  // Leaves out the tag room, so the result is exactly plaintext_len bytes.
  return SecretBytes(buf.span().first(plaintext_len));
}

// ---- Writer ----------------------------------------------------------------

struct ContainerWriter::State {
  File file;
  // Not owned. It is used again in finish to wrap the finalized header.
  const FileCrypt* crypt = nullptr;
  FileKey file_key;
  FileId file_id{};
  // Kept from create so that finish changes only the fields that were still open, then wraps
  // again.
  Header header{};
  std::uint32_t chunk_size = 0;
  // One chunk of plaintext plus room for its tag: chunks are sealed in place.
  SecretBytes buffer;
  // Plaintext bytes waiting in `buffer`, from 0 up to and including chunk_size. A full buffer may
  // stay unsealed between calls.
  std::size_t buffered = 0;
  // Index of the chunk now being filled, which is also the number of chunks already written.
  std::uint64_t index = 0;
  std::uint64_t total = 0;
  common::crypto::Sha256 sha;
  aead::ChaCha20Poly1305 aead;
  bool broken = false;
};

ContainerWriter::ContainerWriter(std::unique_ptr<State> s) : s_(std::move(s)) {}
// The moves and the destructor are defined here because unique_ptr needs the complete State to
// destroy it, and the header only declares it.
ContainerWriter::ContainerWriter(ContainerWriter&&) noexcept = default;
ContainerWriter& ContainerWriter::operator=(ContainerWriter&&) noexcept = default;
ContainerWriter::~ContainerWriter() = default;

std::expected<ContainerWriter, Error> ContainerWriter::create(const FileCrypt& crypt, File file) {
  auto s = std::make_unique<State>();
  s->crypt = &crypt;
  common::crypto::random_bytes(s->file_key.span());
  common::crypto::random_bytes(s->file_id);
  s->chunk_size = crypt.chunk_size();

  Header& h = s->header;
  std::memcpy(h.data(), kMagic, sizeof kMagic);
  h[kOffVersion] = kVersion;
  // For a power of two the count of trailing zero bits is the exponent: 65536 gives 16. The reader
  // shifts it back.
  h[kOffChunkLog2] = static_cast<std::uint8_t>(std::countr_zero(crypt.chunk_size()));
  std::memcpy(h.data() + kOffFileId, s->file_id.data(), s->file_id.size());
  // The flags, length and hash are still zero at this point. A container left in this state
  // unwraps correctly but is refused by open as not finalized.
  crypt.wrap_into(h, s->file_key);

  if (auto r = file.write_all(h); !r) return std::unexpected(r.error());  // the file closes with `file`
  s->file = std::move(file);
  s->buffer = SecretBytes(s->chunk_size + kTagSize);
  return ContainerWriter(std::move(s));
}

std::expected<void, Error> ContainerWriter::write(std::span<const std::uint8_t> data) {
  State& s = *s_;
  if (s.broken) return std::unexpected(Error::io(EIO));
  while (!data.empty()) {
    // Sealing waits until the loop has another byte to place. With 4096-byte chunks, a single
    // write of 10000 bytes seals chunks 0 and 1 and leaves 1808 bytes buffered for chunk 2.
    if (s.buffered == s.chunk_size) {
      // More bytes follow, so the full buffer is not the last chunk.
      auto r = seal_and_write(s.aead, s.file_key, s.file, s.file_id, s.index, false, s.buffer.data(), s.buffered);
      if (!r) {
        // The buffer has already been turned into ciphertext and part of it may be in the file, so
        // a retry could not produce a valid chunk.
        s.broken = true;
        return r;
      }
      s.buffered = 0;
      ++s.index;
    }
    std::size_t take = std::min<std::size_t>(data.size(), s.chunk_size - s.buffered);
    std::memcpy(s.buffer.data() + s.buffered, data.data(), take);
    s.sha.update(data.first(take));
    s.buffered += take;
    s.total += take;
    data = data.subspan(take);
  }
  return {};
}

std::expected<Finished, Error> ContainerWriter::finish() && {
  // s_ is null from here on, so no write may follow.
  std::unique_ptr<State> owned = std::move(s_);  // spent on every way out
  State& s = *owned;
  if (s.broken) return std::unexpected(Error::io(EIO));
  // Runs even with nothing buffered, which happens only for an empty plaintext, because a full
  // chunk is held back in write. That container is 184 + 0 + 16 = 200 bytes long.
  if (auto r = seal_and_write(s.aead, s.file_key, s.file, s.file_id, s.index, true, s.buffer.data(), s.buffered);
      !r) {
    return std::unexpected(r.error());
  }
  Finished done;
  done.content_hash = s.sha.finish();
  done.file_id = s.file_id;
  done.plaintext_len = s.total;
  done.file_size = kHeaderSize + s.total + kTagSize * chunk_count(s.total, s.chunk_size);

  Header& h = s.header;
  h[kOffFlags] |= kFinalized;
  put_u64_le(h.data() + kOffLength, s.total);
  std::memcpy(h.data() + kOffHash, done.content_hash.data(), done.content_hash.size());
  // Must follow the three field updates above, since the wrap authenticates them. The file key is
  // the same one the chunks were sealed with.
  s.crypt->wrap_into(h, s.file_key);
  if (auto r = s.file.seek(0); !r) return std::unexpected(r.error());
  if (auto r = s.file.write_all(h); !r) return std::unexpected(r.error());
  // Success is reported only for a container that survives a crash.
  if (auto r = s.file.sync(); !r) return std::unexpected(r.error());
  s.file.close();
  return done;
}

// ---- Reader ----------------------------------------------------------------

struct ContainerReader::State {
  File file;
  FileKey file_key;
  FileId file_id{};
  ContentHash content_hash{};
  std::uint64_t length = 0;
  std::uint32_t chunk_size = 0;
  std::uint64_t position = 0;
  // The one decrypted chunk kept, with its tag room; wiped when replaced.
  SecretBytes cache;
  std::size_t cached_len = 0;
  // Which chunk `cache` holds; empty before the first read and after a failed one.
  std::optional<std::uint64_t> cached_index;
  aead::ChaCha20Poly1305 aead;
};

ContainerReader::ContainerReader(std::unique_ptr<State> s) : s_(std::move(s)) {}
ContainerReader::ContainerReader(ContainerReader&&) noexcept = default;
ContainerReader& ContainerReader::operator=(ContainerReader&&) noexcept = default;
ContainerReader::~ContainerReader() = default;

std::uint64_t ContainerReader::plaintext_len() const { return s_->length; }
const ContentHash& ContainerReader::content_hash() const { return s_->content_hash; }
const FileId& ContainerReader::file_id() const { return s_->file_id; }
std::uint32_t ContainerReader::chunk_size() const { return s_->chunk_size; }
void ContainerReader::seek(std::uint64_t position) { s_->position = position; }
std::uint64_t ContainerReader::position() const { return s_->position; }

std::expected<ContainerReader, Error> ContainerReader::open(const FileCrypt& crypt, File file) {
  if (auto r = file.seek(0); !r) return std::unexpected(r.error());
  Header h{};
  auto got = file.read_exact(h);
  if (!got) return std::unexpected(got.error());
  if (!*got) return std::unexpected(Error::not_a_container());
  // Magic and version are judged before the unwrap, so a foreign file or another version gets its
  // own error instead of an authentication failure.
  if (std::memcmp(h.data(), kMagic, sizeof kMagic) != 0) return std::unexpected(Error::not_a_container());
  if (h[kOffVersion] != kVersion) return std::unexpected(Error::version(h[kOffVersion]));
  auto key = crypt.unwrap_from(h);
  if (!key) return std::unexpected(key.error());
  // Tested only after the unwrap, which has authenticated the flag along with the chunk size,
  // length and hash used below.
  if ((h[kOffFlags] & kFinalized) == 0) return std::unexpected(Error::not_finalized());
  std::uint8_t log2 = h[kOffChunkLog2];
  // Also keeps the shift below within 32 bits.
  if (log2 < kMinLog2 || log2 > kMaxLog2) return std::unexpected(Error::chunk_size());

  auto s = std::make_unique<State>();
  s->file = std::move(file);
  s->file_key = *key;
  std::memcpy(s->file_id.data(), h.data() + kOffFileId, s->file_id.size());
  std::memcpy(s->content_hash.data(), h.data() + kOffHash, s->content_hash.size());
  s->length = get_u64_le(h.data() + kOffLength);
  s->chunk_size = std::uint32_t{1} << log2;
  return ContainerReader(std::move(s));
}

std::expected<std::size_t, Error> ContainerReader::read(std::span<std::uint8_t> out) {
  State& s = *s_;
  if (out.empty() || s.position >= s.length) return 0;
  std::uint64_t c = s.position / s.chunk_size;
  // An empty cached_index equals no chunk number, so the first read always loads.
  if (s.cached_index != c) {
    bool last = c + 1 == chunk_count(s.length, s.chunk_size);
    // Only the last chunk may be short. For a length of 100000 and 65536-byte chunks, chunk 1 has
    // 34464 bytes and starts at 184 + 65552 = 65736.
    std::size_t n = last ? static_cast<std::size_t>(s.length - c * s.chunk_size) : s.chunk_size;
    // The buffer is reused; the old plaintext is overwritten first.
    common::crypto::wipe(s.cache.data(), s.cached_len);
    // Cleared before the file is touched: if opening fails, the buffer no longer holds the old
    // chunk and must not be served as such. The position does not move, so a later read tries the
    // same chunk again.
    s.cached_index.reset();
    s.cached_len = 0;
    if (s.cache.size() < n + kTagSize) s.cache = SecretBytes(n + kTagSize);
    std::uint64_t offset = kHeaderSize + c * (std::uint64_t{s.chunk_size} + kTagSize);
    if (auto r = read_and_open(s.aead, s.file_key, s.file, s.file_id, c, last, offset, s.cache.data(), n); !r) {
      return std::unexpected(r.error());
    }
    s.cached_len = n;
    s.cached_index = c;
  }
  std::size_t at = static_cast<std::size_t>(s.position % s.chunk_size);
  // Stops at the end of the cached chunk, so callers must loop for more. In the example above,
  // position 70000 is byte 4464 of chunk 1 and at most 30000 bytes are returned. As the position
  // is below the length, at least one byte is available.
  std::size_t take = std::min(out.size(), s.cached_len - at);
  std::memcpy(out.data(), s.cache.data() + at, take);
  s.position += take;
  return take;
}

}  // namespace filecrypt

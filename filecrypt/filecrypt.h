// The encrypted file container "QFC1": a 184-byte header holding the file key
// wrapped under the store's key-wrap key, then the plaintext cut into chunks
// of a fixed power-of-two size, each sealed on its own with ChaCha20-Poly1305
// under the random per-file key.
//
// Header (integers little-endian):
//   0 magic "QFC1" | 4 version 1 | 5 chunk_log2 | 6 flags (bit 0 finalized)
//   7 reserved | 8 file id (16) | 24 wrap nonce (24) | 48 wrapped file key (48)
//   96 plaintext length (8) | 104 SHA-256 of the plaintext (32) | 136 reserved (48)
// The wrap authenticates header bytes 0..24 and 96..184. Chunk i sits at
// 184 + i * (C + 16); its nonce is 0x000000 || i (64-bit big-endian) || last,
// its associated data the file id || i (64-bit little-endian).
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "common/aead.h"
#include "common/secret.h"

namespace filecrypt {

inline constexpr std::size_t kHeaderSize = 184;
inline constexpr std::size_t kTagSize = 16;
inline constexpr std::uint32_t kMinChunkSize = 4096;
inline constexpr std::uint32_t kMaxChunkSize = 16777216;
inline constexpr std::uint32_t kDefaultChunkSize = 65536;

using Header = std::array<std::uint8_t, kHeaderSize>;
using FileId = std::array<std::uint8_t, 16>;
using ContentHash = std::array<std::uint8_t, 32>;
using FileKey = common::crypto::Key32;

class Error {
 public:
  enum class Kind { Io, NotAContainer, Version, ChunkSize, Auth, NotFinalized };

  static Error io(int err);
  static Error not_a_container() { return Error(Kind::NotAContainer); }
  static Error version(std::uint8_t found) {
    Error e(Kind::Version);
    e.version_ = found;
    return e;
  }
  static Error chunk_size() { return Error(Kind::ChunkSize); }
  static Error auth() { return Error(Kind::Auth); }
  static Error not_finalized() { return Error(Kind::NotFinalized); }

  Kind kind() const { return kind_; }
  // The errno value of an Io error.
  int os_error() const { return errno_; }
  std::uint8_t version_found() const { return version_; }

  // "io: {}", "not a quon-filecrypt container", "unsupported container
  // version {}", "invalid chunk size (must be a power of two, 4096..=16777216)",
  // "authentication failed (wrong key or corrupted container)",
  // "container was never finalized (interrupted write)"
  std::string message() const;

 private:
  explicit Error(Kind k) : kind_(k) {}
  Kind kind_;
  int errno_ = 0;
  std::string io_text_;
  std::uint8_t version_ = 0;
};

// An open file descriptor, owned and closed on destruction. The container
// reads, writes and seeks through it. Every kWriteBehindBytes written it
// asks the system to start writing them to the disk, so that a large
// file's flush at its end has little left to wait for.
inline constexpr std::uint64_t kWriteBehindBytes = std::uint64_t{8} << 20;

class File {
 public:
  File() = default;
  explicit File(int fd) : fd_(fd) {}
  File(File&& o) noexcept : fd_(o.fd_), dir_fd_(o.dir_fd_), unsynced_(o.unsynced_) {
    o.fd_ = -1;
    o.dir_fd_ = -1;
    o.unsynced_ = 0;
  }
  File& operator=(File&& o) noexcept;
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  ~File();

  // A new file (created exclusively, mode 0600) for writing a container.
  static std::expected<File, Error> create_new(const std::string& path);
  // An existing file, read-only.
  static std::expected<File, Error> open_read(const std::string& path);

  int fd() const { return fd_; }
  bool is_open() const { return fd_ >= 0; }

  std::expected<void, Error> seek(std::uint64_t offset);
  std::expected<void, Error> write_all(std::span<const std::uint8_t> bytes);
  // Fills `out` completely; false (no error) when the file ends first.
  std::expected<bool, Error> read_exact(std::span<std::uint8_t> out);
  // Flushes the file to stable storage and, for a file made by create_new,
  // the directory entry that names it.
  std::expected<void, Error> sync();
  void close();

 private:
  int fd_ = -1;
  int dir_fd_ = -1;  // the directory of a created file, until it is synced
  std::uint64_t unsynced_ = 0;  // written since the disk was last asked to take them
};

// The keys and chunk size one store shares for all its containers.
class FileCrypt {
 public:
  // HKDF-SHA256 of the root key (no salt) with "quon-filecrypt-v1:key-wrap"
  // and "quon-filecrypt-v1:blob-name". ChunkSize unless the chunk size is a
  // power of two in 4096..=16777216.
  static std::expected<FileCrypt, Error> with_chunk_size(std::span<const std::uint8_t, 32> root_key,
                                                         std::uint32_t chunk_size);

  std::uint32_t chunk_size() const { return chunk_size_; }

  // HMAC-SHA256 of the content hash under the blob-name key, as 64 lower-case
  // hex digits.
  std::string blob_name(std::span<const std::uint8_t, 32> content_hash) const;

  // Draws a new wrap nonce into header bytes 24..48 and writes the wrapped
  // file key into bytes 48..96.
  void wrap_into(Header& header, const FileKey& file_key) const;
  // The file key of a header; Auth when the wrap does not open.
  std::expected<FileKey, Error> unwrap_from(const Header& header) const;

 private:
  FileCrypt(common::crypto::Key32 wrap, common::crypto::Key32 name, std::uint32_t chunk)
      : key_wrap_(wrap), blob_name_(name), chunk_size_(chunk) {}

  common::crypto::Key32 key_wrap_;
  common::crypto::Key32 blob_name_;
  std::uint32_t chunk_size_;
};

// Seals one chunk and writes ciphertext || tag at the file's position.
std::expected<void, Error> encrypt_chunk(const FileKey& file_key, File& out, const FileId& file_id,
                                         std::uint64_t index, bool last, std::span<const std::uint8_t> plaintext);

// Reads chunk `index` (plaintext_len + 16 bytes at `offset`) and opens it.
// Auth when the file ends early or the tag does not verify.
std::expected<common::crypto::SecretBytes, Error> decrypt_chunk(const FileKey& file_key, File& in,
                                                                const FileId& file_id, std::uint64_t index, bool last,
                                                                std::uint64_t offset, std::size_t plaintext_len);

struct Finished {
  ContentHash content_hash{};
  FileId file_id{};
  std::uint64_t plaintext_len = 0;
  std::uint64_t file_size = 0;
};

// Streams plaintext into a new container. The FileCrypt must outlive it.
class ContainerWriter {
 public:
  // Writes the unfinalized header at offset 0 of the new file.
  static std::expected<ContainerWriter, Error> create(const FileCrypt& crypt, File file);

  ContainerWriter(ContainerWriter&&) noexcept;
  ContainerWriter& operator=(ContainerWriter&&) noexcept;
  ~ContainerWriter();

  // Takes in all of `data`. A chunk goes out only once a further byte is
  // known to follow it, so the last chunk is always written by finish. A
  // failure leaves the writer unusable.
  std::expected<void, Error> write(std::span<const std::uint8_t> data);

  // Writes the last chunk and the finalized header and flushes the file
  // (and a new file's directory) to stable storage before it reports
  // success; the writer is spent afterwards, whatever the outcome.
  std::expected<Finished, Error> finish() &&;

 private:
  struct State;
  explicit ContainerWriter(std::unique_ptr<State> s);
  std::unique_ptr<State> s_;
};

// Reads a finished container from the start to the end.
class ContainerReader {
 public:
  // Checks, in this order: length, magic, version, wrap, finalized flag,
  // chunk size.
  static std::expected<ContainerReader, Error> open(const FileCrypt& crypt, File file);

  ContainerReader(ContainerReader&&) noexcept;
  ContainerReader& operator=(ContainerReader&&) noexcept;
  ~ContainerReader();

  std::uint64_t plaintext_len() const;
  const ContentHash& content_hash() const;
  const FileId& file_id() const;
  std::uint32_t chunk_size() const;

  // Moves the plaintext position; no I/O until the next read. A position at
  // or past the end reads as the end.
  void seek(std::uint64_t position);
  std::uint64_t position() const;

  // Copies up to out.size() bytes, never across a chunk boundary; 0 at the
  // end. The content hash is not checked here: the wrap and the chunk tags
  // vouch for what is returned.
  std::expected<std::size_t, Error> read(std::span<std::uint8_t> out);

 private:
  struct State;
  explicit ContainerReader(std::unique_ptr<State> s);
  std::unique_ptr<State> s_;
};

}  // namespace filecrypt

// The encrypted, content-addressed blob store: every file the app holds, one
// "QFC1" container per file named by a keyed hash of its content, with an
// encrypted metadata sidecar per file and encrypted renditions in a cache.
//
// Layout under the root:
//   <blob name>                 the file itself (chunk size 65536)
//   .meta/<blob name>           the sidecar: compact JSON {hash, name, type, size}
//   cache/<blob name>-<variant> one rendition
//   .ingest.<pid>.<n>, .small.<pid>.<n>  temporaries, renamed into place
// The blob name is HMAC-SHA256 of the content hash under the store's
// blob-name key, so a listing does not show content hashes.
//
// Every operation does blocking file I/O. The store takes no locks: its only
// mutable state is the counter that numbers temporary files.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "filecrypt/filecrypt.h"

namespace backend::files {

inline constexpr std::uint32_t kChunkSize = 65536;
inline constexpr std::string_view kDefaultType = "application/octet-stream";

// A stored file's metadata; also its JSON form, keys in this order.
struct FileMeta {
  std::string hash;  // 64 lower-case hex digits of the plaintext's SHA-256
  std::string name;
  std::string type;
  std::uint64_t size = 0;
  bool operator==(const FileMeta&) const = default;
};

// Compact JSON with the keys hash, name, type, size; absent when a text is
// not valid UTF-8 (no JSON can carry it).
std::optional<std::string> meta_to_json(const FileMeta& meta);
// Strict: all four keys, each once and of its kind (size an unsigned
// integer), nothing after the object; other keys are ignored.
std::optional<FileMeta> meta_from_json(std::string_view text);

// What a blob's container header says, read without decrypting a chunk.
struct BlobInfo {
  filecrypt::ContentHash content_hash{};
  filecrypt::FileId file_id{};
  std::uint64_t plaintext_len = 0;
  std::uint64_t chunk_size = 0;
};

class BlobStore;

// One file being written into the store. It belongs to one caller; it ends
// with finish, or its destructor removes the temporary file.
class Ingest {
 public:
  Ingest(Ingest&&) noexcept;
  Ingest& operator=(Ingest&&) = delete;
  Ingest(const Ingest&) = delete;
  Ingest& operator=(const Ingest&) = delete;
  ~Ingest();

  // "write: {}". The piece sizes do not change the stored result.
  std::expected<void, std::string> write_all(std::span<const std::uint8_t> bytes);

  // The byte-sink form: all of `bytes` or the error text of write_all.
  std::expected<std::size_t, std::string> write(std::span<const std::uint8_t> bytes);

  // Completes the container and puts it in place with its sidecar, written
  // first; an existing blob of the same content is kept and its sidecar
  // rewritten with this name and type (a failure there only logged).
  // "finish container: {}", "hash mismatch: got {}", "meta sidecar: {}",
  // "rename: {}".
  std::expected<FileMeta, std::string> finish(std::string_view name, std::string_view type,
                                              std::optional<std::string_view> expected_hash = std::nullopt) &&;

  const std::filesystem::path& temp_path() const { return temp_; }

 private:
  friend class BlobStore;
  Ingest(const BlobStore& store, std::filesystem::path temp, filecrypt::ContainerWriter writer);

  const BlobStore* store_;
  std::filesystem::path temp_;
  std::optional<filecrypt::ContainerWriter> writer_;
};

class BlobStore {
 public:
  // Creates <root>/.meta and <root>/cache as needed and removes temporary
  // files that other processes left behind (the state directory has one
  // process at a time, so theirs are remains of a crash).
  static std::expected<std::shared_ptr<BlobStore>, std::string> create(const std::filesystem::path& root,
                                                                       std::span<const std::uint8_t, 32> files_key);

  BlobStore(const BlobStore&) = delete;
  BlobStore& operator=(const BlobStore&) = delete;

  const std::filesystem::path& root() const { return root_; }

  // "temp create: {}", "start container: {}".
  std::expected<Ingest, std::string> begin() const;
  // The bytes in pieces of at most 1 MiB, then finish without an expected hash.
  std::expected<FileMeta, std::string> ingest_bytes(std::span<const std::uint8_t> bytes, std::string_view name,
                                                    std::string_view type) const;

  // Hash arguments are 64 hex digits, either case.
  bool has(std::string_view hash) const;
  std::optional<BlobInfo> info(std::string_view hash) const;
  // A reader at plaintext offset 0. "invalid hash", "open blob: {}".
  std::expected<filecrypt::ContainerReader, std::string> open(std::string_view hash) const;
  // "read blob: {}" besides open's errors.
  std::expected<std::vector<std::uint8_t>, std::string> read_all(std::string_view hash) const;

  std::optional<FileMeta> read_meta(std::string_view hash) const;
  // Writes the sidecar: "invalid hash", "name or type is not UTF-8", or
  // write_small's errors.
  std::expected<void, std::string> put_meta(const FileMeta& meta) const;
  // put_meta with its failures logged as "[files] meta sidecar for {}: {}",
  // never returned.
  void write_meta(const FileMeta& meta) const;
  // Every readable sidecar whose blob is held, in directory order.
  std::vector<FileMeta> list_meta() const;
  // Every blob held, in directory order: its header's hash and length, and
  // its sidecar's name and type, or an empty name and the default type for
  // a blob without a readable sidecar.
  std::vector<FileMeta> list_held() const;
  // A held blob without a readable sidecar (left so by a crash before
  // ingests wrote the sidecar first) gets one with this name and type, its
  // header's hash and length; true when one was written.
  bool record_if_missing(const FileMeta& meta) const;

  // Absent unless the variant is ASCII letters and digits and the hash valid.
  std::optional<std::filesystem::path> cache_path(std::string_view hash, std::string_view variant) const;
  // Failures are ignored: a missing rendition is made again.
  void cache_put(std::string_view hash, std::string_view variant, std::span<const std::uint8_t> bytes) const;
  // The decrypted content of a sidecar or rendition; absent on any failure.
  std::optional<std::vector<std::uint8_t>> read_small(const std::filesystem::path& path) const;

  // Internal steps, public for the tests.
  std::optional<std::string> name_for(std::string_view hash) const;
  std::optional<std::filesystem::path> meta_path(std::string_view hash) const;
  std::filesystem::path temp_path(std::string_view tag) const;
  std::expected<void, std::string> write_small(const std::filesystem::path& path, std::span<const std::uint8_t> bytes,
                                               bool durable) const;

  BlobStore(std::filesystem::path root, filecrypt::FileCrypt crypt) : root_(std::move(root)), crypt_(std::move(crypt)) {}

 private:
  friend class Ingest;

  std::filesystem::path root_;
  filecrypt::FileCrypt crypt_;
  mutable std::atomic<std::uint64_t> counter_{0};
};

}  // namespace backend::files

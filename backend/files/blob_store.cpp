/*
 * Keeps each file as a container in the root directory, under a name derived from its content
 * hash, with a sidecar record in .meta and renditions in cache, which are containers too. New
 * content streams through an Ingest into a temporary file; finish learns the hash, writes the
 * sidecar and then renames the temporary into place. Sidecars and renditions take a similar path
 * through write_small. Lookups start from a hash in hex, and a malformed one counts as not held.
 * Temporary names are kept apart by a counter the store's methods share.
 */
#include "backend/files/blob_store.h"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <set>

#include "common/hex.h"
#include "common/log.h"
#include "common/text.h"
#include "keyslots/error.h"

namespace backend::files {

namespace fs = std::filesystem;
using filecrypt::ContainerReader;
using filecrypt::ContainerWriter;
using filecrypt::File;

namespace {

// 1 MiB, the most that ingest_bytes hands to the writer in one call.
constexpr std::size_t kIngestPiece = 1 << 20;

std::string os_text(int err) { return keyslots::errno_text(err); }

// A signal can interrupt fsync before the data is flushed, so EINTR repeats the call; another
// error ends the loop and is returned as its errno value.
int fsync_retrying(int fd) {
  while (::fsync(fd) != 0) {
    if (errno != EINTR) return errno;
  }
  return 0;
}

// Flushes a directory so that a name just renamed into it survives a power
// loss; 0 or the errno value.
int sync_dir(const fs::path& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return errno;
  int err = fsync_retrying(fd);
  ::close(fd);
  return err;
}

// A temporary file, created or truncated, mode 0666 before the umask.
std::expected<File, int> create_temp(const fs::path& path) {
  // O_TRUNC matters when a process gets the id of a crashed one: the sweep at start skips names
  // with its own id, so a leftover such as ".ingest.4321.0" can still be there and is emptied
  // here.
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return std::unexpected(errno);
  return File(fd);
}

std::optional<filecrypt::ContentHash> parse_hash(std::string_view hash) {
  // Checked before decoding, so that the copy below gets exactly 32 bytes and stays within the
  // array.
  if (hash.size() != 64) return std::nullopt;
  auto bytes = common::hex_decode(hash);
  if (!bytes) return std::nullopt;
  filecrypt::ContentHash out{};
  std::copy(bytes->begin(), bytes->end(), out.begin());
  return out;
}

// Compares hex text without regard to ASCII case, so "AB12" equals "ab12"; texts of different
// length never match.
bool same_hash(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
           return lower(x) == lower(y);
         });
}

// Letters and digits only: a slash or dot in a variant could lead the cache path elsewhere, and a
// dash would blur where the blob name ends. The empty text passes.
bool is_variant(std::string_view v) {
  return std::all_of(v.begin(), v.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
  });
}

// The process id in a temporary file's name ".<tag>.<pid>.<counter>", or
// absent when the name is not one of ours.
std::optional<long> temp_owner(std::string_view name) {
  for (std::string_view tag : {std::string_view(".ingest."), std::string_view(".small.")}) {
    if (!name.starts_with(tag)) continue;
    // For ".ingest.4321.7" the rest is "4321.7", the dot is at 4 and the owner is 4321.
    std::string_view rest = name.substr(tag.size());
    auto dot = rest.find('.');
    // An empty id is refused here because strtol would read it as 0 and report no leftover
    // characters.
    if (dot == std::string_view::npos || dot == 0) return std::nullopt;
    std::string pid(rest.substr(0, dot));
    char* end = nullptr;
    long v = std::strtol(pid.c_str(), &end, 10);
    // The whole piece must be a number: ".small.12x.0" stops at the x and is left alone.
    if (*end != '\0') return std::nullopt;
    return v;
  }
  return std::nullopt;
}

// Removes the temporaries a crashed process left in the root: only the
// store's own pattern, and never this process's own.
void remove_stale_temporaries(const fs::path& root) {
  DIR* dir = ::opendir(root.c_str());
  // The sweep is best effort; a root that cannot be listed does not stop the store from opening.
  if (dir == nullptr) return;
  long self = static_cast<long>(::getpid());
  while (dirent* e = ::readdir(dir)) {
    auto owner = temp_owner(e->d_name);
    // Every id but our own counts as that of a dead process, which holds only while one process at
    // a time uses the root.
    if (owner && *owner != self) ::unlinkat(::dirfd(dir), e->d_name, 0);
  }
  ::closedir(dir);
}

}  // namespace

// ---- FileMeta JSON ---------------------------------------------------------

std::optional<std::string> meta_to_json(const FileMeta& meta) {
  // The JSON library throws when it dumps text that is not UTF-8, so such a record is turned away
  // first.
  if (!common::is_utf8(meta.hash) || !common::is_utf8(meta.name) || !common::is_utf8(meta.type)) return std::nullopt;
  nlohmann::ordered_json j;
  j["hash"] = meta.hash;
  j["name"] = meta.name;
  j["type"] = meta.type;
  j["size"] = meta.size;
  return j.dump();
}

// Strict on the four known keys: each must be present with its own type. Further keys are ignored,
// and malformed text gives nothing rather than an exception.
std::optional<FileMeta> meta_from_json(std::string_view text) {
  using json = nlohmann::json;
  // The parser keeps the last of repeated keys; a repeated key of the
  // object itself makes the sidecar unreadable, so they are counted here.
  std::set<std::string> seen;
  bool repeated = false;
  json::parser_callback_t watch = [&](int depth, json::parse_event_t event, json& parsed) {
    // Depth 1 holds the keys of the outer object, so {"name":"a","name":"b"} is refused, while
    // repeats inside a nested value do not count.
    if (depth == 1 && event == json::parse_event_t::key && !seen.insert(parsed.get<std::string>()).second) {
      repeated = true;
    }
    // True keeps the element: the callback only watches and leaves the parsed value as it is.
    return true;
  };
  json j = json::parse(text.begin(), text.end(), watch, /*allow_exceptions=*/false);
  if (repeated || j.is_discarded() || !j.is_object()) return std::nullopt;
  auto text_of = [&](const char* key) -> std::optional<std::string> {
    auto it = j.find(key);
    if (it == j.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
  };
  auto hash = text_of("hash");
  auto name = text_of("name");
  auto type = text_of("type");
  auto size = j.find("size");
  // A size of -1 or 1.5 is not an unsigned number and makes the record unreadable.
  if (!hash || !name || !type || size == j.end() || !size->is_number_unsigned()) return std::nullopt;
  return FileMeta{std::move(*hash), std::move(*name), std::move(*type), size->get<std::uint64_t>()};
}

// ---- Ingest ----------------------------------------------------------------

Ingest::Ingest(const BlobStore& store, fs::path temp, ContainerWriter writer)
    : store_(&store), temp_(std::move(temp)), writer_(std::move(writer)) {}

// Moving from an optional leaves it engaged, so the source's writer is reset by hand. Otherwise
// its destructor would still take itself for the owner of an unfinished file.
Ingest::Ingest(Ingest&& o) noexcept : store_(o.store_), temp_(std::move(o.temp_)), writer_(std::move(o.writer_)) {
  o.writer_.reset();
  o.temp_.clear();
}

Ingest::~Ingest() {
  // No writer means that finish took over or the object was moved from; either way the temporary
  // is no longer this object's to remove.
  if (!writer_) return;
  writer_.reset();  // closes the file unfinished
  std::error_code ignored;
  fs::remove(temp_, ignored);
}

// Needs a live writer, so it must not be called after finish or on a moved-from ingest.
std::expected<void, std::string> Ingest::write_all(std::span<const std::uint8_t> bytes) {
  if (auto r = writer_->write(bytes); !r) return std::unexpected("write: " + r.error().message());
  return {};
}

// Takes all the bytes or fails; a short count is never returned.
std::expected<std::size_t, std::string> Ingest::write(std::span<const std::uint8_t> bytes) {
  if (auto r = write_all(bytes); !r) return std::unexpected(r.error());
  return bytes.size();
}

// Consumes the ingest, whatever the outcome. The hash is known only once the writer has finished,
// so the expected hash, the blob's path and the check for an existing blob all have to come after
// that.
std::expected<FileMeta, std::string> Ingest::finish(std::string_view name, std::string_view type,
                                                    std::optional<std::string_view> expected_hash) && {
  ContainerWriter writer = std::move(*writer_);
  writer_.reset();  // from here on this function owns the temporary file
  std::error_code ignored;
  // finish flushes the container to stable storage before it returns, so
  // the blob is complete on disk before its name can appear.
  auto done = std::move(writer).finish();
  if (!done) {
    fs::remove(temp_, ignored);
    return std::unexpected("finish container: " + done.error().message());
  }
  std::string hash = common::hex_encode(done->content_hash);
  // Tested before the sidecar or the blob's name is touched, so a mismatch leaves the store's
  // existing entries as they were.
  if (expected_hash && !same_hash(*expected_hash, hash)) {
    fs::remove(temp_, ignored);
    return std::unexpected("hash mismatch: got " + hash);
  }
  const BlobStore& store = *store_;
  fs::path blob = store.root_ / store.crypt_.blob_name(done->content_hash);
  FileMeta meta{hash, std::string(name), type.empty() ? std::string(kDefaultType) : std::string(type),
                done->plaintext_len};
  struct stat st;
  // The same content is already held, so the new copy is dropped. The sidecar is still rewritten,
  // which makes the latest name and type win; a failure to write it is logged and does not fail
  // the ingest.
  if (::lstat(blob.c_str(), &st) == 0) {
    fs::remove(temp_, ignored);
    store.write_meta(meta);
    return meta;
  }
  // The record first, the blob after it: a crash between the two leaves a
  // record without its blob, which nothing lists, never a blob without its
  // record, whose name `file` and the listings would miss. (A name no
  // sidecar can hold leaves the blob without one, as before.)
  if (meta_to_json(meta)) {
    if (auto recorded = store.put_meta(meta); !recorded) {
      fs::remove(temp_, ignored);
      return std::unexpected("meta sidecar: " + recorded.error());
    }
  }
  // The temporary lies in the same directory as the blob, so the rename is atomic: a reader finds
  // either no blob or the complete one.
  if (::rename(temp_.c_str(), blob.c_str()) != 0) return std::unexpected("rename: " + os_text(errno));
  if (int err = sync_dir(store.root_)) return std::unexpected("rename: " + os_text(err));
  return meta;
}

// ---- BlobStore -------------------------------------------------------------

std::expected<std::shared_ptr<BlobStore>, std::string> BlobStore::create(const fs::path& root,
                                                                         std::span<const std::uint8_t, 32> files_key) {
  for (const char* sub : {".meta", "cache"}) {
    std::error_code ec;
    // Creates the root as well when it is missing; directories that already exist are no error.
    fs::create_directories(root / sub, ec);
    if (ec) return std::unexpected(fmt::format("{}: {}", (root / sub).string(), os_text(ec.value())));
  }
  auto crypt = filecrypt::FileCrypt::with_chunk_size(files_key, kChunkSize);
  if (!crypt) return std::unexpected(crypt.error().message());
  // Runs before the new store can make temporaries of its own.
  remove_stale_temporaries(root);
  return std::make_shared<BlobStore>(root, std::move(*crypt));
}

// The leading dot and the other parts keep these names from looking like a blob's 64 hex digits,
// so list_held passes them over. The tags used must be the ones temp_owner knows, or leftovers
// would never be swept.
fs::path BlobStore::temp_path(std::string_view tag) const {
  std::uint64_t n = counter_.fetch_add(1);
  return root_ / fmt::format(".{}.{}.{}", tag, ::getpid(), n);
}

// The name is rebuilt from the decoded bytes, so no text from the caller reaches a path. Absent
// when the hash is not 64 hex digits.
std::optional<std::string> BlobStore::name_for(std::string_view hash) const {
  auto bytes = parse_hash(hash);
  if (!bytes) return std::nullopt;
  return crypt_.blob_name(*bytes);
}

std::optional<fs::path> BlobStore::meta_path(std::string_view hash) const {
  auto name = name_for(hash);
  if (!name) return std::nullopt;
  // The sidecar bears the same file name as its blob, one directory down.
  return root_ / ".meta" / *name;
}

std::expected<Ingest, std::string> BlobStore::begin() const {
  fs::path temp = temp_path("ingest");
  auto file = create_temp(temp);
  if (!file) return std::unexpected("temp create: " + os_text(file.error()));
  auto writer = ContainerWriter::create(crypt_, std::move(*file));
  if (!writer) return std::unexpected("start container: " + writer.error().message());
  // The ingest keeps a plain pointer to this store, which must therefore outlive it.
  return Ingest(*this, std::move(temp), std::move(*writer));
}

std::expected<FileMeta, std::string> BlobStore::ingest_bytes(std::span<const std::uint8_t> bytes,
                                                             std::string_view name, std::string_view type) const {
  auto ingest = begin();
  if (!ingest) return std::unexpected(ingest.error());
  // 2.5 MiB goes in as pieces of 1, 1 and 0.5 MiB. Empty input skips the loop and goes on to
  // finish.
  for (std::size_t at = 0; at < bytes.size(); at += kIngestPiece) {
    if (auto r = ingest->write_all(bytes.subspan(at, std::min(kIngestPiece, bytes.size() - at))); !r) {
      return std::unexpected(r.error());
    }
  }
  return std::move(*ingest).finish(name, type);
}

// A cheap test by name: it asks for a regular file and does not open the container, so true does
// not promise that the blob can be read. Use info or open for that.
bool BlobStore::has(std::string_view hash) const {
  auto name = name_for(hash);
  if (!name) return false;
  struct stat st;
  return ::stat((root_ / *name).c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Reads the header only. A malformed hash, a missing file and an unreadable container all look
// alike to the caller; open tells them apart.
std::optional<BlobInfo> BlobStore::info(std::string_view hash) const {
  auto name = name_for(hash);
  if (!name) return std::nullopt;
  auto file = File::open_read(root_ / *name);
  if (!file) return std::nullopt;
  auto reader = ContainerReader::open(crypt_, std::move(*file));
  if (!reader) return std::nullopt;
  return BlobInfo{reader->content_hash(), reader->file_id(), reader->plaintext_len(), reader->chunk_size()};
}

std::expected<ContainerReader, std::string> BlobStore::open(std::string_view hash) const {
  auto name = name_for(hash);
  if (!name) return std::unexpected("invalid hash");
  auto file = File::open_read(root_ / *name);
  if (!file) return std::unexpected("open blob: " + os_text(file.error().os_error()));
  auto reader = ContainerReader::open(crypt_, std::move(*file));
  if (!reader) return std::unexpected("open blob: " + reader.error().message());
  return std::move(*reader);
}

std::expected<std::vector<std::uint8_t>, std::string> BlobStore::read_all(std::string_view hash) const {
  auto reader = open(hash);
  if (!reader) return std::unexpected(reader.error());
  // The header's length is trusted only as a hint: it is authenticated, but
  // the chunks decide how many bytes there are.
  std::vector<std::uint8_t> out(static_cast<std::size_t>(reader->plaintext_len()));
  std::size_t got = 0;
  // Reads may come back short, so the loop goes on until the buffer is full or the content ends.
  // Should it end at 60 of 100 announced bytes, the resize below cuts the result to 60.
  while (got < out.size()) {
    auto n = reader->read(std::span<std::uint8_t>(out).subspan(got));
    if (!n) return std::unexpected("read blob: " + n.error().message());
    if (*n == 0) break;
    got += *n;
  }
  out.resize(got);
  return out;
}

// Replaces `path` as a whole: the content is finished under a temporary name in the root and then
// renamed over the old file, so a reader meets the old version or the new one, never a part. The
// target must be on the root's filesystem, since rename does not cross between two.
std::expected<void, std::string> BlobStore::write_small(const fs::path& path, std::span<const std::uint8_t> bytes,
                                                        bool durable) const {
  fs::path temp = temp_path("small");
  auto file = create_temp(temp);
  if (!file) return std::unexpected("temp create: " + os_text(file.error()));
  std::error_code ignored;
  auto writer = ContainerWriter::create(crypt_, std::move(*file));
  if (!writer) {
    fs::remove(temp, ignored);
    return std::unexpected(writer.error().message());
  }
  if (auto r = writer->write(bytes); !r) {
    fs::remove(temp, ignored);
    return std::unexpected(r.error().message());
  }
  if (auto r = std::move(*writer).finish(); !r) {
    fs::remove(temp, ignored);
    return std::unexpected(r.error().message());
  }
  if (::rename(temp.c_str(), path.c_str()) != 0) {
    // Saved first, because removing the temporary can change errno.
    const int err = errno;
    fs::remove(temp, ignored);
    return std::unexpected("rename: " + os_text(err));
  }
  if (durable) {
    // The target's own directory is flushed, not the root: the new name was entered there.
    if (int err = sync_dir(path.parent_path())) return std::unexpected("rename: " + os_text(err));
  }
  return {};
}

std::optional<std::vector<std::uint8_t>> BlobStore::read_small(const fs::path& path) const {
  auto file = File::open_read(path);
  if (!file) return std::nullopt;
  auto reader = ContainerReader::open(crypt_, std::move(*file));
  if (!reader) return std::nullopt;
  std::vector<std::uint8_t> out;
  std::uint8_t buf[16384];
  for (;;) {
    auto n = reader->read(buf);
    // A read error discards what was gathered, so a damaged file never passes for a shorter one.
    if (!n) return std::nullopt;
    if (*n == 0) break;
    out.insert(out.end(), buf, buf + *n);
  }
  return out;
}

std::optional<FileMeta> BlobStore::read_meta(std::string_view hash) const {
  auto path = meta_path(hash);
  if (!path) return std::nullopt;
  auto bytes = read_small(*path);
  if (!bytes) return std::nullopt;
  return meta_from_json(std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
}

// Unlike write_meta, reports each failure. The durable write is what finish relies on: the record
// has to be on disk before the blob takes its name.
std::expected<void, std::string> BlobStore::put_meta(const FileMeta& meta) const {
  auto path = meta_path(meta.hash);
  if (!path) return std::unexpected(std::string("invalid hash"));
  auto json = meta_to_json(meta);
  if (!json) return std::unexpected(std::string("name or type is not UTF-8"));
  auto bytes = std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(json->data()), json->size());
  return write_small(*path, bytes, /*durable=*/true);
}

void BlobStore::write_meta(const FileMeta& meta) const {
  // A hash or texts no sidecar can hold are passed over without a word.
  if (!name_for(meta.hash) || !meta_to_json(meta)) return;
  if (auto r = put_meta(meta); !r) common::logf("[files] meta sidecar for {}: {}", meta.hash.substr(0, 8), r.error());
}

bool BlobStore::record_if_missing(const FileMeta& meta) const {
  // Any readable sidecar stays as it is; one that is damaged counts as missing and is replaced.
  if (read_meta(meta.hash)) return false;
  std::optional<BlobInfo> header = info(meta.hash);
  if (!header) return false;
  // The header's hash and length, which the blob was checked against.
  FileMeta record{common::hex_encode(header->content_hash), meta.name,
                  meta.type.empty() ? std::string(kDefaultType) : meta.type, header->plaintext_len};
  if (auto r = put_meta(record); !r) {
    common::logf("[files] meta sidecar for {}: {}", record.hash.substr(0, 8), r.error());
    return false;
  }
  return true;
}

// Starts from the sidecars, so a blob without one is not listed here, and a record whose blob is
// gone is skipped. list_held goes the other way, from the blobs.
std::vector<FileMeta> BlobStore::list_meta() const {
  std::vector<FileMeta> out;
  std::error_code ec;
  fs::directory_iterator it(root_ / ".meta", ec);
  if (ec) return out;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    auto bytes = read_small(it->path());
    if (!bytes) continue;
    auto meta = meta_from_json(std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
    if (!meta || !has(meta->hash)) continue;
    out.push_back(std::move(*meta));
  }
  return out;
}

// Opens each blob's container and its sidecar, so the cost grows with the number of files. An
// entry that cannot be opened is skipped and the rest are still listed.
std::vector<FileMeta> BlobStore::list_held() const {
  std::vector<FileMeta> out;
  std::error_code ec;
  fs::directory_iterator it(root_, ec);
  if (ec) return out;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    // Blobs are named by 64 lower-case hex digits; temporaries, sidecars
    // and renditions are not.
    const std::string name = it->path().filename().string();
    const bool blob_name = name.size() == 64 && std::all_of(name.begin(), name.end(), [](char c) {
      return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
    });
    if (!blob_name) continue;
    auto file = File::open_read(it->path());
    if (!file) continue;
    auto reader = ContainerReader::open(crypt_, std::move(*file));
    if (!reader) continue;
    // A file under another blob's name is not that blob.
    if (crypt_.blob_name(reader->content_hash()) != name) continue;
    std::string hash = common::hex_encode(reader->content_hash());
    std::optional<FileMeta> meta = read_meta(hash);
    // The header decides hash and size; only the name and type come from the sidecar.
    if (meta) {
      meta->hash = std::move(hash);
      meta->size = reader->plaintext_len();
      out.push_back(std::move(*meta));
    } else {
      // Without a readable sidecar the blob is still listed, with an empty name and the default
      // type.
      out.push_back(FileMeta{std::move(hash), "", std::string(kDefaultType), reader->plaintext_len()});
    }
  }
  return out;
}

std::optional<fs::path> BlobStore::cache_path(std::string_view hash, std::string_view variant) const {
  if (!is_variant(variant)) return std::nullopt;
  auto name = name_for(hash);
  if (!name) return std::nullopt;
  // A variant "w256" gives "cache/<blob name>-w256"; "a/b" has been refused above.
  return root_ / "cache" / fmt::format("{}-{}", *name, variant);
}

void BlobStore::cache_put(std::string_view hash, std::string_view variant, std::span<const std::uint8_t> bytes) const {
  auto path = cache_path(hash, variant);
  // A malformed hash or variant is passed over silently, as the caller gets no result to check.
  if (!path) return;
  // A rendition lost to a power cut reads as a miss and is made again.
  (void)write_small(*path, bytes, /*durable=*/false);
}

}  // namespace backend::files

/*
 * Brings files into the blob store, copies them out again and builds the replies of the media
 * scheme. A picked location is first told apart as URL or plain path, then its file is either
 * transcoded from HEIC to JPEG in memory or streamed in pieces through an Ingest, which finish
 * turns into a stored blob. Export runs the other way, from a blob reader through a sibling file
 * to the destination. AppFiles holds the shared store and gate under one mutex, and the store must
 * be set before an ingest reaches it, since store() aborts without one.
 */
#include "backend/files/ingest.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "common/fd.h"
#include "common/log.h"
#include "common/text.h"

namespace backend::files {

namespace fs = std::filesystem;

namespace {

// The piece size for reading sources: streaming holds 1 MiB of a file at a time, however large the
// file is.
constexpr std::size_t kReadSize = 1 << 20;
constexpr std::size_t kExportBuffer = 8192;

std::string os_text(int err) { return std::system_category().message(err); }


// ASCII only and independent of the locale, so the bytes of multi-byte UTF-8 characters pass
// unchanged.
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// The last component when it is a plain name ("." and ".." are not).
std::optional<std::string> last_name(const fs::path& path) {
  // A path that ends in a slash has an empty filename and so gives no name.
  std::string name = path.filename().native();
  if (name.empty() || name == "." || name == "..") return std::nullopt;
  return name;
}

std::string path_text(const fs::path& path) { return path.native(); }

// Opens for reading and refuses anything but a regular file: a device or a
// FIFO would be read until the disk is full. O_NONBLOCK keeps the open of a
// FIFO without a writer from hanging; it means nothing for a regular file.
std::expected<int, std::string> open_regular(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return std::unexpected(fmt::format("open {}: {}", path_text(path), os_text(errno)));
  struct stat st {};
  // Checks the open descriptor, not the path, so the file judged here is the very one that is read
  // later.
  if (::fstat(fd, &st) != 0) {
    // Kept before close, which may overwrite errno.
    const int err = errno;
    ::close(fd);
    return std::unexpected(fmt::format("open {}: {}", path_text(path), os_text(err)));
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    return std::unexpected(fmt::format("open {}: not a regular file", path_text(path)));
  }
  return fd;
}

// Retries a read that a signal interrupted. Returns 0 at the end of the file, or a negative value
// with errno left for the caller.
ssize_t read_some(int fd, std::uint8_t* buf, std::size_t n) {
  for (;;) {
    const ssize_t got = ::read(fd, buf, n);
    if (got >= 0 || errno != EINTR) return got;
  }
}

// For HEIC files, whose transcoder needs all bytes in one span. It reads until end of file and
// does not rely on a size taken beforehand, so a file that grows meanwhile is still read to its
// end.
std::expected<std::vector<std::uint8_t>, std::string> read_whole(const fs::path& path) {
  auto opened = open_regular(path);
  if (!opened) return std::unexpected(opened.error());
  common::UniqueFd fd(*opened);
  std::vector<std::uint8_t> out;
  std::vector<std::uint8_t> buf(kReadSize);
  for (;;) {
    const ssize_t got = read_some(fd.get(), buf.data(), buf.size());
    if (got < 0) return std::unexpected(fmt::format("open {}: {}", path_text(path), os_text(errno)));
    if (got == 0) return out;
    out.insert(out.end(), buf.begin(), buf.begin() + got);
  }
}

// <stem>.jpg, the stem being the last component without its last extension
// (".heic" is its own stem).
std::string jpeg_name_for_path(const std::string& name) {
  // "a.b.heic" becomes "a.b.jpg", while ".heic", whose only dot is at 0, becomes ".heic.jpg".
  const std::size_t dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return name + ".jpg";
  return name.substr(0, dot) + ".jpg";
}

void log_transcode_failure(const std::string& error) {
  common::logf("[files] heic transcode failed, ingesting as-is: {}", error);
}

bool ascii_iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

}  // namespace

// The store pointer is read and replaced under the mutex, so setting it may overlap with lookups
// from other threads.
void AppFiles::set_store(std::shared_ptr<BlobStore> store) {
  std::lock_guard lock(mutex_);
  store_ = std::move(store);
}

void AppFiles::set_ingest_gate(std::shared_ptr<const IngestGate> gate) {
  std::lock_guard lock(mutex_);
  gate_ = std::move(gate);
}

// Hands out a copy of the pointer, so the caller's store stays alive after the lock is released,
// even if set_store replaces it meanwhile. Null until one is set.
std::shared_ptr<BlobStore> AppFiles::find_store() const {
  std::lock_guard lock(mutex_);
  return store_;
}

std::shared_ptr<const IngestGate> AppFiles::ingest_gate() const {
  std::lock_guard lock(mutex_);
  return gate_;
}

// For callers that cannot go on without a store: a missing one is a start-up mistake, so the
// process ends instead of returning an error. The result is never null.
std::shared_ptr<BlobStore> store(const AppFiles& app) {
  auto found = app.find_store();
  if (!found) {
    std::fputs("[files] the blob store was not handed to the managed state at start-up\n", stderr);
    std::abort();
  }
  return found;
}

// The shortest match is the bare five-character ".heic"; the length test also keeps the substr
// below from wrapping around.
bool is_heic_name(std::string_view name) {
  if (name.size() < 5) return false;
  const std::string_view tail = name.substr(name.size() - 5);
  return ascii_iequals(tail, ".heic") || ascii_iequals(tail, ".heif");
}

// Judges by the last extension alone, never by content: "photo.JPG" gives image/jpeg, "a.tar.gz"
// looks up "gz" and gets the default, and so does ".png", whose dot is the first character. The
// views returned point at constants and outlive the path.
std::string_view media_type_for(const fs::path& path) {
  static constexpr std::pair<std::string_view, std::string_view> kTypes[] = {
      {"jpg", "image/jpeg"},       {"jpeg", "image/jpeg"},
      {"png", "image/png"},        {"gif", "image/gif"},
      {"webp", "image/webp"},      {"svg", "image/svg+xml"},
      {"heic", "image/heic"},      {"heif", "image/heic"},
      {"mp4", "video/mp4"},        {"m4v", "video/mp4"},
      {"mov", "video/quicktime"},  {"webm", "video/webm"},
      {"mkv", "video/x-matroska"}, {"mp3", "audio/mpeg"},
      {"m4a", "audio/mp4"},        {"wav", "audio/wav"},
      {"ogg", "audio/ogg"},        {"flac", "audio/flac"},
      {"pdf", "application/pdf"},  {"txt", "text/plain; charset=utf-8"},
      {"md", "text/plain; charset=utf-8"},
  };
  const auto name = last_name(path);
  if (!name) return kDefaultType;
  const std::size_t dot = name->rfind('.');
  if (dot == std::string::npos || dot == 0) return kDefaultType;
  std::string ext = name->substr(dot + 1);
  if (!common::is_utf8(ext)) return kDefaultType;
  for (char& c : ext) c = lower(c);
  for (const auto& [known, type] : kTypes) {
    if (ext == known) return type;
  }
  return kDefaultType;
}

// True when the text before the first colon has the form of a URL scheme: a letter, then letters,
// digits, "+", "-" or ".". "/tmp/a:b" is a path because it starts with a slash, but a relative
// name such as "notes:1.txt" counts as a URL.
bool looks_like_url(std::string_view location) {
  const std::size_t colon = location.find(':');
  if (colon == std::string_view::npos || colon == 0) return false;
  auto alpha = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  if (!alpha(location[0])) return false;
  for (std::size_t i = 1; i < colon; ++i) {
    const char c = location[i];
    if (!alpha(c) && !(c >= '0' && c <= '9') && c != '+' && c != '-' && c != '.') return false;
  }
  return true;
}

// Gives an absolute path or nothing. The query and fragment are cut before the escapes are
// decoded, so "%23" and "%3F" still put "#" and "?" into the path.
std::optional<fs::path> file_url_to_path(std::string_view url) {
  if (!looks_like_url(url)) return std::nullopt;
  const std::size_t colon = url.find(':');
  if (!ascii_iequals(url.substr(0, colon), "file")) return std::nullopt;
  std::string_view rest = url.substr(colon + 1);
  // Query and fragment are not part of the path.
  rest = rest.substr(0, rest.find_first_of("?#"));
  if (rest.starts_with("//")) {
    rest.remove_prefix(2);
    const std::size_t slash = rest.find('/');
    const std::string_view host = rest.substr(0, slash);
    if (!host.empty() && !ascii_iequals(host, "localhost")) return std::nullopt;
    rest = slash == std::string_view::npos ? std::string_view("/") : rest.substr(slash);
  }
  // Refuses relative forms such as "file:a".
  if (!rest.starts_with('/')) return std::nullopt;
  std::string path;
  path.reserve(rest.size());
  for (std::size_t i = 0; i < rest.size(); ++i) {
    // Both digits must lie inside the text, so a "%4" at the very end is kept literally.
    if (rest[i] == '%' && i + 2 < rest.size()) {
      auto hex = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
      };
      const int hi = hex(rest[i + 1]);
      const int lo = hex(rest[i + 2]);
      if (hi >= 0 && lo >= 0) {
        // For "%41", hi is 4 and lo is 1, giving 65, the letter "A".
        const char c = static_cast<char>(hi * 16 + lo);
        // No path can hold a NUL byte.
        if (c == '\0') return std::nullopt;
        path.push_back(c);
        // Together with the loop's own step this passes the whole escape, so decoded text is not
        // decoded again: "%2541" gives "%41".
        i += 2;
        continue;
      }
    }
    // A "%" that starts no escape stays as it is, as URL parsers keep it.
    if (rest[i] == '\0') return std::nullopt;
    path.push_back(rest[i]);
  }
  return fs::path(path);
}

// Copies a file into the store as it is, in pieces. The source is opened before begin, so an
// unreadable path creates no temporary file; on a later error the Ingest's destructor removes it.
std::expected<FileMeta, std::string> ingest_path_streaming(const BlobStore& store, const fs::path& path) {
  auto opened = open_regular(path);
  if (!opened) return std::unexpected(opened.error());
  common::UniqueFd fd(*opened);
  const auto name = last_name(path);
  // The sidecar's JSON cannot carry a name that is not UTF-8, so such a file is stored with an
  // empty name.
  const std::string stored_name = name && common::is_utf8(*name) ? *name : std::string();
  const std::string_view type = media_type_for(path);
  auto ingest = store.begin();
  if (!ingest) return std::unexpected(ingest.error());
  std::vector<std::uint8_t> buf(kReadSize);
  for (;;) {
    const ssize_t got = read_some(fd.get(), buf.data(), buf.size());
    if (got < 0) return std::unexpected(fmt::format("read: {}", os_text(errno)));
    if (got == 0) break;
    auto written = ingest->write_all(std::span<const std::uint8_t>(buf.data(), static_cast<std::size_t>(got)));
    if (!written) return std::unexpected(written.error());
  }
  // finish consumes the Ingest, hence the move.
  return std::move(*ingest).finish(stored_name, type);
}

// HEIC names go through the transcoder, everything else is streamed. A file that cannot be read
// ends the ingest, but a failed conversion falls through, and the path is opened again to store
// the original bytes.
std::expected<FileMeta, std::string> ingest_path(const AppFiles& app, const fs::path& path) {
  const auto name = last_name(path);
  if (name && common::is_utf8(*name) && is_heic_name(*name)) {
    auto bytes = read_whole(path);
    if (!bytes) return std::unexpected(bytes.error());
    auto jpeg = heic_to_jpeg(*bytes);
    if (jpeg) return ingest_bytes(app, *jpeg, jpeg_name_for_path(*name), "image/jpeg");
    log_transcode_failure(jpeg.error());
  }
  // The temporary shared pointer lives until the end of this statement, which keeps the store
  // alive for the whole copy.
  return ingest_path_streaming(*store(app), path);
}

// Stores bytes already in memory, converting them first when the name is a HEIC one. The recursive
// call ends after one step, because the converted name ends in ".jpg". After a failed conversion
// the bytes keep the name and type given.
std::expected<FileMeta, std::string> ingest_bytes(const AppFiles& app, std::span<const std::uint8_t> bytes,
                                                  std::string_view name, std::string_view type) {
  if (is_heic_name(name)) {
    auto jpeg = heic_to_jpeg(bytes);
    if (jpeg) {
      // The name test ensures there is a dot. Unlike the path form, a bare ".heic" becomes ".jpg"
      // here.
      const std::string jpeg_name = std::string(name.substr(0, name.rfind('.'))) + ".jpg";
      return ingest_bytes(app, *jpeg, jpeg_name, "image/jpeg");
    }
    log_transcode_failure(jpeg.error());
  }
  return store(app)->ingest_bytes(bytes, name, type);
}

std::expected<FileMeta, std::string> ingest_filepath(const AppFiles& app, std::string_view location) {
  if (!looks_like_url(location)) return ingest_path(app, fs::path(std::string(location)));
  auto path = file_url_to_path(location);
  if (!path) return std::unexpected(fmt::format("unsupported file URL: {}", location));
  return ingest_path(app, *path);
}

// Works in the order given and stops at the first failure. Files stored before it stay in the
// store, though their metadata is not returned. An empty list gives an empty result.
std::expected<std::vector<FileMeta>, std::string> ingest_picked(const AppFiles& app,
                                                                std::span<const std::string> locations) {
  std::vector<FileMeta> stored;
  for (const std::string& location : locations) {
    auto meta = ingest_filepath(app, location);
    if (!meta) return std::unexpected(meta.error());
    stored.push_back(std::move(*meta));
  }
  return stored;
}

std::expected<void, std::string> export_blob(const BlobStore& store, std::string_view hash,
                                             const fs::path& destination) {
  // The blob is opened first and the copy goes to a sibling that replaces
  // the destination only when complete: a failed export must not destroy
  // the file the user chose to overwrite.
  auto reader = store.open(hash);
  if (!reader) return std::unexpected(fmt::format("files_export: {}", reader.error()));
  // A sibling lies in the destination's own directory, so the rename at the end does not have to
  // cross file systems.
  fs::path temp = destination;
  temp += ".partial";
  const int raw = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (raw < 0) return std::unexpected(fmt::format("files_export: create: {}", os_text(errno)));
  common::UniqueFd out(raw);
  // Callers format the text before calling, so errno is read before close and unlink can change
  // it. release takes the descriptor from its owner, which would otherwise close it a second time.
  auto fail = [&](std::string text) -> std::expected<void, std::string> {
    ::close(out.release());
    ::unlink(temp.c_str());
    return std::unexpected(std::move(text));
  };
  // An overwritten file keeps its permissions, as it would when truncated.
  struct stat old {};
  // 07777 keeps the permission bits and drops the file type bits; a failure is ignored, since the
  // content matters more than the mode.
  if (::stat(destination.c_str(), &old) == 0 && S_ISREG(old.st_mode)) (void)::fchmod(out.get(), old.st_mode & 07777);

  std::vector<std::uint8_t> buf(kExportBuffer);
  for (;;) {
    auto got = reader->read(buf);
    if (!got) return fail(fmt::format("files_export: copy blob: {}", got.error().message()));
    if (*got == 0) break;
    std::size_t done = 0;
    // write may take fewer bytes than asked, so the loop goes on from done until the whole piece
    // is out.
    while (done < *got) {
      const ssize_t n = ::write(out.get(), buf.data() + done, *got - done);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return fail(fmt::format("files_export: copy blob: {}", os_text(errno)));
      done += static_cast<std::size_t>(n);
    }
  }
  // On stable storage before it replaces the old file.
  if (::fsync(out.get()) != 0) return fail(fmt::format("files_export: copy blob: {}", os_text(errno)));
  // close can report a late write error, so it is checked before the rename. The descriptor is
  // already given up here, which is why fail, which closes it too, is not used.
  if (::close(out.release()) != 0) {
    const int err = errno;
    ::unlink(temp.c_str());
    return std::unexpected(fmt::format("files_export: copy blob: {}", os_text(err)));
  }
  // Replaces the old file in one step; up to here its content is untouched.
  if (::rename(temp.c_str(), destination.c_str()) != 0) {
    const int err = errno;
    ::unlink(temp.c_str());
    return std::unexpected(fmt::format("files_export: create: {}", os_text(err)));
  }
  return {};
}

// Takes the same two forms as ingest_filepath, a plain path or a file URL, and refuses other URLs
// before anything is created.
std::expected<void, std::string> export_to(std::string_view destination, const BlobStore& store,
                                           std::string_view hash) {
  if (!looks_like_url(destination)) return export_blob(store, hash, fs::path(std::string(destination)));
  auto path = file_url_to_path(destination);
  if (!path) return std::unexpected(fmt::format("files_export: unsupported destination URL: {}", destination));
  return export_blob(store, hash, *path);
}

// Every reply built here is also logged with its status and text.
Response text_response(int status, std::string_view text) {
  common::logf("[ostrel://] {} {}", status, text);
  Response r;
  r.status = status;
  r.headers.emplace_back("Content-Type", "text/plain; charset=utf-8");
  r.body.assign(text.begin(), text.end());
  return r;
}

Response bytes_response(std::string_view type, std::vector<std::uint8_t> bytes) {
  Response r;
  r.headers.emplace_back("Content-Type", std::string(type));
  // Must come before the move below, which takes the bytes and their size away.
  r.headers.emplace_back("Content-Length", std::to_string(bytes.size()));
  r.body = std::move(bytes);
  return r;
}

// Guesses the type from the first bytes. JPEG is the fallback, so unknown or very short data is
// labelled image/jpeg too.
std::string_view sniff_image_type(std::span<const std::uint8_t> bytes) {
  auto starts = [&](std::string_view magic, std::size_t at = 0) {
    if (bytes.size() < at + magic.size()) return false;
    for (std::size_t i = 0; i < magic.size(); ++i) {
      // Without the cast, 0x89 would be negative where char is signed and would never equal the
      // unsigned byte.
      if (bytes[at + i] != static_cast<std::uint8_t>(magic[i])) return false;
    }
    return true;
  };
  if (bytes.size() < 4) return "image/jpeg";
  if (starts("\x89PNG")) return "image/png";
  // RIFF also wraps other formats, such as WAV, so the tag at offset 8 decides; 8 + 4 makes the 12
  // bytes needed.
  if (bytes.size() >= 12 && starts("RIFF") && starts("WEBP", 8)) return "image/webp";
  if (starts("GIF8")) return "image/gif";
  if (starts("<svg") || starts("<?xml")) return "image/svg+xml";
  return "image/jpeg";
}

// The variable's presence counts, even with an empty value. It is looked up once, so later changes
// to the environment have no effect.
bool media_trace_enabled() {
  static const bool enabled = std::getenv("OSTREL_MEDIA_TRACE") != nullptr;
  return enabled;
}

}  // namespace backend::files

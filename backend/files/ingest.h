// Files in and out of the blob store: ingest from a path, a picked location
// (path or file URL) or bytes, HEIC and HEIF photos turned into JPEG on the
// way in, and export of a blob's plaintext to a file the user chose.
//
// Every operation blocks; run them on a worker thread, never on a UI or
// dispatch thread.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "backend/files/blob_store.h"

namespace backend::files {

// Decides whether `file.ingest` may read a path. The desktop shell installs
// one that accepts only paths it saw come from a real drop or dialog; the
// headless backend installs none and reads any path it is asked for.
class IngestGate {
 public:
  virtual ~IngestGate() = default;
  // None to accept, else the error text to answer.
  virtual std::optional<std::string> refuse(const std::filesystem::path& path) const = 0;
};

// The application's handle to the file services: the one shared store that
// start-up hands over, and the gate of `file.ingest`. The headless backend
// fills it; the shell fills the same handle from its set-up hook.
class AppFiles {
 public:
  void set_store(std::shared_ptr<BlobStore> store);
  void set_ingest_gate(std::shared_ptr<const IngestGate> gate);
  // The store, or none before start-up handed it over.
  std::shared_ptr<BlobStore> find_store() const;
  std::shared_ptr<const IngestGate> ingest_gate() const;

 private:
  mutable std::mutex mutex_;
  std::shared_ptr<BlobStore> store_;
  std::shared_ptr<const IngestGate> gate_;
};

// The shared store; stops the program when start-up did not hand it over
// (a fault of start-up, not of input).
std::shared_ptr<BlobStore> store(const AppFiles& app);

// Longer than four bytes and ending in .heic or .heif, any letter case.
bool is_heic_name(std::string_view name);

// The media type of a path by its last component's extension.
std::string_view media_type_for(const std::filesystem::path& path);

// A "file" URL with an empty or "localhost" host, percent-decoded, as a
// local path; none for anything else (other schemes and hosts, a relative
// path, an escape that decodes to NUL or is malformed).
std::optional<std::filesystem::path> file_url_to_path(std::string_view url);

// A picked location is a URL when it starts with a scheme and ":".
bool looks_like_url(std::string_view location);

// The primary image, orientation applied, as a JPEG without metadata.
// Errors: "heic: CFDataCreate failed" (empty input), "heic: unreadable image
// data", "heic: decode failed", "heic: destination create failed",
// "heic: jpeg encode failed", and "heic: cannot load libheif.so.1: {why}"
// (or "heic: libheif.so.1 has no {function}") when libheif, loaded with the
// first photo, is missing.
std::expected<std::vector<std::uint8_t>, std::string> heic_to_jpeg(std::span<const std::uint8_t> bytes);

// Streams the file in 1 MiB reads; named after its last component, typed by
// its extension; never transcodes. "open {}: {}" (also for anything but a
// regular file, which could be read forever), "read: {}".
std::expected<FileMeta, std::string> ingest_path_streaming(const BlobStore& store, const std::filesystem::path& path);
// A HEIC or HEIF name is transcoded to <stem>.jpg when it can be, else
// streamed as it is.
std::expected<FileMeta, std::string> ingest_path(const AppFiles& app, const std::filesystem::path& path);
std::expected<FileMeta, std::string> ingest_bytes(const AppFiles& app, std::span<const std::uint8_t> bytes,
                                                  std::string_view name, std::string_view type);
// A local path, or a local file URL ("unsupported file URL: {}").
std::expected<FileMeta, std::string> ingest_filepath(const AppFiles& app, std::string_view location);
// Each location in order; the first error ends the pick (what was stored
// before it stays).
std::expected<std::vector<FileMeta>, std::string> ingest_picked(const AppFiles& app,
                                                                std::span<const std::string> locations);

// The blob's plaintext to `destination`, written to its ".partial" sibling
// and renamed over it only when complete, so a failure leaves an existing
// file as it was. "files_export: create: {}", "files_export: {}".
std::expected<void, std::string> export_blob(const BlobStore& store, std::string_view hash,
                                             const std::filesystem::path& destination);
// A path or a local file URL ("files_export: unsupported destination URL: {}").
std::expected<void, std::string> export_to(std::string_view destination, const BlobStore& store,
                                           std::string_view hash);

// A response of the ostrel:// scheme.
struct Response {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::vector<std::uint8_t> body;
};
// Plain text; also writes "[ostrel://] {status} {text}" to standard error.
Response text_response(int status, std::string_view text);
Response bytes_response(std::string_view type, std::vector<std::uint8_t> bytes);
// A guess from the first bytes: png, webp, gif, svg, else jpeg.
std::string_view sniff_image_type(std::span<const std::uint8_t> bytes);
// Whether OSTREL_MEDIA_TRACE was present (read once per process).
bool media_trace_enabled();

}  // namespace backend::files

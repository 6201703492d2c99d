// The answers of the `ostrel://` media scheme: a file's bytes, a picture or
// one of its cached renditions, and a video in slices of at most 4 MiB with
// byte-range answers, so that the web view's player can seek.
//
// serve_protocol blocks (file reads, decoding); handle_protocol hands it to
// a worker and returns at once.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "backend/files/ingest.h"

namespace backend::files {

// What the scheme reads of a request: the URL's host (empty when none), its
// path (a query is ignored) and the headers. The method and body are not
// read: every method gets the same answer.
struct ProtocolRequest {
  std::string uri;
  std::string host;
  std::string path;
  std::vector<std::pair<std::string, std::string>> headers;
};

// The routes' limits.
inline constexpr std::uint64_t kVideoSlice = 4 * 1024 * 1024;
// The file and image routes read a whole file into memory; a larger one is
// refused before it is read.
inline constexpr std::uint64_t kWholeFileLimit = 256ull * 1024 * 1024;

struct Route {
  std::string name;
  std::vector<std::string_view> segments;
};
// The route name (the host when it is "file", "image" or "video", else the
// first path segment) and its segments, empty pieces dropped.
Route parse_route(std::string_view host, std::string_view path);

struct ByteRange {
  std::uint64_t start = 0;
  std::uint64_t end = 0;  // inclusive
  bool from_header = false;
};
// The slice a Range header asks of a file of `length` (> 0) bytes; a header
// that is absent, malformed, a suffix range or unsatisfiable gives the
// whole file with from_header false.
ByteRange read_range(std::optional<std::string_view> header, std::uint64_t length);

// The answer to one request; every answer carries "no-store", nosniff and a
// sandboxing content security policy.
Response serve_protocol(const AppFiles& app, const ProtocolRequest& request);

using ProtocolResponder = std::move_only_function<void(Response)>;
using Spawn = std::function<void(std::move_only_function<void()>)>;
// Runs serve_protocol through `spawn` and hands its answer to `responder`;
// returns at once.
void handle_protocol(std::shared_ptr<const AppFiles> app, ProtocolRequest request, ProtocolResponder responder,
                     const Spawn& spawn);

}  // namespace backend::files

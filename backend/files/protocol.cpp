#include "backend/files/protocol.h"

#include <chrono>
#include <cstdio>
#include <new>

#include <fmt/format.h>

#include "backend/files/rendition.h"
#include "common/log.h"

namespace backend::files {

namespace {

using Clock = std::chrono::steady_clock;

struct SizeName {
  std::string_view name;
  std::uint32_t target;  // 0 for "original"
  bool square;
};
// The names are both URL segments and cache keys. Changing a target but keeping its name would go
// on serving renditions cached at the old size.
constexpr SizeName kSizes[] = {{"small", 360, false}, {"720p", 720, false},  {"1080p", 1080, false},
                               {"2k", 1440, false},   {"4k", 2160, false},   {"8k", 4320, false},
                               {"square100", 100, true}, {"original", 0, false}};

// Matches exactly, so "Small" is unknown. The pointer refers to the static table and stays valid.
const SizeName* size_named(std::string_view name) {
  for (const auto& s : kSizes) {
    if (s.name == name) return &s;
  }
  return nullptr;
}

bool hex_digit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// 1 to 128 hex digits; the store itself takes only 64.
bool url_hash_ok(std::string_view hash) {
  if (hash.empty() || hash.size() > 128) return false;
  for (char c : hash) {
    if (!hex_digit(c)) return false;
  }
  return true;
}

// Accepts tab and printable ASCII. A carriage return or line feed in a value could otherwise end
// the header early and start another.
bool header_value_ok(std::string_view value) {
  for (unsigned char c : value) {
    if (c != '\t' && (c < 32 || c > 126)) return false;
  }
  return true;
}

// Folds only A to Z, independent of locale: "Range" equals "range".
bool same_ascii_name(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// Digits, after at most one "+", no more than 2^64 - 1.
std::optional<std::uint64_t> decimal(std::string_view text) {
  // "+5" gives 5; "+" alone and "++5" give none.
  if (!text.empty() && text[0] == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const std::uint64_t d = static_cast<std::uint64_t>(c - '0');
    // Tested before multiplying, so v never wraps. With v at 1844674407370955161, a next digit of
    // 5 reaches exactly 2^64 - 1 and passes, while 6 is refused.
    if (v > (UINT64_MAX - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

// The whole plaintext of a blob for the routes that answer it at once. A
// plaintext over the limit is refused by its header's length before any
// buffer is made, so a large file cannot exhaust memory.
enum class ReadFailure { Open, TooLarge, NoMemory, Read };
// Tells why read_whole gave none. Look at it only then: a fresh one already reads as Open, the
// first enumerator.
struct WholeRead {
  std::vector<std::uint8_t> bytes;
  ReadFailure failure{};
  std::string error;
};
// Returns the bytes on success and leaves failed untouched; on failure it fills failed, which must
// not be null.
std::optional<std::vector<std::uint8_t>> read_whole(const BlobStore& store, std::string_view hash, WholeRead* failed) {
  auto reader = store.open(hash);
  if (!reader) {
    *failed = {{}, ReadFailure::Open, reader.error()};
    return std::nullopt;
  }
  if (reader->plaintext_len() > kWholeFileLimit) {
    *failed = {{}, ReadFailure::TooLarge, "file too large"};
    return std::nullopt;
  }
  std::vector<std::uint8_t> out;
  try {
    out.resize(static_cast<std::size_t>(reader->plaintext_len()));
  } catch (const std::bad_alloc&) {
    *failed = {{}, ReadFailure::NoMemory, "out of memory"};
    return std::nullopt;
  }
  std::size_t got = 0;
  while (got < out.size()) {
    // A read may give fewer bytes than asked for, so each one continues where the last stopped.
    auto n = reader->read(std::span<std::uint8_t>(out).subspan(got));
    if (!n) {
      *failed = {{}, ReadFailure::Read, "read blob: " + n.error().message()};
      return std::nullopt;
    }
    // Zero bytes means the reader has no more; the resize below trims the buffer to what arrived.
    if (*n == 0) break;
    got += *n;
  }
  out.resize(got);
  return out;
}

Response serve_file(const BlobStore& store, const Route& route) {
  const std::string_view hash = route.segments[0];
  if (!url_hash_ok(hash)) return text_response(400, "invalid hash");
  WholeRead failed;
  auto bytes = read_whole(store, hash, &failed);
  if (!bytes) {
    // Limits of size and memory answer 500; a blob that cannot be opened or read counts as not
    // found.
    if (failed.failure == ReadFailure::TooLarge || failed.failure == ReadFailure::NoMemory) {
      return text_response(500, failed.error);
    }
    return text_response(404, "file not found");
  }
  // The default type is sent whatever the metadata says.
  return bytes_response(kDefaultType, std::move(*bytes));
}

Response serve_image(const BlobStore& store, const Route& route) {
  const std::string_view hash = route.segments[0];
  const SizeName* size = size_named(route.segments[1]);
  if (size == nullptr) return text_response(400, "unknown size");
  if (!url_hash_ok(hash)) return text_response(400, "invalid hash");
  // Checked first so that a missing blob gets 404; a read that fails further down is then a 500.
  if (!store.has(hash)) return text_response(404, "file not found");

  // "original" sends the stored bytes unscaled. The recorded type is used only if it is an image
  // type, otherwise the first bytes decide.
  if (size->target == 0) {
    WholeRead failed;
    auto bytes = read_whole(store, hash, &failed);
    if (!bytes) return text_response(500, failed.error);
    std::string type;
    if (auto meta = store.read_meta(hash); meta && meta->type.starts_with("image/")) {
      type = meta->type;
    } else {
      type = std::string(sniff_image_type(*bytes));
    }
    if (!header_value_ok(type)) return text_response(500, "response build");
    return bytes_response(type, std::move(*bytes));
  }

  // A hit avoids opening and decoding the blob. If there is no cache path or the cached file
  // cannot be read, the rendition is made again below.
  if (auto path = store.cache_path(hash, size->name)) {
    if (auto cached = store.read_small(*path)) return bytes_response("image/jpeg", std::move(*cached));
  }
  WholeRead failed;
  auto bytes = read_whole(store, hash, &failed);
  if (!bytes) return text_response(500, failed.error);
  auto jpeg = make_rendition(*bytes, size->target, size->square);
  if (!jpeg) return text_response(500, jpeg.error());
  // Must come before the return, which moves the JPEG out. The answer does not depend on whether
  // caching worked.
  store.cache_put(hash, size->name, *jpeg);
  return bytes_response("image/jpeg", std::move(*jpeg));
}

// The first Range header wins. The view points into the request, which must outlive it.
std::optional<std::string_view> first_range(const ProtocolRequest& request) {
  for (const auto& [name, value] : request.headers) {
    if (same_ascii_name(name, "range")) return std::string_view(value);
  }
  return std::nullopt;
}

Response serve_video(const BlobStore& store, const Route& route, const ProtocolRequest& request) {
  const std::string_view hash = route.segments[0];
  if (!url_hash_ok(hash)) return text_response(400, "invalid hash");
  const auto start = Clock::now();
  auto reader = store.open(hash);
  if (!reader) return text_response(404, "file not found");
  const std::uint64_t length = reader->plaintext_len();
  // Must precede read_range, which computes length - 1 and would wrap at zero.
  if (length == 0) return text_response(404, "empty file");

  ByteRange range = read_range(first_range(request), length);
  // Both ends are inclusive. If the slice were 1000 bytes, 0-999 would stay as it is and 0-1000
  // would be cut to 0-999.
  if (range.end - range.start >= kVideoSlice) range.end = range.start + kVideoSlice - 1;
  std::vector<std::uint8_t> slice(static_cast<std::size_t>(range.end - range.start + 1));
  reader->seek(range.start);
  std::size_t got = 0;
  while (got < slice.size()) {
    auto n = reader->read(std::span<std::uint8_t>(slice).subspan(got));
    // An early end is an error here, because the headers below promise exactly the slice's size.
    if (!n || *n == 0) return text_response(500, "read failed");
    got += *n;
  }
  if (media_trace_enabled()) {
    const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    common::logf("[media] video {} range {}-{}/{} ({} KiB) in {:.1f} ms{}", hash.substr(0, 8), range.start, range.end,
                 length, slice.size() / 1024, ms, range.from_header ? "" : " (no Range header)");
  }

  // A peer names the type of the files it sends: only a video or audio type
  // is taken, so no peer can have a page of its own run on the app's origin.
  std::string type = "video/mp4";
  if (auto meta = store.read_meta(hash);
      meta && (meta->type.starts_with("video/") || meta->type.starts_with("audio/"))) {
    type = meta->type;
  }
  if (!header_value_ok(type)) return text_response(500, "response build");
  // A request without a Range header still gets 206 when the file is longer than one slice, so the
  // player learns that more follows. A range taken from the header gets 206 even if it covers the
  // whole file.
  const bool partial = range.from_header || range.start != 0 || range.end < length - 1;
  Response r;
  r.status = partial ? 206 : 200;
  r.headers.emplace_back("Accept-Ranges", "bytes");
  r.headers.emplace_back("Content-Type", type);
  r.headers.emplace_back("Content-Length", std::to_string(slice.size()));
  // The last position is inclusive and the total is the full length: the first 1000 bytes of 5000
  // read "bytes 0-999/5000".
  if (partial) r.headers.emplace_back("Content-Range", fmt::format("bytes {}-{}/{}", range.start, range.end, length));
  r.body = std::move(slice);
  return r;
}

Response route_request(const AppFiles& app, const ProtocolRequest& request, std::string_view path) {
  const Route route = parse_route(request.host, path);
  const std::size_t n = route.segments.size();
  // The segment count must match exactly, so extra segments fall through to the 400. The temporary
  // shared pointer holds the store until the call returns.
  if (route.name == "file" && n == 1) return serve_file(*store(app), route);
  if (route.name == "image" && n == 2) return serve_image(*store(app), route);
  if (route.name == "video" && n == 1) return serve_video(*store(app), route, request);
  return text_response(400, fmt::format("unknown ostrel:// route: host={} path={}", request.host, path));
}

void set_header(Response& r, std::string_view name, std::string value) {
  // Drops each earlier header of that name in any letter case, so the new value is the only one
  // left.
  std::erase_if(r.headers, [&](const auto& h) { return same_ascii_name(h.first, name); });
  r.headers.emplace_back(std::string(name), std::move(value));
}

}  // namespace

// Takes two URL shapes: host "file" with path "/abc", and another host with path "/file/abc", both
// give name "file" and segment "abc". Segments are views into path, which must outlive the route,
// and are not percent-decoded.
Route parse_route(std::string_view host, std::string_view path) {
  std::vector<std::string_view> pieces;
  std::size_t at = 0;
  while (at <= path.size()) {
    std::size_t slash = path.find('/', at);
    if (slash == std::string_view::npos) slash = path.size();
    // Empty pieces are dropped, so "//a//b/" gives "a" and "b".
    if (slash > at) pieces.push_back(path.substr(at, slash - at));
    at = slash + 1;
  }
  Route route;
  if (host == "file" || host == "image" || host == "video") {
    route.name = std::string(host);
    route.segments = std::move(pieces);
  } else if (!pieces.empty()) {
    // With another host and no pieces the name stays empty, which route_request answers with 400.
    route.name = std::string(pieces.front());
    route.segments.assign(pieces.begin() + 1, pieces.end());
  }
  return route;
}

// Needs a length of at least 1. A header it cannot use yields the whole file with from_header
// false, as if none had been sent.
ByteRange read_range(std::optional<std::string_view> header, std::uint64_t length) {
  const ByteRange whole{0, length - 1, false};
  if (!header || !header_value_ok(*header)) return whole;
  std::string_view value = *header;
  if (!value.starts_with("bytes=")) return whole;
  value.remove_prefix(6);
  const std::size_t dash = value.find('-');
  if (dash == std::string_view::npos) return whole;
  // A suffix range such as "bytes=-500" has no first number and so yields the whole file.
  auto first = decimal(value.substr(0, dash));
  if (!first) return whole;
  const std::string_view end_text = value.substr(dash + 1);
  std::uint64_t last = length - 1;
  if (!end_text.empty()) {
    // A list such as "bytes=0-99,200-299" fails here, since "99,200-299" is not a number.
    auto e = decimal(end_text);
    if (!e) return whole;
    // For a length of 1000, "bytes=200-5000" becomes 200-999, the same as "bytes=200-".
    last = std::min(*e, length - 1);
  }
  // Covers reversed ranges and starts past the end: "bytes=1000-" on 1000 bytes gives the whole
  // file.
  if (*first > last) return whole;
  return {*first, last, true};
}

Response serve_protocol(const AppFiles& app, const ProtocolRequest& request) {
  std::string_view path = request.path;
  // "/abc?x=1#y" becomes "/abc", so neither part can end up in a hash or size segment.
  if (const std::size_t q = path.find_first_of("?#"); q != std::string_view::npos) path = path.substr(0, q);
  Response r = route_request(app, request, path);
  // Nothing the scheme answers may run as a page of the app's origin, be
  // sniffed into another type, or be kept by the web view.
  set_header(r, "X-Content-Type-Options", "nosniff");
  set_header(r, "Content-Security-Policy", "sandbox");
  set_header(r, "Cache-Control", "no-store");
  return r;
}

void handle_protocol(std::shared_ptr<const AppFiles> app, ProtocolRequest request, ProtocolResponder responder,
                     const Spawn& spawn) {
  // The task owns the request, responder and services, as it may run after this call has returned.
  // The responder is called on whatever thread the spawner picks.
  spawn([app = std::move(app), request = std::move(request), responder = std::move(responder)]() mutable {
    responder(serve_protocol(*app, request));
  });
}

}  // namespace backend::files

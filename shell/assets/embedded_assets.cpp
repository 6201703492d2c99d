/*
 * Answers requests from a table of Brotli-compressed files held in memory. serve() tries the
 * candidate keys in order with find(), decompresses the first hit, checks its length against the
 * table and adds the media type and the policy. The policy text is built once, in the constructor,
 * and the file data stays in the table, which must outlive the object.
 */
#include "shell/assets/embedded_assets.h"

#include <brotli/decode.h>

#include <algorithm>
#include <cstdio>
#include <utility>

#include "shell/assets/asset_key.h"

namespace shell {

std::string_view media_type(std::string_view path) {
  static constexpr std::pair<std::string_view, std::string_view> kTypes[] = {
      {".html", "text/html"},      {".js", "text/javascript"},   {".mjs", "text/javascript"},
      {".css", "text/css"},        {".json", "application/json"}, {".wasm", "application/wasm"},
      {".svg", "image/svg+xml"},   {".png", "image/png"},         {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},     {".webp", "image/webp"},       {".gif", "image/gif"},
      {".ico", "image/x-icon"},    {".woff2", "font/woff2"},      {".woff", "font/woff"},
      {".txt", "text/plain"},      {".map", "application/json"},
  };
  const auto slash = path.rfind('/');
  const auto dot = path.rfind('.');
  // The dot must come after the last slash, so "/v1.2/readme" has no extension. The last dot
  // counts: "app.js.map" is looked up as ".map". Letter case matters.
  if (dot != std::string_view::npos && (slash == std::string_view::npos || dot > slash)) {
    const std::string_view ext = path.substr(dot);
    for (const auto& [e, type] : kTypes) {
      if (e == ext) return type;
    }
  }
  return "application/octet-stream";
}

std::string content_security_policy(std::span<const std::string_view> script_hashes) {
  std::string scripts = "script-src 'self'";
  for (auto h : script_hashes) {
    // Hashes are added as they are, so each must already carry its single quotes.
    scripts += ' ';
    scripts += h;
  }
  return "default-src 'self'; " + scripts +
         "; style-src 'self' 'unsafe-inline'; img-src 'self' ostrel: data: blob:; media-src ostrel: blob:; "
         "object-src 'none'; frame-src 'none'; base-uri 'none'";
}

std::expected<std::vector<std::uint8_t>, std::string> brotli_decompress(std::span<const std::uint8_t> stream,
                                                                        std::size_t size_hint) {
  BrotliDecoderState* state = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
  if (state == nullptr) return std::unexpected(std::string("brotli: out of memory"));
  // The hint affects only how often the buffer grows, not the result. The minimum of 256 also
  // keeps the size above zero, without which doubling would never make room.
  std::vector<std::uint8_t> out(std::max<std::size_t>(size_hint, 256));
  std::size_t produced = 0;
  std::size_t avail_in = stream.size();
  const std::uint8_t* next_in = stream.data();
  BrotliDecoderResult result;
  for (;;) {
    std::size_t avail_out = out.size() - produced;
    // Taken anew each round because resize() may move the buffer. The input pointer and count are
    // advanced by the decoder and carry over.
    std::uint8_t* next_out = out.data() + produced;
    result = BrotliDecoderDecompressStream(state, &avail_in, &next_in, &avail_out, &next_out, nullptr);
    produced = static_cast<std::size_t>(next_out - out.data());
    if (result != BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) break;
    out.resize(out.size() * 2);
  }
  out.resize(produced);
  std::string error;
  if (result == BROTLI_DECODER_RESULT_ERROR) {
    // The error text has to be fetched before the decoder state is destroyed below.
    error = std::string("brotli: ") + BrotliDecoderErrorString(BrotliDecoderGetErrorCode(state));
  } else if (result == BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT) {
    // The whole stream was handed over at once, so a request for more input means it is cut short.
    error = "brotli: stream ends early";
  } else if (avail_in != 0) {
    error = "brotli: bytes after the stream";
  }
  BrotliDecoderDestroyInstance(state);
  if (!error.empty()) return std::unexpected(std::move(error));
  return out;
}

EmbeddedAssets::EmbeddedAssets(const AssetTable& table)
    : table_(table), policy_(content_security_policy(table.script_hashes)) {}

const AssetEntry* EmbeddedAssets::find(std::string_view key) const {
  const auto entries = table_.entries;
  auto it = std::lower_bound(entries.begin(), entries.end(), key,
                             [](const AssetEntry& e, std::string_view k) { return e.path < k; });
  // lower_bound gives the first entry not less than the key, which may be a different file, hence
  // the comparison. The search relies on the entries being sorted by path; an unsorted table would
  // make existing files seem absent.
  if (it == entries.end() || it->path != key) return nullptr;
  return &*it;
}

std::optional<ServedAsset> EmbeddedAssets::serve(std::string_view path) const {
  const AssetEntry* entry = nullptr;
  // The last candidate is "/index.html", so nothing is found only when the table lacks that entry
  // too.
  for (const auto& candidate : lookup_candidates(path)) {
    entry = find(candidate);
    if (entry != nullptr) break;
  }
  if (entry == nullptr) return std::nullopt;
  ServedAsset answer;
  // Added before decompression so that the 500 answer carries the policy as well.
  answer.headers.emplace_back("Content-Security-Policy", policy_);
  auto body = brotli_decompress(table_.compressed(*entry), entry->compressed_size);
  if (!body || body->size() != entry->size) {
    // Only a broken build gets here; the page shows nothing rather than half a file.
    std::fprintf(stderr, "[assets] %.*s: %s\n", static_cast<int>(entry->path.size()), entry->path.data(),
                 body ? "size differs from the table" : body.error().c_str());
    answer.status = 500;
    answer.mime = "text/plain";
    return answer;
  }
  // Uses the path of the entry found, not the one requested: "/about" served from "/about.html" is
  // sent as text/html.
  answer.mime = std::string(media_type(entry->path));
  answer.body = std::move(*body);
  return answer;
}

}  // namespace shell

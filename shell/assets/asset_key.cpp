/*
 * Reduces a requested path to the key of a stored file. asset_key() trims the raw path, then
 * decodes its percent escapes, then repairs the UTF-8, since escapes can produce arbitrary bytes;
 * lookup_candidates() derives the fallback keys from that result.
 */
#include "shell/assets/asset_key.h"

#include <cstdint>
#include <optional>

namespace shell {
namespace {

std::optional<int> hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return std::nullopt;
}

// A '%' not followed by two hex digits stays as it is.
std::string percent_decode(std::string_view in) {
  std::string out;
  out.reserve(in.size());
  for (std::size_t i = 0; i < in.size(); ++i) {
    // Both digits must lie inside the input, so a trailing "%2" is copied unchanged. Decoded bytes
    // are not scanned again: "%2541" gives "%41", not "A".
    if (in[i] == '%' && i + 2 < in.size()) {
      auto hi = hex_digit(in[i + 1]);
      auto lo = hex_digit(in[i + 2]);
      if (hi && lo) {
        out.push_back(static_cast<char>(*hi * 16 + *lo));
        i += 2;
        continue;
      }
    }
    out.push_back(in[i]);
  }
  return out;
}

// Well-formed UTF-8 stays; each maximal ill-formed part becomes U+FFFD, the
// way the WHATWG decoder and most URL libraries replace it.
std::string utf8_lossy(std::string_view in) {
  static constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
  std::string out;
  out.reserve(in.size());
  const auto* s = reinterpret_cast<const std::uint8_t*>(in.data());
  const std::size_t n = in.size();
  std::size_t i = 0;
  while (i < n) {
    const std::uint8_t b = s[i];
    if (b < 0x80) {
      out.push_back(static_cast<char>(b));
      ++i;
      continue;
    }
    std::size_t need = 0;
    // Bounds for the second byte only. The narrower ones below exclude overlong forms (E0, F0),
    // surrogates (ED) and values above U+10FFFF (F4).
    std::uint8_t lo = 0x80, hi = 0xBF;
    if (b >= 0xC2 && b <= 0xDF) {
      need = 1;
    } else if (b >= 0xE0 && b <= 0xEF) {
      need = 2;
      if (b == 0xE0) lo = 0xA0;
      if (b == 0xED) hi = 0x9F;
    } else if (b >= 0xF0 && b <= 0xF4) {
      need = 3;
      if (b == 0xF0) lo = 0x90;
      if (b == 0xF4) hi = 0x8F;
    } else {
      out += kReplacement;
      ++i;
      continue;
    }
    std::size_t j = i + 1;
    std::size_t got = 0;
    while (got < need && j < n) {
      const std::uint8_t c = s[j];
      const std::uint8_t min = got == 0 ? lo : 0x80;
      const std::uint8_t max = got == 0 ? hi : 0xBF;
      if (c < min || c > max) break;
      ++j;
      ++got;
    }
    if (got == need) {
      out.append(in.substr(i, j - i));
    } else {
      out += kReplacement;
    }
    // The byte that broke a sequence is not consumed but read again as a new start: E2 82 41 gives
    // one U+FFFD and then "A".
    i = j;
  }
  return out;
}

}  // namespace

std::string asset_key(std::string_view request_path) {
  // Cutting before decoding keeps an escaped "%3F" as part of the file name.
  std::string_view path = request_path.substr(0, request_path.find_first_of("?#"));
  if (path.ends_with('/')) path.remove_suffix(1);
  std::string text = utf8_lossy(percent_decode(path));
  std::string_view rest = text;
  if (rest.starts_with('/')) rest.remove_prefix(1);
  // "/" arrives here empty and becomes "/index.html", while "/docs/?x=1" becomes "/docs".
  if (rest.empty()) rest = "index.html";
  std::string key;
  key.reserve(rest.size() + 1);
  key.push_back('/');
  key.append(rest);
  return key;
}

std::array<std::string, 4> lookup_candidates(std::string_view request_path) {
  // For "/about" the list is "/about", "/about.html", "/about/index.html", "/index.html". Because
  // of the last one, an unknown path is answered with the entry document.
  std::string key = asset_key(request_path);
  return {key, key + ".html", key + "/index.html", "/index.html"};
}

}  // namespace shell

/*
 * Trims and splits text at Unicode white space and replaces ill-formed UTF-8. Everything rests on
 * decode_one, which takes arbitrary bytes and reports a length of at least 1, so the loops advance
 * even over bad input. Trimming and splitting return views into the caller's text, which must
 * outlive them; utf8_lossy builds a new string.
 */
#include "keyslots/internal/text.h"


#include <cstdint>
#include <optional>

namespace keyslots::text {

namespace {

// One decoded UTF-8 sequence: its code point (absent when ill-formed) and
// its length in bytes (at least 1).
struct Decoded {
  std::optional<char32_t> cp;
  std::size_t len;
};

// The index i must be below s.size(), since the first byte is read unchecked; the bytes after it
// are bounds-checked.
Decoded decode_one(std::string_view s, std::size_t i) {
  // char may be signed; without the cast, bytes from 0x80 up could compare as negative.
  auto b = [&](std::size_t k) { return static_cast<std::uint8_t>(s[k]); };
  std::uint8_t c = b(i);
  if (c < 0x80) return {c, 1};
  std::size_t need;
  char32_t cp;
  char32_t min;
  if (c >= 0xC2 && c <= 0xDF) {
    need = 1, cp = c & 0x1F, min = 0x80;
  } else if (c >= 0xE0 && c <= 0xEF) {
    need = 2, cp = c & 0x0F, min = 0x800;
  } else if (c >= 0xF0 && c <= 0xF4) {
    need = 3, cp = c & 0x07, min = 0x10000;
  } else {
    return {std::nullopt, 1};
  }
  std::size_t k = 1;
  for (; k <= need; ++k) {
    if (i + k >= s.size() || (b(i + k) & 0xC0) != 0x80) break;
    cp = (cp << 6) | (b(i + k) & 0x3F);
  }
  // Here k counts the lead byte and the continuation bytes that fitted. E2 82 followed by 41 gives
  // length 2, so the cut-off sequence is one unit and the 41 is decoded afresh.
  if (k <= need) return {std::nullopt, k};
  // Refuses overlong forms, surrogates and values past the Unicode range. E0 80 80 decodes to 0,
  // below its minimum of 0x800, and only its first byte is consumed.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return {std::nullopt, 1};
  return {cp, need + 1};
}

// The White_Space property of Unicode (PropList.txt); the set is stable.
bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
         c == 0x205F || c == 0x3000;
}

// Length of the white-space character at i, or 0 when there is none.
std::size_t white_space_at(std::string_view s, std::size_t i) {
  Decoded d = decode_one(s, i);
  return d.cp && is_white_space(*d.cp) ? d.len : 0;
}

// Length of the white-space character ending at end (exclusive), or 0.
std::size_t white_space_before(std::string_view s, std::size_t end) {
  // Three bytes are enough, as the highest white-space character, U+3000, is E3 80 80. The length
  // must match exactly, so that the character found ends at end.
  for (std::size_t len = 1; len <= 3 && len <= end; ++len) {
    Decoded d = decode_one(s, end - len);
    if (d.cp && d.len == len) return is_white_space(*d.cp) ? len : 0;
  }
  return 0;
}

}  // namespace

std::string_view trim_white_space(std::string_view s) {
  std::size_t begin = 0;
  while (begin < s.size()) {
    std::size_t n = white_space_at(s, begin);
    if (n == 0) break;
    begin += n;
  }
  std::size_t end = s.size();
  while (end > begin) {
    std::size_t n = white_space_before(s, end);
    if (n == 0) break;
    end -= n;
  }
  return s.substr(begin, end - begin);
}

std::vector<std::string_view> split_white_space(std::string_view s) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  std::size_t start = std::string_view::npos;
  while (i < s.size()) {
    std::size_t ws = white_space_at(s, i);
    if (ws != 0) {
      if (start != std::string_view::npos) out.push_back(s.substr(start, i - start));
      start = std::string_view::npos;
      i += ws;
    } else {
      // Ill-formed bytes are not white space, so they stay part of a word.
      if (start == std::string_view::npos) start = i;
      i += decode_one(s, i).len;
    }
  }
  // Closes a word that runs to the end of the text. Runs of white space give no empty pieces: " a
  // b" yields "a" and "b".
  if (start != std::string_view::npos) out.push_back(s.substr(start));
  return out;
}

std::string utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  std::size_t i = 0;
  while (i < bytes.size()) {
    Decoded d = decode_one(bytes, i);
    if (d.cp) {
      out.append(bytes.substr(i, d.len));
    } else {
      // One U+FFFD per ill-formed unit, not per byte: 41 E2 82 42 becomes "A", one mark, "B".
      out += "\xEF\xBF\xBD";
    }
    i += d.len;
  }
  return out;
}

}  // namespace keyslots::text

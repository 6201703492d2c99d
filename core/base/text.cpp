/*
 * Copies text into fixed-size fields and renders text from elsewhere for the log. The other two
 * copy functions only work out a source length and hand it to quon_text_copy, which does the
 * cutting and terminating. quon_text_shown decodes its input one character at a time with
 * utf8_char, asks needs_escape about it, and writes it as itself or as an escape. Nothing here
 * allocates or keeps state between calls.
 */
#include "core/base/text.h"

#include <cstdint>
#include <cstring>

namespace quon {

std::size_t quon_text_copy(char* field, std::size_t field_size, const char* src, std::size_t src_length) {
  if (field_size == 0) return 0;
  std::size_t n = src == nullptr ? 0 : src_length;
  if (n > field_size - 1) {
    // n is now below src_length, so src[n] is readable. With a field of 4 and the bytes 61 62 C3
    // A9, n starts at 3, backs up to 2 and only "ab" is copied.
    n = field_size - 1;
    // Back up over continuation bytes (10xxxxxx) to the start of the
    // character that the cut would split.
    while (n > 0 && (static_cast<unsigned char>(src[n]) & 0xC0) == 0x80) --n;
  }
  // A null source gets here with n at 0, and memcpy must not be given a null pointer even for zero
  // bytes.
  if (n > 0) std::memcpy(field, src, n);
  field[n] = '\0';
  return n;
}

std::size_t quon_text_copy_cstr(char* field, std::size_t field_size, const char* src) {
  return quon_text_copy(field, field_size, src, src == nullptr ? 0 : std::strlen(src));
}

std::size_t quon_text_copy_field(char* field, std::size_t field_size, const char* src, std::size_t src_size) {
  return quon_text_copy(field, field_size, src, quon_text_length(src, src_size));
}

std::size_t quon_text_length(const char* field, std::size_t field_size) {
  const void* nul = std::memchr(field, '\0', field_size);
  return nul == nullptr ? field_size : static_cast<std::size_t>(static_cast<const char*>(nul) - field);
}

namespace {

// The length of the well-formed UTF-8 character at `s` (shortest form, no
// surrogates, at most U+10FFFF) and its code point; 0 when there is none.
std::size_t utf8_char(const unsigned char* s, std::size_t n, std::uint32_t* cp) {
  const unsigned char b = s[0];
  std::size_t len = 0;
  std::uint32_t c = 0;
  std::uint32_t least = 0;
  if (b < 0x80) {
    *cp = b;
    return 1;
  } else if ((b & 0xE0) == 0xC0) {
    len = 2, c = b & 0x1F, least = 0x80;
  } else if ((b & 0xF0) == 0xE0) {
    len = 3, c = b & 0x0F, least = 0x800;
  } else if ((b & 0xF8) == 0xF0) {
    len = 4, c = b & 0x07, least = 0x10000;
  } else {
    return 0;
  }
  if (len > n) return 0;
  for (std::size_t i = 1; i < len; ++i) {
    if ((s[i] & 0xC0) != 0x80) return 0;
    c = (c << 6) | (s[i] & 0x3F);
  }
  // Rejects overlong forms: C0 AF decodes to 0x2F, below the 0x80 that two bytes must reach.
  if (c < least || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return 0;
  *cp = c;
  return len;
}

// Whether a character must not reach the log as it is.
bool needs_escape(std::uint32_t c) {
  return c < 0x20 || c == 0x5C || (c >= 0x7F && c <= 0x9F) || c == 0x061C || c == 0x200E || c == 0x200F ||
         (c >= 0x2028 && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069);
}

}  // namespace

std::size_t quon_text_shown(char* out, std::size_t out_size, const char* src, std::size_t src_length) {
  if (out == nullptr || out_size == 0) return 0;
  static const char kHex[] = "0123456789ABCDEF";
  const auto* s = reinterpret_cast<const unsigned char*>(src);
  std::size_t at = 0;
  for (std::size_t i = 0; s != nullptr && i < src_length;) {
    char piece[8];
    std::size_t piece_len = 0;
    std::uint32_t c = 0;
    std::size_t len = utf8_char(s + i, src_length - i, &c);
    if (len == 0) {
      piece_len = 4;
      piece[0] = '\\', piece[1] = 'x', piece[2] = kHex[s[i] >> 4], piece[3] = kHex[s[i] & 0xF];
      // Skip only the bad byte, so decoding resumes at the next one: E2 82 41 becomes \xE2\x82A.
      len = 1;
    } else if (needs_escape(c)) {
      piece_len = 6;
      piece[0] = '\\', piece[1] = 'u';
      // Four digits are enough, as needs_escape picks nothing above U+FFFF.
      for (int k = 0; k < 4; ++k) piece[2 + k] = kHex[(c >> (12 - 4 * k)) & 0xF];
    } else {
      piece_len = len;
      std::memcpy(piece, s + i, len);
    }
    // Equality also stops, which keeps a byte for the terminator; a six-byte escape needs out_size
    // of at least 7.
    if (at + piece_len >= out_size) break;
    std::memcpy(out + at, piece, piece_len);
    at += piece_len;
    i += len;
  }
  out[at] = '\0';
  return at;
}

}  // namespace quon

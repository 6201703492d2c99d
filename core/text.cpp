/*
 * Copies text into fixed-size char fields and checks bytes for valid UTF-8. The C-string and field
 * variants only work out the source length, then hand over to quon_text_copy, which cuts and
 * terminates. Copying does not validate: its cut keeps characters whole only when the source is
 * already UTF-8.
 */
#include "core/text.h"

#include <cstdint>
#include <cstring>

namespace quon {

// Returns the bytes stored, without the terminator. A null src stores an empty string; a zero-size
// field is left untouched, without even a terminator.
std::size_t quon_text_copy(char* field, std::size_t field_size, const char* src, std::size_t src_length) {
  if (field_size == 0) return 0;
  std::size_t n = src == nullptr ? 0 : src_length;
  if (n > field_size - 1) {
    // With field_size 4, "ab" plus a two-byte character starts at n = 3, sees a continuation byte
    // there, and backs up to 2, storing "ab".
    n = field_size - 1;
    // Back up over continuation bytes (10xxxxxx) to the start of the
    // character that the cut would split.
    while (n > 0 && (static_cast<unsigned char>(src[n]) & 0xC0) == 0x80) --n;
  }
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

bool quon_text_is_utf8(const char* text, std::size_t length) {
  const auto* s = reinterpret_cast<const unsigned char*>(text);
  std::size_t i = 0;
  while (i < length) {
    unsigned char c = s[i];
    if (c < 0x80) {
      ++i;
      continue;
    }
    std::size_t n;
    std::uint32_t cp;
    if ((c & 0xE0) == 0xC0) {
      n = 2;
      cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      n = 3;
      cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      n = 4;
      cp = c & 0x07;
    } else {
      return false;
    }
    // Subtracting keeps the bound free of overflow, as i is below length here.
    if (n > length - i) return false;
    for (std::size_t k = 1; k < n; ++k) {
      if ((s[i + k] & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (s[i + k] & 0x3F);
    }
    // Refuses overlong forms (C0 80 decodes to 0, below 0x80), surrogates and values past
    // U+10FFFF.
    if ((n == 2 && cp < 0x80) || (n == 3 && cp < 0x800) || (n == 4 && cp < 0x10000) || cp > 0x10FFFF ||
        (cp >= 0xD800 && cp <= 0xDFFF)) {
      return false;
    }
    i += n;
  }
  return true;
}

}  // namespace quon

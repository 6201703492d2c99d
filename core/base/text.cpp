#include "core/base/text.h"

#include <cstdint>
#include <cstring>

namespace quon {

std::size_t quon_text_copy(char* field, std::size_t field_size, const char* src, std::size_t src_length) {
  if (field_size == 0) return 0;
  std::size_t n = src == nullptr ? 0 : src_length;
  if (n > field_size - 1) {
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

}  // namespace quon

// Copies of texts into the core's fixed, NUL-terminated fields.
#pragma once

#include <cstddef>

namespace quon {

// Copies at most field_size - 1 bytes of `src` into `field` and terminates
// it. A cut never splits a UTF-8 sequence: it falls before the first byte
// of the character that would not fit whole. Returns the bytes copied.
std::size_t quon_text_copy(char* field, std::size_t field_size, const char* src, std::size_t src_length);

// Same for a NUL-terminated source.
std::size_t quon_text_copy_cstr(char* field, std::size_t field_size, const char* src);

// Same for the text of another fixed field: up to its first NUL, at most
// src_size bytes.
std::size_t quon_text_copy_field(char* field, std::size_t field_size, const char* src, std::size_t src_size);

// Length of a field's text: up to its first NUL, at most field_size.
std::size_t quon_text_length(const char* field, std::size_t field_size);

}  // namespace quon

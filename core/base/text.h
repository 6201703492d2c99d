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

// A text someone else chose (a peer's identity, signer or host name) as
// the log shows it: nothing in it can end a log line, sound the bell, or
// turn the line's direction. Every control character (C0, DEL, C1), every
// bidi control (U+061C, U+200E/F, U+202A-E, U+2066-9), the line and
// paragraph separators and the backslash itself are written as "\uXXXX" escapes
// ("\u005C" for the backslash, so that no name can spell an escape), and
// every byte that is no part of a whole UTF-8 character as "\xNN". The
// result is terminated; what does not fit `out` whole is left off (an
// input byte takes at most six bytes of it). The bytes written.
inline constexpr std::size_t kQuonShownPerByte = 6;
template <std::size_t Cut>
struct quon_shown_text_t {
  char text[Cut * kQuonShownPerByte + 1];
};
std::size_t quon_text_shown(char* out, std::size_t out_size, const char* src, std::size_t src_length);
// The text of a fixed field (up to its first NUL, so cut to the field's
// size) as the log shows it, whole:
//   quon_platform_log("... '%s'", quon_shown(id->name).text);
template <std::size_t N>
quon_shown_text_t<N> quon_shown(const char (&field)[N]) {
  quon_shown_text_t<N> out;
  quon_text_shown(out.text, sizeof out.text, field, quon_text_length(field, N));
  return out;
}

}  // namespace quon

// Messages handed on in pieces (iovec lists) without gathering them first:
// what still has to be copied flat (for a transport that takes one buffer,
// or the rest of a partial write) is copied through these.
#pragma once

#include <sys/uio.h>

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace quon {

// The bytes of all `count` pieces together.
inline std::size_t quon_iov_length(const iovec* parts, int count) {
  std::size_t length = 0;
  for (int i = 0; i < count; ++i) length += parts[i].iov_len;
  return length;
}

// Copies the pieces' bytes from `skip` on to `out`, which has room for
// them; the number of bytes copied.
inline std::size_t quon_iov_copy(const iovec* parts, int count, std::size_t skip, std::uint8_t* out) {
  std::size_t at = 0;
  for (int i = 0; i < count; ++i) {
    const std::size_t piece = parts[i].iov_len;
    if (skip >= piece) {
      skip -= piece;
      continue;
    }
    std::memcpy(out + at, static_cast<const std::uint8_t*>(parts[i].iov_base) + skip, piece - skip);
    at += piece - skip;
    skip = 0;
  }
  return at;
}

}  // namespace quon

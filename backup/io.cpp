/*
 * Moves raw bytes over descriptors and memory. A single read may come back short, and read_full
 * repeats it to fill a span, whereas write_all returns success only once every byte is taken.
 */
#include "backup/io.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "keyslots/error.h"

namespace backup {

std::expected<std::size_t, IoError> read_full(Source& source, std::span<std::uint8_t> out) {
  std::size_t got = 0;
  while (got < out.size()) {
    auto n = source.read(out.subspan(got));
    if (!n) return std::unexpected(n.error());
    // An early end is no error here; the caller has to compare the count with out.size().
    if (*n == 0) break;
    got += *n;
  }
  return got;
}

std::expected<std::size_t, IoError> FdSource::read(std::span<std::uint8_t> out) {
  for (;;) {
    ssize_t n = ::read(fd_, out.data(), out.size());
    if (n >= 0) return static_cast<std::size_t>(n);
    // EINTR means a signal arrived before any data, so the read is repeated.
    if (errno != EINTR) return std::unexpected(IoError{keyslots::errno_text(errno)});
  }
}

std::expected<void, IoError> FdSink::write_all(std::span<const std::uint8_t> bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd_, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(IoError{keyslots::errno_text(errno)});
    }
    // Zero progress would repeat this loop forever, so it becomes an error.
    if (n == 0) return std::unexpected(IoError{keyslots::errno_text(EIO)});
    bytes = bytes.subspan(static_cast<std::size_t>(n));
  }
  return {};
}

std::expected<std::size_t, IoError> MemorySource::read(std::span<std::uint8_t> out) {
  std::size_t n = std::min(out.size(), rest_.size());
  if (n > 0) std::memcpy(out.data(), rest_.data(), n);
  rest_ = rest_.subspan(n);
  return n;
}

}  // namespace backup

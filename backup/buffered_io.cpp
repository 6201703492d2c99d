/*
 * Reads are served from a buffer that is refilled only once it is drained, and small writes
 * collect in one until the next would not fit. A large transfer bypasses the buffer only while
 * that is empty, which keeps the bytes in order.
 */
#include "backup/buffered_io.h"

#include <algorithm>
#include <cstring>

namespace backup {

std::expected<std::size_t, IoError> BufferedSource::read(std::span<std::uint8_t> out) {
  if (out.empty()) return 0;
  if (pos_ == len_) {
    // A read at least as large as the buffer gains nothing from it.
    if (out.size() >= buf_.size()) return inner_->read(out);
    auto n = inner_->read(buf_);
    // pos_ and len_ are still equal here, so a later read asks the inner source again.
    if (!n) return std::unexpected(n.error());
    pos_ = 0;
    len_ = *n;
    if (len_ == 0) return 0;
  }
  std::size_t n = std::min(out.size(), len_ - pos_);
  std::memcpy(out.data(), buf_.data() + pos_, n);
  pos_ += n;
  return n;
}

std::expected<void, IoError> BufferedSink::write_all(std::span<const std::uint8_t> bytes) {
  if (buf_.size() + bytes.size() <= buf_.capacity()) {
    buf_.insert(buf_.end(), bytes.begin(), bytes.end());
    return {};
  }
  if (!buf_.empty()) {
    if (auto r = inner_->write_all(buf_); !r) return r;
    // clear() keeps the capacity, which both size checks compare against.
    buf_.clear();
  }
  if (bytes.size() >= buf_.capacity()) return inner_->write_all(bytes);
  buf_.insert(buf_.end(), bytes.begin(), bytes.end());
  return {};
}

std::expected<void, IoError> BufferedSink::flush() {
  if (!buf_.empty()) {
    if (auto r = inner_->write_all(buf_); !r) return r;
    buf_.clear();
  }
  return inner_->flush();
}

}  // namespace backup

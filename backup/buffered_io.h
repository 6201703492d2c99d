// Byte sources and sinks over a file descriptor with a buffer in front, so
// that the small reads and writes of record frames cost no system call
// each; a large read or write goes straight through.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "backup/io.h"

namespace backup {

inline constexpr std::size_t kFileBuffer = 8192;

class BufferedSource : public Source {
 public:
  explicit BufferedSource(Source& inner, std::size_t capacity = kFileBuffer) : inner_(&inner), buf_(capacity) {}
  std::expected<std::size_t, IoError> read(std::span<std::uint8_t> out) override;

 private:
  Source* inner_;
  std::vector<std::uint8_t> buf_;
  std::size_t pos_ = 0;
  std::size_t len_ = 0;
};

class BufferedSink : public Sink {
 public:
  explicit BufferedSink(Sink& inner, std::size_t capacity = kFileBuffer) : inner_(&inner) { buf_.reserve(capacity); }
  std::expected<void, IoError> write_all(std::span<const std::uint8_t> bytes) override;
  // Writes what is buffered, then flushes the inner sink.
  std::expected<void, IoError> flush() override;

 private:
  Sink* inner_;
  std::vector<std::uint8_t> buf_;
};

}  // namespace backup

// The byte source and sink the backup container reads from and writes to,
// with their forms over a file descriptor and over memory.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

namespace backup {

// An I/O failure; `invalid_data` marks a failure of the data read (not of
// the device), as a file body reader reports a damaged backup.
struct IoError {
  std::string text;
  bool invalid_data = false;
};

class Source {
 public:
  virtual ~Source() = default;
  // Up to out.size() bytes; 0 only at the end (or for an empty buffer).
  virtual std::expected<std::size_t, IoError> read(std::span<std::uint8_t> out) = 0;
};

class Sink {
 public:
  virtual ~Sink() = default;
  virtual std::expected<void, IoError> write_all(std::span<const std::uint8_t> bytes) = 0;
  virtual std::expected<void, IoError> flush() = 0;
};

// Reads until `out` is full or the source ends; the number of bytes read.
std::expected<std::size_t, IoError> read_full(Source& source, std::span<std::uint8_t> out);

// Over a descriptor the caller keeps open (and closes).
class FdSource : public Source {
 public:
  explicit FdSource(int fd) : fd_(fd) {}
  std::expected<std::size_t, IoError> read(std::span<std::uint8_t> out) override;

 private:
  int fd_;
};

class FdSink : public Sink {
 public:
  explicit FdSink(int fd) : fd_(fd) {}
  std::expected<void, IoError> write_all(std::span<const std::uint8_t> bytes) override;
  // Writes are not buffered here; syncing to disk is the caller's step.
  std::expected<void, IoError> flush() override { return {}; }

 private:
  int fd_;
};

class MemorySource : public Source {
 public:
  explicit MemorySource(std::span<const std::uint8_t> bytes) : rest_(bytes) {}
  std::expected<std::size_t, IoError> read(std::span<std::uint8_t> out) override;

 private:
  std::span<const std::uint8_t> rest_;
};

class MemorySink : public Sink {
 public:
  std::expected<void, IoError> write_all(std::span<const std::uint8_t> bytes) override {
    bytes_.insert(bytes_.end(), bytes.begin(), bytes.end());
    return {};
  }
  std::expected<void, IoError> flush() override { return {}; }
  std::vector<std::uint8_t>& bytes() { return bytes_; }

 private:
  std::vector<std::uint8_t> bytes_;
};

}  // namespace backup

#include "core/base/ring_buffer.h"

#include <cstring>

namespace quon {

ring_buffer_t* ring_buffer_init(ring_buffer_t* ring, std::uint8_t* storage, std::uint32_t capacity) {
  ring->read_offset = 0;
  ring->length = 0;
  ring->capacity = capacity;
  ring->initialised = 1;
  ring->data = storage;
  return ring;
}

std::uint32_t ring_buffer_length(const ring_buffer_t* ring) { return ring->length; }

std::uint32_t ring_buffer_space(const ring_buffer_t* ring) { return ring->capacity - ring->length; }

std::uint32_t ring_buffer_write(ring_buffer_t* ring, const std::uint8_t* source, std::uint32_t count) {
  std::uint32_t space = ring->capacity - ring->length;
  std::uint32_t n = count < space ? count : space;
  if (n == 0) return 0;
  // 64-bit sum: offset + length may pass 2^32 on a ring near 4 GiB.
  std::uint32_t at = static_cast<std::uint32_t>(
      (static_cast<std::uint64_t>(ring->read_offset) + ring->length) % ring->capacity);
  std::uint32_t first = ring->capacity - at;
  if (first > n) first = n;
  std::memcpy(ring->data + at, source, first);
  std::memcpy(ring->data, source + first, n - first);
  ring->length += n;
  return n;
}

namespace {

std::uint32_t consume(ring_buffer_t* ring, std::uint8_t* destination, std::uint32_t count) {
  std::uint32_t n = count < ring->length ? count : ring->length;
  if (n == 0) return 0;
  if (destination != nullptr) {
    std::uint32_t first = ring->capacity - ring->read_offset;
    if (first > n) first = n;
    std::memcpy(destination, ring->data + ring->read_offset, first);
    std::memcpy(destination + first, ring->data, n - first);
  }
  ring->read_offset = static_cast<std::uint32_t>(
      (static_cast<std::uint64_t>(ring->read_offset) + n) % ring->capacity);
  ring->length -= n;
  return n;
}

}  // namespace

std::uint32_t ring_buffer_read(ring_buffer_t* ring, std::uint8_t* destination, std::uint32_t count) {
  return consume(ring, destination, count);
}

std::uint32_t ring_buffer_skip(ring_buffer_t* ring, std::uint32_t count) {
  return consume(ring, nullptr, count);
}

}  // namespace quon

// A byte ring over memory its owner supplies. The ring never owns or frees
// the storage; a full ring takes nothing, so data is never overwritten.
#pragma once

#include <cstdint>

namespace quon {

struct ring_buffer_t {
  std::uint32_t read_offset;
  std::uint32_t length;    // bytes held
  std::uint32_t capacity;
  std::uint8_t initialised;
  std::uint8_t* data;
};

ring_buffer_t* ring_buffer_init(ring_buffer_t* ring, std::uint8_t* storage, std::uint32_t capacity);
std::uint32_t ring_buffer_length(const ring_buffer_t* ring);
std::uint32_t ring_buffer_space(const ring_buffer_t* ring);
// Appends up to the free space, wrapping at the end of the storage.
std::uint32_t ring_buffer_write(ring_buffer_t* ring, const std::uint8_t* source, std::uint32_t count);
// Copies out and consumes up to `count` bytes.
std::uint32_t ring_buffer_read(ring_buffer_t* ring, std::uint8_t* destination, std::uint32_t count);
// Discards up to `count` bytes.
std::uint32_t ring_buffer_skip(ring_buffer_t* ring, std::uint32_t count);

}  // namespace quon

// A byte ring over memory its owner supplies. The ring never owns or frees
// the storage; a full ring takes nothing, so data is never overwritten.
//
// A growing ring owns its storage instead: it starts with none, grows as it
// is asked to hold more, up to its limit, and gives the memory back when it
// is trimmed while empty after growing large and when it is released. Its
// owner trims it once a second, so a peer that once sent much soon holds no
// more than it still has in the ring, and a steady stream keeps its storage.
#pragma once

#include <cstdint>

namespace quon {

struct ring_buffer_t {
  std::uint32_t read_offset;
  std::uint32_t length;    // bytes held
  std::uint32_t capacity;
  std::uint8_t initialised;
  std::uint8_t* data;
  std::uint32_t limit;     // a growing ring's most; 0 for supplied storage
};

ring_buffer_t* ring_buffer_init(ring_buffer_t* ring, std::uint8_t* storage, std::uint32_t capacity);
// A growing ring that may hold up to `limit` bytes.
ring_buffer_t* ring_buffer_init_growing(ring_buffer_t* ring, std::uint32_t limit);
// Frees a growing ring's storage and empties it (nothing for supplied
// storage).
void ring_buffer_release(ring_buffer_t* ring);
// Frees a growing ring's storage when it is empty and larger than the
// smallest size (nothing otherwise, and nothing for supplied storage).
void ring_buffer_trim(ring_buffer_t* ring);
// The most the ring can hold: its limit, or the supplied storage's size.
std::uint32_t ring_buffer_limit(const ring_buffer_t* ring);
std::uint32_t ring_buffer_length(const ring_buffer_t* ring);
std::uint32_t ring_buffer_space(const ring_buffer_t* ring);
// Appends up to the free space, wrapping at the end of the storage; a
// growing ring grows first, and takes less only when memory runs out.
std::uint32_t ring_buffer_write(ring_buffer_t* ring, const std::uint8_t* source, std::uint32_t count);
// Where a reader may put up to `*room` bytes in one piece (a growing ring
// first grows so that up to `want` more fit, as a write of that many
// would); `*room` is then that many, 0 when the ring is full or cannot
// grow. ring_buffer_commit then counts the bytes put there as held.
std::uint8_t* ring_buffer_write_area(ring_buffer_t* ring, std::uint32_t want, std::uint32_t* room);
void ring_buffer_commit(ring_buffer_t* ring, std::uint32_t count);
// Copies out and consumes up to `count` bytes.
std::uint32_t ring_buffer_read(ring_buffer_t* ring, std::uint8_t* destination, std::uint32_t count);
// The first `count` held bytes where they lie when they lie in one piece
// (not wrapped), for a reader that works on them in place and then skips
// them; null when fewer are held or they wrap.
const std::uint8_t* ring_buffer_peek(const ring_buffer_t* ring, std::uint32_t count);
// Discards up to `count` bytes.
std::uint32_t ring_buffer_skip(ring_buffer_t* ring, std::uint32_t count);

}  // namespace quon

#include "core/base/ring_buffer.h"

#include <sys/mman.h>

#include <cstring>

namespace quon {

namespace {

// Growing rings start here and double; at or below it they keep their
// memory when emptied, so ordinary traffic does not map and unmap.
constexpr std::uint32_t kGrowingMin = 64 * 1024;

// Mapped rather than taken from the heap, so that released memory goes
// back to the system at once whatever the allocator keeps.
std::uint8_t* map_storage(std::uint32_t size) {
  void* p = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  return p == MAP_FAILED ? nullptr : static_cast<std::uint8_t*>(p);
}

void unmap_storage(ring_buffer_t* ring) {
  if (ring->data != nullptr) ::munmap(ring->data, ring->capacity);
  ring->data = nullptr;
  ring->capacity = 0;
  ring->read_offset = 0;
}

// Moves the held bytes to the start of new storage of at least `needed`.
bool grow(ring_buffer_t* ring, std::uint32_t needed) {
  std::uint64_t size = ring->capacity < kGrowingMin ? kGrowingMin : ring->capacity;
  while (size < needed) size *= 2;
  if (size > ring->limit) size = ring->limit;
  std::uint8_t* bigger = map_storage(static_cast<std::uint32_t>(size));
  if (bigger == nullptr) return false;
  std::uint32_t held = ring->length;
  if (held > 0) {
    std::uint32_t first = ring->capacity - ring->read_offset;
    if (first > held) first = held;
    std::memcpy(bigger, ring->data + ring->read_offset, first);
    std::memcpy(bigger + first, ring->data, held - first);
  }
  unmap_storage(ring);
  ring->data = bigger;
  ring->capacity = static_cast<std::uint32_t>(size);
  ring->read_offset = 0;
  ring->length = held;
  return true;
}

}  // namespace

ring_buffer_t* ring_buffer_init_growing(ring_buffer_t* ring, std::uint32_t limit) {
  ring_buffer_init(ring, nullptr, 0);
  ring->limit = limit;
  return ring;
}

void ring_buffer_release(ring_buffer_t* ring) {
  if (ring->limit == 0) return;
  unmap_storage(ring);
  ring->length = 0;
}

void ring_buffer_trim(ring_buffer_t* ring) {
  if (ring->limit != 0 && ring->length == 0 && ring->capacity > kGrowingMin) unmap_storage(ring);
}

std::uint32_t ring_buffer_limit(const ring_buffer_t* ring) { return ring->limit != 0 ? ring->limit : ring->capacity; }

ring_buffer_t* ring_buffer_init(ring_buffer_t* ring, std::uint8_t* storage, std::uint32_t capacity) {
  ring->read_offset = 0;
  ring->length = 0;
  ring->capacity = capacity;
  ring->initialised = 1;
  ring->data = storage;
  ring->limit = 0;
  return ring;
}

std::uint32_t ring_buffer_length(const ring_buffer_t* ring) { return ring->length; }

std::uint32_t ring_buffer_space(const ring_buffer_t* ring) { return ring_buffer_limit(ring) - ring->length; }

std::uint32_t ring_buffer_write(ring_buffer_t* ring, const std::uint8_t* source, std::uint32_t count) {
  if (ring->limit != 0 && count > ring->capacity - ring->length) {
    std::uint32_t room = ring->limit - ring->length;
    grow(ring, ring->length + (count < room ? count : room));
  }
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

std::uint8_t* ring_buffer_write_area(ring_buffer_t* ring, std::uint32_t want, std::uint32_t* room) {
  *room = 0;
  // An empty ring takes the reader's bytes at its front, so that a frame
  // read into it lies in one piece and is worked on where it lies.
  if (ring->length == 0) ring->read_offset = 0;
  if (ring->limit != 0 && want > ring->capacity - ring->length) {
    std::uint32_t most = ring->limit - ring->length;
    grow(ring, ring->length + (want < most ? want : most));
  }
  if (ring->data == nullptr || ring->length == ring->capacity) return nullptr;
  std::uint32_t at = static_cast<std::uint32_t>(
      (static_cast<std::uint64_t>(ring->read_offset) + ring->length) % ring->capacity);
  // Up to the end of the storage, or up to the unread bytes when wrapped.
  std::uint32_t end = at >= ring->read_offset ? ring->capacity : ring->read_offset;
  std::uint32_t n = end - at;
  if (n > want) n = want;
  *room = n;
  return n == 0 ? nullptr : ring->data + at;
}

void ring_buffer_commit(ring_buffer_t* ring, std::uint32_t count) {
  std::uint32_t space = ring->capacity - ring->length;
  ring->length += count < space ? count : space;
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
  // An emptied ring keeps its storage until ring_buffer_trim: a stream of
  // large frames empties it at nearly every frame, and mapping it anew and
  // growing it again through each size cost more than the data's copies.
  return n;
}

}  // namespace

std::uint32_t ring_buffer_read(ring_buffer_t* ring, std::uint8_t* destination, std::uint32_t count) {
  return consume(ring, destination, count);
}

const std::uint8_t* ring_buffer_peek(const ring_buffer_t* ring, std::uint32_t count) {
  if (count > ring->length || ring->data == nullptr) return nullptr;
  if (static_cast<std::uint64_t>(ring->read_offset) + count > ring->capacity) return nullptr;
  return ring->data + ring->read_offset;
}

std::uint32_t ring_buffer_skip(ring_buffer_t* ring, std::uint32_t count) {
  return consume(ring, nullptr, count);
}

}  // namespace quon

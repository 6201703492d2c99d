// Every C++ allocation of a benchmark program counted as it is made and
// freed, for figures of the memory the program itself holds. The
// allocator's own figures cannot give them: glibc keeps freed blocks in
// per-thread caches that it still reports as in use (and SQLite and other C
// code allocate apart from these counts).
//
// This header replaces the program's global operator new and delete:
// include it in exactly one source file of a benchmark program.
#pragma once

#include <malloc.h>

#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <new>

namespace common::bench {

inline std::atomic<long long> g_counted_heap{0};

// The bytes this program's C++ allocations hold now.
inline double heap_in_use() { return static_cast<double>(g_counted_heap.load(std::memory_order_relaxed)); }

}  // namespace common::bench

void* operator new(std::size_t size) {
  void* p = std::malloc(size == 0 ? 1 : size);
  if (p == nullptr) throw std::bad_alloc();
  common::bench::g_counted_heap.fetch_add(static_cast<long long>(::malloc_usable_size(p)), std::memory_order_relaxed);
  return p;
}
void* operator new[](std::size_t size) { return ::operator new(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  try {
    return ::operator new(size);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}
void* operator new[](std::size_t size, const std::nothrow_t& tag) noexcept { return ::operator new(size, tag); }
void operator delete(void* p) noexcept {
  if (p == nullptr) return;
  common::bench::g_counted_heap.fetch_sub(static_cast<long long>(::malloc_usable_size(p)), std::memory_order_relaxed);
  std::free(p);
}
void operator delete[](void* p) noexcept { ::operator delete(p); }
void operator delete(void* p, std::size_t) noexcept { ::operator delete(p); }
void operator delete[](void* p, std::size_t) noexcept { ::operator delete(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { ::operator delete(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { ::operator delete(p); }

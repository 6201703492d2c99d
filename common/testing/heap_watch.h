// What the heap hands out while a piece of code runs, for tests that hold
// a parser or decoder to a memory budget. Seen only under AddressSanitizer,
// whose allocator takes hooks; elsewhere the figures are unknown (nullopt)
// and the test checks what it can without them.
#pragma once

#include <atomic>
#include <cstddef>
#include <functional>
#include <optional>

#if defined(__SANITIZE_ADDRESS__)
extern "C" int __sanitizer_install_malloc_and_free_hooks(void (*)(const volatile void*, std::size_t),
                                                         void (*)(const volatile void*));
extern "C" std::size_t __sanitizer_get_allocated_size(const volatile void*);
#endif

namespace common::testing {

#if defined(__SANITIZE_ADDRESS__)
namespace heap_watch_detail {
inline std::atomic<bool> counting{false};
inline std::atomic<std::size_t> counted{0};
// The heap's growth since counting began (frees of older blocks take it
// below zero), and the most it reached.
inline std::atomic<long long> held{0};
inline std::atomic<long long> most{0};
inline void on_malloc(const volatile void*, std::size_t size) {
  if (!counting.load(std::memory_order_relaxed)) return;
  counted.fetch_add(size, std::memory_order_relaxed);
  const long long now = held.fetch_add(static_cast<long long>(size), std::memory_order_relaxed) +
                        static_cast<long long>(size);
  long long seen = most.load(std::memory_order_relaxed);
  while (now > seen && !most.compare_exchange_weak(seen, now, std::memory_order_relaxed)) {
  }
}
inline void on_free(const volatile void* p) {
  if (p == nullptr || !counting.load(std::memory_order_relaxed)) return;
  held.fetch_sub(static_cast<long long>(__sanitizer_get_allocated_size(p)), std::memory_order_relaxed);
}
inline bool hook() {
  static const bool hooked = __sanitizer_install_malloc_and_free_hooks(on_malloc, on_free) != 0;
  return hooked;
}
}  // namespace heap_watch_detail
#endif

// The bytes the heap handed out (every allocation, freed or not, on any
// thread) while `run` ran: a bound on the most it held at once.
inline std::optional<std::size_t> heap_bytes_during(const std::function<void()>& run) {
#if defined(__SANITIZE_ADDRESS__)
  namespace d = heap_watch_detail;
  if (d::hook()) {
    d::counted = 0;
    d::counting = true;
    run();
    d::counting = false;
    return d::counted.load();
  }
#endif
  run();
  return std::nullopt;
}

// The most the heap held at once above what it held when `run` began
// (blocks handed out and not yet given back, on any thread).
inline std::optional<std::size_t> heap_peak_during(const std::function<void()>& run) {
#if defined(__SANITIZE_ADDRESS__)
  namespace d = heap_watch_detail;
  if (d::hook()) {
    d::held = 0;
    d::most = 0;
    d::counting = true;
    run();
    d::counting = false;
    return static_cast<std::size_t>(d::most.load());
  }
#endif
  run();
  return std::nullopt;
}

}  // namespace common::testing

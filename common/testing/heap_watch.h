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
#endif

namespace common::testing {

#if defined(__SANITIZE_ADDRESS__)
namespace heap_watch_detail {
inline std::atomic<bool> counting{false};
inline std::atomic<std::size_t> counted{0};
inline void on_malloc(const volatile void*, std::size_t size) {
  if (counting.load(std::memory_order_relaxed)) counted.fetch_add(size, std::memory_order_relaxed);
}
inline void on_free(const volatile void*) {}
}  // namespace heap_watch_detail
#endif

// The bytes the heap handed out (every allocation, freed or not, on any
// thread) while `run` ran: a bound on the most it held at once.
inline std::optional<std::size_t> heap_bytes_during(const std::function<void()>& run) {
#if defined(__SANITIZE_ADDRESS__)
  namespace d = heap_watch_detail;
  static const bool hooked = __sanitizer_install_malloc_and_free_hooks(d::on_malloc, d::on_free) != 0;
  if (hooked) {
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

}  // namespace common::testing

/*
 * Reads wall time through one process-wide function pointer, which when null gives way to the
 * system's real-time clock.
 */
#include "core/base/clock.h"

#include <ctime>

namespace quon {

namespace {

std::uint64_t system_clock_ms() {
  timespec ts{};
  ::clock_gettime(CLOCK_REALTIME, &ts);
  // 2 s and 345678901 ns give 2345: the rest of a millisecond is cut, not rounded.
  return static_cast<std::uint64_t>(ts.tv_sec) * 1000u + static_cast<std::uint64_t>(ts.tv_nsec) / 1000000u;
}

quon_wall_clock_fn g_clock = nullptr;

}  // namespace

quon_wall_clock_fn quon_clock_set(quon_wall_clock_fn fn) {
  quon_wall_clock_fn previous = g_clock;
  g_clock = fn;
  return previous;
}

std::uint64_t quon_clock_now_ms() { return g_clock != nullptr ? g_clock() : system_clock_ms(); }

std::uint32_t quon_clock_now_unix() { return static_cast<std::uint32_t>(quon_clock_now_ms() / 1000u); }

}  // namespace quon

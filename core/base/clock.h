// The core's wall clock: milliseconds since the Unix epoch.
//
// The seconds counter (core/base/timer.h) measures the core's own uptime; the
// few things that carry calendar time (the creation time in an identity's
// genesis, the created and updated stamps of stored requests) read this
// clock instead. It is process-wide like the other platform hooks, so a
// test can install a clock of its own.
#pragma once

#include <cstdint>

namespace quon {

using quon_wall_clock_fn = std::uint64_t (*)();

// Installs `fn` (null restores the system clock); returns the previous one.
quon_wall_clock_fn quon_clock_set(quon_wall_clock_fn fn);
std::uint64_t quon_clock_now_ms();
// Whole seconds, kept in 32 bits as the core's records store them.
std::uint32_t quon_clock_now_unix();

}  // namespace quon

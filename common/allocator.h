// How a program's allocator keeps the memory it frees: the settings the
// app programs start with (quon-core sets its own in its main).
//
// glibc hands the free memory at the top of a thread's heap back to the
// system once it passes the trim threshold, which starts at 128 KiB and
// rises only after a block that had a mapping of its own is freed. A
// download's frames of 64 KiB are made on one thread and freed on another,
// each free landing at the top of the heap that made the frame: until some
// large block happened to be freed, a process gave those pages back and
// faulted them in again frame after frame (madvise, and the TLB shoot-downs
// it sends to every core the process runs on), and its first download ran
// at a tenth of the speed of the next. Fixed thresholds make every download
// the same.
#pragma once

#include <cstddef>

namespace common {

// Blocks below this size come from the heaps rather than from mappings of
// their own: an RPC frame (at most 4 MiB) and its decoded copy among them.
inline constexpr std::size_t kAllocatorMmapThreshold = std::size_t{8} << 20;
// The free memory a heap keeps at its top before it hands the rest back:
// where glibc's own moving threshold stands once a frame of 4 MiB has been
// freed, so a process that carried such a frame keeps no more than before.
// The cost: each thread's heap that once held more keeps up to this much
// for its next use.
inline constexpr std::size_t kAllocatorTrimThreshold = std::size_t{8} << 20;

// Sets both thresholds, which also stops glibc from moving them. Called
// first thing in main, before any thread starts.
void keep_freed_memory();

}  // namespace common

/*
 * Applies the header's two byte limits to glibc malloc for the whole process.
 */
#include "common/allocator.h"

#include <malloc.h>

namespace common {

void keep_freed_memory() {
  ::mallopt(M_MMAP_THRESHOLD, static_cast<int>(kAllocatorMmapThreshold));
  ::mallopt(M_TRIM_THRESHOLD, static_cast<int>(kAllocatorTrimThreshold));
}

}  // namespace common

// The standalone Quon core: the command line goes to the core's entry, and
// its result is the process's exit status.
#include <malloc.h>

#include "core/core_app.h"

int main(int argc, char** argv) {
  // Messages between apps and peers pass through buffers of up to a few MiB
  // that are allocated and freed per message. glibc would serve each from
  // fresh mmap'd or brk-grown pages and hand them back on free, so every
  // message paid page faults on first touch; keeping them in the heap lets
  // the next message reuse warm pages.
  mallopt(M_MMAP_THRESHOLD, 16 << 20);
  mallopt(M_TRIM_THRESHOLD, 64 << 20);
  return quon::quon_core_app_run(argc, argv);
}

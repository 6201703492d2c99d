// The standalone Quon core: the command line goes to the core's entry, and
// its result is the process's exit status.
#include <malloc.h>
#include <signal.h>

#include <atomic>

#include "core/core_app.h"

namespace {

std::atomic<bool> g_stop{false};

void request_stop(int) { g_stop.store(true); }

// SIGTERM and SIGHUP (and SIGINT unless whoever started the core ignores
// it) end the loop, so the core closes what it opened and removes the
// socket it made instead of leaving it behind.
void handle_stop_signals() {
  struct sigaction action{};
  action.sa_handler = request_stop;
  sigemptyset(&action.sa_mask);
  ::sigaction(SIGTERM, &action, nullptr);
  ::sigaction(SIGHUP, &action, nullptr);
  struct sigaction current{};
  if (::sigaction(SIGINT, nullptr, &current) == 0 && current.sa_handler != SIG_IGN) {
    ::sigaction(SIGINT, &action, nullptr);
  }
}

}  // namespace

int main(int argc, char** argv) {
  // Messages between apps and peers pass through buffers of up to a few MiB
  // that are allocated and freed per message. glibc would serve each from
  // fresh mmap'd or brk-grown pages and hand them back on free, so every
  // message paid page faults on first touch; keeping them in the heap lets
  // the next message reuse warm pages.
  mallopt(M_MMAP_THRESHOLD, 16 << 20);
  mallopt(M_TRIM_THRESHOLD, 64 << 20);
  handle_stop_signals();
  return quon::quon_core_app_run_until(argc, argv, &g_stop);
}

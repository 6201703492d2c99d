/*
 * Supplies the waits on the system's steady clock and one shared instance of it. The stoppable
 * waits nap for at most 100 ms at a time and test an atomic flag between naps, as setting the flag
 * wakes no one. With a descriptor the nap is a poll, so input ends it at once.
 */
#include "sdk/clock.h"

#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <thread>

namespace sdk {

namespace {

class SteadyClock final : public Clock {
 public:
  time_point now() const override { return std::chrono::steady_clock::now(); }

  void wait_until(std::condition_variable& cv, std::unique_lock<std::mutex>& lock,
                  time_point deadline) const override {
    cv.wait_until(lock, deadline);
  }

  bool wait_unless_stopped(duration delay, const std::atomic<bool>& stop) const override {
    // Sleeping in short steps keeps a dropped connection from waiting out a
    // whole back-off period.
    constexpr duration kStep = std::chrono::milliseconds(100);
    const time_point end = now() + delay;
    for (;;) {
      if (stop.load()) return false;
      time_point t = now();
      if (t >= end) return true;
      // A delay of 250 ms sleeps about 100, 100 and 50 ms, testing the flag before each.
      std::this_thread::sleep_for(std::min(kStep, end - t));
    }
  }

  WaitEnd wait_unless_woken(duration delay, const std::atomic<bool>& stop, int fd,
                            const std::function<bool()>& woken) const override {
    if (fd < 0) return wait_unless_stopped(delay, stop) ? WaitEnd::Elapsed : WaitEnd::Stopped;
    constexpr duration kStep = std::chrono::milliseconds(100);
    const time_point end = now() + delay;
    for (;;) {
      if (stop.load()) return WaitEnd::Stopped;
      time_point t = now();
      if (t >= end) return WaitEnd::Elapsed;
      // Rounded up, so the last step does not spin on a zero timeout.
      const auto step = std::chrono::ceil<std::chrono::milliseconds>(std::min(kStep, end - t));
      pollfd p{fd, POLLIN, 0};
      const int rc = ::poll(&p, 1, static_cast<int>(step.count()));
      // Input that `woken` turns down does not end the wait; the loop goes on with what is left of
      // the delay.
      if (rc > 0 && woken()) return WaitEnd::Woken;
      // A failed poll returns at once, so this sleep keeps the loop from spinning; an interrupted
      // one is simply retried.
      if (rc < 0 && errno != EINTR) std::this_thread::sleep_for(step);
    }
  }
};

}  // namespace

Clock::WaitEnd Clock::wait_unless_woken(duration delay, const std::atomic<bool>& stop, int,
                                        const std::function<bool()>&) const {
  return wait_unless_stopped(delay, stop) ? WaitEnd::Elapsed : WaitEnd::Stopped;
}

std::shared_ptr<const Clock> system_clock() {
  static const auto clock = std::make_shared<const SteadyClock>();
  return clock;
}

}  // namespace sdk

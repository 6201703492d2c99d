#include "sdk/clock.h"

#include <algorithm>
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
      std::this_thread::sleep_for(std::min(kStep, end - t));
    }
  }
};

}  // namespace

std::shared_ptr<const Clock> system_clock() {
  static const auto clock = std::make_shared<const SteadyClock>();
  return clock;
}

}  // namespace sdk

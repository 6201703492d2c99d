// The monotonic clock behind the SDK's timers: the 15-second limit of a call
// and the back-off between reconnection attempts. Production code uses the
// system's steady clock; tests hand in a clock they advance themselves.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>

namespace sdk {

class Clock {
 public:
  using duration = std::chrono::steady_clock::duration;
  using time_point = std::chrono::steady_clock::time_point;

  virtual ~Clock() = default;

  virtual time_point now() const = 0;

  // Waits on `cv` (with `lock` held, as condition_variable::wait_until does)
  // until it is notified or `deadline` on this clock has passed. May return
  // early without either; callers test their condition again.
  virtual void wait_until(std::condition_variable& cv, std::unique_lock<std::mutex>& lock,
                          time_point deadline) const = 0;

  // Waits `delay` on this clock, ending early once `stop` is set. True when
  // the whole delay passed, false when `stop` ended it.
  virtual bool wait_unless_stopped(duration delay, const std::atomic<bool>& stop) const = 0;

  // Waits as wait_unless_stopped does, and ends early too when `fd` becomes
  // readable and `woken` (which reads it) says the awaited event came. This
  // default watches nothing: a clock that can wait on a descriptor overrides
  // it.
  enum class WaitEnd { Elapsed, Stopped, Woken };
  virtual WaitEnd wait_unless_woken(duration delay, const std::atomic<bool>& stop, int fd,
                                    const std::function<bool()>& woken) const;
};

// The steady clock; a stopped wait is noticed within 100 milliseconds.
std::shared_ptr<const Clock> system_clock();

}  // namespace sdk

/*
 * Provides a clock moved by the test, an in-memory link between an Rpc and a Server, and text
 * helpers. A back-off wait appends its delay to waits_, takes the new count as its ticket and
 * blocks until released_ reaches it; it then moves now_ on by its delay. The link works by direct
 * calls: a client frame is recorded and parsed by the server, and a reply is recorded and handed
 * to the Rpc. Each object guards its records with its own mutex and notifies its condition
 * variable when a wait or frame is added, which the wait_for functions rely on.
 */
#include "sdk/tests/test_util.h"

#include <poll.h>

#include "common/hex.h"

namespace sdk::testing {

std::string hex(const std::vector<std::uint8_t>& bytes) { return common::hex_encode(bytes); }

// Bad hex fails the test and returns an empty vector.
std::vector<std::uint8_t> unhex(const std::string& text) {
  std::string compact;
  for (char c : text) {
    if (c != ' ') compact.push_back(c);
  }
  auto bytes = common::hex_decode(compact);
  EXPECT_TRUE(bytes.has_value()) << text;
  return bytes.value_or(std::vector<std::uint8_t>{});
}

std::string diag(const cb::Value& v) { return cb::diagnostic(v); }

// ---- FakeClock -----------------------------------------------------------

Clock::time_point FakeClock::now() const {
  std::lock_guard lock(mutex_);
  return now_;
}

// The deadline is ignored, so returning does not mean it has passed; the caller must check now()
// again. The clock's own mutex is released before the pause on the caller's lock.
void FakeClock::wait_until(std::condition_variable& cv, std::unique_lock<std::mutex>& lock, time_point) const {
  {
    std::lock_guard own(mutex_);
    ++wait_calls_;
  }
  cv_.notify_all();
  // The waiter looks at the fake time again after a short real pause.
  cv.wait_for(lock, std::chrono::milliseconds(1));
}

bool FakeClock::wait_unless_stopped(duration delay, const std::atomic<bool>& stop) const {
  std::unique_lock lock(mutex_);
  waits_.push_back(delay);
  // Tickets start at 1: with two waits and released_ at 1, the first goes on and the second stays
  // blocked.
  std::size_t mine = waits_.size();
  cv_.notify_all();
  while (released_ < mine) {
    if (stop.load()) return false;
    // Setting stop does not notify cv_, so the short timeout is what gets it noticed.
    cv_.wait_for(lock, std::chrono::milliseconds(1));
  }
  now_ += delay;
  return true;
}

Clock::WaitEnd FakeClock::wait_unless_woken(duration delay, const std::atomic<bool>& stop, int fd,
                                            const std::function<bool()>& woken) const {
  std::unique_lock lock(mutex_);
  waits_.push_back(delay);
  std::size_t mine = waits_.size();
  cv_.notify_all();
  while (released_ < mine) {
    if (stop.load()) return WaitEnd::Stopped;
    pollfd p{fd, POLLIN, 0};
    // The zero timeout keeps poll from blocking. woken runs with mutex_ held, so it must not call
    // back into this clock.
    if (descriptors_wake_ && fd >= 0 && ::poll(&p, 1, 0) > 0 && woken()) {
      // Uses up this wait's ticket, so the next wait still needs a release of its own. now_ stays
      // put, since the delay did not elapse.
      released_ = mine;
      return WaitEnd::Woken;
    }
    cv_.wait_for(lock, std::chrono::milliseconds(1));
  }
  now_ += delay;
  return WaitEnd::Elapsed;
}

void FakeClock::advance(duration d) {
  std::lock_guard lock(mutex_);
  now_ += d;
}

int FakeClock::wait_calls() const {
  std::lock_guard lock(mutex_);
  return wait_calls_;
}

std::vector<double> FakeClock::waits() const {
  std::lock_guard lock(mutex_);
  std::vector<double> out;
  for (auto d : waits_) out.push_back(std::chrono::duration<double>(d).count());
  return out;
}

bool FakeClock::wait_for_waits(std::size_t n) const {
  std::unique_lock lock(mutex_);
  return cv_.wait_for(lock, std::chrono::seconds(120), [&] { return waits_.size() >= n; });
}

bool FakeClock::wait_for_wait_calls(int n) const {
  std::unique_lock lock(mutex_);
  return cv_.wait_for(lock, std::chrono::seconds(120), [&] { return wait_calls_ >= n; });
}

void FakeClock::release_one() {
  std::lock_guard lock(mutex_);
  ++released_;
  cv_.notify_all();
}

// ---- Wire ----------------------------------------------------------------

Wire::Wire(std::shared_ptr<const Clock> clock) {
  session = server->open();
  // The lambda captures this and reads rpc only when a reply is sent, after the constructor has
  // set it.
  reply_sender = std::make_shared<const ReplySender>([this](const cb::Value& frame) -> RpcResult<void> {
    record("<", frame);
    rpc->handle_frame(frame);
    return {};
  });
  rpc = Rpc::with_sender(
      [this](const cb::Value& frame) -> RpcResult<void> {
        // Recording first keeps a request ahead of its reply in the list. record has dropped the
        // mutex by the time the server runs, so a reply sent from within this call can be recorded
        // too.
        record(">", frame);
        server->parse_with_bulk(frame, reply_sender, nullptr, session);
        return {};
      },
      std::move(clock));
}

void Wire::record(const char* dir, const cb::Value& frame) {
  std::lock_guard lock(mutex_);
  frames_.push_back(std::string(dir) + " " + diag(frame));
  bytes_.push_back(std::string(dir) + " " + hex(cb::encode(frame)));
  cv_.notify_all();
}

std::vector<std::string> Wire::frames() const {
  std::lock_guard lock(mutex_);
  return frames_;
}

std::vector<std::string> Wire::bytes() const {
  std::lock_guard lock(mutex_);
  return bytes_;
}

void Wire::clear() {
  std::lock_guard lock(mutex_);
  frames_.clear();
  bytes_.clear();
}

bool Wire::wait_frames(std::size_t n) {
  std::unique_lock lock(mutex_);
  return cv_.wait_for(lock, std::chrono::seconds(120), [&] { return frames_.size() >= n; });
}

}  // namespace sdk::testing

// Test support for the SDK: a clock the test advances, an Rpc wired to a
// Server in memory with every frame recorded, and byte helpers.
#pragma once

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <optional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/cbor.h"
#include "common/testing/eventually.h"
#include "sdk/app.h"
#include "sdk/clock.h"
#include "sdk/rpc.h"
#include "sdk/rpc_server.h"

namespace sdk::testing {

namespace cb = common::cbor;

std::string hex(const std::vector<std::uint8_t>& bytes);
// Bytes from hex text; spaces are ignored.
std::vector<std::uint8_t> unhex(const std::string& text);
std::string diag(const cb::Value& v);

using common::testing::eventually;

// What on_login hears, with a way to wait for it.
struct Logins {
  struct State {
    std::mutex mutex;
    std::condition_variable cv;
    std::vector<std::string> seen;
  };
  std::shared_ptr<State> state = std::make_shared<State>();
  std::shared_ptr<const LoginCallback> callback =
      std::make_shared<const LoginCallback>([s = state](const LoginState& l) {
        std::lock_guard lock(s->mutex);
        switch (l.kind) {
          case LoginState::Kind::Pending: s->seen.push_back("pending"); break;
          case LoginState::Kind::Approved: s->seen.push_back("approved"); break;
          case LoginState::Kind::Denied: s->seen.push_back("denied: " + l.explanation); break;
          case LoginState::Kind::CoreKeyChanged: s->seen.push_back("core key changed"); break;
        }
        s->cv.notify_all();
      });
  std::vector<std::string> seen() const {
    std::lock_guard lock(state->mutex);
    return state->seen;
  }
  bool wait(std::size_t n) const {
    std::unique_lock lock(state->mutex);
    return state->cv.wait_for(lock, std::chrono::seconds(10), [&] { return state->seen.size() >= n; });
  }
};

// The app's next event, or none within two minutes.
inline std::optional<AppEvent> next_event(App& app) {
  return app.events().recv_until(*system_clock(), std::chrono::steady_clock::now() + std::chrono::minutes(2)).item;
}

// The stream a socket connection starts from: one end of a pair whose other
// end is already closed, so the reader dials at once.
inline int placeholder() {
  int fds[2];
  EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  ::close(fds[1]);
  return fds[0];
}

// A clock that moves only when the test says so. Back-off waits are recorded
// and each blocks until the test releases it (or the waiter is stopped).
class FakeClock final : public Clock {
 public:
  time_point now() const override;
  void wait_until(std::condition_variable& cv, std::unique_lock<std::mutex>& lock,
                  time_point deadline) const override;
  bool wait_unless_stopped(duration delay, const std::atomic<bool>& stop) const override;
  // Recorded and released as wait_unless_stopped; once descriptors_wake()
  // was called it also ends, counted as released, when `fd` is readable and
  // `woken` says so.
  WaitEnd wait_unless_woken(duration delay, const std::atomic<bool>& stop, int fd,
                            const std::function<bool()>& woken) const override;
  void descriptors_wake() { descriptors_wake_ = true; }

  void advance(duration d);
  // How often wait_until was entered: a caller has computed its deadline.
  int wait_calls() const;
  // The back-off waits asked for so far, in seconds.
  std::vector<double> waits() const;
  // Waits (with a real deadline) until n back-off waits were asked for.
  bool wait_for_waits(std::size_t n) const;
  // Waits until wait_until has been entered at least n times.
  bool wait_for_wait_calls(int n) const;
  // Lets the oldest blocked back-off wait finish.
  void release_one();

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable cv_;
  mutable time_point now_ = time_point() + std::chrono::hours(1);
  mutable int wait_calls_ = 0;
  mutable std::vector<duration> waits_;
  mutable std::size_t released_ = 0;
  std::atomic<bool> descriptors_wake_{false};
};

// An Rpc wired to a Server in memory, through one session. Every frame is
// recorded as "> diag" (client to server) or "< diag" (server to client),
// and its encoding as hex.
class Wire {
 public:
  explicit Wire(std::shared_ptr<const Clock> clock = nullptr);

  std::shared_ptr<Server> server = Server::create();
  std::uint64_t session = 0;
  std::shared_ptr<Rpc> rpc;

  std::vector<std::string> frames() const;
  std::vector<std::string> bytes() const;
  void clear();
  // Waits for at least n frames to have been recorded.
  bool wait_frames(std::size_t n);
  // The reply sender of the session (what the server answers through).
  std::shared_ptr<const ReplySender> reply_sender;

 private:
  void record(const char* dir, const cb::Value& frame);
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<std::string> frames_;
  std::vector<std::string> bytes_;
};

}  // namespace sdk::testing

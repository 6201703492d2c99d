// What the app host's tests share: scratch directories, environment
// variables set for one test, a session on an RPC server whose frames are
// recorded, and a wait with a deadline.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app-base/signal_bus.h"
#include "common/cbor.h"
#include "common/testing/eventually.h"
#include "core-runner/tests/support.h"
#include "sdk/rpc_server.h"

namespace app_base::testing {

namespace cb = common::cbor;

using common::testing::eventually;

// The app name the tests' hosts and cores know.
inline constexpr char kApp[] = "ostrel-test";

// Waits (deadline `limit`) until `done` holds, checking it once now and again
// each time `bus` emits a signal: a render ("document.changed"), a peer
// coming or going, a sync run ending. For state that changes only with a
// signal on that bus; false when it never held.
inline bool until_signalled(SignalBus& bus, const std::function<bool()>& done,
                            std::chrono::milliseconds limit = std::chrono::seconds(120)) {
  struct Signals {
    std::mutex mutex;
    std::condition_variable cv;
    std::uint64_t count = 0;
  };
  auto signals = std::make_shared<Signals>();
  bus.add_listener([signals](std::string_view, std::span<const cb::Value>) {
    std::lock_guard lock(signals->mutex);
    ++signals->count;
    signals->cv.notify_all();
  });
  const auto end = std::chrono::steady_clock::now() + limit;
  for (;;) {
    std::uint64_t seen;
    {
      std::lock_guard lock(signals->mutex);
      seen = signals->count;
    }
    if (done()) return true;
    std::unique_lock lock(signals->mutex);
    if (!signals->cv.wait_until(lock, end, [&] { return signals->count != seen; })) return done();
  }
}

// A directory of the test's own, removed with everything in it.
using core_runner::testing::ScratchDir;

// Sets (or, with null, unsets) a variable until the end of the scope.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = ::getenv(name)) old_ = old;
    if (value != nullptr) {
      ::setenv(name, value, 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  const char* name_;
  std::optional<std::string> old_;
};

// One session of a server whose answer frames are kept, in diagnostic
// notation, in the order they were sent.
class Session {
 public:
  // The channel's record is shared with the sender, which a server or a
  // bus may still hold (and call from another thread) after the session
  // object is gone.
  explicit Session(std::shared_ptr<sdk::Server> server)
      : server_(std::move(server)), id_(server_->open()), channel_(std::make_shared<Channel>()) {
    sender_ = std::make_shared<const sdk::ReplySender>(
        [channel = channel_](const cb::Value& frame) -> sdk::RpcResult<void> {
          std::lock_guard lock(channel->mutex);
          if (channel->refuse) return std::unexpected(sdk::RpcError::io("channel closed"));
          channel->frames.push_back(cb::diagnostic(frame));
          channel->cv.notify_all();
          return {};
        });
  }
  ~Session() { server_->close(id_); }
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  void call(std::uint64_t id, std::string_view op, cb::Value args = cb::Value(cb::Array{})) {
    send(cb::Value(cb::Map{{"op", op}, {"args", std::move(args)}, {"id", id}}));
  }
  void send(const cb::Value& frame) { server_->parse_with_bulk(frame, sender_, nullptr, id_); }
  void close() { server_->close(id_); }
  // From now on the channel refuses every frame, as a closed page's would.
  void refuse() {
    std::lock_guard lock(channel_->mutex);
    channel_->refuse = true;
  }

  std::vector<std::string> frames() const {
    std::lock_guard lock(channel_->mutex);
    return channel_->frames;
  }
  bool wait_frames(std::size_t n, std::chrono::milliseconds limit = std::chrono::seconds(120)) const {
    std::unique_lock lock(channel_->mutex);
    return channel_->cv.wait_for(lock, limit, [&] { return channel_->frames.size() >= n; });
  }

 private:
  struct Channel {
    std::mutex mutex;
    std::condition_variable cv;
    std::vector<std::string> frames;
    bool refuse = false;
  };

  std::shared_ptr<sdk::Server> server_;
  std::uint64_t id_;
  std::shared_ptr<Channel> channel_;
  std::shared_ptr<const sdk::ReplySender> sender_;
};

}  // namespace app_base::testing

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

#include "common/cbor.h"
#include "core-runner/tests/support.h"
#include "sdk/rpc_server.h"

namespace app_base::testing {

namespace cb = common::cbor;

// Waits (with a real deadline) until `done` holds; false when it never did.
inline bool eventually(const std::function<bool()>& done,
                       std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::yield();
  }
  return true;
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
  explicit Session(std::shared_ptr<sdk::Server> server) : server_(std::move(server)), id_(server_->open()) {
    sender_ = std::make_shared<const sdk::ReplySender>([this](const cb::Value& frame) -> sdk::RpcResult<void> {
      std::lock_guard lock(mutex_);
      if (refuse_) return std::unexpected(sdk::RpcError::io("channel closed"));
      frames_.push_back(cb::diagnostic(frame));
      cv_.notify_all();
      return {};
    });
  }

  void call(std::uint64_t id, std::string_view op, cb::Value args = cb::Value(cb::Array{})) {
    send(cb::Value(cb::Map{{"op", op}, {"args", std::move(args)}, {"id", id}}));
  }
  void send(const cb::Value& frame) { server_->parse_with_bulk(frame, sender_, nullptr, id_); }
  void close() { server_->close(id_); }
  // From now on the channel refuses every frame, as a closed page's would.
  void refuse() {
    std::lock_guard lock(mutex_);
    refuse_ = true;
  }

  std::vector<std::string> frames() const {
    std::lock_guard lock(mutex_);
    return frames_;
  }
  bool wait_frames(std::size_t n, std::chrono::milliseconds limit = std::chrono::seconds(10)) const {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, limit, [&] { return frames_.size() >= n; });
  }

 private:
  std::shared_ptr<sdk::Server> server_;
  std::uint64_t id_;
  std::shared_ptr<const sdk::ReplySender> sender_;
  mutable std::mutex mutex_;
  mutable std::condition_variable cv_;
  std::vector<std::string> frames_;
  bool refuse_ = false;
};

}  // namespace app_base::testing

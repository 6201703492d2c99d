// What the transfer tests share: a clock that moves when the test says, a
// recorder of bus signals, a blob store in a scratch directory, and peers in
// memory (a client Rpc wired to a Server, or to a script).
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app-base/signal_bus.h"
#include "app-base/tests/support.h"
#include "backend/files/blob_store.h"
#include "common/cbor.h"
#include "common/crypto.h"
#include "common/hex.h"
#include "sdk/clock.h"
#include "sdk/ops.h"
#include "sdk/rpc.h"
#include "sdk/rpc_server.h"

namespace ostrel_backend::transfer::testing {

namespace cb = common::cbor;
using cb::Array;
using cb::Map;
using cb::Value;
using namespace std::chrono_literals;

// Real waits here are bounded by this; anything longer is a failure.
inline constexpr auto kDeadline = std::chrono::seconds(120);

// Time stands still until advance(). Waits on a condition variable look
// again every millisecond of real time; sleeps end once enough fake time
// has passed.
class FakeClock final : public sdk::Clock {
 public:
  time_point now() const override {
    std::lock_guard lock(mutex_);
    return now_;
  }
  void wait_until(std::condition_variable& cv, std::unique_lock<std::mutex>& lock,
                  time_point deadline) const override {
    (void)deadline;
    waits_.fetch_add(1);
    cv.wait_for(lock, 1ms);
  }
  bool wait_unless_stopped(duration delay, const std::atomic<bool>& stop) const override {
    std::unique_lock lock(mutex_);
    const time_point end = now_ + delay;
    ++sleepers_;
    cv_.notify_all();
    cv_.wait(lock, [&] { return now_ >= end || stop.load(); });
    --sleepers_;
    cv_.notify_all();
    return now_ >= end;
  }
  void advance(duration d) {
    {
      std::lock_guard lock(mutex_);
      now_ += d;
    }
    cv_.notify_all();
  }
  // How many threads sleep in wait_unless_stopped now.
  int sleepers() const {
    std::lock_guard lock(mutex_);
    return sleepers_;
  }
  // Waits (really) until exactly n threads sleep.
  bool wait_sleepers(int n) const {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, kDeadline, [&] { return sleepers_ == n; });
  }
  // Waits (really) until some thread waits on a deadline at least n more
  // times than `since`.
  bool wait_waits(int since, int n = 2) const {
    return app_base::testing::eventually([&] { return waits_.load() >= since + n; });
  }
  int waits() const { return waits_.load(); }

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable cv_;
  time_point now_ = time_point() + std::chrono::hours(1);
  mutable int sleepers_ = 0;
  mutable std::atomic<int> waits_{0};
};

// Every signal of a bus, in order.
class Signals {
 public:
  explicit Signals(app_base::SignalBus& bus) : state_(std::make_shared<State>()) {
    bus.add_listener([state = state_](std::string_view name, std::span<const Value> args) {
      std::lock_guard lock(state->mutex);
      state->seen.push_back({std::string(name), Array(args.begin(), args.end())});
      state->cv.notify_all();
    });
  }
  struct Seen {
    std::string name;
    Array args;
  };
  std::vector<Seen> all() const {
    std::lock_guard lock(state_->mutex);
    return state_->seen;
  }
  std::vector<Seen> named(std::string_view name) const {
    std::vector<Seen> out;
    for (Seen& s : all()) {
      if (s.name == name) out.push_back(std::move(s));
    }
    return out;
  }
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (const Seen& s : all()) out.push_back(s.name);
    return out;
  }
  // Waits until `count` signals of that name were seen.
  bool wait_for(std::string_view name, std::size_t count = 1) const {
    std::unique_lock lock(state_->mutex);
    return state_->cv.wait_for(lock, kDeadline, [&] {
      std::size_t n = 0;
      for (const Seen& s : state_->seen) n += s.name == name ? 1 : 0;
      return n >= count;
    });
  }

 private:
  struct State {
    std::mutex mutex;
    std::condition_variable cv;
    std::vector<Seen> seen;
  };
  std::shared_ptr<State> state_;
};

// A blob store under a scratch directory of its own.
struct StoreFixture {
  app_base::testing::ScratchDir scratch;
  std::shared_ptr<backend::files::BlobStore> store;

  StoreFixture() {
    std::array<std::uint8_t, 32> key{};
    key.fill(0x5a);
    auto made = backend::files::BlobStore::create(scratch / "files", key);
    EXPECT_TRUE(made.has_value()) << made.error();
    store = std::move(*made);
  }
  // Stores `bytes` and returns the content hash (lower-case hex).
  std::string put(const cb::Bytes& bytes, std::string_view name = "f.bin", std::string_view type = "application/x-test") {
    auto meta = store->ingest_bytes(bytes, name, type);
    EXPECT_TRUE(meta.has_value()) << meta.error();
    return meta ? meta->hash : std::string();
  }
};

inline std::string sha256_hex(const cb::Bytes& bytes) {
  return common::hex_encode(common::crypto::sha256(bytes));
}

inline cb::Bytes pattern(std::size_t n, std::uint8_t seed = 1) {
  cb::Bytes out(n);
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<std::uint8_t>(i * 31 + seed + (i >> 8));
  return out;
}

inline sdk::Peer peer_named(std::uint8_t n) {
  sdk::Peer peer;
  peer.luid = cb::Bytes(32, 0x01);
  peer.ruid = cb::Bytes(32, n);
  peer.rhid = cb::Bytes(32, static_cast<std::uint8_t>(n + 1));
  peer.rsid = cb::Bytes(32, static_cast<std::uint8_t>(n + 2));
  peer.protocol = "ostrel";
  return peer;
}

// A client Rpc whose requests reach `server` in memory, on one session;
// the server's answers come back on the calling thread.
struct MemoryLink {
  std::shared_ptr<sdk::Server> server;
  std::uint64_t session = 0;
  std::shared_ptr<sdk::Rpc> rpc;

  explicit MemoryLink(std::shared_ptr<sdk::Server> s) : server(std::move(s)), session(server->open()) {
    auto back = std::make_shared<std::weak_ptr<sdk::Rpc>>();
    auto reply = std::make_shared<const sdk::ReplySender>([back](const Value& frame) -> sdk::RpcResult<void> {
      if (auto rpc = back->lock()) rpc->handle_frame(frame);
      return {};
    });
    rpc = sdk::Rpc::with_sender([server = server, reply, session = session](const Value& frame) -> sdk::RpcResult<void> {
      server->parse_with_bulk(frame, reply, nullptr, session);
      return {};
    });
    *back = rpc;
  }
};

// A peer whose answers a test writes: `on_request` sees every request
// (id, op, args) and may answer at once through `rpc` or later.
struct ScriptedPeer {
  struct Request {
    std::uint64_t id;
    std::string op;
    Value args;
  };
  std::function<void(ScriptedPeer&, const Request&)> on_request;
  std::shared_ptr<sdk::Rpc> rpc;
  std::mutex mutex;
  std::condition_variable cv;
  std::vector<Request> requests;
  std::vector<std::uint64_t> cancelled;

  static std::shared_ptr<ScriptedPeer> create(std::function<void(ScriptedPeer&, const Request&)> script) {
    auto peer = std::make_shared<ScriptedPeer>();
    peer->on_request = std::move(script);
    std::weak_ptr<ScriptedPeer> weak = peer;
    peer->rpc = sdk::Rpc::with_sender([weak](const Value& frame) -> sdk::RpcResult<void> {
      auto self = weak.lock();
      if (!self) return std::unexpected(sdk::RpcError::disconnected());
      if (const Value* end = frame.find("end")) {
        std::lock_guard lock(self->mutex);
        self->cancelled.push_back(*end->if_u64());
        self->cv.notify_all();
        return {};
      }
      Request request{*frame.find("id")->if_u64(), frame.find("op")->as_text(), *frame.find("args")};
      {
        std::lock_guard lock(self->mutex);
        self->requests.push_back(request);
        self->cv.notify_all();
      }
      if (self->on_request) self->on_request(*self, request);
      return {};
    });
    return peer;
  }
  void sig(std::uint64_t id, Value data) { rpc->handle_frame(Value(Map{{"sig", id}, {"data", std::move(data)}})); }
  void fin(std::uint64_t id) { rpc->handle_frame(Value(Map{{"fin", id}})); }
  void err(std::uint64_t id, std::int64_t code, std::string msg) {
    rpc->handle_frame(Value(Map{{"err", id}, {"data", Map{{"code", code}, {"msg", std::move(msg)}}}}));
  }
  bool wait_requests(std::size_t n) {
    std::unique_lock lock(mutex);
    return cv.wait_for(lock, kDeadline, [&] { return requests.size() >= n; });
  }
};

// A file access that lets every caller have every file.
inline std::function<bool(const sdk::Peer&, const std::string&)> anyone() {
  return [](const sdk::Peer&, const std::string&) { return true; };
}

// A chunk frame: the sequence number big-endian, then the bytes.
inline Value chunk(std::uint32_t sequence, const cb::Bytes& bytes) {
  cb::Bytes frame{static_cast<std::uint8_t>(sequence >> 24), static_cast<std::uint8_t>(sequence >> 16),
                  static_cast<std::uint8_t>(sequence >> 8), static_cast<std::uint8_t>(sequence)};
  frame.insert(frame.end(), bytes.begin(), bytes.end());
  return Value(std::move(frame));
}

}  // namespace ostrel_backend::transfer::testing

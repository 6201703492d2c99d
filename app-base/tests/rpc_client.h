// A session of an RPC server that keeps every frame as a value and answers
// a call with its terminal frame and the bus signals noted before it.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "common/cbor.h"
#include "sdk/rpc_server.h"

namespace app_base::testing {

namespace cb = common::cbor;
using cb::Array;
using cb::Map;
using cb::Value;
using Strings = std::vector<std::string>;

// The value of the first entry of `map` whose key is the text `key`.
inline const Value* field(const Value& map, std::string_view key) {
  if (!map.is_map()) return nullptr;
  for (const auto& [k, v] : map.as_map()) {
    if (k.is_text() && k.as_text() == key) return &v;
  }
  return nullptr;
}

// One session of the server, recording every frame as a value, in order.
class Client {
 public:
  struct Answer {
    Value frame;
    Strings signals;  // names of the signals noted between request and answer
  };

  explicit Client(std::shared_ptr<sdk::Server> server) : server_(std::move(server)), session_(server_->open()) {
    sender_ = std::make_shared<const sdk::ReplySender>([this](const Value& frame) -> sdk::RpcResult<void> {
      std::lock_guard lock(mutex_);
      frames_.push_back(frame);
      cv_.notify_all();
      return {};
    });
  }

  ~Client() { server_->close(session_); }

  // Records a signal in the frame sequence (called by a bus listener), so
  // that a call's answer shows which signals went out before it.
  void note_signal(std::string_view name) {
    std::lock_guard lock(mutex_);
    frames_.push_back(Value(Map{{"signal", name}}));
  }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  Answer call(std::string_view op, Value args) {
    const std::uint64_t id = ++last_id_;
    std::size_t start;
    {
      std::lock_guard lock(mutex_);
      start = frames_.size();
    }
    send(id, op, std::move(args));
    std::unique_lock lock(mutex_);
    std::size_t at = 0;
    const bool answered = cv_.wait_for(lock, std::chrono::seconds(120), [&] {
      for (at = start; at < frames_.size(); ++at) {
        if (id_of(frames_[at]) == id) return true;
      }
      return false;
    });
    if (!answered) {
      ADD_FAILURE() << op << ": no answer";
      return {};
    }
    Answer answer{frames_[at], {}};
    for (std::size_t i = start; i < at; ++i) {
      if (const Value* name = field(frames_[i], "signal")) answer.signals.push_back(name->as_text());
    }
    return answer;
  }

  // Every frame received so far for request `id`, in order.
  std::vector<Value> frames_of(std::uint64_t id) {
    std::lock_guard lock(mutex_);
    std::vector<Value> of;
    for (const Value& frame : frames_) {
      if (id_of(frame) == id) of.push_back(frame);
    }
    return of;
  }

  // The data of an ack; fails the test on any other answer.
  Value ok(std::string_view op, Value args, Strings expected_signals = {}) {
    Answer answer = call(op, std::move(args));
    EXPECT_EQ(answer.signals, expected_signals) << op;
    const Value* data = field(answer.frame, "data");
    EXPECT_TRUE(field(answer.frame, "ack") && data) << op << ": " << cb::diagnostic(answer.frame);
    return data ? *data : Value();
  }
  // "code text" of an error answer, which must come without a signal.
  std::string error(std::string_view op, Value args) {
    Answer answer = call(op, std::move(args));
    EXPECT_TRUE(answer.signals.empty()) << op;
    const Value* data = field(answer.frame, "data");
    if (!field(answer.frame, "err") || !data) return "not an error: " + cb::diagnostic(answer.frame);
    return std::to_string(static_cast<long long>(field(*data, "code")->as_integer())) + " " +
           field(*data, "msg")->as_text();
  }

 private:
  static std::uint64_t id_of(const Value& frame) {
    for (const char* key : {"ack", "err", "sig", "fin"}) {
      if (const Value* id = field(frame, key)) return static_cast<std::uint64_t>(id->as_integer());
    }
    return 0;
  }
  void send(std::uint64_t id, std::string_view op, Value args) {
    server_->parse_with_bulk(Value(Map{{"op", op}, {"args", std::move(args)}, {"id", id}}), sender_, nullptr,
                             session_);
  }

  std::shared_ptr<sdk::Server> server_;
  std::uint64_t session_;
  std::shared_ptr<const sdk::ReplySender> sender_;
  std::uint64_t last_id_ = 0;
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<Value> frames_;
};

}  // namespace app_base::testing

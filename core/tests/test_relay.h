// A relay server for tests, on 127.0.0.1 at a port the system chooses, run
// by a thread of its own until it is destroyed.
//
// It speaks the relay control protocol as cores expect it:
//   - "Q." 0x16, uid, host id (67 bytes) registers a control connection; the
//     relay answers with a 10-byte session id of that connection (unless the
//     test hands out session ids itself);
//   - an opener ("Q." 0x12 or 0x13, 131 bytes) from a core that dials a
//     "relay://" transport waits for the registered core it names (uid at
//     offset 3, host id at 35, an all-zero host id naming any host of the
//     uid); that core's control connection is sent ":";
//   - "Q." 0x17 and a session id (13 bytes) takes over the oldest waiting
//     stream of that session: the opener and whatever follows are passed on,
//     and from then on bytes flow both ways unchanged.
// Anything else closes the connection.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace quon::testing {

class TestRelay {
 public:
  using Bytes = std::vector<std::uint8_t>;

  // What the relay has seen, in order.
  struct Record {
    std::vector<Bytes> registrations;     // the 67-byte requests, one per control connection
    std::vector<Bytes> session_messages;  // every 13-byte session message received
    int controls_open = 0;                // control connections still open
    int relayed = 0;                      // streams joined to the one taking them over
    int refused = 0;                      // connections closed for what they sent first
  };

  // With `hand_out_sessions` false a registered connection gets no session
  // id until the test sends one (send_control).
  explicit TestRelay(bool hand_out_sessions = true);
  ~TestRelay();
  TestRelay(const TestRelay&) = delete;
  TestRelay& operator=(const TestRelay&) = delete;

  std::uint16_t port() const { return port_; }
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }

  // A copy of the record; waits until `wanted` accepts it (false at the
  // deadline).
  Record record();
  bool wait(const std::function<bool(const Record&)>& wanted,
            std::chrono::seconds limit = std::chrono::seconds(120));
  // The session id handed to the n-th control connection (by registration).
  Bytes session_id(std::size_t n) const;

  // Bytes to the n-th control connection; closing it.
  void send_control(std::size_t n, Bytes bytes);
  void drop_control(std::size_t n);

 private:
  struct Conn;
  void loop();
  void run_on_loop(std::function<void()> task);
  void serve(Conn& c);
  void pump_out(Conn& c);
  void close_conn(Conn& c);
  void on_first_bytes(Conn& c);
  Conn* control(std::size_t n);

  bool hand_out_;
  int listen_fd_ = -1;
  int wake_[2] = {-1, -1};
  std::uint16_t port_ = 0;
  bool stopping_ = false;

  mutable std::mutex mutex_;  // record_, tasks_
  std::condition_variable changed_;
  Record record_;
  std::deque<std::function<void()>> tasks_;
  std::vector<std::unique_ptr<Conn>> conns_;  // relay thread only
  std::thread thread_;
};

}  // namespace quon::testing

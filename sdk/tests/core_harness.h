// The real Quon core's app side, served over stream sockets for the SDK's
// tests until the core has its own loop.
//
// One thread owns the core and pumps bytes between it and each connected
// app: it checks the opener, cuts frames, feeds admission messages to the
// core's admission and a logged-in app's frames to its app-facing RPC
// server, and frames what the core sends back. Connections come from
// socket pairs (in-process apps) or from a listening Unix socket.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/core.h"

namespace sdk::testing {

class CoreHarness {
 public:
  // A core in a scratch directory whose host key comes from a seed of one
  // repeated byte.
  explicit CoreHarness(std::uint8_t host_seed = 0x40);
  ~CoreHarness();
  CoreHarness(const CoreHarness&) = delete;
  CoreHarness& operator=(const CoreHarness&) = delete;

  // A new connection over a socket pair; the app's end is returned and
  // belongs to the caller. In-process connections are approved at once.
  int connect(bool in_process);
  // Accepts connections on a Unix socket at `path` (socket apps).
  void listen(const std::string& path);
  void stop_listening();
  // Closes every app connection, as a core that goes away does.
  void drop_connections();

  // Runs `fn` on the core's thread and waits for it.
  void run(const std::function<void(quon::quon_core_t*)>& fn);

  // The bytes the core received and sent on the n-th connection (in the
  // order connections were made), so far.
  std::vector<std::uint8_t> received(std::size_t n);
  std::vector<std::uint8_t> sent(std::size_t n);
  const std::array<std::uint8_t, 32>& host_key() const { return host_key_; }
  const std::string& dir() const { return dir_; }

 private:
  struct Conn;
  void loop();
  void wake();
  void serve(Conn& c);
  void close_conn(std::size_t index);
  Conn* conn_by_slot(int slot);
  Conn* conn_by_app(const std::uint8_t* app_id);
  void add_conn(int fd, bool in_process);
  void write_to(Conn& c, const std::uint8_t* bytes, std::size_t length);

  quon::quon_core_t* core_ = nullptr;
  std::string dir_;
  std::array<std::uint8_t, 32> host_key_{};
  int wake_fd_ = -1;
  int listen_fd_ = -1;
  std::string listen_path_;
  bool stopping_ = false;

  std::mutex mutex_;  // tasks and transcripts
  std::deque<std::function<void()>> tasks_;
  std::vector<std::vector<std::uint8_t>> received_;
  std::vector<std::vector<std::uint8_t>> sent_;
  std::vector<std::unique_ptr<Conn>> conns_;  // core thread only
  std::thread thread_;
};

}  // namespace sdk::testing

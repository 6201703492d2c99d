// The Quon core inside the app's own process: its entry point run on a
// thread of its own with an argument list, and the in-process descriptor
// over which the app then connects to it.
//
// The process holds one core (its options and state are the core's own
// globals), so one Kernel runs at a time.
#pragma once

#include <atomic>
#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "sdk/clock.h"

namespace core_runner {

// The core's argument list: the program name, then `args` or, by default,
// "-t", "inproc", "-b", "-l" (one in-process app transport, no LAN
// announcements, not listening to them).
std::vector<std::string> build_argv(std::string_view program, std::optional<std::vector<std::string>> args = {});

// Runs the core on the calling thread until it stops and returns its
// result. With `stop`, the core ends its loop once the flag becomes true
// and cleans up after itself. An argument with a zero byte ends the process
// ("argv element contains NUL") before the core starts.
int run_blocking_with_argv(const std::vector<std::string>& args, const std::atomic<bool>* stop = nullptr);

// The core running on the thread "quon-core-kernel". Destroying it stops
// the core and joins the thread.
class Kernel {
 public:
  Kernel(const Kernel&) = delete;
  Kernel& operator=(const Kernel&) = delete;
  ~Kernel();

  // Asks the core to stop and waits for it; gives its result.
  int stop();
  // Whether the core's thread has returned (it could not start, or stopped).
  bool finished() const { return finished_.load(); }

 private:
  friend std::expected<std::unique_ptr<Kernel>, std::string> spawn_kernel(std::vector<std::string> argv,
                                                                          const std::filesystem::path& core_dir);
  Kernel() = default;

  std::atomic<bool> stop_{false};
  std::atomic<bool> finished_{false};
  int result_ = 0;
  std::thread thread_;
};

// Starts the core with `argv` (build_argv) on the thread "quon-core-kernel",
// keeping its files in `core_dir` (made 0700 when missing). Fails with a
// text when the directory cannot be made or a core already runs in this
// process.
std::expected<std::unique_ptr<Kernel>, std::string> spawn_kernel(std::vector<std::string> argv,
                                                                const std::filesystem::path& core_dir);

// Waits until the core's in-process app descriptor `n` exists: looks at
// once, then every 50 ms, and fails at the first look after `timeout` has
// passed with "kernel inproc fd {n} never became available". The
// descriptor stays the core's.
std::expected<int, std::string> wait_for_inproc_fd_at(int n, std::chrono::milliseconds timeout = std::chrono::seconds(5));

// The same wait over any look-up and clock.
std::expected<int, std::string> wait_for_fd(const std::function<int()>& lookup, int n,
                                            std::chrono::milliseconds timeout, const sdk::Clock& clock);

}  // namespace core_runner

// The Quon core as this program's child: when nothing answers on the core's
// app socket the program starts the core executable itself, waits for the
// socket, and at its end stops exactly that process (by pid). A core that
// was already running is used and left alone.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <expected>
#include <filesystem>
#include <string>
#include <vector>

namespace shell {

// True when a listener accepts a connection on the Unix socket now.
bool socket_answers(const std::filesystem::path& socket);

struct CoreLaunch {
  std::filesystem::path executable;
  // Before the app transport, which is added as "-t unix:<socket>".
  std::vector<std::string> args;
  // Where the core's standard output and error go (appended).
  std::filesystem::path log_file;
  std::chrono::seconds wait{60};
};

class CoreChild {
 public:
  // Uses the core answering on `socket`, or starts one and waits until the
  // socket answers. Errors: "start core {exe}: {why}", "core {exe} ended
  // with status {n} before its socket answered (log: {file})", "core {exe}
  // did not answer on {socket} within {n} s (log: {file})".
  static std::expected<CoreChild, std::string> ensure(const std::filesystem::path& socket, const CoreLaunch& launch);

  CoreChild() = default;
  CoreChild(CoreChild&& other) noexcept;
  CoreChild& operator=(CoreChild&& other) noexcept;
  CoreChild(const CoreChild&) = delete;
  CoreChild& operator=(const CoreChild&) = delete;
  ~CoreChild();  // stop()

  bool started() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }
  // Ends the core this program started (SIGTERM, after a grace period
  // SIGKILL) and reaps it; removes its socket file if nothing answers
  // there any more. Does nothing for a core it did not start.
  void stop();

 private:
  pid_t pid_ = -1;
  std::filesystem::path socket_;
};

}  // namespace shell

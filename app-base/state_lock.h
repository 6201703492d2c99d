// One process per state directory: an exclusive lock on the directory,
// held for as long as the process keeps the StateLock. Two programs on one
// directory would open the same databases and lose each other's updates.
#pragma once

#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <string>

namespace app_base {

class StateLock {
 public:
  // The name of the lock file inside the state directory; it holds the
  // holder's pid in decimal.
  static constexpr const char* kFileName = "instance.lock";

  // Takes the lock of `dir` (which must exist) without waiting. When
  // another process holds it the error names the directory and that
  // process's pid: "state directory {dir} is in use by another process
  // (pid {pid})". Other failures: "lock state dir {dir}: {why}".
  static std::expected<StateLock, std::string> acquire(const std::filesystem::path& dir);

  // The pid written by the current holder of `dir`'s lock; -1 when unknown.
  static pid_t holder(const std::filesystem::path& dir);

  StateLock(StateLock&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  StateLock& operator=(StateLock&& other) noexcept;
  StateLock(const StateLock&) = delete;
  StateLock& operator=(const StateLock&) = delete;
  ~StateLock();  // releases the lock

 private:
  explicit StateLock(int fd) : fd_(fd) {}
  int fd_ = -1;
};

}  // namespace app_base

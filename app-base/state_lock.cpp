#include "app-base/state_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

namespace app_base {

namespace fs = std::filesystem;

namespace {

std::string lock_error(const fs::path& dir, int err) {
  return fmt::format("lock state dir {}: {}", dir.string(), std::strerror(err));
}

pid_t read_pid(int fd) {
  char text[32] = {};
  const ssize_t n = ::pread(fd, text, sizeof text - 1, 0);
  if (n <= 0) return -1;
  char* end = nullptr;
  const long pid = std::strtol(text, &end, 10);
  return pid > 0 && end != text ? static_cast<pid_t>(pid) : -1;
}

}  // namespace

std::expected<StateLock, std::string> StateLock::acquire(const fs::path& dir) {
  const fs::path file = dir / kFileName;
  // Close-on-exec, so a child (the core this program starts) never inherits
  // the lock and keeps it after we end.
  int fd;
  do {
    fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return std::unexpected(lock_error(dir, errno));
  int rc;
  do {
    rc = ::flock(fd, LOCK_EX | LOCK_NB);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    const int err = errno;
    if (err != EWOULDBLOCK) {
      ::close(fd);
      return std::unexpected(lock_error(dir, err));
    }
    const pid_t pid = read_pid(fd);
    ::close(fd);
    return std::unexpected(fmt::format("state directory {} is in use by another process (pid {})", dir.string(),
                                       pid > 0 ? std::to_string(pid) : std::string("unknown")));
  }
  // Ours now: record who holds it for the next one that tries.
  const std::string pid = fmt::format("{}\n", ::getpid());
  if (::ftruncate(fd, 0) != 0 || ::pwrite(fd, pid.data(), pid.size(), 0) != static_cast<ssize_t>(pid.size())) {
    const int err = errno;
    ::close(fd);
    return std::unexpected(lock_error(dir, err));
  }
  return StateLock(fd);
}

pid_t StateLock::holder(const fs::path& dir) {
  const int fd = ::open((dir / kFileName).c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return -1;
  const pid_t pid = read_pid(fd);
  ::close(fd);
  return pid;
}

StateLock& StateLock::operator=(StateLock&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}

StateLock::~StateLock() {
  // Closing the last descriptor of the open file releases the lock; the
  // file stays, and its stale pid is overwritten by the next holder.
  if (fd_ >= 0) ::close(fd_);
}

}  // namespace app_base

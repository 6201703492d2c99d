// A small disk of a test's own: a tmpfs mounted on a folder in a mount
// namespace of the process's own, so that a test can fill it up and see
// what a full disk does, with nothing of it seen outside the process.
#pragma once

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

namespace common::testing {

// Mounts a tmpfs of `options` (e.g. "size=2m") on `dir`. The process (as
// root; otherwise with a user namespace too, in which it is root) takes a
// mount namespace of its own. Only the calling thread moves into it, so the
// process must have no other thread yet: one started before would go on
// seeing the folder as it was. None, or why it could not.
inline std::optional<std::string> private_tmpfs(const std::string& dir, const char* options) {
  const auto failed = [](const char* step) { return std::string(step) + ": " + std::strerror(errno); };
  std::error_code ignored;
  const auto threads = std::distance(std::filesystem::directory_iterator("/proc/self/task", ignored),
                                     std::filesystem::directory_iterator());
  if (threads != 1) return "the process runs " + std::to_string(threads) + " threads already";
  if (::unshare(CLONE_NEWNS) != 0) {
    const uid_t uid = ::getuid();
    const gid_t gid = ::getgid();
    if (::unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) return failed("unshare");
    auto put = [](const char* path, const std::string& text) {
      const int fd = ::open(path, O_WRONLY | O_CLOEXEC);
      if (fd < 0) return false;
      const bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
      ::close(fd);
      return ok;
    };
    if (!put("/proc/self/setgroups", "deny") || !put("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1") ||
        !put("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1")) {
      return failed("map the user");
    }
  }
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return failed("make / private");
  if (::mount("tmpfs", dir.c_str(), "tmpfs", 0, options) != 0) return failed("mount tmpfs");
  return std::nullopt;
}

// Fills the file system that holds `dir` with the file `dir`/filler until
// it refuses more, then gives `room` bytes of it back, so that what is
// written next runs out after about that much. False when it could not.
inline bool fill_but(const std::string& dir, std::size_t room) {
  const std::string path = dir + "/filler";
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  const std::vector<char> block(64 * 1024, 'x');
  off_t size = 0;
  for (;;) {
    const ssize_t n = ::write(fd, block.data(), block.size());
    if (n > 0) {
      size += n;
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    break;
  }
  const bool full = errno == ENOSPC;
  const bool given = ::ftruncate(fd, size > static_cast<off_t>(room) ? size - static_cast<off_t>(room) : 0) == 0;
  ::close(fd);
  return full && given;
}

}  // namespace common::testing

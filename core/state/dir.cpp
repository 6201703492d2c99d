/*
 * Prepares the core's state directory and builds the paths of files in it. The directory can be
 * created, checked for type, owner and write permission, and locked so that one process at a time
 * holds it. Check and lock report a refusal as -1 with a readable reason in the caller's buffer.
 * The lock lives as long as its descriptor, which is kept in one process-wide variable until it is
 * released or replaced.
 */
#include "core/state/dir.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/base/hooks.h"
#include "core/core.h"

namespace quon {

// Creates only the last path component. core->dir is set only on success, so a failed call keeps
// the former directory.
int quon_core_set_dir(quon_core_t* core, const char* dir) {
  std::size_t n = std::strlen(dir);
  if (n >= sizeof core->dir) return -1;
  if (::mkdir(dir, 0700) != 0 && errno != EEXIST) {
    quon_platform_log("Cannot create the core directory %s", dir);
    return -1;
  }
  std::memcpy(core->dir, dir, n + 1);
  return 0;
}

namespace {

constexpr char kLockFile[] = "instance.lock";
int g_lock_fd = -1;

int refuse(char* why, std::size_t size, const char* dir, const char* reason) {
  std::snprintf(why, size, "state directory %s %s", dir, reason);
  return -1;
}

// The last byte of the zeroed buffer is never read into, so strtol finds an end: "4321\n" gives
// 4321. An empty or non-numeric file gives -1.
long read_holder(int fd) {
  char text[32] = {};
  const ssize_t n = ::pread(fd, text, sizeof text - 1, 0);
  if (n <= 0) return -1;
  char* end = nullptr;
  const long pid = std::strtol(text, &end, 10);
  return pid > 0 && end != text ? pid : -1;
}

}  // namespace

int quon_core_dir_check(const char* dir, char* why, std::size_t size) {
  // Opened without following a link at the last component, so what is
  // checked is what the core then uses.
  int fd;
  do {
    fd = ::open(dir, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    // Saved because lstat may overwrite errno. lstat then tells a link from another non-directory,
    // which the open error alone may not.
    const int err = errno;
    struct stat link{};
    if ((err == ELOOP || err == ENOTDIR) && ::lstat(dir, &link) == 0) {
      return refuse(why, size, dir, S_ISLNK(link.st_mode) ? "is a symbolic link" : "is not a directory");
    }
    return refuse(why, size, dir, std::strerror(err));
  }
  struct stat st{};
  const int rc = ::fstat(fd, &st);
  const int err = errno;
  ::close(fd);
  if (rc != 0) return refuse(why, size, dir, std::strerror(err));
  char reason[96];
  if (st.st_uid != ::geteuid()) {
    std::snprintf(reason, sizeof reason, "is owned by uid %u, not by this user (uid %u)",
                  static_cast<unsigned>(st.st_uid), static_cast<unsigned>(::geteuid()));
    return refuse(why, size, dir, reason);
  }
  // Mode 0755 passes; 0775 and 1777 are refused, as the sticky bit makes no difference here.
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    std::snprintf(reason, sizeof reason, "is writable by group or others (mode %o)",
                  static_cast<unsigned>(st.st_mode & 07777));
    return refuse(why, size, dir, reason);
  }
  return 0;
}

int quon_core_dir_lock(const char* dir, char* why, std::size_t size) {
  char path[4096];
  if (std::snprintf(path, sizeof path, "%s/%s", dir, kLockFile) >= static_cast<int>(sizeof path)) {
    return refuse(why, size, dir, "has too long a path");
  }
  // Close-on-exec: a program the core starts must not keep the lock.
  int fd;
  do {
    fd = ::open(path, O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    std::snprintf(why, size, "lock state dir %s: %s", dir, std::strerror(errno));
    return -1;
  }
  int rc;
  do {
    // flock belongs to the open file, not the process, so locking the same directory twice reports
    // this process's own pid as the holder.
    rc = ::flock(fd, LOCK_EX | LOCK_NB);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    const int err = errno;
    if (err == EWOULDBLOCK) {
      const long pid = read_holder(fd);
      char holder[24] = "unknown";
      if (pid > 0) std::snprintf(holder, sizeof holder, "%ld", pid);
      std::snprintf(why, size, "state directory %s is in use by another process (pid %s)", dir, holder);
    } else {
      std::snprintf(why, size, "lock state dir %s: %s", dir, std::strerror(err));
    }
    ::close(fd);
    return -1;
  }
  char pid[24];
  const int n = std::snprintf(pid, sizeof pid, "%ld\n", static_cast<long>(::getpid()));
  // Written only once the lock is held, so a loser never overwrites the holder's pid. Truncating
  // first removes the rest of a longer old one.
  if (::ftruncate(fd, 0) != 0 || ::pwrite(fd, pid, static_cast<std::size_t>(n), 0) != n) {
    std::snprintf(why, size, "lock state dir %s: %s", dir, std::strerror(errno));
    ::close(fd);
    return -1;
  }
  // The former lock goes only after the new one is complete; a failed call keeps it.
  quon_core_dir_unlock();
  g_lock_fd = fd;
  return 0;
}

void quon_core_dir_unlock() {
  // Closing the descriptor lets the lock go; the file stays for the next
  // holder to overwrite.
  if (g_lock_fd >= 0) ::close(g_lock_fd);
  // Makes a repeated unlock do nothing.
  g_lock_fd = -1;
}

int quon_core_file_path(const quon_core_t* core, const char* name, char* out, std::size_t size) {
  int n = core->dir[0] == '\0' ? std::snprintf(out, size, "%s", name)
                               : std::snprintf(out, size, "%s/%s", core->dir, name);
  // A length equal to size is already too long, since the NUL needs a byte: 9 characters fit in 10
  // bytes, 10 do not.
  return n < 0 || static_cast<std::size_t>(n) >= size ? -1 : 0;
}

}  // namespace quon

/*
 * Routes memory, randomness, printing and file access through two process-wide tables of function
 * pointers, which have to be filled before use. With a hook null, allocation gives null, printing
 * does nothing and file calls log and return -1, while a request for random bytes ends the
 * process. On top of the file calls sit reading a whole file, replacing one through a temporary
 * and moving one aside. The POSIX functions at the end are ordinary hooks, and one call installs
 * them all.
 */
#include "core/base/hooks.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "core/base/clock.h"

namespace quon {

namespace {

quon_platform_hooks g_platform{};
quon_fs_hooks g_fs{};

[[noreturn]] void fatal_random(const char* message) {
  // Straight to standard output: the log hook may be what is broken.
  std::puts(message);
  // abort need not flush stdio buffers, so the message could be lost without this.
  std::fflush(stdout);
  std::abort();
}

bool fs_ready(const void* hook) {
  if (hook != nullptr) return true;
  quon_platform_log("quon_fs not initialised properly");
  return false;
}

}  // namespace

// ---- Platform hooks ------------------------------------------------------

quon_malloc_fn quon_platform_set_malloc(quon_malloc_fn fn) { return g_platform.malloc = fn; }
// Like the other platform setters, returns the function just installed, not the one it replaced,
// so the result is no use for restoring an earlier hook.
quon_realloc_fn quon_platform_set_realloc(quon_realloc_fn fn) { return g_platform.realloc = fn; }
quon_free_fn quon_platform_set_free(quon_free_fn fn) { return g_platform.free = fn; }
quon_fill_random_fn quon_platform_set_fill_random(quon_fill_random_fn fn) {
  return g_platform.fill_random = fn;
}
quon_vprintf_fn quon_platform_set_vprintf(quon_vprintf_fn fn) { return g_platform.vprintf = fn; }

void* quon_platform_malloc(std::size_t size) {
  return g_platform.malloc != nullptr ? g_platform.malloc(size) : nullptr;
}

void* quon_platform_realloc(void* pointer, std::size_t size) {
  return g_platform.realloc != nullptr ? g_platform.realloc(pointer, size) : nullptr;
}

void quon_platform_free(void* pointer) {
  if (g_platform.free != nullptr) g_platform.free(pointer);
}

// Has no error result: it returns only after the hook has reported success, so callers never go on
// with a buffer the hook failed to fill.
void quon_platform_fill_random(void* /*ignored*/, void* buffer, std::size_t length) {
  if (g_platform.fill_random == nullptr) {
    fatal_random("quon_platform_fill_random: no secure random source installed");
  }
  if (g_platform.fill_random(buffer, length) != 0) {
    fatal_random("quon_platform_fill_random: the OS random source failed");
  }
}

std::uint64_t quon_platform_rng() {
  std::uint64_t value = 0;
  quon_platform_fill_random(nullptr, &value, sizeof value);
  return value;
}

int quon_platform_printf(const char* format, ...) {
  if (g_platform.vprintf == nullptr) return 0;
  va_list args;
  va_start(args, format);
  int n = g_platform.vprintf(format, args);
  va_end(args);
  return n;
}

void quon_platform_log(const char* format, ...) {
  if (g_platform.vprintf == nullptr) return;
  va_list args;
  va_start(args, format);
  g_platform.vprintf(format, args);
  va_end(args);
  // The newline is a second call of the hook, so a hook receives each log line in two pieces.
  quon_platform_printf("\n");
}

char* quon_platform_strdup(const char* text) { return text != nullptr ? ::strdup(text) : nullptr; }

// ---- File hooks ----------------------------------------------------------

void quon_fs_set_open(quon_fs_open_fn fn) { g_fs.open = fn; }
void quon_fs_set_read(quon_fs_read_fn fn) { g_fs.read = fn; }
void quon_fs_set_write(quon_fs_write_fn fn) { g_fs.write = fn; }
void quon_fs_set_lseek(quon_fs_lseek_fn fn) { g_fs.lseek = fn; }
void quon_fs_set_close(quon_fs_close_fn fn) { g_fs.close = fn; }
void quon_fs_set_rename(quon_fs_rename_fn fn) { g_fs.rename = fn; }
void quon_fs_set_remove(quon_fs_remove_fn fn) { g_fs.remove = fn; }
void quon_fs_set_fsync(quon_fs_fsync_fn fn) { g_fs.fsync = fn; }

int quon_fs_open(const char* path) {
  return fs_ready(reinterpret_cast<const void*>(g_fs.open)) ? g_fs.open(path) : -1;
}
long quon_fs_read(int fd, void* buffer, std::size_t size) {
  return fs_ready(reinterpret_cast<const void*>(g_fs.read)) ? g_fs.read(fd, buffer, size) : -1;
}
long quon_fs_write(int fd, const void* data, std::size_t length) {
  return fs_ready(reinterpret_cast<const void*>(g_fs.write)) ? g_fs.write(fd, data, length) : -1;
}
long quon_fs_lseek(int fd, std::int32_t offset, int whence) {
  return fs_ready(reinterpret_cast<const void*>(g_fs.lseek)) ? g_fs.lseek(fd, offset, whence) : -1;
}
int quon_fs_close(int fd) {
  return fs_ready(reinterpret_cast<const void*>(g_fs.close)) ? g_fs.close(fd) : -1;
}
int quon_fs_rename(const char* from, const char* to) {
  return fs_ready(reinterpret_cast<const void*>(g_fs.rename)) ? g_fs.rename(from, to) : -1;
}
int quon_fs_remove(const char* path) {
  return fs_ready(reinterpret_cast<const void*>(g_fs.remove)) ? g_fs.remove(path) : -1;
}
void quon_fs_remove_staging(const char* path) {
  // Must be the same suffix quon_fs_replace gives its temporary, or leftovers would not be found.
  std::string tmp = std::string(path) + ".tmp";
  quon_fs_remove(tmp.c_str());
}
int quon_fs_fsync(int fd) {
  return fs_ready(reinterpret_cast<const void*>(g_fs.fsync)) ? g_fs.fsync(fd) : -1;
}

// Writes everything to a temporary beside the target, syncs and closes it, and only then renames
// it over `path`. The target is not touched before that rename, so a failure in an earlier step
// leaves its old contents in place.
int quon_fs_replace(const char* path, const std::uint8_t* data, std::size_t length,
                    std::size_t* written) {
  if (written != nullptr) *written = 0;
  std::string tmp = std::string(path) + ".tmp";
  // The open hook never truncates: a leftover temporary from a crash must go.
  quon_fs_remove(tmp.c_str());
  int fd = quon_fs_open(tmp.c_str());
  if (fd < 0) return QUON_FS_REPLACE_OPEN;

  std::size_t done = 0;
  // A write may take only part: of 10 bytes with 6 written, the next round offers the 4 from data
  // + 6. A result of 0 also ends the loop, which could otherwise spin forever. Length 0 skips it
  // and yields an empty file.
  while (done < length) {
    long n = quon_fs_write(fd, data + done, length - done);
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  // Set before the sync and the rename, so when one of those fails it already equals `length`.
  if (written != nullptr) *written = done;
  int result = QUON_FS_REPLACE_OK;
  if (done != length) {
    result = QUON_FS_REPLACE_WRITE;
  } else if (quon_fs_fsync(fd) != 0) {
    result = QUON_FS_REPLACE_SYNC;
  }
  // The descriptor is closed whatever happened before, but a failing close counts only when no
  // earlier step failed, so the first error is the one reported.
  if (quon_fs_close(fd) != 0 && result == QUON_FS_REPLACE_OK) result = QUON_FS_REPLACE_SYNC;
  if (result == QUON_FS_REPLACE_OK && quon_fs_rename(tmp.c_str(), path) != 0) {
    result = QUON_FS_REPLACE_RENAME;
  }
  if (result != QUON_FS_REPLACE_OK) quon_fs_remove(tmp.c_str());
  return result;
}

// On success with contents, `*out` is a buffer from quon_platform_malloc that the caller must
// release with quon_platform_free; on every failure it stays null. `*size` keeps the file's size
// even when the file is too big, memory runs out or the read falls short.
int quon_fs_read_all(const char* path, std::size_t limit, std::uint8_t** out, std::size_t* size,
                     std::size_t* got) {
  *out = nullptr;
  *size = 0;
  if (got != nullptr) *got = 0;
  // Only a missing file may pass for an empty one: any other failure to
  // open must not make the caller start afresh and write over the file.
  errno = 0;
  int fd = quon_fs_open(path);
  // errno was cleared just before the open, so an ENOENT left by some earlier call cannot pass for
  // a missing file.
  if (fd < 0) return errno == ENOENT ? QUON_FS_READ_MISSING : QUON_FS_READ_OPEN;
  // The size comes from seeking to the end; the position must then go back to 0, or the reads
  // would start at the end.
  long end = quon_fs_lseek(fd, 0, SEEK_END);
  if (end < 0 || quon_fs_lseek(fd, 0, SEEK_SET) != 0) {
    quon_fs_close(fd);
    return QUON_FS_READ_IO;
  }
  *size = static_cast<std::size_t>(end);
  // An empty file is a success with `*out` still null. With the POSIX open hook, which creates
  // what is absent, a new file ends up here too.
  if (end == 0) {
    quon_fs_close(fd);
    return 0;
  }
  // The limit is inclusive: with a limit of 100, a file of 100 bytes is read and one of 101 is
  // refused before any allocation.
  if (*size > limit) {
    quon_fs_close(fd);
    return QUON_FS_READ_TOO_BIG;
  }
  auto* buf = static_cast<std::uint8_t*>(quon_platform_malloc(*size));
  if (buf == nullptr) {
    quon_fs_close(fd);
    return QUON_FS_READ_NOMEM;
  }
  // A read may return less than asked without being the end: keep going.
  std::size_t done = 0;
  while (done < *size) {
    long n = quon_fs_read(fd, buf + done, *size - done);
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  quon_fs_close(fd);
  if (got != nullptr) *got = done;
  // Partial contents are never handed out; `got` tells the caller how far the read came.
  if (done != *size) {
    quon_platform_free(buf);
    return QUON_FS_READ_IO;
  }
  *out = buf;
  return QUON_FS_READ_OK;
}

int quon_fs_move_aside(const char* path, const char* what) {
  // Files moved aside within one second would share the name, and the
  // rename of the later one would replace the earlier: a name that is
  // taken gets a number after it.
  const std::string stem = std::string(path) + ".unreadable-" + std::to_string(quon_clock_now_unix());
  std::string aside = stem;
  struct stat taken {};
  // lstat does not follow links, so even a dangling symbolic link counts as a taken name. If the
  // stem and ".1" exist, ".2" is used; once ".999" is taken too, the function gives up and leaves
  // the file where it is.
  for (int n = 1; ::lstat(aside.c_str(), &taken) == 0; ++n) {
    if (n > 999) {
      quon_platform_log("Could not move the unreadable %s aside; it will not be overwritten", what);
      return -1;
    }
    aside = stem + "." + std::to_string(n);
  }
  if (quon_fs_rename(path, aside.c_str()) == 0) {
    quon_platform_log("Moved the unreadable %s aside to %s", what, aside.c_str());
    return 0;
  }
  quon_platform_log("Could not move the unreadable %s aside; it will not be overwritten", what);
  return -1;
}

// ---- The POSIX port ------------------------------------------------------

int my_fs_open(const char* path) { return ::open(path, O_RDWR | O_CREAT | O_CLOEXEC, 0600); }
long my_fs_read(int fd, void* buffer, std::size_t size) { return ::read(fd, buffer, size); }
long my_fs_write(int fd, const void* data, std::size_t length) { return ::write(fd, data, length); }
long my_fs_lseek(int fd, std::int32_t offset, int whence) { return ::lseek(fd, offset, whence); }
int my_fs_close(int fd) { return ::close(fd); }
int my_fs_remove(const char* path) { return std::remove(path); }
int my_fs_fsync(int fd) { return ::fsync(fd); }

// Syncs the directory after the rename, since the new name is an entry there and syncing the file
// alone need not make it last through a crash.
int my_fs_rename(const char* from, const char* to) {
  if (std::rename(from, to) != 0) return -1;
  std::string dir(to);
  auto slash = dir.rfind('/');
  // "a/b.bin" gives "a", "/b.bin" gives "/" and a bare "b.bin" gives ".".
  dir = slash == std::string::npos ? std::string(".") : (slash == 0 ? std::string("/") : dir.substr(0, slash));
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  int rc = dfd < 0 ? -1 : ::fsync(dfd);
  // Saved at once, because close and the logging may change errno before the message is built.
  int err = errno;
  if (dfd >= 0) ::close(dfd);
  if (rc != 0) {
    quon_platform_log("Renamed %s to %s, but could not sync its directory: %s", from, to, std::strerror(err));
  }
  // A failed directory sync is only logged: the rename has already happened, and -1 would make
  // quon_fs_replace report that the file was not replaced.
  return 0;
}

int my_fill_random(void* buffer, std::size_t length) {
  // getentropy serves at most 256 bytes a call.
  auto* p = static_cast<std::uint8_t*>(buffer);
  // 600 bytes are fetched as 256, 256 and 88; length 0 succeeds without a call.
  while (length > 0) {
    std::size_t n = length < 256 ? length : 256;
    if (::getentropy(p, n) != 0) return -1;
    p += n;
    length -= n;
  }
  return 0;
}

namespace {
int stdout_vprintf(const char* format, va_list args) { return std::vprintf(format, args); }
}  // namespace

void quon_platform_install_posix() {
  quon_platform_set_malloc(std::malloc);
  quon_platform_set_realloc(std::realloc);
  quon_platform_set_free(std::free);
  quon_platform_set_fill_random(my_fill_random);
  // Needs the random hook installed just above; without it this call would abort the process. The
  // two values seed the C library's separate random and rand generators.
  std::uint64_t a = quon_platform_rng();
  std::uint64_t b = quon_platform_rng();
  ::srandom(static_cast<unsigned>(a));
  std::srand(static_cast<unsigned>(b));
  quon_platform_set_vprintf(stdout_vprintf);
  quon_fs_set_open(my_fs_open);
  quon_fs_set_read(my_fs_read);
  quon_fs_set_write(my_fs_write);
  quon_fs_set_lseek(my_fs_lseek);
  quon_fs_set_close(my_fs_close);
  quon_fs_set_rename(my_fs_rename);
  quon_fs_set_remove(my_fs_remove);
  quon_fs_set_fsync(my_fs_fsync);
}

}  // namespace quon

/*
 * Works out the app's state directory and the core's socket path, and checks that the directory is
 * private to this user before the app's secrets are opened in it. open_app_secrets runs
 * ensure_state_dir itself, so a directory that fails a check ends the call before open_secrets is
 * reached. Failures come back as error text.
 */
#include "app-base/host.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <fmt/format.h>

#include "common/text.h"
#include "core-runner/services.h"

namespace app_base {

namespace fs = std::filesystem;

namespace {

std::string state_dir_error(const fs::path& dir, std::string_view why) {
  return fmt::format("create state dir {}: {}", dir.string(), why);
}

// mkdir for each missing component, 0700 each: a parent made here holds
// nothing but the app's own directory.
std::expected<void, std::string> make_dirs(const fs::path& dir) {
  fs::path prefix;
  for (const fs::path& part : dir) {
    prefix /= part;
    // An existing component is passed over whatever its kind. If /a is a plain file, making /a/b
    // fails with ENOTDIR; a plain file as the last component is caught by the open in
    // ensure_state_dir.
    if (::mkdir(prefix.c_str(), 0700) == 0 || errno == EEXIST) continue;
    return std::unexpected(state_dir_error(dir, std::strerror(errno)));
  }
  return {};
}

}  // namespace

std::expected<fs::path, std::string> state_dir(std::string_view app) {
  if (auto dir = keyslots::secrets::default_state_dir(app)) return *dir;
  return std::unexpected(fmt::format("no state directory for {}: no home directory", app));
}

std::expected<void, std::string> ensure_state_dir(const fs::path& dir) {
  if (auto made = make_dirs(dir); !made) return made;
  // Opened without following a link at its last component, so what is
  // checked is what the path names.
  int fd;
  do {
    fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    const int err = errno;
    struct stat link {};
    // With O_DIRECTORY and O_NOFOLLOW together, a link may be reported as ENOTDIR as well as
    // ELOOP, so lstat tells the two cases apart. The open's errno was saved first because lstat
    // may change it.
    if ((err == ELOOP || err == ENOTDIR) && ::lstat(dir.c_str(), &link) == 0) {
      return std::unexpected(state_dir_error(dir, S_ISLNK(link.st_mode) ? "is a symbolic link" : "is not a directory"));
    }
    return std::unexpected(state_dir_error(dir, std::strerror(err)));
  }
  struct stat st {};
  const int rc = ::fstat(fd, &st);
  // Saved before close, which may change errno.
  const int err = errno;
  ::close(fd);
  if (rc != 0) return std::unexpected(state_dir_error(dir, std::strerror(err)));
  if (st.st_uid != ::geteuid()) {
    return std::unexpected(state_dir_error(dir, fmt::format("owned by uid {}, not by this user", st.st_uid)));
  }
  // Mode 0775 masked with 0022 leaves 0020 and is refused as "mode 775"; 0755 leaves 0 and passes.
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    return std::unexpected(
        state_dir_error(dir, fmt::format("writable by group or others (mode {:o})", st.st_mode & 07777)));
  }
  return {};
}

std::optional<fs::path> default_socket_path() {
  if (const char* socket = std::getenv("QUON_SOCKET"); socket != nullptr && common::is_utf8(std::string_view(socket))) {
    return fs::path(socket);
  }
  // An empty value counts as unset; it would otherwise give the relative path quon/core.sock.
  if (const char* run = std::getenv("XDG_RUNTIME_DIR"); run != nullptr && run[0] != '\0') {
    return fs::path(run) / "quon" / "core.sock";
  }
  if (const char* home = std::getenv("HOME"); home != nullptr) return fs::path(home) / ".quon" / "core.sock";
  return std::nullopt;
}

std::expected<std::shared_ptr<keyslots::secrets::AppSecrets>, std::string> open_app_secrets(const fs::path& dir,
                                                                                             std::string_view app) {
  if (auto made = ensure_state_dir(dir); !made) return std::unexpected(made.error());
  auto opened = core_runner::open_secrets(dir, app);
  if (!opened) return std::unexpected(core_runner::services::ServicesError(opened.error()).message());
  return std::move(*opened);
}

void exit_now(int status) {
  (void)std::fflush(stderr);
  // _Exit need not flush stdio buffers, hence the flush before it.
  std::_Exit(status);
}

}  // namespace app_base

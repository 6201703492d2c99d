#include "keyslots/internal/secret_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "common/fd.h"

namespace keyslots::secret_file {

namespace {

// Writes everything, repeating after interruptions; 0 or the errno value.
int write_all(int fd, std::span<const std::uint8_t> bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (n == 0) return EIO;  // a write that takes nothing would loop forever
    done += static_cast<std::size_t>(n);
  }
  return 0;
}

int fsync_retrying(int fd) {
  while (::fsync(fd) != 0) {
    if (errno != EINTR) return errno;
  }
  return 0;
}

std::filesystem::path parent_or_dot(const std::filesystem::path& p) {
  auto parent = p.parent_path();
  return parent.empty() ? std::filesystem::path(".") : parent;
}

// Writes, flushes and closes a freshly created file; 0 or the errno value.
int fill_and_sync(common::UniqueFd& fd, std::span<const std::uint8_t> bytes) {
  if (int err = write_all(fd.get(), bytes)) return err;
  if (int err = fsync_retrying(fd.get())) return err;
  return fd.close();
}

}  // namespace

void sync_directory(const std::filesystem::path& dir) {
  common::UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.get() >= 0) fsync_retrying(fd.get());
}

std::expected<void, Failure> replace(const std::filesystem::path& target, const std::filesystem::path& tmp,
                                     std::span<const std::uint8_t> bytes) {
  // A temporary file left by a crash may carry another mode: start afresh.
  if (::unlink(tmp.c_str()) != 0 && errno != ENOENT) return std::unexpected(Failure{tmp.string(), errno});
  common::UniqueFd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (fd.get() < 0) return std::unexpected(Failure{tmp.string(), errno});
  // The umask can only take bits away; make the mode exactly 0600.
  while (::fchmod(fd.get(), 0600) != 0 && errno == EINTR) {
  }
  if (int err = fill_and_sync(fd, bytes)) {
    ::unlink(tmp.c_str());
    return std::unexpected(Failure{tmp.string(), err});
  }
  if (::rename(tmp.c_str(), target.c_str()) != 0) return std::unexpected(Failure{target.string(), errno});
  sync_directory(parent_or_dot(target));
  return {};
}

std::expected<void, int> create_exclusive(const std::filesystem::path& target, std::span<const std::uint8_t> bytes) {
  std::string tmpl = (parent_or_dot(target) / ("." + target.filename().string() + ".XXXXXX")).string();
  // mkostemp creates the file exclusively with mode 0600.
  common::UniqueFd fd(::mkostemp(tmpl.data(), O_CLOEXEC));
  if (fd.get() < 0) return std::unexpected(errno);
  int err = fill_and_sync(fd, bytes);
  if (err == 0 && ::link(tmpl.c_str(), target.c_str()) != 0) {
    err = errno;
    // File systems without hard links can still refuse to replace on rename.
    if ((err == EPERM || err == EOPNOTSUPP) &&
        ::renameat2(AT_FDCWD, tmpl.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) == 0) {
      err = 0;
    }
  }
  ::unlink(tmpl.c_str());
  if (err != 0) return std::unexpected(err);
  sync_directory(parent_or_dot(target));
  return {};
}

int remove_staging(const std::filesystem::path& target) {
  const std::string prefix = "." + target.filename().string() + ".";
  std::error_code ec;
  std::filesystem::directory_iterator it(parent_or_dot(target), ec);
  int removed = 0;
  for (; !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    std::string name = it->path().filename().string();
    // The six characters mkostemp fills in, and only plain files.
    if (name.size() != prefix.size() + 6 || name.compare(0, prefix.size(), prefix) != 0) continue;
    std::error_code type_ec;
    if (!std::filesystem::is_regular_file(it->symlink_status(type_ec)) || type_ec) continue;
    if (::unlink(it->path().c_str()) == 0) ++removed;
  }
  if (removed > 0) sync_directory(parent_or_dot(target));
  return removed;
}

std::expected<std::vector<std::uint8_t>, int> read_all(const std::filesystem::path& path) {
  common::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return std::unexpected(errno);
  std::vector<std::uint8_t> out;
  std::uint8_t buf[8192];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(errno);
    }
    if (n == 0) break;
    out.insert(out.end(), buf, buf + n);
  }
  return out;
}

}  // namespace keyslots::secret_file

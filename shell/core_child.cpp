/*
 * Finds a core listening on a Unix socket or forks one, and ends the one it forked. ensure probes
 * the socket first; otherwise it starts the executable and polls both the socket and the process
 * until one of them settles the matter or time runs out. Ownership is the pid: a positive pid_
 * marks a core to stop, so moves, failures and stop itself reset it to -1.
 */
#include "shell/core_child.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include <fmt/format.h>

namespace shell {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

constexpr auto kPollEvery = 20ms;
constexpr auto kStopGrace = 30s;

// Reaps `pid` if it ended: its wait status, or -1 while it runs.
int reap(pid_t pid) {
  // Wait statuses are not negative, so -1 is free to mean still running. A failed wait counts as
  // ended, which lets the polling loops finish.
  int status = 0;
  pid_t rc;
  do {
    rc = ::waitpid(pid, &status, WNOHANG);
  } while (rc < 0 && errno == EINTR);
  if (rc == pid) return status;
  if (rc < 0) return 0;  // not ours to wait for any more
  return -1;
}

// Unpacks the raw wait status: an exit code of 3 arrives as 768 and reads "status 3"; a kill by
// SIGKILL arrives as 9 and reads "signal 9".
std::string describe(int status) {
  if (WIFEXITED(status)) return fmt::format("status {}", WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return fmt::format("signal {}", WTERMSIG(status));
  return fmt::format("wait status {}", status);
}

}  // namespace

bool socket_answers(const fs::path& socket) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string path = socket.string();
  // The path must fit with its closing zero byte; a longer one is reported as not answering rather
  // than cut short to another path.
  if (path.empty() || path.size() >= sizeof addr.sun_path) return false;
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  int rc;
  do {
    rc = ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
  } while (rc != 0 && errno == EINTR);
  ::close(fd);
  // A socket file left behind with no listener refuses the connection, so the file's existence
  // alone never counts as an answer.
  return rc == 0;
}

std::expected<CoreChild, std::string> CoreChild::ensure(const fs::path& socket, const CoreLaunch& launch) {
  if (socket_answers(socket)) return CoreChild();
  const std::string exe = launch.executable.string();

  std::vector<std::string> args;
  args.push_back(exe);
  args.insert(args.end(), launch.args.begin(), launch.args.end());
  args.push_back("-t");
  args.push_back("unix:" + socket.string());
  // These pointers reach into the strings of args, which must not change any more. All of it is
  // built before the fork, because allocating in the child could block on a lock another thread
  // held.
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  // Opened before the fork so that a failure can be returned to the caller. Close-on-exec drops
  // this descriptor in the core, while its dup2 copies on 1 and 2 stay open.
  const int log = ::open(launch.log_file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (log < 0) return std::unexpected(fmt::format("start core {}: log {}: {}", exe, launch.log_file.string(), std::strerror(errno)));
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid < 0) {
    const int err = errno;
    ::close(log);
    return std::unexpected(fmt::format("start core {}: {}", exe, std::strerror(err)));
  }
  if (pid == 0) {
    // Its own process group, so a Ctrl-C meant for the program does not
    // stop the core before the backend is done with it; and ended with us
    // if we die without stopping it.
    ::setpgid(0, 0);
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    // The death signal covers only a parent that dies after prctl. If it died earlier, the child
    // already has another parent and leaves here.
    if (::getppid() != parent) ::_exit(127);
    const int null = ::open("/dev/null", O_RDONLY);
    if (null >= 0) ::dup2(null, 0);
    ::dup2(log, 1);
    ::dup2(log, 2);
    ::execv(argv[0], argv.data());
    // Only plain writes here: other threads' locks may be held in the copy.
    const char* why = std::strerror(errno);
    (void)!::write(2, "exec ", 5);
    (void)!::write(2, argv[0], std::strlen(argv[0]));
    (void)!::write(2, ": ", 2);
    (void)!::write(2, why, std::strlen(why));
    (void)!::write(2, "\n", 1);
    ::_exit(127);
  }
  ::close(log);

  // From here the child object owns the process: leaving the loop by any path that does not hand
  // it over runs stop.
  CoreChild child;
  child.pid_ = pid;
  child.socket_ = socket;
  const auto deadline = std::chrono::steady_clock::now() + launch.wait;
  for (;;) {
    if (socket_answers(socket)) return child;
    if (const int status = reap(pid); status >= 0) {
      // Already reaped, so the number may be given to another process; the destructor must not
      // signal it.
      child.pid_ = -1;
      return std::unexpected(fmt::format("core {} ended with {} before its socket answered (log: {})", exe,
                                         describe(status), launch.log_file.string()));
    }
    if (std::chrono::steady_clock::now() > deadline) {
      // Can block for up to kStopGrace more, so the error may come well after launch.wait has
      // passed.
      child.stop();
      return std::unexpected(fmt::format("core {} did not answer on {} within {} s (log: {})", exe, socket.string(),
                                         launch.wait.count(), launch.log_file.string()));
    }
    std::this_thread::sleep_for(kPollEvery);
  }
}

CoreChild::CoreChild(CoreChild&& other) noexcept : pid_(other.pid_), socket_(std::move(other.socket_)) {
  other.pid_ = -1;
}

CoreChild& CoreChild::operator=(CoreChild&& other) noexcept {
  if (this != &other) {
    // The core held so far is stopped before its pid is overwritten, or nothing would end it. The
    // self check keeps an object from stopping its own core.
    stop();
    pid_ = other.pid_;
    socket_ = std::move(other.socket_);
    other.pid_ = -1;
  }
  return *this;
}

CoreChild::~CoreChild() { stop(); }

void CoreChild::stop() {
  // Also guards kill, where 0 or -1 would address a whole group of processes or every one it may
  // signal.
  if (pid_ <= 0) return;
  const pid_t pid = pid_;
  pid_ = -1;
  // A core that has already ended is only reaped here and gets no signal.
  if (reap(pid) < 0) {
    ::kill(pid, SIGTERM);
    const auto deadline = std::chrono::steady_clock::now() + kStopGrace;
    while (reap(pid) < 0) {
      if (std::chrono::steady_clock::now() > deadline) {
        ::kill(pid, SIGKILL);
        // SIGKILL cannot be caught, so this wait may block; it collects the status and leaves no
        // zombie.
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        break;
      }
      std::this_thread::sleep_for(kPollEvery);
    }
  }
  // A core ended by a signal leaves its socket file; remove it only when
  // nothing answers there (another core may have taken the path).
  std::error_code ec;
  if (fs::is_socket(socket_, ec) && !socket_answers(socket_)) fs::remove(socket_, ec);
}

}  // namespace shell

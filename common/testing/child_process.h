// A program a test runs as its child: its output collected, its
// environment changed only as the test asks, and ended by its pid (SIGTERM,
// then SIGKILL) on every path, at the latest when the object goes.
// Header-only, so any test target can use it without linking more.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <map>
#include <string>
#include <vector>

extern char** environ;

namespace common::testing {

class ChildProcess {
 public:
  using Clock = std::chrono::steady_clock;
  // How long a test waits for an event before calling it missing: far
  // above what any event takes on a loaded machine.
  static constexpr std::chrono::seconds kWait{120};

  // `exe` with `args`; `env` set over the test's own environment, then
  // `unset_env` removed. With `stdio_stream` the child's standard input and
  // output are left to the test as a stream (stream_in, stream_out), and
  // only its standard error is collected.
  ChildProcess(const std::string& exe, const std::vector<std::string>& args,
               const std::map<std::string, std::string>& env = {}, const std::vector<std::string>& unset_env = {},
               bool stdio_stream = false) {
    start(exe, args, env, unset_env, stdio_stream);
  }
  ~ChildProcess() {
    stop();
    for (int fd : {log_fd_, pidfd_, to_child_, from_child_}) {
      if (fd >= 0) ::close(fd);
    }
  }
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t pid() const { return pid_; }
  const std::string& output() const { return output_; }
  int stream_in() const { return to_child_; }
  int stream_out() const { return from_child_; }

  // Reads what the child has written so far, without waiting: for a
  // failure's message.
  const std::string& drain() {
    while (pump(Clock::now())) {
    }
    return output_;
  }

  // Until the output from `from` on holds `text`; false at the deadline or
  // when the output ended without it.
  bool wait_for(const std::string& text, std::size_t from = 0, std::chrono::seconds limit = kWait) {
    const auto deadline = Clock::now() + limit;
    while (output_.find(text, from) == std::string::npos) {
      if (!pump(deadline)) return output_.find(text, from) != std::string::npos;
    }
    return true;
  }

  // Waits for the process to end: its exit status (or 128 + the signal that
  // ended it), or -1 at the deadline.
  int wait_exit(std::chrono::seconds limit = kWait) {
    if (ended()) return status_;
    const auto deadline = Clock::now() + limit;
    // The output ends when the process does (its copies go with it).
    while (pump(deadline)) {
    }
    // The process descriptor becomes readable when the process ends.
    if (pidfd_ >= 0) {
      pollfd p{pidfd_, POLLIN, 0};
      int ready;
      while ((ready = ::poll(&p, 1, remaining_ms(deadline))) < 0 && errno == EINTR) {
      }
      if (ready <= 0) return -1;
    }
    int status = 0;
    if (::waitpid(pid_, &status, pidfd_ >= 0 ? WNOHANG : 0) != pid_) return -1;
    status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return status_;
  }

  void signal(int sig) {
    if (!ended()) ::kill(pid_, sig);
  }

  // SIGTERM, then SIGKILL if it does not end; reaps it.
  void stop() {
    if (ended()) return;
    ::kill(pid_, SIGTERM);
    if (wait_exit(std::chrono::seconds(10)) >= 0) return;
    ::kill(pid_, SIGKILL);
    int status = 0;
    if (::waitpid(pid_, &status, 0) == pid_) {
      status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
  }

 private:
  bool ended() const { return pid_ <= 0 || status_ >= 0; }

  static int remaining_ms(Clock::time_point deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left < 0 ? 0 : static_cast<int>(left);
  }

  void start(const std::string& exe, const std::vector<std::string>& args,
             const std::map<std::string, std::string>& set_env, const std::vector<std::string>& unset_env,
             bool stdio_stream) {
    // Everything the child needs is made before the fork: between fork and
    // exec a child of a threaded process may only make async-signal-safe
    // calls.
    std::vector<std::string> argv_text{exe};
    argv_text.insert(argv_text.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : argv_text) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> env_text;
    for (char** e = environ; *e != nullptr; ++e) {
      const std::string entry = *e;
      const std::string name = entry.substr(0, entry.find('='));
      bool replaced = set_env.contains(name);
      for (const auto& gone : unset_env) replaced = replaced || gone == name;
      if (!replaced) env_text.push_back(entry);
    }
    for (const auto& [name, value] : set_env) {
      bool gone = false;
      for (const auto& unset : unset_env) gone = gone || unset == name;
      if (!gone) env_text.push_back(name + "=" + value);
    }
    std::vector<char*> envp;
    for (auto& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);

    int log_pipe[2] = {-1, -1};
    int in_pipe[2] = {-1, -1};
    int out_pipe[2] = {-1, -1};
    if (::pipe2(log_pipe, O_CLOEXEC) != 0) return;
    // The output is read only while the test waits on it; a child that
    // writes more than the pipe holds meanwhile would block in its write
    // (a core logging from its loop stops answering), so the pipe is made
    // as large as the system lets it be.
    (void)::fcntl(log_pipe[1], F_SETPIPE_SZ, 1 << 20);
    if (stdio_stream && (::pipe2(in_pipe, O_CLOEXEC) != 0 || ::pipe2(out_pipe, O_CLOEXEC) != 0)) {
      for (int fd : {log_pipe[0], log_pipe[1], in_pipe[0], in_pipe[1]}) {
        if (fd >= 0) ::close(fd);
      }
      return;
    }
    const int null = stdio_stream ? -1 : ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(log_pipe[1], 2);
      if (stdio_stream) {
        ::dup2(in_pipe[0], 0);
        ::dup2(out_pipe[1], 1);
      } else {
        ::dup2(null, 0);
        ::dup2(log_pipe[1], 1);
      }
      ::execve(argv[0], argv.data(), envp.data());
      ::_exit(127);
    }
    if (null >= 0) ::close(null);
    ::close(log_pipe[1]);
    log_fd_ = log_pipe[0];
    if (stdio_stream) {
      ::close(in_pipe[0]);
      ::close(out_pipe[1]);
      to_child_ = in_pipe[1];
      from_child_ = out_pipe[0];
    }
    if (pid_ < 0) return;
    pidfd_ = static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0));
  }

  // Reads what is there; false once the output ended or the deadline passed.
  bool pump(Clock::time_point deadline) {
    if (log_fd_ < 0) return false;
    pollfd p{log_fd_, POLLIN, 0};
    int ready;
    while ((ready = ::poll(&p, 1, remaining_ms(deadline))) < 0 && errno == EINTR) {
    }
    if (ready <= 0) return false;
    char buffer[4096];
    const ssize_t n = ::read(log_fd_, buffer, sizeof buffer);
    if (n <= 0) {
      ::close(log_fd_);
      log_fd_ = -1;
      return false;
    }
    output_.append(buffer, static_cast<std::size_t>(n));
    return true;
  }

  pid_t pid_ = -1;
  int log_fd_ = -1;
  int pidfd_ = -1;
  int to_child_ = -1;
  int from_child_ = -1;
  int status_ = -1;
  std::string output_;
};

}  // namespace common::testing

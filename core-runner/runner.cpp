/*
 * Runs the core on a thread inside this process and polls for the descriptor it offers. A
 * process-wide flag is claimed before the core's global state directory is set and given back by
 * the core's thread as its last step, so two cores never share those globals. Stopping raises a
 * flag the core watches, then joins the thread.
 */
#include "core-runner/runner.h"

#include <pthread.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>

#include <fmt/format.h>

#include "core/appserver/app_server.h"
#include "core/core_app.h"
#include "keyslots/app_secrets.h"

namespace core_runner {

namespace {

// The core's options and state are process globals: one core at a time.
std::atomic<bool> g_kernel_running{false};

constexpr auto kFdPollInterval = std::chrono::milliseconds(50);

}  // namespace

// Only an absent `args` brings the defaults; an empty list gives the program name alone.
std::vector<std::string> build_argv(std::string_view program, std::optional<std::vector<std::string>> args) {
  std::vector<std::string> argv{std::string(program)};
  if (!args) args = std::vector<std::string>{"-t", "inproc", "-b", "-l"};
  argv.insert(argv.end(), args->begin(), args->end());
  return argv;
}

int run_blocking_with_argv(const std::vector<std::string>& args, const std::atomic<bool>* stop) {
  // getopt may reorder the pointers and reads the texts in place: the core
  // gets copies of its own, with a null pointer after the last.
  std::vector<std::string> copies;
  copies.reserve(args.size());
  for (const std::string& a : args) {
    // A C string ends at its first zero byte, so the core would see such an argument cut short.
    if (a.find('\0') != std::string::npos) {
      std::fputs("argv element contains NUL\n", stderr);
      std::abort();
    }
    copies.push_back(a);
  }
  std::vector<char*> argv;
  argv.reserve(copies.size() + 1);
  // Pointers are taken once all copies are in place; growing the vector later could move the
  // texts.
  for (std::string& c : copies) argv.push_back(c.data());
  argv.push_back(nullptr);
  const int argc = static_cast<int>(copies.size());
  return stop != nullptr ? quon::quon_core_app_run_until(argc, argv.data(), stop)
                         : quon::quon_core_app_run(argc, argv.data());
}

std::expected<std::unique_ptr<Kernel>, std::string> spawn_kernel(std::vector<std::string> argv,
                                                                const std::filesystem::path& core_dir) {
  if (auto made = keyslots::secrets::create_private_dir(core_dir); !made) {
    return std::unexpected(fmt::format("core state dir: {}", made.error().message()));
  }
  // exchange claims the slot in one step, so of two simultaneous callers just one sees false.
  if (g_kernel_running.exchange(true)) return std::unexpected(std::string("a core already runs in this process"));
  quon::quon_core_set_state_dir(core_dir.c_str());

  std::unique_ptr<Kernel> kernel(new Kernel());
  Kernel* k = kernel.get();
  k->thread_ = std::thread([k, argv = std::move(argv)] {
    // Linux keeps 15 characters of a thread's name.
    pthread_setname_np(pthread_self(), "quon-core-kern");
    k->result_ = run_blocking_with_argv(argv, &k->stop_);
    quon::quon_core_set_state_dir(nullptr);
    k->finished_ = true;
    // Comes after the state directory is cleared; earlier, a new core could have its own directory
    // wiped by this thread.
    g_kernel_running = false;
  });
  return kernel;
}

int Kernel::stop() {
  stop_ = true;
  // The join makes result_ readable here. A second call, such as the destructor's, finds nothing
  // to join and returns the same result.
  if (thread_.joinable()) thread_.join();
  return result_;
}

Kernel::~Kernel() { stop(); }

std::expected<int, std::string> wait_for_fd(const std::function<int()>& lookup, int n,
                                            std::chrono::milliseconds timeout, const sdk::Clock& clock) {
  const auto deadline = clock.now() + timeout;
  const std::atomic<bool> never{false};
  for (;;) {
    int fd = lookup();
    if (fd >= 0) return fd;
    // Checked after the look-up, so even a zero timeout looks once. With 120 ms and exact waits,
    // the looks fall at 0, 50, 100 and 150, and the last one fails.
    if (clock.now() > deadline) {
      return std::unexpected(fmt::format("kernel inproc fd {} never became available", n));
    }
    clock.wait_unless_stopped(kFdPollInterval, never);
  }
}

std::expected<int, std::string> wait_for_inproc_fd_at(int n, std::chrono::milliseconds timeout) {
  return wait_for_fd([n] { return quon::app_transport_inproc_app_fd(n); }, n, timeout, *sdk::system_clock());
}

}  // namespace core_runner

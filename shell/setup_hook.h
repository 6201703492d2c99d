// The step the program runs once, after its window exists and before the
// page loads: start the backend, publish the main window's bridge and the
// long-lived services in the managed state, and let notifications follow
// the main window. On a failed start it prints the "[fatal]" line and ends
// the process with status 1; it never returns a failure.
#pragma once

#include <atomic>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "app-base/start.h"
#include "backend/start.h"
#include "common/cbor.h"

namespace app_base::notifications {
class Notifications;
}

namespace shell {

class ManagedState;

struct SetupEnv {
  std::string app_name = "Ostrel";
  std::shared_ptr<ManagedState> state;
  std::filesystem::path state_dir;
  std::filesystem::path socket;
  // Ask the core for the admin place: only when this program started the
  // core, whose owner it then is (as the headless node is of its own);
  // otherwise the core's admin approves the program.
  bool admin = false;
  // The backend's start; ostrel_backend::setup_headless_named in the program.
  std::function<std::expected<ostrel_backend::HeadlessBackend, std::string>(
      const std::filesystem::path&, const app_base::KernelLink&, std::string_view)>
      start = ostrel_backend::setup_headless_named;
  // The process-wide notification service, when the backend made one.
  std::function<std::shared_ptr<app_base::notifications::Notifications>()> notifications;
  // Makes the service follow the window labelled "main"; false when there
  // is no such window.
  std::function<bool(const std::shared_ptr<app_base::notifications::Notifications>&)> watch_main_window;
  // Runs before a fatal exit: ends what the program started (its core).
  std::function<void()> before_exit;
  // Ends the process (app_base::exit_now in the program).
  std::function<void(int status)> exit;
  // Set on the first entry; the process's own flag unless a test gives one.
  std::atomic<bool>* entered = nullptr;
};

// Always succeeds (see above).
std::expected<void, std::string> setup_hook(const SetupEnv& env);

// The line that tells the terminal the program is up: the identities it
// acts as, from the core's identity.list answer (or why there is none), and
// its state directory.
std::string ready_line(std::string_view app_name, const std::expected<common::cbor::Value, std::string>& identities,
                       const std::filesystem::path& state_dir);

}  // namespace shell

// The step the program runs once, after its window exists and before the
// page loads: start the backend and the Quon dashboard's link to the core,
// publish the windows' bridges ("main" and "dashboard") and the long-lived
// services in the managed state, and let notifications follow the main
// window. On a failed start it prints the "[fatal]" line and ends the
// process with status 1; it never returns a failure.
//
// The program's own connection asks for no admin place: the dashboard's
// link does, so on a new core the dashboard is its admin and the program
// waits until the person approves it there. Where the program's own
// connection is the core's admin (earlier versions asked for it), that
// connection approves the dashboard. On a first start (no vault in the
// state directory before it) the dashboard opens by itself once its link
// is approved and the core holds no identity.
#pragma once

#include <atomic>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "app-base/dashboard_link.h"
#include "app-base/start.h"
#include "backend/start.h"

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
  // The backend's start; ostrel_backend::setup_headless_named in the program.
  std::function<std::expected<ostrel_backend::HeadlessBackend, std::string>(
      const std::filesystem::path&, const app_base::KernelLink&, std::string_view)>
      start = ostrel_backend::setup_headless_named;
  // The dashboard's link on the socket, its key pair from the backend's
  // vault; start_dashboard_link in the program.
  std::function<std::shared_ptr<app_base::DashboardLink>(const std::filesystem::path& socket,
                                                         const ostrel_backend::HeadlessBackend&)>
      start_dashboard;
  // Opens the dashboard's window; callable from any thread.
  std::function<void()> open_dashboard;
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

// The dashboard's link as the program starts it.
std::shared_ptr<app_base::DashboardLink> start_dashboard_link(const std::filesystem::path& socket,
                                                              const ostrel_backend::HeadlessBackend& backend);


}  // namespace shell

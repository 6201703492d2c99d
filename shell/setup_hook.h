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
#include <chrono>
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

// Where the program's connection to the core stands when the ready line
// is written.
enum class Admission {
  Connected,  // admitted: identity.list is asked
  Waiting,    // held until the person approves the app in the dashboard
  Unknown,    // neither yet (the core is slow to answer), or refused
};

// Waits, at most `patience`, until the connection is admitted or held for
// approval. On a first start the connection is held, and a call made on it
// meanwhile would only fail with the error of a socket not connected yet.
Admission await_admission(app_base::SignalBus& bus, core_runner::LoginWatch& login,
                          std::chrono::milliseconds patience);

// The line that tells the terminal the program is up: the identities it
// acts as, from the core's identity.list answer (or why there is none), and
// its state directory. Waiting for approval, it says that the program
// waits for an identity and where one comes from, whatever the answer.
std::string ready_line(std::string_view app_name, const std::expected<common::cbor::Value, std::string>& identities,
                       const std::filesystem::path& state_dir, Admission admission = Admission::Connected);

}  // namespace shell

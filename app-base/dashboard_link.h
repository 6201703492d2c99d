// The Quon dashboard's link to the core: a second connection of the
// program, an admin app of its own named "Quon Dashboard", and the RPC
// server its window's page talks to.
//
// The program has no separate platform app to administer the core, so it
// runs the dashboard itself. The link holds its own key pair (sealed under
// the program's vault beside the program's credential, pinning the same
// core key), dials the core's socket at start-up (so that on a new core it
// is the first app to ask for admin and claims it) and again after every
// loss, waiting as the program's own connection does. Its standing:
//
//   connecting  no admitted connection (dialling, or between attempts)
//   approved    admitted, and its subscription to the core's signals
//               confirmed; the page reaches the core
//
// The core asks its admin apps about a signer of an identity it holds but
// whose key it does not know ("identity.verify.request"). Neither the
// dashboard nor the person knows more than the core (a signature cannot be
// checked by eye), so the link answers each such question itself, at once,
// with null (unknown signer): an app's check never waits on a person, the
// tree stops as unknown signer and resumes once the core learns the key,
// and the page is never asked once per document. The question does not
// reach the page.
//   pending     quarantined until an admin app approves it
//   denied      refused by the core (its reason), or it cannot run (why);
//               final until the program starts again
//
// The dashboard's server answers:
//   signals []           ["ok"], then every item of the core's "signals"
//                        stream on this connection (but the core's own
//                        ["ok"], which the link takes, and the verify
//                        questions, which it answers), unchanged, and
//                        ["dashboard.link", {state, reason?}] at each
//                        change of the standing
//   dashboard.status []  {state, reason?, self, program?}: self is the
//                        link's app id, program the program's own app
//                        id where known, so that the page tells the two
//                        real apps from any that takes their names
//   quon [op, args]      the core's answer to `op` unchanged; the core's
//                        refusal as {code, msg} unchanged; 409 "the
//                        dashboard is not linked to the core" while the
//                        standing is not approved
//
// The page's calls wait for the core on threads of the link's own, not on
// the process's task pool: the backend's work there (peers' requests, its
// sweeps, its own calls to a busy core) must never keep the person's
// dashboard from the core's answer.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "app-base/kernel_signals.h"
#include "app-base/rpc_bridge.h"
#include "app-base/signal_bus.h"
#include "common/cbor.h"
#include "core-runner/services.h"
#include "keyslots/app_secrets.h"
#include "sdk/app.h"
#include "sdk/clock.h"
#include "sdk/rpc_server.h"

namespace app_base {

inline constexpr std::string_view kDashboardName = "Quon Dashboard";
// In the program's state directory, as app-credential.cbor is.
inline constexpr std::string_view kDashboardCredentialFile = "dashboard-credential.cbor";
inline constexpr std::int64_t kNotLinkedCode = 409;
inline constexpr std::string_view kNotLinkedText = "the dashboard is not linked to the core";

struct DashboardStanding {
  enum class State { Connecting, Approved, Pending, Denied };
  State state = State::Connecting;
  std::string reason;  // Denied: the core's text, or why the link cannot run

  bool operator==(const DashboardStanding&) const = default;
};

// "connecting", "approved", "pending", "denied".
std::string_view standing_text(DashboardStanding::State state);
// {state, reason?}: the reason only when there is one.
common::cbor::Value standing_value(const DashboardStanding& standing);

// The dashboard's key pair from the program's vault (made on first use),
// pinning the core's key in that vault.
std::expected<sdk::Credential, std::string> dashboard_credential(
    const std::shared_ptr<keyslots::secrets::AppSecrets>& vault);
// The program's own app id at the core (SHA-256 of the vault's credential);
// none without a vault.
std::optional<sdk::Key32> program_app_id(const std::shared_ptr<keyslots::secrets::AppSecrets>& vault);

class DashboardLink : public std::enable_shared_from_this<DashboardLink> {
 public:
  struct Options {
    std::filesystem::path socket;
    // The link's key pair, or why there is none (the link is then denied
    // with that text and never dials).
    std::expected<sdk::Credential, std::string> credential = std::unexpected(std::string("no credential"));
    // The program's own app id, which the status names; none: unnamed.
    std::optional<sdk::Key32> program;
    // Times the waits between attempts; the system's steady clock if null.
    std::shared_ptr<const sdk::Clock> clock;
  };
  using Listener = std::function<void(const DashboardStanding&)>;

  // Builds the server and the window's bridge and starts the link's thread.
  static std::shared_ptr<DashboardLink> start(Options options);
  ~DashboardLink();

  // At most this many page calls wait for the core at once; more queue.
  static constexpr std::size_t kCallThreads = 4;
  DashboardLink(const DashboardLink&) = delete;
  DashboardLink& operator=(const DashboardLink&) = delete;

  // Ends the thread and the connection, and the page's open signals calls.
  // Idempotent.
  void stop();

  DashboardStanding standing() const;
  // SHA-256 of the link's public key: its id at the core. Zero without a
  // credential.
  const sdk::Key32& app_id() const { return app_id_; }
  const std::shared_ptr<sdk::Server>& server() const { return server_; }
  // The dashboard window's bridge to the server.
  const std::shared_ptr<RpcBridge>& bridge() const { return bridge_; }

  // One core operation on the link's connection (blocking, at most the
  // connection's call limit). While the standing is not approved, or when
  // the connection goes during the call: Remote 409 kNotLinkedText.
  sdk::RpcResult<common::cbor::Value> call(std::string_view op, common::cbor::Value args);

  // Called on the link's thread after each change of the standing, in
  // order, with no lock held; it must not block for long.
  void add_listener(Listener listener);
  // Runs `job` once on the task pool when the standing is first approved,
  // or at once when it already is.
  void once_approved(std::function<void()> job);

 private:
  class Calls;

  DashboardLink() = default;
  void register_methods();
  void run();
  // One admitted connection: the core's signals until it ends.
  void serve(std::unique_ptr<sdk::App> app);
  void set_standing(DashboardStanding standing);
  // Answers one "identity.verify.request" [{id, ...}] with null.
  void answer_unknown(const common::cbor::Array& args);
  bool pause(sdk::Clock::duration delay);

  std::filesystem::path socket_;
  std::expected<sdk::Credential, std::string> credential_ = std::unexpected(std::string());
  std::optional<sdk::Key32> program_;
  std::shared_ptr<const sdk::Clock> clock_;
  sdk::Key32 app_id_{};
  std::shared_ptr<sdk::Server> server_;
  std::shared_ptr<RpcBridge> bridge_;
  std::shared_ptr<SignalBus> bus_;

  mutable std::mutex mutex_;
  DashboardStanding standing_;
  std::shared_ptr<sdk::Rpc> rpc_;  // the admitted connection's, while approved
  std::vector<std::shared_ptr<const Listener>> listeners_;

  // The threads the page's "quon" calls run on (the link's own).
  std::shared_ptr<Calls> calls_;

  // Wakes the thread from a handshake, a signal wait or a pause.
  ForwarderStop stop_;
  std::once_flag stopped_;
  std::thread thread_;
};

// Lets the program's own connection approve its dashboard where that
// connection is the core's admin (a state earlier versions of the program
// made): whenever the bus hears "app.pending" or "core.connected" [true]
// and the link is pending, it asks the core for "app.approve" [link id]
// on `services`' connection, one attempt at a time, on the task pool. A
// refusal (the program is no admin) leaves the link pending, for the admin
// app that holds the core.
void approve_own_dashboard(const std::shared_ptr<SignalBus>& bus,
                           std::shared_ptr<const core_runner::services::Services> services,
                           std::shared_ptr<DashboardLink> link);

}  // namespace app_base

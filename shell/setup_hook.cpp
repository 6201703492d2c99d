/*
 * Brings the backend up once and publishes its bridges and services in the managed state.
 * setup_hook starts the backend first, because the dashboard's link takes its credential from the
 * backend's secrets, then fills the bridge registry, and hands over notifications last.
 * await_admission turns the login state and the bus's connection into one Admission, which
 * ready_line combines with the identity list into the text that says the program is up.
 */
#include "shell/setup_hook.h"

#include <condition_variable>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "app-base/host.h"
#include "app-base/notify.h"
#include "app-base/rpc_bridge.h"
#include "keyslots/app_secrets.h"
#include "common/hex.h"
#include "common/log.h"
#include "common/text.h"
#include "shell/file_ingest.h"
#include "shell/managed_state.h"

namespace shell {

namespace {
std::atomic<bool> process_entered{false};
}

std::expected<void, std::string> setup_hook(const SetupEnv& env) {
  std::atomic<bool>& entered = env.entered != nullptr ? *env.entered : process_entered;
  // exchange sets the flag and returns its earlier value in one atomic step, so of two entries at
  // once only one goes on. The flag stays set after a failed start too.
  if (entered.exchange(true)) {
    common::log_line("[boot] setup re-entered (iOS scene re-fire) \xe2\x80\x94 skipping");
    return {};
  }

  std::error_code ec;
  // Read before env.start, which may create the vault. exists() also answers false on an error, so
  // the test of ec, evaluated after it, keeps an unreadable directory from counting as a first
  // start.
  const bool first_start = !std::filesystem::exists(env.state_dir / keyslots::secrets::kKeySlotsFile, ec) && !ec;
  const app_base::KernelLink link = app_base::SocketLink{env.socket, {"ostrel"}, false};
  auto started = env.start(env.state_dir, link, env.app_name);
  if (!started) {
    common::logf("[fatal] {} failed to start: {}", env.app_name, started.error());
    if (env.before_exit) env.before_exit();
    if (env.exit) {
      env.exit(1);
    } else {
      app_base::exit_now(1);
    }
    // Reached only when the exit function returns, as one given by a test may; there is no backend
    // to go on with.
    return {};
  }

  auto backend = std::make_shared<ostrel_backend::HeadlessBackend>(std::move(*started));
  auto registry = std::make_shared<app_base::BridgeRegistry>();
  registry->insert("main", backend->bridge);
  ManagedState& state = *env.state;
  if (env.start_dashboard) {
    auto dashboard = env.start_dashboard(env.socket, *backend);
    registry->insert("dashboard", dashboard->bridge());
    if (backend->bus && backend->services) app_base::approve_own_dashboard(backend->bus, backend->services, dashboard);
    if (first_start && env.open_dashboard) {
      // The person's first step on a new machine is an identity, made there.
      dashboard->once_approved([weak = std::weak_ptr(dashboard), open = env.open_dashboard] {
        // The callback is handed to the link itself, so it holds the link weakly: a shared pointer
        // captured in it could keep the link alive through its own callback.
        auto link = weak.lock();
        if (!link) return;
        // Only a successful answer with an empty list opens the window; an error or an answer of
        // another shape leaves it closed.
        auto identities = link->call("identity.list", common::cbor::Array{});
        if (identities && identities->is_array() && identities->as_array().empty()) open();
      });
    }
    state.manage(std::move(dashboard));
  }
  state.manage(std::move(registry));
  state.manage(backend->services);
  state.manage(backend->bus);
  // The one blob store, for the file commands; `file.ingest` from the page
  // reads only what the user dropped on the window.
  if (backend->files) {
    backend->files->set_ingest_gate(dropped_paths_gate(app_base::IngestAllowSet::process()));
    state.manage(backend->files);
  }
  // The backend itself keeps document sync and what its stop needs; the
  // program stops it when the event loop ends.
  state.manage(backend);

  if (env.notifications && env.watch_main_window) {
    if (auto service = env.notifications()) env.watch_main_window(service);
  }
  return {};
}

std::shared_ptr<app_base::DashboardLink> start_dashboard_link(const std::filesystem::path& socket,
                                                              const ostrel_backend::HeadlessBackend& backend) {
  app_base::DashboardLink::Options options;
  options.socket = socket;
  options.credential = app_base::dashboard_credential(backend.services ? backend.services->secrets : nullptr);
  options.program = app_base::program_app_id(backend.services ? backend.services->secrets : nullptr);
  return app_base::DashboardLink::start(std::move(options));
}

Admission await_admission(app_base::SignalBus& bus, core_runner::LoginWatch& login,
                          std::chrono::milliseconds patience) {
  struct Wake {
    std::mutex mutex;
    std::condition_variable changed;
    int count = 0;
  };
  auto wake = std::make_shared<Wake>();
  // The mutex is taken before notifying, so a change cannot fall between the waiter's check and
  // its sleep and be lost.
  const auto poke = [wake] {
    {
      std::lock_guard lock(wake->mutex);
      ++wake->count;
    }
    wake->changed.notify_all();
  };
  // Listeners cannot be taken off again: they keep only the small wake.
  bus.add_listener([poke](std::string_view name, std::span<const common::cbor::Value>) {
    if (name == "core.connected" || name == "core.login") poke();
  });
  login.add_listener([poke](const core_runner::LoginStatus&) { poke(); });
  // The login state is asked first, so a pending or denied login wins even when the bus reports a
  // connection. An empty result means nothing is settled and the wait goes on.
  const auto now = [&]() -> std::optional<Admission> {
    using Kind = core_runner::LoginStatus::Kind;
    const Kind kind = login.state().kind;
    if (kind == Kind::Pending) return Admission::Waiting;
    if (kind == Kind::Denied || kind == Kind::CoreKeyChanged) return Admission::Unknown;
    if (bus.core_connected()) return Admission::Connected;
    return std::nullopt;
  };
  std::unique_lock lock(wake->mutex);
  std::optional<Admission> found;
  // The predicate runs before the first sleep, so a state settled before the listeners were added
  // is seen too. When patience runs out with nothing settled, found is empty and the answer is
  // Unknown.
  wake->changed.wait_for(lock, patience, [&] { return (found = now()).has_value(); });
  return found.value_or(Admission::Unknown);
}

std::string ready_line(std::string_view app_name, const std::expected<common::cbor::Value, std::string>& identities,
                       const std::filesystem::path& state_dir, Admission admission) {
  std::string who;
  if (admission == Admission::Waiting) {
    who = fmt::format("waiting for an identity (approve {} in the Quon dashboard and make one there)", app_name);
  } else if (!identities) {
    who = fmt::format("identity not known yet ({})", identities.error());
  } else {
    // Only those whose key this device holds are ones the program acts as.
    std::vector<std::string> held;
    if (const common::cbor::Array* list = identities->if_array()) {
      for (const common::cbor::Value& identity : *list) {
        const common::cbor::Value* key = identity.find("privkey");
        const common::cbor::Value* uid = identity.find("uid");
        const common::cbor::Value* name = identity.find("name");
        // An identity counts only with privkey true and a uid of bytes. One without a text name
        // still counts, under an empty name.
        if (key == nullptr || !key->is_bool() || !key->as_bool() || uid == nullptr || !uid->is_bytes()) continue;
        // A name is the user's own text: quoted, so that it cannot end the line.
        const std::string text = name != nullptr && name->is_text() ? name->as_text() : std::string();
        // Eight hex digits are the uid's first four bytes: a uid beginning 0a 1b 2c 3d shows as
        // 0a1b2c3d.
        held.push_back(
            fmt::format("{} ({})", common::debug_quote(text), common::hex_encode(uid->as_bytes()).substr(0, 8)));
      }
    }
    // An answer that is not an array leaves the list empty as well, and so reads as no identity.
    who = held.empty() ? fmt::format("no identity yet (make one in the Quon dashboard and let {} use it)", app_name)
                       : fmt::format("{} {}", held.size() == 1 ? "identity" : "identities", fmt::join(held, ", "));
  }
  return fmt::format("[shell] ready: {}, state directory {}; closing the window stops {}", who, state_dir.string(),
                     app_name);
}

}  // namespace shell

// The setup hook: the backend started once asking for no admin place, the
// windows' bridges and the services published keep-first, the dashboard's
// link started beside the backend, notifications following the main
// window, and the fatal path's line, cleanup and status.
#include <gtest/gtest.h>

#include <thread>

#include "app-base/notify.h"
#include "app-base/rpc_bridge.h"
#include "app-base/signal_bus.h"
#include "app-base/tests/notify_fake.h"
#include "shell/managed_state.h"
#include "shell/setup_hook.h"

namespace shell {
namespace {

namespace fs = std::filesystem;
using app_base::notifications::Notifications;

// Runs setup_hook against an environment in which the start, window watch, cleanup and exit are
// lambdas that write into one Recorded, so a test can check what the hook did after it returns.
// env_for builds that environment, and its arguments choose the path: a null bridge makes the
// start fail, and a null service leaves nothing to watch for. What the hook publishes is read back
// from the ManagedState. The last two tests call ready_line and await_admission directly, without
// the hook.
struct Recorded {
  int starts = 0;
  fs::path dir;
  std::string socket;
  std::string app;
  // Starts as the opposite of what the first test expects, so EXPECT_FALSE can hold only if the
  // start lambda ran and copied the link's value.
  bool admin = true;
  std::vector<std::string> protocols;
  int watched = 0;
  int cleaned = 0;
  std::vector<int> exits;
  std::string dashboard_socket;
};

// The returned environment refers to `r` and `entered` by reference, so both must outlive it. The
// state, bridge and service are held by shared pointers.
SetupEnv env_for(Recorded& r, std::atomic<bool>& entered, std::shared_ptr<ManagedState> state,
                 std::shared_ptr<app_base::RpcBridge> bridge, std::shared_ptr<Notifications> service) {
  SetupEnv env;
  env.state = std::move(state);
  env.state_dir = "/tmp/ostrel-state";
  env.socket = "/tmp/core.sock";
  env.entered = &entered;
  env.start = [&r, bridge](const fs::path& dir, const app_base::KernelLink& link,
                           std::string_view app) -> std::expected<ostrel_backend::HeadlessBackend, std::string> {
    // Counted and recorded before the failure branch below, so a start that fails leaves its
    // traces too.
    ++r.starts;
    r.dir = dir;
    r.app = std::string(app);
    const auto& socket = std::get<app_base::SocketLink>(link);
    r.socket = socket.path.string();
    r.admin = socket.admin;
    r.protocols = socket.protocols;
    // A null bridge stands for a backend that cannot start. This text comes back after "[fatal]
    // Ostrel failed to start: " in the failure test.
    if (!bridge) return std::unexpected(std::string("open rendered db: disk I/O error"));
    ostrel_backend::HeadlessBackend backend;
    backend.bridge = bridge;
    // A new bus for each start, so it can be told apart from one the state already manages.
    backend.bus = app_base::SignalBus::create();
    backend.signals = backend.bus;
    return backend;
  };
  // Notes the path, then starts the real link, so a test that gets this far has a running link to
  // stop.
  env.start_dashboard = [&r](const fs::path& socket, const ostrel_backend::HeadlessBackend& backend) {
    r.dashboard_socket = socket.string();
    return start_dashboard_link(socket, backend);
  };
  env.notifications = [service] { return service; };
  env.watch_main_window = [&r](const std::shared_ptr<Notifications>&) {
    ++r.watched;
    return true;
  };
  env.before_exit = [&r] { ++r.cleaned; };
  // Only notes the status and returns, unlike a real exit, so the hook goes on to its own return.
  // A list shows a second exit as well as a wrong status.
  env.exit = [&r](int status) { r.exits.push_back(status); };
  return env;
}

TEST(SetupHook, StartsOncePublishesTheMainBridgeKeepFirstAndWatchesTheWindow) {
  Recorded r;
  std::atomic<bool> entered{false};
  auto state = std::make_shared<ManagedState>();
  // A bus some other part managed first stays the managed one.
  auto earlier_bus = app_base::SignalBus::create();
  // The start lambda makes another bus later; the state must still hand back this one at the end
  // of the test.
  state->manage(earlier_bus);
  auto bridge = app_base::RpcBridge::create(sdk::Server::create());
  auto service = Notifications::create("Ostrel", {}, app_base::notifications::Platform::create(
                                                          std::make_unique<app_base::notifications::testing::FakeBackend>(
                                                              std::make_shared<app_base::notifications::testing::FakeBackend::State>())));
  const SetupEnv env = env_for(r, entered, state, bridge, service);

  ::testing::internal::CaptureStderr();
  // Both calls share one environment and one `entered` flag. The second must also return true, yet
  // add no start and no watch.
  EXPECT_TRUE(setup_hook(env));
  EXPECT_TRUE(setup_hook(env));
  const std::string err = ::testing::internal::GetCapturedStderr();

  EXPECT_EQ(r.starts, 1);
  // (The dashboard's link may say its own line meanwhile, on its thread.)
  EXPECT_NE(err.find("[boot] setup re-entered (iOS scene re-fire) \xe2\x80\x94 skipping\n"), std::string::npos) << err;
  EXPECT_EQ(r.dir, "/tmp/ostrel-state");
  EXPECT_EQ(r.socket, "/tmp/core.sock");
  EXPECT_EQ(r.app, "Ostrel");
  EXPECT_FALSE(r.admin);
  EXPECT_EQ(r.protocols, std::vector<std::string>{"ostrel"});

  auto registry = state->get<app_base::BridgeRegistry>();
  ASSERT_TRUE(registry);
  EXPECT_EQ(registry->get("main"), bridge);
  // Names are matched with their letter case, and an unknown one gives null.
  EXPECT_EQ(registry->get("Main"), nullptr);
  // The dashboard's link dials the same socket and has a bridge of its own;
  // a backend without a vault leaves it no key pair, which it says.
  auto dashboard = state->get<app_base::DashboardLink>();
  ASSERT_TRUE(dashboard);
  EXPECT_EQ(r.dashboard_socket, "/tmp/core.sock");
  EXPECT_EQ(registry->get("dashboard"), dashboard->bridge());
  EXPECT_NE(dashboard->bridge(), bridge);
  // The link is stopped before its standing is read, and the reason for the denial must still be
  // there after the stop.
  dashboard->stop();
  EXPECT_EQ(dashboard->standing(),
            (app_base::DashboardStanding{app_base::DashboardStanding::State::Denied,
                                         "the dashboard's credential: no app vault"}));
  EXPECT_EQ(state->get<app_base::SignalBus>(), earlier_bus);
  EXPECT_TRUE(state->get<ostrel_backend::HeadlessBackend>());
  EXPECT_EQ(r.watched, 1);
  EXPECT_TRUE(r.exits.empty());
}

// A null service skips only the watch: the hook still publishes the dashboard's link, which is why
// it is stopped here.
TEST(SetupHook, NoServiceNoWatch) {
  Recorded r;
  std::atomic<bool> entered{false};
  auto state = std::make_shared<ManagedState>();
  const SetupEnv env = env_for(r, entered, state, app_base::RpcBridge::create(sdk::Server::create()), nullptr);
  EXPECT_TRUE(setup_hook(env));
  EXPECT_EQ(r.watched, 0);
  state->get<app_base::DashboardLink>()->stop();
}

TEST(SetupHook, AFailedStartPrintsTheFatalLineStopsWhatItStartedAndExitsOne) {
  Recorded r;
  std::atomic<bool> entered{false};
  auto state = std::make_shared<ManagedState>();
  const SetupEnv env = env_for(r, entered, state, nullptr, nullptr);
  ::testing::internal::CaptureStderr();
  EXPECT_TRUE(setup_hook(env)) << "the hook never reports a failure";
  const std::string err = ::testing::internal::GetCapturedStderr();
  // The whole output is compared, not searched as in the first test, because no dashboard link is
  // running that could add a line.
  EXPECT_EQ(err, "[fatal] Ostrel failed to start: open rendered db: disk I/O error\n");
  EXPECT_EQ(r.cleaned, 1);
  EXPECT_EQ(r.exits, std::vector<int>{1});
  // The fake exit returned, so this also shows that the hook publishes nothing after a failed
  // start.
  EXPECT_FALSE(state->get<app_base::BridgeRegistry>());
  EXPECT_FALSE(state->get<app_base::DashboardLink>()) << "no link without a backend";
}

// The ready line names the identities whose key this device holds, each
// quoted (a name is the user's text and must not end the line), or says
// why it names none.
TEST(SetupHook, TheReadyLineNamesTheHeldIdentitiesAndTheStateDirectory) {
  namespace cb = common::cbor;
  // The uid is 32 bytes of 0x11 with the first replaced, so 0xc6 appears in the ready line as its
  // first four bytes, c6111111.
  const auto identity = [](const char* name, std::uint8_t first, cb::Value privkey) {
    cb::Bytes uid(32, 0x11);
    uid[0] = first;
    return cb::Value(cb::Map{{"uid", uid}, {"name", name}, {"privkey", std::move(privkey)}});
  };
  struct Case {
    const char* name;
    std::expected<cb::Value, std::string> identities;
    std::string who;
  };
  // Only a privkey of true counts as held; false and null do not. One held name gives "identity",
  // two give "identities" with a comma between. In the raw strings \n is a backslash and an n, so
  // the newline in Bo's name must come out escaped. A map in place of the array reads like an
  // empty list.
  const Case cases[] = {
      {"one held", cb::Value(cb::Array{identity("Aino", 0xc6, true), identity("Bo", 0x22, false)}),
       R"(identity "Aino" (c6111111))"},
      {"two held", cb::Value(cb::Array{identity("Aino", 0xc6, true), identity("Bo\n[fatal] x", 0x22, true)}),
       R"(identities "Aino" (c6111111), "Bo\n[fatal] x" (22111111))"},
      {"none held", cb::Value(cb::Array{identity("Bo", 0x22, cb::Value())}),
       "no identity yet (make one in the Quon dashboard and let Ostrel use it)"},
      {"no list", cb::Value(cb::Map{}), "no identity yet (make one in the Quon dashboard and let Ostrel use it)"},
      {"no answer", std::unexpected(std::string("rpc error 401: pending")),
       "identity not known yet (rpc error 401: pending)"},
  };
  for (const Case& c : cases) {
    // Waiting for the person's approval, whatever the core answered.
    EXPECT_EQ(ready_line("Ostrel", c.identities, "/home/a/.local/share/ostrel", Admission::Waiting),
              "[shell] ready: waiting for an identity (approve Ostrel in the Quon dashboard and make one there), "
              "state directory /home/a/.local/share/ostrel; closing the window stops Ostrel")
        << c.name;
    EXPECT_EQ(ready_line("Ostrel", c.identities, "/home/a/.local/share/ostrel"),
              "[shell] ready: " + c.who + ", state directory /home/a/.local/share/ostrel; closing the window stops Ostrel")
        << c.name;
  }
}

// The ready line waits for the connection to be admitted, or held for the
// person's approval, before it asks the core anything.
TEST(SetupHook, TheReadyLineWaitsUntilTheConnectionIsAdmittedOrHeldForApproval) {
  using Kind = core_runner::LoginStatus::Kind;
  {
    auto bus = app_base::SignalBus::create();
    core_runner::LoginWatch login;
    // The status may be set before or after the wait begins, and either order must give Waiting.
    // The 60 seconds are only a ceiling.
    std::thread later([&] { login.set({Kind::Pending, {}}); });
    EXPECT_EQ(await_admission(*bus, login, std::chrono::seconds(60)), Admission::Waiting);
    later.join();
  }
  {
    auto bus = app_base::SignalBus::create();
    core_runner::LoginWatch login;
    std::thread later([&] {
      // The flag is set before the signal goes out, so a waiter woken by the signal finds it
      // already true.
      bus->set_core_connected(true);
      bus->emit("core.connected", common::cbor::Array{true});
    });
    EXPECT_EQ(await_admission(*bus, login, std::chrono::seconds(60)), Admission::Connected);
    // The thread uses the bus and this block's locals, and destroying a std::thread that is still
    // joinable ends the process.
    later.join();
  }
  {
    // Neither in time: not known.
    auto bus = app_base::SignalBus::create();
    core_runner::LoginWatch login;
    EXPECT_EQ(await_admission(*bus, login, std::chrono::milliseconds(1)), Admission::Unknown);
    // A denial gives the same Unknown as running out of time, not an answer of its own.
    login.set({Kind::Denied, "no"});
    EXPECT_EQ(await_admission(*bus, login, std::chrono::seconds(60)), Admission::Unknown);
  }
}

}  // namespace
}  // namespace shell

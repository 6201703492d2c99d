// The app's RPC server as start-up leaves it: the host's methods in their
// order before the application's, and core.status reporting the core link
// and the login state.
#include <gtest/gtest.h>

#include <algorithm>

#include "app-base/debug_endpoints.h"
#include "app-base/host.h"
#include "app-base/rpc_host.h"
#include "app-base/tests/support.h"

namespace app_base {
namespace {

namespace cb = common::cbor;
using testing::Session;
using Strings = std::vector<std::string>;

using app_base::testing::kApp;

// Start-up with the socket link and no core listening: the app runs, the
// core is simply not there.
class RpcHostTest : public ::testing::Test {
 protected:
  // A failed ASSERT here ends SetUp, and googletest then skips the test body but still calls
  // TearDown. The keystore variable is set before the secrets are opened, so that call already
  // runs with it, and the captured stderr is thrown away.
  void SetUp() override {
    ::setenv("QUON_KEYSTORE", "off", 1);
    ::testing::internal::CaptureStderr();
    auto secrets = open_app_secrets(scratch / "state", kApp);
    ASSERT_TRUE(secrets.has_value()) << secrets.error();
    // The socket path lies in the fresh scratch directory and nothing in this fixture binds it,
    // which is how the tests get their missing core.
    auto started = start_services(SocketLink{scratch / "core.sock", {"ostrel"}, false}, scratch / "state", kApp,
                                  *secrets, nullptr);
    (void)::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(started.has_value()) << started.error();
    services = *started;
  }
  // This also runs when SetUp failed or a test never called build(), and then host is still
  // default-constructed; hence the check for a null forwarder.
  void TearDown() override {
    if (host.forwarder) host.forwarder->stop();
    ::unsetenv("QUON_KEYSTORE");
  }

  // Kept out of SetUp so each test can hand in its own registration; the default registers
  // nothing.
  void build(const RegisterApp& register_app = [](auto&, auto&, auto&) {}) {
    host = build_rpc_server(scratch / "state", services, bus, register_app);
  }

  // Members are destroyed in reverse order, so the scratch directory outlives the host, bus and
  // services declared after it.
  testing::ScratchDir scratch;
  std::shared_ptr<Services> services;
  std::shared_ptr<SignalBus> bus = SignalBus::create();
  RpcHost host;
};

TEST_F(RpcHostTest, RegistersTheHostsMethodsInOrderBeforeTheApplications) {
  std::shared_ptr<sdk::Server> seen;
  // The callback runs inside build(), so seen is filled by the time build() returns. The server it
  // receives must be the one the finished host's bridge holds.
  build([&](const std::shared_ptr<sdk::Server>& server, const std::shared_ptr<Services>& s,
            const std::shared_ptr<SignalBus>& b) {
    EXPECT_EQ(s, services);
    EXPECT_EQ(b, bus);
    seen = server;
    server->register_method("app.own", [](cb::Value, sdk::Reply reply) { reply.send(true); });
  });
  ASSERT_TRUE(host.bridge);
  EXPECT_EQ(seen, host.bridge->server());
  EXPECT_EQ(host.services, services);
  EXPECT_EQ(host.bus, bus);
  EXPECT_EQ(host.state_dir, scratch / "state");
  // The whole list is compared, so a method that is added, dropped or moved fails the test. The
  // application's "app.own" comes last because its callback registers it after the host's methods.
  Strings expected = {"core.signals", "signals", "core.status", "document.add", "document.edit", "document.save",
                      "document.delete", "document.get", "document.purge", "trash.list", "trash.restore",
                      "sync.stopped", "schema.list", "schema.get", "schema.capabilities", "schema.writeRules",
                      "schema.allCapabilities", "debug.ds.get", "debug.ds.list", "debug.document.inspect",
                      "debug.document.edits", "debug.document.verify", "app.own"};
  // The plain export of every document comes only with developer mode.
  if (debug_endpoints::developer_mode()) {
    // Inserted in front of "debug.ds.get", which puts it right after "schema.allCapabilities".
    expected.insert(std::ranges::find(expected, "debug.ds.get"), "debug.ds.export_plain");
  }
  EXPECT_EQ(seen->method_names(), expected);
}

TEST_F(RpcHostTest, CoreStatusWithNoCoreIsDisconnectedAndNormal) {
  build();
  Session web(host.bridge->server());
  web.call(1, "core.status", cb::Value(cb::Map{}));
  ASSERT_TRUE(web.wait_frames(1));
  // The answer has no "reason" key here; the denied login in the next test does.
  EXPECT_EQ(web.frames(), Strings{R"({"ack": 1, "data": {"connected": false, "login": "normal"}})"});
}

TEST_F(RpcHostTest, CoreStatusFollowsTheLoginWatchWhichEmitsEachChangeOnce) {
  build();
  Session web(host.bridge->server());
  // This call stays open as id 1, and it must come before the login changes, since signals are not
  // replayed to later calls.
  web.call(1, "signals");
  using Kind = core_runner::LoginStatus::Kind;
  services->login->set({Kind::Pending, {}});
  // Setting the same state again must add no frame: the expected list holds a single "pending"
  // signal.
  services->login->set({Kind::Pending, {}});
  web.call(2, "core.status");
  // The signal carries just the kind, "denied"; the reason text shows up in the core.status
  // answer.
  services->login->set({Kind::Denied, "not this app"});
  web.call(3, "core.status");
  // The bus forwarder's own signals come and go with the missing core;
  // only the rest is compared.
  Strings frames;
  // The filter looks for the signal names with their "core." prefix, so the status answers, which
  // hold a plain "connected" key, are kept.
  for (const std::string& f : web.frames()) {
    if (f.find("core.connected") == std::string::npos && f.find("core.error") == std::string::npos) frames.push_back(f);
  }
  EXPECT_EQ(frames, (Strings{
                        R"({"sig": 1, "data": ["ok"]})",
                        R"({"sig": 1, "data": ["core.login", "pending"]})",
                        R"({"ack": 2, "data": {"connected": false, "login": "pending"}})",
                        R"({"sig": 1, "data": ["core.login", "denied"]})",
                        R"({"ack": 3, "data": {"connected": false, "login": "denied", "reason": "not this app"}})",
                    }));
}

TEST_F(RpcHostTest, TheApplicationsRegistrationWinsOverTheHosts) {
  // The callback registers after the host has done so, and registering a name again replaces its
  // handler: one call gives one frame, from the application.
  build([](const std::shared_ptr<sdk::Server>& server, auto&, auto&) {
    server->register_method("core.status", [](cb::Value, sdk::Reply reply) { reply.send("the app's"); });
  });
  Session web(host.bridge->server());
  web.call(4, "core.status");
  ASSERT_TRUE(web.wait_frames(1));
  EXPECT_EQ(web.frames(), Strings{R"({"ack": 4, "data": "the app's"})"});
}

}  // namespace
}  // namespace app_base

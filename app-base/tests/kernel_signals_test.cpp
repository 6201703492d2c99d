// The core's signals as the app sees them: the login state re-emitted once
// per change, the bus forwarder, and the core.signals calls whose threads
// and subscriptions end with the call.
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

#include "app-base/host.h"
#include "app-base/kernel_signals.h"
#include "app-base/tests/support.h"
#include "core-runner/services.h"

namespace app_base {
namespace {

namespace cb = common::cbor;
using core_runner::services::Services;
using testing::eventually;
using testing::Session;

constexpr char kApp[] = "ostrel-test";

// The signals a forwarder emitted, each as [name, args...] in diagnostic
// notation.
class Emitted {
 public:
  EmitSignal sink() {
    return [this](std::string name, cb::Array args) {
      cb::Array item{std::move(name)};
      for (auto& a : args) item.push_back(std::move(a));
      std::lock_guard lock(mutex_);
      items_.push_back(cb::diagnostic(cb::Value(std::move(item))));
      cv_.notify_all();
    };
  }
  std::vector<std::string> items() const {
    std::lock_guard lock(mutex_);
    return items_;
  }
  bool wait(std::size_t n) const {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, std::chrono::seconds(10), [&] { return items_.size() >= n; });
  }

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable cv_;
  std::vector<std::string> items_;
};

using Strings = std::vector<std::string>;

TEST(LoginText, NamesEachState) {
  using Kind = CoreLogin::Kind;
  EXPECT_EQ(login_text({Kind::Approved, {}}), "normal");
  EXPECT_EQ(login_text({Kind::Pending, {}}), "pending");
  EXPECT_EQ(login_text({Kind::Denied, "no"}), "denied");
  EXPECT_EQ(login_text({Kind::CoreKeyChanged, {}}), "coreKeyChanged");
}

TEST(FollowLogin, EmitsTheCurrentStateAtOnceThenOncePerChange) {
  using Kind = CoreLogin::Kind;
  core_runner::LoginWatch watch;
  auto state = std::make_shared<CoreState>();
  Emitted emitted;
  follow_login(watch, state, emitted.sink());
  EXPECT_EQ(emitted.items(), Strings{R"(["core.login", "normal"])"});

  watch.set({Kind::Pending, {}});
  watch.set({Kind::Approved, {}});
  watch.set({Kind::Approved, {}});
  EXPECT_EQ(state->login().kind, Kind::Approved);
  watch.set({Kind::Denied, "first"});
  watch.set({Kind::Denied, "second"});
  EXPECT_EQ(emitted.items(), (Strings{R"(["core.login", "normal"])", R"(["core.login", "pending"])",
                                      R"(["core.login", "normal"])", R"(["core.login", "denied"])",
                                      R"(["core.login", "denied"])"}));
  EXPECT_EQ(state->login(), (CoreLogin{Kind::Denied, "second"}));
}

TEST(CoreForwarding, WithoutACoreConnectionTheBusHearsOfItAndACallIsRefused) {
  auto services = std::make_shared<const Services>();
  auto state = std::make_shared<CoreState>();
  Emitted emitted;
  start_core_forwarder(services, state, emitted.sink());
  state->stop_forwarder();  // returns once the forwarder has ended by itself
  EXPECT_EQ(emitted.items(), (Strings{R"(["core.connected", false])", R"(["core.error", "kernel unavailable"])"}));
  EXPECT_FALSE(state->connected());

  auto server = sdk::Server::create();
  forward_kernel_signals(*server, services, "core.signals");
  Session session(server);
  session.call(1, "core.signals");
  ASSERT_TRUE(session.wait_frames(2));
  EXPECT_EQ(session.frames(), (Strings{R"({"sig": 1, "data": ["core.connected", false]})",
                                       R"({"err": 1, "data": {"code": 500, "msg": "kernel unavailable"}})"}));
  // The call's thread has let go of the services.
  EXPECT_TRUE(eventually([&] { return services.use_count() == 2; }));
}

// An app admitted as admin by a core on a thread of the test.
class InprocCoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("QUON_KEYSTORE", "off", 1);
    ::testing::internal::CaptureStderr();
    auto argv = build_argv(kApp);
    argv.insert(argv.end(), {"-p", "0"});
    auto k = spawn_kernel(argv, scratch / "state");
    ASSERT_TRUE(k.has_value()) << k.error();
    kernel = std::move(*k);
    auto fd = wait_for_inproc_fd_at(0);
    ASSERT_TRUE(fd.has_value()) << fd.error();
    auto secrets = open_app_secrets(scratch / "state", kApp);
    ASSERT_TRUE(secrets.has_value()) << secrets.error();
    auto opened = core_runner::services::open(*fd, kApp, {"ostrel"}, true, *secrets, scratch / "state");
    ASSERT_TRUE(opened.has_value()) << opened.error().message();
    services = std::make_shared<const Services>(std::move(*opened));
  }
  void TearDown() override {
    services.reset();
    kernel.reset();
    (void)::testing::internal::GetCapturedStderr();
    ::unsetenv("QUON_KEYSTORE");
  }

  // Makes the core send ["admin.request", {...}] to the app's subscriptions.
  void provoke_core_signal() {
    std::lock_guard lock(services->app->mutex);
    auto asked = services->app->app->rpc().call("admin.request", cb::Array{"identity"});
    ASSERT_TRUE(asked.has_value()) << asked.error().message();
  }

  testing::ScratchDir scratch;
  std::unique_ptr<core_runner::Kernel> kernel;
  std::shared_ptr<const Services> services;
};

TEST_F(InprocCoreTest, TheBusForwarderReEmitsTheCoresSignalsWhileSubscribed) {
  auto state = std::make_shared<CoreState>();
  Emitted emitted;
  start_core_forwarder(services, state, emitted.sink());
  // The core's stream opens with its own ["ok"].
  ASSERT_TRUE(emitted.wait(3));
  EXPECT_TRUE(state->connected());
  provoke_core_signal();
  ASSERT_TRUE(emitted.wait(4));
  const Strings items = emitted.items();
  EXPECT_EQ(Strings(items.begin(), items.begin() + 3),
            (Strings{R"(["core.connected", false])", R"(["core.connected", true])", R"(["ok"])"}));
  EXPECT_EQ(items[3].rfind(R"(["admin.request", {)", 0), 0u) << items[3];
  state->stop_forwarder();
  EXPECT_EQ(services.use_count(), 1);
}

TEST_F(InprocCoreTest, ACoreSignalsCallStreamsUntilItEndsThenItsThreadLetsGo) {
  struct Case {
    const char* name;
    std::function<void(Session&)> end;
    std::string last_frame;  // what the caller sees last, if anything
  };
  const Case cases[] = {
      {"end frame", [](Session& s) { s.send(cb::Value(cb::Map{{"end", 1}})); }, R"({"fin": 1})"},
      {"session closed", [](Session& s) { s.close(); }, ""},
      {"channel gone", [this](Session& s) {
         s.refuse();
         provoke_core_signal();
       },
       ""},
  };
  auto server = sdk::Server::create();
  forward_kernel_signals(*server, services, "core.signals");
  const long idle = services.use_count();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Session session(server);
    session.call(1, "core.signals", cb::Value(cb::Map{}));
    ASSERT_TRUE(session.wait_frames(3));
    EXPECT_EQ(session.frames(), (Strings{R"({"sig": 1, "data": ["core.connected", false]})",
                                         R"({"sig": 1, "data": ["core.connected", true]})",
                                         R"({"sig": 1, "data": ["ok"]})"}));
    EXPECT_EQ(services.use_count(), idle + 1);
    c.end(session);
    EXPECT_TRUE(eventually([&] { return services.use_count() == idle; }));
    const Strings frames = session.frames();
    EXPECT_EQ(frames.size(), c.last_frame.empty() ? 3u : 4u);
    if (!c.last_frame.empty()) EXPECT_EQ(frames.back(), c.last_frame);
  }
}

}  // namespace
}  // namespace app_base

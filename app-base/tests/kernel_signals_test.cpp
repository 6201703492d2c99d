// The core's signals as the app sees them: the login state re-emitted once
// per change, the bus forwarder, and the core.signals calls whose threads
// and subscriptions end with the call.
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <span>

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

using app_base::testing::kApp;

// What a bus emitted, each signal as [name, args...] in diagnostic notation,
// as a listener hears it.
class Emitted {
 public:
  // The listener keeps a bare pointer to this object, so the bus must not emit once the object is
  // gone.
  explicit Emitted(SignalBus& bus) {
    bus.add_listener([this](std::string_view name, std::span<const cb::Value> args) {
      // The name and arguments are copied into one array, so the signal core.connected with false
      // is kept as ["core.connected", false].
      cb::Array item{std::string(name)};
      item.insert(item.end(), args.begin(), args.end());
      std::lock_guard lock(mutex_);
      items_.push_back(cb::diagnostic(cb::Value(std::move(item))));
      cv_.notify_all();
    });
  }
  // Returns a copy taken under the lock, since a forwarder may be emitting from another thread
  // meanwhile.
  std::vector<std::string> items() const {
    std::lock_guard lock(mutex_);
    return items_;
  }
  // Waits for at least n signals, not exactly n, and returns false if they have not come within
  // 120 s.
  bool wait(std::size_t n) const {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, std::chrono::seconds(120), [&] { return items_.size() >= n; });
  }

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable cv_;
  std::vector<std::string> items_;
};

using Strings = std::vector<std::string>;

TEST(FollowLogin, EmitsTheCurrentStateAtOnceThenOncePerChangeAnApprovalOnceTheSignalsFlow) {
  using Kind = core_runner::LoginStatus::Kind;
  core_runner::LoginWatch watch;
  // Set before anyone follows, so the first signal below can only come from follow_login reporting
  // the state it finds.
  watch.set({Kind::Pending, {}});
  auto bus = SignalBus::create();
  Emitted emitted(*bus);
  follow_login(watch, bus);
  EXPECT_EQ(emitted.items(), Strings{R"(["core.login", "pending"])"});

  // The approval that ends the wait is told once the core's signals flow.
  watch.set({Kind::Approved, {}});
  // The repeated approval is no change. Neither call emits anything yet, and the bus goes on
  // reporting Pending.
  watch.set({Kind::Approved, {}});
  EXPECT_EQ(emitted.items(), Strings{R"(["core.login", "pending"])"});
  EXPECT_EQ(bus->core_login().kind, CoreLogin::Kind::Pending);
  // This releases the held approval as "normal"; the second call changes nothing and adds no
  // signal.
  bus->set_core_connected(true);
  bus->set_core_connected(true);
  EXPECT_EQ(bus->core_login().kind, CoreLogin::Kind::Normal);
  watch.set({Kind::Denied, "first"});
  // A new reason counts as a change even though the kind is the same, hence two "denied" signals.
  // The signal carries the kind alone; the reason is read from core_login().
  watch.set({Kind::Denied, "second"});
  watch.set({Kind::CoreKeyChanged, {}});
  EXPECT_EQ(emitted.items(), (Strings{R"(["core.login", "pending"])", R"(["core.login", "normal"])",
                                      R"(["core.login", "denied"])", R"(["core.login", "denied"])",
                                      R"(["core.login", "coreKeyChanged"])"}));
  EXPECT_EQ(bus->core_login().kind, CoreLogin::Kind::CoreKeyChanged);
  watch.set({Kind::Denied, "third"});
  EXPECT_EQ(bus->core_login(), (CoreLogin{CoreLogin::Kind::Denied, "third"}));

  // The watch does not keep the bus alive.
  std::weak_ptr<SignalBus> weak = bus;
  bus.reset();
  EXPECT_TRUE(weak.expired());
  // The watch outlives the bus here, so a change must still be harmless when the bus it was
  // followed by is gone.
  watch.set({Kind::Approved, {}});
}

TEST(CoreForwarding, WithoutACoreConnectionTheBusHearsOfItAndACallIsRefused) {
  // Default-made services hold no connection to a core, which is what both halves of this test
  // rely on.
  auto services = std::make_shared<const Services>();
  auto bus = SignalBus::create();
  Emitted emitted(*bus);
  auto forwarder = forward_core_to_bus(bus, services);
  ASSERT_TRUE(emitted.wait(2));
  forwarder->stop();  // the forwarder has ended by itself
  EXPECT_EQ(emitted.items(), (Strings{R"(["core.connected", false])", R"(["core.error", "kernel unavailable"])"}));
  EXPECT_FALSE(bus->core_connected());

  auto server = sdk::Server::create();
  // The server's handler keeps a reference to the services beside the test's own. Those are the
  // two expected at the end; the stopped forwarder and the finished call must add none.
  forward_kernel_signals(*server, services, "core.signals");
  Session session(server);
  session.call(1, "core.signals");
  // The call first reports the connection as down and then ends with an error frame, so two frames
  // are all there is to wait for.
  ASSERT_TRUE(session.wait_frames(2));
  EXPECT_EQ(session.frames(), (Strings{R"({"sig": 1, "data": ["core.connected", false]})",
                                       R"({"err": 1, "data": {"code": 500, "msg": "kernel unavailable"}})"}));
  // The call's thread has let go of the services.
  EXPECT_TRUE(eventually([&] { return services.use_count() == 2; }));
}

// An app admitted as admin by a core on a thread of the test.
class InprocCoreTest : public ::testing::Test {
 protected:
  // The steps depend on each other: the descriptor appears some time after the core is spawned,
  // and the services are opened on that descriptor with secrets from the core's own state
  // directory. A failed assertion here skips the test body, but TearDown still runs.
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
    // The services go first because they are connected to the core that the next line ends. Either
    // pointer may still be null if SetUp stopped early.
    services.reset();
    kernel.reset();
    (void)::testing::internal::GetCapturedStderr();
    ::unsetenv("QUON_KEYSTORE");
  }

  // Makes the core send ["admin.request", {...}] to the app's subscriptions.
  void provoke_core_signal() {
    // The services are shared with the thread under test, so the request is made under the app's
    // mutex. A failed assertion leaves this helper alone; the calling test goes on.
    std::lock_guard lock(services->app->mutex);
    auto asked = services->app->app->rpc().call("admin.request", cb::Array{"identity"});
    ASSERT_TRUE(asked.has_value()) << asked.error().message();
  }

  // Declared first so that it is destroyed last, after the core and services that use the
  // directory.
  testing::ScratchDir scratch;
  std::unique_ptr<core_runner::Kernel> kernel;
  std::shared_ptr<const Services> services;
};

TEST_F(InprocCoreTest, TheBusForwarderReEmitsTheCoresSignalsWhileSubscribed) {
  auto bus = SignalBus::create();
  Emitted emitted(*bus);
  auto forwarder = forward_core_to_bus(bus, services);
  // The login state first, then the core's stream, which opens with its
  // own ["ok"].
  ASSERT_TRUE(emitted.wait(4));
  EXPECT_TRUE(bus->core_connected());
  provoke_core_signal();
  ASSERT_TRUE(emitted.wait(5));
  // One snapshot serves all the checks below; the wait for five makes the indexing valid.
  const Strings items = emitted.items();
  EXPECT_EQ(Strings(items.begin(), items.begin() + 4),
            (Strings{R"(["core.login", "normal"])", R"(["core.connected", false])", R"(["core.connected", true])",
                     R"(["ok"])"}));
  // Compared by its beginning, as the rest of the request's content is not fixed by the test.
  EXPECT_EQ(items[4].rfind(R"(["admin.request", {)", 0), 0u) << items[4];
  forwarder->stop();
  // Checked at once, without polling: stop() must not return before the forwarder has let go of
  // both the services and the bus.
  EXPECT_EQ(services.use_count(), 1);
  EXPECT_EQ(bus.use_count(), 1);
}

TEST_F(InprocCoreTest, ACoreSignalsCallStreamsUntilItEndsThenItsThreadLetsGo) {
  struct Case {
    const char* name;
    std::function<void(Session&)> end;
    std::string last_frame;  // what the caller sees last, if anything
  };
  // An end frame is answered with a fourth frame, "fin"; the other two ways leave nobody to
  // answer, so the caller's count stays at three.
  const Case cases[] = {
      {"end frame", [](Session& s) { s.send(cb::Value(cb::Map{{"end", 1}})); }, R"({"fin": 1})"},
      {"session closed", [](Session& s) { s.close(); }, ""},
      {"channel gone", [this](Session& s) {
         // A refusing channel is noticed when there is something to send, so a core signal is
         // provoked after it.
         s.refuse();
         provoke_core_signal();
       },
       ""},
  };
  auto server = sdk::Server::create();
  forward_kernel_signals(*server, services, "core.signals");
  // Taken after the handler is registered, so it already counts the server's reference.
  const long idle = services.use_count();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Session session(server);
    session.call(1, "core.signals", cb::Value(cb::Map{}));
    ASSERT_TRUE(session.wait_frames(3));
    EXPECT_EQ(session.frames(), (Strings{R"({"sig": 1, "data": ["core.connected", false]})",
                                         R"({"sig": 1, "data": ["core.connected", true]})",
                                         R"({"sig": 1, "data": ["ok"]})"}));
    // The one extra reference belongs to the running call.
    EXPECT_EQ(services.use_count(), idle + 1);
    c.end(session);
    // Polled, since the call's thread ends on its own time. The frames are read only after it has
    // let go, when it can add no more.
    EXPECT_TRUE(eventually([&] { return services.use_count() == idle; }));
    const Strings frames = session.frames();
    EXPECT_EQ(frames.size(), c.last_frame.empty() ? 3u : 4u);
    if (!c.last_frame.empty()) {
      EXPECT_EQ(frames.back(), c.last_frame);
    }
  }
}

}  // namespace
}  // namespace app_base

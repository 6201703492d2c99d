// The signal bus: listeners first, then every open "signals" call once.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app-base/signal_bus.h"

namespace app_base {
namespace {

// One session of a server whose answers are recorded in diagnostic form.
struct Caller {
  // The session is opened through the server member, which is declared first and so already set
  // when s has been moved from. The sink keeps a pointer to this object, so a Caller must stay
  // where it was built, and it appends without a lock, so the signals must be emitted on the
  // test's own thread.
  explicit Caller(std::shared_ptr<sdk::Server> s) : server(std::move(s)), session(server->open()) {
    sink = std::make_shared<const sdk::ReplySender>([this](const cbor::Value& frame) -> sdk::RpcResult<void> {
      frames.push_back(cbor::diagnostic(frame));
      return {};
    });
  }
  // Takes a complete frame, so a test can also send {"end": id} to finish a call; call() builds
  // the usual "signals" request on top of it.
  void send(const cbor::Value& frame) { server->parse_with_bulk(frame, sink, nullptr, session); }
  void call(std::uint64_t id, cbor::Value args = cbor::Value(cbor::Array{})) {
    send(cbor::Value(cbor::Map{{"op", "signals"}, {"args", std::move(args)}, {"id", id}}));
  }

  std::shared_ptr<sdk::Server> server;
  std::uint64_t session;
  std::shared_ptr<const sdk::ReplySender> sink;
  std::vector<std::string> frames;
};

using Frames = std::vector<std::string>;

// A bus that was never registered on a server and has no listeners must accept signals quietly. It
// also shows the starting state: login "normal" and no core connected.
TEST(SignalBus, WithoutTargetOrListenersEmitDoesNothing) {
  auto bus = SignalBus::create();
  bus->emit("document.changed", {});
  bus->emit("peer.online", cbor::Array{cbor::Value(1)});
  EXPECT_EQ(login_text(bus->core_login()), "normal");
  EXPECT_FALSE(bus->core_connected());
}

TEST(SignalBus, CallGetsOkFirstThenOnlyLaterSignals) {
  auto bus = SignalBus::create();
  auto server = sdk::Server::create();
  bus->register_on(server, "signals");
  Caller web(server);
  // Emitted after registration but before any call is open, so it reaches nobody: the bus keeps no
  // backlog for later callers.
  bus->emit("early", {});
  web.call(7);
  bus->emit("document.changed", {});
  bus->emit("download.progress", cbor::Array{cbor::Value("a"), cbor::Value(2)});
  // A signal's data is one flat array with the name first and the arguments after it, as in
  // ["download.progress", "a", 2].
  EXPECT_EQ(web.frames, (Frames{R"({"sig": 7, "data": ["ok"]})", R"({"sig": 7, "data": ["document.changed"]})",
                                R"({"sig": 7, "data": ["download.progress", "a", 2]})"}));
}

// A signal emitted on another thread while calls open never reaches a call
// before its ["ok"].
TEST(SignalBus, OkComesFirstWhileAnotherThreadEmits) {
  auto bus = SignalBus::create();
  auto server = sdk::Server::create();
  bus->register_on(server, "signals");
  // Unlike Caller, this needs a mutex: the sink is run both by the thread that opens the call and
  // by the emitter.
  struct Recorder {
    std::mutex mutex;
    std::vector<std::string> frames;
  };
  // Each recorder is shared between this list and its sink, so growing the list does not move a
  // recorder the emitter may be writing to.
  std::vector<std::shared_ptr<Recorder>> recorders;
  std::atomic<bool> stop{false};
  std::thread emitter([&] {
    while (!stop.load()) bus->emit("tick", {});
  });
  // Many openings give the two threads many chances to meet between a call being added and its
  // "ok" being sent.
  for (int i = 0; i < 300; ++i) {
    auto recorder = std::make_shared<Recorder>();
    recorders.push_back(recorder);
    auto sink = std::make_shared<const sdk::ReplySender>([recorder](const cbor::Value& frame) -> sdk::RpcResult<void> {
      std::lock_guard lock(recorder->mutex);
      recorder->frames.push_back(cbor::diagnostic(frame));
      return {};
    });
    // Each round opens a new session, which lets every call use id 1 without clashing with those
    // still open.
    server->parse_with_bulk(cbor::Value(cbor::Map{{"op", "signals"}, {"args", cbor::Array{}}, {"id", 1}}), sink,
                            nullptr, server->open());
  }
  // The flag must be set before the join, or the emitter would loop forever. Joining before the
  // checks also means that a failed ASSERT cannot return while the thread is still joinable.
  stop.store(true);
  emitter.join();
  for (const auto& recorder : recorders) {
    std::lock_guard lock(recorder->mutex);
    ASSERT_FALSE(recorder->frames.empty());
    // Just the first frame is compared, because the number of "tick" frames after it depends on
    // timing.
    EXPECT_EQ(recorder->frames.front(), R"({"sig": 1, "data": ["ok"]})");
  }
}

TEST(SignalBus, EveryOpenCallGetsEachSignalOnceUntilItEnds) {
  auto bus = SignalBus::create();
  auto server = sdk::Server::create();
  bus->register_on(server, "signals");
  // Both sessions use id 1, so a call is identified by its session and id together.
  Caller one(server), two(server);
  one.call(1);
  two.call(1, cbor::Value(cbor::Map{}));  // the arguments do not matter
  two.call(2);
  bus->emit("x", {});
  // Ending one call is answered with {"fin": 1}. Closing the whole session, as done next, ends
  // both of its calls and sends no such frame. The later "y" reaches none of them.
  one.send(cbor::Value(cbor::Map{{"end", 1}}));
  server->close(two.session);
  bus->emit("y", {});
  EXPECT_EQ(one.frames, (Frames{R"({"sig": 1, "data": ["ok"]})", R"({"sig": 1, "data": ["x"]})", R"({"fin": 1})"}));
  EXPECT_EQ(two.frames, (Frames{R"({"sig": 1, "data": ["ok"]})", R"({"sig": 2, "data": ["ok"]})",
                                R"({"sig": 1, "data": ["x"]})", R"({"sig": 2, "data": ["x"]})"}));
}

TEST(SignalBus, ListenersBeforeWebAndNestedEmitsDeliveredWholeFirst) {
  auto bus = SignalBus::create();
  auto server = sdk::Server::create();
  std::vector<std::string> order;
  Caller web(server);
  // The nested emit runs to its end before the outer one goes on. "inner" reaches both listeners
  // and the open call while the second listener has not yet seen "outer", so the web frames show
  // "inner" before "outer".
  bus->add_listener([&](std::string_view name, std::span<const cbor::Value> args) {
    order.push_back("first " + std::string(name) + " " + std::to_string(args.size()));
    if (name == "outer") bus->emit("inner", cbor::Array{cbor::Value(true)});
  });
  bus->add_listener([&](std::string_view name, std::span<const cbor::Value>) {
    order.push_back("second " + std::string(name));
    // Added during an emit: first called by a later one.
    if (name == "outer") bus->add_listener([&](std::string_view n, auto) { order.push_back("late " + std::string(n)); });
  });
  // Listeners hear signals even before the bus is registered on a server.
  bus->emit("before-target", {});
  bus->register_on(server, "signals");
  web.call(3);
  bus->emit("outer", cbor::Array{cbor::Value(1), cbor::Value(2)});
  bus->emit("after", {});
  EXPECT_EQ(order, (std::vector<std::string>{"first before-target 0", "second before-target", "first outer 2",
                                             "first inner 1", "second inner", "second outer", "first after 0",
                                             "second after", "late after"}));
  EXPECT_EQ(web.frames, (Frames{R"({"sig": 3, "data": ["ok"]})", R"({"sig": 3, "data": ["inner", true]})",
                                R"({"sig": 3, "data": ["outer", 1, 2]})", R"({"sig": 3, "data": ["after"]})"}));
}

TEST(SignalBus, LoginChangesAreCachedAndSignalled) {
  auto bus = SignalBus::create();
  std::vector<std::string> seen;
  bus->add_listener([&](std::string_view name, std::span<const cbor::Value> args) {
    seen.push_back(std::string(name) + " " + cbor::diagnostic(cbor::Value(cbor::Array(args.begin(), args.end()))));
  });
  // The cached login keeps the kind and the reason, while the signal carries the kind alone: the
  // listener sees ["denied"] without "not today".
  bus->login_changed({CoreLogin::Kind::Denied, "not today"});
  EXPECT_EQ(bus->core_login(), (CoreLogin{CoreLogin::Kind::Denied, "not today"}));
  bus->login_changed({CoreLogin::Kind::CoreKeyChanged, ""});
  EXPECT_EQ(seen, (std::vector<std::string>{R"(core.login ["denied"])", R"(core.login ["coreKeyChanged"])"}));
  bus->set_core_connected(true);
  EXPECT_TRUE(bus->core_connected());
}

}  // namespace
}  // namespace app_base

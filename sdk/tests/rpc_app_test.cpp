// The app-to-app hub against the real Quon core: two app instances on one
// core calling each other through peer.send, and one app whose peer sits on
// another host behind a connection that the test plays (it records what the
// core would put on the wire and answers as a busy or broken connection
// would), for the pacing, the Full hold-back and the failures.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <cstring>
#include <deque>
#include <future>
#include <mutex>
#include <thread>

#include <unistd.h>

#include "core/links/connection.h"
#include "core/core.h"
#include "core/base/hooks.h"
#include "core/links/links.h"
#include "core/links/network.h"
#include "core/apps/presence.h"
#include "sdk/app.h"
#include "sdk/rpc_app.h"
#include "sdk/tests/core_harness.h"
#include "sdk/tests/test_util.h"

namespace sdk::testing {
namespace {

using namespace std::chrono_literals;
using Strings = std::vector<std::string>;

constexpr char kProtocol[] = "ostrel";

Bytes key_bytes(const Key32& key) { return Bytes(key.begin(), key.end()); }

// The methods every test app serves: "echo" answers its arguments, "items"
// streams the integers 0 .. n-1 for args [n], "hold" never answers.
void serve_test_methods(RpcApp& hub, std::atomic<int>* holds = nullptr) {
  auto server = hub.server(kProtocol);
  server->register_method("echo", [](cb::Value args, Reply reply) { reply.send(std::move(args)); });
  server->register_method("items", [](cb::Value args, Reply reply) {
    std::int64_t n = 0;
    if (const cb::Array* a = args.if_array(); a != nullptr && !a->empty()) n = a->front().if_i64().value_or(0);
    reply.stream_bulk([i = std::int64_t{0}, n]() mutable -> std::optional<cb::Value> {
      if (i >= n) return std::nullopt;
      return cb::Value(static_cast<long long>(i++));
    });
  });
  server->register_method("hold", [holds](cb::Value, Reply) {
    if (holds != nullptr) ++*holds;
  });
}

// The core with an admin app ("dash") that made the identity "Ada"; apps of
// the protocol join it in-process and are granted that identity.
class HubCore : public ::testing::Test {
 protected:
  void SetUp() override {
    ConnectOptions o;
    o.credential = Credential::ephemeral();
    o.admin = true;
    dash_ = connect(o, "dash");
    ASSERT_TRUE(dash_);
    auto made = dash_->rpc().call("identity.create", cb::Value(cb::Array{"Ada"}));
    ASSERT_TRUE(made) << made.error().message();
    const cb::Value* uid = made->find("uid");
    ASSERT_TRUE(uid != nullptr && uid->is_bytes());
    uid_ = uid->as_bytes();
  }

  std::unique_ptr<App> connect(const ConnectOptions& o, const char* name) {
    int fd = core.connect(true);
    auto app = App::connect_fd_with(fd, name, o);
    ::close(fd);
    EXPECT_TRUE(app) << app.error().message();
    return app ? std::move(*app) : nullptr;
  }

  // A non-admin app of the protocol, not yet granted the identity.
  std::unique_ptr<App> protocol_app(Key32* id) {
    ConnectOptions o;
    o.credential = Credential::ephemeral();
    o.protocols = {kProtocol};
    *id = o.credential->app_id();
    return connect(o, "ostrel");
  }

  // The identity and a contact setting that shows every peer: the core then
  // announces the app's local peers and those behind connections.
  void grant(const Key32& app_id) {
    auto granted = dash_->rpc().call("app.grantIdentity", cb::Value(cb::Array{key_bytes(app_id), uid_}));
    ASSERT_TRUE(granted) << granted.error().message();
    auto shown = dash_->rpc().call("app.setContacts",
                                   cb::Value(cb::Array{key_bytes(app_id), uid_, cb::Map{{"mode", "all"}}}));
    ASSERT_TRUE(shown) << shown.error().message();
  }

  CoreHarness core;
  std::unique_ptr<App> dash_;
  Bytes uid_;
};

// ---- Two apps on one core --------------------------------------------------

// One app's event loop, as the sync runner drives it: every event to the
// hub, a flush after each pass. It records the client of each peer that
// comes online.
class HubLoop {
 public:
  explicit HubLoop(std::unique_ptr<App> app) : app_(std::move(app)) { serve_test_methods(hub_); }
  ~HubLoop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }

  void start() {
    thread_ = std::thread([this] { run(); });
  }

  // The client toward the first peer that came online.
  std::shared_ptr<Rpc> wait_client() {
    std::unique_lock lock(mutex_);
    cv_.wait_for(lock, 10s, [&] { return client_ != nullptr; });
    return client_;
  }

 private:
  void run() {
    while (!stop_) {
      auto got = app_->events().recv_until(*system_clock(), std::chrono::steady_clock::now() + 2ms);
      if (got.item) {
        hub_.process_event(*got.item);
        if (got.item->kind == AppEvent::Kind::PeerOnline) {
          std::lock_guard lock(mutex_);
          client_ = hub_.client(got.item->peer);
          cv_.notify_all();
        }
      }
      while (hub_.flush_outbound(*app_)) {
      }
    }
  }

  std::unique_ptr<App> app_;
  RpcApp hub_;
  std::atomic<bool> stop_{false};
  std::mutex mutex_;
  std::condition_variable cv_;
  std::shared_ptr<Rpc> client_;
  std::thread thread_;
};

TEST_F(HubCore, TwoAppsOnOneCoreCallEachOther) {
  Key32 a_id, b_id;
  HubLoop a(protocol_app(&a_id));
  HubLoop b(protocol_app(&b_id));
  a.start();
  b.start();
  grant(a_id);
  grant(b_id);
  auto to_b = a.wait_client();
  auto to_a = b.wait_client();
  ASSERT_TRUE(to_b && to_a);

  auto echoed = to_b->call("echo", cb::Value(cb::Array{"from a", 1}));
  ASSERT_TRUE(echoed) << echoed.error().message();
  EXPECT_EQ(diag(*echoed), R"(["from a", 1])");
  echoed = to_a->call("echo", cb::Value(cb::Array{"from b"}));
  ASSERT_TRUE(echoed) << echoed.error().message();
  EXPECT_EQ(diag(*echoed), R"(["from b"])");

  auto missing = to_a->call("nope", cb::Value(cb::Array{}));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "rpc error 300: No method found: nope");

  // A long stream arrives whole and in order, paced by the peer's hub.
  auto items = to_b->subscribe("items", cb::Value(cb::Array{20}));
  ASSERT_TRUE(items) << items.error().message();
  std::vector<std::int64_t> got;
  while (auto item = items->next()) got.push_back(item->if_i64().value_or(-1));
  std::vector<std::int64_t> want(20);
  for (int i = 0; i < 20; ++i) want[i] = i;
  EXPECT_EQ(got, want);
}

// ---- A peer on another host ------------------------------------------------

// The connection to the peer's host, played on the core's side: every
// message the core sends on it is recorded (the payload of each peer.send,
// decoded), and each send is answered from a script (0 sent, -2 busy, 1
// broken), by default as sent.
struct RemoteHost {
  std::mutex mutex;
  Strings delivered;
  int attempts = 0;
  std::deque<int> answers;

  static int send_message(quon::quon_core_t* core, quon::quon_connection_t*, const std::uint8_t* bytes,
                          std::size_t length) {
    auto* self = static_cast<RemoteHost*>(core->net.context);
    std::lock_guard lock(self->mutex);
    ++self->attempts;
    int answer = 0;
    if (!self->answers.empty()) {
      answer = self->answers.front();
      self->answers.pop_front();
    }
    if (answer == 0) self->delivered.push_back(payload_of(bytes, length));
    return answer;
  }

  // {req: {op: "send", args: [from, to, protocol, payload]}} -> payload.
  static std::string payload_of(const std::uint8_t* bytes, std::size_t length) {
    auto outer = cb::decode(std::span(bytes, length));
    const cb::Value* req = outer ? outer->find("req") : nullptr;
    if (req == nullptr || !req->is_bytes()) return "(not a req)";
    auto inner = cb::decode(req->as_bytes());
    const cb::Value* args = inner ? inner->find("args") : nullptr;
    if (args == nullptr || !args->is_array() || args->as_array().size() != 4) return "(bad send)";
    auto frame = cb::decode(args->as_array()[3].as_bytes());
    return frame ? diag(*frame) : "(undecodable)";
  }

  Strings take() {
    std::lock_guard lock(mutex);
    return std::exchange(delivered, {});
  }
  int attempts_so_far() {
    std::lock_guard lock(mutex);
    return attempts;
  }
  void answer(std::initializer_list<int> next) {
    std::lock_guard lock(mutex);
    answers.insert(answers.end(), next);
  }
};

class RemotePeer : public HubCore {
 protected:
  void SetUp() override {
    HubCore::SetUp();
    if (HasFatalFailure()) return;
    app_ = protocol_app(&app_id_);
    ASSERT_TRUE(app_);
    serve_test_methods(hub, &holds);
    peer.luid = uid_;
    peer.ruid = uid_;  // the same identity on another device
    peer.rhid = Bytes(32, 0x7e);
    peer.rsid = Bytes(32, 0x5a);
    peer.protocol = kProtocol;
    core.run([&](quon::quon_core_t* c) {
      c->net.context = &remote;
      c->net.send_message = &RemoteHost::send_message;
      quon::quon_connection_t& conn = c->connections[0];
      conn.state = quon::QUON_CONNECTION_CONNECTED;
      std::memcpy(conn.luid, peer.luid.data(), 32);
      std::memcpy(conn.ruid, peer.ruid.data(), 32);
      std::memcpy(conn.rhid, peer.rhid.data(), 32);
      auto* ra = static_cast<quon::quon_remote_app_t*>(quon::quon_platform_malloc(sizeof(quon::quon_remote_app_t)));
      std::memset(ra, 0, sizeof *ra);
      std::memcpy(ra->rsid, peer.rsid.data(), 32);
      std::strcpy(ra->protocol, kProtocol);
      conn.remote_apps = ra;
    });
    // Granted the identity, the app hears of the peer behind the connection.
    grant(app_id_);
    expect_event(AppEvent::Kind::PeerOnline);
    ASSERT_TRUE(hub.client(peer));
  }

  void TearDown() override {
    // The connection goes away: the core announces it and forgets the app.
    core.run([](quon::quon_core_t* c) {
      quon::quon_send_online_offline_signal_to_apps(c, &c->connections[0], 0);
      c->connections[0].state = quon::QUON_CONNECTION_FREE;
      c->net.send_message = nullptr;
    });
  }

  // The next event of the app, handed to the hub; what the hub answered.
  bool expect_event(AppEvent::Kind kind) {
    auto e = next_event(*app_);
    EXPECT_TRUE(e && e->kind == kind);
    return e ? hub.process_event(*e) : false;
  }

  // A frame from the peer, delivered by the core as it delivers a peer's
  // send, and handed to the hub.
  bool from_peer(const cb::Value& frame) {
    cb::Value event(cb::Map{{"type", "frame"},
                            {"peer", cb::Map{{"luid", peer.luid},
                                             {"ruid", peer.ruid},
                                             {"rhid", peer.rhid},
                                             {"rsid", peer.rsid},
                                             {"protocol", kProtocol}}},
                            {"data", cb::encode(frame)}});
    Bytes bytes = cb::encode(event);
    core.run([&](quon::quon_core_t* c) { quon::quon_link_send_to_app(c, app_id_.data(), bytes.data(), bytes.size()); });
    return expect_event(AppEvent::Kind::Frame);
  }

  bool from_peer(const std::string& op, cb::Value args, std::uint64_t id) {
    return from_peer(cb::Value(cb::Map{{"op", op}, {"args", std::move(args)}, {"id", id}}));
  }

  // The core's notice that the connection takes data again.
  void writable() {
    core.run([](quon::quon_core_t* c) { quon::quon_connection_notify_writable(c, &c->connections[0]); });
    expect_event(AppEvent::Kind::Writable);
  }

  bool flush() { return hub.flush_outbound(*app_); }

  std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>();
  RpcApp hub{clock};
  std::atomic<int> holds{0};
  RemoteHost remote;
  Peer peer;
  Key32 app_id_{};
  std::unique_ptr<App> app_;
};

Strings sigs(std::uint64_t id, int from, int to) {
  Strings out;
  for (int i = from; i < to; ++i) out.push_back(fmt::format(R"({{"sig": {}, "data": {}}})", id, i));
  return out;
}

TEST_F(RemotePeer, BulkStreamLeavesInEightEightFourThenItsFin) {
  ASSERT_TRUE(from_peer("items", cb::Value(cb::Array{20}), 7));
  EXPECT_TRUE(flush());
  EXPECT_EQ(remote.take(), sigs(7, 0, 8));
  EXPECT_TRUE(flush());
  EXPECT_EQ(remote.take(), sigs(7, 8, 16));
  EXPECT_FALSE(flush());
  EXPECT_EQ(remote.take(), sigs(7, 16, 20));
  // The fin was queued when the source ran dry and leaves with the next flush.
  EXPECT_FALSE(flush());
  EXPECT_EQ(remote.take(), (Strings{R"({"fin": 7})"}));
  EXPECT_FALSE(flush());
  EXPECT_EQ(remote.attempts_so_far(), 21);
}

TEST_F(RemotePeer, RepliesGoFirstAndStreamsTakeTurns) {
  ASSERT_TRUE(from_peer("items", cb::Value(cb::Array{3}), 1));
  ASSERT_TRUE(from_peer("items", cb::Value(cb::Array{3}), 2));
  ASSERT_TRUE(from_peer("echo", cb::Value(cb::Array{"x"}), 3));
  EXPECT_FALSE(flush());
  Strings want{R"({"ack": 3, "data": ["x"]})"};
  for (int i = 0; i < 3; ++i) {
    want.push_back(sigs(1, i, i + 1)[0]);
    want.push_back(sigs(2, i, i + 1)[0]);
  }
  EXPECT_EQ(remote.take(), want);
  EXPECT_FALSE(flush());
  EXPECT_EQ(remote.take(), (Strings{R"({"fin": 1})", R"({"fin": 2})"}));
}

TEST_F(RemotePeer, ACancelledStreamStopsWithoutAFinOfItsOwn) {
  ASSERT_TRUE(from_peer("items", cb::Value(cb::Array{20}), 9));
  EXPECT_TRUE(flush());
  EXPECT_EQ(remote.take(), sigs(9, 0, 8));
  ASSERT_TRUE(from_peer(cb::Value(cb::Map{{"end", 9}})));
  EXPECT_FALSE(flush());
  // The server's answer to the cancel; the stream is dropped at its turn.
  EXPECT_EQ(remote.take(), (Strings{R"({"fin": 9})"}));
  EXPECT_FALSE(flush());
  EXPECT_TRUE(remote.take().empty());
}

TEST_F(RemotePeer, FullHoldsBackUntilWritableThenTwoSeconds) {
  for (std::uint64_t id = 1; id <= 3; ++id) ASSERT_TRUE(from_peer("echo", cb::Value(cb::Array{id}), id));
  remote.answer({0, -2});
  EXPECT_FALSE(flush());
  EXPECT_EQ(remote.take(), (Strings{R"({"ack": 1, "data": [1]})"}));
  EXPECT_EQ(remote.attempts_so_far(), 2);
  EXPECT_TRUE(hub.any_held_back());

  // Held back: nothing is tried, and later frames wait behind.
  ASSERT_TRUE(from_peer("echo", cb::Value(cb::Array{4}), 4));
  EXPECT_FALSE(flush());
  EXPECT_EQ(remote.attempts_so_far(), 2);
  // A writable notice for another connection changes nothing.
  AppEvent other{AppEvent::Kind::Writable, {}, {}, peer.luid, peer.ruid, Bytes(32, 0x01)};
  EXPECT_FALSE(hub.process_event(other));
  EXPECT_FALSE(flush());
  EXPECT_EQ(remote.attempts_so_far(), 2);

  writable();
  EXPECT_FALSE(hub.any_held_back());
  EXPECT_FALSE(flush());
  EXPECT_EQ(remote.take(), (Strings{R"({"ack": 2, "data": [2]})", R"({"ack": 3, "data": [3]})",
                                    R"({"ack": 4, "data": [4]})"}));

  // Without a notice the outbox waits 2 whole seconds.
  ASSERT_TRUE(from_peer("echo", cb::Value(cb::Array{5}), 5));
  remote.answer({-2});
  EXPECT_FALSE(flush());
  EXPECT_TRUE(hub.any_held_back());
  clock->advance(1999ms);
  EXPECT_FALSE(flush());
  EXPECT_EQ(remote.attempts_so_far(), 6);
  clock->advance(1ms);
  EXPECT_FALSE(flush());
  EXPECT_EQ(remote.take(), (Strings{R"({"ack": 5, "data": [5]})"}));
  EXPECT_FALSE(hub.any_held_back());

  // A lost core connection lifts the hold too.
  ASSERT_TRUE(from_peer("echo", cb::Value(cb::Array{6}), 6));
  remote.answer({-2});
  EXPECT_FALSE(flush());
  EXPECT_TRUE(hub.any_held_back());
  EXPECT_FALSE(hub.process_event(AppEvent{AppEvent::Kind::Reconnected, {}, {}, {}, {}, {}}));
  EXPECT_FALSE(flush());
  EXPECT_EQ(remote.take(), (Strings{R"({"ack": 6, "data": [6]})"}));
}

TEST_F(RemotePeer, FullHoldsBackAStreamFrameInFlight) {
  ASSERT_TRUE(from_peer("items", cb::Value(cb::Array{4}), 1));
  remote.answer({0, -2});
  EXPECT_FALSE(flush());
  EXPECT_EQ(remote.take(), sigs(1, 0, 1));
  writable();
  EXPECT_FALSE(flush());
  // The refused item is sent again, not pulled anew.
  EXPECT_EQ(remote.take(), sigs(1, 1, 4));
}

TEST_F(RemotePeer, ASecondPeerOnlineStartsThePeerOver) {
  auto first = hub.client(peer);
  auto first_session = hub.session_for_peer(peer);
  ASSERT_TRUE(first && first_session);

  // A call waits for its answer; the peer's request waits in the server.
  auto waiting = std::async(std::launch::async, [&] { return first->call("slow", cb::Value(cb::Array{})); });
  ASSERT_TRUE(eventually([&] {
    flush();
    return remote.attempts_so_far() == 1;
  }));
  EXPECT_EQ(remote.take(), (Strings{R"({"op": "slow", "args": [], "id": 1})"}));
  ASSERT_TRUE(from_peer("hold", cb::Value(cb::Array{}), 5));
  EXPECT_EQ(holds.load(), 1);
  // And a reply is held back in the outbox.
  ASSERT_TRUE(from_peer("echo", cb::Value(cb::Array{}), 6));
  remote.answer({-2});
  EXPECT_FALSE(flush());

  Peer again = peer;
  again.online = true;
  EXPECT_FALSE(hub.process_event(AppEvent{AppEvent::Kind::PeerOnline, again, {}, {}, {}, {}}));
  auto failed = waiting.get();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "rpc error 311: No connection.");
  EXPECT_FALSE(hub.any_held_back());
  auto second = hub.client(peer);
  ASSERT_TRUE(second);
  EXPECT_NE(second, first);
  EXPECT_NE(hub.session_for_peer(peer), first_session);

  // The queued reply went with the old outbox; a cancel for the old
  // session's request finds nothing open in the new one.
  EXPECT_FALSE(flush());
  ASSERT_TRUE(from_peer(cb::Value(cb::Map{{"end", 5}})));
  EXPECT_FALSE(flush());
  EXPECT_EQ(remote.attempts_so_far(), 2);
  EXPECT_TRUE(remote.take().empty());

  // The new client's ids go on from the old one's: the peer may still hold
  // request 1 open (a signal stream), and would take a second 1 for it.
  remote.answer({0});
  auto next = std::async(std::launch::async, [&] { return second->call("slow", cb::Value(cb::Array{})); });
  ASSERT_TRUE(eventually([&] {
    flush();
    return remote.attempts_so_far() == 3;
  }));
  EXPECT_EQ(remote.take(), (Strings{R"({"op": "slow", "args": [], "id": 2})"}));
  second->shutdown();
  EXPECT_FALSE(next.get());
}

TEST_F(RemotePeer, AFailedSendDiscardsThePeersQueueAndFailsItsCalls) {
  auto client = hub.client(peer);
  auto waiting = std::async(std::launch::async, [&] { return client->call("slow", cb::Value(cb::Array{})); });
  ASSERT_TRUE(eventually([&] {
    flush();
    return remote.attempts_so_far() == 1;
  }));
  ASSERT_TRUE(from_peer("items", cb::Value(cb::Array{20}), 1));
  EXPECT_TRUE(flush());
  EXPECT_EQ(remote.attempts_so_far(), 9);

  // The next send breaks: a reply, the stream's rest and the waiting call go.
  remote.answer({1});
  ASSERT_TRUE(from_peer("echo", cb::Value(cb::Array{1}), 2));
  ::testing::internal::CaptureStderr();
  EXPECT_FALSE(flush());
  std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(log, "rpc_app: peer.send failed for Ada:7e7e7e7e: rpc error 500: Send failed\n");
  auto failed = waiting.get();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "rpc error 311: No connection.");

  // Nothing of the old queue is left: later frames start a fresh outbox.
  int tried = remote.attempts_so_far();
  remote.take();
  EXPECT_FALSE(flush());
  EXPECT_EQ(remote.attempts_so_far(), tried);
  ASSERT_TRUE(from_peer("echo", cb::Value(cb::Array{3}), 3));
  EXPECT_FALSE(flush());
  EXPECT_EQ(remote.take(), (Strings{R"({"ack": 3, "data": [3]})"}));
}

// ---- What the hub takes from a peer ----------------------------------------

TEST(RpcAppFrames, RequestsGoToTheServerAndRepliesToTheClient) {
  RpcApp hub;
  int calls = 0;
  hub.server(kProtocol)->register_method("m", [&](cb::Value, Reply) { ++calls; });
  Peer peer{Bytes(32, 1), Bytes(32, 2), Bytes(32, 3), Bytes(32, 4), kProtocol, true};
  Peer stranger = peer;
  stranger.protocol = "other";
  auto frame = [](const Peer& from, Bytes data) {
    return AppEvent{AppEvent::Kind::Frame, from, std::move(data), {}, {}, {}};
  };
  auto encoded = [](cb::Value v) { return cb::encode(v); };

  // Not linked yet.
  EXPECT_FALSE(hub.process_event(frame(peer, encoded(cb::Value(cb::Map{{"op", "m"}, {"id", 1}})))));
  EXPECT_FALSE(hub.process_event(AppEvent{AppEvent::Kind::PeerOnline, peer, {}, {}, {}, {}}));
  EXPECT_FALSE(hub.process_event(AppEvent{AppEvent::Kind::PeerOnline, stranger, {}, {}, {}, {}}));
  EXPECT_EQ(hub.session_for_peer(peer), 1u);
  // No server for its protocol: no link, frames not taken.
  EXPECT_FALSE(hub.client(stranger));
  EXPECT_FALSE(hub.session_for_peer(stranger));
  EXPECT_FALSE(hub.process_event(frame(stranger, encoded(cb::Value(cb::Map{{"op", "m"}, {"id", 1}})))));

  Bytes trailing = encoded(cb::Value(cb::Map{{"op", "m"}, {"id", 5}}));
  trailing.push_back(0x00);
  // A reply of 4 MiB whose data is as many empty arrays: far more than the
  // frame's memory once decoded.
  const std::size_t empties = kMaxFrameLength - 16;
  Bytes expanding = encoded(cb::Value(cb::Map{{"ack", 6}}));
  expanding[0] = 0xa2;  // one more entry: "data"
  for (std::uint8_t b : encoded(cb::Value("data"))) expanding.push_back(b);
  cb::append_head(expanding, cb::kArray, empties);
  expanding.resize(expanding.size() + empties, 0x80);
  struct Case {
    const char* name;
    Bytes data;
    bool taken;
    int calls;
  };
  const Case cases[] = {
      {"request", encoded(cb::Value(cb::Map{{"op", "m"}, {"id", 1}})), true, 1},
      {"request and reply keys", encoded(cb::Value(cb::Map{{"ack", 1}, {"op", "m"}, {"id", 2}})), true, 2},
      {"cancel", encoded(cb::Value(cb::Map{{"end", 1}})), true, 2},
      {"fin alone", encoded(cb::Value(cb::Map{{"fin", 3}})), true, 2},
      {"err", encoded(cb::Value(cb::Map{{"err", 3}})), true, 2},
      {"no known key", encoded(cb::Value(cb::Map{{"x", 1}})), false, 2},
      {"not a map", encoded(cb::Value(cb::Array{"op", "m"})), false, 2},
      {"not CBOR", Bytes{0xff, 0x00}, false, 2},
      {"a request with a byte after it", trailing, false, 2},
      {"a reply that expands past the frame's memory", expanding, false, 2},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(hub.process_event(frame(peer, c.data)), c.taken) << c.name;
    EXPECT_EQ(calls, c.calls) << c.name;
  }

  // Offline ends the link.
  EXPECT_FALSE(hub.process_event(AppEvent{AppEvent::Kind::PeerOffline, peer, {}, {}, {}, {}}));
  EXPECT_FALSE(hub.client(peer));
  EXPECT_FALSE(hub.process_event(frame(peer, encoded(cb::Value(cb::Map{{"op", "m"}, {"id", 4}})))));
}

TEST(RpcAppFrames, SendersFailOnceTheHubIsGone) {
  Peer peer{Bytes(32, 1), Bytes(32, 2), Bytes(32, 3), Bytes(32, 4), kProtocol, true};
  std::optional<Reply> kept;
  std::shared_ptr<Rpc> client;
  {
    RpcApp hub;
    hub.server(kProtocol)->register_method("m", [&](cb::Value, Reply reply) { kept.emplace(std::move(reply)); });
    hub.process_event(AppEvent{AppEvent::Kind::PeerOnline, peer, {}, {}, {}, {}});
    client = hub.client(peer);
    hub.process_event(
        AppEvent{AppEvent::Kind::Frame, peer, cb::encode(cb::Value(cb::Map{{"op", "m"}, {"id", 1}})), {}, {}, {}});
  }
  ASSERT_TRUE(kept && client);
  auto call = client->call("x", cb::Value(cb::Array{}));
  ASSERT_FALSE(call);
  EXPECT_EQ(call.error().kind(), RpcError::Kind::Disconnected);
  // A stream handed over now is dropped without a frame.
  kept->stream_bulk([] { return std::optional<cb::Value>(1); });
}

}  // namespace
}  // namespace sdk::testing

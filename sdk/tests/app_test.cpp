// The app's side of admission and its reader thread, against a core the
// test plays itself on the other end of a socket pair: every answer a core
// may give, the transport events, the loss of the stream and the back-off.
#include <gtest/gtest.h>
#include <sodium.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <future>

#include "common/crypto.h"
#include "common/hex.h"
#include "sdk/app.h"
#include "sdk/tests/scripted_core.h"
#include "sdk/tests/test_util.h"

namespace sdk::testing {
namespace {

using namespace std::chrono_literals;

// Every call makes a fresh ephemeral credential, so handshake() has one without anything being
// resolved first; default ConnectOptions carry none and are refused.
ConnectOptions ephemeral_options(const Logins& logins) {
  ConnectOptions o;
  o.credential = Credential::ephemeral();
  o.on_login = logins.callback;
  return o;
}

// Builds the digest's input by hand: label, the four keys, then the app name, with no separators
// or lengths between them. Both labels are run because the two sides sign under different ones.
TEST(AuthDigest, HashesThePlainConcatenation) {
  Key32 a, b, c, d;
  a.fill(1);
  b.fill(2);
  c.fill(3);
  d.fill(4);
  for (std::string_view label : {kAppAuthLabel, kCoreAuthLabel}) {
    std::vector<std::uint8_t> input(label.begin(), label.end());
    // The keys hold different bytes (1 to 4), so swapping any two of them in auth_digest would
    // change the hash.
    for (const Key32* k : {&a, &b, &c, &d}) input.insert(input.end(), k->begin(), k->end());
    input.insert(input.end(), {'a', 'p', 'p'});
    // 128 bytes of keys and 3 of "app" leave 16 for the app's label (147) and 17 for the core's
    // (148). A label that gained or lost a byte, such as a terminating NUL, fails here before the
    // hashes are compared.
    EXPECT_EQ(input.size(), label == kAppAuthLabel ? 147u : 148u);
    EXPECT_EQ(auth_digest(label, a, b, c, d, "app"), common::crypto::sha256(input));
  }
}

// One case: `core` plays the core's side on a thread of its own, `result` is what handshake() must
// return, and `logins` lists the reports on_login must have had, in order. An empty list asserts
// that nothing was reported.
struct Script {
  const char* name;
  std::function<void(ScriptedCore&)> core;
  const char* result;  // "ok" or the error's text
  std::vector<std::string> logins;
};

// Test names show the case's name, not its bytes.
void PrintTo(const Script& c, std::ostream* os) { *os << c.name; }

class Handshake : public ::testing::TestWithParam<Script> {};

// handshake() blocks for the core's answers, so the script has to run beside it on another thread.
TEST_P(Handshake, Outcome) {
  ScriptedCore core;
  Logins logins;
  auto script = std::async(std::launch::async, [&] { GetParam().core(core); });
  auto r = handshake(core.app_fd, "app", ephemeral_options(logins));
  ::shutdown(core.app_fd, SHUT_RDWR);  // ends a script still waiting
  // Waiting for the script comes after the shutdown, since one still blocked in read() would
  // otherwise keep get() from returning. It also comes before `core` and `logins` go out of scope.
  script.get();
  EXPECT_EQ(r ? "ok" : r.error().message(), GetParam().result);
  EXPECT_EQ(logins.seen(), GetParam().logins);
}

const std::string kBadHello = "handshake with quon-core failed: ";

// The scripts are && chains, so a script stops at its first failed step instead of talking to a
// closed stream. The chains' own results are not checked; only what the app made of the exchange
// counts.
INSTANTIATE_TEST_SUITE_P(
    CoreAnswers, Handshake,
    ::testing::Values(
        Script{"ApprovedAtOnce", [](ScriptedCore& c) { c.admit(); }, "ok", {}},
        Script{"PendingTwiceThenApproved",
               [](ScriptedCore& c) {
                 // Each pending is reported, even a repeated one, and so is the approval that
                 // follows. An approval given at once, as in the first case, reports nothing.
                 c.greet() && c.read() && c.send(c.auth("pending")) && c.send(c.auth("pending", nullptr, false)) &&
                     c.send(c.auth("approved", nullptr, false)) && c.send(c.ready()) && c.read();
               },
               "ok", {"pending", "pending", "approved"}},
        Script{"ReadyAfterPendingCompletes",
               [](ScriptedCore& c) { c.greet() && c.read() && c.send(c.auth("pending")) && c.send(c.ready()); }, "ok",
               {"pending"}},
        Script{"OtherFramesAreDropped",
               [](ScriptedCore& c) {
                 // Three frames with no auth in them arrive before the approval and a peer message
                 // between approval and ready. None of them may end the handshake or reach
                 // on_login.
                 c.greet() && c.read() && c.send(cb::Map{{"ack", 1}}) && c.send(cb::Array{1}) &&
                     c.send(cb::Map{}) && c.send(c.auth("approved")) && c.send(cb::Map{{"type", "peer"}}) &&
                     c.send(c.ready());
               },
               "ok", {}},
        Script{"DeniedWithoutReason", [](ScriptedCore& c) { c.greet() && c.read() && c.send(c.auth("denied")); },
               "quon-core refused this app: denied", {"denied: denied"}},
        Script{"DeniedWithReason",
               [](ScriptedCore& c) { c.greet() && c.read() && c.send(c.auth("denied", "denied by the user")); },
               "quon-core refused this app: denied by the user", {"denied: denied by the user"}},
        Script{"ReadyBeforeAuth", [](ScriptedCore& c) { c.greet() && c.read() && c.send(c.ready()); },
               "handshake with quon-core failed: ready before the core authenticated", {}},
        Script{"NoHello", [](ScriptedCore& c) { c.greet(cb::Value(cb::Map{{"auth", 1}})); },
               "handshake with quon-core failed: expected the core's hello", {}},
        Script{"HelloNotAMap", [](ScriptedCore& c) { c.greet(cb::Value(cb::Map{{"hello", 1}})); },
               "handshake with quon-core failed: `pubkey` missing or not 32 bytes", {}},
        Script{"ShortPubkey",
               [](ScriptedCore& c) {
                 // One byte short of the 32 required. A missing key and one of the wrong size
                 // share the same error text.
                 c.greet(cb::Value(
                     cb::Map{{"hello", cb::Map{{"pubkey", cb::Bytes(31)}, {"nonce", cb::Bytes(32)}}}}));
               },
               "handshake with quon-core failed: `pubkey` missing or not 32 bytes", {}},
        Script{"NoNonce",
               [](ScriptedCore& c) { c.greet(cb::Value(cb::Map{{"hello", cb::Map{{"pubkey", cb::Bytes(32, 1)}}}})); },
               "handshake with quon-core failed: `nonce` missing or not 32 bytes", {}},
        Script{"ShortSig",
               [](ScriptedCore& c) {
                 // One byte short of an Ed25519 signature's 64, so it is refused for its size and
                 // not as a signature that fails to verify.
                 c.greet() && c.read() &&
                     c.send(cb::Map{{"auth", cb::Map{{"status", "approved"}, {"sig", cb::Bytes(63)}}}});
               },
               "handshake with quon-core failed: `sig` missing or not 64 bytes", {}},
        Script{"SignatureByAnotherKey",
               [](ScriptedCore& c) {
                 // The right length with the wrong content: this gets past the size check and must
                 // fail in the verification itself.
                 c.greet() && c.read() &&
                     c.send(cb::Map{{"auth", cb::Map{{"status", "approved"}, {"sig", cb::Bytes(64, 9)}}}});
               },
               "handshake with quon-core failed: the core's signature does not verify", {}},
        Script{"KeyIsNoPoint",
               [](ScriptedCore& c) {
                 // The key has the right length but is no valid Ed25519 key, which must give an
                 // error of its own, distinct from both the size error and a failed signature.
                 c.greet(cb::Value(
                     cb::Map{{"hello", cb::Map{{"pubkey", cb::Bytes(32, 0xff)}, {"nonce", cb::Bytes(32)}}}})) &&
                     c.read() && c.send(cb::Map{{"auth", cb::Map{{"status", "approved"}, {"sig", cb::Bytes(64)}}}});
               },
               "handshake with quon-core failed: the core's host key is not a valid Ed25519 key", {}},
        Script{"StatusMissing",
               [](ScriptedCore& c) {
                 // The signature is the scripted core's own, so the status alone is at fault: an
                 // integer where text is expected counts as missing, not as unknown.
                 c.greet() && c.read() &&
                     c.send(cb::Map{{"auth", cb::Map{{"sig", bytes_value(c.core_sig())}, {"status", 1}}}});
               },
               "handshake with quon-core failed: status missing", {}},
        Script{"UnknownStatus", [](ScriptedCore& c) { c.greet() && c.read() && c.send(c.auth("maybe")); },
               "handshake with quon-core failed: unknown status `maybe`", {}},
        Script{"StreamEnds",
               [](ScriptedCore& c) {
                 // The app's message is read first, so the stream ends while the app waits for the
                 // auth answer. The error is the plain read error, without the handshake prefix.
                 c.greet() && c.read();
                 c.close_core();
               },
               "io: failed to fill whole buffer", {}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Handshake, WithoutCredentialNothingIsWritten) {
  ScriptedCore core;
  auto r = handshake(core.app_fd, "app", ConnectOptions{});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "app credential: no credential (connect options not resolved)");
  std::uint8_t byte;
  // -1 means the stream is open and empty. A written byte would give 1, and a closed app end would
  // give 0, so this also shows that handshake() left the descriptor open.
  EXPECT_EQ(::recv(core.core_fd, &byte, 1, MSG_DONTWAIT), -1);
}

// ---- The reader thread -----------------------------------------------------

std::string event_text(const std::optional<AppEvent>& e) {
  // Turns an event into a short text, so that a test can compare a whole sequence at once and a
  // failure prints readably. Ids are cut to their first byte: an rsid of 32 times 0xa1 reads "a1".
  if (!e) return "(none)";
  // The min() keeps first() within bounds for an empty id, which becomes an empty string.
  auto short_id = [](const Bytes& b) { return common::hex_encode(std::span(b).first(std::min<std::size_t>(1, b.size()))); };
  switch (e->kind) {
    // The peer's own flag appears only when it contradicts the kind of event, so a plain "online
    // a1" asserts both the kind and the flag.
    case AppEvent::Kind::PeerOnline: return "online " + short_id(e->peer.rsid) + (e->peer.online ? "" : " (offline)");
    case AppEvent::Kind::PeerOffline: return "offline " + short_id(e->peer.rsid) + (e->peer.online ? " (online)" : "");
    case AppEvent::Kind::Frame: return "frame " + short_id(e->peer.rsid) + " " + common::hex_encode(e->data);
    case AppEvent::Kind::Disconnected: return "disconnected";
    case AppEvent::Kind::Reconnected: return "reconnected";
    case AppEvent::Kind::Writable: return "writable " + short_id(e->luid) + short_id(e->ruid) + short_id(e->rhid);
  }
  return "?";
}

// A complete peer map in which only rsid and the online flag vary. Tests therefore tell peers
// apart by the rsid's byte, the one event_text() prints.
cb::Map peer_of(std::uint8_t rsid, bool online) {
  return cb::Map{{"luid", cb::Bytes(32, 1)}, {"ruid", cb::Bytes(32, 2)}, {"rhid", cb::Bytes(32, 3)},
                 {"rsid", cb::Bytes(32, rsid)}, {"protocol", "ostrel"}, {"online", online}};
}

cb::Value peer_event(std::uint8_t rsid, bool online) { return cb::Map{{"type", "peer"}, {"peer", peer_of(rsid, online)}}; }

// An App admitted by a scripted core over an in-process stream.
struct Admitted {
  // Members are destroyed in reverse order, so the app goes first, while `core` and `logins` still
  // exist.
  ScriptedCore core;
  Logins logins;
  std::unique_ptr<App> app;
  // connect_fd_with() blocks until admission is through, so the core's side runs on another
  // thread. On failure `app` stays null, which is why the tests begin with ASSERT_TRUE(a.app).
  Admitted() {
    auto script = std::async(std::launch::async, [&] { return core.admit(); });
    auto made = App::connect_fd_with(core.app_fd, "app", ephemeral_options(logins));
    EXPECT_TRUE(script.get());
    // The streamed message is evaluated only when the check fails, so error() is not called on a
    // successful result.
    EXPECT_TRUE(made.has_value()) << made.error().message();
    if (made) app = std::move(*made);
  }
};

TEST(AppReader, TurnsTransportMessagesIntoEvents) {
  Admitted a;
  ASSERT_TRUE(a.app);
  auto& core = a.core;
  core.send(peer_event(0xa1, true));
  core.send(peer_event(0xa1, true));   // known: nothing
  core.send(peer_event(0xb2, false));  // unknown: nothing
  core.send(cb::Map{{"type", "peer"}, {"peer", cb::Map{{"luid", cb::Bytes(32)}}}});  // does not decode
  core.send(cb::Map{{"type", "frame"}, {"peer", peer_of(0xa1, true)}});               // no data
  // Data is present but is text; only a byte string makes a frame event.
  core.send(cb::Map{{"type", "frame"}, {"peer", peer_of(0xa1, true)}, {"data", "text"}});
  core.send(cb::Map{{"type", "frame"}, {"peer", peer_of(0xa1, true)}, {"data", cb::Bytes{0xca, 0xfe}}});
  core.send(cb::Map{{"type", "signal"}, {"signal", "ready"}});  // to the Rpc, which drops it
  // Lacks rhid and must be dropped. The next message has all three ids and yields "writable
  // 010203".
  core.send(cb::Map{{"type", "writable"}, {"peer", cb::Map{{"luid", cb::Bytes{1}}, {"ruid", cb::Bytes{2}}}}});
  core.send(cb::Map{{"type", "writable"},
                    {"peer", cb::Map{{"luid", cb::Bytes{1}}, {"ruid", cb::Bytes{2}}, {"rhid", cb::Bytes{3}}}}});
  core.send(peer_event(0xa1, false));

  std::vector<std::string> got;
  // Eleven messages went out and four events are due, in the order sent.
  for (int i = 0; i < 4; ++i) got.push_back(event_text(next_event(*a.app)));
  EXPECT_EQ(got, (std::vector<std::string>{"online a1", "frame a1 cafe", "writable 010203", "offline a1"}));
  // The offline message was sent last, so once its event is here the reader has passed all the
  // others. An empty queue now proves that the dropped ones left nothing behind.
  EXPECT_FALSE(a.app->events().try_recv().has_value());
}

// Another app's text that is not UTF-8, passed on by the core: the frame is
// dropped and the connection kept.
TEST(AppReader, AFrameThatDoesNotDecodeIsDroppedNotTheConnection) {
  Admitted a;
  ASSERT_TRUE(a.app);
  // {"type": "frame", "data": "a\xff"}
  ASSERT_TRUE(a.core.send_raw({0xa2, 0x64, 't', 'y', 'p', 'e', 0x65, 'f', 'r', 'a', 'm', 'e', 0x64, 'd', 'a', 't', 'a',
                               0x62, 'a', 0xff}));
  // A good message straight after the bad one: its event must come first, with no "disconnected"
  // ahead of it.
  a.core.send(peer_event(0xa1, true));
  EXPECT_EQ(event_text(next_event(*a.app)), "online a1");
  // call() blocks until its answer arrives, so it runs beside the test, which plays the core. The
  // round trip shows that the stream works in both directions after the dropped frame.
  auto call = std::async(std::launch::async, [&] { return a.app->rpc().call("host.get", cb::Array{}); });
  auto request = a.core.read();
  ASSERT_TRUE(request.has_value());
  // The ack repeats the request's id, which is how the answer finds the waiting call.
  a.core.send(cb::Map{{"ack", request->find("id")->as_integer()}, {"data", cb::Map{}}});
  EXPECT_TRUE(call.get().has_value());
  EXPECT_FALSE(a.app->events().try_recv().has_value());
}

TEST(AppReader, LossEndsPendingRequestsAndTakesEveryPeerOffline) {
  Admitted a;
  ASSERT_TRUE(a.app);
  for (std::uint8_t id : {0xa1, 0xa2, 0xa3}) a.core.send(peer_event(id, true));
  for (int i = 0; i < 3; ++i) EXPECT_EQ(event_text(next_event(*a.app)).substr(0, 6), "online");

  auto call = std::async(std::launch::async, [&] { return a.app->rpc().call("host.get", cb::Array{}); });
  // Reading the request first makes sure that the call is pending when the stream closes;
  // otherwise the test might only see a call refused after the loss.
  ASSERT_TRUE(a.core.read().has_value());  // the request is out
  a.core.close_core();

  EXPECT_EQ(event_text(next_event(*a.app)), "disconnected");
  // The order among the peers is not fixed, so they are compared as a multiset. Unlike a set it
  // keeps duplicates, so a peer reported twice would fail.
  std::multiset<std::string> offline;
  for (int i = 0; i < 3; ++i) offline.insert(event_text(next_event(*a.app)));
  EXPECT_EQ(offline, (std::multiset<std::string>{"offline a1", "offline a2", "offline a3"}));
  auto r = call.get();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "disconnected from quon-core");
  // An in-process connection is not dialled again: the reader has ended.
  EXPECT_FALSE(a.app->events().recv().has_value());
  // A call made after the loss must fail too, not wait for an answer.
  EXPECT_FALSE(a.app->rpc().call("host.get", cb::Array{}).has_value());
}

TEST(AppReader, PeerLabelsUseTheIdentityCache) {
  Admitted a;
  ASSERT_TRUE(a.app);
  Peer known;
  known.ruid = cb::Bytes(32, 0xab);
  known.rhid = cb::Bytes(32, 0xcd);
  // An unknown user on the known host id 0xcd. Its label shows "cdcdcdcd" and not "laptop",
  // because host names are looked up under their own user.
  Peer stranger = known;
  stranger.ruid = cb::Bytes(32, 0x12);
  // The script answers one request, the identity list, and then ends. The later labels have to
  // come from what that answer left in the cache.
  auto script = std::async(std::launch::async, [&] {
    return a.core.answer_next(cb::Array{cb::Map{
        {"uid", cb::Bytes(32, 0xab)},
        {"name", "Ada"},
        {"hosts", cb::Array{cb::Map{{"hostId", cb::Bytes(32, 0xcd)}, {"name", "laptop"}}}}}});
  });
  EXPECT_EQ(a.app->peer_label(known), "Ada:laptop");
  EXPECT_TRUE(script.get());
  // Cached: no further request.
  EXPECT_EQ(a.app->peer_label(stranger), "12121212:cdcdcdcd");
  // User and host are resolved separately: Ada is known, the host is not, so only the second half
  // falls back to the first four bytes in hex.
  Peer other_host = known;
  other_host.rhid = cb::Bytes(32, 0xee);
  EXPECT_EQ(a.app->peer_label(other_host), "Ada:eeeeeeee");
}

TEST(AppReader, PeerLabelFallsBackToHexWhenTheListFails) {
  Admitted a;
  ASSERT_TRUE(a.app);
  auto script = std::async(std::launch::async, [&] {
    auto req = a.core.read();
    // An error reply carries the request's id under "err" in place of "ack". The failure must not
    // surface: peer_label() still returns a label, made of hex alone.
    return req && a.core.send(cb::Map{{"err", *req->find("id")}, {"data", cb::Map{{"code", 500}, {"msg", "x"}}}});
  });
  Peer p;
  p.ruid = cb::Bytes(32, 0xab);
  p.rhid = cb::Bytes(32, 0xcd);
  EXPECT_EQ(a.app->peer_label(p), "abababab:cdcdcdcd");
  EXPECT_TRUE(script.get());
}

// ---- Reconnection ----------------------------------------------------------

TEST(AppReconnect, AnUnusablePathBacksOff_1_2_4_5_5) {
  auto clock = std::make_shared<FakeClock>();
  ConnectOptions options;
  options.credential = Credential::ephemeral();
  // 5 characters of "/tmp/" and 99 of filler make 104. No attempt on this path succeeds, so the
  // reader goes from one wait to the next.
  ReconnectInfo info{options, "/tmp/" + std::string(99, 's'), "app"};
  ASSERT_EQ(info.socket_path.size(), 104u);
  auto app = App::spawn_with_streams(placeholder(), info, options.credential->app_id(), clock);
  ASSERT_TRUE(app);
  EXPECT_EQ(event_text(next_event(**app)), "disconnected");
  for (std::size_t n = 1; n <= 5; ++n) {
    // Blocks until the reader has begun its n-th wait, so the test needs no sleeps. Four waits are
    // released and the fifth is left standing for the drop below.
    ASSERT_TRUE(clock->wait_for_waits(n));
    if (n < 5) clock->release_one();
  }
  // The delay doubles from 1 to 2 to 4 seconds; the next would be 8 but is capped at 5 and stays
  // there.
  EXPECT_EQ(clock->waits(), (std::vector<double>{1, 2, 4, 5, 5}));
  // Dropped while it waits: the reader notices and ends.
  app->reset();
  // Still five: dropping the app ended the standing wait without starting another.
  EXPECT_EQ(clock->waits().size(), 5u);
}

// The system clock's wait on a descriptor: a readable descriptor ends it
// only when `woken` accepts what it read; a stop ends it in any case.
TEST(AppReconnect, TheSystemClockWaitOnADescriptorEndsAsWokenSays) {
  struct Case {
    const char* name;
    bool readable;
    bool accepted;
    bool stopped;
    std::chrono::milliseconds delay;
    Clock::WaitEnd end;
  };
  // Waits that must end early get 60 s and those that must run out get 20 ms, so a wait that
  // misses its event shows up as a long stall and a wrong end.
  const Case cases[] = {
      {"accepted event", true, true, false, 60s, Clock::WaitEnd::Woken},
      {"rejected event", true, false, false, 20ms, Clock::WaitEnd::Elapsed},
      {"nothing", false, false, false, 20ms, Clock::WaitEnd::Elapsed},
      {"stopped", true, true, true, 60s, Clock::WaitEnd::Stopped},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    // Without the byte the pipe stays unreadable, since its write end is open until the case is
    // over.
    if (c.readable) {
      ASSERT_EQ(::write(fds[1], "x", 1), 1);
    }
    std::atomic<bool> stop{c.stopped};
    int reads = 0;
    // The callback takes the byte out of the pipe whether or not it accepts it. Left unread, the
    // byte would keep the descriptor readable and the callback would be called again.
    const auto end = system_clock()->wait_unless_woken(c.delay, stop, fds[0], [&] {
      char byte;
      if (::read(fds[0], &byte, 1) == 1) ++reads;
      return c.accepted;
    });
    EXPECT_EQ(end, c.end);
    // A stop set beforehand wins over a readable descriptor: the byte is there, yet it is not
    // read.
    EXPECT_EQ(reads, c.readable && !c.stopped ? 1 : 0);
    ::close(fds[0]);
    ::close(fds[1]);
  }
}

TEST(AppReconnect, TheSystemClockWaitEndsWhenStopped) {
  std::atomic<bool> stop{true};
  // False means stopped, true means that the delay ran out. With the flag already set the answer
  // is false; with it cleared, a delay of zero counts as run out.
  EXPECT_FALSE(system_clock()->wait_unless_stopped(5s, stop));
  stop = false;
  EXPECT_TRUE(system_clock()->wait_unless_stopped(0s, stop));
}

}  // namespace
}  // namespace sdk::testing

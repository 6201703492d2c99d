// The app's connection against the real Quon core, served over socket pairs
// and a listening socket: the bytes of admission, every login outcome, the
// pinned core key, reconnection with its back-off, and the records and
// events the core's operations produce.
#include <gtest/gtest.h>
#include <sodium.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <cstring>
#include <fstream>
#include <future>

#include "common/crypto.h"
#include "common/hex.h"
#include "core/appserver/admission.h"
#include "core/state/apps_db.h"
#include "core/state/identity.h"
#include "core/apps/presence.h"
#include "core/apps/signals.h"
#include "sdk/app.h"
#include "sdk/tests/core_harness.h"
#include "sdk/tests/test_util.h"

namespace sdk::testing {
namespace {

using namespace std::chrono_literals;
using Strings = std::vector<std::string>;

// Sent as the app's name in the hello and put into the auth digest. It also names the vault's
// directory and appears in the reader's log line, where the tests spell it out, so a new name
// changes those expected strings too.
constexpr char kName[] = "sdk-test";

// Frames of a transcript after the opener (if any), decoded.
std::vector<cb::Value> frames_of(const std::vector<std::uint8_t>& bytes, std::size_t from = 0) {
  std::vector<cb::Value> out;
  std::size_t pos = from;
  // A frame is a five-byte header and a body, so at least five bytes must be left to read a length
  // at all.
  while (pos + 5 <= bytes.size()) {
    // The header's first byte is skipped unchecked; the next four are the length, high byte first,
    // so 00 00 00 08 means an eight-byte body.
    std::uint32_t n = (std::uint32_t{bytes[pos + 1]} << 24) | (std::uint32_t{bytes[pos + 2]} << 16) |
                      (std::uint32_t{bytes[pos + 3]} << 8) | bytes[pos + 4];
    // A transcript may stop in the middle of a frame; the incomplete tail is dropped rather than
    // read past the end.
    if (pos + 5 + n > bytes.size()) break;
    auto v = cb::decode(std::span(bytes).subspan(pos + 5, n));
    // A body that does not decode still takes a place in the result, so the indexes the tests use
    // for later frames stay right.
    out.push_back(v ? std::move(*v) : cb::Value("(undecodable)"));
    pos += 5 + n;
  }
  return out;
}

// Four bytes become eight hex digits, the short form of a key in the "host key changed" message.
// The key must hold at least four bytes.
std::string hex4(std::span<const std::uint8_t> key) { return common::hex_encode(key.first(4)); }

class AppCoreTest : public ::testing::Test {
 protected:
  // Makes a new ephemeral key on each call, so two calls stand for two different apps. A test that
  // means the same app twice must reuse one ConnectOptions. The login outcomes of them all gather
  // in the fixture's `logins`.
  ConnectOptions options(bool admin = false) {
    ConnectOptions o;
    o.credential = Credential::ephemeral();
    o.on_login = logins.callback;
    o.protocols = {"ostrel"};
    o.admin = admin;
    return o;
  }

  std::string socket_path() const { return core.dir() + "/core.sock"; }

  // An approving core not yet listening, and an app that dials its socket
  // path with `clock` waking it when a file appears: returned once its first
  // back-off has begun, which the test never lets pass.
  std::unique_ptr<App> spawn_before_the_socket(const std::shared_ptr<FakeClock>& clock) {
    // Without this the core would hold a socket app as pending, as `connect_pending` shows, and
    // the reconnection would never complete.
    core.run([](quon::quon_core_t* c) { c->approve_all_apps = 1; });
    clock->descriptors_wake();
    ConnectOptions o = options();
    auto app = App::spawn_with_streams(placeholder(), ReconnectInfo{o, socket_path(), kName}, o.credential->app_id(),
                                       clock);
    if (!app) {
      // The ASSERT macros cannot be used in a function that returns a value, so the failure is
      // recorded by hand and the callers check for null.
      ADD_FAILURE() << app.error().message();
      return nullptr;
    }
    // Takes the loss event off the queue here, so the next event a caller reads is the
    // reconnection.
    const auto first = next_event(**app);
    EXPECT_TRUE(first && first->kind == AppEvent::Kind::Disconnected);
    // Returning before the wait has begun would let a test create the socket file too early: the
    // app could find it on its first dial, and the list of waits would not start with the one
    // second the tests expect.
    EXPECT_TRUE(clock->wait_for_waits(1));
    return std::move(*app);
  }

  // The listener is made under another name and moved into place, so it
  // answers from the moment its socket file appears.
  void listen_from_the_moment_it_appears() {
    const std::string path = socket_path();
    // The rename stays within one directory, so it is a single step, and it replaces a file
    // already at the path. A bind straight to that path would fail if an earlier socket had left
    // its file there.
    core.listen(path + ".new");
    ASSERT_EQ(::rename((path + ".new").c_str(), path.c_str()), 0) << std::strerror(errno);
  }

  // Connects over a fresh stream of the harness; the caller's copy of the
  // descriptor is closed here.
  RpcResult<std::unique_ptr<App>> connect(CoreHarness& h, const ConnectOptions& o, bool in_process = true) {
    int fd = h.connect(in_process);
    auto app = App::connect_fd_with(fd, kName, o);
    ::close(fd);
    return app;
  }

  // A socket app the core quarantines; once it is pending, an admin's
  // decision on the core's thread settles it.
  RpcResult<std::unique_ptr<App>> connect_pending(int (*decide)(quon::quon_core_t*, const std::uint8_t*)) {
    ConnectOptions o = options();
    // `connect` does not return until the login is settled, so it runs on another thread while
    // this one plays the admin. The lambda borrows `o` by reference, which holds because `get`
    // below waits for it before `o` goes away.
    auto pending = std::async(std::launch::async, [&] { return connect(core, o, false); });
    // The decision must follow the "pending" report: until then the core may not have met this app
    // id.
    EXPECT_TRUE(logins.wait(1));
    Key32 id = o.credential->app_id();
    core.run([&](quon::quon_core_t* c) { EXPECT_EQ(decide(c, id.data()), 0); });
    return pending.get();
  }

  // gtest builds a new fixture for each test, so connection numbers start again at 0 and `logins`
  // holds outcomes of the running test alone.
  CoreHarness core;
  Logins logins;
};

TEST_F(AppCoreTest, AdmissionBytes) {
  ConnectOptions o = options();
  auto app = connect(core, o);
  ASSERT_TRUE(app) << app.error().message();
  // Once a request is answered, everything the app wrote before it arrived.
  ASSERT_TRUE(Host::get((*app)->rpc()));

  // Both transcripts are taken at the core's end of connection 0: `received` is what the app
  // wrote, `sent` what the core answered.
  auto from_app = core.received(0);
  auto from_core = frames_of(core.sent(0));
  ASSERT_GE(from_app.size(), 3u);
  EXPECT_EQ(std::string(from_app.begin(), from_app.begin() + 3), "Q.*");
  auto frames = frames_of(from_app, 3);
  // From the app: hello, auth, ready and host.get. From the core: hello, the auth status, the
  // ready signal and the answer to host.get.
  ASSERT_EQ(frames.size(), 4u);
  ASSERT_EQ(from_core.size(), 4u);

  // The hello: version byte, big-endian length, then the map in this order.
  const Key32& pub = o.credential->public_key();
  // The app picks its nonce during admission, so it is read back from the transcript; everything
  // else in the expected hello is built here independently.
  const cb::Bytes& nonce = frames[0].find("hello")->find("nonce")->as_bytes();
  cb::Bytes hello = cb::encode(cb::Map{
      {"hello", cb::Map{{"pubkey", cb::Value::bytes(pub)}, {"nonce", nonce}, {"name", kName}}}});
  // The length is written into the last of its four bytes alone, which is right while the encoded
  // hello is shorter than 256 bytes. A much longer name would need the other bytes filled as well.
  std::vector<std::uint8_t> expected{0x20, 0, 0, 0, static_cast<std::uint8_t>(hello.size())};
  expected.insert(expected.end(), hello.begin(), hello.end());
  EXPECT_EQ(hex(std::vector<std::uint8_t>(from_app.begin() + 3, from_app.begin() + 3 + expected.size())),
            hex(expected));

  // The auth: the app's signature over its digest, then protocols and rights.
  const cb::Value& core_hello = *from_core[0].find("hello");
  Key32 core_nonce, app_nonce;
  std::memcpy(core_nonce.data(), core_hello.find("nonce")->as_bytes().data(), 32);
  std::memcpy(app_nonce.data(), nonce.data(), 32);
  EXPECT_EQ(core_hello.find("pubkey")->as_bytes(), cb::Bytes(core.host_key().begin(), core.host_key().end()));
  // The digest covers a label, both nonces, both public keys and the name. Their order matters:
  // the core's nonce and key come before the app's.
  Key32 digest = auth_digest(kAppAuthLabel, core_nonce, app_nonce, core.host_key(), pub, kName);
  // The signature is made again here and compared byte for byte, which works because signing the
  // same digest twice gives the same bytes.
  cb::Value auth(cb::Map{{"auth", cb::Map{{"sig", cb::Value::bytes(o.credential->sign(digest))}}},
                         {"protocols", cb::Array{"ostrel"}},
                         {"permissions", cb::Map{{"admin", false}}}});
  // The readable form is compared first, so that a mismatch shows which field differs; the encoded
  // bytes then also fix the order of the keys.
  EXPECT_EQ(diag(frames[1]), diag(auth));
  EXPECT_EQ(cb::encode(frames[1]), cb::encode(auth));

  // The core approved the in-process app at once, then the app said ready.
  EXPECT_EQ(from_core[1].find("auth")->find("status")->as_text(), "approved");
  EXPECT_EQ(diag(from_core[2]), R"({"type": "signal", "signal": "ready"})");
  // The ready frame starts after the 3-byte opener, the whole hello frame, and the auth frame's
  // 5-byte header and body.
  std::size_t ready_at = 3 + expected.size() + 5 + cb::encode(frames[1]).size();
  // Thirteen bytes are a 5-byte header and an 8-byte body: a1 opens a map of one pair, 65 and five
  // letters spell "ready", and f5 is true.
  EXPECT_EQ(hex(std::vector<std::uint8_t>(from_app.begin() + ready_at, from_app.begin() + ready_at + 13)),
            "2000000008" "a1657265616479f5");
  EXPECT_EQ(diag(frames[3]), R"({"op": "host.get", "args": [], "id": 1})");
  // An app approved at once gets no login report; "approved" is reported after a "pending", as the
  // next test shows.
  EXPECT_TRUE(logins.seen().empty());
}

TEST_F(AppCoreTest, PendingThenApprovedByAnAdminApp) {
  auto app = connect_pending(quon::quon_app_auth_approve);
  ASSERT_TRUE(app) << app.error().message();
  EXPECT_EQ(logins.seen(), (Strings{"pending", "approved"}));
  auto host = Host::get((*app)->rpc());
  ASSERT_TRUE(host) << host.error().message();
}

TEST_F(AppCoreTest, PendingThenDenied) {
  auto app = connect_pending(quon::quon_app_auth_deny);
  ASSERT_FALSE(app);
  EXPECT_EQ(app.error().kind(), RpcError::Kind::Denied);
  EXPECT_EQ(app.error().message(), "quon-core refused this app: denied by the user");
  // The login report carries the bare reason, while the error's message puts "quon-core refused
  // this app" before it.
  EXPECT_EQ(logins.seen(), (Strings{"pending", "denied: denied by the user"}));
}

TEST_F(AppCoreTest, StoredDenialAndASecondConnection) {
  ConnectOptions o = options();
  Key32 id = o.credential->app_id();
  // The denial is on record before the app first connects, so it is refused with no "pending" step
  // in between.
  core.run([&](quon::quon_core_t* c) { EXPECT_EQ(quon::quon_app_db_deny(c, id.data(), kName), 0); });
  auto denied = connect(core, o, false);
  ASSERT_FALSE(denied);
  EXPECT_EQ(denied.error().message(), "quon-core refused this app: denied by the user");
  EXPECT_EQ(logins.seen(), (Strings{"denied: denied by the user"}));

  // The first admin app claims the core at once; the same key again is refused.
  ConnectOptions admin = options(true);
  auto first = connect(core, admin, false);
  ASSERT_TRUE(first) << first.error().message();
  // The same options mean the same key, and `first` is still alive here; that live connection is
  // what the core objects to.
  auto again = connect(core, admin, false);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), "quon-core refused this app: this app is already connected");
}

TEST_F(AppCoreTest, APinnedCoreKeyRefusesAnotherCore) {
  auto dir = std::filesystem::path(core.dir()) / "vault";
  ::setenv("QUON_KEYSTORE", "off", 1);
  auto vault = open_or_create_vault(dir, kName);
  ASSERT_TRUE(vault) << vault.error().message();
  EXPECT_EQ(vault->second, "key file");
  ConnectOptions o = options();
  // A credential that belongs to a vault gives the pin a place to be kept; the ephemeral one set
  // by `options` has none.
  o.credential = Credential(vault->first);

  // The first admission pins this core's key; the same core is welcome again.
  ASSERT_TRUE(connect(core, o));
  // The app of the line before was a temporary and is already gone, so its key is free to connect
  // again.
  ASSERT_TRUE(connect(core, o));
  auto pinned = vault->first->pinned_core();
  // There are two things to look through: whether the read worked, and whether a key is pinned at
  // all.
  ASSERT_TRUE(pinned && *pinned);
  EXPECT_EQ(**pinned, core.host_key());

  // The second core must have another host key, or the pin would match and the connection succeed.
  CoreHarness other(0x41);
  auto refused = connect(other, o);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), RpcError::Kind::CoreKeyChanged);
  EXPECT_EQ(refused.error().message(),
            "quon-core's host key changed (pinned " + hex4(core.host_key()) + "\u2026, now " +
                hex4(other.host_key()) +
                "\u2026); if Quon was reset or replaced on purpose, forget the pinned core and reconnect");
  // The two earlier admissions were approved at once and left no reports, so the changed key is
  // the first entry.
  EXPECT_EQ(logins.seen(), (Strings{"core key changed"}));

  // Opened again, the vault holds the same credential and pin.
  auto reopened = open_or_create_vault(dir, kName);
  ASSERT_TRUE(reopened);
  EXPECT_EQ(reopened->second, "key file");
  EXPECT_EQ(reopened->first->credential().public_key(), vault->first->credential().public_key());
  // An ephemeral key pins nothing: any core will do.
  EXPECT_TRUE(connect(other, options()));
}

TEST_F(AppCoreTest, ResolvedOptionsTakeTheCredentialFromTheAppsVault) {
  ::setenv("QUON_KEYSTORE", "off", 1);
  ::setenv("QUON_APPS_DIR", core.dir().c_str(), 1);
  ConnectOptions bare;
  auto resolved = bare.resolved(kName);
  ::unsetenv("QUON_APPS_DIR");
  // The directory variable is unset before the first assertion, so a failing test cannot leave it
  // set for those that run after it.
  ASSERT_TRUE(resolved) << resolved.error().message();
  ASSERT_TRUE(resolved->credential.has_value());
  ASSERT_NE(resolved->credential->vault(), nullptr);
  EXPECT_TRUE(std::filesystem::is_regular_file(std::filesystem::path(core.dir()) / kName / "keyslots.cbor"));
  EXPECT_EQ(resolved->with_protocols({"a", "b"}).protocols, (Strings{"a", "b"}));
}

TEST_F(AppCoreTest, AnOversizedRequestIsRefusedAndTheConnectionLives) {
  auto app = connect(core, options());
  ASSERT_TRUE(app) << app.error().message();
  // The core would drop the whole stream for a frame over the limit.
  auto big = (*app)->rpc().call("peer.send", cb::Array{cb::Map{}, cb::Bytes(kMaxFrameLength)});
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().kind(), RpcError::Kind::FrameTooLarge);
  // The message counts the whole encoded request: 4194304 bytes of payload and 30 around it. Those
  // are 1 for the map, 13 for "op" and its value, 5 for "args", 1 for the array, 1 for the empty
  // map, 5 for the byte string's header and 4 for "id" and its value 1.
  EXPECT_EQ(big.error().message(), "frame too large to send (4194334 bytes; the limit is 4194304)");
  auto host = Host::get((*app)->rpc());
  EXPECT_TRUE(host) << host.error().message();
}

// ---- Reconnection ----------------------------------------------------------

std::string kind_of(const std::optional<AppEvent>& e) {
  if (!e) return "(none)";
  switch (e->kind) {
    case AppEvent::Kind::Disconnected: return "disconnected";
    case AppEvent::Kind::Reconnected: return "reconnected";
    case AppEvent::Kind::PeerOnline: return "online";
    case AppEvent::Kind::PeerOffline: return "offline";
    case AppEvent::Kind::Frame: return "frame";
    case AppEvent::Kind::Writable: return "writable";
  }
  // Reached just for a value outside the enum; with no default case, a compiler can warn when a
  // new kind is not handled above.
  return "?";
}

TEST_F(AppCoreTest, ReconnectsWithBackOffAndStartsOverAfterEachLoss) {
  core.run([](quon::quon_core_t* c) { c->approve_all_apps = 1; });
  const std::string path = core.dir() + "/core.sock";
  auto clock = std::make_shared<FakeClock>();
  ConnectOptions o = options();
  auto app = App::spawn_with_streams(placeholder(), ReconnectInfo{o, path, kName}, o.credential->app_id(), clock);
  ASSERT_TRUE(app);
  App& a = **app;

  // Nobody listens yet: the attempts fail and the waits grow.
  EXPECT_EQ(kind_of(next_event(a)), "disconnected");
  // Waiting for the nth wait before releasing it keeps test and reader in step. Four waits are
  // released and the fifth is left held, so the app is surely asleep when the core begins to
  // listen.
  for (std::size_t n = 1; n <= 5; ++n) {
    ASSERT_TRUE(clock->wait_for_waits(n));
    if (n < 5) clock->release_one();
  }
  // The wait doubles from one second and is capped at five: 1, 2, 4, then 5 instead of 8.
  EXPECT_EQ(clock->waits(), (std::vector<double>{1, 2, 4, 5, 5}));

  core.listen(path);
  clock->release_one();
  // The failed attempts in between produced no events: one "disconnected" stands for the whole
  // outage.
  EXPECT_EQ(kind_of(next_event(a)), "reconnected");
  auto host = Host::get(a.rpc());
  ASSERT_TRUE(host) << host.error().message();
  EXPECT_EQ(host->hid, cb::Bytes(core.host_key().begin(), core.host_key().end()));

  // A new loss starts again at one second.
  core.stop_listening();
  core.drop_connections();
  EXPECT_EQ(kind_of(next_event(a)), "disconnected");
  ASSERT_TRUE(clock->wait_for_waits(6));
  EXPECT_EQ(clock->waits().back(), 1);
  core.listen(path);
  clock->release_one();
  EXPECT_EQ(kind_of(next_event(a)), "reconnected");
  EXPECT_TRUE(Host::get(a.rpc()).has_value());
}

TEST_F(AppCoreTest, ASocketThatAppearsDuringTheBackOffIsDialledAtOnce) {
  auto clock = std::make_shared<FakeClock>();
  auto app = spawn_before_the_socket(clock);
  ASSERT_TRUE(app);
  App& a = *app;
  // Another file in the directory does not end the back-off.
  { std::ofstream(core.dir() + "/core.sock.other") << "x"; }
  ASSERT_NO_FATAL_FAILURE(listen_from_the_moment_it_appears());
  EXPECT_EQ(kind_of(next_event(a)), "reconnected");
  // The test never released the clock, so the socket file itself ended the one-second wait, and a
  // single entry means the dial that followed succeeded.
  EXPECT_EQ(clock->waits(), (std::vector<double>{1}));
  EXPECT_TRUE(Host::get(a.rpc()).has_value());
}

TEST_F(AppCoreTest, ASocketThatAppearsBeforeItListensIsTriedAgainAfterAShortWait) {
  auto clock = std::make_shared<FakeClock>();
  auto app = spawn_before_the_socket(clock);
  ASSERT_TRUE(app);
  App& a = *app;
  const std::string path = socket_path();
  // Bound but not listening, as a core is for a moment: the dial it wakes is
  // refused, and the next wait is a short one, not the next back-off.
  const int bound = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(bound, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  // The bind creates the socket file, which ends the first wait; a connect to a socket that is
  // bound but not listening is refused.
  ASSERT_EQ(::bind(bound, reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0) << std::strerror(errno);
  ASSERT_TRUE(clock->wait_for_waits(2));
  // The second wait is 5 milliseconds, where the ordinary back-off would have gone on to 2
  // seconds.
  EXPECT_EQ(clock->waits(), (std::vector<double>{1, 0.005}));
  ::close(bound);
  ASSERT_NO_FATAL_FAILURE(listen_from_the_moment_it_appears());
  EXPECT_EQ(kind_of(next_event(a)), "reconnected");
  // Closing the bound socket left its file behind, and the rename replaced it. That ended the
  // short wait without a release, so no third one was added.
  EXPECT_EQ(clock->waits(), (std::vector<double>{1, 0.005}));
}

TEST_F(AppCoreTest, ADenialWhileReconnectingEndsTheReader) {
  const std::string path = core.dir() + "/core.sock";
  core.listen(path);
  ConnectOptions o = options();
  Key32 id = o.credential->app_id();
  core.run([&](quon::quon_core_t* c) { EXPECT_EQ(quon::quon_app_db_deny(c, id.data(), kName), 0); });
  auto clock = std::make_shared<FakeClock>();
  ::testing::internal::CaptureStderr();
  auto app = App::spawn_with_streams(placeholder(), ReconnectInfo{o, path, kName}, id, clock);
  ASSERT_TRUE(app);
  EXPECT_EQ(kind_of(next_event(**app)), "disconnected");
  // The reader ends: its end of the event channel goes away.
  EXPECT_FALSE((*app)->events().recv().has_value());
  // Read after `recv` has come back empty: by then the reader has ended, so its last line is in
  // the captured output.
  std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(log, "[quon-sdk] sdk-test: quon-core refused this app: denied by the user; not reconnecting\n");
  // The core was already listening, so the first dial reached it and was refused; a denial is
  // final and starts no back-off.
  EXPECT_TRUE(clock->waits().empty());
  EXPECT_EQ(logins.seen(), (Strings{"denied: denied by the user"}));
}

// ---- Operations and events -------------------------------------------------

void add_identity(quon::quon_core_t* c, std::uint8_t uid, const char* name) {
  quon::quon_identity_t id;
  std::memset(&id, 0, sizeof id);
  std::memset(id.uid, uid, 32);
  std::strncpy(id.name, name, sizeof id.name - 1);
  // The one byte fills both the uid and the key seed, so an identity has the same keys in each
  // run. Two identities made with the same byte would share them.
  std::uint8_t seed[32];
  std::memset(seed, uid, sizeof seed);
  crypto_sign_seed_keypair(id.signers[0].pubkey, id.signers[0].privkey, seed);
  id.signers[0].has_privkey = 1;
  id.num_signers = 1;
  id.has_privkey = 1;
  EXPECT_EQ(quon::quon_identity_index_put(c, &id), 0);
}

void add_host(quon::quon_core_t* c, std::uint8_t uid, std::uint8_t host, const char* name, bool is_public,
              std::uint32_t last_seen) {
  quon::quon_host_t h;
  std::memset(&h, 0, sizeof h);
  std::memset(h.host_id, host, 32);
  std::strncpy(h.name, name, sizeof h.name - 1);
  std::strncpy(h.role, "device", sizeof h.role - 1);
  h.is_public = is_public ? 1 : 0;
  h.last_seen = last_seen;
  std::uint8_t u[32];
  std::memset(u, uid, 32);
  EXPECT_EQ(quon::quon_identity_add_host(c, u, &h), 0);
}

TEST_F(AppCoreTest, RecordsFromTheCoreDecodeStrictly) {
  core.run([](quon::quon_core_t* c) {
    add_identity(c, 0xa1, "Ada");
    add_host(c, 0xa1, 0xc1, "laptop", false, 1700);
    add_host(c, 0xa1, 0xc2, "relay", true, 0);
  });
  auto app = connect(core, options(true));
  ASSERT_TRUE(app) << app.error().message();

  auto host = Host::get((*app)->rpc());
  ASSERT_TRUE(host) << host.error().message();
  EXPECT_EQ(host->hid, cb::Bytes(core.host_key().begin(), core.host_key().end()));
  EXPECT_FALSE(host->name.has_value());

  auto list = Identity::list((*app)->rpc());
  ASSERT_TRUE(list) << list.error().message();
  ASSERT_EQ(list->size(), 1u);
  const Identity& ada = list->front();
  EXPECT_EQ(ada.uid, cb::Bytes(32, 0xa1));
  EXPECT_EQ(ada.name, "Ada");
  EXPECT_TRUE(ada.privkey);
  ASSERT_EQ(ada.signers.size(), 1u);
  EXPECT_TRUE(ada.signers[0].fingerprint.has_value());
  ASSERT_EQ(ada.hosts.size(), 2u);
  // Hosts are looked up by name, so the test does not depend on the order in which the core lists
  // them. A missing name fails the test but yields an empty host, so the checks after it still
  // run.
  auto host_named = [&](const char* name) {
    auto it = std::ranges::find_if(ada.hosts, [&](const IdentityHost& h) { return h.name == name; });
    EXPECT_NE(it, ada.hosts.end()) << name;
    return it != ada.hosts.end() ? *it : IdentityHost{};
  };
  // The core leaves "public" out for a host that is not public.
  IdentityHost laptop = host_named("laptop");
  EXPECT_FALSE(laptop.is_public);
  EXPECT_EQ(laptop.last_seen, 1700);
  EXPECT_EQ(laptop.role, "device");
  EXPECT_EQ(laptop.host_id, cb::Bytes(32, 0xc1));
  IdentityHost relay = host_named("relay");
  EXPECT_TRUE(relay.is_public);
  EXPECT_EQ(relay.last_seen, 0);

  Peer peer;
  peer.ruid = cb::Bytes(32, 0xa1);
  peer.rhid = cb::Bytes(32, 0xc1);
  // The label joins the name of the identity that matches `ruid` with that of its host that
  // matches `rhid`.
  EXPECT_EQ((*app)->peer_label(peer), "Ada:laptop");
}

TEST_F(AppCoreTest, SignalsStreamStartsWithOkAndEndsWithFin) {
  auto app = connect(core, options(true));
  ASSERT_TRUE(app) << app.error().message();
  {
    auto signals = SignalSubscription::open((*app)->rpc());
    ASSERT_TRUE(signals);
    auto ok = signals->next();
    ASSERT_TRUE(ok);
    EXPECT_EQ(ok->name, "ok");
    EXPECT_TRUE(ok->args.empty());
    // Sent after "ok" has been read, so the subscription is known to be in place and the signal
    // cannot be missed.
    core.run([](quon::quon_core_t* c) { quon::quon_core_signals_emit_string_admin_only(c, "identity"); });
    auto identity = signals->next();
    ASSERT_TRUE(identity);
    EXPECT_EQ(identity->name, "identity");
  }
  // The core handles frames in order: once host.get is answered, the end
  // sent before it has been answered too.
  ASSERT_TRUE(Host::get((*app)->rpc()));
  // `received` holds the frames the app wrote, read from behind the three-byte opener; `sent`
  // holds the core's, which have no opener.
  auto to_app = frames_of(core.received(0), 3);
  auto to_core = frames_of(core.sent(0));
  ASSERT_GE(to_app.size(), 5u);
  EXPECT_EQ(diag(to_app[3]), R"({"op": "signals", "args": [], "id": 1})");
  EXPECT_EQ(diag(to_app[4]), R"({"end": 1})");
  Strings replies;
  // The first three frames are the core's side of admission: hello, auth status and ready.
  for (std::size_t i = 3; i < to_core.size(); ++i) replies.push_back(diag(to_core[i]));
  // The last entry is compared with itself: it is the answer to host.get, whose content does not
  // matter here. What counts is that it comes fourth, right after the "fin".
  EXPECT_EQ(replies, (Strings{R"({"data": ["ok"], "sig": 1})", R"({"data": ["identity"], "sig": 1})", R"({"fin": 1})",
                              replies.back()}));
}

TEST_F(AppCoreTest, PeerSendWithoutConnectionFails) {
  core.run([](quon::quon_core_t* c) { add_identity(c, 0xa1, "Ada"); });
  auto app = connect(core, options(true));
  ASSERT_TRUE(app) << app.error().message();
  Peer peer;
  peer.luid = cb::Bytes(32, 0xa1);
  peer.ruid = cb::Bytes(32, 0xb2);
  peer.rhid = cb::Bytes(32, 0xc3);
  peer.rsid = cb::Bytes(32, 0xd4);
  peer.protocol = "ostrel";
  auto sent = Peer::try_send((*app)->rpc(), peer, cb::Bytes{1, 2, 3});
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error().message(), "rpc error 311: No connection.");
  // Now 31 bytes long. The core complains of the length rather than of the missing connection,
  // though both errors carry the number 311.
  peer.luid.pop_back();
  EXPECT_EQ(Peer::try_send((*app)->rpc(), peer, cb::Bytes{1}).error().message(),
            "rpc error 311: Invalid peer. (luid length)");
}

TEST_F(AppCoreTest, PeerAndWritableEventsFromTheCore) {
  core.run([](quon::quon_core_t* c) { add_identity(c, 0xa1, "Ada"); });
  ConnectOptions oa = options(true), ob = options(true);
  auto a = connect(core, oa);
  auto b = connect(core, ob);
  ASSERT_TRUE(a && b);
  Key32 a_id = oa.credential->app_id(), b_id = ob.credential->app_id();
  std::uint8_t uid[32];
  std::memset(uid, 0xa1, 32);

  // Told twice, the app hears of the other app once.
  for (int i = 0; i < 2; ++i) {
    core.run([&](quon::quon_core_t* c) { quon::quon_send_peer_online_for_identity(c, a_id.data(), uid); });
  }
  // One event is read for the two notices. A second "online" would still be queued and would turn
  // up below in place of "writable".
  auto online = next_event(**a);
  ASSERT_TRUE(online);
  EXPECT_EQ(kind_of(online), "online");
  EXPECT_EQ(online->peer.rsid, cb::Bytes(b_id.begin(), b_id.end()));
  // Both apps are connected to the same core, so the peer's host is this core itself.
  EXPECT_EQ(online->peer.rhid, cb::Bytes(core.host_key().begin(), core.host_key().end()));
  EXPECT_EQ(online->peer.protocol, "ostrel");
  EXPECT_TRUE(online->peer.online);

  // The writable notice of a connection the app waited for.
  core.run([&](quon::quon_core_t* c) {
    quon::quon_connection_t& conn = c->connections[0];
    std::memset(conn.luid, 1, 32);
    std::memset(conn.ruid, 2, 32);
    std::memset(conn.rhid, 3, 32);
    // The app must be noted as waiting before the notice is given, since the notice is for those
    // who waited.
    quon::quon_connection_wait_writable(c, &conn, quon::quon_app_get_entry(c, a_id.data()));
    quon::quon_connection_notify_writable(c, &conn);
  });
  auto writable = next_event(**a);
  ASSERT_EQ(kind_of(writable), "writable");
  EXPECT_EQ(writable->luid, cb::Bytes(32, 1));
  EXPECT_EQ(writable->ruid, cb::Bytes(32, 2));
  EXPECT_EQ(writable->rhid, cb::Bytes(32, 3));

  // The other app leaves: the core says so.
  b->reset();
  auto offline = next_event(**a);
  ASSERT_EQ(kind_of(offline), "offline");
  EXPECT_EQ(offline->peer.rsid, cb::Bytes(b_id.begin(), b_id.end()));
  EXPECT_FALSE(offline->peer.online);
}

}  // namespace
}  // namespace sdk::testing

// The core bridge and locale.set: their argument texts, what reaches the
// core, and how each failure of the core call is answered. The core is a
// scripted one on a socket pair where the exact frames matter, and a real
// quon-core process where the answers do.
#include "backend/core_bridge.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <future>
#include <thread>

#include "app-base/host.h"
#include "app-base/start.h"
#include "app-base/tests/support.h"
#include "core/tests/core_process.h"
#include "i18n/i18n.h"
#include "sdk/rpc.h"
#include "sdk/signing.h"

namespace ostrel_backend {
namespace {

namespace cb = common::cbor;
using app_base::Services;
using app_base::testing::Session;

// The one answer frame of a request; empty when none came in time.
std::string answer(Session& session, std::size_t nth = 1) {
  // Counts from 1, so nth = 3 waits for three frames and gives frames()[2]. The empty text on a
  // timeout keeps the index in range and makes the caller's comparison fail with a readable
  // difference.
  if (!session.wait_frames(nth)) return "";
  return session.frames()[nth - 1];
}

// A method, its arguments and what the case expects of the call.
struct MethodCase {
  const char* method;
  cb::Value args;
  // The bare error message in the argument test; the whole request the core must see in the
  // scripted one.
  const char* want;
};

// ---- Arguments and an absent core ----------------------------------------

class BridgeTest : public ::testing::Test {
 protected:
  // The services registered here hold no connection, so a method that gets past its argument
  // checks can only fail for want of a core.
  void SetUp() override { register_core_bridge_methods(*server, services); }

  // Opens a new session for each call, so the request id is 1 and the answer is the first frame
  // however many calls a test makes.
  std::string call(std::string_view method, cb::Value args) {
    Session session(server);
    session.call(1, method, std::move(args));
    return answer(session);
  }

  std::shared_ptr<sdk::Server> server = sdk::Server::create();
  std::shared_ptr<Services> services = std::make_shared<Services>();
};

TEST_F(BridgeTest, RegisteredInOrder) {
  // Comparing the vectors checks the order as well as the names.
  EXPECT_EQ(server->method_names(),
            (std::vector<std::string>{"admin.request", "identity.list", "identity.get", "host.get"}));
}

TEST_F(BridgeTest, ArgumentsItCannotReadAreRefusedBeforeTheCore) {
  // No core is attached, so a call that went on to the core would answer 500. The 400 expected
  // here shows that the arguments are judged first: whether they are an array at all, then what
  // the array holds.
  const MethodCase cases[] = {
      {"admin.request", cb::Map{{"kind", "x"}}, "args must be array"},
      {"admin.request", cb::Value("storage"), "args must be array"},
      {"admin.request", cb::Array{}, "expected [kind: string, access?]"},
      {"admin.request", cb::Array{7}, "expected [kind: string, access?]"},
      {"admin.request", cb::Array{cb::Bytes{'k'}}, "expected [kind: string, access?]"},
      {"identity.get", cb::Value(), "args must be array"},
      {"identity.get", cb::Value(cb::Bytes(32, 1)), "args must be array"},
      {"identity.get", cb::Array{}, "expected [uid: bytes]"},
      {"identity.get", cb::Array{"00ff"}, "expected [uid: bytes]"},
  };
  for (const MethodCase& c : cases) {
    EXPECT_EQ(call(c.method, c.args), std::string(R"({"err": 1, "data": {"code": 400, "msg": ")") + c.want + "\"}}")
        << c.method << ' ' << cb::diagnostic(c.args);
  }
}

TEST_F(BridgeTest, WithNoKernelAttachedEveryMethodAnswers500) {
  // Each set of arguments passes the method's own checks, even the empty uid and the bare 3, so
  // what fails is the missing connection and not the arguments.
  const std::pair<const char*, cb::Value> cases[] = {
      {"admin.request", cb::Array{"storage"}},
      {"identity.list", cb::Map{}},
      {"identity.get", cb::Array{cb::Bytes{}}},
      {"host.get", cb::Value(3)},
  };
  // Run twice because a null handle and a handle without a connection are two states that have to
  // give the same answer.
  auto check = [&] {
    for (const auto& [method, args] : cases) {
      EXPECT_EQ(call(method, args), std::string(R"({"err": 1, "data": {"code": 500, "msg": ")") + method +
                                        ": no kernel attached\"}}");
    }
  };
  check();  // no connection handle at all
  services->app = std::make_shared<sdk::LockedApp>();
  check();  // a handle that holds no connection
  // The plain call gives the bare reason; the "host.get: " in front of it in the frames above is
  // added by the method.
  EXPECT_EQ(call_quon(*services, "host.get", cb::Array{}), std::unexpected(std::string("no kernel attached")));
}

// ---- A scripted core on a socket pair ------------------------------------

// Each reading of the clock is 16 seconds after the one before, so a
// request that is not answered at once is past its 15 seconds.
class LeapingClock final : public sdk::Clock {
 public:
  // The first reading is 16 s and the second 32 s. A request begun at the first has its deadline
  // at 16 + 15 = 31 s, so the next reading is already past it.
  time_point now() const override { return time_point() + std::chrono::seconds(16) * ++reads_; }
  // Returns at once with the lock still held, so no real time passes and the caller finds the
  // deadline behind it when it next reads the clock.
  void wait_until(std::condition_variable&, std::unique_lock<std::mutex>&, time_point) const override {}
  // Skips the pause but still reports a stop, by giving false.
  bool wait_unless_stopped(duration, const std::atomic<bool>& stop) const override { return !stop.load(); }

 private:
  // Mutable because now() is const, and atomic so that readings from several threads still get a
  // number each.
  mutable std::atomic<long> reads_{0};
};

// The core's end of an app connection: reads the app's requests and answers
// as the test says.
class ScriptedCore {
 public:
  // Makes a connected pair of sockets, keeps fds[0] as the core's end and gives fds[1] to the app.
  // No handshake is played, so the first frame read here is the app's first request.
  explicit ScriptedCore(std::shared_ptr<const sdk::Clock> clock = nullptr) {
    int fds[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    core_fd_ = fds[0];
    // The writer gets a descriptor of its own, so it can be dropped in hang_up() while core_fd_
    // stays open for the destructor to close.
    writer_ = std::make_shared<sdk::StreamWriter>(::dup(fds[0]));
    auto app = sdk::App::spawn_with_streams(fds[1], std::nullopt, sdk::Key32{}, std::move(clock));
    EXPECT_TRUE(app.has_value());
    services->app = sdk::share_app(std::move(*app));
  }
  ~ScriptedCore() {
    services->app.reset();  // joins the app's reader
    if (core_fd_ >= 0) ::close(core_fd_);
  }

  // The next request as {op, args}, leaving out the id, which it keeps.
  std::string request() {
    // A failed read is returned as text, so the caller's comparison fails and shows the reason.
    auto frame = sdk::read_frame(core_fd_);
    if (!frame) return "read: " + frame.error().message();
    const cb::Value* id = frame->find("id");
    // Copied because the frame ends with this function. Only the latest id is kept, so a request
    // has to be answered before the next one is read.
    last_id_ = id != nullptr ? *id : cb::Value();
    const cb::Value* op = frame->find("op");
    const cb::Value* args = frame->find("args");
    // A missing member shows as null instead of being dereferenced. The id is left out so that the
    // expected texts don't depend on how the app numbers its requests.
    return cb::diagnostic(cb::Value(cb::Map{{"op", op ? *op : cb::Value()}, {"args", args ? *args : cb::Value()}}));
  }
  // Answers the request last read, so request() has to come first. The assertion inside ends only
  // this function; the test that called it goes on.
  void ack(cb::Value data) {
    ASSERT_TRUE(sdk::write_frame(*writer_, cb::Value(cb::Map{{"ack", last_id_}, {"data", std::move(data)}})));
  }
  // Refuses the request last read, in the same form as the server's own error frames: the id under
  // "err", then the code and message under "data".
  void err(std::int64_t code, std::string msg) {
    ASSERT_TRUE(sdk::write_frame(
        *writer_, cb::Value(cb::Map{{"err", last_id_}, {"data", cb::Map{{"code", code}, {"msg", std::move(msg)}}}})));
  }
  // Ends the connection as a core that went away would.
  void hang_up() {
    // Shutting down acts on the socket itself and not on one descriptor, so the app sees the end
    // of the stream although core_fd_ is still open. The writer is null from here on, so neither
    // ack() nor err() may follow.
    writer_.reset();
    ::shutdown(core_fd_, SHUT_RDWR);
  }

  std::shared_ptr<Services> services = std::make_shared<Services>();

 private:
  int core_fd_ = -1;
  std::shared_ptr<sdk::StreamWriter> writer_;
  // Null until the first request has been read.
  cb::Value last_id_;
};

class ScriptedBridgeTest : public ::testing::Test {
 protected:
  // By now the core's constructor has put a live connection into these services, so the methods
  // reach the script.
  void SetUp() override { register_core_bridge_methods(*server, core.services); }

  // Declared first and so destroyed last: the fixture lets go of its session and server before the
  // core's end of the connection closes.
  ScriptedCore core;
  std::shared_ptr<sdk::Server> server = sdk::Server::create();
  Session session{server};
};

TEST_F(ScriptedBridgeTest, EachMethodSendsWhatThePartOfItsArgumentsTheCoreTakes) {
  // admin.request passes its whole array on, identity.get only the first element, and the other
  // two send an empty array whatever they were given, even a map or null.
  const MethodCase cases[] = {
      {"admin.request", cb::Array{"storage", cb::Map{{"quota", 5}}, "third"},
       R"({"op": "admin.request", "args": ["storage", {"quota": 5}, "third"]})"},
      {"admin.request", cb::Array{"x"}, R"({"op": "admin.request", "args": ["x"]})"},
      {"identity.get", cb::Array{cb::Bytes{1, 2}, "extra", 3}, R"({"op": "identity.get", "args": [h'0102']})"},
      // Any length passes: the core judges a uid.
      {"identity.get", cb::Array{cb::Bytes{}}, R"({"op": "identity.get", "args": [h'']})"},
      {"identity.list", cb::Array{"ignored"}, R"({"op": "identity.list", "args": []})"},
      {"identity.list", cb::Map{{"a", 1}}, R"({"op": "identity.list", "args": []})"},
      {"host.get", cb::Value(), R"({"op": "host.get", "args": []})"},
  };
  // All cases share one session, so the id is also the position of the answer: the third case has
  // id 3 and is answered by the third frame.
  std::uint64_t id = 0;
  for (const MethodCase& c : cases) {
    session.call(++id, c.method, c.args);
    // Has to be read before the answer is sent, since reading it is what tells the script which id
    // to answer.
    EXPECT_EQ(core.request(), c.want) << c.method;
    // The core's data comes back as it is, whatever it holds.
    cb::Value data = cb::Map{{"n", static_cast<int>(id)}, {"b", cb::Bytes{0xff}}, {"f", 1.5}};
    // Raw bytes and a float are included because they would show a conversion on the way back; the
    // changing "n" shows an answer that went to the wrong call.
    core.ack(data);
    EXPECT_EQ(answer(session, id), "{\"ack\": " + std::to_string(id) + ", \"data\": " + cb::diagnostic(data) + "}");
  }
}

// The main window's page is no admin app: it has no "quon", and what it
// sends there never reaches the core.
TEST_F(ScriptedBridgeTest, TheWebUiReachesNoOtherCoreOperation) {
  std::uint64_t id = 0;
  // host.get is in the list although the bridge forwards it under its own name: wrapped in "quon"
  // it must fail like the rest. Code 300 is the server's own answer to a method it doesn't have.
  for (const char* op : {"app.list", "identity.create", "app.approve", "host.get"}) {
    session.call(++id, "quon", cb::Array{op, cb::Array{}});
    EXPECT_EQ(answer(session, id),
              "{\"err\": " + std::to_string(id) + R"(, "data": {"code": 300, "msg": "No method found: quon"}})");
  }
  // The core's operations aren't reachable by their plain names either. "admin.requests" is one
  // letter longer than the registered "admin.request", so a match on the beginning of a name would
  // show here.
  for (const char* method : {"app.list", "identity.create", "identity.export", "admin.requests"}) {
    session.call(++id, method, cb::Array{});
    EXPECT_EQ(answer(session, id), "{\"err\": " + std::to_string(id) + R"(, "data": {"code": 300, "msg": "No method found: )" +
                                       method + "\"}}");
  }
  // Requests arrive in the order they were sent, so an app.list forwarded by mistake, for
  // instance, would be read below in place of this one.
  session.call(++id, "host.get");
  EXPECT_EQ(core.request(), R"({"op": "host.get", "args": []})") << "the first request the core sees";
  core.ack(cb::Map{});
  EXPECT_EQ(answer(session, id), "{\"ack\": " + std::to_string(id) + R"(, "data": {}})");
}

TEST_F(ScriptedBridgeTest, ARefusalByTheCoreKeepsItsCodeAndMessage) {
  // One byte is enough for the bridge, which only asks for bytes, so the refusal has to come from
  // the core.
  session.call(1, "identity.get", cb::Array{cb::Bytes{0}});
  core.request();
  // The frame's own code becomes 500, and the core's 400 lives on inside the message after "rpc
  // error".
  core.err(400, "Argument 1 must be Buffer(32)");
  EXPECT_EQ(answer(session),
            R"j({"err": 1, "data": {"code": 500, "msg": "identity.get: rpc error 400: Argument 1 must be Buffer(32)"}})j");
}

TEST_F(ScriptedBridgeTest, ALostConnectionFailsTheCallAndTheOnesAfterIt) {
  session.call(1, "host.get");
  // Reading the request before hanging up makes sure that the call is waiting for its answer when
  // the connection ends.
  EXPECT_EQ(core.request(), R"({"op": "host.get", "args": []})");
  core.hang_up();
  EXPECT_EQ(answer(session, 1), R"({"err": 1, "data": {"code": 500, "msg": "host.get: disconnected from quon-core"}})");
  // Made after the loss, so it has no answer to wait for. Only that it fails with some text is
  // checked, not the wording.
  auto later = call_quon(*core.services, "identity.list", cb::Array{});
  ASSERT_FALSE(later.has_value());
  EXPECT_FALSE(later.error().empty());
}

TEST_F(ScriptedBridgeTest, CallsRunOneAtATimeHoldingTheConnection) {
  // call_quon blocks until the answer comes, so it runs on a second thread while this one plays
  // the core.
  auto first = std::async(std::launch::async, [&] { return call_quon(*core.services, "identity.list", cb::Array{}); });
  // Once the request has been read the other thread is known to be inside its call; trying the
  // lock earlier could find it not yet taken.
  EXPECT_EQ(core.request(), R"({"op": "identity.list", "args": []})");
  // Until the core answers, the caller holds the connection's lock.
  EXPECT_FALSE(core.services->app->mutex.try_lock());
  core.ack(cb::Array{});
  // Waits for the call to return, by which time it must have let go of the lock.
  EXPECT_EQ(first.get(), cb::Value(cb::Array{}));
  // A fatal check, because unlocking a mutex this thread had not locked would be undefined.
  ASSERT_TRUE(core.services->app->mutex.try_lock());
  core.services->app->mutex.unlock();
}

TEST(ScriptedBridgeTimeoutTest, ACoreThatNeverAnswersTimesOut) {
  // With the leaping clock the 15 seconds run out without the test waiting for them.
  ScriptedCore core(std::make_shared<LeapingClock>());
  auto result = call_quon(*core.services, "host.get", cb::Array{});
  EXPECT_EQ(result, std::unexpected(std::string("request timed out after 15s")));
  // The request had been sent before the call gave up, so it is still in the socket to be read
  // afterwards.
  EXPECT_EQ(core.request(), R"({"op": "host.get", "args": []})");
}

// ---- A real quon-core ----------------------------------------------------

class RealCoreTest : public ::testing::Test {
 protected:
  // Starts the core, connects to it and only then registers the methods. A fatal failure on the
  // way skips the test's body, but TearDown() still runs.
  void SetUp() override {
    const std::string socket = scratch / "run/core.sock";
    process = std::make_unique<quon::testing::CoreProcess>(
        std::vector<std::string>{"-p", "0", "-b", "-l", "-n", "-t", "unix:" + socket}, scratch / "core");
    // Connecting has to wait for this line, or the socket might not be there yet.
    ASSERT_TRUE(process->wait_for("ICE off (-n)\n")) << process->output();
    sdk::ConnectOptions options;
    options.credential = sdk::Credential::ephemeral();
    options.protocols = {"ostrel"};
    options.admin = true;
    const int fd = quon::testing::connect_unix(socket);
    ASSERT_GE(fd, 0);
    auto app = sdk::App::handshake_and_spawn(fd, "ostrel-bridge-test", options, std::nullopt);
    ASSERT_TRUE(app.has_value()) << app.error().message();
    services->app = sdk::share_app(std::move(*app));
    register_core_bridge_methods(*server, services);
  }
  // Drops the connection before the process behind it ends. The process may be missing if SetUp()
  // failed early, and in the test that ends the core itself it is stopped here a second time.
  void TearDown() override {
    services->app.reset();
    if (process) process->stop();
  }

  // Calls the method and gives the answer's data, or the error frame.
  cb::Value call(std::string_view method, cb::Value args) {
    // Ids count up from 1 within a test, and the expected frames rely on that: the second call is
    // answered with "ack": 2.
    session.call(++id_, method, std::move(args));
    if (!session.wait_frames(id_)) return cb::Value("no answer");
    auto frames = session.frames();
    // The value is the text of the whole frame, "ack" or "err" included, so callers take it with
    // as_text() and compare from the opening brace.
    return cb::Value(frames[id_ - 1]);
  }

  // Declared before the process, so the directory is removed only after the process using it has
  // been destroyed.
  quon::testing::ScratchDir scratch;
  std::unique_ptr<quon::testing::CoreProcess> process;
  std::shared_ptr<Services> services = std::make_shared<Services>();
  std::shared_ptr<sdk::Server> server = sdk::Server::create();
  Session session{server};

 private:
  std::uint64_t id_ = 0;
};

TEST_F(RealCoreTest, TheWebUiSeesTheCoresOwnAnswers) {
  // Goes straight to the core, since the bridge has no such method. It uses no session id, so the
  // first call through the session below is still number 1.
  auto created = call_quon(*services, "identity.create", cb::Array{"Alice"});
  ASSERT_TRUE(created.has_value()) << created.error();
  const cb::Value* uid = created->find("uid");
  ASSERT_TRUE(uid != nullptr && uid->is_bytes());
  const std::string uid_diag = cb::diagnostic(*uid);

  std::string listed = call("identity.list", cb::Array{"ignored"}).as_text();
  // Only the start of the record is compared, so further members after the name don't matter.
  EXPECT_TRUE(listed.starts_with(R"({"ack": 1, "data": [{"uid": )" + uid_diag + R"(, "name": "Alice")")) << listed;

  std::string one = call("identity.get", cb::Array{*uid, "extra"}).as_text();
  EXPECT_TRUE(one.starts_with(R"({"ack": 2, "data": {"uid": )" + uid_diag + R"(, "name": "Alice", "privkey": true)"))
      << one;

  std::string host = call("host.get", cb::Map{}).as_text();
  EXPECT_TRUE(host.starts_with(R"({"ack": 3, "data": {"hid": h')")) << host;
  // The expected port is taken from what this process printed, since it differs from run to run.
  EXPECT_NE(host.find(R"("port": )" + std::to_string(process->number_after("Node port "))), std::string::npos) << host;

  std::string request = call("admin.request", cb::Array{"storage", cb::Map{{"bytes", 10}}, "third"}).as_text();
  EXPECT_TRUE(request.starts_with(R"({"ack": 4, "data": {"id": )")) << request;
  // The listing isn't forwarded by the bridge, so it is asked for directly to see that the request
  // and its details reached the core.
  auto pending = call_quon(*services, "admin.requests", cb::Array{});
  ASSERT_TRUE(pending.has_value()) << pending.error();
  const std::string listing = cb::diagnostic(*pending);
  EXPECT_NE(listing.find(R"("requestType": "storage")"), std::string::npos) << listing;
  EXPECT_NE(listing.find(R"({"bytes": 10})"), std::string::npos) << listing;
}

TEST_F(RealCoreTest, TheCoresRefusalsComeBackAs500) {
  // Three refusals that pass the bridge's checks: a uid of the wrong length, one of the right
  // length that names nobody, and an empty kind, which is still a string.
  EXPECT_EQ(call("identity.get", cb::Array{cb::Bytes{0}}).as_text(),
            R"j({"err": 1, "data": {"code": 500, "msg": "identity.get: rpc error 400: Argument 1 must be Buffer(32)"}})j");
  EXPECT_EQ(call("identity.get", cb::Array{cb::Bytes(32, 7)}).as_text(),
            R"({"err": 2, "data": {"code": 500, "msg": "identity.get: rpc error 404: Identity not found"}})");
  EXPECT_EQ(call("admin.request", cb::Array{""}).as_text(),
            R"({"err": 3, "data": {"code": 500, "msg": "admin.request: rpc error 400: Invalid type length"}})");
}

TEST_F(RealCoreTest, ACoreThatEndsFailsTheNextCall) {
  process->stop();
  std::string after = call("host.get", cb::Array{}).as_text();
  // The text after the method's name is left open, as it depends on how the loss is noticed.
  EXPECT_TRUE(after.starts_with(R"({"err": 1, "data": {"code": 500, "msg": "host.get: )")) << after;
}

// The headless backend's link when no core listens: it starts anyway and
// every forwarded call fails at once with the connection's text.
TEST(NoCoreListeningTest, ForwardedMethodsAnswer500) {
  app_base::testing::ScratchDir scratch;
  // Has to be set before the secrets are opened on the next lines.
  app_base::testing::ScopedEnv keystore("QUON_KEYSTORE", "off");
  ::testing::internal::CaptureStderr();
  auto secrets = app_base::open_app_secrets(scratch / "state", "ostrel-bridge-test");
  // A failure to open the secrets is carried into the same result, so the one assertion below
  // reports either failure. Nothing ever creates nobody.sock.
  auto services = secrets ? app_base::start_services(app_base::SocketLink{scratch / "nobody.sock", {"ostrel"}, false},
                                                     scratch / "state", "ostrel-bridge-test", *secrets, nullptr)
                          : std::unexpected(secrets.error());
  (void)::testing::internal::GetCapturedStderr();
  // Starting must succeed although there is nobody to connect to.
  ASSERT_TRUE(services.has_value()) << services.error();
  auto server = sdk::Server::create();
  register_core_bridge_methods(*server, *services);
  Session session(server);
  const std::pair<const char*, cb::Value> cases[] = {
      {"host.get", cb::Array{}},
      {"identity.list", cb::Array{}},
      {"identity.get", cb::Array{cb::Bytes(32, 1)}},
      {"admin.request", cb::Array{"storage"}},
  };
  std::uint64_t id = 0;
  for (const auto& [method, args] : cases) {
    session.call(++id, method, args);
    // The link's first stream has already ended; no listener replaces it.
    EXPECT_EQ(answer(session, id), "{\"err\": " + std::to_string(id) + R"(, "data": {"code": 500, "msg": ")" +
                                       method + ": io: Broken pipe (os error 32)\"}}");
  }
}

// ---- locale.set ----------------------------------------------------------

class LocaleTest : public ::testing::Test {
 protected:
  void SetUp() override { register_locale_method(*server); }
  // The locale belongs to the whole process, so it is put back for the tests that follow.
  void TearDown() override { i18n::set_locale("en"); }

  // Doesn't wait for frames. Any number other than one comes back as a text such as "frames: 0",
  // which no expected answer matches.
  std::string call(cb::Value args) {
    Session session(server);
    session.call(1, "locale.set", std::move(args));
    auto frames = session.frames();  // answered inside the dispatch
    return frames.size() == 1 ? frames[0] : "frames: " + std::to_string(frames.size());
  }

  std::shared_ptr<sdk::Server> server = sdk::Server::create();
};

TEST_F(LocaleTest, AnswersTheCatalogueNowInForce) {
  // A region and upper case still find "fi", while an unknown or empty tag falls back to "en". The
  // order matters: "en-GB" follows a Finnish case and the last case follows an English one, so
  // both have to change the locale.
  const std::pair<cb::Value, const char*> cases[] = {
      {cb::Array{"fi"}, "fi"},       {cb::Array{"fi-FI"}, "fi"}, {cb::Array{"FI"}, "fi"},
      {cb::Array{"en-GB"}, "en"},    {cb::Array{"xx"}, "en"},    {cb::Array{""}, "en"},
      {cb::Array{"fi", 42}, "fi"},
  };
  for (const auto& [args, id] : cases) {
    EXPECT_EQ(call(args), std::string(R"({"ack": 1, "data": ")") + id + "\"}") << cb::diagnostic(args);
    // Checks the locale really in force, not only the one the answer names.
    EXPECT_EQ(i18n::locale(), id);
  }
}

TEST_F(LocaleTest, ATagThatIsNoTextChangesNothing) {
  // Leaves the default first, so that a refused call which fell back to "en" would be noticed at
  // the end.
  call(cb::Array{"fi"});
  // A number, nothing, a bare text, a map and a null: the tag counts only as a text in the first
  // place of an array.
  for (const cb::Value& args : {cb::Value(cb::Array{42}), cb::Value(cb::Array{}), cb::Value("fi"),
                                cb::Value(cb::Map{{"tag", "en"}}), cb::Value(cb::Array{cb::Value()})}) {
    EXPECT_EQ(call(args), R"j({"err": 1, "data": {"code": 400, "msg": "locale.set([tag])"}})j") << cb::diagnostic(args);
  }
  EXPECT_EQ(i18n::locale(), "fi");
}

}  // namespace
}  // namespace ostrel_backend

// The dashboard's link against real quon-core processes: the first admin of
// a new core, approved again at once after the core comes back, held in
// quarantine while another admin app holds the core (then approved or
// denied there), approved by the program's own connection where that one
// is admin, refusing a core with another host key, and its server: the
// core's answers and refusals through "quon", 409 while not linked, the
// standing, and the core's signals with their data; the core's questions
// about unknown signers answered by the link itself. The page's calls are
// answered while the program's task pool is held, and at once on both
// devices after a join is refused and after one is accepted.
#include "app-base/dashboard_link.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "app-base/host.h"
#include "app-base/kernel_signals.h"
#include "app-base/start.h"
#include "app-base/tasks.h"
#include "app-base/tests/support.h"
#include "common/hex.h"
#include "core/tests/core_process.h"

namespace app_base {
namespace {

namespace cb = common::cbor;
namespace fs = std::filesystem;
using quon::testing::CoreProcess;
using quon::testing::RawApp;
using testing::ScopedEnv;
using testing::ScratchDir;
using testing::Session;
using State = DashboardStanding::State;

// Waits on the link's own changes for a standing.
class Standings {
 public:
  explicit Standings(const std::shared_ptr<DashboardLink>& link) : link_(link), shared_(std::make_shared<Shared>()) {
    link->add_listener([shared = shared_](const DashboardStanding&) {
      std::lock_guard lock(shared->mutex);
      ++shared->changes;
      shared->cv.notify_all();
    });
  }
  bool wait(State state) {
    std::unique_lock lock(shared_->mutex);
    return shared_->cv.wait_for(lock, std::chrono::seconds(120), [&] { return link_->standing().state == state; });
  }

 private:
  struct Shared {
    std::mutex mutex;
    std::condition_variable cv;
    int changes = 0;
  };
  std::shared_ptr<DashboardLink> link_;
  std::shared_ptr<Shared> shared_;
};

class DashboardLinkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto secrets = open_app_secrets(scratch / "ostrel", "Ostrel");
    ASSERT_TRUE(secrets.has_value()) << secrets.error();
    vault = *secrets;
  }
  void TearDown() override {
    for (auto& link : links) link->stop();
    if (services) services->app.reset();
    for (auto& core : cores) core->stop();
  }

  // A core on the test's socket (or `at`) with its state in `dir`.
  CoreProcess& start_core(const std::string& dir = "core", const fs::path& at = {}) {
    const fs::path path = at.empty() ? socket : at;
    cores.push_back(std::make_unique<CoreProcess>(
        std::vector<std::string>{"-p", "0", "-b", "-l", "-n", "-t", "unix:" + path.string()}, scratch / dir));
    EXPECT_TRUE(cores.back()->wait_for("ICE off (-n)\n")) << cores.back()->output();
    return *cores.back();
  }
  std::shared_ptr<DashboardLink> start_link(const fs::path& at = {},
                                           const std::shared_ptr<keyslots::secrets::AppSecrets>& in = nullptr) {
    DashboardLink::Options options;
    options.socket = at.empty() ? socket : at;
    options.credential = dashboard_credential(in ? in : vault);
    options.program = program_app_id(in ? in : vault);
    links.push_back(DashboardLink::start(std::move(options)));
    return links.back();
  }
  // Another admin app on the core, admitted before anything else.
  std::unique_ptr<RawApp> other_admin(const fs::path& at = {}) {
    const int fd = quon::testing::connect_unix(at.empty() ? socket : at);
    EXPECT_GE(fd, 0);
    auto app = std::make_unique<RawApp>(fd, fd, "other-admin", 7);
    app->own_descriptors();
    EXPECT_EQ(app->admit(true), "approved");
    return app;
  }
  // The program's own connection (the backend's), asking for admin or not.
  void connect_program(bool admin) {
    ::testing::internal::CaptureStderr();
    auto started = start_services(SocketLink{socket, {"ostrel"}, admin}, scratch / "ostrel", "Ostrel", vault, nullptr);
    (void)::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(started.has_value()) << started.error();
    services = *started;
  }
  // The answer to "quon" [op, args] on the dashboard's server.
  std::string quon(Session& session, std::uint64_t id, std::string op, cb::Array args) {
    session.call(id, "quon", cb::Array{std::move(op), std::move(args)});
    return answer(session, id);
  }
  // The final frame of request `id`, among the signals around it.
  static std::string answer(Session& session, std::uint64_t id) {
    const std::string ack = "{\"ack\": " + std::to_string(id) + ",";
    const std::string err = "{\"err\": " + std::to_string(id) + ",";
    for (std::size_t seen = 0; session.wait_frames(seen + 1);) {
      const auto frames = session.frames();
      for (const std::string& frame : frames) {
        if (frame.starts_with(ack) || frame.starts_with(err)) return frame;
      }
      seen = frames.size();
    }
    return "no answer";
  }
  // Whether the final frame of a "quon" call is an answer with data.
  static bool answered(const std::string& frame) { return frame.starts_with("{\"ack\": "); }
  // Waits until the subscription has carried the signal `name`.
  static bool wait_signal(Session& session, std::uint64_t id, const std::string& name) {
    for (;;) {
      const auto frames = session.frames();
      const auto got = items(frames, id);
      if (std::any_of(got.begin(), got.end(), [&](const std::string& item) { return item.starts_with("[\"" + name + "\""); }))
        return true;
      if (!session.wait_frames(frames.size() + 1)) return false;
    }
  }
  // The signal items of the subscription `id` among `frames`.
  static std::vector<std::string> items(const std::vector<std::string>& frames, std::uint64_t id) {
    std::vector<std::string> out;
    const std::string sig = "{\"sig\": " + std::to_string(id) + ", \"data\": ";
    for (const std::string& frame : frames) {
      if (frame.starts_with(sig)) out.push_back(frame.substr(sig.size(), frame.size() - sig.size() - 1));
    }
    return out;
  }
  // The same so far.
  static std::vector<std::string> items(Session& session, std::uint64_t id) { return items(session.frames(), id); }
  // Waits for the subscription's item `item`. The frames looked at and the
  // count waited past are one snapshot: an item that came between two reads
  // would be counted as seen without being looked at, and waited for in vain.
  static bool has_item(Session& session, std::uint64_t id, const std::string& item) {
    for (;;) {
      const auto frames = session.frames();
      const auto got = items(frames, id);
      if (std::find(got.begin(), got.end(), item) != got.end()) return true;
      if (!session.wait_frames(frames.size() + 1)) return false;
    }
  }
  // The program's own admin connection approving its dashboard.
  void own_admin_approves(bool program_first);

  ScopedEnv keystore{"QUON_KEYSTORE", "off"};
  ScratchDir scratch;
  fs::path socket = scratch / "run/core.sock";
  std::shared_ptr<keyslots::secrets::AppSecrets> vault;
  std::shared_ptr<Services> services;
  std::vector<std::unique_ptr<CoreProcess>> cores;
  std::vector<std::shared_ptr<DashboardLink>> links;
};

TEST_F(DashboardLinkTest, ClaimsANewCoreAnswersThroughQuonAndComesBackApprovedAtOnce) {
  start_core();
  auto link = start_link();
  Standings standings(link);
  ASSERT_TRUE(standings.wait(State::Approved));

  // Its own key pair, sealed beside the program's and kept for the next run.
  struct stat st {};
  ASSERT_EQ(::stat((scratch / "ostrel" / "dashboard-credential.cbor").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  auto again = dashboard_credential(vault);
  ASSERT_TRUE(again.has_value()) << again.error();
  EXPECT_EQ(again->app_id(), link->app_id());
  EXPECT_NE(link->app_id(), sdk::Credential(vault).app_id());

  Session session(link->server());
  session.call(1, "signals");
  ASSERT_TRUE(session.wait_frames(1));
  EXPECT_EQ(session.frames()[0], R"({"sig": 1, "data": ["ok"]})");
  // The status names the link's app and the program's, which the page
  // tells from apps that take their names.
  session.call(2, "dashboard.status");
  EXPECT_EQ(program_app_id(vault), sdk::Credential(vault).app_id());
  EXPECT_EQ(answer(session, 2), R"({"ack": 2, "data": {"state": "approved", "self": h')" +
                                    common::hex_encode(link->app_id()) + R"(', "program": h')" +
                                    common::hex_encode(sdk::Credential(vault).app_id()) + "'}}");

  // The core's answers as they are: the first admin is the dashboard.
  const std::string apps = quon(session, 3, "app.list", {});
  EXPECT_NE(apps.find(R"("name": "Quon Dashboard", "admin": true, "denied": false, "online": true)"), std::string::npos)
      << apps;
  const std::string created = quon(session, 4, "identity.create", {"Alice"});
  EXPECT_TRUE(created.starts_with(R"({"ack": 4, "data": {"uid": h')")) << created;
  // The core's own change signal follows on the dashboard's stream.
  EXPECT_TRUE(has_item(session, 1, R"(["identity"])"));

  // The core's refusals keep their code and text; arguments the server
  // cannot read are refused before the core.
  EXPECT_EQ(quon(session, 6, "identity.get", {cb::Bytes{0}}),
            R"j({"err": 6, "data": {"code": 400, "msg": "Argument 1 must be Buffer(32)"}})j");
  EXPECT_EQ(quon(session, 7, "no.such.op", {}),
            R"({"err": 7, "data": {"code": 8, "msg": "Command not found or permission denied."}})");
  const std::pair<std::uint64_t, cb::Value> unreadable[] = {
      {8, cb::Array{}}, {9, cb::Array{7}}, {10, cb::Array{"app.list", "x"}}, {11, cb::Map{{"op", "app.list"}}},
      {12, cb::Array{"app.list", cb::Array{}, 3}}};
  for (const auto& [id, args] : unreadable) {
    session.call(id, "quon", args);
    EXPECT_EQ(answer(session, id), "{\"err\": " + std::to_string(id) +
                                            R"(, "data": {"code": 400, "msg": "quon: expected [operation: text, args: array]"}})")
        << cb::diagnostic(args);
  }

  // The core goes and comes back with its state: the link waits, then is
  // approved at once as the admin it stored, and the page hears both.
  cores.back()->stop();
  ASSERT_TRUE(standings.wait(State::Connecting));
  start_core();
  ASSERT_TRUE(standings.wait(State::Approved));
  ASSERT_TRUE(has_item(session, 1, R"(["dashboard.link", {"state": "approved"}])"));
  std::vector<std::string> link_items;
  for (const std::string& item : items(session, 1)) {
    if (item.starts_with(R"(["dashboard.link")")) link_items.push_back(item);
  }
  EXPECT_EQ(link_items, (std::vector<std::string>{R"(["dashboard.link", {"state": "connecting"}])",
                                                  R"(["dashboard.link", {"state": "approved"}])"}));
  // The core's confirmation of each subscription is the link's, not the page's.
  const auto all = items(session, 1);
  EXPECT_EQ(std::count(all.begin(), all.end(), R"(["ok"])"), 1);
  const std::string listed = quon(session, 13, "identity.list", {});
  EXPECT_NE(listed.find(R"("name": "Alice")"), std::string::npos) << listed;
}

TEST_F(DashboardLinkTest, WaitsInQuarantineWhileAnotherAdminHoldsTheCoreUntilApproved) {
  // No core yet: not linked.
  auto link = start_link();
  Session session(link->server());
  EXPECT_EQ(quon(session, 1, "app.list", {}), R"({"err": 1, "data": {"code": 409, "msg": "the dashboard is not linked to the core"}})");

  // The other admin is in first, however the two are scheduled: the core
  // listens on a path of its own until then, and only then appears where
  // the link, which keeps trying, looks for it.
  const fs::path aside = socket.parent_path() / "aside.sock";
  start_core("core", aside);
  auto admin = other_admin(aside);
  fs::rename(aside, socket);
  Standings standings(link);
  ASSERT_TRUE(standings.wait(State::Pending));
  session.call(2, "dashboard.status");
  EXPECT_EQ(answer(session, 2), R"({"ack": 2, "data": {"state": "pending", "self": h')" +
                                    common::hex_encode(link->app_id()) + R"(', "program": h')" +
                                    common::hex_encode(sdk::Credential(vault).app_id()) + "'}}");
  EXPECT_EQ(quon(session, 3, "app.list", {}), R"({"err": 3, "data": {"code": 409, "msg": "the dashboard is not linked to the core"}})");

  session.call(4, "signals");
  ASSERT_TRUE(session.wait_frames(4));
  const cb::Value pending = admin->call("app.pending", {}, 1);
  ASSERT_NE(cb::diagnostic(pending).find(R"("name": "Quon Dashboard")"), std::string::npos) << cb::diagnostic(pending);
  EXPECT_EQ(cb::diagnostic(admin->call("app.approve", {cb::Value::bytes(link->app_id())}, 2)),
            R"({"data": true, "ack": 2})");
  ASSERT_TRUE(standings.wait(State::Approved));
  ASSERT_TRUE(has_item(session, 4, R"(["dashboard.link", {"state": "approved"}])"));
  EXPECT_EQ(items(session, 4)[0], R"(["ok"])");

  // An app's request reaches the dashboard with its data.
  EXPECT_EQ(cb::diagnostic(admin->call("admin.request", {"identity", cb::Map{{"uid", cb::Bytes(32, 5)}}}, 3)),
            R"({"data": {"id": 1}, "ack": 3})");
  EXPECT_TRUE(has_item(session, 4,
                       R"(["admin.request", {"id": 1, "appId": h')" + common::hex_encode(std::span(admin->id(), 32)) +
                           R"(', "requestType": "identity", "appName": "other-admin", "access": {"uid": h')" +
                           common::hex_encode(cb::Bytes(32, 5)) + "'}}]"));
}

// The core asks its admin apps about a signer of an identity it holds but
// does not know. The link answers at once that it does not know either:
// the app's check is answered null (a stop for an unknown signer, which
// resumes once the core learns the key), it never waits on the person, and
// the page is asked nothing.
TEST_F(DashboardLinkTest, AnswersTheCoresVerifyQuestionsAtOnceAndThePageHearsNone) {
  start_core();
  auto admin = other_admin();
  auto link = start_link();
  Standings standings(link);
  ASSERT_TRUE(standings.wait(State::Pending));
  EXPECT_EQ(cb::diagnostic(admin->call("app.approve", {cb::Value::bytes(link->app_id())}, 1)),
            R"({"data": true, "ack": 1})");
  ASSERT_TRUE(standings.wait(State::Approved));
  Session session(link->server());
  session.call(1, "signals");
  ASSERT_TRUE(session.wait_frames(1));

  const cb::Value created = admin->call("identity.create", {"Alice"}, 2);
  const cb::Value* uid = nullptr;
  for (const auto& [k, v] : created.as_map()) {
    if (k == cb::Value("data")) {
      for (const auto& [dk, dv] : v.as_map()) {
        if (dk == cb::Value("uid")) uid = &dv;
      }
    }
  }
  ASSERT_NE(uid, nullptr) << cb::diagnostic(created);
  // Many documents of a device the core does not know: each check is
  // answered, none is left waiting for an answer that never comes.
  for (int id = 3; id < 13; ++id) {
    EXPECT_EQ(cb::diagnostic(admin->call("identity.verify",
                                         {*uid, cb::Bytes(32, static_cast<std::uint8_t>(id)), cb::Bytes(64, 1),
                                          cb::Bytes(32, 9), cb::Bytes(8, 2)},
                                         id)),
              "{\"data\": null, \"ack\": " + std::to_string(id) + "}");
  }
  // The page hears the identity it made, and no question.
  ASSERT_TRUE(has_item(session, 1, R"(["identity"])"));
  for (const std::string& item : items(session, 1)) EXPECT_FALSE(item.starts_with(R"(["identity.verify)")) << item;
}

TEST_F(DashboardLinkTest, ADenialIsFinalWithTheCoresReason) {
  start_core();
  auto admin = other_admin();
  auto link = start_link();
  Standings standings(link);
  ASSERT_TRUE(standings.wait(State::Pending));
  admin->call("app.deny", {cb::Value::bytes(link->app_id())}, 1);
  ASSERT_TRUE(standings.wait(State::Denied));
  EXPECT_EQ(link->standing().reason, "denied by the user");
  Session session(link->server());
  session.call(1, "dashboard.status");
  EXPECT_EQ(answer(session, 1), R"({"ack": 1, "data": {"state": "denied", "reason": "denied by the user", "self": h')" +
                                    common::hex_encode(link->app_id()) + R"(', "program": h')" +
                                    common::hex_encode(sdk::Credential(vault).app_id()) + "'}}");
  EXPECT_EQ(quon(session, 2, "app.list", {}), R"({"err": 2, "data": {"code": 409, "msg": "the dashboard is not linked to the core"}})");
}

void DashboardLinkTest::own_admin_approves(bool program_first) {
  start_core();
  connect_program(true);  // claims the new core, as earlier versions did
  auto bus = SignalBus::create();
  auto forwarder = forward_core_to_bus(bus, services);
  ASSERT_TRUE(testing::until_signalled(*bus, [&] { return bus->core_connected(); }));
  if (!program_first) {
    forwarder->stop();
    // The store still holds the connection's handle: the connection itself
    // goes.
    std::lock_guard lock(services->app->mutex);
    services->app->app.reset();
  }
  auto link = start_link();
  Standings standings(link);
  if (!program_first) {
    // Comes back asking for no admin place, admin as stored.
    ASSERT_TRUE(standings.wait(State::Pending));
    connect_program(false);
    bus = SignalBus::create();
    forwarder = forward_core_to_bus(bus, services);
  }
  approve_own_dashboard(bus, services, link);
  ASSERT_TRUE(standings.wait(State::Approved));
  auto apps = link->call("app.list", cb::Array{});
  ASSERT_TRUE(apps.has_value()) << apps.error().message();
  EXPECT_NE(cb::diagnostic(*apps).find(R"("name": "Quon Dashboard", "admin": true)"), std::string::npos)
      << cb::diagnostic(*apps);
  forwarder->stop();
}

// The program's own connection, admin from an earlier version, approves
// the dashboard: whether it is connected before the dashboard waits, or
// comes after.
TEST_F(DashboardLinkTest, TheProgramsOwnAdminConnectionApprovesItsDashboardWhenConnectedFirst) {
  own_admin_approves(true);
}
TEST_F(DashboardLinkTest, TheProgramsOwnAdminConnectionApprovesItsDashboardWhenItComesAfter) {
  own_admin_approves(false);
}

TEST_F(DashboardLinkTest, ACoreWithAnotherHostKeyIsRefusedAsTheProgramsOwnConnectionRefusesIt) {
  start_core("core-a");
  auto first = start_link();
  ASSERT_TRUE(Standings(first).wait(State::Approved));
  first->stop();
  cores.back()->stop();

  start_core("core-b");
  auto second = start_link();
  ASSERT_TRUE(Standings(second).wait(State::Denied));
  EXPECT_TRUE(second->standing().reason.starts_with("quon-core's host key changed")) << second->standing().reason;
}

// The backend's work on the task pool (peers' requests, its sweeps, its
// own calls to a busy core) may hold every thread of it for a long time;
// the person's dashboard still hears the core.
TEST_F(DashboardLinkTest, ThePagesCallsAreAnsweredWhileEveryThreadOfTheTaskPoolWaits) {
  start_core();
  auto link = start_link();
  ASSERT_TRUE(Standings(link).wait(State::Approved));
  Session session(link->server());

  struct Gate {
    std::mutex mutex;
    std::condition_variable cv;
    std::size_t held = 0;
    bool open = false;
  };
  auto gate = std::make_shared<Gate>();
  for (std::size_t i = 0; i < kTaskThreads; ++i) {
    spawn_task([gate] {
      std::unique_lock lock(gate->mutex);
      ++gate->held;
      gate->cv.notify_all();
      gate->cv.wait(lock, [&] { return gate->open; });
      --gate->held;
      gate->cv.notify_all();
    });
  }
  auto release = [&] {
    std::unique_lock lock(gate->mutex);
    gate->open = true;
    gate->cv.notify_all();
    return gate->cv.wait_for(lock, std::chrono::seconds(120), [&] { return gate->held == 0; });
  };
  {
    std::unique_lock lock(gate->mutex);
    ASSERT_TRUE(gate->cv.wait_for(lock, std::chrono::seconds(120), [&] { return gate->held == kTaskThreads; }));
  }

  const std::string created = quon(session, 1, "identity.create", {"Aino"});
  const std::string listed = quon(session, 2, "identity.list", {});
  const bool pool_still_held = !release();
  EXPECT_TRUE(answered(created)) << created;
  EXPECT_NE(listed.find(R"("name": "Aino")"), std::string::npos) << listed;
  EXPECT_FALSE(pool_still_held);
}

// A second device asks to join: refused first, then asked again and
// accepted. Right after each answer, both dashboards read the identities
// and get them. The new device names itself before it asks, and the
// request shows that name.
TEST_F(DashboardLinkTest, AfterAJoinIsRefusedAndAfterOneIsAcceptedBothDevicesReadTheirIdentitiesAtOnce) {
  const fs::path socket_c = scratch / "run/core-c.sock";
  start_core("core-a");
  start_core("core-c", socket_c);
  auto secrets_c = open_app_secrets(scratch / "ostrel-c", "Ostrel");
  ASSERT_TRUE(secrets_c.has_value()) << secrets_c.error();
  auto link_a = start_link();
  auto link_c = start_link(socket_c, *secrets_c);
  ASSERT_TRUE(Standings(link_a).wait(State::Approved));
  ASSERT_TRUE(Standings(link_c).wait(State::Approved));
  Session a(link_a->server());
  Session c(link_c->server());
  a.call(1, "signals");
  c.call(1, "signals");
  ASSERT_TRUE(a.wait_frames(1) && c.wait_frames(1));

  // Aino on A opens a join window and gives her card.
  auto made = link_a->call("identity.create", cb::Array{"Aino"});
  ASSERT_TRUE(made.has_value()) << made.error().message();
  const cb::Value uid = *made->find("uid");
  auto window = link_a->call("identity.join.enable", cb::Array{uid});
  ASSERT_TRUE(window.has_value() && window->find("code") != nullptr) << cb::diagnostic(window.value_or(cb::Value()));
  const cb::Bytes meta = cb::encode(cb::Value(cb::Map{{"type", "join-identity"}, {"code", *window->find("code")}}));
  auto card = link_a->call("identity.cert", cb::Array{uid});
  ASSERT_TRUE(card.has_value() && card->is_bytes()) << cb::diagnostic(card.value_or(cb::Value()));

  // C names itself and asks with a stand-in identity; A shows the name.
  ASSERT_TRUE(link_c->call("host.setName", cb::Array{"Aino's laptop"}).has_value());
  // A's requests list a pending one from `ruid`: looked for in a listing
  // made after each signal A's dashboard hears.
  auto pending_from = [&](const cb::Value& ruid) {
    for (;;) {
      const std::size_t seen = a.frames().size();
      auto listed = link_a->call("identity.contact.request.list", cb::Array{});
      if (listed && listed->is_array()) {
        for (const cb::Value& r : listed->as_array()) {
          if (r.find("ruid") != nullptr && *r.find("ruid") == ruid && r.find("status") != nullptr &&
              *r.find("status") == cb::Value("pending"))
            return true;
        }
      }
      if (!a.wait_frames(seen + 1)) return false;
    }
  };
  auto ask = [&]() -> cb::Value {
    auto stand_in = link_c->call("identity.create", cb::Array{"Aino's laptop"});
    EXPECT_TRUE(stand_in.has_value());
    if (!stand_in) return cb::Value();
    const cb::Value luid = *stand_in->find("uid");
    auto sent = link_c->call("identity.contact.request.send", cb::Array{luid, *card, cb::Value(meta)});
    EXPECT_TRUE(sent.has_value()) << sent.error().message();
    EXPECT_TRUE(pending_from(luid)) << ::testing::PrintToString(items(c, 1)) << cores[0]->output() << cores[1]->output();
    return luid;
  };
  std::uint64_t id = 10;
  // Right after an answer both read their identities through the page's
  // way, one call each at once; each must be answered.
  auto both_read = [&]() {
    const std::uint64_t on_a = id++;
    const std::uint64_t on_c = id++;
    a.call(on_a, "quon", cb::Array{"identity.list", cb::Array{}});
    c.call(on_c, "quon", cb::Array{"identity.list", cb::Array{}});
    const std::string listed_a = answer(a, on_a);
    const std::string listed_c = answer(c, on_c);
    EXPECT_TRUE(answered(listed_a)) << listed_a;
    EXPECT_TRUE(answered(listed_c)) << listed_c;
    return listed_a;
  };

  const cb::Value first = ask();
  ASSERT_FALSE(first.is_null());
  auto requests = link_a->call("identity.contact.request.list", cb::Array{});
  ASSERT_TRUE(requests.has_value());
  EXPECT_NE(cb::diagnostic(*requests).find(R"("kind": "join")"), std::string::npos) << cb::diagnostic(*requests);
  EXPECT_NE(cb::diagnostic(*requests).find(R"("device": "Aino's laptop")"), std::string::npos) << cb::diagnostic(*requests);

  ASSERT_TRUE(link_a->call("identity.contact.request.decline", cb::Array{uid, first}).has_value());
  both_read();
  ASSERT_TRUE(wait_signal(c, 1, "contactRequest.declined")) << cores[1]->output();
  ASSERT_TRUE(link_c->call("identity.remove", cb::Array{first}).has_value());
  both_read();

  const cb::Value second = ask();
  ASSERT_FALSE(second.is_null());
  auto accepted = link_a->call("identity.contact.request.accept", cb::Array{uid, second});
  ASSERT_TRUE(accepted.has_value()) << accepted.error().message();
  both_read();
  // The identity arrives on C, which then reads it as its own.
  ASSERT_TRUE(wait_signal(c, 1, "contactRequestAccepted")) << cores[1]->output();
  const std::string on_c = [&] {
    const std::uint64_t read = id++;
    c.call(read, "quon", cb::Array{"identity.list", cb::Array{}});
    return answer(c, read);
  }();
  EXPECT_NE(on_c.find(R"("name": "Aino", "privkey": true)"), std::string::npos) << on_c;
  both_read();
}

TEST(DashboardLinkWithoutCredential, IsDeniedWithTheReasonAndNeverDials) {
  DashboardLink::Options options;
  options.socket = "/nonexistent/core.sock";
  options.credential = std::unexpected(std::string("the dashboard's credential: no app vault"));
  auto link = DashboardLink::start(std::move(options));
  ASSERT_TRUE(Standings(link).wait(State::Denied));
  EXPECT_EQ(link->standing().reason, "the dashboard's credential: no app vault");
  link->stop();
}

}  // namespace
}  // namespace app_base

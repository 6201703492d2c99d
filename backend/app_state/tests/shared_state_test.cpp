// The registry of the shared state over a real store and rendered database,
// with a core the test plays itself on a socket pair for host.get: what the
// first and later ensures write, how they fail, the layers a device
// matches, pull roots and the two views of the device states.
#include "backend/app_state/shared_state.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <future>
#include <limits>
#include <mutex>

#include "app-base/tests/support.h"
#include "backend/local_tables.h"
#include "backend/register.h"
#include "backend/rows.h"
#include "document-store/sqlite/sqlite_persistence.h"
#include "document-store/testing/fake_signing.h"
#include "sdk/app.h"
#include "sdk/rpc.h"

namespace ostrel_backend::shared_state {
namespace {

namespace ds = document_store;
using app_state::AppState;
using app_state::Entries;
using app_state::Layer;
using app_state::LayerCursor;
using app_state::Scope;
using app_state::ValueKind;
using cb::Array;
using cb::Map;
using cb::Value;

constexpr auto kDeadline = std::chrono::seconds(120);

// The core's end of an app connection: reads the app's requests and answers
// as the test says.
class ScriptedCore {
 public:
  ScriptedCore() {
    int fds[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    core_fd_ = fds[0];
    writer_ = std::make_shared<sdk::StreamWriter>(::dup(fds[0]));
    auto app = sdk::App::spawn_with_streams(fds[1], std::nullopt, sdk::Key32{}, nullptr);
    EXPECT_TRUE(app.has_value());
    services->app = sdk::share_app(std::move(*app));
  }
  ~ScriptedCore() {
    services->app.reset();
    if (core_fd_ >= 0) ::close(core_fd_);
  }

  // The next request's op; keeps its id for the answer.
  std::string request() {
    auto frame = sdk::read_frame(core_fd_);
    if (!frame) return "read: " + frame.error().message();
    const Value* id = frame->find("id");
    last_id_ = id != nullptr ? *id : Value();
    const Value* op = frame->find("op");
    return op != nullptr && op->is_text() ? op->as_text() : cb::diagnostic(*frame);
  }
  void ack(Value data) {
    ASSERT_TRUE(sdk::write_frame(*writer_, Value(Map{{"ack", last_id_}, {"data", std::move(data)}})));
  }
  void err(std::int64_t code, std::string msg) {
    ASSERT_TRUE(sdk::write_frame(*writer_,
                                 Value(Map{{"err", last_id_}, {"data", Map{{"code", code}, {"msg", std::move(msg)}}}})));
  }

  std::shared_ptr<app_base::Services> services = std::make_shared<app_base::Services>();

 private:
  int core_fd_ = -1;
  std::shared_ptr<sdk::StreamWriter> writer_;
  Value last_id_;
};

// The table renderer behind a recorder of the types of upserted rows, and a
// switch that fails the next batches.
class Recorder final : public ds::RenderHandler {
 public:
  explicit Recorder(std::shared_ptr<ds::RenderHandler> inner) : inner_(std::move(inner)) {}
  std::expected<void, std::string> render(std::span<const ds::RenderChange> batch) override {
    std::lock_guard lock(mutex_);
    if (failure_) return std::unexpected(*failure_);
    for (const ds::RenderChange& change : batch) {
      if (const auto* upsert = std::get_if<ds::RenderChange::Upsert>(&change.change)) {
        upserts_.push_back(upsert->doc_type);
      }
    }
    return inner_->render(batch);
  }
  std::vector<std::string> upserts() const {
    std::lock_guard lock(mutex_);
    return upserts_;
  }
  void fail_with(std::optional<std::string> text) {
    std::lock_guard lock(mutex_);
    failure_ = std::move(text);
  }

 private:
  std::shared_ptr<ds::RenderHandler> inner_;
  mutable std::mutex mutex_;
  std::vector<std::string> upserts_;
  std::optional<std::string> failure_;
};

cb::Bytes filled(std::size_t n, std::uint8_t byte) { return cb::Bytes(n, byte); }

class RegistryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    (void)ds::Hash::of_bytes(cb::Bytes{});
    std::array<std::uint8_t, 32> key{};
    key.fill(0x42);
    auto opened = app_base::open_rendered_db(scratch / "rendered.db", key);
    ASSERT_TRUE(opened.has_value()) << opened.error();
    rendered = opened->first;
    recorder = std::make_shared<Recorder>(opened->second);
    auto persistence = ds::sqlite::SqlitePersistence::open(scratch / "ds.db");
    ASSERT_TRUE(persistence.has_value()) << persistence.error().message();
    store = std::make_shared<ds::DocumentStore>(
        ds::DocumentStore(std::make_shared<ds::sqlite::SqlitePersistence>(std::move(*persistence)))
            .with_signer(std::make_shared<ds::fakes::FakeSigner>())
            .with_render_handler(recorder));
    for (ds::TypeSchema& schema : type_schemas()) {
      const std::string name = schema.name;
      auto registered = store->register_type_schema(std::move(schema), ds::RenderKey::standard(),
                                                    ds::RenderKey::standard());
      ASSERT_TRUE(registered) << name << ": " << registered.error().message();
    }
    ensure_local_tables(*rendered, *store);
    core.services->store = store;
    bus->add_listener([this](std::string_view name, std::span<const Value> args) {
      std::lock_guard lock(signals_mutex);
      signals.push_back(std::string(name) + " " + cb::diagnostic(Value(Array(args.begin(), args.end()))));
    });
  }

  std::shared_ptr<AppStates> attached() {
    auto states = AppStates::create();
    states->attach(core.services);
    return states;
  }

  // An ensure whose host.get the core answers with `reply`.
  std::expected<AppState, std::string> ensure_answering(AppStates& states, const cb::Bytes& who, Value reply) {
    auto pending = std::async(std::launch::async, [&] { return states.ensure(who); });
    EXPECT_EQ(core.request(), "host.get");
    core.ack(std::move(reply));
    EXPECT_EQ(pending.wait_for(kDeadline), std::future_status::ready);
    return pending.get();
  }

  // The first ensure of `states` for `uid`, with this device's host id and
  // name from the core.
  AppState ensured(AppStates& states, std::optional<std::string> name = "desk") {
    Map info{{"hid", Value::bytes(hid)}};
    if (name) info.emplace_back("name", *name);
    auto state = ensure_answering(states, uid, Value(std::move(info)));
    EXPECT_TRUE(state.has_value()) << state.error();
    return std::move(*state);
  }

  Value field_of(const ds::Hash& hash, std::initializer_list<std::string_view> path) {
    auto doc = store->get(hash);
    if (!doc || !doc->has_value()) return Value();
    const Value* at = &(*doc)->value();
    for (std::string_view key : path) {
      at = at->find(key);
      if (at == nullptr) return Value();
    }
    return *at;
  }

  // The update operators of the newest edit of the tree `hash`.
  std::string last_update(const ds::Hash& hash) {
    auto history = store->history(hash, 1, 0);
    if (!history || !history->has_value() || (*history)->edits.empty()) return "no edit";
    auto version = cb::decode((*history)->edits.front().cbor);
    if (!version) return "undecodable";
    const Value* update = version->find("update");
    return update != nullptr ? cb::diagnostic(*update) : "no update";
  }

  std::vector<std::string> taken_signals() {
    std::lock_guard lock(signals_mutex);
    return std::exchange(signals, {});
  }

  app_base::testing::ScratchDir scratch;
  std::shared_ptr<app_base::RenderedDb> rendered;
  std::shared_ptr<Recorder> recorder;
  std::shared_ptr<ds::DocumentStore> store;
  ScriptedCore core;
  std::shared_ptr<app_base::SignalBus> bus = app_base::SignalBus::create();
  std::mutex signals_mutex;
  std::vector<std::string> signals;
  cb::Bytes uid = filled(32, 0xA1);
  cb::Bytes hid = filled(32, 0xB2);
};

// ---- ensure -----------------------------------------------------------------

TEST_F(RegistryTest, FirstEnsureMakesBothDocumentsThenOneFactsEditAndLaterOnesWriteNothing) {
  auto states = attached();
  const AppState state = ensured(*states);
  EXPECT_EQ(state.uid, uid);
  EXPECT_EQ(state.hid, hid);
  EXPECT_EQ(state.root, app_state::root_hash("Ostrel", uid));
  EXPECT_EQ(state.host, app_state::host_hash(state.root, uid, hid));
  EXPECT_EQ(recorder->upserts(), (std::vector<std::string>{"appState", "hostState", "hostState"}));
  EXPECT_EQ(last_update(state.host),
            R"({"$set": {"facts.os": "linux", "facts.name": "desk", "facts.type": "desktop", "facts.version": "0.1.22"}})");
  EXPECT_EQ(field_of(state.host, {"facts"}),
            Value(Map{{"name", "desk"}, {"os", "linux"}, {"type", "desktop"}, {"version", "0.1.22"}}));
  ASSERT_NE(states->hid(), nullptr);
  EXPECT_EQ(*states->hid(), hid);
  ASSERT_TRUE(states->host_name().has_value());
  EXPECT_EQ(*states->host_name(), std::optional<std::string>("desk"));

  // Facts changed since are left until the next run; the core is not asked
  // again (it would not answer).
  ASSERT_TRUE(state.apply_update(state.host, AppState::set_or_unset("facts.os", Value("other"))).has_value());
  const std::size_t before = recorder->upserts().size();
  auto again = states->ensure(uid);
  ASSERT_TRUE(again.has_value()) << again.error();
  EXPECT_EQ(again->host, state.host);
  EXPECT_EQ(recorder->upserts().size(), before);

  // Another identity on this device: the same host id, its own refresh.
  const cb::Bytes other = filled(32, 0xC3);
  auto second = states->ensure(other);
  ASSERT_TRUE(second.has_value()) << second.error();
  EXPECT_EQ(second->hid, hid);
  EXPECT_EQ(field_of(second->host, {"facts", "name"}), Value("desk"));
}

TEST_F(RegistryTest, AfterARestartOnlyChangedFactsAreSetAndAMissingNameLeavesTheStoredOne) {
  AppState first = ensured(*attached());
  // As an older build left it.
  ASSERT_TRUE(first.apply_update(first.host, AppState::set_or_unset("facts.version", Value("0.1.21"))).has_value());

  // A restart whose core gives no name.
  auto restarted = attached();
  const AppState state = ensured(*restarted, std::nullopt);
  EXPECT_EQ(last_update(state.host), R"({"$set": {"facts.version": "0.1.22"}})");
  EXPECT_EQ(field_of(state.host, {"facts", "name"}), Value("desk"));
  ASSERT_TRUE(restarted->host_name().has_value());
  EXPECT_EQ(*restarted->host_name(), std::nullopt);

  // And one with nothing changed writes nothing.
  const std::size_t before = recorder->upserts().size();
  ensured(*attached());
  EXPECT_EQ(recorder->upserts().size(), before);
}

TEST_F(RegistryTest, ARenameWhileRunningReachesTheFactsOfEveryReadyIdentityOnTheCoresIdentitySignal) {
  auto states = attached();
  follow_host_name(*bus, states);
  // Before any ensure there is nothing to refresh, and the core is not asked.
  auto early = std::async(std::launch::async, [&] { states->follow_host_name(); });
  ASSERT_EQ(early.wait_for(kDeadline), std::future_status::ready);
  const AppState first = ensured(*states);
  auto made = states->ensure(filled(32, 0xC3));
  ASSERT_TRUE(made.has_value()) << made.error();
  const AppState second = std::move(*made);
  ASSERT_EQ(field_of(second.host, {"facts", "name"}), Value("desk"));

  // A signal asks the core for the name; signals during that run ask for
  // one more run after it, which asks only once it has written.
  bus->emit("identity", {});
  EXPECT_EQ(core.request(), "host.get");
  bus->emit("identity", {});
  bus->emit("identity", {});
  bus->emit("sync.stopped", {});
  core.ack(Value(Map{{"hid", Value::bytes(hid)}, {"name", "Aino's desktop"}}));
  EXPECT_EQ(core.request(), "host.get");
  EXPECT_EQ(field_of(first.host, {"facts", "name"}), Value("Aino's desktop"));
  EXPECT_EQ(field_of(second.host, {"facts", "name"}), Value("Aino's desktop"));
  EXPECT_EQ(last_update(first.host), R"({"$set": {"facts.name": "Aino's desktop"}})");
  EXPECT_EQ(*states->host_name(), std::optional<std::string>("Aino's desktop"));
  const std::size_t written = recorder->upserts().size();
  core.ack(Value(Map{{"hid", Value::bytes(hid)}, {"name", "Aino's desktop"}}));

  // The same name again writes nothing; none given leaves the stored one.
  for (const std::optional<std::string>& name : {std::optional<std::string>("Aino's desktop"), std::optional<std::string>()}) {
    auto pending = std::async(std::launch::async, [&] { states->follow_host_name(); });
    EXPECT_EQ(core.request(), "host.get");
    Map info{{"hid", Value::bytes(hid)}};
    if (name) info.emplace_back("name", *name);
    core.ack(Value(std::move(info)));
    ASSERT_EQ(pending.wait_for(kDeadline), std::future_status::ready);
  }
  EXPECT_EQ(recorder->upserts().size(), written);
  EXPECT_EQ(field_of(first.host, {"facts", "name"}), Value("Aino's desktop"));
}

TEST_F(RegistryTest, FailuresOfEnsureLeaveTheCellsEmpty) {
  // Before the app is attached nothing is asked and nothing is written.
  auto unattached = AppStates::create();
  EXPECT_EQ(unattached->ensure(uid), std::unexpected(std::string("shared state used before the app started")));
  EXPECT_EQ(unattached->hid(), nullptr);
  EXPECT_FALSE(unattached->host_name().has_value());

  struct Case {
    const char* what;
    Value reply;  // null: the core refuses
    const char* want;
  };
  const Case cases[] = {
      {"a name but no hid", Map{{"name", "desk"}}, "host.get: no hid"},
      {"a text hid", Map{{"hid", "b2b2"}, {"name", "desk"}}, "host.get: no hid"},
      {"not a map", Array{Value::bytes(hid)}, "host.get: no hid"},
      {"a refusal", Value(), "rpc error 403: not allowed"},
  };
  for (const Case& c : cases) {
    auto states = attached();
    auto pending = std::async(std::launch::async, [&] { return states->ensure(uid); });
    EXPECT_EQ(core.request(), "host.get") << c.what;
    if (c.reply.is_null()) {
      core.err(403, "not allowed");
    } else {
      core.ack(c.reply);
    }
    ASSERT_EQ(pending.wait_for(kDeadline), std::future_status::ready);
    EXPECT_EQ(pending.get(), std::unexpected(std::string(c.want))) << c.what;
    EXPECT_EQ(states->hid(), nullptr) << c.what;
    EXPECT_FALSE(states->host_name().has_value()) << c.what;
  }
  EXPECT_TRUE(recorder->upserts().empty());

  // A store that fails the genesis: its text, and the host id stays learned.
  recorder->fail_with("disk on fire");
  auto states = attached();
  auto failed = ensure_answering(*states, uid, Map{{"hid", Value::bytes(hid)}});
  ASSERT_FALSE(failed.has_value());
  EXPECT_NE(failed.error().find("disk on fire"), std::string::npos) << failed.error();
  ASSERT_NE(states->hid(), nullptr);
  EXPECT_EQ(*states->hid(), hid);
}

// ---- layers -----------------------------------------------------------------

ds::Document host_with(Map facts, Map groups) {
  return ds::Document(Map{{"_type", "hostState"}, {"facts", std::move(facts)}, {"groups", std::move(groups)}});
}

TEST(LayerTest, MatchingLayersComeInIdOrderAndApplyByPriorityThenId) {
  const ds::Document host = host_with(Map{{"type", "desktop"}, {"os", "linux"}}, Map{{"g1", true}});
  auto layer = [](Value match, Value priority, std::int64_t level) {
    Map m;
    if (!match.is_null()) m.emplace_back("match", std::move(match));
    if (!priority.is_null()) m.emplace_back("priority", std::move(priority));
    m.emplace_back("settings", Map{{"level", level}});
    return Value(std::move(m));
  };
  const Map layers{
      {"b", layer("type:desktop", 5, 2)},
      {"a", layer("os:linux", 5, 1)},
      {"c", layer("type:desktop", "high", 3)},  // a text priority counts as 0
      {"d", layer(Value(), 9, 4)},               // no match: never applied
      {"e", layer(7, 9, 5)},                     // a number is no match
      {"f", layer("type:mobile", 9, 6)},
      {"g", layer("group:g1, os:linux", -3, 7)},
      {"h", Map{{"match", "type:desktop"}, {"settings", "not a map"}}},
  };
  LayerCursor cursor(app_state::entries(Value(layers)));
  std::vector<std::string> seen;
  while (std::optional<Layer> next = app_state::next_matching_layer(cursor, host)) {
    seen.push_back(next->id + ":" + std::to_string(static_cast<long long>(next->priority)) + ":" +
                   std::to_string(next->settings.size()));
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"a:5:1", "b:5:1", "c:0:1", "g:-3:1", "h:0:0"}));
  EXPECT_FALSE(app_state::next_matching_layer(cursor, host).has_value());

  // Resolution over a schema with a setting layers may set: g (-3), c and h
  // (0), then a and b (5) by id, so b's value stands last.
  app_state::Schema levels;
  levels.settings = {{Value(0), "level", {Scope::User, Scope::Group}, ValueKind::Int}};
  const ds::Document app(Map{{"_type", "appState"}, {"settings", Map{{"level", 100}}}, {"layers", layers}});
  EXPECT_EQ(levels.resolve(&app, &host, {}).at("level"), Value(2));

  // A priority past the signed 64-bit range still orders as the integer it is.
  Map higher = layers;
  higher.emplace_back("z0", Map{{"match", "type:desktop"},
                                {"priority", Value(cb::i128(std::numeric_limits<std::uint64_t>::max()))},
                                {"settings", Map{{"level", 9}}}});
  higher.emplace_back("a0", Map{{"match", "type:desktop"}, {"priority", 6}, {"settings", Map{{"level", 8}}}});
  const ds::Document app2(Map{{"_type", "appState"}, {"layers", higher}});
  EXPECT_EQ(levels.resolve(&app2, &host, {}).at("level"), Value(9));

  // No layers, or layers that are not a map, yield none.
  for (const Value& none : {Value(), Value("layers"), Value(Array{layers.front().second})}) {
    LayerCursor empty(app_state::entries(none));
    EXPECT_FALSE(app_state::next_matching_layer(empty, host).has_value()) << cb::diagnostic(none);
  }
}

// ---- pull roots -------------------------------------------------------------

TEST_F(RegistryTest, AddPullRootWritesOnceSignalsOnceAndHonoursHostEntries) {
  auto states = attached();
  // A malformed root is refused before the core or the store is reached.
  for (std::size_t size : {31u, 33u, 0u}) {
    EXPECT_EQ(add_pull_root(*states, uid, filled(size, 1), *bus),
              std::unexpected(PullRootError{400, "root must be 32 bytes"}));
  }
  EXPECT_EQ(states->hid(), nullptr);
  EXPECT_TRUE(recorder->upserts().empty());

  const AppState state = ensured(*states);
  const cb::Bytes root = filled(32, 0x07);
  const std::size_t before = recorder->upserts().size();
  EXPECT_EQ(add_pull_root(*states, uid, root, *bus), true);
  EXPECT_EQ(recorder->upserts().size(), before + 1);
  const Value added = field_of(state.root, {"settings", "pullRoots", hex_encode(root), "addedAt"});
  ASSERT_TRUE(added.is_integer()) << cb::diagnostic(added);
  EXPECT_GT(added.as_integer(), 1'600'000'000'000);
  EXPECT_EQ(taken_signals(), std::vector<std::string>{"sync.trigger_pull [" + cb::diagnostic(Value::bytes(uid)) + "]"});

  // Listed already, at User scope or only at this device's Host scope.
  const cb::Bytes host_only = filled(32, 0x08);
  ASSERT_TRUE(state
                  .apply_update(state.host, AppState::set_or_unset("settings.pullRoots." + hex_encode(host_only),
                                                                   Value(Map{{"addedAt", 1}})))
                  .has_value());
  const std::size_t listed = recorder->upserts().size();
  EXPECT_EQ(add_pull_root(*states, uid, root, *bus), false);
  EXPECT_EQ(add_pull_root(*states, uid, host_only, *bus), false);
  EXPECT_EQ(recorder->upserts().size(), listed);
  EXPECT_TRUE(taken_signals().empty());

  // An identity the app is not started for: 500 with ensure's text.
  EXPECT_EQ(add_pull_root(*AppStates::create(), uid, root, *bus),
            std::unexpected(PullRootError{500, "shared state used before the app started"}));
}

TEST_F(RegistryTest, PullRootsListsRenderedHashesTheIdentityAndItsValidPullRootKeys) {
  const ds::Hash app_root = app_state::root_hash("Ostrel", uid);
  // Nothing rendered and no entries: the identity's appState alone.
  EXPECT_EQ(pull_roots(*rendered, *AppStates::create(), uid), std::vector<ds::Hash>{app_root});

  const cb::Bytes doc_a = filled(32, 0x0A);
  const cb::Bytes doc_b = filled(32, 0x0B);
  const cb::Bytes doc_short = filled(31, 0x0C);
  {
    std::lock_guard lock(rendered->lock);
    auto insert = [&](const std::string& table, const cb::Bytes& hash) {
      std::vector<ds::sqlite::SqlValue> params{ds::sqlite::Blob(hash.begin(), hash.end())};
      auto done = rendered->conn.execute("INSERT INTO " + table + " (hash, content) VALUES (?1, '{}')", params);
      ASSERT_TRUE(done.has_value()) << table << ": " << done.error().message();
    };
    insert("discussion", doc_a);
    insert(ds::render_sqlite::table_ident("videoPost"), doc_b);
    insert(ds::render_sqlite::table_ident("forumFollow"), doc_short);
    auto cursor = rendered->conn.execute(
        "INSERT INTO readCursor (hash, uid, discussionHash, lastReadTime) VALUES (?1, x'01', x'02', 5)",
        std::vector<ds::sqlite::SqlValue>{ds::sqlite::Blob(doc_a.begin(), doc_a.end())});
    ASSERT_TRUE(cursor.has_value()) << cursor.error().message();
  }

  auto states = attached();
  const AppState state = ensured(*states);
  const cb::Bytes user_root = filled(32, 0x11);
  ASSERT_EQ(add_pull_root(*states, uid, user_root, *bus), true);
  const cb::Bytes upper_root = filled(32, 0xAB);
  std::string upper = hex_encode(upper_root);
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const std::string bad_keys[] = {std::string(62, 'a'), "zz" + std::string(62, '0')};
  ds::Update host_entries;
  host_entries.set.emplace("settings.pullRoots." + upper, Value(Map{{"addedAt", 1}}));
  for (const std::string& key : bad_keys) host_entries.set.emplace("settings.pullRoots." + key, Value(Map{}));
  host_entries.set.emplace("settings.pullRoots." + hex_encode(doc_a), Value(Map{}));
  ASSERT_TRUE(state.apply_update(state.host, host_entries).has_value());

  auto as_hash = [](const cb::Bytes& b) { return *ds::Hash::from_bytes(b); };
  // Host entries count once this run knows its host id; the rest in the
  // order of the statement, hash-listed roots twice when also entries.
  const std::vector<ds::Hash> without_host{as_hash(doc_a), as_hash(doc_b), as_hash(doc_a), app_root,
                                           as_hash(user_root)};
  EXPECT_EQ(pull_roots(*rendered, *AppStates::create(), uid), without_host);
  std::vector<ds::Hash> with_host = without_host;
  with_host.push_back(as_hash(upper_root));
  with_host.push_back(as_hash(doc_a));
  auto host_listed = pull_roots(*rendered, *states, uid);
  std::sort(host_listed.begin() + 5, host_listed.end());  // json_each's key order is the stored one
  std::sort(with_host.begin() + 5, with_host.end());
  EXPECT_EQ(host_listed, with_host);

  // Another identity sees only its own entries.
  const cb::Bytes stranger = filled(32, 0xEE);
  EXPECT_EQ(pull_roots(*rendered, *states, stranger),
            (std::vector<ds::Hash>{as_hash(doc_a), as_hash(doc_b), as_hash(doc_a),
                                   app_state::root_hash("Ostrel", stranger)}));

  // A row whose hash is no blob fails the rendered query alone: the
  // identity and its entries still count.
  {
    std::lock_guard lock(rendered->lock);
    ASSERT_TRUE(rendered->conn.execute_batch("INSERT INTO channel (hash, content) VALUES ('not a blob', '{}')"));
  }
  EXPECT_EQ(pull_roots(*rendered, *AppStates::create(), uid), (std::vector<ds::Hash>{app_root, as_hash(user_root)}));
}

TEST_F(RegistryTest, ABusyDatabaseGivesTheLastListAndTheRootsAddedSinceNeverNothing) {
  auto states = attached();
  ensured(*states);
  ASSERT_EQ(add_pull_root(*states, uid, filled(32, 0x21), *bus), true);
  const std::vector<ds::Hash> computed = pull_roots(*rendered, *states, uid);
  ASSERT_EQ(computed.size(), 2u);
  // A root added after that list is in the pass the adding asks for, even
  // when that pass finds the database busy; added twice, it is listed once.
  const cb::Bytes later = filled(32, 0x22);
  ASSERT_EQ(add_pull_root(*states, uid, later, *bus), true);
  states->note_added_root(uid, *ds::Hash::from_bytes(later));
  std::vector<ds::Hash> with_later = computed;
  with_later.push_back(*ds::Hash::from_bytes(later));

  std::lock_guard held(rendered->lock);
  EXPECT_EQ(pull_roots(*rendered, *states, uid), with_later);
  // An identity without a list yet: after the bounded wait, its appState.
  const cb::Bytes fresh = filled(32, 0x5F);
  EXPECT_EQ(pull_roots(*rendered, *states, fresh),
            std::vector<ds::Hash>{app_state::root_hash("Ostrel", fresh)});
}

// ---- device states ------------------------------------------------------------

TEST_F(RegistryTest, AppStateHostsThroughTheServer) {
  auto server = sdk::Server::create();
  auto states = attached();
  register_endpoints(*server, states);
  app_base::testing::Session session(server);
  auto answer = [&](std::uint64_t id, Value args) {
    session.call(id, "appState.hosts", std::move(args));
    EXPECT_TRUE(session.wait_frames(id));
    auto frames = session.frames();
    return frames.size() >= id ? frames[id - 1] : std::string("no answer");
  };
  auto error = [](std::uint64_t id, int code, std::string_view msg) {
    return "{\"err\": " + std::to_string(id) + ", \"data\": {\"code\": " + std::to_string(code) + ", \"msg\": \"" +
           std::string(msg) + "\"}}";
  };

  const Value bad[] = {Value(Array{}), Value(Array{"a1a1"}), Value(Map{{"uid", Value::bytes(uid)}}), Value()};
  std::uint64_t id = 0;
  for (const Value& args : bad) {
    ++id;
    EXPECT_EQ(answer(id, args), error(id, 400, "expected [uid]")) << cb::diagnostic(args);
  }

  // The first call starts the identity here: one device, this one.
  auto pending = std::async(std::launch::async, [&] { return answer(++id, Array{Value::bytes(uid), 1}); });
  EXPECT_EQ(core.request(), "host.get");
  core.ack(Map{{"hid", Value::bytes(hid)}, {"name", "desk"}});
  ASSERT_EQ(pending.wait_for(kDeadline), std::future_status::ready);
  const std::string hid_text = cb::diagnostic(Value::bytes(hid));
  EXPECT_EQ(pending.get(),
            "{\"ack\": " + std::to_string(id) +
                R"(, "data": [{"self": true, "facts": {"name": "desk", "os": "linux", "type": "desktop", )"
                R"("version": "0.1.22"}, "groups": {}, "status": {}, )"
                R"("settings": {"downloadLimit": 4294967296, "lending": {}, "pullRoots": {}}, )"
                R"("hid": )" + hid_text + "}]}");

  // A second device with its own settings and a status that is a number.
  auto state = states->ensure(uid);
  ASSERT_TRUE(state.has_value()) << state.error();
  const cb::Bytes other = filled(32, 0xD4);
  auto other_host = app_state::ensure_genesis(*store, app_state::host_genesis(state->root, uid, other), "hostState", uid);
  ASSERT_TRUE(other_host.has_value()) << other_host.error().message();
  ds::Update update;
  update.set.emplace("settings.lending.abcd", Value(5));
  update.set.emplace("groups.g1", Value(true));
  ASSERT_TRUE(state->apply_update(*other_host, update).has_value());
  const std::string listing = answer(++id, Array{Value::bytes(uid)});
  EXPECT_NE(listing.find(R"({"self": false, "facts": {}, "groups": {"g1": true}, "status": {}, )"
                         R"("settings": {"downloadLimit": 4294967296, "lending": {"abcd": 5}, "pullRoots": {}}, "hid": )" +
                         cb::diagnostic(Value::bytes(other)) + "}"),
            std::string::npos)
      << listing;
  EXPECT_NE(listing.find(R"({"self": true, )"), std::string::npos) << listing;

  // Without the app, the ensure's text.
  auto bare = sdk::Server::create();
  register_endpoints(*bare, AppStates::create());
  app_base::testing::Session bare_session(bare);
  bare_session.call(1, "appState.hosts", Array{Value::bytes(uid)});
  ASSERT_TRUE(bare_session.wait_frames(1));
  EXPECT_EQ(bare_session.frames()[0], error(1, 500, "shared state used before the app started"));
}

TEST_F(RegistryTest, BackupRecordsSkipMalformedEntriesDeviceByDevice) {
  auto states = attached();
  const AppState state = ensured(*states);
  const Value lender = Value::bytes(filled(32, 0x31));
  const Value lender_host = Value::bytes(filled(32, 0x32));
  const std::pair<const char*, Value> entries[] = {
      {"bb", Map{{"lender", lender}, {"lenderHost", lender_host}}},
      {"aa01", Map{{"lender", lender}, {"lenderHost", lender_host}, {"size", 10}, {"time", 20}}},
      {"zz", Map{{"lender", lender}, {"lenderHost", lender_host}}},      // not hex
      {"cc", Map{{"lender", "text"}, {"lenderHost", lender_host}}},      // lender not bytes
      {"c0", Map{{"lender", lender}}},                                   // no lenderHost
      {"dd", Map{{"lender", lender}, {"lenderHost", lender_host}, {"size", -1}, {"time", "late"}}},
      {"ee", "not a map"},
  };
  for (const auto& [key, value] : entries) {
    ASSERT_TRUE(state.set_status_entry("backups", key, value).has_value()) << key;
  }
  // A second device with one backup.
  const cb::Bytes other = filled(32, 0xD4);
  auto other_host = app_state::ensure_genesis(*store, app_state::host_genesis(state.root, uid, other), "hostState", uid);
  ASSERT_TRUE(other_host.has_value());
  ASSERT_TRUE(state.apply_update(*other_host, AppState::set_or_unset("status.backups.ff",
                                                                      Value(Map{{"lender", lender},
                                                                                {"lenderHost", lender_host},
                                                                                {"size", 3}})))
                  .has_value());

  auto records = backup_records(state);
  // Devices in the store's order; within one, by key.
  std::stable_sort(records.begin(), records.end(),
                   [](const BackupRecord& a, const BackupRecord& b) { return a.hid < b.hid; });
  const cb::Bytes l = lender.as_bytes();
  const cb::Bytes lh = lender_host.as_bytes();
  const std::vector<BackupRecord> want = {
      {hid, cb::Bytes{0xaa, 0x01}, l, lh, 10, 20},
      {hid, cb::Bytes{0xbb}, l, lh, 0, 0},
      {hid, cb::Bytes{0xdd}, l, lh, 0, 0},
      {other, cb::Bytes{0xff}, l, lh, 3, 0},
  };
  EXPECT_EQ(records, want);
}

// A backup to a file is this device's latest backup for every identity the
// run made ready, beside those kept by lenders, and never one of them.
TEST_F(RegistryTest, ABackupToAFileIsRecordedForEachIdentityButIsNoLendersRecord) {
  auto states = attached();
  // Before any identity is ready, there is nowhere to record it.
  record_file_backup(*states, 1);
  const AppState state = ensured(*states);
  const Value lender = Value::bytes(filled(32, 0x31));
  ASSERT_TRUE(state.set_status_entry("backups", "aa", Map{{"lender", lender}, {"lenderHost", lender}}).has_value());
  EXPECT_EQ(states->ensured(), std::vector<cb::Bytes>{uid});

  record_file_backup(*states, 1'700'000'000'000);
  EXPECT_EQ(cb::diagnostic(field_of(state.host, {"status", "backups", "file"})), R"({"time": 1700000000000})");
  // A later one takes its place.
  record_file_backup(*states, 1'700'000'000'500);
  EXPECT_EQ(cb::diagnostic(field_of(state.host, {"status", "backups", "file"})), R"({"time": 1700000000500})");
  const auto records = backup_records(state);
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].hash, cb::Bytes{0xaa});
}

}  // namespace
}  // namespace ostrel_backend::shared_state

// The backend's render handler over a real rendered.db and table renderer:
// batches and what each leaves in the flat readCursor table, the rendered
// tables, doc_fts and the notifier worker; the notification service
// acknowledged by read cursors written through the store; search terms,
// hit hydration and the search method over documents the store wrote.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <limits>
#include <mutex>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "app-base/ds_endpoints.h"
#include "app-base/notify.h"
#include "app-base/render_notifier.h"
#include "app-base/start.h"
#include "app-base/tests/notify_fake.h"
#include "app-base/tests/rpc_client.h"
#include "app-base/tests/support.h"
#include "backend/lib/read_cursors.h"
#include "backend/local_tables.h"
#include "backend/notify.h"
#include "backend/register.h"
#include "backend/render.h"
#include "backend/rows.h"
#include "backend/search/search.h"
#include "document-store/operators.h"
#include "document-store/sqlite/sqlite_persistence.h"
#include "document-store/store.h"
#include "document-store/testing/fake_signing.h"
#include "document-store/testing/memory_persistence.h"

namespace ostrel_backend {
namespace {

namespace cb = common::cbor;
namespace ds = document_store;
namespace sq = document_store::sqlite;
using app_base::notifications::testing::FakePlatform;
using app_base::testing::Client;
using app_base::testing::field;
using cb::Array;
using cb::Bytes;
using cb::Map;
using cb::Value;
using Strings = std::vector<std::string>;
using Change = ds::RenderChange;

// Upper bound for waiting on the notifier worker. The waits are asserted, so running out of time
// fails the test and is not mistaken for an empty result.
constexpr std::chrono::seconds kPatience{120};

// The parentheses matter: this is 32 copies of one byte, where braces would make a two-byte value.
// The uids are byte strings, and the read cursor code rejects a text uid.
const Bytes kAlice(32, 0xa1);
const Bytes kBob(32, 0xb2);

// Repeats one byte over the whole hash. The query helpers print the first byte in hex, so
// hash_of(0xc1) appears as "C1" in the expected rows, and two changes with the same byte mean the
// same document.
ds::Hash hash_of(std::uint8_t b) {
  std::array<std::uint8_t, 32> bytes{};
  bytes.fill(b);
  return ds::Hash(bytes);
}
Bytes bytes_of(const ds::Hash& hash) { return Bytes(hash.bytes().begin(), hash.bytes().end()); }

// Builds the change as the render handler receives it, without a store: nothing checks the
// content, so a test can pass fields of the wrong type.
Change upsert(std::string type, std::uint8_t hash, Map content) {
  return Change::Upsert{Value(std::move(content)), hash_of(hash), std::move(type)};
}
Change removal(std::string type, std::uint8_t hash) { return Change::Delete{std::move(type), hash_of(hash)}; }
// A null time leaves its key out of the map, which is how the missing-time cases are made; NaN is
// not null and does go in. The discussion is fixed at 0xd1 and updatedAt at 77, hence the 77 that
// ends the expected cursor rows.
Change cursor(std::uint8_t hash, Value uid, Value last_read, Value created_at = Value()) {
  Map content{{"uid", std::move(uid)}, {"discussionHash", bytes_of(hash_of(0xd1))}};
  if (!last_read.is_null()) content.emplace_back("lastReadTime", std::move(last_read));
  if (!created_at.is_null()) content.emplace_back("createdAt", std::move(created_at));
  content.emplace_back("updatedAt", 77);
  return upsert("readCursor", hash, std::move(content));
}
Change comment(std::uint8_t hash, std::string text) {
  return upsert("comment", hash, Map{{"comment", std::move(text)}, {"createdAt", 5}});
}

// The table renderer, counting its calls.
class CountingRenderer final : public ds::RenderHandler {
 public:
  explicit CountingRenderer(std::shared_ptr<ds::RenderHandler> inner) : inner_(std::move(inner)) {}
  // Counts before forwarding, so a render that fails is counted too; the failing-table case relies
  // on this when it expects one call.
  std::expected<void, std::string> render(std::span<const ds::RenderChange> batch) override {
    ++calls;
    return inner_->render(batch);
  }
  std::atomic<int> calls{0};

 private:
  std::shared_ptr<ds::RenderHandler> inner_;
};

// A rendered.db with the backend's local tables, the real table renderer
// and the handler over them; the notifier's deliveries are recorded.
struct Rig {
  // Sets things up in dependency order: the database, the counting wrapper round its table
  // renderer, the local tables that the handler writes to, then the handler itself. The in-memory
  // store is there for ensure_local_tables; changes reach the handler directly through render().
  explicit Rig(const std::filesystem::path& dir, bool with_service = true) {
    ds::sqlite::DbKey key{};
    key.fill(0x42);
    auto opened = app_base::open_rendered_db(dir / "rendered.db", key);
    EXPECT_TRUE(opened.has_value());
    db = opened->first;
    renderer = std::make_shared<CountingRenderer>(opened->second);
    store = std::make_shared<ds::DocumentStore>(std::make_shared<ds::fakes::MemoryPersistence>());
    ensure_local_tables(*db, *store);
    state = notify::create_state(nullptr, nullptr, db, fake.platform);
    RenderHooks hooks;
    // Without the service the hook returns null even though a state exists, which is the situation
    // tested by NothingGoesToTheWorkerWithoutTheService.
    hooks.notifier = [this, with_service] { return with_service ? state : nullptr; };
    // Records one line per delivery with the texts joined by commas: "first,second" is one
    // delivery of two comments, while two entries would be two deliveries. It runs on the
    // notifier's worker, so the list is guarded by the mutex that deliveries() takes as well.
    hooks.deliver = [this](std::shared_ptr<notify::NotifierState>, std::vector<Value> comments) {
      std::lock_guard lock(mutex);
      std::string line;
      for (const Value& c : comments) line += (line.empty() ? "" : ",") + field(c, "comment")->as_text();
      delivered.push_back(line);
    };
    handler = std::make_shared<OstrelRenderHandler>(renderer, db, std::move(hooks));
  }

  // Folds the result into one string, so that a case can compare success and error text in the
  // same way.
  std::string render(const std::vector<Change>& batch) {
    auto done = handler->render(batch);
    return done ? "ok" : done.error();
  }
  // Takes the database lock itself, so call it without holding that lock. One string may contain
  // several statements separated by semicolons.
  void exec(std::string_view sql) {
    std::lock_guard lock(db->lock);
    auto done = db->conn.execute_batch(sql);
    EXPECT_TRUE(done.has_value()) << done.error().message();
  }
  // One text per row of a query whose columns are all read as text.
  Strings rows(std::string_view sql) {
    std::lock_guard lock(db->lock);
    auto got = db->conn.query<std::string>(sql, {}, [](const sq::Statement& st) { return st.text(0); });
    EXPECT_TRUE(got.has_value()) << sql;
    return got ? *got : Strings{};
  }
  // Gives rows such as "01 1234 NULL 77": first hash byte, lastReadTime, createdAt, updatedAt. The
  // last two may be NULL and are wrapped in ifnull, because in SQL one NULL operand makes a whole
  // || chain NULL. lastReadTime is unwrapped, as the handler is expected to store a number there
  // even when the time is missing.
  Strings cursors() {
    return rows(
        "SELECT substr(hex(hash), 1, 2) || ' ' || lastReadTime || ' ' || ifnull(createdAt, 'NULL') || ' ' || "
        "ifnull(updatedAt, 'NULL') FROM readCursor ORDER BY hash");
  }
  // Title and body are separated by a bar, so a comment, which has no title, reads "C1 comment
  // |first" and a discussion "D1 discussion Newer|fresh".
  Strings index() {
    return rows("SELECT substr(hex(hash), 1, 2) || ' ' || doc_type || ' ' || title || '|' || body FROM doc_fts "
                "ORDER BY hash");
  }
  Strings rendered(std::string_view table) {
    return rows(fmt::format("SELECT substr(hex(hash), 1, 2) FROM \"{}\" ORDER BY hash", table));
  }
  // Waits for the worker before reading, since render() can return before its comments are
  // delivered. The list covers the whole life of the rig and is not cleared by reading.
  Strings deliveries() {
    EXPECT_TRUE(handler->wait_notifier_idle(kPatience));
    std::lock_guard lock(mutex);
    return delivered;
  }

  FakePlatform fake;
  std::shared_ptr<app_base::RenderedDb> db;
  std::shared_ptr<CountingRenderer> renderer;
  std::shared_ptr<ds::DocumentStore> store;
  std::shared_ptr<notify::NotifierState> state;
  std::shared_ptr<OstrelRenderHandler> handler;
  std::mutex mutex;
  Strings delivered;
};

TEST(RenderHandler, BatchesThroughTheRealRenderedDatabase) {
  // One row of the table below. The expected tables, index and deliveries describe the state after
  // both `before` and `batch`, whereas `renders` and `index_logged` concern `batch` alone.
  struct Case {
    const char* name;
    std::vector<std::string> setup;  // statements run before the batch
    std::vector<Change> before;      // a batch rendered first, which must succeed
    std::vector<Change> batch;
    // Expected outcome of the batch: "ok", the exact error, or empty when some error is required
    // but its wording belongs to the table renderer.
    std::string result;
    Strings cursors;
    Strings index;
    Strings comments;  // rows of the comment table
    Strings delivered;
    int renders;  // table renderer calls for `batch`
    bool index_logged = false;
  };
  const double kNaN = std::numeric_limits<double>::quiet_NaN();
  // Worked values of the first case: 1234.9 is cut to 1234 and -5.5 to -5, while 1e300 and -1e300
  // stop at the ends of the signed 64-bit range. NaN and a missing lastReadTime become 0, but a
  // createdAt that is text or missing becomes NULL. A batch of read cursors alone expects 0 table
  // renders, because those rows are written by the handler and not by the table renderer.
  const Case cases[] = {
      {"read cursors only: float, NaN, text and missing times",
       {},
       {},
       {cursor(0x01, kAlice, 1234.9, "yesterday"), cursor(0x02, kAlice, Value()), cursor(0x03, kAlice, kNaN, 1e300),
        cursor(0x04, kAlice, -1e300, -5.5)},
       "ok",
       {"01 1234 NULL 77", "02 0 NULL 77", "03 0 9223372036854775807 77", "04 -9223372036854775808 -5 77"},
       {},
       {},
       {},
       0},
      {"a read cursor delete removes its row only",
       {},
       {cursor(0x01, kAlice, 5), cursor(0x02, kAlice, 6)},
       {removal("readCursor", 0x01)},
       "ok",
       {"02 6 NULL 77"},
       {},
       {},
       {},
       0},
      {"an empty batch", {}, {}, {}, "ok", {}, {}, {}, {}, 0},
      {"a read cursor without a byte-string uid stops the batch before the comment",
       {},
       {},
       {cursor(0x01, kAlice, 5), cursor(0x02, "alice", 6), comment(0xc1, "lost")},
       "readCursor render: missing uid",
       {"01 5 NULL 77"},
       {},
       {},
       {},
       0},
      {"a read cursor without a discussion",
       {},
       {},
       {upsert("readCursor", 0x01, Map{{"uid", kAlice}, {"discussionHash", 5}}), comment(0xc1, "lost")},
       "readCursor render: missing discussionHash",
       {},
       {},
       {},
       {},
       0},
      {"comments go to the worker once, in order, and into the index",
       {},
       {},
       {comment(0xc1, "first"), cursor(0x01, kAlice, 3), comment(0xc2, "second")},
       "ok",
       {"01 3 NULL 77"},
       {"C1 comment |first", "C2 comment |second"},
       {"C1", "C2"},
       {"first,second"},
       1},
      {"a discussion upserted twice keeps one index row with the new text",
       {},
       {upsert("discussion", 0xd1, Map{{"name", "Old"}, {"description", "old words"}})},
       {upsert("discussion", 0xd1, Map{{"name", "New"}, {"description", 5}}),
        upsert("discussion", 0xd1, Map{{"name", "Newer"}, {"description", "fresh"}})},
       "ok",
       {},
       {"D1 discussion Newer|fresh"},
       {},
       {},
       1},
      {"a type without an index row, a temporal change and a delete",
       {},
       {comment(0xc1, "gone soon"), comment(0xc2, "stays")},
       {upsert("invite", 0x1e, Map{{"status", "pending"}}),
        Change::TemporalInsert{Value(Map{{"docHash", bytes_of(hash_of(0xd1))}, {"key", "k"}, {"addedAt", 1}}),
                               "discussion_members"},
        removal("comment", 0xc1)},
       "ok",
       {},
       {"C2 comment |stays"},
       {"C2"},
       {"gone soon,stays"},
       1},
      {"a failing table render: cursor rows stay, no index change, no notifier work",
       {"DROP TABLE comment", "CREATE TABLE comment (hash BLOB PRIMARY KEY)"},
       {},
       {cursor(0x01, kAlice, 5), comment(0xc1, "never")},
       "",  // the table renderer's own text
       {"01 5 NULL 77"},
       {},
       {},
       {},
       1},
      {"a failing index statement: the batch succeeds and the index is emptied",
       {"DROP TABLE doc_fts",
        "CREATE TABLE doc_fts (hash BLOB, doc_type TEXT, title TEXT, body TEXT CHECK (body <> 'boom'))"},
       {comment(0xc0, "indexed before")},
       {comment(0xc1, "fine"), comment(0xc2, "boom")},
       "ok",
       {},
       {},
       {"C0", "C1", "C2"},
       {"indexed before", "fine,boom"},
       1,
       true},
  };
  // Each case has its own scratch directory and database, so altered tables and leftover rows
  // cannot reach the next one.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    app_base::testing::ScratchDir scratch;
    Rig rig(scratch.path());
    for (const std::string& sql : c.setup) rig.exec(sql);
    if (!c.before.empty()) {
      // A fatal check, since the expectations below mean nothing if the preparatory batch did not
      // go in.
      ASSERT_EQ(rig.render(c.before), "ok");
    }
    // Read after the preparatory batch, so the difference taken below counts the table renders of
    // the tested batch alone.
    const int before = rig.renderer->calls;
    ::testing::internal::CaptureStderr();
    const std::string result = rig.render(c.batch);
    const std::string log = ::testing::internal::GetCapturedStderr();
    // The renderer's wording is not pinned here, only that the batch failed and that nothing
    // reached the index although the cursor row before it was kept.
    if (c.result.empty()) {
      EXPECT_NE(result, "ok");
      EXPECT_TRUE(rig.index().empty());
    } else {
      EXPECT_EQ(result, c.result);
    }
    EXPECT_EQ(rig.renderer->calls - before, c.renders);
    EXPECT_EQ(rig.cursors(), c.cursors);
    if (!c.result.empty()) {
      EXPECT_EQ(rig.index(), c.index);
    }
    // In the failing-table case the comment table was recreated with a hash column only; this
    // query reads nothing but the hash, so it still works there.
    EXPECT_EQ(rig.rendered("comment"), c.comments);
    // Includes the comments of the preparatory batch: with "gone soon" and "stays" rendered first,
    // the later delete takes back neither delivery.
    EXPECT_EQ(rig.deliveries(), c.delivered);
    // An index failure is not visible in the result, which stays "ok", so the log line is the
    // evidence that it happened. In that case the row indexed earlier for C0 is gone as well: the
    // whole index is emptied, not just the failing batch.
    EXPECT_EQ(log.find("[search] index: ") != std::string::npos, c.index_logged) << log;
  }
}

// A missing service must affect notifications alone: the same batch is still written to the tables
// and to the index.
TEST(RenderHandler, NothingGoesToTheWorkerWithoutTheService) {
  app_base::testing::ScratchDir scratch;
  Rig rig(scratch.path(), /*with_service=*/false);
  EXPECT_EQ(rig.render({comment(0xc1, "unheard"), comment(0xc2, "unheard too")}), "ok");
  EXPECT_EQ(rig.deliveries(), Strings{});
  // Rendered and indexed all the same.
  EXPECT_EQ(rig.rendered("comment"), (Strings{"C1", "C2"}));
  EXPECT_EQ(rig.index(), (Strings{"C1 comment |unheard", "C2 comment |unheard too"}));
}

TEST(RenderHandler, AStoppedWorkerRefusesLaterBatchesWithoutFailingThem) {
  app_base::testing::ScratchDir scratch;
  Rig rig(scratch.path());
  EXPECT_EQ(rig.render({comment(0xc1, "heard")}), "ok");
  EXPECT_EQ(rig.deliveries(), Strings{"heard"});
  // Waiting for the first delivery before the stop makes the outcome definite: "heard" is already
  // recorded, and what follows can only come from the refused batch.
  rig.handler->stop();
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(rig.render({comment(0xc2, "after the stop")}), "ok");
  const std::string log = ::testing::internal::GetCapturedStderr();
  // The count in the message is the number of comments in the refused batch, here one.
  EXPECT_NE(log.find("[render] notifier: stopped, 1 comments not notified"), std::string::npos) << log;
  // The wait for idleness must also succeed on a stopped worker; the list still holds the first
  // delivery alone.
  EXPECT_EQ(rig.deliveries(), Strings{"heard"});
  EXPECT_EQ(rig.rendered("comment"), (Strings{"C1", "C2"}));
}

// Many batches in a row reach one worker in the order they were rendered.
TEST(RenderHandler, TheWorkerKeepsBatchOrder) {
  app_base::testing::ScratchDir scratch;
  Rig rig(scratch.path());
  Strings expected;
  // The hash bytes 0 to 49 are distinct, so no comment replaces another. Comparing the full list
  // checks more than order: two batches merged into one delivery would give "c0,c1" and fail.
  for (int i = 0; i < 50; ++i) {
    const std::string text = fmt::format("c{}", i);
    ASSERT_EQ(rig.render({comment(static_cast<std::uint8_t>(i), text)}), "ok");
    expected.push_back(text);
  }
  EXPECT_EQ(rig.deliveries(), expected);
}

// The chain the backend installs, over a real store: comments notify through
// the real notifier and a fake notification server; a read cursor written
// through the store acknowledges its discussion.
class ChainTest : public ::testing::Test {
 protected:
  // Wires up the whole path: a write through the store or a client method reaches the store's
  // render handler, which passes it to the backend's handler, which updates rendered.db and queues
  // notifications. The methods, the handler and the tests share one database, one store and one
  // signal bus.
  void SetUp() override {
    (void)ds::Hash::of_bytes(Bytes{});
    ds::sqlite::DbKey key{};
    key.fill(0x42);
    auto opened = app_base::open_rendered_db(scratch / "rendered.db", key);
    ASSERT_TRUE(opened.has_value()) << opened.error();
    db = opened->first;
    state = notify::create_state(nullptr, nullptr, db, fake.platform);
    // The documents in these tests carry small made-up times from 1000 upwards; zero puts the
    // start time before all of them.
    state->started_ms = 0;
    // Only the notifier hook is set. The rig above also replaces `deliver`; here it stays unset,
    // so comments go through the real notifier to the fake platform.
    RenderHooks hooks;
    hooks.notifier = [this] { return state; };
    handler = std::make_shared<OstrelRenderHandler>(opened->second, db, std::move(hooks));
    auto persistence = ds::sqlite::SqlitePersistence::open(scratch / "ds.db");
    ASSERT_TRUE(persistence.has_value()) << persistence.error().message();
    // The store renders through the notifying wrapper, with the backend's handler inside it. The
    // test keeps its own pointer to that inner handler for waiting on the worker and stopping it.
    services->store = std::make_shared<ds::DocumentStore>(
        ds::DocumentStore(std::make_shared<ds::sqlite::SqlitePersistence>(std::move(*persistence)))
            .with_signer(std::make_shared<ds::fakes::FakeSigner>())
            .with_render_handler(std::make_shared<app_base::NotifyingRenderHandler>(handler, bus)));
    // The types have to be registered before the first put(), which inserts documents of these
    // types. The schemas are moved out of the temporary list, which lives until the loop ends.
    for (ds::TypeSchema& schema : type_schemas()) {
      ASSERT_TRUE(services->store->register_type_schema(std::move(schema), ds::RenderKey::standard(),
                                                         ds::RenderKey::standard()));
    }
    ensure_local_tables(*db, *services->store);
    app_base::ds_endpoints::register_on(*server, services, bus);
    search::register_search(*server, db);
    read_cursors::register_endpoints(*server, db, services->store, bus);
    client = std::make_unique<Client>(server);
    // Only the writers' own signal: the render notifier's timing is its own.
    bus->add_listener([this](std::string_view name, std::span<const Value>) {
      if (name == "peer.notify") client->note_signal(name);
    });
  }
  // The handler's hook captures this fixture, so the worker is stopped here, while the members it
  // reads still exist.
  void TearDown() override { handler->stop(); }

  // Write rules shared by the test documents. Alice's discussions carry them, and the tests then
  // insert Bob's comments under those discussions.
  static Value open_rules() {
    const Value anyone = Map{{"$create", "any"}, {"*", "any"}, {"$delete", "any"}};
    return Map{{"*", "uid"}, {"$delete", "uid"}, {"$child", Map{{"comment", anyone}}}};
  }
  // Inserts a document with a chosen time, so that comparisons between comments and read cursors
  // are exact. It appends uid and time itself, so the content must not already have them. A
  // refused insert is reported as a test failure and gives empty bytes, not a crash.
  Bytes put(std::string_view type, Map content, std::uint64_t time, const Bytes& author) {
    content.emplace_back("uid", author);
    content.emplace_back("time", time);
    auto hash = services->store->insert(type, ds::Document(Value(std::move(content))), author);
    EXPECT_TRUE(hash.has_value()) << type << ": " << hash.error().message();
    return hash ? bytes_of(*hash) : Bytes{};
  }
  // The notification server's calls once everything queued has run.
  Strings calls() {
    EXPECT_TRUE(handler->wait_notifier_idle(kPatience));
    EXPECT_TRUE(fake.flush());
    return fake.calls();
  }
  // Keeps the first word of each call, "add" or "remove", so that the tests do not depend on the
  // arguments that follow. A call without a space is kept whole.
  static Strings kinds(const Strings& calls) {
    Strings out;
    for (const std::string& call : calls) out.push_back(call.substr(0, call.find(' ')));
    return out;
  }

  // Declared first, so the setting is in place before the other members are built and is undone
  // after they are gone.
  app_base::testing::ScopedEnv gatekeeper{"GATEKEEPER_SOCKET", nullptr};
  app_base::testing::ScratchDir scratch;
  FakePlatform fake;
  std::shared_ptr<app_base::RenderedDb> db;
  std::shared_ptr<notify::NotifierState> state;
  std::shared_ptr<OstrelRenderHandler> handler;
  std::shared_ptr<app_base::Services> services = std::make_shared<app_base::Services>();
  std::shared_ptr<app_base::SignalBus> bus = app_base::SignalBus::create();
  std::shared_ptr<sdk::Server> server = sdk::Server::create();
  std::unique_ptr<Client> client;
};

TEST_F(ChainTest, AReadCursorThroughTheStoreClearsItsDiscussionsNotifications) {
  const Bytes plans = put("discussion", {{"name", "Plans"}, {"write", open_rules()}}, 1000, kAlice);
  put("comment", {{"comment", "see you"}, {"parent", plans}, {"write", open_rules()}}, 5000, kBob);
  EXPECT_EQ(kinds(calls()), Strings{"add"});

  // A cursor behind the comment leaves the notification; moving it up to the
  // comment's time clears it.
  const Bytes mine = put("readCursor",
                         {{"discussionHash", plans}, {"lastReadTime", 4999}, {"share", Map{{"self", true}}},
                          {"write", Map{{"*", "uid"}}}},
                         6000, kAlice);
  // The cursor stands at 4999 and the comment at 5000, so one unit short is not enough to count as
  // read.
  EXPECT_EQ(calls(), Strings{});
  // A hash of 31 bytes is one byte short; the call must report failure and change nothing.
  EXPECT_FALSE(set_last_read_time(*services->store, kAlice, Bytes(31, 0x01), 5000));
  // Equality is enough: a cursor at 5000 covers a comment made at 5000.
  EXPECT_TRUE(set_last_read_time(*services->store, kAlice, mine, 5000));
  EXPECT_EQ(kinds(calls()), Strings{"remove"});

  // Taken only after calls() has seen the worker go idle. Holding the database lock while waiting
  // for the worker could block both.
  std::lock_guard lock(db->lock);
  auto row = db->conn.query_first<std::int64_t>("SELECT lastReadTime FROM readCursor", {},
                                                [](const sq::Statement& st) { return st.integer(0); });
  // Two checks in one: the query succeeded, and it found a row. The value therefore needs a double
  // dereference below.
  ASSERT_TRUE(row && *row);
  EXPECT_EQ(**row, 5000);
}

TEST_F(ChainTest, ReadCursorMarksClearNotificationsAndNeverDuplicateACursor) {
  const Bytes plans = put("discussion", {{"name", "Plans"}, {"write", open_rules()}}, 1000, kAlice);
  put("comment", {{"comment", "see you"}, {"parent", plans}, {"write", open_rules()}}, 5000, kBob);
  EXPECT_EQ(kinds(calls()), Strings{"add"});
  EXPECT_EQ(client->ok("readCursor.list", Array{kAlice}), Value(Array{}));
  // Without a cursor, `get` answers 0 and not an error, while the list is empty.
  EXPECT_EQ(client->ok("readCursor.get", Array{kAlice, plans}), Value(Map{{"lastReadTime", 0}}));

  // The steps build on one another: all of them mark the same discussion, so each starts from the
  // cursor the previous one left. `answer` is the stored time after the step, not the time that
  // was sent.
  struct Step {
    Value time;
    std::int64_t answer;
    Strings signals;
    Strings notification_calls;
  };
  // Traced: 4999.7 is cut to 4999 and creates the cursor. 5000 moves it and clears the
  // notification. 12 is behind, so the answer stays 5000 and there is no signal, hence no write.
  // 2^64 does not fit and counts as 0, which is also behind. Infinity stops at the largest signed
  // 64-bit value; that is a move and signals, but no notification is left to remove.
  const Step steps[] = {
      {4999.7, 4999, {"peer.notify"}, {}},              // a new cursor, behind the comment
      {5000, 5000, {"peer.notify"}, {"remove"}},        // at once: the same cursor moves on
      {12, 5000, {}, {}},                                // never backwards
      {Value(cb::i128(1) << 64), 5000, {}, {}},          // beyond 64 bits counts as 0
      {std::numeric_limits<double>::infinity(), std::numeric_limits<std::int64_t>::max(), {"peer.notify"}, {}},
  };
  for (const Step& step : steps) {
    EXPECT_EQ(client->ok("readCursor.mark", Array{kAlice, plans, step.time}, step.signals),
              Value(Map{{"lastReadTime", step.answer}}))
        << cb::diagnostic(step.time);
    EXPECT_EQ(kinds(calls()), step.notification_calls) << cb::diagnostic(step.time);
  }
  const Value listed = client->ok("readCursor.list", Array{kAlice});
  ASSERT_TRUE(listed.is_array());
  // The two marks 4999 and 5000 followed directly on each other; a second cursor made in between
  // would show up here as a second entry.
  ASSERT_EQ(listed.as_array().size(), 1u) << cb::diagnostic(listed);
  EXPECT_EQ(*field(listed.as_array()[0], "lastReadTime"), Value(std::numeric_limits<std::int64_t>::max()));
  EXPECT_EQ(*field(listed.as_array()[0], "discussionHash"), Value(plans));

  // A missing time and a time that is not a number give the same error, and the two byte-string
  // arguments are checked before it.
  EXPECT_EQ(client->error("readCursor.mark", Array{kAlice, plans}), "400 expected time as third arg");
  EXPECT_EQ(client->error("readCursor.mark", Array{kAlice, plans, "now"}), "400 expected time as third arg");
  EXPECT_EQ(client->error("readCursor.mark", Array{kAlice}), "400 expected [bytes, bytes]");
  EXPECT_EQ(client->error("readCursor.get", Value(5)), "400 args must be array");
  EXPECT_EQ(client->error("readCursor.list", Array{"x"}), "400 expected [uid: bytes]");
}

TEST_F(ChainTest, SearchFindsACommentAddedThroughTheMethodsUntilItIsDeleted) {
  const Bytes plans = put("discussion", {{"name", "Plans"}, {"write", open_rules()}}, 1000, kAlice);
  // Goes through the client method, not put(), so the author is an argument and the answer is the
  // new document's hash. That hash is used for both the search check and the delete.
  const Value added = client->ok(
      "document.add", Array{kAlice, "comment",
                            Map{{"comment", "the walrus said"}, {"parent", plans}, {"write", open_rules()}}},
      {"peer.notify"});
  ASSERT_TRUE(added.is_bytes()) << cb::diagnostic(added);

  // There is no wait between the add and the search: the index has to be up to date by the time
  // the method has answered.
  const Value found = client->ok("search", Array{"walr"});
  ASSERT_TRUE(found.is_array()) << cb::diagnostic(found);
  ASSERT_EQ(found.as_array().size(), 1u);
  const Value& hit = found.as_array()[0];
  EXPECT_EQ(*field(hit, "hash"), added);
  EXPECT_EQ(field(hit, "comment")->as_text(), "the walrus said");
  EXPECT_EQ(hit.as_map().back().second, Value("comment"));  // docType last
  // The type filter leaves out the only match, which is a comment; the one discussion is called
  // "Plans".
  EXPECT_EQ(client->ok("search", Array{"walrus", Map{{"types", Array{"discussion"}}}}), Value(Array{}));

  ASSERT_TRUE(client->ok("document.delete", Array{kAlice, added}, {"peer.notify"}).is_array());
  EXPECT_EQ(client->ok("search", Array{"walrus"}), Value(Array{}));
}

TEST_F(ChainTest, SearchArgumentsAndOptions) {
  const Bytes plans = put("discussion", {{"name", "Garden plans"}, {"write", open_rules()}}, 1000, kAlice);
  // With the discussion this makes 61 documents containing "garden", more than the cap of 50, so
  // that the default, the cap and the skip give different counts.
  for (int i = 0; i < 60; ++i) {
    put("comment", {{"comment", fmt::format("garden note {}", i)}, {"parent", plans}, {"write", open_rules()}},
        2000 + i, kAlice);
  }
  // An answer that is not an array counts as -1, which matches none of the expected counts.
  auto count = [&](Value args) {
    const Value got = client->ok("search", std::move(args));
    return got.is_array() ? static_cast<int>(got.as_array().size()) : -1;
  };
  struct Case {
    const char* name;
    Value args;
    int hits;
  };
  // Traced over the 61 matches: a skip of 55 leaves 6. Among the given types only "discussion" is
  // searchable, which leaves the single discussion. If no given type is searchable, the filter is
  // dropped and the default of 20 applies. In the quotes case the terms are garden and plans, and
  // the comments say "garden note", so only the discussion has both.
  const Case cases[] = {
      {"default limit", Array{"garden"}, 20},
      {"limit capped at 50", Array{"garden", Map{{"limit", 1000}}}, 50},
      {"negative limit is the default", Array{"garden", Map{{"limit", -5}}}, 20},
      {"limit as text leaves the default", Array{"garden", Map{{"limit", "9"}}}, 20},
      {"limit 0", Array{"garden", Map{{"limit", 0}}}, 0},
      {"skip near the end", Array{"garden", Map{{"skip", 55}, {"limit", 50}}}, 6},
      {"negative skip is 0", Array{"garden", Map{{"skip", -1}, {"limit", 50}}}, 50},
      {"a skip beyond the signed range skips all", Array{"garden", Map{{"skip", std::uint64_t{1} << 63}}}, 0},
      {"types keep searchable names only", Array{"garden", Map{{"types", Array{"discussion", 7, "nope"}}}}, 1},
      {"only unknown types search everything", Array{"garden", Map{{"types", Array{"forumPost"}}}}, 20},
      {"punctuation only", Array{"  -- \"\" !"}, 0},
      {"quotes only separate", Array{"\"garden\" \"plans"}, 1},
      {"diacritics fold", Array{"gärdén"}, 20},
  };
  for (const Case& c : cases) EXPECT_EQ(count(c.args), c.hits) << c.name;

  struct Failure {
    Value args;
    std::string expected;
  };
  // The unsupported scope is repeated in the message in escaped form: a quote mark becomes \" and
  // a line break becomes \n.
  const Failure failures[] = {
      {Value("garden"), "400 args must be array"},
      {Array{}, "400 expected [query: string, opts?]"},
      {Array{5}, "400 expected [query: string, opts?]"},
      {Array{"", Map{{"scope", "peers"}}}, "400 search scope \"peers\" not supported yet (only \"local\")"},
      {Array{"x", Map{{"scope", "a\"b\n"}}}, "400 search scope \"a\\\"b\\n\" not supported yet (only \"local\")"},
  };
  for (const Failure& f : failures) EXPECT_EQ(client->error("search", f.args), f.expected) << cb::diagnostic(f.args);
}

TEST(SearchTokens, CutAtEverythingButLettersAndDigits) {
  struct Case {
    std::string query;
    Strings tokens;
  };
  // Numbers of other scripts and forms, such as the superscript two, belong to a token, while an
  // emoji separates like punctuation. The literal with invalid bytes is written in two pieces
  // because b, a and d are hex digits: in one piece they would be read as part of the \xff escape.
  const Case cases[] = {
      {"hello, world", {"hello", "world"}},
      {" - -- \t ", {}},
      {"", {}},
      {"a_b", {"a", "b"}},
      {"don't", {"don", "t"}},
      {"Ka-Boom x", {"Ka", "Boom", "x"}},
      {"Café Ünïcödé", {"Café", "Ünïcödé"}},
      {"日本語テキスト", {"日本語テキスト"}},
      {"x²", {"x²"}},
      {"cat🐈dog", {"cat", "dog"}},
      {"Ⅻ٣", {"Ⅻ٣"}},               // a letter number and an Arabic-Indic digit
      {"ok\xff" "bad\xc3", {"ok", "bad"}},  // bytes that are no UTF-8 separate
  };
  // The tokens are views into c.query, so the case has to outlive them; looping by reference
  // compares them against the very string that was passed in.
  for (const Case& c : cases) {
    Strings got;
    for (std::string_view token : search::query_tokens(c.query)) {
      // Slices of the query itself.
      EXPECT_GE(token.data(), c.query.data());
      EXPECT_LE(token.data() + token.size(), c.query.data() + c.query.size());
      got.emplace_back(token);
    }
    EXPECT_EQ(got, c.tokens) << c.query;
  }
  // Each term is quoted, so a word like OR is searched for as text and is not read as an FTS
  // operator. The star after the last term makes that one a prefix. Without a single term there is
  // no match text at all, and the search method answers with an empty list.
  EXPECT_EQ(search::match_text("red fox"), std::optional<std::string>("\"red\" \"fox\"*"));
  EXPECT_EQ(search::match_text("?!"), std::nullopt);
}

TEST(SearchHits, HydrationKeepsHitOrderAndLeavesOutWhatCannotBeRead) {
  app_base::testing::ScratchDir scratch;
  Rig rig(scratch.path());
  // Writes the JSON text straight into a type's rendered table, past the renderer, which makes it
  // possible to store content that is no map or is not even JSON.
  auto raw = [&](std::string_view table, std::uint8_t hash, std::string_view content) {
    std::lock_guard lock(rig.db->lock);
    const sq::SqlValue params[] = {sq::Blob(32, hash), std::string(content)};
    auto done = rig.db->conn.execute(
        fmt::format("INSERT INTO \"{}\" (hash, content) VALUES (?, ?)", ds::render_sqlite::table_ident(table)), params);
    ASSERT_TRUE(done.has_value()) << done.error().message();
  };
  // Bytes are held in the rendered JSON as an object with a __buf member in hex; hydration must
  // turn "0aff" back into the two bytes 0a ff.
  raw("videoPost", 0x01, R"({"title":"Reel","owner":{"__buf":"0aff"}})");
  // The document has a docType field of its own. Hydration keeps it and still appends the real
  // type last, so the expected map contains that key twice.
  raw("discussion", 0x02, R"({"name":"Plans","docType":"own"})");
  raw("comment", 0x04, R"("just a text")");
  raw("card", 0x05, R"({"broken")");
  raw("invite", 0x07, R"({"status":"pending"})");
  raw("presentation", 0x08, R"({"name":"Slides"})");
  // Dropped after its row was inserted, so that the hit refers to a table that no longer exists.
  // Such a hit is skipped and does not fail the others.
  rig.exec("DROP TABLE presentation");
  // Hash 02 comes first and 01 last, the opposite of hash order, so the result shows that the
  // order of the hits is kept. The hits between them each fail to be read for a different reason.
  std::vector<search::Hit> hits = {
      {Bytes(32, 0x02), "discussion"},  {Bytes(32, 0x03), "discussion"},    // gone
      {Bytes(32, 0x04), "comment"},     {Bytes(32, 0x05), "card"},          // not a map, not JSON
      {Bytes(32, 0x08), "presentation"}, {Bytes(32, 0x07), "invite"},       // no table, not searchable
      {Bytes(32, 0x01), "videoPost"},
  };
  std::vector<Value> got;
  {
    // hydrate_hits is given the bare connection, so the caller holds the database lock for the
    // whole call.
    std::lock_guard lock(rig.db->lock);
    got = search::hydrate_hits(std::move(hits), rig.db->conn);
  }
  const std::vector<Value> expected = {
      // The rendered JSON keeps its members ordered by key.
      Map{{"hash", Bytes(32, 0x02)}, {"docType", "own"}, {"name", "Plans"}, {"docType", "discussion"}},
      Map{{"hash", Bytes(32, 0x01)}, {"owner", Bytes{0x0a, 0xff}}, {"title", "Reel"}, {"docType", "videoPost"}},
  };
  EXPECT_EQ(got, expected);
}

TEST(SearchIndex, DocTextJoinsNonEmptyTextsOfTheFirstEntries) {
  // For the repeated alias the first entry, "Al", counts and "Shadow" is ignored. The status is a
  // number and the brief is bytes; neither is text, so the body has nothing to join.
  const Value doc = Map{{"alias", "Al"}, {"firstname", ""}, {"lastname", "Bo"}, {"alias", "Shadow"},
                        {"status", 5},   {"brief", Bytes{1}}};
  const search::IndexSpec* profile = search::index_spec("profile");
  ASSERT_NE(profile, nullptr);
  EXPECT_EQ(search::doc_text(doc, profile->title), "Al Bo");
  EXPECT_EQ(search::doc_text(doc, profile->body), "");
  // Null means the type is not indexed. Names are matched exactly, so "Comment" with a capital is
  // not the searchable type "comment".
  EXPECT_EQ(search::index_spec("readCursor"), nullptr);
  EXPECT_EQ(search::index_spec("Comment"), nullptr);
}

// Rows the start-up backfill wrote are found by the live upkeep: an edit
// replaces the row, whatever the hash's first bytes.
TEST(SearchIndex, BackfilledRowsAreKeyedAsLiveOnes) {
  app_base::testing::ScratchDir scratch;
  Rig rig(scratch.path());
  // Row ids are signed 64-bit numbers, so the bytes are picked around the sign change, 7f and 80,
  // and at both ends. The SQL expression used by the backfill and the C++ function used live must
  // agree on each; otherwise an edit would miss the old row and leave two.
  for (std::uint8_t b : {0x00, 0x01, 0x7f, 0x80, 0xff}) {
    std::lock_guard lock(rig.db->lock);
    const sq::SqlValue params[] = {sq::Blob(32, b)};
    auto same = rig.db->conn.query_first<std::int64_t>(fmt::format("SELECT {}", search::fts_rowid_expr("?1")), params,
                                                       [](const sq::Statement& st) { return st.integer(0); });
    ASSERT_TRUE(same && *same);
    EXPECT_EQ(**same, search::fts_rowid(Bytes(32, b))) << int(b);
  }
  // Rendered while the index missed them, then backfilled at a start-up.
  ASSERT_TRUE(rig.renderer->render(std::vector<Change>{comment(0x81, "old words"), comment(0x02, "also old")}));
  // Together with the direct render above, which does not go through the handler, this leaves
  // documents in the table and none in the index, as the backfill expects to find them.
  rig.exec("DELETE FROM doc_fts");
  ensure_local_tables(*rig.db, *rig.store);
  EXPECT_EQ(rig.index(), (Strings{"02 comment |also old", "81 comment |old words"}));
  // One edit and one delete, since both have to find their backfilled row: a key that did not
  // match would leave "old words" or "also old" behind.
  EXPECT_EQ(rig.render({comment(0x81, "new words"), removal("comment", 0x02)}), "ok");
  EXPECT_EQ(rig.index(), (Strings{"81 comment |new words"}));

  // An index an older start-up filled under other rowids is filled again.
  rig.exec("DELETE FROM doc_fts; INSERT INTO doc_fts(hash, doc_type, title, body) SELECT hash, 'comment', '', 'x' "
           "FROM comment");
  ::testing::internal::CaptureStderr();
  ensure_local_tables(*rig.db, *rig.store);
  const std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("[search] doc_fts rows not keyed by their hash"), std::string::npos) << log;
  // The text "x" is gone and the body is the rendered one again, so the rows were rebuilt from the
  // tables and not merely given new ids.
  EXPECT_EQ(rig.index(), (Strings{"81 comment |new words"}));
}

}  // namespace
}  // namespace ostrel_backend

namespace ostrel_backend {
namespace {

// A title match outranks a body match; only the last term is a prefix;
// terms split at punctuation; diacritics fold both ways; each hit is the
// document's map with its hash first and its type last.
TEST_F(ChainTest, SearchRanksTitlesFirstAndTakesTheLastTermAsAPrefix) {
  // Has the term in its title, the comment below only in its body; this pair decides the ranking
  // check.
  const Bytes watch =
      put("discussion", {{"name", "Walrus watch"}, {"description", "notes"}, {"write", open_rules()}}, 1000, kAlice);
  const Bytes sighting = put(
      "comment", {{"comment", "a walrus came to the pier"}, {"parent", watch}, {"write", open_rules()}}, 2000, kAlice);
  put("profile", {{"alias", "Ka"}, {"lastname", "Boom"}, {"status", "xylophone player"}, {"write", open_rules()}},
      3000, kBob);
  put("channel", {{"name", "Café société"}, {"write", open_rules()}}, 4000, kAlice);

  const Value ranked = client->ok("search", Array{"walrus"});
  ASSERT_TRUE(ranked.is_array());
  ASSERT_EQ(ranked.as_array().size(), 2u) << cb::diagnostic(ranked);
  const Value& best = ranked.as_array()[0];
  EXPECT_EQ(best.as_map().front(), cb::Entry(Value("hash"), Value(watch)));
  EXPECT_EQ(*field(best, "name"), Value("Walrus watch"));
  EXPECT_EQ(best.as_map().back(), cb::Entry(Value("docType"), Value("discussion")));
  EXPECT_EQ(*field(ranked.as_array()[1], "hash"), Value(sighting));

  struct Case {
    const char* query;
    Strings types;
  };
  // Traced: "walr watch" needs walr as a whole word, which no document has, while "watch walr"
  // turns walr into a prefix. "Ka-Boom x" finds its terms in different columns, Ka and Boom in the
  // title and xylophone in the body. The last case becomes pier, OR and walrus; the comment has
  // the first and third but not the word "or", so nothing is found.
  const Case cases[] = {
      {"walr", {"discussion", "comment"}},
      {"walr watch", {}},                  // only the last term is a prefix
      {"watch walr", {"discussion"}},      // every term must occur
      {"Ka-Boom x", {"profile"}},          // three terms, x a prefix of xylophone
      {"Ka-Boom y", {}},
      {"cafe SOCIETE", {"channel"}},       // folded and case-blind
      {"\"pier\"", {"comment"}},           // quotes only separate
      {"pier\" OR walrus", {}},            // never an operator: OR is a term
  };
  for (const Case& c : cases) {
    Strings got;
    const Value found = client->ok("search", Array{c.query});
    for (const Value& hit : found.as_array()) got.push_back(field(hit, "docType")->as_text());
    EXPECT_EQ(got, c.types) << c.query;
  }
}

// The start-up fill runs over the searchable types in their table order and
// only into an empty index; it writes titles as SQL sees the fields, where
// live indexing takes texts only.
TEST(SearchIndex, BackfillFollowsTheTypeOrderOnlyIntoAnEmptyIndexAndDiffersFromLiveText) {
  app_base::testing::ScratchDir scratch;
  Rig rig(scratch.path());
  // The hashes run in a different order from the types in the backfill's log, so the two orders
  // cannot be confused. The invite is there to show that a type without an index stays out of both
  // ways of indexing.
  const std::vector<Change> docs = {
      upsert("profile", 0x01, Map{{"alias", "Al"}, {"firstname", ""}, {"lastname", "Bo"}}),
      upsert("card", 0x02, Map{{"title", "Card"}, {"summary", "short"}}),
      upsert("discussion", 0x03, Map{{"name", 5}, {"description", "numbered"}}),
      comment(0x04, "words"),
      upsert("invite", 0x05, Map{{"status", "pending"}}),
  };
  ASSERT_EQ(rig.render(docs), "ok");
  const Strings live = {"01 profile Al Bo|", "02 card Card|short", "03 discussion |numbered", "04 comment |words"};
  EXPECT_EQ(rig.index(), live);

  rig.exec("DELETE FROM doc_fts");
  ::testing::internal::CaptureStderr();
  // Called directly and not through ensure_local_tables, so that the captured log holds nothing
  // but the backfill's own lines.
  search::ensure_doc_fts(*rig.db);
  std::string log = ::testing::internal::GetCapturedStderr();
  // Compared in full: besides the order, it shows that searchable types without rows log nothing
  // and that the invite is not counted.
  EXPECT_EQ(log,
            "[search] backfilled 1 comment rows\n[search] backfilled 1 discussion rows\n"
            "[search] backfilled 1 card rows\n[search] backfilled 1 profile rows\n");
  // Two differences from the live rows. SQL turns the number 5 into the text "5", where live
  // indexing drops it, and the backfill keeps the separators on both sides of the firstname,
  // giving "Al  Bo" with two spaces.
  EXPECT_EQ(rig.index(), (Strings{"01 profile Al  Bo|", "02 card Card|short", "03 discussion 5|numbered",
                                  "04 comment |words"}));

  // Rendered while the index missed it: not added while other rows exist.
  ASSERT_TRUE(rig.renderer->render(std::vector<Change>{comment(0x06, "missed")}));
  ::testing::internal::CaptureStderr();
  search::ensure_doc_fts(*rig.db);
  log = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(log, "");
  // Still the four backfilled rows; the comment 06 is in its table but not in the index.
  EXPECT_EQ(rig.index().size(), 4u);
}

// A statement failing inside a batch undoes the batch's earlier changes and
// comes back as the error; the index is as it was before the batch.
TEST(SearchIndex, AFailureMidBatchLeavesTheIndexAsItWas) {
  app_base::testing::ScratchDir scratch;
  Rig rig(scratch.path());
  // An ordinary table takes the place of the index, with a CHECK that rejects one particular body.
  // That lets a test make a statement fail at a chosen point in a batch.
  rig.exec("DROP TABLE doc_fts;"
           "CREATE TABLE doc_fts (hash BLOB, doc_type TEXT, title TEXT, body TEXT CHECK (body <> 'boom'))");
  const std::vector<Change> first = {comment(0xc0, "kept"), comment(0xc1, "also kept")};
  // Calls the index update directly, because the render handler would log the error and empty the
  // index instead of returning it.
  ASSERT_TRUE(search::update_search_index(*rig.db, first).has_value());
  const Strings before = rig.index();
  ASSERT_EQ(before, (Strings{"C0 comment |kept", "C1 comment |also kept"}));

  // A replacement, a delete and an insert come before the failing change, so each kind has to be
  // undone. The change after it must not be applied either.
  const std::vector<Change> batch = {comment(0xc0, "changed"), removal("comment", 0xc1), comment(0xc2, "new"),
                                     comment(0xc3, "boom"), comment(0xc4, "never reached")};
  auto done = search::update_search_index(*rig.db, batch);
  ASSERT_FALSE(done.has_value());
  EXPECT_NE(done.error().message().find("CHECK constraint failed"), std::string::npos) << done.error().message();
  EXPECT_EQ(rig.index(), before);
  // The connection is usable afterwards: the next batch applies.
  ASSERT_TRUE(search::update_search_index(*rig.db, std::vector<Change>{removal("comment", 0xc0)}).has_value());
  EXPECT_EQ(rig.index(), (Strings{"C1 comment |also kept"}));
}

}  // namespace
}  // namespace ostrel_backend

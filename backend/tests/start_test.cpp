// The backend's start-up: the method table in its order, the local tables of
// a fresh rendered.db, the flat readCursor table (migration, refill, render),
// the full-text backfill, refused type schemas, the placeholder answers, and
// a start against a real quon-core process.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <cmath>
#include <fstream>
#include <limits>
#include <string>
#include <vector>

#include "app-base/tests/rpc_client.h"
#include "app-base/tests/support.h"
#include "backend/app_state/shared_state.h"
#include "backend/local_tables.h"
#include "backend/search/search.h"
#include "backend/node.h"
#include "backend/register.h"
#include "backend/render.h"
#include "backend/start.h"
#include "common/hex.h"
#include "core/tests/core_process.h"
#include "document-store/sqlite/sqlite_persistence.h"
#include "document-store/testing/fake_signing.h"
#include "document-store/testing/recording_render_handler.h"

namespace ostrel_backend {
namespace {

namespace cb = common::cbor;
namespace ds = document_store;
namespace fs = std::filesystem;
using app_base::testing::Client;
using app_base::testing::field;
using cb::Array;
using cb::Map;
using cb::Value;
using Strings = std::vector<std::string>;

// The in-process starts below pass this name; the child processes of BackendProcess get no such
// name from the test.
constexpr char kApp[] = "ostrel-backend-test";

// Rows 24 to 92 of the method table: what the backend registers after the
// host's generic methods.
const Strings kBackendMethods = {
    "notify.viewing", "notify.clicked", "notify.test", "background.stayConnected", "background.status",
    "gate.ping", "gate.rules.list", "gate.rules.revoke", "gate.records.list", "gate.records.summary",
    "gate.ask.answer", "gate.survey.tree", "locale.set", "admin.request", "identity.list", "identity.get",
    "host.get", "profile.get", "profile.list", "discussion.list", "discussion.get", "discussion.getByParent",
    "comment.tree", "search", "channel.list", "card.ensure", "card.list", "card.open", "forum.key",
    "forum.announce", "forum.follow", "forum.unfollow", "forum.list", "forum.posts", "forum.post",
    "forum.comments", "forum.comment", "forum.react", "forum.statements", "forum.notes", "forum.withdraw",
    "workspace.list", "workspace.get", "workspacePublic.ensure", "videoPost.list", "album.list", "playlist.list",
    "presentation.list", "invite.list", "invite.accept", "appState.hosts", "subscription.list",
    "subscription.check", "readCursor.list", "readCursor.get", "readCursor.mark", "video.progress.get",
    "video.progress.set", "video.progress.list", "schema.temporal", "discussion.members", "backup.status",
    "backup.setup", "backup.confirm", "backup.words", "backup.export", "backup.restore", "file.ingest", "file"};

// What start-up registers after those, once the transfer service runs.
const Strings kTransferMethods = {"transfer.add", "files.heldBy", "peer.self", "peers.online", "transfer.list", "transfer.retry",
                                  "transfer.cancel"};
// Then the lending methods and the backups kept at lenders.
const Strings kLendingMethods = {"lending.list", "lending.set", "lending.remove", "storage.lenders",
                                 "backup.exportTo", "backup.list", "backup.restoreFrom"};

// Used as a set: the tests compare its size with the number of schemas in the store and look each
// name up, so the order of this list is not checked. A type added to the backend must be added
// here, or the count fails.
const Strings kSchemaOrder = {"profile", "discussion", "comment", "card", "channel", "videoPost", "album",
                              "playlist", "presentation", "invite", "subscription", "workspace",
                              "workspacePublic", "readCursor",
                              "appState", "hostState", "forumPost", "forumComment", "forumFollow",
                              "forumStatement"};

// Handed straight to open_rendered_db by LocalTablesTest, where the start-up tests leave the key
// to setup_headless_named.
ds::sqlite::DbKey test_key() {
  ds::sqlite::DbKey key{};
  key.fill(0x42);
  return key;
}

// Every table and index of the database by "type name", sorted.
Strings schema_objects(app_base::RenderedDb& db) {
  std::lock_guard lock(db.lock);
  // SQLite's own objects, such as the automatic index behind a BLOB primary key, are left out by
  // the LIKE. The order is by name alone and bytewise, not by the whole returned string, so an
  // expected list must be sorted the same way.
  auto rows = db.conn.query<std::string>(
      "SELECT type || ' ' || name FROM sqlite_master WHERE name NOT LIKE 'sqlite_%' ORDER BY name", {},
      [](const ds::sqlite::Statement& st) { return st.text(0); });
  EXPECT_TRUE(rows.has_value());
  // A failed query gives an empty list, so the test goes on and its comparison fails as well.
  return rows.value_or(Strings{});
}

// Splits at line feeds without returning them. A trailing one adds no empty line: "a\nb\n" gives
// "a" and "b", since start then equals the size and the loop ends. An empty text gives no lines,
// while a blank line in the middle is kept as an empty string.
Strings lines_of(const std::string& text) {
  Strings lines;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    // A last line without its line feed still counts: end becomes the size, and start moves one
    // past it, which ends the loop.
    if (end == std::string::npos) end = text.size();
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

// Looks at line starts only, so the prefix quoted in the middle of another message does not count
// as a hit.
bool has_line_starting(const std::string& log, std::string_view prefix) {
  for (const std::string& line : lines_of(log)) {
    if (line.starts_with(prefix)) return true;
  }
  return false;
}

// Holds what one start needs: the two environment settings, a scratch directory and the state path
// inside it. Tests call start(), look at the captured log and the returned backend, and stop the
// backend themselves.
class StartTest : public ::testing::Test {
 protected:
  void SetUp() override { (void)ds::Hash::of_bytes(cb::Bytes{}); }

  // Starts against a socket nobody listens on; the log goes to `log`.
  std::expected<HeadlessBackend, std::string> start(std::string* log) {
    ::testing::internal::CaptureStderr();
    // The fixture creates no nobody.sock, so the link has no peer; the tests with a running core
    // pass true as the last field of SocketLink instead.
    auto backend = setup_headless_named(state, app_base::SocketLink{scratch / "nobody.sock", {"ostrel"}, false}, kApp);
    *log = ::testing::internal::GetCapturedStderr();
    return backend;
  }

  app_base::testing::ScopedEnv keystore{"QUON_KEYSTORE", "off"};
  app_base::testing::ScopedEnv gatekeeper{"GATEKEEPER_SOCKET", nullptr};
  // Declared before state, which is built from it. As a member of the base it also outlives the
  // core process that CoreStartTest adds.
  app_base::testing::ScratchDir scratch;
  // Not const: a test may point it elsewhere before it calls start().
  fs::path state = scratch / "state";
};

TEST_F(StartTest, WithNoCoreListeningTheBackendStartsAndRegistersEveryMethodInOrder) {
  std::string log;
  auto backend = start(&log);
  ASSERT_TRUE(backend.has_value()) << backend.error() << log;
  EXPECT_EQ(backend->bus, backend->signals);
  EXPECT_TRUE(backend->sync.has_value());
  // A refused schema would log a line with this prefix, as
  // ARefusedTypeSchemaIsLoggedAndFailsTheRegistration shows.
  EXPECT_FALSE(has_line_starting(log, "[schema]")) << log;

  const Strings names = backend->bridge->server()->method_names();
  // Guards the step of three from begin() below, which would run past the end of a shorter list.
  ASSERT_GE(names.size(), 3u);
  EXPECT_EQ(Strings(names.begin(), names.begin() + 3), (Strings{"core.signals", "signals", "core.status"}));
  // The names between the first three and this one are not compared. From here to the end the list
  // must match exactly, so a method added, dropped or moved in that stretch fails the test.
  auto first = std::find(names.begin(), names.end(), "notify.viewing");
  ASSERT_NE(first, names.end());
  Strings started = kBackendMethods;
  started.insert(started.end(), kTransferMethods.begin(), kTransferMethods.end());
  started.insert(started.end(), kLendingMethods.begin(), kLendingMethods.end());
  EXPECT_EQ(Strings(first, names.end()), started);
  // The equal count rules out extra types and the loop below rules out missing ones; together they
  // show that the store has just these.
  EXPECT_EQ(backend->services->store->schema_names().size(), kSchemaOrder.size());
  for (const std::string& type : kSchemaOrder) EXPECT_TRUE(backend->services->store->get_schema(type)) << type;
  // Stopped twice on purpose: a second stop must do no harm.
  backend->stop();
  backend->stop();
}

// An open "signals" call holds the server, whose handlers hold the bus:
// the stop must end it, or the server, the store and the database stay
// allocated until the process exits (and LeakSanitizer reports them).
TEST_F(StartTest, StopEndsTheOpenSignalsCallsAndTheServerIsFreed) {
  // A weak pointer watches the server without keeping it alive. The inner block ends the backend
  // and the client first, since both were given the server, so what is left after it would be a
  // leaked owner.
  std::weak_ptr<sdk::Server> server;
  {
    std::string log;
    auto backend = start(&log);
    ASSERT_TRUE(backend.has_value()) << backend.error();
    server = backend->bridge->server();
    Client page(backend->bridge->server());
    Client::Answer open = page.call("signals", Array{});
    // The first answer carries the number of the call, 1, and no "fin" follows it yet, so the call
    // is open when stop() runs.
    EXPECT_EQ(open.frame, Value(Map{{"sig", 1}, {"data", Array{"ok"}}}));
    backend->stop();
    // A call made after the stop is still answered, but its last frame is a "fin" at once, so it
    // does not stay open and hold the server in turn.
    EXPECT_EQ(page.call("signals", Array{}).frame, Value(Map{{"sig", 2}, {"data", Array{"ok"}}}));
    EXPECT_EQ(page.frames_of(1).back(), Value(Map{{"fin", 1}}));
    EXPECT_EQ(page.frames_of(2).back(), Value(Map{{"fin", 2}}));
  }
  EXPECT_TRUE(server.expired());
}

TEST_F(StartTest, AFreshRenderedDatabaseGetsExactlyTheLocalTablesAndASecondStartChangesNothing) {
  std::string log;
  Strings expected;
  // One table for each rendered type, named by the same function the renderer uses, so that a new
  // type needs no change to this test.
  for (std::string_view type : rendered_table_types()) {
    expected.push_back("table " + ds::render_sqlite::table_ident(type));
  }
  // The five tables named doc_fts_ and a suffix are made by FTS5 itself to store the index. They
  // come with doc_fts, and an exact list has to name them.
  for (const char* object :
       {"table readCursor", "index idx_readCursor_owner", "table doc_fts", "table doc_fts_config",
        "table doc_fts_content", "table doc_fts_data", "table doc_fts_docsize", "table doc_fts_idx",
        "index idx_comment_parent_created", "index idx_comment_replyto_created",
        "index idx_videopost_parent_created", "index idx_workspace_hash_hex", "index idx_discussion_parent",
        "index idx_channel_created", "index idx_comment_root_created", "table video_progress",
        "table discussion_member", "index discussion_member_by_uid", "trigger discussion_member_insert",
        "trigger discussion_member_update", "trigger discussion_member_delete",
        "trigger discussion_activity_comment_insert", "trigger discussion_activity_comment_update",
        "trigger discussion_activity_comment_delete", "index idx_forumpost_forum", "index idx_forumcomment_forum",
        "index idx_forumstatement_forum", "index idx_forumpost_forum_created", "index idx_forumcomment_post",
        "table file_refs", "index idx_file_refs_doc", "table file_sources"}) {
    expected.push_back(object);
  }
  // Sorted by the part after the space, as the query in schema_objects orders by name. A plain
  // sort would put each "index" before each "table": "index idx_videopost_parent_created" would
  // come before "table doc_fts", though doc_fts is the smaller name.
  std::sort(expected.begin(), expected.end(), [](const std::string& a, const std::string& b) {
    return a.substr(a.find(' ') + 1) < b.substr(b.find(' ') + 1);
  });
  // Both runs use the same state directory. The first creates the objects; the second must find
  // them and add or replace none.
  for (int run = 0; run < 2; ++run) {
    auto backend = start(&log);
    ASSERT_TRUE(backend.has_value()) << backend.error();
    EXPECT_EQ(schema_objects(*backend->rendered), expected) << "run " << run;
    // No backfill is logged because there is nothing to index, and no "[render]" line because the
    // readCursor table is flat from the first run on and needs no migration.
    EXPECT_FALSE(has_line_starting(log, "[search]")) << log;
    EXPECT_FALSE(has_line_starting(log, "[render]")) << log;
    backend->stop();
  }
}

TEST_F(StartTest, SearchAnswersOverAnEmptyIndex) {
  std::string log;
  auto backend = start(&log);
  ASSERT_TRUE(backend.has_value()) << backend.error();
  Client client(backend->bridge->server());
  // search has its body: an empty index finds nothing.
  EXPECT_EQ(client.ok("search", Value(Array{"anything"})), Value(Array{}));
  backend->stop();
}

TEST_F(StartTest, AStateDirectoryThatCannotBeCreatedFailsTheFirstStep) {
  // An ordinary file takes the place of a parent directory, so creating "state" beneath it has to
  // fail, whatever rights the user of the test has.
  ASSERT_TRUE(std::ofstream(scratch / "file").good());
  state = scratch / "file" / "state";
  std::string log;
  auto backend = start(&log);
  ASSERT_FALSE(backend.has_value());
  // Only the start of the message is compared; what follows the colon is the reason for the
  // failure.
  EXPECT_TRUE(backend.error().starts_with("create state dir " + state.string() + ": ")) << backend.error();
  EXPECT_FALSE(fs::exists(scratch / "file" / "state"));
}

// The pieces below the start-up: a store on ds.db with the fake signer and
// a rendered database, wired by hand.
class LocalTablesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    (void)ds::Hash::of_bytes(cb::Bytes{});
    // Opening returns a pair: the database, and the renderer that writes the generic tables into
    // it.
    auto opened = app_base::open_rendered_db(scratch / "rendered.db", test_key());
    ASSERT_TRUE(opened.has_value()) << opened.error();
    db = opened->first;
    table_renderer = opened->second;
    auto persistence = ds::sqlite::SqlitePersistence::open(scratch / "ds.db");
    ASSERT_TRUE(persistence.has_value()) << persistence.error().message();
    // The fake signer stands in for a core, so cursor() can insert documents without one. The
    // fixture registers no types, which leaves each type name free for a test to take.
    store = std::make_shared<ds::DocumentStore>(
        ds::DocumentStore(std::make_shared<ds::sqlite::SqlitePersistence>(std::move(*persistence)))
            .with_signer(std::make_shared<ds::fakes::FakeSigner>()));
  }

  // A failing ASSERT here returns from exec() only; the test is marked as failed but its next line
  // still runs.
  void exec(std::string_view sql) {
    std::lock_guard lock(db->lock);
    auto done = db->conn.execute_batch(sql);
    ASSERT_TRUE(done.has_value()) << done.error().message();
  }
  // Runs the same step as the start-up does and returns what it logged. An empty string means that
  // it reported no migration, refill or backfill, which the tests use to show that a second run
  // changes nothing.
  std::string run_tables() {
    ::testing::internal::CaptureStderr();
    ensure_local_tables(*db, *store);
    return ::testing::internal::GetCapturedStderr();
  }
  // Inserts a cursor into the store alone, without rendering it, so a row for it in rendered.db
  // can only come from the refill. last_read is a Value, so that a test can give a float as well
  // as an integer.
  ds::Hash cursor(const cb::Bytes& discussion, Value last_read, std::uint64_t time) {
    Map doc{{"uid", Value(kAlice)}, {"time", time}, {"write", Map{{"*", "any"}}}, {"discussionHash", Value(discussion)},
            {"lastReadTime", std::move(last_read)}};
    auto hash = store->insert("readCursor", ds::Document(Value(std::move(doc))), kAlice);
    EXPECT_TRUE(hash.has_value()) << hash.error().message();
    // The failure is recorded just above; a default hash lets the test run on to its own checks.
    return hash.value_or(ds::Hash{});
  }
  // The defaulted comparison covers all the fields, so two readings of the table can be compared
  // as a whole.
  struct FlatRow {
    cb::Bytes hash, uid, discussion;
    std::int64_t last_read = 0;
    std::optional<std::int64_t> created_at;
    bool operator==(const FlatRow&) const = default;
  };
  std::vector<FlatRow> flat_rows() {
    std::lock_guard lock(db->lock);
    // Ordered by the read time, so tests that give distinct times can address the rows by index.
    auto rows = db->conn.query<FlatRow>(
        "SELECT hash, uid, discussionHash, lastReadTime, createdAt FROM readCursor ORDER BY lastReadTime", {},
        [](const ds::sqlite::Statement& st) -> std::expected<FlatRow, ds::sqlite::SqlError> {
          FlatRow row{*st.blob(0), *st.blob(1), *st.blob(2), *st.integer(3), std::nullopt};
          // createdAt may be null in the flat table, so it is copied only when there is a value.
          if (auto created = st.integer(4)) row.created_at = *created;
          return row;
        });
    EXPECT_TRUE(rows.has_value()) << rows.error().message();
    return rows.value_or(std::vector<FlatRow>{});
  }

  // Round brackets make 32 bytes of 0xa1; braces would make a list of two bytes.
  const cb::Bytes kAlice = cb::Bytes(32, 0xa1);
  // Declared before the database and the store, so it is destroyed after them, when they have let
  // go of their files in it.
  app_base::testing::ScratchDir scratch;
  std::shared_ptr<app_base::RenderedDb> db;
  std::shared_ptr<app_base::SqliteRenderHandler> table_renderer;
  std::shared_ptr<ds::DocumentStore> store;
};

TEST_F(LocalTablesTest, AGenericReadCursorTableIsReplacedByTheFlatOneAndRefilledFromTheStore) {
  const cb::Bytes d1(32, 0xd1), d2(32, 0xd2);
  const ds::Hash first = cursor(d1, Value(5), 1000);
  // A float on purpose: the refill has to cut 12.7 to 12 for the integer column.
  const ds::Hash second = cursor(d2, Value(12.7), 2000);
  // The generic shape is told by its columns, such as content, which the flat table lacks. The row
  // x'00' has no document in the store, so it must be gone after the refill.
  exec("CREATE TABLE readCursor (hash BLOB PRIMARY KEY, uid BLOB, luid BLOB, parent BLOB, createdAt INTEGER, "
       "updatedAt INTEGER, content TEXT NOT NULL);"
       "INSERT INTO readCursor (hash, content) VALUES (x'00', '{}');");

  const std::string log = run_tables();
  // Two rows, one for each document in the store; the planted x'00' row is not carried over.
  EXPECT_EQ(lines_of(log), (Strings{"[render] readCursor table in generic shape — dropping for flat re-render",
                                    "[render] refilled 2 readCursor rows"}));
  const std::vector<FlatRow> rows = flat_rows();
  ASSERT_EQ(rows.size(), 2u);
  // The refilled row keeps the hash of its document, the key by which a later change or removal
  // finds it.
  EXPECT_EQ(rows[0].hash, cb::Bytes(first.bytes().begin(), first.bytes().end()));
  EXPECT_EQ(rows[0].uid, kAlice);
  EXPECT_EQ(rows[0].discussion, d1);
  EXPECT_EQ(rows[0].last_read, 5);
  EXPECT_EQ(rows[1].hash, cb::Bytes(second.bytes().begin(), second.bytes().end()));
  EXPECT_EQ(rows[1].discussion, d2);
  EXPECT_EQ(rows[1].last_read, 12);
  // Only its presence is checked, as cursor() gives the document no createdAt of its own.
  EXPECT_TRUE(rows[1].created_at.has_value());

  // The flat table stays as it is on the next start.
  EXPECT_EQ(run_tables(), "");
  // Nothing logged and equal rows: the flat shape was recognised and not dropped again.
  EXPECT_EQ(flat_rows(), rows);
}

TEST_F(LocalTablesTest, AnEmptyFullTextIndexIsBackfilledOnceFromTheRenderedTables) {
  run_tables();
  // The index is emptied and the rows are written straight into the rendered tables, past the
  // renderer, so none of them is indexed until the next run finds the index empty.
  exec("DELETE FROM doc_fts;"
       "INSERT INTO discussion (hash, content) VALUES (x'01', '{\"name\":\"Plans\",\"description\":\"For May\"}');"
       "INSERT INTO discussion (hash, content) VALUES (x'02', '{\"name\":\"Other\"}');"
       "INSERT INTO profile (hash, content) VALUES (x'03', '{\"status\":\"away\"}');");
  // Only types that have rows are logged; the other rendered tables are empty here and yield no
  // line.
  EXPECT_EQ(lines_of(run_tables()),
            (Strings{"[search] backfilled 2 discussion rows", "[search] backfilled 1 profile rows"}));
  // Taken after the last exec(), which locks the same database itself.
  std::lock_guard lock(db->lock);
  auto rows = db->conn.query<std::string>(
      "SELECT doc_type || '|' || title || '|' || body FROM doc_fts ORDER BY hash", {},
      [](const ds::sqlite::Statement& st) { return st.text(0); });
  ASSERT_TRUE(rows.has_value()) << rows.error().message();
  // A missing field must become an empty string: in SQL, joining a NULL with || makes the whole
  // result NULL, so these exact texts also show that neither column is NULL.
  EXPECT_EQ(*rows, (Strings{"discussion|Plans|For May", "discussion|Other|", "profile||away"}));
}

TEST_F(LocalTablesTest, TheFullTextExpressionJoinsTheFieldsAndTrims) {
  // Without fields the expression is the empty SQL string, which still fits where a column value
  // is expected.
  EXPECT_EQ(search::fts_text_expr({}), "''");
  EXPECT_EQ(search::fts_text_expr({"comment"}), "trim(coalesce(json_extract(content, '$.comment'), ''))");
  // The trim removes the joining space when a field is missing: with no "a" and "b" holding "x",
  // the joined text is " x" and the result "x".
  EXPECT_EQ(search::fts_text_expr({"a", "b"}),
            "trim(coalesce(json_extract(content, '$.a'), '') || ' ' || coalesce(json_extract(content, '$.b'), ''))");
}

// One mixed batch, one of cursors alone and two with a broken cursor go through the same handler.
// The recorder takes the place of the table renderer and shows what was passed on.
TEST_F(LocalTablesTest, ReadCursorsRenderIntoTheFlatTableAndTheRestGoesToTheTableRenderer) {
  run_tables();
  auto recorder = std::make_shared<ds::fakes::RecordingRenderHandler>();
  OstrelRenderHandler handler(recorder, db);
  const ds::Hash h1 = ds::Hash::of_bytes(cb::Bytes{1});
  const ds::Hash h2 = ds::Hash::of_bytes(cb::Bytes{2});
  const ds::RenderChange note = ds::RenderChange::Upsert{Value(Map{{"x", 1}}), h2, "note"};
  std::vector<ds::RenderChange> batch = {
      ds::RenderChange::Upsert{Value(Map{{"uid", Value(kAlice)},
                                         {"discussionHash", Value(cb::Bytes{9})},
                                         {"lastReadTime", 7},
                                         {"createdAt", 1.5e300}}),
                               h1, "readCursor"},
      note};
  ASSERT_TRUE(handler.render(batch).has_value());
  // The note alone is passed on; the cursor was taken out of the batch and written to the flat
  // table.
  EXPECT_EQ(recorder->changes(), (std::vector<ds::RenderChange>{note}));
  std::vector<FlatRow> rows = flat_rows();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].last_read, 7);
  // The createdAt of 1.5e300 is far beyond 64 bits and is stored as the largest integer instead of
  // failing the batch.
  EXPECT_EQ(rows[0].created_at, std::numeric_limits<std::int64_t>::max());

  // A removal names the type and the hash; the type sends it to the flat table and the hash picks
  // the row.
  std::vector<ds::RenderChange> removal = {ds::RenderChange::Delete{"readCursor", h1}};
  ASSERT_TRUE(handler.render(removal).has_value());
  EXPECT_TRUE(flat_rows().empty());
  EXPECT_EQ(recorder->batches().size(), 1u);  // a batch of cursors alone never reaches it

  // The cursor lacks lastReadTime as well, yet the error names uid, so uid is checked first; the
  // next batch, with a uid, shows that discussionHash comes second.
  std::vector<ds::RenderChange> broken = {
      ds::RenderChange::Upsert{Value(Map{{"discussionHash", Value(cb::Bytes{9})}}), h1, "readCursor"}, note};
  EXPECT_EQ(handler.render(broken), std::unexpected(std::string("readCursor render: missing uid")));
  broken[0] = ds::RenderChange::Upsert{Value(Map{{"uid", Value(kAlice)}}), h1, "readCursor"};
  EXPECT_EQ(handler.render(broken), std::unexpected(std::string("readCursor render: missing discussionHash")));
  // Still the one batch from the start: the valid note that shared a batch with a broken cursor
  // was not passed on either.
  EXPECT_EQ(recorder->batches().size(), 1u);
}

TEST(NumberField, PeerWrittenNumbersSaturate) {
  struct Case {
    const char* name;
    std::optional<Value> value;
    std::optional<std::int64_t> expected;
  };
  // Integers and floats differ at the edge: the integer 2^64 gives no value, while a float out of
  // range is clamped to the nearest 64-bit limit. Floats are cut towards zero, so -12.7 gives -12
  // and not -13, and text is not parsed even when it holds digits.
  const Case cases[] = {
      {"absent", std::nullopt, std::nullopt},
      {"integer", Value(42), 42},
      {"negative integer", Value(-3), -3},
      {"integer beyond 64 bits", Value(cb::i128(1) << 64), std::nullopt},
      {"float truncated", Value(12.7), 12},
      {"negative float truncated", Value(-12.7), -12},
      {"NaN", Value(std::nan("")), 0},
      {"huge float", Value(1e300), std::numeric_limits<std::int64_t>::max()},
      {"huge negative float", Value(-1e300), std::numeric_limits<std::int64_t>::min()},
      {"infinity", Value(std::numeric_limits<double>::infinity()), std::numeric_limits<std::int64_t>::max()},
      {"text", Value("5"), std::nullopt},
  };
  for (const Case& c : cases) {
    // An absent case is passed as a null pointer, the form in which a lookup reports a missing
    // field.
    EXPECT_EQ(render::number_field(c.value ? &*c.value : nullptr), c.expected) << c.name;
  }
}

TEST_F(LocalTablesTest, ARefusedTypeSchemaIsLoggedAndFailsTheRegistration) {
  // The type is taken already, so the store refuses the application's schema.
  ASSERT_TRUE(store->register_type("comment", ds::TypeConfig{}).has_value());
  // Only the store is set; the registration has to manage without the other services.
  auto services = std::make_shared<app_base::Services>();
  services->store = store;
  auto server = sdk::Server::create();
  auto bus = app_base::SignalBus::create();
  app_base::testing::ScopedEnv gatekeeper{"GATEKEEPER_SOCKET", nullptr};
  ::testing::internal::CaptureStderr();
  auto registered = register_app_endpoints(server, services, bus, db);
  const std::string log = ::testing::internal::GetCapturedStderr();
  ASSERT_FALSE(registered.has_value());
  EXPECT_TRUE(registered.error().starts_with("type schema comment refused: ")) << registered.error();
  EXPECT_TRUE(has_line_starting(log, "[schema] comment refused: ")) << log;
  // The others are all there, and so is every method.
  for (const std::string& type : kSchemaOrder) {
    if (type != "comment") {
      EXPECT_TRUE(store->get_schema(type)) << type;
    }
  }
  // The whole list and not a part of it: this server was created bare, so it has none of the
  // host's methods, and the transfer and lending methods are added by a later step of the
  // start-up.
  EXPECT_EQ(server->method_names(), kBackendMethods);
}

// A quon-core process of the test's own with its app socket.
class CoreStartTest : public StartTest {
 protected:
  void SetUp() override {
    StartTest::SetUp();
    // Created before the ASSERT below, since TearDown runs even when SetUp fails and calls stop()
    // through this pointer.
    core = std::make_unique<quon::testing::CoreProcess>(
        std::vector<std::string>{"-p", "0", "-b", "-l", "-n", "-t", "unix:" + socket.string()},
        (scratch / "core").string());
    // The test goes on only once the core has printed this line, so that the backend does not try
    // the socket too early.
    ASSERT_TRUE(core->wait_for("ICE off (-n)\n")) << core->output();
  }
  void TearDown() override { core->stop(); }

  fs::path socket = scratch / "core.sock";
  std::unique_ptr<quon::testing::CoreProcess> core;
};

TEST_F(CoreStartTest, AgainstARunningCoreTheNodeHoldsAnIdentityAndAnswersTheCoreBridge) {
  ::testing::internal::CaptureStderr();
  auto backend = setup_headless_named(state, app_base::SocketLink{socket, {"ostrel"}, true}, kApp);
  (void)::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(backend.has_value()) << backend.error();

  std::expected<node::HeldIdentity, std::string> held = std::unexpected(std::string("not tried"));
  // The identity comes from the core, and the link to it may not be up when the start returns, so
  // the call is repeated until it succeeds or two minutes have passed.
  ASSERT_TRUE(app_base::testing::eventually(
      [&] {
        held = node::ensure_identity(*backend->services, "alice");
        return held.has_value();
      },
      std::chrono::seconds(120)))
      << held.error();
  EXPECT_TRUE(held->created);
  // Another name does not make another identity: the one already held is returned, and created is
  // false.
  auto again = node::ensure_identity(*backend->services, "bob");
  ASSERT_TRUE(again.has_value()) << again.error();
  EXPECT_EQ(again->uid, held->uid);
  EXPECT_FALSE(again->created);

  Client client(backend->bridge->server());
  Value list = client.ok("identity.list", Value(Array{}));
  // Also guards the index 0 below.
  ASSERT_TRUE(list.is_array() && list.as_array().size() == 1) << cb::diagnostic(list);
  EXPECT_EQ(*field(list.as_array()[0], "uid"), Value(held->uid));

  ASSERT_TRUE(node::write_contact_card(*backend->services, held->uid, state).has_value());
  EXPECT_TRUE(fs::exists(state / node::kContactCardFile));
  backend->stop();
  // The handles stay readable after stop(); what must be gone is the connection to the core inside
  // them.
  EXPECT_FALSE(backend->services->app->app);
}


// The program ostrel-backend as a child process with its standard output
// collected; ended by the test by pid.
class BackendProcess {
 public:
  // Starts the program with its standard output on a pipe. The strings are put together before the
  // fork, and argv points into them.
  BackendProcess(const std::vector<std::string>& args, const fs::path& data_home) {
    int out[2];
    // With O_CLOEXEC neither end survives an exec, so a second program started meanwhile does not
    // keep this pipe open. The copy that dup2 makes as descriptor 1 does not inherit the flag and
    // stays.
    if (::pipe2(out, O_CLOEXEC) != 0) return;
    std::vector<std::string> text{OSTREL_BACKEND_EXE};
    text.insert(text.end(), args.begin(), args.end());
    pid_ = ::fork();
    // Runs in the child alone, so the environment of the test itself is untouched. If execv fails,
    // _exit ends the child without the exit handlers of the test program, and signal_and_wait
    // reports 127.
    if (pid_ == 0) {
      ::dup2(out[1], 1);
      ::setenv("XDG_DATA_HOME", data_home.c_str(), 1);
      ::setenv("QUON_KEYSTORE", "off", 1);
      ::unsetenv("GATEKEEPER_SOCKET");
      std::vector<char*> argv;
      for (std::string& a : text) argv.push_back(a.data());
      // execv finds the end of the arguments by this null pointer.
      argv.push_back(nullptr);
      ::execv(argv[0], argv.data());
      ::_exit(127);
    }
    ::close(out[1]);
    // The parent's copy of the writing end is closed just above; otherwise a read would never see
    // the end of the output after the child had gone.
    out_ = out[0];
  }
  ~BackendProcess() {
    // A negative status_ means that the child has not been collected, also after a timed-out
    // signal_and_wait. It is then killed and waited for, so that neither a process nor a zombie is
    // left. A collected pid is not signalled, as the system may have reused it.
    if (pid_ > 0 && status_ < 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (out_ >= 0) ::close(out_);
  }

  // Reads the output until it holds `text`; false at the deadline or its end.
  bool wait_for(const std::string& text, std::chrono::seconds limit = std::chrono::seconds(120)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    // Searches all the output so far, so a text that came in earlier is found without reading, and
    // one split over two reads is found as well.
    while (output_.find(text) == std::string::npos) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      pollfd p{out_, POLLIN, 0};
      // A timeout or an interrupted poll goes back to the deadline check, which decides whether to
      // go on.
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char buf[4096];
      const ssize_t n = ::read(out_, buf, sizeof buf);
      // Zero bytes mean that the writing end is closed, usually because the program has ended;
      // there is no point in waiting for the deadline.
      if (n <= 0) return false;
      output_.append(buf, static_cast<std::size_t>(n));
    }
    return true;
  }
  // Sends `sig` and waits for the exit status (-1 at the deadline).
  int signal_and_wait(int sig, std::chrono::seconds limit = std::chrono::seconds(120)) {
    ::kill(pid_, sig);
    const auto deadline = std::chrono::steady_clock::now() + limit;
    int status = 0;
    // With WNOHANG a result of 0 means that the child is still running.
    while (::waitpid(pid_, &status, WNOHANG) == 0) {
      // status_ stays negative here, which leaves the destructor to kill the child.
      if (std::chrono::steady_clock::now() >= deadline) return -1;
      // The rest of the output, which also paces this wait.
      pollfd p{out_, POLLIN, 0};
      // Waits at most 100 ms before the child is checked again. Reading on also keeps the program
      // from blocking on a full pipe while it stops.
      if (::poll(&p, 1, 100) > 0) {
        char buf[4096];
        const ssize_t n = ::read(out_, buf, sizeof buf);
        if (n > 0) output_.append(buf, static_cast<std::size_t>(n));
      }
    }
    status_ = status;
    // An exit code as it is, or 128 plus the signal, as shells report it: a child ended by
    // SIGKILL, 9, gives 137.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
  const std::string& output() const { return output_; }

 private:
  pid_t pid_ = -1;
  int out_ = -1;
  int status_ = -1;
  std::string output_;
};

TEST_F(CoreStartTest, TheProgramPrintsItsSocketAndIdentityAndStopsCleanlyOnInterrupt) {
  const fs::path node_state = scratch / "node";
  BackendProcess node({"--state-dir", node_state.string(), "--socket", socket.string(), "--name", "carol"}, scratch.path());
  // The card line is awaited first; the socket and identity lines checked below must have been
  // printed before it.
  ASSERT_TRUE(node.wait_for("ostrel-backend: contact card")) << node.output();
  EXPECT_NE(node.output().find("ostrel-backend: core socket " + socket.string() + "\n"), std::string::npos)
      << node.output();
  EXPECT_NE(node.output().find("ostrel-backend: identity carol "), std::string::npos) << node.output();
  // A second node on the same state directory ends at once.
  {
    BackendProcess second({"--state-dir", node_state.string(), "--socket", socket.string()}, scratch.path());
    // Signal 0 delivers nothing, so this only waits: the second program has to end by itself, with
    // exit code 1, while the first is still running.
    EXPECT_EQ(second.signal_and_wait(0), 1) << second.output();
    EXPECT_EQ(second.output().find("ostrel-backend: state directory"), std::string::npos) << second.output();
  }
  // Exit code 0 shows that the program handled the interrupt; had the signal ended it, the result
  // would be 128 + 2 = 130.
  EXPECT_EQ(node.signal_and_wait(SIGINT), 0) << node.output();
  // The last two lines, each a time stamp, the program and the message.
  const std::string& out = node.output();
  // Starts one before the final line feed, so it finds the one that ends the line before. For
  // "a\nb\n", of size 4, the search from 2 gives 1, and the last line starts at 2.
  const auto last = out.rfind('\n', out.size() - 2);
  const auto before = out.rfind('\n', last - 1);
  ASSERT_NE(before, std::string::npos) << out;
  EXPECT_TRUE(out.substr(last + 1).ends_with(" ostrel-backend: stopped\n")) << out;
  // The length last - before includes the line feed, which the expected ending has too.
  EXPECT_TRUE(out.substr(before + 1, last - before).ends_with(" ostrel-backend: stopping\n")) << out;
  EXPECT_EQ(out.substr(last + 1, 20).size(), 20u);
  // The line starts at last + 1, so last + 5 is its index 4, the dash after the year, and last +
  // 14 is its index 13, the colon after the hour.
  EXPECT_EQ(out[last + 5], '-') << out;  // "YYYY-MM-DD HH:MM:SS "
  EXPECT_EQ(out[last + 14], ':') << out;
  EXPECT_TRUE(fs::exists(node_state / node::kContactCardFile));
}

// Two nodes, each a quon-core process and a headless backend of its own,
// that become contacts through their cards.
class TwoNodesTest : public ::testing::Test {
 protected:
  // backend is declared after core, so it is destroyed first even if stop_both() was not reached.
  // It is empty while the node is stopped.
  struct Node {
    fs::path dir;
    std::unique_ptr<quon::testing::CoreProcess> core;
    std::optional<HeadlessBackend> backend;
    cb::Bytes uid;
  };

  void SetUp() override {
    (void)ds::Hash::of_bytes(cb::Bytes{});
    start_both();
  }

  // Each node's core and backend on its own state, both as at a first
  // start or again after stop_both().
  void start_both() {
    for (auto [node, name] : {std::pair{&a, "alice"}, std::pair{&b, "bob"}}) {
      // The same directory at each start, so a node started again finds its earlier state and
      // keeps its socket path.
      node->dir = scratch / name;
      const fs::path socket = node->dir / "core.sock";
      node->core = std::make_unique<quon::testing::CoreProcess>(
          std::vector<std::string>{"-p", "0", "-b", "-l", "-n", "-t", "unix:" + socket.string()},
          (node->dir / "core").string());
      ASSERT_TRUE(node->core->wait_for("ICE off (-n)\n")) << node->core->output();
      ::testing::internal::CaptureStderr();
      auto started = setup_headless_named(node->dir / "state", app_base::SocketLink{socket, {"ostrel"}, true}, kApp);
      (void)::testing::internal::GetCapturedStderr();
      ASSERT_TRUE(started.has_value()) << started.error();
      node->backend = std::move(*started);
      std::expected<node::HeldIdentity, std::string> held = std::unexpected(std::string("not tried"));
      // Retried because the link to the core may come up later than the start returns.
      ASSERT_TRUE(app_base::testing::eventually(
          [&] {
            held = node::ensure_identity(*node->backend->services, name);
            return held.has_value();
          },
          std::chrono::seconds(120)))
          << held.error();
      node->uid = held->uid;
      // Written at each start, not only the first, because a restarted core has a new port and the
      // other node learns of it from this card.
      auto card = node::write_contact_card(*node->backend->services, node->uid, node->dir / "state");
      ASSERT_TRUE(card.has_value()) << card.error();
    }
  }
  void stop_both() {
    // Each backend stops before the core it talks to. The checks let this run after a start that
    // failed halfway, or a second time from TearDown.
    for (Node* node : {&a, &b}) {
      if (node->backend) node->backend->stop();
      node->backend.reset();
      if (node->core) node->core->stop();
      node->core.reset();
    }
  }
  void TearDown() override { stop_both(); }

  // Each node makes the other its contact from its card and connects.
  void connect_both() {
    // Both directions are needed, and both cards must exist already, so this comes after
    // start_both() has finished for the two nodes.
    for (auto [self, other] : {std::pair{&a, &b}, std::pair{&b, &a}}) {
      auto connected = node::connect_to_card(*self->backend->services, self->uid, other->dir / "state");
      ASSERT_TRUE(connected.has_value()) << connected.error();
      EXPECT_EQ(connected->uid, other->uid);
    }
  }

  // Writes a note at a shared with b and waits until b's store has it.
  void note_reaches_b(const std::string& title) {
    // Each rendered change at b raises "document.changed" on its bus.
    struct Changes {
      std::mutex mutex;
      std::condition_variable cv;
      int count = 0;
    };
    // Shared with the listener, which is not removed from the bus and so may still be called after
    // this function has returned.
    auto changes = std::make_shared<Changes>();
    b.backend->bus->add_listener([changes](std::string_view name, std::span<const cb::Value>) {
      if (name != "document.changed") return;
      std::lock_guard lock(changes->mutex);
      ++changes->count;
      changes->cv.notify_all();
    });
    Client client(a.backend->bridge->server());
    const Value doc(Map{{"uid", Value(a.uid)},
                        {"time", 1'700'000'000'000},
                        {"title", title},
                        {"share", Map{{"users", Map{{common::hex_encode(b.uid), true}}}}},
                        {"write", Map{{"*", "any"}}}});
    Value added = client.ok("document.add", Value(Array{Value(a.uid), "note", doc}));
    ASSERT_TRUE(added.is_bytes()) << cb::diagnostic(added);
    const auto hash = ds::Hash::from_bytes(added.as_bytes());
    ASSERT_TRUE(hash.has_value());
    // Sync discovers only cards and public faces: bob follows the note's tree.
    auto followed = shared_state::add_pull_root(*b.backend->app_states, b.uid, added.as_bytes(), *b.backend->bus);
    ASSERT_TRUE(followed.has_value()) << followed.error().text;
    // One deadline for the whole wait, however many other changes arrive in between.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    std::unique_lock lock(changes->mutex);
    bool arrived = false;
    while (!arrived) {
      lock.unlock();
      auto got = b.backend->services->store->get(*hash);
      // Two levels: the lookup itself must succeed, and it must have found a document.
      arrived = got && got->has_value();
      lock.lock();
      if (arrived) break;
      const int seen = changes->count;
      if (!changes->cv.wait_until(lock, deadline, [&] { return changes->count > seen; })) break;
    }
    lock.unlock();
    ASSERT_TRUE(arrived) << "the note \"" << title << "\" never reached bob";
    auto got = b.backend->services->store->get(*hash);
    ASSERT_TRUE(got && got->has_value());
    const Value* stored_title = (*got)->value().find("title");
    ASSERT_NE(stored_title, nullptr);
    EXPECT_EQ(*stored_title, Value(title));
  }

  app_base::testing::ScopedEnv keystore{"QUON_KEYSTORE", "off"};
  app_base::testing::ScopedEnv gatekeeper{"GATEKEEPER_SOCKET", nullptr};
  app_base::testing::ScratchDir scratch;
  // Declared last, so the nodes are destroyed before the scratch directory and the environment
  // settings they rely on.
  Node a, b;
};

TEST_F(TwoNodesTest, ADocumentWrittenAtOneBackendReachesTheOther) {
  // An ASSERT inside a helper returns only from that helper; this wrapper ends the test as well,
  // before later steps run on a half-made setup.
  ASSERT_NO_FATAL_FAILURE(connect_both());
  ASSERT_NO_FATAL_FAILURE(note_reaches_b("hello"));
}

// A stopped backend's threads and tasks have ended and nothing of it holds
// its stores any more: once its handles go, its databases are closed, and a
// backend started at once over the same state opens them.
TEST_F(TwoNodesTest, AStoppedBackendLetsGoOfItsStoresAndStartsAgainAtOnce) {
  ASSERT_NO_FATAL_FAILURE(connect_both());
  ASSERT_NO_FATAL_FAILURE(note_reaches_b("hello"));
  // Weak pointers, taken while the backend runs, so that the test itself keeps none of the objects
  // alive.
  std::weak_ptr<app_base::Services> services = b.backend->services;
  std::weak_ptr<ds::DocumentStore> store = b.backend->services->store;
  std::weak_ptr<app_base::RenderedDb> rendered = b.backend->rendered;
  std::weak_ptr<sdk::SyncProgressStore> progress = b.backend->progress;
  std::weak_ptr<app_base::SignalBus> bus = b.backend->bus;
  b.backend->stop();
  b.backend.reset();
  // An expired pointer means that the last owner is gone. A thread, a task or a callback that
  // still held one of these would show here; the listener left by note_reaches_b holds only its
  // own counter, not the bus.
  EXPECT_TRUE(store.expired());
  EXPECT_TRUE(rendered.expired());
  EXPECT_TRUE(progress.expired());
  EXPECT_TRUE(services.expired());
  EXPECT_TRUE(bus.expired());

  // The core of this node was not stopped, so the new backend joins it over the same socket.
  auto again = setup_headless_named(b.dir / "state", app_base::SocketLink{b.dir / "core.sock", {"ostrel"}, true}, kApp);
  ASSERT_TRUE(again.has_value()) << again.error();
  // Kept in the node, so that TearDown stops this backend too.
  b.backend = std::move(*again);
}

// A restart gives both cores new ports; the contacts imported before are
// found again, their hosts updated from the new cards, and sync resumes.
TEST_F(TwoNodesTest, BothNodesRestartedConnectAgainAndANewDocumentArrives) {
  ASSERT_NO_FATAL_FAILURE(connect_both());
  ASSERT_NO_FATAL_FAILURE(note_reaches_b("before"));
  // Both nodes are down at the same time, so neither can carry a live connection over to the
  // second half.
  ASSERT_NO_FATAL_FAILURE(stop_both());
  ASSERT_NO_FATAL_FAILURE(start_both());
  ASSERT_NO_FATAL_FAILURE(connect_both());
  // The title is the one field the helper varies, and a new title makes this a new document, so
  // the wait cannot be met by the note that arrived before the restart.
  ASSERT_NO_FATAL_FAILURE(note_reaches_b("after"));
}

}  // namespace
}  // namespace ostrel_backend

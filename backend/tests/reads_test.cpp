// The read-side methods through the RPC server, over a real store whose
// renders go through the backend's render handler into rendered.db: read
// cursors with duplicates, marks that run ahead of their rows, a start-up
// that replaces a generic-shape cursor table, and SQL failures; playback
// positions and the posts and comments that hold their files; the
// subscription lists and checks; the video post pages; and temporal table
// names that try to reach past their identifier.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "app-base/render_notifier.h"
#include "app-base/start.h"
#include "app-base/tests/notify_fake.h"
#include "app-base/tests/rpc_client.h"
#include "app-base/tests/support.h"
#include "backend/gatekeeper.h"
#include "backend/lib/read_cursors.h"
#include "backend/local_tables.h"
#include "backend/notify.h"
#include "backend/register.h"
#include "backend/render.h"
#include "backend/rows.h"
#include "document-store/operators.h"
#include "document-store/sqlite/sqlite_persistence.h"
#include "document-store/store.h"
#include "document-store/testing/fake_signing.h"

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

const Bytes kAlice(32, 0xa1);
const Bytes kBob(32, 0xb2);
const Bytes kNobody(32, 0x0e);
constexpr std::uint64_t kU64Max = std::numeric_limits<std::uint64_t>::max();
constexpr std::uint64_t kTwoTo63 = std::uint64_t{1} << 63;

Bytes bytes_of(const ds::Hash& hash) { return Bytes(hash.bytes().begin(), hash.bytes().end()); }

// Write rules that let the author edit and anyone add the children used here.
Value open_rules() {
  const Value anyone = Map{{"$create", "any"}, {"*", "any"}};
  return Map{{"*", "uid"}, {"$delete", "uid"}, {"$child", Map{{"videoPost", anyone}, {"comment", anyone}}}};
}

Value member(const Bytes& uid) { return Map{{"userId", uid}, {"role", "member"}}; }

// The backend as start-up wires it, over ds.db with the fake signer: the
// store renders through the backend's handler (whose notification service
// is a fake) and the notifying wrapper; every method is registered.
class ReadsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    (void)ds::Hash::of_bytes(Bytes{});
    ds::sqlite::DbKey key{};
    key.fill(0x42);
    auto opened = app_base::open_rendered_db(scratch / "rendered.db", key);
    ASSERT_TRUE(opened.has_value()) << opened.error();
    db = opened->first;
    state = notify::create_state(nullptr, nullptr, db, fake.platform);
    RenderHooks hooks;
    hooks.notifier = [this] { return state; };
    handler = std::make_shared<OstrelRenderHandler>(opened->second, db, std::move(hooks));
    auto persistence = ds::sqlite::SqlitePersistence::open(scratch / "ds.db");
    ASSERT_TRUE(persistence.has_value()) << persistence.error().message();
    services->store = std::make_shared<ds::DocumentStore>(
        ds::DocumentStore(std::make_shared<ds::sqlite::SqlitePersistence>(std::move(*persistence)))
            .with_signer(std::make_shared<ds::fakes::FakeSigner>())
            .with_render_handler(std::make_shared<app_base::NotifyingRenderHandler>(handler, bus)));
    auto registered = register_app_endpoints(server, services, bus, db);
    ASSERT_TRUE(registered.has_value()) << registered.error();
    registration = std::move(*registered);
    client = std::make_unique<Client>(server);
    // Only the writers' own signal: the render notifier's timing is its own.
    bus->add_listener([this](std::string_view name, std::span<const Value>) {
      if (name == "peer.notify" && client) client->note_signal(name);
    });
  }
  void TearDown() override {
    if (registration.ask_listener) registration.ask_listener->stop();
    handler->stop();
  }

  // Writes a document through the store; `time` becomes its createdAt.
  Bytes put(std::string_view type, Map content, std::uint64_t time, const Bytes& author = kAlice) {
    content.emplace_back("uid", author);
    content.emplace_back("time", time);
    const bool has_rules = std::any_of(content.begin(), content.end(), [](const cb::Entry& e) {
      return e.first == Value("write");
    });
    if (!has_rules) content.emplace_back("write", open_rules());
    auto hash = services->store->insert(type, ds::Document(Value(std::move(content))), author);
    EXPECT_TRUE(hash.has_value()) << type << ": " << hash.error().message();
    return hash ? bytes_of(*hash) : Bytes{};
  }
  // A cursor document as a peer device of the same identity would write it.
  Bytes cursor(const Bytes& discussion, std::int64_t last_read, std::uint64_t time) {
    return put("readCursor",
               {{"discussionHash", discussion}, {"lastReadTime", last_read}, {"share", Map{{"self", true}}},
                {"write", Map{{"*", "uid"}}}},
               time);
  }
  // The identity's cursor documents in the store, as "lastReadTime" texts.
  Strings stored_cursors(const Bytes& discussion) {
    auto found = services->store->find(ds::Filter().eq("discussionHash", Value(discussion)));
    EXPECT_TRUE(found.has_value());
    Strings out;
    for (const auto& [hash, doc] : found.value_or(decltype(found)::value_type{})) {
      const Value* time = doc.doc.get("lastReadTime");
      out.push_back(time == nullptr ? "-" : cb::diagnostic(*time));
    }
    std::sort(out.begin(), out.end());
    return out;
  }
  // A row the store would not write (a broken text, a peer's old shape).
  void raw_row(std::string_view type, const Bytes& hash, std::string_view content) {
    std::lock_guard lock(db->lock);
    const sq::SqlValue params[] = {sq::Blob(hash.begin(), hash.end()), std::string(content)};
    auto done = db->conn.execute(
        fmt::format("INSERT OR REPLACE INTO \"{}\" (hash, content) VALUES (?, ?)", ds::render_sqlite::table_ident(type)),
        params);
    ASSERT_TRUE(done.has_value()) << done.error().message();
  }
  void exec(std::string_view sql) {
    std::lock_guard lock(db->lock);
    auto done = db->conn.execute_batch(sql);
    ASSERT_TRUE(done.has_value()) << done.error().message();
  }
  Strings texts(std::string_view sql) {
    std::lock_guard lock(db->lock);
    auto rows = db->conn.query<std::string>(sql, {}, [](const sq::Statement& st) { return st.text(0); });
    EXPECT_TRUE(rows.has_value()) << sql;
    return rows.value_or(Strings{});
  }

  Value ok(std::string_view op, Value args, Strings signals = {}) {
    return client->ok(op, std::move(args), std::move(signals));
  }
  std::string error(std::string_view op, Value args) { return client->error(op, std::move(args)); }

  // The values of one entry of every map of a reply list.
  static Strings column(const Value& list, std::string_view key) {
    Strings out;
    if (!list.is_array()) return {"not a list: " + cb::diagnostic(list)};
    for (const Value& item : list.as_array()) {
      const Value* v = field(item, key);
      out.push_back(v == nullptr ? "-" : (v->is_text() ? v->as_text() : cb::diagnostic(*v)));
    }
    return out;
  }

  app_base::testing::ScopedEnv gatekeeper{"GATEKEEPER_SOCKET", nullptr};
  app_base::testing::ScratchDir scratch;
  FakePlatform fake;
  std::shared_ptr<app_base::RenderedDb> db;
  std::shared_ptr<notify::NotifierState> state;
  std::shared_ptr<OstrelRenderHandler> handler;
  std::shared_ptr<app_base::Services> services = std::make_shared<app_base::Services>();
  std::shared_ptr<app_base::SignalBus> bus = app_base::SignalBus::create();
  std::shared_ptr<sdk::Server> server = sdk::Server::create();
  Registration registration;
  std::unique_ptr<Client> client;
};

// Two cursors of one discussion (another device's and this one's): the
// list and get report the newest, a mark behind it raises the older one
// silently, a mark past it moves both.
TEST_F(ReadsTest, DuplicateCursorsAnswerTheirNewestAndMarksBringTheOthersAlong) {
  const Bytes plans(32, 0xd1);
  cursor(plans, 5, 1000);
  const Bytes newer = cursor(plans, 9, 2000);
  EXPECT_EQ(ok("readCursor.list", Array{kAlice, "ignored"}),
            Value(Array{Map{{"hash", newer}, {"discussionHash", plans}, {"lastReadTime", 9}}}));
  EXPECT_EQ(ok("readCursor.get", Array{kAlice, plans}), Value(Map{{"hash", newer}, {"lastReadTime", 9}}));
  EXPECT_EQ(ok("readCursor.list", Array{kBob}), Value(Array{}));
  EXPECT_EQ(ok("readCursor.get", Array{kBob, plans}), Value(Map{{"lastReadTime", 0}}));

  struct Step {
    std::int64_t time;
    std::int64_t answer;
    Strings signals;
    Strings stored;
  };
  const Step steps[] = {
      {7, 9, {}, {"9", "9"}},                // behind: the older cursor comes up to 9, no signal
      {9, 9, {}, {"9", "9"}},                // equal: nothing to do
      {12, 12, {"peer.notify"}, {"12", "12"}},  // ahead: both move
  };
  for (const Step& step : steps) {
    EXPECT_EQ(ok("readCursor.mark", Array{kAlice, plans, step.time}, step.signals),
              Value(Map{{"lastReadTime", step.answer}}))
        << step.time;
    EXPECT_EQ(stored_cursors(plans), step.stored) << step.time;
  }
  EXPECT_EQ(texts("SELECT lastReadTime || '' FROM readCursor ORDER BY lastReadTime"), (Strings{"12", "12"}));
}

// A second mark whose first cursor has no row yet (its render has not come
// through) edits that cursor from the marks of this process.
TEST_F(ReadsTest, AQuickSecondMarkEditsTheFirstCursorEvenWithoutItsRow) {
  const Bytes plans(32, 0xd2);
  EXPECT_EQ(ok("readCursor.mark", Array{kAlice, plans, 100}, {"peer.notify"}), Value(Map{{"lastReadTime", 100}}));
  exec("DELETE FROM readCursor");
  EXPECT_EQ(ok("readCursor.mark", Array{kAlice, plans, 200}, {"peer.notify"}), Value(Map{{"lastReadTime", 200}}));
  EXPECT_EQ(stored_cursors(plans), Strings{"200"});
  // The edit rendered the row again; a mark behind it changes nothing.
  exec("DELETE FROM readCursor");
  EXPECT_EQ(ok("readCursor.mark", Array{kAlice, plans, 150}), Value(Map{{"lastReadTime", 200}}));
  EXPECT_EQ(stored_cursors(plans), Strings{"200"});
  // Another identity's mark of the same discussion is a cursor of its own.
  EXPECT_EQ(ok("readCursor.mark", Array{kBob, plans, 150}, {"peer.notify"}), Value(Map{{"lastReadTime", 150}}));
  EXPECT_EQ(stored_cursors(plans), (Strings{"150", "200"}));
}

// A start on a rendered.db whose readCursor table has the generic shape:
// the table is replaced and refilled from the store, the cursors answer as
// before, and a mark edits the stored cursor instead of making another.
TEST_F(ReadsTest, AfterTheGenericTableIsReplacedStoredCursorsAnswerAndMarksMakeNoSecondCursor) {
  const Bytes d1(32, 0xd1), d2(32, 0xd2);
  const Bytes c1 = cursor(d1, 5, 1000);
  const Bytes c2 = cursor(d2, 7, 2000);
  exec("DROP TABLE readCursor;"
       "CREATE TABLE readCursor (hash BLOB PRIMARY KEY, uid BLOB, luid BLOB, parent BLOB, createdAt INTEGER, "
       "updatedAt INTEGER, content TEXT NOT NULL);"
       "INSERT INTO readCursor (hash, content) VALUES (x'00', '{}');");

  // The next start: its tables, and methods whose process has made no marks.
  ::testing::internal::CaptureStderr();
  ensure_local_tables(*db, *services->store);
  const std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("[render] readCursor table in generic shape — dropping for flat re-render"), std::string::npos)
      << log;
  auto restarted = sdk::Server::create();
  read_cursors::register_endpoints(*restarted, db, services->store, bus);
  client.reset();
  client = std::make_unique<Client>(restarted);

  const Value listed = ok("readCursor.list", Array{kAlice});
  EXPECT_EQ(column(listed, "lastReadTime").size(), 2u);
  EXPECT_EQ(ok("readCursor.get", Array{kAlice, d1}), Value(Map{{"hash", c1}, {"lastReadTime", 5}}));
  EXPECT_EQ(ok("readCursor.get", Array{kAlice, d2}), Value(Map{{"hash", c2}, {"lastReadTime", 7}}));
  EXPECT_EQ(ok("readCursor.mark", Array{kAlice, d1, 6}, {"peer.notify"}), Value(Map{{"lastReadTime", 6}}));
  EXPECT_EQ(stored_cursors(d1), Strings{"6"});
  EXPECT_EQ(texts("SELECT count(*) || '' FROM readCursor"), Strings{"2"});
}

TEST_F(ReadsTest, ReadCursorMethodsAnswer500WithTheirNameOnAnSqlFailure) {
  exec("DROP TABLE readCursor");
  const Bytes plans(32, 0xd3);
  EXPECT_EQ(error("readCursor.list", Array{kAlice}), "500 readCursor.list: no such table: readCursor");
  EXPECT_EQ(error("readCursor.get", Array{kAlice, plans}), "500 readCursor.get: no such table: readCursor");
  EXPECT_EQ(error("readCursor.mark", Array{kAlice, plans, 1}), "500 readCursor.mark: no such table: readCursor");
  EXPECT_EQ(stored_cursors(plans), Strings{});
}

// Positions by file: the reply of every call, integers stored as floats,
// a set without a duration clearing an earlier one, keys as given.
TEST_F(ReadsTest, VideoProgressSetAndGetTable) {
  const std::string file = std::string(64, 'a');
  const std::string upper = std::string(64, 'A');
  struct Case {
    const char* name;
    const char* method;
    Value args;
    Value reply;
    std::string failure = {};
  };
  const Value null;
  const Case cases[] = {
      {"never set", "video.progress.get", Array{file}, 0.0},
      {"an integer is stored as a float", "video.progress.set", Array{file, 12}, null},
      {"read back", "video.progress.get", Array{file, "ignored"}, 12.0},
      {"with a duration", "video.progress.set", Array{file, 30.5, Map{{"duration", "long"}, {"duration", 600}}}, null},
      {"the same row", "video.progress.get", Array{file}, 30.5},
      {"the upper-case key is another row", "video.progress.set", Array{upper, 1}, null},
      {"read by its own key", "video.progress.get", Array{upper}, 1.0},
      {"the lower-case row is unchanged", "video.progress.get", Array{file}, 30.5},
      {"not an array", "video.progress.set", Value(file), null, "400 args must be array"},
      {"no hash", "video.progress.set", Array{}, null, "400 expected [hashHex: string, progress: number, opts?]"},
      {"hash as bytes", "video.progress.set", Array{Bytes(32, 1), 1}, null,
       "400 expected [hashHex: string, progress: number, opts?]"},
      {"no progress", "video.progress.set", Array{file}, null, "400 progress must be a number"},
      {"progress as text", "video.progress.set", Array{file, "5"}, null, "400 progress must be a number"},
      {"get without a hash", "video.progress.get", Array{}, null, "400 expected [hashHex: string]"},
      {"get with bytes", "video.progress.get", Array{Bytes(2, 1)}, null, "400 expected [hashHex: string]"},
      {"get of no array", "video.progress.get", Map{}, null, "400 args must be array"},
  };
  for (const Case& c : cases) {
    if (c.failure.empty()) {
      EXPECT_EQ(ok(c.method, c.args), c.reply) << c.name;
    } else {
      EXPECT_EQ(error(c.method, c.args), c.failure) << c.name;
    }
  }
  EXPECT_EQ(texts("SELECT hash || ' ' || progress || ' ' || ifnull(duration, 'NULL') FROM video_progress ORDER BY hash"),
            (Strings{upper + " 1.0 NULL", file + " 30.5 600.0"}));
  // A later set without the option stores no duration, over the earlier one.
  EXPECT_EQ(ok("video.progress.set", Array{file, 31, "not a map"}), null);
  EXPECT_EQ(texts(fmt::format("SELECT ifnull(duration, 'NULL') FROM video_progress WHERE hash = '{}'", file)),
            Strings{"NULL"});
}

// The list names each file after the video post or comment holding it, in
// the entry's fixed key order; rows at 0 and below never show; the limit.
TEST_F(ReadsTest, VideoProgressListNamesTheSourcesAndKeepsItsLimit) {
  const Bytes reel(32, 0xf1), song(32, 0xf2), clip(32, 0xf3), lost(32, 0xf4);
  const Bytes films = put("channel", {{"name", "Films"}}, 10);
  const Bytes post = put("videoPost",
                         {{"title", "Reel"},
                          {"description", "a reel"},
                          {"videoFile", Map{{"hash", reel}, {"name", "reel.mp4"}, {"type", "video/mp4"}}},
                          {"parent", films}},
                         20);
  const Bytes note = put("comment",
                         {{"comment", "listen"},
                          {"files", Array{Map{{"hash", song}, {"name", "song.mp3"}, {"type", "audio/mpeg"}},
                                          Map{{"hash", clip}, {"name", "clip.mov"}, {"type", "video/quicktime"}}}}},
                         30);
  const auto before = std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
  for (const auto& [file, progress] : std::vector<std::pair<Bytes, Value>>{
           {reel, 3}, {song, 4.5}, {clip, 6}, {lost, 7}, {Bytes(32, 0xf5), 0}, {Bytes(32, 0xf6), -2}}) {
    EXPECT_EQ(ok("video.progress.set", Array{hex_encode(file), progress, Map{{"duration", 90}}}), Value());
  }
  // The post's file in upper case: another key, which names no source.
  std::string shouted = hex_encode(reel);
  for (char& ch : shouted) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  EXPECT_EQ(ok("video.progress.set", Array{shouted, 1}), Value());
  const auto after = std::chrono::duration_cast<std::chrono::milliseconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
  const Value first = ok("video.progress.list", Array{});
  ASSERT_TRUE(first.is_array());
  ASSERT_EQ(first.as_array().size(), 5u) << cb::diagnostic(first);
  for (const Value& entry : first.as_array()) {
    const Value* at = field(entry, "updatedAt");
    ASSERT_TRUE(at && at->is_integer()) << cb::diagnostic(entry);
    EXPECT_GE(at->as_integer(), before);
    EXPECT_LE(at->as_integer(), after);
  }

  // Fixed times give a fixed order.
  exec(fmt::format("UPDATE video_progress SET updatedAt = CASE hash WHEN '{}' THEN 500 WHEN '{}' THEN 400 "
                   "WHEN '{}' THEN 300 WHEN '{}' THEN 200 ELSE 100 END",
                   hex_encode(reel), hex_encode(song), hex_encode(clip), hex_encode(lost)));
  const Value listed = ok("video.progress.list", Array{Map{{"other", 1}}});
  const std::vector<Value> expected = {
      Map{{"hash", hex_encode(reel)}, {"progress", 3.0}, {"duration", 90.0}, {"updatedAt", 500}, {"name", "Reel"},
          {"type", "video"}, {"parentHash", hex_encode(post)}, {"parentType", "videoPost"}},
      Map{{"hash", hex_encode(song)}, {"progress", 4.5}, {"duration", 90.0}, {"updatedAt", 400},
          {"name", "song.mp3"}, {"type", "audio"}, {"parentHash", hex_encode(note)}, {"parentType", "comment"}},
      Map{{"hash", hex_encode(clip)}, {"progress", 6.0}, {"duration", 90.0}, {"updatedAt", 300},
          {"name", "clip.mov"}, {"type", "video"}, {"parentHash", hex_encode(note)}, {"parentType", "comment"}},
      Map{{"hash", hex_encode(lost)}, {"progress", 7.0}, {"duration", 90.0}, {"updatedAt", 200}},
      Map{{"hash", shouted}, {"progress", 1.0}, {"updatedAt", 100}},
  };
  EXPECT_EQ(listed, Value(Array(expected.begin(), expected.end())));

  // The limit: more rows than the default, then each rule.
  for (int i = 0; i < 20; ++i) {
    exec(fmt::format("INSERT INTO video_progress VALUES ('extra{:02}', 1, NULL, {})", i, 50 - i));
  }
  struct Case {
    const char* name;
    Value args;
    std::size_t entries;
  };
  const Case cases[] = {
      {"no arguments", Value(), 20},
      {"an empty array", Array{}, 20},
      {"a limit as text", Array{Map{{"limit", "3"}}}, 20},
      {"the first numeric limit", Array{Map{{"limit", "3"}, {"limit", 3}, {"limit", 4}}}, 3},
      {"a float is truncated", Array{Map{{"limit", 2.9}}}, 2},
      {"a negative limit lists every row", Array{Map{{"limit", -1}}}, 25},
      {"limit 0", Array{Map{{"limit", 0}}}, 0},
      {"a limit beyond 64 bits saturates", Array{Map{{"limit", cb::i128(kU64Max) * 4}}}, 25},
      {"options not first", Array{5, Map{{"limit", 1}}}, 20},
  };
  for (const Case& c : cases) {
    const Value got = ok("video.progress.list", c.args);
    ASSERT_TRUE(got.is_array()) << c.name;
    EXPECT_EQ(got.as_array().size(), c.entries) << c.name;
  }

  // A lookup that fails fails the whole list: a peer's comment whose
  // attachment of the unnamed file has a number for a name.
  raw_row("comment", Bytes(32, 0xcc),
          fmt::format(R"({{"comment":"x","files":[{{"hash":{{"__buf":"{}"}},"name":5,"type":"audio/x"}}]}})",
                      hex_encode(lost)));
  const std::string failed = error("video.progress.list", Array{});
  EXPECT_TRUE(failed.starts_with("500 video.progress.list: ")) << failed;
  // A list whose files all belong to video posts never looks at the comments.
  EXPECT_EQ(column(ok("video.progress.list", Array{Map{{"limit", 1}}}), "name"), Strings{"Reel"});
}

TEST_F(ReadsTest, SubscriptionsListNewestFirstAndCheckOneChannel) {
  const Bytes c1(32, 0xc1), c2(32, 0xc2), c3(32, 0xc3);
  const Bytes s1 = put("subscription", {{"channelHash", c1}}, 100);
  put("subscription", {{"channelHash", c2}}, 300);
  put("subscription", {{"channelHash", c3}}, 200);
  const Bytes bobs = put("subscription", {{"channelHash", c1}}, 400, kBob);
  // A row that cannot be read back is left out of the list.
  raw_row("subscription", Bytes(32, 0x5b),
          fmt::format(R"({{"uid":{{"__buf":"{}"}},"createdAt":500,"bad":{{"__buf":"zz"}}}})", hex_encode(kAlice)));

  const Value mine = ok("subscription.list", Array{kAlice, "ignored"});
  EXPECT_EQ(column(mine, "channelHash"),
            (Strings{cb::diagnostic(Value(c2)), cb::diagnostic(Value(c3)), cb::diagnostic(Value(c1))}));
  ASSERT_FALSE(mine.as_array().empty());
  EXPECT_EQ(mine.as_array()[2].as_map().front(), cb::Entry(Value("hash"), Value(s1)));
  EXPECT_EQ(ok("subscription.list", Array{kNobody}), Value(Array{}));

  struct Case {
    const char* name;
    Value args;
    std::string expected;  // the reply in diagnostic form, or "code text"
  };
  const Case cases[] = {
      {"subscribed", Array{kAlice, c1}, cb::diagnostic(Value(Map{{"subscribed", true}, {"hash", s1}}))},
      {"another identity's", Array{kBob, c1, 5}, cb::diagnostic(Value(Map{{"subscribed", true}, {"hash", bobs}}))},
      {"not subscribed", Array{kBob, c2}, cb::diagnostic(Value(Map{{"subscribed", false}}))},
      {"list: not an array", Value(kAlice), "400 args must be array"},
      {"list: no uid", Array{}, "400 expected [uid: bytes]"},
      {"list: uid as text", Array{"alice"}, "400 expected [uid: bytes]"},
      {"check: not an array", Map{}, "400 args must be array"},
      {"check: one argument", Array{kAlice}, "400 expected [bytes, bytes]"},
      {"check: channel as text", Array{kAlice, "c1"}, "400 expected [bytes, bytes]"},
  };
  for (const Case& c : cases) {
    const std::string name = c.name;
    const char* method = name.starts_with("list") ? "subscription.list" : "subscription.check";
    if (c.expected.starts_with("400")) {
      EXPECT_EQ(error(method, c.args), c.expected) << c.name;
    } else {
      EXPECT_EQ(cb::diagnostic(ok(method, c.args)), c.expected) << c.name;
    }
  }
}

TEST_F(ReadsTest, VideoPostListPagesAllPostsOrOneChannelsNewestFirst) {
  const Bytes films = put("channel", {{"name", "Films"}, {"members", Array{member(kAlice)}}}, 10);
  const Bytes shorts = put("channel", {{"name", "Shorts"}}, 11);
  for (int i = 0; i < 55; ++i) {
    put("videoPost",
        {{"title", fmt::format("p{}", i)},
         {"description", "a post"},
         {"videoFile", Map{{"hash", Bytes(32, static_cast<std::uint8_t>(i))}, {"name", "v.mp4"}, {"type", "video/mp4"}}},
         {"parent", i % 5 == 0 ? shorts : films}},
        1000 + i);
  }
  struct Case {
    const char* name;
    Value args;
    std::size_t posts;
    Strings first_two;
  };
  const Case cases[] = {
      {"no arguments", Value(), 50, {"p54", "p53"}},
      {"an empty array", Array{}, 50, {"p54", "p53"}},
      {"a negative limit is the default", Array{Map{{"limit", -3}}}, 50, {"p54", "p53"}},
      {"the third and fourth newest", Array{Map{{"limit", 2}, {"skip", 2}}}, 2, {"p52", "p51"}},
      {"one channel", Array{Map{{"parent", shorts}}}, 11, {"p50", "p45"}},
      {"one channel, paged", Array{Map{{"parent", shorts}, {"limit", 2}, {"skip", 1}}}, 2, {"p45", "p40"}},
      {"a parent as text is passed over", Array{Map{{"parent", "x"}}}, 50, {"p54", "p53"}},
      {"the first parent holding bytes", Array{Map{{"parent", 7}, {"parent", shorts}, {"parent", films}}}, 11,
       {"p50", "p45"}},
      {"the largest limit means all", Array{Map{{"limit", kU64Max}}}, 55, {"p54", "p53"}},
      {"a skip of 2^63 skips all", Array{Map{{"skip", kTwoTo63}}}, 0, {}},
      {"the largest skip under a parent", Array{Map{{"parent", films}, {"skip", kU64Max}}}, 0, {}},
      {"options not first", Array{5, Map{{"limit", 1}}}, 50, {"p54", "p53"}},
      {"options not an array", Map{{"limit", 1}}, 50, {"p54", "p53"}},
  };
  for (const Case& c : cases) {
    const Strings titles = column(ok("videoPost.list", c.args), "title");
    EXPECT_EQ(titles.size(), c.posts) << c.name;
    EXPECT_EQ(Strings(titles.begin(), titles.begin() + std::min<std::size_t>(2, titles.size())), c.first_two)
        << c.name;
  }
  // The newest row cannot be read back: left out, the page is one short.
  raw_row("videoPost", Bytes(32, 0x9b), R"({"title":"broken","createdAt":9000,"bad":{"__buf":"zz"}})");
  EXPECT_EQ(column(ok("videoPost.list", Array{Map{{"limit", 3}}}), "title"), (Strings{"p54", "p53"}));
  const Value one = ok("videoPost.list", Array{Map{{"limit", 1}, {"skip", 1}}});
  ASSERT_EQ(one.as_array().size(), 1u);
  EXPECT_EQ(one.as_array()[0].as_map().front().first, Value("hash"));
}

// Only the table's identifier reaches the statement: a name that tries to
// end it or add a statement reads a table of that escaped name, which does
// not exist, and the real table is untouched.
TEST_F(ReadsTest, TemporalTableNamesNeverReachPastTheirIdentifier) {
  const Bytes plans = put("discussion", {{"name", "Plans"}, {"members", Array{member(kAlice), member(kBob)}}}, 1000);
  const Value members = ok("schema.temporal", Array{"discussion_members", plans});
  ASSERT_EQ(members.as_array().size(), 2u) << cb::diagnostic(members);
  for (const char* name : {"discussion_members\" WHERE 1 = 1 --", "discussion_members; DROP TABLE discussion_members",
                           "discussion_members' OR '1' = '1", "sqlite_master", "readCursor"}) {
    EXPECT_EQ(ok("schema.temporal", Array{name, plans}), Value(Array{})) << name;
  }
  EXPECT_EQ(ok("schema.temporal", Array{"discussion_members", plans}), members);
  EXPECT_EQ(ok("discussion.members", Array{plans}), members);
}

}  // namespace
}  // namespace ostrel_backend

// The document queries through the RPC server, over a rendered database
// that the real store and table renderer fill: argument errors, the
// reply maps, the orders and filters of each list, paging, the comment
// tree's levels, the query plan of a discussion's comments, and the
// temporal rows.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "app-base/start.h"
#include "app-base/tests/rpc_client.h"
#include "app-base/tests/support.h"
#include "backend/gatekeeper.h"
#include "backend/queries/comment_tree.h"
#include "backend/local_tables.h"
#include "backend/queries/conventions.h"
#include "backend/queries/discussions.h"
#include "backend/register.h"
#include "backend/rows.h"
#include "document-store/internal/json.h"
#include "document-store/operators.h"
#include "document-store/sqlite/sqlite_persistence.h"
#include "document-store/store.h"
#include "document-store/testing/fake_signing.h"

namespace ostrel_backend {
namespace {

namespace cb = common::cbor;
namespace ds = document_store;
using app_base::testing::Client;
using app_base::testing::field;
using cb::Array;
using cb::Bytes;
using cb::Map;
using cb::Value;
using Strings = std::vector<std::string>;

// The three ids are 32 bytes each, one byte repeated, so they are easy to tell apart in a failure
// message. kNobody stands in for an id that no document or member list carries.
const Bytes kAlice(32, 0xa1);
const Bytes kBob(32, 0xb2);
const Bytes kNobody(32, 0x0e);
constexpr std::uint64_t kU64Max = std::numeric_limits<std::uint64_t>::max();
// One past the largest signed 64-bit value, so it is the first count that no longer fits an SQLite
// integer.
constexpr std::uint64_t kTwoTo63 = std::uint64_t{1} << 63;

// Copies a store hash into plain bytes, the form that arguments, parents and reply entries are
// compared in.
Bytes bytes_of(const ds::Hash& hash) { return Bytes(hash.bytes().begin(), hash.bytes().end()); }

// Builds one entry of a "members" list. The lists find a member by the bytes under "userId"; the
// role is only carried along.
Value member(const Bytes& uid, const char* role = "member") { return Map{{"userId", uid}, {"role", role}}; }

// Write rules that let the author edit and anyone add the children used here.
Value open_rules() {
  // One rule shared by all the child types below. Without it, a document written by Bob under
  // Alice's would depend on who the author is.
  const Value anyone = Map{{"$create", "any"}, {"*", "any"}};
  return Map{{"*", "uid"},
             {"$delete", "uid"},
             {"$child", Map{{"comment", anyone}, {"discussion", anyone}, {"album", anyone},
                            {"playlist", anyone}, {"presentation", anyone}}}};
}

// Each test gets a fresh fixture, so no rows pass from one test to the next. Writes go in through
// put and set_at, which run the store and its render handler, or through raw_row and exec, which
// touch the rendered tables directly. Reads come back through the client and the registered server
// methods, so a test covers the whole path from a document to its reply.
class QueriesTest : public ::testing::Test {
 protected:
  // The rendered database has to be opened first, because it yields the render handler that the
  // store is built with. The store must then be in the services before the endpoints are
  // registered, and the client comes last. A failed ASSERT here ends the setup, and gtest skips
  // the test body.
  void SetUp() override {
    (void)ds::Hash::of_bytes(Bytes{});
    ds::sqlite::DbKey key{};
    key.fill(0x42);
    // On success this is a pair: the database that the queries read, and the handler that turns
    // stored documents into its rows.
    auto opened = app_base::open_rendered_db(scratch / "rendered.db", key);
    ASSERT_TRUE(opened.has_value()) << opened.error();
    db = opened->first;
    auto persistence = ds::sqlite::SqlitePersistence::open(scratch / "ds.db");
    ASSERT_TRUE(persistence.has_value()) << persistence.error().message();
    // The store keeps its documents in a file of its own, ds.db, apart from the rendered tables.
    // The render handler is the only link between the two; without it put would succeed and the
    // lists would stay empty.
    services->store = std::make_shared<ds::DocumentStore>(
        ds::DocumentStore(std::make_shared<ds::sqlite::SqlitePersistence>(std::move(*persistence)))
            .with_signer(std::make_shared<ds::fakes::FakeSigner>())
            .with_render_handler(opened->second));
    auto registered = register_app_endpoints(server, services, bus, db);
    ASSERT_TRUE(registered.has_value()) << registered.error();
    registration = std::move(*registered);
    client = std::make_unique<Client>(server);
  }
  void TearDown() override {
    // gtest runs the teardown even when the setup failed, and then the registration is still
    // default-made, so the listener has to be tested before it is stopped.
    if (registration.ask_listener) registration.ask_listener->stop();
  }

  // Writes a document through the store; `time` becomes its createdAt.
  Bytes put(std::string_view type, Map content, std::uint64_t time, const Bytes& author = kAlice) {
    // The author, time and rules are appended to the caller's entries, so a test names only the
    // fields it is about and must not pass these three itself.
    content.emplace_back("uid", author);
    content.emplace_back("time", time);
    content.emplace_back("write", open_rules());
    auto hash = services->store->insert(type, ds::Document(Value(std::move(content))), author);
    // EXPECT is used because the ASSERT macros return nothing and so cannot stand in a function
    // with a result. On failure the test is marked failed and goes on with empty bytes.
    EXPECT_TRUE(hash.has_value()) << type << ": " << hash.error().message();
    return hash ? bytes_of(*hash) : Bytes{};
  }
  // Sets one entry of a document through the store, as `author`, at `time`.
  void set_at(const Bytes& hash, std::string_view key, Value value, std::uint64_t time, const Bytes& author = kAlice) {
    // Wraps the entry as {"$set": {key: value}}, the update form that replaces the whole value.
    // Setting "members" therefore gives the full new list, not an addition to it.
    auto update = ds::Update::from_cbor_map(Value(Map{{"$set", Map{{key, std::move(value)}}}}));
    ASSERT_TRUE(update.has_value());
    // Filtering on the hash limits the edit to that one document. The given time is the moment of
    // the edit, which the temporal test reads back as removedAt. The author must satisfy the write
    // rules, so a document made by Bob is edited as Bob.
    auto edited = services->store->edit_at(ds::Filter().eq("hash", Value(hash)), *update, author, time);
    ASSERT_TRUE(edited.has_value()) << edited.error().message();
  }
  // A row the store would not write (a peer's old shape, a broken text).
  void raw_row(std::string_view table, const Bytes& hash, std::string_view content) {
    // The connection is shared with the server's methods and the render handler, so direct
    // statements take its lock. It is released when the helper returns, before the test makes its
    // next call.
    std::lock_guard lock(db->lock);
    // The order matches the two placeholders: the hash as a blob, then the content as text.
    // Nothing parses the content here, which is what lets a test store broken JSON.
    const ds::sqlite::SqlValue params[] = {ds::sqlite::Blob(hash.begin(), hash.end()), std::string(content)};
    // A table name cannot be bound as a parameter, so it is written into the text in quotes. OR
    // REPLACE lets a test overwrite a row by giving the same hash again, as is done with the
    // broken profile and the renamed workspace.
    auto done = db->conn.execute(fmt::format("INSERT OR REPLACE INTO \"{}\" (hash, content) VALUES (?, ?)", table),
                                 params);
    ASSERT_TRUE(done.has_value()) << done.error().message();
  }
  // Takes a batch, so one call may hold several statements separated by semicolons. It goes past
  // the store, so only the database's own triggers see the change.
  void exec(std::string_view sql) {
    std::lock_guard lock(db->lock);
    auto done = db->conn.execute_batch(sql);
    ASSERT_TRUE(done.has_value()) << done.error().message();
  }

  // The reply of a call that is expected to succeed; its counterpart below gives a failure as one
  // text, the code and then the message, such as "404 Discussion not found".
  Value ok(std::string_view op, Value args) { return client->ok(op, std::move(args)); }
  std::string error(std::string_view op, Value args) { return client->error(op, std::move(args)); }

  // The values of one entry of every map of a reply list, as diagnostics.
  static Strings column(const Value& list, std::string_view key) {
    // Text values are given bare and others as diagnostics, so the number 4000 becomes "4000". A
    // map without the entry gives "-", which keeps the positions lined up with the list.
    Strings out;
    // A reply of the wrong shape becomes a single odd string, so the comparison fails and prints
    // the reply instead of reading a value that is no array.
    if (!list.is_array()) return {"not a list: " + cb::diagnostic(list)};
    for (const Value& item : list.as_array()) {
      const Value* v = field(item, key);
      out.push_back(v == nullptr ? "-" : (v->is_text() ? v->as_text() : cb::diagnostic(*v)));
    }
    return out;
  }
  // The keys of a map, in order.
  static Strings keys(const Value& map) {
    // A map is a sequence of entries that keeps its order and may repeat a key, so tests use this
    // to check where an entry stands and how often it occurs.
    Strings out;
    for (const auto& [k, v] : map.as_map()) out.push_back(k.is_text() ? k.as_text() : cb::diagnostic(k));
    return out;
  }

  // Members are built in this order and destroyed in reverse. The environment setting is therefore
  // in place before anything below it exists, and the scratch directory outlives the fixture's
  // handles on the databases inside it.
  app_base::testing::ScopedEnv gatekeeper{"GATEKEEPER_SOCKET", nullptr};
  app_base::testing::ScratchDir scratch;
  std::shared_ptr<app_base::RenderedDb> db;
  std::shared_ptr<app_base::Services> services = std::make_shared<app_base::Services>();
  std::shared_ptr<app_base::SignalBus> bus = app_base::SignalBus::create();
  std::shared_ptr<sdk::Server> server = sdk::Server::create();
  // Filled at the end of the setup. Teardown stops its listener while the server, bus and database
  // are still alive.
  Registration registration;
  std::unique_ptr<Client> client;
};

TEST_F(QueriesTest, ArgumentErrorsAnswerTheirFixedTexts) {
  struct Case {
    const char* method;
    Value args;
    std::string expected;
  };
  // The same text answers for several methods, even where the argument is a document's hash, as
  // for discussion.get and discussion.members.
  const std::string kUid = "400 expected [uid: bytes]";
  const std::string kArray = "400 args must be array";
  // The checks run from the outside in: first that the arguments are an array, then each place in
  // turn. Two byte strings given to schema.temporal thus fail on the table name, while a good
  // table name alone fails on "arg 1". The lists need the uid even when a parent option is given.
  // comment.tree answers a bad first argument with 500, not 400.
  const Case cases[] = {
      {"profile.get", Value("x"), kArray},
      {"profile.get", Array{}, kUid},
      {"profile.get", Array{"text"}, kUid},
      {"discussion.get", Map{}, kArray},
      {"discussion.get", Array{1}, kUid},
      {"discussion.get", Array{kNobody}, "404 Discussion not found"},
      {"discussion.getByParent", Array{}, kUid},
      {"discussion.getByParent", Array{Value(kNobody)}, "404 Discussion not found"},
      {"discussion.list", Value(), kArray},
      {"discussion.list", Array{Value(), Map{{"parent", kNobody}}}, kUid},
      {"comment.tree", Value("x"), kArray},
      {"comment.tree", Array{"text"}, "500 first arg must be bytes or null"},
      {"comment.tree", Array{5, Map{{"parent", kNobody}}}, "500 first arg must be bytes or null"},
      {"album.list", Map{}, kArray},
      {"playlist.list", Array{}, kUid},
      {"presentation.list", Array{"x", kAlice}, kUid},
      {"schema.temporal", Value("x"), kArray},
      {"schema.temporal", Array{}, "400 expected [table: string, docHash: bytes]"},
      {"schema.temporal", Array{kAlice, kAlice}, "400 expected [table: string, docHash: bytes]"},
      {"schema.temporal", Array{"discussion_members"}, "400 expected docHash: bytes at arg 1"},
      {"schema.temporal", Array{"discussion_members", "x"}, "400 expected docHash: bytes at arg 1"},
      {"discussion.members", Value(5), kArray},
      {"discussion.members", Array{}, kUid},
  };
  // The loop goes on after a mismatch, so the method and its arguments are printed to tell which
  // row failed.
  for (const Case& c : cases) {
    EXPECT_EQ(error(c.method, c.args), c.expected) << c.method << " " << cb::diagnostic(c.args);
  }
}

TEST(QueryConventions, TwoByteArgumentsTakeTheFirstTwoByteStrings) {
  // The two differ in length and content, so a result with the two swapped would be noticed.
  // Neither is 32 bytes long, so the helper does not check for the length of a hash.
  const Bytes a(2, 0x01), b(3, 0x02);
  struct Case {
    const char* name;
    Value args;
    std::string expected;  // "error text" or "ok"
  };
  // Both leading places must hold bytes, and either failure gives the same text. A third argument
  // is passed over.
  const Case cases[] = {
      {"not an array", Map{}, "args must be array"},
      {"empty", Array{}, "expected [bytes, bytes]"},
      {"one", Array{a}, "expected [bytes, bytes]"},
      {"second not bytes", Array{a, "x"}, "expected [bytes, bytes]"},
      {"first not bytes", Array{"x", b}, "expected [bytes, bytes]"},
      {"three", Array{a, b, Bytes(1, 0x09)}, "ok"},
  };
  for (const Case& c : cases) {
    auto got = two_byte_args(c.args);
    EXPECT_EQ(got ? "ok" : got.error(), c.expected) << c.name;
    // The value may only be read on success; on an unexpected error the comparison above has
    // already reported it.
    if (got) {
      EXPECT_EQ(*got, std::pair(a, b)) << c.name;
    }
  }
}

TEST(QueryConventions, SetCborEntryReplacesInPlaceOrAppends) {
  // The key "b" occurs twice. Setting it to 9 changes only the first occurrence, so the later 3
  // stays, and "c", which is absent, goes to the end.
  Map entries{{"a", 1}, {"b", 2}, {"b", 3}};
  set_cbor_entry(entries, "b", Value(9));
  set_cbor_entry(entries, "c", Value(4));
  EXPECT_EQ(Value(entries), Value(Map{{"a", 1}, {"b", 9}, {"b", 3}, {"c", 4}}));
}

// Defaults, out-of-range and non-integer values, repeated keys, huge values
// and limit 0, for the options map of the plain lists and of comment.tree.
TEST(QueryConventions, PagingOptionsTable) {
  struct Case {
    const char* name;
    Map options;
    Paging lists;    // paging_options (defaults skip 0, limit 50)
    Paging comments;  // comment.tree (defaults skip 0, limit 100)
  };
  // Two kinds of bad value behave differently. An integer out of range puts the default back, so
  // skip 3 followed by -1 ends at 0. A value that is no integer is passed over, so limit 7
  // followed by the text "9" stays 7. Otherwise the later of two entries wins. The last row adds
  // one in 128 bits, since in 64 bits the sum would wrap to 0 and test a plain limit of 0.
  const Case cases[] = {
      {"empty map", {}, {0, 50}, {0, 100}},
      {"limit and skip", {{"limit", 2}, {"skip", 1}}, {1, 2}, {1, 2}},
      {"limit 0", {{"limit", 0}}, {0, 0}, {0, 0}},
      {"negative limit", {{"limit", -5}}, {0, 50}, {0, 100}},
      {"negative skip after a good one", {{"skip", 3}, {"skip", -1}}, {0, 50}, {0, 100}},
      {"limit as text ignored", {{"limit", 7}, {"limit", "9"}}, {0, 7}, {0, 7}},
      {"limit as float ignored", {{"limit", 2.5}}, {0, 50}, {0, 100}},
      {"repeated limit, later wins", {{"limit", 4}, {"limit", 6}}, {0, 6}, {0, 6}},
      {"non-text key ignored", {{Value(1), 3}}, {0, 50}, {0, 100}},
      {"largest values", {{"limit", kU64Max}, {"skip", kU64Max}}, {kU64Max, kU64Max}, {kU64Max, kU64Max}},
      {"beyond 64 bits", {{"limit", cb::i128(kU64Max) + 1}}, {0, 50}, {0, 100}},
  };
  for (const Case& c : cases) {
    // paging_options is given the whole argument array and looks for the map in first place, while
    // comment_tree_options is given the map itself.
    EXPECT_EQ(paging_options(Array{c.options}), c.lists) << c.name;
    EXPECT_EQ(comment_tree_options(c.options).paging, c.comments) << c.name;
  }
  // Only an options map in first place counts.
  for (const Value& args : {Value(), Value("x"), Value(Array{}), Value(Array{5, Map{{"limit", 1}}})}) {
    EXPECT_EQ(paging_options(args), (Paging{0, 50})) << cb::diagnostic(args);
  }
}

TEST(QueryConventions, CountsAreClampedToTheSigned64BitMaximumWhenBound) {
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  // Counts arrive as unsigned 64-bit values, but SQLite binds signed ones.
  EXPECT_EQ(bound_count(0), ds::sqlite::SqlValue(std::int64_t{0}));
  EXPECT_EQ(bound_count(50), ds::sqlite::SqlValue(std::int64_t{50}));
  // The largest count that fits goes through unchanged; from 2^63 on, the same maximum is bound. A
  // plain conversion would give a negative number, which SQLite takes as no limit for LIMIT and as
  // zero for OFFSET, so a huge skip would return everything.
  EXPECT_EQ(bound_count(kTwoTo63 - 1), ds::sqlite::SqlValue(kMax));
  EXPECT_EQ(bound_count(kTwoTo63), ds::sqlite::SqlValue(kMax));
  EXPECT_EQ(bound_count(kU64Max), ds::sqlite::SqlValue(kMax));
}

TEST(QueryConventions, CommentTreeOptionsTable) {
  struct Case {
    const char* name;
    Map options;
    // An empty optional means that the query has no bound on that side.
    std::optional<std::int64_t> before, after;
    bool ascending;
  };
  // Only the whole word "asc", in any case, sorts upwards. Any other text, the empty one included,
  // goes back to newest first, while a number leaves the earlier choice. Bounds follow the same
  // pattern: 1000.5 is passed over, but 2^63, an integer too large for the signed type, clears the
  // 7 set before it.
  const Case cases[] = {
      {"defaults", {}, {}, {}, false},
      {"asc", {{"sortOrder", "asc"}}, {}, {}, true},
      {"ASC", {{"sortOrder", "ASC"}}, {}, {}, true},
      {"mixed case", {{"sortOrder", "aSc"}}, {}, {}, true},
      {"the full word", {{"sortOrder", "ascending"}}, {}, {}, false},
      {"empty text", {{"sortOrder", "asc"}, {"sortOrder", ""}}, {}, {}, false},
      {"a number leaves it", {{"sortOrder", "asc"}, {"sortOrder", 1}}, {}, {}, true},
      {"bounds", {{"before", 1000}, {"after", 500}}, 1000, 500, false},
      {"float bound ignored", {{"before", 1000.5}}, {}, {}, false},
      {"bound beyond 64 bits clears", {{"before", 7}, {"before", cb::i128(kTwoTo63)}}, {}, {}, false},
      {"negative bound", {{"after", -3}}, {}, -3, false},
  };
  for (const Case& c : cases) {
    const CommentTreeOptions got = comment_tree_options(c.options);
    EXPECT_EQ(got.before, c.before) << c.name;
    EXPECT_EQ(got.after, c.after) << c.name;
    EXPECT_EQ(got.ascending, c.ascending) << c.name;
  }
  // The bounds are written into the text, the before bound first.
  const std::string sql = comment_tree_sql(CommentLevel::Root, comment_tree_options(Map{{"after", 500}, {"before", 1000}}));
  // The options name "after" first, yet the text has "before" first, so the statement's shape does
  // not depend on the caller's order. Being signed integers by then, the bounds can be written
  // into the text, and the number of bound parameters stays the same with or without them.
  const auto before = sql.find("< 1000"), after = sql.find("> 500");
  ASSERT_NE(before, std::string::npos) << sql;
  ASSERT_NE(after, std::string::npos) << sql;
  EXPECT_LT(before, after);
  // The exact expression matters: SQLite uses an index on an expression only where the query
  // writes the same expression.
  EXPECT_NE(sql.find("ORDER BY json_extract(content, '$.createdAt') DESC"), std::string::npos) << sql;
}

TEST_F(QueriesTest, ProfilesAnswerTheRowHashFirstAndKeepTheirOwnEntries) {
  // The hash that the store returned is what the reply must carry as its first entry.
  const Bytes ann = put("profile", {{"alias", "Ann"}}, 1000);
  // A peer's profile that carries its own "hash" entry.
  const Bytes own(32, 0x77);
  // In the rendered JSON a byte string is an object with its hex under "__buf"; the doubled braces
  // are fmt's way to write single ones.
  raw_row("profile", own, fmt::format(R"({{"hash":"mine","uid":{{"__buf":"{}"}}}})", hex_encode(kBob)));

  const Value got = ok("profile.get", Array{kAlice, "ignored"});
  ASSERT_TRUE(got.is_map()) << cb::diagnostic(got);
  // Compares the first entry itself, since a lookup by key would not show where it stands.
  EXPECT_EQ(got.as_map().front(), cb::Entry(Value("hash"), Value(ann)));
  EXPECT_EQ(*field(got, "alias"), Value("Ann"));

  const Value bob = ok("profile.get", Array{kBob});
  // The row's hash is put in front and the content's own "hash" is kept behind it, so the reply
  // has that key twice, with different values.
  EXPECT_EQ(bob, Value(Map{{"hash", own}, {"hash", "mine"}, {"uid", kBob}}));
  // An unknown user gives null, not an error, unlike discussion.get, which answers 404.
  EXPECT_EQ(ok("profile.get", Array{kNobody}), Value());

  // The list ignores its arguments; an unparsable row is left out, and a
  // content that is no map gives the hash alone.
  raw_row("profile", Bytes(32, 0x78), "{not json");
  // Valid JSON, but an array, so there are no entries to add to the hash.
  raw_row("profile", Bytes(32, 0x7a), "[1,2]");
  const Value list = ok("profile.list", Array{1, 2});
  // Four rows are stored: Ann's, Bob's, the broken one and the array. The broken one drops out,
  // which leaves three.
  ASSERT_EQ(list.as_array().size(), 3u) << cb::diagnostic(list);
  EXPECT_EQ(list.as_array()[2], Value(Map{{"hash", Bytes(32, 0x7a)}}));

  // A single profile that does not decode is an error. (Text that is not
  // JSON at all fails the filtered statement itself, so it goes first.)
  raw_row("profile", Bytes(32, 0x78), "{}");
  // The row is valid JSON with a uid that the filter finds, but "zz" is not hex, so it fails only
  // when the content is decoded.
  raw_row("profile", Bytes(32, 0x79),
          fmt::format(R"({{"uid":{{"__buf":"{}"}},"avatar":{{"__buf":"zz"}}}})", hex_encode(kNobody)));
  // Only the start is compared, because the rest is the decoder's own wording.
  EXPECT_TRUE(error("profile.get", Array{kNobody}).starts_with("500 decode: ")) << error("profile.get", Array{kNobody});
}

TEST_F(QueriesTest, DiscussionListOrdersByNewestActivityWithWorkspaceNamesForKnownWorkspaces) {
  // A workspace and a channel can both be a discussion's parent, but only the workspace gives the
  // reply a workspaceName.
  const Bytes team = put("workspace", {{"name", "Team"}}, 10);
  const Bytes channel = put("channel", {{"name", "Films"}}, 20);
  const Bytes d1 = put("discussion", {{"name", "D1"}, {"members", Array{member(kAlice)}}}, 1000);
  const Bytes d2 = put("discussion", {{"name", "D2"}, {"members", Array{member(kAlice)}}, {"parent", team}}, 2000);
  const Bytes d3 = put("discussion", {{"name", "D3"}, {"members", Array{member(kAlice), member(kBob)}},
                                      {"parent", channel}},
                       3000);
  // The newest discussion of all, under Alice's workspace but without her as a member, so it must
  // be missing from her list.
  put("discussion", {{"name", "Bob's"}, {"members", Array{member(kBob)}}, {"parent", team}}, 5000, kBob);
  // A peer's discussion without createdAt, and one keeping its own latestMessageTime.
  raw_row("discussion", Bytes(32, 0xd4),
          fmt::format(R"({{"name":"D4","members":[{{"userId":{{"__buf":"{}"}}}}]}})", hex_encode(kAlice)));
  // Its own latestMessageTime of 7 is far below its createdAt, which shows that the one is
  // reported and the other is sorted by.
  raw_row("discussion", Bytes(32, 0xd5),
          fmt::format(R"({{"name":"D5","createdAt":2500,"latestMessageTime":7,"members":[{{"userId":{{"__buf":"{}"}}}}]}})",
                      hex_encode(kAlice)));
  // A newer comment lifts D1 above everything else.
  put("comment", {{"comment", "hi"}, {"parent", d1}}, 4000);
  // Written after the comment at 4000 but dated 1500, so the newest time has to count and not the
  // last write.
  put("comment", {{"comment", "older"}, {"parent", d1}}, 1500);

  const Value all = ok("discussion.list", Array{kAlice});
  // D1 sorts at 4000 by its comment, D3 at 3000, D5 at 2500 and D2 at 2000 by createdAt, and D4,
  // which has no time, comes last.
  EXPECT_EQ(column(all, "name"), (Strings{"D1", "D3", "D5", "D2", "D4"}));
  // Without comments the entry is 0 although the order uses createdAt, and D5 keeps the 7 from its
  // own content.
  EXPECT_EQ(column(all, "latestMessageTime"), (Strings{"4000", "0", "7", "0", "0"}));
  // D3 has a parent too, but that is a channel, so it gets no name; D2 is the only one under a
  // workspace.
  EXPECT_EQ(column(all, "workspaceName"), (Strings{"-", "-", "-", "Team", "-"}));
  EXPECT_EQ(keys(all.as_array()[3]).back(), "workspaceName");
  EXPECT_EQ(*field(all.as_array()[0], "hash"), Value(d1));

  // Here the options stand second, after the uid. Skipping D1 and taking two leaves D3 and D5.
  EXPECT_EQ(column(ok("discussion.list", Array{kAlice, Map{{"limit", 2}, {"skip", 1}}}), "name"),
            (Strings{"D3", "D5"}));
  // The parent option ignores membership; a later parent entry wins.
  EXPECT_EQ(column(ok("discussion.list", Array{kNobody, Map{{"parent", channel}, {"parent", team}}}), "name"),
            (Strings{"Bob's", "D2"}));
  // A second argument that is not a map gives the defaults.
  EXPECT_EQ(column(ok("discussion.list", Array{kBob, Array{Map{{"parent", team}}}}), "name"),
            (Strings{"Bob's", "D3"}));

  const Value one = ok("discussion.get", Array{d1});
  EXPECT_EQ(one.as_map().front(), cb::Entry(Value("hash"), Value(d1)));
  EXPECT_EQ(*field(one, "latestMessageTime"), Value(4000));
  EXPECT_EQ(field(one, "workspaceName"), nullptr);
  EXPECT_EQ(*field(ok("discussion.get", Array{Bytes(32, 0xd5)}), "latestMessageTime"), Value(7));
  // Takes the parent's hash and answers a single discussion; D3 is the only one under this
  // channel.
  EXPECT_EQ(*field(ok("discussion.getByParent", Array{channel}), "hash"), Value(d3));
}

// discussion.list reads a member's discussions from a table that triggers
// keep; after every kind of change it answers what the walk of every
// discussion's members answers, and so does a table filled afresh from the
// rows already there.
TEST_F(QueriesTest, TheMemberListFollowsEveryChangeAsAWalkOfEveryDiscussionWould) {
  // The reference answer: it runs the walk directly on the database and builds the reply with the
  // same row reader and conversion, so a difference can only come from which rows are chosen and
  // in what order.
  auto walked = [&](const Bytes& uid, std::int64_t limit, std::int64_t skip) {
    std::lock_guard lock(db->lock);
    // The user is bound as hex text, the form that the ids have inside the JSON content.
    const ds::sqlite::SqlValue params[] = {hex_encode(uid), limit, skip};
    auto rows = db->conn.query<DiscussionRow>(discussions_of_member_by_walk(), params, read_discussion_row);
    EXPECT_TRUE(rows.has_value()) << rows.error().message();
    return Value(discussions_from_rows(rows.value_or(std::vector<DiscussionRow>{})));
  };
  // Compares for both users, once with the default page and once with a window of two after the
  // first. The window shows a wrong order as wrong contents.
  auto same = [&](std::string_view step) {
    for (const Bytes& uid : {kAlice, kBob}) {
      EXPECT_EQ(ok("discussion.list", Array{uid}), walked(uid, 50, 0)) << step;
      EXPECT_EQ(ok("discussion.list", Array{uid, Map{{"limit", 2}, {"skip", 1}}}), walked(uid, 2, 1)) << step;
    }
  };
  const Bytes team = put("workspace", {{"name", "Team"}}, 10);
  const Bytes d1 = put("discussion", {{"name", "D1"}, {"members", Array{member(kAlice)}}}, 1000);
  const Bytes d2 =
      put("discussion", {{"name", "D2"}, {"members", Array{member(kAlice), member(kBob)}}, {"parent", team}}, 2000);
  // Bob is named twice, so both ways of reading must treat the repeated member alike.
  const Bytes d3 = put("discussion", {{"name", "D3"}, {"members", Array{member(kBob), member(kBob)}}}, 3000, kBob);
  // A comment that comes before its discussion, and members that name
  // nobody or are no maps.
  raw_row("comment", Bytes(32, 0xc6),
          fmt::format(R"({{"comment":"early","createdAt":9000,"parent":{{"__buf":"{}"}}}})", hex_encode(Bytes(32, 0xd6))));
  // Only the last member is a usable one, Alice; the number, the array and the map without
  // "userId" must not break the triggers. The comment at 9000 is already there, so it has to be
  // picked up when the discussion's row arrives.
  raw_row("discussion", Bytes(32, 0xd6),
          fmt::format(R"({{"name":"D6","createdAt":500,"members":[5,[1],{{"role":"x"}},{{"userId":{{"__buf":"{}"}}}}]}})",
                      hex_encode(kAlice)));
  same("written");
  const Bytes c1 = put("comment", {{"comment", "lifts D1"}, {"parent", d1}}, 4000);
  put("comment", {{"comment", "older"}, {"parent", d2}}, 1500);
  same("commented");
  // Alice leaves D1 and Bob joins it, while D3 goes the other way, so each user's list both loses
  // and gains a discussion.
  set_at(d1, "members", Array{member(kBob)}, 4100);
  // Edited as Bob, since he wrote D3 and the rules let only the author change its entries.
  set_at(d3, "members", Array{member(kAlice)}, 4200, kBob);
  same("members changed");
  // Removes D1's only comment, so its activity has to fall back from 4000 instead of keeping the
  // highest time ever seen.
  exec(fmt::format("DELETE FROM comment WHERE hash = x'{}'", hex_encode(c1)));
  same("comment deleted");
  // Moves D2's comment from 1500 to 9500, past D6's comment at 9000, so an update in place has to
  // reorder the list.
  exec("UPDATE comment SET content = json_set(content, '$.createdAt', 9500) WHERE json_extract(content, '$.comment') = 'older'");
  same("comment's time changed");
  // The comment under D2 stays behind, so its row now has a parent that no longer exists.
  exec(fmt::format("DELETE FROM discussion WHERE hash = x'{}'", hex_encode(d2)));
  same("discussion deleted");

  // The table made again from the rows there.
  exec("DROP TABLE discussion_member; DROP TRIGGER discussion_member_insert; DROP TRIGGER discussion_member_update; "
       "DROP TRIGGER discussion_member_delete; DROP TRIGGER discussion_activity_comment_insert; "
       "DROP TRIGGER discussion_activity_comment_update; DROP TRIGGER discussion_activity_comment_delete");
  // With both the table and its triggers gone, this call has to make them again and fill the table
  // from the existing discussions and comments. The triggers are dropped by name because they do
  // not go with the table.
  ensure_local_tables(*db, *services->store);
  same("filled afresh");
}

TEST_F(QueriesTest, PagingThroughTheMethodsClampsHugeCountsInsteadOfWrapping) {
  const Bytes d = put("discussion", {{"name", "D"}, {"members", Array{member(kAlice)}}}, 1);
  // 105 rows are more than both defaults, 50 for the lists and 100 for comments, so a default that
  // cuts off can be told from no limit at all.
  for (int i = 0; i < 105; ++i) {
    // The times rise with i, so c104 is the newest and comes first.
    put("channel", {{"name", fmt::format("c{:03}", i)}}, 1000 + i);
    put("comment", {{"comment", fmt::format("m{:03}", i)}, {"parent", d}}, 1000 + i);
  }
  struct Case {
    const char* name;
    Map options;
    std::size_t channels, comments, discussions;
    const char* first_channel;
  };
  // A skip of 100 leaves 105 - 100 = 5 rows, and the first of them is c004. The lone discussion is
  // skipped by any skip above 0. If the count 2^63 wrapped to a negative offset, the rows would
  // come back in full instead of not at all.
  const Case cases[] = {
      {"defaults", {}, 50, 100, 1, "c104"},
      {"limit 0", {{"limit", 0}}, 0, 0, 0, "-"},
      {"limit -1 gives the default", {{"limit", -1}}, 50, 100, 1, "c104"},
      {"skip", {{"skip", 100}}, 5, 5, 0, "c004"},
      {"largest limit means no limit", {{"limit", kU64Max}}, 105, 105, 1, "c104"},
      {"limit 2^63", {{"limit", kTwoTo63}}, 105, 105, 1, "c104"},
      {"skip 2^63 skips everything", {{"skip", kTwoTo63}}, 0, 0, 0, "-"},
      {"largest skip skips everything", {{"skip", kU64Max}, {"limit", 1}}, 0, 0, 0, "-"},
  };
  for (const Case& c : cases) {
    const Value channels = ok("channel.list", Array{c.options});
    ASSERT_TRUE(channels.is_array()) << c.name;
    EXPECT_EQ(channels.as_array().size(), c.channels) << c.name;
    const Strings names = column(channels, "name");
    EXPECT_EQ(names.empty() ? "-" : names.front(), c.first_channel) << c.name;
    // Works on a copy, because the same options are used again for discussion.list below. Without
    // the parent, comment.tree would read the root level, where this test has no comments.
    Map tree_options = c.options;
    tree_options.emplace_back("parent", d);
    EXPECT_EQ(ok("comment.tree", Array{Value(), tree_options}).as_array().size(), c.comments) << c.name;
    EXPECT_EQ(ok("discussion.list", Array{kAlice, c.options}).as_array().size(), c.discussions) << c.name;
  }
  // channel.list takes its options first; other shapes give the defaults.
  for (const Value& args : {Value(), Value("x"), Value(Array{5})}) {
    EXPECT_EQ(ok("channel.list", args).as_array().size(), 50u) << cb::diagnostic(args);
  }
  EXPECT_EQ(column(ok("channel.list", Array{Map{{"limit", 2}, {"skip", 1}}}), "name"), (Strings{"c103", "c102"}));
}

TEST_F(QueriesTest, CommentTreeListsRepliesRootCommentsAndADiscussionsOwnComments) {
  const Bytes d = put("discussion", {{"name", "D"}}, 1);
  const Bytes other = put("discussion", {{"name", "Other"}}, 2);
  // Holds t1 to t5, created at 100 to 500, so top[0] is t1 and top[4] is t5.
  std::vector<Bytes> top;
  for (int i = 1; i <= 5; ++i) top.push_back(put("comment", {{"comment", fmt::format("t{}", i)}, {"parent", d}}, i * 100));
  // This reply has the discussion as its parent, yet must not show among the discussion's own
  // comments, because it has a replyTo.
  put("comment", {{"comment", "reply a"}, {"parent", d}, {"replyTo", top[0]}}, 150);
  // This one hangs under the comment itself, so replies have to be found by replyTo and not by
  // parent.
  put("comment", {{"comment", "reply b"}, {"parent", top[0]}, {"replyTo", top[0]}}, 160);
  put("comment", {{"comment", "elsewhere"}, {"parent", other}}, 250);
  put("comment", {{"comment", "root 1"}}, 50);
  put("comment", {{"comment", "root 2"}}, 60);
  // An explicit null for replyTo and parent counts the same as leaving them out.
  raw_row("comment", Bytes(32, 0xc9), R"({"comment":"root null","replyTo":null,"parent":null,"createdAt":70})");
  // Belongs to the root level and would come first at 80, but "zz" does not decode, so the row is
  // left out and the rest of the list still answers.
  raw_row("comment", Bytes(32, 0xca), R"({"comment":"broken","createdAt":80,"x":{"__buf":"zz"}})");

  struct Case {
    const char* name;
    Value args;
    Strings comments;
  };
  const Value none;
  // The bounds exclude their own value: after 100 and before 500 leaves t2 to t4. Paging applies
  // after sorting, so skipping one in ascending order drops t1. A first argument with bytes asks
  // for replies, and null or nothing asks for the discussion's comments or, without a parent, the
  // root level.
  const Case cases[] = {
      {"own comments, newest first", Array{none, Map{{"parent", d}}}, {"t5", "t4", "t3", "t2", "t1"}},
      {"ascending", Array{none, Map{{"parent", d}, {"sortOrder", "ASC"}}}, {"t1", "t2", "t3", "t4", "t5"}},
      {"bounded", Array{none, Map{{"parent", d}, {"after", 100}, {"before", 500}}}, {"t4", "t3", "t2"}},
      {"paged", Array{none, Map{{"parent", d}, {"limit", 2}, {"skip", 1}, {"sortOrder", "asc"}}}, {"t2", "t3"}},
      {"a parent entry of another kind is passed over", Array{none, Map{{"parent", d}, {"parent", "x"}}},
       {"t5", "t4", "t3", "t2", "t1"}},
      {"replies ignore the parent option", Array{top[0], Map{{"parent", other}, {"sortOrder", "asc"}}},
       {"reply a", "reply b"}},
      {"root level without arguments", Array{}, {"root null", "root 2", "root 1"}},
      {"root level with null", Array{none}, {"root null", "root 2", "root 1"}},
      {"root level, empty options", Array{none, Map{}}, {"root null", "root 2", "root 1"}},
      {"root level, bounded", Array{none, Map{{"before", 70}}}, {"root 2", "root 1"}},
      {"no replies", Array{top[4]}, {}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(column(ok("comment.tree", c.args), "comment"), c.comments) << c.name;
  }

  // A discussion's own comments say how many answer each, wherever the
  // reply hangs; a count a peer wrote into the content is not believed.
  const Bytes counted = put("comment", {{"comment", "t6"}, {"parent", d}, {"replyCount", 99}}, 600);
  // Lifts t6's count to 1, so the 99 written in its content would show at once.
  put("comment", {{"comment", "reply c"}, {"parent", d}, {"replyTo", counted}}, 610);
  const Value own = ok("comment.tree", Array{none, Map{{"parent", d}, {"sortOrder", "asc"}}});
  // In ascending order, t1 has replies a and b, t2 to t5 have none, and t6 has reply c.
  EXPECT_EQ(column(own, "replyCount"), (Strings{"2", "0", "0", "0", "0", "1"}));
  const Strings last = keys(own.as_array().back());
  // The computed count must replace the entry from the content; appending it would leave two with
  // the same key.
  EXPECT_EQ(std::count(last.begin(), last.end(), "replyCount"), 1);
  // The other levels are plain documents.
  EXPECT_EQ(column(ok("comment.tree", Array{top[0]}), "replyCount"), (Strings{"-", "-"}));
}

TEST_F(QueriesTest, EachCommentLevelIsReadThroughItsIndexInBothOrders) {
  struct Case {
    CommentLevel level;
    const char* options;
    int params;
    const char* index;
  };
  // The parameter counts are a hash, a limit and a skip, or just the last two at the root level.
  // They do not change with the bounds, which are part of the text.
  const Case cases[] = {
      {CommentLevel::UnderParent, "{}", 3, "idx_comment_parent_created"},
      {CommentLevel::UnderParent, R"({"sortOrder":"asc","before":900,"after":100})", 3, "idx_comment_parent_created"},
      {CommentLevel::Replies, R"({"sortOrder":"asc"})", 3, "idx_comment_replyto_created"},
      {CommentLevel::Root, R"({"before":900})", 2, "idx_comment_root_created"},
  };
  for (const Case& c : cases) {
    auto parsed = document_store::json_string_to_cbor(c.options);
    ASSERT_TRUE(parsed.has_value());
    const std::string sql = "EXPLAIN QUERY PLAN " + comment_tree_sql(c.level, comment_tree_options(*parsed));
    std::vector<ds::sqlite::SqlValue> params;
    // Has the length of a 32-byte hash in hex. Its value does not matter, since EXPLAIN QUERY PLAN
    // only describes the statement and reads no comments.
    if (c.params == 3) params.emplace_back(std::string(64, 'a'));
    params.emplace_back(std::int64_t{10});
    params.emplace_back(std::int64_t{0});
    std::lock_guard lock(db->lock);
    // The fourth column of EXPLAIN QUERY PLAN is the readable detail; the ones before it are
    // numbers.
    auto plan = db->conn.query<std::string>(sql, params, [](const ds::sqlite::Statement& st) { return st.text(3); });
    ASSERT_TRUE(plan.has_value()) << plan.error().message();
    std::string joined;
    for (const std::string& line : *plan) joined += line + "\n";
    EXPECT_NE(joined.find(std::string("USING INDEX ") + c.index), std::string::npos) << c.options << "\n" << joined;
    // SQLite reports a temporary B-tree when it has to sort by itself. Its absence shows that the
    // index already delivers the order, so a page can stop at its limit without reading all the
    // comments of the level.
    EXPECT_EQ(joined.find("TEMP B-TREE"), std::string::npos) << c.options << "\n" << joined;
    // A discussion's comments count their replies through the replies' index.
    if (c.level == CommentLevel::UnderParent) {
      // Searched without "USING", so that it also matches when SQLite answers the count from the
      // index alone and says "USING COVERING INDEX".
      EXPECT_NE(joined.find("INDEX idx_comment_replyto_created"), std::string::npos) << joined;
    }
  }
}

TEST_F(QueriesTest, MemberListsFilterByMembershipOrParentAndNameKnownWorkspaces) {
  const Bytes team = put("workspace", {{"name", "Team"}}, 10);
  const Bytes film = put("channel", {{"name", "Films"}}, 20);
  put("album", {{"name", "A1"}, {"members", Array{member(kAlice)}}, {"parent", team}}, 100);
  // Its parent is a channel, so it belongs in the list but gets no workspaceName.
  put("album", {{"name", "A2"}, {"members", Array{member(kAlice), member(kBob)}}, {"parent", film}}, 200);
  put("album", {{"name", "A3"}, {"members", Array{member(kBob)}}, {"parent", team}}, 300, kBob);
  put("album", {{"name", "A4"}, {"members", Array{member(kAlice)}}}, 400);
  put("playlist", {{"name", "P1"}, {"members", Array{member(kAlice)}}}, 100);
  put("presentation", {{"name", "S1"}, {"members", Array{member(kAlice)}}, {"parent", team}}, 100);

  const Value mine = ok("album.list", Array{kAlice});
  // Newest first by creation: 400, 200, 100. A3 is missing because only Bob is a member.
  EXPECT_EQ(column(mine, "name"), (Strings{"A4", "A2", "A1"}));
  EXPECT_EQ(column(mine, "workspaceName"), (Strings{"-", "-", "Team"}));
  EXPECT_EQ(column(ok("album.list", Array{kNobody}), "name"), Strings{});
  // The first "parent" holding bytes counts; membership is then not looked at.
  EXPECT_EQ(column(ok("album.list", Array{kNobody, Map{{"parent", 5}, {"parent", team}, {"parent", film}}}), "name"),
            (Strings{"A3", "A1"}));
  EXPECT_EQ(column(ok("playlist.list", Array{kAlice}), "name"), Strings{"P1"});
  // S1 lies under the workspace, which also makes it the row that fails once the workspace's name
  // is a number.
  EXPECT_EQ(column(ok("presentation.list", Array{kAlice}), "workspaceName"), Strings{"Team"});

  // A workspace name that is not text fails the statement, named by method.
  raw_row("workspace", team, R"({"name":5})");
  const std::string failed = error("presentation.list", Array{kAlice});
  EXPECT_TRUE(failed.starts_with("500 presentation.list: ")) << failed;
  // A1 has the same parent, so the album list fails as well; the prefix is the method that was
  // called.
  EXPECT_TRUE(error("album.list", Array{kAlice}).starts_with("500 album.list: "));
}

TEST_F(QueriesTest, TemporalRowsFoldRemovalsInAndFailWholeOnABrokenRow) {
  // The first edit adds Bob, the second drops him and the third brings him back, all by Alice, and
  // each gives the whole list anew.
  const Bytes d = put("discussion", {{"name", "D"}, {"members", Array{member(kAlice, "admin")}}}, 1000);
  // Bob joins, leaves, and comes back.
  set_at(d, "members", Array{member(kAlice, "admin"), member(kBob)}, 2000);
  set_at(d, "members", Array{member(kAlice, "admin")}, 3000);
  set_at(d, "members", Array{member(kAlice, "admin"), member(kBob)}, 4000);

  const Value members = ok("discussion.members", Array{d, "ignored"});
  EXPECT_EQ(column(members, "userId"),
            (Strings{cb::diagnostic(Value(kAlice)), cb::diagnostic(Value(kBob)), cb::diagnostic(Value(kBob))}));
  // Bob has two rows: the first closed by Alice's edit at 3000, the second still open. His return
  // starts a new row and does not reopen the old one.
  EXPECT_EQ(column(members, "removedBy"), (Strings{"-", cb::diagnostic(Value(kAlice)), "-"}));
  ASSERT_EQ(members.as_array().size(), 3u);
  EXPECT_EQ(column(members, "removedAt"), (Strings{"-", "3000", "-"}));
  // While a member is present the entry is absent from the map, not there with a null.
  EXPECT_EQ(field(members.as_array()[0], "removedAt"), nullptr);
  // discussion.members gives the same reply as the general method with the table's name filled in.
  EXPECT_EQ(ok("schema.temporal", Array{"discussion_members", d}), members);

  // A table never made, and a document without rows, give nothing.
  EXPECT_EQ(ok("schema.temporal", Array{"album_members", d}), Value(Array{}));
  // An unknown hash is not checked against the discussions, so the answer is an empty list and not
  // a 404.
  EXPECT_EQ(ok("discussion.members", Array{kNobody}), Value(Array{}));

  // A row that is not a map stays as it is; a row's own removedAt stays when
  // its column is NULL.
  const Bytes peer(32, 0x5e);
  // Rows as a peer might leave them, put in directly. In the first two the removal columns are
  // left out and so are NULL; the third sets them to other values than its own content has.
  exec(fmt::format("INSERT INTO discussion_members (doc_hash, key, added_at, row) VALUES "
                   "(x'{0}', 'a', 1, '[1,2]'), (x'{0}', 'b', 2, '{{\"removedAt\":9}}');"
                   "INSERT INTO discussion_members (doc_hash, key, added_at, removed_at, removed_by, row) VALUES "
                   "(x'{0}', 'c', 3, 12, x'{1}', '{{\"removedAt\":9,\"removedBy\":1}}')",
                   hex_encode(peer), hex_encode(kBob)));
  // In the third row the columns win: 12 replaces 9, and Bob's id replaces 1. In the second the
  // column is NULL, so the content's 9 stays.
  EXPECT_EQ(ok("discussion.members", Array{peer}),
            Value(Array{Array{1, 2}, Map{{"removedAt", 9}}, Map{{"removedAt", 12}, {"removedBy", kBob}}}));

  // One broken row fails the whole call; so does a column of the wrong type.
  exec(fmt::format("INSERT INTO discussion_members (doc_hash, key, added_at, row) VALUES (x'{}', 'd', 4, '{{')",
                   hex_encode(peer)));
  // The three rows that read well a moment ago are no longer returned: unlike the document lists,
  // this call does not leave a broken row out.
  const std::string broken = error("discussion.members", Array{peer});
  EXPECT_TRUE(broken.starts_with("500 decode temporal row: ")) << broken;
  // A document of its own, because the other one already fails on its broken row and would hide
  // this case.
  const Bytes typed(32, 0x5f);
  exec(fmt::format("INSERT INTO discussion_members (doc_hash, key, added_at, removed_by, row) VALUES "
                   "(x'{}', 'e', 5, 'text', '{{}}')",
                   hex_encode(typed)));
  // The JSON here is fine and the fault is in removed_by, text where bytes are expected, so the
  // error starts with the method's name and not with "decode temporal row".
  const std::string wrong = error("schema.temporal", Array{"discussion_members", typed});
  EXPECT_TRUE(wrong.starts_with("500 schema.temporal: ")) << wrong;
}

}  // namespace
}  // namespace ostrel_backend

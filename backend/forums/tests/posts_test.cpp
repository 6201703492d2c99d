// The post, comment and withdrawal methods over the backend's RPC server
// with a real store (its signer a fake) and rendered.db: every refusal in
// the order the methods check, each writing nothing and signalling
// nothing; the post pages read whole by following `before`; the limits;
// the comment counts; the comment listing.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "app-base/tests/rpc_client.h"
#include "backend/forums/forums.h"
#include "backend/forums/tests/fixture.h"
#include "common/hex.h"
#include "document-store/schema.h"
#include "document-store/sqlite/connection.h"

namespace ostrel_backend::forums::testing {
namespace {

namespace sq = document_store::sqlite;
using app_base::testing::Client;
using app_base::testing::field;
using app_base::testing::Strings;
using cb::Array;
using cb::Bytes;
using cb::Map;
using cb::Value;

Hash hash_of(const Value& reply) {
  const Value* hash = field(reply, "hash");
  return hash && hash->is_bytes() ? Hash::from_bytes(hash->as_bytes()).value_or(Hash()) : Hash();
}

// The ordering key of a listed row: its createdAt as an integer, a float
// truncated, anything else 0.
std::int64_t key_of(const Value& row) {
  const Value* created = field(row, "createdAt");
  if (created == nullptr) return 0;
  if (created->is_integer()) return static_cast<std::int64_t>(created->as_integer());
  if (created->is_float()) return static_cast<std::int64_t>(created->as_float());
  return 0;
}

class PostsTest : public ::testing::Test {
 protected:
  // The signals the forum methods send, noted in the client's frames; the
  // listener outlives the client, so it holds the client through this.
  struct Recorder {
    std::mutex mutex;
    Client* client = nullptr;
  };

  void SetUp() override {
    ASSERT_EQ(fixture.open(scratch.path()), "");
    auto conn = sq::Connection::open((scratch.path() / "ds.db").string());
    ASSERT_TRUE(conn.has_value()) << conn.error().message();
    ds_db.emplace(std::move(*conn));
    client = std::make_unique<Client>(fixture.server);
    recorder->client = client.get();
    fixture.bus->add_listener([rec = recorder](std::string_view name, std::span<const Value>) {
      if (name != "peer.notify" && name != "forum.trigger_sync") return;
      std::lock_guard lock(rec->mutex);
      if (rec->client) rec->client->note_signal(name);
    });
    const Bytes license = bytes_of(FORUM_LICENSE_V1());
    forum = follow("Forum", license);
  }
  void TearDown() override {
    std::lock_guard lock(recorder->mutex);
    recorder->client = nullptr;
  }

  Value ok(std::string_view op, Map args, Strings signals = {}) {
    return client->ok(op, arg(std::move(args)), std::move(signals));
  }
  Bytes follow(std::string_view title, const Bytes& license) {
    const Value followed = ok("forum.follow", Map{{"uid", kAlice}, {"title", title}, {"license", license}},
                              {"peer.notify", "forum.trigger_sync"});
    return field(followed, "key")->as_bytes();
  }
  Hash post(const Bytes& key, std::string_view title) {
    return hash_of(ok("forum.post", Map{{"uid", kAlice}, {"key", key}, {"title", title}}, {"peer.notify"}));
  }
  Hash comment(const Bytes& key, const Hash& on, std::string_view body) {
    return hash_of(ok("forum.comment", Map{{"uid", kAlice}, {"key", key}, {"post", bytes_of(on)}, {"body", body}},
                      {"peer.notify"}));
  }
  // A document written through the store as Alice.
  Hash put(std::string_view type, Map fields, std::uint64_t time) {
    fields.emplace_back("uid", kAlice);
    fields.emplace_back("time", time);
    fields.emplace_back("write", ds::extract_write_rules(*fixture.store().get_schema(type)));
    auto hash = fixture.store().insert(type, ds::Document(Value(std::move(fields))), kAlice);
    EXPECT_TRUE(hash.has_value()) << type << ": " << hash.error().message();
    return hash.value_or(Hash());
  }
  // A rendered post row the store never wrote, with `created` as its JSON
  // createdAt (absent when empty).
  void render_post(std::uint8_t n, std::string_view title, std::string_view created) {
    const std::string createdAt = created.empty() ? "" : fmt::format(",\"createdAt\":{}", created);
    exec_rendered(
        fmt::format("INSERT INTO \"{}\" (hash, content) VALUES (x'{}', '{{\"forum\":{{\"__buf\":\"{}\"}},"
                    "\"license\":{{\"__buf\":\"{}\"}},\"title\":\"{}\"{}}}')",
                    ds::render_sqlite::table_ident("forumPost"), common::hex_encode(bytes_of(hash_filled(n))),
                    common::hex_encode(forum), common::hex_encode(bytes_of(FORUM_LICENSE_V1())), title, createdAt));
  }
  void exec_rendered(const std::string& sql) {
    std::lock_guard lock(fixture.db->lock);
    auto done = fixture.db->conn.execute_batch(sql);
    ASSERT_TRUE(done.has_value()) << done.error().message();
  }
  // Heads and log entries of the store, counted in its database.
  std::int64_t stored_count() {
    auto count =
        ds_db->query_first<std::int64_t>("SELECT (SELECT COUNT(*) FROM _ds_documents) + (SELECT COUNT(*) FROM _ds_log)",
                                         {}, [](const sq::Statement& st) { return st.integer(0); });
    EXPECT_TRUE(count.has_value() && count->has_value());
    return count.value_or(std::nullopt).value_or(-1);
  }
  // Makes the stored head of `hash` a JSON array, which the store cannot
  // read back as a document; gives the store's text for that.
  std::string break_head(const Hash& hash) {
    const sq::SqlValue params[] = {sq::Blob(hash.bytes().begin(), hash.bytes().end())};
    auto done = ds_db->execute("UPDATE _ds_documents SET doc = '[1]' WHERE hash = ?1", params);
    EXPECT_TRUE(done.has_value() && *done == 1);
    auto read = fixture.store().get(hash);
    EXPECT_FALSE(read.has_value());
    return read.has_value() ? "readable" : read.error().message();
  }
  // The rows of every page of the forum's posts, following `before` from
  // the last row of each page until a page is empty.
  std::vector<std::vector<Value>> pages(std::int64_t limit) {
    std::vector<std::vector<Value>> out;
    std::optional<std::int64_t> before;
    for (int guard = 0; guard < 100; ++guard) {
      Map args{{"uid", kAlice}, {"key", forum}, {"limit", limit}};
      if (before) args.emplace_back("before", *before);
      const Value page = ok("forum.posts", std::move(args));
      if (!page.is_array() || page.as_array().empty()) return out;
      out.push_back(page.as_array());
      before = key_of(page.as_array().back());
    }
    ADD_FAILURE() << "the pages never end";
    return out;
  }

  app_base::testing::ScratchDir scratch;
  StoreFixture fixture;
  std::optional<sq::Connection> ds_db;
  std::shared_ptr<Recorder> recorder = std::make_shared<Recorder>();
  std::unique_ptr<Client> client;
  Bytes forum;
};

TEST_F(PostsTest, EveryRefusalInCheckOrderWritesNothingAndSignalsNothing) {
  const Bytes license = bytes_of(FORUM_LICENSE_V1());
  const Bytes elsewhere = follow("Elsewhere", license);
  const Hash p = post(forum, "P");
  const Hash c = comment(forum, p, "on P");
  const Hash q = post(forum, "Q");
  const Hash on_q = comment(forum, q, "on Q");
  const Hash in_elsewhere = post(elsewhere, "PO");
  const Hash other_licence = put("forumPost", Map{{"forum", forum}, {"license", Bytes(32, 0x12)}, {"title", "L"}}, 10);
  const Hash statement = put(
      "forumStatement", Map{{"forum", forum}, {"kind", "mark"}, {"subjectType", "identity"}, {"subject", kBob}}, 11);
  auto follows_now = fixture.store().find(ds::Filter().eq("_type", Value("forumFollow")));
  ASSERT_TRUE(follows_now.has_value() && !follows_now->empty());
  const Hash follow_doc = follows_now->front().first;
  // A post and a comment whose stored heads the store cannot read.
  const Hash broken_post_hash = post(forum, "broken");
  const Hash broken_comment_hash = comment(forum, p, "broken");
  const std::string broken_post = break_head(broken_post_hash);
  const std::string broken_comment = break_head(broken_comment_hash);
  const Bytes bp = bytes_of(broken_post_hash);
  const Bytes bc = bytes_of(broken_comment_hash);

  enum class Setup { None, SignerDown, CommentTableGone };
  struct Refusal {
    const char* op;
    Map args;
    std::string error;
    Setup setup = Setup::None;
  };
  const Map me{{"uid", kAlice}, {"key", forum}};
  auto with = [&](Map base, Map more) {
    for (auto& entry : more) base.push_back(std::move(entry));
    return base;
  };
  const std::string expected_post = "400 expected {uid, key: 32 bytes, title, body, crossOf?}";
  const std::string expected_comment = "400 expected {uid, key, post, replyTo?, body}";
  const std::string bad_title = "400 post title must be 1–300 characters";
  const std::string bad_comment = "400 comment must be 1–10000 characters";
  const Map on_p = with(me, Map{{"post", bytes_of(p)}, {"body", "b"}});
  const Refusal refusals[] = {
      {"forum.post", Map{{"key", forum}, {"title", "t"}}, expected_post},
      {"forum.post", Map{{"uid", "alice"}, {"key", forum}, {"title", "t"}}, expected_post},
      {"forum.post", Map{{"uid", kAlice}, {"key", Bytes(31, 1)}, {"title", "t"}}, expected_post},
      {"forum.post", me, bad_title},
      {"forum.post", with(me, Map{{"title", " \t\u3000"}}), bad_title},
      {"forum.post", with(me, Map{{"title", repeat("a", 301)}}), bad_title},
      {"forum.post", with(me, Map{{"title", 7}}), bad_title},
      {"forum.post", with(me, Map{{"title", "t"}, {"body", repeat("a", 40001)}}), "400 post body is too long"},
      {"forum.post", Map{{"uid", kAlice}, {"key", kAbsent}, {"title", "t"}}, "400 not following this forum"},
      {"forum.post", Map{{"uid", kBob}, {"key", forum}, {"title", "t"}}, "400 not following this forum"},
      {"forum.comment", Map{{"uid", kAlice}, {"key", kAbsent}, {"post", bytes_of(p)}, {"body", "b"}},
       "400 not following this forum"},
      {"forum.post", with(me, Map{{"title", "t"}, {"crossOf", bp}}), "500 crossOf: " + broken_post},
      {"forum.post", with(me, Map{{"title", "t"}, {"crossOf", bytes_of(c)}}), "404 crossOf: post not found"},
      {"forum.post", with(me, Map{{"title", "t"}, {"crossOf", bytes_of(statement)}}), "404 crossOf: post not found"},
      {"forum.post", with(me, Map{{"title", "t"}, {"crossOf", kAbsent}}), "404 crossOf: post not found"},
      {"forum.post", with(me, Map{{"title", "t"}}), "500 forum.post: signer error: signer down", Setup::SignerDown},
      {"forum.comment", Map{{"uid", kAlice}, {"key", forum}, {"body", "b"}}, expected_comment},
      {"forum.comment", with(me, Map{{"post", Bytes(31, 1)}, {"body", "b"}}), expected_comment},
      {"forum.comment", Map{{"key", forum}, {"post", bytes_of(p)}, {"body", "b"}}, expected_comment},
      {"forum.comment", with(me, Map{{"post", bytes_of(p)}}), bad_comment},
      {"forum.comment", with(me, Map{{"post", bytes_of(p)}, {"body", "   "}}), bad_comment},
      {"forum.comment", with(me, Map{{"post", bytes_of(p)}, {"body", " " + repeat("a", 10000)}}), bad_comment},
      {"forum.comment", with(me, Map{{"post", bp}, {"body", "b"}}), "500 post lookup: " + broken_post},
      {"forum.comment", with(me, Map{{"post", kAbsent}, {"body", "b"}}), "404 post not found"},
      {"forum.comment", with(me, Map{{"post", bytes_of(c)}, {"body", "b"}}), "404 post not found"},
      {"forum.comment", with(me, Map{{"post", bytes_of(in_elsewhere)}, {"body", "b"}}), "400 post is in another forum"},
      {"forum.comment", with(me, Map{{"post", bytes_of(other_licence)}, {"body", "b"}}),
       "400 post is under another license"},
      {"forum.comment", with(on_p, Map{{"replyTo", bc}}), "500 replyTo lookup: " + broken_comment},
      {"forum.comment", with(on_p, Map{{"replyTo", kAbsent}}), "404 replyTo: comment not found"},
      {"forum.comment", with(on_p, Map{{"replyTo", bytes_of(q)}}), "404 replyTo: comment not found"},
      {"forum.comment", with(on_p, Map{{"replyTo", bytes_of(on_q)}}), "400 replyTo is not a comment on this post"},
      {"forum.comment", on_p, "500 forum.comment: signer error: signer down", Setup::SignerDown},
      {"forum.posts", Map{{"uid", kAlice}}, "400 expected {uid, key: 32 bytes, limit?, before?}"},
      {"forum.posts", Map{{"uid", "alice"}, {"key", forum}}, "400 expected {uid, key: 32 bytes, limit?, before?}"},
      {"forum.comments", Map{{"uid", kAlice}, {"post", Bytes(31, 1)}}, "400 expected {uid, post: 32 bytes}"},
      {"forum.comments", Map{{"post", bytes_of(p)}}, "400 expected {uid, post: 32 bytes}"},
      {"forum.posts", me, "500 forumComment: ", Setup::CommentTableGone},
      {"forum.comments", Map{{"uid", kAlice}, {"post", bytes_of(p)}}, "500 forumComment: ", Setup::CommentTableGone},
      {"forum.withdraw", Map{{"uid", kAlice}}, "400 expected {uid, hash: 32 bytes}"},
      {"forum.withdraw", Map{{"uid", kAlice}, {"hash", Bytes(31, 1)}}, "400 expected {uid, hash: 32 bytes}"},
      {"forum.withdraw", Map{{"uid", "alice"}, {"hash", bytes_of(p)}}, "400 expected {uid, hash: 32 bytes}"},
      {"forum.withdraw", Map{{"uid", kAlice}, {"hash", bp}}, "500 lookup: " + broken_post},
      {"forum.withdraw", Map{{"uid", kAlice}, {"hash", kAbsent}}, "404 not found"},
      {"forum.withdraw", Map{{"uid", kAlice}, {"hash", bytes_of(follow_doc)}},
       "400 not a forum post, comment or statement"},
      {"forum.withdraw", Map{{"uid", kBob}, {"hash", bytes_of(p)}}, "403 only the author may withdraw"},
      {"forum.withdraw", Map{{"uid", kAlice}, {"hash", bytes_of(p)}}, "500 withdraw: signer error: signer down",
       Setup::SignerDown},
  };
  const std::string comment_table = ds::render_sqlite::table_ident("forumComment");
  for (const Refusal& r : refusals) {
    const std::string what = fmt::format("{} {}", r.op, cb::diagnostic(Value(r.args)).substr(0, 200));
    if (r.setup == Setup::SignerDown) fixture.signer->fail_with("signer down");
    if (r.setup == Setup::CommentTableGone)
      exec_rendered(fmt::format("ALTER TABLE \"{}\" RENAME TO gone", comment_table));
    const std::int64_t before = stored_count();
    const std::string got = client->error(r.op, arg(r.args));
    if (r.setup == Setup::CommentTableGone) {
      EXPECT_TRUE(got.starts_with(r.error)) << what << ": " << got;
      exec_rendered(fmt::format("ALTER TABLE gone RENAME TO \"{}\"", comment_table));
    } else {
      EXPECT_EQ(got, r.error) << what;
    }
    fixture.signer->fail_with(std::nullopt);
    EXPECT_EQ(stored_count(), before) << what;
  }
  // The rendered rows of the documents the checks read are still there, and
  // no refusal edited the post.
  auto held = fixture.store().get(p);
  ASSERT_TRUE(held.has_value() && held->has_value());
  EXPECT_EQ((*held)->get("withdrawn"), nullptr);
}

TEST_F(PostsTest, FollowingBeforeReadsEveryPostOnceThoughTimesRepeatOrAreNoNumbers) {
  // Store-written posts whose createdAt repeat, and rendered rows whose
  // createdAt is a float, a text, null, missing or negative.
  std::multiset<std::string> all;
  for (auto [title, time] : {std::pair{"a5000", 5000},
                             {"b4000", 4000},
                             {"c4000", 4000},
                             {"d4000", 4000},
                             {"e3000", 3000},
                             {"f3000", 3000},
                             {"g2000", 2000}}) {
    put("forumPost", Map{{"forum", forum}, {"license", bytes_of(FORUM_LICENSE_V1())}, {"title", title}},
        static_cast<std::uint64_t>(time));
    all.insert(title);
  }
  const std::pair<const char*, const char*> rendered[] = {{"h3000.7", "3000.7"}, {"i-text", "\"soon\""},
                                                          {"j-null", "null"},    {"k-missing", ""},
                                                          {"l-neg", "-5"},       {"m-text", "\"later\""}};
  std::uint8_t n = 0xd0;
  for (const auto& [title, created] : rendered) {
    render_post(n++, title, created);
    all.insert(title);
  }

  for (std::int64_t limit : {1, 2, 3, 50}) {
    const auto got = pages(limit);
    std::multiset<std::string> seen;
    std::optional<std::int64_t> last;
    for (const auto& page : got) {
      // A page is cut only where the creation time changes.
      EXPECT_TRUE(page.size() <= static_cast<std::size_t>(limit) || key_of(page[limit - 1]) == key_of(page.back()))
          << limit;
      for (const Value& row : page) {
        seen.insert(field(row, "title")->as_text());
        if (last) {
          EXPECT_LE(key_of(row), *last) << "newest first";
        }
        last = key_of(row);
      }
    }
    EXPECT_EQ(seen, all) << "limit " << limit;
  }
  // Limit 2: the ties at 4000 join the first page, those at 3000 (the float
  // among them) the second, the four rows that count as 0 the third.
  std::vector<std::vector<std::int64_t>> keys;
  for (const auto& page : pages(2)) {
    keys.emplace_back();
    for (const Value& row : page) keys.back().push_back(key_of(row));
  }
  EXPECT_EQ(keys, (std::vector<std::vector<std::int64_t>>{
                      {5000, 4000, 4000, 4000}, {3000, 3000, 3000}, {2000, 0, 0, 0, 0}, {-5}}));
  // The same call twice answers the same, ties in the same order.
  const Value first = ok("forum.posts", Map{{"uid", kAlice}, {"key", forum}, {"limit", 3}});
  EXPECT_EQ(ok("forum.posts", Map{{"uid", kAlice}, {"key", forum}, {"limit", 3}}), first);
}

TEST_F(PostsTest, LimitAndBeforeAreReadAsIntegersAndTheLimitIsClamped) {
  // 205 posts created at 1 ... 205.
  std::string sql;
  for (int i = 1; i <= 205; ++i) {
    Bytes hash(32, 0);
    hash[0] = static_cast<std::uint8_t>(i);
    sql += fmt::format(
        "INSERT INTO \"{}\" (hash, content) VALUES (x'{}', '{{\"forum\":{{\"__buf\":\"{}\"}},"
        "\"license\":{{\"__buf\":\"{}\"}},\"title\":\"t{}\",\"createdAt\":{}}}');",
        ds::render_sqlite::table_ident("forumPost"), common::hex_encode(hash), common::hex_encode(forum),
        common::hex_encode(bytes_of(FORUM_LICENSE_V1())), i, i);
  }
  exec_rendered(sql);
  struct Case {
    const char* what;
    Map extra;
    std::size_t rows;
    std::int64_t newest;
  };
  const Case cases[] = {
      {"no limit", {}, 50, 205},
      {"limit 0", {{"limit", 0}}, 1, 205},
      {"limit -5", {{"limit", -5}}, 1, 205},
      {"limit 1000", {{"limit", 1000}}, 200, 205},
      {"limit as text", {{"limit", "10"}}, 50, 205},
      {"limit 2.9", {{"limit", 2.9}}, 2, 205},
      {"limit 1e30", {{"limit", 1e30}}, 200, 205},
      {"limit beyond 64 bits", {{"limit", Value(std::numeric_limits<std::uint64_t>::max())}}, 50, 205},
      {"before 100", {{"limit", 10}, {"before", 100}}, 10, 99},
      {"before 2.9", {{"before", 2.9}}, 1, 1},
      {"before 1", {{"before", 1}}, 0, 0},
      {"before as text", {{"limit", 1}, {"before", "3"}}, 1, 205},
  };
  for (const Case& c : cases) {
    Map args{{"uid", kAlice}, {"key", forum}};
    for (const auto& entry : c.extra) args.push_back(entry);
    const Value page = ok("forum.posts", std::move(args));
    ASSERT_TRUE(page.is_array()) << c.what;
    EXPECT_EQ(page.as_array().size(), c.rows) << c.what;
    if (!page.as_array().empty()) {
      EXPECT_EQ(key_of(page.as_array().front()), c.newest) << c.what;
    }
  }
}

TEST_F(PostsTest, CommentCountsCoverTheWholeForumAndCommentsListOldestFirst) {
  const Bytes license = bytes_of(FORUM_LICENSE_V1());
  const Hash older = put("forumPost", Map{{"forum", forum}, {"license", license}, {"title", "older"}}, 100);
  const Hash newer = put("forumPost", Map{{"forum", forum}, {"license", license}, {"title", "newer"}}, 200);
  auto add_comment = [&](const Hash& on, std::string_view body, std::uint64_t time, Map more = {}) {
    Map fields{{"forum", forum}, {"license", license}, {"post", bytes_of(on)}, {"body", body}};
    for (auto& entry : more) fields.push_back(std::move(entry));
    return put("forumComment", std::move(fields), time);
  };
  add_comment(newer, "late", 500);
  add_comment(newer, "withdrawn", 300, Map{{"withdrawn", true}});
  add_comment(newer, "early", 250);
  add_comment(older, "on older", 150);
  // A comment of another licence is not a comment of this forum.
  put("forumComment", Map{{"forum", forum}, {"license", Bytes(32, 0x12)}, {"post", bytes_of(newer)}, {"body", "x"}},
      160);

  const Value page = ok("forum.posts", Map{{"uid", kAlice}, {"key", forum}, {"limit", 1}});
  ASSERT_TRUE(page.is_array() && page.as_array().size() == 1) << cb::diagnostic(page);
  const Value& row = page.as_array()[0];
  EXPECT_EQ(*field(row, "hash"), Value(bytes_of(newer)));
  EXPECT_EQ(*field(row, "withdrawn"), Value(false));
  ASSERT_FALSE(row.as_map().empty());
  EXPECT_EQ(row.as_map().back(), cb::Entry(Value("commentCount"), Value(3)));
  const Value next = ok("forum.posts", Map{{"uid", kAlice}, {"key", forum}, {"limit", 1}, {"before", 200}});
  ASSERT_TRUE(next.is_array() && next.as_array().size() == 1);
  EXPECT_EQ(*field(next.as_array()[0], "commentCount"), Value(1));

  std::vector<std::string> bodies;
  std::vector<Value> withdrawn;
  const Value listed = ok("forum.comments", Map{{"uid", kAlice}, {"post", bytes_of(newer)}});
  ASSERT_TRUE(listed.is_array()) << cb::diagnostic(listed);
  for (const Value& c : listed.as_array()) {
    bodies.push_back(field(c, "body")->as_text());
    withdrawn.push_back(*field(c, "withdrawn"));
  }
  EXPECT_EQ(bodies, (std::vector<std::string>{"early", "withdrawn", "late"}));
  EXPECT_EQ(withdrawn, (std::vector<Value>{false, true, false}));

  // Nothing for a post the rendered table does not hold, for a post of a
  // forum Alice does not follow, nor for a forum she does not follow.
  const Hash unfollowed =
      put("forumPost", Map{{"forum", Bytes(32, 0x47)}, {"license", license}, {"title", "elsewhere"}}, 100);
  for (const Bytes& post : {kAbsent, bytes_of(unfollowed)}) {
    EXPECT_EQ(ok("forum.comments", Map{{"uid", kAlice}, {"post", post}}), Value(Array{}));
  }
  EXPECT_EQ(ok("forum.comments", Map{{"uid", kBob}, {"post", bytes_of(newer)}}), Value(Array{}));
  EXPECT_EQ(ok("forum.posts", Map{{"uid", kAlice}, {"key", Bytes(32, 0x47)}}), Value(Array{}));
}

// A page reads the forum's posts off an index, a few at a time, and counts
// the comments of its own posts only; what it answers must still be the
// whole listing's page. The listing itself is the reference here.
TEST_F(PostsTest, PagesHoldWhatTheWholeListingHoldsInItsOrder) {
  const Bytes license = bytes_of(FORUM_LICENSE_V1());
  const Bytes other_license(32, 0x12);
  const Hash forum_key = *Hash::from_bytes(forum);
  auto a_post = [&](std::string_view title, std::uint64_t time, Map more = {}) {
    Map fields{{"forum", forum}, {"license", license}, {"title", title}};
    for (auto& entry : more) fields.push_back(std::move(entry));
    return put("forumPost", std::move(fields), time);
  };
  auto a_comment = [&](const Hash& on, std::uint64_t time, Map more = {}, const Bytes* lic = nullptr) {
    Map fields{{"forum", forum}, {"license", lic ? *lic : license}, {"post", bytes_of(on)}, {"body", "c"}};
    for (auto& entry : more) fields.push_back(std::move(entry));
    return put("forumComment", std::move(fields), time);
  };
  // Newer than every valid post, more posts of another licence than one
  // read of the index takes.
  for (int i = 0; i < 150; ++i) {
    put("forumPost", Map{{"forum", forum}, {"license", other_license}, {"title", "other"}},
        2000 + static_cast<std::uint64_t>(i));
  }
  const Hash first = a_post("first", 1000);
  a_post("tied", 1000);
  const Hash second = a_post("second", 900);
  // Reply chains: counted while every comment up the chain is a comment of
  // this post, forum and licence.
  const Hash root = a_comment(first, 50);
  const Hash reply = a_comment(first, 51, Map{{"replyTo", bytes_of(root)}});
  a_comment(first, 52, Map{{"replyTo", bytes_of(reply)}});
  a_comment(first, 53, Map{{"replyTo", kAbsent}});
  a_comment(second, 54, Map{{"replyTo", bytes_of(root)}});
  const Hash foreign = a_comment(first, 55, {}, &other_license);
  a_comment(first, 56, Map{{"replyTo", bytes_of(foreign)}});
  // Cross-posts: of a comment (left out), of nothing this node holds, and
  // of a comment whose hash this forum's table also holds as a post row (of
  // no licence: itself no post of the forum; both kept).
  a_post("of a comment", 950, Map{{"crossOf", bytes_of(root)}});
  a_post("of nothing", 850, Map{{"crossOf", kAbsent}});
  const Hash twin = a_comment(second, 57, {}, &other_license);
  exec_rendered(fmt::format("INSERT INTO \"{}\" (hash, content) VALUES (x'{}', '{{\"forum\":{{\"__buf\":\"{}\"}}}}')",
                            ds::render_sqlite::table_ident("forumPost"), twin.to_hex(), common::hex_encode(forum)));
  a_post("of a twin", 750, Map{{"crossOf", bytes_of(twin)}});
  for (std::uint64_t t = 700; t > 600; t -= 10) a_post("older", t);

  auto expected = [&] {
    auto rows = contributions(fixture.store(), *fixture.db, forum_key, FORUM_LICENSE_V1());
    EXPECT_TRUE(rows.has_value());
    std::map<Hash, std::int64_t> counts;
    std::vector<std::pair<std::int64_t, Hash>> posts;
    for (const Row& row : rows.value_or(std::vector<Row>{})) {
      if (row.contribution.kind == Kind::Comment) ++counts[*row.contribution.post];
      if (row.contribution.kind == Kind::Post) posts.emplace_back(key_of(row.document), row.contribution.hash);
    }
    std::stable_sort(posts.begin(), posts.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
    std::vector<std::pair<Hash, std::int64_t>> out;
    for (const auto& [key, hash] : posts) out.emplace_back(hash, counts[hash]);
    return out;
  };
  auto listed = [&](std::int64_t limit) {
    std::vector<std::pair<Hash, std::int64_t>> out;
    for (const auto& page : pages(limit)) {
      for (const Value& row : page) out.emplace_back(hash_of(row), field(row, "commentCount")->as_integer());
    }
    return out;
  };
  const auto all = expected();
  ASSERT_EQ(all.size(), 15u);  // first, tied, second, the two kept cross-posts, ten older
  EXPECT_EQ(all[0], std::pair(first, std::int64_t{3}));
  for (std::int64_t limit : {1, 2, 3, 50}) EXPECT_EQ(listed(limit), all) << "limit " << limit;

  // A time past 64 bits, which SQLite reads as a float and the listing as
  // 0, and a createdAt column that disagrees with the content: the
  // listing's time decides.
  exec_rendered(fmt::format(
      "INSERT INTO \"{}\" (hash, createdAt, content) VALUES (x'{}', 5000, '{{\"forum\":{{\"__buf\":\"{}\"}},"
      "\"license\":{{\"__buf\":\"{}\"}},\"createdAt\":18446744073709551615}}')",
      ds::render_sqlite::table_ident("forumPost"), common::hex_encode(bytes_of(hash_filled(0xe1))),
      common::hex_encode(forum), common::hex_encode(license)));
  const auto with_odd_row = expected();
  ASSERT_EQ(with_odd_row.size(), 16u);
  EXPECT_EQ(with_odd_row.back().first, hash_filled(0xe1));
  for (std::int64_t limit : {1, 3, 50}) EXPECT_EQ(listed(limit), with_odd_row) << "limit " << limit;

  // Comment rows a peer could have written: a page reads only their forum,
  // licence and post, yet counts one only where the listing reads the whole
  // document (a byte string of bad hex or a number beyond the doubles
  // anywhere in it, and no comment at all).
  const std::string on_first = fmt::format(R"("forum":{{"__buf":"{}"}},"license":{{"__buf":"{}"}},"post":{{"__buf":"{}"}})",
                                           common::hex_encode(forum), common::hex_encode(license), first.to_hex());
  const std::string contents[] = {
      fmt::format(R"({{"body":{{"__buf":"zz"}},{}}})", on_first),
      fmt::format(R"({{{},"n":[1e400]}})", on_first),
      fmt::format(R"({{"z":[{{"__buf":"00"}},{{"b":{{"__buf":"ab","__buf":"cd"}}}}],"body":"x","body":"y",{}}})", on_first),
  };
  std::uint8_t fill = 0xc1;
  for (const std::string& content : contents) {
    exec_rendered(fmt::format("INSERT INTO \"{}\" (hash, content) VALUES (x'{}', '{}')",
                              ds::render_sqlite::table_ident("forumComment"),
                              common::hex_encode(bytes_of(hash_filled(fill++))), content));
  }
  const auto with_odd_comments = expected();
  ASSERT_EQ(with_odd_comments.front(), std::pair(first, std::int64_t{4}));
  for (std::int64_t limit : {1, 50}) EXPECT_EQ(listed(limit), with_odd_comments) << "limit " << limit;
}

}  // namespace
}  // namespace ostrel_backend::forums::testing

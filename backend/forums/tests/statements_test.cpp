// Statements over the backend's RPC server with a real store (its signer a
// fake) and rendered.db, and no core: every refusal of forum.react in the
// order it checks; the summaries as one table over built rows; which
// statements are listed; the caller's notes about a person.
#include "backend/forums/statements/statements.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "app-base/tests/rpc_client.h"
#include "backend/forums/forums.h"
#include "backend/forums/tests/fixture.h"
#include "document-store/schema.h"
#include "document-store/sqlite/connection.h"

namespace ostrel_backend::forums::testing {
namespace {

namespace sq = document_store::sqlite;
namespace st = statements;
using app_base::testing::Client;
using app_base::testing::field;
using app_base::testing::Strings;
using cb::Array;
using cb::Bytes;
using cb::Map;
using cb::Value;

// Runs the RPC server on a real store, follows one forum as Alice, and lets a test plant documents
// in two ways: through forum.react with all its checks, or with put, which goes past them to the
// store.
class StatementsTest : public ::testing::Test {
 protected:
  // Shared by the fixture and the bus listener. The mutex guards client, so a signal arriving on
  // another thread does not use a client that TearDown has just taken away.
  struct Recorder {
    std::mutex mutex;
    Client* client = nullptr;
  };

  void SetUp() override {
    ASSERT_EQ(fixture.open(scratch.path()), "");
    // A second connection to the store's own file. The tests use it to count rows and to damage
    // documents, neither of which goes through the store.
    auto conn = sq::Connection::open((scratch.path() / "ds.db").string());
    ASSERT_TRUE(conn.has_value()) << conn.error().message();
    ds_db.emplace(std::move(*conn));
    client = std::make_unique<Client>(fixture.server);
    recorder->client = client.get();
    // Captures the shared Recorder and not the fixture, so a callback that comes late still has a
    // valid object to lock. Names other than these two are dropped, as the tests name no others.
    fixture.bus->add_listener([rec = recorder](std::string_view name, std::span<const Value>) {
      if (name != "peer.notify" && name != "forum.trigger_sync") return;
      std::lock_guard lock(rec->mutex);
      if (rec->client) rec->client->note_signal(name);
    });
    // The client and the listener must be in place before this call, since it names the two
    // signals that the listener passes on. The key it returns is the 32-byte id of the forum, used
    // by the helpers below.
    forum = field(client->ok("forum.follow", arg(Map{{"uid", kAlice}, {"title", "Forum"}, {"license", license}}),
                             {"peer.notify", "forum.trigger_sync"}),
                  "key")
                ->as_bytes();
  }
  void TearDown() override {
    // Runs before the members are destroyed. From here on the listener finds a null pointer and
    // drops the signal, and taking the lock lets a call to note_signal already under way finish
    // first.
    std::lock_guard lock(recorder->mutex);
    recorder->client = nullptr;
  }

  // A document written through the store by `author`.
  Hash put(std::string_view type, Map fields, std::uint64_t time, const Bytes& author = kAlice) {
    // Adds the author, the time and the write map, so fields must not hold them already. The time
    // is the test's to choose because the order of listed notes depends on it. No check of
    // forum.react applies, which is how the tests store statements it would refuse.
    fields.emplace_back("uid", author);
    fields.emplace_back("time", time);
    fields.emplace_back("write", ds::extract_write_rules(*fixture.store().get_schema(type)));
    auto hash = fixture.store().insert(type, ds::Document(Value(std::move(fields))), author);
    EXPECT_TRUE(hash.has_value()) << type << ": " << hash.error().message();
    return hash.value_or(Hash());
  }
  Hash post(std::string_view title, std::uint64_t time = 10) {
    return put("forumPost", Map{{"forum", forum}, {"license", license}, {"title", title}}, time);
  }
  Hash statement(Map fields, std::uint64_t time, const Bytes& author = kAlice) {
    fields.insert(fields.begin(), {Value("forum"), Value(forum)});
    return put("forumStatement", std::move(fields), time, author);
  }
  // Counts documents and log entries together, so a refused call that left a new row in either
  // table changes the number.
  std::int64_t stored_count() {
    auto count =
        ds_db->query_first<std::int64_t>("SELECT (SELECT COUNT(*) FROM _ds_documents) + (SELECT COUNT(*) FROM _ds_log)",
                                         {}, [](const sq::Statement& s) { return s.integer(0); });
    EXPECT_TRUE(count.has_value() && count->has_value());
    // The result is an optional inside an expected: the first value_or covers a failed query, the
    // second a missing row. -1 is no possible count.
    return count.value_or(std::nullopt).value_or(-1);
  }

  app_base::testing::ScratchDir scratch;
  StoreFixture fixture;
  std::optional<sq::Connection> ds_db;
  std::shared_ptr<Recorder> recorder = std::make_shared<Recorder>();
  std::unique_ptr<Client> client;
  const Bytes license = bytes_of(FORUM_LICENSE_V1());
  Bytes forum;
};

TEST_F(StatementsTest, EveryRefusalOfAReactionInCheckOrderWritesNothing) {
  const Hash p = post("P");
  const Hash c =
      put("forumComment", Map{{"forum", forum}, {"license", license}, {"post", bytes_of(p)}, {"body", "c"}}, 11);
  const Hash other_licence = put("forumPost", Map{{"forum", forum}, {"license", Bytes(32, 0x12)}, {"title", "L"}}, 12);
  const Hash elsewhere = put("forumPost", Map{{"forum", Bytes(32, 0x47)}, {"license", license}, {"title", "E"}}, 13);
  const Hash broken = post("broken");
  {
    const sq::SqlValue params[] = {sq::Blob(broken.bytes().begin(), broken.bytes().end())};
    // Replaces the stored document by a JSON array, where a document is an object, so the store
    // fails to read it. The number of changed rows must be 1; a failed UPDATE counts as 0 and
    // stops the test.
    ASSERT_EQ(ds_db->execute("UPDATE _ds_documents SET doc = '[1]' WHERE hash = ?1", params).value_or(0), 1);
  }
  // Taken from the store itself, so the expected answer follows its wording; the get has to fail
  // for error() to be allowed.
  const std::string broken_text = fixture.store().get(broken).error().message();
  // A score of Alice's on P whose stored head the store cannot read back,
  // so that looking for her earlier score fails.
  const Hash q = post("Q");
  // The score is on Q, so the damage stays away from the cases about P, whose own lookups for an
  // earlier statement must succeed.
  const Hash unreadable =
      statement(Map{{"kind", "score"}, {"subjectType", "forumPost"}, {"subject", bytes_of(q)}, {"score", 1}}, 20);
  {
    const sq::SqlValue params[] = {sq::Blob(unreadable.bytes().begin(), unreadable.bytes().end())};
    // Only the note is replaced, by an object the store cannot turn back into a value; the rest
    // stays whole so that the statement is still found as Alice's earlier score on Q. The find
    // below confirms that reading it fails.
    ASSERT_EQ(ds_db
                  ->execute("UPDATE _ds_documents SET doc = json_set(doc, '$.note', json('{\"__buf\":\"zz\"}')) "
                            "WHERE hash = ?1",
                            params)
                  .value_or(0),
              1);
  }
  auto lookup = fixture.store().find(ds::Filter().by_hash(unreadable));
  ASSERT_FALSE(lookup.has_value());
  const std::string unreadable_text = lookup.error().message();

  // Prefixes the caller and the forum. Entries are appended and do not replace one another, so a
  // case that leaves out uid or names another one writes its whole map.
  auto react = [&](Map more) {
    Map args{{"uid", kAlice}, {"key", forum}};
    for (auto& entry : more) args.push_back(std::move(entry));
    return args;
  };
  const Value on_p = bytes_of(p);
  auto on_post = [&](Map more) {
    Map args{{"subjectType", "forumPost"}, {"subject", on_p}};
    for (auto& entry : more) args.push_back(std::move(entry));
    return react(std::move(args));
  };
  const std::string expected =
      "400 expected {uid, key, kind, subjectType, subject: 32 bytes, score?, label?, fallacy?, note?, share?}";
  struct Refusal {
    Map args;
    std::string error;
    bool signer_down = false;
  };
  // A case that breaks two rules shows which is checked first. An annotation with a label and no
  // fallacy gets "needs a fallacy", so a missing field is reported before one that belongs to
  // another kind. A note of a space, a line break and U+3000 counts as blank. The annotation
  // without share fails on the contacts, while the mark without share gets as far as the signer,
  // so the contacts are not needed for it.
  const Refusal refusals[] = {
      {Map{{"key", forum}, {"kind", "mark"}, {"subjectType", "forumPost"}, {"subject", on_p}}, expected},
      {react(Map{{"kind", "mark"}, {"subjectType", "forumPost"}, {"subject", Bytes(31, 1)}}), expected},
      {react(Map{{"kind", 1}, {"subjectType", "forumPost"}, {"subject", on_p}}), expected},
      {react(Map{{"subjectType", "forumPost"}, {"subject", on_p}}), expected},
      {on_post(Map{{"kind", "Score"}, {"score", 1}}), "400 unknown kind"},
      {react(Map{{"kind", "score"}, {"subjectType", "post"}, {"subject", on_p}, {"score", 1}}),
       "400 unknown subjectType"},
      {on_post(Map{{"kind", "mark"}}), "400 a mark needs a label or a note"},
      {on_post(Map{{"kind", "mark"}, {"note", " \n\u3000"}}), "400 a mark needs a label or a note"},
      {on_post(Map{{"kind", "score"}}), "400 score must be +1 or -1"},
      {on_post(Map{{"kind", "score"}, {"score", 2}}), "400 score must be +1 or -1"},
      {on_post(Map{{"kind", "score"}, {"score", "1"}}), "400 score must be +1 or -1"},
      {on_post(Map{{"kind", "score"}, {"score", -1}, {"label", "spam"}}),
       "400 label is only for kinds decision and mark"},
      {on_post(Map{{"kind", "decision"}}), "400 a decision needs a label"},
      {on_post(Map{{"kind", "annotation"}, {"label", "spam"}}), "400 an annotation needs a fallacy"},
      {on_post(Map{{"kind", "mark"}, {"score", 1}, {"label", "spam"}}), "400 score is only for kind score"},
      {on_post(Map{{"kind", "annotation"}, {"fallacy", "straw_man"}, {"label", "spam"}}),
       "400 label is only for kinds decision and mark"},
      {on_post(Map{{"kind", "score"}, {"score", 1}, {"fallacy", "straw_man"}}),
       "400 fallacy is only for kind annotation"},
      {on_post(Map{{"kind", "mark"}, {"label", "Spam"}}), "400 unknown label"},
      {on_post(Map{{"kind", "annotation"}, {"fallacy", "strawman"}}), "400 unknown fallacy"},
      {on_post(Map{{"kind", "decision"}, {"label", "misleading"}, {"note", "  "}}),
       "400 misleading needs a note saying why"},
      {on_post(Map{{"kind", "mark"}, {"note", repeat("ä", 1001)}}), "400 note is longer than 1000 characters"},
      {react(Map{{"kind", "annotation"}, {"subjectType", "identity"}, {"subject", kBob}, {"fallacy", "straw_man"}}),
       "400 a person can only be the subject of a mark or a decision"},
      {react(Map{{"kind", "score"}, {"subjectType", "identity"}, {"subject", kBob}, {"score", 1}}),
       "400 a person can only be the subject of a mark or a decision"},
      {Map{{"uid", kBob},
           {"key", forum},
           {"kind", "mark"},
           {"subjectType", "forumPost"},
           {"subject", on_p},
           {"label", "spam"}},
       "400 not following this forum"},
      {react(Map{{"kind", "mark"}, {"subjectType", "forumPost"}, {"subject", bytes_of(broken)}, {"label", "spam"}}),
       "500 subject lookup: " + broken_text},
      {react(Map{{"kind", "mark"}, {"subjectType", "forumPost"}, {"subject", kAbsent}, {"label", "spam"}}),
       "404 subject not found"},
      {react(Map{{"kind", "mark"}, {"subjectType", "forumPost"}, {"subject", bytes_of(c)}, {"label", "spam"}}),
       "400 subject is not of subjectType"},
      {react(Map{{"kind", "mark"}, {"subjectType", "forumComment"}, {"subject", on_p}, {"label", "spam"}}),
       "400 subject is not of subjectType"},
      {react(Map{
           {"kind", "mark"}, {"subjectType", "forumPost"}, {"subject", bytes_of(other_licence)}, {"label", "spam"}}),
       "400 subject is not a contribution of this forum"},
      {react(Map{{"kind", "mark"}, {"subjectType", "forumPost"}, {"subject", bytes_of(elsewhere)}, {"label", "spam"}}),
       "400 subject is not a contribution of this forum"},
      // No core behind this backend: the contacts cannot be read.
      {on_post(Map{{"kind", "annotation"}, {"fallacy", "straw_man"}}), "500 no kernel attached"},
      {on_post(Map{{"kind", "mark"}, {"label", "spam"}, {"share", "everyone"}}),
       "400 share must be \"self\", \"contacts\" or \"public\", got \"everyone\""},
      {on_post(Map{{"kind", "mark"}, {"label", "spam"}, {"share", "say \"hi\"\n"}}),
       "400 share must be \"self\", \"contacts\" or \"public\", got \"say \\\"hi\\\"\\n\""},
      {react(Map{{"kind", "score"}, {"subjectType", "forumPost"}, {"subject", bytes_of(q)}, {"score", 1}}),
       "500 statement lookup: " + unreadable_text},
      {on_post(Map{{"kind", "mark"}, {"label", "spam"}}), "500 forum.react: signer error: signer down", true},
  };
  for (const Refusal& r : refusals) {
    const std::string what = cb::diagnostic(Value(r.args)).substr(0, 300);
    // Set for this one call and cleared straight after it, so a failing signer cannot stand in for
    // the error that the next case expects from a check.
    if (r.signer_down) fixture.signer->fail_with("signer down");
    const std::int64_t before = stored_count();
    EXPECT_EQ(client->error("forum.react", arg(r.args)), r.error) << what;
    fixture.signer->fail_with(std::nullopt);
    EXPECT_EQ(stored_count(), before) << what;
  }
  // A change of an earlier statement that the store cannot sign.
  client->ok("forum.react", arg(on_post(Map{{"kind", "mark"}, {"label", "spam"}})), {"peer.notify"});
  fixture.signer->fail_with("signer down");
  // Taken after the first mark, which does write. The same call again finds that mark and tries to
  // change it, and a change that cannot be signed has to leave the row count as it was.
  const std::int64_t before = stored_count();
  EXPECT_EQ(client->error("forum.react", arg(on_post(Map{{"kind", "mark"}, {"label", "spam"}}))),
            "500 forum.react: signer error: signer down");
  fixture.signer->fail_with(std::nullopt);
  EXPECT_EQ(stored_count(), before);

  // A well-formed call with no subjects, answered by an empty list after the refusals; it shows
  // that the arguments, not the state of the forum, caused those.
  const Map ok_args{{"uid", kAlice}, {"key", forum}, {"subjects", Array{}}};
  struct Listing {
    const char* op;
    Map args;
    std::string error;
  };
  const Listing listings[] = {
      {"forum.statements", Map{{"uid", kAlice}, {"key", forum}}, "400 expected {uid, key: 32 bytes, subjects: [hash]}"},
      {"forum.statements", Map{{"uid", kAlice}, {"key", Bytes(31, 0)}, {"subjects", Array{}}},
       "400 expected {uid, key: 32 bytes, subjects: [hash]}"},
      {"forum.statements", Map{{"uid", kAlice}, {"key", forum}, {"subjects", bytes_of(p)}},
       "400 expected {uid, key: 32 bytes, subjects: [hash]}"},
      {"forum.statements", Map{{"uid", kAlice}, {"key", forum}, {"subjects", Array{on_p, Bytes(31, 0)}}},
       "400 subjects: 32-byte hashes"},
      {"forum.statements", Map{{"uid", kAlice}, {"key", forum}, {"subjects", Array{"p"}}},
       "400 subjects: 32-byte hashes"},
      {"forum.notes", Map{{"uid", kAlice}, {"key", forum}}, "400 expected {uid, key: 32 bytes, subject: 32 bytes}"},
      {"forum.notes", Map{{"key", forum}, {"subject", kBob}}, "400 expected {uid, key: 32 bytes, subject: 32 bytes}"},
  };
  for (const Listing& l : listings) EXPECT_EQ(client->error(l.op, arg(l.args)), l.error) << l.op;
  EXPECT_EQ(client->ok("forum.statements", arg(ok_args)), Value(Array{}));
  // A database error: the statements table, or the contributions before it.
  const std::string statement_table = ds::render_sqlite::table_ident("forumStatement");
  // Moving a table out of the way makes the queries on it fail. With forumPost gone and
  // forumStatement in place the error names forumPost, for both calls.
  for (const std::string& table : {statement_table, ds::render_sqlite::table_ident("forumPost")}) {
    auto rename = [&](const std::string& from, const std::string& to) {
      // The lock covers the rename alone and is free again before the RPC calls, which read the
      // same database.
      std::lock_guard lock(fixture.db->lock);
      ASSERT_TRUE(fixture.db->conn.execute_batch(fmt::format("ALTER TABLE \"{}\" RENAME TO \"{}\"", from, to)));
    };
    rename(table, "gone");
    const std::string prefix = table == statement_table ? "500 forumStatement: " : "500 forumPost: ";
    for (const char* op : {"forum.statements", "forum.notes"}) {
      // Holds the keys of both operations, subjects for one and subject for the other; the key an
      // operation does not use is no error.
      const std::string got =
          client->error(op, arg(Map{{"uid", kAlice}, {"key", forum}, {"subjects", Array{on_p}}, {"subject", kBob}}));
      EXPECT_TRUE(got.starts_with(prefix)) << op << ": " << got;
    }
    // Put back before the next round, which renames the other table to the same name.
    rename("gone", table);
  }
}

// A listed statement as the rendered table would give it.
st::Row row(std::uint8_t n, const Bytes& author, Map fields, std::int64_t updated = 100) {
  // The number n fixes the hash through hash_filled, so a case can name its rows by number.
  // createdAt is always 100; updated is what tells an older duplicate from a newer one.
  fields.insert(fields.begin(), {Value("uid"), Value(author)});
  fields.emplace_back("createdAt", 100);
  fields.emplace_back("updatedAt", updated);
  Value doc(std::move(fields));
  st::Row r{.document = doc, .statement = st::Statement::from_doc(hash_filled(n), doc)};
  r.created_at = 100;
  r.updated_at = updated;
  return r;
}

TEST(StatementScoring, SummariesOfLiveRowsAsTheCallerSeesThem) {
  const Bytes s1 = bytes_of(hash_filled(0x51));
  const Bytes s2 = bytes_of(hash_filled(0x52));
  auto score = [&](std::uint8_t n, const Bytes& author, int value, const Bytes& subject, std::int64_t updated = 100,
                   bool withdrawn = false) {
    Map m{{"kind", "score"}, {"subject", subject}, {"score", value}};
    if (withdrawn) m.emplace_back("withdrawn", true);
    return row(n, author, std::move(m), updated);
  };
  auto decision = [&](std::uint8_t n, const Bytes& author, const char* label, const Bytes& subject,
                      const char* note = nullptr) {
    Map m{{"kind", "decision"}, {"subject", subject}, {"label", label}};
    if (note) m.emplace_back("note", note);
    return row(n, author, std::move(m));
  };
  auto annotation = [&](std::uint8_t n, const Bytes& author, const char* fallacy, const Bytes& subject,
                        const char* note = nullptr) {
    Map m{{"kind", "annotation"}, {"subject", subject}, {"fallacy", fallacy}};
    if (note) m.emplace_back("note", note);
    return row(n, author, std::move(m));
  };
  const Bytes dave(32, 0xd4);
  const Bytes erin(32, 0xe5);
  auto no_labels = [] { return Value(Array{}); };
  auto label = [](const char* text, int count, bool mine, Array by_contacts, Array notes) {
    return Value(Map{{"label", text}, {"count", count}, {"mine", mine}, {"byContacts", by_contacts}, {"notes", notes}});
  };
  auto note = [](const Bytes& uid, const char* text) { return Value(Map{{"uid", uid}, {"note", text}}); };

  struct Case {
    const char* what;
    std::vector<st::Row> rows;
    std::set<Bytes> contacts;
    // Expected entries of the summary of s1, by name; unnamed ones empty.
    std::int64_t up = 0, down = 0, my_score = 0;
    Value labels = Value(Array{});
    Value fallacies = Value(Array{});
    std::vector<std::uint8_t> mine;  // the rows listed in "mine"
  };
  std::vector<Case> cases;
  // Bob and Carol give 1 each, Dave and Alice -1 each: two up, two down, and myScore is Alice's
  // -1. Bob's row 5 is about s2 and adds nothing to s1.
  cases.push_back({"up and down counts, my score",
                   {score(1, kBob, 1, s1), score(2, kCarol, 1, s1), score(3, dave, -1, s1), score(4, kAlice, -1, s1),
                    score(5, kBob, 1, s2)},
                   {},
                   2,
                   2,
                   -1,
                   no_labels(),
                   Value(Array{}),
                   {4}});
  // Bob's row 2 (200) is newer than row 1 (100) and withdrawn, so neither counts. Alice's rows 3
  // and 4 share the time 300 and just one may stand: row 3 does, giving one up and myScore 1.
  // Carol's single row is withdrawn. What remains is one up and none down.
  cases.push_back({"the newest duplicate decides; withdrawn, it hides the author's score",
                   {score(1, kBob, 1, s1, 100), score(2, kBob, -1, s1, 200, true), score(3, kAlice, 1, s1, 300),
                    score(4, kAlice, -1, s1, 300), score(5, kCarol, 1, s1, 50, true)},
                   {},
                   1,
                   0,
                   1,
                   no_labels(),
                   Value(Array{}),
                   {3}});
  // abusive has Bob, Erin and Dave, spam has Alice, Bob and Carol: three each, so text order puts
  // abusive first. off_topic and worth_reading follow with one each, again by text. Alice is among
  // her own contacts here, yet spam lists just Bob under byContacts, and her part shows as mine.
  // Carol is no contact, but her note is still given.
  cases.push_back(
      {"labels by count, equal counts by text; byContacts without the caller; notes",
       {decision(1, kAlice, "spam", s1, "mine"), decision(2, kBob, "spam", s1), decision(3, kCarol, "spam", s1, "c"),
        decision(4, dave, "off_topic", s1), decision(5, kBob, "abusive", s1), decision(6, erin, "abusive", s1),
        decision(7, dave, "abusive", s1), decision(8, erin, "worth_reading", s1)},
       {kBob, kAlice, dave},
       0,
       0,
       0,
       Value(Array{label("abusive", 3, false, Array{kBob, dave}, Array{}),
                   label("spam", 3, true, Array{kBob}, Array{note(kAlice, "mine"), note(kCarol, "c")}),
                   label("off_topic", 1, false, Array{dave}, Array{}),
                   label("worth_reading", 1, false, Array{}, Array{})}),
       Value(Array{}),
       {1}});
  // Unlike labels, fallacies carry no count and are not split by contacts: with an empty contact
  // set both Bob and Carol are named. straw_man has two authors and ad_hominem one, and ad_hominem
  // still comes first.
  cases.push_back(
      {"fallacies in text order, every author, notes",
       {annotation(1, kBob, "straw_man", s1, "why"), annotation(2, kAlice, "ad_hominem", s1),
        annotation(3, kCarol, "straw_man", s1)},
       {},
       0,
       0,
       0,
       no_labels(),
       Value(Array{
           Value(Map{{"fallacy", "ad_hominem"}, {"by", Array{kAlice}}, {"notes", Array{}}}),
           Value(Map{{"fallacy", "straw_man"}, {"by", Array{kBob, kCarol}}, {"notes", Array{note(kBob, "why")}}})}),
       {2}});
  // Bob is a contact and his mark has the label spam, yet the labels stay empty. Alice's two marks
  // stand side by side, one with a label and one with a note, and mine is expected to list row 3
  // before row 1.
  cases.push_back({"marks count only in mine",
                   {row(1, kAlice, Map{{"kind", "mark"}, {"subject", s1}, {"label", "spam"}}),
                    row(2, kBob, Map{{"kind", "mark"}, {"subject", s1}, {"label", "spam"}}),
                    row(3, kAlice, Map{{"kind", "mark"}, {"subject", s1}, {"note", "a note"}})},
                   {kBob},
                   0,
                   0,
                   0,
                   no_labels(),
                   Value(Array{}),
                   {3, 1}});
  const Hash subjects[] = {*Hash::from_bytes(s1), *Hash::from_bytes(s2)};
  for (const Case& c : cases) {
    // live returns pointers into c.rows, so the vector has to stay unchanged until summarise_live
    // has built its result.
    const std::vector<const st::Row*> in_force = st::live(c.rows);
    const cb::Array got = st::summarise_live(in_force, kAlice, c.contacts, subjects);
    ASSERT_EQ(got.size(), 2u) << c.what;
    Array mine;
    // The outer loop follows c.mine, not the rows, so the array compared also fixes the order: {3,
    // 1} expects row 3 first.
    for (std::uint8_t n : c.mine) {
      for (const st::Row& r : c.rows) {
        if (r.statement.hash == hash_filled(n)) mine.push_back(r.to_cbor());
      }
    }
    EXPECT_EQ(got[0], Value(Map{{"subject", s1},
                                {"scoreUp", c.up},
                                {"scoreDown", c.down},
                                {"myScore", c.my_score},
                                {"labels", c.labels},
                                {"fallacies", c.fallacies},
                                {"mine", mine}}))
        << c.what << "\n"
        << cb::diagnostic(Value(got[0]));
  }
}

TEST_F(StatementsTest, OnlyValidStatementsAreListedAndNotesAreTheCallersMarksAboutThePerson) {
  const Hash p = post("P");
  const Hash c =
      put("forumComment", Map{{"forum", forum}, {"license", license}, {"post", bytes_of(p)}, {"body", "c"}}, 11);
  // The one valid score on P. With Bob's -1 on the comment further down it makes up all that the
  // summaries should count.
  statement(Map{{"kind", "score"}, {"subjectType", "forumPost"}, {"subject", bytes_of(p)}, {"score", 1}}, 20, kBob);
  // A comment called a post, a statement of another forum, one about a
  // post that is not valid here: none of them listed.
  statement(Map{{"kind", "score"}, {"subjectType", "forumPost"}, {"subject", bytes_of(c)}, {"score", 1}}, 21, kCarol);
  // Calls put because statement would add this test's forum. The subject is a valid post here; the
  // forum named in the statement alone keeps the -1 out.
  put("forumStatement",
      Map{{"forum", Bytes(32, 0x47)},
          {"kind", "score"},
          {"subjectType", "forumPost"},
          {"subject", bytes_of(p)},
          {"score", -1}},
      22, kCarol);
  const Hash other_licence = put("forumPost", Map{{"forum", forum}, {"license", Bytes(32, 0x12)}, {"title", "L"}}, 12);
  statement(Map{{"kind", "score"}, {"subjectType", "forumPost"}, {"subject", bytes_of(other_licence)}, {"score", 1}},
            23, kCarol);
  statement(Map{{"kind", "score"}, {"subjectType", "forumComment"}, {"subject", bytes_of(c)}, {"score", -1}}, 24, kBob);

  const Value summaries = client->ok(
      "forum.statements",
      arg(Map{
          {"uid", kAlice}, {"key", forum}, {"subjects", Array{bytes_of(p), bytes_of(c), bytes_of(other_licence)}}}));
  ASSERT_TRUE(summaries.is_array() && summaries.as_array().size() == 3) << cb::diagnostic(summaries);
  auto scores = [](const Value& s) { return std::pair{*field(s, "scoreUp"), *field(s, "scoreDown")}; };
  // P has Bob's +1 and not Carol's -1 from the other forum. The comment has Bob's -1 and not
  // Carol's +1, which calls it a post. The post under another licence still gets its entry, with
  // zeros, so the answer lines up with the subjects asked for.
  EXPECT_EQ(scores(summaries.as_array()[0]), std::pair(Value(1), Value(0)));
  EXPECT_EQ(scores(summaries.as_array()[1]), std::pair(Value(0), Value(1)));
  EXPECT_EQ(scores(summaries.as_array()[2]), std::pair(Value(0), Value(0)));

  // Notes: Alice's marks about Bob, newest first; not her decision about
  // him, not Carol's mark, not her mark about Carol.
  const Map about_bob{{"subjectType", "identity"}, {"subject", kBob}};
  auto with = [](Map base, Map more) {
    for (auto& entry : more) base.push_back(std::move(entry));
    return base;
  };
  const Hash older = statement(with(about_bob, Map{{"kind", "mark"}, {"note", "older"}}), 30);
  const Hash newer = statement(with(about_bob, Map{{"kind", "mark"}, {"label", "spam"}, {"note", "newer"}}), 40);
  statement(with(about_bob, Map{{"kind", "decision"}, {"label", "spam"}}), 50);
  statement(with(about_bob, Map{{"kind", "mark"}, {"note", "Carol's"}}), 60, kCarol);
  statement(Map{{"kind", "mark"}, {"subjectType", "identity"}, {"subject", kCarol}, {"note", "about Carol"}}, 70);
  // The newest of the marks, and withdrawn. It is left out itself but, unlike a withdrawn newest
  // score, does not hide the older ones.
  statement(with(about_bob, Map{{"kind", "mark"}, {"note", "withdrawn"}, {"withdrawn", true}}), 80);
  const Value notes = client->ok("forum.notes", arg(Map{{"uid", kAlice}, {"key", forum}, {"subject", kBob}}));
  ASSERT_TRUE(notes.is_array()) << cb::diagnostic(notes);
  std::vector<Value> hashes;
  for (const Value& n : notes.as_array()) hashes.push_back(*field(n, "hash"));
  EXPECT_EQ(hashes, (std::vector<Value>{Value(bytes_of(newer)), Value(bytes_of(older))}));

  // Bob follows nothing: empty summaries, no notes.
  const Value empty = client->ok(
      "forum.statements", arg(Map{{"uid", kBob}, {"key", forum}, {"subjects", Array{bytes_of(p), bytes_of(p)}}}));
  // Bob has a score on P, but without following he sees neither it nor anyone else's. P is asked
  // for twice and answered twice: repeated subjects are not merged.
  const Value blank = Value(Map{{"subject", bytes_of(p)},
                                {"scoreUp", 0},
                                {"scoreDown", 0},
                                {"myScore", 0},
                                {"labels", Array{}},
                                {"fallacies", Array{}},
                                {"mine", Array{}}});
  EXPECT_EQ(empty, Value(Array{blank, blank}));
  // Not following is no error when reading, while forum.react refuses the same person with 400.
  EXPECT_EQ(client->ok("forum.notes", arg(Map{{"uid", kBob}, {"key", forum}, {"subject", kAlice}})), Value(Array{}));
}

}  // namespace
}  // namespace ostrel_backend::forums::testing

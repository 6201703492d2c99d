// The store end to end over both encrypted databases: SqlitePersistence on
// ds.db and the table renderer on rendered.db. Inserts, edits and deletes
// must leave every type's table holding exactly one row per live head, with
// that head's flattened content, and the temporal table the history of the
// members array.
#include <gtest/gtest.h>

#include <cctype>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "document-store/internal/json.h"
#include "document-store/internal/render_flat.h"
#include "document-store/sqlite/render_sqlite.h"
#include "document-store/sqlite/sqlite_persistence.h"
#include "document-store/sqlite/tests/test_support.h"
#include "document-store/store.h"

namespace document_store::render_sqlite {
namespace {

using cbor::Array;
using cbor::Map;
using cbor::Value;
using sqlite::testing_support::TempDir;

using sqlite::testing_support::Row;
using sqlite::testing_support::Rows;

// A blob the way quote() shows it.
std::string quoted(std::span<const std::uint8_t> b) {
  std::string hex = bytes_to_lower_hex(b);
  // SQLite's quote() prints blob digits in uppercase while bytes_to_lower_hex gives lowercase, so
  // without this step no blob would compare equal: the bytes 10 ab must read X'10AB'. The cast to
  // unsigned char keeps toupper defined for any char value.
  for (char& c : hex) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return "X'" + hex + "'";
}

using sqlite::testing_support::key_of;

template <class T>
T must(std::expected<T, StoreError> r) {
  if (!r) ADD_FAILURE() << r.error().message();
  return std::move(*r);
}

// userId is held as a byte string, not as text, which decides how it looks in the rendered JSON
// that members() reads back.
Value member(const cbor::Bytes& id, const char* role) {
  return Map{{Value("userId"), Value(id)}, {Value("role"), Value(role)}};
}

// The fixture holds both sides of each comparison: the databases the store writes, and in
// `rendered` the test's own record of the last write to each document. Writes should go through
// insert() and edit() below, since a head without an entry in that record fails
// expect_rows_match_heads.
class StoreRenderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto ds = sqlite::SqlitePersistence::open_encrypted(dir.file("ds.db"), key_of(0x11));
    ASSERT_TRUE(ds.has_value()) << ds.error().message();
    persistence = std::make_shared<sqlite::SqlitePersistence>(std::move(*ds));
    auto opened = open_rendered_db(dir.file("rendered.db"), key_of(0x22));
    ASSERT_TRUE(opened.has_value()) << opened.error().message();
    // The render handler gets this same object, so rows() queries the very database handle the
    // store renders through.
    db = *opened;
    store = std::make_unique<DocumentStore>(
        DocumentStore(persistence).with_render_handler(std::make_shared<SqliteRenderHandler>(db)));
    // Only discussion is registered, because it needs the history table for its members array.
    // Comments get their table without any registration.
    TypeConfig discussion;
    discussion.temporals.push_back(TemporalField{"members", "discussion_members", "userId"});
    ASSERT_TRUE(store->register_type("discussion", discussion).has_value());
  }

  // Values come back as text, so queries wrap them in quote() to keep the kinds apart: a missing
  // value reads NULL, a number 1000, a blob X'..'.
  Rows rows(const std::string& sql, int columns) { return sqlite::testing_support::text_rows(*db, sql, columns); }

  // What the row of a head must hold: its update time and local identity
  // are those of the write that rendered it last.
  struct Rendered {
    // Differs from the document's own time once it is edited: the discussion made at 1000 and
    // edited at 2000 has createdAt 1000 and updatedAt 2000.
    std::uint64_t updated_at;
    cbor::Bytes luid;
  };

  // The table of `type` holds one row per head of that type (`count` of
  // them) and nothing else, each row the head's flattened content.
  void expect_rows_match_heads(const std::string& type, std::size_t count) {
    // The helper runs many times with different types, so a failure has to say which table it was
    // about.
    SCOPED_TRACE(type);
    auto heads = persistence->find_docs(Filter().eq("_type", Value(type)));
    ASSERT_TRUE(heads.has_value()) << heads.error().message();
    // Keyed by the quoted hash so that iteration gives the same order as ORDER BY quote(hash) in
    // the query below; the two lists are then compared position by position.
    std::map<std::string, Row> expected;
    for (const auto& [root, head] : *heads) {
      // Fails for a head the test did not write through insert() or edit(), and for one whose
      // entry was erased because it should be deleted.
      ASSERT_TRUE(rendered.contains(root.to_hex())) << root.to_hex();
      const Rendered& r = rendered.at(root.to_hex());
      // The content is recomputed from the head in ds.db, so this checks that the table agrees
      // with the head, not that render_flat itself flattens correctly.
      auto content = cbor_to_json_string(
          render_flat(head.doc, RenderKey::standard(), RenderKey::standard(), r.updated_at, r.luid));
      ASSERT_TRUE(content.has_value());
      // A document without a parent must have SQL NULL in that column, which quote() prints as
      // NULL without quotes.
      const std::optional<Hash> parent = head.doc.parent();
      expected[quoted(root.span())] = Row{quoted(root.span()),
                                          quoted(*head.doc.uid()),
                                          quoted(r.luid),
                                          parent ? quoted(parent->span()) : "NULL",
                                          std::to_string(*head.doc.time()),
                                          std::to_string(r.updated_at),
                                          *content};
    }
    Rows want;
    for (auto& [key, row] : expected) want.push_back(row);
    // A document lost from both databases would still leave heads and rows in agreement, so the
    // caller states how many there must be.
    EXPECT_EQ(want.size(), count);
    EXPECT_EQ(rows("SELECT quote(hash), quote(uid), quote(luid), quote(parent), quote(createdAt), "
                   "quote(updatedAt), content FROM \"" + table_ident(type) + "\" ORDER BY quote(hash)",
                   7),
              want);
  }

  // Adds uid and time itself, so `entries` must not carry them. The new row's createdAt and
  // updatedAt both equal `time`, and the returned hash names the document in later edits and
  // deletions.
  Hash insert(const std::string& type, Map entries, std::uint64_t time) {
    entries.emplace_back(Value("uid"), Value(alice));
    entries.emplace_back(Value("time"), Value(time));
    Hash h = must(store->insert(type, Document(std::move(entries)), luid));
    rendered[h.to_hex()] = Rendered{time, luid};
    return h;
  }

  // A local edit at `time` by alice; the row keeps the local identity the
  // document is held under.
  void edit(const Hash& h, Value update_map, std::uint64_t time) {
    auto update = Update::from_cbor_map(update_map);
    ASSERT_TRUE(update.has_value());
    must(store->edit_at(Filter().by_hash(h), *update, alice, time));
    // Replaces the record made by insert(): only the update time moves on, the key stays the
    // root's hash.
    rendered[h.to_hex()] = Rendered{time, luid};
  }

  // doc_hash|userId hex|added_at|added_by|removed_at|removed_by by insertion.
  Rows members() {
    // The item is stored as JSON, where a byte string is an object with its hex under __buf. That
    // hex is lowercase and unquoted, so it is compared with bytes_to_lower_hex and not with
    // quoted().
    return rows("SELECT quote(doc_hash), json_extract(row, '$.userId.__buf'), quote(added_at), quote(added_by), "
                "quote(removed_at), quote(removed_by) FROM discussion_members ORDER BY rowid",
                6);
  }

  // Declared first so that it is destroyed last, after the store and both databases that have
  // files open in it.
  TempDir dir;
  std::shared_ptr<sqlite::SqlitePersistence> persistence;
  std::shared_ptr<RenderedDb> db;
  std::unique_ptr<DocumentStore> store;
  std::map<std::string, Rendered> rendered;

  const cbor::Bytes alice = cbor::Bytes(32, 0xa1);
  const cbor::Bytes bob = cbor::Bytes(32, 0xb0);
  const cbor::Bytes luid = {0x10, 0x20};
};

TEST_F(StoreRenderTest, InsertsEditsAndDeletesRenderIntoTheirTables) {
  // Open rules for each step below, so that none is refused: editing and deleting the discussion,
  // and creating, editing and deleting comments under it. The comments carry no rules of their
  // own.
  const Value rules = Map{{Value("*"), Value("any")},
                          {Value("$delete"), Value("any")},
                          {Value("$child"), Map{{Value("comment"), Map{{Value("$create"), Value("any")},
                                                                       {Value("$delete"), Value("any")},
                                                                       {Value("*"), Value("any")}}}}}};
  const Hash d = insert("discussion",
                        Map{{Value("title"), Value("One")},
                            {Value("members"), Array{member(alice, "admin")}},
                            {Value("write"), rules}},
                        1000);
  const Value parent = Value::bytes(d.span());
  const Hash c1 = insert("comment", Map{{Value("parent"), parent}, {Value("text"), Value("first")}}, 1100);
  const Hash c2 = insert("comment", Map{{Value("parent"), parent}, {Value("text"), Value("second")}}, 1200);
  expect_rows_match_heads("discussion", 1);
  expect_rows_match_heads("comment", 2);
  const std::string a = bytes_to_lower_hex(alice), b = bytes_to_lower_hex(bob);
  const std::string qd = quoted(d.span()), qa = quoted(alice);
  // One open row for Alice: added at the insert's time by the document's author, with both removal
  // columns still NULL.
  EXPECT_EQ(members(), (Rows{{qd, a, "1000", qa, "NULL", "NULL"}}));

  // Both operators travel in one edit, so the new title and Bob's membership share the time 2000.
  edit(d,
       Map{{Value("$set"), Map{{Value("title"), Value("Two")}}},
           {Value("$push"), Map{{Value("members"), member(bob, "member")}}}},
       2000);
  edit(c1, Map{{Value("$set"), Map{{Value("text"), Value("first, edited")}}}}, 2100);
  expect_rows_match_heads("discussion", 1);
  expect_rows_match_heads("comment", 2);
  // Bob's row names Alice in added_by, since she made the edit. Her own row keeps 1000, because an
  // edit that leaves an item in place must not reopen it.
  EXPECT_EQ(members(), (Rows{{qd, a, "1000", qa, "NULL", "NULL"}, {qd, b, "2000", qa, "NULL", "NULL"}}));

  // Alice leaves; Bob's item is unchanged and keeps its open row.
  edit(d, Map{{Value("$set"), Map{{Value("members"), Array{member(bob, "member")}}}}}, 3000);
  expect_rows_match_heads("discussion", 1);
  // The whole array was replaced, yet only the difference shows: Alice's row is closed at 3000 and
  // kept as history, Bob's still starts at 2000.
  EXPECT_EQ(members(), (Rows{{qd, a, "1000", qa, "3000", qa}, {qd, b, "2000", qa, "NULL", "NULL"}}));

  must(store->delete_(c2, alice));
  // From here on a surviving head of c2 would fail the lookup in expect_rows_match_heads.
  rendered.erase(c2.to_hex());
  expect_rows_match_heads("comment", 1);
  EXPECT_EQ(rows("SELECT count(*) || '' FROM comment", 1), (Rows{{"1"}}));

  // Deleting the discussion takes its comment along and closes Bob's row.
  const std::uint64_t before_delete = now_ms();
  must(store->delete_(d, alice));
  expect_rows_match_heads("discussion", 0);
  expect_rows_match_heads("comment", 0);
  EXPECT_TRUE(rows("SELECT hash FROM discussion", 1).empty());
  EXPECT_TRUE(rows("SELECT hash FROM comment", 1).empty());
  const Rows after = members();
  // Checked with ASSERT because the lines below index both rows.
  ASSERT_EQ(after.size(), 2u);
  // Already closed at 3000, so the deletion must not overwrite its removal time.
  EXPECT_EQ(after[0], (Row{qd, a, "1000", qa, "3000", qa}));
  // delete_ takes no time, so the exact value is unknown and the clock read before the call serves
  // as the lower bound. NULL is ruled out first because std::stoull would throw on it.
  EXPECT_EQ(after[1][4] != "NULL" && std::stoull(after[1][4]) >= before_delete, true) << after[1][4];
  EXPECT_EQ(after[1][5], qa);
}

}  // namespace
}  // namespace document_store::render_sqlite

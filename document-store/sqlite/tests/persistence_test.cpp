// SqlitePersistence on a real encrypted ds.db: every contract of the
// persistence interface, the exact texts for corrupt rows (written behind
// its back through a second connection), and the file itself.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <future>
#include <limits>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "document-store/internal/json.h"
#include "document-store/sqlite/connection.h"
#include "document-store/sqlite/db_key.h"
#include "document-store/sqlite/internal/query.h"
#include "document-store/sqlite/sqlite_persistence.h"
#include "document-store/sqlite/tests/test_support.h"

namespace document_store::sqlite {
namespace {

using cbor::Value;
using testing_support::read_file;
using testing_support::TempDir;

constexpr const char* kNotAMap = "document must be a CBOR map at the top level";

using sqlite::testing_support::hash_of;

Blob bytes(std::initializer_list<std::uint8_t> b) { return Blob(b); }

SqlValue hash_value(const Hash& h) { return Blob(h.bytes().begin(), h.bytes().end()); }

Document doc_of(cbor::Map entries) { return Document(std::move(entries)); }

Document typed(const char* type, const Hash* parent = nullptr) {
  cbor::Map m{{Value("_type"), Value(type)}, {Value("title"), Value("t")}};
  if (parent != nullptr) m.emplace_back(Value("parent"), Value::bytes(parent->span()));
  return Document(std::move(m));
}

LogEntry entry(std::uint8_t hash, std::optional<std::uint8_t> prev, std::uint8_t root,
               std::uint64_t time, std::uint64_t received_at) {
  LogEntry e;
  e.hash = hash_of(hash);
  if (prev) e.prev = hash_of(*prev);
  e.root = hash_of(root);
  e.doc_type = "post";
  e.time = time;
  e.received_at = received_at;
  e.cbor = bytes({0xa0, hash});
  return e;
}

std::vector<Hash> hashes_of(const std::vector<LogEntry>& entries) {
  std::vector<Hash> out;
  for (const LogEntry& e : entries) out.push_back(e.hash);
  return out;
}

class SqlitePersistenceTest : public testing::Test {
 protected:
  void SetUp() override {
    key_.fill(0x5a);
    auto p = SqlitePersistence::open_encrypted(path_, key_);
    ASSERT_TRUE(p.has_value()) << p.error().message();
    db_ = std::make_unique<SqlitePersistence>(std::move(*p));
  }

  // A second keyed connection, for writing what the layer itself never would.
  Connection raw() {
    auto c = Connection::open(path_);
    EXPECT_TRUE(c.has_value());
    EXPECT_TRUE(apply_key(*c, key_).has_value());
    return std::move(*c);
  }

  void raw_exec(const std::string& sql, std::vector<SqlValue> params = {}) {
    Connection c = raw();
    auto r = c.execute(sql, params);
    ASSERT_TRUE(r.has_value()) << r.error().message();
  }

  std::string raw_text(const std::string& sql) {
    Connection c = raw();
    auto r = c.query_first<std::string>(sql, {}, [](const Statement& s) { return s.text(0); });
    return r && r->has_value() ? **r : "<none>";
  }

  TempDir dir_;
  std::string path_ = dir_.file("ds.db");
  DbKey key_;
  std::unique_ptr<SqlitePersistence> db_;
};

// ---- File and schema -----------------------------------------------------------

TEST_F(SqlitePersistenceTest, SchemaCreatesFiveTablesAndFiveIndexesOnce) {
  EXPECT_EQ(kSchemaBatch.size(), 1570u);
  std::string before = raw_text(
      "SELECT group_concat(type || ':' || name, ',') FROM "
      "(SELECT type, name FROM sqlite_master WHERE name NOT LIKE 'sqlite_%' ORDER BY name)");
  EXPECT_EQ(before,
            "table:_ds_bans,table:_ds_documents,table:_ds_log,table:_ds_trash,table:_ds_unrendered,"
            "index:idx_documents_parent_type,index:idx_documents_type,index:idx_log_received,"
            "index:idx_log_root_received,index:idx_trash_group");
  std::string schema = raw_text("SELECT group_concat(sql, ';') FROM sqlite_master");
  db_.reset();
  auto again = SqlitePersistence::open_encrypted(path_, key_);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(raw_text("SELECT group_concat(sql, ';') FROM sqlite_master"), schema);
}

// Render marks kept by an earlier build (a rowid table with a key index)
// survive the open that moves them into the table keyed by root alone.
TEST_F(SqlitePersistenceTest, EarlierRenderMarksAreKeptWhenTheirTableIsRebuilt) {
  db_.reset();
  raw_exec("DROP TABLE _ds_unrendered");
  raw_exec("CREATE TABLE _ds_unrendered (root BLOB PRIMARY KEY, doc_type TEXT)");
  raw_exec("INSERT INTO _ds_unrendered (root, doc_type) VALUES (?1, 'note'), (?2, NULL)",
           {Blob(std::vector<std::uint8_t>(32, 1)), Blob(std::vector<std::uint8_t>(32, 2))});
  ASSERT_EQ(raw_text("SELECT name FROM sqlite_master WHERE tbl_name = '_ds_unrendered' AND type = 'index'"),
            "sqlite_autoindex__ds_unrendered_1");

  for (int open = 0; open < 2; ++open) {  // the second open finds nothing to move
    auto again = SqlitePersistence::open_encrypted(path_, key_);
    ASSERT_TRUE(again.has_value()) << again.error().message();
    auto marks = again->list_unrendered();
    ASSERT_TRUE(marks.has_value());
    std::sort(marks->begin(), marks->end());
    ASSERT_EQ(marks->size(), 2u);
    EXPECT_EQ((*marks)[0], std::make_pair(hash_of(1), std::optional<std::string>("note")));
    EXPECT_EQ((*marks)[1], std::make_pair(hash_of(2), std::optional<std::string>()));
  }
  EXPECT_EQ(raw_text("SELECT name FROM sqlite_master WHERE tbl_name = '_ds_unrendered' AND type = 'index'"), "<none>");
  EXPECT_EQ(raw_text("SELECT group_concat(name) FROM sqlite_master WHERE name LIKE '%unrendered%'"), "_ds_unrendered");
}

// A file made while the log had an index by root and time loses it on
// open; its versions come back as before, each tree's found through the
// index by root and receipt rather than by reading the whole log.
TEST_F(SqlitePersistenceTest, EarlierLogIndexByRootAndTimeIsDropped) {
  ASSERT_TRUE(db_->log_edit(entry(3, 1, 1, 200, 30)));
  ASSERT_TRUE(db_->log_edit(entry(2, 1, 1, 100, 20)));
  ASSERT_TRUE(db_->log_edit(entry(1, std::nullopt, 1, 100, 10)));
  ASSERT_TRUE(db_->log_edit(entry(9, std::nullopt, 9, 50, 15)));
  db_.reset();
  raw_exec("CREATE INDEX idx_log_root_time ON _ds_log(root, time)");
  const std::string kLogIndexes =
      "SELECT group_concat(name, ',') FROM (SELECT name FROM sqlite_master WHERE type = 'index' AND "
      "tbl_name = '_ds_log' AND name NOT LIKE 'sqlite_%' ORDER BY name)";
  ASSERT_EQ(raw_text(kLogIndexes), "idx_log_received,idx_log_root_received,idx_log_root_time");

  auto reopened = SqlitePersistence::open_encrypted(path_, key_);
  ASSERT_TRUE(reopened.has_value()) << reopened.error().message();
  EXPECT_EQ(raw_text(kLogIndexes), "idx_log_received,idx_log_root_received");
  EXPECT_EQ(hashes_of(*reopened->versions_for_root(hash_of(1))),
            (std::vector<Hash>{hash_of(1), hash_of(2), hash_of(3)}));
  EXPECT_EQ(hashes_of(*reopened->changes_for_root_since(hash_of(1), 10)),
            (std::vector<Hash>{hash_of(2), hash_of(3)}));
  Connection c = raw();
  const std::pair<const char*, std::vector<SqlValue>> lookups[] = {
      {"root = ?1 ORDER BY time ASC, CASE WHEN prev IS NULL THEN 0 ELSE 1 END ASC", {hash_value(hash_of(1))}},
      {"root = ?1 AND received_at > ?2 ORDER BY received_at ASC", {hash_value(hash_of(1)), std::int64_t{10}}}};
  for (const auto& [where, params] : lookups) {
    auto rows = c.query<std::string>(std::string("EXPLAIN QUERY PLAN SELECT cbor FROM _ds_log WHERE ") + where, params,
                                     [](const Statement& st) { return st.text(3); });
    ASSERT_TRUE(rows.has_value());
    std::string plan;
    for (const std::string& r : *rows) plan += r + ";";
    EXPECT_NE(plan.find("USING INDEX idx_log_root_received (root=?"), std::string::npos) << plan;
  }
}

TEST_F(SqlitePersistenceTest, OpeningWithoutOrWithAnotherKeyFails) {
  ASSERT_TRUE(db_->save(hash_of(1), StoredDoc{typed("a"), bytes({1}), std::nullopt}));
  db_.reset();

  auto plain = SqlitePersistence::open(path_);
  ASSERT_FALSE(plain.has_value());
  EXPECT_EQ(plain.error().message(), "backend: open: file is not a database");

  DbKey other;
  other.fill(0x5b);
  auto wrong = SqlitePersistence::open_encrypted(path_, other);
  ASSERT_FALSE(wrong.has_value());
  EXPECT_EQ(wrong.error().message(), "backend: open encrypted: " + std::string(kNotReadableText));
}

// Rollback journal and WAL (every database of the program): neither companion
// file may hold a page in clear. The plain run shows the check can fail.
TEST(SqliteJournals, NoInsertedTextInClearInWalOrJournal) {
  const std::string marker = "marker-7f3a9c-plaintext-should-never-appear";
  for (bool encrypted : {false, true}) {
    for (bool wal : {false, true}) {
      SCOPED_TRACE(std::string(encrypted ? "encrypted" : "plain") + (wal ? " wal" : " journal"));
      TempDir dir;
      std::string path = dir.file("x.db");
      auto c = Connection::open(path);
      ASSERT_TRUE(c.has_value());
      if (encrypted) {
        DbKey k;
        k.fill(3);
        ASSERT_TRUE(apply_key(*c, k).has_value());
      }
      if (wal) {
        ASSERT_TRUE(c->execute_batch("PRAGMA journal_mode = WAL; PRAGMA synchronous = NORMAL;"));
      }
      ASSERT_TRUE(c->execute_batch("CREATE TABLE t(x TEXT);"));
      SqlValue v[] = {marker};
      ASSERT_TRUE(c->execute("INSERT INTO t VALUES (?1)", v));
      std::string companion;
      if (wal) {
        companion = read_file(path + "-wal");
      } else {
        // The journal exists while a transaction is open; changing the row
        // copies its page, marker included, into it.
        ASSERT_TRUE(c->execute_batch("BEGIN; UPDATE t SET x = 'other';"));
        companion = read_file(path + "-journal");
        ASSERT_TRUE(c->execute_batch("COMMIT;"));
      }
      ASSERT_FALSE(companion.empty());
      EXPECT_EQ(companion.find(marker) != std::string::npos, !encrypted);
      if (encrypted) {
        EXPECT_EQ(read_file(path).find(marker), std::string::npos);
      }
    }
  }
}

TEST(SqliteHashFromBlob, ExactlyThirtyTwoBytes) {
  EXPECT_EQ(*hash_from_blob(Blob(32, 7)), hash_of(7));
  for (std::size_t n : {31u, 33u, 0u}) {
    auto h = hash_from_blob(Blob(n, 1));
    ASSERT_FALSE(h.has_value());
    EXPECT_EQ(h.error(), PersistenceError::backend("hash blob wrong length: " + std::to_string(n)));
  }
}

// ---- Heads ---------------------------------------------------------------------

TEST_F(SqlitePersistenceTest, HeadsSaveFindReplaceRemove) {
  Document d = doc_of({{Value("_type"), Value("a")},
                       {Value("blob"), Value::bytes(bytes({0, 1, 0xfe}))},
                       {Value("n"), Value(-3)}});
  EXPECT_EQ(*db_->find_one(hash_of(1)), std::nullopt);
  ASSERT_TRUE(db_->save(hash_of(1), StoredDoc{d, Blob{}, std::nullopt}));
  ASSERT_TRUE(db_->save(hash_of(2), StoredDoc{typed("b"), bytes({9}), hash_of(7)}));
  auto found = db_->find_one(hash_of(1));
  ASSERT_TRUE(found.has_value() && found->has_value());
  EXPECT_EQ(**found, (StoredDoc{d, Blob{}, std::nullopt}));
  EXPECT_EQ(*db_->find_doc(hash_of(2)), typed("b"));

  std::string rowid = raw_text("SELECT CAST(rowid AS TEXT) FROM _ds_documents WHERE hash = x'" +
                               hash_of(1).to_hex() + "'");
  StoredDoc replaced{typed("c"), bytes({1, 2, 3, 4, 5}), hash_of(8)};
  ASSERT_TRUE(db_->save(hash_of(1), replaced));
  EXPECT_EQ(**db_->find_one(hash_of(1)), replaced);
  EXPECT_EQ(raw_text("SELECT CAST(rowid AS TEXT) FROM _ds_documents WHERE hash = x'" +
                     hash_of(1).to_hex() + "'"),
            rowid);
  EXPECT_EQ(raw_text("SELECT CAST(count(*) AS TEXT) FROM _ds_documents"), "2");

  ASSERT_TRUE(db_->remove_doc(hash_of(1)));
  ASSERT_TRUE(db_->remove_doc(hash_of(1)));  // absent: still success
  EXPECT_EQ(*db_->find_one(hash_of(1)), std::nullopt);
}

// ---- Edit log ------------------------------------------------------------------

TEST_F(SqlitePersistenceTest, LogFirstWriteWins) {
  LogEntry first = entry(1, std::nullopt, 1, 100, 1000);
  LogEntry second = first;
  second.cbor = bytes({0xff});
  second.received_at = 5;
  ASSERT_TRUE(db_->log_edit(first));
  ASSERT_TRUE(db_->log_edit(second));
  EXPECT_EQ(**db_->get_log(first.hash), first);
  EXPECT_EQ(*db_->get_log(hash_of(99)), std::nullopt);
}

// The time alone, as get_log gives it: all 64 bits (stored signed), and
// none for a version not logged.
TEST_F(SqlitePersistenceTest, LogTimeIsTheLoggedTimeOrNone) {
  for (std::uint64_t time : {std::uint64_t{0}, std::uint64_t{1000}, std::numeric_limits<std::uint64_t>::max()}) {
    LogEntry e = entry(static_cast<std::uint8_t>(time & 0x7f), std::nullopt, 1, time, 5);
    ASSERT_TRUE(db_->log_edit(e));
    auto got = db_->log_time(e.hash);
    ASSERT_TRUE(got.has_value()) << got.error().message();
    EXPECT_EQ(*got, std::optional<std::uint64_t>(time));
    EXPECT_EQ(*got, std::optional<std::uint64_t>((**db_->get_log(e.hash)).time));
  }
  EXPECT_EQ(*db_->log_time(hash_of(99)), std::nullopt);
}

// A statement is out of the cache while it runs: a use of the same text
// inside its rows runs a statement of its own and leaves the outer one's
// place in its rows, and the text serves again afterwards.
TEST(SqliteStatementCache, NestedUseOfTheSameTextLeavesTheOuterRows) {
  TempDir dir;
  auto c = Connection::open(dir.file("cache.db"));
  ASSERT_TRUE(c.has_value()) << c.error().message();
  ASSERT_TRUE(c->execute_batch("CREATE TABLE t (n INTEGER); INSERT INTO t VALUES (1), (2), (3);"));
  constexpr std::string_view kAll = "SELECT n FROM t ORDER BY n";
  auto read = [](const Statement& s) { return s.integer(0); };
  const std::vector<std::int64_t> all{1, 2, 3};
  std::vector<std::vector<std::int64_t>> inner;
  auto outer = c->query<std::int64_t>(kAll, {}, [&](const Statement& s) -> std::expected<std::int64_t, SqlError> {
    auto nested = c->query<std::int64_t>(kAll, {}, read);
    if (!nested) return std::unexpected(std::move(nested.error()));
    inner.push_back(std::move(*nested));
    return s.integer(0);
  });
  ASSERT_TRUE(outer.has_value()) << outer.error().message();
  EXPECT_EQ(*outer, all);
  EXPECT_EQ(inner, std::vector<std::vector<std::int64_t>>(3, all));
  for (int again = 0; again < 2; ++again) {
    auto rows = c->query<std::int64_t>(kAll, {}, read);
    ASSERT_TRUE(rows.has_value()) << rows.error().message();
    EXPECT_EQ(*rows, all);
  }
}

TEST_F(SqlitePersistenceTest, VersionsGenesisFirstAtEqualTimeAndChangesStrictlySince) {
  // Inserted edit-first: the order must come from the statement.
  ASSERT_TRUE(db_->log_edit(entry(3, 1, 1, 200, 30)));
  ASSERT_TRUE(db_->log_edit(entry(2, 1, 1, 100, 20)));
  ASSERT_TRUE(db_->log_edit(entry(1, std::nullopt, 1, 100, 10)));
  ASSERT_TRUE(db_->log_edit(entry(9, std::nullopt, 9, 50, 15)));  // another tree

  EXPECT_EQ(hashes_of(*db_->versions_for_root(hash_of(1))),
            (std::vector<Hash>{hash_of(1), hash_of(2), hash_of(3)}));
  EXPECT_EQ(hashes_of(*db_->changes_for_root_since(hash_of(1), 10)),
            (std::vector<Hash>{hash_of(2), hash_of(3)}));
  EXPECT_EQ(hashes_of(*db_->changes_for_root_since(hash_of(1), 0)),
            (std::vector<Hash>{hash_of(1), hash_of(2), hash_of(3)}));
  EXPECT_TRUE(db_->changes_for_root_since(hash_of(1), 30)->empty());
  EXPECT_TRUE(db_->versions_for_root(hash_of(77))->empty());
  // The whole log, every tree, walked in pieces by receive time.
  EXPECT_EQ(hashes_of(*db_->changes_since(0, 2)), (std::vector<Hash>{hash_of(1), hash_of(9)}));
  EXPECT_EQ(hashes_of(*db_->changes_since(15, 2)), (std::vector<Hash>{hash_of(2), hash_of(3)}));
  EXPECT_EQ(hashes_of(*db_->changes_since(10, SIZE_MAX)), (std::vector<Hash>{hash_of(9), hash_of(2), hash_of(3)}));
  EXPECT_TRUE(db_->changes_since(30, 5)->empty());
  // Marks past the signed column's range (a peer's 2^64 - 1) match nothing.
  for (std::uint64_t past : {std::uint64_t{1} << 63, UINT64_MAX}) {
    EXPECT_TRUE(db_->changes_for_root_since(hash_of(1), past)->empty()) << past;
    EXPECT_TRUE(db_->changes_since(past, 5)->empty()) << past;
  }

  ASSERT_TRUE(db_->remove_log_chain(hash_of(1)));
  ASSERT_TRUE(db_->remove_log_chain(hash_of(1)));
  EXPECT_TRUE(db_->versions_for_root(hash_of(1))->empty());
  EXPECT_EQ(db_->versions_for_root(hash_of(9))->size(), 1u);
}

TEST_F(SqlitePersistenceTest, SignatureListsStoredCanonicallyAndReadBack) {
  LogEntry none = entry(1, std::nullopt, 1, 1, 1);
  LogEntry empty = entry(2, std::nullopt, 2, 1, 1);
  empty.signed_ = std::vector<Signature>{};
  LogEntry plain = entry(3, std::nullopt, 3, 1, 1);
  plain.signed_ = std::vector<Signature>{Signature{bytes({1, 2}), std::nullopt, "x", bytes({0x0a}), std::nullopt}};
  LogEntry full = entry(4, std::nullopt, 4, 1, 1);
  full.signed_ = std::vector<Signature>{Signature{bytes({1}), bytes({2}), "ed25519", bytes({3}), bytes({4})}};
  for (const LogEntry* e : {&none, &empty, &plain, &full}) ASSERT_TRUE(db_->log_edit(*e));

  auto stored = [&](std::uint8_t h) {
    return raw_text("SELECT CASE WHEN signed IS NULL THEN 'NULL' ELSE hex(signed) END FROM _ds_log "
                    "WHERE hash = x'" +
                    hash_of(h).to_hex() + "'");
  };
  EXPECT_EQ(stored(1), "NULL");
  EXPECT_EQ(stored(2), "80");
  EXPECT_EQ(stored(3), "81A36375696442010264616C676F6178647369676E410A");
  // uid, algo, sign, claim, signerId: the canonical order.
  EXPECT_EQ(stored(4),
            "81A5637569644101"
            "64616C676F6765643235353139"
            "647369676E4103"
            "65636C61696D4104"
            "687369676E657249644102");
  for (const LogEntry* e : {&none, &empty, &plain, &full}) EXPECT_EQ(**db_->get_log(e->hash), *e);
}

// ---- Trash and bans ----------------------------------------------------------------

TrashEntry trash(std::uint8_t root, std::uint8_t group) {
  TrashEntry t;
  t.root = hash_of(root);
  t.doc = doc_of({{Value("_type"), Value("post")}, {Value("uid"), Value::bytes(bytes({7, 7}))}});
  t.luid = bytes({1});
  t.deleted_by = bytes({2, 2});
  t.deleted_at = 1234;
  t.grp = hash_of(group);
  return t;
}

TEST_F(SqlitePersistenceTest, TrashSaveFindListReplaceRemove) {
  EXPECT_EQ(*db_->find_deleted(hash_of(1)), std::nullopt);
  EXPECT_TRUE(db_->list_all_deleted()->empty());
  EXPECT_TRUE(db_->list_deleted_group(hash_of(0xa))->empty());

  TrashEntry bare = trash(1, 0xa);  // no prev_edit, no doc_type
  TrashEntry full = trash(2, 0xa);
  full.prev_edit = hash_of(5);
  full.doc_type = "post";
  ASSERT_TRUE(db_->save_deleted(bare));
  ASSERT_TRUE(db_->save_deleted(full));
  EXPECT_EQ(**db_->find_deleted(hash_of(1)), bare);
  EXPECT_EQ(**db_->find_deleted(hash_of(2)), full);
  EXPECT_EQ(db_->list_deleted_group(hash_of(0xa))->size(), 2u);

  TrashEntry moved = trash(1, 0xb);
  moved.deleted_at = 999;
  moved.doc = typed("other");
  ASSERT_TRUE(db_->save_deleted(moved));
  EXPECT_EQ(**db_->find_deleted(hash_of(1)), moved);
  EXPECT_EQ(*db_->list_deleted_group(hash_of(0xa)), (std::vector<TrashEntry>{full}));
  EXPECT_EQ(*db_->list_deleted_group(hash_of(0xb)), (std::vector<TrashEntry>{moved}));
  EXPECT_EQ(db_->list_all_deleted()->size(), 2u);

  ASSERT_TRUE(db_->remove_deleted(hash_of(1)));
  ASSERT_TRUE(db_->remove_deleted(hash_of(1)));
  EXPECT_EQ(*db_->find_deleted(hash_of(1)), std::nullopt);
}

TEST_F(SqlitePersistenceTest, BansAreASetIndependentOfTheTrash) {
  EXPECT_TRUE(db_->list_banned()->empty());
  EXPECT_FALSE(*db_->is_banned(hash_of(1)));
  ASSERT_TRUE(db_->ban(hash_of(1)));
  ASSERT_TRUE(db_->ban(hash_of(1)));
  EXPECT_TRUE(*db_->is_banned(hash_of(1)));
  EXPECT_EQ(*db_->list_banned(), (std::vector<Hash>{hash_of(1)}));
  ASSERT_TRUE(db_->unban(hash_of(1)));
  EXPECT_FALSE(*db_->is_banned(hash_of(1)));
  ASSERT_TRUE(db_->unban(hash_of(1)));

  ASSERT_TRUE(db_->save_deleted(trash(2, 0xa)));
  ASSERT_TRUE(db_->ban(hash_of(2)));
  EXPECT_TRUE(db_->find_deleted(hash_of(2))->has_value());
  ASSERT_TRUE(db_->remove_deleted(hash_of(2)));
  EXPECT_TRUE(*db_->is_banned(hash_of(2)));
}

// ---- Corrupt rows: the exact texts ------------------------------------------------

std::string blob_literal(std::size_t n, std::uint8_t fill) {
  static const char* digits = "0123456789abcdef";
  std::string out = "x'";
  for (std::size_t i = 0; i < n; ++i) {
    out += digits[fill >> 4];
    out += digits[fill & 15];
  }
  return out + "'";
}

TEST_F(SqlitePersistenceTest, CorruptHeadsFailWithTheirTexts) {
  const std::string h1 = blob_literal(32, 1), h2 = blob_literal(32, 2), h3 = blob_literal(32, 3);
  raw_exec("INSERT INTO _ds_documents VALUES (" + h1 + ", '[]', x'00', NULL)");
  raw_exec("INSERT INTO _ds_documents VALUES (" + h2 + ", '{a: 1}', x'00', NULL)");  // JSON5: SQLite takes it, the JSON form does not
  raw_exec("INSERT INTO _ds_documents VALUES (" + h3 + ", '{}', x'0102', " + blob_literal(16, 9) + ")");

  EXPECT_EQ(db_->find_one(hash_of(1)).error().message(), std::string("backend: doc: ") + kNotAMap);
  std::string json_fail = db_->find_one(hash_of(2)).error().message();
  EXPECT_TRUE(json_fail.starts_with("backend: doc json decode: ")) << json_fail;
  EXPECT_EQ(db_->find_one(hash_of(3)).error().message(), "backend: hash blob wrong length: 16");
  EXPECT_EQ(db_->find_docs(Filter().by_hash(hash_of(1))).error().message(),
            std::string("backend: doc: ") + kNotAMap);
  // One bad row fails the whole list.
  EXPECT_FALSE(db_->find_docs(Filter()).has_value());
  // A child whose text the document form does not take fails a query on its
  // parent with the text's fault, read from its row.
  raw_exec("INSERT INTO _ds_documents VALUES (" + blob_literal(32, 4) + ", '{_type: \"a\", parent: {__buf: \"" +
           hash_of(0xee).to_hex() + "\"}}', x'00', NULL)");
  for (const Filter& f : {Filter().by_parent(hash_of(0xee)), Filter().eq("_type", Value("a")).by_parent(hash_of(0xee))}) {
    std::string child_fail = db_->find_docs(f).error().message();
    EXPECT_TRUE(child_fail.starts_with("backend: doc: ")) << child_fail;
    EXPECT_EQ(child_fail, db_->find_docs(Filter().by_hash(hash_of(4))).error().message());
  }

  // A column of the wrong storage class is the binding's error.
  raw_exec("UPDATE _ds_documents SET luid = 'text' WHERE hash = " + h3);
  std::string type_fail = db_->find_one(hash_of(3)).error().message();
  EXPECT_TRUE(type_fail.starts_with("backend: sqlite: ")) << type_fail;
}

TEST_F(SqlitePersistenceTest, CorruptLogRowsFailWithTheirTexts) {
  ASSERT_TRUE(db_->log_edit(entry(1, std::nullopt, 1, 1, 1)));
  ASSERT_TRUE(db_->log_edit(entry(2, 1, 1, 2, 2)));
  raw_exec("UPDATE _ds_log SET root = " + blob_literal(31, 1) + " WHERE hash = " + blob_literal(32, 2));
  EXPECT_EQ(db_->versions_for_root(hash_of(1))->size(), 1u);  // the bad row no longer matches
  EXPECT_EQ(db_->get_log(hash_of(2)).error().message(), "backend: hash blob wrong length: 31");

  raw_exec("UPDATE _ds_log SET root = " + blob_literal(32, 1) + ", signed = x'a0' WHERE hash = " +
           blob_literal(32, 2));
  EXPECT_EQ(db_->versions_for_root(hash_of(1)).error().message(), "backend: signed not array");

  raw_exec("UPDATE _ds_log SET signed = x'ff' WHERE hash = " + blob_literal(32, 2));
  std::string decode_fail = db_->get_log(hash_of(2)).error().message();
  EXPECT_TRUE(decode_fail.starts_with("backend: decode signed: ")) << decode_fail;

  // An array with a map lacking "algo" and an integer: one signature, empty
  // algo; a later repeated key wins; bytes after the item are ignored.
  raw_exec("UPDATE _ds_log SET signed = x'82a26375696441016375696441020700' WHERE hash = " +
           blob_literal(32, 2));
  auto e = db_->get_log(hash_of(2));
  ASSERT_TRUE(e.has_value()) << e.error().message();
  EXPECT_EQ((*e)->signed_, (std::vector<Signature>{Signature{bytes({2}), std::nullopt, "", {}, std::nullopt}}));

  raw_exec("UPDATE _ds_log SET time = 'soon' WHERE hash = " + blob_literal(32, 2));
  std::string type_fail = db_->changes_for_root_since(hash_of(1), 0).error().message();
  EXPECT_TRUE(type_fail.starts_with("backend: sqlite: ")) << type_fail;
}

TEST_F(SqlitePersistenceTest, CorruptTrashAndBanRowsFailWithTheirTexts) {
  ASSERT_TRUE(db_->save_deleted(trash(1, 0xa)));
  ASSERT_TRUE(db_->save_deleted(trash(2, 0xa)));
  raw_exec("UPDATE _ds_trash SET doc = '[1]' WHERE root = " + blob_literal(32, 1));
  const std::string not_map = std::string("backend: trash doc: ") + kNotAMap;
  EXPECT_EQ(db_->find_deleted(hash_of(1)).error().message(), not_map);
  EXPECT_EQ(db_->list_deleted_group(hash_of(0xa)).error().message(), not_map);
  EXPECT_EQ(db_->list_all_deleted().error().message(), not_map);

  raw_exec("UPDATE _ds_trash SET doc = '{}', grp = " + blob_literal(31, 0xa) + " WHERE root = " +
           blob_literal(32, 1));
  EXPECT_EQ(db_->find_deleted(hash_of(1)).error().message(), "backend: hash blob wrong length: 31");
  EXPECT_EQ(db_->list_all_deleted().error().message(), "backend: hash blob wrong length: 31");
  EXPECT_TRUE(db_->find_deleted(hash_of(2))->has_value());

  ASSERT_TRUE(db_->ban(hash_of(5)));
  raw_exec("INSERT INTO _ds_bans VALUES ('not a blob')");
  std::string ban_fail = db_->list_banned().error().message();
  EXPECT_TRUE(ban_fail.starts_with("backend: sqlite: ")) << ban_fail;
  EXPECT_TRUE(*db_->is_banned(hash_of(5)));
}

// ---- Queries ---------------------------------------------------------------------

TEST_F(SqlitePersistenceTest, FindDocsByTypeParentAndChildCounts) {
  Hash parent = hash_of(0xee);
  ASSERT_TRUE(db_->save(hash_of(1), StoredDoc{typed("a", &parent), {}, std::nullopt}));
  ASSERT_TRUE(db_->save(hash_of(2), StoredDoc{typed("a", &parent), {}, std::nullopt}));
  ASSERT_TRUE(db_->save(hash_of(3), StoredDoc{typed("b", &parent), {}, std::nullopt}));
  ASSERT_TRUE(db_->save(hash_of(4), StoredDoc{doc_of({{Value("parent"), Value::bytes(parent.span())}}),
                                               {}, std::nullopt}));
  ASSERT_TRUE(db_->save(hash_of(5), StoredDoc{typed("a"), {}, std::nullopt}));

  EXPECT_EQ(*db_->child_type_counts(parent),
            (std::vector<std::pair<std::string, std::uint64_t>>{{"", 1}, {"a", 2}, {"b", 1}}));
  EXPECT_TRUE(db_->child_type_counts(hash_of(0x11))->empty());
  EXPECT_EQ(db_->find_docs(Filter().eq("_type", Value("a")))->size(), 3u);
  EXPECT_EQ(db_->find_docs(Filter().eq("_type", Value("a")).by_parent(parent))->size(), 2u);
  EXPECT_EQ(db_->find_docs(Filter().by_hash(hash_of(3)))->at(0).first, hash_of(3));
  EXPECT_EQ(db_->find_docs(Filter())->size(), 5u);
  EXPECT_TRUE(db_->find_docs(Filter().with(FilterPredicate::in("_type", {})))->empty());
  EXPECT_TRUE(db_->find_docs(Filter().eq("title", Value(1.0)))->empty());
  EXPECT_EQ(db_->find_docs(Filter().with(FilterPredicate::in("_type", {Value("b"), Value("zz")})))->size(), 1u);
  EXPECT_EQ(db_->find_docs(Filter().eq("title", Value("t")).with(FilterPredicate::is_null("_type")))->size(), 0u);
  EXPECT_EQ(db_->find_docs(Filter().with(FilterPredicate::is_null("_type")))->size(), 1u);

  auto refused = db_->find_docs(Filter().eq("x') OR 1=1 OR ('", Value("a")));
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(refused.error().message().starts_with("backend: field path not allowed"));
}

TEST_F(SqlitePersistenceTest, TypeAndParentQueriesUseTheExpressionIndexes) {
  Connection c = raw();
  // The plan of the very clause the builder makes.
  // The reader's query for a parent's children.
  const std::string kChildren =
      "SELECT hash, ds_doc_cbor(doc), CASE WHEN ds_doc_cbor(doc) IS NULL THEN doc END, luid, prev_edit, rowid "
      "FROM _ds_documents WHERE ";
  auto plan = [&](const Filter& f) {
    auto where = build_master_where(f.predicates());
    EXPECT_TRUE(where.has_value());
    auto rows = c.query<std::string>("EXPLAIN QUERY PLAN " + kChildren + where->sql, where->params,
                                     [](const Statement& s) { return s.text(3); });
    std::string all;
    for (const std::string& r : *rows) all += r + ";";
    return all;
  };
  EXPECT_NE(plan(Filter().eq("_type", Value("a"))).find("idx_documents_type"), std::string::npos);
  EXPECT_NE(plan(Filter().with(FilterPredicate::in("_type", {Value("a"), Value("b")})))
                .find("idx_documents_type"),
            std::string::npos);
  // A parent's children, of a type or not, come whole from the parent index:
  // the pages a query fetches are a few index pages, not a table page or
  // two for each of the forty rows it returns.
  // The children saved among other heads (a page of them between two), so
  // that their rows in the table lie on pages apart.
  const Hash parent = hash_of(1);
  for (std::uint8_t i = 0; i < 40; ++i) {
    Document d = typed("a", &parent);
    d.set("body", Value(std::string(300, static_cast<char>('a' + i % 26))));
    ASSERT_TRUE(db_->save(hash_of(static_cast<std::uint8_t>(0x80 + i)), StoredDoc{std::move(d), bytes({i}), std::nullopt}));
    for (std::uint8_t k = 0; k < 4; ++k) {
      std::array<std::uint8_t, 32> b{};
      b[0] = 0x01;
      b[1] = i;
      b[2] = k;
      Document other = typed("a");
      other.set("body", Value(std::string(1000, 'z')));
      ASSERT_TRUE(db_->save(Hash(b), StoredDoc{std::move(other), bytes({i}), std::nullopt}));
    }
  }
  // Pages fetched (from the cache or the file) by the reader's query.
  auto fetched = [&](const Filter& f) {
    auto where = build_master_where(f.predicates());
    EXPECT_TRUE(where.has_value());
    int current = 0, high = 0;
    sqlite3_db_status(c.handle(), SQLITE_DBSTATUS_CACHE_HIT, &current, &high, 1);
    sqlite3_db_status(c.handle(), SQLITE_DBSTATUS_CACHE_MISS, &current, &high, 1);
    auto rows = c.query<int>(kChildren + where->sql, where->params,
                             [](const Statement&) { return std::expected<int, SqlError>(0); });
    EXPECT_EQ(rows ? rows->size() : 0u, 40u);
    int hits = 0, misses = 0;
    sqlite3_db_status(c.handle(), SQLITE_DBSTATUS_CACHE_HIT, &hits, &high, 0);
    sqlite3_db_status(c.handle(), SQLITE_DBSTATUS_CACHE_MISS, &misses, &high, 0);
    return hits + misses;
  };
  for (const Filter& f : {Filter().by_parent(parent), Filter().eq("_type", Value("a")).by_parent(parent),
                          Filter().by_parent(parent).eq("_type", Value("a")),
                          Filter().by_parent(parent).with(FilterPredicate::in("_type", {Value("a"), Value("b")}))}) {
    EXPECT_NE(plan(f).find("USING INDEX idx_documents_parent_type"), std::string::npos) << plan(f);
    EXPECT_LT(fetched(f), 20) << plan(f);
  }
  // A filter on another field reads that field in each child's row, still
  // finding the children by the parent index.
  const Filter titled = Filter().eq("_type", Value("a")).by_parent(parent).eq("title", Value("t"));
  EXPECT_NE(plan(titled).find("USING INDEX idx_documents_parent_type"), std::string::npos) << plan(titled);
  EXPECT_GT(fetched(titled), 40);
}

// Whichever index finds them, heads come in the order they were first saved
// (the parent index holds them by type and hash), and a page of a parent's
// children newest first.
TEST_F(SqlitePersistenceTest, FoundHeadsKeepTheOrderTheyWereFirstSaved) {
  const Hash parent = hash_of(0xee);
  const std::uint8_t saved[] = {7, 3, 9, 1, 5};
  const char* types[] = {"b", "a", "b", "a", "a"};
  for (int i = 0; i < 5; ++i) {
    ASSERT_TRUE(db_->save(hash_of(saved[i]), StoredDoc{typed(types[i], &parent), {}, std::nullopt}));
  }
  ASSERT_TRUE(db_->save(hash_of(3), StoredDoc{typed("a", &parent), bytes({1}), std::nullopt}));  // keeps its place
  auto order = [](const auto& rows) {
    std::vector<Hash> out;
    for (const auto& [h, d] : rows) out.push_back(h);
    return out;
  };
  EXPECT_EQ(order(*db_->find_docs(Filter().by_parent(parent))),
            (std::vector<Hash>{hash_of(7), hash_of(3), hash_of(9), hash_of(1), hash_of(5)}));
  EXPECT_EQ(order(*db_->find_docs(Filter().eq("_type", Value("a")).by_parent(parent))),
            (std::vector<Hash>{hash_of(3), hash_of(1), hash_of(5)}));
  EXPECT_EQ(order(*db_->find_docs_page(Filter().eq("_type", Value("a")).by_parent(parent), 2, 0)),
            (std::vector<Hash>{hash_of(5), hash_of(1)}));
  EXPECT_EQ(order(*db_->find_docs_page(Filter().by_parent(parent), 10, 1)),
            (std::vector<Hash>{hash_of(1), hash_of(9), hash_of(3), hash_of(7)}));
}

// A ds.db written before the parent index carried whole heads has an index
// on the parent alone: opened, it gains the new index, loses the old one,
// and every query answers as it did.
TEST_F(SqlitePersistenceTest, AnOlderFileGainsTheParentIndexWithItsAnswersUnchanged) {
  const Hash parent = hash_of(0xee);
  for (std::uint8_t i = 1; i <= 6; ++i) {
    Document d = typed(i % 2 == 0 ? "a" : "b", &parent);
    d.set("n", Value(static_cast<std::int64_t>(i)));
    ASSERT_TRUE(db_->save(hash_of(static_cast<std::uint8_t>(0x40 - i)), StoredDoc{std::move(d), bytes({i}), hash_of(i)}));
  }
  ASSERT_TRUE(db_->save(hash_of(0x70), StoredDoc{typed("a"), bytes({9}), std::nullopt}));

  const std::vector<Filter> filters = {Filter().by_parent(parent), Filter().eq("_type", Value("a")).by_parent(parent),
                                       Filter().eq("_type", Value("a")), Filter().eq("n", Value(3)).by_parent(parent),
                                       Filter().with(FilterPredicate::is_null("parent")), Filter()};
  auto answers = [&](SqlitePersistence& p) {
    std::vector<std::string> out;
    for (const Filter& f : filters) {
      auto rows = p.find_docs(f);
      EXPECT_TRUE(rows.has_value());
      std::string text;
      for (const auto& [h, d] : *rows) {
        text += h.to_hex() + ":" + cbor_to_json_string(d.doc.value()).value_or("?") + ":" +
                bytes_to_lower_hex(d.luid) + ":" + (d.prev_edit ? d.prev_edit->to_hex() : "-") + ";";
      }
      out.push_back(text);
    }
    auto counts = p.child_type_counts(parent);
    EXPECT_TRUE(counts.has_value());
    for (const auto& [type, n] : *counts) out.push_back(type + "=" + std::to_string(n));
    return out;
  };
  const std::vector<std::string> before = answers(*db_);
  ASSERT_EQ(std::ranges::count(before[0], ';'), 6);  // six children
  ASSERT_EQ(std::ranges::count(before[3], ';'), 1);  // one with n = 3
  ASSERT_EQ(std::ranges::count(before[4], ';'), 1);  // one without a parent
  db_.reset();

  const std::string kIndexes =
      "SELECT group_concat(name, ',') FROM (SELECT name FROM sqlite_master WHERE name LIKE 'idx_documents%' "
      "ORDER BY name)";
  const std::string kParentIndex = "SELECT sql FROM sqlite_master WHERE name = 'idx_documents_parent_type'";
  const std::string current = raw_text(kParentIndex);
  // The earlier parent indexes: on the parent alone, then carrying the
  // document's JSON text.
  struct Older {
    const char* create;
    const char* indexes;
  };
  const Older older[] = {
      {"CREATE INDEX idx_documents_parent ON _ds_documents(json_extract(doc, '$.parent.__buf'))",
       "idx_documents_parent,idx_documents_type"},
      {"CREATE INDEX idx_documents_parent_type ON _ds_documents(json_extract(doc, '$.parent.__buf'), "
       "json_extract(doc, '$._type'), hash, luid, prev_edit, doc) WHERE json_extract(doc, '$.parent.__buf') IS NOT NULL",
       "idx_documents_parent_type,idx_documents_type"},
  };
  for (const Older& o : older) {
    SCOPED_TRACE(o.create);
    raw_exec("DROP INDEX idx_documents_parent_type");
    raw_exec(o.create);
    ASSERT_EQ(raw_text(kIndexes), o.indexes);
    ASSERT_NE(raw_text(kParentIndex), current);

    auto reopened = SqlitePersistence::open_encrypted(path_, key_);
    ASSERT_TRUE(reopened.has_value()) << reopened.error().message();
    EXPECT_EQ(raw_text(kIndexes), "idx_documents_parent_type,idx_documents_type");
    EXPECT_EQ(raw_text(kParentIndex), current);
    EXPECT_EQ(answers(*reopened), before);
  }
}

TEST_F(SqlitePersistenceTest, PagesNewestFirstWithClampedLimits) {
  for (std::uint8_t i = 1; i <= 5; ++i) ASSERT_TRUE(db_->save(hash_of(i), StoredDoc{typed("a"), {}, std::nullopt}));
  ASSERT_TRUE(db_->save(hash_of(2), StoredDoc{typed("a"), bytes({1}), std::nullopt}));  // keeps its place
  auto page = [&](std::uint64_t limit, std::uint64_t offset) {
    std::vector<Hash> out;
    auto r = db_->find_docs_page(Filter().eq("_type", Value("a")), limit, offset);
    EXPECT_TRUE(r.has_value()) << r.error().message();
    if (r) for (auto& [h, d] : *r) out.push_back(h);
    return out;
  };
  EXPECT_EQ(page(2, 0), (std::vector<Hash>{hash_of(5), hash_of(4)}));
  EXPECT_EQ(page(2, 3), (std::vector<Hash>{hash_of(2), hash_of(1)}));
  EXPECT_TRUE(page(0, 0).empty());
  EXPECT_EQ(page(UINT64_MAX, 4), (std::vector<Hash>{hash_of(1)}));
  EXPECT_TRUE(page(1, UINT64_MAX).empty());
  EXPECT_EQ(db_->find_docs_page(Filter(), 10, 0)->size(), 5u);
}

TEST_F(SqlitePersistenceTest, ConcurrentWritersAllLand) {
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 25; ++i) {
        auto h = static_cast<std::uint8_t>(t * 25 + i + 1);
        ASSERT_TRUE(db_->save(hash_of(h), StoredDoc{typed("a"), {}, std::nullopt}));
        ASSERT_TRUE(db_->log_edit(entry(h, std::nullopt, h, h, h)));
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(db_->find_docs(Filter())->size(), 100u);
}

// The log's writes are gathered until SQLite syncs it: a second connection
// (on the default VFS) must find each write as soon as it returns, small
// ones and one larger than what is gathered at once, and so must a new
// connection once the first is closed.
TEST_F(SqlitePersistenceTest, EveryCommittedWriteIsInTheFileAtOnce) {
  Connection other = raw();
  auto count = [&other] {
    auto n = other.query_first<std::int64_t>("SELECT count(*) FROM _ds_documents", {},
                                             [](const Statement& s) { return s.integer(0); });
    return n && n->has_value() ? **n : -1;
  };
  const std::size_t sizes[] = {10, 5'000, 600'000, 20};
  std::int64_t written = 0;
  for (std::size_t size : sizes) {
    SCOPED_TRACE(size);
    Document d = typed("a");
    d.set("body", cbor::Value(std::string(size, 'x')));
    auto saved = db_->save(hash_of(static_cast<std::uint8_t>(++written)), StoredDoc{d, {}, std::nullopt});
    ASSERT_TRUE(saved) << saved.error().message();
    EXPECT_EQ(count(), written);
    ASSERT_TRUE(db_->begin());
    ASSERT_TRUE(db_->log_edit(entry(static_cast<std::uint8_t>(written), std::nullopt, 1, 1, 1)));
    ASSERT_TRUE(db_->commit());
    auto logged = other.query_first<std::int64_t>("SELECT count(*) FROM _ds_log", {},
                                                  [](const Statement& s) { return s.integer(0); });
    ASSERT_TRUE(logged && logged->has_value());
    EXPECT_EQ(**logged, written);
  }
  db_.reset();
  EXPECT_EQ(raw_text("SELECT CAST(count(*) AS TEXT) FROM _ds_documents"), std::to_string(written));
  EXPECT_GT(std::stoll(raw_text("SELECT CAST(max(length(doc)) AS TEXT) FROM _ds_documents")), 600'000);
}

// ---- Plaintext export ------------------------------------------------------------

std::string run_stock_sqlite3(const std::string& path, const std::string& sql) {
  std::string cmd = "sqlite3 '" + path + "' \"" + sql + "\" 2>&1";
  FILE* p = popen(cmd.c_str(), "r");
  if (p == nullptr) return "<popen failed>";
  std::string out;
  char buf[256];
  while (std::fgets(buf, sizeof buf, p) != nullptr) out += buf;
  pclose(p);
  return out;
}

TEST_F(SqlitePersistenceTest, ExportIsReadableByStockSqliteAndPrivate) {
  if (std::system("command -v sqlite3 >/dev/null 2>&1") != 0) GTEST_SKIP() << "no sqlite3 shell";
  ASSERT_TRUE(db_->save(hash_of(1), StoredDoc{typed("exported"), {}, std::nullopt}));
  ASSERT_TRUE(db_->log_edit(entry(1, std::nullopt, 1, 1, 1)));
  std::string target = dir_.file("plain.db");
  auto r = db_->export_plaintext(target);
  ASSERT_TRUE(r.has_value()) << r.error().message();

  struct stat st {};
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(run_stock_sqlite3(target, "SELECT json_extract(doc, '$._type') FROM _ds_documents;"),
            "exported\n");
  EXPECT_EQ(run_stock_sqlite3(target, "SELECT count(*) FROM _ds_log;"), "1\n");
  // Nothing stays attached: the same target again is refused, not merged.
  std::string before = read_file(target);
  auto again = db_->export_plaintext(target);
  ASSERT_FALSE(again.has_value());
  EXPECT_TRUE(again.error().message().starts_with("backend: sqlite: create export target: "));
  EXPECT_EQ(read_file(target), before);
}

TEST_F(SqlitePersistenceTest, ExportRefusesUriMemoryAndMissingDirectory) {
  for (std::string target : {std::string("file:") + dir_.file("x.db") + "?mode=memory",
                             std::string(":memory:"), std::string(""),
                             dir_.file("no/such/dir/x.db")}) {
    SCOPED_TRACE(target);
    auto r = db_->export_plaintext(target);
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().message().starts_with("backend: sqlite: ")) << r.error().message();
  }
  // Nothing was left attached by a failure.
  ASSERT_TRUE(db_->export_plaintext(dir_.file("ok.db")).has_value());
}

TEST(SqliteExport, FailedExportRemovesTheNewFile) {
  TempDir dir;
  auto c = Connection::open(dir.file("src.db"));
  ASSERT_TRUE(c.has_value());
  ASSERT_TRUE(c->execute_batch("CREATE TABLE t(x); ATTACH DATABASE ':memory:' AS plaintext;"));
  std::string target = dir.file("out.db");
  auto r = export_plaintext(*c, target);
  ASSERT_FALSE(r.has_value());  // the attach name is taken
  EXPECT_FALSE(std::filesystem::exists(target));
}

// ---- Transactions and statements ------------------------------------------------

// Write-ahead is a property of the file: any connection sees it.
TEST_F(SqlitePersistenceTest, FileIsInWriteAheadMode) { EXPECT_EQ(raw_text("PRAGMA journal_mode"), "wal"); }

// begin() inside a transaction is a savepoint: its rollback undoes its own
// writes only, its commit hands them to the outer one, and nothing is on
// disk (seen from a second connection) before the outermost commit.
TEST_F(SqlitePersistenceTest, NestedBeginsAreSavepoints) {
  auto head_count = [&] { return raw_text("SELECT CAST(COUNT(*) AS TEXT) FROM _ds_documents"); };
  auto save = [&](std::uint8_t n) { ASSERT_TRUE(db_->save(hash_of(n), StoredDoc{typed("a"), bytes({n}), std::nullopt})); };
  ASSERT_TRUE(db_->begin());
  save(1);
  ASSERT_TRUE(db_->begin());
  save(2);
  db_->rollback();
  ASSERT_TRUE(db_->begin());
  save(3);
  ASSERT_TRUE(db_->begin());
  save(4);
  ASSERT_TRUE(db_->commit());
  ASSERT_TRUE(db_->commit());
  EXPECT_EQ(head_count(), "0");
  ASSERT_TRUE(db_->commit());
  EXPECT_EQ(head_count(), "3");
  for (std::uint8_t n : {1, 3, 4}) EXPECT_TRUE(db_->find_one(hash_of(n)).value().has_value()) << int(n);
  EXPECT_FALSE(db_->find_one(hash_of(2)).value().has_value());

  // The outer rollback takes committed savepoints with it; the persistence
  // is free for the next transaction afterwards.
  ASSERT_TRUE(db_->begin());
  save(5);
  ASSERT_TRUE(db_->begin());
  save(6);
  ASSERT_TRUE(db_->commit());
  db_->rollback();
  EXPECT_EQ(head_count(), "3");
  ASSERT_TRUE(db_->begin());
  save(7);
  ASSERT_TRUE(db_->commit());
  EXPECT_EQ(head_count(), "4");
}

// Which versions the log holds is answered while another thread keeps a
// transaction open, from what was committed (the open one's version reads
// as missing until its commit); a database in memory, which has no second
// connection, answers on its one connection.
TEST_F(SqlitePersistenceTest, LoggedAnswersBesideAnOpenTransaction) {
  ASSERT_TRUE(db_->log_edit(entry(1, std::nullopt, 1, 1, 1)));
  const std::vector<Hash> asked{hash_of(1), hash_of(2), hash_of(3)};
  std::promise<std::vector<bool>> answered;
  std::future<std::vector<bool>> answer = answered.get_future();
  ASSERT_TRUE(db_->begin());
  ASSERT_TRUE(db_->log_edit(entry(2, std::nullopt, 2, 2, 2)));
  std::thread reader([&] { answered.set_value(db_->logged(asked).value_or(std::vector<bool>{})); });
  // The transaction stays open until the answer is in, or long past when it
  // would have come; an answer that waited for the commit sees version 2.
  answer.wait_for(std::chrono::seconds(120));
  ASSERT_TRUE(db_->commit());
  reader.join();
  EXPECT_EQ(answer.get(), (std::vector<bool>{true, false, false}));
  EXPECT_EQ(db_->logged(asked).value(), (std::vector<bool>{true, true, false}));
  EXPECT_TRUE(db_->logged({}).value().empty());

  auto memory = SqlitePersistence::open(":memory:");
  ASSERT_TRUE(memory.has_value()) << memory.error().message();
  ASSERT_TRUE(memory->begin());
  ASSERT_TRUE(memory->log_edit(entry(2, std::nullopt, 2, 2, 2)));
  EXPECT_EQ(memory->logged(asked).value(), (std::vector<bool>{false, true, false}));
  ASSERT_TRUE(memory->commit());
}

// Statements are kept between uses: a nested use of the same text, a table
// changed under a kept statement and a run that failed all behave as with a
// statement prepared each time.
TEST(SqliteConnection, KeptStatementsBehaveAsFreshOnes) {
  TempDir dir;
  auto c = Connection::open(dir.file("kept.db"));
  ASSERT_TRUE(c);
  ASSERT_TRUE(c->execute_batch("CREATE TABLE t (id INTEGER PRIMARY KEY, v TEXT NOT NULL);"));
  const std::string insert = "INSERT INTO t (id, v) VALUES (?1, ?2)";
  for (std::int64_t i = 1; i <= 3; ++i) {
    SqlValue p[] = {i, std::string("v") + std::to_string(i)};
    ASSERT_TRUE(c->execute(insert, p));
  }
  // The same query inside its own row reader.
  const std::string select = "SELECT v FROM t WHERE id >= ?1 ORDER BY id";
  SqlValue from_two[] = {std::int64_t{2}};
  auto nested = c->query<std::string>(select, from_two, [&](const Statement& s) -> std::expected<std::string, SqlError> {
    SqlValue from_three[] = {std::int64_t{3}};
    auto inner = c->query<std::string>(select, from_three, [](const Statement& r) { return r.text(0); });
    if (!inner) return std::unexpected(inner.error());
    return s.text(0).value() + "/" + std::to_string(inner->size());
  });
  ASSERT_TRUE(nested) << nested.error().message();
  EXPECT_EQ(*nested, (std::vector<std::string>{"v2/1", "v3/1"}));

  // A failed run (the key exists) leaves the text usable.
  SqlValue dup[] = {std::int64_t{1}, std::string("again")};
  EXPECT_FALSE(c->execute(insert, dup));
  SqlValue fresh[] = {std::int64_t{4}, std::string("v4")};
  EXPECT_EQ(c->execute(insert, fresh).value_or(-1), 1);

  // The table built anew with another column order under the kept query.
  ASSERT_TRUE(c->execute_batch("DROP TABLE t; CREATE TABLE t (v TEXT NOT NULL, id INTEGER PRIMARY KEY);"
                               "INSERT INTO t (v, id) VALUES ('w9', 9);"));
  SqlValue from_one[] = {std::int64_t{1}};
  auto after = c->query<std::string>(select, from_one, [](const Statement& s) { return s.text(0); });
  ASSERT_TRUE(after) << after.error().message();
  EXPECT_EQ(*after, std::vector<std::string>{"w9"});
}

}  // namespace
}  // namespace document_store::sqlite

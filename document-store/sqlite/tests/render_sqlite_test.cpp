// The rendered database on a real encrypted rendered.db: the columns each
// change kind writes (read back through quote(), so storage classes show),
// batches that fail midway, archives, restarts, the identifiers and the
// one-batch-at-a-time rule.
#include <gtest/gtest.h>

#include <array>
#include <cctype>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "document-store/hash.h"
#include "document-store/sqlite/render_sqlite.h"
#include "document-store/sqlite/tests/test_support.h"

namespace document_store::render_sqlite {
namespace {

using cbor::Map;
using cbor::Value;
using sqlite::testing_support::read_file;
using sqlite::testing_support::TempDir;

using sqlite::testing_support::Row;
using sqlite::testing_support::Rows;

using sqlite::testing_support::hash_of;

// The braced list lets a case spell a byte field inline. An empty list still makes a byte string,
// one of length zero, which differs from having no entry at all.
Value bytes(std::initializer_list<std::uint8_t> b) { return Value(cbor::Bytes(b)); }
// Wraps a hash as a byte string, the form in which docHash and parent must reach the handler; a
// docHash given as text is refused.
Value hash_bytes(const Hash& h) { return Value::bytes(h.span()); }

// A blob the way quote() shows it: X'<upper-case hex>'.
std::string quoted(const Hash& h) {
  // quote() prints upper-case digits while the JSON form carries to_hex() as it stands, so the
  // case is changed here only and the expected __buf strings use to_hex() directly.
  std::string hex = h.to_hex();
  // std::toupper is undefined for negative values other than EOF, hence the cast through unsigned
  // char.
  for (char& c : hex) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return "X'" + hex + "'";
}

using sqlite::testing_support::key_of;

// Takes its arguments in the order type, hash, content, while the Upsert aggregate is initialised
// as content, hash, type; a reordering of that struct's members has to be followed here.
RenderChange upsert(const char* type, const Hash& hash, Map content) {
  return RenderChange::Upsert{Value(std::move(content)), hash, type};
}
RenderChange remove(const char* type, const Hash& hash) { return RenderChange::Delete{type, hash}; }
RenderChange temporal_insert(const char* table, Map row) {
  return RenderChange::TemporalInsert{Value(std::move(row)), table};
}
// Fields are assigned one by one because there are six. With `by` left out, removed_by stays NULL;
// the default field "userId" is the entry under which the member rows in these tests hold their
// key.
RenderChange archive(const char* table, const Hash& doc, Value key, std::uint64_t at,
                     std::optional<cbor::Bytes> by = std::nullopt, const char* field = "userId") {
  RenderChange::TemporalArchive a;
  a.table = table;
  a.doc_hash = doc;
  a.key_field = field;
  a.key_value = std::move(key);
  a.removed_at = at;
  a.removed_by = std::move(by);
  return a;
}

// Two different documents. kDoc also has to sort before kOther, since the restart test reads note
// ORDER BY hash and expects kDoc's content first.
const Hash kDoc = hash_of(0x01);
const Hash kOther = hash_of(0x02);
// Gives each test its own directory, key and freshly opened file. Changes go in through render(),
// which uses the handler, while checks read the tables straight from the same connection, so they
// see what was stored and not what the handler remembers.
class RenderedDbTest : public ::testing::Test {
 protected:
  void SetUp() override { reopen(); }

  // Drops the handler and the connection (a restart) and opens both anew.
  void reopen() {
    // The handler is built from the same shared pointer as db, so both are let go before the file
    // is opened again; the old connection can't close while an owner is left.
    handler.reset();
    db.reset();
    auto opened = open_rendered_db(path, key);
    ASSERT_TRUE(opened.has_value()) << opened.error().message();
    db = *opened;
    handler = std::make_shared<SqliteRenderHandler>(db);
  }

  // Folds both outcomes into one string, "ok" or the error text, so a single comparison checks
  // success or the exact message. Taking the vector by value lets tests pass a braced list of
  // changes.
  std::string render(std::vector<RenderChange> batch) {
    auto r = handler->render(batch);
    return r ? "ok" : r.error();
  }

  // Results are compared as text, so queries turn integers into text themselves with CAST, quote()
  // or || ''. `columns` is the number of columns the statement selects.
  Rows rows(const std::string& sql, int columns) { return sqlite::testing_support::text_rows(*db, sql, columns); }

  // name|type|notnull|pk of every column of `table`, in order.
  Rows columns_of(const std::string& table) {
    // notnull is quoted because SQLite also has NOTNULL as an operator. The table name is spliced
    // in as a string literal, so pass an identifier that is already in its final form.
    return rows("SELECT name, type, CAST(\"notnull\" AS TEXT), CAST(pk AS TEXT) FROM pragma_table_info('" +
                    table + "')",
                4);
  }

  // Our tables and indexes, without SQLite's own (primary-key indexes).
  Rows schema_names() {
    // In LIKE a bare underscore matches any one character; the escape makes it literal, so only
    // names starting with "sqlite_" are left out. Ordering by type puts indexes before tables in
    // the expected rows.
    return rows("SELECT type, name FROM sqlite_master WHERE name NOT LIKE 'sqlite\\_%' ESCAPE '\\' "
                "ORDER BY type, name",
                2);
  }

  // Runs raw SQL past the handler, to prepare schemas it didn't create itself. The connection is
  // shared with the handler, so its lock is held for the whole batch of statements.
  void exec(const std::string& sql) {
    std::lock_guard guard(db->lock);
    auto r = db->conn.execute_batch(sql);
    ASSERT_TRUE(r.has_value()) << sql << ": " << r.error().message();
  }

  // Declaration order matters: path is initialised from dir, and members are destroyed in reverse,
  // so the handler and the connection go before the directory that holds their file.
  TempDir dir;
  std::string path = dir.file("rendered.db");
  sqlite::DbKey key = key_of(0x5a);
  std::shared_ptr<RenderedDb> db;
  std::shared_ptr<SqliteRenderHandler> handler;
};

// ---- Identifiers and byte fields --------------------------------------------------

struct IdentCase {
  // Becomes the suffix of the generated test's name, so it must be unique within the list and hold
  // only letters, digits and underscores.
  const char* label;
  std::string name;
  std::string ident;
};

class TableIdentTest : public ::testing::TestWithParam<IdentCase> {};

TEST_P(TableIdentTest, LettersAndDigitsStayEverythingElseIsOneUnderscore) {
  const IdentCase& c = GetParam();
  // Underscores count decoded characters, not bytes: the two bytes of é give one and the four of
  // the emoji give one. Bytes that don't decode count singly, so "a" followed by e2 82, a sequence
  // missing its last byte, becomes "a__".
  EXPECT_EQ(table_ident(c.name), c.ident);
}

// Two literals are split, as in "\x80" "b", because a hex escape takes in as many hex digits as
// follow and would swallow the b. In the last case the quote, the semicolon and the space each
// give an underscore, hence three before DROP.
INSTANTIATE_TEST_SUITE_P(
    Names, TableIdentTest,
    ::testing::Values(IdentCase{"LowerCase", "profile", "profile"},
                      IdentCase{"Digits", "1st", "1st"},
                      IdentCase{"CamelCase", "videoPost", "videoPost"},
                      IdentCase{"Hyphen", "video-post", "video_post"},
                      IdentCase{"Space", "video post", "video_post"},
                      IdentCase{"Underscore", "discussion_members", "discussion_members"},
                      IdentCase{"TwoByteLetterAtTheEnd", "caf\xc3\xa9", "caf_"},          // é
                      IdentCase{"FourByteScalar", "a\xf0\x9f\x98\x80" "b", "a_b"},        // an emoji
                      IdentCase{"ByteThatDoesNotDecode", "a\xff" "b", "a_b"},
                      IdentCase{"SequenceCutShort", "a\xe2\x82", "a__"},
                      IdentCase{"Empty", "", ""},
                      IdentCase{"QuoteAndSemicolon", "a\"; DROP", "a___DROP"}),
    [](const auto& info) { return std::string(info.param.label); });

// A plain TEST, so it runs as TableIdentTest while the parameterised cases run as
// Names/TableIdentTest.
TEST(TableIdentTest, TheKeyFoldsCaseAsSqliteDoes) {
  EXPECT_EQ(table_key("videoPost"), "videopost");
  // SQLite compares table names without regard to ASCII case, so names that differ only in case
  // mean one table and need one key. Both of these reduce to video_post, by way of the identifier
  // and then lower case.
  EXPECT_EQ(table_key("VIDEO-POST"), table_key("video post"));
  EXPECT_NE(table_key("videoPost"), table_key("video_post"));
}

TEST(BytesFieldTest, TheFirstEntryWithTheKeyDecides) {
  const Value content(Map{{Value("uid"), Value("text")},
                          {Value("uid"), bytes({0x01})},
                          {Value("luid"), bytes({})},
                          {Value("parent"), bytes({0xaa, 0xbb})}});
  // The first uid is text, so the answer is nothing, although a later uid does hold bytes; the
  // search doesn't go on to a usable entry.
  EXPECT_EQ(bytes_field(content, "uid"), std::nullopt);
  // A byte string of length zero is a value and comes back as one; it must not be confused with
  // the nullopt of a missing key.
  EXPECT_EQ(bytes_field(content, "luid"), cbor::Bytes{});
  EXPECT_EQ(bytes_field(content, "parent"), (cbor::Bytes{0xaa, 0xbb}));
  EXPECT_EQ(bytes_field(content, "missing"), std::nullopt);
  EXPECT_EQ(bytes_field(Value("not a map"), "uid"), std::nullopt);
}

// ---- The file ---------------------------------------------------------------------------

TEST_F(RenderedDbTest, TheFileIsEncryptedInWalModeAndRefusesAnotherKey) {
  ASSERT_EQ(render({upsert("note", kDoc, Map{{Value("title"), Value("secret title")}})}), "ok");
  // In WAL mode a commit is first written to the -wal file, which is why the search for the title
  // below covers that file as well as the main one.
  EXPECT_EQ(rows("PRAGMA journal_mode", 1), (Rows{{"wal"}}));
  EXPECT_EQ(rows("SELECT CAST(synchronous AS TEXT) FROM pragma_synchronous", 1), (Rows{{"1"}}));  // NORMAL
  handler.reset();
  db.reset();

  const std::string file = read_file(path);
  // An unencrypted SQLite file begins with these 16 bytes. The explicit length keeps the closing
  // zero byte, which a plain C string conversion would drop.
  EXPECT_FALSE(file.starts_with(std::string("SQLite format 3\0", 16)));
  EXPECT_EQ(file.find("secret title"), std::string::npos);
  EXPECT_EQ(read_file(path + "-wal").find("secret title"), std::string::npos);

  // The wrong key is noticed by the opening call itself, not by a later query, and is reported
  // with the fixed text for an unreadable file.
  auto other = open_rendered_db(path, key_of(0x5b));
  ASSERT_FALSE(other.has_value());
  EXPECT_EQ(other.error().message(), sqlite::kNotReadableText);
}

// ---- Document tables -----------------------------------------------------------------------

TEST_F(RenderedDbTest, AnEmptyBatchTouchesNothing) {
  // Tables are made on demand by the changes of a batch, so a batch without changes leaves both
  // the schema and the handler's set of created tables empty.
  EXPECT_EQ(render({}), "ok");
  EXPECT_TRUE(schema_names().empty());
  EXPECT_TRUE(handler->created_tables().empty());
}

TEST_F(RenderedDbTest, UpsertWritesTheDocumentColumns) {
  const Hash parent = hash_of(0x07);
  // The entries are deliberately out of order, and title and tags have no column of their own: the
  // fixed columns pick out their fields, while content has to hold the entire map.
  ASSERT_EQ(render({upsert("videoPost", kDoc,
                           Map{{Value("title"), Value("Hi")},
                               {Value("uid"), bytes({0xa1, 0xb2})},
                               {Value("parent"), hash_bytes(parent)},
                               {Value("tags"), Value(cbor::Array{Value("x"), Value(-3)})},
                               {Value("createdAt"), Value(1000)},
                               {Value("updatedAt"), Value(2000)},
                               {Value("luid"), bytes({0x10})}})}),
            "ok");

  // hash is the primary key yet reports notnull 0, because in SQLite a non-INTEGER primary key
  // doesn't imply NOT NULL. Only content is declared NOT NULL, so the other fields may be absent
  // from a document.
  EXPECT_EQ(columns_of("videoPost"), (Rows{{"hash", "BLOB", "0", "1"},
                                           {"uid", "BLOB", "0", "0"},
                                           {"luid", "BLOB", "0", "0"},
                                           {"parent", "BLOB", "0", "0"},
                                           {"createdAt", "INTEGER", "0", "0"},
                                           {"updatedAt", "INTEGER", "0", "0"},
                                           {"content", "TEXT", "1", "0"}}));
  // The expected JSON has its keys in sorted order, not in the order given above, and shows byte
  // strings as {"__buf":"<lower-case hex>"}. Fields that have a column are repeated in content as
  // well.
  EXPECT_EQ(rows("SELECT quote(hash), quote(uid), quote(luid), quote(parent), quote(createdAt), "
                 "quote(updatedAt), typeof(content), content FROM videoPost",
                 8),
            (Rows{{quoted(kDoc), "X'A1B2'", "X'10'", quoted(parent), "1000", "2000", "text",
                   "{\"createdAt\":1000,\"luid\":{\"__buf\":\"10\"},\"parent\":{\"__buf\":\"" + parent.to_hex() +
                       "\"},\"tags\":[\"x\",-3],\"title\":\"Hi\",\"uid\":{\"__buf\":\"a1b2\"},\"updatedAt\":2000}"}}));
  // The set holds identifiers with their case kept, "videoPost", not the folded form that
  // table_key gives.
  EXPECT_EQ(handler->created_tables(), (std::set<std::string>{"videoPost"}));
}

TEST_F(RenderedDbTest, ColumnsWithoutAUsableValueAreNullWhileTheContentKeepsIt) {
  // The first createdAt is 2^63, one more than the largest signed 64-bit integer
  // 9223372036854775807, so it can't be stored in an INTEGER column. It becomes NULL instead of
  // wrapping to a negative number, and the usable 5 further on isn't tried.
  ASSERT_EQ(render({upsert("note", kDoc,
                           Map{{Value("uid"), Value("not bytes")},
                               {Value("createdAt"), Value(static_cast<cbor::i128>(1) << 63)},
                               {Value("updatedAt"), Value("later")},
                               {Value("createdAt"), Value(5)}})}),
            "ok");
  EXPECT_EQ(rows("SELECT quote(uid), quote(luid), quote(parent), quote(createdAt), quote(updatedAt), content "
                 "FROM note",
                 6),
            (Rows{{"NULL", "NULL", "NULL", "NULL", "NULL",
                   "{\"createdAt\":5,\"uid\":\"not bytes\",\"updatedAt\":\"later\"}"}}));
  // The JSON form keeps a repeated key's last value; the column reads the first.
  ASSERT_EQ(render({upsert("note", kDoc, Map{{Value("createdAt"), Value(-7)}})}), "ok");
  // A negative time is stored as it is, so the NULL above came from the range and not from the
  // sign.
  EXPECT_EQ(rows("SELECT quote(createdAt) FROM note", 1), (Rows{{"-7"}}));
}

// Every column takes the new values, in the row where the document was
// first rendered.
TEST_F(RenderedDbTest, ASecondUpsertOfOneDocumentUpdatesItsRowInPlace) {
  // The last change carries neither uid nor createdAt, so both columns must go back to NULL: an
  // upsert overwrites the row and doesn't merge with the earlier version.
  ASSERT_EQ(render({upsert("note", kDoc, Map{{Value("v"), Value(1)}, {Value("uid"), bytes({1})}, {Value("createdAt"), Value(5)}}),
                    upsert("note", kOther, Map{{Value("v"), Value(9)}}),
                    upsert("note", kDoc, Map{{Value("v"), Value(2)}, {Value("updatedAt"), Value(7)}})}),
            "ok");
  // The rowid shows that the row was updated. Deleting and inserting again would give kDoc a new
  // rowid after kOther's 2, while here it keeps 1.
  EXPECT_EQ(rows("SELECT rowid || '', quote(hash), quote(uid), quote(createdAt), quote(updatedAt), content FROM note "
                 "ORDER BY rowid",
                 6),
            (Rows{{"1", quoted(kDoc), "NULL", "NULL", "7", "{\"updatedAt\":7,\"v\":2}"},
                  {"2", quoted(kOther), "NULL", "NULL", "NULL", "{\"v\":9}"}}));
}

// The log's writes are gathered until SQLite publishes them; this file is
// not synced at each commit, so a second connection (on the default VFS)
// must still find every render as soon as it returns, a large one included.
TEST_F(RenderedDbTest, EveryRenderIsInTheFileForAnotherConnectionAtOnce) {
  auto other = sqlite::Connection::open(path);
  ASSERT_TRUE(other.has_value());
  // The key must be applied before the first query on the new connection, as the encrypted pages
  // can't be read without it.
  ASSERT_TRUE(sqlite::apply_key(*other, key).has_value());
  // The middle size spans many pages, so its commit needs many log writes; the small render after
  // it checks that publishing still works following a large one.
  const std::size_t sizes[] = {10, 300'000, 20};
  std::uint8_t n = 0;
  for (std::size_t size : sizes) {
    SCOPED_TRACE(size);
    // ++n gives each render a new hash, so each adds a row and the count must equal n after it.
    ASSERT_EQ(render({upsert("note", hash_of(++n), Map{{Value("v"), Value(std::string(size, 'x'))}})}), "ok");
    auto count = other->query_first<std::int64_t>("SELECT count(*) FROM note", {},
                                                  [](const sqlite::Statement& st) { return st.integer(0); });
    // There are two layers to check: the query may have failed, or it may have succeeded without
    // returning a row. Only then is the double dereference below valid.
    ASSERT_TRUE(count && count->has_value());
    EXPECT_EQ(**count, n);
  }
}

TEST_F(RenderedDbTest, DeleteRemovesOnlyThatDocumentsRow) {
  ASSERT_EQ(render({upsert("note", kDoc, Map{}), upsert("note", kOther, Map{})}), "ok");
  // The second hash was never stored; deleting a document that has no row counts as success and
  // doesn't end the batch.
  ASSERT_EQ(render({remove("note", kDoc), remove("note", hash_of(0x03))}), "ok");
  EXPECT_EQ(rows("SELECT quote(hash) FROM note", 1), (Rows{{quoted(kOther)}}));
}

TEST_F(RenderedDbTest, DeleteForATypeWithoutATableCreatesTheEmptyTable) {
  ASSERT_EQ(render({remove("never-seen", kDoc)}), "ok");
  EXPECT_EQ(schema_names(), (Rows{{"table", "never_seen"}}));
  // Seven columns is the full document shape, so a later upsert of this type finds the table ready
  // even though a delete created it.
  EXPECT_EQ(columns_of("never_seen").size(), 7u);
  EXPECT_TRUE(rows("SELECT hash FROM never_seen", 1).empty());
}

// ---- Temporal tables --------------------------------------------------------------------------

TEST_F(RenderedDbTest, TemporalInsertWritesTheTemporalColumns) {
  const Hash d = kDoc;
  // The key column is filled from the row's "key" entry, not from userId. The three rows cover a
  // missing key, a text key and a byte key, along with present, missing and unusable addedAt and
  // addedBy values.
  ASSERT_EQ(render({temporal_insert("discussion_members",
                                    Map{{Value("userId"), bytes({0xa1})},
                                        {Value("role"), Value("admin")},
                                        {Value("docHash"), hash_bytes(d)},
                                        {Value("addedAt"), Value(5000)},
                                        {Value("addedBy"), bytes({0xb0})}}),
                    temporal_insert("discussion_members",
                                    Map{{Value("key"), Value("k1")}, {Value("docHash"), hash_bytes(d)}}),
                    temporal_insert("discussion_members",
                                    Map{{Value("key"), bytes({0x0f})},
                                        {Value("docHash"), hash_bytes(d)},
                                        {Value("addedAt"), Value(-1)},
                                        {Value("addedBy"), Value("not bytes")}})}),
            "ok");

  // There is no primary key: one member may be added, removed and added again, and each addition
  // is a row of its own. removed_at is nullable because NULL marks a row as still open.
  EXPECT_EQ(columns_of("discussion_members"), (Rows{{"doc_hash", "BLOB", "1", "0"},
                                                    {"key", "TEXT", "1", "0"},
                                                    {"added_at", "INTEGER", "1", "0"},
                                                    {"added_by", "BLOB", "0", "0"},
                                                    {"removed_at", "INTEGER", "0", "0"},
                                                    {"removed_by", "BLOB", "0", "0"},
                                                    {"row", "TEXT", "1", "0"}}));
  EXPECT_EQ(rows("SELECT name, tbl_name FROM sqlite_master WHERE type = 'index'", 2),
            (Rows{{"idx_discussion_members_active", "discussion_members"}}));
  // seqno is a column's position within the index. The order matters for lookups, which can use
  // the index from doc_hash onwards but not from key alone.
  EXPECT_EQ(rows("SELECT name FROM pragma_index_info('idx_discussion_members_active') ORDER BY seqno", 1),
            (Rows{{"doc_hash"}, {"key"}, {"removed_at"}}));

  const std::string doc_buf = "{\"__buf\":\"" + d.to_hex() + "\"}";
  // key holds JSON text, so a missing key is the four letters null and not SQL NULL, and k1 keeps
  // its double quotes. added_at is NOT NULL and falls back to 0 when addedAt is missing or
  // negative, while the row column still shows the original -1.
  EXPECT_EQ(rows("SELECT quote(doc_hash), quote(key), quote(added_at), quote(added_by), quote(removed_at), "
                 "quote(removed_by), row FROM discussion_members ORDER BY rowid",
                 7),
            (Rows{{quoted(d), "'null'", "5000", "X'B0'", "NULL", "NULL",
                   "{\"addedAt\":5000,\"addedBy\":{\"__buf\":\"b0\"},\"docHash\":" + doc_buf +
                       ",\"role\":\"admin\",\"userId\":{\"__buf\":\"a1\"}}"},
                  {quoted(d), "'\"k1\"'", "0", "NULL", "NULL", "NULL",
                   "{\"docHash\":" + doc_buf + ",\"key\":\"k1\"}"},
                  {quoted(d), "'{\"__buf\":\"0f\"}'", "0", "NULL", "NULL", "NULL",
                   "{\"addedAt\":-1,\"addedBy\":\"not bytes\",\"docHash\":" + doc_buf +
                       ",\"key\":{\"__buf\":\"0f\"}}"}}));
}

struct MissingDocHashCase {
  const char* label;
  Map row;
};

// RenderedDbTest already derives from ::testing::Test, so the parameter comes in through
// WithParamInterface; TestWithParam would add a second Test base.
class TemporalRowWithoutDocHashTest : public RenderedDbTest,
                                      public ::testing::WithParamInterface<MissingDocHashCase> {};

TEST_P(TemporalRowWithoutDocHashTest, EndsTheBatchWithItsText) {
  // The table is created before the row is examined, so a refused row still leaves an empty
  // doc_members behind.
  EXPECT_EQ(render({temporal_insert("doc_members", GetParam().row)}), "temporal row missing docHash");
  EXPECT_TRUE(rows("SELECT row FROM doc_members", 1).empty());
}

// The last case has a usable docHash in second place; it is refused all the same, as only the
// first entry with that key is looked at.
INSTANTIATE_TEST_SUITE_P(
    Rows, TemporalRowWithoutDocHashTest,
    ::testing::Values(MissingDocHashCase{"Absent", Map{{Value("userId"), bytes({1})}}},
                      MissingDocHashCase{"Text", Map{{Value("docHash"), Value("01")}}},
                      MissingDocHashCase{"FirstEntryNotBytes",
                                         Map{{Value("docHash"), Value(1)}, {Value("docHash"), bytes({1})}}}),
    [](const auto& info) { return std::string(info.param.label); });

TEST_F(RenderedDbTest, AFailingChangeKeepsWhatCameBeforeAndWritesNothingAfter) {
  EXPECT_EQ(render({upsert("note", kDoc, Map{{Value("n"), Value(1)}}),
                    temporal_insert("doc_members", Map{{Value("userId"), bytes({1})}}),
                    upsert("note", kOther, Map{{Value("n"), Value(3)}}),
                    temporal_insert("later", Map{{Value("docHash"), hash_bytes(kDoc)}})}),
            "temporal row missing docHash");
  // A batch is not rolled back as a whole: the first upsert stays although the second change
  // failed, and kOther's upsert was never run.
  EXPECT_EQ(rows("SELECT quote(hash), content FROM note", 2), (Rows{{quoted(kDoc), "{\"n\":1}"}}));
  // doc_members and its index exist since creation comes before the docHash check. No table named
  // "later" appears, which shows that processing stopped at the failing change.
  EXPECT_EQ(schema_names(), (Rows{{"index", "idx_doc_members_active"}, {"table", "doc_members"}, {"table", "note"}}));
}

// Starts from four open rows in doc_members, told apart by added_at: 100 is a1 and 110 is a2 of
// kDoc, 120 is a1 of kOther, and 130 is the text "plain" of kDoc. The tests then check which of
// these an archive closes.
class ArchiveTest : public RenderedDbTest {
 protected:
  // Three members of kDoc (a1, a2 and a1 again, re-added later) and one of
  // kOther with the same id.
  void SetUp() override {
    // The base SetUp opens the database and builds the handler, so it has to run before the first
    // render.
    RenderedDbTest::SetUp();
    ASSERT_EQ(render({member(kDoc, {0xa1}, 100), member(kDoc, {0xa2}, 110), member(kOther, {0xa1}, 120),
                      temporal_insert("doc_members", Map{{Value("userId"), Value("plain")},
                                                     {Value("docHash"), hash_bytes(kDoc)},
                                                     {Value("addedAt"), Value(130)}})}),
              "ok");
  }

  // These rows have no "key" entry, so their key column is the same 'null' throughout; an archive
  // can tell them apart only by the field it names, here userId inside the row's JSON.
  static RenderChange member(const Hash& doc, std::initializer_list<std::uint8_t> id, int added_at) {
    return temporal_insert("doc_members", Map{{Value("userId"), bytes(id)},
                                          {Value("docHash"), hash_bytes(doc)},
                                          {Value("addedAt"), Value(added_at)}});
  }

  // added_at|removed_at|removed_by of every row, by insertion.
  Rows states() {
    // quote() makes an open row visible as the word NULL. Insertion order keeps the expected lists
    // stable, with re-added members at the end.
    return rows("SELECT quote(added_at), quote(removed_at), quote(removed_by) FROM doc_members ORDER BY rowid", 3);
  }
};

TEST_F(ArchiveTest, AByteKeyClosesOnlyTheOpenRowsOfThatDocumentHoldingIt) {
  ASSERT_EQ(render({archive("doc_members", kDoc, bytes({0xa1}), 500, cbor::Bytes{0xee})}), "ok");
  // Only row 100 fits on both counts: 110 has another key, and 120 has the same key under another
  // document.
  EXPECT_EQ(states(), (Rows{{"100", "500", "X'EE'"}, {"110", "NULL", "NULL"}, {"120", "NULL", "NULL"},
                            {"130", "NULL", "NULL"}}));

  // Re-added, then removed again: the closed row keeps its first removal.
  ASSERT_EQ(render({member(kDoc, {0xa1}, 600), archive("doc_members", kDoc, bytes({0xa1}), 700)}), "ok");
  // Rows 100 and 600 both hold a1 for kDoc, but 100 was closed at 500 and must not be stamped
  // again. The new row was inserted earlier in the same batch, so an archive sees the changes
  // before it; with no remover given, removed_by stays NULL.
  EXPECT_EQ(states(), (Rows{{"100", "500", "X'EE'"}, {"110", "NULL", "NULL"}, {"120", "NULL", "NULL"},
                            {"130", "NULL", "NULL"}, {"600", "700", "NULL"}}));
}

TEST_F(ArchiveTest, ATextKeyIsMatchedAsTheTextItself) {
  // json_extract returns a JSON string without its quotes, so the key has to be bound as plain and
  // not as "plain" with quotes, the form it would have as JSON text.
  ASSERT_EQ(render({archive("doc_members", kDoc, Value("plain"), 900)}), "ok");
  EXPECT_EQ(states(), (Rows{{"100", "NULL", "NULL"}, {"110", "NULL", "NULL"}, {"120", "NULL", "NULL"},
                            {"130", "900", "NULL"}}));
}

TEST_F(ArchiveTest, AnArchiveMatchingNothingSucceedsAndChangesNothing) {
  const Rows before = states();
  // Each change misses by one thing: an unknown key, an unknown document, a field the rows don't
  // have, and a text in place of bytes.
  ASSERT_EQ(render({archive("doc_members", kDoc, bytes({0xa3}), 900),
                    archive("doc_members", hash_of(0x09), bytes({0xa1}), 900),
                    archive("doc_members", kDoc, bytes({0xa1}), 900, std::nullopt, "otherField"),
                    // The hex of a byte key as text is not the byte key.
                    archive("doc_members", kDoc, Value("a1"), 900)}),
            "ok");
  EXPECT_EQ(states(), before);
}

// json_extract reads numbers and booleans out of the row as SQL numbers, so
// a key bound as its JSON text never matched them.
TEST_F(RenderedDbTest, AnArchiveMatchesAKeyOfAnyKindByItsOwnType) {
  // The kinds are chosen to be easily confused: 5 and "5" must stay apart, true and false are read
  // out as 1 and 0, and UINT64_MAX exceeds SQLite's signed 64-bit integers. The map lists b before
  // a, so it matches only if the bound key and the stored row are written with the same key order.
  const Value keys[] = {
      Value(5),
      Value(-3),
      Value(true),
      Value(false),
      Value(1.5),
      Value(static_cast<cbor::i128>(UINT64_MAX)),
      Value("5"),
      Value(Map{{Value("b"), Value(1)}, {Value("a"), Value(cbor::Array{Value(2)})}}),
  };
  std::vector<RenderChange> inserts;
  for (std::size_t i = 0; i < std::size(keys); ++i) {
    // The index doubles as added_at, so a row can be traced back to the key it was made from.
    inserts.push_back(temporal_insert("doc_members", Map{{Value("userId"), keys[i]},
                                                         {Value("docHash"), hash_bytes(kDoc)},
                                                         {Value("addedAt"), Value(static_cast<int>(i))}}));
  }
  ASSERT_EQ(render(std::move(inserts)), "ok");

  Rows expected;
  for (std::size_t i = 0; i < std::size(keys); ++i) {
    // Each key gets its own removal time, which exposes a match that is too wide: if the number 5
    // also closed the row of the text "5", row 6 would show 100 and not the expected 106.
    ASSERT_EQ(render({archive("doc_members", kDoc, keys[i], 100 + i)}), "ok") << i;
    expected.push_back({std::to_string(i), std::to_string(100 + i)});
  }
  EXPECT_EQ(rows("SELECT quote(added_at), quote(removed_at) FROM doc_members ORDER BY rowid", 2), expected);
}

// A file from before table names followed table_ident: its "d__" and "t__"
// tables take their names' identifiers, with their rows; two that now meet
// become one; a table whose name only looks old, made later, stays.
TEST_F(RenderedDbTest, TablesOfTheEarlierNamingAreRenamedOnOpening) {
  const std::string doc_columns =
      "(hash BLOB PRIMARY KEY, uid BLOB, luid BLOB, parent BLOB, createdAt INTEGER, updatedAt INTEGER, "
      "content TEXT NOT NULL)";
  // Builds the earlier layout by hand in the open file. Setting user_version to 0 marks the file
  // as one whose tables haven't been renamed yet, so the next opening does that work.
  exec("CREATE TABLE d__video_post " + doc_columns + "; INSERT INTO d__video_post(hash, content) VALUES (x'01', '{}');"
       "CREATE TABLE d__a_045b " + doc_columns + "; INSERT INTO d__a_045b(hash, content) VALUES (x'02', '{}');"
       "CREATE TABLE d__a_032b " + doc_columns + "; INSERT INTO d__a_032b(hash, content) VALUES (x'03', '{}');"
       "CREATE TABLE t___members (doc_hash BLOB NOT NULL, key TEXT NOT NULL, added_at INTEGER NOT NULL, "
       "added_by BLOB, removed_at INTEGER, removed_by BLOB, row TEXT NOT NULL);"
       "CREATE INDEX idx_t___members_active ON t___members(doc_hash, key, removed_at);"
       "INSERT INTO t___members VALUES (x'01', '\"k\"', 5, NULL, NULL, NULL, '{}');"
       "PRAGMA user_version = 0;");
  reopen();
  // An underscore before a letter turns into a capital, so d__video_post becomes videoPost and
  // t___members becomes Members. d__a_045b and d__a_032b both end as a_b, and none of the four old
  // names is left.
  EXPECT_EQ(rows("SELECT name FROM sqlite_master WHERE type = 'table' ORDER BY name", 1),
            (Rows{{"Members"}, {"a_b"}, {"videoPost"}}));
  EXPECT_EQ(rows("SELECT quote(hash) FROM videoPost", 1), (Rows{{"X'01'"}}));
  // Both source tables contributed a row to the merged one, so neither was dropped in favour of
  // the other.
  EXPECT_EQ(rows("SELECT quote(hash) FROM a_b ORDER BY hash", 1), (Rows{{"X'02'"}, {"X'03'"}}));
  EXPECT_EQ(rows("SELECT quote(added_at) FROM Members", 1), (Rows{{"5"}}));
  // Renaming a table leaves the names of its indexes as they are, so the old index has to be
  // removed explicitly. In GLOB the underscore is an ordinary character and needs no escape.
  EXPECT_TRUE(rows("SELECT name FROM sqlite_master WHERE type = 'index' AND name GLOB '*t__*'", 1).empty());
  // Rendering goes on into the renamed tables.
  ASSERT_EQ(render({upsert("videoPost", kDoc, Map{}), temporal_insert("Members", Map{{Value("docHash"), hash_bytes(kDoc)}})}),
            "ok");
  // One row came with the renamed table and one from the render just above, so the handler wrote
  // into the existing table.
  EXPECT_EQ(rows("SELECT count(*) || '' FROM videoPost", 1), (Rows{{"2"}}));

  // "d--x" has the identifier d__x, which looks like an earlier document table. The renaming was
  // already done for this file, so reopening must leave the name alone.
  ASSERT_EQ(render({upsert("d--x", kDoc, Map{})}), "ok");
  reopen();
  EXPECT_EQ(rows("SELECT quote(hash) FROM d__x", 1), (Rows{{quoted(kDoc)}}));
}

// ---- Creation, restarts and errors -------------------------------------------------------------

TEST_F(RenderedDbTest, AfterARestartTheCreationStatementsRunAgainHarmlessly) {
  ASSERT_EQ(render({upsert("note", kDoc, Map{{Value("v"), Value(1)}}),
                    temporal_insert("doc_members", Map{{Value("docHash"), hash_bytes(kDoc)}})}),
            "ok");
  const Rows schema = schema_names();
  reopen();
  // The set lives in the handler's memory and isn't read back from the file, so a new handler
  // starts with none and issues the creation statements once more on first use.
  EXPECT_TRUE(handler->created_tables().empty());

  ASSERT_EQ(render({upsert("note", kOther, Map{{Value("v"), Value(2)}}),
                    temporal_insert("doc_members", Map{{Value("docHash"), hash_bytes(kOther)}})}),
            "ok");
  EXPECT_EQ(handler->created_tables(), (std::set<std::string>{"doc_members", "note"}));
  // An unchanged schema shows that creating a table or index that already exists does nothing; the
  // rows read below show that the earlier data stayed too.
  EXPECT_EQ(schema_names(), schema);
  EXPECT_EQ(rows("SELECT content FROM note ORDER BY hash", 1), (Rows{{"{\"v\":1}"}, {"{\"v\":2}"}}));
  EXPECT_EQ(rows("SELECT quote(doc_hash) FROM doc_members ORDER BY rowid", 1), (Rows{{quoted(kDoc)}, {quoted(kOther)}}));
}

TEST_F(RenderedDbTest, AFailedCreationIsTriedAgainByTheNextChange) {
  // Tables and indexes share one namespace in SQLite, so an index called note blocks a table of
  // that name. The second index does the same for the temporal table.
  exec("CREATE TABLE other (x); CREATE INDEX note ON other(x); CREATE INDEX note_items ON other(x);");
  EXPECT_EQ(render({upsert("note", kDoc, Map{})}), "create doc table: there is already an index named note");
  EXPECT_EQ(render({temporal_insert("note_items", Map{{Value("docHash"), hash_bytes(kDoc)}})}),
            "create temporal table: there is already an index named note_items");
  // A table is recorded only once its creation has succeeded. Recording it earlier would make the
  // next change skip creation and write to a table that doesn't exist.
  EXPECT_TRUE(handler->created_tables().empty());

  exec("DROP INDEX note;");
  EXPECT_EQ(render({upsert("note", kDoc, Map{})}), "ok");
  EXPECT_EQ(handler->created_tables(), (std::set<std::string>{"note"}));
}

TEST_F(RenderedDbTest, StatementFailuresAndEncodingFailuresCarryTheirTexts) {
  // A table of another shape that the creation statement leaves alone.
  exec("CREATE TABLE note (hash BLOB PRIMARY KEY); CREATE TABLE gone (x);"
       "CREATE TABLE doc_members (doc_hash BLOB, key TEXT, removed_at INTEGER);");
  // The table already exists under the right name, so creation passes and the error comes from the
  // upsert statement itself, with its own prefix.
  EXPECT_EQ(render({upsert("note", kDoc, Map{})}), "upsert: table note has no column named uid");
  EXPECT_EQ(render({remove("gone", kDoc)}), "delete: no such column: hash");
  // The prepared doc_members has doc_hash, key and removed_at because the active index is built on
  // them; without these the failure would come from creation and not from the insert.
  EXPECT_EQ(render({temporal_insert("doc_members", Map{{Value("docHash"), hash_bytes(kDoc)}})}),
            "temporal insert: table doc_members has no column named added_at");
  EXPECT_EQ(render({archive("doc_members", kDoc, bytes({1}), 5)}), "temporal archive: no such column: removed_by");

  // A tagged value has no JSON form here, which makes the encoder fail for a document, a temporal
  // row and an archive key alike.
  const Value tagged = Value::tag(1, Value(5));
  // Only the prefix is compared, since the rest of the message comes from the encoder. The length
  // must match the literal: "encode json: " has 13 characters.
  EXPECT_EQ(render({upsert("fresh", kDoc, Map{{Value("t"), tagged}})}).substr(0, 13), "encode json: ");
  EXPECT_EQ(render({temporal_insert("fresh_t", Map{{Value("docHash"), hash_bytes(kDoc)}, {Value("t"), tagged}})})
                .substr(0, 21),
            "encode temporal row: ");
  EXPECT_EQ(render({archive("fresh_t", kDoc, tagged, 5)}).substr(0, 12), "encode key: ");
  // The failed encoding left no row behind.
  EXPECT_TRUE(rows("SELECT hash FROM fresh", 1).empty());
}

// Identifiers are double-quoted: a reserved word or a leading digit names
// a table like any other name, and no name reaches beyond its quotes.
TEST_F(RenderedDbTest, TableNamesCannotLeaveTheirQuotes) {
  // Creates the table that the hostile-looking type name mentions, so that its survival can be
  // checked at the end.
  ASSERT_EQ(render({upsert("note", kDoc, Map{})}), "ok");
  ASSERT_EQ(render({upsert("order", kDoc, Map{}), upsert("1st", kDoc, Map{}),
                    upsert("note\"; DROP TABLE note; --", kDoc, Map{}),
                    temporal_insert("group", Map{{Value("docHash"), hash_bytes(kDoc)}}),
                    archive("group", kDoc, Value("x"), 1)}),
            "ok");
  // The quote, semicolon and space after note become three underscores, and the closing semicolon,
  // space and two hyphens become four, so the whole text is just one long table name.
  EXPECT_EQ(rows("SELECT name FROM sqlite_master WHERE type = 'table' ORDER BY name", 1),
            (Rows{{"1st"}, {"group"}, {"note"}, {"note___DROP_TABLE_note____"}, {"order"}}));
  EXPECT_EQ(rows("SELECT quote(hash) FROM note", 1), (Rows{{quoted(kDoc)}}));
}

// Concurrent writers: each render call's statements land together, so a
// batch never sees another's changes between its own.
TEST_F(RenderedDbTest, ConcurrentBatchesDoNotInterleave) {
  // Creates the table before the triggers are attached to it, so this row isn't logged. Its hash
  // 0xff stays clear of the writers, which use 0 to 17.
  ASSERT_EQ(render({upsert("note", hash_of(0xff), Map{})}), "ok");
  // Two triggers are needed because a document's first upsert inserts its row and later ones
  // update it. AUTOINCREMENT makes seq follow the order in which the writes happened.
  exec("CREATE TABLE write_order (seq INTEGER PRIMARY KEY AUTOINCREMENT, batch TEXT);"
       "CREATE TRIGGER note_written AFTER INSERT ON note BEGIN "
       "INSERT INTO write_order(batch) VALUES (json_extract(NEW.content, '$.batch')); END;"
       "CREATE TRIGGER note_rewritten AFTER UPDATE ON note BEGIN "
       "INSERT INTO write_order(batch) VALUES (json_extract(NEW.content, '$.batch')); END;");

  constexpr int kThreads = 6;
  constexpr int kBatches = 30;
  constexpr int kPerBatch = 3;
  std::vector<std::thread> writers;
  // One slot per thread, written only by its own thread, so the vector needs no lock; it is read
  // after the joins.
  std::vector<std::string> failures(kThreads);
  for (int t = 0; t < kThreads; ++t) {
    // t is captured by value because the loop goes on changing it; the rest is captured by
    // reference and outlives the threads, which are joined below.
    writers.emplace_back([&, t] {
      for (int b = 0; b < kBatches; ++b) {
        std::vector<RenderChange> batch;
        const std::string id = std::to_string(t) + "/" + std::to_string(b);
        for (int i = 0; i < kPerBatch; ++i) {
          // Each writer has three documents to itself, for instance 6, 7 and 8 for t = 2, and
          // rewrites them in each batch, so the id in content tells which batch made a write.
          batch.push_back(upsert("note", hash_of(static_cast<std::uint8_t>(t * kPerBatch + i)),
                                 Map{{Value("batch"), Value(id)}}));
        }
        auto r = handler->render(batch);
        if (!r) failures[t] = r.error();
      }
    });
  }
  // A reader shares the connection lock meanwhile.
  for (int i = 0; i < 20; ++i) rows("SELECT count(*) || '' FROM note", 1);
  // The joins must come before failures and write_order are read, as writers may still be adding
  // to both.
  for (auto& w : writers) w.join();
  for (const std::string& f : failures) EXPECT_EQ(f, "");

  const Rows order = rows("SELECT batch FROM write_order ORDER BY seq", 1);
  // 6 threads with 30 batches of 3 changes make 540 writes. This has to be an ASSERT, because the
  // loop below indexes order[i + k] and relies on complete groups.
  ASSERT_EQ(order.size(), static_cast<std::size_t>(kThreads * kBatches * kPerBatch));
  // Walks the log in groups of three and compares each with its first entry. If another batch had
  // slipped in between, some group would hold two different ids.
  for (std::size_t i = 0; i < order.size(); i += kPerBatch) {
    for (std::size_t k = 1; k < kPerBatch; ++k) EXPECT_EQ(order[i + k], order[i]) << "at write " << i + k;
  }
}

}  // namespace
}  // namespace document_store::render_sqlite

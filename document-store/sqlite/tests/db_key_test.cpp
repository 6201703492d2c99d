// Keying: the exact key statement, its wiping, and what a keyed file does
// under the right key, another key, no key, and as a plaintext file.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <string>

#include "document-store/sqlite/connection.h"
#include "document-store/sqlite/db_key.h"
#include "document-store/sqlite/tests/test_support.h"
#include "sqlcipher-provider/provider.h"

namespace document_store::sqlite {
namespace {

using testing_support::read_file;
using testing_support::TempDir;

using sqlite::testing_support::key_of;

Connection open_or_die(const std::string& path) {
  auto c = Connection::open(path);
  EXPECT_TRUE(c.has_value()) << c.error().message();
  return std::move(*c);
}

// Folds the three outcomes into one string, so a failed comparison prints the SQLite error or "<no
// row>" instead of only the fact that no value came.
std::string first_text(Connection& c, const char* sql) {
  auto r = c.query_first<std::string>(sql, {}, [](const Statement& s) { return s.text(0); });
  if (!r) return "<error: " + r.error().message() + ">";
  return r->value_or("<no row>");
}

TEST(SqliteKeyStatement, ExactTextForSmallAndZeroBytes) {
  KeyStatement zero(key_of(0));
  EXPECT_EQ(zero.text(), "PRAGMA key = \"x'" + std::string(64, '0') + "'\";");
  // 16 characters up to and including x', 64 hex digits and the three closing characters make 83.
  EXPECT_EQ(zero.text().size(), 83u);

  DbKey counting;
  // Bytes 0 to 31 all differ, so a lost leading zero (1 must give "01"), swapped digits or a wrong
  // byte order would change the text.
  for (std::size_t i = 0; i < counting.size(); ++i) counting[i] = static_cast<std::uint8_t>(i);
  KeyStatement s(counting);
  EXPECT_EQ(s.text(),
            "PRAGMA key = \"x'000102030405060708090a0b0c0d0e0f"
            "101112131415161718191a1b1c1d1e1f'\";");
  EXPECT_EQ(s.hex(), "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f");
}

TEST(SqliteKeyStatement, WipeZeroesTheWholeBuffer) {
  KeyStatement s(key_of(0xab));
  s.wipe();
  // Checks the buffer itself rather than text(), so a leftover key digit anywhere in it fails the
  // test.
  EXPECT_TRUE(std::all_of(s.storage().begin(), s.storage().end(), [](char c) { return c == 0; }));
}

TEST(SqliteApplyKey, NewFileIsEncryptedAndReopensWithTheSameKey) {
  TempDir dir;
  std::string path = dir.file("ds.db");
  {
    Connection c = open_or_die(path);
    // The key has to be set before the first statement that touches the database, or the table
    // would not be written under it.
    ASSERT_TRUE(apply_key(c, key_of(7)).has_value());
    EXPECT_EQ(first_text(c, "PRAGMA cipher_provider;"), sqlcipher_provider::kProviderName);
    ASSERT_TRUE(c.execute_batch("CREATE TABLE t(x); INSERT INTO t VALUES ('secret words');"));
  }
  std::string bytes = read_file(path);
  // Without this size check the searches below would also pass on an empty file.
  ASSERT_GE(bytes.size(), 4096u);
  // The explicit length keeps the header's final NUL; a 15-character string would differ from any
  // 16-byte prefix and the check could not fail.
  EXPECT_NE(bytes.substr(0, 16), std::string("SQLite format 3\0", 16));
  EXPECT_EQ(bytes.find("secret words"), std::string::npos);
  // SQLite stores the schema as SQL text, so an unencrypted file would contain these words.
  EXPECT_EQ(bytes.find("CREATE TABLE"), std::string::npos);

  Connection again = open_or_die(path);
  auto r = apply_key(again, key_of(7));
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(first_text(again, "SELECT x FROM t;"), "secret words");
}

TEST(SqliteApplyKey, KeyedFileIsNotReadableAsPlainSqlite) {
  TempDir dir;
  std::string path = dir.file("ds.db");
  {
    Connection c = open_or_die(path);
    ASSERT_TRUE(apply_key(c, key_of(7)).has_value());
    ASSERT_TRUE(c.execute_batch("CREATE TABLE t(x);"));
  }
  Connection plain = open_or_die(path);
  // Opening does not read the file's content; the first query on the schema does, so that is where
  // the failure shows.
  auto r = plain.execute_batch("SELECT count(*) FROM sqlite_master;");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().code, SQLITE_NOTADB);
}

// Another key and a plaintext file with tables fail alike, with the long
// text, code 26, and the file untouched.
TEST(SqliteApplyKey, WrongKeyAndPlaintextFileGiveTheLongMessage) {
  TempDir dir;
  std::string keyed = dir.file("keyed.db");
  std::string plain = dir.file("plain.db");
  {
    Connection c = open_or_die(keyed);
    ASSERT_TRUE(apply_key(c, key_of(7)).has_value());
    ASSERT_TRUE(c.execute_batch("CREATE TABLE t(x); INSERT INTO t VALUES (1);"));
    Connection p = open_or_die(plain);
    ASSERT_TRUE(p.execute_batch("CREATE TABLE t(x); INSERT INTO t VALUES (1);"));
  }
  struct Case {
    const char* name;
    std::string path;
  };
  for (const Case& c : {Case{"another key", keyed}, Case{"plaintext file", plain}}) {
    SCOPED_TRACE(c.name);
    // Taken before the connection opens and compared after its scope has closed it, so a write
    // made on closing would be noticed too.
    std::string before = read_file(c.path);
    {
      Connection conn = open_or_die(c.path);
      auto r = apply_key(conn, key_of(8));
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().kind, SqlError::Kind::Sqlite);
      EXPECT_EQ(r.error().code, 26);
      EXPECT_EQ(r.error().extended_code, 26);
      EXPECT_EQ(r.error().message(), kNotReadableText);
      // Pins the length as well, since the comparison above would still hold if the constant
      // itself were changed.
      EXPECT_EQ(r.error().message().size(), 225u);
    }
    EXPECT_EQ(read_file(c.path), before);
  }
}

TEST(SqliteApplyKey, MissingFileSucceedsAndStaysEmptyUntilWritten) {
  TempDir dir;
  std::string path = dir.file("new.db");
  Connection c = open_or_die(path);
  ASSERT_TRUE(apply_key(c, key_of(0)).has_value());
  // An empty database has no page to decrypt, so keying succeeds with any key and writes nothing
  // by itself.
  EXPECT_EQ(read_file(path).size(), 0u);
}

TEST(SqliteConnection, TypedReadsRefuseOtherStorageClasses) {
  Connection c = open_or_die(":memory:");
  // One row with each case: blob, text, integer, NULL, and a text whose single byte 0xff can never
  // occur in UTF-8.
  auto st = c.prepare("SELECT x'00ff', 'text', 42, NULL, CAST(x'ff' AS TEXT)");
  ASSERT_TRUE(st.has_value());
  ASSERT_TRUE(*st->step());
  EXPECT_EQ(*st->blob(0), (Blob{0x00, 0xff}));
  EXPECT_EQ(*st->text(1), "text");
  EXPECT_EQ(*st->integer(2), 42);
  EXPECT_EQ(*st->optional_blob(3), std::nullopt);
  // SQLite's own column functions would convert silently here; the typed reads must report the
  // mismatch instead. NULL counts as one for blob(), while optional_blob() above turns it into
  // nullopt.
  EXPECT_EQ(st->blob(1).error().kind, SqlError::Kind::InvalidColumnType);
  EXPECT_EQ(st->text(0).error().kind, SqlError::Kind::InvalidColumnType);
  EXPECT_EQ(st->integer(1).error().kind, SqlError::Kind::InvalidColumnType);
  EXPECT_EQ(st->blob(3).error().kind, SqlError::Kind::InvalidColumnType);
  EXPECT_EQ(st->text(4).error().kind, SqlError::Kind::InvalidUtf8);
}

TEST(SqliteConnection, ParameterCountMustMatch) {
  Connection c = open_or_die(":memory:");
  SqlValue one[] = {std::int64_t{1}};
  // SQLite treats an unbound parameter as NULL, so without the count check this would run and
  // return a row.
  auto r = c.execute("SELECT ?1, ?2", one);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, SqlError::Kind::InvalidParameterCount);
  // An empty vector may have a null data pointer, and sqlite3_bind_blob binds NULL for a null
  // pointer, so this case needs its own handling.
  SqlValue empty_blob[] = {Blob{}};
  auto t = c.query_first<std::string>("SELECT typeof(?1)", empty_blob,
                                      [](const Statement& s) { return s.text(0); });
  EXPECT_EQ(**t, "blob");  // an empty blob stays a BLOB, not NULL
}

TEST(SqliteConnection, BatchEndsAtItsNul) {
  // The key statement is passed with its NUL so SQLite reads it in place;
  // the NUL ends the batch and nothing after it runs.
  Connection c = open_or_die(":memory:");
  constexpr char kBatch[] = "CREATE TABLE a(x); CREATE TABLE b(x);\0CREATE TABLE c(x);";
  // The length is given because a view built from the pointer alone would stop at the embedded NUL
  // and never pass the third statement in. The -1 drops only the literal's own terminator.
  ASSERT_TRUE(c.execute_batch(std::string_view(kBatch, sizeof kBatch - 1)).has_value());
  auto n = c.query_first<std::int64_t>("SELECT count(*) FROM sqlite_master", {},
                                       [](const Statement& s) { return s.integer(0); });
  // Tables a and b; a count of 3 would mean that the text after the NUL ran.
  EXPECT_EQ(**n, 2);
}

}  // namespace
}  // namespace document_store::sqlite

#include "document-store/sqlite/db_key.h"

#include <sqlite3.h>

#include <cstring>
#include <string>

#include "common/crypto.h"
#include "sqlcipher-provider/provider.h"

namespace document_store::sqlite {

KeyStatement::KeyStatement(const DbKey& key) {
  static constexpr char kDigits[] = "0123456789abcdef";
  static constexpr std::string_view kHead = "PRAGMA key = \"x'";
  static constexpr std::string_view kTail = "'\";";
  static_assert(kHead.size() + 64 + kTail.size() == kLength);
  char* p = buf_.data();
  std::memcpy(p, kHead.data(), kHead.size());
  p += kHead.size();
  for (std::uint8_t b : key) {
    *p++ = kDigits[b >> 4];
    *p++ = kDigits[b & 0x0f];
  }
  std::memcpy(p, kTail.data(), kTail.size());
  p += kTail.size();
  *p = '\0';
}

void KeyStatement::wipe() { common::crypto::wipe(buf_.data(), buf_.size()); }

namespace {

// SQLite words some failures with the statement text near the fault; no
// message that quotes the key's hex may leave this function.
SqlError without_key(SqlError err, const KeyStatement& statement) {
  if (err.detail.find(statement.hex()) != std::string::npos) {
    err.detail = sqlite3_errstr(err.extended_code != 0 ? err.extended_code : err.code);
  }
  return err;
}

}  // namespace

std::expected<void, SqlError> apply_key(Connection& conn, const DbKey& key) {
  if (int rc = sqlcipher_provider::ensure_registered(); rc != SQLITE_OK) {
    return std::unexpected(SqlError::sqlite(rc & 0xff, rc, sqlite3_errstr(rc)));
  }

  {
    KeyStatement statement(key);  // wiped on every way out of this block
    if (auto r = conn.execute_batch(statement.text_with_nul()); !r) {
      return std::unexpected(without_key(std::move(r.error()), statement));
    }
  }

  // A plain SQLite library ignores the unknown pragma and yields no row.
  auto version = conn.query_first<std::string>(
      "PRAGMA cipher_version;", {}, [](const Statement& row) { return row.text(0); });
  if (!version) return std::unexpected(std::move(version.error()));
  if (!version->has_value() || (*version)->empty()) {
    return std::unexpected(
        SqlError::sqlite(SQLITE_MISUSE, SQLITE_MISUSE, std::string(kNoSqlcipherText)));
  }

  // Reading the schema proves the key fits the file (a new file has none).
  auto count = conn.query_first<std::int64_t>(
      "SELECT count(*) FROM sqlite_master;", {},
      [](const Statement& row) { return row.integer(0); });
  if (!count) {
    SqlError err = std::move(count.error());
    if (err.kind == SqlError::Kind::Sqlite && err.code == SQLITE_NOTADB) {
      return std::unexpected(
          SqlError::sqlite(SQLITE_NOTADB, err.extended_code, std::string(kNotReadableText)));
    }
    return std::unexpected(std::move(err));
  }
  if (!count->has_value()) return std::unexpected(SqlError::of(SqlError::Kind::NoRows, ""));
  return {};
}

}  // namespace document_store::sqlite

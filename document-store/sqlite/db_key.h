// Keying an encrypted database: every database the app keeps is opened and
// then keyed with a raw 256-bit key before anything else runs on it.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <string_view>

#include "document-store/sqlite/connection.h"

namespace document_store::sqlite {

using DbKey = std::array<std::uint8_t, 32>;

// The failure when the library in use answers no cipher version.
inline constexpr std::string_view kNoSqlcipherText =
    "SQLCipher is not compiled into this binary (document-store `sqlcipher` feature)";
// The failure when the file cannot be read with the key.
inline constexpr std::string_view kNotReadableText =
    "database is not readable with this app's key \u2014 a plaintext file from before "
    "encryption, or another app's; there is no migration: delete the app's database files "
    "(ds.db, rendered.db, sync_progress.db + -wal/-shm) and re-sync";

// Installs `key` on a freshly opened connection nobody else uses, proves the
// library is SQLCipher and that the file (if it has content) reads with the
// key. On failure nothing further has run on the connection; the caller
// still owns and closes it. Installs our crypto provider first when none is.
std::expected<void, SqlError> apply_key(Connection& conn, const DbKey& key);

// The key statement, PRAGMA key = "x'<64 lower-case hex digits>'"; in a
// fixed buffer that is wiped whole when it goes out of scope, so the key's
// hex never lives in growable storage. Exposed for its tests.
class KeyStatement {
 public:
  static constexpr std::size_t kLength = 83;

  explicit KeyStatement(const DbKey& key);
  ~KeyStatement() { wipe(); }
  KeyStatement(const KeyStatement&) = delete;
  KeyStatement& operator=(const KeyStatement&) = delete;

  std::string_view text() const { return {buf_.data(), kLength}; }
  // The text with its NUL, so that SQLite reads it in place and keeps no
  // unwiped copy of its own while preparing it.
  std::string_view text_with_nul() const { return {buf_.data(), kLength + 1}; }
  // The 64 hex digits inside the statement.
  std::string_view hex() const { return text().substr(16, 64); }
  // Zeroes the whole buffer, terminator included.
  void wipe();
  // The whole buffer, for tests that check the wipe.
  const std::array<char, kLength + 1>& storage() const { return buf_; }

 private:
  std::array<char, kLength + 1> buf_;
};

}  // namespace document_store::sqlite

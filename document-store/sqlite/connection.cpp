/*
 * Runs SQL on one SQLite connection and turns failures into SqlError values rather than
 * exceptions. A cached run takes a statement out by its exact text, binds the values, steps it,
 * reads columns if there are rows, and gives it back to be reset and kept, or finalised if the run
 * failed. Statements and connections own their raw handles and can be moved but not copied, with a
 * null pointer marking the moved-from side. Column readers look at the storage class before they
 * fetch, so SQLite's silent conversions do not reach callers.
 */
#include "document-store/sqlite/connection.h"

#include <fmt/format.h>
#include <sqlite3.h>

#include <cstring>

#include "common/text.h"
#include "document-store/sqlite/doc_form.h"

namespace document_store::sqlite {

namespace {

const char* storage_class_name(int type) {
  switch (type) {
    case SQLITE_INTEGER: return "INTEGER";
    case SQLITE_FLOAT: return "REAL";
    case SQLITE_TEXT: return "TEXT";
    case SQLITE_BLOB: return "BLOB";
    default: return "NULL";
  }
}

// Call this before anything else runs on the connection, because the message and extended code are
// read from its last failure. The low byte of an extended code is its primary code: 2067 (unique
// constraint) & 0xff is 19 (constraint), so the two agree and 2067 is kept.
SqlError error_of(sqlite3* db, int rc) {
  const char* msg = db != nullptr ? sqlite3_errmsg(db) : nullptr;
  int extended = db != nullptr ? sqlite3_extended_errcode(db) : rc;
  // sqlite3_errmsg answers for the connection's last failure; when that is
  // not this one (a misuse caught before the connection saw it), keep rc.
  if ((extended & 0xff) != (rc & 0xff)) extended = rc;
  // The message is copied into the error, so the result stays valid after the handle is closed.
  // Without a handle it is empty, and message() falls back to the code's generic text.
  return SqlError::sqlite(rc & 0xff, extended, msg != nullptr ? msg : "");
}

}  // namespace

SqlError SqlError::sqlite(int code, int extended_code, std::string message) {
  return {Kind::Sqlite, code, extended_code, std::move(message)};
}

std::string SqlError::message() const {
  switch (kind) {
    case Kind::Sqlite:
      if (!detail.empty()) return detail;
      return sqlite3_errstr(extended_code != 0 ? extended_code : code);
    case Kind::InvalidParameterCount: return "wrong number of parameters: " + detail;
    case Kind::InvalidColumnType: return "invalid column type: " + detail;
    case Kind::InvalidUtf8: return "invalid UTF-8 in " + detail;
    case Kind::NoRows: return "query returned no rows";
    case Kind::InvalidPath: return "invalid path: " + detail;
    case Kind::Io: return detail;
  }
  return detail;
}

// ---- Statement ------------------------------------------------------------

Statement& Statement::operator=(Statement&& other) noexcept {
  // Without this guard, assigning a statement to itself would finalise the handle it is about to
  // keep.
  if (this != &other) {
    sqlite3_finalize(stmt_);
    stmt_ = std::exchange(other.stmt_, nullptr);
    db_ = other.db_;
  }
  return *this;
}

// Finalising a null pointer does nothing, so a moved-from statement is destroyed without effect.
Statement::~Statement() { sqlite3_finalize(stmt_); }

SqlError Statement::last_error() const { return error_of(db_, sqlite3_errcode(db_)); }

std::expected<void, SqlError> Statement::bind(std::span<const SqlValue> values) {
  // SQLite answers with the highest parameter index, so a text using just ?3 needs three values.
  // The check matters because SQLite would run an unbound parameter as NULL without complaint.
  int expected_count = sqlite3_bind_parameter_count(stmt_);
  if (static_cast<std::size_t>(expected_count) != values.size()) {
    return std::unexpected(SqlError::of(
        SqlError::Kind::InvalidParameterCount,
        fmt::format("the statement takes {} and {} were given", expected_count, values.size())));
  }
  for (std::size_t i = 0; i < values.size(); ++i) {
    // SQLite numbers parameters from 1, so values[0] goes to ?1.
    int index = static_cast<int>(i) + 1;
    int rc = SQLITE_OK;
    const SqlValue& v = values[i];
    if (std::holds_alternative<Null>(v)) {
      rc = sqlite3_bind_null(stmt_, index);
    } else if (const auto* n = std::get_if<std::int64_t>(&v)) {
      rc = sqlite3_bind_int64(stmt_, index, *n);
    } else if (const auto* f = std::get_if<double>(&v)) {
      rc = sqlite3_bind_double(stmt_, index, *f);
    } else if (const auto* t = std::get_if<std::string>(&v)) {
      // SQLITE_TRANSIENT makes SQLite take its own copy, so the caller's values need not outlive
      // this call. The explicit size keeps text with embedded NULs whole.
      rc = sqlite3_bind_text64(stmt_, index, t->data(), t->size(), SQLITE_TRANSIENT, SQLITE_UTF8);
    } else {
      const Blob& b = std::get<Blob>(v);
      // A zero-length blob must still bind as a BLOB, not NULL.
      static const std::uint8_t empty = 0;
      // An empty vector's data() may be null, and SQLite binds a null pointer as NULL; the size of
      // 0 means the static byte is not read.
      rc = sqlite3_bind_blob64(stmt_, index, b.empty() ? &empty : b.data(), b.size(),
                               SQLITE_TRANSIENT);
    }
    if (rc != SQLITE_OK) return std::unexpected(error_of(db_, rc));
  }
  return {};
}

// Moving to the next row ends the life of the pointers SQLite gave for the previous one, which is
// why the readers below return copies.
std::expected<bool, SqlError> Statement::step() {
  int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return std::unexpected(error_of(db_, rc));
}

void Statement::reset() {
  // The step's own error was already returned by step(); reset repeats it.
  (void)sqlite3_reset(stmt_);
  // Resetting alone keeps the bound values, so a cached statement would hold on to its copies of
  // large texts and blobs until the next use.
  sqlite3_clear_bindings(stmt_);
}

SqlError Statement::column_type_error(int column, const char* wanted) const {
  const char* name = sqlite3_column_name(stmt_, column);
  return SqlError::of(SqlError::Kind::InvalidColumnType,
                      fmt::format("column {} ({}) holds {}, expected {}", column,
                                  name != nullptr ? name : "?",
                                  storage_class_name(sqlite3_column_type(stmt_, column)), wanted));
}

std::expected<Blob, SqlError> Statement::blob(int column) const {
  // The class is tested before the fetch because SQLite may convert the value while fetching,
  // after which the reported type is undefined.
  if (sqlite3_column_type(stmt_, column) != SQLITE_BLOB)
    return std::unexpected(column_type_error(column, "BLOB"));
  // The pointer is fetched before the length, the order in which the byte count is sure to match
  // the form just returned. A zero-length blob comes back as a null pointer and becomes an empty
  // Blob.
  const auto* p = static_cast<const std::uint8_t*>(sqlite3_column_blob(stmt_, column));
  int n = sqlite3_column_bytes(stmt_, column);
  if (p == nullptr || n <= 0) return Blob{};
  return Blob(p, p + n);
}

std::expected<std::optional<Blob>, SqlError> Statement::optional_blob(int column) const {
  // NULL is handled first because blob() would refuse it as a wrong class; the other optional
  // readers follow the same pattern.
  if (sqlite3_column_type(stmt_, column) == SQLITE_NULL) return std::optional<Blob>();
  auto b = blob(column);
  if (!b) return std::unexpected(std::move(b.error()));
  return std::optional<Blob>(std::move(*b));
}

std::expected<std::string, SqlError> Statement::text(int column) const {
  if (sqlite3_column_type(stmt_, column) != SQLITE_TEXT)
    return std::unexpected(column_type_error(column, "TEXT"));
  const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, column));
  int n = sqlite3_column_bytes(stmt_, column);
  std::string s = (p == nullptr || n <= 0) ? std::string() : std::string(p, static_cast<std::size_t>(n));
  // SQLite stores TEXT without checking its encoding, so malformed bytes are caught here, before
  // callers see the string.
  if (!common::is_utf8(s)) {
    const char* name = sqlite3_column_name(stmt_, column);
    return std::unexpected(SqlError::of(SqlError::Kind::InvalidUtf8,
                                        fmt::format("column {} ({})", column, name ? name : "?")));
  }
  return s;
}

std::expected<std::optional<std::string>, SqlError> Statement::optional_text(int column) const {
  if (sqlite3_column_type(stmt_, column) == SQLITE_NULL) return std::optional<std::string>();
  auto t = text(column);
  if (!t) return std::unexpected(std::move(t.error()));
  return std::optional<std::string>(std::move(*t));
}

std::expected<std::int64_t, SqlError> Statement::integer(int column) const {
  // A TEXT value '12' is refused here, although SQLite itself would convert it to 12.
  if (sqlite3_column_type(stmt_, column) != SQLITE_INTEGER)
    return std::unexpected(column_type_error(column, "INTEGER"));
  return static_cast<std::int64_t>(sqlite3_column_int64(stmt_, column));
}

std::expected<std::optional<std::int64_t>, SqlError> Statement::optional_integer(int column) const {
  if (sqlite3_column_type(stmt_, column) == SQLITE_NULL) return std::optional<std::int64_t>();
  auto n = integer(column);
  if (!n) return std::unexpected(std::move(n.error()));
  return std::optional<std::int64_t>(*n);
}

// Integers beyond 2^53 may lose precision: 9007199254740993 is read as 9007199254740992.
std::expected<double, SqlError> Statement::real(int column) const {
  switch (sqlite3_column_type(stmt_, column)) {
    case SQLITE_FLOAT:
      return sqlite3_column_double(stmt_, column);
    case SQLITE_INTEGER:
      return static_cast<double>(sqlite3_column_int64(stmt_, column));
    default:
      return std::unexpected(column_type_error(column, "REAL"));
  }
}

std::expected<std::optional<double>, SqlError> Statement::optional_real(int column) const {
  if (sqlite3_column_type(stmt_, column) == SQLITE_NULL) return std::optional<double>();
  auto n = real(column);
  if (!n) return std::unexpected(std::move(n.error()));
  return std::optional<double>(*n);
}

// ---- Connection -----------------------------------------------------------

std::expected<Connection, SqlError> Connection::open(const std::string& path, const char* vfs) {
  // c_str() would end at the first NUL, so SQLite would open a file with a shorter name than the
  // one asked for.
  if (path.find('\0') != std::string::npos)
    return std::unexpected(SqlError::of(SqlError::Kind::InvalidPath, "the path holds a NUL byte"));
  sqlite3* db = nullptr;
  int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;
  int rc = sqlite3_open_v2(path.c_str(), &db, flags, vfs);
  if (rc != SQLITE_OK) {
    // The error is built before the close, since its message belongs to the handle.
    SqlError err = error_of(db, rc);
    sqlite3_close_v2(db);  // SQLite hands out a handle even when opening fails
    return std::unexpected(std::move(err));
  }
  // Every connection that may write ds.db needs the function its parent
  // index is built on.
  if (rc = register_doc_form(db); rc != SQLITE_OK) {
    SqlError err = error_of(db, rc);
    sqlite3_close_v2(db);
    return std::unexpected(std::move(err));
  }
  return Connection(db);
}

Connection& Connection::operator=(Connection&& other) noexcept {
  if (this != &other) {
    // The cached statements are finalised before their connection closes; sqlite3_close_v2 would
    // otherwise keep the old connection alive until the last of them went. Statements taken over
    // from `other` stay valid because the handle they point to only changes owner.
    cache_.clear();
    sqlite3_close_v2(db_);
    db_ = std::exchange(other.db_, nullptr);
    cache_ = std::move(other.cache_);
  }
  return *this;
}

Connection::~Connection() {
  // Members are destroyed after this body runs, so without the explicit clear the statements would
  // outlast the close call.
  cache_.clear();
  sqlite3_close_v2(db_);
}

// Stops at the first failure. Statements that ran before it are not undone here, so a batch that
// must apply as a whole needs its own transaction.
std::expected<void, SqlError> Connection::execute_batch(std::string_view sql) {
  const char* rest = sql.data();
  const char* end = sql.data() + sql.size();
  // A text that ends with its NUL (counted in the view) spares SQLite a
  // private copy of the text; the NUL ends the batch.
  while (rest < end && *rest != '\0') {
    sqlite3_stmt* raw = nullptr;
    const char* tail = nullptr;
    // SQLite compiles one statement and points `tail` just past it: for "A; B" the first pass runs
    // A and the second starts at " B".
    int rc = sqlite3_prepare_v2(db_, rest, static_cast<int>(end - rest), &raw, &tail);
    if (rc != SQLITE_OK) return std::unexpected(error_of(db_, rc));
    rest = tail;
    if (raw == nullptr) continue;  // whitespace or a comment
    Statement st(raw, db_);
    for (;;) {
      auto more = st.step();
      if (!more) return std::unexpected(std::move(more.error()));
      if (!*more) break;
    }
  }
  return {};
}

std::expected<Statement, SqlError> Connection::prepare(std::string_view sql) {
  sqlite3_stmt* raw = nullptr;
  // No tail is asked for, so text after the first statement is ignored. The length is passed
  // because a string_view need not end in a NUL.
  int rc = sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &raw, nullptr);
  if (rc != SQLITE_OK) return std::unexpected(error_of(db_, rc));
  // Blank or comment-only text succeeds with no statement, so the error has to be made by hand.
  if (raw == nullptr)
    return std::unexpected(SqlError::sqlite(SQLITE_MISUSE, SQLITE_MISUSE, "empty statement"));
  return Statement(raw, db_);
}

std::expected<Statement, SqlError> Connection::acquire(std::string_view sql) {
  // The entry stays, empty while its statement is out: the text is copied
  // and the entry allocated once per statement, not once per use.
  if (auto it = cache_.find(sql); it != cache_.end() && it->second.stmt_ != nullptr) return std::move(it->second);
  // A freshly prepared statement enters the cache when release() receives it after a successful
  // run.
  return prepare(sql);
}

// `st` is taken by value, so each path that does not store it finalises it on return.
void Connection::release(std::string_view sql, Statement st, bool ok) {
  constexpr std::size_t kMaxCached = 64;
  if (!ok) return;  // finalised here: a failed statement starts afresh next time
  st.reset();
  if (auto it = cache_.find(sql); it != cache_.end()) {
    // A nested use of the same text came back first: one is kept.
    if (it->second.stmt_ == nullptr) it->second = std::move(st);
    return;
  }
  // The entry dropped is the first in text order, not the oldest. If its statement is out at that
  // moment, its own release simply inserts it again.
  if (cache_.size() >= kMaxCached) cache_.erase(cache_.begin());
  cache_.emplace(std::string(sql), std::move(st));
}

std::expected<int, SqlError> Connection::execute(std::string_view sql,
                                                 std::span<const SqlValue> params) {
  auto st = acquire(sql);
  if (!st) return std::unexpected(std::move(st.error()));
  // Running inside a lambda lets an early error return still pass through the release below.
  auto run = [&]() -> std::expected<void, SqlError> {
    if (auto b = st->bind(params); !b) return std::unexpected(std::move(b.error()));
    for (;;) {
      auto more = st->step();
      if (!more) return std::unexpected(std::move(more.error()));
      if (!*more) return {};
    }
  };
  // Stepping goes on until SQLite reports done, so a statement that yields rows also runs to its
  // end, its rows discarded.
  auto result = run();
  // Read before the reset, which leaves the count alone but keeps the order plain.
  const int changed = sqlite3_changes(db_);
  release(sql, std::move(*st), result.has_value());
  if (!result) return std::unexpected(std::move(result.error()));
  return changed;
}

}  // namespace document_store::sqlite

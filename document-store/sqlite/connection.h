// A small binding over SQLCipher's SQLite API: one connection, prepared
// statements with positional parameters, typed column reads that refuse a
// value of another storage class, and one error value for all of it.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

struct sqlite3;
struct sqlite3_stmt;

namespace document_store::sqlite {

using Blob = std::vector<std::uint8_t>;

// The binding's error: a failure SQLite reported, or one of our own kinds.
struct SqlError {
  enum class Kind {
    Sqlite,                 // SQLite's primary and extended codes and its message
    InvalidParameterCount,  // the statement's placeholders and the values differ in number
    InvalidColumnType,      // a column of another storage class than the one asked for
    InvalidUtf8,            // TEXT that is not UTF-8
    NoRows,                 // a query that must yield a row yielded none
    InvalidPath,            // a path SQLite cannot be given
    Io,                     // a file operation of ours
  };

  Kind kind = Kind::Sqlite;
  int code = 0;           // Sqlite: primary result code (also set for our kinds that stand for one)
  int extended_code = 0;  // Sqlite: extended result code
  std::string detail;     // Sqlite: SQLite's message (may be empty); others: the particulars

  static SqlError sqlite(int code, int extended_code, std::string message);
  static SqlError of(Kind kind, std::string detail) { return {kind, 0, 0, std::move(detail)}; }

  // The text callers show: SQLite's message (or its code's generic text when
  // it gave none), else a sentence naming our kind and its particulars.
  std::string message() const;
};

// A value bound to a parameter: NULL, INTEGER, REAL, TEXT or BLOB. Nothing
// this layer stores is a REAL; one is bound only to compare with a number
// that SQLite reads out of JSON.
struct Null {
  bool operator==(const Null&) const = default;
};
using SqlValue = std::variant<Null, std::int64_t, double, std::string, Blob>;

// A prepared statement and, after step() gave true, its current row.
class Statement {
 public:
  Statement(Statement&& other) noexcept
      : stmt_(std::exchange(other.stmt_, nullptr)), db_(other.db_) {}
  Statement& operator=(Statement&& other) noexcept;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  ~Statement();

  // Binds the values to ?1, ?2, ... in order; their number must equal the
  // statement's parameter count.
  std::expected<void, SqlError> bind(std::span<const SqlValue> values);
  // True with a row, false when done.
  std::expected<bool, SqlError> step();
  // Makes the statement ready to bind and run again; without it a second
  // bind after a finished step fails with SQLITE_MISUSE.
  void reset();

  // Typed reads of the current row; each accepts only its storage class
  // (the optional forms NULL as well).
  std::expected<Blob, SqlError> blob(int column) const;
  std::expected<std::optional<Blob>, SqlError> optional_blob(int column) const;
  std::expected<std::string, SqlError> text(int column) const;
  std::expected<std::optional<std::string>, SqlError> optional_text(int column) const;
  std::expected<std::int64_t, SqlError> integer(int column) const;
  std::expected<std::optional<std::int64_t>, SqlError> optional_integer(int column) const;
  // REAL, or an INTEGER as the nearest double: a number read back from an
  // expression may come as either.
  std::expected<double, SqlError> real(int column) const;
  std::expected<std::optional<double>, SqlError> optional_real(int column) const;

 private:
  friend class Connection;
  Statement(sqlite3_stmt* stmt, sqlite3* db) : stmt_(stmt), db_(db) {}
  SqlError column_type_error(int column, const char* wanted) const;
  SqlError last_error() const;

  sqlite3_stmt* stmt_ = nullptr;
  sqlite3* db_ = nullptr;
};

class Connection {
 public:
  // Opens `path` read-write, creating it when missing, with URI file names
  // accepted and without SQLite's own mutex: the owner serialises all use.
  // `vfs` names a registered VFS other than the default.
  static std::expected<Connection, SqlError> open(const std::string& path, const char* vfs = nullptr);

  Connection(Connection&& other) noexcept
      : db_(std::exchange(other.db_, nullptr)), cache_(std::move(other.cache_)) {}
  Connection& operator=(Connection&& other) noexcept;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection();

  // Runs every statement of `sql` in turn, discarding rows.
  std::expected<void, SqlError> execute_batch(std::string_view sql);
  // Runs one statement with its parameters; returns the rows it changed.
  std::expected<int, SqlError> execute(std::string_view sql, std::span<const SqlValue> params = {});
  // Prepares one statement.
  std::expected<Statement, SqlError> prepare(std::string_view sql);

  // Every row of `sql`, each turned into a T by `read(const Statement&)`,
  // which returns std::expected<T, SqlError>. The first failure wins.
  template <typename T, typename Read>
  std::expected<std::vector<T>, SqlError> query(std::string_view sql,
                                                std::span<const SqlValue> params, Read read);
  // The first row of `sql`, or nothing when it yields none.
  template <typename T, typename Read>
  std::expected<std::optional<T>, SqlError> query_first(std::string_view sql,
                                                        std::span<const SqlValue> params,
                                                        Read read);

  sqlite3* handle() const { return db_; }

 private:
  explicit Connection(sqlite3* db) : db_(db) {}
  // The statement for `sql`, taken out of the cache (so a nested use of the
  // same text prepares its own) or prepared anew.
  std::expected<Statement, SqlError> acquire(std::string_view sql);
  // Resets `st` and keeps it for the next use of `sql`; a statement whose
  // run failed is finalised instead.
  void release(std::string_view sql, Statement st, bool ok);

  sqlite3* db_ = nullptr;
  // Statements kept between uses: preparing costs more than most of the
  // statements the store runs. Bounded, for the texts built per query.
  std::map<std::string, Statement, std::less<>> cache_;
};

template <typename T, typename Read>
std::expected<std::vector<T>, SqlError> Connection::query(std::string_view sql,
                                                          std::span<const SqlValue> params,
                                                          Read read) {
  auto st = acquire(sql);
  if (!st) return std::unexpected(std::move(st.error()));
  auto run = [&]() -> std::expected<std::vector<T>, SqlError> {
    if (auto b = st->bind(params); !b) return std::unexpected(std::move(b.error()));
    std::vector<T> rows;
    for (;;) {
      auto more = st->step();
      if (!more) return std::unexpected(std::move(more.error()));
      if (!*more) return rows;
      std::expected<T, SqlError> row = read(std::as_const(*st));
      if (!row) return std::unexpected(std::move(row.error()));
      rows.push_back(std::move(*row));
    }
  };
  auto result = run();
  release(sql, std::move(*st), result.has_value());
  return result;
}

template <typename T, typename Read>
std::expected<std::optional<T>, SqlError> Connection::query_first(
    std::string_view sql, std::span<const SqlValue> params, Read read) {
  auto st = acquire(sql);
  if (!st) return std::unexpected(std::move(st.error()));
  auto run = [&]() -> std::expected<std::optional<T>, SqlError> {
    if (auto b = st->bind(params); !b) return std::unexpected(std::move(b.error()));
    auto more = st->step();
    if (!more) return std::unexpected(std::move(more.error()));
    if (!*more) return std::optional<T>();
    std::expected<T, SqlError> row = read(std::as_const(*st));
    if (!row) return std::unexpected(std::move(row.error()));
    return std::optional<T>(std::move(*row));
  };
  auto result = run();
  release(sql, std::move(*st), result.has_value());
  return result;
}

}  // namespace document_store::sqlite

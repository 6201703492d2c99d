#include "document-store/sqlite/render_sqlite.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdint>
#include <type_traits>
#include <utility>
#include <variant>

#include "document-store/hash.h"
#include "document-store/internal/json.h"
#include "document-store/sqlite/wal_batch_vfs.h"

namespace document_store::render_sqlite {

using sqlite::Blob;
using sqlite::Null;
using sqlite::SqlError;
using sqlite::SqlValue;

namespace {

// ---- Statements ------------------------------------------------------------
// The identifier is a table_ident result ([A-Za-z0-9_] only) and is always
// double-quoted, so no name can end the quoted identifier early or collide
// with a keyword. Values are bound, never
// spliced.

std::string doc_table_sql(const std::string& ident) {
  return fmt::format(
      "CREATE TABLE IF NOT EXISTS \"{}\" ("
      "hash BLOB PRIMARY KEY, "
      "uid BLOB, "
      "luid BLOB, "
      "parent BLOB, "
      "createdAt INTEGER, "
      "updatedAt INTEGER, "
      "content TEXT NOT NULL);",
      ident);
}

std::string temporal_table_sql(const std::string& ident) {
  return fmt::format(
      "CREATE TABLE IF NOT EXISTS \"{0}\" ("
      "doc_hash BLOB NOT NULL, "
      "key TEXT NOT NULL, "
      "added_at INTEGER NOT NULL, "
      "added_by BLOB, "
      "removed_at INTEGER, "
      "removed_by BLOB, "
      "row TEXT NOT NULL);"
      "CREATE INDEX IF NOT EXISTS \"idx_{0}_active\" "
      "ON \"{0}\"(doc_hash, key, removed_at);",
      ident);
}

// A document rendered again (each edit) is updated where its row lies: a
// replacement would delete the row, leaving a hole its page and the hash
// index are rewritten for, and append it again on another page.
std::string upsert_sql(const std::string& ident) {
  return fmt::format(
      "INSERT INTO \"{}\" "
      "(hash, uid, luid, parent, createdAt, updatedAt, content) "
      "VALUES (?, ?, ?, ?, ?, ?, ?) "
      "ON CONFLICT(hash) DO UPDATE SET uid = excluded.uid, luid = excluded.luid, parent = excluded.parent, "
      "createdAt = excluded.createdAt, updatedAt = excluded.updatedAt, content = excluded.content",
      ident);
}

std::string delete_sql(const std::string& ident) {
  return fmt::format("DELETE FROM \"{}\" WHERE hash = ?", ident);
}

std::string temporal_insert_sql(const std::string& ident) {
  return fmt::format(
      "INSERT INTO \"{}\" "
      "(doc_hash, key, added_at, added_by, row) "
      "VALUES (?, ?, ?, ?, ?)",
      ident);
}

std::string temporal_archive_sql(const std::string& ident) {
  return fmt::format(
      "UPDATE \"{}\" "
      "SET removed_at = ?1, removed_by = ?2 "
      "WHERE doc_hash = ?3 "
      "AND removed_at IS NULL "
      "AND json_extract(row, ?4) = ?5",
      ident);
}

// ---- Values ------------------------------------------------------------------

SqlValue blob_value(std::span<const std::uint8_t> bytes) { return Blob(bytes.begin(), bytes.end()); }

SqlValue optional_blob(std::optional<cbor::Bytes> bytes) {
  if (!bytes) return Null{};
  return std::move(*bytes);
}

// The first entry `key` of `content` as a signed 64-bit integer, else NULL.
SqlValue i64_field(const cbor::Value& content, std::string_view key) {
  const cbor::Value* v = content.find(key);
  if (v == nullptr) return Null{};
  std::optional<std::int64_t> n = v->if_i64();
  if (!n) return Null{};
  return *n;
}

// Times are unsigned; SQLite keeps them as the signed integer of the same
// 64 bits (no real time reaches the sign bit).
SqlValue time_value(std::uint64_t time) { return static_cast<std::int64_t>(time); }

// ---- Tables named by the earlier scheme -------------------------------------------
// Files written before table names followed table_ident held a type's rows
// in "d__" and a temporal table's in "t__" followed by an escaped form of the
// name: a lower-case letter or digit as itself, '_' and a lower-case letter
// for an upper-case one, '_' and three decimal digits for any other byte.
// Opening such a file renames each of them to its name's table_ident, so the
// rows are found under the names the queries use; nothing is rendered again.

constexpr int kTableNameScheme = 1;  // PRAGMA user_version once renamed

// The name an escaped form stands for; none when it is not one.
std::optional<std::string> unescape(std::string_view escaped) {
  std::string name;
  for (std::size_t i = 0; i < escaped.size(); ++i) {
    const char c = escaped[i];
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
      name.push_back(c);
    } else if (c == '_' && i + 1 < escaped.size() && escaped[i + 1] >= 'a' && escaped[i + 1] <= 'z') {
      name.push_back(static_cast<char>(escaped[++i] - 'a' + 'A'));
    } else if (c == '_' && i + 3 < escaped.size() && std::isdigit(static_cast<unsigned char>(escaped[i + 1])) &&
               std::isdigit(static_cast<unsigned char>(escaped[i + 2])) &&
               std::isdigit(static_cast<unsigned char>(escaped[i + 3]))) {
      const int byte = (escaped[i + 1] - '0') * 100 + (escaped[i + 2] - '0') * 10 + (escaped[i + 3] - '0');
      if (byte > 255) return std::nullopt;
      name.push_back(static_cast<char>(byte));
      i += 3;
    } else {
      return std::nullopt;
    }
  }
  return name;
}

std::expected<std::vector<std::string>, SqlError> column_names(sqlite::Connection& conn, const std::string& table) {
  return conn.query<std::string>("SELECT name FROM pragma_table_info(?1) ORDER BY cid", std::array<SqlValue, 1>{table},
                                 [](const sqlite::Statement& st) { return st.text(0); });
}

std::expected<void, SqlError> rename_earlier_tables(sqlite::Connection& conn) {
  auto version = conn.query_first<std::int64_t>("PRAGMA user_version", {},
                                                [](const sqlite::Statement& st) { return st.integer(0); });
  if (!version) return std::unexpected(std::move(version.error()));
  if (version->value_or(0) >= kTableNameScheme) return {};

  auto legacy = conn.query<std::string>(
      "SELECT name FROM sqlite_master WHERE type = 'table' AND (name GLOB 'd__*' OR name GLOB 't__*') ORDER BY name",
      {}, [](const sqlite::Statement& st) { return st.text(0); });
  if (!legacy) return std::unexpected(std::move(legacy.error()));
  if (auto begun = conn.execute_batch("BEGIN IMMEDIATE"); !begun) return begun;
  auto renamed = [&]() -> std::expected<void, SqlError> {
    for (const std::string& old_name : *legacy) {
      std::optional<std::string> name = unescape(std::string_view(old_name).substr(3));
      if (!name) continue;  // not one of ours
      const std::string ident = table_ident(*name);
      // Its old index goes; the renderer makes the one of the new name.
      if (old_name[0] == 't') {
        if (auto r = conn.execute_batch(fmt::format("DROP INDEX IF EXISTS \"idx_{}_active\"", old_name)); !r) return r;
      }
      // SQLite compares table names without regard to ASCII case.
      auto existing = conn.query_first<std::string>("SELECT name FROM sqlite_master WHERE type = 'table' AND name = ?1 COLLATE NOCASE",
                                                    std::array<SqlValue, 1>{ident},
                                                    [](const sqlite::Statement& st) { return st.text(0); });
      if (!existing) return std::unexpected(std::move(existing.error()));
      if (!*existing) {
        if (auto r = conn.execute_batch(fmt::format("ALTER TABLE \"{}\" RENAME TO \"{}\"", old_name, ident)); !r) return r;
        continue;
      }
      // Two names whose tables now meet: the rows join the one table, when
      // both have the same columns; otherwise the old table stays aside.
      auto from = column_names(conn, old_name);
      if (!from) return std::unexpected(std::move(from.error()));
      auto to = column_names(conn, **existing);
      if (!to) return std::unexpected(std::move(to.error()));
      if (*from != *to) continue;
      if (auto r = conn.execute_batch(fmt::format("INSERT OR IGNORE INTO \"{}\" SELECT * FROM \"{}\"; DROP TABLE \"{}\";",
                                                  **existing, old_name, old_name));
          !r) {
        return r;
      }
    }
    return conn.execute_batch(fmt::format("PRAGMA user_version = {}; COMMIT", kTableNameScheme));
  }();
  if (!renamed) (void)conn.execute_batch("ROLLBACK");
  return renamed;
}

// Runs `fn(Connection&)` holding the connection lock for that one statement.
template <typename F>
auto with_connection(RenderedDb& db, F&& fn) {
  std::lock_guard guard(db.lock);
  return fn(db.conn);
}

}  // namespace

// ---- Opening ---------------------------------------------------------------------

std::expected<std::shared_ptr<RenderedDb>, SqlError> open_rendered_db(const std::filesystem::path& path,
                                                                      const sqlite::DbKey& key) {
  auto conn = sqlite::Connection::open(path.native(), sqlite::wal_batch_vfs());
  if (!conn) return std::unexpected(std::move(conn.error()));
  if (auto keyed = sqlite::apply_key(*conn, key); !keyed) return std::unexpected(std::move(keyed.error()));
  // Every page read past the cache is authenticated and decrypted again,
  // which costs a list or search more than its rows do: 16 MiB keeps the
  // indexes and recent rows of a large forum or search index in memory.
  if (auto mode = conn->execute_batch(
          "PRAGMA journal_mode = WAL; PRAGMA synchronous = NORMAL; PRAGMA cache_size = -16384;");
      !mode) {
    return std::unexpected(std::move(mode.error()));
  }
  if (auto renamed = rename_earlier_tables(*conn); !renamed) return std::unexpected(std::move(renamed.error()));
  return std::make_shared<RenderedDb>(std::move(*conn));
}

// ---- Pure helpers ------------------------------------------------------------------

std::optional<cbor::Bytes> bytes_field(const cbor::Value& content, std::string_view key) {
  const cbor::Value* v = content.find(key);
  if (v == nullptr || !v->is_bytes()) return std::nullopt;
  return v->as_bytes();
}

// ---- The handler ---------------------------------------------------------------------

SqliteRenderHandler::SqliteRenderHandler(std::shared_ptr<RenderedDb> db) : db_(std::move(db)) {}

std::set<std::string> SqliteRenderHandler::created_tables() const {
  std::lock_guard guard(created_lock_);
  return created_tables_;
}

std::expected<void, std::string> SqliteRenderHandler::render(std::span<const RenderChange> batch) {
  std::lock_guard whole_batch(render_lock_);
  // One transaction for the batch, so that a page it touches again is
  // written once. A change that fails still leaves those before it, as when
  // each committed by itself.
  if (batch.size() > 1) {
    auto begun = with_connection(*db_, [](sqlite::Connection& c) { return c.execute("SAVEPOINT render_batch"); });
    if (!begun) return std::unexpected("begin: " + begun.error().message());
  }
  auto applied = apply(batch);
  if (batch.size() > 1) {
    auto released = with_connection(*db_, [](sqlite::Connection& c) -> std::expected<void, sqlite::SqlError> {
      if (auto r = c.execute("RELEASE render_batch"); !r) {
        (void)c.execute_batch("ROLLBACK TO render_batch; RELEASE render_batch;");
        return std::unexpected(std::move(r.error()));
      }
      return {};
    });
    if (!released && applied) return std::unexpected("commit: " + released.error().message());
  }
  return applied;
}

std::expected<void, std::string> SqliteRenderHandler::apply(std::span<const RenderChange> batch) {
  for (const RenderChange& change : batch) {
    auto applied = std::visit(
        [this](const auto& c) -> std::expected<void, std::string> {
          using C = std::decay_t<decltype(c)>;
          if constexpr (std::is_same_v<C, RenderChange::Upsert>) {
            return upsert(c);
          } else if constexpr (std::is_same_v<C, RenderChange::Delete>) {
            return remove(c);
          } else if constexpr (std::is_same_v<C, RenderChange::TemporalInsert>) {
            return temporal_insert(c);
          } else if constexpr (std::is_same_v<C, RenderChange::TemporalArchive>) {
            return temporal_archive(c);
          } else {
            return temporal_clear(c);
          }
        },
        change.change);
    if (!applied) return applied;
  }
  return {};
}

std::expected<void, std::string> SqliteRenderHandler::upsert(const RenderChange::Upsert& change) {
  const std::string ident = table_ident(change.doc_type);
  if (auto made = ensure_doc_table(ident); !made) return made;

  auto json = cbor_to_json_string(change.content);
  if (!json) return std::unexpected("encode json: " + json.error().message());

  SqlValue params[] = {
      blob_value(change.hash.span()),
      optional_blob(bytes_field(change.content, "uid")),
      optional_blob(bytes_field(change.content, "luid")),
      optional_blob(bytes_field(change.content, "parent")),
      i64_field(change.content, "createdAt"),
      i64_field(change.content, "updatedAt"),
      std::move(*json),
  };
  auto done = with_connection(*db_, [&](sqlite::Connection& c) { return c.execute(upsert_sql(ident), params); });
  if (!done) return std::unexpected("upsert: " + done.error().message());
  return {};
}

std::expected<void, std::string> SqliteRenderHandler::remove(const RenderChange::Delete& change) {
  const std::string ident = table_ident(change.doc_type);
  if (auto made = ensure_doc_table(ident); !made) return made;

  SqlValue params[] = {blob_value(change.hash.span())};
  auto done = with_connection(*db_, [&](sqlite::Connection& c) { return c.execute(delete_sql(ident), params); });
  if (!done) return std::unexpected("delete: " + done.error().message());
  return {};
}

std::expected<void, std::string> SqliteRenderHandler::temporal_insert(const RenderChange::TemporalInsert& change) {
  const std::string ident = table_ident(change.table);
  if (auto made = ensure_temporal_table(ident); !made) return made;

  const cbor::Value& row = change.row;
  auto row_json = cbor_to_json_string(row);
  if (!row_json) return std::unexpected("encode temporal row: " + row_json.error().message());

  std::optional<cbor::Bytes> doc_hash = bytes_field(row, "docHash");
  if (!doc_hash) return std::unexpected(std::string("temporal row missing docHash"));

  const cbor::Value* key = row.find("key");
  auto key_json = cbor_to_json_string(key != nullptr ? *key : cbor::Value());
  if (!key_json) return std::unexpected("encode temporal key: " + key_json.error().message());

  std::uint64_t added_at = 0;
  if (const cbor::Value* v = row.find("addedAt")) added_at = v->if_u64().value_or(0);

  SqlValue params[] = {
      std::move(*doc_hash),
      std::move(*key_json),
      time_value(added_at),
      optional_blob(bytes_field(row, "addedBy")),
      std::move(*row_json),
  };
  auto done = with_connection(*db_,
                              [&](sqlite::Connection& c) { return c.execute(temporal_insert_sql(ident), params); });
  if (!done) return std::unexpected("temporal insert: " + done.error().message());
  return {};
}

std::expected<void, std::string> SqliteRenderHandler::temporal_clear(const RenderChange::TemporalClear& change) {
  const std::string ident = table_ident(change.table);
  if (auto made = ensure_temporal_table(ident); !made) return made;
  SqlValue params[] = {blob_value(change.doc_hash.span())};
  auto done = with_connection(*db_, [&](sqlite::Connection& c) {
    return c.execute(fmt::format("DELETE FROM \"{}\" WHERE doc_hash = ?1", ident), params);
  });
  if (!done) return std::unexpected("temporal clear: " + done.error().message());
  return {};
}

std::expected<void, std::string> SqliteRenderHandler::temporal_archive(const RenderChange::TemporalArchive& change) {
  const std::string ident = table_ident(change.table);
  if (auto made = ensure_temporal_table(ident); !made) return made;

  // json_extract gives a byte string (stored as {"__buf": hex}) as its hex
  // one level deeper, a text as the text, a number or boolean as an SQL
  // number (true 1, false 0; an integer beyond the signed range as a REAL),
  // and a map or array as its JSON text: the key is bound in the same form.
  std::string path = fmt::format("$.{}", change.key_field);
  SqlValue key_param;
  const cbor::Value& key = change.key_value;
  if (const cbor::Bytes* b = key.if_bytes()) {
    path = fmt::format("$.{}.__buf", change.key_field);
    key_param = bytes_to_lower_hex(*b);
  } else if (const std::string* t = key.if_text()) {
    key_param = *t;
  } else if (key.is_bool()) {
    key_param = std::int64_t{key.as_bool() ? 1 : 0};
  } else if (std::optional<std::int64_t> n = key.if_i64()) {
    key_param = *n;
  } else if (std::optional<std::uint64_t> u = key.if_u64()) {
    key_param = static_cast<double>(*u);
  } else if (key.is_float()) {
    key_param = key.as_float();
  } else {
    auto json = cbor_to_json_string(key);
    if (!json) return std::unexpected("encode key: " + json.error().message());
    key_param = std::move(*json);
  }

  SqlValue params[] = {
      time_value(change.removed_at),
      optional_blob(change.removed_by),
      blob_value(change.doc_hash.span()),
      std::move(path),
      std::move(key_param),
  };
  auto done = with_connection(*db_,
                              [&](sqlite::Connection& c) { return c.execute(temporal_archive_sql(ident), params); });
  if (!done) return std::unexpected("temporal archive: " + done.error().message());
  return {};
}

std::expected<void, std::string> SqliteRenderHandler::ensure_doc_table(const std::string& ident) {
  return ensure_table(ident, false);
}

std::expected<void, std::string> SqliteRenderHandler::ensure_temporal_table(const std::string& ident) {
  return ensure_table(ident, true);
}

bool SqliteRenderHandler::is_created(const std::string& ident) const {
  std::lock_guard guard(created_lock_);
  return created_tables_.contains(ident);
}

std::expected<void, std::string> SqliteRenderHandler::ensure_table(const std::string& ident, bool temporal) {
  if (is_created(ident)) return {};
  // "IF NOT EXISTS": after a restart, or when another batch got here first,
  // this runs again and changes nothing.
  const std::string sql = temporal ? temporal_table_sql(ident) : doc_table_sql(ident);
  auto made = with_connection(*db_, [&](sqlite::Connection& c) { return c.execute_batch(sql); });
  if (!made) {
    return std::unexpected(fmt::format("{}: {}", temporal ? "create temporal table" : "create doc table",
                                       made.error().message()));
  }
  std::lock_guard guard(created_lock_);
  created_tables_.insert(ident);
  return {};
}

}  // namespace document_store::render_sqlite

#include "document-store/sqlite/sqlite_persistence.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <type_traits>
#include <utility>

#include "common/text.h"
#include "document-store/internal/json.h"
#include "document-store/signing.h"
#include "document-store/sqlite/internal/query.h"
#include "document-store/sqlite/wal_batch_vfs.h"

namespace document_store::sqlite {

// ---- Schema ----------------------------------------------------------------

// Heads by root hash (documents as JSON text, so the JSON functions and the
// two expression indexes can read them), the edit log, the trash, the bans.
//
// The children of a parent are saved over the store's life and so lie on as
// many table pages as they are rows; the parent index carries the whole head
// after its parent and type, so reading a parent's children (of a type)
// reads a few neighbouring index pages however large the store grows. It
// carries the document as the CBOR the readers decode (ds_doc_cbor, about
// two thirds the size of the text: fewer pages to read and decrypt, and no
// JSON parsed per row); a filter on another field of the children reads
// their rows in the table for it. It
// took the place of an index on the parent alone, which a file made before
// it still has and loses here: a write updates as many indexes as before,
// and one without a parent none of them (no query asks for the heads
// without one, whose entries, all under none, would be placed by hash and
// cost a write a page read and written at random).
//
// A tree's versions are found by its root through the index that also
// orders them by receipt; the versions of one tree are read whole and
// sorted by time, so an index by root and time (which files made before
// still have and lose here) cost each logged version a page written at
// random and spared no query a read.
const std::string_view kSchemaBatch = R"sql(
    CREATE TABLE IF NOT EXISTS _ds_documents (
        hash BLOB PRIMARY KEY,
        doc TEXT NOT NULL,
        luid BLOB NOT NULL,
        prev_edit BLOB
    );

    CREATE INDEX IF NOT EXISTS idx_documents_type ON _ds_documents(json_extract(doc, '$._type'));

    CREATE INDEX IF NOT EXISTS idx_documents_parent_type ON _ds_documents(json_extract(doc, '$.parent.__buf'), json_extract(doc, '$._type'), hash, luid, prev_edit, ds_doc_cbor(doc)) WHERE json_extract(doc, '$.parent.__buf') IS NOT NULL;

    DROP INDEX IF EXISTS idx_documents_parent;

    CREATE TABLE IF NOT EXISTS _ds_log (
        hash BLOB PRIMARY KEY,
        prev BLOB,
        root BLOB NOT NULL,
        doc_type TEXT,
        time INTEGER NOT NULL,
        received_at INTEGER NOT NULL,
        cbor BLOB NOT NULL,
        signed BLOB
    );

    CREATE INDEX IF NOT EXISTS idx_log_root_received ON _ds_log(root, received_at);

    DROP INDEX IF EXISTS idx_log_root_time;

    CREATE INDEX IF NOT EXISTS idx_log_received ON _ds_log(received_at);

    CREATE TABLE IF NOT EXISTS _ds_trash (
        root BLOB PRIMARY KEY,
        doc TEXT NOT NULL,
        luid BLOB NOT NULL,
        prev_edit BLOB,
        doc_type TEXT,
        deleted_by BLOB NOT NULL,
        deleted_at INTEGER NOT NULL,
        grp BLOB NOT NULL
    );

    CREATE INDEX IF NOT EXISTS idx_trash_group ON _ds_trash(grp);

    CREATE TABLE IF NOT EXISTS _ds_bans (
        root BLOB PRIMARY KEY
    );

    CREATE TABLE IF NOT EXISTS _ds_unrendered (
        root BLOB PRIMARY KEY,
        doc_type TEXT
    ) WITHOUT ROWID;)sql";

namespace {

// ---- Statements ------------------------------------------------------------

constexpr std::string_view kSave =
    "INSERT INTO _ds_documents (hash, doc, luid, prev_edit) VALUES (?1, ?2, ?3, ?4) "
    "ON CONFLICT(hash) DO UPDATE SET doc = excluded.doc, luid = excluded.luid, "
    "prev_edit = excluded.prev_edit";
constexpr std::string_view kFindOne = "SELECT doc, luid, prev_edit FROM _ds_documents WHERE hash = ?1";
constexpr std::string_view kLogEdit =
    "INSERT OR IGNORE INTO _ds_log (hash, prev, root, doc_type, time, received_at, cbor, signed) "
    "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)";
constexpr std::string_view kGetLog =
    "SELECT hash, prev, root, doc_type, time, received_at, cbor, signed FROM _ds_log WHERE hash = ?1";
constexpr std::string_view kIsLogged = "SELECT 1 FROM _ds_log WHERE hash = ?1";
constexpr std::string_view kLogTime = "SELECT time FROM _ds_log WHERE hash = ?1";
// Every time, not max(time): the column holds the unsigned times as signed integers.
constexpr std::string_view kTimesOfRoot = "SELECT time FROM _ds_log WHERE root = ?1";
constexpr std::string_view kVersionsForRoot =
    "SELECT hash, prev, root, doc_type, time, received_at, cbor, signed FROM _ds_log WHERE root = ?1 "
    "ORDER BY time ASC, CASE WHEN prev IS NULL THEN 0 ELSE 1 END ASC";
constexpr std::string_view kChangesForRootSince =
    "SELECT hash, prev, root, doc_type, time, received_at, cbor, signed FROM _ds_log WHERE root = ?1 "
    "AND received_at > ?2 ORDER BY received_at ASC";
constexpr std::string_view kChangesSince =
    "SELECT hash, prev, root, doc_type, time, received_at, cbor, signed FROM _ds_log WHERE received_at > ?1 "
    "ORDER BY received_at ASC LIMIT ?2";
constexpr std::string_view kRemoveDoc = "DELETE FROM _ds_documents WHERE hash = ?1";
constexpr std::string_view kRemoveLogChain = "DELETE FROM _ds_log WHERE root = ?1";

constexpr std::string_view kSaveDeleted =
    "INSERT INTO _ds_trash (root, doc, luid, prev_edit, doc_type, deleted_by, deleted_at, grp) "
    "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8) ON CONFLICT(root) DO UPDATE SET doc = excluded.doc, "
    "luid = excluded.luid, prev_edit = excluded.prev_edit, doc_type = excluded.doc_type, "
    "deleted_by = excluded.deleted_by, deleted_at = excluded.deleted_at, grp = excluded.grp";
constexpr std::string_view kFindDeleted =
    "SELECT root, doc, luid, prev_edit, doc_type, deleted_by, deleted_at, grp FROM _ds_trash "
    "WHERE root = ?1";
constexpr std::string_view kListDeletedGroup =
    "SELECT root, doc, luid, prev_edit, doc_type, deleted_by, deleted_at, grp FROM _ds_trash "
    "WHERE grp = ?1";
constexpr std::string_view kListAllDeleted =
    "SELECT root, doc, luid, prev_edit, doc_type, deleted_by, deleted_at, grp FROM _ds_trash";
constexpr std::string_view kRemoveDeleted = "DELETE FROM _ds_trash WHERE root = ?1";

constexpr std::string_view kBan = "INSERT OR IGNORE INTO _ds_bans (root) VALUES (?1)";
constexpr std::string_view kUnban = "DELETE FROM _ds_bans WHERE root = ?1";
constexpr std::string_view kIsBanned = "SELECT COUNT(*) FROM _ds_bans WHERE root = ?1";
constexpr std::string_view kListBanned = "SELECT root FROM _ds_bans";

constexpr std::string_view kMarkUnrendered =
    "INSERT OR REPLACE INTO _ds_unrendered (root, doc_type) VALUES (?1, ?2)";
constexpr std::string_view kClearUnrendered = "DELETE FROM _ds_unrendered WHERE root = ?1";
constexpr std::string_view kListUnrendered = "SELECT root, doc_type FROM _ds_unrendered";

// A head's document comes as CBOR (column 1) or as its JSON text (column 2).
// The parent index carries the CBOR; the text is read from the table only
// where the CBOR is missing (a text the document form does not take, whose
// fault the reader then reports).
constexpr std::string_view kSelectHeads =
    "SELECT hash, NULL, doc, luid, prev_edit, rowid FROM _ds_documents";
constexpr std::string_view kSelectChildren =
    "SELECT hash, ds_doc_cbor(doc), CASE WHEN ds_doc_cbor(doc) IS NULL THEN doc END, luid, prev_edit, rowid "
    "FROM _ds_documents";

// ---- Values ----------------------------------------------------------------

SqlValue hash_value(const Hash& h) { return Blob(h.bytes().begin(), h.bytes().end()); }

SqlValue optional_hash_value(const std::optional<Hash>& h) {
  return h ? hash_value(*h) : SqlValue(Null{});
}

SqlValue optional_text_value(const std::optional<std::string>& t) {
  return t ? SqlValue(*t) : SqlValue(Null{});
}

// Times are unsigned milliseconds in memory and signed INTEGERs on disk:
// the same 64 bits either way.
SqlValue time_value(std::uint64_t t) { return static_cast<std::int64_t>(t); }
// A "received after" mark as the signed column compares it: a mark past the
// largest signed value (a peer may ask from 2^64 - 1) stays the largest,
// which no receive time passes, where the plain cast would wrap negative
// and match the whole log.
SqlValue since_value(std::uint64_t since) {
  return static_cast<std::int64_t>(std::min<std::uint64_t>(since, std::numeric_limits<std::int64_t>::max()));
}
std::uint64_t time_of(std::int64_t v) { return static_cast<std::uint64_t>(v); }

PersistenceError backend(std::string text) { return PersistenceError::backend(std::move(text)); }

// Reads the columns of one row in order, keeping the first failure.
class RowReader {
 public:
  explicit RowReader(const Statement& s) : s_(s) {}
  Blob blob(int i) { return take(s_.blob(i)); }
  std::optional<Blob> optional_blob(int i) { return take(s_.optional_blob(i)); }
  std::string text(int i) { return take(s_.text(i)); }
  std::optional<std::string> optional_text(int i) { return take(s_.optional_text(i)); }
  std::int64_t integer(int i) { return take(s_.integer(i)); }

  template <typename T>
  std::expected<T, SqlError> finish(T value) {
    if (error_) return std::unexpected(std::move(*error_));
    return value;
  }

 private:
  template <typename T>
  T take(std::expected<T, SqlError> r) {
    if (r) return std::move(*r);
    if (!error_) error_ = std::move(r.error());
    return T{};
  }

  const Statement& s_;
  std::optional<SqlError> error_;
};

// ---- Raw rows, copied out under the mutex --------------------------------

struct RawHead {
  Blob hash;  // find_docs only
  std::optional<Blob> form;  // the document as CBOR, where the query read it so (find_docs only)
  std::string doc;
  Blob luid;
  std::optional<Blob> prev_edit;
  std::int64_t rowid = 0;  // find_docs only
};

struct RawLog {
  Blob hash;
  std::optional<Blob> prev;
  Blob root;
  std::optional<std::string> doc_type;
  std::int64_t time = 0;
  std::int64_t received_at = 0;
  Blob cbor;
  std::optional<Blob> signed_;
};

struct RawTrash {
  Blob root;
  std::string doc;
  Blob luid;
  std::optional<Blob> prev_edit;
  std::optional<std::string> doc_type;
  Blob deleted_by;
  std::int64_t deleted_at = 0;
  Blob grp;
};

std::expected<RawLog, SqlError> read_log(const Statement& s) {
  RowReader r(s);
  RawLog raw{r.blob(0),    r.optional_blob(1), r.blob(2), r.optional_text(3),
             r.integer(4), r.integer(5),       r.blob(6), r.optional_blob(7)};
  return r.finish(std::move(raw));
}

std::expected<RawTrash, SqlError> read_trash(const Statement& s) {
  RowReader r(s);
  RawTrash raw{r.blob(0),          r.text(1),  r.blob(2),    r.optional_blob(3),
               r.optional_text(4), r.blob(5),  r.integer(6), r.blob(7)};
  return r.finish(std::move(raw));
}

std::expected<RawHead, SqlError> read_head_with_hash(const Statement& s) {
  RowReader r(s);
  Blob hash = r.blob(0);
  std::optional<Blob> form = r.optional_blob(1);
  std::string text = form ? std::string() : r.text(2);
  RawHead raw{std::move(hash), std::move(form), std::move(text), r.blob(3), r.optional_blob(4), r.integer(5)};
  return r.finish(std::move(raw));
}

// ---- Decoding, after the mutex is released --------------------------------

std::expected<std::optional<Hash>, PersistenceError> optional_hash(std::optional<Blob> blob) {
  if (!blob) return std::optional<Hash>();
  auto h = hash_from_blob(std::move(*blob));
  if (!h) return std::unexpected(std::move(h.error()));
  return std::optional<Hash>(*h);
}

// JSON text to a document; `json_prefix` labels a parse failure and
// `map_prefix` a value that is not a map.
std::expected<Document, PersistenceError> parse_doc(const std::string& text,
                                                    std::string_view json_prefix,
                                                    std::string_view map_prefix) {
  auto value = json_string_to_cbor(text);
  if (!value) return std::unexpected(backend(fmt::format("{}{}", json_prefix, value.error().message())));
  auto doc = Document::from_value(std::move(*value));
  if (!doc) return std::unexpected(backend(fmt::format("{}{}", map_prefix, doc.error().message())));
  return std::move(*doc);
}

// The document as ds_doc_cbor gave it; labelled as parse_doc labels the text.
std::expected<Document, PersistenceError> cbor_doc(const Blob& bytes) {
  auto doc = Document::from_cbor(bytes);
  if (!doc) return std::unexpected(backend(fmt::format("doc: {}", doc.error().message())));
  return std::move(*doc);
}

// The signature list: one canonical CBOR array of maps.
std::expected<std::optional<Blob>, PersistenceError> encode_signed(
    const std::optional<std::vector<Signature>>& list) {
  if (!list) return std::optional<Blob>();
  cbor::Array items;
  items.reserve(list->size());
  for (const Signature& sig : *list) items.push_back(sig_to_value(sig));
  auto bytes = to_canonical_bytes(cbor::Value(std::move(items)));
  if (!bytes) return std::unexpected(backend("encode signed: " + bytes.error().message()));
  return std::optional<Blob>(std::move(*bytes));
}

// Lenient on what the array holds (other elements and keys are skipped, a
// repeated key's later value wins) and strict on the array itself.
std::expected<std::optional<std::vector<Signature>>, PersistenceError> decode_signed(
    const std::optional<Blob>& blob) {
  if (!blob) return std::optional<std::vector<Signature>>();
  auto item = cbor::decode_prefix(*blob);
  if (!item) return std::unexpected(backend("decode signed: " + item.error().message));
  const cbor::Array* array = item->first.if_array();
  if (array == nullptr) return std::unexpected(backend("signed not array"));
  std::vector<Signature> out;
  for (const cbor::Value& element : *array) {
    const cbor::Map* map = element.if_map();
    if (map == nullptr) continue;
    Signature sig;
    for (const auto& [k, v] : *map) {
      const std::string* key = k.if_text();
      if (key == nullptr) continue;
      if (*key == "uid" && v.is_bytes()) {
        sig.uid = v.as_bytes();
      } else if (*key == "algo" && v.is_text()) {
        sig.algo = v.as_text();
      } else if (*key == "sign" && v.is_bytes()) {
        sig.sign = v.as_bytes();
      } else if (*key == "signerId" && v.is_bytes()) {
        sig.signer_id = v.as_bytes();
      } else if (*key == "claim" && v.is_bytes()) {
        sig.claim = v.as_bytes();
      }
    }
    out.push_back(std::move(sig));
  }
  return std::optional<std::vector<Signature>>(std::move(out));
}

std::expected<LogEntry, PersistenceError> log_entry_from_row(RawLog raw) {
  LogEntry e;
  auto hash = hash_from_blob(std::move(raw.hash));
  if (!hash) return std::unexpected(std::move(hash.error()));
  e.hash = *hash;
  auto prev = optional_hash(std::move(raw.prev));
  if (!prev) return std::unexpected(std::move(prev.error()));
  e.prev = *prev;
  auto root = hash_from_blob(std::move(raw.root));
  if (!root) return std::unexpected(std::move(root.error()));
  e.root = *root;
  auto sigs = decode_signed(raw.signed_);
  if (!sigs) return std::unexpected(std::move(sigs.error()));
  e.signed_ = std::move(*sigs);
  e.doc_type = std::move(raw.doc_type);
  e.time = time_of(raw.time);
  e.received_at = time_of(raw.received_at);
  e.cbor = std::move(raw.cbor);
  return e;
}

std::expected<std::vector<LogEntry>, PersistenceError> log_entries(std::vector<RawLog> rows) {
  std::vector<LogEntry> out;
  out.reserve(rows.size());
  for (RawLog& raw : rows) {
    auto e = log_entry_from_row(std::move(raw));
    if (!e) return std::unexpected(std::move(e.error()));
    out.push_back(std::move(*e));
  }
  return out;
}

std::expected<TrashEntry, PersistenceError> trash_entry_from_row(RawTrash raw) {
  TrashEntry e;
  auto doc = parse_doc(raw.doc, "trash doc: ", "trash doc: ");
  if (!doc) return std::unexpected(std::move(doc.error()));
  e.doc = std::move(*doc);
  auto prev = optional_hash(std::move(raw.prev_edit));
  if (!prev) return std::unexpected(std::move(prev.error()));
  e.prev_edit = *prev;
  auto root = hash_from_blob(std::move(raw.root));
  if (!root) return std::unexpected(std::move(root.error()));
  e.root = *root;
  auto grp = hash_from_blob(std::move(raw.grp));
  if (!grp) return std::unexpected(std::move(grp.error()));
  e.grp = *grp;
  e.luid = std::move(raw.luid);
  e.doc_type = std::move(raw.doc_type);
  e.deleted_by = std::move(raw.deleted_by);
  e.deleted_at = time_of(raw.deleted_at);
  return e;
}

std::expected<std::vector<TrashEntry>, PersistenceError> trash_entries(std::vector<RawTrash> rows) {
  std::vector<TrashEntry> out;
  out.reserve(rows.size());
  for (RawTrash& raw : rows) {
    auto e = trash_entry_from_row(std::move(raw));
    if (!e) return std::unexpected(std::move(e.error()));
    out.push_back(std::move(*e));
  }
  return out;
}

std::expected<std::vector<std::pair<Hash, StoredDoc>>, PersistenceError> heads(
    std::vector<RawHead> rows) {
  std::vector<std::pair<Hash, StoredDoc>> out;
  out.reserve(rows.size());
  for (RawHead& raw : rows) {
    auto hash = hash_from_blob(std::move(raw.hash));
    if (!hash) return std::unexpected(std::move(hash.error()));
    auto doc = raw.form ? cbor_doc(*raw.form) : parse_doc(raw.doc, "doc: ", "doc: ");
    if (!doc) return std::unexpected(std::move(doc.error()));
    auto prev = optional_hash(std::move(raw.prev_edit));
    if (!prev) return std::unexpected(std::move(prev.error()));
    out.emplace_back(*hash, StoredDoc{std::move(*doc), std::move(raw.luid), *prev});
  }
  return out;
}

// ---- Opening -----------------------------------------------------------------

// Every write marks its tree and the next write clears the mark: as a rowid
// table with a key index the marks dirtied two pages a write, keyed by the
// root alone one. A file made with the earlier table gets the new one, with
// its marks, once.
std::expected<void, SqlError> unrendered_without_rowid(Connection& c) {
  auto earlier = c.query_first<std::int64_t>(
      "SELECT 1 FROM sqlite_master WHERE type = 'index' AND name = 'sqlite_autoindex__ds_unrendered_1'", {},
      [](const Statement& s) { return s.integer(0); });
  if (!earlier) return std::unexpected(std::move(earlier.error()));
  if (!earlier->has_value()) return {};
  auto moved = c.execute_batch(
      "BEGIN IMMEDIATE;"
      "CREATE TABLE _ds_unrendered_keyed (root BLOB PRIMARY KEY, doc_type TEXT) WITHOUT ROWID;"
      "INSERT OR REPLACE INTO _ds_unrendered_keyed (root, doc_type) SELECT root, doc_type FROM _ds_unrendered;"
      "DROP TABLE _ds_unrendered;"
      "ALTER TABLE _ds_unrendered_keyed RENAME TO _ds_unrendered;"
      "COMMIT;");
  if (!moved && sqlite3_get_autocommit(c.handle()) == 0) (void)c.execute_batch("ROLLBACK;");
  return moved;
}

// A file whose parent index carries the JSON text loses it here and gets
// the one carrying CBOR from the schema batch, built from the table.
std::expected<void, SqlError> parent_index_with_cbor(Connection& c) {
  auto sql = c.query_first<std::string>(
      "SELECT sql FROM sqlite_master WHERE type = 'index' AND name = 'idx_documents_parent_type'", {},
      [](const Statement& s) { return s.text(0); });
  if (!sql) return std::unexpected(std::move(sql.error()));
  if (!sql->has_value() || (*sql)->find("ds_doc_cbor(doc)") != std::string::npos) return {};
  return c.execute_batch("DROP INDEX idx_documents_parent_type;");
}

std::expected<Connection, SqlError> open_connection(const std::filesystem::path& path,
                                                    const DbKey* key) {
  auto conn = Connection::open(path.native(), wal_batch_vfs());
  if (!conn) return std::unexpected(std::move(conn.error()));
  if (key != nullptr) {
    if (auto r = apply_key(*conn, *key); !r) return std::unexpected(std::move(r.error()));
  }
  // Write-ahead: a commit appends the pages it changed and syncs once, where
  // a rollback journal copies each page out, writes it back and syncs two
  // files. FULL keeps every commit durable (sync reads marks off the log).
  // The page cache starts at 8 MiB, enough for what writes and sync touch:
  // pages read once and seldom again. A store that holds children gets more
  // (`widen_cache`).
  if (auto r = conn->execute_batch("PRAGMA journal_mode = WAL; PRAGMA synchronous = FULL; PRAGMA cache_size = -8192;"); !r)
    return std::unexpected(std::move(r.error()));
  if (auto r = parent_index_with_cbor(*conn); !r) return std::unexpected(std::move(r.error()));
  if (auto r = conn->execute_batch(kSchemaBatch); !r) return std::unexpected(std::move(r.error()));
  if (auto r = unrendered_without_rowid(*conn); !r) return std::unexpected(std::move(r.error()));
  return std::move(*conn);
}

}  // namespace

std::expected<Hash, PersistenceError> hash_from_blob(Blob blob) {
  auto h = Hash::from_bytes(blob);
  if (!h) return std::unexpected(backend(fmt::format("hash blob wrong length: {}", blob.size())));
  return *h;
}

// ---- Export ------------------------------------------------------------------

std::expected<void, SqlError> export_plaintext(Connection& conn,
                                               const std::filesystem::path& target) {
  const std::string& path = target.native();
  // SQLite would read these as something other than the file asked for: a
  // URI with its own options, an in-memory or a temporary database.
  if (path.empty() || path == ":memory:" || path.starts_with("file:")) {
    return std::unexpected(SqlError::of(SqlError::Kind::InvalidPath,
                                        "export target must be a plain file path"));
  }
  if (path.find('\0') != std::string::npos || !common::is_utf8(path)) {
    return std::unexpected(
        SqlError::of(SqlError::Kind::InvalidPath, "export target is not a UTF-8 path"));
  }

  // The plaintext copy holds every document in clear: create it new and
  // private before SQLite writes a byte into it.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    return std::unexpected(SqlError::of(SqlError::Kind::Io, fmt::format("create export target: {}",
                                                                        std::strerror(errno))));
  }
  ::close(fd);

  SqlValue target_param[] = {path};
  std::expected<void, SqlError> result;
  if (auto attached = conn.execute("ATTACH DATABASE ?1 AS plaintext KEY '';", target_param);
      !attached) {
    result = std::unexpected(std::move(attached.error()));
  } else {
    auto exported = conn.query_first<int>("SELECT sqlcipher_export('plaintext');", {},
                                          [](const Statement&) { return std::expected<int, SqlError>(0); });
    if (!exported) {
      result = std::unexpected(std::move(exported.error()));
    } else if (!exported->has_value()) {
      result = std::unexpected(SqlError::of(SqlError::Kind::NoRows, ""));
    }
    if (auto detached = conn.execute_batch("DETACH DATABASE plaintext;"); !detached) {
      result = std::unexpected(std::move(detached.error()));
    }
  }
  if (!result) ::unlink(path.c_str());
  return result;
}

// ---- SqlitePersistence ---------------------------------------------------------

template <typename F>
auto SqlitePersistence::locked(F&& fn) const {
  using Result = decltype(fn(std::declval<Connection&>()));
  using T = typename Result::value_type;
  Result r = [&] {
    std::lock_guard lock(shared_->mutex);
    return fn(shared_->conn);
  }();
  if (!r) return PersistenceResult<T>(std::unexpected(backend("sqlite: " + r.error().message())));
  if constexpr (std::is_void_v<T>) {
    return PersistenceResult<T>();
  } else {
    return PersistenceResult<T>(std::move(*r));
  }
}

namespace {

// The reading connection beside `main`, on the same file (the schema is in
// place already); none for a database in memory or a temporary one, which a
// second connection would not share, nor when it cannot be opened: reads
// then take the main connection.
std::optional<Connection> open_reader(const Connection& main, const std::filesystem::path& path, const DbKey* key) {
  const char* file = sqlite3_db_filename(main.handle(), "main");
  if (file == nullptr || *file == '\0') return std::nullopt;
  auto conn = Connection::open(path.native(), wal_batch_vfs());
  if (!conn) return std::nullopt;
  if (key != nullptr && !apply_key(*conn, *key)) return std::nullopt;
  // It reads a few index pages a lookup: a small cache serves.
  if (!conn->execute_batch("PRAGMA query_only = 1; PRAGMA cache_size = -1024;")) return std::nullopt;
  return std::move(*conn);
}

}  // namespace

std::expected<SqlitePersistence, PersistenceError> SqlitePersistence::open(
    const std::filesystem::path& path) {
  auto conn = open_connection(path, nullptr);
  if (!conn) return std::unexpected(backend("open: " + conn.error().message()));
  std::optional<Connection> reader = open_reader(*conn, path, nullptr);
  SqlitePersistence opened(std::move(*conn), std::move(reader));
  opened.size_cache();
  return opened;
}

std::expected<SqlitePersistence, PersistenceError> SqlitePersistence::open_encrypted(
    const std::filesystem::path& path, const DbKey& key) {
  auto conn = open_connection(path, &key);
  if (!conn) return std::unexpected(backend("open encrypted: " + conn.error().message()));
  std::optional<Connection> reader = open_reader(*conn, path, &key);
  SqlitePersistence opened(std::move(*conn), std::move(reader));
  opened.size_cache();
  return opened;
}

PersistenceResult<void> SqlitePersistence::export_plaintext(
    const std::filesystem::path& target) const {
  return locked([&](Connection& c) { return sqlite::export_plaintext(c, target); });
}

// ---- Heads and the edit log ----------------------------------------------------

void SqlitePersistence::widen_cache(Connection& c) const {
  // A page read past the cache costs a read and a decryption with its HMAC
  // check, and such reads were all that made a query by parent of a large
  // store dearer per row than one of a small store. The parent index takes
  // about 800 bytes a head with its interior pages: 96 MiB (filled only as
  // pages are read) holds it whole up to about a hundred thousand heads,
  // where 8 MiB held it up to ten thousand and a query then read 14 pages.
  // A store without children has that index empty, and such a cache would
  // only keep the pages of its writes and of sync's walks, each read about
  // once: 8 MiB serves it as well.
  if (shared_->wide_cache) return;
  if (c.execute_batch("PRAGMA cache_size = -98304;")) shared_->wide_cache = true;
}

void SqlitePersistence::size_cache() const {
  // One look into the parent index, which holds only children.
  static constexpr std::string_view kAnyChild =
      "SELECT 1 FROM _ds_documents WHERE json_extract(doc, '$.parent.__buf') IS NOT NULL LIMIT 1";
  std::lock_guard lock(shared_->mutex);
  auto any = shared_->conn.query_first<std::int64_t>(kAnyChild, {}, [](const Statement& s) { return s.integer(0); });
  if (any && any->has_value()) widen_cache(shared_->conn);
}

PersistenceResult<void> SqlitePersistence::save(const Hash& hash, StoredDoc stored) {
  auto json = cbor_to_json_string(stored.doc.value());
  if (!json) return std::unexpected(backend("doc to json: " + json.error().message()));
  SqlValue params[] = {hash_value(hash), std::move(*json), std::move(stored.luid),
                       optional_hash_value(stored.prev_edit)};
  const cbor::Value* parent = stored.doc.value().find(keys::kParent);
  const bool child = parent != nullptr && parent->is_bytes();
  return locked([&](Connection& c) -> std::expected<void, SqlError> {
    if (child) widen_cache(c);
    auto r = c.execute(kSave, params);
    if (!r) return std::unexpected(std::move(r.error()));
    return {};
  });
}

PersistenceResult<std::optional<StoredDoc>> SqlitePersistence::find_one(const Hash& hash) {
  SqlValue params[] = {hash_value(hash)};
  auto row = locked([&](Connection& c) {
    return c.query_first<RawHead>(kFindOne, params, [](const Statement& s) {
      RowReader r(s);
      RawHead raw{{}, std::nullopt, r.text(0), r.blob(1), r.optional_blob(2)};
      return r.finish(std::move(raw));
    });
  });
  if (!row) return std::unexpected(std::move(row.error()));
  if (!row->has_value()) return std::optional<StoredDoc>();
  RawHead& raw = **row;
  auto doc = parse_doc(raw.doc, "doc json decode: ", "doc: ");
  if (!doc) return std::unexpected(std::move(doc.error()));
  auto prev = optional_hash(std::move(raw.prev_edit));
  if (!prev) return std::unexpected(std::move(prev.error()));
  return std::optional<StoredDoc>(StoredDoc{std::move(*doc), std::move(raw.luid), *prev});
}

PersistenceResult<void> SqlitePersistence::log_edit(LogEntry entry) {
  auto sigs = encode_signed(entry.signed_);
  if (!sigs) return std::unexpected(std::move(sigs.error()));
  SqlValue params[] = {hash_value(entry.hash),
                       optional_hash_value(entry.prev),
                       hash_value(entry.root),
                       optional_text_value(entry.doc_type),
                       time_value(entry.time),
                       time_value(entry.received_at),
                       std::move(entry.cbor),
                       *sigs ? SqlValue(std::move(**sigs)) : SqlValue(Null{})};
  return locked([&](Connection& c) -> std::expected<void, SqlError> {
    auto r = c.execute(kLogEdit, params);
    if (!r) return std::unexpected(std::move(r.error()));
    return {};
  });
}

PersistenceResult<std::optional<LogEntry>> SqlitePersistence::get_log(const Hash& hash) {
  SqlValue params[] = {hash_value(hash)};
  auto row = locked([&](Connection& c) { return c.query_first<RawLog>(kGetLog, params, read_log); });
  if (!row) return std::unexpected(std::move(row.error()));
  if (!row->has_value()) return std::optional<LogEntry>();
  auto e = log_entry_from_row(std::move(**row));
  if (!e) return std::unexpected(std::move(e.error()));
  return std::optional<LogEntry>(std::move(*e));
}

PersistenceResult<std::optional<std::uint64_t>> SqlitePersistence::log_time(const Hash& hash) {
  SqlValue params[] = {hash_value(hash)};
  auto row = locked([&](Connection& c) {
    return c.query_first<std::int64_t>(kLogTime, params, [](const Statement& s) { return s.integer(0); });
  });
  if (!row) return std::unexpected(std::move(row.error()));
  if (!row->has_value()) return std::optional<std::uint64_t>();
  return std::optional<std::uint64_t>(time_of(**row));
}

PersistenceResult<std::optional<std::uint64_t>> SqlitePersistence::newest_time(const Hash& root) {
  SqlValue params[] = {hash_value(root)};
  auto times = locked([&](Connection& c) {
    return c.query<std::int64_t>(kTimesOfRoot, params, [](const Statement& s) { return s.integer(0); });
  });
  if (!times) return std::unexpected(std::move(times.error()));
  std::optional<std::uint64_t> newest;
  for (std::int64_t t : *times) newest = std::max(newest.value_or(0), time_of(t));
  return newest;
}

PersistenceResult<std::vector<bool>> SqlitePersistence::logged(std::span<const Hash> hashes) {
  if (shared_->reader) {
    std::vector<bool> held;
    held.reserve(hashes.size());
    std::lock_guard lock(shared_->read_mutex);
    Connection& reader = *shared_->reader;
    // One read transaction for the whole list: a lookup of its own would
    // take and give back the log's read lock, two system calls, around a
    // read of a few cached pages.
    const bool batched = hashes.size() > 1 && reader.execute("BEGIN").has_value();
    for (const Hash& hash : hashes) {
      SqlValue params[] = {hash_value(hash)};
      auto row = reader.query_first<std::int64_t>(kIsLogged, params, [](const Statement& st) { return st.integer(0); });
      if (!row) break;
      held.push_back(row->has_value());
    }
    // A reader left inside its transaction would hold its snapshot, and the
    // log's growth with it, for good.
    if (batched && !reader.execute("COMMIT") && sqlite3_get_autocommit(reader.handle()) == 0) {
      (void)reader.execute_batch("ROLLBACK;");
    }
    if (held.size() == hashes.size()) return held;
  }
  // No second connection, or a read it could not do (a log being reset
  // under it, say): the main connection answers, in its turn.
  return PersistenceLayer::logged(hashes);
}

PersistenceResult<std::vector<LogEntry>> SqlitePersistence::versions_for_root(const Hash& root) {
  SqlValue params[] = {hash_value(root)};
  auto rows = locked([&](Connection& c) { return c.query<RawLog>(kVersionsForRoot, params, read_log); });
  if (!rows) return std::unexpected(std::move(rows.error()));
  return log_entries(std::move(*rows));
}

PersistenceResult<std::vector<LogEntry>> SqlitePersistence::changes_for_root_since(
    const Hash& root, std::uint64_t since) {
  SqlValue params[] = {hash_value(root), since_value(since)};
  auto rows =
      locked([&](Connection& c) { return c.query<RawLog>(kChangesForRootSince, params, read_log); });
  if (!rows) return std::unexpected(std::move(rows.error()));
  return log_entries(std::move(*rows));
}

PersistenceResult<std::vector<LogEntry>> SqlitePersistence::changes_since(std::uint64_t since, std::size_t limit) {
  SqlValue params[] = {since_value(since), time_value(limit)};
  auto rows = locked([&](Connection& c) { return c.query<RawLog>(kChangesSince, params, read_log); });
  if (!rows) return std::unexpected(std::move(rows.error()));
  return log_entries(std::move(*rows));
}

namespace {

// One statement with one hash parameter, its changed-row count ignored.
std::expected<void, SqlError> execute_with_hash(Connection& c, std::string_view sql,
                                                const Hash& hash) {
  SqlValue params[] = {hash_value(hash)};
  auto r = c.execute(sql, params);
  if (!r) return std::unexpected(std::move(r.error()));
  return {};
}

}  // namespace

PersistenceResult<void> SqlitePersistence::remove_doc(const Hash& hash) {
  return locked([&](Connection& c) { return execute_with_hash(c, kRemoveDoc, hash); });
}

PersistenceResult<void> SqlitePersistence::remove_log_chain(const Hash& root) {
  return locked([&](Connection& c) { return execute_with_hash(c, kRemoveLogChain, root); });
}

// ---- Trash and bans ------------------------------------------------------------

PersistenceResult<void> SqlitePersistence::save_deleted(TrashEntry entry) {
  auto json = cbor_to_json_string(entry.doc.value());
  if (!json) return std::unexpected(backend("doc to json: " + json.error().message()));
  SqlValue params[] = {hash_value(entry.root),
                       std::move(*json),
                       std::move(entry.luid),
                       optional_hash_value(entry.prev_edit),
                       optional_text_value(entry.doc_type),
                       std::move(entry.deleted_by),
                       time_value(entry.deleted_at),
                       hash_value(entry.grp)};
  return locked([&](Connection& c) -> std::expected<void, SqlError> {
    auto r = c.execute(kSaveDeleted, params);
    if (!r) return std::unexpected(std::move(r.error()));
    return {};
  });
}

PersistenceResult<std::optional<TrashEntry>> SqlitePersistence::find_deleted(const Hash& root) {
  SqlValue params[] = {hash_value(root)};
  auto row =
      locked([&](Connection& c) { return c.query_first<RawTrash>(kFindDeleted, params, read_trash); });
  if (!row) return std::unexpected(std::move(row.error()));
  if (!row->has_value()) return std::optional<TrashEntry>();
  auto e = trash_entry_from_row(std::move(**row));
  if (!e) return std::unexpected(std::move(e.error()));
  return std::optional<TrashEntry>(std::move(*e));
}

PersistenceResult<std::vector<TrashEntry>> SqlitePersistence::list_deleted_group(const Hash& group) {
  SqlValue params[] = {hash_value(group)};
  auto rows =
      locked([&](Connection& c) { return c.query<RawTrash>(kListDeletedGroup, params, read_trash); });
  if (!rows) return std::unexpected(std::move(rows.error()));
  return trash_entries(std::move(*rows));
}

PersistenceResult<std::vector<TrashEntry>> SqlitePersistence::list_all_deleted() {
  auto rows =
      locked([&](Connection& c) { return c.query<RawTrash>(kListAllDeleted, {}, read_trash); });
  if (!rows) return std::unexpected(std::move(rows.error()));
  return trash_entries(std::move(*rows));
}

PersistenceResult<void> SqlitePersistence::remove_deleted(const Hash& root) {
  return locked([&](Connection& c) { return execute_with_hash(c, kRemoveDeleted, root); });
}

PersistenceResult<void> SqlitePersistence::ban(const Hash& root) {
  return locked([&](Connection& c) { return execute_with_hash(c, kBan, root); });
}

PersistenceResult<void> SqlitePersistence::unban(const Hash& root) {
  return locked([&](Connection& c) { return execute_with_hash(c, kUnban, root); });
}

PersistenceResult<bool> SqlitePersistence::is_banned(const Hash& root) {
  SqlValue params[] = {hash_value(root)};
  auto count = locked([&](Connection& c) {
    return c.query_first<std::int64_t>(kIsBanned, params,
                                       [](const Statement& s) { return s.integer(0); });
  });
  if (!count) return std::unexpected(std::move(count.error()));
  return count->value_or(0) > 0;
}

PersistenceResult<std::vector<Hash>> SqlitePersistence::list_banned() {
  auto rows = locked([&](Connection& c) {
    return c.query<Blob>(kListBanned, {}, [](const Statement& s) { return s.blob(0); });
  });
  if (!rows) return std::unexpected(std::move(rows.error()));
  std::vector<Hash> out;
  out.reserve(rows->size());
  for (Blob& b : *rows) {
    auto h = hash_from_blob(std::move(b));
    if (!h) return std::unexpected(std::move(h.error()));
    out.push_back(*h);
  }
  return out;
}

// ---- Queries -------------------------------------------------------------------

namespace {

// A filter on the parent reads the document as the parent index carries it;
// any other reads the text, where asking for the CBOR would convert it.
std::string heads_query(const MasterWhere& where, std::string_view suffix) {
  const std::string_view select = where.by_parent ? kSelectChildren : kSelectHeads;
  if (where.sql.empty()) return fmt::format("{}{}", select, suffix);
  return fmt::format("{} WHERE {}{}", select, where.sql, suffix);
}

std::uint64_t clamp_to_i64(std::uint64_t n) {
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  return n > kMax ? kMax : n;
}

}  // namespace

PersistenceResult<std::vector<std::pair<Hash, StoredDoc>>> SqlitePersistence::find_docs(
    const Filter& filter) {
  auto where = build_master_where(filter.predicates());
  if (!where) return std::unexpected(backend(std::move(where.error())));
  std::string sql = heads_query(*where, "");
  auto rows = locked(
      [&](Connection& c) { return c.query<RawHead>(sql, where->params, read_head_with_hash); });
  if (!rows) return std::unexpected(std::move(rows.error()));
  // In the order the heads were first saved, whichever index found them:
  // the parent index lists a parent's children by type and hash.
  if (!std::ranges::is_sorted(*rows, {}, &RawHead::rowid)) std::ranges::sort(*rows, {}, &RawHead::rowid);
  return heads(std::move(*rows));
}

PersistenceResult<std::vector<std::pair<Hash, StoredDoc>>> SqlitePersistence::find_docs_page(
    const Filter& filter, std::uint64_t limit, std::uint64_t offset) {
  auto where = build_master_where(filter.predicates());
  if (!where) return std::unexpected(backend(std::move(where.error())));
  // "+rowid" is no column an index is ordered by, so a filter on the parent
  // is served by the parent index and its few rows sorted, where "rowid"
  // alone has SQLite walk every head of the type in order to spare a sort.
  std::string sql = heads_query(
      *where, fmt::format(" ORDER BY {}rowid DESC LIMIT {} OFFSET {}", where->by_parent ? "+" : "",
                          clamp_to_i64(limit), clamp_to_i64(offset)));
  auto rows = locked(
      [&](Connection& c) { return c.query<RawHead>(sql, where->params, read_head_with_hash); });
  if (!rows) return std::unexpected(std::move(rows.error()));
  return heads(std::move(*rows));
}

PersistenceResult<std::vector<std::pair<std::string, std::uint64_t>>>
SqlitePersistence::child_type_counts(const Hash& parent) {
  FilterPredicate by_parent =
      FilterPredicate::eq(std::string(keys::kParent), cbor::Value::bytes(parent.span()));
  auto where = build_master_where(std::span(&by_parent, 1));
  if (!where) return std::unexpected(backend(std::move(where.error())));
  std::string sql = fmt::format(
      "SELECT json_extract(doc, '$._type'), COUNT(*) FROM _ds_documents WHERE {} GROUP BY 1 "
      "ORDER BY 1",
      where->sql);
  using Count = std::pair<std::string, std::uint64_t>;
  return locked([&](Connection& c) {
    return c.query<Count>(sql, where->params, [](const Statement& s) -> std::expected<Count, SqlError> {
      RowReader r(s);
      Count row{r.optional_text(0).value_or(std::string()), static_cast<std::uint64_t>(r.integer(1))};
      return r.finish(std::move(row));
    });
  });
}

// ---- Transactions and render marks ------------------------------------------------

PersistenceResult<void> SqlitePersistence::begin() {
  shared_->mutex.lock();
  // IMMEDIATE: the write lock is taken now, so no statement of the
  // transaction can fail for want of it later. Inside one (the mutex is
  // recursive: only its own thread gets here), a savepoint.
  const bool nested = shared_->depth > 0;
  if (auto r = shared_->conn.execute(nested ? "SAVEPOINT ds_nested" : "BEGIN IMMEDIATE"); !r) {
    shared_->mutex.unlock();
    return std::unexpected(backend("sqlite: begin: " + r.error().message()));
  }
  ++shared_->depth;
  return {};
}

PersistenceResult<void> SqlitePersistence::commit() {
  Connection& c = shared_->conn;
  const bool nested = shared_->depth > 1;
  std::expected<void, SqlError> r;
  // SQLite rolls a transaction back by itself after some failures (a full
  // disk, an I/O error); what follows would then run outside it.
  if (sqlite3_get_autocommit(c.handle()) != 0) {
    r = std::unexpected(SqlError::of(SqlError::Kind::Io, "the transaction was rolled back"));
  } else if (nested) {
    if (auto done = c.execute("RELEASE ds_nested"); !done) {
      r = std::unexpected(std::move(done.error()));
      // Nothing of a savepoint that failed may reach the outer commit.
      if (sqlite3_get_autocommit(c.handle()) == 0) (void)c.execute_batch("ROLLBACK TO ds_nested; RELEASE ds_nested;");
    }
  } else {
    if (auto done = c.execute("COMMIT"); !done) r = std::unexpected(std::move(done.error()));
    if (!r && sqlite3_get_autocommit(c.handle()) == 0) (void)c.execute_batch("ROLLBACK;");
  }
  --shared_->depth;
  shared_->mutex.unlock();
  if (!r) return std::unexpected(backend("sqlite: commit: " + r.error().message()));
  return {};
}

void SqlitePersistence::rollback() {
  Connection& c = shared_->conn;
  if (sqlite3_get_autocommit(c.handle()) == 0) {
    (void)c.execute_batch(shared_->depth > 1 ? "ROLLBACK TO ds_nested; RELEASE ds_nested;" : "ROLLBACK;");
  }
  --shared_->depth;
  shared_->mutex.unlock();
}

PersistenceResult<void> SqlitePersistence::mark_unrendered(const Hash& root,
                                                           std::optional<std::string> doc_type) {
  SqlValue params[] = {hash_value(root), optional_text_value(doc_type)};
  return locked([&](Connection& c) -> std::expected<void, SqlError> {
    auto r = c.execute(kMarkUnrendered, params);
    if (!r) return std::unexpected(std::move(r.error()));
    return {};
  });
}

PersistenceResult<void> SqlitePersistence::clear_unrendered(const Hash& root) {
  return locked([&](Connection& c) { return execute_with_hash(c, kClearUnrendered, root); });
}

PersistenceResult<std::vector<std::pair<Hash, std::optional<std::string>>>>
SqlitePersistence::list_unrendered() {
  using Raw = std::pair<Blob, std::optional<std::string>>;
  auto rows = locked([&](Connection& c) {
    return c.query<Raw>(kListUnrendered, {}, [](const Statement& s) -> std::expected<Raw, SqlError> {
      RowReader r(s);
      Raw raw{r.blob(0), r.optional_text(1)};
      return r.finish(std::move(raw));
    });
  });
  if (!rows) return std::unexpected(std::move(rows.error()));
  std::vector<std::pair<Hash, std::optional<std::string>>> out;
  out.reserve(rows->size());
  for (Raw& raw : *rows) {
    auto h = hash_from_blob(std::move(raw.first));
    if (!h) return std::unexpected(std::move(h.error()));
    out.emplace_back(*h, std::move(raw.second));
  }
  return out;
}

}  // namespace document_store::sqlite

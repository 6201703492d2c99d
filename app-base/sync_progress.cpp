/*
 * Keeps pull marks in a memory cache backed by one table. The first get or set loads the table;
 * from then on reads and writes touch memory, and set also notes its key as pending. A flush
 * copies the pending rows under the state lock, then writes them under the connection's lock
 * alone, so callers are not held up by the disk. Keys travel as one text and are split into the
 * table's three columns on writing.
 */
#include "app-base/sync_progress.h"

#include <array>
#include <utility>
#include <vector>

#include "common/log.h"

namespace app_base {

namespace sql = document_store::sqlite;

namespace {

constexpr std::string_view kCreateTable =
    "CREATE TABLE IF NOT EXISTS _ds_sync_progress ("
    "uid TEXT NOT NULL, root TEXT NOT NULL, peer TEXT NOT NULL, since INTEGER NOT NULL, "
    "PRIMARY KEY (uid, root, peer))";
constexpr std::string_view kSelectAll = "SELECT uid, root, peer, since FROM _ds_sync_progress";
// The primary key makes this overwrite the row of the same uid, root and peer instead of adding a
// second one.
constexpr std::string_view kUpsert =
    "INSERT OR REPLACE INTO _ds_sync_progress (uid, root, peer, since) VALUES (?, ?, ?, ?)";

// A copy of one cache entry, so that writing needs no state lock.
struct Row {
  std::string key;
  std::uint64_t since;
};

// uid, root and peer of a key text: split at its first two ':' (the peer
// keeps any further ones); a missing part is empty.
std::array<std::string, 3> split_key(std::string_view key) {
  // For example "ab:cd:host:90" has its first two colons at 2 and 5 and gives "ab", "cd" and
  // "host:90".
  std::array<std::string, 3> parts;
  const std::size_t a = key.find(':');
  if (a == std::string_view::npos) {
    parts[0] = key;
    return parts;
  }
  parts[0] = key.substr(0, a);
  const std::size_t b = key.find(':', a + 1);
  if (b == std::string_view::npos) {
    parts[1] = key.substr(a + 1);
    return parts;
  }
  parts[1] = key.substr(a + 1, b - a - 1);
  parts[2] = key.substr(b + 1);
  return parts;
}

std::expected<void, sql::SqlError> write_rows(sql::Connection& conn, const std::vector<Row>& rows) {
  if (auto begun = conn.execute_batch("BEGIN DEFERRED"); !begun) return begun;
  // Failures of prepare, bind, step and commit all end up in this one result, so a single rollback
  // below serves them all.
  auto written = [&]() -> std::expected<void, sql::SqlError> {
    auto st = conn.prepare(kUpsert);
    if (!st) return std::unexpected(std::move(st.error()));
    for (const Row& row : rows) {
      auto [uid, root, peer] = split_key(row.key);
      // The column is signed 64-bit: a mark of 2^64-1 is stored as -1, and the cast in load_locked
      // turns it back.
      const sql::SqlValue values[] = {std::move(uid), std::move(root), std::move(peer),
                                      static_cast<std::int64_t>(row.since)};
      if (auto b = st->bind(values); !b) return b;
      if (auto done = st->step(); !done) return std::unexpected(std::move(done.error()));
      // SQLite refuses new bindings on a stepped statement until it is reset.
      st->reset();
    }
    return conn.execute_batch("COMMIT");
  }();
  if (!written) {
    // The statement must be gone before the rollback can end the transaction.
    (void)conn.execute_batch("ROLLBACK");
  }
  return written;
}

}  // namespace

std::expected<std::shared_ptr<SqliteSyncProgress>, sql::SqlError> SqliteSyncProgress::create(
    std::shared_ptr<ProgressDb> db) {
  {
    std::lock_guard lock(db->lock);
    if (auto made = db->conn.execute_batch(kCreateTable); !made) return std::unexpected(std::move(made.error()));
  }
  return std::make_shared<SqliteSyncProgress>(std::move(db));
}

// A failure leaves loaded_ false, so the next get or set reads again from the start; rows cached
// by the broken attempt are simply assigned anew.
std::expected<void, sql::SqlError> SqliteSyncProgress::load_locked() {
  if (loaded_) return {};
  std::lock_guard conn_lock(db_->lock);
  auto st = db_->conn.prepare(kSelectAll);
  if (!st) return std::unexpected(std::move(st.error()));
  for (;;) {
    auto more = st->step();
    if (!more) return std::unexpected(std::move(more.error()));
    if (!*more) break;
    auto uid = st->text(0);
    if (!uid) return std::unexpected(std::move(uid.error()));
    auto root = st->text(1);
    if (!root) return std::unexpected(std::move(root.error()));
    auto peer = st->text(2);
    if (!peer) return std::unexpected(std::move(peer.error()));
    auto since = st->integer(3);
    if (!since) return std::unexpected(std::move(since.error()));
    // Joined in the order split_key takes apart. Lookups use sdk::progress_key, so this text must
    // equal what that returns.
    cache_.insert_or_assign(*uid + ":" + *root + ":" + *peer, static_cast<std::uint64_t>(*since));
  }
  loaded_ = true;
  return {};
}

std::uint64_t SqliteSyncProgress::get(std::span<const std::uint8_t> uid, const sdk::Hash& root,
                                      std::string_view peer) {
  const std::string key = sdk::progress_key(uid, root, peer);
  std::lock_guard lock(state_mutex_);
  // A failed load answers 0, the same as a tree with no mark yet.
  if (auto loaded = load_locked(); !loaded) {
    common::logf("[sync_progress] load failed: {}", loaded.error().message());
    return 0;
  }
  auto it = cache_.find(key);
  return it == cache_.end() ? 0 : it->second;
}

void SqliteSyncProgress::set(std::span<const std::uint8_t> uid, const sdk::Hash& root, std::string_view peer,
                             std::uint64_t since) {
  std::string key = sdk::progress_key(uid, root, peer);
  std::lock_guard lock(state_mutex_);
  // Loading comes first because a later load would overwrite the new mark with the old row. If it
  // fails, the mark is dropped.
  if (auto loaded = load_locked(); !loaded) {
    common::logf("[sync_progress] load failed: {}", loaded.error().message());
    return;
  }
  cache_.insert_or_assign(key, since);
  pending_.insert(std::move(key));
}

void SqliteSyncProgress::flush() {
  std::vector<Row> rows;
  {
    std::lock_guard lock(state_mutex_);
    if (pending_.empty()) return;
    for (const std::string& key : pending_) {
      if (auto it = cache_.find(key); it != cache_.end()) rows.push_back(Row{key, it->second});
    }
    // Cleared together with the copy: a set that arrives during the write makes its key pending
    // again, and the next flush takes it.
    pending_.clear();
  }
  std::expected<void, sql::SqlError> written;
  {
    std::lock_guard conn_lock(db_->lock);
    written = write_rows(db_->conn, rows);
  }
  if (written) return;
  common::logf("[sync_progress] flush failed: {}", written.error().message());
  // The next flush writes these keys with the values current then.
  std::lock_guard lock(state_mutex_);
  // Only the keys go back, since the cache may hold newer marks by now; a key set again meanwhile
  // is already there and stays single.
  for (Row& row : rows) pending_.insert(std::move(row.key));
}

std::expected<std::shared_ptr<sdk::SyncProgressStore>, std::string> open_sync_progress(
    const std::filesystem::path& state_dir, const sql::DbKey& key) {
  auto db = document_store::render_sqlite::open_rendered_db(state_dir / kSyncProgressFile, key);
  if (!db) return std::unexpected("open sync_progress.db: " + db.error().message());
  auto store = SqliteSyncProgress::create(std::move(*db));
  if (!store) return std::unexpected("init sync_progress: " + store.error().message());
  return std::shared_ptr<sdk::SyncProgressStore>(std::move(*store));
}

}  // namespace app_base

// Pull progress kept across restarts: the table _ds_sync_progress in the
// encrypted database sync_progress.db of the app's state directory, one row
// per (local identity, tree, peer) with the mark the next pull of that tree
// starts from.
//
// The whole table is read into memory on first use; `set` changes memory
// only, and `flush` writes the keys set since the last successful flush in
// one transaction. A flush that fails leaves its keys to the next one.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <span>
#include <string>
#include <string_view>

#include "document-store/sqlite/connection.h"
#include "document-store/sqlite/db_key.h"
#include "document-store/sqlite/render_sqlite.h"
#include "sdk/sync.h"

namespace app_base {

inline constexpr std::string_view kSyncProgressFile = "sync_progress.db";

// The one sync_progress.db connection and its lock, shared with the flushes.
// It is opened as rendered.db is (keyed, WAL, synchronous NORMAL), so it is
// held in the same locked holder.
using ProgressDb = document_store::render_sqlite::RenderedDb;

class SqliteSyncProgress final : public sdk::SyncProgressStore {
 public:
  // Creates the table when missing; the database's error unchanged.
  static std::expected<std::shared_ptr<SqliteSyncProgress>, document_store::sqlite::SqlError> create(
      std::shared_ptr<ProgressDb> db);

  std::uint64_t get(std::span<const std::uint8_t> uid, const sdk::Hash& root, std::string_view peer) override;
  void set(std::span<const std::uint8_t> uid, const sdk::Hash& root, std::string_view peer,
           std::uint64_t since) override;
  void flush() override;

  explicit SqliteSyncProgress(std::shared_ptr<ProgressDb> db) : db_(std::move(db)) {}

 private:
  // Reads the table once; called with the state lock held.
  std::expected<void, document_store::sqlite::SqlError> load_locked();

  std::shared_ptr<ProgressDb> db_;
  // State lock before the connection's lock, never the other way round.
  std::mutex state_mutex_;
  std::map<std::string, std::uint64_t, std::less<>> cache_;
  std::set<std::string, std::less<>> pending_;
  bool loaded_ = false;
};

// Opens (creating) sync_progress.db in `state_dir` under the 32-byte
// "sync_progress" subkey. Errors: "open sync_progress.db: {}",
// "init sync_progress: {}".
std::expected<std::shared_ptr<sdk::SyncProgressStore>, std::string> open_sync_progress(
    const std::filesystem::path& state_dir, const document_store::sqlite::DbKey& key);

}  // namespace app_base

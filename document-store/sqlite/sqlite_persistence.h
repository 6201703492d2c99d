// The document store's persistence over ds.db: heads, the edit log, the
// trash and the banned roots, on one SQLite connection behind one mutex.
//
// Every operation prepares its statements afresh, holds the mutex only for
// the SQLite work and the copying of column values, and decodes rows (JSON
// to documents, hash lengths, signature lists) after releasing it. A failure
// is PersistenceError::Backend with a text; an absent row never is one.
#pragma once

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>

#include "document-store/persistence.h"
#include "document-store/sqlite/connection.h"
#include "document-store/sqlite/db_key.h"

namespace document_store::sqlite {

// The schema, run on every open; it creates whatever is missing and changes
// nothing else.
extern const std::string_view kSchemaBatch;

// A 32-byte BLOB to a Hash; any other length gives
// "hash blob wrong length: {}" with the length in decimal.
std::expected<Hash, PersistenceError> hash_from_blob(Blob blob);

// Copies the whole open database into a new unencrypted SQLite file at
// `target`. The target is created here, new (never an existing file or a
// symbolic link) and readable by the owner only; a file: URI, ":memory:",
// an empty or a non-UTF-8 path is refused. If the export fails the new file
// is removed.
std::expected<void, SqlError> export_plaintext(Connection& conn,
                                               const std::filesystem::path& target);

class SqlitePersistence final : public PersistenceLayer {
 public:
  // Opens (creating when missing) a plain file, or a file encrypted under
  // `key`; then runs the schema batch.
  static std::expected<SqlitePersistence, PersistenceError> open(const std::filesystem::path& path);
  static std::expected<SqlitePersistence, PersistenceError> open_encrypted(
      const std::filesystem::path& path, const DbKey& key);

  // export_plaintext above, under the connection's mutex.
  PersistenceResult<void> export_plaintext(const std::filesystem::path& target) const;

  PersistenceResult<void> save(const Hash& hash, StoredDoc stored) override;
  PersistenceResult<std::optional<StoredDoc>> find_one(const Hash& hash) override;
  PersistenceResult<void> log_edit(LogEntry entry) override;
  PersistenceResult<std::optional<LogEntry>> get_log(const Hash& hash) override;
  PersistenceResult<std::optional<std::uint64_t>> log_time(const Hash& hash) override;
  PersistenceResult<std::optional<std::uint64_t>> newest_time(const Hash& root) override;
  // On a connection of its own where the file allows one, so that it takes
  // no turn behind a transaction (a page of sync being written) on the other.
  PersistenceResult<std::vector<bool>> logged(std::span<const Hash> hashes) override;
  PersistenceResult<std::vector<LogEntry>> versions_for_root(const Hash& root) override;
  PersistenceResult<std::vector<LogEntry>> changes_for_root_since(const Hash& root,
                                                                 std::uint64_t since) override;
  PersistenceResult<std::vector<LogEntry>> changes_since(std::uint64_t since, std::size_t limit) override;
  PersistenceResult<void> remove_doc(const Hash& hash) override;

  PersistenceResult<void> save_deleted(TrashEntry entry) override;
  PersistenceResult<std::optional<TrashEntry>> find_deleted(const Hash& root) override;
  PersistenceResult<std::vector<TrashEntry>> list_deleted_group(const Hash& group) override;
  PersistenceResult<std::vector<TrashEntry>> list_all_deleted() override;
  PersistenceResult<void> remove_deleted(const Hash& root) override;
  PersistenceResult<void> remove_log_chain(const Hash& root) override;

  PersistenceResult<void> ban(const Hash& root) override;
  PersistenceResult<void> unban(const Hash& root) override;
  PersistenceResult<bool> is_banned(const Hash& root) override;
  PersistenceResult<std::vector<Hash>> list_banned() override;

  PersistenceResult<std::vector<std::pair<Hash, StoredDoc>>> find_docs(const Filter& filter) override;
  PersistenceResult<std::vector<std::pair<Hash, StoredDoc>>> find_docs_page(
      const Filter& filter, std::uint64_t limit, std::uint64_t offset) override;
  PersistenceResult<std::vector<std::pair<std::string, std::uint64_t>>> child_type_counts(
      const Hash& parent) override;

  // BEGIN IMMEDIATE ... COMMIT on the one connection, which the calling
  // thread keeps to itself meanwhile.
  PersistenceResult<void> begin() override;
  PersistenceResult<void> commit() override;
  void rollback() override;
  PersistenceResult<void> mark_unrendered(const Hash& root, std::optional<std::string> doc_type) override;
  PersistenceResult<void> clear_unrendered(const Hash& root) override;
  PersistenceResult<std::vector<std::pair<Hash, std::optional<std::string>>>> list_unrendered() override;

 private:
  // The one connection and the mutex that serialises all use of it. Copies
  // of a SqlitePersistence share it; it closes when the last one goes. The
  // mutex is recursive because a transaction holds it from begin() to its
  // end while its thread goes on making calls.
  struct Shared {
    explicit Shared(Connection c) : conn(std::move(c)) {}
    std::recursive_mutex mutex;
    Connection conn;
    int depth = 0;  // open begin()s: the transaction, then its savepoints (under the mutex)
    bool wide_cache = false;  // the cache raised for the parent index (under the mutex)
    // A second connection that only reads, sees what was committed and
    // never waits for `mutex`; none for a database in memory.
    std::mutex read_mutex;
    std::optional<Connection> reader;
  };

  SqlitePersistence(Connection conn, std::optional<Connection> reader)
      : shared_(std::make_shared<Shared>(std::move(conn))) {
    shared_->reader = std::move(reader);
  }

  // Runs `fn(Connection&)` under the mutex and maps a binding error to
  // "sqlite: {}".
  template <typename F>
  auto locked(F&& fn) const;

  // Raises the connection's page cache for the parent index, once; under
  // the mutex. `size_cache` does so at the open of a store that holds
  // children, `save` at the first child.
  void widen_cache(Connection& c) const;
  void size_cache() const;

  std::shared_ptr<Shared> shared_;
};

}  // namespace document_store::sqlite

// The rendered database: rendered.db keeps one table per document type (one
// row per live document, its flattened content as JSON) and one table per
// temporal field (one row each time an item entered the field, closed when
// it leaves). The backend queries these tables directly, so their names,
// columns and contents are an interface.
//
// SqliteRenderHandler is the innermost render handler of the store: it turns
// each change of a write's batch into SQL on the one rendered.db connection.
#pragma once

#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>

#include "document-store/cbor.h"
#include "document-store/render_handler.h"
#include "document-store/sqlite/connection.h"
#include "document-store/sqlite/db_key.h"
#include "document-store/table_ident.h"

namespace document_store::render_sqlite {

// The one rendered.db connection and the lock every user of it takes for
// each statement: the table renderer, the backend's render decorator and
// every query method share it through shared handles.
struct RenderedDb {
  explicit RenderedDb(sqlite::Connection c) : conn(std::move(c)) {}
  std::mutex lock;
  sqlite::Connection conn;
};

// Opens (creating when missing) rendered.db at `path`, keys it with the
// "rendered" subkey and switches it to WAL with synchronous = NORMAL. On a
// failure the connection is closed again.
std::expected<std::shared_ptr<RenderedDb>, sqlite::SqlError> open_rendered_db(
    const std::filesystem::path& path, const sqlite::DbKey& key);

// A copy of the bytes under the first entry of `content` whose key is the
// text `key`, when that entry holds a byte string; nothing otherwise.
std::optional<cbor::Bytes> bytes_field(const cbor::Value& content, std::string_view key);

class SqliteRenderHandler final : public RenderHandler {
 public:
  explicit SqliteRenderHandler(std::shared_ptr<RenderedDb> db);

  // Applies the batch in order, each change's statement committing by
  // itself. The first failing change ends the call with its text; the
  // changes before it stay written, it and those after it are not.
  //
  // One render call runs at a time: two writes' batches never interleave,
  // so a newer version's row cannot be overwritten by an older one. The
  // connection lock is still taken per statement, so queries run between
  // the statements of a batch.
  std::expected<void, std::string> render(std::span<const RenderChange> batch) override;

  // Create the table `ident` (a table_ident result) unless this handler
  // already did in this run; "create doc table: {}" or
  // "create temporal table: {}" on a failure, after which the next change
  // for that table tries again.
  std::expected<void, std::string> ensure_doc_table(const std::string& ident);
  std::expected<void, std::string> ensure_temporal_table(const std::string& ident);

  // The tables created (or found present) in this run.
  std::set<std::string> created_tables() const;

 private:
  // The batch's changes in order, up to the first that fails.
  std::expected<void, std::string> apply(std::span<const RenderChange> batch);
  std::expected<void, std::string> upsert(const RenderChange::Upsert& change);
  std::expected<void, std::string> remove(const RenderChange::Delete& change);
  std::expected<void, std::string> temporal_insert(const RenderChange::TemporalInsert& change);
  std::expected<void, std::string> temporal_archive(const RenderChange::TemporalArchive& change);
  std::expected<void, std::string> temporal_clear(const RenderChange::TemporalClear& change);
  std::expected<void, std::string> ensure_table(const std::string& ident, bool temporal);
  bool is_created(const std::string& ident) const;

  std::shared_ptr<RenderedDb> db_;
  // Held for a whole render call; never taken while holding another lock.
  std::mutex render_lock_;
  // Never held while the database works.
  mutable std::mutex created_lock_;
  std::set<std::string> created_tables_;
};

}  // namespace document_store::render_sqlite

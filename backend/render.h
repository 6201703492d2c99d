// The backend's render handler, between the store's table renderer and the
// notifying wrapper. Read cursors do not go to the generic per-type tables:
// they live in the flat table readCursor (typed columns, one row per
// cursor document), which this handler keeps itself. After a batch has
// rendered, the comments it upserted go to the new-message notifier.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "common/cbor.h"
#include "document-store/render_handler.h"
#include "document-store/sqlite/render_sqlite.h"

namespace ostrel_backend {

namespace render {

using document_store::render_sqlite::RenderedDb;
using document_store::sqlite::SqlError;

// One row of the flat readCursor table.
struct ReadCursorRow {
  std::span<const std::uint8_t> hash;
  std::span<const std::uint8_t> uid;
  std::span<const std::uint8_t> discussion_hash;
  std::int64_t last_read_time = 0;
  std::optional<std::int64_t> created_at;
  std::optional<std::int64_t> updated_at;
};

// Inserts or replaces the row of the cursor document `row.hash`.
std::expected<void, SqlError> upsert_read_cursor_row(RenderedDb& db, const ReadCursorRow& row);
// Removes the row of the cursor document `hash`.
std::expected<void, SqlError> delete_read_cursor_row(RenderedDb& db, std::span<const std::uint8_t> hash);

// A peer-written number as a time: an integer in the signed 64-bit range as
// it is, a float truncated toward zero and saturated at the range's ends
// (NaN gives 0); anything else, an absent value included, gives none.
std::optional<std::int64_t> number_field(const common::cbor::Value* value);

// Writes the flat row of one rendered read-cursor content (the flattened
// document map). Errors: "readCursor render: missing uid",
// "readCursor render: missing discussionHash", "readCursor upsert: {}".
std::expected<void, std::string> render_read_cursor(RenderedDb& db, const document_store::Hash& hash,
                                                     const common::cbor::Value& content);

}  // namespace render

class OstrelRenderHandler final : public document_store::RenderHandler {
 public:
  OstrelRenderHandler(std::shared_ptr<document_store::RenderHandler> inner, std::shared_ptr<render::RenderedDb> conn);

  // Walks the batch in order: a readCursor upsert or delete is applied to
  // the flat table at once (its failure ends the render), everything else
  // goes to the table renderer afterwards in one call. When that succeeds
  // and the notifier is set up, the contents of the comments upserted are
  // handed to a new notifier thread, which the render does not wait for.
  std::expected<void, std::string> render(std::span<const document_store::RenderChange> batch) override;

 private:
  std::shared_ptr<document_store::RenderHandler> inner_;
  std::shared_ptr<render::RenderedDb> conn_;
};

}  // namespace ostrel_backend

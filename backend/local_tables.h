// The backend's own tables and indexes in rendered.db, made at start-up
// before any method runs: the per-type tables of every type the methods
// list (present even before a document of the type arrives), the flat
// readCursor table, the full-text index doc_fts with its first filling,
// the list indexes, video_progress and the discussions' members with
// their sort keys (kept by triggers). Every statement is idempotent; a
// failing one is logged and the next runs.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "document-store/sqlite/render_sqlite.h"
#include "document-store/store.h"

namespace ostrel_backend {

// The types whose rendered tables the start-up creates, in creation order.
const std::vector<std::string_view>& rendered_table_types();

// Runs the table groups in order on `db`. `store` refills the flat
// readCursor table from the store's cursor documents when an older,
// generic-shaped readCursor table had to be dropped.
void ensure_local_tables(document_store::render_sqlite::RenderedDb& db, const document_store::DocumentStore& store);

}  // namespace ostrel_backend

/*
 * Reads the rows a document has in a temporal table and turns each back into a CBOR element.
 * temporal_rows collects the rows under the connection's lock, then parses their JSON once the
 * lock is released and adds the removal columns to the elements that are maps. Both handlers rely
 * on it: schema_temporal takes the table name from its arguments, discussion_members uses a fixed
 * one. Its errors are finished texts, which the handlers answer as 500.
 */
#include "backend/queries/temporal.h"

#include <optional>
#include <vector>

#include <fmt/format.h>

#include "document-store/internal/json.h"

namespace ostrel_backend {

namespace {

constexpr std::string_view kTemporalRows =
    "SELECT row, removed_at, removed_by FROM {}\n"
    "              WHERE doc_hash = ?1\n"
    "              ORDER BY added_at ASC";

// One row as stored: the element's JSON text and its removal columns. The two optionals are empty
// for SQL NULL and are read independently, so code must not take one as proof of the other.
struct TemporalRow {
  std::string row;
  std::optional<std::int64_t> removed_at;
  std::optional<sq::Blob> removed_by;
};

// Binds the hash, then steps until the statement reports no further row; a document without rows
// gives an empty vector. An error midway discards what was read so far, so a caller never gets
// part of a history.
std::expected<std::vector<TemporalRow>, sq::SqlError> read_temporal_rows(sq::Statement& st,
                                                                          std::span<const std::uint8_t> doc_hash) {
  const sq::SqlValue params[] = {sq::Blob(doc_hash.begin(), doc_hash.end())};
  if (auto bound = st.bind(params); !bound) return std::unexpected(std::move(bound.error()));
  std::vector<TemporalRow> rows;
  for (;;) {
    auto more = st.step();
    if (!more) return std::unexpected(std::move(more.error()));
    if (!*more) return rows;
    auto row = st.text(0);
    if (!row) return std::unexpected(std::move(row.error()));
    auto removed_at = st.optional_integer(1);
    if (!removed_at) return std::unexpected(std::move(removed_at.error()));
    auto removed_by = st.optional_blob(2);
    if (!removed_by) return std::unexpected(std::move(removed_by.error()));
    rows.push_back({std::move(*row), *removed_at, std::move(*removed_by)});
  }
}

}  // namespace

std::expected<cbor::Array, std::string> temporal_rows(RenderedDb& db, std::string_view table,
                                                     std::span<const std::uint8_t> doc_hash) {
  // The name the table renderer gave the table; quoted, as it splices it.
  const std::string sql =
      fmt::format(fmt::runtime(kTemporalRows),
                  fmt::format("\"{}\"", document_store::render_sqlite::table_ident(table)));
  std::vector<TemporalRow> rows;
  {
    // The statement is declared after the lock in this block and so is destroyed before the lock
    // is released. Keep that order, so the connection is not handed on while the statement is
    // still open.
    std::lock_guard lock(db.lock);
    auto st = db.conn.prepare(sql);
    // A field whose first element has not been rendered has no table yet.
    if (!st) return cbor::Array{};
    auto read = read_temporal_rows(*st, doc_hash);
    if (!read) return std::unexpected(fmt::format("schema.temporal: {}", read.error().message()));
    rows = std::move(*read);
  }
  cbor::Array out;
  out.reserve(rows.size());
  for (TemporalRow& row : rows) {
    auto parsed = document_store::json_string_to_cbor(row.row);
    if (!parsed) return std::unexpected(fmt::format("decode temporal row: {}", parsed.error().message()));
    // An element that is not a map has no place for the removal entries and is passed on as it was
    // parsed.
    if (cbor::Map* entries = parsed->if_map()) {
      // The entries are set only when the columns hold a value, so these lines add nothing to an
      // element that has not been removed.
      if (row.removed_at) set_cbor_entry(*entries, "removedAt", cbor::Value(*row.removed_at));
      if (row.removed_by) set_cbor_entry(*entries, "removedBy", cbor::Value(std::move(*row.removed_by)));
    }
    out.push_back(std::move(*parsed));
  }
  return out;
}

void schema_temporal(RenderedDb& db, cbor::Value args, sdk::Reply reply) {
  auto list = args_array(args);
  if (!list) return reply.error_msg(400, list.error());
  if (list->empty() || !(*list)[0].is_text()) return reply.error_msg(400, "expected [table: string, docHash: bytes]");
  if (list->size() < 2 || !(*list)[1].is_bytes()) return reply.error_msg(400, "expected docHash: bytes at arg 1");
  auto rows = temporal_rows(db, (*list)[0].as_text(), (*list)[1].as_bytes());
  if (!rows) return reply.error_msg(500, rows.error());
  reply.send(std::move(*rows));
}

void discussion_members(RenderedDb& db, cbor::Value args, sdk::Reply reply) {
  auto hash = first_bytes_arg(args);
  if (!hash) return reply.error_msg(400, hash.error());
  // A failing statement is reported as "schema.temporal: ..." for this method too, because
  // temporal_rows writes the prefix itself.
  auto rows = temporal_rows(db, "discussion_members", *hash);
  if (!rows) return reply.error_msg(500, rows.error());
  reply.send(std::move(*rows));
}

}  // namespace ostrel_backend

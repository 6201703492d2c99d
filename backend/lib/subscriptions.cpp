/*
 * Serves subscription and video-post queries from rendered tables whose content column is JSON.
 * Each call checks its arguments, turns byte strings into hex text, since that is how the JSON
 * holds them under "__buf", and runs one SELECT. Bad arguments to the subscription calls answer
 * 400 and a failed query answers 500, while odd video-post options fall back to defaults.
 */
#include "backend/lib/subscriptions.h"

#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

namespace ostrel_backend::subscriptions {

namespace {

using document_store::render_sqlite::table_ident;

// The first "parent" entry of a leading options map that holds a byte
// string, as the hex text the rendered content holds; entries of another
// kind are passed over.
std::optional<std::string> parent_option(const cbor::Value& args) {
  const cbor::Array* list = args.if_array();
  if (list == nullptr || list->empty() || !list->front().is_map()) return std::nullopt;
  for (const auto& [key, value] : list->front().as_map()) {
    if (key.is_text() && key.as_text() == "parent" && value.is_bytes()) return hex_encode(value.as_bytes());
  }
  return std::nullopt;
}

}  // namespace

void subscription_list(RenderedDb& db, cbor::Value args, sdk::Reply reply) {
  auto uid = first_bytes_arg(args);
  if (!uid) return reply.error_msg(400, uid.error());
  // Bound as hex text to match what json_extract returns; the raw bytes would compare as a blob
  // and match no row.
  const sq::SqlValue params[] = {hex_encode(*uid)};
  auto rows = read_rows<DocRow>(db,
                                "SELECT hash, content FROM subscription\n"
                                "                      WHERE json_extract(content, '$.uid.__buf') = ?\n"
                                "                      ORDER BY json_extract(content, '$.createdAt') DESC",
                                params, read_doc_row);
  if (!rows) return reply.error_msg(500, fmt::format("subscription.list: {}", rows.error().message()));
  reply.send(doc_list_from_rows(std::move(*rows)));
}

void subscription_check(RenderedDb& db, cbor::Value args, sdk::Reply reply) {
  auto pair = two_byte_args(args);
  if (!pair) return reply.error_msg(400, pair.error());
  const sq::SqlValue params[] = {hex_encode(pair->first), hex_encode(pair->second)};
  // Two layers: the outer one tells a failed query from a finished one, the inner one is empty
  // when no subscription matched.
  std::expected<std::optional<sq::Blob>, sq::SqlError> found;
  {
    // The connection is used directly here, so the lock must be taken by hand; the block ends it
    // before the reply is sent.
    std::lock_guard lock(db.lock);
    found = db.conn.query_first<sq::Blob>(
        "SELECT hash FROM subscription\n"
        "                      WHERE json_extract(content, '$.uid.__buf') = ?1\n"
        "                        AND json_extract(content, '$.channelHash.__buf') = ?2\n"
        "                      LIMIT 1",
        params, [](const sq::Statement& st) { return st.blob(0); });
  }
  if (!found) return reply.error_msg(500, fmt::format("subscription.check: {}", found.error().message()));
  // The hash is left out when there is no subscription, so callers must test "subscribed" first.
  if (!*found) return reply.send(cbor::Map{{"subscribed", false}});
  reply.send(cbor::Map{{"subscribed", true}, {"hash", cbor::Bytes((*found)->begin(), (*found)->end())}});
}

void video_post_list(RenderedDb& db, cbor::Value args, sdk::Reply reply) {
  const Paging paging = paging_options(args);
  const std::optional<std::string> parent = parent_option(args);
  const std::string table = table_ident("videoPost");
  std::expected<std::vector<DocRow>, sq::SqlError> rows;
  if (parent) {
    const sq::SqlValue params[] = {*parent, bound_count(paging.limit), bound_count(paging.skip)};
    // Keep both json_extract expressions as they are spelled in idx_videopost_parent_created in
    // backend/local_tables.cpp: SQLite uses an index on expressions only when the query has the
    // same ones. A post without createdAt yields NULL, which sorts last in descending order.
    rows = read_rows<DocRow>(db,
                             fmt::format("SELECT hash, content FROM \"{}\"\n"
                                         "                          WHERE json_extract(content, '$.parent.__buf') = ?1\n"
                                         "                          ORDER BY json_extract(content, '$.createdAt') DESC\n"
                                         "                          LIMIT ?2 OFFSET ?3",
                                         table),
                             params, read_doc_row);
  } else {
    // Without a parent the placeholders shift: the limit is ?1 and the offset ?2. A limit of 20
    // with a skip of 40 gives the 41st to the 60th newest post.
    const sq::SqlValue params[] = {bound_count(paging.limit), bound_count(paging.skip)};
    rows = read_rows<DocRow>(db,
                             fmt::format("SELECT hash, content FROM \"{}\"\n"
                                         "                          ORDER BY json_extract(content, '$.createdAt') DESC\n"
                                         "                          LIMIT ?1 OFFSET ?2",
                                         table),
                             params, read_doc_row);
  }
  if (!rows) return reply.error_msg(500, fmt::format("videoPost.list: {}", rows.error().message()));
  reply.send(doc_list_from_rows(std::move(*rows)));
}

}  // namespace ostrel_backend::subscriptions

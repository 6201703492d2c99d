/*
 * Answers the channel list and provides the shared body of the per-table member lists. Channels
 * use one fixed statement with a limit and an offset. Member lists choose between two SQL
 * templates, depending on whether the options name a parent, put the table name into the chosen
 * one and bind a single id as hex text. Both read through read_rows and answer a failed statement
 * with a 500 that names the method.
 */
#include "backend/queries/lists.h"

#include <optional>
#include <string>

#include <fmt/format.h>

namespace ostrel_backend {

namespace {

constexpr std::string_view kChannels =
    "SELECT hash, content FROM channel\n"
    "                      ORDER BY json_extract(content, '$.createdAt') DESC\n"
    "                      LIMIT ?1 OFFSET ?2";

// The braces take the table name, because SQL can bind values but not identifiers. The LEFT JOIN
// keeps documents whose parent is not a workspace and gives them a NULL name.
constexpr std::string_view kChildrenWithWorkspace =
    "SELECT t.hash, t.content, json_extract(w.content, '$.name')\n"
    "                               FROM {} t\n"
    "                               LEFT JOIN workspace w\n"
    "                                 ON lower(hex(w.hash)) = json_extract(t.content, '$.parent.__buf')\n"
    "                              WHERE json_extract(t.content, '$.parent.__buf') = ?1\n"
    "                              ORDER BY json_extract(t.content, '$.createdAt') DESC";

// EXISTS tests the members without multiplying rows: a document that lists the uid twice still
// comes back once.
constexpr std::string_view kMembershipsWithWorkspace =
    "SELECT t.hash, t.content, json_extract(w.content, '$.name')\n"
    "                               FROM {} t\n"
    "                               LEFT JOIN workspace w\n"
    "                                 ON lower(hex(w.hash)) = json_extract(t.content, '$.parent.__buf')\n"
    "                              WHERE EXISTS (\n"
    "                                  SELECT 1 FROM json_each(t.content, '$.members') m\n"
    "                                   WHERE json_extract(m.value, '$.userId.__buf') = ?1\n"
    "                              )\n"
    "                              ORDER BY json_extract(t.content, '$.createdAt') DESC";

// The first "parent" entry holding a byte string, as hex text.
std::optional<std::string> parent_option(std::span<const cbor::Value> args) {
  // The uid is argument 0, so options can only be at index 1; a missing or non-map second argument
  // means no parent.
  if (args.size() < 2 || !args[1].is_map()) return std::nullopt;
  for (const auto& [key, value] : args[1].as_map()) {
    // An entry of that name with another type does not end the search, and if none holds bytes the
    // membership form is used.
    if (key.is_text() && key.as_text() == "parent" && value.is_bytes()) return hex_encode(value.as_bytes());
  }
  return std::nullopt;
}

}  // namespace

void channel_list(RenderedDb& db, cbor::Value args, sdk::Reply reply) {
  const Paging paging = paging_options(args);
  const sq::SqlValue params[] = {bound_count(paging.limit), bound_count(paging.skip)};
  auto rows = read_rows<DocRow>(db, kChannels, params, read_doc_row);
  if (!rows) return reply.error_msg(500, fmt::format("channel.list: {}", rows.error().message()));
  reply.send(doc_list_from_rows(std::move(*rows)));
}

void member_list_with_workspace(RenderedDb& db, std::string_view method, std::string_view table, cbor::Value args,
                                sdk::Reply reply) {
  auto uid = first_bytes_arg(args);
  if (!uid) return reply.error_msg(400, uid.error());
  const std::optional<std::string> parent = parent_option(args.as_array());
  // With a parent the membership is not looked at; the uid is still required.
  const std::string sql =
      fmt::format(fmt::runtime(parent ? kChildrenWithWorkspace : kMembershipsWithWorkspace), table);
  // One parameter serves both templates, since each compares ?1 with hex text taken from the JSON.
  const sq::SqlValue params[] = {parent ? *parent : hex_encode(*uid)};
  auto rows = read_rows<WorkspaceRow>(db, sql, params, read_workspace_row);
  if (!rows) return reply.error_msg(500, fmt::format("{}: {}", method, rows.error().message()));
  reply.send(docs_from_rows_with_workspace(std::move(*rows)));
}

}  // namespace ostrel_backend

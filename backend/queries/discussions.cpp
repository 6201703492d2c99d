/*
 * Answers the profile and discussion methods with SQL over documents stored as JSON. Each handler
 * that takes an id checks it first, then binds it as raw bytes to compare with a hash column or as
 * hex text to compare with a byte string inside the JSON. Lookups of one document hold the
 * connection's lock while the statement runs and decode the content afterwards; lists go through
 * read_rows. An id that is refused answers 400 and a failed statement answers 500.
 */
#include "backend/queries/discussions.h"

#include <optional>

#include <fmt/format.h>

namespace ostrel_backend {

namespace {

// Byte strings sit in the JSON as hex text under __buf, so the parameter must be hex text too.
// There is no ORDER BY: if several profiles carried the same uid, SQLite would choose which one is
// answered.
constexpr std::string_view kProfileByUid =
    "SELECT hash, content FROM profile\n"
    "                      WHERE json_extract(content, '$.uid.__buf') = ?\n"
    "                      LIMIT 1";

// No filter, limit or sort key: the whole table is read and goes out in one reply.
constexpr std::string_view kAllProfiles = "SELECT hash, content FROM profile";

// Here the parameter is the raw hash, while comments name their parent in hex, hence
// lower(hex(d.hash)): the bytes 0A FF become '0aff', since hex() alone gives upper case and would
// not match lower-case text. MAX over no comments is NULL, which COALESCE turns into 0.
constexpr std::string_view kDiscussionByHash =
    "SELECT d.hash, d.content, COALESCE((\n"
    "                          SELECT MAX(json_extract(c.content, '$.createdAt'))\n"
    "                            FROM comment c\n"
    "                           WHERE json_extract(c.content, '$.parent.__buf') = lower(hex(d.hash))\n"
    "                      ), 0)\n"
    "                       FROM discussion d WHERE d.hash = ? LIMIT 1";

// Selects the same three columns in the same order as the lookup by hash, because
// read_discussion_with_latest reads both by position. The parameter is hex text here, not a blob.
constexpr std::string_view kDiscussionByParent =
    "SELECT d.hash, d.content, COALESCE((\n"
    "                          SELECT MAX(json_extract(c.content, '$.createdAt'))\n"
    "                            FROM comment c\n"
    "                           WHERE json_extract(c.content, '$.parent.__buf') = lower(hex(d.hash))\n"
    "                      ), 0)\n"
    "                       FROM discussion d\n"
    "                      WHERE json_extract(d.content, '$.parent.__buf') = ?\n"
    "                      LIMIT 1";

// The two-argument max() is SQLite's scalar form, not the aggregate. A discussion created at 100
// with its newest comment at 700 sorts at 700, ahead of one created at 500 without comments, whose
// lmt is 0 and which sorts at 500. EXISTS gives a discussion once even if its members name the uid
// twice, where a plain join with json_each would repeat it.
constexpr std::string_view kDiscussionsOfMember =
    "SELECT d.hash, d.content, COALESCE((\n"
    "                              SELECT MAX(json_extract(c.content, '$.createdAt'))\n"
    "                                FROM comment c\n"
    "                               WHERE json_extract(c.content, '$.parent.__buf') = lower(hex(d.hash))\n"
    "                          ), 0) AS lmt,\n"
    "                          json_extract(w.content, '$.name') AS ws_name\n"
    "                           FROM discussion d\n"
    "                           LEFT JOIN workspace w\n"
    "                             ON lower(hex(w.hash)) = json_extract(d.content, '$.parent.__buf')\n"
    "                          WHERE EXISTS (\n"
    "                              SELECT 1 FROM json_each(d.content, '$.members') m\n"
    "                               WHERE json_extract(m.value, '$.userId.__buf') = ?1\n"
    "                          )\n"
    "                          ORDER BY max(lmt, json_extract(d.content, '$.createdAt')) DESC\n"
    "                          LIMIT ?2 OFFSET ?3";

// The statement above, its rows and their order, read off the member
// table's index: a page costs its own rows, not a walk of every
// discussion's members. Discussions of one sort key come in table order.
constexpr std::string_view kDiscussionsOfMemberIndexed =
    "SELECT d.hash, d.content, COALESCE((\n"
    "                              SELECT MAX(json_extract(c.content, '$.createdAt'))\n"
    "                                FROM comment c\n"
    "                               WHERE json_extract(c.content, '$.parent.__buf') = lower(hex(d.hash))\n"
    "                          ), 0) AS lmt,\n"
    "                          json_extract(w.content, '$.name') AS ws_name\n"
    "                           FROM discussion_member dm\n"
    "                           CROSS JOIN discussion d ON d.rowid = dm.discussion\n"
    "                           LEFT JOIN workspace w\n"
    "                             ON lower(hex(w.hash)) = json_extract(d.content, '$.parent.__buf')\n"
    "                          WHERE dm.uid = ?1\n"
    "                          ORDER BY dm.activity DESC, dm.discussion\n"
    "                          LIMIT ?2 OFFSET ?3";

// Takes the same three parameters and returns the same columns as the member statements, so
// discussion_list can swap one for the other. The LEFT JOIN keeps discussions whose parent is not
// a workspace; their ws_name is NULL.
constexpr std::string_view kDiscussionsUnderParent =
    "SELECT d.hash, d.content, COALESCE((\n"
    "                              SELECT MAX(json_extract(c.content, '$.createdAt'))\n"
    "                                FROM comment c\n"
    "                               WHERE json_extract(c.content, '$.parent.__buf') = lower(hex(d.hash))\n"
    "                          ), 0) AS lmt,\n"
    "                          json_extract(w.content, '$.name') AS ws_name\n"
    "                           FROM discussion d\n"
    "                           LEFT JOIN workspace w\n"
    "                             ON lower(hex(w.hash)) = json_extract(d.content, '$.parent.__buf')\n"
    "                          WHERE json_extract(d.content, '$.parent.__buf') = ?1\n"
    "                          ORDER BY max(lmt, json_extract(d.content, '$.createdAt')) DESC\n"
    "                          LIMIT ?2 OFFSET ?3";

// A discussion row without the workspace column.
std::expected<DiscussionRow, sq::SqlError> read_discussion_with_latest(const sq::Statement& st) {
  // Column 2 can be read as a plain integer, without a NULL case, because both statements that use
  // this reader wrap it in COALESCE(..., 0).
  auto doc = read_doc_row(st);
  if (!doc) return std::unexpected(std::move(doc.error()));
  auto latest = st.integer(2);
  if (!latest) return std::unexpected(std::move(latest.error()));
  return DiscussionRow{std::move(doc->hash), std::move(doc->content), *latest, std::nullopt};
}

// The one discussion a statement finds for the parameter, answered as
// discussion.get and discussion.getByParent do.
void answer_one_discussion(RenderedDb& db, std::string_view method, std::string_view sql, sq::SqlValue param,
                           sdk::Reply reply) {
  const sq::SqlValue params[] = {std::move(param)};
  std::optional<DiscussionRow> row;
  {
    // The lock covers the query alone. The row is moved out of this block, so decoding and
    // replying do not keep other users of the connection waiting.
    std::lock_guard lock(db.lock);
    // The result has two layers: the outer one fails when the statement fails (500), the inner
    // optional is empty when the statement ran but matched nothing (404 below).
    auto found = db.conn.query_first<DiscussionRow>(sql, params, read_discussion_with_latest);
    if (!found) return reply.error_msg(500, fmt::format("{}: {}", method, found.error().message()));
    row = std::move(*found);
  }
  if (!row) return reply.error_msg(404, "Discussion not found");
  auto content = decode_content(row->content);
  if (!content) return reply.error_msg(500, content.error());
  reply.send(discussion_with_latest(std::move(row->hash), std::move(*content), row->latest_message_time));
}

// The options of discussion.list, read from the second argument only.
struct DiscussionListOptions {
  // Keeps its defaults when the arguments carry no options map.
  Paging paging;
  std::optional<std::string> parent;  // hex text
};

// Goes through the whole map, so if "parent" came twice the last byte string would win;
// parent_option in lists.cpp takes the first. A "parent" that is not a byte string is ignored,
// which leaves the membership form in force.
DiscussionListOptions discussion_list_options(std::span<const cbor::Value> args) {
  DiscussionListOptions options;
  // An untouched copy, passed beside the paging being filled in, so that an entry applied earlier
  // cannot change the defaults a later one is given.
  const Paging defaults;
  if (args.size() < 2 || !args[1].is_map()) return options;
  for (const auto& [key, value] : args[1].as_map()) {
    if (apply_paging_entry(key, value, options.paging, defaults)) continue;
    if (key.is_text() && key.as_text() == "parent" && value.is_bytes()) options.parent = hex_encode(value.as_bytes());
  }
  return options;
}

}  // namespace

void profile_get(RenderedDb& db, cbor::Value args, sdk::Reply reply) {
  auto uid = first_bytes_arg(args);
  if (!uid) return reply.error_msg(400, uid.error());
  const sq::SqlValue params[] = {hex_encode(*uid)};
  std::optional<DocRow> row;
  {
    std::lock_guard lock(db.lock);
    auto found = db.conn.query_first<DocRow>(kProfileByUid, params, read_doc_row);
    if (!found) return reply.error_msg(500, fmt::format("profile.get: {}", found.error().message()));
    row = std::move(*found);
  }
  // A missing profile is an ordinary result here and answers null, unlike a missing discussion,
  // which is a 404.
  if (!row) return reply.send(cbor::Value());
  auto content = decode_content(row->content);
  if (!content) return reply.error_msg(500, content.error());
  reply.send(doc_with_hash(std::move(row->hash), std::move(*content)));
}

void profile_list(RenderedDb& db, cbor::Value, sdk::Reply reply) {
  auto rows = read_rows<DocRow>(db, kAllProfiles, {}, read_doc_row);
  if (!rows) return reply.error_msg(500, fmt::format("profile.list: {}", rows.error().message()));
  reply.send(doc_list_from_rows(std::move(*rows)));
}

void discussion_get(RenderedDb& db, cbor::Value args, sdk::Reply reply) {
  auto hash = first_bytes_arg(args);
  if (!hash) return reply.error_msg(400, hash.error());
  // The hash column is compared as a blob. SQLite never treats a text and a blob as equal, so
  // passing hex text here would find nothing.
  answer_one_discussion(db, "discussion.get", kDiscussionByHash, sq::Blob(hash->begin(), hash->end()),
                        std::move(reply));
}

void discussion_get_by_parent(RenderedDb& db, cbor::Value args, sdk::Reply reply) {
  auto parent = first_bytes_arg(args);
  if (!parent) return reply.error_msg(400, parent.error());
  answer_one_discussion(db, "discussion.getByParent", kDiscussionByParent, hex_encode(*parent), std::move(reply));
}

void discussion_list(RenderedDb& db, cbor::Value args, sdk::Reply reply) {
  auto uid = first_bytes_arg(args);
  if (!uid) return reply.error_msg(400, uid.error());
  const DiscussionListOptions options = discussion_list_options(args.as_array());
  // With a parent the membership is not looked at; the uid is still required.
  const std::string_view sql = options.parent ? kDiscussionsUnderParent : kDiscussionsOfMemberIndexed;
  // The first parameter has to follow the same condition as the choice of statement above: ?1 is a
  // parent in one and a uid in the other, and both are hex text, so a mix-up would raise no error
  // and just match the wrong rows. Limit and skip come next as ?2 and ?3 in either case.
  const sq::SqlValue params[] = {options.parent ? *options.parent : hex_encode(*uid),
                                 bound_count(options.paging.limit), bound_count(options.paging.skip)};
  auto rows = read_rows<DiscussionRow>(db, sql, params, read_discussion_row);
  if (!rows) return reply.error_msg(500, fmt::format("discussion.list: {}", rows.error().message()));
  reply.send(discussions_from_rows(std::move(*rows)));
}

// The view refers to a constant with static storage, so callers may keep it as long as they like.
std::string_view discussions_of_member_by_walk() { return kDiscussionsOfMember; }

// The handlers spell their method names again in their error texts, such as "profile.list: ...",
// so renaming a method means changing both places.
void register_profile_and_discussion_methods(sdk::Server& server, const std::shared_ptr<RenderedDb>& db) {
  register_query(server, "profile.get", db, profile_get);
  register_query(server, "profile.list", db, profile_list);
  register_query(server, "discussion.list", db, discussion_list);
  register_query(server, "discussion.get", db, discussion_get);
  register_query(server, "discussion.getByParent", db, discussion_get_by_parent);
}

}  // namespace ostrel_backend

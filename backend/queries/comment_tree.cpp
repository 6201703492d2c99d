/*
 * Answers one page of comments as a single SQL statement whose shape depends on the arguments. The
 * second argument is read into options first, because a parent option helps choose the level when
 * the first argument is null or absent. The level then fixes both the statement text and the
 * parameters that must line up with its placeholders. The page size and offset are bound, the rows
 * are read under the connection's lock, and the reply is built from them afterwards.
 */
#include "backend/queries/comment_tree.h"

#include <fmt/format.h>

namespace ostrel_backend {

namespace {

// The first {} takes the extra time conditions and the second the sort direction, in all three
// texts. Here ?1 is the hex text of the answered comment's hash, so the limit and offset are ?2
// and ?3.
constexpr std::string_view kReplies =
    "SELECT hash, content FROM comment\n"
    "                              WHERE json_extract(content, '$.replyTo.__buf') = ?1{}\n"
    "                              ORDER BY json_extract(content, '$.createdAt') {}\n"
    "                              LIMIT ?2 OFFSET ?3";

// No hash is bound at this level, so the limit and offset move up to ?1 and ?2.
constexpr std::string_view kRootLevel =
    "SELECT hash, content FROM comment\n"
    "                              WHERE json_extract(content, '$.replyTo') IS NULL\n"
    "                                AND json_extract(content, '$.parent') IS NULL{}\n"
    "                              ORDER BY json_extract(content, '$.createdAt') {}\n"
    "                              LIMIT ?1 OFFSET ?2";

// A discussion's own comments: its children that answer no other comment,
// each with the number of replies it has (so a page can say so without a
// request per comment). The parent equality and the creation-time order
// are the two keys of idx_comment_parent_created, so a page reads only its
// rows; each count is a lookup in idx_comment_replyto_created.
constexpr std::string_view kUnderParent =
    "SELECT c.hash, c.content,\n"
    "                                     (SELECT count(*) FROM comment r\n"
    "                                       WHERE json_extract(r.content, '$.replyTo.__buf') = lower(hex(c.hash)))\n"
    "                                FROM comment c\n"
    "                              WHERE json_extract(content, '$.parent.__buf') = ?1\n"
    "                                AND json_extract(content, '$.replyTo') IS NULL{}\n"
    "                              ORDER BY json_extract(content, '$.createdAt') {}\n"
    "                              LIMIT ?2 OFFSET ?3";

// Ignores ASCII case, so "ASC" and "Asc" match. The size test comes first and keeps the indexing
// below within the text; "ascending" fails it and so sorts descending.
bool is_asc(const std::string& text) {
  if (text.size() != 3) return false;
  constexpr std::string_view kAsc = "asc";
  for (std::size_t i = 0; i < 3; ++i) {
    const char c = text[i];
    const char lower = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    if (lower != kAsc[i]) return false;
  }
  return true;
}

// A bound entry: an integer within the signed 64-bit range sets it, any
// other integer clears it; other kinds leave it.
void apply_bound(const cbor::Value& value, std::optional<std::int64_t>& bound) {
  if (!value.is_integer()) return;
  // An integer outside the range gives an empty optional, which also removes a bound set by an
  // earlier entry: "before" 5 followed by "before" 2^63 leaves no upper bound.
  bound = value.if_i64();
}

}  // namespace

CommentTreeOptions comment_tree_options(const cbor::Value& value) {
  CommentTreeOptions options;
  // Copied before the loop changes options.paging, so that an out-of-range limit falls back to
  // this method's 100, not to Paging's own 50 or to an earlier entry's value.
  const Paging defaults = options.paging;
  const cbor::Map* map = value.if_map();
  if (map == nullptr) return options;
  for (const auto& [key, entry] : *map) {
    if (apply_paging_entry(key, entry, options.paging, defaults)) continue;
    if (!key.is_text()) continue;
    const std::string& name = key.as_text();
    if (name == "before") {
      apply_bound(entry, options.before);
    } else if (name == "after") {
      apply_bound(entry, options.after);
    } else if (name == "sortOrder" && entry.is_text()) {
      options.ascending = is_asc(entry.as_text());
    } else if (name == "parent" && entry.is_bytes()) {
      // A null parent is not a byte string and is passed over, so with no first argument such a
      // call lists the root level.
      options.parent = entry.as_bytes();
    }
  }
  return options;
}

std::string comment_tree_sql(CommentLevel level, const CommentTreeOptions& options) {
  std::string extra;
  // Both bounds are exclusive: before 200 and after 100 list creation times 101 to 199 when these
  // are whole numbers. The leading space and AND let each condition follow the WHERE clause
  // directly.
  if (options.before) extra += fmt::format(" AND json_extract(content, '$.createdAt') < {}", *options.before);
  if (options.after) extra += fmt::format(" AND json_extract(content, '$.createdAt') > {}", *options.after);
  const std::string_view direction = options.ascending ? "ASC" : "DESC";
  std::string_view text = kRootLevel;
  if (level == CommentLevel::Replies) text = kReplies;
  if (level == CommentLevel::UnderParent) text = kUnderParent;
  return fmt::format(fmt::runtime(text), extra, direction);
}

void comment_tree(RenderedDb& db, cbor::Value args, sdk::Reply reply) {
  auto list = args_array(args);
  if (!list) return reply.error_msg(400, list.error());
  // A missing argument reads as null. This has to be a named object because the references below
  // may bind to it and are used after their own statements.
  const cbor::Value null;
  const cbor::Value& first = list->empty() ? null : (*list)[0];
  const cbor::Value& second = list->size() < 2 ? null : (*list)[1];
  const CommentTreeOptions options = comment_tree_options(second);

  CommentLevel level = CommentLevel::Root;
  std::vector<sq::SqlValue> params;
  if (first.is_bytes()) {
    // Replies are found by their replyTo alone; a parent option is ignored.
    level = CommentLevel::Replies;
    params.emplace_back(hex_encode(first.as_bytes()));
  } else if (!first.is_null()) {
    return reply.error_msg(500, "first arg must be bytes or null");
  } else if (options.parent) {
    level = CommentLevel::UnderParent;
    params.emplace_back(hex_encode(*options.parent));
  }
  // The order must match the placeholders: the hash if the level has one, then limit, then skip.
  // For a discussion with limit 10 and skip 20 the values are the hash text, 10 and 20.
  params.push_back(bound_count(options.paging.limit));
  params.push_back(bound_count(options.paging.skip));

  const std::string sql = comment_tree_sql(level, options);
  // Only this level selects a third column, the reply count, so it needs its own row type and
  // reader; the other two select just hash and content.
  if (level == CommentLevel::UnderParent) {
    auto rows = read_rows<CommentRow>(db, sql, params, read_comment_row);
    if (!rows) return reply.error_msg(500, fmt::format("comment.tree: {}", rows.error().message()));
    return reply.send(comments_from_rows(std::move(*rows)));
  }
  auto rows = read_rows<DocRow>(db, sql, params, read_doc_row);
  if (!rows) return reply.error_msg(500, fmt::format("comment.tree: {}", rows.error().message()));
  reply.send(docs_from_rows(std::move(*rows)));
}

}  // namespace ostrel_backend

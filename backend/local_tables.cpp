#include "backend/local_tables.h"

#include <mutex>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "backend/render.h"
#include "backend/search/search.h"
#include "common/log.h"
#include "document-store/operators.h"

namespace ostrel_backend {

namespace ds = document_store;
namespace sq = document_store::sqlite;
using ds::render_sqlite::RenderedDb;
using ds::render_sqlite::table_ident;

const std::vector<std::string_view>& rendered_table_types() {
  static const std::vector<std::string_view> kTypes = {
      "profile",  "discussion", "comment",    "channel",         "videoPost", "card",      "album",
      "playlist", "presentation", "invite",   "subscription",    "workspace", "workspacePublic",
      "appState", "hostState",  "forumPost",  "forumComment",    "forumFollow", "forumStatement"};
  return kTypes;
}

namespace {

// Group 1: the rendered tables in the table renderer's own shape.
void ensure_rendered_tables(RenderedDb& db) {
  std::lock_guard lock(db.lock);
  for (std::string_view type : rendered_table_types()) {
    const std::string ident = table_ident(type);
    const std::string sql = fmt::format(
        "CREATE TABLE IF NOT EXISTS {} (hash BLOB PRIMARY KEY, uid BLOB, luid BLOB, parent BLOB, "
        "createdAt INTEGER, updatedAt INTEGER, content TEXT NOT NULL)",
        ident);
    if (auto done = db.conn.execute_batch(sql); !done) {
      common::logf("ensure_rendered_tables({}): {}", ident, done.error().message());
    }
  }
}

// Group 3: the flat readCursor table; true when an older generic-shaped
// table was dropped, whose rows the caller must bring back.
bool ensure_flat_read_cursor(RenderedDb& db) {
  std::lock_guard lock(db.lock);
  bool dropped = false;
  auto generic = db.conn.query_first<int>("SELECT 1 FROM pragma_table_info('readCursor') WHERE name = 'content'", {},
                                          [](const sq::Statement&) -> std::expected<int, sq::SqlError> { return 1; });
  if (generic && generic->has_value()) {
    common::log_line("[render] readCursor table in generic shape — dropping for flat re-render");
    if (auto done = db.conn.execute_batch("DROP TABLE readCursor;"); !done) {
      common::logf("[render] drop readCursor: {}", done.error().message());
    } else {
      dropped = true;
    }
  }
  auto created = db.conn.execute_batch(render::kReadCursorTableSql);
  if (!created) {
    common::logf("[render] create flat readCursor: {}", created.error().message());
    return false;
  }
  return dropped;
}

// The rows the dropped table held, rendered again from the store's current
// cursor documents; the store is read without the connection's lock.
void refill_read_cursors(RenderedDb& db, const ds::DocumentStore& store) {
  auto cursors = store.find(ds::Filter().eq("_type", common::cbor::Value("readCursor")));
  if (!cursors) {
    common::logf("[render] refill readCursor: {}", cursors.error().message());
    return;
  }
  std::size_t refilled = 0;
  for (const auto& [hash, stored] : *cursors) {
    auto content = store.render_for(hash);
    if (!content) {
      common::logf("[render] refill readCursor: {}", content.error().message());
      continue;
    }
    if (!*content) continue;
    if (auto written = render::render_read_cursor(db, hash, **content); !written) {
      common::logf("[render] refill readCursor: {}", written.error());
      continue;
    }
    ++refilled;
  }
  common::logf("[render] refilled {} readCursor rows", refilled);
}


// Group 5: the indexes of the list queries. Besides the comment and
// video-post ones, four carry the other JSON filters, orders and joins of
// the document queries, so that a page reads its own rows and not the
// table: the workspace join by hex hash, the discussions under a parent,
// the channels by creation time and the root-level comments.
void ensure_list_indexes(RenderedDb& db) {
  struct ListIndex {
    std::string_view name;
    std::string_view table;
    std::string_view keys;
    std::string_view where = {};
  };
  static const ListIndex kIndexes[] = {
      {"idx_comment_parent_created", "comment",
       "json_extract(content, '$.parent.__buf'), json_extract(content, '$.createdAt')"},
      {"idx_comment_replyto_created", "comment",
       "json_extract(content, '$.replyTo.__buf'), json_extract(content, '$.createdAt')"},
      {"idx_videopost_parent_created", "videoPost",
       "json_extract(content, '$.parent.__buf'), json_extract(content, '$.createdAt')"},
      {"idx_workspace_hash_hex", "workspace", "lower(hex(hash))"},
      {"idx_discussion_parent", "discussion", "json_extract(content, '$.parent.__buf')"},
      {"idx_channel_created", "channel", "json_extract(content, '$.createdAt')"},
      {"idx_comment_root_created", "comment", "json_extract(content, '$.createdAt')",
       "json_extract(content, '$.replyTo') IS NULL AND json_extract(content, '$.parent') IS NULL"},
  };
  std::lock_guard lock(db.lock);
  for (const ListIndex& index : kIndexes) {
    std::string sql = fmt::format("CREATE INDEX IF NOT EXISTS {} ON {}({})", index.name, table_ident(index.table),
                                  index.keys);
    if (!index.where.empty()) sql += fmt::format(" WHERE {}", index.where);
    if (auto done = db.conn.execute_batch(sql); !done) {
      common::logf("create {}: {}", index.name, done.error().message());
    }
  }
}

// Group 6: saved playback positions.
void ensure_video_progress(RenderedDb& db) {
  std::lock_guard lock(db.lock);
  auto done = db.conn.execute(
      "CREATE TABLE IF NOT EXISTS video_progress (hash TEXT PRIMARY KEY, progress REAL NOT NULL, duration REAL, "
      "updatedAt INTEGER)");
  if (!done) common::logf("ensure video_progress: {}", done.error().message());
}

// Group 7: the members of each discussion with its sort key, the newer of
// its newest comment's time and its own createdAt (NULL without one), so
// that a member's discussions come off an index in the list's order
// instead of from a walk of every discussion's members. Triggers on the
// discussion and comment tables keep it as the rendered rows change, in
// the same transaction; a table made here is filled from the rows there.
constexpr std::string_view kActivityOfD =
    "max(COALESCE((SELECT MAX(json_extract(c.content, '$.createdAt')) FROM comment c "
    "WHERE json_extract(c.content, '$.parent.__buf') = lower(hex(d.hash))), 0), "
    "json_extract(d.content, '$.createdAt'))";

// The member rows of the discussions `where` picks (as d). Only an object
// member can name a userId: the list's own filter reads nothing else.
std::string members_insert(std::string_view where) {
  return fmt::format(
      "INSERT OR IGNORE INTO discussion_member (discussion, uid, activity) "
      "SELECT d.rowid, json_extract(m.value, '$.userId.__buf'), {} "
      "FROM discussion d, json_each(d.content, '$.members') m "
      "WHERE {} AND m.type = 'object' AND json_extract(m.value, '$.userId.__buf') IS NOT NULL;",
      kActivityOfD, where);
}

// The sort key of the discussion a comment's parent reference names.
std::string activity_refresh(std::string_view row) {
  const std::string parent = fmt::format("json_extract({}.content, '$.parent.__buf')", row);
  return fmt::format(
      "UPDATE discussion_member SET activity = (SELECT {0} FROM discussion d WHERE d.rowid = discussion_member.discussion) "
      "WHERE discussion IN (SELECT rowid FROM discussion WHERE hash = unhex({1}) AND lower(hex(hash)) = {1});",
      kActivityOfD, parent);
}

void ensure_discussion_members(RenderedDb& db) {
  std::lock_guard lock(db.lock);
  auto existing = db.conn.query_first<int>(
      "SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = 'discussion_member'", {},
      [](const sq::Statement&) -> std::expected<int, sq::SqlError> { return 1; });
  if (!existing) {
    common::logf("ensure discussion_member: {}", existing.error().message());
    return;
  }
  if (existing->has_value()) return;
  const std::string sql = fmt::format(
      "BEGIN IMMEDIATE;"
      "CREATE TABLE discussion_member (discussion INTEGER NOT NULL, uid NOT NULL, activity, "
      "PRIMARY KEY (discussion, uid)) WITHOUT ROWID;"
      "CREATE INDEX discussion_member_by_uid ON discussion_member(uid, activity DESC);"
      "CREATE TRIGGER discussion_member_insert AFTER INSERT ON discussion BEGIN {0} END;"
      "CREATE TRIGGER discussion_member_update AFTER UPDATE ON discussion BEGIN "
      "DELETE FROM discussion_member WHERE discussion = OLD.rowid; {1} END;"
      "CREATE TRIGGER discussion_member_delete AFTER DELETE ON discussion BEGIN "
      "DELETE FROM discussion_member WHERE discussion = OLD.rowid; END;"
      "CREATE TRIGGER discussion_activity_comment_insert AFTER INSERT ON comment BEGIN {2} END;"
      "CREATE TRIGGER discussion_activity_comment_update AFTER UPDATE ON comment "
      "WHEN json_extract(OLD.content, '$.parent.__buf') IS NOT json_extract(NEW.content, '$.parent.__buf') "
      "OR json_extract(OLD.content, '$.createdAt') IS NOT json_extract(NEW.content, '$.createdAt') BEGIN {3} {2} END;"
      "CREATE TRIGGER discussion_activity_comment_delete AFTER DELETE ON comment BEGIN {3} END;"
      "{4}"
      "COMMIT;",
      members_insert("d.rowid = NEW.rowid"), members_insert("d.rowid = NEW.rowid"), activity_refresh("NEW"),
      activity_refresh("OLD"), members_insert("1"));
  if (auto done = db.conn.execute_batch(sql); !done) {
    common::logf("ensure discussion_member: {}", done.error().message());
    (void)db.conn.execute_batch("ROLLBACK");
  }
}

}  // namespace

void ensure_local_tables(RenderedDb& db, const ds::DocumentStore& store) {
  ensure_rendered_tables(db);
  if (ensure_flat_read_cursor(db)) refill_read_cursors(db, store);
  search::ensure_doc_fts(db);
  ensure_list_indexes(db);
  ensure_video_progress(db);
  ensure_discussion_members(db);
}

}  // namespace ostrel_backend

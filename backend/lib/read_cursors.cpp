/*
 * Answers an identity's read-cursor calls: two of them read the rendered readCursor table, while
 * marking goes through the document store. Because a stored cursor may not have its row yet, a
 * mark merges the rows it reads with what RecentMarks remembers, then either creates a cursor or
 * raises the existing ones. Calls run as separate tasks, so marks can overlap, and the RecentMarks
 * mutex makes the check and the write one step.
 */
#include "backend/lib/read_cursors.h"

#include <vector>

#include <fmt/format.h>

#include "app-base/tasks.h"
#include "backend/queries/conventions.h"
#include "backend/render.h"
#include "backend/rows.h"

namespace ostrel_backend::read_cursors {

namespace {

namespace ds = document_store;
using ds::render_sqlite::RenderedDb;

struct CursorRow {
  cbor::Bytes hash;
  // Filled by list alone; the other queries already fix the discussion in their WHERE clause and
  // leave this empty.
  cbor::Bytes discussion;
  std::int64_t last_read = 0;
};

// SQLite never treats a blob as equal to text, so uid and discussion hash are bound as raw bytes
// here and not as hex.
sq::Blob blob(const cbor::Bytes& bytes) { return sq::Blob(bytes.begin(), bytes.end()); }

// Depends on the column order hash, lastReadTime, which the queries of get and mark share; a
// change to either SELECT must keep it.
std::expected<CursorRow, sq::SqlError> read_hash_and_time(const sq::Statement& st) {
  auto hash = st.blob(0);
  if (!hash) return std::unexpected(std::move(hash.error()));
  auto time = st.integer(1);
  if (!time) return std::unexpected(std::move(time.error()));
  return CursorRow{cbor::Bytes(hash->begin(), hash->end()), {}, *time};
}

// There is no LIMIT, unlike the query in get, because mark has to bring every cursor of the pair
// up to the same time.
constexpr std::string_view kOwnCursors =
    "SELECT hash, lastReadTime FROM readCursor\n"
    "                      WHERE uid = ?1 AND discussionHash = ?2\n"
    "                      ORDER BY lastReadTime DESC";

void list(RenderedDb& db, const cbor::Value& args, sdk::Reply reply) {
  auto uid = first_bytes_arg(args);
  if (!uid) return reply.error_msg(400, uid.error());
  const sq::SqlValue params[] = {blob(*uid)};
  // With a lone MAX(), SQLite takes the bare hash column from the row that holds the maximum. Two
  // cursors of one discussion, (h1, 10) and (h2, 30), therefore come back as the single row h2,
  // 30.
  auto rows = read_rows<CursorRow>(
      db,
      "SELECT hash, discussionHash, MAX(lastReadTime)\n"
      "                       FROM readCursor WHERE uid = ?\n"
      "                      GROUP BY discussionHash",
      params, [](const sq::Statement& st) -> std::expected<CursorRow, sq::SqlError> {
        auto hash = st.blob(0);
        if (!hash) return std::unexpected(std::move(hash.error()));
        auto discussion = st.blob(1);
        if (!discussion) return std::unexpected(std::move(discussion.error()));
        auto time = st.integer(2);
        if (!time) return std::unexpected(std::move(time.error()));
        return CursorRow{cbor::Bytes(hash->begin(), hash->end()), cbor::Bytes(discussion->begin(), discussion->end()),
                         *time};
      });
  if (!rows) return reply.error_msg(500, fmt::format("readCursor.list: {}", rows.error().message()));
  cbor::Array out;
  for (CursorRow& row : *rows) {
    out.push_back(cbor::Map{{"hash", std::move(row.hash)},
                            {"discussionHash", std::move(row.discussion)},
                            {"lastReadTime", row.last_read}});
  }
  reply.send(std::move(out));
}

void get(RenderedDb& db, const cbor::Value& args, sdk::Reply reply) {
  auto pair = two_byte_args(args);
  if (!pair) return reply.error_msg(400, pair.error());
  const sq::SqlValue params[] = {blob(pair->first), blob(pair->second)};
  auto rows = read_rows<CursorRow>(db,
                                   "SELECT hash, lastReadTime FROM readCursor\n"
                                   "                      WHERE uid = ?1 AND discussionHash = ?2\n"
                                   "                      ORDER BY lastReadTime DESC LIMIT 1",
                                   params, read_hash_and_time);
  if (!rows) return reply.error_msg(500, fmt::format("readCursor.get: {}", rows.error().message()));
  // No cursor is not an error: the answer is time 0, and the absent hash tells it apart from a
  // stored cursor.
  if (rows->empty()) return reply.send(cbor::Map{{"lastReadTime", 0}});
  reply.send(cbor::Map{{"hash", std::move(rows->front().hash)}, {"lastReadTime", rows->front().last_read}});
}

// Moves the cursor of a discussion forward, never back, and answers with the time that then holds,
// which may be later than the one asked for.
void mark(RenderedDb& db, ds::DocumentStore& store, app_base::SignalBus& bus, RecentMarks& recent,
          const cbor::Value& args, sdk::Reply reply) {
  auto pair = two_byte_args(args);
  if (!pair) return reply.error_msg(400, pair.error());
  const cbor::Array& list = args.as_array();
  constexpr std::string_view kExpectedTime = "expected time as third arg";
  if (list.size() < 3) return reply.error_msg(400, kExpectedTime);
  std::int64_t time = 0;
  if (list[2].is_integer()) {
    // An integer that does not fit 64 signed bits counts as 0, which cannot lower a cursor already
    // at 0 or later.
    time = list[2].if_i64().value_or(0);
  } else if (list[2].is_float()) {
    time = saturating_i64(list[2].as_float());
  } else {
    return reply.error_msg(400, kExpectedTime);
  }
  const auto& [uid, discussion] = *pair;
  const std::pair<std::string, std::string> key{hex_encode(uid), hex_encode(discussion)};

  // Held until the answer: if it were released between the lookup and the insert, two first marks
  // of a discussion could both find nothing and create two cursors.
  std::lock_guard marks_lock(recent.mutex);
  const sq::SqlValue params[] = {blob(uid), blob(discussion)};
  auto rows = read_rows<CursorRow>(db, kOwnCursors, params, read_hash_and_time);
  if (!rows) return reply.error_msg(500, fmt::format("readCursor.mark: {}", rows.error().message()));
  // A remembered cursor joins the rows only when its hash is not among them, so a rendered cursor
  // is not edited twice.
  if (auto it = recent.marks.find(key); it != recent.marks.end()) {
    bool listed = false;
    for (const CursorRow& row : *rows) listed = listed || row.hash == it->second.first;
    if (!listed) rows->push_back(CursorRow{it->second.first, {}, it->second.second});
  }

  if (rows->empty()) {
    cbor::Map content{{"uid", uid},
                      {"discussionHash", discussion},
                      {"lastReadTime", time},
                      {"share", cbor::Map{{"self", true}}},
                      {"write", cbor::Map{{"*", "uid"}}}};
    auto hash = store.insert("readCursor", ds::Document(cbor::Value(std::move(content))), uid);
    if (!hash) return reply.error_msg(500, fmt::format("readCursor.mark: {}", hash.error().message()));
    // Remembered at once, so that the next mark raises this document even if its row is still to
    // be rendered.
    recent.marks[key] = {cbor::Bytes(hash->bytes().begin(), hash->bytes().end()), time};
    bus.emit("peer.notify", cbor::Array{});
    return reply.send(cbor::Map{{"lastReadTime", time}});
  }
  // The rows are sorted, but a remembered cursor is appended at the end and may be the newest, so
  // the front alone does not give the maximum.
  std::int64_t max = rows->front().last_read;
  for (const CursorRow& row : *rows) max = std::max(max, row.last_read);
  // Nothing newer was asked for, so only the cursors that lag are raised. With cursors at 50 and
  // 30, a mark of 40 lifts the second to 50 and answers 50.
  if (max >= time) {
    for (const CursorRow& row : *rows) {
      if (row.last_read < max) (void)set_last_read_time(store, uid, row.hash, max);
    }
    return reply.send(cbor::Map{{"lastReadTime", max}});
  }
  bool all = true;
  // The call stands before "&& all" so that each cursor is still tried after one has failed; the
  // other way round, the first failure would skip the rest.
  for (const CursorRow& row : *rows) all = set_last_read_time(store, uid, row.hash, time) && all;
  if (!all) return reply.error_msg(500, "readCursor.mark: edit failed");
  recent.marks[key] = {rows->front().hash, time};
  bus.emit("peer.notify", cbor::Array{});
  reply.send(cbor::Map{{"lastReadTime", time}});
}

}  // namespace

void register_endpoints(sdk::Server& server, std::shared_ptr<RenderedDb> db, std::shared_ptr<ds::DocumentStore> store,
                        std::shared_ptr<app_base::SignalBus> bus) {
  server.register_method("readCursor.list", [db](cbor::Value args, sdk::Reply reply) {
    app_base::spawn_task([db, args = std::move(args), reply = std::move(reply)]() mutable {
      list(*db, args, std::move(reply));
    });
  });
  server.register_method("readCursor.get", [db](cbor::Value args, sdk::Reply reply) {
    app_base::spawn_task([db, args = std::move(args), reply = std::move(reply)]() mutable {
      get(*db, args, std::move(reply));
    });
  });
  // One instance is shared by all mark tasks of this registration; a fresh one for each call would
  // neither remember nor exclude anything.
  auto recent = std::make_shared<RecentMarks>();
  server.register_method("readCursor.mark", [db, store, bus, recent](cbor::Value args, sdk::Reply reply) {
    app_base::spawn_task([db, store, bus, recent, args = std::move(args), reply = std::move(reply)]() mutable {
      mark(*db, *store, *bus, *recent, args, std::move(reply));
    });
  });
}

}  // namespace ostrel_backend::read_cursors

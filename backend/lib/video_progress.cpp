/*
 * Keeps a playback position for each media file in the video_progress table and lists the
 * positions with the post or comment each file belongs to. Setting a position overwrites the
 * file's single row, and listing reads the newest rows, then looks up the source of each by its
 * hash text. The handlers use the connection directly, so each takes the database lock itself and
 * answers only after releasing it.
 */
#include "backend/lib/video_progress.h"

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "app-base/tasks.h"

namespace ostrel_backend::video_progress {

namespace {

using document_store::render_sqlite::table_ident;

constexpr std::string_view kExpectedSet = "expected [hashHex: string, progress: number, opts?]";
constexpr std::string_view kProgressNumber = "progress must be a number";
constexpr std::int64_t kDefaultLimit = 20;

// A CBOR number as a double; every integer a CBOR item carries (up to 128
// bits) lies within the doubles, so the conversion rounds to the nearest.
std::optional<double> number(const cbor::Value& value) {
  if (value.is_float()) return value.as_float();
  if (value.is_integer()) return static_cast<double>(value.as_integer());
  return std::nullopt;
}

std::int64_t now_ms() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  // A clock set before 1970 counts as 0, so no negative time is stored.
  if (since.count() < 0) return 0;
  return std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
}

// The first "limit" entry of a leading options map that holds a number,
// truncated toward zero; 20 without one. A negative limit lists every row.
std::int64_t list_limit(const cbor::Value& args) {
  const cbor::Array* list = args.if_array();
  if (list == nullptr || list->empty() || !list->front().is_map()) return kDefaultLimit;
  for (const auto& [key, value] : list->front().as_map()) {
    // An unusable entry does not end the search: a "limit" holding the text "5" followed by one
    // holding 7 gives 7.
    if (!key.is_text() || key.as_text() != "limit") continue;
    if (auto n = number(value)) return saturating_i64(*n);
  }
  return kDefaultLimit;
}

// Duration and update time may be NULL in the table, so they stay optional and a NULL is not
// mistaken for 0.
struct ProgressRow {
  std::string hash;
  double progress = 0;
  std::optional<double> duration;
  std::optional<std::int64_t> updated_at;
};

// Reads by position: hash, progress, duration, updatedAt. The SELECT in list must keep this order.
std::expected<ProgressRow, sq::SqlError> read_progress_row(const sq::Statement& st) {
  auto hash = st.text(0);
  if (!hash) return std::unexpected(std::move(hash.error()));
  auto progress = st.real(1);
  if (!progress) return std::unexpected(std::move(progress.error()));
  auto duration = st.optional_real(2);
  if (!duration) return std::unexpected(std::move(duration.error()));
  auto updated_at = st.optional_integer(3);
  if (!updated_at) return std::unexpected(std::move(updated_at.error()));
  return ProgressRow{std::move(*hash), *progress, *duration, *updated_at};
}

// The video post or comment attachment that holds a file.
struct Source {
  sq::Blob parent;
  std::optional<std::string> name;
  std::string type;  // "video" or "audio"
  std::string_view parent_type;
};

// Looks among the video posts first and searches the comments only when no post holds the file, so
// a post wins when both do. The caller must already hold the database lock, as none is taken here.
// An empty optional means that neither holds it, which is not an error.
std::expected<std::optional<Source>, sq::SqlError> find_source(sq::Connection& conn, const std::string& hash) {
  const sq::SqlValue params[] = {hash};
  const std::string post_sql = fmt::format(
      "SELECT hash, json_extract(content, '$.title') FROM \"{}\"\n"
      "                                  WHERE json_extract(content, '$.videoFile.hash.__buf') = ?1 LIMIT 1",
      table_ident("videoPost"));
  auto post = conn.query_first<Source>(post_sql, params, [](const sq::Statement& st) -> std::expected<Source, sq::SqlError> {
    auto parent = st.blob(0);
    if (!parent) return std::unexpected(std::move(parent.error()));
    // A post without a title still counts as the source; it only goes unnamed.
    auto title = st.optional_text(1);
    if (!title) return std::unexpected(std::move(title.error()));
    return Source{std::move(*parent), std::move(*title), "video", "videoPost"};
  });
  if (!post) return std::unexpected(std::move(post.error()));
  if (*post) return post;

  // EXISTS picks a comment with the file among its attachments, and the two subqueries then fetch
  // the name and type from the matching attachment, not simply from the first one. All of them
  // reuse ?1, so a single bound value is enough.
  const std::string comment_sql = fmt::format(
      "SELECT c.hash,\n"
      "       (SELECT json_extract(f.value, '$.name') FROM json_each(json_extract(c.content, '$.files')) f\n"
      "         WHERE json_extract(f.value, '$.hash.__buf') = ?1 LIMIT 1),\n"
      "       (SELECT json_extract(f.value, '$.type') FROM json_each(json_extract(c.content, '$.files')) f\n"
      "         WHERE json_extract(f.value, '$.hash.__buf') = ?1 LIMIT 1)\n"
      "  FROM \"{}\" c\n"
      " WHERE EXISTS (SELECT 1 FROM json_each(json_extract(c.content, '$.files')) f\n"
      "                WHERE json_extract(f.value, '$.hash.__buf') = ?1)\n"
      " LIMIT 1",
      table_ident("comment"));
  return conn.query_first<Source>(comment_sql, params, [](const sq::Statement& st) -> std::expected<Source, sq::SqlError> {
    auto parent = st.blob(0);
    if (!parent) return std::unexpected(std::move(parent.error()));
    auto name = st.optional_text(1);
    if (!name) return std::unexpected(std::move(name.error()));
    auto type = st.optional_text(2);
    if (!type) return std::unexpected(std::move(type.error()));
    // Anything but an "audio/" type counts as video, a missing type included: "audio/mpeg" gives
    // "audio", while "video/mp4" or NULL gives "video".
    const bool audio = *type && (*type)->starts_with("audio/");
    return Source{std::move(*parent), std::move(*name), audio ? "audio" : "video", "comment"};
  });
}

// Absent values are left out of the map instead of being sent as null, and without a source all
// four source keys are missing.
cbor::Value entry(ProgressRow row, std::optional<Source> source) {
  cbor::Map out{{"hash", std::move(row.hash)}, {"progress", row.progress}};
  if (row.duration) out.emplace_back("duration", *row.duration);
  if (row.updated_at) out.emplace_back("updatedAt", *row.updated_at);
  if (source) {
    if (source->name) out.emplace_back("name", std::move(*source->name));
    out.emplace_back("type", std::move(source->type));
    out.emplace_back("parentHash", hex_encode(source->parent));
    out.emplace_back("parentType", std::string(source->parent_type));
  }
  return out;
}

}  // namespace

void set(RenderedDb& db, cbor::Value args, sdk::Reply reply) {
  auto list = args_array(args);
  if (!list) return reply.error_msg(400, list.error());
  if (list->empty() || !(*list)[0].is_text()) return reply.error_msg(400, std::string(kExpectedSet));
  // A missing second argument and one that is no number both end up empty here and get the same
  // 400 answer.
  const std::optional<double> progress = list->size() < 2 ? std::nullopt : number((*list)[1]);
  if (!progress) return reply.error_msg(400, std::string(kProgressNumber));
  std::optional<double> duration;
  if (list->size() > 2 && (*list)[2].is_map()) duration = video_progress_duration((*list)[2].as_map());

  // Without a duration, NULL is bound, and since the update writes every column, it clears a
  // duration that an earlier call stored.
  const sq::SqlValue params[] = {(*list)[0].as_text(), *progress,
                                 duration ? sq::SqlValue(*duration) : sq::SqlValue(sq::Null{}), now_ms()};
  std::expected<int, sq::SqlError> done;
  {
    std::lock_guard lock(db.lock);
    // The upsert relies on hash being the primary key: the first set of a file inserts its row,
    // and later ones replace the values in place, so a file never has two positions.
    done = db.conn.execute(
        "INSERT INTO video_progress (hash, progress, duration, updatedAt)\n"
        "                     VALUES (?1, ?2, ?3, ?4)\n"
        "                     ON CONFLICT(hash) DO UPDATE SET progress = ?2, duration = ?3, updatedAt = ?4",
        params);
  }
  if (!done) return reply.error_msg(500, fmt::format("video.progress.set: {}", done.error().message()));
  reply.send(cbor::Value());
}

void get(RenderedDb& db, cbor::Value args, sdk::Reply reply) {
  auto list = args_array(args);
  if (!list) return reply.error_msg(400, list.error());
  if (list->empty() || !(*list)[0].is_text()) return reply.error_msg(400, "expected [hashHex: string]");
  const sq::SqlValue params[] = {(*list)[0].as_text()};
  std::expected<std::optional<double>, sq::SqlError> progress;
  {
    std::lock_guard lock(db.lock);
    progress = db.conn.query_first<double>("SELECT progress FROM video_progress WHERE hash = ?1 LIMIT 1", params,
                                           [](const sq::Statement& st) { return st.real(0); });
  }
  if (!progress) return reply.error_msg(500, fmt::format("video.progress.get: {}", progress.error().message()));
  // A file that was never set and one stored at 0 give the same answer.
  reply.send(cbor::Value(progress->value_or(0.0)));
}

void list(RenderedDb& db, cbor::Value args, sdk::Reply reply) {
  const sq::SqlValue params[] = {list_limit(args)};
  cbor::Array out;
  // Carries an error out of the locked block, so that the reply is sent once the lock is released.
  std::optional<sq::SqlError> failed;
  {
    // One hold for the main query and every lookup: the names come from the
    // same state as the positions.
    std::lock_guard lock(db.lock);
    // A file set back to 0 drops out of the list, though its row stays in the table.
    auto rows = db.conn.query<ProgressRow>(
        "SELECT hash, progress, duration, updatedAt FROM video_progress\n"
        "                              WHERE progress > 0 ORDER BY updatedAt DESC LIMIT ?1",
        params, read_progress_row);
    if (!rows) {
      failed = std::move(rows.error());
    } else {
      for (ProgressRow& row : *rows) {
        // The stored hash is compared as text with the hex in the content, so a hash sent in
        // another spelling finds no source, and its entry is listed without one.
        auto source = find_source(db.conn, row.hash);
        if (!source) {
          failed = std::move(source.error());
          // One failed lookup fails the whole call: the entries gathered so far are dropped and a
          // 500 is sent.
          break;
        }
        // The row is moved from here, so its hash must be looked up before this line.
        out.push_back(entry(std::move(row), std::move(*source)));
      }
    }
  }
  if (failed) return reply.error_msg(500, fmt::format("video.progress.list: {}", failed->message()));
  reply.send(std::move(out));
}

void register_endpoints(sdk::Server& server, const std::shared_ptr<RenderedDb>& db) {
  register_query(server, "video.progress.get", db, get);
  register_query(server, "video.progress.set", db, set);
  register_query(server, "video.progress.list", db, list);
}

}  // namespace ostrel_backend::video_progress

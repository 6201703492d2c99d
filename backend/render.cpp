#include "backend/render.h"

#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "backend/notify.h"
#include "backend/rows.h"

namespace ostrel_backend {

namespace cbor = common::cbor;
namespace ds = document_store;
namespace sq = document_store::sqlite;

namespace render {

namespace {

constexpr std::string_view kReadCursor = "readCursor";

sq::Blob blob(std::span<const std::uint8_t> bytes) { return sq::Blob(bytes.begin(), bytes.end()); }

sq::SqlValue optional_integer(const std::optional<std::int64_t>& n) {
  if (n) return *n;
  return sq::Null{};
}

}  // namespace

std::expected<void, SqlError> upsert_read_cursor_row(RenderedDb& db, const ReadCursorRow& row) {
  const sq::SqlValue params[] = {blob(row.hash),         blob(row.uid),
                                 blob(row.discussion_hash), row.last_read_time,
                                 optional_integer(row.created_at), optional_integer(row.updated_at)};
  std::lock_guard lock(db.lock);
  auto done = db.conn.execute(
      "INSERT OR REPLACE INTO readCursor\n"
      "                         (hash, uid, discussionHash, lastReadTime, createdAt, updatedAt)\n"
      "                         VALUES (?, ?, ?, ?, ?, ?)",
      params);
  if (!done) return std::unexpected(std::move(done.error()));
  return {};
}

std::expected<void, SqlError> delete_read_cursor_row(RenderedDb& db, std::span<const std::uint8_t> hash) {
  const sq::SqlValue params[] = {blob(hash)};
  std::lock_guard lock(db.lock);
  auto done = db.conn.execute("DELETE FROM readCursor WHERE hash = ?", params);
  if (!done) return std::unexpected(std::move(done.error()));
  return {};
}

std::optional<std::int64_t> number_field(const cbor::Value* value) {
  if (value == nullptr) return std::nullopt;
  if (value->is_integer()) return value->if_i64();
  if (!value->is_float()) return std::nullopt;
  return saturating_i64(value->as_float());
}

std::expected<void, std::string> render_read_cursor(RenderedDb& db, const ds::Hash& hash, const cbor::Value& content) {
  const cbor::Value* uid = content.find("uid");
  if (uid == nullptr || !uid->is_bytes()) return std::unexpected("readCursor render: missing uid");
  const cbor::Value* discussion = content.find("discussionHash");
  if (discussion == nullptr || !discussion->is_bytes()) {
    return std::unexpected("readCursor render: missing discussionHash");
  }
  ReadCursorRow row{hash.bytes(),
                    uid->as_bytes(),
                    discussion->as_bytes(),
                    number_field(content.find("lastReadTime")).value_or(0),
                    number_field(content.find("createdAt")),
                    number_field(content.find("updatedAt"))};
  if (auto written = upsert_read_cursor_row(db, row); !written) {
    return std::unexpected(fmt::format("readCursor upsert: {}", written.error().message()));
  }
  return {};
}

}  // namespace render

OstrelRenderHandler::OstrelRenderHandler(std::shared_ptr<ds::RenderHandler> inner,
                                         std::shared_ptr<render::RenderedDb> conn)
    : inner_(std::move(inner)), conn_(std::move(conn)) {}

std::expected<void, std::string> OstrelRenderHandler::render(std::span<const ds::RenderChange> batch) {
  std::vector<ds::RenderChange> rest;
  rest.reserve(batch.size());
  for (const ds::RenderChange& change : batch) {
    if (const auto* upsert = std::get_if<ds::RenderChange::Upsert>(&change.change);
        upsert != nullptr && upsert->doc_type == render::kReadCursor) {
      if (auto done = render::render_read_cursor(*conn_, upsert->hash, upsert->content); !done) return done;
      continue;
    }
    if (const auto* removal = std::get_if<ds::RenderChange::Delete>(&change.change);
        removal != nullptr && removal->doc_type == render::kReadCursor) {
      if (auto done = render::delete_read_cursor_row(*conn_, removal->hash.bytes()); !done) {
        return std::unexpected(fmt::format("readCursor delete: {}", done.error().message()));
      }
      continue;
    }
    rest.push_back(change);
  }
  if (rest.empty()) return {};
  if (auto rendered = inner_->render(rest); !rendered) return rendered;

  auto notifier = notify::notifier();
  if (!notifier) return {};
  std::vector<cbor::Value> comments;
  for (const ds::RenderChange& change : rest) {
    const auto* upsert = std::get_if<ds::RenderChange::Upsert>(&change.change);
    if (upsert != nullptr && upsert->doc_type == "comment") comments.push_back(upsert->content);
  }
  if (!comments.empty()) {
    std::thread(notify::notifier_thread, std::move(notifier), std::move(comments)).detach();
  }
  return {};
}

}  // namespace ostrel_backend

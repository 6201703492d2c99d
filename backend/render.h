// The backend's render handler, between the store's table renderer and the
// notifying wrapper. Read cursors do not go to the generic per-type tables:
// they live in the flat table readCursor (typed columns, one row per
// cursor document), which this handler keeps itself; writing one clears the
// desktop notifications of its discussion up to its time. After a batch has
// rendered, the comments it upserted go to the new-message notifier's one
// worker thread, and the full-text index doc_fts follows the batch.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "backend/notify.h"
#include "common/cbor.h"
#include "document-store/render_handler.h"
#include "document-store/sqlite/render_sqlite.h"
#include "document-store/store.h"

namespace ostrel_backend {

namespace render {

using document_store::render_sqlite::RenderedDb;
using document_store::sqlite::SqlError;

// One row of the flat readCursor table.
struct ReadCursorRow {
  std::span<const std::uint8_t> hash;
  std::span<const std::uint8_t> uid;
  std::span<const std::uint8_t> discussion_hash;
  std::int64_t last_read_time = 0;
  std::optional<std::int64_t> created_at;
  std::optional<std::int64_t> updated_at;
};

// The flat readCursor table and its owner index, made at start-up; the
// row operations below write exactly these columns.
inline constexpr std::string_view kReadCursorTableSql =
    "CREATE TABLE IF NOT EXISTS readCursor (\n"
    "    hash BLOB PRIMARY KEY,\n"
    "    uid BLOB NOT NULL,\n"
    "    discussionHash BLOB NOT NULL,\n"
    "    lastReadTime INTEGER NOT NULL,\n"
    "    createdAt INTEGER,\n"
    "    updatedAt INTEGER\n"
    ");\n"
    "CREATE INDEX IF NOT EXISTS idx_readCursor_owner\n"
    "    ON readCursor(uid, discussionHash);";

// Inserts or replaces the row of the cursor document `row.hash`.
std::expected<void, SqlError> upsert_read_cursor_row(RenderedDb& db, const ReadCursorRow& row);
// Removes the row of the cursor document `hash`.
std::expected<void, SqlError> delete_read_cursor_row(RenderedDb& db, std::span<const std::uint8_t> hash);

// A peer-written number as a time: an integer in the signed 64-bit range as
// it is, a float truncated toward zero and saturated at the range's ends
// (NaN gives 0); anything else, an absent value included, gives none.
std::optional<std::int64_t> number_field(const common::cbor::Value* value);

// Writes the flat row of one rendered read-cursor content (the flattened
// document map). Before the row is written, the discussion's desktop
// notifications up to lastReadTime are acknowledged when `notifier` gives
// the service's state. Errors: "readCursor render: missing uid",
// "readCursor render: missing discussionHash", "readCursor upsert: {}".
std::expected<void, std::string> render_read_cursor(
    RenderedDb& db, const document_store::Hash& hash, const common::cbor::Value& content,
    const std::function<std::shared_ptr<notify::NotifierState>()>& notifier = nullptr);

// One long-lived thread that hands the comments of each render batch to
// the notifier, batch after batch in the order queued. A first sync renders
// thousands of batches: they queue here instead of each starting a thread
// of its own that would wait on the core and the rendered connection.
class NotifierWorker {
 public:
  using Deliver = std::function<void(std::shared_ptr<notify::NotifierState>, std::vector<common::cbor::Value>)>;

  explicit NotifierWorker(Deliver deliver);
  // stop()
  ~NotifierWorker();
  NotifierWorker(const NotifierWorker&) = delete;
  NotifierWorker& operator=(const NotifierWorker&) = delete;

  // Queues one batch's comments, starting the thread on first use. A batch
  // that cannot be queued (stopped, no thread, no memory) is logged
  // ("[render] notifier: {}") and dropped: the render it came from has
  // already succeeded. Never throws.
  bool enqueue(std::shared_ptr<notify::NotifierState> state, std::vector<common::cbor::Value> comments) noexcept;
  // Waits until every batch queued so far has been delivered (or dropped by
  // stop); false when `limit` passed first.
  bool wait_idle(std::chrono::milliseconds limit);
  // Lets the batch in hand finish, drops the ones still queued, and joins
  // the thread. Later batches are refused. Idempotent.
  void stop();

 private:
  struct Job {
    std::shared_ptr<notify::NotifierState> state;
    std::vector<common::cbor::Value> comments;
  };
  void run();

  Deliver deliver_;
  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<Job> queue_;
  bool busy_ = false;
  bool stopped_ = false;
  std::thread thread_;
};

}  // namespace render

// What the handler reaches besides its two handles; tests put their own.
struct RenderHooks {
  // The notification service's state, null while it is not set up.
  std::function<std::shared_ptr<notify::NotifierState>()> notifier = notify::notifier;
  // Runs on the worker thread with one batch's comments.
  render::NotifierWorker::Deliver deliver = notify::notifier_thread;
};

class OstrelRenderHandler final : public document_store::RenderHandler {
 public:
  OstrelRenderHandler(std::shared_ptr<document_store::RenderHandler> inner, std::shared_ptr<render::RenderedDb> conn,
                      RenderHooks hooks = {});

  // Walks the batch in order: a readCursor upsert acknowledges its
  // discussion's notifications up to its time and then writes its flat row,
  // a readCursor delete removes the row (a failure ends the render there);
  // everything else goes to the table renderer afterwards in one call. When
  // that succeeds, the comments upserted go to the notifier worker (when the
  // notification service is set up) and the searchable upserts and deletes
  // to doc_fts. An index failure does not fail the batch, whose documents
  // are already stored and rendered: it is logged ("[search] index: {}")
  // and doc_fts is emptied, so that the next start-up fills it again.
  std::expected<void, std::string> render(std::span<const document_store::RenderChange> batch) override;

  // Waits for the notifier worker to deliver what was queued so far.
  bool wait_notifier_idle(std::chrono::milliseconds limit) { return worker_.wait_idle(limit); }
  // Ends the notifier worker (the backend's stop).
  void stop() { worker_.stop(); }

 private:
  std::shared_ptr<document_store::RenderHandler> inner_;
  std::shared_ptr<render::RenderedDb> conn_;
  RenderHooks hooks_;
  render::NotifierWorker worker_;
};

// Moves the read cursor `hash` to `time`, acting as `uid`: one edit that
// sets lastReadTime. False when the hash is not 32 bytes or the store
// refuses the edit (the reason is not reported further).
bool set_last_read_time(document_store::DocumentStore& store, const common::cbor::Bytes& uid,
                        std::span<const std::uint8_t> hash, std::int64_t time);

}  // namespace ostrel_backend

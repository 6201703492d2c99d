/*
 * Splits a batch of document changes in two. Read-cursor changes are written at once, one by one,
 * to their own flat table; the rest go to the inner renderer in one call, and once that succeeds,
 * to the comment notifier, the file index and the search index. Nothing after the inner call fails
 * the render: errors there are logged. Cursor writes take the lock of the shared RenderedDb, while
 * the notifier worker guards its queue with its own mutex and releases it during delivery, so a
 * slow notification does not hold up the next batch's enqueue.
 */
#include "backend/render.h"

#include <exception>
#include <mutex>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "app-base/notify.h"
#include "backend/rows.h"
#include "backend/search/search.h"
#include "backend/transfer/file_refs.h"
#include "common/log.h"
#include "document-store/operators.h"

namespace ostrel_backend {

namespace cbor = common::cbor;
namespace ds = document_store;
namespace sq = document_store::sqlite;

namespace render {

namespace {

// Matched against the doc_type of changes; the SQL texts spell the table name out themselves, so a
// new value here would not rename the table.
constexpr std::string_view kReadCursor = "readCursor";

sq::Blob blob(std::span<const std::uint8_t> bytes) { return sq::Blob(bytes.begin(), bytes.end()); }

// An absent time is stored as NULL, so it stays distinct from a time of 0.
sq::SqlValue optional_integer(const std::optional<std::int64_t>& n) {
  if (n) return *n;
  return sq::Null{};
}

}  // namespace

std::expected<void, SqlError> upsert_read_cursor_row(RenderedDb& db, const ReadCursorRow& row) {
  // The order follows the column list of the statement, because each ? is bound by position. The
  // array is built before the lock is taken, so copying the blobs does not hold up other users of
  // the connection.
  const sq::SqlValue params[] = {blob(row.hash),         blob(row.uid),
                                 blob(row.discussion_hash), row.last_read_time,
                                 optional_integer(row.created_at), optional_integer(row.updated_at)};
  std::lock_guard lock(db.lock);
  // REPLACE removes the old row of this hash and inserts a whole new one, so nothing carries over:
  // a row whose createdAt was 5 ends with NULL when the new content has no createdAt.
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
  // For example, 12.9 becomes 12, -1.9 becomes -1, and 1e300 becomes the largest 64-bit value.
  return saturating_i64(value->as_float());
}

std::expected<void, std::string> render_read_cursor(RenderedDb& db, const ds::Hash& hash, const cbor::Value& content,
                                                     const std::function<std::shared_ptr<notify::NotifierState>()>& notifier) {
  // Both byte fields are checked before anything is changed, so a content lacking one neither
  // clears notifications nor reaches the NOT NULL columns.
  const cbor::Value* uid = content.find("uid");
  if (uid == nullptr || !uid->is_bytes()) return std::unexpected("readCursor render: missing uid");
  const cbor::Value* discussion = content.find("discussionHash");
  if (discussion == nullptr || !discussion->is_bytes()) {
    return std::unexpected("readCursor render: missing discussionHash");
  }
  // A lastReadTime that is missing or not a usable number counts as 0, since the column takes no
  // NULL.
  const std::int64_t last_read = number_field(content.find("lastReadTime")).value_or(0);
  // Read up to here on some device: the discussion's notifications that are
  // not newer go, whatever the row write below yields.
  if (auto state = notifier ? notifier() : nullptr; state && state->notifications) {
    const cbor::Bytes& key = discussion->as_bytes();
    state->notifications->acknowledge(app_base::notifications::Key(key.begin(), key.end()), last_read);
  }
  // The three byte members are spans into hash and content, not copies, so the row must not be
  // kept beyond this call.
  ReadCursorRow row{hash.bytes(),
                    uid->as_bytes(),
                    discussion->as_bytes(),
                    last_read,
                    number_field(content.find("createdAt")),
                    number_field(content.find("updatedAt"))};
  if (auto written = upsert_read_cursor_row(db, row); !written) {
    return std::unexpected(fmt::format("readCursor upsert: {}", written.error().message()));
  }
  return {};
}

NotifierWorker::NotifierWorker(Deliver deliver) : deliver_(std::move(deliver)) {}

NotifierWorker::~NotifierWorker() { stop(); }

bool NotifierWorker::enqueue(std::shared_ptr<notify::NotifierState> state, std::vector<cbor::Value> comments) noexcept {
  try {
    std::lock_guard lock(mutex_);
    // Must come before the joinable() test: stop() leaves thread_ empty, and without this check a
    // late batch would start a new thread.
    if (stopped_) {
      common::logf("[render] notifier: stopped, {} comments not notified", comments.size());
      return false;
    }
    // Started before the job is queued, so a failed thread start leaves no job behind that nobody
    // serves. The new thread waits in run() until this lock is released.
    if (!thread_.joinable()) thread_ = std::thread([this] { run(); });
    queue_.push_back(Job{std::move(state), std::move(comments)});
  } catch (const std::exception& e) {
    common::logf("[render] notifier: {}", e.what());
    return false;
  }
  // The worker and the wait_idle() callers share cv_; waking just one could pick an idle waiter
  // and leave the worker asleep.
  cv_.notify_all();
  return true;
}

bool NotifierWorker::wait_idle(std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex_);
  // An empty queue alone is not enough: run() takes a job off the queue before delivering it, and
  // busy_ covers that span.
  return cv_.wait_for(lock, limit, [this] { return queue_.empty() && !busy_; });
}

// The thread is moved out under the mutex, so a second call finds nothing to join. The join
// happens after the mutex is released, because run() needs it to finish its batch. Must not be
// called from the deliver function, as the worker would then join itself.
void NotifierWorker::stop() {
  std::thread thread;
  {
    std::lock_guard lock(mutex_);
    stopped_ = true;
    queue_.clear();
    thread = std::move(thread_);
  }
  cv_.notify_all();
  if (thread.joinable()) thread.join();
}

void NotifierWorker::run() {
  std::unique_lock lock(mutex_);
  for (;;) {
    cv_.wait(lock, [this] { return stopped_ || !queue_.empty(); });
    if (stopped_) break;
    Job job = std::move(queue_.front());
    queue_.pop_front();
    // Set under the same lock as the pop, so wait_idle() cannot see an empty queue and an idle
    // worker in between.
    busy_ = true;
    lock.unlock();
    // An exception leaving run() would end the whole process through std::terminate.
    try {
      deliver_(std::move(job.state), std::move(job.comments));
    } catch (const std::exception& e) {
      // One batch's notifications are lost; the worker serves the next.
      common::logf("[render] notifier: {}", e.what());
    }
    lock.lock();
    busy_ = false;
    cv_.notify_all();
  }
  busy_ = false;
  cv_.notify_all();
}

}  // namespace render

// Members are initialised in declaration order, so worker_ reads deliver from hooks_, the
// parameter having been moved from by then. Being declared last, worker_ is also destroyed first,
// which joins its thread while the other members still exist.
OstrelRenderHandler::OstrelRenderHandler(std::shared_ptr<ds::RenderHandler> inner,
                                         std::shared_ptr<render::RenderedDb> conn, RenderHooks hooks)
    : inner_(std::move(inner)), conn_(std::move(conn)), hooks_(std::move(hooks)), worker_(hooks_.deliver) {}

// For a batch of comment, cursor, card, the cursor row is written first and the inner renderer
// then gets comment and card. If a cursor change fails, earlier cursor rows stay written and the
// rest is not rendered; repeating the batch simply writes or deletes the same rows again.
std::expected<void, std::string> OstrelRenderHandler::render(std::span<const ds::RenderChange> batch) {
  std::vector<ds::RenderChange> rest;
  rest.reserve(batch.size());
  for (const ds::RenderChange& change : batch) {
    if (const auto* upsert = std::get_if<ds::RenderChange::Upsert>(&change.change);
        upsert != nullptr && upsert->doc_type == render::kReadCursor) {
      if (auto done = render::render_read_cursor(*conn_, upsert->hash, upsert->content, hooks_.notifier); !done) {
        return done;
      }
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

  if (auto notifier = hooks_.notifier ? hooks_.notifier() : nullptr) {
    std::vector<cbor::Value> comments;
    for (const ds::RenderChange& change : rest) {
      const auto* upsert = std::get_if<ds::RenderChange::Upsert>(&change.change);
      if (upsert != nullptr && upsert->doc_type == "comment") comments.push_back(upsert->content);
    }
    if (!comments.empty()) worker_.enqueue(std::move(notifier), std::move(comments));
  }

  // The file index follows too. Like the search index it cannot fail a
  // batch already stored; it is made again instead, so that it never keeps
  // naming a file a document no longer names.
  if (auto updated = transfer::update_file_index(*conn_, rest); !updated) {
    common::logf("[transfer] file index: {}", updated.error().message());
    transfer::rebuild_file_index(*conn_);
  }

  std::vector<ds::RenderChange> indexed;
  // Moves changes out of rest, so it has to come after the notifier and file index steps that read
  // them. The type is looked up before the move because it only views text belonging to the
  // change.
  for (ds::RenderChange& change : rest) {
    std::string_view type;
    if (const auto* upsert = std::get_if<ds::RenderChange::Upsert>(&change.change)) type = upsert->doc_type;
    if (const auto* removal = std::get_if<ds::RenderChange::Delete>(&change.change)) type = removal->doc_type;
    if (!type.empty() && search::index_spec(type) != nullptr) indexed.push_back(std::move(change));
  }
  if (indexed.empty()) return {};
  if (auto updated = search::update_search_index(*conn_, indexed); !updated) {
    // The batch is stored and rendered: failing it now would have the caller
    // retry a write that already happened. A stale index is mended instead,
    // by emptying it for the start-up's refill.
    common::logf("[search] index: {}", updated.error().message());
    if (auto cleared = search::clear_search_index(*conn_); !cleared) {
      common::logf("[search] index: clear doc_fts: {}", cleared.error().message());
    }
  }
  return {};
}

bool set_last_read_time(ds::DocumentStore& store, const cbor::Bytes& uid, std::span<const std::uint8_t> hash,
                        std::int64_t time) {
  // $set touches the one named field. The time is not compared with the stored one here.
  auto update = ds::Update::from_cbor_map(cbor::Value(cbor::Map{{"$set", cbor::Map{{"lastReadTime", time}}}}));
  if (!update) return false;
  if (hash.size() != 32) return false;
  auto edited = store.edit(ds::Filter().eq("hash", cbor::Value(cbor::Bytes(hash.begin(), hash.end()))), *update, uid);
  return edited.has_value();
}

}  // namespace ostrel_backend

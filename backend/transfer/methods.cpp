/*
 * Turns the web UI's requests into calls on the shared TransferState: a handler checks its CBOR
 * arguments, acts, and sends either a value or an error with a code. Handlers finish before they
 * return, except files.heldBy, which only queues its question. A detached thread takes the
 * questions in turn, asks the peers through peers_held_by and sends the rows to everyone waiting
 * on that question. One mutex covers the queue and its started flag.
 */
#include "backend/transfer/methods.h"

#include <pthread.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "backend/transfer/serve.h"
#include "common/hex.h"
#include "sdk/ops.h"

namespace ostrel_backend::transfer {

namespace {

// One `files.heldBy` question and everyone waiting for its answer.
struct HeldByJob {
  // Order counts when questions are compared: hashes [a, b] and [b, a] with the same peers are two
  // jobs.
  std::vector<std::string> hashes;
  cbor::Array peers;
  std::vector<std::shared_ptr<sdk::Reply>> replies;
};

// Keeps slow peer requests out of the handlers. A question is matched only against jobs still
// queued; once run has taken a job, an identical question becomes a new one. The thread loop has
// no exit and holds a shared_ptr to the worker, so once started the worker lives until the process
// ends.
class HeldByWorker : public std::enable_shared_from_this<HeldByWorker> {
 public:
  HeldByWorker(std::shared_ptr<TransferState> state, std::shared_ptr<const sdk::Clock> clock)
      : state_(std::move(state)), clock_(std::move(clock)) {}

  void ask(std::vector<std::string> hashes, cbor::Array peers, sdk::Reply reply) {
    auto shared = std::make_shared<sdk::Reply>(std::move(reply));
    {
      std::lock_guard lock(mutex_);
      for (HeldByJob& job : jobs_) {
        if (job.hashes == hashes && job.peers == peers) {
          // A queued job implies a started thread, since a failed start removes its job under the
          // same lock. Joining one therefore needs neither a start nor a notify.
          job.replies.push_back(std::move(shared));
          return;
        }
      }
      jobs_.push_back(HeldByJob{std::move(hashes), std::move(peers), {shared}});
      // The first question starts the thread, which then waits for the mutex until this block
      // ends. The lock is held from the push on, so a failure removes exactly this job; started_
      // stays false and the next question tries again.
      if (!started_ && !start()) {
        jobs_.pop_back();
        shared->error_msg(500, "files.heldBy: no worker thread");
        return;
      }
    }
    cv_.notify_one();
  }

 private:
  // Under the lock.
  bool start() {
    try {
      // shared_from_this needs the worker to be owned by a shared_ptr already, so the thread
      // cannot be started from the constructor. The captured pointer keeps the worker alive for
      // the detached thread.
      std::thread t([self = shared_from_this()] { self->run(); });
      ::pthread_setname_np(t.native_handle(), "ostrel-held-by");
      t.detach();
      started_ = true;
      return true;
    } catch (const std::system_error&) {
      return false;
    }
  }

  void run() {
    for (;;) {
      HeldByJob job;
      {
        std::unique_lock lock(mutex_);
        cv_.wait(lock, [&] { return !jobs_.empty(); });
        job = std::move(jobs_.front());
        jobs_.pop_front();
      }
      const cbor::Value rows(peers_held_by(*state_, job.hashes, job.peers, *clock_));
      for (const auto& reply : job.replies) reply->send(rows);
    }
  }

  std::shared_ptr<TransferState> state_;
  std::shared_ptr<const sdk::Clock> clock_;
  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<HeldByJob> jobs_;
  bool started_ = false;
};

// A hash argument as the methods take it: bytes as lower-case hex, text
// as it stands.
std::optional<std::string> hash_arg(const cbor::Value& value) {
  if (value.is_bytes()) return common::hex_encode(value.as_bytes());
  if (value.is_text()) return value.as_text();
  return std::nullopt;
}

void transfer_add(TransferState& state, const cbor::Value& args, sdk::Reply reply) {
  const cbor::Array* list = args.if_array();
  if (list == nullptr) return reply.error_msg(400, "args must be array");
  if (list->empty()) return reply.error_msg(400, "expected [hash|hashes, priority?]");
  std::vector<std::string> hashes;
  const cbor::Value& first = (*list)[0];
  if (const cbor::Array* many = first.if_array()) {
    // All entries are converted before the first enqueue below, so one bad entry rejects the
    // request with nothing queued. An empty inner list queues nothing and still answers true.
    for (const cbor::Value& element : *many) {
      auto hash = hash_arg(element);
      if (!hash) return reply.error_msg(400, "hash entries must be bytes|hex");
      hashes.push_back(std::move(*hash));
    }
  } else if (auto hash = hash_arg(first)) {
    hashes.push_back(std::move(*hash));
  } else {
    return reply.error_msg(400, "expected [hash|hashes, priority?]");
  }
  std::int64_t priority = 0;
  if (list->size() > 1) {
    // A missing or non-integer priority stays 0. The double cast wraps modulo 2^64, so -1 passes
    // through 18446744073709551615 and comes out as -1.
    if (auto n = (*list)[1].if_integer()) priority = static_cast<std::int64_t>(static_cast<std::uint64_t>(*n));
  }
  for (const std::string& hash : hashes) state.enqueue(hash, priority);
  reply.send(cbor::Value(true));
}

// [hash]: the one argument of transfer.retry and transfer.cancel.
std::optional<std::string> single_hash(const cbor::Value& args, sdk::Reply& reply) {
  const cbor::Array* list = args.if_array();
  if (list == nullptr) {
    reply.error_msg(400, "args must be array");
    return std::nullopt;
  }
  std::optional<std::string> hash = list->empty() ? std::nullopt : hash_arg((*list)[0]);
  // An empty result means the error reply has been sent, so callers just return.
  if (!hash) reply.error_msg(400, "expected [hash]");
  return hash;
}

void files_held_by(HeldByWorker& worker, const cbor::Value& args, sdk::Reply reply) {
  const cbor::Array* list = args.if_array();
  if (list == nullptr) return reply.error_msg(400, "args must be array");
  if (list->size() < 2 || !(*list)[0].is_array() || !(*list)[1].is_array()) {
    return reply.error_msg(400, "expected [hashes, peers]");
  }
  std::vector<std::string> hashes;
  for (const cbor::Value& element : (*list)[0].as_array()) {
    // Unlike in transfer.add, entries that are neither bytes nor text are dropped and the rest is
    // still asked.
    if (auto hash = hash_arg(element)) hashes.push_back(std::move(*hash));
  }
  worker.ask(std::move(hashes), (*list)[1].as_array(), std::move(reply));
}

void peer_self(const app_base::Services* services, sdk::Reply reply) {
  if (services == nullptr || !services->app) return reply.error_msg(503, "no kernel");
  // Held until the reply is sent, because app below is a reference into the shared object.
  std::lock_guard lock(services->app->mutex);
  if (!services->app->app) return reply.error_msg(503, "no kernel");
  sdk::App& app = *services->app->app;
  auto host = sdk::Host::get(app.rpc());
  if (!host) return reply.error_msg(503, fmt::format("host.get: {}", host.error().message()));
  const sdk::Key32& sid = app.app_id();
  reply.send(cbor::Value(cbor::Map{{"hid", cbor::Value(host->hid)},
                                   {"sid", cbor::Value(cbor::Bytes(sid.begin(), sid.end()))}}));
}

}  // namespace

cbor::Array peers_held_by(TransferState& state, const std::vector<std::string>& hashes, const cbor::Array& peers,
                          const sdk::Clock& clock) {
  // A local list, so found stays valid for each pass even if peers come or go meanwhile. Peers are
  // asked one after another, so their waits add up.
  const std::vector<OnlinePeer> online = state.online_peers();
  cbor::Array rows;
  for (const cbor::Value& entry : peers) {
    const cbor::Value* uid = entry.find("uid");
    const cbor::Value* hid = entry.find("hid");
    const cbor::Value* sid = entry.find("sid");
    if (uid == nullptr || hid == nullptr || sid == nullptr || !uid->is_bytes() || !hid->is_bytes() || !sid->is_bytes()) {
      // A malformed entry gets no row, so rows can be fewer than peers; each row repeats the three
      // ids for the caller to match.
      continue;
    }
    const OnlinePeer* found = nullptr;
    for (const OnlinePeer& peer : online) {
      if (peer.peer.ruid == uid->as_bytes() && peer.peer.rhid == hid->as_bytes() && peer.peer.rsid == sid->as_bytes()) {
        found = &peer;
        break;
      }
    }
    cbor::Map row{{"uid", *uid}, {"hid", *hid}, {"sid", *sid}, {"online", cbor::Value(found != nullptr)}};
    if (found != nullptr) {
      // No held key means the peer is offline or asking it failed; an empty held array means it
      // answered and none was reported.
      if (auto held = peer_holds(*found->client, hashes, clock)) {
        cbor::Array texts;
        for (const std::string& hash : *held) texts.emplace_back(hash);
        row.emplace_back("held", cbor::Value(std::move(texts)));
      }
    }
    rows.emplace_back(std::move(row));
  }
  return rows;
}

void register_transfer_endpoints(sdk::Server& server, std::shared_ptr<TransferState> state,
                                 std::shared_ptr<app_base::Services> services,
                                 std::shared_ptr<const sdk::Clock> clock) {
  if (!clock) clock = sdk::system_clock();
  // One worker serves every files.heldBy call on this server, so that identical questions meet in
  // one queue.
  auto held_by = std::make_shared<HeldByWorker>(state, clock);
  server.register_method("transfer.add", [state](cbor::Value args, sdk::Reply reply) {
    transfer_add(*state, args, std::move(reply));
  });
  server.register_method("files.heldBy", [held_by](cbor::Value args, sdk::Reply reply) {
    files_held_by(*held_by, args, std::move(reply));
  });
  server.register_method("peer.self", [services](cbor::Value, sdk::Reply reply) {
    peer_self(services.get(), std::move(reply));
  });
  server.register_method("peers.online", [state](cbor::Value, sdk::Reply reply) {
    cbor::Array list;
    for (const OnlinePeer& peer : state->online_peers()) list.push_back(std::move(peer_value(peer.peer, true)[0]));
    reply.send(cbor::Value(std::move(list)));
  });
  server.register_method("transfer.list", [state](cbor::Value, sdk::Reply reply) {
    cbor::Map table;
    for (const auto& [hash, entry] : state->snapshot()) {
      auto [key, row] = transfer_row(hash, entry);
      table.emplace_back(cbor::Value(std::move(key)), std::move(row));
    }
    reply.send(cbor::Value(std::move(table)));
  });
  server.register_method("transfer.retry", [state](cbor::Value args, sdk::Reply reply) {
    auto hash = single_hash(args, reply);
    if (!hash) return;
    state->retry(*hash);
    reply.send(cbor::Value(true));
  });
  server.register_method("transfer.cancel", [state](cbor::Value args, sdk::Reply reply) {
    auto hash = single_hash(args, reply);
    if (!hash) return;
    state->cancel(*hash);
    reply.send(cbor::Value(true));
  });
}

}  // namespace ostrel_backend::transfer

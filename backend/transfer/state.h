// The transfer service's shared state: the download queue, one entry per
// hash ever queued, the peers online now with their RPC clients, and the
// downloads that wait for a peer to come online. Nothing here is persisted:
// a restart begins empty.
//
// Locks: `queue`, `entries`, `peers`, `waiting` and `current` each have a
// mutex of their own, held for short steps only, never across file or
// network work or a signal. The one nesting is entries, then queue.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app-base/signal_bus.h"
#include "backend/files/blob_store.h"
#include "common/cbor.h"
#include "sdk/ops.h"
#include "sdk/rpc.h"

namespace ostrel_backend::transfer {

namespace cbor = common::cbor;

enum class TransferStatus { Queued, Active, Completed, Failed, NoPeer };
// "queued", "active", "completed", "failed", "nopeer".
std::string_view status_text(TransferStatus status);

struct TransferEntry {
  TransferStatus status = TransferStatus::Queued;
  double progress = 0.0;
  std::int64_t priority = 0;
  std::uint32_t retry_count = 0;
  std::int64_t bytes_transferred = 0;
  std::optional<std::int64_t> total_bytes;
  std::optional<std::string> error;
};

struct OnlinePeer {
  sdk::Peer peer;
  std::shared_ptr<sdk::Rpc> client;
};

// [{luid, ruid, rhid, rsid, protocol, online}]: a signal's argument list.
cbor::Array peer_value(const sdk::Peer& peer, bool online);
// (hash, {hash, status, progress, priority, retryCount, bytesTransferred,
// totalBytes|null}).
std::pair<std::string, cbor::Value> transfer_row(const std::string& hash, const TransferEntry& entry);

class TransferState {
 public:
  static std::shared_ptr<TransferState> create(std::shared_ptr<app_base::SignalBus> bus,
                                               std::shared_ptr<const backend::files::BlobStore> store);

  // Queues an absent file once; a held file gets a completed entry when it
  // had none. Entries failed or nopeer start over (retry count 0).
  void enqueue(const std::string& hash, std::int64_t priority);
  std::map<std::string, TransferEntry> snapshot() const;
  std::vector<OnlinePeer> online_peers() const;
  // Queues every waiting hash again (log line with the count when any).
  void requeue_waiting();
  void mark_completed(const std::string& hash, std::uint64_t bytes);
  // Failed or nopeer: signals it, parks the hash in `waiting`, and requeues
  // at once when a peer came online since `epoch` was read.
  void mark_unavailable(const std::string& hash, TransferStatus status, const std::string& error,
                        std::uint64_t epoch);

  // The entry update: the hash's entry (a new one when missing) changed
  // under the entries lock.
  void update_entry(const std::string& hash, const std::function<void(TransferEntry&)>& change);

  // The peer table, kept by the peer-event handlers.
  void peer_online(const sdk::Peer& peer, std::shared_ptr<sdk::Rpc> client);
  void peer_offline(const sdk::Peer& peer);
  std::uint64_t peer_epoch() const { return peer_epoch_.load(); }

  // The worker's side of the queue: the oldest hash, waiting at most
  // `idle` for one; none when the queue stayed empty or the state stopped.
  // The hash taken is the download in progress from then on.
  std::optional<std::string> pop(std::chrono::milliseconds idle);

  // A failed or nopeer entry queued again as requeue_waiting does; a hash
  // without an entry as enqueue does; anything else stays.
  void retry(const std::string& hash);

  // Called with each hash retry queues, just after it joined the queue, on
  // the thread that queued it, outside every lock: the worker may take the
  // hash from that moment, and tests act there. Set before the state is
  // shared.
  void on_retry_queued(std::function<void(const std::string& hash)> observer) {
    retry_queued_ = std::move(observer);
  }
  // Takes the hash out of the queue and `waiting`; stops it when it is
  // being downloaded; any entry not completed ends failed "cancelled" with
  // "download.failed", and is not parked in `waiting`.
  void cancel(const std::string& hash);

  // The download in progress, so that a cancel can stop it: `interrupt`
  // wakes the worker's wait on the peer's stream. begin_download keeps a
  // cancel that came after pop took the same hash.
  void begin_download(const std::string& hash);
  void set_interrupt(std::function<void()> interrupt);
  void end_download();
  bool cancelled(const std::string& hash) const;
  // Failed "cancelled" and "download.failed", nothing added to `waiting`.
  void mark_cancelled(const std::string& hash);

  // Ends the worker's loop at its next look at the queue.
  void stop();
  bool stopped() const { return stopped_.load(); }

  app_base::SignalBus& bus() const { return *bus_; }
  const backend::files::BlobStore& store() const { return *store_; }

  TransferState(std::shared_ptr<app_base::SignalBus> bus, std::shared_ptr<const backend::files::BlobStore> store)
      : bus_(std::move(bus)), store_(std::move(store)) {}

 private:
  void push_back(const std::string& hash);
  // The signal map of a failed or nopeer entry, keys in order.
  static cbor::Value unavailable_map(const std::string& hash, const TransferEntry& entry);

  std::shared_ptr<app_base::SignalBus> bus_;
  std::shared_ptr<const backend::files::BlobStore> store_;

  mutable std::mutex queue_mutex_;
  std::condition_variable queue_cv_;
  std::deque<std::string> queue_;
  mutable std::mutex entries_mutex_;
  std::map<std::string, TransferEntry> entries_;
  mutable std::mutex peers_mutex_;
  std::map<std::string, OnlinePeer> peers_;
  mutable std::mutex waiting_mutex_;
  std::vector<std::string> waiting_;
  std::atomic<std::uint64_t> peer_epoch_{0};
  std::function<void(const std::string&)> retry_queued_;

  mutable std::mutex current_mutex_;
  std::optional<std::string> current_;
  bool current_cancelled_ = false;
  std::function<void()> interrupt_;

  std::atomic<bool> stopped_{false};
};

}  // namespace ostrel_backend::transfer

/*
 * Keeps the table of downloads, the queue the worker takes from, the hashes parked after a failed
 * try, the online peers and the one download in progress. A hash goes from enqueue through pop to
 * the worker and ends up completed, cancelled or unavailable; unavailable ones wait until
 * requeue_waiting or retry queues them again. Each part has its own mutex. Where locks nest, the
 * order is entries, queue, current; the waiting and peers locks are held alone. Signals go out
 * after the locks are released.
 */
#include "backend/transfer/state.h"

#include <algorithm>

#include "common/log.h"

namespace ostrel_backend::transfer {

std::string_view status_text(TransferStatus status) {
  switch (status) {
    case TransferStatus::Queued: return "queued";
    case TransferStatus::Active: return "active";
    case TransferStatus::Completed: return "completed";
    case TransferStatus::Failed: return "failed";
    case TransferStatus::NoPeer: return "nopeer";
  }
  // Reached only by a value that no case names.
  return "queued";
}

cbor::Array peer_value(const sdk::Peer& peer, bool online) {
  return cbor::Array{cbor::Value(cbor::Map{{"luid", cbor::Value(peer.luid)},
                                           {"ruid", cbor::Value(peer.ruid)},
                                           {"rhid", cbor::Value(peer.rhid)},
                                           {"rsid", cbor::Value(peer.rsid)},
                                           {"protocol", cbor::Value(peer.protocol)},
                                           {"online", cbor::Value(online)}})};
}

// An unknown total is sent as null here, while unavailable_map leaves the key out.
std::pair<std::string, cbor::Value> transfer_row(const std::string& hash, const TransferEntry& entry) {
  cbor::Map row{{"hash", cbor::Value(hash)},
                {"status", cbor::Value(std::string(status_text(entry.status)))},
                {"progress", cbor::Value(entry.progress)},
                {"priority", cbor::Value(entry.priority)},
                {"retryCount", cbor::Value(static_cast<std::uint64_t>(entry.retry_count))},
                {"bytesTransferred", cbor::Value(entry.bytes_transferred)},
                {"totalBytes", entry.total_bytes ? cbor::Value(*entry.total_bytes) : cbor::Value()}};
  return {hash, cbor::Value(std::move(row))};
}

std::shared_ptr<TransferState> TransferState::create(std::shared_ptr<app_base::SignalBus> bus,
                                                     std::shared_ptr<const backend::files::BlobStore> store) {
  return std::make_shared<TransferState>(std::move(bus), std::move(store));
}

void TransferState::push_back(const std::string& hash) {
  {
    std::lock_guard lock(queue_mutex_);
    queue_.push_back(hash);
  }
  queue_cv_.notify_all();
}

void TransferState::enqueue(const std::string& hash, std::int64_t priority) {
  // The store is asked before any lock: it reads the disk.
  if (store_->has(hash)) {
    std::lock_guard lock(entries_mutex_);
    // A held file with no entry gets a completed one, so it shows in snapshots without having been
    // queued.
    if (!entries_.contains(hash)) {
      TransferEntry done;
      done.status = TransferStatus::Completed;
      done.progress = 1.0;
      entries_.emplace(hash, done);
    }
    return;
  }
  {
    std::lock_guard lock(entries_mutex_);
    auto it = entries_.find(hash);
    // Only an unknown, Failed or NoPeer hash goes on, which keeps repeated calls from queueing one
    // twice.
    if (it != entries_.end() && it->second.status != TransferStatus::Failed &&
        it->second.status != TransferStatus::NoPeer) {
      return;
    }
    TransferEntry fresh;
    fresh.priority = priority;
    // Replaces a failed entry whole, so its retry count and error start afresh; retry keeps the
    // count. The entry is in place before the hash is queued for the worker to find.
    entries_.insert_or_assign(hash, fresh);
  }
  push_back(hash);
}

std::map<std::string, TransferEntry> TransferState::snapshot() const {
  std::lock_guard lock(entries_mutex_);
  return entries_;
}

// Copies the list so that callers can talk to the peers without holding the lock.
std::vector<OnlinePeer> TransferState::online_peers() const {
  std::lock_guard lock(peers_mutex_);
  std::vector<OnlinePeer> list;
  list.reserve(peers_.size());
  for (const auto& [key, value] : peers_) list.push_back(value);
  return list;
}

void TransferState::requeue_waiting() {
  std::vector<std::string> taken;
  {
    std::lock_guard lock(waiting_mutex_);
    // Taking the whole list in one swap means that two requeues at once cannot both queue the same
    // parked hash.
    taken.swap(waiting_);
  }
  if (taken.empty()) return;
  common::logf("[transfer] requeueing {} waiting download(s)", taken.size());
  bool queued = false;
  {
    std::lock_guard entries_lock(entries_mutex_);
    std::lock_guard queue_lock(queue_mutex_);
    for (const std::string& hash : taken) {
      auto it = entries_.find(hash);
      if (it != entries_.end()) {
        TransferEntry& entry = it->second;
        // Such a hash needs no second run; it has left the waiting list and is simply dropped.
        if (entry.status == TransferStatus::Active || entry.status == TransferStatus::Completed) continue;
        entry.status = TransferStatus::Queued;
        entry.error.reset();
        ++entry.retry_count;
      }
      queue_.push_back(hash);
      queued = true;
    }
  }
  if (queued) queue_cv_.notify_all();
}

void TransferState::update_entry(const std::string& hash, const std::function<void(TransferEntry&)>& change) {
  std::lock_guard lock(entries_mutex_);
  // Creates a default entry for an unknown hash. The change runs under entries_mutex_, so it must
  // not call a method that takes that lock.
  auto [it, added] = entries_.try_emplace(hash);
  change(it->second);
}

void TransferState::mark_completed(const std::string& hash, std::uint64_t bytes) {
  update_entry(hash, [&](TransferEntry& entry) {
    entry.status = TransferStatus::Completed;
    entry.progress = 1.0;
    entry.bytes_transferred = static_cast<std::int64_t>(bytes);
  });
}

cbor::Value TransferState::unavailable_map(const std::string& hash, const TransferEntry& entry) {
  cbor::Map map{{"hash", cbor::Value(hash)},
                {"status", cbor::Value(std::string(status_text(entry.status)))},
                {"progress", cbor::Value(entry.progress)},
                {"retryCount", cbor::Value(static_cast<std::uint64_t>(entry.retry_count))},
                {"bytesTransferred", cbor::Value(entry.bytes_transferred)}};
  if (entry.total_bytes) map.emplace_back("totalBytes", cbor::Value(*entry.total_bytes));
  map.emplace_back("errorReason", cbor::Value(entry.error.value_or("")));
  return cbor::Value(std::move(map));
}

// The epoch must be the one from before the caller listed the peers. Say it was 4: a peer arrives,
// makes it 5 and finds the hash not yet waiting. Once the hash is parked here, 5 differs from 4
// and the requeue runs again.
void TransferState::mark_unavailable(const std::string& hash, TransferStatus status, const std::string& error,
                                     std::uint64_t epoch) {
  cbor::Value map;
  update_entry(hash, [&](TransferEntry& entry) {
    entry.status = status;
    entry.error = error;
    // Built under the lock so that the signal shows the entry as it was marked.
    map = unavailable_map(hash, entry);
  });
  bus_->emit(status == TransferStatus::NoPeer ? "download.nopeer" : "download.failed", cbor::Array{std::move(map)});
  {
    std::lock_guard lock(waiting_mutex_);
    if (std::find(waiting_.begin(), waiting_.end(), hash) == waiting_.end()) waiting_.push_back(hash);
  }
  // A peer that came online while this hash was tried may have run its
  // requeue before the hash reached `waiting`.
  if (peer_epoch_.load() != epoch) requeue_waiting();
}

void TransferState::peer_online(const sdk::Peer& peer, std::shared_ptr<sdk::Rpc> client) {
  {
    std::lock_guard lock(peers_mutex_);
    // Keyed by URL, so a peer that comes online again under the same one replaces its old client.
    peers_.insert_or_assign(peer.url(), OnlinePeer{peer, std::move(client)});
  }
  // After the peer is in the table: a download that listed the peers
  // before sees a changed epoch when it gives up.
  peer_epoch_.fetch_add(1);
}

void TransferState::peer_offline(const sdk::Peer& peer) {
  std::lock_guard lock(peers_mutex_);
  // The epoch stays as it is: only an arrival can give a waiting download something new to try.
  peers_.erase(peer.url());
}

std::optional<std::string> TransferState::pop(std::chrono::milliseconds idle) {
  std::unique_lock lock(queue_mutex_);
  if (queue_.empty() && !stopped_.load()) {
    queue_cv_.wait_for(lock, idle, [&] { return !queue_.empty() || stopped_.load(); });
  }
  // A stop wins over hashes still in the queue; otherwise none means that the idle time ran out.
  if (stopped_.load() || queue_.empty()) return std::nullopt;
  std::string hash = std::move(queue_.front());
  queue_.pop_front();
  // In progress from here on, under the queue's lock, so a cancel finds the
  // hash either queued or current.
  std::lock_guard current(current_mutex_);
  current_ = hash;
  current_cancelled_ = false;
  interrupt_ = nullptr;
  return hash;
}

void TransferState::retry(const std::string& hash) {
  // Out of `waiting` before it can be queued: once queued, the worker may
  // take it, find no peer and park it again before this thread runs on, and
  // that parking must stand for the next peer to come online to see it.
  {
    std::lock_guard lock(waiting_mutex_);
    std::erase(waiting_, hash);
  }
  bool fresh = false;
  bool queued = false;
  {
    std::lock_guard entries_lock(entries_mutex_);
    auto it = entries_.find(hash);
    if (it == entries_.end()) {
      fresh = true;
    } else if (it->second.status == TransferStatus::Failed || it->second.status == TransferStatus::NoPeer) {
      it->second.status = TransferStatus::Queued;
      it->second.error.reset();
      ++it->second.retry_count;
      std::lock_guard queue_lock(queue_mutex_);
      queue_.push_back(hash);
      queued = true;
    }
  }
  // Called with entries_mutex_ released, because enqueue takes it itself.
  if (fresh) {
    enqueue(hash, 0);
    return;
  }
  if (!queued) return;
  queue_cv_.notify_all();
  if (retry_queued_) retry_queued_(hash);
}

void TransferState::cancel(const std::string& hash) {
  {
    std::lock_guard lock(waiting_mutex_);
    std::erase(waiting_, hash);
  }
  {
    std::lock_guard queue_lock(queue_mutex_);
    std::erase(queue_, hash);
    std::lock_guard lock(current_mutex_);
    // pop moves a hash from the queue to current under both locks, so with the queue's lock held
    // here it cannot slip between the two tests.
    if (current_ == hash) {
      // The worker ends the attempt and marks it itself.
      current_cancelled_ = true;
      // Runs under the queue and current locks, so an interrupt must not call back into methods
      // that take them.
      if (interrupt_) interrupt_();
      return;
    }
  }
  bool known = false;
  {
    std::lock_guard lock(entries_mutex_);
    auto it = entries_.find(hash);
    // A completed download stays completed, and an unknown hash gets no entry.
    known = it != entries_.end() && it->second.status != TransferStatus::Completed;
  }
  if (known) mark_cancelled(hash);
}

void TransferState::begin_download(const std::string& hash) {
  std::lock_guard lock(current_mutex_);
  if (current_ == hash) return;  // taken by pop, perhaps cancelled since
  current_ = hash;
  current_cancelled_ = false;
  interrupt_ = nullptr;
}

void TransferState::set_interrupt(std::function<void()> interrupt) {
  std::lock_guard lock(current_mutex_);
  interrupt_ = std::move(interrupt);
  // A cancel that came before the interrupt was set had nothing to call, so it is delivered now.
  if (current_cancelled_ && interrupt_) interrupt_();
}

void TransferState::end_download() {
  std::lock_guard lock(current_mutex_);
  current_.reset();
  current_cancelled_ = false;
  interrupt_ = nullptr;
}

bool TransferState::cancelled(const std::string& hash) const {
  std::lock_guard lock(current_mutex_);
  return current_ == hash && current_cancelled_;
}

// Unlike mark_unavailable this does not park the hash, so a peer coming online does not start it
// again; retry still can.
void TransferState::mark_cancelled(const std::string& hash) {
  cbor::Value map;
  update_entry(hash, [&](TransferEntry& entry) {
    entry.status = TransferStatus::Failed;
    entry.error = "cancelled";
    map = unavailable_map(hash, entry);
  });
  bus_->emit("download.failed", cbor::Array{std::move(map)});
}

void TransferState::stop() {
  {
    std::lock_guard lock(queue_mutex_);
    // Set under the queue's lock, so a pop that has just found the queue empty cannot miss the
    // wake-up and sleep out its idle time.
    stopped_.store(true);
  }
  queue_cv_.notify_all();
}

}  // namespace ostrel_backend::transfer

// Document sync, the pulling half: the controller that keeps one entry per
// connected peer and runs at most one pull task per peer at a time, the
// remote side it pulls from (SyncPeer), the progress it keeps per local
// identity, tree and peer (SyncProgressStore), and the since-mark rule that
// decides how far a run's progress may advance.
//
// A run asks the peer what changed since its discovery mark
// (document.discover), then pulls each tree the local identity wants
// (document.pull) from that tree's stored progress. Every received version
// goes through the envelope ingest into the document store. Marks are on the
// serving peer's own receive clock: a version is answered when it was
// logged strictly after the mark sent.
//
// A tree whose versions name a signer the core does not know stops and is
// listed; every later run from that peer pulls it again, and a run that
// takes it in without a stop clears it. retry_stopped asks for such runs
// (the app host does when the core's identities change, and a timer does
// now and then).
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/cbor.h"
#include "document-store/hash.h"
#include "document-store/store.h"
#include "document-store/sync_item.h"
#include "sdk/clock.h"
#include "sdk/sync_protocol.h"

namespace sdk {

namespace cbor = common::cbor;
using Bytes = cbor::Bytes;
using document_store::Hash;

// Runs a task on the async runtime and returns at once; the task is not
// awaited by anybody.
using Spawner = std::function<void(std::function<void()>)>;

// ---- Progress ----------------------------------------------------------------

// hex(uid) ":" hex(root) ":" peer, the key of every progress table.
std::string progress_key(std::span<const std::uint8_t> uid, const Hash& root, std::string_view peer);

// Where pulls keep their marks per (local identity, tree, peer). Usable
// from any thread; nothing is reported to the caller: a key never set, or
// one that cannot be read, reads as 0.
class SyncProgressStore {
 public:
  virtual ~SyncProgressStore() = default;
  virtual std::uint64_t get(std::span<const std::uint8_t> uid, const Hash& root, std::string_view peer) = 0;
  virtual void set(std::span<const std::uint8_t> uid, const Hash& root, std::string_view peer,
                   std::uint64_t since) = 0;
  // Makes the values set so far durable (where the store is durable).
  virtual void flush() = 0;
};

// Marks for the life of the process.
class MemorySyncProgress final : public SyncProgressStore {
 public:
  std::uint64_t get(std::span<const std::uint8_t> uid, const Hash& root, std::string_view peer) override;
  void set(std::span<const std::uint8_t> uid, const Hash& root, std::string_view peer,
           std::uint64_t since) override;
  void flush() override {}

 private:
  std::mutex mutex_;
  std::map<std::string, std::uint64_t, std::less<>> values_;
};

// ---- Since marks -------------------------------------------------------------

// How far a run over items in ascending receive time may move a mark.
// Items with one receive time form a group; after a failure the mark stays
// before the group in which it happened, so the next run fetches that group
// again.
class SinceMark {
 public:
  explicit SinceMark(std::uint64_t previous) : safe_(previous) {}

  // Before ingesting an item whose receive time is `t`.
  void begin_item(std::uint64_t t);
  // The item failed (or, when pulling a tree, stopped).
  void fail() { failed_ = true; }
  bool failed() const { return failed_; }
  // The mark after the items seen so far.
  std::uint64_t result() const;

 private:
  std::uint64_t safe_;
  // The current item's time, when there is one (a plain pair: g++ 12 takes
  // an optional's value here for uninitialised at -O2).
  bool has_current_ = false;
  std::uint64_t current_ = 0;
  bool failed_ = false;
};

// ---- Stops --------------------------------------------------------------------

// One tree whose sync stopped because a signer's key is unknown.
struct StopReport {
  Bytes luid;
  std::string peer;
  Bytes uid;
  std::optional<Bytes> signer_id;
  Hash root;

  bool operator==(const StopReport&) const = default;
};

using NameResolver = std::function<std::optional<std::string>(std::span<const std::uint8_t> uid)>;

// The short form of a peer key for log lines: long hex ids cut to 8
// digits (with the identity's name when the resolver knows it), the app id
// segment decoded when it is printable text.
std::string short_peer_key_with(std::string_view key, const NameResolver* resolver);

// ---- Controller ----------------------------------------------------------------

struct SyncConfig {
  Spawner runtime;                                          // required
  std::vector<std::string> types;                           // discovery filter; may be empty
  std::function<std::vector<Hash>(const Bytes& luid)> roots;  // required
  std::shared_ptr<SyncProgressStore> progress;              // null: in memory
  std::function<void(bool changed)> on_pulled;
  std::function<void(const StopReport&)> on_report;
  std::function<void(const std::vector<StopReport>&)> on_stopped_changed;
  NameResolver name_resolver;
};

class SyncController : public std::enable_shared_from_this<SyncController> {
 public:
  static std::shared_ptr<SyncController> create(std::shared_ptr<document_store::DocumentStore> store,
                                                SyncConfig config);
  SyncController(const SyncController&) = delete;
  SyncController& operator=(const SyncController&) = delete;

  // A peer of the app's protocol came online (again); starts a pull.
  void peer_connected(Bytes luid, std::shared_ptr<SyncPeer> peer);
  void peer_disconnected(const std::string& key);
  // Starts a pull run for the peer, or marks the running one to run once more.
  void spawn_pull(const std::string& key);
  // spawn_pull for every connected peer of that local identity.
  void trigger_pull(std::span<const std::uint8_t> luid);
  // spawn_pull for every connected peer a stopped tree came from: a signer
  // the core did not know may be known now (its identity, or a new device
  // of it, reached the core), and a run pulls its stopped trees again.
  void retry_stopped();
  // For an orderly shutdown: no pull starts from now on, and the requests
  // of running ones, which the shutdown cuts, end them without a report.
  void stop();

  // Records (entry) or clears (none) the stop of (luid, root, peer).
  void set_stopped(const Bytes& luid, const Hash& root, const std::string& key,
                   const std::optional<StopReport>& entry);
  // Logs one stop and passes it on.
  void report(const StopReport& report);
  std::vector<StopReport> stopped() const;

  const Spawner& runtime() const { return config_.runtime; }
  const std::vector<std::string>& types() const { return config_.types; }
  const std::shared_ptr<document_store::DocumentStore>& store() const { return store_; }
  const std::shared_ptr<SyncProgressStore>& progress() const { return config_.progress; }

 private:
  struct PeerPull {
    Bytes luid;
    std::shared_ptr<SyncPeer> peer;
    std::uint64_t last_discover = 0;
    bool running = false;
    bool rerun = false;
    // Which connection of the peer this is: a task started for an earlier
    // one finishes quietly and leaves the new entry to its own task.
    std::uint64_t generation = 0;
  };

  SyncController(std::shared_ptr<document_store::DocumentStore> store, SyncConfig config);

  void pull_from_peer(const std::string& key, std::uint64_t generation);
  // One run; false when the peer's entry is gone (or is a newer one).
  bool run_once(const std::string& key, std::uint64_t generation);
  // Discovery phase; sets `changed` when something was stored. Returns the
  // trees of discovered edits that failed because this store holds no such
  // tree: shared after the genesis this peer's mark has passed.
  std::vector<Hash> discover(const std::string& key, const Bytes& luid, SyncPeer& peer,
                             std::uint64_t last_discover, bool& changed);
  // The stopped trees of this local identity and peer.
  std::vector<Hash> stopped_roots(const Bytes& luid, const std::string& key) const;
  // Pulls one tree; false when a request failed (the run's root loop ends).
  bool pull_tree(const std::string& key, const Bytes& luid, SyncPeer& peer, const Hash& root, bool& changed);

  std::shared_ptr<document_store::DocumentStore> store_;
  SyncConfig config_;
  mutable std::mutex pulls_mutex_;
  std::map<std::string, PeerPull, std::less<>> pulls_;
  std::uint64_t next_generation_ = 1;
  mutable std::mutex stopped_mutex_;
  std::vector<StopReport> stopped_;
  std::atomic<bool> shut_down_{false};
};

// ---- Retrying stops on a timer --------------------------------------------------

// How often the stopped trees are pulled again when nothing else asks for it.
inline constexpr std::chrono::minutes kStoppedRetryEvery{3};

// Asks a controller to pull its stopped trees again every `every` on
// `clock` (SyncController::retry_stopped, which does nothing while no tree
// is stopped), so that a stop does not stay for good when the news that its
// signer became known was missed. One thread of its own ("sync-retry"),
// which holds the controller only while it asks; stop() ends and joins it.
class StoppedRetry {
 public:
  static std::unique_ptr<StoppedRetry> start(std::weak_ptr<SyncController> controller,
                                             std::shared_ptr<const Clock> clock, Clock::duration every);
  ~StoppedRetry();
  StoppedRetry(const StoppedRetry&) = delete;
  StoppedRetry& operator=(const StoppedRetry&) = delete;
  void stop();

 private:
  StoppedRetry() = default;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace sdk

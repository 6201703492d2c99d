// Forum sync between peers. The serving side answers `forum.sync`
// [forumKey, since] on the app-to-app server with the forum's valid posts,
// comments and statements logged after since, as signed sync items in
// receive order, one page (a byte budget, cut only between receive-time
// groups) per call. The pulling side, ForumSync, keeps one entry per online
// peer, runs at most one sync per peer (requests while it runs fold into
// one more run), and for every forum the peer's local identity follows asks
// from its stored mark, takes in what came back and moves the mark.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "app-base/signal_bus.h"
#include "app-base/tasks.h"
#include "backend/forums/forums.h"
#include "backend/transfer/service.h"
#include "document-store/sync_item.h"
#include "sdk/ops.h"
#include "sdk/rpc.h"
#include "sdk/rpc_server.h"
#include "sdk/sync.h"

namespace ostrel_backend::forums {

inline constexpr std::string_view kSyncMethod = "forum.sync";
// One answer's byte budget: well under the 4 MiB frame.
inline constexpr std::size_t kSyncAnswerBudget = 1024 * 1024;
// What the pulling side takes from one answer at most; the rest of an
// answer past either cap is left for the next call from the moved mark.
inline constexpr std::size_t kIntakeMaxItems = 10000;
inline constexpr std::size_t kIntakeMaxBytes = 8 * 1024 * 1024;
// Calls per forum and run while the mark moves (pages of one forum).
inline constexpr int kMaxRoundsPerForum = 256;

// The reply of one `forum.sync` call for (forum, since) as `luid` serves
// it to `ruid`: the item maps of the first page (whole receive-time groups
// within `budget`, at least one group). An error text when an item cannot
// be encoded.
std::expected<cb::Value, std::string> serve_answer(const DocumentStore& store, const Hash& forum, std::uint64_t since,
                                                   const cb::Bytes& luid, const cb::Bytes& ruid,
                                                   std::size_t budget = kSyncAnswerBudget);

// The handler of `forum.sync`: 401, the two 400s, then the answer built on
// the task pool.
void handle_sync(const std::shared_ptr<DocumentStore>& store, const transfer::PeerLookup& lookup, cb::Value args,
                 sdk::Reply reply);

// What one answer gave the pulling side.
struct Intake {
  std::uint64_t since = 0;  // the new mark
  std::size_t items = 0;    // items the answer held (0: empty answer)
  bool decoded = false;     // false: not an array of sync items; nothing taken
};

// Decodes an answer, keeps only versions of the forum (a genesis of a
// forum type naming it; an edit whose root is such a document held here or
// earlier in the answer), at most the intake caps, injects them for `uid`
// and gives the mark the answer moves `since` to.
Intake take_in(DocumentStore& store, const cb::Bytes& uid, const Hash& forum, std::uint64_t since,
               const cb::Value& answer);

// take_in over its two store operations.
struct IntakeStore {
  // Whether `root` is a document of a forum type of the forum, held here.
  std::function<bool(const Hash& root)> holds_root;
  std::function<document_store::InjectOutcome(document_store::SyncItem item)> inject;
};
Intake take_in_with(const IntakeStore& store, const Hash& forum, std::uint64_t since, const cb::Value& answer);

// [forumKey, since] as the server reads them: the two 400 texts, since 0
// for anything that is no unsigned 64-bit integer.
struct SyncArgs {
  Hash forum;
  std::uint64_t since = 0;
};
std::expected<SyncArgs, std::string> read_sync_args(const cb::Value& args);

class ForumSync final : public transfer::ForumLink, public std::enable_shared_from_this<ForumSync> {
 public:
  static std::shared_ptr<ForumSync> create(std::shared_ptr<DocumentStore> store,
                                           std::shared_ptr<sdk::SyncProgressStore> progress);
  ForumSync(std::shared_ptr<DocumentStore> store, std::shared_ptr<sdk::SyncProgressStore> progress)
      : store_(std::move(store)), progress_(std::move(progress)) {}

  // "forum.trigger_sync" [uid] on the bus triggers the peers of that uid.
  void listen(app_base::SignalBus& bus);
  void trigger(const cb::Bytes& uid);
  void peer_online(const sdk::Peer& peer, const std::shared_ptr<sdk::Rpc>& rpc) override;
  void peer_offline(const sdk::Peer& peer) override;
  void register_peer_endpoint(sdk::Server& server, const transfer::PeerLookup& lookup) override;
  // Asks for one sync with the peer of `key`; returns at once.
  void sync_peer(const std::string& key);
  // One run with one peer; only sync_peer's task calls it.
  void sync_with_peer(const std::string& key);

  const std::shared_ptr<DocumentStore>& store() const { return store_; }

 private:
  struct Entry {
    sdk::Peer peer;
    std::shared_ptr<sdk::Rpc> rpc;
    bool running = false;
    bool again = false;
  };
  void run_task(const std::string& key);

  std::shared_ptr<DocumentStore> store_;
  std::shared_ptr<sdk::SyncProgressStore> progress_;
  std::mutex mutex_;
  std::unordered_map<std::string, Entry> peers_;
  // The backend's work, current where it is made: its runs, answers and
  // peer threads belong to it, so the backend's stop waits for them.
  std::shared_ptr<app_base::TaskGroup> group_ = app_base::TaskGroup::current();
};

// Body of the thread "forum-peer-signals": one sync per "document.changed".
void peer_signals(const std::string& key, const std::shared_ptr<sdk::Rpc>& rpc,
                  const std::shared_ptr<ForumSync>& sync);

}  // namespace ostrel_backend::forums

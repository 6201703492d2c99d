// The store's insides: its private tables (type registry, tree locks), the
// set of tree locks a write holds, the transaction its persistence calls
// form, and the pieces edits and subtree walks share.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "document-store/store.h"

namespace document_store {

// The registered types and schemas, each under its reader-writer lock.
struct DocumentStore::Registry {
  mutable std::shared_mutex types_lock;
  std::map<std::string, TypeConfig, std::less<>> types;
  // The rendered table of each registered type, by table_key (under
  // types_lock): no two registered types share one.
  std::map<std::string, std::string, std::less<>> tables;
  mutable std::shared_mutex schemas_lock;
  std::map<std::string, std::shared_ptr<const TypeSchema>, std::less<>> schemas;
};

// One lock per document tree, shared by local edits and inbound versions.
// Its entry goes when the last holder lets go: tree keys come from peers,
// and a map that kept every one would grow without end.
struct DocumentStore::InjectQueues {
  std::mutex lock;
  std::unordered_map<Hash, std::weak_ptr<std::mutex>> queues;
};

// Trees whose rows were rendered since the last transaction: the next
// transaction clears their marks among its own writes, so that a write
// commits once. Marks still pending when the last handle to the store goes
// are cleared then.
struct DocumentStore::RenderedMarks {
  explicit RenderedMarks(std::shared_ptr<PersistenceLayer> p) : persistence(std::move(p)) {}
  ~RenderedMarks();
  std::shared_ptr<PersistenceLayer> persistence;
  std::mutex lock;
  std::vector<Hash> roots;
};

// The tree locks one write holds. Waiting happens only in hold(), which
// starts from nothing held and takes the locks in the order of the trees'
// hashes; a tree met later is taken by try_add() without waiting. So no
// writer ever waits while holding a lock that comes later in that order,
// and no two writers can wait on each other.
class DocumentStore::TreeLocks {
 public:
  explicit TreeLocks(const DocumentStore& store) : store_(store) {}
  TreeLocks(const TreeLocks&) = delete;
  TreeLocks& operator=(const TreeLocks&) = delete;
  ~TreeLocks() { release(); }

  // Lets go of every lock held, then takes those of `roots` and of every
  // tree held before, in hash order, waiting for each.
  void hold(std::vector<Hash> roots);
  // Takes the lock of `root` unless it is held already; when it is busy,
  // takes nothing, remembers the tree for retry() and returns false.
  bool try_add(const Hash& root);
  // After a write gave up on a busy tree: takes the whole set again with
  // the missing trees, waiting, and returns true so that the write starts
  // over. False when nothing was missing.
  bool retry();
  // The error with which a write gives up on a busy tree; never shown,
  // since retry() starts the write again.
  static StoreError busy() { return StoreError(PersistenceError::backend("tree lock busy")); }
  // Whether a write gave up on a busy tree; forget_missing() drops the
  // trees it asked for, when the write is not to start over here.
  bool missed() const { return !missing_.empty(); }
  void forget_missing() { missing_.clear(); }

 private:
  void release();

  const DocumentStore& store_;
  std::vector<std::pair<Hash, std::shared_ptr<std::mutex>>> held_;  // in hash order
  std::vector<Hash> missing_;
};

// What a subtree walk read of one document under its lock: its head, and,
// when the walk takes in the trash, its trash entry. Neither: a name that a
// parent link gives and nothing is stored under.
struct DocumentStore::SubtreeNode {
  Hash root;
  std::optional<StoredDoc> head;
  std::optional<TrashEntry> trashed;
};

// Why check_edit refused an edit: the error a local edit reports and, when
// the new content cannot be stored faithfully, the reason alone, with which
// an inbound version is refused.
struct DocumentStore::EditRefusal {
  StoreError error;
  std::optional<std::string> unfaithful;
};

// The write rules' verdict on changing the tree `root` from `before` to
// `after` (none: a deletion, or the restore of a deletion) on behalf of
// `uid`, under the rules `before` carries. `after` is lent for the check
// (its `hash` set to `root`) and given back as it came.
std::vector<WriteViolation> rule_violations(const Hash& root, const Document& before, Document* after,
                                            std::span<const std::uint8_t> uid, ParentLookup& lookup);

// One write's persistence calls as one transaction, rolled back unless
// committed. The trees it changes are marked unrendered inside it; render()
// clears the marks once the write's batch was rendered.
class DocumentStore::Transaction {
 public:
  explicit Transaction(DocumentStore& store) : store_(&store) {}
  Transaction(Transaction&& other) noexcept
      : store_(other.store_),
        open_(std::exchange(other.open_, false)),
        marked_(std::move(other.marked_)),
        clearing_(std::move(other.clearing_)) {}
  Transaction& operator=(Transaction&&) = delete;
  ~Transaction();

  // Marks the tree as changed by this write (only a store that renders
  // keeps the marks).
  std::expected<void, StoreError> changed(const Hash& root, std::optional<std::string> doc_type);
  std::expected<void, StoreError> commit();
  // Renders the batch after the commit and clears the marks when it worked.
  std::expected<void, StoreError> render(std::vector<RenderChange> batch);

 private:
  friend class DocumentStore;
  DocumentStore* store_;
  bool open_ = false;
  std::vector<Hash> marked_;
  std::vector<Hash> clearing_;  // rendered trees whose marks this transaction clears
};

// The renders of the writes of one page (inject_page): each write's batch
// and the trees it marked, rendered once the page's transaction commits, so
// that no row is rendered from a write the page may still lose. Set for the
// thread that runs the page, and only for its store.
struct DocumentStore::PageRenders {
  const void* owner = nullptr;  // the store's rendered marks
  std::size_t item = 0;         // the page's item being written
  struct Write {
    std::size_t item;
    std::vector<RenderChange> batch;
    std::vector<Hash> marked;
  };
  std::vector<Write> writes;
};

// How far ahead of this node's clock a version may be dated, written here
// or taken in: one dated far ahead would sort after every edit made until
// then, revocations included.
inline constexpr std::uint64_t kFutureLimitMs = 24ULL * 60 * 60 * 1000;
inline bool dated_in_the_future(std::uint64_t time) { return time > now_ms() + kFutureLimitMs; }

// ---- Replay ------------------------------------------------------------------------

struct ReplayTombstone {
  Hash hash;
  std::uint64_t time = 0;
  cbor::Bytes uid;
};

// Where a replay stands after a version: the content (shared, as a version
// passed over leaves it as it was), whether the tree is deleted and by
// which tombstone, and the latest version applied.
struct ReplayState {
  std::shared_ptr<const Document> content;
  bool deleted = false;
  std::optional<ReplayTombstone> tomb;
  Hash last_hash;
  std::uint64_t last_time = 0;
};

// One logged version in replay order: what it asks (or why it cannot be
// applied), and the replay's state after it once worked out.
struct ReplayStep {
  Hash hash;
  std::uint64_t time = 0;
  std::optional<Hash> prev;
  std::optional<Update> update;  // absent when `unusable` says why
  std::string unusable;
  cbor::Bytes author;
  std::optional<ReplayState> after;
};

// The step of one logged version, its update decoded or why it cannot be.
ReplayStep replay_step(const LogEntry& version);
// The steps of a tree's versions, sorted in replay order: the genesis's
// state worked out, the others decoded only.
std::expected<std::vector<ReplayStep>, StoreError> replay_steps(const std::vector<LogEntry>& sorted);

}  // namespace document_store

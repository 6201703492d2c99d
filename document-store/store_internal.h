// The store's own helpers for writes: the set of tree locks a write holds,
// and the transaction its persistence calls form.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "document-store/store.h"

namespace document_store {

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

 private:
  void release();

  const DocumentStore& store_;
  std::vector<std::pair<Hash, std::shared_ptr<std::mutex>>> held_;  // in hash order
  std::vector<Hash> missing_;
};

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

}  // namespace document_store

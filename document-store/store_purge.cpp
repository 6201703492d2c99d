// DocumentStore: purge, the local and final removal of a document tree and
// every descendant, live or trashed, with a ban on each removed root.
#include "document-store/internal/store_internal.h"
#include "document-store/store.h"

namespace document_store {

std::expected<std::vector<Hash>, StoreError> DocumentStore::purge(const Hash& hash) {
  // Under the lock of every tree it removes: an injection that passed the
  // ban check cannot then bring a purged tree back.
  TreeLocks locks(*this);
  locks.hold({hash});
  auto attempt = [&]() -> std::expected<std::vector<Hash>, StoreError> {
    std::vector<RenderChange> batch;
    std::vector<Hash> purged;
    auto tx = begin_writes();
    if (!tx) return std::unexpected(std::move(tx.error()));
    if (auto done = purge_tree(hash, batch, purged, locks, *tx); !done) return std::unexpected(std::move(done.error()));
    if (auto committed = tx->commit(); !committed) return std::unexpected(std::move(committed.error()));
    if (purged.empty()) return std::unexpected(StoreError::not_found());
    if (auto rendered = tx->render(std::move(batch)); !rendered) return std::unexpected(std::move(rendered.error()));
    return purged;
  };
  for (;;) {
    auto outcome = attempt();
    if (!outcome && locks.retry()) continue;
    return outcome;
  }
}

std::expected<void, StoreError> DocumentStore::purge_tree(const Hash& hash, std::vector<RenderChange>& batch,
                                                          std::vector<Hash>& purged, TreeLocks& locks,
                                                          Transaction& tx) {
  // A tree's live children come first, then its trashed ones; each tree is
  // removed after all of its descendants. A root with neither head nor trash
  // entry is only banned.
  auto remove = [&](SubtreeNode& node) -> std::expected<void, StoreError> {
    const Hash& root = node.root;
    if (!node.head && !node.trashed) {
      if (auto banned = persistence_->ban(root); !banned) return std::unexpected(persistence_error(banned));
      return {};
    }
    const std::optional<std::string> type = node.head ? node.head->doc.doc_type() : node.trashed->doc_type;
    if (auto removed = persistence_->remove_doc(root); !removed) return std::unexpected(persistence_error(removed));
    if (auto removed = persistence_->remove_deleted(root); !removed) return std::unexpected(persistence_error(removed));
    if (auto removed = persistence_->remove_log_chain(root); !removed) {
      return std::unexpected(persistence_error(removed));
    }
    if (auto banned = persistence_->ban(root); !banned) return std::unexpected(persistence_error(banned));
    if (auto marked = tx.changed(root, type); !marked) return marked;
    if (type) batch.emplace_back(RenderChange::Delete{*type, root});
    purged.push_back(root);
    return {};
  };
  return walk_subtree(hash, SubtreeScope::LiveAndTrashed, locks, remove);
}

}  // namespace document_store

// DocumentStore: trash groups. A deletion moves a document and its live
// descendants into the trash under the tombstone's hash; a restore brings
// the whole group back.
#include "document-store/internal/store_internal.h"
#include "document-store/store.h"

namespace document_store {

// Hands walk_subtree a callback that moves one live document into the trash, adds its row changes
// to `batch` and its root to `hashes`. The walk leaves a document after its descendants, so a
// parent P with one child C gives `hashes` as C, P. Nothing is committed here: after an error
// `batch` and `hashes` may be half filled and must be dropped along with `tx`, which rolls the
// moves back.
std::expected<void, StoreError> DocumentStore::trash_with_children(const Hash& hash, const Hash& group,
                                                                   std::span<const std::uint8_t> deleted_by,
                                                                   std::uint64_t deleted_at,
                                                                   std::vector<RenderChange>& batch,
                                                                   std::vector<Hash>& hashes, TreeLocks& locks,
                                                                   Transaction& tx) {
  auto trash = [&](SubtreeNode& node) -> std::expected<void, StoreError> {
    // The walk also hands over a name with nothing stored under it; that one gets no entry, no
    // mark and no hash.
    if (!node.head) return {};
    StoredDoc& head = *node.head;
    TrashEntry entry;
    entry.root = node.root;
    // Copied, not moved: the temporal rows below are still worked out from head.doc.
    entry.doc = head.doc;
    entry.luid = std::move(head.luid);
    // Kept so that restore_group can put a child back on the version it stood on.
    entry.prev_edit = head.prev_edit;
    entry.doc_type = head.doc.doc_type();
    entry.deleted_by = cbor::Bytes(deleted_by.begin(), deleted_by.end());
    entry.deleted_at = deleted_at;
    entry.grp = group;
    // Taken before the entry is moved into save_deleted; the mark and the row changes still need
    // it.
    const std::optional<std::string> type = entry.doc_type;
    if (auto saved = persistence_->save_deleted(std::move(entry)); !saved) {
      return std::unexpected(persistence_error(saved));
    }
    if (auto removed = persistence_->remove_doc(node.root); !removed) {
      return std::unexpected(persistence_error(removed));
    }
    if (auto marked = tx.changed(node.root, type); !marked) return marked;

    if (type) {
      batch.emplace_back(RenderChange::Delete{*type, node.root});
      // The rows are closed by whoever deleted the document, not by the
      // identity that happens to hold it here.
      auto temporals = dispatch_temporals_on_delete(*type, node.root, &head.doc, deleted_at, deleted_by);
      if (!temporals) return std::unexpected(std::move(temporals.error()));
      for (RenderChange& change : *temporals) batch.push_back(std::move(change));
    }
    hashes.push_back(node.root);
    return {};
  };
  return walk_subtree(hash, SubtreeScope::Live, locks, trash);
}

// The rows are rendered only after the commit, so an error before it leaves both the store and the
// rows as they were. An error from render() comes later, when the documents are already in the
// trash for good.
std::expected<void, StoreError> DocumentStore::trash_tree_and_commit(const Hash& root, const Hash& group,
                                                                     std::span<const std::uint8_t> deleted_by,
                                                                     std::uint64_t deleted_at, TreeLocks& locks,
                                                                     Transaction& tx) {
  std::vector<RenderChange> batch;
  std::vector<Hash> trashed;
  if (auto moved = trash_with_children(root, group, deleted_by, deleted_at, batch, trashed, locks, tx); !moved) {
    return moved;
  }
  if (auto committed = tx.commit(); !committed) return committed;
  return tx.render(std::move(batch));
}

// Puts the members of a group back as live heads and returns their roots, an empty list when the
// group has none. It neither commits nor renders: the caller does both with `tx` and the filled
// `batch`.
std::expected<std::vector<Hash>, StoreError> DocumentStore::restore_group(const Hash& group,
                                                                          const Hash& restore_hash,
                                                                          std::vector<RenderChange>& batch,
                                                                          TreeLocks& locks, Transaction& tx) {
  auto tombstone = persistence_->get_log(group);
  if (!tombstone) return std::unexpected(StoreError(std::move(tombstone.error())));
  // Stays empty when no version is logged under `group`; every member then goes back on its own
  // prev_edit.
  std::optional<Hash> group_root;
  if (*tombstone) group_root = (*tombstone)->root;

  // Every member is locked, then the group read again under the locks.
  auto entries = persistence_->list_deleted_group(group);
  if (!entries) return std::unexpected(StoreError(std::move(entries.error())));
  for (const TrashEntry& entry : *entries) {
    if (!locks.try_add(entry.root)) return std::unexpected(TreeLocks::busy());
  }
  // The first listing only told which trees to lock. Another writer may have purged or restored a
  // member before its lock was taken, so only this second listing is acted on.
  entries = persistence_->list_deleted_group(group);
  if (!entries) return std::unexpected(StoreError(std::move(entries.error())));

  std::vector<Hash> restored;
  restored.reserve(entries->size());
  for (TrashEntry& entry : *entries) {
    const bool is_root = group_root && entry.root == *group_root;
    // The group's root stands on the restore, which follows its tombstone; a child had no
    // tombstone of its own and goes back to the version saved with it.
    StoredDoc head{entry.doc, entry.luid, is_root ? std::optional<Hash>(restore_hash) : entry.prev_edit};
    // Worked out before `head` is moved into save().
    auto row_time = head_time(head.doc, head.prev_edit);
    if (!row_time) return std::unexpected(std::move(row_time.error()));
    if (auto saved = persistence_->save(entry.root, std::move(head)); !saved) {
      return std::unexpected(StoreError(std::move(saved.error())));
    }
    if (auto removed = persistence_->remove_deleted(entry.root); !removed) {
      return std::unexpected(StoreError(std::move(removed.error())));
    }
    if (auto marked = tx.changed(entry.root, entry.doc_type); !marked) return std::unexpected(std::move(marked.error()));
    restored.push_back(entry.root);
    // The row carries the time of the version the head now stands on: the
    // restore for the group's root, a child's own latest version. A restore
    // adds no temporal rows: those closed at deletion stay closed.
    if (std::optional<std::string> type = entry.doc.doc_type()) {
      batch.push_back(upsert_row(*type, entry.root, entry.doc, *row_time, entry.luid));
    }
  }
  return restored;
}

}  // namespace document_store

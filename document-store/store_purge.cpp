// DocumentStore: purge, the local and final removal of a document tree and
// every descendant, live or trashed, with a ban on each removed root.
#include <unordered_set>

#include "document-store/store.h"
#include "document-store/store_internal.h"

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
  // Depth first with an explicit stack, so the depth of a tree costs memory,
  // not call stack. A tree's live children come first, in the order the
  // persistence lists them, then its trashed children; each tree is removed
  // after all of its descendants. `parent` is ordinary content, so the links
  // can form a cycle: every root is visited once.
  struct Frame {
    Hash hash;
    std::optional<std::string> type;
    std::vector<Hash> children;
    std::size_t next = 0;
    bool trashed_listed = false;
  };
  std::unordered_set<Hash> visited;
  std::vector<Frame> stack;

  auto fail = [](auto& result) { return std::unexpected(StoreError(std::move(result.error()))); };

  // Opens the frame of a root not met before; a root with neither head nor
  // trash entry is only banned.
  auto open = [&](const Hash& root) -> std::expected<void, StoreError> {
    if (!visited.insert(root).second) return {};
    if (!locks.try_add(root)) return std::unexpected(TreeLocks::busy());
    auto head = persistence_->find_one(root);
    if (!head) return fail(head);
    auto trashed = persistence_->find_deleted(root);
    if (!trashed) return fail(trashed);
    if (!*head && !*trashed) {
      if (auto banned = persistence_->ban(root); !banned) return fail(banned);
      return {};
    }
    Frame frame{root, std::nullopt, {}, 0, false};
    frame.type = *head ? (*head)->doc.doc_type() : (*trashed)->doc_type;
    auto children = persistence_->find_docs(Filter().by_parent(root));
    if (!children) return fail(children);
    frame.children.reserve(children->size());
    for (const auto& child : *children) frame.children.push_back(child.first);
    stack.push_back(std::move(frame));
    return {};
  };

  if (auto opened = open(hash); !opened) return opened;
  while (!stack.empty()) {
    Frame& top = stack.back();
    if (top.next < top.children.size()) {
      const Hash child = top.children[top.next++];
      if (auto opened = open(child); !opened) return opened;
      continue;
    }
    if (!top.trashed_listed) {
      // Listed only now: purging the live children may have changed the trash.
      top.trashed_listed = true;
      auto all = persistence_->list_all_deleted();
      if (!all) return fail(all);
      for (const TrashEntry& entry : *all) {
        const cbor::Value* parent = entry.doc.get(keys::kParent);
        if (parent == nullptr || !parent->is_bytes()) continue;
        const cbor::Bytes& bytes = parent->as_bytes();
        if (bytes.size() == Hash::kSize && std::equal(bytes.begin(), bytes.end(), top.hash.span().begin())) {
          top.children.push_back(entry.root);
        }
      }
      continue;
    }

    const Hash root = top.hash;
    const std::optional<std::string> type = top.type;
    stack.pop_back();
    if (auto removed = persistence_->remove_doc(root); !removed) return fail(removed);
    if (auto removed = persistence_->remove_deleted(root); !removed) return fail(removed);
    if (auto removed = persistence_->remove_log_chain(root); !removed) return fail(removed);
    if (auto banned = persistence_->ban(root); !banned) return fail(banned);
    if (auto marked = tx.changed(root, type); !marked) return marked;
    if (type) batch.emplace_back(RenderChange::Delete{*type, root});
    purged.push_back(root);
  }
  return {};
}

}  // namespace document_store

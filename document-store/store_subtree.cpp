// DocumentStore: the walk over a document and its descendants that both a
// deletion (into the trash) and a purge (for good) make.
#include <algorithm>
#include <unordered_set>

#include "document-store/internal/store_internal.h"
#include "document-store/store.h"

namespace document_store {

std::expected<void, StoreError> DocumentStore::walk_subtree(const Hash& start, SubtreeScope scope,
                                                            TreeLocks& locks, const SubtreeVisit& leave) {
  // Depth first with an explicit stack, so the depth of a tree costs memory,
  // not call stack. `parent` is ordinary content that edits may change, so
  // the links can form a cycle: every document is visited once.
  struct Frame {
    SubtreeNode node;
    std::vector<Hash> children;
    std::size_t next = 0;
    bool trashed_listed = false;
  };
  const bool with_trash = scope == SubtreeScope::LiveAndTrashed;
  std::unordered_set<Hash> visited;
  std::vector<Frame> stack;

  // Opens the frame of a document not met before. Its lock comes first: an
  // edit of a child that went on meanwhile would save its head after the
  // child was taken away. A name with nothing stored under it is left at once.
  auto open = [&](const Hash& root) -> std::expected<void, StoreError> {
    if (!visited.insert(root).second) return {};
    if (!locks.try_add(root)) return std::unexpected(TreeLocks::busy());
    SubtreeNode node{root, std::nullopt, std::nullopt};
    auto head = persistence_->find_one(root);
    if (!head) return std::unexpected(persistence_error(head));
    node.head = std::move(*head);
    if (with_trash) {
      auto trashed = persistence_->find_deleted(root);
      if (!trashed) return std::unexpected(persistence_error(trashed));
      node.trashed = std::move(*trashed);
    }
    if (!node.head && !node.trashed) return leave(node);
    auto children = persistence_->find_docs(Filter().by_parent(root));
    if (!children) return std::unexpected(persistence_error(children));
    Frame frame{std::move(node), {}, 0, false};
    frame.children.reserve(children->size());
    for (const auto& child : *children) frame.children.push_back(child.first);
    stack.push_back(std::move(frame));
    return {};
  };

  if (auto opened = open(start); !opened) return opened;
  while (!stack.empty()) {
    Frame& top = stack.back();
    if (top.next < top.children.size()) {
      const Hash child = top.children[top.next++];
      if (auto opened = open(child); !opened) return opened;
      continue;
    }
    if (with_trash && !top.trashed_listed) {
      // Listed only now: leaving the live children may have changed the trash.
      top.trashed_listed = true;
      auto all = persistence_->list_all_deleted();
      if (!all) return std::unexpected(persistence_error(all));
      for (const TrashEntry& entry : *all) {
        const cbor::Value* parent = entry.doc.get(keys::kParent);
        if (parent == nullptr || !parent->is_bytes()) continue;
        const cbor::Bytes& bytes = parent->as_bytes();
        if (bytes.size() == Hash::kSize && std::equal(bytes.begin(), bytes.end(), top.node.root.span().begin())) {
          top.children.push_back(entry.root);
        }
      }
      continue;
    }
    SubtreeNode node = std::move(top.node);
    stack.pop_back();
    if (auto left = leave(node); !left) return left;
  }
  return {};
}

}  // namespace document_store

// DocumentStore: read access for peers: the tokens a requester holds, the
// context of its share checks, and the logged changes of a tree it may read.
#include <algorithm>
#include <unordered_set>

#include "document-store/store.h"

namespace document_store {

std::vector<MemberType> DocumentStore::member_decls() const {
  std::vector<MemberType> out;
  for (auto& [name, config] : member_types()) out.emplace_back(std::move(name), std::move(*config.membership));
  return out;
}

std::expected<std::vector<std::string>, StoreError> DocumentStore::user_tokens(
    std::span<const std::uint8_t> requester) const {
  return document_store::user_tokens(*persistence_, member_decls(), requester);
}

std::expected<ShareContext, StoreError> DocumentStore::share_context(std::span<const std::uint8_t> requester) const {
  std::vector<MemberType> decls = member_decls();
  auto tokens = document_store::user_tokens(*persistence_, decls, requester);
  if (!tokens) return std::unexpected(std::move(tokens.error()));
  ShareContext ctx;
  ctx.tokens = std::move(*tokens);
  ctx.parent_fetcher = parent_fetcher_ ? parent_fetcher_ : std::make_shared<StorageParentFetcher>(persistence_);
  // The registry as it stands now; a context serves one request.
  ctx.doc_tokens = std::make_shared<MemberTypeTokens>(std::move(decls));
  return ctx;
}

std::vector<std::string> DocumentStore::compute_doc_tokens(const Document& doc, const Hash& hash,
                                                           std::optional<std::string_view> type) const {
  return document_store::compute_doc_tokens(member_decls(), doc, hash, type);
}

std::expected<std::vector<std::pair<Hash, StoredDoc>>, StoreError> DocumentStore::tree_descendants(
    const Hash& root) const {
  std::unordered_set<Hash> visited{root};
  std::vector<Hash> stack{root};
  std::vector<std::pair<Hash, StoredDoc>> result;
  while (!stack.empty()) {
    const Hash current = stack.back();
    stack.pop_back();
    auto children = persistence_->find_docs(Filter().by_parent(current));
    if (!children) return std::unexpected(persistence_error(children));
    for (auto& [hash, stored] : *children) {
      if (!visited.insert(hash).second) continue;
      result.emplace_back(hash, std::move(stored));
      stack.push_back(hash);
    }
  }
  return result;
}

std::expected<std::vector<LogEntry>, StoreError> DocumentStore::changes_for_root_since(const Hash& root,
                                                                                      std::uint64_t since) const {
  auto changes = persistence_->changes_for_root_since(root, since);
  if (!changes) return std::unexpected(persistence_error(changes));
  return std::move(*changes);
}

std::expected<std::vector<LogEntry>, StoreError> DocumentStore::changes_since(std::uint64_t since,
                                                                              std::size_t limit) const {
  auto changes = persistence_->changes_since(since, limit);
  if (!changes) return std::unexpected(persistence_error(changes));
  return std::move(*changes);
}

std::expected<std::optional<TrashEntry>, StoreError> DocumentStore::find_trash(const Hash& root) const {
  auto entry = persistence_->find_deleted(root);
  if (!entry) return std::unexpected(persistence_error(entry));
  return std::move(*entry);
}

std::expected<std::vector<LogEntry>, StoreError> DocumentStore::changes_for_peer(
    std::span<const std::uint8_t> requester, const Hash& root, std::uint64_t since,
    std::optional<std::span<const std::uint8_t>> luid, std::optional<std::string_view> doc_type,
    std::optional<std::size_t> limit) const {
  auto ctx = share_context(requester);
  if (!ctx) return std::unexpected(std::move(ctx.error()));
  auto same_luid = [&](const cbor::Bytes& stored) {
    return !luid || std::equal(luid->begin(), luid->end(), stored.begin(), stored.end());
  };

  Document root_doc;
  auto head = persistence_->find_one(root);
  if (!head) return std::unexpected(persistence_error(head));
  if (*head) {
    if (!same_luid((*head)->luid)) return std::vector<LogEntry>{};
    root_doc = std::move((*head)->doc);
  } else {
    auto trashed = persistence_->find_deleted(root);
    if (!trashed) return std::unexpected(persistence_error(trashed));
    if (!*trashed || !same_luid((*trashed)->luid)) return std::vector<LogEntry>{};
    root_doc = std::move((*trashed)->doc);
  }
  // An unreadable tree looks like an empty one.
  if (!can_access(requester, root, root_doc, *ctx)) return std::vector<LogEntry>{};

  // Every member of the tree, live or deleted, passes the same two checks
  // as the root: stored for the same local identity, and readable by the
  // requester. A member that fails them still links its own children in.
  std::vector<Hash> readable{root};
  std::unordered_set<Hash> readable_set{root};
  std::unordered_set<Hash> tree{root};
  auto descendants = tree_descendants(root);
  if (!descendants) return std::unexpected(std::move(descendants.error()));
  for (const auto& [hash, stored] : *descendants) {
    tree.insert(hash);
    if (same_luid(stored.luid) && can_access(requester, hash, stored.doc, *ctx)) {
      readable.push_back(hash);
      readable_set.insert(hash);
    }
  }

  // Deleted members join the tree through their parent. Each is readable
  // when its own share grants it, or when it defers to its parent and that
  // parent is readable: sitting in the trash under a readable parent does
  // not make a document that shares nothing readable.
  auto all = persistence_->list_all_deleted();
  if (!all) return std::unexpected(persistence_error(all));
  for (bool added = true; added;) {
    added = false;
    for (const TrashEntry& entry : *all) {
      if (tree.contains(entry.root)) continue;
      std::optional<Hash> parent = entry.doc.parent();
      if (!parent || !tree.contains(*parent)) continue;
      tree.insert(entry.root);
      added = true;
      const bool via_parent = is_share_ref_parent(entry.doc) && readable_set.contains(*parent);
      if (same_luid(entry.luid) && (via_parent || can_access(requester, entry.root, entry.doc, *ctx))) {
        readable.push_back(entry.root);
        readable_set.insert(entry.root);
      }
    }
  }

  std::vector<LogEntry> entries;
  for (const Hash& member : readable) {
    auto changes = persistence_->changes_for_root_since(member, since);
    if (!changes) return std::unexpected(persistence_error(changes));
    for (LogEntry& change : *changes) {
      if (doc_type && (!change.doc_type || *change.doc_type != *doc_type)) continue;
      entries.push_back(std::move(change));
    }
  }
  if (entries.size() >= 2) {
    std::stable_sort(entries.begin(), entries.end(),
                     [](const LogEntry& a, const LogEntry& b) { return a.received_at < b.received_at; });
  }
  if (limit && entries.size() > *limit) entries.resize(*limit);
  return entries;
}

}  // namespace document_store

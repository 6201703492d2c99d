#include "sdk/sync_discovery.h"

#include <algorithm>
#include <unordered_map>
#include <utility>

namespace sdk {

namespace {

using document_store::Document;
using document_store::Filter;
using document_store::LogEntry;
using document_store::TrashEntry;

// Who asks, in the forms the filters and share maps name it by.
struct Requester {
  std::span<const std::uint8_t> ruid;
  std::string hex;  // the key of share.users
};

bool same_bytes(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) {
  return std::ranges::equal(a, b);
}

bool self_shared(const cbor::Value& share) {
  const cbor::Value* self = share.find("self");
  return self != nullptr && self->is_bool() && self->as_bool();
}

bool in_users(const cbor::Value& share, const Requester& who) {
  const cbor::Value* users = share.find("users");
  return users != nullptr && users->is_map() && document_store::map_has_text_key(users->as_map(), who.hex);
}

// Whether a tree is offered in the shared selection: one the local identity
// holds and the requester is that same identity (another device of it,
// which follows all of the identity's trees, not only the ones it has heard
// of), or one whose share map names the requester: in share.users, or
// share.self with the requester as its author or as the tree itself.
bool shared_with(const SyncHash& root, const Document& doc, const cbor::Bytes& luid, const Requester& who) {
  if (same_bytes(luid, who.ruid)) return true;
  const cbor::Value* share = doc.get("share");
  if (share == nullptr || !share->is_map()) return false;
  if (in_users(*share, who)) return true;
  if (!self_shared(*share)) return false;
  std::optional<cbor::Bytes> uid = doc.uid();
  return (uid && same_bytes(*uid, who.ruid)) || same_bytes(root.span(), who.ruid);
}

// Whether the requester may be answered the versions of a tree, judged once
// per tree from its head (or, for a deleted tree, its trash entry): the
// shared selection (a tree of the requester's own identity, share.users, or
// share.self as its author or as the tree itself) or, for a type asked for,
// the typed one (public, share.users, or share.self as its author; deleted:
// granted directly); then the local identity and the share check.
class Admission {
 public:
  Admission(const document_store::DocumentStore& store, const Requester& who,
            std::optional<std::span<const std::uint8_t>> luid, std::span<const std::string> types)
      : store_(store), who_(who), luid_(luid), types_(types) {}

  bool admits(const SyncHash& root) {
    if (auto it = judged_.find(root); it != judged_.end()) return it->second;
    bool admitted = judge(root);
    judged_.emplace(root, admitted);
    return admitted;
  }

 private:
  bool asked_for(const std::optional<std::string>& type) const {
    return type && std::ranges::find(types_, *type) != types_.end();
  }

  bool typed_live(const Document& doc) const {
    if (!asked_for(doc.doc_type())) return false;
    const cbor::Value* share = doc.get("share");
    if (share == nullptr || !share->is_map()) return false;
    if (document_store::map_has_text_key(share->as_map(), "public") || in_users(*share, who_)) return true;
    std::optional<cbor::Bytes> uid = doc.uid();
    return self_shared(*share) && uid && same_bytes(*uid, who_.ruid);
  }

  bool readable(const SyncHash& root, const Document& doc, const cbor::Bytes& luid) {
    if (luid_ && !same_bytes(*luid_, luid)) return false;
    if (!ctx_) {
      auto ctx = store_.share_context(who_.ruid);
      if (!ctx) return false;
      ctx_ = std::move(*ctx);
    }
    return document_store::can_access(who_.ruid, root, doc, *ctx_);
  }

  // A storage failure refuses the tree.
  bool judge(const SyncHash& root) {
    auto live = store_.find(Filter().by_hash(root));
    if (!live) return false;
    if (!live->empty()) {
      const document_store::StoredDoc& head = live->front().second;
      if (!shared_with(root, head.doc, head.luid, who_) && !typed_live(head.doc)) return false;
      return readable(root, head.doc, head.luid);
    }
    auto trashed = store_.find_trash(root);
    if (!trashed || !*trashed) return false;
    const TrashEntry& entry = **trashed;
    bool selected = shared_with(root, entry.doc, entry.luid, who_) ||
                    (asked_for(entry.doc_type) && document_store::directly_granted(entry.doc, who_.ruid, who_.hex));
    return selected && readable(root, entry.doc, entry.luid);
  }

  const document_store::DocumentStore& store_;
  const Requester& who_;
  std::optional<std::span<const std::uint8_t>> luid_;
  std::span<const std::string> types_;
  std::optional<document_store::ShareContext> ctx_;
  std::unordered_map<SyncHash, bool> judged_;
};

// Log entries read per step of the walk.
constexpr std::size_t kWalkStep = 256;

// Walks the whole log after `since` in receive order, a step at a time, and
// hands each version the requester may read to `visit` until it returns
// false. A storage failure ends the walk.
template <typename Visit>
void walk(const document_store::DocumentStore& store, std::span<const std::uint8_t> ruid,
          std::optional<std::span<const std::uint8_t>> luid, std::span<const std::string> types, std::uint64_t since,
          Visit&& visit) {
  const Requester who{ruid, document_store::bytes_to_lower_hex(ruid)};
  Admission admission(store, who, luid, types);
  for (std::uint64_t from = since;;) {
    auto step = store.changes_since(from, kWalkStep);
    if (!step || step->empty()) return;
    for (const LogEntry& entry : *step) {
      if (!admission.admits(entry.root)) continue;
      if (!visit(document_store::DocumentStore::change_to_sync_item(entry))) return;
    }
    if (step->size() < kWalkStep) return;
    // The store gives no two versions one receive time, so the next step
    // starts strictly after the last one read.
    from = step->back().received_at;
  }
}

}  // namespace

std::vector<SyncItem> discover_items(const document_store::DocumentStore& store, std::span<const std::uint8_t> ruid,
                                     std::optional<std::span<const std::uint8_t>> luid,
                                     std::span<const std::string> types, std::uint64_t since) {
  std::vector<SyncItem> items;
  walk(store, ruid, luid, types, since, [&](SyncItem item) {
    items.push_back(std::move(item));
    return true;
  });
  return items;
}

cbor::Value discover_page(const document_store::DocumentStore& store, std::span<const std::uint8_t> ruid,
                          std::optional<std::span<const std::uint8_t>> luid, std::span<const std::string> types,
                          std::uint64_t since, std::size_t budget) {
  // Versions are read until the page is sure to be cut before the last one
  // read: past the budget, and in a later receive time than the first (the
  // first time is kept whole whatever its size). The page is then the same
  // as that of the whole answer.
  std::vector<SyncItem> items;
  std::size_t bytes = 0;
  walk(store, ruid, luid, types, since, [&](SyncItem item) {
    bytes += encode_sync_item_bytes(item).size();
    items.push_back(std::move(item));
    return !(bytes > budget && receive_time(items.back()) != receive_time(items.front()));
  });
  return encode_sync_page(items, budget);
}

}  // namespace sdk

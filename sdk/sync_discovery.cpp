#include "sdk/sync_discovery.h"

#include <algorithm>
#include <unordered_set>
#include <utility>

namespace sdk {

namespace {

using document_store::Document;
using document_store::Filter;
using document_store::LogEntry;
using document_store::StoreError;
using document_store::TrashEntry;

// One tree that may be answered: its root, its current (or last) document
// and the local identity it belongs to.
struct Candidate {
  SyncHash root;
  Document doc;
  cbor::Bytes luid;
};

class Candidates {
 public:
  void add(const SyncHash& root, const Document& doc, const cbor::Bytes& luid) {
    if (roots_.insert(root).second) list_.push_back(Candidate{root, doc, luid});
  }
  bool contains(const SyncHash& root) const { return roots_.contains(root); }
  const std::vector<Candidate>& list() const { return list_; }

 private:
  std::vector<Candidate> list_;
  std::unordered_set<SyncHash> roots_;
};

// Who asks, in the forms the filters and share maps name it by.
struct Requester {
  std::span<const std::uint8_t> ruid;
  std::string hex;  // the key of share.users
};

bool same_bytes(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) {
  return std::ranges::equal(a, b);
}

std::expected<void, StoreError> add_live(const document_store::DocumentStore& store, const Filter& filter,
                                         Candidates& out) {
  auto found = store.find(filter);
  if (!found) return std::unexpected(std::move(found.error()));
  for (const auto& [root, stored] : *found) out.add(root, stored.doc, stored.luid);
  return {};
}

// Whether a deleted document's share map names the requester for the
// shared selection: in share.users, or share.self with the requester as its
// author or as the tree itself.
bool shared_with(const TrashEntry& entry, const Requester& who) {
  const cbor::Value* share = entry.doc.get("share");
  if (share == nullptr || !share->is_map()) return false;
  const cbor::Value* users = share->find("users");
  if (users != nullptr && users->is_map() && document_store::map_has_text_key(users->as_map(), who.hex)) return true;
  const cbor::Value* self = share->find("self");
  if (self == nullptr || !self->is_bool() || !self->as_bool()) return false;
  std::optional<cbor::Bytes> uid = entry.doc.uid();
  return (uid && same_bytes(*uid, who.ruid)) || same_bytes(entry.root.span(), who.ruid);
}

// The log entries after `since` of every candidate of `luid` (when given)
// that the requester may read, stably by receive time.
std::expected<std::vector<LogEntry>, StoreError> collect(const document_store::DocumentStore& store,
                                                         const Candidates& candidates, const Requester& who,
                                                         std::optional<std::span<const std::uint8_t>> luid,
                                                         std::uint64_t since) {
  auto ctx = store.share_context(who.ruid);
  if (!ctx) return std::unexpected(std::move(ctx.error()));
  std::vector<LogEntry> entries;
  for (const Candidate& c : candidates.list()) {
    if (luid && !same_bytes(*luid, c.luid)) continue;
    if (!document_store::can_access(who.ruid, c.root, c.doc, *ctx)) continue;
    auto changes = store.changes_for_root_since(c.root, since);
    if (!changes) return std::unexpected(std::move(changes.error()));
    std::ranges::move(*changes, std::back_inserter(entries));
  }
  std::ranges::stable_sort(entries, {}, &LogEntry::received_at);
  return entries;
}

std::expected<std::vector<LogEntry>, StoreError> shared_selection(
    const document_store::DocumentStore& store, const Requester& who,
    std::optional<std::span<const std::uint8_t>> luid, std::uint64_t since) {
  Candidates candidates;
  const cbor::Value ruid = cbor::Value::bytes(who.ruid);
  for (const Filter& filter : {Filter().has_key("share.users", who.hex), Filter().eq("share.self", true).eq("uid", ruid),
                               Filter().eq("share.self", true).eq("hash", ruid)}) {
    if (auto added = add_live(store, filter, candidates); !added) return std::unexpected(std::move(added.error()));
  }
  auto trash = store.list_trash();
  if (!trash) return std::unexpected(std::move(trash.error()));
  for (const TrashEntry& entry : *trash) {
    if (!candidates.contains(entry.root) && shared_with(entry, who)) candidates.add(entry.root, entry.doc, entry.luid);
  }
  return collect(store, candidates, who, luid, since);
}

std::expected<std::vector<LogEntry>, StoreError> typed_selection(
    const document_store::DocumentStore& store, const Requester& who,
    std::optional<std::span<const std::uint8_t>> luid, std::span<const std::string> types, std::uint64_t since) {
  Candidates candidates;
  const cbor::Value ruid = cbor::Value::bytes(who.ruid);
  for (const std::string& type : types) {
    const Filter of_type = Filter().eq("_type", type);
    for (const Filter& filter : {of_type.has_key("share", "public"), of_type.has_key("share.users", who.hex),
                                 of_type.eq("share.self", true).eq("uid", ruid)}) {
      if (auto added = add_live(store, filter, candidates); !added) return std::unexpected(std::move(added.error()));
    }
  }
  auto trash = store.list_trash();
  if (!trash) return std::unexpected(std::move(trash.error()));
  for (const TrashEntry& entry : *trash) {
    if (candidates.contains(entry.root) || !entry.doc_type) continue;
    if (std::ranges::find(types, *entry.doc_type) == types.end()) continue;
    if (document_store::directly_granted(entry.doc, who.ruid, who.hex)) candidates.add(entry.root, entry.doc, entry.luid);
  }
  return collect(store, candidates, who, luid, since);
}

}  // namespace

std::vector<SyncItem> discover_items(const document_store::DocumentStore& store, std::span<const std::uint8_t> ruid,
                                     std::optional<std::span<const std::uint8_t>> luid,
                                     std::span<const std::string> types, std::uint64_t since) {
  const Requester who{ruid, document_store::bytes_to_lower_hex(ruid)};
  // A selection that meets a storage failure contributes nothing.
  std::vector<LogEntry> entries = shared_selection(store, who, luid, since).value_or(std::vector<LogEntry>{});
  if (!types.empty()) {
    std::unordered_set<SyncHash> seen;
    for (const LogEntry& entry : entries) seen.insert(entry.hash);
    auto typed = typed_selection(store, who, luid, types, since).value_or(std::vector<LogEntry>{});
    for (LogEntry& entry : typed) {
      if (seen.insert(entry.hash).second) entries.push_back(std::move(entry));
    }
    std::ranges::stable_sort(entries, {}, &LogEntry::received_at);
  }
  std::vector<SyncItem> items;
  items.reserve(entries.size());
  for (const LogEntry& entry : entries) items.push_back(document_store::DocumentStore::change_to_sync_item(entry));
  return items;
}

}  // namespace sdk

// DocumentStore: edit (with tombstones and restore envelopes), save, and
// the public delete and restore.
#include <fmt/format.h>

#include <algorithm>
#include <cstdint>

#include "document-store/internal/content_check.h"
#include "document-store/internal/diff.h"
#include "document-store/internal/store_internal.h"
#include "document-store/store.h"

namespace document_store {

// An edit envelope before signing: the map that is hashed and logged, and
// the fields of its log entry.
struct DocumentStore::Envelope {
  Document doc;
  Hash root;
  Hash prev;
  cbor::Bytes uid;
  std::uint64_t time = 0;
  std::optional<std::string> doc_type;

  Envelope(const Hash& root_hash, const Hash& prev_hash, cbor::Bytes acting_uid, std::uint64_t at,
           std::optional<std::string> type, cbor::Value update_map)
      : root(root_hash), prev(prev_hash), uid(std::move(acting_uid)), time(at), doc_type(std::move(type)) {
    cbor::Map& e = doc.entries();
    e.reserve(8);
    e.emplace_back(cbor::Value(keys::kRoot), cbor::Value::bytes(root.span()));
    e.emplace_back(cbor::Value(keys::kPrev), cbor::Value::bytes(prev.span()));
    e.emplace_back(cbor::Value(keys::kUid), cbor::Value(uid));
    e.emplace_back(cbor::Value(keys::kTime), cbor::Value(time));
    if (doc_type) e.emplace_back(cbor::Value(keys::kType), cbor::Value(*doc_type));
    e.emplace_back(cbor::Value(keys::kUpdate), std::move(update_map));
  }

  // Carries the access a peer needs to judge the version without the head:
  // `share` and `write` where the edit changed them, and a deletion's last
  // `share`.
  void carry_access(const Document& before, const std::optional<Document>& after) {
    if (!after) {
      if (const cbor::Value* share = before.get(keys::kShare)) {
        doc.entries().emplace_back(cbor::Value(keys::kShare), *share);
      }
      return;
    }
    for (std::string_view key : {keys::kShare, keys::kWrite}) {
      const cbor::Value* now = after->get(key);
      const cbor::Value* was = before.get(key);
      if (now != nullptr && (was == nullptr || !(*was == *now))) doc.entries().emplace_back(cbor::Value(key), *now);
    }
  }
};

// An edit computed and checked, not yet signed: the update in the form it
// is logged, and the content it makes (none for a deletion).
struct DocumentStore::EditPlan {
  cbor::Value update_map;
  std::optional<Document> new_doc;
};

namespace {

std::optional<std::string> text_type(const Document& doc) { return doc.doc_type(); }

StoreError filter_invalid(std::string text) { return StoreError(FilterError::invalid(std::move(text))); }

// The filter hash: the value of the first Eq predicate on "hash".
std::expected<Hash, StoreError> edit_target(const Filter& filter) {
  for (const FilterPredicate& p : filter.predicates()) {
    if (p.kind != FilterPredicate::Kind::Eq || p.path != "hash") continue;
    std::optional<Hash> hash = p.value.is_bytes() ? Hash::from_bytes(p.value.as_bytes()) : std::nullopt;
    if (!hash) {
      return std::unexpected(
          filter_invalid(fmt::format("edit filter 'hash' must be 32 bytes, got {}", cbor::debug_string(p.value))));
    }
    return *hash;
  }
  return std::unexpected(filter_invalid("edit filter must contain a 'hash' predicate"));
}

// The first top-level text key of `content` that no update path can name.
const std::string* unaddressable_top_key(const cbor::Value& content) {
  for (const cbor::Entry& entry : content.as_map()) {
    if (entry.first.is_text() && is_unaddressable_key(entry.first.as_text())) return &entry.first.as_text();
  }
  return nullptr;
}

// The time of a version made now that follows every version of its tree:
// the clock, or just after the newest version when the clock is not past
// it (several edits in one millisecond, or a version dated ahead by a
// peer). Every replay and every peer apply a tree's versions in time
// order, so the order this node wrote them in is the order they apply.
std::uint64_t time_after(const std::optional<std::uint64_t>& newest, std::uint64_t now) {
  if (!newest || *newest == UINT64_MAX) return now;
  return std::max(now, *newest + 1);
}

// The trash group of a trashed document: the hash of the tombstone that
// made it and the document that tombstone deleted. Any member names it.
std::expected<std::pair<Hash, Hash>, StoreError> trash_group_of(PersistenceLayer& persistence, const Hash& member) {
  auto entry = persistence.find_deleted(member);
  if (!entry) return std::unexpected(persistence_error(entry));
  if (!*entry) return std::unexpected(StoreError::not_found());
  auto tombstone = persistence.get_log((*entry)->grp);
  if (!tombstone) return std::unexpected(persistence_error(tombstone));
  if (!*tombstone) return std::unexpected(StoreError::not_found());
  return std::pair<Hash, Hash>((*entry)->grp, (*tombstone)->root);
}

}  // namespace

std::expected<std::pair<Hash, LogEntry>, StoreError> DocumentStore::sign_envelope(const Envelope& envelope) {
  // The envelope wraps the update's values a few levels deeper than the
  // document holds them: one the reader refuses would be logged here, yet
  // never taken by a peer nor replayed by this node.
  if (nesting_depth(envelope.doc.value()) > cbor::kMaxDepth) {
    return std::unexpected(StoreError::invalid_field_shape(
        fmt::format("edit envelope nests deeper than {} levels", cbor::kMaxDepth)));
  }
  // Peers refuse such a version; so does this node, written here or not.
  if (dated_in_the_future(envelope.time)) return std::unexpected(StoreError::invalid_field_shape("version dated in the future"));
  auto hashable = envelope.doc.to_hashable_cbor();
  if (!hashable) return std::unexpected(StoreError(std::move(hashable.error())));
  const Hash hash = Hash::of_bytes(*hashable);

  std::optional<std::vector<Signature>> signatures;
  if (signer_) {
    auto claim = build_claim(ClaimIntent::edit(envelope.root), claim_time(envelope.time));
    if (!claim) return std::unexpected(StoreError(std::move(claim.error())));
    auto signature = signer_->sign(envelope.uid, hash, *claim);
    if (!signature) return std::unexpected(StoreError::signer(std::move(signature.error())));
    if (!signature->claim) signature->claim = std::move(*claim);
    signatures.emplace().push_back(std::move(*signature));
  }

  LogEntry entry;
  entry.hash = hash;
  entry.prev = envelope.prev;
  entry.root = envelope.root;
  entry.doc_type = envelope.doc_type;
  entry.time = envelope.time;
  entry.received_at = now_ms();
  entry.cbor = std::move(*hashable);
  entry.signed_ = std::move(signatures);
  return std::pair<Hash, LogEntry>(hash, std::move(entry));
}

std::expected<EditOutcome, StoreError> DocumentStore::edit(Filter filter, const Update& update, cbor::Bytes uid) {
  return apply_edit(std::move(filter), update, std::move(uid), std::nullopt);
}

std::expected<EditOutcome, StoreError> DocumentStore::edit_at(Filter filter, const Update& update,
                                                              cbor::Bytes uid, std::uint64_t time) {
  return apply_edit(std::move(filter), update, std::move(uid), time);
}

std::expected<EditOutcome, StoreError> DocumentStore::apply_edit(Filter filter, const Update& update,
                                                                 cbor::Bytes uid,
                                                                 std::optional<std::uint64_t> time) {
  auto named = edit_target(filter);
  if (!named) return std::unexpected(std::move(named.error()));
  if (update.restore && update.delete_) {
    return std::unexpected(StoreError(OperatorError::invalid("$restore and $delete are mutually exclusive")));
  }
  if (update.restore) return apply_restore(*named, std::move(uid), time);

  // The document: the head under the named hash, or the tree of the logged
  // version it names.
  Hash doc_hash = *named;
  auto located = persistence_->find_one(doc_hash);
  if (!located) return std::unexpected(persistence_error(located));
  if (!*located) {
    auto logged = persistence_->get_log(doc_hash);
    if (!logged) return std::unexpected(persistence_error(logged));
    if (!*logged) return std::unexpected(StoreError::not_found());
    doc_hash = (*logged)->root;
  }

  // Read the head again under the tree's lock and keep it until the result
  // is stored and rendered: otherwise two edits of one tree could both build
  // on the same head and the later save would drop the earlier change.
  TreeLocks locks(*this);
  locks.hold({doc_hash});
  for (;;) {
    auto outcome = edit_locked(doc_hash, filter, update, uid, time, locks);
    if (!outcome && locks.retry()) continue;
    return outcome;
  }
}

std::expected<EditOutcome, StoreError> DocumentStore::edit_locked(const Hash& doc_hash, const Filter& filter,
                                                                  const Update& update, const cbor::Bytes& uid,
                                                                  std::optional<std::uint64_t> time,
                                                                  TreeLocks& locks) {
  auto current = persistence_->find_one(doc_hash);
  if (!current) return std::unexpected(persistence_error(current));
  if (!*current) return std::unexpected(StoreError::not_found());
  const StoredDoc head = std::move(**current);

  auto plan = plan_edit(doc_hash, head.doc, filter, update, uid);
  if (!plan) return std::unexpected(std::move(plan.error()));

  auto newest = persistence_->newest_time(doc_hash);
  if (!newest) return std::unexpected(persistence_error(newest));
  const std::uint64_t edit_time = time ? *time : time_after(*newest, now_ms());
  const std::optional<std::string> type = text_type(head.doc);
  Envelope envelope(doc_hash, head.prev_edit.value_or(doc_hash), uid, edit_time, type, std::move(plan->update_map));
  envelope.carry_access(head.doc, plan->new_doc);
  auto signed_envelope = sign_envelope(envelope);
  if (!signed_envelope) return std::unexpected(std::move(signed_envelope.error()));

  // A time the caller fixed that does not come after the tree's newest
  // version: the version goes where that time puts it, as every peer puts
  // it, and the head becomes what the replay gives. (A tree without a type
  // never leaves this node.)
  if (time && *newest && *time <= **newest && type) {
    return merge_in_place(doc_hash, *type, head, std::move(*signed_envelope), uid, !plan->new_doc, locks);
  }
  return commit_edit(doc_hash, head, plan->new_doc, std::move(*signed_envelope), uid, edit_time, locks);
}

std::expected<EditOutcome, StoreError> DocumentStore::merge_in_place(const Hash& doc_hash, const std::string& type,
                                                                     const StoredDoc& head,
                                                                     std::pair<Hash, LogEntry> signed_envelope,
                                                                     const cbor::Bytes& uid, bool tombstone,
                                                                     TreeLocks& locks) {
  const Hash envelope_hash = signed_envelope.first;
  auto tx = begin_writes();
  if (!tx) return std::unexpected(std::move(tx.error()));
  InjectOutcome outcome = replay_tree(doc_hash, type, head, std::move(signed_envelope.second), uid, locks, *tx);
  if (outcome.is_accepted()) return EditOutcome{envelope_hash, tombstone};
  if (const StoreError* error = outcome.error()) return std::unexpected(*error);
  return std::unexpected(StoreError::invalid_field_shape(
      fmt::format("the edit is refused where its time puts it among the document's versions: {}",
                  outcome.describe())));
}

std::expected<DocumentStore::EditPlan, StoreError> DocumentStore::plan_edit(const Hash& doc_hash, const Document& head,
                                                                            const Filter& filter, const Update& update,
                                                                            std::span<const std::uint8_t> uid) const {
  auto matches = match_filter(head.value(), filter);
  if (!matches) return std::unexpected(StoreError(std::move(matches.error())));
  auto resolved = resolve_positional(update, *matches);
  if (!resolved) return std::unexpected(StoreError(std::move(resolved.error())));
  const Update& chosen = *resolved ? **resolved : update;

  // Apply what peers will apply: the logged map form, read back as every
  // peer reads it (canonical order, '@' and ':' of paths rewritten), so this
  // node's head equals theirs. A value holding a key with '@' or ':' fails
  // here: no reader would store it under the key it was given.
  EditPlan plan{chosen.to_cbor_map(), std::nullopt};
  auto logged_update = Update::from_cbor_map(document_store::canonicalize(plan.update_map));
  if (!logged_update) return std::unexpected(StoreError(std::move(logged_update.error())));

  ParentLookup lookup = parent_fetcher();
  auto checked = check_edit(doc_hash, text_type(head), head, *logged_update, uid, lookup);
  if (!checked) return std::unexpected(std::move(checked.error().error));
  plan.new_doc = std::move(*checked);
  return plan;
}

std::expected<EditOutcome, StoreError> DocumentStore::commit_edit(const Hash& doc_hash, const StoredDoc& head,
                                                                  const std::optional<Document>& new_doc,
                                                                  std::pair<Hash, LogEntry> signed_envelope,
                                                                  const cbor::Bytes& uid, std::uint64_t time,
                                                                  TreeLocks& locks) {
  const Hash envelope_hash = signed_envelope.first;
  auto tx = begin_writes();
  if (!tx) return std::unexpected(std::move(tx.error()));
  if (auto logged = log_version(std::move(signed_envelope.second)); !logged) {
    return std::unexpected(persistence_error(logged));
  }

  if (!new_doc) {
    if (auto trashed = trash_tree_and_commit(doc_hash, envelope_hash, uid, time, locks, *tx); !trashed) {
      return std::unexpected(std::move(trashed.error()));
    }
    return EditOutcome{envelope_hash, true};
  }

  const std::optional<std::string> head_type = text_type(head.doc);
  if (auto saved = persistence_->save(doc_hash, StoredDoc{*new_doc, head.luid, envelope_hash}); !saved) {
    return std::unexpected(persistence_error(saved));
  }
  if (auto marked = tx->changed(doc_hash, head_type); !marked) return std::unexpected(std::move(marked.error()));
  std::vector<RenderChange> temporals;
  if (head_type) {
    auto changes = dispatch_temporals(*head_type, doc_hash, &head.doc, &*new_doc, time,
                                      std::span<const std::uint8_t>(uid));
    if (!changes) return std::unexpected(std::move(changes.error()));
    temporals = std::move(*changes);
  }
  if (auto committed = tx->commit(); !committed) return std::unexpected(std::move(committed.error()));
  std::vector<RenderChange> batch;
  if (std::optional<std::string> new_type = text_type(*new_doc)) {
    batch.reserve(1 + temporals.size());
    batch.push_back(upsert_row(*new_type, doc_hash, *new_doc, time, head.luid));
    for (RenderChange& change : temporals) batch.push_back(std::move(change));
  }
  if (auto rendered = tx->render(std::move(batch)); !rendered) return std::unexpected(std::move(rendered.error()));
  return EditOutcome{envelope_hash, false};
}

std::expected<EditOutcome, StoreError> DocumentStore::apply_restore(const Hash& named, cbor::Bytes uid,
                                                                    std::optional<std::uint64_t> time) {
  // The lock taken first is that of the document whose deletion made the group.
  auto group = trash_group_of(*persistence_, named);
  if (!group) return std::unexpected(std::move(group.error()));
  const Hash root = group->second;

  TreeLocks locks(*this);
  locks.hold({root});
  for (;;) {
    auto outcome = restore_locked(named, root, uid, time, locks);
    if (!outcome && locks.retry()) continue;
    return outcome;
  }
}

std::expected<EditOutcome, StoreError> DocumentStore::restore_locked(const Hash& named, const Hash& root,
                                                                     const cbor::Bytes& uid,
                                                                     std::optional<std::uint64_t> time,
                                                                     TreeLocks& locks) {
  struct Group {
    Hash key;           // the tombstone's hash
    Hash root;          // the document whose deletion made the group
    TrashEntry root_entry;
  };
  // Under the lock the group may have been restored (or trashed anew) by a
  // writer that held it first.
  auto find_group = [&]() -> std::expected<Group, StoreError> {
    auto keys = trash_group_of(*persistence_, named);
    if (!keys) return std::unexpected(std::move(keys.error()));
    auto root_entry = persistence_->find_deleted(keys->second);
    if (!root_entry) return std::unexpected(persistence_error(root_entry));
    if (!*root_entry) return std::unexpected(StoreError::not_found());
    return Group{keys->first, keys->second, std::move(**root_entry)};
  };
  auto group = find_group();
  if (!group) return std::unexpected(std::move(group.error()));
  if (group->root != root) return std::unexpected(StoreError::not_found());

  const Document& trashed = group->root_entry.doc;
  ParentLookup lookup = parent_fetcher();
  std::vector<WriteViolation> violations = rule_violations(group->root, trashed, nullptr, uid, lookup);
  if (!violations.empty()) return std::unexpected(StoreError::write_rule_validation(std::move(violations)));

  // A restore ordered before the tombstone it lifts would lift nothing in
  // any replay: it comes after the tree's newest version.
  auto newest = persistence_->newest_time(group->root);
  if (!newest) return std::unexpected(persistence_error(newest));
  if (time && *newest && *time <= **newest) {
    return std::unexpected(
        StoreError::invalid_field_shape("a restore must be dated after the newest version of its document"));
  }
  Update marker;
  marker.restore = true;
  Envelope envelope(group->root, group->key, uid, time ? *time : time_after(*newest, now_ms()), text_type(trashed),
                    marker.to_cbor_map());
  auto signed_envelope = sign_envelope(envelope);
  if (!signed_envelope) return std::unexpected(std::move(signed_envelope.error()));
  const Hash envelope_hash = signed_envelope->first;

  auto tx = begin_writes();
  if (!tx) return std::unexpected(std::move(tx.error()));
  if (auto logged = log_version(std::move(signed_envelope->second)); !logged) {
    return std::unexpected(persistence_error(logged));
  }
  std::vector<RenderChange> batch;
  auto restored = restore_group(group->key, envelope_hash, batch, locks, *tx);
  if (!restored) return std::unexpected(std::move(restored.error()));
  if (auto committed = tx->commit(); !committed) return std::unexpected(std::move(committed.error()));
  if (auto rendered = tx->render(std::move(batch)); !rendered) return std::unexpected(std::move(rendered.error()));
  return EditOutcome{envelope_hash, false};
}

std::expected<std::optional<EditOutcome>, StoreError> DocumentStore::save(const Hash& hash, Document content,
                                                                          cbor::Bytes uid) {
  auto head = persistence_->find_one(hash);
  if (!head) return std::unexpected(persistence_error(head));
  if (!*head) return std::unexpected(StoreError::not_found());
  const Document& current = (*head)->doc;

  std::vector<std::string> extra_keys;
  if (std::optional<std::string> type = text_type(current)) {
    if (std::optional<TypeConfig> config = type_config(*type)) {
      for (const RenderKey* key : {&config->created_key, &config->updated_key}) {
        if (key->kind == RenderKey::Kind::Named) extra_keys.push_back(key->name);
      }
    }
  }
  cbor::Value old_content = strip_meta_for_diff(current, extra_keys);
  cbor::Value new_content = strip_meta_for_diff(content, extra_keys);

  // A top-level key that no path can name could be neither set nor unset
  // by the update a save produces: the save would report success and store
  // something else.
  for (const cbor::Value* side : {&new_content, &old_content}) {
    if (const std::string* key = unaddressable_top_key(*side)) {
      return std::unexpected(StoreError::invalid_field_shape(fmt::format(
          "save cannot address the top-level key '{}': keys holding '.', '@' or ':', or equal to '$', need an edit",
          *key)));
    }
  }
  // Which of two equal keys the caller meant is not ours to guess.
  if (auto reason = unfaithful_map_reason(new_content)) {
    return std::unexpected(StoreError::invalid_field_shape(std::move(*reason)));
  }
  // The diff passes over non-text keys: the save would succeed without them.
  if (auto reason = unstorable_reason(new_content)) {
    return std::unexpected(StoreError::invalid_field_shape("content cannot be stored: " + *reason));
  }

  for (std::string_view key : {keys::kUid, keys::kWrite, keys::kShare}) {
    if (doc_field(new_content, key) != nullptr) continue;
    if (const cbor::Value* kept = doc_field(old_content, key)) set_doc_field(new_content, key, *kept);
  }

  std::optional<Update> update = diff_update(old_content, new_content, kSaveDiffLimits);
  if (!update) return std::optional<EditOutcome>();
  auto outcome = edit(Filter().by_hash(hash), *update, std::move(uid));
  if (!outcome) return std::unexpected(std::move(outcome.error()));
  return std::optional<EditOutcome>(*outcome);
}

std::expected<std::vector<Hash>, StoreError> DocumentStore::delete_(const Hash& hash, cbor::Bytes uid) {
  Update marker;
  marker.delete_ = true;
  auto outcome = edit(Filter().by_hash(hash), marker, std::move(uid));
  if (!outcome) return std::unexpected(std::move(outcome.error()));
  if (!outcome->tombstone) {
    return std::unexpected(StoreError::invalid_field_shape("delete(): edit did not produce a tombstone"));
  }
  auto group = persistence_->list_deleted_group(outcome->hash);
  if (!group) return std::unexpected(persistence_error(group));
  std::vector<Hash> roots;
  roots.reserve(group->size());
  for (const TrashEntry& entry : *group) roots.push_back(entry.root);
  return roots;
}

std::expected<std::vector<Hash>, StoreError> DocumentStore::restore(const Hash& hash, cbor::Bytes uid) {
  auto member = persistence_->find_deleted(hash);
  if (!member) return std::unexpected(persistence_error(member));
  if (!*member) return std::unexpected(StoreError::not_found());
  auto group = persistence_->list_deleted_group((*member)->grp);
  if (!group) return std::unexpected(persistence_error(group));
  std::vector<Hash> roots;
  roots.reserve(group->size());
  for (const TrashEntry& entry : *group) roots.push_back(entry.root);

  Update marker;
  marker.restore = true;
  auto outcome = edit(Filter().by_hash(hash), marker, std::move(uid));
  if (!outcome) return std::unexpected(std::move(outcome.error()));
  return roots;
}

}  // namespace document_store

// DocumentStore: the read side of the edit log: sync items, the history of
// a tree, the trash listing, signature checks of a logged version and the
// row content the render step would write.
#include <algorithm>
#include <cstdint>
#include <deque>

#include "common/log.h"
#include "document-store/internal/render_flat.h"
#include "document-store/internal/store_internal.h"
#include "document-store/store.h"

namespace document_store {

SyncItem DocumentStore::change_to_sync_item(const LogEntry& entry) { return sync_item_from_log(entry); }

std::expected<std::optional<TreeHistory>, StoreError> DocumentStore::history(const Hash& root, std::size_t limit,
                                                                             std::size_t offset) const {
  auto versions = persistence_->versions_for_root(root);
  if (!versions) return std::unexpected(persistence_error(versions));
  if (versions->empty()) return std::optional<TreeHistory>();
  // The order the merge replays in, so the history shows the head this node holds.
  std::stable_sort(versions->begin(), versions->end(), version_order_less);

  // Judged as the merge judges them, so the states listed are the ones the
  // head went through: a version the rules refuse or that cannot be applied
  // is passed over and left out. After a deletion every state is none, a
  // restore's included.
  auto steps = replay_steps(*versions);
  if (!steps) return std::unexpected(std::move(steps.error()));
  const std::string type = steps->front().after->content->doc_type().value_or(std::string());
  (void)judge_steps(root, type, *steps, std::nullopt);
  auto original = Document::from_cbor(versions->front().cbor);
  if (!original) return std::unexpected(StoreError(std::move(original.error())));

  std::vector<std::size_t> listed;
  for (std::size_t i = 1; i < steps->size(); ++i) {
    if ((*steps)[i].after->last_hash == (*steps)[i].hash) listed.push_back(i);
  }
  std::size_t first_deleted = steps->size();
  for (std::size_t i = 1; i < steps->size() && first_deleted == steps->size(); ++i) {
    if ((*steps)[i].after->deleted) first_deleted = i;
  }
  // Only the newest `offset + limit` states can be listed.
  const std::size_t edit_count = listed.size();
  const std::size_t keep = std::min(edit_count, limit > SIZE_MAX - offset ? SIZE_MAX : offset + limit);
  std::deque<std::optional<Document>> states;
  std::deque<LogEntry> edits;
  for (std::size_t k = edit_count - keep; k < edit_count; ++k) {
    const std::size_t i = listed[k];
    const ReplayState& after = *(*steps)[i].after;
    states.push_back(i >= first_deleted ? std::nullopt : std::optional<Document>(*after.content));
    edits.push_back(std::move((*versions)[i]));
  }

  TreeHistory history;
  history.original = std::move(*original);
  history.edit_count = edit_count;
  // Newest first; `states` holds the newest min(keep, edit_count) of them.
  const std::size_t begin = std::min(offset, edit_count);
  const std::size_t end = begin + std::min(limit, edit_count - begin);
  for (std::size_t k = begin; k < end; ++k) {
    const std::size_t at = states.size() - 1 - k;
    history.states.push_back(std::move(states[at]));
    history.edits.push_back(std::move(edits[at]));
  }
  return std::optional<TreeHistory>(std::move(history));
}

std::expected<std::vector<TrashEntry>, StoreError> DocumentStore::list_trash() const {
  auto entries = persistence_->list_all_deleted();
  if (!entries) return std::unexpected(persistence_error(entries));
  return std::move(*entries);
}

std::expected<std::optional<std::vector<bool>>, StoreError> DocumentStore::verify_signatures(
    const Hash& version) const {
  auto logged = persistence_->get_log(version);
  if (!logged) return std::unexpected(persistence_error(logged));
  if (!*logged) return std::unexpected(StoreError::not_found());
  if (!verifier_) return std::optional<std::vector<bool>>();
  const LogEntry& entry = **logged;
  if (!entry.signed_ || entry.signed_->empty()) return std::optional<std::vector<bool>>(std::vector<bool>{});

  std::optional<ClaimIntent> intent;
  if (entry.prev) {
    intent = ClaimIntent::edit(entry.root);
  } else {
    if (!entry.doc_type) return std::unexpected(StoreError::missing_field(std::string(keys::kType)));
    intent = ClaimIntent::create(*entry.doc_type);
  }
  auto claim = build_claim(*intent, claim_time(entry.time));
  if (!claim) return std::unexpected(StoreError(std::move(claim.error())));

  std::vector<bool> verdicts;
  verdicts.reserve(entry.signed_->size());
  for (const Signature& sig : *entry.signed_) {
    verdicts.push_back(verifier_->verify(sig.uid, entry.hash, sig, *claim, entry.cbor) == VerifyOutcome::Valid);
  }
  return std::optional<std::vector<bool>>(std::move(verdicts));
}

std::expected<std::optional<cbor::Value>, StoreError> DocumentStore::render_for(const Hash& hash) const {
  auto found = persistence_->find_one(hash);
  if (!found) return std::unexpected(persistence_error(found));
  if (!*found) return std::optional<cbor::Value>();
  const StoredDoc& stored = **found;

  RenderKey created = RenderKey::standard();
  RenderKey updated = RenderKey::standard();
  if (std::optional<std::string> type = stored.doc.doc_type()) {
    if (std::optional<TypeConfig> config = type_config(*type)) {
      created = config->created_key;
      updated = config->updated_key;
    }
  }
  auto time = head_time(stored.doc, stored.prev_edit);
  if (!time) return std::unexpected(std::move(time.error()));
  return std::optional<cbor::Value>(render_flat(stored.doc, created, updated, *time, stored.luid));
}

}  // namespace document_store

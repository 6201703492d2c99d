// DocumentStore: the read side of the edit log: sync items, the history of
// a tree, the trash listing, signature checks of a logged version and the
// row content the render step would write.
#include <algorithm>
#include <cstdint>

#include "common/log.h"
#include "document-store/internal/render_flat.h"
#include "document-store/internal/store_internal.h"
#include "document-store/store.h"

namespace document_store {

SyncItem DocumentStore::change_to_sync_item(const LogEntry& entry) { return sync_item_from_log(entry); }

std::expected<std::optional<TreeHistory>, StoreError> DocumentStore::history(const Hash& root, std::size_t limit,
                                                                             std::size_t offset) const {
  // Judged as the merge judges them, in the order it replays them, so the
  // states listed are the ones the head this node holds went through: a
  // version the rules refuse or that cannot be applied is passed over and
  // left out. After a deletion every state is none, a restore's included.
  // The judged steps are the replay memo's while it ends on the head, so a
  // page of a long history costs the page, not a replay of the tree.
  std::optional<TreeHistory> out;
  std::optional<StoreError> failure;
  auto found = with_judged_steps(root, [&](const std::vector<ReplayStep>& steps, std::vector<LogEntry>& versions) {
    std::vector<std::size_t> listed;
    std::size_t first_deleted = steps.size();
    for (std::size_t i = 1; i < steps.size(); ++i) {
      if (steps[i].after->last_hash == steps[i].hash) listed.push_back(i);
      if (steps[i].after->deleted && first_deleted == steps.size()) first_deleted = i;
    }
    TreeHistory history;
    history.original = *steps.front().after->content;
    history.edit_count = listed.size();
    // Newest first, skipping `offset`.
    const std::size_t edit_count = listed.size();
    const std::size_t begin = std::min(offset, edit_count);
    const std::size_t end = begin + std::min(limit, edit_count - begin);
    for (std::size_t k = begin; k < end; ++k) {
      const std::size_t i = listed[edit_count - 1 - k];
      const ReplayState& after = *steps[i].after;
      history.states.push_back(i >= first_deleted ? std::nullopt : std::optional<Document>(*after.content));
      if (!versions.empty()) {
        // The versions were read in replay order, one per step.
        history.edits.push_back(std::move(versions[i]));
        continue;
      }
      auto logged = persistence_->get_log(steps[i].hash);
      if (!logged) {
        failure = persistence_error(logged);
        return;
      }
      // Purged since the memo was kept: the tree is gone.
      if (!*logged) return;
      history.edits.push_back(std::move(**logged));
    }
    out = std::move(history);
  });
  if (!found) return std::unexpected(std::move(found.error()));
  if (failure) return std::unexpected(std::move(*failure));
  return out;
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

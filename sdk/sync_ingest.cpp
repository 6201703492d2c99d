/*
 * Compares pulled sync items with their own hashes, passes the matching ones to the document
 * store, and turns the store's answers into outcomes the caller can act on. A single item goes
 * straight through. A page is checked first and written second, with a CheckedSyncPage carrying
 * the state between the two halves. Its index list ties the store's results back to page
 * positions, so it must stay paired with the checked items.
 */
#include "sdk/sync_ingest.h"

#include "common/log.h"

namespace sdk {

using document_store::InjectOutcome;

namespace {

// A forged or damaged envelope never reaches the store.
bool hash_matches(const SyncItem& item) {
  if (SyncHash::of_bytes(item.data) == item.hash) return true;
  common::logf("[sync] envelope hash mismatch for {} — dropped", item.hash.to_hex().substr(0, 12));
  return false;
}

// Declared ahead because the functions below call it before its definition. Both unnamed namespace
// blocks are one namespace within this source.
IngestOutcome ingest_outcome(InjectOutcome outcome);

}  // namespace

IngestOutcome ingest_envelope(document_store::DocumentStore& store, std::span<const std::uint8_t> luid,
                              SyncItem item) {
  if (!hash_matches(item)) return IngestOutcome::failed();
  return ingest_outcome(store.inject(std::move(item), cbor::Bytes(luid.begin(), luid.end())));
}

std::vector<IngestOutcome> ingest_page(document_store::DocumentStore& store, std::span<const std::uint8_t> luid,
                                       std::span<const SyncItem> items, bool stop_on_unknown_signer) {
  return ingest_checked(store, luid, check_sync_page(store, items), stop_on_unknown_signer);
}

CheckedSyncPage check_sync_page(const document_store::DocumentStore& store, std::span<const SyncItem> items) {
  CheckedSyncPage page;
  page.count = items.size();
  std::vector<SyncItem> sound;
  sound.reserve(items.size());
  for (std::size_t i = 0; i < items.size(); ++i) {
    // For a page of four items whose second has a bad hash, sound holds three items and page.at
    // becomes {0, 2, 3}.
    if (!hash_matches(items[i])) continue;
    sound.push_back(items[i]);
    page.at.push_back(i);
  }
  page.checked = store.check_page(std::move(sound));
  return page;
}

std::vector<IngestOutcome> ingest_checked(document_store::DocumentStore& store, std::span<const std::uint8_t> luid,
                                          CheckedSyncPage page, bool stop_on_unknown_signer) {
  // Items dropped by the hash check get no result from the store, so they keep this initial
  // Failed.
  std::vector<IngestOutcome> outcomes(page.count, IngestOutcome::failed());
  std::vector<InjectOutcome> injected =
      store.inject_checked(std::move(page.checked), cbor::Bytes(luid.begin(), luid.end()), stop_on_unknown_signer);
  // Only page.checked was moved from, so page.at is still intact. With at {0, 2, 3}, the store's
  // second result lands in outcomes[2].
  const std::vector<std::size_t>& at = page.at;
  for (std::size_t k = 0; k < injected.size(); ++k) outcomes[at[k]] = ingest_outcome(std::move(injected[k]));
  // Cut after a stop: what follows it was not taken in.
  if (injected.size() < at.size()) outcomes.resize(at[injected.size() - 1] + 1);
  return outcomes;
}

namespace {

IngestOutcome ingest_outcome(InjectOutcome outcome) {
  switch (outcome.kind()) {
    case InjectOutcome::Kind::Accepted: return IngestOutcome::injected();
    case InjectOutcome::Kind::AlreadyPresent: return IngestOutcome::unchanged();
    case InjectOutcome::Kind::Rejected:
      common::logf("[sync] inject rejected: {}", *outcome.reason());
      return IngestOutcome::failed();
    case InjectOutcome::Kind::Failed:
      common::logf("[sync] inject failed: {}", outcome.error()->message());
      return IngestOutcome::failed();
    case InjectOutcome::Kind::UnknownSigner:
      // The pull task reports the stop; nothing is printed here.
      return IngestOutcome::stopped(*outcome.signer_uid(), *outcome.signer_id());
  }
  return IngestOutcome::failed();
}

}  // namespace

}  // namespace sdk

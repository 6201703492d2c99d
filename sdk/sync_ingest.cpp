#include "sdk/sync_ingest.h"

#include "common/log.h"

namespace sdk {

using document_store::InjectOutcome;

IngestOutcome ingest_envelope(document_store::DocumentStore& store, std::span<const std::uint8_t> luid,
                              SyncItem item) {
  // A forged or damaged envelope never reaches the store.
  if (SyncHash::of_bytes(item.data) != item.hash) {
    common::logf("[sync] envelope hash mismatch for {} — dropped", item.hash.to_hex().substr(0, 12));
    return IngestOutcome::failed();
  }
  InjectOutcome outcome = store.inject(std::move(item), cbor::Bytes(luid.begin(), luid.end()));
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

}  // namespace sdk

// Ingest of pulled envelopes: one received sync item checked against its
// own hash and handed to the store, with the outcome the pull task acts on.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "common/cbor.h"
#include "document-store/store.h"
#include "sdk/sync_protocol.h"

namespace sdk {

struct IngestOutcome {
  enum class Kind {
    Injected,   // a new version was stored
    Unchanged,  // the version was logged already
    Failed,     // dropped, refused, or a store error
    Stopped,    // a signature's signer key is unknown to the core
  };

  Kind kind = Kind::Failed;
  cbor::Bytes uid;                       // Stopped: the signature's uid
  std::optional<cbor::Bytes> signer_id;  // Stopped: its signerId, when it has one

  static IngestOutcome injected() { return {Kind::Injected, {}, {}}; }
  static IngestOutcome unchanged() { return {Kind::Unchanged, {}, {}}; }
  static IngestOutcome failed() { return {Kind::Failed, {}, {}}; }
  static IngestOutcome stopped(cbor::Bytes uid, std::optional<cbor::Bytes> signer_id) {
    return {Kind::Stopped, std::move(uid), std::move(signer_id)};
  }
  bool operator==(const IngestOutcome&) const = default;
};

// Checks the item's hash against its data (a mismatch is dropped with a
// "[sync]" line and never reaches the store), then injects it for the local
// identity `luid`. Refusals and store errors are printed and give Failed;
// an unknown signer gives Stopped and prints nothing. Blocks until done.
IngestOutcome ingest_envelope(document_store::DocumentStore& store, std::span<const std::uint8_t> luid,
                              SyncItem item);

// A pulled page, item by item as ingest_envelope takes each, in one store
// transaction (DocumentStore::inject_page): one commit for the page. With
// `stop_on_unknown_signer` nothing after a Stopped item is taken in and the
// outcomes end with it.
std::vector<IngestOutcome> ingest_page(document_store::DocumentStore& store, std::span<const std::uint8_t> luid,
                                       std::span<const SyncItem> items, bool stop_on_unknown_signer);

// ingest_page in two halves: the page's hashes and signatures checked
// (nothing written), then taken in. A page can be checked while the one
// before it is taken in.
struct CheckedSyncPage {
  std::size_t count = 0;       // items on the page
  std::vector<std::size_t> at;  // the page index of each item the store checked
  document_store::DocumentStore::CheckedPage checked;
};
CheckedSyncPage check_sync_page(const document_store::DocumentStore& store, std::span<const SyncItem> items);
std::vector<IngestOutcome> ingest_checked(document_store::DocumentStore& store, std::span<const std::uint8_t> luid,
                                          CheckedSyncPage page, bool stop_on_unknown_signer);

}  // namespace sdk

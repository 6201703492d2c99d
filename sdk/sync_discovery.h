// The discovery answer: every version the serving store logged after a
// requester's mark in the trees the requester may read, and its first page,
// read from the log in receive order without building the whole answer.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "document-store/store.h"
#include "sdk/sync_protocol.h"

namespace sdk {

// Trees shared with `ruid` (through share.users, or share.self as its
// author or as the tree named by it), live or deleted, plus, for each of
// `types`, the trees of that type that are public or shared with it
// directly; only those of the local identity `luid` when given, and only
// those the share check admits for `ruid`. Their log entries received after
// `since`, each version once, by receive time (stable). A storage failure
// refuses the tree it happened in, or ends the answer where the log could
// not be read; the answer is always a list.
std::vector<SyncItem> discover_items(const document_store::DocumentStore& store, std::span<const std::uint8_t> ruid,
                                     std::optional<std::span<const std::uint8_t>> luid,
                                     std::span<const std::string> types, std::uint64_t since);

// The page of that answer that encode_sync_page would send, with the more
// marker when cut; reads the log only as far as the page needs.
cbor::Value discover_page(const document_store::DocumentStore& store, std::span<const std::uint8_t> ruid,
                          std::optional<std::span<const std::uint8_t>> luid, std::span<const std::string> types,
                          std::uint64_t since, std::size_t budget = kSyncPageBudget);

}  // namespace sdk

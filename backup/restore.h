// Bringing a backup's documents back: read the Ds records up to the first
// File record (or the end), then offer every change to the store's intake,
// a page at a time, in passes, again and again while a pass takes in at least one change, so
// that a change whose dependency comes later in the backup still lands.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "backup/backup_file.h"
#include "backup/progress.h"
#include "document-store/store.h"
#include "document-store/sync_item.h"

namespace backup {

// A change the last pass refused: its stated hash in hex and the cause.
struct Refusal {
  std::string label;
  std::string cause;
  bool operator==(const Refusal&) const = default;
};

struct RestoreStats {
  std::uint64_t as_of = 0;  // Meta's cursor
  std::uint64_t documents = 0;
  std::uint64_t document_bytes = 0;
  std::uint64_t files = 0;
  std::uint64_t file_bytes = 0;
  std::uint64_t accepted = 0;
  std::uint64_t duplicate = 0;
  std::vector<Refusal> refused;             // of the last pass, in order
  std::set<std::string> unknown_signers;    // uid hex, of the last pass
  // Of `refused`, the changes the store could not write (a full disk, an
  // I/O error) rather than refused by a rule, and the first one's error:
  // the restore did not finish.
  std::uint64_t failed = 0;
  std::optional<std::string> failure;
};

struct RestoreResult {
  RestoreStats stats;
  // The File record reading stopped at; the reader stands at its content.
  std::optional<FileRecord> file;
};

// The strict sync-item form of a Ds record's item: "hash" (32 bytes),
// "data", "time" required; "receivedAt" and "signed" optional (null and
// undefined count as absent); other keys skipped, none twice. Texts:
// "Hash must be 32 bytes, got {}", "missing field `{}`", "duplicate field
// `{}`", "invalid type: {}, expected {}", or the CBOR decoder's.
std::expected<document_store::SyncItem, std::string> decode_ds_item(std::span<const std::uint8_t> item);

using InjectFn = std::function<document_store::InjectOutcome(document_store::SyncItem, Bytes luid)>;
// A page of changes of one receiving identity, in order; an outcome per
// change, each as InjectFn would give it.
using InjectPageFn =
    std::function<std::vector<document_store::InjectOutcome>(std::vector<document_store::SyncItem>, Bytes luid)>;

// Reads from `reader` (Meta already read) and injects. Fails, before
// anything reaches the store, with a reader error's text or "change
// record: {}". Refusals are logged once at the end as "[backup] restore:
// {n} records refused, e.g. [...]".
std::expected<RestoreResult, std::string> restore(const InjectPageFn& inject_page, BackupReader& reader,
                                                  ProgressFn progress, MonotonicClock clock = {});
// The same, one change at a time.
std::expected<RestoreResult, std::string> restore(const InjectFn& inject, BackupReader& reader, ProgressFn progress,
                                                  MonotonicClock clock = {});
// Through the store's page intake (DocumentStore::inject_page).
std::expected<RestoreResult, std::string> restore(document_store::DocumentStore& store, BackupReader& reader,
                                                  ProgressFn progress, MonotonicClock clock = {});

// The refusal line's list: [("label", "cause"), ...] of the first three.
std::string refusal_examples(const std::vector<Refusal>& refused);

}  // namespace backup

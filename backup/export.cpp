/*
 * Gathers the logged versions in memory, encodes them and totals them together with the listed
 * files, because the writer is created with a Meta that must already carry the counts. The records
 * then go out in two phases, documents before files, which share one progress state. A failure at
 * any step returns at once with its text.
 */
#include "backup/export.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <utility>
#include <vector>

#include "backup/backup_file.h"
#include "backup/key.h"
#include "document-store/store.h"
#include "document-store/sync_item.h"

namespace backup {

namespace ds = document_store;

namespace {

// A version together with the luid of its tree. The pointer refers into the caller's `trees`
// vector, so that vector must outlive the Kept and must not grow while one exists.
struct Kept {
  ds::LogEntry version;
  const Bytes* luid;
};

// Milliseconds since the epoch. A clock set before the epoch gives 0, since a negative count would
// wrap to a huge unsigned value.
std::uint64_t now_ms() {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  if (since.count() < 0) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(since).count());
}

// Every logged version of the live and trashed trees, in backup order.
std::expected<std::vector<Kept>, std::string> collect(ds::PersistenceLayer& persistence,
                                                      std::vector<std::pair<ds::Hash, Bytes>>& trees) {
  auto live = persistence.find_docs(ds::Filter());
  if (!live) return std::unexpected(fmt::format("find_docs: {}", live.error().message()));
  for (auto& [root, stored] : *live) trees.emplace_back(root, std::move(stored.luid));
  auto trash = persistence.list_all_deleted();
  if (!trash) return std::unexpected(fmt::format("list trash: {}", trash.error().message()));
  for (auto& entry : *trash) trees.emplace_back(entry.root, std::move(entry.luid));

  std::vector<Kept> kept;
  for (const auto& [root, luid] : trees) {
    // Every version of the tree: no lower bound on when it was received.
    auto log = persistence.versions_for_root(root);
    if (!log) return std::unexpected(fmt::format("change log {}: {}", root.to_hex(), log.error().message()));
    std::stable_sort(log->begin(), log->end(),
                     [](const ds::LogEntry& a, const ds::LogEntry& b) { return a.received_at < b.received_at; });
    for (auto& version : *log) kept.push_back(Kept{std::move(version), &luid});
  }
  // Orders across trees by receipt, then by the version's own time; full ties keep the order in
  // which the trees were listed. For example (received 5, time 9), (5, 3), (4, 8) becomes (4, 8),
  // (5, 3), (5, 9).
  std::stable_sort(kept.begin(), kept.end(), [](const Kept& a, const Kept& b) {
    if (a.version.received_at != b.version.received_at) return a.version.received_at < b.version.received_at;
    return a.version.time < b.version.time;
  });
  // A tree listed twice (live and trashed) logs each version twice in a row.
  kept.erase(std::unique(kept.begin(), kept.end(),
                         [](const Kept& a, const Kept& b) { return a.version.hash == b.version.hash; }),
             kept.end());
  return kept;
}

}  // namespace

EntryRecord encode_ds_item(const ds::LogEntry& version, const Bytes& luid) {
  return EntryRecord{luid, ds::encode_sync_item(ds::DocumentStore::change_to_sync_item(version))};
}

std::expected<Summary, std::string> export_backup(const keyslots::secrets::AppSecrets& vault, std::string_view app,
                                                  ds::PersistenceLayer& persistence, const BackupFiles& files,
                                                  Sink& sink, ProgressFn progress, MonotonicClock clock) {
  auto key = load_key(vault);
  if (!key) return std::unexpected(key.error());

  std::vector<std::pair<ds::Hash, Bytes>> trees;
  auto kept = collect(persistence, trees);
  if (!kept) return std::unexpected(kept.error());

  Meta meta;
  meta.app = std::string(app);
  meta.created_at = now_ms();
  std::vector<EntryRecord> entries;
  entries.reserve(kept->size());
  for (const Kept& k : *kept) {
    // The cursor ends as the highest received_at among the versions in the backup.
    meta.cursor = std::max(meta.cursor, k.version.received_at);
    entries.push_back(encode_ds_item(k.version, *k.luid));
    meta.totals.ds_bytes += entries.back().item.size();
  }
  // The entries hold their own luids and encoded items, so the decoded versions can be released
  // before the writing starts.
  kept->clear();
  meta.totals.ds = entries.size();
  // Listed once, so the totals in Meta and the file phase below work from the same files in the
  // same order.
  const std::vector<FileRecord> listed = files.list();
  meta.totals.files = listed.size();
  for (const FileRecord& f : listed) meta.totals.file_bytes += f.size;

  auto slots = backup_key_slots(key->span(), vault.master());
  if (!slots) {
    // The key-slot error's own text, without the container's prefix.
    return std::unexpected(slots.error().detail());
  }
  // The sink is first handed over here, so a key, store or key-slot failure above leaves it
  // untouched.
  auto writer = BackupWriter::create(sink, slots->first, slots->second, meta);
  if (!writer) return std::unexpected(writer.error().message());

  ProgressState state(std::move(progress), std::move(clock));
  state.open_phase({0, meta.totals.ds, 0, meta.totals.ds_bytes, false});
  for (const EntryRecord& entry : entries) {
    if (auto r = writer->write_entry(EntrySection::Ds, entry); !r) return std::unexpected(r.error().message());
    ++state.current().done;
    state.current().bytes += entry.item.size();
    state.report_if_due();
  }
  // Called whether or not a report is due, so a phase also closes with its final counts when it
  // held no records.
  state.report_now();

  state.open_phase({0, meta.totals.files, 0, meta.totals.file_bytes, true});
  for (const FileRecord& f : listed) {
    auto reader = files.open(f.hash);
    if (!reader) return std::unexpected(reader.error());
    // The loop itself raises only `done`; the bytes are left to the wrapper, which is given the
    // progress state.
    Counting counted(**reader, state);
    if (auto r = writer->write_file(f, counted); !r) return std::unexpected(r.error().message());
    ++state.current().done;
    state.report_if_due();
  }
  state.report_now();

  // finish() consumes the writer, so it has to follow the last record.
  auto summary = std::move(*writer).finish();
  if (!summary) return std::unexpected(summary.error().message());
  return *summary;
}

}  // namespace backup

// Restoring 10,000 logged versions (1,000 trees of a genesis and nine
// edits) from a backup against injecting the same versions straight into a
// fresh store over ds.db, in the same run (aim: the restore at 0.9 of the
// bare injects or better); the same restore one change at a time, as it was
// before it took pages; and the restore against its limit, the backup read
// and decrypted and its changes written to a file and synced (aim: 0.3 or
// better). The databases live in OSTREL_BENCH_DIR, else the temporary
// directory.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>

#include "backup/backup_file.h"
#include "backup/export.h"
#include "backup/restore.h"
#include "common/bench/aim.h"
#include "common/bench/smoke.h"
#include "document-store/sqlite/sqlite_persistence.h"
#include "document-store/testing/fake_signing.h"
#include "document-store/testing/memory_persistence.h"

namespace {

namespace fs = std::filesystem;
namespace ds = document_store;
namespace cbor = common::cbor;
using namespace backup;

// The number of trees; with the genesis and nine edits each, 1000 trees make 10,000 versions.
const int kTrees = common::bench::sized(1000, 10);
constexpr int kEditsPerTree = 9;

struct Source {
  std::vector<ds::LogEntry> versions;  // in the order the store received them
  // Serves as the documents' uid, as the author passed to insert and edit_at, and as the luid that
  // goes with each change into the backup and into inject.
  Bytes luid = Bytes(32, 0xa1);
  Bytes file;                          // the backup of them
};

std::array<std::uint8_t, 32> key() {
  std::array<std::uint8_t, 32> k;
  k.fill(3);
  return k;
}

// Built on the first call and shared from then on. The callers fetch it before their timing
// starts, so its cost falls into no result.
const Source& source() {
  static const Source s = [] {
    Source out;
    auto persistence = std::make_shared<ds::fakes::MemoryPersistence>();
    ds::DocumentStore store = ds::DocumentStore(persistence).with_signer(std::make_shared<ds::fakes::FakeSigner>());
    std::vector<ds::Hash> roots;
    // The genesis documents carry the times 1000 to 1999, below those of all the edits made
    // afterwards.
    for (int t = 0; t < kTrees; ++t) {
      ds::Document doc(cbor::Value(cbor::Map{{"uid", cbor::Value(out.luid)},
                                             {"time", 1000 + t},
                                             {"title", "a note of some length, as notes are"},
                                             {"n", 0},
                                             {"write", cbor::Map{{"*", "any"}}}}));
      roots.push_back(*store.insert("note", std::move(doc), out.luid));
    }
    // The edits go round by round over all trees, not tree by tree, so neighbouring versions
    // belong to different documents. Round 1 uses the times from 110000, round 2 those from
    // 120000; with at most 1000 trees the rounds cannot overlap.
    for (int e = 1; e <= kEditsPerTree; ++e) {
      auto update = ds::Update::from_cbor_map(cbor::Value(cbor::Map{{"$set", cbor::Map{{"n", e}}}}));
      for (int t = 0; t < kTrees; ++t) {
        (void)store.edit_at(ds::Filter().by_hash(roots[static_cast<std::size_t>(t)]), *update, out.luid,
                            100000 + static_cast<std::uint64_t>(e) * 10000 + static_cast<std::uint64_t>(t));
      }
    }
    for (const ds::Hash& r : roots) {
      auto v = *persistence->versions_for_root(r);
      out.versions.insert(out.versions.end(), v.begin(), v.end());
    }
    // The versions were collected tree by tree; sorting by received_at restores the interleaved
    // order in which the store took them.
    std::sort(out.versions.begin(), out.versions.end(),
              [](const ds::LogEntry& a, const ds::LogEntry& b) { return a.received_at < b.received_at; });

    Meta meta{"Ostrel", 1, 0, {}};
    // The encoded records are kept because the writer wants the meta, with the count and byte
    // total of the changes, before the first record. Hence one loop to encode and add up, and a
    // second to write.
    std::vector<EntryRecord> records;
    for (const ds::LogEntry& v : out.versions) {
      records.push_back(encode_ds_item(v, out.luid));
      meta.totals.ds += 1;
      meta.totals.ds_bytes += records.back().item.size();
    }
    auto [slots, master] = *backup_key_slots(key(), keyslots::Master::random());
    MemorySink sink;
    auto w = *BackupWriter::create(sink, slots, master, meta);
    for (const EntryRecord& r : records) (void)w.write_entry(EntrySection::Ds, r);
    (void)std::move(w).finish();
    // Taken only after finish, so that the bytes include the end of the backup.
    out.file = std::move(sink.bytes());
    return out;
  }();
  return s;
}

// Declared ahead because fresh_store clears the path before it opens the database.
void remove_db(const std::filesystem::path& path);

// A fresh store over a new ds.db, accepting the fake signatures.
std::unique_ptr<ds::DocumentStore> fresh_store(const fs::path& path) {
  // Versions left by an earlier iteration would come out as duplicates, not as accepted, and the
  // restore checks would fail.
  remove_db(path);
  auto p = ds::sqlite::SqlitePersistence::open(path);
  if (!p) std::abort();
  return std::make_unique<ds::DocumentStore>(
      ds::DocumentStore(std::make_shared<ds::sqlite::SqlitePersistence>(std::move(*p)))
          .with_verifier(std::make_shared<ds::fakes::FakeVerifier>()));
}

fs::path db_path(const char* what) {
  fs::path base = std::getenv("OSTREL_BENCH_DIR") ? fs::path(std::getenv("OSTREL_BENCH_DIR"))
                                                  : fs::temp_directory_path();
  return base / ("bench-restore-" + std::to_string(::getpid()) + "-" + what + ".db");
}

void remove_db(const fs::path& path) {
  std::error_code ignored;
  // SQLite keeps its write-ahead log and shared-memory file next to the database, so they have to
  // go with it. The error code form of remove keeps a missing file from throwing.
  for (const char* suffix : {"", "-wal", "-shm"}) fs::remove(path.string() + suffix, ignored);
}

// The baseline: each version is turned into a sync item and injected on its own, with no backup
// read and no decryption.
void BM_InjectDirectly(benchmark::State& state) {
  const Source& s = source();
  const fs::path path = db_path("inject");
  for (auto _ : state) {
    // Creating the empty database is left out of the time. The store is destroyed at the end of
    // the loop body with the timer running, so closing the database is counted, here and in
    // BM_RestoreFromBackup alike.
    state.PauseTiming();
    auto store = fresh_store(path);
    state.ResumeTiming();
    for (const ds::LogEntry& v : s.versions) {
      if (!store->inject(ds::DocumentStore::change_to_sync_item(v), s.luid).is_accepted()) {
        state.SkipWithError("an inject was refused");
      }
    }
  }
  remove_db(path);
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(s.versions.size()));
}

void BM_RestoreFromBackup(benchmark::State& state) {
  const Source& s = source();
  const fs::path path = db_path("restore");
  for (auto _ : state) {
    state.PauseTiming();
    auto store = fresh_store(path);
    state.ResumeTiming();
    // The backup lies in memory, so opening and decrypting it are timed but reading it from a disk
    // is not.
    MemorySource src(s.file);
    auto reader = BackupReader::open(src, key());
    auto result = restore(*store, *reader, [](const BackupProgress&) {});
    // A restore that refused changes still returns a result, so the number accepted has to be
    // compared as well.
    if (!result || result->stats.accepted != s.versions.size()) state.SkipWithError("the restore did not take all in");
  }
  remove_db(path);
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(s.versions.size()));
}

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// One restore into a fresh store: its time, and false when it did not take
// in every version.
std::pair<double, bool> timed_restore(const fs::path& path, bool one_by_one) {
  const Source& s = source();
  // The store is made before the clock starts, and the time is taken before the store goes out of
  // scope, so neither opening nor closing the database is in the figure.
  auto store = fresh_store(path);
  const auto start = Clock::now();
  MemorySource src(s.file);
  auto reader = BackupReader::open(src, key());
  std::expected<RestoreResult, std::string> result;
  if (one_by_one) {
    // Passing a function in place of the store selects the restore that hands over one change per
    // call. The lambda refers to the local store, which outlives the call.
    InjectFn inject = [&store](ds::SyncItem item, Bytes luid) { return store->inject(std::move(item), std::move(luid)); };
    result = restore(inject, *reader, [](const BackupProgress&) {});
  } else {
    result = restore(*store, *reader, [](const BackupProgress&) {});
  }
  const double s_taken = seconds_since(start);
  return {s_taken, result && result->stats.accepted == s.versions.size()};
}

// What a restore cannot go under: the backup read and decrypted, and the
// changes it holds written to a file and synced.
double timed_limit(const fs::path& path) {
  const Source& s = source();
  const auto start = Clock::now();
  MemorySource src(s.file);
  auto reader = BackupReader::open(src, key());
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (!reader || fd < 0) std::abort();
  for (;;) {
    auto rec = reader->next_record();
    // The source's backup holds changes only, so the first record of another kind is its end.
    if (!rec || rec->kind != BackupRecord::Kind::Ds) break;
    const Bytes& item = rec->entry.item;
    // One write per change, without buffering; a short write aborts, since the limit would
    // otherwise cover less data than the restore.
    if (::write(fd, item.data(), item.size()) != static_cast<ssize_t>(item.size())) std::abort();
  }
  ::fsync(fd);
  ::close(fd);
  return seconds_since(start);
}

void BM_RestoreOneByOne(benchmark::State& state) {
  const fs::path path = db_path("one-by-one");
  double taken = 0;
  for (auto _ : state) {
    auto [s, all] = timed_restore(path, true);
    if (!all) state.SkipWithError("the restore did not take all in");
    taken += s;
    // With manual timing the benchmark uses this value alone, so the fresh store made inside
    // timed_restore needs no pausing of the timer.
    state.SetIterationTime(s);
  }
  remove_db(path);
  // Versions over the summed restore time: 3 iterations of 10,000 versions in 6 s would give 5000
  // per second.
  state.counters["docs_per_s"] =
      static_cast<double>(state.iterations()) * static_cast<double>(source().versions.size()) / taken;
}

// The restore and its limit alternated, so both see the same machine.
void BM_RestoreAgainstLimit(benchmark::State& state) {
  const fs::path path = db_path("against-limit");
  const fs::path plain = db_path("limit-file");
  double restore_s = 0, limit_s = 0;
  for (auto _ : state) {
    auto [s, all] = timed_restore(path, false);
    if (!all) state.SkipWithError("the restore did not take all in");
    restore_s += s;
    limit_s += timed_limit(plain);
    state.SetIterationTime(s);
  }
  remove_db(path);
  remove_db(plain);
  const double n = static_cast<double>(state.iterations());
  state.counters["docs_per_s"] = n * static_cast<double>(source().versions.size()) / restore_s;
  // The mean over the iterations, turned from seconds into milliseconds.
  state.counters["limit_ms"] = limit_s / n * 1e3;
  // The limit's time over the restore's, so higher is better: a limit of 0.3 s against a restore
  // of 1 s gives 0.3, just on the aim.
  common::bench::report(state, {common::bench::at_least("ratio", limit_s / restore_s, 0.3)});
}

BENCHMARK(BM_InjectDirectly)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_RestoreFromBackup)->Unit(benchmark::kMillisecond)->UseRealTime();
// The iteration count is set here for the two manually timed benchmarks instead of being left to
// the library to find.
BENCHMARK(BM_RestoreOneByOne)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(common::bench::iterations(3));
BENCHMARK(BM_RestoreAgainstLimit)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(common::bench::iterations(5));

}  // namespace

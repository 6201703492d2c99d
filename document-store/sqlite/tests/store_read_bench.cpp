// The store's reads on the encrypted database as the store grows, each size
// measured in the same run so that their ratio compares like with like:
//   FindGrowth    - find() of the posts under one parent (about 66 of the
//                   100 heads there) in stores of 1,000, 10,000 and 100,000
//                   heads; "growth" is the time per row at 100k over that at
//                   1k (flat: 1); "reads_*" the file reads a query
//                   makes at each size (pages missed by the page cache,
//                   each read and decrypted);
//   HistoryGrowth - history(root, 20) of trees of 10, 100 and 1,000 edits;
//                   "growth" is the time at 1,000 over that at 100 (10 for a
//                   cost linear in the edits, 1 for one that follows what is
//                   returned); "first_*" are each tree's first history, which
//                   replays the whole log, and "replay_*" the mean of such a
//                   history by a store that has kept no replay, after the
//                   first ("replay_growth": 10 for a replay linear in the
//                   edits).
// Both run on /dev/shm, so that the CPU cost is not hidden behind the disk,
// and count the thread's CPU time.
#include <benchmark/benchmark.h>

#include <array>
#include <time.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "common/bench/aim.h"
#include "common/bench/smoke.h"
#include "document-store/sqlite/sqlite_persistence.h"
#include "document-store/sqlite/tests/bench_support.h"
#include "document-store/store.h"
#include "document-store/testing/ed25519_signing.h"
#include "document-store/tests/bench_versions.h"

namespace document_store::sqlite {
namespace {

using cbor::Value;

// This thread's CPU time in seconds: the reads are CPU work (the files are
// on /dev/shm), and on a shared machine the wall clock also counts the
// time other processes held the core.
double cpu_now() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

// The read calls this thread has made (the kernel's count), 0 where the
// count cannot be read.
double reads_now() {
  std::ifstream io("/proc/thread-self/io");
  std::string key;
  double value = 0;
  while (io >> key >> value) {
    if (key == "syscr:") return value;
  }
  return 0;
}

constexpr std::uint64_t kPerParent = 100;

Hash parent_hash(std::uint64_t n) {
  std::array<std::uint8_t, 32> b{};
  for (int i = 0; i < 8; ++i) b[i] = static_cast<std::uint8_t>(n >> (8 * i));
  b[31] = 0xaa;
  return Hash(b);
}

Hash head_hash(std::uint64_t n) {
  std::array<std::uint8_t, 32> b{};
  for (int i = 0; i < 8; ++i) b[i] = static_cast<std::uint8_t>(n >> (8 * i));
  b[31] = 1;
  return Hash(b);
}

// A head shaped like the application's posts and comments, about 450 bytes
// of JSON; the heads of one parent arrive spread over the store's life, as
// the comments of a discussion do.
Document post(std::uint64_t n, std::uint64_t parents) {
  Document d;
  d.set_doc_type(n % 3 == 0 ? "comment" : "post");
  d.set_uid(cbor::Bytes(32, 0x11));
  d.set("time", Value(std::uint64_t{1'700'000'000'000} + n));
  d.set("parent", Value::bytes(parent_hash(n % parents).span()));
  d.set("title", Value("Post number " + std::to_string(n)));
  d.set("body", Value(std::string(200, static_cast<char>('a' + n % 26))));
  d.set("score", Value(static_cast<std::int64_t>(n % 97)));
  return d;
}

struct SizedStore {
  std::uint64_t heads = 0;
  std::shared_ptr<SqlitePersistence> persistence;
  std::unique_ptr<DocumentStore> store;
};

std::optional<SizedStore> populated(std::uint64_t heads) {
  const std::filesystem::path path = bench::shm_dir().fresh("heads-" + std::to_string(heads));
  auto opened = SqlitePersistence::open_encrypted(path, bench::bench_key());
  if (!opened) return std::nullopt;
  auto persistence = std::make_shared<SqlitePersistence>(std::move(*opened));
  if (!persistence->begin()) return std::nullopt;
  const std::uint64_t parents = heads / kPerParent;
  for (std::uint64_t n = 0; n < heads; ++n) {
    if (!persistence->save(head_hash(n), StoredDoc{post(n, parents), cbor::Bytes(32, 0x44), head_hash(n)})) {
      persistence->rollback();
      return std::nullopt;
    }
  }
  if (!persistence->commit()) return std::nullopt;
  SizedStore s{heads, persistence, std::make_unique<DocumentStore>(persistence)};
  return s;
}

void BM_FindGrowth(benchmark::State& state) {
  static std::vector<SizedStore> stores = [] {
    std::vector<SizedStore> out;
    // A smoke run stops short of the largest store, which is most of its time.
    for (std::uint64_t n : {std::uint64_t{1'000}, std::uint64_t{10'000}, common::bench::sized<std::uint64_t>(100'000, 20'000)}) {
      auto s = populated(n);
      if (!s) return std::vector<SizedStore>{};
      out.push_back(std::move(*s));
    }
    return out;
  }();
  if (stores.empty()) {
    state.SkipWithError("populating failed");
    return;
  }
  std::vector<double> seconds(stores.size(), 0);
  std::vector<double> rows(stores.size(), 0);
  std::vector<double> reads(stores.size(), 0);
  // Reading the count takes read calls of its own.
  const double counting = [] {
    const double first = reads_now();
    return reads_now() - first;
  }();
  std::uint64_t q = 0;
  for (auto _ : state) {
    for (std::size_t i = 0; i < stores.size(); ++i) {
      // A different parent each time, as a reader moves between discussions.
      const std::uint64_t parents = stores[i].heads / kPerParent;
      const Hash parent = parent_hash((q * 7919) % parents);
      const double reads_before = reads_now();
      const double start = cpu_now();
      auto found = stores[i].store->find(Filter().eq("_type", Value("post")).by_parent(parent));
      seconds[i] += cpu_now() - start;
      reads[i] += reads_now() - reads_before - counting;
      if (!found || found->size() < 60) {
        state.SkipWithError("unexpected result");
        return;
      }
      rows[i] += static_cast<double>(found->size());
    }
    ++q;
  }
  const char* names[] = {"us_row_1k", "us_row_10k", "us_row_100k"};
  const char* read_names[] = {"reads_1k", "reads_10k", "reads_100k"};
  const double queries = static_cast<double>(state.iterations());
  for (std::size_t i = 0; i < stores.size(); ++i) {
    state.counters[names[i]] = seconds[i] * 1e6 / rows[i];
    state.counters[read_names[i]] = reads[i] / queries;
  }
  // A row of a store a hundred times larger: at most half as dear again.
  common::bench::report(state, {common::bench::at_most("growth", (seconds[2] / rows[2]) / (seconds[0] / rows[0]), 1.5)});
}
BENCHMARK(BM_FindGrowth)->Iterations(common::bench::iterations(1000))->Unit(benchmark::kMillisecond);

struct Tree {
  std::shared_ptr<SqlitePersistence> persistence;
  std::unique_ptr<DocumentStore> store;
  Hash root;
};

std::optional<Tree> tree_of(std::size_t edits) {
  const std::filesystem::path path = bench::shm_dir().fresh("history-" + std::to_string(edits));
  auto opened = SqlitePersistence::open_encrypted(path, bench::bench_key());
  if (!opened) return std::nullopt;
  auto persistence = std::make_shared<SqlitePersistence>(std::move(*opened));
  auto store = std::make_unique<DocumentStore>(
      DocumentStore(persistence).with_verifier(std::make_shared<fakes::Ed25519Verifier>()));
  std::vector<SyncItem> items = bench::bench_versions(1, edits);
  const Hash root = items.front().hash;
  for (SyncItem& item : items) {
    if (!store->inject(std::move(item), bench::kBenchLuid).is_accepted()) return std::nullopt;
  }
  return Tree{std::move(persistence), std::move(store), root};
}

void BM_HistoryGrowth(benchmark::State& state) {
  static std::vector<Tree> trees = [] {
    std::vector<Tree> out;
    for (std::size_t n : {10, 100, 1'000}) {
      auto t = tree_of(n);
      if (!t) return std::vector<Tree>{};
      out.push_back(std::move(*t));
    }
    return out;
  }();
  if (trees.empty()) {
    state.SkipWithError("building the trees failed");
    return;
  }
  // The first history of a tree replays its whole log (the cost of every
  // history before the replay was kept): timed on its own.
  auto timed = [&](const DocumentStore& store, std::size_t i) -> double {
    const double start = cpu_now();
    auto h = store.history(trees[i].root, 20, 0);
    const double took = cpu_now() - start;
    if (!h || !*h || (*h)->edits.size() != std::min<std::size_t>(20, (*h)->edit_count)) return -1;
    return took;
  };
  std::vector<double> first(trees.size(), 0);
  for (std::size_t i = 0; i < trees.size(); ++i) first[i] = timed(*trees[i].store, i);
  std::vector<double> seconds(trees.size(), 0);
  std::vector<double> replays(trees.size(), 0);
  for (auto _ : state) {
    for (std::size_t i = 0; i < trees.size(); ++i) {
      const double took = timed(*trees[i].store, i);
      // A store of its own has kept no replay of the tree.
      const double replay = timed(DocumentStore(trees[i].persistence)
                                      .with_verifier(std::make_shared<fakes::Ed25519Verifier>()),
                                  i);
      if (took < 0 || replay < 0 || first[i] < 0) {
        state.SkipWithError("unexpected history");
        return;
      }
      seconds[i] += took;
      replays[i] += replay;
    }
  }
  const double n = static_cast<double>(state.iterations());
  const char* names[] = {"ms_10", "ms_100", "ms_1000"};
  const char* first_names[] = {"first_ms_10", "first_ms_100", "first_ms_1000"};
  const char* replay_names[] = {"replay_ms_10", "replay_ms_100", "replay_ms_1000"};
  for (std::size_t i = 0; i < trees.size(); ++i) {
    state.counters[names[i]] = seconds[i] * 1e3 / n;
    state.counters[first_names[i]] = first[i] * 1e3;
    state.counters[replay_names[i]] = replays[i] * 1e3 / n;
  }
  state.counters["growth"] = seconds[2] / seconds[1];
  state.counters["first_growth"] = first[2] / first[1];
  state.counters["replay_growth"] = replays[2] / replays[1];
}
BENCHMARK(BM_HistoryGrowth)->Iterations(common::bench::iterations(100))->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace document_store::sqlite

// A node used for a long while: rounds of writes (notes signed by its core
// and rendered by its backend, as document.add makes them), the backend
// stopped and started again over the same state after each round, as a
// device that is closed and opened again. After each round's writes, and
// again once its backend has stopped, three sizes of this process: its
// resident set, SQLite's heap (its page caches above all) and the memory
// the program itself holds (every C++ allocation, counted as it is made
// and freed; SQLite allocates apart from them).
// Reported:
//   - per write, what the program's own memory grew by from the middle of
//     the run to its end, measured each time the backend had stopped (aim:
//     at most 0.1 KiB; a leak stays behind a stop and grows with the writes);
//   - the growth per write of the resident set and of SQLite's heap over the
//     second half, and their sizes at the end, for the record: the page
//     caches grow with the store until each reaches its cache_size.
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <sqlite3.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "app-base/tests/support.h"
#include "backend/tests/loopback_nodes.h"
#include "common/allocator.h"
#include "common/bench/aim.h"
#include "common/bench/counted_heap.h"
#include "common/bench/smoke.h"
#include "document-store/hash.h"

namespace {

namespace cb = common::cbor;
// The allocator set as the app programs set it in their main.
[[maybe_unused]] const bool kProgramAllocator = (common::keep_freed_memory(), true);

constexpr char kApp[] = "Ostrel";
constexpr double kKiB = 1024.0, kMiB = 1024.0 * 1024.0;

const int kRounds = common::bench::sized(30, 2);
const int kWritesPerRound = common::bench::sized(400, 5);

double rss_bytes() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stod(line.substr(6)) * kKiB;
  }
  return 0;
}

struct Sample {
  double rss;
  double sqlite;
  double program;
};

Sample sample() {
  return {rss_bytes(), static_cast<double>(sqlite3_memory_used()),
          common::bench::heap_in_use()};
}

void BM_WritesAndRestarts(benchmark::State& state) {
  (void)document_store::Hash::of_bytes(cb::Bytes{});
  std::vector<Sample> written, stopped;
  for (auto _ : state) {
    app_base::testing::ScopedEnv keystore{"QUON_KEYSTORE", "off"};
    app_base::testing::ScopedEnv gatekeeper{"GATEKEEPER_SOCKET", nullptr};
    app_base::testing::ScratchDir scratch;
    ostrel_backend::testing::LoopbackNode node{kApp};
    if (auto why = node.start(scratch.path() / "node", "alice"); !why.empty()) {
      state.SkipWithError(why.c_str());
      return;
    }
    std::uint64_t time = 1'700'000'000'000;
    for (int round = 0; round < kRounds; ++round) {
      for (int w = 0; w < kWritesPerRound; ++w) {
        const cb::Value note(cb::Map{{"uid", cb::Value(node.uid)},
                                     {"time", time++},
                                     {"title", "note " + std::to_string(time)},
                                     {"body", std::string(300, static_cast<char>('a' + w % 26))},
                                     {"write", cb::Map{{"*", "any"}}}});
        if (!node.client().ok("document.add", cb::Value(cb::Array{cb::Value(node.uid), "note", note})).is_bytes()) {
          state.SkipWithError("document.add failed");
          return;
        }
      }
      written.push_back(sample());
      node.stop_backend();
      // What the allocator keeps free is no one's: handed back, so that the
      // resident size tells what is held.
      ::malloc_trim(0);
      stopped.push_back(sample());
      if (auto why = node.start_backend(); !why.empty()) {
        state.SkipWithError(why.c_str());
        return;
      }
    }
  }
  const std::size_t half = written.size() / 2;
  const double writes = static_cast<double>((written.size() - half) * static_cast<std::size_t>(kWritesPerRound));
  const double kept_per_write = (stopped.back().program - stopped[half].program) / writes;
  const double rss_per_write = (written.back().rss - written[half].rss) / writes;
  const double sqlite_per_write = (written.back().sqlite - written[half].sqlite) / writes;
  state.counters["rss_end_MiB"] = written.back().rss / kMiB;
  state.counters["sqlite_end_MiB"] = written.back().sqlite / kMiB;
  state.counters["program_end_MiB"] = written.back().program / kMiB;
  state.counters["rss_per_write_KiB"] = rss_per_write / kKiB;
  state.counters["sqlite_per_write_KiB"] = sqlite_per_write / kKiB;
  state.counters["stopped_program_MiB"] = stopped.back().program / kMiB;
  common::bench::report(state, {common::bench::at_most("kept_per_write_KiB", kept_per_write / kKiB, 0.1)});
}
BENCHMARK(BM_WritesAndRestarts)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

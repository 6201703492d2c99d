// Document sync between two quon-core processes on loopback: N shared
// documents (the benchmark's argument: 1k, 10k, 100k) written at one app,
// discovered and pulled by the other, against, in the same run: injecting
// the same versions into a local store verified through the same core, the
// Ed25519 verify rate and a bulk insert of the same rows in one
// transaction. Reported: the rates, the ratio to local inject, the ratio to
// min(verify, bulk insert) (the aim is at least 0.3), and the peak RSS of
// each core and of this process (both apps) during the sync.
#include <benchmark/benchmark.h>

#include <malloc.h>
#include <sodium.h>
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "common/allocator.h"
#include "common/bench/aim.h"
#include "common/bench/smoke.h"
#include "app-base/tests/sync_nodes.h"

namespace {

using app_base::testing::SyncNode;
using document_store::Hash;
using Clock = std::chrono::steady_clock;

// The allocator set as the app programs set it in their main.
[[maybe_unused]] const bool kProgramAllocator = (common::keep_freed_memory(), true);

const document_store::sqlite::DbKey kLocalKey{3};

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// Documents per second of injecting a's versions into a new store at b.
double local_rate(SyncNode& a, SyncNode& b, const std::vector<Hash>& written) {
  const auto documents = static_cast<double>(written.size());
  std::vector<document_store::SyncItem> items;
  for (const Hash& h : written) {
    auto entry = a.services.persistence->get_log(h);
    if (!entry || !*entry) std::abort();
    items.push_back(document_store::DocumentStore::change_to_sync_item(**entry));
  }
  auto local = core_runner::services::open_document_store(b.dir / "local", nullptr, b.services.app, kLocalKey);
  if (!local) std::abort();
  const auto start = Clock::now();
  for (auto& item : items) {
    if (!local->store->inject(std::move(item), b.uid).is_accepted()) std::abort();
  }
  return documents / seconds_since(start);
}

// Rows per second of logging a's versions and saving their heads into a new
// store's persistence in one transaction.
double bulk_insert_rate(SyncNode& a, SyncNode& b, const std::vector<Hash>& written) {
  std::vector<document_store::LogEntry> entries;
  std::vector<document_store::StoredDoc> heads;
  for (const Hash& h : written) {
    auto entry = a.services.persistence->get_log(h);
    auto head = a.services.persistence->find_one(h);
    if (!entry || !*entry || !head || !*head) std::abort();
    entries.push_back(**entry);
    heads.push_back(**head);
  }
  auto bulk = core_runner::services::open_document_store(b.dir / "bulk", nullptr, b.services.app, kLocalKey);
  if (!bulk) std::abort();
  auto& db = *bulk->persistence;
  const auto start = Clock::now();
  if (!db.begin()) std::abort();
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (!db.log_edit(std::move(entries[i])) || !db.save(written[i], std::move(heads[i]))) std::abort();
  }
  if (!db.commit()) std::abort();
  return static_cast<double>(written.size()) / seconds_since(start);
}

// Ed25519 signature checks per second over a message of a version's size.
double verify_rate() {
  unsigned char pk[crypto_sign_PUBLICKEYBYTES], sk[crypto_sign_SECRETKEYBYTES], sig[crypto_sign_BYTES];
  std::vector<unsigned char> message(200, 0x42);
  crypto_sign_keypair(pk, sk);
  crypto_sign_detached(sig, nullptr, message.data(), message.size(), sk);
  constexpr int kChecks = 20'000;
  const auto start = Clock::now();
  for (int i = 0; i < kChecks; ++i) {
    if (crypto_sign_verify_detached(sig, message.data(), message.size(), pk) != 0) std::abort();
  }
  return kChecks / seconds_since(start);
}

// The peak resident set of a process in MiB (VmHWM), 0 when unreadable.
double peak_rss_mib(const std::string& pid) {
  std::ifstream status("/proc/" + pid + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
  }
  return 0;
}

// The resident set of a process in MiB (VmRSS), 0 when unreadable.
double rss_mib(const std::string& pid) {
  std::ifstream status("/proc/" + pid + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
  }
  return 0;
}

// Starts the peak resident set of a process again from its current size.
void reset_peak_rss(const std::string& pid) { std::ofstream("/proc/" + pid + "/clear_refs") << "5"; }

void BM_SyncBetweenTwoCores(benchmark::State& state) {
  const auto documents = static_cast<int>(state.range(0));
  double synced = 0, local = 0, bulk = 0, verify = 0, rss_a = 0, rss_b = 0, rss_apps = 0, rss_start = 0, sqlite_start = 0,
         sqlite_peak = 0;
  for (auto _ : state) {
    SyncNode a, b;
    std::string why;
    if (!a.start("alice", &why) || !b.start("bob", &why)) {
      state.SkipWithError(why.c_str());
      return;
    }
    std::vector<Hash> written;
    for (int i = 0; i < documents; ++i) written.push_back(a.write(b.uid));
    const std::string pid_a = std::to_string(a.core->pid()), pid_b = std::to_string(b.core->pid());
    // What writing the documents left in this process's allocator is the
    // benchmark's, not the sync's: handed back before the peak starts.
    malloc_trim(0);
    for (const std::string& pid : {pid_a, pid_b, std::string("self")}) reset_peak_rss(pid);
    rss_start = rss_mib("self");
    // SQLite's own heap (its page caches above all), apart from the rest.
    sqlite_start = static_cast<double>(sqlite3_memory_used()) / (1 << 20);
    sqlite3_memory_highwater(1);

    std::mutex mutex;
    std::condition_variable pulled;
    a.start_sync({});
    sdk::SyncOptions options;
    options.on_pulled = [&](bool) { pulled.notify_all(); };
    b.start_sync(std::move(options));
    const auto start = Clock::now();
    if (!app_base::testing::connect_nodes(a, b, &why)) {
      state.SkipWithError(why.c_str());
      return;
    }
    // Versions arrive in the order a logged them: the last one ends the pull.
    const auto deadline = start + std::chrono::minutes(10);
    while (!b.has(written.back())) {
      if (Clock::now() >= deadline) {
        state.SkipWithError("the documents did not arrive");
        return;
      }
      std::unique_lock lock(mutex);
      pulled.wait_for(lock, std::chrono::milliseconds(20));
    }
    synced = documents / seconds_since(start);
    rss_a = peak_rss_mib(pid_a);
    rss_b = peak_rss_mib(pid_b);
    rss_apps = peak_rss_mib("self");
    sqlite_peak = static_cast<double>(sqlite3_memory_highwater(0)) / (1 << 20);
    for (const Hash& h : written) {
      if (!b.has(h)) std::abort();
    }
    local = local_rate(a, b, written);
    bulk = bulk_insert_rate(a, b, written);
    verify = verify_rate();
  }
  state.counters["sync_docs_per_s"] = synced;
  state.counters["local_inject_docs_per_s"] = local;
  state.counters["bulk_insert_docs_per_s"] = bulk;
  state.counters["ed25519_verify_per_s"] = verify;
  state.counters["peak_rss_core_a_MiB"] = rss_a;
  state.counters["peak_rss_core_b_MiB"] = rss_b;
  state.counters["peak_rss_apps_MiB"] = rss_apps;
  state.counters["rss_apps_at_start_MiB"] = rss_start;
  state.counters["sqlite_heap_at_start_MiB"] = sqlite_start;
  state.counters["sqlite_heap_peak_MiB"] = sqlite_peak;
  common::bench::report(state, {common::bench::at_least("ratio", synced / local, 0.25),
                                common::bench::at_least("ratio_to_limit", synced / std::min(bulk, verify), 0.3),
                                common::bench::at_most("peak_rss_MiB", std::max({rss_a, rss_b, rss_apps}), 150)});
}

// One N per run: --benchmark_filter=/10000 (100k takes minutes).
BENCHMARK(BM_SyncBetweenTwoCores)
    ->Apply([](benchmark::internal::Benchmark* b) {
      if (common::bench::smoke()) {
        b->Arg(100);
      } else {
        b->Arg(1'000)->Arg(10'000)->Arg(100'000);
      }
    })
    ->Unit(benchmark::kMillisecond)
    ->Iterations(common::bench::iterations(1))
    ->UseRealTime();

}  // namespace

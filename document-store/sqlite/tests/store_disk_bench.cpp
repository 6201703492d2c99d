// The store's write paths on the encrypted database, each against the
// machine's limit measured in the same run (see bench_ratio.h):
//   LocalInsert  - insert (validate, hash, sign with Ed25519, persist in ds.db,
//                  render into rendered.db) against SQLCipher inserting a row
//                  of the document's size, one row per transaction;
//   Inject       - inbound versions with their signatures checked, against the
//                  slower of an Ed25519 verify and that one-row insert;
//   InjectPage   - a pulled page of 100 versions in one transaction, against
//                  100 verifies or 100 rows inserted in one transaction;
//   Shuffled     - 1,000 edits of one tree arriving in random order, against
//                  100 of them: "growth" is the ratio of the two times (10 for
//                  a cost linear in the edits, 100 for a quadratic one).
// LocalInsert and Inject run in the temporary directory (on disk, fsync
// included) and again on /dev/shm (the Shm rows, aim: ratio at least 0.5),
// where the store's own work is not hidden behind fsync; Shuffled runs on
// /dev/shm too.
#include <benchmark/benchmark.h>
#include <sodium.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <random>
#include <string>

#include "common/bench/aim.h"
#include "common/bench/smoke.h"
#include "document-store/sqlite/connection.h"
#include "document-store/sqlite/db_key.h"
#include "document-store/sqlite/render_sqlite.h"
#include "document-store/sqlite/sqlite_persistence.h"
#include "document-store/store.h"
#include "document-store/testing/ed25519_signing.h"
#include "document-store/sqlite/tests/bench_support.h"
#include "document-store/tests/bench_ratio.h"
#include "document-store/tests/bench_versions.h"

namespace document_store::sqlite {
namespace {

using fakes::Ed25519Signer;
using fakes::Ed25519Verifier;

using bench::bench_key;
using bench::bench_note;
using bench::bench_versions;
using bench::kBenchLuid;

// ds.db and rendered.db, encrypted, in a directory of their own.
struct DiskStore {
  std::shared_ptr<SqlitePersistence> persistence;
  DocumentStore store;
};

std::unique_ptr<DiskStore> open_store(const std::filesystem::path& dir, std::shared_ptr<Signer> signer,
                                      std::shared_ptr<Verifier> verifier) {
  std::filesystem::create_directories(dir);
  auto persistence = SqlitePersistence::open_encrypted(dir / "ds.db", bench_key());
  auto rendered = render_sqlite::open_rendered_db(dir / "rendered.db", bench_key());
  if (!persistence || !rendered) return nullptr;
  auto shared = std::make_shared<SqlitePersistence>(std::move(*persistence));
  DocumentStore store = DocumentStore(shared).with_render_handler(
      std::make_shared<render_sqlite::SqliteRenderHandler>(std::move(*rendered)));
  if (signer) store = std::move(store).with_signer(std::move(signer));
  if (verifier) store = std::move(store).with_verifier(std::move(verifier));
  return std::make_unique<DiskStore>(DiskStore{shared, std::move(store)});
}

// The limit's table: SQLCipher with the same key, one row per transaction.
class RowInserter {
 public:
  static std::unique_ptr<RowInserter> open(const std::filesystem::path& path, std::size_t row_size) {
    auto c = Connection::open(path.native());
    if (!c || !apply_key(*c, bench_key())) return nullptr;
    if (!c->execute_batch("CREATE TABLE rows (id INTEGER PRIMARY KEY, data BLOB);")) return nullptr;
    return std::unique_ptr<RowInserter>(new RowInserter(std::move(*c), row_size));
  }
  bool insert() { return insert_many(1); }
  // `count` rows in one transaction.
  bool insert_many(std::size_t count) {
    if (!conn_.execute_batch("BEGIN IMMEDIATE;")) return false;
    for (std::size_t i = 0; i < count; ++i) {
      SqlValue params[] = {Blob(size_, static_cast<std::uint8_t>(n_++))};
      if (!conn_.execute("INSERT INTO rows (data) VALUES (?1)", params)) return false;
    }
    return conn_.execute_batch("COMMIT;").has_value();
  }

 private:
  RowInserter(Connection c, std::size_t size) : conn_(std::move(c)), size_(size) {}
  Connection conn_;
  std::size_t size_;
  std::uint64_t n_ = 0;
};

std::size_t version_size(const Document& d) { return d.to_hashable_cbor()->size(); }

// The aim of the rows on /dev/shm: the store's write at least half as fast
// as its limit there.
constexpr double kShmAim = 0.5;

void local_insert(benchmark::State& state, bench::BenchDir& base, std::optional<double> aim) {
  auto signer = std::make_shared<Ed25519Signer>();
  const std::filesystem::path dir = base.fresh("insert");
  auto target = open_store(dir, signer, nullptr);
  auto rows = RowInserter::open(dir / "limit.db", version_size(bench_note(signer->uid(), 0)));
  if (!target || !rows) {
    state.SkipWithError("could not open the databases");
    return;
  }
  std::int64_t n = 0;
  bench::RatioTimer timer(state);
  if (aim) timer.aim_at_least(*aim);
  for (auto _ : state) {
    bool ok = true;
    timer.path([&] { ok = target->store.insert("note", bench_note(signer->uid(), n++), kBenchLuid).has_value(); });
    timer.limit([&] { ok = rows->insert() && ok; });
    if (!ok) {
      state.SkipWithError("write failed");
      break;
    }
  }
}
void BM_LocalInsert(benchmark::State& state) { local_insert(state, bench::work_dir(), std::nullopt); }
void BM_LocalInsertShm(benchmark::State& state) { local_insert(state, bench::shm_dir(), kShmAim); }
BENCHMARK(BM_LocalInsert)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_LocalInsertShm)->Unit(benchmark::kMicrosecond);

void inject(benchmark::State& state, bench::BenchDir& base, std::optional<double> aim) {
  // 100 trees of a genesis and 9 edits: 1,000 versions, in the order made.
  static const std::vector<SyncItem> items = bench_versions(100, 9);
  const std::filesystem::path dir = base.fresh("inject");
  auto target = open_store(dir, nullptr, std::make_shared<Ed25519Verifier>());
  std::size_t row_size = 0;
  for (const SyncItem& item : items) row_size += item.data.size();
  auto rows = RowInserter::open(dir / "limit.db", row_size / items.size());
  if (!target || !rows || sodium_init() < 0) {
    state.SkipWithError("could not open the databases");
    return;
  }
  // The verify limit: one Ed25519 signature over a message of a claim's size.
  std::array<std::uint8_t, crypto_sign_PUBLICKEYBYTES> pk{};
  std::array<std::uint8_t, crypto_sign_SECRETKEYBYTES> sk{};
  crypto_sign_keypair(pk.data(), sk.data());
  const cbor::Bytes message(160, 0x5a);
  std::array<std::uint8_t, crypto_sign_BYTES> sig{};
  crypto_sign_detached(sig.data(), nullptr, message.data(), message.size(), sk.data());

  std::size_t i = 0;
  bench::RatioTimer timer(state);
  if (aim) timer.aim_at_least(*aim);
  for (auto _ : state) {
    bool ok = true;
    timer.path([&] { ok = target->store.inject(items[i++ % items.size()], kBenchLuid).is_accepted(); });
    timer.limit([&] { ok = crypto_sign_verify_detached(sig.data(), message.data(), message.size(), pk.data()) == 0 && ok; });
    timer.limit([&] { ok = rows->insert() && ok; }, 1);
    if (!ok) {
      state.SkipWithError("inject failed");
      break;
    }
  }
}
void BM_Inject(benchmark::State& state) { inject(state, bench::work_dir(), std::nullopt); }
void BM_InjectShm(benchmark::State& state) { inject(state, bench::shm_dir(), kShmAim); }
BENCHMARK(BM_Inject)->Iterations(common::bench::iterations(1000))->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_InjectShm)->Iterations(common::bench::iterations(1000))->Unit(benchmark::kMicrosecond);

// A pulled page of 100 versions taken in as sync takes it (inject_page: one
// transaction, a savepoint per version, signatures checked first), against
// the slower of 100 Ed25519 verifies and SQLCipher inserting 100 rows of the
// versions' size in one transaction.
void BM_InjectPage(benchmark::State& state) {
  constexpr std::size_t kPage = 100;
  static const std::vector<SyncItem> items = bench_versions(100, 9);
  const std::filesystem::path dir = bench::work_dir().fresh("inject-page");
  auto target = open_store(dir, nullptr, std::make_shared<Ed25519Verifier>());
  std::size_t row_size = 0;
  for (const SyncItem& item : items) row_size += item.data.size();
  auto rows = RowInserter::open(dir / "limit.db", row_size / items.size());
  if (!target || !rows || sodium_init() < 0) {
    state.SkipWithError("could not open the databases");
    return;
  }
  std::array<std::uint8_t, crypto_sign_PUBLICKEYBYTES> pk{};
  std::array<std::uint8_t, crypto_sign_SECRETKEYBYTES> sk{};
  crypto_sign_keypair(pk.data(), sk.data());
  const cbor::Bytes message(160, 0x5a);
  std::array<std::uint8_t, crypto_sign_BYTES> sig{};
  crypto_sign_detached(sig.data(), nullptr, message.data(), message.size(), sk.data());

  std::size_t next = 0;
  bench::RatioTimer timer(state);
  for (auto _ : state) {
    bool ok = true;
    std::vector<SyncItem> page(items.begin() + static_cast<std::ptrdiff_t>(next),
                               items.begin() + static_cast<std::ptrdiff_t>(next + kPage));
    next = (next + kPage) % items.size();
    timer.path([&] {
      for (const InjectOutcome& o : target->store.inject_page(std::move(page), kBenchLuid)) ok = ok && o.is_accepted();
    });
    timer.limit([&] {
      for (std::size_t i = 0; i < kPage; ++i) {
        ok = crypto_sign_verify_detached(sig.data(), message.data(), message.size(), pk.data()) == 0 && ok;
      }
    });
    timer.limit([&] { ok = rows->insert_many(kPage) && ok; }, 1);
    if (!ok) {
      state.SkipWithError("inject failed");
      break;
    }
  }
  state.counters["docs_per_s"] = benchmark::Counter(static_cast<double>(state.iterations() * kPage),
                                                    benchmark::Counter::kIsRate);
}
BENCHMARK(BM_InjectPage)->Iterations(common::bench::iterations(10))->Unit(benchmark::kMillisecond);

// One tree: its genesis, then `edits` edits made one on another, the edits
// in a fixed random order.
std::vector<SyncItem> shuffled_edits(std::size_t edits) {
  std::vector<SyncItem> v = bench_versions(1, edits);
  std::shuffle(v.begin() + 1, v.end(), std::mt19937(7));
  return v;
}

// Seconds to inject `items` into a new store; negative on a failure.
double inject_seconds(const std::vector<SyncItem>& items) {
  auto target = open_store(bench::shm_dir().fresh("shuffled"), nullptr, std::make_shared<Ed25519Verifier>());
  if (!target) return -1;
  const auto start = std::chrono::steady_clock::now();
  for (const SyncItem& item : items) {
    if (!target->store.inject(item, kBenchLuid).is_accepted()) return -1;
  }
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void BM_InjectShuffled(benchmark::State& state) {
  static const std::vector<SyncItem> hundred = shuffled_edits(100);
  static const std::vector<SyncItem> thousand = shuffled_edits(1000);
  double small = 0;
  double large = 0;
  for (auto _ : state) {
    const double s = inject_seconds(hundred);
    const double l = inject_seconds(thousand);
    if (s < 0 || l < 0) {
      state.SkipWithError("inject failed");
      return;
    }
    small += s;
    large += l;
  }
  state.counters["ms_100"] = small * 1000 / static_cast<double>(state.iterations());
  state.counters["ms_1000"] = large * 1000 / static_cast<double>(state.iterations());
  // Ten times the edits in any order: n log n allows about 15 times the time.
  common::bench::report(state, {common::bench::at_most("growth", large / small, 15)});
}
BENCHMARK(BM_InjectShuffled)->Iterations(common::bench::iterations(3))->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace document_store::sqlite

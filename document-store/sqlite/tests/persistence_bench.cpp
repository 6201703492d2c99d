// ds.db throughput under three cipher setups, in one run so that their
// ratios compare like with like:
//   ours     - encrypted, our libcrypto provider (what the program uses)
//   builtin  - encrypted, SQLCipher's own OpenSSL provider
//   plain    - no encryption
//
// SaveLogEdit: one save plus one log_edit, each its own autocommitted write
// as the store issues them; on the working file system (fsync included) and
// on /dev/shm, where the cost of the cipher is not hidden behind fsync.
// FindDocs: a query over 100,000 heads; by type and parent (served by the
// expression indexes) and by a field no index covers (a full scan that
// decrypts every page).
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <filesystem>
#include <map>
#include <memory>
#include <string>

#include "common/bench/smoke.h"
#include "document-store/internal/json.h"
#include "document-store/sqlite/connection.h"
#include "document-store/sqlite/db_key.h"
#include "document-store/sqlite/internal/query.h"
#include "document-store/sqlite/sqlite_persistence.h"
#include "document-store/sqlite/tests/bench_support.h"
#include "document-store/tests/bench_ratio.h"
#include "sqlcipher-provider/provider.h"

extern "C" int sqlcipher_openssl_setup(sqlcipher_provider::ProviderTable* p);
extern "C" int sqlcipher_register_provider(sqlcipher_provider::ProviderTable* p);
extern "C" void* sqlcipher_malloc(sqlite3_uint64 size);

namespace document_store::sqlite {
namespace {

using cbor::Value;

enum Mode { kOurs = 0, kBuiltin = 1, kPlain = 2 };
const int kHeads = common::bench::sized(100'000, 1'000);
const int kParents = common::bench::sized(1'000, 10);  // 100 heads under each parent

const char* mode_name(int mode) {
  static const char* names[] = {"ours", "builtin", "plain"};
  return names[mode];
}

using bench::bench_key;
using bench::BenchDir;
using bench::work_dir;
using bench::shm_dir;

Hash hash_for(std::uint64_t n, std::uint8_t salt) {
  std::array<std::uint8_t, 32> b{};
  for (int i = 0; i < 8; ++i) b[i] = static_cast<std::uint8_t>(n >> (8 * i));
  b[31] = salt;
  return Hash(b);
}

// A head shaped like the application's posts, about 450 bytes of JSON.
Document post(std::uint64_t n) {
  Document d;
  d.set_doc_type(n % 3 == 0 ? "comment" : "post");
  d.set_uid(cbor::Bytes(32, 0x11));
  d.set("time", Value(std::uint64_t{1'700'000'000'000} + n));
  d.set("parent", Value::bytes(hash_for(n % kParents, 0xaa).span()));
  d.set("title", Value("Post number " + std::to_string(n)));
  d.set("body", Value(std::string(200, static_cast<char>('a' + n % 26))));
  d.set("score", Value(static_cast<std::int64_t>(n % 97)));
  return d;
}

LogEntry log_entry_for(std::uint64_t n) {
  LogEntry e;
  e.hash = hash_for(n, 1);
  e.root = e.hash;
  e.doc_type = "post";
  e.time = 1'700'000'000'000 + n;
  e.received_at = e.time;
  e.cbor = cbor::Bytes(300, static_cast<std::uint8_t>(n));
  e.signed_ = std::vector<Signature>{
      Signature{cbor::Bytes(32, 0x11), cbor::Bytes(32, 0x22), "ed25519", cbor::Bytes(64, 0x33), std::nullopt}};
  return e;
}

// Makes the keyed connections opened next use the mode's provider. Our
// registration pins SQLCipher active, so a table can be swapped in at any
// time; open connections keep the copy they were made with.
bool select_provider(int mode) {
  if (mode == kPlain) return true;
  if (sqlcipher_provider::ensure_registered() != SQLITE_OK) return false;
  auto* t = static_cast<sqlcipher_provider::ProviderTable*>(
      sqlcipher_malloc(sizeof(sqlcipher_provider::ProviderTable)));
  if (t == nullptr) return false;
  if (mode == kOurs) {
    sqlcipher_custom_provider_setup(t);
  } else {
    sqlcipher_openssl_setup(t);
  }
  return sqlcipher_register_provider(t) == SQLITE_OK;
}

std::expected<SqlitePersistence, PersistenceError> open_mode(const std::filesystem::path& path,
                                                             int mode) {
  if (mode == kPlain) return SqlitePersistence::open(path);
  return SqlitePersistence::open_encrypted(path, bench_key());
}

// The provider a keyed file at `path` is being served by, as SQLCipher says.
std::string provider_in_use(const std::filesystem::path& path) {
  auto c = Connection::open(path.native());
  if (!c) return "?";
  if (!apply_key(*c, bench_key())) return "?";
  auto r = c->query_first<std::string>("PRAGMA cipher_provider;", {},
                                       [](const Statement& s) { return s.text(0); });
  return r && r->has_value() ? **r : "?";
}

void save_log_edit(benchmark::State& state, BenchDir& dir) {
  const int mode = static_cast<int>(state.range(0));
  state.SetLabel(mode_name(mode));
  static std::map<std::pair<const void*, int>, int> runs;
  std::filesystem::path path =
      dir.path() / ("writes-" + std::string(mode_name(mode)) + "-" +
                    std::to_string(runs[{&dir, mode}]++) + ".db");
  if (!select_provider(mode)) {
    state.SkipWithError("could not select the provider");
    return;
  }
  auto db = open_mode(path, mode);
  if (!db) {
    state.SkipWithError(db.error().message().c_str());
    return;
  }
  std::uint64_t n = 0;
  for (auto _ : state) {
    Document d = post(n);
    if (!db->save(hash_for(n, 1), StoredDoc{std::move(d), cbor::Bytes(32, 0x44), std::nullopt}) ||
        !db->log_edit(log_entry_for(n))) {
      state.SkipWithError("write failed");
      break;
    }
    ++n;
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(n));
  if (mode != kPlain && provider_in_use(path) != (mode == kOurs ? sqlcipher_provider::kProviderName
                                                                 : std::string("openssl"))) {
    state.SkipWithError("the wrong provider served the run");
  }
}

void BM_SaveLogEdit(benchmark::State& state) { save_log_edit(state, work_dir()); }
void BM_SaveLogEditShm(benchmark::State& state) { save_log_edit(state, shm_dir()); }

// The 100,000-head file of a mode, written once in one transaction through
// a second connection with the very JSON the layer writes.
std::filesystem::path populated(int mode) {
  static std::map<int, std::filesystem::path> files;
  if (auto it = files.find(mode); it != files.end()) return it->second;
  std::filesystem::path path = work_dir().path() / ("heads-" + std::string(mode_name(mode)) + ".db");
  if (!select_provider(mode)) return {};
  {
    auto db = open_mode(path, mode);  // creates the schema
    if (!db) return {};
    auto c = Connection::open(path.native());
    if (!c || (mode != kPlain && !apply_key(*c, bench_key()))) return {};
    if (!c->execute_batch("BEGIN;")) return {};
    for (int n = 0; n < kHeads; ++n) {
      auto json = cbor_to_json_string(post(n).value());
      Hash h = hash_for(n, 1);
      SqlValue params[] = {Blob(h.bytes().begin(), h.bytes().end()), *json, Blob(32, 0x44), Null{}};
      if (!c->execute("INSERT INTO _ds_documents (hash, doc, luid, prev_edit) VALUES (?1, ?2, ?3, ?4)",
                      params)) {
        return {};
      }
    }
    if (!c->execute_batch("COMMIT;")) return {};
  }
  files[mode] = path;
  return path;
}

// How many of the heads made by their number `n` pass `keep`.
template <typename Keep>
std::size_t heads_where(Keep keep) {
  std::size_t count = 0;
  for (int n = 0; n < kHeads; ++n) count += keep(n) ? 1 : 0;
  return count;
}
// The posts under parent 7, and the heads of score 5.
std::size_t posts_under_parent_7() {
  return heads_where([](int n) { return n % kParents == 7 && n % 3 != 0; });
}
std::size_t score_5() {
  return heads_where([](int n) { return n % 97 == 5; });
}

void find_docs(benchmark::State& state, const Filter& filter, std::size_t expected) {
  const int mode = static_cast<int>(state.range(0));
  state.SetLabel(mode_name(mode));
  std::filesystem::path path = populated(mode);
  if (path.empty()) {
    state.SkipWithError("populating failed");
    return;
  }
  if (!select_provider(mode)) {
    state.SkipWithError("could not select the provider");
    return;
  }
  auto db = open_mode(path, mode);
  if (!db) {
    state.SkipWithError(db.error().message().c_str());
    return;
  }
  std::int64_t rows = 0;
  for (auto _ : state) {
    auto found = db->find_docs(filter);
    if (!found || found->size() != expected) {
      state.SkipWithError("unexpected result");
      break;
    }
    rows += static_cast<std::int64_t>(found->size());
    benchmark::DoNotOptimize(found);
  }
  state.SetItemsProcessed(rows);
}

void BM_FindDocsByTypeAndParent(benchmark::State& state) {
  // Parent 7 has 100 heads, 67 of them posts.
  find_docs(state, Filter().eq("_type", Value("post")).by_parent(hash_for(7, 0xaa)), posts_under_parent_7());
}

void BM_FindDocsScan(benchmark::State& state) {
  // "score" has no index: every head is read and decrypted; 1,031 match.
  find_docs(state, Filter().eq("score", Value(5)), score_5());
}

// find_docs against its own query over a second connection: the same SQL
// and rows, each column only read as it is stored (the JSON text not
// parsed). "ratio" is the query's time as a fraction of find_docs'.
void find_docs_vs_query(benchmark::State& state, const Filter& filter, std::size_t expected) {
  const int mode = static_cast<int>(state.range(0));
  state.SetLabel(mode_name(mode));
  std::filesystem::path path = populated(mode);
  if (path.empty() || !select_provider(mode)) {
    state.SkipWithError("populating failed");
    return;
  }
  auto db = open_mode(path, mode);
  auto c = Connection::open(path.native());
  auto where = build_master_where(filter.predicates());
  if (!db || !c || (mode != kPlain && !apply_key(*c, bench_key())) || !where) {
    state.SkipWithError("could not open the database");
    return;
  }
  const std::string sql = "SELECT hash, doc, luid, prev_edit FROM _ds_documents WHERE " + where->sql;
  std::int64_t rows = 0;
  bool ok = true;
  bench::RatioTimer timer(state);
  for (auto _ : state) {
    timer.path([&] {
      auto found = db->find_docs(filter);
      ok = found && found->size() == expected;
      benchmark::DoNotOptimize(found);
    });
    timer.limit([&] {
      auto raw = c->query<std::size_t>(sql, where->params, [](const Statement& s) -> std::expected<std::size_t, SqlError> {
        auto hash = s.blob(0);
        auto doc = s.text(1);
        auto luid = s.blob(2);
        auto prev = s.optional_blob(3);
        if (!hash || !doc || !luid || !prev) return std::unexpected(SqlError::of(SqlError::Kind::Io, "column"));
        return hash->size() + doc->size() + luid->size();
      });
      ok = ok && raw && raw->size() == expected;
      benchmark::DoNotOptimize(raw);
    });
    if (!ok) {
      state.SkipWithError("unexpected result");
      break;
    }
    rows += static_cast<std::int64_t>(expected);
  }
  state.SetItemsProcessed(rows);
  state.counters["rows"] = static_cast<double>(expected);
}

void BM_FindDocsScanVsQuery(benchmark::State& state) { find_docs_vs_query(state, Filter().eq("score", Value(5)), score_5()); }
void BM_FindDocsByParentVsQuery(benchmark::State& state) {
  find_docs_vs_query(state, Filter().eq("_type", Value("post")).by_parent(hash_for(7, 0xaa)), posts_under_parent_7());
}

BENCHMARK(BM_SaveLogEdit)->DenseRange(kOurs, kPlain)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SaveLogEditShm)->DenseRange(kOurs, kPlain)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_FindDocsByTypeAndParent)->DenseRange(kOurs, kPlain)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_FindDocsScan)->DenseRange(kOurs, kPlain)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FindDocsScanVsQuery)->Arg(kOurs)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FindDocsByParentVsQuery)->Arg(kOurs)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace document_store::sqlite

// The search over 100,000 comments, through the method's own query and the
// hydration of its hits, against plain FTS5 over the same text (a table of
// title and body only, the same tokenizer, the same ranking, the same
// page), alternated in the same run, for a common term, a rare term and a
// prefix. Reported per query: both times and ratio = plain / search (the
// aim is at least 0.7), and index_ratio = plain / the search's own index
// query alone, the bound its hydration leaves the ratio.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "app-base/start.h"
#include "backend/local_tables.h"
#include "backend/search/search.h"
#include "common/bench/aim.h"
#include "common/bench/smoke.h"
#include "document-store/store.h"
#include "document-store/testing/memory_persistence.h"

namespace ostrel_backend {
namespace {

namespace cb = common::cbor;
namespace ds = document_store;
namespace sq = document_store::sqlite;
using document_store::render_sqlite::RenderedDb;
using Clock = std::chrono::steady_clock;

const int kComments = common::bench::sized(100'000, 1'000);
const cb::Bytes kAlice(32, 0xa1);

const char* const kWords[] = {"garden", "plans", "meeting", "tomorrow", "walrus", "review", "draft", "launch",
                              "coffee", "budget", "holiday", "photos", "release", "question", "answer", "idea"};

ds::Hash hash_of(int i) {
  const std::string seed = fmt::format("comment-{}", i);
  return ds::Hash::of_bytes(std::span(reinterpret_cast<const std::uint8_t*>(seed.data()), seed.size()));
}

class Data {
 public:
  Data() {
    std::string pattern = (std::filesystem::temp_directory_path() / "bench-search-XXXXXX").string();
    dir_ = mkdtemp(pattern.data());
    std::array<std::uint8_t, 32> key{};
    key.fill(0x42);
    auto opened = app_base::open_rendered_db(dir_ / "rendered.db", key);
    if (!opened) throw std::runtime_error(opened.error());
    db = opened->first;
    std::vector<ds::RenderChange> batch;
    for (int i = 0; i < kComments; ++i) {
      // Twelve common words, and one word that only every 2,000th comment has.
      std::string text;
      for (int w = 0; w < 12; ++w) text += fmt::format("{} ", kWords[(i * 7 + w * 3) % 16]);
      text += fmt::format("rare{}", i % 2000);
      cb::Map content{{"comment", text}, {"uid", kAlice}, {"createdAt", 1000 + i}, {"updatedAt", 1000 + i}};
      batch.push_back(ds::RenderChange::Upsert{cb::Value(std::move(content)), hash_of(i), "comment"});
      if (batch.size() >= 1000) {
        if (auto done = opened->second->render(batch); !done) throw std::runtime_error(done.error());
        batch.clear();
      }
    }
    if (auto done = opened->second->render(batch); !done) throw std::runtime_error(done.error());
    // The start-up fills doc_fts from the rendered tables.
    ds::DocumentStore store(std::make_shared<ds::fakes::MemoryPersistence>());
    ensure_local_tables(*db, store);
    std::lock_guard lock(db->lock);
    auto made = db->conn.execute_batch(
        "CREATE VIRTUAL TABLE plain USING fts5(title, body, tokenize = 'unicode61 remove_diacritics 2');"
        "INSERT INTO plain(rowid, title, body) SELECT rowid, title, body FROM doc_fts;");
    if (!made) throw std::runtime_error(made.error().message());
  }
  ~Data() {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  std::shared_ptr<RenderedDb> db;

 private:
  std::filesystem::path dir_;
};

Data& data() {
  static Data instance;
  return instance;
}

double seconds(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// The same page of plain FTS5: the rowids of the best 20 matches.
std::size_t plain_page(RenderedDb& db, const std::string& match) {
  std::lock_guard lock(db.lock);
  const sq::SqlValue params[] = {match};
  auto rows = db.conn.query<std::int64_t>("SELECT rowid FROM plain WHERE plain MATCH ?1 ORDER BY bm25(plain, 5.0, 1.0) "
                                          "LIMIT 20",
                                          params, [](const sq::Statement& st) { return st.integer(0); });
  if (!rows) throw std::runtime_error(rows.error().message());
  return rows->size();
}

// The method's own index query alone, without reading its hits back: its
// MATCH text (the last term a prefix), the hash and type of each hit.
std::size_t index_page(RenderedDb& db, const std::string& match) {
  std::lock_guard lock(db.lock);
  const sq::SqlValue params[] = {match};
  auto rows = db.conn.query<std::int64_t>(
      "SELECT length(hash) + length(doc_type) FROM doc_fts WHERE doc_fts MATCH ?1 "
      "ORDER BY bm25(doc_fts, 0.0, 0.0, 5.0, 1.0) LIMIT 20",
      params, [](const sq::Statement& st) { return st.integer(0); });
  if (!rows) throw std::runtime_error(rows.error().message());
  return rows->size();
}

void compare(benchmark::State& state, std::string_view query, std::string plain_match) {
  Data& d = data();
  const search::Options options;
  const std::string match = search::match_text(query).value_or("");
  double search_s = 0, plain_s = 0, index_s = 0;
  std::size_t hits = 0;
  for (auto _ : state) {
    auto start = Clock::now();
    auto found = search::search(*d.db, query, options);
    search_s += seconds(start);
    if (!found) return state.SkipWithError(found.error().message().c_str());
    hits = found->size();
    start = Clock::now();
    benchmark::DoNotOptimize(plain_page(*d.db, plain_match));
    plain_s += seconds(start);
    start = Clock::now();
    benchmark::DoNotOptimize(index_page(*d.db, match));
    index_s += seconds(start);
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["hits"] = static_cast<double>(hits);
  state.counters["search_us"] = search_s / n * 1e6;
  state.counters["plain_us"] = plain_s / n * 1e6;
  // What the ratio could reach were reading the hits back free.
  state.counters["index_ratio"] = plain_s / index_s;
  common::bench::report(state, {common::bench::at_least("ratio", plain_s / search_s, 0.7)});
}

// The search takes a last term as a prefix; plain FTS5 is asked for the
// term itself where that is what a user means.
void BM_SearchCommonTerm(benchmark::State& state) { compare(state, "garden", "\"garden\""); }
void BM_SearchRareTerm(benchmark::State& state) { compare(state, "rare1234", "\"rare1234\""); }
void BM_SearchPrefix(benchmark::State& state) { compare(state, "gard", "\"gard\"*"); }

BENCHMARK(BM_SearchCommonTerm)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_SearchRareTerm)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_SearchPrefix)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace
}  // namespace ostrel_backend

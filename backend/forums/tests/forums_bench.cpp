// The listing of a forum's valid posts and comments (contributions) over a
// forum of 10,000 posts and 50,000 comments, and over one of a tenth of
// that, against the same indexed SELECT of both tables with each row's JSON
// read into CBOR, alternated in the same run. Reported: both times, ratio =
// bare / listing (the aim is at least 0.7), and on the large forum
// scaling = its listing time / the small forum's (the aim is at most about
// twelve for ten times the rows), next to bare_scaling, the same figure of
// the bare SELECT.
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <stdlib.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "common/bench/aim.h"
#include "app-base/start.h"
#include "backend/forums/forums.h"
#include "backend/local_tables.h"
#include "backend/queries/conventions.h"
#include "document-store/internal/json.h"
#include "document-store/store.h"
#include "document-store/testing/memory_persistence.h"

namespace ostrel_backend::forums {
namespace {

namespace ds = document_store;
namespace sq = document_store::sqlite;
using Clock = std::chrono::steady_clock;

constexpr int kCommentsPerPost = 5;  // each replying to the one before, but the first

const cb::Bytes kAlice(32, 0xa1);

Hash hash_of(std::string_view tag, int i) {
  const std::string seed = fmt::format("{}-{}", tag, i);
  return Hash::of_bytes(std::span(reinterpret_cast<const std::uint8_t*>(seed.data()), seed.size()));
}

struct Forum {
  Hash key;
  int posts = 0;
};

class Data {
 public:
  Data() {
    std::string pattern = (std::filesystem::temp_directory_path() / "bench-forums-XXXXXX").string();
    dir_ = mkdtemp(pattern.data());
    std::array<std::uint8_t, 32> key{};
    key.fill(0x42);
    auto opened = app_base::open_rendered_db(dir_ / "rendered.db", key);
    if (!opened) throw std::runtime_error(opened.error());
    db = opened->first;
    renderer_ = opened->second;
    ensure_local_tables(*db, store);
    ensure_indexes(*db);
    small = fill("small", 1'000);
    large = fill("large", 10'000);
  }
  ~Data() {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  ds::DocumentStore store{std::make_shared<ds::fakes::MemoryPersistence>()};
  std::shared_ptr<RenderedDb> db;
  Forum small;
  Forum large;

 private:
  void render(std::vector<ds::RenderChange>& batch) {
    auto done = renderer_->render(batch);
    if (!done) throw std::runtime_error(done.error());
    batch.clear();
  }
  Forum fill(std::string_view name, int posts) {
    const Forum forum{hash_of(name, 0), posts};
    const cb::Value key = bytes_value(forum.key);
    const cb::Value license = bytes_value(FORUM_LICENSE_V1());
    std::vector<ds::RenderChange> batch;
    for (int p = 0; p < posts; ++p) {
      const Hash post = hash_of(fmt::format("{}-p", name), p);
      cb::Map content{{"forum", key},   {"license", license}, {"title", fmt::format("Post {}", p)},
                      {"body", fmt::format("The text of post {} in forum {}", p, name)},
                      {"uid", kAlice}, {"createdAt", 1000 + p},  {"updatedAt", 1000 + p}};
      batch.push_back(ds::RenderChange::Upsert{cb::Value(std::move(content)), post, "forumPost"});
      for (int c = 0; c < kCommentsPerPost; ++c) {
        cb::Map comment{{"forum", key},
                        {"license", license},
                        {"post", bytes_value(post)},
                        {"body", fmt::format("Comment {} on post {}", c, p)},
                        {"uid", kAlice},
                        {"createdAt", 2000 + p * kCommentsPerPost + c},
                        {"updatedAt", 2000 + p * kCommentsPerPost + c}};
        if (c > 0) comment.emplace_back("replyTo", bytes_value(hash_of(fmt::format("{}-c{}", name, p), c - 1)));
        batch.push_back(ds::RenderChange::Upsert{cb::Value(std::move(comment)),
                                                 hash_of(fmt::format("{}-c{}", name, p), c), "forumComment"});
      }
      if (batch.size() >= 1000) render(batch);
    }
    render(batch);
    return forum;
  }

  std::filesystem::path dir_;
  std::shared_ptr<ds::render_sqlite::SqliteRenderHandler> renderer_;
};

Data& data() {
  static Data instance;
  return instance;
}

// The listing's own SELECTs with each row's JSON read into CBOR, and
// nothing more: the limit the listing is measured against.
std::size_t bare(RenderedDb& db, const Hash& forum) {
  std::vector<cb::Value> out;
  std::lock_guard lock(db.lock);
  const sq::SqlValue params[] = {forum.to_hex()};
  for (std::string_view type : {"forumPost", "forumComment"}) {
    auto rows = db.conn.query<DocRow>(
        fmt::format("SELECT hash, content FROM \"{}\" WHERE json_extract(content, '$.forum.__buf') = ?1",
                    ds::render_sqlite::table_ident(type)),
        params, read_doc_row);
    if (!rows) throw std::runtime_error(rows.error().message());
    for (DocRow& row : *rows) {
      auto doc = ds::json_string_to_cbor(row.content);
      if (doc && doc->is_map()) out.push_back(std::move(*doc));
    }
  }
  return out.size();
}

double seconds(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

double time_listing(Data& d, const Forum& forum, std::size_t* rows) {
  const auto start = Clock::now();
  auto listed = contributions(d.store, *d.db, forum.key, FORUM_LICENSE_V1());
  const double s = seconds(start);
  if (!listed) throw std::runtime_error(listed.error());
  *rows = listed->size();
  return s;
}

double time_bare(Data& d, const Forum& forum) {
  const auto start = Clock::now();
  benchmark::DoNotOptimize(bare(*d.db, forum.key));
  return seconds(start);
}

// Alternates the listing and the bare SELECT of the forum and of the small
// forum, so that all four see the same machine. scaling is the listing's
// time over the small forum's, bare_scaling the same of the bare SELECT:
// what the database alone costs for ten times the rows.
void compare(benchmark::State& state, Forum Data::*which) {
  Data& d = data();
  const Forum& forum = d.*which;
  std::size_t rows = 0;
  std::size_t small_rows = 0;
  double listing_s = 0, bare_s = 0, small_s = 0, small_bare_s = 0;
  // Once each unmeasured, so that no side pays for a cold page cache.
  time_listing(d, forum, &rows);
  time_bare(d, forum);
  time_listing(d, d.small, &small_rows);
  time_bare(d, d.small);
  for (auto _ : state) {
    listing_s += time_listing(d, forum, &rows);
    bare_s += time_bare(d, forum);
    small_s += time_listing(d, d.small, &small_rows);
    small_bare_s += time_bare(d, d.small);
  }
  if (rows != static_cast<std::size_t>(forum.posts * (1 + kCommentsPerPost))) {
    state.SkipWithError(fmt::format("listed {} rows", rows).c_str());
    return;
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["rows"] = static_cast<double>(rows);
  state.counters["listing_ms"] = listing_s / n * 1e3;
  state.counters["bare_ms"] = bare_s / n * 1e3;
  common::bench::report(state, {common::bench::at_least("ratio", bare_s / listing_s, 0.7),
                                common::bench::at_most("scaling", listing_s / small_s, 12)});
  state.counters["bare_scaling"] = bare_s / small_bare_s;
}

void BM_ContributionsSmall(benchmark::State& state) { compare(state, &Data::small); }
void BM_ContributionsLarge(benchmark::State& state) { compare(state, &Data::large); }
// The same with a page cache that holds both forums (256 MiB, this
// connection only, run last): the listing's scaling without the pages the
// database must read and decrypt again once a forum outgrows its cache.
void BM_ContributionsLargeWholeCache(benchmark::State& state) {
  {
    std::lock_guard lock(data().db->lock);
    auto done = data().db->conn.execute_batch("PRAGMA cache_size = -262144");
    if (!done) return state.SkipWithError(done.error().message().c_str());
  }
  compare(state, &Data::large);
}

// The same again with the allocator keeping what is freed (no trimming, no
// separate mappings for large blocks; run last): the scaling without the
// page faults of memory handed back to the system after every call, which
// the small forum mostly escapes and the large one does not.
void BM_ContributionsLargeRetainedMemory(benchmark::State& state) {
  mallopt(M_MMAP_THRESHOLD, 1 << 30);
  mallopt(M_TRIM_THRESHOLD, 1 << 30);
  compare(state, &Data::large);
}

BENCHMARK(BM_ContributionsSmall)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(20);
BENCHMARK(BM_ContributionsLarge)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
BENCHMARK(BM_ContributionsLargeWholeCache)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
BENCHMARK(BM_ContributionsLargeRetainedMemory)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

}  // namespace
}  // namespace ostrel_backend::forums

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

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include <fmt/format.h>

#include "common/bench/aim.h"
#include "common/bench/smoke.h"
#include "backend/forums/posts.h"
#include "backend/schemas/forum.h"
#include "document-store/schema.h"
#include "document-store/testing/fake_signing.h"
#include "sdk/rpc_server.h"
#include "app-base/start.h"
#include "backend/forums/forums.h"
#include "backend/local_tables.h"
#include "backend/rows.h"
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

// A rendered.db of its own in a temporary directory, with the backend's
// tables and the forum indexes, removed with it.
class Scratch {
 public:
  Scratch(const char* name, const DocumentStore& store) {
    std::string pattern = (std::filesystem::temp_directory_path() / fmt::format("{}-XXXXXX", name)).string();
    dir_ = mkdtemp(pattern.data());
    std::array<std::uint8_t, 32> key{};
    key.fill(0x42);
    auto opened = app_base::open_rendered_db(dir_ / "rendered.db", key);
    if (!opened) throw std::runtime_error(opened.error());
    db = opened->first;
    renderer = opened->second;
    ensure_local_tables(*db, store);
    ensure_indexes(*db);
  }
  ~Scratch() {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  void render(std::vector<ds::RenderChange>& batch) {
    auto done = renderer->render(batch);
    if (!done) throw std::runtime_error(done.error());
    batch.clear();
  }

  std::shared_ptr<RenderedDb> db;
  std::shared_ptr<ds::render_sqlite::SqliteRenderHandler> renderer;

 private:
  std::filesystem::path dir_;
};

class Data {
 public:
  Data() {
    small = fill("small", common::bench::sized(1'000, 10));
    large = fill("large", common::bench::sized(10'000, 100));
  }

  ds::DocumentStore store{std::make_shared<ds::fakes::MemoryPersistence>()};
  Scratch scratch{"bench-forums", store};
  std::shared_ptr<RenderedDb> db = scratch.db;
  Forum small;
  Forum large;

 private:
  void render(std::vector<ds::RenderChange>& batch) { scratch.render(batch); }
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

// ---- A first page of forum.posts ----------------------------------------
//
// The first page (50 posts, newest first, with their comment counts) of a
// forum of 10,000 posts and of one of 100,000, each post with a comment,
// through the method itself, against a bare SELECT of 50 of the forum's
// rows with their JSON read into CBOR, answered through the same server
// and encoded as the program's channels encode an answer, alternated in the
// same run. Reported, of the median times:
// ratio = bare / page (aim at least 0.3), scaling = the large forum's page
// / the small one's (aim at most 1.5), and listing_ratio, the same page cut
// from the forum's whole listing as the method made it before it read its
// page off an index (what the ratio was), timed after the others.
constexpr std::size_t kPageRows = 50;

// 50 of the forum's post rows with their JSON read into CBOR, as a list
// method answers them, and nothing more.
cb::Array bare_page(RenderedDb& db, const cb::Bytes& forum) {
  cb::Array out;
  std::lock_guard lock(db.lock);
  const sq::SqlValue params[] = {hex_encode(forum), static_cast<std::int64_t>(kPageRows)};
  auto rows = db.conn.query<DocRow>(
      fmt::format("SELECT hash, content FROM \"{}\" WHERE json_extract(content, '$.forum.__buf') = ?1 LIMIT ?2",
                  ds::render_sqlite::table_ident("forumPost")),
      params, read_doc_row);
  if (!rows) throw std::runtime_error(rows.error().message());
  for (DocRow& row : *rows) {
    auto doc = ds::json_string_to_cbor(row.content);
    if (doc && doc->is_map()) out.push_back(doc_with_hash(std::move(row.hash), std::move(*doc)));
  }
  return out;
}

class PageData {
 public:
  PageData() {
    if (!store.register_type_schema(schemas::forum_follow_schema(), ds::RenderKey::standard(),
                                    ds::RenderKey::standard())) {
      throw std::runtime_error("forumFollow schema");
    }
    small = fill("page-small", common::bench::sized(10'000, 100));
    large = fill("page-large", common::bench::sized(100'000, 1'000));
    server->register_method("forum.posts", [this](cb::Value args, sdk::Reply reply) {
      posts_method(store, *db, args, reply);
    });
    server->register_method("bench.bare", [this](cb::Value args, sdk::Reply reply) {
      reply.send(cb::Value(bare_page(*db, args.as_array()[0].as_bytes())));
    });
    session_ = server->open();
  }
  ~PageData() { server->close(session_); }

  // The method's answer to the first page of `forum`, encoded.
  cb::Bytes first_page(const Forum& forum) {
    return call("forum.posts", cb::Array{map({{"uid", cb::Value(kAlice)}, {"key", bytes_value(forum.key)}})});
  }
  // The bare SELECT's answer through the same server, encoded.
  cb::Bytes bare(const Forum& forum) { return call("bench.bare", cb::Array{bytes_value(forum.key)}); }

  ds::DocumentStore store{ds::DocumentStore(std::make_shared<ds::fakes::MemoryPersistence>())
                              .with_signer(std::make_shared<ds::fakes::FakeSigner>())};
  Scratch scratch{"bench-forum-page", store};
  std::shared_ptr<RenderedDb> db = scratch.db;
  std::shared_ptr<sdk::Server> server = sdk::Server::create();
  Forum small;
  Forum large;

 private:
  Forum fill(std::string_view name, int posts) {
    const Forum forum{hash_of(name, 0), posts};
    const cb::Value key = bytes_value(forum.key);
    const cb::Value license = bytes_value(FORUM_LICENSE_V1());
    auto followed = store.insert("forumFollow",
                                 ds::Document(map({{"uid", cb::Value(kAlice)},
                                                   {"forum", key},
                                                   {"title", cb::Value(std::string(name))},
                                                   {"license", license},
                                                   {"write", ds::extract_write_rules(schemas::forum_follow_schema())}})),
                                 kAlice);
    if (!followed) throw std::runtime_error(followed.error().message());
    std::vector<ds::RenderChange> batch;
    for (int p = 0; p < posts; ++p) {
      const Hash post = hash_of(fmt::format("{}-p", name), p);
      cb::Map content{{"forum", key},   {"license", license}, {"title", fmt::format("Post {}", p)},
                      {"body", fmt::format("The text of post {} in forum {}", p, name)},
                      {"uid", kAlice}, {"createdAt", 1000 + p},  {"updatedAt", 1000 + p}};
      batch.push_back(ds::RenderChange::Upsert{cb::Value(std::move(content)), post, "forumPost"});
      cb::Map comment{{"forum", key},        {"license", license},          {"post", bytes_value(post)},
                      {"body", "A comment"}, {"uid", kAlice},               {"createdAt", 2000 + p},
                      {"updatedAt", 2000 + p}};
      batch.push_back(ds::RenderChange::Upsert{cb::Value(std::move(comment)), hash_of(fmt::format("{}-c", name), p),
                                               "forumComment"});
      if (batch.size() >= 1000) scratch.render(batch);
    }
    scratch.render(batch);
    return forum;
  }

  // The answer frame as the program's channels take it: encoded on the
  // answering thread (a copy of the value tree is no cost a caller pays).
  cb::Bytes call(std::string_view op, cb::Value args) {
    cb::Bytes answer;
    auto sender = std::make_shared<const sdk::ReplySender>([&answer](const cb::Value& frame) -> sdk::RpcResult<void> {
      answer = cb::encode(frame);
      return {};
    });
    server->parse_with_bulk(cb::Value(cb::Map{{"op", op}, {"args", std::move(args)}, {"id", ++id_}}), sender, nullptr,
                            session_);
    return answer;
  }

  std::uint64_t session_ = 0;
  std::uint64_t id_ = 0;
};

PageData& page_data() {
  static PageData instance;
  return instance;
}

// The page as the whole listing gives it: every valid contribution read,
// the comments counted, the posts sorted, 50 taken.
std::size_t listing_page(PageData& d, const Forum& forum) {
  auto rows = contributions(d.store, *d.db, forum.key, FORUM_LICENSE_V1());
  if (!rows) throw std::runtime_error(rows.error());
  std::unordered_map<Hash, std::int64_t> counts;
  std::vector<const Row*> posts;
  for (const Row& row : *rows) {
    if (row.contribution.kind == Kind::Comment && row.contribution.post) ++counts[*row.contribution.post];
    if (row.contribution.kind == Kind::Post) posts.push_back(&row);
  }
  auto key = [](const Row* r) { return r->document.find("createdAt")->if_i64().value_or(0); };
  std::stable_sort(posts.begin(), posts.end(), [&](const Row* a, const Row* b) { return key(a) > key(b); });
  cb::Array out;
  for (std::size_t i = 0; i < posts.size() && i < kPageRows; ++i) {
    out.push_back(posts[i]->to_cbor({{"commentCount", cb::Value(counts[posts[i]->contribution.hash])}}));
  }
  return out.size();
}

template <typename F>
double timed(F&& f) {
  const auto start = Clock::now();
  f();
  return seconds(start);
}

// The middle of the times (the upper middle of an even count): a call
// that a busy machine stalled moves it less than it moves a sum.
double median(std::vector<double> times) {
  if (times.empty()) return 0;
  std::nth_element(times.begin(), times.begin() + times.size() / 2, times.end());
  return times[times.size() / 2];
}

void BM_PostsFirstPage(benchmark::State& state) {
  PageData& d = page_data();
  std::vector<double> page_s, large_s, bare_s, listing_s, listing_bare_s;
  cb::Bytes encoded;
  // Each round starts with the next call in turn: the first call of a
  // round paid up to twice what it paid later in the round (21 rounds: each
  // call leads seven).
  const std::function<void()> calls[] = {
      [&] { page_s.push_back(timed([&] { encoded = d.first_page(d.small); })); },
      [&] { large_s.push_back(timed([&] { benchmark::DoNotOptimize(d.first_page(d.large)); })); },
      [&] { bare_s.push_back(timed([&] { benchmark::DoNotOptimize(d.bare(d.small)); })); },
  };
  std::size_t round = 0;
  auto run = [&] {
    for (std::size_t i = 0; i < std::size(calls); ++i) calls[(round + i) % std::size(calls)]();
    ++round;
  };
  // The whole listing reads and frees a forum's every row: whichever call
  // came next would pay for the caches and heap it leaves behind, so it is
  // timed in a loop of its own, against a bare SELECT of its own.
  auto run_listing = [&] {
    listing_s.push_back(timed([&] { benchmark::DoNotOptimize(listing_page(d, d.small)); }));
    listing_bare_s.push_back(timed([&] { benchmark::DoNotOptimize(d.bare(d.small)); }));
  };
  // Once unmeasured, so that no side pays for a cold page cache.
  run();
  page_s.clear();
  large_s.clear();
  bare_s.clear();
  for (auto _ : state) run();
  for (std::int64_t i = 0; i < state.iterations(); ++i) run_listing();
  auto decoded = cb::decode(encoded);
  const cb::Value page = decoded ? std::move(*decoded) : cb::Value();
  const cb::Value* rows = page.if_map() ? page.find("ack") : nullptr;
  const cb::Value* list = page.if_map() ? page.find("data") : nullptr;
  if (rows == nullptr || list == nullptr || !list->is_array() || list->as_array().size() != kPageRows) {
    state.SkipWithError(fmt::format("page: {}", cb::diagnostic(page).substr(0, 200)).c_str());
    return;
  }
  const double page_t = median(page_s), large_t = median(large_s), bare_t = median(bare_s);
  state.counters["page_ms"] = page_t * 1e3;
  state.counters["large_page_ms"] = large_t * 1e3;
  state.counters["bare_ms"] = bare_t * 1e3;
  state.counters["listing_ratio"] = median(listing_bare_s) / median(listing_s);
  common::bench::report(state, {common::bench::at_least("ratio", bare_t / page_t, 0.3),
                                common::bench::at_most("scaling", large_t / page_t, 1.5)});
}

BENCHMARK(BM_PostsFirstPage)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(common::bench::iterations(21));

BENCHMARK(BM_ContributionsSmall)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(common::bench::iterations(20));
BENCHMARK(BM_ContributionsLarge)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(common::bench::iterations(5));
BENCHMARK(BM_ContributionsLargeWholeCache)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(common::bench::iterations(5));
BENCHMARK(BM_ContributionsLargeRetainedMemory)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(common::bench::iterations(5));

}  // namespace
}  // namespace ostrel_backend::forums

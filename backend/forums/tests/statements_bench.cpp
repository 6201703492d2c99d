// The summaries of 50 subjects (what forum.statements answers) of a forum
// of 1,000 posts holding 20,000 statements, against the reading of the
// forum's valid statements alone (statement_rows), alternated in the same
// run. Reported: both times and ratio = rows / summaries (the aim is at
// least 0.7: scoring costs under half of reading).
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <stdlib.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "common/bench/smoke.h"
#include "app-base/start.h"
#include "backend/forums/forums.h"
#include "backend/forums/statements/statements.h"
#include "backend/local_tables.h"
#include "backend/schemas/forum.h"
#include "document-store/schema.h"
#include "document-store/store.h"
#include "document-store/testing/fake_signing.h"
#include "document-store/testing/memory_persistence.h"

namespace ostrel_backend::forums::statements {
namespace {

namespace ds = document_store;
using Clock = std::chrono::steady_clock;

// The subject of statement i is post (i / 7) % 1000, so the 50 subjects asked for get 21
// statements each, in three runs of seven: post 0 has 0 to 6, 7000 to 7006 and 14000 to 14006. Of
// the 20,000 statements read, 1,050 are therefore about the listed subjects.
constexpr int kPosts = 1'000;
constexpr int kStatements = 20'000;
constexpr int kAuthors = 200;
constexpr int kSubjects = 50;

// Hashing "post-7" gives the same id on each run; the tag keeps author 7, post 7 and statement 7
// apart.
Hash hash_of(std::string_view tag, int i) {
  const std::string seed = fmt::format("{}-{}", tag, i);
  return Hash::of_bytes(std::span(reinterpret_cast<const std::uint8_t*>(seed.data()), seed.size()));
}
cb::Bytes uid_of(int i) { return bytes_value(hash_of("author", i)).as_bytes(); }

class Data {
 public:
  Data() {
    std::string pattern = (std::filesystem::temp_directory_path() / "bench-statements-XXXXXX").string();
    dir_ = mkdtemp(pattern.data());
    std::array<std::uint8_t, 32> key{};
    key.fill(0x42);
    auto opened = app_base::open_rendered_db(dir_ / "rendered.db", key);
    if (!opened) throw std::runtime_error(opened.error());
    db = opened->first;
    renderer_ = opened->second;
    ensure_local_tables(*db, *services.store);
    ensure_indexes(*db);
    fill();
  }
  ~Data() {
    // With an error_code the removal reports failure instead of throwing, as an exception leaving
    // a destructor would end the program.
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  // No core: the contacts lookup fails at once, as without a kernel.
  app_base::Services services = [] {
    app_base::Services s;
    s.store = std::make_shared<ds::DocumentStore>(ds::DocumentStore(std::make_shared<ds::fakes::MemoryPersistence>())
                                                      .with_signer(std::make_shared<ds::fakes::FakeSigner>()));
    return s;
  }();
  std::shared_ptr<RenderedDb> db;
  const Hash forum = hash_of("forum", 0);
  const cb::Bytes caller = uid_of(0);
  std::vector<Hash> subjects;

 private:
  // Empties the batch once it is written, so the caller can go on filling the same vector; rows
  // left in it would be rendered again.
  void render(std::vector<ds::RenderChange>& batch) {
    auto done = renderer_->render(batch);
    if (!done) throw std::runtime_error(done.error());
    batch.clear();
  }
  void fill() {
    // Only the follow goes through the store, so its schema must be registered first. Posts and
    // statements are written straight to rendered.db as render changes, which spares 21,000 signed
    // inserts. The follow has to carry the caller and the forum that the timed calls ask about.
    ds::DocumentStore& store = *services.store;
    if (!store.register_type_schema(schemas::forum_follow_schema(), ds::RenderKey::standard(),
                                    ds::RenderKey::standard())) {
      throw std::runtime_error("forumFollow schema");
    }
    const cb::Value key = bytes_value(forum);
    const cb::Value license = bytes_value(FORUM_LICENSE_V1());
    auto followed =
        store.insert("forumFollow",
                     ds::Document(map({{"uid", cb::Value(caller)},
                                       {"forum", key},
                                       {"title", cb::Value("Bench")},
                                       {"license", license},
                                       {"write", ds::extract_write_rules(schemas::forum_follow_schema())}})),
                     caller);
    if (!followed) throw std::runtime_error(followed.error().message());

    std::vector<ds::RenderChange> batch;
    std::vector<Hash> posts;
    for (int p = 0; p < kPosts; ++p) {
      posts.push_back(hash_of("post", p));
      // The license must be the one passed to statement_rows: statements about a post under
      // another one do not count as valid.
      cb::Map content{{"forum", key},
                      {"license", license},
                      {"title", fmt::format("Post {}", p)},
                      {"uid", cb::Value(uid_of(p % kAuthors))},
                      {"createdAt", 1000 + p},
                      {"updatedAt", 1000 + p}};
      batch.push_back(ds::RenderChange::Upsert{cb::Value(std::move(content)), posts.back(), "forumPost"});
    }
    render(batch);
    subjects.assign(posts.begin(), posts.begin() + kSubjects);
    for (int i = 0; i < kStatements; ++i) {
      std::vector<std::pair<std::string, cb::Value>> entries = {{"uid", cb::Value(uid_of(i % kAuthors))},
                                                                {"forum", key}};
      const std::string_view kind = KINDS[static_cast<std::size_t>(i) % KINDS.size()];
      entries.emplace_back("kind", cb::Value(kind));
      entries.emplace_back("subjectType", cb::Value("forumPost"));
      entries.emplace_back("subject", bytes_value(posts[static_cast<std::size_t>(i / 7) % kPosts]));
      if (kind == "score") entries.emplace_back("score", cb::Value(i % 3 == 0 ? -1 : 1));
      if (kind == "mark" || kind == "decision") {
        entries.emplace_back("label", cb::Value(LABELS[static_cast<std::size_t>(i) % LABELS.size()]));
      }
      if (kind == "annotation") {
        entries.emplace_back("fallacy", cb::Value(FALLACIES[static_cast<std::size_t>(i) % FALLACIES.size()]));
      }
      if (i % 5 == 0) entries.emplace_back("note", cb::Value(fmt::format("Note {}", i)));
      // One statement in eleven is withdrawn. These rows are still read: the check after the
      // timing expects all 20,000 from statement_rows, and leaving them out is work of the
      // summaries.
      if (i % 11 == 0) entries.emplace_back("withdrawn", cb::Value(true));
      entries.emplace_back("createdAt", cb::Value(5000 + i));
      entries.emplace_back("updatedAt", cb::Value(5000 + i));
      batch.push_back(ds::RenderChange::Upsert{map(std::move(entries)), hash_of("statement", i), "forumStatement"});
      if (batch.size() >= 1000) render(batch);
    }
    // 20,000 divides evenly by 1000, so this last batch is empty now; it writes the remainder as
    // soon as kStatements is no multiple of 1000.
    render(batch);
  }

  std::filesystem::path dir_;
  std::shared_ptr<ds::render_sqlite::SqliteRenderHandler> renderer_;
};

// Built on the first call and kept until the program ends, so the filling happens once and outside
// the timed loop.
Data& data() {
  static Data instance;
  return instance;
}

double seconds(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

double time_rows(Data& d, std::size_t* rows) {
  const auto start = Clock::now();
  auto read = statement_rows(*d.services.store, *d.db, d.forum, FORUM_LICENSE_V1());
  // Taken before the error check and while the result is alive, so neither checking nor freeing
  // the rows is timed.
  const double s = seconds(start);
  if (!read) throw std::runtime_error(read.error());
  *rows = read->size();
  return s;
}

double time_summaries(Data& d, cb::Array* out) {
  const auto start = Clock::now();
  auto summaries = summarise(*d.services.store, *d.db, d.services, d.caller, d.forum, d.subjects);
  const double s = seconds(start);
  if (!summaries) throw std::runtime_error(summaries.error());
  *out = std::move(*summaries);
  return s;
}

void BM_StatementSummaries(benchmark::State& state) {
  Data& d = data();
  std::size_t rows = 0;
  cb::Array summaries;
  double rows_s = 0, summaries_s = 0;
  // Once each unmeasured, so that no side pays for a cold page cache.
  time_rows(d, &rows);
  time_summaries(d, &summaries);
  for (auto _ : state) {
    // One reading and one summary per pass, each with its own clock, so a slow phase of the
    // machine falls on both sides alike.
    rows_s += time_rows(d, &rows);
    summaries_s += time_summaries(d, &summaries);
  }
  // Guards the figures: an empty or partial result would be quick and give a meaningless ratio, so
  // a wrong count reports an error in place of the counters.
  if (rows != static_cast<std::size_t>(kStatements) || summaries.size() != static_cast<std::size_t>(kSubjects)) {
    state.SkipWithError(fmt::format("{} rows, {} summaries", rows, summaries.size()).c_str());
    return;
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["statements"] = static_cast<double>(rows);
  state.counters["rows_ms"] = rows_s / n * 1e3;
  state.counters["summaries_ms"] = summaries_s / n * 1e3;
  // Both totals cover the same passes, so n drops out. With 40 ms for the rows and 50 ms for the
  // summaries the ratio is 0.8; at the aim of 0.7 the summaries take 1.43 times as long as the
  // rows.
  state.counters["ratio"] = rows_s / summaries_s;
}

// The number of passes is set here instead of being chosen by the library from the run time, and
// wall time is the main figure rather than CPU time.
BENCHMARK(BM_StatementSummaries)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(common::bench::iterations(20));

}  // namespace
}  // namespace ostrel_backend::forums::statements

// One sweep's member scan over 10,000 member-bearing documents (five
// members each, spread over the six tables), against, in the same run,
// reading the same rows and parsing each content as JSON without looking
// inside. The scan holds the lock every query waits on. Reported: both
// times and baseline / scan (aim: at least 0.8).
#include <benchmark/benchmark.h>

#include <chrono>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common/bench/smoke.h"
#include "app-base/start.h"
#include "app-base/tests/support.h"
#include "backend/invites/sweep.h"
#include "backend/rows.h"

namespace {

namespace invites = ostrel_backend::invites;
namespace sq = document_store::sqlite;

// With five members each this makes 50,000 profiles, the number the benchmark checks for.
constexpr int kDocs = 10'000;

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Creates the tables where they are absent and fills them inside one transaction, which spares a
// commit per row. Documents go round the tables in turn: with six of them, document 7 lands in the
// second.
void fill(app_base::RenderedDb& db) {
  std::lock_guard lock(db.lock);
  for (std::string_view table : invites::member_tables()) {
    (void)db.conn.execute_batch(fmt::format("CREATE TABLE IF NOT EXISTS {} (hash BLOB, content TEXT, luid BLOB)", table));
  }
  (void)db.conn.execute_batch("BEGIN");
  const auto& tables = invites::member_tables();
  for (int i = 0; i < kDocs; ++i) {
    std::string members;
    for (int m = 0; m < 5; ++m) {
      // Pads to 64 hex digits, that is 32 bytes. The factors keep ids apart between documents:
      // document 2, member 3 gets user id 13, and profile numbers cannot collide because 7 exceeds
      // the five members.
      members += fmt::format(R"({}{{"userId":{{"__buf":"{:064x}"}},"role":"member","profileHash":{{"__buf":"{:064x}"}}}})",
                             m == 0 ? "" : ",", i * 5 + m, i * 7 + m);
    }
    const std::string content = fmt::format(
        R"({{"name":"Document {}","description":"A document with some members","members":[{}],"createdAt":{}}})", i,
        members, i);
    // The hash repeats the low byte of the index, so it recurs every 256 documents; the tables
    // created above do not require it to be unique.
    const sq::SqlValue params[] = {sq::Blob(32, static_cast<std::uint8_t>(i)), content, sq::Blob(32, 0xa1)};
    (void)db.conn.execute(fmt::format("INSERT INTO {} VALUES (?, ?, ?)", tables[i % tables.size()]), params);
  }
  (void)db.conn.execute_batch("COMMIT");
}

// The baseline: reads under the lock like the scan, and returns a count so that the parsing has a
// result in use.
std::size_t read_and_parse(app_base::RenderedDb& db) {
  std::size_t parsed = 0;
  std::lock_guard lock(db.lock);
  for (std::string_view table : invites::member_tables()) {
    auto rows = db.conn.query<std::string>(fmt::format("SELECT content, luid FROM {}", table), {},
                                           [](const sq::Statement& st) { return st.text(0); });
    for (const std::string& content : rows.value_or(std::vector<std::string>{})) {
      // Parsing without exceptions: malformed content is marked as discarded and not counted.
      parsed += nlohmann::json::parse(content, nullptr, false).is_discarded() ? 0 : 1;
    }
  }
  return parsed;
}

void BM_SweepMemberScan(benchmark::State& state) {
  app_base::testing::ScratchDir scratch;
  std::array<std::uint8_t, 32> key{};
  auto opened = app_base::open_rendered_db(scratch / "rendered.db", key);
  if (!opened) {
    state.SkipWithError(opened.error().c_str());
    return;
  }
  app_base::RenderedDb& db = *opened->first;
  fill(db);
  double scan = 0;
  double baseline = 0;
  // Baseline and scan alternate within one iteration, so both run under like conditions. The
  // framework's own time covers the two together; the counters below separate them.
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(read_and_parse(db));
    baseline += seconds_since(start);
    start = std::chrono::steady_clock::now();
    auto found = invites::collect_member_profiles(db);
    scan += seconds_since(start);
    // Checked after the clock is read, so that the comparison stays out of the scan's time.
    if (found.size() != kDocs * 5) state.SkipWithError("wrong number of profiles");
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["scan_ms"] = scan / n * 1e3;
  state.counters["baseline_ms"] = baseline / n * 1e3;
  // Taken from the totals, as the iteration count cancels out: 0.4 s of baseline against 0.5 s of
  // scan gives 0.8. Higher means a faster scan.
  state.counters["ratio"] = baseline / scan;
}
BENCHMARK(BM_SweepMemberScan)->Unit(benchmark::kMillisecond)->Iterations(common::bench::iterations(10));

}  // namespace

BENCHMARK_MAIN();

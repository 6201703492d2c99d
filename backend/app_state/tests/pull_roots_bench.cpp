// The pull roots of one identity over 100,000 rendered documents spread
// over the twelve followed tables, against the bare UNION ALL of the same
// tables read into blobs, in the same run. Compare the two times:
// ratio = bare / pull_roots (the aim is at least 0.8; it runs on every pull
// pass).
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <array>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "app-base/start.h"
#include "backend/app_state/shared_state.h"
#include "backend/local_tables.h"
#include "backend/rows.h"
#include "document-store/sqlite/render_sqlite.h"
#include "document-store/store.h"
#include "document-store/testing/memory_persistence.h"

namespace ostrel_backend {
namespace {

namespace cb = common::cbor;
namespace ds = document_store;
namespace sq = document_store::sqlite;

// Both benchmarks read one database, which data() fills on first use, ahead of the timed loop, and
// keeps until the program ends. The bare query takes the database lock itself and reads only
// hashes; pull_roots is given the database, the app states and the uid, and returns the combined
// set. Every pass checks its result count, so a query that failed or fell short cannot pass for a
// fast one.
constexpr int kDocuments = 100'000;
constexpr int kPullRootEntries = 20;
const cb::Bytes kUid(32, 0xa1);

const std::vector<std::string>& followed_tables() {
  static const std::vector<std::string> tables = [] {
    std::vector<std::string> out;
    for (std::string_view type : {"discussion", "channel", "videoPost", "workspace", "profile", "album", "playlist",
                                  "presentation", "invite", "subscription", "readCursor", "forumFollow"}) {
      // readCursor is used under its own name, while the other types go through table_ident;
      // fill() relies on that same plain name to choose the insert.
      out.push_back(type == "readCursor" ? std::string(type) : ds::render_sqlite::table_ident(type));
    }
    return out;
  }();
  return tables;
}

std::string bare_union() {
  std::string sql;
  for (const std::string& table : followed_tables()) {
    if (!sql.empty()) sql += " UNION ALL ";
    sql += "SELECT hash FROM " + table;
  }
  return sql;
}

class Data {
 public:
  Data() {
    // mkdtemp overwrites the X characters in place, so it needs a writable buffer, which the
    // std::string provides.
    std::string pattern = (std::filesystem::temp_directory_path() / "bench-pull-roots-XXXXXX").string();
    dir_ = mkdtemp(pattern.data());
    std::array<std::uint8_t, 32> key{};
    key.fill(0x42);
    auto opened = app_base::open_rendered_db(dir_ / "rendered.db", key);
    if (!opened) throw std::runtime_error(opened.error());
    db = opened->first;
    ds::DocumentStore store(std::make_shared<ds::fakes::MemoryPersistence>());
    ensure_local_tables(*db, store);
    fill();
  }
  ~Data() {
    // The handle is let go before the directory holding its file is removed. The error_code
    // overload keeps a failed removal from throwing out of the destructor.
    db.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  std::shared_ptr<app_base::RenderedDb> db;
  std::shared_ptr<shared_state::AppStates> states = shared_state::AppStates::create();

 private:
  // All inserts share one transaction, since SQLite would otherwise commit each of the 100,000
  // rows separately.
  void fill() {
    std::lock_guard lock(db->lock);
    (void)db->conn.execute_batch("BEGIN");
    const auto& tables = followed_tables();
    for (int i = 0; i < kDocuments; ++i) {
      const std::string seed = fmt::format("doc-{}", i);
      const ds::Hash hash =
          ds::Hash::of_bytes(std::span(reinterpret_cast<const std::uint8_t*>(seed.data()), seed.size()));
      // Deals the rows out in turn: 100,000 = 12 × 8,333 + 4, so the first four tables get 8,334
      // rows and the other eight 8,333.
      const std::string& table = tables[static_cast<std::size_t>(i) % tables.size()];
      std::vector<sq::SqlValue> params{sq::Blob(hash.bytes().begin(), hash.bytes().end())};
      const std::string sql = table == "readCursor"
                                  ? "INSERT INTO readCursor (hash, uid, discussionHash, lastReadTime) "
                                    "VALUES (?1, x'01', x'02', 1)"
                                  : "INSERT INTO " + table + " (hash, content) VALUES (?1, '{}')";
      if (auto done = db->conn.execute(sql, params); !done) throw std::runtime_error(done.error().message());
    }
    // The identity's appState with a few roots asked for explicitly.
    std::string roots;
    for (int i = 0; i < kPullRootEntries; ++i) {
      if (!roots.empty()) roots += ",";
      // Each key is one byte repeated 32 times in hex, so entry 3 is "0303…03". The keys stay
      // distinct as long as there are at most 256 entries.
      roots += fmt::format("\"{}\":{{\"addedAt\":1}}", hex_encode(cb::Bytes(32, static_cast<std::uint8_t>(i))));
    }
    // Doubled braces are fmt's escape for literal ones, which leaves two placeholders: the uid in
    // hex and the joined entries.
    const std::string content =
        fmt::format(R"({{"uid":{{"__buf":"{}"}},"settings":{{"pullRoots":{{{}}}}}}})", hex_encode(kUid), roots);
    const ds::Hash root = app_state::root_hash(shared_state::kAppName, kUid);
    std::vector<sq::SqlValue> params{sq::Blob(root.bytes().begin(), root.bytes().end()), content};
    if (auto done = db->conn.execute(
            "INSERT INTO " + ds::render_sqlite::table_ident("appState") + " (hash, content) VALUES (?1, ?2)", params);
        !done) {
      throw std::runtime_error(done.error().message());
    }
    (void)db->conn.execute_batch("COMMIT");
  }

  std::filesystem::path dir_;
};

Data& data() {
  static Data d;
  return d;
}

void BM_BareUnion(benchmark::State& state) {
  Data& d = data();
  const std::string sql = bare_union();
  for (auto _ : state) {
    std::lock_guard lock(d.db->lock);
    auto rows = d.db->conn.query<sq::Blob>(sql, {}, [](const sq::Statement& row) { return row.blob(0); });
    if (!rows || rows->size() != kDocuments) state.SkipWithError("bare union failed");
    benchmark::DoNotOptimize(rows);
  }
}
BENCHMARK(BM_BareUnion)->Unit(benchmark::kMillisecond);

void BM_PullRoots(benchmark::State& state) {
  Data& d = data();
  for (auto _ : state) {
    auto roots = pull_roots(*d.db, *d.states, kUid);
    // Expects 100,021 roots: the 100,000 documents, the 20 entries listed in the appState and one
    // more. The seeds differ, so no two documents collapse into one.
    if (roots.size() != kDocuments + 1 + kPullRootEntries) state.SkipWithError("unexpected root count");
    benchmark::DoNotOptimize(roots);
  }
}
BENCHMARK(BM_PullRoots)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace ostrel_backend

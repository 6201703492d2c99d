// Comment inserts through the backend's whole render handler (flat read
// cursor rows, the table renderer, the notifier hand-off and doc_fts)
// against the same inserts through the table renderer alone, each on a
// rendered.db of its own holding 20,000 comments already, alternated in the
// same run: render batches alone, and whole store inserts. Reported: both
// times per insert and ratio = alone / chain (the aim is at least 0.7).
#include <benchmark/benchmark.h>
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
#include "common/bench/smoke.h"
#include "app-base/start.h"
#include "backend/local_tables.h"
#include "backend/notify.h"
#include "backend/register.h"
#include "backend/render.h"
#include "document-store/sqlite/sqlite_persistence.h"
#include "document-store/store.h"
#include "document-store/testing/fake_signing.h"
#include "document-store/testing/memory_persistence.h"

namespace ostrel_backend {
namespace {

namespace cb = common::cbor;
namespace ds = document_store;
using Clock = std::chrono::steady_clock;

const int kPreloaded = common::bench::sized(20'000, 200);
const cb::Bytes kAlice(32, 0xa1);
const cb::Bytes kDiscussion(32, 0xd1);

ds::Hash hash_of(std::string_view tag, std::int64_t i) {
  const std::string seed = fmt::format("{}-{}", tag, i);
  return ds::Hash::of_bytes(std::span(reinterpret_cast<const std::uint8_t*>(seed.data()), seed.size()));
}

const char* const kWords[] = {"garden", "plans", "meeting", "tomorrow", "walrus", "review", "draft", "launch",
                              "coffee", "budget", "holiday", "photos", "release", "question", "answer", "idea"};

ds::RenderChange comment(std::int64_t i) {
  std::string text;
  for (int w = 0; w < 12; ++w) text += fmt::format("{}{} ", kWords[((i * 7 + w * 3) % 16 + 16) % 16], w == 5 ? "!" : "");
  cb::Map content{{"comment", text},          {"parent", kDiscussion}, {"uid", kAlice},
                  {"createdAt", 1000 + i},    {"updatedAt", 1000 + i}, {"luid", kAlice}};
  return ds::RenderChange::Upsert{cb::Value(std::move(content)), hash_of("c", i), "comment"};
}

ds::RenderChange read_cursor(std::int64_t i) {
  cb::Map content{{"uid", kAlice}, {"discussionHash", kDiscussion}, {"lastReadTime", 1000 + i},
                  {"createdAt", 1000}, {"updatedAt", 1000 + i}};
  return ds::RenderChange::Upsert{cb::Value(std::move(content)), hash_of("rc", 0), "readCursor"};
}

// One rendered.db with the backend's tables and some comments in it.
class Side {
 public:
  explicit Side(bool chain) {
    std::string pattern = (std::filesystem::temp_directory_path() / "bench-render-XXXXXX").string();
    dir_ = mkdtemp(pattern.data());
    std::array<std::uint8_t, 32> key{};
    key.fill(0x42);
    auto opened = app_base::open_rendered_db(dir_ / "rendered.db", key);
    if (!opened) throw std::runtime_error(opened.error());
    db_ = opened->first;
    ds::DocumentStore store(std::make_shared<ds::fakes::MemoryPersistence>());
    ensure_local_tables(*db_, store);
    handler = opened->second;
    if (!chain) {
      // The table renderer alone writes a read cursor as any document, into
      // a table of the renderer's own shape, not the backend's flat one.
      std::lock_guard lock(db_->lock);
      if (auto dropped = db_->conn.execute_batch("DROP TABLE readCursor"); !dropped) {
        throw std::runtime_error(dropped.error().message());
      }
    }
    if (chain) {
      // The notification service is set up; its work runs on the worker
      // thread and is not what the render waits for.
      auto state = std::make_shared<notify::NotifierState>();
      RenderHooks hooks;
      hooks.notifier = [state] { return state; };
      hooks.deliver = [](std::shared_ptr<notify::NotifierState>, std::vector<cb::Value>) {};
      handler = std::make_shared<OstrelRenderHandler>(opened->second, db_, std::move(hooks));
    }
    std::vector<ds::RenderChange> batch;
    for (std::int64_t i = 0; i < kPreloaded; ++i) {
      batch.push_back(comment(-1 - i));
      if (batch.size() == 1000) render(batch);
    }
  }
  ~Side() {
    handler.reset();
    db_.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  void render(std::vector<ds::RenderChange>& batch) {
    auto done = handler->render(batch);
    if (!done) throw std::runtime_error(done.error());
    batch.clear();
  }

  const std::filesystem::path& dir() const { return dir_; }
  std::shared_ptr<ds::RenderHandler> handler;

 private:
  std::filesystem::path dir_;
  std::shared_ptr<app_base::RenderedDb> db_;
};

double seconds(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// Alternates one batch through the chain and the same batch through the
// table renderer alone, so both see the same machine at the same time.
void compare(benchmark::State& state, bool with_cursor) {
  static Side chain(true);
  static Side alone(false);
  static std::int64_t next = 0;
  double chain_s = 0, alone_s = 0;
  std::vector<ds::RenderChange> batch;
  for (auto _ : state) {
    const std::int64_t i = next++;
    auto make = [&] {
      if (with_cursor) batch.push_back(read_cursor(i));
      batch.push_back(comment(i));
    };
    make();
    auto start = Clock::now();
    chain.render(batch);
    chain_s += seconds(start);
    make();
    start = Clock::now();
    alone.render(batch);
    alone_s += seconds(start);
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["chain_us"] = chain_s / n * 1e6;
  state.counters["alone_us"] = alone_s / n * 1e6;
  common::bench::report(state, {common::bench::at_least("ratio", alone_s / chain_s, 0.7)});
}

// A comment as the web UI adds it: one store insert (ds.db write, signing
// by a fake signer, log) rendering through the whole chain, against the same
// insert into a store that renders through the table renderer alone.
class StoreSide {
 public:
  explicit StoreSide(bool chain) : side_(chain) {
    auto persistence = ds::sqlite::SqlitePersistence::open(side_.dir() / "ds.db");
    if (!persistence) throw std::runtime_error(persistence.error().message());
    store_ = std::make_shared<ds::DocumentStore>(
        ds::DocumentStore(std::make_shared<ds::sqlite::SqlitePersistence>(std::move(*persistence)))
            .with_signer(std::make_shared<ds::fakes::FakeSigner>())
            .with_render_handler(side_.handler));
    for (ds::TypeSchema& schema : type_schemas()) {
      if (!store_->register_type_schema(std::move(schema), ds::RenderKey::standard(), ds::RenderKey::standard())) {
        throw std::runtime_error("schema refused");
      }
    }
    const cb::Value anyone = cb::Map{{"$create", "any"}, {"*", "any"}};
    parent_ = insert("discussion", cb::Map{{"name", "Bench"},
                                          {"write", cb::Map{{"*", "uid"}, {"$child", cb::Map{{"comment", anyone}}}}}},
                     1);
  }
  cb::Bytes insert(std::string_view type, cb::Map content, std::int64_t time) {
    content.emplace_back("uid", kAlice);
    content.emplace_back("time", time);
    auto hash = store_->insert(type, ds::Document(cb::Value(std::move(content))), kAlice);
    if (!hash) throw std::runtime_error(hash.error().message());
    return cb::Bytes(hash->bytes().begin(), hash->bytes().end());
  }
  void comment(std::int64_t i) {
    insert("comment", cb::Map{{"comment", fmt::format("note {} about the garden plans", i)}, {"parent", parent_}},
           1000 + i);
  }

 private:
  Side side_;
  std::shared_ptr<ds::DocumentStore> store_;
  cb::Bytes parent_;
};

void BM_StoreCommentInsert(benchmark::State& state) {
  static StoreSide chain(true);
  static StoreSide alone(false);
  static std::int64_t next = 0;
  double chain_s = 0, alone_s = 0;
  for (auto _ : state) {
    const std::int64_t i = next++;
    auto start = Clock::now();
    chain.comment(i);
    chain_s += seconds(start);
    start = Clock::now();
    alone.comment(i);
    alone_s += seconds(start);
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["chain_us"] = chain_s / n * 1e6;
  state.counters["alone_us"] = alone_s / n * 1e6;
  common::bench::report(state, {common::bench::at_least("ratio", alone_s / chain_s, 0.7)});
}

void BM_CommentInsert(benchmark::State& state) { compare(state, false); }
void BM_ReadCursorAndCommentInsert(benchmark::State& state) { compare(state, true); }

BENCHMARK(BM_CommentInsert)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_ReadCursorAndCommentInsert)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_StoreCommentInsert)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace
}  // namespace ostrel_backend

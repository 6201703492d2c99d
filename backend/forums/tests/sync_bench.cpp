// Forum sync between two quon-core processes on loopback, each with a
// headless backend: a forum of N versions (posts) written at one node,
// followed at the other, which pulls it all; against, in the same run,
// injecting the same versions into a fresh local store with the backend's
// schemas, verified through the same core. Aim: sync at least 0.25 of the
// local inject rate.
#include <benchmark/benchmark.h>

#include <array>
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "common/bench/smoke.h"
#include "app-base/tests/support.h"
#include "backend/forums/forums.h"
#include "backend/forums/tests/fixture.h"
#include "backend/forums/tests/forum_nodes.h"
#include "backend/register.h"
#include "common/bench/aim.h"
#include "core-runner/services.h"

namespace {

namespace ds = document_store;
namespace fs = std::filesystem;
using ostrel_backend::forums::testing::bytes_of;
using ostrel_backend::forums::testing::ForumNode;
using Clock = std::chrono::steady_clock;
using Value = common::cbor::Value;

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

common::cbor::Bytes follow(ForumNode& n) {
  const Value reply = n.ok("forum.follow", common::cbor::Map{{"uid", n.uid},
                                                          {"title", "Bench"},
                                                          {"license", bytes_of(ostrel_backend::forums::FORUM_LICENSE_V1())}});
  return app_base::testing::field(reply, "key")->as_bytes();
}

bool has(ForumNode& n, const ds::Hash& hash) {
  auto got = n.store().get(hash);
  return got && *got;
}

// Versions per second of injecting a's versions into a fresh store at b.
double local_rate(ForumNode& a, ForumNode& b, const std::vector<ds::Hash>& written, const fs::path& dir) {
  std::vector<ds::SyncItem> items;
  for (const ds::Hash& h : written) {
    auto log = a.store().changes_for_root_since(h, 0);
    if (!log || log->size() != 1) std::abort();
    items.push_back(ds::DocumentStore::change_to_sync_item(log->front()));
  }
  std::array<std::uint8_t, 32> key{};
  key.fill(3);
  auto local = core_runner::services::open_document_store(dir, nullptr, b.backend->services->app,
                                                          std::span<const std::uint8_t, 32>(key));
  if (!local) std::abort();
  for (ds::TypeSchema& schema : ostrel_backend::type_schemas()) {
    if (!local->store->register_type_schema(std::move(schema), ds::RenderKey::standard(), ds::RenderKey::standard()))
      std::abort();
  }
  const auto start = Clock::now();
  for (ds::SyncItem& item : items) {
    if (!local->store->inject(std::move(item), b.uid).is_accepted()) std::abort();
  }
  return static_cast<double>(written.size()) / seconds_since(start);
}

void BM_ForumSyncBetweenTwoNodes(benchmark::State& state) {
  const auto versions = static_cast<int>(state.range(0));
  double synced = 0, local = 0;
  for (auto _ : state) {
    app_base::testing::ScopedEnv keystore{"QUON_KEYSTORE", "off"};
    app_base::testing::ScopedEnv gatekeeper{"GATEKEEPER_SOCKET", nullptr};
    app_base::testing::ScratchDir scratch;
    ForumNode a, b;
    const std::string why = ostrel_backend::testing::start_pair(a, b, scratch.path());
    if (!why.empty()) return state.SkipWithError(why.c_str());
    const common::cbor::Bytes key = follow(a);
    std::vector<ds::Hash> written;
    for (int i = 0; i < versions; ++i) {
      const Value post = a.ok("forum.post", common::cbor::Map{{"uid", a.uid}, {"key", key},
                                                           {"title", "post " + std::to_string(i)},
                                                           {"body", "a body of a few words, as posts have"}});
      written.push_back(*ds::Hash::from_bytes(app_base::testing::field(post, "hash")->as_bytes()));
    }

    // Following starts the pull; versions arrive in a's receive order, so
    // the last one written ends it.
    const auto start = Clock::now();
    follow(b);
    if (!app_base::testing::until_signalled(b.bus(), [&] { return has(b, written.back()); }, std::chrono::minutes(10)))
      return state.SkipWithError("the forum did not arrive");
    synced = versions / seconds_since(start);
    for (const ds::Hash& h : written) {
      if (!has(b, h)) return state.SkipWithError("a version is missing");
    }
    local = local_rate(a, b, written, scratch.path() / "local");
  }
  state.counters["sync_versions_per_s"] = synced;
  state.counters["local_inject_versions_per_s"] = local;
  common::bench::report(state, {common::bench::at_least("ratio", synced / local, 0.25)});
}

BENCHMARK(BM_ForumSyncBetweenTwoNodes)->Arg(common::bench::sized(5'000, 300))->Unit(benchmark::kMillisecond)->Iterations(common::bench::iterations(1))->UseRealTime();

}  // namespace

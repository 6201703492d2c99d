// Costs of the translator's per-lookup work (messages are parsed at every
// lookup) and of loading the embedded catalogues once per process.
#include "i18n/catalog.h"
#include "i18n/format.h"
#include "i18n/i18n.h"

#include <benchmark/benchmark.h>

namespace {

// A plural with two branches; a count of 3 takes "other" and puts the number in place of the #.
constexpr const char* kFold = "{count, plural, one {# new message} other {# new messages}}";

void BM_Parse(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(i18n::format::parse(kFold));
}
BENCHMARK(BM_Parse);

void BM_Render(benchmark::State& state) {
  // Parsed once outside the loop, so this times rendering alone and can be set against BM_Parse.
  const auto parts = i18n::format::parse(kFold).value();
  const i18n::Args args{{"count", 3}};
  for (auto _ : state) benchmark::DoNotOptimize(i18n::format::render(parts, args, "en"));
}
BENCHMARK(BM_Render);

void BM_TranslateFinnish(benchmark::State& state) {
  // Built before the loop, which leaves the lookup with its parsing and rendering to be timed.
  const i18n::Translator fi("fi-FI");
  const i18n::Args args{{"count", 3}};
  for (auto _ : state) benchmark::DoNotOptimize(fi.t("notify.newMessage.fold", args));
}
BENCHMARK(BM_TranslateFinnish);

void BM_ProcessWideT(benchmark::State& state) {
  // Sets the locale for the whole process, and each thread does so before its loop. Running with
  // 1, 2 and 4 threads shows what sharing it costs.
  i18n::set_locale("fi");
  const i18n::Args args{{"title", "Kerho"}};
  for (auto _ : state) benchmark::DoNotOptimize(i18n::t("notify.newMessage.title", args));
}
BENCHMARK(BM_ProcessWideT)->ThreadRange(1, 4);

void BM_Loc(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(i18n::loc("schema.presentation.field.name.label"));
}
BENCHMARK(BM_Loc);

void BM_LoadEmbedded(benchmark::State& state) {
  // Calls load() directly, since catalogues() keeps its first result and later iterations would
  // measure nothing.
  for (auto _ : state) benchmark::DoNotOptimize(i18n::catalog::load(i18n::catalog::EMBEDDED));
}
BENCHMARK(BM_LoadEmbedded)->Unit(benchmark::kMillisecond);

}  // namespace

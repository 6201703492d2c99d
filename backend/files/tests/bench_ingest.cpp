// Ingest of a 256 MiB file from disk (`ingest_path_streaming`, 1 MiB reads)
// against `BlobStore::ingest_bytes` of the same bytes already in memory, in
// the same directory and run (aim: streaming at 0.9 of the in-memory ingest
// or better). The files live in OSTREL_BENCH_DIR, else the temporary
// directory. The source file is read once before timing, so both sides see
// it in the page cache, as a file just picked usually is.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <vector>

#include "common/bench/smoke.h"
#include "backend/files/ingest.h"
#include "common/crypto.h"
#include "common/hex.h"

namespace {

namespace fs = std::filesystem;
const std::size_t kFileSize = common::bench::sized(std::size_t{256} << 20, std::size_t{1} << 20);

const std::vector<std::uint8_t>& plaintext() {
  static const std::vector<std::uint8_t> data = [] {
    std::vector<std::uint8_t> v(kFileSize);
    std::mt19937_64 rng(2);
    for (std::size_t at = 0; at + 8 <= v.size(); at += 8) {
      std::uint64_t x = rng();
      std::memcpy(v.data() + at, &x, 8);
    }
    return v;
  }();
  return data;
}

fs::path bench_dir() {
  static const fs::path dir = [] {
    fs::path base = std::getenv("OSTREL_BENCH_DIR") ? fs::path(std::getenv("OSTREL_BENCH_DIR"))
                                                    : fs::temp_directory_path();
    fs::path d = base / ("bench-files-ingest-" + std::to_string(::getpid()));
    fs::create_directories(d);
    return d;
  }();
  return dir;
}

fs::path source_file() {
  static const fs::path path = [] {
    fs::path p = bench_dir() / "source.bin";
    std::ofstream out(p, std::ios::binary);
    out.write(reinterpret_cast<const char*>(plaintext().data()), static_cast<std::streamsize>(kFileSize));
    out.close();
    // Warm the page cache.
    std::ifstream in(p, std::ios::binary);
    std::vector<char> buf(1 << 20);
    while (in.read(buf.data(), static_cast<std::streamsize>(buf.size()))) {
    }
    return p;
  }();
  return path;
}

std::array<std::uint8_t, 32> key() {
  std::array<std::uint8_t, 32> k;
  k.fill(5);
  return k;
}

const std::string& content_hash() {
  static const std::string hash = common::hex_encode(common::crypto::sha256(plaintext()));
  return hash;
}

void BM_IngestBytesInMemory(benchmark::State& state) {
  auto store = *backend::files::BlobStore::create(bench_dir() / "mem", key());
  for (auto _ : state) {
    state.PauseTiming();
    fs::remove(store->root() / *store->name_for(content_hash()));
    state.ResumeTiming();
    if (!store->ingest_bytes(plaintext(), "source.bin", "application/octet-stream")) std::abort();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kFileSize));
}

void BM_IngestPathStreaming(benchmark::State& state) {
  auto store = *backend::files::BlobStore::create(bench_dir() / "stream", key());
  const fs::path source = source_file();
  for (auto _ : state) {
    state.PauseTiming();
    fs::remove(store->root() / *store->name_for(content_hash()));
    state.ResumeTiming();
    if (!backend::files::ingest_path_streaming(*store, source)) std::abort();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kFileSize));
}

// Made before the first benchmark starts, so that no timing includes it.
const bool kMadeEarly = !plaintext().empty() && !source_file().empty() && !content_hash().empty();

struct Cleanup {
  ~Cleanup() {
    std::error_code ignored;
    fs::remove_all(bench_dir(), ignored);
  }
} cleanup;

}  // namespace

BENCHMARK(BM_IngestBytesInMemory)->Unit(benchmark::kMillisecond)->MinTime(common::bench::min_time(2.0))->UseRealTime();
BENCHMARK(BM_IngestPathStreaming)->Unit(benchmark::kMillisecond)->MinTime(common::bench::min_time(2.0))->UseRealTime();
// A second pair, so that a drift of the machine's load shows.
BENCHMARK(BM_IngestBytesInMemory)
    ->Name("BM_IngestBytesInMemory/again")
    ->Unit(benchmark::kMillisecond)
    ->MinTime(common::bench::min_time(2.0))
    ->UseRealTime();
BENCHMARK(BM_IngestPathStreaming)
    ->Name("BM_IngestPathStreaming/again")
    ->Unit(benchmark::kMillisecond)
    ->MinTime(common::bench::min_time(2.0))
    ->UseRealTime();

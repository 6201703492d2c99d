// Blob ingest and read_all of 256 MiB against the bare "QFC1" writer and
// reader over the same bytes in the same directory and run (aim: the store
// at 0.9 of the container or better). The files live in OSTREL_BENCH_DIR,
// else the temporary directory, so both sides pay the same disk.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <random>
#include <filesystem>
#include <vector>

#include "common/bench/smoke.h"
#include "backend/files/blob_store.h"
#include "common/crypto.h"
#include "common/hex.h"

namespace {

namespace fs = std::filesystem;
// Both sizes given here are whole multiples of kPiece, and a replacement must be too: the write
// loops take subspan(at, kPiece) without clamping, so a shorter last piece would reach past the
// end. 256 MiB makes 256 pieces, 1 MiB makes one.
const std::size_t kFileSize = common::bench::sized(std::size_t{256} << 20, std::size_t{1} << 20);
constexpr std::size_t kPiece = std::size_t{1} << 20;

const std::vector<std::uint8_t>& plaintext() {
  static const std::vector<std::uint8_t> data = [] {
    std::vector<std::uint8_t> v(kFileSize);
    // Any bytes serve the cipher; a seeded generator makes them quickly.
    std::mt19937_64 rng(1);
    // Fills whole 8-byte words only; a size that is not a multiple of 8 would leave up to 7 zero
    // bytes at the end.
    for (std::size_t at = 0; at + 8 <= v.size(); at += 8) {
      std::uint64_t x = rng();
      std::memcpy(v.data() + at, &x, 8);
    }
    return v;
  }();
  return data;
}

// The process id keeps concurrent runs apart. The directory is created on every call, not once,
// because each benchmark removes it when done and the next needs it back.
fs::path bench_dir() {
  fs::path base = std::getenv("OSTREL_BENCH_DIR") ? fs::path(std::getenv("OSTREL_BENCH_DIR"))
                                                  : fs::temp_directory_path();
  fs::path d = base / ("bench-blob-store-" + std::to_string(::getpid()));
  fs::create_directories(d);
  return d;
}

std::array<std::uint8_t, 32> key() {
  std::array<std::uint8_t, 32> k;
  k.fill(7);
  return k;
}

void write_container(const filecrypt::FileCrypt& fc, const fs::path& path) {
  // Every iteration writes to the same path, so the container of the one before has to go before
  // create_new; on the first pass there is nothing to remove, which is no error.
  fs::remove(path);
  auto w = filecrypt::ContainerWriter::create(fc, *filecrypt::File::create_new(path));
  const auto& data = plaintext();
  for (std::size_t at = 0; at < data.size(); at += kPiece) {
    if (!w->write(std::span(data).subspan(at, kPiece))) std::abort();
  }
  if (!std::move(*w).finish()) std::abort();
}

void BM_Qfc1Write(benchmark::State& state) {
  // The store's own chunk size, so that both sides split the plaintext alike.
  auto fc = *filecrypt::FileCrypt::with_chunk_size(key(), backend::files::kChunkSize);
  fs::path dir = bench_dir();
  for (auto _ : state) write_container(fc, dir / "c.qfc");
  fs::remove_all(dir);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kFileSize));
}

void BM_BlobIngest(benchmark::State& state) {
  fs::path dir = bench_dir();
  auto store = *backend::files::BlobStore::create(dir / "files", key());
  // Hashed ahead of the loop, outside the timing, only to find the blob's file name.
  std::string hash = common::hex_encode(common::crypto::sha256(plaintext()));
  for (auto _ : state) {
    state.PauseTiming();
    // The name follows from the content hash, so the same bytes land on the same file each time.
    // The last blob is removed, untimed, so that each ingest stores the file anew.
    fs::remove(dir / "files" / *store->name_for(hash));
    state.ResumeTiming();
    auto in = store->begin();
    const auto& data = plaintext();
    for (std::size_t at = 0; at < data.size(); at += kPiece) {
      if (!in->write_all(std::span(data).subspan(at, kPiece))) std::abort();
    }
    if (!std::move(*in).finish("bench.bin", "application/octet-stream")) std::abort();
  }
  fs::remove_all(dir);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kFileSize));
}

void BM_Qfc1ReadAll(benchmark::State& state) {
  auto fc = *filecrypt::FileCrypt::with_chunk_size(key(), backend::files::kChunkSize);
  fs::path dir = bench_dir();
  write_container(fc, dir / "c.qfc");
  for (auto _ : state) {
    auto r = filecrypt::ContainerReader::open(fc, *filecrypt::File::open_read(dir / "c.qfc"));
    // The same shape as read_all: one buffer of the whole plaintext.
    std::vector<std::uint8_t> out(static_cast<std::size_t>(r->plaintext_len()));
    std::size_t got = 0;
    // A read may return less than asked: after a first read of 65536 bytes, the next one fills
    // from offset 65536. A zero before the buffer is full aborts, as the loop would otherwise
    // never end.
    while (got < out.size()) {
      auto n = r->read(std::span<std::uint8_t>(out).subspan(got));
      if (!n || *n == 0) std::abort();
      got += *n;
    }
    benchmark::DoNotOptimize(out.data());
  }
  fs::remove_all(dir);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kFileSize));
}

void BM_BlobReadAll(benchmark::State& state) {
  fs::path dir = bench_dir();
  auto store = *backend::files::BlobStore::create(dir / "files", key());
  auto meta = store->ingest_bytes(plaintext(), "bench.bin", "");
  if (!meta) std::abort();
  for (auto _ : state) {
    auto all = store->read_all(meta->hash);
    // Only the length is checked; comparing the content would add its own cost to the timing.
    if (!all || all->size() != kFileSize) std::abort();
    benchmark::DoNotOptimize(all->data());
  }
  fs::remove_all(dir);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kFileSize));
}

// Made before the first benchmark starts, so that no timing includes it.
const bool kMadeEarly = !plaintext().empty();

}  // namespace

// Real time counts the waits for the disk, which CPU time would leave out.
BENCHMARK(BM_Qfc1Write)->Unit(benchmark::kMillisecond)->MinTime(common::bench::min_time(2.0))->UseRealTime();
BENCHMARK(BM_BlobIngest)->Unit(benchmark::kMillisecond)->MinTime(common::bench::min_time(2.0))->UseRealTime();
BENCHMARK(BM_Qfc1ReadAll)->Unit(benchmark::kMillisecond)->MinTime(common::bench::min_time(2.0))->UseRealTime();
BENCHMARK(BM_BlobReadAll)->Unit(benchmark::kMillisecond)->MinTime(common::bench::min_time(2.0))->UseRealTime();

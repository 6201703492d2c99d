// Throughput of the "QFC1" container against raw XChaCha20-Poly1305 over the
// same 256 MiB buffer in the same run. The container file lives in
// OSTREL_BENCH_DIR, else /dev/shm (so the figures are the container's and
// not the disk's), else the temporary directory.
#include <benchmark/benchmark.h>
#include <sodium.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <vector>

#include "common/bench/smoke.h"
#include "common/aead.h"
#include "filecrypt/filecrypt.h"

namespace {

const std::size_t kFileSize = common::bench::sized(std::size_t{256} << 20, std::size_t{1} << 20);
constexpr std::size_t kPiece = std::size_t{1} << 20;  // what a caller hands the writer at a time

// Filled on the first call and kept for the life of the process, so the raw and the container
// benchmarks work on the same bytes.
const std::vector<std::uint8_t>& plaintext() {
  static const std::vector<std::uint8_t> data = [] {
    std::vector<std::uint8_t> v(kFileSize);
    randombytes_buf(v.data(), v.size());
    return v;
  }();
  return data;
}

// Only /dev/shm is probed for write access; a directory named by the variable is taken as given.
std::filesystem::path bench_dir() {
  if (const char* d = std::getenv("OSTREL_BENCH_DIR")) return d;
  if (::access("/dev/shm", W_OK) == 0) return "/dev/shm";
  return std::filesystem::temp_directory_path();
}

// The process id keeps two runs at the same time apart, and `what` keeps the read and write
// benchmarks off each other's file.
std::string container_path(const char* what) {
  return (bench_dir() / ("bench-filecrypt-" + std::to_string(::getpid()) + "-" + what + ".qfc")).string();
}

filecrypt::FileCrypt store() {
  std::array<std::uint8_t, 32> root{};
  root.fill(7);
  return *filecrypt::FileCrypt::with_chunk_size(root, filecrypt::kDefaultChunkSize);
}

// Serves as the timed body of the write benchmark and as the setup of the read benchmark. A failed
// write or finish aborts the process, so no figure is reported for a partial container.
void write_container(const filecrypt::FileCrypt& fc, const std::string& path) {
  // create_new refuses a path that exists, and the write benchmark comes back to the same path on
  // each iteration.
  std::filesystem::remove(path);
  auto w = filecrypt::ContainerWriter::create(fc, *filecrypt::File::create_new(path));
  const auto& data = plaintext();
  for (std::size_t at = 0; at < data.size(); at += kPiece) {
    // The piece length is not clamped to what is left, so kFileSize has to stay a multiple of
    // kPiece, as 256 MiB and 1 MiB both are.
    if (!w->write(std::span(data).subspan(at, kPiece))) std::abort();
  }
  if (!std::move(*w).finish()) std::abort();
}

void BM_Qfc1Write(benchmark::State& state) {
  auto fc = store();
  std::string path = container_path("write");
  // An iteration covers removing the previous file, creating the new one, all the writes, and
  // finish() with its flush.
  for (auto _ : state) write_container(fc, path);
  std::filesystem::remove(path);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kFileSize));
}

void BM_Qfc1Read(benchmark::State& state) {
  auto fc = store();
  std::string path = container_path("read");
  // Written once before the loop, so the timed part is reading alone.
  write_container(fc, path);
  std::vector<std::uint8_t> buf(kPiece);
  for (auto _ : state) {
    // Opened afresh on each iteration, so checking the header and unwrapping the file key are part
    // of the measured cost.
    auto r = filecrypt::ContainerReader::open(fc, *filecrypt::File::open_read(path));
    std::size_t total = 0;
    for (;;) {
      auto n = r->read(buf);
      if (!n) std::abort();
      if (*n == 0) break;
      total += *n;
    }
    // A reader that ended early would otherwise show up as a better throughput, since the byte
    // count below assumes the full size.
    if (total != kFileSize) std::abort();
    benchmark::DoNotOptimize(buf.data());
  }
  std::filesystem::remove(path);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kFileSize));
}

// libsodium's own XChaCha20-Poly1305 over the whole buffer in one call.
void BM_RawXChaCha20Poly1305Libsodium(benchmark::State& state) {
  const auto& data = plaintext();
  // The 16 extra bytes hold the Poly1305 tag, which libsodium appends to the ciphertext.
  std::vector<std::uint8_t> out(data.size() + 16);
  std::array<std::uint8_t, 32> key{};
  std::array<std::uint8_t, 24> nonce{};
  for (auto _ : state) {
    unsigned long long len = 0;
    crypto_aead_xchacha20poly1305_ietf_encrypt(out.data(), &len, data.data(), data.size(), nullptr, 0, nullptr,
                                               nonce.data(), key.data());
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kFileSize));
}

// The same bytes through HChaCha20 + OpenSSL's ChaCha20-Poly1305.
void BM_RawXChaCha20Poly1305FastPath(benchmark::State& state) {
  const auto& data = plaintext();
  std::vector<std::uint8_t> out(data.size() + 16);
  std::array<std::uint8_t, 32> key{};
  std::array<std::uint8_t, 24> nonce{};
  for (auto _ : state) {
    common::crypto::aead::xchacha_seal(key, nonce, {}, data, out);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kFileSize));
}

// Benchmarks run in the order they are registered, so in a full run this one builds the shared
// plaintext, and does so before its timed loop.
BENCHMARK(BM_RawXChaCha20Poly1305Libsodium)->Unit(benchmark::kMillisecond)->MinTime(common::bench::min_time(2.0));
BENCHMARK(BM_RawXChaCha20Poly1305FastPath)->Unit(benchmark::kMillisecond)->MinTime(common::bench::min_time(2.0));
BENCHMARK(BM_Qfc1Write)->Unit(benchmark::kMillisecond)->MinTime(common::bench::min_time(2.0));
BENCHMARK(BM_Qfc1Read)->Unit(benchmark::kMillisecond)->MinTime(common::bench::min_time(2.0));

}  // namespace

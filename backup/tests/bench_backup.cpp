// The backup stream against bare OpenSSL ChaCha20-Poly1305 over the same
// 256 MiB in 64 KiB chunks, written to and read from files in the same
// directory in the same run (aim: the backup at 0.8 of OpenSSL or better).
// The files live in OSTREL_BENCH_DIR, else the temporary directory.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <random>
#include <cstring>
#include <filesystem>
#include <vector>

#include "common/bench/smoke.h"
#include "backup/backup_file.h"

namespace {

namespace fs = std::filesystem;
using namespace backup;

// Both sizes given here are multiples of 65536, so openssl_write cuts the content into full chunks
// and closes with an empty one, and content() leaves no tail unfilled.
const std::size_t kSize = common::bench::sized(std::size_t{256} << 20, std::size_t{1} << 20);

// The bytes are built once, on the first call, and returned by reference, so both writers encrypt
// the same buffer without copying it.
const std::vector<std::uint8_t>& content() {
  static const std::vector<std::uint8_t> data = [] {
    std::vector<std::uint8_t> v(kSize);
    // Any bytes serve the cipher; a seeded generator makes them quickly.
    std::mt19937_64 rng(1);
    // Only whole 8-byte words are filled; with a size not divisible by 8, the last few bytes would
    // stay zero.
    for (std::size_t at = 0; at + 8 <= v.size(); at += 8) {
      std::uint64_t x = rng();
      std::memcpy(v.data() + at, &x, 8);
    }
    return v;
  }();
  return data;
}

// The process id keeps two runs at the same time apart, and the suffix keeps the benchmarks of one
// run apart.
fs::path bench_file(const char* what) {
  fs::path base = std::getenv("OSTREL_BENCH_DIR") ? fs::path(std::getenv("OSTREL_BENCH_DIR"))
                                                  : fs::temp_directory_path();
  return base / ("bench-backup-" + std::to_string(::getpid()) + "-" + what);
}

std::array<std::uint8_t, 32> key() {
  std::array<std::uint8_t, 32> k;
  k.fill(9);
  return k;
}

int open_out(const fs::path& p) { return ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600); }

// Builds a complete backup at the path: fresh key slots around a random master, the meta, one file
// record with its body, and the closing record. Opening with O_TRUNC lets each iteration replace
// the file of the one before.
void write_backup(const fs::path& path) {
  auto [slots, master] = *backup_key_slots(key(), keyslots::Master::random());
  int fd = open_out(path);
  FdSink sink(fd);
  // The totals go into the meta before any content is written, so they are stated up front: no
  // changes, one file, kSize bytes.
  Meta meta{"Ostrel", 1, 0, {0, 0, 1, kSize}};
  auto w = BackupWriter::create(sink, slots, master, meta);
  MemorySource src(content());
  // The 32 bytes of 1 fill the record's hash field and are not computed from the content. The
  // calls are chained so that finish runs only after the body was written, and a failure aborts
  // instead of leaving a time for an incomplete backup.
  if (!w || !w->write_file(FileRecord{std::vector<std::uint8_t>(32, 1), "big", "application/octet-stream", kSize}, src) ||
      !std::move(*w).finish()) {
    std::abort();
  }
  ::close(fd);
}

void BM_BackupWrite(benchmark::State& state) {
  fs::path path = bench_file("write.qbk");
  for (auto _ : state) write_backup(path);
  fs::remove(path);
  // Throughput counts the content alone, not the larger file on disk, so it compares directly with
  // the OpenSSL figures.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kSize));
}

void BM_BackupRead(benchmark::State& state) {
  fs::path path = bench_file("read.qbk");
  // Written before the loop, so that only reading is timed.
  write_backup(path);
  std::vector<std::uint8_t> buf(65536);
  for (auto _ : state) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    FdSource src(fd);
    // Opening lies inside the loop, so unlocking the key slots and reading the meta count towards
    // the time.
    auto r = BackupReader::open(src, key());
    if (!r) std::abort();
    auto rec = r->next_record();
    if (!rec || rec->kind != BackupRecord::Kind::File) std::abort();
    FileBodyReader body(*r);
    std::size_t total = 0;
    // A read of 0 bytes marks the end of the body; the loop runs until then, so that the next
    // record read is the one after the file.
    for (;;) {
      auto n = body.read(buf);
      if (!n) std::abort();
      if (*n == 0) break;
      total += *n;
    }
    if (total != kSize || r->next_record()->kind != BackupRecord::Kind::End) std::abort();
    ::close(fd);
    benchmark::DoNotOptimize(buf.data());
  }
  fs::remove(path);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kSize));
}

// The bare cipher: one EVP context, a fresh nonce per 64 KiB chunk, 40 bytes
// of associated data, ciphertext and tag written with one write.
void openssl_write(const fs::path& path) {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  // Sets the cipher alone. Key and nonce follow for each chunk, which reuses the context instead
  // of allocating one per chunk.
  EVP_EncryptInit_ex(ctx, EVP_chacha20_poly1305(), nullptr, nullptr, nullptr);
  std::vector<std::uint8_t> out(65536 + 16);
  std::uint8_t aad[40] = {0};
  int fd = open_out(path);
  const auto& data = content();
  auto k = key();
  // The condition is <=, not <, so that content ending on a chunk boundary still gets a closing
  // chunk. For 256 MiB that is 4096 full chunks, then one with n = 0 that is written as a bare
  // 16-byte tag.
  for (std::size_t at = 0, i = 0; at <= data.size(); at += 65536, ++i) {
    std::size_t n = std::min<std::size_t>(65536, data.size() - at);
    std::uint8_t nonce[12] = {0};
    // The chunk number fills bytes 3 to 10 and byte 11 marks the last chunk. BM_OpenSslRead
    // rebuilds the same nonce from its own count and the chunk length, so the two must change
    // together.
    std::memcpy(nonce + 3, &i, 8);
    nonce[11] = n < 65536 ? 1 : 0;
    int len = 0;
    EVP_EncryptInit_ex(ctx, nullptr, nullptr, k.data(), nonce);
    EVP_EncryptUpdate(ctx, nullptr, &len, aad, sizeof aad);
    EVP_EncryptUpdate(ctx, out.data(), &len, data.data() + at, static_cast<int>(n));
    EVP_EncryptFinal_ex(ctx, out.data() + len, &len);
    // The tag exists only after EncryptFinal. It goes right behind the n bytes of ciphertext, so
    // that one write covers both.
    EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, 16, out.data() + n);
    if (::write(fd, out.data(), n + 16) != static_cast<ssize_t>(n + 16)) std::abort();
    if (n < 65536) break;
  }
  ::close(fd);
  EVP_CIPHER_CTX_free(ctx);
}

void BM_OpenSslWrite(benchmark::State& state) {
  fs::path path = bench_file("write.raw");
  for (auto _ : state) openssl_write(path);
  fs::remove(path);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kSize));
}

void BM_OpenSslRead(benchmark::State& state) {
  fs::path path = bench_file("read.raw");
  openssl_write(path);
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  EVP_DecryptInit_ex(ctx, EVP_chacha20_poly1305(), nullptr, nullptr, nullptr);
  std::vector<std::uint8_t> in(65536 + 16), plain(65536);
  std::uint8_t aad[40] = {0};
  auto k = key();
  for (auto _ : state) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    std::size_t total = 0;
    for (std::uint64_t i = 0;; ++i) {
      ssize_t got = 0;
      // A read may return less than asked for, so the loop collects a full 65552 bytes; otherwise
      // ciphertext and tag would be split at the wrong place.
      while (got < static_cast<ssize_t>(in.size())) {
        ssize_t r = ::read(fd, in.data() + got, in.size() - static_cast<std::size_t>(got));
        if (r <= 0) break;
        got += r;
      }
      // Too short to hold a tag. A file cut exactly between two chunks also ends up here, with got
      // at 0, because its closing short chunk never came.
      if (got < 16) std::abort();
      std::size_t n = static_cast<std::size_t>(got) - 16;
      std::uint8_t nonce[12] = {0};
      std::memcpy(nonce + 3, &i, 8);
      nonce[11] = n < 65536 ? 1 : 0;
      int len = 0;
      EVP_DecryptInit_ex(ctx, nullptr, nullptr, k.data(), nonce);
      EVP_DecryptUpdate(ctx, nullptr, &len, aad, sizeof aad);
      EVP_DecryptUpdate(ctx, plain.data(), &len, in.data(), static_cast<int>(n));
      // The expected tag must be set before DecryptFinal, which returns 1 only when it matches.
      EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_SET_TAG, 16, in.data() + n);
      if (EVP_DecryptFinal_ex(ctx, plain.data() + len, &len) != 1) std::abort();
      total += n;
      if (n < 65536) break;
    }
    ::close(fd);
    if (total != kSize) std::abort();
    benchmark::DoNotOptimize(plain.data());
  }
  EVP_CIPHER_CTX_free(ctx);
  fs::remove(path);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kSize));
}

// Made before the first benchmark starts, so that no timing includes it.
const bool kMadeEarly = !content().empty();

}  // namespace

// Wall-clock time is used because the waits for file reads and writes are part of what is
// compared, and CPU time would leave them out.
BENCHMARK(BM_OpenSslWrite)->Unit(benchmark::kMillisecond)->MinTime(common::bench::min_time(2.0))->UseRealTime();
BENCHMARK(BM_BackupWrite)->Unit(benchmark::kMillisecond)->MinTime(common::bench::min_time(2.0))->UseRealTime();
BENCHMARK(BM_OpenSslRead)->Unit(benchmark::kMillisecond)->MinTime(common::bench::min_time(2.0))->UseRealTime();
BENCHMARK(BM_BackupRead)->Unit(benchmark::kMillisecond)->MinTime(common::bench::min_time(2.0))->UseRealTime();

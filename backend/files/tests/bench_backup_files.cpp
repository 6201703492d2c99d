// The files phases of a backup over one 256 MiB stored file, each against
// its parts run bare on the same bytes in the same run (aim: 0.8 or
// better): the export's files phase against reading the blob and sealing
// it into a backup stream; the restore's files phase (the File record's
// content through the counting reader into the blob store's ingest)
// against decrypting the same stream and writing it into an ingest. Files
// live in OSTREL_BENCH_DIR, else the temporary directory.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>

#include "common/bench/smoke.h"
#include "backend/files/backup_files.h"
#include "backup/backup_file.h"
#include "backup/buffered_io.h"
#include "backup/export.h"
#include "backup/key.h"
#include "common/hex.h"
#include "document-store/testing/memory_persistence.h"
#include "keyslots/app_secrets.h"
#include "keyslots/kek.h"

namespace {

namespace fs = std::filesystem;
using namespace backend::files;
using Bytes = std::vector<std::uint8_t>;

const std::size_t kSize = common::bench::sized(std::size_t{256} << 20, std::size_t{1} << 20);

fs::path base() {
  static const fs::path dir = [] {
    fs::path b = std::getenv("OSTREL_BENCH_DIR") ? fs::path(std::getenv("OSTREL_BENCH_DIR"))
                                                 : fs::temp_directory_path();
    fs::path d = b / ("bench-backup-files-" + std::to_string(::getpid()));
    fs::create_directories(d);
    return d;
  }();
  return dir;
}

struct World {
  std::shared_ptr<keyslots::secrets::AppSecrets> vault;
  std::shared_ptr<BlobStore> blobs;
  std::string hash;
  common::crypto::Key32 backup_key;
  fs::path backup_file;
};

const World& world() {
  static World w = [] {
    World out;
    (void)base();  // made before the handler is registered, so it outlives it
    std::atexit([] {
      std::error_code ignored;
      fs::remove_all(base(), ignored);
    });
    ::setenv("QUON_KEYSTORE", "off", 1);
    out.vault = *keyslots::secrets::AppSecrets::create(base() / "Ostrel", "Ostrel");
    const keyslots::kek::RecoveryKey words = keyslots::kek::RecoveryKey::random();
    if (!backup::adopt_words(*out.vault, "Ostrel", words)) std::abort();
    out.backup_key = words.derive("backup:Ostrel");
    std::array<std::uint8_t, 32> files_key{};
    files_key.fill(5);
    out.blobs = *BlobStore::create(base() / "files", files_key);
    Bytes content(kSize);
    std::mt19937_64 rng(1);
    for (std::size_t at = 0; at + 8 <= content.size(); at += 8) {
      std::uint64_t x = rng();
      std::memcpy(content.data() + at, &x, 8);
    }
    out.hash = out.blobs->ingest_bytes(content, "big.bin", "application/octet-stream")->hash;
    out.backup_file = base() / "made.qbk";
    return out;
  }();
  return w;
}

int open_out(const fs::path& p) { return ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600); }

// The export as backup.export runs it, with no documents.
void export_once(const World& w, const fs::path& to) {
  document_store::fakes::MemoryPersistence none;
  BlobBackupFiles files(w.blobs);
  int fd = open_out(to);
  backup::FdSink raw(fd);
  backup::BufferedSink sink(raw);
  auto summary = backup::export_backup(*w.vault, "Ostrel", none, files, sink, [](const backup::BackupProgress&) {});
  ::close(fd);
  if (!summary || summary->file_bytes != kSize) std::abort();
}

void BM_ExportFilesPhase(benchmark::State& state) {
  const World& w = world();
  for (auto _ : state) export_once(w, w.backup_file);
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(kSize));
}

// The blob read into a backup stream, without records or progress.
void BM_BlobReadIntoStream(benchmark::State& state) {
  const World& w = world();
  const fs::path to = base() / "bare.stream";
  Bytes buf(backup::kChunk);
  for (auto _ : state) {
    auto reader = w.blobs->open(w.hash);
    int fd = open_out(to);
    backup::FdSink sink(fd);
    backup::StreamEnc enc(w.backup_key, backup::Digest{});
    for (;;) {
      auto n = reader->read(buf);
      if (!n || *n == 0) break;
      (void)enc.write(std::span<const std::uint8_t>(buf.data(), *n), sink);
    }
    (void)enc.finish(sink);
    ::close(fd);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(kSize));
}

// A blob store of its own for the restores, emptied before each.
std::shared_ptr<BlobStore> empty_store() {
  std::error_code ignored;
  fs::remove_all(base() / "restored", ignored);
  std::array<std::uint8_t, 32> key{};
  key.fill(6);
  return *BlobStore::create(base() / "restored", key);
}

void BM_RestoreFilesPhase(benchmark::State& state) {
  const World& w = world();
  export_once(w, w.backup_file);
  for (auto _ : state) {
    state.PauseTiming();
    auto target = std::make_shared<BlobBackupFiles>(empty_store());
    state.ResumeTiming();
    int fd = ::open(w.backup_file.c_str(), O_RDONLY | O_CLOEXEC);
    backup::FdSource raw(fd);
    backup::BufferedSource src(raw);
    auto reader = backup::BackupReader::open(src, w.backup_key.span());
    backup::ProgressState progress([](const backup::BackupProgress&) {});
    for (;;) {
      auto rec = reader->next_record();
      if (!rec || rec->kind == backup::BackupRecord::Kind::None) break;
      if (rec->kind != backup::BackupRecord::Kind::File) continue;
      backup::FileBodyReader body(*reader);
      backup::Counting counted(body, progress);
      if (!target->ingest(rec->file, counted)) state.SkipWithError("ingest failed");
    }
    ::close(fd);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(kSize));
}

// The same backup's content decrypted and written into an ingest in 64 KiB
// pieces, without records, progress or the copy buffer.
void BM_StreamIntoIngest(benchmark::State& state) {
  const World& w = world();
  export_once(w, w.backup_file);
  Bytes buf(backup::kChunk);
  for (auto _ : state) {
    state.PauseTiming();
    auto target = empty_store();
    state.ResumeTiming();
    int fd = ::open(w.backup_file.c_str(), O_RDONLY | O_CLOEXEC);
    backup::FdSource src(fd);
    auto reader = backup::BackupReader::open(src, w.backup_key.span());
    auto rec = reader->next_record();  // the File record
    backup::FileBodyReader body(*reader);
    auto ingest = target->begin();
    for (;;) {
      auto n = body.read(buf);
      if (!n || *n == 0) break;
      (void)ingest->write_all(std::span<const std::uint8_t>(buf.data(), *n));
    }
    if (!std::move(*ingest).finish(rec->file.name, rec->file.mime, common::hex_encode(rec->file.hash))) {
      state.SkipWithError("finish failed");
    }
    ::close(fd);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(kSize));
}

BENCHMARK(BM_ExportFilesPhase)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_BlobReadIntoStream)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_RestoreFilesPhase)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_StreamIntoIngest)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

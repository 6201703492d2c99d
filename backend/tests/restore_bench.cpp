// The app's restore as a person meets it: node A (a quon-core process and a
// headless backend) writes 10,000 versions (1,000 notes of a genesis and
// nine edits, signed by its core) and exports a backup; a new device joins
// A's identity and restores the backup with `restore_file`, as
// backup.restore does: every signature checked by its own core, every
// version rendered into rendered.db through the backend's render handler.
// Against, in the same run, what a restore cannot go under: the backup read
// and decrypted and its changes written to a file and synced, plus as many
// Ed25519 checks as there are versions (aim: the restore at 0.3 of that or
// better). Beside it, the same backup restored by the engine alone: into a
// bare store over ds.db with a verifier that checks nothing and no
// rendering, which is what the restore engine's own benchmark measures.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sodium.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "app-base/backup_endpoints.h"
#include "app-base/tests/support.h"
#include "backend/files/backup_files.h"
#include "backend/tests/loopback_nodes.h"
#include "backup/backup_file.h"
#include "backup/buffered_io.h"
#include "backup/restore.h"
#include "common/allocator.h"
#include "common/bench/aim.h"
#include "common/bench/smoke.h"
#include "document-store/hash.h"
#include "document-store/sqlite/sqlite_persistence.h"
#include "keyslots/kek.h"

namespace {

namespace cb = common::cbor;
namespace ds = document_store;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// The allocator set as the app programs set it in their main.
[[maybe_unused]] const bool kProgramAllocator = (common::keep_freed_memory(), true);

constexpr char kApp[] = "Ostrel";
const int kTrees = common::bench::sized(1000, 10);
constexpr int kEditsPerTree = 9;

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// Takes every signature as valid: the engine's figure without the checks.
class AcceptingVerifier final : public ds::Verifier {
 public:
  ds::VerifyOutcome verify(std::span<const std::uint8_t>, const ds::Hash&, const ds::Signature&,
                           std::span<const std::uint8_t>, std::span<const std::uint8_t>) override {
    return ds::VerifyOutcome::Valid;
  }
};

// The backup at `path` opened with `words`, read by `use`.
template <typename F>
auto with_reader(const fs::path& path, const keyslots::kek::RecoveryKey& words, F&& use) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) std::abort();
  backup::FdSource raw(fd);
  backup::BufferedSource source(raw);
  const common::crypto::Key32 key = words.derive(std::string("backup:") + kApp);
  auto reader = backup::BackupReader::open(source, key.span());
  if (!reader) std::abort();
  auto result = use(*reader);
  ::close(fd);
  return result;
}

// The bare parts of a restore: the backup read and decrypted with its
// changes written to a file and synced, and `checks` Ed25519 verifications
// of a message of a version's size.
double limit_seconds(const fs::path& backup, const keyslots::kek::RecoveryKey& words, const fs::path& plain,
                     std::size_t checks) {
  const auto start = Clock::now();
  with_reader(backup, words, [&](backup::BackupReader& reader) {
    const int fd = ::open(plain.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) std::abort();
    for (;;) {
      auto record = reader.next_record();
      if (!record || record->kind != backup::BackupRecord::Kind::Ds) break;
      const auto& item = record->entry.item;
      if (::write(fd, item.data(), item.size()) != static_cast<ssize_t>(item.size())) std::abort();
    }
    ::fsync(fd);
    ::close(fd);
    return 0;
  });
  unsigned char pk[crypto_sign_PUBLICKEYBYTES], sk[crypto_sign_SECRETKEYBYTES], sig[crypto_sign_BYTES];
  std::vector<unsigned char> message(200, 0x42);
  crypto_sign_keypair(pk, sk);
  crypto_sign_detached(sig, nullptr, message.data(), message.size(), sk);
  for (std::size_t i = 0; i < checks; ++i) {
    if (crypto_sign_verify_detached(sig, message.data(), message.size(), pk) != 0) std::abort();
  }
  return seconds_since(start);
}

// The engine alone: a bare store over a new ds.db, no checks, no rendering.
double engine_seconds(const fs::path& backup, const keyslots::kek::RecoveryKey& words, const fs::path& db,
                      std::size_t versions) {
  auto opened = ds::sqlite::SqlitePersistence::open(db);
  if (!opened) std::abort();
  ds::DocumentStore store = ds::DocumentStore(std::make_shared<ds::sqlite::SqlitePersistence>(std::move(*opened)))
                                .with_verifier(std::make_shared<AcceptingVerifier>());
  const auto start = Clock::now();
  const bool all = with_reader(backup, words, [&](backup::BackupReader& reader) {
    auto result = backup::restore(store, reader, [](const backup::BackupProgress&) {});
    return result && result->stats.accepted == versions;
  });
  const double taken = seconds_since(start);
  return all ? taken : -1;
}

void BM_AppRestoreAgainstLimit(benchmark::State& state) {
  (void)ds::Hash::of_bytes(cb::Bytes{});
  double restore_s = 0, limit_s = 0, engine_s = 0;
  std::size_t versions = 0;
  for (auto _ : state) {
    app_base::testing::ScopedEnv keystore{"QUON_KEYSTORE", "off"};
    app_base::testing::ScopedEnv gatekeeper{"GATEKEEPER_SOCKET", nullptr};
    app_base::testing::ScratchDir scratch;
    ostrel_backend::testing::LoopbackNode a{kApp}, b{kApp};
    if (auto why = a.start(scratch.path() / "a", "alice"); !why.empty()) {
      state.SkipWithError(why.c_str());
      return;
    }
    const keyslots::kek::RecoveryKey words = keyslots::kek::RecoveryKey::random();
    std::string phrase;
    for (std::string_view w : words.words()) phrase += (phrase.empty() ? "" : " ") + std::string(w);
    a.client().ok("backup.words", cb::Value(cb::Array{phrase}));

    // The notes and their edits, signed by A's core.
    ds::DocumentStore& store = *a.backend->services->store;
    std::vector<ds::Hash> roots;
    for (int t = 0; t < kTrees; ++t) {
      ds::Document doc(cb::Value(cb::Map{{"uid", cb::Value(a.uid)},
                                         {"time", 1'700'000'000'000 + t},
                                         {"title", "a note of some length, as notes are"},
                                         {"n", 0},
                                         {"write", cb::Map{{"*", "any"}}}}));
      auto root = store.insert("note", std::move(doc), a.uid);
      if (!root) {
        const std::string why = "insert: " + root.error().message();
        state.SkipWithError(why.c_str());
        return;
      }
      roots.push_back(*root);
    }
    for (int e = 1; e <= kEditsPerTree; ++e) {
      auto update = ds::Update::from_cbor_map(cb::Value(cb::Map{{"$set", cb::Map{{"n", e}}}}));
      for (const ds::Hash& root : roots) {
        if (!store.edit(ds::Filter().by_hash(root), *update, a.uid)) {
          state.SkipWithError("an edit failed");
          return;
        }
      }
    }
    versions = roots.size() * (1 + kEditsPerTree);
    const fs::path backup = scratch.path() / "a.qbk";
    const cb::Value exported = a.client().ok("backup.export", cb::Value(cb::Array{backup.string()}));
    const cb::Value* ds_count = exported.find("ds");
    if (ds_count == nullptr || ds_count->if_u64() != versions) {
      const std::string why = "backup.export: " + cb::diagnostic(exported);
      state.SkipWithError(why.c_str());
      return;
    }

    // A new device of the same identity, its backend started afresh.
    if (auto why = ostrel_backend::testing::join_identity(a, b, scratch.path() / "b"); !why.empty()) {
      state.SkipWithError(why.c_str());
      return;
    }
    a.stop();
    // While both ran the new device pulled A's documents; what is measured
    // is a restore into a device that holds none of them, as after A was
    // lost, so its stores start again empty.
    b.stop_backend();
    for (const char* file : {"ds.db", "ds.db-wal", "ds.db-shm", "rendered.db", "rendered.db-wal", "rendered.db-shm"}) {
      std::filesystem::remove(b.state_dir() / file);
    }
    if (auto why = b.start_backend(); !why.empty()) {
      state.SkipWithError(why.c_str());
      return;
    }
    auto files = std::make_shared<backend::files::BlobBackupFiles>(backend::files::store(*b.backend->files));
    const auto start = Clock::now();
    auto restored = app_base::backup_endpoints::restore_file(b.backend->services, b.backend->bus, files, kApp,
                                                             backup.string(), words);
    restore_s = seconds_since(start);
    const cb::Value* accepted = restored ? restored->find("accepted") : nullptr;
    if (accepted == nullptr || accepted->if_u64() != versions) {
      const std::string why = "restore: " + (restored ? cb::diagnostic(*restored) : restored.error().message);
      state.SkipWithError(why.c_str());
      return;
    }
    limit_s = limit_seconds(backup, words, scratch.path() / "limit", versions);
    engine_s = engine_seconds(backup, words, scratch.path() / "engine.db", versions);
    if (engine_s < 0) {
      state.SkipWithError("the engine's restore did not take all in");
      return;
    }
    state.SetIterationTime(restore_s);
  }
  const double docs = static_cast<double>(versions);
  state.counters["docs_per_s"] = docs / restore_s;
  state.counters["engine_docs_per_s"] = docs / engine_s;
  state.counters["limit_ms"] = limit_s * 1e3;
  common::bench::report(state, {common::bench::at_least("ratio", limit_s / restore_s, 0.3)});
}
BENCHMARK(BM_AppRestoreAgainstLimit)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

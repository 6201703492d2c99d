// A 256 MiB backup uploaded to a lender and downloaded back between two
// nodes on loopback (each a quon-core process with a headless backend,
// contacts of each other), against, in the same run, a raw bulk stream of
// the same bytes over the same peer link in pieces of the same size.
// Reported: the three speeds and the ratios of upload (aim: at least 0.5;
// one request per 512 KiB piece, a few of them in flight) and download
// (aim: at least 0.7) to the raw stream.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/bench/smoke.h"
#include "app-base/tests/support.h"
#include "backend/lending/lending.h"
#include "backend/lending/remote_backup.h"
#include "backend/lending/store_methods.h"
#include "backend/node.h"
#include "backend/start.h"
#include "backend/tests/loopback_nodes.h"
#include "common/bench/aim.h"
#include "common/crypto.h"
#include "common/hex.h"
#include "core/tests/core_process.h"
#include "document-store/hash.h"

namespace {

namespace fs = std::filesystem;
namespace cb = common::cbor;
using namespace ostrel_backend;

const std::size_t kSize = common::bench::sized(std::size_t{256} << 20, std::size_t{1} << 20);
constexpr double kMiB = 1024.0 * 1024.0;
constexpr char kApp[] = "ostrel-lending-bench";

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Two connected nodes; alice lends to bob, who holds the backup file.
struct World {
  app_base::testing::ScopedEnv keystore{"QUON_KEYSTORE", "off"};
  app_base::testing::ScopedEnv gatekeeper{"GATEKEEPER_SOCKET", nullptr};
  app_base::testing::ScratchDir scratch;
  ostrel_backend::testing::LoopbackNode a{kApp}, b{kApp};
  cb::Bytes content;
  cb::Bytes hash;
  cb::Bytes alice_host;

  World() {
    (void)document_store::Hash::of_bytes(cb::Bytes{});
    if (!ostrel_backend::testing::start_pair(a, b, scratch.path()).empty()) std::abort();
    alice_host = b.backend->transfer->online_peers().at(0).peer.rhid;
    if (!lending::write_grant(*a.backend->app_states, a.uid, b.uid, kSize * 2)) std::abort();

    content.resize(kSize);
    for (std::size_t i = 0; i < kSize; ++i) content[i] = static_cast<std::uint8_t>((i * 2654435761u) >> 13);
    const auto digest = common::crypto::sha256(content);
    hash.assign(digest.begin(), digest.end());

    // The raw stream: the same bytes in pieces of 512 KiB, paced by the
    // same bulk sink towards the same peer.
    a.backend->sync->server->register_method("bench.raw", [this](cb::Value, sdk::Reply reply) {
      auto offset = std::make_shared<std::size_t>(0);
      reply.stream_bulk([this, offset]() -> std::optional<cb::Value> {
        if (*offset >= content.size()) return std::nullopt;
        const std::size_t n = std::min(lending::kStoreChunk, content.size() - *offset);
        cb::Bytes piece(content.begin() + static_cast<std::ptrdiff_t>(*offset),
                        content.begin() + static_cast<std::ptrdiff_t>(*offset + n));
        *offset += n;
        return cb::Value(std::move(piece));
      });
    });
  }

  double raw_speed() {
    auto client = b.backend->transfer->online_peers().at(0).client;
    const auto start = std::chrono::steady_clock::now();
    auto subscription = client->subscribe("bench.raw", cb::Value(cb::Array{}));
    if (!subscription) std::abort();
    std::size_t received = 0;
    while (auto item = subscription->next()) received += item->as_bytes().size();
    if (received != kSize) std::abort();
    return kSize / kMiB / seconds_since(start);
  }

  double upload_speed() {
    std::error_code ec;
    fs::remove(a.backend->lending->dir(b.uid) / common::hex_encode(hash), ec);
    const fs::path path = b.dir / "state" / lending::kOutgoingBackup;
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(content.data()), static_cast<std::streamsize>(content.size()));
    const auto start = std::chrono::steady_clock::now();
    auto uploaded = lending::upload_backup(*b.backend->transfer, path, a.uid, alice_host, {}, *b.backend->bus,
                                           *sdk::system_clock());
    const double speed = kSize / kMiB / seconds_since(start);
    if (!uploaded || uploaded->hash != hash) std::abort();
    return speed;
  }

  double download_speed() {
    const fs::path path = b.dir / "state" / lending::kIncomingBackup;
    const auto start = std::chrono::steady_clock::now();
    auto downloaded = lending::download_backup(*b.backend->transfer, path, a.uid, alice_host, hash, *b.backend->bus,
                                               *sdk::system_clock());
    const double speed = kSize / kMiB / seconds_since(start);
    if (!downloaded) std::abort();
    std::error_code ec;
    fs::remove(path, ec);
    return speed;
  }
};

void BM_BackupUploadAndDownloadAgainstRawStream(benchmark::State& state) {
  static World world;
  double upload = 0, download = 0, raw = 0;
  for (auto _ : state) {
    raw += world.raw_speed();
    const double up = world.upload_speed();
    upload += up;
    download += world.download_speed();
    state.SetIterationTime(kSize / kMiB / up);
  }
  const double n = static_cast<double>(state.iterations());
  upload /= n;
  download /= n;
  raw /= n;
  state.counters["upload_MiBps"] = upload;
  state.counters["download_MiBps"] = download;
  state.counters["raw_stream_MiBps"] = raw;
  common::bench::report(state, {common::bench::at_least("upload_ratio", upload / raw, 0.5),
                                common::bench::at_least("download_ratio", download / raw, 0.7)});
}
BENCHMARK(BM_BackupUploadAndDownloadAgainstRawStream)->UseManualTime()->Iterations(common::bench::iterations(3))->Unit(benchmark::kMillisecond);

}  // namespace

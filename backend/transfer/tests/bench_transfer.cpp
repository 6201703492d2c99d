// Two benchmarks of files downloaded from one node to another on loopback
// (each a quon-core process with a headless backend, contacts of each
// other).
//
// DownloadAgainstStreamAndIngest: a 256 MiB file against, in the same run,
// the slower of the two things it is made of: a raw bulk stream of the same
// bytes over the same link (frames of the same size, no store) and a blob
// ingest of them (no network), and the plain copy of the bytes over one
// loopback TCP connection (no framing, no cipher). Reported: the four
// speeds, the download's ratio to the slower of its parts (aim: at least
// 0.7) and to the TCP copy (aim: at least 0.5). Also the context switches
// per MiB of the download, of this process and both cores together: a
// figure the machine's load does not move much, and on loopback the cost
// that rivals the bytes' copies and cipher.
//
// TenDownloadsInARow: two new nodes, and ten files of 32 MiB downloaded one
// after another through the receiving node's own download worker, as the
// app queues them, the first while the two nodes' first sync runs. Each is
// timed from its queueing to its "download.complete". Reported: the
// slowest against the fastest (aim: at least 0.8: every download at full
// speed, the first too), their speeds, and the most memory the process
// (both nodes) held above its size before the download, over the ten
// (aim: at most 32 MiB: a download streams its chunks to the store).
#include <benchmark/benchmark.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <map>
#include <memory>
#include <mutex>
#include <numeric>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/allocator.h"
#include "common/bench/aim.h"
#include "common/bench/smoke.h"
#include "app-base/tests/support.h"
#include "backend/node.h"
#include "backend/start.h"
#include "backend/tests/loopback_nodes.h"
#include "backend/transfer/serve.h"
#include "backend/transfer/state.h"
#include "backend/transfer/worker.h"
#include "common/crypto.h"
#include "common/hex.h"
#include "core/tests/core_process.h"
#include "document-store/domain.h"

namespace {

namespace fs = std::filesystem;
namespace cb = common::cbor;
using namespace ostrel_backend;

// The allocator set as the app programs set it in their main.
[[maybe_unused]] const bool kProgramAllocator = (common::keep_freed_memory(), true);

const std::size_t kSize = common::bench::sized(std::size_t{256} << 20, std::size_t{1} << 20);
constexpr std::size_t kFrame = 65536;
constexpr double kMiB = 1024.0 * 1024.0;
constexpr char kApp[] = "ostrel-transfer-bench";

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Context switches so far of this process (all its threads) and of the
// main threads of the given processes (where a core runs its loop).
double context_switches(std::initializer_list<pid_t> others) {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  double total = static_cast<double>(usage.ru_nvcsw + usage.ru_nivcsw);
  for (pid_t pid : others) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);) {
      if (line.find("ctxt_switches:") != std::string::npos) total += std::stod(line.substr(line.find(':') + 1));
    }
  }
  return total;
}

// Two connected nodes and the file, stored at a.
struct World {
  app_base::testing::ScopedEnv keystore{"QUON_KEYSTORE", "off"};
  app_base::testing::ScopedEnv gatekeeper{"GATEKEEPER_SOCKET", nullptr};
  app_base::testing::ScratchDir scratch;
  ostrel_backend::testing::LoopbackNode a{kApp}, b{kApp};
  cb::Bytes content;
  std::string hash;

  World() {
    (void)document_store::Hash::of_bytes(cb::Bytes{});
    if (!ostrel_backend::testing::start_pair(a, b, scratch.path()).empty()) std::abort();

    content.resize(kSize);
    for (std::size_t i = 0; i < kSize; ++i) content[i] = static_cast<std::uint8_t>((i * 2654435761u) >> 13);
    auto stored = a.backend->files->find_store()->ingest_bytes(content, "big.bin", "application/octet-stream");
    if (!stored) std::abort();
    hash = stored->hash;
    // A node serves a file to who may read a document naming it: a public
    // profile of a's names this one.
    const cb::Value profile(cb::Map{
        {"uid", cb::Value(a.uid)},
        {"time", 1'700'000'000'000},
        {"alias", "bench"},
        {"share", cb::Map{{"public", true}}},
        {"image", cb::Map{{"hash", cb::Value(common::hex_decode(hash).value())},
                          {"name", "big.bin"},
                          {"type", "application/octet-stream"}}}});
    if (!a.client().ok("document.add", cb::Value(cb::Array{cb::Value(a.uid), "profile", profile})).is_bytes()) {
      std::abort();
    }

    // The raw stream: the same bytes in frames of the store's chunk size,
    // paced by the same bulk sink towards the same peer.
    a.backend->sync->server->register_method("bench.raw", [this](cb::Value, sdk::Reply reply) {
      auto offset = std::make_shared<std::size_t>(0);
      reply.stream_bulk([this, offset]() -> std::optional<cb::Value> {
        if (*offset >= content.size()) return std::nullopt;
        const std::size_t n = std::min(kFrame, content.size() - *offset);
        cb::Bytes frame(n + 4, 0);
        std::copy_n(content.begin() + static_cast<std::ptrdiff_t>(*offset), n, frame.begin() + 4);
        *offset += n;
        return cb::Value(std::move(frame));
      });
    });
  }

  double raw_speed() {
    auto client = b.backend->transfer->online_peers().at(0).client;
    const auto start = std::chrono::steady_clock::now();
    auto subscription = client->subscribe("bench.raw", cb::Value(cb::Array{}));
    if (!subscription) std::abort();
    std::size_t received = 0;
    while (auto item = subscription->next()) received += item->as_bytes().size() - 4;
    if (received != kSize) std::abort();
    return kSize / kMiB / seconds_since(start);
  }

  // The bytes from one socket to another over loopback TCP, in writes and
  // reads of 1 MiB.
  double tcp_copy_speed() {
    int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener, 1) != 0 || ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      std::abort();
    }
    const auto start = std::chrono::steady_clock::now();
    std::thread sender([&] {
      int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) std::abort();
      for (std::size_t sent = 0; sent < content.size();) {
        const ssize_t n = ::send(fd, content.data() + sent, std::min(std::size_t{1} << 20, content.size() - sent),
                                 MSG_NOSIGNAL);
        if (n <= 0) std::abort();
        sent += static_cast<std::size_t>(n);
      }
      ::close(fd);
    });
    int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) std::abort();
    std::vector<std::uint8_t> buffer(std::size_t{1} << 20);
    std::size_t received = 0;
    for (ssize_t n; (n = ::recv(fd, buffer.data(), buffer.size(), 0)) > 0;) received += static_cast<std::size_t>(n);
    const double speed = received / kMiB / seconds_since(start);
    sender.join();
    ::close(fd);
    ::close(listener);
    if (received != kSize) std::abort();
    return speed;
  }

  double ingest_speed() {
    std::array<std::uint8_t, 32> key{};
    key.fill(3);
    auto store = backend::files::BlobStore::create(scratch / "ingest", key);
    if (!store) std::abort();
    const auto start = std::chrono::steady_clock::now();
    if (!(*store)->ingest_bytes(content, "big.bin", "application/octet-stream")) std::abort();
    const double speed = kSize / kMiB / seconds_since(start);
    fs::remove_all(scratch / "ingest");
    return speed;
  }

  double switches() { return context_switches({a.core->pid(), b.core->pid()}); }

  double download_speed(double& switches_per_mib) {
    auto& store = *b.backend->files->find_store();
    std::error_code ec;
    fs::remove(store.root() / *store.name_for(hash), ec);
    fs::remove(*store.meta_path(hash), ec);
    const double switches_before = switches();
    const auto start = std::chrono::steady_clock::now();
    transfer::download_hash(*b.backend->transfer, hash, transfer::WorkerTimes{});
    const double speed = kSize / kMiB / seconds_since(start);
    switches_per_mib += (switches() - switches_before) / (kSize / kMiB);
    if (!store.has(hash)) std::abort();
    return speed;
  }
};

void BM_DownloadAgainstStreamAndIngest(benchmark::State& state) {
  static World world;
  double download = 0, raw = 0, ingest = 0, tcp = 0, switches_per_mib = 0;
  for (auto _ : state) {
    tcp += world.tcp_copy_speed();
    raw += world.raw_speed();
    ingest += world.ingest_speed();
    const double once = world.download_speed(switches_per_mib);
    download += once;
    state.SetIterationTime(kSize / kMiB / once);
  }
  const double n = static_cast<double>(state.iterations());
  download /= n;
  raw /= n;
  ingest /= n;
  tcp /= n;
  state.counters["download_MiBps"] = download;
  state.counters["raw_stream_MiBps"] = raw;
  state.counters["ingest_MiBps"] = ingest;
  state.counters["tcp_copy_MiBps"] = tcp;
  state.counters["switches_per_MiB"] = switches_per_mib / n;
  common::bench::report(state, {common::bench::at_least("ratio", download / std::min(raw, ingest), 0.7),
                                common::bench::at_least("ratio_to_tcp_copy", download / tcp, 0.5)});
}
BENCHMARK(BM_DownloadAgainstStreamAndIngest)->UseManualTime()->Iterations(common::bench::iterations(3))->Unit(benchmark::kMillisecond);

// ---- Ten downloads in a row between two new nodes ---------------------------

const std::size_t kRowFile = common::bench::sized(std::size_t{32} << 20, std::size_t{256} << 10);
constexpr int kRowFiles = 10;

// A size of this process from /proc/self/status (VmRSS, VmHWM) in MiB.
double status_mib(const char* key) {
  std::ifstream status("/proc/self/status");
  const std::string prefix = std::string(key) + ":";
  for (std::string line; std::getline(status, line);) {
    if (line.rfind(prefix, 0) == 0) return std::stod(line.substr(prefix.size())) / 1024.0;
  }
  return 0;
}

// The peak resident size starts again from the current one.
void reset_peak() { std::ofstream("/proc/self/clear_refs") << "5"; }

// When each download ended, by hash, as b's bus tells it.
struct Completions {
  std::mutex mutex;
  std::condition_variable cv;
  std::map<std::string, std::chrono::steady_clock::time_point> done;
  std::map<std::string, std::string> failed;

  void listen(app_base::SignalBus& bus) {
    bus.add_listener([this](std::string_view name, std::span<const cb::Value> args) {
      if (name != "download.complete" && name != "download.failed" && name != "download.nopeer") return;
      if (args.empty()) return;
      const cb::Value* hash = args[0].find("hash");
      if (hash == nullptr || !hash->is_text()) return;
      {
        std::lock_guard lock(mutex);
        if (name == "download.complete") {
          done.emplace(hash->as_text(), std::chrono::steady_clock::now());
        } else {
          const cb::Value* why = args[0].find("errorReason");
          failed.emplace(hash->as_text(), why != nullptr && why->is_text() ? why->as_text() : std::string(name));
        }
      }
      cv.notify_all();
    });
  }

  // When `hash` was done; none when it failed or took past the deadline.
  std::optional<std::chrono::steady_clock::time_point> wait(const std::string& hash) {
    std::unique_lock lock(mutex);
    const bool ended = cv.wait_for(lock, std::chrono::minutes(5), [&] { return done.contains(hash) || failed.contains(hash); });
    if (!ended || !done.contains(hash)) return std::nullopt;
    return done.at(hash);
  }
};

void BM_TenDownloadsInARow(benchmark::State& state) {
  double slowest = 0, fastest = 0, first = 0, held = 0;
  for (auto _ : state) {
    app_base::testing::ScopedEnv keystore{"QUON_KEYSTORE", "off"};
    app_base::testing::ScopedEnv gatekeeper{"GATEKEEPER_SOCKET", nullptr};
    app_base::testing::ScratchDir scratch;
    // Outlives the nodes, whose bus calls it until they stop.
    Completions completions;
    ostrel_backend::testing::LoopbackNode a{kApp}, b{kApp};
    if (auto why = a.start(scratch.path() / "alice", "alice"); !why.empty()) {
      state.SkipWithError(why.c_str());
      return;
    }
    // Ten files at a, each named by a public profile of a's, before b first
    // meets a.
    std::vector<std::string> hashes;
    for (int f = 0; f < kRowFiles; ++f) {
      cb::Bytes content(kRowFile);
      for (std::size_t i = 0; i < content.size(); ++i) {
        content[i] = static_cast<std::uint8_t>(((i + static_cast<std::size_t>(f) * 7919) * 2654435761u) >> 13);
      }
      auto stored = a.backend->files->find_store()->ingest_bytes(content, "row.bin", "application/octet-stream");
      if (!stored) {
        state.SkipWithError("ingest at a failed");
        return;
      }
      const cb::Value profile(cb::Map{{"uid", cb::Value(a.uid)},
                                      {"time", 1'700'000'000'000 + f},
                                      {"alias", "row " + std::to_string(f)},
                                      {"share", cb::Map{{"public", true}}},
                                      {"image", cb::Map{{"hash", cb::Value(common::hex_decode(stored->hash).value())},
                                                        {"name", "row.bin"},
                                                        {"type", "application/octet-stream"}}}});
      if (!a.client().ok("document.add", cb::Value(cb::Array{cb::Value(a.uid), "profile", profile})).is_bytes()) {
        state.SkipWithError("document.add at a failed");
        return;
      }
      hashes.push_back(stored->hash);
    }
    std::string why = b.start(scratch.path() / "bob", "bob");
    if (why.empty()) why = a.connect(b);
    if (why.empty()) why = b.connect(a);
    if (why.empty() && !(a.sees_online(b) && b.sees_online(a))) why = "the nodes did not meet";
    if (!why.empty()) {
      state.SkipWithError(why.c_str());
      return;
    }
    completions.listen(*b.backend->bus);

    std::vector<double> speeds;
    held = 0;
    for (const std::string& hash : hashes) {
      const double before = status_mib("VmRSS");
      reset_peak();
      const auto start = std::chrono::steady_clock::now();
      b.backend->transfer->enqueue(hash, 0);
      const auto end = completions.wait(hash);
      if (!end) {
        std::lock_guard lock(completions.mutex);
        const std::string why = "a download did not complete: " + completions.failed[hash];
        state.SkipWithError(why.c_str());
        return;
      }
      held = std::max(held, status_mib("VmHWM") - before);
      speeds.push_back(kRowFile / kMiB / std::chrono::duration<double>(*end - start).count());
    }
    slowest = *std::min_element(speeds.begin(), speeds.end());
    fastest = *std::max_element(speeds.begin(), speeds.end());
    first = speeds.front();
    state.SetIterationTime(kRowFiles * kRowFile / kMiB / (std::accumulate(speeds.begin(), speeds.end(), 0.0) / kRowFiles));
  }
  state.counters["first_MiBps"] = first;
  state.counters["slowest_MiBps"] = slowest;
  state.counters["fastest_MiBps"] = fastest;
  state.counters["held_MiB"] = held;
  common::bench::report(state, {common::bench::at_least("slowest_to_fastest", slowest / fastest, 0.8),
                                common::bench::at_most("held_MiB", held, 32)});
}
BENCHMARK(BM_TenDownloadsInARow)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

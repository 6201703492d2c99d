// A file-sized transfer between the apps of two quon-core processes on
// loopback, through peer.send, both cores' connection pools and their
// encrypted connection, in messages of 64 KiB (and of 1 MiB), against the
// connection's own AES-128-GCM sealing the same bytes and against OpenSSL's
// EVP AES-128-GCM with the key set once, in messages of the same size, in
// the same run. Reported: the medians of the speeds and of the transfer's
// ratio to each over several rounds (the aim against OpenSSL is at least
// 0.3: encryption, not framing or the loops, should limit it). Also the
// round trip of a small message from one app to the other and back.
#include <benchmark/benchmark.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <openssl/evp.h>

#include "common/bench/aim.h"
#include "common/bench/smoke.h"
#include "core/base/cbor.h"
#include "core/peers/conn_crypto.h"
#include "core/tests/two_cores.h"

namespace {

using namespace quon;
using namespace quon::testing;
using cb::Bytes;
using cb::Map;
using cb::Value;

const std::size_t kTransfer = common::bench::sized(std::size_t{64} << 20, std::size_t{1} << 20);
constexpr int kRounds = 5;

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v.size() % 2 == 1 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

// MiB/s of sealing kTransfer bytes in messages of `chunk` bytes.
double gcm_speed(std::size_t chunk) {
  std::vector<std::uint8_t> in(chunk, 0x42), out(chunk);
  std::uint8_t key[kQuonKeySize] = {1}, nonce[kQuonNonceSize] = {2}, tag[16];
  auto start = Clock::now();
  for (std::size_t done = 0; done < kTransfer; done += chunk) {
    if (quon_gcm_seal(key, nonce, in.data(), in.size(), out.data(), tag) != 0) std::abort();
    quon_nonce_advance(nonce);
  }
  return static_cast<double>(kTransfer >> 20) / seconds_since(start);
}

// The same through OpenSSL directly: the limit of any AES-128-GCM here.
double openssl_gcm_speed(std::size_t chunk) {
  std::vector<std::uint8_t> in(chunk, 0x42), out(chunk);
  std::uint8_t key[kQuonKeySize] = {1}, nonce[kQuonNonceSize] = {2}, tag[16];
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  if (ctx == nullptr || EVP_EncryptInit_ex(ctx, EVP_aes_128_gcm(), nullptr, key, nullptr) != 1) std::abort();
  auto start = Clock::now();
  for (std::size_t done = 0; done < kTransfer; done += chunk) {
    int n = 0;
    if (EVP_EncryptInit_ex(ctx, nullptr, nullptr, nullptr, nonce) != 1 ||
        EVP_EncryptUpdate(ctx, out.data(), &n, in.data(), static_cast<int>(in.size())) != 1 ||
        EVP_EncryptFinal_ex(ctx, out.data() + n, &n) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, sizeof tag, tag) != 1) {
      std::abort();
    }
    quon_nonce_advance(nonce);
  }
  double speed = static_cast<double>(kTransfer >> 20) / seconds_since(start);
  EVP_CIPHER_CTX_free(ctx);
  return speed;
}

// Seconds a process's main thread has run (the core runs on it), from the
// scheduler's own count in nanoseconds.
double cpu_seconds(pid_t pid) {
  std::FILE* f = std::fopen(("/proc/" + std::to_string(pid) + "/schedstat").c_str(), "r");
  unsigned long long ns = 0;
  if (f != nullptr) {
    if (std::fscanf(f, "%llu", &ns) != 1) ns = 0;
    std::fclose(f);
  }
  return static_cast<double>(ns) / 1e9;
}

// The receiving app, lean as the sending one: it reads its socket in large
// pieces into `buf` and takes each frame's data where it lies (the core's
// in-place reader), so that what is measured is the cores, not the test's
// codec. `buf` is the caller's, made once for all rounds: the page faults
// of a fresh 16 MiB buffer, which on a virtual machine cost more than a
// round's reads, are not the cores'. The payload bytes of `want` bytes'
// worth of frames; fewer when the stream ends or stalls for the test's
// deadline.
std::size_t receive_frames(RawApp& app, std::size_t want, std::vector<std::uint8_t>& buf) {
  const std::vector<std::uint8_t> pending = app.take_pending();
  std::size_t have = pending.size();
  if (buf.size() < have * 2) buf.resize(have * 2);
  std::copy(pending.begin(), pending.end(), buf.begin());
  std::size_t at = 0, received = 0;
  while (received < want) {
    while (have - at >= 5) {
      std::size_t length = (std::size_t{buf[at + 1]} << 24) | (std::size_t{buf[at + 2]} << 16) |
                           (std::size_t{buf[at + 3]} << 8) | buf[at + 4];
      if (have - at - 5 < length) break;
      const std::uint8_t* frame = buf.data() + at + 5;
      cbor_reader_t reader;
      cbor_value_t v;
      char type[16] = {};
      std::size_t n = 0;
      if (cbor_reader_find(&reader, frame, length, "type", &v) == 0 &&
          cbor_reader_get_string(&v, type, sizeof type, nullptr) == 0 && std::strcmp(type, "frame") == 0 &&
          cbor_reader_find(&reader, frame, length, "data", &v) == 0 &&
          cbor_reader_get_binary_ptr(&v, &n) != nullptr) {
        received += n;
      }
      at += 5 + length;
    }
    if (received >= want) break;
    if (at > 0) {
      std::memmove(buf.data(), buf.data() + at, have - at);
      have -= at;
      at = 0;
    }
    if (have == buf.size()) buf.resize(buf.size() * 2);
    pollfd p{app.in_fd(), POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(std::chrono::milliseconds(kWait).count())) <= 0) break;
    long n = ::read(app.in_fd(), buf.data() + have, buf.size() - have);
    if (n <= 0) break;
    have += static_cast<std::size_t>(n);
  }
  return received;
}

// MiB/s of kTransfer bytes from a's app to b's in messages of `chunk`,
// read on b's side into `buffer`.
double transfer_speed(CoreNode& a, CoreNode& b, std::size_t chunk, std::vector<std::uint8_t>& buffer) {
  std::atomic<std::size_t> received{0};
  std::thread reader([&] { received = receive_frames(*b.app, kTransfer, buffer); });
  // One request frame, encoded once and written as it is, with a few MiB
  // in flight.
  const Bytes frame = app_frame(
      cb::encode(Value(Map{{"op", "peer.send"}, {"args", cb::Array{peer_of(a, b), Value(Bytes(chunk, 0x5A))}}, {"id", 1}})));
  const int window = static_cast<int>(std::max<std::size_t>(4, (std::size_t{4} << 20) / chunk));
  const std::size_t chunks = kTransfer / chunk;
  std::size_t issued = 0, acked = 0;
  int in_flight = 0;
  bool blocked = false;
  auto start = Clock::now();
  while (acked < chunks) {
    while (!blocked && in_flight < window && issued < chunks) {
      if (!a.app->write_bytes(frame)) std::abort();
      ++issued;
      ++in_flight;
    }
    Value v = a.app->read_frame();
    if (v.is_null()) std::abort();
    const Value* type = v.find("type");
    if (type != nullptr && type->is_text() && type->as_text() == "writable") {
      blocked = false;
    } else if (v.find("ack") != nullptr) {
      --in_flight;
      ++acked;
    } else if (v.find("err") != nullptr) {
      // 507: the connection's output is full until the core says it is
      // writable; the refused chunk goes again.
      if (v.find("data")->find("code")->as_integer() != 507) std::abort();
      --in_flight;
      --issued;
      blocked = true;
    }
  }
  reader.join();
  if (received < kTransfer) std::abort();
  return static_cast<double>(kTransfer >> 20) / seconds_since(start);
}

bool connect_pair(benchmark::State& state, CoreNode& a, CoreNode& b) {
  std::string why;
  if (!a.start("alice", 21, &why) || !b.start("bob", 22, &why) || !make_mutual_contacts(a, b, &why)) {
    state.SkipWithError(why.c_str());
    return false;
  }
  a.call("connection.connect", {Value(Bytes(a.uid)), Value(Bytes(b.uid))});
  if (a.wait_event([](const Value& e) { return is_peer_event(e, true); }).is_null()) {
    state.SkipWithError("the cores did not connect");
    return false;
  }
  return true;
}

void BM_TransferBetweenTwoCores(benchmark::State& state) {
  const auto chunk = static_cast<std::size_t>(state.range(0));
  CoreNode a, b;
  if (!connect_pair(state, a, b)) return;
  // Each round measures the transfer and, right after it, the limits, so
  // that a busy moment of the machine weighs on both alike.
  std::vector<double> transfer, gcm, openssl, ratio, ratio_openssl, per_cpu;
  std::vector<std::uint8_t> buffer(std::size_t{16} << 20, 0);  // written, so its pages are in
  for (auto _ : state) {
    double cpu_a = cpu_seconds(a.process->pid()), cpu_b = cpu_seconds(b.process->pid());
    transfer.push_back(transfer_speed(a, b, chunk, buffer));
    // What the busier core would move with a CPU to itself: on a shared
    // machine the wall clock also counts the time the cores wait for one.
    double busier = std::max(cpu_seconds(a.process->pid()) - cpu_a, cpu_seconds(b.process->pid()) - cpu_b);
    per_cpu.push_back(busier > 0 ? static_cast<double>(kTransfer >> 20) / busier : 0);
    gcm.push_back(gcm_speed(chunk));
    openssl.push_back(openssl_gcm_speed(chunk));
    ratio.push_back(transfer.back() / gcm.back());
    ratio_openssl.push_back(transfer.back() / openssl.back());
  }
  state.counters["transfer_MiBps"] = median(transfer);
  state.counters["aes128gcm_MiBps"] = median(gcm);
  state.counters["openssl_gcm_MiBps"] = median(openssl);
  state.counters["MiB_per_core_cpu_s"] = median(per_cpu);
  state.counters["ratio_min"] = *std::min_element(ratio_openssl.begin(), ratio_openssl.end());
  state.counters["ratio_max"] = *std::max_element(ratio_openssl.begin(), ratio_openssl.end());
  common::bench::report(state, {common::bench::at_least("ratio", median(ratio), 0.5),
                                common::bench::at_least("ratio_to_openssl", median(ratio_openssl), 0.3)});
}

BENCHMARK(BM_TransferBetweenTwoCores)
    ->Arg(64 << 10)
    ->Arg(1 << 20)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(kRounds)
    ->UseRealTime();

// A small request from a's app to b's and b's answer back, each a
// peer.send without an id (no acknowledgement comes back to either app):
// through both cores and the connection twice. Reported: the median and
// the 90th percentile of the round trip in microseconds.
void BM_RoundTripBetweenTwoApps(benchmark::State& state) {
  constexpr int kWarmUp = 100;
  constexpr int kTrips = 2000;
  CoreNode a, b;
  if (!connect_pair(state, a, b)) return;
  const Bytes ask = app_frame(
      cb::encode(Value(Map{{"op", "peer.send"}, {"args", cb::Array{peer_of(a, b), Value(Bytes(32, 0x51))}}})));
  const Bytes answer = app_frame(
      cb::encode(Value(Map{{"op", "peer.send"}, {"args", cb::Array{peer_of(b, a), Value(Bytes(32, 0x41))}}})));
  auto is_frame = [](const Value& e) { return frame_data(e) != nullptr; };
  std::vector<double> trips;
  for (auto _ : state) {
    trips.clear();
    std::thread answering([&] {
      for (int i = 0; i < kWarmUp + kTrips; ++i) {
        if (b.wait_event(is_frame).is_null() || !b.app->write_bytes(answer)) return;
      }
    });
    for (int i = 0; i < kWarmUp + kTrips; ++i) {
      auto start = Clock::now();
      if (!a.app->write_bytes(ask) || a.wait_event(is_frame).is_null()) std::abort();
      if (i >= kWarmUp) trips.push_back(seconds_since(start) * 1e6);
    }
    answering.join();
  }
  std::sort(trips.begin(), trips.end());
  state.counters["round_trip_median_us"] = median(trips);
  state.counters["round_trip_p90_us"] = trips[trips.size() * 9 / 10];
}

BENCHMARK(BM_RoundTripBetweenTwoApps)->Unit(benchmark::kMillisecond)->Iterations(common::bench::iterations(1))->UseRealTime();

}  // namespace

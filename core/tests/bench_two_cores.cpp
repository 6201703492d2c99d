// A file-sized transfer between the apps of two quon-core processes on
// loopback, through peer.send, both cores' connection pools and their
// encrypted connection, against the connection's own AES-128-GCM sealing
// the same bytes and against OpenSSL's EVP AES-128-GCM with the key set
// once, in the same run. Reported: the speeds and the transfer's ratio to
// each (the aim against OpenSSL is at least 0.3: encryption, not framing or
// the loops, should limit it).
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <openssl/evp.h>

#include "common/bench/aim.h"
#include "core/peers/conn_crypto.h"
#include "core/tests/two_cores.h"

namespace {

using namespace quon;
using namespace quon::testing;
using cb::Bytes;
using cb::Map;
using cb::Value;

constexpr std::size_t kTransfer = std::size_t{64} << 20;
constexpr std::size_t kChunk = std::size_t{1} << 20;

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// MiB/s of sealing kTransfer bytes in kChunk messages.
double gcm_speed() {
  std::vector<std::uint8_t> in(kChunk, 0x42), out(kChunk);
  std::uint8_t key[kQuonKeySize] = {1}, nonce[kQuonNonceSize] = {2}, tag[16];
  auto start = Clock::now();
  for (std::size_t done = 0; done < kTransfer; done += kChunk) {
    if (quon_gcm_seal(key, nonce, in.data(), in.size(), out.data(), tag) != 0) std::abort();
    quon_nonce_advance(nonce);
  }
  return static_cast<double>(kTransfer >> 20) / seconds_since(start);
}

// The same through OpenSSL directly: the limit of any AES-128-GCM here.
double openssl_gcm_speed() {
  std::vector<std::uint8_t> in(kChunk, 0x42), out(kChunk);
  std::uint8_t key[kQuonKeySize] = {1}, nonce[kQuonNonceSize] = {2}, tag[16];
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  if (ctx == nullptr || EVP_EncryptInit_ex(ctx, EVP_aes_128_gcm(), nullptr, key, nullptr) != 1) std::abort();
  auto start = Clock::now();
  for (std::size_t done = 0; done < kTransfer; done += kChunk) {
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

// MiB/s of kTransfer bytes from a's app to b's.
double transfer_speed(CoreNode& a, CoreNode& b) {
  std::atomic<std::size_t> received{0};
  std::thread reader([&] {
    while (received < kTransfer) {
      Value frame = b.wait_event([](const Value& e) { return frame_data(e) != nullptr; });
      if (frame.is_null()) return;
      received += frame_data(frame)->as_bytes().size();
    }
  });
  Map to_b{{"luid", Value(Bytes(a.uid))},
           {"ruid", Value(Bytes(b.uid))},
           {"rhid", Value(Bytes(b.hid))},
           {"rsid", Value(Bytes(b.app->id(), b.app->id() + 32))},
           {"protocol", "test"}};
  // One request frame, encoded once and written as it is, with a few in
  // flight: what is measured is the cores, not the test's own codec.
  const Bytes frame = app_frame(cb::encode(
      Value(Map{{"op", "peer.send"}, {"args", cb::Array{to_b, Value(Bytes(kChunk, 0x5A))}}, {"id", 1}})));
  constexpr int kWindow = 4;
  const std::size_t chunks = kTransfer / kChunk;
  std::size_t issued = 0, acked = 0;
  int in_flight = 0;
  bool blocked = false;
  auto start = Clock::now();
  while (acked < chunks) {
    while (!blocked && in_flight < kWindow && issued < chunks) {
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

void BM_TransferBetweenTwoCores(benchmark::State& state) {
  CoreNode a, b;
  std::string why;
  if (!a.start("alice", 21, &why) || !b.start("bob", 22, &why) || !make_mutual_contacts(a, b, &why)) {
    state.SkipWithError(why.c_str());
    return;
  }
  a.call("connection.connect", {Value(Bytes(a.uid)), Value(Bytes(b.uid))});
  if (a.wait_event([](const Value& e) { return is_peer_event(e, true); }).is_null()) {
    state.SkipWithError("the cores did not connect");
    return;
  }
  double transfer = 0, gcm = 0, openssl = 0;
  for (auto _ : state) {
    transfer = transfer_speed(a, b);
    gcm = gcm_speed();
    openssl = openssl_gcm_speed();
  }
  state.counters["transfer_MiBps"] = transfer;
  state.counters["aes128gcm_MiBps"] = gcm;
  state.counters["openssl_gcm_MiBps"] = openssl;
  common::bench::report(state, {common::bench::at_least("ratio", transfer / gcm, 0.5),
                                common::bench::at_least("ratio_to_openssl", transfer / openssl, 0.3)});
}

BENCHMARK(BM_TransferBetweenTwoCores)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

}  // namespace

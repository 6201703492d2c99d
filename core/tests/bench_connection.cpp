// A file-sized transfer between two established connection ends over
// loopback TCP (sender and receiver each on a thread of its own, as two
// cores would be) against mbedTLS AES-128-GCM sealing the same bytes in
// the same run. The aim: the transfer reaches at least half of the
// cipher's speed, so that encryption and not framing or copying limits it.
// Sealing and opening in one thread is the cipher work a transfer does when
// both ends share one machine: the transfer's speed against it shows what
// framing, copies and the socket cost.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include "common/bench/smoke.h"
#include "core/peers/conn_crypto.h"
#include "core/core.h"
#include "core/peers/handshake.h"
#include "core/base/hooks.h"
#include "core/base/ring_buffer.h"

namespace {

using namespace quon;

const std::size_t kTransfer = common::bench::sized(std::size_t{64} << 20, std::size_t{1} << 20);  // one file
constexpr std::size_t kMessage = std::size_t{1} << 20;    // what one frame carries

// {"pong": true, "data": <bytes>}: a message the receiver dispatches
// without further work, padded to kMessage bytes.
const std::vector<std::uint8_t>& message() {
  static const std::vector<std::uint8_t> m = [] {
    std::vector<std::uint8_t> v = {0xBF, 0x64, 'p', 'o', 'n', 'g', 0xF5, 0x64, 'd', 'a', 't', 'a', 0x5A};
    std::size_t data = kMessage - v.size() - 4 - 1;
    for (int shift = 24; shift >= 0; shift -= 8) v.push_back(static_cast<std::uint8_t>(data >> shift));
    v.resize(v.size() + data, 0x42);
    v.push_back(0xFF);
    return v;
  }();
  return m;
}

long fd_send(quon_connection_t* c, const std::uint8_t* bytes, std::size_t length) {
  int fd = static_cast<int>(reinterpret_cast<std::intptr_t>(c->send_arg));
  ssize_t n = ::send(fd, bytes, length, MSG_NOSIGNAL);
  if (n >= 0) return n;
  return errno == EAGAIN || errno == EWOULDBLOCK ? 0 : -1;
}

// A connected loopback TCP pair, both ends non-blocking.
void tcp_pair(int out[2]) {
  int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listener, 1) != 0 ||
      ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    std::abort();
  }
  out[0] = ::socket(AF_INET, SOCK_STREAM, 0);
  if (::connect(out[0], reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) std::abort();
  out[1] = ::accept4(listener, nullptr, nullptr, SOCK_NONBLOCK);
  ::close(listener);
  if (out[1] < 0) std::abort();
  ::fcntl(out[0], F_SETFL, O_NONBLOCK);
  // Room for a few frames in flight, as a real path's window gives.
  int room = 8 << 20;
  for (int i = 0; i < 2; ++i) {
    ::setsockopt(out[i], SOL_SOCKET, SO_SNDBUF, &room, sizeof room);
    ::setsockopt(out[i], SOL_SOCKET, SO_RCVBUF, &room, sizeof room);
  }
}

// Two ends of one established connection with matching keys.
struct Ends {
  quon_core_t* core;
  quon_connection_t* sender;
  quon_connection_t* receiver;
  int fds[2];

  Ends() {
    quon_platform_install_posix();
    core = static_cast<quon_core_t*>(std::calloc(1, sizeof(quon_core_t)));
    quon_core_base_init(core);
    sender = &core->connections[0];
    receiver = &core->connections[1];
    tcp_pair(fds);
    int n = 0;
    for (quon_connection_t* c : {sender, receiver}) {
      c->id = ++n;
      c->state = QUON_CONNECTION_CONNECTED;
      c->protocol_state = kQuonProtocolRunning;
      c->transport_state = QUON_TRANSPORT_STATE_HEADER;
      c->rx_storage = static_cast<std::uint8_t*>(quon_platform_malloc(kQuonConnectionRxSize));
      ring_buffer_init(&c->rx, c->rx_storage, kQuonConnectionRxSize);
      c->send = fd_send;
    }
    sender->send_arg = reinterpret_cast<void*>(static_cast<std::intptr_t>(fds[0]));
    receiver->send_arg = reinterpret_cast<void*>(static_cast<std::intptr_t>(fds[1]));
    std::memset(sender->tx_key, 7, 16);
    std::memset(receiver->rx_key, 7, 16);
    std::memset(sender->tx_nonce, 9, 12);
    std::memset(receiver->rx_nonce, 9, 12);
  }
  ~Ends() {
    ::close(fds[0]);
    ::close(fds[1]);
    quon_core_base_free(core);
    std::free(core);
  }
};

void send_file(Ends& e) {
  const auto& m = message();
  for (std::size_t sent = 0; sent < kTransfer;) {
    int rc = quon_core_send_message(e.core, e.sender, m.data(), m.size());
    if (rc == QUON_SEND_OK || rc == QUON_SEND_PARTIAL) {
      sent += m.size();
      continue;
    }
    if (rc != QUON_SEND_BUSY) std::abort();
    pollfd p{e.fds[0], POLLOUT, 0};
    ::poll(&p, 1, 1000);
    if (quon_connection_flush_out_buffer(e.core, e.sender) < 0) std::abort();
  }
  while (e.sender->out_data != nullptr) {
    pollfd p{e.fds[0], POLLOUT, 0};
    ::poll(&p, 1, 1000);
    if (quon_connection_flush_out_buffer(e.core, e.sender) < 0) std::abort();
  }
}

void receive_file(Ends& e, std::uint64_t until) {
  std::vector<std::uint8_t> buffer(std::size_t{1} << 20);
  while (e.receiver->bytes_in < until) {
    std::uint32_t room = ring_buffer_space(&e.receiver->rx);
    ssize_t n = ::recv(e.fds[1], buffer.data(), room < buffer.size() ? room : buffer.size(), 0);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      pollfd p{e.fds[1], POLLIN, 0};
      ::poll(&p, 1, 1000);
      continue;
    }
    if (n <= 0) std::abort();
    if (quon_core_feed(e.core, e.receiver, buffer.data(), static_cast<std::size_t>(n)) != 0) std::abort();
    quon_core_process_data(e.core, e.receiver);
    if (e.receiver->state != QUON_CONNECTION_CONNECTED) std::abort();
  }
  quon_core_process_data(e.core, e.receiver);
}

void BM_TransferBetweenTwoEnds(benchmark::State& state) {
  Ends e;
  const std::uint64_t frame = kQuonLongHeaderSize + message().size() + kQuonTagSize;
  const std::uint64_t frames = (kTransfer + message().size() - 1) / message().size();
  std::uint64_t until = 0;
  for (auto _ : state) {
    until += frames * frame;
    std::thread sender([&] { send_file(e); });
    receive_file(e, until);
    sender.join();
  }
  if (e.receiver->rx.length != 0) state.SkipWithError("bytes left unframed");
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * frames * message().size()));
}

// The cipher alone over the same messages: sealing each, and (`open`)
// opening it again, which is the cipher work one transfer costs when both
// ends share the machine's processors.
void cipher_only(benchmark::State& state, bool open) {
  const auto& m = message();
  std::vector<std::uint8_t> sealed(m.size());
  std::vector<std::uint8_t> opened(m.size());
  std::uint8_t key[16];
  std::uint8_t nonce[12];
  std::uint8_t tag[16];
  std::memset(key, 7, sizeof key);
  std::memset(nonce, 9, sizeof nonce);
  const std::size_t frames = (kTransfer + m.size() - 1) / m.size();
  for (auto _ : state) {
    for (std::size_t i = 0; i < frames; ++i) {
      if (quon_gcm_seal(key, nonce, m.data(), m.size(), sealed.data(), tag) != 0) std::abort();
      if (open && quon_gcm_open(key, nonce, sealed.data(), sealed.size(), tag, opened.data()) != 0) std::abort();
      quon_nonce_advance(nonce);
    }
    benchmark::DoNotOptimize(sealed.data());
    benchmark::DoNotOptimize(opened.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * frames * m.size()));
}

void BM_MbedtlsAes128GcmSeal(benchmark::State& state) { cipher_only(state, false); }
void BM_MbedtlsAes128GcmSealAndOpen(benchmark::State& state) { cipher_only(state, true); }

BENCHMARK(BM_MbedtlsAes128GcmSeal)->Unit(benchmark::kMillisecond)->MinTime(common::bench::min_time(2.0));
BENCHMARK(BM_MbedtlsAes128GcmSealAndOpen)->Unit(benchmark::kMillisecond)->MinTime(common::bench::min_time(2.0));
BENCHMARK(BM_TransferBetweenTwoEnds)->Unit(benchmark::kMillisecond)->MinTime(common::bench::min_time(2.0))->UseRealTime();

}  // namespace

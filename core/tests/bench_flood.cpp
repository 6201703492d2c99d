// A quon-core process on loopback while a stranger at 127.0.0.2 floods its
// node port, against the same core at rest, in the same run: the latency of
// host.get for the core's own app (median and 99th percentile) and the time
// a newcomer at 127.0.0.3 waits for the answer to its opener (the key
// exchange that starts its handshake). Three floods: openers asking for key
// exchanges as fast as the stranger can send them, one at a time or many
// at once, and connections kept open by a byte a second. Reported as ratios flood / rest (aim: at most 3).
#include <benchmark/benchmark.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "common/bench/aim.h"
#include "common/bench/smoke.h"
#include "core/tests/two_cores.h"

namespace {

using namespace quon::testing;
using Clock = std::chrono::steady_clock;

constexpr int kSamples = 300;
constexpr int kNewcomers = 20;

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

double percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  return v[static_cast<std::size_t>(p * static_cast<double>(v.size() - 1))];
}

// A TCP connection to the node port from 127.0.0.<last>; -1 on failure.
int connect_from(std::uint8_t last, int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in from{};
  from.sin_family = AF_INET;
  from.sin_addr.s_addr = htonl((127u << 24) | last);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  to.sin_port = htons(static_cast<std::uint16_t>(port));
  if (::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0 ||
      ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// A contact-type opener towards `luid` from a made-up identity.
std::vector<std::uint8_t> opener(const std::vector<std::uint8_t>& luid, std::uint8_t tag) {
  std::vector<std::uint8_t> o{'Q', '.', 0x13};
  o.insert(o.end(), luid.begin(), luid.end());
  o.insert(o.end(), 32, 0x0B);
  o.insert(o.end(), 32, tag);
  o.insert(o.end(), 32, static_cast<std::uint8_t>(tag ^ 0x5A));
  return o;
}

// Milliseconds from connecting to the first bytes of the answer, or a
// negative number when the core closed instead or nothing came in time.
double knock(std::uint8_t last, int port, const std::vector<std::uint8_t>& luid, std::uint8_t tag) {
  auto start = Clock::now();
  int fd = connect_from(last, port);
  if (fd < 0) return -1;
  std::vector<std::uint8_t> o = opener(luid, tag);
  double result = -1;
  if (::send(fd, o.data(), o.size(), MSG_NOSIGNAL) == static_cast<long>(o.size())) {
    pollfd p{fd, POLLIN, 0};
    std::uint8_t head[2];
    if (::poll(&p, 1, 120000) == 1 && ::recv(fd, head, sizeof head, 0) > 0) result = ms_since(start);
  }
  ::close(fd);
  return result;
}

std::vector<double> host_get_latencies(CoreNode& node) {
  std::vector<double> out;
  for (int i = 0; i < kSamples; ++i) {
    auto start = Clock::now();
    node.call("host.get", {});
    out.push_back(ms_since(start));
  }
  return out;
}

// Each newcomer from an address of its own (127.0.0.<first + i>); the
// waits of those answered, and how many were not.
std::vector<double> newcomer_waits(CoreNode& node, std::uint8_t first, int* unanswered) {
  std::vector<double> out;
  for (int i = 0; i < kNewcomers; ++i) {
    double wait = knock(static_cast<std::uint8_t>(first + i), node.port, node.uid, static_cast<std::uint8_t>(i));
    if (wait < 0) {
      ++*unanswered;
    } else {
      out.push_back(wait);
    }
  }
  if (out.empty()) out.push_back(0);
  return out;
}

struct Figures {
  std::vector<double> host_get;
  std::vector<double> newcomer;
  int unanswered = 0;
};

Figures measure(CoreNode& node, std::uint8_t first_newcomer) {
  Figures f;
  f.host_get = host_get_latencies(node);
  f.newcomer = newcomer_waits(node, first_newcomer, &f.unanswered);
  return f;
}

void report(benchmark::State& state, const Figures& rest, const Figures& flood) {
  const double p50 = percentile(flood.host_get, 0.5) / percentile(rest.host_get, 0.5);
  const double p99 = percentile(flood.host_get, 0.99) / percentile(rest.host_get, 0.99);
  const double newcomer = percentile(flood.newcomer, 0.5) / percentile(rest.newcomer, 0.5);
  state.counters["rest_host_get_p50_ms"] = percentile(rest.host_get, 0.5);
  state.counters["rest_host_get_p99_ms"] = percentile(rest.host_get, 0.99);
  state.counters["flood_host_get_p50_ms"] = percentile(flood.host_get, 0.5);
  state.counters["flood_host_get_p99_ms"] = percentile(flood.host_get, 0.99);
  state.counters["rest_host_get_max_ms"] = percentile(rest.host_get, 1.0);
  state.counters["flood_host_get_max_ms"] = percentile(flood.host_get, 1.0);
  state.counters["rest_newcomer_ms"] = percentile(rest.newcomer, 0.5);
  state.counters["flood_newcomer_ms"] = percentile(flood.newcomer, 0.5);
  state.counters["newcomers_unanswered"] = rest.unanswered + flood.unanswered;
  common::bench::report(state, {common::bench::at_most("host_get_p50_ratio", p50, 3.0),
                                common::bench::at_most("host_get_p99_ratio", p99, 3.0),
                                common::bench::at_most("newcomer_ratio", newcomer, 3.0)});
}

// Openers asking for key exchanges, one connection each, without pause
// (bounded by the time the measurement takes and a count).
void BM_KeyExchangeFlood(benchmark::State& state) {
  CoreNode node;
  std::string why;
  if (!node.start("flooded", 0x31, &why)) {
    state.SkipWithError(why.c_str());
    return;
  }
  for (auto _ : state) {
    Figures rest = measure(node, 10);
    std::atomic<bool> stop{false};
    std::thread stranger([&] {
      for (int i = 0; i < 20000 && !stop; ++i) knock(2, node.port, node.uid, static_cast<std::uint8_t>(i));
    });
    Figures flood = measure(node, 40);
    stop = true;
    stranger.join();
    report(state, rest, flood);
  }
}
BENCHMARK(BM_KeyExchangeFlood)->Unit(benchmark::kMillisecond)->Iterations(common::bench::iterations(1))->UseRealTime();

// Openers from 8 addresses of the stranger's, as many at once as each may
// hold unfinished, sent together so that one pass of the loop finds many
// key exchanges to make; then again once all were answered.
void BM_ParallelKeyExchangeFlood(benchmark::State& state) {
  CoreNode node;
  std::string why;
  if (!node.start("knocked", 0x33, &why)) {
    state.SkipWithError(why.c_str());
    return;
  }
  for (auto _ : state) {
    Figures rest = measure(node, 10);
    std::atomic<bool> stop{false};
    std::thread stranger([&] {
      for (int round = 0; round < 2000 && !stop; ++round) {
        std::vector<int> fds;
        for (std::uint8_t address = 100; address < 108; ++address) {
          for (int i = 0; i < 4; ++i) {
            int fd = connect_from(address, node.port);
            if (fd >= 0) fds.push_back(fd);
          }
        }
        for (std::size_t i = 0; i < fds.size(); ++i) {
          std::vector<std::uint8_t> o = opener(node.uid, static_cast<std::uint8_t>(round * 32 + i));
          (void)::send(fds[i], o.data(), o.size(), MSG_NOSIGNAL);
        }
        for (int fd : fds) {
          pollfd p{fd, POLLIN, 0};
          std::uint8_t head[2];
          if (::poll(&p, 1, 120000) == 1) (void)::recv(fd, head, sizeof head, 0);
          ::close(fd);
        }
      }
    });
    Figures flood = measure(node, 40);
    stop = true;
    stranger.join();
    report(state, rest, flood);
  }
}
BENCHMARK(BM_ParallelKeyExchangeFlood)->Unit(benchmark::kMillisecond)->Iterations(common::bench::iterations(1))->UseRealTime();

// Connections from the stranger kept open by a byte a second, as many as
// the core takes (bounded at the pool's size).
void BM_TrickleFlood(benchmark::State& state) {
  CoreNode node;
  std::string why;
  if (!node.start("trickled", 0x32, &why)) {
    state.SkipWithError(why.c_str());
    return;
  }
  for (auto _ : state) {
    Figures rest = measure(node, 10);
    std::vector<int> fds;
    for (int i = 0; i < 100; ++i) {
      int fd = connect_from(2, node.port);
      if (fd >= 0) fds.push_back(fd);
    }
    Figures flood;
    {
      Trickle stranger(fds);
      flood = measure(node, 40);
    }
    for (int fd : fds) ::close(fd);
    report(state, rest, flood);
  }
}
BENCHMARK(BM_TrickleFlood)->Unit(benchmark::kMillisecond)->Iterations(common::bench::iterations(1))->UseRealTime();

}  // namespace

BENCHMARK_MAIN();

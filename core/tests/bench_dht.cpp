// How DHT lookups grow with the network: the real DHT code over a simulated
// network with its own clock, at 100, 1,000 and 10,000 nodes, with 5 % of
// the nodes dropping every message once the tables are built.
//
// Each iteration is one lookup of a published mutable item by a random
// node. Counters: hops (the length of the chain of replies that led the
// searcher to the first node holding the item), the get_mutable queries
// and all messages the searcher sent until the search ended, the simulated
// seconds it took, the success rate, and hops and queries over log2(N),
// which should stay about flat as N grows.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <memory>
#include <set>

#include "common/bench/smoke.h"
#include "core/discovery/bencode.h"
#include "core/tests/dht_sim.h"

namespace {

using dht_sim::Bytes;

struct World {
  std::unique_ptr<dht_sim::Network> net;
  std::uint8_t target[32];
  Bytes blob;
  int publisher = 0;
  std::map<std::uint32_t, int> by_ip;
};

// The node at a compact address.
int node_at(const World& w, const std::uint8_t* ip) {
  std::uint32_t host = (std::uint32_t(ip[0]) << 24) | (std::uint32_t(ip[1]) << 16) | (std::uint32_t(ip[2]) << 8) | ip[3];
  auto it = w.by_ip.find(host);
  return it == w.by_ip.end() ? -1 : it->second;
}

World& world(int nodes) {
  static std::map<int, std::unique_ptr<World>> worlds;
  auto& slot = worlds[nodes];
  if (slot) return *slot;
  slot = std::make_unique<World>();
  World& w = *slot;
  w.net = std::make_unique<dht_sim::Network>(static_cast<std::uint64_t>(nodes));
  dht_sim::Network& net = *w.net;
  net.add();
  for (int i = 1; i < nodes; ++i) {
    net.add();
    net.join(i, static_cast<int>(net.random(static_cast<std::uint64_t>(i))));
  }
  net.run(300);
  for (int i = 0; i < nodes; ++i) w.by_ip[ntohl(net.node(i).address.sin_addr.s_addr)] = i;
  net.fill(w.target, 32);
  w.blob.assign(200, 'p');
  w.publisher = static_cast<int>(net.random(static_cast<std::uint64_t>(nodes)));
  quon::dht_put_mutable(net.node(w.publisher).dht, w.target, 1, w.blob.data(), w.blob.size(), nullptr, nullptr);
  net.run(120);
  // 5 % of the nodes go silent.
  int silent = nodes / 20;
  while (silent > 0) {
    int i = static_cast<int>(net.random(static_cast<std::uint64_t>(nodes)));
    if (i == w.publisher || net.node(i).drops) continue;
    net.node(i).drops = true;
    --silent;
  }
  return w;
}

void BM_DhtLookup(benchmark::State& state) {
  const int nodes = static_cast<int>(state.range(0));
  World& w = world(nodes);
  dht_sim::Network& net = *w.net;
  double hops_total = 0, messages_total = 0, queries_total = 0, seconds_total = 0, found = 0, lookups = 0;

  for (auto _ : state) {
    // A node's own copy would answer at once: each lookup starts from one
    // that holds none.
    int searcher = 0;
    std::uint64_t seq = 0;
    const std::uint8_t* held = nullptr;
    std::size_t held_length = 0;
    do {
      searcher = static_cast<int>(net.random(static_cast<std::uint64_t>(nodes)));
    } while (net.node(searcher).drops ||
             quon::dht_mutable_get(net.node(searcher).dht, w.target, &seq, &held, &held_length));
    std::map<int, int> depth;
    int hops = -1;
    std::uint64_t messages = 0;
    std::uint64_t queries = 0;
    net.observer = [&](const dht_sim::Datagram& d) {
      if (d.from == searcher) {
        ++messages;
        static const char kGet[] = "11:get_mutable";
        if (std::search(d.bytes.begin(), d.bytes.end(), kGet, kGet + sizeof kGet - 1) != d.bytes.end()) ++queries;
        if (!depth.count(d.to)) depth[d.to] = 1;
        return;
      }
      if (d.to != searcher) return;
      quon::bencode_value_t top, r, v;
      if (!quon::bencode_parse(d.bytes.data(), d.bytes.size(), &top) || !quon::bencode_dict_get(&top, "r", &r)) return;
      const int here = depth.count(d.from) ? depth[d.from] : 1;
      if (quon::bencode_dict_get(&r, "nodes", &v)) {
        for (std::size_t k = 0; k + 38 <= v.length; k += 38) {
          int n = node_at(w, v.data + k + 32);
          if (n >= 0 && !depth.count(n)) depth[n] = here + 1;
        }
      }
      if (hops < 0 && quon::bencode_dict_get(&r, "blob", &v)) hops = here;
    };
    net.events.clear();
    quon::dht_get_mutable(net.node(searcher).dht, w.target, AF_INET, &dht_sim::Network::on_event, &net.node(searcher));
    net.flush();
    bool done = false;
    int s = 0;
    for (; s < 600 && !done; ++s) {
      net.run(1);
      for (const auto& e : net.events) {
        if (e.node != searcher) continue;
        if (e.event == quon::DHT_EVENT_MUTABLE || e.event == quon::DHT_EVENT_SEARCH_DONE) done = true;
        if (e.event == quon::DHT_EVENT_MUTABLE && e.data == w.blob) found += 1;
      }
    }
    net.observer = nullptr;
    lookups += 1;
    seconds_total += s;
    queries_total += static_cast<double>(queries);
    messages_total += static_cast<double>(messages);
    if (hops > 0) hops_total += hops;
  }
  const double log_n = std::log2(static_cast<double>(nodes));
  state.counters["hops"] = found > 0 ? hops_total / found : 0;
  state.counters["messages"] = messages_total / lookups;
  state.counters["queries"] = queries_total / lookups;
  state.counters["sim_seconds"] = seconds_total / lookups;
  state.counters["success"] = found / lookups;
  state.counters["hops_per_log2N"] = found > 0 ? hops_total / found / log_n : 0;
  state.counters["queries_per_log2N"] = queries_total / lookups / log_n;
}

// A smoke run leaves out the largest network: building it is most of the
// run's time, and the smaller two run the same code.
void network_sizes(benchmark::internal::Benchmark* b) {
  for (int nodes : {100, 1000, 10000}) {
    if (nodes <= common::bench::sized(10000, 1000)) b->Arg(nodes);
  }
}

BENCHMARK(BM_DhtLookup)->Apply(network_sizes)->Iterations(common::bench::iterations(40))->Unit(benchmark::kMillisecond);

}  // namespace

// Many DHT nodes in one process over a simulated network with its own
// clock: every datagram goes through a queue, is counted, and may be
// dropped by its receiver. Nothing reaches a real socket. Used by the DHT
// tests and its scaling benchmark.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstdint>
#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "core/discovery/dht.h"
#include "core/discovery/dht_presence.h"

namespace dht_sim {

using Bytes = std::vector<std::uint8_t>;

struct Datagram {
  int from;
  int to;
  Bytes bytes;
};

struct Event {
  int node;
  int event;
  Bytes target;
  Bytes data;
};

class Network;

struct Node {
  Network* net = nullptr;
  int index = 0;
  quon::dht_t* dht = nullptr;
  sockaddr_in address{};
  bool drops = false;          // receives nothing
  std::int64_t wake = 0;       // when dht_periodic is due
  std::vector<std::string> log;
  bool keep_log = false;
};

class Network {
 public:
  explicit Network(std::uint64_t seed) : rng_(seed) {}
  ~Network() {
    for (Node* n : nodes_) {
      quon::dht_free(n->dht);
      delete n;
    }
  }
  Network(const Network&) = delete;
  Network& operator=(const Network&) = delete;

  // Called for each mutable item a node is about to keep; null accepts all.
  std::function<bool(int node, const std::uint8_t* target, std::uint64_t seq, const std::uint8_t* blob,
                     std::size_t length)>
      validator;
  // Sees every datagram before it is delivered (or dropped).
  std::function<void(const Datagram&)> observer;

  std::int64_t now = 1'000'000;
  std::uint64_t sent = 0;
  std::uint64_t dropped = 0;
  std::vector<Event> events;

  // A node with a random id (or the given one) at a fresh address.
  int add(const std::uint8_t* id = nullptr, bool keep_log = false) {
    auto* n = new Node;
    n->net = this;
    n->index = static_cast<int>(nodes_.size());
    n->keep_log = keep_log;
    n->address.sin_family = AF_INET;
    // 100.64.0.0/10: addresses that exist only inside this simulation (the
    // DHT refuses loopback ones), each node in a /24 of its own as on the
    // open network: room for 16383 nodes.
    std::uint32_t ip = (100u << 24) | (64u << 16) | (static_cast<std::uint32_t>(n->index + 1) << 8) | 1u;
    n->address.sin_addr.s_addr = htonl(ip);
    n->address.sin_port = htons(6881);
    std::uint8_t random_id[32];
    if (id == nullptr) {
      fill(random_id, sizeof random_id);
      id = random_id;
    }
    quon::dht_hooks_t hooks{};
    hooks.sendto = &Network::hook_sendto;
    hooks.hash = quon::quon_dht_hash;
    hooks.random_bytes = &Network::hook_random;
    hooks.now = &Network::hook_now;
    hooks.mutable_valid = &Network::hook_valid;
    hooks.log = &Network::hook_log;
    hooks.user = n;
    static const std::uint8_t version[4] = {'Q', 'U', 0, 0};
    n->dht = quon::dht_init(&hooks, true, false, id, version);
    n->wake = now;
    nodes_.push_back(n);
    by_ip_[ip] = n->index;
    return n->index;
  }

  Node& node(int i) { return *nodes_[i]; }
  int size() const { return static_cast<int>(nodes_.size()); }

  // Delivers queued datagrams (and what they cause) until none is left.
  void flush() {
    while (!queue_.empty()) {
      Datagram d = std::move(queue_.front());
      queue_.pop_front();
      if (observer) observer(d);
      Node& to = *nodes_[d.to];
      if (to.drops) {
        ++dropped;
        continue;
      }
      d.bytes.push_back(0);  // the DHT expects a terminating zero
      std::int64_t sleep = 0;
      quon::dht_periodic(to.dht, d.bytes.data(), d.bytes.size() - 1,
                         reinterpret_cast<const sockaddr*>(&nodes_[d.from]->address), sizeof(sockaddr_in), &sleep,
                         &Network::on_event, &to);
      to.wake = std::min(to.wake, now + sleep);
    }
  }

  // Runs the due timers of every node, second by second, for `seconds`.
  void run(std::int64_t seconds) {
    for (std::int64_t s = 0; s < seconds; ++s) {
      ++now;
      tick();
    }
  }

  // One second's timers at the current time, then the traffic they caused.
  void tick() {
    for (Node* n : nodes_) {
      if (n->wake > now) continue;
      std::int64_t sleep = 0;
      quon::dht_periodic(n->dht, nullptr, 0, nullptr, 0, &sleep, &Network::on_event, n);
      n->wake = now + sleep;
      flush();
    }
    flush();
  }

  // Joins a node through another: a ping, then a search for its own id.
  void join(int i, int via) {
    quon::dht_ping_node(nodes_[i]->dht, reinterpret_cast<const sockaddr*>(&nodes_[via]->address),
                        sizeof(sockaddr_in));
    flush();
    quon::dht_search(nodes_[i]->dht, quon::dht_id(nodes_[i]->dht), 0, AF_INET, &Network::on_event, nodes_[i]);
    flush();
  }

  void fill(void* out, std::size_t length) {
    auto* p = static_cast<std::uint8_t*>(out);
    for (std::size_t i = 0; i < length; ++i) p[i] = static_cast<std::uint8_t>(rng_());
  }
  std::uint64_t random(std::uint64_t n) { return n == 0 ? 0 : rng_() % n; }

  static void on_event(void* closure, int event, const std::uint8_t target[32], const void* data,
                       std::size_t length) {
    auto* n = static_cast<Node*>(closure);
    const auto* p = static_cast<const std::uint8_t*>(data);
    n->net->events.push_back(Event{n->index, event, Bytes(target, target + 32),
                                   p != nullptr ? Bytes(p, p + length) : Bytes{}});
  }

 private:
  static int hook_sendto(void* user, const void* bytes, std::size_t length, const sockaddr* to, socklen_t) {
    auto* n = static_cast<Node*>(user);
    Network* net = n->net;
    const auto* sin = reinterpret_cast<const sockaddr_in*>(to);
    auto it = net->by_ip_.find(ntohl(sin->sin_addr.s_addr));
    ++net->sent;
    if (it == net->by_ip_.end()) return static_cast<int>(length);  // nobody there
    const auto* p = static_cast<const std::uint8_t*>(bytes);
    net->queue_.push_back(Datagram{n->index, it->second, Bytes(p, p + length)});
    return static_cast<int>(length);
  }
  static void hook_random(void* user, void* out, std::size_t length) {
    static_cast<Node*>(user)->net->fill(out, length);
  }
  static std::int64_t hook_now(void* user) { return static_cast<Node*>(user)->net->now; }
  static bool hook_valid(void* user, const std::uint8_t* target, std::uint64_t seq, const std::uint8_t* blob,
                         std::size_t length) {
    auto* n = static_cast<Node*>(user);
    return !n->net->validator || n->net->validator(n->index, target, seq, blob, length);
  }
  static void hook_log(void* user, const char* line) {
    auto* n = static_cast<Node*>(user);
    if (n->keep_log) n->log.emplace_back(line);
  }

  std::mt19937_64 rng_;
  std::vector<Node*> nodes_;
  std::map<std::uint32_t, int> by_ip_;
  std::deque<Datagram> queue_;
};

}  // namespace dht_sim

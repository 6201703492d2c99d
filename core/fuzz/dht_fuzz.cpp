// DHT datagrams from anyone: the strict bencode reader agrees with itself
// (an item it parses whole is exactly as long as it measures), and a node
// survives any run of datagrams. The input is cut at each 0xFF byte into
// datagrams from alternating senders; the node answers into the void, and
// its clock moves a minute per datagram so that timers, searches and
// expiry run too.
#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstring>
#include <vector>

#include "common/fuzz/fuzz.h"
#include "core/discovery/bencode.h"
#include "core/discovery/dht.h"
#include "core/discovery/dht_presence.h"

using namespace quon;

namespace {

std::int64_t g_now;
std::uint32_t g_random;

int drop(void*, const void*, std::size_t length, const sockaddr*, socklen_t) { return static_cast<int>(length); }

void random_bytes(void*, void* out, std::size_t n) {
  auto* p = static_cast<std::uint8_t*>(out);
  for (std::size_t i = 0; i < n; ++i) p[i] = static_cast<std::uint8_t>((g_random = g_random * 1103515245u + 12345u) >> 16);
}

std::int64_t now(void*) { return g_now; }

void check_bencode(const std::uint8_t* p, std::size_t n) {
  bencode_value_t v;
  const bool whole = bencode_parse(p, n, &v);
  FUZZ_CHECK(whole == (n > 0 && bencode_item_size(p, n) == n));
  if (!whole || (v.kind != BENCODE_DICT && v.kind != BENCODE_LIST)) return;
  // Walking the container stays inside it.
  std::size_t position = 0;
  bencode_value_t item;
  while (bencode_next(&v, &position, &item)) {
    FUZZ_CHECK(item.data >= p && item.data + item.length <= p + n);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  g_now = 1'000'000;
  g_random = 1;
  dht_hooks_t hooks{};
  hooks.sendto = drop;
  hooks.hash = quon_dht_hash;
  hooks.random_bytes = random_bytes;
  hooks.now = now;
  std::uint8_t id[32];
  std::memset(id, 0x11, 32);
  const std::uint8_t version[4] = {'Q', 'U', 0, 0};
  dht_t* dht = dht_init(&hooks, true, false, id, version);
  FUZZ_CHECK(dht != nullptr);

  sockaddr_in from[2] = {};
  for (int i = 0; i < 2; ++i) {
    from[i].sin_family = AF_INET;
    from[i].sin_addr.s_addr = htonl((100u << 24) | (64u << 16) | static_cast<std::uint32_t>(i + 1));
    from[i].sin_port = htons(6881);
  }
  // One search of each kind, so that replies find something to feed.
  std::uint8_t target[32];
  std::memset(target, 0x22, 32);
  const std::uint8_t blob[1] = {'x'};
  dht_put_mutable(dht, target, 1, blob, 1, nullptr, nullptr);
  dht_search(dht, target, 6881, AF_INET, nullptr, nullptr);

  std::size_t start = 0;
  int turn = 0;
  for (std::size_t i = 0; i <= size; ++i) {
    if (i < size && data[i] != 0xFF) continue;
    std::vector<std::uint8_t> datagram(data + start, data + i);
    check_bencode(datagram.data(), datagram.size());
    datagram.push_back(0);
    std::int64_t sleep = 0;
    dht_periodic(dht, datagram.data(), datagram.size() - 1, reinterpret_cast<const sockaddr*>(&from[turn]),
                 sizeof from[turn], &sleep, nullptr, nullptr);
    g_now += 60;
    turn ^= 1;
    start = i + 1;
  }
  dht_free(dht);
  return 0;
}

// The DHT: its bencode reader, the exact bytes of its messages, the routing
// table's splits, tokens, storage limits, the blacklist and rate limit, and
// many nodes finding a mutable item over a simulated network.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "core/discovery/bencode.h"
#include "core/discovery/dht.h"
#include "core/discovery/dht_presence.h"
#include "core/tests/dht_sim.h"

namespace {

using namespace quon;
using Bytes = std::vector<std::uint8_t>;

std::string S(const Bytes& b) { return std::string(b.begin(), b.end()); }
std::string fill(char c, std::size_t n) { return std::string(n, c); }
std::string str(const std::string& s) { return std::to_string(s.size()) + ":" + s; }

// ---- Bencode ---------------------------------------------------------------------

TEST(Bencode, ParsesOnlyOneWholeWellFormedItem) {
  struct Case {
    const char* name;
    std::string text;
    bool ok;
  };
  const std::vector<Case> cases = {
      {"dictionary", "d1:ai1e1:bl1:xee", true},
      {"negative integer", "i-42e", true},
      {"empty string", "0:", true},
      {"unterminated dictionary", "d1:ai1e", false},
      {"bytes after the item", "d1:ai1eex", false},
      {"string past the end", "d1:a5:abce", false},
      {"integer key", "di1e1:ae", false},
      {"key without value", "d1:ae", false},
      {"leading zero", "i01e", false},
      {"minus zero", "i-0e", false},
      {"empty integer", "ie", false},
      {"string length with leading zero", "03:abc", false},
      {"eight levels", std::string(8, 'l') + std::string(8, 'e'), true},
      {"nine levels", std::string(9, 'l') + std::string(9, 'e'), false},
      {"empty input", "", false},
  };
  for (const Case& c : cases) {
    bencode_value_t v;
    EXPECT_EQ(bencode_parse(reinterpret_cast<const std::uint8_t*>(c.text.data()), c.text.size(), &v), c.ok)
        << c.name;
  }
}

TEST(Bencode, FindsKeysOnlyWhereTheyStand) {
  // "2:id" inside a string value is data, not a key.
  const std::string text = "d1:a" + str("2:id32:" + fill('x', 32)) + "1:y1:qe";
  bencode_value_t top;
  ASSERT_TRUE(bencode_parse(reinterpret_cast<const std::uint8_t*>(text.data()), text.size(), &top));
  bencode_value_t v;
  EXPECT_FALSE(bencode_dict_get(&top, "id", &v));
  ASSERT_TRUE(bencode_dict_get(&top, "y", &v));
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(v.data), v.length), "q");
}

// ---- One node with fixed randomness and a captured output -------------------------

class Probe {
 public:
  explicit Probe(std::uint8_t id_byte = 0x11) {
    std::memset(id, id_byte, 32);
    dht_hooks_t hooks{};
    hooks.sendto = [](void* user, const void* bytes, std::size_t length, const sockaddr* to, socklen_t) {
      auto* self = static_cast<Probe*>(user);
      const auto* p = static_cast<const std::uint8_t*>(bytes);
      self->sent.push_back(Bytes(p, p + length));
      self->sent_to.push_back(*reinterpret_cast<const sockaddr_in*>(to));
      return static_cast<int>(length);
    };
    hooks.hash = quon_dht_hash;
    hooks.random_bytes = [](void* user, void* out, std::size_t n) {
      std::memset(out, static_cast<Probe*>(user)->random_byte, n);
    };
    hooks.now = [](void* user) { return static_cast<Probe*>(user)->now; };
    hooks.log = [](void* user, const char* line) { static_cast<Probe*>(user)->log.emplace_back(line); };
    hooks.user = this;
    static const std::uint8_t version[4] = {'Q', 'U', 0, 0};
    dht = dht_init(&hooks, true, false, id, version);
    // The first table maintenance is due within 2 s; with an empty table it
    // sends nothing and is not due again for a minute or more.
    now += 2;
    tick();
  }
  ~Probe() { dht_free(dht); }

  // Delivers a datagram from `from`; what the node sent in answer.
  std::vector<Bytes> feed(const std::string& datagram, const sockaddr_in& from) {
    sent.clear();
    std::string terminated = datagram + '\0';
    std::int64_t sleep = 0;
    dht_periodic(dht, terminated.data(), datagram.size(), reinterpret_cast<const sockaddr*>(&from), sizeof from,
                 &sleep, nullptr, nullptr);
    return sent;
  }
  void tick() {
    std::int64_t sleep = 0;
    dht_periodic(dht, nullptr, 0, nullptr, 0, &sleep, nullptr, nullptr);
  }
  bool logged(const std::string& line) const { return std::find(log.begin(), log.end(), line) != log.end(); }

  // The token this node hands to `from` while its secret is the first one.
  static std::string token_for(const sockaddr_in& from) {
    std::uint8_t secret[8];
    std::memset(secret, 0x5A, 8);
    std::uint8_t d[8];
    quon_dht_hash(nullptr, d, 8, secret, 8, &from.sin_addr, 4, &from.sin_port, 2);
    return std::string(reinterpret_cast<const char*>(d), 8);
  }

  std::uint8_t id[32];
  std::uint8_t random_byte = 0x5A;
  dht_t* dht = nullptr;
  std::int64_t now = 5000;
  std::vector<Bytes> sent;
  std::vector<sockaddr_in> sent_to;
  std::vector<std::string> log;
};

// Inside 100.64.0.0/10, where nothing real answers: each `host` in a /24
// of its own, and `peer_in` an address among others of one /24.
sockaddr_in peer_in(std::uint32_t network, std::uint8_t host, std::uint16_t port = 6881) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl((100u << 24) | (64u << 16) | (network << 8) | host);
  a.sin_port = htons(port);
  return a;
}

sockaddr_in peer(std::uint32_t host = 9, std::uint16_t port = 6881) { return peer_in(host, 1, port); }

const std::string kMe = fill('\x11', 32);
const std::string kPeer = fill('\x22', 32);
const std::string kVersion = std::string("1:v4:QU\0\0", 9);

std::string query(const std::string& args, const std::string& method, const std::string& tid = "aa") {
  return "d1:ad" + args + "e1:q" + str(method) + "1:t" + str(tid) + "1:y1:qe";
}

std::string reply(const std::string& values, const std::string& tid) {
  return "d1:rd" + values + "e1:t" + str(tid) + "1:y1:re";
}

// ---- Message bytes ------------------------------------------------------------------

TEST(DhtMessages, PingQueryAndReplyAreByteExact) {
  Probe p;
  sockaddr_in to = peer();
  ASSERT_EQ(dht_ping_node(p.dht, reinterpret_cast<const sockaddr*>(&to), sizeof to), 0);
  ASSERT_EQ(p.sent.size(), 1u);
  EXPECT_EQ(S(p.sent[0]), "d1:ad2:id32:" + kMe + "e1:q4:ping1:t4:pn" + std::string(2, '\0') + kVersion + "1:y1:qe");

  auto out = p.feed(query("2:id32:" + kPeer, "ping", "xy"), peer());
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(S(out[0]), "d1:rd2:id32:" + kMe + "e1:t2:xy" + kVersion + "1:y1:re");
}

TEST(DhtMessages, GetMutableReplyAndErrorsAreByteExact) {
  Probe p;
  const Bytes blob = {'h', 'e', 'l', 'l', 'o'};
  const std::string target = fill('\x33', 32);
  ASSERT_GE(dht_put_mutable(p.dht, reinterpret_cast<const std::uint8_t*>(target.data()), 7, blob.data(), blob.size(),
                            nullptr, nullptr),
            0);
  auto out = p.feed(query("2:id32:" + kPeer + "6:target32:" + target, "get_mutable"), peer());
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(S(out[0]), "d1:rd4:blob5:hello2:id32:" + kMe + "3:seqi7e5:token8:" + Probe::token_for(peer()) +
                           "e1:t2:aa" + kVersion + "1:y1:re");

  out = p.feed(query("4:blob1:x2:id32:" + kPeer + "3:seqi9e6:target32:" + target + "5:token8:" + fill('t', 8),
                     "put_mutable"),
               peer());
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(S(out[0]), "d1:eli203e28:Put_mutable with wrong tokene1:t2:aa" + kVersion + "1:y1:ee");
}

TEST(DhtMessages, SearchQueriesCarryTheSearchNumberLowByteFirst) {
  Probe p;
  // One good node to ask.
  p.feed(reply("2:id32:" + kPeer, std::string("pn\0\0", 4)), peer());
  const std::string target = fill('\x44', 32);
  p.sent.clear();
  ASSERT_EQ(dht_get_mutable(p.dht, reinterpret_cast<const std::uint8_t*>(target.data()), AF_INET, nullptr, nullptr), 1);
  ASSERT_EQ(p.sent.size(), 1u);
  // The first search number is the random draw: 0x5A5A.
  EXPECT_EQ(S(p.sent[0]), "d1:ad2:id32:" + kMe + "6:target32:" + target + "e1:q11:get_mutable1:t4:gmZZ" + kVersion +
                              "1:y1:qe");

  // Its reply with a token leads to put_mutable of a pending put.
  const Bytes blob = {'v'};
  p.sent.clear();
  dht_put_mutable(p.dht, reinterpret_cast<const std::uint8_t*>(target.data()), 3, blob.data(), 1, nullptr, nullptr);
  p.feed(reply("2:id32:" + kPeer + "5:token3:tok", "gmZZ"), peer());
  p.now += 20;
  p.sent.clear();
  p.tick();
  ASSERT_EQ(p.sent.size(), 1u);
  EXPECT_EQ(S(p.sent[0]), "d1:ad4:blob1:v2:id32:" + kMe + "3:seqi3e6:target32:" + target +
                              "5:token3:toke1:q11:put_mutable1:t4:pmZZ" + kVersion + "1:y1:qe");
}

// ---- Storage, tokens, limits ----------------------------------------------------------

std::string put(const std::string& target, std::uint64_t seq, const std::string& blob, const std::string& token) {
  return query("4:blob" + str(blob) + "2:id32:" + kPeer + "3:seqi" + std::to_string(seq) + "e6:target32:" + target +
                   "5:token" + str(token),
               "put_mutable");
}

bool is_error(const Bytes& b, const std::string& text) { return S(b).find("e" + str(text) + "e") != std::string::npos; }

TEST(DhtStorage, PutMutableKeepsBlobsOfOneTo1152Bytes) {
  Probe p;
  const std::string target = fill('\x55', 32);
  const std::string token = Probe::token_for(peer());
  struct Case {
    const char* name;
    std::size_t size;
    bool stored;
  };
  std::uint64_t seq = 1;
  for (const Case& c : {Case{"largest", 1152, true}, Case{"one too many", 1153, false}, Case{"empty", 0, false}}) {
    auto out = p.feed(put(target, ++seq, fill('b', c.size), token), peer());
    ASSERT_EQ(out.size(), 1u) << c.name;
    EXPECT_EQ(is_error(out[0], "Put_mutable with invalid blob size"), !c.stored) << c.name;
  }
  std::uint64_t got = 0;
  const std::uint8_t* blob = nullptr;
  std::size_t length = 0;
  ASSERT_TRUE(dht_mutable_get(p.dht, reinterpret_cast<const std::uint8_t*>(target.data()), &got, &blob, &length));
  EXPECT_EQ(length, 1152u);
  // The local call has the same limits.
  const Bytes big(1153, 1);
  EXPECT_EQ(dht_put_mutable(p.dht, reinterpret_cast<const std::uint8_t*>(target.data()), 99, big.data(), big.size(),
                            nullptr, nullptr),
            -1);
}

TEST(DhtStorage, AnEqualSequenceNumberIsAnsweredButNotStored) {
  Probe p;
  const std::string target = fill('\x56', 32);
  const std::string token = Probe::token_for(peer());
  ASSERT_EQ(p.feed(put(target, 7, "first", token), peer()).size(), 1u);
  auto out = p.feed(put(target, 7, "second", token), peer());
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(S(out[0]).substr(0, 5), "d1:rd");
  EXPECT_TRUE(p.logged("Mutable item rejected: seq 7 <= 7"));
  std::uint64_t seq = 0;
  const std::uint8_t* blob = nullptr;
  std::size_t length = 0;
  ASSERT_TRUE(dht_mutable_get(p.dht, reinterpret_cast<const std::uint8_t*>(target.data()), &seq, &blob, &length));
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(blob), length), "first");
}

TEST(DhtStorage, ATokenOutlivesOneSecretRotationButNotTwo) {
  Probe p;
  const std::string target = fill('\x57', 32);
  const std::string token = Probe::token_for(peer());
  // Each periodic call rotates at most once, and a rotation is never more
  // than 2699 s away.
  p.random_byte = 0x01;
  p.now += 2699;
  p.tick();
  auto out = p.feed(put(target, 1, "x", token), peer());
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(S(out[0]).substr(0, 5), "d1:rd");
  p.random_byte = 0x02;
  p.now += 2699;
  p.tick();
  out = p.feed(put(target, 2, "y", token), peer());
  ASSERT_EQ(out.size(), 1u);
  EXPECT_TRUE(is_error(out[0], "Put_mutable with wrong token"));
}

TEST(DhtStorage, QueriesWithoutTheirKeyGetTheirErrors) {
  Probe p;
  const std::string token = Probe::token_for(peer());
  struct Case {
    std::string datagram;
    const char* error;
  };
  const std::vector<Case> cases = {
      {query("2:id32:" + kPeer, "get_peers"), "Get_peers with no info_hash"},
      {query("2:id32:" + kPeer, "announce_peer"), "Announce_peer with no info_hash"},
      {query("2:id32:" + kPeer + "9:info_hash32:" + fill('h', 32) + "4:porti1e5:token1:x", "announce_peer"),
       "Announce_peer with wrong token"},
      {query("2:id32:" + kPeer + "9:info_hash32:" + fill('h', 32) + "5:token8:" + token, "announce_peer"),
       "Announce_peer with forbidden port number"},
      {query("2:id32:" + kPeer, "get_mutable"), "Get_mutable with no target"},
      {query("2:id32:" + kPeer + "3:seqi1e", "put_mutable"), "Put_mutable with no target"},
      {query("2:id32:" + kPeer + "6:target32:" + fill('t', 32), "put_mutable"), "Put_mutable with no seq"},
  };
  for (const Case& c : cases) {
    auto out = p.feed(c.datagram, peer());
    ASSERT_EQ(out.size(), 1u) << c.error;
    EXPECT_TRUE(is_error(out[0], c.error)) << c.error << ": " << S(out[0]);
  }
  // announce_peer with implied_port takes the sender's port, and get_peers
  // then hands it out.
  auto out = p.feed(query("2:id32:" + kPeer + "12:implied_porti1e9:info_hash32:" + fill('h', 32) + "5:token8:" + token,
                          "announce_peer"),
                    peer());
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(S(out[0]).substr(0, 5), "d1:rd");
  out = p.feed(query("2:id32:" + kPeer + "9:info_hash32:" + fill('h', 32), "get_peers"), peer(10));
  ASSERT_EQ(out.size(), 1u);
  sockaddr_in a = peer();
  std::string compact(reinterpret_cast<const char*>(&a.sin_addr), 4);
  compact += std::string(reinterpret_cast<const char*>(&a.sin_port), 2);
  EXPECT_NE(S(out[0]).find("6:valuesl6:" + compact + "e"), std::string::npos);
}

// ---- Who is listened to ------------------------------------------------------------------

TEST(DhtSources, LoopbackPortZeroAndSelfAreIgnored) {
  Probe p;
  const std::string ping = query("2:id32:" + kPeer, "ping");
  sockaddr_in loopback = peer();
  loopback.sin_addr.s_addr = htonl(0x7F000001);
  EXPECT_TRUE(p.feed(ping, loopback).empty());
  EXPECT_TRUE(p.feed(ping, peer(9, 0)).empty());
  EXPECT_TRUE(p.feed(query("2:id32:" + kMe, "ping"), peer()).empty());
  EXPECT_TRUE(p.logged("Received message from self."));
  EXPECT_EQ(p.feed(ping, peer()).size(), 1u);
}

TEST(DhtSources, BrokenRepliesBlacklistTheirSender) {
  Probe p;
  const std::string ping = query("2:id32:" + kPeer, "ping");
  // A three-byte transaction id.
  p.feed(reply("2:id32:" + kPeer, "pn0"), peer(1));
  EXPECT_TRUE(p.feed(ping, peer(1)).empty());
  // A node list of 39 bytes.
  p.feed(reply("2:id32:" + kPeer + "5:nodes39:" + fill('n', 39), std::string("fn\0\0", 4)), peer(2));
  EXPECT_TRUE(p.logged("Unexpected length for node info!"));
  EXPECT_TRUE(p.feed(ping, peer(2)).empty());
  // Ten entries: the eleventh evicts the first.
  for (std::uint32_t h = 3; h <= 11; ++h) p.feed(reply("2:id32:" + kPeer, "x"), peer(h));
  EXPECT_TRUE(p.feed(ping, peer(11)).empty());
  EXPECT_TRUE(p.feed(ping, peer(2)).empty());
  EXPECT_EQ(p.feed(ping, peer(1)).size(), 1u);
}

TEST(DhtSources, QueriesBeyondTheRateLimitAreDropped) {
  Probe p;
  const std::string ping = query("2:id32:" + kPeer, "ping");
  // 400 at first, then 100 for each second since the start; the first
  // refused query empties the bucket in this second. The queries come from
  // many addresses, each well within its own share.
  std::uint32_t n = 0;
  auto from_many = [&] { return peer(1 + n++ % 200); };
  int answered = 0;
  while (answered < 1000 && p.feed(ping, from_many()).size() == 1) ++answered;
  EXPECT_EQ(answered, 400 + 2 * 100);
  EXPECT_TRUE(p.logged("Dropping request due to rate limiting."));
  EXPECT_TRUE(p.feed(ping, from_many()).empty());
  p.now += 1;
  answered = 0;
  for (int i = 0; i < 101; ++i) answered += static_cast<int>(p.feed(ping, from_many()).size());
  EXPECT_EQ(answered, 100);
}

// One address, or many addresses of one network, flooding pings use up
// their own share only: another network is answered throughout, and the
// flooder gets a few a second again.
TEST(DhtSources, OneAddressOrNetworkFloodingLeavesAnswersForOthers) {
  struct Case {
    const char* name;
    std::function<sockaddr_in(int)> flooder;  // the address of the i-th ping
    int burst;
    int per_second;
    const char* line;
  };
  const Case cases[] = {
      {"one address", [](int) { return peer(7); }, 100, 25, "Dropping request: its address has used its share."},
      // 100 addresses of one /24, each far within its own share.
      {"one network", [](int i) { return peer_in(7, static_cast<std::uint8_t>(1 + i % 100)); }, 200, 50,
       "Dropping request: its network has used its share."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Probe p;
    const std::string ping = query("2:id32:" + kPeer, "ping");
    int flood_answered = 0;
    int other_answered = 0;
    for (int i = 0; i < 3000; ++i) {
      flood_answered += static_cast<int>(p.feed(ping, c.flooder(i)).size());
      if (i % 100 == 0) other_answered += static_cast<int>(p.feed(ping, peer(8)).size());
    }
    EXPECT_EQ(flood_answered, c.burst);
    EXPECT_EQ(other_answered, 30);
    EXPECT_TRUE(p.logged(c.line));
    p.now += 1;
    flood_answered = 0;
    for (int i = 0; i < 100; ++i) flood_answered += static_cast<int>(p.feed(ping, c.flooder(i)).size());
    EXPECT_EQ(flood_answered, c.per_second);
  }
}

TEST(DhtMessages, UnparseableDatagramsAreLoggedAndDropped) {
  Probe p;
  for (const std::string& d : {std::string("d1:ad2:id32:") + kPeer, std::string("d1:y1:ee"),
                               query("2:id32:" + kPeer, "no_such_method")}) {
    EXPECT_TRUE(p.feed(d, peer()).empty());
  }
  EXPECT_EQ(std::count_if(p.log.begin(), p.log.end(),
                          [](const std::string& l) { return l.rfind("Unparseable message: ", 0) == 0; }),
            3);
}

// ---- Routing table ------------------------------------------------------------------------

// Makes `id` known as a good node (it answered a ping).
void good_node(Probe& p, const std::string& id, std::uint32_t host) {
  p.feed(reply("2:id32:" + id, std::string("pn\0\0", 4)), peer(host));
}

std::string id_with_first(std::uint8_t first, std::uint32_t n) {
  std::string id = fill('\0', 32);
  id[0] = static_cast<char>(first);
  std::memcpy(&id[28], &n, 4);
  return id;
}

// Each bucket as "first byte of its range:nodes/capacity".
std::string buckets(const Probe& p) {
  std::string out;
  dht_bucket_info_t b;
  for (int i = 0; dht_bucket_get(p.dht, AF_INET, i, &b); ++i) {
    char text[32];
    std::snprintf(text, sizeof text, "%s%02x:%d/%d%s", i == 0 ? "" : " ", b.first[0], b.count, b.capacity,
                  b.has_cached ? "+cached" : "");
    out += text;
  }
  return out;
}

TEST(DhtRoutingTable, TheFirstBucketTakes128NodesThenSplitsTowardsOwnId) {
  Probe p;  // id 0x11..: in the lower half of the id space
  for (std::uint32_t n = 0; n < 128; ++n) good_node(p, id_with_first(0x80 | (n % 0x7F), n), 1000 + n);
  EXPECT_EQ(buckets(p), "00:128/128");

  // A 129th node splits the bucket: the upper half keeps the capacity, the
  // half holding this node's id gets half of it.
  good_node(p, id_with_first(0x20, 500), 2000);
  EXPECT_EQ(buckets(p), "00:1/64 80:128/128");

  // The full upper half does not cover this node: a newcomer is only cached.
  good_node(p, id_with_first(0xC0, 501), 2001);
  EXPECT_EQ(buckets(p), "00:1/64 80:128/128+cached");

  // The own half splits again as it fills: 64, then 32 for the part with
  // this node's id.
  for (std::uint32_t n = 0; n < 63; ++n) good_node(p, id_with_first(0x40 | (n % 0x3F), 600 + n), 3000 + n);
  EXPECT_EQ(buckets(p), "00:64/64 80:128/128+cached");
  good_node(p, id_with_first(0x01, 700), 4000);
  EXPECT_EQ(buckets(p), "00:2/32 40:63/64 80:128/128+cached");
}

int table_size(const Probe& p) {
  int n = 0;
  dht_bucket_info_t b;
  for (int i = 0; dht_bucket_get(p.dht, AF_INET, i, &b); ++i) n += b.count;
  return n;
}

// Node ids are free to make, and so are addresses within one's network:
// one address, or one /24, holds only a few entries of the routing table
// however many ids it shows, on any port; another network still gets in.
TEST(DhtRoutingTable, OneAddressOrNetworkHoldsOnlyAFewEntries) {
  struct Case {
    const char* name;
    std::function<sockaddr_in(std::uint32_t)> from;  // the address of the n-th id
    int kept;
  };
  const Case cases[] = {
      {"one address", [](std::uint32_t n) { return peer(7, static_cast<std::uint16_t>(1000 + n)); }, 8},
      // 250 addresses of one /24 showing 8 ids each: each within its own limit.
      {"one network", [](std::uint32_t n) { return peer_in(7, static_cast<std::uint8_t>(1 + n / 8)); }, 16},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Probe p;
    for (std::uint32_t n = 0; n < 2000; ++n) {
      std::string id = id_with_first(0x80 | (n % 0x7F), n);
      p.feed(reply("2:id32:" + id, std::string("pn\0\0", 4)), c.from(n));
      p.now += 1;  // no share runs out: replies are not queries anyway
    }
    EXPECT_EQ(table_size(p), c.kept);
    p.feed(reply("2:id32:" + id_with_first(0x90, 9999), std::string("pn\0\0", 4)), peer(8));
    EXPECT_EQ(table_size(p), c.kept + 1);
  }
}

// ---- Many nodes ------------------------------------------------------------------------------

// Builds a network of `count` nodes, each joined through a random earlier
// one, and lets the tables settle.
void build(dht_sim::Network& net, int count) {
  net.add();
  for (int i = 1; i < count; ++i) {
    net.add();
    net.join(i, static_cast<int>(net.random(static_cast<std::uint64_t>(i))));
  }
  net.run(120);
}

const dht_sim::Event* find_event(const dht_sim::Network& net, int node, int kind) {
  for (const auto& e : net.events) {
    if (e.node == node && e.event == kind) return &e;
  }
  return nullptr;
}

TEST(DhtNetwork, NodesFindTheNewestValidItem) {
  dht_sim::Network net(7);
  build(net, 60);
  std::uint8_t target[32];
  net.fill(target, 32);
  // Only blobs that begin with "ok" are valid: a forger's newer item must
  // not hide the genuine one.
  net.validator = [](int, const std::uint8_t*, std::uint64_t, const std::uint8_t* blob, std::size_t length) {
    return length >= 2 && blob[0] == 'o' && blob[1] == 'k';
  };
  const Bytes genuine = {'o', 'k', '1'};
  ASSERT_GE(dht_put_mutable(net.node(3).dht, target, 10, genuine.data(), genuine.size(), &dht_sim::Network::on_event,
                            &net.node(3)),
            0);
  net.run(120);
  ASSERT_NE(find_event(net, 3, DHT_EVENT_PUT_DONE), nullptr);
  EXPECT_GT(dht_mutable_count(net.node(3).dht), 0);

  // The forger stores its item under its own roof and answers with it.
  const Bytes forged = {'b', 'a', 'd'};
  ASSERT_GE(dht_put_mutable(net.node(5).dht, target, 99, forged.data(), forged.size(), nullptr, nullptr), 0);
  net.run(60);

  int stored_forged = 0;
  for (int i = 0; i < net.size(); ++i) {
    std::uint64_t seq = 0;
    const std::uint8_t* blob = nullptr;
    std::size_t length = 0;
    if (i != 5 && dht_mutable_get(net.node(i).dht, target, &seq, &blob, &length) && seq == 99) ++stored_forged;
  }
  EXPECT_EQ(stored_forged, 0);

  net.events.clear();
  const int searcher = 42;
  ASSERT_GE(dht_get_mutable(net.node(searcher).dht, target, AF_INET, &dht_sim::Network::on_event,
                            &net.node(searcher)),
            0);
  net.run(120);
  const dht_sim::Event* found = find_event(net, searcher, DHT_EVENT_MUTABLE);
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(found->data, genuine);
}

}  // namespace

/*
 * Runs one node of a distributed hash table that finds peers for a hash and stores small versioned
 * items, with all input and output going through the caller's hooks. dht_periodic drives it: it
 * takes at most one datagram, answers a query or feeds a reply to the search named in its
 * transaction id, and then runs the timers that are due. Nodes met on the way enter a routing
 * table of buckets ordered by id, which seeds new searches. All state sits in dht_t without
 * locking, so calls on one instance must not overlap.
 */
#include "core/discovery/dht.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <array>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <map>
#include <vector>

#include "core/discovery/bencode.h"

namespace quon {

namespace {

// The most nodes a search keeps. It exceeds kSearchClosest so that when nodes stop answering, the
// next closest can move up into their place.
constexpr int kSearchNodes = 14;
constexpr int kSearchClosest = 8;        // nodes that must reply before a search ends
constexpr int kMaxSearches = 1024;
// Times are in seconds on the clock of the now hook. A search not stepped for this long, 62
// minutes, is erased by expire_stuff.
constexpr int kSearchExpire = 3720;
// The storage limits bound memory. At a limit a new hash, peer or item is turned away and no old
// one is evicted; room returns when expire_stuff drops aged entries.
constexpr int kMaxHashes = 16384;
constexpr int kMaxPeers = 2048;
constexpr int kMaxItems = 4096;
constexpr int kPeerExpire = 1920;
constexpr int kItemExpire = 7200;
constexpr int kMaxValuesReply = 50;
constexpr int kBlacklistSize = 10;
constexpr int kTokenSize = 8;
// A longer token in a reply is not kept, and a search sends its announce or put only to nodes
// whose token it holds.
constexpr int kMaxTokenKept = 39;
// A bucket starts with room for 128 nodes. Each split halves the capacity of the half around this
// node's id (128, 64, 32, 16, 8) and kBucketMin stops it there; the other half keeps the capacity
// it had.
constexpr int kBucketMax = 128;
constexpr int kBucketMin = 8;
constexpr int kTokenBucketMax = 400;
// One source address gets a share of the answers: a burst, then so many a
// second, so that its flood leaves the rest for others. Several nodes may
// share an address (behind one NAT), hence room for more than one.
constexpr int kSourceBurst = 100;
constexpr int kSourcePerSecond = 25;
constexpr int kSourceSlots = 256;
// Routing-table entries one address may hold, whatever ids it claims.
constexpr int kNodesPerAddress = 8;
// One network (an IPv4 /24, an IPv6 /64) is one operator's reach: it gets
// a share of its own, larger than one address's and well under the whole,
// and a bounded part of the table.
constexpr int kNetworkBurst = 200;
constexpr int kNetworkPerSecond = 50;
constexpr int kNodesPerNetwork = 16;
// Limits for Out. A message that would exceed its limit is dropped by send_raw, not sent cut
// short.
constexpr std::size_t kQueryMax = 512;
constexpr std::size_t kBigMax = 2048;    // replies and put_mutable
constexpr std::int64_t kNever = INT64_MAX;
// The time of what never happened: older than any limit, on any clock.
constexpr std::int64_t kLongAgo = INT64_MIN / 4;

// A socket address of either family. Length 0 means none, and the zeroed family then makes
// martian() refuse it.
struct Address {
  sockaddr_storage ss{};
  socklen_t length = 0;
};

// A routing table entry. time moves on with any message credited to the node, reply_time only with
// a reply to a query, and pinged counts the requests sent since the last reply. node_good and the
// replacement rules in new_node judge by these fields.
struct Node {
  std::uint8_t id[32];
  Address address;
  std::int64_t time = kLongAgo;   // last heard
  std::int64_t reply_time = kLongAgo;
  std::int64_t pinged_time = kLongAgo;
  int pinged = 0;
};

// Covers the ids from first up to the first of the next bucket, or to the end of the id space for
// the last one. The vector stays sorted by first and bucket 0 starts at zero, so an id falls in
// exactly one bucket.
struct Bucket {
  std::uint8_t first[32];
  int capacity = kBucketMax;
  std::int64_t time = kLongAgo;   // last reply from one of its nodes, or last node added
  std::vector<Node> nodes;
  // An address waiting for a place, kept without its id: it has to answer a ping before it can be
  // entered.
  Address cached;                 // length 0: none
};

// One candidate of a search. replied ends the asking stage for it, token is what it handed out and
// must be sent back with an announce or put, and acked records that it confirmed one.
struct SearchNode {
  std::uint8_t id[32];
  Address address;
  std::int64_t request_time = kLongAgo;
  std::int64_t reply_time = kLongAgo;
  int pinged = 0;
  std::uint8_t token[kMaxTokenKept];
  int token_length = 0;
  bool replied = false;
  bool acked = false;
};

// A lookup towards id. A non-zero port makes it announce that port to the closest nodes once they
// have replied, put makes it store put_blob there, and without either it ends with the lookup. tid
// travels in the transaction id of its queries, which is how handle_reply finds it again.
struct Search {
  std::uint16_t tid = 0;
  int af = AF_INET;
  std::int64_t step_time = kLongAgo;
  std::uint8_t id[32];
  std::uint16_t port = 0;
  bool done = false;
  bool is_mutable = false;
  std::vector<SearchNode> nodes;   // sorted by distance to id
  // The newest item seen so far by a mutable search. best_seq counts only while has_best is set,
  // so a first item with seq 0 is still accepted.
  bool has_best = false;
  std::uint64_t best_seq = 0;
  std::vector<std::uint8_t> best_blob;
  bool put = false;
  std::uint64_t put_seq = 0;
  std::vector<std::uint8_t> put_blob;
};

struct Peer {
  std::uint8_t ip[16];
  int ip_length = 0;
  std::uint16_t port = 0;
  std::int64_t time = 0;
};

struct Item {
  std::uint64_t seq = 0;
  std::vector<std::uint8_t> blob;
  std::int64_t time = 0;
};

using Key = std::array<std::uint8_t, 32>;

Key key_of(const std::uint8_t* id) {
  Key k;
  std::memcpy(k.data(), id, 32);
  return k;
}

// The fields of one received message, taken from its structure.
struct Message {
  enum { kNone, kReply, kError, kPing, kFindNode, kGetPeers, kAnnouncePeer, kGetMutable, kPutMutable } kind = kNone;
  // Like the other pointers here, this leads into the datagram and is good only while that is
  // being handled. A null pointer or a zero port means the field was missing or malformed; the
  // handlers decide whether they need it.
  const std::uint8_t* tid = nullptr;
  std::size_t tid_length = 0;
  const std::uint8_t* id = nullptr;
  const std::uint8_t* info_hash = nullptr;
  const std::uint8_t* target = nullptr;
  int port = 0;
  int implied_port = 0;
  const std::uint8_t* token = nullptr;
  std::size_t token_length = 0;
  const std::uint8_t* nodes = nullptr;
  std::size_t nodes_length = 0;
  const std::uint8_t* nodes6 = nullptr;
  std::size_t nodes6_length = 0;
  bencode_value_t values{};
  bool has_values = false;
  bool want4 = false;
  bool want6 = false;
  bool has_want = false;
  bool has_seq = false;
  std::uint64_t seq = 0;
  const std::uint8_t* blob = nullptr;
  std::size_t blob_length = 0;
};

// A bounded output buffer; once something does not fit, the message is not
// sent.
struct Out {
  std::uint8_t buf[kBigMax];
  std::size_t used = 0;
  std::size_t limit = kBigMax;
  bool overflow = false;

  // The room left is computed by subtraction because used never exceeds limit, so nothing can
  // wrap. overflow sticks: later short pieces are refused too, which keeps a message with a hole
  // in it from looking complete.
  void raw(const void* p, std::size_t n) {
    if (overflow || n > limit - used) {
      overflow = true;
      return;
    }
    std::memcpy(buf + used, p, n);
    used += n;
  }
  void lit(const char* s) { raw(s, std::strlen(s)); }
  // Writes a bencode string: the five bytes of hello become 5:hello. If the header fits and the
  // contents do not, overflow still marks the whole message.
  void str(const void* p, std::size_t n) {
    char head[24];
    int k = std::snprintf(head, sizeof head, "%zu:", n);
    raw(head, static_cast<std::size_t>(k));
    raw(p, n);
  }
  void integer(std::uint64_t v) {
    char text[32];
    int k = std::snprintf(text, sizeof text, "i%llue", static_cast<unsigned long long>(v));
    raw(text, static_cast<std::size_t>(k));
  }
};

int id_cmp(const std::uint8_t* a, const std::uint8_t* b) { return std::memcmp(a, b, 32); }

// Which of a and b is closer to target: negative for a.
int xor_cmp(const std::uint8_t* a, const std::uint8_t* b, const std::uint8_t* target) {
  // Equal bytes give equal distances, so the first byte where a and b differ decides. With target
  // byte 0x05, a 0x04 and b 0x07 the distances are 1 and 2, and a is closer.
  for (int i = 0; i < 32; ++i) {
    if (a[i] == b[i]) continue;
    std::uint8_t xa = a[i] ^ target[i];
    std::uint8_t xb = b[i] ^ target[i];
    return xa < xb ? -1 : 1;
  }
  return 0;
}

// The position of the lowest set bit counted from the most significant
// end, or -1 for zero.
int lowbit(const std::uint8_t* id) {
  // For an id of 0x60 followed by zeros, the last non-zero byte is byte 0. Its lowest set bit is
  // 0x20, which is 0x80 >> 2, so the result is 2.
  int i = 31;
  while (i >= 0 && id[i] == 0) --i;
  if (i < 0) return -1;
  int j = 7;
  while ((id[i] & (0x80 >> j)) == 0) --j;
  return 8 * i + j;
}

int family_index(int af) { return af == AF_INET6 ? 1 : 0; }

// Returns a pointer into a, so a must outlive it. Any family other than AF_INET is read as IPv6,
// so the family has to be checked beforehand, as martian() does.
const std::uint8_t* address_ip(const Address& a, int* length) {
  if (a.ss.ss_family == AF_INET) {
    *length = 4;
    return reinterpret_cast<const std::uint8_t*>(&reinterpret_cast<const sockaddr_in*>(&a.ss)->sin_addr);
  }
  *length = 16;
  return reinterpret_cast<const std::uint8_t*>(&reinterpret_cast<const sockaddr_in6*>(&a.ss)->sin6_addr);
}

// The network an address belongs to: its first 3 bytes (IPv4 /24) or 8
// (IPv6 /64). The lengths differ, so the two families never compare equal.
const std::uint8_t* address_network(const Address& a, int* length) {
  const std::uint8_t* ip = address_ip(a, length);
  *length = *length == 4 ? 3 : 8;
  return ip;
}

std::uint16_t address_port(const Address& a) {
  return ntohs(a.ss.ss_family == AF_INET ? reinterpret_cast<const sockaddr_in*>(&a.ss)->sin_port
                                         : reinterpret_cast<const sockaddr_in6*>(&a.ss)->sin6_port);
}

// The port counts: two nodes on different ports of one address are different, in the blacklist and
// in the ping counts alike.
bool same_address(const Address& a, const Address& b) {
  if (a.ss.ss_family != b.ss.ss_family) return false;
  int la = 0, lb = 0;
  const std::uint8_t* ia = address_ip(a, &la);
  const std::uint8_t* ib = address_ip(b, &lb);
  return la == lb && std::memcmp(ia, ib, la) == 0 && address_port(a) == address_port(b);
}

// A null or oversized address comes back with length 0 and no family, which dht_ping_node and
// martian() both turn away.
Address make_address(const sockaddr* sa, socklen_t length) {
  Address a;
  if (sa != nullptr && length > 0 && static_cast<std::size_t>(length) <= sizeof a.ss) {
    std::memcpy(&a.ss, sa, length);
    a.length = length;
  }
  return a;
}

// ip and port arrive in network byte order, as compact node infos carry them, and are copied
// without conversion.
Address compact_address(int af, const std::uint8_t* ip, const std::uint8_t* port) {
  Address a;
  if (af == AF_INET) {
    auto* sin = reinterpret_cast<sockaddr_in*>(&a.ss);
    sin->sin_family = AF_INET;
    std::memcpy(&sin->sin_addr, ip, 4);
    std::memcpy(&sin->sin_port, port, 2);
    a.length = sizeof(sockaddr_in);
  } else {
    auto* sin6 = reinterpret_cast<sockaddr_in6*>(&a.ss);
    sin6->sin6_family = AF_INET6;
    std::memcpy(&sin6->sin6_addr, ip, 16);
    std::memcpy(&sin6->sin6_port, port, 2);
    a.length = sizeof(sockaddr_in6);
  }
  return a;
}

// Addresses no node can be reached at (or that only this machine has).
bool martian(const Address& a) {
  if (a.ss.ss_family == AF_INET) {
    if (a.length < static_cast<socklen_t>(sizeof(sockaddr_in))) return true;
    const auto* sin = reinterpret_cast<const sockaddr_in*>(&a.ss);
    const auto* ip = reinterpret_cast<const std::uint8_t*>(&sin->sin_addr);
    // Refuses port 0, the zero network, loopback, and everything from 224 up, which takes in
    // multicast and the reserved range. Private ranges pass, so nodes on a local network can be
    // used.
    return sin->sin_port == 0 || ip[0] == 0 || ip[0] == 127 || ip[0] >= 224;
  }
  if (a.ss.ss_family == AF_INET6) {
    if (a.length < static_cast<socklen_t>(sizeof(sockaddr_in6))) return true;
    const auto* sin6 = reinterpret_cast<const sockaddr_in6*>(&a.ss);
    const auto* ip = reinterpret_cast<const std::uint8_t*>(&sin6->sin6_addr);
    static const std::uint8_t zeroes[16] = {};
    static const std::uint8_t v4mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
    // Refuses port 0, multicast, link-local, unspecified and loopback addresses, and IPv4-mapped
    // ones, which would put an IPv4 node into the IPv6 table. Comparing only 15 zero bytes lets
    // the last byte tell the unspecified address and loopback from the rest.
    return sin6->sin6_port == 0 || ip[0] == 0xFF || (ip[0] == 0xFE && (ip[1] & 0xC0) == 0x80) ||
           (std::memcmp(ip, zeroes, 15) == 0 && (ip[15] == 0 || ip[15] == 1)) || std::memcmp(ip, v4mapped, 12) == 0;
  }
  return true;
}

}  // namespace

struct dht_t {
  dht_hooks_t hooks;
  // Index 0 is IPv4 and 1 is IPv6, here and in buckets and mybucket_grow_time. A family that is
  // off has an empty bucket vector, for which find_bucket gives -1.
  bool family_on[2] = {false, false};
  std::uint8_t myid[32];
  bool has_version = false;
  std::uint8_t version[4];
  std::vector<Bucket> buckets[2];
  // Grows in start_search and shrinks in expire_stuff, and either may move the entries. Hold a tid
  // across such calls, not a Search pointer.
  std::vector<Search> searches;
  std::uint16_t search_id = 0;
  std::map<Key, std::vector<Peer>> peers;
  std::map<Key, Item> items;
  // Key for the tokens handed out. The previous one is kept beside it so that a token given just
  // before a rotation is still honoured.
  std::uint8_t secret[8];
  std::uint8_t old_secret[8];
  // A ring: the eleventh entry overwrites the first, so an address is forgotten after ten more
  // have been added.
  Address blacklist[kBlacklistSize];
  int next_blacklisted = 0;
  int token_bucket_tokens = kTokenBucketMax;
  std::int64_t token_bucket_time = 0;
  struct SourceBudget {
    std::uint8_t ip[16];
    int length = 0;  // 0: unused
    int tokens = 0;
    std::int64_t time = 0;
  };
  SourceBudget sources[kSourceSlots];   // by address
  SourceBudget networks[kSourceSlots];  // by network prefix
  std::int64_t rotate_secrets_time = 0;
  std::int64_t expire_stuff_time = 0;
  std::int64_t search_time = kNever;  // next search step
  std::int64_t confirm_nodes_time = 0;
  std::int64_t mybucket_grow_time[2] = {kLongAgo, kLongAgo};
  // The time as of the last clock_now. An entry point that needs the time refreshes it once at its
  // start, so all decisions within one call see the same moment.
  std::int64_t now = 0;
  // Where events go while the current call runs.
  dht_callback_t callback = nullptr;
  void* closure = nullptr;
};

namespace {

void debugf(dht_t* d, const char* format, ...) __attribute__((format(printf, 2, 3)));
void debugf(dht_t* d, const char* format, ...) {
  if (d->hooks.log == nullptr) return;
  char line[256];
  va_list args;
  va_start(args, format);
  std::vsnprintf(line, sizeof line, format, args);
  va_end(args);
  d->hooks.log(d->hooks.user, line);
}

// The printable bytes of a datagram, the rest as dots.
void debug_printable(dht_t* d, const char* prefix, const std::uint8_t* p, std::size_t n) {
  if (d->hooks.log == nullptr) return;
  char line[256];
  int k = std::snprintf(line, sizeof line, "%s", prefix);
  for (std::size_t i = 0; i < n && k < static_cast<int>(sizeof line) - 1; ++i) {
    line[k++] = (p[i] >= 32 && p[i] <= 126) ? static_cast<char>(p[i]) : '.';
  }
  line[k] = '\0';
  d->hooks.log(d->hooks.user, line);
}

std::int64_t clock_now(dht_t* d) { return d->now = d->hooks.now(d->hooks.user); }

// Gives 0 to n - 1, and 0 for an n of 0, which would otherwise divide by zero.
unsigned random_below(dht_t* d, unsigned n) {
  std::uint32_t r = 0;
  d->hooks.random_bytes(d->hooks.user, &r, sizeof r);
  return n == 0 ? 0 : r % n;
}

// Without a callback the event is lost, not queued. The callback is set only for the length of one
// interface call.
void report(dht_t* d, int event, const std::uint8_t* target, const void* data, std::size_t length) {
  if (d->callback != nullptr) d->callback(d->closure, event, target, data, length);
}

// The caller's hook has the first say; the ring of addresses this node has blacklisted itself
// comes after it.
bool is_blacklisted(dht_t* d, const Address& a) {
  if (d->hooks.blacklisted != nullptr &&
      d->hooks.blacklisted(d->hooks.user, reinterpret_cast<const sockaddr*>(&a.ss), a.length)) {
    return true;
  }
  for (const Address& b : d->blacklist) {
    if (b.length != 0 && same_address(a, b)) return true;
  }
  return false;
}

// Good means heard within 15 minutes, replied within two hours, and at most two requests
// unanswered. A node that has only sent queries is therefore not good, and closest_nodes does not
// pass it on.
bool node_good(const dht_t* d, const Node& n) {
  return n.pinged <= 2 && n.reply_time >= d->now - 7200 && n.time >= d->now - 900;
}

// ---- Routing table -------------------------------------------------------------------

std::vector<Bucket>& table(dht_t* d, int af) { return d->buckets[family_index(af)]; }

// The index of the bucket covering `id`, or -1 when the family has no table.
int find_bucket(dht_t* d, const std::uint8_t* id, int af) {
  std::vector<Bucket>& t = table(d, af);
  if (t.empty()) return -1;
  int i = 0;
  while (i + 1 < static_cast<int>(t.size()) && id_cmp(id, t[i + 1].first) >= 0) ++i;
  return i;
}

bool in_bucket(dht_t* d, const std::uint8_t* id, int af, int index) {
  std::vector<Bucket>& t = table(d, af);
  if (id_cmp(t[index].first, id) > 0) return false;
  return index + 1 == static_cast<int>(t.size()) || id_cmp(id, t[index + 1].first) < 0;
}

// The result leads into a bucket's vector and is void once nodes are added or removed or a bucket
// is split.
Node* find_node(dht_t* d, const std::uint8_t* id, int af) {
  int b = find_bucket(d, id, af);
  if (b < 0) return nullptr;
  for (Node& n : table(d, af)[b].nodes) {
    if (id_cmp(n.id, id) == 0) return &n;
  }
  return nullptr;
}

void random_id_in_bucket(dht_t* d, int af, int index, std::uint8_t* out) {
  std::vector<Bucket>& t = table(d, af);
  // The ids in a bucket share their leading bits, and the lowest set bits of its own first and of
  // the next bucket's first tell how many. With buckets at 0x00 and 0x80, bucket 0 gives -1 and 0,
  // so bit is 1: the top bit is fixed and the other 255 are free.
  int bit1 = lowbit(t[index].first);
  int bit2 = index + 1 < static_cast<int>(t.size()) ? lowbit(t[index + 1].first) : -1;
  int bit = std::max(bit1, bit2) + 1;
  if (bit >= 256) {
    std::memcpy(out, t[index].first, 32);
    return;
  }
  std::memcpy(out, t[index].first, bit / 8);
  // The byte at the boundary is part prefix, part random. With bit % 8 equal to 3, the low byte of
  // 0xFF00 >> 3 is 0xE0 and keeps the top three bits, and 0xFF >> 3 is 0x1F for the random rest.
  out[bit / 8] = t[index].first[bit / 8] & (0xFF00 >> (bit % 8));
  std::uint8_t r[32];
  d->hooks.random_bytes(d->hooks.user, r, sizeof r);
  out[bit / 8] |= r[0] & (0xFF >> (bit % 8));
  for (int i = bit / 8 + 1; i < 32; ++i) out[i] = r[i];
}

// ---- Sending -------------------------------------------------------------------------

int send_raw(dht_t* d, const Out& out, const Address& to) {
  // The writers never check whether their pieces fitted; an overflowed message ends here.
  if (out.overflow) return -1;
  if (is_blacklisted(d, to)) {
    debugf(d, "Attempting to send to blacklisted node.");
    return -1;
  }
  if (!d->family_on[family_index(to.ss.ss_family)]) return -1;
  return d->hooks.sendto(d->hooks.user, out.buf, out.used, reinterpret_cast<const sockaddr*>(&to.ss), to.length);
}

// Has to be written between "t" and "y", because bencode dictionaries keep their keys in sorted
// order.
void put_version(dht_t* d, Out& out) {
  if (!d->has_version) return;
  out.lit("1:v4:");
  out.raw(d->version, 4);
}

// A query with its arguments already written after "d1:ad".
int send_query(dht_t* d, Out& out, const char* method, const std::uint8_t* tid, const Address& to) {
  // Closes the argument dictionary and adds the rest. With ID and TID standing for raw bytes, a
  // whole ping reads d1:ad2:id32:IDe1:q4:ping1:t4:TID1:y1:qe, and a version, if set, goes before
  // 1:y.
  out.lit("e1:q");
  out.str(method, std::strlen(method));
  out.lit("1:t4:");
  out.raw(tid, 4);
  put_version(d, out);
  out.lit("1:y1:qe");
  return send_raw(d, out, to);
}

// Opens the message and its arguments and writes the id first, so a caller may add only arguments
// whose keys sort after "id".
void begin_query(dht_t* d, Out& out, std::size_t limit) {
  out.limit = limit;
  out.lit("d1:ad2:id32:");
  out.raw(d->myid, 32);
}

// Two letters for the kind of query, then the search number with its low byte first: get_peers for
// search 0x1234 gives 'g', 'p', 0x34, 0x12. handle_reply puts the number together again in the
// same order.
void make_tid(std::uint8_t* tid, const char* prefix, std::uint16_t number) {
  tid[0] = static_cast<std::uint8_t>(prefix[0]);
  tid[1] = static_cast<std::uint8_t>(prefix[1]);
  tid[2] = static_cast<std::uint8_t>(number & 0xFF);
  tid[3] = static_cast<std::uint8_t>(number >> 8);
}

// The number is 0 because a ping belongs to no search; its reply is recognised by the letters
// alone.
int send_ping(dht_t* d, const Address& to) {
  Out out;
  begin_query(d, out, kQueryMax);
  std::uint8_t tid[4];
  make_tid(tid, "pn", 0);
  return send_query(d, out, "ping", tid, to);
}

int send_find_node(dht_t* d, const Address& to, const std::uint8_t* target, bool want4, bool want6) {
  Out out;
  begin_query(d, out, kQueryMax);
  out.lit("6:target32:");
  out.raw(target, 32);
  if (want4 || want6) {
    out.lit("4:wantl");
    if (want4) out.lit("2:n4");
    if (want6) out.lit("2:n6");
    out.lit("e");
  }
  std::uint8_t tid[4];
  make_tid(tid, "fn", 0);
  return send_query(d, out, "find_node", tid, to);
}

int send_get_peers(dht_t* d, const Address& to, const std::uint8_t* info_hash, std::uint16_t search) {
  Out out;
  begin_query(d, out, kQueryMax);
  out.lit("9:info_hash32:");
  out.raw(info_hash, 32);
  std::uint8_t tid[4];
  make_tid(tid, "gp", search);
  return send_query(d, out, "get_peers", tid, to);
}

// The token is the one this node gave in its get_peers reply. A receiver running this same code
// refuses the announce without it.
int send_announce_peer(dht_t* d, const Address& to, const std::uint8_t* info_hash, int port,
                       const std::uint8_t* token, int token_length, std::uint16_t search) {
  Out out;
  begin_query(d, out, kQueryMax);
  out.lit("9:info_hash32:");
  out.raw(info_hash, 32);
  out.lit("4:port");
  out.integer(static_cast<std::uint64_t>(port));
  out.lit("5:token");
  out.str(token, static_cast<std::size_t>(token_length));
  std::uint8_t tid[4];
  make_tid(tid, "ap", search);
  return send_query(d, out, "announce_peer", tid, to);
}

int send_get_mutable(dht_t* d, const Address& to, const std::uint8_t* target, std::uint16_t search) {
  Out out;
  begin_query(d, out, kQueryMax);
  out.lit("6:target32:");
  out.raw(target, 32);
  std::uint8_t tid[4];
  make_tid(tid, "gm", search);
  return send_query(d, out, "get_mutable", tid, to);
}

// Writes its own opening instead of calling begin_query, because "blob" sorts before "id", and
// takes the larger limit to make room for the blob.
int send_put_mutable(dht_t* d, const Address& to, const std::uint8_t* target, std::uint64_t seq,
                     const std::vector<std::uint8_t>& blob, const std::uint8_t* token, int token_length,
                     std::uint16_t search) {
  Out out;
  out.limit = kBigMax;
  out.lit("d1:ad4:blob");
  out.str(blob.data(), blob.size());
  out.lit("2:id32:");
  out.raw(d->myid, 32);
  out.lit("3:seq");
  out.integer(seq);
  out.lit("6:target32:");
  out.raw(target, 32);
  out.lit("5:token");
  out.str(token, static_cast<std::size_t>(token_length));
  std::uint8_t tid[4];
  make_tid(tid, "pm", search);
  return send_query(d, out, "put_mutable", tid, to);
}

// What a reply may carry beside the id.
struct ReplyBody {
  const std::uint8_t* blob = nullptr;
  std::size_t blob_length = 0;
  const std::uint8_t* nodes = nullptr;
  std::size_t nodes_length = 0;
  const std::uint8_t* nodes6 = nullptr;
  std::size_t nodes6_length = 0;
  bool has_seq = false;
  std::uint64_t seq = 0;
  const std::uint8_t* token = nullptr;
  std::size_t token_length = 0;
  // Like the pointers above, this is borrowed: the lists, token and peers must stay alive until
  // send_reply has copied them out.
  const std::vector<const Peer*>* values = nullptr;
};

// The asker's transaction id goes back unchanged, whatever its length, so that the asker can match
// the reply. Fields left at their defaults are omitted, so an empty body gives the plain
// acknowledgement used for ping, announce and put. The fields are written in key order.
int send_reply(dht_t* d, const Address& to, const Message& m, const ReplyBody& body) {
  Out out;
  out.lit("d1:rd");
  if (body.blob != nullptr) {
    out.lit("4:blob");
    out.str(body.blob, body.blob_length);
  }
  out.lit("2:id32:");
  out.raw(d->myid, 32);
  if (body.nodes_length > 0) {
    out.lit("5:nodes");
    out.str(body.nodes, body.nodes_length);
  }
  if (body.nodes6_length > 0) {
    out.lit("6:nodes6");
    out.str(body.nodes6, body.nodes6_length);
  }
  if (body.has_seq) {
    out.lit("3:seq");
    out.integer(body.seq);
  }
  if (body.token != nullptr) {
    out.lit("5:token");
    out.str(body.token, body.token_length);
  }
  if (body.values != nullptr && !body.values->empty()) {
    out.lit("6:valuesl");
    for (const Peer* p : *body.values) {
      // Room for 16 address bytes and the port, high byte first. An IPv4 peer uses 6 of the 18
      // bytes, and the receiver tells the families apart by that length.
      std::uint8_t compact[18];
      std::memcpy(compact, p->ip, p->ip_length);
      compact[p->ip_length] = static_cast<std::uint8_t>(p->port >> 8);
      compact[p->ip_length + 1] = static_cast<std::uint8_t>(p->port & 0xFF);
      out.str(compact, static_cast<std::size_t>(p->ip_length + 2));
    }
    out.lit("e");
  }
  out.lit("e1:t");
  out.str(m.tid, m.tid_length);
  put_version(d, out);
  out.lit("1:y1:re");
  return send_raw(d, out, to);
}

int send_error(dht_t* d, const Address& to, const Message& m, const char* text) {
  Out out;
  out.lit("d1:eli203e");
  out.str(text, std::strlen(text));
  out.lit("e1:t");
  out.str(m.tid, m.tid_length);
  put_version(d, out);
  out.lit("1:y1:ee");
  return send_raw(d, out, to);
}

// ---- Routing table upkeep ----------------------------------------------------------

// A request went to this address: the node it belongs to counts a ping, and
// once it stops answering, its bucket's cached candidate is tried.
void pinged(dht_t* d, const Address& a, int bucket_index) {
  std::vector<Bucket>& t = table(d, a.ss.ss_family);
  if (bucket_index < 0) return;
  Bucket& b = t[bucket_index];
  for (Node& n : b.nodes) {
    if (!same_address(n.address, a)) continue;
    ++n.pinged;
    n.pinged_time = d->now;
    // At the third unanswered request the reserve address gets its chance: if it replies, new_node
    // can give it this node's place. Clearing cached keeps it from being pinged again.
    if (n.pinged >= 3 && b.cached.length != 0) {
      debugf(d, "Sending ping to cached node.");
      send_ping(d, b.cached);
      b.cached.length = 0;
    }
    return;
  }
}

// The bucket has to be found by id, since an address alone does not tell where to look.
void pinged_by_id(dht_t* d, const std::uint8_t* id, const Address& a) {
  pinged(d, a, find_bucket(d, id, a.ss.ss_family));
}

bool split_bucket(dht_t* d, int af, int index);
Node* new_node(dht_t* d, const std::uint8_t* id, const Address& a, int confirm);
void search_add_replied(dht_t* d, const std::uint8_t* id, const Address& a);

// Places a node directly (used while a split redistributes its nodes).
void place_node(dht_t* d, int af, const Node& n) {
  std::vector<Bucket>& t = table(d, af);
  // Each round stores the node, drops it, or splits this node's own bucket and looks again, since
  // the split may have put the id in another bucket. The index is found anew each time because a
  // split inserts into the vector.
  for (int depth = 0; depth < 256; ++depth) {
    int i = find_bucket(d, n.id, af);
    Bucket& b = t[i];
    if (static_cast<int>(b.nodes.size()) < b.capacity) {
      b.nodes.push_back(n);
      return;
    }
    if (!in_bucket(d, d->myid, af, i)) return;  // no room: dropped
    debugf(d, "Splitting (recursive).");
    if (!split_bucket(d, af, i)) return;
  }
}

bool split_bucket(dht_t* d, int af, int index) {
  std::vector<Bucket>& t = table(d, af);
  // Only the bucket around this node's own id may be divided, which keeps the table detailed
  // nearby and coarse far away.
  if (!in_bucket(d, d->myid, af, index)) {
    debugf(d, "Attempted to split wrong bucket.");
    return false;
  }
  int bit1 = lowbit(t[index].first);
  int bit2 = index + 1 < static_cast<int>(t.size()) ? lowbit(t[index + 1].first) : -1;
  // The first bit not yet fixed by the bucket's prefix. The very first split has -1 and -1, so bit
  // is 0 and the upper half starts at 0x80. If this node's id lies in the lower half, the next
  // split has bit 1 and its upper half starts at 0x40.
  int bit = std::max(bit1, bit2) + 1;
  // A depth limit, which also ends the mutual recursion of place_node and this function.
  if (bit >= 160) return false;
  Bucket upper;
  std::memcpy(upper.first, t[index].first, 32);
  upper.first[bit / 8] |= static_cast<std::uint8_t>(0x80 >> (bit % 8));
  upper.time = t[index].time;
  // The reserve address has no id on record, so it cannot be assigned to either half. It is pinged
  // instead and can come back through its reply.
  if (t[index].cached.length != 0) {
    send_ping(d, t[index].cached);
    t[index].cached.length = 0;
  }
  // Taken out before the insert below, which may move the buckets; the nodes are then placed again
  // one by one.
  std::vector<Node> old = std::move(t[index].nodes);
  t[index].nodes.clear();
  const int capacity = t[index].capacity;
  t.insert(t.begin() + index + 1, upper);
  // The half that holds this node's id covers ever less of the id space.
  const int mine = in_bucket(d, d->myid, af, index) ? index : index + 1;
  const int other = mine == index ? index + 1 : index;
  t[other].capacity = capacity;
  // The far half inherits the old capacity, so whatever was in the bucket fits there; a bucket of
  // 128 becomes one of 128 and one of 64. If more than 64 nodes belong in the near half,
  // place_node splits it again.
  t[mine].capacity = std::max(capacity / 2, kBucketMin);
  for (const Node& n : old) place_node(d, af, n);
  return true;
}

// Records a node: confirm 0 heard of, 1 sent a query, 2 replied.
Node* new_node(dht_t* d, const std::uint8_t* id, const Address& a, int confirm) {
  const int af = a.ss.ss_family;
  if (id_cmp(id, d->myid) == 0 || martian(a) || is_blacklisted(d, a)) return nullptr;
  int bi = find_bucket(d, id, af);
  if (bi < 0) return nullptr;
  std::vector<Bucket>& t = table(d, af);
  // A reply shows the bucket is alive even if the node finds no room below, so bucket_maintenance
  // leaves it alone for a while.
  if (confirm == 2) t[bi].time = d->now;

  for (Node& n : t[bi].nodes) {
    if (id_cmp(n.id, id) != 0) continue;
    // Mere hearsay may not move a node heard in the last 15 minutes to another address; that takes
    // a message under its id, or silence.
    if (confirm != 0 || n.time < d->now - 900) {
      n.address = a;
      if (confirm != 0) n.time = d->now;
      if (confirm >= 2) {
        // A reply wipes the count of unanswered requests, so the node is no longer up for
        // replacement.
        n.reply_time = d->now;
        n.pinged = 0;
        n.pinged_time = kLongAgo;
      }
    }
    Node copy = n;
    if (confirm == 2) search_add_replied(d, id, a);
    // The table may have changed under the search's sends.
    return find_node(d, copy.id, af);
  }

  // Ids cost nothing to make, nor do addresses in one's own network: one
  // address, or one network, may not fill the table.
  int from_address = 0;
  int from_network = 0;
  int la = 0;
  int lna = 0;
  const std::uint8_t* ia = address_ip(a, &la);
  const std::uint8_t* na = address_network(a, &lna);
  // Counts over the family's whole table, not just this bucket. The ninth id from one address, or
  // the seventeenth from one network, is refused. Nodes already in the table have returned above
  // and are not affected.
  for (const Bucket& b : t) {
    for (const Node& n : b.nodes) {
      int ln = 0;
      int lnn = 0;
      const std::uint8_t* in = address_ip(n.address, &ln);
      const std::uint8_t* nn = address_network(n.address, &lnn);
      if (ln == la && std::memcmp(in, ia, la) == 0) ++from_address;
      if (lnn == lna && std::memcmp(nn, na, lna) == 0) ++from_network;
    }
  }
  if (from_address >= kNodesPerAddress || from_network >= kNodesPerNetwork) return nullptr;

  Node fresh;
  std::memcpy(fresh.id, id, 32);
  fresh.address = a;
  // A node only heard of starts with times in the distant past, and one that merely sent a query
  // has no reply time, so neither counts as good until it has replied.
  fresh.time = confirm != 0 ? d->now : kLongAgo;
  fresh.reply_time = confirm >= 2 ? d->now : kLongAgo;

  // 1. In place of one that stopped answering.
  for (Node& n : t[bi].nodes) {
    // Waits more than 15 seconds after the last of three unanswered requests, so that a reply
    // still under way can arrive before the entry is overwritten.
    if (n.pinged >= 3 && n.pinged_time < d->now - 15) {
      n = fresh;
      if (confirm == 2) search_add_replied(d, id, a);
      return find_node(d, id, af);
    }
  }
  // 2. Room left.
  if (static_cast<int>(t[bi].nodes.size()) < t[bi].capacity) {
    t[bi].nodes.push_back(fresh);
    t[bi].time = d->now;
    // neighbourhood_maintenance runs only for a while after this moment.
    if (in_bucket(d, d->myid, af, bi)) d->mybucket_grow_time[family_index(af)] = d->now;
    if (confirm == 2) search_add_replied(d, id, a);
    return find_node(d, id, af);
  }
  // 3. Full: ask a dubious node whether it is still there, and keep the
  // newcomer in reserve.
  bool dubious = false;
  for (Node& n : t[bi].nodes) {
    if (node_good(d, n)) continue;
    dubious = true;
    // Nodes pinged in the last 15 seconds are passed over and the first other dubious one is
    // asked. Later calls find it good again, or with three misses and ready to be replaced.
    if (n.pinged_time < d->now - 15) {
      debugf(d, "Sending ping to dubious node.");
      send_ping(d, n.address);
      ++n.pinged;
      n.pinged_time = d->now;
      // A newcomer that has spoken for itself displaces the reserve address; one only heard of may
      // just fill an empty place.
      if (confirm != 0 || t[bi].cached.length == 0) t[bi].cached = a;
      return nullptr;
    }
  }
  // Far buckets are not split, and while a dubious node has yet to answer a split would be too
  // early, so the newcomer is held in reserve.
  if (!in_bucket(d, d->myid, af, bi) || dubious) {
    if (confirm != 0 || t[bi].cached.length == 0) t[bi].cached = a;
    return nullptr;
  }
  // Reached for the own bucket when it is full of good nodes. The retry meets a bucket with
  // narrower bounds, and the recursion ends at the latest when split_bucket refuses to go deeper.
  if (!split_bucket(d, af, bi)) return nullptr;
  return new_node(d, id, a, confirm);
}

// Drops the node from the searches by id and bars its address and port: while the entry is in the
// ring, messages from there are ignored and send_raw refuses to send there. The routing table is
// not touched here.
void blacklist_node(dht_t* d, const std::uint8_t* id, const Address& a) {
  debugf(d, "Blacklisting broken node.");
  if (id != nullptr) {
    for (Search& s : d->searches) {
      s.nodes.erase(std::remove_if(s.nodes.begin(), s.nodes.end(),
                                   [&](const SearchNode& sn) { return id_cmp(sn.id, id) == 0; }),
                    s.nodes.end());
    }
  }
  d->blacklist[d->next_blacklisted] = a;
  d->next_blacklisted = (d->next_blacklisted + 1) % kBlacklistSize;
}

// ---- Tokens ---------------------------------------------------------------------------

void make_token(dht_t* d, const Address& a, bool old, std::uint8_t* token) {
  int ip_length = 0;
  const std::uint8_t* ip = address_ip(a, &ip_length);
  std::uint16_t port = htons(address_port(a));
  // Hashing a secret with the asker's address and port means nothing has to be remembered per
  // asker: token_match computes the token again and compares.
  d->hooks.hash(d->hooks.user, token, kTokenSize, old ? d->old_secret : d->secret, 8, ip,
                static_cast<std::size_t>(ip_length), &port, 2);
}

// Accepts the current and the previous secret. As secrets last at least 900 seconds, a token stays
// good for no less than 15 minutes after it was handed out.
bool token_match(dht_t* d, const std::uint8_t* token, std::size_t length, const Address& a) {
  if (token == nullptr || length != kTokenSize) return false;
  std::uint8_t expected[kTokenSize];
  make_token(d, a, false, expected);
  if (std::memcmp(expected, token, kTokenSize) == 0) return true;
  make_token(d, a, true, expected);
  return std::memcmp(expected, token, kTokenSize) == 0;
}

// The current secret must be saved before it is overwritten. The next rotation falls 900 to 2699
// seconds ahead.
void rotate_secrets(dht_t* d) {
  std::memcpy(d->old_secret, d->secret, sizeof d->secret);
  d->hooks.random_bytes(d->hooks.user, d->secret, sizeof d->secret);
  d->rotate_secrets_time = d->now + 900 + random_below(d, 1800);
}

// ---- Searches -----------------------------------------------------------------------------

Search* find_search(dht_t* d, std::uint16_t tid, int af) {
  for (Search& s : d->searches) {
    if (s.tid == tid && s.af == af) return &s;
  }
  return nullptr;
}

// Three requests without a reply put a node out of the running. It stays listed but is skipped, so
// the next closest counts among the eight instead.
bool search_node_usable(const SearchNode& n) { return n.pinged < 3; }

// Offers a node to a search; the search's entry for it, or null when it is
// farther than all of a full search's nodes.
SearchNode* insert_search_node(Search& s, const std::uint8_t* id, const Address& a) {
  std::size_t i = 0;
  for (; i < s.nodes.size(); ++i) {
    if (id_cmp(s.nodes[i].id, id) == 0) {
      s.nodes[i].address = a;
      return &s.nodes[i];
    }
    if (xor_cmp(id, s.nodes[i].id, s.id) < 0) break;
  }
  if (i >= static_cast<std::size_t>(kSearchNodes)) return nullptr;
  // Already listed farther down: move it up.
  for (std::size_t j = i; j < s.nodes.size(); ++j) {
    if (id_cmp(s.nodes[j].id, id) == 0) {
      s.nodes[j].address = a;
      return &s.nodes[j];
    }
  }
  SearchNode n;
  std::memcpy(n.id, id, 32);
  n.address = a;
  s.nodes.insert(s.nodes.begin() + static_cast<std::ptrdiff_t>(i), n);
  // With 14 entries and a newcomer at position 3, the entries from 3 on shift down and the last
  // falls off. Position i is below 14, so the new entry itself survives. The returned pointer is
  // good until the next insertion.
  if (s.nodes.size() > static_cast<std::size_t>(kSearchNodes)) s.nodes.pop_back();
  return &s.nodes[i];
}

// Sends the search's query to one node (or, without one, to the last due
// node among the closest usable ones); false when none was due.
bool search_send_get(dht_t* d, Search& s, SearchNode* n) {
  if (n == nullptr) {
    int seen = 0;
    // There is no break on a hit, so the last due node wins. A node is due when it has not replied
    // and was not asked in the last 10 seconds; those beyond the eighth usable one are not
    // considered.
    for (SearchNode& c : s.nodes) {
      if (!search_node_usable(c)) continue;
      if (seen++ >= kSearchClosest) break;
      if (!c.replied && c.request_time < d->now - 10) n = &c;
    }
    if (n == nullptr) return false;
  }
  if (s.is_mutable) {
    send_get_mutable(d, n->address, s.id, s.tid);
  } else {
    send_get_peers(d, n->address, s.id, s.tid);
  }
  // The request counts in the search's own list and, through pinged_by_id, in the routing table,
  // whether or not the send succeeded.
  n->pinged++;
  n->request_time = d->now;
  pinged_by_id(d, n->id, n->address);
  return true;
}

void search_finish(dht_t* d, Search& s) {
  // Set before the event goes out, so the search is already finished while the callback runs.
  s.done = true;
  if (s.put) {
    report(d, DHT_EVENT_PUT_DONE, s.id, nullptr, 0);
  } else if (s.is_mutable && s.has_best) {
    report(d, s.af == AF_INET ? DHT_EVENT_MUTABLE : DHT_EVENT_MUTABLE6, s.id, s.best_blob.data(),
           s.best_blob.size());
  } else {
    // A mutable search that found nothing ends here like a peer search, which is how the caller
    // learns that there is no item.
    report(d, s.af == AF_INET ? DHT_EVENT_SEARCH_DONE : DHT_EVENT_SEARCH_DONE6, s.id, nullptr, 0);
  }
}

// Works in two stages: ask until the eight closest usable nodes have all replied, then, if there
// is something to announce or store, send it to those that gave a token until each has confirmed.
// With no usable node at all the first stage counts as complete and the search finishes at once.
void search_step(dht_t* d, Search& s) {
  bool all_replied = true;
  int seen = 0;
  for (SearchNode& n : s.nodes) {
    if (!search_node_usable(n)) continue;
    if (seen++ >= kSearchClosest) break;
    if (!n.replied) {
      all_replied = false;
      break;
    }
  }
  if (all_replied) {
    if (s.port == 0 && !(s.is_mutable && s.put)) {
      search_finish(d, s);
    } else {
      bool left = false;
      seen = 0;
      for (SearchNode& n : s.nodes) {
        if (!search_node_usable(n)) continue;
        if (seen++ >= kSearchClosest) break;
        if (n.acked || n.token_length == 0) continue;
        // Set even when the node was asked too recently to be asked again, so the search waits for
        // it. One that does not confirm reaches three requests, becomes unusable and no longer
        // holds up the end.
        left = true;
        if (n.request_time >= d->now - 10) continue;
        if (s.port != 0) {
          send_announce_peer(d, n.address, s.id, s.port, n.token, n.token_length, s.tid);
        } else {
          send_put_mutable(d, n.address, s.id, s.put_seq, s.put_blob, n.token, n.token_length, s.tid);
        }
        n.pinged++;
        n.request_time = d->now;
        pinged_by_id(d, n.id, n.address);
      }
      if (!left) search_finish(d, s);
    }
    s.step_time = d->now;
    return;
  }
  // The asking stage sends a new batch only when more than 10 seconds have passed; in between,
  // incoming replies keep it moving through handle_reply.
  if (s.step_time + 10 >= d->now) return;
  // Each call stamps request_time on the node it picks, so the next one picks another and up to
  // four different nodes are asked.
  for (int j = 0; j < 4; ++j) {
    if (!search_send_get(d, s, nullptr)) break;
  }
  s.step_time = d->now;
}

// A node that replied to something is offered to the searches that still
// want nodes, and asked at once where it is due.
void search_add_replied(dht_t* d, const std::uint8_t* id, const Address& a) {
  for (std::size_t k = 0; k < d->searches.size(); ++k) {
    Search& s = d->searches[k];
    // A full list is left alone here; it still takes closer nodes from the replies to its own
    // queries.
    if (s.done || s.af != a.ss.ss_family || s.nodes.size() >= static_cast<std::size_t>(kSearchNodes)) continue;
    SearchNode* n = insert_search_node(s, id, a);
    if (n != nullptr && !n->replied && search_node_usable(*n) && n->request_time < d->now - 10) {
      search_send_get(d, s, n);
    }
  }
}

void seed_from_bucket(dht_t* d, Search& s, int bucket) {
  std::vector<Bucket>& t = table(d, s.af);
  // Lets seed_search pass b - 1 and b + 1 without checking for the ends of the table.
  if (bucket < 0 || bucket >= static_cast<int>(t.size())) return;
  for (const Node& n : t[bucket].nodes) insert_search_node(s, n.id, n.address);
}

void seed_search(dht_t* d, Search& s) {
  int b = find_bucket(d, s.id, s.af);
  if (b < 0) return;
  // Starts with the target's own bucket, goes on to its neighbours, and ends with the bucket
  // around this node's id, each further one only while the list holds fewer than 14. The last is
  // skipped if it was one of the first three.
  seed_from_bucket(d, s, b);
  if (s.nodes.size() < static_cast<std::size_t>(kSearchNodes)) seed_from_bucket(d, s, b + 1);
  if (s.nodes.size() < static_cast<std::size_t>(kSearchNodes)) seed_from_bucket(d, s, b - 1);
  if (s.nodes.size() < static_cast<std::size_t>(kSearchNodes)) {
    int mine = find_bucket(d, d->myid, s.af);
    if (mine != b && mine != b + 1 && mine != b - 1) seed_from_bucket(d, s, mine);
  }
}

// A search for (target, af, kind), restarted, or a new one; null when none
// can be made. `was_running` says whether an unfinished one was restarted.
Search* start_search(dht_t* d, const std::uint8_t* target, int af, bool is_mutable, bool* was_running) {
  *was_running = false;
  if (table(d, af).empty()) return nullptr;
  Search* s = nullptr;
  for (Search& c : d->searches) {
    if (c.af == af && c.is_mutable == is_mutable && id_cmp(c.id, target) == 0) {
      s = &c;
      break;
    }
  }
  if (s != nullptr) {
    *was_running = !s->done;
    // Keep what is still known to answer, with fresh state.
    std::vector<SearchNode> kept;
    // Carries over the nodes that replied in the last two hours, but not their replied flag or
    // token, so each is asked again and can hand out a new token.
    for (const SearchNode& n : s->nodes) {
      if (!search_node_usable(n) || n.reply_time < d->now - 7200) continue;
      SearchNode fresh;
      std::memcpy(fresh.id, n.id, 32);
      fresh.address = n.address;
      kept.push_back(fresh);
    }
    s->nodes = std::move(kept);
  } else if (static_cast<int>(d->searches.size()) < kMaxSearches) {
    // May move the existing searches, so a Search pointer obtained earlier is void after this.
    d->searches.emplace_back();
    s = &d->searches.back();
    s->tid = d->search_id++;
  } else {
    // Reuse the oldest finished search.
    for (Search& c : d->searches) {
      // With all 1024 slots taken, the finished search whose last step is oldest gives way; if
      // none has finished, the call fails.
      if (c.done && (s == nullptr || c.step_time < s->step_time)) s = &c;
    }
    if (s == nullptr) return nullptr;
    // The slot's number is carried across the reset, which wipes everything else, including the
    // former search's best item.
    std::uint16_t tid = s->tid;
    *s = Search{};
    s->tid = tid;
  }
  s->af = af;
  std::memcpy(s->id, target, 32);
  s->is_mutable = is_mutable;
  s->done = false;
  // Lies far in the past, so the search_step that callers make next is due at once. They first
  // fill in port or put, both cleared here, which decide what happens after the lookup.
  s->step_time = kLongAgo;
  s->port = 0;
  s->put = false;
  s->put_blob.clear();
  seed_search(d, *s);
  // Makes the next dht_periodic look at the searches and work out their next time anew.
  d->search_time = d->now;
  return s;
}

// ---- Storage -----------------------------------------------------------------------------

void store_peer(dht_t* d, const std::uint8_t* info_hash, const Address& a, std::uint16_t port) {
  int ip_length = 0;
  const std::uint8_t* ip = address_ip(a, &ip_length);
  auto it = d->peers.find(key_of(info_hash));
  if (it == d->peers.end()) {
    // Only a new hash is refused at the limit; known ones still take peers.
    if (static_cast<int>(d->peers.size()) >= kMaxHashes) return;
    it = d->peers.emplace(key_of(info_hash), std::vector<Peer>{}).first;
  }
  // Announcing the same address and port again renews the entry instead of adding another; without
  // that it expires after 32 minutes.
  for (Peer& p : it->second) {
    if (p.ip_length == ip_length && std::memcmp(p.ip, ip, ip_length) == 0 && p.port == port) {
      p.time = d->now;
      return;
    }
  }
  if (static_cast<int>(it->second.size()) >= kMaxPeers) return;
  Peer p;
  std::memcpy(p.ip, ip, ip_length);
  p.ip_length = ip_length;
  p.port = port;
  p.time = d->now;
  it->second.push_back(p);
}

// Keeps the item when it is newer than the stored one; false when it was
// not kept.
bool store_item(dht_t* d, const std::uint8_t* target, std::uint64_t seq, const std::uint8_t* blob,
                std::size_t length) {
  auto it = d->items.find(key_of(target));
  if (it != d->items.end()) {
    // An equal seq is refused too, so storing the same version again changes neither the blob nor
    // its age.
    if (seq <= it->second.seq) {
      debugf(d, "Mutable item rejected: seq %llu <= %llu", static_cast<unsigned long long>(seq),
             static_cast<unsigned long long>(it->second.seq));
      return false;
    }
  } else if (static_cast<int>(d->items.size()) >= kMaxItems) {
    debugf(d, "Mutable storage full.");
    return false;
  } else {
    it = d->items.emplace(key_of(target), Item{}).first;
  }
  it->second.seq = seq;
  it->second.blob.assign(blob, blob + length);
  it->second.time = d->now;
  return true;
}

bool item_valid(dht_t* d, const std::uint8_t* target, std::uint64_t seq, const std::uint8_t* blob,
                std::size_t length) {
  // Without the hook, any blob of 1 to kDhtMaxBlob bytes is accepted.
  if (length == 0 || length > kDhtMaxBlob) return false;
  return d->hooks.mutable_valid == nullptr || d->hooks.mutable_valid(d->hooks.user, target, seq, blob, length);
}

// ---- Replies with nodes ------------------------------------------------------------------

// The closest good nodes to `target` in its bucket and both neighbours, as
// compact node infos.
std::size_t closest_nodes(dht_t* d, int af, const std::uint8_t* target, std::uint8_t* out) {
  // A compact node info is id, address and port: 32 + 4 + 2 = 38 bytes, or 32 + 16 + 2 = 50 for
  // IPv6. out must have room for eight of them, and the result counts bytes, so eight IPv4 nodes
  // give 304.
  const std::size_t size = af == AF_INET ? 38 : 50;
  std::vector<const Node*> best;
  int b = find_bucket(d, target, af);
  if (b < 0) return 0;
  std::vector<Bucket>& t = table(d, af);
  for (int i : {b, b + 1, b - 1}) {
    if (i < 0 || i >= static_cast<int>(t.size())) continue;
    for (const Node& n : t[i].nodes) {
      if (node_good(d, n)) best.push_back(&n);
    }
  }
  std::sort(best.begin(), best.end(),
            [&](const Node* x, const Node* y) { return xor_cmp(x->id, y->id, target) < 0; });
  if (best.size() > 8) best.resize(8);
  std::size_t k = 0;
  for (const Node* n : best) {
    int ip_length = 0;
    const std::uint8_t* ip = address_ip(n->address, &ip_length);
    std::uint16_t port = htons(address_port(n->address));
    std::memcpy(out + k, n->id, 32);
    std::memcpy(out + k + 32, ip, ip_length);
    std::memcpy(out + k + 32 + ip_length, &port, 2);
    k += size;
  }
  return k;
}

struct NodeLists {
  std::uint8_t nodes[8 * 38];
  std::uint8_t nodes6[8 * 50];
  std::size_t nodes_length = 0;
  std::size_t nodes6_length = 0;
};

void fill_nodes(dht_t* d, const Message& m, int asker_af, const std::uint8_t* target, NodeLists* lists,
                ReplyBody* body) {
  // A want list decides whenever there is one, even an empty one, which gets no nodes; otherwise
  // the family of the asker's address does.
  bool want4 = m.has_want ? m.want4 : asker_af == AF_INET;
  bool want6 = m.has_want ? m.want6 : asker_af == AF_INET6;
  if (want4) lists->nodes_length = closest_nodes(d, AF_INET, target, lists->nodes);
  if (want6) lists->nodes6_length = closest_nodes(d, AF_INET6, target, lists->nodes6);
  // body only points into lists, so the caller has to keep both until the reply is sent.
  body->nodes = lists->nodes;
  body->nodes_length = lists->nodes_length;
  body->nodes6 = lists->nodes6;
  body->nodes6_length = lists->nodes6_length;
}

// ---- Parsing --------------------------------------------------------------------------------

const std::uint8_t* fixed_string(const bencode_value_t* dict, const char* key, std::size_t length) {
  // A missing key, another type and a wrong length all come back as null, which leaves the
  // handlers a single case to test.
  bencode_value_t v;
  if (!bencode_dict_get(dict, key, &v) || v.kind != BENCODE_STRING || v.length != length) return nullptr;
  return v.data;
}

bool bounded_string(const bencode_value_t* dict, const char* key, std::size_t max, const std::uint8_t** data,
                    std::size_t* length) {
  bencode_value_t v;
  // On failure the outputs keep their values, which are null and 0 in a fresh Message.
  if (!bencode_dict_get(dict, key, &v) || v.kind != BENCODE_STRING || v.length < 1 || v.length > max) return false;
  *data = v.data;
  *length = v.length;
  return true;
}

int port_value(const bencode_value_t* dict, const char* key) {
  bencode_value_t v;
  if (!bencode_dict_get(dict, key, &v) || v.kind != BENCODE_INTEGER || !v.in_range) return 0;
  // 0 doubles as "none", since it is not a usable port. For implied_port any value from 1 to 65535
  // counts as set.
  return v.integer >= 1 && v.integer <= 65535 ? static_cast<int>(v.integer) : 0;
}

// Reads a datagram into `m`; false when it is not a well-formed message of
// a kind this node handles.
bool parse_message(dht_t* d, const std::uint8_t* p, std::size_t n, Message* m) {
  bencode_value_t top;
  if (!bencode_parse(p, n, &top) || top.kind != BENCODE_DICT) {
    debugf(d, "Truncated message.");
    return false;
  }
  bencode_value_t y;
  if (!bencode_dict_get(&top, "y", &y) || y.kind != BENCODE_STRING || y.length != 1) return false;
  bencode_value_t t;
  // A missing or overlong transaction id is not refused here: tid stays null, handle_datagram
  // blacklists the sender of such a reply, and handle_query leaves such a query unanswered.
  if (bencode_dict_get(&top, "t", &t) && t.kind == BENCODE_STRING && t.length >= 1 && t.length <= 15) {
    m->tid = t.data;
    m->tid_length = t.length;
  }
  bencode_value_t body;
  if (y.data[0] == 'r') {
    m->kind = Message::kReply;
    if (!bencode_dict_get(&top, "r", &body) || body.kind != BENCODE_DICT) return false;
  } else if (y.data[0] == 'q') {
    bencode_value_t q;
    if (!bencode_dict_get(&top, "q", &q) || q.kind != BENCODE_STRING) return false;
    static const struct {
      const char* name;
      decltype(Message::kind) kind;
    } kMethods[] = {{"ping", Message::kPing},
                    {"find_node", Message::kFindNode},
                    {"get_peers", Message::kGetPeers},
                    {"announce_peer", Message::kAnnouncePeer},
                    {"get_mutable", Message::kGetMutable},
                    {"put_mutable", Message::kPutMutable}};
    for (const auto& method : kMethods) {
      if (q.length == std::strlen(method.name) && std::memcmp(q.data, method.name, q.length) == 0) {
        m->kind = method.kind;
      }
    }
    if (m->kind == Message::kNone) return false;
    if (!bencode_dict_get(&top, "a", &body) || body.kind != BENCODE_DICT) return false;
  } else {
    return false;  // errors, and anything else
  }

  m->id = fixed_string(&body, "id", 32);
  m->info_hash = fixed_string(&body, "info_hash", 32);
  m->target = fixed_string(&body, "target", 32);
  m->port = port_value(&body, "port");
  m->implied_port = port_value(&body, "implied_port");
  bounded_string(&body, "token", 127, &m->token, &m->token_length);
  // 608 bytes are 16 IPv4 node infos of 38, and the 800 below are 16 IPv6 ones of 50. A longer
  // field is treated as missing, not cut.
  bounded_string(&body, "nodes", 608, &m->nodes, &m->nodes_length);
  bounded_string(&body, "nodes6", 800, &m->nodes6, &m->nodes6_length);
  bounded_string(&body, "blob", kDhtMaxBlob, &m->blob, &m->blob_length);
  bencode_value_t v;
  if (bencode_dict_get(&body, "values", &v) && v.kind == BENCODE_LIST) {
    m->values = v;
    m->has_values = true;
  }
  if (bencode_dict_get(&body, "want", &v) && v.kind == BENCODE_LIST) {
    m->has_want = true;
    std::size_t position = 0;
    bencode_value_t flag;
    while (bencode_next(&v, &position, &flag)) {
      if (flag.kind == BENCODE_STRING && flag.length == 2 && flag.data[0] == 'n' && flag.data[1] == '4') {
        m->want4 = true;
      } else if (flag.kind == BENCODE_STRING && flag.length == 2 && flag.data[0] == 'n' && flag.data[1] == '6') {
        m->want6 = true;
      } else {
        debugf(d, "eek... unexpected want flag (%c)",
               flag.kind == BENCODE_STRING && flag.length > 0 ? static_cast<char>(flag.data[0]) : '?');
      }
    }
  }
  // A negative or out-of-range number counts as no seq at all, so the conversion to unsigned
  // cannot change the value.
  if (bencode_dict_get(&body, "seq", &v) && v.kind == BENCODE_INTEGER && v.in_range && v.integer >= 0) {
    m->has_seq = true;
    m->seq = static_cast<std::uint64_t>(v.integer);
  }
  return true;
}

// ---- Handling -------------------------------------------------------------------------------

void offer_nodes(dht_t* d, const std::uint8_t* list, std::size_t length, int af, Search* s) {
  const std::size_t size = af == AF_INET ? 38 : 50;
  const std::size_t ip_length = af == AF_INET ? 4 : 16;
  for (std::size_t k = 0; k + size <= length; k += size) {
    const std::uint8_t* id = list + k;
    if (id_cmp(id, d->myid) == 0) continue;
    Address a = compact_address(af, list + k + 32, list + k + 32 + ip_length);
    if (martian(a) || is_blacklisted(d, a)) continue;
    // Entered with confirm 0, since these nodes have not spoken for themselves. A search takes
    // only the nodes of its own family.
    new_node(d, id, a, 0);
    if (s != nullptr && s->af == af) insert_search_node(*s, id, a);
  }
}

void handle_reply(dht_t* d, const Message& m, const Address& from) {
  // The queries sent from here carry 4-byte transaction ids, so a reply with another length did
  // not copy its id back properly.
  if (m.tid_length != 4) {
    debug_printable(d, "Broken node truncates transaction ids: ", m.tid, m.tid_length);
    blacklist_node(d, m.id, from);
    return;
  }
  const int af = from.ss.ss_family;
  const bool is_search = std::memcmp(m.tid, "gp", 2) == 0 || std::memcmp(m.tid, "gm", 2) == 0 ||
                         std::memcmp(m.tid, "ap", 2) == 0 || std::memcmp(m.tid, "pm", 2) == 0;
  const bool known_kind = is_search || std::memcmp(m.tid, "pn", 2) == 0 || std::memcmp(m.tid, "fn", 2) == 0;
  if (!known_kind) {
    debugf(d, "Unexpected reply.");
    // Not credited as a reply: it matches nothing that was asked, so the node counts only as heard
    // from.
    new_node(d, m.id, from, 1);
    return;
  }
  Search* s = nullptr;
  if (is_search) {
    std::uint16_t tid = static_cast<std::uint16_t>(m.tid[2] | (m.tid[3] << 8));
    s = find_search(d, tid, af);
    // The second letter tells the kinds apart: gm and pm belong to mutable searches, gp and ap to
    // peer searches. A number that leads to a search of the other kind is not taken.
    const bool want_mutable = m.tid[1] == 'm';
    if (s == nullptr || s->is_mutable != want_mutable) {
      debugf(d, want_mutable ? "Unknown mutable search!" : "Unknown search!");
      new_node(d, m.id, from, 1);
      return;
    }
  }
  // A list that is not a whole number of 38 or 50 byte entries cannot be divided with certainty,
  // so none of it is used.
  if (m.nodes_length % 38 != 0 || m.nodes6_length % 50 != 0) {
    debugf(d, "Unexpected length for node info!");
    blacklist_node(d, m.id, from);
    return;
  }
  std::uint8_t target[32];
  // Copied because s is looked up again below: the copy shows whether the number still belongs to
  // the same target, and it serves the store and the events.
  if (s != nullptr) std::memcpy(target, s->id, 32);
  const std::uint16_t tid = s != nullptr ? s->tid : 0;
  new_node(d, m.id, from, 2);
  // Sends made while recording may have moved the search in its table.
  if (s != nullptr) s = find_search(d, tid, af);
  offer_nodes(d, m.nodes, m.nodes_length, AF_INET, s);
  offer_nodes(d, m.nodes6, m.nodes6_length, AF_INET6, s);
  if (s == nullptr || std::memcmp(s->id, target, 32) != 0) return;

  // Null when 14 closer nodes are already listed; the item or values the reply carries are still
  // used below.
  SearchNode* n = insert_search_node(*s, m.id, from);
  if (n != nullptr) {
    n->replied = true;
    n->reply_time = d->now;
    n->pinged = 0;
    if (m.token != nullptr && m.token_length <= static_cast<std::size_t>(kMaxTokenKept)) {
      std::memcpy(n->token, m.token, m.token_length);
      n->token_length = static_cast<int>(m.token_length);
    }
    // The first letters a and p mark replies to announce_peer and put_mutable. Ping replies also
    // start with p, but they have no search and have returned already.
    if (m.tid[0] == 'a' || m.tid[0] == 'p') n->acked = true;
  }
  if (m.tid[0] == 'g' && m.tid[1] == 'm' && m.blob != nullptr && m.has_seq &&
      (!s->has_best || m.seq > s->best_seq) && item_valid(d, target, m.seq, m.blob, m.blob_length)) {
    debugf(d, "Got mutable item, seq %llu > %llu.", static_cast<unsigned long long>(m.seq),
           static_cast<unsigned long long>(s->best_seq));
    s->has_best = true;
    s->best_seq = m.seq;
    s->best_blob.assign(m.blob, m.blob + m.blob_length);
    // Kept in this node's own store as well, so it can answer get_mutable for the target.
    store_item(d, target, m.seq, m.blob, m.blob_length);
  }
  if (m.tid[0] == 'g' && m.tid[1] == 'p' && m.has_values) {
    // Values are sorted by length, 6 bytes for IPv4 and 18 for IPv6, and handed over as one packed
    // array per family.
    std::vector<std::uint8_t> v4;
    std::vector<std::uint8_t> v6;
    std::size_t position = 0;
    bencode_value_t value;
    while (bencode_next(&m.values, &position, &value)) {
      if (value.kind == BENCODE_STRING && value.length == 6) {
        v4.insert(v4.end(), value.data, value.data + 6);
      } else if (value.kind == BENCODE_STRING && value.length == 18) {
        v6.insert(v6.end(), value.data, value.data + 18);
      } else {
        debugf(d, "Received weird value -- %d bytes.", static_cast<int>(value.length));
      }
    }
    if (!v4.empty()) report(d, DHT_EVENT_VALUES, target, v4.data(), v4.size());
    if (!v6.empty()) report(d, DHT_EVENT_VALUES6, target, v6.data(), v6.size());
  }
  // Keeps the lookup moving: a reply to anything but a put sends the next query, if one is due,
  // without waiting for the next step.
  if (m.tid[0] != 'p') search_send_get(d, *s, nullptr);
}

bool rate_limit_ok(dht_t* d) {
  // Refilled only when empty, at 100 for each second since the last refill. If it runs out 2
  // seconds after that it gets 200; within the same second it gets 0 and the query is dropped.
  if (d->token_bucket_tokens == 0) {
    d->token_bucket_tokens =
        static_cast<int>(std::min<std::int64_t>(kTokenBucketMax, 100 * (d->now - d->token_bucket_time)));
    d->token_bucket_time = d->now;
  }
  if (d->token_bucket_tokens == 0) return false;
  --d->token_bucket_tokens;
  return true;
}

// Takes one answer from the share of `key` among `slots` (a burst, then
// `per_second`): false when it is used up.
bool take_share(dht_t::SourceBudget (&slots)[kSourceSlots], const std::uint8_t* key, int length, int burst,
                int per_second, std::int64_t now) {
  dht_t::SourceBudget* slot = nullptr;
  dht_t::SourceBudget* fullest = nullptr;
  for (dht_t::SourceBudget& b : slots) {
    if (b.length == 0) {
      if (slot == nullptr) slot = &b;
      continue;
    }
    // Slots passed on the way are topped up too, so that their tokens can be compared. At 25 a
    // second, a budget of 0 is back at 50 after 2 seconds. The max with 0 covers a clock that went
    // back.
    b.tokens = static_cast<int>(
        std::min<std::int64_t>(burst, b.tokens + per_second * std::max<std::int64_t>(0, now - b.time)));
    b.time = now;
    if (b.length == length && std::memcmp(b.ip, key, length) == 0) {
      if (b.tokens == 0) return false;
      --b.tokens;
      return true;
    }
    // The key with the most tokens left loses least when its record is given up for another.
    if (fullest == nullptr || b.tokens > fullest->tokens) fullest = &b;
  }
  // A new key takes a free slot, or that of the key furthest from its limit.
  if (slot == nullptr) slot = fullest;
  std::memcpy(slot->ip, key, length);
  slot->length = length;
  slot->tokens = burst - 1;
  slot->time = now;
  return true;
}

// The share of `from`'s address: false when it has used it up.
bool source_ok(dht_t* d, const Address& from) {
  int length = 0;
  const std::uint8_t* ip = address_ip(from, &length);
  return take_share(d->sources, ip, length, kSourceBurst, kSourcePerSecond, d->now);
}

// The share of `from`'s network: false when its addresses together have
// used it up.
bool network_ok(dht_t* d, const Address& from) {
  int length = 0;
  // IPv4 addresses that differ only in their last byte draw on the same budget.
  const std::uint8_t* prefix = address_network(from, &length);
  return take_share(d->networks, prefix, length, kNetworkBurst, kNetworkPerSecond, d->now);
}

void handle_query(dht_t* d, const Message& m, const Address& from) {
  // The narrowest share comes first: a query refused for its address has not drawn on its
  // network's share, and one refused for its network has not drawn on the common one.
  if (!source_ok(d, from)) {
    debugf(d, "Dropping request: its address has used its share.");
    return;
  }
  if (!network_ok(d, from)) {
    debugf(d, "Dropping request: its network has used its share.");
    return;
  }
  if (!rate_limit_ok(d)) {
    debugf(d, "Dropping request due to rate limiting.");
    return;
  }
  if (m.tid == nullptr) return;  // nothing to answer to
  // A query shows that the node is there but not that it answers requests, hence confirm 1.
  new_node(d, m.id, from, 1);
  const int af = from.ss.ss_family;
  // These locals must last until the reply is sent, because body only points into them.
  NodeLists lists;
  ReplyBody body;
  std::uint8_t token[kTokenSize];
  switch (m.kind) {
    case Message::kPing:
      send_reply(d, from, m, body);
      return;
    case Message::kFindNode:
      if (m.target == nullptr) {
        send_error(d, from, m, "Find_node with no target");
        return;
      }
      fill_nodes(d, m, af, m.target, &lists, &body);
      send_reply(d, from, m, body);
      return;
    case Message::kGetPeers: {
      if (m.info_hash == nullptr) {
        send_error(d, from, m, "Get_peers with no info_hash");
        return;
      }
      fill_nodes(d, m, af, m.info_hash, &lists, &body);
      // Made for the asker's address and demanded back by announce_peer, which shows that the
      // announcer receives what is sent to the address it uses.
      make_token(d, from, false, token);
      body.token = token;
      body.token_length = kTokenSize;
      std::vector<const Peer*> values;
      auto it = d->peers.find(key_of(m.info_hash));
      if (it != d->peers.end() && !it->second.empty()) {
        const int want_length = af == AF_INET ? 4 : 16;
        const std::size_t count = it->second.size();
        // A random start gives every stored peer a chance when there are more than 50. With 200
        // peers of the asker's family and start 180, entries 180 to 199 and then 0 to 29 are sent.
        const std::size_t start = random_below(d, static_cast<unsigned>(count));
        for (std::size_t k = 0; k < count && values.size() < static_cast<std::size_t>(kMaxValuesReply); ++k) {
          const Peer& p = it->second[(start + k) % count];
          if (p.ip_length == want_length) values.push_back(&p);
        }
      }
      body.values = &values;
      send_reply(d, from, m, body);
      return;
    }
    case Message::kAnnouncePeer: {
      if (m.info_hash == nullptr) {
        send_error(d, from, m, "Announce_peer with no info_hash");
        return;
      }
      if (!token_match(d, m.token, m.token_length, from)) {
        send_error(d, from, m, "Announce_peer with wrong token");
        return;
      }
      // implied_port selects the port the datagram came from, which helps a sender behind a NAT
      // that does not know its outside port.
      int port = m.implied_port != 0 ? address_port(from) : m.port;
      if (port == 0) {
        send_error(d, from, m, "Announce_peer with forbidden port number");
        return;
      }
      // The address stored is the sender's own; the message has no way to name another.
      store_peer(d, m.info_hash, from, static_cast<std::uint16_t>(port));
      send_reply(d, from, m, body);
      return;
    }
    case Message::kGetMutable: {
      if (m.target == nullptr) {
        send_error(d, from, m, "Get_mutable with no target");
        return;
      }
      fill_nodes(d, m, af, m.target, &lists, &body);
      make_token(d, from, false, token);
      body.token = token;
      body.token_length = kTokenSize;
      // Without a stored item the reply still carries nodes and a token, so the asker can search
      // on or put an item here.
      auto it = d->items.find(key_of(m.target));
      if (it != d->items.end()) {
        body.blob = it->second.blob.data();
        body.blob_length = it->second.blob.size();
        body.has_seq = true;
        body.seq = it->second.seq;
      }
      send_reply(d, from, m, body);
      return;
    }
    case Message::kPutMutable: {
      if (m.target == nullptr) {
        send_error(d, from, m, "Put_mutable with no target");
        return;
      }
      if (!m.has_seq) {
        send_error(d, from, m, "Put_mutable with no seq");
        return;
      }
      if (m.blob == nullptr) {
        send_error(d, from, m, "Put_mutable with invalid blob size");
        return;
      }
      // Checked before item_valid, so the validity hook runs only for senders that hold a token
      // for their address.
      if (!token_match(d, m.token, m.token_length, from)) {
        send_error(d, from, m, "Put_mutable with wrong token");
        return;
      }
      if (!item_valid(d, m.target, m.seq, m.blob, m.blob_length)) {
        send_error(d, from, m, "Put_mutable with invalid item");
        return;
      }
      store_item(d, m.target, m.seq, m.blob, m.blob_length);
      send_reply(d, from, m, body);
      return;
    }
    default: return;
  }
}

void handle_datagram(dht_t* d, const std::uint8_t* p, std::size_t n, const Address& from) {
  if (martian(from) || is_blacklisted(d, from)) return;
  Message m;
  if (!parse_message(d, p, n, &m)) {
    debug_printable(d, "Unparseable message: ", p, n);
    return;
  }
  // Nodes are recorded and blacklisted by id, so a message of either kind is of no use without
  // one.
  if (m.id == nullptr) {
    debugf(d, "Message without id.");
    return;
  }
  if (id_cmp(m.id, d->myid) == 0) {
    debugf(d, "Received message from self.");
    return;
  }
  if (m.kind == Message::kReply) {
    if (m.tid == nullptr) {
      debug_printable(d, "Broken node truncates transaction ids: ", p, 0);
      blacklist_node(d, m.id, from);
      return;
    }
    handle_reply(d, m, from);
  } else {
    handle_query(d, m, from);
  }
}

// ---- Timers --------------------------------------------------------------------------------

void expire_stuff(dht_t* d) {
  for (auto& t : d->buckets) {
    for (Bucket& b : t) {
      // Four unanswered requests remove a node even if nothing wants its place; from three on
      // new_node may already overwrite it.
      b.nodes.erase(std::remove_if(b.nodes.begin(), b.nodes.end(), [](const Node& n) { return n.pinged >= 4; }),
                    b.nodes.end());
      if (b.cached.length != 0) {
        // The reserve address is asked directly, as the removal above may have made room; if it
        // answers, it enters through new_node.
        send_ping(d, b.cached);
        b.cached.length = 0;
      }
    }
  }
  for (auto it = d->peers.begin(); it != d->peers.end();) {
    auto& list = it->second;
    list.erase(std::remove_if(list.begin(), list.end(),
                              [&](const Peer& p) { return p.time < d->now - kPeerExpire; }),
               list.end());
    // A hash without peers is erased so that it no longer counts against kMaxHashes.
    it = list.empty() ? d->peers.erase(it) : std::next(it);
  }
  for (auto it = d->items.begin(); it != d->items.end();) {
    // Age runs from the last store that was accepted, so keeping an item here beyond two hours
    // takes a newer seq.
    it = it->second.time < d->now - kItemExpire ? d->items.erase(it) : std::next(it);
  }
  for (auto it = d->searches.begin(); it != d->searches.end();) {
    if (it->step_time < d->now - kSearchExpire) {
      if (!it->done) {
        // A search given up unfinished still owes its end event; a finished one has sent it
        // already.
        report(d, it->af == AF_INET ? DHT_EVENT_SEARCH_DONE : DHT_EVENT_SEARCH_DONE6, it->id, nullptr, 0);
      }
      it = d->searches.erase(it);
    } else {
      ++it;
    }
  }
  d->expire_stuff_time = d->now + 120 + random_below(d, 240);
}

// Refreshes one stale bucket of the family; true when a query was sent.
bool neighbourhood_maintenance(dht_t* d, int af);

bool bucket_maintenance(dht_t* d, int af) {
  std::vector<Bucket>& t = table(d, af);
  for (std::size_t i = 0; i < t.size(); ++i) {
    Bucket& b = t[i];
    // Large buckets go stale sooner: capacity 128 gives 600 / 16 = 37 seconds, 64 gives 75 and 8
    // gives the full 600. Only a reply or an added node renews the bucket's time, so an unanswered
    // refresh is tried again.
    const std::int64_t stale = std::max<std::int64_t>(30, 600 / std::max(1, b.capacity / 8));
    if (b.time >= d->now - stale) continue;
    std::uint8_t id[32];
    random_id_in_bucket(d, af, static_cast<int>(i), id);
    const Bucket* pool = &b;
    // One time in eight a node of a neighbouring bucket is asked instead, which gives a bucket
    // that is empty or has poor nodes a way to fill.
    if (random_below(d, 8) == 0) {
      if (i + 1 < t.size() && !t[i + 1].nodes.empty()) {
        pool = &t[i + 1];
      } else if (i > 0) {
        pool = &t[i - 1];
      }
    }
    if (pool->nodes.empty()) continue;
    const Node& n = pool->nodes[random_below(d, static_cast<unsigned>(pool->nodes.size()))];
    bool want4 = af == AF_INET;
    bool want6 = af == AF_INET6;
    if (d->family_on[0] && d->family_on[1]) {
      const int other = af == AF_INET ? AF_INET6 : AF_INET;
      int ob = find_bucket(d, id, other);
      bool other_full = ob >= 0 && static_cast<int>(table(d, other)[ob].nodes.size()) >= table(d, other)[ob].capacity;
      // With both families running, nodes of both are wanted while the other table still has room
      // around this id, and one time in 37 even when it has none.
      if (!other_full || random_below(d, 37) == 0) want4 = want6 = true;
    }
    Address to = n.address;
    std::uint8_t node_id[32];
    std::memcpy(node_id, n.id, 32);
    // Without a want list the answer is for the asker's own family.
    const bool both = want4 && want6;
    send_find_node(d, to, id, both, both);
    pinged_by_id(d, node_id, to);
    // One query per call; further stale buckets wait for the next maintenance round.
    return true;
  }
  return false;
}

bool neighbourhood_maintenance(dht_t* d, int af) {
  int mine = find_bucket(d, d->myid, af);
  // Runs only if the own bucket took in a node in the last 150 seconds: once it stops growing,
  // there is little left to find nearby.
  if (mine < 0 || d->mybucket_grow_time[family_index(af)] < d->now - 150) return false;
  std::vector<Bucket>& t = table(d, af);
  const Bucket& b = t[mine];
  if (b.nodes.empty()) return false;
  std::uint8_t id[32];
  std::memcpy(id, d->myid, 32);
  std::uint8_t r = 0;
  d->hooks.random_bytes(d->hooks.user, &r, 1);
  // The target can differ from this node's id in byte 19 alone, so at least the first 152 bits
  // agree and the nodes asked for lie close to this one.
  id[19] = r;
  const Node& n = b.nodes[random_below(d, static_cast<unsigned>(b.nodes.size()))];
  Address to = n.address;
  std::uint8_t node_id[32];
  std::memcpy(node_id, n.id, 32);
  send_find_node(d, to, id, false, false);
  pinged_by_id(d, node_id, to);
  return true;
}

}  // namespace

// ---- Interface ------------------------------------------------------------------------------

dht_t* dht_init(const dht_hooks_t* hooks, bool ipv4, bool ipv6, const std::uint8_t id[32],
                const std::uint8_t* version) {
  // These hooks are called without a test later on. log, blacklisted and mutable_valid are tested
  // where they are used and may be null.
  if (hooks == nullptr || hooks->sendto == nullptr || hooks->hash == nullptr || hooks->random_bytes == nullptr ||
      hooks->now == nullptr || id == nullptr) {
    return nullptr;
  }
  auto* d = new dht_t;
  d->hooks = *hooks;
  d->family_on[0] = ipv4;
  d->family_on[1] = ipv6;
  std::memcpy(d->myid, id, 32);
  if (version != nullptr) {
    d->has_version = true;
    std::memcpy(d->version, version, 4);
  }
  for (int f = 0; f < 2; ++f) {
    if (!d->family_on[f]) continue;
    // One bucket starting at zero covers the whole id space until it is split.
    Bucket b;
    std::memset(b.first, 0, 32);
    d->buckets[f].push_back(b);
  }
  clock_now(d);
  d->hooks.random_bytes(d->hooks.user, d->secret, sizeof d->secret);
  // Both secrets start out equal, so token_match has a defined previous secret before the first
  // rotation.
  std::memcpy(d->old_secret, d->secret, sizeof d->secret);
  std::uint16_t first_search = 0;
  // A random start makes it unlikely that late replies to an earlier run match a search of this
  // one.
  d->hooks.random_bytes(d->hooks.user, &first_search, sizeof first_search);
  d->search_id = first_search;
  d->confirm_nodes_time = d->now + random_below(d, 3);
  d->rotate_secrets_time = d->now + 900 + random_below(d, 1800);
  d->expire_stuff_time = d->now + 120 + random_below(d, 240);
  d->token_bucket_tokens = kTokenBucketMax;
  d->token_bucket_time = d->now;
  return d;
}

void dht_free(dht_t* dht) { delete dht; }

// To be called for each datagram, and without one (length 0) once seconds_to_sleep has passed,
// since the timers run nowhere else. The datagram is handled first, so the timers already see its
// effects.
int dht_periodic(dht_t* d, const void* datagram, std::size_t length, const sockaddr* from, socklen_t from_length,
                 std::int64_t* seconds_to_sleep, dht_callback_t callback, void* closure) {
  clock_now(d);
  d->callback = callback;
  d->closure = closure;
  if (length > 0 && datagram != nullptr) {
    handle_datagram(d, static_cast<const std::uint8_t*>(datagram), length, make_address(from, from_length));
  }
  if (d->now >= d->rotate_secrets_time) rotate_secrets(d);
  if (d->now >= d->expire_stuff_time) expire_stuff(d);
  if (d->now >= d->search_time) {
    // Rebuilt from the unfinished searches below, so when none is left the searches no longer wake
    // the caller.
    d->search_time = kNever;
    for (std::size_t i = 0; i < d->searches.size(); ++i) {
      Search& s = d->searches[i];
      if (s.done) continue;
      // Steps a search at least 6 seconds after its last step; its next turn is then set 10 to 19
      // seconds after that step.
      if (s.step_time + 6 <= d->now) search_step(d, s);
      if (s.done) continue;
      d->search_time = std::min(d->search_time, s.step_time + 10 + random_below(d, 10));
    }
  }
  if (d->now >= d->confirm_nodes_time) {
    bool sent = false;
    for (int f = 0; f < 2; ++f) {
      // The call stands to the left of || so that it runs for both families even when the first
      // has sent something.
      if (d->family_on[f]) sent = bucket_maintenance(d, f == 0 ? AF_INET : AF_INET6) || sent;
    }
    if (!sent) {
      for (int f = 0; f < 2; ++f) {
        if (d->family_on[f]) sent = neighbourhood_maintenance(d, f == 0 ? AF_INET : AF_INET6) || sent;
      }
    }
    // After a query the next round comes in 5 to 14 seconds, otherwise in 60 to 179.
    d->confirm_nodes_time = d->now + (sent ? 5 + random_below(d, 10) : 60 + random_below(d, 120));
  }
  if (seconds_to_sleep != nullptr) {
    std::int64_t next = std::min({d->confirm_nodes_time, d->rotate_secrets_time, d->expire_stuff_time});
    // kNever has no effect here when nothing is being searched. The result is raised to at least 1
    // second, so a timer already due cannot make the caller spin.
    next = std::min(next, d->search_time);
    *seconds_to_sleep = std::max<std::int64_t>(next - d->now, 1);
  }
  d->callback = nullptr;
  d->closure = nullptr;
  return 1;
}

namespace {

// Runs a call with the caller's callback as the target of its events.
struct CallbackScope {
  dht_t* d;
  CallbackScope(dht_t* dht, dht_callback_t callback, void* closure) : d(dht) {
    d->callback = callback;
    d->closure = closure;
  }
  // Runs on every way out, so the early returns leave no stale callback behind.
  ~CallbackScope() {
    d->callback = nullptr;
    d->closure = nullptr;
  }
};

}  // namespace

// Returns 1 when a search was started, 0 when an unfinished one was restarted, and -1 when none
// could be made. Port 0 only looks peers up; another port is announced afterwards.
int dht_search(dht_t* d, const std::uint8_t target[32], int port, int family, dht_callback_t callback,
               void* closure) {
  clock_now(d);
  CallbackScope scope(d, callback, closure);
  if (family != AF_INET && family != AF_INET6) return -1;
  // Peers stored here count first.
  auto it = d->peers.find(key_of(target));
  if (it != d->peers.end()) {
    std::vector<std::uint8_t> v4;
    std::vector<std::uint8_t> v6;
    for (const Peer& p : it->second) {
      auto& out = p.ip_length == 4 ? v4 : v6;
      out.insert(out.end(), p.ip, p.ip + p.ip_length);
      out.push_back(static_cast<std::uint8_t>(p.port >> 8));
      out.push_back(static_cast<std::uint8_t>(p.port & 0xFF));
    }
    if (!v4.empty()) report(d, DHT_EVENT_VALUES, target, v4.data(), v4.size());
    if (!v6.empty()) report(d, DHT_EVENT_VALUES6, target, v6.data(), v6.size());
  }
  bool was_running = false;
  Search* s = start_search(d, target, family, false, &was_running);
  if (s == nullptr) return -1;
  // Set after start_search, which clears it, and before the first step, which reads it. With no
  // known nodes that step finishes the search, and its end event arrives before this call returns.
  s->port = static_cast<std::uint16_t>(port);
  search_step(d, *s);
  return was_running ? 0 : 1;
}

int dht_get_mutable(dht_t* d, const std::uint8_t target[32], int family, dht_callback_t callback, void* closure) {
  clock_now(d);
  CallbackScope scope(d, callback, closure);
  if (family != AF_INET && family != AF_INET6) return -1;
  bool was_running = false;
  Search* s = start_search(d, target, family, true, &was_running);
  if (s == nullptr) return -1;
  // start_search leaves the best item of a restarted search in place, so it is cleared here before
  // a stored copy may set it.
  s->has_best = false;
  s->best_blob.clear();
  auto it = d->items.find(key_of(target));
  if (it != d->items.end()) {
    s->has_best = true;
    s->best_seq = it->second.seq;
    s->best_blob = it->second.blob;
    // The stored copy is reported at once while the lookup goes on; only a higher seq replaces it,
    // and the end of the search reports the best item again.
    report(d, family == AF_INET ? DHT_EVENT_MUTABLE : DHT_EVENT_MUTABLE6, target, it->second.blob.data(),
           it->second.blob.size());
  }
  search_step(d, *s);
  return was_running ? 0 : 1;
}

int dht_put_mutable(dht_t* d, const std::uint8_t target[32], std::uint64_t seq, const std::uint8_t* blob,
                    std::size_t length, dht_callback_t callback, void* closure) {
  clock_now(d);
  CallbackScope scope(d, callback, closure);
  if (blob == nullptr || length == 0 || length > kDhtMaxBlob) return -1;
  auto it = d->items.find(key_of(target));
  // Tested here because store_item returns false both for a full store and for an old seq, and
  // only the full store stops the put.
  if (it == d->items.end() && static_cast<int>(d->items.size()) >= kMaxItems) {
    debugf(d, "Mutable storage full.");
    return -1;
  }
  store_item(d, target, seq, blob, length);
  bool was_running = false;
  // Puts go out over IPv4 only.
  Search* s = start_search(d, target, AF_INET, true, &was_running);
  if (s == nullptr) return -1;
  // Tells search_step to send put_mutable once the closest nodes have replied and handed out their
  // tokens.
  s->put = true;
  s->put_seq = seq;
  s->put_blob.assign(blob, blob + length);
  // With the new item as the best, an item in a reply is taken over only if its seq is higher
  // still.
  s->has_best = true;
  s->best_seq = seq;
  s->best_blob = s->put_blob;
  search_step(d, *s);
  return was_running ? 0 : 1;
}

// Visits the items in order of target, the map's order, and stops when fn returns non-zero; the
// item it stopped at is counted.
int dht_mutable_iterate(dht_t* d, dht_mutable_fn fn, void* user) {
  int visited = 0;
  for (const auto& [target, item] : d->items) {
    ++visited;
    if (fn(user, target.data(), item.seq, item.blob.data(), item.blob.size(), item.time) != 0) break;
  }
  return visited;
}

int dht_mutable_count(const dht_t* d) { return static_cast<int>(d->items.size()); }

// blob leads into the store and is void once the item is replaced or expires, so copy it before a
// call that may do either. On a miss the outputs are left untouched.
bool dht_mutable_get(const dht_t* d, const std::uint8_t target[32], std::uint64_t* seq, const std::uint8_t** blob,
                     std::size_t* length) {
  auto it = d->items.find(key_of(target));
  if (it == d->items.end()) return false;
  *seq = it->second.seq;
  *blob = it->second.blob.data();
  *length = it->second.blob.size();
  return true;
}

int dht_nodes(const dht_t* dht, int family, int* good, int* dubious, int* cached, int* incoming) {
  // The cast is for clock_now: node_good compares with the stored time, which has to be current.
  auto* d = const_cast<dht_t*>(dht);
  int g = 0, u = 0, c = 0, in = 0;
  if (family == AF_INET || family == AF_INET6) {
    clock_now(d);
    for (const Bucket& b : table(d, family)) {
      for (const Node& n : b.nodes) {
        if (node_good(d, n)) {
          ++g;
          // Heard from since its last reply, so the node has sent something of its own accord.
          if (n.time > n.reply_time) ++in;
        } else {
          ++u;
        }
      }
      if (b.cached.length != 0) ++c;
    }
  }
  if (good != nullptr) *good = g;
  if (dubious != nullptr) *dubious = u;
  if (cached != nullptr) *cached = c;
  if (incoming != nullptr) *incoming = in;
  // Reserve addresses are reported in cached but are not part of the total.
  return g + u;
}

// A way to join through a known address: nothing enters the table here, but the node's reply goes
// through handle_reply to new_node.
int dht_ping_node(dht_t* d, const sockaddr* address, socklen_t length) {
  clock_now(d);
  Address a = make_address(address, length);
  if (a.length == 0) return -1;
  return send_ping(d, a) < 0 ? -1 : 0;
}

int dht_bucket_count(const dht_t* d, int family) {
  return static_cast<int>(d->buckets[family_index(family)].size());
}

// Indices shift when a bucket is split, so a walk over them should not be mixed with calls that
// record nodes.
bool dht_bucket_get(const dht_t* d, int family, int index, dht_bucket_info_t* out) {
  const auto& t = d->buckets[family_index(family)];
  if (index < 0 || index >= static_cast<int>(t.size())) return false;
  std::memcpy(out->first, t[index].first, 32);
  out->count = static_cast<int>(t[index].nodes.size());
  out->capacity = t[index].capacity;
  out->has_cached = t[index].cached.length != 0;
  return true;
}

// Points at the 32 bytes inside the instance, good until dht_free.
const std::uint8_t* dht_id(const dht_t* d) { return d->myid; }

}  // namespace quon

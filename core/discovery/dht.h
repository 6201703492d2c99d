// The core's Kademlia DHT: 32-byte node ids, bencoded KRPC messages, a
// routing table of buckets per address family, tokens, searches with
// announce_peer and with mutable items (sequenced blobs of up to 1152
// bytes under a 32-byte target).
//
// One `dht_t` is one node. It owns no socket and reads no clock: datagrams
// come in through dht_periodic, go out through the `sendto` hook, and time
// is the `now` hook's, so many nodes can share one process and one
// simulated network. Every call is made from one thread.
#pragma once

#include <sys/socket.h>

#include <cstddef>
#include <cstdint>

namespace quon {

inline constexpr std::size_t kDhtIdSize = 32;
inline constexpr std::size_t kDhtMaxBlob = 1152;

// Events reported to a dht_callback_t.
enum : int {
  DHT_EVENT_VALUES = 1,        // compact IPv4 peers (6 bytes each)
  DHT_EVENT_VALUES6 = 2,       // compact IPv6 peers (18 bytes each)
  DHT_EVENT_SEARCH_DONE = 3,
  DHT_EVENT_SEARCH_DONE6 = 4,
  DHT_EVENT_MUTABLE = 5,       // the best blob of an IPv4 mutable search
  DHT_EVENT_MUTABLE6 = 6,
  DHT_EVENT_PUT_DONE = 7,
};

using dht_callback_t = void (*)(void* closure, int event, const std::uint8_t target[32], const void* data,
                                std::size_t length);

// What the embedder supplies. `user` is handed back to every hook.
struct dht_hooks_t {
  // Sends one datagram; a negative result is a failed send.
  int (*sendto)(void* user, const void* bytes, std::size_t length, const sockaddr* to, socklen_t to_length);
  // SHA-256 over the strings a, b, c in order (b and c may be empty), cut to
  // `out_length` bytes (at most 32).
  void (*hash)(void* user, void* out, std::size_t out_length, const void* a, std::size_t a_length,
               const void* b, std::size_t b_length, const void* c, std::size_t c_length);
  void (*random_bytes)(void* user, void* out, std::size_t length);
  // Seconds on a clock that never goes back.
  std::int64_t (*now)(void* user);
  // Optional: an extra blacklist test.
  bool (*blacklisted)(void* user, const sockaddr* address, socklen_t length);
  // Optional: whether a mutable item may be kept, asked before an item
  // from the network is stored or counted as a search's best. The items
  // carry their own signatures; this is where they are checked.
  bool (*mutable_valid)(void* user, const std::uint8_t target[32], std::uint64_t seq, const std::uint8_t* blob,
                        std::size_t length);
  // Optional: the debug log, one line at a time.
  void (*log)(void* user, const char* line);
  void* user;
};

struct dht_t;

// A new node, or null for a missing hook. `ipv4` and `ipv6` say which
// families it runs; `version` (4 bytes, may be null) goes into every
// message.
dht_t* dht_init(const dht_hooks_t* hooks, bool ipv4, bool ipv6, const std::uint8_t id[32],
                const std::uint8_t* version);
void dht_free(dht_t* dht);

// Handles one received datagram (when `length` is not 0) and then the due
// timers; `seconds_to_sleep` receives how long the next call may wait.
// Events go to `callback`.
int dht_periodic(dht_t* dht, const void* datagram, std::size_t length, const sockaddr* from, socklen_t from_length,
                 std::int64_t* seconds_to_sleep, dht_callback_t callback, void* closure);

// Starts or restarts a search for `target`; a non-zero port also announces
// this node as a peer. 1 new (or a finished one restarted), 0 a running one
// restarted, -1 none could be made.
int dht_search(dht_t* dht, const std::uint8_t target[32], int port, int family, dht_callback_t callback,
               void* closure);
// Starts or restarts a mutable search; a locally stored item is reported at
// once and only newer ones count.
int dht_get_mutable(dht_t* dht, const std::uint8_t target[32], int family, dht_callback_t callback, void* closure);
// Stores the item locally and publishes it over IPv4. -1 for a blob outside
// 1 .. 1152 bytes or full storage.
int dht_put_mutable(dht_t* dht, const std::uint8_t target[32], std::uint64_t seq, const std::uint8_t* blob,
                    std::size_t length, dht_callback_t callback, void* closure);

using dht_mutable_fn = int (*)(void* user, const std::uint8_t target[32], std::uint64_t seq,
                               const std::uint8_t* blob, std::size_t length, std::int64_t time_stored);
// Calls `fn` for each stored item until it returns non-zero; the number
// visited.
int dht_mutable_iterate(dht_t* dht, dht_mutable_fn fn, void* user);
int dht_mutable_count(const dht_t* dht);
// The locally stored item for `target`: false when there is none.
bool dht_mutable_get(const dht_t* dht, const std::uint8_t target[32], std::uint64_t* seq,
                     const std::uint8_t** blob, std::size_t* length);

// Counts good and dubious nodes, buckets with a cached candidate, and good
// nodes that sent a query after their last reply; good plus dubious.
int dht_nodes(const dht_t* dht, int family, int* good, int* dubious, int* cached, int* incoming);

// Sends a ping (the first contact with a bootstrap node).
int dht_ping_node(dht_t* dht, const sockaddr* address, socklen_t length);

// The routing table, for diagnostics.
struct dht_bucket_info_t {
  std::uint8_t first[32];
  int count;
  int capacity;
  bool has_cached;
};
int dht_bucket_count(const dht_t* dht, int family);
bool dht_bucket_get(const dht_t* dht, int family, int index, dht_bucket_info_t* out);

// This node's id.
const std::uint8_t* dht_id(const dht_t* dht);

}  // namespace quon

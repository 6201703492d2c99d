// discovery/: how the core learns where identities are: LAN announcements
// with the nearby table, and the DHT (over its bencode reader) with the
// presence records published in it.
//
// The DHT inside the core: its UDP socket, the hooks the DHT needs, the
// way from start-up to ready, and presence: every local identity publishes
// a signed record of its public hosts and their relay addresses as a
// mutable item, and a contact's record is looked up when its hosts cannot
// be reached directly.
//
// Record (the item's blob): a CBOR map {v: 3, sid, ts, f: 3, hosts: [{hid,
// t: ["relay://host:port"] or []}]} of at most 800 bytes, followed by an
// Ed25519 signature by the signer `sid` over "presence" || ts (8 bytes,
// big-endian) || the map. Target: SHA-256(uid || "presence"); sequence
// number: ts.
#pragma once

#include <cstddef>
#include <cstdint>

namespace quon {

struct quon_core_t;

inline constexpr int kQuonPresenceHosts = 8;
inline constexpr std::size_t kQuonPresenceBodyMax = 800;
inline constexpr std::size_t kQuonPresenceBlobMax = kQuonPresenceBodyMax + 64;
// A record dated further ahead than this is refused by nodes that store
// it: its sequence number would shut out every honest record until then.
// One announce interval: a forged record outlives its forger by no more.
inline constexpr std::int64_t kQuonPresenceFutureSlack = 900;

struct quon_presence_host_t {
  std::uint8_t host_id[32];
  char relay_host[64];   // empty when none
  std::uint16_t relay_port;
};

struct quon_presence_t {
  std::uint8_t uid[32];
  quon_presence_host_t hosts[kQuonPresenceHosts];
  int num_hosts;
};

// A record read from a blob, not yet checked against any key.
struct quon_presence_record_t {
  std::uint8_t sid[32];
  std::uint64_t ts;
  quon_presence_host_t hosts[kQuonPresenceHosts];
  int num_hosts;
  const std::uint8_t* body;
  std::size_t body_length;
  const std::uint8_t* signature;  // 64 bytes
};

// Called once per lookup with a valid record.
using quon_presence_fn = void (*)(quon_core_t* core, const std::uint8_t uid[32], const quon_presence_t* presence,
                                  void* user);

// ---- Records -------------------------------------------------------------------

void quon_presence_target(const std::uint8_t uid[32], std::uint8_t out[32]);
// Writes and signs a record with the signer's 64-byte private key; its
// length, or -1 when it does not fit.
int quon_presence_record_make(const std::uint8_t private_key[64], std::uint64_t ts,
                              const quon_presence_host_t* hosts, int num_hosts, std::uint8_t* out,
                              std::size_t size);
// Reads the record's parts; false when it is not a version-3 record.
bool quon_presence_record_parse(const std::uint8_t* blob, std::size_t length, quon_presence_record_t* out);
// Checks a record for `uid` against the signers the core knows for it; the
// result is filled for a valid one.
bool quon_presence_record_verify(quon_core_t* core, const std::uint8_t uid[32], const std::uint8_t* blob,
                                 std::size_t length, quon_presence_t* out);
// Whether a node should keep the item: the sequence number is the record's
// time, not far in the future, and, when this core knows the identity the
// target belongs to, the signature verifies.
bool quon_presence_item_acceptable(quon_core_t* core, const std::uint8_t target[32], std::uint64_t seq,
                                   const std::uint8_t* blob, std::size_t length, std::int64_t now_unix);

// ---- The core's DHT ------------------------------------------------------------------

// Puts this DHT behind the core's dht links (init, bootstrap, state, stats,
// search, announce, mutable list).
void quon_dht_link(quon_core_t* core);
// Closes the socket and frees the context.
void quon_dht_free(quon_core_t* core);
// The DHT's UDP socket, or -1.
int quon_dht_socket(quon_core_t* core);
// The port the socket got, 0 without one.
std::uint16_t quon_dht_port(quon_core_t* core);

// The hash the core gives the DHT: SHA-256 over a, b and c (b and c may
// be empty), cut to `out_length` bytes (at most 32). `user` is unused.
void quon_dht_hash(void* user, void* out, std::size_t out_length, const void* a, std::size_t a_length, const void* b,
                   std::size_t b_length, const void* c, std::size_t c_length);

bool quon_dht_is_dht_packet(const std::uint8_t* datagram, std::size_t length);
// Hands one received datagram to the DHT.
void quon_dht_feed(quon_core_t* core, const std::uint8_t* datagram, std::size_t length, const void* source,
                   unsigned source_length);
// Reads one datagram from the socket and feeds it when it is a DHT message.
void quon_dht_read(quon_core_t* core);
// The once-a-second work.
void quon_dht_periodic(quon_core_t* core);
void quon_dht_request_announce(quon_core_t* core);
int quon_dht_get_presence(quon_core_t* core, const std::uint8_t uid[32], quon_presence_fn fn, void* user);
// 1 without a lookup when the uid was looked up less than `interval`
// seconds ago.
int quon_dht_get_presence_throttled(quon_core_t* core, const std::uint8_t uid[32], quon_presence_fn fn, void* user,
                                    std::uint32_t interval);
// Publishes one local identity's record now; 0, or -1 when nothing was
// published.
int quon_dht_announce_presence(quon_core_t* core, const std::uint8_t uid[32]);

// The clock the DHT runs on (seconds, never going back) and the wall
// clock of the records, for every core of the process; tests set their
// own. Null restores the system's.
void quon_dht_set_clocks(std::int64_t (*monotonic)(), std::int64_t (*unix_time)());

}  // namespace quon

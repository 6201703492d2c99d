// LAN discovery: every 5 seconds the core broadcasts one signed
// announcement per local identity to UDP port 9090, and what it hears there
// fills the nearby table (64 entries). An announcement from a contact, or
// from another device of one of this core's own identities, is dialled at
// once over TCP.
//
// Datagram: "Q." || map || signature. The map, of at most 330 bytes, holds
// in this order: name, uid, signerId, quid (the signer id again), qhid (the
// host id), pubkey, transports (["quon://a.b.c.d:port"] or []), claim (true,
// only while the skip-connection-ACL flag is set) and ts (Unix seconds). The
// 64-byte Ed25519 signature is by `pubkey` over "nearby" || map. A reader
// checks that signerId is SHA-256(pubkey), that ts lies within five minutes
// of its own clock and that the signature holds, before anything of the
// datagram is believed.
//
// Every timing rule runs on the core's seconds counter; announcement times
// come from the core's wall clock (core/base/clock.h). Tests set both.
#pragma once

#include <cstddef>
#include <cstdint>

namespace quon {

struct quon_core_t;
struct quon_nearby_entry_t;

inline constexpr std::uint16_t kQuonNearbyPort = 9090;
inline constexpr std::int32_t kQuonNearbyInterval = 5;
// A LAN entry not renewed for this many seconds is cleared.
inline constexpr std::uint32_t kQuonNearbyExpiry = 31;
// The timer announces nothing when the core holds more local identities.
inline constexpr int kQuonNearbyMaxIdentities = 10;
inline constexpr std::size_t kQuonNearbyMapMax = 330;
inline constexpr std::size_t kQuonNearbyDatagramMax = 2 + kQuonNearbyMapMax + 64;
// The loop reads at most this much of one datagram.
inline constexpr std::size_t kQuonNearbyReadMax = 1024;
// How far an announcement's time may lie from this host's clock.
inline constexpr std::uint32_t kQuonNearbyClockSlack = 300;
// Seconds before one nearby host is dialled again.
inline constexpr std::uint32_t kQuonNearbyDialInterval = 10;
// Entries one host (uid and host id) may hold under keys nothing tells
// apart; a further key takes the place of the one heard longest ago.
inline constexpr int kQuonNearbyHostCandidates = 4;

// One announcement's contents.
struct quon_nearby_announcement_t {
  char name[48];
  std::uint8_t uid[32];
  std::uint8_t signer_id[32];
  std::uint8_t host_id[32];
  std::uint8_t pubkey[32];
  char transport[64];  // the first transport; empty when none
  std::uint8_t claim;
  char product[256];   // meta.product; empty when none
  std::uint64_t ts;
};

// What became of a datagram.
enum : int {
  QUON_NEARBY_ACCEPTED = 0,
  QUON_NEARBY_IGNORED = 1,  // not an announcement at all: nothing is said
  QUON_NEARBY_REFUSED = 2,  // malformed, forged or out of time: `why` says which
};

// Writes the datagram for `a` (name, uid, host id, transport, claim and ts
// are taken from it; the signer id and public key come from the key) and
// signs it with the 64-byte private key. Its length, or 0 when it does not
// fit.
std::size_t quon_nearby_announcement_make(const quon_nearby_announcement_t* a, const std::uint8_t private_key[64],
                                          std::uint8_t* out, std::size_t size);
// Reads and checks one datagram at Unix time `now`. A refusal leaves its
// log text in `why` (at least 160 bytes).
int quon_nearby_announcement_read(const std::uint8_t* datagram, std::size_t length, std::uint64_t now,
                                  quon_nearby_announcement_t* out, char* why, std::size_t why_size);

// Adds the announcement timer and installs the announce actions in the
// core's links. Refusals are logged 20 times, then every 100th; this
// starts that count afresh.
void quon_nearby_init(quon_core_t* core);
// Broadcasts one identity's announcement (nothing without a local signer).
void quon_nearby_announce_uid(quon_core_t* core, const std::uint8_t* uid);

// The IPv4 address of the first interface that is up and not the loopback,
// where other hosts on the network reach this one; false when there is none.
bool quon_lan_interface_address(std::uint8_t out[4]);
// Broadcasts a datagram to port 9090, only while the advertise flag is 1.
void quon_send_advertizement(quon_core_t* core, const std::uint8_t* datagram, std::size_t length);
// The listening socket on port 9090, non-blocking; -1 (logged) on failure.
int setup_quon_local_discovery();
// Takes one received datagram from ip:port.
void quon_nearby_feed(quon_core_t* core, const std::uint8_t ip[4], std::uint16_t port, const std::uint8_t* datagram,
                      std::size_t length);
// Reads one datagram from the discovery socket and feeds it.
void quon_nearby_read(quon_core_t* core, int fd);

// The first entry in use, in table order, with that uid (and host id).
quon_nearby_entry_t* quon_nearby_find_by_ruid(quon_core_t* core, const std::uint8_t* uid);
quon_nearby_entry_t* quon_nearby_find_by_ruid_rhid(quon_core_t* core, const std::uint8_t* uid,
                                                   const std::uint8_t* host_id);
// Whether a host id is all zero (a pin for any host of an identity).
bool quon_is_rhid_any(const std::uint8_t* host_id);

}  // namespace quon

// Relay control clients: how a core behind a firewall stays reachable.
//
// For each (relay server, local identity) the core keeps one plain TCP
// control connection (quon_relay_client_t in core/links/network.h, listed on the
// core in the order added). On it the core registers once and then only
// listens:
//
//   core -> relay   "Q." 0x16, uid (32), this host's id (32)     67 bytes
//   relay -> core   session id                                  10 bytes
//   relay -> core   "." keep-alive, or ":" a remote core waits   1 byte each
//
// For every ":" the core claims a pool entry with zero uids, marks it
// relayed and opens a second TCP connection to the same relay server. Once
// it is up the pool sends the session message ("Q." 0x17 and the session
// id, 13 bytes) and from then on the entry is an ordinary incoming
// core-to-core connection waiting for the remote core's opener.
//
// A relayed connection is a TCP pool entry like any other: its relay socket
// sits in the entry's descriptor holder (the send argument), and the pool
// alone closes it, when the entry closes. Nothing here keeps a reference to
// the entry; the entry keeps a copy of the session id it was announced with.
//
// Timing runs on the core's seconds counter (core->seconds): a connect gets
// 30 s, every later state 45 s without a received byte before the control
// connection is dropped, and a dropped or failed one is retried after 10 s,
// doubled with each failure in a row up to 320 s.
// Everything runs on the core's thread.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/state/identity.h"

namespace quon {

struct quon_core_t;
struct quon_relay_client_t;
struct quon_pollset_t;

inline constexpr std::size_t kQuonRelayRequestSize = 67;
inline constexpr std::uint8_t kQuonRelayRequestType = 0x16;
inline constexpr std::uint8_t kQuonRelaySessionType = 0x17;
inline constexpr std::uint8_t kQuonRelayKeepAlive = '.';
inline constexpr std::uint8_t kQuonRelayAnnounce = ':';

// Seconds allowed for a connect, without input once connected, and
// between a drop and the next attempt.
inline constexpr std::uint32_t kQuonRelayConnectTimeout = 30;
inline constexpr std::uint32_t kQuonRelayIdleTimeout = 45;
inline constexpr std::uint32_t kQuonRelayReconnectDelay = 10;
// Each failed attempt in a row doubles the wait before the next, up to
// this: an absent relay costs a few attempts an hour, not six a minute.
inline constexpr std::uint32_t kQuonRelayMaxReconnectDelay = 320;
// The wait before the next attempt after `failures` failed ones in a row.
std::uint32_t quon_relay_reconnect_delay(std::uint32_t failures);

// Identities beyond this many get no relay clients at all.
inline constexpr int kQuonRelayMaxIdentities = 3;

// The relay server a core uses when none is configured. None is run for
// this system, so the default stays on this machine: a relay reached over
// the network is configured (quon.conf, relay.add).
inline constexpr std::uint8_t kQuonDefaultRelayIp[4] = {127, 0, 0, 1};
inline constexpr std::uint16_t kQuonDefaultRelayPort = 37010;

// Start-up: installs the relay actions in core->net, adds clients at the
// default server for the local identities when the list is empty, and
// starts the once-a-second maintenance.
void quon_core_relay_client_init(quon_core_t* core);
// Once identities are loaded: a client for every configured relay server
// and local identity; when that makes none, at the default server.
void quon_relay_connect(quon_core_t* core);

// Adds one client for `server` ("a.b.c.d:port", optionally with a scheme)
// and `uid` (null: the first local identity) unless one with the same
// address, port and uid exists, the address does not parse, or the core
// runs without outside services. The client, new or existing; null when
// none was added.
quon_relay_client_t* quon_relay_client_add(quon_core_t* core, const char* server, const std::uint8_t* uid);

// The rest of the clients' interface is reached through core/links/network.h,
// whose calls go to what quon_core_relay_client_init installs:
//   quon_relay_client_add_all_identities: a client of a server for every
//     local identity (none with more than three);
//   quon_relay_client_add_identity: for a newly created identity, a client
//     at every relay server already in use; with no clients yet, at the
//     configured servers, else at the default;
//   quon_relay_client_open: starts the control connection for an identity;
//   quon_relay_client_close: closes the control socket; the client then
//     waits to reconnect.

// Received control bytes (what does not fit the 64-byte ring is dropped).
void quon_relay_client_feed(quon_core_t* core, quon_relay_client_t* client, const std::uint8_t* bytes,
                            std::size_t length);
// One protocol step over what the client holds.
void quon_relay_client_periodic(quon_core_t* core, quon_relay_client_t* client);
// The once-a-second maintenance of every client: opens, time-outs,
// reconnects, and a protocol step for connected ones.
void quon_relay_clients_maintain(quon_core_t* core);

// "quon://a.b.c.d:port".
int quon_relay_encode_as_url(char* buffer, std::size_t size, const std::uint8_t ip[4], std::uint16_t port);
// The default relay server as such a URL: the server the clients use when
// none is configured.
int quon_relay_get_preferred_server_url(char* buffer, std::size_t size);

// Closes the control connection of every client serving `uid` that has one
// open or opening (not "initial" nor "wait_reconnect"). The clients stay in
// the list: they open again when the identity is local once more.
void quon_relay_client_close_identity(quon_core_t* core, const std::uint8_t* uid);

// The transports a new local signer takes: the server of each relay client
// in list order, each server once, at most `max`, as "relay://a.b.c.d:port",
// the form in which peers reach a host through a relay ("quon://" would
// have them dial the relay's port as though it were this core). None
// without a client (a relay this core is not registered at cannot route
// anyone to it) or when the core uses no outside services.
int quon_relay_signer_transports(quon_core_t* core, char urls[][kQuonTransportSize], int max);
// Gives this host, in the identity `uid` that just took a new local signer,
// those transports (after any it has; at most four in all).
void quon_relay_give_new_signer_transports(quon_core_t* core, const std::uint8_t* uid);

// The loop's share: control sockets to watch (writability while
// connecting, else readability) and the work on those that were ready.
void quon_relay_poll_add(quon_core_t* core, quon_pollset_t* set);
void quon_relay_poll_handle(quon_core_t* core, const quon_pollset_t* set);
// The client the loop's tag names (its place in the list), or null.
quon_relay_client_t* quon_relay_client_at(quon_core_t* core, int index);

}  // namespace quon

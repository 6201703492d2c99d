/*
 * Keeps one control connection per pair of relay server and local identity, so that peers can
 * reach this host through the relay. The clients form a list on the core, and each one is a small
 * state machine driven from two sides: a once-a-second maintenance pass opens, times out and
 * retries connections, while the poll handler finishes connects and feeds received bytes. After
 * the connect a request goes out, a session id comes back, and from then on each announcement byte
 * makes the pool open a relayed connection. Failures lead to a waiting state whose delay doubles
 * up to a limit.
 */
#include "core/peers/relay.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "core/core.h"
#include "core/base/hooks.h"
#include "core/state/identity.h"
#include "core/base/address.h"
#include "core/base/clock.h"
#include "core/peers/handshake.h"
#include "core/peers/ice_upgrade.h"
#include "core/base/events.h"
#include "core/base/nonblocking.h"
#include "core/links/links.h"
#include "core/links/network.h"
#include "core/base/timer.h"

namespace quon {

namespace {

// Up to this many local identities are served by the clients of one server.
constexpr int kListedIdentities = 8;
// Distinct servers a new identity joins.
constexpr int kDistinctServers = 8;

bool all_zero(const std::uint8_t* p, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) {
    if (p[i] != 0) return false;
  }
  return true;
}

// An identity counts as local when the core holds a signer for it.
bool is_local_identity(quon_core_t* core, const std::uint8_t* uid) {
  return quon_identity_get_local_signer(core, uid) != nullptr;
}

// While attempts keep failing only the first failure is logged, and once
// that the client goes on quietly; the return of the relay is logged too.
bool failing(const quon_relay_client_t* client) { return client->failures > 0; }

void log_server(const char* what, const quon_relay_client_t* client) {
  quon_platform_log("Relay %d.%d.%d.%d:%d %s", client->server_ip[0], client->server_ip[1], client->server_ip[2],
                    client->server_ip[3], client->server_port, what);
}

// Stamps the activity time on each call, even when the state stays the same, because the time-outs
// and the back-off are measured from it. A failure is counted only on entering the waiting state
// from another one, so closing a client that already waits does not lengthen its back-off.
void set_state(quon_core_t* core, quon_relay_client_t* client, std::uint8_t state) {
  if (state == QUON_RELAY_WAIT_RECONNECT && client->state != QUON_RELAY_WAIT_RECONNECT) {
    if (client->failures < 1000) ++client->failures;
    // The test for exactly 2 gives one line per outage: the first failure is logged where it
    // happens, the second logs this, and later ones are silent.
    if (client->failures == 2) log_server("is still unreachable: retrying less and less often, without a line each time", client);
  }
  client->state = state;
  client->activity = core->seconds;
}

// Setting the descriptor to -1 makes a second call harmless and keeps the client out of the poll
// set.
void close_socket(quon_relay_client_t* client) {
  if (client->socket >= 0) ::close(client->socket);
  client->socket = -1;
}

long relay_send(int fd, const std::uint8_t* bytes, std::size_t length) {
  // MSG_NOSIGNAL turns a write to a closed connection into an error instead of a SIGPIPE that
  // would end the process; MSG_DONTWAIT keeps the loop from blocking.
  long n = ::send(fd, bytes, length, MSG_NOSIGNAL | MSG_DONTWAIT);
  if (n < 0) quon_platform_log("ERROR writing to relay: %s", std::strerror(errno));
  return n;
}

// The transport through which peers reach this host at the client's
// server: "relay://a.b.c.d:port".
void relay_transport(char* out, std::size_t size, const quon_relay_client_t* client) {
  std::snprintf(out, size, "relay://%d.%d.%d.%d:%d", client->server_ip[0], client->server_ip[1], client->server_ip[2],
                client->server_ip[3], client->server_port);
}

// ---- callbacks of the control connection ------------------------------------------

void relay_ctrl_connected_cb(quon_core_t* core, quon_relay_client_t* client) {
  set_state(core, client, QUON_RELAY_OPEN);
}

void relay_ctrl_connect_fail_cb(quon_core_t* core, quon_relay_client_t* client) {
  // Must be tested before set_state, which raises the failure count; the other way round even the
  // first failure would go unlogged.
  if (!failing(client)) quon_platform_log("Relay control connection fails");
  set_state(core, client, QUON_RELAY_WAIT_RECONNECT);
}

// Does not close the descriptor itself: both callers close it first, then call this to start the
// back-off.
void relay_ctrl_disconnect_cb(quon_core_t* core, quon_relay_client_t* client) {
  set_state(core, client, QUON_RELAY_WAIT_RECONNECT);
  // Offers being answered through the relay are given up.
  quon_ice_conn_clear_pending_relay_requests(core, client);
}

// ---- the protocol -------------------------------------------------------------------

void send_request(quon_core_t* core, quon_relay_client_t* client) {
  // The request is laid out as two fixed characters, the type byte at 2, the identity at 3 to 34
  // and the host id from 35 on.
  std::uint8_t request[kQuonRelayRequestSize] = {'Q', '.', kQuonRelayRequestType};
  std::memcpy(request + 3, client->uid, 32);
  quon_link_host_id(core, request + 35);
  // A lost request is not retried here: without a session id the idle
  // time-out drops the connection and the next attempt sends it again.
  if (client->send != nullptr) client->send(client->socket, request, sizeof request);
  set_state(core, client, QUON_RELAY_READ_SESSION_ID);
}

// The session is set up: this host becomes reachable through the relay in
// the identity's host record, and connections may now be made through it.
void session_ready(quon_core_t* core, quon_relay_client_t* client) {
  if (client->failures >= 2) log_server("is reachable again", client);
  // Reset only once a session id has arrived, not at the TCP connect, so a relay that accepts
  // connections but never answers still gets longer and longer pauses.
  client->failures = 0;
  std::uint8_t uid[32];
  std::memcpy(uid, client->uid, 32);
  std::uint8_t host_id[32];
  quon_link_host_id(core, host_id);
  // The host record has to exist before the transport is attached to it below; an existing record
  // is kept as it is.
  if (quon_identity_find_host(core, uid, host_id) == nullptr) {
    quon_host_t host{};
    std::memcpy(host.host_id, host_id, 32);
    host.last_seen = quon_clock_now_unix();
    host.is_public = 1;
    quon_identity_add_host(core, uid, &host);
  }
  char url[kQuonTransportSize];
  relay_transport(url, sizeof url, client);
  quon_identity_host_add_transport(core, uid, host_id, url);
  quon_connections_check(core);
}

// A remote core waits at the relay: a pool entry, marked relayed, connects
// to the relay to take the stream over.
void accept_announced(quon_core_t* core, quon_relay_client_t* client) {
  // The remote identity is not known from the announcement, which is a single byte, so the entry
  // starts with zero uids.
  static const std::uint8_t kNone[32] = {};
  quon_connection_t* c = quon_connection_init(core, kNone, kNone);
  if (c == nullptr) {
    quon_platform_log("Cannot accept new connections at this time. Please try again later!");
    return;
  }
  // Copied before the connection is opened, so the entry already carries the session it belongs to
  // when its connect completes.
  std::memcpy(c->relay_session, client->session_id, sizeof c->relay_session);
  quon_open_connection(core, c, client->server_ip, client->server_port, 1);
}

// Announcements, one byte at a time: on after each ":" while still
// connected, stopping after a keep-alive or an unexpected byte.
void take_announcements(quon_core_t* core, quon_relay_client_t* client) {
  std::uint8_t byte = 0;
  // Two announcements followed by a keep-alive open two pool entries and then return. Bytes after
  // the keep-alive stay in the ring until the next call, which comes with the next received byte
  // or the next maintenance pass.
  while (client->state == QUON_RELAY_CONNECTED && ring_buffer_read(&client->rx, &byte, 1) == 1) {
    if (byte == kQuonRelayKeepAlive) return;
    if (byte != kQuonRelayAnnounce) {
      quon_platform_log("Relay error: Unexepected data");
      return;
    }
    accept_announced(core, client);
  }
}

// ---- actions installed in core->net ----------------------------------------------

void relay_open(quon_core_t* core, quon_relay_client_t* client, const std::uint8_t* uid) {
  // Any earlier descriptor is dropped first and the ring is emptied below, so bytes left from an
  // old session cannot be read as part of the new session id.
  close_socket(client);
  set_state(core, client, QUON_RELAY_CONNECTING);
  ring_buffer_init(&client->rx, client->rx_storage, sizeof client->rx_storage);
  // The maintenance pass hands in the client's own uid field, so source and destination may be the
  // same memory, which memcpy does not allow.
  std::memmove(client->uid, uid, 32);
  client->socket = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (client->socket < 0) {
    quon_platform_log("ERROR opening socket: %s", std::strerror(errno));
    set_state(core, client, QUON_RELAY_WAIT_RECONNECT);
    return;
  }
  if (set_nonblocking(client->socket) != 0) {
    quon_platform_log("When setting socket to non-blocking mode: %s", std::strerror(errno));
    close_socket(client);
    set_state(core, client, QUON_RELAY_WAIT_RECONNECT);
    return;
  }
  // Whether connect() completes now or later, the request goes out
  // through this once the loop sees the socket writable.
  client->send = relay_send;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  std::memcpy(&addr.sin_addr.s_addr, client->server_ip, 4);
  addr.sin_port = htons(client->server_port);
  // An immediate success leaves the state at connecting on purpose of the same path: the socket
  // polls writable, and the poll handler then moves the client on as for a delayed connect.
  if (::connect(client->socket, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
    quon_platform_log("Relay client connection succeeded but we expected error.");
    return;
  }
  // The usual result of a non-blocking connect; the outcome is collected in
  // quon_relay_poll_handle, or the maintenance pass gives up after the connect time-out.
  if (errno == EINPROGRESS) return;
  if (!failing(client)) quon_platform_log("relay server connect(): %s", std::strerror(errno));
  // A failed attempt gives its descriptor back: it is retried after the
  // back-off.
  close_socket(client);
  set_state(core, client, QUON_RELAY_WAIT_RECONNECT);
}

void relay_close(quon_core_t* core, quon_relay_client_t* client) {
  close_socket(client);
  relay_ctrl_disconnect_cb(core, client);
}

void relay_add_all_identities(quon_core_t* core, const char* server) {
  // Above the limit no identity is added at all, rather than the first few.
  if (quon_identity_local_count(core) > kQuonRelayMaxIdentities) return;
  std::uint8_t uids[kListedIdentities][32];
  int n = quon_identity_get_local_list(core, uids, kListedIdentities);
  for (int i = 0; i < n; ++i) quon_relay_client_add(core, server, uids[i]);
}

void add_default(quon_core_t* core, const std::uint8_t* uid) {
  char url[32];
  quon_relay_get_preferred_server_url(url, sizeof url);
  if (uid != nullptr) {
    quon_relay_client_add(core, url, uid);
  } else {
    relay_add_all_identities(core, url);
  }
}

void relay_add_identity(quon_core_t* core, const std::uint8_t* uid) {
  if (quon_identity_local_count(core) > kQuonRelayMaxIdentities) return;
  // With no clients yet, the configured servers are tried and the default serves only if none of
  // them produced a client. Otherwise the new identity joins the servers already in use.
  if (core->relay_clients == nullptr) {
    // The servers the configuration names come before the default: an
    // identity made after start-up would otherwise miss them.
    for (int i = 0; i < core->relay_server_count; ++i) {
      if (core->relay_servers[i][0] != '\0') quon_relay_client_add(core, core->relay_servers[i], uid);
    }
    if (core->relay_clients == nullptr) add_default(core, uid);
    return;
  }
  char servers[kDistinctServers][32];
  int count = 0;
  // The distinct servers are collected before any client is added, because adding appends to the
  // very list walked here.
  for (const quon_relay_client_t* c = core->relay_clients; c != nullptr && count < kDistinctServers; c = c->next) {
    char url[32];
    quon_relay_encode_as_url(url, sizeof url, c->server_ip, c->server_port);
    bool seen = false;
    for (int i = 0; i < count && !seen; ++i) seen = std::strcmp(servers[i], url) == 0;
    if (!seen) std::memcpy(servers[count++], url, sizeof url);
  }
  for (int i = 0; i < count; ++i) quon_relay_client_add(core, servers[i], uid);
}

void maintenance_timer(quon_core_t* core, void*) { quon_relay_clients_maintain(core); }

}  // namespace

void quon_core_relay_client_init(quon_core_t* core) {
  quon_net_links_t& n = core->net;
  n.relay_add_identity = relay_add_identity;
  n.relay_add_all_identities = relay_add_all_identities;
  n.relay_client_open = relay_open;
  n.relay_client_close = relay_close;
  // Clients added before this call suppress the default server.
  if (core->relay_clients == nullptr) add_default(core, nullptr);
  quon_core_time_set_interval(core, maintenance_timer, nullptr, 1);
}

void quon_relay_connect(quon_core_t* core) {
  for (int i = 0; i < core->relay_server_count; ++i) {
    if (core->relay_servers[i][0] != '\0') relay_add_all_identities(core, core->relay_servers[i]);
  }
  if (core->relay_clients == nullptr) add_default(core, nullptr);
}

// Returns the client for this address, port and identity, making it if needed; null means outside
// services are off, no local identity exists, the address does not parse or memory ran out. No
// connection is made here: a new client waits in the initial state for the maintenance pass.
quon_relay_client_t* quon_relay_client_add(quon_core_t* core, const char* server, const std::uint8_t* uid) {
  if (core->no_outside_services) return nullptr;
  std::uint8_t first[32];
  if (uid == nullptr) {
    if (quon_identity_get_local_list(core, &first, 1) < 1) return nullptr;
    uid = first;
  }
  std::uint8_t ip[4];
  std::uint16_t port = 0;
  std::size_t length = std::strlen(server);
  if (quon_parse_transport_ip(server, length, ip) != 0 || quon_parse_transport_port(server, length, &port) != 0) {
    quon_platform_log("Relay server address not understood: %s", server);
    return nullptr;
  }
  // Walking by pointer to the link leaves `tail` at the final null link, so the new client is
  // appended without a special case for an empty list. Appending also keeps the positions of
  // existing clients, which the poll tags refer to.
  quon_relay_client_t** tail = &core->relay_clients;
  for (; *tail != nullptr; tail = &(*tail)->next) {
    quon_relay_client_t* c = *tail;
    if (std::memcmp(c->server_ip, ip, 4) == 0 && c->server_port == port && std::memcmp(c->uid, uid, 32) == 0) {
      // An existing client is returned untouched, whatever its state, so adding the same server
      // repeatedly does not disturb a running connection.
      return c;
    }
  }
  auto* client = static_cast<quon_relay_client_t*>(quon_platform_malloc(sizeof(quon_relay_client_t)));
  if (client == nullptr) {
    quon_platform_log("Failed to allocate relay client");
    return nullptr;
  }
  std::memset(client, 0, sizeof *client);
  client->socket = -1;
  std::memcpy(client->uid, uid, 32);
  std::memcpy(client->server_ip, ip, 4);
  client->server_port = port;
  client->state = QUON_RELAY_INITIAL;
  client->activity = core->seconds;
  ring_buffer_init(&client->rx, client->rx_storage, sizeof client->rx_storage);
  *tail = client;
  return client;
}

void quon_relay_client_feed(quon_core_t* core, quon_relay_client_t* client, const std::uint8_t* bytes,
                            std::size_t length) {
  if (!client->rx.initialised) ring_buffer_init(&client->rx, client->rx_storage, sizeof client->rx_storage);
  ring_buffer_write(&client->rx, bytes, static_cast<std::uint32_t>(length));
  // Received bytes push the idle time-out back, which is how keep-alives hold a quiet connection
  // open.
  client->activity = core->seconds;
}

// Does the step that the current state allows. It must be called after the connect completes and
// after bytes are fed, since the maintenance pass calls it only for connected clients.
void quon_relay_client_periodic(quon_core_t* core, quon_relay_client_t* client) {
  switch (client->state) {
    case QUON_RELAY_OPEN:
      send_request(core, client);
      return;
    case QUON_RELAY_READ_SESSION_ID:
      // An incomplete session id stays in the ring until the rest has come.
      if (ring_buffer_length(&client->rx) < sizeof client->session_id) return;
      ring_buffer_read(&client->rx, client->session_id, sizeof client->session_id);
      set_state(core, client, QUON_RELAY_CONNECTED);
      session_ready(core, client);
      // Bytes that came with the session id are announcements already.
      take_announcements(core, client);
      return;
    case QUON_RELAY_CONNECTED:
      take_announcements(core, client);
      return;
    case QUON_RELAY_CLOSING:
      quon_platform_log("Waiting for relay client control connection to close properly");
      return;
    case QUON_RELAY_INITIAL:
      quon_platform_log("Illegal quon relay state");
      return;
    default:
      return;
  }
}

void quon_relay_clients_maintain(quon_core_t* core) {
  if (core->no_outside_services) return;
  const std::uint32_t now = core->seconds;
  for (quon_relay_client_t* c = core->relay_clients; c != nullptr; c = c->next) {
    switch (c->state) {
      case QUON_RELAY_INITIAL:
        // A client whose identity has no local signer simply stays in the initial state and is
        // looked at again on each pass.
        if (!all_zero(c->uid, 32) && is_local_identity(core, c->uid)) quon_relay_client_open(core, c, c->uid);
        break;
      case QUON_RELAY_CONNECTING:
        if (now > c->activity + kQuonRelayConnectTimeout) quon_relay_client_close(core, c);
        break;
      case QUON_RELAY_WAIT_RECONNECT:
        // Only the state changes here; the connection is opened by a following pass, as each pass
        // handles one state per client.
        if (now > c->activity + quon_relay_reconnect_delay(c->failures)) set_state(core, c, QUON_RELAY_INITIAL);
        break;
      default:
        // Every state with a connection up: a relay that has gone silent
        // (even before it handed out a session id) is dropped and retried.
        if (now > c->activity + kQuonRelayIdleTimeout) {
          if (!failing(c)) quon_platform_log("Relay control connection time-out");
          quon_relay_client_close(core, c);
        } else if (c->state == QUON_RELAY_CONNECTED) {
          quon_relay_client_periodic(core, c);
        }
        break;
    }
  }
}

// The base delay applies to 0 or 1 failures, twice that to 2, four times to 3, and so on up to the
// maximum. The loop stops once the maximum is reached, so a high count adds no work.
std::uint32_t quon_relay_reconnect_delay(std::uint32_t failures) {
  std::uint32_t delay = kQuonRelayReconnectDelay;
  for (std::uint32_t i = 1; i < failures && delay < kQuonRelayMaxReconnectDelay; ++i) delay *= 2;
  return delay < kQuonRelayMaxReconnectDelay ? delay : kQuonRelayMaxReconnectDelay;
}

int quon_relay_encode_as_url(char* buffer, std::size_t size, const std::uint8_t ip[4], std::uint16_t port) {
  return std::snprintf(buffer, size, "quon://%d.%d.%d.%d:%d", ip[0], ip[1], ip[2], ip[3], port);
}

int quon_relay_get_preferred_server_url(char* buffer, std::size_t size) {
  return quon_relay_encode_as_url(buffer, size, kQuonDefaultRelayIp, kQuonDefaultRelayPort);
}

// Clients in the two skipped states hold no connection. Those closed here go through the usual
// back-off, and the maintenance pass reopens them only if the identity still has a local signer.
void quon_relay_client_close_identity(quon_core_t* core, const std::uint8_t* uid) {
  for (quon_relay_client_t* c = core->relay_clients; c != nullptr; c = c->next) {
    if (std::memcmp(c->uid, uid, 32) != 0) continue;
    if (c->state == QUON_RELAY_INITIAL || c->state == QUON_RELAY_WAIT_RECONNECT) continue;
    quon_relay_client_close(core, c);
  }
}

// Lists each server once, though several identities may have a client there, and takes clients in
// any state, connected or not. At most `max` entries are written.
int quon_relay_signer_transports(quon_core_t* core, char urls[][kQuonTransportSize], int max) {
  if (core->no_outside_services) return 0;
  int n = 0;
  for (const quon_relay_client_t* c = core->relay_clients; c != nullptr && n < max; c = c->next) {
    char url[kQuonTransportSize];
    relay_transport(url, sizeof url, c);
    bool listed = false;
    for (int i = 0; i < n && !listed; ++i) listed = std::strcmp(urls[i], url) == 0;
    if (!listed) std::memcpy(urls[n++], url, sizeof url);
  }
  return n;
}

void quon_relay_give_new_signer_transports(quon_core_t* core, const std::uint8_t* uid) {
  char urls[kQuonMaxTransports][kQuonTransportSize];
  const int n = quon_relay_signer_transports(core, urls, kQuonMaxTransports);
  std::uint8_t host_id[32];
  quon_link_host_id(core, host_id);
  for (int i = 0; i < n; ++i) quon_identity_host_add_transport(core, uid, host_id, urls[i]);
}

// ---- the loop's share ---------------------------------------------------------------

quon_relay_client_t* quon_relay_client_at(quon_core_t* core, int index) {
  quon_relay_client_t* c = core->relay_clients;
  for (int i = 0; c != nullptr && i < index; ++i) c = c->next;
  return c;
}

// The index counts skipped clients too, because quon_relay_client_at finds a client by its
// position in the whole list.
void quon_relay_poll_add(quon_core_t* core, quon_pollset_t* set) {
  int index = 0;
  for (const quon_relay_client_t* c = core->relay_clients; c != nullptr; c = c->next, ++index) {
    if (c->state == QUON_RELAY_INITIAL || c->state == QUON_RELAY_WAIT_RECONNECT || c->socket < 0) continue;
    // A non-blocking connect reports its end, good or bad, as writability; after that only
    // incoming bytes matter.
    short events = c->state == QUON_RELAY_CONNECTING ? POLLOUT : POLLIN;
    quon_pollset_add(set, c->socket, events, QUON_POLL_RELAY, index);
  }
}

void quon_relay_poll_handle(quon_core_t* core, const quon_pollset_t* set) {
  for (int k = 0; k < set->count; ++k) {
    if (set->tags[k].kind != QUON_POLL_RELAY || set->fds[k].revents == 0) continue;
    quon_relay_client_t* c = quon_relay_client_at(core, set->tags[k].index);
    // An earlier handler in the same round may have closed or replaced the socket, so an event for
    // another descriptor is ignored.
    if (c == nullptr || c->socket != set->fds[k].fd) continue;
    if (c->state == QUON_RELAY_CONNECTING) {
      int error = 0;
      socklen_t n = sizeof error;
      // Writability alone does not tell success from failure; SO_ERROR holds the result of the
      // connect.
      if (::getsockopt(c->socket, SOL_SOCKET, SO_ERROR, &error, &n) != 0) error = errno;
      if (error != 0) {
        if (!failing(c)) quon_platform_log("relay control connect() failed: %s", std::strerror(error));
        close_socket(c);
        relay_ctrl_connect_fail_cb(core, c);
        continue;
      }
      relay_ctrl_connected_cb(core, c);
      // Sends the request at once: nothing else would drive a client in the open state, and it
      // would sit there until the idle time-out.
      quon_relay_client_periodic(core, c);
      continue;
    }
    if (c->state == QUON_RELAY_INITIAL) continue;
    std::uint8_t byte = 0;
    // One byte is taken per round and handled straight away; what remains in the kernel makes the
    // socket ready again in the next poll. A session id therefore takes as many rounds as it has
    // bytes.
    long got = ::recv(c->socket, &byte, 1, MSG_DONTWAIT);
    if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) continue;
    // Zero means the relay closed its side in an orderly way; both cases end in the back-off.
    if (got <= 0) {
      if (got == 0) {
        quon_platform_log("Relay control connection disconnected");
      } else {
        quon_platform_log("relay control read() error (closing connection): %s", std::strerror(errno));
      }
      close_socket(c);
      relay_ctrl_disconnect_cb(core, c);
      continue;
    }
    quon_relay_client_feed(core, c, &byte, 1);
    quon_relay_client_periodic(core, c);
  }
}

}  // namespace quon

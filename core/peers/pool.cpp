/*
 * Runs the core's array of connection entries: claims and frees them, opens, accepts and closes
 * their sockets, moves received bytes into their rings and decides which peers to dial.
 * quon_connections_init installs the functions in core->net, and the loop reaches TCP sockets
 * through quon_connections_poll_add and quon_connections_poll_handle, while direct uTP streams
 * call back on their own. An entry goes from free to making in pool_claim, to connected in
 * quon_connection_established, and through closing back to free in pool_release. Release zeroes
 * the entry in place, so a pointer to it must be checked again after anything that may close it.
 */
#include "core/peers/pool.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/base/address.h"
#include "core/state/apps_db.h"
#include "core/peers/c2c_rpc.h"
#include "core/links/connection.h"
#include "core/core.h"
#include "core/discovery/dht_presence.h"
#include "core/peers/handshake.h"
#include "core/peers/ice_upgrade.h"
#include "core/base/hooks.h"
#include "core/state/identity.h"
#include "core/links/links.h"
#include "core/base/events.h"
#include "core/base/nonblocking.h"
#include "core/links/network.h"
#include "core/nat/utp.h"
#include "core/apps/presence.h"
#include "core/base/timer.h"

namespace quon {

namespace {


// A null rhid leaves the remote host open, so the match is then on the identity pair alone.
bool same_ids(const quon_connection_t& c, const std::uint8_t* luid, const std::uint8_t* ruid, const std::uint8_t* rhid) {
  return std::memcmp(c.luid, luid, 32) == 0 && std::memcmp(c.ruid, ruid, 32) == 0 &&
         (rhid == nullptr || std::memcmp(c.rhid, rhid, 32) == 0);
}

// Being in the index is not enough to count as local: a local signer for the identity must exist.
bool is_local_identity(quon_core_t* core, const std::uint8_t* uid) {
  return quon_identity_get_local_signer(core, uid) != nullptr;
}

bool all_zero(const std::uint8_t* p, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) {
    if (p[i] != 0) return false;
  }
  return true;
}

// ---- claim and release ---------------------------------------------------------

quon_connection_t* pool_claim(quon_core_t* core, const std::uint8_t* luid, const std::uint8_t* ruid) {
  // The first free entry is taken. Null means the array is full, and the caller then still owns
  // whatever socket it wanted to attach.
  quon_connection_t* c = nullptr;
  for (quon_connection_t& k : core->connections) {
    if (k.state == QUON_CONNECTION_FREE) {
      c = &k;
      break;
    }
  }
  if (c == nullptr) {
    quon_platform_log("No vacant quon context found");
    return nullptr;
  }
  // A free entry holds no ring memory: the ring grows with what the peer
  // sends and is released with the entry.
  ring_buffer_release(&c->rx);
  // Freed here because the memset below wipes the pointer.
  quon_platform_free(c->rx_storage);
  std::memset(c, 0, sizeof *c);
  c->core = core;
  c->state = QUON_CONNECTION_MAKING;
  // Both clocks start at the claim. Input moves last_input forward, so it serves the silence
  // timeouts; read_ready leaves created alone, which makes it the base of the handshake deadline.
  c->last_input = core->seconds;
  c->created = core->seconds;
  c->transport = QUON_TRANSPORT_TCP;
  rpc_client_init(&c->rpc, "c2c", quon_core_rpc_client_send, c);
  // A slot is reused but takes a new id with each claim, so the id tells two successive uses of
  // one slot apart where the index cannot.
  c->id = core->next_connection_id++;
  std::memcpy(c->luid, luid, 32);
  std::memcpy(c->ruid, ruid, 32);
  if (const quon_identity_signer_t* s = quon_identity_get_local_signer(core, luid); s != nullptr) {
    quon_identity_compute_signer_id(s->pubkey, c->local_signer_id);
  }
  ring_buffer_init_growing(&c->rx, kQuonConnectionRxSize);
  return c;
}

// send_arg is a holder only on a TCP entry, so the transport is tested before the cast. Clearing
// it makes a second call do nothing, which matters because pool_close and then pool_release both
// come here, and it keeps the entry out of the poll set.
void close_holder(quon_connection_t* c) {
  if (c->transport != QUON_TRANSPORT_TCP || c->send_arg == nullptr) return;
  auto* holder = static_cast<quon_tcp_holder_t*>(c->send_arg);
  if (holder->fd >= 0) ::close(holder->fd);
  quon_platform_free(holder);
  c->send_arg = nullptr;
  c->send = nullptr;
  c->send_parts = nullptr;
}

// The stream of an entry accepted as a direct uTP stream (an upgraded entry
// has its stream as ice_utp, which the upgrade closes); null otherwise.
quon_utp_socket_t* direct_stream(quon_connection_t* c) {
  // send_arg has no type of its own, so the uTP pool is asked whether it is one of its sockets
  // before it is cast to one.
  if (c->transport != QUON_TRANSPORT_UTP || c->ice_utp != nullptr || !quon_utp_is_pool_socket(c->send_arg)) {
    return nullptr;
  }
  return static_cast<quon_utp_socket_t*>(c->send_arg);
}

// Lets go of an entry's direct stream: no callback of it reaches the entry
// again, and the stream ends.
void drop_direct_stream(quon_connection_t* c) {
  quon_utp_socket_t* s = direct_stream(c);
  if (s == nullptr) return;
  // The callbacks go before the close, so that nothing the close reports can re-enter direct_lost
  // for an entry that is already being taken down.
  quon_utp_set_callbacks(s, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
  quon_utp_close(s);
  c->send_arg = nullptr;
  c->send = nullptr;
  c->send_parts = nullptr;
}

// Takes an entry back to free. The duplicate search and the signal to the apps read its ids, and
// the cleanup calls take the entry itself, so the memset must stay last. An entry that is already
// free is left as it is.
void pool_release(quon_core_t* core, quon_connection_t* c) {
  if (c->state == QUON_CONNECTION_FREE) return;
  if (c->held_count > 0) quon_connection_send_held(c);
  // another says that a second connected entry reaches the same remote host, survivor that one of
  // those is not superseded. Example: A won over B. Releasing A finds B, which is superseded, so
  // another is true, survivor is false and B is put back to normal. Releasing B finds A, so
  // survivor is true and nothing changes.
  bool another = false;
  bool survivor = false;
  auto twin = [c](const quon_connection_t& k) {
    return &k != c && k.state == QUON_CONNECTION_CONNECTED && !k.contact_request && same_ids(k, c->luid, c->ruid, c->rhid);
  };
  for (const quon_connection_t& k : core->connections) {
    if (!twin(k)) continue;
    another = true;
    if (!k.superseded) survivor = true;
  }
  // The survivor of a duplicate pair is gone before the loser: the loser
  // carries on as the connection.
  if (another && !survivor) {
    for (quon_connection_t& k : core->connections) {
      if (twin(k)) k.superseded = QUON_SUPERSEDED_NO;
    }
  }
  // The apps are signalled only when no other connected entry reaches this host, so losing one of
  // a duplicate pair is not reported to them.
  if (!another) quon_send_online_offline_signal_to_apps(core, c, 0);
  quon_platform_free(c->request_meta);
  c->request_meta = nullptr;
  quon_cleanup_core_rpc_server(core, c);
  quon_ice_conn_close_by_connection(core, c);
  quon_connection_protocol_free(c);
  quon_remote_app_t* app = c->remote_apps;
  while (app != nullptr) {
    quon_remote_app_t* next = app->next;
    quon_platform_free(app);
    app = next;
  }
  quon_platform_free(c->out_data);
  // Each of the two checks the transport for itself, so at most one acts here, and after
  // pool_close neither has anything left to close.
  close_holder(c);
  drop_direct_stream(c);
  ring_buffer_release(&c->rx);
  quon_platform_free(c->rx_storage);
  std::memset(c, 0, sizeof *c);
  c->transport_state = 1;
  c->state = QUON_CONNECTION_FREE;
  quon_link_emit_admin_only(core, "connection");
}

// ---- TCP -------------------------------------------------------------------

void fatal(const char* message) {
  // Does not return. Callers use the pointer they just found null on the next line, so this must
  // keep ending the process.
  quon_platform_log("%s", message);
  std::exit(1);
}

// Starts a connect and returns 0 whatever comes of it, so the result says nothing about success.
// The outcome arrives as an event: at once when connect succeeds immediately, otherwise from
// connect_outcome when the loop sees the socket ready.
int pool_open(quon_core_t* core, quon_connection_t* c, const std::uint8_t ip[4], std::uint16_t port, int via_relay) {
  auto* holder = static_cast<quon_tcp_holder_t*>(quon_platform_malloc(sizeof(quon_tcp_holder_t)));
  if (holder == nullptr) fatal("Malloc fail");
  holder->fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (holder->fd < 0) {
    quon_platform_log("socket() returns error: %s", std::strerror(errno));
    std::exit(1);
  }
  // Must come before connect, which would otherwise block the whole loop until the peer answers;
  // in non-blocking mode it gives EINPROGRESS instead.
  if (set_nonblocking(holder->fd) != 0) {
    fatal("When setting socket to non-blocking mode");
  }
  // Turns off Nagle's algorithm, so a small frame is not held back until earlier data is
  // acknowledged.
  int on = 1;
  ::setsockopt(holder->fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  c->transport = QUON_TRANSPORT_TCP;
  c->via_relay = via_relay != 0 ? 1 : 0;
  quon_core_register_send(core, c, write_to_socket, holder);
  // quon_core_register_send sets only send and its argument, so the gathering writer is set
  // separately.
  c->send_parts = write_parts_to_socket;
  std::memcpy(c->ipv4, ip, 4);
  c->port = port;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  // ip already holds the address in network order and is copied byte for byte; port is in host
  // order and needs htons.
  std::memcpy(&addr.sin_addr.s_addr, ip, 4);
  addr.sin_port = htons(port);
  if (::connect(holder->fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
    quon_core_signal_tcp_event(core, c, c->via_relay ? QUON_TCP_RELAY_ACCEPT : QUON_TCP_CONNECTED);
    return 0;
  }
  if (errno == EINPROGRESS) {
    // State 5 marks a connect in progress: quon_connections_poll_add then waits for POLLOUT alone,
    // and connect_outcome sets the state back to 0 on success.
    c->transport_state = 5;
    return 0;
  }
  // Left in making: the setup timeout closes it.
  quon_platform_log("Unhandled connect() errno: %s", std::strerror(errno));
  return 0;
}

// The disconnected event runs pool_release within this call, so the entry is free and zeroed on
// return and the caller must not go on using it.
void pool_close(quon_core_t* core, quon_connection_t* c) {
  if (c->state == QUON_CONNECTION_FREE) return;
  // What was sent before the close goes out before it, batch or not.
  if (c->held_count > 0) quon_connection_send_held(c);
  // While the entry is being taken down, quon_core_is_connected_luid_ruid and
  // quon_connections_connect_tcp pass over it in this state, so a new connection to the same peer
  // is not held up by it.
  c->state = QUON_CONNECTION_CLOSING;
  close_holder(c);
  drop_direct_stream(c);
  quon_core_signal_tcp_event(core, c, QUON_TCP_DISCONNECTED);
}

void pool_close_all(quon_core_t* core) {
  for (quon_connection_t& c : core->connections) {
    if (c.state == QUON_CONNECTION_CLOSING) {
      quon_platform_log("Not closing connection which is already closing");
    } else if (c.state != QUON_CONNECTION_FREE) {
      pool_close(core, &c);
    }
  }
}

// An accepted entry whose peer has not finished: its handshake, or on a
// request connection the request it came for.
bool unfinished(const quon_connection_t& k) { return k.accepted && k.state == QUON_CONNECTION_MAKING; }

// Whether a stranger at `ip` may take one more entry.
bool accept_allowed(quon_core_t* core, const std::uint8_t ip[4]) {
  int from_address = 0;
  int all = 0;
  for (const quon_connection_t& k : core->connections) {
    if (!unfinished(k)) continue;
    ++all;
    if (std::memcmp(k.ipv4, ip, 4) == 0) ++from_address;
  }
  if (from_address >= kQuonUnfinishedPerAddress) {
    quon_platform_log("Too many unfinished connections from %u.%u.%u.%u, refusing one", ip[0], ip[1], ip[2], ip[3]);
    return false;
  }
  // Unfinished accepted entries may not fill the last kQuonPoolReserved places, which keeps some
  // for dialled and finished connections. Connected entries are not counted here, so pool_claim
  // can still find the array full after this has said yes.
  if (all >= kQuonConnections - kQuonPoolReserved) {
    quon_platform_log("Too many unfinished connections, refusing one from %u.%u.%u.%u", ip[0], ip[1], ip[2], ip[3]);
    return false;
  }
  return true;
}

// Takes over fd in every case: it is closed on both refusals and otherwise belongs to the holder,
// which close_holder closes.
void pool_accept(quon_core_t* core, int fd) {
  static const std::uint8_t kNone[32] = {};
  sockaddr_in addr{};
  socklen_t n = sizeof addr;
  std::uint8_t ip[4] = {};
  std::uint16_t port = 0;
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&addr), &n) == 0 && addr.sin_family == AF_INET) {
    std::memcpy(ip, &addr.sin_addr.s_addr, 4);
    port = ntohs(addr.sin_port);
  }
  // Asked before the claim, so a refused peer never occupies an entry.
  if (!accept_allowed(core, ip)) {
    ::close(fd);
    return;
  }
  // Claimed with empty ids, because at this point only the socket is known and not which
  // identities the connection is for.
  quon_connection_t* c = pool_claim(core, kNone, kNone);
  if (c == nullptr) {
    quon_platform_log("No new Quon connections can be accepted!");
    ::close(fd);
    return;
  }
  auto* holder = static_cast<quon_tcp_holder_t*>(quon_platform_malloc(sizeof(quon_tcp_holder_t)));
  if (holder == nullptr) fatal("Malloc fail");
  holder->fd = fd;
  int on = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  std::memcpy(c->ipv4, ip, 4);
  c->port = port;
  // Set before the event, so that the entry already counts as unfinished and falls under the
  // handshake deadline when the server side starts on it.
  c->accepted = 1;
  quon_core_register_send(core, c, write_to_socket, holder);
  c->send_parts = write_parts_to_socket;
  quon_core_signal_tcp_event(core, c, QUON_TCP_ACCEPTED);
}

// ---- direct uTP streams ------------------------------------------------------------

// The entry a direct stream's callback is for, while the stream is its own.
quon_connection_t* entry_of(quon_utp_socket_t* s, void* user) {
  // The user pointer leads into an array whose entries are reused, so it proves nothing by itself:
  // the entry must also still hold this very stream, or the callback is dropped.
  auto* c = static_cast<quon_connection_t*>(user);
  return c != nullptr && c->state != QUON_CONNECTION_FREE && direct_stream(c) == s ? c : nullptr;
}

// The uTP counterpart of read_ready. The stream hands the bytes over, so they are processed in the
// same call instead of through a data event.
void direct_read(quon_core_t* core, quon_utp_socket_t* s, const std::uint8_t* bytes, std::size_t length, void* user) {
  quon_connection_t* c = entry_of(s, user);
  if (c == nullptr || quon_core_feed(core, c, bytes, length) != 0) return;
  quon_core_process_data(core, c);
}

void direct_writable(quon_core_t* core, quon_utp_socket_t* s, void* user) {
  quon_connection_t* c = entry_of(s, user);
  if (c != nullptr && c->send != nullptr && (c->would_block || c->out_data != nullptr)) {
    quon_connection_flush_out_buffer(core, c);
  }
}

// The stream ended or failed: so does the entry over it.
void direct_lost(quon_core_t* core, quon_utp_socket_t* s, void* user) {
  quon_connection_t* c = entry_of(s, user);
  if (c == nullptr) return;
  // The same order as in pool_close: marked closing, stream let go, then released by the event.
  // Once the event returns, c is a free entry.
  c->state = QUON_CONNECTION_CLOSING;
  drop_direct_stream(c);
  quon_core_signal_tcp_event(core, c, QUON_TCP_DISCONNECTED);
}

void direct_error(quon_core_t* core, quon_utp_socket_t* s, int, void* user) { direct_lost(core, s, user); }

// ---- presence lookups -----------------------------------------------------------

// A valid presence record the DHT found for a contact: its hosts join the
// identity, to be dialled through their relays.
void on_presence(quon_core_t* core, const std::uint8_t uid[32], const quon_presence_t* presence, void*) {
  dht_presence_found(core, uid, presence->hosts, presence->num_hosts);
}

// Looks up a contact's presence when the DHT is ready (the lookups refuse
// otherwise); the throttled form asks at most once per identity in 120 s.
void presence_lookup(quon_core_t* core, const std::uint8_t* uid, bool throttled) {
  if (throttled) {
    quon_dht_get_presence_throttled(core, uid, on_presence, nullptr, kQuonPresenceThrottle);
  } else {
    quon_dht_get_presence(core, uid, on_presence, nullptr);
  }
}

// The nearby entry announcing (ruid, host id) with a port; any host of ruid
// when host_id is null.
const quon_nearby_entry_t* nearby_for(quon_core_t* core, const std::uint8_t* ruid, const std::uint8_t* host_id) {
  for (const quon_nearby_entry_t& e : core->nearby) {
    if (!e.in_use || e.port == 0 || std::memcmp(e.uid, ruid, 32) != 0) continue;
    if (host_id == nullptr || std::memcmp(e.host_id, host_id, 32) == 0) return &e;
  }
  return nullptr;
}

void connect_nearby(quon_core_t* core, const std::uint8_t* luid, const quon_nearby_entry_t* e) {
  quon_connections_connect_tcp(core, luid, e->uid, e->host_id, e->ipv4, e->port);
}

// Connects a contact or own identity without a host record: through the
// nearby table when it announced itself, else by presence lookup.
void connect_without_hosts(quon_core_t* core, const std::uint8_t* luid, const std::uint8_t* ruid, bool lookup) {
  // An identity that is already connected skips the nearby dial but still gets the throttled
  // lookup when lookup is set, since the two tests form one condition.
  const quon_nearby_entry_t* e = nearby_for(core, ruid, nullptr);
  if (!quon_core_is_connected_luid_ruid(core, luid, ruid) && e != nullptr) {
    connect_nearby(core, luid, e);
  } else if (lookup) {
    presence_lookup(core, ruid, true);
  }
}

// Dials the host rhid, or every known host of ruid when rhid is null. The result counts the host
// records considered, not connections opened: one that is already connected counts too. It is 0
// when luid is not local, or when ruid is neither luid itself nor one of its contacts.
int pool_connect_to_host(quon_core_t* core, const std::uint8_t* luid, const std::uint8_t* ruid, const std::uint8_t* rhid) {
  if (!is_local_identity(core, luid)) return 0;
  if (std::memcmp(luid, ruid, 32) != 0 && !quon_identity_is_contact(core, luid, ruid)) return 0;
  int tried = 0;
  for (const quon_host_t* h = quon_identity_get_hosts(core, ruid); h != nullptr; h = h->next) {
    if (rhid != nullptr && std::memcmp(h->host_id, rhid, 32) != 0) continue;
    connect_to_known_host(core, luid, ruid, h);
    ++tried;
  }
  return tried;
}

// Runs `fn` for every local identity.
template <typename Fn>
void for_each_local(quon_core_t* core, Fn&& fn) {
  for (quon_identity_entry_t* e = quon_identity_index_first(core); e != nullptr; e = quon_identity_index_next(e)) {
    if (is_local_identity(core, e->identity.uid)) fn(&e->identity);
  }
}

// The uids of an identity's contacts, copied: connecting may change the
// index the record lives in.
template <typename Fn>
void for_each_contact(const quon_identity_t* id, Fn&& fn) {
  int n = id->num_contacts;
  if (n == 0) return;
  auto* copy = static_cast<std::uint8_t(*)[32]>(quon_platform_malloc(static_cast<std::size_t>(n) * 32));
  // Without memory for the copy the contacts are skipped altogether; walking the live list instead
  // would bring back the danger the copy avoids.
  if (copy == nullptr) return;
  std::memcpy(copy, id->contacts, static_cast<std::size_t>(n) * 32);
  // The uid is copied for the same reason as the contacts: id is not read again once fn has run.
  std::uint8_t luid[32];
  std::memcpy(luid, id->uid, 32);
  for (int i = 0; i < n; ++i) fn(luid, copy[i]);
  quon_platform_free(copy);
}

// skip names a host to leave out. The pass over own devices gives this host's id there, so that
// the core does not dial itself; null dials them all.
void connect_all_hosts(quon_core_t* core, const std::uint8_t* luid, const std::uint8_t* ruid, const std::uint8_t* skip) {
  for (const quon_host_t* h = quon_identity_get_hosts(core, ruid); h != nullptr; h = h->next) {
    if (skip == nullptr || std::memcmp(h->host_id, skip, 32) != 0) connect_to_known_host(core, luid, ruid, h);
  }
}

// One pass of dialling. Own devices come first in either case. With pins, the pinned pairs are
// dialled by their policy and other contacts only when nearby; without pins, each known contact is
// tried. Calling it again is cheap for connected peers, because the dialling functions return when
// a connection exists.
void pool_check(quon_core_t* core) {
  if (quon_identity_local_count(core) <= 0) return;
  std::uint8_t host_id[32];
  quon_link_host_id(core, host_id);

  // Own devices.
  for_each_local(core, [&](const quon_identity_t* id) {
    // Copied because dialling may change the index that id points into.
    std::uint8_t uid[32];
    std::memcpy(uid, id->uid, 32);
    connect_all_hosts(core, uid, uid, host_id);
  });

  quon_effective_pin_t* pins = quon_peer_pin_build_effective(core);
  if (pins != nullptr) {
    for (const quon_effective_pin_t* p = pins; p != nullptr; p = p->next) {
      if (is_local_identity(core, p->luid)) connect_pinned_peer(core, p->luid, p->ruid, p->rhid, p->policy);
    }
    // Contacts no pin names come in only when they are on the LAN.
    for_each_local(core, [&](const quon_identity_t* id) {
      for_each_contact(id, [&](const std::uint8_t* luid, const std::uint8_t* ruid) {
        // A pin on any host of the contact takes the whole pair out of the nearby dialling. The
        // return leaves only the lambda, so the walk goes on with the next contact.
        for (const quon_effective_pin_t* p = pins; p != nullptr; p = p->next) {
          if (std::memcmp(p->luid, luid, 32) == 0 && std::memcmp(p->ruid, ruid, 32) == 0) return;
        }
        if (const quon_nearby_entry_t* e = nearby_for(core, ruid, nullptr); e != nullptr) connect_nearby(core, luid, e);
      });
    });
    // The list is owned here and must outlive both walks, as the second one still reads it for
    // each contact.
    quon_effective_pin_free(pins);
    return;
  }

  for_each_local(core, [&](const quon_identity_t* id) {
    for_each_contact(id, [&](const std::uint8_t* luid, const std::uint8_t* ruid) {
      // quon_connections_connect_tcp would refuse a contact without an identity record, with a log
      // line each time, so it is passed over early.
      if (!quon_identity_exists(core, ruid)) return;
      if (quon_identity_get_hosts(core, ruid) != nullptr) {
        connect_all_hosts(core, luid, ruid, nullptr);
      } else {
        connect_without_hosts(core, luid, ruid, true);
      }
    });
  });
}

void liveliness_timer(quon_core_t* core, void*) { check_connection_liveliness(core); }
void pin_timer(quon_core_t* core, void*) { pin_connect_timer(core); }

// The higher rank wins in quon_connection_established. The relay test comes first, so a relayed
// connection is 1 on either transport, ahead of which come direct uTP with 2 and direct TCP with
// 3.
int rank(const quon_connection_t& c) {
  if (c.via_relay) return 1;
  return c.transport == QUON_TRANSPORT_UTP ? 2 : 3;
}

bool established_link(quon_core_t* core, quon_connection_t* c) { return quon_connection_established(core, c); }

// ---- the loop's share ---------------------------------------------------------------

constexpr std::uint32_t kReadChunk = 256 * 1024;

void read_ready(quon_core_t* core, quon_connection_t* c, int fd) {
  std::uint32_t space = c->rx.initialised ? ring_buffer_space(&c->rx) : 0;
  // With a full ring the bytes stay in the socket buffer, and TCP's own window then slows the
  // sender until the ring has been drained.
  if (space == 0) return;
  // Straight into the ring, where the frame is then decrypted.
  std::uint32_t want = kReadChunk;
  // The rest of a large frame is taken in as few calls as the socket
  // allows.
  if (c->transport_state == QUON_TRANSPORT_STATE_PAYLOAD) {
    // The test for expected_length > held comes first because the subtraction is unsigned and
    // would wrap. Example: 1,000,000 expected and 100,000 held leave 900,000, more than the
    // 262,144 of a chunk, so want becomes 900,000. With 300,000 expected the rest is 200,000 and
    // want stays at a chunk.
    std::uint32_t held = ring_buffer_length(&c->rx);
    if (c->expected_length > held && c->expected_length - held > want) want = c->expected_length - held;
  }
  std::uint32_t room = 0;
  std::uint8_t* area = ring_buffer_write_area(&c->rx, space < want ? space : want, &room);
  if (area == nullptr) return;
  // Bounded by room, the size the ring gave for this area, and not by want. A result of 0 is the
  // peer's orderly end of the stream; EAGAIN, EWOULDBLOCK and EINTR only mean that there is
  // nothing to take now.
  long n = ::recv(fd, area, room, 0);
  if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
    quon_close_connection(core, c);
    return;
  }
  if (n < 0) return;
  // Only the n bytes that arrived are committed, so the rest of the area never counts as received.
  ring_buffer_commit(&c->rx, static_cast<std::uint32_t>(n));
  c->last_input = core->seconds;
  c->bytes_in += static_cast<std::uint64_t>(n);
  quon_event_t event{QUON_EVENT_DATA, c};
  quon_message_processor_notify(&event);
}

void connect_outcome(quon_core_t* core, quon_connection_t* c, int fd) {
  // A non-blocking connect leaves its result in SO_ERROR; a writable socket alone does not mean
  // that it succeeded. If the query itself fails, its errno stands for the result.
  int error = 0;
  socklen_t n = sizeof error;
  if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &n) != 0) error = errno;
  if (error != 0) {
    quon_platform_log("TCP connect to %u.%u.%u.%u:%u failed: %s", c->ipv4[0], c->ipv4[1], c->ipv4[2], c->ipv4[3],
                      c->port, std::strerror(error));
    quon_close_connection(core, c);
    return;
  }
  // Must precede the event: the relay branch of quon_core_signal_tcp_event sets a transport_state
  // of its own, which a later reset would overwrite.
  c->transport_state = 0;
  quon_core_signal_tcp_event(core, c, c->via_relay ? QUON_TCP_RELAY_ACCEPT : QUON_TCP_CONNECTED);
}

}  // namespace

void quon_connections_accept_direct_utp(quon_core_t* core, quon_utp_socket_t* socket, void*) {
  static const std::uint8_t kNone[32] = {};
  std::uint8_t ip[4] = {};
  std::uint16_t port = 0;
  char address[INET_ADDRSTRLEN] = "?";
  sockaddr_in peer{};
  if (socket->remote_address_length >= sizeof peer) {
    // Copied into a real sockaddr_in, after the length check, so that neither the size nor the
    // alignment of the stored address matters.
    std::memcpy(&peer, socket->remote_address, sizeof peer);
    if (peer.sin_family == AF_INET) {
      std::memcpy(ip, &peer.sin_addr.s_addr, 4);
      port = ntohs(peer.sin_port);
      ::inet_ntop(AF_INET, &peer.sin_addr, address, sizeof address);
    }
  }
  quon_platform_log("uTP: accepting incoming direct (non-ICE) Quon connection from %s:%u", address, port);
  // A stranger on a stream is bounded as one on the node port.
  if (!accept_allowed(core, ip)) {
    quon_utp_close(socket);
    return;
  }
  quon_connection_t* c = pool_claim(core, kNone, kNone);
  if (c == nullptr) {
    quon_platform_log("uTP: No free connection slots, rejecting");
    quon_utp_close(socket);
    return;
  }
  // pool_claim leaves the entry as TCP. The transport must be changed before the stream goes into
  // send_arg, or close_holder would take the stream for a holder and close a descriptor read out
  // of it.
  c->transport = QUON_TRANSPORT_UTP;
  std::memcpy(c->ipv4, ip, 4);
  c->port = port;
  c->accepted = 1;
  // The entry travels as the user pointer. entry_of accepts it only once quon_core_register_send
  // has put the stream into send_arg, so a callback before the next line would be ignored.
  quon_utp_set_callbacks(socket, nullptr, direct_read, direct_writable, direct_error, direct_lost, c);
  quon_core_register_send(core, c, write_to_utp, socket);
  quon_core_signal_tcp_event(core, c, QUON_TCP_ACCEPTED);
}

void quon_connections_init(quon_core_t* core) {
  // Starting at 1 means that the first connection does not share id 0 with the zeroed entries.
  core->next_connection_id = 1;
  quon_net_links_t& n = core->net;
  n.connection_init = pool_claim;
  n.open_connection = pool_open;
  n.close_connection = pool_close;
  n.close_all = pool_close_all;
  n.connect_to_host = pool_connect_to_host;
  n.accept_connection = pool_accept;
  n.connection_established = established_link;
  n.process_connection = quon_core_process_data;
  core->links.connections_check = pool_check;
  quon_core_time_set_interval(core, liveliness_timer, nullptr, 1);
  quon_core_time_set_interval(core, pin_timer, nullptr, 30);
}

// The argument has to suit the transport already set on the entry, because close_holder and
// direct_stream decide by that transport how to cast it. The previous argument is overwritten, not
// freed.
void quon_core_register_send(quon_core_t*, quon_connection_t* connection,
                             long (*send)(quon_connection_t*, const std::uint8_t*, std::size_t), void* argument) {
  connection->send = send;
  connection->send_arg = argument;
}

// A token bucket for each IPv4 address: true takes one token, false means that none is left. A
// bucket holds at most kQuonKeyExchangeBurst tokens and gains kQuonKeyExchangePerSecond each
// second. If these were 10 and 2, an address with 3 tokens asking 2 seconds later would have 3 + 2
// * 2 = 7 and keep 6.
bool quon_pool_take_key_exchange(quon_core_t* core, const quon_connection_t* connection) {
  static const std::uint8_t kNoAddress[4] = {};
  const std::uint8_t* ip = connection->ipv4;
  // An entry without an IPv4 address has no bucket and is granted without being counted.
  if (std::memcmp(ip, kNoAddress, 4) == 0) return true;
  const std::uint32_t now = core->seconds;
  quon_knock_t* slot = nullptr;
  quon_knock_t* fullest = nullptr;
  std::uint32_t fullest_tokens = 0;
  for (quon_knock_t& k : core->knocks) {
    if (!k.in_use) {
      // The first free slot is only remembered; the search goes on, because the address may have
      // its bucket further along.
      if (slot == nullptr) slot = &k;
      continue;
    }
    // Computed in 64 bits so that a long idle time cannot overflow before the cap applies. Each
    // bucket passed on the way is refilled too, which makes the token counts compared for fullest
    // current. Moving at to now keeps the same seconds from being credited twice.
    std::uint64_t refilled = k.tokens + std::uint64_t{now - k.at} * kQuonKeyExchangePerSecond;
    k.tokens = refilled > kQuonKeyExchangeBurst ? kQuonKeyExchangeBurst : static_cast<std::uint32_t>(refilled);
    k.at = now;
    if (std::memcmp(k.ipv4, ip, 4) == 0) {
      if (k.tokens == 0) {
        // Said once per dry spell: a flood must not become a flood of log
        // lines, whose writes would hold the loop as the exchanges did.
        if (!k.refusal_logged) {
          quon_platform_log("Key exchange refused: %u.%u.%u.%u asks too often", ip[0], ip[1], ip[2], ip[3]);
        }
        k.refusal_logged = 1;
        return false;
      }
      --k.tokens;
      // A granted exchange ends the dry spell, so the next refusal is logged again.
      k.refusal_logged = 0;
      return true;
    }
    if (fullest == nullptr || k.tokens > fullest_tokens) {
      fullest = &k;
      fullest_tokens = k.tokens;
    }
  }
  // A new address takes a free slot, or that of the address furthest from
  // its limit (it loses the least by starting again).
  if (slot == nullptr) slot = fullest;
  std::memcpy(slot->ipv4, ip, 4);
  slot->in_use = 1;
  // A new bucket starts full, less the token this exchange takes.
  slot->tokens = kQuonKeyExchangeBurst - 1;
  slot->at = now;
  slot->refusal_logged = 0;
  return true;
}

// An entry whose ring was never set up has no room, so a caller sees 0 and not an error.
std::uint32_t quon_core_get_rx_buffer_free(quon_core_t*, quon_connection_t* connection) {
  return connection->rx.initialised ? ring_buffer_space(&connection->rx) : 0;
}

// Acts on the event at once, on the caller's stack. After a disconnected or closed event the entry
// is free, so a caller must not touch it afterwards. A relay connection goes into data processing
// where a direct one sends its opener.
void quon_core_signal_tcp_event(quon_core_t* core, quon_connection_t* connection, int kind) {
  switch (kind) {
    case QUON_TCP_CONNECTED:
      quon_core_send_opener(core, connection);
      break;
    case QUON_TCP_DISCONNECTED:
    case QUON_TCP_CLOSED:
      pool_release(core, connection);
      break;
    case QUON_TCP_ACCEPTED:
      quon_core_accept_as_server(core, connection);
      break;
    case QUON_TCP_RELAY_ACCEPT:
      connection->transport_state = 4;
      quon_core_process_data(core, connection);
      break;
    default:
      break;
  }
}

// True for a connection to any host of ruid. One still being made counts too, which keeps a second
// dial from starting beside the first; contact requests do not count.
bool quon_core_is_connected_luid_ruid(quon_core_t* core, const std::uint8_t* luid, const std::uint8_t* ruid) {
  for (const quon_connection_t& c : core->connections) {
    if (c.state == QUON_CONNECTION_FREE || c.contact_request || !same_ids(c, luid, ruid, nullptr)) continue;
    if (c.state == QUON_CONNECTION_CLOSING) {
      quon_platform_log("Found a connection which is closing down, continuing search..");
      continue;
    }
    if (c.state == QUON_CONNECTION_MAKING) quon_platform_log("Already connecting");
    return true;
  }
  return false;
}

// Does nothing when either identity is unknown or a connection exists. With rhid only a connection
// to that host stands in the way, so several hosts of one identity can be connected at once;
// without it, a connection to any host of ruid does.
void quon_connections_connect_tcp(quon_core_t* core, const std::uint8_t* luid, const std::uint8_t* ruid,
                                  const std::uint8_t* rhid, const std::uint8_t ip[4], std::uint16_t port) {
  if (!quon_identity_exists(core, luid) || !quon_identity_exists(core, ruid)) {
    quon_platform_log("Cannot connect: identity not found");
    return;
  }
  if (rhid != nullptr) {
    quon_connection_t* c = quon_core_lookup_ctx_by_luid_ruid_rhid(core, luid, ruid, rhid);
    if (c != nullptr && c->state != QUON_CONNECTION_CLOSING) return;
  } else if (quon_core_is_connected_luid_ruid(core, luid, ruid)) {
    return;
  }
  quon_connection_t* c = quon_connection_init(core, luid, ruid);
  if (c == nullptr) return;
  // Set before the open, which can signal the connected event at once, and so that a lookup by
  // host can find this entry while it is still being made.
  if (rhid != nullptr) std::memcpy(c->rhid, rhid, 32);
  quon_open_connection(core, c, ip, port, 0);
}

namespace {

// The loser of a duplicate pair stops carrying anything new at once, but is
// not closed at once: what the peer already sent on it would be lost, and
// the peer, while its own copy of the survivor is still being made, would
// have no connection left and tell its apps that this host went offline.
// The host that accepted the survivor establishes it last, when both hosts
// hold it, so that host closes the loser once it has fallen silent.
void supersede(quon_core_t* core, quon_connection_t* loser, const quon_connection_t& survivor) {
  loser->superseded = survivor.outgoing ? QUON_SUPERSEDED_REMOTE_CLOSES : QUON_SUPERSEDED_CLOSE_WHEN_SILENT;
  // Starts the second limit in check_connection_liveliness, which closes the loser even if the
  // peer keeps sending on it.
  loser->superseded_at = core->seconds;
}

}  // namespace

// Marks n connected and settles duplicates to the same remote host: the higher rank wins, then the
// older of two in the same direction, then the one opened by the smaller host id. False means that
// n lost; it stays connected but superseded. Contact requests take no part.
bool quon_connection_established(quon_core_t* core, quon_connection_t* n) {
  n->state = QUON_CONNECTION_CONNECTED;
  if (n->contact_request) return true;
  std::uint8_t host_id[32];
  quon_link_host_id(core, host_id);
  for (quon_connection_t& e : core->connections) {
    // Entries already superseded are passed over, so n competes only with the connection that
    // currently carries the traffic.
    if (&e == n || e.state != QUON_CONNECTION_CONNECTED || e.contact_request || e.superseded ||
        !same_ids(e, n->luid, n->ruid, n->rhid)) {
      continue;
    }
    bool keep_new;
    // Example: e runs over a relay (1) and n is direct TCP (3). Since 1 < 3 the new one is kept
    // and e is superseded.
    if (rank(e) != rank(*n)) {
      keep_new = rank(e) < rank(*n);
    } else if (e.outgoing == n->outgoing) {
      keep_new = false;
    } else {
      // Both hosts keep the connection opened by the smaller host id.
      bool local_smaller = std::memcmp(host_id, n->rhid, 32) < 0;
      // Example: this host has the smaller id and n is outgoing, so true == true keeps n. On the
      // other host the same connection is incoming and its id is the larger, so false == false
      // keeps it as well, and both agree without exchanging a word.
      keep_new = (n->outgoing == 1) == local_smaller;
    }
    if (!keep_new) {
      supersede(core, n, e);
      return false;
    }
    supersede(core, &e, *n);
  }
  return true;
}

// Goes over all entries by state: those being made have setup limits, those found closing are
// closed for good, connected ones are pinged and dropped when silent. Every close is followed by
// the next entry, because c may already be free by then.
void check_connection_liveliness(quon_core_t* core) {
  static const std::uint8_t kPing[] = {0xBF, 0x64, 'p', 'i', 'n', 'g', 0xF5, 0xFF};
  const std::uint32_t now = core->seconds;
  for (int i = 0; i < kQuonConnections; ++i) {
    quon_connection_t* c = &core->connections[i];
    // A ring that grew for large frames and is empty now gives its memory back.
    if (c->state != QUON_CONNECTION_FREE && c->rx.initialised) ring_buffer_trim(&c->rx);
    if (c->state == QUON_CONNECTION_MAKING) {
      // Bytes renew nothing here: a peer trickling its handshake would hold
      // the entry for as long as it liked.
      if (c->accepted && c->protocol_state != kQuonProtocolRunning && now > c->created + kQuonHandshakeDeadline) {
        quon_platform_log("Handshake deadline (%ds) passed. Closing connection %d (remote=%u.%u.%u.%u:%u)",
                          static_cast<int>(kQuonHandshakeDeadline), i, c->ipv4[0], c->ipv4[1], c->ipv4[2],
                          c->ipv4[3], c->port);
        quon_close_connection(core, c);
        continue;
      }
      // Applies to dialled entries as well as accepted ones, and counts from the last input. It is
      // also what ends an entry whose connect failed outright in pool_open.
      if (now > c->last_input + kQuonConnectionTimeout) {
        quon_platform_log(
            "Connection setup timeout (IN_MAKING %ds). Closing connection %d (luid: %02x %02x, ruid: %02x %02x, "
            "transport=%s, via_relay=%d, outgoing=%d, remote=%u.%u.%u.%u:%u)",
            static_cast<int>(kQuonConnectionTimeout), i, c->luid[0], c->luid[1], c->ruid[0], c->ruid[1],
            c->transport == QUON_TRANSPORT_UTP ? "utp" : "tcp", c->via_relay, c->outgoing, c->ipv4[0], c->ipv4[1],
            c->ipv4[2], c->ipv4[3], c->port);
        quon_close_connection(core, c);
      }
      continue;
    }
    if (c->state == QUON_CONNECTION_CLOSING) {
      quon_platform_log("Connection ping: Found context in closing state! Forcibly closing it.");
      quon_close_connection(core, c);
      continue;
    }
    if (c->state != QUON_CONNECTION_CONNECTED) continue;
    bool pending = c->out_data != nullptr || c->would_block;
    // Senders waiting for room are told once no output is left; while an upgrade is active they go
    // on waiting.
    if (c->writable_waiters != 0 && !pending && !quon_connection_has_active_upgrade(core, c)) {
      quon_connection_notify_writable(core, c);
    }
    // The loser of a duplicate pair whose survivor this host accepted: closed
    // once silent, or at the ping interval when the peer keeps talking on it.
    if (c->superseded == QUON_SUPERSEDED_CLOSE_WHEN_SILENT && !pending &&
        (now > c->last_input + kQuonSupersededSilence || now > c->superseded_at + kQuonPingAfter)) {
      quon_platform_log("Closing connection %d: a duplicate, silent since the other one took over", i);
      quon_close_connection(core, c);
      continue;
    }
    // No ping is sent while output is waiting. Silence on the input side alone decides, and a peer
    // that still sends keeps the connection alive.
    if (pending) {
      if (now > c->last_input + kQuonConnectionTimeout) {
        quon_platform_log("Connection lost: write stalled, no input for %ds, closing connection %d",
                          static_cast<int>(kQuonConnectionTimeout), i);
        quon_close_connection(core, c);
      }
      continue;
    }
    // The second condition allows one ping per silence. If kQuonPingAfter were 30 and the last
    // input came at 100, the ping would go out at 131; at 132 last_ping is above last_input and
    // nothing is sent, until new input passes 131 and arms it again.
    if (now > c->last_input + kQuonPingAfter && c->last_ping <= c->last_input) {
      int rc = quon_core_send_message(core, c, kPing, sizeof kPing);
      // A result of -3 counts as sent, so last_ping moves and the timeout below can take effect.
      // After any other failure last_ping stays, and the ping is tried again in the next pass
      // unless the entry has no send function left.
      if (rc == 0 || rc == -3) {
        c->last_ping = now;
      } else if (c->send == nullptr) {
        quon_platform_log("Ping failed: transport dead (send=NULL), closing connection %d", i);
        quon_close_connection(core, c);
        continue;
      }
    }
    // Silence is not enough: a ping must have gone out since the last input, so the peer has had
    // something to answer.
    if (now > c->last_input + kQuonConnectionTimeout && c->last_ping > c->last_input) {
      quon_platform_log("Connection lost: ping timeout (eagain=%d, out buffer pending=%u)", c->would_block,
                        c->out_data != nullptr ? c->out_length - c->out_written : 0u);
      quon_close_connection(core, c);
    }
  }
}

// Makes at most one attempt per call: the address the host announced nearby, else its first usable
// direct transport, else its first usable relay. A failed dial does not move on to the next
// transport here; a later call starts from the top again.
void connect_to_known_host(quon_core_t* core, const std::uint8_t* luid, const std::uint8_t* ruid,
                           const quon_host_t* host) {
  quon_connection_t* existing = quon_core_lookup_ctx_by_luid_ruid_rhid(core, luid, ruid, host->host_id);
  if (existing != nullptr && existing->state != QUON_CONNECTION_CLOSING) return;
  if (const quon_nearby_entry_t* e = nearby_for(core, ruid, host->host_id); e != nullptr) {
    quon_connections_connect_tcp(core, luid, ruid, host->host_id, e->ipv4, e->port);
    return;
  }
  std::uint8_t ip[4];
  std::uint16_t port = 0;
  // The first pass takes only direct transports and the second only relays, whatever their order
  // in the record. With a relay listed first and a direct address second, the first pass skips the
  // relay and dials the direct one.
  for (int pass = 0; pass < 2; ++pass) {
    const bool relay = pass == 1;
    // The count comes from the record, so the array size bounds it too; strnlen likewise keeps a
    // transport that fills its field from being read past the end.
    for (int t = 0; t < host->num_transports && t < kQuonMaxTransports; ++t) {
      const char* url = host->transports[t];
      std::size_t len = strnlen(url, kQuonTransportSize);
      if (quon_is_relay_url(url, len) != relay) continue;
      port = 0;
      if (quon_parse_transport_ip_port(url, len, ip, &port) != 0 || port == 0) continue;
      // A relay server hands the stream to the remote core's relay client.
      quon_connections_connect_tcp(core, luid, ruid, host->host_id, ip, port);
      return;
    }
  }
  // Reached only when no transport gave an address and port. The relays a lookup finds are added
  // to the identity by dht_presence_found and dialled by a later call.
  presence_lookup(core, ruid, true);
}

// An all-zero rhid is a pin on the identity and not on one host. For a named host without a record
// only the always policy looks it up, unthrottled; other policies do nothing. For an identity
// without hosts the eager policy tries only the nearby table, and the rest may fall back to a
// throttled lookup.
void connect_pinned_peer(quon_core_t* core, const std::uint8_t* luid, const std::uint8_t* ruid,
                         const std::uint8_t* rhid, int policy) {
  if (!quon_identity_exists(core, ruid)) return;
  if (!all_zero(rhid, 32)) {
    const quon_host_t* h = quon_identity_find_host(core, ruid, rhid);
    if (h != nullptr) {
      connect_to_known_host(core, luid, ruid, h);
    } else if (policy == QUON_PIN_ALWAYS) {
      presence_lookup(core, ruid, false);
    }
    return;
  }
  if (quon_identity_get_hosts(core, ruid) != nullptr) {
    connect_all_hosts(core, luid, ruid, nullptr);
  } else if (policy == QUON_PIN_EAGER) {
    if (const quon_nearby_entry_t* e = nearby_for(core, ruid, nullptr); e != nullptr) connect_nearby(core, luid, e);
  } else {
    connect_without_hosts(core, luid, ruid, true);
  }
}

// Retries only the pins with the always policy; the other policies are served by pool_check.
void pin_connect_timer(quon_core_t* core) {
  quon_effective_pin_t* pins = quon_peer_pin_build_effective(core);
  for (const quon_effective_pin_t* p = pins; p != nullptr; p = p->next) {
    if (p->policy == QUON_PIN_ALWAYS && is_local_identity(core, p->luid)) {
      connect_pinned_peer(core, p->luid, p->ruid, p->rhid, p->policy);
    }
  }
  quon_effective_pin_free(pins);
}

// Stores each announced host as a relay transport on the identity and dials nothing itself. This
// host's own entry is passed over, as are hosts without a relay name or port, which would leave no
// address to dial.
void dht_presence_found(quon_core_t* core, const std::uint8_t* uid, const quon_presence_host_t* hosts, int count) {
  std::uint8_t host_id[32];
  quon_link_host_id(core, host_id);
  for (int i = 0; i < count; ++i) {
    const quon_presence_host_t& p = hosts[i];
    if (std::memcmp(p.host_id, host_id, 32) == 0 || p.relay_host[0] == '\0' || p.relay_port == 0) continue;
    // The 24 spare bytes cover what surrounds the name: 8 for the scheme, 1 for the colon, up to
    // 10 digits for the port and 1 for the terminator, 20 in all.
    char url[sizeof p.relay_host + 24];
    int n = std::snprintf(url, sizeof url, "relay://%.*s:%u", static_cast<int>(strnlen(p.relay_host, sizeof p.relay_host)),
                          p.relay_host, p.relay_port);
    quon_host_t host{};
    // A relay name longer than a transport can hold cannot be dialled.
    if (n < 0 || static_cast<std::size_t>(n) >= sizeof host.transports[0]) continue;
    std::memcpy(host.host_id, p.host_id, 32);
    // The extra byte is the terminator, which fits because n was just checked to be below the
    // field's size.
    std::memcpy(host.transports[0], url, static_cast<std::size_t>(n) + 1);
    host.num_transports = 1;
    std::snprintf(host.role, sizeof host.role, "dht");
    quon_identity_add_host(core, uid, &host);
  }
}

// Returns the bytes taken, possibly fewer than length; 0 when the socket takes nothing now, and -1
// when it is gone. Callers must tell 0 from -1, as only the latter is final. MSG_NOSIGNAL turns a
// write to a closed peer into an error where SIGPIPE would end the process.
long write_to_socket(quon_connection_t* connection, const std::uint8_t* bytes, std::size_t length) {
  auto* holder = static_cast<quon_tcp_holder_t*>(connection->send_arg);
  if (holder == nullptr || holder->fd < 0) return -1;
  long n = ::send(holder->fd, bytes, length, MSG_NOSIGNAL | MSG_DONTWAIT);
  if (n >= 0) return n;
  return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR ? 0 : -1;
}

// Sends several pieces in one call, with the results of write_to_socket. A short count can end in
// the middle of a piece, so the caller has to resume by bytes and not by pieces.
long write_parts_to_socket(quon_connection_t* connection, const iovec* parts, int count) {
  auto* holder = static_cast<quon_tcp_holder_t*>(connection->send_arg);
  if (holder == nullptr || holder->fd < 0) return -1;
  msghdr message{};
  message.msg_iov = const_cast<iovec*>(parts);
  message.msg_iovlen = static_cast<std::size_t>(count);
  long n = ::sendmsg(holder->fd, &message, MSG_NOSIGNAL | MSG_DONTWAIT);
  if (n >= 0) return n;
  return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR ? 0 : -1;
}

// Adds the TCP entries to the loop's set, tagged with their array index, by which
// quon_connections_poll_handle finds them again. uTP entries have no descriptor of their own here
// and are driven by callbacks.
void quon_connections_poll_add(quon_core_t* core, quon_pollset_t* set) {
  for (int i = 0; i < kQuonConnections; ++i) {
    quon_connection_t& c = core->connections[i];
    if (c.state == QUON_CONNECTION_FREE || c.transport != QUON_TRANSPORT_TCP || c.send_arg == nullptr) continue;
    int fd = static_cast<quon_tcp_holder_t*>(c.send_arg)->fd;
    short events = 0;
    if (c.transport_state == 5) {
      events = POLLOUT;
    } else {
      // Input is asked for only when it can be taken. A readable socket that is not read would be
      // reported again at once, and the loop would spin.
      if (!quon_loop_read_paused(i) && ring_buffer_space(&c.rx) > 0) events |= POLLIN;
      // Output an upgrade moved onto a stream waits for the stream instead.
      if ((c.out_data != nullptr || c.would_block) && c.send == write_to_socket) events |= POLLOUT;
    }
    if (events != 0) quon_pollset_add(set, fd, events, QUON_POLL_CONNECTION, i);
  }
}

void quon_connections_poll_handle(quon_core_t* core, const quon_pollset_t* set) {
  for (int k = 0; k < set->count; ++k) {
    if (set->tags[k].kind != QUON_POLL_CONNECTION || set->fds[k].revents == 0) continue;
    quon_connection_t* c = &core->connections[set->tags[k].index];
    // The entry may have been closed (and even reused) by earlier work.
    if (c->state == QUON_CONNECTION_FREE || c->send_arg == nullptr ||
        static_cast<quon_tcp_holder_t*>(c->send_arg)->fd != set->fds[k].fd) {
      continue;
    }
    short r = set->fds[k].revents;
    int fd = set->fds[k].fd;
    if (c->transport_state == 5) {
      // A refused connect may show up as an error or hangup, so these lead to connect_outcome as
      // well, which reads the real result.
      if (r & (POLLOUT | POLLERR | POLLHUP)) connect_outcome(core, c, fd);
      continue;
    }
    if ((r & POLLOUT) && (c->out_data != nullptr || c->would_block)) {
      // Output is flushed before reading. On failure the entry is closed, and the read below must
      // not run on it.
      if (quon_connection_flush_out_buffer(core, c) < 0) {
        quon_close_connection(core, c);
        continue;
      }
    }
    // Errors and hangups go through the read too: recv then returns the error or the end of the
    // stream, and read_ready closes the entry, while data that arrived before the hangup is still
    // taken first.
    if (r & (POLLIN | POLLERR | POLLHUP)) read_ready(core, c, fd);
  }
}

}  // namespace quon

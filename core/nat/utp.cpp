#include "core/nat/utp.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cerrno>
#include <cstring>
#include <new>

#include "core/links/connection.h"
#include "core/core.h"
#include "core/base/hooks.h"
#include "core/nat/ice.h"
#include "core/nat/nice_library.h"

namespace quon {

struct quon_utp_t {
  bool initialised;
  quon_utp_connected_fn on_accept;
  void* accept_user;
  quon_ice_agent_t* pending_incoming;  // only within quon_utp_feed_ice_incoming
};

namespace {

// The core whose streams are in use: PseudoTCP's callbacks carry only the
// record, and the pool check takes a bare pointer.
quon_core_t* g_core;

// PseudoTCP's segment header: conversation id (4 bytes), sequence and
// acknowledgement numbers, a control byte, flags, window, two time stamps;
// a connect segment has the control flag and the connect code as its
// first data byte.
constexpr std::size_t kHeaderSize = 24;
constexpr std::uint8_t kFlagControl = 0x02;
constexpr std::uint8_t kControlConnect = 0x00;
// Receive and send buffers: enough to keep a loopback or LAN path busy.
constexpr guint kBufferSize = 256 * 1024;
constexpr std::size_t kReadChunk = 64 * 1024;

quon_core_t* core_of() { return g_core; }

bool opens_stream(const std::uint8_t* datagram, std::size_t length) {
  return length > kHeaderSize && (datagram[13] & kFlagControl) != 0 && datagram[kHeaderSize] == kControlConnect;
}

std::uint32_t conversation_of(const std::uint8_t* datagram) {
  return (std::uint32_t{datagram[0]} << 24) | (std::uint32_t{datagram[1]} << 16) | (std::uint32_t{datagram[2]} << 8) |
         datagram[3];
}

PseudoTcpSocket* stream_of(const quon_utp_socket_t* s) { return static_cast<PseudoTcpSocket*>(s->libutp); }

int error_code(guint32 error) {
  switch (error) {
    case ECONNREFUSED:
      return QUON_UTP_ECONNREFUSED;
    case ECONNRESET:
    case ECONNABORTED:
    case EPIPE:
      return QUON_UTP_ECONNRESET;
    case ETIMEDOUT:
      return QUON_UTP_ETIMEDOUT;
    default:
      return QUON_UTP_EOTHER;
  }
}

// Hands everything the stream holds to the owner, oldest first.
void drain(quon_utp_socket_t* s) {
  static char buf[kReadChunk];
  while (s->libutp != nullptr) {
    gint n = quon_nice()->tcp_recv(stream_of(s), buf, sizeof buf);
    if (n <= 0) return;
    s->bytes_recv += static_cast<std::uint64_t>(n);
    if (s->on_read != nullptr) {
      s->on_read(core_of(), s, reinterpret_cast<const std::uint8_t*>(buf), static_cast<std::size_t>(n), s->user);
    }
  }
}

// The peer ended its side: passed on once, after every byte before it.
void check_end(quon_utp_socket_t* s) {
  if (s->libutp == nullptr || s->end_reported || !quon_nice()->tcp_is_closed_remotely(stream_of(s))) return;
  drain(s);
  s->end_reported = 1;
  if (s->state < QUON_UTP_CLOSING) s->state = QUON_UTP_CLOSING;
  if (s->on_close != nullptr) s->on_close(core_of(), s, s->user);
}

void on_opened(PseudoTcpSocket*, gpointer data) {
  auto* s = static_cast<quon_utp_socket_t*>(data);
  if (s->state == QUON_UTP_CONNECTING) {
    s->state = QUON_UTP_CONNECTED;
    if (s->on_connected != nullptr) s->on_connected(core_of(), s, s->user);
  } else if (s->state == QUON_UTP_CONNECTED && s->on_writable != nullptr) {
    // An accepted stream counts as connected at once; writes it could not
    // take before the handshake ended can go now.
    s->on_writable(core_of(), s, s->user);
  }
}

void on_readable(PseudoTcpSocket*, gpointer data) { drain(static_cast<quon_utp_socket_t*>(data)); }

void on_writable(PseudoTcpSocket*, gpointer data) {
  auto* s = static_cast<quon_utp_socket_t*>(data);
  if (s->on_writable != nullptr) s->on_writable(core_of(), s, s->user);
}

void on_closed(PseudoTcpSocket*, guint32 error, gpointer data) {
  auto* s = static_cast<quon_utp_socket_t*>(data);
  if (error == 0) {
    check_end(s);
    return;
  }
  s->state = QUON_UTP_ERROR;
  if (s->on_error != nullptr) s->on_error(core_of(), s, error_code(error), s->user);
}

// Every segment goes out through the stream's ICE agent. One that cannot
// be sent counts as lost on the way: the stream sends it again.
PseudoTcpWriteResult on_write_packet(PseudoTcpSocket*, const gchar* bytes, guint32 length, gpointer data) {
  auto* s = static_cast<quon_utp_socket_t*>(data);
  if (s->ice_agent != nullptr) quon_ice_send(static_cast<quon_ice_agent_t*>(s->ice_agent), bytes, length);
  return WR_SUCCESS;
}

quon_utp_socket_t* claim(quon_core_t* core) {
  for (quon_utp_socket_t& s : core->utp) {
    if (s.in_use) continue;
    const int index = static_cast<int>(&s - core->utp);
    std::memset(&s, 0, sizeof s);
    s.index = index;
    s.in_use = 1;
    s.created = core->seconds;
    return &s;
  }
  return nullptr;
}

void set_agent_address(quon_utp_socket_t* s, std::uint8_t third, std::uint8_t fourth, std::uint16_t port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  const std::uint8_t ip[4] = {127, 0, third, fourth};
  std::memcpy(&addr.sin_addr.s_addr, ip, 4);
  addr.sin_port = htons(port);
  std::memcpy(s->remote_address, &addr, sizeof addr);
  s->remote_address_length = sizeof addr;
}

bool make_stream(quon_utp_socket_t* s, std::uint32_t conversation) {
  if (quon_nice() == nullptr) return false;
  PseudoTcpCallbacks callbacks{s, on_opened, on_readable, on_writable, on_closed, on_write_packet};
  PseudoTcpSocket* stream = quon_nice()->tcp_new(conversation, &callbacks);
  if (stream == nullptr) return false;
  // No Nagle delay and no delayed acknowledgements: the loop feeds every
  // datagram at once and segments leave as soon as they are written.
  g_object_set(stream, "no-delay", TRUE, "ack-delay", 0u, "rcv-buf", kBufferSize, "snd-buf", kBufferSize, nullptr);
  quon_nice()->tcp_notify_mtu(stream, kQuonUtpMtu);
  s->libutp = stream;
  return true;
}

// The stream is gone: every holder forgets the record, which becomes free.
void release(quon_core_t* core, quon_utp_socket_t* s) {
  for (int i = 0; i < kQuonConnections; ++i) {
    quon_connection_t& c = core->connections[i];
    if (c.state == QUON_CONNECTION_FREE || c.send_arg != s) continue;
    if (c.state == QUON_CONNECTION_CONNECTED) {
      quon_platform_log(
          "uTP: freeing socket %p still owned by CONNECTED connection %d (luid=%02x%02x ruid=%02x%02x, upgraded=%d)",
          static_cast<void*>(s), i, c.luid[0], c.luid[1], c.ruid[0], c.ruid[1], 1);
    }
    c.send_arg = nullptr;
  }
  for (quon_connection_t& c : core->connections) {
    if (c.state != QUON_CONNECTION_FREE && c.ice_utp == s) c.ice_utp = nullptr;
  }
  for (quon_ice_conn_t& r : core->ice) {
    if (r.in_use && r.utp_socket == s) r.utp_socket = nullptr;
  }
  if (s->libutp != nullptr) g_object_unref(stream_of(s));
  const int index = s->index;
  std::memset(s, 0, sizeof *s);
  s->index = index;
  s->state = QUON_UTP_CLOSED;
}

// Whether a stream has ended for good and its record can go.
bool finished(const quon_core_t* core, quon_utp_socket_t* s) {
  if (s->libutp == nullptr || s->state == QUON_UTP_ERROR) return true;
  if (!s->close_requested) return false;
  guint state = PSEUDO_TCP_LISTEN;
  g_object_get(stream_of(s), "state", &state, nullptr);
  // TIME_WAIT only guards against a lost last acknowledgement; no later
  // stream reuses this conversation.
  if (state == PSEUDO_TCP_CLOSED || state == PSEUDO_TCP_TIME_WAIT) return true;
  return core->seconds - s->close_requested_at >= kQuonUtpCloseLimit;
}

void request_close(quon_core_t* core, quon_utp_socket_t* s) {
  if (s->libutp == nullptr || s->close_requested) return;
  s->close_requested = 1;
  s->close_requested_at = core->seconds;
  if (s->state < QUON_UTP_CLOSING) s->state = QUON_UTP_CLOSING;
  quon_nice()->tcp_close(stream_of(s), FALSE);
}

void log_dangling(const void* pointer) {
  quon_platform_log("uTP: close on non-pool/freed socket %p \u2014 dangling reference, ignoring", pointer);
}

}  // namespace

int quon_utp_init(quon_core_t* core) {
  if (core->utp_ctx != nullptr) {
    quon_platform_log("uTP already initialized");
    return -1;
  }
  auto* utp = new (std::nothrow) quon_utp_t{};
  if (utp == nullptr) {
    quon_platform_log("Failed to allocate uTP context");
    return -1;
  }
  utp->initialised = true;
  for (int i = 0; i < kQuonUtpSlots; ++i) {
    std::memset(&core->utp[i], 0, sizeof core->utp[i]);
    core->utp[i].index = i;
  }
  core->utp_ctx = utp;
  g_core = core;
  return 0;
}

void quon_utp_free(quon_core_t* core) {
  if (core->utp_ctx == nullptr) return;
  for (quon_utp_socket_t& s : core->utp) {
    if (s.in_use) release(core, &s);
  }
  delete core->utp_ctx;
  core->utp_ctx = nullptr;
  if (g_core == core) g_core = nullptr;
}

void quon_utp_set_accept_callback(quon_core_t* core, quon_utp_connected_fn callback, void* user) {
  if (core->utp_ctx == nullptr) return;
  core->utp_ctx->on_accept = callback;
  core->utp_ctx->accept_user = user;
}

void quon_utp_set_callbacks(quon_utp_socket_t* socket, quon_utp_connected_fn on_connected, quon_utp_read_fn on_read,
                            quon_utp_connected_fn on_writable, quon_utp_error_fn on_error,
                            quon_utp_connected_fn on_close, void* user) {
  socket->on_connected = on_connected;
  socket->on_read = on_read;
  socket->on_writable = on_writable;
  socket->on_error = on_error;
  socket->on_close = on_close;
  socket->user = user;
}

quon_utp_socket_t* quon_utp_connect_via_ice(quon_core_t* core, quon_ice_agent_t* agent) {
  if (core->utp_ctx == nullptr) return nullptr;
  quon_utp_socket_t* s = claim(core);
  if (s == nullptr) {
    quon_platform_log("uTP: No free sockets in pool");
    return nullptr;
  }
  s->ice_agent = agent;
  set_agent_address(s, 0, static_cast<std::uint8_t>(1 + s->index), static_cast<std::uint16_t>(10000 + s->index));
  std::uint32_t conversation = 0;
  while (conversation == 0) quon_platform_fill_random(nullptr, &conversation, sizeof conversation);
  if (!make_stream(s, conversation)) {
    release(core, s);
    return nullptr;
  }
  s->state = QUON_UTP_CONNECTING;
  if (!quon_nice()->tcp_connect(stream_of(s))) {
    release(core, s);
    return nullptr;
  }
  return s;
}

void quon_utp_feed_ice_data(quon_core_t*, quon_utp_socket_t* socket, const std::uint8_t* datagram,
                            std::size_t length) {
  if (socket == nullptr || socket->libutp == nullptr) return;
  quon_nice()->tcp_notify_packet(stream_of(socket), reinterpret_cast<const gchar*>(datagram),
                                  static_cast<guint32>(length));
  check_end(socket);
}

quon_utp_socket_t* quon_utp_feed_ice_incoming(quon_core_t* core, quon_ice_agent_t* agent,
                                              const std::uint8_t* datagram, std::size_t length) {
  quon_utp_t* utp = core->utp_ctx;
  if (utp == nullptr || !opens_stream(datagram, length)) return nullptr;
  utp->pending_incoming = agent;
  quon_utp_socket_t* s = claim(core);
  if (s == nullptr) {
    quon_platform_log("uTP: No free sockets in pool");
    utp->pending_incoming = nullptr;
    return nullptr;
  }
  if (!make_stream(s, conversation_of(datagram))) {
    release(core, s);
    utp->pending_incoming = nullptr;
    return nullptr;
  }
  s->state = QUON_UTP_CONNECTED;
  const int agent_index = agent != nullptr ? agent->index : 0;
  set_agent_address(s, 1, static_cast<std::uint8_t>(agent_index), static_cast<std::uint16_t>(20000 + agent_index));
  s->ice_agent = utp->pending_incoming;
  utp->pending_incoming = nullptr;
  if (s->ice_agent == nullptr && utp->on_accept != nullptr) utp->on_accept(core, s, utp->accept_user);
  if (!quon_nice()->tcp_notify_packet(stream_of(s), reinterpret_cast<const gchar*>(datagram),
                                       static_cast<guint32>(length))) {
    release(core, s);
    return nullptr;
  }
  return s;
}

long quon_utp_write(quon_utp_socket_t* socket, const std::uint8_t* bytes, std::size_t length) {
  if (socket == nullptr || socket->libutp == nullptr || socket->state != QUON_UTP_CONNECTED) return -1;
  if (length == 0) return 0;
  const guint32 offered = length > 0x7fffffffu ? 0x7fffffffu : static_cast<guint32>(length);
  gint n = quon_nice()->tcp_send(stream_of(socket), reinterpret_cast<const char*>(bytes), offered);
  if (n < 0) {
    int error = quon_nice()->tcp_get_error(stream_of(socket));
    // Full, or an accepted stream whose handshake is still under way: the
    // writable callback says when to try again.
    return error == EWOULDBLOCK || error == ENOTCONN ? 0 : -1;
  }
  socket->bytes_sent += static_cast<std::uint64_t>(n);
  return n;
}

void quon_utp_close(quon_utp_socket_t* socket) {
  if (!quon_utp_is_pool_socket(socket)) {
    log_dangling(socket);
    return;
  }
  request_close(core_of(), socket);
}

void quon_utp_close_by_agent(quon_core_t* core, quon_ice_agent_t* agent) {
  for (quon_utp_socket_t& s : core->utp) {
    if (!s.in_use || s.ice_agent != agent) continue;
    if (!quon_utp_is_pool_socket(&s)) {
      log_dangling(&s);
      continue;
    }
    request_close(core, &s);
    s.ice_agent = nullptr;
    quon_utp_set_callbacks(&s, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
  }
}

void quon_utp_periodic(quon_core_t* core) {
  if (core->utp_ctx == nullptr) return;
  for (quon_utp_socket_t& s : core->utp) {
    if (!s.in_use) continue;
    if (s.libutp != nullptr) {
      guint64 due = 0;
      if (!quon_nice()->tcp_get_next_clock(stream_of(&s), &due)) {
        release(core, &s);
        continue;
      }
      // The stream checks its own timers (retransmission, acknowledgement,
      // window probes) against its clock: calling it every pass is allowed
      // and leaves no timer to a second clock.
      quon_nice()->tcp_notify_clock(stream_of(&s));
      check_end(&s);
    }
    if (finished(core, &s)) release(core, &s);
  }
}

bool quon_utp_is_pool_socket(const void* pointer) {
  quon_core_t* core = core_of();
  if (core == nullptr || pointer == nullptr) return false;
  for (const quon_utp_socket_t& s : core->utp) {
    if (&s == pointer) return s.in_use != 0;
  }
  return false;
}

long write_to_utp(quon_connection_t* connection, const std::uint8_t* bytes, std::size_t length) {
  // An upgraded connection writes to its ICE stream (its send argument may
  // still hold the relay's socket until the incoming swap).
  auto* s = static_cast<quon_utp_socket_t*>(connection->ice_utp != nullptr ? connection->ice_utp
                                                                            : connection->send_arg);
  if (s != nullptr && !quon_utp_is_pool_socket(s)) s = nullptr;
  if (s == nullptr || s->libutp == nullptr || s->state == QUON_UTP_CLOSED || s->state == QUON_UTP_ERROR) {
    if (s == nullptr) {
      quon_platform_log("write_to_utp: no utp_sock \u2014 transport gone, closing (luid=%02x%02x)", connection->luid[0],
                        connection->luid[1]);
    } else {
      quon_platform_log("write_to_utp: socket dead (luid=%02x%02x)", connection->luid[0], connection->luid[1]);
    }
    connection->send = nullptr;
    return -1;
  }
  long n = quon_utp_write(s, bytes, length);
  if (n < 0) {
    quon_platform_log("write_to_utp: socket dead (luid=%02x%02x)", connection->luid[0], connection->luid[1]);
    connection->send = nullptr;
    return -1;
  }
  if (static_cast<std::size_t>(n) < length) connection->would_block = 1;
  return n;
}

}  // namespace quon

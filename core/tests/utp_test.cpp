// Reliable streams over ICE paths: the pool of 32 records, ordered bytes
// both ways, closing, and the send function of a connection over a stream.
#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstring>
#include <string>

#include "core/links/connection.h"
#include "core/core.h"
#include "core/peers/handshake.h"
#include "core/peers/pool.h"
#include "core/tests/ice_fixture.h"

namespace quon::testing {
namespace {

constexpr std::size_t kMiB = 1024 * 1024;

std::string pattern(std::size_t size, std::uint8_t seed) {
  std::string bytes(size, '\0');
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 7 + seed + i / 251) & 0xFF);
  return bytes;
}

std::string address_of(const quon_utp_socket_t* s) {
  sockaddr_in addr{};
  std::memcpy(&addr, s->remote_address, sizeof addr);
  char ip[INET_ADDRSTRLEN];
  ::inet_ntop(AF_INET, &addr.sin_addr, ip, sizeof ip);
  return std::string(ip) + ":" + std::to_string(ntohs(addr.sin_port));
}

// One end of a stream: what it must send, how far it got, what arrived.
struct End {
  std::string out;
  std::size_t sent = 0;
  std::string in;
  bool connected = false;
  bool ended = false;
  int errors = 0;
  quon_connection_t* connection = nullptr;  // when set, writes go through it
  quon_utp_socket_t* socket = nullptr;

  void pump() {
    while (sent < out.size()) {
      const auto* p = reinterpret_cast<const std::uint8_t*>(out.data()) + sent;
      std::size_t left = out.size() - sent;
      long n;
      if (connection != nullptr) {
        if (connection->would_block) return;
        n = connection->send(connection, p, left);
      } else {
        n = quon_utp_write(socket, p, left);
      }
      if (n <= 0) return;
      sent += static_cast<std::size_t>(n);
    }
  }
};

End* end_of(void* user) { return static_cast<End*>(user); }

void on_connected(quon_core_t*, quon_utp_socket_t*, void* user) {
  end_of(user)->connected = true;
  end_of(user)->pump();
}
void on_read(quon_core_t*, quon_utp_socket_t*, const std::uint8_t* bytes, std::size_t length, void* user) {
  end_of(user)->in.append(reinterpret_cast<const char*>(bytes), length);
}
void on_writable(quon_core_t*, quon_utp_socket_t*, void* user) {
  End* e = end_of(user);
  if (e->connection != nullptr) e->connection->would_block = 0;
  e->pump();
}
void on_error(quon_core_t*, quon_utp_socket_t*, int, void* user) { ++end_of(user)->errors; }
void on_close(quon_core_t*, quon_utp_socket_t* socket, void* user) {
  end_of(user)->ended = true;
  quon_utp_close(socket);
}

void watch(quon_utp_socket_t* socket, End* e) {
  e->socket = socket;
  quon_utp_set_callbacks(socket, on_connected, on_read, on_writable, on_error, on_close, e);
}

using UtpStreams = IceTest;

TEST_F(UtpStreams, CarryAMebibyteEachWayInOrderOverTheIcePath) {
  connect_pair();
  End opener, acceptor;
  opener.out = pattern(kMiB, 1);
  acceptor.out = pattern(kMiB, 2);
  // The opening side writes as a core-to-core connection does.
  quon_connection_t* c = &core->connections[0];
  c->state = QUON_CONNECTION_CONNECTED;
  c->luid[0] = 0xA1;
  c->send = write_to_utp;
  opener.connection = c;

  quon_utp_socket_t* sa = quon_utp_connect_via_ice(core, a);
  ASSERT_NE(sa, nullptr);
  c->send_arg = sa;
  watch(sa, &opener);
  EXPECT_EQ(sa->state, QUON_UTP_CONNECTING);
  EXPECT_EQ(address_of(sa), "127.0.0.1:10000");
  quon_utp_socket_t* sb = nullptr;
  log_a.on_recv = [&](const char* data, std::size_t n) {
    quon_utp_feed_ice_data(core, sa, reinterpret_cast<const std::uint8_t*>(data), n);
  };
  log_b.on_recv = [&](const char* data, std::size_t n) {
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(data);
    if (sb != nullptr) {
      quon_utp_feed_ice_data(core, sb, bytes, n);
      return;
    }
    sb = quon_utp_feed_ice_incoming(core, b, bytes, n);
    if (sb == nullptr) return;
    watch(sb, &acceptor);
    acceptor.pump();
  };

  ASSERT_TRUE(drive([&] {
    return opener.in.size() == kMiB && acceptor.in.size() == kMiB;
  }, 60000)) << "opener got " << opener.in.size() << ", acceptor got " << acceptor.in.size() << "\n"
             << captured_log();
  EXPECT_TRUE(opener.connected);
  EXPECT_EQ(sb->state, QUON_UTP_CONNECTED);
  EXPECT_EQ(address_of(sb), "127.0.1." + std::to_string(b->index) + ":" + std::to_string(20000 + b->index));
  EXPECT_TRUE(opener.in == acceptor.out);
  EXPECT_TRUE(acceptor.in == opener.out);
  EXPECT_EQ(sa->bytes_sent, kMiB);
  EXPECT_EQ(sa->bytes_recv, kMiB);
  EXPECT_EQ(sb->bytes_sent, kMiB);
  EXPECT_EQ(sb->bytes_recv, kMiB);
  EXPECT_EQ(log_a.off_thread + log_b.off_thread, 0);

  // The opener ends the stream; the acceptor sees the end and ends its
  // side too; both records go, and the connection loses its transport.
  clear_log();
  quon_utp_close(sa);
  EXPECT_EQ(sa->state, QUON_UTP_CLOSING);
  EXPECT_EQ(quon_utp_write(sa, reinterpret_cast<const std::uint8_t*>("x"), 1), -1);
  ASSERT_TRUE(drive([&] { return !sa->in_use && !sb->in_use; })) << captured_log();
  EXPECT_TRUE(acceptor.ended);
  EXPECT_EQ(opener.errors + acceptor.errors, 0);
  EXPECT_EQ(c->send_arg, nullptr);
  EXPECT_NE(captured_log().find("uTP: freeing socket "), std::string::npos) << captured_log();
  EXPECT_NE(captured_log().find(" still owned by CONNECTED connection 0 (luid=a100 ruid=0000, upgraded=1)"),
            std::string::npos)
      << captured_log();
  clear_log();
  EXPECT_EQ(write_to_utp(c, reinterpret_cast<const std::uint8_t*>("x"), 1), -1);
  EXPECT_EQ(c->send, nullptr);
  EXPECT_EQ(captured_log(), "write_to_utp: no utp_sock \u2014 transport gone, closing (luid=a100)\n");
  c->state = QUON_CONNECTION_FREE;
}

TEST_F(UtpStreams, TheThirtyThirdStreamIsRefused) {
  // An agent without a path: the streams' segments go nowhere.
  quon_ice_agent_t* agent = quon_ice_create_agent(core, nullptr, nullptr, true);
  ASSERT_NE(agent, nullptr);
  quon_utp_socket_t* streams[kQuonUtpSlots];
  for (int i = 0; i < kQuonUtpSlots; ++i) {
    streams[i] = quon_utp_connect_via_ice(core, agent);
    ASSERT_NE(streams[i], nullptr) << i;
    EXPECT_EQ(streams[i]->index, i);
    EXPECT_EQ(streams[i]->state, QUON_UTP_CONNECTING);
  }
  EXPECT_EQ(address_of(streams[3]), "127.0.0.4:10003");
  clear_log();
  EXPECT_EQ(quon_utp_connect_via_ice(core, agent), nullptr);
  EXPECT_EQ(captured_log(), "uTP: No free sockets in pool\n");

  // Not connected yet: nothing is written.
  EXPECT_EQ(quon_utp_write(streams[0], reinterpret_cast<const std::uint8_t*>("x"), 1), -1);
  // A second close asks nothing more of the stream.
  core->seconds = 5;
  quon_utp_close(streams[1]);
  core->seconds = 7;
  quon_utp_close(streams[1]);
  EXPECT_EQ(streams[1]->state, QUON_UTP_CLOSING);
  EXPECT_EQ(streams[1]->close_requested_at, 5u);

  // Closing by agent leaves no stream pointing at the agent or its owner.
  End owner;
  watch(streams[2], &owner);
  quon_utp_close_by_agent(core, agent);
  for (quon_utp_socket_t* s : streams) {
    EXPECT_EQ(s->ice_agent, nullptr);
    EXPECT_EQ(s->user, nullptr);
    EXPECT_EQ(s->close_requested, 1);
  }
  // Streams that cannot end cleanly are dropped after the close limit.
  core->seconds = 7 + kQuonUtpCloseLimit;
  quon_utp_periodic(core);
  for (quon_utp_socket_t* s : streams) {
    EXPECT_EQ(s->in_use, 0);
    EXPECT_EQ(s->state, QUON_UTP_CLOSED);
  }
  clear_log();
  quon_utp_close(streams[4]);
  EXPECT_NE(captured_log().find(" \u2014 dangling reference, ignoring\n"), std::string::npos) << captured_log();
  EXPECT_EQ(captured_log().rfind("uTP: close on non-pool/freed socket ", 0), 0u) << captured_log();
  EXPECT_NE(quon_utp_connect_via_ice(core, agent), nullptr);
}

TEST_F(UtpStreams, ADatagramThatOpensNoStreamLeavesNothingBehind) {
  quon_ice_agent_t* agent = quon_ice_create_agent(core, nullptr, nullptr, false);
  ASSERT_NE(agent, nullptr);
  const std::string not_opening[] = {"", "hello", std::string(24, '\0'), std::string(40, '\x01')};
  for (const std::string& d : not_opening) {
    EXPECT_EQ(quon_utp_feed_ice_incoming(core, agent, reinterpret_cast<const std::uint8_t*>(d.data()), d.size()),
              nullptr);
  }
  for (const quon_utp_socket_t& s : core->utp) EXPECT_EQ(s.in_use, 0);
  EXPECT_FALSE(quon_utp_is_pool_socket(&core->utp[0]));
  EXPECT_FALSE(quon_utp_is_pool_socket(nullptr));
}

// A stream that arrives without an ICE agent waiting for it (a direct one)
// becomes an incoming connection of the pool, which waits for the peer's
// opener; its bytes reach that connection and its end ends it. With the
// pool full it is refused.
TEST_F(UtpStreams, ADirectStreamBecomesAnIncomingConnection) {
  quon_utp_set_accept_callback(core, quon_connections_accept_direct_utp, nullptr);
  connect_pair();
  // The opener's first segment, fed as though no agent waited for it.
  std::string syn;
  log_b.on_recv = [&](const char* data, std::size_t n) {
    if (syn.empty()) syn.assign(data, n);
  };
  ASSERT_NE(quon_utp_connect_via_ice(core, a), nullptr);
  ASSERT_TRUE(drive([&] { return !syn.empty(); })) << captured_log();
  log_b.on_recv = nullptr;
  const auto* segment = reinterpret_cast<const std::uint8_t*>(syn.data());

  clear_log();
  quon_utp_socket_t* stream = quon_utp_feed_ice_incoming(core, nullptr, segment, syn.size());
  ASSERT_NE(stream, nullptr);
  EXPECT_NE(captured_log().find("uTP: accepting incoming direct (non-ICE) Quon connection from 127.0.1.0:20000\n"),
            std::string::npos)
      << captured_log();
  quon_connection_t* c = nullptr;
  for (quon_connection_t& k : core->connections) {
    if (k.state != QUON_CONNECTION_FREE) c = &k;
  }
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->transport, QUON_TRANSPORT_UTP);
  EXPECT_EQ(c->accepted, 1);
  EXPECT_EQ(c->send_arg, stream);
  EXPECT_EQ(c->send, write_to_utp);
  EXPECT_EQ(c->port, 20000);
  EXPECT_EQ(c->transport_state, QUON_TRANSPORT_STATE_OPENER);
  EXPECT_EQ(std::memcmp(c->luid, std::string(32, '\0').data(), 32), 0);
  // The stream's bytes are the connection's: a first byte of an opener
  // waits for the rest.
  const std::uint8_t half[] = {'Q'};
  stream->on_read(core, stream, half, sizeof half, stream->user);
  EXPECT_EQ(c->bytes_in, 1u);
  EXPECT_EQ(c->state, QUON_CONNECTION_MAKING);
  // Its end ends the connection, and the entry lets go of the stream.
  stream->on_close(core, stream, stream->user);
  EXPECT_EQ(c->state, QUON_CONNECTION_FREE);
  EXPECT_EQ(stream->user, nullptr);
  EXPECT_EQ(stream->close_requested, 1);

  // A full pool refuses the next one.
  for (quon_connection_t& k : core->connections) k.state = QUON_CONNECTION_MAKING;
  clear_log();
  quon_utp_feed_ice_incoming(core, nullptr, segment, syn.size());
  EXPECT_NE(captured_log().find("uTP: No free connection slots, rejecting\n"), std::string::npos) << captured_log();
  for (const quon_utp_socket_t& r : core->utp) {
    if (r.in_use && r.ice_agent == nullptr) {
      EXPECT_EQ(r.close_requested, 1) << "an accepted stream left open";
    }
  }
  for (quon_connection_t& k : core->connections) k.state = QUON_CONNECTION_FREE;
}

TEST(UtpInit, OnceOnly) {
  install_test_hooks();
  quon_core_t* core = static_cast<quon_core_t*>(std::calloc(1, sizeof(quon_core_t)));
  ASSERT_EQ(quon_utp_init(core), 0);
  clear_log();
  EXPECT_EQ(quon_utp_init(core), -1);
  EXPECT_EQ(captured_log(), "uTP already initialized\n");
  quon_utp_free(core);
  std::free(core);
}

}  // namespace
}  // namespace quon::testing

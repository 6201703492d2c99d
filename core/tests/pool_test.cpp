// The connection pool on the core's seconds counter: claiming, the
// liveliness timing, the choice between duplicate connections, and the
// maintenance decisions, with the transport and the protocol's send
// recorded instead of used.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "core/state/apps_db.h"
#include "core/links/connection.h"
#include "core/discovery/dht_presence.h"
#include "core/peers/handshake.h"
#include "core/state/identity.h"
#include "core/peers/pool.h"
#include "core/links/network.h"
#include "core/tests/app_fixture.h"
#include "core/tests/connection_double.h"
#include "core/tests/ops_fixture.h"

namespace quon {
namespace {

using testing::captured_log;

class PoolTest : public testing::AppTest {
 protected:
  void SetUp() override {
    AppTest::SetUp();
    quon_connections_init(core);
    core->net.context = this;
    core->net.send_message = [](quon_core_t* c, quon_connection_t* k, const std::uint8_t* b, std::size_t n) {
      auto* self = static_cast<PoolTest*>(c->net.context);
      self->sent.push_back({static_cast<int>(k - c->connections), std::vector<std::uint8_t>(b, b + n)});
      return self->send_result;
    };
    core->net.open_connection = [](quon_core_t* c, quon_connection_t* k, const std::uint8_t ip[4],
                                   std::uint16_t port, int) {
      char a[32];
      std::snprintf(a, sizeof a, "%u.%u.%u.%u:%u", ip[0], ip[1], ip[2], ip[3], port);
      static_cast<PoolTest*>(c->net.context)->opened.push_back({static_cast<int>(k - c->connections), a});
      return 0;
    };
    testing::add_keyed_identity_to(core, 0xA1, "Alice", 0xA1, true);
    testing::add_keyed_identity_to(core, 0xB2, "Bob", 0xB2, false);
    std::memset(alice, 0xA1, 32);
    std::memset(bob, 0xB2, 32);
    std::memset(side.host_id, 0x40, 32);
  }

  // An entry as a finished handshake leaves it, before the duplicate check.
  quon_connection_t* handshaken(std::uint8_t rhid_fill, int transport, bool relay, bool outgoing) {
    quon_connection_t* c = quon_connection_init(core, alice, bob);
    EXPECT_NE(c, nullptr);
    std::memset(c->rhid, rhid_fill, 32);
    c->transport = static_cast<std::uint8_t>(transport);
    c->via_relay = relay ? 1 : 0;
    c->outgoing = outgoing ? 1 : 0;
    c->protocol_state = kQuonProtocolRunning;
    return c;
  }

  void tick_to(std::uint32_t second) {
    while (core->seconds < second) {
      ++core->seconds;
      check_connection_liveliness(core);
    }
  }

  struct Sent {
    int cid;
    std::vector<std::uint8_t> bytes;
  };
  std::vector<Sent> sent;
  int send_result = 0;
  struct Opened {
    int cid;
    std::string address;
  };
  std::vector<Opened> opened;
  std::uint8_t alice[32];
  std::uint8_t bob[32];
};

TEST_F(PoolTest, ClaimsEveryEntryOnceThenRefuses) {
  for (int i = 0; i < kQuonConnections; ++i) {
    quon_connection_t* c = quon_connection_init(core, alice, bob);
    ASSERT_NE(c, nullptr) << i;
    EXPECT_EQ(c->id, i + 1);
    EXPECT_EQ(c->state, QUON_CONNECTION_MAKING);
    EXPECT_EQ(c->core, core);
  }
  testing::clear_log();
  EXPECT_EQ(quon_connection_init(core, alice, bob), nullptr);
  EXPECT_EQ(captured_log(), "No vacant quon context found\n");
  // A released entry is claimed again, its ring memory given back.
  quon_connection_t* first = &core->connections[0];
  std::uint8_t byte = 1;
  ASSERT_EQ(quon_core_feed(core, first, &byte, 1), 0);
  EXPECT_NE(first->rx.data, nullptr);
  quon_close_connection(core, first);
  EXPECT_EQ(first->state, QUON_CONNECTION_FREE);
  EXPECT_EQ(first->rx.data, nullptr);
  EXPECT_EQ(quon_connection_init(core, alice, bob), first);
  EXPECT_EQ(first->rx.capacity, 0u);
  EXPECT_EQ(first->id, kQuonConnections + 1);
}

TEST_F(PoolTest, SilentPeerIsPingedOnceThenDropped) {
  quon_connection_t* c = handshaken(0x50, QUON_TRANSPORT_TCP, false, true);
  ASSERT_TRUE(quon_connection_established(core, c));
  tick_to(10);
  EXPECT_TRUE(sent.empty());
  tick_to(11);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(testing::to_hex(sent[0].bytes), "bf6470696e67f5ff");
  EXPECT_EQ(c->last_ping, 11u);
  tick_to(40);
  EXPECT_EQ(sent.size(), 1u);
  EXPECT_EQ(c->state, QUON_CONNECTION_CONNECTED);
  testing::clear_log();
  tick_to(41);
  EXPECT_EQ(c->state, QUON_CONNECTION_FREE);
  EXPECT_NE(captured_log().find("Connection lost: ping timeout (eagain=0, out buffer pending=0)"), std::string::npos)
      << captured_log();
}

TEST_F(PoolTest, InputKeepsAConnectionAndRenewsThePing) {
  quon_connection_t* c = handshaken(0x50, QUON_TRANSPORT_TCP, false, true);
  ASSERT_TRUE(quon_connection_established(core, c));
  tick_to(11);
  ASSERT_EQ(sent.size(), 1u);
  tick_to(30);
  std::uint8_t pong[1] = {0};
  ASSERT_EQ(quon_core_feed(core, c, pong, 1), 0);
  EXPECT_EQ(c->last_input, 30u);
  tick_to(40);
  EXPECT_EQ(sent.size(), 1u);
  tick_to(41);
  EXPECT_EQ(sent.size(), 2u);  // 11 seconds of silence again
  tick_to(70);
  EXPECT_EQ(c->state, QUON_CONNECTION_CONNECTED);
  tick_to(71);
  EXPECT_EQ(c->state, QUON_CONNECTION_FREE);
}

TEST_F(PoolTest, StuckSetupAndStalledWritesAreClosed) {
  quon_connection_t* making = quon_connection_init(core, alice, bob);
  making->ipv4[0] = 127;
  making->ipv4[3] = 1;
  making->port = 37009;
  quon_connection_t* stalled = handshaken(0x51, QUON_TRANSPORT_TCP, false, true);
  ASSERT_TRUE(quon_connection_established(core, stalled));
  stalled->out_data = static_cast<std::uint8_t*>(std::malloc(8));
  stalled->out_length = 8;
  tick_to(40);
  EXPECT_EQ(making->state, QUON_CONNECTION_MAKING);
  EXPECT_EQ(stalled->state, QUON_CONNECTION_CONNECTED);
  testing::clear_log();
  tick_to(41);
  EXPECT_EQ(making->state, QUON_CONNECTION_FREE);
  EXPECT_EQ(stalled->state, QUON_CONNECTION_FREE);
  EXPECT_TRUE(sent.empty());  // no ping while output is pending
  EXPECT_NE(captured_log().find("Connection setup timeout (IN_MAKING 40s). Closing connection 0 (luid: a1 a1, ruid: "
                                "b2 b2, transport=tcp, via_relay=0, outgoing=0, remote=127.0.0.1:37009)"),
            std::string::npos)
      << captured_log();
  EXPECT_NE(captured_log().find("Connection lost: write stalled, no input for 40s, closing connection 1"),
            std::string::npos);
}

TEST_F(PoolTest, DuplicatesKeepTheBetterConnection) {
  enum Kind { kRelay, kUtp, kTcp };
  struct Case {
    const char* name;
    Kind old_kind;
    bool old_outgoing;
    Kind new_kind;
    bool new_outgoing;
    std::uint8_t remote_host;  // this host is 0x40
    bool new_survives;
  } cases[] = {
      {"tcp_replaces_relay", kRelay, true, kTcp, false, 0x50, true},
      {"tcp_replaces_utp", kUtp, true, kTcp, true, 0x50, true},
      {"utp_yields_to_tcp", kTcp, false, kUtp, true, 0x50, false},
      {"same_rank_same_direction_newer_closed", kTcp, true, kTcp, true, 0x50, false},
      {"smaller_host_keeps_its_outgoing", kTcp, false, kTcp, true, 0x50, true},
      {"smaller_host_drops_incoming", kTcp, true, kTcp, false, 0x50, false},
      {"greater_host_keeps_incoming", kTcp, true, kTcp, false, 0x30, true},
      {"greater_host_drops_its_outgoing", kTcp, false, kTcp, true, 0x30, false},
  };
  for (const Case& k : cases) {
    auto make = [&](Kind kind, bool outgoing) {
      return handshaken(k.remote_host, kind == kUtp ? QUON_TRANSPORT_UTP : QUON_TRANSPORT_TCP, kind == kRelay,
                        outgoing);
    };
    quon_connection_t* old_one = make(k.old_kind, k.old_outgoing);
    ASSERT_TRUE(quon_connection_established(core, old_one)) << k.name;
    quon_connection_t* new_one = make(k.new_kind, k.new_outgoing);
    EXPECT_EQ(quon_connection_established(core, new_one), k.new_survives) << k.name;
    quon_connection_t* survivor = k.new_survives ? new_one : old_one;
    quon_connection_t* loser = k.new_survives ? old_one : new_one;
    // The loser stays to be read, but nothing new goes on it; the host
    // that accepted the survivor is the one that closes it.
    EXPECT_EQ(survivor->superseded, QUON_SUPERSEDED_NO) << k.name;
    EXPECT_EQ(loser->state, QUON_CONNECTION_CONNECTED) << k.name;
    EXPECT_EQ(loser->superseded,
              survivor->outgoing ? QUON_SUPERSEDED_REMOTE_CLOSES : QUON_SUPERSEDED_CLOSE_WHEN_SILENT)
        << k.name;
    loser->last_input = 1;  // the later input would otherwise pick it
    EXPECT_EQ(quon_core_lookup_connected_ctx_by_luid_ruid_rhid(core, alice, bob, survivor->rhid), survivor) << k.name;
    quon_connections_close_all(core);
  }
}

// Two hosts that dial each other at once both announce the first
// connection that is through; the second may be through at one host while
// the other still makes it. Closed at once by the first host, the loser
// would leave the second host without a connection for that moment: its
// apps would hear the peer go offline and come back, failing every call
// waiting on it, and what it had sent on the loser would be lost.
class DuplicateHandover : public PoolTest {
 protected:
  void SetUp() override {
    PoolTest::SetUp();
    app = admitted_app(1, "dash", 0, testing::Ask{{"ostrel"}, true, true});
  }
  // The first connection, through at both hosts, over which this host's
  // app heard of the remote app.
  quon_connection_t* announced(std::uint8_t remote_host, bool outgoing) {
    quon_connection_t* c = handshaken(remote_host, QUON_TRANSPORT_TCP, false, outgoing);
    EXPECT_TRUE(quon_connection_established(core, c));
    auto* ra = static_cast<quon_remote_app_t*>(std::calloc(1, sizeof(quon_remote_app_t)));
    std::strcpy(ra->protocol, "ostrel");
    std::memset(ra->rsid, 0x77, 32);
    c->remote_apps = ra;
    side.take(app.id);
    return c;
  }
  // Peer events the app heard with online false.
  int offline_events() {
    int n = 0;
    for (const testing::cb::Value& m : side.take(app.id)) {
      if (testing::diag(m).find("\"online\": false") != std::string::npos) ++n;
    }
    return n;
  }
  quon_connection_t* picked(const quon_connection_t* c) {
    return quon_core_lookup_connected_ctx_by_luid_ruid_rhid(core, alice, bob, c->rhid);
  }

  testing::FakeApp app;
};

TEST_F(DuplicateHandover, TheHostThatOpenedTheSurvivorLeavesTheLoserToThePeer) {
  // This host (0x40) has the smaller id: its own dial survives.
  quon_connection_t* loser = announced(0x50, false);
  quon_connection_t* survivor = handshaken(0x50, QUON_TRANSPORT_TCP, false, true);
  ASSERT_TRUE(quon_connection_established(core, survivor));
  EXPECT_EQ(picked(survivor), survivor);
  // The peer makes the survivor only after this host: the loser is still
  // read meanwhile, however long that takes.
  tick_to(9);
  EXPECT_EQ(loser->state, QUON_CONNECTION_CONNECTED);
  EXPECT_EQ(picked(survivor), survivor);
  // The peer closes it once it has the survivor too.
  quon_core_signal_tcp_event(core, loser, QUON_TCP_DISCONNECTED);
  EXPECT_EQ(loser->state, QUON_CONNECTION_FREE);
  EXPECT_EQ(offline_events(), 0);
  EXPECT_EQ(picked(survivor), survivor);
}

TEST_F(DuplicateHandover, TheHostThatAcceptedTheSurvivorClosesTheLoserOnceSilent) {
  // The peer (0x30) has the smaller id: its dial, accepted here, survives.
  quon_connection_t* loser = announced(0x30, true);
  quon_connection_t* survivor = handshaken(0x30, QUON_TRANSPORT_TCP, false, false);
  ASSERT_TRUE(quon_connection_established(core, survivor));
  EXPECT_EQ(picked(survivor), survivor);
  // What the peer sent before it switched still arrives on the loser.
  std::uint8_t byte = 0;
  for (std::uint32_t second = 1; second <= 3; ++second) {
    tick_to(second);
    ASSERT_EQ(quon_core_feed(core, loser, &byte, 1), 0);
  }
  tick_to(3 + kQuonSupersededSilence);
  EXPECT_EQ(loser->state, QUON_CONNECTION_CONNECTED);
  testing::clear_log();
  tick_to(3 + kQuonSupersededSilence + 1);
  EXPECT_EQ(loser->state, QUON_CONNECTION_FREE);
  EXPECT_EQ(captured_log(), "Closing connection 0: a duplicate, silent since the other one took over\n");
  EXPECT_EQ(offline_events(), 0);
  EXPECT_EQ(survivor->state, QUON_CONNECTION_CONNECTED);
}

TEST_F(DuplicateHandover, APeerThatKeepsTalkingOnTheLoserIsCutOffAtThePingInterval) {
  quon_connection_t* loser = announced(0x30, true);
  quon_connection_t* survivor = handshaken(0x30, QUON_TRANSPORT_TCP, false, false);
  ASSERT_TRUE(quon_connection_established(core, survivor));
  std::uint8_t byte = 0;
  for (std::uint32_t second = 1; second <= kQuonPingAfter; ++second) {
    tick_to(second);
    ASSERT_EQ(quon_core_feed(core, loser, &byte, 1), 0);
  }
  EXPECT_EQ(loser->state, QUON_CONNECTION_CONNECTED);
  tick_to(kQuonPingAfter + 1);
  EXPECT_EQ(loser->state, QUON_CONNECTION_FREE);
  EXPECT_EQ(offline_events(), 0);
}

TEST_F(DuplicateHandover, TheLoserCarriesOnWhenTheSurvivorGoesFirst) {
  quon_connection_t* loser = announced(0x30, true);
  quon_connection_t* survivor = handshaken(0x30, QUON_TRANSPORT_TCP, false, false);
  ASSERT_TRUE(quon_connection_established(core, survivor));
  quon_close_connection(core, survivor);
  EXPECT_EQ(offline_events(), 0);
  EXPECT_EQ(loser->superseded, QUON_SUPERSEDED_NO);
  EXPECT_EQ(picked(loser), loser);
  tick_to(kQuonPingAfter + 1);
  EXPECT_EQ(loser->state, QUON_CONNECTION_CONNECTED);
  // Its own end is the peer's going offline.
  quon_close_connection(core, loser);
  EXPECT_EQ(offline_events(), 1);
}

TEST_F(PoolTest, MaintenanceReachesContactsOwnDevicesAndNearbyHosts) {
  ASSERT_EQ(quon_identity_add_contact(core, alice, bob), 1);
  // Bob has no hosts: only his LAN announcement can be dialled.
  quon_nearby_entry_t seen{};
  seen.kind = QUON_NEARBY_LOCAL;
  std::memcpy(seen.uid, bob, 32);
  std::memset(seen.host_id, 0x55, 32);
  std::uint8_t lan[4] = {192, 0, 2, 7};
  std::memcpy(seen.ipv4, lan, 4);
  seen.port = 37009;
  quon_nearby_add(core, &seen);
  // Alice's other device, and this one, which is never dialled.
  quon_host_t other{};
  std::memset(other.host_id, 0x66, 32);
  std::snprintf(other.transports[0], sizeof other.transports[0], "relay://198.51.100.1:9000");
  std::snprintf(other.transports[1], sizeof other.transports[1], "quon://198.51.100.2:4000");
  other.num_transports = 2;
  ASSERT_EQ(quon_identity_add_host(core, alice, &other), 0);
  quon_host_t self{};
  std::memset(self.host_id, 0x40, 32);
  std::snprintf(self.transports[0], sizeof self.transports[0], "quon://127.0.0.1:1");
  self.num_transports = 1;
  ASSERT_EQ(quon_identity_add_host(core, alice, &self), 0);

  quon_connections_check(core);
  ASSERT_EQ(opened.size(), 2u);
  // The direct transport comes before the relay.
  EXPECT_EQ(opened[0].address, "198.51.100.2:4000");
  EXPECT_EQ(testing::to_hex(core->connections[opened[0].cid].rhid, 32), std::string(64, '6'));
  EXPECT_EQ(opened[1].address, "192.0.2.7:37009");
  EXPECT_EQ(testing::to_hex(core->connections[opened[1].cid].ruid, 32), testing::to_hex(bob, 32));
  // A second pass finds both under way.
  quon_connections_check(core);
  EXPECT_EQ(opened.size(), 2u);
}

TEST_F(PoolTest, EagerPinForAnyHostUsesOnlyTheNearbyTable) {
  std::uint8_t any[32] = {};
  connect_pinned_peer(core, alice, bob, any, QUON_PIN_EAGER);
  EXPECT_TRUE(opened.empty());
  quon_nearby_entry_t seen{};
  seen.kind = QUON_NEARBY_LOCAL;
  std::memcpy(seen.uid, bob, 32);
  std::memset(seen.host_id, 0x55, 32);
  seen.ipv4[0] = 10;
  seen.ipv4[3] = 9;
  seen.port = 37009;
  quon_nearby_add(core, &seen);
  connect_pinned_peer(core, alice, bob, any, QUON_PIN_EAGER);
  ASSERT_EQ(opened.size(), 1u);
  EXPECT_EQ(opened[0].address, "10.0.0.9:37009");
}

TEST_F(PoolTest, PresenceAddsRelayHostsOfOthers) {
  quon_presence_host_t found[3] = {};
  std::memset(found[0].host_id, 0x77, 32);
  std::snprintf(found[0].relay_host, sizeof found[0].relay_host, "203.0.113.5");
  found[0].relay_port = 7000;
  std::memset(found[1].host_id, 0x40, 32);  // this host
  std::snprintf(found[1].relay_host, sizeof found[1].relay_host, "203.0.113.6");
  found[1].relay_port = 7000;
  std::memset(found[2].host_id, 0x78, 32);  // no relay port
  std::snprintf(found[2].relay_host, sizeof found[2].relay_host, "203.0.113.7");
  dht_presence_found(core, bob, found, 3);
  const quon_host_t* h = quon_identity_get_hosts(core, bob);
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(std::string(h->transports[0]), "relay://203.0.113.5:7000");
  EXPECT_EQ(std::string(h->role), "dht");
  EXPECT_EQ(h->next, nullptr);
}

// ---- strangers on the node port ------------------------------------------------

// A loopback listener standing in for the node port: each stranger connects
// from its own address and the accepted end goes to the pool as the loop
// would hand it over.
class NodePortTest : public PoolTest {
 protected:
  void SetUp() override {
    PoolTest::SetUp();
    listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(listener, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(::listen(listener, 256), 0);
    socklen_t n = sizeof addr;
    ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &n), 0);
    port = addr.sin_port;
  }
  void TearDown() override {
    for (quon_connection_t& c : core->connections) quon_close_connection(core, &c);
    for (int fd : clients) ::close(fd);
    ::close(listener);
    PoolTest::TearDown();
  }

  // Connects from 127.0.0.<last> (127.<b>.<c>.<last> with `net`) and hands
  // the accepted end to the pool; the client's descriptor.
  int knock(std::uint8_t last, std::uint8_t net_b = 0, std::uint8_t net_c = 0) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    EXPECT_GE(fd, 0);
    clients.push_back(fd);
    sockaddr_in from{};
    from.sin_family = AF_INET;
    const std::uint8_t ip[4] = {127, net_b, net_c, last};
    std::memcpy(&from.sin_addr.s_addr, ip, 4);
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from), 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = port;
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
    int accepted = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    EXPECT_GE(accepted, 0);
    core->net.accept_connection(core, accepted);
    return fd;
  }
  // Whether the core closed its end: waits for the end of the stream.
  static bool closed_by_core(int fd) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 120000) != 1) return false;
    char byte;
    return ::recv(fd, &byte, 1, 0) == 0;
  }
  int unfinished_from(std::uint8_t last) {
    int n = 0;
    for (const quon_connection_t& c : core->connections) {
      n += c.state == QUON_CONNECTION_MAKING && c.ipv4[0] == 127 && c.ipv4[1] == 0 && c.ipv4[3] == last;
    }
    return n;
  }

  int listener = -1;
  std::uint16_t port = 0;
  std::vector<int> clients;
};

// Strangers at 127.0.0.2 trickle a byte a second: they hold only their few
// entries, the genuine peer at 127.0.0.3 is let in, and the strangers'
// entries come back at the handshake deadline although bytes kept coming.
TEST_F(NodePortTest, AStrangerHoldsAFewUnfinishedEntriesAndOnlyUntilTheDeadline) {
  for (int i = 0; i < kQuonUnfinishedPerAddress; ++i) knock(2);
  EXPECT_EQ(unfinished_from(2), kQuonUnfinishedPerAddress);
  int refused = knock(2);
  EXPECT_TRUE(closed_by_core(refused));
  EXPECT_NE(captured_log().find("Too many unfinished connections from 127.0.0.2, refusing one"), std::string::npos);
  EXPECT_EQ(unfinished_from(2), kQuonUnfinishedPerAddress);
  knock(3);
  EXPECT_EQ(unfinished_from(3), 1);

  std::uint8_t byte = 'Q';
  while (core->seconds < kQuonHandshakeDeadline + 1) {
    for (quon_connection_t& c : core->connections) {
      if (c.state == QUON_CONNECTION_MAKING && c.ipv4[3] == 2) {
        ASSERT_EQ(quon_core_feed(core, &c, &byte, 1), 0);
      }
    }
    ASSERT_EQ(unfinished_from(2), kQuonUnfinishedPerAddress) << core->seconds;
    tick_to(core->seconds + 1);
  }
  EXPECT_EQ(unfinished_from(2), 0);
  EXPECT_NE(captured_log().find("Handshake deadline (10s) passed. Closing connection 0 (remote=127.0.0.2:"),
            std::string::npos)
      << captured_log();
  knock(2);
  EXPECT_EQ(unfinished_from(2), 1);
}

// Strangers from many addresses take at most the pool less its reserve:
// the next one is refused while this core still gets entries of its own.
TEST_F(NodePortTest, StrangersFromManyAddressesLeaveThePoolsReserve) {
  const int most = kQuonConnections - kQuonPoolReserved;
  for (int i = 0; i < most; ++i) {
    knock(static_cast<std::uint8_t>(1 + i % kQuonUnfinishedPerAddress), 1, static_cast<std::uint8_t>(i / 4));
  }
  int refused = knock(9, 2, 0);
  EXPECT_TRUE(closed_by_core(refused));
  EXPECT_NE(captured_log().find("Too many unfinished connections, refusing one from 127.2.0.9"), std::string::npos);
  for (int i = 0; i < kQuonPoolReserved; ++i) EXPECT_NE(quon_connection_init(core, alice, bob), nullptr) << i;
}

// A key exchange costs; one address gets a burst, then a few a second, and
// an address without one (not from the network) is not counted.
TEST_F(PoolTest, KeyExchangesAreRationedPerAddress) {
  quon_connection_t stranger{};
  const std::uint8_t at[4] = {127, 0, 0, 2};
  std::memcpy(stranger.ipv4, at, 4);
  quon_connection_t genuine{};
  genuine.ipv4[0] = 127;
  genuine.ipv4[3] = 3;
  for (std::uint32_t i = 0; i < kQuonKeyExchangeBurst; ++i) EXPECT_TRUE(quon_pool_take_key_exchange(core, &stranger));
  EXPECT_FALSE(quon_pool_take_key_exchange(core, &stranger));
  EXPECT_TRUE(quon_pool_take_key_exchange(core, &genuine));
  ++core->seconds;
  for (std::uint32_t i = 0; i < kQuonKeyExchangePerSecond; ++i) EXPECT_TRUE(quon_pool_take_key_exchange(core, &stranger));
  EXPECT_FALSE(quon_pool_take_key_exchange(core, &stranger));
  quon_connection_t local{};
  for (int i = 0; i < 100; ++i) EXPECT_TRUE(quon_pool_take_key_exchange(core, &local));
}

// The resident memory of this process, in bytes.
std::size_t resident_bytes() {
  long pages = 0;
  long resident = 0;
  FILE* f = std::fopen("/proc/self/statm", "r");
  if (f == nullptr) return 0;
  if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
  std::fclose(f);
  return static_cast<std::size_t>(resident) * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
}

// Peers that each park one byte short of the largest frame make the rings
// grow as far as they hold; once they close, or once a ring is empty at the
// once-a-second pass, the memory is back.
TEST_F(PoolTest, ReceiveRingsGrowWithWhatTheyHoldAndAreGivenBackOnClose) {
  constexpr int kPeers = 40;
  const std::vector<std::uint8_t> parked(kQuonConnectionRxSize - 1, 0x5A);
  const std::size_t before = resident_bytes();
  std::vector<quon_connection_t*> peers;
  for (int i = 0; i < kPeers; ++i) {
    quon_connection_t* c = handshaken(static_cast<std::uint8_t>(0x60 + i), QUON_TRANSPORT_TCP, false, false);
    ASSERT_NE(c, nullptr);
    ASSERT_EQ(quon_core_feed(core, c, parked.data(), 1000), 0);
    EXPECT_LE(c->rx.capacity, 64u * 1024) << "a small hold takes a small ring";
    ASSERT_EQ(quon_core_feed(core, c, parked.data(), parked.size() - 1000), 0);
    EXPECT_EQ(ring_buffer_length(&c->rx), kQuonConnectionRxSize - 1);
    peers.push_back(c);
  }
  const std::size_t flooded = resident_bytes();
  EXPECT_GE(flooded, before + kPeers * (kQuonConnectionRxSize / 2));
  for (quon_connection_t* c : peers) quon_close_connection(core, c);
  // A sanitizer build keeps shadow memory for what was mapped (an eighth of
  // it), hence the margin; a ring kept would leave all of it.
  const std::size_t after = resident_bytes();
  EXPECT_LE(after, before + (flooded - before) / 4) << "before " << before << ", flooded " << flooded;
  // A ring emptied after growing large keeps its memory for the frames
  // that follow until the once-a-second pass gives it back.
  quon_connection_t* c = handshaken(0x70, QUON_TRANSPORT_TCP, false, false);
  ASSERT_EQ(quon_core_feed(core, c, parked.data(), parked.size()), 0);
  ASSERT_EQ(ring_buffer_skip(&c->rx, kQuonConnectionRxSize), kQuonConnectionRxSize - 1);
  EXPECT_NE(c->rx.data, nullptr);
  check_connection_liveliness(core);
  EXPECT_EQ(c->rx.data, nullptr);
  EXPECT_EQ(ring_buffer_space(&c->rx), kQuonConnectionRxSize);
}

}  // namespace
}  // namespace quon

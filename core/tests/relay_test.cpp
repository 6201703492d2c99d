// Relay control clients against the test relay on loopback: the bytes of
// the registration and of each session message, session ids that arrive in
// pieces, one relayed connection per announcement, and the time-outs and
// reconnects on the core's seconds counter. The core here is in-process
// and its loop is run pass by pass by the test.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "core/links/connection.h"
#include "core/state/identity.h"
#include "core/loop.h"
#include "core/peers/pool.h"
#include "core/peers/relay.h"
#include "core/links/network.h"
#include "core/tests/connection_double.h"
#include "core/tests/core_process.h"
#include "core/tests/ops_fixture.h"
#include "core/tests/test_relay.h"
#include "core/base/timer.h"

namespace quon {
namespace {

using testing::captured_log;
using testing::TestRelay;
using Bytes = std::vector<std::uint8_t>;
using SteadyClock = std::chrono::steady_clock;

Bytes filled(std::size_t n, std::uint8_t fill) { return Bytes(n, fill); }

Bytes concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

class RelayTest : public testing::CoreTest {
 protected:
  void SetUp() override {
    CoreTest::SetUp();
    quon_event_t stale;
    while (quon_get_next_event(&stale)) {
    }
    std::memset(side.host_id, 0x40, 32);
    quon_connections_init(core);
    quon_core_relay_client_init(core);
    testing::add_keyed_identity_to(core, 0xA1, "Alice", 0xA1, true);
    testing::add_keyed_identity_to(core, 0xB2, "Bob", 0xB2, false);
    std::memset(alice, 0xA1, 32);
  }
  void TearDown() override {
    quon_connections_close_all(core);
    for (int fd : dialers) ::close(fd);
    CoreTest::TearDown();
  }

  // One second of the core: the counter and its timers.
  void tick(int seconds = 1) {
    for (int i = 0; i < seconds; ++i) quon_time_report_periodic(core);
  }

  // One pass of the loop over the relay clients and the pool.
  void pass() {
    static quon_pollset_t set;
    set.count = 0;
    quon_relay_poll_add(core, &set);
    quon_connections_poll_add(core, &set);
    ::poll(set.fds, static_cast<nfds_t>(set.count), 20);
    quon_relay_poll_handle(core, &set);
    quon_connections_poll_handle(core, &set);
    quon_event_t event;
    while (quon_get_next_event(&event)) quon_message_processor_task(core, &event);
  }

  // Runs passes until `done` holds; false at the deadline.
  bool run_until(const std::function<bool()>& done) {
    auto deadline = SteadyClock::now() + std::chrono::seconds(120);
    while (!done()) {
      if (SteadyClock::now() > deadline) return false;
      pass();
    }
    return true;
  }

  // A client of `relay` for Alice, opened on the next tick and run until
  // its request went out.
  quon_relay_client_t* registered(TestRelay& relay, std::size_t registrations = 1) {
    quon_relay_client_t* c = quon_relay_client_add(core, relay.address().c_str(), alice);
    EXPECT_NE(c, nullptr);
    tick();
    EXPECT_TRUE(run_until([&] { return relay.record().registrations.size() >= registrations; }));
    EXPECT_TRUE(run_until([&] { return c->state == QUON_RELAY_READ_SESSION_ID; }));
    return c;
  }

  // A core elsewhere that dials Alice's host through the relay: its opener,
  // as Bob with his signer.
  int dial_through(const TestRelay& relay) {
    int fd = testing::connect_tcp(relay.port());
    EXPECT_GE(fd, 0);
    dialers.push_back(fd);
    std::uint8_t bob[32];
    std::memset(bob, 0xB2, 32);
    Bytes signer_id(32);
    quon_identity_compute_signer_id(quon_identity_find(core, bob)->signers[0].pubkey, signer_id.data());
    Bytes opener = concat({{'Q', '.', 0x12}, filled(32, 0xA1), filled(32, 0x40), filled(32, 0xB2), signer_id});
    EXPECT_EQ(::send(fd, opener.data(), opener.size(), MSG_NOSIGNAL), 131);
    return fd;
  }

  int relayed_entries() const {
    int n = 0;
    for (const quon_connection_t& c : core->connections) n += c.state != QUON_CONNECTION_FREE && c.via_relay;
    return n;
  }

  std::uint8_t alice[32];
  std::vector<int> dialers;
};

TEST_F(RelayTest, RegistersWithExactBytesAndTakesASessionIdInPieces) {
  TestRelay relay(/*hand_out_sessions=*/false);
  quon_relay_client_t* c = registered(relay);
  // "Q." 0x16, Alice's uid, this host's id.
  EXPECT_EQ(relay.record().registrations[0], concat({{'Q', '.', 0x16}, filled(32, 0xA1), filled(32, 0x40)}));

  Bytes id = relay.session_id(0);
  relay.send_control(0, Bytes(id.begin(), id.begin() + 6));
  ASSERT_TRUE(run_until([&] { return ring_buffer_length(&c->rx) == 6; }));
  EXPECT_EQ(c->state, QUON_RELAY_READ_SESSION_ID);

  // The rest of the id, an announcement and a keep-alive in one write.
  relay.send_control(0, concat({Bytes(id.begin() + 6, id.end()), {':', '.'}}));
  ASSERT_TRUE(run_until([&] { return !relay.record().session_messages.empty(); }));
  EXPECT_EQ(c->state, QUON_RELAY_CONNECTED);
  EXPECT_EQ(Bytes(c->session_id, c->session_id + 10), id);
  EXPECT_EQ(relay.record().session_messages[0], concat({{'Q', '.', 0x17}, id}));

  // Alice's record of this host now names the way in through the relay.
  const quon_host_t* host = quon_identity_find_host(core, alice, side.host_id);
  ASSERT_NE(host, nullptr);
  ASSERT_EQ(host->num_transports, 1);
  EXPECT_EQ(std::string(host->transports[0]), "relay://" + relay.address());

  // Nothing waited for that session: the relay closes the stream and the
  // pool lets the entry go. Only the one announcement made a connection.
  ASSERT_TRUE(run_until([&] { return relayed_entries() == 0; }));
  EXPECT_EQ(relay.record().session_messages.size(), 1u);
}

TEST_F(RelayTest, EachAnnouncementBecomesAnIncomingConnection) {
  core->skip_connection_acl = 1;
  TestRelay relay;
  quon_relay_client_t* c = registered(relay);
  ASSERT_TRUE(run_until([&] { return c->state == QUON_RELAY_CONNECTED; }));

  // Two cores dial Alice's host through the relay; each gets its own
  // relayed connection, which answers its opener with the DH reply.
  int first = dial_through(relay);
  int second = dial_through(relay);
  ASSERT_TRUE(run_until([&] { return relay.record().relayed == 2; })) << captured_log();
  Bytes expected = concat({{'Q', '.', 0x17}, relay.session_id(0)});
  EXPECT_EQ(relay.record().session_messages, (std::vector<Bytes>{expected, expected}));
  for (int fd : {first, second}) {
    std::uint8_t reply[418];
    std::size_t got = 0;
    ASSERT_TRUE(run_until([&] {
      long n = ::recv(fd, reply + got, sizeof reply - got, MSG_DONTWAIT);
      if (n > 0) got += static_cast<std::size_t>(n);
      return got == sizeof reply;
    }));
    EXPECT_EQ(reply[0], 0x01);
    EXPECT_EQ(reply[1], 0xA0);
  }
  int server_side = 0;
  for (const quon_connection_t& k : core->connections) {
    if (k.state == QUON_CONNECTION_FREE) continue;
    EXPECT_TRUE(k.via_relay);
    EXPECT_EQ(k.outgoing, 0);
    EXPECT_EQ(std::memcmp(k.luid, alice, 32), 0);
    server_side += k.protocol_state == 6;  // waiting for the dialer's DH value
  }
  EXPECT_EQ(server_side, 2);
}

TEST_F(RelayTest, ReconnectsAfterTheRelayDropsIt) {
  TestRelay relay;
  quon_relay_client_t* c = registered(relay);
  ASSERT_TRUE(run_until([&] { return c->state == QUON_RELAY_CONNECTED; }));
  testing::clear_log();
  relay.drop_control(0);
  ASSERT_TRUE(run_until([&] { return c->state == QUON_RELAY_WAIT_RECONNECT; }));
  EXPECT_NE(captured_log().find("Relay control connection disconnected"), std::string::npos);
  EXPECT_EQ(c->socket, -1);

  tick(10);
  EXPECT_EQ(c->state, QUON_RELAY_WAIT_RECONNECT);
  tick();  // more than 10 s
  EXPECT_EQ(c->state, QUON_RELAY_INITIAL);
  tick();  // the next tick opens it
  EXPECT_EQ(c->state, QUON_RELAY_CONNECTING);
  ASSERT_TRUE(run_until([&] { return c->state == QUON_RELAY_CONNECTED; }));
  ASSERT_EQ(relay.record().registrations.size(), 2u);
  EXPECT_EQ(relay.record().registrations[1], relay.record().registrations[0]);
  EXPECT_EQ(Bytes(c->session_id, c->session_id + 10), relay.session_id(1));
}

TEST_F(RelayTest, ASilentRelayIsDroppedAndRetried) {
  // It takes the request and never answers.
  TestRelay relay(/*hand_out_sessions=*/false);
  quon_relay_client_t* c = registered(relay);
  tick(45);
  EXPECT_EQ(c->state, QUON_RELAY_READ_SESSION_ID);
  testing::clear_log();
  tick();
  EXPECT_EQ(c->state, QUON_RELAY_WAIT_RECONNECT);
  EXPECT_EQ(captured_log(), "Relay control connection time-out\n");
  ASSERT_TRUE(relay.wait([](const TestRelay::Record& r) { return r.controls_open == 0; }));
  tick(12);
  ASSERT_TRUE(run_until([&] { return relay.record().registrations.size() == 2; }));
}

TEST_F(RelayTest, KeepAlivesHoldTheSessionAndSilenceEndsIt) {
  TestRelay relay(/*hand_out_sessions=*/false);
  quon_relay_client_t* c = registered(relay);
  relay.send_control(0, relay.session_id(0));
  ASSERT_TRUE(run_until([&] { return c->state == QUON_RELAY_CONNECTED; }));
  tick(40);
  relay.send_control(0, {'.'});
  ASSERT_TRUE(run_until([&] { return c->activity == core->seconds; }));
  tick(45);
  EXPECT_EQ(c->state, QUON_RELAY_CONNECTED);
  tick();
  EXPECT_EQ(c->state, QUON_RELAY_WAIT_RECONNECT);
  EXPECT_EQ(relayed_entries(), 0);
}

TEST_F(RelayTest, ARefusedConnectWaitsToRetry) {
  std::string server = "127.0.0.1:" + std::to_string(testing::free_tcp_port());
  quon_relay_client_t* c = quon_relay_client_add(core, server.c_str(), alice);
  tick();
  ASSERT_TRUE(run_until([&] { return c->state == QUON_RELAY_WAIT_RECONNECT; }));
  EXPECT_EQ(c->socket, -1);
  EXPECT_NE(captured_log().find("Connection refused"), std::string::npos);
}

// An absent relay: each failed attempt in a row doubles the wait, up to
// the cap; the first failure is logged, then one line, then silence; a
// session resets the wait and says the relay is back.
TEST_F(RelayTest, AnAbsentRelayIsRetriedWithBackOffAndLoggedOnce) {
  const std::string server = "127.0.0.1:" + std::to_string(testing::free_tcp_port());
  quon_relay_client_t* c = quon_relay_client_add(core, server.c_str(), alice);
  testing::clear_log();
  const std::uint32_t waits[] = {10, 20, 40, 80, 160, 320, 320};
  for (std::uint32_t wait : waits) {
    tick();  // opens
    ASSERT_TRUE(run_until([&] { return c->state == QUON_RELAY_WAIT_RECONNECT; }));
    EXPECT_EQ(quon_relay_reconnect_delay(c->failures), wait);
    tick(static_cast<int>(wait));
    EXPECT_EQ(c->state, QUON_RELAY_WAIT_RECONNECT) << wait;
    tick();
    EXPECT_EQ(c->state, QUON_RELAY_INITIAL) << wait;
  }
  const std::string log = captured_log();
  EXPECT_EQ(log.find("Connection refused"), log.rfind("Connection refused")) << log;
  EXPECT_NE(log.find("Relay " + server + " is still unreachable"), std::string::npos) << log;
  EXPECT_EQ(log.find("is still unreachable"), log.rfind("is still unreachable")) << log;

  // The relay comes up (here, at another port of the same host).
  TestRelay relay;
  c->server_port = relay.port();
  testing::clear_log();
  tick();
  ASSERT_TRUE(run_until([&] { return c->state == QUON_RELAY_CONNECTED; }));
  EXPECT_EQ(c->failures, 0u);
  EXPECT_NE(captured_log().find("Relay " + relay.address() + " is reachable again"), std::string::npos) << captured_log();
}

TEST_F(RelayTest, ControlBytesOnceConnected) {
  // The client's session as if the relay had answered; its announcements
  // dial a port nothing listens on, which is enough to count them.
  std::string server = "127.0.0.1:" + std::to_string(testing::free_tcp_port());
  quon_relay_client_t* c = quon_relay_client_add(core, server.c_str(), alice);
  c->state = QUON_RELAY_CONNECTED;
  auto feed = [&](const std::string& bytes) {
    quon_relay_client_feed(core, c, reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
    quon_relay_client_periodic(core, c);
  };
  feed(":.:");  // stops at the keep-alive
  EXPECT_EQ(relayed_entries(), 1);
  feed("");
  EXPECT_EQ(relayed_entries(), 2);
  testing::clear_log();
  feed("x");
  EXPECT_EQ(captured_log(), "Relay error: Unexepected data\n");
  EXPECT_EQ(c->state, QUON_RELAY_CONNECTED);

  quon_connections_close_all(core);
  for (int i = 0; i < kQuonConnections; ++i) ASSERT_NE(quon_connection_init(core, alice, alice), nullptr);
  testing::clear_log();
  feed(":");
  EXPECT_NE(captured_log().find("Cannot accept new connections at this time. Please try again later!\n"),
            std::string::npos);
}

// ---- which clients exist --------------------------------------------------------------

class RelayClientsTest : public testing::CoreTest {
 protected:
  void SetUp() override {
    CoreTest::SetUp();
    quon_core_relay_client_init(core);
  }
  void add_local(int count) {
    for (int i = 0; i < count; ++i, ++added) {
      std::uint8_t b = static_cast<std::uint8_t>(0x10 + added);
      testing::add_keyed_identity_to(core, b, "Local", b, true);
    }
  }
  int added = 0;  // local identities 0x10.., 0x11.., ...
  std::vector<std::string> clients() const {
    std::vector<std::string> out;
    for (const quon_relay_client_t* c = core->relay_clients; c != nullptr; c = c->next) {
      char text[64];
      std::snprintf(text, sizeof text, "%u.%u.%u.%u:%u/%02x", c->server_ip[0], c->server_ip[1], c->server_ip[2],
                    c->server_ip[3], c->server_port, c->uid[0]);
      out.push_back(text);
    }
    return out;
  }
};

TEST_F(RelayClientsTest, OneClientPerServerAndIdentityForAtMostThreeIdentities) {
  add_local(3);
  quon_relay_client_add_all_identities(core, "192.0.2.1:4000");
  quon_relay_client_add_all_identities(core, "quon://192.0.2.1:4000");  // the same server
  EXPECT_EQ(clients().size(), 3u);
  quon_relay_client_add(core, "192.0.2.2:4001", nullptr);  // the first local identity
  quon_relay_client_add(core, "not an address", nullptr);
  EXPECT_EQ(clients().size(), 4u);

  add_local(1);  // a fourth
  quon_relay_client_add_all_identities(core, "192.0.2.3:4002");
  EXPECT_EQ(clients().size(), 4u);
}

TEST_F(RelayClientsTest, WithoutOutsideServicesNoneIsAdded) {
  add_local(1);
  core->no_outside_services = 1;
  quon_relay_client_add_all_identities(core, "192.0.2.1:4000");
  quon_relay_connect(core);
  EXPECT_TRUE(clients().empty());
}

TEST_F(RelayClientsTest, ANewIdentityJoinsTheServersInUseOrTheConfiguredOnes) {
  // No client yet: the configured server, not the default.
  std::snprintf(core->relay_servers[0], sizeof core->relay_servers[0], "192.0.2.9:4009");
  core->relay_server_count = 1;
  add_local(1);
  std::uint8_t first[32];
  std::memset(first, 0x10, 32);
  quon_relay_client_add_identity(core, first);
  EXPECT_EQ(clients(), (std::vector<std::string>{"192.0.2.9:4009/10"}));

  // Then every server in use, once each.
  quon_relay_client_add(core, "192.0.2.8:4008", nullptr);
  add_local(1);
  std::uint8_t second[32];
  std::memset(second, 0x11, 32);
  quon_relay_client_add_identity(core, second);
  EXPECT_EQ(clients(), (std::vector<std::string>{"192.0.2.9:4009/10", "192.0.2.8:4008/10", "192.0.2.9:4009/11",
                                                 "192.0.2.8:4008/11"}));
}

TEST_F(RelayClientsTest, ANewSignerTakesEachRelayServerOnce) {
  char urls[kQuonMaxTransports][kQuonTransportSize];
  auto taken = [&] {
    std::vector<std::string> out;
    const int n = quon_relay_signer_transports(core, urls, kQuonMaxTransports);
    for (int i = 0; i < n; ++i) out.emplace_back(urls[i]);
    return out;
  };
  char preferred[kQuonTransportSize];
  quon_relay_get_preferred_server_url(preferred, sizeof preferred);
  EXPECT_STREQ(preferred, "quon://127.0.0.1:37010");
  // No client: no relay can route anyone here.
  EXPECT_TRUE(taken().empty());
  // Each server once (two identities have a client at each), in list
  // order, four at most, in the form peers reach a host through a relay.
  add_local(2);
  for (const char* server : {"192.0.2.1:4000", "192.0.2.2:4001", "192.0.2.3:4002", "192.0.2.4:4003", "192.0.2.5:4004"}) {
    quon_relay_client_add_all_identities(core, server);
  }
  ASSERT_EQ(clients().size(), 10u);
  EXPECT_EQ(taken(), (std::vector<std::string>{"relay://192.0.2.1:4000", "relay://192.0.2.2:4001",
                                               "relay://192.0.2.3:4002", "relay://192.0.2.4:4003"}));
  // A core that reaches no relay sends no one to one.
  core->no_outside_services = 1;
  EXPECT_TRUE(taken().empty());
}

TEST_F(RelayClientsTest, ClosingAnIdentityClosesItsOpenClientsAndKeepsThemListed) {
  add_local(2);
  quon_relay_client_add_all_identities(core, "192.0.2.1:4000");
  quon_relay_client_add_all_identities(core, "192.0.2.2:4001");
  quon_relay_client_add_all_identities(core, "192.0.2.3:4002");
  // Clients of 0x10 in three states, and one of 0x11, all listed in the
  // order added: 10, 11, 10, 11, 10, 11.
  std::vector<quon_relay_client_t*> all;
  for (quon_relay_client_t* c = core->relay_clients; c != nullptr; c = c->next) all.push_back(c);
  ASSERT_EQ(all.size(), 6u);
  all[0]->state = QUON_RELAY_CONNECTED;
  all[1]->state = QUON_RELAY_CONNECTED;
  all[2]->state = QUON_RELAY_WAIT_RECONNECT;
  all[4]->state = QUON_RELAY_CONNECTING;
  core->seconds = 50;
  std::uint8_t first[32];
  std::memset(first, 0x10, 32);
  quon_relay_client_close_identity(core, first);
  EXPECT_EQ(all[0]->state, QUON_RELAY_WAIT_RECONNECT);
  EXPECT_EQ(all[0]->activity, 50u);
  EXPECT_EQ(all[2]->state, QUON_RELAY_WAIT_RECONNECT);
  EXPECT_EQ(all[4]->state, QUON_RELAY_WAIT_RECONNECT);
  EXPECT_EQ(all[1]->state, QUON_RELAY_CONNECTED);  // another identity's
  EXPECT_EQ(clients().size(), 6u);
}

TEST_F(RelayClientsTest, WithNothingConfiguredTheDefaultServerServes) {
  add_local(2);
  quon_relay_connect(core);
  EXPECT_EQ(clients(), (std::vector<std::string>{"127.0.0.1:37010/10", "127.0.0.1:37010/11"}));
}

}  // namespace
}  // namespace quon

// The swap of a relayed connection onto a stream, seen from the lower end:
// the upgrade request it reads from the stream, the last-frame marker it
// writes on the relay (only after the relay took every earlier byte), the
// two swaps, the bytes that came over the stream before the incoming swap,
// and the clean-up with its one retry.
#include <gtest/gtest.h>

#include <cstring>
#include <utility>
#include <vector>

#include "core/links/connection.h"
#include "core/core.h"
#include "core/base/hooks.h"
#include "core/peers/conn_crypto.h"
#include "core/peers/handshake.h"
#include "core/peers/ice_upgrade.h"
#include "core/loop.h"
#include "core/peers/pool.h"
#include "core/nat/utp.h"
#include "core/links/network.h"
#include "core/tests/ice_fixture.h"
#include "core/base/timer.h"

namespace quon::testing {
namespace {

// What the relay's socket took, and how much more it takes.
std::vector<std::uint8_t> g_relay_bytes;
std::size_t g_relay_room = 1 << 20;

long relay_send(quon_connection_t*, const std::uint8_t* bytes, std::size_t length) {
  std::size_t n = length < g_relay_room ? length : g_relay_room;
  g_relay_bytes.insert(g_relay_bytes.end(), bytes, bytes + n);
  g_relay_room -= n;
  return static_cast<long>(n);
}

int timer_count(const quon_core_t* core) {
  int n = 0;
  for (const quon_timer_t* t = core->timers; t != nullptr; t = t->next) ++n;
  return n;
}

class IceUpgradeTest : public IceTest {
 protected:
  void SetUp() override {
    IceTest::SetUp();
    ASSERT_EQ(quon_ice_conn_init(core), 0);
    g_relay_bytes.clear();
    g_relay_room = 1 << 20;
    // A relayed connection of the lower end (its uid is the smaller one).
    c = &core->connections[3];
    c->core = core;
    c->state = QUON_CONNECTION_CONNECTED;
    c->protocol_state = kQuonProtocolRunning;
    c->transport_state = QUON_TRANSPORT_STATE_HEADER;
    c->via_relay = 1;
    c->luid[0] = 0x10;
    c->ruid[0] = 0x20;
    for (int i = 0; i < 16; ++i) {
      c->tx_key[i] = static_cast<std::uint8_t>(i);
      c->rx_key[i] = static_cast<std::uint8_t>(0x80 + i);
    }
    c->tx_nonce[11] = 7;
    auto* holder = static_cast<quon_tcp_holder_t*>(quon_platform_malloc(sizeof(quon_tcp_holder_t)));
    holder->fd = -1;
    c->send = relay_send;
    c->send_arg = holder;
    ring_buffer_init(&c->rx, rx.data(), static_cast<std::uint32_t>(rx.size()));
    // Its upgrade record, with the stream up and no request read yet.
    r = &core->ice[0];
    r->in_use = 1;
    r->state = QUON_ICE_CONN_CONNECTED;
    std::memcpy(r->luid, c->luid, 32);
    std::memcpy(r->ruid, c->ruid, 32);
    r->relayed = c;
    r->swap_target = c;
    r->started = core->seconds;
  }

  void TearDown() override {
    quon_event_t event;
    while (quon_get_next_event(&event)) {
    }
    quon_ice_conn_free(core);
    if (c->transport == QUON_TRANSPORT_TCP) quon_platform_free(c->send_arg);
    quon_platform_free(c->out_data);
    quon_connection_protocol_free(c);  // the key schedules the frames made
    std::memset(c, 0, sizeof *c);
    IceTest::TearDown();
  }

  std::vector<std::uint8_t> request_for(const quon_connection_t* connection) {
    std::vector<std::uint8_t> request{'Q', '.', kQuonUpgradeRequestType};
    std::uint8_t token[8];
    quon_ice_conn_token(connection, token);
    request.insert(request.end(), token, token + 8);
    return request;
  }

  void feed(const std::vector<std::uint8_t>& bytes) { quon_ice_conn_on_utp_data(core, r, bytes.data(), bytes.size()); }

  std::vector<std::uint8_t> rx = std::vector<std::uint8_t>(1024);
  quon_connection_t* c = nullptr;
  quon_ice_conn_t* r = nullptr;
};

TEST_F(IceUpgradeTest, TheTokenIsTheHashOfTheXoredKeysAndTheSameOnBothEnds) {
  std::uint8_t mine[8];
  quon_ice_conn_token(c, mine);
  quon_connection_t peer{};
  std::memcpy(peer.tx_key, c->rx_key, 16);
  std::memcpy(peer.rx_key, c->tx_key, 16);
  std::uint8_t theirs[8];
  quon_ice_conn_token(&peer, theirs);
  EXPECT_EQ(to_hex(mine, 8), to_hex(theirs, 8));
  // SHA-256 of sixteen 0x80 bytes.
  EXPECT_EQ(to_hex(mine, 8), "4e972baaee2ad54f");
}

TEST_F(IceUpgradeTest, ABadRequestFailsTheUpgradeAndLeavesTheRelayedConnectionWorking) {
  struct Case {
    const char* name;
    std::vector<std::uint8_t> request;
  };
  std::vector<std::uint8_t> wrong_token = request_for(c);
  wrong_token[10] ^= 1;
  std::vector<std::uint8_t> bad_type = request_for(c);
  bad_type[2] = 0x15;
  for (const Case& k : {Case{"wrong token", wrong_token}, Case{"not an upgrade request", bad_type}}) {
    SCOPED_TRACE(k.name);
    r->state = QUON_ICE_CONN_CONNECTED;
    r->request_fill = 0;
    r->swap_target = c;
    g_relay_bytes.clear();
    // The request may come in pieces.
    feed(std::vector<std::uint8_t>(k.request.begin(), k.request.begin() + 4));
    EXPECT_EQ(r->state, QUON_ICE_CONN_CONNECTED);
    feed(std::vector<std::uint8_t>(k.request.begin() + 4, k.request.end()));
    EXPECT_EQ(r->state, QUON_ICE_CONN_FAILED);
    EXPECT_TRUE(g_relay_bytes.empty()) << "no marker";
    EXPECT_EQ(r->outgoing_swapped, 0);
    EXPECT_EQ(c->send, relay_send);
    EXPECT_EQ(c->via_relay, 1);
    EXPECT_FALSE(quon_connection_has_active_upgrade(core, c));
    // The connection still sends through the relay.
    static const std::uint8_t kPing[] = {0xBF, 0x64, 'p', 'i', 'n', 'g', 0xF5, 0xFF};
    EXPECT_EQ(quon_core_send_message(core, c, kPing, sizeof kPing), QUON_SEND_OK);
    EXPECT_EQ(g_relay_bytes.size(), 29u);
  }
}

// The relayed connection still holds earlier output the relay would not
// take: the marker waits for it, the connection refuses new messages
// meanwhile, and once the relay takes everything the earlier bytes go
// first, then the marker, then output moves to the stream.
TEST_F(IceUpgradeTest, TheMarkerFollowsEveryEarlierByteOfTheRelayedConnection) {
  std::vector<std::uint8_t> earlier(100, 0xEE);
  c->out_data = static_cast<std::uint8_t*>(quon_platform_malloc(earlier.size()));
  std::memcpy(c->out_data, earlier.data(), earlier.size());
  c->out_length = 100;
  c->out_written = 40;
  c->would_block = 1;
  g_relay_room = 0;
  std::uint8_t nonce[12];
  std::memcpy(nonce, c->tx_nonce, sizeof nonce);

  std::vector<std::uint8_t> bytes = request_for(c);
  bytes.insert(bytes.end(), {1, 2, 3});  // the peer's first bytes after its swap
  feed(bytes);
  EXPECT_TRUE(g_relay_bytes.empty());
  EXPECT_EQ(r->upgrade_state, QUON_UPGRADE_NONE);
  EXPECT_TRUE(quon_connection_has_active_upgrade(core, c));
  static const std::uint8_t kPing[] = {0xBF, 0x64, 'p', 'i', 'n', 'g', 0xF5, 0xFF};
  EXPECT_EQ(quon_core_send_message(core, c, kPing, sizeof kPing), QUON_SEND_BUSY);
  EXPECT_EQ(r->pending_utp_bytes, 3u);
  quon_ice_conn_periodic(core);  // the relay still takes nothing
  EXPECT_TRUE(g_relay_bytes.empty());
  EXPECT_EQ(c->send, relay_send);

  g_relay_room = 1 << 20;
  quon_ice_conn_periodic(core);
  ASSERT_EQ(g_relay_bytes.size(), 60u + kQuonLastFrameSize);
  EXPECT_EQ(std::vector<std::uint8_t>(g_relay_bytes.begin(), g_relay_bytes.begin() + 60),
            std::vector<std::uint8_t>(60, 0xEE));
  std::uint8_t tag[16];
  ASSERT_EQ(quon_gcm_seal(c->tx_key, nonce, nullptr, 0, nullptr, tag), 0);
  std::vector<std::uint8_t> marker{0x21, 0, 0, 0, 16};
  marker.insert(marker.end(), tag, tag + 16);
  EXPECT_EQ(to_hex(std::vector<std::uint8_t>(g_relay_bytes.begin() + 60, g_relay_bytes.end())), to_hex(marker));
  EXPECT_EQ(c->tx_nonce[11], 8);
  EXPECT_EQ(r->upgrade_state, QUON_UPGRADE_SENT_LAST);
  EXPECT_EQ(r->outgoing_swapped, 1);
  EXPECT_EQ(c->send, write_to_utp);
  EXPECT_EQ(c->via_relay, 0);
  EXPECT_EQ(c->out_data, nullptr);

  // The peer's marker: from now on the connection is read from the stream,
  // the bytes that came early first.
  quon_ice_conn_handle_last_frame(core, c);
  EXPECT_EQ(r->incoming_swapped, 1);
  EXPECT_EQ(r->upgraded, c);
  EXPECT_EQ(r->state, QUON_ICE_CONN_READY);
  EXPECT_EQ(r->upgrade_state, QUON_UPGRADE_COMPLETE);
  EXPECT_EQ(c->transport, QUON_TRANSPORT_UTP);
  EXPECT_EQ(c->send_arg, nullptr);
  EXPECT_FALSE(quon_connection_has_active_upgrade(core, c));
  EXPECT_EQ(quon_ice_conn_drain_pending_utp(core, c), 3u);
  std::uint8_t got[3];
  ASSERT_EQ(ring_buffer_read(&c->rx, got, 3), 3u);
  EXPECT_EQ(to_hex(got, 3), "010203");
  // Later stream bytes go straight after them.
  feed({4, 5});
  EXPECT_EQ(ring_buffer_length(&c->rx) + r->pending_utp_bytes, 2u);
}

TEST_F(IceUpgradeTest, AFailureIsTornDownOnTheNextPassWithOneRetryOnly) {
  struct Case {
    const char* name;
    std::uint8_t retry_count;
    int retries_scheduled;
  };
  for (const Case& k : {Case{"first attempt", 0, 1}, Case{"the retry", 1, 0}}) {
    SCOPED_TRACE(k.name);
    r->in_use = 1;
    std::memcpy(r->luid, c->luid, 32);
    std::memcpy(r->ruid, c->ruid, 32);
    r->relayed = c;
    r->retry_count = k.retry_count;
    r->state = QUON_ICE_CONN_FAILED;
    int before = timer_count(core);
    quon_ice_conn_periodic(core);
    EXPECT_EQ(r->in_use, 0);
    EXPECT_EQ(r->state, QUON_ICE_CONN_CLOSED);
    EXPECT_EQ(timer_count(core) - before, k.retries_scheduled);
    EXPECT_EQ(c->state, QUON_CONNECTION_CONNECTED);
  }
}

TEST_F(IceUpgradeTest, TheGreaterUidIsTheHigherEndAndTwoHostsOfOneIdentityGoByHostId) {
  EXPECT_FALSE(quon_ice_conn_is_higher(core, r));  // 0x10.. against 0x20..
  std::swap(r->luid, r->ruid);
  EXPECT_TRUE(quon_ice_conn_is_higher(core, r));
  // One identity on both ends: this host's id against the relayed
  // connection's remote host id; without a connection they count as equal.
  std::memcpy(r->ruid, r->luid, 32);
  std::memset(c->rhid, 0x00, 32);
  EXPECT_TRUE(quon_ice_conn_is_higher(core, r));
  std::memset(c->rhid, 0xFF, 32);
  EXPECT_FALSE(quon_ice_conn_is_higher(core, r));
  r->relayed = r->swap_target = nullptr;
  EXPECT_FALSE(quon_ice_conn_is_higher(core, r));
}

TEST_F(IceUpgradeTest, ARelayControlDropFailsARecordStillAnsweringAnOffer) {
  rpc_server_req_t request{};
  r->state = QUON_ICE_CONN_GATHERING;
  r->pending_offer = &request;
  quon_ice_conn_t* other = &core->ice[1];
  other->in_use = 1;
  other->state = QUON_ICE_CONN_POLLING_ANSWER;
  quon_ice_conn_clear_pending_relay_requests(core, nullptr);
  EXPECT_EQ(r->state, QUON_ICE_CONN_FAILED);
  EXPECT_EQ(r->pending_offer, nullptr);
  EXPECT_EQ(other->state, QUON_ICE_CONN_POLLING_ANSWER);
}

TEST_F(IceUpgradeTest, ASwapThatDoesNotCompleteInTenSecondsFails) {
  core->net.close_connection = [](quon_core_t*, quon_connection_t* x) { x->state = QUON_CONNECTION_CLOSING; };
  feed(request_for(c));
  ASSERT_EQ(r->upgrade_state, QUON_UPGRADE_SENT_LAST);
  core->seconds += kQuonUpgradeSwapLimit;
  quon_ice_conn_periodic(core);
  EXPECT_EQ(r->in_use, 1);
  core->seconds += 1;
  quon_ice_conn_periodic(core);
  EXPECT_EQ(r->in_use, 0);
  // Half swapped, the connection cannot go on over either path.
  EXPECT_NE(c->state, QUON_CONNECTION_CONNECTED);
}

}  // namespace
}  // namespace quon::testing

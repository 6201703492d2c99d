// Two quon-core processes on loopback whose identities are mutual
// contacts: they connect, keep the connection alive with pings, tell their
// apps of each other, carry large app-to-app frames, and keep one
// connection when both dial at once, without either app hearing the other
// go offline.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/tests/two_cores.h"

namespace quon::testing {
namespace {

using cb::Array;
using cb::Bytes;
using cb::Map;
using cb::Value;

class TwoCoresTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    ASSERT_TRUE(a.start("alice", 11, &why)) << why;
    ASSERT_TRUE(b.start("bob", 12, &why)) << why;
    ASSERT_TRUE(make_mutual_contacts(a, b, &why)) << why;
  }
  Value connect(CoreNode& from, const CoreNode& to) {
    return from.call("connection.connect", {Value(Bytes(from.uid)), Value(Bytes(to.uid))});
  }

  CoreNode a;
  CoreNode b;
};

TEST_F(TwoCoresTest, ConnectPingAnnounceAndCarryThreeMebibytes) {
  Value attempts = connect(a, b);
  ASSERT_NE(field(attempts, "data"), nullptr) << cb::diagnostic(attempts);
  EXPECT_EQ(field(*field(attempts, "data"), "attempts")->as_integer(), 1);
  ASSERT_TRUE(a.wait_connections(one_running)) << a.process->output();
  ASSERT_TRUE(b.wait_connections(one_running)) << b.process->output();

  // Each app hears of the other core's app.
  for (CoreNode* node : {&a, &b}) {
    Value online = node->wait_event([](const Value& e) { return is_peer_event(e, true); });
    ASSERT_FALSE(online.is_null()) << node->process->output();
    const Value& peer = *field(online, "peer");
    EXPECT_EQ(field(peer, "protocol")->as_text(), "test");
    EXPECT_EQ(field(peer, "luid")->as_bytes(), node->uid);
  }
  // A silent connection is pinged and stays up: both sides sent a ping.
  auto pinged = [](const Value& list) {
    if (!one_running(list)) return false;
    const Value* age = field(list.as_array()[0], "ageSinceLastPing");
    return age != nullptr && age->as_integer() >= 0;
  };
  EXPECT_TRUE(a.wait_connections(pinged, kWait)) << a.process->output();
  EXPECT_TRUE(b.wait_connections(pinged, kWait)) << b.process->output();

  // 3 MiB from Alice's app to Bob's.
  Bytes payload(3u * 1024 * 1024);
  for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<std::uint8_t>(i * 131 + (i >> 12));
  Map to_bob{{"luid", Value(Bytes(a.uid))},
             {"ruid", Value(Bytes(b.uid))},
             {"rhid", Value(Bytes(b.hid))},
             {"rsid", Value(Bytes(b.app->id(), b.app->id() + 32))},
             {"protocol", "test"}};
  Value sent = a.call("peer.send", {to_bob, Value(payload)});
  ASSERT_NE(field(sent, "ack"), nullptr) << cb::diagnostic(sent);
  Value frame = b.wait_event([](const Value& e) { return frame_data(e) != nullptr; });
  ASSERT_FALSE(frame.is_null()) << b.process->output();
  EXPECT_TRUE(frame_data(frame)->as_bytes() == payload);
  const Value& from = *field(frame, "peer");
  EXPECT_EQ(field(from, "rsid")->as_bytes(), Bytes(a.app->id(), a.app->id() + 32));
  EXPECT_EQ(field(from, "ruid")->as_bytes(), a.uid);
  EXPECT_EQ(field(from, "rhid")->as_bytes(), a.hid);
}

TEST_F(TwoCoresTest, DialsFromBothSidesLeaveOneConnection) {
  Value from_a = connect(a, b);
  Value from_b = connect(b, a);
  ASSERT_NE(field(from_a, "ack"), nullptr);
  ASSERT_NE(field(from_b, "ack"), nullptr);
  // One connection each, with no second one still being made.
  auto settled = [](const Value& list) { return one_running(list); };
  ASSERT_TRUE(a.wait_connections(settled)) << a.process->output();
  ASSERT_TRUE(b.wait_connections(settled)) << b.process->output();
  // The losing dial leaves the pool once its close has run, which may come
  // a pass after the list shows one running connection.
  for (CoreNode* node : {&a, &b}) {
    auto one_in_pool = [](const Value& pool) { return pool.is_array() && pool.as_array().size() == 1; };
    EXPECT_TRUE(node->wait_list("connection.pool", one_in_pool))
        << cb::diagnostic(*field(node->call("connection.pool", {}), "data"));
  }
  // Neither app heard the other go offline while one connection took over
  // from the other: the core tells of the loser's release before it
  // answers the listing that no longer shows it.
  for (CoreNode* node : {&a, &b}) {
    ASSERT_FALSE(node->wait_event([](const Value& e) { return is_peer_event(e, true); }).is_null())
        << node->process->output();
    for (const Value& e : node->events) EXPECT_FALSE(is_peer_event(e, false)) << cb::diagnostic(e);
  }
  // The survivor is the one the smaller host id opened, on both sides.
  Value a_list = a.call("connection.list", {});
  bool a_outgoing = field(field(a_list, "data")->as_array()[0], "outgoing")->as_bool();
  Value b_list = b.call("connection.list", {});
  bool b_outgoing = field(field(b_list, "data")->as_array()[0], "outgoing")->as_bool();
  EXPECT_NE(a_outgoing, b_outgoing);
  EXPECT_EQ(a_outgoing, a.hid < b.hid);
}

}  // namespace
}  // namespace quon::testing

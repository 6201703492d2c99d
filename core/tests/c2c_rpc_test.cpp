// Core-to-core RPC on one connection: requests fed as the remote core
// would send them, replies and requests read back from what the connection
// was asked to send, and frames delivered to the admitted fake apps.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "core/apps_db.h"
#include "core/c2c_rpc.h"
#include "core/connection.h"
#include "core/handshake.h"
#include "core/identity.h"
#include "core/tests/ops_fixture.h"

namespace quon {
namespace {

using testing::bytes32;
using testing::cb::Array;
using testing::cb::Bytes;
using testing::cb::Map;
using testing::cb::Value;
using testing::diag;
using testing::to_hex;
namespace cb = common::cbor;

// Drives both ends of the RPC on a single connection by hand. A request enters the server side
// through request() and a reply enters the client side through reply_from_remote(), while what the
// core wants to send lands in net.sent, from which unwrap() decodes it and empties the list. What
// reaches a local app is taken from side by app id. SetUp writes the connection's state straight
// into a slot of the core's table, so the fixture's tests start with one contact and one admitted
// user app. The last test uses no connection and checks only which of two crossing ICE offers
// stays.
class C2cRpcTest : public testing::OpsTest {
 protected:
  void SetUp() override {
    OpsTest::SetUp();
    std::memset(side.host_id, 0x40, 32);
    add_keyed_identity(0xA1, "Alice", 7, true);
    add_keyed_identity(0xB2, "Bob", 8, false);
    std::memset(alice, 0xA1, 32);
    std::memset(bob, 0xB2, 32);
    // Adding a contact reports success as 1, unlike the calls around it that report it as 0.
    ASSERT_EQ(quon_identity_add_contact(core, alice, bob), 1);
    ASSERT_EQ(quon_core_init_rpc(core), 0);
    // No handshake runs here: the slot's state and ids are written directly. The luid, ruid and
    // rhid set here are the ones that later show up in the peer of a delivered frame or event.
    c = &core->connections[6];
    c->core = core;
    c->state = QUON_CONNECTION_CONNECTED;
    c->protocol_state = kQuonProtocolRunning;
    std::memcpy(c->luid, alice, 32);
    std::memcpy(c->ruid, bob, 32);
    std::memset(c->rhid, 0x50, 32);
    rpc_client_init(&c->rpc, "c2c", quon_core_rpc_client_send, c);
    // The user app may use Alice and see all her contacts.
    grant(user, 0xA1);
    ASSERT_EQ(quon_app_db_set_contacts(core, user.id, alice, QUON_CONTACTS_ALL, nullptr, 0), 0);
  }

  // A request from the remote core; what this core sent back, unwrapped.
  std::vector<Value> request(const std::string& op, Array args, int id) {
    // Leftovers of earlier calls go first, so the returned replies belong to this request alone.
    net.sent.clear();
    Bytes frame = cb::encode(Value(Map{{"op", op}, {"args", std::move(args)}, {"id", id}}));
    quon_core_feed_to_rpc_server(core, c, frame.data(), frame.size());
    return unwrap("res");
  }
  std::vector<Value> unwrap(const char* key) {
    std::vector<Value> out;
    for (const auto& bytes : net.sent) {
      auto outer = cb::decode(bytes);
      EXPECT_TRUE(outer.has_value());
      // Each sent message is a map holding a byte string under "res" (this core's answers) or
      // "req" (its own requests), and that string is CBOR again, hence the second decode. A
      // message of the other kind fails the test here.
      const Value* inner = outer->find(key);
      EXPECT_NE(inner, nullptr) << diag(*outer);
      if (inner != nullptr) out.push_back(*cb::decode(inner->as_bytes()));
    }
    // Emptied so that the next unwrap sees only what was sent later, as with the update that
    // follows a peers listing.
    net.sent.clear();
    return out;
  }
  void reply_from_remote(const Value& reply) {
    Bytes frame = cb::encode(reply);
    quon_core_feed_to_rpc_client(core, c, frame.data(), frame.size());
  }
  // The "sig" of 1 is the id that the peers request gets as the client's first, so a test sends
  // that request before it feeds updates.
  Value app_update(std::uint8_t rsid, const char* protocol, bool online) {
    return Value(Map{{"data", Map{{"rsid", bytes32(rsid)}, {"name", "remote"}, {"protocol", protocol}, {"online", online}}},
                     {"sig", 1}});
  }
  // Counted by walking the list itself, so an app entered twice would show.
  int remote_apps() const {
    int n = 0;
    for (const quon_remote_app_t* a = c->remote_apps; a != nullptr; a = a->next) ++n;
    return n;
  }

  // Points into the core's own table; the fixture does not own it.
  quon_connection_t* c = nullptr;
  std::uint8_t alice[32];
  std::uint8_t bob[32];
};

// Each row is right up to the argument at fault and leaves out what follows, so the error shows
// that the checks run in order and stop at the first failure. The first row shows that a missing
// argument is answered like one of the wrong type.
TEST_F(C2cRpcTest, SendChecksEachArgumentInTurn) {
  Value user_id = Value(Bytes(user.id, user.id + 32));
  struct Case {
    const char* name;
    Array args;
    const char* error;
  } cases[] = {
      {"no rsid", {}, "rsid not Buffer."},
      {"short rsid", {Value(Bytes(31, 1))}, "rsid not Buffer(32)."},
      {"lsid text", {bytes32(0x60), "x"}, "lsid not Buffer."},
      {"short lsid", {bytes32(0x60), Value(Bytes(31, 2))}, "lsid not Buffer(32)."},
      {"protocol number", {bytes32(0x60), user_id, 5}, "Protocol not string."},
      {"payload text", {bytes32(0x60), user_id, "ostrel", "data"}, "payload not Buffer."},
  };
  for (Case& k : cases) {
    auto replies = request("send", k.args, 3);
    ASSERT_EQ(replies.size(), 1u) << k.name;
    EXPECT_EQ(diag(replies[0]), std::string("{\"data\": {\"code\": 41, \"msg\": \"") + k.error + "\"}, \"err\": 3}")
        << k.name;
    // A refused request must not reach the app either.
    EXPECT_TRUE(side.take(user.id).empty()) << k.name;
  }
}

// The answer is the same ack whether the frame was delivered or dropped, so it proves nothing
// alone; each case also looks at what the app received.
TEST_F(C2cRpcTest, SendReachesOnlyARegisteredAppOfThatProtocol) {
  Value user_id = Value(Bytes(user.id, user.id + 32));
  auto replies = request("send", {bytes32(0x60), user_id, "ostrel", Value(Bytes{1, 2})}, 4);
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_EQ(diag(replies[0]), "{\"ack\": 4}");
  auto got = side.take(user.id);
  ASSERT_EQ(got.size(), 1u);
  // Only rsid, protocol and data come from the request. The luid, ruid and rhid are those of the
  // connection, so the remote core does not choose them.
  EXPECT_EQ(diag(got[0]), "{\"type\": \"frame\", \"peer\": {\"luid\": h'" + to_hex(alice, 32) + "', \"ruid\": h'" +
                              to_hex(bob, 32) + "', \"rhid\": h'" + to_hex(Bytes(32, 0x50)) + "', \"rsid\": h'" +
                              to_hex(Bytes(32, 0x60)) + "', \"protocol\": \"ostrel\"}, \"data\": h'0102'}");
  // Another protocol, an unknown app, an app that may not see Bob: an
  // empty answer and nothing delivered.
  struct Case {
    const char* name;
    Array args;
  } dropped[] = {
      {"other protocol", {bytes32(0x60), user_id, "other", Value(Bytes{1})}},
      {"unknown app", {bytes32(0x60), bytes32(0x99), "ostrel", Value(Bytes{1})}},
  };
  for (Case& k : dropped) {
    replies = request("send", k.args, 5);
    ASSERT_EQ(replies.size(), 1u) << k.name;
    EXPECT_EQ(diag(replies[0]), "{\"ack\": 5}") << k.name;
    EXPECT_TRUE(side.take(user.id).empty()) << k.name;
  }
  // An allow list with no entries replaces the grant of all contacts, so the very call that got
  // through above is now dropped.
  ASSERT_EQ(quon_app_db_set_contacts(core, user.id, alice, QUON_CONTACTS_ALLOW, nullptr, 0), 0);
  replies = request("send", {bytes32(0x60), user_id, "ostrel", Value(Bytes{1})}, 6);
  EXPECT_EQ(diag(replies.at(0)), "{\"ack\": 6}");
  EXPECT_TRUE(side.take(user.id).empty());
}

TEST_F(C2cRpcTest, OnlyTheFourOperationsAreServed) {
  auto replies = request("identity.list", {}, 2);
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_NE(replies[0].find("err"), nullptr) << diag(replies[0]);
  // The specific error shows that the operation was recognised and its handler ran.
  auto ice = request("iceOffer", {"v=0"}, 3);
  ASSERT_EQ(ice.size(), 1u);
  EXPECT_EQ(diag(ice[0]), "{\"data\": {\"code\": 500, \"msg\": \"ICE not available\"}, \"err\": 3}");
  // A contact-request connection reaches only the insecure server.
  c->contact_request = 1;
  // With the flag at 0 the same request gets a listing, as the next test shows, so the flag alone
  // makes the difference.
  replies = request("peers", {}, 4);
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_NE(replies[0].find("err"), nullptr) << diag(replies[0]);
}

TEST_F(C2cRpcTest, PeersListsTheAppsThatMayTalkAndFollowsThem) {
  // One request gives several answers, one for each app, all tagged with the request's id under
  // "sig". The request then stays open under that id.
  auto items = request("peers", {}, 9);
  std::vector<std::string> listed;
  for (const Value& item : items) {
    EXPECT_EQ(item.find("sig")->as_integer(), 9);
    listed.push_back(to_hex(item.find("data")->find("rsid")->as_bytes()) + " " +
                     item.find("data")->find("protocol")->as_text());
  }
  EXPECT_EQ(listed, (std::vector<std::string>{to_hex(admin.id, 32) + " quon", to_hex(user.id, 32) + " ostrel"}));
  // Later changes go to the open request, without the name.
  quon_send_peer_update(core, quon_app_get_entry(core, user.id), 0);
  auto update = unwrap("res");
  ASSERT_EQ(update.size(), 1u);
  EXPECT_EQ(diag(update[0]), "{\"data\": {\"rsid\": h'" + to_hex(user.id, 32) +
                                 "', \"protocol\": \"ostrel\", \"online\": false}, \"sig\": 9}");
  // A released connection leaves no open request behind.
  quon_cleanup_core_rpc_server(core, c);
  // The list of open requests hangs on the core, not on the connection, so the cleanup has to take
  // this connection's entry out.
  EXPECT_EQ(core->c2c_server->open, nullptr);
}

TEST_F(C2cRpcTest, RemoteAppsAreListedOnceAndAnnouncedToMatchingApps) {
  quon_core_send_peers_rpc_req(core, c);
  auto asked = unwrap("req");
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(diag(asked[0]), "{\"op\": \"peers\", \"args\": [], \"id\": 1}");

  reply_from_remote(app_update(0x61, "ostrel", true));
  // The same update again adds no second entry, yet it is still announced, hence one listed app
  // and two events.
  reply_from_remote(app_update(0x61, "ostrel", true));
  EXPECT_EQ(remote_apps(), 1);
  auto got = side.take(user.id);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(diag(got[0]), "{\"type\": \"peer\", \"peer\": {\"luid\": h'" + to_hex(alice, 32) + "', \"ruid\": h'" +
                              to_hex(bob, 32) + "', \"rhid\": h'" + to_hex(Bytes(32, 0x50)) + "', \"rsid\": h'" +
                              to_hex(Bytes(32, 0x61)) + "', \"protocol\": \"ostrel\", \"online\": true}}");
  EXPECT_TRUE(side.take(admin.id).empty());  // speaks "quon"
  // Going offline keeps the list and tells the app.
  reply_from_remote(app_update(0x61, "ostrel", false));
  EXPECT_EQ(remote_apps(), 1);
  got = side.take(user.id);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_FALSE(got[0].find("peer")->find("online")->as_bool());
  // Malformed answers change nothing; a list longer than a registry is cut.
  reply_from_remote(Value(Map{{"data", Map{{"rsid", Value(Bytes(31, 1))}, {"protocol", "ostrel"}, {"online", true}}},
                              {"sig", 1}}));
  EXPECT_EQ(remote_apps(), 1);
  // Twenty new ids, 0x70 to 0x83, on top of the one already listed would make 21; the count has to
  // stop at the limit.
  for (int i = 0; i < 20; ++i) reply_from_remote(app_update(static_cast<std::uint8_t>(0x70 + i), "ostrel", true));
  EXPECT_EQ(remote_apps(), kQuonRemoteAppsMax);
}

TEST_F(C2cRpcTest, AppFramesAreSizedToTheFrameLimit) {
  Bytes payload(3u * 1024 * 1024, 0x5A);
  ASSERT_EQ(quon_core_send_app_frame(core, c, user.id, bob, "ostrel", payload.data(), payload.size()), 0);
  auto sent = unwrap("req");
  ASSERT_EQ(sent.size(), 1u);
  const Value& args = *sent[0].find("args");
  // Without an id no answer is expected for an app frame.
  EXPECT_EQ(sent[0].find("id"), nullptr);
  EXPECT_TRUE(args.as_array()[3].as_bytes() == payload);

  // The payload alone is as long as a whole message may be, so with the operation and the other
  // arguments around it the request cannot fit.
  Bytes too_big(kQuonMaxMessage, 0);
  testing::clear_log();
  EXPECT_EQ(quon_core_send_app_frame(core, c, user.id, bob, "ostrel", too_big.data(), too_big.size()), 1);
  EXPECT_TRUE(net.sent.empty());
  EXPECT_EQ(testing::captured_log(), "quon_core_rpc_client_send: request too large\n");
  // peer.send answers the refusal.
  Map to_bob{{"luid", bytes32(0xA1)}, {"ruid", bytes32(0xB2)}, {"rhid", bytes32(0x50)}, {"rsid", bytes32(0x61)},
             {"protocol", "ostrel"}};
  // The luid, ruid and rhid name the fixture's connection, so the call gets as far as sending and
  // fails for the size, not for an unknown peer.
  EXPECT_EQ(error(user, "peer.send", Array{to_bob, Value(Bytes(kQuonMaxMessage, 0))}), "500 Send failed");
}

TEST(IceCrossing, TheGreaterSideKeepsItsOffer) {
  // A zeroed core with a host id is all this comparison is given.
  quon_core_t* core = static_cast<quon_core_t*>(std::calloc(1, sizeof(quon_core_t)));
  std::memset(core->host_id, 0x40, 32);
  std::uint8_t low[32], high[32], lower_host[32], higher_host[32];
  std::memset(low, 0x10, 32);
  std::memset(high, 0x20, 32);
  std::memset(lower_host, 0x30, 32);
  std::memset(higher_host, 0x50, 32);
  // Own identity 0x20 against 0x10 wins, and the swapped call loses. The two ends thus reach
  // opposite results, and exactly one offer survives.
  EXPECT_TRUE(quon_ice_offer_own_wins(core, high, low, nullptr));
  EXPECT_FALSE(quon_ice_offer_own_wins(core, low, high, nullptr));
  // Two devices of one identity: the host ids decide.
  EXPECT_TRUE(quon_ice_offer_own_wins(core, low, low, lower_host));
  EXPECT_FALSE(quon_ice_offer_own_wins(core, low, low, higher_host));
  EXPECT_FALSE(quon_ice_offer_own_wins(core, low, low, nullptr));
  std::free(core);
}

}  // namespace
}  // namespace quon

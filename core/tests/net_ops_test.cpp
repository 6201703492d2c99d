// Peer messaging, pins and the network diagnostics as apps call them,
// against the double of the connection side; and core-to-core RPC on one
// connection.
#include <algorithm>
#include <gtest/gtest.h>
#include <sys/uio.h>

#include <cstring>
#include <string>
#include <vector>

#include "core/state/apps_db.h"
#include "core/peers/c2c_rpc.h"
#include "core/links/connection.h"
#include "core/peers/handshake.h"
#include "core/apps/presence.h"
#include "core/base/cbor.h"
#include "core/base/hooks.h"
#include "core/state/identity.h"
#include "core/tests/ops_fixture.h"

namespace quon {
namespace {

using testing::at;
using testing::bytes32;
using testing::bytes_n;
using testing::cb::Array;
using testing::cb::Bytes;
using testing::cb::Map;
using testing::cb::Value;
using testing::diag;
using testing::to_hex;
namespace cb = common::cbor;

// The common ground of these tests: Alice (0xA1) and Bob (0xB2) are identities of this core and
// Bob is Alice's contact. This host has the id 0x40, and 0x50 stands for a remote host. A peer
// with rhid 0x40 is therefore looked up among the local apps, while one with 0x50 needs a
// connection.
class NetOpsTest : public testing::OpsTest {
 protected:
  void SetUp() override {
    // The base comes first, since the lines below already use the core and the side it provides.
    OpsTest::SetUp();
    std::memset(side.host_id, 0x40, 32);
    add_keyed_identity(0xA1, "Alice", 7, true);
    add_keyed_identity(0xB2, "Bob", 8, false);
    std::memset(alice, 0xA1, 32);
    std::memset(bob, 0xB2, 32);
    // Success is 1 here, unlike the calls on the app database below, which answer 0.
    ASSERT_EQ(quon_identity_add_contact(core, alice, bob), 1);
  }
  // Fills a pool slot by hand, without going through connection_init, as a link from Alice to
  // Bob's device on host 0x50. The caller picks the index, and so must keep two connections of one
  // test apart. Id, times and address stay as they were; a test that reads them has to set them
  // itself.
  quon_connection_t* connection(int cid, std::uint8_t state, std::uint8_t protocol_state) {
    quon_connection_t* c = &core->connections[cid];
    c->state = state;
    c->protocol_state = protocol_state;
    std::memcpy(c->luid, alice, 32);
    std::memcpy(c->ruid, bob, 32);
    std::memset(c->rhid, 0x50, 32);
    return c;
  }
  // A complete peer as an app would name it, from Alice to Bob. The rsid 0x60 belongs to no
  // admitted app, so with this host's own rhid 0x40 the peer is well formed but cannot be reached.
  Map peer(std::uint8_t rhid, const std::string& protocol = "ostrel") {
    return Map{{"luid", bytes32(0xA1)},
               {"ruid", bytes32(0xB2)},
               {"rhid", bytes32(rhid)},
               {"rsid", bytes32(0x60)},
               {"protocol", protocol}};
  }

  // The same ids as bytes32(0xA1) and bytes32(0xB2), kept as raw bytes for the C calls that take
  // pointers.
  std::uint8_t alice[32];
  std::uint8_t bob[32];
};

// In each row the arguments before the faulty one are good, so the call gets as far as the check
// the row is about. For "connect ruid" the luid has its 32 bytes and the ruid 31. The texts are
// part of what is tested, down to the error number in front.
TEST_F(NetOpsTest, DiagnosticsErrorTable) {
  // Slot 5 is taken but already closing, while slot 3 stays free. Both are valid indexes and give
  // "Connection not open"; -1 and 100 are refused as indexes.
  connection(5, QUON_CONNECTION_CLOSING, 0);
  struct Case {
    const char* name;
    const char* op;
    Array args;
    const char* error;
  } cases[] = {
      {"disconnect text", "connection.disconnect", {"1"}, "343 Invalid argument. Int index required."},
      {"disconnect -1", "connection.disconnect", {-1}, "344 Invalid connection index"},
      {"disconnect 100", "connection.disconnect", {100}, "344 Invalid connection index"},
      {"disconnect free slot", "connection.disconnect", {3}, "344 Connection not open"},
      {"disconnect closing slot", "connection.disconnect", {5}, "344 Connection not open"},
      {"connect luid", "connection.connect", {1, bytes32(2)}, "343 Invalid argument. luid (Buffer of QUON_ID_LEN) required."},
      {"connect ruid", "connection.connect", {bytes32(1), bytes_n(31, 2)},
       "343 Invalid argument. ruid (Buffer of QUON_ID_LEN) required."},
      {"connect rhid", "connection.connect", {bytes32(1), bytes32(2), bytes_n(31, 3)},
       "343 Invalid argument. rhid must be Buffer of QUON_QHID_LEN."},
      {"apps not map", "connection.apps", {1}, "307 Argument 0 not object."},
      {"apps luid", "connection.apps", {Map{{"luid", 1}}}, "307 Argument luid not Buffer."},
      {"apps ruid", "connection.apps", {Map{{"luid", bytes32(1)}, {"ruid", bytes_n(3, 0)}}},
       "307 Argument ruid not Buffer(32)."},
      {"apps rhid", "connection.apps", {Map{{"luid", bytes32(1)}, {"ruid", bytes32(1)}}}, "307 Argument rhid not Buffer."},
      {"apps none", "connection.apps", {Map{{"luid", bytes32(1)}, {"ruid", bytes32(1)}, {"rhid", bytes32(1)}}},
       "39 Connection not found."},
      {"bootstrap host", "dht.bootstrap", {1, 2}, "307 Argument 0 (host) must be string."},
      {"bootstrap long host", "dht.bootstrap", {std::string(255, 'h'), 2}, "307 Failed to read host string."},
      {"bootstrap port type", "dht.bootstrap", {"h", "2"}, "307 Argument 1 (port) must be int."},
      {"bootstrap port 0", "dht.bootstrap", {"h", 0}, "307 Invalid port number."},
      {"bootstrap port 70000", "dht.bootstrap", {"h", 70000}, "307 Invalid port number."},
      {"announce without DHT", "dht.announce", {}, "500 DHT not initialized."},
      {"search type", "dht.search", {"x"}, "307 Argument 0 (signerId) must be Buffer."},
      {"search length", "dht.search", {bytes_n(31, 0)}, "307 Argument 0 (signerId) must be Buffer(32)."},
      {"search without DHT", "dht.search", {bytes32(0)}, "500 DHT not initialized."},
      {"relay add missing", "relay.add", {}, "306 Could not add relay. Missing parameter 0."},
      {"relay add int", "relay.add", {5}, "306 Could not add relay. Expecting string parameter host: 203.0.113.7:4300."},
      {"relay add long", "relay.add", {std::string(256, '1')}, "306 Could not read relay address string."},
      {"relay add garbage", "relay.add", {"relay://nonsense"}, "306 Could not parse relay address."},
      {"relay add no port", "relay.add", {"192.0.2.4:0"}, "306 Could not parse relay address."},
      {"relay remove missing", "relay.remove", {}, "306 Could not remove relay. Missing parameter 0."},
      {"nearby luid", "nearby.contactRequest", {bytes_n(3, 0)}, "307 Argument 1 not Buffer(32)."},
      {"nearby rhid", "nearby.contactRequest", {bytes32(1), bytes32(2), 3}, "307 Argument 3 not Buffer."},
      {"nearby none", "nearby.contactRequest", {bytes32(1), bytes32(2), bytes32(3)}, "304 Nearby entry not found."},
  };
  for (Case& c : cases) EXPECT_EQ(error(admin, c.op, c.args), c.error) << c.name;
  // The same calls made by an app without admin rights: they need no arguments, so the missing
  // permission is the one thing that can stop them.
  for (const char* op : {"connection.list", "connection.pool", "ice.list", "utp.list", "dht.status", "relay.list",
                         "nearby.list", "connection.disconnectAll"}) {
    EXPECT_EQ(error(user, op), "403 Admin permission required") << op;
  }
  // A refusal must come before the action: no refused disconnect reached close_connection, and no
  // bad relay address was passed on.
  EXPECT_TRUE(net.closed.empty());
  EXPECT_TRUE(net.relay_all.empty());
}

// Slot 2 is still being made and slot 4 has finished its handshake. The list therefore has one
// entry and the pool two, in slot order, which the indexes 0 and 1 below rely on.
TEST_F(NetOpsTest, ConnectionListShowsOnlyFinishedHandshakesThePoolShowsAll) {
  connection(2, QUON_CONNECTION_MAKING, 1);
  quon_connection_t* c = connection(4, QUON_CONNECTION_CONNECTED, kQuonProtocolRunning);
  const std::uint8_t ip[4] = {192, 0, 2, 9};
  std::memcpy(c->ipv4, ip, 4);
  c->port = 4000;
  c->transport = QUON_TRANSPORT_UTP;
  // The times in the answer are differences to this clock: created at 40 gives an age of 60, last
  // input at 90 gives 10 idle. No ping was ever noted, and that is shown as -1 rather than as a
  // huge age.
  core->seconds = 100;
  c->created = 40;
  c->last_input = 90;
  Value list = data(admin, "connection.list");
  ASSERT_EQ(list.as_array().size(), 1u);
  const Value& e = list.as_array()[0];
  EXPECT_EQ(diag(at(e, "cid")), "4");
  EXPECT_EQ(at(e, "remoteAddress").as_text(), "192.0.2.9:4000");
  EXPECT_EQ(at(e, "transport").as_text(), "utp");
  EXPECT_EQ(diag(at(e, "age")), "60");
  EXPECT_EQ(diag(at(e, "idleInput")), "10");
  EXPECT_EQ(diag(at(e, "ageSinceLastPing")), "-1");
  EXPECT_EQ(at(e, "protocolState").as_text(), "quon_running");
  Value pool = data(admin, "connection.pool");
  ASSERT_EQ(pool.as_array().size(), 2u);
  EXPECT_EQ(at(pool.as_array()[0], "state").as_text(), "in_making");
  EXPECT_EQ(at(pool.as_array()[1], "state").as_text(), "connected");

  EXPECT_EQ(diag(data(admin, "connection.disconnect", Array{4})), "true");
  // The double records the index in the pool, so this shows that the cid from the list is the slot
  // that gets closed.
  EXPECT_EQ(net.closed, std::vector<int>{4});
}

// The third argument chooses the host. A text such as "any" reaches the network side as a null
// rhid, which the double records as "", while a buffer of 32 bytes is passed on unchanged. The
// number the network side returns is what the app sees as attempts.
TEST_F(NetOpsTest, ConnectTriesTheGivenHostOrAllOfThem) {
  net.connect_attempts = 2;
  EXPECT_EQ(diag(data(admin, "connection.connect", Array{bytes32(0xA1), bytes32(0xB2), "any"})), "{\"attempts\": 2}");
  data(admin, "connection.connect", Array{bytes32(0xA1), bytes32(0xB2), bytes32(0x50)});
  ASSERT_EQ(net.connects.size(), 2u);
  EXPECT_EQ(net.connects[0].rhid, "");
  EXPECT_EQ(net.connects[1].rhid, to_hex(Bytes(32, 0x50)));
}

TEST_F(NetOpsTest, DhtStatusBootstrapAnnounceAndItems) {
  // The double already holds state 3 here, so "uninit" has to come from the core itself, which has
  // no DHT yet.
  EXPECT_EQ(diag(data(admin, "dht.status")),
            "{\"state\": \"uninit\", \"goodNodes\": 0, \"dubiousNodes\": 0, \"cachedNodes\": 0}");
  // State 2 is a DHT that exists but is not ready. Bootstrapping works in it, and is what creates
  // the DHT through dht_init; announcing is refused until the state is 3.
  net.dht_state = 2;
  EXPECT_EQ(diag(data(admin, "dht.bootstrap", Array{"router.example", 6881})), "{\"success\": true}");
  EXPECT_EQ(net.bootstraps, std::vector<std::string>{"router.example:6881"});
  EXPECT_EQ(error(admin, "dht.announce"), "500 DHT not ready.");
  net.dht_state = 3;
  net.good = 7;
  EXPECT_EQ(at(data(admin, "dht.status"), "state").as_text(), "ready");
  // A negative result is a failure and must not show up as a count: -1 gives success false with 0
  // announced, 2 gives success true with 2.
  net.announce_result = -1;
  EXPECT_EQ(diag(data(admin, "dht.announce")), "{\"success\": false, \"announced\": 0}");
  net.announce_result = 2;
  EXPECT_EQ(diag(data(admin, "dht.announce")), "{\"success\": true, \"announced\": 2}");
  // A failed search is an ordinary answer with success false, not an error.
  net.search_result = -1;
  EXPECT_EQ(diag(data(admin, "dht.search", Array{bytes32(1)})), "{\"success\": false}");
  testing::NetDouble::Item item{};
  std::memset(item.target, 9, 32);
  item.seq = 5;
  // The list reports the length of a value, here 12, and leaves out its bytes.
  item.value = Bytes(12, 1);
  item.time = 1234;
  net.mutable_items.push_back(item);
  Value m = data(admin, "dht.mutable.list");
  EXPECT_EQ(diag(at(m, "count")), "1");
  EXPECT_EQ(diag(at(m, "items").as_array().at(0)),
            "{\"target\": h'" + to_hex(Bytes(32, 9)) + "', \"seq\": 5, \"blobLen\": 12, \"time\": 1234}");
  // Taking the pointer away makes the next bootstrap create the DHT again, and this time dht_init
  // answers -1. The pointer was to the double's own token, so dropping it leaks nothing.
  net.dht_init_ok = false;
  core->dht = nullptr;
  EXPECT_EQ(error(admin, "dht.bootstrap", Array{"h", 1}), "500 Failed to initialize DHT.");
}

// Adding hands the address to the network side, and the double makes no relay client from it. The
// clients needed for listing and removing are therefore put into the core by hand below.
TEST_F(NetOpsTest, RelaysAreParsedBeforeTheyAreAddedAndRemovedByAddress) {
  EXPECT_EQ(diag(data(admin, "relay.add", Array{"192.0.2.4:40000"})), "true");
  EXPECT_EQ(net.relay_all, std::vector<std::string>{"192.0.2.4:40000"});
  EXPECT_EQ(side.config_saves, 1);
  // Two clients of one address, as when two identities use the same relay. Each is pushed to the
  // front, so the connected one, made first, ends up second: it is entry 1 of the list. The test
  // does not free them; they leave the core's list when the relay is removed.
  for (int i = 0; i < 2; ++i) {
    auto* r = static_cast<quon_relay_client_t*>(quon_platform_malloc(sizeof(quon_relay_client_t)));
    std::memset(r, 0, sizeof *r);
    const std::uint8_t ip[4] = {192, 0, 2, 4};
    std::memcpy(r->server_ip, ip, 4);
    r->server_port = 40000;
    r->state = i == 0 ? QUON_RELAY_CONNECTED : QUON_RELAY_WAIT_RECONNECT;
    r->next = core->relay_clients;
    core->relay_clients = r;
  }
  Value list = data(admin, "relay.list");
  ASSERT_EQ(list.as_array().size(), 2u);
  // The uid is 32 zero bytes because the client was cleared and never given one.
  EXPECT_EQ(diag(list.as_array()[1]), "{\"host\": \"192.0.2.4:40000\", \"connected\": true, \"state\": \"connected\", "
                                      "\"uid\": h'" + to_hex(Bytes(32, 0)) + "'}");
  EXPECT_EQ(diag(data(admin, "relay.remove", Array{"relay://192.0.2.4:40000"})), "true");
  EXPECT_EQ(net.relay_closed, 2);
  EXPECT_EQ(core->relay_clients, nullptr);
  // Text that is no address matches no relay and gives false. relay.add answers the same kind of
  // input with an error, and relay.remove does so when the argument is missing.
  EXPECT_EQ(diag(data(admin, "relay.remove", Array{"not an address"})), "false");
}

// Two entries are put in and one is listed, since a host must not show itself as its own
// neighbour. The request then finds the other entry by its uid and host id and opens a connection
// to the address noted there.
TEST_F(NetOpsTest, NearbyListAndContactRequest) {
  quon_nearby_entry_t local{};
  local.kind = QUON_NEARBY_LOCAL;
  std::memset(local.uid, 0xB2, 32);
  std::memset(local.host_id, 0x50, 32);
  std::strcpy(local.name, "Bob");
  const std::uint8_t ip[4] = {192, 0, 2, 9};
  std::memcpy(local.ipv4, ip, 4);
  local.port = 4000;
  local.claim = 1;
  quon_nearby_add(core, &local);
  quon_nearby_entry_t self{};
  self.kind = QUON_NEARBY_LOCAL;
  std::memset(self.host_id, 0x40, 32);  // this host: left out
  quon_nearby_add(core, &self);
  Value list = data(admin, "nearby.list");
  ASSERT_EQ(list.as_array().size(), 1u);
  EXPECT_EQ(diag(at(list.as_array()[0], "transports")), "[\"quon://192.0.2.9:4000\"]");
  EXPECT_EQ(diag(at(list.as_array()[0], "claim")), "true");

  // The extra data of a request may have 512 bytes: 513 are refused, 512 go through. These
  // messages count arguments from 1, so "Argument 4" is the last one, while the connection and dht
  // calls count from 0.
  EXPECT_EQ(error(admin, "nearby.contactRequest", Array{bytes32(0xA1), bytes32(0xB2), bytes32(0x50), bytes_n(513, 1)}),
            "340 Argument 4 too big");
  EXPECT_EQ(diag(data(admin, "nearby.contactRequest", Array{bytes32(0xA1), bytes32(0xB2), bytes32(0x50), bytes_n(512, 1)})),
            "true");
  ASSERT_EQ(net.opened.size(), 1u);
  EXPECT_EQ(net.opened[0].address, "192.0.2.9:4000");
  // The double notes which slot was opened, and through it the test reads what the core wrote
  // there. The slot has to be marked as a contact request and hold the data until it can be sent.
  const quon_connection_t& c = core->connections[net.opened[0].cid];
  EXPECT_EQ(c.contact_request, 1);
  EXPECT_EQ(c.request_meta_length, 512u);
  // With the pool full connection_init returns null, which must become an error for the app rather
  // than a crash.
  net.pool_full = true;
  EXPECT_EQ(error(admin, "nearby.contactRequest", Array{bytes32(0xA1), bytes32(0xB2), bytes32(0x50)}),
            "304 No vacant connection available.");
  EXPECT_EQ(diag(data(admin, "nearby.clear")), "true");
  // Clearing marks the entry as unused in place; the table itself stays.
  EXPECT_EQ(core->nearby[0].in_use, 0);
}

// Local delivery has several conditions, and the test breaks them one at a time after one send
// that works: an app with that rsid must be registered, it must speak the named protocol, and it
// must have been granted the identity that is addressed.
TEST_F(NetOpsTest, PeerSendDeliversLocallyOnlyToARegisteredReceiver) {
  grant(user, 0xA1);
  std::uint8_t all_of_them[1][32];
  std::memcpy(all_of_them[0], bob, 32);
  // An allow list shows the app just the contacts on it, so Bob has to be on it for the send to
  // pass.
  ASSERT_EQ(quon_app_db_set_contacts(core, user.id, alice, QUON_CONTACTS_ALLOW, all_of_them, 1), 0);
  testing::FakeApp receiver = make_app(3, "ostrel-2", 2);
  ASSERT_EQ(admit(receiver, testing::Ask{{"ostrel"}, false, true}), "approved");
  grant(receiver, 0xB2);
  // Admission and grants may already have sent the receiver something. Emptying its queue here
  // makes the count of one below mean the frame alone.
  drop_messages(receiver);
  Map to_receiver{{"luid", bytes32(0xA1)},  {"ruid", bytes32(0xB2)},           {"rhid", bytes32(0x40)},
                  {"rsid", Value(Bytes(receiver.id, receiver.id + 32))}, {"protocol", "ostrel"}};
  EXPECT_EQ(diag(reply(user, "peer.send", Array{to_receiver, Value(Bytes{1, 2, 3})})), "{\"ack\": 7}");
  auto got = side.take(receiver.id);
  ASSERT_EQ(got.size(), 1u);
  // The receiver sees the peer from its own side: luid and ruid have changed places, and rsid is
  // now the sender's app id. The rhid stays 0x40, as both apps are on this host.
  EXPECT_EQ(diag(got[0]), "{\"type\": \"frame\", \"peer\": {\"luid\": h'" + to_hex(bob, 32) + "', \"ruid\": h'" +
                              to_hex(alice, 32) + "', \"rhid\": h'" + to_hex(Bytes(32, 0x40)) + "', \"rsid\": h'" +
                              to_hex(user.id, 32) + "', \"protocol\": \"ostrel\"}, \"data\": h'010203'}");
  // Not to an app that is not connected, or of another protocol.
  EXPECT_EQ(error(user, "peer.send", Array{peer(0x40), Value(Bytes{1})}), "311 No connection.");
  // Index 4 is the protocol, by its place in the map above; an entry added before it would make
  // this line change something else.
  to_receiver[4].second = "other";
  EXPECT_EQ(error(user, "peer.send", Array{to_receiver, Value(Bytes{1})}), "311 No connection.");
  // Not for an identity the receiver may not use.
  ASSERT_EQ(quon_app_db_revoke_identity(core, receiver.id, bob), 0);
  // The protocol is set right again, so the withdrawn identity is the one thing left that can stop
  // the send.
  to_receiver[4].second = "ostrel";
  EXPECT_EQ(error(user, "peer.send", Array{to_receiver, Value(Bytes{1})}), "403 Identity not granted");
}

// The receiving app's reader takes frames of up to 4 MiB: the largest
// payload that makes one is delivered, one byte more is refused to the
// sender, locally and towards a remote core alike, and nothing is written.
TEST_F(NetOpsTest, PeerSendRefusesAPayloadWhoseFrameTheAppCouldNotRead) {
  grant(user, 0xA1);
  ASSERT_EQ(quon_app_db_set_contacts(core, user.id, alice, QUON_CONTACTS_ALL, nullptr, 0), 0);
  testing::FakeApp receiver = make_app(3, "ostrel-2", 2);
  ASSERT_EQ(admit(receiver, testing::Ask{{"ostrel"}, false, true}), "approved");
  grant(receiver, 0xB2);
  drop_messages(receiver);
  Map to_receiver{{"luid", bytes32(0xA1)},  {"ruid", bytes32(0xB2)},           {"rhid", bytes32(0x40)},
                  {"rsid", Value(Bytes(receiver.id, receiver.id + 32))}, {"protocol", "ostrel"}};
  // Starts a little below the limit and grows until one byte more would no longer fit, so the test
  // need not know how much the frame adds. The 300 must be at least that much: otherwise the loop
  // would stop at once with a payload that is already too large.
  std::size_t fits = kQuonAppMessageMax - 300;
  while (quon_app_frame_message_length("ostrel", fits + 1) <= kQuonAppMessageMax) ++fits;
  EXPECT_EQ(diag(reply(user, "peer.send", Array{to_receiver, Value(Bytes(fits, 7))})), "{\"ack\": 7}");
  auto got = side.take(receiver.id);
  ASSERT_EQ(got.size(), 1u);
  // At this size a payload byte adds exactly one byte to the message, since the length of the byte
  // string's head no longer changes. The largest payload that fits therefore fills the message to
  // the limit exactly.
  EXPECT_EQ(side.longest_app_message, kQuonAppMessageMax);
  EXPECT_EQ(error(user, "peer.send", Array{to_receiver, Value(Bytes(fits + 1, 7))}),
            "413 Payload too large for the receiving app");
  EXPECT_TRUE(side.take(receiver.id).empty());

  // The connection is made only now, so the remote path is open and the refusal cannot be a
  // missing connection.
  connection(6, QUON_CONNECTION_CONNECTED, kQuonProtocolRunning);
  EXPECT_EQ(error(user, "peer.send", Array{peer(0x50), Value(Bytes(fits + 1, 7))}),
            "413 Payload too large for the receiving app");
  EXPECT_TRUE(net.sent.empty());
}

TEST_F(NetOpsTest, PeerSendChecksItsPeerAndItsSender) {
  // This peer has nothing but a luid, and still the answer is about the grant: the identity is
  // checked before the other fields are read.
  EXPECT_EQ(error(user, "peer.send", Array{Map{{"luid", bytes32(0xA1)}}, Value(Bytes{1})}), "403 Identity not granted");
  grant(user, 0xA1);
  // The grant alone is not enough. Until the app has been given Alice's contacts, Bob is not
  // visible to it.
  EXPECT_EQ(error(user, "peer.send", Array{peer(0x50), Value(Bytes{1})}), "403 Peer not visible to this app");
  ASSERT_EQ(quon_app_db_set_contacts(core, user.id, alice, QUON_CONTACTS_ALL, nullptr, 0), 0);
  // With grant and contacts in place the rows reach the checks of form. The last row is correct in
  // every field and fails just for want of a connection, so the table has to run before slot 6 is
  // filled below.
  struct Case {
    const char* name;
    Array args;
    const char* error;
  } cases[] = {
      {"luid type", {Map{{"luid", 1}}}, "311 Invalid peer. (luid not Buffer)"},
      {"ruid length", {Map{{"luid", bytes32(0xA1)}, {"ruid", bytes_n(31, 0)}}}, "311 Invalid peer. (ruid length)"},
      {"protocol of 11", {peer(0x50, "abcdefghijk"), Value(Bytes{1})}, "311 Invalid peer. (protocol name length)"},
      {"protocol type", {Map{{"luid", bytes32(0xA1)}, {"ruid", bytes32(0xB2)}, {"rhid", bytes32(1)}, {"rsid", bytes32(1)}, {"protocol", 5}}},
       "311 Invalid peer. (protocol not String)"},
      {"payload", {peer(0x50), "text"}, "311 Invalid payload."},
      {"no connection", {peer(0x50), Value(Bytes{1})}, "311 No connection."},
  };
  for (Case& c : cases) EXPECT_EQ(error(user, "peer.send", c.args), c.error) << c.name;

  quon_connection_t* c = connection(6, QUON_CONNECTION_CONNECTED, kQuonProtocolRunning);
  EXPECT_EQ(diag(reply(user, "peer.send", Array{peer(0x50), Value(Bytes{9, 9})})), "{\"ack\": 7}");
  ASSERT_EQ(net.sent.size(), 1u);
  // What goes over the wire is a map whose "req" is a byte string, and the request is encoded
  // inside that. Its arguments are the sending app, the receiving app, the protocol and the
  // payload. It has no id, so the ack comes from handing the message over and not from an answer
  // of the remote core.
  auto outer = cb::decode(net.sent[0]);
  auto inner = cb::decode(outer->find("req")->as_bytes());
  EXPECT_EQ(diag(*inner), "{\"op\": \"send\", \"args\": [h'" + to_hex(user.id, 32) + "', h'" + to_hex(Bytes(32, 0x60)) +
                              "', \"ostrel\", h'0909']}");
  // The result -4 means the buffer is full, which the app can wait out, so the connection has to
  // remember that someone wants to hear when it can write again. Other failures, such as 1, are
  // final and give 500.
  net.send_result = -4;
  EXPECT_EQ(error(user, "peer.send", Array{peer(0x50), Value(Bytes{1})}), "507 Out buffer full, wait for writable");
  EXPECT_NE(c->writable_waiters, 0);
  net.send_result = 1;
  EXPECT_EQ(error(user, "peer.send", Array{peer(0x50), Value(Bytes{1})}), "500 Send failed");
  // The double would still answer 1, which gave 500 a moment ago. Getting 507 instead shows that
  // the flag is looked at before the result of a send counts.
  c->would_block = 1;
  EXPECT_EQ(error(user, "peer.send", Array{peer(0x50), Value(Bytes{1})}), "507 Out buffer full, wait for writable");
}

// Pins are stored per app with a policy and a priority, under the three ids luid, ruid and rhid
// together. The pins made here differ in rhid, so none replaces another.
TEST_F(NetOpsTest, PinsPermissionsAndTheirChecks) {
  grant(user, 0xA1);
  ASSERT_EQ(quon_app_db_set_contacts(core, user.id, alice, QUON_CONTACTS_ALL, nullptr, 0), 0);
  EXPECT_EQ(diag(data(user, "permissions")),
            "{\"admin\": false, \"identities\": [h'" + to_hex(alice, 32) + "']}");
  // Priorities are brought into the range 0 to 255 rather than refused: 300 is stored as 255 and
  // -5 as 0.
  EXPECT_EQ(diag(data(user, "peer.pin", Array{bytes32(0xA1), bytes32(0xB2), bytes32(0x50), "always", 300})), "true");
  EXPECT_EQ(diag(data(user, "peer.pin", Array{bytes32(0xA1), bytes32(0xB2), bytes32(0x51), "eager", -5})), "true");
  // Here luid and ruid are the same. An identity may pin its own other devices without being its
  // own contact.
  EXPECT_EQ(diag(data(user, "peer.pin", Array{bytes32(0xA1), bytes32(0xA1), bytes32(0x52), "eager"})), "true");
  Value pins = data(user, "peer.pins");
  ASSERT_EQ(pins.as_array().size(), 3u);
  // The newest pin is listed first, so index 2 is the first one made and index 1 the second.
  EXPECT_EQ(diag(at(pins.as_array()[2], "priority")), "255");
  EXPECT_EQ(diag(at(pins.as_array()[1], "priority")), "0");
  EXPECT_EQ(at(pins.as_array()[1], "policy").as_text(), "eager");
  // The three new pins must lead to at least three checks of the connections, so that a pin takes
  // effect soon after it is made.
  EXPECT_GE(side.connection_checks, 3);
  struct Case {
    const char* name;
    const char* op;
    Array args;
    const char* error;
  } cases[] = {
      {"capital policy", "peer.pin", {bytes32(0xA1), bytes32(0xB2), bytes32(0x50), "Always"},
       "400 Policy must be 'always' or 'eager'"},
      {"policy type", "peer.pin", {bytes32(0xA1), bytes32(0xB2), bytes32(0x50), 1}, "400 Argument 3 must be policy string"},
      {"not a contact", "peer.pin", {bytes32(0xA1), bytes32(0xC3), bytes32(0x50), "always"},
       "400 ruid must be a contact of luid or same identity"},
      {"not granted", "peer.pin", {bytes32(0xB2), bytes32(0xB2), bytes32(0x50), "always"}, "403 Identity not granted"},
      {"luid type", "peer.pin", {1}, "400 Argument 0 must be luid Buffer(32)"},
      {"rhid length", "peer.unpin", {bytes32(0xA1), bytes32(0xB2), bytes_n(3, 0)}, "400 rhid must be 32 bytes"},
      {"no such pin", "peer.unpin", {bytes32(0xA1), bytes32(0xB2), bytes32(0x59)}, "404 Pin not found"},
  };
  // These calls run while the three pins exist, and none of them may change the pins: the count of
  // two after the next unpin depends on it.
  for (Case& c : cases) EXPECT_EQ(error(user, c.op, c.args), c.error) << c.name;
  EXPECT_EQ(diag(data(user, "peer.unpin", Array{bytes32(0xA1), bytes32(0xB2), bytes32(0x50)})), "true");
  EXPECT_EQ(data(user, "peer.pins").as_array().size(), 2u);
}

// The receiver is registered, speaks "game" and may use Bob, and there is an open connection as
// well. Nothing but the sender's own protocol is then left to refuse the first three sends.
TEST_F(NetOpsTest, PeerSendOnlyUnderAProtocolTheSenderHolds) {
  grant(user, 0xA1);
  ASSERT_EQ(quon_app_db_set_contacts(core, user.id, alice, QUON_CONTACTS_ALL, nullptr, 0), 0);
  testing::FakeApp game = make_app(3, "game", 2);
  ASSERT_EQ(admit(game, testing::Ask{{"game"}, false, true}), "approved");
  grant(game, 0xB2);
  drop_messages(game);
  connection(6, QUON_CONNECTION_CONNECTED, kQuonProtocolRunning);
  Map to_game{{"luid", bytes32(0xA1)},  {"ruid", bytes32(0xB2)},          {"rhid", bytes32(0x40)},
              {"rsid", Value(Bytes(game.id, game.id + 32))}, {"protocol", "game"}};
  // Neither to a local app nor over a connection, and not for an admin
  // either: a receiver takes the protocol a frame names as the sender's.
  EXPECT_EQ(error(user, "peer.send", Array{to_game, Value(Bytes{1})}), "403 Protocol not granted");
  EXPECT_EQ(error(user, "peer.send", Array{peer(0x50, "quon"), Value(Bytes{1})}), "403 Protocol not granted");
  // The admin app speaks "quon", so "ostrel" is as foreign to it as "game" is to the user app.
  EXPECT_EQ(error(admin, "peer.send", Array{peer(0x50, "ostrel"), Value(Bytes{1})}), "403 Protocol not granted");
  EXPECT_TRUE(side.take(game.id).empty());
  EXPECT_TRUE(net.sent.empty());
  // Its own protocol still goes.
  EXPECT_EQ(diag(reply(user, "peer.send", Array{peer(0x50), Value(Bytes{1})})), "{\"ack\": 7}");
  EXPECT_EQ(net.sent.size(), 1u);
}

TEST_F(NetOpsTest, AContactHiddenFromTheAppIsPinnedAsAStranger) {
  grant(user, 0xA1);
  // One text for both cases: 0xC3, which is no contact at all, and Bob, who is one but hidden.
  // Were the answers to differ, an app could find out about contacts it was not shown.
  const std::string stranger = "400 ruid must be a contact of luid or same identity";
  EXPECT_EQ(error(user, "peer.pin", Array{bytes32(0xA1), bytes32(0xC3), bytes32(0x50), "always"}), stranger);
  EXPECT_EQ(error(user, "peer.pin", Array{bytes32(0xA1), bytes32(0xB2), bytes32(0x50), "always"}), stranger);
  std::uint8_t others[1][32];
  std::memset(others[0], 0xC3, 32);
  // An allow list that names just 0xC3 still leaves Bob hidden, as he is not on it.
  ASSERT_EQ(quon_app_db_set_contacts(core, user.id, alice, QUON_CONTACTS_ALLOW, others, 1), 0);
  EXPECT_EQ(error(user, "peer.pin", Array{bytes32(0xA1), bytes32(0xB2), bytes32(0x50), "always"}), stranger);
  // None of the refused calls may leave a pin behind.
  EXPECT_EQ(quon_peer_pin_list(core, user.id), nullptr);
  // Shown, it can be pinned; an admin app sees every contact.
  ASSERT_EQ(quon_app_db_set_contacts(core, user.id, alice, QUON_CONTACTS_DENY, others, 1), 0);
  // As a deny list the same entry hides 0xC3 alone, so Bob becomes visible.
  EXPECT_EQ(diag(data(user, "peer.pin", Array{bytes32(0xA1), bytes32(0xB2), bytes32(0x50), "always"})), "true");
  EXPECT_EQ(diag(data(admin, "peer.pin", Array{bytes32(0xA1), bytes32(0xB2), bytes32(0x51), "always"})), "true");

  // Hidden again after the pin, the contact is no longer dialled for this
  // app (the admin's pin still holds); shown again, the pin holds again.
  auto dialled = [&] {
    // Collects the first byte of each rhid as two hex digits, enough to tell the pins 0x50 and
    // 0x51 apart. They are copied before the list is freed, and sorted because the order of the
    // list is not what is tested.
    std::vector<std::string> rhids;
    quon_effective_pin_t* list = quon_peer_pin_build_effective(core);
    for (auto* p = list; p != nullptr; p = p->next) rhids.push_back(to_hex(p->rhid, 32).substr(0, 2));
    quon_effective_pin_free(list);
    std::sort(rhids.begin(), rhids.end());
    return rhids;
  };
  EXPECT_EQ(dialled(), (std::vector<std::string>{"50", "51"}));
  // The list now names Bob, so denying it hides him. The user's pin 0x50 drops out of the
  // effective ones while the admin's 0x51 stays.
  std::memset(others[0], 0xB2, 32);
  ASSERT_EQ(quon_app_db_set_contacts(core, user.id, alice, QUON_CONTACTS_DENY, others, 1), 0);
  EXPECT_EQ(dialled(), std::vector<std::string>{"51"});
  EXPECT_EQ(data(user, "peer.pins").as_array().size(), 1u) << "the app may still see and remove its pin";
  // The pin was skipped and not deleted, so it counts again as soon as Bob is visible, without a
  // new call from the app.
  ASSERT_EQ(quon_app_db_set_contacts(core, user.id, alice, QUON_CONTACTS_ALL, nullptr, 0), 0);
  EXPECT_EQ(dialled(), (std::vector<std::string>{"50", "51"}));
}

// A lost grant is final for the pins made under it, unlike a hidden contact, whose pin merely
// rests. Two identities are granted so that the test can see that the pins of the other one stay.
TEST_F(NetOpsTest, PinsGoWithTheGrantTheyWereMadeUnder) {
  add_keyed_identity(0xD4, "Dana", 9, true);
  grant(user, 0xA1);
  grant(user, 0xD4);
  ASSERT_EQ(quon_app_db_set_contacts(core, user.id, alice, QUON_CONTACTS_ALL, nullptr, 0), 0);
  EXPECT_EQ(diag(data(user, "peer.pin", Array{bytes32(0xA1), bytes32(0xB2), bytes32(0x50), "always"})), "true");
  EXPECT_EQ(diag(data(user, "peer.pin", Array{bytes32(0xA1), bytes32(0xA1), bytes32(0x52), "eager"})), "true");
  EXPECT_EQ(diag(data(user, "peer.pin", Array{bytes32(0xD4), bytes32(0xD4), bytes32(0x53), "always"})), "true");
  auto effective = [&] {
    // The luid is collected here, as it names the grant a pin belongs to. Two pins are under 0xA1,
    // one to Bob and one to Alice's own device, and one is under 0xD4.
    std::vector<std::string> luids;
    quon_effective_pin_t* list = quon_peer_pin_build_effective(core);
    for (auto* p = list; p != nullptr; p = p->next) luids.push_back(to_hex(p->luid, 32).substr(0, 2));
    quon_effective_pin_free(list);
    return luids;
  };
  ASSERT_EQ(effective().size(), 3u);

  EXPECT_EQ(diag(data(admin, "app.revokeIdentity", Array{Value(Bytes(user.id, user.id + 32)), bytes32(0xA1)})), "true");
  // Both pins of 0xA1 are gone with one revocation, the one to Alice's own device included.
  EXPECT_EQ(effective(), std::vector<std::string>{"d4"});
  Value pins = data(user, "peer.pins");
  ASSERT_EQ(pins.as_array().size(), 1u);
  EXPECT_EQ(at(pins.as_array()[0], "luid"), bytes32(0xD4));
  // Granted again, nothing of the old pins comes back.
  grant(user, 0xA1);
  EXPECT_EQ(data(user, "peer.pins").as_array().size(), 1u);

  EXPECT_EQ(diag(data(admin, "app.remove", Array{Value(Bytes(user.id, user.id + 32))})), "true");
  // Removing the app takes the last pin too, so no connection is kept up for an app that no longer
  // exists.
  EXPECT_TRUE(effective().empty());
}

// Core-to-core RPC on one connection: requests fed as the remote core
// would send them, replies and requests read back from what the connection
// was asked to send, and frames delivered to the admitted fake apps.
class C2cRpcTest : public NetOpsTest {
 protected:
  void SetUp() override {
    NetOpsTest::SetUp();
    // The server side of the RPC belongs to the core and is set up once; the client below belongs
    // to one connection.
    ASSERT_EQ(quon_core_init_rpc(core), 0);
    c = connection(6, QUON_CONNECTION_CONNECTED, kQuonProtocolRunning);
    // The slot was filled by hand, so the way back to its core has to be set as well. The client
    // gets the connection as its context, and its requests leave through that connection.
    c->core = core;
    rpc_client_init(&c->rpc, "c2c", quon_core_rpc_client_send, c);
    // The user app may use Alice and see all her contacts.
    grant(user, 0xA1);
    ASSERT_EQ(quon_app_db_set_contacts(core, user.id, alice, QUON_CONTACTS_ALL, nullptr, 0), 0);
  }

  // A request from the remote core; what this core sent back, unwrapped.
  std::vector<Value> request(const std::string& op, Array args, int id) {
    // Old messages are dropped first, so the result holds what this one request caused. The
    // request is handed over bare, without the outer "req" map, and the answers are in net.sent as
    // soon as the call returns.
    net.sent.clear();
    Bytes frame = cb::encode(Value(Map{{"op", op}, {"args", std::move(args)}, {"id", id}}));
    quon_core_feed_to_rpc_server(core, c, frame.data(), frame.size());
    return unwrap("res");
  }
  // Takes everything sent since the last call, in order, and leaves net.sent empty. Each message
  // must be a map holding the given key with an encoded value inside it; one without the key fails
  // the test and is left out of the result.
  std::vector<Value> unwrap(const char* key) {
    std::vector<Value> out;
    for (const auto& bytes : net.sent) {
      auto outer = cb::decode(bytes);
      EXPECT_TRUE(outer.has_value());
      const Value* inner = outer->find(key);
      EXPECT_NE(inner, nullptr) << diag(*outer);
      if (inner != nullptr) out.push_back(*cb::decode(inner->as_bytes()));
    }
    net.sent.clear();
    return out;
  }
  void reply_from_remote(const Value& reply) {
    Bytes frame = cb::encode(reply);
    // Answers are handed over without the outer "res" map too. The client finds the request they
    // belong to by the number in them, so that request must have been sent before.
    quon_core_feed_to_rpc_client(core, c, frame.data(), frame.size());
  }
  // The number 1 under "sig" is the id of the peers request, the first one this connection's
  // client sends. An update fed before that request would belong to nothing.
  Value app_update(std::uint8_t rsid, const char* protocol, bool online) {
    return Value(Map{{"data", Map{{"rsid", bytes32(rsid)}, {"name", "remote"}, {"protocol", protocol}, {"online", online}}},
                     {"sig", 1}});
  }
  int remote_apps() const {
    int n = 0;
    for (const quon_remote_app_t* a = c->remote_apps; a != nullptr; a = a->next) ++n;
    return n;
  }

  // Points to slot 6 of the core's pool, so it is valid as long as the core is and is never freed
  // here.
  quon_connection_t* c = nullptr;
};

// Arguments are checked from left to right, and the first bad one is reported. With a good rsid of
// 32 bytes and an lsid of 31 the answer names the lsid. The number under "err" is the id of the
// request, 3 in each row.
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
    EXPECT_TRUE(side.take(user.id).empty()) << k.name;
  }
}

TEST_F(C2cRpcTest, SendReachesOnlyARegisteredAppOfThatProtocol) {
  Value user_id = Value(Bytes(user.id, user.id + 32));
  auto replies = request("send", {bytes32(0x60), user_id, "ostrel", Value(Bytes{1, 2})}, 4);
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_EQ(diag(replies[0]), "{\"ack\": 4}");
  auto got = side.take(user.id);
  ASSERT_EQ(got.size(), 1u);
  // The request names two apps but no identities or host. Alice, Bob and 0x50 are taken from the
  // connection, so the remote core cannot speak for someone else than the link was made for.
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
  // The ack carries the request's id as if the frame had arrived, so the sender does not learn
  // whether the app is there or what it speaks.
  for (Case& k : dropped) {
    replies = request("send", k.args, 5);
    ASSERT_EQ(replies.size(), 1u) << k.name;
    EXPECT_EQ(diag(replies[0]), "{\"ack\": 5}") << k.name;
    EXPECT_TRUE(side.take(user.id).empty()) << k.name;
  }
  // An allow list without entries hides all contacts. Bob can no longer reach the app, though app
  // and protocol are right.
  ASSERT_EQ(quon_app_db_set_contacts(core, user.id, alice, QUON_CONTACTS_ALLOW, nullptr, 0), 0);
  replies = request("send", {bytes32(0x60), user_id, "ostrel", Value(Bytes{1})}, 6);
  EXPECT_EQ(diag(replies.at(0)), "{\"ack\": 6}");
  EXPECT_TRUE(side.take(user.id).empty());
}

// A remote core's send whose frame the app could not read is refused, and
// the app gets nothing.
TEST_F(C2cRpcTest, SendRefusesAFrameTooLargeForTheApp) {
  Value user_id = Value(Bytes(user.id, user.id + 32));
  // Ends at the smallest payload whose frame is over the limit, so one byte less is the largest
  // that still fits. The start has to be below the limit, or the second send would fail.
  std::size_t too_long = kQuonAppMessageMax - 300;
  while (quon_app_frame_message_length("ostrel", too_long) <= kQuonAppMessageMax) ++too_long;
  auto replies = request("send", {bytes32(0x60), user_id, "ostrel", Value(Bytes(too_long, 1))}, 4);
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_EQ(diag(replies[0]), "{\"data\": {\"code\": 413, \"msg\": \"Payload too large for the receiving app\"}, \"err\": 4}");
  EXPECT_TRUE(side.take(user.id).empty());
  replies = request("send", {bytes32(0x60), user_id, "ostrel", Value(Bytes(too_long - 1, 1))}, 5);
  EXPECT_EQ(diag(replies.at(0)), "{\"ack\": 5}");
  EXPECT_EQ(side.take(user.id).size(), 1u);
}

TEST_F(C2cRpcTest, OnlyTheFourOperationsAreServed) {
  auto replies = request("identity.list", {}, 2);
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_NE(replies[0].find("err"), nullptr) << diag(replies[0]);
  // This operation is served, unlike the one above, and so gets its own error rather than that of
  // an unknown name.
  auto ice = request("iceOffer", {"v=0"}, 3);
  ASSERT_EQ(ice.size(), 1u);
  EXPECT_EQ(diag(ice[0]), "{\"data\": {\"code\": 500, \"msg\": \"ICE not available\"}, \"err\": 3}");
  // A contact-request connection reaches only the insecure server.
  c->contact_request = 1;
  // The same request is answered with the list of apps on an ordinary connection. The error here
  // comes from the mark on the connection alone.
  replies = request("peers", {}, 4);
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_NE(replies[0].find("err"), nullptr) << diag(replies[0]);
}

TEST_F(C2cRpcTest, PeersListsTheAppsThatMayTalkAndFollowsThem) {
  // The answer is a series of items under "sig", one for each app, and the request stays open
  // after them. Each item carries the id 9, by which the remote core knows what it belongs to.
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
  // The update goes out under the id 9 of the request above, though nothing new was asked.
  auto update = unwrap("res");
  ASSERT_EQ(update.size(), 1u);
  EXPECT_EQ(diag(update[0]), "{\"data\": {\"rsid\": h'" + to_hex(user.id, 32) +
                                 "', \"protocol\": \"ostrel\", \"online\": false}, \"sig\": 9}");
  // A released connection leaves no open request behind.
  quon_cleanup_core_rpc_server(core, c);
  // An open request kept beyond this would make the next update use a connection that is gone.
  EXPECT_EQ(core->c2c_server->open, nullptr);
}

TEST_F(C2cRpcTest, RemoteAppsAreListedOnceAndAnnouncedToMatchingApps) {
  quon_core_send_peers_rpc_req(core, c);
  auto asked = unwrap("req");
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(diag(asked[0]), "{\"op\": \"peers\", \"args\": [], \"id\": 1}");

  // The same app is reported twice. It is stored once, as its rsid is already known, but the user
  // app is told each time, hence the two messages below.
  reply_from_remote(app_update(0x61, "ostrel", true));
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
  // The entry is kept for an app that is offline, so the next update finds it again instead of
  // adding a second one.
  EXPECT_EQ(remote_apps(), 1);
  got = side.take(user.id);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_FALSE(got[0].find("peer")->find("online")->as_bool());
  // Malformed answers change nothing; a list longer than a registry is cut.
  reply_from_remote(Value(Map{{"data", Map{{"rsid", Value(Bytes(31, 1))}, {"protocol", "ostrel"}, {"online", true}}},
                              {"sig", 1}}));
  EXPECT_EQ(remote_apps(), 1);
  // Twenty new ids, 0x70 to 0x83, none of them the stored 0x61. Together that makes 21 apps, so
  // the test reaches the limit only while kQuonRemoteAppsMax is not above 21.
  for (int i = 0; i < 20; ++i) reply_from_remote(app_update(static_cast<std::uint8_t>(0x70 + i), "ostrel", true));
  EXPECT_EQ(remote_apps(), kQuonRemoteAppsMax);
}

TEST_F(C2cRpcTest, AppFramesAreSizedToTheFrameLimit) {
  Bytes payload(3u * 1024 * 1024, 0x5A);
  ASSERT_EQ(quon_core_send_app_frame(core, c, user.id, bob, "ostrel", payload.data(), payload.size()), 0);
  // The wrapper, written around the request in place: an indefinite map,
  // "req", the shortest byte string head, the break.
  ASSERT_EQ(net.sent.size(), 1u);
  const Bytes& wire = net.sent[0];
  ASSERT_GT(wire.size(), 11u);
  // The wrapper takes 11 bytes: one to open the map, four for the text "req", five for the head of
  // the byte string and one for the break. The head is 5a with a length of four bytes, big end
  // first, because 3 MiB does not fit in two.
  const std::size_t inner = wire.size() - 11;
  EXPECT_EQ(to_hex(Bytes(wire.begin(), wire.begin() + 10)),
            "bf63726571" + std::string("5a") + to_hex(Bytes{static_cast<std::uint8_t>(inner >> 24),
                                                            static_cast<std::uint8_t>(inner >> 16),
                                                            static_cast<std::uint8_t>(inner >> 8),
                                                            static_cast<std::uint8_t>(inner)}));
  EXPECT_EQ(wire.back(), 0xFF);
  auto sent = unwrap("req");
  ASSERT_EQ(sent.size(), 1u);
  const Value& args = *sent[0].find("args");
  // Frames are sent without an id, as no answer to them is awaited.
  EXPECT_EQ(sent[0].find("id"), nullptr);
  EXPECT_TRUE(args.as_array()[3].as_bytes() == payload);

  // The payload alone is as large as a whole message may be, so with the ids and heads around it
  // the request must be over. The result is then 1 instead of 0, and nothing may be sent in part.
  Bytes too_big(kQuonMaxMessage, 0);
  testing::clear_log();
  EXPECT_EQ(quon_core_send_app_frame(core, c, user.id, bob, "ostrel", too_big.data(), too_big.size()), 1);
  EXPECT_TRUE(net.sent.empty());
  EXPECT_EQ(testing::captured_log(), "quon_core_rpc_client_send: request too large\n");
  // peer.send answers the refusal; a payload that large would not fit the
  // receiving app's frame either, which is refused first.
  Map to_bob{{"luid", bytes32(0xA1)}, {"ruid", bytes32(0xB2)}, {"rhid", bytes32(0x50)}, {"rsid", bytes32(0x61)},
             {"protocol", "ostrel"}};
  EXPECT_EQ(error(user, "peer.send", Array{to_bob, Value(Bytes(kQuonMaxMessage, 0))}),
            "413 Payload too large for the receiving app");
}

// The messages a payload travels in are written in pieces around it: the
// bytes must be the writer's for the whole, at every length where a byte
// string's head changes size.
const std::size_t kHeadLengths[] = {0, 1, 23, 24, 255, 256, 65535, 65536, 70000};

// The head of a byte string takes one byte up to length 23, two up to 255, three up to 65535 and
// five from 65536 on. The lengths lie on both sides of each step, where a head worked out by hand
// would go wrong first.
TEST_F(C2cRpcTest, TheSendRequestIsTheWritersBytesAtEveryHeadSize) {
  for (std::size_t length : kHeadLengths) {
    SCOPED_TRACE(length);
    Bytes payload(length);
    // The bytes change along the payload, so a piece that was moved or left out shows up, which a
    // payload of one value would hide.
    for (std::size_t i = 0; i < length; ++i) payload[i] = static_cast<std::uint8_t>(i * 7);
    net.sent.clear();
    ASSERT_EQ(quon_core_send_app_frame(core, c, user.id, bob, "ostrel", payload.data(), payload.size()), 0);
    // The space beyond the payload is for the ids, the texts and the heads, with more in the outer
    // buffer because it holds the whole inner request.
    Bytes body(length + 256), whole(length + 512);
    cbor_writer_t w;
    cbor_writer_init(&w, body.data(), body.size());
    cbor_append_string(&w, "op", "send");
    cbor_append_start_array(&w, "args");
    cbor_append_binary_elem(&w, user.id, 32);
    cbor_append_binary_elem(&w, bob, 32);
    cbor_append_string_elem(&w, "ostrel");
    cbor_append_binary_elem(&w, payload.data(), payload.size());
    // The array is not ended by hand; finishing the writer closes what is still open and gives the
    // length. Both sides must do this alike for the bytes to match.
    std::size_t n = cbor_writer_finish(&w);
    cbor_writer_init(&w, whole.data(), whole.size());
    cbor_append_binary(&w, "req", body.data(), n);
    whole.resize(cbor_writer_finish(&w));
    ASSERT_EQ(net.sent.size(), 1u);
    EXPECT_TRUE(net.sent[0] == whole);
  }
}

// The links below are plain function pointers and cannot capture, so what they receive has to go
// into a global. It outlives a single case and is cleared before each one.
std::vector<Bytes> g_app_bytes;

TEST_F(C2cRpcTest, TheAppFrameIsTheWritersBytesWithOrWithoutALinkForPieces) {
  core->links.send_core_to_app = [](quon_core_t*, const std::uint8_t*, const std::uint8_t* bytes, std::size_t n) {
    g_app_bytes.emplace_back(bytes, bytes + n);
  };
  auto pieces = [](quon_core_t*, const std::uint8_t*, const iovec* parts, int count) {
    Bytes all;
    for (int i = 0; i < count; ++i) {
      // The pieces are copied during the call, as nothing says that their memory is still valid
      // after it.
      auto* p = static_cast<const std::uint8_t*>(parts[i].iov_base);
      all.insert(all.end(), p, p + parts[i].iov_len);
    }
    g_app_bytes.push_back(all);
  };
  const Bytes rhid(32, 0x50), rsid(32, 0x60);
  for (bool with_pieces : {true, false}) {
    // The plus sign turns the lambda into a function pointer, without which it has no common type
    // with nullptr. A null link makes the core join the pieces itself and use the link for whole
    // messages.
    core->links.send_core_to_app_parts = with_pieces ? +pieces : nullptr;
    for (std::size_t length : kHeadLengths) {
      SCOPED_TRACE(::testing::Message() << length << (with_pieces ? " in pieces" : " gathered"));
      Bytes payload(length, 0xC3);
      g_app_bytes.clear();
      ASSERT_TRUE(quon_send_app_frame_to_app(core, user.id, alice, bob, rhid.data(), rsid.data(), "ostrel",
                                             payload.data(), payload.size()));
      Bytes whole(length + 512);
      cbor_writer_t w;
      cbor_writer_init(&w, whole.data(), whole.size());
      // This opens both the message and the peer map in it. The object is finished after the
      // protocol, so that "data" stands beside the peer and not inside it.
      quon_peer_message_begin(&w, "frame", alice, bob, rhid.data());
      cbor_append_binary(&w, "rsid", rsid.data(), 32);
      cbor_append_string(&w, "protocol", "ostrel");
      cbor_append_finish_object(&w);
      cbor_append_binary(&w, "data", payload.data(), payload.size());
      whole.resize(cbor_writer_finish(&w));
      ASSERT_EQ(g_app_bytes.size(), 1u);
      EXPECT_TRUE(g_app_bytes[0] == whole);
      // The length worked out beforehand must be exact, not just an upper bound: the refusal of
      // payloads that are too large is tested to the byte with it.
      EXPECT_EQ(quon_app_frame_message_length("ostrel", length), whole.size());
    }
  }
}

// When both sides make an offer at the same time, each has to decide alone which one stays, and
// they must agree. Comparing ids does that: what is greater from one side is smaller from the
// other, so one offer is kept and one dropped.
TEST(IceCrossing, TheGreaterSideKeepsItsOffer) {
  // A cleared core is enough, as the host id is the one field this test sets.
  quon_core_t* core = static_cast<quon_core_t*>(std::calloc(1, sizeof(quon_core_t)));
  std::memset(core->host_id, 0x40, 32);
  std::uint8_t low[32], high[32], lower_host[32], higher_host[32];
  std::memset(low, 0x10, 32);
  std::memset(high, 0x20, 32);
  std::memset(lower_host, 0x30, 32);
  std::memset(higher_host, 0x50, 32);
  EXPECT_TRUE(quon_ice_offer_own_wins(core, high, low, nullptr));
  EXPECT_FALSE(quon_ice_offer_own_wins(core, low, high, nullptr));
  // Two devices of one identity: the host ids decide.
  EXPECT_TRUE(quon_ice_offer_own_wins(core, low, low, lower_host));
  EXPECT_FALSE(quon_ice_offer_own_wins(core, low, low, higher_host));
  // With equal identities and no host id to compare, the own offer does not win.
  EXPECT_FALSE(quon_ice_offer_own_wins(core, low, low, nullptr));
  std::free(core);
}

}  // namespace
}  // namespace quon

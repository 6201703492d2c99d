// Two quon-core processes that know each other's host only through a relay
// server (the tests' own, on loopback): both register with it, one dials
// the other's "relay://" transport, the relay hands the stream to the other
// core's relay client, and their apps call each other over the connection.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "core/tests/connection_double.h"
#include "core/tests/test_relay.h"
#include "core/tests/two_cores.h"

namespace quon::testing {
namespace {

using cb::Array;
using cb::Bytes;
using cb::Map;
using cb::Value;

Value decoded(const Bytes& bytes) {
  auto v = cb::decode(bytes);
  return v ? *v : Value();
}

// The core's configuration names the relay before the core first starts.
void configure_relay(const CoreNode& node, const TestRelay& relay) {
  std::string dir = node.dir / "quon";
  ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0);
  Value conf(Map{{"relay", Array{relay.address()}}});
  write_file(dir + "/quon.conf", cb::encode(conf));
}

// Asks relay.list (each answer is the wait) until the node's one client is
// connected; false at the deadline.
bool relay_connected(CoreNode& node) {
  auto deadline = Clock::now() + kWait;
  while (Clock::now() < deadline) {
    Value reply = node.call("relay.list", {});
    const Value* list = field(reply, "data");
    if (list != nullptr && list->is_array() && list->as_array().size() == 1 &&
        field(list->as_array()[0], "state")->as_text() == "connected") {
      return true;
    }
  }
  return false;
}

// `self` takes `other` as a contact from its exported identity, whose one
// host is reachable only through the relay.
void import_contact(CoreNode& self, CoreNode& other, const TestRelay& relay) {
  Value exported = other.call("identity.export", {Value(Bytes(other.uid))});
  const Value* doc = field(exported, "data");
  ASSERT_NE(doc, nullptr) << cb::diagnostic(exported);
  Value document = doc->is_bytes() ? decoded(doc->as_bytes()) : *doc;
  const Value& host = field(document, "hosts")->as_array().at(0);
  EXPECT_EQ(*field(host, "transports"), Value(Array{"relay://" + relay.address()}));
  Value imported = self.call("identity.contact.import", {doc->is_bytes() ? *doc : Value(cb::encode(*doc))});
  ASSERT_NE(field(imported, "ack"), nullptr) << cb::diagnostic(imported);
  Value added = self.call("identity.contact.add", {Value(Bytes(self.uid)), Value(Bytes(other.uid))});
  ASSERT_NE(field(added, "ack"), nullptr) << cb::diagnostic(added);
}

// connection.list holds one established connection, marked relayed.
bool one_relayed(const Value& list) {
  if (!list.is_array() || list.as_array().size() != 1) return false;
  const Value& c = list.as_array()[0];
  return field(c, "protocolState")->as_text() == "quon_running" && field(c, "relay")->as_bool();
}

Map peer_of(const CoreNode& from, const CoreNode& to) {
  return Map{{"luid", Value(Bytes(from.uid))},
             {"ruid", Value(Bytes(to.uid))},
             {"rhid", Value(Bytes(to.hid))},
             {"rsid", Value(Bytes(to.app->id(), to.app->id() + 32))},
             {"protocol", "test"}};
}

// `caller`'s app asks `callee`'s app to echo `text`; the callee's app
// answers through its core. The answer the caller's app got.
Value call_over_relay(CoreNode& caller, CoreNode& callee, const std::string& text, int id) {
  Value request(Map{{"op", "echo"}, {"args", Array{text}}, {"id", id}});
  Value sent = caller.call("peer.send", {peer_of(caller, callee), Value(cb::encode(request))});
  if (field(sent, "ack") == nullptr) return sent;
  Value in = callee.wait_event([](const Value& e) { return frame_data(e) != nullptr; });
  if (in.is_null()) return in;
  Value asked = decoded(frame_data(in)->as_bytes());
  Value answer(Map{{"ack", *field(asked, "id")}, {"data", field(asked, "args")->as_array().at(0)}});
  Value back = callee.call("peer.send", {peer_of(callee, caller), Value(cb::encode(answer))});
  if (field(back, "ack") == nullptr) return back;
  Value out = caller.wait_event([](const Value& e) { return frame_data(e) != nullptr; });
  return out.is_null() ? out : decoded(frame_data(out)->as_bytes());
}

TEST(RelayTwoCores, ConnectThroughTheRelayOnlyAndCallEachOther) {
  TestRelay relay;
  CoreNode a;
  CoreNode b;
  configure_relay(a, relay);
  configure_relay(b, relay);
  std::string why;
  // Relay clients on (no -n): each new identity registers with the relay.
  ASSERT_TRUE(a.start("alice", 11, &why, {})) << why;
  ASSERT_TRUE(b.start("bob", 12, &why, {})) << why;
  ASSERT_TRUE(relay_connected(a)) << a.process->output();
  ASSERT_TRUE(relay_connected(b)) << b.process->output();
  ASSERT_EQ(relay.record().registrations.size(), 2u);

  import_contact(a, b, relay);
  import_contact(b, a, relay);
  Value attempts = a.call("connection.connect", {Value(Bytes(a.uid)), Value(Bytes(b.uid))});
  ASSERT_NE(field(attempts, "data"), nullptr) << cb::diagnostic(attempts);
  ASSERT_TRUE(a.wait_connections(one_relayed)) << a.process->output();
  ASSERT_TRUE(b.wait_connections(one_relayed)) << b.process->output();

  // One stream went through the relay, taken over with Bob's session.
  TestRelay::Record r = relay.record();
  EXPECT_EQ(r.relayed, 1);
  std::size_t bob = Bytes(r.registrations[1].begin() + 3, r.registrations[1].begin() + 35) == b.uid ? 1 : 0;
  TestRelay::Bytes session{'Q', '.', 0x17};
  TestRelay::Bytes id = relay.session_id(bob);
  session.insert(session.end(), id.begin(), id.end());
  EXPECT_EQ(r.session_messages, std::vector<TestRelay::Bytes>{session});

  for (CoreNode* node : {&a, &b}) {
    Value online = node->wait_event([](const Value& e) { return is_peer_event(e, true); });
    ASSERT_FALSE(online.is_null()) << node->process->output();
  }
  Value from_bob = call_over_relay(a, b, "hello bob", 1);
  EXPECT_EQ(from_bob, Value(Map{{"ack", 1}, {"data", "hello bob"}})) << cb::diagnostic(from_bob);
  Value from_alice = call_over_relay(b, a, "hello alice", 2);
  EXPECT_EQ(from_alice, Value(Map{{"ack", 2}, {"data", "hello alice"}})) << cb::diagnostic(from_alice);
}

}  // namespace
}  // namespace quon::testing

// Contact and join requests between quon-core processes on loopback, driven
// through their admin apps as the dashboard drives them: a request goes
// pending, is accepted and both sides keep the contact, the requester
// listing it until then; a declined request is told so, then and later;
// wrong join codes count for their sender; the right one makes the new
// device a host of the identity it joined; a stranger's five largest
// requests leave the request list answering.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/tests/connection_double.h"
#include "core/tests/two_cores.h"

namespace quon::testing {
namespace {

using cb::Array;
using cb::Bytes;
using cb::Map;
using cb::Value;

// The node's card, as its owner hands it over: the signed certificate its
// core gives, with the node's host on the loopback (the cores run without
// outside services).
Bytes signed_cert_of(CoreNode& node) {
  Value card = node.call("identity.cert", {Value(Bytes(node.uid))});
  const Value* data = field(card, "data");
  EXPECT_TRUE(data != nullptr && data->is_bytes()) << cb::diagnostic(card);
  return data != nullptr && data->is_bytes() ? data->as_bytes() : Bytes{};
}

Bytes join_meta(const std::string& code) { return cb::encode(Map{{"type", "join-identity"}, {"code", code}}); }

Value send_request(CoreNode& from, const Bytes& cert, const Bytes& meta = {}) {
  Array args{Value(Bytes(from.uid)), Value(cert)};
  if (!meta.empty()) args.push_back(Value(meta));
  return from.call("identity.contact.request.send", std::move(args));
}

class TwoCoresRequestsTest : public ::testing::Test {
 protected:
  void start(CoreNode& node, const std::string& name, std::uint8_t key) {
    std::string why;
    ASSERT_TRUE(node.start(name, key, &why, {"-n"})) << why;
    subscribe_signals(node);
  }
  // Alice on a asks bob on b with his certificate (kept in `cert`): true
  // once the request is pending at b and a knows it.
  bool alice_asks_bob(std::uint8_t key, Bytes* cert) {
    start(a, "alice", key);
    start(b, "bob", key + 1);
    if (HasFatalFailure()) return false;
    *cert = signed_cert_of(b);
    return acked(send_request(a, *cert)) && wait_signal(b, "contactRequest") &&
           wait_signal(a, "contactRequest.pending");
  }
  CoreNode a;
  CoreNode b;
};

TEST_F(TwoCoresRequestsTest, AContactRequestGoesPendingIsAcceptedAndBothKeepTheContact) {
  Bytes cert;
  ASSERT_TRUE(alice_asks_bob(21, &cert)) << a.process->output() << b.process->output();

  Value list = b.call("identity.contact.request.list", {});
  const Value* requests = field(list, "data");
  ASSERT_NE(requests, nullptr);
  ASSERT_EQ(requests->as_array().size(), 1u) << cb::diagnostic(list);
  const Value& request = requests->as_array()[0];
  EXPECT_EQ(field(request, "ruid")->as_bytes(), a.uid);
  EXPECT_EQ(field(request, "name")->as_text(), "alice");
  EXPECT_EQ(field(request, "kind")->as_text(), "contact");
  EXPECT_EQ(field(request, "status")->as_text(), "pending");

  // Alice's core lists what it sent, held at bob's for his answer.
  Value sent = *field(a.call("identity.contact.request.outgoing", {}), "data");
  ASSERT_EQ(sent.as_array().size(), 1u) << cb::diagnostic(sent);
  EXPECT_EQ(field(sent.as_array()[0], "ruid")->as_bytes(), b.uid);
  EXPECT_EQ(field(sent.as_array()[0], "name")->as_text(), "bob");
  EXPECT_EQ(field(sent.as_array()[0], "status")->as_text(), "waiting");

  ASSERT_TRUE(acked(b.call("identity.contact.request.accept", {Value(Bytes(b.uid)), Value(Bytes(a.uid))})));
  ASSERT_TRUE(wait_signal(a, "contactRequestAccepted")) << a.process->output();
  // Accepted: gone from the outgoing list, and bob is alice's contact.
  EXPECT_TRUE(field(a.call("identity.contact.request.outgoing", {}), "data")->as_array().empty());
  EXPECT_TRUE(lists_uid(*field(a.call("identity.contact.list", {Value(Bytes(a.uid))}), "data"), b.uid));
  EXPECT_TRUE(lists_uid(*field(b.call("identity.contact.list", {Value(Bytes(b.uid))}), "data"), a.uid));
  EXPECT_TRUE(field(b.call("identity.contact.request.list", {}), "data")->as_array().empty());

  // As contacts they now connect as any two contacts do.
  ASSERT_TRUE(acked(a.call("connection.connect", {Value(Bytes(a.uid)), Value(Bytes(b.uid))})));
  EXPECT_TRUE(a.wait_connections([](const Value& l) {
    if (!l.is_array() || l.as_array().size() != 1) return false;
    const Value* state = field(l.as_array()[0], "protocolState");
    return state != nullptr && state->as_text() == "quon_running";
  })) << a.process->output();
}

TEST_F(TwoCoresRequestsTest, ADeclinedRequestIsToldSoThenAndOnTheNextTry) {
  Bytes cert;
  ASSERT_TRUE(alice_asks_bob(23, &cert)) << a.process->output() << b.process->output();
  ASSERT_TRUE(acked(b.call("identity.contact.request.decline", {Value(Bytes(b.uid)), Value(Bytes(a.uid))})));
  ASSERT_TRUE(wait_signal(a, "contactRequest.declined")) << a.process->output();
  EXPECT_TRUE(a.process->wait_for("Contact request declined by remote core (pushed)"));

  Value sent = *field(a.call("identity.contact.request.outgoing", {}), "data");
  ASSERT_EQ(sent.as_array().size(), 1u) << cb::diagnostic(sent);
  EXPECT_EQ(field(sent.as_array()[0], "status")->as_text(), "declined");

  ASSERT_TRUE(acked(send_request(a, cert)));
  ASSERT_TRUE(wait_signal(a, "contactRequest.declined")) << a.process->output();
  EXPECT_TRUE(a.process->wait_for("Contact request declined by remote core (460)"));
  EXPECT_EQ(field(field(a.call("identity.contact.request.outgoing", {}), "data")->as_array()[0], "status")->as_text(),
            "declined");
  EXPECT_TRUE(field(a.call("identity.contact.list", {Value(Bytes(a.uid))}), "data")->as_array().empty());
}

// The device's own wrong codes count against its network and key: three
// are taken, a fourth is turned away unchecked, and the window stays open;
// the owner sees them in the identity list. Opened anew, the right code
// makes the new device a host of the identity it joined.
TEST_F(TwoCoresRequestsTest, WrongJoinCodesCountForTheirSenderAndTheRightCodeAddsTheDevice) {
  start(b, "bob", 25);       // the identity's owner
  start(a, "laptop", 26);    // the new device
  Value opened = b.call("identity.join.enable", {Value(Bytes(b.uid)), Map{{"code", "123456"}}});
  ASSERT_TRUE(acked(opened)) << cb::diagnostic(opened);
  Bytes cert = signed_cert_of(b);

  for (int i = 1; i <= 4; ++i) {
    ASSERT_TRUE(acked(send_request(a, cert, join_meta("654321"))));
    ASSERT_TRUE(wait_signal(a, "contactRequest.rejected")) << i << a.process->output();
    if (i <= 3) {
      ASSERT_TRUE(b.process->wait_for("rejected: wrong code (" + std::to_string(i) + "/20)"));
    } else {
      ASSERT_TRUE(b.process->wait_for("turned away: its network or key has made 3 wrong guesses"));
    }
    EXPECT_TRUE(a.process->wait_for("Contact request rejected by remote core (403)"));
  }
  Value sent = *field(a.call("identity.contact.request.outgoing", {}), "data");
  ASSERT_EQ(sent.as_array().size(), 1u) << cb::diagnostic(sent);
  EXPECT_EQ(field(sent.as_array()[0], "kind")->as_text(), "join");
  EXPECT_EQ(field(sent.as_array()[0], "status")->as_text(), "rejected");
  Value windows = *field(b.call("identity.list", {}), "data");
  const Value& window = windows.as_array()[0];
  ASSERT_NE(field(window, "joinWrongCodes"), nullptr) << cb::diagnostic(windows);
  EXPECT_TRUE(field(window, "joinMode")->as_bool());
  EXPECT_EQ(field(window, "joinWrongCodes")->as_integer(), 3);
  EXPECT_EQ(field(window, "joinWrongNetworks")->as_integer(), 1);
  EXPECT_EQ(field(window, "joinTurnedAway")->as_integer(), 1);
  EXPECT_GT(field(window, "joinLastWrong")->as_integer(), 1700000000);
  EXPECT_TRUE(b.wait_event([](const Value& e) { return is_signal(e, "joinMode.locked"); }, std::chrono::seconds(0))
                  .is_null());

  // A new window, the right code, the owner's yes.
  ASSERT_TRUE(acked(b.call("identity.join.enable", {Value(Bytes(b.uid)), Map{{"code", "123456"}}})));
  ASSERT_TRUE(acked(send_request(a, cert, join_meta("123456"))));
  ASSERT_TRUE(wait_signal(b, "contactRequest")) << b.process->output();
  ASSERT_TRUE(wait_signal(a, "contactRequest.pending")) << a.process->output();
  Value list = b.call("identity.contact.request.list", {});
  ASSERT_EQ(field(list, "data")->as_array().size(), 1u) << cb::diagnostic(list);
  EXPECT_EQ(field(field(list, "data")->as_array()[0], "kind")->as_text(), "join");
  ASSERT_TRUE(acked(b.call("identity.contact.request.accept", {Value(Bytes(b.uid)), Value(Bytes(a.uid))})));
  ASSERT_TRUE(wait_signal(a, "contactRequestAccepted")) << a.process->output();

  // The device now holds bob's identity with a key of its own; its first
  // identity is gone. Bob's core lists both devices' signers.
  Value ids = *field(a.call("identity.list", {}), "data");
  ASSERT_EQ(ids.as_array().size(), 1u) << cb::diagnostic(ids);
  EXPECT_EQ(field(ids.as_array()[0], "uid")->as_bytes(), b.uid);
  EXPECT_TRUE(field(ids.as_array()[0], "privkey")->as_bool());
  EXPECT_EQ(field(ids.as_array()[0], "signers")->as_array().size(), 2u);
  Value owner = *field(b.call("identity.list", {}), "data");
  EXPECT_EQ(field(owner.as_array()[0], "signers")->as_array().size(), 2u) << cb::diagnostic(owner);
  EXPECT_TRUE(a.process->wait_for("join-identity: Now acting as 'bob'"));
}

// A stranger's core sends five of the largest requests it can (identity
// documents near 2 KiB, meta of 509 bytes) from one address; alice asks
// too. Bob's request list answers with all six (the old fixed reply failed
// from the fifth on, hiding alice's with them).
TEST_F(TwoCoresRequestsTest, AStrangersFiveLargestRequestsLeaveTheListAnswering) {
  CoreNode stranger;
  start(b, "bob", 27);
  start(a, "alice", 28);
  start(stranger, "mallory", 29);
  const Bytes cert = signed_cert_of(b);
  const std::string long_name(47, 'm');
  ASSERT_TRUE(acked(stranger.call("host.setName", {long_name})));
  for (int i = 0; i < 5; ++i) {
    ASSERT_TRUE(acked(stranger.call("identity.create", {long_name.substr(0, 46) + std::to_string(i)})));
  }
  Value ids = *field(stranger.call("identity.list", {}), "data");
  ASSERT_EQ(ids.as_array().size(), 6u);
  const Bytes meta = cb::encode(Map{{"note", Bytes(500, 0x6D)}});
  for (std::size_t i = 1; i < ids.as_array().size(); ++i) {
    const Bytes luid = field(ids.as_array()[i], "uid")->as_bytes();
    for (std::uint8_t k = 1; k <= 11; ++k) {
      const Bytes key(32, static_cast<std::uint8_t>(16 * i + k));
      ASSERT_TRUE(acked(stranger.call("identity.signer.add", {Value(luid), Value(key), long_name})));
    }
    Value card = stranger.call("identity.cert", {Value(luid)});
    ASSERT_NE(field(card, "data"), nullptr) << cb::diagnostic(card);
    const Bytes own = field(card, "data")->as_bytes();
    EXPECT_GT(cb::decode(own)->find("data")->as_bytes().size(), 1800u);
    ASSERT_TRUE(acked(stranger.call("identity.contact.request.send", {Value(luid), Value(cert), Value(meta)})));
    ASSERT_TRUE(wait_signal(b, "contactRequest")) << b.process->output();
  }
  ASSERT_TRUE(acked(send_request(a, cert)));
  ASSERT_TRUE(wait_signal(b, "contactRequest")) << b.process->output();

  Value list = b.call("identity.contact.request.list", {});
  const Value* requests = field(list, "data");
  ASSERT_NE(requests, nullptr) << cb::diagnostic(list);
  ASSERT_EQ(requests->as_array().size(), 6u);
  EXPECT_GT(cb::encode(*requests).size(), 16384u);  // more than the old fixed reply held
  EXPECT_EQ(field(requests->as_array()[5], "name")->as_text(), "alice");
  EXPECT_EQ(field(requests->as_array()[0], "signers")->as_array().size(), 12u);
  EXPECT_EQ(field(requests->as_array()[0], "device")->as_text(), long_name);
  // And each can be answered: alice's accepted, a stranger's declined.
  ASSERT_TRUE(acked(b.call("identity.contact.request.accept", {Value(Bytes(b.uid)), Value(Bytes(a.uid))})));
  ASSERT_TRUE(wait_signal(a, "contactRequestAccepted")) << a.process->output();
  ASSERT_TRUE(acked(b.call("identity.contact.request.decline",
                           {Value(Bytes(b.uid)), Value(field(requests->as_array()[0], "ruid")->as_bytes())})));
}

}  // namespace
}  // namespace quon::testing

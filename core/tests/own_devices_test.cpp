// An identity's second device, as quon-core processes on loopback driven
// through their admin apps: alice on a and bob on b are contacts; c joins
// alice's identity. Its contacts, hosts and signers reach c, its contacts
// learn c's signer, and later changes on either device reach the other,
// also after one of them was away or restarted.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/tests/core_process.h"
#include "core/tests/two_cores.h"

namespace quon::testing::own_devices {
namespace {

using cb::Array;
using cb::Bytes;
using cb::Map;
using cb::Value;

Value bytes(const std::vector<std::uint8_t>& b) { return Value(Bytes(b)); }

// The host of `hid` in an identity.get answer, or null.
const Value* host_in(const Value& identity, const std::vector<std::uint8_t>& hid) {
  const Value* hosts = field(identity, "hosts");
  if (hosts == nullptr || !hosts->is_array()) return nullptr;
  for (const Value& h : hosts->as_array()) {
    const Value* id = field(h, "hostId");
    if (id != nullptr && id->as_bytes() == hid) return &h;
  }
  return nullptr;
}

std::size_t signer_count(const Value& identity) {
  const Value* signers = field(identity, "signers");
  return signers != nullptr && signers->is_array() ? signers->as_array().size() : 0;
}

class OwnDevicesTest : public ::testing::Test {
 protected:
  // A node on a port of its own, so that it is found at the same address
  // after a restart.
  void start(CoreNode& node, const std::string& name, std::uint8_t key) {
    std::string why;
    ASSERT_TRUE(node.start(name, key, &why, {"-n", "-p", std::to_string(free_tcp_port())})) << why;
    subscribe_signals(node);
  }
  void restart(CoreNode& node) {
    std::string why;
    ASSERT_TRUE(node.restart(&why)) << why;
    subscribe_signals(node);
  }

  Value contacts_of(CoreNode& node, const std::vector<std::uint8_t>& uid) {
    Value reply = node.call("identity.contact.list", {bytes(uid)});
    const Value* data = field(reply, "data");
    return data != nullptr ? *data : Value();
  }
  bool wait_contact(CoreNode& node, const std::vector<std::uint8_t>& of, const std::vector<std::uint8_t>& uid,
                    bool present) {
    return node.wait_answer("identity.contact.list", {bytes(of)},
                            [&](const Value& list) { return lists_uid(list, uid) == present; });
  }
  bool knows(CoreNode& node, const std::vector<std::uint8_t>& uid) {
    Value reply = node.call("identity.list", {});
    const Value* list = field(reply, "data");
    return list != nullptr && lists_uid(*list, uid);
  }
  Value identity_of(CoreNode& node, const std::vector<std::uint8_t>& uid) {
    Value reply = node.call("identity.get", {bytes(uid)});
    const Value* data = field(reply, "data");
    return data != nullptr ? *data : Value();
  }
  void dial(CoreNode& from, const std::vector<std::uint8_t>& luid, const std::vector<std::uint8_t>& ruid) {
    ASSERT_TRUE(acked(from.call("connection.connect", {bytes(luid), bytes(ruid)})));
  }
  bool running_to(CoreNode& node, const std::vector<std::uint8_t>& rhid) {
    return node.wait_connections([&](const Value& list) {
      if (!list.is_array()) return false;
      for (const Value& c : list.as_array()) {
        const Value* h = field(c, "rhid");
        const Value* state = field(c, "protocolState");
        if (h != nullptr && h->as_bytes() == rhid && state != nullptr && state->as_text() == "quon_running") {
          return true;
        }
      }
      return false;
    });
  }

  // `joiner` joins the identity of `owner` with the window's code, through
  // the owner's yes; afterwards the joiner's uid is the owner's.
  void join(CoreNode& joiner, CoreNode& owner) {
    ASSERT_TRUE(acked(owner.call("identity.join.enable", {bytes(owner.uid), Map{{"code", "123456"}}})));
    Value card = owner.call("identity.cert", {bytes(owner.uid)});
    ASSERT_TRUE(field(card, "data") != nullptr) << cb::diagnostic(card);
    Bytes meta = cb::encode(Map{{"type", "join-identity"}, {"code", "123456"}});
    ASSERT_TRUE(acked(joiner.call("identity.contact.request.send",
                                  {bytes(joiner.uid), *field(card, "data"), Value(meta)})));
    ASSERT_TRUE(owner.wait_answer("identity.contact.request.list", {},
                                  [&](const Value& l) { return lists_ruid(l, joiner.uid); }))
        << owner.process->drain();
    ASSERT_TRUE(acked(owner.call("identity.contact.request.accept", {bytes(owner.uid), bytes(joiner.uid)})));
    ASSERT_TRUE(wait_signal(joiner, "contactRequestAccepted")) << joiner.process->drain();
    joiner.uid = owner.uid;
  }

  // Alice (a) and bob (b) are contacts and connected; c is alice's second
  // device, connected to a.
  void alice_bob_and_a_second_device() {
    start(a, "alice", 41);
    start(b, "bob", 43);
    start(c, "laptop", 45);
    if (HasFatalFailure()) return;
    std::string why;
    ASSERT_TRUE(make_mutual_contacts(a, b, &why)) << why;
    dial(a, a.uid, b.uid);
    ASSERT_TRUE(running_to(a, b.hid)) << a.process->drain();
    join(c, a);
    if (HasFatalFailure()) return;
    ASSERT_TRUE(running_to(c, a.hid)) << c.process->drain();
  }

  // The same and dave, an identity of a core of its own (its app's key
  // seeded with `key`), once c holds bob among alice's contacts.
  void alice_bob_a_second_device_and(CoreNode& dave, std::uint8_t key) {
    alice_bob_and_a_second_device();
    start(dave, "dave", key);
    if (HasFatalFailure()) return;
    ASSERT_TRUE(wait_contact(c, a.uid, b.uid, true));
  }

  // Dave, an identity alice makes a contact on a.
  void alice_adds(CoreNode& dave) {
    Value exported = dave.call("identity.export", {bytes(dave.uid)});
    const Value* doc = field(exported, "data");
    ASSERT_NE(doc, nullptr);
    Value imported = a.call("identity.contact.import", {doc->is_bytes() ? *doc : Value(cb::encode(*doc))});
    ASSERT_TRUE(acked(imported) || knows(a, dave.uid)) << cb::diagnostic(imported);
    ASSERT_TRUE(acked(a.call("identity.contact.add", {bytes(a.uid), bytes(dave.uid)})));
  }

  CoreNode a;
  CoreNode b;
  CoreNode c;
};

TEST_F(OwnDevicesTest, AJoinedDeviceGetsTheContactsAndBothListTheSameDevices) {
  alice_bob_and_a_second_device();
  if (HasFatalFailure()) return;

  // c has bob among alice's contacts, with bob's host.
  ASSERT_TRUE(wait_contact(c, a.uid, b.uid, true)) << c.process->drain() << a.process->drain();
  EXPECT_NE(host_in(identity_of(c, b.uid), b.hid), nullptr) << cb::diagnostic(identity_of(c, b.uid));

  // Both devices list both devices.
  EXPECT_TRUE(a.wait_answer("identity.get", {bytes(a.uid)},
                            [&](const Value& id) { return host_in(id, c.hid) != nullptr; }))
      << cb::diagnostic(identity_of(a, a.uid));
  EXPECT_TRUE(c.wait_answer("identity.get", {bytes(a.uid)},
                            [&](const Value& id) { return host_in(id, a.hid) != nullptr && host_in(id, c.hid) != nullptr; }))
      << cb::diagnostic(identity_of(c, a.uid));
}

TEST_F(OwnDevicesTest, AContactLearnsTheNewDevicesSignerAndTakesItsConnection) {
  alice_bob_and_a_second_device();
  if (HasFatalFailure()) return;

  // b hears of c's signer from a, over their connection.
  ASSERT_TRUE(b.wait_answer("identity.get", {bytes(a.uid)}, [](const Value& id) { return signer_count(id) == 2; }))
      << b.process->drain() << a.process->drain();

  // What c signs as alice verifies on b.
  Bytes data(32, 0x5C);
  Value signed_reply = c.call("identity.sign", {bytes(a.uid), Value(data)});
  const Value* sig = field(signed_reply, "data");
  ASSERT_NE(sig, nullptr) << cb::diagnostic(signed_reply);
  Value verified = b.call("identity.verify", {bytes(a.uid), Value(data), *field(*sig, "sign"), *field(*sig, "signerId")});
  EXPECT_EQ(cb::diagnostic(*field(verified, "data")), "true") << cb::diagnostic(verified);

  // c reaches bob as alice, and b takes the connection.
  ASSERT_TRUE(wait_contact(c, a.uid, b.uid, true));
  dial(c, a.uid, b.uid);
  EXPECT_TRUE(running_to(b, c.hid)) << b.process->drain() << c.process->drain();

  // A contact request from c is answered at once: alice is bob's contact
  // already, and b knows the key c asks with. Bob is not asked.
  Value card = b.call("identity.cert", {bytes(b.uid)});
  ASSERT_NE(field(card, "data"), nullptr);
  ASSERT_TRUE(acked(c.call("identity.contact.request.send", {bytes(a.uid), *field(card, "data")})));
  EXPECT_TRUE(wait_signal(c, "contactRequestAccepted")) << c.process->drain() << b.process->drain();
  Value requests = b.call("identity.contact.request.list", {});
  EXPECT_TRUE(field(requests, "data") != nullptr && field(requests, "data")->as_array().empty())
      << cb::diagnostic(requests);
}

TEST_F(OwnDevicesTest, ContactsAddedOrRemovedOnOneDeviceFollowOnTheOther) {
  CoreNode dave;
  alice_bob_a_second_device_and(dave, 47);
  if (HasFatalFailure()) return;

  // Added on a: c has it.
  alice_adds(dave);
  ASSERT_TRUE(wait_contact(c, a.uid, dave.uid, true)) << c.process->drain() << a.process->drain();

  // Removed on c: a loses it, as a contact and as an identity.
  ASSERT_TRUE(acked(c.call("identity.remove", {bytes(dave.uid)})));
  ASSERT_TRUE(wait_contact(a, a.uid, dave.uid, false)) << a.process->drain() << c.process->drain();
  EXPECT_TRUE(a.wait_answer("identity.list", {}, [&](const Value& l) { return !lists_uid(l, dave.uid); }));
  EXPECT_TRUE(lists_uid(contacts_of(a, a.uid), b.uid));
}

TEST_F(OwnDevicesTest, ADeviceThatWasAwayCatchesUpAndARemovalOutlivesRestarts) {
  CoreNode dave;
  alice_bob_a_second_device_and(dave, 49);
  if (HasFatalFailure()) return;

  // c is away while alice adds dave on a; back, it catches up.
  c.stop();
  alice_adds(dave);
  restart(c);
  if (HasFatalFailure()) return;
  dial(c, a.uid, a.uid);
  ASSERT_TRUE(wait_contact(c, a.uid, dave.uid, true)) << c.process->drain() << a.process->drain();

  // c is away again while alice removes dave on a, and a restarts too: the
  // removal's time is kept, so c's older addition does not bring dave back
  // when c returns; c drops dave instead.
  c.stop();
  ASSERT_TRUE(acked(a.call("identity.remove", {bytes(dave.uid)})));
  restart(a);
  restart(c);
  if (HasFatalFailure()) return;
  EXPECT_TRUE(lists_uid(contacts_of(c, a.uid), dave.uid));  // not told yet
  dial(c, a.uid, a.uid);
  ASSERT_TRUE(wait_contact(c, a.uid, dave.uid, false)) << c.process->drain() << a.process->drain();
  ASSERT_TRUE(running_to(a, c.hid));
  EXPECT_FALSE(lists_uid(contacts_of(a, a.uid), dave.uid)) << a.process->drain();
  EXPECT_FALSE(knows(a, dave.uid));
  EXPECT_TRUE(lists_uid(contacts_of(c, a.uid), b.uid));
}

// The owner's and the joiner's cores answer their apps right after a join is
// refused and right after one is accepted.
TEST_F(OwnDevicesTest, BothCoresAnswerAtOnceAfterAJoinIsRefusedOrAccepted) {
  start(a, "alice", 51);
  start(c, "laptop", 53);
  if (HasFatalFailure()) return;
  const std::vector<std::uint8_t> first = c.uid;
  ASSERT_TRUE(acked(a.call("identity.join.enable", {bytes(a.uid), Map{{"code", "123456"}}})));
  Value card = a.call("identity.cert", {bytes(a.uid)});
  Bytes meta = cb::encode(Map{{"type", "join-identity"}, {"code", "123456"}});
  auto lists = [](CoreNode& node) {
    Value reply = node.call("identity.list", {});
    return field(reply, "data") != nullptr && field(reply, "data")->is_array();
  };

  ASSERT_TRUE(acked(c.call("identity.contact.request.send", {bytes(c.uid), *field(card, "data"), Value(meta)})));
  ASSERT_TRUE(wait_signal(a, "contactRequest"));
  ASSERT_TRUE(acked(a.call("identity.contact.request.decline", {bytes(a.uid), bytes(c.uid)})));
  EXPECT_TRUE(lists(a));
  EXPECT_TRUE(lists(c));
  ASSERT_TRUE(wait_signal(c, "contactRequest.declined")) << c.process->drain();
  EXPECT_TRUE(lists(a));
  EXPECT_TRUE(lists(c));

  // The declined request blocks the same requester: a new device identity
  // asks again.
  Value made = c.call("identity.create", {"laptop 2"});
  ASSERT_TRUE(field(made, "data") != nullptr);
  c.uid = field(*field(made, "data"), "uid")->as_bytes();
  ASSERT_TRUE(acked(a.call("identity.join.enable", {bytes(a.uid), Map{{"code", "123456"}}})));
  ASSERT_TRUE(acked(c.call("identity.contact.request.send", {bytes(c.uid), *field(card, "data"), Value(meta)})));
  ASSERT_TRUE(a.wait_answer("identity.contact.request.list", {}, [&](const Value& l) { return lists_ruid(l, c.uid); }));
  ASSERT_TRUE(acked(a.call("identity.contact.request.accept", {bytes(a.uid), bytes(c.uid)})));
  EXPECT_TRUE(lists(a));
  EXPECT_TRUE(lists(c));
  ASSERT_TRUE(wait_signal(c, "contactRequestAccepted")) << c.process->drain();
  EXPECT_TRUE(lists(a));
  EXPECT_TRUE(lists(c));
  EXPECT_TRUE(knows(c, a.uid));
  EXPECT_TRUE(knows(c, first));  // the refused attempt's identity stays
}

}  // namespace
}  // namespace quon::testing::own_devices

// The keeping in step of own devices and contacts between two in-process
// cores over a socket pair (a host 0x0A, b host 0x0B): which connections
// the operations answer on, which certificates a contact's core takes, and
// how a page of another device's contact entries is merged.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "common/cbor.h"
#include "core/peers/c2c_rpc.h"
#include "core/peers/handshake.h"
#include "core/peers/own_devices.h"
#include "core/state/identity.h"
#include "core/state/signer.h"
#include "core/tests/conn_fixture.h"
#include "core/tests/connection_double.h"

namespace quon::testing::own_devices_conn {
namespace {

namespace cb = common::cbor;

void mark_closing(quon_core_t*, quon_connection_t* c) {
  if (c->state != QUON_CONNECTION_FREE) c->state = QUON_CONNECTION_CLOSING;
}

void keep_reply(rpc_client_req_t* pending, void*, const std::uint8_t* frame, std::size_t length) {
  auto decoded = cb::decode(std::span<const std::uint8_t>(frame, length));
  *static_cast<cb::Value*>(pending->callback_context) = decoded ? *decoded : cb::Value();
}

std::string error_of(const cb::Value& reply) {
  const cb::Value* data = reply.is_map() && reply.find("err") != nullptr ? reply.find("data") : nullptr;
  if (data == nullptr) return reply.is_map() && reply.find("ack") != nullptr ? "ok" : cb::diagnostic(reply);
  return std::to_string(static_cast<long long>(data->find("code")->as_integer())) + " " + data->find("msg")->as_text();
}

// A signed certificate {data, meta, signatures} of the document `doc`,
// signed with `signer`.
cb::Value certificate(const cb::Value& doc, const Person& signer) {
  cb::Bytes data = cb::encode(doc);
  std::uint8_t sign[64];
  ed25519_sign(sign, data.data(), data.size(), signer.priv);
  std::uint8_t sid[32];
  quon_identity_compute_signer_id(signer.pub, sid);
  return cb::Map{{"data", cb::Value(data)},
                 {"meta", cb::Value(cb::Bytes{0xA0})},
                 {"signatures", cb::Array{cb::Map{{"uid", cb::Value(cb::Bytes(sid, sid + 32))},
                                                  {"sign", cb::Value(cb::Bytes(sign, sign + 64))}}}}};
}

cb::Value signer_map(const Person& p) { return cb::Map{{"pubkey", cb::Value(cb::Bytes(p.pub, p.pub + 32))}}; }

// An identity document of `uid` with these signers and one host.
cb::Value document(const Person& uid, std::vector<const Person*> signers, std::uint8_t host) {
  cb::Array list;
  for (const Person* s : signers) list.push_back(signer_map(*s));
  return cb::Map{{"uid", cb::Value(cb::Bytes(uid.uid, uid.uid + 32))},
                 {"name", "someone"},
                 {"signers", list},
                 {"hosts", cb::Array{cb::Map{{"host_id", cb::Value(cb::Bytes(32, host))},
                                             {"name", "desk"},
                                             {"transports", cb::Array{"quon://127.0.0.1:4000"}}}}}};
}

class OwnDevicesConnTest : public ConnTest {
 protected:
  void SetUp() override {
    ConnTest::SetUp();
    for (quon_core_t* core : {a, b}) {
      ASSERT_EQ(quon_core_init_rpc(core), 0);
      core->net.close_connection = mark_closing;
    }
  }
  // An established connection from a (as `luid`) to b (as `ruid`).
  void connect(const Person& luid, const Person& ruid) {
    handshake(luid, ruid, &c, &s);
    ASSERT_EQ(s->protocol_state, kQuonProtocolRunning) << captured_log();
    ASSERT_EQ(c->protocol_state, kQuonProtocolRunning) << captured_log();
    for (quon_connection_t* end : {c, s}) {
      end->state = QUON_CONNECTION_CONNECTED;
      rpc_client_init(&end->rpc, "c2c", quon_core_rpc_client_send, end);
    }
    c->core = a;
    s->core = b;
  }
  // One request from a on the connection, and b's reply.
  cb::Value ask(const char* op, cb::Array args) {
    cb::Value reply;
    std::vector<std::uint8_t> bytes = cb::encode(cb::Value(std::move(args)));
    EXPECT_NE(rpc_client_request(&c->rpc, op, bytes.data(), bytes.size(), keep_reply, &reply), nullptr);
    pump();
    return reply;
  }
  int signers_of(quon_core_t* core, const Person& p) {
    return quon_identity_signer_count(quon_identity_find(core, p.uid));
  }

  quon_connection_t* c = nullptr;
  quon_connection_t* s = nullptr;
};

TEST_F(OwnDevicesConnTest, AContactGetsNoContactListAndGivesOnlyCertificatesItsKnownSignerSigned) {
  connect(alice, bob);
  if (HasFatalFailure()) return;
  // Alice is bob's contact, not one of his devices: bob's list stays his.
  EXPECT_EQ(error_of(ask(kQuonOwnSyncOp, {})), "403 Not a device of this identity");
  EXPECT_EQ(error_of(ask(kQuonOwnChangedOp, {7})), "403 Not a device of this identity");

  Person laptop = make_person(0x1A);
  Person stranger = make_person(0xEE);
  struct Case {
    const char* name;
    cb::Value cert;
    const char* answer;
  } const cases[] = {
      // A key nobody knows for alice, listed by itself in alice's name.
      {"unknown signer", certificate(document(alice, {&stranger, &laptop}, 0x77), stranger),
       "502 Certificate not signed by a known signer"},
      // Carol's own certificate, on alice's connection.
      {"another identity", certificate(document(carol, {&carol, &laptop}, 0x77), carol),
       "502 Certificate not signed by a known signer"},
      // Alice's known key vouching for a new device.
      {"known signer", certificate(document(alice, {&alice, &laptop}, 0x77), alice), "ok"},
  };
  for (const Case& k : cases) {
    b->seconds += kQuonCertEvery;  // apart from the one before
    EXPECT_EQ(error_of(ask(kQuonIdentityCertOp, {k.cert})), k.answer) << k.name << captured_log();
    if (std::strcmp(k.answer, "ok") != 0) {
      EXPECT_EQ(signers_of(b, alice), 1) << k.name;
      EXPECT_EQ(signers_of(b, carol), 1) << k.name;
    }
  }
  const quon_identity_t* known = quon_identity_find(b, alice.uid);
  ASSERT_EQ(quon_identity_signer_count(known), 2);
  EXPECT_EQ(std::memcmp(known->signers[1].pubkey, laptop.pub, 32), 0);
  EXPECT_EQ(known->signers[1].has_privkey, 0);
  EXPECT_EQ(known->has_privkey, 0);
  std::uint8_t host[32];
  std::memset(host, 0x77, 32);
  EXPECT_NE(quon_identity_find_host(b, alice.uid, host), nullptr);
  // Once taken, the next within the interval is refused before any work.
  EXPECT_EQ(error_of(ask(kQuonIdentityCertOp, {cases[2].cert})), "429 Too soon");
}

TEST_F(OwnDevicesConnTest, APageOfTheOtherDevicesContactsIsMergedByTheLaterChange) {
  // Both cores hold alice; a asks b.
  Person dave = make_person(0xD4);
  Person erin = make_person(0xE5);
  add_local(b, alice);
  add_remote(b, bob);
  add_remote(b, dave);
  quon_identity_t* on_b = quon_identity_find(b, alice.uid);
  ASSERT_EQ(quon_identity_contact_set(on_b, bob.uid, false, 100), 1);    // older than a's removal
  ASSERT_EQ(quon_identity_contact_set(on_b, carol.uid, true, 200), 1);   // removed when a added it
  ASSERT_EQ(quon_identity_contact_set(on_b, dave.uid, false, 50), 1);    // unknown to a
  ASSERT_EQ(quon_identity_contact_set(on_b, erin.uid, true, 60), 1);     // a tombstone a never saw
  quon_identity_t* on_a = quon_identity_find(a, alice.uid);
  ASSERT_EQ(quon_identity_contact_set(on_a, bob.uid, true, 150), 1);
  add_remote(a, carol);
  ASSERT_EQ(quon_identity_contact_set(on_a, carol.uid, false, 200), 1);
  std::uint8_t laptop_host[32];
  std::memset(laptop_host, 0x0B, 32);

  connect(alice, alice);
  if (HasFatalFailure()) return;
  quon_own_devices_connected(a, c);
  pump();

  on_a = quon_identity_find(a, alice.uid);
  EXPECT_FALSE(quon_identity_is_contact(a, alice.uid, bob.uid)) << captured_log();  // a's later removal stands
  EXPECT_FALSE(quon_identity_is_contact(a, alice.uid, carol.uid));                   // same time: the removal
  EXPECT_FALSE(quon_identity_exists(a, carol.uid));                                  // and nobody's contact now
  EXPECT_TRUE(quon_identity_is_contact(a, alice.uid, dave.uid));                     // brought in
  ASSERT_TRUE(quon_identity_exists(a, dave.uid));
  EXPECT_EQ(signers_of(a, dave), 1);
  EXPECT_EQ(quon_identity_contact_change(on_a, dave.uid)->at, 50u);
  const quon_contact_change_t* tomb = quon_identity_contact_change(on_a, erin.uid);
  ASSERT_NE(tomb, nullptr);  // kept, so that a third device cannot bring erin back
  EXPECT_EQ(tomb->removed, 1);
  EXPECT_EQ(tomb->at, 60u);
  // b's own host record came with the first page.
  EXPECT_NE(quon_identity_find_host(a, alice.uid, laptop_host), nullptr);
  EXPECT_EQ(c->own.asking, 0);

  // b asks a in turn: bob's later removal reaches b.
  quon_own_devices_connected(b, s);
  pump();
  EXPECT_FALSE(quon_identity_is_contact(b, alice.uid, bob.uid)) << captured_log();
  EXPECT_TRUE(quon_identity_is_contact(b, alice.uid, dave.uid));

}

}  // namespace
}  // namespace quon::testing::own_devices_conn

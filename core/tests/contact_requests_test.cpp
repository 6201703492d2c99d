// Contact and join requests between two in-process cores over a socket
// pair: a (host 0x0A) holds the requester dave, b (host 0x0B) holds bob,
// who is asked. The requests, their answers and the outcomes are the real
// ones; the user's decision on b is taken through the same calls the
// dashboard's accept and decline operations make.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "common/cbor.h"
#include "core/state/identity.h"
#include "core/peers/c2c_rpc.h"
#include "core/ops/contact_ops.h"
#include "core/peers/contact_requests.h"
#include "core/peers/handshake.h"
#include "core/state/signer.h"
#include "core/state/requests.h"
#include "core/tests/conn_fixture.h"
#include "core/tests/connection_double.h"

namespace quon::testing {
namespace {

namespace cb = common::cbor;

// Admin signals, by core.
std::map<const quon_core_t*, std::vector<std::string>> g_signals;

void record_signal(quon_core_t* core, const char* name) { g_signals[core].push_back(name); }

// The pool's close marks the entry; the test ends its socket itself.
void mark_closing(quon_core_t*, quon_connection_t* c) {
  if (c->state != QUON_CONNECTION_FREE) c->state = QUON_CONNECTION_CLOSING;
}

void keep_reply(rpc_client_req_t* pending, void*, const std::uint8_t* frame, std::size_t length) {
  auto decoded = cb::decode(std::span<const std::uint8_t>(frame, length));
  *static_cast<cb::Value*>(pending->callback_context) = decoded ? *decoded : cb::Value();
}

std::vector<std::uint8_t> join_meta(const std::string& code) {
  return cb::encode(cb::Map{{"type", "join-identity"}, {"code", code}});
}

std::vector<std::uint8_t> signed_cert(quon_core_t* core, const std::uint8_t* uid,
                                      const std::vector<std::uint8_t>& meta = {}) {
  std::vector<std::uint8_t> out(kQuonCertBufferSize);
  std::size_t n = 0;
  EXPECT_EQ(quon_build_signed_cert(core, uid, meta.empty() ? nullptr : meta.data(), meta.size(), out.data(),
                                   out.size(), &n),
            QUON_STATUS_SUCCESS);
  out.resize(n);
  return out;
}

bool has(const std::vector<std::string>& list, const std::string& name) {
  for (const std::string& s : list) {
    if (s == name) return true;
  }
  return false;
}

// "code msg" of an error reply, or its diagnostic text.
std::string error_of(const cb::Value& reply) {
  const cb::Value* data = reply.is_map() && reply.find("err") != nullptr ? reply.find("data") : nullptr;
  if (data == nullptr) return cb::diagnostic(reply);
  return std::to_string(static_cast<long long>(data->find("code")->as_integer())) + " " + data->find("msg")->as_text();
}

class ContactRequestTest : public ConnTest {
 protected:
  void SetUp() override {
    ConnTest::SetUp();
    g_signals.clear();
    for (quon_core_t* core : {a, b}) {
      ASSERT_EQ(quon_core_init_rpc(core), 0);
      core->links.signals_emit_admin_only = record_signal;
      core->net.close_connection = mark_closing;
    }
    dave = make_person(0xD4);
    add_local(a, dave);
  }

  // A contact-request connection from dave on a to bob on b, through its
  // handshake and whatever a's own request then brings. `meta` travels in
  // that request; `speak_for_a` keeps a's request from going out (a meta no
  // certificate can carry) so that the test sends its own.
  void open(const std::vector<std::uint8_t>& meta, bool speak_for_a = false) {
    c = client(a, dave, bob, b, nullptr);
    s = claim(b, nullptr);
    c->core = a;
    s->core = b;
    rpc_client_init(&c->rpc, "c2c", quon_core_rpc_client_send, c);
    rpc_client_init(&s->rpc, "c2c", quon_core_rpc_client_send, s);
    c->contact_request = 1;
    std::vector<std::uint8_t> m = speak_for_a ? std::vector<std::uint8_t>(kQuonCertMaxMeta + 1, 0xA0) : meta;
    if (!m.empty()) {
      c->request_meta = static_cast<std::uint8_t*>(std::malloc(m.size()));
      std::memcpy(c->request_meta, m.data(), m.size());
      c->request_meta_length = static_cast<std::uint32_t>(m.size());
    }
    connect_pair(c, s);
    quon_core_accept_as_server(b, s);
    ASSERT_EQ(quon_core_send_opener(a, c), 0);
    pump();
    ASSERT_EQ(s->protocol_state, kQuonProtocolRunning) << captured_log();
  }

  // One request from a on the open connection, and b's reply.
  cb::Value ask(const char* op, const cb::Value& argument) {
    cb::Value reply;
    std::vector<std::uint8_t> args = cb::encode(cb::Array{argument});
    EXPECT_NE(rpc_client_request(&c->rpc, op, args.data(), args.size(), keep_reply, &reply), nullptr);
    pump();
    return reply;
  }
  cb::Value ask_with_cert(const std::vector<std::uint8_t>& cert) {
    auto decoded = cb::decode(std::span<const std::uint8_t>(cert));
    return ask("contactRequest", decoded ? *decoded : cb::Value());
  }

  // a's stored request for bob, made with bob's own certificate from b.
  void store_outgoing(const std::vector<std::uint8_t>& meta = {}) {
    std::vector<std::uint8_t> cert = signed_cert(b, bob.uid);
    ASSERT_NE(quon_request_add_outgoing(a, dave.uid, cert.data(), cert.size(), meta.empty() ? nullptr : meta.data(),
                                        meta.size()),
              nullptr);
  }

  // A certificate of a made-up identity that claims dave's uid with its own
  // key, signed by that key: valid in itself, but not dave's to present.
  std::vector<std::uint8_t> impostor_cert(const Person& real) {
    quon_core_t* x = new_core(0x0C);
    Person fake = make_person(0xEE);
    std::memcpy(fake.uid, real.uid, 32);
    add_local(x, fake);
    return signed_cert(x, fake.uid);
  }

  // One request of a fresh requester `tag` from `address` (its certificate
  // carrying `meta`): "pending", or the error as "code msg".
  std::string request_from(std::uint8_t tag, std::array<std::uint8_t, 4> address,
                           const std::vector<std::uint8_t>& meta = {}, bool relayed = false) {
    dave = make_person(tag);
    add_local(a, dave);
    open({}, true);
    std::memcpy(s->ipv4, address.data(), 4);
    s->via_relay = relayed ? 1 : 0;
    cb::Value reply = ask_with_cert(signed_cert(a, dave.uid, meta));
    const cb::Value* data = reply.is_map() ? reply.find("data") : nullptr;
    const cb::Value* status = data != nullptr && data->is_map() ? data->find("status") : nullptr;
    return status != nullptr && status->is_text() ? status->as_text() : error_of(reply);
  }

  void open_bobs_join_window() {
    quon_identity_t* id = quon_identity_find(b, bob.uid);
    id->join_enabled = 1;
    std::memcpy(id->join_code, "123456", 7);
    id->join_expires = b->seconds + 600;
  }

  Person dave{};
  quon_connection_t* c = nullptr;  // on a, dave -> bob
  quon_connection_t* s = nullptr;  // on b
};

TEST_F(ContactRequestTest, AContactRequestGoesPendingAndTheAcceptedResultIsSaved) {
  store_outgoing();
  open({});
  const quon_request_t* incoming = quon_request_find(b, QUON_REQUEST_INCOMING, bob.uid, dave.uid);
  ASSERT_NE(incoming, nullptr) << captured_log();
  EXPECT_EQ(incoming->status, QUON_REQUEST_PENDING);
  EXPECT_EQ(incoming->kind, QUON_REQUEST_CONTACT);
  EXPECT_EQ(s->state, QUON_CONNECTION_CONNECTED);
  EXPECT_EQ(c->state, QUON_CONNECTION_CONNECTED);
  EXPECT_EQ(g_signals[b], std::vector<std::string>{"contactRequest"});
  EXPECT_EQ(g_signals[a], std::vector<std::string>{"contactRequest.pending"});
  EXPECT_NE(captured_log().find("Contact request parked as pending at the responder"), std::string::npos);
  EXPECT_EQ(quon_request_find(a, QUON_REQUEST_OUTGOING, dave.uid, bob.uid)->parked, 1);

  // Bob accepts: dave becomes his contact and the answer goes out on the
  // live connection.
  std::size_t doc_len = 0;
  const std::uint8_t* doc = quon_request_cert_document(incoming->cert, incoming->cert_len, &doc_len);
  quon_identity_t requester{};
  ASSERT_EQ(quon_identity_from_cert_inner(doc, doc_len, &requester), 0);
  ASSERT_EQ(quon_identity_save(b, &requester), 0);
  quon_identity_destroy(&requester);
  ASSERT_EQ(quon_identity_add_contact(b, bob.uid, dave.uid), 1);
  quon_request_state_changed(b, bob.uid);
  EXPECT_EQ(s->state, QUON_CONNECTION_CLOSING);
  pump();

  EXPECT_TRUE(quon_identity_is_contact(a, dave.uid, bob.uid)) << captured_log();
  EXPECT_EQ(quon_request_find(a, QUON_REQUEST_OUTGOING, dave.uid, bob.uid), nullptr);
  EXPECT_TRUE(has(g_signals[a], "contactRequestAccepted"));
  EXPECT_EQ(c->state, QUON_CONNECTION_CLOSING);
}

TEST_F(ContactRequestTest, ADeclineIsPushedAndLaterRequestsAreAnswered460) {
  store_outgoing();
  open({});
  ASSERT_EQ(quon_request_decline(b, bob.uid, dave.uid), 1);
  pump();
  EXPECT_NE(captured_log().find("Contact request declined by remote core (pushed)"), std::string::npos)
      << captured_log();
  // Kept, declined, for dave's dashboard to show.
  EXPECT_EQ(quon_request_find(a, QUON_REQUEST_OUTGOING, dave.uid, bob.uid)->status, QUON_REQUEST_DECLINED);
  EXPECT_EQ(g_signals[a].back(), "contactRequest.declined");
  EXPECT_EQ(c->state, QUON_CONNECTION_CLOSING);

  // The declined request stays at b and turns the next one away.
  store_outgoing();
  clear_log();
  open({});
  EXPECT_NE(captured_log().find("Contact request declined by remote core (460)"), std::string::npos)
      << captured_log();
  EXPECT_EQ(quon_request_find(a, QUON_REQUEST_OUTGOING, dave.uid, bob.uid)->status, QUON_REQUEST_DECLINED);
  EXPECT_EQ(g_signals[a].back(), "contactRequest.declined");
  EXPECT_EQ(c->state, QUON_CONNECTION_CLOSING);
  EXPECT_EQ(quon_request_find(b, QUON_REQUEST_INCOMING, bob.uid, dave.uid)->status, QUON_REQUEST_DECLINED);
}

// Strangers who have bob's card send join requests with wrong codes, each
// with a key made up for it: from one network they get three guesses, from
// a few networks three each, and the genuine device's right code from its
// own network still goes pending. Only wrong codes from enough networks
// to reach the window's bound close it, and a closed window answers as a
// wrong code does.
TEST_F(ContactRequestTest, StrangersWrongJoinCodesDoNotStopTheGenuineDevice) {
  open_bobs_join_window();
  const std::vector<std::uint8_t> wrong = join_meta("654321");
  std::uint8_t tag = 0x10;
  auto stranger = [&](std::array<std::uint8_t, 4> address) {
    std::string answer = request_from(tag++, address, wrong);
    drop_pair(c, s);
    return answer;
  };
  struct Case {
    const char* name;
    int networks;
    int tries;  // per network
  };
  const Case cases[] = {{"many wrong codes from one network", 1, 12}, {"from a few networks", 5, 6}};
  std::uint8_t genuine_net = 100;
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    open_bobs_join_window();
    quon_identity_join_forget(quon_identity_find(b, bob.uid));
    for (int n = 0; n < k.networks; ++n) {
      for (int t = 0; t < k.tries; ++t) {
        EXPECT_EQ(stranger({10, 20, static_cast<std::uint8_t>(n), static_cast<std::uint8_t>(t + 1)}),
                  "403 Invalid join code");
      }
    }
    const quon_identity_t* id = quon_identity_find(b, bob.uid);
    EXPECT_EQ(id->join_ledger.wrong, k.networks * kQuonJoinWrongPerNetwork);
    const int turned_away = k.networks * (k.tries - kQuonJoinWrongPerNetwork);
    EXPECT_EQ(id->join_ledger.turned_away, static_cast<std::uint32_t>(turned_away));
    EXPECT_TRUE(id->join_enabled);
    EXPECT_EQ(request_from(tag++, {10, 30, genuine_net++, 1}, join_meta("123456")), "pending");
    drop_pair(c, s);
  }
  EXPECT_FALSE(has(g_signals[b], "joinMode.locked"));

  // Enough networks reach the bound: the window closes, and then answers
  // the right code as it answers a wrong one.
  quon_identity_join_forget(quon_identity_find(b, bob.uid));
  for (int n = 0; n < 7; ++n) {
    for (int t = 0; t < kQuonJoinWrongPerNetwork; ++t) {
      stranger({10, 40, static_cast<std::uint8_t>(n), static_cast<std::uint8_t>(t + 1)});
    }
  }
  EXPECT_EQ(std::count(g_signals[b].begin(), g_signals[b].end(), "joinMode.locked"), 1);
  EXPECT_NE(captured_log().find("join window for 'local' closed after repeated wrong codes"), std::string::npos);
  EXPECT_FALSE(quon_identity_find(b, bob.uid)->join_enabled);
  EXPECT_EQ(request_from(tag++, {10, 50, 0, 1}, join_meta("123456")), "403 Invalid join code");
  EXPECT_NE(captured_log().find("join-identity request rejected: join mode not enabled for 'local'"),
            std::string::npos);
}

TEST_F(ContactRequestTest, AnExpiredJoinWindowClosesAndRefuses) {
  open_bobs_join_window();
  b->seconds += 601;
  open({}, true);
  EXPECT_EQ(error_of(ask_with_cert(signed_cert(a, dave.uid, join_meta("123456")))), "403 Invalid join code");
  EXPECT_NE(captured_log().find("join window for 'local' expired"), std::string::npos);
  EXPECT_FALSE(quon_identity_find(b, bob.uid)->join_enabled);
}

TEST_F(ContactRequestTest, AJoinWithTheRightCodeAddsTheDeviceWhichTakesTheIdentityOver) {
  open_bobs_join_window();
  store_outgoing(join_meta("123456"));
  open(join_meta("123456"));
  const quon_request_t* incoming = quon_request_find(b, QUON_REQUEST_INCOMING, bob.uid, dave.uid);
  ASSERT_NE(incoming, nullptr) << captured_log();
  EXPECT_EQ(incoming->kind, QUON_REQUEST_JOIN);

  // Bob accepts: dave's device key joins his identity, whose name (bob's
  // to choose) turns the line, ends it and rings: a's log shows it safely.
  std::strcpy(quon_identity_find(b, bob.uid)->name, "bob\xe2\x80\xae\n\a");
  quon_identity_signer_t device{};
  std::memcpy(device.pubkey, dave.pub, 32);
  ASSERT_EQ(quon_identity_add_signer(b, bob.uid, &device), 0);
  quon_identity_join_close(quon_identity_find(b, bob.uid));
  quon_request_state_changed(b, bob.uid);
  pump();

  // a now acts as bob with dave's key; dave's own identity is gone.
  const quon_identity_t* joined = quon_identity_find(a, bob.uid);
  ASSERT_NE(joined, nullptr);
  const quon_identity_signer_t* local = quon_identity_get_local_signer(a, bob.uid);
  ASSERT_NE(local, nullptr) << captured_log();
  EXPECT_EQ(to_hex(local->pubkey, 32), to_hex(dave.pub, 32));
  EXPECT_EQ(to_hex(local->privkey, 64), to_hex(dave.priv, 64));
  EXPECT_EQ(quon_identity_signer_count(joined), 2);
  EXPECT_FALSE(quon_identity_exists(a, dave.uid));
  EXPECT_NE(captured_log().find("join-identity: Now acting as 'bob\\u202E\\u000A\\u0007'"), std::string::npos)
      << captured_log();
  EXPECT_EQ(captured_log().find("\xe2\x80\xae"), std::string::npos);
  EXPECT_EQ(captured_log().find('\a'), std::string::npos);
  EXPECT_TRUE(has(g_signals[a], "contactRequestAccepted"));
}

TEST_F(ContactRequestTest, CertificatesThatAreNotTheRequestersOwnAreRefusedAndNothingIsStored) {
  open({}, true);
  std::vector<std::uint8_t> tampered = signed_cert(a, dave.uid);
  tampered[tampered.size() - 4] ^= 0x01;  // the signature's last byte, before three breaks
  struct Case {
    const char* name;
    std::vector<std::uint8_t> cert;
    const char* answer;
  } const cases[] = {
      {"another identity's certificate", signed_cert(a, alice.uid), "502 Bad cert: not the requesting identity"},
      {"dave's uid with a key dave did not prove", impostor_cert(dave), "403 Bad cert: signer not proven"},
      {"a broken self-signature", tampered, "502 Bad cert: signature does not verify"},
  };
  for (const Case& k : cases) {
    EXPECT_EQ(error_of(ask_with_cert(k.cert)), k.answer) << k.name;
  }
  EXPECT_EQ(b->requests.head, nullptr);
  EXPECT_TRUE(g_signals[b].empty());

  // The shortcut for a contact already made needs the same proof: the
  // impostor is refused, dave himself is answered with bob's certificate.
  add_remote(b, dave);
  ASSERT_EQ(quon_identity_add_contact(b, bob.uid, dave.uid), 1);
  EXPECT_EQ(error_of(ask_with_cert(impostor_cert(dave))), "403 Bad cert: signer not proven");
  cb::Value answer = ask_with_cert(signed_cert(a, dave.uid));
  ASSERT_NE(answer.find("ack"), nullptr) << cb::diagnostic(answer);
  const cb::Value& cert = *answer.find("data");
  std::vector<std::uint8_t> cert_bytes = cb::encode(cert);
  std::uint8_t key[32];
  EXPECT_EQ(quon_cert_verify(cert_bytes.data(), cert_bytes.size(), key), 0);
  EXPECT_EQ(to_hex(key, 32), to_hex(bob.pub, 32));
  EXPECT_EQ(b->requests.head, nullptr);
}

TEST_F(ContactRequestTest, TheRequesterTakesAnAnswerOnlyFromTheIdentityItAsked) {
  // b answers for bob with a key of its own: its certificate is valid in
  // itself and b proves that key, but it is not one a knew for bob.
  std::vector<std::uint8_t> real_bob = signed_cert(b, bob.uid);
  Person mallory = make_person(0x66);
  quon_identity_t* held = quon_identity_find(b, bob.uid);
  std::memcpy(held->signers[0].pubkey, mallory.pub, 32);
  std::memcpy(held->signers[0].privkey, mallory.priv, 64);
  quon_identity_remove(a, bob.uid);  // a knows bob only from the certificate it asks with
  std::vector<std::uint8_t> meta = join_meta("123456");
  ASSERT_NE(quon_request_add_outgoing(a, dave.uid, real_bob.data(), real_bob.size(), meta.data(), meta.size()),
            nullptr);
  open_bobs_join_window();
  open(meta);
  quon_identity_signer_t device{};
  std::memcpy(device.pubkey, dave.pub, 32);
  ASSERT_EQ(quon_identity_add_signer(b, bob.uid, &device), 0);
  quon_request_state_changed(b, bob.uid);
  pump();

  EXPECT_NE(captured_log().find("contactRequest outcome: certificate not proven by the identity asked for"),
            std::string::npos)
      << captured_log();
  EXPECT_TRUE(quon_identity_exists(a, dave.uid));
  EXPECT_FALSE(quon_identity_exists(a, bob.uid));
  EXPECT_NE(quon_request_find(a, QUON_REQUEST_OUTGOING, dave.uid, bob.uid), nullptr) << "tried again later";
  EXPECT_FALSE(has(g_signals[a], "contactRequestAccepted"));
  EXPECT_EQ(c->state, QUON_CONNECTION_CLOSING);
}

TEST_F(ContactRequestTest, AResultOnAConnectionThisCoreDidNotOpenIsNotSolicited) {
  open({}, true);
  // b pushes to a: fine. a pushes to b, which accepted the connection: refused.
  cb::Value reply = ask("contactRequestResult", cb::Map{{"status", "declined"}});
  EXPECT_EQ(error_of(reply), "403 Not a solicited result");
  EXPECT_NE(captured_log().find("contactRequestResult received (outgoing=0)"), std::string::npos);
  EXPECT_EQ(s->state, QUON_CONNECTION_MAKING);
}

// A stranger makes up identities and sends one request with each from one
// address: it gets its share, then 507; a newcomer from another address,
// and one of the stranger's own identities asking again, still go pending.
TEST_F(ContactRequestTest, AStrangerFillsOnlyItsOwnShareOfThePendingList) {
  for (int i = 0; i < kQuonRequestsPerAddress; ++i) {
    ASSERT_EQ(request_from(static_cast<std::uint8_t>(0x60 + i), {127, 0, 0, 2}), "pending") << i;
  }
  EXPECT_EQ(request_from(0x7F, {127, 0, 0, 2}), "507 Too many pending requests");
  EXPECT_EQ(request_from(0x80, {127, 0, 0, 3}), "pending");
  // A repeat replaces its own entry, so it is no new one.
  dave = make_person(0x60);
  open({}, true);
  const std::uint8_t stranger[4] = {127, 0, 0, 2};
  std::memcpy(s->ipv4, stranger, 4);
  cb::Value again = ask_with_cert(signed_cert(a, dave.uid));
  EXPECT_EQ(cb::diagnostic(again), R"({"data": {"status": "pending"}, "ack": 1})");
}

// Many addresses of one network, each with identities of its own, share
// that network's part of the pending list: 240 addresses of one /24 get
// it and no more, and a newcomer from another network still goes pending.
TEST_F(ContactRequestTest, ManyAddressesOfOneNetworkTakeOnlyThatNetworksShare) {
  std::vector<std::uint8_t> tags;
  for (int t = 0; t < 256 && tags.size() < 241; ++t) {
    if (t != 0xA1 && t != 0xB2 && t != 0xC3 && t != 0xD4) tags.push_back(static_cast<std::uint8_t>(t));
  }
  int pending = 0;
  for (int i = 0; i < 240; ++i) {
    const std::string answer = request_from(tags[i], {10, 7, 7, static_cast<std::uint8_t>(i + 1)});
    if (answer == "pending") {
      ++pending;
    } else {
      EXPECT_EQ(answer, "507 Too many pending requests") << i;
    }
    drop_pair(c, s);
  }
  EXPECT_EQ(pending, kQuonRequestsPerNetwork);
  EXPECT_EQ(request_from(tags[240], {10, 7, 8, 1}), "pending");
}

// Room strangers cannot take is kept for a join that carries the window's
// code and for a request from the address of a host bob knows: a
// contact's, as its record lists it or as a connection with it shows. A
// relayed connection's address is the relay's and tells nothing.
TEST_F(ContactRequestTest, AJoinWithItsCodeAndARequestFromAKnownHostMayUseTheKeptRoom) {
  quon_host_t host{};
  std::memset(host.host_id, 0x4A, 32);
  std::strcpy(host.transports[0], "quon://10.9.9.9:4000");
  host.num_transports = 1;
  ASSERT_EQ(quon_identity_add_host(b, alice.uid, &host), 0);
  // An established connection of alice's from another address.
  quon_connection_t* alices = claim(b, nullptr);
  alices->state = QUON_CONNECTION_CONNECTED;
  alices->protocol_state = kQuonProtocolRunning;
  std::memcpy(alices->luid, bob.uid, 32);
  std::memcpy(alices->ruid, alice.uid, 32);
  const std::uint8_t alices_address[4] = {10, 5, 5, 5};
  std::memcpy(alices->ipv4, alices_address, 4);
  open_bobs_join_window();

  struct Case {
    const char* name;
    std::array<std::uint8_t, 4> address;
    std::vector<std::uint8_t> meta;
    bool relayed;
    bool trusted;
  };
  const Case cases[] = {
      {"from a contact's host", {10, 9, 9, 9}, {}, false, true},
      {"from a contact's host through a relay", {10, 9, 9, 9}, {}, true, false},
      {"from beside a contact's host", {10, 9, 9, 10}, {}, false, false},
      {"from where a contact is connected", {10, 5, 5, 5}, {}, false, true},
      {"a join with the window's code", {10, 3, 3, 3}, join_meta("123456"), false, true},
  };
  std::uint8_t tag = 0x40;
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    ASSERT_EQ(request_from(tag++, k.address, k.meta, k.relayed), "pending");
    const quon_request_t* stored = quon_request_find(b, QUON_REQUEST_INCOMING, bob.uid, dave.uid);
    ASSERT_NE(stored, nullptr);
    EXPECT_EQ(stored->trusted, k.trusted ? 1 : 0);
    drop_pair(c, s);
  }
}

}  // namespace
}  // namespace quon::testing

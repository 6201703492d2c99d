// The contact and join request database: the list and its file, expiry,
// retry and forgetting on an injected wall clock, declines and outcomes
// pushed on a live requester connection.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "common/cbor.h"
#include "core/base/clock.h"
#include "core/core.h"
#include "core/base/crypto.h"
#include "core/base/hooks.h"
#include "core/state/identity.h"
#include "core/state/requests.h"
#include "core/tests/connection_double.h"
#include "core/tests/net_double.h"

namespace quon {
namespace {

namespace cb = common::cbor;
using testing::captured_log;
using testing::to_hex;

constexpr std::uint64_t kT0 = 1700000000;  // seconds
std::uint64_t g_now_ms = kT0 * 1000;
std::uint64_t test_clock() { return g_now_ms; }
void set_now(std::uint64_t seconds) { g_now_ms = seconds * 1000; }

cb::Value b32(std::uint8_t fill) { return cb::Value(cb::Bytes(32, fill)); }

// An identity export document of uid `u` whose first signer key is `k`.
cb::Bytes document(std::uint8_t u, std::uint8_t k, const std::string& transport) {
  cb::Map host{{"host_id", b32(0xB0)}};
  if (!transport.empty()) host.emplace_back("transports", cb::Array{transport});
  return cb::encode(cb::Map{{"uid", b32(u)},
                            {"name", "Remote"},
                            {"signers", cb::Array{cb::Map{{"signerId", b32(0x51)}, {"pubkey", b32(k)}}}},
                            {"hosts", cb::Array{host}}});
}

cb::Bytes certificate(std::uint8_t u, std::uint8_t k, const std::string& transport = "") {
  return cb::encode(cb::Map{{"data", cb::Value(document(u, k, transport))},
                            {"meta", cb::Value(cb::Bytes{0xA0})},
                            {"signatures", cb::Array{cb::Map{{"uid", b32(0x51)}, {"sign", cb::Value(cb::Bytes(64, 1))}}}}});
}

// A certificate of a made-up identity numbered `n` (its uid begins with n).
cb::Bytes numbered_certificate(int n) {
  cb::Bytes uid(32, 0xC5);
  uid[0] = static_cast<std::uint8_t>(n);
  uid[1] = static_cast<std::uint8_t>(n >> 8);
  const cb::Array signers{cb::Map{{"pubkey", b32(0x21)}}};
  const cb::Bytes doc = cb::encode(cb::Map{{"uid", cb::Value(uid)}, {"name", "Flood"}, {"signers", signers}});
  return cb::encode(cb::Map{{"data", cb::Value(doc)}});
}

cb::Bytes join_meta() { return cb::encode(cb::Map{{"type", "join-identity"}, {"code", "123456"}}); }

std::vector<cb::Bytes> g_frames;
int record_frame(rpc_client_req_t*, const std::uint8_t* bytes, std::size_t length) {
  g_frames.emplace_back(bytes, bytes + length);
  return 0;
}

class RequestsTest : public testing::CoreTest {
 protected:
  void SetUp() override {
    CoreTest::SetUp();
    net.attach(core);
    set_now(kT0);
    quon_clock_set(test_clock);
    g_frames.clear();
    std::memset(luid, 0x11, 32);
    quon_request_db_init(core);
  }
  void TearDown() override {
    testing::free_core_extras(core);
    quon_clock_set(nullptr);
    CoreTest::TearDown();
  }

  quon_request_t* add(std::uint8_t dir, std::uint8_t u, const cb::Bytes& cert, const cb::Bytes& meta = {}) {
    return dir == QUON_REQUEST_OUTGOING
               ? quon_request_add_outgoing(core, luid, cert.data(), cert.size(), meta.data(), meta.size())
               : quon_request_add_incoming(core, luid, cert.data(), cert.size(), meta.data(), meta.size());
    (void)u;
  }
  int count() {
    int n = 0;
    for (quon_request_t* r = core->requests.head; r != nullptr; r = r->next) ++n;
    return n;
  }
  // One run of the request timer (every fifth second of the core).
  void run_timer() {
    for (int i = 0; i < kQuonRequestTimerPeriod; ++i) quon_time_report_periodic(core);
  }
  // A contact-request connection on which the requester waits.
  quon_connection_t* live_requester(const std::uint8_t* ruid) {
    quon_connection_t* c = &core->connections[7];
    c->state = QUON_CONNECTION_CONNECTED;
    c->protocol_state = kQuonProtocolRunning;
    c->contact_request = 1;
    std::memcpy(c->luid, luid, 32);
    std::memcpy(c->ruid, ruid, 32);
    rpc_client_init(&c->rpc, "c2c", record_frame, c);
    return c;
  }
  int signals(const std::string& name) {
    int n = 0;
    for (const auto& s : side.admin_signals) n += s == name;
    return n;
  }

  // An incoming request of a stranger, uid filled with `u`, from 10.0.net.host
  // at kT0 + u seconds, large enough (6000 bytes of meta) to fill the list
  // in a few; null when refused.
  quon_request_t* request_from(std::uint8_t u, std::uint8_t net, std::uint8_t host, bool trusted = false) {
    static const cb::Bytes meta = cb::encode(cb::Map{{"data", cb::Value(cb::Bytes(6000, 0x5A))}});
    set_now(kT0 + u);
    const std::uint8_t address[4] = {10, 0, net, host};
    const quon_request_origin_t o = origin(address, 4, trusted);
    const cb::Bytes cert = certificate(u, 0x21);
    return quon_request_add_incoming(core, luid, cert.data(), cert.size(), meta.data(), meta.size(), nullptr, &o);
  }
  // Whether the list holds the incoming request of the uid filled with `u`.
  bool holds(std::uint8_t u) {
    std::uint8_t ruid[32];
    std::memset(ruid, u, 32);
    return quon_request_find(core, QUON_REQUEST_INCOMING, luid, ruid) != nullptr;
  }

  static quon_request_origin_t origin(const std::uint8_t* address, std::size_t length, bool trusted = false) {
    quon_request_origin_t o;
    o.address = address;
    o.address_len = length;
    o.trusted = trusted;
    return o;
  }

  testing::NetDouble net;
  std::uint8_t luid[32];
};

TEST_F(RequestsTest, AddingTheSameRequestTwiceKeepsOneRecordAndItsCreatedTime) {
  quon_request_t* first = add(QUON_REQUEST_OUTGOING, 0x22, certificate(0x22, 0x33));
  ASSERT_NE(first, nullptr);
  set_now(kT0 + 100);
  cb::Bytes meta = join_meta();
  quon_request_t* again = add(QUON_REQUEST_OUTGOING, 0x22, certificate(0x22, 0x33), meta);
  EXPECT_EQ(again, first);
  EXPECT_EQ(count(), 1);
  EXPECT_EQ(again->created, kT0);
  EXPECT_EQ(again->updated, kT0 + 100);
  EXPECT_EQ(again->kind, QUON_REQUEST_JOIN);
  EXPECT_EQ(to_hex(again->rpubkey, 32), std::string(64, '3'));
  // An incoming request for the same pair is a record of its own.
  ASSERT_NE(add(QUON_REQUEST_INCOMING, 0x22, certificate(0x22, 0x33)), nullptr);
  EXPECT_EQ(count(), 2);
}

TEST_F(RequestsTest, TheFileHoldsTheListAndLoadsBack) {
  cb::Bytes cert = certificate(0x22, 0x33);
  cb::Bytes meta = join_meta();
  add(QUON_REQUEST_OUTGOING, 0x22, cert, meta);
  set_now(kT0 + 9);
  ASSERT_EQ(quon_request_decline(core, luid, luid), 0);
  add(QUON_REQUEST_INCOMING, 0x44, certificate(0x44, 0x55));

  auto bytes = testing::read_file(file(kQuonRequestDbFile));
  auto decoded = cb::decode(bytes);
  ASSERT_TRUE(decoded.has_value());
  const cb::Value& top = *decoded;
  EXPECT_EQ(top.find("version")->as_integer(), 1);
  const cb::Array& list = top.find("requests")->as_array();
  ASSERT_EQ(list.size(), 2u);
  const cb::Map& r0 = list[0].as_map();
  std::vector<std::string> keys;
  for (const auto& [k, v] : r0) keys.push_back(k.as_text());
  EXPECT_EQ(keys, (std::vector<std::string>{"dir", "kind", "status", "luid", "ruid", "rpubkey", "cert", "meta",
                                            "created", "updated"}));
  EXPECT_EQ(list[0].find("cert")->as_bytes(), cert);
  EXPECT_EQ(list[0].find("meta")->as_bytes(), meta);
  EXPECT_EQ(list[1].find("meta"), nullptr);  // empty meta is left out
  EXPECT_EQ(list[1].find("created")->as_integer(), static_cast<cb::i128>(kT0 + 9));
  // Replaced whole through a temporary sibling, private to the user.
  struct stat st {};
  ASSERT_EQ(::stat(file(kQuonRequestDbFile).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_NE(::stat((file(kQuonRequestDbFile) + ".tmp").c_str(), &st), 0);

  testing::clear_log();
  EXPECT_EQ(quon_request_db_init(core), 2);
  EXPECT_NE(captured_log().find("request db: loaded 2 pending/outgoing request(s)"), std::string::npos);
  ASSERT_EQ(count(), 2);
  const quon_request_t* r = core->requests.head;
  EXPECT_EQ(r->dir, QUON_REQUEST_OUTGOING);
  EXPECT_EQ(r->kind, QUON_REQUEST_JOIN);
  EXPECT_EQ(cb::Bytes(r->cert, r->cert + r->cert_len), cert);
  EXPECT_EQ(r->created, kT0);
  EXPECT_EQ(r->next->dir, QUON_REQUEST_INCOMING);
  EXPECT_EQ(r->next->created, kT0 + 9);
  EXPECT_EQ(core->requests.head->prev, r->next);  // the head's prev is the tail
}

TEST_F(RequestsTest, ACertificateWithoutUidStoresNothing) {
  cb::Bytes cert = cb::encode(cb::Map{{"data", cb::Value(cb::encode(cb::Map{{"name", "x"}}))}});
  EXPECT_EQ(add(QUON_REQUEST_INCOMING, 0, cert), nullptr);
  cb::Bytes long_data = cb::encode(cb::Map{{"data", cb::Value(cb::Bytes(2049, 0xA0))}});
  EXPECT_EQ(add(QUON_REQUEST_INCOMING, 0, long_data), nullptr);
  EXPECT_EQ(count(), 0);
  EXPECT_NE(captured_log().find("request db: cannot parse cert, not storing"), std::string::npos);
}

struct Expiry {
  const char* name;
  bool join;
  std::uint32_t limit;
};

class RequestExpiryTest : public RequestsTest, public ::testing::WithParamInterface<Expiry> {};

TEST_P(RequestExpiryTest, OutgoingRequestExpiresAtTheFirstTickPastItsLimit) {
  const Expiry& e = GetParam();
  // Without a transport the request is never attempted: it only expires.
  add(QUON_REQUEST_OUTGOING, 0x22, certificate(0x22, 0x33), e.join ? join_meta() : cb::Bytes{});
  set_now(kT0 + e.limit);
  run_timer();
  EXPECT_EQ(count(), 1);
  EXPECT_TRUE(net.opened.empty());
  set_now(kT0 + e.limit + 1);
  run_timer();
  EXPECT_EQ(signals("contactRequest.rejected"), 1);
  EXPECT_NE(captured_log().find(std::string("request db: outgoing ") + (e.join ? "join" : "contact") +
                                " request expired"),
            std::string::npos);
  // It stays listed as expired for a day, is never attempted, then goes.
  ASSERT_EQ(count(), 1);
  EXPECT_EQ(core->requests.head->status, QUON_REQUEST_EXPIRED);
  auto list = cb::decode(testing::read_file(file(kQuonRequestDbFile)))->find("requests")->as_array();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].find("status")->as_integer(), QUON_REQUEST_EXPIRED);
  set_now(kT0 + e.limit + 1 + kQuonSettledForget);
  run_timer();
  EXPECT_EQ(count(), 1);
  EXPECT_EQ(signals("contactRequest.rejected"), 1);
  set_now(kT0 + e.limit + 2 + kQuonSettledForget);
  run_timer();
  EXPECT_EQ(count(), 0);
  list = cb::decode(testing::read_file(file(kQuonRequestDbFile)))->find("requests")->as_array();
  EXPECT_TRUE(list.empty());
}

INSTANTIATE_TEST_SUITE_P(Kinds, RequestExpiryTest,
                         ::testing::Values(Expiry{"join", true, 600}, Expiry{"contact", false, 604800}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(RequestsTest, IncomingRequestsAreForgottenWhenOldAndIdle) {
  add(QUON_REQUEST_INCOMING, 0x22, certificate(0x22, 0x33));
  add(QUON_REQUEST_INCOMING, 0x44, certificate(0x44, 0x55));
  std::uint8_t declined[32];
  std::memset(declined, 0x44, 32);
  set_now(kT0 + 10);
  ASSERT_EQ(quon_request_decline(core, luid, declined), 1);

  // A declined request goes a day after it was made and after its change.
  set_now(kT0 + 86401);
  run_timer();
  EXPECT_EQ(count(), 2);
  set_now(kT0 + 86411);
  run_timer();
  ASSERT_EQ(count(), 1);
  EXPECT_EQ(core->requests.head->ruid[0], 0x22);
  // A pending one after thirty days.
  set_now(kT0 + 2592000);
  run_timer();
  EXPECT_EQ(count(), 1);
  set_now(kT0 + 2592001);
  run_timer();
  EXPECT_EQ(count(), 0);
  EXPECT_EQ(signals("contactRequest.rejected"), 0);
}

TEST_F(RequestsTest, AClockThatStepsBackExpiresNothing) {
  add(QUON_REQUEST_OUTGOING, 0x22, certificate(0x22, 0x33), join_meta());
  add(QUON_REQUEST_INCOMING, 0x44, certificate(0x44, 0x55));
  set_now(kT0 - 3600);
  run_timer();
  EXPECT_EQ(count(), 2);
  EXPECT_EQ(signals("contactRequest.rejected"), 0);
}

struct Retry {
  const char* name;
  bool join;
  std::uint32_t after;
};

class RequestRetryTest : public RequestsTest, public ::testing::WithParamInterface<Retry> {};

TEST_P(RequestRetryTest, OutgoingRequestIsRetriedWhenIdleLongEnough) {
  const Retry& r = GetParam();
  cb::Bytes meta = r.join ? join_meta() : cb::encode(cb::Map{{"note", "hi"}});
  add(QUON_REQUEST_OUTGOING, 0x22, certificate(0x22, 0x33, "quon://192.0.2.20:37009"), meta);
  set_now(kT0 + r.after - 1);
  run_timer();
  EXPECT_TRUE(net.opened.empty());
  set_now(kT0 + r.after);
  run_timer();
  ASSERT_EQ(net.opened.size(), 1u);
  EXPECT_EQ(net.opened[0].address, "192.0.2.20:37009");
  EXPECT_EQ(net.opened[0].via_relay, 0);
  const quon_connection_t& c = core->connections[net.opened[0].cid];
  EXPECT_EQ(c.contact_request, 1);
  EXPECT_EQ(cb::Bytes(c.request_meta, c.request_meta + c.request_meta_length), meta);
  EXPECT_EQ(core->requests.head->updated, kT0 + r.after);
  EXPECT_NE(captured_log().find(std::string("request db: retrying ") + (r.join ? "join" : "contact") +
                                " request via quon://192.0.2.20:37009"),
            std::string::npos);
  // While that connection is being made, no second one is opened.
  set_now(kT0 + 3 * r.after);
  run_timer();
  EXPECT_EQ(net.opened.size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(Kinds, RequestRetryTest,
                         ::testing::Values(Retry{"join", true, 20}, Retry{"contact", false, 60}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(RequestsTest, AnUnparsableTransportClosesTheClaimedConnection) {
  add(QUON_REQUEST_OUTGOING, 0x22, certificate(0x22, 0x33, "quon://1.2.3:5"));
  quon_request_attempt(core, core->requests.head);
  EXPECT_TRUE(net.opened.empty());
  EXPECT_EQ(net.closed.size(), 1u);
}

TEST_F(RequestsTest, DecliningAnswersTheLiveRequesterOnce) {
  add(QUON_REQUEST_INCOMING, 0x22, certificate(0x22, 0x33));
  std::uint8_t ruid[32];
  std::memset(ruid, 0x22, 32);
  quon_connection_t* c = live_requester(ruid);
  EXPECT_EQ(quon_request_decline(core, luid, ruid), 1);
  ASSERT_EQ(g_frames.size(), 1u);
  EXPECT_EQ(cb::diagnostic(*cb::decode(g_frames[0])),
            "{\"op\": \"contactRequestResult\", \"args\": [{\"status\": \"declined\"}], \"id\": 1}");
  EXPECT_EQ(net.closed, std::vector<int>{static_cast<int>(c - core->connections)});
  EXPECT_EQ(signals("contactRequest"), 1);
  EXPECT_EQ(core->requests.head->status, QUON_REQUEST_DECLINED);
  // Declining again changes and sends nothing.
  EXPECT_EQ(quon_request_decline(core, luid, ruid), 0);
  EXPECT_EQ(g_frames.size(), 1u);
  EXPECT_EQ(signals("contactRequest"), 1);
  rpc_client_free_all(&c->rpc);
}

TEST_F(RequestsTest, WithoutALiveRequesterTheOutcomeWaitsForItsNextAttempt) {
  add(QUON_REQUEST_INCOMING, 0x22, certificate(0x22, 0x33));
  std::uint8_t ruid[32];
  std::memset(ruid, 0x22, 32);
  EXPECT_EQ(quon_request_decline(core, luid, ruid), 1);
  EXPECT_TRUE(g_frames.empty());
  EXPECT_NE(captured_log().find("request db: no live requester connection — outcome delivered on next poll"),
            std::string::npos);
}

TEST_F(RequestsTest, SatisfiedRequestsAreAnsweredWithTheCertificateAndRemoved) {
  // A local identity with a real key, so its certificate can be built.
  quon_identity_t id{};
  std::memcpy(id.uid, luid, 32);
  std::strcpy(id.name, "Local");
  std::uint8_t seed[32];
  std::memset(seed, 9, 32);
  ed25519_create_keypair(id.signers[0].pubkey, id.signers[0].privkey, seed);
  id.signers[0].has_privkey = 1;
  id.num_signers = 1;
  id.has_privkey = 1;
  ASSERT_EQ(quon_identity_save(core, &id), 0);

  add(QUON_REQUEST_INCOMING, 0x22, certificate(0x22, 0x33));               // contact from 0x22
  add(QUON_REQUEST_INCOMING, 0x44, certificate(0x44, 0x55), join_meta());  // join by key 0x55
  std::uint8_t contact[32];
  std::memset(contact, 0x22, 32);
  quon_connection_t* c = live_requester(contact);

  quon_request_state_changed(core, luid);
  EXPECT_EQ(count(), 2);  // nothing is satisfied yet
  ASSERT_EQ(quon_identity_add_contact(core, luid, contact), 1);
  quon_request_state_changed(core, luid);
  ASSERT_EQ(count(), 1);
  ASSERT_EQ(g_frames.size(), 1u);
  auto frame = cb::decode(g_frames[0]);
  const cb::Value& cert = frame->find("args")->as_array().at(0);
  EXPECT_EQ(frame->find("op")->as_text(), "contactRequestResult");
  EXPECT_NE(cert.find("data"), nullptr);
  EXPECT_NE(cert.find("signatures"), nullptr);
  EXPECT_EQ(signals("contactRequest"), 1);

  quon_identity_signer_t joined{};
  std::memset(joined.pubkey, 0x55, 32);
  ASSERT_EQ(quon_identity_add_signer(core, luid, &joined), 0);
  quon_request_state_changed(core, luid);
  EXPECT_EQ(count(), 0);
  EXPECT_EQ(signals("contactRequest"), 2);
  rpc_client_free_all(&c->rpc);
}

TEST_F(RequestsTest, RemovingAnIdentityRemovesRequestsMadeByItAndToIt) {
  add(QUON_REQUEST_OUTGOING, 0x22, certificate(0x22, 0x33));
  add(QUON_REQUEST_INCOMING, 0x44, certificate(0x44, 0x55));
  std::memset(luid, 0x66, 32);
  add(QUON_REQUEST_INCOMING, 0x22, certificate(0x22, 0x33));
  add(QUON_REQUEST_INCOMING, 0x77, certificate(0x77, 0x33));
  std::uint8_t uid[32];
  std::memset(uid, 0x22, 32);
  EXPECT_EQ(quon_request_remove_identity(core, uid), 2);
  std::memset(uid, 0x11, 32);
  EXPECT_EQ(quon_request_remove_identity(core, uid), 1);
  ASSERT_EQ(count(), 1);
  EXPECT_EQ(core->requests.head->ruid[0], 0x77);
}

TEST_F(RequestsTest, AnOversizedFileIsIgnoredAndTheTimerStillRuns) {
  testing::write_file(file(kQuonRequestDbFile), std::vector<std::uint8_t>(kQuonRequestDbMax + 1, 0xA0));
  quon_request_db_free(core);
  core->requests.timer = nullptr;  // the one SetUp started stays in the core's list
  EXPECT_EQ(quon_request_db_init(core), 0);
  EXPECT_EQ(count(), 0);
  ASSERT_NE(core->requests.timer, nullptr);
  EXPECT_EQ(core->requests.timer->period, kQuonRequestTimerPeriod);
}

TEST(RequestMeta, JoinMetaIsAMapWithTypeJoinIdentity) {
  struct Case {
    const char* name;
    cb::Bytes meta;
    int join;
  } cases[] = {
      {"join", cb::encode(cb::Map{{"type", "join-identity"}, {"code", "1"}}), 1},
      {"other type", cb::encode(cb::Map{{"type", "contact"}}), 0},
      {"type not text", cb::encode(cb::Map{{"type", 1}}), 0},
      {"array", cb::encode(cb::Array{"join-identity"}), 0},
      {"empty", cb::Bytes{}, 0},
      {"empty map", cb::Bytes{0xA0}, 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(quon_request_meta_is_join(c.meta.data(), c.meta.size()), c.join) << c.name;
  }
}

// Any peer may send requests; the pending list stops where its file would
// overflow: once strangers have filled their part, a newcomer from no more
// crowded a network than theirs is refused (first come keeps its place),
// and everything the list holds is in the file. The user's own outgoing
// requests keep their room. With everything declined, newcomers are still
// refused, with a reason to answer.
TEST_F(RequestsTest, ThePendingListIsBoundedSoThatTheFileAlwaysFits) {
  const cb::Bytes meta = cb::encode(cb::Map{{"data", cb::Value(cb::Bytes(4000, 0x5A))}});
  auto add_stranger = [&](std::uint8_t u, int* why = nullptr) {
    set_now(kT0 + u);
    cb::Bytes cert = certificate(u, 0x21);
    return quon_request_add_incoming(core, luid, cert.data(), cert.size(), meta.data(), meta.size(), why);
  };
  int held = 0;
  int why = QUON_REQUEST_ADDED;
  for (int i = 0; i < 200; ++i) {
    if (add_stranger(static_cast<std::uint8_t>(i), &why) != nullptr) {
      ++held;
    } else {
      EXPECT_EQ(why, QUON_REQUEST_LIST_FULL) << i;
    }
  }
  EXPECT_GT(held, 10);
  EXPECT_LT(held, 200);
  EXPECT_EQ(count(), held);
  // The first are held, the later ones were refused.
  EXPECT_EQ(core->requests.head->ruid[0], 0);
  std::uint8_t newest[32];
  std::memset(newest, 199, 32);
  EXPECT_EQ(quon_request_find(core, QUON_REQUEST_INCOMING, luid, newest), nullptr);
  EXPECT_EQ(captured_log().find("could not replace"), std::string::npos);
  EXPECT_EQ(captured_log().find("encode failed"), std::string::npos);
  // A repeat of a stored request still replaces it in place.
  EXPECT_NE(add_stranger(0), nullptr);
  EXPECT_EQ(count(), held);
  const int most = held;
  cb::Bytes mine = certificate(0xEE, 0x22, "quon://192.0.2.7:4000");
  EXPECT_NE(add(QUON_REQUEST_OUTGOING, 0xEE, mine, meta), nullptr);
  EXPECT_LE(testing::read_file(file(kQuonRequestDbFile)).size(), kQuonRequestDbMax);
  quon_request_db_free(core);
  EXPECT_EQ(quon_request_db_init(core), most + 1);

  for (quon_request_t* r = core->requests.head; r != nullptr; r = r->next) {
    if (r->dir == QUON_REQUEST_INCOMING) {
      ASSERT_EQ(quon_request_decline(core, luid, r->ruid), 1);
    }
  }
  why = QUON_REQUEST_ADDED;
  EXPECT_EQ(add_stranger(0xF0, &why), nullptr);
  EXPECT_EQ(why, QUON_REQUEST_LIST_FULL);
  EXPECT_NE(captured_log().find("request db: too many pending incoming requests, refusing one\n"), std::string::npos);
}

// One requesting identity gets a share across the local identities it asks
// (from any address); the addresses are kept in the file, so the shares
// hold across a restart.
TEST_F(RequestsTest, OneRequestingIdentityHoldsOnlyItsShare) {
  const cb::Bytes cert = certificate(0x77, 0x21);
  int why = QUON_REQUEST_ADDED;
  for (int i = 0; i <= kQuonRequestsPerUid; ++i) {
    std::uint8_t to[32];
    std::memset(to, 0x30 + i, 32);
    const std::uint8_t source[4] = {127, 0, static_cast<std::uint8_t>(i), 2};
    const quon_request_origin_t from = origin(source, 4);
    quon_request_t* r = quon_request_add_incoming(core, to, cert.data(), cert.size(), nullptr, 0, &why, &from);
    EXPECT_EQ(r != nullptr, i < kQuonRequestsPerUid) << i;
  }
  EXPECT_EQ(why, QUON_REQUEST_LIST_FULL);
  EXPECT_NE(add(QUON_REQUEST_INCOMING, 0x78, certificate(0x78, 0x21)), nullptr);
  quon_request_db_free(core);
  EXPECT_EQ(quon_request_db_init(core), kQuonRequestsPerUid + 1);
  int addressed = 0;
  for (quon_request_t* r = core->requests.head; r != nullptr; r = r->next) addressed += r->source_len == 4;
  EXPECT_EQ(addressed, kQuonRequestsPerUid);
  std::uint8_t to[32];
  std::memset(to, 0x2F, 32);
  const std::uint8_t source[4] = {127, 0, 9, 2};
  const quon_request_origin_t from = origin(source, 4);
  EXPECT_EQ(quon_request_add_incoming(core, to, cert.data(), cert.size(), nullptr, 0, &why, &from), nullptr);
}

// Many addresses of one network (an IPv4 /24, an IPv6 /48) share one
// network's part: past it they are refused, taking nothing from anyone,
// and a newcomer from another network still gets in. A trusted request
// (a valid join code, a known host) is held to no address or network
// share.
TEST_F(RequestsTest, ManyAddressesOfOneNetworkHoldOnlyThatNetworksShare) {
  struct Case {
    const char* name;
    std::vector<std::uint8_t> flood;     // an address, or an IPv6 /64 prefix; the flood varies its last byte
    std::vector<std::uint8_t> newcomer;  // an address of another network
  };
  const std::vector<std::uint8_t> v6(16, 0x20);
  std::vector<std::uint8_t> other_v6 = v6;
  other_v6[5] = 0x21;  // the next /48
  // A host's /64s: all of one /48, one network.
  std::vector<std::uint8_t> subnets = v6;
  subnets.resize(8);
  const Case cases[] = {
      {"IPv4 /24", {10, 1, 2, 0}, {10, 1, 3, 7}},
      {"IPv6 /48", v6, other_v6},
      {"IPv6 /64s of one /48", subnets, other_v6},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    quon_request_db_free(core);
    int accepted = 0;
    int why = QUON_REQUEST_ADDED;
    for (int i = 0; i < 240; ++i) {
      std::vector<std::uint8_t> address = c.flood;
      address.back() = static_cast<std::uint8_t>(i + 1);
      address.resize(c.flood.size() == 4 ? 4 : 16, 0x01);
      const quon_request_origin_t from = origin(address.data(), address.size());
      const cb::Bytes cert = certificate(static_cast<std::uint8_t>(i), 0x21);
      if (quon_request_add_incoming(core, luid, cert.data(), cert.size(), nullptr, 0, &why, &from) != nullptr) {
        ++accepted;
      } else {
        EXPECT_EQ(why, QUON_REQUEST_LIST_FULL) << i;
      }
    }
    EXPECT_EQ(accepted, kQuonRequestsPerNetwork);
    EXPECT_EQ(count(), kQuonRequestsPerNetwork);
    const cb::Bytes newcomer = certificate(0xF0, 0x21);
    const quon_request_origin_t elsewhere = origin(c.newcomer.data(), c.newcomer.size());
    EXPECT_NE(quon_request_add_incoming(core, luid, newcomer.data(), newcomer.size(), nullptr, 0, &why, &elsewhere),
              nullptr);
    std::vector<std::uint8_t> inside = c.flood;
    inside.back() = 250;
    inside.resize(c.flood.size() == 4 ? 4 : 16, 0x01);
    const quon_request_origin_t known = origin(inside.data(), inside.size(), true);
    const cb::Bytes joiner = certificate(0xF1, 0x21);
    EXPECT_NE(quon_request_add_incoming(core, luid, joiner.data(), joiner.size(), nullptr, 0, &why, &known), nullptr);
    EXPECT_EQ(count(), kQuonRequestsPerNetwork + 2);
  }
}

// Strangers from many networks fill their part of the list; then the
// oldest pending request of the most crowded network gives way to each new
// one (its requester's live connection closed), a declined one never.
// Trusted requests use the room kept from strangers, and once the incoming
// part is full they too make strangers give way.
TEST_F(RequestsTest, WhenStrangersHaveFilledTheirPartTheOldestOfTheMostCrowdedNetworkGivesWay) {
  // Network 1 sends three (the first declined by the user), then one
  // request from each fresh network until the strangers' part is full.
  ASSERT_NE(request_from(0, 1, 1), nullptr);
  ASSERT_NE(request_from(1, 1, 2), nullptr);
  ASSERT_NE(request_from(2, 1, 3), nullptr);
  std::uint8_t ruid0[32];
  std::memset(ruid0, 0, 32);
  ASSERT_EQ(quon_request_decline(core, luid, ruid0), 1);
  std::uint8_t u = 3;
  for (int before = count(); request_from(u, static_cast<std::uint8_t>(10 + u), 1) != nullptr && count() > before;
       before = count()) {
    ++u;
  }
  // The add that found the part full took the place of network 1's oldest
  // pending request; the declined one stays.
  ASSERT_LT(u, 40);
  EXPECT_TRUE(holds(u));
  EXPECT_TRUE(holds(0));
  EXPECT_FALSE(holds(1));
  EXPECT_TRUE(holds(2));
  EXPECT_NE(captured_log().find("the oldest of the most crowded network gives way"), std::string::npos);
  // Network 1 still holds the most (two): its pending one goes next, and a
  // live requester of it is told by its connection closing.
  std::uint8_t ruid2[32];
  std::memset(ruid2, 2, 32);
  quon_connection_t* c = live_requester(ruid2);
  const int strangers = count();
  ++u;
  ASSERT_NE(request_from(u, static_cast<std::uint8_t>(10 + u), 1), nullptr);
  EXPECT_FALSE(holds(2));
  EXPECT_EQ(net.closed, std::vector<int>{static_cast<int>(c - core->connections)});
  EXPECT_EQ(count(), strangers);
  rpc_client_free_all(&c->rpc);

  // Trusted requests fill the kept room with nobody giving way ...
  std::uint8_t t = 0x80;
  for (int before = count(); request_from(t, 200, 1, true) != nullptr && count() > before; before = count()) ++t;
  // ... then make strangers give way, oldest first (every network holds one).
  EXPECT_GT(t, 0x80 + 2);
  EXPECT_FALSE(holds(3));
  EXPECT_TRUE(holds(4));
  EXPECT_LE(testing::read_file(file(kQuonRequestDbFile)).size(), kQuonRequestDbMax);
}

// Floods of strangers' requests, and a genuine request from a quiet
// network that sent one. Once the strangers' part is full, a newcomer
// takes room only from a network holding two more than its own, so:
// - from many networks, one address each (then as many again from the
//   same networks), the genuine request that came before is never pushed
//   out; the flood can only fill the part, and a newcomer after it is
//   refused (answered "Too many pending requests") until room comes free;
// - from a few crowded networks, a genuine newcomer still gets in, and
//   stays while the flood goes on.
// The figures say how far each flood got.
TEST_F(RequestsTest, AFloodOfStrangersDoesNotPushOutAQuietNetworksRequest) {
  using Address = std::vector<std::uint8_t>;
  struct Case {
    const char* name;
    int networks;
    int per_network;  // flood requests from each network before the genuine newcomer
    Address (*address)(int network, int host);
    Address quiet;
  };
  auto v4 = [](int n, int h) {
    return Address{10, static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n), static_cast<std::uint8_t>(h)};
  };
  auto v6 = [](int n, int h) {
    // Network n's /48; each host in a /64 of its own.
    Address a = {0x20, 0x01, 0x0d, 0xb8, static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n), 0,
                 static_cast<std::uint8_t>(h)};
    a.resize(16, 1);
    return a;
  };
  Address quiet6 = {0x20, 0x01, 0x0d, 0xb9, 0xaa, 0xaa, 0, 0};
  quiet6.resize(16, 7);
  const Case cases[] = {
      {"IPv4: 240 networks, one address each", 240, 1, v4, {192, 0, 2, 7}},
      {"IPv6: 240 /48s, one address each", 240, 1, v6, quiet6},
      {"IPv4: 16 networks, 16 requests each", 16, 16, v4, {192, 0, 2, 7}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    quon_request_db_free(core);
    int n = 0;
    int stored = 0;
    int refused = 0;
    auto flood = [&](int requests) {
      for (int k = 0; k < requests; ++k, ++n) {
        const int network = n % c.networks;
        const Address a = c.address(network, 1 + (n / c.networks) % 8);
        const quon_request_origin_t from = origin(a.data(), a.size());
        const cb::Bytes cert = numbered_certificate(n);
        int why = QUON_REQUEST_ADDED;
        if (quon_request_add_incoming(core, luid, cert.data(), cert.size(), nullptr, 0, &why, &from) != nullptr) {
          ++stored;
        } else {
          EXPECT_EQ(why, QUON_REQUEST_LIST_FULL) << n;
          ++refused;
        }
      }
    };
    auto genuine = [&](std::uint8_t u, const Address& a) {
      const quon_request_origin_t from = origin(a.data(), a.size());
      const cb::Bytes cert = certificate(u, 0x21);
      int why = QUON_REQUEST_ADDED;
      return quon_request_add_incoming(core, luid, cert.data(), cert.size(), nullptr, 0, &why, &from) != nullptr;
    };
    if (c.per_network == 1) {
      // The genuine request first, then the flood and as much again.
      ASSERT_TRUE(genuine(0xFE, c.quiet));
      flood(c.networks);
      flood(200);
      EXPECT_TRUE(holds(0xFE));
      // The part is full, a network each: a newcomer waits for room.
      Address elsewhere = c.quiet;
      elsewhere[2] ^= 0x40;
      EXPECT_FALSE(genuine(0xFD, elsewhere));
      EXPECT_EQ(captured_log().find("gives way"), std::string::npos);
    } else {
      flood(c.networks * c.per_network);
      ASSERT_TRUE(genuine(0xFE, c.quiet));
      flood(200);
      EXPECT_TRUE(holds(0xFE));
    }
    std::printf("[ figures  ] %s: of %d flood requests %d stored, %d refused; the quiet network's request held\n",
                c.name, n, stored, refused);
    EXPECT_GT(stored, 10);
  }
}

// A network holding more than its fair part gives way to a newcomer from a
// quieter one, the most crowded first, its oldest first; never below what
// the newcomer's network then holds.
TEST_F(RequestsTest, ANewcomerTakesTheRoomOfTheMostCrowdedNetworkOnly) {
  // Network 1 sends until the part is full.
  std::uint8_t u = 0;
  while (request_from(u, 1, static_cast<std::uint8_t>(1 + u % 8)) != nullptr && u < 15) ++u;
  const int crowd = count();
  ASSERT_GE(crowd, 4);
  // A newcomer from network 2 takes network 1's oldest place; so does one
  // more; network 3's newcomer too. Network 2's third would leave network 1
  // with fewer than it: refused only when network 1 holds no more than 2
  // beyond it.
  ASSERT_NE(request_from(100, 2, 1), nullptr);
  EXPECT_FALSE(holds(0));
  EXPECT_TRUE(holds(1));
  ASSERT_NE(request_from(101, 3, 1), nullptr);
  EXPECT_FALSE(holds(1));
  EXPECT_EQ(count(), crowd);
  // Network 1 keeps at least one more than a newcomer's network would hold.
  for (std::uint8_t k = 0; k < 20; ++k) {
    request_from(static_cast<std::uint8_t>(110 + k), 2, static_cast<std::uint8_t>(2 + k % 6));
  }
  int of_network_1 = 0;
  for (const quon_request_t* r = core->requests.head; r != nullptr; r = r->next) of_network_1 += r->source[2] == 1;
  int of_network_2 = 0;
  for (const quon_request_t* r = core->requests.head; r != nullptr; r = r->next) of_network_2 += r->source[2] == 2;
  EXPECT_GE(of_network_1 + 1, of_network_2);
  EXPECT_TRUE(holds(101));  // network 3's one request stays
}

// What the other side answers settles an outgoing request: held for its
// user ("parked"), declined or rejected. A settled one is no longer
// attempted, stays a day, and starts anew when sent again.
TEST_F(RequestsTest, TheOtherSidesAnswerSettlesAnOutgoingRequest) {
  std::uint8_t ruid[32];
  std::memset(ruid, 0x22, 32);
  const cb::Bytes cert = certificate(0x22, 0x33, "quon://192.0.2.20:37009");
  ASSERT_NE(add(QUON_REQUEST_OUTGOING, 0x22, cert), nullptr);
  quon_request_outgoing_answered(core, luid, ruid, QUON_REQUEST_PENDING);
  EXPECT_EQ(core->requests.head->parked, 1);
  auto written = cb::decode(testing::read_file(file(kQuonRequestDbFile)));
  EXPECT_TRUE(written->find("requests")->as_array()[0].find("parked")->as_bool());
  quon_request_db_free(core);
  ASSERT_EQ(quon_request_db_init(core), 1);
  EXPECT_EQ(core->requests.head->parked, 1);

  set_now(kT0 + 30);
  quon_request_outgoing_answered(core, luid, ruid, QUON_REQUEST_DECLINED);
  EXPECT_EQ(core->requests.head->status, QUON_REQUEST_DECLINED);
  EXPECT_EQ(core->requests.head->updated, kT0 + 30);
  // Settled: a later answer changes nothing, and nothing is attempted.
  quon_request_outgoing_answered(core, luid, ruid, QUON_REQUEST_REJECTED);
  EXPECT_EQ(core->requests.head->status, QUON_REQUEST_DECLINED);
  set_now(kT0 + 600);
  run_timer();
  quon_request_attempt(core, core->requests.head);
  EXPECT_TRUE(net.opened.empty());
  // An incoming request of the pair is not touched by answers.
  ASSERT_NE(add(QUON_REQUEST_INCOMING, 0x22, certificate(0x22, 0x33)), nullptr);
  quon_request_outgoing_answered(core, luid, ruid, QUON_REQUEST_REJECTED);
  EXPECT_EQ(quon_request_find(core, QUON_REQUEST_INCOMING, luid, ruid)->status, QUON_REQUEST_PENDING);

  // Sent again: anew.
  set_now(kT0 + 700);
  quon_request_t* again = add(QUON_REQUEST_OUTGOING, 0x22, cert);
  ASSERT_NE(again, nullptr);
  EXPECT_EQ(again->status, QUON_REQUEST_PENDING);
  EXPECT_EQ(again->parked, 0);
  EXPECT_EQ(again->created, kT0 + 700);
  // A day after it settled a declined one is forgotten.
  quon_request_outgoing_answered(core, luid, ruid, QUON_REQUEST_REJECTED);
  set_now(kT0 + 700 + kQuonSettledForget + 1);
  run_timer();
  EXPECT_EQ(quon_request_find(core, QUON_REQUEST_OUTGOING, luid, ruid), nullptr);
}

// Nothing is stored that the user could not see and answer: an incoming
// request whose name does not fit the name field is refused at the door;
// one that fills it exactly is kept (and listed cut). An outgoing one is
// the user's own card and is kept as given.
TEST_F(RequestsTest, AnIncomingRequestWhoseNameDoesNotFitIsRefusedAtTheDoor) {
  auto cert_named = [](std::uint8_t u, const std::string& name) {
    const cb::Array signers{cb::Map{{"pubkey", b32(0x21)}}};
    const cb::Bytes doc = cb::encode(cb::Map{{"uid", b32(u)}, {"name", name}, {"signers", signers}});
    return cb::encode(cb::Map{{"data", cb::Value(doc)}});
  };
  int why = QUON_REQUEST_ADDED;
  const cb::Bytes long_cert = cert_named(0x30, std::string(49, 'x'));
  EXPECT_EQ(quon_request_add_incoming(core, luid, long_cert.data(), long_cert.size(), nullptr, 0, &why), nullptr);
  EXPECT_EQ(why, QUON_REQUEST_BAD_CERT);
  EXPECT_NE(captured_log().find("request db: unreadable identity document"), std::string::npos);
  const cb::Bytes full = cert_named(0x31, std::string(48, 'y'));
  EXPECT_NE(quon_request_add_incoming(core, luid, full.data(), full.size(), nullptr, 0, &why), nullptr);
  EXPECT_NE(add(QUON_REQUEST_OUTGOING, 0x30, long_cert), nullptr);
  EXPECT_EQ(count(), 2);
}

// A file the core wrote before requesters' addresses and the other side's
// answers were kept loads as it did: its requests of no address, none
// parked, every field in place; and the next write keeps them.
TEST_F(RequestsTest, AFileWrittenBeforeAddressesWereKeptStillLoads) {
  const cb::Bytes out_cert = certificate(0x22, 0x33, "quon://192.0.2.20:37009");
  const cb::Bytes in_cert = certificate(0x44, 0x55);
  const cb::Bytes meta = join_meta();
  // Exactly as that writer wrote it: indefinite maps, these keys in order.
  std::vector<std::uint8_t> buf(4096);
  cbor_writer_t w;
  cbor_writer_init(&w, buf.data(), buf.size());
  cbor_append_int(&w, "version", 1);
  cbor_append_start_array(&w, "requests");
  struct Old {
    int dir, kind, status;
    std::uint8_t ruid;
    const cb::Bytes* cert;
    const cb::Bytes* meta;
  };
  const Old old[] = {{QUON_REQUEST_OUTGOING, QUON_REQUEST_JOIN, 0, 0x22, &out_cert, &meta},
                     {QUON_REQUEST_INCOMING, QUON_REQUEST_CONTACT, 1, 0x44, &in_cert, nullptr}};
  for (const Old& o : old) {
    std::uint8_t id[32];
    cbor_append_start_object_elem(&w);
    cbor_append_int(&w, "dir", o.dir);
    cbor_append_int(&w, "kind", o.kind);
    cbor_append_int(&w, "status", o.status);
    cbor_append_binary(&w, "luid", luid, 32);
    std::memset(id, o.ruid, 32);
    cbor_append_binary(&w, "ruid", id, 32);
    std::memset(id, o.ruid + 0x11, 32);
    cbor_append_binary(&w, "rpubkey", id, 32);
    cbor_append_binary(&w, "cert", o.cert->data(), o.cert->size());
    if (o.meta != nullptr) cbor_append_binary(&w, "meta", o.meta->data(), o.meta->size());
    cbor_append_long(&w, "created", kT0 - 100);
    cbor_append_long(&w, "updated", kT0 - 50);
    cbor_append_finish_object(&w);
  }
  cbor_append_finish_array(&w);
  buf.resize(cbor_writer_finish(&w));
  ASSERT_FALSE(buf.empty());
  testing::write_file(file(kQuonRequestDbFile), buf);

  ASSERT_EQ(quon_request_db_init(core), 2);
  const quon_request_t* r = core->requests.head;
  EXPECT_EQ(r->dir, QUON_REQUEST_OUTGOING);
  EXPECT_EQ(r->kind, QUON_REQUEST_JOIN);
  EXPECT_EQ(r->status, QUON_REQUEST_PENDING);
  EXPECT_EQ(r->parked, 0);
  EXPECT_EQ(cb::Bytes(r->meta, r->meta + r->meta_len), meta);
  EXPECT_EQ(r->created, kT0 - 100);
  const quon_request_t* in = r->next;
  EXPECT_EQ(in->status, QUON_REQUEST_DECLINED);
  EXPECT_EQ(in->source_len, 0);
  EXPECT_EQ(cb::Bytes(in->cert, in->cert + in->cert_len), in_cert);
  EXPECT_EQ(in->rpubkey[0], 0x55);
  // Written again, then loaded again: the same requests.
  ASSERT_EQ(quon_request_db_write(core), 0);
  ASSERT_EQ(quon_request_db_init(core), 2);
  EXPECT_EQ(core->requests.head->next->status, QUON_REQUEST_DECLINED);
}

// The file is handled as the other state files are: one cut short or with
// bytes after its map is kept aside, and one that could not be opened is
// never written over.
TEST_F(RequestsTest, AnUnreadableFileIsNeverWrittenOver) {
  ASSERT_NE(add(QUON_REQUEST_INCOMING, 0x22, certificate(0x22, 0x21)), nullptr);
  auto whole = testing::read_file(file(kQuonRequestDbFile));
  {
    testing::NoFreeDescriptors no_fds;
    EXPECT_EQ(quon_request_db_init(core), 0);
  }
  EXPECT_NE(add(QUON_REQUEST_INCOMING, 0x23, certificate(0x23, 0x21)), nullptr);
  EXPECT_EQ(testing::read_file(file(kQuonRequestDbFile)), whole);

  std::vector<std::uint8_t> cut(whole.begin(), whole.end() - 5);
  testing::write_file(file(kQuonRequestDbFile), cut);
  EXPECT_EQ(quon_request_db_init(core), 0);
  auto aside = testing::matching(file(kQuonRequestDbFile) + ".unreadable-*");
  ASSERT_EQ(aside.size(), 1u);
  EXPECT_EQ(testing::read_file(aside[0]), cut);
  EXPECT_NE(add(QUON_REQUEST_INCOMING, 0x24, certificate(0x24, 0x21)), nullptr);
  EXPECT_EQ(testing::read_file(aside[0]), cut);

  testing::remove_matching(file(kQuonRequestDbFile) + ".unreadable-*");
  auto more = testing::read_file(file(kQuonRequestDbFile));
  more.push_back(0x00);
  testing::write_file(file(kQuonRequestDbFile), more);
  EXPECT_EQ(quon_request_db_init(core), 0);
  aside = testing::matching(file(kQuonRequestDbFile) + ".unreadable-*");
  ASSERT_EQ(aside.size(), 1u);
  EXPECT_EQ(testing::read_file(aside[0]), more);
  EXPECT_EQ(core->requests.head, nullptr);
}

}  // namespace
}  // namespace quon

// The contact and join request database: the list and its file, expiry,
// retry and forgetting on an injected wall clock, declines and outcomes
// pushed on a live requester connection.
#include <gtest/gtest.h>
#include <sys/stat.h>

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
  EXPECT_EQ(count(), 0);
  EXPECT_EQ(signals("contactRequest.rejected"), 1);
  EXPECT_NE(captured_log().find(std::string("request db: outgoing ") + (e.join ? "join" : "contact") +
                                " request expired"),
            std::string::npos);
  auto list = cb::decode(testing::read_file(file(kQuonRequestDbFile)))->find("requests")->as_array();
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
// overflow, refuses the next one with a reason to answer, and everything it
// took is in the file. The user's own outgoing requests keep their room.
TEST_F(RequestsTest, ThePendingListIsBoundedSoThatTheFileAlwaysFits) {
  const cb::Bytes meta = cb::encode(cb::Map{{"data", cb::Value(cb::Bytes(4000, 0x5A))}});
  int accepted = 0;
  int why = QUON_REQUEST_ADDED;
  for (int i = 0; i < 200; ++i) {
    cb::Bytes cert = certificate(static_cast<std::uint8_t>(i), 0x21);
    if (quon_request_add_incoming(core, luid, cert.data(), cert.size(), meta.data(), meta.size(), &why) == nullptr) {
      break;
    }
    ++accepted;
  }
  EXPECT_EQ(why, QUON_REQUEST_LIST_FULL);
  EXPECT_GT(accepted, 10);
  EXPECT_NE(captured_log().find("request db: too many pending incoming requests, refusing one\n"), std::string::npos);
  EXPECT_EQ(captured_log().find("could not replace"), std::string::npos);
  EXPECT_EQ(captured_log().find("encode failed"), std::string::npos);
  // A repeat of a stored request still replaces it in place.
  cb::Bytes first = certificate(0, 0x21);
  EXPECT_NE(quon_request_add_incoming(core, luid, first.data(), first.size(), meta.data(), meta.size()), nullptr);

  cb::Bytes mine = certificate(0xEE, 0x22, "quon://192.0.2.7:4000");
  EXPECT_NE(add(QUON_REQUEST_OUTGOING, 0xEE, mine, meta), nullptr);
  EXPECT_LE(testing::read_file(file(kQuonRequestDbFile)).size(), kQuonRequestDbMax);
  quon_request_db_free(core);
  EXPECT_EQ(quon_request_db_init(core), accepted + 1);
}

// One requesting identity gets a share across the local identities it asks
// (from any address); the share is in memory only, the file format is as
// ever, and a loaded request counts for no address.
TEST_F(RequestsTest, OneRequestingIdentityHoldsOnlyItsShare) {
  const cb::Bytes cert = certificate(0x77, 0x21);
  int why = QUON_REQUEST_ADDED;
  for (int i = 0; i <= kQuonRequestsPerUid; ++i) {
    std::uint8_t to[32];
    std::memset(to, 0x30 + i, 32);
    const std::uint8_t source[4] = {127, 0, static_cast<std::uint8_t>(i), 2};
    quon_request_t* r = quon_request_add_incoming(core, to, cert.data(), cert.size(), nullptr, 0, &why, source);
    EXPECT_EQ(r != nullptr, i < kQuonRequestsPerUid) << i;
  }
  EXPECT_EQ(why, QUON_REQUEST_LIST_FULL);
  EXPECT_NE(add(QUON_REQUEST_INCOMING, 0x78, certificate(0x78, 0x21)), nullptr);
  quon_request_db_free(core);
  EXPECT_EQ(quon_request_db_init(core), kQuonRequestsPerUid + 1);
  for (quon_request_t* r = core->requests.head; r != nullptr; r = r->next) EXPECT_EQ(r->has_source, 0);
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

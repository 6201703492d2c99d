// The app-facing server over fake app slots: the operation table and
// `methods`, `version`, signal routing, and the admin and host operations
// with their error tables.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "core/ops/admin.h"
#include "core/apps/app_rpc.h"
#include "core/state/apps_db.h"
#include "core/state/identity.h"
#include "core/apps/presence.h"
#include "core/apps/signals.h"
#include "core/tests/app_fixture.h"

namespace quon {
namespace {

using testing::Ask;
using testing::at;
using testing::bytes32;
using testing::bytes_of;
using testing::captured_log;
using testing::diag;
using testing::FakeApp;
using testing::id32;
using testing::to_hex;
namespace cb = common::cbor;

// A connected admin app (the dashboard) and a plain app of protocol
// "ostrel", both logged in through the in-process transport.
class AppOpsTest : public testing::AppTest {
 protected:
  // The third Ask value, true, has the two apps approved at once; apps that leave it at the
  // default stay pending until an admin acts. Slots 0 and 1 are taken from here on, and the apps
  // database starts each test with these two records.
  void SetUp() override {
    AppTest::SetUp();
    dash = admitted_app(1, "dash", 0, Ask{{"dash"}, true, true});
    plain = admitted_app(2, "plain", 1, Ask{{"ostrel"}, false, true});
  }
  cb::Value id_of(const FakeApp& app) { return bytes_of(app.id, 32); }
  // The data of an ack, failing the test for anything else.
  cb::Value ack(const cb::Value& reply) {
    EXPECT_TRUE(reply.is_map() && reply.find("ack") != nullptr) << diag(reply);
    const cb::Value* data = reply.is_map() ? reply.find("data") : nullptr;
    return data != nullptr ? *data : cb::Value();
  }

  FakeApp dash;
  FakeApp plain;
};

TEST_F(AppOpsTest, MethodsListsTheOperationsInTableOrder) {
  // The plain app is logged in and still refused, so listing the operations takes admin rights and
  // not just a connection.
  EXPECT_EQ(error_of(reply(plain, "methods")), "403 Admin permission required");
  cb::Value methods = ack(reply(dash, "methods"));
  ASSERT_TRUE(methods.is_map());
  const cb::Map& m = methods.as_map();
  ASSERT_EQ(m.size(), static_cast<std::size_t>(kQuonAppOpCount));
  // The decoded map is indexed as a sequence of pairs, so this checks the order as well as the
  // names. The ASSERT on the size keeps m[i] within range.
  for (int i = 0; i < kQuonAppOpCount; ++i) EXPECT_EQ(m[i].first.as_text(), quon_app_rpc_table()[i].op);
  EXPECT_EQ(m.front().first.as_text(), "methods");
  EXPECT_EQ(m.back().first.as_text(), "admin.requests");
  EXPECT_EQ(diag(at(methods, "methods")), "{\"args\": \"(void): string\"}");
  EXPECT_EQ(diag(at(methods, "version")), "{\"args\": \"(void): string\", \"doc\": \"Returns core version.\"}");
  // An operation can be listed with neither "args" nor "doc"; its entry is then an empty map and
  // is not left out.
  EXPECT_EQ(diag(at(methods, "host.config")), "{}");
  EXPECT_EQ(at(at(methods, "peer.pin"), "doc").as_text(), "Pin a peer \u2014 keep connected.");
}

TEST_F(AppOpsTest, VersionIsATextAndIdZeroGetsNoAnswer) {
  EXPECT_EQ(diag(reply(plain, "version")), "{\"data\": \"v0.2.0-45-g1556\", \"ack\": 7}");
  // With id 0 there is no reply to match, so this uses call: reply would fail the test for not
  // getting exactly one message.
  EXPECT_TRUE(call(plain, "version", {}, 0).empty());
}

TEST_F(AppOpsTest, FramesOfAppsOutsideTheRegistryAreDropped) {
  // make_app only builds keys. Without hello and auth the core has no registry entry for this id,
  // and the frame gets no answer, not even an error.
  FakeApp stranger = make_app(9, "stranger", 5);
  EXPECT_TRUE(call(stranger, "version").empty());
  quon_app_register_remove(core, plain.id);
  EXPECT_TRUE(call(plain, "version").empty());
}

TEST_F(AppOpsTest, SignalsReachAdminsHoldersAndOneAppAsTheirRulesSay) {
  // Two subscriptions per app tell the routing rules apart: admin-only and holder signals arrive
  // on both, a signal to one app on the older one alone.
  subscribe(dash, 10);
  subscribe(dash, 11);
  subscribe(plain, 20);
  subscribe(plain, 21);

  quon_core_signals_emit_string_admin_only(core, "connection");
  EXPECT_EQ(signals_of(dash, 10), std::vector<std::string>{"connection"});
  EXPECT_EQ(signals_of(dash, 11), std::vector<std::string>{"connection"});
  EXPECT_TRUE(signals_of(plain, 20).empty());

  // Without a granted identity the plain app is no holder.
  quon_core_signals_emit_string_identity_holders(core, "identity");
  // The dashboard hears holder signals without any grant, since it is an admin. Only subscription
  // 11 is read here, so 10 still holds its copy.
  EXPECT_EQ(signals_of(dash, 11), std::vector<std::string>{"identity"});
  EXPECT_TRUE(signals_of(plain, 20).empty());
  ASSERT_EQ(quon_app_db_grant_identity(core, plain.id, id32(0x11).data()), 0);
  quon_core_signals_emit_string_identity_holders(core, "identity");
  EXPECT_EQ(signals_of(plain, 20), std::vector<std::string>{"identity"});
  EXPECT_EQ(signals_of(plain, 21), std::vector<std::string>{"identity"});

  // One app: its older subscription only.
  signals_of(dash, 10);
  signals_of(dash, 11);
  quon_core_signals_emit_string_to_app(core, dash.id, "identity");
  EXPECT_EQ(signals_of(dash, 10), std::vector<std::string>{"identity"});
  EXPECT_TRUE(signals_of(dash, 11).empty());

  // An ended subscription hears nothing more.
  cb::Bytes end = cb::encode(cb::Map{{"end", 10}});
  quon_core_app_rpc_handle_req(core, dash.id, end.data(), end.size());
  EXPECT_EQ(diag(side.take(dash.id).back()), "{\"fin\": 10}");
  quon_core_signals_emit_string_admin_only(core, "nearby");
  EXPECT_TRUE(signals_of(dash, 10).empty());
  EXPECT_EQ(signals_of(dash, 11), std::vector<std::string>{"nearby"});
}

// Remote cores subscribed through the core-to-core server.
std::vector<std::string> g_core_frames;
// Keeps each frame as hex so that a test can compare exact bytes. The list is global and outlives
// a single test, so a test using it has to clear it first.
int capture_core(rpc_server_req_t*, const std::uint8_t* bytes, std::size_t n) {
  g_core_frames.push_back(to_hex(bytes, n));
  return 0;
}

TEST_F(AppOpsTest, AdminAndHolderSignalsAlsoGoToSubscribedRemoteCores) {
  g_core_frames.clear();
  core->c2c_server = rpc_server_init(core, capture_core);
  // The remote core subscribes through the same operation name as an app, but on the core-to-core
  // server, here with id 4. That id comes back as "sig" in both later frames.
  rpc_handler_t signals{"signals", nullptr, nullptr, quon_core_signals, nullptr};
  rpc_server_register(core->c2c_server, &signals);
  cb::Bytes open = cb::encode(cb::Map{{"op", "signals"}, {"args", cb::Array{}}, {"id", 4}});
  rpc_server_receive(core->c2c_server, &core->connections[0], nullptr, open.data(), open.size());
  ASSERT_EQ(g_core_frames.size(), 1u);  // ["ok"]

  quon_core_signals_emit_string_admin_only(core, "app");
  quon_core_signals_emit_string_identity_holders(core, "identity");
  quon_core_signals_emit_string_to_app(core, dash.id, "identity");
  // {data: ["app"], sig: 4}, then the same for "identity"; nothing for one app.
  ASSERT_EQ(g_core_frames.size(), 3u);
  // Comparing raw bytes pins the encoding along with the content: map and array are of indefinite
  // length, opened by bf and 9f and each closed by ff. An encoder that wrote definite lengths
  // would fail here with the same data.
  EXPECT_EQ(g_core_frames[1], "bf" "6464617461" "9f" "63617070" "ff" "6373696704" "ff");
  EXPECT_EQ(g_core_frames[2], "bf" "6464617461" "9f" "686964656e74697479" "ff" "6373696704" "ff");
}

TEST_F(AppOpsTest, LuidAccessNeedsAConnectedAppAndAGrant) {
  ASSERT_EQ(quon_app_db_grant_identity(core, plain.id, id32(0x11).data()), 0);
  EXPECT_EQ(quon_core_signal_check_luid_access(core, plain.id, id32(0x11).data()), 1);
  EXPECT_EQ(quon_core_signal_check_luid_access(core, plain.id, id32(0x22).data()), 0);
  // The admin app gets access to 0x22 with no grant, where the plain app was just refused the same
  // identity.
  EXPECT_EQ(quon_core_signal_check_luid_access(core, dash.id, id32(0x22).data()), 1);
  // No grant is revoked here. Leaving the registry alone turns the earlier 1 into 0, so the check
  // looks at the connection as well as the grant.
  quon_app_register_remove(core, plain.id);
  EXPECT_EQ(quon_core_signal_check_luid_access(core, plain.id, id32(0x11).data()), 0);
}

// One refused call: the dashboard makes it when as_admin is set, the plain app otherwise, and
// `expected` is the whole text that error_of returns, code first.
struct OpError {
  const char* name;
  bool as_admin;
  const char* op;
  // Placeholders are needed because the table is built before any fixture has made its apps, so
  // their ids cannot be written here.
  cb::Array args;  // "$self" and "$plain" stand for those apps' ids
  const char* expected;
};

// gtest finds this by its name and signature and prints the row's name; without it, a failure
// would show the struct as raw bytes.
void PrintTo(const OpError& e, std::ostream* os) { *os << e.name; }

// Sizes are tried right next to their limits: ids of 31 and 33 bytes instead of 32, a type of 32
// bytes, a host name of 49. Several rows rest on the state around them: set_admin_last_admin needs
// the dashboard to be the sole admin, and the contact rows need identity 0x11 granted to the plain
// app and 0x22 not. A row that sends valid arguments without admin rights shows that the refusal
// comes from the missing right.
const OpError kOpErrors[] = {
    {"app_list_needs_admin", false, "app.list", {}, "403 Admin permission required"},
    {"app_pending_needs_admin", false, "app.pending", {}, "403 Admin permission required"},
    {"app_approve_needs_admin", false, "app.approve", {bytes32(1)}, "403 Admin permission required"},
    {"approve_text_id", true, "app.approve", {"id"}, "400 Argument 0 must be an app id Buffer(32)"},
    {"approve_short_id", true, "app.approve", {cb::Value(cb::Bytes(31, 1))},
     "400 Argument 0 must be an app id Buffer(32)"},
    {"approve_connected_app", true, "app.approve", {"$plain"}, "404 No pending app with that id"},
    {"deny_unknown_app", true, "app.deny", {bytes32(0xEE)}, "404 No pending app with that id"},
    {"remove_without_qsid", true, "app.remove", {}, "400 Argument 0 must be qsid Buffer(32)"},
    {"remove_yourself", true, "app.remove", {"$self"}, "400 Cannot remove yourself"},
    {"remove_unknown", true, "app.remove", {bytes32(0xEE)}, "404 App not found"},
    {"grant_without_uid", true, "app.grantIdentity", {"$plain", "uid"}, "400 Argument 1 must be uid Buffer(32)"},
    {"revoke_short_qsid", true, "app.revokeIdentity", {cb::Value(cb::Bytes(33, 1)), bytes32(1)},
     "400 Argument 0 must be qsid Buffer(32)"},
    {"set_admin_not_bool", true, "app.setAdmin", {"$plain", 1}, "400 Argument 1 must be boolean"},
    {"set_admin_last_admin", true, "app.setAdmin", {"$self", false},
     "400 Cannot remove admin from the last admin app"},
    {"peers_needs_qsid", true, "app.peers", {1}, "400 Argument 0 must be qsid Buffer(32)"},
    {"set_contacts_no_settings", true, "app.setContacts", {"$plain", bytes32(0x11), "all"},
     "400 Argument 2 must be settings object"},
    {"set_contacts_no_mode", true, "app.setContacts", {"$plain", bytes32(0x11), cb::Map{{"mode", 1}}},
     "400 settings.mode must be string"},
    {"set_contacts_not_granted", true, "app.setContacts", {"$plain", bytes32(0x22), cb::Map{{"mode", "all"}}},
     "400 Identity not granted to app"},
    {"set_contacts_unknown_app", true, "app.setContacts", {bytes32(0xEE), bytes32(0x11), cb::Map{{"mode", "all"}}},
     "404 App not found"},
    {"get_contacts_not_granted", true, "app.getContacts", {"$plain", bytes32(0x22)},
     "400 Identity not granted to app"},
    {"get_contacts_unknown_app", true, "app.getContacts", {bytes32(0xEE), bytes32(0x11)}, "404 App not found"},
    {"request_without_type", false, "admin.request", {}, "400 Argument 0 (type) must be string"},
    {"request_empty_type", false, "admin.request", {""}, "400 Invalid type length"},
    {"request_type_of_32_bytes", false, "admin.request", {std::string(32, 't')}, "400 Invalid type length"},
    {"response_needs_admin", false, "admin.response", {1, true}, "403 Admin permission required"},
    {"response_id_not_int", true, "admin.response", {"1", true}, "400 Argument 0 (id) must be int"},
    {"response_success_not_bool", true, "admin.response", {1}, "400 Argument 1 (success) must be bool"},
    {"response_unknown_id", true, "admin.response", {99, true}, "404 Request not found"},
    {"requests_needs_admin", false, "admin.requests", {}, "403 Admin permission required"},
    {"host_config_needs_admin", false, "host.config", {}, "403 Admin permission required"},
    {"host_set_name_needs_admin", false, "host.setName", {"box"}, "403 Admin permission required"},
    {"host_set_name_not_text", true, "host.setName", {7}, "400 Argument 1 must be string"},
    {"host_name_of_49_bytes", true, "host.setName", {std::string(49, 'h')}, "400 Name too long"},
    {"skip_acl_needs_admin", false, "host.skipConnectionAcl", {true}, "403 Admin permission required"},
    {"skip_acl_text", true, "host.skipConnectionAcl", {"yes"}, "306 Argument must be bool"},
    {"peer_send_checks_its_peer", true, "peer.send", {}, "311 Invalid peer. (luid not Buffer)"},
    {"unknown_op", false, "nope", {}, "8 Command not found or permission denied."},
};

// Building on AppOpsTest gives each row its own core with both apps freshly logged in, so rows
// cannot affect one another.
class AppOpErrorTest : public AppOpsTest, public ::testing::WithParamInterface<OpError> {};

TEST_P(AppOpErrorTest, AnswersItsError) {
  const OpError& e = GetParam();
  // Makes the contact rows fail for the reason they name: with 0x11 granted, a bad settings value
  // is what is left to refuse, while 0x22 still gives "Identity not granted to app".
  ASSERT_EQ(quon_app_db_grant_identity(core, plain.id, id32(0x11).data()), 0);
  cb::Array args;
  for (const auto& a : e.args) {
    // Placeholders are replaced only as whole top-level arguments; one inside a map, such as the
    // contact settings, would be sent as plain text.
    if (a.is_text() && a.as_text() == "$self") args.push_back(id_of(e.as_admin ? dash : plain));
    else if (a.is_text() && a.as_text() == "$plain") args.push_back(id_of(plain));
    else args.push_back(a);
  }
  EXPECT_EQ(error_of(reply(e.as_admin ? dash : plain, e.op, args)), e.expected);
  // A refusal changes nothing.
  EXPECT_EQ(quon_app_db_count(core), 2);
  EXPECT_NE(quon_app_get_entry(core, plain.id), nullptr);
  EXPECT_EQ(core->admin_requests, nullptr);
  EXPECT_EQ(quon_app_db_find(core, dash.id)->admin, 1);
}

// The row's name becomes part of the test's name, so names must be unique and made of letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(Table, AppOpErrorTest, ::testing::ValuesIn(kOpErrors),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(AppOpsTest, AppListAndPendingDescribeEveryApp) {
  ASSERT_EQ(quon_app_db_grant_identity(core, plain.id, id32(0x11).data()), 0);
  // Denying an id that never connected still creates a record, which is how the list below gets an
  // entry that is denied and offline.
  quon_app_db_deny(core, id32(0x77).data(), "gone");
  FakeApp waiting = make_app(3, "waiting", 4);
  ASSERT_EQ(admit(waiting, Ask{{"ostrel", "chat"}, true}), "pending");

  cb::Value list = ack(reply(dash, "app.list"));
  // Dashboard, plain app and the denied one. The waiting app is not among them, because an
  // undecided request shows up in app.pending and not in app.list.
  ASSERT_EQ(list.as_array().size(), 3u);
  std::string plain_hex = to_hex(plain.id, 32);
  EXPECT_EQ(diag(list.as_array()[1]), "{\"qsid\": h'" + plain_hex +
                                          "', \"name\": \"plain\", \"admin\": false, \"denied\": false, "
                                          "\"online\": true, \"protocol\": \"ostrel\", \"identities\": [h'" +
                                          to_hex(id32(0x11)) + "']}");
  // A record without a protocol leaves the "protocol" key out instead of giving an empty text;
  // "identities" is there even when empty.
  EXPECT_EQ(diag(list.as_array()[2]), "{\"qsid\": h'" + to_hex(id32(0x77)) +
                                          "', \"name\": \"gone\", \"admin\": false, \"denied\": true, "
                                          "\"online\": false, \"identities\": []}");

  cb::Value pending = ack(reply(dash, "app.pending"));
  // The pending entry shows what was asked for, with each requested protocol and the admin flag,
  // so an admin can judge the request before approving it.
  EXPECT_EQ(diag(pending), "[{\"appId\": h'" + to_hex(waiting.id, 32) +
                               "', \"name\": \"waiting\", \"protocols\": [\"ostrel\", \"chat\"], \"admin\": true}]");
}

TEST_F(AppOpsTest, ApprovingThroughTheOperationLogsTheAppIn) {
  subscribe(dash, 3);
  FakeApp waiting = make_app(3, "waiting", 4);
  ASSERT_EQ(admit(waiting, Ask{{"ostrel"}, false}), "pending");
  EXPECT_EQ(signals_of(dash, 3), std::vector<std::string>{"app.pending"});
  // The dashboard has not called app.pending here, and the approval still goes through. The
  // refusal in the next test needs a listing that the request has since moved away from.
  EXPECT_EQ(diag(reply(dash, "app.approve", {id_of(waiting)})), "{\"data\": true, \"ack\": 7}");
  // The earlier signal was already taken, so both of these come from the approval: one for the
  // pending list, one for the apps.
  EXPECT_EQ(signals_of(dash, 3), (std::vector<std::string>{"app.pending", "app"}));
  EXPECT_NE(quon_app_get_entry(core, waiting.id), nullptr);
  // The app sent nothing after its auth, so the approval itself entered it in the registry.
  EXPECT_EQ(ack(reply(waiting, "version")).as_text(), "v0.2.0-45-g1556");
}

TEST_F(AppOpsTest, AnApprovalAppliesOnlyToTheRequestTheAdminSaw) {
  subscribe(dash, 3);
  FakeApp app = make_app(3, "waiting", 4);
  ASSERT_EQ(admit(app, Ask{{"ostrel"}, false}), "pending");
  // This listing fixes what the admin has seen: one protocol and no admin rights. Later approvals
  // are measured against it until app.pending is called again.
  cb::Value shown = ack(reply(dash, "app.pending"));
  EXPECT_EQ(diag(at(shown.as_array().at(0), "admin")), "false");
  signals_of(dash, 3);

  // It comes back asking for more while the admin decides: each change is
  // a new request, announced, and the admin's approval does not reach it.
  struct Change {
    const char* name;
    Ask ask;
  } changes[] = {
      {"admin", Ask{{"ostrel"}, true}},
      {"protocols", Ask{{"ostrel", "chat"}, false}},
  };
  // Seed 3 keeps the app's id the same while each return takes a fresh slot: 5 and 6 in the loop,
  // 7 after it. The second change is measured against the first, listed by then, so it gives up
  // admin as well as adding "chat".
  int slot = 4;
  for (Change& c : changes) {
    quon_app_auth_slot_closed(core, slot);
    app = make_app(3, "waiting", ++slot);
    ASSERT_EQ(admit(app, c.ask), "pending") << c.name;
    // Two signals for one return: the closed slot took the old request away, and the new auth put
    // another in its place.
    EXPECT_EQ(signals_of(dash, 3), (std::vector<std::string>{"app.pending", "app.pending"})) << c.name;
    EXPECT_EQ(error_of(reply(dash, "app.approve", {id_of(app)})), "409 Pending request changed; list app.pending again")
        << c.name;
    // A refused approval leaves no half-done state: nothing stored, nobody logged in, and the
    // request still waiting in its slot for a later decision.
    EXPECT_EQ(quon_app_db_find(core, app.id), nullptr) << c.name;
    EXPECT_EQ(quon_app_get_entry(core, app.id), nullptr) << c.name;
    EXPECT_EQ(core->auth_slots[slot].state, QUON_AUTH_PENDING) << c.name;
    ack(reply(dash, "app.pending"));  // now the admin has seen this one
  }

  // The same request again is the one the admin saw: approved as shown.
  quon_app_auth_slot_closed(core, slot);
  // Same content as the request listed at the end of the loop, but on a new slot and connection.
  // It is approved, so what counts is what was asked for and not which connection asked.
  app = make_app(3, "waiting", ++slot);
  ASSERT_EQ(admit(app, Ask{{"ostrel", "chat"}, false}), "pending");
  EXPECT_EQ(diag(reply(dash, "app.approve", {id_of(app)})), "{\"data\": true, \"ack\": 7}");
  const quon_app_permission_t* stored = quon_app_db_find(core, app.id);
  ASSERT_NE(stored, nullptr);
  // What is stored matches what was shown: two protocols and no admin, although an earlier request
  // under this id had asked for it.
  EXPECT_EQ(stored->admin, 0);
  EXPECT_EQ(stored->protocol_count, 2);
  EXPECT_EQ(quon_app_get_entry(core, app.id)->admin, 0);
}

TEST_F(AppOpsTest, RemovingAConnectedAppDropsItsRequestsAndLaterFrames) {
  subscribe(dash, 3);
  subscribe(plain, 5);
  EXPECT_EQ(diag(reply(dash, "app.remove", {id_of(plain)})), "{\"data\": true, \"ack\": 7}");
  // "app" as it left the registry and again for the removal.
  EXPECT_EQ(signals_of(dash, 3), (std::vector<std::string>{"app", "app"}));
  EXPECT_EQ(quon_app_db_find(core, plain.id), nullptr);
  EXPECT_EQ(quon_app_get_entry(core, plain.id), nullptr);
  // Only the dashboard's subscription is still open.
  ASSERT_NE(core->app_server->open, nullptr);
  // The open list has a single entry and it belongs to the dashboard, so removing the app also
  // closed its subscription 5. An entry left behind would still point at the removed app.
  EXPECT_EQ(core->app_server->open->app, quon_app_get_entry(core, dash.id));
  EXPECT_EQ(core->app_server->open->next, nullptr);
  // The newest peer update names the removed app with 0; the contact settings test expects 1 for
  // an app that stays connected.
  EXPECT_EQ(side.peer_updates.back(), std::make_pair(to_hex(plain.id, 32), 0));
  EXPECT_TRUE(call(plain, "version").empty());
}

TEST_F(AppOpsTest, GrantingAndRevokingTellTheAppAndTheAdmins) {
  subscribe(dash, 3);
  subscribe(plain, 5);
  for (std::uint8_t u = 1; u <= kQuonAppMaxIdentities; ++u) {
    EXPECT_EQ(diag(reply(dash, "app.grantIdentity", {id_of(plain), bytes32(u)})), "{\"data\": true, \"ack\": 7}");
  }
  // The literal 8 ties this test to kQuonAppMaxIdentities. If that limit changes, both counts and
  // the uid 9 used below have to change with it.
  EXPECT_EQ(signals_of(plain, 5), std::vector<std::string>(8, "identity"));
  EXPECT_EQ(signals_of(dash, 3), std::vector<std::string>(8, "app"));
  // A grant beyond the limit and a grant to an unknown app are answered with false and not with an
  // error, and the plain app gets no signal for either.
  EXPECT_EQ(diag(reply(dash, "app.grantIdentity", {id_of(plain), bytes32(9)})), "{\"data\": false, \"ack\": 7}");
  EXPECT_EQ(diag(reply(dash, "app.grantIdentity", {bytes32(0xEE), bytes32(1)})), "{\"data\": false, \"ack\": 7}");
  EXPECT_TRUE(signals_of(plain, 5).empty());

  EXPECT_EQ(diag(reply(dash, "app.revokeIdentity", {id_of(plain), bytes32(3)})), "{\"data\": true, \"ack\": 7}");
  EXPECT_EQ(signals_of(plain, 5), std::vector<std::string>{"identity"});
  // Identity 3 is already gone, so the second revoke has nothing to change and says so with false.
  EXPECT_EQ(diag(reply(dash, "app.revokeIdentity", {id_of(plain), bytes32(3)})), "{\"data\": false, \"ack\": 7}");
}

TEST_F(AppOpsTest, RevokedAdminLosesItsRightsAtOnce) {
  FakeApp second = make_app(4, "second", 2);
  ASSERT_EQ(admit(second, Ask{{"dash"}, true, true}), "approved");
  subscribe(second, 8);
  // Allowed because the dashboard remains an admin. Once this is done it is the last one, which is
  // why the same call on itself is refused further down.
  EXPECT_EQ(diag(reply(dash, "app.setAdmin", {id_of(second), false})), "{\"data\": true, \"ack\": 7}");
  EXPECT_EQ(quon_app_db_find(core, second.id)->admin, 0);
  // The connected app is no longer admin: no admin-only signal reaches its
  // subscription, and admin operations are refused, without a new login.
  quon_core_signals_emit_string_admin_only(core, "connection");
  EXPECT_TRUE(signals_of(second, 8).empty());
  EXPECT_EQ(error_of(reply(second, "app.list")), "403 Admin permission required");
  // Its subscription itself stays for what it may still hear.
  quon_core_signals_emit_string_to_app(core, second.id, "identity");
  EXPECT_EQ(signals_of(second, 8), std::vector<std::string>{"identity"});

  // Now the dashboard is the last admin again; granting admin back is kept
  // for the next login.
  EXPECT_EQ(error_of(reply(dash, "app.setAdmin", {id_of(dash), false})),
            "400 Cannot remove admin from the last admin app");
  EXPECT_EQ(diag(reply(dash, "app.setAdmin", {id_of(second), true})), "{\"data\": true, \"ack\": 7}");
  EXPECT_EQ(quon_app_get_entry(core, second.id)->admin, 0);
  // An unknown app gives false here, whereas app.setContacts answers 404 for the same id.
  EXPECT_EQ(diag(reply(dash, "app.setAdmin", {bytes32(0xEE), true})), "{\"data\": false, \"ack\": 7}");
}

TEST_F(AppOpsTest, ContactSettingsThroughTheOperations) {
  ASSERT_EQ(quon_app_db_grant_identity(core, plain.id, id32(0x11).data()), 0);
  subscribe(plain, 5);
  // A granted identity with no stored setting reads as mode "none" with an empty list, not as an
  // error.
  EXPECT_EQ(diag(ack(reply(dash, "app.getContacts", {id_of(plain), bytes32(0x11)}))),
            "{\"mode\": \"none\", \"contacts\": []}");

  // "allow" without contacts is a list that hides every contact.
  EXPECT_EQ(diag(reply(dash, "app.setContacts", {id_of(plain), bytes32(0x11), cb::Map{{"mode", "allow"}}})),
            "{\"data\": true, \"ack\": 7}");
  EXPECT_EQ(diag(ack(reply(dash, "app.getContacts", {id_of(plain), bytes32(0x11)}))),
            "{\"mode\": \"allow\", \"contacts\": []}");
  EXPECT_EQ(quon_app_db_can_see_contact(core, plain.id, id32(0x11).data(), id32(0x22).data()), 0);
  EXPECT_EQ(signals_of(plain, 5), std::vector<std::string>{"identity"});
  EXPECT_EQ(side.peer_updates.back(), std::make_pair(to_hex(plain.id, 32), 1));

  // Contacts that are not 32-byte strings are skipped; an unknown mode is "none".
  cb::Array contacts{bytes32(0x22), "x", cb::Value(cb::Bytes(31, 3)), bytes32(0x33)};
  // Four contacts go in and two come out: the text and the 31-byte string are dropped without
  // failing the call, and the valid ones keep their order.
  reply(dash, "app.setContacts", {id_of(plain), bytes32(0x11), cb::Map{{"mode", "deny"}, {"contacts", contacts}}});
  EXPECT_EQ(diag(ack(reply(dash, "app.getContacts", {id_of(plain), bytes32(0x11)}))),
            "{\"mode\": \"deny\", \"contacts\": [h'" + to_hex(id32(0x22)) + "', h'" + to_hex(id32(0x33)) + "']}");
  // Modes are case-sensitive, so "Allow" counts as unknown. The "deny" setting stored just before
  // is erased by it, hence the null pointer below.
  reply(dash, "app.setContacts", {id_of(plain), bytes32(0x11), cb::Map{{"mode", "Allow"}}});
  EXPECT_EQ(quon_app_db_get_contact_setting(core, plain.id, id32(0x11).data()), nullptr);
}

TEST_F(AppOpsTest, PeersAreTheRunningConnectionsWithAnAppOfTheSameProtocol) {
  EXPECT_EQ(diag(ack(reply(dash, "app.peers", {id_of(plain)}))), "[]");
  auto remote = [](const char* protocol, std::uint8_t rsid) {
    // calloc leaves `next` null, so each node ends its list until the test links another one
    // behind it.
    auto* ra = static_cast<quon_remote_app_t*>(std::calloc(1, sizeof(quon_remote_app_t)));
    std::strcpy(ra->protocol, protocol);
    std::memset(ra->rsid, rsid, 32);
    return ra;
  };
  // Each index marks its own connection: number 2 gets ruid bytes 0x22, rhid bytes 0x32 and 1002
  // bytes in, number 6 gets 0x26, 0x36 and 1006. A mix-up between connections would show in the
  // expected text. "chat" comes first in each list, so a search that stopped at the first remote
  // app would find no match.
  for (int i : {2, 5, 6}) {
    quon_connection_t& c = core->connections[i];
    c.state = QUON_CONNECTION_CONNECTED;
    c.protocol_state = kQuonProtocolRunning;
    std::memset(c.ruid, 0x20 + i, 32);
    std::memset(c.rhid, 0x30 + i, 32);
    c.bytes_in = 1000u + i;
    // More than 32 bits can hold (4294967295 at most), so a counter cut short on its way into the
    // answer would be noticed.
    c.bytes_out = 5000000000ull;
    c.remote_apps = remote("chat", 1);
  }
  core->connections[2].remote_apps->next = remote("ostrel", 2);
  core->connections[2].remote_apps->next->next = remote("ostrel", 3);  // one element a connection
  core->connections[5].remote_apps->next = remote("ostrel", 4);
  core->connections[5].protocol_state = 4;  // still in the handshake
  core->connections[6].transport = QUON_TRANSPORT_UTP;
  core->connections[6].remote_apps->next = remote("ostrel", 5);
  // Connections 2 and 6 remain. Number 5 has a matching app but is not running yet, and the second
  // "ostrel" app on number 2 adds no second entry.
  cb::Value peers = ack(reply(dash, "app.peers", {id_of(plain)}));
  EXPECT_EQ(diag(peers), "[{\"ruid\": h'" + to_hex(id32(0x22)) + "', \"rhid\": h'" + to_hex(id32(0x32)) +
                             "', \"bytesIn\": 1002, \"bytesOut\": 5000000000, \"transport\": \"tcp\"}, {\"ruid\": h'" +
                             to_hex(id32(0x26)) + "', \"rhid\": h'" + to_hex(id32(0x36)) +
                             "', \"bytesIn\": 1006, \"bytesOut\": 5000000000, \"transport\": \"utp\"}]");
  // The dashboard's protocol is nowhere.
  EXPECT_EQ(diag(ack(reply(dash, "app.peers", {id_of(dash)}))), "[]");
}

// An access map is handed on unchanged, so one the apps cannot decode (here
// a text that is not UTF-8) would spoil every admin's signal and list.
TEST_F(AppOpsTest, AnAccessMapAppsCannotDecodeIsLeftOut) {
  subscribe(dash, 3);
  cb::Bytes frame = cb::encode(cb::Map{{"op", "admin.request"}, {"args", cb::Array{"identity", cb::Map{{"note", "ZZ"}}}},
                                       {"id", 7}});
  // The CBOR form of "ZZ": a header for a two-byte text, then the letters. Overwriting just the
  // letters keeps the length right, so the frame still parses as CBOR. The new bytes 0xFF and 0xFE
  // cannot occur in UTF-8.
  const cb::Bytes zz = {0x62, 'Z', 'Z'};
  auto spot = std::search(frame.begin(), frame.end(), zz.begin(), zz.end());
  ASSERT_NE(spot, frame.end());
  spot[1] = 0xFF;
  spot[2] = 0xFE;
  quon_core_app_rpc_handle_req(core, plain.id, frame.data(), frame.size());

  auto& inbox = side.app_messages[to_hex(dash.id, 32)];
  // The request itself is still accepted and announced, once for the one subscription; it is only
  // the "access" entry that is missing, from the signal and from the listing alike.
  ASSERT_EQ(inbox.size(), 1u);
  EXPECT_EQ(at(inbox[0], "data").as_array().at(1).find("access"), nullptr);
  inbox.clear();
  cb::Value listed = ack(reply(dash, "admin.requests"));
  ASSERT_EQ(listed.as_array().size(), 1u);
  EXPECT_EQ(listed.as_array()[0].find("access"), nullptr);
}

TEST_F(AppOpsTest, AdminRequestsTravelToAdminsAndTheAnswerBackToTheAsker) {
  subscribe(dash, 3);
  subscribe(dash, 4);
  subscribe(plain, 5);
  subscribe(plain, 6);
  cb::Map access{{"identity", bytes32(0x11)}};
  // Ids count up from 1, and the answer carries the id that admin.response has to name later.
  EXPECT_EQ(diag(reply(plain, "admin.request", {"identity", access})), "{\"data\": {\"id\": 1}, \"ack\": 7}");
  EXPECT_EQ(diag(reply(plain, "admin.request", {"pin"})), "{\"data\": {\"id\": 2}, \"ack\": 7}");

  // Every subscription of every admin app hears each request.
  std::string first = "[\"admin.request\", {\"id\": 1, \"appId\": h'" + to_hex(plain.id, 32) +
                      "', \"requestType\": \"identity\", \"appName\": \"plain\", \"access\": {\"identity\": h'" +
                      to_hex(id32(0x11)) + "'}}]";
  auto& inbox = side.app_messages[to_hex(dash.id, 32)];
  // Two requests times two subscriptions. The first request goes to both, ids 3 and 4, before the
  // second is sent, so inbox[0] and inbox[1] are the same request.
  ASSERT_EQ(inbox.size(), 4u);
  EXPECT_EQ(diag(at(inbox[0], "data")), first);
  EXPECT_EQ(at(inbox[1], "sig").as_integer(), 4);
  inbox.clear();

  cb::Value listed = ack(reply(dash, "admin.requests"));
  ASSERT_EQ(listed.as_array().size(), 2u);
  // A listed request is the same map that the signal carried, so adding the signal's name in front
  // must give the identical text.
  EXPECT_EQ("[\"admin.request\", " + diag(listed.as_array()[0]) + "]", first);
  EXPECT_EQ(listed.as_array()[1].find("access"), nullptr);

  // The answer reaches the asker's older subscription only, and only id 1 goes.
  EXPECT_EQ(diag(reply(dash, "admin.response", {1, true, "granted"})), "{\"data\": true, \"ack\": 7}");
  auto& asked = side.app_messages[to_hex(plain.id, 32)];
  // The acks of the two requests were taken out by reply, so the response is the one message left
  // in the asker's inbox.
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(diag(asked[0]),
            "{\"data\": [\"admin.response\", {\"id\": 1, \"requestType\": \"identity\", \"success\": true, "
            "\"message\": \"granted\"}], \"sig\": 5}");
  asked.clear();
  ASSERT_EQ(ack(reply(dash, "admin.requests")).as_array().size(), 1u);
  // An answered request is gone, so a second answer to id 1 finds nothing, while id 2 is still
  // listed.
  EXPECT_EQ(error_of(reply(dash, "admin.response", {1, true})), "404 Request not found");

  // A message too long is left out; an asker that left is told nothing.
  quon_app_register_remove(core, plain.id);
  // Leaving the registry did not withdraw request 2: the answer is accepted with true and empties
  // the list, although nobody is there to hear it.
  EXPECT_EQ(diag(reply(dash, "admin.response", {2, false, std::string(256, 'm')})), "{\"data\": true, \"ack\": 7}");
  EXPECT_TRUE(side.app_messages[to_hex(plain.id, 32)].empty());
  EXPECT_EQ(core->admin_requests, nullptr);
}

TEST_F(AppOpsTest, LargeAccessMapsArriveWholeAndEachAppWaitsForAFewAnswersAtMost) {
  subscribe(dash, 3);
  cb::Map access{{"note", std::string(3000, 'a')}};
  ack(reply(plain, "admin.request", {"big", access}));
  std::vector<cb::Value> got = side.take(dash.id);
  ASSERT_EQ(got.size(), 1u);
  // Compares the whole map, so 3000 characters cut short or altered on the way would fail.
  EXPECT_EQ(at(at(got[0], "data").as_array()[1], "access"), cb::Value(access));

  // Starts at 1 because "big" already counts as the first pending request; the loop fills the
  // app's share exactly, and the next request is refused.
  for (int i = 1; i < kQuonAdminMaxPendingPerApp; ++i) ack(reply(plain, "admin.request", {"more", access}));
  EXPECT_EQ(error_of(reply(plain, "admin.request", {"one too many"})), "400 Too many pending admin requests");
  // Another app is not held back by it, and the listing holds all of them.
  ack(reply(dash, "admin.request", {"mine"}));
  cb::Value listed = ack(reply(dash, "admin.requests"));
  ASSERT_EQ(listed.as_array().size(), static_cast<std::size_t>(kQuonAdminMaxPendingPerApp + 1));
  // The list runs from oldest to newest: "big", the "more" requests, then "mine". Index 3 is one
  // of the "more" requests only while the limit is at least 4.
  EXPECT_EQ(at(listed.as_array()[3], "access"), cb::Value(access));
  EXPECT_EQ(at(listed.as_array().back(), "appName").as_text(), "dash");
}

TEST_F(AppOpsTest, HostOperations) {
  std::string hid = to_hex(side.host_id, 32);
  EXPECT_EQ(diag(ack(reply(dash, "host.config"))), "{\"version\": \"v0.2.0-45-g1556\", \"hid\": h'" + hid + "'}");
  // The plain app may call host.get, though host.config is for admins. No name has been set yet,
  // so the key is missing from the answer.
  EXPECT_EQ(diag(ack(reply(plain, "host.get"))), "{\"hid\": h'" + hid + "', \"port\": 40404}");

  // Has to come before the name is set, so that there is a local identity whose host entry can
  // take the new name.
  add_local_identity(0x11, "me");
  // 48 bytes, the longest name accepted, as 49 give "Name too long" in the error table. The last
  // byte is marked X to show that it is cut off: 47 letters are kept, both in the core and in the
  // identity's host entry.
  std::string name48(47, 'h');
  name48 += 'X';
  EXPECT_EQ(diag(ack(reply(dash, "host.setName", {name48}))), "{\"success\": true}");
  EXPECT_EQ(std::string(core->host_name), std::string(47, 'h'));
  // Setting the name saved the configuration once; the read-only calls before it saved nothing.
  EXPECT_EQ(side.config_saves, 1);
  quon_host_t* host = quon_identity_find_host(core, id32(0x11).data(), side.host_id);
  ASSERT_NE(host, nullptr);
  EXPECT_EQ(std::string(host->name), std::string(47, 'h'));
  EXPECT_EQ(diag(ack(reply(plain, "host.get"))),
            "{\"hid\": h'" + hid + "', \"port\": 40404, \"name\": \"" + std::string(47, 'h') + "\"}");

  EXPECT_EQ(diag(ack(reply(dash, "host.skipConnectionAcl", {true}))),
            "{\"msg\": \"Warning: the core is set to insecure state!\"}");
  EXPECT_EQ(core->skip_connection_acl, 1);
  EXPECT_EQ(diag(ack(reply(dash, "host.skipConnectionAcl", {false}))),
            "{\"msg\": \"Note: the core is set to secure state.\"}");
  EXPECT_EQ(core->skip_connection_acl, 0);
  // The same sentence that the caller got also has to appear in the core's log.
  EXPECT_NE(captured_log().find("Note: the core is set to secure state."), std::string::npos);
}

}  // namespace
}  // namespace quon

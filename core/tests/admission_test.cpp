// App admission over a fake app slot: the exchange's messages, the core's
// signature, every outcome (approved, quarantined, denied) and the refusals
// that close the slot.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "core/appserver/admission.h"
#include "core/state/apps_db.h"
#include "core/base/crypto.h"
#include "core/apps/presence.h"
#include "core/tests/app_fixture.h"

namespace quon {
namespace {

using testing::Ask;
using testing::at;
using testing::captured_log;
using testing::diag;
using testing::FakeApp;
using testing::to_hex;
namespace cb = common::cbor;

// Reads back what the fixture's fake host recorded in `side`: logins, messages per slot and
// messages per app id.
class AdmissionTest : public testing::AppTest {
 protected:
  // Slot and id must match in the same record, so a login of this app on another slot does not
  // count.
  bool logged_in(const FakeApp& app) {
    for (const auto& [slot, id] : side.logged_in) {
      if (slot == app.slot && id == to_hex(app.id, 32)) return true;
    }
    return false;
  }
  // Gives an empty string when the last status carries no reason, so a missing and an empty reason
  // look alike.
  std::string reason(int slot) {
    const cb::Value* r = at(last_slot_message(slot), "auth").find("reason");
    return r != nullptr ? r->as_text() : "";
  }
  // Compares the whole message in diagnostic notation, so an extra key or a different key order
  // would not count as ready.
  bool got_ready(const FakeApp& app) {
    for (const auto& m : side.app_messages[to_hex(app.id, 32)]) {
      if (diag(m) == "{\"type\": \"signal\", \"signal\": \"ready\"}") return true;
    }
    return false;
  }
};

// The nonce is compared with the one stored in the slot, because the later auth digest is computed
// from that stored value.
TEST_F(AdmissionTest, HelloIsAnsweredWithTheHostKeyAndAFreshNonce) {
  FakeApp app = make_app(1, "dash", 3);
  ASSERT_EQ(send_hello(app), 0);
  const cb::Value& answer = last_slot_message(3);
  const cb::Value& hello = at(answer, "hello");
  ASSERT_EQ(hello.as_map().size(), 2u);
  EXPECT_EQ(at(hello, "pubkey").as_bytes(), cb::Bytes(side.host_id, side.host_id + 32));
  EXPECT_EQ(at(hello, "nonce").as_bytes(), cb::Bytes(core->auth_slots[3].core_nonce, core->auth_slots[3].core_nonce + 32));
  EXPECT_EQ(core->auth_slots[3].state, QUON_AUTH_AWAIT_AUTH);
}

TEST_F(AdmissionTest, StatusSignatureVerifiesWithTheHostIdOverTheCoreDigest) {
  FakeApp app = make_app(1, "abc", 0);
  ASSERT_EQ(admit(app, Ask{{"ostrel"}, true, true}), "approved");
  const cb::Value& auth = at(last_slot_message(0), "auth");
  EXPECT_EQ(at(auth, "appId").as_bytes(), cb::Bytes(app.id, app.id + 32));
  EXPECT_EQ(auth.as_map().size(), 3u);  // status, appId, sig: no reason

  // The digest as the app computes it: 17 + 4 x 32 + 3 = 148 bytes in.
  std::vector<std::uint8_t> input(kQuonCoreAuthLabel, kQuonCoreAuthLabel + std::strlen(kQuonCoreAuthLabel));
  // The parts are joined without separators, so their order is part of the contract: core nonce,
  // app nonce, core key, app key, name. The final 3 bytes of the 148 are the name "abc".
  input.insert(input.end(), app.core_nonce, app.core_nonce + 32);
  input.insert(input.end(), app.nonce, app.nonce + 32);
  input.insert(input.end(), app.core_key, app.core_key + 32);
  input.insert(input.end(), app.pubkey, app.pubkey + 32);
  input.insert(input.end(), app.name.begin(), app.name.end());
  ASSERT_EQ(input.size(), 148u);
  std::uint8_t digest[32];
  quon_sha256(input.data(), input.size(), digest);
  const cb::Bytes& sig = at(auth, "sig").as_bytes();
  ASSERT_EQ(sig.size(), 64u);
  // The host id sent as "pubkey" in the hello serves directly as the Ed25519 public key.
  EXPECT_EQ(ed25519_verify(sig.data(), digest, 32, side.host_id), 1);
  // The app's own label gives another digest that the signature does not cover.
  std::uint8_t app_digest[32];
  quon_app_auth_digest(core, 0, kQuonAppAuthLabel, app_digest);
  EXPECT_EQ(ed25519_verify(sig.data(), app_digest, 32, side.host_id), 0);
}

// Admin rights must show up in two places: the stored permission, which outlives the connection,
// and the registry entry of the connected app.
TEST_F(AdmissionTest, InProcessAppIsApprovedAtOnceAndBecomesAdmin) {
  FakeApp app = make_app(1, "ostrel", 0);
  ASSERT_EQ(admit(app, Ask{{"ostrel"}, true, true}), "approved");
  EXPECT_NE(captured_log().find("app auth: ostrel approved: in-process host (admin)"), std::string::npos);
  EXPECT_TRUE(logged_in(app));
  EXPECT_TRUE(got_ready(app));
  EXPECT_EQ(core->auth_slots[0].state, QUON_AUTH_LOGGED_IN);
  quon_app_permission_t* p = quon_app_db_find(core, app.id);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->admin, 1);
  EXPECT_STREQ(p->protocols[0], "ostrel");
  quon_app_entry_t* e = quon_app_get_entry(core, app.id);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->admin, 1);
  EXPECT_STREQ(e->name, "ostrel");
  // Further messages on a logged-in slot close it.
  EXPECT_EQ(feed(app, cb::Map{{"ready", true}}), 1);
}

// The ask has the same third value as the in-process test, yet the log must name the option as the
// ground for approval.
TEST_F(AdmissionTest, ApproveAllNotesTheOption) {
  core->approve_all_apps = 1;
  FakeApp app = make_app(1, "tool", 1);
  ASSERT_EQ(admit(app, Ask{{}, false, true}), "approved");
  EXPECT_NE(captured_log().find("app auth: tool approved: approve-all (-Q)"), std::string::npos);
}

// No admin is stored yet and admin is asked for, which would be enough to claim the core in the
// next test. Coming from the network is what leaves this app pending.
TEST_F(AdmissionTest, OverTcpNoAppClaimsTheCore) {
  FakeApp app = make_app(1, "remote", 0);
  ASSERT_EQ(admit(app, Ask{{"dash"}, true, QUON_APP_FROM_NETWORK}), "pending");
  EXPECT_EQ(quon_app_db_count_admin(core), 0);
  EXPECT_FALSE(logged_in(app));
}

// Follows two apps with the same ask. The first is approved because no admin exists yet; the
// second must wait for the first to decide.
TEST_F(AdmissionTest, FirstAdminClaimsTheCoreAndTheSecondWaitsForIt) {
  FakeApp first = make_app(1, "dash", 0);
  ASSERT_EQ(admit(first, Ask{{"dash"}, true}), "approved");
  EXPECT_NE(captured_log().find("app auth: dash approved: first admin app claims the core (admin)"),
            std::string::npos);
  // Subscribing before the second app arrives is necessary, or its app.pending signal would have
  // no recipient to be checked on.
  subscribe(first, 50);

  FakeApp second = make_app(2, "other", 1);
  ASSERT_EQ(admit(second, Ask{{"dash"}, true}), "pending");
  EXPECT_NE(captured_log().find("app auth: other is quarantined until an admin app approves it"), std::string::npos);
  EXPECT_FALSE(logged_in(second));
  EXPECT_EQ(signals_of(first, 50), std::vector<std::string>{"app.pending"});
  EXPECT_EQ(quon_app_db_find(core, second.id), nullptr);  // nothing stored while it waits
  // A quarantined slot ignores what else it is sent.
  EXPECT_EQ(feed(second, cb::Map{{"anything", 1}}), 0);

  quon_app_pending_t items[4];
  ASSERT_EQ(quon_app_auth_pending(core, items, 4), 1);
  EXPECT_STREQ(items[0].name, "other");
  EXPECT_EQ(items[0].admin, 1);

  // The admin's decision: message 5 without a signature, then ready.
  ASSERT_EQ(quon_app_auth_approve(core, second.id), 0);
  const cb::Value& auth = at(last_slot_message(1), "auth");
  EXPECT_EQ(auth.as_map().size(), 2u);
  EXPECT_EQ(at(auth, "status").as_text(), "approved");
  EXPECT_TRUE(logged_in(second));
  EXPECT_TRUE(got_ready(second));
  // The approval grants the admin flag the app had asked for, as listed in items[0].
  EXPECT_EQ(quon_app_db_find(core, second.id)->admin, 1);
  // One signal again, not two: signals_of returns what came since its last call. Leaving the
  // pending list is announced just as joining it was.
  EXPECT_EQ(signals_of(first, 50), std::vector<std::string>{"app.pending"});
  // The app no longer waits, so a repeated approval finds nothing to act on.
  EXPECT_EQ(quon_app_auth_approve(core, second.id), -1);
}

// Calling make_app again with the same first argument yields the same app id, which is how one app
// comes back on slots 0, 2 and 4.
TEST_F(AdmissionTest, KnownAppsAreMatchedAgainstWhatTheyWereGranted) {
  FakeApp app = make_app(1, "dash", 0);
  ASSERT_EQ(admit(app, Ask{{"dash", "chat"}, true}), "approved");
  // Both the slot and the registry entry have to go. If the app still counted as connected, the
  // next attempt would be denied as a second connection.
  quon_app_auth_slot_closed(core, 0);
  quon_app_register_remove(core, app.id);
  // Without this the search for "approved:" below would hit the line logged by the first approval.
  captured_log().clear();

  // Same protocols (in another order), no admin asked: in at once, still admin.
  app = make_app(1, "dash", 2);
  ASSERT_EQ(admit(app, Ask{{"chat", "dash"}, false}), "approved");
  EXPECT_EQ(captured_log().find("approved:"), std::string::npos);  // not a new approval
  EXPECT_EQ(quon_app_get_entry(core, app.id)->admin, 1);
  EXPECT_EQ(quon_app_db_find(core, app.id)->admin, 1);
  quon_app_auth_slot_closed(core, 2);
  quon_app_register_remove(core, app.id);

  // One protocol more than stored waits for an admin.
  app = make_app(1, "dash", 4);
  // Asks for "dash" alone while "dash" and "chat" were granted, so a smaller set is no match
  // either; the protocols must be the same set.
  EXPECT_EQ(admit(app, Ask{{"dash"}, false}), "pending");
}

// Covers both ways an app can already be present: logged in ("dash") and still waiting ("late").
// The second connection gets the same reason in each case, and the slot of the first is left
// alone.
TEST_F(AdmissionTest, ASecondConnectionOfAConnectedOrPendingAppIsDenied) {
  FakeApp admin = make_app(1, "dash", 0);
  ASSERT_EQ(admit(admin, Ask{{"dash"}, true}), "approved");
  FakeApp again = make_app(1, "dash", 1);
  EXPECT_EQ(admit(again, Ask{{"dash"}, false}), "denied");
  EXPECT_EQ(reason(1), "this app is already connected");
  EXPECT_EQ(core->auth_slots[1].state, QUON_AUTH_DENIED);
  // A denied slot swallows further input and returns 0, unlike a logged-in slot, which returns 1
  // and closes.
  EXPECT_EQ(feed(again, cb::Map{{"hello", 1}}), 0);  // ignored, the slot stays

  FakeApp waiting = make_app(2, "late", 2);
  ASSERT_EQ(admit(waiting, Ask{{"late"}, false}), "pending");
  FakeApp twin = make_app(2, "late", 3);
  EXPECT_EQ(admit(twin, Ask{{"late"}, false}), "denied");
  EXPECT_EQ(reason(3), "this app is already connected");
}

// The denial is stored with the app's permission, not with the slot, so it survives the slot being
// closed and reused.
TEST_F(AdmissionTest, ADeniedAppStaysDeniedAndItsClosedSlotShrinksThePendingList) {
  FakeApp admin = make_app(1, "dash", 0);
  ASSERT_EQ(admit(admin, Ask{{"dash"}, true, true}), "approved");
  subscribe(admin, 9);
  FakeApp app = make_app(2, "nosy", 1);
  ASSERT_EQ(admit(app, Ask{{}, false}), "pending");
  ASSERT_EQ(quon_app_auth_deny(core, app.id), 0);
  EXPECT_EQ(at(at(last_slot_message(1), "auth"), "status").as_text(), "denied");
  EXPECT_EQ(reason(1), "denied by the user");
  EXPECT_EQ(quon_app_db_find(core, app.id)->denied, 1);
  // Only a waiting app can be denied; the first call already took it off the list.
  EXPECT_EQ(quon_app_auth_deny(core, app.id), -1);
  quon_app_auth_slot_closed(core, 1);

  // Next time it is denied at once; a new pending app that goes away is
  // taken off the admins' lists.
  FakeApp back = make_app(2, "nosy", 1);
  // This ask would be approved at once for an unknown app, as in the registry test below. The
  // stored denial is looked at first and wins.
  EXPECT_EQ(admit(back, Ask{{}, false, true}), "denied");
  EXPECT_EQ(reason(1), "denied by the user");
  FakeApp other = make_app(3, "brief", 5);
  ASSERT_EQ(admit(other, Ask{{}, false}), "pending");
  // Drains the signals raised so far, so the single app.pending expected below can only come from
  // closing slot 5.
  signals_of(admin, 9);
  quon_app_auth_slot_closed(core, 5);
  EXPECT_EQ(signals_of(admin, 9), std::vector<std::string>{"app.pending"});
  EXPECT_EQ(core->auth_slots[5].state, 0u);
}

// Fills the registry with distinct apps, then checks the two ways of running into the limit: an
// app approved on arrival and one approved later by an admin.
TEST_F(AdmissionTest, AFullRegistryIsADenialWithItsReason) {
  for (std::uint8_t i = 0; i < kQuonAppRegistrySize; ++i) {
    FakeApp app = make_app(static_cast<std::uint8_t>(i + 1), "app", i);
    ASSERT_EQ(admit(app, Ask{{}, false, true}), "approved");
  }
  // Approved at once, but there is no room: told so, never "ready".
  FakeApp eleventh = make_app(40, "eleventh", 12);
  EXPECT_EQ(admit(eleventh, Ask{{}, false, true}), "denied");
  EXPECT_EQ(reason(12), "too many apps connected (app registry full)");
  EXPECT_FALSE(logged_in(eleventh));
  EXPECT_FALSE(got_ready(eleventh));
  EXPECT_NE(captured_log().find("app auth: could not register eleventh"), std::string::npos);

  // An admin's approval of a waiting app is kept, and the app hears why it
  // cannot go on now.
  FakeApp waiting = make_app(41, "waiting", 13);
  ASSERT_EQ(admit(waiting, Ask{{}, false}), "pending");
  // Returns 0 because the decision itself succeeded, even though the app is then told "denied" for
  // lack of room.
  ASSERT_EQ(quon_app_auth_approve(core, waiting.id), 0);
  const cb::Value& auth = at(last_slot_message(13), "auth");
  EXPECT_EQ(at(auth, "status").as_text(), "denied");
  EXPECT_EQ(at(auth, "reason").as_text(), "too many apps connected (app registry full)");
  EXPECT_EQ(core->auth_slots[13].state, QUON_AUTH_DENIED);
  // The permission stays stored, so the decision is not lost along with this attempt.
  EXPECT_NE(quon_app_db_find(core, waiting.id), nullptr);
  EXPECT_FALSE(got_ready(waiting));
}

// One malformed exchange. A row spoils a single step, and the steps before it are sent in good
// form, so the expected log line can be tied to that step.
struct Refusal {
  // Also becomes the suffix of the generated test's name, so it must be unique and made of
  // letters, digits and underscores.
  const char* name;
  cb::Value hello;  // null: a good hello
  cb::Value auth;   // null: a good auth with the protocols below
  // Used only when hello and auth are both null; send_auth then builds the message around these.
  std::vector<std::string> protocols;
  // Searched for as a substring of the log. Several rows contain "slot 6", which ties them to the
  // slot chosen in the test body.
  const char* log;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// Refusal. Failures then show the case name.
void PrintTo(const Refusal& r, std::ostream* os) { *os << r.name; }

// Key and nonce are well formed here, so a refusal can only be due to the name.
cb::Value hello_with(const cb::Value& name) {
  return cb::Map{{"hello", cb::Map{{"pubkey", testing::bytes32(1)}, {"nonce", testing::bytes32(2)}, {"name", name}}}};
}

// Several rows sit one step past a limit: a 31-byte key where 32 is needed, a 32-byte name against
// 31, 3 protocols against 2, and 11 bytes against 10. The name_not_text row holds three bytes of
// 0x61, a fine length but the wrong CBOR type. The bad_signature row has the proper 64 bytes, so
// it passes the shape check and fails in verification, which logs a different line.
const Refusal kRefusals[] = {
    {"hello_not_a_map", cb::Map{{"hello", 1}}, {}, {}, "app auth: slot 6: expected hello { pubkey, nonce, name }"},
    {"hello_short_key",
     cb::Map{{"hello", cb::Map{{"pubkey", cb::Value(cb::Bytes(31, 1))}, {"nonce", testing::bytes32(2)}, {"name", "a"}}}},
     {}, {}, "app auth: slot 6: expected hello { pubkey, nonce, name }"},
    {"name_not_text", hello_with(cb::Value(cb::Bytes(3, 0x61))), {}, {},
     "app auth: slot 6: expected hello { pubkey, nonce, name }"},
    {"name_of_32_bytes", hello_with(std::string(32, 'n')), {}, {}, "app auth: slot 6: app name must be 1..31 bytes"},
    {"empty_name", hello_with(""), {}, {}, "app auth: slot 6: app name must be 1..31 bytes"},
    {"auth_without_sig", {}, cb::Map{{"auth", cb::Map{}}}, {}, "app auth: slot 6: expected auth { sig }"},
    {"bad_signature", {}, cb::Map{{"auth", cb::Map{{"sig", cb::Value(cb::Bytes(64, 7))}}}}, {},
     "app auth: slot 6 (refused): bad signature"},
    {"three_protocols", {}, {}, {"a", "b", "c"}, "app auth: refused: at most 2 protocols of 1..10 bytes"},
    {"protocol_of_11_bytes", {}, {}, {"elevenbytes"}, "app auth: refused: at most 2 protocols of 1..10 bytes"},
    {"empty_protocol", {}, {}, {""}, "app auth: refused: at most 2 protocols of 1..10 bytes"},
};

class AdmissionRefusalTest : public testing::AppTest, public ::testing::WithParamInterface<Refusal> {};

// A refusal differs from a denial: the feed returns 1 to close the slot, the app gets no status
// message, and nothing is stored about it.
TEST_P(AdmissionRefusalTest, ClosesTheSlotWithoutAStatus) {
  const Refusal& r = GetParam();
  FakeApp app = make_app(5, "refused", 6);
  std::size_t before = 0;
  if (!r.hello.is_null()) {
    EXPECT_EQ(feed(app, r.hello), 1);
  } else {
    ASSERT_EQ(send_hello(app), 0);
    // Counted after the hello was answered, so that answer is not mistaken for a status. For a bad
    // hello the count stays 0, meaning no reply whatsoever.
    before = side.slot_messages[6].size();
    if (!r.auth.is_null()) EXPECT_EQ(feed(app, r.auth), 1);
    else EXPECT_EQ(send_auth(app, Ask{r.protocols, false}), 1);
  }
  EXPECT_EQ(side.slot_messages[6].size(), before);
  EXPECT_NE(captured_log().find(r.log), std::string::npos) << captured_log();
  EXPECT_EQ(quon_app_db_count(core), 0);
}

// The generator turns each row's name into the test name, so one case can be picked with a filter
// instead of by index.
INSTANTIATE_TEST_SUITE_P(Messages, AdmissionRefusalTest, ::testing::ValuesIn(kRefusals),
                         [](const auto& info) { return std::string(info.param.name); });

// Tries both edges of the valid range 0 to kQuonAuthSlots - 1: the first index past the end, and
// -1. The slot number must be checked before it is used to index the table.
TEST_F(AdmissionTest, SlotsOutsideTheTableAreClosed) {
  const std::uint8_t map[1] = {0xA0};
  EXPECT_EQ(quon_app_auth_feed(core, kQuonAuthSlots, 0, map, 1), 1);
  EXPECT_EQ(quon_app_auth_feed(core, -1, 0, map, 1), 1);
}

}  // namespace
}  // namespace quon

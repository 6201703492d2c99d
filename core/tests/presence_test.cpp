// App presence: which app hears of which peer, local peers between two
// apps, writable notices in rotation, and an app leaving the registry.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "core/state/apps_db.h"
#include "core/apps/presence.h"
#include "core/tests/app_fixture.h"

namespace quon {
namespace {

using testing::Ask;
using testing::at;
using testing::captured_log;
using testing::diag;
using testing::FakeApp;
using testing::id32;
using testing::to_hex;
namespace cb = common::cbor;

// Calls the presence functions directly and compares what each fake app receives with expected
// diagnostic text. Apps are admitted and given identities and contact settings through the app
// database, while connections are written straight into the core's table, so no handshake runs.
// Messages collect per app until they are taken, so a check covers only what came since the one
// before it. Where the order of sending or the state in mid-call matters, a test replaces the
// core-to-app link function for a while and puts it back afterwards.
class PresenceTest : public testing::AppTest {
 protected:
  FakeApp app(std::uint8_t key, const char* name, int slot, const char* protocol, bool admin = false) {
    return admitted_app(key, name, slot, Ask{{protocol}, admin, true});
  }
  // A connected connection luid -> ruid at host rhid with remote apps.
  quon_connection_t& connection(int index, std::uint8_t luid, std::uint8_t ruid, std::uint8_t rhid,
                                std::vector<std::pair<const char*, std::uint8_t>> apps) {
    // Takes the table entry at the given index and sets just these fields; anything else in the
    // entry stays as it was.
    quon_connection_t& c = core->connections[index];
    c.state = QUON_CONNECTION_CONNECTED;
    c.protocol_state = kQuonProtocolRunning;
    std::memset(c.luid, luid, 32);
    std::memset(c.ruid, ruid, 32);
    std::memset(c.rhid, rhid, 32);
    // The tail pointer appends, so the list keeps the order of the argument. calloc leaves next
    // null, which ends the list after the last node. The core drops the list when it signals
    // offline.
    quon_remote_app_t** tail = &c.remote_apps;
    for (const auto& [protocol, rsid] : apps) {
      auto* ra = static_cast<quon_remote_app_t*>(std::calloc(1, sizeof(quon_remote_app_t)));
      std::strcpy(ra->protocol, protocol);
      std::memset(ra->rsid, rsid, 32);
      *tail = ra;
      tail = &ra->next;
    }
    return c;
  }
  // Returns every message the app got, writable notices included, in order of arrival. Taking them
  // empties the store, so a second call without new traffic gives an empty vector.
  std::vector<std::string> peers_of(const FakeApp& a) {
    std::vector<std::string> out;
    for (const auto& m : side.take(a.id)) out.push_back(diag(m));
    return out;
  }
  // The comparison is on exact text, so the key order counts: here rhid comes before rsid and
  // there is no inner type, unlike the text of a local peer.
  std::string remote(std::uint8_t luid, std::uint8_t ruid, std::uint8_t rhid, std::uint8_t rsid,
                     const char* protocol, bool online) {
    return "{\"type\": \"peer\", \"peer\": {\"luid\": h'" + to_hex(id32(luid)) + "', \"ruid\": h'" +
           to_hex(id32(ruid)) + "', \"rhid\": h'" + to_hex(id32(rhid)) + "', \"rsid\": h'" + to_hex(id32(rsid)) +
           "', \"protocol\": \"" + protocol + "\", \"online\": " + (online ? "true" : "false") + "}}";
  }
};

TEST_F(PresenceTest, RemotePeersReachOnlyAppsThatMayUseTheIdentityAndSeeTheContact) {
  // The admin gets neither a grant nor a contacts setting below, yet is expected to hear of the
  // peer.
  FakeApp admin = app(1, "dash", 0, "ostrel", true);
  FakeApp granted = app(2, "granted", 1, "ostrel");
  FakeApp hidden = app(3, "hidden", 2, "ostrel");    // granted, but no contact setting
  FakeApp nothing = app(4, "nothing", 3, "ostrel");  // no identity at all
  FakeApp other = app(5, "other", 4, "chat");        // another protocol
  // Each of these three lacks at most one condition: hidden will have no contacts setting, and
  // other has everything but the protocol.
  for (const FakeApp* a : {&granted, &hidden, &other}) {
    ASSERT_EQ(quon_app_db_grant_identity(core, a->id, id32(0x11).data()), 0);
  }
  std::uint8_t none[1][32] = {};
  ASSERT_EQ(quon_app_db_set_contacts(core, granted.id, id32(0x11).data(), QUON_CONTACTS_ALL, none, 0), 0);
  ASSERT_EQ(quon_app_db_set_contacts(core, other.id, id32(0x11).data(), QUON_CONTACTS_ALL, none, 0), 0);

  // Of the three remote apps only 0x44 speaks a protocol some app here asked for. The one with an
  // empty protocol and the "files" one must produce no message, not even for the admin.
  quon_connection_t& c = connection(7, 0x11, 0x22, 0x33, {{"ostrel", 0x44}, {"", 0x45}, {"files", 0x46}});
  quon_send_online_offline_signal_to_apps(core, &c, 1);
  std::string online = remote(0x11, 0x22, 0x33, 0x44, "ostrel", true);
  EXPECT_EQ(peers_of(admin), std::vector<std::string>{online});
  EXPECT_EQ(peers_of(granted), std::vector<std::string>{online});
  EXPECT_TRUE(peers_of(hidden).empty());
  EXPECT_TRUE(peers_of(nothing).empty());
  EXPECT_TRUE(peers_of(other).empty());
  ASSERT_NE(c.remote_apps, nullptr);  // online keeps the list

  // One app only, and never to an app that may not hear of it.
  quon_send_online_offline_signal_to_app(core, &c, quon_app_get_entry(core, granted.id), 1);
  // The same online message arrives again although the app already had it: repeats are not held
  // back.
  EXPECT_EQ(peers_of(granted), std::vector<std::string>{online});
  quon_send_online_offline_signal_to_app(core, &c, quon_app_get_entry(core, hidden.id), 1);
  EXPECT_TRUE(peers_of(hidden).empty());

  // Offline is told, then the remote apps are forgotten.
  quon_send_online_offline_signal_to_apps(core, &c, 0);
  EXPECT_EQ(peers_of(granted), std::vector<std::string>{remote(0x11, 0x22, 0x33, 0x44, "ostrel", false)});
  EXPECT_EQ(c.remote_apps, nullptr);
}

TEST_F(PresenceTest, TwoLocalAppsOfOneProtocolTellEachOtherOfFourPeers) {
  add_local_identity(0xA0, "A");
  add_local_identity(0xB0, "B");
  FakeApp one = app(1, "one", 0, "ostrel");
  FakeApp two = app(2, "two", 1, "ostrel");
  FakeApp nobody = app(3, "nobody", 2, "ostrel");  // no identity: hears and is told nothing
  // Neither app gets a contacts setting. Local peers are reported without one, whereas a remote
  // peer stayed hidden from a granted app that lacked it.
  for (const FakeApp* a : {&one, &two}) {
    ASSERT_EQ(quon_app_db_grant_identity(core, a->id, id32(0xA0).data()), 0);
    ASSERT_EQ(quon_app_db_grant_identity(core, a->id, id32(0xB0).data()), 0);
  }
  // Each call informs one side only, so both directions are needed. If a call told both apps, each
  // would end with eight messages instead of four.
  quon_send_peer_update_locals(core, one.id, quon_app_get_entry(core, two.id), 1);
  quon_send_peer_update_locals(core, two.id, quon_app_get_entry(core, one.id), 1);
  quon_send_peer_update_locals(core, one.id, quon_app_get_entry(core, one.id), 1);  // itself: nothing
  quon_send_peer_update_locals(core, nobody.id, quon_app_get_entry(core, one.id), 1);
  quon_send_peer_update_locals(core, one.id, quon_app_get_entry(core, nobody.id), 1);

  std::string hid = to_hex(side.host_id, 32);
  // For a local peer the rsid is the other app's own id and the rhid is this host's id.
  auto local = [&](std::uint8_t l, std::uint8_t r, const FakeApp& from) {
    return "{\"type\": \"peer\", \"peer\": {\"luid\": h'" + to_hex(id32(l)) + "', \"ruid\": h'" + to_hex(id32(r)) +
           "', \"rsid\": h'" + to_hex(from.id, 32) + "', \"rhid\": h'" + hid +
           "', \"protocol\": \"ostrel\", \"type\": \"N\", \"online\": true}}";
  };
  // Two identities on each side give 2 x 2 = 4 pairs, with the luid changing slowest. Pairs of an
  // identity with itself count too.
  EXPECT_EQ(peers_of(one), (std::vector<std::string>{local(0xA0, 0xA0, two), local(0xA0, 0xB0, two),
                                                     local(0xB0, 0xA0, two), local(0xB0, 0xB0, two)}));
  EXPECT_EQ(peers_of(two).size(), 4u);
  EXPECT_TRUE(peers_of(nobody).empty());
}

TEST_F(PresenceTest, AGrantSendsTheIdentitysOnlinePeersBothRemoteAndLocal) {
  add_local_identity(0x11, "me");
  FakeApp one = app(1, "one", 0, "ostrel");
  FakeApp two = app(2, "two", 1, "ostrel");
  ASSERT_EQ(quon_app_db_grant_identity(core, two.id, id32(0x11).data()), 0);
  std::uint8_t none[1][32] = {};
  connection(3, 0x11, 0x11, 0x33, {{"ostrel", 0x44}});  // the same identity on another host
  connection(4, 0x22, 0x11, 0x35, {{"ostrel", 0x45}});  // another local identity's connection
  // The luid matches, but this connection is still being made and must add no message.
  core->connections[5].state = QUON_CONNECTION_MAKING;
  std::memset(core->connections[5].luid, 0x11, 32);

  // Neither the grant nor the contacts setting sends presence by itself. Nothing is taken before
  // the explicit call below, and exactly two messages are expected after it.
  ASSERT_EQ(quon_app_db_grant_identity(core, one.id, id32(0x11).data()), 0);
  ASSERT_EQ(quon_app_db_set_contacts(core, one.id, id32(0x11).data(), QUON_CONTACTS_ALL, none, 0), 0);
  quon_send_peer_online_for_identity(core, one.id, id32(0x11).data());
  std::vector<std::string> got = peers_of(one);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0], remote(0x11, 0x11, 0x33, 0x44, "ostrel", true));
  // Only the local form carries the inner type "N", so this tells the local peer from the remote
  // one.
  EXPECT_NE(got[1].find("\"type\": \"N\""), std::string::npos);
  EXPECT_EQ(peers_of(two).size(), 1u);  // and two hears of one
  // An app that is not connected gets nothing.
  quon_app_register_remove(core, one.id);
  quon_send_peer_online_for_identity(core, one.id, id32(0x11).data());
  EXPECT_TRUE(peers_of(one).empty());
}

TEST_F(PresenceTest, WritableNoticesGoRoundInRotation) {
  std::vector<FakeApp> apps;
  // Fills the whole registry in order, so that apps[i] sits in entry i and its waiting bit is 1 <<
  // i.
  for (int i = 0; i < kQuonAppRegistrySize; ++i) {
    apps.push_back(app(static_cast<std::uint8_t>(i + 1), "app", i, "ostrel"));
  }
  quon_connection_t& c = connection(9, 0x11, 0x22, 0x33, {});
  quon_connection_wait_writable(core, &c, quon_app_get_entry(core, apps[7].id));
  quon_connection_wait_writable(core, &c, quon_app_get_entry(core, apps[2].id));
  // A null entry is accepted and leaves the mask as it was: bits 2 and 7.
  quon_connection_wait_writable(core, &c, nullptr);
  EXPECT_EQ(c.writable_waiters, (1u << 2) | (1u << 7));
  c.writable_rotation = 5;

  quon_connection_notify_writable(core, &c);
  EXPECT_EQ(c.writable_waiters, 0);
  // The start moves on by one per round, from 5 to 6, and not to the entry after the last one
  // served.
  EXPECT_EQ(c.writable_rotation, 6);
  std::string notice = "{\"type\": \"writable\", \"peer\": {\"luid\": h'" + to_hex(id32(0x11)) + "', \"ruid\": h'" +
                       to_hex(id32(0x22)) + "', \"rhid\": h'" + to_hex(id32(0x33)) + "'}}";
  EXPECT_EQ(peers_of(apps[7]), std::vector<std::string>{notice});
  EXPECT_EQ(peers_of(apps[2]), std::vector<std::string>{notice});
  for (int i : {0, 1, 3, 4, 5, 6, 8, 9}) EXPECT_TRUE(peers_of(apps[i]).empty());

  // The order: delivery is recorded per app, so watch it through the link.
  static std::vector<int>* seen;
  std::vector<int> delivered;
  // A lambda without captures is needed to convert to the plain function pointer of the link, so
  // it reaches the local vector through a static pointer.
  seen = &delivered;
  auto saved = core->links.send_core_to_app;
  core->links.send_core_to_app = [](quon_core_t* c2, const std::uint8_t* app_id, const std::uint8_t*, std::size_t) {
    // The distance from the start of the registry array is the entry's index.
    seen->push_back(static_cast<int>(quon_app_get_entry(c2, app_id) - c2->apps));
  };
  // The first round cleared the mask, so it is set again. Starting at 5 the scan passes 5, 6, 7,
  // 8, 9, 0, 1, 2 and so serves 7 before 2.
  c.writable_waiters = (1u << 2) | (1u << 7);
  c.writable_rotation = 5;
  quon_connection_notify_writable(core, &c);
  EXPECT_EQ(delivered, (std::vector<int>{7, 2}));
  // Starting at the last entry, 9 is served first and the scan wraps to 0. The next start wraps as
  // well, from 9 to 0.
  c.writable_waiters = (1u << 0) | (1u << 9);
  c.writable_rotation = 9;
  delivered.clear();
  quon_connection_notify_writable(core, &c);
  EXPECT_EQ(delivered, (std::vector<int>{9, 0}));
  EXPECT_EQ(c.writable_rotation, 0);
  // Nobody waiting: nothing at all, the rotation stays.
  delivered.clear();
  quon_connection_notify_writable(core, &c);
  EXPECT_TRUE(delivered.empty());
  EXPECT_EQ(c.writable_rotation, 0);
  // The replacement writes through a pointer to a local vector, so it must not outlive this test.
  core->links.send_core_to_app = saved;
}

// The waiting mask is by registry entry: an app that takes over the entry
// of one that left must not hear of the leaver's connection.
TEST_F(PresenceTest, AWaiterThatLeftIsNotServedToTheAppTakingItsEntry) {
  FakeApp leaves = app(1, "leaves", 0, "ostrel");
  quon_connection_t& c = connection(3, 0x11, 0x22, 0x33, {});
  quon_app_entry_t* entry = quon_app_get_entry(core, leaves.id);
  quon_connection_wait_writable(core, &c, entry);
  quon_app_register_remove(core, leaves.id);
  FakeApp next = app(2, "next", 1, "ostrel");
  // The case depends on both apps having used the same entry; with different entries the old
  // waiting bit could not reach the newcomer.
  ASSERT_EQ(quon_app_get_entry(core, next.id), entry);

  quon_connection_notify_writable(core, &c);
  EXPECT_TRUE(peers_of(next).empty());
  // A notify round also clears the mask, so the empty inbox above is what shows that the leaver's
  // bit was not served.
  EXPECT_EQ(c.writable_waiters, 0);
}

TEST_F(PresenceTest, LeavingTellsAdminsFirstThenPeersAndFreesTheEntry) {
  add_local_identity(0x11, "me");
  FakeApp admin = app(1, "dash", 0, "dash", true);
  FakeApp stays = app(2, "stays", 1, "ostrel");
  FakeApp leaves = app(3, "leaves", 2, "ostrel");
  // Sharing an identity and a protocol makes these two local peers, so the one that stays has to
  // be told.
  for (const FakeApp* a : {&stays, &leaves}) {
    ASSERT_EQ(quon_app_db_grant_identity(core, a->id, id32(0x11).data()), 0);
  }
  subscribe(admin, 4);
  // Gives the leaver an open request that refers to its registry entry, for the loop over open
  // requests below.
  subscribe(leaves, 6);

  // Fetched before the removal because the lookup by id no longer finds it afterwards. Entries
  // live in the core's own array, so the pointer can still be read.
  quon_app_entry_t* entry = quon_app_get_entry(core, leaves.id);
  // The admin's "app" is emitted while the entry is still whole.
  static quon_app_entry_t* watched;
  static std::string name_at_signal;
  watched = entry;
  name_at_signal.clear();
  auto saved = core->links.send_core_to_app;
  core->links.send_core_to_app = [](quon_core_t* c, const std::uint8_t* app_id, const std::uint8_t* b,
                                    std::size_t n) {
    // Keeps the name as it stood at the first message of the removal. Had the entry been wiped
    // before anything was sent, this would stay empty.
    if (name_at_signal.empty()) name_at_signal = watched->name;
    // The replacement still has to store the message under the app's hex id, or the checks after
    // the removal would find nothing.
    static_cast<testing::ConnectionDouble*>(c->links.context)->app_messages[to_hex(app_id, 32)].push_back(
        *cb::decode(std::span(b, n)));
  };
  quon_app_register_remove(core, leaves.id);
  core->links.send_core_to_app = saved;

  EXPECT_EQ(name_at_signal, "leaves");
  EXPECT_EQ(signals_of(admin, 4), std::vector<std::string>{"app"});
  // The last recorded peer update names the leaver, with 0 for offline.
  EXPECT_EQ(side.peer_updates.back(), std::make_pair(to_hex(leaves.id, 32), 0));
  std::vector<std::string> told = peers_of(stays);
  ASSERT_EQ(told.size(), 1u);
  EXPECT_NE(told[0].find("\"online\": false"), std::string::npos);
  EXPECT_NE(told[0].find(to_hex(leaves.id, 32)), std::string::npos);
  EXPECT_EQ(entry->name[0], 0);
  // The OR is 0 only if all three values are 0.
  EXPECT_EQ(entry->app_id[0] | entry->admin | entry->protocol1[0], 0);
  // A request still pointing at the freed entry would pass to whichever app takes that entry next.
  for (rpc_server_req_t* r = core->app_server->open; r != nullptr; r = r->next) EXPECT_NE(r->app, entry);

  // Once gone, a second removal only logs.
  std::size_t updates = side.peer_updates.size();
  captured_log().clear();
  quon_app_register_remove(core, leaves.id);
  EXPECT_NE(captured_log().find("Error: Could not find a service entry with the specified qsid"), std::string::npos);
  EXPECT_EQ(side.peer_updates.size(), updates);
  // The earlier check took the first "app" signal, so an empty result means the second removal
  // sent no other.
  EXPECT_TRUE(signals_of(admin, 4).empty());
}

}  // namespace
}  // namespace quon

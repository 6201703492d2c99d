// The app permission database: the file byte for byte, loading of damaged
// elements, the limits of grants, settings and pins, the visibility rules,
// the registry, and a replacement that never loses the old file.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "common/cbor.h"
#include "core/state/apps_db.h"
#include "core/base/hooks.h"
#include "core/tests/connection_double.h"

namespace quon {
namespace {

namespace cb = common::cbor;
using testing::captured_log;
using testing::count_writes;
using testing::read_file;
using testing::to_hex;
using testing::write_count;
using testing::write_failing;
using testing::write_file;

// A 32-byte id that is recognisable by its first byte, which is all many checks below look at. It
// is returned by value, so in calls such as id(1).data() the pointer is valid only until the end
// of that statement.
std::vector<std::uint8_t> id(std::uint8_t b) { return std::vector<std::uint8_t>(32, b); }

// Hex of a text item and of a 32-byte byte string item.
std::string t(const std::string& s) {
  cb::Bytes b;
  cb::append_text(b, s);
  return to_hex(b);
}
// In CBOR 0x58 starts a byte string whose length follows in one byte, and 0x20 is 32. The fixed
// prefix fits only because every id has that length.
std::string b32(std::uint8_t fill) { return "5820" + to_hex(id(fill)); }

// Rows after the two names are all zero. Callers pass a count with the table, so 0, 1 or 2 selects
// no protocol, "ostrel", or both.
const char kProto[kQuonAppMaxProtocols][kQuonProtocolSize] = {"ostrel", "chat"};

// Adds a replaceable write function to the common core fixture, so that a test can count the
// writes or make them fail. A steady count shows that a call changed nothing on disk.
class AppsDbTest : public testing::CoreTest {
 protected:
  void SetUp() override {
    CoreTest::SetUp();
    count_writes();
  }
  void TearDown() override {
    // The write function is set for the process, not for one core. Without this line the tests
    // that run afterwards would keep writing through the replacement.
    quon_fs_set_write(my_fs_write);
    CoreTest::TearDown();
  }
  // Approves an app with the first `protocols` rows of kProto and returns its entry. Approval also
  // saves the database, so a test that has called this has a file on disk.
  quon_app_permission_t* approve(std::uint8_t app, const char* name, int protocols = 1, bool admin = false) {
    return quon_app_db_approve(core, id(app).data(), name, kProto, protocols, admin ? 1 : 0);
  }
  std::string db() const { return file(kQuonAppsDbFile); }
};

TEST_F(AppsDbTest, FileHoldsEveryFieldInOrderAndReloadsToTheSameBytes) {
  approve(0xA1, "dash", 1, true);
  ASSERT_EQ(quon_app_db_grant_identity(core, id(0xA1).data(), id(0x11).data()), 0);
  std::uint8_t allow[1][32];
  std::memset(allow[0], 0x22, 32);
  ASSERT_EQ(quon_app_db_set_contacts(core, id(0xA1).data(), id(0x11).data(), QUON_CONTACTS_ALLOW, allow, 1), 0);
  ASSERT_EQ(quon_peer_pin_add(core, id(0xA1).data(), id(0x11).data(), id(0x22).data(), id(0x33).data(), 1, 10), 0);
  approve(0xB2, "plain", 0);

  // bf and 9f open a map and an array of unstated length, and ff closes the innermost one that is
  // open. f5 and f4 are true and false, and small numbers are their own byte, so priority 10 is
  // 0a. An app without protocols or identities still writes empty arrays for them. Changing the
  // order of keys here means changing the file format.
  std::string expected =
      "bf" + t("apps") + "9f" +
      // the first app, at every kind of field
      "bf" + t("qsid") + b32(0xA1) + t("name") + t("dash") + t("admin") + "f5" + t("denied") + "f4" +
      t("protocols") + "9f" + t("ostrel") + "ff" + t("identities") + "9f" + b32(0x11) + "ff" +
      t("contactSettings") + "9f" + "bf" + t("uid") + b32(0x11) + t("mode") + "02" + t("contacts") + "9f" +
      b32(0x22) + "ff" + "ff" + "ff" + t("pins") + "9f" + "bf" + t("luid") + b32(0x11) + t("ruid") + b32(0x22) +
      t("rhid") + b32(0x33) + t("policy") + "01" + t("priority") + "0a" + "ff" + "ff" + "ff" +
      // the second: no settings and no pins leave their keys out
      "bf" + t("qsid") + b32(0xB2) + t("name") + t("plain") + t("admin") + "f4" + t("denied") + "f4" +
      t("protocols") + "9f" + "ff" + t("identities") + "9f" + "ff" + "ff" +
      "ff" + "ff";
  EXPECT_EQ(to_hex(read_file(db())), expected);

  struct stat st{};
  ASSERT_EQ(::stat(db().c_str(), &st), 0);
  // Only the owner may read or write the file. The new content goes through a ".tmp" file beside
  // it, which must be gone once the replacement is done.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_NE(::access((db() + ".tmp").c_str(), F_OK), 0);

  // Init throws away the entries in memory before it reads the file; otherwise the count would be
  // 4. Saving what was loaded must give the same bytes, so no field is lost or reordered on the
  // way.
  ASSERT_EQ(quon_app_db_init(core), 0);
  ASSERT_EQ(quon_app_db_count(core), 2);
  EXPECT_EQ(quon_app_db_count_admin(core), 1);
  EXPECT_EQ(quon_app_db_find(core, id(0xA1).data()), quon_app_db_first(core));
  ASSERT_EQ(quon_app_db_save(core), 0);
  EXPECT_EQ(to_hex(read_file(db())), expected);
}

TEST_F(AppsDbTest, LoadSkipsDamagedElementsOneByOne) {
  // Each field is damaged in its own way to show how far the damage reaches: a bad name or
  // identity costs only itself, not the app. The pin has no ruid, which is then left as zeros, and
  // a priority of 300 is cut to its low byte, 44.
  cb::Map good{{"qsid", cb::Value(cb::Bytes(32, 0x01))},
               {"name", std::string(32, 'n')},  // too long: left empty
               {"admin", true},
               {"protocols", cb::Array{"ostrel", "elevenchars", "third"}},
               {"identities", cb::Array{cb::Value(cb::Bytes(31, 7)), cb::Value(cb::Bytes(32, 8)), "x"}},
               {"pins", cb::Array{cb::Map{{"luid", cb::Value(cb::Bytes(32, 9))}, {"policy", 1}, {"priority", 300}}}}};
  cb::Map short_id{{"qsid", cb::Value(cb::Bytes(31, 0x02))}, {"name", "short"}};
  cb::Map repeated{{"qsid", cb::Value(cb::Bytes(32, 0x01))}, {"name", "again"}};
  // Only the first of the four elements survives. The second is no map, the third has an id of 31
  // bytes, and the fourth repeats an id already loaded.
  write_file(db(), cb::encode(cb::Map{{"apps", cb::Array{good, "not a map", short_id, repeated}}}));

  ASSERT_EQ(quon_app_db_init(core), 0);
  ASSERT_EQ(quon_app_db_count(core), 1);
  quon_app_permission_t* e = quon_app_db_find(core, id(0x01).data());
  ASSERT_NE(e, nullptr);
  // Loading empties a name that is too long, while approving cuts it to 31 bytes. The empty name
  // also shows that the repeated element did not overwrite the first, since it would have left
  // "again".
  EXPECT_STREQ(e->name, "");
  EXPECT_EQ(e->admin, 1);
  EXPECT_EQ(e->protocol_count, 2);
  EXPECT_STREQ(e->protocols[0], "ostrel");
  EXPECT_STREQ(e->protocols[1], "");  // too long, but it still took its place
  ASSERT_EQ(e->identity_count, 1);
  EXPECT_EQ(e->identities[0][0], 8);
  ASSERT_NE(e->pins, nullptr);
  EXPECT_EQ(e->pins->luid[0], 9);
  EXPECT_EQ(e->pins->ruid[0], 0);
  EXPECT_EQ(e->pins->priority, 300 & 0xFF);
}

TEST_F(AppsDbTest, FilesWithoutAppsLoadNothing) {
  // An empty file, a few empty maps and an "apps" value that is no array all count as a database
  // without apps. They return 0, unlike the unparsable files further down, which return -1 and are
  // moved aside.
  for (const auto& bytes : {std::vector<std::uint8_t>{}, std::vector<std::uint8_t>{0xA0, 0xA0, 0xA0, 0xA0},
                            cb::encode(cb::Map{{"apps", "no"}})}) {
    write_file(db(), bytes);
    EXPECT_EQ(quon_app_db_init(core), 0) << to_hex(bytes);
    EXPECT_EQ(quon_app_db_count(core), 0);
  }
}

TEST_F(AppsDbTest, GrantsStopAtEightAndARepeatDoesNotRewrite) {
  approve(0xA1, "app");
  for (std::uint8_t u = 1; u <= 8; ++u) ASSERT_EQ(quon_app_db_grant_identity(core, id(0xA1).data(), id(u).data()), 0);
  int writes = write_count();
  // The app already holds eight identities, so this also shows that a repeat is recognised before
  // the limit is checked. It succeeds without a write, while a ninth identity gives -2 and an
  // unknown app -1.
  EXPECT_EQ(quon_app_db_grant_identity(core, id(0xA1).data(), id(3).data()), 0);
  EXPECT_EQ(write_count(), writes);
  EXPECT_EQ(quon_app_db_grant_identity(core, id(0xA1).data(), id(9).data()), -2);
  EXPECT_NE(captured_log().find("App has reached max identities limit"), std::string::npos);
  EXPECT_EQ(quon_app_db_grant_identity(core, id(0xEE).data(), id(1).data()), -1);

  // Revoking moves the later ones up.
  ASSERT_EQ(quon_app_db_revoke_identity(core, id(0xA1).data(), id(2).data()), 0);
  quon_app_permission_t* e = quon_app_db_find(core, id(0xA1).data());
  ASSERT_EQ(e->identity_count, 7);
  // Removing 2 from 1, 2, 3 ... 8 closes the gap and keeps the order, so 3 now stands at index 1.
  EXPECT_EQ(e->identities[1][0], 3);
  EXPECT_EQ(quon_app_db_revoke_identity(core, id(0xA1).data(), id(2).data()), -1);
}

TEST_F(AppsDbTest, PinsStopAtThirtyTwoUpdateInPlaceAndMergeToTheStrongest) {
  approve(0xA1, "one");
  approve(0xB2, "two");
  // Pins of an identity's own other devices: they hold whatever the app's
  // contact settings say.
  for (std::uint8_t i = 0; i < kQuonAppMaxPins; ++i) {
    // The local and remote id are the same in each pin, and no identity has been granted to the
    // app. The loop fills the list to its limit with 32 different triples.
    ASSERT_EQ(quon_peer_pin_add(core, id(0xA1).data(), id(i).data(), id(i).data(), id(3).data(), 1, 10), 0);
  }
  EXPECT_EQ(quon_peer_pin_add(core, id(0xA1).data(), id(0x77).data(), id(0x77).data(), id(3).data(), 1, 10), -2);
  EXPECT_NE(captured_log().find("App has reached max pins limit (32)"), std::string::npos);
  // The same triple again is an update, even at the limit.
  EXPECT_EQ(quon_peer_pin_add(core, id(0xA1).data(), id(5).data(), id(5).data(), id(3).data(), 0, 50), 0);
  int n = 0;
  for (auto* p = quon_peer_pin_list(core, id(0xA1).data()); p != nullptr; p = p->next) {
    ++n;
    if (p->ruid[0] == 5) {
      EXPECT_EQ(p->policy, 0);
      EXPECT_EQ(p->priority, 50);
    }
  }
  EXPECT_EQ(n, 32);

  // Two apps on one triple: "always" and the better priority win.
  ASSERT_EQ(quon_peer_pin_add(core, id(0xB2).data(), id(6).data(), id(6).data(), id(3).data(), QUON_PIN_ALWAYS, 50), 0);
  ASSERT_EQ(quon_peer_pin_add(core, id(0xA1).data(), id(6).data(), id(6).data(), id(3).data(), QUON_PIN_EAGER, 10), 0);
  // The merged list is built for the caller, who must free it. Policy and priority are chosen
  // separately, so the result can mix two apps: "always" comes from one and 10 from the other, a
  // lower number being the better priority. The 33 pins share one triple, which leaves 32.
  quon_effective_pin_t* merged = quon_peer_pin_build_effective(core);
  int count = 0;
  for (auto* m = merged; m != nullptr; m = m->next) {
    ++count;
    if (m->ruid[0] == 6) {
      EXPECT_EQ(m->policy, QUON_PIN_ALWAYS);
      EXPECT_EQ(m->priority, 10);
    }
  }
  EXPECT_EQ(count, 32);
  quon_effective_pin_free(merged);

  EXPECT_EQ(quon_peer_pin_remove(core, id(0xB2).data(), id(6).data(), id(6).data(), id(3).data()), 0);
  EXPECT_EQ(quon_peer_pin_remove(core, id(0xB2).data(), id(6).data(), id(6).data(), id(3).data()), -1);
  EXPECT_EQ(quon_peer_pin_add(core, id(0xEE).data(), id(6).data(), id(6).data(), id(3).data(), 0, 0), -1);
}

// One row of the rule table. `setting` false means that no contact setting is stored at all, which
// differs from a stored one with an empty list. The two results are separate because an app may
// always talk to an identity it holds, even where it can see no contacts.
struct Visibility {
  const char* name;
  bool admin;
  bool setting;
  std::int32_t mode;
  std::vector<std::uint8_t> listed;  // first bytes of listed contacts
  std::uint8_t ruid;
  int can_see;
  int can_communicate;
};

// The test library finds this by the type's namespace and prints the row's name when a check
// fails. Without it the report would show the raw bytes of the struct.
void PrintTo(const Visibility& v, std::ostream* os) { *os << v.name; }

// The app holds identity 0x11; the contact asked about is `ruid`.
const Visibility kVisibility[] = {
    {"no_setting_sees_no_contact", false, false, 0, {}, 0x22, 0, 0},
    {"no_setting_still_talks_to_its_own_identity", false, false, 0, {}, 0x11, 0, 1},
    {"all_sees_everyone", false, true, QUON_CONTACTS_ALL, {}, 0x22, 1, 1},
    {"allow_empty_sees_none", false, true, QUON_CONTACTS_ALLOW, {}, 0x22, 0, 0},
    {"allow_listed", false, true, QUON_CONTACTS_ALLOW, {0x22}, 0x22, 1, 1},
    {"allow_not_listed", false, true, QUON_CONTACTS_ALLOW, {0x33}, 0x22, 0, 0},
    {"deny_empty_sees_everyone", false, true, QUON_CONTACTS_DENY, {}, 0x22, 1, 1},
    {"deny_listed", false, true, QUON_CONTACTS_DENY, {0x22}, 0x22, 0, 0},
    {"unknown_mode_sees_none", false, true, 9, {0x22}, 0x22, 0, 0},
    {"admin_sees_all", true, false, 0, {}, 0x22, 1, 1},
};

class VisibilityTest : public testing::CoreTest, public ::testing::WithParamInterface<Visibility> {};

TEST_P(VisibilityTest, Rule) {
  const Visibility& v = GetParam();
  quon_app_db_approve(core, id(0xA1).data(), "app", kProto, 0, v.admin ? 1 : 0);
  ASSERT_EQ(quon_app_db_grant_identity(core, id(0xA1).data(), id(0x11).data()), 0);
  if (v.setting) {
    std::uint8_t list[kQuonAppMaxContacts][32];
    for (std::size_t i = 0; i < v.listed.size(); ++i) std::memset(list[i], v.listed[i], 32);
    // The mode is passed on as it is. Mode 9 is accepted here with result 0, and the refusal comes
    // later, when the visibility check knows no rule for it and answers no.
    ASSERT_EQ(quon_app_db_set_contacts(core, id(0xA1).data(), id(0x11).data(), v.mode, list,
                                       static_cast<int>(v.listed.size())),
              0);
  }
  EXPECT_EQ(quon_app_db_can_see_contact(core, id(0xA1).data(), id(0x11).data(), id(v.ruid).data()), v.can_see);
  EXPECT_EQ(quon_app_can_communicate(core, id(0xA1).data(), id(0x11).data(), id(v.ruid).data()), v.can_communicate);
  // An identity that was never granted gives nothing to a non-admin app.
  EXPECT_EQ(quon_app_can_communicate(core, id(0xA1).data(), id(0x44).data(), id(0x44).data()), v.admin ? 1 : 0);
}

// The generator turns each row's name into part of the test's name. Such names must be unique and
// may not contain spaces, hence the underscores in the table.
INSTANTIATE_TEST_SUITE_P(Modes, VisibilityTest, ::testing::ValuesIn(kVisibility),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(AppsDbTest, ContactSettingsComeAndGoWithTheirIdentity) {
  approve(0xA1, "app");
  std::uint8_t none[1][32] = {};
  // Not granted: refused; granted without a setting, mode none changes nothing.
  EXPECT_EQ(quon_app_db_set_contacts(core, id(0xA1).data(), id(0x11).data(), QUON_CONTACTS_ALL, none, 0), -2);
  EXPECT_EQ(quon_app_db_set_contacts(core, id(0xEE).data(), id(0x11).data(), QUON_CONTACTS_ALL, none, 0), -1);
  ASSERT_EQ(quon_app_db_grant_identity(core, id(0xA1).data(), id(0x11).data()), 0);
  int writes = write_count();
  EXPECT_EQ(quon_app_db_set_contacts(core, id(0xA1).data(), id(0x11).data(), QUON_CONTACTS_NONE, none, 0), 0);
  EXPECT_EQ(write_count(), writes);
  EXPECT_EQ(quon_app_db_get_contact_setting(core, id(0xA1).data(), id(0x11).data()), nullptr);

  // An empty deny list is a real setting and is stored, because it shows every contact. Mode none
  // is how a setting is taken away again, so it leaves no entry behind.
  ASSERT_EQ(quon_app_db_set_contacts(core, id(0xA1).data(), id(0x11).data(), QUON_CONTACTS_DENY, none, 0), 0);
  ASSERT_NE(quon_app_db_get_contact_setting(core, id(0xA1).data(), id(0x11).data()), nullptr);
  ASSERT_EQ(quon_app_db_set_contacts(core, id(0xA1).data(), id(0x11).data(), QUON_CONTACTS_NONE, none, 0), 0);
  EXPECT_EQ(quon_app_db_get_contact_setting(core, id(0xA1).data(), id(0x11).data()), nullptr);

  // At most 32 contacts are kept.
  std::uint8_t many[40][32];
  for (int i = 0; i < 40; ++i) std::memset(many[i], i, 32);
  // The call succeeds although 40 contacts are given, and the list is cut at 32. A caller who
  // needs to know that some were left out has to compare the counts.
  ASSERT_EQ(quon_app_db_set_contacts(core, id(0xA1).data(), id(0x11).data(), QUON_CONTACTS_ALLOW, many, 40), 0);
  EXPECT_EQ(quon_app_db_get_contact_setting(core, id(0xA1).data(), id(0x11).data())->contact_count, 32);
  // Revoking the identity removes its setting.
  ASSERT_EQ(quon_app_db_revoke_identity(core, id(0xA1).data(), id(0x11).data()), 0);
  EXPECT_EQ(quon_app_db_get_contact_setting(core, id(0xA1).data(), id(0x11).data()), nullptr);
}

TEST_F(AppsDbTest, FailedWriteKeepsTheOldFileWhole) {
  approve(0xA1, "kept");
  std::vector<std::uint8_t> before = read_file(db());
  // Guards the comparison below: if the first save had written nothing, an empty file would equal
  // an empty file and prove nothing.
  ASSERT_FALSE(before.empty());
  write_failing() = true;
  EXPECT_EQ(quon_app_db_save(core), -1);
  // A change fails in the same way as a plain save when its write fails. The old file must keep
  // every byte, and the half-made ".tmp" file must not stay behind.
  EXPECT_EQ(quon_app_db_deny(core, id(0xB2).data(), "other"), -1);
  EXPECT_NE(captured_log().find("Failed to write app db"), std::string::npos);
  EXPECT_EQ(read_file(db()), before);
  EXPECT_NE(::access((db() + ".tmp").c_str(), F_OK), 0);
}

TEST_F(AppsDbTest, ApproveAndDenyKeepGrantsButResetTheFlags) {
  approve(0xA1, "a name longer than thirty-one bytes", 2, true);
  // The entry is changed in place by the deny and the second approval, so this pointer stays good
  // for the checks between them. It must not be used after the remove at the end.
  quon_app_permission_t* e = quon_app_db_find(core, id(0xA1).data());
  EXPECT_STREQ(e->name, "a name longer than thirty-one b");
  EXPECT_STREQ(e->protocols[1], "chat");
  ASSERT_EQ(quon_app_db_grant_identity(core, id(0xA1).data(), id(0x11).data()), 0);
  ASSERT_EQ(quon_app_db_deny(core, id(0xA1).data(), "renamed"), 0);
  EXPECT_EQ(e->admin, 0);
  EXPECT_EQ(e->denied, 1);
  // Approval replaces the flags and the protocol list, so the count falls from 2 to 1, but the
  // granted identity stays. An app that is denied and later approved again does not need its
  // grants given anew.
  approve(0xA1, "back", 1, false);
  EXPECT_EQ(e->denied, 0);
  EXPECT_EQ(e->protocol_count, 1);
  EXPECT_EQ(e->identity_count, 1);
  EXPECT_EQ(quon_app_db_remove(core, id(0xA1).data()), 0);
  EXPECT_EQ(quon_app_db_remove(core, id(0xA1).data()), -1);
  EXPECT_EQ(quon_app_db_count(core), 0);
}

TEST_F(AppsDbTest, RegistryTakesTenAppsOnceEachAndAsksRunningConnectionsForPeers) {
  // Two connections in different states show who is asked: only number 3 is both connected and
  // running its protocol.
  core->connections[3].state = QUON_CONNECTION_CONNECTED;
  core->connections[3].protocol_state = kQuonProtocolRunning;
  core->connections[4].state = QUON_CONNECTION_MAKING;  // still in the handshake
  for (std::uint8_t i = 1; i <= kQuonAppRegistrySize; ++i) {
    quon_app_permission_t* p = approve(i, "app", 2, i == 1);
    ASSERT_EQ(quon_app_register_add(core, p), 1);
  }
  // Every successful add asks connection 3 once, so the list holds its number kQuonAppRegistrySize
  // times. The round brackets matter: with braces this would be a list of two numbers.
  EXPECT_EQ(side.peers_requests, std::vector<int>(kQuonAppRegistrySize, 3));
  // The registry is full at this point, yet the log speaks of an app already registered, so the
  // search for a duplicate comes before the check for room. Both cases return 0.
  EXPECT_EQ(quon_app_register_add(core, quon_app_db_find(core, id(1).data())), 0);
  EXPECT_NE(captured_log().find("App app was already registered"), std::string::npos);
  EXPECT_FALSE(quon_app_registry_has_room(core));
  // Approval and registration are separate: the app enters the database, but with no free place it
  // gets no registry entry, and the lookup at the end finds none.
  EXPECT_EQ(quon_app_register_add(core, approve(0x42, "eleventh")), 0);
  EXPECT_NE(captured_log().find("App registry full; cannot register eleventh"), std::string::npos);

  quon_app_entry_t* first = quon_app_get_entry(core, id(1).data());
  ASSERT_EQ(first, &core->apps[0]);
  EXPECT_STREQ(first->protocol1, "ostrel");
  EXPECT_STREQ(first->protocol2, "chat");
  EXPECT_EQ(first->admin, 1);
  EXPECT_TRUE(quon_app_exists(core, first));
  EXPECT_EQ(quon_app_get_entry(core, id(0x42).data()), nullptr);
}

// A file that does not parse would load partly and the next change would
// replace it: it is kept aside whole, with a log line, and only then does
// a save write a new file.
TEST_F(AppsDbTest, UnparsableFilesAreMovedAsideAndNeverSavedOver) {
  approve(0xA1, "dash", 1, true);
  ASSERT_EQ(quon_app_db_grant_identity(core, id(0xA1).data(), id(0x11).data()), 0);
  std::vector<std::uint8_t> whole = read_file(db());
  struct Case {
    const char* name;
    std::vector<std::uint8_t> bytes;
  };
  // The cases cover an end that is missing, a first byte that cannot start an item, a valid item
  // of the wrong kind, and a complete map followed by more data. The last would load well if only
  // the map were looked at, but the rest would be lost at the next save.
  const Case cases[] = {
      {"cut short", std::vector<std::uint8_t>(whole.begin(), whole.end() - 7)},
      {"not CBOR", std::vector<std::uint8_t>(40, 0xFF)},
      {"not a map", cb::encode(cb::Array{1, 2, 3, 4, 5})},
      {"bytes after the map", [&] {
         auto more = whole;
         more.insert(more.end(), {0x81, 0x00});
         return more;
       }()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string aside_glob = db() + ".unreadable-*";
    // Files moved aside in an earlier round are removed first, so that exactly one match below
    // belongs to this case.
    testing::remove_matching(aside_glob);
    write_file(db(), c.bytes);
    testing::clear_log();
    EXPECT_EQ(quon_app_db_init(core), -1);
    EXPECT_NE(captured_log().find("Invalid app db format\n"), std::string::npos);
    EXPECT_NE(captured_log().find("Moved the unreadable app db aside to "), std::string::npos);
    auto aside = testing::matching(aside_glob);
    ASSERT_EQ(aside.size(), 1u);
    EXPECT_EQ(read_file(aside[0]), c.bytes);
    EXPECT_EQ(quon_app_db_count(core), 0);
    // With the bad file out of the way, this change may write a new one. The copy kept aside must
    // not change, and the reload finds only the new app, so nothing was carried over from the
    // damaged data.
    approve(0xB2, "next");
    EXPECT_EQ(read_file(aside[0]), c.bytes);
    EXPECT_EQ(quon_app_db_init(core), 0);
    EXPECT_EQ(quon_app_db_count(core), 1);
  }
}

TEST_F(AppsDbTest, AFileThatCannotBeOpenedStaysAndIsNotSavedOver) {
  approve(0xA1, "dash", 1, true);
  std::vector<std::uint8_t> whole = read_file(db());
  int rc = 0;
  {
    // No file can be opened while this object lives. The block ends before the checks, because
    // they read files themselves; the result is kept in `rc` for that reason.
    testing::NoFreeDescriptors no_fds;
    rc = quon_app_db_init(core);
  }
  EXPECT_EQ(rc, -1);
  EXPECT_NE(captured_log().find("Failed to open app db: Too many open files\n"), std::string::npos);
  // Failing to open says nothing about the content, so the file is neither moved aside nor
  // replaced. Saves are held back instead: one made now would write only this app and lose the
  // others. A later init that can read the file finds the first app again.
  EXPECT_EQ(approve(0xB2, "next") != nullptr, true);  // kept in memory, not on disk
  EXPECT_NE(captured_log().find("App db not written"), std::string::npos);
  EXPECT_EQ(read_file(db()), whole);
  EXPECT_TRUE(testing::matching(db() + ".unreadable-*").empty());
  ASSERT_EQ(quon_app_db_init(core), 0);
  EXPECT_NE(quon_app_db_find(core, id(0xA1).data()), nullptr);
}

}  // namespace
}  // namespace quon

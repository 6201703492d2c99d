// App secrets: the state directory, vault creation and opening, the
// credential and pin files.
#include <gtest/gtest.h>

#include "common/cbor.h"
#include "keyslots/app_secrets.h"
#include "keyslots/internal/keystore.h"
#include "test_util.h"

namespace keyslots::secrets {
namespace {

using test::ScopedEnv;
using test::to_hex;

// With XDG_DATA_HOME unset, QUON_APPS_DIR gives the parent directory; with neither set it is
// .local/share under HOME, and an absolute XDG_DATA_HOME goes before that default. The app name is
// appended in each case.
TEST(StateDirTest, Defaults) {
  ScopedEnv xdg("XDG_DATA_HOME", std::nullopt);
  {
    ScopedEnv apps("QUON_APPS_DIR", "/x");
    EXPECT_EQ(default_state_dir("Ostrel"), std::filesystem::path("/x/Ostrel"));
  }
  ScopedEnv apps("QUON_APPS_DIR", std::nullopt);
  ScopedEnv home("HOME", "/h");
  EXPECT_EQ(default_state_dir("Ostrel"), std::filesystem::path("/h/.local/share/Ostrel"));
  {
    ScopedEnv data("XDG_DATA_HOME", "/d");
    EXPECT_EQ(default_state_dir("Ostrel"), std::filesystem::path("/d/Ostrel"));
  }
  // A relative XDG_DATA_HOME is ignored, as the XDG base directory specification asks, so the HOME
  // default is back.
  ScopedEnv relative("XDG_DATA_HOME", "rel");
  EXPECT_EQ(default_state_dir("Ostrel"), std::filesystem::path("/h/.local/share/Ostrel"));
}

// Gives each test its own temporary directory and fake keystore. The state directory inside it
// does not exist until a vault is created or the test makes it.
class AppSecretsTest : public ::testing::Test {
 protected:
  std::filesystem::path state() const { return dir_ / "Ostrel"; }
  std::filesystem::path credential_file() const { return state() / "app-credential.cbor"; }

  // Creates the vault in state() with QUON_KEYSTORE set for this call. The default "off" leads to
  // a key file; nullopt leaves the variable unset, so the keystore is tried. A failure is recorded
  // and nullptr returned, so callers assert the result before using it.
  std::shared_ptr<AppSecrets> create(std::optional<std::string> keystore_env = "off") {
    ScopedEnv env("QUON_KEYSTORE", std::move(keystore_env));
    auto s = AppSecrets::create(state(), "Ostrel");
    // gtest evaluates the streamed message only on failure, so error() is not called on a result
    // that holds a value.
    EXPECT_TRUE(s.has_value()) << s.error().message();
    return s ? *s : nullptr;
  }

  // Re-encodes the credential file after `edit`.
  void edit_credential(const std::function<void(common::cbor::Map&)>& edit) {
    auto v = common::cbor::decode(test::read_file(credential_file()));
    // ASSERT_TRUE leaves only this helper, not the calling test.
    ASSERT_TRUE(v.has_value());
    edit(v->as_map());
    test::write_file(credential_file(), common::cbor::encode(*v));
  }

  // The message with which opening fails; an unexpected success is recorded as a failure and gives
  // an empty string.
  std::string open_error(std::string_view app = "Ostrel") {
    auto r = AppSecrets::open(state(), app);
    EXPECT_FALSE(r.has_value());
    return r ? "" : r.error().message();
  }

  test::TempDir dir_;
  test::FakeKeystore keystore_;
};

// Only the exact text "off" turns the keystore off: capitals or a trailing blank leave it in use.
TEST_F(AppSecretsTest, KeystoreSwitch) {
  struct Case {
    const char* name;
    std::optional<std::string> value;
    UnlockedVia via;
  } cases[] = {
      {"unset", std::nullopt, UnlockedVia::PlatformKeystore},
      {"capitals", "OFF", UnlockedVia::PlatformKeystore},
      {"trailing_blank", "off ", UnlockedVia::PlatformKeystore},
      {"off", "off", UnlockedVia::KeyFile},
  };
  for (const auto& c : cases) {
    // Each case needs a directory of its own, since create refuses a place that already has a
    // vault.
    test::TempDir dir;
    ScopedEnv env("QUON_KEYSTORE", c.value);
    auto s = AppSecrets::create(dir / "Ostrel", "Ostrel");
    ASSERT_TRUE(s.has_value()) << c.name << ": " << s.error().message();
    EXPECT_EQ((*s)->unlocked_via(), c.via) << c.name;
    // A new vault has one of the two slots, not both, and the key file exists just when the file
    // slot does.
    bool key_file = c.via == UnlockedVia::KeyFile;
    EXPECT_EQ((*s)->has_slot("file"), key_file) << c.name;
    EXPECT_EQ((*s)->has_slot("keystore"), !key_file) << c.name;
    EXPECT_EQ(std::filesystem::exists(dir / "Ostrel" / "keyslots.key"), key_file) << c.name;
    if (key_file) {
      EXPECT_EQ(test::read_file(dir / "Ostrel" / "keyslots.key").size(), 32u);
      EXPECT_EQ(test::file_mode(dir / "Ostrel" / "keyslots.key"), 0600u);
    }
  }
}

TEST_F(AppSecretsTest, CreateWritesPrivateFilesAndOpenUnlocksThem) {
  auto made = create(std::nullopt);
  ASSERT_TRUE(made);
  EXPECT_EQ(test::file_mode(state()), 0700u);
  EXPECT_EQ(test::file_mode(state() / "keyslots.cbor"), 0600u);
  EXPECT_EQ(test::file_mode(credential_file()), 0600u);
  EXPECT_FALSE(std::filesystem::exists(state() / "app-credential.tmp"));

  // 0xA3; "version" 1; "pubkey" 0x58 0x20 and the key; "sealed_seed" 0x58 0x48 and 72 bytes.
  auto file = test::read_file(credential_file());
  // 1 byte of map head, 9 for version, 7 + 2 + 32 for pubkey and 12 + 2 + 72 for sealed_seed make
  // 137. 72 is what Master::seal gives for 32 bytes.
  ASSERT_EQ(file.size(), 137u);
  std::string hex = to_hex(file);
  EXPECT_EQ(hex.substr(0, 2 * 10), "a36776657273696f6e01");
  EXPECT_EQ(hex.substr(2 * 10, 2 * 9), "667075626b65795820");
  // The raw key bytes begin at offset 10 + 9 = 19, and the sealed_seed entry at 19 + 32 = 51.
  EXPECT_EQ(hex.substr(2 * 19, 64), to_hex(made->credential().public_key()));
  EXPECT_EQ(hex.substr(2 * 51, 2 * 14), "6b7365616c65645f73656564" "5848");

  auto opened = AppSecrets::open(state(), "Ostrel");
  ASSERT_TRUE(opened.has_value()) << opened.error().message();
  EXPECT_EQ((*opened)->unlocked_via(), UnlockedVia::PlatformKeystore);
  EXPECT_EQ(to_hex((*opened)->master().bytes()), to_hex(made->master().bytes()));
  EXPECT_EQ((*opened)->credential().public_key(), made->credential().public_key());
  EXPECT_EQ(unlocked_via_text((*opened)->unlocked_via()), "platform keystore");

  auto again = AppSecrets::create(state(), "Ostrel");
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().message(), "a vault already exists at " + (state() / "keyslots.cbor").string());
}

TEST_F(AppSecretsTest, ExistingDirectoryKeepsItsMode) {
  std::filesystem::create_directory(state());
  // Set separately because the mode create_directory gives is subject to the umask.
  std::filesystem::permissions(state(), std::filesystem::perms(0755));
  ASSERT_TRUE(create());
  // A directory that create makes itself gets 0700; one already there keeps its bits, both here
  // and on opening.
  EXPECT_EQ(test::file_mode(state()), 0755u);
  ASSERT_TRUE(AppSecrets::open(state(), "Ostrel").has_value());
  EXPECT_EQ(test::file_mode(state()), 0755u);
}

// A key file whose creation was cut short leaves a 0600 staging copy with an
// unused key; creating or opening the vault removes such leftovers, and only
// those.
TEST_F(AppSecretsTest, StaleKeyFileStagingIsRemovedOnCreateAndOpen) {
  std::filesystem::create_directory(state());
  // The staging name is a dot, the key file's name, a dot and six characters.
  const std::filesystem::path stale = state() / ".keyslots.key.Ab3xYz";
  // Near misses: a suffix of seven characters, no leading dot, another file's name.
  const std::filesystem::path others[] = {state() / ".keyslots.key.longer7", state() / "keyslots.key.Ab3xYz",
                                          state() / ".other.key.Ab3xYz"};
  test::write_file(stale, std::vector<std::uint8_t>(32, 7));
  for (const auto& p : others) test::write_file(p, std::vector<std::uint8_t>{1});
  ASSERT_TRUE(create());
  EXPECT_FALSE(std::filesystem::exists(stale));
  for (const auto& p : others) EXPECT_TRUE(std::filesystem::exists(p)) << p;

  // The fixed-name temporaries of a replace cut short go too.
  const std::filesystem::path fixed[] = {state() / "keyslots.cbor.tmp", state() / "core-pin.tmp",
                                         state() / "app-credential.tmp"};
  // create has removed the first copy, so it is put back to try open on its own.
  test::write_file(stale, std::vector<std::uint8_t>(32, 7));
  for (const auto& p : fixed) test::write_file(p, std::vector<std::uint8_t>{1});
  ScopedEnv env("QUON_KEYSTORE", "off");
  ASSERT_TRUE(AppSecrets::open(state(), "Ostrel").has_value());
  EXPECT_FALSE(std::filesystem::exists(stale));
  for (const auto& p : fixed) EXPECT_FALSE(std::filesystem::exists(p)) << p;
  for (const auto& p : others) EXPECT_TRUE(std::filesystem::exists(p)) << p;
}

TEST_F(AppSecretsTest, NoVault) {
  EXPECT_EQ(open_error(), "no vault at " + (state() / "keyslots.cbor").string());
}

TEST_F(AppSecretsTest, KeystoreFailureFallsBackToTheKeyFile) {
  // The store exists but its operations fail; create then falls back to a key file and says so on
  // stderr.
  keystore_.store().fail_with = keystore::StoreError{keystore::StoreError::Kind::NoStorageAccess, "locked", {}};
  ::testing::internal::CaptureStderr();
  auto s = create(std::nullopt);
  std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(s);
  EXPECT_EQ(s->unlocked_via(), UnlockedVia::KeyFile);
  EXPECT_EQ(err,
            "[secrets] platform keystore unavailable (platform keystore: Couldn't access platform storage: locked); "
            "falling back to key file\n");
}

TEST_F(AppSecretsTest, NoKeystoreMeansAKeyFileWithoutAFallbackLine) {
  keystore::testing::reset();
  // The factory itself fails here, so there is no store at all, and the message explains the key
  // file instead of announcing a fallback.
  keystore::set_platform_factory([]() -> std::expected<std::shared_ptr<keystore::Store>, Error> {
    return std::unexpected(Error::keystore("Couldn't access platform storage: no session bus"));
  });
  ::testing::internal::CaptureStderr();
  auto s = create(std::nullopt);
  std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(s);
  EXPECT_EQ(s->unlocked_via(), UnlockedVia::KeyFile);
  EXPECT_EQ(err, "[secrets] no desktop keystore in this session: the vault's key is kept in " +
                     (state() / "keyslots.key").string() +
                     ", readable by this user only (mode 0600). The keystore's answer: platform keystore: "
                     "Couldn't access platform storage: no session bus\n");
}

TEST_F(AppSecretsTest, LostKeystoreItemLeavesTheVaultShut) {
  auto made = create(std::nullopt);
  ASSERT_TRUE(made);
  // The account name is made from master_id, so the header is read back from the file to find the
  // item.
  keystore_.store().erase("Ostrel", keystore::account_for(KeySlots::open(state() / "keyslots.cbor")->header().master_id));
  // This vault has no other slot to try, so the keystore's error is what open reports.
  EXPECT_EQ(open_error(), "platform keystore: No matching credential found");
}

TEST_F(AppSecretsTest, LockedListsTheSlotKinds) {
  // The add calls write no file for a detached set, so its encoded header is written by hand
  // below. Neither slot can be opened without the user, and the message lists the kinds in slot
  // order.
  auto [slots, master] = KeySlots::new_detached();
  ASSERT_TRUE(slots.add_recovery_slot_with(master, kek::RecoveryKey::random()).has_value());
  std::array<std::uint8_t, 32> ext{};
  ASSERT_TRUE(slots.add_external_slot_with(master, ext).has_value());
  std::filesystem::create_directory(state());
  test::write_file(state() / "keyslots.cbor", slots.header().encode());
  EXPECT_EQ(open_error(), "app secrets are locked; available slots: [\"recovery\", \"external\"]");
}

TEST_F(AppSecretsTest, ForeignCredential) {
  ASSERT_TRUE(create());
  // The key file still unlocks the vault; it is the credential, sealed for "Ostrel", that fails
  // under the other name. That name is quoted with its inner quotes escaped.
  EXPECT_EQ(open_error("Other \"app\""),
            "app credential " + credential_file().string() +
                " was not sealed for app \"Other \\\"app\\\"\" (vault created under another app name, or tampered); "
                "wipe the vault to start fresh");
}

TEST_F(AppSecretsTest, CredentialFileFaults) {
  ASSERT_TRUE(create());
  auto original = test::read_file(credential_file());
  using common::cbor::Map;
  using common::cbor::Value;
  // As written by create, m[0] is version, m[1] pubkey and m[2] sealed_seed. A public key one byte
  // short gets the same text as one with a changed bit.
  struct Case {
    const char* name;
    std::function<void(Map&)> edit;
    std::string text;
  } cases[] = {
      {"version_2", [](Map& m) { m[0].second = Value(2); }, "unsupported version 2"},
      {"short_pubkey", [](Map& m) { m[1].second.as_bytes().pop_back(); }, "public key does not match sealed seed"},
      {"other_pubkey", [](Map& m) { m[1].second.as_bytes()[0] ^= 1; }, "public key does not match sealed seed"},
      {"missing_pubkey", [](Map& m) { m.erase(m.begin() + 1); }, "missing field `pubkey`"},
      {"duplicate_version", [](Map& m) { m.emplace_back("version", 1); }, "duplicate field `version`"},
  };
  for (const auto& c : cases) {
    // Puts the intact file back, so the edits do not add up from case to case.
    test::write_file(credential_file(), original);
    edit_credential(c.edit);
    EXPECT_EQ(open_error(), "app credential file is not valid: " + c.text) << c.name;
  }

  // Unknown keys are skipped, in any order.
  test::write_file(credential_file(), original);
  // Swaps version with sealed_seed and adds a key whose value is an array, so skipping has to cope
  // with nested values.
  edit_credential([](Map& m) {
    std::swap(m[0], m[2]);
    m.emplace_back("extra", Value(common::cbor::Array{Value(1)}));
  });
  EXPECT_TRUE(AppSecrets::open(state(), "Ostrel").has_value());

  // A missing credential is made anew on opening.
  std::filesystem::remove(credential_file());
  auto reopened = AppSecrets::open(state(), "Ostrel");
  ASSERT_TRUE(reopened.has_value());
  EXPECT_EQ(test::read_file(credential_file()).size(), 137u);
}

// A second app of the same program keeps its own key pair in a file of its
// own, sealed for its own name under the same master.
TEST_F(AppSecretsTest, ASecondCredentialFileIsItsAppsAlone) {
  auto s = create();
  ASSERT_TRUE(s);
  const auto file = state() / "second-credential.cbor";
  auto made = open_credential(state(), s->master(), "Quon Dashboard", "second-credential.cbor");
  ASSERT_TRUE(made.has_value()) << made.error().message();
  EXPECT_EQ(test::file_mode(file), 0600u);
  EXPECT_NE(made->public_key(), s->credential().public_key());

  // The second call finds the file and must read it, not make a new pair, so the public key stays
  // the same.
  auto again = open_credential(state(), s->master(), "Quon Dashboard", "second-credential.cbor");
  ASSERT_TRUE(again.has_value()) << again.error().message();
  EXPECT_EQ(again->public_key(), made->public_key());
  // Opened for another app's name, it does not open; the vault's own
  // credential is untouched by it.
  auto foreign = open_credential(state(), s->master(), "Ostrel", "second-credential.cbor");
  ASSERT_FALSE(foreign.has_value());
  EXPECT_EQ(foreign.error().kind(), SecretsError::Kind::ForeignCredential);
  auto reopened = AppSecrets::open(state(), "Ostrel");
  ASSERT_TRUE(reopened.has_value()) << reopened.error().message();
  EXPECT_EQ((*reopened)->credential().public_key(), s->credential().public_key());
}

TEST_F(AppSecretsTest, PinRoundTrip) {
  auto s = create();
  ASSERT_TRUE(s);
  // Without a pin the call succeeds with an empty optional; having none is not an error.
  auto none = s->pinned_core();
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(none->has_value());

  std::array<std::uint8_t, 32> core{};
  core.fill(0xC0);
  ASSERT_TRUE(s->pin_core(core).has_value());
  auto pin = test::read_file(state() / "core-pin.cbor");
  // 10 bytes for the map head and version, 7 + 2 for the key "sealed" and the byte-string head,
  // then 72 sealed bytes: 19 + 72 = 91.
  ASSERT_EQ(pin.size(), 91u);
  EXPECT_EQ(to_hex(std::span(pin).first(19)), "a26776657273696f6e0166736561" "6c65645848");
  EXPECT_EQ(test::file_mode(state() / "core-pin.cbor"), 0600u);
  EXPECT_EQ(**s->pinned_core(), core);

  // The version's value is not compared.
  auto v = common::cbor::decode(pin);
  v->as_map()[0].second = common::cbor::Value(7);
  test::write_file(state() / "core-pin.cbor", common::cbor::encode(*v));
  EXPECT_EQ(**s->pinned_core(), core);

  // The version may be another number, such as the 7 above, but a negative one is refused.
  v->as_map()[0].second = common::cbor::Value(-1);
  test::write_file(state() / "core-pin.cbor", common::cbor::encode(*v));
  EXPECT_EQ(s->pinned_core().error().kind(), SecretsError::Kind::InvalidCredential);
}

TEST_F(AppSecretsTest, RecoveryWords) {
  auto s = create();
  ASSERT_TRUE(s);
  auto words = kek::RecoveryKey::random();
  EXPECT_FALSE(s->has_slot("recovery"));
  // With no recovery slot, even a well-formed phrase does not check.
  EXPECT_FALSE(s->check_recovery(words));
  ASSERT_TRUE(s->add_recovery_slot_with(words).has_value());
  EXPECT_TRUE(s->has_slot("recovery"));
  EXPECT_TRUE(s->check_recovery(words));
  EXPECT_FALSE(s->check_recovery(kek::RecoveryKey::random()));
  // The slot is in the file.
  EXPECT_TRUE(KeySlots::open(state() / "keyslots.cbor")->unlock_with_recovery(words).has_value());
}

}  // namespace
}  // namespace keyslots::secrets

// Vault key slots: create, open, unlock in its orders, add, and the file.
#include <gtest/gtest.h>

#include "keyslots/internal/keystore.h"
#include "keyslots/keyslots.h"
#include "test_util.h"

namespace keyslots {
namespace {

using test::to_hex;

std::string hex_of(const Master& m) { return to_hex(m.bytes()); }

// gtest builds a new fixture for each test, so each starts with an empty directory and an empty
// fake keystore, apart from the desktop's real one.
class VaultTest : public ::testing::Test {
 protected:
  std::filesystem::path file() const { return dir_ / "keyslots.cbor"; }

  // A new vault with one file slot, written to disk.
  std::pair<KeySlots, Master> vault_with_file_slot() {
    // The checks here are EXPECT, since ASSERT returns without a value and so cannot be used in a
    // function that returns one.
    auto made = KeySlots::create(file());
    EXPECT_TRUE(made.has_value());
    auto key = kek::file_kek_create(dir_ / "keyslots.key");
    EXPECT_TRUE(key.has_value());
    // The slot records the path of the key file, while the key itself wraps the master; a later
    // unlock reads the key again from that path.
    auto id = made->first.add_slot(made->second, format::FileSlot{(dir_ / "keyslots.key").string()}, key->span());
    EXPECT_TRUE(id.has_value());
    return std::move(*made);
  }

  test::TempDir dir_;
  test::FakeKeystore keystore_;
};

TEST_F(VaultTest, CreateRefusesAnExistingPathAndWritesNothingUntilTheFirstSlot) {
  test::write_file(file(), test::bytes_of("x"));
  auto exists = KeySlots::create(file());
  ASSERT_FALSE(exists.has_value());
  EXPECT_EQ(exists.error().message(), "key-slot file " + file().string() + ": key-slot file exists");
  // The refused create must leave the old content as it was. The file is then removed, so that the
  // second half starts from a free path.
  EXPECT_EQ(test::read_file(file()), test::bytes_of("x"));
  std::filesystem::remove(file());

  auto made = KeySlots::create(file());
  ASSERT_TRUE(made.has_value());
  // create only makes the master and notes the path; the first added slot is what puts a file on
  // disk.
  EXPECT_FALSE(std::filesystem::exists(file()));
  std::array<std::uint8_t, 32> ext{};
  auto id = made->first.add_external_slot_with(made->second, ext);
  ASSERT_TRUE(id.has_value());
  EXPECT_EQ(*id, 1u);
  EXPECT_EQ(test::file_mode(file()), 0600u);
  EXPECT_FALSE(std::filesystem::exists(dir_ / "keyslots.cbor.tmp"));
  EXPECT_EQ(to_hex(test::read_file(file())), to_hex(made->first.header().encode()));
}

TEST_F(VaultTest, StaleTemporaryFileDoesNotLeakItsMode) {
  // A crash may leave the temporary file behind, even world-readable.
  auto tmp = dir_ / "keyslots.cbor.tmp";
  test::write_file(tmp, test::bytes_of("stale"));
  std::filesystem::permissions(tmp, std::filesystem::perms::all);
  auto made = KeySlots::create(file());
  ASSERT_TRUE(made.has_value());
  ASSERT_TRUE(made->first.add_recovery_slot_with(made->second, kek::RecoveryKey::random()).has_value());
  // The final file must have mode 0600 although the leftover was open to all, and the temporary
  // name must be free again.
  EXPECT_EQ(test::file_mode(file()), 0600u);
  EXPECT_FALSE(std::filesystem::exists(tmp));
}

TEST_F(VaultTest, IdsFollowTheHighestPresent) {
  auto [detached, master] = KeySlots::new_detached();
  std::array<std::uint8_t, 32> key{};
  // Ids 1 and 5, as a file written elsewhere might hold them.
  ASSERT_EQ(*detached.add_external_slot_with(master, key), 1u);
  auto header = detached.header();
  // The next id is the highest present plus one, 5 + 1 = 6; counting the two slots would give 3.
  // The copied slot is there only for its id and is not unlocked.
  header.slots.push_back(header.slots[0]);
  header.slots.back().id = 5;
  test::write_file(file(), header.encode());
  auto opened = KeySlots::open(file());
  ASSERT_TRUE(opened.has_value());
  EXPECT_EQ(*opened->add_external_slot_with(master, key), 6u);
}

TEST_F(VaultTest, OnlyARecoverySlot) {
  auto [slots, master] = KeySlots::new_detached();
  auto words = kek::RecoveryKey::random();
  ASSERT_TRUE(slots.add_recovery_slot_with(master, words).has_value());

  auto silent = slots.unlock_silent();
  // Two layers: the outer result succeeded, the inner optional is empty. Having no slot that opens
  // without the user is not an error.
  ASSERT_TRUE(silent.has_value());
  EXPECT_FALSE(silent->has_value());

  std::array<std::uint8_t, 32> ext{};
  auto by_external = slots.unlock_with_external(ext);
  ASSERT_FALSE(by_external.has_value());
  EXPECT_EQ(by_external.error().kind(), Error::Kind::NoSlot);
  EXPECT_EQ(by_external.error().message(), "no External slot in key-slot file");

  auto right = slots.unlock_with_recovery(words);
  ASSERT_TRUE(right.has_value());
  EXPECT_EQ(hex_of(*right), hex_of(master));
  auto wrong = slots.unlock_with_recovery(kek::RecoveryKey::random());
  ASSERT_FALSE(wrong.has_value());
  EXPECT_EQ(wrong.error().kind(), Error::Kind::WrongSecret);

  auto [empty, unused] = KeySlots::new_detached();
  EXPECT_EQ(empty.unlock_with_recovery(words).error().message(), "no Recovery slot in key-slot file");
}

TEST_F(VaultTest, TwoExternalSlotsOpenTheSameMaster) {
  auto [slots, master] = KeySlots::new_detached();
  std::array<std::uint8_t, 32> a{}, b{};
  a.fill(1);
  b.fill(2);
  ASSERT_TRUE(slots.add_external_slot_with(master, a).has_value());
  ASSERT_TRUE(slots.add_external_slot_with(master, b).has_value());
  // Pins the encoded size of a header with two external slots, so a change to the file format
  // shows here.
  EXPECT_EQ(slots.header().encode().size(), 308u);
  EXPECT_EQ(hex_of(*slots.unlock_with_external(a)), hex_of(master));
  EXPECT_EQ(hex_of(*slots.unlock_with_external(b)), hex_of(master));
  std::array<std::uint8_t, 32> c{};
  // External slots exist but none fits this secret, so the answer is WrongSecret; NoSlot is kept
  // for a header without such a slot.
  EXPECT_EQ(slots.unlock_with_external(c).error().kind(), Error::Kind::WrongSecret);
  // new_detached gives no path, so adding slots stays in memory.
  EXPECT_FALSE(slots.path().has_value());
  EXPECT_FALSE(std::filesystem::exists(file()));
}

TEST_F(VaultTest, SilentUnlockSkipsABrokenKeystoreSlot) {
  auto made = KeySlots::create(file());
  ASSERT_TRUE(made.has_value());
  auto& [slots, master] = *made;
  ASSERT_EQ(*slots.add_keystore_slot(master, "Ostrel"), 1u);
  auto key = kek::file_kek_create(dir_ / "keyslots.key");
  ASSERT_TRUE(slots.add_slot(master, format::FileSlot{(dir_ / "keyslots.key").string()}, key->span()).has_value());

  // Both work: the keystore slot comes first.
  auto opened = KeySlots::open(file());
  ASSERT_TRUE(opened.has_value());
  EXPECT_EQ(hex_of(**opened->unlock_silent()), hex_of(master));

  // The keystore item is gone: the file slot opens it.
  keystore_.store().erase("Ostrel", keystore::account_for(slots.header().master_id));
  EXPECT_EQ(hex_of(**opened->unlock_silent()), hex_of(master));

  // Both broken: the error is the file slot's, the last one tried.
  std::filesystem::remove(dir_ / "keyslots.key");
  auto r = opened->unlock_silent();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), Error::Kind::Io);
  EXPECT_EQ(r.error().path(), (dir_ / "keyslots.key").string());
}

TEST_F(VaultTest, PassphraseSlotIsCarriedUntouched) {
  auto [slots, master] = vault_with_file_slot();
  // Put a passphrase slot in front, as another program might have.
  format::Header h = slots.header();
  // The passphrase slot gets id 7 and 48 filler bytes as its wrapped master, so it could not open
  // anything; the silent unlock has to pass over it to the file slot behind.
  h.slots.insert(h.slots.begin(),
                 format::Slot{7, format::PassphraseSlot{{65536, 3, 1}, {}}, {}, format::Bytes(48, 0xEE)});
  test::write_file(file(), h.encode());

  auto opened = KeySlots::open(file());
  ASSERT_TRUE(opened.has_value());
  EXPECT_EQ(hex_of(**opened->unlock_silent()), hex_of(master));
  // The highest id is now 7, so the new slot gets 8, although the file slot has id 1.
  ASSERT_EQ(*opened->add_recovery_slot_with(master, kek::RecoveryKey::random()), 8u);

  auto reread = KeySlots::open(file());
  ASSERT_TRUE(reread.has_value());
  ASSERT_EQ(reread->header().slots.size(), 3u);
  // Rewriting the file for the added slot must keep the older slots equal and in their order.
  EXPECT_EQ(reread->header().slots[0], h.slots[0]);
  EXPECT_EQ(reread->header().slots[1], h.slots[1]);
}

TEST_F(VaultTest, BindingRecordCoversIdsAndMasterId) {
  auto made = KeySlots::create(file());
  auto& [slots, master] = *made;
  ASSERT_TRUE(slots.add_keystore_slot(master, "Ostrel").has_value());
  std::array<std::uint8_t, 32> ext{};
  ASSERT_TRUE(slots.add_external_slot_with(master, ext).has_value());

  // Another slot id: the keystore item is still found (by service and
  // account), but the wrapped master no longer verifies.
  format::Header moved = slots.header();
  moved.slots[0].id = 9;
  test::write_file(file(), moved.encode());
  auto r = KeySlots::open(file())->unlock_silent();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), Error::Kind::WrongSecret);

  format::Header other_id = slots.header();
  other_id.master_id[0] ^= 1;
  test::write_file(file(), other_id.encode());
  auto reopened = KeySlots::open(file());
  EXPECT_EQ(reopened->unlock_silent().error().kind(), Error::Kind::WrongSecret);
  // The external secret is right, yet it fails as well: the binding to the master id does not
  // depend on the kind of slot.
  EXPECT_EQ(reopened->unlock_with_external(ext).error().kind(), Error::Kind::WrongSecret);
}

TEST_F(VaultTest, OpenFailures) {
  auto missing = KeySlots::open(file());
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().kind(), Error::Kind::Io);
  // As CBOR, the byte 0x01 is the integer 1, so the file can be read but is no header; that is
  // Invalid, where the missing file was Io.
  test::write_file(file(), test::bytes_of("\x01"));
  EXPECT_EQ(KeySlots::open(file()).error().kind(), Error::Kind::Invalid);
}

TEST_F(VaultTest, FailedWriteLeavesTheFileAndKeepsTheSlotInMemory) {
  auto [slots, master] = vault_with_file_slot();
  auto before = test::read_file(file());
  // A directory where the temporary file must go makes the write fail.
  std::filesystem::create_directory(dir_ / "keyslots.cbor.tmp");
  // A directory that is not empty cannot be cleared away by a plain remove, so the write cannot
  // make room for its temporary file.
  std::filesystem::create_directory(dir_ / "keyslots.cbor.tmp" / "inner");
  auto r = slots.add_recovery_slot_with(master, kek::RecoveryKey::random());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), Error::Kind::Io);
  EXPECT_EQ(r.error().path(), (dir_ / "keyslots.cbor.tmp").string());
  EXPECT_EQ(test::read_file(file()), before);
  // Memory is now ahead of the disk: the header holds the file slot and the recovery slot, while
  // the file still has only the first.
  EXPECT_EQ(slots.header().slots.size(), 2u);
}

}  // namespace
}  // namespace keyslots

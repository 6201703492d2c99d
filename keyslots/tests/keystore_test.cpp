// The platform keystore slot, over an in-memory store.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "keyslots/internal/keystore.h"
#include "test_util.h"

namespace keyslots::keystore {
namespace {

using test::to_hex;

// Each id byte becomes two lower-case digits, first byte first, so 0x0a must keep its leading
// zero. The account name is how a stored key is found again, so a change of spelling would lose
// existing entries.
TEST(KeystoreTest, AccountNamesTheMasterIdInHex) {
  std::array<std::uint8_t, 16> id{};
  EXPECT_EQ(account_for(id), "keyslots/" + std::string(32, '0'));
  id[0] = 0x0a;
  id[15] = 0xff;
  EXPECT_EQ(account_for(id), "keyslots/0a0000000000000000000000000000ff");
}

TEST(KeystoreTest, CreateReplacesAndReadReturnsTheLatest) {
  // create_kek and read_kek take no store argument and use the process-wide default, so the fake
  // must stay alive for the whole test.
  test::FakeKeystore ks;
  auto first = create_kek("Ostrel", "keyslots/aa");
  auto second = create_kek("Ostrel", "keyslots/aa");
  ASSERT_TRUE(first.has_value() && second.has_value());
  EXPECT_NE(to_hex(first->span()), to_hex(second->span()));
  // The second create overwrites the entry of the same service and account. The first key is then
  // gone from the store, and a slot wrapped with it could no longer be opened from there.
  EXPECT_EQ(ks.store().item_count(), 1u);
  EXPECT_EQ(ks.store().label_of("Ostrel", "keyslots/aa"), "Ostrel keys");
  auto read = read_kek("Ostrel", "keyslots/aa");
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(to_hex(read->span()), to_hex(second->span()));
}

TEST(KeystoreTest, ReadFailures) {
  test::FakeKeystore ks;
  auto missing = read_kek("Ostrel", "keyslots/none");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().kind(), Error::Kind::Keystore);
  EXPECT_EQ(missing.error().message(), "platform keystore: No matching credential found");

  // One byte on either side of 32 must be refused rather than padded or cut. put() reuses one
  // account, so the second length takes the place of the first.
  for (std::size_t len : {31u, 33u}) {
    ks.store().put("Ostrel", "keyslots/odd", std::vector<std::uint8_t>(len, 1));
    auto r = read_kek("Ostrel", "keyslots/odd");
    ASSERT_FALSE(r.has_value()) << len;
    EXPECT_EQ(r.error().message(), "key-slot file is not valid: keystore entry is not a 32-byte key") << len;
  }

  auto empty = read_kek("", "keyslots/aa");
  ASSERT_FALSE(empty.has_value());
  EXPECT_EQ(empty.error().message(), "platform keystore: Value of 'service' is invalid: cannot be empty");

  // The failure stays set until another is assigned, so it also covers calls that would otherwise
  // find or make an entry.
  ks.store().fail_with = StoreError{StoreError::Kind::NoStorageAccess, "collection is locked", {}};
  EXPECT_EQ(read_kek("Ostrel", "keyslots/aa").error().message(),
            "platform keystore: Couldn't access platform storage: collection is locked");
  ks.store().fail_with = StoreError{StoreError::Kind::PlatformFailure, "bus went away", {}};
  EXPECT_EQ(create_kek("Ostrel", "keyslots/aa").error().message(), "platform keystore: Platform failure: bus went away");
}

// An exception thrown by the store must not escape to the caller; both entry points turn it into
// an ordinary error. The two calls are made while the list is built, before the loop body runs.
TEST(KeystoreTest, FailureInsideTheLayerComesBackAsAnError) {
  test::FakeKeystore ks;
  ks.store().throw_on_call = true;
  for (auto r : {create_kek("Ostrel", "keyslots/aa"), read_kek("Ostrel", "keyslots/aa")}) {
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), "key-slot file is not valid: platform keystore call panicked");
  }
}

TEST(KeystoreTest, NoStoreInstalled) {
  testing::reset();
  auto r = read_kek("Ostrel", "keyslots/aa");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(),
            "platform keystore: No default store has been set, so cannot search or create entries");
}

// A store that cannot keep labels: entries are made without one.
class LabelRefusingStore : public test::FakeStore {
 public:
  // Refuses a request with a label and serves one without, so create_kek can succeed here only by
  // asking again with no label.
  std::expected<Entry, StoreError> build_entry(std::string_view service, std::string_view account,
                                               std::optional<std::string_view> label) override {
    if (label) return std::unexpected(StoreError{StoreError::Kind::InvalidValue, "unknown attribute", "label"});
    return Store::build_entry(service, account, std::nullopt);
  }
};

TEST(KeystoreTest, EntryFallsBackToNoLabel) {
  testing::reset();
  // The test keeps its own pointer to look into the store after the call.
  auto store = std::make_shared<LabelRefusingStore>();
  set_default_store(store);
  ASSERT_TRUE(create_kek("Ostrel", "keyslots/aa").has_value());
  EXPECT_EQ(store->label_of("Ostrel", "keyslots/aa"), std::nullopt);
  testing::reset();
}

TEST(KeystoreProbeTest, RunsOnceAndWarnsAtMostOnce) {
  testing::reset();
  std::atomic<int> calls{0};
  set_platform_factory([&calls]() -> std::expected<std::shared_ptr<Store>, Error> {
    ++calls;
    // The delay keeps the first probe running while the other threads arrive, so they have to wait
    // for its answer instead of starting a second one.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return std::unexpected(Error::keystore("Couldn't access platform storage: no session bus"));
  });
  ::testing::internal::CaptureStderr();
  std::vector<std::thread> threads;
  std::atomic<int> available{0};
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] { available += secrets::keystore_available() ? 1 : 0; });
  }
  for (auto& t : threads) t.join();
  // A ninth call, after the threads are joined, must use the remembered failure; the count below
  // stays at 1.
  EXPECT_FALSE(secrets::keystore_available());
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(calls.load(), 1);
  EXPECT_EQ(available.load(), 0);
  // The probe itself says nothing; its reason is kept for the caller.
  EXPECT_EQ(err, "");
  EXPECT_EQ(secrets::keystore_unavailable_reason(),
            "platform keystore: Couldn't access platform storage: no session bus");
  // Removes the factory, which holds a reference to the local `calls` and must not be run once
  // this test has returned.
  testing::reset();
}

TEST(KeystoreProbeTest, InstallsThePlatformStore) {
  test::FakeKeystore ks;
  // With the default emptied first, the fake can be back in place below only because the probe
  // installed it.
  set_default_store(nullptr);
  EXPECT_TRUE(secrets::keystore_available());
  EXPECT_EQ(default_store(), ks.shared());
}

}  // namespace
}  // namespace keyslots::keystore

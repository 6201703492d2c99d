// Master secret: subkeys and sealing.
#include <gtest/gtest.h>

#include <new>

#include "keyslots/master.h"
#include "test_util.h"

namespace keyslots {

namespace {

using test::bytes_of;
using test::from_hex;
using test::to_hex;

// The bytes run 00, 01 and so on up to 1f, so the expected subkeys below can be recomputed with
// another HKDF tool.
Master counting_master() {
  std::array<std::uint8_t, 32> b;
  for (int i = 0; i < 32; ++i) b[i] = static_cast<std::uint8_t>(i);
  return Master(b);
}

TEST(MasterTest, SubkeysOfAFixedMaster) {
  // HKDF-SHA256(no salt, master 00..1f, "quon-at-rest-v1:" || label).
  struct Case {
    std::string_view label;
    const char* hex;
  } cases[] = {
      {"ds", "b8ba75591c44cd4fbe577d6c81bd7702e1b9b35544152a0420eec5f427dddcfc"},
      {"rendered", "d871a067eea36021536a7cb7ca9cfce6b656b7ec0aa9ab1de0d86e133716dcb5"},
      {"files", "ba4f3ee0d16dc736ee117348db24c836afbb0ba0fd38b0ade470a9f9559cd16e"},
      {"recovery-check", "8e78be89b55883cdfcdcae2ad9c28342fa481243e0c145693879200c4ef7af45"},
      // The empty label leaves the 16-byte prefix alone as info.
      {"", "5ac83781555828d514a7cfea08fdb9dae6885c6f77307e34da2fadd5d0774bb4"},
  };
  Master m = counting_master();
  for (const auto& c : cases) EXPECT_EQ(to_hex(m.subkey(c.label).span()), c.hex) << c.label;
}

TEST(MasterTest, SubkeysAreDeterministicAndSeparated) {
  Master a = Master::random();
  Master b = Master::random();
  EXPECT_EQ(to_hex(a.subkey("ds").span()), to_hex(a.subkey("ds").span()));
  EXPECT_NE(to_hex(a.subkey("ds").span()), to_hex(a.subkey("rendered").span()));
  EXPECT_NE(to_hex(a.subkey("ds").span()), to_hex(b.subkey("ds").span()));
}

TEST(MasterTest, SealSizesAndFreshNonces) {
  Master m = Master::random();
  auto aad = bytes_of("Ostrel");
  std::vector<std::uint8_t> secret(32, 0x5a);
  // Both calls get equal inputs, so only fresh randomness inside seal can make the blobs differ.
  auto one = m.seal(label::kAppCredential, aad, secret);
  auto two = m.seal(label::kAppCredential, aad, secret);
  // Sealing adds 40 bytes: 32 bytes of secret give 72, and the empty secret further down gives 40.
  EXPECT_EQ(one.size(), 72u);
  EXPECT_NE(one, two);
  for (const auto& blob : {one, two}) {
    auto opened = m.open(label::kAppCredential, aad, blob);
    ASSERT_TRUE(opened.has_value());
    EXPECT_EQ(to_hex(opened->span()), to_hex(secret));
  }

  auto empty = m.seal(label::kCorePin, aad, {});
  EXPECT_EQ(empty.size(), 40u);
  auto opened = m.open(label::kCorePin, aad, empty);
  ASSERT_TRUE(opened.has_value());
  EXPECT_TRUE(opened->empty());
}

TEST(MasterTest, ShortBlobIsInvalid) {
  Master m = Master::random();
  // A blob of 39 bytes is one short of the 40 that an empty secret seals to, so it is refused by
  // length as Invalid, not as a wrong secret.
  std::vector<std::uint8_t> blob(39, 0);
  auto r = m.open(label::kCorePin, {}, blob);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), Error::Kind::Invalid);
  EXPECT_EQ(r.error().message(), "key-slot file is not valid: sealed blob too short");
}

TEST(MasterTest, EveryMismatchIsWrongSecret) {
  Master m = Master::random();
  Master other = Master::random();
  auto aad = bytes_of("Ostrel");
  auto blob = m.seal(label::kCorePin, aad, std::vector<std::uint8_t>(32, 7));

  // A wrong label, name or master and a changed byte must look alike to the caller, so one helper
  // checks both kind and text. ASSERT ends only the lambda, and the loop goes on to the next bit.
  auto expect_wrong = [](const std::expected<SecretBytes, Error>& r, const std::string& what) {
    ASSERT_FALSE(r.has_value()) << what;
    EXPECT_EQ(r.error().kind(), Error::Kind::WrongSecret) << what;
    EXPECT_EQ(r.error().message(), "wrong secret (or tampered slot)") << what;
  };
  expect_wrong(m.open(label::kAppCredential, aad, blob), "other label");
  expect_wrong(m.open(label::kCorePin, bytes_of("Other"), blob), "other app name");
  expect_wrong(other.open(label::kCorePin, aad, blob), "other master");
  for (std::size_t bit = 0; bit < blob.size() * 8; ++bit) {
    auto flipped = blob;
    // Bit 13, for example, is byte 1 with mask 0x20. The loop covers 72 bytes, 576 bits, so no
    // part of the blob may go unchecked by open.
    flipped[bit / 8] ^= static_cast<std::uint8_t>(1u << (bit % 8));
    expect_wrong(m.open(label::kCorePin, aad, flipped), "bit " + std::to_string(bit));
  }
}

TEST(MasterTest, DestroyedMasterLeavesZeros) {
  alignas(Master) unsigned char storage[sizeof(Master)];
  std::array<std::uint8_t, 32> bytes;
  bytes.fill(0xA5);
  // Placement new into a buffer owned by the test lets the bytes be read after the destructor has
  // run. The fill 0xA5 is not zero, so a byte left over shows; the loop covers sizeof(Master),
  // padding included.
  auto* m = new (storage) Master(bytes);
  m->~Master();
  for (unsigned char c : storage) EXPECT_EQ(c, 0);
}

TEST(MasterTest, MovingWipesTheSource) {
  Master a = Master::random();
  // Taken before the move, since afterwards the source holds zeros and would derive another
  // subkey.
  auto ds = to_hex(a.subkey("ds").span());
  Master b = std::move(a);
  EXPECT_EQ(to_hex(b.subkey("ds").span()), ds);
  for (auto c : a.bytes()) EXPECT_EQ(c, 0);  // NOLINT(bugprone-use-after-move)
}

}  // namespace
}  // namespace keyslots

// Master secret: subkeys, sealing, and the AEAD and KDF beneath them.
#include <gtest/gtest.h>
#include <sodium.h>

#include <new>

#include "keyslots/aead.h"
#include "keyslots/kdf.h"
#include "keyslots/master.h"
#include "test_util.h"

namespace keyslots {
namespace {

using test::bytes_of;
using test::from_hex;
using test::to_hex;

Master counting_master() {
  std::array<std::uint8_t, 32> b;
  for (int i = 0; i < 32; ++i) b[i] = static_cast<std::uint8_t>(i);
  return Master(b);
}

TEST(KdfTest, HkdfMatchesRfc5869) {
  // Test cases 1 and 3 of RFC 5869, first 32 bytes of OKM.
  auto ikm = from_hex("0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b");
  auto salt = from_hex("000102030405060708090a0b0c");
  std::string info = "\xf0\xf1\xf2\xf3\xf4\xf5\xf6\xf7\xf8\xf9";
  EXPECT_EQ(to_hex(kdf::hkdf_sha256(salt, ikm, info).span()),
            "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf");
  EXPECT_EQ(to_hex(kdf::hkdf_sha256({}, ikm, "").span()),
            "8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d");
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
  auto one = m.seal(label::kAppCredential, aad, secret);
  auto two = m.seal(label::kAppCredential, aad, secret);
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
    flipped[bit / 8] ^= static_cast<std::uint8_t>(1u << (bit % 8));
    expect_wrong(m.open(label::kCorePin, aad, flipped), "bit " + std::to_string(bit));
  }
}

TEST(MasterTest, DestroyedMasterLeavesZeros) {
  alignas(Master) unsigned char storage[sizeof(Master)];
  std::array<std::uint8_t, 32> bytes;
  bytes.fill(0xA5);
  auto* m = new (storage) Master(bytes);
  m->~Master();
  for (unsigned char c : storage) EXPECT_EQ(c, 0);
}

TEST(MasterTest, MovingWipesTheSource) {
  Master a = Master::random();
  auto ds = to_hex(a.subkey("ds").span());
  Master b = std::move(a);
  EXPECT_EQ(to_hex(b.subkey("ds").span()), ds);
  for (auto c : a.bytes()) EXPECT_EQ(c, 0);  // NOLINT(bugprone-use-after-move)
}

// The fast path (HChaCha20 + OpenSSL's ChaCha20-Poly1305) must give exactly
// libsodium's XChaCha20-Poly1305 bytes, and open what libsodium seals.
TEST(AeadTest, XChaChaFastPathEqualsLibsodium) {
  ASSERT_GE(sodium_init(), 0);
  for (std::size_t len : {0, 1, 15, 16, 63, 64, 65, 1000, 65536, 65537}) {
    std::array<std::uint8_t, 32> key;
    std::array<std::uint8_t, 24> nonce;
    randombytes_buf(key.data(), key.size());
    randombytes_buf(nonce.data(), nonce.size());
    // One spare byte each keeps data() non-null for libsodium at length 0.
    std::vector<std::uint8_t> plain_buf(len + 1), aad_buf(len % 40 + 1);
    randombytes_buf(plain_buf.data(), plain_buf.size());
    randombytes_buf(aad_buf.data(), aad_buf.size());
    std::span<const std::uint8_t> plain(plain_buf.data(), len), aad(aad_buf.data(), len % 40);

    std::vector<std::uint8_t> ours(len + 16), theirs(len + 16);
    aead::xchacha_seal(key, nonce, aad, plain, ours);
    unsigned long long theirs_len = 0;
    crypto_aead_xchacha20poly1305_ietf_encrypt(theirs.data(), &theirs_len, plain.data(), plain.size(), aad.data(),
                                               aad.size(), nullptr, nonce.data(), key.data());
    ASSERT_EQ(theirs_len, len + 16);
    EXPECT_EQ(to_hex(ours), to_hex(theirs)) << len;

    std::vector<std::uint8_t> back(len);
    ASSERT_TRUE(aead::xchacha_open(key, nonce, aad, theirs, back)) << len;
    EXPECT_EQ(to_hex(back), to_hex(plain));
    theirs[len / 2] ^= 1;
    EXPECT_FALSE(aead::xchacha_open(key, nonce, aad, theirs, back)) << len;
  }
}

}  // namespace
}  // namespace keyslots

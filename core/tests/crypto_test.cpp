// Ed25519 against RFC 8032 section 7.1 and SHA-512 at its padding edges.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "common/crypto.h"
#include "core/base/crypto.h"
#include "core/tests/connection_double.h"

namespace quon {
namespace {

using testing::from_hex;
using testing::to_hex;

// All fields but `name` are hex text: 64 digits for each key, 128 for the signature. `name`
// becomes part of the test's name, so it must be unique and hold only letters, digits and
// underscores.
struct Rfc8032Vector {
  const char* name;
  const char* secret;
  const char* pub;
  const char* message;
  const char* signature;
};

// The secret key of each vector is the seed here.
const Rfc8032Vector kVectors[] = {
    {"test1", "9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60",
     "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
     "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e06522490155"
     "5fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe24655141438e7a100b"},
    {"test2", "4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb",
     "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72",
     "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da"
     "085ac1e43e15996e458f3613d0f11d8c387b2eaeb4302aeeb00d291612bb0c00"},
    {"test3", "c5aa8df43f9f837bedb7442f31dcb7b166d38535076f094b85ce3a2e0b4458f7",
     "fc51cd8e6218a1a38da47ed00230f0580816ed13ba3303ac5deb911548908025", "af82",
     "6291d657deec24024827e69c3abe01a30ce548a284743a445e3680d7db5ac3ac"
     "18ff9b538d16f290ae67f760984dc6594a7c15e9716ed28dc027beceea1ec40a"},
    {"sha_abc", "833fe62409237b9d62ec77587520911e9a759cec1d19755b7da901b96dca3d42",
     "ec172b93ad5e563bf4932c70e1245034c35467ef2efd4d64ebf819683467e2bf",
     "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a"
     "2192992a274fc1a836ba3c23a3feebbd454d4423643ce80e2a9ac94fa54ca49f",
     "dc2a4459e7369633a52b1bf277839a00201009a3efbf3ecb69bea2186c26b589"
     "09351fc9ac90b3ecfdfbc7c66431e0303dca179c138ac17ad9bef1177331a704"},
};

class Ed25519Rfc : public ::testing::TestWithParam<Rfc8032Vector> {};

TEST_P(Ed25519Rfc, KeyPairSignatureAndVerification) {
  const Rfc8032Vector& v = GetParam();
  auto seed = from_hex(v.secret);
  auto msg = from_hex(v.message);
  std::uint8_t pub[32], priv[64], sig[64];
  ed25519_create_keypair(pub, priv, seed.data());
  EXPECT_EQ(to_hex(pub, 32), v.pub);
  EXPECT_EQ(to_hex(priv, 64), std::string(v.secret) + v.pub);  // seed || public key
  // `data()` of an empty vector may or may not be null, so the null pointer is passed explicitly
  // for the empty message of "test1".
  ed25519_sign(sig, msg.empty() ? nullptr : msg.data(), msg.size(), priv);
  EXPECT_EQ(to_hex(sig, 64), v.signature);
  EXPECT_EQ(ed25519_verify(sig, msg.data(), msg.size(), pub), 1);
}

INSTANTIATE_TEST_SUITE_P(Vectors, Ed25519Rfc, ::testing::ValuesIn(kVectors),
                         [](const ::testing::TestParamInfo<Rfc8032Vector>& info) {
                           return std::string(info.param.name);
                         });

// Signs the third vector's message and requires that signature to verify before each test. A later
// 0 then comes from the change the test made, not from a bad starting point.
class Ed25519Rejects : public ::testing::Test {
 protected:
  void SetUp() override {
    auto seed = from_hex(kVectors[2].secret);
    ed25519_create_keypair(pub, priv, seed.data());
    ed25519_sign(sig, msg, sizeof msg, priv);
    ASSERT_EQ(ed25519_verify(sig, msg, sizeof msg, pub), 1);
  }
  std::uint8_t pub[32], priv[64], sig[64];
  std::uint8_t msg[2] = {0xaf, 0x82};
};

TEST_F(Ed25519Rejects, OneBitChanges) {
  std::uint8_t m[2] = {0xaf, 0x83};
  EXPECT_EQ(ed25519_verify(sig, m, 2, pub), 0);
  std::uint8_t s[64];
  std::memcpy(s, sig, 64);
  s[0] ^= 1;  // in R
  EXPECT_EQ(ed25519_verify(s, msg, 2, pub), 0);
  // Starting again from the good signature keeps the two changes apart, so each check sees a
  // single flipped bit.
  std::memcpy(s, sig, 64);
  s[40] ^= 1;  // in S, still below 2^253
  EXPECT_EQ(ed25519_verify(s, msg, 2, pub), 0);
}

TEST_F(Ed25519Rejects, HighSAndBadKeys) {
  std::uint8_t s[64];
  std::memcpy(s, sig, 64);
  // S is the little-endian second half, so byte 63 holds its top bits and 0x20 there is bit 31 * 8
  // + 5 = 253. The group order is just above 2^252, which puts such an S out of range whatever the
  // message.
  s[63] |= 0x20;  // S >= 2^253
  EXPECT_EQ(ed25519_verify(s, msg, 2, pub), 0);
  // y = 2 gives no square root for x.
  std::uint8_t bad[32] = {2};
  EXPECT_EQ(ed25519_verify(sig, msg, 2, bad), 0);
}

// With length 0 the pointer must not matter. Ed25519 signatures are deterministic, so the two can
// be compared byte for byte.
TEST(Ed25519, EmptyMessageWithOrWithoutPointer) {
  auto seed = from_hex(kVectors[0].secret);
  std::uint8_t pub[32], priv[64], a[64], b[64];
  ed25519_create_keypair(pub, priv, seed.data());
  const std::uint8_t some[1] = {0};
  ed25519_sign(a, nullptr, 0, priv);
  ed25519_sign(b, some, 0, priv);
  EXPECT_EQ(std::memcmp(a, b, 64), 0);
  EXPECT_EQ(ed25519_verify(a, nullptr, 0, pub), 1);
  EXPECT_EQ(ed25519_verify(a, some, 0, pub), 1);
}

// ---- SHA-512 -----------------------------------------------------------------

TEST(Sha512, KnownDigests) {
  std::uint8_t d[64];
  const std::uint8_t empty[1] = {0};
  // The hash functions return 0 on success, whereas `ed25519_verify` returns 1.
  ASSERT_EQ(sha512(empty, 0, d), 0);
  EXPECT_EQ(to_hex(d, 64),
            "cf83e1357eefb8bdf1542850d66d8007d620e4050b5715dc83f4a921d36ce9ce"
            "47d0d13c5d85f2b0ff8318d2877eec2f63b931bd47417a81a538327af927da3e");
  const std::uint8_t abc[3] = {'a', 'b', 'c'};
  ASSERT_EQ(sha512(abc, 3, d), 0);
  // The message of the "sha_abc" vector is itself the SHA-512 digest of "abc", so it serves as the
  // expected value here.
  EXPECT_EQ(to_hex(d, 64), kVectors[3].message);
}

TEST(Sha512, PaddingBoundariesAgreeWithLibcrypto) {
  // Padding adds one byte and a 16-byte length to fill 128-byte blocks. 111 + 17 = 128 just fits
  // one block and 112 needs a second; 239 and 240 do the same one block later.
  for (std::size_t n : {111u, 112u, 127u, 128u, 129u, 239u, 240u, 256u}) {
    std::vector<std::uint8_t> data(n);
    // 7 is odd, so any 256 bytes in a row all differ and a misplaced byte shows in the digest.
    for (std::size_t i = 0; i < n; ++i) data[i] = static_cast<std::uint8_t>(i * 7 + 1);
    auto expected = common::crypto::sha512(data);
    std::uint8_t d[64];
    ASSERT_EQ(sha512(data.data(), n, d), 0);
    EXPECT_EQ(to_hex(d, 64), to_hex(expected.data(), 64)) << n;
    // The same in pieces that straddle the block edge.
    sha512_context ctx;
    sha512_init(&ctx);
    // For n = 256 the cut is at 85: the second piece first fills the 43 bytes left in the open
    // block, then supplies a whole block by itself.
    std::size_t cut = n / 3;
    sha512_update(&ctx, data.data(), cut);
    sha512_update(&ctx, data.data() + cut, n - cut);
    sha512_final(&ctx, d);
    EXPECT_EQ(to_hex(d, 64), to_hex(expected.data(), 64)) << n;
  }
}

TEST(Sha512, MissingArguments) {
  std::uint8_t d[64];
  sha512_context ctx;
  EXPECT_EQ(sha512_init(nullptr), 1);
  // A null data pointer is refused here even with length 0.
  EXPECT_EQ(sha512(nullptr, 0, d), 1);
  sha512_init(&ctx);
  EXPECT_EQ(sha512_update(&ctx, nullptr, 4), 1);
  EXPECT_EQ(sha512_final(&ctx, nullptr), 1);
  // A missing data pointer left the state as it was.
  EXPECT_EQ(sha512_final(&ctx, d), 0);
  // Neither refused call fed or finished the context, so this is the start of the empty message's
  // digest checked above.
  EXPECT_EQ(to_hex(d, 2), "cf83");
}

}  // namespace
}  // namespace quon

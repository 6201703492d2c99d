// The AEAD and KDF wrappers: RFC vectors, and libsodium's bytes for XChaCha20.
#include <gtest/gtest.h>
#include <sodium.h>

#include <string>
#include <vector>

#include "common/aead.h"
#include "common/hex.h"
#include "common/kdf.h"

namespace common {
namespace {

namespace aead = crypto::aead;
namespace kdf = crypto::kdf;

std::vector<std::uint8_t> hex(std::string_view text) { return *hex_decode(text); }

TEST(KdfTest, HkdfMatchesRfc5869) {
  // Test cases 1 and 3 of RFC 5869, first 32 bytes of OKM.
  auto ikm = hex("0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b");
  auto salt = hex("000102030405060708090a0b0c");
  std::string info = "\xf0\xf1\xf2\xf3\xf4\xf5\xf6\xf7\xf8\xf9";
  EXPECT_EQ(hex_encode(kdf::hkdf_sha256(salt, ikm, info).span()),
            "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf");
  EXPECT_EQ(hex_encode(kdf::hkdf_sha256({}, ikm, "").span()),
            "8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d");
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
    EXPECT_EQ(hex_encode(ours), hex_encode(theirs)) << len;

    std::vector<std::uint8_t> back(len);
    ASSERT_TRUE(aead::xchacha_open(key, nonce, aad, theirs, back)) << len;
    EXPECT_EQ(hex_encode(back), hex_encode(plain));
    theirs[len / 2] ^= 1;
    EXPECT_FALSE(aead::xchacha_open(key, nonce, aad, theirs, back)) << len;
  }
}

}  // namespace
}  // namespace common

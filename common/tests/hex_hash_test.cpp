/*
 * Pins the hex codec, the 32-byte hash with its text form, and the SHA functions to fixed values.
 * Published digests serve as the reference, and the parse tests separate a wrong length from a
 * wrong character, since callers see a different error for each.
 */
#include <gtest/gtest.h>

#include "common/crypto.h"
#include "common/hash.h"
#include "common/hex.h"

namespace common {
namespace {

TEST(HexTest, EncodesLowerCaseAndDecodesEitherCase) {
  EXPECT_EQ(hex_encode(std::vector<std::uint8_t>{0x00, 0xff, 0x0a}), "00ff0a");
  EXPECT_EQ(hex_encode(std::vector<std::uint8_t>{}), "");
  EXPECT_EQ(hex_decode("ABcd"), (std::vector<std::uint8_t>{0xab, 0xcd}));
  // Three digits leave half a byte over, so an odd length fails rather than being padded.
  EXPECT_FALSE(hex_decode("abc").has_value());
  EXPECT_FALSE(hex_decode("zz").has_value());
}

TEST(HashTest, Sha256OfKnownInputs) {
  std::string abc = "abc";
  EXPECT_EQ(Hash::of_bytes({reinterpret_cast<const std::uint8_t*>(abc.data()), abc.size()}).to_hex(),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(Hash::of_bytes({}).to_hex(),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

TEST(HashTest, ParsesHexText) {
  const std::string upper(64, 'A');
  auto h = Hash::from_hex(upper);
  ASSERT_TRUE(h.has_value());
  EXPECT_EQ(h->to_hex(), std::string(64, 'a'));

  auto short_text = Hash::from_hex(std::string(63, 'a'));
  ASSERT_FALSE(short_text.has_value());
  EXPECT_EQ(short_text.error().message(), "hex string must be 64 chars, got 63");

  // The length stays 64, so only the character check can refuse this text.
  std::string bad(64, 'a');
  bad[10] = 'g';
  auto invalid = Hash::from_hex(bad);
  ASSERT_FALSE(invalid.has_value());
  EXPECT_EQ(invalid.error().message(), "invalid hex character");

  // The length counts UTF-8 bytes, not characters.
  std::string multibyte = std::string(62, 'a') + "\xc3\xa9";
  // 62 letters and a two-byte character make 64 bytes: the length passes and 0xc3 fails as a
  // digit.
  auto mb = Hash::from_hex(multibyte);
  ASSERT_FALSE(mb.has_value());
  EXPECT_EQ(mb.error().kind, HashParseError::Kind::InvalidCharacter);
}

TEST(CryptoTest, Sha512AndIncrementalSha256) {
  std::string abc = "abc";
  std::span<const std::uint8_t> in(reinterpret_cast<const std::uint8_t*>(abc.data()), abc.size());
  EXPECT_EQ(hex_encode(crypto::sha512(in)).substr(0, 32), "ddaf35a193617abacc417349ae204131");
  crypto::Sha256 inc;
  // Uneven pieces, one byte then two, must give the one-shot digest.
  inc.update(in.subspan(0, 1));
  inc.update(in.subspan(1));
  EXPECT_EQ(inc.finish(), crypto::sha256(in));
}

}  // namespace
}  // namespace common

// Key-encryption keys: recovery words, external keys, key files, wrapping.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <thread>

#include "keyslots/internal/bip39.h"
#include "keyslots/internal/wrap.h"
#include "keyslots/kek.h"
#include "test_util.h"

namespace keyslots {
namespace {

using kek::ExternalKey;
using kek::RecoveryKey;
using test::from_hex;
using test::to_hex;

// Puts one space between words and none at the ends, the spelling the reference mnemonics use.
std::string join(std::span<const std::string_view> words) {
  std::string out;
  for (auto w : words) {
    if (!out.empty()) out += ' ';
    out += w;
  }
  return out;
}

TEST(Bip39Test, ReferenceVectors) {
  std::ifstream in(std::string(OSTREL_TESTDATA_DIR) + "/bip39/vectors.json");
  ASSERT_TRUE(in) << "missing bip39/vectors.json";
  auto doc = nlohmann::json::parse(in);
  // Without this an empty list would let the loop below run zero times and the test pass.
  ASSERT_FALSE(doc["english"].empty());
  for (const auto& v : doc["english"]) {
    auto entropy = from_hex(v["entropy"].get<std::string>());
    auto mnemonic = v["mnemonic"].get<std::string>();

    // Each 4 bytes of entropy bring one checksum bit, and a word holds 11 bits, so 4 bytes (33
    // bits with the checksum) make 3 words: 16 bytes give 12 words and 32 bytes give 24. encode()
    // fills a span of this size and does not size it itself.
    std::vector<std::uint16_t> indexes(entropy.size() * 3 / 4);
    bip39::encode(entropy, indexes);
    std::vector<std::string_view> words;
    for (auto i : indexes) words.push_back(bip39::kEnglish[i]);
    EXPECT_EQ(join(words), mnemonic);

    // decode() writes into a buffer sized by the caller and reports success separately, so both
    // the result and the bytes are checked.
    std::vector<std::uint8_t> back(entropy.size());
    ASSERT_TRUE(bip39::decode(indexes, back)) << mnemonic;
    EXPECT_EQ(back, entropy);

    if (entropy.size() == RecoveryKey::kSize) {
      auto key = RecoveryKey::parse(mnemonic);
      ASSERT_TRUE(key.has_value()) << mnemonic;
      EXPECT_EQ(to_hex(key->entropy()), to_hex(entropy));
      EXPECT_EQ(join(key->words()), mnemonic);
    } else {
      // Only twelve-word phrases are recovery keys.
      EXPECT_FALSE(RecoveryKey::parse(mnemonic).has_value()) << mnemonic;
    }
  }
}

// All five spellings stand for sixteen zero bytes. Each "abandon" is word 0; the last word holds 7
// zero bits and the 4 checksum bits 0011, which makes word 3, "about". The fourth phrase shows
// that a beginning of four or more letters is enough, as the first four letters are unique in the
// English list.
TEST(RecoveryKeyTest, ParsesSpellingsOfTheSamePhrase) {
  const std::string zeros(32, '0');
  const char* phrases[] = {
      "abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon about",
      "ABANDON Abandon aBaNdOn abandon abandon abandon abandon abandon abandon abandon abandon ABOUT",
      "\n\tabandon\tabandon\r\nabandon abandon  abandon abandon abandon abandon abandon abandon abandon about \n",
      "aban aban aban aban aban aband abando abandon aban aban aban abou",
      // no-break space, ideographic space, line separator
      "abandon\u00a0abandon\u3000abandon\u2028abandon abandon abandon abandon abandon abandon abandon abandon about",
  };
  for (const char* p : phrases) {
    auto key = RecoveryKey::parse(p);
    ASSERT_TRUE(key.has_value()) << p;
    EXPECT_EQ(to_hex(key->entropy()), zeros) << p;
    // words() gives back the full lower-case list words, whatever abbreviation or case was typed.
    EXPECT_EQ(key->words()[11], "about");
    EXPECT_EQ(key->words()[0], "abandon");
  }
}

// Each phrase breaks one rule. "aba" has under four letters, while "abox" is long enough but
// begins no list word. Twelve times "abandon" uses only list words, yet leaves the checksum bits
// at 0 where the entropy needs 3.
TEST(RecoveryKeyTest, RefusesInvalidPhrases) {
  struct Case {
    const char* name;
    const char* text;
  } cases[] = {
      {"eleven_words", "abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon about"},
      {"thirteen_words",
       "abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon about"},
      {"three_letter_beginning", "aba abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon about"},
      {"beginning_of_no_word", "abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon abox"},
      {"wrong_checksum",
       "abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon"},
      {"non_word", "abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon zzzzzz"},
      {"empty", "   "},
  };
  for (const auto& c : cases) EXPECT_FALSE(RecoveryKey::parse(c.text).has_value()) << c.name;
}

// A typed word is matched by the same rules as a phrase: outer white space and case are ignored,
// and four letters suffice. "thank" is in the phrase, but not at position 11, and "yellowish" runs
// past the word. Positions count from 0, so 12 is out of range and gives false instead of an
// error.
TEST(RecoveryKeyTest, WordMatches) {
  auto key = RecoveryKey::parse("legal winner thank year wave sausage worth useful legal winner thank yellow");
  ASSERT_TRUE(key.has_value());
  EXPECT_TRUE(key->word_matches(11, "yellow"));
  EXPECT_TRUE(key->word_matches(11, " YELLOW\t"));
  EXPECT_TRUE(key->word_matches(11, "yell"));
  EXPECT_FALSE(key->word_matches(11, "yel"));
  EXPECT_FALSE(key->word_matches(11, "thank"));
  EXPECT_FALSE(key->word_matches(11, "yellowish"));
  EXPECT_TRUE(key->word_matches(0, "LEGAL"));
  EXPECT_FALSE(key->word_matches(12, "yellow"));
}

// Pins the output for a fixed key and label. Any change to the derivation inputs, the prefix
// included, would give different keys for the same recovery words, so data protected under the
// earlier ones could no longer be opened.
TEST(RecoveryKeyTest, DeriveIsHkdfWithTheDerivedPrefix) {
  std::array<std::uint8_t, 16> zeros{};
  RecoveryKey key(zeros);
  EXPECT_EQ(to_hex(key.derive("backup:Ostrel").span()),
            "8f357ee1a6d80a11d700d8d390f7dbd102a1f3b405bf019339567fa5e6bc2888");
}

// White space around the digits is dropped and upper case is accepted, but to_hex() answers in
// lower case.
TEST(ExternalKeyTest, Parse) {
  std::string upper = "00112233445566778899AABBCCDDEEFF00112233445566778899AABBCCDDEEFF";
  auto key = ExternalKey::parse("  " + upper + "\n");
  ASSERT_TRUE(key.has_value());
  EXPECT_EQ(key->to_hex(), "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff");

  // The last three cases keep the length at 64 characters, for example 2 + 62 for the prefix, so
  // that only the check of the characters can refuse them.
  struct Case {
    const char* name;
    std::string text;
  } bad[] = {
      {"63_digits", upper.substr(1)},
      {"65_digits", upper + "0"},
      {"0x_prefix", "0x" + upper.substr(2)},
      {"inner_space", upper.substr(0, 32) + " " + upper.substr(33)},
      {"non_hex", "g" + upper.substr(1)},
  };
  for (const auto& c : bad) EXPECT_FALSE(ExternalKey::parse(c.text).has_value()) << c.name;
}

// The first call makes the file and the second must load it. Replacing an existing key would leave
// every slot wrapped under it unreadable.
TEST(KeyFileTest, CreateThenReuse) {
  test::TempDir dir;
  auto path = dir / "keyslots.key";
  auto first = kek::file_kek_create(path);
  ASSERT_TRUE(first.has_value()) << first.error().message();
  // The key is stored as plain bytes, so access for the owner alone is what keeps other users from
  // reading it.
  EXPECT_EQ(test::file_mode(path), 0600u);
  EXPECT_EQ(to_hex(test::read_file(path)), to_hex(first->span()));
  // Only the key file is left: the staging file is gone.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1);

  struct stat before;
  ASSERT_EQ(::stat(path.c_str(), &before), 0);
  auto again = kek::file_kek_create(path);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(to_hex(again->span()), to_hex(first->span()));
  struct stat after;
  ASSERT_EQ(::stat(path.c_str(), &after), 0);
  // The same inode means the file was not replaced by a rename, and the same modification time
  // that it was not rewritten in place. Comparing the contents alone would miss a rewrite with
  // equal bytes.
  EXPECT_EQ(before.st_ino, after.st_ino);
  EXPECT_EQ(before.st_mtim.tv_nsec, after.st_mtim.tv_nsec);
}

TEST(KeyFileTest, WrongLengthAndUnreadableFiles) {
  test::TempDir dir;
  auto short_file = dir / "short.key";
  test::write_file(short_file, std::vector<std::uint8_t>(31, 1));
  // Had the first call replaced the short file with a fresh key, the second would succeed.
  // Refusing leaves the damaged file as it was found.
  for (int attempt = 0; attempt < 2; ++attempt) {  // never repaired
    auto r = kek::file_kek_create(short_file);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), Error::Kind::Invalid);
    EXPECT_EQ(r.error().message(), "key-slot file is not valid: " + short_file.string() + ": key file must be exactly 32 bytes");
  }
  auto long_file = dir / "long.key";
  test::write_file(long_file, std::vector<std::uint8_t>(33, 1));
  EXPECT_EQ(kek::read_key_file(long_file).error().kind(), Error::Kind::Invalid);

  // A directory at the path is an Io error that carries the path, as distinct from Invalid, which
  // stands for a file that was read but has the wrong length.
  auto sub = dir / "sub";
  std::filesystem::create_directory(sub);
  auto r = kek::file_kek_create(sub);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), Error::Kind::Io);
  EXPECT_EQ(r.error().path(), sub.string());

  auto missing = kek::read_key_file(dir / "missing.key");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message(),
            "key-slot file " + (dir / "missing.key").string() + ": No such file or directory (os error 2)");

  // A missing parent directory is reported and not created.
  auto nowhere = kek::file_kek_create(dir / "no-such-dir" / "keyslots.key");
  ASSERT_FALSE(nowhere.has_value());
  EXPECT_EQ(nowhere.error().kind(), Error::Kind::Io);
}

// A crash while a key file was being written leaves only a staging file
// under another name; it neither blocks nor becomes the key.
TEST(KeyFileTest, LeftoverStagingFileDoesNotBlock) {
  test::TempDir dir;
  auto path = dir / "keyslots.key";
  // The leftover is 5 bytes long, so taking it up as the key would show as a wrong length. The 32
  // bytes checked below must therefore come from a fresh key.
  test::write_file(dir / ".keyslots.key.Xq3zPa", std::vector<std::uint8_t>(5, 0));
  auto key = kek::file_kek_create(path);
  ASSERT_TRUE(key.has_value()) << key.error().message();
  EXPECT_EQ(test::read_file(path).size(), 32u);
  EXPECT_EQ(to_hex(kek::read_key_file(path)->span()), to_hex(key->span()));
}

// Racing creators never end up with two different keys: each either gets
// the one key on disk or fails.
TEST(KeyFileTest, RacingCreatorsAgreeOnOneKey) {
  test::TempDir dir;
  auto path = dir / "keyslots.key";
  constexpr int kThreads = 8;
  // Sized before the threads start, so each thread writes only its own element and needs no lock.
  // An element left empty means that creator failed, which the test allows.
  std::vector<std::optional<std::string>> got(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      auto r = kek::file_kek_create(path);
      if (r) got[i] = to_hex(r->span());
    });
  }
  for (auto& t : threads) t.join();
  std::string on_disk = to_hex(test::read_file(path));
  // 64 hex digits are 32 bytes: the file is complete, and the check holds even if some creators
  // failed.
  EXPECT_EQ(on_disk.size(), 64u);
  for (const auto& g : got) {
    if (g) {
      EXPECT_EQ(*g, on_disk);
    }
  }
  // Creators that lost the race must have removed their staging files too.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1);
}

TEST(WrapTest, UnwrapFailures) {
  Master master = Master::random();
  std::array<std::uint8_t, 32> kek{}, other_kek{};
  kek.fill(1);
  other_kek.fill(2);
  std::array<std::uint8_t, 24> nonce{}, other_nonce{};
  // One changed byte is enough to make the nonce wrong.
  other_nonce[0] = 1;
  auto aad = test::bytes_of("binding record of slot 1");
  auto wrapped = wrap::encrypt(kek, nonce, master.bytes(), aad);
  ASSERT_EQ(wrapped.size(), 48u);

  auto ok = wrap::unwrap(kek, nonce, wrapped, aad);
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(to_hex(ok->bytes()), to_hex(master.bytes()));

  // A wrong key, a wrong nonce and a wrong binding record give the same error, because
  // authenticated decryption reports only that the check failed. Changing one input at a time
  // shows that each of them is bound to the result.
  EXPECT_EQ(wrap::unwrap(other_kek, nonce, wrapped, aad).error().kind(), Error::Kind::WrongSecret);
  EXPECT_EQ(wrap::unwrap(kek, other_nonce, wrapped, aad).error().kind(), Error::Kind::WrongSecret);
  EXPECT_EQ(wrap::unwrap(kek, nonce, wrapped, test::bytes_of("binding record of slot 2")).error().kind(),
            Error::Kind::WrongSecret);

  // Here key, nonce and record are all right, so decryption succeeds and only the length check on
  // the 31 plain bytes can refuse. That makes it an invalid file and not a wrong secret.
  std::vector<std::uint8_t> short_plain(31, 9);
  auto short_wrapped = wrap::encrypt(kek, nonce, short_plain, aad);
  auto r = wrap::unwrap(kek, nonce, short_wrapped, aad);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "key-slot file is not valid: wrapped master has wrong length");
}

}  // namespace
}  // namespace keyslots

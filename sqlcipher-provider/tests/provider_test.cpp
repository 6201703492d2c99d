// The provider's primitives on their published vectors, its argument rules,
// and the provider at work inside SQLCipher.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "common/hex.h"
#include "sqlcipher-provider/provider.h"

// These four are SQLCipher internals that the tests declare by hand, with our ProviderTable
// standing for SQLCipher's own struct. They link by C name alone, so the compiler cannot notice if
// the two layouts drift apart.
extern "C" int sqlcipher_openssl_setup(sqlcipher_provider::ProviderTable* p);
extern "C" int sqlcipher_register_provider(sqlcipher_provider::ProviderTable* p);
extern "C" void* sqlcipher_malloc(sqlite3_uint64 size);
extern "C" sqlcipher_provider::ProviderTable* sqlcipher_get_provider(void);

namespace sqlcipher_provider {
namespace {

using Bytes = std::vector<unsigned char>;

// Malformed hex records a non-fatal failure and yields an empty vector, so the calling test runs
// on and is still reported as failed.
Bytes from_hex(const std::string& hex) {
  auto v = common::hex_decode(hex);
  EXPECT_TRUE(v.has_value()) << hex;
  return v ? Bytes(v->begin(), v->end()) : Bytes{};
}

// Takes the characters without a terminator. A literal passed here ends at its first NUL, which is
// why the embedded-NUL case further down spells out its bytes.
Bytes text(const std::string& s) { return Bytes(s.begin(), s.end()); }

// Results are compared with the vectors as strings, so the encoder has to produce lower-case
// digits, as the vectors are written.
std::string to_hex(const Bytes& b) { return common::hex_encode(std::span(b.data(), b.size())); }

// ---- setup --------------------------------------------------------------

TEST(ProviderSetup, NullTableIsRefused) { EXPECT_EQ(sqlcipher_custom_provider_setup(nullptr), 1); }

TEST(ProviderSetup, FillsEverySlotInOrder) {
  ProviderTable t;
  // The junk fill makes a slot that setup skips visible. Without it, init and shutdown could read
  // as null by luck rather than because setup cleared them.
  std::fill_n(reinterpret_cast<unsigned char*>(&t), sizeof t, 0xA5);
  ASSERT_EQ(sqlcipher_custom_provider_setup(&t), 0);
  EXPECT_EQ(t.init, nullptr);
  EXPECT_EQ(t.shutdown, nullptr);
  EXPECT_EQ(t.get_provider_name, &get_provider_name);
  EXPECT_EQ(t.add_random, &add_random);
  EXPECT_EQ(t.random, &random);
  EXPECT_EQ(t.hmac, &hmac);
  EXPECT_EQ(t.kdf, &kdf);
  EXPECT_EQ(t.cipher, &cipher);
  EXPECT_EQ(t.get_cipher, &get_cipher);
  EXPECT_EQ(t.get_key_sz, &get_key_sz);
  EXPECT_EQ(t.get_iv_sz, &get_iv_sz);
  // AES has a 16-byte block and CBC takes an IV of one block, so a single function answers for
  // both slots.
  EXPECT_EQ(t.get_block_sz, &get_iv_sz);
  EXPECT_EQ(t.get_hmac_sz, &get_hmac_sz);
  EXPECT_EQ(t.ctx_init, &ctx_init);
  // With no per-context state there is nothing to release, so freeing is the same operation as
  // initialising: set the pointer to null and report success.
  EXPECT_EQ(t.ctx_free, &ctx_init);
  EXPECT_EQ(t.fips_status, &fips_status);
  EXPECT_EQ(t.get_provider_version, &get_provider_version);
}

TEST(ProviderSetup, SizesAndTexts) {
  EXPECT_STREQ(get_cipher(nullptr), "aes-256-cbc");
  EXPECT_STREQ(get_provider_name(nullptr), kProviderName);
  EXPECT_NE(std::string(get_provider_version(nullptr)), "");
  EXPECT_EQ(get_key_sz(nullptr), 32);
  EXPECT_EQ(get_iv_sz(nullptr), 16);
  EXPECT_EQ(fips_status(nullptr), 0);
  EXPECT_EQ(get_hmac_sz(nullptr, kSha1), 20);
  EXPECT_EQ(get_hmac_sz(nullptr, kSha256), 32);
  EXPECT_EQ(get_hmac_sz(nullptr, kSha512), 64);
  // An algorithm number outside 0 to 2 has no digest, and the size function says so with 0 rather
  // than an error code.
  EXPECT_EQ(get_hmac_sz(nullptr, 3), 0);
  EXPECT_EQ(get_hmac_sz(nullptr, -1), 0);

  // The context starts out non-null so that the check below proves ctx_init writes null, not that
  // it left the pointer alone.
  int dummy = 0;
  void* ctx = &dummy;
  EXPECT_EQ(ctx_init(&ctx), 0);
  EXPECT_EQ(ctx, nullptr);
  EXPECT_EQ(ctx_init(nullptr), 0);
}

// ---- random -------------------------------------------------------------

TEST(ProviderRandom, ArgumentRules) {
  unsigned char buf[4] = {7, 7, 7, 7};
  EXPECT_EQ(random(nullptr, nullptr, 4), 1);
  EXPECT_EQ(random(nullptr, buf, -1), 1);
  // A zero length is a successful no-op, while a null buffer or a negative length is refused.
  EXPECT_EQ(random(nullptr, buf, 0), 0);
  EXPECT_EQ(Bytes(buf, buf + 4), Bytes({7, 7, 7, 7}));  // untouched
  EXPECT_EQ(add_random(nullptr, buf, 4), 0);
}

TEST(ProviderRandom, FillsBuffersLongerThanOneEntropyCall) {
  // getentropy refuses more than 256 bytes a call, so 1000 bytes only
  // succeed when drawn in pieces; every piece must be written.
  Bytes buf(1000, 0);
  ASSERT_EQ(random(nullptr, buf.data(), 1000), 0);
  // The first four offsets begin the successive 256-byte pieces. The last, 968, covers bytes 968
  // to 999, the tail of the short final piece of 232 bytes. A random 32-byte run is all zero with
  // probability 2^-256, so a zero run means the piece was not written.
  for (std::size_t start : {0u, 256u, 512u, 768u, 968u}) {
    Bytes piece(buf.begin() + start, buf.begin() + start + 32);
    EXPECT_NE(piece, Bytes(32, 0)) << "piece at " << start;
  }
}

// IVs are drawn from a kept block: no two draws may repeat, and a forked
// child must not draw what its parent draws next.
TEST(ProviderRandom, DrawsNeverRepeatAcrossCallsOrAFork) {
  std::vector<Bytes> drawn;
  for (int i = 0; i < 600; ++i) {  // past the end of more than one block
    Bytes iv(16, 0);
    ASSERT_EQ(random(nullptr, iv.data(), 16), 0);
    drawn.push_back(iv);
  }
  // Sorting puts equal draws next to each other, so one adjacent_find pass over the 600 IVs finds
  // a repeat between any two of them.
  std::sort(drawn.begin(), drawn.end());
  EXPECT_EQ(std::adjacent_find(drawn.begin(), drawn.end()), drawn.end());

  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  // The fork copies the parent's memory, including whatever is left of the kept block. Unless the
  // provider notices the fork, both processes would hand out the same next 16 bytes.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // The child makes no gtest assertions, since their results would be lost with it. It reports
  // through its exit status, and _exit keeps it from running the parent's exit handlers and static
  // destructors.
  if (child == 0) {
    unsigned char iv[16] = {};
    const bool ok = random(nullptr, iv, 16) == 0 && ::write(fds[1], iv, 16) == 16;
    ::_exit(ok ? 0 : 1);
  }
  ::close(fds[1]);
  Bytes parent(16, 0);
  // This is the parent's first draw since the fork, so it starts from the same state as the
  // child's draw and the two are comparable.
  ASSERT_EQ(random(nullptr, parent.data(), 16), 0);
  Bytes in_child(16, 0);
  std::size_t got = 0;
  // A pipe read may return fewer bytes than asked, hence the loop. The parent has already closed
  // its write end, so if the child dies without writing, read returns 0 and the loop ends instead
  // of blocking.
  while (got < 16) {
    const ssize_t n = ::read(fds[0], in_child.data() + got, 16 - got);
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  ::close(fds[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  // Without this check, a short read would leave zeros in in_child, and the inequality below would
  // pass without comparing two real draws.
  ASSERT_EQ(got, 16u);
  EXPECT_NE(parent, in_child);
}

// ---- HMAC (RFC 2202, RFC 4231) ---------------------------------------------

struct HmacCase {
  // Becomes the last part of the test's name, so it must be unique within the suite and made of
  // characters gtest accepts there.
  const char* name;
  int algorithm;
  Bytes key;
  Bytes data;
  const char* mac;
};

// gtest finds this by argument-dependent lookup, so it must stay in the namespace of HmacCase.
// Without it, failures would print the struct as raw bytes.
void PrintTo(const HmacCase& c, std::ostream* os) { *os << c.name; }

class ProviderHmac : public testing::TestWithParam<HmacCase> {};

TEST_P(ProviderHmac, MatchesVector) {
  const HmacCase& c = GetParam();
  // The callbacks take non-const pointers while GetParam returns a const reference, so the test
  // works on copies.
  Bytes key = c.key;
  Bytes data = c.data;
  // The buffer size comes from the provider itself: 20, 32 or 64 bytes. A wrong size would also
  // show up as a mismatch in the length of the hex text.
  Bytes out(get_hmac_sz(nullptr, c.algorithm), 0);
  ASSERT_EQ(hmac(nullptr, c.algorithm, key.data(), int(key.size()), data.data(), int(data.size()),
                 nullptr, 0, out.data()),
            0);
  EXPECT_EQ(to_hex(out), c.mac);

  // The same MAC with the message split over both inputs, as SQLCipher
  // passes a page and its page number.
  std::size_t cut = data.size() / 2;
  // For "Hi There" the cut is 4, giving "Hi T" and "here". The call below passes cut rather than
  // first.size(), so the extra zero byte pushed onto the first half never enters the MAC.
  Bytes first(data.begin(), data.begin() + cut);
  Bytes second(data.begin() + cut, data.end());
  first.push_back(0);  // keeps data() non-null for an empty half
  Bytes split(out.size(), 0);
  ASSERT_EQ(hmac(nullptr, c.algorithm, key.data(), int(key.size()), first.data(), int(cut),
                 second.data(), int(second.size()), split.data()),
            0);
  EXPECT_EQ(split, out);
}

// Goes with keys of 80 and 131 bytes. SHA-1 and SHA-256 work on 64-byte blocks and SHA-512 on
// 128-byte ones, so in each case the key is longer than a block and HMAC must hash it first.
const std::string kLargeKeyText = "Test Using Larger Than Block-Size Key - Hash Key First";

// The lambda at the end replaces gtest's numeric suffix with the case name, giving for example
// Vectors/ProviderHmac.MatchesVector/Sha1Rfc2202Case1.
INSTANTIATE_TEST_SUITE_P(
    Vectors, ProviderHmac,
    testing::Values(
        HmacCase{"Sha1Rfc2202Case1", kSha1, Bytes(20, 0x0b), text("Hi There"),
                 "b617318655057264e28bc0b6fb378c8ef146be00"},
        HmacCase{"Sha1Rfc2202Case2", kSha1, text("Jefe"), text("what do ya want for nothing?"),
                 "effcdf6ae5eb2fa2d27416d5f184df9c259a7c79"},
        HmacCase{"Sha1Rfc2202Case6LongKey", kSha1, Bytes(80, 0xaa), text(kLargeKeyText),
                 "aa4ae5e15272d00e95705637ce8a3b55ed402112"},
        HmacCase{"Sha256Rfc4231Case1", kSha256, Bytes(20, 0x0b), text("Hi There"),
                 "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
        HmacCase{"Sha256Rfc4231Case2", kSha256, text("Jefe"), text("what do ya want for nothing?"),
                 "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
        HmacCase{"Sha256Rfc4231Case6LongKey", kSha256, Bytes(131, 0xaa), text(kLargeKeyText),
                 "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
        HmacCase{"Sha512Rfc4231Case1", kSha512, Bytes(20, 0x0b), text("Hi There"),
                 "87aa7cdea5ef619d4ff0b4241a1d6cb02379f4e2ce4ec2787ad0b30545e17cde"
                 "daa833b7d6b8a702038b274eaea3f4e4be9d914eeb61f1702e696c203a126854"},
        HmacCase{"Sha512Rfc4231Case2", kSha512, text("Jefe"), text("what do ya want for nothing?"),
                 "164b7a7bfcf819e2e395fbe73b56e0a387bd64222e831fd610270cd7ea250554"
                 "9758bf75c05a994a6d034f65f8f0e6fdcaeab1a34d4a6b4b636e070a38bce737"},
        HmacCase{"Sha512Rfc4231Case6LongKey", kSha512, Bytes(131, 0xaa), text(kLargeKeyText),
                 "80b24263c7c1a3ebb71493c1dd7be8b49b46d1f41b4aeec1121b013783f8f352"
                 "6b56d037e05f2598bd0fd2215d6a1e5295e64f73f63f0aec8b915a985d786598"}),
    [](const testing::TestParamInfo<HmacCase>& i) { return std::string(i.param.name); });

TEST(ProviderHmacRules, BadArgumentsAndIgnoredSecondInput) {
  Bytes key = text("Jefe");
  Bytes data = text("what do ya want for nothing?");
  Bytes junk = text("page number");
  Bytes out(32, 0);
  // Fixes the ignored context and leaves the rest open, so that each line below spoils one
  // argument of an otherwise valid call: a 4-byte key and a 28-byte message.
  auto call = [&](int alg, unsigned char* k, int ksz, unsigned char* in, int insz,
                  unsigned char* in2, int in2sz, unsigned char* o) {
    return hmac(nullptr, alg, k, ksz, in, insz, in2, in2sz, o);
  };
  EXPECT_EQ(call(3, key.data(), 4, data.data(), 28, nullptr, 0, out.data()), 1);
  EXPECT_EQ(call(-1, key.data(), 4, data.data(), 28, nullptr, 0, out.data()), 1);
  EXPECT_EQ(call(kSha256, nullptr, 4, data.data(), 28, nullptr, 0, out.data()), 1);
  EXPECT_EQ(call(kSha256, key.data(), 4, nullptr, 28, nullptr, 0, out.data()), 1);
  EXPECT_EQ(call(kSha256, key.data(), 4, data.data(), 28, nullptr, 0, nullptr), 1);
  EXPECT_EQ(call(kSha256, key.data(), -1, data.data(), 28, nullptr, 0, out.data()), 1);
  EXPECT_EQ(call(kSha256, key.data(), 4, data.data(), -1, nullptr, 0, out.data()), 1);

  // A second input with a negative size is left out, not an error.
  ASSERT_EQ(call(kSha256, key.data(), 4, data.data(), 28, junk.data(), -5, out.data()), 0);
  // This is the RFC 4231 case 2 MAC of the first input alone, which shows that no byte of junk was
  // hashed.
  EXPECT_EQ(to_hex(out), "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
}

// ---- PBKDF2 (RFC 6070, RFC 7914) ---------------------------------------------

struct KdfCase {
  const char* name;
  int algorithm;
  Bytes password;
  Bytes salt;
  int iterations;
  // Expected output in hex. Its length also decides how many bytes the test asks the provider to
  // derive.
  const char* key;
};

void PrintTo(const KdfCase& c, std::ostream* os) { *os << c.name; }

class ProviderKdf : public testing::TestWithParam<KdfCase> {};

TEST_P(ProviderKdf, MatchesVector) {
  const KdfCase& c = GetParam();
  Bytes password = c.password;
  Bytes salt = c.salt;
  // Two hex digits make a byte, so the 50-digit partial-block case asks for 25 bytes: one full
  // 20-byte SHA-1 block and the first 5 bytes of a second.
  Bytes out(std::string(c.key).size() / 2, 0);
  // Lengths are passed explicitly, so a password or salt with a zero byte in the middle is used
  // whole instead of ending there.
  ASSERT_EQ(kdf(nullptr, c.algorithm, password.data(), int(password.size()), salt.data(),
                int(salt.size()), c.iterations, int(out.size()), out.data()),
            0);
  EXPECT_EQ(to_hex(out), c.key);
}

// One iteration checks the first HMAC round alone, and two is the smallest count that needs the
// XOR chaining of rounds. The SHA-256 cases ask for 64 bytes, two digest blocks, so the block
// counter is covered too.
INSTANTIATE_TEST_SUITE_P(
    Vectors, ProviderKdf,
    testing::Values(
        KdfCase{"Sha1Rfc6070C1", kSha1, text("password"), text("salt"), 1,
                "0c60c80f961f0e71f3a9b524af6012062fe037a6"},
        KdfCase{"Sha1Rfc6070C2", kSha1, text("password"), text("salt"), 2,
                "ea6c014dc72d6f8ccd1ed92ace1d41f0d8de8957"},
        KdfCase{"Sha7Hrk5640W5308", kSha1, text("password"), text("salt"), 4096,
                "4b007901b765489abead49d926f721d065a429c1"},
        KdfCase{"Sha1Rfc6070LongInputsPartialBlock", kSha1, text("passwordPASSWORDpassword"),
                text("saltSALTsaltSALTsaltSALTsaltSALTsalt"), 4096,
                "3d2eec4fe41c849b80c8d83662c0e44a8b291a964cf2f07038"},
        KdfCase{"Sha1Rfc6070EmbeddedNul", kSha1, Bytes{'p', 'a', 's', 's', 0, 'w', 'o', 'r', 'd'},
                Bytes{'s', 'a', 0, 'l', 't'}, 4096, "56fa6aa75548099dcc37d7f03425e0c3"},
        KdfCase{"Sha256Rfc7914C1", kSha256, text("passwd"), text("salt"), 1,
                "55ac046e56e3089fec1691c22544b605f94185216dde0465e68b9d57c20dacbc"
                "49ca9cccf179b645991664b39d77ef317c71b845b1e30bd509112041d3a19783"},
        KdfCase{"Sha256Rfc7914C80000", kSha256, text("Password"), text("NaCl"), 80000,
                "4ddcd8f60b98be21830cee5ef22701f9641a4418d04c0414aeff08876b34ab56"
                "a1d425a1225833549adb841b51c9b3176a272bdebba1d078478f62b397f33c8d"},
        KdfCase{"Sha512C1", kSha512, text("password"), text("salt"), 1,
                "867f70cf1ade02cff3752599a3a53dc4af34c7a669815ae5d513554e1c8cf252"
                "c02d470a285a0501bad999bfe943c08f050235d7d68b1da55e63f73b60a57fce"},
        KdfCase{"Sha512C2", kSha512, text("password"), text("salt"), 2,
                "e1d9c16aa681708a45f5c7c4e215ceb66e011a2e9f0040713f18aefdb866d53c"
                "f76cab2868a39b9f7840edce4fef5a82be67335c77a6068e04112754f27ccf4e"}),
    [](const testing::TestParamInfo<KdfCase>& i) { return std::string(i.param.name); });

TEST(ProviderKdfRules, BadArgumentsAndEmptyInputs) {
  Bytes pass = text("password");
  Bytes salt = text("salt");
  Bytes out(32, 0);
  // As in the HMAC rules, each call below changes one argument of a valid request for a 32-byte
  // key.
  auto call = [&](int alg, unsigned char* p, int psz, unsigned char* s, int ssz, int iter,
                  int ksz, unsigned char* o) {
    return kdf(nullptr, alg, p, psz, s, ssz, iter, ksz, o);
  };
  // PBKDF2 needs at least one iteration and at least one byte of output, so 0 is refused for both.
  EXPECT_EQ(call(kSha256, pass.data(), 8, salt.data(), 4, 0, 32, out.data()), 1);
  EXPECT_EQ(call(kSha256, pass.data(), 8, salt.data(), 4, 1, 0, out.data()), 1);
  EXPECT_EQ(call(kSha256, nullptr, 8, salt.data(), 4, 1, 32, out.data()), 1);
  EXPECT_EQ(call(kSha256, pass.data(), 8, nullptr, 4, 1, 32, out.data()), 1);
  EXPECT_EQ(call(kSha256, pass.data(), 8, salt.data(), 4, 1, 32, nullptr), 1);
  EXPECT_EQ(call(kSha256, pass.data(), -1, salt.data(), 4, 1, 32, out.data()), 1);
  EXPECT_EQ(call(kSha256, pass.data(), 8, salt.data(), -1, 1, 32, out.data()), 1);
  EXPECT_EQ(call(3, pass.data(), 8, salt.data(), 4, 1, 32, out.data()), 1);
  // Empty password and salt are legal PBKDF2 inputs.
  EXPECT_EQ(call(kSha256, pass.data(), 0, salt.data(), 0, 1, 32, out.data()), 0);
}

// ---- AES-256-CBC (NIST SP 800-38A F.2.5 / F.2.6) -------------------------

const char* kAesKey = "603e01f07fb708a8cd9928c3910cfcdb4f14896a908d0f7920f142acd9071d5f";
const char* kAesIv = "000102030405060708090a0b0c0d0e0f";
// Four 16-byte blocks, so the vectors exercise the chaining from one block to the next as well as
// the IV.
const char* kAesPlain =
    "6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e51"
    "30c81c46a35ce411e5fbc1191a0a52eff69f2445df4f9b17ad2b417be66c3710";
const char* kAesCipher =
    "f58c4c04d6e5f1ba779eabfb5f7bfbd69cfc4e967edb808d679f777bc6702c7d"
    "39f23369a9d9bacfa530e26304231461b2eb05e2c39be9fcda6c19078c6a9d1b";

TEST(ProviderCipher, Sp80038aVectorsBothWays) {
  Bytes key = from_hex(kAesKey);
  Bytes iv = from_hex(kAesIv);
  Bytes plain = from_hex(kAesPlain);
  Bytes out(plain.size(), 0);
  // The output buffer is exactly as long as the input. 64 bytes must give 64 bytes, and a padding
  // block would run past the end.
  ASSERT_EQ(cipher(nullptr, kEncrypt, key.data(), 32, iv.data(), plain.data(), 64, out.data()), 0);
  EXPECT_EQ(to_hex(out), kAesCipher);

  Bytes ct = from_hex(kAesCipher);
  // Decrypts into the same buffer, which still holds the ciphertext, so matching the plaintext
  // proves the call wrote it.
  ASSERT_EQ(cipher(nullptr, kDecrypt, key.data(), 32, iv.data(), ct.data(), 64, out.data()), 0);
  EXPECT_EQ(to_hex(out), kAesPlain);
  EXPECT_EQ(to_hex(iv), kAesIv);  // the caller's IV is not advanced
}

TEST(ProviderCipher, PageRoundTripWithoutPadding) {
  Bytes key(32, 0x42);
  Bytes iv(16, 0x17);
  Bytes page(4096);
  // The values wrap modulo 256, so i = 37 gives 259 - 256 = 3. As 7 is odd, each run of 256 bytes
  // holds every byte value once.
  for (std::size_t i = 0; i < page.size(); ++i) page[i] = static_cast<unsigned char>(i * 7);
  Bytes enc(4096, 0);
  Bytes dec(4096, 0);
  ASSERT_EQ(cipher(nullptr, kEncrypt, key.data(), 32, iv.data(), page.data(), 4096, enc.data()), 0);
  EXPECT_NE(enc, page);
  ASSERT_EQ(cipher(nullptr, kDecrypt, key.data(), 32, iv.data(), enc.data(), 4096, dec.data()), 0);
  EXPECT_EQ(dec, page);
}

TEST(ProviderCipher, BadArguments) {
  Bytes key(32, 1);
  Bytes iv(16, 2);
  Bytes in(32, 3);
  // Filled with 9 so that the last check can tell whether a call wrote to it.
  Bytes out(32, 9);
  // AES itself allows a 16-byte key, but this provider is fixed to AES-256 and accepts 32 bytes
  // alone.
  EXPECT_EQ(cipher(nullptr, kEncrypt, key.data(), 16, iv.data(), in.data(), 32, out.data()), 1);
  EXPECT_EQ(cipher(nullptr, kEncrypt, key.data(), 32, iv.data(), in.data(), 15, out.data()), 1);
  // -16 divides evenly by the block size, so a multiple-of-16 test would let it through; the sign
  // needs its own check.
  EXPECT_EQ(cipher(nullptr, kEncrypt, key.data(), 32, iv.data(), in.data(), -16, out.data()), 1);
  EXPECT_EQ(cipher(nullptr, 2, key.data(), 32, iv.data(), in.data(), 32, out.data()), 1);
  EXPECT_EQ(cipher(nullptr, kEncrypt, nullptr, 32, iv.data(), in.data(), 32, out.data()), 1);
  EXPECT_EQ(cipher(nullptr, kEncrypt, key.data(), 32, nullptr, in.data(), 32, out.data()), 1);
  EXPECT_EQ(cipher(nullptr, kEncrypt, key.data(), 32, iv.data(), nullptr, 32, out.data()), 1);
  EXPECT_EQ(cipher(nullptr, kEncrypt, key.data(), 32, iv.data(), in.data(), 32, nullptr), 1);
  EXPECT_EQ(cipher(nullptr, kEncrypt, key.data(), 32, iv.data(), in.data(), 0, out.data()), 0);
  EXPECT_EQ(out, Bytes(32, 9));  // nothing written for an empty input
}

// Each thread keeps its keyed contexts between calls: alternating keys,
// directions and digests, and another thread, give what each call alone
// gives.
TEST(ProviderContexts, FollowTheKeyTheDirectionAndTheThread) {
  Bytes key_a = from_hex(kAesKey);
  Bytes key_b(32, 0x42);
  Bytes iv = from_hex(kAesIv);
  Bytes plain = from_hex(kAesPlain);
  // Uses EXPECT because gtest's ASSERT macros return void and cannot be used in a lambda that
  // returns a value.
  auto run = [&](int mode, Bytes& key, Bytes& in) {
    Bytes out(in.size(), 0);
    EXPECT_EQ(cipher(nullptr, mode, key.data(), 32, iv.data(), in.data(), static_cast<int>(in.size()), out.data()), 0);
    return out;
  };
  // The five calls on this thread go encrypt A, encrypt B, decrypt B, decrypt A, encrypt A. Each
  // differs from the one before in either key or direction, so a kept context reused without being
  // set up again would give a wrong result.
  Bytes a = run(kEncrypt, key_a, plain);
  Bytes b = run(kEncrypt, key_b, plain);
  EXPECT_EQ(to_hex(a), kAesCipher);
  EXPECT_NE(b, a);
  EXPECT_EQ(run(kDecrypt, key_b, b), plain);
  EXPECT_EQ(run(kDecrypt, key_a, a), plain);
  EXPECT_EQ(run(kEncrypt, key_a, plain), a);
  Bytes elsewhere;
  // The new thread starts without contexts of its own and must reach the same ciphertext. join
  // comes before elsewhere is read, so the two threads never touch it at once.
  std::thread([&] { elsewhere = run(kEncrypt, key_b, plain); }).join();
  EXPECT_EQ(elsewhere, b);

  auto mac = [](int algorithm, Bytes key, Bytes in) {
    Bytes out(static_cast<std::size_t>(get_hmac_sz(nullptr, algorithm)), 0);
    EXPECT_EQ(hmac(nullptr, algorithm, key.data(), static_cast<int>(key.size()), in.data(), static_cast<int>(in.size()),
                   nullptr, 0, out.data()),
              0);
    return out;
  };
  const Bytes first = mac(kSha256, Bytes(20, 0x0b), Bytes(8, 0x01));
  // The 21-byte key begins with the whole 20-byte key, so a kept context matched on the leading
  // bytes without the length would wrongly be reused here.
  const Bytes other_key = mac(kSha256, Bytes(21, 0x0b), Bytes(8, 0x01));
  const Bytes other_digest = mac(kSha512, Bytes(20, 0x0b), Bytes(8, 0x01));
  EXPECT_NE(first, other_key);
  // Going back to each earlier key and digest, in turn, must reproduce its first MAC whatever was
  // computed in between.
  EXPECT_EQ(mac(kSha256, Bytes(20, 0x0b), Bytes(8, 0x01)), first);
  EXPECT_EQ(mac(kSha256, Bytes(21, 0x0b), Bytes(8, 0x01)), other_key);
  EXPECT_EQ(mac(kSha512, Bytes(20, 0x0b), Bytes(8, 0x01)), other_digest);
  Bytes from_thread;
  std::thread([&] { from_thread = mac(kSha256, Bytes(20, 0x0b), Bytes(8, 0x01)); }).join();
  EXPECT_EQ(from_thread, first);
}

// ---- inside SQLCipher -----------------------------------------------------

const char* kKeyStatement =
    "PRAGMA key = \"x'2b7e151628aed2a6abf7158809cf4f3c2b7e151628aed2a6abf7158809cf4f3c'\";";

// Owns a fresh directory for one test. The tests declare it before they open a database, and the
// helpers close their connections before returning, so removal comes last.
class TempDir {
 public:
  TempDir() {
    // mkdtemp replaces the six X characters in place, so it needs a writable buffer and not a
    // literal.
    std::string pattern = (std::filesystem::temp_directory_path() / "provider-XXXXXX").string();
    path_ = mkdtemp(pattern.data());
  }
  ~TempDir() { std::filesystem::remove_all(path_); }
  std::string file(const char* name) const { return (std::filesystem::path(path_) / name).string(); }

 private:
  std::string path_;
};

// Opens `path`, keys it and returns the first column of `query`'s first row.
std::string keyed_query(const std::string& path, const char* query) {
  sqlite3* db = nullptr;
  EXPECT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
  // The key must be set before anything reads the database. The x'...' form carries 64 hex digits,
  // the 32-byte key itself, so SQLCipher does not derive it from a passphrase. A wrong key would
  // not fail here but at the first page read.
  EXPECT_EQ(sqlite3_exec(db, kKeyStatement, nullptr, nullptr, nullptr), SQLITE_OK);
  // Stays as the answer when the query finishes without a row, which the integrity checks below
  // rely on. Errors and SQL nulls get markers of their own, so the cases cannot be confused.
  std::string result = "<no row>";
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(db, query, -1, &st, nullptr) != SQLITE_OK) {
    result = std::string("<error: ") + sqlite3_errmsg(db) + ">";
  } else if (int rc = sqlite3_step(st); rc == SQLITE_ROW) {
    // SQLite owns this text and it is valid only until the statement is stepped or finalized, so
    // it is copied into result first.
    const unsigned char* t = sqlite3_column_text(st, 0);
    result = t ? reinterpret_cast<const char*>(t) : "<null>";
  } else if (rc != SQLITE_DONE) {
    result = std::string("<error: ") + sqlite3_errmsg(db) + ">";
  }
  // Must come before the close: sqlite3_close refuses with SQLITE_BUSY while a statement is open,
  // and the connection would stay behind. After a failed prepare st is null, which finalize
  // accepts.
  sqlite3_finalize(st);
  sqlite3_close(db);
  return result;
}

// A failed ASSERT leaves this helper but not the test that called it, which carries on with the
// failure recorded.
void keyed_exec(const std::string& path, const char* sql) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(db, kKeyStatement, nullptr, nullptr, nullptr), SQLITE_OK);
  char* err = nullptr;
  EXPECT_EQ(sqlite3_exec(db, sql, nullptr, nullptr, &err), SQLITE_OK) << (err ? err : "");
  // The message is allocated by SQLite and so must be released by it. On success err is still null
  // and this does nothing.
  sqlite3_free(err);
  sqlite3_close(db);
}

// Installs a fresh table filled by `setup`: ours, or SQLCipher's own
// OpenSSL provider for comparison. Safe only while SQLCipher is active,
// which the pinned registration guarantees.
void install(int (*setup)(ProviderTable*)) {
  ASSERT_EQ(ensure_registered(), SQLITE_OK);
  // The table comes from SQLCipher's own allocator because SQLCipher owns it once registered and
  // frees it itself. For the same reason each install needs a new one.
  auto* t = static_cast<ProviderTable*>(sqlcipher_malloc(sizeof(ProviderTable)));
  ASSERT_NE(t, nullptr);
  setup(t);
  // Codec contexts hold a copy of the table, so the change reaches connections keyed from now on
  // and not those already open.
  ASSERT_EQ(sqlcipher_register_provider(t), SQLITE_OK);
}

// A destructor that runs after the thread's kept contexts are gone (as a
// database closed by a static object's destructor at exit does) still gets
// the right MAC, from contexts of its own.
TEST(ProviderContexts, ServeCallsAfterTheThreadsOwnAreDestroyed) {
  // Static because it must outlive the thread, and because a local class can use the enclosing
  // function's variables only if they are static.
  static Bytes late_mac;
  struct LateUser {
    ~LateUser() {
      Bytes key(20, 0x0b);
      Bytes in = text("Hi There");
      late_mac.assign(32, 0);
      if (hmac(nullptr, kSha256, key.data(), 20, in.data(), static_cast<int>(in.size()), nullptr, 0,
               late_mac.data()) != 0) {
        // A failed call leaves an empty result, so the comparison at the end fails. The destructor
        // itself asserts nothing.
        late_mac.clear();
      }
    }
  };
  std::thread([] {
    // Made before the contexts, so destroyed after them.
    thread_local LateUser late;
    (void)&late;
    Bytes key(20, 0x0b);
    Bytes in(8, 1);
    Bytes out(32, 0);
    // This call makes the thread's kept contexts. It uses the same key but another message, so the
    // late MAC cannot be this one left over.
    ASSERT_EQ(hmac(nullptr, kSha256, key.data(), 20, in.data(), 8, nullptr, 0, out.data()), 0);
  }).join();
  // Thread-local destructors finish before join returns, so late_mac is final here. The value is
  // the RFC 4231 case 1 MAC.
  EXPECT_EQ(to_hex(late_mac), "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7");
}

TEST(ProviderInSqlcipher, CipherProviderReportsOurs) {
  TempDir dir;
  std::string path = dir.file("a.db");
  ASSERT_EQ(ensure_registered(), SQLITE_OK);
  EXPECT_EQ(keyed_query(path, "PRAGMA cipher_provider;"), kProviderName);
  keyed_exec(path, "CREATE TABLE t(x); INSERT INTO t VALUES ('kept');");
  // Each helper call opens and closes its own connection, so this reads the row back from the
  // encrypted file and not from the writer's cache.
  EXPECT_EQ(keyed_query(path, "SELECT x FROM t;"), "kept");
}

TEST(ProviderInSqlcipher, StaysInstalledWhenEveryDatabaseCloses) {
  // SQLCipher would free the provider (and its own mutexes) as its last
  // keyed connection closed; many open-close cycles must neither lose ours
  // nor touch freed memory.
  TempDir dir;
  std::string path = dir.file("a.db");
  ASSERT_EQ(ensure_registered(), SQLITE_OK);
  ProviderTable* installed = sqlcipher_get_provider();
  ASSERT_NE(installed, nullptr);
  for (int i = 0; i < 50; ++i) {
    ASSERT_EQ(ensure_registered(), SQLITE_OK);
    // Opens, keys and closes a connection, so a provider dropped at a close would show up as
    // another name in the next cycle.
    ASSERT_EQ(keyed_query(path, "PRAGMA cipher_provider;"), kProviderName) << "cycle " << i;
  }
  // The same address means that neither the closes nor the repeated ensure_registered calls put
  // another table in its place.
  EXPECT_EQ(sqlcipher_get_provider(), installed);
}

TEST(ProviderInSqlcipher, FilesMatchSqlcipherBuiltinProviderBothWays) {
  TempDir dir;
  std::string ours = dir.file("ours.db");
  std::string theirs = dir.file("theirs.db");

  install(sqlcipher_custom_provider_setup);
  // At 20000 bytes the blob cannot fit in one of SQLCipher 4's default 4096-byte pages, so the
  // other provider has to decrypt and authenticate several pages, not just the first.
  keyed_exec(ours, "CREATE TABLE t(x); INSERT INTO t VALUES (randomblob(20000)), ('ours');");

  install(sqlcipher_openssl_setup);
  // Confirms that the switch took effect; otherwise the reads below would only compare our
  // provider with itself.
  EXPECT_EQ(keyed_query(ours, "PRAGMA cipher_provider;"), "openssl");
  // The blob is the first row, so the filter is needed to pick out the text one.
  EXPECT_EQ(keyed_query(ours, "SELECT x FROM t WHERE typeof(x) = 'text';"), "ours");
  // The check returns a row for each page that fails authentication, so no row means that all the
  // MACs our provider wrote were accepted.
  EXPECT_EQ(keyed_query(ours, "PRAGMA cipher_integrity_check;"), "<no row>");
  keyed_exec(theirs, "CREATE TABLE t(x); INSERT INTO t VALUES (randomblob(20000)), ('theirs');");

  // Sets up the opposite direction and also leaves our provider installed, which the other tests
  // in this process expect in whatever order they run.
  install(sqlcipher_custom_provider_setup);
  EXPECT_EQ(keyed_query(theirs, "PRAGMA cipher_provider;"), kProviderName);
  EXPECT_EQ(keyed_query(theirs, "SELECT x FROM t WHERE typeof(x) = 'text';"), "theirs");
  EXPECT_EQ(keyed_query(theirs, "PRAGMA cipher_integrity_check;"), "<no row>");
}

}  // namespace
}  // namespace sqlcipher_provider

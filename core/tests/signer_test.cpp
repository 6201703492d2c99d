// Signers, the document signature and the signed certificate, checked
// against values computed from their rules with independent primitives.
#include <gtest/gtest.h>
#include <sodium.h>

#include <cstring>
#include <string>
#include <vector>

#include "common/crypto.h"
#include "core/base/cbor.h"
#include "core/base/crypto.h"
#include "core/base/hooks.h"
#include "core/state/signer.h"
#include "core/tests/connection_double.h"

namespace quon {
namespace {

using testing::captured_log;
using testing::from_hex;
using testing::kRfc8032Pub;
using testing::kRfc8032Seed;
using testing::rfc8032_seed_source;
using testing::to_hex;

// Each test starts from a signer whose key pair is known in advance, since its seed comes from a
// fixed source. sign and verify go through the core's API, while expected_signature reaches the
// same result without the core, so the two can be compared.
class SignerTest : public testing::CoreTest {
 protected:
  void SetUp() override {
    CoreTest::SetUp();
    // Has to come before the signer is created, which draws its seed from this source; with
    // another source every comparison with kRfc8032Pub would fail.
    quon_platform_set_fill_random(rfc8032_seed_source);
    ASSERT_EQ(quon_create_local_signer(core, &s, "laptop"), QUON_STATUS_SUCCESS);
  }
  void TearDown() override {
    quon_signer_destroy(&s);
    CoreTest::TearDown();
  }

  // The rule, with libcrypto's SHA-256 and libsodium's signing call.
  std::string expected_signature(const std::vector<std::uint8_t>& data, const std::vector<std::uint8_t>& claim) {
    // What gets signed is a 32-byte digest, not the data: SHA-256 of the data, XORed byte by byte
    // with SHA-256 of the claim. With no claim the XOR is skipped and the data's digest stays as
    // it is.
    auto m = common::crypto::sha256(data);
    if (!claim.empty()) {
      auto c = common::crypto::sha256(claim);
      for (int i = 0; i < 32; ++i) m[i] ^= c[i];
    }
    std::uint8_t sig[64];
    // libsodium's 64-byte secret key is the 32-byte seed followed by the 32-byte public key, so
    // joining the two hex strings gives it.
    auto sk = from_hex(std::string(kRfc8032Seed) + kRfc8032Pub);
    crypto_sign_detached(sig, nullptr, m.data(), m.size(), sk.data());
    return to_hex(sig, 64);
  }

  // A null claim is passed on as a null span pointer, an empty vector as a real span of length 0,
  // so tests can try both ways of having no claim.
  std::string sign(const std::vector<std::uint8_t>& data, const std::vector<std::uint8_t>* claim) {
    quon_const_span_t d{data.data(), static_cast<std::uint32_t>(data.size())};
    quon_const_span_t c{claim != nullptr ? claim->data() : nullptr,
                        claim != nullptr ? static_cast<std::uint32_t>(claim->size()) : 0};
    std::uint8_t out[64];
    quon_span_t o{out, sizeof out};
    EXPECT_EQ(quon_signer_sign(core, &s, &d, claim != nullptr ? &c : nullptr, &o), QUON_STATUS_SUCCESS);
    EXPECT_EQ(o.length, 64u);
    return to_hex(out, 64);
  }

  // Returns the status instead of checking it, because callers also expect failures.
  std::uint32_t verify(const std::vector<std::uint8_t>& data, const std::vector<std::uint8_t>* claim,
                       const std::string& sig_hex) {
    auto sig = from_hex(sig_hex);
    quon_const_span_t d{data.data(), static_cast<std::uint32_t>(data.size())};
    quon_const_span_t c{claim != nullptr ? claim->data() : nullptr,
                        claim != nullptr ? static_cast<std::uint32_t>(claim->size()) : 0};
    quon_const_span_t g{sig.data(), static_cast<std::uint32_t>(sig.size())};
    return quon_signer_verify(core, &s, &d, claim != nullptr ? &c : nullptr, &g);
  }

  // Made afresh by SetUp for each test; CertTest also copies its keys into a stored identity.
  quon_local_signer_t s;
};

TEST_F(SignerTest, NewSignerFromTheRandomSource) {
  EXPECT_EQ(to_hex(s.pubkey, 32), kRfc8032Pub);
  EXPECT_EQ(to_hex(s.privkey, 64), std::string(kRfc8032Seed) + kRfc8032Pub);
  // The signer id is the hash of the 32 raw key bytes, not of their hex text.
  auto id = common::crypto::sha256(from_hex(kRfc8032Pub));
  EXPECT_EQ(to_hex(s.signer_id, 32), to_hex(id.data(), 32));
  EXPECT_EQ(s.has_privkey, 1);
  EXPECT_STREQ(s.name, "laptop");
  quon_local_signer_t named;
  // 46 letters plus a two-byte UTF-8 character make 48 bytes. The name must end after the 46
  // letters: a cut at 47 bytes would keep a lone 0xc3, which is not valid UTF-8.
  std::string long_name = std::string(46, 'n') + "\xc3\xa4";
  quon_create_local_signer(core, &named, long_name.c_str());
  EXPECT_EQ(std::string(named.name), std::string(46, 'n'));
  quon_signer_destroy(&named);
  EXPECT_EQ(named.has_privkey, 0);
  EXPECT_EQ(named.privkey[0], 0);
}

TEST_F(SignerTest, DocumentSignatureFollowsItsRule) {
  auto hash = from_hex("7f83b1657ff1fc53b92dc18148a1d65dfc2d4b1fa3d677284addd200126d9069");
  auto claim = from_hex("a36474696d651903e864747970656464697363666e696e74656e746663726561746" "5");
  std::string with_claim = sign(hash, &claim);
  // Ed25519 signing takes no random input, so signatures from two implementations can be compared
  // byte for byte.
  EXPECT_EQ(with_claim, expected_signature(hash, claim));
  EXPECT_EQ(sign(hash, &claim), with_claim);  // deterministic
  std::string without = sign(hash, nullptr);
  EXPECT_EQ(without, expected_signature(hash, {}));
  // An empty claim counts as no claim.
  std::vector<std::uint8_t> empty;
  EXPECT_EQ(sign(hash, &empty), without);

  EXPECT_EQ(verify(hash, &claim, with_claim), QUON_STATUS_SUCCESS);
  EXPECT_EQ(verify(hash, nullptr, without), QUON_STATUS_SUCCESS);
  EXPECT_EQ(verify(hash, nullptr, with_claim), QUON_STATUS_FAILURE);
  EXPECT_EQ(verify(hash, &claim, without), QUON_STATUS_FAILURE);
  auto other = claim;
  // Flipping one bit, 0x65 to 0x64 in the last byte, changes the claim's hash and with it the
  // signed digest.
  other.back() ^= 1;
  EXPECT_EQ(verify(hash, &other, with_claim), QUON_STATUS_FAILURE);
}

TEST_F(SignerTest, ArgumentFaults) {
  std::vector<std::uint8_t> none;
  quon_const_span_t empty{none.data(), 0};
  std::uint8_t out[64];
  // A known fill pattern shows later whether a refused call touched the output buffer.
  std::memset(out, 0x5a, sizeof out);
  quon_span_t o{out, sizeof out};
  EXPECT_EQ(quon_signer_sign(core, &s, &empty, nullptr, &o), QUON_STATUS_INVALID_ARGUMENT);
  quon_const_span_t sig{out, 64};
  // The signature has the right length, so INVALID_ARGUMENT rather than FAILURE shows that the
  // empty data is refused as an argument and not reported as a mismatch.
  EXPECT_EQ(quon_signer_verify(core, &s, &empty, nullptr, &sig), QUON_STATUS_INVALID_ARGUMENT);

  quon_local_signer_t pub_only = s;
  // The copy still holds the key bytes; clearing the flag alone must be enough to refuse signing.
  // Those bytes are also why the copy is wiped at the end.
  pub_only.has_privkey = 0;
  std::uint8_t data[1] = {1};
  quon_const_span_t d{data, 1};
  EXPECT_EQ(quon_signer_sign(core, &pub_only, &d, nullptr, &o), QUON_STATUS_NO_PRIVKEY);
  EXPECT_EQ(out[0], 0x5a);  // nothing written
  // One byte short of the 64 a signature needs.
  quon_span_t small{out, 63};
  EXPECT_EQ(quon_signer_sign(core, &s, &d, nullptr, &small), QUON_STATUS_INVALID_ARGUMENT);
  sodium_memzero(&pub_only, sizeof pub_only);
}

// Adds a saved identity with s as its single signer, so certificates built for it can be checked
// against the known key.
class CertTest : public SignerTest {
 protected:
  void SetUp() override {
    SignerTest::SetUp();
    quon_identity_t id;
    std::memset(&id, 0, sizeof id);
    std::memset(id.uid, 0x01, 32);
    std::strcpy(id.name, "Al");
    std::memcpy(id.signers[0].pubkey, s.pubkey, 32);
    std::memcpy(id.signers[0].privkey, s.privkey, 64);
    id.signers[0].has_privkey = 1;
    id.num_signers = 1;
    id.has_privkey = 1;
    // The tests name the identity only by uid, so it must be stored before they run; the local
    // copy with its private key can then be wiped.
    ASSERT_EQ(quon_identity_save(core, &id), 0);
    sodium_memzero(&id, sizeof id);
  }
  // Must equal the uid bytes set in SetUp, or the lookup finds no signer.
  std::vector<std::uint8_t> uid = std::vector<std::uint8_t>(32, 0x01);
};

// Gives the CBOR header of a byte string of n bytes in its shortest form: 5 gives 45, 64 gives
// 5840, and 300 (0x012c) gives 59012c, length high byte first. The last branch holds lengths up to
// 65535, ample for the 2048-byte export buffer.
std::string bstr_head(std::size_t n) {
  std::uint8_t h[9];
  std::size_t k = 0;
  if (n < 24) {
    h[k++] = static_cast<std::uint8_t>(0x40 | n);
  } else if (n < 256) {
    h[k++] = 0x58;
    h[k++] = static_cast<std::uint8_t>(n);
  } else {
    h[k++] = 0x59;
    h[k++] = static_cast<std::uint8_t>(n >> 8);
    h[k++] = static_cast<std::uint8_t>(n);
  }
  return to_hex(h, k);
}

TEST_F(CertTest, CertificateBytes) {
  std::uint8_t data[2048];
  std::size_t data_len = 0;
  ASSERT_EQ(quon_identity_export_cbor(core, uid.data(), data, sizeof data, &data_len), 0);
  std::uint8_t cert[kQuonCertBufferSize];
  std::size_t n = 0;
  ASSERT_EQ(quon_build_signed_cert(core, uid.data(), nullptr, 0, cert, sizeof cert, &n), QUON_STATUS_SUCCESS);

  std::uint8_t sign[64];
  auto sk = from_hex(std::string(kRfc8032Seed) + kRfc8032Pub);
  // Unlike a document signature, this one covers the exported bytes directly, with no hashing
  // beforehand. The meta is not part of the signed input.
  crypto_sign_detached(sign, nullptr, data, data_len, sk.data());
  auto signer_id = common::crypto::sha256(from_hex(kRfc8032Pub));
  // The outer map, the signature list and its entry have indefinite length (bf, 9f), hence the
  // three closing ff bytes. Passing no meta still yields a "meta" entry: 41a0, a one-byte string
  // holding an empty map.
  std::string expected = "bf"
                         "6464617461" + bstr_head(data_len) + to_hex(data, data_len) +
                         "646d657461" "41a0"
                         "6a7369676e617475726573" "9f" "bf"
                         "63756964" "5820" + to_hex(signer_id.data(), 32) +
                         "647369676e" "5840" + to_hex(sign, 64) +
                         "ff" "ff" "ff";
  EXPECT_EQ(to_hex(cert, n), expected);

  // Read back: the signature holds over the "data" bytes themselves.
  cbor_reader_t r;
  cbor_value_t v, w;
  ASSERT_EQ(cbor_reader_find(&r, cert, n, "data", &v), 0);
  std::size_t dl = 0;
  const std::uint8_t* dp = cbor_reader_get_binary_ptr(&v, &dl);
  // The path steps through the array by index: 0 is the first signature entry.
  ASSERT_EQ(cbor_reader_find(&r, cert, n, "signatures.0.sign", &w), 0);
  std::size_t sl = 0;
  const std::uint8_t* sp = cbor_reader_get_binary_ptr(&w, &sl);
  // Stops the test here otherwise, since ed25519_verify reads 64 signature bytes.
  ASSERT_EQ(sl, 64u);
  EXPECT_EQ(ed25519_verify(sp, dp, dl, s.pubkey), 1);
  // And the data is an export document the receiving side can read.
  quon_identity_t remote;
  ASSERT_EQ(quon_identity_from_cert_inner(dp, dl, &remote), 0);
  EXPECT_STREQ(remote.name, "Al");
  quon_identity_destroy(&remote);
}

TEST_F(CertTest, MetaIsCarriedAndLimited) {
  std::uint8_t cert[kQuonCertBufferSize];
  std::size_t n = 0;
  auto meta = from_hex("a164747970656d6a6f696e2d6964656e74697479");
  ASSERT_EQ(quon_build_signed_cert(core, uid.data(), meta.data(), meta.size(), cert, sizeof cert, &n),
            QUON_STATUS_SUCCESS);
  cbor_reader_t r;
  cbor_value_t v;
  ASSERT_EQ(cbor_reader_find(&r, cert, n, "meta", &v), 0);
  std::size_t ml = 0;
  const std::uint8_t* mp = cbor_reader_get_binary_ptr(&v, &ml);
  EXPECT_EQ(to_hex(mp, ml), to_hex(meta));

  // One byte over the limit of 1024. The filler is not a single CBOR item, yet 1024 bytes of it
  // are accepted below, so meta is limited by length and not by content.
  std::vector<std::uint8_t> big(1025, 0xa0);
  EXPECT_EQ(quon_build_signed_cert(core, uid.data(), big.data(), big.size(), cert, sizeof cert, &n),
            QUON_STATUS_FAILURE);
  EXPECT_NE(captured_log().find("Meta data too large: 1025\n"), std::string::npos);
  big.resize(1024);
  EXPECT_EQ(quon_build_signed_cert(core, uid.data(), big.data(), big.size(), cert, sizeof cert, &n),
            QUON_STATUS_SUCCESS);
  // 200 bytes cannot hold even the 1024 bytes of meta, so building must fail rather than return a
  // cut-off certificate.
  EXPECT_EQ(quon_build_signed_cert(core, uid.data(), big.data(), big.size(), cert, 200, &n), QUON_STATUS_FAILURE);
  EXPECT_NE(captured_log().find("Could not properly write the signed cert CBOR\n"), std::string::npos);
}

TEST_F(CertTest, NeedsALocalSigner) {
  std::uint8_t cert[kQuonCertBufferSize];
  std::size_t n = 0;
  std::vector<std::uint8_t> unknown(32, 0x02);
  EXPECT_EQ(quon_build_signed_cert(core, unknown.data(), nullptr, 0, cert, sizeof cert, &n), QUON_STATUS_FAILURE);
  // Several causes share the FAILURE status, so the log line is what proves that the missing
  // signer was the reason.
  EXPECT_NE(captured_log().find("Could not find local signer with privkey\n"), std::string::npos);
}

}  // namespace
}  // namespace quon

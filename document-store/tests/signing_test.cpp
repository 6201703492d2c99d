// The signing claim and the map form of signatures.
#include <gtest/gtest.h>

#include <limits>

#include "document-store/domain.h"
#include "document-store/signing.h"
#include "document-store/tests/test_util.h"

namespace document_store {
namespace {

using testing_util::hex;
using testing_util::unhex;

// Pins the exact bytes of signing claims and of signatures in map form. An intent and a signed
// time go into build_claim, and the CBOR that comes out is compared as hex. The last tests turn a
// Signature into a map and attach it to a document.
TEST(Claim, CreateIsExactly28Bytes) {
  auto claim = build_claim(ClaimIntent::create("x"), 5);
  ASSERT_TRUE(claim.has_value());
  EXPECT_EQ(hex(*claim), hex(unhex("a3 6474696d65 05 6474797065 6178 66696e74656e74 66637265617465")));
  // One byte for the map head, 6 for time, 7 for type and 14 for intent.
  EXPECT_EQ(claim->size(), 28u);
}

TEST(Claim, EditCarriesTheRoot) {
  auto claim = build_claim(ClaimIntent::edit(Hash{}), 500);
  ASSERT_TRUE(claim.has_value());
  // An edit has root where a create has type. 5820 announces 32 bytes, and 1901f4 is 500 in two
  // bytes.
  EXPECT_EQ(hex(*claim), "a3" "64726f6f74" "5820" + std::string(64, '0') +
                             "6474696d65" "1901f4" "66696e74656e74" "6465646974");
}

TEST(Claim, TimeIsSigned64) {
  // Times at and beyond 2^63 read as negative numbers, without overflow.
  EXPECT_EQ(claim_time(0), 0);
  EXPECT_EQ(claim_time(std::uint64_t{1} << 63), std::numeric_limits<std::int64_t>::min());
  EXPECT_EQ(claim_time(std::numeric_limits<std::uint64_t>::max()), -1);

  auto claim = build_claim(ClaimIntent::create("x"), claim_time(std::numeric_limits<std::uint64_t>::max()));
  ASSERT_TRUE(claim.has_value());
  // CBOR writes a negative number as -1 - n, so -1 has n = 0 and takes the single byte 20.
  EXPECT_EQ(hex(*claim), hex(unhex("a3 6474696d65 20 6474797065 6178 66696e74656e74 66637265617465")));

  auto min = build_claim(ClaimIntent::create("x"), std::numeric_limits<std::int64_t>::min());
  ASSERT_TRUE(min.has_value());
  // Here n is 2^63 - 1, which still fits the eight bytes after 3b.
  EXPECT_EQ(hex(*min), hex(unhex("a3 6474696d65 3b7fffffffffffffff 6474797065 6178 66696e74656e74 "
                                  "66637265617465")));
}

TEST(SignatureMap, OptionalFieldsLeftOut) {
  Signature sig{.uid = {1, 2}, .signer_id = std::nullopt, .algo = "x", .sign = {0x0a}, .claim = std::nullopt};
  cbor::Value v = sig_to_value(sig);
  ASSERT_TRUE(v.is_map());
  // Unset fields leave no key behind, not even a null: the map head says 3 entries, and 5 once
  // both are set.
  EXPECT_EQ(hex(cbor::encode(v)), hex(unhex("a3 63756964 420102 64616c676f 6178 647369676e 410a")));

  sig.signer_id = cbor::Bytes{3};
  sig.claim = cbor::Bytes{4};
  v = sig_to_value(sig);
  // signerId comes before the shorter claim, so these keys are not sorted by length as those of
  // the claim are.
  EXPECT_EQ(hex(cbor::encode(v)),
            hex(unhex("a5 63756964 420102 64616c676f 6178 647369676e 410a 687369676e65724964 4103 "
                      "65636c61696d 4104")));
}

// A signature can be attached after hashing without giving the document another hash.
TEST(SignatureMap, SignedDoesNotChangeTheHash) {
  Document d(cbor::Map{{"_type", "note"}, {"time", 5}});
  auto before = d.compute_hash();
  Signature sig{.uid = {1}, .signer_id = std::nullopt, .algo = "ed25519", .sign = {2}, .claim = std::nullopt};
  d.set("signed", cbor::Value(cbor::Array{sig_to_value(sig)}));
  EXPECT_EQ(d.compute_hash(), before);
}

}  // namespace
}  // namespace document_store

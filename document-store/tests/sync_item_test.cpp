// Sync items: exact bytes of the map form, the reader, and inject outcomes.
#include <gtest/gtest.h>

#include "document-store/sync_item.h"
#include "document-store/tests/test_util.h"

namespace document_store {
namespace {

using testing_util::hex;
using testing_util::unhex;

// Pins down how a sync item is written as CBOR, how it is read back, and how the outcomes of an
// inject describe themselves. The item built here is the shared sample: the encoding tests compare
// its bytes with hand-written hex, and the reading tests decode that same hex and expect an equal
// item. Its hash is 32 bytes of 0x11, not the digest of its data, and it still reads back, so
// decoding checks the hash's length but does not compare it with the data.
SyncItem full_item() {
  SyncItem item;
  item.hash = *Hash::from_bytes(cbor::Bytes(32, 0x11));
  item.data = unhex("a1616101");  // {"a": 1}
  item.time = 1000;
  item.received_at = 2000;
  Signature sig;
  sig.uid = {0x01};
  sig.signer_id = cbor::Bytes{0x02};
  sig.algo = "ed25519";
  sig.sign = {0x03, 0x04};
  sig.claim = cbor::Bytes{0x05};
  item.signed_ = std::vector<Signature>{sig};
  return item;
}

// Everything up to the one signature's map.
#define ITEM_HEAD                                                                              \
  "a5"                                                                                         \
  "6468617368 5820 1111111111111111111111111111111111111111111111111111111111111111"           \
  "6464617461 44 a1616101"                                                                     \
  "6474696d65 1903e8"                                                                          \
  "6a72656365697665644174 1907d0"                                                              \
  "667369676e6564 81"

// ITEM_HEAD ends by opening an array of one (81); this adds its element, a map of five entries
// (a5): uid, signerId, algo, sign and claim. Spaces only group the digits.
const char* const kFullHex = ITEM_HEAD
    "a5 63756964 4101 687369676e65724964 4102 64616c676f 6765643235353139"
    "   647369676e 420304 65636c61696d 4105";

// The keys come in a fixed order, hash, data, time, receivedAt, signed, which is neither
// alphabetical nor by length, so sorting them would break this test. The data is wrapped as a byte
// string (44 means four bytes), not nested as a map.
TEST(SyncItem, ExactBytes) {
  EXPECT_EQ(hex(encode_sync_item(full_item())), hex(unhex(kFullHex)));

  // Absent optional fields are left out, not written as null.
  SyncItem bare = full_item();
  bare.received_at.reset();
  bare.signed_.reset();
  // 23 is the largest number CBOR fits in its first byte, so time ends as the single byte 17; 24
  // would take two, 18 18. With two fields gone, the map's head drops from a5 to a3.
  bare.time = 23;
  EXPECT_EQ(hex(encode_sync_item(bare)),
            hex(unhex("a3 6468617368 5820 1111111111111111111111111111111111111111111111111111111111111111"
                      "6464617461 44 a1616101 6474696d65 17")));

  // The item itself still has five entries, so ITEM_HEAD serves again; only the signature's own
  // map shrinks, from a5 to a3.
  SyncItem minimal_sig = full_item();
  (*minimal_sig.signed_)[0].signer_id.reset();
  (*minimal_sig.signed_)[0].claim.reset();
  EXPECT_EQ(hex(encode_sync_item(minimal_sig)),
            hex(unhex(ITEM_HEAD "a3 63756964 4101 64616c676f 6765643235353139 647369676e 420304")));
}

TEST(SyncItem, FromLogEntry) {
  LogEntry entry;
  entry.hash = Hash::of_bytes(unhex("a1616101"));
  entry.root = entry.hash;
  entry.cbor = unhex("a1616101");
  entry.time = 5;
  entry.received_at = 6;
  SyncItem item = sync_item_from_log(entry);
  EXPECT_EQ(item.hash, entry.hash);
  EXPECT_EQ(item.data, entry.cbor);
  EXPECT_EQ(item.time, 5u);
  EXPECT_EQ(item.received_at, std::optional<std::uint64_t>(6));
  // No signatures were put on the entry, so the list is absent rather than empty, and the map form
  // has no "signed" key.
  EXPECT_FALSE(item.signed_);
  const cbor::Value value = sync_item_to_value(item);
  EXPECT_NE(value.find("receivedAt"), nullptr);
  EXPECT_EQ(value.find("signed"), nullptr);
}

TEST(SyncItem, ReadsBack) {
  auto read = decode_sync_item(unhex(kFullHex));
  ASSERT_TRUE(read) << read.error().message();
  EXPECT_EQ(*read, full_item());

  // Keys in any order, unknown keys ignored.
  cbor::Map reordered{{"time", 1000},
                      {"extra", "x"},
                      {"data", cbor::Value(unhex("a1616101"))},
                      {"hash", cbor::Value(cbor::Bytes(32, 0x11))}};
  auto item = sync_item_from_value(cbor::Value(reordered));
  ASSERT_TRUE(item) << item.error().message();
  EXPECT_EQ(item->time, 1000u);
  EXPECT_FALSE(item->received_at);

  // One item has both optional fields and the other has neither, so the list form must keep absent
  // fields absent.
  std::vector<SyncItem> list{full_item(), *item};
  auto back = decode_sync_items(encode_sync_items(list));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, list);
}

// Each case that is a map departs from a valid item in one place, so the message expected does not
// depend on the order in which fields are checked.
TEST(SyncItem, RefusesBadItems) {
  const cbor::Value hash32(cbor::Bytes(32, 0x11));
  const cbor::Value data(cbor::Bytes{0xa0});
  // A complete signature. Placed bare under "signed", it shows that even a single signature must
  // be wrapped in an array.
  const cbor::Map sig_ok{{"uid", cbor::Value(cbor::Bytes{1})}, {"algo", "a"}, {"sign", cbor::Value(cbor::Bytes{2})}};
  struct Case {
    const char* name;
    cbor::Value value;
    const char* text;
  };
  const std::vector<Case> cases{
      {"not a map", cbor::Value(1), "invalid field shape: sync item must be a map"},
      {"no hash", cbor::Map{{"data", data}, {"time", 1}}, "missing required field: hash"},
      {"short hash", cbor::Map{{"hash", cbor::Value(cbor::Bytes(31, 1))}, {"data", data}, {"time", 1}},
       "invalid field shape: sync item 'hash' must be 32 bytes"},
      {"no data", cbor::Map{{"hash", hash32}, {"time", 1}}, "missing required field: data"},
      {"no time", cbor::Map{{"hash", hash32}, {"data", data}}, "missing required field: time"},
      {"negative time", cbor::Map{{"hash", hash32}, {"data", data}, {"time", -1}},
       "invalid field shape: sync item 'time' must be an unsigned 64-bit integer"},
      {"receivedAt text", cbor::Map{{"hash", hash32}, {"data", data}, {"time", 1}, {"receivedAt", "x"}},
       "invalid field shape: sync item 'receivedAt' must be an unsigned 64-bit integer"},
      {"signature without sign",
       cbor::Map{{"hash", hash32}, {"data", data}, {"time", 1},
                 {"signed", cbor::Array{cbor::Map{{"uid", cbor::Value(cbor::Bytes{1})}, {"algo", "a"}}}}},
       "missing required field: sign"},
      {"signed not an array", cbor::Map{{"hash", hash32}, {"data", data}, {"time", 1}, {"signed", sig_ok}},
       "invalid field shape: sync item 'signed' must be an array"},
  };
  for (const Case& c : cases) {
    auto read = sync_item_from_value(c.value);
    // ASSERT ends the test here, because the next line may only ask for an error when the read has
    // failed.
    ASSERT_FALSE(read) << c.name;
    EXPECT_EQ(read.error().message(), c.text) << c.name;
  }
  // Bytes after the item are refused.
  cbor::Bytes trailing = encode_sync_item(full_item());
  // 0x00 is itself a complete CBOR value, the integer 0, so a second well-formed value after the
  // item is refused too.
  trailing.push_back(0x00);
  EXPECT_FALSE(decode_sync_item(trailing));
}

TEST(InjectOutcome, Cases) {
  EXPECT_EQ(InjectOutcome::accepted().describe(), "accepted");
  EXPECT_EQ(InjectOutcome::already_present().describe(), "already present");
  InjectOutcome rejected = InjectOutcome::rejected("invalid signature");
  ASSERT_NE(rejected.reason(), nullptr);
  EXPECT_EQ(*rejected.reason(), "invalid signature");
  EXPECT_EQ(rejected.error(), nullptr);
  InjectOutcome failed = InjectOutcome::failed(StoreError::not_found());
  EXPECT_EQ(failed.describe(), "failed: document not found");
  InjectOutcome unknown = InjectOutcome::unknown_signer({0xab}, cbor::Bytes{0xcd});
  // The signer is written as uid, slash, signer id in hex; without a signer id the slash goes as
  // well.
  EXPECT_EQ(unknown.describe(), "unknown signer ab/cd");
  EXPECT_EQ(*unknown.signer_uid(), cbor::Bytes{0xab});
  EXPECT_EQ(InjectOutcome::unknown_signer({0xab}, std::nullopt).describe(), "unknown signer ab");
  // Equality covers the reason, not just the kind of outcome.
  EXPECT_NE(InjectOutcome::rejected("a"), InjectOutcome::rejected("b"));
}

}  // namespace
}  // namespace document_store

// The fixed genesis documents: their bytes written out by hand, and what
// changes their hashes.
#include <gtest/gtest.h>

#include <string>

#include "backend/app_state/app_state.h"
#include "common/hex.h"

namespace ostrel_backend::app_state {
namespace {

namespace ds = document_store;

cb::Bytes from_hex(std::string_view hex) {
  auto bytes = common::hex_decode(hex);
  EXPECT_TRUE(bytes.has_value()) << hex;
  return bytes.value_or(cb::Bytes{});
}

const cb::Bytes kUid(32, 0x11);
const cb::Bytes kHid(32, 0x22);
const std::string kUidHex(64, '1');
const std::string kHidHex(64, '2');

// {"v": 1, "app": "Ostrel", "uid": h'11…', "time": 0, "_type": "appState",
//  "share": {"self": true},
//  "write": {"*": "uid", "$child": {"hostState": {"*": "uid", "$create": "uid"}}}}
// with the keys in canonical order (shorter encoded keys first).
const std::string kRootHex =
    "a7"
    "6176" "01"
    "63617070" "664f737472656c"
    "63756964" "5820" + kUidHex +
    "6474696d65" "00"
    "655f74797065" "686170705374617465"
    "657368617265" "a1" "6473656c66" "f5"
    "657772697465" "a2"
        "612a" "63756964"
        "66246368696c64" "a1" "69686f73745374617465" "a2"
            "612a" "63756964"
            "6724637265617465" "63756964";

// {"v": 1, "hid": h'22…', "uid": h'11…', "time": 0, "_type": "hostState",
//  "parent": the root's hash}
std::string host_hex(const ds::Hash& root) {
  return "a6"
         "6176" "01"
         "63686964" "5820" + kHidHex +
         "63756964" "5820" + kUidHex +
         "6474696d65" "00"
         "655f74797065" "69686f73745374617465"
         "66706172656e74" "5820" + root.to_hex();
}

TEST(Genesis, HashesAreThoseOfTheCanonicalBytesWrittenOutByHand) {
  const cb::Bytes root_bytes = from_hex(kRootHex);
  auto hashable = root_genesis("Ostrel", kUid).to_hashable_cbor();
  ASSERT_TRUE(hashable.has_value());
  EXPECT_EQ(common::hex_encode(*hashable), kRootHex);
  const ds::Hash root = root_hash("Ostrel", kUid);
  EXPECT_EQ(root, ds::Hash::of_bytes(root_bytes));

  const cb::Bytes host_bytes = from_hex(host_hex(root));
  auto host_hashable = host_genesis(root, kUid, kHid).to_hashable_cbor();
  ASSERT_TRUE(host_hashable.has_value());
  EXPECT_EQ(common::hex_encode(*host_hashable), host_hex(root));
  EXPECT_EQ(host_hash(root, kUid, kHid), ds::Hash::of_bytes(host_bytes));
}

TEST(Genesis, EveryInputChangesTheHashAndNothingElseDoes) {
  const ds::Hash root = root_hash("Ostrel", kUid);
  EXPECT_EQ(root_hash("Ostrel", kUid), root);
  EXPECT_NE(root_hash("ostrel", kUid), root);
  EXPECT_NE(root_hash("Ostrel", cb::Bytes(32, 0x12)), root);
  EXPECT_NE(root_hash("Ostrel", cb::Bytes(31, 0x11)), root);
  ds::Document v2 = root_genesis("Ostrel", kUid);
  v2.set("v", 2);
  EXPECT_NE(*v2.compute_hash(), root);

  // Two devices name each other's state from the host id alone.
  const cb::Bytes other(32, 0x33);
  const ds::Hash mine = host_hash(root, kUid, kHid);
  const ds::Hash theirs = host_hash(root, kUid, other);
  EXPECT_NE(mine, theirs);
  EXPECT_EQ(host_hash(root_hash("Ostrel", kUid), kUid, other), theirs);
  EXPECT_NE(host_hash(root_hash("Other", kUid), kUid, kHid), mine);
  EXPECT_NE(host_hash(root, cb::Bytes(32, 0x12), kHid), mine);
  ds::Document host_v2 = host_genesis(root, kUid, kHid);
  host_v2.set("v", 2);
  EXPECT_NE(*host_v2.compute_hash(), mine);
}

}  // namespace
}  // namespace ostrel_backend::app_state

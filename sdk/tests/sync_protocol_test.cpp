// The sync wire format: exact bytes of items and pages, the strict reader's
// texts, and the arguments of the peer methods.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sdk/rpc.h"
#include "sdk/sync_protocol.h"
#include "sdk/tests/test_util.h"

namespace sdk::testing {
namespace {

using cb::Array;
using cb::Map;
using cb::Value;
using document_store::Signature;

// Heads and keys of the item map, as hex.
const std::string kHashKey = "6468617368";
// Each key is a CBOR text head followed by its ASCII letters. The head is 0x60 plus the length, so
// 64 opens the four letters of data and 6a the ten of receivedAt.
const std::string kDataKey = "6464617461";
const std::string kTimeKey = "6474696d65";
const std::string kReceivedKey = "6a72656365697665644174";
const std::string kSignedKey = "667369676e6564";
// Unlike the keys above, this holds a key and its value: the text more, then f5 for true. Its 12
// hex digits are the six bytes the page test counts as its marker.
const std::string kMoreTrue = "646d6f7265f5";
// 58 20 is the head of a 32-byte string, and the 64 digits spell the same 0x11 bytes that item()
// puts in the hash.
const std::string kHash11 = "5820" + std::string(64, '1');

// The defaults give the smallest item: both optionals stay unset, so their keys are left off the
// wire, and the data is the single byte a0, which encodes as 41a0.
SyncItem item(std::uint64_t time, std::optional<std::uint64_t> received = std::nullopt,
              std::optional<std::vector<Signature>> sigs = std::nullopt, cb::Bytes data = {0xa0}) {
  SyncItem it;
  it.hash = *SyncHash::from_bytes(cb::Bytes(32, 0x11));
  it.data = std::move(data);
  it.time = time;
  it.received_at = received;
  it.signed_ = std::move(sigs);
  return it;
}

// The short form leaves signer_id and claim unset and encodes as a three-entry map (a3). The full
// form sets both and becomes a5, with signerId second and claim last.
Signature sig(bool full) {
  Signature s;
  s.uid = {0x01};
  s.algo = "ed25519";
  s.sign = {0x03};
  if (full) {
    s.signer_id = cb::Bytes{0x02};
    s.claim = cb::Bytes{0x04};
  }
  return s;
}

struct BytesCase {
  const char* name;
  std::vector<SyncItem> items;
  std::string hex;
};

TEST(SyncWire, ItemsEncodeToExactBytes) {
  // The prefix stops right after the time key, so a case appends just its time value. Those values
  // walk through the CBOR integer widths: 01 inline, 18ff in one byte, 19ffff in two, and 1b with
  // eight bytes for 2^32.
  const std::string plain = "a3" + kHashKey + kHash11 + kDataKey + "41a0" + kTimeKey;
  const std::vector<BytesCase> cases = {
      {"empty list", {}, "80"},
      {"three entries", {item(1)}, "81" + plain + "01"},
      {"time 255", {item(255)}, "81" + plain + "18ff"},
      {"time 65535", {item(65535)}, "81" + plain + "19ffff"},
      {"time 2^32", {item(1ull << 32)}, "81" + plain + "1b0000000100000000"},
      {"receivedAt and empty signed",
       {item(1, 1000, std::vector<Signature>{})},
       "81a5" + kHashKey + kHash11 + kDataKey + "41a0" + kTimeKey + "01" + kReceivedKey + "1903e8" + kSignedKey +
           "80"},
      {"signatures short and full",
       {item(1, std::nullopt, std::vector<Signature>{sig(false), sig(true)})},
       "81a4" + kHashKey + kHash11 + kDataKey + "41a0" + kTimeKey + "01" + kSignedKey + "82" +
           "a3" "63756964" "4101" "64616c676f" "6765643235353139" "647369676e" "4103" +
           "a5" "63756964" "4101" "687369676e65724964" "4102" "64616c676f" "6765643235353139" "647369676e" "4103"
           "65636c61696d" "4104"},
  };
  // Each case runs both ways: the encoded list must match the hex, and the same value must read
  // back as the original items. An empty signed list is written as the key with 80, not dropped
  // like an unset one, which makes that map a5.
  for (const BytesCase& c : cases) {
    SCOPED_TRACE(c.name);
    Value value = encode_sync_items(c.items);
    EXPECT_EQ(hex(cb::encode(value)), c.hex);
    auto back = decode_sync_items(value);
    // The assertion ends the test on a failed decode, since the next line dereferences the result.
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(*back, c.items);
  }
}

// The value goes to the reader directly instead of through bytes, so a case can hold any shape,
// including a map with a repeated key.
struct DecodeCase {
  const char* name;
  Value value;
  std::string error;  // empty: decodes
};

// Just the three required fields. Cases start from this valid item and break one thing, so the
// expected text can have one cause.
Map good_entries() {
  return Map{{"hash", Value(cb::Bytes(32, 0x11))}, {"data", Value(cb::Bytes{0xa0})}, {"time", 1}};
}
Value list_of(Map entries) { return Value(Array{Value(std::move(entries))}); }
// Appends without looking for an existing key. Adding a present key therefore makes a duplicate,
// as the "hash twice" case wants; to replace a value, call without() first.
Map with(Map entries, std::string key, Value value) {
  entries.emplace_back(Value(std::move(key)), std::move(value));
  return entries;
}
Map without(Map entries, std::string_view key) {
  // Keys may be integers as well as text, so the type is checked before as_text() is called.
  std::erase_if(entries, [&](const cb::Entry& e) { return e.first.is_text() && e.first.as_text() == key; });
  return entries;
}
// The three fields a signature must have; signerId and claim are left out because they are
// optional.
Map signature_entries() { return Map{{"uid", Value(cb::Bytes{1})}, {"algo", "ed25519"}, {"sign", Value(cb::Bytes{3})}}; }
Value signed_list(Map sig) { return list_of(with(good_entries(), "signed", Value(Array{Value(std::move(sig))}))); }

// Unknown text keys, even an empty one, are skipped, but an integer key is refused. Tags around
// the list or an item are ignored, while on time tag 2 (bignum) is read as a number and tag 1 is
// an error. A null receivedAt still counts as seen, so a second one is a duplicate. An empty map
// reports hash, the first required field.
TEST(SyncWire, TheReaderRefusesWithExactTexts) {
  const std::vector<DecodeCase> cases = {
      {"not an array", Value(5), "invalid type: integer `5`, expected array"},
      {"element not a map", Value(Array{Value("x")}), "invalid type: string \"x\", expected map"},
      {"empty text key skipped", list_of(with(good_entries(), "", 0)), ""},
      {"integer key", Value(Array{Value(Map{{Value(1), Value(2)}})}), "invalid type: integer `1`, expected str"},
      {"hash of 31 bytes", list_of(with(without(good_entries(), "hash"), "hash", Value(cb::Bytes(31, 1)))),
       "Hash must be 32 bytes, got 31"},
      {"hash twice", list_of(with(good_entries(), "hash", Value(cb::Bytes(32, 1)))), "duplicate field `hash`"},
      {"no time", list_of(without(good_entries(), "time")), "missing field `time`"},
      {"empty map", list_of(Map{}), "missing field `hash`"},
      {"extra key note", list_of(with(good_entries(), "note", Value(Map{}))), ""},
      {"data null", list_of(with(without(good_entries(), "data"), "data", Value())),
       "invalid type: null, expected bytes"},
      {"time negative", list_of(with(without(good_entries(), "time"), "time", -1)),
       "invalid type: integer `-1`, expected u64"},
      {"time 2^64", list_of(with(without(good_entries(), "time"), "time", Value(cb::i128(1) << 64))),
       "invalid type: integer `18446744073709551616`, expected u64"},
      {"time text", list_of(with(without(good_entries(), "time"), "time", "1")),
       "invalid type: string \"1\", expected (big)int"},
      {"time bignum", list_of(with(without(good_entries(), "time"), "time", Value::tag(2, Value(cb::Bytes{1, 0})))),
       ""},
      {"time other tag", list_of(with(without(good_entries(), "time"), "time", Value::tag(1, 5))),
       "invalid type: tag 1, expected (big)int"},
      {"receivedAt null twice", list_of(with(with(good_entries(), "receivedAt", Value()), "receivedAt", 4)),
       "duplicate field `receivedAt`"},
      {"tags skipped", Value::tag(24, Value(Array{Value::tag(9, Value(good_entries()))})), ""},
      {"signed not an array", list_of(with(good_entries(), "signed", 5)), "invalid type: integer `5`, expected array"},
      {"signature not a map", list_of(with(good_entries(), "signed", Value(Array{Value(1)}))),
       "invalid type: integer `1`, expected map"},
      {"signature without algo", signed_list(without(signature_entries(), "algo")), "missing field `algo`"},
      {"signature algo bytes", signed_list(with(without(signature_entries(), "algo"), "algo", Value(cb::Bytes{}))),
       "invalid type: byte array, expected str"},
      {"signature uid twice", signed_list(with(signature_entries(), "uid", Value(cb::Bytes{}))),
       "duplicate field `uid`"},
      {"signerId null", signed_list(with(signature_entries(), "signerId", Value())), ""},
  };
  for (const DecodeCase& c : cases) {
    SCOPED_TRACE(c.name);
    auto decoded = decode_sync_items(c.value);
    if (c.error.empty()) {
      // The message is evaluated on failure alone, so error() is not called on a result that holds
      // a value.
      EXPECT_TRUE(decoded) << decoded.error();
    } else {
      ASSERT_FALSE(decoded);
      EXPECT_EQ(decoded.error(), c.error);
    }
  }
}

// The refusal cases check that a value decodes, not what it becomes. Here null in an optional
// field must read back as unset, the same as a missing key.
TEST(SyncWire, OptionalFieldsReadBackAsTheyWere) {
  auto items = decode_sync_items(Value(Array{
      Value(with(with(good_entries(), "receivedAt", Value()), "signed", Value())),
      Value(with(with(without(good_entries(), "time"), "time", Value::tag(2, Value(cb::Bytes{0, 1, 0}))), "signed",
                 Value(Array{Value(with(signature_entries(), "signerId", Value()))}))),
  }));
  ASSERT_TRUE(items) << items.error();
  ASSERT_EQ(items->size(), 2u);
  EXPECT_EQ((*items)[0].received_at, std::nullopt);
  EXPECT_EQ((*items)[0].signed_, std::nullopt);
  // The bignum bytes 00 01 00 are big-endian with a leading zero, which gives 256.
  EXPECT_EQ((*items)[1].time, 256u);
  ASSERT_TRUE((*items)[1].signed_);
  EXPECT_EQ((*items)[1].signed_->at(0).signer_id, std::nullopt);
}

// ---- Pages ----------------------------------------------------------------------

// Items received at 1, 1, 2, 2, 2, 3, each of the same size.
std::vector<SyncItem> grouped() {
  std::vector<SyncItem> items;
  // Receive times below 24 take one byte, so the items encode to equal lengths and the budgets
  // below can be written as multiples of one item.
  for (std::uint64_t t : {1, 1, 2, 2, 2, 3}) items.push_back(item(100, t, std::nullopt, cb::Bytes(40, 7)));
  return items;
}

TEST(SyncWire, PagesEndOnWholeReceiveTimeGroups) {
  const std::vector<SyncItem> items = grouped();
  // One item comes to 106 bytes. The 1 added in the budgets is the array head, which is one byte
  // for up to 23 items.
  const std::size_t each = encode_sync_item_bytes(items[0]).size();
  const std::size_t marker = 6;
  struct Case {
    const char* name;
    std::size_t budget;
    std::size_t length;
  };
  // With 106-byte items the whole list needs 637 bytes. At 636 the last group is dropped, and five
  // items plus the marker take 537. At 431 four items would fit, but that splits the group
  // received at 2, so the page falls back to two. A budget of 10 still yields the first group,
  // because an empty page would make no progress.
  const std::vector<Case> cases = {
      {"everything fits", 1 + 6 * each, 6},
      {"one byte short of everything", 6 * each, 5},
      {"two groups and the marker", 1 + 5 * each + marker, 5},
      {"budget ends inside the second group", 1 + 4 * each + marker, 2},
      {"first group is kept whole", 10, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(sync_page_length(items, c.budget), c.length);
    Value page = encode_sync_page(items, c.budget);
    auto decoded = decode_sync_page(page);
    ASSERT_TRUE(decoded) << decoded.error();
    EXPECT_EQ(decoded->items, std::vector<SyncItem>(items.begin(), items.begin() + c.length));
    EXPECT_EQ(decoded->more, c.length < items.size());
    if (c.length < items.size()) {
      // A cut page may exceed its budget just when the first group alone does, hence the maximum:
      // 1 + 212 + 6 = 219 bytes against a budget of 10.
      EXPECT_LE(cb::encode(page).size(), std::max(c.budget, 1 + 2 * each + marker));
    }
  }

  // The marker closes the last item's map; readers without paging see the
  // same items.
  Value cut = encode_sync_page(items, 1 + 5 * each + marker);
  const std::string bytes = hex(cb::encode(cut));
  // 85 is an array of five, and a4 shows that the first item keeps its four own entries and
  // carries no marker.
  EXPECT_EQ(bytes.substr(0, 4), "85a4");
  EXPECT_EQ(bytes.substr(bytes.size() - kMoreTrue.size()), kMoreTrue);
  EXPECT_EQ(decode_sync_items(cut).value(), std::vector<SyncItem>(items.begin(), items.begin() + 5));
  // An empty page has no item map to hold the marker, so it reads as having nothing more.
  EXPECT_FALSE(decode_sync_page(encode_sync_page({}, 10)).value().more);
}

// A page as large as a frame allows, of the smallest items (one-byte data
// and signature fields: the most values per byte a genuine page has),
// decodes within the memory a peer's frame is given.
TEST(SyncWire, AFullPageOfSmallItemsDecodesWithinAFramesMemory) {
  std::vector<SyncItem> items;
  std::size_t bytes = 1;
  // The loop stops at the first item that reaches the threshold. An item here takes 120 bytes, so
  // the overshoot stays well inside the 1024 bytes of slack.
  while (bytes < kMaxFrameLength - 1024) {
    items.push_back(item(100, 1, std::vector<Signature>{sig(true)}, cb::Bytes{0xa0}));
    bytes += encode_sync_item_bytes(items.back()).size();
  }
  // One receive-time group: the page keeps it whole.
  const cb::Bytes page = cb::encode(encode_sync_page(items, kSyncPageBudget));
  ASSERT_GT(page.size(), kMaxFrameLength - 1024);
  // The page is decoded from its bytes because the memory cap applies while values are built from
  // them.
  auto value = cb::decode(page, {.max_memory = kPeerFrameDecodeMemory});
  ASSERT_TRUE(value) << value.error().message;
  auto decoded = decode_sync_page(*value);
  ASSERT_TRUE(decoded) << decoded.error();
  EXPECT_EQ(decoded->items.size(), items.size());
}

// ---- Arguments ------------------------------------------------------------------

const cb::Bytes kRoot(32, 0x42);

// Each part falls back separately: an unusable since becomes 0 and is not clamped, and unusable
// opts leave the types empty while keeping since, as in {4, {}}. Among repeated types keys, 1 is
// passed over as no array, the next gives a and b without the 2, and the later c is ignored.
TEST(SyncWire, DiscoverArgumentsNeverFail) {
  struct Case {
    const char* name;
    Value args;
    DiscoverArgs want;
  };
  const std::vector<Case> cases = {
      {"not an array", Value(5), {0, {}}},
      {"empty", Value(Array{}), {0, {}}},
      {"negative since", Value(Array{-1}), {0, {}}},
      {"since too large", Value(Array{Value(cb::i128(1) << 64)}), {0, {}}},
      {"largest since", Value(Array{Value(UINT64_MAX)}), {UINT64_MAX, {}}},
      {"empty types", Value(Array{0, Value(Map{{"types", Value(Array{})}})}), {0, {}}},
      {"types without text", Value(Array{0, Value(Map{{"types", Value(Array{7})}})}), {0, {}}},
      {"first array entry decides",
       Value(Array{3, Value(Map{{"types", 1}, {"types", Value(Array{"a", 2, "b"})}, {"types", Value(Array{"c"})}})}),
       {3, {"a", "b"}}},
      {"opts not a map", Value(Array{4, Value(Array{"a"})}), {4, {}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(parse_discover_args(c.args), c.want);
  }
}

TEST(SyncWire, PullAndFindArgumentsAnswerTheirErrors) {
  const PullArgs plain{*SyncHash::from_bytes(kRoot), 0, {}, {}};
  struct PullCase {
    const char* name;
    Value args;
    std::expected<PullArgs, SyncArgError> want;
  };
  // Builds an expected result from plain, so the root stays the same and a case states just what
  // differs.
  auto pull = [&](std::uint64_t since, std::optional<std::string> type, std::optional<std::uint64_t> limit) {
    PullArgs p = plain;
    p.since = since;
    p.type = std::move(type);
    p.limit = limit;
    return p;
  };
  // Only the argument shape and the root can fail; a bad since becomes 0. Limit 0 is kept and
  // differs from no limit. Repeated keys resolve differently from discover: the last text type
  // wins and a later 3 does not undo "comment", whereas a later limit of -1 clears an earlier 2.
  const std::vector<PullCase> pulls = {
      {"a map", Value(Map{{"root", Value(kRoot)}}), std::unexpected(SyncArgError{400, "args must be array"})},
      {"31-byte root", Value(Array{Value(cb::Bytes(31, 1))}),
       std::unexpected(SyncArgError{400, "expected [root: 32 bytes, since?, opts?]"})},
      {"no root", Value(Array{}), std::unexpected(SyncArgError{400, "expected [root: 32 bytes, since?, opts?]"})},
      {"root only", Value(Array{Value(kRoot)}), plain},
      {"bad since", Value(Array{Value(kRoot), "9"}), plain},
      {"limit 0", Value(Array{Value(kRoot), 5, Value(Map{{"limit", 0}})}), pull(5, {}, 0)},
      {"later limit clears", Value(Array{Value(kRoot), 5, Value(Map{{"limit", 2}, {"limit", -1}})}), pull(5, {}, {})},
      {"later values override",
       Value(Array{Value(kRoot), 1, Value(Map{{"type", "post"}, {"type", "comment"}, {"type", 3}, {"limit", "x"},
                                               {"limit", 4}, {Value(1), "y"}})}),
       pull(1, "comment", 4)},
  };
  for (const PullCase& c : pulls) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(parse_pull_args(c.args), c.want);
  }

  struct FindCase {
    const char* name;
    Value args;
    std::expected<FindArgs, SyncArgError> want;
  };
  // Unlike pull's options, type and uid are both required, and a type that is not text gets its
  // own wording. An empty uid is accepted, and a missing since reads as 0.
  const std::vector<FindCase> finds = {
      {"not an array", Value("post"), std::unexpected(SyncArgError{400, "args must be array"})},
      {"type only", Value(Array{"post"}), std::unexpected(SyncArgError{400, "expected [type, uid: bytes, since?]"})},
      {"type not text", Value(Array{1, Value(cb::Bytes{0})}),
       std::unexpected(SyncArgError{400, "expected [type: string, uid: bytes, since?]"})},
      {"uid text", Value(Array{"post", "ab"}), std::unexpected(SyncArgError{400, "expected [type, uid: bytes, since?]"})},
      {"with since", Value(Array{"post", Value(cb::Bytes{0}), 7}), FindArgs{"post", {0}, 7}},
      {"empty uid", Value(Array{"post", Value(cb::Bytes{})}), FindArgs{"post", {}, 0}},
  };
  for (const FindCase& c : finds) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(parse_find_args(c.args), c.want);
  }
}

TEST(SyncWire, WhatThePullingSideSends) {
  // With no types the options map is omitted altogether, not sent empty.
  EXPECT_EQ(diag(discover_request_args(7, {})), "[7]");
  const std::vector<std::string> types = {"post", "comment"};
  EXPECT_EQ(diag(discover_request_args(0, types)), "[0, {\"types\": [\"post\", \"comment\"]}]");
  std::string root_hex;
  for (int i = 0; i < 32; ++i) root_hex += "42";
  // 82 opens a two-element array, 5820 heads the 32 root bytes, and 1903e8 is 1000. No options map
  // follows.
  EXPECT_EQ(hex(cb::encode(pull_request_args(*SyncHash::from_bytes(kRoot), 1000))), "825820" + root_hex + "1903e8");
}

}  // namespace
}  // namespace sdk::testing

// Key-slot file format: exact bytes of the header and the binding record,
// and what the reader accepts and refuses.
#include <gtest/gtest.h>

#include "common/cbor.h"
#include "keyslots/format.h"
#include "test_util.h"

namespace keyslots::format {
namespace {

using test::to_hex;

// Builds expected bytes by hand, independent of the writer under test.
class Raw {
 public:
  // Bytes are taken as ints so that literals and loop counters can be mixed in one list; the cast
  // keeps the low eight bits. Like the other builders it returns the object itself, so that calls
  // chain in file order.
  Raw& b(std::initializer_list<int> bytes) {
    for (int x : bytes) out_.push_back(static_cast<std::uint8_t>(x));
    return *this;
  }
  Raw& fill(int value, std::size_t n) {
    out_.insert(out_.end(), n, static_cast<std::uint8_t>(value));
    return *this;
  }
  // A short text string: its head (below 24 bytes) and its letters.
  Raw& text(std::string_view s) {
    // A CBOR text head is 0x60 plus the length, so "version" (7 letters) starts with 0x67. At 24
    // letters the sum would be 0x78, which announces a separate length byte that is not written
    // here, so keep strings to 23 letters or fewer.
    out_.push_back(static_cast<std::uint8_t>(0x60 + s.size()));
    out_.insert(out_.end(), s.begin(), s.end());
    return *this;
  }
  const Bytes& bytes() const { return out_; }

 private:
  Bytes out_;
};

// N sets the field size and is checked at compile time against the slot member: 16 for salts, 24
// for nonces.
template <std::size_t N>
std::array<std::uint8_t, N> filled(int v) {
  std::array<std::uint8_t, N> a;
  a.fill(static_cast<std::uint8_t>(v));
  return a;
}

// Sixteen different bytes, 00 to 0f, so a reversed or shifted id shows up in the comparison, which
// a constant fill would hide.
MasterId counting_id() {
  MasterId id;
  for (int i = 0; i < 16; ++i) id[i] = static_cast<std::uint8_t>(i);
  return id;
}

// Each field has its own fill byte, so a swapped field or slot changes the encoded bytes. The
// version is left at its default, which the byte tests expect to be 1.
Header two_external_slots() {
  Header h;
  h.master_id = counting_id();
  h.slots.push_back(Slot{1, ExternalSlot{filled<16>(0x11)}, filled<24>(0x22), Bytes(48, 0x33)});
  h.slots.push_back(Slot{2, ExternalSlot{filled<16>(0x44)}, filled<24>(0x55), Bytes(48, 0x66)});
  return h;
}

// Spells out one slot as an indefinite-length map: 0xBF opens it and 0xFF closes it. The 16-byte
// salt fits the short head 0x50, while lengths from 24 up need 0x58 and a length byte, hence 0x58
// 0x18 for the nonce and 0x58 0x30 for the 48 wrapped bytes.
Raw& external_slot(Raw& r, int id, int salt, int nonce, int wrapped) {
  return r.b({0xBF})
      .text("id").b({id})
      .text("kind").text("external")
      .text("salt").b({0x50}).fill(salt, 16)
      .text("nonce").b({0x58, 0x18}).fill(nonce, 24)
      .text("wrapped").b({0x58, 0x30}).fill(wrapped, 48)
      .b({0xFF});
}

TEST(HeaderEncodeTest, TwoExternalSlotsExactBytes) {
  Raw expected;
  // The top level is a definite map of three entries (0xA3), unlike the slots inside it, which are
  // indefinite. Both forms are part of the pinned format.
  expected.b({0xA3}).text("version").b({0x01}).text("master_id").b({0x50});
  for (int i = 0; i < 16; ++i) expected.b({i});
  expected.text("slots").b({0x82});
  external_slot(expected, 1, 0x11, 0x22, 0x33);
  external_slot(expected, 2, 0x44, 0x55, 0x66);

  Bytes encoded = two_external_slots().encode();
  // 44 bytes come before the first slot (1 map head, 9 version, 27 master id, 7 for the slots key
  // and array head), and each slot takes 132: 44 + 2 * 132 = 308.
  EXPECT_EQ(encoded.size(), 308u);
  EXPECT_EQ(to_hex(encoded), to_hex(expected.bytes()));
}

// The record ties a wrapped key to its file and slot: version, master id, slot id, kind and salt.
// The nonce and the wrapped bytes are not in it. Changing a byte of this layout would make
// existing slots fail to unwrap, since the record is authenticated along with the key.
TEST(HeaderEncodeTest, BindingRecordExactBytes) {
  Header h = two_external_slots();
  Raw expected;
  expected.b({0xBF}).text("version").b({0x01}).text("master_id").b({0x50});
  for (int i = 0; i < 16; ++i) expected.b({i});
  expected.text("slot_id").b({0x01}).text("kind").text("external").text("salt").b({0x50}).fill(0x11, 16).b({0xFF});

  Bytes aad = slot_aad(h, 1, h.slots[0].kind);
  EXPECT_EQ(aad.size(), 83u);
  EXPECT_EQ(to_hex(aad), to_hex(expected.bytes()));
}

// CBOR holds integers up to 23 in the head byte itself; 24 is the first that needs 0x18 and a
// value byte, so it appears as 0x18 0x18. The id is checked in both the file and the binding
// record, because the two are separate encodings.
TEST(HeaderEncodeTest, LongIdsUseTheOneBytePrefix) {
  Header h;
  h.slots.push_back(Slot{24, RecoverySlot{}, {}, Bytes(48, 0)});
  Bytes file = h.encode();
  // The key is included in the search pattern, since 0x18 0x18 alone could match elsewhere in the
  // file.
  Bytes id_entry = {0x62, 'i', 'd', 0x18, 0x18};
  EXPECT_NE(std::search(file.begin(), file.end(), id_entry.begin(), id_entry.end()), file.end());
  Bytes aad = slot_aad(h, 24, h.slots[0].kind);
  Bytes slot_id_entry = {0x67, 's', 'l', 'o', 't', '_', 'i', 'd', 0x18, 0x18};
  EXPECT_NE(std::search(aad.begin(), aad.end(), slot_id_entry.begin(), slot_id_entry.end()), aad.end());
}

// The ids have gaps, so they must be read from the file and not worked out from the position. The
// last slot carries only 3 wrapped bytes: decoding accepts that length, and a wrong one is left
// for unwrapping to find.
TEST(HeaderRoundTripTest, EveryKindSurvives) {
  Header h;
  h.master_id = counting_id();
  h.slots.push_back(Slot{1, KeystoreSlot{"Ostrel", "keyslots/000102030405060708090a0b0c0d0e0f"}, filled<24>(1),
                         Bytes(48, 1)});
  h.slots.push_back(Slot{5, PassphraseSlot{{65536, 3, 4}, filled<16>(2)}, filled<24>(2), Bytes(48, 2)});
  h.slots.push_back(Slot{6, RecoverySlot{filled<16>(3)}, filled<24>(3), Bytes(48, 3)});
  h.slots.push_back(Slot{7, FileSlot{"/home/u/.local/share/Ostrel/keyslots.key"}, filled<24>(4), Bytes(48, 4)});
  h.slots.push_back(Slot{9, ExternalSlot{filled<16>(5)}, filled<24>(5), Bytes(3, 5)});

  Bytes encoded = h.encode();
  auto decoded = Header::decode(encoded);
  ASSERT_TRUE(decoded.has_value()) << decoded.error().message();
  EXPECT_EQ(*decoded, h);
  // Comparing bytes as well as objects also catches a difference that Header's equality would not
  // see.
  EXPECT_EQ(to_hex(decoded->encode()), to_hex(encoded));
}

// Looks for one contiguous run, so order and adjacency both count: kind, then params, then salt.
// The cost 19456 is 0x4C00 and needs the two-byte form 0x19 0x4C 0x00, while 2 and 1 fit in their
// head bytes.
TEST(HeaderRoundTripTest, PassphraseEntriesInOrder) {
  Header h;
  h.slots.push_back(Slot{1, PassphraseSlot{{19456, 2, 1}, filled<16>(7)}, {}, Bytes(48, 0)});
  Bytes encoded = h.encode();
  Raw kind;
  kind.text("kind").text("passphrase").text("params").b({0xA3})
      .text("m_cost").b({0x19, 0x4C, 0x00}).text("t_cost").b({0x02}).text("p_cost").b({0x01})
      .text("salt").b({0x50}).fill(7, 16);
  EXPECT_NE(std::search(encoded.begin(), encoded.end(), kind.bytes().begin(), kind.bytes().end()), encoded.end());
}

// Re-encodes `h` with a changed top-level or slot map, through the shared codec.
Bytes edited(const Header& h, const std::function<void(common::cbor::Value&)>& edit) {
  auto v = common::cbor::decode(h.encode());
  EXPECT_TRUE(v.has_value());
  edit(*v);
  return common::cbor::encode(*v);
}

// Returns a reference into `root`, so edits land in the tree that is encoded afterwards. It
// expects `slots` to be present and `i` to be in range.
common::cbor::Map& slot_map(common::cbor::Value& root, std::size_t i) {
  return root.find("slots")->as_array()[i].as_map();
}

TEST(HeaderDecodeTest, ToleratesWhatTheWriterNeverProduces) {
  Header h = two_external_slots();
  // Unknown keys at the top and in a slot are dropped on the next write.
  Bytes extra = edited(h, [](common::cbor::Value& root) {
    root.as_map().emplace_back("comment", "hello");
    slot_map(root, 0).emplace_back("note", 1);
  });
  auto decoded = Header::decode(extra);
  ASSERT_TRUE(decoded.has_value()) << decoded.error().message();
  // Equal bytes show that both unknown keys were ignored on reading and that nothing else moved.
  EXPECT_EQ(to_hex(decoded->encode()), to_hex(h.encode()));

  // Trailing bytes after the item are not looked at.
  Bytes trailing = h.encode();
  trailing.push_back(0x00);
  trailing.push_back(0xFF);
  EXPECT_TRUE(Header::decode(trailing).has_value());

  // A tag in front of the map, and a version in a longer form than needed.
  Bytes tagged = {0xD8, 0x37};
  Bytes body = h.encode();
  // Offset 9 follows from the layout: 1 byte of map head and 8 for the "version" key. The
  // assertion stops the test if that changes, before the wrong byte is patched.
  ASSERT_EQ(body[9], 0x01);  // the version's value byte
  body[9] = 0x18;            // 0x18 0x01: version 1 in the one-byte form
  body.insert(body.begin() + 10, 0x01);
  tagged.insert(tagged.end(), body.begin(), body.end());
  decoded = Header::decode(tagged);
  ASSERT_TRUE(decoded.has_value()) << decoded.error().message();
  EXPECT_EQ(*decoded, h);
}

// Each case applies one edit to a good header. missing_slots relies on `slots` being the last
// top-level entry, and the duplicate cases on emplace_back adding a second entry instead of
// replacing the first. The id 4294967296 is one more than a u32 can hold.
TEST(HeaderDecodeTest, Faults) {
  Header h = two_external_slots();
  using common::cbor::Value;
  struct Case {
    const char* name;
    Bytes bytes;
    std::string text;  // expected Invalid text (after the fixed prefix)
  } cases[] = {
      {"missing_slots", edited(h, [](Value& r) { r.as_map().pop_back(); }), "missing field `slots`"},
      {"missing_kind",
       edited(h, [](Value& r) { std::erase_if(slot_map(r, 1), [](auto& e) { return e.first == Value("kind"); }); }),
       "missing field `kind`"},
      {"missing_salt",
       edited(h, [](Value& r) { std::erase_if(slot_map(r, 0), [](auto& e) { return e.first == Value("salt"); }); }),
       "missing field `salt`"},
      {"duplicate_version", edited(h, [](Value& r) { r.as_map().emplace_back("version", 1); }),
       "duplicate field `version`"},
      {"duplicate_id", edited(h, [](Value& r) { slot_map(r, 0).emplace_back("id", 3); }), "duplicate field `id`"},
      {"unknown_kind", edited(h, [](Value& r) { *r.find("slots")->as_array()[0].find("kind") = Value("pin"); }),
       "unknown variant `pin`, expected one of `keystore`, `passphrase`, `recovery`, `file`, `external`"},
      {"kind_not_text", edited(h, [](Value& r) { *r.find("slots")->as_array()[0].find("kind") = Value(2); }),
       "invalid type: integer `2`, expected variant identifier"},
      {"short_nonce",
       edited(h, [](Value& r) { *r.find("slots")->as_array()[0].find("nonce") = Value(Bytes(23, 0)); }),
       "invalid length 23, expected a byte array of length 24"},
      {"master_id_text", edited(h, [](Value& r) { *r.find("master_id") = Value("id"); }),
       "invalid type: string \"id\", expected a byte array of length 16"},
      {"version_text", edited(h, [](Value& r) { *r.find("version") = Value("1"); }),
       "invalid type: string \"1\", expected u32"},
      // A text read from the file is quoted with its escapes, as the backup
      // reader quotes it: a quote or a line end in it cannot pass for the
      // end of the text or of the message.
      {"version_text_with_quote_and_line_end",
       edited(h, [](Value& r) { *r.find("version") = Value("1\", \"ok\n"); }),
       "invalid type: string \"1\\\", \\\"ok\\n\", expected u32"},
      {"id_too_large",
       edited(h, [](Value& r) { *r.find("slots")->as_array()[0].find("id") = Value(4294967296LL); }),
       "invalid value: integer `4294967296`, expected u32"},
      {"slot_not_map", edited(h, [](Value& r) { r.find("slots")->as_array()[0] = Value(1); }),
       "invalid type: integer `1`, expected struct Slot"},
      {"top_not_map", common::cbor::encode(Value(common::cbor::Array{})), "invalid type: sequence, expected map"},
      {"key_not_text", edited(h, [](Value& r) { r.as_map().emplace_back(7, 1); }),
       "invalid type: integer `7`, expected field identifier"},
  };
  for (const auto& c : cases) {
    auto r = Header::decode(c.bytes);
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(r.error().kind(), Error::Kind::Invalid) << c.name;
    EXPECT_EQ(r.error().message(), "key-slot file is not valid: " + c.text) << c.name;
  }

  Bytes truncated = h.encode();
  // The cut falls inside the first slot's nonce: its data starts at offset 93, so 7 of 24 bytes
  // remain. Only the error kind is checked here, not the text.
  truncated.resize(100);
  auto r = Header::decode(truncated);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), Error::Kind::Invalid);
}

TEST(HeaderDecodeTest, OtherVersionsAreRefusedAfterReading) {
  Header h = two_external_slots();
  // encode() writes the version it is given, so this file is well-formed apart from the number.
  // The separate kind and version_found() let a caller tell a file in another format from a
  // damaged one.
  h.version = 2;
  auto r = Header::decode(h.encode());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), Error::Kind::Version);
  EXPECT_EQ(r.error().version_found(), 2u);
  EXPECT_EQ(r.error().message(), "unsupported key-slot file version 2");
}

}  // namespace
}  // namespace keyslots::format

// Document accessors, set, and decoding.
#include <gtest/gtest.h>

#include "document-store/domain.h"
#include "document-store/tests/test_util.h"

namespace document_store {
namespace {

using testing_util::unhex;

using testing_util::kTwo64;

cbor::Value bytes_of(std::size_t n, std::uint8_t fill = 0xab) { return cbor::Value(cbor::Bytes(n, fill)); }

TEST(DocumentAccessors, FirstTextKeyDecides) {
  Document d(cbor::Map{{"uid", "text"}, {"uid", cbor::Value(cbor::Bytes{1, 2})}});
  // The lookup stops at the first "uid" and finds text there; it does not go on to the valid byte
  // string after it.
  EXPECT_FALSE(d.uid().has_value());

  Document ok(cbor::Map{{"uid", cbor::Value(cbor::Bytes{})}, {"_type", "note"}});
  ASSERT_TRUE(ok.uid().has_value());
  // An empty byte string counts as a present uid, since uid() sets no minimum length.
  EXPECT_TRUE(ok.uid()->empty());
  EXPECT_EQ(ok.doc_type(), "note");
  EXPECT_FALSE(Document(cbor::Map{{"_type", 5}}).doc_type().has_value());
}

struct TimeCase {
  const char* name;
  cbor::Value value;
  std::optional<std::uint64_t> expected;
};
void PrintTo(const TimeCase& c, std::ostream* os) { *os << c.name; }

class DocumentTime : public ::testing::TestWithParam<TimeCase> {};

TEST_P(DocumentTime, ReadsOnlyUnsigned64) {
  Document d(cbor::Map{{"time", GetParam().value}});
  EXPECT_EQ(d.time(), GetParam().expected);
}

// The accepted range ends at 2^64 - 1. One more gives nullopt rather than wrapping to 0, and -1
// does not turn into a huge time. Floats and texts are not converted.
INSTANTIATE_TEST_SUITE_P(
    Cases, DocumentTime,
    ::testing::Values(TimeCase{"Zero", cbor::Value(0), 0},
                      TimeCase{"MinusOne", cbor::Value(-1), std::nullopt},
                      TimeCase{"Max", cbor::Value(kTwo64 - 1), UINT64_MAX},
                      TimeCase{"TwoTo64", cbor::Value(kTwo64), std::nullopt},
                      TimeCase{"Float", cbor::Value(2.5), std::nullopt},
                      TimeCase{"Text", cbor::Value("5"), std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(DocumentAccessors, HashFieldsNeedExactly32Bytes) {
  for (const char* key : {"parent", "root", "prev"}) {
    SCOPED_TRACE(key);
    auto read = [&](const Document& d) {
      // The copy into std::string makes == compare characters; on two char pointers it would
      // compare addresses.
      std::string k = key;
      return k == "parent" ? d.parent() : k == "root" ? d.root() : d.prev();
    };
    EXPECT_FALSE(read(Document(cbor::Map{{key, bytes_of(31)}})).has_value());
    EXPECT_FALSE(read(Document(cbor::Map{{key, bytes_of(33)}})).has_value());
    // This text has the right length of 32 but the wrong kind: only a byte string is read as a
    // hash.
    EXPECT_FALSE(read(Document(cbor::Map{{key, cbor::Value(std::string(32, 'a'))}})).has_value());
    auto h = read(Document(cbor::Map{{key, bytes_of(32)}}));
    ASSERT_TRUE(h.has_value());
    EXPECT_EQ(h->to_hex(), bytes_to_lower_hex(cbor::Bytes(32, 0xab)));
  }
}

TEST(DocumentSet, ReplacesFirstInPlaceOrAppends) {
  Document d(cbor::Map{{"a", 1}, {"b", 2}, {"a", 3}});
  d.set("a", cbor::Value(9));
  d.set("c", cbor::Value(4));
  // The first "a" keeps its place and takes the 9, the second "a" keeps its 3, and the new key "c"
  // goes to the end.
  EXPECT_EQ(d, Document(cbor::Map{{"a", 9}, {"b", 2}, {"a", 3}, {"c", 4}}));

  d.set_uid(std::vector<std::uint8_t>{7});
  d.set_doc_type("t");
  EXPECT_EQ(d.uid(), cbor::Bytes{7});
  EXPECT_EQ(d.doc_type(), "t");
  // Four entries from before, plus "uid" and "_type", which were both absent and so appended.
  EXPECT_EQ(d.entries().size(), 6u);
}

TEST(DocumentSet, NonTextKeysAreNeverMatched) {
  auto d = Document::from_cbor(unhex("a2 01 02 6131 03"));  // {1: 2, "1": 3}
  ASSERT_TRUE(d.has_value());
  ASSERT_NE(d->get("1"), nullptr);
  EXPECT_EQ(*d->get("1"), cbor::Value(3));
  d->set("1", cbor::Value(4));
  // The integer key 1 comes first in the map, yet set("1") passes over it and its value stays 2.
  EXPECT_EQ(d->entries()[0].second, cbor::Value(2));
}

struct DecodeCase {
  const char* name;
  const char* hex;
  std::optional<DocumentError::Kind> error;
};
void PrintTo(const DecodeCase& c, std::ostream* os) { *os << c.name; }

class DocumentFromCbor : public ::testing::TestWithParam<DecodeCase> {};

TEST_P(DocumentFromCbor, Decodes) {
  auto d = Document::from_cbor(unhex(GetParam().hex));
  if (!GetParam().error) {
    EXPECT_TRUE(d.has_value()) << d.error().message();
    // Leaves early because error() may only be read when the result holds no value; the message
    // above is evaluated only if the check fails.
    return;
  }
  ASSERT_FALSE(d.has_value());
  EXPECT_EQ(d.error().kind, *GetParam().error);
  if (d.error().kind == DocumentError::Kind::Cbor) {
    // The prefixes come from two layers: the codec's "decode: " is already in the stored text, and
    // message() adds "cbor: " before it.
    EXPECT_TRUE(d.error().text.starts_with("decode: ")) << d.error().text;
    EXPECT_TRUE(d.error().message().starts_with("cbor: decode: ")) << d.error().message();
  } else {
    EXPECT_EQ(d.error().message(), "document must be a CBOR map at the top level");
  }
}

// No error means the bytes must decode. In TrailingBytesIgnored, a0 is already a complete empty
// map, so the ff bytes are not read as part of it. In TruncatedMap, a2 promises two entries but
// only one follows.
INSTANTIATE_TEST_SUITE_P(
    Cases, DocumentFromCbor,
    ::testing::Values(DecodeCase{"EmptyMap", "a0", std::nullopt},
                      DecodeCase{"IntegerKey", "a1 01 02", std::nullopt},
                      DecodeCase{"TrailingBytesIgnored", "a0 ff ff", std::nullopt},
                      DecodeCase{"Array", "80", DocumentError::Kind::NotAMap},
                      DecodeCase{"Text", "6161", DocumentError::Kind::NotAMap},
                      DecodeCase{"Integer", "01", DocumentError::Kind::NotAMap},
                      DecodeCase{"Empty", "", DocumentError::Kind::Cbor},
                      DecodeCase{"TruncatedMap", "a2 6161 01", DocumentError::Kind::Cbor}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(DocumentFromCborDepth, RefusesNestingBeyond256) {
  // A map holding 256 nested arrays is 257 levels deep.
  std::vector<std::uint8_t> bytes{0xa1, 0x61, 'a'};
  // Each 0x81 opens an array of one element, so these 256 bytes nest 256 arrays under the key "a",
  // and the 0x00 that follows is the innermost value.
  bytes.insert(bytes.end(), 256, 0x81);
  bytes.push_back(0x00);
  auto d = Document::from_cbor(bytes);
  ASSERT_FALSE(d.has_value());
  EXPECT_EQ(d.error().kind, DocumentError::Kind::Cbor);

  // Index 3 is the first 0x81, just after the map head and its two-byte key. Removing it leaves
  // 255 arrays and the map, still well-formed.
  bytes.erase(bytes.begin() + 3);  // one level less: 256
  EXPECT_TRUE(Document::from_cbor(bytes).has_value());
}

TEST(DocumentErrorText, DebugForm) {
  EXPECT_EQ(DocumentError::not_a_map().debug(), "NotAMap");
  EXPECT_EQ(DocumentError::cbor("decode: \"x\"\\ end\n\x01").debug(),
            "Cbor(\"decode: \\\"x\\\"\\\\ end\\n\\u{1}\")");
  EXPECT_EQ(DocumentError::cbor("decode: eof").message(), "cbor: decode: eof");
}

// A value that is already decoded meets the same top-level rule as bytes do, and an empty map is
// enough to pass it.
TEST(DocumentFromValue, RefusesNonMap) {
  EXPECT_EQ(Document::from_value(cbor::Value(1)).error(), DocumentError::not_a_map());
  EXPECT_TRUE(Document::from_value(cbor::Value(cbor::Map{})).has_value());
}

}  // namespace
}  // namespace document_store

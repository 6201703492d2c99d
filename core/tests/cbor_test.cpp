// The core's CBOR writer and reader: exact bytes out, paths and limits in.
#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "core/base/cbor.h"
#include "core/tests/connection_double.h"

namespace quon {
namespace {

using testing::from_hex;
using testing::to_hex;

// Checks the CBOR writer against exact hex and the reader against hand-made input. Writer tests
// set up a writer over a small stack buffer, append to it and finish it; finishing adds the
// closing breaks, so finish_hex does that before it takes the bytes. Reader tests look a value up
// by path or index, or lay a cbor_value_t directly over the bytes, and then read it or step on
// from it. Such values refer to the input, which must outlive them. The last tests measure single
// items with cbor_data_size, which gives 0 for input that is cut short, malformed or nested too
// deeply.
std::string finish_hex(cbor_writer_t* w) {
  std::size_t n = cbor_writer_finish(w);
  return to_hex(cbor_writer_data(w), n);
}

// ---- Writer ------------------------------------------------------------------

TEST(CborWriter, EmptyMapIsBreakTerminated) {
  std::uint8_t buf[16];
  cbor_writer_t w;
  ASSERT_EQ(cbor_writer_init(&w, buf, sizeof buf), 0);
  // Init has already opened the top-level map (bf), and finish closes it (ff), so even an
  // untouched writer yields a valid item.
  EXPECT_EQ(finish_hex(&w), "bfff");
  // Finishing again gives the same length.
  EXPECT_EQ(cbor_writer_finish(&w), 2u);
}

TEST(CborWriter, KeyedValuesAndNestedContainers) {
  std::uint8_t buf[128];
  cbor_writer_t w;
  cbor_writer_init(&w, buf, sizeof buf);
  const std::uint8_t b[2] = {0x01, 0xff};
  const std::uint8_t raw[3] = {0x82, 0x01, 0x02};  // [1, 2]
  cbor_append_string(&w, "s", "hi");
  cbor_append_binary(&w, "b", b, 2);
  // CBOR stores a negative number as -1 - n, so -500 is written as n = 499 = 0x1f3, and INT64_MIN
  // on the next line as n = 2^63 - 1.
  cbor_append_int(&w, "i", -500);
  cbor_append_long(&w, "l", INT64_MIN);
  cbor_append_bool(&w, "t", true);
  // Raw bytes are copied in unchecked form as the value of "r", so they have to be exactly one
  // complete item for the map to stay well formed.
  cbor_append_raw(&w, "r", raw, 3);
  cbor_append_start_array(&w, "a");
  cbor_append_string_elem(&w, "x");
  cbor_append_binary_elem(&w, b, 1);
  // Elements of an array take no key, but inside the map opened here the keyed calls apply again,
  // until it is finished and the array goes on.
  cbor_append_start_object_elem(&w);
  cbor_append_bool(&w, "f", false);
  cbor_append_finish_object(&w);
  cbor_append_finish_array(&w);
  cbor_append_start_object(&w, "m");  // left open: finish closes it
  EXPECT_EQ(finish_hex(&w),
            "bf"
            "6173" "626869"                // "s": "hi"
            "6162" "4201ff"                // "b": h'01ff'
            "6169" "3901f3"                // "i": -500
            "616c" "3b7fffffffffffffff"    // "l": -2^63
            "6174" "f5"                    // "t": true
            "6172" "820102"                // "r": [1, 2] as given
            "6161" "9f" "6178" "4101" "bf6166f4ff" "ff"  // "a": ["x", h'01', {"f": false}]
            "616d" "bfff"                  // "m": {}
            "ff");
}

TEST(CborWriter, TopLevelValueWriters) {
  std::uint8_t buf[16];
  cbor_writer_t w;
  // This init opens no container, so one bare value can be the whole output: a head byte and three
  // letters, 4 bytes with no break.
  cbor_writer_init_value(&w, buf, sizeof buf);
  ASSERT_EQ(cbor_write_string(&w, "abc"), 0);
  EXPECT_EQ(cbor_writer_finish(&w), 4u);
  EXPECT_EQ(to_hex(buf, 4), "63616263");

  cbor_writer_init_value(&w, buf, sizeof buf);
  cbor_write_array_begin(&w);
  cbor_append_string_elem(&w, "ok");
  // Only the array opened by hand is closed, so there is one break and no map around it.
  EXPECT_EQ(finish_hex(&w), "9f626f6bff");

  cbor_writer_init_value(&w, buf, sizeof buf);
  EXPECT_EQ(cbor_write_null(&w), 0);
  EXPECT_EQ(finish_hex(&w), "f6");
}

// There are two grades of failure. A call that does not fit the current place returns -1 and
// leaves error at 0, so the writer stays usable; a caller fault sets error, and then finish yields
// 0 bytes.
TEST(CborWriter, CallsOutOfPlaceFailWithoutTheFlag) {
  std::uint8_t buf[32];
  cbor_writer_t w;
  cbor_writer_init_value(&w, buf, sizeof buf);
  EXPECT_EQ(cbor_append_string(&w, "k", "v"), -1);  // no container open
  EXPECT_EQ(w.error, 0);
  cbor_writer_init(&w, buf, sizeof buf);
  EXPECT_EQ(cbor_write_bool(&w, true), -1);  // a container is open
  EXPECT_EQ(cbor_append_finish_object(&w), -1);  // level 0 closes only at finish
  EXPECT_EQ(w.error, 0);
  // A map opened as an array element inside a map is a caller fault.
  EXPECT_EQ(cbor_append_start_object_elem(&w), -1);
  EXPECT_EQ(w.error, -1);
  EXPECT_EQ(cbor_writer_finish(&w), 0u);
}

TEST(CborWriter, SixteenthNestedLevelFails) {
  std::uint8_t buf[128];
  cbor_writer_t w;
  cbor_writer_init(&w, buf, sizeof buf);
  // The top-level map is level 0, so 15 more make 16 open containers and the next one fails. Each
  // takes 3 bytes (61 6b bf), 46 in all with the first, so the 128-byte buffer is not what stops
  // it.
  for (int i = 0; i < 15; ++i) EXPECT_EQ(cbor_append_start_object(&w, "k"), 0) << i;
  EXPECT_EQ(cbor_append_start_object(&w, "k"), -1);
  EXPECT_EQ(w.error, -1);
  EXPECT_EQ(cbor_writer_finish(&w), 0u);
}

TEST(CborWriter, NoRoomForTheClosingBreaks) {
  // {"a": [ "x" ]} needs bf 6161 9f 6178 ff ff = 8 bytes; give it 6.
  std::uint8_t buf[6];
  cbor_writer_t w;
  cbor_writer_init(&w, buf, sizeof buf);
  // The head of the map, the key and the array take 4 bytes and "x" takes 2, so both appends
  // succeed and fill the buffer exactly. Only finish finds no room for its two breaks.
  ASSERT_EQ(cbor_append_start_array(&w, "a"), 0);
  ASSERT_EQ(cbor_append_string_elem(&w, "x"), 0);
  EXPECT_EQ(cbor_writer_finish(&w), 0u);
  EXPECT_EQ(w.error, -1);
  // The flag is sticky.
  EXPECT_EQ(cbor_append_string_elem(&w, "y"), -1);
}

// ---- Reader ------------------------------------------------------------------

struct PathCase {
  // Also becomes the test's name, so it may hold only letters, digits and underscores.
  const char* name;
  const char* hex;
  const char* path;
  bool found;
  std::int64_t value;  // when found and an integer
};

class CborPath : public ::testing::TestWithParam<PathCase> {};

TEST_P(CborPath, Finds) {
  const PathCase& c = GetParam();
  auto bytes = from_hex(c.hex);
  cbor_reader_t r;
  cbor_value_t v;
  int rc = cbor_reader_find(&r, bytes.data(), bytes.size(), c.path, &v);
  // Asserted, not just expected, so that v is not read after a lookup that failed unexpectedly.
  ASSERT_EQ(rc == 0, c.found);
  if (c.found && cbor_reader_type(&v) == CBOR_TYPE_INTEGER) {
    std::int64_t x = 0;
    ASSERT_EQ(cbor_reader_get_long(&v, &x), 0);
    EXPECT_EQ(x, c.value);
  }
}

// A path segment is a key in a map and an index from 0 in an array: 820a14 is [10, 20], so "1"
// gives 20, while "2", "-1" and "1x" find nothing. A dot at the end is ignored, and a key sent in
// chunks still matches. The rpc_argument row combines these: under "args", element 0, key "luid"
// holds 182a, which is 42.
INSTANTIATE_TEST_SUITE_P(
    Cases, CborPath,
    ::testing::Values(
        PathCase{"index_past_end", "820a14", "2", false, 0},
        PathCase{"second_element", "820a14", "1", true, 20},
        PathCase{"negative_index", "820a14", "-1", false, 0},
        PathCase{"index_with_suffix", "820a14", "1x", false, 0},
        PathCase{"map_in_map", "a16161a1616205", "a.b", true, 5},
        PathCase{"key_into_array", "a161618105", "a.b", false, 0},
        PathCase{"trailing_dot", "a16161a1616205", "a.b.", true, 5},
        PathCase{"missing_key", "a16161a1616205", "a.c", false, 0},
        PathCase{"indefinite_containers", "bf61619f0a0bffff", "a.1", true, 11},
        PathCase{"chunked_key", "bf7f6161ff07ff", "a", true, 7},
        PathCase{"rpc_argument", "bf6461726773 9fbf646c756964 182aff ffff", "args.0.luid", true, 42},
        PathCase{"into_an_integer", "a1616105", "a.b", false, 0},
        PathCase{"top_level_not_a_container", "05", "", false, 0}),
    [](const ::testing::TestParamInfo<PathCase>& info) { return std::string(info.param.name); });

TEST(CborReader, EmptyPathAndPathLimit) {
  auto bytes = from_hex("a1616105");
  cbor_reader_t r;
  cbor_value_t v;
  // An empty path gives the top-level container itself.
  ASSERT_EQ(cbor_reader_find(&r, bytes.data(), bytes.size(), "", &v), 0);
  EXPECT_EQ(cbor_reader_type(&v), CBOR_TYPE_MAP);
  std::string longest(255, 'a');
  std::string too_long(256, 'a');
  EXPECT_EQ(cbor_reader_find(&r, bytes.data(), bytes.size(), longest.c_str(), &v), -1);  // missing key
  EXPECT_EQ(cbor_reader_find(&r, bytes.data(), bytes.size(), too_long.c_str(), &v), -1);
  // Finding nothing leaves error at 0, even for the path that is too long. It is set when the
  // input itself cannot be searched, as with the bare integer below.
  EXPECT_EQ(r.error, 0);
  auto scalar = from_hex("05");
  EXPECT_EQ(cbor_reader_find(&r, scalar.data(), scalar.size(), "", &v), -1);
  EXPECT_EQ(r.error, -1);
}

// The same two grades as for paths: an index past the end, or a map in place of an array, is a
// plain -1, while a top-level text, which is no container, also sets error.
TEST(CborReader, ArrayAt) {
  auto arr = from_hex("83010203");
  auto map = from_hex("a0");
  auto text = from_hex("6161");
  cbor_reader_t r;
  cbor_value_t v;
  std::int32_t x = 0;
  ASSERT_EQ(cbor_reader_array_at(&r, arr.data(), arr.size(), 2, &v), 0);
  cbor_reader_get_int(&v, &x);
  EXPECT_EQ(x, 3);
  EXPECT_EQ(cbor_reader_array_at(&r, arr.data(), arr.size(), 3, &v), -1);
  EXPECT_EQ(cbor_reader_array_at(&r, map.data(), map.size(), 0, &v), -1);
  EXPECT_EQ(r.error, 0);
  EXPECT_EQ(cbor_reader_array_at(&r, text.data(), text.size(), 0, &v), -1);
  EXPECT_EQ(r.error, -1);
}

TEST(CborReader, StringFitsOnlyWithinTheBuffer) {
  std::string s48(48, 'x');
  std::string s49(49, 'x');
  auto item = [](const std::string& s) {
    // 0x78 is the head of a text whose length follows in one byte, the form needed for lengths
    // from 24 to 255.
    std::vector<std::uint8_t> b = {0x78, static_cast<std::uint8_t>(s.size())};
    b.insert(b.end(), s.begin(), s.end());
    return b;
  };
  auto b48 = item(s48);
  auto b49 = item(s49);
  // The value is laid over the item by hand because cbor_reader_find refuses a top-level item that
  // is not a container.
  cbor_value_t v{b48.data(), b48.size(), 0, 1, 0};
  char buf[48];
  std::memset(buf, 'Z', sizeof buf);
  std::size_t n = 0;
  EXPECT_EQ(cbor_reader_get_string(&v, buf, sizeof buf, &n), 0);
  EXPECT_EQ(n, 48u);
  // An exact fit succeeds without a terminator, so a caller has to go by the returned length. One
  // byte more is refused, not cut short.
  EXPECT_EQ(std::memcmp(buf, s48.data(), 48), 0);  // no room, so no NUL
  cbor_value_t w{b49.data(), b49.size(), 0, 1, 0};
  EXPECT_EQ(cbor_reader_get_string(&w, buf, sizeof buf, &n), -1);
  char big[64];
  EXPECT_EQ(cbor_reader_get_string(&v, big, sizeof big, &n), 0);
  EXPECT_EQ(std::string(big), s48);  // NUL added when there is room
}

// Texts are read only when they are UTF-8; byte strings carry anything.
TEST(CborReader, TextsThatAreNotUtf8AreRefused) {
  struct Case {
    const char* name;
    const char* hex;
    int result;
  } cases[] = {
      {"two-byte e acute", "62c3a9", 0},
      {"four-byte emoji", "64f09f9880", 0},
      {"stray continuation", "628061", -1},
      {"lone 0xff", "61ff", -1},
      {"cut sequence", "61c3", -1},
      {"overlong slash", "62c0af", -1},
      {"surrogate", "63eda080", -1},
      {"past U+10FFFF", "64f4908080", -1},
      {"bad byte in a later chunk", "7f6161618aff", -1},
  };
  for (const Case& c : cases) {
    auto bytes = from_hex(c.hex);
    cbor_value_t v{bytes.data(), bytes.size(), 0, 1, 0};
    char buf[8];
    // Filled with a letter so that a 0 found in the first byte can only have been put there by the
    // reader.
    std::memset(buf, 'Z', sizeof buf);
    std::size_t n = 0;
    EXPECT_EQ(cbor_reader_get_string(&v, buf, sizeof buf, &n), c.result) << c.name;
    if (c.result != 0) {
      // This matters most for the chunked row: its first chunk "a" is valid and the fault comes
      // only in the second, so anything already copied has to be wiped.
      EXPECT_EQ(buf[0], 0) << c.name << ": nothing of it stays in the buffer";
    }
  }
  // The same byte 0xff that was refused as a text is accepted here as a byte string.
  auto raw = from_hex("41ff");
  cbor_value_t b{raw.data(), raw.size(), 0, 1, 0};
  std::uint8_t out[4];
  std::size_t n = 0;
  EXPECT_EQ(cbor_reader_get_binary(&b, out, sizeof out, &n), 0);
}

TEST(CborReader, ChunkedStringsCopyWhole) {
  // 7f opens a chunked text, 62 and 63 head its two chunks and ff ends it; the chunk heads must
  // not show up in the copy.
  auto bytes = from_hex("7f62616263636465ff");  // "ab" "cde"
  cbor_value_t v{bytes.data(), bytes.size(), 0, 1, 0};
  char buf[8];
  std::size_t n = 0;
  ASSERT_EQ(cbor_reader_get_string(&v, buf, sizeof buf, &n), 0);
  EXPECT_EQ(std::string(buf), "abcde");
  // In-place reads need a definite length.
  auto chunked = from_hex("5f4101ff");
  cbor_value_t c{chunked.data(), chunked.size(), 0, 1, 0};
  // The chunks have heads between them, so there is no single run of bytes to point at. Copying
  // the same value still works.
  EXPECT_EQ(cbor_reader_get_binary_ptr(&c, &n), nullptr);
  std::uint8_t out[4];
  EXPECT_EQ(cbor_reader_get_binary(&c, out, sizeof out, &n), 0);
  EXPECT_EQ(n, 1u);
}

TEST(CborReader, BinaryPointerSkipsEveryHeadWidth) {
  struct Case {
    std::size_t length;
    // The lengths sit where the head changes width: 23 is the last to fit in the first byte, and
    // 24, 256 and 65536 are the first to need one, two and four further bytes.
    std::size_t head;
  } cases[] = {{23, 1}, {24, 2}, {256, 3}, {65536, 5}};
  for (const Case& c : cases) {
    std::vector<std::uint8_t> item;
    if (c.head == 1) item = {static_cast<std::uint8_t>(0x40 | c.length)};
    if (c.head == 2) item = {0x58, static_cast<std::uint8_t>(c.length)};
    if (c.head == 3) item = {0x59, static_cast<std::uint8_t>(c.length >> 8), static_cast<std::uint8_t>(c.length)};
    if (c.head == 5) item = {0x5a, 0, 1, 0, 0};
    item.resize(item.size() + c.length, 0xab);
    cbor_value_t v{item.data(), item.size(), 0, 1, 0};
    std::size_t n = 0;
    // The pointer leads into the caller's own buffer, just past the head; nothing is copied.
    EXPECT_EQ(cbor_reader_get_binary_ptr(&v, &n), item.data() + c.head);
    EXPECT_EQ(n, c.length);
  }
  // The 9-byte head form.
  std::vector<std::uint8_t> nine = {0x5b, 0, 0, 0, 0, 0, 0, 0, 2, 7, 8};
  cbor_value_t v{nine.data(), nine.size(), 0, 1, 0};
  std::size_t n = 0;
  // A length of 2 in the widest form is accepted: the head need not be the shortest possible.
  EXPECT_EQ(cbor_reader_get_binary_ptr(&v, &n), nine.data() + 9);
  EXPECT_EQ(n, 2u);
  // A length that runs past the buffer is refused.
  nine[8] = 3;
  // The value still refers to the changed vector, whose head now claims 3 bytes while only 2
  // follow it.
  EXPECT_EQ(cbor_reader_get_binary_ptr(&v, &n), nullptr);
}

TEST(CborReader, IntegersBoolsAndIteration) {
  // [-1, 4294967296, -4294967297, true, false, "x"]
  auto bytes = from_hex("86201b00000001000000003b0000000100000000f5f46178");
  cbor_reader_t r;
  cbor_value_t top;
  ASSERT_EQ(cbor_reader_find(&r, bytes.data(), bytes.size(), "", &top), 0);
  cbor_value_t it;
  // The iterator starts on the first element. Reading does not move it, which is why one element
  // can be read both as long and as int below; only advance does.
  ASSERT_EQ(cbor_reader_enter_array(&top, &it), 0);
  std::int64_t l = 0;
  std::int32_t i = 0;
  // Starts as neither 0 nor 1, so the first check cannot pass on a value that was not written.
  std::uint8_t b = 9;
  EXPECT_EQ(cbor_reader_get_long(&it, &l), 0);
  EXPECT_EQ(l, -1);
  cbor_reader_advance(&it);
  EXPECT_EQ(cbor_reader_get_int(&it, &i), 0);
  EXPECT_EQ(i, 0);  // the low 32 bits of 2^32
  cbor_reader_advance(&it);
  EXPECT_EQ(cbor_reader_get_long(&it, &l), 0);
  EXPECT_EQ(l, -4294967297LL);
  EXPECT_EQ(cbor_reader_get_int(&it, &i), 0);
  EXPECT_EQ(i, -1);  // low 32 bits of -2^32 - 1
  cbor_reader_advance(&it);
  EXPECT_EQ(cbor_reader_get_bool(&it, &b), 0);
  EXPECT_EQ(b, 1);
  cbor_reader_advance(&it);
  EXPECT_EQ(cbor_reader_get_bool(&it, &b), 0);
  EXPECT_EQ(b, 0);
  cbor_reader_advance(&it);
  EXPECT_EQ(cbor_reader_type(&it), CBOR_TYPE_TEXT);
  EXPECT_EQ(cbor_reader_get_long(&it, &l), -1);
  // Standing on the last element is not yet the end. Advancing past it succeeds and reaches the
  // end, and only a further advance fails.
  EXPECT_EQ(cbor_reader_at_end(&it), 0);
  EXPECT_EQ(cbor_reader_advance(&it), 0);
  EXPECT_EQ(cbor_reader_at_end(&it), 1);
  EXPECT_EQ(cbor_reader_advance(&it), -1);
}

// ---- Item size ---------------------------------------------------------------

TEST(CborDataSize, CompleteItemsOnly) {
  auto text = from_hex("63616263");
  // The head announces 3 letters, but just 2 of them are within the given size.
  EXPECT_EQ(cbor_data_size(text.data(), 3), 0u);
  auto with_tail = from_hex("6361626300ff");
  // Bytes after the first complete item are left out of the size and are no error.
  EXPECT_EQ(cbor_data_size(with_tail.data(), with_tail.size()), 4u);
  struct Bad {
    const char* hex;
  } bad[] = {
      {"ff"},            // a break outside a container
      {"9f01"},          // no closing break
      {"bf6161ff"},      // a key without a value
      {"5f6161ff"},      // a text chunk in a byte string
      {"1c"},            // reserved additional information
      {"f810"},          // a two-byte simple value with a one-byte form
      {"c1"},            // a tag without its item
      {"9b000000010000000000"},  // a count far past the input
  };
  for (const Bad& b : bad) {
    auto bytes = from_hex(b.hex);
    EXPECT_EQ(cbor_data_size(bytes.data(), bytes.size()), 0u) << b.hex;
  }
}

TEST(CborDataSize, HostileNestingIsRefusedNotRecursed) {
  // 0x81 is an array of one element, so this is 100000 arrays inside each other around a 0. The
  // input is well formed and is refused for its depth alone; 200 levels still pass, so the limit
  // lies in between.
  std::vector<std::uint8_t> deep(100000, 0x81);
  deep.push_back(0x00);
  EXPECT_EQ(cbor_data_size(deep.data(), deep.size()), 0u);
  std::vector<std::uint8_t> ok(200, 0x81);
  ok.push_back(0x00);
  EXPECT_EQ(cbor_data_size(ok.data(), ok.size()), ok.size());
}

TEST(CborDataSize, EveryRfcAppendixExampleIsOneItem) {
  std::ifstream f(std::string(OSTREL_TESTDATA_DIR) + "/cbor/appendix_a.json");
  ASSERT_TRUE(f.good());
  std::stringstream ss;
  ss << f.rdbuf();
  std::string json = ss.str();
  int seen = 0;
  // The JSON is searched as plain text: from each "hex" key on to its colon, then to the next pair
  // of quotes. That is enough because hex digits never need escapes.
  for (std::size_t at = json.find("\"hex\""); at != std::string::npos; at = json.find("\"hex\"", at + 1)) {
    std::size_t open = json.find('"', json.find(':', at) + 1);
    std::size_t close = json.find('"', open + 1);
    auto bytes = from_hex(json.substr(open + 1, close - open - 1));
    // The size has to equal the whole length, so an item measured too short fails as well.
    EXPECT_EQ(cbor_data_size(bytes.data(), bytes.size()), bytes.size()) << json.substr(open + 1, close - open - 1);
    ++seen;
  }
  // Without the count, a file in which the search found nothing would pass with no example
  // checked.
  EXPECT_EQ(seen, 82);
}

}  // namespace
}  // namespace quon

// Hooks, ring buffers, the seconds counter and timers, transport addresses,
// text fields and durable file replacement.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "core/base/address.h"
#include "core/core.h"
#include "core/base/hooks.h"
#include "core/base/ring_buffer.h"
#include "core/tests/connection_double.h"
#include "core/base/text.h"
#include "core/base/timer.h"

namespace quon {
namespace {

using testing::captured_log;
using testing::clear_log;
using testing::CoreTest;

// ---- Ring buffer -------------------------------------------------------------

TEST(RingBuffer, WrapsOnWriteAndRead) {
  std::uint8_t storage[8] = {};
  ring_buffer_t ring;
  // The ring works in the caller's storage, so its capacity is fixed at 8 and a write can never
  // make it larger.
  ring_buffer_init(&ring, storage, 8);
  // Bring the ring to 6 bytes held from offset 5.
  const std::uint8_t fill[5] = {0, 0, 0, 0, 0};
  // Writing 5 and skipping 5 leaves the ring empty with its read offset at 5. The six bytes then
  // land at indexes 5, 6, 7, 0, 1 and 2, so the data already wraps before the partial write below.
  ASSERT_EQ(ring_buffer_write(&ring, fill, 5), 5u);
  ASSERT_EQ(ring_buffer_skip(&ring, 5), 5u);
  const std::uint8_t six[6] = {1, 2, 3, 4, 5, 6};
  ASSERT_EQ(ring_buffer_write(&ring, six, 6), 6u);
  EXPECT_EQ(ring.read_offset, 5u);

  const std::uint8_t more[4] = {7, 8, 9, 10};
  // Only 8 - 6 = 2 bytes are free, so the write is partial: 7 and 8 go in at indexes 3 and 4,
  // while 9 and 10 are left out. The caller learns this only from the returned count.
  EXPECT_EQ(ring_buffer_write(&ring, more, 4), 2u);
  EXPECT_EQ(ring_buffer_space(&ring), 0u);

  std::uint8_t out[10] = {};
  // Asking for more than is held is allowed and returns what there is, joined across the wrap in
  // the order it was written.
  EXPECT_EQ(ring_buffer_read(&ring, out, 10), 8u);
  const std::uint8_t expected[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  EXPECT_EQ(std::memcmp(out, expected, 8), 0);
  EXPECT_EQ(ring_buffer_length(&ring), 0u);
  EXPECT_EQ(ring.read_offset, 5u);  // (5 + 8) mod 8
}

TEST(RingBuffer, FullRingTakesNothing) {
  std::uint8_t storage[4] = {};
  ring_buffer_t ring;
  ring_buffer_init(&ring, storage, 4);
  const std::uint8_t data[4] = {1, 2, 3, 4};
  ASSERT_EQ(ring_buffer_write(&ring, data, 4), 4u);
  const std::uint8_t extra[1] = {9};
  // A full ring refuses new bytes instead of overwriting the oldest ones, which the read below
  // confirms by getting the first four back unchanged.
  EXPECT_EQ(ring_buffer_write(&ring, extra, 1), 0u);
  std::uint8_t out[4] = {};
  EXPECT_EQ(ring_buffer_read(&ring, out, 4), 4u);
  EXPECT_EQ(std::memcmp(out, data, 4), 0);
  EXPECT_EQ(ring_buffer_read(&ring, out, 4), 0u);
}

// A growing ring keeps the order of what it holds when it grows from a
// wrapped state, stops at its limit, and holds no memory once released.
TEST(RingBuffer, AGrowingRingKeepsOrderAcrossGrowthAndStopsAtItsLimit) {
  constexpr std::uint32_t kLimit = 1024 * 1024;
  ring_buffer_t ring;
  // A growing ring takes no memory at init. Its space is counted against the limit, not against
  // the current capacity, so an empty one reports the full 1 MiB free.
  ring_buffer_init_growing(&ring, kLimit);
  EXPECT_EQ(ring.data, nullptr);
  EXPECT_EQ(ring_buffer_space(&ring), kLimit);
  std::vector<std::uint8_t> in(300 * 1024);
  for (std::size_t i = 0; i < in.size(); ++i) in[i] = static_cast<std::uint8_t>(i * 7);
  // Wrap the smallest ring, then make it grow while wrapped.
  ASSERT_EQ(ring_buffer_write(&ring, in.data(), 40 * 1024), 40u * 1024);
  // The capacity after the first 40 KiB write is the baseline: the next write must fit in it, and
  // the one after that must not.
  const std::uint32_t small = ring.capacity;
  std::vector<std::uint8_t> out(in.size());
  ASSERT_EQ(ring_buffer_read(&ring, out.data(), 30 * 1024), 30u * 1024);
  ASSERT_EQ(ring_buffer_write(&ring, in.data() + 40 * 1024, 40 * 1024), 40u * 1024);
  ASSERT_EQ(ring.capacity, small);
  // The read offset is at 30 KiB and 50 KiB are held, so the data ends at 80 KiB. An end beyond
  // the capacity but below twice the capacity means that the tail sits at the front of the
  // storage.
  ASSERT_LT(ring.read_offset + ring_buffer_length(&ring), 2 * small) << "wrapped";
  ASSERT_GT(ring.read_offset + ring_buffer_length(&ring), small) << "wrapped";
  // The remaining 220 KiB bring the held bytes to 270 KiB, which forces growth. The two wrapped
  // parts must be joined in the right order when they move to the larger storage.
  ASSERT_EQ(ring_buffer_write(&ring, in.data() + 80 * 1024, in.size() - 80 * 1024), in.size() - 80 * 1024);
  EXPECT_GT(ring.capacity, small);
  std::uint32_t held = ring_buffer_length(&ring);
  // The first 30 KiB of the output came from the earlier read, so this one continues behind them
  // and the whole 300 KiB can be compared at once.
  ASSERT_EQ(ring_buffer_read(&ring, out.data() + 30 * 1024, held), held);
  EXPECT_TRUE(out == in);
  // Emptied after growing large: the memory stays for the next frames until
  // a trim gives it back; a trim of a ring that holds bytes keeps them.
  EXPECT_NE(ring.data, nullptr);
  const std::uint32_t grown = ring.capacity;
  // The ring held 270 KiB a moment ago, so 200 KiB fit in the memory it kept.
  ASSERT_EQ(ring_buffer_write(&ring, in.data(), 200 * 1024), 200u * 1024);
  EXPECT_EQ(ring.capacity, grown) << "no growth again";
  ring_buffer_trim(&ring);
  ASSERT_EQ(ring_buffer_read(&ring, out.data(), 200 * 1024), 200u * 1024);
  EXPECT_TRUE(std::equal(out.begin(), out.begin() + 200 * 1024, in.begin()));
  ring_buffer_trim(&ring);
  EXPECT_EQ(ring.data, nullptr);

  std::vector<std::uint8_t> big(kLimit + 10, 1);
  // The trim left the ring without memory, so this single write has to allocate again, grow up to
  // the limit and drop the last 10 bytes.
  EXPECT_EQ(ring_buffer_write(&ring, big.data(), static_cast<std::uint32_t>(big.size())), kLimit);
  EXPECT_EQ(ring_buffer_space(&ring), 0u);
  ring_buffer_release(&ring);
  EXPECT_EQ(ring.data, nullptr);
  EXPECT_EQ(ring_buffer_length(&ring), 0u);
}

// ---- Seconds counter and timers ----------------------------------------------

using TimeTest = CoreTest;

TEST_F(TimeTest, ConnectionCheckEverySixtyOneSeconds) {
  // 183 is 3 * 61, so the run ends exactly on the third check. The first check comes at second 61,
  // not at the start.
  for (int i = 0; i < 183; ++i) quon_time_report_periodic(core);
  EXPECT_EQ(side.check_seconds, (std::vector<std::uint32_t>{61, 122, 183}));
  EXPECT_EQ(quon_time_get_relative(core), 183u);
}

struct Calls {
  std::vector<std::uint32_t> at;
};

// Timer callback that notes the second in which it ran. The user pointer is written through on
// each call, so the Calls it points to must stay alive for as long as the timer can fire.
void record(quon_core_t* c, void* user) { static_cast<Calls*>(user)->at.push_back(c->seconds); }

TEST_F(TimeTest, TimeoutRunsOnceAndIntervalRepeats) {
  Calls once, every3;
  // A delay of 0 does not run the callback inside this call: it waits for the next tick, where the
  // counter has already moved to 1.
  ASSERT_NE(quon_core_time_set_timeout(core, record, &once, 0), nullptr);
  ASSERT_NE(quon_core_time_set_interval(core, record, &every3, 3), nullptr);
  for (int i = 0; i < 9; ++i) quon_time_report_periodic(core);
  EXPECT_EQ(once.at, (std::vector<std::uint32_t>{1}));
  EXPECT_EQ(every3.at, (std::vector<std::uint32_t>{3, 6, 9}));
  // The one-shot timer is gone from the list; the interval remains.
  ASSERT_NE(core->timers, nullptr);
  EXPECT_EQ(core->timers->next, nullptr);
}

TEST_F(TimeTest, TimerAddedByACallbackRunsOnALaterTick) {
  static Calls later;
  // The object is static so that the lambda can reach it without a capture, which it needs to
  // convert to a plain function pointer. It therefore outlives one run of the test and has to be
  // emptied first.
  later.at.clear();
  auto adder = [](quon_core_t* c, void*) { quon_core_time_set_timeout(c, record, &later, 0); };
  quon_core_time_set_timeout(core, adder, nullptr, 1);
  // The adder fires in second 1 and sets a timeout of 0. That new timer must not run within the
  // same pass over the list, so it records second 2, after which both one-shot timers are gone.
  quon_time_report_periodic(core);
  EXPECT_TRUE(later.at.empty());
  quon_time_report_periodic(core);
  EXPECT_EQ(later.at, (std::vector<std::uint32_t>{2}));
  EXPECT_EQ(core->timers, nullptr);
}

// ---- Transport addresses -------------------------------------------------------

struct AddressCase {
  const char* name;
  const char* text;
  // Zero means the address was parsed; only then are the bytes in ip compared.
  int ip_result;
  std::uint8_t ip[4];
  int port_result;
  std::uint16_t port;
  // Text that must appear in the captured log, or null when the case makes no demand on the log.
  const char* log;
};

// Clears the log before each case, so that a message found there was written by that case and not
// by an earlier one.
class AddressTest : public ::testing::TestWithParam<AddressCase> {
 protected:
  void SetUp() override {
    testing::install_test_hooks();
    clear_log();
  }
};

TEST_P(AddressTest, Parses) {
  const AddressCase& c = GetParam();
  std::uint8_t ip[4] = {9, 9, 9, 9};
  // A start value that no case expects as its port, so that a failed parse can be shown to leave
  // the output untouched.
  std::uint16_t port = 7;
  std::size_t n = std::strlen(c.text);
  EXPECT_EQ(quon_parse_transport_ip(c.text, n, ip), c.ip_result);
  if (c.ip_result == 0) {
    EXPECT_EQ(std::memcmp(ip, c.ip, 4), 0);
  }
  EXPECT_EQ(quon_parse_transport_port(c.text, n, &port), c.port_result);
  EXPECT_EQ(port, c.port_result == 0 ? c.port : 7);
  if (c.log != nullptr) {
    EXPECT_NE(captured_log().find(c.log), std::string::npos) << captured_log();
  }
}

// The length cases sit just outside what a dotted address can be: "1.2.3" has 5 characters where
// the shortest has 7, and "100.100.100.1000" has 16 where the longest has 15. Port 65617 is 65536
// + 81, so a parser that let it wrap to 16 bits would return a plausible 81; 65536 would wrap to
// 0, which is refused anyway.
INSTANTIATE_TEST_SUITE_P(
    Cases, AddressTest,
    ::testing::Values(
        AddressCase{"quon_url", "quon://192.0.2.20:37009", 0, {192, 0, 2, 20}, 0, 37009, nullptr},
        AddressCase{"relay_url", "relay://192.0.2.4:40000", 0, {192, 0, 2, 4}, 0, 40000, nullptr},
        AddressCase{"bare_zero_port", "192.0.2.4:0", 0, {192, 0, 2, 4}, 1, 0, nullptr},
        AddressCase{"too_short", "quon://1.2.3:5", 1, {}, 0, 5, "Parse error, IP part seems too short"},
        AddressCase{"too_long", "quon://100.100.100.1000:5", 1, {}, 0, 5, "Parse error, IP part seems too long"},
        AddressCase{"no_colon", "quon://1.2.3.4", 1, {}, 1, 0, "IP addr parse error"},
        AddressCase{"octet_above_255", "quon://256.1.1.1:80", 1, {}, 0, 80, nullptr},
        AddressCase{"port_above_65535", "quon://1.2.3.4:65536", 0, {1, 2, 3, 4}, 1, 0, nullptr},
        AddressCase{"port_wrapping_to_nonzero", "quon://1.2.3.4:65617", 0, {1, 2, 3, 4}, 1, 0, nullptr},
        AddressCase{"port_not_a_number", "quon://1.2.3.4:80x", 0, {1, 2, 3, 4}, 1, 0, nullptr},
        AddressCase{"five_parts", "1.2.3.4.5:80", 1, {}, 0, 80, nullptr},
        AddressCase{"empty_octet", "1..2.3.4:80", 1, {}, 0, 80, nullptr}),
    [](const ::testing::TestParamInfo<AddressCase>& info) { return std::string(info.param.name); });

TEST(Address, IpPortKeepsTheAddressResultAndRelayUrls) {
  testing::install_test_hooks();
  std::uint8_t ip[4];
  std::uint16_t port = 7;
  const char* text = "192.0.2.4:0";
  // Only the address decides the result here. The same text makes quon_parse_transport_port return
  // 1 in the bare_zero_port case above.
  EXPECT_EQ(quon_parse_transport_ip_port(text, std::strlen(text), ip, &port), 0);
  EXPECT_EQ(port, 7);  // a zero port is no error here, and nothing is stored
  const char* relay = "relay://192.0.2.4:40000";
  EXPECT_TRUE(quon_is_relay_url(relay, std::strlen(relay)));
  EXPECT_FALSE(quon_is_relay_url("quon://1.2.3.4:5", 16));
  // One slash short of the full scheme, so it does not count as a relay URL.
  EXPECT_FALSE(quon_is_relay_url("relay:/", 7));
}

// ---- Text fields -----------------------------------------------------------------

TEST(TextField, CutsAtTheLastWholeCharacter) {
  // Eight bytes leave room for seven of text and the terminator. The returned count is in bytes,
  // not characters.
  char field[8];
  // "abcdef" + "ä" (2 bytes) = 8 bytes: the cut at 7 would split the "ä".
  EXPECT_EQ(quon_text_copy_cstr(field, sizeof field, "abcdef\xc3\xa4"), 6u);
  EXPECT_STREQ(field, "abcdef");
  // A 4-byte character straddling the cut.
  EXPECT_EQ(quon_text_copy_cstr(field, sizeof field, "abcd\xf0\x9f\x98\x80"), 4u);
  EXPECT_STREQ(field, "abcd");
  // Whole characters that fit are kept.
  EXPECT_EQ(quon_text_copy_cstr(field, sizeof field, "ab\xc3\xa4"), 4u);
  EXPECT_STREQ(field, "ab\xc3\xa4");
}

// A name a peer chose, as the log shows it: nothing in it ends the line,
// rings, turns the line's direction or spells an escape; what is left
// reads as it was.
TEST(TextShown, ControlsAndBidiMarksBecomeVisibleEscapes) {
  struct Case {
    const char* name;
    // A std::string rather than a C string, because one case carries a NUL in the middle.
    std::string in;
    std::string shown;
  };
  const Case cases[] = {
      {"plain, with a whole non-ASCII character", "Bob \xc3\xa4", "Bob \xc3\xa4"},
      {"a bell, a line feed and a carriage return", "a\ab\nc\rd", "a\\u0007b\\u000Ac\\u000Dd"},
      {"a NUL and DEL", std::string("x\0y\x7f", 4), "x\\u0000y\\u007F"},
      {"a C1 control (NEL)", "a\xc2\x85" "b", "a\\u0085b"},
      {"a right-to-left override", "evil\xe2\x80\xaetxt.exe", "evil\\u202Etxt.exe"},
      {"an isolate and its pop", "\xe2\x81\xa6x\xe2\x81\xa9", "\\u2066x\\u2069"},
      {"a line separator and a right-to-left mark", "\xe2\x80\xa8\xe2\x80\x8f", "\\u2028\\u200F"},
      {"a backslash spelling an escape", "\\u202E", "\\u005Cu202E"},
      {"a stray byte and a cut character", "a\xff" "b\xe2\x80", "a\\xFFb\\xE2\\x80"},
      {"an overlong form", "\xc0\xaf", "\\xC0\\xAF"},
  };
  for (const Case& c : cases) {
    char out[128];
    // The return value is the length of the shown text without its terminator.
    EXPECT_EQ(quon_text_shown(out, sizeof out, c.in.data(), c.in.size()), c.shown.size()) << c.name;
    EXPECT_EQ(std::string(out), c.shown) << c.name;
  }
  // A small buffer takes whole pieces only.
  char small[8];
  // After "ab" the line feed would need 6 more bytes, and 2 + 6 plus the terminator is 9, one too
  // many. Output stops there, and "cd" is not added even though it would fit.
  EXPECT_EQ(quon_text_shown(small, sizeof small, "ab\ncd", 5), 2u);
  EXPECT_STREQ(small, "ab");
  // A field's text is cut at its size, and its shown form always fits.
  char field[8];
  std::memset(field, '\n', sizeof field);
  const auto shown = quon_shown(field);
  EXPECT_EQ(std::strlen(shown.text), 8u * 6);
}

TEST(Address, NetworksAreIPv4Slash24AndIPv6Slash48) {
  struct Case {
    const char* name;
    std::vector<std::uint8_t> address;
    std::vector<std::uint8_t> network;
  };
  std::vector<std::uint8_t> v6 = {0x20, 0x01, 0x0d, 0xb8, 0x12, 0x34, 0x56, 0x78, 0, 0, 0, 0, 0, 0, 0, 1};
  // Ten zero bytes and two 0xff bytes mark an IPv4 address in IPv6 form. It must give the same
  // network as the plain IPv4 address, not a /48 made of zeros.
  std::vector<std::uint8_t> mapped = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 192, 0, 2, 9};
  const Case cases[] = {
      {"IPv4", {192, 0, 2, 9}, {192, 0, 2}},
      {"IPv6", v6, {0x20, 0x01, 0x0d, 0xb8, 0x12, 0x34}},
      {"IPv4-mapped IPv6", mapped, {192, 0, 2}},
      {"another length", {1, 2, 3}, {}},
  };
  for (const Case& c : cases) {
    std::uint8_t out[kQuonNetworkMax] = {};
    // The result is a count of bytes: 24 bits give 3 and 48 bits give 6. An address that is
    // neither 4 nor 16 bytes long has no network and gives 0.
    const std::size_t n = quon_address_network(c.address.data(), c.address.size(), out);
    EXPECT_EQ(std::vector<std::uint8_t>(out, out + n), c.network) << c.name;
  }
}

// ---- Hooks -------------------------------------------------------------------------

TEST(PlatformHooks, MissingHooksAreHarmlessOrFatal) {
  testing::install_test_hooks();
  clear_log();
  quon_fs_set_read(nullptr);
  char b[4];
  EXPECT_EQ(quon_fs_read(0, b, sizeof b), -1);
  EXPECT_NE(captured_log().find("quon_fs not initialised properly\n"), std::string::npos);
  quon_platform_set_vprintf(nullptr);
  EXPECT_EQ(quon_platform_printf("x"), 0);
  // The hooks are shared by the whole process, so the ones removed above are put back for the
  // tests that follow.
  testing::install_test_hooks();
}

TEST(PlatformHooksDeathTest, NoRandomSourceAborts) {
  // The statement runs in a child process, so removing the hook there does not affect this one.
  // EXPECT_DEATH matches only standard error, which is why standard output is redirected to it.
  EXPECT_DEATH(
      {
        ::dup2(2, 1);  // the message goes to standard output
        quon_platform_set_fill_random(nullptr);
        char b[4];
        quon_platform_fill_random(nullptr, b, sizeof b);
      },
      "no secure random source installed");
  // A source that is installed but reports failure must also abort, so that no caller goes on with
  // bytes that were never filled.
  EXPECT_DEATH(
      {
        ::dup2(2, 1);
        quon_platform_set_fill_random([](void*, std::size_t) { return -1; });
        quon_platform_rng();
      },
      "the OS random source failed");
}

// ---- Durable replacement ---------------------------------------------------------

using ReplaceTest = CoreTest;

TEST_F(ReplaceTest, WritesWholeFileWithMode0600AndNoTemporary) {
  std::string path = file("f.db");
  testing::write_file(path, {1, 2, 3});
  const std::uint8_t data[5] = {5, 6, 7, 8, 9};
  std::size_t written = 0;
  ASSERT_EQ(quon_fs_replace(path.c_str(), data, 5, &written), QUON_FS_REPLACE_OK);
  EXPECT_EQ(written, 5u);
  EXPECT_EQ(testing::read_file(path), (std::vector<std::uint8_t>{5, 6, 7, 8, 9}));
  struct stat st;
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The mask drops the file type bits and keeps the permissions.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_NE(::stat((path + ".tmp").c_str(), &st), 0);
  ASSERT_EQ(::stat(dir_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST_F(ReplaceTest, CoreDirectoryIsCreatedPrivate) {
  std::string sub = dir_ + "/state";
  ASSERT_EQ(quon_core_set_dir(core, sub.c_str()), 0);
  struct stat st;
  ASSERT_EQ(::stat(sub.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  char path[256];
  ASSERT_EQ(quon_core_file_path(core, "quon_identity_db.cbor", path, sizeof path), 0);
  EXPECT_EQ(std::string(path), sub + "/quon_identity_db.cbor");
  ::rmdir(sub.c_str());
}

TEST_F(ReplaceTest, ShortWriteLeavesTheOldFile) {
  std::string path = file("f.db");
  testing::write_file(path, {1, 2, 3});
  // A disk that takes two bytes and then nothing more.
  static int budget;
  // Static for the same reason as any state a captureless hook needs, and set here rather than at
  // its definition so that a repeated run starts with two bytes again.
  budget = 2;
  // Of the 5 bytes asked for, the first call passes on 2 and uses up the budget. The next call
  // returns 0, which must end the attempt as a failure instead of being retried forever.
  quon_fs_set_write([](int fd, const void* p, std::size_t n) -> long {
    if (budget <= 0) return 0;
    long k = static_cast<long>(n < static_cast<std::size_t>(budget) ? n : static_cast<std::size_t>(budget));
    budget -= static_cast<int>(k);
    return my_fs_write(fd, p, static_cast<std::size_t>(k));
  });
  const std::uint8_t data[5] = {5, 6, 7, 8, 9};
  std::size_t written = 0;
  EXPECT_EQ(quon_fs_replace(path.c_str(), data, 5, &written), QUON_FS_REPLACE_WRITE);
  EXPECT_EQ(written, 2u);
  // The old content survives because the target is replaced only after everything has been
  // written, and the partial temporary is removed as well.
  EXPECT_EQ(testing::read_file(path), (std::vector<std::uint8_t>{1, 2, 3}));
  struct stat st;
  EXPECT_NE(::stat((path + ".tmp").c_str(), &st), 0);
  quon_fs_set_write(my_fs_write);
}

TEST_F(ReplaceTest, WritesThatReturnShortAreContinued) {
  std::string path = file("f.db");
  // Each call takes a single byte, so the 100 bytes need 100 calls. Unlike a return of 0, a short
  // count is progress and the writer must carry on from where it stopped.
  quon_fs_set_write([](int fd, const void* p, std::size_t) -> long { return my_fs_write(fd, p, 1); });
  std::vector<std::uint8_t> data(100);
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i);
  // The written count is optional; null is accepted for it.
  EXPECT_EQ(quon_fs_replace(path.c_str(), data.data(), data.size(), nullptr), QUON_FS_REPLACE_OK);
  EXPECT_EQ(testing::read_file(path), data);
  quon_fs_set_write(my_fs_write);
}

// Once the rename is done the file is in its place: a directory that cannot
// be flushed afterwards is logged, not reported as a failed rename.
TEST_F(ReplaceTest, RenameReportsWhatHappenedWhenTheDirectoryCannotBeSynced) {
  std::string from = file("a.db");
  std::string to = file("b.db");
  testing::write_file(from, {1, 2, 3});
  int rc = 0;
  {
    // Renaming needs no descriptor, but opening the directory to sync it does, so only the second
    // step fails. The inner block ends the shortage before the file is read back below, which
    // needs a descriptor again.
    testing::NoFreeDescriptors no_fds;
    rc = my_fs_rename(from.c_str(), to.c_str());
  }
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(testing::read_file(to), (std::vector<std::uint8_t>{1, 2, 3}));
  struct stat st;
  EXPECT_NE(::stat(from.c_str(), &st), 0);
  EXPECT_NE(captured_log().find("but could not sync its directory: Too many open files\n"), std::string::npos);
}

}  // namespace
}  // namespace quon

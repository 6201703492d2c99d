// The app server inside one process: the frame parser over the opener,
// headers and payloads with their limits and texts, the per-slot output
// queues with their marks, the in-process pairs, and the loop's small
// pure parts (time-out, event ring, socket path).
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "common/cbor.h"
#include "core/apps/app_rpc.h"
#include "core/appserver/app_server.h"
#include "core/state/config.h"
#include "core/core.h"
#include "core/loop.h"
#include "core/tests/connection_double.h"
#include "core/tests/core_process.h"

namespace quon {
namespace {

namespace cb = common::cbor;
using testing::captured_log;
using testing::RawApp;
using testing::ScratchDir;

using Bytes = std::vector<std::uint8_t>;

// Joins byte strings in the order given, with nothing between them. A test can so put opener,
// header and payload into one feed call or compare a whole output stream at once.
Bytes concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// The three bytes a fresh connection must send before its first frame. The high half of the third
// byte is read as a version and the low half as a type: 0x2A gives version 2, type 10, the numbers
// that appear in the handshake error text.
const Bytes kOpener{'Q', '.', 0x2A};

// Builds the five bytes before a payload: the version byte, then the length with its highest byte
// first. The casts keep the low eight bits of each shift, so 4194304 becomes 00 40 00 00. The
// length counts the payload only, not these five bytes.
Bytes header(std::uint32_t length, std::uint8_t version = 0x20) {
  return {version, static_cast<std::uint8_t>(length >> 24), static_cast<std::uint8_t>(length >> 16),
          static_cast<std::uint8_t>(length >> 8), static_cast<std::uint8_t>(length)};
}

// The smallest admission message these tests need: one map with a 32-byte pubkey, a 32-byte nonce
// and a name. The result carries its frame header but not the opener, so a test on a fresh slot
// has to put kOpener before it.
Bytes hello_frame() {
  cb::Value hello(cb::Map{{"hello", cb::Map{{"pubkey", cb::Bytes(32, 1)}, {"nonce", cb::Bytes(32, 2)}, {"name", "t"}}}});
  return testing::app_frame(cb::encode(hello));
}

// A transport whose writes would block until told otherwise, recording
// what it takes.
struct FakeWrites {
  // These are static because the transport table holds plain function pointers, which carry no
  // object. The values therefore outlive a test, and SetUp sets all three again. While `accept` is
  // false, `error` decides the outcome: EAGAIN leaves the bytes queued, EPIPE makes the server
  // drop the queue.
  static inline bool accept = false;
  static inline int error = EAGAIN;
  static inline std::size_t taken = 0;
  static long write(int, const void*, std::size_t n) {
    if (!accept) {
      errno = error;
      return -1;
    }
    taken += n;
    return static_cast<long>(n);
  }
};
long fake_read(int, void*, std::size_t) { return -1; }
void fake_close(int) {}
void fake_teardown() {}
const app_transport_ops_t kFakeOps = {nullptr, nullptr, fake_read, FakeWrites::write, fake_close, fake_teardown};

// Runs the server without its loop: tests hand bytes to the parser with feed() and call flush,
// trim and drop themselves, so nothing happens between two lines of a test. Slots 0 and 1 are
// joined to real in-process pairs, whose app ends the test can read.
class AppServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::install_test_hooks();
    testing::clear_log();
    // The core starts as zeroed memory, and base init then runs on it before anything else uses
    // it. TearDown goes the other way: server shutdown first, then the base, then the memory
    // itself.
    core = static_cast<quon_core_t*>(std::calloc(1, sizeof(quon_core_t)));
    quon_core_base_init(core);
    ASSERT_EQ(quon_core_set_dir(core, dir.path().c_str()), 0);
    quon_core_config_link(core);
    app_server_link(core);
    ASSERT_EQ(quon_core_app_rpc_init(core), 0);
    // The spec has to be added before the set-up call that opens it, and the pairs have to exist
    // before the connect call puts them on slots 0 and 1.
    ASSERT_EQ(app_transport_add("inproc:2"), 0);
    ASSERT_EQ(app_transport_setup_all(core), 0);
    app_transport_inproc_connect(core);
    FakeWrites::accept = false;
    FakeWrites::error = EAGAIN;
    FakeWrites::taken = 0;
    // Set-up writes log lines of its own. Many tests compare the whole captured log with one exact
    // text, so it has to be empty when the test body starts.
    testing::clear_log();
  }
  void TearDown() override {
    app_server_shutdown(core);
    quon_core_base_free(core);
    std::free(core);
  }

  quon_app_server_t& server() { return quon_app_server(); }
  void feed(int slot, const Bytes& bytes) { app_connection_feed(core, slot, bytes.data(), bytes.size()); }
  std::uint8_t state(int slot) { return server().app_transport_states[slot]; }
  // The app end of in-process pair `slot` (slots 0 and 1 are the pairs).
  cb::Value reply_on(int slot) {
    RawApp app(app_transport_inproc_app_fd(slot), app_transport_inproc_app_fd(slot), "t", 1);
    return app.read_frame(testing::kWait);
  }
  // Puts slot 1 on a transport whose writes are the fake's.
  void fake_slot1() {
    // Adds one more transport entry and points slot 1 at it. The slot keeps its descriptor, but
    // its writes now go to FakeWrites, so nothing reaches the app end of the pair. After
    // restart(1) this has to be called again, as the queue limit test does.
    int t = server().app_transport_count++;
    server().app_transports[t] = app_transport_t{&kFakeOps, QUON_APP_TRANSPORT_TCP, "", -1, 1, 0};
    server().app_connection_transport[1] = t;
  }
  // Flushes slot `slot` and reads its app end until `size` bytes came.
  void read_flushed(int slot, std::size_t size, Bytes* got) {
    const int app_end = app_transport_inproc_app_fd(slot);
    // One thread plays both ends, so flushing and reading must take turns: a full socket takes
    // more only after the app end has been read. The poll limits the wait, so a lost byte fails
    // the test instead of hanging it. The result goes through a pointer because the ASSERT macros
    // need a function that returns void, and callers wrap the call in ASSERT_NO_FATAL_FAILURE.
    while (got->size() < size) {
      app_server_flush_slot(slot);
      pollfd p{app_end, POLLIN, 0};
      ASSERT_EQ(::poll(&p, 1, static_cast<int>(std::chrono::milliseconds(testing::kWait).count())), 1);
      std::uint8_t buf[65536];
      long n = ::read(app_end, buf, sizeof buf);
      ASSERT_GT(n, 0);
      got->insert(got->end(), buf, buf + n);
    }
  }
  // Starts slot `slot` over as a fresh connection on the same descriptor.
  void restart(int slot) {
    // Cleanup forgets the parse state and the queue, so the next bytes fed must begin with the
    // opener again. The slot is then marked connected by hand, since no new connection is accepted
    // here.
    app_connection_cleanup(core, slot);
    server().app_states[slot] = QUON_APP_SLOT_CONNECTED;
    testing::clear_log();
  }

  ScratchDir dir;
  quon_core_t* core = nullptr;
};

TEST_F(AppServerTest, AnEmptyFrameIsSkippedAndTheNextOneDelivered) {
  // A length of 0 has no payload to wait for, so the parser must go straight back to expecting a
  // header. If it waited for payload instead, the first byte of the hello frame would be taken for
  // it and no answer would come.
  feed(0, concat({kOpener, header(0), hello_frame()}));
  cb::Value answer = reply_on(0);
  ASSERT_TRUE(answer.is_map()) << captured_log();
  EXPECT_NE(answer.find("hello"), nullptr);
  EXPECT_EQ(state(0), QUON_APP_PARSE_HEADER);
}

TEST_F(AppServerTest, BytesOneAtATimeParseAsAtOnce) {
  Bytes all = concat({kOpener, hello_frame()});
  // Each call ends in the middle of something: the opener, the five header bytes or the payload.
  // The slot has to keep what it has so far between calls, because a socket read may end at any
  // byte.
  for (std::uint8_t b : all) feed(0, Bytes{b});
  cb::Value answer = reply_on(0);
  ASSERT_TRUE(answer.is_map()) << captured_log();
  EXPECT_NE(answer.find("hello"), nullptr);
}

TEST_F(AppServerTest, AFrameOfFourMebibytesIsAcceptedOneByteMoreCloses) {
  // Only the header is fed, so the state shows the decision on the length alone. 4194304 is 4 *
  // 1024 * 1024 and leaves the slot waiting for that many bytes; one more closes the other slot
  // before any payload arrives. The exact log comparison also shows that the accepted length logs
  // nothing.
  feed(0, concat({kOpener, header(4194304)}));
  EXPECT_EQ(state(0), QUON_APP_PARSE_PAYLOAD);
  EXPECT_EQ(server().app_transport_expect_bytes[0], 4194304u);

  feed(1, concat({kOpener, header(4194305)}));
  EXPECT_EQ(state(1), QUON_APP_PARSE_CLOSING);
  EXPECT_EQ(captured_log(), "app_server.c: Frame too large! 4194305 (max: 4194304)\n");
}

struct StreamFault {
  const char* name;
  Bytes bytes;
  const char* log;
};

TEST_F(AppServerTest, StreamFaultsCloseTheSlotWithTheirText) {
  // The numbers in the texts follow from the bytes. 0x2B splits into 2 and 11. In {01, 02} the
  // first item ends after 1 of 2 bytes. 0x18 announces one more byte, so {18, 20, 00} holds an
  // item of 2 bytes out of 3, and 0x18 alone completes nothing, which is reported as 0. 0xA0 is a
  // whole, empty map, so it passes the size check and fails only at admission.
  const StreamFault faults[] = {
      {"wrong platform bytes", {'Q', 'X', 0x2A}, "App server handshake error, version 2, type 10 (got 0x2a) - require extended protocol 0x2A\n"},
      {"other protocol", {'Q', '.', 0x2B}, "App server handshake error, version 2, type 11 (got 0x2b) - require extended protocol 0x2A\n"},
      {"secure handshake", {'Q', '.', 0x18}, "Error: App server secure handshake not implemented.\n"},
      {"version below", concat({kOpener, header(1, 0x1F)}), "app_server.c: Invalid frame version byte 0x1f\n"},
      {"version above", concat({kOpener, header(1, 0x24)}), "app_server.c: Invalid frame version byte 0x24\n"},
      {"two items", concat({kOpener, header(2), {0x01, 0x02}}), "Payload size mismatch, 1 while expecting 2\n"},
      {"item and a spare byte", concat({kOpener, header(3), {0x18, 0x20, 0x00}}), "Payload size mismatch, 2 while expecting 3\n"},
      {"unfinished item", concat({kOpener, header(1), {0x18}}), "Payload size mismatch, 0 while expecting 1\n"},
      {"not an admission message", concat({kOpener, header(1), {0xA0}}), "app auth: slot 0: expected hello { pubkey, nonce, name }\n"},
  };
  for (const auto& f : faults) {
    SCOPED_TRACE(f.name);
    restart(0);
    feed(0, f.bytes);
    EXPECT_EQ(state(0), QUON_APP_PARSE_CLOSING);
    EXPECT_EQ(captured_log(), f.log);
  }
  // The slot is left closing after the last fault, with no restart. Even a valid frame must now be
  // ignored with one log line, and no answer may be prepared.
  testing::clear_log();
  feed(0, hello_frame());
  EXPECT_EQ(captured_log(), "This transport is in CLOSING state, server is disregarding.\n");
}

TEST_F(AppServerTest, EveryVersionByteFromSpaceToHashIsAFrame) {
  for (std::uint8_t version = 0x20; version <= 0x23; ++version) {
    restart(0);
    // An empty frame is enough here: a refused version byte would leave the slot closing, while an
    // accepted one brings it back to waiting for a header. The neighbours 0x1F and 0x24 are
    // refused in the fault table above.
    feed(0, concat({kOpener, header(0, version)}));
    EXPECT_EQ(state(0), QUON_APP_PARSE_HEADER) << int(version) << captured_log();
  }
}

TEST_F(AppServerTest, AQueueMayReachThirtyTwoMebibytesExactly) {
  fake_slot1();
  const std::size_t limit = 33554432;
  // Eight of the largest frames an app reads, headers included.
  Bytes largest(kQuonAppFrameMax, 0xAB);
  for (int i = 0; i < 7; ++i) app_server_send_to_slot(core, 1, largest.data(), largest.size());
  // Each queued frame costs its payload plus 5 header bytes. Seven full frames and this one make 8
  // * 4194304 + 8 * 5 - 40 = 33554432, exactly the limit.
  Bytes last(kQuonAppFrameMax - 5 * 8, 0xAB);
  app_server_send_to_slot(core, 1, last.data(), last.size());
  EXPECT_EQ(app_server_pending(1), limit);
  EXPECT_FALSE(server().outq[1].dropped);
  std::uint8_t one = 1;
  // A payload of one byte needs 6 in the queue, so the total would be 33554432 + 6 = 33554438.
  // That is the number logged, although the frame itself is not kept.
  app_server_send_to_slot(core, 1, &one, 1);
  EXPECT_TRUE(server().outq[1].dropped);
  EXPECT_EQ(captured_log(), "App slot 1: 33554438 bytes unread by the app — dropping it\n");
  // The time passed is 0, far before any progress was noted, so the 30-second rule cannot be what
  // answers true. A dropped queue counts as stuck at once.
  EXPECT_TRUE(app_server_slot_stuck(1, 0));

  // One byte over in a single frame drops at once.
  restart(1);
  fake_slot1();
  for (int i = 0; i < 7; ++i) app_server_send_to_slot(core, 1, largest.data(), largest.size());
  Bytes over(kQuonAppFrameMax - 5 * 8 + 1, 0xCD);
  testing::clear_log();
  app_server_send_to_slot(core, 1, over.data(), over.size());
  EXPECT_TRUE(server().outq[1].dropped);
  EXPECT_EQ(captured_log(), "App slot 1: 33554433 bytes unread by the app — dropping it\n");
}

// A frame longer than an app reads is never written: the app would drop
// its connection over it. The slot stays as it was.
TEST_F(AppServerTest, AFrameLongerThanAnAppReadsIsNotWritten) {
  fake_slot1();
  Bytes too_long(kQuonAppFrameMax + 1, 0xAB);
  // The limit applies to the payload without its header: the test above queues payloads of exactly
  // kQuonAppFrameMax. The fake refuses all writes, so a pending count of 0 means the frame was not
  // queued either, and the connection stays usable.
  app_server_send_to_slot(core, 1, too_long.data(), too_long.size());
  EXPECT_EQ(app_server_pending(1), 0u);
  EXPECT_FALSE(server().outq[1].dropped);
  EXPECT_EQ(captured_log(), "App slot 1: not writing a frame of 4194305 bytes (max: 4194304)\n");
}

TEST_F(AppServerTest, TheQueueGrowsByDoublingAndIsFreedOnceTrimmedDrainedPastOneMebibyte) {
  fake_slot1();
  Bytes small(100, 1);
  app_server_send_to_slot(core, 1, small.data(), small.size());
  // 100 bytes and a header need 105, and the first allocation is 65536. The next frame brings the
  // total to 70110, which one doubling to 131072 can hold.
  EXPECT_EQ(server().outq[1].capacity, 65536u);
  Bytes more(70000, 2);
  app_server_send_to_slot(core, 1, more.data(), more.size());
  EXPECT_EQ(server().outq[1].capacity, 131072u);  // 105 + 70005 bytes
  EXPECT_FALSE(app_server_take_overflow());

  // Past the high mark the overflow flag is raised once; the low mark
  // holds only once the queue drains.
  Bytes mib(1048576, 3);
  app_server_send_to_slot(core, 1, mib.data(), mib.size());
  // Taking the flag also clears it, so the second call answers false although the queue is still
  // as full as before.
  EXPECT_TRUE(app_server_take_overflow());
  EXPECT_FALSE(app_server_take_overflow());
  EXPECT_FALSE(app_server_outq_all_below_low());

  // Stuck after more than 30 seconds without progress.
  std::time_t since = server().outq[1].last_progress;
  EXPECT_FALSE(app_server_slot_stuck(1, since + 30));
  EXPECT_TRUE(app_server_slot_stuck(1, since + 31));

  FakeWrites::accept = true;
  app_server_flush_slot(1);
  EXPECT_EQ(FakeWrites::taken, 105u + 70005u + 1048581u);
  EXPECT_EQ(app_server_pending(1), 0u);
  // Kept for the frames that follow until the once-a-second trim.
  EXPECT_EQ(server().outq[1].capacity, 2097152u);
  app_server_trim_slot(1);
  EXPECT_EQ(server().outq[1].capacity, 0u);
  EXPECT_EQ(server().outq[1].buffer, nullptr);
  EXPECT_TRUE(app_server_outq_all_below_low());
  // An empty queue has nothing the app could fail to read, so it is not stuck however long ago the
  // last progress was.
  EXPECT_FALSE(app_server_slot_stuck(1, since + 1000));
}

TEST_F(AppServerTest, AWriteErrorDropsTheSlotsQueue) {
  fake_slot1();
  FakeWrites::error = EPIPE;
  std::uint8_t byte = 7;
  // The write is tried during the send, and any error other than "would block" empties the queue
  // and marks it dropped. The slot itself is freed by app_server_drop_stuck, which is why its log
  // line counts 0 bytes.
  app_server_send_to_slot(core, 1, &byte, 1);
  EXPECT_TRUE(server().outq[1].dropped);
  EXPECT_EQ(app_server_pending(1), 0u);
  app_server_drop_stuck(core, std::time(nullptr));
  EXPECT_EQ(server().app_states[1], QUON_APP_SLOT_FREE);
  EXPECT_NE(captured_log().find("App slot 1 stopped reading (0 bytes queued) — dropping it"), std::string::npos);
}

TEST_F(AppServerTest, OutgoingFramesStartWithASpaceAndTheLength) {
  std::uint8_t id[32];
  std::memset(id, 0x11, sizeof id);
  // send_core_to_app finds its slot by app id, so the id has to be tied to slot 0 first. The two
  // payload bytes and five header bytes then arrive as one read of 7. A message of length 0 writes
  // no frame, only a log line.
  app_server_slot_logged_in(core, 0, id);
  const std::uint8_t message[2] = {0x82, 0x00};  // not even a whole item: the core frames what it is given
  send_core_to_app(core, id, message, sizeof message);
  std::uint8_t got[16];
  ASSERT_EQ(::read(app_transport_inproc_app_fd(0), got, sizeof got), 7);
  EXPECT_EQ(Bytes(got, got + 7), (Bytes{0x20, 0, 0, 0, 2, 0x82, 0x00}));
  send_core_to_app(core, id, message, 0);
  EXPECT_EQ(captured_log(), "send_core_to_app with data length 0!\n");
}

// A frame given in pieces goes to the app's socket from where they lie;
// what the socket does not take is queued and follows, and a frame given
// while some is queued waits behind it. The app reads the frames whole
// and in order.
TEST_F(AppServerTest, FramesInPiecesReachTheAppWholeAndInOrderPastAFullSocket) {
  int core_end = server().app_fds[0];
  int small = 4096;
  // The send buffer is made small so that a frame of 300009 bytes cannot go out in one write.
  // Without this the queue might stay empty and the order of direct and queued bytes would not be
  // tested.
  ASSERT_EQ(::setsockopt(core_end, SOL_SOCKET, SO_SNDBUF, &small, sizeof small), 0);
  Bytes head{0xBF, 0x61, 0x64}, body(300000), tail{0xFF};
  // The factor 31 is odd, so 256 neighbouring bytes all differ, and a piece written twice, left
  // out or resumed at the wrong offset shows up in the comparison.
  for (std::size_t i = 0; i < body.size(); ++i) body[i] = static_cast<std::uint8_t>(i * 31);
  const iovec first[3] = {{head.data(), head.size()}, {body.data(), body.size()}, {tail.data(), tail.size()}};
  app_server_send_to_slot_parts(core, 0, first, 3);
  const std::size_t queued = app_server_pending(0);
  EXPECT_GT(queued, 0u);
  // The whole frame is 3 + 300000 + 1 payload bytes and 5 header bytes, which is body.size() + 9.
  // Fewer pending bytes prove that some were written directly.
  EXPECT_LT(queued, body.size() + 9);  // part of it went straight to the socket
  Bytes second_body{1, 2, 3};
  const iovec second[2] = {{head.data(), 1}, {second_body.data(), second_body.size()}};
  app_server_send_to_slot_parts(core, 0, second, 2);
  // The second frame is 1 + 3 bytes plus its header, 9 in all. All of it must be queued: written
  // directly, it would land in the middle of the first frame.
  EXPECT_EQ(app_server_pending(0), queued + 9);

  Bytes expected = concat({header(static_cast<std::uint32_t>(head.size() + body.size() + tail.size())), head, body,
                           tail, header(4), {0xBF, 1, 2, 3}});
  Bytes got;
  ASSERT_NO_FATAL_FAILURE(read_flushed(0, expected.size(), &got));
  EXPECT_TRUE(got == expected);
  EXPECT_EQ(app_server_pending(0), 0u);
  EXPECT_FALSE(server().outq[0].dropped);
}

// In a batch small frames to an app wait in its queue: the next large
// frame takes them along in the same write, and the batch's end writes the
// rest. On a roomy socket and on one that takes only a little at a time,
// the app reads every frame whole and in order.
TEST_F(AppServerTest, SmallFramesOfABatchGoOutWithTheNextLargeFrameOrAtItsEnd) {
  for (bool small_socket : {false, true}) {
    SCOPED_TRACE(small_socket ? "small socket" : "roomy socket");
    const int slot = small_socket ? 1 : 0;
    const int app_end = app_transport_inproc_app_fd(slot);
    if (small_socket) {
      int room = 4096;
      ASSERT_EQ(::setsockopt(server().app_fds[slot], SOL_SOCKET, SO_SNDBUF, &room, sizeof room), 0);
    }
    const Bytes one{0x01}, two{0x02}, three{0x03};
    // On the roomy socket the frame has exactly kQuonAppBatchSmall bytes, the smallest size that
    // is no longer held back. On the small one it is far larger than the socket takes at once.
    Bytes large(small_socket ? 300000 : kQuonAppBatchSmall);
    for (std::size_t i = 0; i < large.size(); ++i) large[i] = static_cast<std::uint8_t>(i * 7);
    app_server_batch_begin();
    app_server_send_to_slot(core, slot, one.data(), one.size());
    app_server_send_to_slot(core, slot, two.data(), two.size());
    // Two frames of 1 byte with 5 header bytes each make 12. The poll with no wait then confirms
    // that none of them has reached the app.
    EXPECT_EQ(app_server_pending(slot), 12u);
    pollfd nothing{app_end, POLLIN, 0};
    EXPECT_EQ(::poll(&nothing, 1, 0), 0) << "the small frames wait";
    app_server_send_to_slot(core, slot, large.data(), large.size());
    // How much a small socket takes at once is up to the system, so the pending count is checked
    // only for the roomy one. For the other, the comparison of the whole stream below is the
    // proof.
    if (!small_socket) {
      EXPECT_EQ(app_server_pending(slot), 0u);
    }
    app_server_send_to_slot(core, slot, three.data(), three.size());
    app_server_batch_end();
    if (!small_socket) {
      EXPECT_EQ(app_server_pending(slot), 0u);
    }

    const Bytes expected = concat({header(1), one, header(1), two, header(static_cast<std::uint32_t>(large.size())),
                                   large, header(1), three});
    Bytes got;
    ASSERT_NO_FATAL_FAILURE(read_flushed(slot, expected.size(), &got));
    EXPECT_TRUE(got == expected);
    EXPECT_EQ(app_server_pending(slot), 0u);
    EXPECT_FALSE(server().outq[slot].dropped);
  }
}

TEST(AppTransportInproc, PairCountsFromTheSpec) {
  testing::install_test_hooks();
  quon_core_t* core = static_cast<quon_core_t*>(std::calloc(1, sizeof(quon_core_t)));
  quon_core_base_init(core);
  // The count is kept between 1 and 4: no number and 0 both give one pair, and 9 gives four. Each
  // case ends with a shutdown, so the next one starts with no transport and counts only its own
  // pairs.
  const std::pair<const char*, int> cases[] = {{"inproc", 1}, {"inproc:0", 1}, {"inproc:1", 1}, {"inproc:3", 3}, {"inproc:9", 4}};
  for (const auto& [spec, pairs] : cases) {
    SCOPED_TRACE(spec);
    testing::clear_log();
    ASSERT_EQ(app_transport_add(spec), 0);
    ASSERT_EQ(app_transport_setup_all(core), 0);
    EXPECT_EQ(app_transport_inproc_app_count(), pairs);
    char expected[64];
    std::snprintf(expected, sizeof expected, "App transport: inproc (%d app%s, fd0 %d)\n", pairs, pairs == 1 ? "" : "s",
                  app_transport_inproc_app_fd(0));
    EXPECT_EQ(captured_log(), expected);
    for (int i = 0; i < 4; ++i) EXPECT_EQ(app_transport_inproc_app_fd(i) >= 0, i < pairs);
    app_server_shutdown(core);
    EXPECT_EQ(app_transport_inproc_app_fd(0), -1);
  }
  quon_core_base_free(core);
  std::free(core);
}

TEST(CoreLoop, TimeoutIsClampedBetweenFiveAndOneHundredMilliseconds) {
  struct Case {
    bool ice;
    long deadline;
    int timeout;
    bool tight;
  };
  // Without `ice` the deadline is ignored, so even 2 gives 100. With it the deadline is kept
  // within 5 to 100, and `tight` is true only when the deadline was below 5: 4 and 5 both wait 5
  // milliseconds, but only 4 is tight.
  const Case cases[] = {{false, 0, 100, false}, {false, 2, 100, false}, {true, -1, 5, true},  {true, 2, 5, true},
                        {true, 4, 5, true},     {true, 5, 5, false},    {true, 50, 50, false}, {true, 99, 99, false},
                        {true, 100, 100, false}, {true, 250, 100, false}};
  for (const auto& c : cases) {
    // Starts with the wrong answer, so a call that never writes `tight` fails the check.
    bool tight = !c.tight;
    EXPECT_EQ(quon_loop_timeout_ms(c.ice, c.deadline, &tight), c.timeout) << c.ice << " " << c.deadline;
    EXPECT_EQ(tight, c.tight) << c.ice << " " << c.deadline;
  }
}

TEST(CoreLoop, TheEventRingHoldsFourHundredOldestFirst) {
  testing::install_test_hooks();
  testing::clear_log();
  quon_event_t e{};
  // One event more than fits. The last, with kind kQuonEventRing, is the one refused and logged;
  // those already waiting are not overwritten and come out from kind 0 upwards. The functions take
  // no core, so the ring belongs to the process, and draining it leaves it empty for later tests.
  for (int i = 0; i < kQuonEventRing + 1; ++i) {
    e.kind = i;
    quon_message_processor_notify(&e);
  }
  EXPECT_EQ(captured_log(), "Event queue overflow.\n");
  for (int i = 0; i < kQuonEventRing; ++i) {
    ASSERT_TRUE(quon_get_next_event(&e));
    EXPECT_EQ(e.kind, i);
  }
  EXPECT_FALSE(quon_get_next_event(&e));
}

TEST(AppSocketPath, PrivateDirectoriesOnlyWithNoSharedFallback) {
  struct Case {
    const char* quon_socket;
    const char* runtime;
    const char* home;
    const char* expected;  // null: no path
  };
  // The first usable variable wins. QUON_SOCKET is the path itself, while the other two are
  // directories to which a name is added. An empty runtime directory counts as unset, otherwise
  // the path would begin at the root. With none of the three the call fails rather than choosing a
  // place of its own.
  const Case cases[] = {
      {"/s/core.sock", "/run/user/7", "/u", "/s/core.sock"},
      {nullptr, "/run/user/7", "/u", "/run/user/7/quon/core.sock"},
      {nullptr, "", "/u", "/u/.quon/core.sock"},
      {nullptr, nullptr, "/u", "/u/.quon/core.sock"},
      {nullptr, nullptr, nullptr, nullptr},
  };
  auto set = [](const char* name, const char* value) {
    if (value != nullptr) {
      ::setenv(name, value, 1);
    } else {
      ::unsetenv(name);
    }
  };
  const char* names[] = {"QUON_SOCKET", "XDG_RUNTIME_DIR", "HOME"};
  // The values are copied because a later setenv may invalidate the pointer getenv returned. `had`
  // keeps an unset variable apart from an empty one, so each can be restored as it was.
  std::string saved[3];
  bool had[3];
  for (int i = 0; i < 3; ++i) {
    const char* v = std::getenv(names[i]);
    had[i] = v != nullptr;
    saved[i] = v != nullptr ? v : "";
  }
  for (const auto& c : cases) {
    set("QUON_SOCKET", c.quon_socket);
    set("XDG_RUNTIME_DIR", c.runtime);
    set("HOME", c.home);
    char out[256];
    int rc = quon_app_socket_default_path(out, sizeof out);
    if (c.expected == nullptr) {
      EXPECT_EQ(rc, -1);
    } else {
      ASSERT_EQ(rc, 0);
      EXPECT_STREQ(out, c.expected);
    }
  }
  for (int i = 0; i < 3; ++i) set(names[i], had[i] ? saved[i].c_str() : nullptr);
}

}  // namespace
}  // namespace quon

// The core-to-core connection protocol: exact bytes of its frames and
// messages, the receive machine's refusals, and whole handshakes between
// two in-process cores over a socket pair.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/uio.h>
#include <sodium.h>

#include <cstring>
#include <string>
#include <vector>

#include "common/cbor.h"
#include "core/peers/conn_crypto.h"
#include "core/peers/handshake.h"
#include "core/peers/key_exchange.h"
#include "core/peers/pool.h"
#include "core/base/events.h"
#include "core/base/hooks.h"
#include "core/loop.h"
#include "core/state/identity.h"
#include "core/tests/conn_fixture.h"
#include "core/tests/connection_double.h"

namespace quon {
namespace {

namespace cb = common::cbor;
using testing::captured_log;
using testing::clear_log;
using testing::ConnTest;
using testing::from_hex;
using testing::Person;
using testing::take_established;
using testing::to_hex;
using testing::Wire;
using Bytes = std::vector<std::uint8_t>;

// The tests use this for recognisable fillers, such as the 0x0B host id, and for the all-zero
// block that a real secret must differ from.
Bytes filled(std::size_t n, std::uint8_t b) { return Bytes(n, b); }

// ---- Crypto byte cases ----------------------------------------------------------

TEST(ConnCrypto, GcmMatchesTheStandardVector) {
  // AES-128-GCM, zero key and nonce, one zero block (GCM test case 2).
  std::uint8_t key[16] = {};
  // The nonce is 12 bytes and the tag 16, and ciphertext and tag come back in separate buffers, so
  // the caller decides where the tag lies in a frame.
  std::uint8_t nonce[12] = {};
  std::uint8_t plain[16] = {};
  std::uint8_t out[16];
  std::uint8_t tag[16];
  ASSERT_EQ(quon_gcm_seal(key, nonce, plain, 16, out, tag), 0);
  EXPECT_EQ(to_hex(out, 16), "0388dace60b6a392f328c2b971b2fe78");
  EXPECT_EQ(to_hex(tag, 16), "ab6e47d42cec13bdf53a67b21257bddf");
  std::uint8_t back[16];
  EXPECT_EQ(quon_gcm_open(key, nonce, out, 16, tag, back), 0);
  EXPECT_EQ(std::memcmp(back, plain, 16), 0);
  // One changed bit in the tag must turn the result of the same open from 0 into 1, although key,
  // nonce and ciphertext are still right.
  tag[15] ^= 1;
  EXPECT_EQ(quon_gcm_open(key, nonce, out, 16, tag, back), 1);
}

// A message sealed from pieces is the message sealed whole, wherever it
// is cut: inside a block, on a block's edge, with empty pieces.
TEST(ConnCrypto, SealingInPiecesEqualsSealingWhole) {
  // Since 13 is odd, the 100 bytes all differ even after truncation to 8 bits (i = 20 gives 261,
  // stored as 5). A piece read from the wrong offset therefore changes the output.
  Bytes plain(100);
  for (std::size_t i = 0; i < plain.size(); ++i) plain[i] = static_cast<std::uint8_t>(i * 13 + 1);
  std::uint8_t key[16] = {7}, nonce[12] = {9};
  // One keyed context does all the seals below, which also shows that a finished message leaves
  // nothing behind for the next. Repeating a nonce under one key is done here just to compare
  // results; on a connection it would break GCM, which is why the nonce advances with each frame.
  quon_gcm_t* gcm = quon_gcm_new(key, true);
  ASSERT_NE(gcm, nullptr);
  Bytes whole(plain.size());
  std::uint8_t whole_tag[16];
  ASSERT_EQ(quon_gcm_seal_with(gcm, nonce, plain.data(), plain.size(), whole.data(), whole_tag), 0);
  // Each row adds up to 100. With blocks of 16, {15, 85} and {17, 83} cut one byte either side of
  // an edge, {5, 0, 11, 84} reaches the edge at 16 through an empty piece, and {33, 34, 33} cuts
  // at 33 and 67, both inside a block.
  const std::vector<std::vector<std::size_t>> cuts = {
      {100}, {1, 99}, {15, 85}, {16, 84}, {17, 83}, {0, 100, 0}, {5, 0, 11, 84}, {33, 34, 33}, {99, 1},
  };
  for (const auto& sizes : cuts) {
    // The pieces point into plain and copy nothing, so plain must keep its storage until the seal
    // returns.
    std::vector<iovec> parts;
    std::size_t at = 0;
    for (std::size_t n : sizes) {
      parts.push_back({plain.data() + at, n});
      at += n;
    }
    Bytes out(plain.size());
    std::uint8_t tag[16];
    ASSERT_EQ(quon_gcm_seal_parts(gcm, nonce, parts.data(), static_cast<int>(parts.size()), out.data(), tag), 0);
    EXPECT_TRUE(out == whole) << sizes.size() << " pieces, first " << sizes[0];
    EXPECT_EQ(to_hex(tag, 16), to_hex(whole_tag, 16)) << sizes.size() << " pieces, first " << sizes[0];
  }
  quon_gcm_free(gcm);
}

// The first four bytes stay as they are and the last eight are one big-endian counter. A carry
// moves up through those eight, as 00000000ffffffff becomes 0000000100000000, but at the wrap it
// does not spill into the fixed four.
TEST(ConnCrypto, NonceCountsInItsLastEightBytes) {
  struct Case {
    const char* name;
    const char* before;
    const char* after;
  };
  const Case cases[] = {
      {"plain step", "a1a2a3a4000000000000000f", "a1a2a3a40000000000000010"},
      {"carry into byte 7", "a1a2a3a400000000ffffffff", "a1a2a3a40000000100000000"},
      {"all ones wrap to zero", "a1a2a3a4ffffffffffffffff", "a1a2a3a40000000000000000"},
  };
  for (const Case& c : cases) {
    Bytes nonce = from_hex(c.before);
    quon_nonce_advance(nonce.data());
    EXPECT_EQ(to_hex(nonce), c.after) << c.name;
  }
}

TEST(ConnCrypto, KeysNoncesAndTranscriptsComeFromTheSecret) {
  std::uint8_t secret[kQuonDhSize];
  // The first 64 bytes of the secret are 0 to 63, all different, so a key or nonce cut from the
  // wrong offset there shows up in the comparisons.
  for (std::size_t i = 0; i < sizeof secret; ++i) secret[i] = static_cast<std::uint8_t>(i);
  quon_session_keys_t client;
  quon_session_keys_t server;
  quon_session_keys_derive(secret, true, &client);
  quon_session_keys_derive(secret, false, &server);
  // The layout is fixed by offset: client key at 0 to 15, client nonce at 16 to 27, server key at
  // 32 to 47, server nonce at 48 to 59. Both ends must cut alike, since what one sends with is
  // what the other receives with.
  EXPECT_EQ(to_hex(client.send_key, 16), to_hex(secret, 16));
  EXPECT_EQ(to_hex(client.send_nonce, 12), to_hex(secret + 16, 12));
  EXPECT_EQ(to_hex(server.send_key, 16), to_hex(secret + 32, 16));
  EXPECT_EQ(to_hex(server.send_nonce, 12), to_hex(secret + 48, 12));
  EXPECT_EQ(to_hex(client.receive_key, 16), to_hex(server.send_key, 16));
  EXPECT_EQ(to_hex(server.receive_nonce, 12), to_hex(client.send_nonce, 12));

  for (const char* label : {"client", "server"}) {
    // Both labels have six letters, so label + 6 takes the word without its terminating zero. The
    // hash runs over the label and then the whole secret, and the label alone makes the two hashes
    // differ.
    Bytes input(label, label + 6);
    input.insert(input.end(), secret, secret + sizeof secret);
    std::uint8_t want[32];
    crypto_hash_sha256(want, input.data(), input.size());
    const std::uint8_t* got = label[0] == 'c' ? client.client_hash : client.server_hash;
    EXPECT_EQ(to_hex(got, 32), to_hex(want, 32)) << label;
  }
  // Each side holds both hashes, its own and the peer's, so that one can sign a hash and the other
  // can check the signature against its own copy.
  EXPECT_EQ(to_hex(client.client_hash, 32), to_hex(server.client_hash, 32));
}

TEST(ConnCrypto, BothSidesOfTheExchangeReachOneSecretAndTheGroupBoundsHold) {
  testing::install_test_hooks();
  mbedtls_dhm_context* x = nullptr;
  mbedtls_dhm_context* y = nullptr;
  ASSERT_EQ(quon_dh_new(&x), QUON_DH_OK);
  ASSERT_EQ(quon_dh_new(&y), QUON_DH_OK);
  std::uint8_t gx[kQuonDhSize];
  std::uint8_t gy[kQuonDhSize];
  // The order matters: each side makes its own public value, then reads the peer's, and then the
  // shared secret can be computed from the two.
  ASSERT_EQ(quon_dh_make_public(x, gx), 0);
  ASSERT_EQ(quon_dh_make_public(y, gy), 0);
  ASSERT_EQ(quon_dh_read_public(x, gy, sizeof gy), 0);
  ASSERT_EQ(quon_dh_read_public(y, gx, sizeof gx), 0);
  std::uint8_t sx[kQuonDhSize];
  std::uint8_t sy[kQuonDhSize];
  ASSERT_EQ(quon_dh_shared_secret(x, sx), 0);
  ASSERT_EQ(quon_dh_shared_secret(y, sy), 0);
  EXPECT_EQ(to_hex(sx, sizeof sx), to_hex(sy, sizeof sy));
  // Two buffers of zeros would also be equal, so the comparison above proves an exchange only
  // together with this one.
  EXPECT_NE(to_hex(sx, sizeof sx), to_hex(filled(kQuonDhSize, 0)));

  // 1 as a peer value would make the secret known to anyone.
  Bytes one(kQuonDhSize, 0);
  // The value is big-endian, so setting the last byte makes the number 1. One raised to any power
  // is 1, whatever the private exponent.
  one.back() = 1;
  // The refusal may come on reading the value or on computing the secret; either will do. The
  // second call is made only if the first accepted the value.
  EXPECT_TRUE(quon_dh_read_public(x, one.data(), one.size()) != 0 || quon_dh_shared_secret(x, sx) != 0);
  quon_dh_free(x);
  quon_dh_free(y);
}

// ---- Frames and messages on one end -----------------------------------------------

class ConnWire : public ConnTest {
 protected:
  // An end with its keys set as after a handshake.
  quon_connection_t* running(Wire* wire) {
    // The connection belongs to core b, so bob is the local identity and alice the remote one.
    quon_connection_t* c = claim(b, wire);
    std::memcpy(c->luid, bob.uid, 32);
    std::memcpy(c->ruid, alice.uid, 32);
    // These three fields go together: the entry is connected, the protocol is past its handshake
    // and so uses long headers, and the transport expects the start of a frame.
    c->state = QUON_CONNECTION_CONNECTED;
    c->protocol_state = kQuonProtocolRunning;
    c->transport_state = QUON_TRANSPORT_STATE_HEADER;
    // The two directions get different keys, so code that took the wrong one would fail to open a
    // frame instead of passing by luck.
    std::memset(c->tx_key, 0x11, 16);
    std::memset(c->rx_key, 0x22, 16);
    std::memcpy(c->tx_nonce, from_hex("000102030000000000000000").data(), 12);
    // The receive counter starts at 0xff, so the first frame taken already carries into the next
    // byte: after two frames it reads 0x0101.
    std::memcpy(c->rx_nonce, from_hex("0a0b0c0d00000000000000ff").data(), 12);
    return c;
  }

  // A frame as the peer would seal it for `c`, advancing the copy of the
  // peer's nonce kept here.
  Bytes peer_frame(const quon_connection_t* c, const Bytes& plain, bool long_header, std::uint8_t first = 0x20) {
    Bytes frame;
    // The length in the header counts ciphertext and tag but not the header itself. The 8-byte
    // ping gives 24, hence 0x18, and a whole frame of 29 bytes behind the long header.
    std::size_t n = plain.size() + 16;
    if (long_header) {
      frame = {first, static_cast<std::uint8_t>(n >> 24), static_cast<std::uint8_t>(n >> 16),
               static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n)};
    } else {
      // The short header is just a two-byte big-endian length, with no leading byte for flags.
      frame = {static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n)};
    }
    // The copy starts from c's receive nonce and then runs on its own, because c moves its nonce
    // only when it takes a frame, and a test may seal several before delivering. A test that goes
    // on to another connection must clear peer_nonce_set_ first, or the frame is sealed with the
    // old connection's count.
    if (!peer_nonce_set_) {
      std::memcpy(peer_nonce_, c->rx_nonce, 12);
      peer_nonce_set_ = true;
    }
    // The offset is taken before the resize, and the pointers below after it, since growing the
    // vector may move its storage.
    std::size_t at = frame.size();
    frame.resize(at + n);
    // The peer's sending key is c's receiving key. The tag is written straight after the
    // ciphertext, which is where the receiver looks for it. EXPECT is used because ASSERT cannot
    // stand in a function that returns a value.
    EXPECT_EQ(quon_gcm_seal(c->rx_key, peer_nonce_, plain.data(), plain.size(), frame.data() + at,
                            frame.data() + at + plain.size()),
              0);
    quon_nonce_advance(peer_nonce_);
    return frame;
  }

  // The plaintexts of the long frames in `bytes`, sealed by `c`.
  static std::vector<Bytes> open_frames(const quon_connection_t* c, const std::uint8_t* nonce0, const Bytes& bytes) {
    std::vector<Bytes> out;
    std::uint8_t nonce[12];
    // The caller passes the send nonce as it was before the first of these frames, because each
    // send advances the one in c. Starting from a later value makes every open fail.
    std::memcpy(nonce, nonce0, 12);
    std::size_t at = 0;
    // The loop needs a whole 5-byte header to go on. Stray bytes at the end stop it and are caught
    // by the comparison of at with the size below.
    while (at + 5 <= bytes.size()) {
      // The first header byte is skipped, and the next four are the big-endian length n of
      // ciphertext and tag. The plaintext is n - 16 bytes long and the next frame begins 5 + n
      // bytes on.
      std::size_t n = (std::size_t{bytes[at + 1]} << 24) | (std::size_t{bytes[at + 2]} << 16) |
                      (std::size_t{bytes[at + 3]} << 8) | bytes[at + 4];
      Bytes plain(n - 16);
      EXPECT_EQ(quon_gcm_open(c->tx_key, nonce, bytes.data() + at + 5, n - 16, bytes.data() + at + 5 + n - 16,
                              plain.data()),
                0);
      quon_nonce_advance(nonce);
      out.push_back(plain);
      at += 5 + n;
    }
    EXPECT_EQ(at, bytes.size());
    return out;
  }

  // This holds nothing useful until peer_nonce_set_ is true; peer_frame fills it on first use.
  std::uint8_t peer_nonce_[12] = {};
  bool peer_nonce_set_ = false;
};

// Each message is a CBOR map of indefinite length with a single text key set to true, 8 bytes in
// all, so a ping and its pong make frames of the same size.
const Bytes kPing = {0xBF, 0x64, 'p', 'i', 'n', 'g', 0xF5, 0xFF};
const Bytes kPong = {0xBF, 0x64, 'p', 'o', 'n', 'g', 0xF5, 0xFF};

TEST_F(ConnWire, APingIsA29ByteLongFrameAndTheNonceAdvances) {
  Wire wire;
  quon_connection_t* c = running(&wire);
  // The nonce is saved before the send because sending advances it, and open_frames needs the
  // value the frame was sealed with.
  std::uint8_t nonce0[12];
  std::memcpy(nonce0, c->tx_nonce, 12);
  ASSERT_EQ(quon_core_send_ping(b, c), QUON_SEND_OK);
  ASSERT_EQ(wire.out.size(), 29u);
  // The frame is 5 bytes of header, 8 of ciphertext and 16 of tag. The header gives the last two
  // together, 24 or 0x18.
  EXPECT_EQ(to_hex(wire.out.data(), 5), "2000000018");
  EXPECT_EQ(open_frames(c, nonce0, wire.out), std::vector<Bytes>{kPing});
  EXPECT_EQ(to_hex(c->tx_nonce, 12), "000102030000000000000001");
  EXPECT_EQ(c->bytes_out, 29u);
}

TEST_F(ConnWire, BeforeTheHandshakeEndsFramesHaveTheShortHeader) {
  Wire wire;
  quon_connection_t* c = running(&wire);
  // The protocol state alone decides the header's form here; the keys are the same as in the ping
  // test above.
  c->protocol_state = QUON_PROTO_SERVER_WAIT_DH;
  Bytes signature(64, 0x5A);
  ASSERT_EQ(quon_core_send_message(b, c, signature.data(), signature.size()), QUON_SEND_OK);
  // That is 2 bytes of header, 64 of message and 16 of tag; the header holds 80, or 0x50.
  ASSERT_EQ(wire.out.size(), 82u);
  EXPECT_EQ(to_hex(wire.out.data(), 2), "0050");
}

TEST_F(ConnWire, APingGetsExactlyOnePongWhateverItsValue) {
  Wire wire;
  quon_connection_t* c = running(&wire);
  std::uint8_t nonce0[12];
  std::memcpy(nonce0, c->tx_nonce, 12);
  // This is the ping with its value changed from true to false. It must still be answered, since
  // the key is what makes it a ping.
  Bytes ping_false = {0xBF, 0x64, 'p', 'i', 'n', 'g', 0xF4, 0xFF};
  deliver(b, c, peer_frame(c, kPing, true));
  deliver(b, c, peer_frame(c, ping_false, true));
  EXPECT_EQ(open_frames(c, nonce0, wire.out), (std::vector<Bytes>{kPong, kPong}));
  // Two frames were taken, so 0xff has become 0x101. The carry shows that the receive side counts
  // as the sender does.
  EXPECT_EQ(to_hex(c->rx_nonce, 12), "0a0b0c0d0000000000000101");
  EXPECT_EQ(c->state, QUON_CONNECTION_CONNECTED);
}

TEST_F(ConnWire, EmptyFramesUnknownMessagesAndTheLastFrameMarkerKeepTheConnection) {
  Wire wire;
  quon_connection_t* c = running(&wire);
  // With no plaintext the frame carries just its tag, so its length is 16, or 0x10. It is opened
  // and its nonce used up, but nothing is logged or answered.
  Bytes empty = peer_frame(c, {}, true);
  EXPECT_EQ(to_hex(empty.data(), 5), "2000000010");
  deliver(b, c, empty);
  EXPECT_EQ(captured_log(), "");

  // The encoded map is seven bytes long, so the eighth byte in the logged dump, 00, is not part of
  // the message.
  deliver(b, c, peer_frame(c, cb::encode(cb::Map{{"what", true}}), true));
  EXPECT_NE(captured_log().find("Unknown message on wire! First bytes: a1 64 77 68 61 74 f5 00"), std::string::npos)
      << captured_log();

  clear_log();
  // The marker is the low bit of the leading byte, 0x21 against 0x20. The frame is otherwise an
  // ordinary empty one, sealed with the next nonce.
  deliver(b, c, peer_frame(c, {}, true, 0x21));
  EXPECT_NE(captured_log().find("LAST frame received on relay connection"), std::string::npos);
  // The flag is down again once the frame has been dealt with, so the frames after it are not
  // taken for last ones.
  EXPECT_EQ(c->last_frame, 0);
  EXPECT_TRUE(wire.out.empty());
  EXPECT_EQ(c->state, QUON_CONNECTION_CONNECTED);
}

TEST_F(ConnWire, AFlippedBitAnywhereInCiphertextOrTagClosesTheConnection) {
  // In this 29-byte frame the ciphertext is at 5 to 12 and the tag at 13 to 28, so these are the
  // first and last byte of each. The header is left alone, because a changed length would be
  // refused for another reason.
  for (std::size_t at : {5u, 12u, 13u, 28u}) {
    for (std::uint8_t bit : {0x01, 0x80}) {
      Wire wire;
      quon_connection_t* c = running(&wire);
      // Each round has a new connection with its nonce back at the start, so the peer's copy must
      // start again too; otherwise the frame would fail even without the flipped bit.
      peer_nonce_set_ = false;
      Bytes frame = peer_frame(c, kPing, true);
      ASSERT_EQ(frame.size(), 29u);
      frame[at] ^= bit;
      clear_log();
      deliver(b, c, frame);
      EXPECT_EQ(c->state, QUON_CONNECTION_CLOSING) << "byte " << at;
      EXPECT_NE(captured_log().find("There was an error while decrypting Quon message"), std::string::npos);
      EXPECT_TRUE(wire.out.empty()) << "no pong for a forged ping";
      // The nonce moves only for a frame that opened, so a refused one does not shift the count.
      EXPECT_EQ(to_hex(c->rx_nonce, 12), "0a0b0c0d00000000000000ff") << "the nonce stays";
      quon_connection_release(c);
    }
  }
}

TEST_F(ConnWire, AFrameShorterThanItsTagCloses) {
  Wire wire;
  quon_connection_t* c = running(&wire);
  // The header announces 5 bytes and 5 do follow, so the frame is complete and its length is the
  // reason for closing: it could not even hold the 16-byte tag.
  deliver(b, c, from_hex("20000000050102030405"));
  EXPECT_EQ(c->state, QUON_CONNECTION_CLOSING);
}

TEST_F(ConnWire, AFrameTheRingCannotHoldCloses) {
  Wire wire;
  // The states are set by hand because running() claims an entry without choosing the ring's size.
  // No keys are needed, since the frame is refused before any decryption.
  quon_connection_t* c = claim(b, &wire, 64);
  c->state = QUON_CONNECTION_CONNECTED;
  c->protocol_state = kQuonProtocolRunning;
  c->transport_state = QUON_TRANSPORT_STATE_HEADER;
  // 0x41 is 65, one more than the ring's 64. Only the header is delivered, so the decision must
  // come from the length alone: waiting for a body that can never fit would stall the connection
  // for good.
  deliver(b, c, from_hex("2000000041"));
  EXPECT_EQ(c->state, QUON_CONNECTION_CLOSING);
  EXPECT_NE(captured_log().find("Frame of 65 bytes exceeds the receive ring of 64 bytes"), std::string::npos);
}

TEST_F(ConnWire, BytesBeyondTheRingsRoomClose) {
  Wire wire;
  quon_connection_t* c = claim(b, &wire, 64);
  Bytes bytes(65, 0);
  // This calls the feed itself to see its result. One byte more than the free room fails the call
  // and starts the closing.
  EXPECT_EQ(quon_core_feed(b, c, bytes.data(), bytes.size()), -1);
  EXPECT_NE(captured_log().find("No space in ring buffer, for message of len = 65. The ringbuffer currently has 64 "
                                "free bytes. Not going any further"),
            std::string::npos);
  EXPECT_EQ(c->state, QUON_CONNECTION_CLOSING);
}

TEST_F(ConnWire, APartialWriteBlocksUntilAFlushDrainsIt) {
  Wire wire;
  // The wire takes 10 of the frame's 29 bytes, so the other 19 have to be kept by the connection.
  wire.room = 10;
  quon_connection_t* c = running(&wire);
  ASSERT_EQ(quon_core_send_ping(b, c), QUON_SEND_PARTIAL);
  EXPECT_EQ(c->would_block, 1);
  EXPECT_EQ(c->out_written, 10u);
  // The nonce moves as soon as the frame is sealed, not when its last byte leaves. The peer will
  // open the finished frame with that nonce, so it must not be used again.
  EXPECT_EQ(to_hex(c->tx_nonce, 12), "000102030000000000000001") << "the frame is on its way";
  // While part of a frame is unsent a new one is turned away, because its bytes would land in the
  // middle of the first.
  EXPECT_EQ(quon_core_send_ping(b, c), QUON_SEND_BUSY);

  // Still blocked: the flush clears the flag, the write that takes nothing
  // sets it again.
  wire.room = 0;
  EXPECT_EQ(quon_connection_flush_out_buffer(b, c), 1);
  EXPECT_EQ(c->would_block, 1);

  // The flush goes on where the last write stopped, so 10 + 5 makes 15. It returns 1 as long as
  // something is left.
  wire.room = 5;
  EXPECT_EQ(quon_connection_flush_out_buffer(b, c), 1);
  EXPECT_EQ(c->out_written, 15u);
  EXPECT_EQ(c->would_block, 1);

  // With no limit on the wire the last 14 bytes go, the flush returns 0, and the buffer is given
  // up. The 29 bytes on the wire show that none was lost or sent twice.
  wire.room = -1;
  EXPECT_EQ(quon_connection_flush_out_buffer(b, c), 0);
  EXPECT_EQ(c->would_block, 0);
  EXPECT_EQ(c->out_data, nullptr);
  EXPECT_EQ(wire.out.size(), 29u);
  EXPECT_EQ(quon_core_send_ping(b, c), QUON_SEND_OK) << "the connection takes messages again";

  // A flag left without output is cleared by the flush alone.
  c->would_block = 1;
  EXPECT_EQ(quon_connection_flush_out_buffer(b, c), 0);
  EXPECT_EQ(c->would_block, 0);

  // A write error is final for the message: nothing is kept for a later flush, unlike after a
  // partial write.
  wire.fail = true;
  EXPECT_EQ(quon_core_send_ping(b, c), QUON_SEND_FAILED);
  EXPECT_EQ(c->out_data, nullptr);
}

// A socket's gathered write over the captured wire: what wire_send takes
// of the pieces one after the other, in one call.
int g_gathered_writes = 0;
long wire_send_parts(quon_connection_t* c, const iovec* parts, int count) {
  ++g_gathered_writes;
  long took = 0;
  for (int i = 0; i < count; ++i) {
    long n = testing::wire_send(c, static_cast<const std::uint8_t*>(parts[i].iov_base), parts[i].iov_len);
    // An error in one piece makes the whole call an error, even if earlier pieces were taken.
    if (n < 0) return -1;
    took += n;
    // A piece taken in part ends the call. Going on to the next would leave a gap in the stream.
    if (static_cast<std::size_t>(n) < parts[i].iov_len) break;
  }
  return took;
}

// In a batch each frame counts as sent and waits; the batch's end writes
// them in one call, in order. Past the cap those waiting go first. What
// the socket does not take stays as unsent output and blocks the
// connection as a partial write does. A relayed connection never waits.
TEST_F(ConnWire, FramesOfABatchGoOutTogetherInOrder) {
  Wire wire;
  quon_connection_t* c = running(&wire);
  // The gathered write is set beside the plain one; the count of its calls shows that the batch's
  // end used it once.
  c->send_parts = wire_send_parts;
  g_gathered_writes = 0;
  std::uint8_t nonce0[12];
  const Bytes other = {0xBF, 0x61, 'x', 0x01, 0xFF};
  // Run before each part, this clears the wire and notes the current nonce, which open_frames
  // needs as its starting point. The connection itself carries on, so its nonce keeps counting
  // from part to part.
  auto restart = [&] {
    wire.out.clear();
    c->bytes_out = 0;
    std::memcpy(nonce0, c->tx_nonce, 12);
  };

  restart();
  quon_connections_batch_begin(b);
  ASSERT_EQ(quon_core_send_ping(b, c), QUON_SEND_OK);
  ASSERT_EQ(quon_core_send_message(b, c, other.data(), other.size()), QUON_SEND_OK);
  // Both sends reported OK and the nonce moved by two, yet nothing is on the wire: the frames are
  // sealed at once and only their writing waits.
  EXPECT_TRUE(wire.out.empty());
  EXPECT_EQ(to_hex(c->tx_nonce, 12), "000102030000000000000002");
  quon_connections_batch_end(b);
  EXPECT_EQ(g_gathered_writes, 1);
  EXPECT_EQ(open_frames(c, nonce0, wire.out), (std::vector<Bytes>{kPing, other}));
  EXPECT_EQ(c->bytes_out, wire.out.size());
  EXPECT_EQ(c->held_count, 0);

  restart();
  quon_connections_batch_begin(b);
  // The loop sends one more than the cap. The last ping finds the hold full, so those before it
  // are written first and it is the one left waiting. That keeps the frames in nonce order.
  for (int i = 0; i <= kQuonHeldFramesMax; ++i) ASSERT_EQ(quon_core_send_ping(b, c), QUON_SEND_OK);
  EXPECT_EQ(wire.out.size(), 29u * kQuonHeldFramesMax);
  EXPECT_EQ(c->held_count, 1);
  quon_connections_batch_end(b);
  EXPECT_EQ(open_frames(c, nonce0, wire.out), std::vector<Bytes>(kQuonHeldFramesMax + 1, kPing));

  restart();
  // Three pings make 87 bytes and the wire takes 40: the first frame and 11 bytes of the second.
  // The sends still return OK, as the shortage comes to light only at the batch's end, which
  // leaves 47 bytes unsent.
  wire.room = 40;
  quon_connections_batch_begin(b);
  for (int i = 0; i < 3; ++i) ASSERT_EQ(quon_core_send_ping(b, c), QUON_SEND_OK);
  quon_connections_batch_end(b);
  EXPECT_EQ(c->would_block, 1);
  EXPECT_EQ(c->out_length - c->out_written, 3u * 29 - 40);
  EXPECT_EQ(quon_core_send_ping(b, c), QUON_SEND_BUSY);
  wire.room = -1;
  EXPECT_EQ(quon_connection_flush_out_buffer(b, c), 0);
  EXPECT_EQ(open_frames(c, nonce0, wire.out), std::vector<Bytes>(3, kPing));
  // Once the flush is done the count covers all three frames, those bytes that went late included.
  EXPECT_EQ(c->bytes_out, 3u * 29);

  restart();
  c->via_relay = 1;
  quon_connections_batch_begin(b);
  ASSERT_EQ(quon_core_send_ping(b, c), QUON_SEND_OK);
  // The frame is already out while the batch is still open, so the end of the batch has nothing
  // left to write.
  EXPECT_EQ(wire.out.size(), 29u);
  quon_connections_batch_end(b);
}

TEST_F(ConnWire, SendingIsRefusedOnClosingOrFreeEntriesAndWithoutATransport) {
  Wire wire;
  quon_connection_t* c = running(&wire);
  c->state = QUON_CONNECTION_CLOSING;
  EXPECT_EQ(quon_core_send_ping(b, c), QUON_SEND_REFUSED);
  EXPECT_NE(captured_log().find("Attempt to send data on a connection which is already closing down"),
            std::string::npos);
  c->state = QUON_CONNECTION_FREE;
  EXPECT_EQ(quon_core_send_ping(b, c), QUON_SEND_REFUSED);
  EXPECT_NE(captured_log().find("Attempt to send data on a connection which is not connected"), std::string::npos);
  // The state is made good again, so the missing send function is the one reason left to refuse.
  c->state = QUON_CONNECTION_CONNECTED;
  c->send = nullptr;
  EXPECT_EQ(quon_core_send_ping(b, c), QUON_SEND_REFUSED);
  EXPECT_NE(captured_log().find("Can't send, the connection's send function is NULL"), std::string::npos);
  // Three refusals have not moved the nonce, so they come before any sealing. If one used up a
  // nonce, the peer would fail to open the next real frame.
  EXPECT_EQ(to_hex(c->tx_nonce, 12), "000102030000000000000000");
}

// ---- Opener and DH reply ---------------------------------------------------------

class ConnOpener : public ConnTest {
 protected:
  // An opener is 3 + 4 * 32 = 131 bytes: preamble and type, the called identity at 3, the host id
  // at 35, the caller's identity at 67 and its signer id at 99. In the type byte the high half is
  // the version and the low half the connection type, so 0x12 is version 1, type 2.
  Bytes opener(std::uint8_t type, const Person& to, const Person& from) {
    Bytes o = {'Q', '.', type};
    o.insert(o.end(), to.uid, to.uid + 32);
    Bytes host(32, 0x0B);
    o.insert(o.end(), host.begin(), host.end());
    o.insert(o.end(), from.uid, from.uid + 32);
    // The opener carries an id computed from the public key, not the key itself, so the receiver
    // has to know the signer already to match it.
    std::uint8_t signer_id[32];
    quon_identity_compute_signer_id(from.pub, signer_id);
    o.insert(o.end(), signer_id, signer_id + 32);
    return o;
  }
  // The entry is ready to receive an opener but has been given no bytes yet. The caller keeps wire
  // alive as long as the connection may write to it.
  quon_connection_t* server(Wire* wire) {
    quon_connection_t* s = claim(b, wire);
    quon_core_accept_as_server(b, s);
    return s;
  }
};

TEST_F(ConnOpener, TheClientSendsTheOpenerNamingBothSides) {
  Wire wire;
  quon_connection_t* c = client(a, alice, bob, b, &wire);
  ASSERT_EQ(quon_core_send_opener(a, c), 0);
  EXPECT_EQ(to_hex(wire.out), to_hex(opener(0x12, bob, alice)));
  EXPECT_EQ(c->outgoing, 1);
  EXPECT_EQ(c->protocol_state, QUON_PROTO_CLIENT_WAIT_DH);

  Wire wire2;
  quon_connection_t* r = client(a, alice, carol, b, &wire2);
  // The flag must be set before the opener goes out, because it changes the type from 2 to 3, as
  // the third byte shows.
  r->contact_request = 1;
  ASSERT_EQ(quon_core_send_opener(a, r), 0);
  EXPECT_EQ(wire2.out[2], 0x13);
}

TEST_F(ConnOpener, The131stByteBringsTheDhReply) {
  Wire wire;
  quon_connection_t* s = server(&wire);
  Bytes o = opener(0x12, bob, alice);
  // The first 130 bytes must bring no answer: the opener is acted on as a whole, however the bytes
  // are split on the way.
  deliver(b, s, Bytes(o.begin(), o.end() - 1));
  EXPECT_TRUE(wire.out.empty());
  deliver(b, s, Bytes(o.end() - 1, o.end()));
  // The reply is a short header and 416 bytes, 0x01a0: bob's 32-byte signer id and 384 more. The
  // signer id can be read as it stands, since no keys exist yet to seal it with.
  ASSERT_EQ(wire.out.size(), 418u);
  EXPECT_EQ(to_hex(wire.out.data(), 2), "01a0");
  std::uint8_t bob_signer[32];
  quon_identity_compute_signer_id(bob.pub, bob_signer);
  EXPECT_EQ(to_hex(wire.out.data() + 2, 32), to_hex(bob_signer, 32));
  EXPECT_EQ(s->protocol_state, QUON_PROTO_SERVER_WAIT_DH);
  EXPECT_EQ(to_hex(s->ruid, 32), to_hex(alice.uid, 32));
  // The exchange's state stays on the connection, since the client's half is still to come and the
  // secret cannot be computed without it.
  EXPECT_NE(s->dh, nullptr);
}

TEST_F(ConnOpener, BadOpenersClose) {
  Person stranger = testing::make_person(0xD4);
  std::uint8_t wrong_signer[32];
  quon_identity_compute_signer_id(carol.pub, wrong_signer);
  struct Case {
    const char* name;
    Bytes bytes;
    const char* log;
  };
  Bytes bad_preamble = opener(0x12, bob, alice);
  // Each case spoils one thing in an opener that would otherwise be accepted, so the logged text
  // tells which check refused it.
  bad_preamble[1] = '!';
  Bytes stale_signer = opener(0x12, bob, alice);
  // The signer id starts at 3 + 3 * 32 = 99. Carol's is a valid id but not one of alice's, so the
  // identities pass and the signer check is what fails.
  std::memcpy(stale_signer.data() + 99, wrong_signer, 32);
  const Case cases[] = {
      {"preamble", bad_preamble, "Bad connection attempt"},
      {"version 2", opener(0x22, bob, alice), "Bad version attempted"},
      {"type 4", opener(0x14, bob, alice), "Unknown connection type 0x4"},
      {"type 10", opener(0x1A, bob, alice), "Unknown connection type 0xa"},
      {"unknown local", opener(0x12, stranger, alice), "Local identity not found"},
      {"unknown remote", opener(0x12, bob, stranger), "Remote identity not found"},
      {"not a contact", opener(0x12, bob, carol), "is neither a contact of local identity"},
      {"stale signer", stale_signer, "Client signer not found in their identity: contact 'remote'"},
  };
  for (const Case& c : cases) {
    clear_log();
    Wire wire;
    quon_connection_t* s = server(&wire);
    deliver(b, s, c.bytes);
    EXPECT_EQ(s->state, QUON_CONNECTION_CLOSING) << c.name;
    // No reply has left, so the checks come before the key exchange is answered.
    EXPECT_TRUE(wire.out.empty()) << c.name;
    EXPECT_NE(captured_log().find(c.log), std::string::npos) << c.name << ": " << captured_log();
    quon_connection_release(s);
  }
}

TEST_F(ConnOpener, TheAccessCheckAdmitsOwnDevicesAndCanBeSwitchedOff) {
  // Another device of bob's own identity.
  Wire own;
  quon_connection_t* s = server(&own);
  deliver(b, s, opener(0x12, bob, bob));
  EXPECT_EQ(own.out.size(), 418u) << captured_log();

  // Carol is the caller refused above as not being a contact; with the check switched off the same
  // opener gets the full reply.
  b->skip_connection_acl = 1;
  Wire stranger;
  quon_connection_t* t = server(&stranger);
  deliver(b, t, opener(0x12, bob, carol));
  EXPECT_EQ(stranger.out.size(), 418u) << captured_log();

  // A contact request comes from someone not yet known.
  b->skip_connection_acl = 0;
  Wire request;
  quon_connection_t* r = server(&request);
  // The access check is on again, so it is type 3 that lets this unknown person through, not the
  // switch.
  deliver(b, r, opener(0x13, bob, testing::make_person(0xE5)));
  EXPECT_EQ(request.out.size(), 418u) << captured_log();
  EXPECT_EQ(r->contact_request, 1);
}

// Contact-type openers need no known identity, so a stranger can ask for
// key exchanges at will: past its ration it is closed before any DH work,
// and another address is still answered.
TEST_F(ConnOpener, AStrangerKnockingTooOftenGetsNoKeyExchange) {
  Person stranger = testing::make_person(0xE6);
  // Each knock is a new connection from 127.0.0.last and is handed back still claimed.
  auto knock = [&](std::uint8_t last, Wire* wire) {
    quon_connection_t* s = server(wire);
    s->ipv4[0] = 127;
    s->ipv4[3] = last;
    deliver(b, s, opener(0x13, bob, stranger));
    return s;
  };
  // Releasing each connection does not give the ration back: it is counted per address, not by the
  // connections open at one time.
  for (std::uint32_t i = 0; i < kQuonKeyExchangeBurst; ++i) {
    Wire wire;
    quon_connection_t* s = knock(2, &wire);
    EXPECT_EQ(wire.out.size(), 418u) << i;
    quon_connection_release(s);
  }
  Wire refused;
  quon_connection_t* s = knock(2, &refused);
  EXPECT_TRUE(refused.out.empty());
  // No DH context was made, so the refusal came before the costly arithmetic, which is the point
  // of the ration.
  EXPECT_EQ(s->dh, nullptr);
  EXPECT_EQ(s->state, QUON_CONNECTION_CLOSING);
  EXPECT_NE(captured_log().find("Key exchange refused: 127.0.0.2 asks too often"), std::string::npos);
  clear_log();
  Wire again;
  EXPECT_EQ(knock(2, &again)->state, QUON_CONNECTION_CLOSING);
  EXPECT_EQ(captured_log().find("asks too often"), std::string::npos) << "a dry spell is said once";
  Wire genuine;
  // The identity and opener are the same and only the address differs, so the ration hangs on the
  // address.
  knock(3, &genuine);
  EXPECT_EQ(genuine.out.size(), 418u);
}

// Openers from several strangers waiting in one pass: the loop answers its
// apps after each key exchange, so an app waits for one at most, not for
// all of them.
TEST_F(ConnOpener, TheAppsAreAnsweredAfterEachKeyExchange) {
  Person stranger = testing::make_person(0xE7);
  b->net.process_connection = quon_core_process_data;  // the pool's action, which a data event runs
  Wire wires[3];
  for (std::uint8_t i = 0; i < 3; ++i) {
    quon_connection_t* s = server(&wires[i]);
    s->ipv4[0] = 127;
    s->ipv4[3] = static_cast<std::uint8_t>(4 + i);
    const Bytes o = opener(0x13, bob, stranger);
    // Feeding only stores the bytes. The work is done when the loop takes the event, so all three
    // openers are waiting before the first is answered.
    ASSERT_EQ(quon_core_feed(b, s, o.data(), o.size()), 0);
    const quon_event_t data{QUON_EVENT_DATA, s};
    quon_message_processor_notify(&data);
  }
  // These are static because the callback below has no captures, and such a lambda can still use
  // static locals. They are set anew on each run of the test.
  static std::vector<std::vector<std::size_t>> seen;  // the replies sent, at each turn of the apps
  static Wire* watched = nullptr;
  seen.clear();
  watched = wires;
  quon_loop_work_events(b, [](quon_core_t*) {
    std::vector<std::size_t> sizes;
    for (int i = 0; i < 3; ++i) sizes.push_back(watched[i].out.size());
    seen.push_back(sizes);
  });
  // Each row is one turn of the apps, and each shows one more 418-byte reply than the row before.
  // Had the loop done all the openers first, the first row would already be full.
  const std::vector<std::vector<std::size_t>> expected = {{418, 0, 0}, {418, 418, 0}, {418, 418, 418}};
  EXPECT_EQ(seen, expected);
  EXPECT_FALSE(quon_events_pending());
}

TEST_F(ConnOpener, AShortDhReplyCloses) {
  Wire wire;
  quon_connection_t* c = client(a, alice, bob, b, &wire);
  ASSERT_EQ(quon_core_send_opener(a, c), 0);
  // 0x019F is 415, one byte short of the 416 a full reply has. The body is as long as announced,
  // so the refusal is about the size and not about missing bytes.
  Bytes reply = {0x01, 0x9F};
  reply.resize(2 + 415, 0x01);
  deliver(a, c, reply);
  EXPECT_EQ(c->state, QUON_CONNECTION_CLOSING);
  EXPECT_NE(captured_log().find("DH response too short: 415"), std::string::npos);
}

// ---- Handshake message -----------------------------------------------------------

TEST_F(ConnWire, TheHandshakeMessageListsEachRelayOnce) {
  quon_relay_client_t relays[3] = {};
  std::uint8_t ip1[4] = {192, 0, 2, 7};
  std::uint8_t ip2[4] = {198, 51, 100, 1};
  std::memcpy(relays[0].server_ip, ip1, 4);
  relays[0].server_port = 443;
  std::memcpy(relays[1].server_ip, ip1, 4);  // the same relay for another identity
  relays[1].server_port = 443;
  std::memcpy(relays[2].server_ip, ip2, 4);
  relays[2].server_port = 8080;
  // The entries are chained by hand in a local array, and the core borrows the list for just one
  // call.
  relays[0].next = &relays[1];
  relays[1].next = &relays[2];
  b->relay_clients = &relays[0];

  Wire wire;
  quon_connection_t* c = running(&wire);
  std::uint8_t buffer[kQuonHandshakeMax];
  std::size_t n = quon_core_create_handshake_msg(b, c, buffer, sizeof buffer);
  // The list is taken off before the first ASSERT, because a failing ASSERT returns at once and
  // would leave the core pointing at an array that is gone.
  b->relay_clients = nullptr;
  ASSERT_GT(n, 0u);
  // An indefinite-length map, "host" first.
  EXPECT_EQ(to_hex(buffer, 8), "bf64686f73745820");
  auto v = cb::decode(std::span<const std::uint8_t>(buffer, n));
  ASSERT_TRUE(v.has_value());
  const cb::Map& m = v->as_map();
  ASSERT_EQ(m.size(), 3u);
  EXPECT_EQ(m[0].first.as_text(), "host");
  EXPECT_EQ(to_hex(m[0].second.as_bytes()), to_hex(filled(32, 0x0B)));
  EXPECT_EQ(m[1].first.as_text(), "transports");
  // Three entries in the list give two addresses, because the first two agree in both IP and port.
  // The order of the list is kept.
  EXPECT_EQ(m[1].second, cb::Value(cb::Array{"quon://192.0.2.7:443", "quon://198.51.100.1:8080"}));
  EXPECT_EQ(m[2].first.as_text(), "max_frame_kb");
  EXPECT_EQ(m[2].second, cb::Value(4096));

  // The flag adds one entry at the end and leaves the earlier ones where they were. The count is
  // four although b's list of relays is now empty.
  c->via_relay = 1;
  n = quon_core_create_handshake_msg(b, c, buffer, sizeof buffer);
  v = cb::decode(std::span<const std::uint8_t>(buffer, n));
  ASSERT_TRUE(v.has_value());
  ASSERT_EQ(v->as_map().size(), 4u);
  EXPECT_EQ(v->as_map()[3].first.as_text(), "relay");
  EXPECT_EQ(v->as_map()[3].second, cb::Value(true));
}

// The client reads a server handshake message as large as a server may
// write (500 bytes) and no larger.
TEST_F(ConnWire, TheClientReadsAServerHandshakeOfUpTo500Bytes) {
  for (std::size_t size : {500u, 501u}) {
    Bytes message;
    // The padding grows a byte at a time until the encoded message has exactly the size wanted,
    // since its own length prefix also grows. The ASSERT ends the loop if a size is ever stepped
    // over.
    for (std::size_t pad = 0; message.size() != size; ++pad) {
      ASSERT_LT(pad, 600u);
      message = cb::encode(cb::Map{{"host", cb::Value::bytes(filled(32, 0x0B))},
                                   {"max_frame_kb", 4096},
                                   {"pad", cb::Value::bytes(filled(pad, 0))}});
    }
    Wire wire;
    quon_connection_t* c = running(&wire);
    // The connection from running() is set back to a client waiting for the server's message. Its
    // remote host id is cleared, so a later match can only come from the message.
    c->state = QUON_CONNECTION_MAKING;
    c->outgoing = 1;
    c->protocol_state = QUON_PROTO_CLIENT_WAIT_HANDSHAKE;
    std::memset(c->rhid, 0, 32);
    peer_nonce_set_ = false;
    clear_log();
    // This empties the record of established connections, so the checks below see only what this
    // delivery adds.
    take_established();
    // The short header is used because this end's handshake is not over.
    deliver(b, c, peer_frame(c, message, false));
    if (size == 500) {
      EXPECT_EQ(c->protocol_state, kQuonProtocolRunning) << captured_log();
      EXPECT_EQ(to_hex(c->rhid, 32), to_hex(filled(32, 0x0B)));
      EXPECT_EQ(take_established(), std::vector<quon_connection_t*>{c});
      EXPECT_FALSE(wire.out.empty()) << "the client answers with its own";
    } else {
      // The frame of 501 bytes is sealed correctly, so its size is what fails it, although the log
      // speaks of decrypting.
      EXPECT_EQ(c->state, QUON_CONNECTION_CLOSING);
      EXPECT_NE(captured_log().find("Decrypt fails in Quon handshake"), std::string::npos);
      EXPECT_TRUE(take_established().empty());
    }
    quon_connection_release(c);
  }
}

TEST_F(ConnWire, AServerHandshakeWithoutMaxFrameKbOrWithBannedCloses) {
  struct Case {
    const char* name;
    cb::Map message;
    const char* log;
  };
  const Case cases[] = {
      {"no max_frame_kb", cb::Map{{"host", cb::Value::bytes(filled(32, 0x0B))}},
       "Peer doesn't support max_frame_kb negotiation, closing connection"},
      {"banned",
       cb::Map{{"host", cb::Value::bytes(filled(32, 0x0B))}, {"max_frame_kb", 4096}, {"banned", true}},
       "Note: We are banned from the remote host (outgoing connection)"},
  };
  for (const Case& k : cases) {
    Wire wire;
    quon_connection_t* c = running(&wire);
    c->state = QUON_CONNECTION_MAKING;
    c->protocol_state = QUON_PROTO_CLIENT_WAIT_HANDSHAKE;
    peer_nonce_set_ = false;
    clear_log();
    deliver(b, c, peer_frame(c, cb::encode(k.message), false));
    EXPECT_EQ(c->state, QUON_CONNECTION_CLOSING) << k.name;
    EXPECT_NE(captured_log().find(k.log), std::string::npos) << k.name;
    // A refused handshake must not report the connection as established, or the core would start
    // using one that is closing.
    EXPECT_TRUE(take_established().empty()) << k.name;
    quon_connection_release(c);
  }
}

// ---- Whole handshakes --------------------------------------------------------------

TEST_F(ConnTest, TwoCoresCompleteTheHandshakeAndExchangePings) {
  quon_connection_t* c = nullptr;
  quon_connection_t* s = nullptr;
  handshake(alice, bob, &c, &s);
  ASSERT_EQ(c->protocol_state, kQuonProtocolRunning) << captured_log();
  ASSERT_EQ(s->protocol_state, kQuonProtocolRunning) << captured_log();
  std::vector<quon_connection_t*> events = take_established();
  // The client comes first: it is done on reading the server's message and then answers with its
  // own, and that answer completes the server.
  EXPECT_EQ(events, (std::vector<quon_connection_t*>{c, s}));
  EXPECT_EQ(to_hex(c->rhid, 32), to_hex(b->host_id, 32));
  EXPECT_EQ(to_hex(s->rhid, 32), to_hex(a->host_id, 32));
  EXPECT_EQ(to_hex(s->luid, 32), to_hex(bob.uid, 32));
  // The keys match crosswise, one side's sending key being the other's receiving key, while the
  // server hash is the same on both sides.
  EXPECT_EQ(to_hex(c->tx_key, 16), to_hex(s->rx_key, 16));
  EXPECT_EQ(to_hex(c->rx_key, 16), to_hex(s->tx_key, 16));
  EXPECT_EQ(to_hex(c->server_hash, 32), to_hex(s->server_hash, 32));
  // Both sides have dropped their DH context, which has no use once the keys are derived.
  EXPECT_EQ(c->dh, nullptr);
  EXPECT_EQ(s->dh, nullptr);

  // Established: a ping crosses and its pong comes back.
  c->state = s->state = QUON_CONNECTION_CONNECTED;
  std::uint64_t before = c->bytes_in;
  ASSERT_EQ(quon_core_send_ping(a, c), QUON_SEND_OK);
  pump();
  // Exactly 29 bytes came back. A pong is not answered in turn, or the two ends would go on for
  // ever.
  EXPECT_EQ(c->bytes_in, before + 29) << "one pong";
  EXPECT_EQ(c->state, QUON_CONNECTION_CONNECTED);
  EXPECT_EQ(s->state, QUON_CONNECTION_CONNECTED);
  EXPECT_EQ(captured_log().find("fail"), std::string::npos) << captured_log();
}

// With the cores' workers doing the arithmetic, each receive machine waits
// while its exchange is out and the handshake ends as it does in place; a
// connection that goes with its exchange out leaves nothing behind.
TEST_F(ConnTest, KeyExchangesOnTheWorkersCompleteTheHandshake) {
  // The workers must run before the first opener is read, so that the exchanges are handed out and
  // not worked in place.
  ASSERT_TRUE(quon_key_exchange_worker_start(a));
  ASSERT_TRUE(quon_key_exchange_worker_start(b));
  quon_connection_t* c = client(a, alice, bob, b, nullptr);
  quon_connection_t* s = claim(b, nullptr);
  connect_pair(c, s);
  quon_core_accept_as_server(b, s);
  ASSERT_EQ(quon_core_send_opener(a, c), 0);
  for (;;) {
    pump();
    if (c->protocol_state == kQuonProtocolRunning && s->protocol_state == kQuonProtocolRunning) break;
    // If neither side is finished and no exchange is out, no worker will ever signal, and the poll
    // below, which has no timeout, would hang. This turns that into a failure with the log.
    ASSERT_TRUE(c->key_exchange != nullptr || s->key_exchange != nullptr) << "stuck: " << captured_log();
    pollfd done[2] = {{quon_key_exchange_worker_fd(a), POLLIN, 0}, {quon_key_exchange_worker_fd(b), POLLIN, 0}};
    ASSERT_GT(::poll(done, 2, -1), 0);
    // Both cores are collected after each wake-up, although perhaps only one has something ready.
    quon_core_key_exchanges_collect(a);
    quon_core_key_exchanges_collect(b);
  }
  EXPECT_EQ(take_established(), (std::vector<quon_connection_t*>{c, s}));
  EXPECT_EQ(to_hex(c->tx_key, 16), to_hex(s->rx_key, 16));
  EXPECT_EQ(to_hex(c->rx_key, 16), to_hex(s->tx_key, 16));
  EXPECT_EQ(to_hex(c->server_hash, 32), to_hex(s->server_hash, 32));

  quon_connection_t* c2 = client(a, alice, bob, b, nullptr);
  quon_connection_t* s2 = claim(b, nullptr);
  connect_pair(c2, s2);
  quon_core_accept_as_server(b, s2);
  ASSERT_EQ(quon_core_send_opener(a, c2), 0);
  // Nothing is collected after this pump, so even if the worker has finished, the job still counts
  // as out when the connection closes.
  pump();
  ASSERT_NE(s2->key_exchange, nullptr);
  quon_close_connection(b, s2);
  // The workers are stopped with the closed connection's job still uncollected, so stopping has to
  // cope with a job that nobody waits for.
  quon_key_exchange_worker_stop(b);
  quon_key_exchange_worker_stop(a);
  EXPECT_EQ(s2->key_exchange, nullptr);
  EXPECT_EQ(captured_log().find("fail"), std::string::npos) << captured_log();
}

// A job whose connection went before the worker reached it comes back
// unworked: a backlog of dead handshakes does not hold up the live ones.
TEST_F(ConnTest, AnExchangeAbandonedBeforeTheWorkerTakesItIsNotWorked) {
  ASSERT_TRUE(quon_key_exchange_worker_start(a));
  quon_key_exchange_t* dropped = quon_key_exchange_new(nullptr, QUON_KX_SERVER_OPEN);
  quon_key_exchange_t* kept = quon_key_exchange_new(nullptr, QUON_KX_SERVER_OPEN);
  // The job is abandoned before it is posted, so the worker cannot have begun it and the result
  // does not depend on timing.
  quon_key_exchange_abandon(dropped);
  ASSERT_TRUE(quon_key_exchange_post(a, dropped));
  ASSERT_TRUE(quon_key_exchange_post(a, kept));
  static std::vector<quon_key_exchange_t*> back;
  back.clear();
  // A collection may bring one job or both, so the loop counts jobs and not wake-ups.
  while (back.size() < 2) {
    pollfd done{quon_key_exchange_worker_fd(a), POLLIN, 0};
    ASSERT_GT(::poll(&done, 1, -1), 0);
    quon_key_exchange_collect(a, [](quon_core_t*, quon_key_exchange_t* job) { back.push_back(job); });
  }
  quon_key_exchange_worker_stop(a);
  ASSERT_EQ(back, (std::vector<quon_key_exchange_t*>{dropped, kept}));
  // A result of -1 and no DH context show that no step was done for the dropped job. It still
  // comes back, and in its place, because whoever collects it has to free it.
  EXPECT_EQ(dropped->new_rc, -1);
  EXPECT_EQ(dropped->dh, nullptr);
  EXPECT_EQ(kept->new_rc, QUON_DH_OK);
  EXPECT_EQ(kept->make_rc, 0);
  for (quon_key_exchange_t* job : back) quon_key_exchange_free(job);
}

// The worker takes first the job of the address with the fewest waiting,
// the oldest of those first: a flood from one address waits behind itself.
TEST(KeyExchangeTurns, TheAddressWithTheFewestJobsWaitingGoesFirst) {
  struct Job {
    std::uint8_t address;
    const char* name;
  };
  // Address 2 has four jobs waiting, 4 has two, 3 and 5 one each. So 3 and 5 go first, the older
  // before the newer, then both jobs of 4, and last the four of address 2, though two of them were
  // posted first.
  const std::vector<Job> posted = {{2, "flood 1"}, {2, "flood 2"}, {3, "newcomer"}, {2, "flood 3"},
                                   {4, "pair 1"},  {5, "late"},    {4, "pair 2"},   {2, "flood 4"}};
  const std::vector<std::string> expected = {"newcomer", "late",    "pair 1",  "pair 2",
                                             "flood 1",  "flood 2", "flood 3", "flood 4"};
  // The vector gets its full size at once, because the turns keep pointers into it. The names are
  // later found from a job's distance to the start.
  std::vector<quon_key_exchange_t> jobs(posted.size());
  quon_key_exchange_turns_t turns;
  for (std::size_t i = 0; i < posted.size(); ++i) {
    jobs[i] = {};
    jobs[i].source[0] = 127;
    jobs[i].source[3] = posted[i].address;
    ASSERT_TRUE(turns.hold(&jobs[i]));
  }
  std::vector<std::string> taken;
  while (quon_key_exchange_t* job = turns.next()) taken.emplace_back(posted[static_cast<std::size_t>(job - jobs.data())].name);
  EXPECT_EQ(taken, expected);
  EXPECT_TRUE(turns.empty());
}

TEST_F(ConnTest, AServerWhoseSignerTheClientDoesNotKnowIsRefused) {
  // b's bob signs with a new device key a's record of bob lacks.
  quon_identity_signer_t extra{};
  Person newer = testing::make_person(0xB9);
  std::memcpy(extra.pubkey, newer.pub, 32);
  std::memcpy(extra.privkey, newer.priv, 64);
  extra.has_privkey = 1;
  quon_identity_t* record = quon_identity_find(b, bob.uid);
  // The known signer loses its private key here, so b can only sign with the new one in second
  // place. The count must be raised to 2, or that one would not be seen.
  record->signers[0].has_privkey = 0;
  record->signers[1] = extra;
  record->num_signers = 2;
  quon_connection_t* c = nullptr;
  quon_connection_t* s = nullptr;
  handshake(alice, bob, &c, &s);
  EXPECT_EQ(c->state, QUON_CONNECTION_CLOSING);
  EXPECT_NE(captured_log().find("Server signer not found in their identity"), std::string::npos);
  EXPECT_TRUE(take_established().empty());
}

TEST_F(ConnTest, ASignatureByTheWrongKeyFailsTheCheck) {
  // b names bob's known signer but signs with another key.
  quon_identity_t* record = quon_identity_find(b, bob.uid);
  Person other = testing::make_person(0x77);
  // The public key is left as it was, so b still names a signer that a knows and the lookup
  // passes. Only the check of the signature itself can then catch the wrong key.
  std::memcpy(record->signers[0].privkey, other.priv, 64);  // signs with another key
  quon_connection_t* c = nullptr;
  quon_connection_t* s = nullptr;
  handshake(alice, bob, &c, &s);
  EXPECT_EQ(c->state, QUON_CONNECTION_CLOSING);
  EXPECT_NE(captured_log().find("Server hash signature check fail"), std::string::npos) << captured_log();
  EXPECT_TRUE(take_established().empty());
}

TEST_F(ConnTest, AContactRequestConnectionCompletesWithoutSignatureChecksOrEvent) {
  // dave is a new local identity of b that knows nobody, a knows nothing of dave.
  Person dave = testing::make_person(0xE6);
  // Dave is added to b alone, so neither side could pass the usual lookup of the other.
  add_local(b, dave);
  quon_connection_t* c = client(a, alice, dave, b, nullptr);
  c->contact_request = 1;
  quon_connection_t* s = claim(b, nullptr);
  connect_pair(c, s);
  quon_core_accept_as_server(b, s);
  ASSERT_EQ(quon_core_send_opener(a, c), 0);
  pump();
  EXPECT_EQ(c->protocol_state, kQuonProtocolRunning) << captured_log();
  EXPECT_EQ(s->protocol_state, kQuonProtocolRunning) << captured_log();
  // The connection is in use without the test setting its state, unlike after an ordinary
  // handshake, and no established event is reported for it.
  EXPECT_EQ(c->state, QUON_CONNECTION_CONNECTED);
  // Nobody set this on the server's side; it comes from the type in the opener.
  EXPECT_EQ(s->contact_request, 1);
  EXPECT_TRUE(take_established().empty());
}

}  // namespace
}  // namespace quon

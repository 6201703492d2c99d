// The connection protocol's receive side, as a remote core drives it. The
// first byte picks the stage; the rest is what the peer sends there:
//   0: raw bytes to a server waiting for the opener (and what follows it);
//   1: raw bytes to a client waiting for the DH reply;
//   2: plaintexts (one per CBOR item) the harness seals as the peer would,
//      to an established connection;
//   3: one plaintext sealed as the server's handshake message, to a client.
// Whatever comes, a closed connection takes no further step, the receive
// ring never holds more than its room, and an established connection
// answers nothing but pings (one pong per ping at most).
#include <cstdlib>
#include <cstring>
#include <vector>

#include "common/fuzz/fuzz.h"
#include "core/peers/conn_crypto.h"
#include "core/base/crypto.h"
#include "core/core.h"
#include "core/fuzz/core_fuzz.h"
#include "core/peers/handshake.h"
#include "core/state/identity.h"
#include "core/loop.h"
#include "core/base/ring_buffer.h"

using namespace quon;

namespace {

constexpr std::uint32_t kRing = 1u << 16;

std::vector<std::uint8_t> g_sent;

long capture(quon_connection_t*, const std::uint8_t* bytes, std::size_t length) {
  g_sent.insert(g_sent.end(), bytes, bytes + length);
  return static_cast<long>(length);
}

// A local identity with uid 0x11.. and its contact 0x22.. (a known signer).
void add_identities(quon_core_t* core) {
  std::uint8_t uid[32];
  std::memset(uid, 0x11, sizeof uid);
  quon_identity_t local = fuzz::keyed_local_identity(uid, 0x33);
  local.contacts = static_cast<std::uint8_t(*)[32]>(quon_platform_malloc(32));
  std::memset(local.contacts[0], 0x22, 32);
  local.num_contacts = 1;
  quon_identity_index_put(core, &local);
  quon_identity_t remote{};
  std::memset(remote.uid, 0x22, 32);
  std::uint8_t seed[32];
  std::memset(seed, 0x44, sizeof seed);
  std::uint8_t priv[64];
  ed25519_create_keypair(remote.signers[0].pubkey, priv, seed);
  remote.num_signers = 1;
  quon_identity_index_put(core, &remote);
}

void seal_to(quon_connection_t* c, std::uint8_t* peer_nonce, const std::uint8_t* plain, std::size_t length,
             bool long_header, std::vector<std::uint8_t>* out) {
  std::size_t n = length + kQuonTagSize;
  if (long_header) {
    out->insert(out->end(), {0x20, static_cast<std::uint8_t>(n >> 24), static_cast<std::uint8_t>(n >> 16),
                             static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n)});
  } else {
    if (n > 0xFFFF) return;
    out->insert(out->end(), {static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n)});
  }
  std::size_t at = out->size();
  out->resize(at + n);
  quon_gcm_seal(c->rx_key, peer_nonce, plain, length, out->data() + at, out->data() + at + length);
  quon_nonce_advance(peer_nonce);
}

std::size_t count_pings(const std::uint8_t* data, std::size_t size) {
  std::size_t pings = 0;
  fuzz::for_each_frame(data, size, [&](const std::uint8_t* f, std::size_t n) {
    cbor_reader_t r;
    cbor_value_t v;
    if (cbor_reader_find(&r, f, n, "req", &v) == 0 || cbor_reader_find(&r, f, n, "res", &v) == 0) return;
    std::uint8_t flag = 0;
    if (cbor_reader_find(&r, f, n, "ping", &v) == 0 && cbor_reader_get_bool(&v, &flag) == 0) ++pings;
  });
  return pings;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  fuzz::install_quiet_hooks();
  auto* core = static_cast<quon_core_t*>(std::calloc(1, sizeof(quon_core_t)));
  quon_core_base_init(core);
  add_identities(core);
  g_sent.clear();

  quon_connection_t* c = &core->connections[0];
  c->state = QUON_CONNECTION_MAKING;
  c->id = 1;
  c->rx_storage = static_cast<std::uint8_t*>(quon_platform_malloc(kRing));
  ring_buffer_init(&c->rx, c->rx_storage, kRing);
  c->send = capture;
  std::memset(c->luid, 0x11, 32);
  std::memset(c->ruid, 0x22, 32);
  std::memset(c->rx_key, 0x5A, 16);
  std::memset(c->tx_key, 0xA5, 16);
  std::uint8_t peer_nonce[12] = {};
  std::memcpy(c->rx_nonce, peer_nonce, 12);

  const std::uint8_t* rest = data + 1;
  std::size_t rest_size = size - 1;
  std::vector<std::uint8_t> wire;
  std::size_t pings = 0;
  switch (data[0] % 4) {
    case 0:
      quon_core_accept_as_server(core, c);
      wire.assign(rest, rest + rest_size);
      break;
    case 1:
      quon_core_send_opener(core, c);
      g_sent.clear();
      wire.assign(rest, rest + rest_size);
      break;
    case 2:
      c->state = QUON_CONNECTION_CONNECTED;
      c->protocol_state = kQuonProtocolRunning;
      c->transport_state = QUON_TRANSPORT_STATE_HEADER;
      fuzz::for_each_frame(rest, rest_size, [&](const std::uint8_t* f, std::size_t n) {
        seal_to(c, peer_nonce, f, n, true, &wire);
      });
      pings = count_pings(rest, rest_size);
      break;
    default:
      c->outgoing = 1;
      c->protocol_state = QUON_PROTO_CLIENT_WAIT_HANDSHAKE;
      c->transport_state = QUON_TRANSPORT_STATE_HEADER;
      seal_to(c, peer_nonce, rest, rest_size, false, &wire);
      break;
  }

  // Fed in two pieces, so a frame may straddle the feeds.
  std::size_t half = wire.size() / 2;
  for (int piece = 0; piece < 2 && c->state != QUON_CONNECTION_CLOSING; ++piece) {
    std::size_t from = piece == 0 ? 0 : half;
    std::size_t to = piece == 0 ? half : wire.size();
    if (quon_core_feed(core, c, wire.data() + from, to - from) == 0) quon_core_process_data(core, c);
    FUZZ_CHECK(c->rx.length <= c->rx.capacity);
  }
  if (c->state == QUON_CONNECTION_CLOSING) {
    std::size_t sent = g_sent.size();
    std::uint8_t more[5] = {0x20, 0, 0, 0, 16};
    if (quon_core_feed(core, c, more, sizeof more) == 0) quon_core_process_data(core, c);
    FUZZ_CHECK(g_sent.size() == sent);
  }
  if ((data[0] % 4) == 2) {
    // Each answer is one 29-byte pong frame.
    FUZZ_CHECK(g_sent.size() % 29 == 0 && g_sent.size() / 29 <= pings);
  }
  quon_event_t event;
  while (quon_get_next_event(&event)) {
  }
  quon_core_base_free(core);
  std::free(core);
  return 0;
}

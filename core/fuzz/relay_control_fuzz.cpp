// What a relay server sends on a control connection once the registration
// went out: the session id, then keep-alives and announcements, read one
// byte at a time as the loop reads them. Whatever comes, the first ten bytes
// are the session id, every ":" after them claims exactly one connection
// (here refused, so no socket is made), and nothing else does.
#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "common/fuzz/fuzz.h"
#include "core/core.h"
#include "core/fuzz/core_fuzz.h"
#include "core/peers/relay.h"
#include "core/links/network.h"

using namespace quon;

namespace {

std::size_t g_claims = 0;

quon_connection_t* refuse_claim(quon_core_t*, const std::uint8_t*, const std::uint8_t*) {
  ++g_claims;
  return nullptr;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::install_quiet_hooks();
  auto* core = static_cast<quon_core_t*>(std::calloc(1, sizeof(quon_core_t)));
  quon_core_base_init(core);
  core->net.connection_init = refuse_claim;
  g_claims = 0;

  quon_relay_client_t* c = quon_relay_client_add(core, "127.0.0.1:9", nullptr);
  FUZZ_CHECK(c == nullptr);  // no local identity to serve
  static const std::uint8_t kUid[32] = {0x11};
  c = quon_relay_client_add(core, "127.0.0.1:9", kUid);
  FUZZ_CHECK(c != nullptr);
  c->state = QUON_RELAY_READ_SESSION_ID;
  for (std::size_t i = 0; i < size; ++i) {
    quon_relay_client_feed(core, c, data + i, 1);
    quon_relay_client_periodic(core, c);
    // Bytes are held only while the session id is incomplete.
    FUZZ_CHECK(ring_buffer_length(&c->rx) == (c->state == QUON_RELAY_CONNECTED ? 0 : i + 1));
  }
  if (size < sizeof c->session_id) {
    FUZZ_CHECK(c->state == QUON_RELAY_READ_SESSION_ID && g_claims == 0);
  } else {
    FUZZ_CHECK(c->state == QUON_RELAY_CONNECTED);
    FUZZ_CHECK(std::memcmp(c->session_id, data, sizeof c->session_id) == 0);
    FUZZ_CHECK(g_claims == static_cast<std::size_t>(std::count(data + sizeof c->session_id, data + size, ':')));
  }
  quon_core_base_free(core);
  std::free(core);
  return 0;
}

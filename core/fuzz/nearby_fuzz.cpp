// LAN announcements from anyone on the network. The first byte picks what
// the rest is:
//   0: a whole datagram, as it arrives;
//   1: a map the harness signs with the key of a contact of the local
//      identity (so that the table and the dialling are reached too);
//   2: a map signed with the local identity's own key (another device).
// Each datagram is fed twice, the second time 40 seconds later so that the
// entry has expired. Whatever comes, every entry's texts end inside their
// fields and no host is dialled without a port.
#include <cstdlib>
#include <cstring>
#include <vector>

#include "common/fuzz/fuzz.h"
#include "core/core.h"
#include "core/base/crypto.h"
#include "core/fuzz/core_fuzz.h"
#include "core/state/identity.h"
#include "core/base/clock.h"
#include "core/discovery/lan.h"
#include "core/peers/pool.h"
#include "core/links/network.h"

using namespace quon;

namespace {

constexpr std::uint64_t kNow = 1'800'000'000;

std::uint8_t g_local_key[64];
std::uint8_t g_contact_key[64];
bool g_dialled_port_zero = false;

std::uint64_t fixed_clock() { return kNow * 1000; }

int record_dial(quon_core_t*, quon_connection_t*, const std::uint8_t*, std::uint16_t port, int) {
  if (port == 0) g_dialled_port_zero = true;
  return 0;
}

// A local identity 0x11.. (key seed 0x33) with its contact 0x22.. (key
// seed 0x44); the same seeds as the generated seeds use.
quon_identity_t identity(std::uint8_t uid, std::uint8_t seed_byte, std::uint8_t* private_key, bool local) {
  quon_identity_t id{};
  std::memset(id.uid, uid, 32);
  std::uint8_t seed[32];
  std::memset(seed, seed_byte, sizeof seed);
  ed25519_create_keypair(id.signers[0].pubkey, private_key, seed);
  if (local) {
    std::memcpy(id.signers[0].privkey, private_key, 64);
    id.signers[0].has_privkey = 1;
    id.has_privkey = 1;
  }
  id.num_signers = 1;
  return id;
}

quon_core_t* make_core() {
  fuzz::install_quiet_hooks();
  quon_clock_set(fixed_clock);
  auto* core = static_cast<quon_core_t*>(std::calloc(1, sizeof(quon_core_t)));
  quon_core_base_init(core);
  std::memset(core->host_id, 0x0A, 32);
  quon_connections_init(core);
  quon_nearby_init(core);
  core->net.open_connection = record_dial;
  quon_identity_t local = identity(0x11, 0x33, g_local_key, true);
  local.contacts = static_cast<std::uint8_t(*)[32]>(quon_platform_malloc(32));
  std::memset(local.contacts[0], 0x22, 32);
  local.num_contacts = 1;
  quon_identity_index_put(core, &local);
  quon_identity_t contact = identity(0x22, 0x44, g_contact_key, false);
  quon_identity_index_put(core, &contact);
  return core;
}

void signed_datagram(const std::uint8_t* map, std::size_t length, const std::uint8_t* key,
                     std::vector<std::uint8_t>* out) {
  std::vector<std::uint8_t> message = {'n', 'e', 'a', 'r', 'b', 'y'};
  message.insert(message.end(), map, map + length);
  out->assign({'Q', '.'});
  out->insert(out->end(), map, map + length);
  out->resize(out->size() + 64);
  ed25519_sign(out->data() + out->size() - 64, message.data(), message.size(), key);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static quon_core_t* core = make_core();
  if (size == 0) return 0;
  std::vector<std::uint8_t> datagram;
  switch (data[0] % 3) {
    case 0:
      datagram.assign(data + 1, data + size);
      break;
    case 1:
      signed_datagram(data + 1, size - 1, g_contact_key, &datagram);
      break;
    default:
      signed_datagram(data + 1, size - 1, g_local_key, &datagram);
      break;
  }
  if (datagram.size() > kQuonNearbyReadMax) datagram.resize(kQuonNearbyReadMax);
  const std::uint8_t sender[4] = {10, 0, 0, 9};
  g_dialled_port_zero = false;
  for (std::uint32_t second : {0u, 40u}) {
    core->seconds = second;
    quon_nearby_feed(core, sender, 50000, datagram.data(), datagram.size());
  }
  FUZZ_CHECK(!g_dialled_port_zero);
  for (const quon_nearby_entry_t& e : core->nearby) {
    if (!e.in_use) continue;
    FUZZ_CHECK(std::memchr(e.name, '\0', sizeof e.name) != nullptr);
    FUZZ_CHECK(e.class_text == nullptr || std::strlen(e.class_text) < 256);
  }
  quon_connections_close_all(core);
  quon_nearby_clear(core);
  return 0;
}

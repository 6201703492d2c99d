// Core-to-core RPC as a remote core drives it over an established
// connection. The first byte picks the side; the rest is CBOR frames:
//   0: requests to this core's "core-to-core" server (peers, send, ...);
//   1: replies to the `peers` request this core sent;
//   2: requests to the "c2c insecure" server on a contact-request
//      connection this core accepted (contactRequest, contactRequestResult);
//   3: replies to the contactRequest this core sent on one it opened;
//   4: requests from another device of the local identity (ownSync,
//      ownChanged, ...);
//   5: requests from a contact whose one key is known (identityCert, ...);
//   6: replies to the ownSync this core sent to another of its devices.
// Whatever comes, every message this core sends back is one {"res": bytes}
// (or {"req": bytes}) wrapper, an app frame reaches only the registered app
// of its protocol, the remote app list never outgrows a registry, no
// unproven certificate changes the identities, no private key comes from a
// peer, a contact stays a remote identity and the index stays bounded.
#include <sodium.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "common/fuzz/fuzz.h"
#include "core/state/apps_db.h"
#include "core/peers/c2c_rpc.h"
#include "core/peers/contact_requests.h"
#include "core/core.h"
#include "core/fuzz/core_fuzz.h"
#include "core/peers/handshake.h"
#include "core/peers/own_devices.h"
#include "core/state/identity.h"

using namespace quon;

namespace {

std::vector<std::vector<std::uint8_t>> g_sent;
int g_wrong_app = 0;

int capture(quon_core_t*, quon_connection_t*, const std::uint8_t* bytes, std::size_t length) {
  g_sent.emplace_back(bytes, bytes + length);
  return 0;
}

// Only the app with id 0x60.. (protocol "test") is registered.
void to_app(quon_core_t*, const std::uint8_t* app_id, const std::uint8_t*, std::size_t) {
  for (int i = 0; i < 32; ++i) {
    if (app_id[i] != 0x60) {
      ++g_wrong_app;
      return;
    }
  }
}

bool wrapped(const std::vector<std::uint8_t>& message) {
  cbor_reader_t r;
  cbor_value_t v;
  return (cbor_reader_find(&r, message.data(), message.size(), "res", &v) == 0 ||
          cbor_reader_find(&r, message.data(), message.size(), "req", &v) == 0) &&
         cbor_reader_type(&v) == CBOR_TYPE_BYTES;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  fuzz::install_quiet_hooks();
  auto* core = static_cast<quon_core_t*>(std::calloc(1, sizeof(quon_core_t)));
  quon_core_base_init(core);
  quon_core_init_rpc(core);
  core->net.send_message = capture;
  core->links.send_core_to_app = to_app;
  g_sent.clear();
  g_wrong_app = 0;
  quon_app_entry_t& app = core->apps[0];
  std::memset(app.app_id, 0x60, 32);
  std::strcpy(app.name, "fuzz");
  std::strcpy(app.protocol1, "test");
  app.admin = 1;

  quon_connection_t* c = &core->connections[0];
  c->core = core;
  c->state = QUON_CONNECTION_CONNECTED;
  c->protocol_state = kQuonProtocolRunning;
  std::memset(c->luid, 0x11, 32);
  std::memset(c->ruid, 0x22, 32);
  rpc_client_init(&c->rpc, "c2c", quon_core_rpc_client_send, c);
  const int side = data[0] % 7;
  const bool replies = side == 1 || side == 3 || side == 6;
  if (side >= 4) {
    // A device of the local identity, or a contact with one known key;
    // nothing may reach the files.
    core->identities.file_blocked = 1;
    core->requests.file_blocked = 1;
    quon_identity_t local = fuzz::keyed_local_identity(c->luid, 0x5A);
    std::strcpy(local.name, "local");
    quon_identity_index_put(core, &local);
    quon_identity_contact_set(quon_identity_find(core, c->luid), c->ruid, false, 1);
    quon_identity_t contact = fuzz::keyed_local_identity(c->ruid, 0x66);
    sodium_memzero(contact.signers[0].privkey, 64);
    contact.signers[0].has_privkey = 0;
    contact.has_privkey = 0;
    std::strcpy(contact.name, "contact");
    quon_identity_index_put(core, &contact);
    if (side != 5) std::memcpy(c->ruid, c->luid, 32);
    std::memset(c->rhid, 0x44, 32);
  }
  if (side >= 2 && side <= 3) {
    // A contact-request connection; nothing may reach the files.
    core->identities.file_blocked = 1;
    core->requests.file_blocked = 1;
    quon_identity_t local = fuzz::keyed_local_identity(c->luid, 0x5A);
    std::strcpy(local.name, "local");
    quon_identity_index_put(core, &local);
    c->contact_request = 1;
    c->outgoing = replies ? 1 : 0;
    std::memset(c->remote_signer_id, 0x33, 32);
  }
  if (side == 1) quon_core_send_peers_rpc_req(core, c);
  if (side == 3) quon_core_send_contact_request(core, c);
  if (side == 6) quon_own_devices_connected(core, c);
  fuzz::for_each_frame(data + 1, size - 1, [&](const std::uint8_t* f, std::size_t n) {
    if (replies) {
      quon_core_feed_to_rpc_client(core, c, f, n);
    } else {
      quon_core_feed_to_rpc_server(core, c, f, n);
    }
  });

  int listed = 0;
  for (const quon_remote_app_t* a = c->remote_apps; a != nullptr; a = a->next) ++listed;
  if (listed > kQuonRemoteAppsMax || g_wrong_app != 0) std::abort();
  if ((side == 2 || side == 3) && quon_identity_index_first(core) != nullptr &&
      quon_identity_index_next(quon_identity_index_first(core)) != nullptr) {
    std::abort();
  }
  for (const auto& message : g_sent) {
    if (!wrapped(message)) std::abort();
  }
  if (side >= 4) {
    std::uint8_t contact_uid[32];
    std::memset(contact_uid, 0x22, 32);
    const quon_identity_t* contact = quon_identity_find(core, contact_uid);
    if (side == 5 && (contact == nullptr || contact->has_privkey)) std::abort();
    for (quon_identity_entry_t* e = quon_identity_index_first(core); e != nullptr; e = quon_identity_index_next(e)) {
      const quon_identity_t& id = e->identity;
      bool ours = std::memcmp(id.uid, c->luid, 32) == 0;
      for (int i = 0; i < quon_identity_signer_count(&id); ++i) {
        if (id.signers[i].has_privkey && !(ours && i == 0)) std::abort();
      }
      if (id.has_privkey && !ours) std::abort();
    }
    if (core->identities.table.count > kQuonOwnIdentitiesMax) std::abort();
  }
  quon_core_base_free(core);
  std::free(core);
  return 0;
}

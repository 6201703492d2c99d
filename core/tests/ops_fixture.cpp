#include "core/tests/ops_fixture.h"

#include <cstring>

#include "core/apps_db.h"
#include "core/contact_ops.h"
#include "core/core.h"
#include "core/identity_ops.h"
#include "core/net_ops.h"
#include "core/clock.h"
#include "core/crypto.h"
#include "core/identity.h"

namespace quon::testing {

std::uint64_t g_ops_now_ms = 1700000000123;

namespace {
std::uint64_t ops_clock() { return g_ops_now_ms; }

// Until the operation table names these handlers itself.
void install_ops(quon_core_t* core) {
  struct {
    const char* op;
    rpc_handler_fn fn;
  } ops[] = {
      {"permissions", quon_op_permissions},
      {"peer.send", quon_op_peer_send},
      {"peer.pin", quon_op_peer_pin},
      {"peer.unpin", quon_op_peer_unpin},
      {"peer.pins", quon_op_peer_pins},
      {"identity.signer.create", quon_op_identity_signer_create},
      {"identity.signer.add", quon_op_identity_signer_add},
      {"identity.export", quon_op_identity_export},
      {"identity.signer.remove", quon_op_identity_signer_remove},
      {"identity.sign", quon_op_identity_sign},
      {"identity.verify", quon_op_identity_verify},
      {"identity.verifyGenesis", quon_op_identity_verify_genesis},
      {"identity.verifyRaw", quon_op_identity_verify_raw},
      {"identity.verify.response", quon_op_verify_response},
      {"identity.create", quon_op_identity_create},
      {"identity.list", quon_op_identity_list},
      {"identity.get", quon_op_identity_get},
      {"identity.update", quon_op_identity_update},
      {"identity.remove", quon_op_identity_remove},
      {"identity.contact.list", quon_op_identity_contact_list},
      {"identity.contact.import", quon_op_identity_contact_import},
      {"identity.contact.request.send", quon_op_contact_request_send},
      {"identity.contact.request.list", quon_op_contact_request_list},
      {"identity.contact.request.accept", quon_op_contact_request_accept},
      {"identity.contact.request.decline", quon_op_contact_request_decline},
      {"identity.contact.add", quon_op_contact_add},
      {"identity.join.enable", quon_op_join_enable},
      {"identity.join.disable", quon_op_join_disable},
      {"connection.list", quon_op_connection_list},
      {"connection.pool", quon_op_connection_pool},
      {"connection.apps", quon_op_connection_apps},
      {"connection.disconnect", quon_op_connection_disconnect},
      {"connection.connect", quon_op_connection_connect},
      {"connection.disconnectAll", quon_op_connection_disconnect_all},
      {"connection.check", quon_op_connection_check},
      {"ice.list", quon_op_ice_list},
      {"utp.list", quon_op_utp_list},
      {"relay.list", quon_op_relay_list},
      {"relay.add", quon_op_relay_add},
      {"relay.remove", quon_op_relay_remove},
      {"nearby.list", quon_op_nearby_list},
      {"nearby.clear", quon_op_nearby_clear},
      {"nearby.announce", quon_op_nearby_announce},
      {"nearby.contactRequest", quon_op_nearby_contact_request},
      {"dht.bootstrap", quon_op_dht_bootstrap},
      {"dht.status", quon_op_dht_status},
      {"dht.announce", quon_op_dht_announce},
      {"dht.search", quon_op_dht_search},
      {"dht.mutable.list", quon_op_dht_mutable_list},
  };
  for (rpc_handler_t* h = core->app_server->handlers; h != nullptr; h = h->next) {
    for (const auto& o : ops) {
      if (std::strcmp(h->op, o.op) == 0) h->handler = o.fn;
    }
  }
}

}  // namespace

void OpsTest::SetUp() {
  AppTest::SetUp();
  net.attach(core);
  install_ops(core);
  g_ops_now_ms = 1700000000123;
  quon_clock_set(ops_clock);
  admin = make_app(1, "dashboard", 0);
  ASSERT_EQ(admit(admin, Ask{{"quon"}, true, true}), "approved");
  user = make_app(2, "ostrel", 1);
  ASSERT_EQ(admit(user, Ask{{"ostrel"}, false, true}), "approved");
  drop_messages(admin);
  drop_messages(user);
}

void OpsTest::TearDown() {
  free_core_extras(core);
  quon_clock_set(nullptr);
  AppTest::TearDown();
}

cb::Value OpsTest::data(const FakeApp& app, const std::string& op, cb::Array args) {
  cb::Value r = reply(app, op, std::move(args));
  EXPECT_NE(r.find("ack"), nullptr) << op << ": " << diag(r);
  const cb::Value* d = r.is_map() ? r.find("data") : nullptr;
  return d != nullptr ? *d : cb::Value();
}

void OpsTest::add_keyed_identity(std::uint8_t uid, const char* name, std::uint8_t seed_byte, bool local) {
  quon_identity_t id;
  std::memset(&id, 0, sizeof id);
  std::memset(id.uid, uid, 32);
  std::strncpy(id.name, name, sizeof id.name - 1);
  std::uint8_t seed[32];
  std::memset(seed, seed_byte, 32);
  std::uint8_t priv[64];
  ed25519_create_keypair(id.signers[0].pubkey, priv, seed);
  if (local) {
    std::memcpy(id.signers[0].privkey, priv, 64);
    id.signers[0].has_privkey = 1;
    id.has_privkey = 1;
  }
  std::strcpy(id.signers[0].name, "key");
  id.num_signers = 1;
  ASSERT_EQ(quon_identity_save(core, &id), 0);
}

void OpsTest::grant(const FakeApp& app, std::uint8_t uid) {
  std::uint8_t u[32];
  std::memset(u, uid, 32);
  ASSERT_EQ(quon_app_db_grant_identity(core, app.id, u), 0);
}

}  // namespace quon::testing

/*
 * Sets up two admitted apps on a core with the network double attached and a clock the test
 * controls, and offers helpers that call operations and store identities. Teardown undoes this
 * before the base fixture's own.
 */
#include "core/tests/ops_fixture.h"

#include <cstring>

#include "core/state/apps_db.h"
#include "core/base/clock.h"
#include "core/base/crypto.h"
#include "core/state/identity.h"

namespace quon::testing {

std::uint64_t g_ops_now_ms = 1700000000123;

namespace {
// Reads the variable on every call, so a test moves time by assigning to it; SetUp resets it.
std::uint64_t ops_clock() { return g_ops_now_ms; }
}  // namespace

void OpsTest::SetUp() {
  AppTest::SetUp();
  net.attach(core);
  g_ops_now_ms = 1700000000123;
  quon_clock_set(ops_clock);
  admin = admitted_app(1, "dashboard", 0, Ask{{"quon"}, true, true});
  user = admitted_app(2, "ostrel", 1, Ask{{"ostrel"}, false, true});
}

void OpsTest::TearDown() {
  free_core_extras(core);
  quon_clock_set(nullptr);
  AppTest::TearDown();
}

// A missing ack fails the test without stopping it, and a reply without data gives a default
// Value.
cb::Value OpsTest::data(const FakeApp& app, const std::string& op, cb::Array args) {
  cb::Value r = reply(app, op, std::move(args));
  EXPECT_NE(r.find("ack"), nullptr) << op << ": " << diag(r);
  const cb::Value* d = r.is_map() ? r.find("data") : nullptr;
  return d != nullptr ? *d : cb::Value();
}

// The same seed_byte gives the same key pair each time. A uid of 0x0A becomes 32 bytes of 0x0A,
// and grant expands its uid likewise, so both name one identity.
void add_keyed_identity_to(quon_core_t* core, std::uint8_t uid, const char* name, std::uint8_t seed_byte, bool local) {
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

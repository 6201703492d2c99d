// Test support for the identity, contact and network operations: an admin
// app and an ordinary app admitted through the app fixture, the network
// double attached, and a fixed wall clock.
#pragma once

#include <cstdint>
#include <string>

#include "core/tests/app_fixture.h"
#include "core/tests/net_double.h"

namespace quon::testing {

// An identity with a real Ed25519 key made from `seed_byte`, its uid
// `uid` repeated; local ones hold the private key.
void add_keyed_identity_to(quon_core_t* core, std::uint8_t uid, const char* name, std::uint8_t seed_byte, bool local);

class OpsTest : public AppTest {
 protected:
  void SetUp() override;
  void TearDown() override;

  // "code msg" of the reply to one call.
  std::string error(const FakeApp& app, const std::string& op, cb::Array args = {}) {
    return error_of(reply(app, op, std::move(args)));
  }
  // The data of the reply to one call (fails the test on an error reply).
  cb::Value data(const FakeApp& app, const std::string& op, cb::Array args = {});

  void add_keyed_identity(std::uint8_t uid, const char* name, std::uint8_t seed_byte, bool local) {
    add_keyed_identity_to(core, uid, name, seed_byte, local);
  }
  void grant(const FakeApp& app, std::uint8_t uid);

  NetDouble net;
  FakeApp admin;
  FakeApp user;
};

// The wall clock the fixture installs (milliseconds).
extern std::uint64_t g_ops_now_ms;

}  // namespace quon::testing

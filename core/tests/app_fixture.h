// Test support for the app-facing parts: fake apps that go through
// admission on an app slot of the connection double, and calls of the
// core's operations as a logged-in app makes them.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "common/cbor.h"
#include "core/appserver/admission.h"
#include "core/core.h"
#include "core/tests/connection_double.h"

namespace quon::testing {

namespace cb = common::cbor;

// An app with its own Ed25519 key, speaking on one app slot.
struct FakeApp {
  std::string name;
  int slot = 0;
  std::uint8_t pubkey[32] = {};
  std::uint8_t privkey[64] = {};
  std::uint8_t nonce[32] = {};
  std::uint8_t id[32] = {};  // SHA-256 of the public key
  std::uint8_t core_nonce[32] = {};
  std::uint8_t core_key[32] = {};
};

// What a fake app asks for in its auth message.
struct Ask {
  std::vector<std::string> protocols;
  bool admin = false;
  int from = QUON_APP_FROM_LOCAL;  // where it connects from (true: in-process)
};

cb::Value bytes_of(const std::uint8_t* p, std::size_t n);
cb::Value bytes32(std::uint8_t fill);
cb::Value bytes_n(std::size_t n, std::uint8_t fill);
cb::Value bytes(const cb::Bytes& b);
std::vector<std::uint8_t> id32(std::uint8_t fill);
// A value's member by text key (fails the test when missing).
const cb::Value& at(const cb::Value& map, const char* key);
std::string diag(const cb::Value& v);

class AppTest : public CoreTest {
 protected:
  void SetUp() override;

  // A fake app whose key comes from `key` (one byte repeated as the seed).
  FakeApp make_app(std::uint8_t key, const std::string& name, int slot);
  // The hello and auth messages; each gives the feed's result.
  int send_hello(FakeApp& app);
  int send_auth(FakeApp& app, const Ask& ask);
  int feed(const FakeApp& app, const cb::Value& message, int from = QUON_APP_FROM_LOCAL);
  // Hello and auth; the status text of the core's answer ("" when none).
  std::string admit(FakeApp& app, const Ask& ask);
  // A fake app admitted with `ask` (the test fails unless it is approved),
  // with the messages of its admission dropped.
  FakeApp admitted_app(std::uint8_t key, const std::string& name, int slot, const Ask& ask);
  // The last message the core queued for the slot (valid until the next).
  const cb::Value& last_slot_message(int slot);

  // A request frame from the app; every message the app got back.
  std::vector<cb::Value> call(const FakeApp& app, const std::string& op, cb::Array args = {}, int id = 7);
  // The one reply expected to a call.
  cb::Value reply(const FakeApp& app, const std::string& op, cb::Array args = {}, int id = 7);
  // "code msg" of an error reply, or the reply's diagnostic text.
  std::string error_of(const cb::Value& reply);
  // Opens a "signals" subscription with the given id; its "ok" is dropped.
  void subscribe(const FakeApp& app, int id);
  // Forgets every message the app has received so far.
  void drop_messages(const FakeApp& app);
  // Names of the signals the app received on subscription `id`, emptied.
  std::vector<std::string> signals_of(const FakeApp& app, int id);

  // A local identity (holding a private signer key).
  void add_local_identity(std::uint8_t uid, const char* name);
};

}  // namespace quon::testing

/*
 * Plays the app side of the core's protocol so that tests can log apps in and call operations. A
 * fake app gets a key from one byte, then hello and auth go into its slot as CBOR, in that order,
 * since send_hello stores the core's key and nonce that send_auth signs over. Once admitted, the
 * app sends request frames under its id, and what the core sends back collects in the connection
 * double's `side`. From there call takes out the answers, while signals wait for signals_of or
 * drop_messages.
 */
#include "core/tests/app_fixture.h"

#include <cstring>

#include "core/appserver/admission.h"
#include "core/apps/app_rpc.h"
#include "core/base/crypto.h"
#include "core/state/identity.h"

namespace quon::testing {

cb::Value bytes_of(const std::uint8_t* p, std::size_t n) { return cb::Value::bytes(std::span(p, n)); }

cb::Value bytes32(std::uint8_t fill) { return bytes_n(32, fill); }
cb::Value bytes_n(std::size_t n, std::uint8_t fill) { return cb::Value(cb::Bytes(n, fill)); }
cb::Value bytes(const cb::Bytes& b) { return cb::Value(b); }

std::vector<std::uint8_t> id32(std::uint8_t fill) { return std::vector<std::uint8_t>(32, fill); }

// A missing key or a value that is no map records a non-fatal failure and gives a static empty
// value, so the returned reference stays valid and a nested at() reports again instead of
// following a null pointer.
const cb::Value& at(const cb::Value& map, const char* key) {
  static const cb::Value missing;
  const cb::Value* v = map.is_map() ? map.find(key) : nullptr;
  EXPECT_NE(v, nullptr) << "no \"" << key << "\" in " << cb::diagnostic(map);
  return v != nullptr ? *v : missing;
}

std::string diag(const cb::Value& v) { return cb::diagnostic(v); }

void AppTest::SetUp() {
  CoreTest::SetUp();
  ASSERT_EQ(quon_core_app_rpc_init(core), 0);
}

FakeApp AppTest::make_app(std::uint8_t key, const std::string& name, int slot) {
  FakeApp app;
  app.name = name;
  app.slot = slot;
  // The whole identity follows from `key`: the same byte gives the same key pair, id and nonce,
  // which lets a test bring an app back on another slot. Key 3, for example, gives a nonce of 0x59
  // bytes.
  std::uint8_t seed[32];
  std::memset(seed, key, sizeof seed);
  ed25519_create_keypair(app.pubkey, app.privkey, seed);
  std::memset(app.nonce, key ^ 0x5A, sizeof app.nonce);
  quon_sha256(app.pubkey, 32, app.id);
  return app;
}

int AppTest::feed(const FakeApp& app, const cb::Value& message, int from) {
  cb::Bytes bytes = cb::encode(message);
  return quon_app_auth_feed(core, app.slot, from, bytes.data(), bytes.size());
}

const cb::Value& AppTest::last_slot_message(int slot) {
  static const cb::Value none;
  auto& list = side.slot_messages[slot];
  return list.empty() ? none : list.back();
}

int AppTest::send_hello(FakeApp& app) {
  cb::Map hello{{"pubkey", bytes_of(app.pubkey, 32)}, {"nonce", bytes_of(app.nonce, 32)}, {"name", app.name}};
  int rc = feed(app, cb::Map{{"hello", hello}});
  const cb::Value& answer = last_slot_message(app.slot);
  // Without a hello in the newest message the app keeps its old core key and nonce, so nothing is
  // copied from a refusal.
  if (rc == 0 && answer.is_map() && answer.find("hello") != nullptr) {
    const cb::Value& h = at(answer, "hello");
    std::memcpy(app.core_key, at(h, "pubkey").as_bytes().data(), 32);
    std::memcpy(app.core_nonce, at(h, "nonce").as_bytes().data(), 32);
  }
  return rc;
}

int AppTest::send_auth(FakeApp& app, const Ask& ask) {
  // The app side of the digest, built from what the core sent.
  std::vector<std::uint8_t> input;
  // The core has to hash the same bytes in the same order for the signature to verify: the label
  // without its terminating zero, four 32-byte fields, then the name with no length or terminator.
  input.insert(input.end(), kQuonAppAuthLabel, kQuonAppAuthLabel + std::strlen(kQuonAppAuthLabel));
  input.insert(input.end(), app.core_nonce, app.core_nonce + 32);
  input.insert(input.end(), app.nonce, app.nonce + 32);
  input.insert(input.end(), app.core_key, app.core_key + 32);
  input.insert(input.end(), app.pubkey, app.pubkey + 32);
  input.insert(input.end(), app.name.begin(), app.name.end());
  std::uint8_t digest[32];
  quon_sha256(input.data(), input.size(), digest);
  std::uint8_t sig[64];
  ed25519_sign(sig, digest, 32, app.privkey);
  cb::Array protocols;
  for (const auto& p : ask.protocols) protocols.emplace_back(p);
  cb::Map auth{{"auth", cb::Map{{"sig", bytes_of(sig, 64)}}}, {"protocols", protocols},
               {"permissions", cb::Map{{"admin", ask.admin}}}};
  return feed(app, auth, ask.from);
}

FakeApp AppTest::admitted_app(std::uint8_t key, const std::string& name, int slot, const Ask& ask) {
  FakeApp app = make_app(key, name, slot);
  // EXPECT and not ASSERT, because a gtest ASSERT needs a function returning void; a refused app
  // is still returned.
  EXPECT_EQ(admit(app, ask), "approved") << name;
  drop_messages(app);
  return app;
}

std::string AppTest::admit(FakeApp& app, const Ask& ask) {
  if (send_hello(app) != 0) return "";
  // The slot still holds the answer to hello, so only a longer list proves that auth was answered;
  // otherwise the hello would be read as a status.
  std::size_t before = side.slot_messages[app.slot].size();
  if (send_auth(app, ask) != 0) return "";
  if (side.slot_messages[app.slot].size() == before) return "";
  const cb::Value& status = last_slot_message(app.slot);
  return at(at(status, "auth"), "status").as_text();
}

std::vector<cb::Value> AppTest::call(const FakeApp& app, const std::string& op, cb::Array args, int id) {
  auto& list = side.app_messages[to_hex(app.id, 32)];
  std::size_t before = list.size();
  cb::Bytes frame = cb::encode(cb::Map{{"op", op}, {"args", std::move(args)}, {"id", id}});
  quon_core_app_rpc_handle_req(core, app.id, frame.data(), frame.size());
  // What answers this call is returned; signals on the app's other
  // subscriptions stay for signals_of.
  std::vector<cb::Value> answers;
  std::vector<cb::Value> kept(list.begin(), list.begin() + static_cast<std::ptrdiff_t>(before));
  for (std::size_t i = before; i < list.size(); ++i) {
    // A message without "sig", such as an ack, counts as an answer, and so does a signal whose id
    // is this call's own. With id 7, {"ack": 7} is returned and {"sig": 10} goes back to the list
    // behind the older messages.
    const cb::Value* sig = list[i].is_map() ? list[i].find("sig") : nullptr;
    if (sig != nullptr && sig->as_integer() != id) kept.push_back(list[i]);
    else answers.push_back(list[i]);
  }
  list = std::move(kept);
  return answers;
}

cb::Value AppTest::reply(const FakeApp& app, const std::string& op, cb::Array args, int id) {
  auto got = call(app, op, std::move(args), id);
  EXPECT_EQ(got.size(), 1u) << op;
  return got.empty() ? cb::Value() : got.back();
}

std::string AppTest::error_of(const cb::Value& reply) {
  const cb::Value* data = reply.is_map() ? reply.find("data") : nullptr;
  if (reply.is_map() && reply.find("err") != nullptr && data != nullptr && data->is_map()) {
    return cb::to_string(at(*data, "code").as_integer()) + " " + at(*data, "msg").as_text();
  }
  return diag(reply);
}

void AppTest::subscribe(const FakeApp& app, int id) {
  // The "ok" carries the subscription's own id as "sig", so call takes it for an answer and
  // signals_of never sees it.
  auto got = call(app, "signals", {}, id);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(diag(got[0]), "{\"data\": [\"ok\"], \"sig\": " + std::to_string(id) + "}");
}

void AppTest::drop_messages(const FakeApp& app) { side.take(app.id); }

std::vector<std::string> AppTest::signals_of(const FakeApp& app, int id) {
  std::vector<std::string> names;
  auto& list = side.app_messages[to_hex(app.id, 32)];
  std::vector<cb::Value> rest;
  // Reading consumes: matches leave the list, the rest keep their order, and a second look at the
  // same id finds nothing new.
  for (auto& m : list) {
    const cb::Value* sig = m.is_map() ? m.find("sig") : nullptr;
    if (sig != nullptr && sig->as_integer() == id) {
      const cb::Value& item = at(m, "data");
      names.push_back(item.as_array().at(0).as_text());
    } else {
      rest.push_back(m);
    }
  }
  list = std::move(rest);
  return names;
}

void AppTest::add_local_identity(std::uint8_t uid, const char* name) {
  quon_identity_t id;
  std::memset(&id, 0, sizeof id);
  std::memset(id.uid, uid, 32);
  std::strncpy(id.name, name, sizeof id.name - 1);
  // Both keys are plain fills and not a matching pair: uid 0x11 gives a public key of 0xEE bytes.
  // The memset above also keeps the name terminated when strncpy fills its limit.
  std::memset(id.signers[0].pubkey, uid ^ 0xFF, 32);
  std::memset(id.signers[0].privkey, uid, 64);
  id.signers[0].has_privkey = 1;
  id.num_signers = 1;
  id.has_privkey = 1;
  ASSERT_EQ(quon_identity_index_put(core, &id), 0);
}

}  // namespace quon::testing

// Two devices of one identity, each a quon-core process with a headless
// backend on loopback: the second device joins the first's identity; a
// root added at the first reaches the second through the identity's
// appState, and the trees the identity held before the join reach the
// second device by themselves.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app-base/tests/rpc_client.h"
#include "app-base/tests/support.h"
#include "backend/app_state/shared_state.h"
#include "backend/core_bridge.h"
#include "backend/node.h"
#include "backend/rows.h"
#include "backend/start.h"
#include "backend/tests/loopback_nodes.h"
#include "core/tests/core_process.h"

namespace ostrel_backend::shared_state {
namespace {

namespace ds = document_store;
namespace fs = std::filesystem;
using cb::Array;
using cb::Map;
using cb::Value;

constexpr char kApp[] = "ostrel-shared-state-nodes-test";
constexpr char kJoinCode[] = "482913";

class OneIdentityTwoDevicesTest : public ::testing::Test {
 protected:
  struct Device {
    fs::path dir;
    std::unique_ptr<quon::testing::CoreProcess> core;
    std::optional<HeadlessBackend> backend;
    cb::Bytes hid;
    std::uint64_t port = 0;

    std::expected<Value, std::string> call(std::string_view op, Array args) {
      return call_quon(*backend->services, op, Value(std::move(args)));
    }
  };

  void start(Device& device, const std::string& name) {
    device.dir = scratch / name;
    const fs::path socket = device.dir / "core.sock";
    device.core = std::make_unique<quon::testing::CoreProcess>(
        std::vector<std::string>{"-p", "0", "-b", "-l", "-n", "-t", "unix:" + socket.string()},
        (device.dir / "core").string());
    ASSERT_TRUE(device.core->wait_for("ICE off (-n)\n")) << device.core->output();
    ::testing::internal::CaptureStderr();
    auto started = setup_headless_named(device.dir / "state", app_base::SocketLink{socket, {"ostrel"}, true}, kApp);
    (void)::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(started.has_value()) << started.error();
    device.backend = std::move(*started);
    std::expected<Value, std::string> host = std::unexpected(std::string("not asked"));
    // The core answers once it has admitted the backend, which the bus tells.
    ASSERT_TRUE(app_base::testing::until_signalled(*device.backend->bus, [&] {
      host = device.call("host.get", {});
      return host.has_value();
    })) << host.error();
    const Value* hid = host->find("hid");
    const Value* port = host->find("port");
    ASSERT_TRUE(hid != nullptr && hid->is_bytes() && port != nullptr && port->if_u64()) << cb::diagnostic(*host);
    device.hid = hid->as_bytes();
    device.port = *port->if_u64();
  }

  void TearDown() override {
    for (Device* device : {&b, &a}) {
      if (device->backend) device->backend->stop();
      if (device->core) device->core->stop();
    }
  }

  // The owner's identity with its host on loopback, signed by the owner's
  // key as its core hands it to a joining device (read from its files).
  cb::Bytes signed_cert(Device& owner) {
    Map host{{"hostId", Value::bytes(owner.hid)},
             {"transports", Array{"quon://127.0.0.1:" + std::to_string(owner.port)}}};
    auto updated = owner.call("identity.update", {Value::bytes(uid), Map{{"hosts", Array{host}}}});
    EXPECT_TRUE(updated.has_value()) << updated.error();
    cb::Bytes cert = ostrel_backend::testing::signed_cert(owner.dir / "core" / "quon", uid);
    EXPECT_FALSE(cert.empty());
    return cert;
  }

  // Both devices running, and a holding the identity `name`.
  void start_both(std::string_view name) {
    start(a, "device-a");
    start(b, "device-b");
    if (HasFatalFailure()) return;
    auto held = node::ensure_identity(*a.backend->services, name);
    ASSERT_TRUE(held.has_value()) << held.error();
    uid = held->uid;
  }

  // Device b joins the identity a holds.
  void join() {
    auto opened = a.call("identity.join.enable", {Value::bytes(uid), Map{{"code", kJoinCode}}});
    ASSERT_TRUE(opened.has_value()) << opened.error();
    const cb::Bytes cert = signed_cert(a);
    ASSERT_FALSE(cert.empty());
    auto temporary = node::ensure_identity(*b.backend->services, "newcomer");
    ASSERT_TRUE(temporary.has_value()) << temporary.error();
    const cb::Bytes meta = cb::encode(Value(Map{{"type", "join-identity"}, {"code", kJoinCode}}));
    auto sent = b.call("identity.contact.request.send", {Value::bytes(temporary->uid), Value(cert), Value(meta)});
    ASSERT_TRUE(sent.has_value()) << sent.error();
    // a's core keeps the request and tells b's core it is pending.
    ASSERT_TRUE(b.core->wait_for("Contact request parked as pending at the responder")) << b.core->output();
    auto list = a.call("identity.contact.request.list", {});
    ASSERT_TRUE(list && list->is_array() && !list->as_array().empty()) << a.core->output();
    auto accepted = a.call("identity.contact.request.accept", {Value::bytes(uid), Value::bytes(temporary->uid)});
    ASSERT_TRUE(accepted.has_value()) << accepted.error();
    ASSERT_TRUE(b.core->wait_for("join-identity: Claimed signer in identity")) << b.core->output();
    auto held = node::ensure_identity(*b.backend->services, "unused");
    ASSERT_TRUE(held && held->uid == uid) << b.core->output();
  }

  app_base::testing::ScopedEnv keystore{"QUON_KEYSTORE", "off"};
  app_base::testing::ScopedEnv gatekeeper{"GATEKEEPER_SOCKET", nullptr};
  app_base::testing::ScratchDir scratch;
  Device a;
  Device b;
  cb::Bytes uid;
};

TEST_F(OneIdentityTwoDevicesTest, ARootAddedAtOneDeviceIsPulledByTheOther) {
  start_both("alice");
  if (HasFatalFailure()) return;
  join();
  if (HasFatalFailure()) return;

  // A tree shared with nobody. Discovery offers it to b as well (b is the
  // same identity), so what this shows is the root itself travelling in the
  // appState and joining b's roots, which is how b follows a tree that only
  // a contact holds.
  app_base::testing::Client client(a.backend->bridge->server());
  const Value note(Map{{"uid", Value(uid)}, {"time", 1'700'000'000'000}, {"title", "followed"}});
  Value added = client.ok("document.add", Value(Array{Value(uid), "note", note}));
  ASSERT_TRUE(added.is_bytes()) << cb::diagnostic(added);
  const auto root = ds::Hash::from_bytes(added.as_bytes());
  ASSERT_TRUE(root.has_value());
  auto listed = add_pull_root(*a.backend->app_states, uid, added.as_bytes(), *a.backend->bus);
  ASSERT_TRUE(listed.has_value()) << listed.error().text;
  EXPECT_TRUE(*listed);

  auto connected = b.call("connection.connect", {Value::bytes(uid), Value::bytes(uid), Value::bytes(a.hid)});
  ASSERT_TRUE(connected.has_value()) << connected.error();

  // The appState reaches b with the root, b's roots list it, and b's next
  // pass brings the tree.
  const ds::Hash app_root = app_state::root_hash(kAppName, uid);
  ASSERT_TRUE(app_base::testing::until_signalled(*b.backend->bus, [&] {
    auto stored = b.backend->services->store->get(app_root);
    if (!stored || !stored->has_value()) return false;
    const Value* roots = (*stored)->value().find("settings");
    roots = roots != nullptr ? roots->find("pullRoots") : nullptr;
    return roots != nullptr && roots->find(hex_encode(added.as_bytes())) != nullptr;
  })) << "the appState with the root never reached b\n"
      << b.core->output();
  ASSERT_TRUE(app_base::testing::until_signalled(*b.backend->bus, [&] {
    auto roots = pull_roots(*b.backend->rendered, *b.backend->app_states, uid);
    return std::find(roots.begin(), roots.end(), *root) != roots.end();
  }));
  ASSERT_TRUE(app_base::testing::until_signalled(*b.backend->bus, [&] {
    auto got = b.backend->services->store->get(*root);
    return got && got->has_value();
  })) << "the tree never reached b\n"
      << b.core->output();
  auto got = b.backend->services->store->get(*root);
  EXPECT_EQ(*(*got)->value().find("title"), Value("followed"));
}

// A discussion the identity wrote before a device joined it reaches the
// new device by itself: the device never heard of the tree, so nothing but
// the identity's own sync can bring it.
TEST_F(OneIdentityTwoDevicesTest, ADeviceThatJoinsGetsTheIdentitysDiscussions) {
  start_both("Aino");
  if (HasFatalFailure()) return;
  app_base::testing::Client at_a(a.backend->bridge->server());
  const Value discussion(Map{{"name", "Weekend plans"},
                             {"members", Array{Map{{"userId", Value(uid)}, {"role", "admin"}}}}});
  Value added = at_a.ok("document.add", Value(Array{Value(uid), "discussion", discussion}));
  ASSERT_TRUE(added.is_bytes()) << cb::diagnostic(added);
  join();
  if (HasFatalFailure()) return;

  app_base::testing::Client at_b(b.backend->bridge->server());
  Value listed;
  EXPECT_TRUE(app_base::testing::until_signalled(*b.backend->bus, [&] {
    listed = at_b.ok("discussion.list", Value(Array{Value(uid)}));
    return listed.is_array() && !listed.as_array().empty();
  })) << "the discussion never reached b\n"
      << b.core->output();
  ASSERT_EQ(listed.as_array().size(), 1u) << cb::diagnostic(listed);
  EXPECT_EQ(*listed.as_array()[0].find("name"), Value("Weekend plans"));
  EXPECT_EQ(*listed.as_array()[0].find("hash"), added);
}

}  // namespace
}  // namespace ostrel_backend::shared_state

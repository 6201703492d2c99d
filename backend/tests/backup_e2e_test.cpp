// A backup made on one device and restored on another, over RPC: node A (a
// quon-core process and a headless backend on state directories of their
// own) sets up its words, writes documents and a file and exports; a new
// device's core joins A's identity; after A has stopped, the new device's
// backend (a fresh vault) restores the backup with A's words and then
// answers A's documents and file.
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

#include "app-base/tests/rpc_client.h"
#include "app-base/tests/support.h"
#include "backend/core_bridge.h"
#include "backend/node.h"
#include "backend/start.h"
#include "common/crypto.h"
#include "common/hex.h"
#include "core/base/hooks.h"
#include "core/core.h"
#include "core/state/identity.h"
#include "core/state/signer.h"
#include "core/tests/core_process.h"
#include "document-store/hash.h"
#include "keyslots/kek.h"

namespace ostrel_backend {
namespace {

namespace cb = common::cbor;
namespace fs = std::filesystem;
using app_base::testing::Client;
using app_base::testing::field;
using cb::Array;
using cb::Map;
using cb::Value;

constexpr char kApp[] = "Ostrel";

// The signed certificate of the identity `uid` kept in a core's state
// directory, as its owner hands it to a device that joins it.
cb::Bytes signed_cert(const fs::path& core_dir, const cb::Bytes& uid) {
  using namespace quon;
  quon_platform_install_posix();
  auto* copy = static_cast<quon_core_t*>(std::calloc(1, sizeof(quon_core_t)));
  quon_core_base_init(copy);
  cb::Bytes cert(kQuonCertBufferSize);
  std::size_t n = 0;
  const bool built = quon_core_set_dir(copy, core_dir.c_str()) == 0 && quon_identity_index_init(copy) > 0 &&
                     quon_build_signed_cert(copy, uid.data(), nullptr, 0, cert.data(), cert.size(), &n) ==
                         QUON_STATUS_SUCCESS;
  quon_core_base_free(copy);
  std::free(copy);
  cert.resize(built ? n : 0);
  return cert;
}

struct Node {
  fs::path dir;
  std::unique_ptr<quon::testing::CoreProcess> core;
  std::optional<HeadlessBackend> backend;
  cb::Bytes uid;

  fs::path socket() const { return dir / "core.sock"; }
  void start_core() {
    core = std::make_unique<quon::testing::CoreProcess>(
        std::vector<std::string>{"-p", "0", "-b", "-l", "-n", "-t", "unix:" + socket().string()}, (dir / "core").string());
    ASSERT_TRUE(core->wait_for("ICE off (-n)\n")) << core->output();
  }
  void start(const fs::path& where, const char* name) {
    dir = where;
    if (!core) {
      ASSERT_NO_FATAL_FAILURE(start_core());
    }
    ::testing::internal::CaptureStderr();
    auto started = setup_headless_named(dir / "state", app_base::SocketLink{socket(), {"ostrel"}, true}, kApp);
    (void)::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(started.has_value()) << started.error();
    backend = std::move(*started);
    std::expected<node::HeldIdentity, std::string> held = std::unexpected(std::string("not tried"));
    ASSERT_TRUE(app_base::testing::eventually(
        [&] {
          held = node::ensure_identity(*backend->services, name);
          return held.has_value();
        },
        std::chrono::seconds(120)))
        << held.error() << core->output();
    uid = held->uid;
  }
  void stop() {
    if (backend) backend->stop();
    backend.reset();
    if (core) core->stop();
  }
};

class BackupEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override { (void)document_store::Hash::of_bytes(cb::Bytes{}); }
  void TearDown() override {
    a.stop();
    b.stop();
  }

  app_base::testing::ScopedEnv keystore{"QUON_KEYSTORE", "off"};
  app_base::testing::ScopedEnv gatekeeper{"GATEKEEPER_SOCKET", nullptr};
  app_base::testing::ScratchDir scratch;
  Node a, b;
};

TEST_F(BackupEndToEnd, ABackupOfOneDeviceRestoresOnANewOneWithItsDocumentsAndFiles) {
  ASSERT_NO_FATAL_FAILURE(a.start(scratch / "a", "alice"));
  const keyslots::kek::RecoveryKey words = keyslots::kek::RecoveryKey::random();
  std::string phrase;
  for (std::string_view w : words.words()) phrase += (phrase.empty() ? "" : " ") + std::string(w);

  Client client_a(a.backend->bridge->server());
  EXPECT_EQ(client_a.ok("backup.words", Value(Array{phrase})), Value(Map{{"ready", true}}));
  std::vector<std::pair<cb::Bytes, std::string>> docs;
  for (const char* title : {"first", "second"}) {
    const Value doc(Map{{"uid", Value(a.uid)}, {"time", 1'700'000'000'000}, {"title", title}, {"write", Map{{"*", "any"}}}});
    Value added = client_a.ok("document.add", Value(Array{Value(a.uid), "note", doc}));
    ASSERT_TRUE(added.is_bytes()) << cb::diagnostic(added);
    docs.emplace_back(added.as_bytes(), title);
  }
  const std::vector<std::uint8_t> content = {'b', 'a', 'c', 'k', 'u', 'p'};
  auto blobs = backend::files::store(*a.backend->files);
  ASSERT_TRUE(blobs->ingest_bytes(content, "note.txt", "text/plain").has_value());
  const std::string file_hash = common::hex_encode(common::crypto::sha256(content));

  const fs::path target = scratch / "a.qbk";
  EXPECT_EQ(client_a.ok("backup.export", Value(Array{target.string()})),
            Value(Map{{"ds", 2}, {"files", 1}, {"fileBytes", content.size()}}));
  // A new device's core joins A's identity through A's join window.
  auto host = call_quon(*a.backend->services, "host.get", Value(Array{}));
  ASSERT_TRUE(host.has_value()) << host.error();
  const Map hosts{{"hostId", *field(*host, "hid")},
                  {"transports", Array{"quon://127.0.0.1:" + std::to_string(a.core->number_after("Node port "))}}};
  ASSERT_TRUE(call_quon(*a.backend->services, "identity.update", Value(Array{Value(a.uid), Map{{"hosts", Array{hosts}}}})));
  const cb::Bytes cert = signed_cert(scratch / "a" / "core" / "quon", a.uid);
  ASSERT_FALSE(cert.empty());
  ASSERT_TRUE(call_quon(*a.backend->services, "identity.join.enable", Value(Array{Value(a.uid), Map{{"code", "424242"}}})));
  ASSERT_NO_FATAL_FAILURE(b.start(scratch / "b", "new laptop"));
  const cb::Bytes meta = cb::encode(Value(Map{{"type", "join-identity"}, {"code", "424242"}}));
  auto sent = call_quon(*b.backend->services, "identity.contact.request.send",
                        Value(Array{Value(b.uid), Value(cert), Value(meta)}));
  ASSERT_TRUE(sent.has_value()) << sent.error() << b.core->output();
  // A's owner says yes once the request is there.
  ASSERT_TRUE(app_base::testing::eventually([&] {
    auto pending = call_quon(*a.backend->services, "identity.contact.request.list", Value(Array{}));
    return pending && pending->is_array() && !pending->as_array().empty();
  })) << a.core->output();
  ASSERT_TRUE(call_quon(*a.backend->services, "identity.contact.request.accept", Value(Array{Value(a.uid), Value(b.uid)})));
  ASSERT_TRUE(b.core->wait_for("join-identity: Now acting as")) << b.core->output();
  b.backend->stop();
  b.backend.reset();
  a.stop();

  // The new device's backend again, its vault still without backup words,
  // after A has stopped.
  ASSERT_NO_FATAL_FAILURE(b.start(scratch / "b", "unused"));
  EXPECT_EQ(b.uid, a.uid);
  struct Outcome {
    std::mutex mutex;
    std::condition_variable cv;
    std::optional<Value> files;
  };
  auto outcome = std::make_shared<Outcome>();
  b.backend->bus->add_listener([outcome](std::string_view name, std::span<const Value> args) {
    if (name != "backup.restore.files" || args.empty()) return;
    std::lock_guard lock(outcome->mutex);
    outcome->files = args[0];
    outcome->cv.notify_all();
  });
  Client client_b(b.backend->bridge->server());
  Client::Answer restored = client_b.call("backup.restore", Value(Array{target.string(), phrase}));
  const Value* reply = field(restored.frame, "data");
  ASSERT_TRUE(reply && field(restored.frame, "ack")) << cb::diagnostic(restored.frame);
  EXPECT_EQ(*field(*reply, "accepted"), Value(2));
  EXPECT_EQ(*field(*reply, "rejected"), Value(0));
  {
    std::unique_lock lock(outcome->mutex);
    ASSERT_TRUE(outcome->cv.wait_for(lock, std::chrono::seconds(120), [&] { return outcome->files.has_value(); }));
    EXPECT_EQ(*outcome->files, Value(Map{{"restored", 1}, {"alreadyPresent", 0}, {"failed", 0}}));
  }
  for (const auto& [hash, title] : docs) {
    Value got = client_b.ok("document.get", Value(Array{Value(hash)}));
    ASSERT_NE(field(got, "title"), nullptr) << cb::diagnostic(got);
    EXPECT_EQ(*field(got, "title"), Value(title));
  }
  Value file = client_b.ok("file", Value(Array{file_hash}));
  EXPECT_EQ(*field(file, "content"), Value(true));
  EXPECT_EQ(*field(file, "name"), Value("note.txt"));
  EXPECT_EQ(client_b.ok("backup.status", Value(Array{})), Value(Map{{"recovery", true}, {"ready", true}}));
}

}  // namespace
}  // namespace ostrel_backend

// Files between two nodes, each a quon-core process with a headless backend
// of its own on loopback, that are each other's contacts: a file stored at
// alice and named in her profile reaches bob through the scan after sync;
// a file asked for while alice is away waits and arrives once she is there;
// a cancelled download stops; a session without a peer is refused; the
// attachment of a workspace bob is no member of never reaches him, one of a
// workspace he is a member of does; a hash bob names in his own profile
// opens nothing, a file bob fetched for alice's profile goes back to her
// from him, and a size a document gives lifts no download past bob's limit.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app-base/tests/rpc_client.h"
#include "app-base/tests/support.h"
#include "backend/app_state/app_state.h"
#include "backend/app_state/shared_state.h"
#include "backend/transfer/file_refs.h"
#include "backend/node.h"
#include "backend/start.h"
#include "backend/transfer/tests/support.h"
#include "core/tests/core_process.h"
#include "document-store/domain.h"

namespace ostrel_backend::transfer {
namespace {

namespace fs = std::filesystem;
using namespace testing;
using app_base::testing::Client;

constexpr char kApp[] = "ostrel-transfer-nodes-test";
constexpr std::size_t kFileSize = 64u * 1024 * 1024;

class TransferNodesTest : public ::testing::Test {
 protected:
  struct Node {
    fs::path dir;
    std::unique_ptr<quon::testing::CoreProcess> core;
    std::optional<HeadlessBackend> backend;
    std::unique_ptr<Signals> signals;
    cb::Bytes uid;
  };

  void SetUp() override {
    (void)document_store::Hash::of_bytes(cb::Bytes{});
    for (auto [node, name] : {std::pair{&a, "alice"}, std::pair{&b, "bob"}}) {
      node->dir = scratch / name;
      const fs::path socket = node->dir / "core.sock";
      node->core = std::make_unique<quon::testing::CoreProcess>(
          std::vector<std::string>{"-p", "0", "-b", "-l", "-n", "-t", "unix:" + socket.string()},
          (node->dir / "core").string());
      ASSERT_TRUE(node->core->wait_for("ICE off (-n)\n")) << node->core->output();
      ::testing::internal::CaptureStderr();
      auto started = setup_headless_named(node->dir / "state", app_base::SocketLink{socket, {"ostrel"}, true}, kApp);
      (void)::testing::internal::GetCapturedStderr();
      ASSERT_TRUE(started.has_value()) << started.error();
      node->backend = std::move(*started);
      node->signals = std::make_unique<Signals>(*node->backend->bus);
      std::expected<node::HeldIdentity, std::string> held = std::unexpected(std::string("not tried"));
      ASSERT_TRUE(app_base::testing::eventually(
          [&] {
            held = node::ensure_identity(*node->backend->services, name);
            return held.has_value();
          },
          kDeadline))
          << held.error();
      node->uid = held->uid;
      auto card = node::write_contact_card(*node->backend->services, node->uid, node->dir / "state");
      ASSERT_TRUE(card.has_value()) << card.error();
    }
  }
  void TearDown() override {
    for (Node* node : {&a, &b}) {
      if (node->backend) node->backend->stop();
      if (node->core) node->core->stop();
    }
  }

  void connect() {
    for (auto [self, other] : {std::pair{&a, &b}, std::pair{&b, &a}}) {
      auto connected = node::connect_to_card(*self->backend->services, self->uid, other->dir / "state");
      ASSERT_TRUE(connected.has_value()) << connected.error();
    }
  }
  std::shared_ptr<backend::files::BlobStore> store(Node& node) { return node.backend->files->find_store(); }
  // A file reference as documents hold it.
  static Value file_ref(const backend::files::FileMeta& meta) {
    return Value(Map{{"hash", Value(common::hex_decode(meta.hash).value())}, {"name", meta.name}, {"type", meta.type}});
  }
  // The document `root` has reached the node and its file index.
  static bool holds(Node& node, const Value& root, const std::string& file) {
    auto docs = documents_naming(*node.backend->rendered, file);
    if (!docs) return false;
    for (const document_store::Hash& doc : *docs) {
      if (Value::bytes(doc.span()) == root) return true;
    }
    return false;
  }
  // Waits for one more signal of that name naming `hash` than `seen`.
  bool wait_more(Node& node, std::string_view name, const std::string& hash, std::size_t seen) {
    return app_base::testing::until_signalled(*node.backend->bus, [&] { return count_signals(node, name, hash) > seen; });
  }
  // A document of alice's naming the file in `field`, added through her
  // backend; its hash.
  static Value add_naming(Node& node, std::string_view type, Map content, std::string_view field,
                          const backend::files::FileMeta& meta) {
    content.emplace_back("uid", Value(node.uid));
    content.emplace_back("time", 1'700'000'000'000);
    content.emplace_back(std::string(field), file_ref(meta));
    Client client(node.backend->bridge->server());
    return client.ok("document.add", Value(Array{Value(node.uid), std::string(type), Value(std::move(content))}));
  }
  // How many signals of that name name `hash`.
  static std::size_t count_signals(Node& node, std::string_view name, const std::string& hash) {
    std::size_t n = 0;
    for (const auto& seen : node.signals->named(name)) {
      const Value* h = seen.args.empty() ? nullptr : seen.args[0].find("hash");
      if (h != nullptr && *h == Value(hash)) ++n;
    }
    return n;
  }
  // The signal of that name whose map names `hash`, waiting for it. A file of
  // 64 MiB takes as long as the machine needs: the wait gives up only when
  // nothing about the download has moved for the usual 120 s.
  bool wait_signal(Node& node, std::string_view name, const std::string& hash) {
    std::size_t moved = 0;
    for (;;) {
      const bool came = app_base::testing::until_signalled(*node.backend->bus, [&] {
        return count_signals(node, name, hash) > 0 ||
               count_signals(node, "download.progress", hash) + count_signals(node, "download.start", hash) != moved;
      });
      if (count_signals(node, name, hash) > 0) return true;
      if (!came) return false;
      moved = count_signals(node, "download.progress", hash) + count_signals(node, "download.start", hash);
    }
  }

  app_base::testing::ScopedEnv keystore{"QUON_KEYSTORE", "off"};
  app_base::testing::ScopedEnv gatekeeper{"GATEKEEPER_SOCKET", nullptr};
  app_base::testing::ScratchDir scratch;
  Node a, b;
};

TEST_F(TransferNodesTest, AFileNamedInAProfileArrivesAfterSyncAndOneAskedForWhileAwayArrivesOnReturn) {
  const cb::Bytes content = pattern(kFileSize, 7);
  auto photo = store(a)->ingest_bytes(content, "portrait.png", "image/png");
  ASSERT_TRUE(photo.has_value()) << photo.error();
  const cb::Bytes second = pattern(100000, 3);
  auto note = store(a)->ingest_bytes(second, "note.txt", "text/plain");
  ASSERT_TRUE(note.has_value()) << note.error();
  // A public document of alice's names the note: bob may have it.
  ASSERT_TRUE(add_naming(a, "profile", {{"alias", "notes"}, {"share", Map{{"public", true}}}}, "image", *note).is_bytes());

  // Bob asks for the note before alice is online: it waits for a peer.
  Client bob(b.backend->bridge->server());
  EXPECT_EQ(bob.ok("transfer.add", Value(Array{note->hash})), Value(true));
  ASSERT_TRUE(wait_signal(b, "download.nopeer", note->hash));

  // Alice's profile names the photo; bob follows her profile.
  Client alice(a.backend->bridge->server());
  const Value profile(Map{{"uid", Value(a.uid)},
                          {"time", 1'700'000'000'000},
                          {"alias", "alice"},
                          {"share", Map{{"public", true}}},
                          {"image", Map{{"hash", Value(common::hex_decode(photo->hash).value())},
                                        {"name", "portrait.png"},
                                        {"type", "image/png"}}}});
  Value added = alice.ok("document.add", Value(Array{Value(a.uid), "profile", profile}));
  ASSERT_TRUE(added.is_bytes()) << cb::diagnostic(added);
  auto followed = shared_state::add_pull_root(*b.backend->app_states, b.uid, added.as_bytes(), *b.backend->bus);
  ASSERT_TRUE(followed.has_value()) << followed.error().text;

  connect();
  if (HasFatalFailure()) return;
  // Alice coming online queues the note again; the profile's pull finds
  // the photo missing and queues it.
  ASSERT_TRUE(wait_signal(b, "download.complete", note->hash)) << b.core->output();
  EXPECT_EQ(store(b)->read_all(note->hash).value(), second);
  const auto root = document_store::Hash::from_bytes(added.as_bytes());
  ASSERT_TRUE(root.has_value());
  ASSERT_TRUE(app_base::testing::eventually([&] {
    auto got = b.backend->services->store->get(*root);
    return got && got->has_value();
  })) << "the profile never reached bob";
  ASSERT_TRUE(wait_signal(b, "download.complete", photo->hash)) << b.core->output();
  EXPECT_EQ(store(b)->read_all(photo->hash).value(), content);
  EXPECT_EQ(store(b)->read_meta(photo->hash)->name, "portrait.png");
  EXPECT_TRUE(wait_signal(b, "download.start", photo->hash));
  // Alice saw the upload end.
  ASSERT_TRUE(app_base::testing::eventually([&] {
    for (const auto& seen : a.signals->named("upload.progress")) {
      const Value& m = seen.args[0];
      if (*m.find("hash") == Value(photo->hash) && *m.find("done") == Value(true) &&
          *m.find("sent") == Value(kFileSize) && *m.find("ruid") == Value(b.uid)) {
        return true;
      }
    }
    return false;
  }));
  const Value list = bob.ok("transfer.list", Value(Array{}));
  EXPECT_EQ(*list.find(photo->hash)->find("status"), Value("completed"));
  EXPECT_EQ(*list.find(note->hash)->find("retryCount"), Value(1));
  const Value online = bob.ok("peers.online", Value(Array{}));
  ASSERT_EQ(online.as_array().size(), 1u);
  EXPECT_EQ(*online.as_array()[0].find("ruid"), Value(a.uid));
}

TEST_F(TransferNodesTest, ACancelledDownloadStopsAndASessionWithoutAPeerIsRefused) {
  const cb::Bytes content = pattern(kFileSize, 9);
  auto file = store(a)->ingest_bytes(content, "big.bin", "application/octet-stream");
  ASSERT_TRUE(file.has_value()) << file.error();
  ASSERT_TRUE(add_naming(a, "profile", {{"alias", "big"}, {"share", Map{{"public", true}}}}, "image", *file).is_bytes());

  // The app-to-app server refuses a session that is no peer's.
  Client stranger(a.backend->sync->server);
  EXPECT_EQ(stranger.error("document.file", Value(Array{file->hash})), "401 unknown peer");
  EXPECT_EQ(stranger.error("document.fileMeta", Value(Array{file->hash})), "401 unknown peer");

  connect();
  if (HasFatalFailure()) return;
  ASSERT_TRUE(app_base::testing::eventually([&] { return !b.backend->transfer->online_peers().empty(); }));

  // Bob cancels the moment the download has started (on the worker's own
  // signal, so the file cannot have arrived yet).
  Client bob(b.backend->bridge->server());
  struct Cancel {
    std::mutex mutex;
    bool done = false;
    Value answer;
  };
  auto cancel = std::make_shared<Cancel>();
  // The bus holds the listener, so the listener holds the server weakly.
  std::weak_ptr<sdk::Server> weak = b.backend->bridge->server();
  b.backend->bus->add_listener([cancel, weak](std::string_view name, std::span<const Value> args) {
    auto server = weak.lock();
    if (name != "download.start" || !server) return;
    std::lock_guard lock(cancel->mutex);
    if (cancel->done) return;
    cancel->done = true;
    Client canceller(server);
    cancel->answer = canceller.ok("transfer.cancel", Value(Array{*args[0].find("hash")}));
  });
  EXPECT_EQ(bob.ok("transfer.add", Value(Array{file->hash})), Value(true));
  ASSERT_TRUE(wait_signal(b, "download.failed", file->hash));
  {
    std::lock_guard lock(cancel->mutex);
    EXPECT_EQ(cancel->answer, Value(true));
  }
  const auto failed = b.signals->named("download.failed");
  EXPECT_EQ(*failed.back().args[0].find("errorReason"), Value("cancelled"));
  EXPECT_FALSE(store(b)->has(file->hash));
  EXPECT_TRUE(b.signals->named("download.complete").empty());
  const Value list = bob.ok("transfer.list", Value(Array{}));
  EXPECT_EQ(*list.find(file->hash)->find("status"), Value("failed"));

  // Asked again, it arrives.
  EXPECT_EQ(bob.ok("transfer.retry", Value(Array{file->hash})), Value(true));
  ASSERT_TRUE(wait_signal(b, "download.complete", file->hash));
  EXPECT_EQ(store(b)->read_all(file->hash).value(), content);
}

// Alice's private workspace names an attachment; bob, her contact but no
// member, asks for it by its hash: alice answers as if she did not hold it,
// and tells nothing of it in `files.heldBy` either. The attachment of a
// workspace bob is a member of reaches him.
TEST_F(TransferNodesTest, APrivateWorkspacesAttachmentGoesOnlyToItsMembers) {
  auto secret = store(a)->ingest_bytes(pattern(200000, 5), "plans.pdf", "application/pdf");
  ASSERT_TRUE(secret.has_value()) << secret.error();
  const cb::Bytes shared_content = pattern(300000, 6);
  auto shared = store(a)->ingest_bytes(shared_content, "team.pdf", "application/pdf");
  ASSERT_TRUE(shared.has_value()) << shared.error();
  const Map alice_admin{{"userId", Value(a.uid)}, {"role", "admin"}};
  ASSERT_TRUE(add_naming(a, "workspace", {{"name", "Private"}, {"members", Array{alice_admin}}}, "avatar", *secret)
                  .is_bytes());
  const Map bob_member{{"userId", Value(b.uid)}, {"role", "member"}};
  ASSERT_TRUE(
      add_naming(a, "workspace", {{"name", "Team"}, {"members", Array{alice_admin, bob_member}}}, "avatar", *shared)
          .is_bytes());

  connect();
  if (HasFatalFailure()) return;
  ASSERT_TRUE(app_base::testing::eventually([&] { return !b.backend->transfer->online_peers().empty(); }));
  Client bob(b.backend->bridge->server());
  EXPECT_EQ(bob.ok("transfer.add", Value(Array{Array{secret->hash, shared->hash}})), Value(true));
  ASSERT_TRUE(wait_signal(b, "download.nopeer", secret->hash)) << b.core->output();
  ASSERT_TRUE(wait_signal(b, "download.complete", shared->hash)) << b.core->output();
  EXPECT_FALSE(store(b)->has(secret->hash));
  EXPECT_EQ(store(b)->read_all(shared->hash).value(), shared_content);
  // The service counts Alice's arrival just after it lists her, so a first
  // try that began between the two is tried once more, and the list shows
  // it active until Alice refuses again.
  Value status;
  EXPECT_TRUE(app_base::testing::eventually([&] {
    status = *bob.ok("transfer.list", Value(Array{})).find(secret->hash)->find("status");
    return status == Value("nopeer");
  })) << cb::diagnostic(status);

  const sdk::Peer alice = b.backend->transfer->online_peers().front().peer;
  const Value held = bob.ok("files.heldBy", Value(Array{Array{secret->hash, shared->hash},
                                                        Array{Map{{"uid", Value(alice.ruid)},
                                                                  {"hid", Value(alice.rhid)},
                                                                  {"sid", Value(alice.rsid)}}}}));
  ASSERT_EQ(held.as_array().size(), 1u);
  EXPECT_EQ(*held.as_array()[0].find("held"), Value(Array{shared->hash}));
}

// Anyone may write a document naming any hash and any size. Bob names
// alice's private photo in his own public profile, which alice follows:
// she answers him as if she did not hold it. A file bob fetched for
// alice's public profile goes back to her from him once she lost it. A
// profile of alice's that gives a file 5 GiB lets bob's download grow no
// larger than his own limit (1 MiB here).
TEST_F(TransferNodesTest, AFileGoesOnlyThroughADocumentItCameThroughAndANamedSizeLiftsNoLimit) {
  auto photo = store(a)->ingest_bytes(pattern(200000, 11), "private.jpg", "image/jpeg");
  ASSERT_TRUE(photo.has_value()) << photo.error();
  const Map alone{{"userId", Value(a.uid)}, {"role", "admin"}};
  ASSERT_TRUE(add_naming(a, "workspace", {{"name", "Mine"}, {"members", Array{alone}}}, "avatar", *photo).is_bytes());
  const cb::Bytes shared_content = pattern(300000, 12);
  auto shared = store(a)->ingest_bytes(shared_content, "shared.pdf", "application/pdf");
  ASSERT_TRUE(shared.has_value()) << shared.error();
  const Value shared_profile =
      add_naming(a, "profile", {{"alias", "shared"}, {"share", Map{{"public", true}}}}, "image", *shared);
  constexpr std::uint64_t kLimit = 1u << 20;
  auto big = store(a)->ingest_bytes(pattern(2 * kLimit, 13), "big.bin", "application/octet-stream");
  ASSERT_TRUE(big.has_value()) << big.error();
  Map big_ref = file_ref(*big).as_map();
  big_ref.emplace_back("size", std::uint64_t{5} << 30);
  Client alice(a.backend->bridge->server());
  const Value big_profile = alice.ok(
      "document.add", Value(Array{Value(a.uid), "profile",
                                  Value(Map{{"uid", Value(a.uid)},
                                            {"time", 1'700'000'000'000},
                                            {"alias", "big"},
                                            {"share", Map{{"public", true}}},
                                            {"image", Value(std::move(big_ref))}})}));
  ASSERT_TRUE(big_profile.is_bytes()) << cb::diagnostic(big_profile);
  const Value own = add_naming(b, "profile", {{"alias", "bob"}, {"share", Map{{"public", true}}}}, "image", *photo);
  ASSERT_TRUE(own.is_bytes());

  auto bob_state = b.backend->app_states->ensure(b.uid);
  ASSERT_TRUE(bob_state.has_value()) << bob_state.error();
  ASSERT_TRUE(bob_state->apply_update(bob_state->root,
                                      app_state::AppState::set_or_unset("settings.downloadLimit", Value(kLimit))));
  for (const Value* root : {&shared_profile, &big_profile}) {
    auto followed = shared_state::add_pull_root(*b.backend->app_states, b.uid, root->as_bytes(), *b.backend->bus);
    ASSERT_TRUE(followed.has_value()) << followed.error().text;
  }
  auto followed = shared_state::add_pull_root(*a.backend->app_states, a.uid, own.as_bytes(), *a.backend->bus);
  ASSERT_TRUE(followed.has_value()) << followed.error().text;

  connect();
  if (HasFatalFailure()) return;
  ASSERT_TRUE(app_base::testing::eventually([&] { return holds(a, own, photo->hash); }))
      << "bob's profile never reached alice";
  // Bob asks for the photo now that alice holds his profile naming it.
  Client bob(b.backend->bridge->server());
  ASSERT_TRUE(app_base::testing::eventually([&] { return !b.backend->transfer->online_peers().empty(); }));
  const sdk::Peer alice_peer = b.backend->transfer->online_peers().front().peer;
  const Value held = bob.ok("files.heldBy", Value(Array{Array{photo->hash, shared->hash},
                                                        Array{Map{{"uid", Value(alice_peer.ruid)},
                                                                  {"hid", Value(alice_peer.rhid)},
                                                                  {"sid", Value(alice_peer.rsid)}}}}));
  ASSERT_EQ(held.as_array().size(), 1u);
  EXPECT_EQ(*held.as_array()[0].find("held"), Value(Array{shared->hash}));
  const std::size_t refused = count_signals(b, "download.nopeer", photo->hash);
  EXPECT_EQ(bob.ok("transfer.retry", Value(Array{photo->hash})), Value(true));
  ASSERT_TRUE(wait_more(b, "download.nopeer", photo->hash, refused)) << b.core->output();
  EXPECT_FALSE(store(b)->has(photo->hash));

  // The file of alice's profile reaches bob, the one her other profile
  // gives 5 GiB for does not.
  ASSERT_TRUE(wait_signal(b, "download.complete", shared->hash)) << b.core->output();
  ASSERT_TRUE(wait_signal(b, "download.failed", big->hash)) << b.core->output();
  EXPECT_FALSE(store(b)->has(big->hash));
  EXPECT_EQ(count_signals(b, "download.complete", big->hash), 0u);

  // Alice loses her copy and fetches it back from bob.
  std::filesystem::remove(store(a)->root() / store(a)->name_for(shared->hash).value());
  ASSERT_FALSE(store(a)->has(shared->hash));
  EXPECT_EQ(alice.ok("transfer.add", Value(Array{shared->hash})), Value(true));
  ASSERT_TRUE(wait_signal(a, "download.complete", shared->hash)) << a.core->output();
  EXPECT_EQ(store(a)->read_all(shared->hash).value(), shared_content);
  EXPECT_FALSE(store(b)->has(photo->hash));
  EXPECT_EQ(count_signals(b, "download.complete", photo->hash), 0u);
}

}  // namespace
}  // namespace ostrel_backend::transfer

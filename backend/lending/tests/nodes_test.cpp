// Lending between two nodes on loopback, each a quon-core process with a
// headless backend of its own, contacts of each other: alice lends bob
// storage, bob sees her as a lender, a borrower on the app-to-app link
// bob's node holds to alice uploads within the quota and is refused past
// it, lists and fetches its file, and alice's withdrawal deletes it. Bob's
// backups kept at alice: exported, listed, pruned, refused when alice
// serves other bytes, and restored.
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app-base/tests/rpc_client.h"
#include "app-base/tests/support.h"
#include "backend/lending/remote_backup.h"
#include "keyslots/kek.h"
#include "backend/lending/store_methods.h"
#include "backend/node.h"
#include "backend/start.h"
#include "backend/transfer/tests/support.h"
#include "core/tests/core_process.h"
#include "document-store/hash.h"

namespace ostrel_backend::lending {
namespace {

namespace fs = std::filesystem;
using namespace transfer::testing;
using app_base::testing::Client;

constexpr char kApp[] = "ostrel-lending-nodes-test";

class LendingNodesTest : public ::testing::Test {
 protected:
  struct Node {
    fs::path dir;
    std::unique_ptr<quon::testing::CoreProcess> core;
    std::optional<HeadlessBackend> backend;
    cb::Bytes uid;
  };

  // Starts the node's core (once) and its backend, with the first identity
  // it holds (a new one named `name` when none), and writes its card.
  void start(Node& node, const fs::path& where, const char* name) {
    node.dir = where;
    const fs::path socket = node.dir / "core.sock";
    if (!node.core) {
      node.core = std::make_unique<quon::testing::CoreProcess>(
          std::vector<std::string>{"-p", "0", "-b", "-l", "-n", "-t", "unix:" + socket.string()},
          (node.dir / "core").string());
      ASSERT_TRUE(node.core->wait_for("ICE off (-n)\n")) << node.core->output();
    }
    ::testing::internal::CaptureStderr();
    auto started = setup_headless_named(node.dir / "state", app_base::SocketLink{socket, {"ostrel"}, true}, kApp);
    (void)::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(started.has_value()) << started.error();
    node.backend = std::move(*started);
    std::expected<node::HeldIdentity, std::string> held = std::unexpected(std::string("not tried"));
    ASSERT_TRUE(app_base::testing::eventually(
        [&] {
          held = node::ensure_identity(*node.backend->services, name);
          return held.has_value();
        },
        kDeadline))
        << held.error();
    node.uid = held->uid;
    auto card = node::write_contact_card(*node.backend->services, node.uid, node.dir / "state");
    ASSERT_TRUE(card.has_value()) << card.error();
  }

  void SetUp() override {
    (void)document_store::Hash::of_bytes(cb::Bytes{});
    for (auto [node, name] : {std::pair{&a, "alice"}, std::pair{&b, "bob"}}) {
      ASSERT_NO_FATAL_FAILURE(start(*node, scratch / name, name));
    }
    for (auto [self, other] : {std::pair{&a, &b}, std::pair{&b, &a}}) {
      auto connected = node::connect_to_card(*self->backend->services, self->uid, other->dir / "state");
      ASSERT_TRUE(connected.has_value()) << connected.error();
    }
    for (Node* node : {&a, &b}) {
      ASSERT_TRUE(app_base::testing::until_signalled(*node->backend->bus, [&] {
        return !node->backend->transfer->online_peers().empty();
      })) << node->core->output();
    }
  }
  void TearDown() override {
    for (Node* node : {&a, &b}) {
      if (node->backend) node->backend->stop();
      if (node->core) node->core->stop();
    }
  }

  // The client of bob's app-to-app link to alice.
  transfer::OnlinePeer link_to_alice() {
    for (transfer::OnlinePeer& peer : b.backend->transfer->online_peers()) {
      if (peer.peer.ruid == a.uid) return peer;
    }
    ADD_FAILURE() << "alice is not online at bob's";
    return {};
  }

  app_base::testing::ScopedEnv keystore{"QUON_KEYSTORE", "off"};
  app_base::testing::ScopedEnv gatekeeper{"GATEKEEPER_SOCKET", nullptr};
  app_base::testing::ScratchDir scratch;
  Node a, b;
};

std::string outcome(const sdk::RpcResult<Value>& got) {
  if (got) return cb::diagnostic(*got);
  return got.error().kind() == sdk::RpcError::Kind::Remote
             ? std::to_string(got.error().code()) + " " + got.error().text()
             : got.error().message();
}

TEST_F(LendingNodesTest, AGrantedBorrowerUploadsWithinItsQuotaAndTheWithdrawalDeletesItsFiles) {
  constexpr std::uint64_t kQuota = 3u * 1024 * 1024;
  Client alice(a.backend->bridge->server());
  Client bob(b.backend->bridge->server());
  EXPECT_EQ(cb::diagnostic(bob.ok("storage.lenders", Value(Array{}))), "[]");
  EXPECT_EQ(alice.ok("lending.set", Value(Array{Value(a.uid), Value(b.uid), kQuota})), Value(true));

  const transfer::OnlinePeer lender = link_to_alice();
  ASSERT_TRUE(lender.client);
  const Value lenders = bob.ok("storage.lenders", Value(Array{}));
  EXPECT_EQ(cb::diagnostic(lenders), "[{\"uid\": h'" + common::hex_encode(a.uid) + "', \"hid\": h'" +
                                         common::hex_encode(lender.peer.rhid) + "', \"quota\": " +
                                         std::to_string(kQuota) + ", \"used\": 0}]");

  // A file of 1.25 MiB in pieces of 512 KiB, through both cores.
  sdk::Rpc& rpc = *lender.client;
  const cb::Bytes content = pattern(5 * kStoreChunk / 2, 5);
  const cb::Bytes hash = [&] {
    auto d = common::crypto::sha256(content);
    return cb::Bytes(d.begin(), d.end());
  }();
  auto begun = rpc.call("store.put.begin", Value(Array{Value(hash), content.size()}));
  ASSERT_TRUE(begun && begun->find("id")) << outcome(begun);
  const Value id = *begun->find("id");
  for (std::size_t at = 0; at < content.size(); at += kStoreChunk) {
    const std::size_t n = std::min(kStoreChunk, content.size() - at);
    cb::Bytes piece(content.begin() + at, content.begin() + at + n);
    ASSERT_EQ(outcome(rpc.call("store.put.chunk", Value(Array{id, Value(std::move(piece))}))), "true");
  }
  ASSERT_EQ(outcome(rpc.call("store.put.end", Value(Array{id}))), "true");
  // Past the quota: refused at the begin.
  EXPECT_EQ(outcome(rpc.call("store.put.begin", Value(Array{Value(cb::Bytes(32, 1)), kQuota - content.size() + 1}))),
            "413 over the storage lent to you");
  EXPECT_EQ(outcome(rpc.call("store.info", Value(Array{}))),
            "{\"quota\": " + std::to_string(kQuota) + ", \"used\": " + std::to_string(content.size()) + "}");
  auto listed = rpc.call("store.list", Value(Array{}));
  ASSERT_TRUE(listed && listed->is_array() && listed->as_array().size() == 1) << outcome(listed);
  EXPECT_EQ(*listed->as_array()[0].find("hash"), Value(hash));
  EXPECT_EQ(*listed->as_array()[0].find("size"), Value(content.size()));

  auto stream = rpc.subscribe("store.get", Value(Array{Value(hash)}));
  ASSERT_TRUE(stream.has_value());
  cb::Bytes fetched;
  for (;;) {
    sdk::Subscription::Event event = stream->next_until(*sdk::system_clock(), sdk::system_clock()->now() + kDeadline);
    if (event.kind != sdk::Subscription::Event::Kind::Item) {
      ASSERT_EQ(event.kind, sdk::Subscription::Event::Kind::End);
      break;
    }
    ASSERT_TRUE(event.data.is_bytes());
    fetched.insert(fetched.end(), event.data.as_bytes().begin(), event.data.as_bytes().end());
  }
  EXPECT_EQ(fetched, content);
  const std::string listed_at_alice = cb::diagnostic(alice.ok("lending.list", Value(Array{Value(a.uid)})));
  EXPECT_EQ(listed_at_alice, "[{\"uid\": h'" + common::hex_encode(b.uid) + "', \"quota\": " + std::to_string(kQuota) +
                                 ", \"used\": " + std::to_string(content.size()) + "}]");

  // Alice withdraws: bob's files are gone and bob is refused.
  const fs::path kept = a.backend->lending->dir(b.uid);
  EXPECT_TRUE(fs::exists(kept / common::hex_encode(hash)));
  EXPECT_EQ(alice.ok("lending.remove", Value(Array{Value(a.uid), Value(b.uid)})), Value(true));
  EXPECT_FALSE(fs::exists(kept));
  EXPECT_EQ(outcome(rpc.call("store.list", Value(Array{}))), "403 no storage is lent to you here");
  EXPECT_EQ(cb::diagnostic(bob.ok("storage.lenders", Value(Array{}))), "[]");
}

TEST_F(LendingNodesTest, BackupsKeptByAContactArePrunedCheckedAndRestored) {
  Client alice(a.backend->bridge->server());
  Client bob(b.backend->bridge->server());
  EXPECT_EQ(alice.ok("lending.set", Value(Array{Value(a.uid), Value(b.uid), 1u << 30})), Value(true));
  const keyslots::kek::RecoveryKey words = keyslots::kek::RecoveryKey::random();
  std::string phrase;
  for (std::string_view w : words.words()) phrase += (phrase.empty() ? "" : " ") + std::string(w);
  ASSERT_EQ(bob.ok("backup.words", Value(Array{phrase})), Value(Map{{"ready", true}}));
  const Value doc(Map{{"uid", Value(b.uid)}, {"time", 1'700'000'000'000}, {"title", "kept"}, {"write", Map{{"*", "any"}}}});
  const Value added = bob.ok("document.add", Value(Array{Value(b.uid), "note", doc}));
  ASSERT_TRUE(added.is_bytes()) << cb::diagnostic(added);
  const cb::Bytes content = pattern(700 * 1024, 9);
  auto file = b.backend->files->find_store()->ingest_bytes(content, "photo.bin", "application/x-photo");
  ASSERT_TRUE(file.has_value());

  // Four exports: alice keeps the newest and the two before it.
  const cb::Bytes hid = link_to_alice().peer.rhid;
  const Value to_alice(Array{Value(b.uid), Value(a.uid), Value(hid)});
  for (int i = 0; i < 4; ++i) {
    const Value reply = bob.ok("backup.exportTo", to_alice);
    ASSERT_TRUE(reply.find("size")) << cb::diagnostic(reply);
  }
  EXPECT_FALSE(fs::exists(b.dir / "state" / kOutgoingBackup));
  std::vector<StoredItem> kept = list_stored(a.backend->lending->root(), b.uid);
  EXPECT_EQ(kept.size(), 3u);
  const Value listed = bob.ok("backup.list", Value(Array{Value(b.uid)}));
  ASSERT_EQ(listed.as_array().size(), 3u) << cb::diagnostic(listed);
  for (const Value& item : listed.as_array()) {
    EXPECT_EQ(*item.find("state"), Value("available"));
    EXPECT_EQ(*item.find("madeBy")->find("self"), Value(true));
  }
  const cb::Bytes newest = listed.as_array()[0].find("hash")->as_bytes();
  const cb::Bytes oldest = listed.as_array()[2].find("hash")->as_bytes();

  // Alice's copy of the oldest turns into other bytes of the same size.
  const fs::path at_alice = a.backend->lending->dir(b.uid) / common::hex_encode(oldest);
  const auto size = fs::file_size(at_alice);
  std::ofstream(at_alice, std::ios::binary | std::ios::trunc) << std::string(size, 'z');
  EXPECT_EQ(bob.error("backup.restoreFrom", Value(Array{Value(a.uid), Value(hid), Value(oldest), phrase})),
            "502 the downloaded backup does not match its hash");
  EXPECT_FALSE(fs::exists(b.dir / "state" / kIncomingBackup));

  // The newest comes back whole through both cores and restores: every
  // document and the file are there already.
  auto files_done = std::make_shared<std::atomic<bool>>(false);
  b.backend->bus->add_listener([files_done](std::string_view name, std::span<const Value> args) {
    if (name == "backup.restore.files" && !args.empty() &&
        args[0] == Value(Map{{"restored", 0}, {"alreadyPresent", 1}, {"failed", 0}})) {
      files_done->store(true);
    }
  });
  const Value restored = bob.ok("backup.restoreFrom", Value(Array{Value(a.uid), Value(hid), Value(newest), phrase}));
  ASSERT_TRUE(restored.find("duplicate")) << cb::diagnostic(restored);
  EXPECT_EQ(*restored.find("rejected"), Value(0));
  EXPECT_EQ(*restored.find("accepted"), Value(0));
  EXPECT_EQ(*restored.find("files"), Value(1));
  ASSERT_TRUE(app_base::testing::until_signalled(*b.backend->bus, [&] { return files_done->load(); }));
  ASSERT_TRUE(app_base::testing::eventually([&] { return !fs::exists(b.dir / "state" / kIncomingBackup); }));
  const Value got = bob.ok("document.get", Value(Array{added}));
  EXPECT_EQ(*got.find("title"), Value("kept"));
}

}  // namespace
}  // namespace ostrel_backend::lending

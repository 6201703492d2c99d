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
#include "backend/tests/loopback_nodes.h"
#include "common/crypto.h"
#include "common/hex.h"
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

class BackupEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override { (void)document_store::Hash::of_bytes(cb::Bytes{}); }

  app_base::testing::ScopedEnv keystore{"QUON_KEYSTORE", "off"};
  app_base::testing::ScopedEnv gatekeeper{"GATEKEEPER_SOCKET", nullptr};
  app_base::testing::ScratchDir scratch;
  testing::LoopbackNode a{kApp}, b{kApp};
};

TEST_F(BackupEndToEnd, ABackupOfOneDeviceRestoresOnANewOneWithItsDocumentsAndFiles) {
  ASSERT_EQ(a.start(scratch / "a", "alice"), "");
  const keyslots::kek::RecoveryKey words = keyslots::kek::RecoveryKey::random();
  std::string phrase;
  for (std::string_view w : words.words()) phrase += (phrase.empty() ? "" : " ") + std::string(w);

  Client& client_a = a.client();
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
  // A new device joins A's identity through A's join window; its backend
  // then starts again, its vault still without backup words, after A has
  // stopped.
  ASSERT_EQ(testing::join_identity(a, b, scratch / "b"), "");
  b.stop_backend();
  a.stop();
  ASSERT_EQ(b.start_backend(), "");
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
  Client& client_b = b.client();
  Client::Answer restored = client_b.call("backup.restore", Value(Array{target.string(), phrase}));
  const Value* reply = field(restored.frame, "data");
  ASSERT_TRUE(reply && field(restored.frame, "ack")) << cb::diagnostic(restored.frame);
  // The new device may have pulled some of A's documents while A still
  // ran: those are in the backup too, and count as already held.
  ASSERT_TRUE(field(*reply, "accepted")->is_integer() && field(*reply, "duplicate")->is_integer())
      << cb::diagnostic(*reply);
  EXPECT_EQ(static_cast<long long>(field(*reply, "accepted")->as_integer() + field(*reply, "duplicate")->as_integer()), 2)
      << cb::diagnostic(*reply);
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

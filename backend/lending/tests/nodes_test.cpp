// Lending between two nodes on loopback, each a quon-core process with a
// headless backend of its own, contacts of each other: alice lends bob
// storage, bob sees her as a lender, a borrower on the app-to-app link
// bob's node holds to alice uploads within the quota and is refused past
// it, lists and fetches its file, and alice's withdrawal deletes it. Bob's
// backups kept at alice: exported, listed, pruned, refused when alice
// serves other bytes, and restored; two exports at once; a new device
// joined to bob's identity restores from alice while bob's own is stopped.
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
#include "backend/tests/loopback_nodes.h"
#include "backend/transfer/tests/support.h"
#include "core/tests/core_process.h"
#include "document-store/hash.h"

namespace ostrel_backend::lending {
namespace {

namespace fs = std::filesystem;
using namespace transfer::testing;
using app_base::testing::Client;

constexpr char kApp[] = "ostrel-lending-nodes-test";

// Each test gets a new pair of connected nodes, `a` for alice the lender and `b` for bob the
// borrower. Tests drive them through the web UI methods of their backends, and look directly into
// alice's lending directory or bob's state directory where an answer alone would not prove what is
// on disk.
class LendingNodesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    (void)document_store::Hash::of_bytes(cb::Bytes{});
    // start_pair answers with an empty string on success and with the reason otherwise, so
    // comparing with "" prints that reason. A failed ASSERT in SetUp keeps the test body from
    // running on half-started nodes.
    ASSERT_EQ(ostrel_backend::testing::start_pair(a, b, scratch.path()), "");
  }

  // The client of bob's app-to-app link to alice.
  transfer::OnlinePeer link_to_alice() {
    // Takes the first online peer with alice's uid. ASSERT cannot be used in a function that
    // returns a value, so a miss records a failure and returns an empty peer; a caller that uses
    // `client` must check it first.
    for (transfer::OnlinePeer& peer : b.backend->transfer->online_peers()) {
      if (peer.peer.ruid == a.uid) return peer;
    }
    ADD_FAILURE() << "alice is not online at bob's";
    return {};
  }

  // Members are built from top to bottom and destroyed in reverse. The environment is thus set
  // before either node exists, and the scratch directory outlives the nodes that keep their state
  // in it.
  app_base::testing::ScopedEnv keystore{"QUON_KEYSTORE", "off"};
  app_base::testing::ScopedEnv gatekeeper{"GATEKEEPER_SOCKET", nullptr};
  app_base::testing::ScratchDir scratch;
  ostrel_backend::testing::LoopbackNode a{kApp}, b{kApp};
};

// Folds every result of a call into one string, so a single comparison covers success and failure.
// A value becomes its diagnostic text, a refusal by the other side "403 no storage is lent to you
// here", and a failure on this side its plain message.
std::string outcome(const sdk::RpcResult<Value>& got) {
  if (got) return cb::diagnostic(*got);
  return got.error().kind() == sdk::RpcError::Kind::Remote
             ? std::to_string(got.error().code()) + " " + got.error().text()
             : got.error().message();
}

TEST_F(LendingNodesTest, AGrantedBorrowerUploadsWithinItsQuotaAndTheWithdrawalDeletesItsFiles) {
  // 3 MiB is 3,145,728 bytes: room for the file below, with a known remainder for the check past
  // the quota.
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
  // With pieces of 524,288 bytes this is 1,310,720 bytes: two full pieces and a last one of
  // 262,144, so the short final piece is covered too. Multiplying before halving keeps the half
  // piece.
  const cb::Bytes content = pattern(5 * kStoreChunk / 2, 5);
  const cb::Bytes hash = [&] {
    auto d = common::crypto::sha256(content);
    return cb::Bytes(d.begin(), d.end());
  }();
  // The hash and the full size are declared before any data, which lets the lender refuse an
  // upload that does not fit. The id in the answer ties the following chunk and end calls to this
  // upload.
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
  // `used` is still the size of the one finished file: the refused begin reserved nothing.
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
    // The deadline is set anew for each event, so it limits a stall and not the whole download.
    // Anything but an item or a proper end, such as a timeout or an error, fails the assertion
    // below.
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
  // Checked before the removal, so that the directory's absence afterwards proves a deletion and
  // not a wrong path. A stored file is named by the hex of its hash.
  EXPECT_TRUE(fs::exists(kept / common::hex_encode(hash)));
  EXPECT_EQ(alice.ok("lending.remove", Value(Array{Value(a.uid), Value(b.uid)})), Value(true));
  EXPECT_FALSE(fs::exists(kept));
  // This is the same link that was opened while the grant stood, so the withdrawal takes effect
  // without a reconnect.
  EXPECT_EQ(outcome(rpc.call("store.list", Value(Array{}))), "403 no storage is lent to you here");
  EXPECT_EQ(cb::diagnostic(bob.ok("storage.lenders", Value(Array{}))), "[]");
}

TEST_F(LendingNodesTest, BackupsKeptByAContactArePrunedCheckedAndRestored) {
  Client alice(a.backend->bridge->server());
  Client bob(b.backend->bridge->server());
  // 1 GiB is far more than four of these backups need, so when only three remain it is the pruning
  // that removed one and not a full quota.
  EXPECT_EQ(alice.ok("lending.set", Value(Array{Value(a.uid), Value(b.uid), 1u << 30})), Value(true));
  const keyslots::kek::RecoveryKey words = keyslots::kek::RecoveryKey::random();
  std::string phrase;
  // A space goes before every word but the first, so the phrase neither starts nor ends with one.
  // The same phrase is handed to backup.restoreFrom further down.
  for (std::string_view w : words.words()) phrase += (phrase.empty() ? "" : " ") + std::string(w);
  ASSERT_EQ(bob.ok("backup.words", Value(Array{phrase})), Value(Map{{"ready", true}}));
  const Value doc(Map{{"uid", Value(b.uid)}, {"time", 1'700'000'000'000}, {"title", "kept"}, {"write", Map{{"*", "any"}}}});
  const Value added = bob.ok("document.add", Value(Array{Value(b.uid), "note", doc}));
  ASSERT_TRUE(added.is_bytes()) << cb::diagnostic(added);
  // 700 KiB is 716,800 bytes, so the file alone is larger than one piece of 512 KiB.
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
  // The backup is written to this file before it is sent; a finished export must not leave it
  // behind.
  EXPECT_FALSE(fs::exists(b.dir / "state" / kOutgoingBackup));
  // Counts the files on alice's disk, while backup.list below gives bob's view. Both must say
  // three: a backup merely hidden from the list would still use up the quota.
  std::vector<StoredItem> kept = list_stored(a.backend->lending->root(), b.uid);
  EXPECT_EQ(kept.size(), 3u);
  const Value listed = bob.ok("backup.list", Value(Array{Value(b.uid)}));
  ASSERT_EQ(listed.as_array().size(), 3u) << cb::diagnostic(listed);
  for (const Value& item : listed.as_array()) {
    EXPECT_EQ(*item.find("state"), Value("available"));
    EXPECT_EQ(*item.find("madeBy")->find("self"), Value(true));
  }
  // The list runs from newest to oldest, so index 2 is the oldest of the three that were kept.
  const cb::Bytes newest = listed.as_array()[0].find("hash")->as_bytes();
  const cb::Bytes oldest = listed.as_array()[2].find("hash")->as_bytes();

  // Alice's copy of the oldest turns into other bytes of the same size.
  const fs::path at_alice = a.backend->lending->dir(b.uid) / common::hex_encode(oldest);
  const auto size = fs::file_size(at_alice);
  // With the size unchanged, only the hash can give the change away.
  std::ofstream(at_alice, std::ios::binary | std::ios::trunc) << std::string(size, 'z');
  EXPECT_EQ(bob.error("backup.restoreFrom", Value(Array{Value(a.uid), Value(hid), Value(oldest), phrase})),
            "502 the downloaded backup does not match its hash");
  // The rejected download must not stay on bob's disk, where the next restore writes its own.
  EXPECT_FALSE(fs::exists(b.dir / "state" / kIncomingBackup));

  // The newest comes back whole through both cores and restores: every
  // document and the file are there already.
  auto files_done = std::make_shared<std::atomic<bool>>(false);
  // Registered before the restore is asked for, since the report on the files could otherwise come
  // before anyone listens. The flag is a shared pointer held by the listener, because the bus
  // belongs to the fixture's node and outlives this test's locals.
  b.backend->bus->add_listener([files_done](std::string_view name, std::span<const Value> args) {
    if (name == "backup.restore.files" && !args.empty() &&
        args[0] == Value(Map{{"restored", 0}, {"alreadyPresent", 1}, {"failed", 0}})) {
      files_done->store(true);
    }
  });
  const Value restored = bob.ok("backup.restoreFrom", Value(Array{Value(a.uid), Value(hid), Value(newest), phrase}));
  ASSERT_TRUE(restored.find("duplicate")) << cb::diagnostic(restored);
  EXPECT_EQ(*restored.find("rejected"), Value(0));
  // Nothing is newly accepted because bob still has every document. `files` counts the files in
  // the backup, so it is 1 although that file is present as well.
  EXPECT_EQ(*restored.find("accepted"), Value(0));
  EXPECT_EQ(*restored.find("files"), Value(1));
  // The answer to backup.restoreFrom does not wait for the files, so their outcome is awaited on
  // the bus. The downloaded backup may still exist at that moment, hence the polling for its
  // removal on the next line.
  ASSERT_TRUE(app_base::testing::until_signalled(*b.backend->bus, [&] { return files_done->load(); }));
  ASSERT_TRUE(app_base::testing::eventually([&] { return !fs::exists(b.dir / "state" / kIncomingBackup); }));
  const Value got = bob.ok("document.get", Value(Array{added}));
  EXPECT_EQ(*got.find("title"), Value("kept"));
}

// The words of a fresh recovery key, as the user types them.
std::string fresh_phrase() {
  const keyslots::kek::RecoveryKey words = keyslots::kek::RecoveryKey::random();
  std::string phrase;
  for (std::string_view w : words.words()) phrase += (phrase.empty() ? "" : " ") + std::string(w);
  return phrase;
}

TEST_F(LendingNodesTest, TwoExportsAtOnceGiveOneBackupAndOneRefusalAndTheBackupRestores) {
  Client& alice = a.client();
  Client& bob = b.client();
  EXPECT_EQ(alice.ok("lending.set", Value(Array{Value(a.uid), Value(b.uid), 1u << 30})), Value(true));
  const std::string phrase = fresh_phrase();
  ASSERT_EQ(bob.ok("backup.words", Value(Array{phrase})), Value(Map{{"ready", true}}));
  const Value doc(Map{{"uid", Value(b.uid)}, {"time", 1'700'000'000'000}, {"title", "twice"}, {"write", Map{{"*", "any"}}}});
  const Value added = bob.ok("document.add", Value(Array{Value(b.uid), "note", doc}));
  ASSERT_TRUE(added.is_bytes()) << cb::diagnostic(added);
  ASSERT_TRUE(b.backend->files->find_store()->ingest_bytes(pattern(1200 * 1024, 2), "two.bin", "application/x-two"));
  const cb::Bytes hid = link_to_alice().peer.rhid;
  const Value to_alice(Array{Value(b.uid), Value(a.uid), Value(hid)});

  // The second export is asked while the first one's upload is under way
  // (from its first progress report, which waits for the answer).
  struct Second {
    // Guards both fields, as the listener need not run on the test's thread. `answer` is optional
    // so that a second export that was never asked can be told from one that got an answer.
    std::mutex mutex;
    bool asked = false;
    std::optional<std::string> answer;
  };
  auto second = std::make_shared<Second>();
  // `bob` is busy inside its own export while the listener runs, so the second request needs a
  // client of its own on the same server.
  Client other(b.backend->bridge->server());
  b.backend->bus->add_listener([second, &other, &to_alice](std::string_view name, std::span<const Value> args) {
    // Progress is also reported for other operations; only the upload phase is the moment this
    // test needs.
    if (name != "backup.progress" || args.empty() || *args[0].find("op") != Value("upload")) return;
    {
      std::lock_guard lock(second->mutex);
      // The flag is set before the request goes out and the lock is released by then. Later
      // progress reports find it true and return at once, so there is exactly one second export
      // and nobody waits on the mutex during the call.
      if (std::exchange(second->asked, true)) return;
    }
    std::string answer = other.error("backup.exportTo", to_alice);
    std::lock_guard lock(second->mutex);
    second->answer = std::move(answer);
  });
  const Value first = bob.ok("backup.exportTo", to_alice);
  ASSERT_TRUE(first.find("size")) << cb::diagnostic(first);
  {
    std::lock_guard lock(second->mutex);
    // No waiting is needed: the first export could not finish before the listener had stored the
    // answer. An empty value means that no upload progress was reported at all.
    ASSERT_TRUE(second->answer.has_value());
    EXPECT_EQ(*second->answer, "409 a backup upload is already running");
  }
  const Value listed = bob.ok("backup.list", Value(Array{Value(b.uid)}));
  // One entry, of the size the first export returned, shows that the refused export neither added
  // a backup nor replaced the first.
  ASSERT_EQ(listed.as_array().size(), 1u) << cb::diagnostic(listed);
  EXPECT_EQ(*listed.as_array()[0].find("state"), Value("available"));
  EXPECT_EQ(*listed.as_array()[0].find("size"), *first.find("size"));
  EXPECT_EQ(list_stored(a.backend->lending->root(), b.uid).size(), 1u);

  // The backup uploaded restores whole.
  const cb::Bytes hash = listed.as_array()[0].find("hash")->as_bytes();
  // Restoring checks the content and not just the count: had the second request touched the
  // outgoing file during the upload, the damage would show here.
  const Value restored = bob.ok("backup.restoreFrom", Value(Array{Value(a.uid), Value(hid), Value(hash), phrase}));
  ASSERT_TRUE(restored.find("duplicate")) << cb::diagnostic(restored);
  EXPECT_EQ(*restored.find("rejected"), Value(0));
  EXPECT_EQ(*restored.find("files"), Value(1));
}

TEST_F(LendingNodesTest, ANewDeviceOfTheBorrowerRestoresFromTheLenderWhileTheOldOneIsStopped) {
  Client& alice = a.client();
  Client& bob = b.client();
  EXPECT_EQ(alice.ok("lending.set", Value(Array{Value(a.uid), Value(b.uid), 1u << 30})), Value(true));
  const std::string phrase = fresh_phrase();
  ASSERT_EQ(bob.ok("backup.words", Value(Array{phrase})), Value(Map{{"ready", true}}));
  // Keeps the id each document got on bob's device together with its title, to look the documents
  // up on the new device by the same ids.
  std::vector<std::pair<Value, std::string>> docs;
  for (const char* title : {"first", "second"}) {
    const Value doc(Map{{"uid", Value(b.uid)}, {"time", 1'700'000'000'000}, {"title", title}, {"write", Map{{"*", "any"}}}});
    const Value added = bob.ok("document.add", Value(Array{Value(b.uid), "note", doc}));
    ASSERT_TRUE(added.is_bytes()) << cb::diagnostic(added);
    docs.emplace_back(added, title);
  }
  const cb::Bytes content = pattern(700 * 1024, 11);
  auto file = b.backend->files->find_store()->ingest_bytes(content, "photo.bin", "application/x-photo");
  ASSERT_TRUE(file.has_value());
  const cb::Bytes hid = link_to_alice().peer.rhid;
  const Value exported = bob.ok("backup.exportTo", Value(Array{Value(b.uid), Value(a.uid), Value(hid)}));
  ASSERT_TRUE(exported.find("size")) << cb::diagnostic(exported);
  const Value listed = bob.ok("backup.list", Value(Array{Value(b.uid)}));
  ASSERT_EQ(listed.as_array().size(), 1u) << cb::diagnostic(listed);
  // Taken while bob's device still runs. After it stops, the hash, the phrase and the document ids
  // held by this test are all that is carried over by hand.
  const cb::Bytes hash = listed.as_array()[0].find("hash")->as_bytes();

  // A new device joins bob's identity; bob's own device stops; the new one
  // and alice exchange cards anew and connect.
  ostrel_backend::testing::LoopbackNode laptop{kApp};
  ASSERT_EQ(ostrel_backend::testing::join_identity(b, laptop, scratch.path() / "bob-laptop"), "");
  // From here on alice is the only source of the backup. The stop must come after the joining,
  // which needs bob's device.
  b.stop();
  ASSERT_EQ(laptop.connect(a), "");
  ASSERT_EQ(a.connect(laptop), "");
  ASSERT_TRUE(laptop.sees_online(a)) << laptop.core->output() << a.core->output();

  // Alice's list shows the backup whether or not the new device had the
  // identity's record of it from the old one before that stopped; if it had,
  // the record names the old device, not this one.
  Client& fresh = laptop.client();
  // The laptop has bob's uid, and alice's grant and directory go by uid and not by device. It
  // therefore sees the backup without a new grant.
  const Value seen = fresh.ok("backup.list", Value(Array{Value(laptop.uid)}));
  ASSERT_EQ(seen.as_array().size(), 1u) << cb::diagnostic(seen);
  EXPECT_EQ(*seen.as_array()[0].find("hash"), Value(hash));
  EXPECT_EQ(*seen.as_array()[0].find("state"), Value("available"));
  if (const Value* made = seen.as_array()[0].find("madeBy")) {
    EXPECT_EQ(*made->find("self"), Value(false)) << cb::diagnostic(seen);
  }

  auto files_done = std::make_shared<std::atomic<bool>>(false);
  laptop.backend->bus->add_listener([files_done](std::string_view name, std::span<const Value> args) {
    // Unlike in the restore on bob's own device, the file must count as restored and not as
    // present. The whole map is compared, so a report with a failed file never sets the flag and
    // the wait below fails.
    if (name == "backup.restore.files" && !args.empty() &&
        args[0] == Value(Map{{"restored", 1}, {"alreadyPresent", 0}, {"failed", 0}})) {
      files_done->store(true);
    }
  });
  const Value restored = fresh.ok("backup.restoreFrom", Value(Array{Value(a.uid), Value(hid), Value(hash), phrase}));
  ASSERT_TRUE(restored.find("accepted")) << cb::diagnostic(restored);
  EXPECT_EQ(*restored.find("rejected"), Value(0));
  EXPECT_EQ(*restored.find("files"), Value(1));
  ASSERT_TRUE(app_base::testing::until_signalled(*laptop.backend->bus, [&] { return files_done->load(); }));
  ASSERT_TRUE(app_base::testing::eventually([&] { return !fs::exists(laptop.state_dir() / kIncomingBackup); }));
  // Finding the documents under their old ids shows that the restore brings back the same
  // documents and not copies with new ids.
  for (const auto& [added, title] : docs) {
    const Value got = fresh.ok("document.get", Value(Array{added}));
    ASSERT_TRUE(got.find("title")) << cb::diagnostic(got);
    EXPECT_EQ(*got.find("title"), Value(title));
  }
  // The hash comes from bob's store and the bytes from the laptop's, so this compares the file
  // after its whole way through the backup, alice's disk and the restore.
  auto back = laptop.backend->files->find_store()->read_all(file->hash);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, content);
}

}  // namespace
}  // namespace ostrel_backend::lending

// The pulling half of sync against a scripted peer: the since-mark rule,
// the run/rerun bookkeeping, paged answers, failures and stops.
#include <gtest/gtest.h>

#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "document-store/operators.h"
#include "document-store/store.h"
#include "document-store/testing/fake_signing.h"
#include "document-store/testing/memory_persistence.h"
#include "sdk/sync.h"
#include "sdk/sync_protocol.h"
#include "sdk/tests/test_util.h"

namespace sdk {
namespace {

using document_store::Document;
using document_store::DocumentStore;
using document_store::SyncItem;
namespace fakes = document_store::fakes;

const Bytes kLuid(32, 0x11);
const Bytes kAuthor(32, 0xa1);

// ---- The since-mark rule ------------------------------------------------------------

struct MarkCase {
  const char* name;
  std::uint64_t previous;
  std::vector<std::uint64_t> times;
  int failing = -1;  // index of the item that fails
  std::uint64_t expected;
};

class SinceMarkTest : public ::testing::TestWithParam<MarkCase> {};

TEST_P(SinceMarkTest, Holds) {
  const MarkCase& c = GetParam();
  SinceMark mark(c.previous);
  for (std::size_t i = 0; i < c.times.size(); ++i) {
    mark.begin_item(c.times[i]);
    if (static_cast<int>(i) == c.failing) mark.fail();
  }
  EXPECT_EQ(mark.result(), c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Table, SinceMarkTest,
    ::testing::Values(MarkCase{"no_items_keep_previous", 3, {}, -1, 3},
                      MarkCase{"all_pass_reach_last", 3, {5, 5, 7, 9}, -1, 9},
                      MarkCase{"failure_at_7_stops_at_5", 3, {5, 5, 7, 9}, 2, 5},
                      MarkCase{"failure_in_first_group_keeps_previous", 3, {5, 5, 7, 9}, 0, 3},
                      MarkCase{"failure_late_in_group_keeps_group_out", 3, {5, 5, 7, 9}, 1, 3},
                      MarkCase{"failure_in_last_group_stops_before_it", 0, {5, 7, 9, 9}, 3, 7},
                      MarkCase{"one_group", 0, {4, 4, 4}, -1, 4}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- A scripted peer -------------------------------------------------------------------

// Serves trees and a discovery list from the items it holds, answering
// `since` as the serving side does, in pages of `budget` bytes.
class ScriptedPeer final : public SyncPeer {
 public:
  explicit ScriptedPeer(std::string key) : key_(std::move(key)) {}

  const std::string& peer_key() const override { return key_; }
  const cbor::Bytes& ruid() const override { return ruid_; }

  std::expected<cbor::Value, std::string> request(std::string_view op, cbor::Value args) override {
    std::lock_guard lock(mutex_);
    requests.emplace_back(std::string(op), args);
    if (on_request) on_request(op);
    const cbor::Array& a = args.as_array();
    if (op == kDiscoverMethod) {
      if (discover_error) return std::unexpected(*discover_error);
      return answer(discovered, a[0].if_u64().value());
    }
    auto root = Hash::from_bytes(a[0].as_bytes());
    if (auto e = pull_errors.find(*root); e != pull_errors.end()) return std::unexpected(e->second);
    return answer(trees[*root], a[1].if_u64().value());
  }

  std::vector<std::uint64_t> sinces(std::string_view op) const {
    std::lock_guard lock(mutex_);
    std::vector<std::uint64_t> out;
    for (const auto& [name, args] : requests) {
      if (name == op) out.push_back(args.as_array()[name == kDiscoverMethod ? 0 : 1].if_u64().value());
    }
    return out;
  }

  std::map<Hash, std::vector<SyncItem>> trees;
  std::vector<SyncItem> discovered;
  std::optional<std::string> discover_error;
  std::map<Hash, std::string> pull_errors;
  std::size_t budget = kSyncPageBudget;
  std::function<void(std::string_view)> on_request;
  std::vector<std::pair<std::string, cbor::Value>> requests;

 private:
  cbor::Value answer(const std::vector<SyncItem>& items, std::uint64_t since) const {
    std::vector<SyncItem> after;
    for (const SyncItem& item : items) {
      if (receive_time(item) > since) after.push_back(item);
    }
    return encode_sync_page(after, budget);
  }

  mutable std::mutex mutex_;
  std::string key_;
  cbor::Bytes ruid_ = Bytes(32, 0xb0);
};

// Tasks wait here until the test runs them, so a run's bookkeeping can be
// watched between spawn and completion.
struct TaskQueue {
  std::mutex mutex;
  std::deque<std::function<void()>> tasks;

  Spawner spawner() {
    return [this](std::function<void()> task) {
      std::lock_guard lock(mutex);
      tasks.push_back(std::move(task));
    };
  }
  std::size_t run_all() {
    std::size_t n = 0;
    for (;;) {
      std::function<void()> task;
      {
        std::lock_guard lock(mutex);
        if (tasks.empty()) return n;
        task = std::move(tasks.front());
        tasks.pop_front();
      }
      task();
      ++n;
    }
  }
};

struct Fixture : ::testing::Test {
  std::shared_ptr<fakes::FakeSigner> signer = std::make_shared<fakes::FakeSigner>();
  std::shared_ptr<fakes::FakeVerifier> verifier = std::make_shared<fakes::FakeVerifier>();
  std::shared_ptr<fakes::MemoryPersistence> source_db = std::make_shared<fakes::MemoryPersistence>();
  DocumentStore source = DocumentStore(source_db).with_signer(signer);
  std::shared_ptr<fakes::MemoryPersistence> sink_db = std::make_shared<fakes::MemoryPersistence>();
  std::shared_ptr<DocumentStore> sink =
      std::make_shared<DocumentStore>(DocumentStore(sink_db).with_verifier(verifier));
  std::shared_ptr<MemorySyncProgress> progress = std::make_shared<MemorySyncProgress>();
  std::shared_ptr<ScriptedPeer> peer = std::make_shared<ScriptedPeer>("peer-a");
  TaskQueue queue;
  std::vector<Hash> roots;
  std::vector<bool> pulled;
  std::vector<std::vector<StopReport>> stop_lists;

  std::shared_ptr<SyncController> controller(std::vector<std::string> types = {}) {
    SyncConfig config;
    config.runtime = queue.spawner();
    config.types = std::move(types);
    config.roots = [this](const Bytes&) { return roots; };
    config.progress = progress;
    config.on_pulled = [this](bool changed) { pulled.push_back(changed); };
    config.on_stopped_changed = [this](const std::vector<StopReport>& list) { stop_lists.push_back(list); };
    return SyncController::create(sink, std::move(config));
  }

  // A new tree at the source; its genesis item received at `received`.
  SyncItem genesis(std::uint64_t time, std::uint64_t received) {
    // Anyone may add children of any kind.
    cbor::Map rules{{"*", "any"}, {"$delete", "any"},
                    {"$child", cbor::Map{{"note", cbor::Map{{"$create", "any"}, {"$delete", "any"}, {"*", "any"}}}}}};
    cbor::Map m{{"uid", cbor::Value(kAuthor)}, {"time", cbor::Value(time)}, {"write", std::move(rules)}};
    auto hash = source.insert("note", Document(cbor::Value(std::move(m))), kLuid);
    EXPECT_TRUE(hash);
    auto entry = source_db->get_log(*hash);
    SyncItem item = DocumentStore::change_to_sync_item(**entry);
    item.received_at = received;
    return item;
  }
  // A child of `parent` received at `received`.
  SyncItem child(const Hash& parent, std::uint64_t time, std::uint64_t received, std::size_t padding = 0) {
    cbor::Map m{{"uid", cbor::Value(kAuthor)},
                {"time", cbor::Value(time)},
                {"parent", cbor::Value(Bytes(parent.bytes().begin(), parent.bytes().end()))},
                {"pad", cbor::Value(Bytes(padding, 0x5a))}};
    auto hash = source.insert("note", Document(cbor::Value(std::move(m))), kLuid);
    EXPECT_TRUE(hash) << hash.error().message();
    auto entry = source_db->get_log(*hash);
    SyncItem item = DocumentStore::change_to_sync_item(**entry);
    item.received_at = received;
    return item;
  }
  bool stored(const SyncItem& item) const {
    auto found = sink_db->get_log(item.hash);
    return found && found->has_value();
  }
};

TEST_F(Fixture, PullsATreeFromItsStoredMarkAndRecordsTheNewOne) {
  SyncItem root = genesis(1000, 10);
  SyncItem a = child(root.hash, 1001, 20);
  roots = {root.hash};
  peer->trees[root.hash] = {root, a};
  auto c = controller();
  c->peer_connected(kLuid, peer);
  EXPECT_EQ(queue.run_all(), 1u);
  EXPECT_TRUE(stored(root) && stored(a));
  EXPECT_EQ(progress->get(kLuid, root.hash, "peer-a"), 20u);
  EXPECT_EQ(pulled, std::vector<bool>{true});

  SyncItem b = child(root.hash, 1002, 30);
  peer->trees[root.hash].push_back(b);
  c->spawn_pull("peer-a");
  queue.run_all();
  EXPECT_TRUE(stored(b));
  EXPECT_EQ(peer->sinces(kPullMethod), (std::vector<std::uint64_t>{0, 20}));
  EXPECT_EQ(progress->get(kLuid, root.hash, "peer-a"), 30u);

  c->spawn_pull("peer-a");
  queue.run_all();
  EXPECT_EQ(pulled, (std::vector<bool>{true, true, false}));  // nothing new: false
}

TEST_F(Fixture, AnswerCutIntoPagesIsPulledWhole) {
  SyncItem root = genesis(1000, 1);
  std::vector<SyncItem> tree{root};
  for (std::uint64_t i = 0; i < 12; ++i) tree.push_back(child(root.hash, 1001 + i, 2 + i / 2, 300));
  roots = {root.hash};
  peer->trees[root.hash] = tree;
  peer->budget = 1200;  // a few items per page
  auto c = controller();
  c->peer_connected(kLuid, peer);
  queue.run_all();
  for (const SyncItem& item : tree) EXPECT_TRUE(stored(item));
  const std::vector<std::uint64_t> sinces = peer->sinces(kPullMethod);
  ASSERT_GT(sinces.size(), 2u);
  EXPECT_TRUE(std::is_sorted(sinces.begin(), sinces.end()));
  EXPECT_EQ(progress->get(kLuid, root.hash, "peer-a"), 7u);
  EXPECT_EQ(queue.run_all(), 0u);
}

// A hostile peer answers every request with the item it already sent,
// re-dated just past the mark asked, and says there is more: each run,
// discovery and every tree, ends by itself after the page that brought
// nothing new.
struct RedatingPeer final : SyncPeer {
  explicit RedatingPeer(SyncItem held) : item(std::move(held)) {}
  const std::string& peer_key() const override { return key; }
  const cbor::Bytes& ruid() const override { return id; }
  std::expected<cbor::Value, std::string> request(std::string_view op, cbor::Value args) override {
    ++requests;
    if (requests > 100) return std::unexpected(std::string("the test's bound"));
    const std::uint64_t since = args.as_array()[op == kDiscoverMethod ? 0 : 1].if_u64().value();
    SyncItem first = item;
    first.received_at = since + 1;
    SyncItem second = item;
    second.received_at = since + 2;
    const std::vector<SyncItem> two{first, second};
    return encode_sync_page(two, 1);  // the first only, and "more"
  }
  SyncItem item;
  std::string key = "hostile";
  cbor::Bytes id = Bytes(32, 0xee);
  int requests = 0;
};

TEST_F(Fixture, APeerThatRedatesWhatItSentCannotHoldARun) {
  SyncItem root = genesis(1000, 10);
  roots = {root.hash};
  auto hostile = std::make_shared<RedatingPeer>(root);
  auto c = controller();
  c->peer_connected(kLuid, hostile);
  EXPECT_EQ(queue.run_all(), 1u);
  // Two pages of discovery and two of the tree are taken in; reading ahead,
  // at most two more of each may have been asked for.
  EXPECT_GE(hostile->requests, 4);
  EXPECT_LE(hostile->requests, 8);
  EXPECT_TRUE(stored(root));
  EXPECT_EQ(pulled, std::vector<bool>{true});
}

TEST_F(Fixture, FailedGroupHoldsTheMarkAndIsFetchedAgain) {
  SyncItem root = genesis(1000, 5);
  SyncItem a = child(root.hash, 1001, 5);
  SyncItem bad = child(root.hash, 1002, 7);
  SyncItem later = child(root.hash, 1003, 9);
  SyncItem good = bad;
  bad.data.back() ^= 1;  // no longer matches its hash: dropped
  roots = {root.hash};
  peer->trees[root.hash] = {root, a, bad, later};
  peer->budget = 600;  // pages would go on past the failure: they must not
  auto c = controller();
  c->peer_connected(kLuid, peer);
  queue.run_all();
  EXPECT_EQ(progress->get(kLuid, root.hash, "peer-a"), 5u);
  EXPECT_FALSE(stored(bad));

  peer->trees[root.hash] = {root, a, good, later};
  const std::size_t first_run = peer->sinces(kPullMethod).size();
  c->spawn_pull("peer-a");
  queue.run_all();
  EXPECT_EQ(peer->sinces(kPullMethod).at(first_run), 5u);
  EXPECT_TRUE(stored(good) && stored(later));
  EXPECT_EQ(progress->get(kLuid, root.hash, "peer-a"), 9u);
}

// A tree shared with this identity after the peer's discovery mark passed
// its genesis (a member added to an old album): discovery brings only its
// later versions, edits of a tree this store does not hold. The run pulls
// that tree whole from the same peer, and the edits land with it.
TEST_F(Fixture, DiscoveredEditOfATreeNotHeldPullsThatTreeWhole) {
  SyncItem root = genesis(1000, 10);
  auto edit = source.edit(document_store::Filter().by_hash(root.hash),
                          *document_store::Update::from_cbor_map(cbor::Value(cbor::Map{
                              {"$set", cbor::Map{{"title", "shared now"}}}})),
                          kAuthor);
  ASSERT_TRUE(edit) << edit.error().message();
  SyncItem shared = DocumentStore::change_to_sync_item(**source_db->get_log(edit->hash));
  shared.received_at = 50;
  peer->discovered = {shared};
  peer->trees[root.hash] = {root, shared};
  auto c = controller();
  c->peer_connected(kLuid, peer);
  queue.run_all();
  EXPECT_TRUE(stored(root) && stored(shared));
  EXPECT_EQ(progress->get(kLuid, root.hash, "peer-a"), 50u);
  EXPECT_EQ(pulled, std::vector<bool>{true});

  // Held now: the next run's discovery takes the edit as known and pulls
  // no tree beyond the roots it is given.
  const std::size_t pulls = peer->sinces(kPullMethod).size();
  c->spawn_pull("peer-a");
  queue.run_all();
  EXPECT_EQ(peer->sinces(kPullMethod).size(), pulls);
}

TEST_F(Fixture, RequestsDuringARunCauseExactlyOneMoreRun) {
  auto c = controller();
  c->peer_connected(kLuid, peer);  // queued, running
  c->spawn_pull("peer-a");
  c->spawn_pull("peer-a");
  EXPECT_EQ(queue.run_all(), 1u);  // one task, two runs
  EXPECT_EQ(pulled.size(), 2u);
  c->spawn_pull("peer-a");
  EXPECT_EQ(queue.run_all(), 1u);
  EXPECT_EQ(pulled.size(), 3u);
  c->spawn_pull("nobody");
  EXPECT_EQ(queue.run_all(), 0u);
}

TEST_F(Fixture, DiscoveryMarkSurvivesReconnectButNotDisconnect) {
  SyncItem root = genesis(1000, 40);
  peer->discovered = {root};
  auto c = controller({"card", "workspacePublic"});
  c->peer_connected(kLuid, peer);
  queue.run_all();
  EXPECT_TRUE(stored(root));
  c->peer_connected(kLuid, peer);
  queue.run_all();
  c->peer_disconnected("peer-a");
  c->peer_connected(kLuid, peer);
  queue.run_all();
  EXPECT_EQ(peer->sinces(kDiscoverMethod), (std::vector<std::uint64_t>{0, 40, 0}));
  EXPECT_EQ(peer->requests.front().second,
            cbor::Value(cbor::Array{cbor::Value(std::uint64_t{0}),
                                    cbor::Map{{"types", cbor::Array{"card", "workspacePublic"}}}}));
}

TEST_F(Fixture, EmptyTypeListSendsTheMarkAlone) {
  auto c = controller();
  c->peer_connected(kLuid, peer);
  queue.run_all();
  EXPECT_EQ(peer->requests.front().second, cbor::Value(cbor::Array{cbor::Value(std::uint64_t{0})}));
}

TEST_F(Fixture, ErrorsSkipWhatTheySayAndTheRunStillEnds) {
  SyncItem r1 = genesis(1000, 1), r2 = genesis(1001, 2), r3 = genesis(1002, 3);
  roots = {r1.hash, r2.hash, r3.hash};
  for (const SyncItem& r : {r1, r2, r3}) peer->trees[r.hash] = {r};
  peer->discover_error = "rpc error 500: boom";
  peer->pull_errors[r2.hash] = "request timed out after 15s";
  auto c = controller();
  ::testing::internal::CaptureStderr();
  c->peer_connected(kLuid, peer);
  queue.run_all();
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("[sync] discover failed: rpc error 500: boom\n"), std::string::npos);
  EXPECT_NE(err.find("[sync] pull " + r2.hash.to_hex().substr(0, 12) + " failed: request timed out after 15s\n"),
            std::string::npos);
  EXPECT_TRUE(stored(r1));
  EXPECT_FALSE(stored(r3));  // the root loop ended at r2
  EXPECT_EQ(pulled, std::vector<bool>{true});
}

// An orderly shutdown cuts the requests of a running pull: the pull ends
// without reporting them, and no pull starts after it.
TEST_F(Fixture, APullCutByTheShutdownEndsWithoutAReportAndNoneStartsAfter) {
  SyncItem root = genesis(1000, 1);
  roots = {root.hash};
  peer->trees[root.hash] = {root};
  peer->discover_error = "disconnected from quon-core";
  peer->pull_errors[root.hash] = "disconnected from quon-core";
  auto c = controller();
  // The stop comes while the first request is out.
  peer->on_request = [weak = std::weak_ptr<SyncController>(c)](std::string_view) {
    if (auto controller = weak.lock()) controller->stop();
  };
  ::testing::internal::CaptureStderr();
  c->peer_connected(kLuid, peer);
  queue.run_all();
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  EXPECT_FALSE(stored(root));

  const std::size_t asked = peer->requests.size();
  c->spawn_pull("peer-a");
  c->peer_connected(kLuid, peer);
  EXPECT_EQ(queue.run_all(), 0u);
  EXPECT_EQ(peer->requests.size(), asked);
}

TEST_F(Fixture, StoppedTreeIsReportedAndClearedWhenItPullsCleanly) {
  SyncItem root = genesis(1000, 1);
  roots = {root.hash};
  peer->trees[root.hash] = {root};
  verifier->set_known_signers({});  // nobody's key is known
  auto c = controller();
  ::testing::internal::CaptureStderr();
  c->peer_connected(kLuid, peer);
  queue.run_all();
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("[sync] tree " + root.hash.to_hex().substr(0, 12) +
                     " stopped at peer-a: no pubkey for signer - of identity a1a1a1a1a1a1 \u2014 sync resumes "
                     "when that identity's updated cert reaches us\n"),
            std::string::npos)
      << err;
  ASSERT_EQ(c->stopped().size(), 1u);
  EXPECT_EQ(c->stopped()[0], (StopReport{kLuid, "peer-a", kAuthor, std::nullopt, root.hash}));
  EXPECT_EQ(progress->get(kLuid, root.hash, "peer-a"), 0u);

  c->spawn_pull("peer-a");  // the same stop again: no new notice
  queue.run_all();
  EXPECT_EQ(stop_lists.size(), 1u);

  verifier->set_known_signers({kAuthor});
  c->spawn_pull("peer-a");
  queue.run_all();
  EXPECT_TRUE(c->stopped().empty());
  ASSERT_EQ(stop_lists.size(), 2u);
  EXPECT_TRUE(stop_lists.back().empty());
  EXPECT_TRUE(stored(root));
}

// The core learnt the signer (the app host hears its "identity" signal):
// only the peers a stopped tree came from pull again, and the stopped tree
// is pulled even when it is no longer among the roots, so its stop clears.
TEST_F(Fixture, RetryStoppedPullsAgainFromThePeersWithStopsAndClearsThem) {
  SyncItem root = genesis(1000, 1);
  roots = {root.hash};
  peer->trees[root.hash] = {root};
  auto other = std::make_shared<ScriptedPeer>("peer-b");
  verifier->set_known_signers({});
  auto c = controller();
  ::testing::internal::CaptureStderr();
  c->peer_connected(kLuid, peer);
  c->peer_connected(kLuid, other);
  queue.run_all();
  ASSERT_EQ(c->stopped().size(), 1u);

  // Nothing learnt yet: the stop stays, told once.
  c->retry_stopped();
  EXPECT_EQ(queue.run_all(), 1u);
  EXPECT_EQ(peer->sinces(kDiscoverMethod).size(), 2u);
  EXPECT_EQ(other->sinces(kDiscoverMethod).size(), 1u);
  EXPECT_EQ(c->stopped().size(), 1u);
  EXPECT_EQ(stop_lists.size(), 1u);

  verifier->set_known_signers({kAuthor});
  roots = {};
  c->retry_stopped();
  queue.run_all();
  ::testing::internal::GetCapturedStderr();
  EXPECT_TRUE(stored(root));
  EXPECT_TRUE(c->stopped().empty());
  ASSERT_EQ(stop_lists.size(), 2u);
  EXPECT_TRUE(stop_lists.back().empty());
  EXPECT_EQ(other->sinces(kDiscoverMethod).size(), 1u);

  // With nothing stopped, a retry pulls from no one.
  c->retry_stopped();
  EXPECT_EQ(queue.run_all(), 0u);
}

// The timer behind the retries when no signal comes: every three minutes
// on its clock it asks the controller, whose stopped trees are then pulled;
// it ends when stopped, and on its own once the controller is gone.
TEST_F(Fixture, StoppedRetryAsksOnEveryTickUntilStopped) {
  SyncItem root = genesis(1000, 1);
  roots = {root.hash};
  peer->trees[root.hash] = {root};
  verifier->set_known_signers({});
  auto c = controller();
  ::testing::internal::CaptureStderr();
  c->peer_connected(kLuid, peer);
  queue.run_all();
  ASSERT_EQ(c->stopped().size(), 1u);

  auto clock = std::make_shared<testing::FakeClock>();
  auto retry = StoppedRetry::start(c, clock, kStoppedRetryEvery);
  ASSERT_TRUE(clock->wait_for_waits(1));
  EXPECT_EQ(clock->waits(), std::vector<double>{180.0});
  EXPECT_EQ(queue.run_all(), 0u) << "nothing before the first tick";

  verifier->set_known_signers({kAuthor});
  clock->release_one();
  ASSERT_TRUE(clock->wait_for_waits(2));  // the first tick has asked
  EXPECT_EQ(queue.run_all(), 1u);
  ::testing::internal::GetCapturedStderr();
  EXPECT_TRUE(c->stopped().empty());
  EXPECT_TRUE(stored(root));

  clock->release_one();
  ASSERT_TRUE(clock->wait_for_waits(3));
  EXPECT_EQ(queue.run_all(), 0u) << "a tick with nothing stopped pulls nothing";
  retry->stop();

  // A timer whose controller is gone ends at its next tick.
  auto own_clock = std::make_shared<testing::FakeClock>();
  auto orphan = StoppedRetry::start(controller(), own_clock, kStoppedRetryEvery);
  ASSERT_TRUE(own_clock->wait_for_waits(1));
  own_clock->release_one();
  orphan.reset();
}

TEST_F(Fixture, TriggerPullReachesOnlyPeersOfThatIdentity) {
  auto other = std::make_shared<ScriptedPeer>("peer-b");
  auto c = controller();
  c->peer_connected(kLuid, peer);
  c->peer_connected(Bytes(32, 0x22), other);
  queue.run_all();
  c->trigger_pull(kLuid);
  queue.run_all();
  EXPECT_EQ(peer->sinces(kDiscoverMethod).size(), 2u);
  EXPECT_EQ(other->sinces(kDiscoverMethod).size(), 1u);
}

// ---- Log forms ------------------------------------------------------------------------------

TEST(ShortPeerKey, Forms) {
  const std::string luid(64, 'a'), ruid(64, 'b'), rhid(64, 'c');
  const std::string rsid = "6f7374726f6c";  // "ostrol" in hex
  NameResolver resolver = [&](std::span<const std::uint8_t> uid) -> std::optional<std::string> {
    if (uid.size() == 32 && uid[0] == 0xbb) return "Bob";
    return std::nullopt;
  };
  EXPECT_EQ(short_peer_key_with("abc", nullptr), "abc");
  EXPECT_EQ(short_peer_key_with("0123456789", nullptr), "01234567");
  EXPECT_EQ(short_peer_key_with(luid + ">" + ruid + "@" + rhid + "/" + rsid + "/ostrel", &resolver),
            "aaaaaaaa>bbbbbbbb(Bob)@cccccccc/ostrol/ostrel");
  EXPECT_EQ(short_peer_key_with(luid + ">" + ruid + "@" + rhid + "/" + std::string(64, 'f') + "/ostrel", nullptr),
            "aaaaaaaa>bbbbbbbb@cccccccc/ffffffff/ostrel");
  EXPECT_EQ(short_peer_key_with("x/" + rsid, nullptr), "x/ostrol");
}

TEST(StopReportLine, NamesTheIdentityThroughTheResolver) {
  SyncConfig config;
  config.runtime = [](std::function<void()> task) { task(); };
  config.roots = [](const Bytes&) { return std::vector<Hash>{}; };
  config.name_resolver = [](std::span<const std::uint8_t>) -> std::optional<std::string> { return std::nullopt; };
  std::vector<StopReport> seen;
  config.on_report = [&](const StopReport& r) { seen.push_back(r); };
  auto c = SyncController::create(
      std::make_shared<DocumentStore>(std::make_shared<fakes::MemoryPersistence>()), std::move(config));
  ::testing::internal::CaptureStderr();
  c->report(StopReport{kLuid, "k", Bytes(32, 0xcd), Bytes{1, 2, 3, 4, 5, 6, 7}, Hash{}});
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("no pubkey for signer 010203040506 of identity cdcdcdcdcdcd(not a contact here)"),
            std::string::npos)
      << err;
  EXPECT_EQ(seen.size(), 1u);
}

TEST(MemoryProgress, KeysAreTheirOwn) {
  MemorySyncProgress p;
  const Hash root = Hash::of_bytes(Bytes{1});
  EXPECT_EQ(p.get(kLuid, root, "a:b"), 0u);
  p.set(kLuid, root, "a:b", 5);
  p.set(kLuid, root, "a:b", 6);
  p.flush();
  EXPECT_EQ(p.get(kLuid, root, "a:b"), 6u);
  EXPECT_EQ(p.get(kLuid, root, "a"), 0u);
  EXPECT_EQ(progress_key(Bytes{0xab}, root, "p:q"), "ab:" + root.to_hex() + ":p:q");
}

}  // namespace
}  // namespace sdk

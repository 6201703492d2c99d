// The transfer service's peer events and its notifier: the peer table and
// the requeue on a peer coming online, forum sync told, the web UI's
// signals, and the folding of "peer.notify" into "document.changed" on a
// clock the test moves.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include "backend/transfer/service.h"
#include "backend/transfer/tests/support.h"

namespace ostrel_backend::transfer {
namespace {

using namespace testing;

// Feeds peer events, sync changes and notifies to the service's functions and checks what comes
// out. The first two tests run on the test's own thread: a peer event goes through TransferState,
// a ForumLink and the bus, and the recorders keep the order in which it was told. The trail tests
// count sends while a thread of the trail sleeps on FakeClock. They wait for that sleeper before
// moving the clock, because a sleep's end is reckoned from the time at which it begins.
class RecordingForum final : public ForumLink {
 public:
  void peer_online(const sdk::Peer& peer, const std::shared_ptr<sdk::Rpc>&) override {
    events.push_back("online " + peer.url());
  }
  void peer_offline(const sdk::Peer& peer) override { events.push_back("offline " + peer.url()); }
  void register_peer_endpoint(sdk::Server&, const PeerLookup&) override {}
  std::vector<std::string> events;
};

TEST(PeerEvents, OnlineRequeuesAndTellsForumAndUiOfflineAlwaysTells) {
  auto bus = app_base::SignalBus::create();
  Signals signals(*bus);
  StoreFixture files;
  auto state = TransferState::create(bus, files.store);
  RecordingForum forum;
  const sdk::Peer peer = peer_named(4);
  const std::string hash(64, 'a');
  // Epoch 0 is that of a fresh state, so the mark parks the hash instead of queueing it again at
  // once.
  state->mark_unavailable(hash, TransferStatus::NoPeer, "waiting for a peer to come online", 0);

  auto first = sdk::Rpc::with_sender([](const Value&) -> sdk::RpcResult<void> { return {}; });
  auto second = sdk::Rpc::with_sender([](const Value&) -> sdk::RpcResult<void> { return {}; });
  ::testing::internal::CaptureStderr();
  on_peer_online(*state, forum, *bus, peer, first);
  on_peer_online(*state, forum, *bus, peer, second);
  // One line for two online events: the first empties the waiting hashes, so the second finds none
  // to requeue.
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "[transfer] requeueing 1 waiting download(s)\n");
  EXPECT_EQ(state->pop(0ms), hash);
  EXPECT_EQ(state->snapshot().at(hash).retry_count, 1u);
  ASSERT_EQ(state->online_peers().size(), 1u);
  EXPECT_EQ(state->online_peers()[0].client, second);
  EXPECT_EQ(state->peer_epoch(), 2u);

  // A peer never seen online still goes to forum sync and the web UI.
  const sdk::Peer stranger = peer_named(7);
  // The stranger goes first, so its offline event is seen[3] below and the known peer's is
  // seen[4].
  on_peer_offline(*state, forum, *bus, stranger);
  on_peer_offline(*state, forum, *bus, peer);
  EXPECT_TRUE(state->online_peers().empty());
  EXPECT_EQ(forum.events, (std::vector<std::string>{"online " + peer.url(), "online " + peer.url(),
                                                    "offline " + stranger.url(), "offline " + peer.url()}));
  const auto seen = signals.all();
  std::vector<std::string> names;
  for (const auto& s : seen) names.push_back(s.name);
  EXPECT_EQ(names, (std::vector<std::string>{"download.nopeer", "peer.online", "peer.online", "peer.offline",
                                             "peer.offline"}));
  EXPECT_EQ(seen[1].args, peer_value(peer, true));
  EXPECT_EQ(seen[4].args, peer_value(peer, false));
}

TEST(PeerEvents, ASyncChangeNotifiesPeersOnlyWhenSomethingChanged) {
  auto bus = app_base::SignalBus::create();
  Signals signals(*bus);
  std::vector<bool> hooked;
  // The hook hears both values, while the bus gets a signal for true alone.
  for (bool changed : {false, true}) on_sync_change(*bus, [&](bool c) { hooked.push_back(c); }, changed);
  EXPECT_EQ(hooked, (std::vector<bool>{false, true}));
  EXPECT_EQ(signals.names(), std::vector<std::string>{"peer.notify"});
  EXPECT_TRUE(signals.all()[0].args.empty());
}

class TrailTest : public ::testing::Test {
 protected:
  std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>();
  std::shared_ptr<std::atomic<int>> sent = std::make_shared<std::atomic<int>>(0);
  // The callback holds its own reference to the counter, so a send from the trail's thread doesn't
  // depend on the fixture's member. The counter is atomic because the test reads it meanwhile.
  std::shared_ptr<NotifyTrail> trail = NotifyTrail::create(clock, [sent = sent] { sent->fetch_add(1); });

};

TEST_F(TrailTest, ASingleNotifySendsOnceAndTheTrailEndsQuietly) {
  trail->notify_peers("peer.notify");
  EXPECT_EQ(sent->load(), 1);
  // Advancing before the thread sleeps would move its end time along with the clock, and the sleep
  // would not end.
  ASSERT_TRUE(clock->wait_sleepers(1));
  clock->advance(NotifyTrail::kQuiet);
  ASSERT_TRUE(clock->wait_sleepers(0));
  // The trail has ended: the next notify is sent at once again.
  EXPECT_EQ(sent->load(), 1);
  trail->notify_peers("peer.notify");
  EXPECT_EQ(sent->load(), 2);
  ASSERT_TRUE(clock->wait_sleepers(1));
  clock->advance(NotifyTrail::kQuiet);
  ASSERT_TRUE(clock->wait_sleepers(0));
}

TEST_F(TrailTest, ABurstIsFoldedIntoOneSendNowAndOne250MillisecondsLater) {
  // Ten steps of 10 ms make 100 ms, still within the quiet time, so one send is counted after the
  // loop.
  for (int i = 0; i < 10; ++i) {
    trail->notify_peers("peer.notify");
    clock->advance(10ms);
  }
  trail->notify_peers("document.changed");  // other signals never reach peers
  EXPECT_EQ(sent->load(), 1);
  ASSERT_TRUE(clock->wait_sleepers(1));
  // The sleep may have begun at any of the ten steps. A whole kQuiet from here ends it in each
  // case.
  clock->advance(NotifyTrail::kQuiet);
  // The trailing send, and a new trail that ends without sending.
  ASSERT_TRUE(app_base::testing::eventually([&] { return sent->load() == 2; }));
  // The send is awaited first because the old sleeper may still be counted just after advance().
  // Once the second send is seen, a sleeper must be the new one.
  ASSERT_TRUE(clock->wait_sleepers(1));
  clock->advance(NotifyTrail::kQuiet);
  ASSERT_TRUE(clock->wait_sleepers(0));
  EXPECT_EQ(sent->load(), 2);
}

TEST_F(TrailTest, NotifiesThatKeepComingAreSentEvery250Milliseconds) {
  trail->notify_peers("peer.notify");
  for (int round = 0; round < 3; ++round) {
    ASSERT_TRUE(clock->wait_sleepers(1));
    trail->notify_peers("peer.notify");  // within the quiet time: folded
    // In round 2, for example, the count is 3 before the clock moves and 4 after it.
    EXPECT_EQ(sent->load(), 1 + round);
    clock->advance(NotifyTrail::kQuiet);
    ASSERT_TRUE(app_base::testing::eventually([&] { return sent->load() == 2 + round; }));
  }
  ASSERT_TRUE(clock->wait_sleepers(1));
  clock->advance(NotifyTrail::kQuiet);
  ASSERT_TRUE(clock->wait_sleepers(0));
  EXPECT_EQ(sent->load(), 4);
}

}  // namespace
}  // namespace ostrel_backend::transfer

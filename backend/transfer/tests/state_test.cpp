// The transfer state: what enqueue, requeue, the worker's marks, retry and
// cancel do to an entry and the queue, the epoch re-check, and the exact
// maps of rows, peers and the failed and nopeer signals.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "backend/transfer/service.h"
#include "backend/transfer/state.h"
#include "backend/transfer/worker.h"
#include "backend/transfer/tests/support.h"

namespace ostrel_backend::transfer {
namespace {

using namespace testing;

const std::string kAbsent(64, 'a');

class StateTest : public ::testing::Test {
 protected:
  std::shared_ptr<app_base::SignalBus> bus = app_base::SignalBus::create();
  Signals signals{*bus};
  StoreFixture files;
  std::shared_ptr<TransferState> state = TransferState::create(bus, files.store);

  // Everything queued now, in order (the queue is emptied).
  std::vector<std::string> drain() {
    std::vector<std::string> out;
    while (auto hash = state->pop(0ms)) out.push_back(*hash);
    return out;
  }
  TransferEntry entry(const std::string& hash) { return state->snapshot().at(hash); }
  void set_status(const std::string& hash, TransferStatus status, std::uint32_t retries = 0) {
    state->update_entry(hash, [&](TransferEntry& e) {
      e.status = status;
      e.retry_count = retries;
    });
  }
};

TEST_F(StateTest, EnqueueFollowsTheTransitionTable) {
  struct Case {
    const char* name;
    bool held;
    std::optional<TransferStatus> before;
    TransferStatus after;
    std::uint32_t retries;  // after
    bool queued;
    std::int64_t priority;  // after
  };
  const Case cases[] = {
      {"absent, no entry", false, std::nullopt, TransferStatus::Queued, 0, true, 7},
      {"held, no entry", true, std::nullopt, TransferStatus::Completed, 0, false, 0},
      {"held, failed entry stays", true, TransferStatus::Failed, TransferStatus::Failed, 3, false, 0},
      {"absent, failed starts over", false, TransferStatus::Failed, TransferStatus::Queued, 0, true, 7},
      {"absent, nopeer starts over", false, TransferStatus::NoPeer, TransferStatus::Queued, 0, true, 7},
      {"absent, queued unchanged", false, TransferStatus::Queued, TransferStatus::Queued, 3, false, 0},
      {"absent, active unchanged", false, TransferStatus::Active, TransferStatus::Active, 3, false, 0},
      {"absent, completed unchanged", false, TransferStatus::Completed, TransferStatus::Completed, 3, false, 0},
  };
  std::uint8_t seed = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string hash = c.held ? files.put(pattern(100, ++seed)) : std::string(64, static_cast<char>('0' + ++seed));
    if (c.before) set_status(hash, *c.before, 3);
    state->enqueue(hash, 7);
    const TransferEntry e = entry(hash);
    EXPECT_EQ(e.status, c.after);
    EXPECT_EQ(e.retry_count, c.retries);
    EXPECT_EQ(e.priority, c.priority);
    if (!c.before && c.held) {
      EXPECT_EQ(e.progress, 1.0);
    }
    EXPECT_EQ(drain(), c.queued ? std::vector<std::string>{hash} : std::vector<std::string>{});
  }
  // The same absent hash twice is queued once.
  state->enqueue(kAbsent, 0);
  state->enqueue(kAbsent, 0);
  EXPECT_EQ(drain(), std::vector<std::string>{kAbsent});
}

TEST_F(StateTest, RequeueWaitingQueuesAgainAllButActiveAndCompleted) {
  struct Case {
    TransferStatus parked;  // status when the requeue runs
    bool queued;
    std::uint32_t retries;
  };
  const Case cases[] = {{TransferStatus::Failed, true, 1},
                        {TransferStatus::NoPeer, true, 1},
                        {TransferStatus::Queued, true, 1},
                        {TransferStatus::Active, false, 0},
                        {TransferStatus::Completed, false, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(status_text(c.parked)));
    const std::string hash(64, 'b');
    state = TransferState::create(bus, files.store);
    state->update_entry(hash, [](TransferEntry& e) {
      e.progress = 0.5;
      e.bytes_transferred = 10;
    });
    state->mark_unavailable(hash, TransferStatus::Failed, "all peers failed", state->peer_epoch());
    set_status(hash, c.parked);
    ::testing::internal::CaptureStderr();
    state->requeue_waiting();
    const std::string log = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(log, "[transfer] requeueing 1 waiting download(s)\n");
    const TransferEntry e = entry(hash);
    EXPECT_EQ(drain(), c.queued ? std::vector<std::string>{hash} : std::vector<std::string>{});
    EXPECT_EQ(e.retry_count, c.retries);
    EXPECT_EQ(e.status, c.queued ? TransferStatus::Queued : c.parked);
    if (c.queued) {
      EXPECT_FALSE(e.error.has_value());
    }
    EXPECT_EQ(e.progress, 0.5);
    EXPECT_EQ(e.bytes_transferred, 10);
    // `waiting` was emptied: a second requeue does nothing and says nothing.
    ::testing::internal::CaptureStderr();
    state->requeue_waiting();
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    EXPECT_TRUE(drain().empty());
  }
}

TEST_F(StateTest, MarkUnavailableSignalsParksOnceAndRequeuesWhenAPeerCameOnlineMeanwhile) {
  // A hash without an entry gets one; the map has no totalBytes then.
  state->mark_unavailable(kAbsent, TransferStatus::NoPeer, "waiting for a peer to come online", 0);
  state->mark_unavailable(kAbsent, TransferStatus::Failed, "all peers failed", 0);
  ASSERT_EQ(signals.names(), (std::vector<std::string>{"download.nopeer", "download.failed"}));
  EXPECT_EQ(signals.all()[0].args, (Array{Map{{"hash", kAbsent},
                                              {"status", "nopeer"},
                                              {"progress", 0.0},
                                              {"retryCount", 0},
                                              {"bytesTransferred", 0},
                                              {"errorReason", "waiting for a peer to come online"}}}));
  EXPECT_EQ(entry(kAbsent).error, "all peers failed");
  // Parked once although marked twice.
  state->requeue_waiting();
  EXPECT_EQ(drain(), std::vector<std::string>{kAbsent});

  // With totalBytes, the key sits before errorReason.
  const std::string other(64, 'c');
  state->update_entry(other, [](TransferEntry& e) { e.total_bytes = 99; });
  state->mark_unavailable(other, TransferStatus::Failed, "x", state->peer_epoch());
  EXPECT_EQ(signals.all().back().args, (Array{Map{{"hash", other},
                                                  {"status", "failed"},
                                                  {"progress", 0.0},
                                                  {"retryCount", 0},
                                                  {"bytesTransferred", 0},
                                                  {"totalBytes", 99},
                                                  {"errorReason", "x"}}}));
  EXPECT_TRUE(drain().empty());

  // A peer came online after the worker read the epoch: its requeue ran
  // before the hash was parked, so the mark requeues at once.
  const std::uint64_t epoch = state->peer_epoch();
  state->peer_online(peer_named(5), nullptr);
  state->requeue_waiting();
  ::testing::internal::CaptureStderr();
  state->mark_unavailable(kAbsent, TransferStatus::NoPeer, "no online peer has this file", epoch);
  (void)::testing::internal::GetCapturedStderr();
  EXPECT_EQ(drain(), (std::vector<std::string>{other, kAbsent}));
  EXPECT_EQ(entry(kAbsent).status, TransferStatus::Queued);
}

TEST_F(StateTest, RowsAndPeerMapsKeepTheirKeyOrder) {
  TransferEntry e;
  e.priority = -2;
  e.retry_count = 4;
  EXPECT_EQ(transfer_row("h", e).second, Value(Map{{"hash", "h"},
                                                   {"status", "queued"},
                                                   {"progress", 0.0},
                                                   {"priority", -2},
                                                   {"retryCount", 4},
                                                   {"bytesTransferred", 0},
                                                   {"totalBytes", Value()}}));
  e.total_bytes = 5;
  e.status = TransferStatus::NoPeer;
  EXPECT_EQ(*transfer_row("h", e).second.find("totalBytes"), Value(5));
  EXPECT_EQ(*transfer_row("h", e).second.find("status"), Value("nopeer"));

  const sdk::Peer p = peer_named(9);
  EXPECT_EQ(peer_value(p, true), (Array{Map{{"luid", Value(p.luid)},
                                            {"ruid", Value(p.ruid)},
                                            {"rhid", Value(p.rhid)},
                                            {"rsid", Value(p.rsid)},
                                            {"protocol", "ostrel"},
                                            {"online", true}}}));
  EXPECT_TRUE(state->snapshot().empty());
}

TEST_F(StateTest, PeersAreKeyedByUrlAndEachOnlineEventCounts) {
  const sdk::Peer p = peer_named(1);
  auto first = sdk::Rpc::with_sender([](const Value&) -> sdk::RpcResult<void> { return {}; });
  auto second = sdk::Rpc::with_sender([](const Value&) -> sdk::RpcResult<void> { return {}; });
  state->peer_online(p, first);
  state->peer_online(p, second);
  ASSERT_EQ(state->online_peers().size(), 1u);
  EXPECT_EQ(state->online_peers()[0].client, second);
  EXPECT_EQ(state->peer_epoch(), 2u);
  state->peer_offline(peer_named(2));
  EXPECT_EQ(state->online_peers().size(), 1u);
  state->peer_offline(p);
  EXPECT_TRUE(state->online_peers().empty());
}

TEST_F(StateTest, RetryAndCancelOfEachKindOfEntry) {
  const std::string failed(64, 'd');
  state->mark_unavailable(failed, TransferStatus::Failed, "all peers failed", state->peer_epoch());
  state->retry(failed);
  EXPECT_EQ(entry(failed).status, TransferStatus::Queued);
  EXPECT_EQ(entry(failed).retry_count, 1u);
  EXPECT_FALSE(entry(failed).error.has_value());
  // Out of `waiting` too: a peer coming online does not queue it twice.
  state->requeue_waiting();
  EXPECT_EQ(drain(), std::vector<std::string>{failed});

  // No entry: as transfer.add; a completed entry stays.
  state->retry(kAbsent);
  EXPECT_EQ(drain(), std::vector<std::string>{kAbsent});
  EXPECT_EQ(entry(kAbsent).retry_count, 0u);
  const std::string held = files.put(pattern(10));
  state->enqueue(held, 0);
  state->retry(held);
  state->cancel(held);
  EXPECT_EQ(entry(held).status, TransferStatus::Completed);
  EXPECT_TRUE(drain().empty());
  EXPECT_TRUE(signals.named("download.failed").size() == 1);  // the first mark only

  // Cancel takes a queued hash out of the queue, a parked one out of
  // `waiting`; each ends failed "cancelled" with one signal.
  state->enqueue(kAbsent, 0);  // queued: unchanged, still one entry
  const std::string parked(64, 'e');
  state->mark_unavailable(parked, TransferStatus::NoPeer, "waiting for a peer to come online", state->peer_epoch());
  state->enqueue(std::string(64, 'f'), 0);
  state->retry(kAbsent);  // queued: unchanged
  state->cancel(parked);
  state->cancel(std::string(64, 'f'));
  EXPECT_EQ(entry(parked).status, TransferStatus::Failed);
  EXPECT_EQ(entry(parked).error, "cancelled");
  EXPECT_EQ(entry(std::string(64, 'f')).error, "cancelled");
  const auto failures = signals.named("download.failed");
  ASSERT_EQ(failures.size(), 3u);
  EXPECT_EQ(*failures[1].args[0].find("errorReason"), Value("cancelled"));
  state->requeue_waiting();
  EXPECT_TRUE(drain().empty());
  // A hash nobody ever queued: nothing to cancel.
  state->cancel(std::string(64, '9'));
  EXPECT_EQ(signals.named("download.failed").size(), 3u);
  EXPECT_FALSE(state->snapshot().contains(std::string(64, '9')));
}

// The download asked for again while no peer is online: the worker may
// take it the moment it is queued, find no peer and park it again before
// retry has returned. It must still be waiting, so that the peer coming
// online queues it.
TEST_F(StateTest, ARetryTheWorkerGivesUpOnAtOnceStillWaitsForAPeer) {
  ::testing::internal::CaptureStderr();
  state->enqueue(kAbsent, 0);
  ASSERT_EQ(state->pop(0ms), kAbsent);
  download_hash(*state, kAbsent, WorkerTimes{});
  ASSERT_EQ(entry(kAbsent).status, TransferStatus::NoPeer);

  int taken = 0;
  state->on_retry_queued([&](const std::string& hash) {
    ++taken;
    ASSERT_EQ(state->pop(0ms), hash);
    download_hash(*state, hash, WorkerTimes{});
  });
  state->retry(kAbsent);
  EXPECT_EQ(taken, 1);
  EXPECT_EQ(entry(kAbsent).status, TransferStatus::NoPeer);
  EXPECT_EQ(entry(kAbsent).retry_count, 1u);
  EXPECT_EQ(signals.named("download.nopeer").size(), 2u);

  auto forum = idle_forum_link();
  on_peer_online(*state, *forum, *bus, peer_named(1), nullptr);
  (void)::testing::internal::GetCapturedStderr();
  EXPECT_EQ(drain(), std::vector<std::string>{kAbsent});
  EXPECT_EQ(entry(kAbsent).status, TransferStatus::Queued);
  EXPECT_EQ(entry(kAbsent).retry_count, 2u);
}

}  // namespace
}  // namespace ostrel_backend::transfer

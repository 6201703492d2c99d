// The web UI's transfer methods: their argument tables, what they queue,
// the held-by rows for offline, answering and silent peers, and identical
// held-by questions answered together.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "backend/transfer/methods.h"
#include "backend/transfer/serve.h"
#include "backend/transfer/tests/support.h"

namespace ostrel_backend::transfer {
namespace {

using namespace testing;

// Drives the transfer methods through an in-process server and compares both their answers and the
// state they leave behind. A request goes from `send` into the server, replies come back through
// `sender` into `frames`, and `answer` picks out the one carrying the request's id. `SetUp` has to
// run before a request is sent, since it registers the methods, opens the session and makes the
// sender. The tests share one `TransferState` and one fake clock with the methods, so they can pop
// queued hashes, put a peer online or move time forward directly.
class MethodsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    register_transfer_endpoints(*server, state, nullptr, clock);
    session = server->open();
    sender = std::make_shared<const sdk::ReplySender>([this](const Value& frame) -> sdk::RpcResult<void> {
      std::lock_guard lock(mutex);
      frames.push_back(frame);
      cv.notify_all();
      return {};
    });
  }

  void send(std::uint64_t id, std::string_view op, Value args) {
    server->parse_with_bulk(Value(Map{{"op", op}, {"args", std::move(args)}, {"id", id}}), sender, nullptr, session);
  }
  // The answer to request `id`, waiting for it.
  Value answer(std::uint64_t id) {
    // `found` points into `frames`, which the sender may grow and so reallocate; the lock is
    // therefore held from the end of the wait until the value has been copied out.
    std::unique_lock lock(mutex);
    const Value* found = nullptr;
    cv.wait_for(lock, kDeadline, [&] {
      for (const Value& frame : frames) {
        for (const char* key : {"ack", "err"}) {
          if (const Value* v = frame.find(key); v != nullptr && *v == Value(id)) found = &frame;
        }
      }
      return found != nullptr;
    });
    // A missing reply becomes a text value, so the caller's comparison fails with something
    // readable. An error reply is flattened to its code and message, such as "400 expected
    // [hash]".
    if (found == nullptr) return Value("no answer");
    if (found->find("err")) {
      const Value& data = *found->find("data");
      return Value(std::to_string(static_cast<long long>(data.find("code")->as_integer())) + " " +
                   data.find("msg")->as_text());
    }
    return *found->find("data");
  }
  // Ids are never reused within a test: `frames` keeps old replies, and a repeated id could match
  // one of them.
  Value call(std::string_view op, Value args) {
    const std::uint64_t id = ++last_id;
    send(id, op, std::move(args));
    return answer(id);
  }
  // Pops without waiting until the queue is empty, so a second call returns only what was queued
  // since the first.
  std::vector<std::string> drain() {
    std::vector<std::string> out;
    while (auto hash = state->pop(0ms)) out.push_back(*hash);
    return out;
  }

  std::shared_ptr<app_base::SignalBus> bus = app_base::SignalBus::create();
  StoreFixture files;
  // Declared after `bus` and `files` because its initializer uses both, and members are
  // initialized in declaration order.
  std::shared_ptr<TransferState> state = TransferState::create(bus, files.store);
  std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>();
  std::shared_ptr<sdk::Server> server = sdk::Server::create();
  std::uint64_t session = 0;
  std::uint64_t last_id = 0;
  std::shared_ptr<const sdk::ReplySender> sender;
  std::mutex mutex;
  std::condition_variable cv;
  std::vector<Value> frames;
};

TEST_F(MethodsTest, TransferAddArguments) {
  const std::string h(64, 'a');
  const std::string g(64, 'b');
  struct Case {
    const char* name;
    Value args;
    Value answer;
    std::vector<std::string> queued;
    std::int64_t priority;
  };
  // In the list case the 32 bytes of 0xbb come out as the hex text `g`, so bytes and text lead to
  // the same form of hash. One bad entry refuses the whole list: `h` is valid beside the 7, yet
  // nothing is queued.
  const Case cases[] = {
      {"one hash", Value(Array{h}), Value(true), {h}, 0},
      {"a list", Value(Array{Array{h, Value(cb::Bytes(32, 0xbb))}}), Value(true), {h, g}, 0},
      {"a priority", Value(Array{h, 5}), Value(true), {h}, 5},
      {"a negative priority", Value(Array{h, -3}), Value(true), {h}, -3},
      {"a priority as text is 0", Value(Array{h, "5"}), Value(true), {h}, 0},
      {"an empty list", Value(Array{Array{}}), Value(true), {}, 0},
      {"a number in the list", Value(Array{Array{h, 7}}), Value("400 hash entries must be bytes|hex"), {}, 0},
      {"no arguments", Value(Array{}), Value("400 expected [hash|hashes, priority?]"), {}, 0},
      {"a number", Value(Array{7}), Value("400 expected [hash|hashes, priority?]"), {}, 0},
      {"not an array", Value(Map{}), Value("400 args must be array"), {}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // State and server are replaced before `SetUp` runs again, as it registers the methods on
    // whichever pair the fixture holds. Without a new state, `h` would carry over from one case to
    // the next.
    state = TransferState::create(bus, files.store);
    server = sdk::Server::create();
    SetUp();
    EXPECT_EQ(call("transfer.add", c.args), c.answer);
    EXPECT_EQ(drain(), c.queued);
    // The entry is still in the snapshot after its hash was popped, so the priority can be read
    // after the drain.
    for (const std::string& hash : c.queued) EXPECT_EQ(state->snapshot().at(hash).priority, c.priority);
  }
}

TEST_F(MethodsTest, ListsOfTransfersAndPeersAndTheSingleHashMethods) {
  EXPECT_EQ(call("transfer.list", Value()), Value(Map{}));
  EXPECT_EQ(call("peers.online", Value()), Value(Array{}));
  // The fixture registers the methods with a null pointer as third argument, and this is the
  // answer that follows from it.
  EXPECT_EQ(call("peer.self", Value()), Value("503 no kernel"));

  const std::string h(64, 'a');
  EXPECT_EQ(call("transfer.add", Value(Array{h, 2})), Value(true));
  // The expected row is built from a default entry with only the priority changed, so it holds
  // only while nothing has popped or altered the transfer.
  TransferEntry e;
  e.priority = 2;
  EXPECT_EQ(call("transfer.list", Value()), Value(Map{{h, transfer_row(h, e).second}}));
  state->peer_online(peer_named(3), nullptr);
  EXPECT_EQ(call("peers.online", Value(Array{1, 2})), Value(Array{peer_value(peer_named(3), true)[0]}));

  for (const char* method : {"transfer.retry", "transfer.cancel"}) {
    SCOPED_TRACE(method);
    EXPECT_EQ(call(method, Value("x")), Value("400 args must be array"));
    EXPECT_EQ(call(method, Value(Array{})), Value("400 expected [hash]"));
    EXPECT_EQ(call(method, Value(Array{5})), Value("400 expected [hash]"));
  }
  // The hash added above was never popped, so the empty drain below shows that cancelling also
  // keeps it from being handed out.
  EXPECT_EQ(call("transfer.cancel", Value(Array{h})), Value(true));
  EXPECT_EQ(state->snapshot().at(h).error, "cancelled");
  EXPECT_TRUE(drain().empty());
  // The hash is given as bytes this time, yet it is queued and counted under the same hex key.
  EXPECT_EQ(call("transfer.retry", Value(Array{Value(common::hex_decode(h).value())})), Value(true));
  EXPECT_EQ(drain(), std::vector<std::string>{h});
  EXPECT_EQ(state->snapshot().at(h).retry_count, 1u);
}

TEST_F(MethodsTest, HeldByRowsForOfflineAnsweringAndSilentPeers) {
  EXPECT_EQ(call("files.heldBy", Value("x")), Value("400 args must be array"));
  EXPECT_EQ(call("files.heldBy", Value(Array{Array{"h"}})), Value("400 expected [hashes, peers]"));
  EXPECT_EQ(call("files.heldBy", Value(Array{Array{"h"}, "p"})), Value("400 expected [hashes, peers]"));

  // A peer that serves its store, one that never answers, one offline.
  StoreFixture remote;
  const std::string held = remote.put(pattern(8));
  auto peer_server = sdk::Server::create();
  MemoryLink link(peer_server);
  register_file_peer_methods(*peer_server, ServeContext{.store = remote.store,
                                                        .bus = bus,
                                                        .lookup = [](std::uint64_t) { return peer_named(1); },
                                                        .clock = clock,
                                                        .may_fetch = anyone()});
  // Records the requests it receives but answers none, so a question to it ends only when the
  // clock is advanced.
  auto silent = ScriptedPeer::create(nullptr);
  const sdk::Peer serving = peer_named(10);
  const sdk::Peer quiet = peer_named(11);
  const sdk::Peer away = peer_named(12);
  state->peer_online(serving, link.rpc);
  state->peer_online(quiet, silent->rpc);
  auto ids = [](const sdk::Peer& p) {
    return Map{{"uid", Value(p.ruid)}, {"hid", Value(p.rhid)}, {"sid", Value(p.rsid)}};
  };
  auto row = [&](const sdk::Peer& p, bool online) {
    Map m = ids(p);
    m.emplace_back("online", online);
    return m;
  };
  Map without_sid = ids(away);
  // Drops "sid", which `ids` puts last.
  without_sid.pop_back();

  // Entries that are not a full set of three ids, here a map without "sid" and a number, get no
  // row and do not fail the call.
  EXPECT_EQ(call("files.heldBy", Value(Array{Array{"x"}, Array{ids(away), without_sid, 5}})),
            Value(Array{row(away, false)}));

  Map answered = row(serving, true);
  // Only a peer that answered has "held" in its row, and it lists just the hashes it has: the
  // second hash asked for below is missing from it. Silent and offline peers get the row without
  // that key.
  answered.emplace_back("held", Array{held});
  const std::uint64_t id = ++last_id;
  send(id, "files.heldBy",
       Value(Array{Array{held, Value(cb::Bytes(32, 1))}, Array{ids(serving), ids(quiet), ids(away)}}));
  // The clock may move only once the question has reached the silent peer and is waiting on the
  // clock; advanced earlier, the two seconds could pass before that wait began.
  ASSERT_TRUE(silent->wait_requests(1));
  const int since = clock->waits();
  ASSERT_TRUE(clock->wait_waits(since));
  // Identical questions asked meanwhile wait together; another waits alone.
  const Value same(Array{Array{"ab"}, Array{ids(quiet)}});
  send(id + 1, "files.heldBy", same);
  send(id + 2, "files.heldBy", same);
  send(id + 3, "files.heldBy", Value(Array{Array{"ab"}, Array{ids(away)}}));
  // These ids were chosen by hand, so the counter is moved past them for later calls.
  last_id = id + 3;
  clock->advance(2s);
  EXPECT_EQ(answer(id), Value(Array{answered, row(quiet, true), row(away, false)}));
  // The second request goes out for the questions sent meanwhile, and its wait needs an advance of
  // its own.
  ASSERT_TRUE(silent->wait_requests(2));
  const int again = clock->waits();
  ASSERT_TRUE(clock->wait_waits(again));
  clock->advance(2s);
  EXPECT_EQ(answer(id + 1), Value(Array{row(quiet, true)}));
  EXPECT_EQ(answer(id + 2), Value(Array{row(quiet, true)}));
  EXPECT_EQ(answer(id + 3), Value(Array{row(away, false)}));
  // Three questions named the quiet peer, but it was asked twice: once for the first, and once for
  // the identical pair, whose two ids were each answered.
  EXPECT_EQ(silent->requests.size(), 2u);
}

}  // namespace
}  // namespace ostrel_backend::transfer

// The app RPC server: which frames each incoming frame yields, the life of
// a request in its session, signal pushes and bulk streams.
#include <gtest/gtest.h>

#include <map>
#include <thread>

#include "sdk/rpc_server.h"
#include "sdk/tests/test_util.h"

namespace sdk::testing {
namespace {

using Strings = std::vector<std::string>;

// A reply sender that records the diagnostic form of what it is given.
struct Recorder {
  // The sender's lambda holds its own shares of these pointers, so frames can still be recorded
  // through a copy of `sender` that outlives the Recorder. Both must be declared before `sender`,
  // because members are initialised in declaration order and its lambda copies them.
  std::shared_ptr<Strings> frames = std::make_shared<Strings>();
  std::shared_ptr<std::mutex> mutex = std::make_shared<std::mutex>();
  std::shared_ptr<const ReplySender> sender = std::make_shared<const ReplySender>(
      [frames = frames, mutex = mutex](const cb::Value& f) -> RpcResult<void> {
        // Answers may come from several threads at once, as in
        // RacingTerminalAnswersSendExactlyOnce.
        std::lock_guard lock(*mutex);
        frames->push_back(diag(f));
        return {};
      });
  // Empties the record as it returns it, so an expectation covers just the frames sent since the
  // previous take().
  Strings take() {
    std::lock_guard lock(*mutex);
    return std::exchange(*frames, {});
  }
};

// Gives a test one server with an open session and two methods that stand for the two ways a
// request can go: "m" is answered inside its handler, while "hold" stays open until the test acts
// on its handle.
class ServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    session = server->open();
    server->register_method("m", [this](cb::Value args, Reply r) {
      calls.push_back(diag(args));
      r.send("ok");
    });
    // Handles are stored in order of arrival, so held[0] belongs to the first "hold" request
    // whatever its id or session.
    server->register_method("hold", [this](cb::Value, Reply r) { held.push_back(std::move(r)); });
  }

  // An `in` of 0 stands for the fixture's own session, which works because session numbers start
  // at 1. No bulk sink is passed, so streams started through here run inline.
  void feed(const cb::Value& frame, std::uint64_t in = 0) {
    server->parse_with_bulk(frame, out.sender, nullptr, in == 0 ? session : in);
  }

  std::shared_ptr<Server> server = Server::create();
  std::uint64_t session = 0;
  Recorder out;
  Strings calls;
  std::vector<Reply> held;
};

// One incoming frame and what must follow from it. An empty `sent` means the frame is dropped
// without a reply.
struct Dispatch {
  const char* name;
  cb::Value frame;
  Strings sent;
  Strings calls;  // arguments "m" was called with
};

// Test names show the case's name, not its bytes.
void PrintTo(const Dispatch& c, std::ostream* os) { *os << c.name; }

// Takes the parameter through WithParamInterface because ServerTest already derives from
// ::testing::Test; TestWithParam would bring in a second Test base.
class ServerDispatch : public ServerTest, public ::testing::WithParamInterface<Dispatch> {};

TEST_P(ServerDispatch, Yields) {
  feed(GetParam().frame);
  EXPECT_EQ(out.take(), GetParam().sent);
  EXPECT_EQ(calls, GetParam().calls);
}

// The top of the unsigned 64-bit range shows that an id is echoed unchanged, neither narrowed nor
// turned negative.
const cb::Value kMaxId = cb::Value(std::uint64_t{UINT64_MAX});

// An error reply needs a usable id to go to: a missing, negative or text id silences the frame,
// and "m" is not even called. With a usable id, an unknown method gives code 300 and a missing or
// non-text op gives code 400. An `end` counts only if it is itself a valid id; then the frame is a
// cancel even when nothing is open under it, and its op is ignored.
INSTANTIATE_TEST_SUITE_P(
    Frames, ServerDispatch,
    ::testing::Values(
        Dispatch{"UnknownMethod", cb::Map{{"op", "x"}, {"id", 5}},
                 {R"({"err": 5, "data": {"code": 300, "msg": "No method found: x"}})"}, {}},
        Dispatch{"NoId", cb::Map{{"op", "m"}}, {}, {}},
        Dispatch{"NegativeId", cb::Map{{"op", "m"}, {"id", -1}}, {}, {}},
        Dispatch{"TextId", cb::Map{{"op", "m"}, {"id", "5"}}, {}, {}},
        Dispatch{"NoOp", cb::Map{{"id", 5}}, {R"({"err": 5, "data": {"code": 400, "msg": "Invalid message format"}})"},
                 {}},
        Dispatch{"OpNotText", cb::Map{{"op", 7}, {"id", 5}},
                 {R"({"err": 5, "data": {"code": 400, "msg": "Invalid message format"}})"}, {}},
        Dispatch{"NeitherOpNorId", cb::Map{{"args", cb::Array{}}}, {}, {}},
        Dispatch{"NotAMap", cb::Array{"op", "m"}, {}, {}},
        Dispatch{"EmptyMap", cb::Map{}, {}, {}},
        Dispatch{"ArgsTakenAsTheyAre", cb::Map{{"op", "m"}, {"id", 5}, {"args", 3}}, {R"({"ack": 5, "data": "ok"})"},
                 {"3"}},
        Dispatch{"MissingArgsAreEmpty", cb::Map{{"op", "m"}, {"id", 5}}, {R"({"ack": 5, "data": "ok"})"}, {"[]"}},
        Dispatch{"EndThatIsNoIdIsPassedOver", cb::Map{{"end", "x"}, {"op", "m"}, {"id", 6}},
                 {R"({"ack": 6, "data": "ok"})"}, {"[]"}},
        Dispatch{"EndOfNothingOpenSendsNothing", cb::Map{{"end", 5}, {"op", "m"}, {"id", 6}}, {}, {}},
        Dispatch{"LargestId", cb::Map{{"op", "m"}, {"id", kMaxId}},
                 {R"({"ack": 18446744073709551615, "data": "ok"})"}, {"[]"}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ServerTest, EndCancelsAnOpenRequestWithFin) {
  feed(cb::Map{{"op", "hold"}, {"id", 5}});
  ASSERT_EQ(held.size(), 1u);
  EXPECT_TRUE(held[0].is_open());
  // A valid end makes the frame a cancel: m is not called.
  feed(cb::Map{{"end", 5}, {"op", "m"}, {"id", 6}});
  EXPECT_EQ(out.take(), (Strings{R"({"fin": 5})"}));
  EXPECT_TRUE(calls.empty());
  EXPECT_FALSE(held[0].is_open());
  // The first end already removed request 5, so a repeated one finds nothing open and brings no
  // second fin.
  feed(cb::Map{{"end", 5}});
  EXPECT_TRUE(out.take().empty());
  // A cancel does not answer the handle: its own answer still goes out.
  held[0].send("after");
  EXPECT_EQ(out.take(), (Strings{R"({"ack": 5, "data": "after"})"}));
}

TEST_F(ServerTest, AnUnansweredRequestStaysOpenForEmit) {
  // The handler lets its Reply go on return without a terminal answer. That alone does not end the
  // request, which is why the emit below still reaches id 3.
  server->register_method("signals", [](cb::Value, Reply r) { r.emit(cb::Array{"ok"}); });
  feed(cb::Map{{"op", "signals"}, {"id", 3}});
  // Signals are addressed by method name: "signals" reaches the request that method opened, while
  // "other" has no open request and yields no frame.
  server->emit("signals", cb::Array{"document.changed", 1});
  server->emit("other", cb::Array{"nobody"});
  feed(cb::Map{{"end", 3}});
  server->emit("signals", cb::Array{"after"});
  EXPECT_EQ(out.take(), (Strings{R"({"sig": 3, "data": ["ok"]})", R"({"sig": 3, "data": ["document.changed", 1]})",
                                 R"({"fin": 3})"}));
}

TEST_F(ServerTest, EmitReachesEverySessionUntilItCloses) {
  std::uint64_t second = server->open();
  Recorder other;
  feed(cb::Map{{"op", "hold"}, {"id", 1}});
  // The same id 1 is open in both sessions at once. Ids are scoped to a session, so neither
  // request replaces the other.
  server->parse_with_bulk(cb::Map{{"op", "hold"}, {"id", 1}}, other.sender, nullptr, second);
  server->emit("hold", "x");
  EXPECT_EQ(out.take(), (Strings{R"({"sig": 1, "data": "x"})"}));
  EXPECT_EQ(other.take(), (Strings{R"({"sig": 1, "data": "x"})"}));

  server->close(second);
  EXPECT_TRUE(other.take().empty());  // nothing is sent at the close
  EXPECT_FALSE(held[1].is_open());
  server->emit("hold", "y");
  EXPECT_EQ(out.take(), (Strings{R"({"sig": 1, "data": "y"})"}));
  EXPECT_TRUE(other.take().empty());
  // An answer through a forgotten handle still reaches its sender.
  held[1].send("late");
  EXPECT_EQ(other.take(), (Strings{R"({"ack": 1, "data": "late"})"}));
}

TEST_F(ServerTest, SessionsCountUpAndClosedOnesDropRequests) {
  EXPECT_EQ(session, 1u);
  std::uint64_t second = server->open();
  EXPECT_EQ(second, 2u);
  server->close(second);
  // Closing a session twice is harmless, and the next open() still gives 3: the number of a closed
  // session is not handed out again.
  server->close(second);
  EXPECT_EQ(server->open(), 3u);
  feed(cb::Map{{"op", "m"}, {"id", 1}}, second);
  EXPECT_TRUE(out.take().empty());
  EXPECT_TRUE(calls.empty());
}

TEST_F(ServerTest, ATerminalAnswerIsSentOnce) {
  feed(cb::Map{{"op", "hold"}, {"id", 9}});
  // The first terminal answer wins. The send and the close after it leave no frame, not even a
  // fin.
  held[0].error_msg(500, "boom");
  held[0].send("again");
  held[0].close();
  EXPECT_EQ(out.take(), (Strings{R"({"err": 9, "data": {"code": 500, "msg": "boom"}})"}));
  EXPECT_FALSE(held[0].is_open());
}

TEST_F(ServerTest, ReRegisteringReplacesTheHandlerForLaterRequests) {
  feed(cb::Map{{"op", "m"}, {"id", 1}});
  server->register_method("m", [](cb::Value, Reply r) { r.send("new"); });
  feed(cb::Map{{"op", "m"}, {"id", 2}});
  EXPECT_EQ(out.take(), (Strings{R"({"ack": 1, "data": "ok"})", R"({"ack": 2, "data": "new"})"}));
}

TEST_F(ServerTest, ARepeatedIdReplacesTheOpenRequest) {
  Recorder first, second;
  // Both requests use id 4 in one session but have different senders, so the recorder that gets
  // the signal shows which request is still open.
  server->parse_with_bulk(cb::Map{{"op", "hold"}, {"id", 4}}, first.sender, nullptr, session);
  server->parse_with_bulk(cb::Map{{"op", "hold"}, {"id", 4}}, second.sender, nullptr, session);
  server->emit("hold", 1);
  EXPECT_TRUE(first.take().empty());
  EXPECT_EQ(second.take(), (Strings{R"({"sig": 4, "data": 1})"}));
}

// A peer that sends a request under the id of one still open ends that
// one whole: its method's state goes with its end callbacks, its handle
// no longer counts as open nor retires the new request, and its method's
// signals no longer reach the id.
TEST_F(ServerTest, AReusedIdRetiresTheOpenRequestWhole) {
  // A subscription that keeps what it needs until its request ends.
  auto watching = std::make_shared<std::map<std::uint64_t, Reply>>();
  std::uint64_t next = 0;
  server->register_method("watch", [&, watching](cb::Value, Reply r) {
    // A key of its own for each request, since they share id 1: an end callback then erases its
    // own entry and not that of a later subscription.
    const std::uint64_t key = next++;
    r.emit("watching");
    // Must be registered before `r` is moved into the map on the next line.
    r.on_end([watching, key] { watching->erase(key); });
    watching->emplace(key, std::move(r));
  });
  // Each round opens a subscription and then reuses its id for "m". If the replaced request's end
  // callbacks did not run, the map would hold 1000 entries afterwards.
  for (int run = 0; run < 1000; ++run) {
    feed(cb::Map{{"op", "watch"}, {"id", 1}});
    feed(cb::Map{{"op", "m"}, {"id", 1}});
  }
  EXPECT_TRUE(watching->empty()) << watching->size() << " subscriptions outlived their requests";
  // Discards the 2000 frames of the loop, one sig and one ack per round, so that the final
  // expectation starts from an empty record.
  out.take();

  // Replaced by a request that stays open: only that one's method reaches
  // the id now, and the old handle's answer leaves it open.
  feed(cb::Map{{"op", "watch"}, {"id", 1}});
  ASSERT_EQ(watching->size(), 1u);
  // Moved out of the map because replacing the request erases its entry, and the old handle is
  // still needed to try it after that.
  Reply old = std::move(watching->begin()->second);
  feed(cb::Map{{"op", "hold"}, {"id", 1}});
  EXPECT_TRUE(watching->empty());
  EXPECT_FALSE(old.is_open());
  ASSERT_EQ(held.size(), 1u);
  EXPECT_TRUE(held[0].is_open());
  server->emit("watch", "for the old one");
  server->emit("hold", "for the new one");
  bool ended = false;
  old.on_end([&] { ended = true; });
  EXPECT_TRUE(ended) << "an end callback of a replaced request runs at once";
  // The old handle can still send its one answer, and the frame carries id 1, but it must not
  // close the "hold" request that now owns the id. The end below therefore still finds that
  // request open and brings the fin.
  old.send("late");
  EXPECT_TRUE(held[0].is_open());
  feed(cb::Map{{"end", 1}});
  EXPECT_FALSE(held[0].is_open());
  EXPECT_EQ(out.take(), (Strings{R"({"sig": 1, "data": "watching"})", R"({"sig": 1, "data": "for the new one"})",
                                 R"({"ack": 1, "data": "late"})", R"({"fin": 1})"}));
}

TEST_F(ServerTest, AHandlerMayRegisterAnswerAndEmitFromInside) {
  // The handler calls back into the server that is running it, so a non-recursive lock held by the
  // server across the handler call would deadlock here. The signal to "nested" arrives before the
  // answer, which shows that a request already counts as open while its handler runs.
  server->register_method("nested", [this](cb::Value, Reply r) {
    server->register_method("made", [](cb::Value, Reply inner) { inner.send(1); });
    server->emit("nested", "self");
    r.send("done");
  });
  feed(cb::Map{{"op", "nested"}, {"id", 1}});
  feed(cb::Map{{"op", "made"}, {"id", 2}});
  EXPECT_EQ(out.take(), (Strings{R"({"sig": 1, "data": "self"})", R"({"ack": 1, "data": "done"})",
                                 R"({"ack": 2, "data": 1})"}));
}

// A source of n numbered items.
BulkSource counting(int n) {
  // The position lives on the heap, so copies of the source share it and the lambda needs no
  // mutable state. counting(2) gives 0, then 1, then nullopt from there on.
  auto next = std::make_shared<int>(0);
  return [next, n]() -> std::optional<cb::Value> {
    if (*next >= n) return std::nullopt;
    return cb::Value((*next)++);
  };
}

TEST_F(ServerTest, InlineBulkStreamEmitsThenCloses) {
  // Without a sink the whole stream runs inside feed(), and the source's nullopt turns into the
  // closing fin.
  server->register_method("bulk", [](cb::Value, Reply r) { r.stream_bulk(counting(2)); });
  feed(cb::Map{{"op", "bulk"}, {"id", 7}});
  EXPECT_EQ(out.take(), (Strings{R"({"sig": 7, "data": 0})", R"({"sig": 7, "data": 1})", R"({"fin": 7})"}));
}

TEST_F(ServerTest, InlineBulkStreamStopsAtACancelWithASecondFin) {
  server->register_method("bulk", [this](cb::Value, Reply r) {
    auto n = std::make_shared<int>(0);
    // This source never returns nullopt, so only the cancel can stop the stream. The first call
    // gives 0. The second feeds the end, whose fin goes out at once, and then returns 1, which is
    // still sent before the stream stops with its own fin.
    r.stream_bulk([this, n]() -> std::optional<cb::Value> {
      if (*n == 1) feed(cb::Map{{"end", 7}});  // the caller cancels mid-stream
      return cb::Value((*n)++);
    });
  });
  feed(cb::Map{{"op", "bulk"}, {"id", 7}});
  EXPECT_EQ(out.take(), (Strings{R"({"sig": 7, "data": 0})", R"({"fin": 7})", R"({"sig": 7, "data": 1})",
                                 R"({"fin": 7})"}));
}

TEST_F(ServerTest, BulkSinkTakesTheStreamOver) {
  std::vector<BulkStream> taken;
  // With a sink the server sends nothing itself: the stream is moved to the sink, and whoever
  // holds it pulls the frames and delivers them.
  auto sink = std::make_shared<const BulkSink>([&](BulkStream s) { taken.push_back(std::move(s)); });
  server->register_method("bulk", [](cb::Value, Reply r) { r.stream_bulk(counting(2)); });
  server->parse_with_bulk(cb::Map{{"op", "bulk"}, {"id", 8}}, out.sender, sink, session);
  EXPECT_TRUE(out.take().empty());
  ASSERT_EQ(taken.size(), 1u);
  EXPECT_TRUE(taken[0].reply().is_open());
  EXPECT_EQ(diag(*taken[0].next_frame()), R"({"sig": 8, "data": 0})");
  EXPECT_EQ(diag(*taken[0].next_frame()), R"({"sig": 8, "data": 1})");
  // Running out of items does not close the request. The holder has to call close() on the reply,
  // and that sends the fin.
  EXPECT_FALSE(taken[0].next_frame().has_value());
  taken[0].reply().close();
  EXPECT_EQ(out.take(), (Strings{R"({"fin": 8})"}));
}

TEST_F(ServerTest, RacingTerminalAnswersSendExactlyOnce) {
  feed(cb::Map{{"op", "hold"}, {"id", 1}});
  // The reference stays valid because no further "hold" request is fed, so the vector does not
  // grow while the threads run.
  Reply& r = held[0];
  std::thread a([&] { r.send("a"); });
  std::thread b([&] { r.error_msg(1, "b"); });
  a.join();
  b.join();
  // Either the ack or the err may win, so only the number of frames is checked.
  EXPECT_EQ(out.take().size(), 1u);
}

}  // namespace
}  // namespace sdk::testing

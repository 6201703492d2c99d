// The RPC client against the app server in memory: every outcome of a call
// and a subscription with the exact frames, the error texts, and the frame
// bytes on the app-to-core stream.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <future>
#include <optional>
#include <thread>

#include "sdk/rpc.h"
#include "sdk/rpc_server.h"
#include "sdk/tests/test_util.h"

namespace sdk::testing {
namespace {

using namespace std::chrono_literals;
using Strings = std::vector<std::string>;

// ---- Calls -----------------------------------------------------------------

TEST(RpcCall, AckCarriesDataAndTheFramesAreExact) {
  Wire wire;
  wire.server->register_method("echo", [](cb::Value args, Reply r) { r.send(args.as_array().at(0)); });
  auto got = wire.rpc->call("echo", cb::Array{1});
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_EQ(diag(*got), "1");
  // {"op": "echo", "args": [1], "id": 1} and {"ack": 1, "data": 1}.
  EXPECT_EQ(wire.bytes(), (Strings{"> a3626f7064656368" "6f64617267738101626964" "01",
                                   "< a26361636b016464617461" "01"}));
}

TEST(RpcCall, IdsCountUpAcrossCallsAndSubscriptions) {
  Wire wire;
  wire.server->register_method("m", [](cb::Value, Reply r) { r.send(cb::Value()); });
  wire.server->register_method("s", [](cb::Value, Reply r) { r.emit("ok"); });
  ASSERT_TRUE(wire.rpc->call("m", cb::Array{}));
  auto sub = wire.rpc->subscribe("s", cb::Array{});
  ASSERT_TRUE(sub);
  ASSERT_TRUE(wire.rpc->call("m", cb::Array{}));
  auto frames = wire.frames();
  EXPECT_EQ(frames[0], R"(> {"op": "m", "args": [], "id": 1})");
  EXPECT_EQ(frames[2], R"(> {"op": "s", "args": [], "id": 2})");
  EXPECT_EQ(frames[4], R"(> {"op": "m", "args": [], "id": 3})");
}

struct Outcome {
  const char* name;
  std::function<void(Reply&)> answer;
  const char* reply_frame;  // what the server sent
  const char* result;       // the call's value, or its error text
};

// Test names show the case's name, not its bytes.
void PrintTo(const Outcome& c, std::ostream* os) { *os << c.name; }

class RpcCallOutcome : public ::testing::TestWithParam<Outcome> {};

TEST_P(RpcCallOutcome, MapsTheReply) {
  Wire wire;
  auto answer = GetParam().answer;
  wire.server->register_method("m", [answer](cb::Value, Reply r) { answer(r); });
  auto got = wire.rpc->call("m", cb::Array{});
  EXPECT_EQ(got ? diag(*got) : got.error().message(), GetParam().result);
  ASSERT_GE(wire.frames().size(), 2u);
  EXPECT_EQ(wire.frames()[1], std::string("< ") + GetParam().reply_frame);
}

INSTANTIATE_TEST_SUITE_P(
    Replies, RpcCallOutcome,
    ::testing::Values(
        Outcome{"AckWithData", [](Reply& r) { r.send(cb::Map{{"a", 1}}); }, R"({"ack": 1, "data": {"a": 1}})",
                R"({"a": 1})"},
        Outcome{"ErrWithCodeAndMsg", [](Reply& r) { r.error_msg(404, "no such thing"); },
                R"({"err": 1, "data": {"code": 404, "msg": "no such thing"}})", "rpc error 404: no such thing"},
        Outcome{"ErrWithoutCodeOrMsg", [](Reply& r) { r.error(cb::Map{}); }, R"({"err": 1, "data": {}})",
                "rpc error 0: (no message)"},
        Outcome{"ErrWithMistypedCodeAndMsg", [](Reply& r) { r.error(cb::Map{{"code", "7"}, {"msg", 7}}); },
                R"({"err": 1, "data": {"code": "7", "msg": 7}})", "rpc error 0: (no message)"},
        Outcome{"SigOnOneShot", [](Reply& r) { r.emit("item"); }, R"({"sig": 1, "data": "item"})",
                "decode: unexpected sig frame on one-shot request"},
        Outcome{"FinOnOneShot", [](Reply& r) { r.close(); }, R"({"fin": 1})", "disconnected from quon-core"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(RpcCall, AckWithoutDataIsNull) {
  // The app server always writes "data"; a frame without it comes by hand.
  std::promise<void> sent;
  auto rpc = Rpc::with_sender([&](const cb::Value&) -> RpcResult<void> {
    sent.set_value();
    return {};
  });
  auto call = std::async(std::launch::async, [&] { return rpc->call("m", cb::Array{}); });
  sent.get_future().wait();
  rpc->handle_frame(cb::Map{{"ack", 1}});
  auto got = call.get();
  ASSERT_TRUE(got);
  EXPECT_TRUE(got->is_null());
}

TEST(RpcCall, ALateReplyAfterAFailureIsDropped) {
  Wire wire;
  wire.server->register_method("m", [](cb::Value, Reply r) {
    r.emit("early");
    r.send("late");  // finds no pending entry any more
  });
  auto got = wire.rpc->call("m", cb::Array{});
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "decode: unexpected sig frame on one-shot request");
  EXPECT_EQ(wire.frames().back(), R"(< {"ack": 1, "data": "late"})");
  // The Rpc goes on as before.
  wire.server->register_method("n", [](cb::Value, Reply r) { r.send(2); });
  EXPECT_EQ(diag(*wire.rpc->call("n", cb::Array{})), "2");
}

TEST(RpcCall, TimesOutFifteenSecondsAfterTheSend) {
  auto clock = std::make_shared<FakeClock>();
  Wire wire(clock);
  std::optional<Reply> held;
  wire.server->register_method("slow", [&](cb::Value, Reply r) { held.emplace(std::move(r)); });

  // 14 seconds on, the call still waits: an answer then still arrives.
  auto first = std::async(std::launch::async, [&] { return wire.rpc->call("slow", cb::Array{}); });
  ASSERT_TRUE(clock->wait_for_wait_calls(1));
  clock->advance(14s);
  held->send("in time");
  auto got = first.get();
  ASSERT_TRUE(got);
  EXPECT_EQ(diag(*got), R"("in time")");

  // At 15 seconds it gives up; the late ack is dropped.
  int calls = clock->wait_calls();
  auto second = std::async(std::launch::async, [&] { return wire.rpc->call("slow", cb::Array{}); });
  ASSERT_TRUE(clock->wait_for_wait_calls(calls + 1));
  clock->advance(15s);
  auto timed_out = second.get();
  ASSERT_FALSE(timed_out);
  EXPECT_EQ(timed_out.error().kind(), RpcError::Kind::Timeout);
  EXPECT_EQ(timed_out.error().message(), "request timed out after 15s");
  held->send("too late");
  EXPECT_EQ(wire.frames().back(), R"(< {"ack": 2, "data": "too late"})");
  // No cancel was sent for the call that timed out.
  for (const auto& f : wire.frames()) EXPECT_EQ(f.find("end"), std::string::npos) << f;
}

// A patient call waits span after span while the other side still answers,
// and no longer than the spans allowed.
struct PatientCase {
  const char* name;
  bool peer_answers;   // what each ask of `still_there` finds
  int silent_spans;    // 15-second spans that pass before the answer is sent
  bool answer;         // whether the answer is sent at all
  const char* result;  // the call's value, or its error text
  int asks;            // how often `still_there` was asked
};

void PrintTo(const PatientCase& c, std::ostream* os) { *os << c.name; }

class RpcPatientCall : public ::testing::TestWithParam<PatientCase> {};

TEST_P(RpcPatientCall, FollowsThePeer) {
  const PatientCase& c = GetParam();
  auto clock = std::make_shared<FakeClock>();
  Wire wire(clock);
  std::optional<Reply> held;
  wire.server->register_method("slow", [&](cb::Value, Reply r) { held.emplace(std::move(r)); });
  std::mutex mutex;
  std::condition_variable asked;
  int asks = 0;
  int calls_at_ask = 0;  // the clock's waits entered when the peer was last asked
  auto call = std::async(std::launch::async, [&] {
    return wire.rpc->call_patient("slow", cb::Array{}, [&] {
      std::lock_guard lock(mutex);
      ++asks;
      calls_at_ask = clock->wait_calls();
      asked.notify_all();
      return c.peer_answers;
    }, 3);
  });
  // Until the call waits in span k (counted from 0), with its deadline set.
  auto in_span = [&](int k) {
    int calls = 0;
    if (k > 0) {
      std::unique_lock lock(mutex);
      if (!asked.wait_for(lock, 120s, [&] { return asks >= k; })) return false;
      calls = calls_at_ask;
    }
    return clock->wait_for_wait_calls(calls + 1);
  };
  for (int span = 0; span < c.silent_spans; ++span) {
    ASSERT_TRUE(in_span(span));
    clock->advance(15s);
  }
  if (c.answer) {
    ASSERT_TRUE(in_span(c.silent_spans));
    held->send("late");
  }
  auto got = call.get();
  EXPECT_EQ(got ? diag(*got) : got.error().message(), c.result);
  std::lock_guard lock(mutex);
  EXPECT_EQ(asks, c.asks);
}

INSTANTIATE_TEST_SUITE_P(
    Spans, RpcPatientCall,
    ::testing::Values(PatientCase{"AnsweredInTheThirdSpanOfAPeerThatAnswers", true, 2, true, R"("late")", 2},
                      PatientCase{"APeerThatAnswersNothingTimesOutAfterOneSpan", false, 1, false,
                                  "request timed out after 15s", 1},
                      PatientCase{"NoMoreSpansThanAllowed", true, 3, false, "request timed out after 15s", 2}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(RpcCall, APatientCallTakesAnAnswerThatCameWhileThePeerWasAsked) {
  auto clock = std::make_shared<FakeClock>();
  Wire wire(clock);
  std::optional<Reply> held;
  wire.server->register_method("slow", [&](cb::Value, Reply r) { held.emplace(std::move(r)); });
  auto call = std::async(std::launch::async, [&] {
    return wire.rpc->call_patient("slow", cb::Array{}, [&] {
      held->send("meanwhile");
      return false;
    }, 3);
  });
  ASSERT_TRUE(clock->wait_for_wait_calls(1));
  clock->advance(15s);
  auto got = call.get();
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(diag(*got), R"("meanwhile")");
}

TEST(RpcCall, AFailedSendIsReturnedAndForgotten) {
  auto rpc = Rpc::with_sender([](const cb::Value&) -> RpcResult<void> { return std::unexpected(RpcError::io("gone")); });
  auto got = rpc->call("m", cb::Array{});
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "io: gone");
  auto sub = rpc->subscribe("s", cb::Array{});
  ASSERT_FALSE(sub);
  EXPECT_EQ(sub.error().message(), "io: gone");
}

// With a window as wide as the calls every request is out before the first
// reply is awaited; answers in the order asked whatever order the replies
// come in; a failed send at its place.
TEST(RpcCall, ManyInFlightAnsweredInOrder) {
  std::shared_ptr<Rpc> rpc;
  std::promise<void> all_sent;
  int sends = 0;
  rpc = Rpc::with_sender([&](const cb::Value&) -> RpcResult<void> {
    if (++sends == 2) return std::unexpected(RpcError::io("gone"));
    if (sends == 3) all_sent.set_value();
    return {};
  });
  std::thread server([&] {
    all_sent.get_future().wait();
    rpc->handle_frame(cb::Map{{"ack", 3}, {"data", "third"}});
    rpc->handle_frame(cb::Map{{"ack", 1}, {"data", "first"}});
  });
  std::vector<std::pair<std::string, cb::Value>> calls;
  for (const char* op : {"a", "b", "c"}) calls.emplace_back(op, cb::Array{});
  const std::size_t all = calls.size();
  auto answers = rpc->call_window(std::move(calls), all);
  server.join();
  ASSERT_EQ(answers.size(), 3u);
  ASSERT_TRUE(answers[0]);
  EXPECT_EQ(diag(*answers[0]), "\"first\"");
  ASSERT_FALSE(answers[1]);
  EXPECT_EQ(answers[1].error().message(), "io: gone");
  ASSERT_TRUE(answers[2]);
  EXPECT_EQ(diag(*answers[2]), "\"third\"");
}

// ---- Failing and closing every request -------------------------------------

// An Rpc whose sender only records, so that the test answers by hand.
struct Manual {
  std::mutex mutex;
  std::condition_variable cv;
  Strings sent;
  std::shared_ptr<Rpc> rpc = Rpc::with_sender([this](const cb::Value& f) -> RpcResult<void> {
    std::lock_guard lock(mutex);
    sent.push_back(diag(f));
    cv.notify_all();
    return {};
  });
  void wait_sent(std::size_t n) {
    std::unique_lock lock(mutex);
    ASSERT_TRUE(cv.wait_for(lock, 10s, [&] { return sent.size() >= n; }));
  }
};

TEST(RpcPending, FailPendingNoConnectionFailsCallsAndEndsSubscriptions) {
  Manual m;
  auto sub = m.rpc->subscribe("signals", cb::Array{});
  ASSERT_TRUE(sub);
  auto call = std::async(std::launch::async, [&] { return m.rpc->call("m", cb::Array{}); });
  m.wait_sent(2);
  ::testing::internal::CaptureStderr();
  m.rpc->fail_pending_no_connection();
  auto got = call.get();
  EXPECT_FALSE(sub->next().has_value());
  std::string log = ::testing::internal::GetCapturedStderr();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().kind(), RpcError::Kind::Remote);
  EXPECT_EQ(got.error().code(), 311);
  EXPECT_EQ(got.error().message(), "rpc error 311: No connection.");
  EXPECT_TRUE(got.error().is_no_connection());
  EXPECT_TRUE(is_no_connection_message(got.error().message()));
  // The peer's going is said where it is known: the subscription it ends
  // says nothing of it.
  EXPECT_EQ(log, "");
  EXPECT_FALSE(sub->next().has_value());

  // Ended by any other error, a subscription says why.
  auto other = m.rpc->subscribe("signals", cb::Array{});
  ASSERT_TRUE(other);
  m.wait_sent(3);
  ::testing::internal::CaptureStderr();
  m.rpc->handle_frame(cb::Value(cb::Map{{"err", other->id()}, {"data", cb::Map{{"code", 500}, {"msg", "kaput"}}}}));
  EXPECT_FALSE(other->next().has_value());
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "[rpc] subscription id=" + std::to_string(other->id()) + " ended with error: rpc error 500: kaput\n");
  EXPECT_FALSE(RpcError::remote(311, "Invalid payload.").is_no_connection());
  EXPECT_FALSE(RpcError::remote(500, "No connection.").is_no_connection());
}

TEST(RpcPending, ShutdownDisconnectsEveryRequestAndTheRpcGoesOn) {
  Manual m;
  auto sub = m.rpc->subscribe("signals", cb::Array{});
  auto call = std::async(std::launch::async, [&] { return m.rpc->call("m", cb::Array{}); });
  m.wait_sent(2);
  m.rpc->shutdown();
  auto got = call.get();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "disconnected from quon-core");
  EXPECT_FALSE(sub->next().has_value());

  auto again = std::async(std::launch::async, [&] { return m.rpc->call("m", cb::Array{}); });
  m.wait_sent(3);
  m.rpc->handle_frame(cb::Map{{"ack", 3}, {"data", "fine"}});
  EXPECT_EQ(diag(*again.get()), R"("fine")");
  EXPECT_EQ(m.sent[2], R"({"op": "m", "args": [], "id": 3})");
}

TEST(RpcCall, AWindowSendsTheNextRequestOnlyAsTheOldestIsAnswered) {
  Manual m;
  auto answers = std::async(std::launch::async, [&] {
    std::vector<std::pair<std::string, cb::Value>> calls;
    for (const char* op : {"a", "b", "c", "d"}) calls.emplace_back(op, cb::Array{});
    return m.rpc->call_window(std::move(calls), 2);
  });
  m.wait_sent(2);
  // A later answer frees no place while the oldest is open.
  m.rpc->handle_frame(cb::Map{{"ack", 2}, {"data", "b"}});
  {
    std::lock_guard lock(m.mutex);
    EXPECT_EQ(m.sent.size(), 2u);
  }
  m.rpc->handle_frame(cb::Map{{"ack", 1}, {"data", "a"}});
  m.wait_sent(4);
  m.rpc->handle_frame(cb::Map{{"err", 4}, {"data", cb::Map{{"code", 500}, {"msg", "no"}}}});
  m.rpc->handle_frame(cb::Map{{"ack", 3}, {"data", "c"}});
  auto got = answers.get();
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(diag(*got[0]), R"("a")");
  EXPECT_EQ(diag(*got[1]), R"("b")");
  EXPECT_EQ(diag(*got[2]), R"("c")");
  ASSERT_FALSE(got[3]);
  EXPECT_EQ(got[3].error().code(), 500);
  EXPECT_EQ(m.sent[2], R"({"op": "c", "args": [], "id": 3})");
  EXPECT_EQ(m.sent[3], R"({"op": "d", "args": [], "id": 4})");
}

// A consumer waiting on several channels hears of each send and of the
// last sender's going, after the item can be taken.
// Calls made only as they go out: one is asked for whenever the window has
// room, the answers are taken in order, and once the taker says stop
// nothing more is asked for or sent; the call still open then is forgotten,
// so its late answer reaches nobody and the next call gets its own.
TEST(RpcCall, AWindowOfCallsMadeAsTheyGoStopsWhereTheTakerSays) {
  Manual m;
  std::atomic<int> asked = 0;
  Strings taken;
  auto done = std::async(std::launch::async, [&] {
    m.rpc->call_window(
        [&]() -> std::optional<std::pair<std::string, cb::Value>> {
          const int n = asked++;
          if (n == 5) return std::nullopt;
          return std::pair(std::string(1, static_cast<char>('a' + n)), cb::Value(cb::Array{}));
        },
        [&](RpcResult<cb::Value> answer) {
          taken.push_back(answer ? diag(*answer) : answer.error().message());
          return answer.has_value();
        },
        2);
  });
  m.wait_sent(2);
  EXPECT_EQ(asked.load(), 2);
  m.rpc->handle_frame(cb::Map{{"ack", 1}, {"data", "a"}});
  m.wait_sent(3);
  m.rpc->handle_frame(cb::Map{{"err", 2}, {"data", cb::Map{{"code", 500}, {"msg", "no"}}}});
  done.get();
  EXPECT_EQ(taken, (Strings{R"("a")", "rpc error 500: no"}));
  EXPECT_EQ(asked.load(), 3);
  EXPECT_EQ(m.sent, (Strings{R"({"op": "a", "args": [], "id": 1})", R"({"op": "b", "args": [], "id": 2})",
                             R"({"op": "c", "args": [], "id": 3})"}));

  m.rpc->handle_frame(cb::Map{{"ack", 3}, {"data", "late"}});
  auto again = std::async(std::launch::async, [&] { return m.rpc->call("d", cb::Array{}); });
  m.wait_sent(4);
  m.rpc->handle_frame(cb::Map{{"ack", 4}, {"data", "fine"}});
  EXPECT_EQ(diag(*again.get()), R"("fine")");
}

TEST(Channel, TheChangeHookRunsAfterEverySendAndTheClose) {
  auto [tx, rx] = make_channel<int>();
  std::vector<std::optional<int>> seen;
  rx.notify_on_change([&rx = rx, &seen] { seen.push_back(rx.try_recv()); });
  ASSERT_TRUE(tx.send(7));
  tx.reset();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0], 7);
  EXPECT_EQ(seen[1], std::nullopt);
}

TEST(RpcPending, HandleFrameTakesTheFirstUsableReplyKey) {
  Manual m;
  auto sub = m.rpc->subscribe("s", cb::Array{});
  ASSERT_TRUE(sub);
  // Dropped without effect: not a map, no reply key, an id nobody waits for.
  m.rpc->handle_frame(cb::Value("ack"));
  m.rpc->handle_frame(cb::Map{{"data", 1}});
  m.rpc->handle_frame(cb::Map{{"sig", 99}, {"data", 1}});
  m.rpc->handle_frame(cb::Map{{"sig", 1}, {"data", "one"}});
  // An ack that is text is passed over, so the fin ends the stream.
  m.rpc->handle_frame(cb::Map{{"ack", "1"}, {"fin", 1}});
  EXPECT_EQ(diag(*sub->next()), R"("one")");
  EXPECT_FALSE(sub->next().has_value());

  // ack and err for one id: handled as the ack.
  auto call = std::async(std::launch::async, [&] { return m.rpc->call("m", cb::Array{}); });
  m.wait_sent(2);
  m.rpc->handle_frame(cb::Map{{"err", 2}, {"ack", 2}, {"data", 5}});
  auto got = call.get();
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(diag(*got), "5");
}

// ---- Subscriptions ---------------------------------------------------------

TEST(RpcSubscription, StreamsItemsUntilFin) {
  Wire wire;
  std::optional<Reply> held;
  wire.server->register_method("feed", [&](cb::Value, Reply r) {
    r.emit("a");
    held.emplace(std::move(r));
  });
  auto sub = wire.rpc->subscribe("feed", cb::Array{});
  ASSERT_TRUE(sub);
  held->emit("b");
  held->close();
  EXPECT_EQ(diag(*sub->next()), R"("a")");
  EXPECT_EQ(diag(*sub->next()), R"("b")");
  EXPECT_FALSE(sub->next().has_value());
  EXPECT_FALSE(sub->next().has_value());
}

TEST(RpcSubscription, AnAckEndsTheStreamAndItsDataIsLost) {
  Wire wire;
  wire.server->register_method("feed", [](cb::Value, Reply r) { r.send("final"); });
  auto sub = wire.rpc->subscribe("feed", cb::Array{});
  ASSERT_TRUE(sub);
  EXPECT_FALSE(sub->next().has_value());
}

TEST(RpcSubscription, DroppingItSendsEndAndTheServersFinIsDropped) {
  Wire wire;
  wire.server->register_method("signals", [](cb::Value, Reply r) { r.emit(cb::Array{"ok"}); });
  {
    auto sub = wire.rpc->subscribe("signals", cb::Array{});
    ASSERT_TRUE(sub);
    EXPECT_EQ(diag(*sub->next()), R"(["ok"])");
    wire.server->emit("signals", cb::Array{"identity"});
    EXPECT_EQ(diag(*sub->next()), R"(["identity"])");
  }
  EXPECT_EQ(wire.frames(), (Strings{R"(> {"op": "signals", "args": [], "id": 1})",
                                    R"(< {"sig": 1, "data": ["ok"]})",
                                    R"(< {"sig": 1, "data": ["identity"]})",
                                    R"(> {"end": 1})",
                                    R"(< {"fin": 1})"}));
  EXPECT_EQ(wire.bytes()[3], "> a163656e6401");
  EXPECT_EQ(wire.bytes()[4], "< a16366696e01");
  // The cancelled request is no longer reached.
  wire.server->emit("signals", cb::Array{"later"});
  EXPECT_EQ(wire.frames().size(), 5u);
}

TEST(RpcSubscription, EndIsSentEvenWhenTheStreamIsOver) {
  Wire wire;
  wire.server->register_method("once", [](cb::Value, Reply r) { r.close(); });
  {
    auto sub = wire.rpc->subscribe("once", cb::Array{});
    ASSERT_TRUE(sub);
    EXPECT_FALSE(sub->next().has_value());
  }
  // The server no longer holds the request, so it answers nothing.
  EXPECT_EQ(wire.frames(), (Strings{R"(> {"op": "once", "args": [], "id": 1})", R"(< {"fin": 1})",
                                    R"(> {"end": 1})"}));
}

// ---- Errors and frames -----------------------------------------------------

TEST(RpcErrorText, EveryKind) {
  struct Case {
    RpcError error;
    const char* text;
  };
  const Case cases[] = {
      {RpcError::io("failed to fill whole buffer"), "io: failed to fill whole buffer"},
      {RpcError::cbor_encode("x"), "cbor encode: x"},
      {RpcError::cbor_decode("unexpected end"), "cbor decode: unexpected end"},
      {RpcError::bad_version(0x21), "unexpected frame version 0x21"},
      {RpcError::bad_version(0x0a), "unexpected frame version 0x0a"},
      {RpcError::oversized_frame(4194305), "frame too large (4194305 bytes)"},
      {RpcError::remote(-3, "m"), "rpc error -3: m"},
      {RpcError::no_data(), "rpc returned no data"},
      {RpcError::decode("missing field `uid`"), "decode: missing field `uid`"},
      {RpcError::timeout(15s), "request timed out after 15s"},
      {RpcError::disconnected(), "disconnected from quon-core"},
      {RpcError::handshake("status missing"), "handshake with quon-core failed: status missing"},
      {RpcError::denied("denied"), "quon-core refused this app: denied"},
      {RpcError::core_key_changed("0a0b0c0d", "01020304"),
       "quon-core's host key changed (pinned 0a0b0c0d\u2026, now 01020304\u2026); if Quon was reset or replaced "
       "on purpose, forget the pinned core and reconnect"},
      {RpcError::credential("no credential (connect options not resolved)"),
       "app credential: no credential (connect options not resolved)"},
      {RpcError::frame_too_large(4194305), "frame too large to send (4194305 bytes; the limit is 4194304)"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.error.message(), c.text);
}

TEST(RpcFrame, MapGetFindsOnlyTextKeysOfMaps) {
  cb::Value map(cb::Map{{cb::Value(cb::Bytes{'k'}), 1}, {"k", 2}, {"k", 3}});
  ASSERT_NE(map_get(map, "k"), nullptr);
  EXPECT_EQ(diag(*map_get(map, "k")), "2");
  EXPECT_EQ(map_get(cb::Value(cb::Map{{cb::Value(cb::Bytes{'k'}), 1}}), "k"), nullptr);
  EXPECT_EQ(map_get(cb::Value(cb::Array{"k"}), "k"), nullptr);
}

// A connected pair of stream sockets, closed at the end.
struct Pair {
  int a = -1, b = -1;
  Pair() {
    int fds[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    a = fds[0];
    b = fds[1];
  }
  ~Pair() {
    if (a >= 0) ::close(a);
    if (b >= 0) ::close(b);
  }
  std::vector<std::uint8_t> drain() {
    std::vector<std::uint8_t> out;
    std::uint8_t buf[4096];
    for (;;) {
      ssize_t n = ::recv(b, buf, sizeof buf, MSG_DONTWAIT);
      if (n <= 0) return out;
      out.insert(out.end(), buf, buf + n);
    }
  }
  void put(const std::vector<std::uint8_t>& bytes) {
    ASSERT_EQ(::write(b, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  }
};

TEST(RpcFrame, WriteFrameWritesHeaderAndBody) {
  Pair p;
  StreamWriter writer(::dup(p.a));
  // "123456789" encodes as 10 bytes.
  ASSERT_TRUE(write_frame(writer, cb::Value("123456789")));
  EXPECT_EQ(hex(p.drain()), "200000000a" "69313233343536373839");
}

TEST(RpcFrame, WriteFrameRefusesWhatReadersWouldRefuseBeforeWritingAnything) {
  Pair p;
  StreamWriter writer(::dup(p.a));
  // A byte string of n bytes with its 5-byte head encodes as n + 5 bytes.
  const std::size_t limit = kMaxFrameLength;
  auto refused = write_frame(writer, cb::Value(cb::Bytes(limit - 4)));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), RpcError::Kind::FrameTooLarge);
  EXPECT_EQ(refused.error().message(), "frame too large to send (4194305 bytes; the limit is 4194304)");
  EXPECT_TRUE(p.drain().empty());

  // Exactly the limit goes out and reads back.
  auto reader = std::async(std::launch::async, [&] { return read_frame(p.b); });
  ASSERT_TRUE(write_frame(writer, cb::Value(cb::Bytes(limit - 5, 7))));
  auto got = reader.get();
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->as_bytes().size(), limit - 5);
}

TEST(RpcFrame, ReadFrameRefusals) {
  struct Case {
    const char* name;
    const char* bytes;  // hex
    const char* result;
  };
  const Case cases[] = {
      {"other version", "2100000005", "unexpected frame version 0x21"},
      {"over the limit", "2000400001", "frame too large (4194305 bytes)"},
      {"empty payload", "2000000000", "cbor decode: "},
      {"short header", "200000", "io: failed to fill whole buffer"},
      {"short payload", "200000000301", "io: failed to fill whole buffer"},
      {"trailing bytes ignored", "2000000003 01 ffff", "1"},
      {"truncated item", "2000000002 8201", "cbor decode: "},
  };
  // The buffered reader answers each as read_frame does, with a buffer
  // smaller than the frames and one larger.
  for (const auto& c : cases) {
    for (const std::size_t chunk : {std::size_t{0}, std::size_t{2}, FrameReader::kDefaultChunk}) {
      Pair p;
      p.put(unhex(c.bytes));
      ::shutdown(p.b, SHUT_WR);
      FrameReader reader(chunk);
      auto got = chunk == 0 ? read_frame(p.a) : reader.next(p.a);
      std::string text = got ? diag(*got) : got.error().message();
      EXPECT_EQ(text.substr(0, std::strlen(c.result)), c.result) << c.name << " (chunk " << chunk << "): " << text;
    }
  }
}

// Frames written together, split anywhere, longer than the buffer, or not
// decodable come out one by one and in step.
TEST(RpcFrame, FrameReaderHandsOutEachFrameOfWhatItRead) {
  struct Case {
    const char* name;
    std::size_t chunk;
    std::size_t piece;  // bytes per write, each taken before the next; 0: all at once
  };
  const Case cases[] = {
      {"all in one read", FrameReader::kDefaultChunk, 0},
      {"dribbled byte by byte", FrameReader::kDefaultChunk, 1},
      {"frames longer than the buffer", 8, 0},
      {"longer than the buffer and dribbled", 8, 3},
  };
  const std::string stream = "2000000003 01 ffff"        // 1, with bytes after the item
                             "2000000002 8201"           // does not decode: skipped whole
                             "2000000015 54 000102030405060708090a0b0c0d0e0f10111213"  // 20 bytes
                             "2000000001 f5";            // true
  const std::vector<std::uint8_t> bytes = unhex(stream);
  for (const auto& c : cases) {
    Pair p;
    std::atomic<bool> reader_done{false};
    std::thread writer([&] {
      const std::size_t piece = c.piece == 0 ? bytes.size() : c.piece;
      for (std::size_t at = 0; at < bytes.size(); at += piece) {
        const std::size_t n = std::min(piece, bytes.size() - at);
        ASSERT_EQ(::write(p.b, bytes.data() + at, n), static_cast<ssize_t>(n));
        // The reader takes this piece alone: a header or frame split here
        // reaches it split.
        for (int unread = 1; unread > 0 && !reader_done;) {
          ASSERT_EQ(::ioctl(p.a, FIONREAD, &unread), 0);
          std::this_thread::yield();
        }
      }
      ::shutdown(p.b, SHUT_WR);
    });
    FrameReader reader(c.chunk);
    Strings got;
    for (;;) {
      auto frame = reader.next(p.a);
      if (!frame && frame.error().kind() != RpcError::Kind::CborDecode) {
        got.push_back(frame.error().message());
        break;
      }
      got.push_back(frame ? diag(*frame) : "undecodable");
    }
    reader_done = true;
    writer.join();
    EXPECT_EQ(got, (Strings{"1", "undecodable", "h'000102030405060708090a0b0c0d0e0f10111213'", "true",
                            "io: failed to fill whole buffer"}))
        << c.name;
  }
}

TEST(RpcFrame, ReadFrameAcceptsTheLimitAndRefusesDeeperNesting) {
  Pair p;
  // 256 nested arrays decode; 257 do not.
  auto nested = [](int depth) {
    cb::Value v = 0;
    for (int i = 0; i < depth; ++i) v = cb::Array{std::move(v)};
    return v;
  };
  StreamWriter writer(::dup(p.b));
  ASSERT_TRUE(write_frame(writer, nested(256)));
  EXPECT_TRUE(read_frame(p.a).has_value());
  ASSERT_TRUE(write_frame(writer, nested(257)));
  auto deep = read_frame(p.a);
  ASSERT_FALSE(deep);
  EXPECT_EQ(deep.error().kind(), RpcError::Kind::CborDecode);
}

}  // namespace
}  // namespace sdk::testing

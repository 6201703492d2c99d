// The bridge commands over the app host's bridge, with the frame queue to a
// page whose main thread is this test's own loop.
#include "shell/bridge/bridge_commands.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <thread>

#include "app-base/signal_bus.h"
#include "shell/bridge/page_frame_queue.h"

namespace shell {
namespace {

namespace cbor = common::cbor;
using Frames = std::vector<std::string>;
// An upper bound for a hanging test only; a wait ends as soon as its condition holds.
constexpr auto kDeadline = std::chrono::seconds(120);

// Dereferences at once, so the field looked up must be present.
std::int64_t int_of(const cbor::Value* v) { return static_cast<std::int64_t>(v->as_integer()); }

// The main thread: tasks posted from anywhere run here, in order, when the
// test runs the loop.
class MainLoop {
 public:
  // The task is only queued, never run inside the call, as PostToMain requires. The closure keeps
  // a plain pointer to this loop, so the loop has to outlive each queue that uses it.
  PageFrameQueue::PostToMain poster() {
    return [this](std::function<void()> task) {
      std::lock_guard lock(mutex_);
      tasks_.push_back(std::move(task));
      cv_.notify_all();
    };
  }
  // Runs tasks until `done` holds; false when it does not within the deadline.
  bool run_until(const std::function<bool()>& done) {
    // Fixed once before the loop, so a steady stream of tasks does not push the wait for new ones
    // further out.
    const auto until = std::chrono::steady_clock::now() + kDeadline;
    for (;;) {
      // Checked between tasks, never during one. When it holds, the last task has finished
      // completely, and tasks still queued stay there for run_pending().
      if (done()) return true;
      std::function<void()> task;
      {
        std::unique_lock lock(mutex_);
        // The wait fails only when the deadline passes with no task queued; the condition then
        // gets one last look.
        if (!cv_.wait_until(lock, until, [&] { return !tasks_.empty(); })) return done();
        task = std::move(tasks_.front());
        tasks_.pop_front();
      }
      // Run without the lock, because a task may lead to another post, and locking this mutex
      // twice on one thread is not allowed.
      task();
    }
  }
  // Does not wait for other threads: it runs what is queued, including tasks added by those it
  // runs, and returns once the queue is empty.
  void run_pending() {
    for (;;) {
      std::function<void()> task;
      {
        std::lock_guard lock(mutex_);
        if (tasks_.empty()) return;
        task = std::move(tasks_.front());
        tasks_.pop_front();
      }
      task();
    }
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> tasks_;
};

// A page: frames as the diagnostic text of their one CBOR item, each checked
// to arrive on the main thread.
struct Page {
  // The callback holds a pointer to this page, so a Page must stay where it was built, and the
  // loop must not run its deliveries after it is destroyed. The queue is the last member, so the
  // fields the callback uses are initialized before it exists.
  explicit Page(MainLoop& loop)
      : queue(PageFrameQueue::create(loop.poster(), [this](std::span<const std::uint8_t> bytes) {
          if (std::this_thread::get_id() != main_thread) off_main_thread = true;
          auto item = cbor::decode(bytes);
          // A frame that does not decode is still recorded, in both lists, so the frame count
          // stays right and the lists keep matching indexes.
          frames.push_back(item ? cbor::diagnostic(*item) : "undecodable");
          values.push_back(item ? *item : cbor::Value());
          // The frame has been recorded by now even if the page reports itself gone.
          return alive;
        })) {}
  std::thread::id main_thread = std::this_thread::get_id();
  bool off_main_thread = false;
  bool alive = true;
  Frames frames;
  std::vector<cbor::Value> values;
  std::shared_ptr<PageFrameQueue> queue;
};

// Builds a request as raw CBOR bytes. The id returns as "ack" in the reply and as "sig" in each
// signal, which is how the tests tell answers apart.
app_base::CommandBody request(std::string_view op, std::uint64_t id, cbor::Array args = {}) {
  return app_base::CommandBody::from_raw(
      cbor::encode(cbor::Value(cbor::Map{{"op", op}, {"args", std::move(args)}, {"id", id}})));
}

// One server with three methods, reached through a registry that knows only the label "main". The
// test body plays the main thread by running the loop itself.
class BridgeCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    // Sends back the first argument, or a default value when there is none.
    server->register_method("echo", [](cbor::Value args, sdk::Reply reply) {
      reply.send(args.is_array() && !args.as_array().empty() ? args.as_array()[0] : cbor::Value());
    });
    // Signals and the answer from another thread, as a method on a pool does.
    server->register_method("count", [](cbor::Value args, sdk::Reply reply) {
      const auto n = static_cast<int>(int_of(&args.as_array()[0]));
      // The reply is moved into the thread, since it is used after the method has returned. A
      // count of n produces n signals and then one final reply, n + 1 frames in all.
      std::thread([n, reply = std::move(reply)]() mutable {
        for (int i = 0; i < n; ++i) reply.emit(cbor::Value(i));
        reply.send(cbor::Value("done"));
      }).detach();
    });
    bus->register_on(server, "signals");
    registry.insert("main", app_base::RpcBridge::create(server));
  }

  std::shared_ptr<sdk::Server> server = sdk::Server::create();
  std::shared_ptr<app_base::SignalBus> bus = app_base::SignalBus::create();
  app_base::BridgeRegistry registry;
  MainLoop loop;
};

TEST_F(BridgeCommands, OnlyTheMainWindowHasABridge) {
  Page page(loop);
  // Labels are compared exactly: the empty label, another case and a trailing space all miss, and
  // the error repeats the label unchanged.
  for (const char* label : {"dashboard", "", "Main", "main "}) {
    const std::string want = std::string("no rpc bridge for window '") + label + "'";
    auto init = rpc_init(label, registry, page.queue);
    ASSERT_FALSE(init);
    EXPECT_EQ(init.error(), want);
    auto send = rpc_send(label, registry, request("echo", 1, {cbor::Value("x")}));
    ASSERT_FALSE(send);
    EXPECT_EQ(send.error(), want);
  }
  // Nothing may have been queued for the page by the refused calls.
  loop.run_pending();
  EXPECT_TRUE(page.frames.empty());
}

TEST_F(BridgeCommands, BodiesThatAreNoRequestFail) {
  Page page(loop);
  ASSERT_TRUE(rpc_init("main", registry, page.queue));
  struct Case {
    app_base::CommandBody body;
    const char* prefix;
  };
  // The prefixes show which stage refuses the body. "[]" is a valid byte array, only an empty one,
  // so it gets as far as the CBOR decoder. An object, or the number 256, which does not fit a
  // byte, fails before that.
  const Case cases[] = {
      {app_base::CommandBody::from_json("[]"), "decode cbor: "},
      {app_base::CommandBody::from_raw({}), "decode cbor: "},
      {app_base::CommandBody::from_json(R"({"op": "echo"})"), "rpc_send: body wasn't raw bytes or a JSON byte array: "},
      {app_base::CommandBody::from_json("[1, 256]"), "rpc_send: body wasn't raw bytes or a JSON byte array: "},
  };
  for (const Case& c : cases) {
    auto sent = rpc_send("main", registry, c.body);
    ASSERT_FALSE(sent) << c.body.json;
    EXPECT_TRUE(sent.error().starts_with(c.prefix)) << sent.error();
  }
}

// Mixes replies given at once with signals from a second thread and checks the order within each
// stream. How the two streams interleave is left open, as it depends on thread timing.
TEST_F(BridgeCommands, RepliesAndSignalsReachThePageInOrderOnTheMainThread) {
  Page page(loop);
  ASSERT_TRUE(rpc_init("main", registry, page.queue));
  // Requests answered at once, interleaved with one whose 300 signals come
  // from another thread.
  ASSERT_TRUE(rpc_send("main", registry, request("count", 1000, {cbor::Value(300)})));
  for (std::uint64_t id = 1; id <= 50; ++id) {
    ASSERT_TRUE(rpc_send("main", registry, request("echo", id, {cbor::Value(id)})));
  }
  // 50 echo replies, 300 signals and the final reply of "count" make 351 frames.
  ASSERT_TRUE(loop.run_until([&] { return page.frames.size() == 50 + 301; }));
  EXPECT_FALSE(page.off_main_thread);
  std::uint64_t next_echo = 1;
  int next_signal = 0;
  bool acked = false;
  for (const auto& v : page.values) {
    // Sorts frames three ways: an ack other than 1000 is an echo, a "sig" is a signal of "count",
    // and what remains must be the final reply of "count".
    if (const auto* ack = v.find("ack"); ack && int_of(ack) != 1000) {
      EXPECT_EQ(int_of(ack), static_cast<std::int64_t>(next_echo));
      EXPECT_EQ(int_of(v.find("data")), static_cast<std::int64_t>(next_echo));
      ++next_echo;
    } else if (const auto* sig = v.find("sig")) {
      EXPECT_EQ(int_of(sig), 1000);
      // No signal may follow the final reply of its own call.
      EXPECT_FALSE(acked);
      EXPECT_EQ(int_of(v.find("data")), next_signal++);
    } else {
      EXPECT_EQ(cbor::diagnostic(v), R"({"ack": 1000, "data": "done"})");
      // The values 0 to 299 have all arrived by the time the final reply does.
      EXPECT_EQ(next_signal, 300);
      acked = true;
    }
  }
  EXPECT_TRUE(acked);
}

TEST_F(BridgeCommands, ALargeBodyRoundTrips) {
  Page page(loop);
  ASSERT_TRUE(rpc_init("main", registry, page.queue));
  std::string text(40000, ' ');
  // A repeating alphabet instead of one letter, so a piece lost, repeated or moved on the way
  // usually shows in the comparison.
  for (std::size_t i = 0; i < text.size(); ++i) text[i] = static_cast<char>('a' + i % 26);
  ASSERT_TRUE(rpc_send("main", registry, request("echo", 7, {cbor::Value(text)})));
  // The same request as the page's JSON form of the bytes.
  const auto raw = request("echo", 8, {cbor::Value(text)}).raw;
  std::string json = "[";
  // Writes the bytes as decimal numbers with a comma before each but the first: the bytes 1 and
  // 255 become "[1,255]".
  for (std::size_t i = 0; i < raw.size(); ++i) json += (i ? "," : "") + std::to_string(raw[i]);
  json += "]";
  ASSERT_TRUE(rpc_send("main", registry, app_base::CommandBody::from_json(json)));
  // One reply for each form of the request; both must carry the full text.
  ASSERT_TRUE(loop.run_until([&] { return page.values.size() == 2; }));
  for (const auto& v : page.values) EXPECT_EQ(v.find("data")->as_text(), text);
}

TEST_F(BridgeCommands, AfterAReloadOnlyTheNewPageHears) {
  Page old_page(loop);
  ASSERT_TRUE(rpc_init("main", registry, old_page.queue));
  ASSERT_TRUE(rpc_send("main", registry, request("signals", 1)));
  bus->emit("first", {});
  // Two frames: the "ok" that confirms the subscription, then "first".
  ASSERT_TRUE(loop.run_until([&] { return old_page.frames.size() == 2; }));

  // The reload: the web view drops the old page, the new one attaches.
  old_page.queue->close();
  Page new_page(loop);
  ASSERT_TRUE(rpc_init("main", registry, new_page.queue));
  // The new page uses id 1 again, as a freshly loaded page may; the old page's call with that id
  // must not get in the way.
  ASSERT_TRUE(rpc_send("main", registry, request("signals", 1)));
  bus->emit("second", {});
  // Sent after the signal, so its reply marks the end of what the new page should have received.
  ASSERT_TRUE(rpc_send("main", registry, request("echo", 2, {cbor::Value("after")})));
  ASSERT_TRUE(loop.run_until([&] { return new_page.frames.size() == 3; }));
  // Delivers anything left over, so an extra frame for either page shows up in the comparisons
  // below.
  loop.run_pending();

  EXPECT_EQ(old_page.frames, (Frames{R"({"sig": 1, "data": ["ok"]})", R"({"sig": 1, "data": ["first"]})"}));
  // One subscription on the bus, not two: "second" arrives once.
  EXPECT_EQ(new_page.frames, (Frames{R"({"sig": 1, "data": ["ok"]})", R"({"sig": 1, "data": ["second"]})",
                                     R"({"ack": 2, "data": "after"})"}));
}

TEST_F(BridgeCommands, FramesForAPageThatIsGoneAreDropped) {
  Page page(loop);
  ASSERT_TRUE(rpc_init("main", registry, page.queue));
  ASSERT_TRUE(rpc_send("main", registry, request("echo", 1, {cbor::Value(1)})));
  ASSERT_TRUE(rpc_send("main", registry, request("echo", 2, {cbor::Value(2)})));
  // Gone before the main thread came round to them.
  page.queue->close();
  // A drain posted before the close still runs, finds the queue closed and delivers nothing.
  loop.run_pending();
  EXPECT_TRUE(page.frames.empty());
  // Calling the queue directly shows the error that a sender gets once the page is closed.
  auto sent = page.queue->send_raw(std::vector<std::uint8_t>{0xf6});
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error(), "page is gone");

  // A page found gone while delivering: what follows is dropped too.
  Page second(loop);
  ASSERT_TRUE(rpc_init("main", registry, second.queue));
  // The next delivery records its frame and then returns false, which makes the queue close
  // itself.
  second.alive = false;
  ASSERT_TRUE(rpc_send("main", registry, request("echo", 3, {cbor::Value(3)})));
  // The count is looked at only after the drain task has returned, so the close that follows the
  // failed delivery is done before the next check.
  ASSERT_TRUE(loop.run_until([&] { return second.frames.size() == 1; }));
  EXPECT_TRUE(second.queue->closed());
  // The request still succeeds: a page that is gone affects only where the reply goes, not whether
  // the bridge accepts the call.
  ASSERT_TRUE(rpc_send("main", registry, request("echo", 4, {cbor::Value(4)})));
  loop.run_pending();
  EXPECT_EQ(second.frames.size(), 1u);
}

TEST(BridgeLogCommand, PageLinesReachStandardErrorWithControlsEscaped) {
  struct Case {
    const char* body;
    const char* line;
  };
  const Case cases[] = {
      {R"({"level": "warn", "msg": "x", "args": ["a", 1, {"k": true}]})", "[webui:warn] x a 1 {\"k\":true}\n"},
      {R"({"msg": "x", "args": []})", "[webui:log] x\n"},
      {R"({"level": 3, "msg": "x"})", "[webui:log] x\n"},
      {R"({"level": "error", "msg": "\u001b[2Jgone\r", "args": ["\u0007"]})",
       "[webui:error] \\u001b[2Jgone\\u000d \\u0007\n"},
  };
  for (const Case& c : cases) {
    ::testing::internal::CaptureStderr();
    auto logged = webui_log(app_base::CommandBody::from_json(c.body));
    // The capture ends before the checks, so their own failure messages are not swallowed by it.
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_TRUE(logged) << c.body;
    EXPECT_EQ(err, c.line) << c.body;
  }
  ::testing::internal::CaptureStderr();
  // These bytes spell a valid JSON object, yet they are refused: the kind of body counts, not its
  // content. Nothing is printed in that case.
  auto raw = webui_log(app_base::CommandBody::from_raw({'{', '}'}));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  ASSERT_FALSE(raw);
  EXPECT_EQ(raw.error(), "webui_log expects JSON payload, got raw bytes");
}

}  // namespace
}  // namespace shell

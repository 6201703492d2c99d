// The ten commands through invoke_handler, without a display: names,
// argument errors, the body and header rules of files_ingest_bytes, the
// drop rule of files_ingest, and rpc_init/rpc_send through a real bridge.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app-base/backup_paths.h"
#include "app-base/ingest_allow.h"
#include "app-base/rpc_bridge.h"
#include "common/cbor.h"
#include "shell/commands.h"
#include "shell/file_ingest.h"
#include "shell/managed_state.h"

namespace shell {
namespace {

namespace cbor = common::cbor;

// The answer an invocation got, if any.
struct Answer {
  // count rises on both kinds of answer, so a command that answers twice, or resolves and then
  // rejects, shows as 2 even though each text is kept only once.
  std::optional<Json> ok;
  std::optional<std::string> err;
  int count = 0;
};

// Stands in for the page's side of an invocation. The mutex is needed because a job may answer
// from another thread than the one that reads the answer.
class RecordingResolver final : public Resolver {
 public:
  void resolve(Json value) override {
    std::lock_guard lock(mutex_);
    answer_.ok = std::move(value);
    ++answer_.count;
    cv_.notify_all();
  }
  void reject(std::string text) override {
    std::lock_guard lock(mutex_);
    answer_.err = std::move(text);
    ++answer_.count;
    cv_.notify_all();
  }
  // Waits for the answer (tasks may give it from another thread).
  Answer wait() {
    std::unique_lock lock(mutex_);
    cv_.wait_for(lock, std::chrono::seconds(120), [&] { return answer_.count > 0; });
    return answer_;
  }
  Answer now() {
    std::lock_guard lock(mutex_);
    return answer_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  Answer answer_;
};

struct IngestCall {
  std::string path;
  std::vector<std::uint8_t> bytes;
  std::string name;
  std::string type;
};

// The file store's ingest as the commands see it: records each call and
// answers a record, or the error it is told to give.
class FakeIngest final : public FileIngest {
 public:
  std::expected<FileRecord, std::string> ingest_path(const std::string& path) override {
    // Recorded before the failure is looked at, so a test can tell a call that failed in the store
    // from one that never reached it.
    calls.push_back({path, {}, {}, {}});
    if (fail) return std::unexpected(*fail);
    return FileRecord{"ab", "from-path", "text/plain", 3};
  }
  std::expected<FileRecord, std::string> ingest_bytes(std::vector<std::uint8_t> bytes, std::string name,
                                                      std::string type) override {
    // Taken before the bytes are moved into the record, after which their size is no longer known.
    const std::size_t size = bytes.size();
    calls.push_back({{}, std::move(bytes), name, type});
    if (fail) return std::unexpected(*fail);
    // The record's type falls back to application/octet-stream, while the recorded call keeps the
    // empty type as it was given.
    return FileRecord{"cd", name, type.empty() ? "application/octet-stream" : type, size};
  }
  std::vector<IngestCall> calls;
  std::optional<std::string> fail;
};

class FakePage final : public app_base::PageChannel {
 public:
  std::expected<void, std::string> send_raw(std::span<const std::uint8_t> body) override {
    std::lock_guard lock(mutex);
    // Frames are kept as CBOR diagnostic text, so a test compares them as readable strings; one
    // that does not decode is kept as "undecodable" instead of failing the send.
    auto item = cbor::decode(body);
    frames.push_back(item ? cbor::diagnostic(*item) : "undecodable");
    return {};
  }
  std::mutex mutex;
  std::vector<std::string> frames;
};

// Gives each test a full command environment with a real server and bridge but a fake store, page
// and dialogs. GoogleTest makes a new fixture for each test, so drops, calls and counters do not
// carry over.
class Commands : public ::testing::Test {
 protected:
  void SetUp() override {
    // echo sends its arguments back unchanged, so the reply shows that the frame made the whole
    // way.
    server->register_method("echo", [](cbor::Value args, sdk::Reply reply) { reply.send(std::move(args)); });
    auto registry = std::make_shared<app_base::BridgeRegistry>();
    // Only "main" gets a bridge; the rows that call from "other" and "dashboard" depend on there
    // being none for them.
    registry->insert("main", app_base::RpcBridge::create(server));
    env.state = std::make_shared<ManagedState>();
    env.state->manage(std::move(registry));
    env.ingest = ingest;
    // These dialogs answer with a "not available yet" error, so a picker command that gets this
    // far shows that its arguments were accepted.
    env.dialogs = unavailable_dialogs();
    env.dropped = dropped;
    // Every request gets the same page; the label and the reference are noted so that a test can
    // check what rpc_init passed on.
    env.make_channel = [this](const std::string& label, const Json& reference) -> std::shared_ptr<app_base::PageChannel> {
      channel_requests.emplace_back(label, reference.dump());
      return page;
    };
    // Both pools run their jobs at once, counted, so each answer is there
    // when invoke_handler returns.
    env.spawn_task = [this](std::move_only_function<void()> job) {
      ++tasks;
      job();
    };
    env.spawn_blocking = [this](std::move_only_function<void()> job) {
      // Counted apart from tasks, so a test can tell which of the two pools a command chose.
      ++blocking;
      job();
    };
  }

  // One invocation; its handled flag and answer.
  std::pair<bool, Answer> invoke(std::string command, app_base::CommandBody body, Headers headers = {},
                                 std::string label = "main") {
    // A new resolver for each call keeps answers apart. now() is enough instead of a wait because
    // the pools above run their jobs before invoke_handler returns.
    auto resolver = std::make_shared<RecordingResolver>();
    const bool handled = invoke_handler(env, Invocation{std::move(command), std::move(body), std::move(headers),
                                                        std::move(label), resolver});
    return {handled, resolver->now()};
  }

  std::shared_ptr<sdk::Server> server = sdk::Server::create();
  std::shared_ptr<FakeIngest> ingest = std::make_shared<FakeIngest>();
  std::shared_ptr<app_base::IngestAllowSet> dropped = std::make_shared<app_base::IngestAllowSet>();
  std::shared_ptr<FakePage> page = std::make_shared<FakePage>();
  std::vector<std::pair<std::string, std::string>> channel_requests;
  CommandEnv env;
  int tasks = 0;
  int blocking = 0;
};

app_base::CommandBody json(std::string text) { return app_base::CommandBody::from_json(std::move(text)); }
app_base::CommandBody raw(std::vector<std::uint8_t> bytes) { return app_base::CommandBody::from_raw(std::move(bytes)); }

// Each row is one invocation, and most end in a rejection whose whole text is compared, since that
// text is what the page receives. The rows show that arguments are checked before the dialog or
// the store is used.
TEST_F(Commands, NamesArgumentsAndAnswers) {
  struct Case {
    const char* name;
    const char* command;
    app_base::CommandBody body;
    const char* label;
    // False means that invoke_handler did not know the name; such a row expects no answer at all,
    // neither ok nor err.
    bool handled;
    std::optional<std::string> ok;   // the answer's JSON text
    std::optional<std::string> err;  // the rejection's text
  };
  const Case cases[] = {
      {"dashboard_close answers null", "dashboard_close", json("{}"), "main", true, "null", {}},
      {"dashboard_close from any window", "dashboard_close", json("{}"), "dashboard", true, "null", {}},
      {"letter case matters", "Dashboard_close", json("{}"), "main", false, {}, {}},
      {"unknown name", "files_ingest_bytez", json("{}"), "main", false, {}, {}},
      {"webui_log of a record", "webui_log", json(R"({"level":"info","msg":"hi"})"), "main", true, "null", {}},
      {"webui_log of bytes", "webui_log", raw({1}), "main", true, {}, "webui_log expects JSON payload, got raw bytes"},
      {"rpc_init from a window without bridge", "rpc_init", json(R"({"channel":1})"), "other", true, {},
       "no rpc bridge for window 'other'"},
      {"rpc_send from a window without bridge", "rpc_send", raw({0xa0}), "dashboard", true, {},
       "no rpc bridge for window 'dashboard'"},
      {"rpc_init without channel", "rpc_init", json("{}"), "main", true, {},
       "invalid argument `channel` for command rpc_init: missing required key"},
      {"rpc_send of a JSON object", "rpc_send", json(R"({"a":1})"), "main", true, {},
       "rpc_send: body wasn't raw bytes or a JSON byte array: expected an array of bytes, got object"},
      {"files_pick without multiple", "files_pick", json("{}"), "main", true, {},
       "invalid argument `multiple` for command files_pick: missing required key"},
      {"files_pick with filters not texts", "files_pick", json(R"({"multiple":true,"filters":[1]})"), "main", true, {},
       "invalid argument `filters` for command files_pick: expected a list of texts"},
      {"files_pick body", "files_pick", json(R"({"multiple":false,"filters":null})"), "main", true, {},
       "files_pick: not available yet"},
      {"backup_pick_save name not text", "backup_pick_save", json(R"({"name":3})"), "main", true, {},
       "invalid argument `name` for command backup_pick_save: expected a text"},
      {"backup_pick_open body", "backup_pick_open", json("{}"), "main", true, {}, "backup_pick_open: not available yet"},
      {"files_export without name", "files_export", json(R"({"hash":"00"})"), "main", true, {},
       "invalid argument `name` for command files_export: missing required key"},
      {"files_export of raw bytes", "files_export", raw({1, 2}), "main", true, {},
       "invalid argument `hash` for command files_export: the body is raw bytes, not named arguments"},
      {"files_ingest without path", "files_ingest", json("{}"), "main", true, {},
       "invalid argument `path` for command files_ingest: missing required key"},
      {"files_ingest of a path never dropped", "files_ingest", json(R"({"path":"/etc/passwd"})"), "main", true, {},
       "files_ingest: /etc/passwd was not dropped on this window"},
  };
  for (const Case& c : cases) {
    // The bodies are copied from the row, so a command may move its body away without changing the
    // table.
    SCOPED_TRACE(c.name);
    auto [handled, answer] = invoke(c.command, c.body, {}, c.label);
    EXPECT_EQ(handled, c.handled);
    if (!c.handled) {
      EXPECT_EQ(answer.count, 0) << "an unknown name is left to the caller";
      continue;
    }
    EXPECT_EQ(answer.count, 1);
    if (c.ok) {
      ASSERT_TRUE(answer.ok) << answer.err.value_or("");
      // Compared as JSON text, so "null" here means an answer of null, not a missing one.
      EXPECT_EQ(answer.ok->dump(), *c.ok);
    }
    if (c.err) {
      ASSERT_TRUE(answer.err) << (answer.ok ? answer.ok->dump() : "");
      EXPECT_EQ(*answer.err, *c.err);
    }
  }
  // This includes the files_ingest rows: a missing path and a path never dropped are both refused
  // before the store is called.
  EXPECT_TRUE(ingest->calls.empty()) << "no case above reaches the file store";
  EXPECT_EQ(unknown_command_text("Dashboard_close"), "command Dashboard_close not found");
}

// Every window gets a null answer, but only the exact label "dashboard" leads to a close;
// "Dashboard" does not. The answer must come first, because the window that waits for it is the
// one being closed.
TEST_F(Commands, DashboardCloseClosesOnlyTheDashboardsWindowAfterAnsweringIt) {
  std::vector<std::string> closed;
  for (const char* label : {"main", "main-2", "Dashboard", "dashboard"}) {
    SCOPED_TRACE(label);
    auto resolver = std::make_shared<RecordingResolver>();
    // Set anew for each label, so that the entry names the window it ran for and looks at that
    // call's own resolver.
    env.close_dashboard = [&closed, label, resolver] {
      closed.push_back(std::string(label) + (resolver->now().count == 1 ? " after its answer" : " unanswered"));
    };
    EXPECT_TRUE(invoke_handler(env, Invocation{"dashboard_close", json("{}"), {}, label, resolver}));
    EXPECT_EQ(resolver->now().ok, Json(nullptr));
  }
  // One entry in all: no other label closed anything, and at the time of the close the answer had
  // been given exactly once.
  EXPECT_EQ(closed, std::vector<std::string>{"dashboard after its answer"});
}

// A bad body is refused and stores nothing, whereas a header that cannot be used only leaves the
// name or type empty and the file is still stored.
TEST_F(Commands, IngestBytesBodiesAndHeaders) {
  struct Case {
    const char* name;
    app_base::CommandBody body;
    Headers headers;
    // An empty vector is a stored file of no bytes, which is different from no value, a refusal.
    std::optional<std::vector<std::uint8_t>> stored;  // none: refused with `err`
    std::string file_name;
    std::string type;
    std::string err;
  };
  const std::string kNonByte = "files_ingest_bytes: non-byte value in JSON array";
  const std::string kNotBytes = "files_ingest_bytes expects raw bytes or a byte array";
  // An element must be written as a plain integer from 0 to 255: 255 passes and 256 does not, and
  // 1e0 and -0 are refused although their values would fit. A name is percent-decoded, so %C3%A9
  // becomes the two bytes c3 a9; a broken escape such as "a%4" or a result that is not UTF-8 drops
  // the whole name.
  const Case cases[] = {
      {"raw bytes as they are", raw({0, 255, 10}), {{"x-file-name", "a.bin"}, {"x-file-type", "image/png"}},
       std::vector<std::uint8_t>{0, 255, 10}, "a.bin", "image/png", ""},
      {"empty array is an empty file", json("[]"), {}, std::vector<std::uint8_t>{}, "", "", ""},
      {"byte array", json("[255, 0]"), {}, std::vector<std::uint8_t>{255, 0}, "", "", ""},
      {"256", json("[256]"), {}, std::nullopt, "", "", kNonByte},
      {"fraction", json("[1.5]"), {}, std::nullopt, "", "", kNonByte},
      {"exponent", json("[1e0]"), {}, std::nullopt, "", "", kNonByte},
      {"negative", json("[-1]"), {}, std::nullopt, "", "", kNonByte},
      {"negative zero", json("[-0]"), {}, std::nullopt, "", "", kNonByte},
      {"text", json(R"(["a"])"), {}, std::nullopt, "", "", kNonByte},
      {"bad element after good ones", json("[1, 2, null]"), {}, std::nullopt, "", "", kNonByte},
      {"object", json(R"({"bytes":[1]})"), {}, std::nullopt, "", "", kNotBytes},
      {"text body", json(R"("abc")"), {}, std::nullopt, "", "", kNotBytes},
      {"header names without letter case", raw({1}), {{"X-File-Name", "b.txt"}, {"X-FILE-TYPE", "text/plain"}},
       std::vector<std::uint8_t>{1}, "b.txt", "text/plain", ""},
      {"percent-encoded UTF-8 name", raw({1}), {{"x-file-name", "%C3%A9t%C3%A9%20%E2%9C%93.txt"}},
       std::vector<std::uint8_t>{1}, "\xc3\xa9t\xc3\xa9 \xe2\x9c\x93.txt", "", ""},
      {"tab and tilde are kept", raw({1}), {{"x-file-name", "a\t~b"}, {"x-file-type", "text/x\tz"}},
       std::vector<std::uint8_t>{1}, "a\t~b", "text/x\tz", ""},
      {"raw byte above tilde", raw({1}), {{"x-file-name", "\xc3\xa9.txt"}, {"x-file-type", "t\x7f"}},
       std::vector<std::uint8_t>{1}, "", "", ""},
      {"control byte", raw({1}), {{"x-file-name", "a\nb"}}, std::vector<std::uint8_t>{1}, "", "", ""},
      {"escape that is not UTF-8", raw({1}), {{"x-file-name", "%FF.txt"}}, std::vector<std::uint8_t>{1}, "", "", ""},
      {"malformed escape", raw({1}), {{"x-file-name", "100%.txt"}}, std::vector<std::uint8_t>{1}, "", "", ""},
      {"escape cut at the end", raw({1}), {{"x-file-name", "a%4"}}, std::vector<std::uint8_t>{1}, "", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Cleared for each row, so that calls[0] below is this row's call and an empty list means that
    // this row stored nothing.
    ingest->calls.clear();
    const int blocking_before = blocking;
    auto [handled, answer] = invoke("files_ingest_bytes", c.body, c.headers);
    EXPECT_TRUE(handled);
    // Stops unless there was one answer; the checks below read it without looking again.
    ASSERT_EQ(answer.count, 1);
    if (!c.stored) {
      ASSERT_TRUE(answer.err);
      EXPECT_EQ(*answer.err, c.err);
      EXPECT_TRUE(ingest->calls.empty()) << "nothing is stored after a refused body";
      continue;
    }
    ASSERT_EQ(ingest->calls.size(), 1u);
    // The store must get the type exactly as sent, even empty; the fallback type in the answer
    // comes from the fake store.
    EXPECT_EQ(ingest->calls[0].bytes, *c.stored);
    EXPECT_EQ(ingest->calls[0].name, c.file_name);
    EXPECT_EQ(ingest->calls[0].type, c.type);
    EXPECT_EQ(blocking, blocking_before + 1) << "the ingest runs on the blocking pool";
    ASSERT_TRUE(answer.ok) << answer.err.value_or("");
    const Json expected = {{"hash", "cd"},
                           {"name", c.file_name},
                           {"type", c.type.empty() ? "application/octet-stream" : c.type},
                           {"size", c.stored->size()}};
    // Compared as text because the order of the keys is part of what is checked; comparing the
    // values might not show a change of order.
    EXPECT_EQ(answer.ok->dump(), expected.dump()) << "hash, name, type, size in this order";
  }
  // The store's error is the answer's text.
  ingest->fail = "open blob: disk full";
  auto [handled, answer] = invoke("files_ingest_bytes", raw({1}));
  EXPECT_TRUE(handled);
  EXPECT_EQ(answer.err.value_or(""), "open blob: disk full");
}

// Each allow is worth one ingest of one path from one window. The path dropped twice is therefore
// taken twice and refused the third time.
TEST_F(Commands, IngestPathTakesOnlyWhatWasDroppedOnThatWindowOnce) {
  dropped->allow("main", "/home/u/a b.jpg");
  dropped->allow("dashboard", "/home/u/c.txt");
  dropped->allow("main", "/home/u/twice");
  dropped->allow("main", "/home/u/twice");

  struct Step {
    const char* path;
    bool stored;
  };
  // The order matters: a row uses up what an earlier row left. The last path names the same file
  // as the first but is compared as text, so it finds no drop.
  const Step steps[] = {
      {"/home/u/a b.jpg", true},
      {"/home/u/a b.jpg", false},  // each drop once
      {"/home/u/c.txt", false},    // dropped on another window
      {"/home/u/twice", true},
      {"/home/u/twice", true},
      {"/home/u/twice", false},
      {"/home/u/../u/a b.jpg", false},  // the path exactly as dropped
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.path);
    ingest->calls.clear();
    // The body is built through Json, so any character in the path that needs escaping is escaped.
    auto [handled, answer] = invoke("files_ingest", json(Json{{"path", s.path}}.dump()));
    EXPECT_TRUE(handled);
    if (s.stored) {
      ASSERT_EQ(ingest->calls.size(), 1u);
      EXPECT_EQ(ingest->calls[0].path, s.path);
      ASSERT_TRUE(answer.ok) << answer.err.value_or("");
      EXPECT_EQ(answer.ok->dump(), R"({"hash":"ab","name":"from-path","type":"text/plain","size":3})");
    } else {
      // The refusal must come before the store is called, not as an error from it.
      EXPECT_TRUE(ingest->calls.empty());
      EXPECT_EQ(answer.err.value_or(""), std::string("files_ingest: ") + s.path + " was not dropped on this window");
    }
  }
  // The path is allowed first, because otherwise the drop rule would answer and the store's own
  // error would never be seen.
  dropped->allow("main", "/home/u/gone");
  ingest->fail = "open /home/u/gone: No such file or directory";
  auto [handled, answer] = invoke("files_ingest", json(R"({"path":"/home/u/gone"})"));
  EXPECT_EQ(answer.err.value_or(""), "open /home/u/gone: No such file or directory");
}

// The paths the backup dialogs grant (the dialog tests check which ones)
// are taken once each, by the kind of dialog that chose them.
TEST(BackupPaths, APickedPathIsTakenOnceByItsKind) {
  app_base::BackupPaths paths;
  // Turns the check on for this object; the last line shows that one without this call accepts any
  // path.
  paths.require_picked();
  using Dialog = app_base::BackupPaths::Dialog;
  paths.picked(Dialog::Save, "/home/u/b.qbk");
  paths.picked(Dialog::Open, "/home/u/in.qbk");
  // A take with the wrong kind fails without using up the grant: the same path is still there for
  // the Save take on the next line.
  EXPECT_FALSE(paths.take(Dialog::Open, "/home/u/b.qbk"));  // saved, not opened
  EXPECT_TRUE(paths.take(Dialog::Save, "/home/u/b.qbk"));
  EXPECT_FALSE(paths.take(Dialog::Save, "/home/u/b.qbk"));  // once
  EXPECT_TRUE(paths.take(Dialog::Open, "/home/u/in.qbk"));
  // Never picked by any dialog, so it is refused although the kind has had a grant before.
  EXPECT_FALSE(paths.take(Dialog::Open, "/etc/passwd"));
  // Without the check (no dialogs in this process) any path goes.
  EXPECT_TRUE(app_base::BackupPaths().take(Dialog::Save, "/etc/passwd"));
}

// Follows one request the whole way: rpc_init ties a channel to the window's bridge, rpc_send
// hands over an encoded frame, and the server's reply comes back through the fake page. The
// channel must exist first, or the reply would have nowhere to go.
TEST_F(Commands, RpcInitAndSendReachTheServerAndRepliesTheChannel) {
  auto [init_handled, init] = invoke("rpc_init", json(R"({"channel":7})"));
  EXPECT_TRUE(init_handled);
  ASSERT_TRUE(init.ok) << init.err.value_or("");
  ASSERT_EQ(channel_requests.size(), 1u);
  // The channel reference is passed on as the JSON value the page sent, here the number 7, with
  // the label of the calling window.
  EXPECT_EQ(channel_requests[0], (std::pair<std::string, std::string>("main", "7")));

  // The id is the caller's own number for the request; the reply below carries it back as ack 3.
  const auto frame = cbor::encode(cbor::Value(cbor::Map{{"op", "echo"}, {"args", cbor::Array{1}}, {"id", 3}}));
  auto [handled, sent] = invoke("rpc_send", raw(frame));
  EXPECT_TRUE(handled);
  // This answer only says that the frame was taken; the echo itself arrives later as a frame on
  // the page.
  ASSERT_TRUE(sent.ok) << sent.err.value_or("");
  // The reply arrives on the channel, from the server's task.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  for (;;) {
    {
      // The lock lasts only for this look: the server's thread needs the same mutex to add the
      // frame, and holding it through the yield would keep the reply out.
      std::lock_guard lock(page->mutex);
      if (!page->frames.empty()) break;
    }
    // Bounds the loop, so a reply that never comes fails the test instead of hanging it.
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "no reply frame";
    std::this_thread::yield();
  }
  // Taken again, because the lock that saw the frame ended with its block.
  std::lock_guard lock(page->mutex);
  EXPECT_EQ(page->frames[0], R"({"ack": 3, "data": [1]})");

  // Both ran on the calling thread (the window's), so the server sees the
  // channel and the frames in the page's order.
  EXPECT_EQ(tasks, 0) << "rpc_init and rpc_send run where the page's messages arrive";
}

// The page's file.ingest in the desktop program reads only a path dropped
// on the main window, each drop once; the store comes from the setup hook.
TEST(FileIngestWiring, FileIngestTakesOnlyWhatWasDroppedAndTheStoreComesFromTheHook) {
  auto dropped = std::make_shared<app_base::IngestAllowSet>();
  auto gate = dropped_paths_gate(dropped);
  dropped->allow("main", "/home/u/a.png");
  // No value means the path may be read. Asking uses up the drop, so the same question on the next
  // line is refused.
  EXPECT_EQ(gate->refuse("/home/u/a.png"), std::nullopt);
  EXPECT_EQ(gate->refuse("/home/u/a.png"), "file.ingest: /home/u/a.png was not dropped on this window");
  EXPECT_EQ(gate->refuse("/etc/passwd"), "file.ingest: /etc/passwd was not dropped on this window");

  auto state = std::make_shared<ManagedState>();
  // The ingest can be made before the state holds a store. Nothing has been put into this state,
  // so the call gives an error instead of failing in some other way.
  auto ingest = store_ingest(state);
  auto before = ingest->ingest_bytes({1, 2, 3}, "a.bin", "");
  ASSERT_FALSE(before.has_value());
  EXPECT_EQ(before.error(), "file store not available yet");
}

}  // namespace
}  // namespace shell

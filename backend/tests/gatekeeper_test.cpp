// The gatekeeper client against a fake daemon on a Unix socket in a scratch
// directory: the request lines byte for byte, the replies as the web UI gets
// them, the socket path, the listener's uid, the limits, and the ask
// listener's "gate.ask" signals.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "app-base/signal_bus.h"
#include "backend/gatekeeper.h"
#include "sdk/rpc_server.h"

namespace ostrel_backend::gatekeeper {
namespace {

using namespace std::chrono_literals;
using Lines = std::vector<std::string>;

// A deadline for waiting on events; long enough never to end a healthy test.
constexpr auto kPatience = 120s;

// Has to be declared before a daemon whose socket lies in it, so that the daemon has ended by the
// time the directory is removed.
struct ScratchDir {
  ScratchDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "gate-test-XXXXXX").string();
    // mkdtemp writes the final name over the X's in place, so it needs a buffer it may change. A
    // constructor has no result to report a failure with, hence the abort.
    if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
    path = tmpl;
  }
  ~ScratchDir() { std::filesystem::remove_all(path); }
  std::string file(std::string_view name) const { return (path / name).string(); }

  std::filesystem::path path;
};

// Binds a socket at the path. A negative backlog leaves it bound but not listening: the file
// exists, yet connections are refused until someone calls listen on the descriptor.
int listening_socket(const std::string& path, int backlog) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // At most one byte less than the field is copied, and the address was zeroed, so the path stays
  // terminated.
  path.copy(addr.sun_path, sizeof addr.sun_path - 1);
  if (fd < 0 || ::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) std::abort();
  if (backlog >= 0 && ::listen(fd, backlog) != 0) std::abort();
  return fd;
}

// Answers each connection with what `reply` gives for the request line (and
// its index), then closes it; no answer keeps the connection open, unread,
// until the daemon ends.
class FakeDaemon {
 public:
  using Script = std::function<std::optional<std::string>(std::size_t index, const std::string& line)>;

  // The socket is already listening when the thread starts, so a client may connect as soon as the
  // constructor returns and waits in the queue until it is served.
  FakeDaemon(std::string path, Script reply)
      : path_(std::move(path)),
        reply_(std::move(reply)),
        listen_fd_(listening_socket(path_, 16)),
        stop_fd_(::eventfd(0, EFD_CLOEXEC)) {
    // Started in the body, when every member the thread uses has been initialised.
    thread_ = std::thread([this] { serve(); });
  }
  ~FakeDaemon() {
    std::uint64_t one = 1;
    // Nobody reads the eventfd, so it stays readable and every later wait in the serving thread
    // sees the stop as well.
    [[maybe_unused]] auto n = ::write(stop_fd_, &one, sizeof one);
    // Joined before anything is closed: the thread may still be using the descriptors or adding to
    // held_.
    thread_.join();
    for (int fd : held_) ::close(fd);
    ::close(listen_fd_);
    ::close(stop_fd_);
  }

  const std::string& path() const { return path_; }

  // Waits until `n` requests have come in; their lines.
  Lines wait_for_requests(std::size_t n) {
    std::unique_lock lock(mutex_);
    // Returns early once there are enough requests. The result may hold more than n, or fewer if
    // the patience ran out, so callers check its size before relying on it.
    changed_.wait_for(lock, kPatience, [&] { return lines_.size() >= n; });
    return lines_;
  }

 private:
  // False when the daemon is told to end first.
  bool wait_readable(int fd) {
    pollfd fds[2] = {{fd, POLLIN, 0}, {stop_fd_, POLLIN, 0}};
    // An interrupted poll is simply made again; the timeout of -1 means it otherwise ends only on
    // an event.
    while (::poll(fds, 2, -1) < 0) {
    }
    // A stop wins even when the other descriptor is ready too. A hang-up there counts as readable,
    // and the read that follows finds the end.
    return fds[1].revents == 0;
  }

  // Serves one connection at a time, so the index of a request is also the order in which the
  // clients were accepted.
  void serve() {
    while (wait_readable(listen_fd_)) {
      int conn = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (conn < 0) continue;
      std::string line;
      char c;
      // Reads single bytes up to the newline. A client that closes early, or a stop, ends the line
      // where it is, and the part read so far is still recorded.
      while (line.empty() || line.back() != '\n') {
        if (!wait_readable(conn) || ::read(conn, &c, 1) != 1) break;
        line += c;
      }
      std::size_t index;
      {
        std::lock_guard lock(mutex_);
        // Taken under the same lock as the push, so the script's index is the line's position in
        // lines_.
        index = lines_.size();
        lines_.push_back(line);
      }
      // Waiters are told before the reply is chosen or sent, so a client that has its answer can
      // be sure its line is already recorded.
      changed_.notify_all();
      auto answer = reply_(index, line);
      if (!answer) {
        // Left open, so the client sees neither data nor an end of stream and has to rely on its
        // own time limit.
        held_.push_back(conn);
        continue;
      }
      for (std::size_t done = 0; done < answer->size();) {
        // A send may take only part of the reply, hence the loop. A client that has closed early,
        // as one does on a reply that is too long, would raise SIGPIPE and end the test process
        // without MSG_NOSIGNAL.
        ssize_t n = ::send(conn, answer->data() + done, answer->size() - done, MSG_NOSIGNAL);
        if (n <= 0) break;
        done += static_cast<std::size_t>(n);
      }
      ::close(conn);
    }
  }

  // Members are initialised in this order, and the listening socket is made from path_, so the
  // path has to come before it.
  std::string path_;
  Script reply_;
  int listen_fd_;
  // Written once by the destructor, and polled by the thread beside whichever descriptor it is
  // waiting on.
  int stop_fd_;
  std::vector<int> held_;  // touched by the serving thread, then by the destructor
  std::mutex mutex_;
  std::condition_variable changed_;
  Lines lines_;
  std::thread thread_;
};

FakeDaemon::Script always(std::string reply) {
  // The reply is captured by value, because the script outlives this call.
  return [reply](std::size_t, const std::string&) { return std::optional<std::string>(reply); };
}

// One session of a server with the gate methods; its frames in diagnostic form.
class Caller {
 public:
  explicit Caller(Settings settings) : server_(sdk::Server::create()), session_(server_->open()) {
    register_gate_methods(*server_, std::move(settings));
    sink_ =
        std::make_shared<const sdk::ReplySender>([record = record_](const cbor::Value& frame) -> sdk::RpcResult<void> {
          {
            std::lock_guard lock(record->mutex);
            record->frames.push_back(cbor::diagnostic(frame));
          }
          record->changed.notify_all();
          return {};
        });
  }

  // Calls the method and waits for its one answer frame.
  std::string call(std::string_view method, cbor::Value args) {
    // The answer is the first frame after those already there, which holds only while calls are
    // made one at a time.
    std::size_t before = frames().size();
    // The id is always 1, which is why every expected frame starts with "ack": 1 or "err": 1.
    server_->parse_with_bulk(cbor::Value(cbor::Map{{"op", cbor::Value(method)}, {"args", std::move(args)}, {"id", 1}}),
                             sink_, nullptr, session_);
    std::unique_lock lock(record_->mutex);
    // The answer may be delivered from another thread. Giving up after the patience yields a text
    // that matches no expected frame.
    record_->changed.wait_for(lock, kPatience, [&] { return record_->frames.size() > before; });
    return record_->frames.size() > before ? record_->frames[before] : "no answer";
  }

  std::vector<std::string> method_names() { return server_->method_names(); }

 private:
  struct Record {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::string> frames;
  };
  // Gives a copy, so the lock isn't held while the caller looks at it.
  std::vector<std::string> frames() {
    std::lock_guard lock(record_->mutex);
    return record_->frames;
  }

  std::shared_ptr<Record> record_ = std::make_shared<Record>();
  // Declared before session_, whose initialiser opens a session on it.
  std::shared_ptr<sdk::Server> server_;
  std::uint64_t session_;
  std::shared_ptr<const sdk::ReplySender> sink_;
};

// The frame of a failed gate method. The first 1 is the request's id and the second the error
// code, so error_frame("x") is {"err": 1, "data": {"code": 1, "msg": "x"}}.
std::string error_frame(std::string_view msg) {
  return cbor::diagnostic(
      cbor::Value(cbor::Map{{"err", 1}, {"data", cbor::Value(cbor::Map{{"code", 1}, {"msg", cbor::Value(msg)}})}}));
}

// Settings that reach the daemon at `path`.
Settings at(const std::string& path, Limits limits = {}, std::chrono::milliseconds poll_interval = 500ms) {
  Settings settings;
  settings.socket_path = path;
  settings.limits = limits;
  settings.poll_interval = poll_interval;
  return settings;
}

cbor::Value args(cbor::Array items) { return cbor::Value(std::move(items)); }

cbor::Value map(cbor::Map entries) { return cbor::Value(std::move(entries)); }

TEST(GateMethods, RegisteredInOrder) {
  // Default settings name no socket and no daemon is running, so registering must not need either.
  Caller web(Settings{});
  EXPECT_EQ(web.method_names(),
            (std::vector<std::string>{"gate.ping", "gate.rules.list", "gate.rules.revoke", "gate.records.list",
                                      "gate.records.summary", "gate.ask.answer", "gate.survey.tree"}));
}

struct RequestCase {
  const char* name;
  const char* method;
  cbor::Value args;
  // The whole line with its newline. Members are sorted, at the top level (args, id, op) as well
  // as inside the arguments.
  const char* line;
};

TEST(GateMethods, RequestLinesByteForByte) {
  // The largest unsigned 64-bit number is this minus 1. It doesn't fit a signed 64-bit integer, so
  // it is sent as null.
  const cbor::u128 two_to_64 = cbor::u128{1} << 64;
  // The last case gathers the conversions: bytes become hex, so 00 ab ff is "00abff"; tags, NaN,
  // infinities and integers outside the signed 64-bit range become null; a key that is no text is
  // dropped; of two equal keys the later value stays. The smallest signed integer still passes,
  // and one below it doesn't.
  const RequestCase cases[] = {
      {"ping sends {}", "gate.ping", args({}), "{\"args\":{},\"id\":1,\"op\":\"ping\"}\n"},
      {"ping ignores its arguments", "gate.ping", args({"x", 2}), "{\"args\":{},\"id\":1,\"op\":\"ping\"}\n"},
      {"rules.list", "gate.rules.list", args({}), "{\"args\":{},\"id\":1,\"op\":\"rules.list\"}\n"},
      {"revoke with no argument sends {}", "gate.rules.revoke", args({}),
       "{\"args\":{},\"id\":1,\"op\":\"rules.revoke\"}\n"},
      {"revoke sends only its first argument", "gate.rules.revoke",
       args({map({{"subject", "ab12"}, {"resource", "net"}}), "second"}),
       "{\"args\":{\"resource\":\"net\",\"subject\":\"ab12\"},\"id\":1,\"op\":\"rules.revoke\"}\n"},
      {"revoke with a bare value sends it whole", "gate.rules.revoke", cbor::Value("r"),
       "{\"args\":\"r\",\"id\":1,\"op\":\"rules.revoke\"}\n"},
      {"records.list", "gate.records.list", args({}), "{\"args\":{},\"id\":1,\"op\":\"records.list\"}\n"},
      {"summary of a recording", "gate.records.summary", args({"run-7"}),
       "{\"args\":{\"file\":\"run-7\"},\"id\":1,\"op\":\"records.summary\"}\n"},
      {"summary without argument sends the empty file", "gate.records.summary", args({}),
       "{\"args\":{\"file\":\"\"},\"id\":1,\"op\":\"records.summary\"}\n"},
      {"summary of a number sends the empty file", "gate.records.summary", args({5}),
       "{\"args\":{\"file\":\"\"},\"id\":1,\"op\":\"records.summary\"}\n"},
      {"survey.tree", "gate.survey.tree", args({"t", "u"}),
       "{\"args\":{\"file\":\"t\"},\"id\":1,\"op\":\"survey.tree\"}\n"},
      {"ask.answer", "gate.ask.answer", args({map({{"id", 3}, {"answer", "once"}})}),
       "{\"args\":{\"answer\":\"once\",\"id\":3},\"id\":1,\"op\":\"ask.answer\"}\n"},
      {"conversions", "gate.ask.answer",
       args({map({{"bytes", cbor::Value::bytes(std::vector<std::uint8_t>{0x00, 0xab, 0xff})},
                  {"tag", cbor::Value::tag(1, 5)},
                  {7, "integer key dropped"},
                  {"float", 1.5},
                  {"nan", std::nan("")},
                  {"inf", -HUGE_VAL},
                  {"min", cbor::Value(cbor::i128{INT64_MIN})},
                  {"u64max", cbor::Value(static_cast<cbor::i128>(two_to_64 - 1))},
                  {"below", cbor::Value(cbor::i128{INT64_MIN} - 1)},
                  {"dup", 1},
                  {"dup", 2},
                  {"list", args({true, cbor::Null{}, cbor::Simple{23}, "é\"\n"})}})}),
       "{\"args\":{\"below\":null,\"bytes\":\"00abff\",\"dup\":2,\"float\":1.5,\"inf\":null,"
       "\"list\":[true,null,null,\"é\\\"\\n\"],\"min\":-9223372036854775808,\"nan\":null,\"tag\":null,"
       "\"u64max\":null},\"id\":1,\"op\":\"ask.answer\"}\n"},
  };
  ScratchDir dir;
  FakeDaemon daemon(dir.file("gk.sock"), always("{\"ok\":true}\n"));
  Caller web(at(daemon.path()));
  // Every case makes exactly one request, so after the nth case the daemon must have n lines.
  std::size_t n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(web.call(c.method, c.args), R"({"ack": 1, "data": true})");
    auto lines = daemon.wait_for_requests(++n);
    // Fatal, since back() on an empty list would be undefined. Equality also shows that no case
    // sent a second request.
    ASSERT_EQ(lines.size(), n);
    EXPECT_EQ(lines.back(), c.line);
  }
}

struct ReplyCase {
  const char* name;
  std::string reply;
  std::string frame;  // exact, or the start of the error text when `prefix`
  // Set where the rest of the message is the parser's own wording, which the test leaves open.
  bool prefix = false;
};

TEST(GateMethods, RepliesAsTheWebUiGetsThem) {
  // Integers are kept up to 2^63 - 1 = 9223372036854775807; one more, or one below -2^63, becomes
  // a float and loses digits. A number written with an exponent is a float even when it is whole.
  // A missing newline is accepted if the stream ends there, and 300 nested arrays are past the
  // limit of 256.
  const ReplyCase cases[] = {
      {"ok null", "{\"ok\":null}\n", R"({"ack": 1, "data": null})"},
      {"ok wins over error", "{\"ok\":1,\"error\":\"x\"}\n", R"({"ack": 1, "data": 1})"},
      {"ping version", "{\"ok\":{\"version\":\"0.4.1\"}}\n", R"({"ack": 1, "data": {"version": "0.4.1"}})"},
      {"members in byte order", "{\"ok\":{\"b\":[true,\"x\"],\"a\":{},\"Z\":1,\"\xc3\xa9\":0}}\n",
       R"({"ack": 1, "data": {"Z": 1, "a": {}, "b": [true, "x"], "é": 0}})"},
      {"largest integer", "{\"ok\":9223372036854775807}\n", R"({"ack": 1, "data": 9223372036854775807})"},
      {"smallest integer", "{\"ok\":-9223372036854775808}\n", R"({"ack": 1, "data": -9223372036854775808})"},
      {"2^63 becomes a float", "{\"ok\":9223372036854775808}\n", R"({"ack": 1, "data": 9.223372036854776e+18})"},
      {"below -2^63 is a float", "{\"ok\":-9223372036854775809}\n", R"({"ack": 1, "data": -9.223372036854776e+18})"},
      {"exponent is a float", "{\"ok\":1e2}\n", R"({"ack": 1, "data": 100.0})"},
      {"only the first line counts", "{\"ok\":1}\n{\"ok\":2}\n", R"({"ack": 1, "data": 1})"},
      {"line ended by the stream", "  {\"ok\":\"x\"}  ", R"({"ack": 1, "data": "x"})"},
      {"error text unchanged", "{\"error\":\"no such rule: net\"}\n", error_frame("no such rule: net")},
      {"error that is not text", "{\"error\":5}\n", error_frame("unknown daemon error")},
      {"neither ok nor error", "{\"result\":1}\n", error_frame("unknown daemon error")},
      {"not an object", "[1]\n", error_frame("unknown daemon error")},
      {"not UTF-8", "{\"ok\":\"\xff\"}\n", error_frame("stream did not contain valid UTF-8")},
      {"not JSON", "ok\n", "unparsable daemon response: ", true},
      {"closed without a word", "", "unparsable daemon response: ", true},
      {"nested too deep", "{\"ok\":" + std::string(300, '[') + std::string(300, ']') + "}\n",
       error_frame("unparsable daemon response: nested deeper than 256 levels")},
  };
  ScratchDir dir;
  std::map<std::size_t, std::string> replies;
  // Keyed by case number, which matches the daemon's request index because the loop below makes
  // one call for each case in the same order.
  for (std::size_t i = 0; i < std::size(cases); ++i) replies[i] = cases[i].reply;
  FakeDaemon daemon(dir.file("gk.sock"), [&](std::size_t index, const std::string&) {
    // A request beyond the last case would make at() throw on the serving thread and end the
    // process, so an unexpected second connection can't go unnoticed.
    return std::optional<std::string>(replies.at(index));
  });
  Caller web(at(daemon.path()));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto frame = web.call("gate.ping", args({}));
    if (c.prefix) {
      EXPECT_TRUE(frame.starts_with(R"({"err": 1, "data": {"code": 1, "msg": ")" + c.frame)) << frame;
    } else {
      EXPECT_EQ(frame, c.frame);
    }
  }
}

TEST(GateClient, DaemonNotRunning) {
  ScratchDir dir;
  const std::string path = dir.file("gk.sock");
  Caller web(at(path));
  // The directory is there but the socket file isn't, which gives error 2.
  EXPECT_EQ(web.call("gate.ping", args({})),
            error_frame("gatekeeper daemon not reachable at " + path +
                        " (No such file or directory (os error 2)). Start it with: gatekeeperd"));

  // A socket file nobody listens on any more.
  ::close(listening_socket(path, -1));
  // Closing the socket leaves its file behind, so connecting now finds the file and is refused
  // with error 111 instead.
  EXPECT_EQ(web.call("gate.rules.list", args({})),
            error_frame("gatekeeper daemon not reachable at " + path +
                        " (Connection refused (os error 111)). Start it with: gatekeeperd"));

  // Built from pieces because a literal would end at the zero byte. Passed on as a C string, this
  // path would be cut back to the existing file, so it has to be refused before connecting.
  const std::string with_nul = path + std::string(1, '\0') + "x";
  EXPECT_EQ(call_at(with_nul, "ping", args({}), Limits{}).error(),
            "gatekeeper daemon not reachable at " + with_nul +
                " (paths must not contain interior null bytes). Start it with: gatekeeperd");
  // The slash and the letters together are exactly as long as sun_path, which leaves no room for
  // the terminating zero. It is the shortest path that has to be refused.
  const std::string too_long = "/" + std::string(sizeof(sockaddr_un::sun_path) - 1, 'a');
  EXPECT_EQ(call_at(too_long, "ping", args({}), Limits{}).error(),
            "gatekeeper daemon not reachable at " + too_long +
                " (path must be shorter than SUN_LEN). Start it with: gatekeeperd");
}

struct PathCase {
  const char* name;
  std::map<std::string, std::string> env;
  std::optional<std::string> path;  // none: the "unknown" error
};

TEST(GateClient, SocketPathResolution) {
  // The order is GATEKEEPER_SOCKET, XDG_RUNTIME_DIR, HOME. A value that is empty or not UTF-8 is
  // passed over for the next one. The override may be relative, but the two directories must be
  // absolute, so HOME set to "." leaves nothing and gives the error.
  const PathCase cases[] = {
      {"override wins, unchanged",
       {{"GATEKEEPER_SOCKET", "rel/gk.sock"}, {"XDG_RUNTIME_DIR", "/run/user/7"}, {"HOME", "/home/u"}},
       "rel/gk.sock"},
      {"runtime directory", {{"XDG_RUNTIME_DIR", "/run/user/7"}, {"HOME", "/home/u"}}, "/run/user/7/gatekeeper.sock"},
      {"runtime directory with a trailing slash", {{"XDG_RUNTIME_DIR", "/run/user/7/"}}, "/run/user/7/gatekeeper.sock"},
      {"home", {{"HOME", "/home/u"}}, "/home/u/.config/gatekeeper/gatekeeper.sock"},
      {"empty override counts as unset",
       {{"GATEKEEPER_SOCKET", ""}, {"HOME", "/home/u"}},
       "/home/u/.config/gatekeeper/gatekeeper.sock"},
      {"override not UTF-8 counts as unset",
       {{"GATEKEEPER_SOCKET", "/tmp/\xff"}, {"XDG_RUNTIME_DIR", "/r"}},
       "/r/gatekeeper.sock"},
      {"runtime directory not UTF-8 counts as unset",
       {{"XDG_RUNTIME_DIR", "/r\xc3"}, {"HOME", "/h"}},
       "/h/.config/gatekeeper/gatekeeper.sock"},
      {"relative runtime directory counts as unset",
       {{"XDG_RUNTIME_DIR", "run"}, {"HOME", "/h"}},
       "/h/.config/gatekeeper/gatekeeper.sock"},
      {"nothing set: no current-directory fallback", {}, std::nullopt},
      {"relative home: no current-directory fallback", {{"HOME", "."}}, std::nullopt},
      {"empty home and runtime directory", {{"HOME", ""}, {"XDG_RUNTIME_DIR", ""}}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The lookup is handed in as a function, so these cases neither read nor change the real
    // environment.
    auto path = socket_path_from([&](std::string_view name) -> std::optional<std::string> {
      auto it = c.env.find(std::string(name));
      if (it == c.env.end()) return std::nullopt;
      return it->second;
    });
    if (c.path) {
      EXPECT_EQ(path, *c.path);
    } else {
      EXPECT_EQ(
          path.error(),
          "gatekeeper socket path unknown: none of GATEKEEPER_SOCKET, XDG_RUNTIME_DIR or HOME is set to a usable path");
    }
  }
}

// Sets or unsets environment variables for one test and puts them back.
class EnvGuard {
 public:
  void set(const char* name, const char* value) {
    // Only the first call for a name saves its value. XDG_RUNTIME_DIR is set twice in the test
    // below, and saving again would put the scratch directory in place of the original.
    if (!saved_.contains(name)) {
      const char* old = std::getenv(name);
      // Copied into a string at once, because the pointer from getenv may not survive the change
      // that follows. A variable that was unset is remembered as having no value.
      saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
    }
    if (value) {
      ::setenv(name, value, 1);
    } else {
      ::unsetenv(name);
    }
  }
  // A variable that had no value is unset again and not left empty.
  ~EnvGuard() {
    for (const auto& [name, value] : saved_) {
      if (value) {
        ::setenv(name.c_str(), value->c_str(), 1);
      } else {
        ::unsetenv(name.c_str());
      }
    }
  }

 private:
  std::map<std::string, std::optional<std::string>> saved_;
};

TEST(GateClient, MethodsFindTheDaemonThroughTheEnvironment) {
  ScratchDir dir;
  // The file needs this very name, since it is what gets appended to the runtime directory.
  FakeDaemon daemon(dir.file("gatekeeper.sock"), always("{\"ok\":\"pong\"}\n"));
  EnvGuard env;
  // The override comes first in the order, so one set outside the test would lead past the fake
  // daemon.
  env.set("GATEKEEPER_SOCKET", nullptr);
  env.set("XDG_RUNTIME_DIR", dir.path.c_str());
  Caller web(Settings{});
  EXPECT_EQ(web.call("gate.ping", args({})), R"({"ack": 1, "data": "pong"})");

  env.set("XDG_RUNTIME_DIR", nullptr);
  // The same Caller is used again, so the error that follows shows that the path is looked up for
  // each call and not kept from the first.
  env.set("HOME", nullptr);
  EXPECT_EQ(
      web.call("gate.ping", args({})),
      error_frame("gatekeeper socket path unknown: none of GATEKEEPER_SOCKET, XDG_RUNTIME_DIR or HOME is set to a "
                  "usable path"));
  // One request in all: the second call failed before it reached the daemon.
  EXPECT_EQ(daemon.wait_for_requests(1).size(), 1u);
}

TEST(GateClient, ListenerOfAnotherUserIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a listener as another user";
  ScratchDir dir;
  const std::string path = dir.file("gk.sock");
  // Bound here but not yet listening. The child inherits the descriptor and makes the listen call
  // under its new uid, and that is the uid the client gets to see.
  int fd = listening_socket(path, -1);
  // The child reports on `ready` that it is listening, and the parent tells it through `done` that
  // it may end.
  int ready[2], done[2];
  ASSERT_EQ(::pipe2(ready, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(done, O_CLOEXEC), 0);
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The listener's credentials are taken when it starts listening. It
    // ends when the parent closes its end of `done`.
    ::close(done[1]);
    char byte = 1;
    // The group goes first, because a process that has given up root may no longer change it. The
    // listen call comes after both, and the byte is written only when all of this has worked.
    if (::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0 || ::listen(fd, 4) != 0 ||
        ::write(ready[1], &byte, 1) != 1) {
      ::_exit(1);
    }
    // No byte is ever sent; the read returns when the parent closes its end.
    [[maybe_unused]] auto n = ::read(done[0], &byte, 1);
    ::_exit(0);
  }
  ::close(ready[1]);
  ::close(done[0]);
  char byte = 0;
  // If the child failed, its end of the pipe closes without a byte, and the read gives 0 instead
  // of blocking, because the parent has closed its own copy of the writing end.
  ASSERT_EQ(::read(ready[0], &byte, 1), 1);
  // The child never accepts. The connection only waits in its queue, which is enough for the
  // client to learn the listener's uid and refuse.
  auto result = call_at(path, "ping", args({}), Limits{});
  ::close(done[1]);
  int status = 0;
  ::waitpid(child, &status, 0);
  ::close(ready[0]);
  ::close(fd);
  // Zero means the child got as far as its last line and wasn't ended by a signal.
  EXPECT_EQ(status, 0);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(),
            "refusing the gatekeeper daemon at " + path + ": it runs as uid 65534, neither this user nor root");
}

TEST(GateClient, ReplyLengthIsCapped) {
  ScratchDir dir;
  const Limits limits{.max_reply = 64};
  // {"ok":"…"} and the newline: exactly 64 bytes pass, 65 do not.
  auto reply_of = [](std::size_t total) { return "{\"ok\":\"" + std::string(total - 10, 'x') + "\"}\n"; };
  // The text around the x's takes 10 bytes, 7 before and 3 after with the newline, so a total of
  // 64 holds 54 x's. The third reply never has a newline, so the client must stop at the limit and
  // not read on for the end of a line.
  FakeDaemon daemon(dir.file("gk.sock"), [&](std::size_t index, const std::string&) {
    if (index == 0) return std::optional<std::string>(reply_of(64));
    if (index == 1) return std::optional<std::string>(reply_of(65));
    return std::optional<std::string>(std::string(100000, 'x'));  // no newline at all
  });
  EXPECT_EQ(call_at(daemon.path(), "ping", args({}), limits), nlohmann::json(std::string(54, 'x')));
  EXPECT_EQ(call_at(daemon.path(), "ping", args({}), limits).error(), "gatekeeper daemon reply longer than 64 bytes");
  EXPECT_EQ(call_at(daemon.path(), "ping", args({}), limits).error(), "gatekeeper daemon reply longer than 64 bytes");
}

TEST(GateClient, SilentDaemonTimesOut) {
  ScratchDir dir;
  // No reply and no close, so only the client's own limit can end the call.
  FakeDaemon daemon(dir.file("gk.sock"), [](std::size_t, const std::string&) { return std::nullopt; });
  // The limit appears in the message, so the 50 here and in the expected text belong together.
  Caller web(at(daemon.path(), Limits{.exchange = 50ms}));
  EXPECT_EQ(web.call("gate.records.list", args({})), error_frame("gatekeeper daemon did not answer within 50 ms"));
}

TEST(GateClient, FullAcceptQueueTimesOut) {
  ScratchDir dir;
  const std::string path = dir.file("gk.sock");
  // With a backlog of 0 the queue is full after very few connections.
  int listener = listening_socket(path, 0);
  // Fill the queue of a listener that never accepts.
  std::vector<int> queued;
  // Non-blocking sockets, so the connect that finds the queue full fails at once instead of
  // hanging the test. That failure ends the loop, and 16 is only an upper bound.
  for (int i = 0; i < 16; ++i) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    path.copy(addr.sun_path, sizeof addr.sun_path - 1);
    int rc = ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
    // Kept before the result is looked at, so the socket that failed is closed with the others.
    queued.push_back(fd);
    if (rc != 0) break;
  }
  // The daemon's socket exists and listens, but there is no place in its queue. The client must
  // give up after its 50 ms, reported in the wording of a system timeout.
  auto result = call_at(path, "ping", args({}), Limits{.connect = 50ms});
  for (int fd : queued) ::close(fd);
  ::close(listener);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "gatekeeper daemon not reachable at " + path +
                                " (Connection timed out (os error 110)). Start it with: gatekeeperd");
}

// ---- Ask listener ----------------------------------------------------------

struct Signals {
  // Signals are recorded while the bus emits them, which may be on the listener's own thread,
  // while the test reads them from its own.
  std::mutex mutex;
  std::vector<std::string> seen;  // name and arguments in diagnostic form
};

std::shared_ptr<Signals> record_signals(app_base::SignalBus& bus) {
  auto signals = std::make_shared<Signals>();
  // The lambda shares ownership of the record, so it stays valid for as long as the bus keeps the
  // listener.
  bus.add_listener([signals](std::string_view name, std::span<const cbor::Value> args) {
    std::lock_guard lock(signals->mutex);
    signals->seen.push_back(std::string(name) + " " +
                            cbor::diagnostic(cbor::Value(cbor::Array(args.begin(), args.end()))));
  });
  return signals;
}

TEST(AskListener, SignalsEachNewQuestionOnce) {
  // One reply for each poll, in order. What is being followed is the id signalled last: a question
  // is signalled when its id differs from it, and both "none pending" and an unusable answer clear
  // it.
  const std::vector<std::string> script = {
      "{\"ok\":{\"id\":1,\"comm\":\"curl\",\"gate\":\"net\",\"resource\":\"example:443\",\"expires_in_secs\":30}}\n",
      "{\"ok\":{\"id\":1,\"comm\":\"curl\"}}\n",  // same question: quiet
      "{\"ok\":null}\n",                          // none pending: forgets the last id
      "{\"ok\":{\"id\":1,\"comm\":\"curl\"}}\n",  // so id 1 goes out again
      "{\"error\":\"busy\"}\n",                   // a failure changes nothing
      "{\"ok\":{\"id\":1}}\n",
      "{\"ok\":{\"id\":2}}\n",
      "{\"ok\":{\"id\":-1}}\n",  // never signalled, and each forgets the last id
      "{\"ok\":{\"id\":1.5}}\n",
      "{\"ok\":{\"id\":\"3\"}}\n",
      "{\"ok\":[2]}\n",
      "{\"ok\":{\"id\":2}}\n",
  };
  ScratchDir dir;
  FakeDaemon daemon(dir.file("gk.sock"), [&](std::size_t index, const std::string&) {
    // After the script every poll gets an error, and an error changes nothing, so further polls
    // can't add signals.
    return std::optional<std::string>(index < script.size() ? script[index] : "{\"error\":\"done\"}\n");
  });
  auto bus = app_base::SignalBus::create();
  auto signals = record_signals(*bus);
  // The short interval lets the whole script be played in little time.
  auto listener = start_ask_listener(bus, at(daemon.path(), {}, 1ms));
  // The poll after the script's end shows that its last answer was handled.
  auto lines = daemon.wait_for_requests(script.size() + 1);
  // Stopped before the signals are compared, so the list no longer changes.
  listener->stop();
  // Fatal: without the extra poll the last answer might not have been handled yet. There may be
  // more polls than that, as they go on until the stop.
  ASSERT_GT(lines.size(), script.size());
  for (const auto& line : lines) EXPECT_EQ(line, "{\"args\":{},\"id\":1,\"op\":\"ask.next\"}\n");
  std::lock_guard lock(signals->mutex);
  // Four signals: id 1, id 1 again after the null, id 2, and id 2 again after the unusable
  // answers. The id 1 that follows the error is quiet, because the error left the last id in
  // place.
  EXPECT_EQ(
      signals->seen,
      (std::vector<std::string>{
          R"(gate.ask [{"comm": "curl", "expires_in_secs": 30, "gate": "net", "id": 1, "resource": "example:443"}])",
          R"(gate.ask [{"comm": "curl", "id": 1}])", R"(gate.ask [{"id": 2}])", R"(gate.ask [{"id": 2}])"}));
}

TEST(AskListener, StopEndsAPollInFlightAndAPause) {
  ScratchDir dir;
  FakeDaemon silent(dir.file("silent.sock"), [](std::size_t, const std::string&) { return std::nullopt; });
  auto bus = app_base::SignalBus::create();
  auto signals = record_signals(*bus);
  // Stopped while waiting for an answer that never comes.
  auto waiting = start_ask_listener(bus, at(silent.path()));
  // Once the request is in, the poll is known to be waiting for its answer.
  silent.wait_for_requests(1);
  waiting->stop();
  // A second stop must return without doing harm.
  waiting->stop();

  // Stopped in its pause between polls; dropping the handle also stops it.
  FakeDaemon quiet(dir.file("quiet.sock"), always("{\"ok\":null}\n"));
  // With an hour between polls, the test can only finish if the pause itself is cut short.
  auto pausing = start_ask_listener(bus, at(quiet.path(), {}, 1h));
  quiet.wait_for_requests(1);
  pausing.reset();
  // Still the one request: the listener didn't poll again on its way out.
  EXPECT_EQ(quiet.wait_for_requests(1).size(), 1u);
  std::lock_guard lock(signals->mutex);
  // Neither an interrupted poll nor a null answer counts as a question.
  EXPECT_TRUE(signals->seen.empty());
}

}  // namespace
}  // namespace ostrel_backend::gatekeeper

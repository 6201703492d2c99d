// The libnotify layer: markup escaping, and the real thing on a private
// session bus of the test's own, first with no notification server on it
// (log output instead), then with a real notification daemon, reading back
// from the bus what it received.
#include "app-base/notify_backend.h"

#include <gio/gio.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app-base/notify.h"

extern char** environ;

namespace app_base::notifications {
namespace {

TEST(NotifyBackendTest, EscapesMarkup) {
  const std::pair<std::string, std::string> cases[] = {
      {"plain text", "plain text"},
      {"<b>bold</b>", "&lt;b&gt;bold&lt;/b&gt;"},
      {"a & b", "a &amp; b"},
      {"&amp;", "&amp;amp;"},
      {"<a href=\"x\">'q'</a>", "&lt;a href=\"x\"&gt;'q'&lt;/a&gt;"},
      {"", ""},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(escape_markup(in), out) << in;
}

// The path of the first of these programs found on PATH, or empty.
std::string find_program(std::initializer_list<const char*> names) {
  for (const char* name : names) {
    const std::string command = std::string("command -v ") + name + " 2>/dev/null";
    if (FILE* p = ::popen(command.c_str(), "r")) {
      char buf[512] = {};
      const bool found = std::fgets(buf, sizeof buf, p) != nullptr;
      ::pclose(p);
      std::string path(buf);
      if (found && !path.empty() && path.back() == '\n') path.pop_back();
      if (!path.empty()) return path;
    }
  }
  return {};
}

// A process of the test's own, ended by its pid.
class Child {
 public:
  Child() = default;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child() { stop(); }

  // Starts argv; with `out`, its standard output is a pipe read through `out`.
  bool start(const std::vector<std::string>& argv, int* out = nullptr) {
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    int fds[2] = {-1, -1};
    if (out != nullptr) {
      if (::pipe(fds) != 0) return false;
      posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
      posix_spawn_file_actions_addclose(&actions, fds[0]);
    }
    const int rc = ::posix_spawn(&pid_, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (out != nullptr) {
      ::close(fds[1]);
      *out = fds[0];
    }
    if (rc != 0) pid_ = -1;
    return rc == 0;
  }
  void stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
};

// A session bus of our own; its address becomes this process's session bus.
class PrivateBus {
 public:
  bool start(const std::string& dbus_daemon) {
    int out = -1;
    if (!daemon_.start({dbus_daemon, "--session", "--nofork", "--print-address=1"}, &out)) return false;
    // The daemon prints its address once it listens: a blocking read of one line.
    std::string address;
    char c = 0;
    while (::read(out, &c, 1) == 1 && c != '\n') address += c;
    ::close(out);
    if (address.empty()) return false;
    ::setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);
    address_ = address;
    // GLib ends the process when its session bus goes away, as this one
    // does at the end of the test: not so for this process.
    GError* error = nullptr;
    session_ = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (session_ == nullptr) {
      g_clear_error(&error);
      return false;
    }
    g_dbus_connection_set_exit_on_close(session_, FALSE);
    return true;
  }
  ~PrivateBus() {
    if (session_ != nullptr) g_object_unref(session_);
  }
  const std::string& address() const { return address_; }

 private:
  Child daemon_;
  std::string address_;
  GDBusConnection* session_ = nullptr;
};

// Waits, with a deadline, until some client owns the notification name.
bool wait_for_server(const std::string& address, std::chrono::seconds limit) {
  GError* error = nullptr;
  GDBusConnection* bus = g_dbus_connection_new_for_address_sync(
      address.c_str(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &error);
  if (bus == nullptr) {
    g_clear_error(&error);
    return false;
  }
  GMainContext* context = g_main_context_new();
  g_main_context_push_thread_default(context);
  bool owned = false;
  const guint watch = g_bus_watch_name_on_connection(
      bus, "org.freedesktop.Notifications", G_BUS_NAME_WATCHER_FLAGS_NONE,
      [](GDBusConnection*, const gchar*, const gchar*, gpointer data) { *static_cast<bool*>(data) = true; },
      nullptr, &owned, nullptr);
  bool timed_out = false;
  GSource* timer = g_timeout_source_new_seconds(static_cast<guint>(limit.count()));
  g_source_set_callback(
      timer,
      [](gpointer data) -> gboolean {
        *static_cast<bool*>(data) = true;
        return G_SOURCE_REMOVE;
      },
      &timed_out, nullptr);
  g_source_attach(timer, context);
  while (!owned && !timed_out) g_main_context_iteration(context, TRUE);
  g_source_destroy(timer);
  g_source_unref(timer);
  g_bus_unwatch_name(watch);
  g_main_context_pop_thread_default(context);
  g_main_context_unref(context);
  g_object_unref(bus);
  return owned;
}

// Where Debian installs notification-daemon.
constexpr char kNotificationDaemon[] = "/usr/lib/notification-daemon/notification-daemon";

// One message as dbus-monitor prints it: the kind ("method call", "method
// return", "signal"), some header fields and the top-level arguments as
// printed ("string \"x\"", "uint32 7", "array [").
struct BusMessage {
  std::string kind, member, serial, reply_serial;
  std::vector<std::string> args;
};

// Whether a notification call or signal holds all its arguments yet:
// dbus-monitor writes a line at a time, so a message's header line can be
// read before the arguments that follow it.
bool whole(const BusMessage& m) {
  static constexpr std::pair<const char*, std::size_t> kArguments[] = {
      {"Notify", 8}, {"CloseNotification", 1}, {"NotificationClosed", 2}};
  for (const auto& [member, count] : kArguments) {
    if (m.member == member) return m.args.size() >= count;
  }
  return true;
}

// dbus-monitor on a bus, watching the notification interface and every
// method return.
class BusMonitor {
 public:
  ~BusMonitor() {
    if (out_ >= 0) ::close(out_);
  }
  // Returns once the monitor watches: it reports losing its own name then.
  bool start(const std::string& program, const std::string& address) {
    if (!child_.start({program, "--address", address, "interface=org.freedesktop.Notifications",
                       "type=method_return"},
                      &out_)) {
      return false;
    }
    return wait_until([](const std::vector<BusMessage>& seen) {
      return std::any_of(seen.begin(), seen.end(), [](const BusMessage& m) { return m.member == "NameLost"; });
    });
  }
  // Reads the monitor's output until `done` holds for the messages so far,
  // for at most 120 s.
  bool wait_until(const std::function<bool(const std::vector<BusMessage>&)>& done) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (!done(messages())) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      pollfd p{out_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char buf[4096];
      const ssize_t n = ::read(out_, buf, sizeof buf);
      if (n <= 0) return false;
      text_.append(buf, static_cast<std::size_t>(n));
    }
    return true;
  }
  const std::string& text() const { return text_; }

 private:
  static std::string field(const std::string& header, const std::string& name) {
    const std::size_t at = header.find(" " + name + "=");
    if (at == std::string::npos) return {};
    const std::size_t from = at + name.size() + 2;
    return header.substr(from, header.find_first_of(" ;", from) - from);
  }
  // Complete lines only: a message's arguments follow its header line,
  // indented, the top-level ones by three spaces; a container's closing
  // bracket at that depth is no argument.
  std::vector<BusMessage> messages() const {
    std::vector<BusMessage> out;
    std::size_t start = 0, end = 0;
    while ((end = text_.find('\n', start)) != std::string::npos) {
      const std::string line = text_.substr(start, end - start);
      start = end + 1;
      if (!line.empty() && line[0] != ' ') {
        BusMessage m;
        m.kind = line.substr(0, line.find(" time="));
        m.member = field(line, "member");
        m.serial = field(line, "serial");
        m.reply_serial = field(line, "reply_serial");
        out.push_back(std::move(m));
      } else if (!out.empty() && line.starts_with("   ") && line.size() > 3 && line[3] != ' ' &&
                 line.substr(3) != "]" && line.substr(3) != ")" && line.substr(3) != "}") {
        out.back().args.push_back(line.substr(3));
      }
    }
    return out;
  }

  Child child_;
  int out_ = -1;
  std::string text_;
};

TEST(NotifyBackendTest, RealServerOnAPrivateSessionBus) {
  const std::string dbus_daemon = find_program({"dbus-daemon"});
  if (dbus_daemon.empty()) GTEST_SKIP() << "dbus-daemon is not installed: no private session bus to test on";
  PrivateBus bus;
  ASSERT_TRUE(bus.start(dbus_daemon));

  // No server on the bus: the platform falls back to standard error.
  {
    auto platform = Platform::create(libnotify_backend("ostrel-test"));
    auto service = Notifications::create("Ostrel", {}, platform);
    ::testing::internal::CaptureStderr();
    service->show({}, std::nullopt, "Hello", "<b>x</b>");
    auto done = std::make_shared<std::promise<void>>();
    auto ran = done->get_future();
    platform->queue([done] { done->set_value(); });
    ASSERT_EQ(ran.wait_for(std::chrono::seconds(120)), std::future_status::ready);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "[notify] show - (replaces None): Hello\n"
              "[notify] no bundle identifier (unbundled dev binary) — falling back to log output\n"
              "[notify] (no notification center) Hello: <b>x</b>\n");
  }

  // Debian's notification-daemon lives outside PATH.
  std::string server = find_program({"dunst", "notification-daemon", "xfce4-notifyd", "mako"});
  if (server.empty() && ::access(kNotificationDaemon, X_OK) == 0) server = kNotificationDaemon;
  if (server.empty()) {
    GTEST_SKIP() << "no notification daemon installed (notification-daemon, dunst, xfce4-notifyd, mako): "
                    "only the fallback without a server was tested";
  }
  if (::getenv("DISPLAY") == nullptr) GTEST_SKIP() << "needs a display for " << server << ": run under xvfb-run -a";
  const std::string dbus_monitor = find_program({"dbus-monitor"});
  ASSERT_FALSE(dbus_monitor.empty()) << "dbus-monitor comes with dbus-daemon";
  BusMonitor monitor;
  ASSERT_TRUE(monitor.start(dbus_monitor, bus.address()));
  Child daemon;
  ASSERT_TRUE(daemon.start({server}));
  ASSERT_TRUE(wait_for_server(bus.address(), std::chrono::seconds(120))) << server << " did not take the name";

  auto backend = libnotify_backend("ostrel-test");
  ASSERT_TRUE(backend->set_up([](const std::string&, bool) {}));
  EXPECT_EQ(backend->add("aa", "Hello <i>", "<b>x</b> & y"), std::nullopt);
  EXPECT_EQ(backend->add("aa", "Hello", "replaced"), std::nullopt);
  backend->remove("aa");

  // What the daemon received and answered, read back from the bus: the
  // first call gets an id, the second replaces that notification, the
  // withdrawal closes it and the daemon reports it closed by the call (3).
  // Each message counts once all its arguments are there.
  std::vector<BusMessage> calls;
  std::string id;
  std::optional<BusMessage> closed;
  ASSERT_TRUE(monitor.wait_until([&](const std::vector<BusMessage>& seen) {
    calls.clear();
    for (const BusMessage& m : seen) {
      if (m.kind == "method call" && (m.member == "Notify" || m.member == "CloseNotification") && whole(m)) {
        calls.push_back(m);
      }
    }
    id.clear();
    if (!calls.empty()) {
      for (const BusMessage& m : seen) {
        if (m.kind == "method return" && m.reply_serial == calls[0].serial && !m.args.empty()) id = m.args[0];
      }
    }
    closed.reset();
    for (const BusMessage& m : seen) {
      if (m.kind == "signal" && m.member == "NotificationClosed" && whole(m)) closed = m;
    }
    return calls.size() >= 3 && !id.empty() && closed.has_value();
  })) << monitor.text();
  ASSERT_EQ(calls.size(), 3u) << monitor.text();
  EXPECT_NE(id, "uint32 0");
  const auto head = [](const BusMessage& m, std::size_t n) {
    return std::vector<std::string>(m.args.begin(), m.args.begin() + std::min(n, m.args.size()));
  };
  EXPECT_EQ(calls[0].member, "Notify");
  EXPECT_EQ(head(calls[0], 5), (std::vector<std::string>{"string \"ostrel-test\"", "uint32 0", "string \"\"",
                                                          "string \"Hello &lt;i&gt;\"",
                                                          "string \"&lt;b&gt;x&lt;/b&gt; &amp; y\""}));
  EXPECT_EQ(calls[1].member, "Notify");
  EXPECT_EQ(head(calls[1], 5),
            (std::vector<std::string>{"string \"ostrel-test\"", id, "string \"\"", "string \"Hello\"",
                                      "string \"replaced\""}));
  EXPECT_EQ(calls[2].member, "CloseNotification");
  EXPECT_EQ(calls[2].args, std::vector<std::string>{id});
  EXPECT_EQ(closed->args, (std::vector<std::string>{id, "uint32 3"}));
  backend.reset();
  daemon.stop();
}

}  // namespace
}  // namespace app_base::notifications

// The libnotify layer: markup escaping, and the real thing on a private
// session bus of the test's own, first with no notification server on it
// (log output instead), then with a notification daemon when one is
// installed.
#include "app-base/notify_backend.h"

#include <gio/gio.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <future>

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
    return true;
  }
  const std::string& address() const { return address_; }

 private:
  Child daemon_;
  std::string address_;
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

  const std::string server = find_program({"dunst", "notification-daemon", "xfce4-notifyd", "mako"});
  if (server.empty()) {
    GTEST_SKIP() << "no notification daemon installed (dunst, notification-daemon, xfce4-notifyd, mako): "
                    "only the fallback without a server was tested";
  }
  Child daemon;
  ASSERT_TRUE(daemon.start({server}));
  if (!wait_for_server(bus.address(), std::chrono::seconds(120))) {
    GTEST_SKIP() << server << " did not take the notification name (no display?)";
  }
  auto backend = libnotify_backend("ostrel-test");
  ASSERT_TRUE(backend->set_up([](const std::string&, bool) {}));
  EXPECT_EQ(backend->add("aa", "Hello", "<b>x</b> & y"), std::nullopt);
  EXPECT_EQ(backend->add("aa", "Hello", "replaced"), std::nullopt);
  backend->remove("aa");
  backend.reset();
  daemon.stop();
}

}  // namespace
}  // namespace app_base::notifications

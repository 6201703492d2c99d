// ./ostrel.sh running nodes as a user runs them: each node under its own
// --home, in a network namespace of the test's own with loopback only (no
// LAN to find each other on), the programs taken from this build tree. Two
// nodes connect, stop on SIGTERM and SIGHUP without leaving a process or a
// socket, and connect again after a restart; a second node on a home in use,
// a core that dies and a core that cannot bind end the node with an error on
// screen.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "app-base/tests/support.h"
#include "common/testing/child_process.h"
#include "core/tests/netns.h"

namespace {

namespace fs = std::filesystem;

// The pid in a state directory's lock file, -1 when there is none.
pid_t lock_holder(const fs::path& dir) {
  std::ifstream in(dir / "instance.lock");
  long pid = -1;
  in >> pid;
  return in ? static_cast<pid_t>(pid) : -1;
}

bool alive(pid_t pid) { return pid > 0 && (::kill(pid, 0) == 0 || errno != ESRCH); }

// One run of the script, its standard output and error collected together.
// The test ends it by pid; should the script itself not end, the programs it
// started are ended by the pids their lock files hold.
class Script : public common::testing::ChildProcess {
 public:
  // No desktop, no session bus, no keystore, no gatekeeper: a node alone.
  Script(const std::vector<std::string>& args, const fs::path& home_of_user)
      : ChildProcess("/bin/bash", with_script(args),
                     {{"OSTREL_BUILT", OSTREL_BUILD_TREE}, {"HOME", home_of_user.string()}, {"QUON_KEYSTORE", "off"}},
                     {"DISPLAY", "WAYLAND_DISPLAY", "XDG_DATA_HOME", "XDG_RUNTIME_DIR", "QUON_SOCKET",
                      "DBUS_SESSION_BUS_ADDRESS", "GATEKEEPER_SOCKET"}) {}
  ~Script() {
    stop();
    for (pid_t pid : programs_) {
      if (alive(pid)) ::kill(pid, SIGKILL);
    }
  }

  // The core's and the backend's pids once they hold their directories, so
  // that they can be ended even if the script cannot.
  void note_programs(const fs::path& home) {
    for (const fs::path& dir : {home / "quon", home / "ostrel"}) programs_.push_back(lock_holder(dir));
  }
  const std::vector<pid_t>& programs() const { return programs_; }

  int signal_and_wait(int sig) {
    signal(sig);
    return wait_exit();
  }

 private:
  static std::vector<std::string> with_script(const std::vector<std::string>& args) {
    std::vector<std::string> all{OSTREL_SCRIPT, "run"};
    all.insert(all.end(), args.begin(), args.end());
    return all;
  }

  std::vector<pid_t> programs_;
};

class NodeScriptTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root: each test makes a network namespace of its own";
    ASSERT_TRUE(quon::testing::enter_namespace("10.79.0.1")) << "could not enter a network namespace";
  }

  app_base::testing::ScratchDir scratch;
  fs::path user = scratch / "user";
};

// A node named `name` under `home`, the other node's backend directory its peer.
std::vector<std::string> node_args(const fs::path& home, const std::string& name, const fs::path& peer_home) {
  return {"--home", home.string(), "--name", name, "--peer", (peer_home / "ostrel").string()};
}

TEST_F(NodeScriptTest, TwoNodesConnectStopCleanlyAndConnectAgainAfterARestart) {
  const fs::path a = scratch / "a";
  const fs::path b = scratch / "b";
  fs::create_directories(user);
  // Two rounds: stopped by SIGTERM and SIGHUP, then started again.
  for (auto [stop_a, stop_b] : {std::pair{SIGTERM, SIGHUP}, std::pair{SIGHUP, SIGTERM}}) {
    SCOPED_TRACE(stop_a == SIGTERM ? "first start" : "after the restart");
    Script node_a(node_args(a, "alice", b), user);
    Script node_b(node_args(b, "bob", a), user);
    ASSERT_TRUE(node_a.wait_for("ostrel-backend: ready: identity alice")) << node_a.output();
    ASSERT_TRUE(node_b.wait_for("ostrel-backend: ready: identity bob")) << node_b.output();
    node_a.note_programs(a);
    node_b.note_programs(b);
    EXPECT_NE(node_a.output().find("core socket " + (a / "core.sock").string()), std::string::npos)
        << node_a.output();
    ASSERT_TRUE(node_a.wait_for("ostrel-backend: connected to bob\n")) << node_a.output();
    ASSERT_TRUE(node_b.wait_for("ostrel-backend: connected to alice\n")) << node_b.output();
    EXPECT_EQ(node_a.output().find("rpc error 202"), std::string::npos) << node_a.output();

    EXPECT_EQ(node_a.signal_and_wait(stop_a), 0) << node_a.output();
    EXPECT_EQ(node_b.signal_and_wait(stop_b), 0) << node_b.output();
    for (const auto* node : {&node_a, &node_b}) {
      EXPECT_NE(node->output().find("ostrel.sh: node stopped\n"), std::string::npos) << node->output();
      EXPECT_NE(node->output().find("ostrel-backend: stopped\n"), std::string::npos) << node->output();
      for (pid_t pid : node->programs()) EXPECT_FALSE(alive(pid)) << pid << "\n" << node->output();
    }
    for (const fs::path& home : {a, b}) {
      EXPECT_FALSE(fs::exists(home / "core.sock")) << home;
      // What the node wrote is the user's alone.
      for (const fs::path& file : {home / "ostrel" / "contact.card", home / "ostrel" / "quon-core.log",
                                   home / "ostrel" / "ds.db", home / "quon" / "quon.conf"}) {
        EXPECT_EQ(fs::status(file).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write)
            << file;
      }
    }
  }
}

TEST_F(NodeScriptTest, ASecondNodeOnAHomeInUseEndsNamingTheHolder) {
  const fs::path home = scratch / "a";
  fs::create_directories(user);
  Script first({"--home", home.string(), "--name", "alice"}, user);
  ASSERT_TRUE(first.wait_for("ostrel-backend: ready:")) << first.output();
  first.note_programs(home);
  const pid_t core = first.programs()[0];
  ASSERT_GT(core, 0);

  Script second({"--home", home.string(), "--name", "alice"}, user);
  EXPECT_NE(second.wait_exit(), 0) << second.output();
  EXPECT_NE(second.output().find("is in use by another process (pid " + std::to_string(core) + ")"),
            std::string::npos)
      << second.output();
  // The first node is untouched.
  EXPECT_TRUE(fs::exists(home / "core.sock"));
  EXPECT_EQ(first.signal_and_wait(SIGTERM), 0) << first.output();
}

TEST_F(NodeScriptTest, ACoreThatDiesStopsTheNodeWithAnError) {
  const fs::path home = scratch / "a";
  fs::create_directories(user);
  Script node({"--home", home.string(), "--name", "alice"}, user);
  ASSERT_TRUE(node.wait_for("ostrel-backend: ready:")) << node.output();
  node.note_programs(home);
  ASSERT_GT(node.programs()[0], 0);
  ASSERT_EQ(::kill(node.programs()[0], SIGKILL), 0);
  EXPECT_EQ(node.wait_exit(), 1) << node.output();
  EXPECT_NE(node.output().find("ostrel.sh: the core ended on its own"), std::string::npos) << node.output();
  EXPECT_NE(node.output().find("ostrel-backend: stopped\n"), std::string::npos) << node.output();
  for (pid_t pid : node.programs()) EXPECT_FALSE(alive(pid)) << pid;
}

TEST_F(NodeScriptTest, ACoreThatCannotBindEndsTheNodeWithTheBindError) {
  // The core's default port, taken inside this namespace.
  const int taken = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(37009);
  ASSERT_EQ(::bind(taken, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(taken, 1), 0);
  fs::create_directories(user);
  // No --home: the user's own data directory and the core's default port.
  Script node({"--name", "alice"}, user);
  EXPECT_EQ(node.wait_exit(), 1) << node.output();
  EXPECT_NE(node.output().find("ERROR on binding quon server socket: Address already in use"), std::string::npos)
      << node.output();
  EXPECT_NE(node.output().find("ostrel.sh: the core could not start"), std::string::npos) << node.output();
  EXPECT_EQ(node.output().find("ostrel-backend"), std::string::npos) << node.output();
  ::close(taken);
}

}  // namespace

// The core as a program: its options and exits, a first start in an empty
// state directory, and an app admitted over each app transport that then
// asks host.get. Each test starts its own core (a child process, or the
// core's thread for the in-process pair) over its own scratch directory.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "common/cbor.h"
#include "core/apps/app_rpc.h"
#include "core/appserver/app_server.h"
#include "core/state/config.h"
#include "core/core.h"
#include "core/core_app.h"
#include "core/state/requests.h"
#include "core/tests/connection_double.h"
#include "core/tests/core_process.h"

namespace quon {
namespace {

namespace cb = common::cbor;
using testing::CoreProcess;
using testing::RawApp;
using testing::ScratchDir;

// Options that keep a core to itself: a port the system chooses, no LAN,
// no outside services.
const std::vector<std::string> kQuiet{"-p", "0", "-b", "-l", "-n"};

std::vector<std::string> quiet_with(std::vector<std::string> more) {
  std::vector<std::string> args = kQuiet;
  args.insert(args.end(), more.begin(), more.end());
  return args;
}

cb::Value read_conf(const std::string& state) {
  auto bytes = testing::read_file(state + "/quon/quon.conf");
  auto v = cb::decode(bytes);
  return v ? *v : cb::Value();
}

struct ExitCase {
  const char* name;
  std::vector<std::string> args;
  const char* text;
  bool started = false;  // the failure came after the host's files were read
};

void PrintTo(const ExitCase& c, std::ostream* os) { *os << c.name; }

class CoreExitTest : public ::testing::TestWithParam<ExitCase> {};

TEST_P(CoreExitTest, EndsWithStatusOneAndItsText) {
  ScratchDir dir;
  CoreProcess core(GetParam().args, dir.path());
  EXPECT_EQ(core.wait_exit(), 1) << core.output();
  EXPECT_NE(core.output().find(GetParam().text), std::string::npos) << core.output();
  // Refused options end the core before it makes anything.
  if (!GetParam().started) {
    EXPECT_EQ(::access((dir / "quon/quon.conf").c_str(), F_OK), -1);
  }
}

const char kUsage[] = "  Usage: " QUON_CORE_EXE " [options]\n";

INSTANTIATE_TEST_SUITE_P(
    Options, CoreExitTest,
    ::testing::Values(
        ExitCase{"help", {"-h"}, kUsage}, ExitCase{"unknown_option", {"-x"}, kUsage},
        ExitCase{"bootstrap_without_colon", {"-B", "node"}, "Invalid bootstrap format, expected host:port\n"},
        ExitCase{"stun_without_colon", {"-T", "stun"}, "Invalid -T format, expected host:port\n"},
        ExitCase{"client_not_ipv4", {"-c", "300.1.2.3"}, "Invalid IP address format\n"},
        ExitCase{"unknown_transport",
                 {"-t", "pipe"},
                 "Error: Unknown transport spec 'pipe'\n  Supported: tcp:<port>, unix:<path>, stdio, inproc\n"},
        ExitCase{"fifth_transport",
                 {"-t", "inproc", "-t", "inproc", "-t", "inproc", "-t", "inproc", "-t", "inproc"},
                 "Error: Maximum 4 transports supported\n"},
        ExitCase{"tcp_port_zero",
                 quiet_with({"-t", "tcp:0"}),
                 "TCP transport: invalid port '0'\nError: Failed to setup transport 0\nFailed to setup app transports\n",
                 true},
        ExitCase{"tcp_port_65536", quiet_with({"-t", "tcp:65536"}), "TCP transport: invalid port '65536'\n", true},
        ExitCase{"tcp_port_not_a_number", quiet_with({"-t", "tcp:web"}), "TCP transport: invalid port 'web'\n", true},
        ExitCase{"unix_without_path", quiet_with({"-t", "unix:"}),
                 "Unix transport: path required\nError: Failed to setup transport 0\n", true},
        ExitCase{"admit_all_over_legacy_tcp", quiet_with({"-Q"}), "-Q needs every app transport to be local"},
        ExitCase{"admit_all_over_tcp", quiet_with({"-Q", "-t", "inproc", "-t", "tcp:9"}),
                 "-Q needs every app transport to be local"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(CoreProgram, UsageNamesTheCoreAndItsVersion) {
  ScratchDir dir;
  CoreProcess core({"-h"}, dir.path());
  ASSERT_EQ(core.wait_exit(), 1);
  EXPECT_EQ(core.output().rfind(std::string("Quon Core ") + kQuonCoreVersion + "\n\n" + kUsage, 0), 0u)
      << core.output();
}

// A first start over the unix transport: quon.conf with the host key, the
// socket private to this user, and an app admitted that asks host.get.
TEST(CoreProgram, FirstStartOverUnixSocket) {
  ScratchDir dir;
  std::string socket = dir / "run/core.sock";
  CoreProcess core(quiet_with({"-t", "unix:" + socket}), dir.path());
  ASSERT_TRUE(core.wait_for("ICE off (-n)\n")) << core.output();
  for (const char* line : {"Nearby broadcast disabled\n", "Nearby listen disabled\n", "ICE off (-n)\n",
                           "Creating new host key\n"}) {
    EXPECT_NE(core.output().find(line), std::string::npos) << line;
  }
  int node_port = core.number_after("Node port ");
  EXPECT_GT(node_port, 0);

  cb::Value conf = read_conf(dir.path());
  ASSERT_TRUE(conf.is_map());
  std::vector<std::string> keys;
  for (const auto& [k, v] : conf.as_map()) keys.push_back(k.as_text());
  char host_name[48];
  quon_host_name_from_system(host_name);
  std::vector<std::string> expected{"version", "id", "hostSeed"};
  if (host_name[0] != '\0') expected.push_back("host_name");
  EXPECT_EQ(keys, expected);

  struct stat st{};
  ASSERT_EQ(::stat(socket.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat((dir / "run").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  int fd = testing::connect_unix(socket);
  ASSERT_GE(fd, 0);
  RawApp app(fd, fd, "unix-app", 3);
  app.own_descriptors();
  ASSERT_EQ(app.admit(true), "approved") << core.output();
  EXPECT_EQ(app.core_key(), conf.find("id")->as_bytes());
  cb::Value reply = app.call("host.get", {}, 1);
  ASSERT_TRUE(reply.is_map()) << core.output();
  EXPECT_EQ(reply.find("ack")->as_integer(), 1);
  const cb::Value& data = *reply.find("data");
  EXPECT_EQ(data.find("hid")->as_bytes(), conf.find("id")->as_bytes());
  EXPECT_EQ(data.find("port")->as_integer(), node_port);
  if (host_name[0] != '\0') {
    EXPECT_EQ(data.find("name")->as_text(), host_name);
  }

  // A second start keeps the host, and clears the temporaries a kill in
  // the middle of a save leaves beside the core's files.
  core.stop();
  const std::string stale[] = {"quon.conf.tmp", "quon_requests.db.tmp", "quon_identity_db.cbor.tmp",
                               "quon_apps.db.tmp"};
  for (const std::string& name : stale) {
    std::ofstream(dir / ("quon/" + name)) << "half";
  }
  CoreProcess again(quiet_with({"-t", "unix:" + socket}), dir.path());
  ASSERT_TRUE(again.wait_for("App transport: unix:")) << again.output();
  for (const std::string& name : stale) {
    EXPECT_FALSE(std::filesystem::exists(dir / ("quon/" + name))) << name;
  }
  EXPECT_EQ(again.output().find("Creating new host key"), std::string::npos);
  EXPECT_EQ(read_conf(dir.path()).find("id")->as_bytes(), conf.find("id")->as_bytes());
}

// Contact and join requests stored by an earlier run are there again.
TEST(CoreProgram, StoredRequestsAreLoadedAtStartUp) {
  ScratchDir dir;
  {
    testing::install_test_hooks();
    quon_core_t* earlier = static_cast<quon_core_t*>(std::calloc(1, sizeof(quon_core_t)));
    quon_core_base_init(earlier);
    ASSERT_EQ(quon_core_set_dir(earlier, (dir / "quon").c_str()), 0);
    cb::Bytes cert = cb::encode(cb::Map{{"data", cb::Value(cb::encode(cb::Map{{"uid", cb::Bytes(32, 0x21)}}))}});
    const std::vector<std::uint8_t> luid(32, 0x11);
    EXPECT_NE(quon_request_add_outgoing(earlier, luid.data(), cert.data(), cert.size(), nullptr, 0), nullptr);
    quon_core_base_free(earlier);
    std::free(earlier);
  }
  CoreProcess core(quiet_with({"-t", "unix:" + (dir / "core.sock")}), dir.path());
  EXPECT_TRUE(core.wait_for("request db: loaded 1 pending/outgoing request(s)\n")) << core.output();
}

// Over a tcp transport. Others can reach TCP, so no app claims the core
// there: an admin app on the user's own socket approves the TCP app before
// it is served.
TEST(CoreProgram, AppOverTcpIsAdmittedAndGetsTheHost) {
  ScratchDir dir;
  std::string socket = dir / "core.sock";
  std::uint16_t port = testing::free_tcp_port();
  CoreProcess core(quiet_with({"-t", "unix:" + socket, "-t", "tcp:" + std::to_string(port)}), dir.path());
  ASSERT_TRUE(core.wait_for("ICE off (-n)\n")) << core.output();

  int fd = testing::connect_tcp(port);
  ASSERT_GE(fd, 0);
  RawApp app(fd, fd, "tcp-app", 4);
  app.own_descriptors();
  ASSERT_EQ(app.admit(true), "pending") << core.output();

  int admin_fd = testing::connect_unix(socket);
  ASSERT_GE(admin_fd, 0);
  RawApp admin(admin_fd, admin_fd, "admin-app", 3);
  admin.own_descriptors();
  ASSERT_EQ(admin.admit(true), "approved") << core.output();
  cb::Value approved = admin.call("app.approve", {cb::Value::bytes(std::span(app.id(), 32))}, 1);
  ASSERT_TRUE(approved.is_map() && approved.find("data") != nullptr) << cb::diagnostic(approved);

  cb::Value status = app.read_frame();
  ASSERT_TRUE(status.is_map() && status.find("auth") != nullptr) << cb::diagnostic(status);
  EXPECT_EQ(status.find("auth")->find("status")->as_text(), "approved");
  EXPECT_EQ(cb::diagnostic(app.read_frame()), "{\"type\": \"signal\", \"signal\": \"ready\"}");
  cb::Value reply = app.call("host.get", {}, 2);
  ASSERT_TRUE(reply.is_map()) << core.output();
  EXPECT_EQ(reply.find("data")->find("hid")->as_bytes(), read_conf(dir.path()).find("id")->as_bytes());
}

// The legacy TCP app server of -a serves apps like a tcp transport; the
// first admin request there waits for an admin app too.
TEST(CoreProgram, AppOverTheLegacyServerWaitsForAnAdmin) {
  ScratchDir dir;
  std::uint16_t port = testing::free_tcp_port();
  CoreProcess core(quiet_with({"-a", std::to_string(port)}), dir.path());
  ASSERT_TRUE(core.wait_for("ICE off (-n)\n")) << core.output();
  int fd = testing::connect_tcp(port);
  ASSERT_GE(fd, 0);
  RawApp app(fd, fd, "tcp-app", 4);
  app.own_descriptors();
  EXPECT_EQ(app.admit(true), "pending") << core.output();
  EXPECT_TRUE(core.wait_for("tcp-app is quarantined until an admin app approves it")) << core.output();
}

// Another user's program reaching the app port over loopback is refused
// at once, on a tcp transport and on the legacy server alike; the user's
// own program still gets in (above).
TEST(CoreProgram, AnotherUsersAppOverLoopbackTcpIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  for (const char* flag : {"-t", "-a"}) {
    ScratchDir dir;
    std::uint16_t port = testing::free_tcp_port();
    std::string spec = std::string(flag) == "-t" ? "tcp:" + std::to_string(port) : std::to_string(port);
    CoreProcess core(quiet_with({flag, spec}), dir.path());
    ASSERT_TRUE(core.wait_for("ICE off (-n)\n")) << core.output();
    // The other user connects and waits for the core to close on it.
    pid_t other = ::fork();
    ASSERT_GE(other, 0);
    if (other == 0) {
      if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(2);
      int fd = testing::connect_tcp(port);
      if (fd < 0) ::_exit(3);
      pollfd p{fd, POLLIN, 0};
      char byte;
      ::_exit(::poll(&p, 1, 120000) == 1 && ::recv(fd, &byte, 1, 0) == 0 ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(other, &status, 0), other);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << flag << " " << status;
    EXPECT_TRUE(core.wait_for("TCP transport: refusing a local connection from uid 65534")) << core.output();
  }
}

// -d 0: the DHT's socket gets a port from the system, which is printed.
TEST(CoreProgram, TheDhtOnPortZeroReportsThePortItGot) {
  ScratchDir dir;
  CoreProcess core(quiet_with({"-t", "unix:" + (dir / "run/core.sock"), "-d", "0"}), dir.path());
  ASSERT_TRUE(core.wait_for(" (random)\n")) << core.output();
  EXPECT_GT(core.number_after("DHT initialized on port "), 0) << core.output();
}

// Over standard input and output; the core's own printing goes to its
// standard error and never into the stream.
TEST(CoreProgram, AppOverStdioIsAdmittedAndGetsTheHost) {
  ScratchDir dir;
  CoreProcess core(quiet_with({"-t", "stdio"}), dir.path(), true);
  ASSERT_TRUE(core.wait_for("App transport: stdio\n")) << core.output();
  RawApp app(core.stream_out(), core.stream_in(), "stdio-app", 5);
  ASSERT_EQ(app.admit(true), "approved") << core.output();
  cb::Value reply = app.call("host.get", {}, 3);
  ASSERT_TRUE(reply.is_map()) << core.output();
  EXPECT_EQ(reply.find("ack")->as_integer(), 3);
  EXPECT_NE(core.output().find("Node port "), std::string::npos);
}

// Admit-all with only local transports starts, and admits an app that
// asked for nothing.
TEST(CoreProgram, AdmitAllServesLocalTransports) {
  ScratchDir dir;
  std::string socket = dir / "core.sock";
  CoreProcess core(quiet_with({"-Q", "-t", "unix:" + socket}), dir.path());
  ASSERT_TRUE(core.wait_for("App transport: unix:")) << core.output();
  int fd = testing::connect_unix(socket);
  ASSERT_GE(fd, 0);
  RawApp app(fd, fd, "plain-app", 6);
  app.own_descriptors();
  EXPECT_EQ(app.admit(false), "approved") << core.output();
  EXPECT_TRUE(core.wait_for("approved: approve-all (-Q)"));
}

TEST(CoreProgram, TheTwentyFirstAppFindsNoSlot) {
  ScratchDir dir;
  std::string socket = dir / "core.sock";
  CoreProcess core(quiet_with({"-t", "unix:" + socket}), dir.path());
  ASSERT_TRUE(core.wait_for("App transport: unix:")) << core.output();
  std::vector<int> fds;
  for (int i = 0; i < kQuonAppSlots; ++i) {
    fds.push_back(testing::connect_unix(socket));
    ASSERT_GE(fds.back(), 0);
  }
  // Each connection has its slot once it is served: the opener and a
  // hello on the last one is answered.
  RawApp last(fds.back(), fds.back(), "twentieth", 8);
  ASSERT_EQ(last.admit(true), "approved") << core.output();
  int extra = testing::connect_unix(socket);
  ASSERT_GE(extra, 0);
  RawApp refused(extra, extra, "twenty-first", 9);
  refused.own_descriptors();
  EXPECT_TRUE(refused.read_closed());
  EXPECT_TRUE(core.wait_for("No vacant app connection found!\n"));
  for (int fd : fds) ::close(fd);
}

// Only this user's processes may talk to the core: another uid cannot
// reach the socket file, and even when it can, the core refuses it before
// admission.
TEST(CoreProgram, AnotherUserIsRefusedBeforeAdmission) {
  if (::geteuid() != 0) {
    GTEST_SKIP() << "needs root: the test connects from a child process switched to the user nobody";
  }
  constexpr uid_t kNobody = 65534;
  ScratchDir dir;
  std::string run = dir / "run";
  std::string socket = run + "/core.sock";
  CoreProcess core(quiet_with({"-t", "unix:" + socket}), dir.path());
  ASSERT_TRUE(core.wait_for("App transport: unix:")) << core.output();

  // Run `body` as nobody in a child process; its exit status.
  auto as_nobody = [&](auto body) {
    pid_t pid = ::fork();
    if (pid == 0) {
      if (::setgid(kNobody) != 0 || ::setuid(kNobody) != 0) ::_exit(90);
      ::_exit(body());
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 99;
  };

  ::chmod(dir.path().c_str(), 0711);
  EXPECT_EQ(as_nobody([&] {
              int fd = testing::connect_unix(socket);
              return fd < 0 && errno == EACCES ? 0 : 1;
            }),
            0);

  // Opened up by mistake, the socket still admits no one else.
  ::chmod(run.c_str(), 0711);
  ::chmod(socket.c_str(), 0666);
  EXPECT_EQ(as_nobody([&] {
              int fd = testing::connect_unix(socket);
              if (fd < 0) return 2;
              RawApp intruder(fd, fd, "intruder", 10);
              intruder.send_opener();
              intruder.send(cb::Map{{"hello", cb::Map{{"pubkey", cb::Bytes(32, 1)},
                                                      {"nonce", cb::Bytes(32, 2)},
                                                      {"name", "intruder"}}}});
              return intruder.read_closed(testing::kWait) ? 0 : 3;
            }),
            0);
  EXPECT_TRUE(core.wait_for("Unix transport: refusing a connection from uid 65534")) << core.output();
  EXPECT_EQ(core.output().find("app auth:"), std::string::npos) << core.output();
}

// The in-process pair: the core on a thread of this process, the app on
// the pair's other end, as an app that embeds the core runs it.
TEST(CoreInProcess, AppOnThePairIsAdmittedAndGetsTheHost) {
  ScratchDir dir;
  quon_core_set_state_dir((dir / "state").c_str());
  std::atomic<bool> stop{false};
  int status = -1;
  std::thread kernel([&] {
    std::vector<std::string> args{"quon-core", "-t", "inproc", "-b", "-l", "-n", "-p", "0"};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    status = quon_core_app_run_until(static_cast<int>(args.size()), argv.data(), &stop);
  });
  // The descriptor exists once the core has set the transport up.
  auto deadline = testing::Clock::now() + testing::kWait;
  int fd = -1;
  while ((fd = app_transport_inproc_app_fd(0)) < 0 && testing::Clock::now() < deadline) std::this_thread::yield();
  ASSERT_GE(fd, 0);
  {
    RawApp app(fd, fd, "embedded", 11);
    EXPECT_EQ(app.admit(false), "approved");  // in-process: the host program itself
    cb::Value reply = app.call("host.get", {}, 4);
    ASSERT_TRUE(reply.is_map());
    auto conf = cb::decode(testing::read_file(dir / "state/quon.conf"));
    ASSERT_TRUE(conf.has_value());
    EXPECT_EQ(reply.find("data")->find("hid")->as_bytes(), conf->find("id")->as_bytes());
  }
  stop = true;
  kernel.join();
  EXPECT_EQ(status, 0);
  EXPECT_EQ(app_transport_inproc_app_fd(0), -1);
  quon_core_set_state_dir(nullptr);
}

}  // namespace
}  // namespace quon

// One core per state directory and per socket: the state directory must be
// this user's alone and is locked for the core's life; a socket file is
// replaced only when no one answers on it, and a stopping core removes only
// the socket it made. Each test runs core processes of its own.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "core/tests/core_process.h"

namespace quon {
namespace {

using testing::CoreProcess;
using testing::ScratchDir;

std::vector<std::string> quiet_on(const std::string& socket) {
  return {"-p", "0", "-b", "-l", "-n", "-t", "unix:" + socket};
}

// A socket file at `path` that nothing listens on any more.
bool make_stale_socket(const std::string& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
  const bool bound = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return bound;
}

ino_t inode(const std::string& path) {
  struct stat st{};
  return ::lstat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

bool answers(const std::string& socket) {
  const int fd = testing::connect_unix(socket);
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

struct DirCase {
  const char* name;
  std::function<void(const std::string& quon_dir)> prepare;
  const char* reason;
  bool needs_root = false;
};

void PrintTo(const DirCase& c, std::ostream* os) { *os << c.name; }

class StateDirRefused : public ::testing::TestWithParam<DirCase> {};

TEST_P(StateDirRefused, TheCoreEndsNamingTheDirectoryAndWhy) {
  if (GetParam().needs_root && ::geteuid() != 0) {
    GTEST_SKIP() << "needs root: the directory is given to the user nobody";
  }
  ScratchDir dir;
  const std::string quon_dir = dir / "quon";
  GetParam().prepare(quon_dir);
  CoreProcess core(quiet_on(dir / "core.sock"), dir.path());
  EXPECT_EQ(core.wait_exit(), 1) << core.output();
  EXPECT_NE(core.output().find("state directory " + quon_dir + " " + GetParam().reason), std::string::npos)
      << core.output();
  // Nothing of the core's was written there.
  EXPECT_EQ(::access((quon_dir + "/quon.conf").c_str(), F_OK), -1);
  EXPECT_EQ(::access((dir / "core.sock").c_str(), F_OK), -1);
}

INSTANTIATE_TEST_SUITE_P(
    Core, StateDirRefused,
    ::testing::Values(
        DirCase{"world_writable",
                [](const std::string& d) {
                  ::mkdir(d.c_str(), 0700);
                  ::chmod(d.c_str(), 0777);
                },
                "is writable by group or others (mode 777)"},
        DirCase{"group_writable",
                [](const std::string& d) {
                  ::mkdir(d.c_str(), 0700);
                  ::chmod(d.c_str(), 0770);
                },
                "is writable by group or others (mode 770)"},
        DirCase{"symbolic_link",
                [](const std::string& d) {
                  ::mkdir((d + ".real").c_str(), 0700);
                  (void)::symlink((d + ".real").c_str(), d.c_str());
                },
                "is a symbolic link"},
        DirCase{"another_users",
                [](const std::string& d) {
                  ::mkdir(d.c_str(), 0700);
                  (void)::chown(d.c_str(), 65534, 65534);
                },
                "is owned by uid 65534, not by this user", true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(SingleCore, ASecondCoreOnTheSameStateDirectoryEndsNamingTheHolder) {
  ScratchDir dir;
  CoreProcess first(quiet_on(dir / "a.sock"), dir.path());
  ASSERT_TRUE(first.wait_for("ICE off (-n)\n")) << first.output();
  struct stat st{};
  ASSERT_EQ(::stat((dir / "quon/instance.lock").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  CoreProcess second(quiet_on(dir / "b.sock"), dir.path());
  EXPECT_EQ(second.wait_exit(), 1) << second.output();
  EXPECT_NE(second.output().find("state directory " + (dir / "quon") + " is in use by another process (pid " +
                                 std::to_string(first.pid()) + ")"),
            std::string::npos)
      << second.output();
  EXPECT_TRUE(answers(dir / "a.sock"));

  // Once the first has stopped, the directory is free again.
  first.stop();
  CoreProcess third(quiet_on(dir / "a.sock"), dir.path());
  EXPECT_TRUE(third.wait_for("ICE off (-n)\n")) << third.output();
}

TEST(SingleCore, ALiveSocketIsNeverTakenOverAndAStaleOneIsReplaced) {
  ScratchDir dir;
  const std::string socket = dir / "core.sock";
  ASSERT_TRUE(make_stale_socket(socket));
  CoreProcess first(quiet_on(socket), dir / "one");
  ASSERT_TRUE(first.wait_for("ICE off (-n)\n")) << first.output();
  EXPECT_TRUE(answers(socket));
  const ino_t first_socket = inode(socket);

  // Another core with its own state directory on the same socket path.
  CoreProcess second(quiet_on(socket), dir / "two");
  EXPECT_EQ(second.wait_exit(), 1) << second.output();
  EXPECT_NE(second.output().find("Unix transport: " + socket + " is in use"), std::string::npos) << second.output();
  EXPECT_EQ(inode(socket), first_socket);
  EXPECT_TRUE(answers(socket));

  // Stopped cleanly, the core removes the socket it made.
  first.stop();
  EXPECT_EQ(::access(socket.c_str(), F_OK), -1);
}

TEST(SingleCore, AStoppingCoreLeavesASocketItDidNotMake) {
  ScratchDir dir;
  const std::string socket = dir / "core.sock";
  CoreProcess core(quiet_on(socket), dir.path());
  ASSERT_TRUE(core.wait_for("ICE off (-n)\n")) << core.output();
  // Someone else's socket now sits at the path.
  ASSERT_EQ(::unlink(socket.c_str()), 0);
  ASSERT_TRUE(make_stale_socket(socket));
  const ino_t theirs = inode(socket);
  core.stop();
  EXPECT_EQ(inode(socket), theirs);
}

}  // namespace
}  // namespace quon

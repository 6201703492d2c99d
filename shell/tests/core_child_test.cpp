// The core as the program's child: started only when its socket does not
// answer, waited for, and at the end stopped by pid — never a core the
// program did not start.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <cerrno>
#include <filesystem>

#include "core/tests/core_process.h"
#include "shell/core_child.h"

namespace shell {
namespace {

namespace fs = std::filesystem;
using quon::testing::CoreProcess;
using quon::testing::ScratchDir;

const std::vector<std::string> kLocalOnly = {"-p", "0", "-b", "-l", "-n"};

bool alive(pid_t pid) { return ::kill(pid, 0) == 0 || errno != ESRCH; }

TEST(CoreChild, StartsACoreWhenNoneAnswersAndStopsExactlyThatOne) {
  ScratchDir dir;
  ::setenv("XDG_DATA_HOME", (dir / "data").c_str(), 1);
  const fs::path socket = dir / "run/core.sock";
  EXPECT_FALSE(socket_answers(socket));

  CoreLaunch launch{QUON_CORE_EXE, kLocalOnly, dir / "core.log", std::chrono::seconds(120)};
  auto child = CoreChild::ensure(socket, launch);
  ASSERT_TRUE(child) << child.error();
  ASSERT_TRUE(child->started());
  const pid_t pid = child->pid();
  EXPECT_TRUE(socket_answers(socket));
  EXPECT_TRUE(alive(pid));

  // A second program finds it answering and starts nothing.
  auto second = CoreChild::ensure(socket, launch);
  ASSERT_TRUE(second) << second.error();
  EXPECT_FALSE(second->started());
  second->stop();
  EXPECT_TRUE(socket_answers(socket)) << "stopping a core it did not start ends nothing";

  child->stop();
  EXPECT_FALSE(alive(pid)) << "stopped and reaped";
  EXPECT_FALSE(fs::exists(socket)) << "no socket file is left behind";
  EXPECT_FALSE(child->started());
}

TEST(CoreChild, ARunningCoreIsUsedAndLeftAlone) {
  ScratchDir dir;
  const fs::path socket = dir / "core.sock";
  std::vector<std::string> args = kLocalOnly;
  args.insert(args.end(), {"-t", "unix:" + socket.string()});
  CoreProcess core(args, dir / "core");
  ASSERT_TRUE(core.wait_for("ICE off (-n)\n")) << core.output();

  {
    auto child = CoreChild::ensure(socket, CoreLaunch{QUON_CORE_EXE, kLocalOnly, dir / "core.log"});
    ASSERT_TRUE(child) << child.error();
    EXPECT_FALSE(child->started());
  }  // its end stops nothing
  EXPECT_TRUE(alive(core.pid()));
  EXPECT_TRUE(socket_answers(socket));
}

TEST(CoreChild, ACoreThatEndsBeforeItsSocketAnswersIsAnError) {
  ScratchDir dir;
  const fs::path socket = dir / "core.sock";
  // /bin/false takes any arguments and ends with status 1.
  auto child = CoreChild::ensure(socket, CoreLaunch{"/bin/false", {}, dir / "core.log"});
  ASSERT_FALSE(child);
  EXPECT_EQ(child.error(), "core /bin/false ended with status 1 before its socket answered (log: " +
                               (dir / "core.log") + ")");

  auto missing = CoreChild::ensure(socket, CoreLaunch{dir / "no-such-core", {}, dir / "core.log"});
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().find("ended with status 127"), std::string::npos) << missing.error();
}

}  // namespace
}  // namespace shell

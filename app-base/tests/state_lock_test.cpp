// One process per state directory: the second taker is refused with the
// directory and the holder's pid, the lock goes with its holder, and a
// program started by the holder does not inherit it.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include "app-base/state_lock.h"
#include "app-base/tests/support.h"

namespace app_base {
namespace {

using testing::ScratchDir;

TEST(StateLock, SecondTakerIsRefusedWithTheDirectoryAndTheHoldersPid) {
  ScratchDir dir;
  auto first = StateLock::acquire(dir.path());
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(StateLock::holder(dir.path()), ::getpid());

  // A second open of the file is a second taker, even in this process.
  auto second = StateLock::acquire(dir.path());
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error(), "state directory " + dir.path().string() + " is in use by another process (pid " +
                                std::to_string(::getpid()) + ")");

  // Released with its holder: the next one takes it and writes its pid
  // over the old one.
  first = std::unexpected(std::string("released"));
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    auto taken = StateLock::acquire(dir.path());
    ::_exit(taken && StateLock::holder(dir.path()) == ::getpid() ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

TEST(StateLock, AProgramStartedByTheHolderDoesNotKeepTheLock) {
  ScratchDir dir;
  auto lock = StateLock::acquire(dir.path());
  ASSERT_TRUE(lock) << lock.error();
  // A child that execs and keeps running (as the core a program starts
  // does) must not hold the lock past its parent's release.
  int hold[2];
  int started[2];
  ASSERT_EQ(::pipe(hold), 0);
  ASSERT_EQ(::pipe(started), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::dup2(hold[0], 0);
    ::dup2(started[1], 1);
    ::close(hold[1]);
    ::close(started[0]);
    ::execl("/bin/sh", "sh", "-c", "echo up; read line", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(hold[0]);
  ::close(started[1]);
  // Its first line comes after the exec, when inherited descriptors
  // without close-on-exec are all that is left of ours.
  char up[3] = {};
  ASSERT_EQ(::read(started[0], up, sizeof up), 3);
  ::close(started[0]);
  lock = std::unexpected(std::string("released"));
  auto again = StateLock::acquire(dir.path());
  EXPECT_TRUE(again) << again.error();
  // Closing the pipe ends the child's read.
  ::close(hold[1]);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
}

TEST(StateLock, MissingDirectoryIsAnErrorNamingIt) {
  ScratchDir dir;
  auto lock = StateLock::acquire(dir.path().string() + "/absent");
  ASSERT_FALSE(lock);
  EXPECT_EQ(lock.error().rfind("lock state dir " + dir.path().string() + "/absent: ", 0), 0u) << lock.error();
}

}  // namespace
}  // namespace app_base

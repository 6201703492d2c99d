// The core on a thread of the test's own process, started as the app starts
// it: the argument list, the in-process descriptor, one core at a time, and
// a clean stop.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "core-runner/runner.h"
#include "core-runner/tests/support.h"
#include "core/appserver/app_server.h"

namespace core_runner {
namespace {

using Strings = std::vector<std::string>;

TEST(BuildArgv, TheProgramNameThenTheDefaultsOrTheGivenArguments) {
  EXPECT_EQ(build_argv("ostrel"), (Strings{"ostrel", "-t", "inproc", "-b", "-l"}));
  EXPECT_EQ(build_argv("ostrel", Strings{"-t", "inproc:2", "-n"}), (Strings{"ostrel", "-t", "inproc:2", "-n"}));
  EXPECT_EQ(build_argv("ostrel", Strings{}), (Strings{"ostrel"}));
}

TEST(RunBlockingWithArgvDeathTest, AnArgumentWithAZeroByteStopsBeforeTheCoreStarts) {
  ::testing::FLAGS_gtest_death_test_style = "threadsafe";
  EXPECT_DEATH(run_blocking_with_argv({"ostrel", std::string("-t\0x", 4)}), "argv element contains NUL");
}

// The arguments reach the core's own option reader as given, in order.
TEST(RunBlockingWithArgv, HandsTheArgumentsToTheCore) {
  std::atomic<bool> stop{true};
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  const int status = run_blocking_with_argv({"ostrel-test", "-b", "-t", "pipe"}, &stop);
  const std::string out = ::testing::internal::GetCapturedStdout() + ::testing::internal::GetCapturedStderr();
  EXPECT_NE(status, 0);
  EXPECT_NE(out.find("Unknown transport spec 'pipe'"), std::string::npos) << out;
}

TEST(Kernel, RunsWithTheAppsArgumentsAndStopsCleanly) {
  testing::ScratchDir scratch;
  const auto core_dir = scratch / "state/core";
  auto kernel = spawn_kernel(testing::kernel_argv("ostrel-test"), core_dir);
  ASSERT_TRUE(kernel.has_value()) << kernel.error();

  // The directory the runner made is the user's alone.
  struct stat st {};
  ASSERT_EQ(::stat(core_dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  auto fd = wait_for_inproc_fd_at(0);
  ASSERT_TRUE(fd.has_value()) << fd.error();
  EXPECT_GE(*fd, 0);
  // One in-process pair, as "-t inproc" asks; the core wrote its files
  // where it was told.
  EXPECT_EQ(quon::app_transport_inproc_app_count(), 1);
  EXPECT_TRUE(std::filesystem::exists(core_dir / "quon.conf"));

  auto second = spawn_kernel(testing::kernel_argv("ostrel-test"), scratch / "other");
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error(), "a core already runs in this process");

  EXPECT_FALSE((*kernel)->finished());
  EXPECT_EQ((*kernel)->stop(), 0);
  EXPECT_TRUE((*kernel)->finished());
  // The core closed the app ends it made.
  EXPECT_EQ(quon::app_transport_inproc_app_fd(0), -1);

  // Once it stopped, another may run.
  auto again = spawn_kernel(testing::kernel_argv("ostrel-test"), core_dir);
  ASSERT_TRUE(again.has_value()) << again.error();
  EXPECT_TRUE(wait_for_inproc_fd_at(0).has_value());
}

}  // namespace
}  // namespace core_runner

// The fuzz entry points' scratch folder is gone once the process that made
// it has ended, with what was written in it.
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "common/fuzz/fuzz.h"

namespace {

TEST(FuzzScratchFolder, IsRemovedWhenTheProcessEnds) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::close(fds[0]);
    const std::filesystem::path& dir = ostrel_fuzz::scratch_folder();
    std::ofstream(dir / "input") << "an input";
    const std::string path = dir.string();
    const bool told = ::write(fds[1], path.data(), path.size()) == static_cast<ssize_t>(path.size());
    ::close(fds[1]);
    std::exit(told ? 0 : 1);
  }
  ::close(fds[1]);
  std::string path;
  char buffer[256];
  for (ssize_t n; (n = ::read(fds[0], buffer, sizeof buffer)) > 0;) path.append(buffer, static_cast<std::size_t>(n));
  ::close(fds[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  ASSERT_TRUE(path.find("ostrel-fuzz-") != std::string::npos) << path;
  EXPECT_FALSE(std::filesystem::exists(path)) << path;
}

}  // namespace

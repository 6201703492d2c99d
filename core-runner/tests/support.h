// What the runner's tests share: a scratch directory and the core's
// argument list.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "core-runner/runner.h"

namespace core_runner::testing {

// The app's arguments with the core-to-core listener on a port the system
// picks, so that cores of tests running side by side do not collide.
inline std::vector<std::string> kernel_argv(std::string_view app) {
  std::vector<std::string> argv = build_argv(app);
  argv.insert(argv.end(), {"-p", "0"});
  return argv;
}

// A scratch directory of the test's own, removed with everything in it.
class ScratchDir {
 public:
  ScratchDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "core-runner-XXXXXX").string();
    path_ = ::mkdtemp(tmpl.data()) != nullptr ? tmpl : std::string();
  }
  ~ScratchDir() {
    std::error_code ec;
    if (!path_.empty()) std::filesystem::remove_all(path_, ec);
  }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

}  // namespace core_runner::testing

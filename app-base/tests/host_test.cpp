// Where the app keeps its files and where it finds the core: the socket
// path's order of preference, the wait for the in-process descriptor, and
// the state directory that must be the user's alone.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>

#include "app-base/host.h"
#include "app-base/tests/support.h"
#include "sdk/app.h"

namespace app_base {
namespace {

using namespace std::chrono_literals;
using testing::ScopedEnv;
using testing::ScratchDir;

// The two variables treat an empty value differently: an empty QUON_SOCKET still wins and gives an
// empty path, while an empty XDG_RUNTIME_DIR is passed over for HOME. A QUON_SOCKET that is not
// UTF-8 is passed over as well, and with nothing to go by there is no path rather than a shared
// default.
TEST(DefaultSocketPath, PrefersTheVariableThenTheRuntimeDirThenHomeWithNoSharedFallback) {
  struct Case {
    const char* name;
    const char* quon_socket;
    const char* runtime;
    const char* home;
    std::optional<std::string> expected;
  };
  const Case cases[] = {
      {"variable as given", "rel/core.sock", "/run/user/7", "/u", "rel/core.sock"},
      {"empty variable", "", "/run/user/7", "/u", ""},
      {"variable not utf-8", "/s/\xff.sock", nullptr, "/u", "/u/.quon/core.sock"},
      {"runtime dir", nullptr, "/run/user/7", "/u", "/run/user/7/quon/core.sock"},
      {"empty runtime dir", nullptr, "", "/u", "/u/.quon/core.sock"},
      {"home", nullptr, nullptr, "/u", "/u/.quon/core.sock"},
      {"nothing", nullptr, nullptr, nullptr, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // All three variables are set in every pass, so no case depends on the environment the test
    // was started in.
    ScopedEnv socket("QUON_SOCKET", c.quon_socket);
    ScopedEnv runtime("XDG_RUNTIME_DIR", c.runtime);
    ScopedEnv home("HOME", c.home);
    auto path = default_socket_path();
    // Both sides must agree on having a value before either is dereferenced below.
    ASSERT_EQ(path.has_value(), c.expected.has_value());
    if (path) {
      EXPECT_EQ(path->string(), *c.expected);
    }
  }
}

// A clock that moves only by the waits asked of it, so the polling is
// seen step by step without sleeping.
class StepClock final : public sdk::Clock {
 public:
  time_point now() const override { return now_; }
  // Jumps straight to the deadline; the condition variable is not waited on and the lock stays
  // held.
  void wait_until(std::condition_variable&, std::unique_lock<std::mutex>&, time_point deadline) const override {
    now_ = deadline;
  }
  // Reports the full delay as waited and never reads the stop flag, so a poller is never told to
  // stop early.
  bool wait_unless_stopped(duration delay, const std::atomic<bool>&) const override {
    now_ += delay;
    return true;
  }
  duration elapsed() const { return now_ - start_; }

 private:
  // Must stay declared before now_, which is initialised from it.
  time_point start_ = time_point() + 1h;
  // Mutable because the waits that move the clock are const in the interface.
  mutable time_point now_ = start_;
};

// Looks fall at 0, 50, 100 ms and so on. A descriptor ready after 120 ms is missed at 100 and
// found at 150, the fourth look. With a 5 s timeout the look at 5000 ms is not yet past the
// deadline, so the one at 5050 fails, after 5050 / 50 + 1 = 102 looks. A zero timeout still gets a
// second look at 50 ms.
TEST(WaitForInprocFd, LooksAtOnceThenEvery50msAndFailsAtTheFirstLookPastTheDeadline) {
  struct Case {
    const char* name;
    std::chrono::milliseconds ready_after;  // the descriptor appears then
    std::chrono::milliseconds timeout;
    bool found;
    std::chrono::milliseconds returned_at;
    int lookups;
  };
  const Case cases[] = {
      {"at once", 0ms, 5s, true, 0ms, 1},
      {"after 120 ms", 120ms, 5s, true, 150ms, 4},
      {"never", 1h, 5s, false, 5050ms, 102},
      {"zero timeout", 1h, 0ms, false, 50ms, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StepClock clock;
    int lookups = 0;
    auto lookup = [&] {
      ++lookups;
      return clock.elapsed() >= c.ready_after ? 7 : -1;
    };
    auto fd = core_runner::wait_for_fd(lookup, 0, c.timeout, clock);
    EXPECT_EQ(fd.has_value(), c.found);
    EXPECT_EQ(fd.value_or(-1), c.found ? 7 : -1);
    EXPECT_EQ(fd.has_value() ? "" : fd.error(), c.found ? "" : "kernel inproc fd 0 never became available");
    EXPECT_EQ(clock.elapsed(), c.returned_at);
    EXPECT_EQ(lookups, c.lookups);
  }
}

class StateDirTest : public ::testing::Test {
 protected:
  // Paired with TearDown, which runs even when a fatal assertion ends the test body early.
  void SetUp() override { ::setenv("QUON_KEYSTORE", "off", 1); }
  void TearDown() override { ::unsetenv("QUON_KEYSTORE"); }

  // Uses lstat so that a link reports its own mode, not its target's. The failure value 0xffff has
  // bits outside 07777, so a missing path can't match an expected mode.
  static unsigned mode_of(const std::filesystem::path& p) {
    struct stat st {};
    return ::lstat(p.c_str(), &st) == 0 ? st.st_mode & 07777 : 0xffff;
  }

  ScratchDir scratch;
};

TEST_F(StateDirTest, MissingDirectoriesAreMadeForTheUserAloneWhateverTheUmask) {
  // With a umask of 0 nothing is masked off, so a result of 0700 must come from the mode the
  // function itself asks for. The old umask is put back before the first assertion, which could
  // leave the test.
  const mode_t old = ::umask(0);
  auto made = ensure_state_dir(scratch / "a/b/state");
  ::umask(old);
  ASSERT_TRUE(made.has_value()) << made.error();
  EXPECT_EQ(mode_of(scratch / "a"), 0700u);
  EXPECT_EQ(mode_of(scratch / "a/b/state"), 0700u);
  // An existing directory of ours is accepted as it is.
  ASSERT_EQ(::chmod((scratch / "a/b/state").c_str(), 0750), 0);
  // Mode 0750 lets the group read but not write, so it passes and is not tightened to 0700.
  EXPECT_TRUE(ensure_state_dir(scratch / "a/b/state").has_value());
  EXPECT_EQ(mode_of(scratch / "a/b/state"), 0750u);
}

TEST_F(StateDirTest, RefusesADirectoryOthersCouldChangeOrThatIsNotOne) {
  const auto dir = scratch / "state";
  const std::string prefix = "create state dir " + dir.string() + ": ";
  struct Case {
    const char* name;
    std::function<void()> prepare;
    std::string why;
  };
  // The chmod after each mkdir is needed because the umask trims the mode given to mkdir: 0770
  // under a umask of 022 would become 0750, which is accepted. The sticky bit in 1777 does not
  // excuse the write bits.
  const Case cases[] = {
      {"group-writable", [&] { ::mkdir(dir.c_str(), 0770), ::chmod(dir.c_str(), 0770); },
       "writable by group or others (mode 770)"},
      {"world-writable sticky", [&] { ::mkdir(dir.c_str(), 0700), ::chmod(dir.c_str(), 01777); },
       "writable by group or others (mode 1777)"},
      {"symbolic link to ours", [&] {
         ::mkdir((scratch / "real").c_str(), 0700);
         std::filesystem::create_directory_symlink(scratch / "real", dir);
       },
       "is a symbolic link"},
      {"a file", [&] { ::close(::creat(dir.c_str(), 0600)); }, "is not a directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one path. For the link this removes the link itself and leaves its target.
    std::filesystem::remove_all(dir);
    c.prepare();
    auto made = ensure_state_dir(dir);
    ASSERT_FALSE(made.has_value());
    EXPECT_EQ(made.error(), prefix + c.why);
    // The vault is never opened in such a place.
    auto secrets = open_app_secrets(dir, "ostrel-test");
    ASSERT_FALSE(secrets.has_value());
    // The refusal comes through with the same text, so the caller sees the directory's fault and
    // not one of the vault.
    EXPECT_EQ(secrets.error(), prefix + c.why);
  }
}

TEST_F(StateDirTest, RefusesADirectoryOwnedBySomeoneElse) {
  if (::geteuid() != 0) GTEST_SKIP() << "giving a directory away needs root";
  const auto dir = scratch / "state";
  ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0);
  // The mode stays 0700, which leaves the owner as the one ground for refusal.
  ASSERT_EQ(::chown(dir.c_str(), 65534, 65534), 0);
  auto made = ensure_state_dir(dir);
  ASSERT_FALSE(made.has_value());
  EXPECT_EQ(made.error(), "create state dir " + dir.string() + ": owned by uid 65534, not by this user");
}

TEST_F(StateDirTest, TheVaultOpensTwiceInTheSameDirectory) {
  const auto dir = scratch / "state";
  ::testing::internal::CaptureStderr();
  // The directory does not exist yet: the first open has to make it, and the mode check at the end
  // covers that path too.
  auto first = open_app_secrets(dir, "ostrel-test");
  auto second = open_app_secrets(dir, "ostrel-test");
  (void)::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(first.has_value()) << first.error();
  ASSERT_TRUE(second.has_value()) << second.error();
  // Equal ids show that the second open found the identity the first one left, while the first was
  // still held.
  EXPECT_EQ(sdk::Credential(*first).app_id(), sdk::Credential(*second).app_id());
  EXPECT_EQ(mode_of(dir), 0700u);
}

TEST(StateDir, FollowsTheAppsDirThenTheUsersDataDir) {
  {
    ScopedEnv apps("QUON_APPS_DIR", "/apps");
    EXPECT_EQ(state_dir("Ostrel").value(), "/apps/Ostrel");
  }
  // Has to be out of the way here, since it would win over XDG_DATA_HOME.
  ScopedEnv apps("QUON_APPS_DIR", nullptr);
  ScopedEnv data("XDG_DATA_HOME", "/data");
  EXPECT_EQ(state_dir("Ostrel").value(), "/data/Ostrel");
}

}  // namespace
}  // namespace app_base

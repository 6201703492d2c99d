// Starting the app's services: the socket link that never waits for a
// core and speaks only to a core of this user, the embedded core, and the
// rendered database.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>

#include <fmt/format.h>

#include "app-base/host.h"
#include "app-base/start.h"
#include "app-base/tests/support.h"
#include "keyslots/master.h"

namespace app_base {
namespace {

namespace cb = common::cbor;
using testing::eventually;

using app_base::testing::kApp;

// Opens the app's secrets in a new state directory for each test, but leaves start_services to the
// tests, since they differ in the link they pass and in what they do to the directory first.
class StartTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("QUON_KEYSTORE", "off", 1);
    ::testing::internal::CaptureStderr();
    auto opened = open_app_secrets(state, kApp);
    (void)::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(opened.has_value()) << opened.error();
    secrets = *opened;
  }
  void TearDown() override { ::unsetenv("QUON_KEYSTORE"); }

  testing::ScratchDir scratch;
  // Built from scratch, so it must be declared after it.
  std::filesystem::path state = scratch / "state";
  std::shared_ptr<keyslots::secrets::AppSecrets> secrets;
};

TEST_F(StartTest, TheSocketLinkStartsAtOnceWithNoCoreListening) {
  const auto socket = scratch / "nobody.sock";
  ::testing::internal::CaptureStderr();
  auto services = start_services(SocketLink{socket, {"ostrel"}, false}, state, kApp, secrets, nullptr);
  const std::string log = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(services.has_value()) << services.error();
  // The log is compared as a whole, so a line about the missing core would fail the test. The
  // false in the link is what prints as admin=false.
  EXPECT_EQ(log, fmt::format("quon-app-base: state dir = {}\n"
                             "quon-app-base: connecting to kernel at {} (admin=false)\n"
                             "quon-app-base: services initialised (socket-client)\n",
                             state.string(), socket.string()));
  const Services& s = **services;
  ASSERT_TRUE(s.app && s.app->app);
  EXPECT_EQ(s.app->app->app_id(), sdk::Credential(secrets).app_id());
  EXPECT_EQ(s.secrets, secrets);
  // The login watch starts out as approved, although no core has answered yet.
  EXPECT_EQ(s.login->state().kind, core_runner::LoginStatus::Kind::Approved);
  // The socket link leaves this empty; the embedded link fills it with the core it runs.
  EXPECT_FALSE(s.kernel);
  EXPECT_TRUE(std::filesystem::exists(state / "ds.db"));
}

TEST_F(StartTest, TheStateDirectoryIsCheckedBeforeAnythingStarts) {
  // The directory already exists after SetUp, so its mode can be opened up here. chmod ignores the
  // umask, which makes the mode exactly 777, as the error text repeats.
  ASSERT_EQ(::chmod(state.c_str(), 0777), 0);
  ::testing::internal::CaptureStderr();
  auto services = start_services(SocketLink{scratch / "core.sock", {"ostrel"}, false}, state, kApp, secrets, nullptr);
  const std::string log = ::testing::internal::GetCapturedStderr();
  ASSERT_FALSE(services.has_value());
  EXPECT_EQ(services.error(), "create state dir " + state.string() + ": writable by group or others (mode 777)");
  // Even the usual "state dir" line is absent, so the refusal comes before the first log output.
  EXPECT_EQ(log, "");
}

TEST_F(StartTest, TheEmbeddedLinkRunsTheCoreInTheProcessAndConnectsAsAdmin) {
  ::testing::internal::CaptureStderr();
  // The embedded link takes the core's own arguments in place of a socket path and an admin flag.
  auto services = start_services(EmbeddedLink{{"ostrel"}, std::vector<std::string>{"-t", "inproc", "-b", "-l", "-p", "0"}},
                                 state, kApp, secrets, nullptr);
  const std::string log = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(services.has_value()) << services.error() << log;
  const Services& s = **services;
  ASSERT_TRUE(s.kernel);
  // Here the log is searched piece by piece, not compared whole, because it contains a descriptor
  // number that can differ between runs.
  EXPECT_NE(log.find(fmt::format("quon-app-base: state dir = {}\n", state.string())), std::string::npos) << log;
  EXPECT_NE(log.find("quon-app-base: kernel inproc fd = "), std::string::npos) << log;
  EXPECT_TRUE(log.ends_with("quon-app-base: services initialised (embedded)\n")) << log;
  // The core keeps its files in the state directory and has admitted the
  // app as admin: app.pending is an admin's operation.
  EXPECT_TRUE(std::filesystem::exists(state / "quon.conf"));
  // The app object is used under its mutex, and the lock is held until the test ends, so it covers
  // the whole call.
  std::lock_guard lock(s.app->mutex);
  auto pending = s.app->app->rpc().call("app.pending", cb::Array{});
  EXPECT_TRUE(pending.has_value()) << pending.error().message();
}

// A listener run by another user at the socket path: the app never says
// anything to it, not even the stream's opener.
TEST_F(StartTest, TheSocketLinkSpeaksOnlyToAListenerOfThisUser) {
  // Only root can switch the child to another user, so the test is skipped otherwise.
  if (::geteuid() != 0) GTEST_SKIP() << "a listener of another user needs root";
  const auto dir = scratch / "shared";
  // Mode 0711 lets the other user pass through the scratch directory without listing it. The
  // shared directory inside needs write permission for everyone, so that this user can create the
  // socket there.
  ASSERT_EQ(::chmod(scratch.path().c_str(), 0711), 0);
  ASSERT_EQ(::mkdir(dir.c_str(), 0777), 0);
  // mkdir's mode is reduced by the umask, so the full mode is set again here.
  ASSERT_EQ(::chmod(dir.c_str(), 0777), 0);
  const std::string path = (dir / "core.sock").string();
  // Filled in before the fork, so the child need not do it. The zeroed structure also provides the
  // byte that ends the path.
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.data(), path.size());

  // The child writes one byte once it is listening, so the parent does not start the app before
  // the socket exists.
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // The group is changed before the user, because after giving up root the child could no longer
  // change it. Exit codes 10 to 12 mean that the setup failed, 0 that the app closed the
  // connection without sending, and 1 that a byte arrived or the read failed.
  if (child == 0) {
    // Only async-signal-safe calls from here: the test process has threads.
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(10);
    int l = ::socket(AF_UNIX, SOCK_STREAM, 0);
    if (l < 0 || ::bind(l, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(l, 4) != 0) ::_exit(11);
    (void)::write(ready[1], "r", 1);
    // Blocks until the app connects, so a clean exit proves that a connection was made and then
    // closed in silence.
    int c = ::accept(l, nullptr, nullptr);
    if (c < 0) ::_exit(12);
    char byte;
    ::_exit(::read(c, &byte, 1) == 0 ? 0 : 1);
  }
  ::close(ready[1]);
  char r;
  // The parent has closed its own write end, so if the child exits early this read returns 0 and
  // the test fails instead of waiting forever.
  ASSERT_EQ(::read(ready[0], &r, 1), 1);
  ::close(ready[0]);

  ::testing::internal::CaptureStderr();
  auto services = start_services(SocketLink{path, {"ostrel"}, false}, state, kApp, secrets, nullptr);
  (void)::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(services.has_value()) << services.error();
  int status = -1;
  // Polls without blocking, because a child whose connection never comes, or is never closed,
  // would not exit by itself.
  const bool ended = eventually([&] { return ::waitpid(child, &status, WNOHANG) == child; });
  // On a timeout the child is killed and reaped before the assertion below can leave the test, so
  // no process stays behind.
  if (!ended) {
    ::kill(child, SIGKILL);
    ::waitpid(child, &status, 0);
  }
  ASSERT_TRUE(ended);
  // The exit code has a meaning only if the child exited normally, hence this check first.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the app wrote to another user's listener";
}

TEST_F(StartTest, TheRenderedDatabaseOpensOnlyWithItsKey) {
  // Both keys in this test come from the same master secret and differ only in their label, so the
  // refusal below shows that the labels give separate keys.
  const keyslots::Key32 key = secrets->master().subkey(keyslots::label::kRendered);
  {
    // The inner block closes the first connection before the file is opened again. The lock is
    // declared after opened, so it is released before the object that owns the mutex goes away.
    auto opened = open_rendered_db(state / "rendered.db", key.span());
    ASSERT_TRUE(opened.has_value()) << opened.error();
    ASSERT_TRUE(opened->first && opened->second);
    std::lock_guard lock(opened->first->lock);
    ASSERT_TRUE(opened->first->conn.execute_batch("CREATE TABLE t (x); INSERT INTO t VALUES (1);").has_value());
  }
  EXPECT_TRUE(open_rendered_db(state / "rendered.db", key.span()).has_value());
  const keyslots::Key32 other = secrets->master().subkey(keyslots::label::kDs);
  auto wrong = open_rendered_db(state / "rendered.db", other.span());
  ASSERT_FALSE(wrong.has_value());
  // Only the prefix is compared, which leaves the wording of the cause after it free.
  EXPECT_EQ(wrong.error().rfind("open rendered db: ", 0), 0u) << wrong.error();
}

}  // namespace
}  // namespace app_base

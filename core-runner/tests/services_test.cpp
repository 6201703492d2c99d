// What the app opens at start-up over its in-process core: the vault, the
// connection, ds.db with the core as signer and verifier, and the login
// watch that the connection's admission reports feed.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <iterator>

#include "core-runner/runner.h"
#include "core-runner/services.h"
#include "core-runner/tests/support.h"
#include "core/appserver/app_server.h"

namespace core_runner {
namespace {

namespace ds = document_store;
namespace cb = common::cbor;

// The expected log and error texts below spell this name out, so changing it means changing them
// too.
constexpr char kApp[] = "ostrel-test";

// No platform keystore in tests: vaults open with their key file.
class ServicesTest : public ::testing::Test {
 protected:
  // Set before a test body opens a vault; the last argument replaces a value already in the
  // environment.
  void SetUp() override { ::setenv("QUON_KEYSTORE", "off", 1); }
  void TearDown() override { ::unsetenv("QUON_KEYSTORE"); }

  testing::ScratchDir scratch;
};

std::string read_all(const std::filesystem::path& path) {
  // A file that cannot be opened reads as an empty string, so callers that look for missing text
  // must check for emptiness first.
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Walks the whole start-up: core, vault, services, then an identity made over the connection, a
// document signed by it, and a second store that verifies the logged version. The raw bytes of
// ds.db are inspected last.
TEST_F(ServicesTest, OpensTheStoreOverTheInProcessCoreWhichSignsItsWrites) {
  const auto state = scratch / "state";
  auto kernel = spawn_kernel(testing::kernel_argv(kApp), state);
  ASSERT_TRUE(kernel.has_value()) << kernel.error();
  // The core runs on its own thread, so the test waits for the descriptor before using it.
  auto fd = wait_for_inproc_fd_at(0);
  ASSERT_TRUE(fd.has_value()) << fd.error();

  ::testing::internal::CaptureStderr();
  auto secrets = open_secrets(state, kApp);
  const std::string log = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(secrets.has_value()) << secrets.error();
  EXPECT_NE(log.find("[secrets] ostrel-test: app id "), std::string::npos) << log;
  // The key file is what unlocks the vault here because the fixture turned the keystore off.
  EXPECT_NE(log.find(" unlocked via key file\n"), std::string::npos) << log;

  auto services = services::open(*fd, kApp, {"ostrel"}, true, *secrets, state);
  ASSERT_TRUE(services.has_value()) << services.error().message();
  ASSERT_TRUE(services->app);
  EXPECT_EQ(services->secrets, *secrets);
  // No login report was fed to this watch, so it still holds its initial Approved.
  EXPECT_EQ(services->login->state().kind, LoginStatus::Kind::Approved);
  // The descriptor is still the core's: the connection took a duplicate.
  EXPECT_EQ(quon::app_transport_inproc_app_fd(0), *fd);

  cb::Bytes uid;
  {
    // The lock is held for this block only, so it is released before the insert below, whose
    // signing goes through the same shared app.
    std::lock_guard lock(services->app->mutex);
    auto created = services->app->app->rpc().call("identity.create", cb::Array{"Ada"});
    ASSERT_TRUE(created.has_value()) << created.error().message();
    uid = created->find("uid")->as_bytes();
  }
  ds::Document note(
      cb::Value(cb::Map{{"uid", uid}, {"time", 1000}, {"write", cb::Map{{"*", "any"}}}, {"title", "kept in ds.db"}}));
  auto hash = services->store->insert("note", std::move(note), cb::Bytes{0x01});
  ASSERT_TRUE(hash.has_value()) << hash.error().message();
  auto entry = services->persistence->get_log(*hash);
  // The outer check says that the lookup worked, the inner one that the log has an entry for the
  // hash.
  ASSERT_TRUE(entry.has_value() && entry->has_value());
  ASSERT_TRUE((*entry)->signed_.has_value());
  // The signer is the identity named in the document's own uid field.
  EXPECT_EQ((*entry)->signed_->at(0).uid, uid);
  EXPECT_EQ((*entry)->signed_->at(0).algo, "ed25519");
  // The core checks what it signed: the version goes into a second store
  // that verifies through the same connection.
  ds::DocumentStore other = ds::DocumentStore(std::make_shared<ds::sqlite::SqlitePersistence>(
                                                  *ds::sqlite::SqlitePersistence::open(scratch / "other.db")))
                                .with_verifier(std::make_shared<sdk::QuonVerifier>(services->app));
  // This store has a verifier but no signer, so acceptance rests on the signature the entry
  // already carries.
  EXPECT_EQ(other.inject(ds::DocumentStore::change_to_sync_item(**entry), cb::Bytes{0x02}).describe(), "accepted");

  // ds.db is encrypted under the vault's key.
  const std::string file = read_all(state / "ds.db");
  // Without this check a missing or unreadable file would pass both searches below.
  EXPECT_FALSE(file.empty());
  EXPECT_EQ(file.find("kept in ds.db"), std::string::npos);
  // A plain SQLite file begins with this text, so its absence shows that the header is encrypted
  // as well.
  EXPECT_EQ(file.find("SQLite format 3"), std::string::npos);

  EXPECT_EQ((*kernel)->stop(), 0);
}

TEST_F(ServicesTest, AConnectionThatFailsOpensNoStore) {
  auto secrets = open_secrets(scratch / "state", kApp);
  ASSERT_TRUE(secrets.has_value()) << secrets.error();
  // A real socket pair gives a valid descriptor whose peer is gone, so the failure comes from
  // connecting and not from a bad number.
  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
  ::close(pair[1]);  // no core on the other end
  auto services = services::open(pair[0], kApp, {"ostrel"}, false, *secrets, scratch / "state");
  ::close(pair[0]);
  ASSERT_FALSE(services.has_value());
  // rfind from position 0 is a prefix test: the wrapping added here is fixed, while the
  // connection's own error text may vary.
  EXPECT_EQ(services.error().message().rfind("services: connect to kernel via inproc: ", 0), 0u)
      << services.error().message();
  // The vault already created the state directory, so only the missing file shows that the store
  // was never opened.
  EXPECT_FALSE(std::filesystem::exists(scratch / "state/ds.db"));
}

TEST_F(ServicesTest, AKeySlotFileThatIsADirectoryFailsTheVault) {
  // create_directories turns the key-slot path itself into a directory, along with its parent.
  std::filesystem::create_directories(scratch / "state/keyslots.cbor");
  auto secrets = open_secrets(scratch / "state", kApp);
  ASSERT_FALSE(secrets.has_value());
  EXPECT_EQ(secrets.error(), "app secrets for ostrel-test: " + (scratch / "state/keyslots.cbor").string() +
                                 ": key-slot file exists");
}

TEST_F(ServicesTest, TheStoreOpenerMakesAPrivateDirectoryAndRefusesAnotherKey) {
  // Neither level exists yet, so the opener has to create the nested path itself.
  const auto state = scratch / "a/b";
  std::array<std::uint8_t, 32> key{};
  key.fill(0x11);
  {
    // The inner scope drops the first store and its connection before the same file is opened
    // again with another key.
    auto opened = services::open_document_store(state, nullptr, nullptr, std::span<const std::uint8_t, 32>(key));
    ASSERT_TRUE(opened.has_value()) << opened.error();
    EXPECT_EQ(opened->state_dir, state);
    EXPECT_FALSE(opened->app);
    EXPECT_FALSE(opened->secrets);
    // Without a connection the store has no signer: a local write is
    // logged unsigned.
    ds::Document note(cb::Value(cb::Map{{"uid", cb::Bytes(32, 1)}, {"time", 1}}));
    auto hash = opened->store->insert("note", std::move(note), cb::Bytes{1});
    ASSERT_TRUE(hash.has_value()) << hash.error().message();
    auto entry = opened->persistence->get_log(*hash);
    ASSERT_TRUE(entry.has_value() && entry->has_value());
    EXPECT_FALSE((*entry)->signed_.has_value());
  }
  struct stat st {};
  ASSERT_EQ(::stat(state.c_str(), &st), 0);
  // The mask strips the file type bits, leaving read, write and search for the owner only.
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  key.fill(0x22);
  auto wrong = services::open_document_store(state, nullptr, nullptr, std::span<const std::uint8_t, 32>(key));
  ASSERT_FALSE(wrong.has_value());
  // The part after the prefix tells the branches apart: a wrong key fails in "open encrypted",
  // while no key at all fails in the plain "open" below.
  EXPECT_EQ(wrong.error().rfind("open ds: backend: open encrypted: ", 0), 0u) << wrong.error();
  auto plain = services::open_document_store(state, nullptr, nullptr, std::nullopt);
  ASSERT_FALSE(plain.has_value());
  EXPECT_EQ(plain.error().rfind("open ds: backend: open: ", 0), 0u) << plain.error();
}

TEST(LoginWatch, CallsItsListenersOnlyWhenTheStateChanges) {
  auto watch = std::make_shared<LoginWatch>();
  std::vector<std::string> heard;
  // Added with add_listener and not follow, so the initial Approved is not in the list.
  watch->add_listener([&](const LoginStatus& s) {
    // Kinds other than Denied are recorded by their enum number: 0 for Approved, 1 for Pending, 3
    // for CoreKeyChanged.
    heard.push_back(s.kind == LoginStatus::Kind::Denied ? "denied: " + s.explanation
                                                        : std::to_string(static_cast<int>(s.kind)));
  });
  auto callback = login_state_callback(kApp, watch);
  using K = sdk::LoginState::Kind;
  ::testing::internal::CaptureStderr();
  (*callback)({K::Pending, {}, {}});
  (*callback)({K::Pending, {}, {}});
  const std::string log = ::testing::internal::GetCapturedStderr();
  // Both Pending reports are logged, though the listener hears just the first.
  EXPECT_EQ(log, "[quon] ostrel-test: waiting for approval in the Quon dashboard\n"
                 "[quon] ostrel-test: waiting for approval in the Quon dashboard\n");
  (*callback)({K::Approved, {}, {}});
  (*callback)({K::Denied, {}, "not now"});
  (*callback)({K::Denied, {}, "not now"});
  (*callback)({K::Denied, {}, "never"});
  (*callback)({K::CoreKeyChanged, {}, {}});
  // Seven reports give five entries: the second Pending and the second "not now" equal the stored
  // state, while "never" differs from it in its text alone.
  EXPECT_EQ(heard, (std::vector<std::string>{"1", "0", "denied: not now", "denied: never", "3"}));
  // The explanation of the last denial is gone, since each report replaces the whole status.
  EXPECT_EQ(watch->state(), (LoginStatus{LoginStatus::Kind::CoreKeyChanged, {}}));
}

}  // namespace
}  // namespace core_runner

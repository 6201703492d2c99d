// The keystore slot against a real Secret Service: a private D-Bus session
// with a headless gnome-keyring whose login keyring is unlocked with a test
// password. The test re-runs itself inside that session; it is skipped when
// dbus-run-session or gnome-keyring-daemon is not installed.
#include <gtest/gtest.h>
#include <libsecret/secret.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "keyslots/app_secrets.h"
#include "keyslots/internal/keystore.h"
#include "test_util.h"

namespace keyslots {
namespace {

constexpr const char* kInsideSession = "OSTREL_KEYRING_SESSION";

std::optional<std::string> find_program(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::stringstream dirs(path != nullptr ? path : "/usr/bin:/bin");
  std::string dir;
  while (std::getline(dirs, dir, ':')) {
    std::string candidate = (dir.empty() ? "." : dir) + "/" + name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return std::nullopt;
}

// Sets up a throw-away home, starts the keyring daemon on the session's bus
// and runs one test of this binary inside. The daemon leaves with the bus.
// With no display, the keyring has no one to ask for its password.
constexpr const char* kSessionScript = R"SH(set -e
root=$1; shift
unset DISPLAY WAYLAND_DISPLAY
export HOME="$root/home" XDG_DATA_HOME="$root/home/.local/share" XDG_CONFIG_HOME="$root/home/.config"
export XDG_CACHE_HOME="$root/home/.cache" XDG_RUNTIME_DIR="$root/run"
mkdir -p "$XDG_DATA_HOME" "$XDG_CONFIG_HOME" "$XDG_CACHE_HOME" "$XDG_RUNTIME_DIR"
chmod 700 "$XDG_RUNTIME_DIR"
eval "$(printf 'keyring test password' | gnome-keyring-daemon --daemonize --login --components=secrets)"
eval "$(gnome-keyring-daemon --start --components=secrets)"
exec env OSTREL_KEYRING_SESSION=1 "$@"
)SH";

// Locks the default keyring, as a screen lock or a new session leaves it.
std::string lock_default_keyring() {
  GError* error = nullptr;
  SecretService* service = secret_service_get_sync(SECRET_SERVICE_NONE, nullptr, &error);
  SecretCollection* collection =
      service == nullptr ? nullptr
                         : secret_collection_for_alias_sync(service, SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE,
                                                            nullptr, &error);
  std::string why;
  if (collection != nullptr) {
    GList* objects = g_list_append(nullptr, collection);
    if (secret_service_lock_sync(service, objects, nullptr, nullptr, &error) != 1 && error == nullptr) {
      why = "nothing was locked";
    }
    g_list_free(objects);
    g_object_unref(collection);
  } else if (error == nullptr) {
    why = "no default keyring";
  }
  if (error != nullptr) {
    why = error->message;
    g_error_free(error);
  }
  if (service != nullptr) g_object_unref(service);
  return why;
}

std::string self_path() {
  std::vector<char> buf(4096);
  ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size() - 1);
  return n > 0 ? std::string(buf.data(), static_cast<std::size_t>(n)) : std::string();
}

std::string shell_quote(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

TEST(SecretServiceTest, KeysLiveInGnomeKeyring) {
  if (std::getenv(kInsideSession) == nullptr) {
    auto dbus = find_program("dbus-run-session");
    auto daemon = find_program("gnome-keyring-daemon");
    if (!dbus || !daemon) {
      GTEST_SKIP() << "skipped: the Secret Service test needs dbus-run-session and gnome-keyring-daemon, "
                   << "and " << (!dbus ? "dbus-run-session" : "gnome-keyring-daemon") << " is not installed";
    }
    test::TempDir dir;
    auto script = dir / "session.sh";
    std::ofstream(script) << kSessionScript;
    auto log = dir / "session.log";
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string filter = std::string(info->test_suite_name()) + "." + info->name();
    // The bus starts the keyring's prompter with its own environment: with
    // a display there (a test run under Xvfb) the prompt would wait for
    // good for a password no one types.
    std::string command = "env -u DISPLAY -u WAYLAND_DISPLAY " + shell_quote(*dbus) + " -- /bin/sh " + shell_quote(script.string()) + " " +
                          shell_quote(dir.path().string()) + " " + shell_quote(self_path()) +
                          " --gtest_filter=" + shell_quote(filter) + " > " + shell_quote(log.string()) + " 2>&1";
    int status = std::system(command.c_str());
    std::ifstream in(log);
    std::string output((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << output;
    EXPECT_EQ(output.find("[  SKIPPED ]"), std::string::npos) << output;
    EXPECT_NE(output.find("[  PASSED  ] 1 test"), std::string::npos) << output;
    return;
  }

  // Inside the session: the real Secret Service is the platform store.
  keystore::testing::reset();
  ASSERT_TRUE(secrets::keystore_available());

  const std::string service = "OstrelKeyringTest";
  const std::string account = "keyslots/00112233445566778899aabbccddeeff";
  auto missing = keystore::read_kek(service, account);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message(), "platform keystore: No matching credential found");

  auto first = keystore::create_kek(service, account);
  ASSERT_TRUE(first.has_value()) << first.error().message();
  auto second = keystore::create_kek(service, account);
  ASSERT_TRUE(second.has_value()) << second.error().message();
  auto read = keystore::read_kek(service, account);
  ASSERT_TRUE(read.has_value()) << read.error().message();
  EXPECT_EQ(test::to_hex(read->span()), test::to_hex(second->span()));

  // A whole vault on the keystore slot, opened again without user input.
  test::TempDir dir;
  test::ScopedEnv env("QUON_KEYSTORE", std::nullopt);
  auto made = secrets::AppSecrets::create(dir / "Ostrel", service);
  ASSERT_TRUE(made.has_value()) << made.error().message();
  EXPECT_EQ((*made)->unlocked_via(), secrets::UnlockedVia::PlatformKeystore);
  EXPECT_FALSE(std::filesystem::exists(dir / "Ostrel" / "keyslots.key"));
  auto opened = secrets::AppSecrets::open(dir / "Ostrel", service);
  ASSERT_TRUE(opened.has_value()) << opened.error().message();
  EXPECT_EQ(test::to_hex((*opened)->master().bytes()), test::to_hex((*made)->master().bytes()));

  // Locked, the keyring gives no key and the vault stays shut: the answer
  // says it is locked, not that the key is missing.
  ASSERT_EQ(lock_default_keyring(), "");
  auto shut = secrets::AppSecrets::open(dir / "Ostrel", service);
  ASSERT_FALSE(shut.has_value());
  EXPECT_EQ(shut.error().kind(), secrets::SecretsError::Kind::KeystoreShut);
  EXPECT_EQ(shut.error().key_slot_error(),
            Error::keystore("Couldn't access platform storage: the keyring that holds the key is locked"));
}

}  // namespace
}  // namespace keyslots

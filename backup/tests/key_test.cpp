// The backup key on a real vault (key-file slot, no desktop keystore): set
// up with new words, kept across a reopening, and every error text.
#include "backup/key.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>

#include "common/hex.h"

namespace backup {
namespace {

namespace fs = std::filesystem;
using keyslots::kek::RecoveryKey;
using keyslots::secrets::AppSecrets;

// A file that cannot be opened reads as no bytes, so comparing two reads says something only while
// the file exists.
std::vector<std::uint8_t> read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in), {});
}

RecoveryKey words_of(std::uint8_t b) {
  std::array<std::uint8_t, 16> e;
  e.fill(b);
  return RecoveryKey(e);
}

// Gives each test a vault of its own in a new temporary directory, and puts the environment
// variable back afterwards.
class BackupKeyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the final name over the X characters, so this has to be a writable array and
    // not a pointer to a literal.
    char tmpl[] = "/tmp/backup-key-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    // The vault opens through its key file, never the desktop's keystore.
    const char* old = std::getenv("QUON_KEYSTORE");
    // Copied at once, because the setenv below may invalidate the pointer that getenv returned.
    if (old != nullptr) old_keystore_ = old;
    ::setenv("QUON_KEYSTORE", "off", 1);
    auto v = AppSecrets::create(state(), "Ostrel");
    ASSERT_TRUE(v.has_value()) << v.error().message();
    vault_ = *v;
  }
  void TearDown() override {
    if (old_keystore_) {
      ::setenv("QUON_KEYSTORE", old_keystore_->c_str(), 1);
    } else {
      ::unsetenv("QUON_KEYSTORE");
    }
    // With an error code remove_all reports a failure here instead of throwing out of TearDown.
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
  }

  fs::path state() const { return dir_ / "Ostrel"; }
  fs::path sealed() const { return state() / "backup-key.sealed"; }

  // Three words typed back right, with odd case and blanks.
  std::vector<TypedWord> typed_right(const RecoveryKey& k) {
    // Positions count from 0, so 11 is the last of the twelve words. The three are distinct and
    // out of order; word 0 gets blanks around it and word 11 is in upper case.
    auto w = k.words();
    std::string upper(w[11]);
    for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return {{0, "  " + std::string(w[0]) + " "}, {11, upper}, {5, std::string(w[5])}};
  }

  fs::path dir_;
  // Empty when the variable was not set, which TearDown must tell apart from a variable set to an
  // empty text.
  std::optional<std::string> old_keystore_;
  std::shared_ptr<AppSecrets> vault_;
};

TEST_F(BackupKeyTest, NewWordsConfirmedMakeBackupsReady) {
  // The first flag follows the recovery slot and the second the sealed key file; ErrorTexts
  // reaches {true, false} when only the file is lacking.
  EXPECT_EQ(key_status(*vault_), (BackupKeyStatus{false, false}));
  EXPECT_EQ(load_key(*vault_).error(), "backups are not set up yet");

  RecoveryKey words = RecoveryKey::random();
  auto typed = typed_right(words);
  auto r = confirm_new_words(*vault_, "Ostrel", words, typed);
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(key_status(*vault_), (BackupKeyStatus{true, true}));

  // The expected key is derived straight from the words, with the app name in the label, so the
  // stored key is checked against a value that never went through the vault.
  auto want = words.derive("backup:Ostrel");
  auto key = load_key(*vault_);
  ASSERT_TRUE(key.has_value()) << key.error();
  EXPECT_EQ(common::hex_encode(key->span()), common::hex_encode(want.span()));
  // The sealed text is the key as 64 hex digits, so sealing adds 40 bytes; the 39-byte blob in
  // ErrorTexts is one short of that.
  EXPECT_EQ(fs::file_size(sealed()), 104u);
  EXPECT_FALSE(fs::exists(tmp_path(sealed())));
  // The default mode, as any file the app makes.
  mode_t mask = ::umask(0);
  ::umask(mask);
  struct stat st;
  ASSERT_EQ(::stat(sealed().c_str(), &st), 0);
  // The umask can only be read by setting it, hence the pair of calls above. A mask of 022 gives
  // 0644 here; the 0777 drops the file type bits.
  EXPECT_EQ(st.st_mode & 0777, 0666u & ~mask);

  // The vault opened again gives the same key; the same words adopt again.
  vault_.reset();
  auto reopened = AppSecrets::open(state(), "Ostrel");
  ASSERT_TRUE(reopened.has_value()) << reopened.error().message();
  EXPECT_EQ(key_status(**reopened), (BackupKeyStatus{true, true}));
  EXPECT_EQ(common::hex_encode(load_key(**reopened)->span()), common::hex_encode(want.span()));
  auto before = read_file(sealed());
  ASSERT_TRUE(adopt_words(**reopened, "Ostrel", words).has_value());
  EXPECT_NE(read_file(sealed()), before);  // a fresh seal of the same key
  EXPECT_EQ(common::hex_encode(load_key(**reopened)->span()), common::hex_encode(want.span()));

  // Other words never replace them.
  before = read_file(sealed());
  // A new seal changes the bytes, as just seen, so equal bytes show that the refused call did not
  // rewrite the file at all.
  EXPECT_EQ(adopt_words(**reopened, "Ostrel", words_of(9)).error(), "these words do not open this app's vault");
  EXPECT_EQ(read_file(sealed()), before);
}

// The steps share one vault and build on each other: refused words first, while no slot exists,
// then a failed write, then damaged files, which need the slot and key made before.
TEST_F(BackupKeyTest, ErrorTexts) {
  RecoveryKey words = RecoveryKey::random();
  auto w = words.words();
  // The words are random, so word 4 may itself be "zoo"; the other choice keeps this one wrong on
  // every run.
  std::string wrong = w[4] == "zoo" ? "abandon" : "zoo";
  struct Case {
    const char* name;
    std::vector<TypedWord> typed;
    std::string error;
  };
  // Positions count from 0 but messages from 1: position 4 is reported as word 5, and 12, one past
  // the last, as word 13. A repeated position counts once, so 0, 4, 4 is only two words.
  const Case confirm[] = {
      {"no pairs", {}, "type back at least 3 different words"},
      {"two pairs", {{0, std::string(w[0])}, {1, std::string(w[1])}}, "type back at least 3 different words"},
      {"a position twice", {{0, std::string(w[0])}, {4, std::string(w[4])}, {4, std::string(w[4])}},
       "type back at least 3 different words"},
      {"second word wrong", {{0, std::string(w[0])}, {4, wrong}, {7, std::string(w[7])}}, "word 5 does not match"},
      {"position 12", {{0, std::string(w[0])}, {12, std::string(w[0])}, {7, std::string(w[7])}},
       "word 13 does not match"},
  };
  for (const Case& c : confirm) {
    SCOPED_TRACE(c.name);
    auto r = confirm_new_words(*vault_, "Ostrel", words, c.typed);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), c.error);
    EXPECT_EQ(key_status(*vault_), (BackupKeyStatus{false, false}));
  }

  // A failed write keeps the recovery slot; adopting again completes.
  fs::create_directory(tmp_path(sealed()));
  // The directory at the temporary path makes the file write fail after the slot was made, hence
  // {true, false} below.
  auto r = adopt_words(*vault_, "Ostrel", words);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "write " + tmp_path(sealed()).string() + ": Is a directory (os error 21)");
  EXPECT_EQ(key_status(*vault_), (BackupKeyStatus{true, false}));
  fs::remove(tmp_path(sealed()));
  ASSERT_TRUE(adopt_words(*vault_, "Ostrel", words).has_value());
  EXPECT_EQ(key_status(*vault_), (BackupKeyStatus{true, true}));

  // Writes straight over the sealed file, past the key code, so load_key meets exactly these
  // bytes.
  auto store = [&](std::span<const std::uint8_t> bytes) {
    std::ofstream out(sealed(), std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  };
  const keyslots::Master& m = vault_->master();
  auto text = [](std::string_view s) { return keyslots::as_bytes(s); };
  // One digit short of a key: adding "aa" makes 65 digits, and adding "g" makes the right length
  // with a bad digit.
  std::string hex63(63, 'a');
  struct Load {
    const char* name;
    std::vector<std::uint8_t> content;
    std::string error;
  };
  // The first three open correctly and fail on their text. The next three hold 64 good digits but
  // differ in app, label or master key, so opening fails. The last two are too short to be opened
  // at all.
  const Load loads[] = {
      {"63 digits", m.seal("backup-key-v1", text("Ostrel"), text(hex63)), "stored backup key is malformed"},
      {"65 digits", m.seal("backup-key-v1", text("Ostrel"), text(hex63 + "aa")), "stored backup key is malformed"},
      {"not hex", m.seal("backup-key-v1", text("Ostrel"), text(hex63 + "g")), "stored backup key is malformed"},
      {"another app", m.seal("backup-key-v1", text("Other"), text(std::string(64, 'a'))),
       "open backup key: wrong secret (or tampered slot)"},
      {"another label", m.seal("backup-slot-v1", text("Ostrel"), text(std::string(64, 'a'))),
       "open backup key: wrong secret (or tampered slot)"},
      {"another vault", keyslots::Master::random().seal("backup-key-v1", text("Ostrel"), text(std::string(64, 'a'))),
       "open backup key: wrong secret (or tampered slot)"},
      {"too short", std::vector<std::uint8_t>(39, 1), "open backup key: key-slot file is not valid: sealed blob too short"},
      {"empty", {}, "open backup key: key-slot file is not valid: sealed blob too short"},
  };
  for (const Load& l : loads) {
    SCOPED_TRACE(l.name);
    store(l.content);
    EXPECT_EQ(load_key(*vault_).error(), l.error);
  }
  fs::remove(sealed());
  fs::create_directory(sealed());
  EXPECT_EQ(load_key(*vault_).error(), "read " + sealed().string() + ": Is a directory (os error 21)");
  EXPECT_EQ(key_status(*vault_), (BackupKeyStatus{true, false}));
  // A directory in the way of the rename.
  { std::ofstream(sealed() / "x") << "x"; }
  // The temporary file can be written this time, so the error comes from the rename and names the
  // final path.
  r = adopt_words(*vault_, "Ostrel", words);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().starts_with("rename " + sealed().string() + ": ")) << r.error();
}

TEST(BackupKeyHelpersTest, TmpPathAndHex) {
  struct Case {
    const char* in;
    const char* out;
  };
  // The suffix extends the last name, and a trailing slash is dropped first: "/a/b/" gives a
  // sibling of b, not a file inside it. With no name to extend, as in "/" or "/a/..", the file is
  // just ".partial".
  const Case cases[] = {
      {"/a/b/x.qbk", "/a/b/x.qbk.partial"},
      {"backup-key.sealed", "backup-key.sealed.partial"},
      {"/a/b/", "/a/b.partial"},
      {"/a/..", "/a/../.partial"},
      {"/", "/.partial"},
      {"", ".partial"},
  };
  for (const Case& c : cases) EXPECT_EQ(tmp_path(c.in), fs::path(c.out)) << c.in;
  std::uint8_t two[] = {0x00, 0xAB};
  EXPECT_EQ(hex(two), "00ab");
  EXPECT_EQ(hex({}), "");
}

}  // namespace
}  // namespace backup

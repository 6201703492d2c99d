// quon.conf and the host key: the first start, reloading, the file's
// limits and damaged entries, durable replacement, and the host name a
// system host name gives.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "common/cbor.h"
#include "core/apps/app_rpc.h"
#include "core/state/config.h"
#include "core/core_app.h"
#include "core/core.h"
#include "core/base/crypto.h"
#include "core/tests/connection_double.h"
#include "core/tests/core_process.h"

namespace quon {
namespace {

namespace cb = common::cbor;
using testing::captured_log;
using testing::ScratchDir;

// The core comes from calloc, so release takes two steps: quon_core_base_free while the struct can
// still be read, then free for the block itself. A plain delete would not match calloc.
struct CoreDeleter {
  void operator()(quon_core_t* c) const {
    quon_core_base_free(c);
    std::free(c);
  }
};
using CorePtr = std::unique_ptr<quon_core_t, CoreDeleter>;

// Cores made by fresh() in one test share `dir`, so building a second core and loading it acts as
// a restart over the files the first one left.
class ConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::install_test_hooks();
    // The captured log belongs to the whole process; without this, a search could match text
    // logged by an earlier test.
    testing::clear_log();
  }

  // A core over the scratch directory with a host name already set, so
  // the tests do not depend on the machine's name.
  CorePtr fresh(const char* host_name = "testhost") {
    auto* c = static_cast<quon_core_t*>(std::calloc(1, sizeof(quon_core_t)));
    quon_core_base_init(c);
    EXPECT_EQ(quon_core_set_dir(c, dir.path().c_str()), 0);
    std::snprintf(c->host_name, sizeof c->host_name, "%s", host_name);
    quon_core_config_link(c);
    return CorePtr(c);
  }

  std::string path() const { return dir / "quon.conf"; }
  // Bytes that do not decode are recorded as a failure and an empty Value is returned, so the test
  // goes on to its other checks instead of reading an empty optional.
  cb::Value file_map() {
    auto bytes = testing::read_file(path());
    auto v = cb::decode(bytes);
    EXPECT_TRUE(v.has_value()) << "quon.conf does not decode";
    return v ? *v : cb::Value();
  }
  // The keys come in the order the decoded map gives them, and the tests compare whole vectors, so
  // a changed order fails just as a missing key does. A file that is not a map gives an empty
  // list.
  std::vector<std::string> keys() {
    std::vector<std::string> out;
    cb::Value m = file_map();
    if (m.is_map()) {
      for (const auto& [k, v] : m.as_map()) out.push_back(k.as_text());
    }
    return out;
  }
  void write_map(const cb::Map& m) { testing::write_file(path(), cb::encode(cb::Value(m))); }

  ScratchDir dir;
};

TEST_F(ConfigTest, FirstStartWritesVersionThenTheHostKey) {
  CorePtr core = fresh();
  EXPECT_EQ(quon_core_config_load(core.get()), -2);  // created empty, written anew
  // Loading alone writes no key; the host still has no identity at this point.
  EXPECT_EQ(keys(), (std::vector<std::string>{"version", "host_name"}));
  EXPECT_FALSE(core->has_host_key);

  std::uint8_t id[32];
  // Asking for the id is what creates the key. The file is then written again, with id and
  // hostSeed between the two entries it already had.
  EXPECT_EQ(quon_core_get_host_id(core.get(), id), 32);
  EXPECT_EQ(keys(), (std::vector<std::string>{"version", "id", "hostSeed", "host_name"}));
  cb::Value m = file_map();
  EXPECT_EQ(m.find("version")->as_text(), kQuonCoreVersion);
  EXPECT_EQ(m.find("id")->as_bytes(), cb::Bytes(id, id + 32));
  EXPECT_EQ(m.find("host_name")->as_text(), "testhost");
  // The id is the public key of the seed.
  std::uint8_t pub[32];
  std::uint8_t priv[64];
  ed25519_create_keypair(pub, priv, m.find("hostSeed")->as_bytes().data());
  EXPECT_EQ(cb::Bytes(pub, pub + 32), cb::Bytes(id, id + 32));

  // The full text is 44 characters (22 for the first line, 13 for the label, 8 for three hex pairs
  // with spaces, 1 for the newline), so it fits with its terminator.
  char expected[64];
  std::snprintf(expected, sizeof expected, "Creating new host key\nNew host id: %02x %02x %02x\n", id[0], id[1], id[2]);
  EXPECT_NE(captured_log().find(expected), std::string::npos) << captured_log();
  EXPECT_EQ(::access((dir / "quon.conf.tmp").c_str(), F_OK), -1);  // no temporary left behind

  // The next start keeps the host: same id, nothing created.
  testing::clear_log();
  // Starts with an empty name, so the "testhost" checked below must have come from the file.
  CorePtr again = fresh("");
  EXPECT_EQ(quon_core_config_load(again.get()), 0);
  ASSERT_TRUE(again->has_host_key);
  EXPECT_EQ(std::memcmp(again->host_id, id, 32), 0);
  EXPECT_STREQ(again->host_name, "testhost");
  EXPECT_EQ(captured_log().find("Creating"), std::string::npos);
}

TEST_F(ConfigTest, SavingWhatWasLoadedGivesTheSameBytes) {
  CorePtr core = fresh();
  quon_core_config_load(core.get());
  std::uint8_t id[32];
  quon_core_get_host_id(core.get(), id);
  auto before = testing::read_file(path());
  CorePtr again = fresh("");
  ASSERT_EQ(quon_core_config_load(again.get()), 0);
  // On success save returns the number of bytes written, which here must equal the size of the
  // file it replaces.
  EXPECT_EQ(quon_core_config_save(again.get()), static_cast<int>(before.size()));
  EXPECT_EQ(testing::read_file(path()), before);
}

TEST_F(ConfigTest, ASeedOfTheWrongLengthMakesANewHostAndKeepsTheOldFile) {
  // A recognisable id of 32 sevens lets the check below tell whether the damaged file's id was
  // wrongly kept.
  std::vector<std::uint8_t> old_id(32, 7);
  write_map({{"version", "x"}, {"id", cb::Bytes(old_id)}, {"hostSeed", cb::Bytes(31, 1)}});
  // Read before the core runs, because creating the new key replaces quon.conf and only the .bad
  // copy can then be compared with these bytes.
  auto old_bytes = testing::read_file(path());
  CorePtr core = fresh();
  // A damaged entry does not make the load fail: it returns 0 with a log line and no host key, and
  // quon_core_get_host_id below makes the new one.
  EXPECT_EQ(quon_core_config_load(core.get()), 0);
  EXPECT_NE(captured_log().find("quon.conf: hostSeed has the wrong length; creating a new host key"),
            std::string::npos);
  EXPECT_FALSE(core->has_host_key);
  std::uint8_t id[32];
  quon_core_get_host_id(core.get(), id);
  EXPECT_NE(cb::Bytes(id, id + 32), old_id);
  EXPECT_EQ(testing::read_file(dir / "quon.conf.bad"), old_bytes);
  EXPECT_EQ(keys(), (std::vector<std::string>{"version", "id", "hostSeed", "host_name"}));
}

TEST_F(ConfigTest, AHostIdWithoutASeedIsNamed) {
  // The id is only a public key. Without the seed the private key cannot be rebuilt, so the stored
  // id is of no use for signing.
  write_map({{"version", "x"}, {"id", cb::Bytes(32, 7)}});
  CorePtr core = fresh();
  EXPECT_EQ(quon_core_config_load(core.get()), 0);
  EXPECT_NE(captured_log().find("quon.conf has a host id but no host key; this core becomes a new host"),
            std::string::npos);
  EXPECT_FALSE(core->has_host_key);
}

TEST_F(ConfigTest, FourKibibytesAreReadOneByteMoreIsRefused) {
  // A map whose padding text makes the file exactly the size wanted.
  auto file_of_size = [](std::size_t size) {
    cb::Bytes seed(32, 9);
    cb::Bytes out;
    // The padding grows by one character until the encoding reaches the size. It is searched for,
    // not subtracted, because the CBOR length header grows with the text. In shortest form the
    // rest takes 51 bytes, so 4096 needs 4045 characters of padding.
    for (std::size_t pad = 0;; ++pad) {
      out = cb::encode(cb::Value(cb::Map{{"hostSeed", seed}, {"pad", std::string(pad, 'p')}}));
      if (out.size() >= size) break;
    }
    return out;
  };
  auto exact = file_of_size(4096);
  // The loop stops at the first size that is not smaller, which could overshoot where the header
  // grows; this makes sure the limit itself is being tested.
  ASSERT_EQ(exact.size(), 4096u);
  testing::write_file(path(), exact);
  CorePtr core = fresh();
  EXPECT_EQ(quon_core_config_load(core.get()), 0);
  EXPECT_TRUE(core->has_host_key);

  auto over = file_of_size(4097);
  ASSERT_EQ(over.size(), 4097u);
  testing::write_file(path(), over);
  CorePtr big = fresh();
  // The file holds a valid seed, so size is the only reason for the refusal; its bytes are kept in
  // quon.conf.bad.
  EXPECT_EQ(quon_core_config_load(big.get()), -3);
  EXPECT_NE(captured_log().find("Configuration load, file too large (4KiB limit). Found: 4097 bytes.\n"),
            std::string::npos);
  EXPECT_FALSE(big->has_host_key);
  EXPECT_EQ(testing::read_file(dir / "quon.conf.bad"), over);
}

TEST_F(ConfigTest, RelayTextsFillFourPlacesSkippingOtherValues) {
  std::string long_text(64, 'r');
  // Of the seven entries, the number 5 takes no place, while the 64-character text uses up place 1
  // but leaves it empty. Places 2 and 3 go to the next two texts, and the last two entries find
  // all four places taken.
  write_map({{"version", "x"},
             {"hostSeed", cb::Bytes(32, 1)},
             {"relay", cb::Array{"1.1.1.1:1", 5, long_text, "2.2.2.2:2", "3.3.3.3:3", "4.4.4.4:4", "5.5.5.5:5"}}});
  CorePtr core = fresh();
  ASSERT_EQ(quon_core_config_load(core.get()), 0);
  ASSERT_EQ(core->relay_server_count, 4);
  EXPECT_STREQ(core->relay_servers[0], "1.1.1.1:1");
  EXPECT_STREQ(core->relay_servers[1], "");  // too long: the place stays empty
  EXPECT_STREQ(core->relay_servers[2], "2.2.2.2:2");
  EXPECT_STREQ(core->relay_servers[3], "3.3.3.3:3");
}

TEST_F(ConfigTest, AFailedWriteLeavesTheOldFileWhole) {
  CorePtr core = fresh();
  quon_core_config_load(core.get());
  std::uint8_t id[32];
  quon_core_get_host_id(core.get(), id);
  auto before = testing::read_file(path());
  // Must come before the switch below is set, because it turns that switch off again.
  testing::count_writes();
  testing::write_failing() = true;
  // Changes the name so that a save which did get through would alter the file and fail the
  // comparison below.
  std::snprintf(core->host_name, sizeof core->host_name, "renamed");
  EXPECT_EQ(quon_core_config_save(core.get()), -3);
  testing::write_failing() = false;
  EXPECT_NE(captured_log().find("error writing configuration"), std::string::npos);
  EXPECT_EQ(testing::read_file(path()), before);
  EXPECT_EQ(::access((dir / "quon.conf.tmp").c_str(), F_OK), -1);
  testing::install_test_hooks();
}

TEST_F(ConfigTest, AFileThatCannotBeOpenedStopsTheStartAndStaysAsItIs) {
  // A directory in the file's place cannot be opened for writing.
  ASSERT_EQ(::mkdir(path().c_str(), 0700), 0);
  CorePtr core = fresh();
  // The whole start has to fail here, without making a key that could not be stored.
  EXPECT_EQ(quon_core_init(core.get()), -1);
  EXPECT_FALSE(core->has_host_key);
  struct stat st {};
  ASSERT_EQ(::stat(path().c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
}

TEST_F(ConfigTest, DescriptorZeroIsAFileLikeAnyOther) {
  // With standard input closed the next file opened is descriptor 0.
  int saved = ::dup(0);
  ASSERT_GE(saved, 0);
  ::close(0);
  CorePtr core = fresh();
  // The result is held and checked only after descriptor 0 is restored, because keys() opens a
  // file too and would otherwise take that number itself.
  int loaded = quon_core_config_load(core.get());
  std::uint8_t id[32];
  quon_core_get_host_id(core.get(), id);
  ::dup2(saved, 0);
  ::close(saved);
  EXPECT_EQ(loaded, -2);
  EXPECT_EQ(keys(), (std::vector<std::string>{"version", "id", "hostSeed", "host_name"}));
  // Code that took descriptor 0 for a failed open would log this text.
  EXPECT_EQ(captured_log().find("could not open"), std::string::npos) << captured_log();
}

TEST_F(ConfigTest, SigningUsesTheHostKey) {
  CorePtr core = fresh();
  std::uint8_t sig[64];
  const std::uint8_t data[3] = {1, 2, 3};
  quon_core_host_sign(core.get(), data, sizeof data, sig);  // makes the key first
  ASSERT_TRUE(core->has_host_key);
  // The host id serves directly as the public key, so this shows that the signature and the
  // published id belong to the same pair.
  EXPECT_EQ(ed25519_verify(sig, data, sizeof data, core->host_id), 1);
}

// Holds bare pointers, so the strings behind them must live until the tests run.
struct HostNameCase {
  const char* system;
  const char* expected;
};

// GoogleTest finds this by argument lookup and uses it to show a failing case as text instead of
// raw bytes.
void PrintTo(const HostNameCase& c, std::ostream* os) { *os << '"' << c.system << "\" -> \"" << c.expected << '"'; }

class HostNameTest : public ::testing::TestWithParam<HostNameCase> {};

TEST_P(HostNameTest, Derived) {
  // Room for 47 characters and the terminator, which is why 60 letters come out as 47 in the
  // table.
  char out[48];
  quon_host_name_from(GetParam().system, out);
  EXPECT_STREQ(out, GetParam().expected);
}

// Named at namespace scope because the cases store only c_str() pointers; a temporary string would
// be gone before the tests run.
const std::string k60(60, 'a');
const std::string k47(47, 'a');
const std::string k46(46, 'b');
// 48 characters long: the 47 that fit are 46 letters and the '-' made from '_'. With the trailing
// dash trimmed, 46 letters remain.
const std::string k46_then_dash_x = k46 + "_x";

// The rows show the rules together: the name ends at the first dot, letters become lower case, a
// run of other characters becomes one '-', and dashes at either end go. The two bytes of
// "\xc3\xa4" therefore give a single dash between letters and none at the start. "localhost"
// counts as no name.
INSTANTIATE_TEST_SUITE_P(
    Table, HostNameTest,
    ::testing::Values(HostNameCase{"My_Laptop.local", "my-laptop"}, HostNameCase{"localhost", ""},
                      HostNameCase{"localhost.localdomain", ""}, HostNameCase{"", ""},
                      HostNameCase{"--Desk  Top--", "desk-top"}, HostNameCase{"b\xc3\xa4r", "b-r"},
                      HostNameCase{"\xc3\xa4x", "x"}, HostNameCase{"HOST42", "host42"},
                      HostNameCase{".local", ""}, HostNameCase{k60.c_str(), k47.c_str()},
                      // The 47th character is a '-', which is then trimmed.
                      HostNameCase{k46_then_dash_x.c_str(), k46.c_str()}),
    [](const auto& info) { return "case" + std::to_string(info.index); });

}  // namespace
}  // namespace quon

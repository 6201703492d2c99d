// The identity index and its file: exact bytes, limits, duplicates, the
// changes that rewrite the file and the ones that must not.
#include <gtest/gtest.h>
#include <glob.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "common/cbor.h"
#include "core/base/cbor.h"
#include "core/base/clock.h"
#include "core/base/hooks.h"
#include "core/state/identity.h"
#include "core/tests/connection_double.h"

namespace quon {
namespace {

namespace cb = common::cbor;
using testing::captured_log;
using testing::count_writes;
using testing::read_file;
using testing::to_hex;
using testing::write_count;
using testing::write_file;

// Keys, ids and hashes in these tests are one byte repeated, so checking a single element, such as
// pubkey[0], is enough to tell which record was found.
std::vector<std::uint8_t> filled(std::size_t n, std::uint8_t b) { return std::vector<std::uint8_t>(n, b); }

// The struct is zeroed first, so a signer without a private key has has_privkey 0 and 64 zero
// bytes there. The private key repeats the byte after the public one: signer(0x10, true, ...)
// holds 0x10 in pubkey and 0x11 in privkey, which lets a test tell the two apart. The name is
// copied without a length check and must fit the field with its terminator.
quon_identity_signer_t signer(std::uint8_t key, bool priv, const char* name) {
  quon_identity_signer_t s;
  std::memset(&s, 0, sizeof s);
  std::memset(s.pubkey, key, 32);
  if (priv) {
    std::memset(s.privkey, key + 1, 64);
    s.has_privkey = 1;
  }
  std::strcpy(s.name, name);
  return s;
}

// Zeroing leaves every count at 0 and every pointer null, so the result owns no memory until a
// test attaches buffers to it.
quon_identity_t identity(std::uint8_t uid, const char* name) {
  quon_identity_t id;
  std::memset(&id, 0, sizeof id);
  std::memset(id.uid, uid, 32);
  std::strcpy(id.name, name);
  return id;
}

quon_host_t host(std::uint8_t hid, const char* name) {
  quon_host_t h;
  std::memset(&h, 0, sizeof h);
  std::memset(h.host_id, hid, 32);
  std::strcpy(h.name, name);
  return h;
}

std::vector<std::uint8_t> uid_of(std::uint8_t b) { return filled(32, b); }

class IdentityTest : public testing::CoreTest {
 protected:
  // Counting starts once the base fixture is ready. Tests set write_count() to 0 just before the
  // step they measure, so earlier saves do not add to the figure.
  void SetUp() override {
    CoreTest::SetUp();
    count_writes();
  }
  std::string db() const { return file(kQuonIdentityDbFile); }
  // Finds the files a failed load has moved away by the name pattern they share. When nothing
  // matches, glob returns an error code and the list stays empty, so callers can check for "none"
  // and for an exact count in the same way.
  std::vector<std::string> aside_files() const {
    glob_t g;
    std::vector<std::string> out;
    if (::glob((db() + ".unreadable-*").c_str(), 0, nullptr, &g) == 0) {
      for (std::size_t i = 0; i < g.gl_pathc; ++i) out.emplace_back(g.gl_pathv[i]);
    }
    ::globfree(&g);
    return out;
  }
  // A full identity saved through the index.
  void save_full(std::uint8_t uid) {
    quon_identity_t id = identity(uid, "Alice");
    id.signers[0] = signer(0x10, true, "laptop");
    id.signers[1] = signer(0x20, false, "");
    id.num_signers = 2;
    id.has_privkey = 1;
    // Contacts, hosts and genesis come from the platform allocator because a successful save hands
    // them to the index. That is why this function never destroys id.
    id.contacts = static_cast<std::uint8_t(*)[32]>(quon_platform_malloc(32));
    std::memset(id.contacts[0], 0xC0, 32);
    id.num_contacts = 1;
    id.hosts = static_cast<quon_host_t*>(quon_platform_malloc(sizeof(quon_host_t)));
    *id.hosts = host(0x40, "desk");
    std::strcpy(id.hosts->transports[0], "quon://192.0.2.20:37009");
    id.hosts->num_transports = 1;
    id.hosts->last_seen = 5;
    id.hosts->is_public = 1;
    id.num_hosts = 1;
    id.genesis = static_cast<std::uint8_t*>(quon_platform_malloc(3));
    std::memcpy(id.genesis, "\xa1\x01\x02", 3);
    id.genesis_len = 3;
    std::memset(id.head_hash, 0x77, 32);
    id.has_head_hash = 1;
    // A failed ASSERT in a helper returns from the helper only, and the calling test would go on
    // without the record.
    ASSERT_EQ(quon_identity_save(core, &id), 0);
    EXPECT_EQ(id.hosts, nullptr);  // taken over by the index
    // The count is reset along with the pointers, so the caller's struct no longer describes
    // buffers it does not own.
    EXPECT_EQ(id.num_contacts, 0);
  }
};

cb::Value bytes(const std::vector<std::uint8_t>& b) { return cb::Value::bytes(b); }

TEST_F(IdentityTest, FileHoldsTheExactFormat) {
  save_full(0x01);
  // The expected maps list their keys in the order the file has them. The comparison is byte for
  // byte, so a changed key order fails the test just as a changed value does.
  cb::Map signer0{{"pubkey", bytes(filled(32, 0x10))}, {"privkey", bytes(filled(64, 0x11))},
                  {"has_privkey", true}, {"name", "laptop"}};
  // A signer without a private key has no "privkey" entry at all, while has_privkey and an empty
  // name are still written.
  cb::Map signer1{{"pubkey", bytes(filled(32, 0x20))}, {"has_privkey", false}, {"name", ""}};
  cb::Map host0{{"host_id", bytes(filled(32, 0x40))}, {"name", "desk"},
                {"transports", cb::Array{"quon://192.0.2.20:37009"}}, {"role", ""},
                {"last_seen", 5}, {"public", true}};
  cb::Map ident{{"uid", bytes(filled(32, 0x01))},
                {"name", "Alice"},
                {"has_privkey", true},
                {"num_signers", 2},
                {"signers", cb::Array{signer0, signer1}},
                {"contacts", cb::Array{bytes(filled(32, 0xC0))}},
                {"hosts", cb::Array{host0}},
                {"genesis", bytes({0xa1, 0x01, 0x02})},
                {"head_hash", bytes(filled(32, 0x77))}};
  cb::Value file_value(cb::Map{{"version", 1}, {"identities", cb::Array{ident}}});
  // Both sides are turned into hex so that a mismatch prints as readable text.
  EXPECT_EQ(to_hex(read_file(db())), to_hex(cb::encode(file_value)));
  struct stat st;
  ASSERT_EQ(::stat(db().c_str(), &st), 0);
  // Only the owner may read or write the file, since it holds private keys in the clear.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(IdentityTest, SaveReloadSaveIsByteIdentical) {
  save_full(0x01);
  quon_identity_t bare = identity(0x02, "Bob");
  bare.signers[0] = signer(0x30, false, "phone");
  bare.num_signers = 1;
  ASSERT_EQ(quon_identity_save(core, &bare), 0);
  auto first = read_file(db());

  // Loading returns the number of records read and rebuilds the index from the file, so the checks
  // below see what was stored and not what the saves left in memory.
  ASSERT_EQ(quon_identity_index_init(core), 2);
  quon_identity_t* a = quon_identity_find(core, uid_of(0x01).data());
  ASSERT_NE(a, nullptr);
  EXPECT_STREQ(a->name, "Alice");
  EXPECT_EQ(a->num_signers, 2);
  EXPECT_EQ(a->signers[0].privkey[63], 0x11);
  EXPECT_EQ(a->num_contacts, 1);
  ASSERT_NE(a->hosts, nullptr);
  EXPECT_STREQ(a->hosts->transports[0], "quon://192.0.2.20:37009");
  EXPECT_EQ(a->genesis_len, 3u);
  EXPECT_EQ(a->has_head_hash, 1);
  // Only Alice has a private key. Bob is indexed too but does not count as local.
  EXPECT_EQ(quon_identity_local_count(core), 1);

  // A null identity changes no record and writes the index out as it stands. Equal bytes then show
  // that loading lost nothing and that both the order of the records and the encoding are stable.
  ASSERT_EQ(quon_identity_save(core, nullptr), 0);
  EXPECT_EQ(read_file(db()), first);
}

TEST_F(IdentityTest, FileOfExactlyTheLimitLoadsOneByteMoreIsMovedAside) {
  quon_identity_t id = identity(0x05, "Big");
  // Above 65535 bytes, CBOR gives the length of a byte string in four bytes. Starting at 200000
  // keeps that head at the same width while the genesis grows, so each byte added makes the file
  // exactly one byte longer.
  id.genesis_len = 200000;
  id.genesis = static_cast<std::uint8_t*>(quon_platform_malloc(id.genesis_len));
  std::memset(id.genesis, 0xEE, id.genesis_len);
  ASSERT_EQ(quon_identity_save(core, &id), 0);
  // Grow the genesis until the file is exactly 262144 bytes.
  quon_identity_t* stored = quon_identity_find(core, uid_of(0x05).data());
  std::size_t size = read_file(db()).size();
  // The missing bytes are added to the present length. If the first file were 200100 bytes, 62044
  // would be missing and the new length would be 262044.
  std::uint32_t len = stored->genesis_len + static_cast<std::uint32_t>(kQuonIdentityDbMax - size);
  // The buffer belongs to the indexed record, so it is resized with the platform's own realloc and
  // the pointer is stored back, as the block may move. The edit reaches the file only through the
  // save below.
  stored->genesis = static_cast<std::uint8_t*>(quon_platform_realloc(stored->genesis, len));
  std::memset(stored->genesis, 0xEE, len);
  stored->genesis_len = len;
  ASSERT_EQ(quon_identity_save(core, nullptr), 0);
  auto exact = read_file(db());
  ASSERT_EQ(exact.size(), kQuonIdentityDbMax);
  EXPECT_EQ(quon_identity_index_init(core), 1);

  // One byte more cannot even be written...
  stored = quon_identity_find(core, uid_of(0x05).data());
  // The record was looked up again because the reload built the index anew, and a pointer from
  // before it must not be used.
  stored->genesis = static_cast<std::uint8_t*>(quon_platform_realloc(stored->genesis, len + 1));
  stored->genesis[len] = 0xEE;
  stored->genesis_len = len + 1;
  testing::clear_log();
  EXPECT_EQ(quon_identity_save(core, nullptr), -1);
  EXPECT_NE(captured_log().find("Identity DB would exceed 262144 bytes; not written\n"), std::string::npos);
  // The limit is checked before the file is replaced: a refused save leaves the last good one byte
  // for byte.
  EXPECT_EQ(read_file(db()), exact);

  // ...and a file of that size is refused on load and kept aside.
  auto bigger = exact;
  // The save refuses to produce such a file, so it is made by hand: the 262144 good bytes and one
  // more.
  bigger.push_back(0);
  write_file(db(), bigger);
  testing::clear_log();
  // A failed load returns -1, which callers can tell from the 0 of a missing or empty file. The
  // index is left empty, not with the records it had before.
  EXPECT_EQ(quon_identity_index_init(core), -1);
  EXPECT_NE(captured_log().find("Invalid identity DB size: 262145\n"), std::string::npos);
  EXPECT_NE(captured_log().find("Failed to load identity database\n"), std::string::npos);
  EXPECT_EQ(quon_identity_find(core, uid_of(0x05).data()), nullptr);
  auto aside = aside_files();
  ASSERT_EQ(aside.size(), 1u);
  EXPECT_EQ(read_file(aside[0]), bigger);

  // The next change writes a new file and the old one stays where it is.
  quon_identity_t fresh = identity(0x06, "New");
  // Saving is allowed again because the refused file now lies under another name and cannot be
  // overwritten. The reload below then finds the new record alone.
  ASSERT_EQ(quon_identity_save(core, &fresh), 0);
  EXPECT_EQ(read_file(aside[0]), bigger);
  EXPECT_EQ(quon_identity_index_init(core), 1);
}

// A file cut short, or whose map ends before the file does (its count
// damaged: the identities follow it), is not half loaded: the next write
// would drop the rest. It is kept aside whole.
TEST_F(IdentityTest, AFileNotOneWholeMapIsNotHalfLoaded) {
  save_full(0x01);
  quon_identity_t b = identity(0x02, "Bob");
  ASSERT_EQ(quon_identity_save(core, &b), 0);
  const auto whole = read_file(db());
  ASSERT_GT(whole.size(), 10u);
  // In CBOR the upper three bits of the first byte say "map" (0xa0) and the lower five give the
  // number of pairs, here 2. The next case depends on this byte, so it is checked first.
  ASSERT_EQ(whole[0], 0xa2);  // {"version", "identities"}
  auto short_map = whole;
  // With a count of 1 the map is complete after "version", and the identities become bytes that
  // follow it. A reader that stopped at the end of the map would see a valid file with no
  // identities.
  short_map[0] = 0xa1;
  const std::pair<const char*, std::vector<std::uint8_t>> cases[] = {
      {"cut short", std::vector<std::uint8_t>(whole.begin(), whole.end() - 10)},
      {"map ends early", short_map},
      {"bytes after the map", [&] {
         auto more = whole;
         more.push_back(0x00);
         return more;
       }()},
  };
  for (const auto& [name, bytes] : cases) {
    SCOPED_TRACE(name);
    // Files moved aside by the case before are deleted, so that the count of one below belongs to
    // this case alone.
    for (const auto& f : aside_files()) std::remove(f.c_str());
    write_file(db(), bytes);
    testing::clear_log();
    EXPECT_EQ(quon_identity_index_init(core), -1);
    EXPECT_NE(captured_log().find("Invalid identity DB format\n"), std::string::npos);
    // Neither the records saved at the start of the test nor a part of the damaged file may remain
    // in the index.
    EXPECT_EQ(core->identities.table.count, 0u);
    ASSERT_EQ(aside_files().size(), 1u);
    EXPECT_EQ(read_file(aside_files()[0]), bytes);
  }
}

// A fixed clock in milliseconds. Divided by 1000 it gives 1700000000, the number expected in the
// names of the files moved aside.
std::uint64_t one_second() { return 1'700'000'000'000; }

// Files moved aside within one second would share the name: each one that
// comes later takes a number, and none replaces another.
TEST_F(IdentityTest, FilesMovedAsideWithinOneSecondAreAllKept) {
  const auto previous = quon_clock_set(one_second);
  // Three contents that fail to load, each different so that a lost one would show. They are
  // listed in ascending order because the result is sorted before it is compared.
  const std::vector<std::vector<std::uint8_t>> unreadable = {{0x01}, {0x02, 0x03}, {0xa1, 0x00}};
  for (const auto& bytes : unreadable) {
    write_file(db(), bytes);
    EXPECT_EQ(quon_identity_index_init(core), -1);
  }
  quon_clock_set(previous);
  std::vector<std::vector<std::uint8_t>> kept;
  for (const auto& f : aside_files()) kept.push_back(read_file(f));
  // The order of the names need not be the order in which the files were moved, so the contents
  // are sorted.
  std::sort(kept.begin(), kept.end());
  EXPECT_EQ(kept, unreadable);
  // Only the start of the name is checked, since the later files have a number after the shared
  // part.
  EXPECT_TRUE(std::ranges::all_of(aside_files(), [&](const std::string& f) {
    return f.starts_with(db() + ".unreadable-1700000000");
  }));
}

TEST_F(IdentityTest, AnUnreadableFileThatCannotBeMovedIsNeverOverwritten) {
  write_file(db(), {0x01, 0x02});  // not a map
  quon_fs_set_rename([](const char*, const char*) { return -1; });
  EXPECT_EQ(quon_identity_index_init(core), -1);
  // The real rename is back before the save, so the refusal below cannot come from a failing
  // rename. It comes from what the index remembers of the load: an unreadable file is still in
  // place.
  quon_fs_set_rename(my_fs_rename);
  quon_identity_t id = identity(1, "A");
  // The save reports failure because nothing reached the disk, yet the record has entered the
  // index. A caller must not read -1 as "not stored anywhere".
  EXPECT_EQ(quon_identity_save(core, &id), -1);
  EXPECT_EQ(read_file(db()), (std::vector<std::uint8_t>{0x01, 0x02}));
  EXPECT_TRUE(quon_identity_exists(core, uid_of(1).data()));  // kept in memory
}

TEST_F(IdentityTest, EmptyOrAbsentIdentitiesLoadNothing) {
  EXPECT_EQ(quon_identity_index_init(core), 0);  // no file
  // An empty list, a missing "identities" key and a file of zero bytes all mean that there are no
  // identities. Each returns 0 and none is moved aside, unlike damaged content, which returns -1.
  write_file(db(), cb::encode(cb::Value(cb::Map{{"version", 1}, {"identities", cb::Array{}}})));
  EXPECT_EQ(quon_identity_index_init(core), 0);
  write_file(db(), cb::encode(cb::Value(cb::Map{{"version", 1}})));
  EXPECT_EQ(quon_identity_index_init(core), 0);
  write_file(db(), {});
  EXPECT_EQ(quon_identity_index_init(core), 0);
  EXPECT_TRUE(aside_files().empty());
}

TEST_F(IdentityTest, DuplicateUidsKeepTheLaterRecordAtTheFirstPlace) {
  auto ident = [](std::uint8_t uid, const char* name) {
    return cb::Value(cb::Map{{"uid", bytes(filled(32, uid))}, {"name", name}, {"has_privkey", false},
                             {"num_signers", 0}, {"signers", cb::Array{}}});
  };
  write_file(db(), cb::encode(cb::Value(cb::Map{
                       {"version", 1},
                       {"identities", cb::Array{ident(1, "first"), ident(2, "other"), 7, ident(1, "second")}}})));
  // The result counts the records read, not those kept. Of the four elements the bare 7 is
  // skipped, which leaves three, and the second record with uid 1 replaces the first, so the table
  // holds two.
  EXPECT_EQ(quon_identity_index_init(core), 3);
  ASSERT_EQ(core->identities.table.count, 2u);
  // The replacement keeps its place in the list: uid 1 stays at the head with the later name, and
  // uid 2 stays at the tail.
  EXPECT_EQ(quon_identity_index_first(core)->key[0], 1);
  EXPECT_STREQ(quon_identity_index_first(core)->identity.name, "second");
  EXPECT_EQ(core->identities.table.tail->key[0], 2);
}

TEST_F(IdentityTest, OddStoredValuesAreContained) {
  cb::Map s{{"pubkey", bytes(filled(32, 0x10))}, {"has_privkey", false}, {"name", "s"}};
  // Both identities list two signers. The parameters put one record just outside the limits and
  // the other on them: a count of 99 against 1, a name of 48 bytes against 47, and a hash of 31
  // bytes against 32.
  auto ident = [&](std::uint8_t uid, int num_signers, std::size_t name_len, std::size_t hash_len) {
    return cb::Value(cb::Map{{"uid", bytes(filled(32, uid))},
                             {"name", std::string(name_len, 'n')},
                             {"has_privkey", false},
                             {"num_signers", num_signers},
                             {"signers", cb::Array{s, s}},
                             {"head_hash", bytes(filled(hash_len, 0x33))}});
  };
  write_file(db(), cb::encode(cb::Value(
                       cb::Map{{"version", 1}, {"identities", cb::Array{ident(1, 99, 48, 31), ident(2, 1, 47, 32)}}})));
  // A value out of range costs only its own field. Both records load, and the file is not refused
  // because of them.
  ASSERT_EQ(quon_identity_index_init(core), 2);
  quon_identity_t* a = quon_identity_find(core, uid_of(1).data());
  EXPECT_EQ(a->num_signers, 2);  // clamped to the slots filled
  EXPECT_STREQ(a->name, "");      // 48 bytes do not fit the field
  EXPECT_EQ(a->has_head_hash, 0);
  quon_identity_t* b = quon_identity_find(core, uid_of(2).data());
  EXPECT_EQ(b->num_signers, 1);
  EXPECT_EQ(std::string(b->name), std::string(47, 'n'));
  EXPECT_EQ(b->has_head_hash, 1);
  // The file lists two signers but counts one. Clearing the second slot keeps a key that is not
  // counted from lying in the record.
  EXPECT_EQ(b->signers[1].pubkey[0], 0);  // the uncounted slot is cleared
}

// The clock hook is a plain function and cannot carry state, so the time it returns sits in a
// variable that the test sets.
std::uint64_t g_now_ms = 0;
std::uint64_t test_now() { return g_now_ms; }

// Making and ending contacts records when: a change is later than the one
// before it even when the clock went back, so a contact made again wins
// over its removal; the times are kept in the file and read back.
TEST_F(IdentityTest, ContactChangesAreRecordedInOrderAndKept) {
  const auto previous = quon_clock_set(test_now);
  quon_identity_t local = identity(1, "A");
  local.signers[0] = signer(0x10, true, "");
  local.num_signers = 1;
  local.has_privkey = 1;
  ASSERT_EQ(quon_identity_save(core, &local), 0);
  auto uid = uid_of(1);
  auto c = uid_of(9);
  g_now_ms = 1000;
  // Contact changes return 1 when something changed, 0 when it was already so, and -1 on failure.
  ASSERT_EQ(quon_identity_add_contact(core, uid.data(), c.data()), 1);
  const quon_identity_t* id = quon_identity_find(core, uid.data());
  EXPECT_EQ(quon_identity_contact_change(id, c.data())->at, 1000u);
  g_now_ms = 900;  // the clock went back
  ASSERT_EQ(quon_identity_remove_contact(core, uid.data(), c.data()), 1);
  EXPECT_FALSE(quon_identity_is_contact(core, uid.data(), c.data()));
  // The clock says 900, which is before the recorded 1000, so the time taken is one past the last:
  // 1001.
  EXPECT_EQ(quon_identity_contact_change(id, c.data())->at, 1001u);
  EXPECT_EQ(quon_identity_contact_change(id, c.data())->removed, 1);
  EXPECT_EQ(quon_identity_remove_contact(core, uid.data(), c.data()), 0);  // not a contact now
  ASSERT_EQ(quon_identity_add_contact(core, uid.data(), c.data()), 1);
  // The removal that found no contact used up no time: the clock still says 900 and the last
  // change was at 1001, so this one gets 1002. The next removal gets 1003.
  EXPECT_EQ(quon_identity_contact_change(id, c.data())->at, 1002u);
  EXPECT_EQ(quon_identity_contact_change(id, c.data())->removed, 0);
  ASSERT_EQ(quon_identity_remove_contact(core, uid.data(), c.data()), 1);
  quon_clock_set(previous);

  // The entry is the identity map's last, after the keys older readers know.
  auto decoded = cb::decode(read_file(db()));
  ASSERT_TRUE(decoded.has_value());
  const cb::Map& ident = decoded->find("identities")->as_array()[0].as_map();
  EXPECT_EQ(ident.back().first.as_text(), "contact_changes");
  EXPECT_EQ(cb::diagnostic(ident.back().second),
            cb::diagnostic(cb::Value(cb::Array{cb::Map{{"uid", bytes(c)}, {"at", 1003}, {"removed", true}}})));

  ASSERT_EQ(quon_identity_index_init(core), 1);
  id = quon_identity_find(core, uid.data());
  // Four changes were made to this contact but one entry is left, because each change replaces the
  // one before it. Only the latest state and its time are kept.
  ASSERT_EQ(id->num_contact_changes, 1u);
  EXPECT_EQ(id->contact_changes[0].at, 1003u);
  EXPECT_EQ(id->contact_changes[0].removed, 1);
  EXPECT_EQ(id->num_contacts, 0);

  // Beyond the removals kept, the oldest is forgotten.
  quon_identity_t* record = quon_identity_find(core, uid.data());
  for (int i = 0; i < kQuonContactTombstonesKept; ++i) {
    std::vector<std::uint8_t> other = uid_of(0x20);
    // The loop number is spread over two bytes, so every uid stays different even if the bound is
    // raised above 256.
    other[0] = static_cast<std::uint8_t>(i);
    other[1] = static_cast<std::uint8_t>(i >> 8);
    // This call works on the record directly and takes the time from the caller. Recording the
    // removal of someone who was never a contact also counts as a change. All times from 2000 on
    // are later than 1003, which makes the first removal the oldest entry.
    ASSERT_EQ(quon_identity_contact_set(record, other.data(), true, 2000 + static_cast<std::uint64_t>(i)), 1);
  }
  EXPECT_EQ(record->num_contact_changes, static_cast<std::uint32_t>(kQuonContactTombstonesKept));
  EXPECT_EQ(quon_identity_contact_change(record, c.data()), nullptr);  // the removal at 1003 went
}

// Files before these entries load as they are (contacts of unknown time);
// a file with them loads in a reader that skips keys it does not know, as
// every reader of this file does, to what the older reader sees; entries
// that contradict the contact list are not taken.
TEST_F(IdentityTest, ContactChangesLoadBesideOlderFilesAndReaders) {
  auto ident = [](cb::Map extra) {
    cb::Map m{{"uid", bytes(filled(32, 1))},     {"name", "A"},
              {"has_privkey", false},            {"num_signers", 0},
              {"signers", cb::Array{}},          {"contacts", cb::Array{bytes(filled(32, 9)), bytes(filled(32, 8))}}};
    // The extra pairs go after the fixed ones, in the place where the core writes its own contact
    // changes.
    for (auto& e : extra) m.push_back(std::move(e));
    return cb::Value(std::move(m));
  };
  auto file_of = [](cb::Value identity) {
    return cb::encode(cb::Value(cb::Map{{"version", 1}, {"identities", cb::Array{std::move(identity)}}}));
  };
  // Older: no entries at all.
  write_file(db(), file_of(ident({})));
  ASSERT_EQ(quon_identity_index_init(core), 1);
  const quon_identity_t* id = quon_identity_find(core, uid_of(1).data());
  EXPECT_EQ(id->num_contacts, 2);
  EXPECT_EQ(id->num_contact_changes, 0u);
  auto older = read_file(db());
  ASSERT_EQ(quon_identity_save(core, nullptr), 0);
  // With no changes recorded the key is left out altogether, not written as an empty array.
  // Loading and saving an older file therefore does not alter it.
  EXPECT_EQ(read_file(db()), older);  // written back as it was

  // Newer: entries, one contradicting the list each way, and keys no
  // reader knows, in the identity map and in an entry.
  cb::Array changes{cb::Map{{"uid", bytes(filled(32, 9))}, {"at", 5}, {"later", "skipped"}},
                    cb::Map{{"uid", bytes(filled(32, 8))}, {"at", 6}, {"removed", true}},
                    cb::Map{{"uid", bytes(filled(32, 7))}, {"at", 7}},
                    cb::Map{{"uid", bytes(filled(32, 6))}, {"at", 8}, {"removed", true}}};
  write_file(db(), file_of(ident({{"contact_changes", changes}, {"future", cb::Map{{"x", 1}}}})));
  ASSERT_EQ(quon_identity_index_init(core), 1);
  id = quon_identity_find(core, uid_of(1).data());
  EXPECT_EQ(id->num_contacts, 2);
  // The contacts are 9 and 8. The entry for 9 agrees with the list and stays; 8 is said to be
  // removed but is listed, so its entry is dropped; 7 is said to be added but is not listed, so it
  // is dropped too; 6 is removed and not listed, and stays. The contact list itself is not
  // changed.
  ASSERT_EQ(id->num_contact_changes, 2u);
  EXPECT_EQ(quon_identity_contact_change(id, filled(32, 9).data())->at, 5u);
  EXPECT_EQ(quon_identity_contact_change(id, filled(32, 6).data())->removed, 1);

  // What this core writes, read without the entries (an older reader skips
  // them whole): the same identity, contacts and all.
  ASSERT_EQ(quon_identity_save(core, nullptr), 0);
  auto decoded = cb::decode(read_file(db()));
  ASSERT_TRUE(decoded.has_value());
  // The references lead into the decoded tree, so taking the last pair off changes what is encoded
  // below. Index 1 relies on "identities" following "version" in the file.
  cb::Map& written = decoded->as_map()[1].second.as_array()[0].as_map();
  ASSERT_EQ(written.back().first.as_text(), "contact_changes");
  written.pop_back();
  write_file(db(), cb::encode(*decoded));
  ASSERT_EQ(quon_identity_index_init(core), 1);
  id = quon_identity_find(core, uid_of(1).data());
  EXPECT_EQ(id->num_contacts, 2);
  EXPECT_EQ(id->num_contact_changes, 0u);
}

TEST_F(IdentityTest, SignerLimitsAndRemoval) {
  quon_identity_t id = identity(1, "A");
  ASSERT_EQ(quon_identity_save(core, &id), 0);
  auto uid = uid_of(1);
  ASSERT_EQ(quon_identity_add_signer(core, uid.data(), &id.signers[0]), 0);  // zero key: a new signer
  // The zero key already fills slot 0, so keys 1 to 15 fill the rest. Only key 2 comes with a
  // private half, which the removal below depends on.
  for (int i = 1; i < kQuonMaxSigners; ++i) {
    auto s = signer(static_cast<std::uint8_t>(i), i == 2, "");
    ASSERT_EQ(quon_identity_add_signer(core, uid.data(), &s), 0) << i;
  }
  write_count() = 0;
  auto again = signer(3, false, "x");
  // A known key is looked for before the room is checked: key 3 succeeds although all slots are
  // taken, while the new key 0x55 is refused.
  EXPECT_EQ(quon_identity_add_signer(core, uid.data(), &again), 0);  // present: unchanged
  EXPECT_EQ(write_count(), 0);
  auto extra = signer(0x55, false, "");
  EXPECT_EQ(quon_identity_add_signer(core, uid.data(), &extra), -1);
  quon_identity_t* stored = quon_identity_find(core, uid.data());
  // The identity was saved without a private key. Adding signer 2 set the flag on the whole
  // identity.
  EXPECT_EQ(stored->has_privkey, 1);

  // Removing slot 0 moves the others down; removing the only private
  // signer (key 2) clears has_privkey.
  std::uint8_t zero[32] = {};
  ASSERT_EQ(quon_identity_remove_signer(core, uid.data(), zero), 0);
  EXPECT_EQ(stored->num_signers, 15);
  EXPECT_EQ(stored->signers[0].pubkey[0], 1);
  EXPECT_EQ(stored->signers[1].pubkey[0], 2);
  // After the shift the last slot is cleared, so the key that moved down does not also remain in
  // its old place.
  EXPECT_EQ(stored->signers[15].pubkey[0], 0);
  auto two = filled(32, 2);
  ASSERT_EQ(quon_identity_remove_signer(core, uid.data(), two.data()), 0);
  EXPECT_EQ(stored->has_privkey, 0);
  EXPECT_EQ(quon_identity_remove_signer(core, uid.data(), two.data()), -1);
  EXPECT_EQ(quon_identity_get_local_signer(core, uid.data()), nullptr);
}

// A signer removed here is not brought back by what another device or a
// contact still lists; an explicit add takes it again. Kept in the file.
TEST_F(IdentityTest, ARemovedSignerStaysRemovedAgainstMerges) {
  quon_identity_t id = identity(1, "A");
  id.signers[0] = signer(0x10, true, "");
  id.signers[1] = signer(0x20, false, "lost laptop");
  id.num_signers = 2;
  id.has_privkey = 1;
  ASSERT_EQ(quon_identity_save(core, &id), 0);
  auto uid = uid_of(1);
  quon_identity_signer_t lost = signer(0x20, false, "lost laptop");
  ASSERT_EQ(quon_identity_remove_signer(core, uid.data(), lost.pubkey), 0);
  // The reload shows that the removal is remembered through the file and not only in memory.
  ASSERT_EQ(quon_identity_index_init(core), 1);
  quon_identity_t* record = quon_identity_find(core, uid.data());
  quon_identity_signer_t listed[2] = {signer(0x20, false, ""), signer(0x30, false, "new phone")};
  // The result counts the signers taken. 0x20 is on the removed list and is passed over, 0x30 is
  // new, so the record now holds 0x10 and 0x30.
  EXPECT_EQ(quon_identity_merge_signers(record, listed, 2), 1);  // only the new phone
  EXPECT_EQ(quon_identity_signer_count(record), 2);
  EXPECT_EQ(record->signers[1].pubkey[0], 0x30);
  ASSERT_EQ(quon_identity_add_signer(core, uid.data(), &lost), 0);
  EXPECT_EQ(quon_identity_signer_count(record), 3);
  // The explicit add also deletes the note of the removal, otherwise the signer would be listed
  // and marked as removed at the same time.
  EXPECT_EQ(record->num_removed_signers, 0);
}

TEST_F(IdentityTest, SignerLookups) {
  quon_identity_t id = identity(1, "A");
  id.signers[0] = signer(0x10, false, "");
  // The private key is in the second slot, so a lookup that simply returned the first signer would
  // fail.
  id.signers[1] = signer(0x20, true, "");
  id.num_signers = 2;
  id.has_privkey = 1;
  ASSERT_EQ(quon_identity_save(core, &id), 0);
  auto uid = uid_of(1);
  EXPECT_EQ(quon_identity_get_local_signer(core, uid.data())->pubkey[0], 0x20);
  std::uint8_t sid[32];
  quon_identity_compute_signer_id(filled(32, 0x10).data(), sid);
  // Signers are looked up by an id computed from the public key, not by the key itself.
  EXPECT_EQ(quon_identity_get_signer(core, uid.data(), sid)->pubkey[0], 0x10);
  std::uint8_t list[4][32];
  EXPECT_EQ(quon_identity_get_local_list(core, list, 4), 1);
  // The last argument is the room in the list. With room for none, nothing is written and the
  // count is 0.
  EXPECT_EQ(quon_identity_get_local_list(core, list, 0), 0);
}

TEST_F(IdentityTest, ContactsAndTransports) {
  quon_identity_t id = identity(1, "A");
  ASSERT_EQ(quon_identity_save(core, &id), 0);
  auto uid = uid_of(1);
  auto c = uid_of(9);
  EXPECT_EQ(quon_identity_add_contact(core, uid.data(), c.data()), 1);
  EXPECT_EQ(quon_identity_add_contact(core, uid.data(), c.data()), 0);
  EXPECT_TRUE(quon_identity_is_contact(core, uid.data(), c.data()));
  EXPECT_EQ(quon_identity_add_contact(core, uid_of(7).data(), c.data()), -1);

  quon_host_t h = host(0x40, "");
  ASSERT_EQ(quon_identity_add_host(core, uid.data(), &h), 0);
  const char* urls[] = {"quon://1.1.1.1:1", "quon://1.1.1.1:2", "relay://1.1.1.1:3", "quon://1.1.1.1:4"};
  for (const char* u : urls) ASSERT_EQ(quon_identity_host_add_transport(core, uid.data(), h.host_id, u), 0);
  write_count() = 0;
  // Here the room is checked before the duplicates: with four transports stored, even one of them
  // is refused. Signers are handled the other way round.
  EXPECT_EQ(quon_identity_host_add_transport(core, uid.data(), h.host_id, "quon://1.1.1.1:2"), -1);  // full
  EXPECT_EQ(quon_identity_host_add_transport(core, uid.data(), h.host_id, "quon://1.1.1.1:5"), -1);
  EXPECT_EQ(write_count(), 0);
  quon_host_t* stored = quon_identity_find_host(core, uid.data(), h.host_id);
  // The count is lowered in the record itself. The URL ending in :2 is in the second slot, still
  // among the three counted, so it is found and nothing is written.
  stored->num_transports = 3;  // room again: a present one is no change
  EXPECT_EQ(quon_identity_host_add_transport(core, uid.data(), h.host_id, "quon://1.1.1.1:2"), 0);
  EXPECT_EQ(write_count(), 0);
}

TEST_F(IdentityTest, MergingHosts) {
  quon_identity_t id = identity(1, "A");
  ASSERT_EQ(quon_identity_save(core, &id), 0);
  auto uid = uid_of(1);
  quon_host_t h = host(0x40, "");
  std::strcpy(h.transports[0], "quon://1.1.1.1:1");
  h.num_transports = 1;
  ASSERT_EQ(quon_identity_add_host(core, uid.data(), &h), 0);
  // Saving the identity gave no signal. The one seen here comes from the added host.
  EXPECT_EQ(side.admin_signals, (std::vector<std::string>{"identity"}));

  write_count() = 0;
  ASSERT_EQ(quon_identity_add_host(core, uid.data(), &h), 0);  // identical
  EXPECT_EQ(write_count(), 0);
  EXPECT_EQ(side.admin_signals.size(), 1u);

  // The same host id with a name, a later time and the public flag, but no transports: the fields
  // given are merged into the stored host and the rest is kept.
  quon_host_t update = host(0x40, "desk");
  update.last_seen = 10;
  update.is_public = 1;
  ASSERT_EQ(quon_identity_add_host(core, uid.data(), &update), 0);
  quon_host_t* stored = quon_identity_find_host(core, uid.data(), h.host_id);
  EXPECT_STREQ(stored->name, "desk");
  EXPECT_EQ(stored->num_transports, 1);  // no transports given: kept
  EXPECT_EQ(stored->last_seen, 10u);
  EXPECT_EQ(stored->is_public, 1);
  EXPECT_EQ(side.admin_signals.size(), 2u);

  quon_host_t older = host(0x40, "other");
  older.last_seen = 3;
  write_count() = 0;
  ASSERT_EQ(quon_identity_add_host(core, uid.data(), &older), 0);  // name set, older time: nothing
  // No write shows that both values were ignored: the stored name "desk" is not replaced by
  // "other", nor the time 10 by 3.
  EXPECT_EQ(write_count(), 0);

  quon_host_t second = host(0x41, "");
  ASSERT_EQ(quon_identity_add_host(core, uid.data(), &second), 0);
  EXPECT_EQ(quon_identity_get_hosts(core, uid.data())->host_id[0], 0x41);  // new hosts go first
  EXPECT_EQ(quon_identity_find(core, uid.data())->num_hosts, 2);
}

TEST_F(IdentityTest, RegisterLocalHost) {
  std::memset(core->host_id, 0xAB, 32);
  // A host name filling the whole field, unterminated, ending in a
  // two-byte character that the 47-byte cut would split.
  std::string name = std::string(46, 'x') + "\xc3\xa4";
  // 46 letters and a two-byte character make 48 bytes, and no terminator is copied. The host
  // record's name holds 47 bytes and a terminator, and the 47th byte would be the first half of
  // that character, so the name ends after 46.
  std::memcpy(core->host_name, name.data(), name.size());
  quon_identity_t local = identity(1, "A");
  local.signers[0] = signer(0x10, true, "");
  local.num_signers = 1;
  local.has_privkey = 1;
  ASSERT_EQ(quon_identity_save(core, &local), 0);
  quon_identity_t remote = identity(2, "B");
  ASSERT_EQ(quon_identity_save(core, &remote), 0);

  // The host is added to identities that have a private key. The second identity has none and gets
  // no host.
  quon_core_register_local_host(core);
  quon_host_t* h = quon_identity_find_host(core, uid_of(1).data(), core->host_id);
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(h->is_public, 1);
  EXPECT_EQ(std::string(h->name), std::string(46, 'x'));  // cut before the split character
  EXPECT_EQ(quon_identity_get_hosts(core, uid_of(2).data()), nullptr);

  // The name is blanked and the flag cleared in the record to see what a second registration
  // repairs: it fills the empty name, leaves the flag alone and adds no second entry for the same
  // host.
  h->name[0] = '\0';
  h->is_public = 0;
  quon_core_register_local_host(core);
  EXPECT_EQ(std::string(h->name), std::string(46, 'x'));
  EXPECT_EQ(h->is_public, 0);  // a later registration never makes it public again
  EXPECT_EQ(quon_identity_find(core, uid_of(1).data())->num_hosts, 1);
}

TEST_F(IdentityTest, Fingerprints) {
  char out[10];
  // Each character stands for five bits, from A for 0 to 7 for 31, so eight characters use the
  // first 40 bits. These five bytes are the group 00001 eight times over, which gives B each time.
  // The buffer of ten holds eight characters, the dash and the terminator.
  std::uint8_t digest[32] = {0x08, 0x42, 0x10, 0x84, 0x21};
  quon_fingerprint_from_digest(digest, out);
  EXPECT_STREQ(out, "BBBB-BBBB");
  std::uint8_t zero[32] = {};
  quon_fingerprint_from_digest(zero, out);
  EXPECT_STREQ(out, "AAAA-AAAA");
  std::uint8_t ones[32];
  std::memset(ones, 0xff, 32);
  quon_fingerprint_from_digest(ones, out);
  EXPECT_STREQ(out, "7777-7777");
}

TEST_F(IdentityTest, ExportDocumentBytesAndReadingItBack) {
  quon_identity_t id = identity(1, "Al");
  id.signers[0] = signer(0x10, true, "k");
  id.signers[1] = signer(0x20, false, "");
  id.num_signers = 2;
  id.has_privkey = 1;
  ASSERT_EQ(quon_identity_save(core, &id), 0);
  quon_host_t h = host(0x40, "");
  std::strcpy(h.role, "dht");
  std::strcpy(h.transports[0], "relay://1.2.3.4:5");
  h.num_transports = 1;
  ASSERT_EQ(quon_identity_add_host(core, uid_of(1).data(), &h), 0);

  std::uint8_t buf[2048];
  std::size_t n = 0;
  ASSERT_EQ(quon_identity_export_cbor(core, uid_of(1).data(), buf, sizeof buf, &n), 0);
  std::uint8_t sid1[32], sid2[32];
  quon_identity_compute_signer_id(filled(32, 0x10).data(), sid1);
  quon_identity_compute_signer_id(filled(32, 0x20).data(), sid2);
  // The document is written with open-ended maps and arrays: bf and 9f begin them, ff closes them.
  // Empty values are left out, so the second signer has no name and the host none either. The
  // private key of the first signer does not appear.
  std::string expected = "bf"
                         "63756964" "5820" + to_hex(filled(32, 1)) +
                         "646e616d65" "62416c"
                         "677369676e657273" "9f"
                         "bf" "687369676e65724964" "5820" + to_hex(sid1, 32) +
                         "667075626b6579" "5820" + to_hex(filled(32, 0x10)) + "646e616d65" "616b" "ff"
                         "bf" "687369676e65724964" "5820" + to_hex(sid2, 32) +
                         "667075626b6579" "5820" + to_hex(filled(32, 0x20)) + "ff"
                         "ff"
                         "65686f737473" "9f"
                         "bf" "67686f73745f6964" "5820" + to_hex(filled(32, 0x40)) +
                         "64726f6c65" "63646874"
                         "6a7472616e73706f727473" "9f" "7172656c61793a2f2f312e322e332e343a35" "ff"
                         "ff"
                         "ff"
                         "ff";
  EXPECT_EQ(to_hex(buf, n), expected);
  // Too small a buffer fails.
  EXPECT_EQ(quon_identity_export_cbor(core, uid_of(1).data(), buf, 100, &n), -1);

  // The document is exported again because the failed call may have left the buffer and the length
  // changed.
  ASSERT_EQ(quon_identity_export_cbor(core, uid_of(1).data(), buf, sizeof buf, &n), 0);
  quon_identity_t back;
  ASSERT_EQ(quon_identity_from_cert_inner(buf, n, &back), 0);
  EXPECT_EQ(std::memcmp(back.uid, id.uid, 32), 0);
  EXPECT_STREQ(back.name, "Al");
  EXPECT_EQ(back.num_signers, 2);
  // The exported identity had a private key for this signer. The document carries none, so what is
  // read back is never local.
  EXPECT_EQ(back.signers[0].has_privkey, 0);
  EXPECT_STREQ(back.signers[0].name, "k");
  EXPECT_EQ(back.has_privkey, 0);
  ASSERT_NE(back.hosts, nullptr);
  EXPECT_STREQ(back.hosts->role, "dht");
  EXPECT_STREQ(back.hosts->transports[0], "relay://1.2.3.4:5");
  EXPECT_EQ(back.num_hosts, 1);
  // The identity read back owns its hosts and was not handed to the index, so it is freed here.
  quon_identity_destroy(&back);
}

TEST_F(IdentityTest, ReadingExportDocumentsFromPeers) {
  auto doc = [](std::size_t uid_len, const std::string& name) {
    return cb::encode(cb::Value(cb::Map{{"uid", bytes(filled(uid_len, 1))}, {"name", name}}));
  };
  quon_identity_t out;
  auto short_uid = doc(31, "x");
  EXPECT_EQ(quon_identity_from_cert_inner(short_uid.data(), short_uid.size(), &out), -1);
  // 49 bytes are refused outright, while the 48 below are accepted and cut. The loader of the
  // identity file differs: there a name of 48 bytes is stored as empty.
  auto too_long = doc(32, std::string(49, 'n'));
  EXPECT_EQ(quon_identity_from_cert_inner(too_long.data(), too_long.size(), &out), -1);
  // A name that fills the field exactly is cut at the last whole character.
  auto exact = doc(32, std::string(46, 'n') + "\xc3\xa4");
  ASSERT_EQ(quon_identity_from_cert_inner(exact.data(), exact.size(), &out), 0);
  EXPECT_EQ(std::string(out.name), std::string(46, 'n'));
  quon_identity_destroy(&out);
}

TEST_F(IdentityTest, FailedWriteKeepsTheOldFile) {
  save_full(1);
  auto before = read_file(db());
  // The disk takes two bytes, then fails.
  static int calls;
  // Set on every run, not just where it is declared, because the static keeps its value when the
  // tests are repeated in one process.
  calls = 0;
  // The hook takes a plain function, so the lambda cannot capture. It reaches the counter because
  // that is static. The first call writes at most two bytes and the next returns -1, which is why
  // the log reports 2.
  quon_fs_set_write([](int fd, const void* p, std::size_t n) -> long {
    if (calls++ > 0) return -1;
    return my_fs_write(fd, p, n < 2 ? n : 2);
  });
  quon_identity_t b = identity(2, "B");
  testing::clear_log();
  EXPECT_EQ(quon_identity_save(core, &b), -1);
  EXPECT_NE(captured_log().find("Failed to write identity DB: 2/"), std::string::npos);
  EXPECT_EQ(read_file(db()), before);
  quon_fs_set_write(my_fs_write);
}

TEST_F(IdentityTest, SavingTheIndexedRecordItselfAndCopies) {
  save_full(1);
  quon_identity_t* stored = quon_identity_find(core, uid_of(1).data());
  // The indexed record is edited in place and then passed to the save as its own source, so old
  // and new share the same hosts, contacts and genesis.
  std::strcpy(stored->name, "Renamed");
  stored->join_enabled = 1;
  std::strcpy(stored->join_code, "123456");
  ASSERT_EQ(quon_identity_save(core, stored), 0);  // must not free its own buffers
  EXPECT_EQ(stored->num_contacts, 1);

  quon_identity_t copy;
  ASSERT_EQ(quon_identity_load(core, uid_of(1).data(), &copy), 0);
  // The join window is not part of a loaded copy. Saving such a copy over the record therefore
  // ends a window that was open.
  EXPECT_EQ(copy.join_enabled, 0);
  // The copy has buffers of its own, so changing or destroying it does not touch the indexed
  // record.
  EXPECT_NE(copy.hosts, stored->hosts);
  EXPECT_STREQ(copy.hosts->name, "desk");
  ASSERT_EQ(quon_identity_save(core, &copy), 0);  // closes the indexed window
  EXPECT_EQ(quon_identity_find(core, uid_of(1).data())->join_enabled, 0);
  quon_identity_destroy(&copy);

  EXPECT_EQ(quon_identity_load(core, uid_of(9).data(), &copy), -1);
  EXPECT_EQ(quon_identity_remove(core, uid_of(1).data()), 0);
  EXPECT_EQ(quon_identity_remove(core, uid_of(1).data()), -1);
  // The reload finds nothing, which shows that the removal was written to the file as well.
  EXPECT_EQ(quon_identity_index_init(core), 0);
}

// ---- The file is never lost -----------------------------------------------------

// A failure to open says nothing about the file: it is neither moved aside
// nor replaced by the empty index the failed load leaves, until a load works.
TEST_F(IdentityTest, AFileThatCannotBeOpenedStaysAndIsNotWrittenOver) {
  save_full(0x01);
  auto whole = read_file(db());
  int rc = 0;
  {
    // The guard holds all descriptors only within this block. The checks come after it, since
    // listing the directory and reading the file need descriptors themselves.
    testing::NoFreeDescriptors no_fds;
    rc = quon_identity_index_init(core);
  }
  EXPECT_EQ(rc, -1);
  EXPECT_NE(captured_log().find("Failed to open identity DB: Too many open files\n"), std::string::npos);
  EXPECT_TRUE(aside_files().empty());
  quon_identity_t other = identity(0x02, "Bob");
  // The file held Alice and the index was empty after the failed load. Writing here would have
  // left Bob alone in the file.
  EXPECT_EQ(quon_identity_save(core, &other), -1);
  EXPECT_EQ(read_file(db()), whole);

  // One successful load lifts the block on writing. Bob from the refused save is not in the file,
  // so the count is 1 and he has to be saved again.
  ASSERT_EQ(quon_identity_index_init(core), 1);
  quon_identity_t again = identity(0x02, "Bob");
  EXPECT_EQ(quon_identity_save(core, &again), 0);
  EXPECT_EQ(quon_identity_index_init(core), 2);
}

TEST_F(IdentityTest, DescriptorZeroIsADescriptor) {
  save_full(0x01);
  // Standard input is kept under another number and put back before the results are checked, so
  // the rest of the test program is not affected.
  int saved = ::dup(0);
  ASSERT_GE(saved, 0);
  ::close(0);  // the next file opened gets descriptor 0
  int loaded = quon_identity_index_init(core);
  ::close(0);
  quon_identity_t other = identity(0x02, "Bob");
  int written = quon_identity_save(core, &other);
  ::dup2(saved, 0);
  ::close(saved);
  // A check such as "fd > 0" would take descriptor 0 for a failure, in the load or in the write.
  EXPECT_EQ(loaded, 1);
  EXPECT_EQ(written, 0);
  EXPECT_TRUE(aside_files().empty());
  EXPECT_EQ(quon_identity_index_init(core), 2);
}

TEST_F(IdentityTest, HostsBeyondTheBoundReplaceTheOldest) {
  save_full(0x01);  // its one host, 0x40, is the oldest
  for (int i = 0; i < kQuonHostsKept; ++i) {
    // These hosts are added with last_seen 0 while 0x40 has 5, so it is not last_seen that decides
    // which one is dropped.
    quon_host_t h = host(static_cast<std::uint8_t>(0x80 + i), "h");
    ASSERT_EQ(quon_identity_add_host(core, uid_of(0x01).data(), &h), 0);
  }
  const quon_identity_t* id = quon_identity_find(core, uid_of(0x01).data());
  EXPECT_EQ(id->num_hosts, kQuonHostsKept);
  EXPECT_EQ(quon_identity_find_host(core, uid_of(0x01).data(), filled(32, 0x40).data()), nullptr);
  EXPECT_NE(quon_identity_find_host(core, uid_of(0x01).data(), filled(32, 0x80).data()), nullptr);
  EXPECT_EQ(quon_identity_index_init(core), 1);
  EXPECT_EQ(quon_identity_find(core, uid_of(0x01).data())->num_hosts, kQuonHostsKept);
}

// Contacts' hosts, each at its widest, more than the file can hold: the
// least recently seen go, the file is written and loads again.
TEST_F(IdentityTest, TheFileAlwaysFitsItsLimit) {
  save_full(0x01);
  std::memset(core->host_id, 0x40, 32);  // the local identity's host is this host
  for (int c = 0; c < 40; ++c) {
    quon_identity_t id = identity(static_cast<std::uint8_t>(0x80 + c), "contact");
    testing::add_wide_hosts(&id, kQuonHostsKept, static_cast<std::uint8_t>(c), true);
    // The contacts are put into the index first, and the one save after the loop has to make them
    // all fit.
    ASSERT_EQ(quon_identity_index_put(core, &id), 0);
  }
  ASSERT_EQ(quon_identity_save(core, nullptr), 0);
  EXPECT_NE(captured_log().find("oldest host(s)"), std::string::npos);
  EXPECT_LE(read_file(db()).size(), kQuonIdentityDbMax);
  // The first contacts' hosts were seen longest ago and went first; the
  // user's own host stayed.
  EXPECT_EQ(quon_identity_find(core, uid_of(0x80).data())->num_hosts, 0);
  EXPECT_EQ(quon_identity_find(core, uid_of(0x80 + 39).data())->num_hosts, kQuonHostsKept);
  EXPECT_EQ(quon_identity_find(core, uid_of(0x01).data())->num_hosts, 1);
  // Only hosts were given up to save room. All 40 contacts and the local identity are still there.
  EXPECT_EQ(quon_identity_index_init(core), 41);
}

}  // namespace
}  // namespace quon

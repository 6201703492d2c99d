// invite.list and the inviter's sweep over a real store rendering into a
// real rendered.db: which members' profiles become whose pull roots, what
// is skipped, the admission that runs first, the attachment scan that waits
// for the transfer service, and a trigger that starts nothing on a false
// flag.
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "app-base/tests/rpc_client.h"
#include "app-base/tests/support.h"
#include "backend/invites/sweep.h"
#include "backend/local_tables.h"
#include "backend/register.h"
#include "backend/rows.h"
#include "backend/transfer/scan.h"
#include "backend/transfer/tests/support.h"
#include "document-store/operators.h"
#include "document-store/schema.h"
#include "document-store/sqlite/sqlite_persistence.h"
#include "document-store/store.h"
#include "document-store/testing/fake_signing.h"

namespace ostrel_backend::invites {
namespace {

namespace ds = document_store;
namespace sq = document_store::sqlite;
using app_base::testing::Client;
using cb::Array;
using cb::Bytes;
using cb::Map;
using cb::Value;

using Strings = std::vector<std::string>;

// Both are 32 bytes, the size of an identity. They author documents, are named as members and
// invitees, and come back as the luid of the pairs a sweep reports.
const Bytes kAlice(32, 0xa1);
const Bytes kBob(32, 0xb2);

// Copies a store hash into the plain byte vector that document fields and MemberProfile carry, so
// the two can be compared.
Bytes bytes_of(const ds::Hash& hash) { return Bytes(hash.bytes().begin(), hash.bytes().end()); }

// Feeds the row parser one content string at a time, without a store. A bad member costs only its
// own entry, while a bad outer shape costs the whole row; both show as a shorter result, not as an
// error.
TEST(AddMemberProfiles, ReadsOnlyHexBufProfilesOfMemberObjects) {
  const Bytes luid(32, 1);
  struct Case {
    const char* name;
    std::string content;
    std::vector<Bytes> profiles;
  };
  // "0aFF" must give the bytes 0a ff, so digits of both cases count. "0a0" has an odd number of
  // digits, "zz" has no hex digits and 10 is a number instead of text, so in the second case just
  // the last member, "02", is left.
  const std::vector<Case> cases = {
      {"two members, either case", R"({"members": [{"profileHash": {"__buf": "0aFF"}}, {"profileHash": {"__buf": "01"}}]})",
       {{0x0a, 0xff}, {0x01}}},
      {"wrong shapes skipped", R"({"members": [3, {"profileHash": "0a"}, {"profileHash": {"__buf": 10}}, {"x": 1},
          {"profileHash": {"__buf": "0a0"}}, {"profileHash": {"__buf": "zz"}}, {"profileHash": {"__buf": "02"}}]})",
       {{0x02}}},
      {"white space after is fine", R"({"members": [{"profileHash": {"__buf": "03"}}]}  )", {{0x03}}},
      {"trailing characters refuse the row", R"({"members": [{"profileHash": {"__buf": "03"}}]} x)", {}},
      {"members not an array", R"({"members": {"profileHash": {"__buf": "03"}}})", {}},
      {"not an object", R"([{"members": []}])", {}},
      {"not JSON", "{", {}},
  };
  // The output vector is new for each case, so pairs found in one cannot count in the next.
  for (const Case& c : cases) {
    std::vector<MemberProfile> found;
    add_member_profiles(c.content, luid, found);
    std::vector<Bytes> profiles;
    for (const auto& member : found) {
      EXPECT_EQ(member.luid, luid) << c.name;
      profiles.push_back(member.profile);
    }
    EXPECT_EQ(profiles, c.profiles) << c.name;
  }
}

// Joins a real store to a real rendered.db: an insert through put() is rendered by the store's
// handler, the sweep reads the rendered rows, and the pull roots it finds come back through
// add_root into roots.
class SweepTest : public ::testing::Test {
 protected:
  // The order matters: the database is opened first because its render handler goes into the
  // store, the types are registered before a test inserts documents, and the handles are filled
  // last from the finished parts.
  void SetUp() override {
    (void)ds::Hash::of_bytes(Bytes{});
    std::array<std::uint8_t, 32> key{};
    key.fill(0x42);
    auto opened = app_base::open_rendered_db(scratch / "rendered.db", key);
    ASSERT_TRUE(opened.has_value()) << opened.error();
    // The opened pair holds the database and the render handler; the handler goes to the store
    // below, so both work on the same rendered.db.
    rendered = opened->first;
    auto persistence = ds::sqlite::SqlitePersistence::open(scratch / "ds.db");
    ASSERT_TRUE(persistence.has_value()) << persistence.error().message();
    services->store = std::make_shared<ds::DocumentStore>(
        ds::DocumentStore(std::make_shared<ds::sqlite::SqlitePersistence>(std::move(*persistence)))
            .with_signer(std::make_shared<ds::fakes::FakeSigner>())
            .with_render_handler(opened->second));
    for (ds::TypeSchema& schema : type_schemas()) {
      auto registered = store().register_type_schema(std::move(schema), ds::RenderKey::standard(),
                                                     ds::RenderKey::standard());
      ASSERT_TRUE(registered) << registered.error().message();
    }
    ensure_local_tables(*rendered, store());
    handles.services = services;
    handles.rendered = rendered;
    handles.bus = bus;
    handles.transfer = cell;
    // Records the root instead of pulling it and answers true. The lock and the notification are
    // there for sweeps that a trigger runs while the test thread waits.
    handles.add_root = [this](const Bytes& luid, const Bytes& root) {
      std::lock_guard lock(mutex);
      roots.push_back({luid, root});
      changed.notify_all();
      return true;
    };
  }

  ds::DocumentStore& store() { return *services->store; }

  // Inserts a document as its author and returns its hash. A refused insert marks the test failed
  // but lets it go on with empty bytes.
  Bytes put(std::string_view type, const Bytes& author, Map fields) {
    fields.emplace_back("uid", author);
    // Rises with each call, so a later document is also a newer one: the first gets 1, the second
    // 2. The newest-first test rests on this.
    fields.emplace_back("time", ++clock);
    fields.emplace_back("write", ds::extract_write_rules(*store().get_schema(type)));
    auto hash = store().insert(type, ds::Document(Value(std::move(fields))), author);
    EXPECT_TRUE(hash.has_value()) << type << ": " << hash.error().message();
    return hash ? bytes_of(*hash) : Bytes{};
  }
  // Writes straight into a rendered table, past the store and its checks, to stand for content the
  // store would refuse.
  void raw_row(std::string_view table, const Bytes& hash, std::string_view content, const Bytes& luid) {
    std::lock_guard lock(rendered->lock);
    const sq::SqlValue params[] = {sq::Blob(hash.begin(), hash.end()), std::string(content),
                                   sq::Blob(luid.begin(), luid.end())};
    // The table name is formatted into the text because SQL parameters can bind values but not
    // identifiers.
    auto done = rendered->conn.execute(
        fmt::format(R"(INSERT INTO "{}" (hash, content, luid) VALUES (?, ?, ?))", table), params);
    ASSERT_TRUE(done.has_value()) << done.error().message();
  }
  // Takes the roots and leaves the list empty, so the next check sees just what the next sweep
  // added.
  std::vector<MemberProfile> taken() {
    std::lock_guard lock(mutex);
    return std::exchange(roots, {});
  }

  // Declared first and therefore destroyed last: the store and the database keep their files
  // inside it.
  app_base::testing::ScratchDir scratch;
  std::shared_ptr<app_base::Services> services = std::make_shared<app_base::Services>();
  std::shared_ptr<app_base::RenderedDb> rendered;
  std::shared_ptr<app_base::SignalBus> bus = app_base::SignalBus::create();
  // Starts without a transfer service. The handles share this pointer, so a test can set the
  // service later without building them again.
  std::shared_ptr<transfer::TransferCell> cell = std::make_shared<transfer::TransferCell>();
  SweepHandles handles;
  // Guards roots, which a sweep may fill from another thread.
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<MemberProfile> roots;
  std::uint64_t clock = 0;
};

TEST_F(SweepTest, InviteListRepliesEveryRenderedInviteNewestFirst) {
  auto server = sdk::Server::create();
  register_invite_list(*server, rendered);
  Client client(server);
  EXPECT_EQ(client.ok("invite.list", Array{}), Value(Array{}));
  const Bytes context(32, 0x0c);
  auto invite = [&](const Bytes& from, const char* status) {
    return put("invite", from, {{"context", context}, {"contextType", "workspace"}, {"invitee", kBob},
                                {"status", status}});
  };
  // This invite gets time 1 and the next time 2, so the reply must list second before first.
  const Bytes first = invite(kAlice, "pending");
  const Bytes second = invite(kBob, "accepted");
  // JSON, but not the JSON form of a document.
  raw_row("invite", Bytes(32, 0xee), R"({"createdAt": 1, "bad": {"__buf": "zz"}})", kAlice);
  Strings hashes;
  // The arguments 1 and 2 do not narrow the reply, and the raw row with the unreadable buffer is
  // left out without failing the call.
  const Value listed = client.ok("invite.list", Array{1, 2});
  for (const Value& item : listed.as_array()) {
    hashes.push_back(hex_encode(app_base::testing::field(item, "hash")->as_bytes()));
  }
  EXPECT_EQ(hashes, (Strings{hex_encode(second), hex_encode(first)}));
}

TEST_F(SweepTest, MembersProfilesBecomePullRootsOfTheRowsIdentity) {
  const Bytes one(32, 0x01);
  const Bytes two(32, 0x02);
  // Without a profile the entry has no profileHash key at all, and such a member yields no pair.
  auto member = [](const Bytes& user, std::optional<Value> profile) {
    Map entry{{"userId", user}, {"role", "member"}};
    if (profile) entry.emplace_back("profileHash", *profile);
    return Value(std::move(entry));
  };
  // The discussion and the channel are read in table order; the same member
  // in two documents gives two pairs.
  put("channel", kAlice, {{"name", "C"}, {"members", Array{member(kBob, Value(one))}}});
  put("discussion", kAlice, {{"name", "D"}, {"members", Array{member(kBob, Value(one)), member(kAlice, {})}}});
  // The author is kBob and the member kAlice: the expected pair carries kBob, since the root
  // belongs to the row's identity and not to the member.
  put("workspace", kBob, {{"name", "W"}, {"members", Array{member(kAlice, Value(two))}}});
  // Peers' rows the store would not write: a short hash still goes through
  // (the pull-root step refuses it); a broken row and a row without an
  // identity are skipped, the table's other rows are not.
  raw_row("album", Bytes(32, 0xa0), R"({"members": [{"profileHash": {"__buf": "0102"}}]})", kAlice);
  raw_row("album", Bytes(32, 0xa1), "{broken", kAlice);
  {
    // The block gives the lock back before run_sweep reads the same database.
    std::lock_guard lock(rendered->lock);
    ASSERT_TRUE(rendered->conn
                    .execute_batch(R"(INSERT INTO album (hash, content, luid) VALUES
                        (x'a2', '{"members": [{"profileHash": {"__buf": "09"}}]}', NULL))")
                    .has_value());
  }

  run_sweep(handles);
  // The channel was put first and the album rows last, yet the album's pair comes second: the
  // order follows the tables, not the inserts.
  const std::vector<MemberProfile> expected = {
      {kAlice, one}, {kAlice, Bytes{0x01, 0x02}}, {kAlice, one}, {kBob, two}};
  EXPECT_EQ(taken(), expected);
}

TEST_F(SweepTest, AcceptedInvitesAreAdmittedFirstAndAttachmentsWaitForTheTransferService) {
  // The image hash is the one attachment that the later scan finds missing.
  const Bytes profile = put("profile", kBob,
                            {{"alias", "bob"},
                             {"image", Map{{"hash", Bytes(32, 0x5a)}, {"name", "a.png"}, {"type", "image/png"},
                                            {"size", 3}}}});
  // kAlice is listed as admin because a workspace's members are for admins to change, and the
  // sweep admits the invitee as her.
  const Bytes workspace =
      put("workspace", kAlice, {{"name", "W"}, {"members", Array{Map{{"userId", kAlice}, {"role", "admin"}}}}});
  const Bytes invite = put("invite", kAlice, {{"context", workspace}, {"contextType", "workspace"},
                                              {"invitee", kBob}, {"status", "pending"}});
  // The invitee's acceptance, as it comes back from its device.
  auto update = ds::Update::from_cbor_map(Value(Map{{"$set", Map{{"status", "accepted"}, {"profileHash", profile}}}}));
  ASSERT_TRUE(update.has_value());
  ASSERT_TRUE(store().edit(ds::Filter().by_hash(*ds::Hash::from_bytes(invite)), *update, kBob).has_value());

  // No transfer service yet: steps 1 to 3 only.
  run_sweep(handles);
  // The workspace began with no profile in its members, so this root can appear only if the
  // admission ran before the members were read.
  EXPECT_EQ(taken(), (std::vector<MemberProfile>{{kAlice, profile}}));

  // A separate file store that holds nothing yet, so the profile's image counts as missing.
  transfer::testing::StoreFixture files;
  auto state = transfer::TransferState::create(bus, files.store);
  cell->set(state);
  ::testing::internal::CaptureStderr();
  run_sweep(handles);
  // The whole of standard error is compared, so one more log line from this sweep would fail the
  // test.
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "[transfer] auto-enqueued 1 missing attachment(s)\n");
  // A wait of zero is enough because the scan has queued the hash, as hex text, before run_sweep
  // returns.
  EXPECT_EQ(state->pop(std::chrono::milliseconds(0)), std::optional<std::string>(hex_encode(Bytes(32, 0x5a))));
  // One root again: the second sweep has not added the invitee a second time.
  EXPECT_EQ(taken(), (std::vector<MemberProfile>{{kAlice, profile}}));
}

TEST_F(SweepTest, OnlyATrueFlagStartsASweep) {
  put("discussion", kAlice, {{"name", "D"}, {"members", Array{Map{{"userId", kBob}, {"profileHash", Bytes(32, 3)}}}}});
  // Each sweep reports its one root; a false flag first, then two true
  // ones: exactly two reports arrive, and the second sweep's report is the
  // last.
  std::function<void(bool)> trigger = sweep_trigger(handles);
  trigger(false);
  trigger(true);
  {
    std::unique_lock lock(mutex);
    // The 120 seconds are a ceiling, not a delay. The block then frees the mutex, which add_root
    // needs to report the next sweep.
    ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(120), [&] { return roots.size() == 1; }));
  }
  // The false flag started nothing: the next sweep is the only other one.
  trigger(true);
  std::unique_lock lock(mutex);
  ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(120), [&] { return roots.size() >= 2; }));
  EXPECT_EQ(roots.size(), 2u);
}

}  // namespace
}  // namespace ostrel_backend::invites

// The file index over a real store and the backend's render handler: what
// documents name is indexed as they are written, edited and deleted; a new
// index is filled from the rendered tables; and a peer may have a file only
// when it may read a document naming it, stored for the local identity the
// peer talks to, as sync decides what it serves, through which the file
// came to this node: attached there by that identity, or downloaded for it.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "app-base/start.h"
#include "app-base/tests/support.h"
#include "backend/local_tables.h"
#include "backend/register.h"
#include "backend/render.h"
#include "backend/transfer/file_refs.h"
#include "common/hex.h"
#include "document-store/operators.h"
#include "document-store/sqlite/sqlite_persistence.h"
#include "document-store/store.h"
#include "document-store/testing/fake_signing.h"

namespace ostrel_backend::transfer {
namespace {

namespace cb = common::cbor;
namespace ds = document_store;
using cb::Array;
using cb::Bytes;
using cb::Map;
using cb::Value;

const Bytes kAlice(32, 0xa1);
const Bytes kBob(32, 0xb2);
const Bytes kCarol(32, 0xc3);

sdk::Peer peer(const Bytes& luid, const Bytes& ruid) {
  sdk::Peer p;
  p.luid = luid;
  p.ruid = ruid;
  p.rhid = Bytes(32, 0x01);
  p.rsid = Bytes(32, 0x02);
  p.protocol = "ostrel";
  return p;
}

Bytes file_hash(std::uint8_t n) { return Bytes(32, n); }
std::string hex(std::uint8_t n) { return common::hex_encode(file_hash(n)); }

Value file(std::uint8_t n, std::optional<std::uint64_t> size = std::nullopt) {
  Map ref{{"hash", Value(file_hash(n))}, {"name", "f"}, {"type", "image/png"}};
  if (size) ref.emplace_back("size", *size);
  return Value(std::move(ref));
}

class FileIndexTest : public ::testing::Test {
 protected:
  void SetUp() override {
    (void)ds::Hash::of_bytes(Bytes{});
    ds::sqlite::DbKey key{};
    key.fill(0x42);
    auto opened = app_base::open_rendered_db(scratch / "rendered.db", key);
    ASSERT_TRUE(opened.has_value()) << opened.error();
    db = opened->first;
    RenderHooks hooks;
    hooks.notifier = nullptr;
    handler = std::make_shared<OstrelRenderHandler>(opened->second, db, std::move(hooks));
    auto persistence = ds::sqlite::SqlitePersistence::open(scratch / "ds.db");
    ASSERT_TRUE(persistence.has_value()) << persistence.error().message();
    store = std::make_shared<ds::DocumentStore>(
        ds::DocumentStore(std::make_shared<ds::sqlite::SqlitePersistence>(std::move(*persistence)))
            .with_signer(std::make_shared<ds::fakes::FakeSigner>())
            .with_render_handler(handler));
    for (ds::TypeSchema& schema : type_schemas()) {
      ASSERT_TRUE(store->register_type_schema(std::move(schema), ds::RenderKey::standard(), ds::RenderKey::standard()));
    }
    ::testing::internal::CaptureStderr();
    ensure_local_tables(*db, *store);
    (void)::testing::internal::GetCapturedStderr();
  }
  void TearDown() override { handler->stop(); }

  ds::Hash put(std::string_view type, Map content, const Bytes& author, const Bytes& luid) {
    content.emplace_back("uid", author);
    content.emplace_back("time", 1000);
    auto hash = store->insert(type, ds::Document(Value(std::move(content))), luid);
    EXPECT_TRUE(hash.has_value()) << type << ": " << hash.error().message();
    return hash.value_or(ds::Hash());
  }
  bool may(const sdk::Peer& p, const std::string& hash) { return may_read_naming_document(*store, *db, p, hash); }

  app_base::testing::ScratchDir scratch;
  std::shared_ptr<app_base::RenderedDb> db;
  std::shared_ptr<OstrelRenderHandler> handler;
  std::shared_ptr<ds::DocumentStore> store;
};

TEST_F(FileIndexTest, APeerMayHaveAFileWhenItMayReadADocumentNamingIt) {
  // Alice's private workspace, one she shares with bob, her public profile,
  // and a workspace of bob's own that this node keeps for carol, whose
  // avatar carol's node downloaded for it.
  const Map alone{{"userId", Value(kAlice)}, {"role", "admin"}};
  const Map bob_member{{"userId", Value(kBob)}, {"role", "member"}};
  put("workspace", {{"name", "Private"}, {"members", Array{alone}}, {"avatar", file(1)}}, kAlice, kAlice);
  put("workspace", {{"name", "Team"}, {"members", Array{alone, bob_member}}, {"avatar", file(2)}}, kAlice, kAlice);
  put("profile", {{"alias", "alice"}, {"share", Map{{"public", true}}}, {"image", file(3)}}, kAlice, kAlice);
  put("workspace", {{"name", "Bob's"}, {"members", Array{Map{{"userId", Value(kBob)}, {"role", "admin"}}}},
                    {"avatar", file(4)}},
      kBob, kCarol);
  record_downloaded(*db, hex(4));

  struct Case {
    const char* name;
    sdk::Peer who;
    std::string hash;
    bool may;
  };
  const Case cases[] = {
      {"a contact outside the private workspace", peer(kAlice, kBob), hex(1), false},
      {"a member", peer(kAlice, kBob), hex(2), true},
      {"the member, hash in capitals", peer(kAlice, kBob), [] {
         std::string h = hex(2);
         for (char& c : h) c = static_cast<char>(std::toupper(c));
         return h;
       }(), true},
      {"anyone, a public document", peer(kAlice, kCarol), hex(3), true},
      {"a contact outside the team", peer(kAlice, kCarol), hex(2), false},
      {"the author, through another local identity", peer(kAlice, kBob), hex(4), false},
      {"the author, through the identity it is kept for", peer(kCarol, kBob), hex(4), true},
      {"a file no document names", peer(kAlice, kBob), hex(9), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(may(c.who, c.hash), c.may);
  }
}

// Anyone may write a document naming any hash: a file goes out only for a
// document it came to this node through. Bob names alice's private photo
// in his own public profile, carol in hers; neither opens it. A file alice
// attached to carol's open discussion goes out with it; a hash carol named
// first and alice's later edit named again (a list saved whole) does not.
// A file downloaded goes out for the documents that named it then, not for
// one that named it later.
TEST_F(FileIndexTest, AFileGoesOnlyForADocumentItCameToThisNodeThrough) {
  const Map alone{{"userId", Value(kAlice)}, {"role", "admin"}};
  put("workspace", {{"name", "Private"}, {"members", Array{alone}}, {"avatar", file(11)}}, kAlice, kAlice);
  const Map open_to_all{{"public", true}};
  put("profile", {{"alias", "bob"}, {"share", open_to_all}, {"image", file(11)}}, kBob, kAlice);
  put("profile", {{"alias", "carol"}, {"share", open_to_all}, {"image", file(11)}}, kCarol, kAlice);

  // Carol's discussion, which anyone may change.
  const ds::Hash open = put("discussion",
                            {{"name", "open"}, {"share", open_to_all}, {"write", Map{{"*", "any"}}}, {"avatar", file(13)}},
                            kCarol, kAlice);
  auto edit = [&](Map set) {
    auto update = ds::Update::from_cbor_map(Value(Map{{"$set", std::move(set)}}));
    ASSERT_TRUE(update.has_value());
    auto edited = store->edit(ds::Filter().by_hash(open), *update, kAlice);
    ASSERT_TRUE(edited.has_value()) << edited.error().message();
  };
  edit({{"photo", file(12)}, {"avatar", file(13)}});

  // Carol's profile kept for alice, and a private document of carol's,
  // named the file when it was downloaded; bob's profile names it after.
  const Map carol_only{{"users", Map{{common::hex_encode(kCarol), true}}}};
  put("profile", {{"alias", "carol 2"}, {"share", open_to_all}, {"image", file(14)}}, kCarol, kAlice);
  put("discussion", {{"name", "carol's"}, {"share", carol_only}, {"avatar", file(15)}}, kCarol, kAlice);
  record_downloaded(*db, hex(14));
  record_downloaded(*db, hex(15));
  put("profile", {{"alias", "bob 2"}, {"share", open_to_all}, {"image", file(15)}}, kBob, kAlice);

  const sdk::Peer bob = peer(kAlice, kBob);
  struct Case {
    const char* name;
    std::string hash;
    bool may;
  };
  const Case cases[] = {
      {"named in the asker's own document and a third party's", hex(11), false},
      {"attached by alice to another's document", hex(12), true},
      {"named first by another, again by alice's edit", hex(13), false},
      {"downloaded for a document the asker may read", hex(14), true},
      {"named by the asker after it was downloaded", hex(15), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(may(bob, c.hash), c.may);
    // The answer holds when asked again, now from what was kept.
    EXPECT_EQ(may(bob, c.hash), c.may);
  }
  // What came through a document is kept when the index is made again.
  ::testing::internal::CaptureStderr();
  rebuild_file_index(*db);
  (void)::testing::internal::GetCapturedStderr();
  EXPECT_TRUE(may(bob, hex(14)));
  EXPECT_FALSE(may(bob, hex(15)));
}

TEST_F(FileIndexTest, TheIndexFollowsEditsAndDeletionsAndIsFilledWhenNew) {
  // Public discussions their author may change whole.
  auto discussion = [&](const char* name, Value avatar) {
    return put("discussion",
               {{"name", name},
                {"share", Map{{"public", true}}},
                {"write", Map{{"*", "uid"}, {"$delete", "uid"}}},
                {"avatar", std::move(avatar)}},
               kAlice, kAlice);
  };
  const ds::Hash first = discussion("first", file(5, 500));
  discussion("again", file(5, 10));
  const ds::Hash third = discussion("third", file(6));
  const sdk::Peer bob = peer(kAlice, kBob);
  EXPECT_EQ(named_size(*db, hex(5)), 500u);
  EXPECT_EQ(named_size(*db, hex(6)), std::nullopt);
  EXPECT_EQ(named_size(*db, hex(7)), std::nullopt);

  // The first names another file now.
  auto update = ds::Update::from_cbor_map(Value(Map{{"$set", Map{{"avatar", file(7, 70)}}}}));
  ASSERT_TRUE(update.has_value());
  auto edited = store->edit(ds::Filter().by_hash(first), *update, kAlice);
  ASSERT_TRUE(edited.has_value()) << edited.error().message();
  EXPECT_EQ(named_size(*db, hex(5)), 10u);
  EXPECT_EQ(named_size(*db, hex(7)), 70u);
  // The third is deleted: nothing names its file.
  ASSERT_TRUE(store->delete_(third, kAlice).has_value());
  EXPECT_FALSE(may(bob, hex(6)));
  EXPECT_TRUE(may(bob, hex(7)));

  // A new index is filled from the rendered tables, to the same answers.
  {
    std::lock_guard lock(db->lock);
    ASSERT_TRUE(db->conn.execute_batch("DROP TABLE file_refs").has_value());
  }
  ::testing::internal::CaptureStderr();
  ensure_file_index(*db);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "[transfer] file index: 2 document(s) name files\n");
  EXPECT_EQ(named_size(*db, hex(5)), 10u);
  EXPECT_EQ(named_size(*db, hex(7)), 70u);
  EXPECT_FALSE(may(bob, hex(6)));
  EXPECT_TRUE(may(bob, hex(5)));
  // An index that is there is left as it is.
  ::testing::internal::CaptureStderr();
  ensure_file_index(*db);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}

TEST(FileRefs, AReferenceIsAMediaTypeAndAHashAtAnyDepth) {
  const Value content(Map{
      {"a", file(1, 5)},
      {"list", Array{Map{{"deep", Array{file(2)}}}}},
      {"no slash", Map{{"type", "text"}, {"hash", Value(file_hash(3))}, {"inner", file(4)}}},
      {"hash as text", Map{{"type", "image/png"}, {"hash", hex(5)}}},
      {"empty hash", Map{{"type", "image/png"}, {"hash", Value(Bytes{})}}},
      {"too long", Map{{"type", "image/png"}, {"hash", Value(Bytes(65, 6))}}},
      {"size not a count", Map{{"type", "image/png"}, {"hash", Value(file_hash(7))}, {"size", -1}}},
  });
  std::vector<std::pair<std::string, std::optional<std::uint64_t>>> got;
  for_each_file_ref(content, [&](const std::string& hash, std::optional<std::uint64_t> size) {
    got.emplace_back(hash, size);
  });
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (std::vector<std::pair<std::string, std::optional<std::uint64_t>>>{
                     {hex(1), 5}, {hex(2), std::nullopt}, {hex(4), std::nullopt}, {hex(7), std::nullopt}}));
}

}  // namespace
}  // namespace ostrel_backend::transfer

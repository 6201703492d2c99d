// The forum document types: their write maps against bytes written out by
// hand, their place at the end of the registration, and what the store
// accepts and refuses under their schemas and write rules.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "backend/forums/tests/fixture.h"
#include "backend/schemas/forum.h"
#include "common/hex.h"
#include "document-store/cbor.h"
#include "document-store/operators.h"
#include "document-store/schema.h"

namespace ostrel_backend::forums::testing {
namespace {

using cb::Bytes;
using cb::Map;
using cb::Value;

// The hex of a short CBOR text string (under 24 bytes): its head, then its
// ASCII bytes.
std::string t(std::string_view text) {
  // A CBOR head byte holds the type in its top three bits (0x60 for text) and a length of up to 23
  // in the other five, so the sum is the whole head: "uid" becomes 63 75 69 64. From 24 on, the
  // low bits announce a separate length byte, and the sum would no longer be a correct head.
  std::string out = common::hex_encode(std::vector<std::uint8_t>{static_cast<std::uint8_t>(0x60 + text.size())});
  for (char c : text) out += common::hex_encode(std::vector<std::uint8_t>{static_cast<std::uint8_t>(c)});
  return out;
}

// "uid", and {"allow": "uid", "immutable": true}.
const std::string kOwner = t("uid");
// 0xa2 opens a map of two pairs and 0xf5 is true. The shorter key goes first, "allow" before
// "immutable", and this order is part of the bytes compared.
const std::string kFixed = "a2" + t("allow") + t("uid") + t("immutable") + "f5";

// Returns an empty string when encoding fails. The expectation has then recorded the failure
// already, and the caller's comparison fails too, since no expected string in the table is empty.
std::string canonical_hex(const ds::TypeSchema& schema) {
  auto bytes = ds::to_canonical_bytes(ds::extract_write_rules(schema));
  EXPECT_TRUE(bytes.has_value());
  return bytes ? common::hex_encode(*bytes) : std::string();
}

TEST(ForumSchemas, WriteMapsEncodeToTheBytesOfTheirTable) {
  struct Case {
    const char* type;
    ds::TypeSchema schema;
    std::string want;
  };
  // The head counts the entries: 0xa0 plus 6 gives a6, plus 10 gives aa. Keys run by length and
  // then by bytes: in forumFollow, "$delete" and "license" both have seven characters and "$"
  // sorts before "l". kFixed marks a field that stays as inserted, kOwner one its author may still
  // change. forumFollow alone has a "$delete" entry, which the deletion test at the end of this
  // file depends on.
  const Case cases[] = {
      {"forumPost", schemas::forum_post_schema(),
       "a6" + t("body") + kOwner + t("forum") + kFixed + t("title") + kOwner + t("crossOf") + kFixed + t("license") +
           kFixed + t("withdrawn") + kOwner},
      {"forumComment", schemas::forum_comment_schema(),
       "a6" + t("body") + kOwner + t("post") + kFixed + t("forum") + kFixed + t("license") + kFixed + t("replyTo") +
           kFixed + t("withdrawn") + kOwner},
      {"forumFollow", schemas::forum_follow_schema(),
       "a6" + t("forum") + kFixed + t("title") + kFixed + t("$delete") + kOwner + t("license") + kFixed +
           t("followedAt") + kFixed + t("description") + kFixed},
      {"forumStatement", schemas::forum_statement_schema(),
       "aa" + t("kind") + kFixed + t("note") + kOwner + t("forum") + kFixed + t("label") + kOwner + t("score") +
           kOwner + t("effect") + kOwner + t("fallacy") + kOwner + t("subject") + kFixed + t("withdrawn") + kOwner +
           t("subjectType") + kFixed},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.schema.name, c.type);
    EXPECT_EQ(canonical_hex(c.schema), c.want) << c.type;
    // Two builds are equal values.
    EXPECT_EQ(ds::extract_write_rules(c.schema), ds::extract_write_rules(ds::TypeSchema(c.schema))) << c.type;
  }
}

TEST(ForumSchemas, AreRegisteredLastInTheirOrder) {
  std::vector<std::string> names;
  for (const ds::TypeSchema& schema : type_schemas()) names.push_back(schema.name);
  // Stops the test when fewer than four types exist, because names.end() - 4 would then point
  // before the start of the vector. Types ahead of the last four are not looked at, so adding one
  // there leaves this test alone.
  ASSERT_GE(names.size(), 4u);
  EXPECT_EQ(std::vector<std::string>(names.end() - 4, names.end()),
            (std::vector<std::string>{"forumPost", "forumComment", "forumFollow", "forumStatement"}));
}

class ForumStoreTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(fixture.open(scratch.path()), ""); }

  // The document with its author, a time and its type's write map.
  Value doc(std::string_view type, Map fields, const Bytes& author = kAlice) {
    fields.emplace_back("uid", author);
    // Incremented before use, so the first document gets 1'700'000'000'001 and no two documents of
    // one test share a time.
    fields.emplace_back("time", ++clock);
    // The map is taken from the registered schema, so it agrees with the rules the store holds for
    // the type; type must therefore be a registered one.
    fields.emplace_back("write", ds::extract_write_rules(*fixture.store().get_schema(type)));
    return Value(std::move(fields));
  }
  std::expected<ds::Hash, ds::StoreError> insert(std::string_view type, Map fields) {
    return fixture.store().insert(type, ds::Document(doc(type, std::move(fields))), kAlice);
  }

  app_base::testing::ScratchDir scratch;
  StoreFixture fixture;
  std::uint64_t clock = 1'700'000'000'000;
};

TEST_F(ForumStoreTest, TheStoreChecksEachFieldByItself) {
  const Bytes h(32, 0x11);
  const Bytes h31(31, 0x11);
  struct Case {
    const char* what;
    const char* type;
    Map fields;
    bool accepted;
  };
  // Starts from a post with all it needs, so a refusal points to the extra field. Extras are
  // appended: a key already in the base would be in the map twice, so the cases about title, forum
  // or license write out their whole map.
  auto post = [&](Map extra) {
    Map m{{"forum", h}, {"license", h}, {"title", "A post"}};
    for (auto& e : extra) m.push_back(std::move(e));
    return m;
  };
  // Leaves out body, which a comment cannot do without; comment({}) is itself the refused case.
  auto comment = [&](Map extra) {
    Map m{{"forum", h}, {"license", h}, {"post", h}};
    for (auto& e : extra) m.push_back(std::move(e));
    return m;
  };
  auto follow = [&](Map extra) {
    Map m{{"forum", h}, {"license", h}};
    for (auto& e : extra) m.push_back(std::move(e));
    return m;
  };
  // Has kind score and no score value. The case that adds just an effect is still accepted, since
  // the store does not compare one field with another; forum.react is where such combinations are
  // refused.
  auto statement = [&](Map extra) {
    Map m{{"forum", h}, {"kind", "score"}, {"subjectType", "forumPost"}, {"subject", h}};
    for (auto& e : extra) m.push_back(std::move(e));
    return m;
  };
  // Text limits count characters, not bytes. For a title, 300 times "ä" is 600 bytes and passes,
  // while 301 times "a" is 301 bytes and fails; a limit in bytes could not give both results. The
  // scores 0.5 and -1 pass at the store, a wider range than the +1 or -1 that forum.react takes.
  const Case cases[] = {
      {"post without body", "forumPost", post({}), true},
      {"post title 300 two-byte characters", "forumPost",
       Map{{"forum", h}, {"license", h}, {"title", repeat("ä", 300)}}, true},
      {"post title 301 characters", "forumPost", Map{{"forum", h}, {"license", h}, {"title", repeat("a", 301)}},
       false},
      {"post title empty", "forumPost", Map{{"forum", h}, {"license", h}, {"title", ""}}, false},
      {"post without title", "forumPost", Map{{"forum", h}, {"license", h}}, false},
      {"post without forum", "forumPost", Map{{"license", h}, {"title", "x"}}, false},
      {"post forum of 31 bytes", "forumPost", Map{{"forum", h31}, {"license", h}, {"title", "x"}}, false},
      {"post license as text", "forumPost", Map{{"forum", h}, {"license", "cc-by"}, {"title", "x"}}, false},
      {"post crossOf of 32 bytes", "forumPost", post({{"crossOf", h}}), true},
      {"post crossOf of 31 bytes", "forumPost", post({{"crossOf", h31}}), false},
      {"post body 40000 three-byte characters", "forumPost", post({{"body", repeat("€", 40000)}}), true},
      {"post body 40001 characters", "forumPost", post({{"body", repeat("a", 40001)}}), false},
      {"post withdrawn as text", "forumPost", post({{"withdrawn", "yes"}}), false},
      {"post with extra keys", "forumPost", post({{"mood", "calm"}, {"n", 3}}), true},
      {"comment with body", "forumComment", comment({{"body", "hi"}}), true},
      {"comment without body", "forumComment", comment({}), false},
      {"comment with empty body", "forumComment", comment({{"body", ""}}), false},
      {"comment body 10000 two-byte characters", "forumComment", comment({{"body", repeat("ö", 10000)}}), true},
      {"comment body 10001 characters", "forumComment", comment({{"body", repeat("o", 10001)}}), false},
      {"comment without post", "forumComment", Map{{"forum", h}, {"license", h}, {"body", "x"}}, false},
      {"comment replyTo of 20 bytes", "forumComment", comment({{"body", "x"}, {"replyTo", Bytes(20, 1)}}), false},
      {"follow title 120 two-byte characters", "forumFollow", follow({{"title", repeat("ä", 120)}}), true},
      {"follow title 121 characters", "forumFollow", follow({{"title", repeat("a", 121)}}), false},
      {"follow without title", "forumFollow", follow({}), false},
      {"follow without license", "forumFollow", Map{{"forum", h}, {"title", "x"}}, false},
      {"follow description 1001 characters", "forumFollow",
       follow({{"title", "x"}, {"description", repeat("d", 1001)}}), false},
      {"follow followedAt as text", "forumFollow", follow({{"title", "x"}, {"followedAt", "now"}}), false},
      {"statement score 0.5", "forumStatement", statement({{"score", 0.5}}), true},
      {"statement score -1", "forumStatement", statement({{"score", -1}}), true},
      {"statement score 1.5", "forumStatement", statement({{"score", 1.5}}), false},
      {"statement score -1.01", "forumStatement", statement({{"score", -1.01}}), false},
      {"statement effect stop_carrying", "forumStatement", statement({{"effect", "stop_carrying"}}), true},
      {"statement kind outside its list", "forumStatement",
       Map{{"forum", h}, {"kind", "vote"}, {"subjectType", "forumPost"}, {"subject", h}}, false},
      {"statement subject of an identity", "forumStatement",
       Map{{"forum", h}, {"kind", "mark"}, {"subjectType", "identity"}, {"subject", h}}, true},
      {"statement fallacy outside its list", "forumStatement", statement({{"fallacy", "non_sequitur"}}), false},
      {"statement note 1000 two-byte characters", "forumStatement", statement({{"note", repeat("é", 1000)}}), true},
      {"statement note 1001 characters", "forumStatement", statement({{"note", repeat("n", 1001)}}), false},
  };
  for (const Case& c : cases) {
    auto inserted = insert(c.type, c.fields);
    EXPECT_EQ(inserted.has_value(), c.accepted) << c.what << ": "
                                                << (inserted ? std::string("stored") : inserted.error().message());
    // Runs only for a case that was meant to fail and did, so error() is not called on a stored
    // result. The prefix shows that the schema refused the document, not the signer or a write
    // rule.
    if (!c.accepted && !inserted) {
      EXPECT_TRUE(inserted.error().message().starts_with("schema validation failed")) << c.what << ": "
                                                                                      << inserted.error().message();
    }
  }
}

TEST_F(ForumStoreTest, AFollowCanOnlyBeDeletedByItsOwnerAndAPostNotAtAll) {
  const Bytes h(32, 0x22);
  auto follow = insert("forumFollow", Map{{"forum", h}, {"title", "Rust"}, {"description", "d"}, {"license", h},
                                          {"followedAt", 5}});
  ASSERT_TRUE(follow.has_value()) << follow.error().message();
  // One change for each field of the follow that its write map marks immutable. The new hashes
  // have the right 32 bytes, so their length cannot be what gets them refused.
  const Value changes[] = {
      Map{{"forum", Bytes(32, 0x33)}}, Map{{"title", "Go"}},        Map{{"description", ""}},
      Map{{"license", Bytes(32, 0x33)}}, Map{{"followedAt", 6}},
  };
  for (const Value& change : changes) {
    auto update = ds::Update::from_cbor_map(Value(Map{{"$set", change}}));
    ASSERT_TRUE(update.has_value());
    // Alice owns the follow, so the refusal comes from the field being fixed and not from a wrong
    // author; the search for "immutable" in the message confirms it.
    auto edited = fixture.store().edit(ds::Filter().by_hash(*follow), *update, kAlice);
    ASSERT_FALSE(edited.has_value()) << cb::diagnostic(change);
    EXPECT_NE(edited.error().message().find("immutable"), std::string::npos) << edited.error().message();
  }
  // Bob tries before Alice because her deletion removes the document; after it, his attempt could
  // fail just because nothing is left, and would prove nothing about ownership.
  auto by_other = fixture.store().delete_(*follow, kBob);
  EXPECT_FALSE(by_other.has_value());
  auto by_owner = fixture.store().delete_(*follow, kAlice);
  EXPECT_TRUE(by_owner.has_value()) << by_owner.error().message();

  auto post = insert("forumPost", Map{{"forum", h}, {"license", h}, {"title", "Kept"}});
  ASSERT_TRUE(post.has_value()) << post.error().message();
  // The write map of a post has no "$delete" entry, so even its author cannot delete it. She can
  // still set withdrawn, which stays open to her.
  auto deleted = fixture.store().delete_(*post, kAlice);
  ASSERT_FALSE(deleted.has_value());
  EXPECT_NE(deleted.error().message().find("No $delete rule"), std::string::npos) << deleted.error().message();
}

}  // namespace
}  // namespace ostrel_backend::forums::testing

// Share checks: who may read a document, one level and up the parent chain.
#include <gtest/gtest.h>

#include <map>

#include "document-store/share.h"

namespace document_store {
namespace {

using cbor::Array;
using cbor::Map;
using cbor::Value;

// Checks who may read hand-built documents: first the one-level rules and the token matching by
// themselves, then can_access going from a child to its parent through a fetcher. Hashes come from
// small numbers, so a test can name a parent before a document is stored under it. Bob is the
// requester in most checks, and what a case gives him decides the answer. The walk tests fill the
// fixture's MapFetcher first and read its fetch count last, which shows how far the walk went.
Hash hash_of(int n) { return Hash::of_bytes(std::vector<std::uint8_t>{static_cast<std::uint8_t>(n)}); }

const cbor::Bytes kAlice(32, 0xaa);
const cbor::Bytes kBob(32, 0xbb);
// Must stay below kBob, since globals in one file are initialised in order of definition. 32 bytes
// of 0xbb become 64 lower-case 'b' digits.
const std::string kBobHex = bytes_to_lower_hex(kBob);

// Parents by hash, counting fetches.
class MapFetcher final : public ParentFetcher {
 public:
  // Counts the call before looking at the bytes, so a malformed hash or an absent parent counts
  // too. A count that did not move means the walk never asked.
  std::optional<Document> fetch(std::span<const std::uint8_t> parent) override {
    ++fetches;
    std::optional<Hash> h = Hash::from_bytes(parent);
    if (!h) return std::nullopt;
    auto it = docs.find(*h);
    if (it == docs.end()) return std::nullopt;
    return it->second;
  }
  std::map<Hash, Document> docs;
  int fetches = 0;
};

// Alice is the author here, so Bob's answer rests on the share value alone.
Document shared(Value share) { return Document(Map{{"uid", Value(kAlice)}, {"share", std::move(share)}}); }

TEST(Share, BuiltinRules) {
  const Hash h = hash_of(1);
  struct Case {
    const char* name;
    Document doc;
    // Raw bytes of free length, because some cases use the document's hash or a single byte as the
    // requester.
    cbor::Bytes requester;
    bool readable;
  };
  // In users the key decides, not its value: the case that grants holds 0. Where share appears
  // twice the first one counts, so the integer 1 hides the public map behind it.
  const std::vector<Case> cases{
      {"author", Document(Map{{"uid", Value(kBob)}}), kBob, true},
      {"requester equal to the hash", Document(Map{}), cbor::Bytes(h.span().begin(), h.span().end()), true},
      {"stranger, no share", Document(Map{{"uid", Value(kAlice)}}), kBob, false},
      {"public true", shared(Map{{"public", true}}), kBob, true},
      {"public as a map, as forum posts write it", shared(Map{{"public", Map{}}}), kBob, true},
      {"public false closes", shared(Map{{"public", false}}), kBob, false},
      {"public null closes", shared(Map{{"public", Value()}}), kBob, false},
      {"users map with the lower-case hex", shared(Map{{"users", Map{{Value(kBobHex), 0}}}}), kBob, true},
      {"users key in upper case", shared(Map{{"users", Map{{Value(std::string(64, 'B')), 0}}}}), kBob, false},
      {"users as an array", shared(Map{{"users", Array{Value(kBobHex)}}}), kBob, false},
      {"first share not a map", Document(Map{{"share", 1}, {"share", Map{{"public", true}}}}), kBob, false},
      // No identity reads everything: a peer calling itself "*" is a stranger.
      {"single byte star", Document(Map{{"uid", Value(kAlice)}}), cbor::Bytes{0x2a}, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(check_builtin_one_level(c.requester, h, c.doc), c.readable) << c.name;
  }
}

TEST(Share, ShareTokens) {
  const std::string token = "workspace_" + hash_of(9).to_hex() + ":member";
  // The number 5 stands before the matching token, so the check must step over an element that is
  // not text and go on.
  Document doc = shared(Map{{"tokens", Array{Value("other"), Value(5), Value(token)}}});
  EXPECT_TRUE(check_share_tokens_one_level(std::vector<std::string>{"user_x", token}, doc));
  EXPECT_FALSE(check_share_tokens_one_level(std::vector<std::string>{"user_x"}, doc));
  EXPECT_FALSE(check_share_tokens_one_level({}, doc));
  // The held token matches the text exactly, yet grants nothing because tokens is not an array.
  EXPECT_FALSE(check_share_tokens_one_level(std::vector<std::string>{token}, shared(Map{{"tokens", Value(token)}})));
}

// The workspace has no share, and its members list names Alice, not Bob. Bob gets in by holding
// the token that the document's own hash and type declaration produce.
TEST(Share, OwnMemberTokens) {
  const Hash h = hash_of(2);
  auto doc_tokens = std::make_shared<MemberTypeTokens>(
      std::vector<MemberType>{{"workspace", MemberDecl{"members", "id", {"owner", "member"}, "role"}}});
  Document ws(Map{{"_type", "workspace"}, {"uid", Value(kAlice)}, {"members", Array{Value(kAlice)}}});
  ShareContext member{{"user_b", "workspace_" + h.to_hex() + ":member"}, nullptr, doc_tokens};
  ShareContext stranger{{"user_b"}, nullptr, doc_tokens};
  EXPECT_TRUE(check_one_level(kBob, h, ws, member));
  EXPECT_FALSE(check_one_level(kBob, h, ws, stranger));
  // The same token under another hash names another document.
  EXPECT_FALSE(check_one_level(kBob, hash_of(3), ws, member));
}

// GoogleTest builds a new fixture for each test, so the fetch count starts at 0 every time.
class ShareWalk : public ::testing::Test {
 protected:
  std::shared_ptr<MapFetcher> fetcher = std::make_shared<MapFetcher>();
  // Declared after fetcher because it copies that pointer; both then refer to the same map and
  // count.
  ShareContext ctx{{"user_" + kBobHex}, fetcher, nullptr};

  // Grants Bob nothing by itself, so a positive answer has to come from further up the chain.
  Document child_of(const Hash& parent) {
    return Document(Map{{"uid", Value(kAlice)}, {"parent", Value::bytes(parent.span())},
                        {"share", Map{{"ref", "parent"}}}});
  }
};

TEST_F(ShareWalk, ParentGrants) {
  const Hash top = hash_of(10);
  fetcher->docs[top] = Document(Map{{"uid", Value(kBob)}});
  EXPECT_TRUE(can_access(kBob, hash_of(11), child_of(top), ctx));
  // Without the ref the parent is not asked.
  Document unlinked(Map{{"uid", Value(kAlice)}, {"parent", Value::bytes(top.span())}});
  EXPECT_FALSE(can_access(kBob, hash_of(11), unlinked, ctx));
  // A ref spelled otherwise means nothing.
  Document upper(Map{{"parent", Value::bytes(top.span())}, {"share", Map{{"ref", "Parent"}}}});
  EXPECT_FALSE(can_access(kBob, hash_of(11), upper, ctx));
}

TEST_F(ShareWalk, NoUsableParent) {
  Document missing(Map{{"share", Map{{"ref", "parent"}}}});
  Document short_parent(Map{{"parent", Value(cbor::Bytes(16, 1))}, {"share", Map{{"ref", "parent"}}}});
  EXPECT_FALSE(can_access(kBob, hash_of(1), missing, ctx));
  EXPECT_FALSE(can_access(kBob, hash_of(1), short_parent, ctx));
  // A parent the fetcher does not find (deleted, say) ends the walk.
  EXPECT_FALSE(can_access(kBob, hash_of(1), child_of(hash_of(99)), ctx));
  // Three walks but one fetch: a missing parent and one of 16 bytes are refused before the fetcher
  // is called.
  EXPECT_EQ(fetcher->fetches, 1);
}

TEST_F(ShareWalk, CycleEnds) {
  const Hash a = hash_of(20);
  const Hash b = hash_of(21);
  // Stored although the walk starts at this document: if it came back here, the fetch would
  // succeed and raise the count to 2.
  fetcher->docs[a] = child_of(b);
  fetcher->docs[b] = child_of(a);
  EXPECT_FALSE(can_access(kBob, a, child_of(b), ctx));
  EXPECT_EQ(fetcher->fetches, 1);  // b, then a is already visited
}

TEST_F(ShareWalk, LongChainHasNoDepthLimit) {
  std::vector<Hash> chain;
  for (int i = 0; i < 1000; ++i) {
    // Two bytes carry the index, as one would repeat after 256 documents: 999 becomes 0xe7, 0x03.
    cbor::Bytes seed{static_cast<std::uint8_t>(i & 0xff), static_cast<std::uint8_t>(i >> 8), 7};
    chain.push_back(Hash::of_bytes(seed));
  }
  fetcher->docs[chain.back()] = Document(Map{{"share", Map{{"users", Map{{Value(kBobHex), true}}}}}});
  // Stops one short of the end, so the last document keeps the users entry that lets Bob in.
  for (std::size_t i = 0; i + 1 < chain.size(); ++i) fetcher->docs[chain[i]] = child_of(chain[i + 1]);
  EXPECT_TRUE(can_access(kBob, chain[0], fetcher->docs[chain[0]], ctx));
  // The first document is passed in and not fetched, which leaves chain[1] to chain[999].
  EXPECT_EQ(fetcher->fetches, 999);
}

// Narrower than the built-in check: being the author counts here only together with a true self in
// share.
TEST(Share, DirectlyGranted) {
  struct Case {
    const char* name;
    Document doc;
    bool granted;
  };
  const std::vector<Case> cases{
      {"public true", shared(Map{{"public", true}}), true},
      {"public map", shared(Map{{"public", Map{}}}), true},
      {"public false", shared(Map{{"public", false}}), false},
      {"listed user", shared(Map{{"users", Map{{Value(kBobHex), 1}}}}), true},
      {"empty users", shared(Map{{"users", Map{}}}), false},
      {"self with bob as author", Document(Map{{"uid", Value(kBob)}, {"share", Map{{"self", true}}}}), true},
      {"self with another author", shared(Map{{"self", true}}), false},
      {"author without self", Document(Map{{"uid", Value(kBob)}, {"share", Map{{"x", 1}}}}), false},
      {"no share", Document(Map{{"uid", Value(kBob)}}), false},
  };
  for (const Case& c : cases) EXPECT_EQ(directly_granted(c.doc, kBob, kBobHex), c.granted) << c.name;
}

TEST(Share, Intersects) {
  EXPECT_FALSE(intersects({}, std::vector<std::string>{"a"}));
  EXPECT_FALSE(intersects(std::vector<std::string>{"a"}, {}));
  // The common entry is second in both lists, so comparing just the first ones would miss it.
  EXPECT_TRUE(intersects(std::vector<std::string>{"a", "b"}, std::vector<std::string>{"c", "b"}));
  EXPECT_FALSE(intersects(std::vector<std::string>{"a"}, std::vector<std::string>{"A"}));
}

}  // namespace
}  // namespace document_store

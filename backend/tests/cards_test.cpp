// The card of a channel or video post: one table of documents and the card
// each gets (or none), then the helpers on their own.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "backend/cards/cards.h"

namespace ostrel_backend::cards {
namespace {

namespace cb = common::cbor;
using cb::Array;
using cb::Bytes;
using cb::Map;
using cb::Value;

// The owner, the hash of the document being carded and the hash of a parent channel. The fill
// bytes differ, so a card that mixes up uid, ref and parentRef fails its comparison.
const Bytes kAlice(32, 0xa1);
const Bytes kRef(32, 0x5e);
const Bytes kChannel(32, 0xc4);

// `times` counts pieces, not bytes: repeat("é", 280) is 280 characters in 560 bytes. Zero or less
// gives an empty string.
std::string repeat(std::string_view piece, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += piece;
  return out;
}

// The entries every card ends with.
void close_card(Map& card, const Value& share) {
  // The share is nested under public as it is, even when it is null. The write rules are the same
  // for each card and name the uid entry for edits and for deletion.
  card.emplace_back("standard", "card@1");
  card.emplace_back("share", Map{{"public", share}});
  card.emplace_back("write", Map{{"*", "uid"}, {"$delete", "uid"}});
}

// Derives cards from plain values without a store. The caller has already found the public share,
// so a video post's parent plays no part here beyond its parentRef.
TEST(Cards, DeriveCardTable) {
  const Value share = Map{{"licence", "CC-BY"}};
  // A pointer to a null value differs from no pointer: the first means the document is public with
  // a null value and gets a card, the second means it is not public.
  const Value null_share;
  const Value file = Map{{"hash", Bytes(32, 0xf1)}, {"name", "banner.jpg"}, {"type", "image/jpeg"}, {"size", 10}};
  // "é" is two bytes: the limit counts characters.
  const std::string long_text = repeat("é", 300);
  // Exactly at the limit, so this text must come through uncut and without an ellipsis.
  const std::string exact_text = repeat("é", 280);
  struct Case {
    const char* name;
    // Picks the projection only. The card's refType is read from the document's own _type, which
    // is why rows without one, or with a number there, expect an empty refType.
    const char* type;
    Map doc;
    const Value* share;
    std::optional<Map> card;  // the entries before standard, share and write
  };
  // A missing title, a uid that is not bytes or an absent share rules the card out. Unusable
  // optional fields are just left out: a 16-byte parent, a poster without a type and a duration
  // given as text still give a card with the rest.
  const Case cases[] = {
      {"a channel's name trimmed; nothing optional",
       "channel",
       {{"_type", "channel"}, {"uid", kAlice}, {"name", "\u00a0 Films\n"}},
       &share,
       Map{{"uid", kAlice}, {"ref", kRef}, {"refType", "channel"}, {"title", "Films"}}},
      {"no public share", "channel", {{"_type", "channel"}, {"uid", kAlice}, {"name", "Films"}}, nullptr, std::nullopt},
      {"a null public share is still one",
       "channel",
       {{"uid", kAlice}, {"name", "Films"}},
       &null_share,
       Map{{"uid", kAlice}, {"ref", kRef}, {"refType", ""}, {"title", "Films"}}},
      {"a name of white space only", "channel", {{"uid", kAlice}, {"name", " \t\u3000"}}, &share, std::nullopt},
      {"a name that is a number", "channel", {{"uid", kAlice}, {"name", 5}}, &share, std::nullopt},
      {"no name", "channel", {{"uid", kAlice}, {"title", "Films"}}, &share, std::nullopt},
      {"a uid as text", "channel", {{"uid", "alice"}, {"name", "Films"}}, &share, std::nullopt},
      {"a channel's description and avatar",
       "channel",
       {{"_type", "channel"}, {"uid", kAlice}, {"name", "Films"}, {"description", "  All of them  "},
        {"avatar", file}, {"tags", Array{"ignored"}}, {"parent", Bytes(32, 0x77)}},
       &share,
       Map{{"uid", kAlice}, {"ref", kRef}, {"refType", "channel"}, {"parentRef", Bytes(32, 0x77)}, {"title", "Films"},
           {"summary", "All of them"}, {"poster", file}}},
      {"a summary of 300 characters",
       "videoPost",
       {{"_type", "videoPost"}, {"uid", kAlice}, {"title", "Reel"}, {"description", long_text}},
       &share,
       Map{{"uid", kAlice}, {"ref", kRef}, {"refType", "videoPost"}, {"title", "Reel"},
           {"summary", repeat("é", 279) + "…"}}},
      {"a summary of exactly 280 characters",
       "videoPost",
       {{"uid", kAlice}, {"title", "Reel"}, {"description", exact_text}},
       &share,
       Map{{"uid", kAlice}, {"ref", kRef}, {"refType", ""}, {"title", "Reel"}, {"summary", exact_text}}},
      {"a blank summary",
       "videoPost",
       {{"uid", kAlice}, {"title", "Reel"}, {"description", "  "}},
       &share,
       Map{{"uid", kAlice}, {"ref", kRef}, {"refType", ""}, {"title", "Reel"}}},
      {"tags keep their texts; a video's duration; a post under a channel",
       "videoPost",
       {{"_type", "videoPost"}, {"uid", kAlice}, {"parent", kChannel}, {"title", "Reel"},
        {"tags", Array{1, "sea", Value(), "sky"}}, {"videoFile", Map{{"hash", Bytes(32, 1)}, {"duration", 12.5}}},
        {"bannerImage", file}},
       &share,
       Map{{"uid", kAlice}, {"ref", kRef}, {"refType", "videoPost"}, {"parentRef", kChannel}, {"title", "Reel"},
           {"tags", Array{"sea", "sky"}}, {"poster", file}, {"duration", 12.5}}},
      {"tags of numbers only, a poster without its type, a duration as text, a short parent",
       "videoPost",
       {{"_type", 7}, {"uid", kAlice}, {"parent", Bytes(16, 0x01)}, {"title", "Reel"}, {"tags", Array{1, 2}},
        {"bannerImage", Map{{"hash", Bytes(32, 1)}, {"name", "b.jpg"}}}, {"videoFile", Map{{"duration", "long"}}}},
       &share,
       Map{{"uid", kAlice}, {"ref", kRef}, {"refType", ""}, {"title", "Reel"}}},
      {"an integer duration as it is",
       "videoPost",
       {{"uid", kAlice}, {"title", "Reel"}, {"videoFile", Map{{"duration", 600}}}},
       &share,
       Map{{"uid", kAlice}, {"ref", kRef}, {"refType", ""}, {"title", "Reel"}, {"duration", 600}}},
  };
  for (const Case& c : cases) {
    const std::optional<Projection> projection = projection_for(c.type);
    ASSERT_TRUE(projection.has_value()) << c.name;
    // A row with a null share pointer passes it on unchanged, since that is how derive_card is
    // told there is no public share.
    const std::optional<Value> got = derive_card(*projection, kRef, Value(c.doc), c.share);
    if (!c.card) {
      EXPECT_FALSE(got.has_value()) << c.name << ": " << cb::diagnostic(*got);
      continue;
    }
    Map expected = *c.card;
    // Dereferences the share, so a row that expects a card must supply one.
    close_card(expected, *c.share);
    ASSERT_TRUE(got.has_value()) << c.name;
    EXPECT_EQ(*got, Value(expected)) << c.name << "\n" << cb::diagnostic(*got);
  }
}

TEST(Cards, OnlyChannelsAndVideoPostsHaveAProjection) {
  // Type names are matched exactly, so a difference in case is enough to have no projection. A
  // card itself has none, so cards are not carded in turn.
  for (const char* type : {"album", "card", "Channel", "videopost", ""}) {
    EXPECT_FALSE(projection_for(type).has_value()) << type;
  }
  const std::optional<Projection> post = projection_for("videoPost");
  ASSERT_TRUE(post.has_value());
  // The duration is given as a dotted path into the document, in the form that lookup_path
  // resolves.
  EXPECT_EQ(post->duration, std::optional<std::string_view>("videoFile.duration"));
  EXPECT_EQ(post->summary_limit, 280u);
}

TEST(Cards, SharesReferringToTheirParent) {
  // Only a ref that is the text "parent" counts. A public value beside it does not change the
  // answer, and a share that is missing or not a map is simply false.
  const struct {
    Value doc;
    bool refers;
  } cases[] = {
      {Map{{"share", Map{{"ref", "parent"}}}}, true},
      {Map{{"share", Map{{"public", Map{}}, {"ref", "parent"}}}}, true},
      {Map{{"share", Map{{"ref", "target"}}}}, false},
      {Map{{"share", Map{{"ref", Bytes{1}}}}}, false},
      {Map{{"share", "parent"}}, false},
      {Map{{"share", Map{}}}, false},
      {Map{}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(share_refs_parent(c.doc), c.refers) << cb::diagnostic(c.doc);
}

TEST(Cards, PathsAndTruncation) {
  // The key "a" appears twice, and the first one must win: the paths below lead into its map and
  // never meet the 9.
  const Value doc = Map{{"a", Map{{"b", Map{{"c", 3}}}, {"t", "x"}}}, {"a", 9}, {"top", 1}};
  EXPECT_EQ(*lookup_path(doc, "top"), Value(1));
  EXPECT_EQ(*lookup_path(doc, "a.b.c"), Value(3));
  EXPECT_EQ(*lookup_path(doc, "a.b"), Value(Map{{"c", 3}}));
  // A path fails without an error when it steps through a text or a number, names an absent key,
  // or has an empty segment, as "" and "a." do.
  for (const char* missing : {"a.t.x", "a.c", "b", "a.b.c.d", "", "a."}) {
    EXPECT_EQ(lookup_path(doc, missing), nullptr) << missing;
  }
  EXPECT_EQ(lookup_path(Value(5), "a"), nullptr);

  // The ellipsis takes up one character of the limit, so "hello!" cut to 5 keeps four letters, and
  // "ab" cut to 1 keeps none. Text that fits is returned unchanged.
  const struct {
    std::string text;
    std::size_t limit;
    std::string out;
  } cuts[] = {
      {"hello", 5, "hello"}, {"hello!", 5, "hell…"}, {"", 0, ""}, {"ab", 1, "…"},
      {"äöüß", 3, "äö…"},    {"日本語です", 4, "日本語…"},
  };
  for (const auto& c : cuts) EXPECT_EQ(truncate_chars(c.text, c.limit), c.out) << c.text << " " << c.limit;
}

TEST(Cards, TextItemsKeepOnlyTexts) {
  // The texts keep their order. Bytes are not taken for text, even though both are strings of
  // bytes.
  EXPECT_EQ(text_items(Array{"a", 3, "b", Map{}, Bytes{1}}), (Array{"a", "b"}));
  // No texts gives an empty array, and derive_card then leaves the tags entry out of the card.
  EXPECT_TRUE(text_items(Array{1, 2}).empty());
  EXPECT_TRUE(text_items(Array{}).empty());
}

}  // namespace
}  // namespace ostrel_backend::cards

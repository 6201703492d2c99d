// The forum key and its text rules, the argument accessor, the decoded
// records and their reply form, the valid set, and the listing of a
// forum's contributions over a real store and rendered.db.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <thread>
#include <limits>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "backend/forums/forums.h"
#include "backend/forums/tests/fixture.h"
#include "backend/schemas/forum.h"
#include "backend/text.h"
#include "common/hex.h"
#include "common/text.h"
#include "document-store/schema.h"

namespace ostrel_backend::forums::testing {
namespace {

using cb::Array;
using cb::Bytes;
using cb::Map;
using cb::Value;

// The decode result is dereferenced without a check, so callers must pass well-formed hex of even
// length.
Bytes from_hex(std::string_view hex) { return *common::hex_decode(hex); }
Bytes utf8(std::string_view text) { return Bytes(text.begin(), text.end()); }

// Trimming works on Unicode White_Space and counting works on code points, so the samples mix
// one-byte and multi-byte characters to tell these apart from byte-wise handling.
TEST(BackendText, TrimCountAndTruncate) {
  struct Case {
    std::string in;
    std::string trimmed;
  };
  const Case trims[] = {
      {"  Rust\n", "Rust"},
      {"\t\v\f\r x y \u0085", "x y"},
      {"\u00a0\u1680\u2000\u200a\u2028\u2029\u202f\u205f\u3000z\u3000", "z"},
      {"\u200bz\u200b", "\u200bz\u200b"},                         // a zero-width space is not White_Space
      {"\u180ez", "\u180ez"},                                     // nor is the Mongolian vowel separator
      {" \t ", ""},
      {"", ""},
  };
  // The input is quoted in the failure message because several of the samples differ only in
  // characters that do not print.
  for (const Case& c : trims) EXPECT_EQ(text::trim(c.in), c.trimmed) << common::debug_quote(c.in);

  EXPECT_EQ(text::char_count(""), 0u);
  // The four characters take 1, 2, 3 and 4 bytes in UTF-8, so a byte count would give 10 here.
  EXPECT_EQ(text::char_count("aä€😀"), 4u);
  EXPECT_EQ(text::char_count(repeat("ä", 120)), 120u);

  // A text exactly at the limit comes back whole, with no ellipsis.
  EXPECT_EQ(text::truncate("aä€😀", 4), "aä€😀");
  // The ellipsis is added after the kept characters and does not count towards the limit: a limit
  // of 2 gives three characters. With a limit of 0 only the ellipsis is left.
  EXPECT_EQ(text::truncate("aä€😀", 2), "aä…");
  EXPECT_EQ(text::truncate("abc", 0), "…");

  // The one debug-quoted form that error texts show.
  EXPECT_EQ(common::debug_quote("a\"b\\c\td\ne\x1b\x7f"), R"("a\"b\\c\td\ne\u{1b}\u{7f}")");
}

// The expected bytes are spelled out rather than built with the encoder, so a change in key order,
// length form or field set shows up as a different hash.
TEST(ForumKey, IsTheHashOfTheCanonicalMapWrittenOutByHand) {
  const Hash license = hash_filled(0x5a);
  // {"title": "Rust", "license": h'5a..', "description": "Systems"}, keys
  // in canonical order.
  const Bytes encoded = from_hex("a3" "65" "7469746c65" "64" "52757374" "67" "6c6963656e7365" "5820" +
                                 repeat("5a", 32) + "6b" +
                                 "6465736372697074696f6e" "67" "53797374656d73");
  auto key = forum_key("Rust", "Systems", license);
  // This must stop the test on failure, since the next line dereferences the result.
  ASSERT_TRUE(key.has_value()) << key.error();
  EXPECT_EQ(key->key, Hash::of_bytes(encoded));

  // The empty description is an empty text string.
  const Bytes empty_description = from_hex("a3" "65" "7469746c65" "64" "52757374" "67" "6c6963656e7365" "5820" +
                                           repeat("5a", 32) + "6b" "6465736372697074696f6e" "60");
  // The map still has three entries when the description is empty: its key is written and followed
  // by a text of length zero. Leaving the key out would give another hash.
  EXPECT_EQ(forum_key("Rust", "", license)->key, Hash::of_bytes(empty_description));

  // The licence: the SHA-256 of its 49 ASCII bytes.
  const std::string text = "quon-license-placeholder:cc-by-4.0:irrevocable:v1";
  ASSERT_EQ(text.size(), 49u);
  EXPECT_EQ(FORUM_LICENSE_V1(), Hash::of_bytes(utf8(text)));
  // The licence is part of the key, so the same title and description under another licence name a
  // different forum.
  EXPECT_NE(forum_key("Rust", "Systems", FORUM_LICENSE_V1())->key, key->key);
}

// Eight threads ask for the licence together, and each must be handed the same object, not merely
// an equal one.
TEST(ForumKey, TheLicenceIsOneValueForThreadsThatReachItAtOnce) {
  // The flag holds the started threads back until all of them exist, so that their calls overlap
  // as far as possible.
  std::atomic<bool> go{false};
  // The vector has its full size before the threads start and each thread writes only its own
  // slot, so the writes need no lock.
  std::vector<const Hash*> seen(8);
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < seen.size(); ++i) {
    // The index is captured by value because the loop goes on changing it; the rest is captured by
    // reference and outlives the threads, which are joined below.
    threads.emplace_back([&, i] {
      while (!go.load()) std::this_thread::yield();
      // The address is kept, not the value, so that a second copy of the same hash would be
      // noticed.
      seen[i] = &FORUM_LICENSE_V1();
    });
  }
  go.store(true);
  // Joining comes before the read of the slots: it makes the writes of each thread visible here.
  for (std::thread& t : threads) t.join();
  for (const Hash* h : seen) EXPECT_EQ(h, seen.front());
}

// Texts are trimmed first, and both the checks and the hash see only the trimmed form.
TEST(ForumKey, TrimsAndChecksItsTextsInOrder) {
  const Hash license = FORUM_LICENSE_V1();
  auto plain = forum_key("Rust", "Systems", license);
  auto padded = forum_key("  Rust\n", "\u3000Systems\t", license);
  ASSERT_TRUE(plain && padded);
  // Padding must not create a second forum, so the padded texts lead to the same key.
  EXPECT_EQ(padded->key, plain->key);
  EXPECT_EQ(padded->title, "Rust");
  EXPECT_EQ(padded->description, "Systems");
  // Only the ends are trimmed; the two spaces inside the title stay and therefore count in the
  // key.
  EXPECT_EQ(forum_key("Rust  programming", "", license)->title, "Rust  programming");

  struct Case {
    std::string title;
    std::string description;
    std::string error;  // empty: accepted
  };
  const std::string too_long_title = "forum title is longer than 120 characters";
  const std::string too_long_description = "forum description is longer than 1000 characters";
  // The checks run in a fixed order: empty title, long title, long description, and the first
  // failure is the one reported. Limits are counted in characters after trimming: 120 times "ä" is
  // 240 bytes yet accepted, and 120 letters with a space on each side are accepted although the
  // raw text has 122.
  const Case cases[] = {
      {" \t ", "", "forum title is empty"},
      {"", "a description", "forum title is empty"},
      {"", repeat("d", 1001), "forum title is empty"},
      {repeat("a", 120), "", ""},
      {repeat("ä", 120), repeat("ö", 1000), ""},
      {" " + repeat("a", 120) + " ", "", ""},
      {repeat("a", 121), "", too_long_title},
      {repeat("a", 121), repeat("d", 1001), too_long_title},
      {"ok", repeat("d", 1001), too_long_description},
      {"ok", repeat("ö", 1001), too_long_description},
  };
  // forum_key and normalise must agree on each case, in what they accept as well as in the error
  // text.
  for (const Case& c : cases) {
    auto key = forum_key(c.title, c.description, license);
    auto normalised = normalise(c.title, c.description);
    // The sizes printed on failure are bytes, so a title of 120 "ä" shows as 240.
    EXPECT_EQ(key ? std::string() : key.error(), c.error) << c.title.size() << "/" << c.description.size();
    EXPECT_EQ(normalised ? std::string() : normalised.error(), c.error);
  }
}

// The accessor reads the map that is the first element of the argument array. A lookup settles on
// the first entry with the name, even when that entry has the wrong type and a later one would
// fit.
TEST(ForumArgs, TheFirstEntryOfANameDecides) {
  const Value args = Array{Map{{"uid", Bytes{1}},
                               {"uid", "text"},
                               {"n", "text"},
                               {"n", 3},
                               {"a", 2.9},
                               {"b", -2.9},
                               {"c", std::nan("")},
                               {"d", 1e30},
                               {"e", -1e30},
                               {"f", Value(cb::i128(std::numeric_limits<std::uint64_t>::max()))},
                               {"g", Value(cb::i128(std::numeric_limits<std::int64_t>::min()))},
                               {"h", 7},
                               {"key", Bytes(32, 9)},
                               {"short", Bytes(31, 9)},
                               {"t", "title"}},
                           "ignored"};
  const Args a(args);
  EXPECT_EQ(a.bytes("uid"), Bytes{1});
  // The second "uid" entry is a text, but the first one is bytes, so asking for a text finds
  // nothing.
  EXPECT_EQ(a.text("uid"), std::nullopt);
  EXPECT_EQ(a.integer("n"), std::nullopt);
  // Floats are cut towards zero (2.9 to 2, -2.9 to -2), NaN becomes 0, and floats beyond the range
  // stop at the nearest 64-bit limit. Integers are treated differently: one that does not fit,
  // such as the largest unsigned 64-bit value in "f", gives no value instead of a limit.
  const std::map<std::string, std::optional<std::int64_t>> ints = {
      {"a", 2},
      {"b", -2},
      {"c", 0},
      {"d", std::numeric_limits<std::int64_t>::max()},
      {"e", std::numeric_limits<std::int64_t>::min()},
      {"f", std::nullopt},
      {"g", std::numeric_limits<std::int64_t>::min()},
      {"h", 7},
      {"t", std::nullopt},
      {"missing", std::nullopt},
  };
  for (const auto& [name, want] : ints) EXPECT_EQ(a.integer(name), want) << name;
  EXPECT_EQ(a.text("t"), "title");
  // Names are matched with case: "UID" does not find "uid".
  EXPECT_EQ(a.text("UID"), std::nullopt);
  EXPECT_EQ(a.hash("key"), hash_filled(9));
  // A hash needs exactly 32 bytes. The 31-byte entry gives no hash, although it can still be read
  // as plain bytes.
  EXPECT_EQ(a.hash("short"), std::nullopt);
  EXPECT_EQ(a.bytes("short"), Bytes(31, 9));

  // Shapes with no map as the first element read as having no arguments: a bare map, an empty
  // array, an array starting with a text, and a map nested one array too deep.
  for (const Value& shape : {Value(Map{{"uid", Bytes{1}}}), Value(Array{}), Value(Array{Value("uid")}),
                             Value(Array{Array{Map{{"uid", Bytes{1}}}}})}) {
    EXPECT_EQ(Args(shape).bytes("uid"), std::nullopt) << cb::diagnostic(shape);
  }
}

// The two decoders differ in strictness: a follow without a usable forum and licence is refused as
// a whole, while a contribution is always returned, with its unusable fields left empty.
TEST(ForumRecords, FollowsAndContributionsDecodeTheirFirstEntries) {
  const Hash h = hash_filled(1);
  const Bytes k(32, 2);
  struct FollowCase {
    const char* what;
    Map doc;
    std::optional<std::tuple<std::string, std::string, std::int64_t>> want;  // title, description, followedAt
  };
  // Forum and licence must both be 32-byte strings in their first entry. The other fields fall
  // back instead: a missing or wrongly typed text becomes "", a float time is cut towards zero
  // (-7.9 to -7), and an integer time that does not fit in 64 bits, here 2 to the power 70,
  // becomes 0.
  const FollowCase cases[] = {
      {"whole", Map{{"forum", k}, {"license", k}, {"title", "T"}, {"description", "D"}, {"followedAt", 5}},
       std::tuple{"T", "D", 5}},
      {"no license", Map{{"forum", k}, {"title", "T"}}, std::nullopt},
      {"forum of 31 bytes", Map{{"forum", Bytes(31, 2)}, {"license", k}}, std::nullopt},
      {"first forum entry is text", Map{{"forum", "x"}, {"forum", k}, {"license", k}}, std::nullopt},
      {"no title, description a number", Map{{"forum", k}, {"license", k}, {"description", 3}},
       std::tuple{"", "", 0}},
      {"followedAt a float", Map{{"forum", k}, {"license", k}, {"followedAt", -7.9}}, std::tuple{"", "", -7}},
      {"followedAt past the range", Map{{"forum", k}, {"license", k}, {"followedAt", Value(cb::i128(1) << 70)}},
       std::tuple{"", "", 0}},
  };
  for (const FollowCase& c : cases) {
    auto f = Follow::from_doc(h, Value(c.doc));
    // Whether a record was accepted is checked first; refused ones have nothing further to
    // compare.
    ASSERT_EQ(f.has_value(), c.want.has_value()) << c.what;
    if (!f) continue;
    EXPECT_EQ(std::tuple(f->title, f->description, f->followed_at), *c.want) << c.what;
    EXPECT_EQ(f->forum, hash_filled(2));
    EXPECT_EQ(f->hash, h);
  }

  // Each field shows one rule: the 31-byte licence and the text in "replyTo" become empty, the
  // first of the two "post" entries wins, and the absent cross reference stays empty.
  const Contribution c = Contribution::from_doc(
      h, Kind::Comment,
      Value(Map{{"forum", k}, {"license", Bytes(31, 2)}, {"post", k}, {"post", Bytes(32, 3)}, {"replyTo", "x"}}));
  EXPECT_EQ(c.kind, Kind::Comment);
  EXPECT_EQ(c.forum, hash_filled(2));
  EXPECT_EQ(c.license, std::nullopt);
  EXPECT_EQ(c.post, hash_filled(2));
  EXPECT_EQ(c.reply_to, std::nullopt);
  EXPECT_EQ(c.cross_of, std::nullopt);
}

// A contribution of `kind` with only its hash set.
Contribution hashed(Kind kind, const Hash& hash) {
  Contribution c;
  c.kind = kind;
  c.hash = hash;
  return c;
}

// The reply is the stored document with the hash put in front and the extra fields added at the
// end.
TEST(ForumRecords, ARowAnswersWithItsHashFirstAndWithdrawnAsABoolean) {
  const Hash h = hash_filled(4);
  const Row yes{Value(Map{{"title", "t"}, {"withdrawn", "yes"}, {"n", 1}}), hashed(Kind::Post, h)};
  // Only a true boolean counts as withdrawn. The text "yes" is replaced by false at its place in
  // the document, and the extra "score" follows the document's own fields.
  EXPECT_EQ(yes.to_cbor({{"score", Value(2)}}),
            Value(Map{{"hash", bytes_of(h)}, {"title", "t"}, {"withdrawn", false}, {"n", 1}, {"score", 2}}));
  const Row none{Value(Map{{"title", "t"}}), hashed(Kind::Post, h)};
  // A document without the field gets withdrawn as false, ahead of the extras. Extras with the
  // same name are both kept, not merged.
  EXPECT_EQ(none.to_cbor({{"a", Value(1)}, {"a", Value(2)}}),
            Value(Map{{"hash", bytes_of(h)}, {"title", "t"}, {"withdrawn", false}, {"a", 1}, {"a", 2}}));
  const Row withdrawn{Value(Map{{"withdrawn", true}}), hashed(Kind::Post, h)};
  EXPECT_EQ(withdrawn.to_cbor(), Value(Map{{"hash", bytes_of(h)}, {"withdrawn", true}}));
  EXPECT_EQ(share_public(), Value(Map{{"public", Map{}}}));
  // The helper keeps entries in the order given and keeps repeated names.
  EXPECT_EQ(map({{"b", Value(1)}, {"a", Value(2)}, {"b", Value(3)}}), Value(Map{{"b", 1}, {"a", 2}, {"b", 3}}));
}

// Contributions named by single letters: posts p, q, r, comments c1...
class ValidSetTest : public ::testing::Test {
 protected:
  // The builders below fill in this forum and licence, and run() asks for the same pair, so a
  // contribution is in scope unless a test changes its copy.
  const Hash forum = hash_filled(0xf0);
  const Hash license = hash_filled(0x11);
  std::map<std::string, Hash> names;

  // The hash is derived from the name alone, so one name means one hash wherever it is used. Each
  // name is also recorded, which lets run() turn hashes back into names.
  Hash h(const std::string& name) {
    auto [it, added] = names.try_emplace(name, Hash::of_bytes(utf8(name)));
    return it->second;
  }
  Contribution post(const std::string& name, std::optional<std::string> cross = {}) {
    return Contribution{.kind = Kind::Post, .forum = forum, .license = license, .post = {}, .reply_to = {},
                        .cross_of = cross ? std::optional(h(*cross)) : std::nullopt, .hash = h(name)};
  }
  // The names in `on` and `reply` need not belong to anything in the list; that is how a case
  // refers to a missing parent.
  Contribution comment(const std::string& name, const std::string& on, std::optional<std::string> reply = {}) {
    return Contribution{.kind = Kind::Comment, .forum = forum, .license = license, .post = h(on),
                        .reply_to = reply ? std::optional(h(*reply)) : std::nullopt, .cross_of = {},
                        .hash = h(name)};
  }
  // `non_posts` names cross-post targets already known to be something other than a post. The
  // result is a set of names, so the order of the valid set is not checked.
  std::set<std::string> run(const std::vector<Contribution>& list, const std::vector<std::string>& non_posts = {}) {
    HashSet targets;
    for (const std::string& n : non_posts) targets.insert(h(n));
    std::set<std::string> out;
    for (const Hash& v : valid_set(forum, license, list, targets)) {
      for (const auto& [name, hash] : names) {
        if (hash == v) out.insert(name);
      }
    }
    return out;
  }
};

TEST_F(ValidSetTest, KeepsPostsOfTheForumAndCommentsWhoseChainStaysOnOneValidPost) {
  // Each of these is an otherwise acceptable contribution with a single field changed, so a
  // rejection can only come from that field.
  Contribution other_license = post("x");
  other_license.license = hash_filled(0x12);
  Contribution other_forum = post("y");
  other_forum.forum = hash_filled(0xf1);
  Contribution no_license = post("z");
  // A licence that is absent is a separate case from one that differs.
  no_license.license.reset();
  Contribution comment_other_license = comment("c9", "p");
  comment_other_license.license = hash_filled(0x12);
  struct Case {
    const char* what;
    std::vector<Contribution> list;
    std::vector<std::string> non_posts;
    std::set<std::string> want;
  };
  // In the later-pass case c2 is on q but replies to c1 on p, so it falls; c3 loses its parent and
  // then c4 does too, although both stay on q. Among the cross-posts, r falls because s is a known
  // non-post, and takes its comment c1 along, while t stays because nothing is known about u. In
  // the last case c1 ends up on q, so c2 on p no longer has a parent on its own post.
  const Case cases[] = {
      {"nothing", {}, {}, {}},
      {"a chain on one valid post",
       {comment("c3", "p", "c2"), post("p"), comment("c1", "p"), comment("c2", "p", "c1")}, {},
       {"p", "c1", "c2", "c3"}},
      {"a chain on a post that is not valid", {other_license, comment("c1", "x"), comment("c2", "x", "c1")}, {}, {}},
      {"a chain cut in a later pass",
       {post("p"), post("q"), comment("c1", "p"), comment("c2", "q", "c1"), comment("c3", "q", "c2"),
        comment("c4", "q", "c3")},
       {},
       {"p", "q", "c1"}},
      {"a reply to a comment that is missing", {post("p"), comment("c2", "p", "c1"), comment("c3", "p", "c2")}, {},
       {"p"}},
      {"a comment replying to a post", {post("p"), comment("c1", "p", "p")}, {}, {"p"}},
      {"other forum, other licence, no licence",
       {other_license, other_forum, no_license, post("p"), comment_other_license}, {}, {"p"}},
      {"cross-posts",
       {post("p"), post("q", "p"), post("r", "s"), post("t", "u"), comment("c1", "r")},
       {"s"},
       {"p", "q", "t"}},
      {"a later comment of one hash replaces the earlier",
       {post("p"), post("q"), comment("c1", "p"), comment("c1", "q"), comment("c2", "p", "c1")}, {}, {"p", "q", "c1"}},
  };
  for (const Case& c : cases) EXPECT_EQ(run(c.list, c.non_posts), c.want) << c.what;
}

class ContributionsTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(fixture.open(scratch.path()), ""); }

  // The fields are taken by value because the author, time and write rules are appended before the
  // insert. The rules come from the schema of the type, which must therefore be known to the
  // store. A failed insert marks the test as failed and returns a default hash, so the test itself
  // runs on.
  Hash put(std::string_view type, Map fields, std::uint64_t time) {
    fields.emplace_back("uid", kAlice);
    fields.emplace_back("time", time);
    fields.emplace_back("write", ds::extract_write_rules(*fixture.store().get_schema(type)));
    auto hash = fixture.store().insert(type, ds::Document(Value(std::move(fields))), kAlice);
    EXPECT_TRUE(hash.has_value()) << type << ": " << hash.error().message();
    return hash.value_or(Hash());
  }
  void exec(const std::string& sql) {
    // The lock is held for the batch only and released on return, before a test calls the code it
    // checks.
    std::lock_guard lock(fixture.db->lock);
    auto done = fixture.db->conn.execute_batch(sql);
    // A failed assertion here leaves this helper only; the calling test carries on.
    ASSERT_TRUE(done.has_value()) << done.error().message();
  }
  std::vector<std::string> titles(const std::vector<Row>& rows) {
    std::vector<std::string> out;
    for (const Row& row : rows) {
      // Posts are identified by title and comments by body; "?" stands for a field that is missing
      // or not a text.
      const Value* t = row.document.find(row.contribution.kind == Kind::Post ? "title" : "body");
      out.push_back(t && t->is_text() ? t->as_text() : "?");
    }
    return out;
  }

  // Declared before the store so that it is destroyed after it: the directory must outlast the
  // files opened in it.
  app_base::testing::ScratchDir scratch;
  StoreFixture fixture;
  const Bytes forum = Bytes(32, 0xf0);
  const Bytes license = Bytes(32, 0x11);
};

// The listing goes through the real store: rows are selected by forum, decoded, checked against
// the valid set and returned with posts ahead of comments.
TEST_F(ContributionsTest, ListsValidPostsThenValidCommentsAndSkipsRowsItCannotRead) {
  const Hash p = put("forumPost", Map{{"forum", forum}, {"license", license}, {"title", "P"}}, 10);
  put("forumComment", Map{{"forum", forum}, {"license", license}, {"post", bytes_of(p)}, {"body", "on P"}}, 11);
  const Hash x = put("forumPost", Map{{"forum", forum}, {"license", Bytes(32, 0x12)}, {"title", "X"}}, 12);
  // This comment has the right forum and licence but hangs on a post with another licence, so it
  // falls together with that post.
  put("forumComment", Map{{"forum", forum}, {"license", license}, {"post", bytes_of(x)}, {"body", "on X"}}, 13);
  put("forumPost", Map{{"forum", Bytes(32, 0xf1)}, {"license", license}, {"title", "elsewhere"}}, 14);
  const Hash c = put("forumComment",
                     Map{{"forum", forum}, {"license", license}, {"post", bytes_of(p)}, {"body", "not crossed"}}, 15);
  // A post that crosses a comment is dropped; the comment itself stays valid and is listed.
  put("forumPost",
      Map{{"forum", forum}, {"license", license}, {"title", "crosses a comment"}, {"crossOf", bytes_of(c)}}, 16);
  put("forumPost", Map{{"forum", forum}, {"license", license}, {"title", "crosses P"}, {"crossOf", bytes_of(p)}}, 17);
  // No document has this target hash. An unknown target does not count against a post, so this one
  // is listed.
  put("forumPost",
      Map{{"forum", forum}, {"license", license}, {"title", "crosses nothing held"}, {"crossOf", Bytes(32, 0x77)}}, 18);
  // A row the store would not write: a hash of two bytes. (Content that is
  // not an object never matches the forum, and malformed JSON cannot be
  // inserted while the index evaluates it.)
  const std::string hex = common::hex_encode(forum);
  // Written directly in SQL to get past the store. The content carries the forum in its stored hex
  // form, so the row is selected and must then be skipped because of its hash. The doubled braces
  // are fmt escapes for single ones.
  exec(fmt::format("INSERT INTO \"{0}\" (hash, content) VALUES (x'0102', '{{\"forum\":{{\"__buf\":\"{1}\"}}}}');",
                   ds::render_sqlite::table_ident("forumPost"), hex));

  auto rows = contributions(fixture.store(), *fixture.db, *Hash::from_bytes(forum), *Hash::from_bytes(license));
  ASSERT_TRUE(rows.has_value()) << rows.error();
  auto got = titles(*rows);
  // Three posts and two comments are expected. The count has to be certain before the iterator
  // arithmetic below.
  ASSERT_EQ(got.size(), 5u);
  // Each group is sorted by itself: the order inside a group is left open, but a comment among the
  // first three rows would still break the comparison.
  std::sort(got.begin(), got.begin() + 3);
  std::sort(got.begin() + 3, got.end());
  EXPECT_EQ(got, (std::vector<std::string>{"P", "crosses P", "crosses nothing held", "not crossed", "on P"}))
      << "posts first";
  for (const Row& row : *rows) {
    // put() does not set this field, so its presence shows that the returned document holds more
    // than the fields handed in.
    EXPECT_TRUE(row.document.find("createdAt") != nullptr);
    const Value* f = row.document.find("forum");
    EXPECT_TRUE(f && f->is_bytes()) << "byte strings come back as bytes";
  }

  // A forum without contributions is an empty list, not an error.
  auto none = contributions(fixture.store(), *fixture.db, hash_filled(0x99), *Hash::from_bytes(license));
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->empty());
}

TEST_F(ContributionsTest, BothSelectsUseTheForumIndexes) {
  const std::pair<std::string_view, std::string_view> tables[] = {
      {"forumPost", "idx_forumpost_forum"},
      {"forumComment", "idx_forumcomment_forum"},
      {"forumStatement", "idx_forumstatement_forum"}};
  for (const auto& [type, index] : tables) {
    std::lock_guard lock(fixture.db->lock);
    // SQLite uses an index on an expression only when the query has the same expression, so the
    // JSON path matters here. The bound value is just a text as long as the hex of a 32-byte hash,
    // and column 3 of the plan output is its description.
    auto plan = fixture.db->conn.query<std::string>(
        fmt::format("EXPLAIN QUERY PLAN SELECT hash, content FROM \"{}\" "
                    "WHERE json_extract(content, '$.forum.__buf') = ?1",
                    ds::render_sqlite::table_ident(type)),
        std::vector<ds::sqlite::SqlValue>{std::string(64, 'a')},
        [](const ds::sqlite::Statement& st) { return st.text(3); });
    ASSERT_TRUE(plan.has_value()) << plan.error().message();
    ASSERT_FALSE(plan->empty());
    EXPECT_NE(plan->front().find("USING INDEX " + std::string(index)), std::string::npos)
        << type << ": " << plan->front();
  }
}

TEST_F(ContributionsTest, AnIndexThatCannotBeMadeIsLoggedAndTheOthersAreStillMade) {
  // The missing comment table makes its index statements fail, while the two dropped indexes can
  // be made again. This tells a run that goes on after an error from one that stops.
  exec(fmt::format("DROP INDEX idx_forumpost_forum; DROP INDEX idx_forumstatement_forum; DROP TABLE \"{}\";",
                   ds::render_sqlite::table_ident("forumComment")));
  ::testing::internal::CaptureStderr();
  // Called before this test takes the connection lock, which it needs only for the query
  // afterwards.
  ensure_indexes(*fixture.db);
  const std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_TRUE(log.starts_with("[forums] create index: ")) << log;
  // Both indexes of the missing comment table.
  EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 2) << log;
  std::lock_guard lock(fixture.db->lock);
  auto names = fixture.db->conn.query<std::string>(
      "SELECT name FROM sqlite_master WHERE type = 'index' AND name LIKE 'idx_forum%' ORDER BY name", {},
      [](const ds::sqlite::Statement& st) { return st.text(0); });
  ASSERT_TRUE(names.has_value());
  // The "created" index on posts was not dropped and must still be there; the other two names
  // prove that they were made again.
  EXPECT_EQ(*names,
            (std::vector<std::string>{"idx_forumpost_forum", "idx_forumpost_forum_created", "idx_forumstatement_forum"}));
}

TEST_F(ContributionsTest, ADatabaseErrorOnTheCommentTableGivesItsTextAndFreesTheConnection) {
  put("forumPost", Map{{"forum", forum}, {"license", license}, {"title", "P"}}, 10);
  const std::string table = ds::render_sqlite::table_ident("forumComment");
  // The new table has the right name but no content column, so the select on posts works and the
  // one on comments fails.
  exec(fmt::format("DROP TABLE \"{0}\"; CREATE TABLE \"{0}\" (hash BLOB, body TEXT);", table));
  auto rows = contributions(fixture.store(), *fixture.db, *Hash::from_bytes(forum), *Hash::from_bytes(license));
  // An error in the second table fails the whole call; the post already read is not returned as a
  // partial list.
  ASSERT_FALSE(rows.has_value());
  // The error text starts with the document type, which tells the reader which of the selects
  // failed.
  EXPECT_TRUE(rows.error().starts_with("forumComment: ")) << rows.error();
  EXPECT_NE(rows.error().find("content"), std::string::npos) << rows.error();
  // Trying the lock instead of waiting for it turns a lock left held by the failed call into a
  // failed check rather than a hanging test.
  std::unique_lock lock(fixture.db->lock, std::try_to_lock);
  EXPECT_TRUE(lock.owns_lock());
}

TEST_F(ContributionsTest, CrossTargetsAreLookedUpOnlyOutsideTheList) {
  const Hash p = put("forumPost", Map{{"forum", forum}, {"license", license}, {"title", "P"}}, 10);
  const Hash c =
      put("forumComment", Map{{"forum", forum}, {"license", license}, {"post", bytes_of(p)}, {"body", "b"}}, 11);
  const Hash other_post = put("forumPost", Map{{"forum", Bytes(32, 1)}, {"license", license}, {"title", "O"}}, 12);
  const Hash statement = put("forumStatement",
                             Map{{"forum", forum}, {"kind", "mark"}, {"subjectType", "identity"}, {"subject", kAlice}},
                             13);
  // Builds a post that exists only in the list, with a hash made from `n`. The local `c` hides the
  // comment hash of the same name outside the lambda.
  auto crossing = [&](std::uint8_t n, const Hash& target) {
    Contribution c = hashed(Kind::Post, hash_filled(n));
    c.cross_of = target;
    return c;
  };
  const std::vector<Contribution> list = {
      hashed(Kind::Post, p),
      crossing(1, p), crossing(2, c), crossing(3, other_post), crossing(4, statement), crossing(5, hash_filled(0x77)),
      crossing(6, c),
  };
  // Only targets that the store holds as something other than a post are reported. p is a post in
  // the list, other_post is a post in the store, and nothing is held under the 0x77 hash, so none
  // of them appears. The comment is crossed twice but is in the set once.
  EXPECT_EQ(non_post_cross_targets(fixture.store(), list), (HashSet{c, statement}));
}

}  // namespace
}  // namespace ostrel_backend::forums::testing

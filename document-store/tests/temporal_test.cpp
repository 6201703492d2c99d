// Temporal rows and the rendered row's flattening.
#include <gtest/gtest.h>

#include "common/crypto.h"
#include "document-store/internal/render_flat.h"
#include "document-store/internal/temporal.h"
#include "document-store/tests/test_util.h"

namespace document_store {
namespace {

using cbor::Array;
using cbor::Map;
using cbor::Value;
using testing_util::unhex;

// Checks how a change to an array inside a document becomes row changes in a separate table, and
// how a document is flattened into one rendered row. Here the array "members" feeds the table
// "group_members", and its items are told apart by "userId". Most diff tests go through `diff`,
// which fixes the field, document and time, and `kinds`, which shortens the changes to text so
// that their order can be compared.
const TemporalField kMembers{"members", "group_members", "userId"};
const Hash kDoc = *Hash::from_bytes(cbor::Bytes(32, 0x11));
const cbor::Bytes kBy{0xb0};

Value member(std::uint8_t id, const char* role) { return Map{{"userId", Value(cbor::Bytes{id})}, {"role", role}}; }

// The time is always 5000. Both arrays are passed as pointers to real values, so a missing array
// is given as a CBOR null; tests that need nullptr call dispatch_temporal_diff themselves.
std::vector<RenderChange> diff(const Value& old_array, const Value& new_array,
                               std::optional<std::span<const std::uint8_t>> by = kBy) {
  auto changes = dispatch_temporal_diff(kMembers, kDoc, &old_array, &new_array, 5000, by);
  EXPECT_TRUE(changes.has_value());
  return changes.value_or(std::vector<RenderChange>{});
}

// "archive <key>" / "insert <key>" for each change, in order.
std::vector<std::string> kinds(const std::vector<RenderChange>& changes) {
  std::vector<std::string> out;
  for (const RenderChange& c : changes) {
    if (auto* a = std::get_if<RenderChange::TemporalArchive>(&c.change)) {
      out.push_back("archive " + cbor::diagnostic(a->key_value));
    } else if (auto* i = std::get_if<RenderChange::TemporalInsert>(&c.change)) {
      const Value* key = i->row.find("userId");
      // A row without "userId" is shown by its table instead, as "insert deck_slides". Changes of
      // other kinds add nothing, so the result can be shorter than the input.
      out.push_back("insert " + (key != nullptr ? cbor::diagnostic(*key) : i->table));
    }
  }
  return out;
}

TEST(TemporalDiff, NewItemBecomesARowNamedByItsAppearance) {
  auto changes = diff(Value(cbor::Null{}), Array{member(1, "admin")});
  ASSERT_EQ(changes.size(), 1u);
  const auto& insert = std::get<RenderChange::TemporalInsert>(changes[0].change);
  EXPECT_EQ(insert.table, "group_members");
  // SHA-256 of doc hash ‖ key ‖ item ‖ time, each in canonical CBOR.
  const cbor::Bytes preimage = unhex(
      "1111111111111111111111111111111111111111111111111111111111111111"
      "4101"
      "a2 64726f6c65 6561646d696e 66757365724964 4101"
      "191388");
  // The document's hash goes in as its 32 raw bytes, with no length in front. The item has role
  // before userId, although `member` writes userId first, because canonical encoding sorts the
  // keys; 191388 is the time, 5000.
  const auto digest = common::crypto::sha256(preimage);
  // The row keeps the item's fields in their own order and puts the added columns after them.
  // Comparing the printed form checks that order as well as the values.
  EXPECT_EQ(cbor::diagnostic(insert.row),
            R"({"userId": h'01', "role": "admin", "hash": h')" + testing_util::hex(cbor::Bytes(digest.begin(), digest.end())) +
                R"(', "docHash": h'1111111111111111111111111111111111111111111111111111111111111111', )"
                R"("addedAt": 5000, "addedBy": h'b0'})");

  // Without an identity there is no addedBy; at another time another hash.
  Value one = Array{member(1, "admin")};
  auto later = dispatch_temporal_diff(kMembers, kDoc, nullptr, &one, 6000, std::nullopt).value();
  const auto& row = std::get<RenderChange::TemporalInsert>(later.at(0).change).row;
  EXPECT_EQ(row.find("addedBy"), nullptr);
  // The identity was dropped here too, but it is not part of the hashed bytes, so the time alone
  // makes the difference. The same item added again later therefore gets a row hash of its own.
  EXPECT_NE(*row.find("hash"), *insert.row.find("hash"));
}

TEST(TemporalDiff, ComparesItemsByContentAndKeysByValue) {
  const Value a_admin = member(1, "admin");
  const Value a_reordered = Map{{"role", "admin"}, {"userId", Value(cbor::Bytes{1})}};
  EXPECT_TRUE(diff(Array{a_admin}, Array{a_reordered}).empty());
  // The key is the same but the role differs, so the old row is closed and a new one opened; there
  // is no update in place.
  EXPECT_EQ(kinds(diff(Array{a_admin}, Array{member(1, "member")})),
            (std::vector<std::string>{"archive h'01'", "insert h'01'"}));
  // Removals (old order) come before additions (new order).
  EXPECT_EQ(kinds(diff(Array{member(1, "a"), member(2, "a")}, Array{member(3, "a"), member(2, "a")})),
            (std::vector<std::string>{"archive h'01'", "insert h'03'"}));
  // Elements that are not maps, or lack the key, are no items.
  EXPECT_TRUE(diff(Array{5, Map{{"id", 1}}}, Array{"x", Map{{"id", 2}}}).empty());
  // An array turned into a map holds no items: everything is removed.
  EXPECT_EQ(kinds(diff(Array{member(1, "a")}, Map{{"userId", 1}})), (std::vector<std::string>{"archive h'01'"}));
}

TEST(TemporalDiff, RemovalRecordsTimeAndRemover) {
  auto changes = diff(Array{member(1, "a")}, Array{});
  ASSERT_EQ(changes.size(), 1u);
  const auto& archive = std::get<RenderChange::TemporalArchive>(changes[0].change);
  EXPECT_EQ(archive.table, "group_members");
  EXPECT_EQ(archive.doc_hash, kDoc);
  EXPECT_EQ(archive.key_field, "userId");
  EXPECT_EQ(archive.key_value, Value(cbor::Bytes{1}));
  EXPECT_EQ(archive.removed_at, 5000u);
  EXPECT_EQ(archive.removed_by, kBy);
  // Without an identity the removal is still recorded, only with no remover.
  auto anonymous = diff(Array{member(1, "a")}, Array{}, std::nullopt);
  EXPECT_FALSE(std::get<RenderChange::TemporalArchive>(anonymous.at(0).change).removed_by.has_value());
}

TEST(TemporalDiff, FieldsInOrderAndDeletion) {
  // The document holds slides before members, but changes follow the order of this list: three
  // member rows come first and the one slide row last, four in all.
  const std::vector<TemporalField> fields{kMembers, TemporalField{"slides", "deck_slides", "id"}};
  Document doc(Map{{"slides", Array{Map{{"id", 9}}}},
                   {"members", Array{member(1, "a"), member(2, "a"), member(3, "a")}}});
  auto added = temporal_changes(fields, kDoc, nullptr, &doc, 1, std::nullopt).value();
  EXPECT_EQ(kinds(added).size(), 4u);
  EXPECT_EQ(std::get<RenderChange::TemporalInsert>(added.back().change).table, "deck_slides");
  // A null new document stands for deletion, which archives the items in array order.
  auto removed = temporal_changes({kMembers}, kDoc, &doc, nullptr, 1, std::nullopt).value();
  EXPECT_EQ(kinds(removed), (std::vector<std::string>{"archive h'01'", "archive h'02'", "archive h'03'"}));
}

TEST(TemporalDiff, UnencodableItemFails) {
  // The string alone is 4 bytes over the limit of 16777216, so the item cannot be encoded, and the
  // whole diff fails rather than leaving that item out.
  Value bad = Array{Map{{"userId", 1}, {"big", Value(std::string(16'777'220, 'x'))}}};
  auto result = dispatch_temporal_diff(kMembers, kDoc, nullptr, &bad, 1, std::nullopt);
  ASSERT_FALSE(result.has_value());
  // rfind with position 0 tests for a prefix; the text after the bracket is left open.
  EXPECT_EQ(result.error().message().rfind(
                "invalid field shape: temporal item encode: encoded payload exceeds 16777216 bytes (", 0),
            0u)
      << result.error().message();
}

// ---- render_flat ----------------------------------------------------------------------

TEST(RenderFlat, DropsBookkeepingAndAppendsTimesAndLuid) {
  // The zeros make it plain where a value came from: the document's own createdAt, updatedAt and
  // luid are dropped and replaced, while hash and parent pass through. The entry with the integer
  // key 7 is dropped as well.
  Document doc(Map{{"_id", 1},        {"uid", Value(cbor::Bytes{1})}, {"root", 0}, {"title", "t"},
                   {"prev", 0},       {"time", 42},                   {"luid", 0}, {"_type", "note"},
                   {"signed", 0},     {"update", 0},                  {"createdAt", 0},
                   {"updatedAt", 0},  {Value(7), "seven"},            {"hash", 0}, {"parent", 0}});
  const cbor::Bytes luid{0x10};
  // createdAt is the document's time, 42, while updatedAt and luid come from the arguments.
  EXPECT_EQ(cbor::diagnostic(render_flat(doc, RenderKey::standard(), RenderKey::standard(), 99, luid)),
            R"({"uid": h'01', "title": "t", "hash": 0, "parent": 0, "createdAt": 42, )"
            R"("updatedAt": 99, "luid": h'10'})");
  // A negative time cannot serve as a creation time and becomes 0. A named key renames the column,
  // and an omitted one leaves it out.
  EXPECT_EQ(cbor::diagnostic(render_flat(Document(Map{{"time", -1}}), RenderKey::named("made"),
                                         RenderKey::omitted(), 99, luid)),
            R"({"made": 0, "luid": h'10'})");
}

}  // namespace
}  // namespace document_store

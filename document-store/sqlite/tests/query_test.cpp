// The WHERE clauses filters become, parameter for parameter.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "document-store/sqlite/internal/query.h"
#include "document-store/sqlite/tests/test_support.h"

namespace document_store::sqlite {
namespace {

using cbor::Value;

using sqlite::testing_support::hash_of;

// Spells out a 32-byte value whose bytes all equal fill as 64 lowercase digits, high nibble first:
// 0xab gives "abab...ab". The parent cases need this text form because a document field is
// compared with hex, while the hash column is compared with raw bytes from blob32.
std::string hex32(std::uint8_t fill) {
  static const char* digits = "0123456789abcdef";
  std::string one{digits[fill >> 4], digits[fill & 15]};
  std::string out;
  for (int i = 0; i < 32; ++i) out += one;
  return out;
}

SqlValue text(const char* s) { return std::string(s); }
SqlValue integer(std::int64_t n) { return n; }
// The parentheses matter: Blob(32, fill) is 32 copies of fill, whereas braces would make a
// two-byte blob, as Blob{1, 2} does in the luid case.
SqlValue blob32(std::uint8_t fill) { return Blob(32, fill); }

// One row of the table. sql is compared character for character, spacing included, and params must
// follow the order of the ? marks in it.
struct WhereCase {
  const char* name;
  Filter filter;
  std::string sql;
  std::vector<SqlValue> params;
};

// GoogleTest finds this by argument-dependent lookup, so a failing row is reported by its name
// instead of a byte dump.
void PrintTo(const WhereCase& c, std::ostream* os) { *os << c.name; }

class SqliteMasterWhere : public testing::TestWithParam<WhereCase> {};

TEST_P(SqliteMasterWhere, BuildsClauseAndParameters) {
  const WhereCase& c = GetParam();
  auto w = build_master_where(c.filter.predicates());
  // Must be fatal: the lines below dereference w, which holds no clause when the build failed.
  ASSERT_TRUE(w.has_value()) << w.error();
  EXPECT_EQ(w->sql, c.sql);
  EXPECT_EQ(w->params, c.params);
}

// The cast has to come before the shift, since shifting a plain int by 64 is undefined. With n = 5
// the low 64 bits are 5, which is the parameter the table expects.
cbor::i128 two_to_64_plus(int n) { return (static_cast<cbor::i128>(1) << 64) + n; }

// Paths for _type and parent appear literally, because SQLite uses an expression index only when
// the query repeats the indexed expression; other paths are bound ahead of their value. A
// predicate that cannot match becomes 0 and binds nothing, so 1.5, "t" and a text hash leave one
// parameter. In an IN list a float in first place turns the whole predicate into 0, but a later
// one binds NULL and keeps its ? mark. Row names become test names, so they must be unique and
// alphanumeric.
INSTANTIATE_TEST_SUITE_P(
    Table, SqliteMasterWhere,
    testing::Values(
        WhereCase{"Empty", Filter(), "", {}},
        WhereCase{"ByHash", Filter().by_hash(hash_of(1)), "hash = ?", {blob32(1)}},
        WhereCase{"ByParentUsesTheIndexExpression", Filter().by_parent(hash_of(2)),
                  "json_extract(doc, '$.parent.__buf') = ?", {text(hex32(2).c_str())}},
        WhereCase{"TypeAndParent",
                  Filter().eq("_type", Value("post")).by_parent(hash_of(0xab)),
                  "json_extract(doc, '$._type') = ? AND json_extract(doc, '$.parent.__buf') = ?",
                  {text("post"), text(hex32(0xab).c_str())}},
        WhereCase{"OtherFieldPathIsBound", Filter().eq("meta.title", Value("x")),
                  "json_extract(doc, ?) = ?", {text("$.meta.title"), text("x")}},
        WhereCase{"IntegerAndBool",
                  Filter().eq("n", Value(-1)).eq("big", Value(two_to_64_plus(5))).eq("ok", Value(true)),
                  "json_extract(doc, ?) = ? AND json_extract(doc, ?) = ? AND json_extract(doc, ?) = ?",
                  {text("$.n"), integer(-1), text("$.big"), integer(5), text("$.ok"), integer(1)}},
        WhereCase{"BytesOnDocumentFieldCompareHex",
                  Filter().eq("uid", Value::bytes(std::vector<std::uint8_t>{0x0a, 0xff})),
                  "json_extract(doc, ?) = ?", {text("$.uid.__buf"), text("0aff")}},
        WhereCase{"FloatMatchesNothingAndParametersStillLineUp",
                  Filter().eq("a", Value(1.5)).eq("_type", Value("t")).eq("hash", Value("text")),
                  "0 AND json_extract(doc, '$._type') = ? AND 0", {text("t")}},
        WhereCase{"LuidColumn", Filter().eq("luid", Value::bytes(std::vector<std::uint8_t>{1, 2})),
                  "luid = ?", {SqlValue(Blob{1, 2})}},
        WhereCase{"InTwoTypes",
                  Filter().with(FilterPredicate::in("_type", {Value("a"), Value("b")})),
                  "json_extract(doc, '$._type') IN (?,?)", {text("a"), text("b")}},
        WhereCase{"InEmptyList", Filter().with(FilterPredicate::in("_type", {})), "0", {}},
        WhereCase{"InFirstValueFloat",
                  Filter().with(FilterPredicate::in("_type", {Value(2.5), Value("a")})), "0", {}},
        WhereCase{"InMixedKinds",
                  Filter().with(FilterPredicate::in(
                      "tag", {Value("a"), Value(1.0), Value(false),
                              Value::bytes(std::vector<std::uint8_t>{0xbe, 0xef})})),
                  "json_extract(doc, ?) IN (?,?,?,?)",
                  {text("$.tag"), text("a"), SqlValue(Null{}), integer(0), text("beef")}},
        WhereCase{"InOnHashColumn",
                  Filter().with(FilterPredicate::in(
                      "hash", {Value::bytes(hash_of(3).span()), Value::bytes(hash_of(4).span())})),
                  "hash IN (?,?)", {blob32(3), blob32(4)}},
        WhereCase{"IsNullColumnsAndFields",
                  Filter()
                      .with(FilterPredicate::is_null("prev_edit"))
                      .with(FilterPredicate::is_null("title"))
                      .with(FilterPredicate::is_null("_type")),
                  "prev_edit IS NULL AND json_extract(doc, ?) IS NULL AND "
                  "json_extract(doc, '$._type') IS NULL",
                  {text("$.title")}},
        WhereCase{"HasKeyOnShareUsers", Filter().has_key("share.users", "ab12"),
                  "json_extract(doc, ?) IS NOT NULL", {text("$.share.users.ab12")}}),
    [](const testing::TestParamInfo<WhereCase>& i) { return std::string(i.param.name); });

// Refusal shows as a result without a value, for equality and null checks alike, even though such
// paths would otherwise be bound and not spliced into the SQL.
TEST(SqliteMasterWhereRefusals, PathsAndKeysOutsideTheSafeAlphabet) {
  // Besides quotes, spaces, brackets and hyphens, this covers empty segments: a leading, trailing
  // or doubled dot, and the empty path.
  for (const char* path : {"a'b", "a b", "a..b", "", "a.", ".a", "a[0]", "a\"b", "a-b", "a')=1 OR ('1"}) {
    auto w = build_master_where(Filter().eq(path, Value("x")).predicates());
    EXPECT_FALSE(w.has_value()) << "path " << path;
    auto n = build_master_where(Filter().with(FilterPredicate::is_null(path)).predicates());
    EXPECT_FALSE(n.has_value()) << "path " << path;
  }
  // Keys are held to lowercase hex, so "AB12" fails where the table's "ab12" passes. A dot is
  // refused too, as "ab.cd" would reach one level deeper in the JSON path.
  for (const char* key : {"AB12", "ab'", "", "xy", "ab.cd"}) {
    auto w = build_master_where(Filter().has_key("share.users", key).predicates());
    EXPECT_FALSE(w.has_value()) << "key " << key;
  }
  // Guards against a builder that refuses everything, which would satisfy both loops; it mixes a
  // dollar sign, both letter cases, an underscore, a digit and a dot.
  auto ok = build_master_where(Filter().eq("$a_B9.x", Value(1)).predicates());
  EXPECT_TRUE(ok.has_value());
}

}  // namespace
}  // namespace document_store::sqlite

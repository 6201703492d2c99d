// The store's error texts, nested as callers see them.
#include <gtest/gtest.h>

#include "document-store/store_error.h"

namespace document_store {
namespace {

// Each row holds an error already built by its factory or wrapped by the StoreError constructor,
// so a row checks both how the error is made and how it reads.
struct TextCase {
  // Becomes the last part of the generated test's name, so it must be unique among the rows and
  // free of spaces and punctuation.
  const char* name;
  StoreError error;
  const char* text;
};
// gtest finds this by argument-dependent lookup, so it has to stay in the namespace of TextCase.
// Failure output then shows the row's name instead of a dump of the struct's bytes.
void PrintTo(const TextCase& c, std::ostream* os) { *os << c.name; }

class StoreErrorText : public ::testing::TestWithParam<TextCase> {};

TEST_P(StoreErrorText, IsExact) { EXPECT_EQ(GetParam().error.message(), GetParam().text); }

// With all 32 bytes equal to 0xab, the expected hex text is simply "ab" 32 times, 64 digits.
Hash hash_of_ab() {
  std::array<std::uint8_t, 32> b{};
  b.fill(0xab);
  return Hash(b);
}

// Wrapped errors gain one prefix per layer: a DocumentError::cbor inside a StoreError reads
// "document: " then "cbor: " then the detail. Write-rule violations are joined with "; ", and one
// with an empty first part prints its reason alone, without a leading colon. With no violations
// the text falls back to a count of 0, while schema errors give just their count, here 3, whatever
// they contain. The Cbor row is one byte over the limit its text names.
INSTANTIATE_TEST_SUITE_P(
    Kinds, StoreErrorText,
    ::testing::Values(
        TextCase{"MissingField", StoreError::missing_field("uid"), "missing required field: uid"},
        TextCase{"InvalidFieldShape", StoreError::invalid_field_shape("parent must be 32 bytes"),
                 "invalid field shape: parent must be 32 bytes"},
        TextCase{"NotFound", StoreError::not_found(), "document not found"},
        TextCase{"EditDeleted", StoreError::edit_deleted(), "cannot edit a deleted document"},
        TextCase{"WriteRulesJoined",
                 StoreError::write_rule_validation({{"title", "not allowed"}, {"", "no create permission"}}),
                 "write-rule validation failed: title: not allowed; no create permission"},
        TextCase{"WriteRulesEmpty", StoreError::write_rule_validation({}),
                 "write-rule validation failed: 0 error(s)"},
        TextCase{"SchemaCountsOnly",
                 StoreError::schema_validation({{"a", "type", "must be a string"},
                                                {"b", "required", std::nullopt},
                                                {"root", "cbor_to_json", "x"}}),
                 "schema validation failed: 3 error(s)"},
        TextCase{"Signer", StoreError::signer("no key"), "signer error: no key"},
        TextCase{"Cbor", StoreError(CborError::oversized(16'777'217)),
                 "cbor: encoded payload exceeds 16777216 bytes (16777217 bytes)"},
        TextCase{"DocumentDecode", StoreError(DocumentError::cbor("decode: unexpected end of input")),
                 "document: cbor: decode: unexpected end of input"},
        TextCase{"DocumentNotAMap", StoreError(DocumentError::not_a_map()),
                 "document: document must be a CBOR map at the top level"},
        TextCase{"Operator", StoreError(OperatorError::push_non_array("tags")),
                 "operator: $push on non-array field 'tags'"},
        TextCase{"FilterInvalid", StoreError(FilterError::invalid("cannot resolve $ at root of path '$.a'")),
                 "filter: invalid filter: cannot resolve $ at root of path '$.a'"},
        TextCase{"FilterMismatch", StoreError(FilterError::mismatch("'a' does not match")),
                 "filter: filter mismatch: 'a' does not match"},
        TextCase{"PersistenceNotFound", StoreError(PersistenceError::not_found(hash_of_ab())),
                 "persistence: not found: abababababababababababababababababababababababababababababababab"},
        TextCase{"PersistenceBackend", StoreError(PersistenceError::backend("sqlite: busy")),
                 "persistence: backend: sqlite: busy"},
        TextCase{"TypeAlreadyRegistered", StoreError::type_already_registered("note"),
                 "type 'note' is already registered"},
        TextCase{"RenderHandler", StoreError::render_handler("table missing"), "render handler: table missing"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(StoreErrorData, WrappedErrorsStayReachable) {
  // Relies on the implicit conversion from PersistenceError, which is how a wrapped error can be
  // returned where a StoreError is expected.
  StoreError e = PersistenceError::backend("x");
  EXPECT_EQ(e.kind(), StoreError::Kind::Persistence);
  // ASSERT rather than EXPECT, because the next check dereferences the pointer.
  ASSERT_NE(e.persistence_error(), nullptr);
  EXPECT_EQ(*e.persistence_error(), PersistenceError::backend("x"));
  // The accessor of a kind the error does not hold gives null, so callers can probe by pointer.
  EXPECT_EQ(e.filter_error(), nullptr);

  StoreError v = StoreError::write_rule_validation({{"a", "b"}});
  ASSERT_NE(v.violations(), nullptr);
  // The extra parentheses keep the macro from splitting its arguments at the comma inside the
  // braces.
  EXPECT_EQ(v.violations()->front(), (WriteViolation{"a", "b"}));
}

TEST(OperatorErrorText, EachKindAndDebugForm) {
  EXPECT_EQ(OperatorError::inc_non_numeric("n").message(), "$inc on non-numeric field 'n'");
  EXPECT_EQ(OperatorError::add_to_set_non_array("t").message(), "$addToSet on non-array field 't'");
  EXPECT_EQ(OperatorError::invalid("update must be a CBOR map").message(),
            "invalid update shape: update must be a CBOR map");
  // The debug form is the kind's name with the detail quoted and escaped: the field a"b comes out
  // with a backslash before its inner quote.
  EXPECT_EQ(OperatorError::push_non_array("a\"b").debug(), "PushNonArray(\"a\\\"b\")");
  // A line break in the detail is printed as a backslash and an n, so the debug form stays on one
  // line.
  EXPECT_EQ(OperatorError::invalid("x\ny").debug(), "Invalid(\"x\\ny\")");
}

}  // namespace
}  // namespace document_store

// Type schemas: the generated JSON Schema, the issues a document gets from
// it, the type configuration, capabilities and the declared write map.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>
#include <vector>

#include "common/cbor.h"
#include "document-store/schema.h"
#include "document-store/schema_validator.h"

namespace document_store {
namespace {

using nlohmann::json;

// Drives a TypeSchema through what is derived from it: a JSON Schema, validation issues, temporal
// and membership settings, capabilities and a CBOR write map. note_schema() feeds the generation
// and validation tests, ruled_schema() the capability and write-rule tests, and small helpers
// build their fields and rules. Validation goes through register_schema() first; validate() then
// finds the schema by type name and returns the issues with a validity flag. Many results are
// compared as exact text, so key order and number format are part of what is checked.
FieldSchema field(FieldKind kind, bool required = false) {
  FieldSchema f;
  f.type = kind;
  f.required = required;
  return f;
}

// A type that uses every field kind and every generated keyword.
TypeSchema note_schema() {
  TypeSchema s;
  s.name = "note";
  s.meta.label = {{"en", "Note"}};

  auto title = field(FieldKind::String, true);
  title.maxLength = 300;
  title.minLength = 1;
  // The regex is ^\S once C++ has read the escape: the first character must not be white space. An
  // empty title therefore breaks this as well as minLength.
  title.pattern = "^\\S";
  s.fields["title"] = title;

  auto score = field(FieldKind::Number);
  // The bounds are doubles, so they print as 0.0 and 10.0 in the schema and in issue codes such as
  // "max:10.0".
  score.minimum = 0.0;
  score.maximum = 10.0;
  s.fields["score"] = score;

  s.fields["done"] = field(FieldKind::Boolean);
  // Uid and Hash fields both turn into {"binaryLength":32} with no "type" keyword, so a wrong kind
  // of value is reported as a length issue.
  s.fields["author"] = field(FieldKind::Uid, true);
  s.fields["ref"] = field(FieldKind::Hash);
  s.fields["at"] = field(FieldKind::Date);

  auto status = field(FieldKind::Enum);
  status.values = std::vector<std::string>{"open", "closed"};
  s.fields["status"] = status;

  auto tag = field(FieldKind::String);
  tag.maxLength = 20;
  auto tags = field(FieldKind::Array);
  // Items come in two forms. A boxed FieldSchema describes each element directly; a FieldMap, as
  // used for "items" below, makes each element an object with those named fields and its own
  // "required" list.
  tags.items = Boxed<FieldSchema>(tag);
  s.fields["tags"] = tags;

  auto items = field(FieldKind::Array);
  items.items = FieldMap{{"name", field(FieldKind::String, true)}, {"qty", field(FieldKind::Number)}};
  s.fields["items"] = items;

  // Without a property map the schema says just "type":"object" and accepts what is inside.
  // "settings" has one, so its "color" is checked while other keys still pass.
  s.fields["meta"] = field(FieldKind::Object);
  auto settings = field(FieldKind::Object);
  settings.properties = FieldMap{{"color", field(FieldKind::String)}};
  s.fields["settings"] = settings;
  s.fields["list"] = field(FieldKind::Array);
  return s;
}

TEST(TypeSchemaRewrite, GeneratesTheJsonSchemaOfEveryFieldKind) {
  auto generated = to_json_schema(note_schema());
  ASSERT_TRUE(generated) << generated.error();
  // Names come out sorted and not in the order they were declared: "required" lists author before
  // title, though title was set first. Optional fields are absent from that list, and "required"
  // is left out of an object that has no required field, such as "settings".
  EXPECT_EQ(generated->dump(),
            R"({"additionalProperties":true,"properties":{)"
            R"("at":{"type":"number"},)"
            R"("author":{"binaryLength":32},)"
            R"("done":{"type":"boolean"},)"
            R"("items":{"items":{"additionalProperties":true,"properties":{"name":{"type":"string"},)"
            R"("qty":{"type":"number"}},"required":["name"],"type":"object"},"type":"array"},)"
            R"("list":{"type":"array"},)"
            R"("meta":{"type":"object"},)"
            R"("ref":{"binaryLength":32},)"
            R"("score":{"maximum":10.0,"minimum":0.0,"type":"number"},)"
            R"("settings":{"additionalProperties":true,"properties":{"color":{"type":"string"}},"type":"object"},)"
            R"("status":{"enum":["open","closed"],"type":"string"},)"
            R"("tags":{"items":{"maxLength":20,"type":"string"},"type":"array"},)"
            R"("title":{"maxLength":300,"minLength":1,"pattern":"^\\S","type":"string"}},)"
            R"("required":["author","title"],"type":"object"})");
}

TEST(TypeSchemaRewrite, EmptyTypeAndOddBounds) {
  TypeSchema empty;
  empty.name = "empty";
  EXPECT_EQ(to_json_schema(empty)->dump(), R"({"additionalProperties":true,"properties":{},"type":"object"})");

  TypeSchema s;
  auto n = field(FieldKind::Number);
  // JSON has no infinity, so dump() writes null. Generation still succeeds here; a bound like this
  // is refused when the schema is registered, as the "inf" case further down shows.
  n.maximum = std::numeric_limits<double>::infinity();
  n.minimum = -2.0;
  s.fields["n"] = n;
  auto o = field(FieldKind::Object);
  // An empty map is not the same as no map: this field still gets "additionalProperties" and an
  // empty "properties", which the plain object field in note_schema() does not.
  o.properties = FieldMap{};
  s.fields["o"] = o;
  EXPECT_EQ(to_json_schema(s)->dump(),
            R"({"additionalProperties":true,"properties":{"n":{"maximum":null,"minimum":-2.0,"type":"number"},)"
            R"("o":{"additionalProperties":true,"properties":{},"type":"object"}},"type":"object"})");
}

// ---- Issues -------------------------------------------------------------------

std::string issues_text(const std::vector<SchemaIssue>& issues) {
  std::string out;
  for (const auto& i : issues) {
    // Testing for empty text is enough to place separators, since each entry adds at least a
    // space. Two missing fields give "author required | title required". The message of an issue
    // is left out.
    if (!out.empty()) out += " | ";
    out += i.path + " " + i.code;
  }
  return out;
}

struct IssueCase {
  std::string name;
  std::string instance;  // JSON
  std::string issues;    // "path code | path code ..."
  bool fill_required = true;  // add a valid title and author where missing
};

// All cases share one validator, which is registered once for the suite and must not be changed by
// a case. It is static because gtest creates a new fixture object for each test.
class NoteIssues : public ::testing::TestWithParam<IssueCase> {
 protected:
  // Runs before the first case of the suite. The object made here is owned by the suite and freed
  // in TearDownTestSuite.
  static void SetUpTestSuite() {
    validator_ = new SchemaValidator;
    ASSERT_TRUE(validator_->register_schema(note_schema()));
  }
  static void TearDownTestSuite() { delete validator_; }
  static SchemaValidator* validator_;
};
SchemaValidator* NoteIssues::validator_ = nullptr;

// 64 hex digits, two for each byte, decode to the 32 bytes that Uid and Hash fields demand.
const std::string kUid32 = std::string(64, 'a');

TEST_P(NoteIssues, MapsEveryFailureToPathAndCode) {
  json instance = json::parse(GetParam().instance);
  // Filling in the required fields lets a case name just the issue it is about. The object check
  // comes first because indexing a JSON array with a text key throws, and "NotAnObject" passes an
  // array.
  if (instance.is_object() && GetParam().fill_required) {
    if (!instance.contains("title")) instance["title"] = "T";
    // The double braces make an object with one member, {"__buf": "aa..."}, which is the binary
    // form.
    if (!instance.contains("author")) instance["author"] = {{"__buf", kUid32}};
  }
  auto [issues, valid] = validator_->validate("note", instance);
  EXPECT_EQ(issues_text(issues), GetParam().issues);
  // Ties the flag to the list, so a document can never be invalid without an issue or valid with
  // one.
  EXPECT_EQ(valid, issues.empty());
}

// 300 code points but 600 bytes. At exactly the limit it must pass, which fails if length is
// counted in bytes; one more ä makes 301 and must be reported.
const std::string kLong300 = [] {
  std::string s;
  for (int i = 0; i < 300; ++i) s += "\xC3\xA4";  // ä: 2 bytes, one code point
  return s;
}();

// Checking goes on after a first failure: an empty title yields both minLength and pattern, and a
// number for "status" yields both type and enum. Paths use dots and zero-based indexes, as in
// "items.0.name", with "root" for the document itself, and a missing field is reported under its
// own path. The short uid has 62 hex digits, which is 31 bytes. A second member beside "__buf"
// means the object no longer counts as binary.
INSTANTIATE_TEST_SUITE_P(
    SchemaValidator, NoteIssues,
    ::testing::Values(
        IssueCase{"Valid", R"({"score": 10.0, "at": 1.5, "status": "open", "tags": ["x"], "meta": {"a": 1}})", ""},
        IssueCase{"ReservedKeysNeverFail", R"({"_type": 5, "uid": "x", "write": [], "hash": null})", ""},
        IssueCase{"MissingRequired", R"({"x": 1})", "author required | title required", false},
        IssueCase{"NotAnObject", R"([1])", "root type:object"},
        IssueCase{"MaxLengthInCodePoints", R"({"title": ")" + kLong300 + R"(ä"})", "title maxLength:300"},
        IssueCase{"ExactlyMaxLength", R"({"title": ")" + kLong300 + R"("})", ""},
        IssueCase{"MinLength", R"({"title": ""})", "title minLength:1 | title pattern"},
        IssueCase{"Pattern", R"({"title": " x"})", "title pattern"},
        IssueCase{"AboveMaximum", R"({"score": 10.5})", "score max:10.0"},
        IssueCase{"BelowMinimum", R"({"score": -1})", "score min:0.0"},
        IssueCase{"WrongType", R"({"done": "yes", "score": "1"})", "done type:boolean | score type:number"},
        IssueCase{"UidTooShort", R"({"author": {"__buf": ")" + std::string(62, 'a') + R"("}})",
                  "author binaryLength:32"},
        IssueCase{"UidAsText", R"({"author": "me"})", "author binaryLength:32"},
        IssueCase{"HashWithSecondMember", R"({"ref": {"__buf": ")" + kUid32 + R"(", "x": 1}})",
                  "ref binaryLength:32"},
        IssueCase{"EnumValue", R"({"status": "c"})", "status enum:open,closed"},
        IssueCase{"EnumWrongType", R"({"status": 5})", "status type:string | status enum:open,closed"},
        IssueCase{"NestedRequired", R"({"items": [{"qty": 1}, {"name": "a"}]})", "items.0.name required"},
        IssueCase{"NestedItem", R"({"items": [{"name": 1}], "tags": ["ok", ")" + std::string(21, 'x') + R"("]})",
                  "items.0.name type:string | tags.1 maxLength:20"},
        IssueCase{"NestedProperty", R"({"settings": {"color": 1, "other": 2}})", "settings.color type:string"},
        IssueCase{"ObjectWithoutProperties", R"({"meta": []})", "meta type:object"}),
    [](const auto& info) { return info.param.name; });

TEST(SchemaValidator, BinaryLengthIssueCarriesTheMessage) {
  SchemaValidator v;
  ASSERT_TRUE(v.register_schema(note_schema()));
  auto [issues, valid] = v.validate("note", json::parse(R"({"title": "t", "author": {"__buf": "00"}})"));
  ASSERT_EQ(issues.size(), 1u);
  // "00" is a single byte. Comparing the whole SchemaIssue covers the message, which issues_text()
  // leaves out of the table cases.
  EXPECT_EQ(issues[0], (SchemaIssue{"author", "binaryLength:32", "must be a Buffer of 32 bytes"}));
  EXPECT_FALSE(valid);
}

TEST(SchemaValidator, UnknownTypesAndEmptyTypesPass) {
  SchemaValidator v;
  // validate() accepts what it has no schema for, so a caller that must tell "valid" from "unknown
  // type" has to ask has().
  EXPECT_FALSE(v.has("note"));
  auto [issues, valid] = v.validate("note", json::parse("[]"));
  EXPECT_TRUE(issues.empty());
  EXPECT_TRUE(valid);

  TypeSchema empty;
  empty.name = "empty";
  ASSERT_TRUE(v.register_schema(empty));
  EXPECT_TRUE(v.has("empty"));
  EXPECT_TRUE(v.validate("empty", json::parse(R"({"anything": [1, {"__buf": "0"}]})")).second);
  // A type without fields still demands an object, so a bare number fails where the unknown type
  // above let an array through.
  EXPECT_FALSE(v.validate("empty", json::parse("3")).second);
}

TEST(SchemaValidator, LaterRegistrationReplacesTheEntry) {
  SchemaValidator v;
  TypeSchema s;
  s.name = "t";
  ASSERT_TRUE(v.register_schema(s));
  s.fields["x"] = field(FieldKind::Boolean, true);
  ASSERT_TRUE(v.register_schema(s));
  // The first version would accept {}, so this issue can come only from the second registration.
  EXPECT_EQ(issues_text(v.validate("t", json::object()).first), "x required");
}

struct RefusedSchema {
  std::string name;
  TypeSchema schema;
  std::string error;
};

class RefusedSchemas : public ::testing::TestWithParam<RefusedSchema> {};

// A refusal has to show in three places: the returned error, the log with the quoted type name,
// and has(), which must stay false.
TEST_P(RefusedSchemas, AreNotStoredAndAreLoggedWithTheTypeName) {
  SchemaValidator v;
  ::testing::internal::CaptureStderr();
  auto result = v.register_schema(GetParam().schema);
  // Capture ends before the first ASSERT. An early return with capture still on would swallow
  // later output, and gtest allows just one stderr capture at a time.
  const std::string log = ::testing::internal::GetCapturedStderr();
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), GetParam().error);
  EXPECT_NE(log.find("[schema]"), std::string::npos) << log;
  EXPECT_NE(log.find("'" + GetParam().schema.name + "'"), std::string::npos) << log;
  EXPECT_FALSE(v.has(GetParam().schema.name));
  // A refused type behaves like an unknown one, so even the number 1 passes.
  EXPECT_TRUE(v.validate(GetParam().schema.name, json::parse("1")).second);
}

// One string serves as case name and type name, which is how the test can look for the type in the
// log.
RefusedSchema refused(std::string name, std::string field_name, FieldSchema f, std::string error) {
  TypeSchema s;
  // Copied and not moved, since name is used again for the returned case.
  s.name = name;
  s.fields[field_name] = std::move(f);
  return {std::move(name), std::move(s), std::move(error)};
}

INSTANTIATE_TEST_SUITE_P(
    SchemaValidator, RefusedSchemas,
    ::testing::Values(
        [] {
          auto f = field(FieldKind::String);
          // The regex is (a)\1, where \1 refers back to the group.
          f.pattern = "(a)\\1";
          return refused("backref", "p", f,
                         "failed to compile schema for 'backref': back-references are not supported "
                         "(at #/properties/p/pattern)");
        }(),
        [] {
          auto f = field(FieldKind::String);
          f.pattern = "[a";
          return refused("unclosed", "p", f,
                         "failed to compile schema for 'unclosed': unterminated character class "
                         "(at #/properties/p/pattern)");
        }(),
        [] {
          auto f = field(FieldKind::Number);
          // to_json_schema() lets this bound through, as the odd-bounds test shows, so the refusal
          // comes at the compile step. Its message points at the keyword with a path, while the
          // enum case below, refused for lacking values, has neither that path nor the compile
          // prefix.
          f.maximum = std::numeric_limits<double>::infinity();
          return refused("inf", "n", f,
                         "failed to compile schema for 'inf': \"maximum\" must be a number "
                         "(at #/properties/n/maximum)");
        }(),
        refused("enum", "e", field(FieldKind::Enum), "enum field declared without `values` — invalid schema")),
    [](const auto& info) { return info.param.name; });

// ---- Type configuration ----------------------------------------------------------

FieldSchema member_list(std::optional<std::vector<std::string>> roles) {
  auto f = field(FieldKind::Array);
  // Passing nullopt and passing an empty list are different requests: the first gives the default
  // roles owner, admin and member, the second gives no roles.
  f.members = MemberSpec{"uid", "role", std::move(roles)};
  return f;
}

TEST(TypeConfig, EmptySchemaHasNothing) {
  TypeSchema s;
  s.name = "t";
  const auto config = extract_type_config(s, RenderKey::standard(), RenderKey::standard());
  EXPECT_TRUE(config.temporals.empty());
  EXPECT_FALSE(config.membership);
  const auto caps = extract_capabilities(s);
  EXPECT_TRUE(caps.fields.empty());
  EXPECT_TRUE(caps.actions.empty());
}

TEST(TypeConfig, TemporalsAreTopLevelFieldsInNameOrder) {
  TypeSchema s;
  auto b = field(FieldKind::Array);
  b.temporal = TemporalSpec{"b_rows", "id"};
  // A temporal on the element schema must not surface, since just the fields of the type itself
  // are read; "ignored" is therefore absent from the result.
  auto inner = field(FieldKind::String);
  inner.temporal = TemporalSpec{"ignored", "k"};
  b.items = Boxed<FieldSchema>(inner);
  auto a = field(FieldKind::Array);
  a.temporal = TemporalSpec{"a_rows", "key"};
  // Stored b before a on purpose: the expected list starts with a.
  s.fields["b"] = b;
  s.fields["a"] = a;
  const auto config = extract_type_config(s, RenderKey::named("made"), RenderKey::omitted());
  EXPECT_EQ(config.temporals, (std::vector<TemporalField>{{"a", "a_rows", "key"}, {"b", "b_rows", "id"}}));
  EXPECT_EQ(config.created_key, RenderKey::named("made"));
  EXPECT_EQ(config.updated_key, RenderKey::omitted());
}

TEST(TypeConfig, MembershipFromTheFirstArrayFieldDeclaringMembers) {
  TypeSchema s;
  // Declares members and sorts first by name, but is not an array, so it must be passed over in
  // favour of "b_people".
  auto on_object = field(FieldKind::Object);
  on_object.members = MemberSpec{"id", std::nullopt, std::nullopt};
  s.fields["a_object"] = on_object;
  s.fields["b_people"] = member_list(std::nullopt);
  s.fields["c_people"] = member_list(std::vector<std::string>{"x"});
  EXPECT_EQ(extract_membership(s),
            (MemberDecl{"b_people", "uid", {"owner", "admin", "member"}, std::string("role")}));

  s.fields.erase("b_people");
  EXPECT_EQ(extract_membership(s), (MemberDecl{"c_people", "uid", {"x"}, std::string("role")}));
  s.fields["c_people"] = member_list(std::vector<std::string>{});
  EXPECT_EQ(extract_membership(s)->roles, std::vector<std::string>{});
  s.fields.erase("c_people");
  // "a_object" is still present here with its members, and still yields no membership.
  EXPECT_FALSE(extract_membership(s));
}

// ---- Capabilities --------------------------------------------------------------

PermSpec perm(Permission p, std::optional<LanguageMap> label = std::nullopt) {
  // The category is left unset, so a caller that needs one assigns it afterwards, as the delete
  // rule in ruled_schema() does.
  PermSpec spec;
  spec.permission = std::move(p);
  spec.label = std::move(label);
  return spec;
}

FieldSpec rule(Permission allow) {
  FieldSpec spec;
  spec.allow = std::move(allow);
  return spec;
}

// A workspace-like type: delete rule, two child types, field rules with parts.
TypeSchema ruled_schema() {
  TypeSchema s;
  s.name = "space";
  s.delete_rule = perm(Permission::role("owner"), LanguageMap{{"en", "Delete"}, {"fi", "Poista"}});
  s.delete_rule->category = ActionCategory::Danger;
  // Children and their field rules are added out of name order, comment before card and reactions
  // before body, so that the tests can see the output sorted.
  ChildSpec comment;
  comment.field_rules["reactions"] = rule(Permission::anyone());
  comment.field_rules["body"] = rule(Permission::field("uid"));
  s.children["comment"] = comment;
  ChildSpec card;
  card.create_rule = perm(Permission::require("post"));
  card.delete_rule = perm(Permission::any_of({Permission::field("uid"), Permission::parent_field("uid")}));
  s.children["card"] = card;

  auto members = rule(Permission::no_one());
  members.add = perm(Permission::role("admin"));
  members.remove = perm(Permission::role("admin"));
  // '^' (0x5E) sorts before 'f' (0x66) in the std::map, so "^locked" precedes "frozen" in the
  // written map although it is listed second.
  members.unless = std::map<std::string, cbor::Value>{{"frozen", cbor::Value(true)}, {"^locked", cbor::Value(1)}};
  s.field_rules["members"] = members;
  auto created = rule(Permission::no_one());
  created.immutable = true;
  s.field_rules["createdBy"] = created;
  // '*' (0x2A) sorts before the letters, which puts this rule ahead of "createdBy" in both
  // outputs.
  s.field_rules["*"] = rule(Permission::key(cbor::Bytes{0xab, 0xcd}));
  return s;
}

// The order is the type's own delete, then each child by name with create, delete and its field
// rules, then the type's field rules, each followed by its add and remove. The positions 0 and 8
// used below depend on this order.
TEST(Capabilities, ActionsInDeclaredOrderWithDefaultLabels) {
  auto s = ruled_schema();
  auto title = field(FieldKind::String);
  title.label = LanguageMap{{"en", "Title"}};
  title.placeholder = LanguageMap{{"en", "Name it"}};
  s.fields["title"] = title;
  s.share = ShareSpec{std::nullopt, true, ShareRef::Parent, License::CcBy};

  const auto caps = extract_capabilities(s);
  EXPECT_EQ(caps.name, "space");
  ASSERT_TRUE(caps.share);
  EXPECT_TRUE(caps.share->is_private);
  // Just the declared field counts; rules for "members" or "createdBy" produce actions but no
  // field entries.
  ASSERT_EQ(caps.fields.size(), 1u);
  EXPECT_EQ(caps.fields.at("title").placeholder, (LanguageMap{{"en", "Name it"}}));

  std::vector<std::string> keys;
  for (const auto& a : caps.actions) keys.push_back(a.key);
  EXPECT_EQ(keys, (std::vector<std::string>{"$delete", "$child.card.$create", "$child.card.$delete",
                                            "$child.comment.body", "$child.comment.reactions", "*",
                                            "createdBy", "members", "members.add", "members.remove"}));
  EXPECT_EQ(caps.actions[0].label, (LanguageMap{{"en", "Delete"}, {"fi", "Poista"}}));
  EXPECT_EQ(caps.actions[0].category, ActionCategory::Danger);
  // Position 8 is "members.add", which has no label of its own, so its key is used as the English
  // text. An unset category gets no such default.
  EXPECT_EQ(caps.actions[8].label, (LanguageMap{{"en", "members.add"}}));
  EXPECT_FALSE(caps.actions[8].category);
}

// ---- Declared write rules -------------------------------------------------------

TEST(WriteRulesFromSchema, ConvertsEveryDeclaredRuleInOrder) {
  // A rule with nothing but allow is written as the bare permission, such as "uid" for the comment
  // body. A further part forces the map form, so "createdBy" becomes {"allow": "none",
  // "immutable": true}. An any_of becomes an array, with "^" marking the parent's field.
  const auto write = extract_write_rules(ruled_schema());
  EXPECT_EQ(common::cbor::diagnostic(write),
            R"({"$delete": {"role": "owner"}, "$child": {"card": {"$create": {"require": "post"}, )"
            R"("$delete": ["uid", "^uid"]}, "comment": {"body": "uid", "reactions": "any"}}, )"
            R"("*": h'abcd', "createdBy": {"allow": "none", "immutable": true}, )"
            R"("members": {"allow": "none", "unless": {"^locked": 1, "frozen": true}, )"
            R"("add": {"role": "admin"}, "remove": {"role": "admin"}}})");

  // Parsing the produced map gives the declared rules back.
  const WriteRules rules(write.as_map());
  auto members = rules.field_rule("members");
  ASSERT_TRUE(members);
  EXPECT_EQ(members->allow, Permission::no_one());
  EXPECT_EQ(members->add->permission, Permission::role("admin"));
  // The add part was written as a bare role map without an "allow" wrapper, and parses back with
  // no condition of its own; the rule's "unless" stays on the rule.
  EXPECT_FALSE(members->add->unless);
  EXPECT_TRUE(members->unless->is_map());
  EXPECT_TRUE(rules.field_rule("createdBy")->immutable);
  EXPECT_EQ(rules.child_rules("card")->delete_perm(),
            Permission::any_of({Permission::field("uid"), Permission::parent_field("uid")}));
}

TEST(WriteRulesFromSchema, EmptyAndChildOnlyTypes) {
  TypeSchema s;
  EXPECT_EQ(common::cbor::diagnostic(extract_write_rules(s)), "{}");
  // A child with no rules keeps its entry as an empty map, whereas a type with no children gets no
  // "$child" key at all.
  s.children["c"] = ChildSpec{};
  EXPECT_EQ(common::cbor::diagnostic(extract_write_rules(s)), R"({"$child": {"c": {}}})");
}

}  // namespace
}  // namespace document_store

// The schema methods over a store with two registered types: their views
// against hand-written CBOR (in diagnostic notation, so key order shows),
// the argument errors, and the listings.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "app-base/schema_endpoints.h"
#include "app-base/tests/rpc_client.h"
#include "document-store/store.h"
#include "document-store/testing/memory_persistence.h"

namespace app_base {
namespace {

namespace cb = common::cbor;
namespace ds = document_store;
using cb::Array;
using cb::Map;
using cb::Value;
using testing::Client;
using testing::field;

// Sets the type and the required flag and leaves the other settings at their defaults, so a view
// of such a field shows which keys are written without being asked for.
ds::FieldSchema field_of(ds::FieldKind kind, bool required = false) {
  ds::FieldSchema f;
  f.type = kind;
  f.required = required;
  return f;
}

// A rule with nothing but its permission; the write map prints such a rule as the bare permission,
// for example "any", not as an object.
ds::FieldSpec rule(ds::Permission allow) {
  ds::FieldSpec r;
  r.allow = std::move(allow);
  return r;
}

ds::PermSpec perm(ds::Permission permission) {
  ds::PermSpec p;
  p.permission = std::move(permission);
  return p;
}

// Every setting the views show, and a few they leave out.
ds::TypeSchema card_schema() {
  ds::TypeSchema s;
  s.name = "card";
  // The label is given with "fi" before "en", while the expected views print "en" first, so the
  // test would notice a view that kept the order written here.
  s.meta = {{{"fi", "Kortti"}, {"en", "Card"}},
            ds::LanguageMap{{"en", "A task card"}, {"fi", "Tehtavakortti"}},
            "card"};

  auto due = field_of(ds::FieldKind::Date);
  due.label = ds::LanguageMap{{"en", "Due"}};
  // Appears in the capabilities view as the table "card_due" with the key "due"; schema.get leaves
  // it out.
  due.temporal = ds::TemporalSpec{"card_due", "due"};
  s.fields.emplace("due", due);
  auto dims = field_of(ds::FieldKind::Object);
  dims.properties = ds::FieldMap{{"size", field_of(ds::FieldKind::Number)}};
  s.fields.emplace("dims", dims);
  auto note = field_of(ds::FieldKind::String);
  note.label = ds::LanguageMap{{"en", "Note"}};
  auto notes = field_of(ds::FieldKind::Array);
  // An array's items can be one boxed schema, as here, and schema.get then prints that schema
  // itself with its label. The tags below use the other form, a map of named fields.
  notes.items = ds::Boxed<ds::FieldSchema>(note);
  s.fields.emplace("notes", notes);
  auto owner = field_of(ds::FieldKind::Hash);
  owner.description = ds::LanguageMap{{"en", "Who owns it"}};
  owner.refDoc = "profile";
  // Left out of the views: schema.get prints refDoc for this field but not refDisplay.
  owner.refDisplay = "name";
  s.fields.emplace("owner", owner);
  // The two views split this field's settings: schema.get prints the values, and the capabilities
  // view prints the placeholder.
  auto status = field_of(ds::FieldKind::Enum, true);
  status.values = std::vector<std::string>{"open", "done"};
  status.placeholder = ds::LanguageMap{{"en", "Pick one"}};
  s.fields.emplace("status", status);
  auto tags = field_of(ds::FieldKind::Array);
  // A field map as items is printed as an item of type "object" with "properties". That wrapper
  // has no "required" key of its own, though the fields inside it do.
  tags.items =
      ds::FieldMap{{"name", field_of(ds::FieldKind::String, true)}, {"color", field_of(ds::FieldKind::String)}};
  s.fields.emplace("tags", tags);
  auto title = field_of(ds::FieldKind::String, true);
  title.label = ds::LanguageMap{{"fi", "Otsikko"}, {"en", "Title"}};
  // Neither view prints the maximum length. The icon set next is printed by the capabilities view
  // and not by schema.get.
  title.maxLength = 80;
  title.icon = "text";
  s.fields.emplace("title", title);

  // One rule feeds two answers: the label, confirm text, icon and category go into the "$delete"
  // action, while the role goes into the write map as {"role": "admin"}.
  ds::PermSpec del = perm(ds::Permission::role("admin"));
  del.label = ds::LanguageMap{{"en", "Delete"}, {"fi", "Poista"}};
  del.confirm = ds::LanguageMap{{"en", "Delete card?"}, {"fi", "Poistetaanko?"}};
  del.icon = "trash";
  del.category = ds::ActionCategory::Danger;
  s.delete_rule = del;

  // A child type adds one action for its create rule and one for each field rule, keyed
  // "$child.comment.$create" and "$child.comment.text". Neither has a label, so the view uses the
  // key as the English label.
  ds::ChildSpec comment;
  comment.create_rule = perm(ds::Permission::anyone());
  comment.field_rules.emplace("text", rule(ds::Permission::field("uid")));
  s.children.emplace("comment", comment);

  // Two one-byte keys, which the write map prints as byte strings: [h'a1', h'b0'].
  ds::FieldSpec tag_rule = rule(ds::Permission::key_list({{0xa1}, {0xb0}}));
  ds::PermSpec add = perm(ds::Permission::anyone());
  add.label = ds::LanguageMap{{"en", "Add tag"}};
  tag_rule.add = add;
  // A field of the parent is written with a caret, so this becomes "^owner", whereas the plain
  // field permission on the comment's text becomes "uid".
  tag_rule.remove = perm(ds::Permission::parent_field("owner"));
  s.field_rules.emplace("tags", tag_rule);
  // This rule has a description but no label, so its action is labelled with the key "title"; the
  // label "Title" of the field with the same name is not borrowed. The immutable flag and the
  // unless condition go to the write map alone.
  ds::FieldSpec title_rule = rule(ds::Permission::anyone());
  title_rule.description = ds::LanguageMap{{"en", "Rename"}};
  title_rule.immutable = true;
  title_rule.unless = std::map<std::string, cb::Value>{{"status", Value("open")}};
  title_rule.category = ds::ActionCategory::Content;
  s.field_rules.emplace("title", title_rule);

  // The false marks the share as not private, so the view prints a "public" object holding the
  // license, then the reference and the description. The private share of the secret type prints
  // {"private": true} and nothing else.
  s.share = ds::ShareSpec{ds::LanguageMap{{"en", "Shared with the board"}}, false, ds::ShareRef::Parent,
                          ds::License::CcBy};
  return s;
}

// The least a type can declare: a label, one plain field anyone may write,
// and privacy.
ds::TypeSchema secret_schema() {
  // With no description or icon set, this type shows that the views omit absent keys instead of
  // printing them empty.
  ds::TypeSchema s;
  s.name = "secret";
  s.meta.label = {{"fi", "Salaisuus"}, {"en", "Secret"}};
  s.fields.emplace("body", field_of(ds::FieldKind::String));
  s.field_rules.emplace("body", rule(ds::Permission::anyone()));
  ds::ShareSpec share;
  share.is_private = true;
  s.share = share;
  return s;
}

// The card's complete meta object, closing brace included, shared by the expected schema,
// capabilities and list answers. Each of them still has to close its own outer object.
constexpr char kCardMeta[] =
    R"({"label": {"en": "Card", "fi": "Kortti"}, "description": {"en": "A task card", "fi": "Tehtavakortti"}, )"
    R"("icon": "card"})";

class SchemaEndpointsTest : public ::testing::Test {
 protected:
  // Both types go through the store's own registration, and a refused schema stops the test with
  // the store's message. The methods are registered on the server after the store is filled.
  void SetUp() override {
    services->store = std::make_shared<ds::DocumentStore>(std::make_shared<ds::fakes::MemoryPersistence>());
    for (auto schema : {card_schema(), secret_schema()}) {
      auto registered = services->store->register_type_schema(schema, ds::RenderKey::standard(),
                                                              ds::RenderKey::standard());
      ASSERT_TRUE(registered) << registered.error().message();
    }
    schema_endpoints::register_on(*server, services);
  }

  // The answer's data in diagnostic notation, or the error as "code text".
  std::string answer(std::string_view op, Value args) {
    Client::Answer a = client.call(op, std::move(args));
    const Value* data = field(a.frame, "data");
    // A frame without data becomes a readable text that matches no expected answer, so the test
    // fails showing the frame instead of following a null pointer.
    if (data == nullptr) return "no data: " + cb::diagnostic(a.frame);
    // An error frame also carries "data", with the code and message inside it, so the "err" key is
    // what tells the two apart. Code 404 and its message become "404 Unknown document type: nope".
    if (field(a.frame, "err")) {
      return std::to_string(static_cast<long long>(field(*data, "code")->as_integer())) + " " +
             field(*data, "msg")->as_text();
    }
    return cb::diagnostic(*data);
  }

  // The order matters: the client is built from the server, so the server must be declared, and
  // thus initialised, before it.
  std::shared_ptr<Services> services = std::make_shared<Services>();
  std::shared_ptr<sdk::Server> server = sdk::Server::create();
  Client client{server};
};

TEST_F(SchemaEndpointsTest, RegistersItsMethodsInOrder) {
  EXPECT_EQ(server->method_names(), (std::vector<std::string>{"schema.list", "schema.get", "schema.capabilities",
                                                              "schema.writeRules", "schema.allCapabilities"}));
}

TEST_F(SchemaEndpointsTest, SchemaViewOfBothTypes) {
  // Fields come out sorted by name, "dims" before "due", although card_schema() adds "due" first.
  // The "required" key is written even when false, while the other settings appear when they are
  // set.
  EXPECT_EQ(answer("schema.get", Array{"card"}),
            std::string(R"({"type": "card", "meta": )") + kCardMeta +
                R"(, "fields": {)"
                R"("dims": {"type": "object", "required": false, )"
                R"("properties": {"size": {"type": "number", "required": false}}}, )"
                R"("due": {"type": "date", "required": false, "label": {"en": "Due"}}, )"
                R"("notes": {"type": "array", "required": false, )"
                R"("items": {"type": "string", "required": false, "label": {"en": "Note"}}}, )"
                R"("owner": {"type": "hash", "required": false, "description": {"en": "Who owns it"}, )"
                R"("refDoc": "profile"}, )"
                R"("status": {"type": "enum", "required": true, "values": ["open", "done"]}, )"
                R"("tags": {"type": "array", "required": false, "items": {"type": "object", "properties": {)"
                R"("color": {"type": "string", "required": false}, "name": {"type": "string", "required": true}}}}, )"
                R"("title": {"type": "string", "required": true, "label": {"en": "Title", "fi": "Otsikko"}}}})");
  EXPECT_EQ(answer("schema.get", Array{"secret"}),
            R"({"type": "secret", "meta": {"label": {"en": "Secret", "fi": "Salaisuus"}}, )"
            R"("fields": {"body": {"type": "string", "required": false}}})");
}

TEST_F(SchemaEndpointsTest, CapabilitiesViewOfBothTypes) {
  // A field with nothing to show still gets an entry, as in "dims": {}. Actions come as "$delete",
  // then the child's, then the field rules by name, each followed by its add and remove actions,
  // as in "tags", "tags.add", "tags.remove".
  const std::string card =
      std::string(R"({"type": "card", "meta": )") + kCardMeta +
      R"(, "fields": {)"
      R"("dims": {}, "due": {"label": {"en": "Due"}, "temporal": {"table": "card_due", "key": "due"}}, "notes": {}, )"
      R"("owner": {"description": {"en": "Who owns it"}}, "status": {"placeholder": {"en": "Pick one"}}, "tags": {}, )"
      R"("title": {"label": {"en": "Title", "fi": "Otsikko"}, "icon": "text"}}, )"
      R"("actions": [)"
      R"({"key": "$delete", "label": {"en": "Delete", "fi": "Poista"}, "icon": "trash", "category": "danger", )"
      R"("confirm": {"en": "Delete card?", "fi": "Poistetaanko?"}}, )"
      R"({"key": "$child.comment.$create", "label": {"en": "$child.comment.$create"}}, )"
      R"({"key": "$child.comment.text", "label": {"en": "$child.comment.text"}}, )"
      R"({"key": "tags", "label": {"en": "tags"}}, )"
      R"({"key": "tags.add", "label": {"en": "Add tag"}}, )"
      R"({"key": "tags.remove", "label": {"en": "tags.remove"}}, )"
      R"({"key": "title", "label": {"en": "title"}, "description": {"en": "Rename"}, "category": "content"}], )"
      R"("share": {"public": {"license": "CC-BY"}, "ref": "parent", )"
      R"("description": {"en": "Shared with the board"}}})";
  const std::string secret =
      R"({"type": "secret", "meta": {"label": {"en": "Secret", "fi": "Salaisuus"}}, "fields": {"body": {}}, )"
      R"("actions": [{"key": "body", "label": {"en": "body"}}], "share": {"private": true}})";
  EXPECT_EQ(answer("schema.capabilities", Array{"card"}), card);
  EXPECT_EQ(answer("schema.capabilities", Array{"secret"}), secret);

  // allCapabilities holds the same views, in the registry's order.
  Value all = client.call("schema.allCapabilities", Value()).frame;
  // Each entry is turned into the type name followed by its view and then sorted, so the check
  // does not depend on the registry's order. Reusing the two strings from above proves that both
  // methods give identical views.
  std::vector<std::string> entries;
  for (const auto& [name, view] : field(all, "data")->as_map()) {
    entries.push_back(cb::diagnostic(name) + " " + cb::diagnostic(view));
  }
  std::ranges::sort(entries);
  EXPECT_EQ(entries, (std::vector<std::string>{R"("card" )" + card, R"("secret" )" + secret}));
}

TEST_F(SchemaEndpointsTest, WriteRulesAreTheTypesWriteMap) {
  // A rule with more than a permission becomes an object whose permission moves under "allow", as
  // for tags and title; the secret's body stays the plain "any". Fields without a rule, such as
  // due and status, are absent.
  EXPECT_EQ(answer("schema.writeRules", Array{"card"}),
            R"({"$delete": {"role": "admin"}, "$child": {"comment": {"$create": "any", "text": "uid"}}, )"
            R"("tags": {"allow": [h'a1', h'b0'], "add": "any", "remove": "^owner"}, )"
            R"("title": {"allow": "any", "immutable": true, "unless": {"status": "open"}}})");
  EXPECT_EQ(answer("schema.writeRules", Array{"secret"}), R"({"body": "any"})");
}

TEST_F(SchemaEndpointsTest, ListNamesEveryTypeWithItsMeta) {
  // The arguments are a map with an unrelated key, and the call still succeeds: this method does
  // not check their shape.
  Value listed = client.call("schema.list", Map{{"ignored", 1}}).frame;
  std::vector<std::string> items;
  for (const Value& item : field(listed, "data")->as_array()) items.push_back(cb::diagnostic(item));
  std::ranges::sort(items);
  EXPECT_EQ(items, (std::vector<std::string>{
                       std::string(R"({"type": "card", "meta": )") + kCardMeta + "}",
                       R"({"type": "secret", "meta": {"label": {"en": "Secret", "fi": "Salaisuus"}}})"}));
}

TEST_F(SchemaEndpointsTest, ArgumentErrorsAndUnknownTypes) {
  struct Case {
    Value args;
    const char* expected;
  };
  // The cases follow the order of the checks: first that the arguments are an array, then that the
  // first item is text, then that the type exists. A wrong shape gives 400 and an unknown name
  // gives 404.
  const std::vector<Case> cases = {
      {Value("card"), "400 args must be array"},
      {Value(Map{{"type", "card"}}), "400 args must be array"},
      {Value(Array{}), "400 expected [type: string]"},
      {Value(Array{42}), "400 expected [type: string]"},
      {Value(Array{""}), "404 Unknown document type: "},
      {Value(Array{"nope"}), "404 Unknown document type: nope"},
  };
  // The three methods that take a type name must give the same errors. The two listing methods are
  // not here because they accept other arguments, as the tests around this one show.
  for (const char* op : {"schema.get", "schema.capabilities", "schema.writeRules"}) {
    for (const auto& c : cases) EXPECT_EQ(answer(op, c.args), c.expected) << op << " " << cb::diagnostic(c.args);
  }
}

// Uses its own services because the fixture's SetUp would register two types. The two empty
// answers differ in kind: the list is an empty array, and allCapabilities, keyed by type name, is
// an empty map.
TEST(SchemaEndpointsEmpty, ListingsOfNoTypesAreEmpty) {
  auto services = std::make_shared<Services>();
  services->store = std::make_shared<ds::DocumentStore>(std::make_shared<ds::fakes::MemoryPersistence>());
  auto server = sdk::Server::create();
  schema_endpoints::register_on(*server, services);
  Client client(server);
  EXPECT_EQ(*field(client.call("schema.list", Array{}).frame, "data"), Value(Array{}));
  EXPECT_EQ(*field(client.call("schema.allCapabilities", Array{}).frame, "data"), Value(Map{}));
}

}  // namespace
}  // namespace app_base

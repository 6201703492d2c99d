/*
 * Turns message keys and chained settings into the schema parts that the type files assemble.
 * SchemaTexts builds a catalogue key and looks it up on each call, Field and Action each fill one
 * document-store struct, and an implicit conversion hands out a copy where a schema or rule is
 * expected. The functions at the end combine these into ready fields and rules. The setters return
 * a reference to the builder itself, so a reference kept from a chain on a temporary dangles once
 * the statement ends.
 */
#include "backend/schemas/common.h"

#include <utility>

#include "i18n/i18n.h"

namespace ostrel_backend::schemas {

namespace ds = document_store;

LanguageMap language_map(std::string_view key) { return i18n::loc(key); }

// Members initialise in declaration order, so type_ must stay declared before prefix_, which reads
// it. For "album" the prefix becomes "schema.album.".
SchemaTexts::SchemaTexts(std::string_view type) : type_(type), prefix_("schema." + type_ + ".") {}

LanguageMap SchemaTexts::label() const { return language_map(prefix_ + "label"); }

LanguageMap SchemaTexts::description() const { return language_map(prefix_ + "description"); }

LanguageMap SchemaTexts::share_description() const { return language_map(prefix_ + "share.description"); }

// For type "discussion", field("name", "placeholder") looks up
// "schema.discussion.field.name.placeholder"; without a part the key ends in ".label".
LanguageMap SchemaTexts::field(std::string_view name, std::string_view part) const {
  return language_map(prefix_ + "field." + std::string(name) + "." + std::string(part));
}

LanguageMap SchemaTexts::action(std::string_view name, std::string_view part) const {
  return language_map(prefix_ + "action." + std::string(name) + "." + std::string(part));
}

// ---- Field ------------------------------------------------------------------

Field::Field(ds::FieldKind kind) { schema_.type = kind; }

Field& Field::required() {
  schema_.required = true;
  return *this;
}

Field& Field::max_length(std::uint64_t n) {
  schema_.maxLength = n;
  return *this;
}

Field& Field::label(LanguageMap text) {
  schema_.label = std::move(text);
  return *this;
}

Field& Field::description(LanguageMap text) {
  schema_.description = std::move(text);
  return *this;
}

Field& Field::placeholder(LanguageMap text) {
  schema_.placeholder = std::move(text);
  return *this;
}

Field& Field::values(std::vector<std::string> members) {
  schema_.values = std::move(members);
  return *this;
}

Field& Field::properties(ds::FieldMap fields) {
  schema_.properties = std::move(fields);
  return *this;
}

// Writes the same member as the overload below, so on one Field the later of the two calls wins.
// This one boxes a whole element schema, the other stores a property map.
Field& Field::items(ds::FieldSchema item) {
  schema_.items = ds::Boxed<ds::FieldSchema>(std::move(item));
  return *this;
}

Field& Field::items(ds::FieldMap properties) {
  schema_.items = std::move(properties);
  return *this;
}

Field& Field::members(ds::MemberSpec spec) {
  schema_.members = std::move(spec);
  return *this;
}

Field& Field::temporal(ds::TemporalSpec spec) {
  schema_.temporal = std::move(spec);
  return *this;
}

Field& Field::ref_doc(std::string type) {
  schema_.refDoc = std::move(type);
  return *this;
}

Field& Field::ref_display(std::string field) {
  schema_.refDisplay = std::move(field);
  return *this;
}

Field& Field::widget(ds::Widget widget) {
  schema_.widget = widget;
  return *this;
}

Field& Field::display(ds::Display display) {
  schema_.display = display;
  return *this;
}

// ---- Action -----------------------------------------------------------------

Action::Action(ds::Permission allow) { rule_.allow = std::move(allow); }

Action& Action::label(LanguageMap text) {
  rule_.label = std::move(text);
  return *this;
}

Action& Action::description(LanguageMap text) {
  rule_.description = std::move(text);
  return *this;
}

Action& Action::confirm(LanguageMap text) {
  rule_.confirm = std::move(text);
  return *this;
}

Action& Action::icon(std::string name) {
  rule_.icon = std::move(name);
  return *this;
}

Action& Action::category(ds::ActionCategory category) {
  rule_.category = category;
  return *this;
}

Action& Action::add(ds::PermSpec spec) {
  rule_.add = std::move(spec);
  return *this;
}

Action& Action::remove(ds::PermSpec spec) {
  rule_.remove = std::move(spec);
  return *this;
}

// Copies the settings by hand, with allow becoming permission. The add and remove specs aren't
// carried over, so set them only on an Action that ends up as a FieldSpec.
Action::operator ds::PermSpec() const {
  ds::PermSpec spec;
  spec.label = rule_.label;
  spec.description = rule_.description;
  spec.confirm = rule_.confirm;
  spec.permission = rule_.allow;
  spec.icon = rule_.icon;
  spec.category = rule_.category;
  return spec;
}

// Hands over the rule whole, add and remove included, as a copy that leaves the builder usable.
Action::operator ds::FieldSpec() const { return rule_; }

// ---- Shared fields and rules --------------------------------------------------

ds::TypeSchema type_schema(const SchemaTexts& texts, std::optional<std::string> icon) {
  ds::TypeSchema schema;
  schema.name = texts.type();
  // Positional, in the order label, description, icon. Fields, rules and children are left for the
  // caller to fill.
  schema.meta = {texts.label(), texts.description(), std::move(icon)};
  return schema;
}

ds::FieldSchema name_field(const SchemaTexts& texts) {
  return Field(ds::FieldKind::String)
      .required()
      .max_length(128)
      .label(texts.field("name"))
      .placeholder(texts.field("name", "placeholder"));
}

ds::FieldSchema description_field(const SchemaTexts& texts) {
  return Field(ds::FieldKind::String).max_length(1024).display(ds::Display::Textarea).label(texts.field("description"));
}

ds::PermSpec delete_action(const SchemaTexts& texts, ds::Permission allow) {
  // The return type picks the conversion: this chain ends as a PermSpec, while the similar one in
  // edit_rule ends as a FieldSpec.
  return Action(std::move(allow))
      .label(texts.action("delete"))
      .description(texts.action("delete", "description"))
      .confirm(texts.action("delete", "confirm"))
      .icon("trash")
      .category(ds::ActionCategory::Danger);
}

ds::FieldSpec edit_rule(const SchemaTexts& texts, ds::Permission allow) {
  return Action(std::move(allow))
      .label(texts.action("edit"))
      .description(texts.action("edit", "description"))
      .icon("edit")
      .category(ds::ActionCategory::Content);
}

ds::FieldSpec transfer_rule(const SchemaTexts& texts) {
  return Action(ds::Permission::field("uid"))
      .label(texts.action("transferOwnership"))
      .description(texts.action("transferOwnership", "description"))
      .confirm(texts.action("transferOwnership", "confirm"))
      .icon("swap-horiz")
      .category(ds::ActionCategory::Danger);
}

ds::Permission owner_or_admin() {
  return ds::Permission::any_of({ds::Permission::field("uid"), ds::Permission::role("admin")});
}

ds::FieldMap stored_file_properties() {
  return {
      {"hash", Field(ds::FieldKind::Hash).required()},
      {"name", Field(ds::FieldKind::String).required()},
      {"type", Field(ds::FieldKind::String).required()},
  };
}

ds::FieldMap bounded_file_properties() {
  ds::FieldMap properties = stored_file_properties();
  // at() expects the entry to exist, so renaming a property in stored_file_properties means
  // renaming it here too. The limits go into a local map, so file_field_schema, which calls
  // stored_file_properties itself, stays without them.
  properties.at("name").maxLength = 256;
  properties.at("type").maxLength = 64;
  return properties;
}

ds::FieldSchema file_field_schema(LanguageMap label) {
  return Field(ds::FieldKind::Object)
      .label(std::move(label))
      .widget(ds::Widget::File)
      .properties(stored_file_properties());
}

ds::FieldSchema members_field(const SchemaTexts& texts) {
  // The keys userId and role are named again in the MemberSpec and userId in the TemporalSpec
  // below, and the role values appear twice; change them together.
  const ds::FieldMap member{
      {"userId", Field(ds::FieldKind::Uid).required().ref_display("alias").label(texts.field("membersUserId"))},
      {"role", Field(ds::FieldKind::Enum).values({"admin", "member"}).label(texts.field("membersRole"))},
  };
  // The map selects the items overload for arrays of objects. For type "discussion" the temporal
  // table is "discussion_members".
  return Field(ds::FieldKind::Array)
      .label(texts.field("members"))
      .items(member)
      .members(ds::MemberSpec{"userId", "role", std::vector<std::string>{"admin", "member"}})
      .temporal(ds::TemporalSpec{texts.type() + "_members", "userId"});
}

ds::FieldSpec manage_members_rule(const SchemaTexts& texts) {
  // One permission serves for the list as a whole and for adding or removing one element. The
  // inner chains convert to PermSpec, the outer one to FieldSpec. The document's uid isn't named,
  // so owning the document doesn't by itself match this rule.
  const auto admin = ds::Permission::role("admin");
  return Action(admin)
      .label(texts.action("manageMembers"))
      .icon("people")
      .category(ds::ActionCategory::Access)
      .add(Action(admin).label(texts.action("addMember")).icon("person-add").category(ds::ActionCategory::Access))
      .remove(
          Action(admin).label(texts.action("removeMember")).icon("person-remove").category(ds::ActionCategory::Access));
}

}  // namespace ostrel_backend::schemas

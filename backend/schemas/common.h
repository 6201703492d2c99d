// What the backend's type schemas share: their texts in every language from
// the message catalogues, builders for fields, actions and write rules, and
// the fields and rules that several types declare alike (stored files,
// members with roles, owner-or-admin).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "document-store/schema.h"

namespace ostrel_backend::schemas {

using document_store::LanguageMap;

// The raw text of a catalogue key in every catalogue that holds it, by
// language id; empty when no catalogue does.
LanguageMap language_map(std::string_view key);

// The message keys of one type, all under "schema.<type>.".
class SchemaTexts {
 public:
  explicit SchemaTexts(std::string_view type);

  const std::string& type() const { return type_; }
  LanguageMap label() const;              // schema.<type>.label
  LanguageMap description() const;        // schema.<type>.description
  LanguageMap share_description() const;  // schema.<type>.share.description
  // schema.<type>.field.<name>.<part>; a nested name is joined in lower
  // camel case by the caller ("membersUserId").
  LanguageMap field(std::string_view name, std::string_view part = "label") const;
  // schema.<type>.action.<name>.<part>
  LanguageMap action(std::string_view name, std::string_view part = "label") const;

 private:
  std::string type_;
  std::string prefix_;
};

// A field definition, one setting at a time:
//   Field(FieldKind::String).required().max_length(128).label(t.field("name"))
class Field {
 public:
  explicit Field(document_store::FieldKind kind);

  Field& required();
  Field& max_length(std::uint64_t n);
  Field& label(LanguageMap text);
  Field& description(LanguageMap text);
  Field& placeholder(LanguageMap text);
  Field& values(std::vector<std::string> members);  // of an enum, in declared order
  Field& properties(document_store::FieldMap fields);
  Field& items(document_store::FieldSchema item);     // an array of one kind
  Field& items(document_store::FieldMap properties);  // an array of objects
  Field& members(document_store::MemberSpec spec);
  Field& temporal(document_store::TemporalSpec spec);
  Field& ref_doc(std::string type);
  Field& ref_display(std::string field);
  Field& widget(document_store::Widget widget);
  Field& display(document_store::Display display);

  operator document_store::FieldSchema() const { return schema_; }  // NOLINT: implicit on purpose

 private:
  document_store::FieldSchema schema_;
};

// An action, or the rule of a field path, with the texts and hints the user
// interface shows for it:
//   Action(owner_or_admin()).label(t.action("delete")).icon("trash").category(Danger)
class Action {
 public:
  explicit Action(document_store::Permission allow);

  Action& label(LanguageMap text);
  Action& description(LanguageMap text);
  Action& confirm(LanguageMap text);
  Action& icon(std::string name);
  Action& category(document_store::ActionCategory category);
  // Who may add or remove one element of an array field (rules only).
  Action& add(document_store::PermSpec spec);
  Action& remove(document_store::PermSpec spec);

  // As an action: a delete action, a child's create or delete, an element action.
  operator document_store::PermSpec() const;  // NOLINT: implicit on purpose
  // As the rule of a field path.
  operator document_store::FieldSpec() const;  // NOLINT: implicit on purpose

 private:
  document_store::FieldSpec rule_;
};

// A schema named for the texts' type, with its label, description and icon.
document_store::TypeSchema type_schema(const SchemaTexts& texts, std::optional<std::string> icon);

// The common "name" field: required, at most 128 characters, with its label
// and placeholder.
document_store::FieldSchema name_field(const SchemaTexts& texts);
// The common "description" field: at most 1024 characters in a text area,
// with its label.
document_store::FieldSchema description_field(const SchemaTexts& texts);

// The delete action "delete" with its label, description and confirmation,
// icon trash, category danger.
document_store::PermSpec delete_action(const SchemaTexts& texts, document_store::Permission allow);
// The rule of "*" as the action "edit" with its label and description, icon
// edit, category content.
document_store::FieldSpec edit_rule(const SchemaTexts& texts, document_store::Permission allow);

// The rule of "uid" as the action "transferOwnership", the owner's alone,
// with its label, description and confirmation, icon swap-horiz, category
// danger.
document_store::FieldSpec transfer_rule(const SchemaTexts& texts);

// ["uid", {"role": "admin"}]: the identity in the document's "uid" field, or
// a member whose role is admin.
document_store::Permission owner_or_admin();

// hash ("hash"), name ("string") and type ("string"), all required, none
// labelled or limited: the properties of a stored file.
document_store::FieldMap stored_file_properties();

// The same with the name at most 256 and the type at most 64 characters.
document_store::FieldMap bounded_file_properties();

// A stored file: an object with the given label, widget file and the
// properties of a stored file.
document_store::FieldSchema file_field_schema(LanguageMap label);

// The "members" field of a type whose members hold the roles admin and
// member: items {userId (uid, required, shown by alias), role (admin or
// member)}, labelled from the type's field keys "members", "membersUserId"
// and "membersRole", with the temporal table "<type>_members" keyed by userId.
document_store::FieldSchema members_field(const SchemaTexts& texts);

// The write rule of "members" that goes with members_field: admins manage
// the list ("manageMembers", people, access) and add ("addMember",
// person-add) or remove ("removeMember", person-remove) one member.
document_store::FieldSpec manage_members_rule(const SchemaTexts& texts);

}  // namespace ostrel_backend::schemas

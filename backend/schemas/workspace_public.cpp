/*
 * Builds the schema of the document that presents a workspace to outsiders, with "org", "name" and
 * "standard" required and with writing and deletion left to its author.
 */
#include "backend/schemas/workspace_public.h"

#include "backend/schemas/common.h"

namespace ostrel_backend::schemas {

namespace ds = document_store;
using ds::ActionCategory;
using ds::FieldKind;
using ds::Permission;

ds::TypeSchema workspace_public_schema() {
  const SchemaTexts t("workspacePublic");
  ds::TypeSchema s = type_schema(t, "public");

  // A public member has a free-text title in place of a role, and no MemberSpec is attached to the
  // list. Being named here therefore plays no part in the rules below, which look at "uid" alone.
  const ds::FieldMap public_member{
      {"userId", Field(FieldKind::Uid).required().ref_display("alias").label(t.field("publicMembersUserId"))},
      {"title", Field(FieldKind::String).max_length(128).label(t.field("publicMembersTitle"))},
      {"profileHash", Field(FieldKind::Hash).label(t.field("publicMembersProfileHash"))},
  };
  s.fields = {
      {"org", Field(FieldKind::Hash).required().label(t.field("org"))},
      {"name", Field(FieldKind::String).required().max_length(128).label(t.field("name"))},
      {"description", description_field(t)},
      {"logo", file_field_schema(t.field("logo"))},
      {"publicMembers", Field(FieldKind::Array).label(t.field("publicMembers")).items(public_member)},
      {"standard", Field(FieldKind::String).required().max_length(32).label(t.field("standard"))},
  };

  // The organisation's face is its owner's alone.
  const auto owner = Permission::field("uid");
  s.delete_rule = Action(owner)
                      .label(t.action("delete"))
                      .confirm(t.action("delete", "confirm"))
                      .icon("trash")
                      .category(ActionCategory::Danger);
  s.field_rules = {{"*", edit_rule(t, owner)}};
  return s;
}

}  // namespace ostrel_backend::schemas

/*
 * Builds the schema of a group conversation together with the rules for its child comments. Most
 * fields and rules come from the shared helpers; the local ones add the settings object and the
 * comment rules. Rights are split between the uid of the parent document, the uid of the
 * discussion itself and members with a role, and each rule names the ones it lets through.
 */
#include "backend/schemas/discussion.h"

#include "backend/schemas/common.h"

namespace ostrel_backend::schemas {

namespace ds = document_store;
using ds::ActionCategory;
using ds::FieldKind;
using ds::Permission;

namespace {

ds::FieldSchema settings_field(const SchemaTexts& t) {
  // No setting is marked required, so code that reads them must cope with missing values.
  return Field(FieldKind::Object)
      .label(t.field("settings"))
      .properties({
          {"allowAttachments", Field(FieldKind::Boolean).label(t.field("settingsAllowAttachments"))},
          {"allowImages", Field(FieldKind::Boolean).label(t.field("settingsAllowImages"))},
          {"allowVideos", Field(FieldKind::Boolean).label(t.field("settingsAllowVideos"))},
          {"maxMessageLength", Field(FieldKind::Number).label(t.field("settingsMaxMessageLength"))},
      });
}

// Who may write a discussion's messages, which are its comment children.
ds::ChildSpec comment_rules(const SchemaTexts& t) {
  ds::ChildSpec comments;
  // Takes a role, unlike replies under a comment, which the comment schema opens to anyone.
  comments.create_rule = Action(Permission::any_of({Permission::role("admin"), Permission::role("member")}))
                             .label(t.action("addComment"))
                             .description(t.action("addComment", "description"))
                             .icon("chat")
                             .category(ActionCategory::Content);
  // One match is enough: the message's author, the owner of the discussion as its parent document,
  // or an admin. Editing, below, is narrower and takes the author alone.
  comments.delete_rule =
      Action(Permission::any_of({Permission::field("uid"), Permission::parent_field("uid"), Permission::role("admin")}))
          .label(t.action("deleteComment"))
          .icon("trash")
          .category(ActionCategory::Danger);
  comments.field_rules = {{"*", Action(Permission::field("uid")).label(t.action("editComment"))}};
  return comments;
}

}  // namespace

ds::TypeSchema discussion_schema() {
  const SchemaTexts t("discussion");
  ds::TypeSchema s = type_schema(t, "chat-bubble");
  s.fields = {
      {"name", name_field(t)},
      {"description", description_field(t)},
      {"avatar", file_field_schema(t.field("avatar"))},
      {"members", members_field(t)},
      {"settings", settings_field(t)},
  };

  // The discussion's owner is the author of the document it hangs under.
  const Permission parent_owner_or_admin =
      Permission::any_of({Permission::parent_field("uid"), Permission::role("admin")});
  s.delete_rule = delete_action(t, parent_owner_or_admin);
  s.children = {{"comment", comment_rules(t)}};
  // The settings entry names the admin role alone, while "*" and deletion also accept the parent's
  // owner.
  s.field_rules = {
      {"*", edit_rule(t, parent_owner_or_admin)},
      {"uid", transfer_rule(t)},
      {"members", manage_members_rule(t)},
      {"settings", Action(Permission::role("admin"))
                       .label(t.action("changeSettings"))
                       .icon("settings")
                       .category(ActionCategory::Settings)},
  };
  return s;
}

}  // namespace ostrel_backend::schemas

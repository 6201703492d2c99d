#include "backend/schemas/discussion.h"

#include "backend/schemas/common.h"

namespace ostrel_backend::schemas {

namespace ds = document_store;
using ds::ActionCategory;
using ds::FieldKind;
using ds::Permission;

namespace {

ds::FieldSchema settings_field(const SchemaTexts& t) {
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
  comments.create_rule = Action(Permission::any_of({Permission::role("admin"), Permission::role("member")}))
                             .label(t.action("addComment"))
                             .description(t.action("addComment", "description"))
                             .icon("chat")
                             .category(ActionCategory::Content);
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
  // The discussion's owner is the author of the document it hangs under.
  const Permission parent_owner_or_admin =
      Permission::any_of({Permission::parent_field("uid"), Permission::role("admin")});

  ds::TypeSchema s;
  s.name = t.type();
  s.meta = {t.label(), t.description(), "chat-bubble"};

  s.fields = {
      {"name", Field(FieldKind::String)
                   .required()
                   .max_length(128)
                   .label(t.field("name"))
                   .placeholder(t.field("name", "placeholder"))},
      {"description",
       Field(FieldKind::String).max_length(1024).display(ds::Display::Textarea).label(t.field("description"))},
      {"avatar", file_field_schema(t.field("avatar"))},
      {"members", members_field(t)},
      {"settings", settings_field(t)},
  };

  s.delete_rule = Action(parent_owner_or_admin)
                      .label(t.action("delete"))
                      .description(t.action("delete", "description"))
                      .confirm(t.action("delete", "confirm"))
                      .icon("trash")
                      .category(ActionCategory::Danger);
  s.children = {{"comment", comment_rules(t)}};
  s.field_rules = {
      {"*", Action(parent_owner_or_admin)
                .label(t.action("edit"))
                .description(t.action("edit", "description"))
                .icon("edit")
                .category(ActionCategory::Content)},
      {"uid", Action(Permission::field("uid"))
                  .label(t.action("transferOwnership"))
                  .description(t.action("transferOwnership", "description"))
                  .confirm(t.action("transferOwnership", "confirm"))
                  .icon("swap-horiz")
                  .category(ActionCategory::Danger)},
      {"members", manage_members_rule(t)},
      {"settings", Action(Permission::role("admin"))
                       .label(t.action("changeSettings"))
                       .icon("settings")
                       .category(ActionCategory::Settings)},
  };
  return s;
}

}  // namespace ostrel_backend::schemas

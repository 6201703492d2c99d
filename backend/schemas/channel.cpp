#include "backend/schemas/channel.h"

#include "backend/schemas/common.h"

namespace ostrel_backend::schemas {

namespace ds = document_store;
using ds::ActionCategory;
using ds::FieldKind;
using ds::Permission;

namespace {

// Who may publish and manage the channel's videos, its videoPost children.
ds::ChildSpec video_rules(const SchemaTexts& t) {
  ds::ChildSpec videos;
  videos.create_rule =
      Action(Permission::any_of({Permission::field("uid"), Permission::role("admin"), Permission::role("member")}))
          .label(t.action("addVideo"))
          .description(t.action("addVideo", "description"))
          .icon("video-add")
          .category(ActionCategory::Content);
  videos.delete_rule = Action(Permission::any_of({Permission::parent_field("uid"), Permission::role("admin")}))
                           .label(t.action("deleteVideo"));
  videos.field_rules = {{"*", Action(Permission::parent_field("uid")).label(t.action("editVideo"))}};
  return videos;
}

}  // namespace

ds::TypeSchema channel_schema() {
  const SchemaTexts t("channel");
  ds::TypeSchema s;
  s.name = t.type();
  s.meta = {t.label(), t.description(), "video-library"};

  s.fields = {
      {"name", Field(FieldKind::String)
                   .required()
                   .max_length(128)
                   .label(t.field("name"))
                   .placeholder(t.field("name", "placeholder"))},
      {"description",
       Field(FieldKind::String).max_length(1024).display(ds::Display::Textarea).label(t.field("description"))},
      {"avatar", file_field_schema(t.field("avatar"))},
      {"banner", file_field_schema(t.field("banner"))},
      {"members", members_field(t)},
  };

  s.delete_rule = Action(owner_or_admin())
                      .label(t.action("delete"))
                      .description(t.action("delete", "description"))
                      .confirm(t.action("delete", "confirm"))
                      .icon("trash")
                      .category(ActionCategory::Danger);
  s.children = {{"videoPost", video_rules(t)}};
  s.field_rules = {
      {"*", Action(owner_or_admin())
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
      {"write", Action(Permission::field("uid"))
                    .label(t.action("changePermissions"))
                    .description(t.action("changePermissions", "description"))
                    .icon("shield")
                    .category(ActionCategory::Access)},
      {"members", manage_members_rule(t)},
  };
  return s;
}

}  // namespace ostrel_backend::schemas

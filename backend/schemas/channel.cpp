/*
 * Builds the channel schema in two layers: the rules for the channel's own fields, and, through
 * video_rules, those for its videoPost children. Both refer to the uid field and to the admin and
 * member roles, so a change to who counts as either affects channel and videos alike.
 */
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
  // parent_field looks at the uid of the channel, not of the video, so adding a video as a member
  // does not by itself give the right to delete it.
  videos.delete_rule = Action(Permission::any_of({Permission::parent_field("uid"), Permission::role("admin")}))
                           .label(t.action("deleteVideo"));
  // Narrower than the delete rule: the admin role is not named here.
  videos.field_rules = {{"*", Action(Permission::parent_field("uid")).label(t.action("editVideo"))}};
  return videos;
}

}  // namespace

ds::TypeSchema channel_schema() {
  const SchemaTexts t("channel");
  ds::TypeSchema s = type_schema(t, "video-library");
  s.fields = {
      {"name", name_field(t)},
      {"description", description_field(t)},
      {"avatar", file_field_schema(t.field("avatar"))},
      {"banner", file_field_schema(t.field("banner"))},
      {"members", members_field(t)},
  };

  s.delete_rule = delete_action(t, owner_or_admin());
  s.children = {{"videoPost", video_rules(t)}};
  // The "*" entry admits admins, whereas the one for write names just the uid field, which keeps
  // permission changes with the owner.
  s.field_rules = {
      {"*", edit_rule(t, owner_or_admin())},
      {"uid", transfer_rule(t)},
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

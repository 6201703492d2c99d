/*
 * Builds the schema of a workspace and the rules it lays on the documents created inside it.
 * child_rule holds the rights common to the four child types; a local wrapper fills in its texts
 * from keys made out of the type name, and another helper builds the rule for a child's list of
 * entries. The schema function then joins fields, child rules and the workspace's own write rules.
 * In the child rules "uid" is the child's author, while the parent's "uid" is the workspace's.
 */
#include "backend/schemas/workspace.h"

#include "backend/schemas/common.h"

namespace ostrel_backend::schemas {

namespace ds = document_store;
using ds::ActionCategory;
using ds::FieldKind;
using ds::Permission;

ds::ChildSpec child_rule(ds::LanguageMap create_label, ds::LanguageMap create_description, std::string create_icon,
                         ds::LanguageMap edit_label, ds::LanguageMap delete_label, ds::LanguageMap members_label,
                         std::optional<ChildCollection> collection) {
  ds::ChildSpec child;
  // Every member may start something inside the workspace.
  child.create_rule =
      Action(Permission::any_of({Permission::role("owner"), Permission::role("admin"), Permission::role("member")}))
          .label(std::move(create_label))
          .description(std::move(create_description))
          .icon(std::move(create_icon))
          .category(ActionCategory::Content);
  // Its author, the workspace's owner, or an owner or admin member may take
  // it away again.
  child.delete_rule = Action(Permission::any_of({Permission::field("uid"), Permission::parent_field("uid"),
                                                 Permission::role("owner"), Permission::role("admin")}))
                          .label(std::move(delete_label))
                          .icon("trash")
                          .category(ActionCategory::Danger);
  // Ordinary fields are the child author's to edit; workspace admins may delete the child but not
  // rewrite these. The member list is the reverse: it needs the admin role, so an author without
  // it cannot change who belongs.
  child.field_rules = {
      {"*", Action(Permission::field("uid")).label(std::move(edit_label))},
      {"members", Action(Permission::role("admin")).label(std::move(members_label)).category(ActionCategory::Access)},
  };
  // The extra entry comes last and replaces one of the same name, so a collection called "members"
  // or "*" would take the place of a rule set above.
  if (collection) child.field_rules.insert_or_assign(std::move(collection->first), std::move(collection->second));
  return child;
}

namespace {

// A collection of a child type: its author or an admin manage it, any
// member adds to it.
ChildCollection collection(const SchemaTexts& t, std::string field, std::string_view entry, std::string icon) {
  // Text keys are put together from the entry name: "Slide" gives "manageSlides", "addSlide" and
  // "removeSlide". The plural is a plain added "s", so the text key of a new entry must be spelled
  // that way too.
  const std::string plural = std::string(entry) + "s";
  return {std::move(field),
          Action(owner_or_admin())
              .label(t.action("manage" + plural))
              .icon(std::move(icon))
              .category(ActionCategory::Content)
              .add(Action(Permission::any_of(
                           {Permission::field("uid"), Permission::role("admin"), Permission::role("member")}))
                       .label(t.action("add" + std::string(entry)))
                       .icon("add")
                       .category(ActionCategory::Content))
              .remove(Action(owner_or_admin())
                          .label(t.action("remove" + std::string(entry)))
                          .icon("remove")
                          .category(ActionCategory::Content))};
}

ds::ChildSpec child(const SchemaTexts& t, std::string_view type, std::string icon,
                    std::optional<ChildCollection> list) {
  // For "Album" the keys are "addAlbum", "editAlbum" and "deleteAlbum"; the first serves both the
  // label and the description of the create action.
  return child_rule(t.action("add" + std::string(type)), t.action("add" + std::string(type), "description"),
                    std::move(icon), t.action("edit" + std::string(type)), t.action("delete" + std::string(type)),
                    t.action("manageMembers"), std::move(list));
}

ds::FieldSchema members(const SchemaTexts& t) {
  const ds::FieldMap member{
      {"userId", Field(FieldKind::Uid).required().ref_display("alias").label(t.field("membersUserId"))},
      {"role", Field(FieldKind::Enum).values({"owner", "admin", "member"}).label(t.field("membersRole"))},
      {"profileHash", Field(FieldKind::Hash).label(t.field("membersProfileHash"))},
  };
  // "userId" and "role" must match the property names in the map above, and the roles must stay in
  // step with the enum's values there, since both are written out by hand.
  return Field(FieldKind::Array)
      .label(t.field("members"))
      .items(member)
      .members(ds::MemberSpec{"userId", "role", std::vector<std::string>{"owner", "admin", "member"}})
      .temporal(ds::TemporalSpec{"workspace_members", "userId"});
}

ds::FieldSchema always_on(const SchemaTexts& t) {
  const ds::FieldMap device{
      {"uid", Field(FieldKind::Uid).required().ref_display("alias").label(t.field("alwaysOnUid"))},
      {"hid", Field(FieldKind::Hash).required().label(t.field("alwaysOnHid"))},
      {"sid", Field(FieldKind::Hash).required().label(t.field("alwaysOnSid"))},
  };
  return Field(FieldKind::Array).label(t.field("alwaysOn")).items(device);
}

}  // namespace

ds::TypeSchema workspace_schema() {
  const SchemaTexts t("workspace");
  ds::TypeSchema s = type_schema(t, "domain");
  s.fields = {
      {"name", name_field(t)},
      {"description", Field(FieldKind::String).max_length(1024).label(t.field("description"))},
      {"avatar", file_field_schema(t.field("avatar"))},
      {"members", members(t)},
      {"alwaysOn", always_on(t)},
  };

  // "^uid" is the author of the document the workspace hangs under.
  const Permission parent_owner_or_admin =
      Permission::any_of({Permission::parent_field("uid"), Permission::role("admin")});
  s.delete_rule = delete_action(t, parent_owner_or_admin);
  // The collection names repeat the list fields of the child types, such as "slides" in the
  // presentation and "tracks" in the playlist, so a field renamed there must be renamed here too.
  s.children = {
      {"discussion", child(t, "Discussion", "chat", std::nullopt)},
      {"presentation", child(t, "Presentation", "slideshow", collection(t, "slides", "Slide", "slideshow"))},
      {"album", child(t, "Album", "photo", collection(t, "photos", "Photo", "photo"))},
      {"playlist", child(t, "Playlist", "music-note", collection(t, "tracks", "Track", "music-note"))},
  };
  // "write" has an entry that leaves out admins: an admin may change "description" through "*",
  // but rewriting the rules takes the author or a member with the owner role.
  s.field_rules = {
      {"*", edit_rule(t, parent_owner_or_admin)},
      {"uid", transfer_rule(t)},
      {"write", Action(Permission::any_of({Permission::field("uid"), Permission::role("owner")}))
                    .label(t.action("rewriteRules"))
                    .description(t.action("rewriteRules", "description"))
                    .confirm(t.action("rewriteRules", "confirm"))
                    .icon("gavel")
                    .category(ActionCategory::Danger)},
      {"members", manage_members_rule(t)},
  };
  return s;
}

std::string default_workspace_name(std::optional<std::string> name) {
  // A missing name gives "Workspace", while an empty string that was given is returned empty.
  return name ? std::move(*name) : std::string("Workspace");
}

}  // namespace ostrel_backend::schemas

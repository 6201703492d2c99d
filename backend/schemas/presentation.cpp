/*
 * Builds the schema of a presentation in three steps: the fields, the rule for deleting it, and
 * the rules for writing its fields. Two local helpers shape nested fields, one for groups of plain
 * numbers and one for the slide list. Rights fall into three tiers: handing over ownership is the
 * author's, management is open to the owner or an admin, and adding slides is open to plain
 * members as well.
 */
#include "backend/schemas/presentation.h"

#include "backend/schemas/common.h"

namespace ostrel_backend::schemas {

namespace ds = document_store;
using ds::ActionCategory;
using ds::FieldKind;
using ds::Permission;

namespace {

// An object of numbers, none required.
ds::FieldSchema numbers(ds::LanguageMap label, std::initializer_list<const char*> names) {
  ds::FieldMap properties;
  // The inner numbers get no label of their own; the enclosing object carries the one given by the
  // caller.
  for (const char* name : names) properties.emplace(name, Field(FieldKind::Number));
  return Field(FieldKind::Object).label(std::move(label)).properties(std::move(properties));
}

ds::FieldSchema slides_field(const SchemaTexts& t) {
  // "position" and "element" are objects with no properties listed, so their inner shape is not
  // described here.
  const ds::FieldMap slide{
      {"id", Field(FieldKind::String).required().label(t.field("slidesId"))},
      // The layout of a slide is the page's own business.
      {"position", Field(FieldKind::Object).required().label(t.field("slidesPosition"))},
      {"element", Field(FieldKind::Object).required().label(t.field("slidesElement"))},
      {"width", Field(FieldKind::Number).label(t.field("slidesWidth"))},
  };
  return Field(FieldKind::Array).label(t.field("slides")).items(slide);
}

}  // namespace

ds::TypeSchema presentation_schema() {
  const SchemaTexts t("presentation");
  ds::TypeSchema s = type_schema(t, "slideshow");
  s.fields = {
      {"name", name_field(t)},
      {"description", Field(FieldKind::String).max_length(1024).label(t.field("description"))},
      {"tags", Field(FieldKind::Array).label(t.field("tags")).items(Field(FieldKind::String).max_length(64))},
      {"cover", file_field_schema(t.field("cover"))},
      {"members", members_field(t)},
      {"settings", numbers(t.field("settings"),
                           {"transitionDuration", "width", "height", "maxScale", "minScale", "perspective"})},
      {"overview", numbers(t.field("overview"), {"x", "y", "scale"})},
      {"slides", slides_field(t)},
  };

  s.delete_rule = Action(owner_or_admin())
                      .label(t.action("delete"))
                      .confirm(t.action("delete", "confirm"))
                      .icon("trash")
                      .category(ActionCategory::Danger);
  // Any member may add a slide; taking one out, or rearranging them, is the
  // owner's or an admin's.
  const auto slides =
      Action(owner_or_admin())
          .label(t.action("manageSlides"))
          .icon("slideshow")
          .category(ActionCategory::Content)
          .add(Action(Permission::any_of(
                           {Permission::field("uid"), Permission::role("admin"), Permission::role("member")}))
                   .label(t.action("addSlide"))
                   .icon("add")
                   .category(ActionCategory::Content))
          .remove(Action(owner_or_admin())
                      .label(t.action("removeSlide"))
                      .icon("remove")
                      .category(ActionCategory::Content));
  // "uid" and "members" have entries of their own so that they do not fall under "*". An admin may
  // change "name" through "*", but the "uid" entry asks for the present owner, so an admin cannot
  // hand the presentation to someone else.
  s.field_rules = {
      {"*", Action(owner_or_admin()).label(t.action("edit")).icon("edit").category(ActionCategory::Content)},
      {"uid", Action(Permission::field("uid"))
                  .label(t.action("transferOwnership"))
                  .confirm(t.action("transferOwnership", "confirm"))
                  .icon("swap-horiz")
                  .category(ActionCategory::Danger)},
      {"members", manage_members_rule(t)},
      {"slides", slides},
  };
  return s;
}

}  // namespace ostrel_backend::schemas

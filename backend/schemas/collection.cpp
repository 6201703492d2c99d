/*
 * Turns a CollectionSpec into a full schema, so that types made of a member list and one list of
 * entries share their fields and rules. The spec supplies the type name, icons, list field and
 * entry shape; its type also selects the texts, and its entry name becomes part of the action
 * keys.
 */
#include "backend/schemas/collection.h"

namespace ostrel_backend::schemas {

namespace ds = document_store;
using ds::ActionCategory;
using ds::FieldKind;
using ds::Permission;

ds::TypeSchema collection_schema(const CollectionSpec& spec) {
  const SchemaTexts t(spec.type);
  ds::TypeSchema s = type_schema(t, spec.icon);
  // The list field is named by the spec, "photos" for an album, so spec.list must differ from the
  // four fixed names before it.
  s.fields = {
      {"name", name_field(t)},
      {"description", description_field(t)},
      {"cover", file_field_schema(t.field("cover"))},
      {"members", members_field(t)},
      {spec.list, Field(FieldKind::Array).label(t.field(spec.list)).items(spec.entry_properties)},
  };

  s.delete_rule = Action(owner_or_admin())
                      .label(t.action("delete"))
                      .confirm(t.action("delete", "confirm"))
                      .icon("trash")
                      .category(ActionCategory::Danger);

  // Kept in a variable because the confirmation is added only when the spec asks for it.
  Action transfer = Action(Permission::field("uid"))
                        .label(t.action("transferOwnership"))
                        .icon("swap-horiz")
                        .category(ActionCategory::Danger);
  if (spec.confirm_transfer) transfer.confirm(t.action("transferOwnership", "confirm"));

  // Any member may add an entry; taking one out is the owner's or an admin's.
  const auto adders =
      Permission::any_of({Permission::field("uid"), Permission::role("admin"), Permission::role("member")});
  // Text keys are joined from the entry name: "Photo" gives managePhotos, addPhoto and
  // removePhoto. The plural is a bare "s", so the texts must use that form.
  const auto entries = Action(owner_or_admin())
                           .label(t.action("manage" + spec.entry + "s"))
                           .icon(spec.list_icon)
                           .category(ActionCategory::Content)
                           .add(Action(adders)
                                    .label(t.action("add" + spec.entry))
                                    .icon(spec.add_icon)
                                    .category(ActionCategory::Content))
                           .remove(Action(owner_or_admin())
                                       .label(t.action("remove" + spec.entry))
                                       .icon("remove")
                                       .category(ActionCategory::Content));

  // The list's key here must be the same spec.list as in the fields above, or its add and remove
  // rules would belong to no field.
  s.field_rules = {
      {"*", Action(owner_or_admin()).label(t.action("edit")).icon("edit").category(ActionCategory::Content)},
      {"uid", transfer},
      {"members", manage_members_rule(t)},
      {spec.list, entries},
  };
  return s;
}

}  // namespace ostrel_backend::schemas

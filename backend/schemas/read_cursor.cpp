/*
 * Builds the schema of a private marker that ties one discussion to the time up to which it has
 * been read, with both fields required and editing and deletion left to its owner.
 */
#include "backend/schemas/read_cursor.h"

#include "backend/schemas/common.h"

namespace ostrel_backend::schemas {

namespace ds = document_store;
using ds::FieldKind;
using ds::Permission;

ds::TypeSchema read_cursor_schema() {
  const SchemaTexts t("readCursor");
  ds::TypeSchema s = type_schema(t, "visibility");
  s.share = ds::ShareSpec{.description = t.share_description(), .is_private = true, .ref = {}, .license = {}};

  s.fields = {
      {"discussionHash", Field(FieldKind::Hash).required().ref_doc("discussion").label(t.field("discussionHash"))},
      {"lastReadTime", Field(FieldKind::Number)
                           .required()
                           .label(t.field("lastReadTime"))
                           .description(t.field("lastReadTime", "description"))},
  };

  const auto owner = Permission::field("uid");
  s.delete_rule = Action(owner).label(t.action("delete"));
  // With "*" as the single entry, a field added above is the owner's to write without a further
  // rule.
  s.field_rules = {{"*", Action(owner).label(t.action("edit"))}};
  return s;
}

}  // namespace ostrel_backend::schemas

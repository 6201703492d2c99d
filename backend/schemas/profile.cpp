/*
 * Builds the schema of a personal profile with optional, length-limited texts and an image, leaves
 * writing and deletion to its author, and marks it for sharing.
 */
#include "backend/schemas/profile.h"

#include "backend/schemas/common.h"

namespace ostrel_backend::schemas {

namespace ds = document_store;
using ds::FieldKind;

ds::TypeSchema profile_schema() {
  const SchemaTexts t("profile");
  ds::TypeSchema s = type_schema(t, "person");
  // Returns the field by value, so the alias can add a placeholder to its own copy while the first
  // and last name use the result as it is.
  const auto name_part = [&](const char* field) {
    return Field(FieldKind::String).max_length(64).label(t.field(field));
  };
  s.fields = {
      {"alias", name_part("alias").placeholder(t.field("alias", "placeholder"))},
      {"firstname", name_part("firstname")},
      {"lastname", name_part("lastname")},
      {"status",
       Field(FieldKind::String).max_length(256).label(t.field("status")).placeholder(t.field("status", "placeholder"))},
      {"brief", Field(FieldKind::String).max_length(1024).display(ds::Display::Textarea).label(t.field("brief"))},
      {"image",
       Field(FieldKind::Object).widget(ds::Widget::Image).properties(stored_file_properties()).label(t.field("image"))},
  };
  const auto owner = ds::Permission::field("uid");
  s.delete_rule = delete_action(t, owner);
  s.field_rules = {{"*", edit_rule(t, owner)}};

  // Public, so that every peer syncs it.
  ds::ShareSpec share;
  // is_private is left at its default here, unlike in the read cursor and the subscription, which
  // set it to true.
  share.description = t.share_description();
  share.license = ds::License::Zid;
  s.share = share;
  return s;
}

}  // namespace ostrel_backend::schemas

#include "backend/schemas/profile.h"

#include "backend/schemas/common.h"

namespace ostrel_backend::schemas {

namespace ds = document_store;
using ds::ActionCategory;
using ds::FieldKind;
using ds::Permission;

ds::TypeSchema profile_schema() {
  const SchemaTexts t("profile");
  ds::TypeSchema s;
  s.name = t.type();
  s.meta = {t.label(), t.description(), "person"};

  s.fields = {
      {"alias",
       Field(FieldKind::String).max_length(64).label(t.field("alias")).placeholder(t.field("alias", "placeholder"))},
      {"firstname", Field(FieldKind::String).max_length(64).label(t.field("firstname"))},
      {"lastname", Field(FieldKind::String).max_length(64).label(t.field("lastname"))},
      {"status",
       Field(FieldKind::String).max_length(256).label(t.field("status")).placeholder(t.field("status", "placeholder"))},
      {"brief", Field(FieldKind::String).max_length(1024).display(ds::Display::Textarea).label(t.field("brief"))},
      {"image",
       Field(FieldKind::Object).widget(ds::Widget::Image).properties(stored_file_properties()).label(t.field("image"))},
  };

  s.delete_rule = Action(Permission::field("uid"))
                      .label(t.action("delete"))
                      .description(t.action("delete", "description"))
                      .confirm(t.action("delete", "confirm"))
                      .icon("trash")
                      .category(ActionCategory::Danger);
  s.field_rules = {
      {"*", Action(Permission::field("uid"))
                .label(t.action("edit"))
                .description(t.action("edit", "description"))
                .icon("edit")
                .category(ActionCategory::Content)},
  };

  // Public, so that every peer syncs it.
  ds::ShareSpec share;
  share.description = t.share_description();
  share.license = ds::License::Zid;
  s.share = share;
  return s;
}

}  // namespace ostrel_backend::schemas

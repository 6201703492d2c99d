/*
 * Builds the schema of a private document with two required fields, v and app, and three optional
 * objects, taking the texts for all of them from one table.
 */
#include "backend/schemas/app_state.h"

#include "backend/schemas/common.h"

namespace ostrel_backend::schemas {

namespace ds = document_store;
using ds::FieldKind;

// Fixes the document's shape only: no delete action, no write rules; the
// objects take any entries.
ds::TypeSchema app_state_schema() {
  const SchemaTexts t("appState");
  ds::TypeSchema s = type_schema(t, "devices");
  s.share = ds::ShareSpec{.description = t.share_description(), .is_private = true, .ref = {}, .license = {}};

  // Looks up label and description under the field's own name. It holds t by reference, so it must
  // not outlive this call.
  auto described = [&t](FieldKind kind, std::string_view name) {
    return Field(kind).label(t.field(name)).description(t.field(name, "description"));
  };
  s.fields = {
      {"v", described(FieldKind::Number, "v").required()},
      {"app", described(FieldKind::String, "app").required()},
      {"settings", described(FieldKind::Object, "settings")},
      {"groups", described(FieldKind::Object, "groups")},
      {"layers", described(FieldKind::Object, "layers")},
  };
  return s;
}

}  // namespace ostrel_backend::schemas

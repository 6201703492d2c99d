/*
 * Lays out a private document about a device: two required fields, an object with four optional
 * text facts, and three objects whose entries aren't listed.
 */
#include "backend/schemas/host_state.h"

#include "backend/schemas/common.h"

namespace ostrel_backend::schemas {

namespace ds = document_store;
using ds::FieldKind;

// Fixes the document's shape only: no delete action, no write rules; the
// facts are texts, the other objects take any entries.
ds::TypeSchema host_state_schema() {
  const SchemaTexts t("hostState");
  ds::TypeSchema s = type_schema(t, "device");
  s.share = ds::ShareSpec{.description = t.share_description(), .is_private = true, .ref = {}, .license = {}};

  // The deduced return type is a Field by value, so the temporary is copied out before it dies and
  // callers can still chain required() or properties(). "factsOs" takes its texts from
  // "schema.hostState.field.factsOs.label" and the same key ending in ".description".
  auto described = [&t](FieldKind kind, std::string_view name) {
    return Field(kind).label(t.field(name)).description(t.field(name, "description"));
  };
  const ds::FieldMap facts{
      {"type", described(FieldKind::String, "factsType")},
      {"os", described(FieldKind::String, "factsOs")},
      {"name", described(FieldKind::String, "factsName")},
      {"version", described(FieldKind::String, "factsVersion")},
  };
  s.fields = {
      {"v", described(FieldKind::Number, "v").required()},
      {"hid", described(FieldKind::Hash, "hid").required()},
      {"facts", described(FieldKind::Object, "facts").properties(facts)},
      {"groups", described(FieldKind::Object, "groups")},
      {"settings", described(FieldKind::Object, "settings")},
      {"status", described(FieldKind::Object, "status")},
  };
  return s;
}

}  // namespace ostrel_backend::schemas

/*
 * Builds the card schema as a plain list of fields on top of type_schema: a reference to the
 * document the card stands for, and a short, length-limited copy of what describes it.
 */
#include "backend/schemas/card.h"

#include "backend/schemas/common.h"

namespace ostrel_backend::schemas {

namespace ds = document_store;
using ds::FieldKind;

// No actions and no write rules: the card methods keep a card in step with
// the document it stands for.
ds::TypeSchema card_schema() {
  const SchemaTexts t("card");
  ds::TypeSchema s = type_schema(t, "card");
  // A card needs ref, refType, title and standard; the other fields may be absent. For tags, the
  // limit of 64 applies to each tag, not to the number of tags.
  s.fields = {
      {"ref", Field(FieldKind::Hash).required().label(t.field("ref"))},
      {"refType", Field(FieldKind::String).required().max_length(64).label(t.field("refType"))},
      {"parentRef", Field(FieldKind::Hash).label(t.field("parentRef"))},
      {"title", Field(FieldKind::String).required().max_length(256).label(t.field("title"))},
      {"summary", Field(FieldKind::String).max_length(1024).label(t.field("summary"))},
      {"tags", Field(FieldKind::Array).label(t.field("tags")).items(Field(FieldKind::String).max_length(64))},
      {"poster", Field(FieldKind::Object).properties(stored_file_properties()).label(t.field("poster"))},
      {"duration", Field(FieldKind::Number).label(t.field("duration"))},
      {"standard", Field(FieldKind::String).required().max_length(32).label(t.field("standard"))},
  };
  return s;
}

}  // namespace ostrel_backend::schemas

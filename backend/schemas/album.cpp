/*
 * Describes an album as a collection whose list is "photos"; collection_schema supplies the shared
 * fields and rules and forms text keys such as addPhoto from the entry name.
 */
#include "backend/schemas/album.h"

#include "backend/schemas/collection.h"

namespace ostrel_backend::schemas {

namespace ds = document_store;
using ds::FieldKind;

ds::TypeSchema album_schema() {
  const SchemaTexts t("album");
  ds::FieldSchema file = file_field_schema(t.field("photosFile"));
  // The file is mandatory in each photo, the caption is not.
  file.required = true;
  return collection_schema({
      .type = "album",
      .icon = "photo-library",
      .list = "photos",
      .entry = "Photo",
      .entry_properties =
          {
              {"caption", Field(FieldKind::String).max_length(512).label(t.field("photosCaption"))},
              {"file", file},
          },
      .list_icon = "photo",
      .add_icon = "add-photo",
  });
}

}  // namespace ostrel_backend::schemas

/*
 * Describes a playlist by passing its track properties, list names and icons to collection_schema,
 * which returns the finished type.
 */
#include "backend/schemas/playlist.h"

#include "backend/schemas/collection.h"

namespace ostrel_backend::schemas {

namespace ds = document_store;
using ds::FieldKind;

ds::TypeSchema playlist_schema() {
  const SchemaTexts t("playlist");
  // The shared file field is adjusted in a local copy, which makes it required and gives it the
  // audio widget. Both changes must come before the call below, as the entry properties take the
  // value as it stands then.
  ds::FieldSchema file = file_field_schema(t.field("tracksFile"));
  file.required = true;
  file.widget = ds::Widget::Audio;
  return collection_schema({
      .type = "playlist",
      .icon = "music-note",
      .list = "tracks",
      .entry = "Track",
      .entry_properties =
          {
              {"title", Field(FieldKind::String).required().label(t.field("tracksTitle"))},
              {"artist", Field(FieldKind::String).label(t.field("tracksArtist"))},
              {"album", Field(FieldKind::String).label(t.field("tracksAlbum"))},
              {"duration", Field(FieldKind::Number).label(t.field("tracksDuration"))},
              {"file", file},
          },
      .list_icon = "music-note",
      .add_icon = "add",
      .confirm_transfer = true,
  });
}

}  // namespace ostrel_backend::schemas

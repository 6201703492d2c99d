// What the album and the playlist share: an owned collection with members
// holding the roles admin and member, and a list of entries (photos,
// tracks) to which any member may add while the owner and admins manage it.
#pragma once

#include <string>

#include "backend/schemas/common.h"
#include "document-store/schema.h"

namespace ostrel_backend::schemas {

struct CollectionSpec {
  std::string type;        // "album"
  std::string icon;        // of the type
  std::string list;        // the entries' field, "photos"
  std::string entry;       // one entry in the action keys, "Photo"
  document_store::FieldMap entry_properties;
  std::string list_icon;   // of the rule that manages the entries
  std::string add_icon;    // of the action that adds one entry
  bool confirm_transfer = false;  // whether handing the collection over asks first
};

// Fields name, description, cover, members and the entries; deleting,
// editing and the entries belong to the owner or an admin, the members list
// to admins, "uid" to the owner alone.
document_store::TypeSchema collection_schema(const CollectionSpec& spec);

}  // namespace ostrel_backend::schemas

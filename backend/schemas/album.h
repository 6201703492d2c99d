// The photo album: a member list with roles, and photos any member may add.
#pragma once

#include "document-store/schema.h"

namespace ostrel_backend::schemas {

document_store::TypeSchema album_schema();

}  // namespace ostrel_backend::schemas

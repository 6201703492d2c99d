// The playlist: a member list with roles, and audio tracks any member may add.
#pragma once

#include "document-store/schema.h"

namespace ostrel_backend::schemas {

document_store::TypeSchema playlist_schema();

}  // namespace ostrel_backend::schemas

// The "profile" type: one identity's public profile.
#pragma once

#include "document-store/schema.h"

namespace ostrel_backend::schemas {

document_store::TypeSchema profile_schema();

}  // namespace ostrel_backend::schemas

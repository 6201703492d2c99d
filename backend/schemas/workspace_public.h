// The public face of a workspace: what the organisation shows anyone.
#pragma once

#include "document-store/schema.h"

namespace ostrel_backend::schemas {

document_store::TypeSchema workspace_public_schema();

}  // namespace ostrel_backend::schemas

// The "discussion" type: a group conversation with members, whose messages
// are comments.
#pragma once

#include "document-store/schema.h"

namespace ostrel_backend::schemas {

document_store::TypeSchema discussion_schema();

}  // namespace ostrel_backend::schemas

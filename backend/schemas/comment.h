// The "comment" type: one message of a discussion, or a reply to a comment.
#pragma once

#include "document-store/schema.h"

namespace ostrel_backend::schemas {

document_store::TypeSchema comment_schema();

}  // namespace ostrel_backend::schemas

// The "videoPost" type: one video of a channel; a discussion about it is a
// child.
#pragma once

#include "document-store/schema.h"

namespace ostrel_backend::schemas {

document_store::TypeSchema video_post_schema();

}  // namespace ostrel_backend::schemas

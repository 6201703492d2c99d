// The "channel" type: a video channel with members; its videos are children.
#pragma once

#include "document-store/schema.h"

namespace ostrel_backend::schemas {

document_store::TypeSchema channel_schema();

}  // namespace ostrel_backend::schemas

// Small text helpers for error messages of the document model.
#pragma once

#include "common/text.h"

namespace document_store {

using common::debug_quote;

}  // namespace document_store

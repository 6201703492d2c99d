// The four forum document types: posts, comments, follows and statements.
// Their texts are written here in each language rather than taken from the
// message catalogues, and their write maps are part of every forum
// document's signed content, so peers must build them byte for byte alike.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "document-store/schema.h"

namespace ostrel_backend::schemas {

// A language map from (language id, text) pairs: English first, Finnish
// second when there is one.
document_store::LanguageMap labels(std::initializer_list<std::pair<std::string_view, std::string_view>> pairs);

// An enum field of the given members in their order; not required, no label.
document_store::FieldSchema enum_field(std::vector<std::string> values);

document_store::TypeSchema forum_post_schema();
document_store::TypeSchema forum_comment_schema();
document_store::TypeSchema forum_follow_schema();
document_store::TypeSchema forum_statement_schema();

}  // namespace ostrel_backend::schemas

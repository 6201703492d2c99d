// SchemaValidator: the compiled JSON Schema of every registered document
// type, and the check of a document's JSON form against it, reported as
// SchemaIssue records.
#pragma once

#include <expected>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "document-store/json_schema.h"
#include "document-store/schema.h"
#include "document-store/store_error.h"

namespace document_store {

// One failure as a SchemaIssue: the instance location as a dotted path
// ("root" for the instance itself), and a code naming the kind of failure
// ("type:string", "maxLength:300", "max:10.0", "enum:a,b", "required",
// "binaryLength:32", ...).
SchemaIssue to_schema_issue(const SchemaFailure& failure);

class SchemaValidator {
 public:
  // Whether a compiled schema is stored for the type.
  bool has(std::string_view type) const;

  // Generates and compiles the type's JSON Schema and stores it under the
  // type's name, replacing an earlier entry. On failure nothing is stored,
  // the failure is logged with the type's name, and the text is returned:
  // "failed to compile schema for '{}': {}".
  std::expected<void, std::string> register_schema(TypeSchema schema);

  // The issues of `instance` against the type's schema, and whether there
  // are none. A type without a compiled schema passes.
  std::pair<std::vector<SchemaIssue>, bool> validate(std::string_view type,
                                                     const nlohmann::json& instance) const;

 private:
  mutable std::mutex mutex_;
  std::map<std::string, CompiledSchema, std::less<>> compiled_;
};

}  // namespace document_store

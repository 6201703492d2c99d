// The store's own JSON Schema (draft 2020-12) compiler and validator.
//
// It knows exactly the keywords the type-schema rewrite produces (type,
// properties, required, additionalProperties, items, enum, minimum, maximum,
// minLength, maxLength, pattern), the dialect declaration "$schema", and the
// custom keywords its caller binds. Any other keyword is a compile error:
// a schema is never half-understood. Validation reports every failure with
// its instance location as a JSON Pointer.
#pragma once

#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace document_store {

// One failure of an instance against a compiled schema.
struct SchemaFailure {
  std::string instance_location;  // JSON Pointer (RFC 6901); "" = the instance itself
  std::string keyword;            // the failing keyword; "false" for a false schema
  // What an issue code needs beside the keyword: the expected types joined
  // by ",", the length limit, the bound as JSON text, the allowed string
  // values joined by ",", the missing member or the refused extra member.
  std::string detail;
  std::string message;            // human-readable description

  bool operator==(const SchemaFailure&) const = default;
};

// The checker of one custom keyword, made once per occurrence in a schema.
class KeywordChecker {
 public:
  virtual ~KeywordChecker() = default;
  // The quick check: whether the instance passes.
  virtual bool is_valid(const nlohmann::json& instance) const = 0;
  // The full check: nothing, or the failure message.
  virtual std::optional<std::string> validate(const nlohmann::json& instance) const = 0;
};

// Makes a checker from the keyword's value in a schema and its location
// there (a JSON Pointer), or refuses the value with an error text.
using KeywordFactory = std::function<std::expected<std::unique_ptr<KeywordChecker>, std::string>(
    const nlohmann::json& value, std::string_view schema_location)>;

struct CompileOptions {
  std::vector<std::pair<std::string, KeywordFactory>> keywords;
};

class CompiledSchema {
 public:
  struct Node;

  // Every failure, in the order the schema is walked: at each schema object
  // type, enum, minimum, maximum, minLength, maxLength, pattern, properties
  // (by name), required, additionalProperties, items, then custom keywords.
  std::vector<SchemaFailure> validate(const nlohmann::json& instance) const;
  bool is_valid(const nlohmann::json& instance) const;

 private:
  friend std::expected<CompiledSchema, std::string> compile_schema(const nlohmann::json&,
                                                                    const CompileOptions&);
  explicit CompiledSchema(std::shared_ptr<const Node> root) : root_(std::move(root)) {}

  std::shared_ptr<const Node> root_;
};

// Compiles a raw schema. The error text names the fault and its location in
// the schema, e.g. "unknown keyword 'maxItems' (at #/properties/tags)".
std::expected<CompiledSchema, std::string> compile_schema(const nlohmann::json& schema,
                                                         const CompileOptions& options = {});

// ---- The store's two keywords ---------------------------------------------

// The byte count of a buffer object {"__buf": "<even-length hex>"} (either
// case, nothing else in the object); absent for anything else.
std::optional<std::size_t> buffer_byte_count(const nlohmann::json& instance);

// Options binding "binaryLength" and "binaryType".
const CompileOptions& store_compile_options();

// Length of UTF-8 text in code points, as minLength and maxLength count.
std::size_t code_point_count(std::string_view utf8);

}  // namespace document_store

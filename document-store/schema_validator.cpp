/*
 * Compiles each type's schema once, at registration, and turns validation failures into
 * SchemaIssue records. register_schema generates the JSON Schema, compiles it and stores the
 * result; validate looks that up, runs it and passes each failure through to_schema_issue. The map
 * of compiled schemas is the shared state, and mutex_ is held for each access to it.
 */
#include "document-store/schema_validator.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cctype>

#include "common/log.h"

namespace document_store {
namespace {

// "/items/0/name" -> "items.0.name"; the pointer's escapes stay as they are.
std::string dotted(std::string_view pointer) {
  std::string out(pointer.empty() ? pointer : pointer.substr(1));
  for (char& c : out) {
    if (c == '/') c = '.';
  }
  return out;
}

// The first run of decimal digits in `text`, if any.
std::string_view first_number(std::string_view text) {
  // The cast matters because isdigit is undefined for negative char values. Without a digit both
  // searches stop at the end and the result is an empty view.
  const auto begin = std::find_if(text.begin(), text.end(), [](char c) { return std::isdigit(static_cast<unsigned char>(c)); });
  const auto end = std::find_if(begin, text.end(), [](char c) { return !std::isdigit(static_cast<unsigned char>(c)); });
  return text.substr(static_cast<std::size_t>(begin - text.begin()), static_cast<std::size_t>(end - begin));
}

std::string issue_code(const SchemaFailure& f) {
  const auto& k = f.keyword;
  if (k == "type") return "type:" + f.detail;
  if (k == "maxLength" || k == "minLength") return k + ":" + f.detail;
  if (k == "maximum") return "max:" + f.detail;
  if (k == "minimum") return "min:" + f.detail;
  if (k == "enum") return "enum:" + f.detail;
  if (k == "binaryLength") {
    // The length is read out of the message text, so it must be the first number there: "expected
    // 32 bytes" would give `binaryLength:32`. Without a number the code is the bare keyword.
    const auto n = first_number(f.message);
    return n.empty() ? k : fmt::format("{}:{}", k, n);
  }
  return k;  // pattern, required, binaryType, and what generated schemas never produce
}

}  // namespace

SchemaIssue to_schema_issue(const SchemaFailure& failure) {
  std::string path = dotted(failure.instance_location);
  if (failure.keyword == "required") {
    // The location names the object that lacks the property, so the property's name is appended:
    // `/items/0` with `name` gives `items.0.name`.
    path = path.empty() ? failure.detail : path + "." + failure.detail;
  }
  if (path.empty()) path = "root";
  return SchemaIssue{std::move(path), issue_code(failure), failure.message};
}

bool SchemaValidator::has(std::string_view type) const {
  std::lock_guard lock(mutex_);
  return compiled_.contains(type);
}

std::expected<void, std::string> SchemaValidator::register_schema(TypeSchema schema) {
  // Compiling runs without the lock; only storing the result takes it.
  auto generated = to_json_schema(schema);
  if (!generated) {
    common::logf("[schema] type '{}' has an invalid schema: {}", schema.name, generated.error());
    return std::unexpected(generated.error());
  }
  auto compiled = compile_schema(*generated, store_compile_options());
  if (!compiled) {
    auto text = fmt::format("failed to compile schema for '{}': {}", schema.name, compiled.error());
    common::logf("[schema] {}", text);
    return std::unexpected(std::move(text));
  }
  std::lock_guard lock(mutex_);
  // The name is moved only at this point, since the failure texts above still use it.
  compiled_.insert_or_assign(std::move(schema.name), std::move(*compiled));
  return {};
}

std::pair<std::vector<SchemaIssue>, bool> SchemaValidator::validate(std::string_view type,
                                                                    const nlohmann::json& instance) const {
  // Held until the validation is done, because `it` refers into the map and a concurrent
  // register_schema could replace that schema meanwhile.
  std::lock_guard lock(mutex_);
  auto it = compiled_.find(type);
  if (it == compiled_.end()) return {{}, true};
  const auto failures = it->second.validate(instance);
  std::vector<SchemaIssue> issues;
  issues.reserve(failures.size());
  for (const auto& f : failures) issues.push_back(to_schema_issue(f));
  const bool valid = issues.empty();
  return {std::move(issues), valid};
}

}  // namespace document_store

/*
 * Turns the store's error values into one-line text. Each error switches on its kind and formats
 * the payload that goes with it. StoreError sits on top: it puts a prefix before the message of
 * the error it wraps, so a missing hash from persistence reads "persistence: not found: <hex>".
 * Nothing here changes an error or keeps state.
 */
#include "document-store/store_error.h"

#include <fmt/format.h>

#include "document-store/internal/debug_text.h"

namespace document_store {

std::string PersistenceError::message() const {
  switch (kind) {
    case Kind::NotFound: return fmt::format("not found: {}", bytes_to_lower_hex(hash.span()));
    case Kind::Backend: return fmt::format("backend: {}", text);
  }
  // Reached only by a value outside the enumerators. The switch has no default, so a compiler that
  // warns about unhandled enumerators will point out a newly added kind.
  return {};
}

std::string FilterError::message() const {
  switch (kind) {
    case Kind::Mismatch: return fmt::format("filter mismatch: {}", text);
    case Kind::Invalid: return fmt::format("invalid filter: {}", text);
  }
  return {};
}

std::string OperatorError::message() const {
  switch (kind) {
    case Kind::IncNonNumeric: return fmt::format("$inc on non-numeric field '{}'", text);
    case Kind::PushNonArray: return fmt::format("$push on non-array field '{}'", text);
    case Kind::AddToSetNonArray: return fmt::format("$addToSet on non-array field '{}'", text);
    case Kind::Invalid: return fmt::format("invalid update shape: {}", text);
  }
  return {};
}

std::string OperatorError::debug() const {
  // The starting value also covers a kind outside the enumerators, so name is never null when
  // formatted.
  const char* name = "Invalid";
  switch (kind) {
    case Kind::IncNonNumeric: name = "IncNonNumeric"; break;
    case Kind::PushNonArray: name = "PushNonArray"; break;
    case Kind::AddToSetNonArray: name = "AddToSetNonArray"; break;
    case Kind::Invalid: name = "Invalid"; break;
  }
  return fmt::format("{}({})", name, debug_quote(text));
}

std::string join_violations(const std::vector<WriteViolation>& violations) {
  if (violations.empty()) return "0 error(s)";
  std::string out;
  for (const auto& v : violations) {
    // The separator goes in front of a piece once there is text, so none trails: {"a", "x"} and
    // {"", "y"} give "a: x; y".
    if (!out.empty()) out += "; ";
    if (v.path.empty()) {
      out += v.message;
    } else {
      out += v.path;
      out += ": ";
      out += v.message;
    }
  }
  return out;
}

// The accessors return null when the variant holds another type, and they are dereferenced
// unchecked. This relies on the factories and wrapping constructors pairing each kind with its
// data; a new kind must keep that pairing.
std::string StoreError::message() const {
  switch (kind_) {
    case Kind::MissingField: return fmt::format("missing required field: {}", *text());
    case Kind::InvalidFieldShape: return fmt::format("invalid field shape: {}", *text());
    case Kind::NotFound: return "document not found";
    case Kind::EditDeleted: return "cannot edit a deleted document";
    case Kind::WriteRuleValidation:
      return fmt::format("write-rule validation failed: {}", join_violations(*violations()));
    case Kind::SchemaValidation:
      // Only the count is given; paths and codes stay available through issues().
      return fmt::format("schema validation failed: {} error(s)", issues()->size());
    case Kind::Signer: return fmt::format("signer error: {}", *text());
    case Kind::Cbor: return fmt::format("cbor: {}", cbor_error()->message());
    case Kind::Document: return fmt::format("document: {}", document_error()->message());
    case Kind::Operator: return fmt::format("operator: {}", operator_error()->message());
    case Kind::Filter: return fmt::format("filter: {}", filter_error()->message());
    case Kind::Persistence: return fmt::format("persistence: {}", persistence_error()->message());
    case Kind::TypeAlreadyRegistered: return fmt::format("type '{}' is already registered", *text());
    case Kind::RenderHandler: return fmt::format("render handler: {}", *text());
    // table_name_taken() already built the whole sentence, so no prefix is added.
    case Kind::TableNameTaken: return *text();
    case Kind::AlreadyHeld: return fmt::format("another version is logged under {}", *text());
    case Kind::Banned: return fmt::format("root {} is banned on this node", *text());
  }
  return {};
}

}  // namespace document_store

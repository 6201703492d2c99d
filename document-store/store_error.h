// The errors of the document store: StoreError with its kinds and fixed
// texts, the payload records of write and schema validation, and the errors
// of the persistence layer, of filters and of update operators that a store
// operation passes up unchanged.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "document-store/cbor.h"
#include "document-store/domain.h"
#include "document-store/hash.h"

namespace document_store {

// One failure of write validation; `path` is empty for the document as a whole.
struct WriteViolation {
  std::string path;
  std::string message;
  bool operator==(const WriteViolation&) const = default;
};

// One failure of schema validation.
struct SchemaIssue {
  std::string path;
  std::string code;
  std::optional<std::string> message;
  bool operator==(const SchemaIssue&) const = default;
};

// The error of every persistence operation.
struct PersistenceError {
  enum class Kind { NotFound, Backend };

  Kind kind = Kind::Backend;
  Hash hash;         // NotFound
  std::string text;  // Backend

  static PersistenceError not_found(const Hash& h) { return {Kind::NotFound, h, {}}; }
  static PersistenceError backend(std::string text) { return {Kind::Backend, {}, std::move(text)}; }

  // "not found: <64 hex digits>" / "backend: {}".
  std::string message() const;
  bool operator==(const PersistenceError&) const = default;
};

// The error of match_filter and of positional resolution.
struct FilterError {
  enum class Kind { Mismatch, Invalid };

  Kind kind = Kind::Invalid;
  std::string text;

  static FilterError mismatch(std::string text) { return {Kind::Mismatch, std::move(text)}; }
  static FilterError invalid(std::string text) { return {Kind::Invalid, std::move(text)}; }

  // "filter mismatch: {}" / "invalid filter: {}".
  std::string message() const;
  bool operator==(const FilterError&) const = default;
};

// The error of parsing and applying an update.
struct OperatorError {
  enum class Kind { IncNonNumeric, PushNonArray, AddToSetNonArray, Invalid };

  Kind kind = Kind::Invalid;
  std::string text;  // the path, or for Invalid the message

  static OperatorError inc_non_numeric(std::string path) { return {Kind::IncNonNumeric, std::move(path)}; }
  static OperatorError push_non_array(std::string path) { return {Kind::PushNonArray, std::move(path)}; }
  static OperatorError add_to_set_non_array(std::string path) {
    return {Kind::AddToSetNonArray, std::move(path)};
  }
  static OperatorError invalid(std::string message) { return {Kind::Invalid, std::move(message)}; }

  std::string message() const;
  // Kind name and the data as a quoted literal, e.g. PushNonArray("tags").
  std::string debug() const;
  bool operator==(const OperatorError&) const = default;
};

class StoreError {
 public:
  enum class Kind {
    MissingField,
    InvalidFieldShape,
    NotFound,
    EditDeleted,
    WriteRuleValidation,
    SchemaValidation,
    Signer,
    Cbor,
    Document,
    Operator,
    Filter,
    Persistence,
    TypeAlreadyRegistered,
    TableNameTaken,
    RenderHandler,
    AlreadyHeld,
    Banned,
  };

  static StoreError missing_field(std::string field) { return {Kind::MissingField, std::move(field)}; }
  static StoreError invalid_field_shape(std::string text) { return {Kind::InvalidFieldShape, std::move(text)}; }
  static StoreError not_found() { return {Kind::NotFound, std::monostate{}}; }
  static StoreError edit_deleted() { return {Kind::EditDeleted, std::monostate{}}; }
  static StoreError write_rule_validation(std::vector<WriteViolation> violations) {
    return {Kind::WriteRuleValidation, std::move(violations)};
  }
  static StoreError schema_validation(std::vector<SchemaIssue> issues) {
    return {Kind::SchemaValidation, std::move(issues)};
  }
  static StoreError signer(std::string text) { return {Kind::Signer, std::move(text)}; }
  static StoreError type_already_registered(std::string type) {
    return {Kind::TypeAlreadyRegistered, std::move(type)};
  }
  static StoreError render_handler(std::string text) { return {Kind::RenderHandler, std::move(text)}; }
  // A new document whose hash the log holds for other bytes.
  static StoreError already_held(const Hash& root) { return {Kind::AlreadyHeld, root.to_hex()}; }
  // A new document whose tree was purged here.
  static StoreError banned(const Hash& root) { return {Kind::Banned, root.to_hex()}; }
  // `type` would render into the table of the registered type `other`.
  static StoreError table_name_taken(const std::string& type, const std::string& other) {
    return {Kind::TableNameTaken, "type '" + type + "' would share the rendered table of type '" + other + "'"};
  }

  // Wrapping the errors of the model and of persistence in the kind of the
  // same name, so store operations pass them up unchanged.
  StoreError(CborError e) : kind_(Kind::Cbor), data_(std::move(e)) {}
  StoreError(DocumentError e) : kind_(Kind::Document), data_(std::move(e)) {}
  StoreError(OperatorError e) : kind_(Kind::Operator), data_(std::move(e)) {}
  StoreError(FilterError e) : kind_(Kind::Filter), data_(std::move(e)) {}
  StoreError(PersistenceError e) : kind_(Kind::Persistence), data_(std::move(e)) {}

  Kind kind() const { return kind_; }

  // The data of the kind; null when the kind carries another.
  const std::string* text() const { return std::get_if<std::string>(&data_); }
  const std::vector<WriteViolation>* violations() const {
    return std::get_if<std::vector<WriteViolation>>(&data_);
  }
  const std::vector<SchemaIssue>* issues() const { return std::get_if<std::vector<SchemaIssue>>(&data_); }
  const CborError* cbor_error() const { return std::get_if<CborError>(&data_); }
  const DocumentError* document_error() const { return std::get_if<DocumentError>(&data_); }
  const OperatorError* operator_error() const { return std::get_if<OperatorError>(&data_); }
  const FilterError* filter_error() const { return std::get_if<FilterError>(&data_); }
  const PersistenceError* persistence_error() const { return std::get_if<PersistenceError>(&data_); }

  std::string message() const;
  bool operator==(const StoreError&) const = default;

 private:
  using Data = std::variant<std::monostate, std::string, std::vector<WriteViolation>,
                            std::vector<SchemaIssue>, CborError, DocumentError, OperatorError,
                            FilterError, PersistenceError>;

  StoreError(Kind kind, Data data) : kind_(kind), data_(std::move(data)) {}

  Kind kind_;
  Data data_;
};

// "{path}: {message}" pieces (the message alone for an empty path) joined
// with "; "; "0 error(s)" for an empty list.
std::string join_violations(const std::vector<WriteViolation>& violations);

// The StoreError of a failed persistence call, taking its error over.
template <class T>
StoreError persistence_error(std::expected<T, PersistenceError>& result) {
  return StoreError(std::move(result.error()));
}

}  // namespace document_store

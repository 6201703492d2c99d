// DocumentStore: the checks every edit passes over the content it applies
// to, whether it is made here or arrives from a peer.
#include "document-store/internal/content_check.h"
#include "document-store/internal/store_internal.h"
#include "document-store/store.h"

namespace document_store {

namespace {

// `_type` says which schema, rules and table govern a tree; an edit that
// changed it would slip the document out from under them.
bool type_changed(const Document& before, const Document& after) {
  const cbor::Value* a = before.get(keys::kType);
  const cbor::Value* b = after.get(keys::kType);
  if (a == nullptr || b == nullptr) return a != b;
  return !(*a == *b);
}

}  // namespace

std::vector<WriteViolation> rule_violations(const Hash& root, const Document& before, const Document* after,
                                            std::span<const std::uint8_t> uid, ParentLookup& lookup) {
  const Document old_view = validation_doc(before, root);
  std::optional<Document> new_view;
  if (after != nullptr) new_view = validation_doc(*after, root);
  return validate_write(&old_view, new_view ? &*new_view : nullptr, DocumentStore::extract_rules(before), uid,
                        lookup);
}

std::expected<std::optional<Document>, DocumentStore::EditRefusal> DocumentStore::check_edit(
    const Hash& root, std::optional<std::string_view> type, const Document& state, const Update& update,
    std::span<const std::uint8_t> uid, ParentLookup& lookup) const {
  auto refuse = [](StoreError error, std::optional<std::string> unfaithful = std::nullopt) {
    return std::unexpected(EditRefusal{std::move(error), std::move(unfaithful)});
  };
  auto applied = apply(state, update);
  if (!applied) return refuse(StoreError(std::move(applied.error())));
  std::optional<Document>& new_doc = *applied;
  if (new_doc) {
    if (type_changed(state, *new_doc)) {
      return refuse(StoreError::write_rule_validation({WriteViolation{"_type", "_type is immutable"}}));
    }
    if (auto reason = unfaithful_map_reason(new_doc->value())) {
      return refuse(StoreError::invalid_field_shape(*reason), *reason);
    }
    if (auto reason = unstorable_reason(new_doc->value())) {
      return refuse(StoreError::invalid_field_shape("content cannot be stored: " + *reason), *reason);
    }
    if (type) {
      if (auto valid = validate_content_schema(*type, new_doc->value()); !valid) {
        return refuse(std::move(valid.error()));
      }
    }
  }
  std::vector<WriteViolation> violations = rule_violations(root, state, new_doc ? &*new_doc : nullptr, uid, lookup);
  if (!violations.empty()) return refuse(StoreError::write_rule_validation(std::move(violations)));
  return std::move(new_doc);
}

}  // namespace document_store

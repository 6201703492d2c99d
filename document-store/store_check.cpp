// DocumentStore: the checks every edit passes over the content it applies
// to, whether it is made here or arrives from a peer.
#include <optional>
#include <set>
#include <utility>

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

// Whether `root` is `parent` or one of its ancestors: a move there would
// make the tree its own ancestor. The walk follows stored heads and ends at
// a document without a parent, one not held here, or a loop already made.
std::expected<bool, StoreError> is_ancestor_or_self(PersistenceLayer& persistence, const Hash& root, Hash parent) {
  std::set<Hash> seen;
  for (;;) {
    if (parent == root) return true;
    if (!seen.insert(parent).second) return false;
    auto head = persistence.find_one(parent);
    if (!head) return std::unexpected(persistence_error(head));
    if (!*head) return false;
    std::optional<Hash> next = (*head)->doc.parent();
    if (!next) return false;
    parent = *next;
  }
}

// `doc` as validation_doc would copy it, for as long as this lives, and then
// as it was: every version a replay judges is checked so, and a copy of it
// for the check alone cost as much as the rest of the check.
class LentHash {
 public:
  LentHash(Document& doc, const Hash& hash) : doc_(doc) {
    cbor::Value value = cbor::Value::bytes(hash.span());
    if (cbor::Value* existing = doc.get(keys::kHash)) {
      previous_ = std::exchange(*existing, std::move(value));
    } else {
      doc.entries().emplace_back(cbor::Value(keys::kHash), std::move(value));
    }
  }
  ~LentHash() {
    if (previous_) {
      *doc_.get(keys::kHash) = std::move(*previous_);
    } else {
      doc_.entries().pop_back();
    }
  }
  LentHash(const LentHash&) = delete;
  LentHash& operator=(const LentHash&) = delete;

 private:
  Document& doc_;
  std::optional<cbor::Value> previous_;
};

}  // namespace

std::vector<WriteViolation> rule_violations(const Hash& root, const Document& before, Document* after,
                                            std::span<const std::uint8_t> uid, ParentLookup& lookup) {
  const Document old_view = validation_doc(before, root);
  std::optional<LentHash> new_view;
  if (after != nullptr) new_view.emplace(*after, root);
  return validate_write(&old_view, after, DocumentStore::extract_rules(before), uid, lookup);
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
    if (std::optional<Hash> parent = new_doc->parent(); parent && parent != state.parent()) {
      auto cycle = is_ancestor_or_self(*persistence_, root, *parent);
      if (!cycle) return refuse(std::move(cycle.error()));
      if (*cycle) {
        return refuse(StoreError::write_rule_validation(
            {WriteViolation{"parent", "a document cannot be moved under itself or one of its descendants"}}));
      }
    }
  }
  std::vector<WriteViolation> violations = rule_violations(root, state, new_doc ? &*new_doc : nullptr, uid, lookup);
  if (!violations.empty()) return refuse(StoreError::write_rule_validation(std::move(violations)));
  return std::move(new_doc);
}

}  // namespace document_store

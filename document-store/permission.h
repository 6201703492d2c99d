// Write rules as documents carry them in their `write` map, and how a
// permission is resolved to the uids it admits.
//
// The rule types are thin views: WriteRules and ChildRules point into a CBOR
// map owned by the caller and parse an entry only when asked for it. An
// entry that does not parse counts as absent.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "document-store/cbor.h"

namespace document_store {

// Who may act.
struct Permission {
  enum class Kind { Anyone, NoOne, Key, Keys, Field, ParentField, Role, Require, AnyOf };

  Kind kind = Kind::NoOne;
  std::vector<cbor::Bytes> keys;    // Key: exactly one; Keys: one or more
  std::string name;                 // Field, ParentField: the path; Role, Require: the name
  std::vector<Permission> members;  // AnyOf

  static Permission anyone() { return {Kind::Anyone, {}, {}, {}}; }
  static Permission no_one() { return {Kind::NoOne, {}, {}, {}}; }
  static Permission key(cbor::Bytes uid) { return {Kind::Key, {std::move(uid)}, {}, {}}; }
  static Permission key_list(std::vector<cbor::Bytes> uids) { return {Kind::Keys, std::move(uids), {}, {}}; }
  static Permission field(std::string path) { return {Kind::Field, {}, std::move(path), {}}; }
  static Permission parent_field(std::string path) { return {Kind::ParentField, {}, std::move(path), {}}; }
  static Permission role(std::string name) { return {Kind::Role, {}, std::move(name), {}}; }
  static Permission require(std::string name) { return {Kind::Require, {}, std::move(name), {}}; }
  static Permission any_of(std::vector<Permission> members) { return {Kind::AnyOf, {}, {}, std::move(members)}; }

  // "any", "none", bytes, [bytes...], "^path", "path", {"role": r},
  // {"require": p}, or any other array (AnyOf); absent for anything else.
  static std::optional<Permission> from_value(const cbor::Value& value);
  // The inverse of from_value.
  cbor::Value to_value() const;

  bool operator==(const Permission&) const = default;
};

// The add or remove part of a field rule.
struct PermRule {
  Permission permission;
  std::optional<cbor::Value> unless;  // any value; only a map can ever hold

  bool operator==(const PermRule&) const = default;
};

// The rule for one field path.
struct FieldRule {
  std::optional<Permission> allow;    // setting and deleting (and array changes without add/remove)
  std::optional<PermRule> add;
  std::optional<PermRule> remove;
  std::optional<cbor::Value> unless;  // always a map when present
  bool immutable = false;

  // A map with any of "allow", "add", "remove", "unless", "immutable" is a
  // structured rule; anything else is a plain permission.
  static std::optional<FieldRule> from_value(const cbor::Value& value);

  bool operator==(const FieldRule&) const = default;
};

// Where a changed path finds its rule: a `write` map or one child's rules.
class FieldRuleSource {
 public:
  virtual ~FieldRuleSource() = default;
  // The first entry keyed exactly `path`, parsed; absent when there is none
  // or it does not parse (later entries with the same key are not consulted).
  virtual std::optional<FieldRule> field_rule(std::string_view path) const = 0;
  // The whole rule map, for the paths its keys name.
  virtual const cbor::Map& rule_map() const = 0;
};

// View over one child type's rule map under "$child".
class ChildRules final : public FieldRuleSource {
 public:
  explicit ChildRules(const cbor::Map& map) : map_(&map) {}

  std::optional<FieldRule> field_rule(std::string_view path) const override;
  const cbor::Map& rule_map() const override { return *map_; }
  std::optional<Permission> create_perm() const;  // the first "$create", parsed
  std::optional<Permission> delete_perm() const;  // the first "$delete", parsed

 private:
  const cbor::Map* map_;
};

// View over a whole `write` map.
class WriteRules final : public FieldRuleSource {
 public:
  explicit WriteRules(const cbor::Map& map) : map_(&map) {}

  std::optional<FieldRule> field_rule(std::string_view path) const override;
  const cbor::Map& rule_map() const override { return *map_; }
  std::optional<Permission> delete_perm() const;  // the first "$delete", parsed
  // The first "$child" map's first entry for `type`, when both are maps.
  std::optional<ChildRules> child_rules(std::string_view type) const;

 private:
  const cbor::Map* map_;
};

// ---- Resolution ----------------------------------------------------------

// What a permission is resolved against.
struct PermissionContext {
  const cbor::Value* doc = nullptr;      // read by Field, Role and Require
  const cbor::Value* new_doc = nullptr;  // the proposed version, read by conditions
  const cbor::Value* parent = nullptr;   // read by ParentField and "^" conditions
  std::span<const std::uint8_t> uid;     // the writer
};

struct Resolved {
  enum class Kind { Anyone, NoOne, Keys };

  Kind kind = Kind::NoOne;
  std::vector<cbor::Bytes> keys;

  bool operator==(const Resolved&) const = default;
};

// Resolves every variant but AnyOf; the error is the reason text
// ("Field {} is not a Buffer or Buffer[]", ...).
std::expected<Resolved, std::string> resolve_builtin(const Permission& permission,
                                                     const PermissionContext& context);
// Resolves any permission; AnyOf gathers the keys of its members, drops
// their errors, and admits everybody as soon as one member does.
std::expected<Resolved, std::string> resolve_permission(const Permission& permission,
                                                        const PermissionContext& context);
// Whether the context's uid is admitted; a resolution error is returned as is.
std::expected<bool, std::string> check_permission(const Permission& permission,
                                                  const PermissionContext& context);

// The value at a dotted path, following maps only (first matching text key
// at each step); absent when a key is missing or a non-map is met.
const cbor::Value* follow_map_path(const cbor::Value& root, std::string_view path);

}  // namespace document_store

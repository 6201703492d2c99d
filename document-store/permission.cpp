/*
 * Reads permissions and field rules out of CBOR values and resolves a permission to the uids it
 * admits. The rule views hold only a pointer to the caller's map and scan it again on each lookup,
 * so that map must outlive them. A check runs from check_permission through resolve_permission,
 * which unfolds AnyOf, to resolve_builtin, which reads the document or its parent. A value that
 * does not parse gives nullopt, while a failed resolution gives a reason text that AnyOf drops and
 * a lone permission passes on.
 */
#include "document-store/permission.h"

#include <fmt/format.h>

#include <algorithm>

namespace document_store {
namespace {

// These must match the keys handled in FieldRule::from_value: a key listed only here would turn a
// map into a structured rule and then be ignored.
constexpr std::string_view kRuleKeys[] = {"allow", "add", "remove", "unless", "immutable"};

bool is_rule_key(const cbor::Value& key) {
  const auto* text = key.if_text();
  return text != nullptr && std::ranges::find(kRuleKeys, *text) != std::end(kRuleKeys);
}

// Takes either {"allow": p, "unless": c} or a bare permission. Without "allow" the whole map is
// read as a permission, so {"role": "x"} works and {"unless": c} alone gives nullopt.
std::optional<PermRule> perm_rule_from_value(const cbor::Value& value) {
  if (value.is_map() && value.find("allow") != nullptr) {
    auto permission = Permission::from_value(*value.find("allow"));
    if (!permission) return std::nullopt;
    PermRule rule{std::move(*permission), std::nullopt};
    // Kept whatever its kind, whereas FieldRule::from_value drops an "unless" that is not a map.
    if (const auto* unless = value.find("unless")) rule.unless = *unless;
    return rule;
  }
  auto permission = Permission::from_value(value);
  if (!permission) return std::nullopt;
  return PermRule{std::move(*permission), std::nullopt};
}

std::optional<FieldRule> rule_in(const cbor::Map& map, std::string_view path) {
  for (const auto& [key, value] : map) {
    const auto* text = key.if_text();
    if (text != nullptr && *text == path) return FieldRule::from_value(value);
  }
  return std::nullopt;
}

// Reads the entry as a bare permission, not as a rule: a structured {"allow": p} under the key
// gives nullopt.
std::optional<Permission> permission_in(const cbor::Map& map, std::string_view key) {
  for (const auto& [k, value] : map) {
    const auto* text = k.if_text();
    if (text != nullptr && *text == key) return Permission::from_value(value);
  }
  return std::nullopt;
}

const cbor::Value* first_entry(const cbor::Map& map, std::string_view key) {
  for (const auto& [k, value] : map) {
    const auto* text = k.if_text();
    if (text != nullptr && *text == key) return &value;
  }
  return nullptr;
}

// The uids at a path: one byte string, or an array of nothing but byte strings.
std::optional<std::vector<cbor::Bytes>> uids_at(const cbor::Value* root, std::string_view path) {
  // A missing document ends in the same nullopt as a missing field, so callers report both with
  // one text.
  if (root == nullptr) return std::nullopt;
  const cbor::Value* v = follow_map_path(*root, path);
  if (v == nullptr) return std::nullopt;
  if (const auto* bytes = v->if_bytes()) return std::vector<cbor::Bytes>{*bytes};
  const auto* array = v->if_array();
  if (array == nullptr) return std::nullopt;
  // An empty array passes and gives an empty list, which admits nobody without an error. A single
  // element of another kind rejects the whole array.
  std::vector<cbor::Bytes> uids;
  uids.reserve(array->size());
  for (const auto& element : *array) {
    const auto* bytes = element.if_bytes();
    if (bytes == nullptr) return std::nullopt;
    uids.push_back(*bytes);
  }
  return uids;
}

// A document's members list: "members", or "signers" when there is no
// "members" key at all.
const cbor::Array* members_of(const cbor::Value* doc) {
  if (doc == nullptr || !doc->is_map()) return nullptr;
  const cbor::Value* list = doc->find("members");
  if (list == nullptr) list = doc->find("signers");
  // A "members" value that is not an array ends here as null; it does not fall back to "signers".
  return list == nullptr ? nullptr : list->if_array();
}

// The first byte string among a member's "uid", "userId" and "id".
const cbor::Bytes* member_identity(const cbor::Value& member) {
  for (std::string_view key : {"uid", "userId", "id"}) {
    const cbor::Value* v = member.find(key);
    // A key holding another kind is passed over, so {"uid": "ab", "id": h'01'} is identified by
    // the byte 01.
    if (v != nullptr && v->is_bytes()) return &v->as_bytes();
  }
  return nullptr;
}

bool has_role(const cbor::Value& member, std::string_view role) {
  const cbor::Value* v = member.find("role");
  return v != nullptr && v->is_text() && v->as_text() == role;
}

// Only a boolean true grants; a missing entry, false, or a value of another kind such as 1 does
// not.
bool is_granted(const cbor::Value& member, std::string_view permission) {
  const cbor::Value* grants = member.find("permissions");
  if (grants == nullptr || !grants->is_map()) return false;
  const cbor::Value* v = grants->find(permission);
  return v != nullptr && v->is_bool() && v->as_bool();
}

// An empty list still gives Kind::Keys, which matches no uid.
Resolved keys_of(std::vector<cbor::Bytes> keys) { return {Resolved::Kind::Keys, std::move(keys)}; }

}  // namespace

// ---- Parsing --------------------------------------------------------------

std::optional<Permission> Permission::from_value(const cbor::Value& value) {
  if (const auto* text = value.if_text()) {
    // "any" and "none" are taken before field names, so a bare text can never mean a field called
    // that.
    if (*text == "any") return anyone();
    if (*text == "none") return no_one();
    // The marker is cut off: "^share.uid" becomes a ParentField with the path "share.uid".
    if (!text->empty() && text->front() == '^') return parent_field(text->substr(1));
    return field(*text);
  }
  if (const auto* bytes = value.if_bytes()) return key(*bytes);
  if (const auto* array = value.if_array()) {
    // all_of holds on an empty array, hence the extra test: [] becomes an AnyOf without members,
    // which admits nobody, and Keys keeps at least one uid.
    const bool all_bytes = !array->empty() && std::ranges::all_of(*array, [](const cbor::Value& v) {
      return v.is_bytes();
    });
    if (all_bytes) {
      std::vector<cbor::Bytes> uids;
      uids.reserve(array->size());
      for (const auto& v : *array) uids.push_back(v.as_bytes());
      return key_list(std::move(uids));
    }
    std::vector<Permission> parsed;
    for (const auto& v : *array) {
      // Elements that do not parse are dropped and the rest still count: ["owner", 5] becomes an
      // AnyOf holding just the field "owner".
      if (auto p = from_value(v)) parsed.push_back(std::move(*p));
    }
    return any_of(std::move(parsed));
  }
  if (value.is_map()) {
    // "role" wins when both keys hold text; a "role" of another kind lets "require" be tried.
    if (const auto* r = value.find("role"); r != nullptr && r->is_text()) return role(r->as_text());
    if (const auto* r = value.find("require"); r != nullptr && r->is_text()) return require(r->as_text());
  }
  return std::nullopt;
}

cbor::Value Permission::to_value() const {
  switch (kind) {
    case Kind::Anyone: return cbor::Value("any");
    case Kind::NoOne: return cbor::Value("none");
    // front() on an empty vector is undefined, so a Key without a uid is written as an empty byte
    // string.
    case Kind::Key: return cbor::Value(keys.empty() ? cbor::Bytes{} : keys.front());
    case Kind::Keys: {
      cbor::Array out;
      for (const auto& k : keys) out.emplace_back(k);
      return cbor::Value(std::move(out));
    }
    case Kind::Field: return cbor::Value(name);
    case Kind::ParentField: return cbor::Value("^" + name);
    case Kind::Role: return cbor::Value(cbor::Map{{cbor::Value("role"), cbor::Value(name)}});
    case Kind::Require: return cbor::Value(cbor::Map{{cbor::Value("require"), cbor::Value(name)}});
    case Kind::AnyOf: {
      cbor::Array out;
      for (const auto& m : members) out.push_back(m.to_value());
      return cbor::Value(std::move(out));
    }
  }
  return cbor::Value("none");
}

std::optional<FieldRule> FieldRule::from_value(const cbor::Value& value) {
  const auto* map = value.if_map();
  const bool structured =
      map != nullptr && std::ranges::any_of(*map, [](const cbor::Entry& e) { return is_rule_key(e.first); });
  if (!structured) {
    auto allow = Permission::from_value(value);
    if (!allow) return std::nullopt;
    // A plain permission fills only allow; add and remove stay absent.
    return FieldRule{std::move(allow), std::nullopt, std::nullopt, std::nullopt, false};
  }
  // From here on a rule is always returned: a part that does not parse just stays absent, and
  // {"immutable": true} alone is a valid rule without any permission.
  FieldRule rule;
  // Every entry is visited, so a repeated key overwrites what the earlier one set, unlike the
  // first-match lookups.
  for (const auto& [key, v] : *map) {
    const auto* k = key.if_text();
    if (k == nullptr) continue;
    if (*k == "allow") {
      rule.allow = Permission::from_value(v);
    } else if (*k == "add") {
      rule.add = perm_rule_from_value(v);
    } else if (*k == "remove") {
      rule.remove = perm_rule_from_value(v);
    } else if (*k == "unless") {
      rule.unless = v.is_map() ? std::optional<cbor::Value>(v) : std::nullopt;
    } else if (*k == "immutable") {
      rule.immutable = v.is_bool() && v.as_bool();
    }
  }
  return rule;
}

std::optional<FieldRule> ChildRules::field_rule(std::string_view path) const { return rule_in(*map_, path); }
std::optional<Permission> ChildRules::create_perm() const { return permission_in(*map_, "$create"); }
std::optional<Permission> ChildRules::delete_perm() const { return permission_in(*map_, "$delete"); }

std::optional<FieldRule> WriteRules::field_rule(std::string_view path) const { return rule_in(*map_, path); }
std::optional<Permission> WriteRules::delete_perm() const { return permission_in(*map_, "$delete"); }

// The returned view points into the nested map, so it lives no longer than the map behind this
// WriteRules.
std::optional<ChildRules> WriteRules::child_rules(std::string_view type) const {
  const cbor::Value* children = first_entry(*map_, "$child");
  if (children == nullptr || !children->is_map()) return std::nullopt;
  const cbor::Value* rules = first_entry(children->as_map(), type);
  if (rules == nullptr || !rules->is_map()) return std::nullopt;
  return ChildRules(rules->as_map());
}

// ---- Resolution -----------------------------------------------------------

const cbor::Value* follow_map_path(const cbor::Value& root, std::string_view path) {
  const cbor::Value* at = &root;
  std::size_t start = 0;
  // For "a.b" the first pass looks up "a" and moves start to 2, the second looks up "b", finds no
  // further dot and returns. An empty path looks up the empty key once.
  while (true) {
    const auto dot = path.find('.', start);
    const auto segment = path.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    // Tested before every step, so an array in mid-path gives null; a segment of digits is a plain
    // key here, not an index.
    if (!at->is_map()) return nullptr;
    at = first_entry(at->as_map(), segment);
    if (at == nullptr) return nullptr;
    if (dot == std::string_view::npos) return at;
    start = dot + 1;
  }
}

std::expected<Resolved, std::string> resolve_builtin(const Permission& permission,
                                                     const PermissionContext& context) {
  using K = Permission::Kind;
  switch (permission.kind) {
    case K::Anyone: return Resolved{Resolved::Kind::Anyone, {}};
    case K::NoOne: return Resolved{Resolved::Kind::NoOne, {}};
    case K::Key:
    case K::Keys: return keys_of(permission.keys);
    case K::Field: {
      auto uids = uids_at(context.doc, permission.name);
      if (!uids) return std::unexpected(fmt::format("Field {} is not a Buffer or Buffer[]", permission.name));
      return keys_of(std::move(*uids));
    }
    case K::ParentField: {
      // Tested apart from uids_at, which would also refuse a null parent, so that the reason names
      // the missing parent and not a bad field.
      if (context.parent == nullptr) {
        return std::unexpected(
            fmt::format("Parent reference ^{} but no parent provided", permission.name));
      }
      auto uids = uids_at(context.parent, permission.name);
      if (!uids) return std::unexpected(fmt::format("Field ^{} is not a Buffer or Buffer[]", permission.name));
      return keys_of(std::move(*uids));
    }
    // Both kinds walk the members of the current document, not of new_doc, and differ only in the
    // test that picks a member.
    case K::Role:
    case K::Require: {
      const bool role = permission.kind == K::Role;
      const cbor::Array* members = members_of(context.doc);
      if (members == nullptr) {
        return std::unexpected(role ? "No members/signers array for role check"
                                    : "No members/signers array for permission check");
      }
      std::vector<cbor::Bytes> uids;
      for (const auto& member : *members) {
        // Unlike the strict arrays in uids_at, an entry that is no map or has no identity is
        // skipped. If no member qualifies, the result is an empty key list, not an error.
        if (!member.is_map()) continue;
        const cbor::Bytes* id = member_identity(member);
        if (id == nullptr) continue;
        if (role ? has_role(member, permission.name) : is_granted(member, permission.name)) {
          uids.push_back(*id);
        }
      }
      return keys_of(std::move(uids));
    }
    case K::AnyOf: break;
  }
  // AnyOf is resolved by resolve_permission; nothing is admitted here.
  return Resolved{Resolved::Kind::NoOne, {}};
}

std::expected<Resolved, std::string> resolve_permission(const Permission& permission,
                                                        const PermissionContext& context) {
  if (permission.kind != Permission::Kind::AnyOf) return resolve_builtin(permission, context);
  std::vector<cbor::Bytes> uids;
  for (const auto& member : permission.members) {
    auto r = resolve_permission(member, context);
    // One failing member does not spoil the others: for ["^owner", "author"] without a parent, the
    // uids of "author" still count. When all members fail, the result is an empty key list and no
    // error.
    if (!r || r->kind == Resolved::Kind::NoOne) continue;
    if (r->kind == Resolved::Kind::Anyone) return Resolved{Resolved::Kind::Anyone, {}};
    // Uids named by several members stay repeated, which does not matter to check_permission, as
    // it looks for one match.
    for (auto& k : r->keys) uids.push_back(std::move(k));
  }
  return keys_of(std::move(uids));
}

std::expected<bool, std::string> check_permission(const Permission& permission,
                                                  const PermissionContext& context) {
  auto r = resolve_permission(permission, context);
  if (!r) return std::unexpected(r.error());
  switch (r->kind) {
    case Resolved::Kind::Anyone: return true;
    case Resolved::Kind::NoOne: return false;
    case Resolved::Kind::Keys: break;
  }
  // Compares length and bytes, so a uid that is only a prefix of a key does not match; an empty
  // key list gives false.
  return std::ranges::any_of(r->keys, [&](const cbor::Bytes& k) {
    return std::ranges::equal(k, context.uid);
  });
}

}  // namespace document_store

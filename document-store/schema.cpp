/*
 * Derives from a TypeSchema the forms the rest of the store works with, in separate passes that
 * only read the schema and keep no state between calls. The JSON Schema pass is recursive:
 * object_to_json calls field_to_json for each field, which calls back for nested objects and array
 * items, and the first error ends the whole walk. The other passes go over the fields or the rules
 * and copy out what they need. Fields and rules sit in std::map, so output built from them follows
 * name order, not the order of declaration.
 */
#include "document-store/schema.h"

#include <nlohmann/json.hpp>

#include <cmath>

namespace document_store {

using nlohmann::json;

std::string_view category_name(ActionCategory category) {
  switch (category) {
    case ActionCategory::Content: return "content";
    case ActionCategory::Settings: return "settings";
    case ActionCategory::Access: return "access";
    case ActionCategory::Danger: return "danger";
  }
  // The switch covers each enumerator, so only a value cast in from outside the enum gets here.
  return "content";
}

std::string_view share_ref_name(ShareRef ref) { return ref == ShareRef::Parent ? "parent" : "target"; }

std::string_view license_name(License license) {
  switch (license) {
    case License::Zid: return "ZID";
    case License::CcBy: return "CC-BY";
    case License::Private: return "PRIVATE";
  }
  // A value outside the enumerators gets the same name as Private.
  return "PRIVATE";
}

std::string_view field_kind_name(FieldKind kind) {
  switch (kind) {
    case FieldKind::String: return "string";
    case FieldKind::Number: return "number";
    case FieldKind::Boolean: return "boolean";
    case FieldKind::Uid: return "uid";
    case FieldKind::Hash: return "hash";
    case FieldKind::Date: return "date";
    case FieldKind::Array: return "array";
    case FieldKind::Object: return "object";
    case FieldKind::Enum: return "enum";
  }
  return "string";
}

// ---- The JSON Schema rewrite ------------------------------------------------

namespace {

constexpr std::string_view kEnumWithoutValues = "enum field declared without `values` — invalid schema";

// Declared ahead because object_to_json and field_to_json call each other.
std::expected<json, std::string> field_to_json(const FieldSchema& field);

// {"type": "object", "properties": ..., "required": ..., "additionalProperties": true}
std::expected<json, std::string> object_to_json(const FieldMap& fields) {
  json properties = json::object();
  json required = json::array();
  for (const auto& [name, field] : fields) {
    auto rewritten = field_to_json(field);
    if (!rewritten) return rewritten;
    properties[name] = std::move(*rewritten);
    // JSON Schema lists required names on the enclosing object, not on the property, so they are
    // gathered here while the fields are walked.
    if (field.required) required.push_back(name);
  }
  json out = {{"type", "object"}, {"properties", std::move(properties)}};
  // With no required field the keyword is left out, not written as an empty array.
  if (!required.empty()) out["required"] = std::move(required);
  out["additionalProperties"] = true;
  return out;
}

// JSON has no notation for infinity or NaN, so such a bound is written as null: 10.0 stays 10.0,
// infinity becomes null.
json bound(double value) { return std::isfinite(value) ? json(value) : json(nullptr); }

std::expected<json, std::string> field_to_json(const FieldSchema& field) {
  json out = json::object();
  switch (field.type) {
    case FieldKind::String:
      out["type"] = "string";
      if (field.maxLength) out["maxLength"] = *field.maxLength;
      if (field.minLength) out["minLength"] = *field.minLength;
      if (field.pattern) out["pattern"] = *field.pattern;
      break;
    case FieldKind::Number:
      out["type"] = "number";
      if (field.minimum) out["minimum"] = bound(*field.minimum);
      if (field.maximum) out["maximum"] = bound(*field.maximum);
      break;
    case FieldKind::Boolean:
      out["type"] = "boolean";
      break;
    case FieldKind::Uid:
    case FieldKind::Hash:
      // These two kinds get no `type`; this length keyword, which is not part of standard JSON
      // Schema, is their one constraint.
      out["binaryLength"] = 32u;
      break;
    case FieldKind::Date:
      // A date is a plain number here; minimum and maximum are read for Number fields only.
      out["type"] = "number";
      break;
    case FieldKind::Array:
      out["type"] = "array";
      // When no items are declared neither branch runs, and the array schema says nothing about
      // its items.
      if (const auto* single = std::get_if<Boxed<FieldSchema>>(&field.items)) {
        auto items = field_to_json(**single);
        if (!items) return items;
        out["items"] = std::move(*items);
      } else if (const auto* object = std::get_if<FieldMap>(&field.items)) {
        auto items = object_to_json(*object);
        if (!items) return items;
        out["items"] = std::move(*items);
      }
      break;
    case FieldKind::Object:
      // Absent properties and an empty map give different output: absent gives just {"type":
      // "object"}, while an empty map also gives an empty `properties` and `additionalProperties`.
      if (!field.properties) {
        out["type"] = "object";
        break;
      }
      // Returns at once because object_to_json builds the complete schema, `type` included;
      // nothing has been put in `out` for this kind.
      return object_to_json(*field.properties);
    case FieldKind::Enum:
      // Only an absent list is an error here; an empty one is written out as an empty `enum`.
      if (!field.values) return std::unexpected(std::string(kEnumWithoutValues));
      out["type"] = "string";
      out["enum"] = *field.values;
      break;
  }
  return out;
}

}  // namespace

std::expected<json, std::string> to_json_schema(const TypeSchema& schema) {
  return object_to_json(schema.fields);
}

// ---- Type configuration -----------------------------------------------------

std::optional<MemberDecl> extract_membership(const TypeSchema& schema) {
  // The first match in name order wins: if array fields `admins` and `members` both declare
  // members, `admins` is used and the other is ignored.
  for (const auto& [name, field] : schema.fields) {
    if (field.type != FieldKind::Array || !field.members) continue;
    const MemberSpec& m = *field.members;
    return MemberDecl{name, m.id_key,
                      m.roles ? *m.roles : std::vector<std::string>{"owner", "admin", "member"},
                      m.role_key};
  }
  return std::nullopt;
}

// The two render keys come from the caller and are stored as given; the rest is read from the
// schema. Temporal fields are taken whatever their kind, while membership needs an array field.
TypeConfig extract_type_config(const TypeSchema& schema, RenderKey created_key, RenderKey updated_key) {
  TypeConfig config;
  for (const auto& [name, field] : schema.fields) {
    if (field.temporal) config.temporals.push_back({name, field.temporal->table, field.temporal->key});
  }
  config.membership = extract_membership(schema);
  config.created_key = std::move(created_key);
  config.updated_key = std::move(updated_key);
  return config;
}

// ---- Capabilities -----------------------------------------------------------

namespace {

// Takes a PermSpec or a FieldSpec, since both have the display members read here. A rule without a
// label is shown under its key, so the key `title.add` gets the label {"en": "title.add"}.
template <typename Rule>
Capability capability(std::string key, const Rule& rule) {
  Capability c;
  // Must run before the key is moved into c.key, because the fallback label copies it.
  c.label = rule.label ? *rule.label : LanguageMap{{"en", key}};
  c.key = std::move(key);
  c.description = rule.description;
  c.confirm = rule.confirm;
  c.icon = rule.icon;
  c.category = rule.category;
  return c;
}

}  // namespace

// Actions come in a fixed order: the type's own delete, then for each child type its create,
// delete and field rules, then the type's field rules, each followed by its add and remove. A
// child type `comment` with a rule for `text` gives the key `$child.comment.text`.
TypeCapabilities extract_capabilities(const TypeSchema& schema) {
  TypeCapabilities caps;
  caps.name = schema.name;
  caps.meta = schema.meta;
  caps.share = schema.share;
  for (const auto& [name, field] : schema.fields) {
    caps.fields[name] = FieldPresentation{field.label, field.description, field.placeholder, field.icon,
                                          field.temporal};
  }
  if (schema.delete_rule) caps.actions.push_back(capability("$delete", *schema.delete_rule));
  for (const auto& [type, child] : schema.children) {
    if (child.create_rule) caps.actions.push_back(capability("$child." + type + ".$create", *child.create_rule));
    if (child.delete_rule) caps.actions.push_back(capability("$child." + type + ".$delete", *child.delete_rule));
    for (const auto& [path, rule] : child.field_rules) {
      caps.actions.push_back(capability("$child." + type + "." + path, rule));
    }
  }
  for (const auto& [path, rule] : schema.field_rules) {
    caps.actions.push_back(capability(path, rule));
    if (rule.add) caps.actions.push_back(capability(path + ".add", *rule.add));
    if (rule.remove) caps.actions.push_back(capability(path + ".remove", *rule.remove));
  }
  return caps;
}

// ---- Write rules ------------------------------------------------------------

namespace {

cbor::Value field_rule_value(const FieldSpec& rule) {
  // A rule that sets nothing beyond `allow` is written as the bare permission value. Setting one
  // of the other four parts switches to the map form, for example {"allow": ..., "immutable":
  // true}, so a reader of the write map has to handle both shapes.
  if (!rule.immutable && !rule.unless && !rule.add && !rule.remove) return rule.allow.to_value();
  cbor::Map out;
  out.emplace_back(cbor::Value("allow"), rule.allow.to_value());
  // Written only when true; a rule that is not immutable has no such entry.
  if (rule.immutable) out.emplace_back(cbor::Value("immutable"), cbor::Value(true));
  if (rule.unless) {
    cbor::Map condition;
    for (const auto& [path, value] : *rule.unless) condition.emplace_back(cbor::Value(path), value);
    out.emplace_back(cbor::Value("unless"), cbor::Value(std::move(condition)));
  }
  if (rule.add) out.emplace_back(cbor::Value("add"), rule.add->permission.to_value());
  if (rule.remove) out.emplace_back(cbor::Value("remove"), rule.remove->permission.to_value());
  return cbor::Value(std::move(out));
}

}  // namespace

// Field paths sit in the same map as the keys `$delete` and `$child`, and entries are appended
// without a check for duplicates, so a field path must not take either name. The same holds for
// `$create` and `$delete` within a child type.
cbor::Value extract_write_rules(const TypeSchema& schema) {
  cbor::Map write;
  if (schema.delete_rule) write.emplace_back(cbor::Value("$delete"), schema.delete_rule->permission.to_value());
  if (!schema.children.empty()) {
    cbor::Map children;
    for (const auto& [type, child] : schema.children) {
      cbor::Map rules;
      if (child.create_rule) rules.emplace_back(cbor::Value("$create"), child.create_rule->permission.to_value());
      if (child.delete_rule) rules.emplace_back(cbor::Value("$delete"), child.delete_rule->permission.to_value());
      for (const auto& [path, rule] : child.field_rules) {
        rules.emplace_back(cbor::Value(path), field_rule_value(rule));
      }
      // A child type that declares no rules still gets its entry, holding an empty map.
      children.emplace_back(cbor::Value(type), cbor::Value(std::move(rules)));
    }
    write.emplace_back(cbor::Value("$child"), cbor::Value(std::move(children)));
  }
  for (const auto& [path, rule] : schema.field_rules) {
    write.emplace_back(cbor::Value(path), field_rule_value(rule));
  }
  return cbor::Value(std::move(write));
}

}  // namespace document_store

/*
 * Turns the store's document type schemas into CBOR maps and serves them as RPC methods. A request
 * for a single type goes through requested_schema, which finds the schema or answers the error,
 * and then through one view function whose result is sent back. The two methods that cover all
 * types walk the store's names instead and read no arguments. The views build nested maps from the
 * inside out and keep no state; handlers share ownership of the services.
 */
#include "app-base/schema_endpoints.h"

#include <fmt/format.h>

#include <string>
#include <utility>

namespace app_base::schema_endpoints {

namespace cbor = common::cbor;
namespace ds = document_store;

namespace {

// Ascending language id, as std::map already keeps them.
cbor::Value language_map(const ds::LanguageMap& texts) {
  cbor::Map out;
  for (const auto& [lang, text] : texts) out.emplace_back(lang, text);
  return cbor::Value(std::move(out));
}

// An absent optional adds no key at all, so the page must test for the key and not for null. A map
// that is present but empty is still sent, as {}.
void put_language(cbor::Map& out, const char* key, const std::optional<ds::LanguageMap>& texts) {
  if (texts) out.emplace_back(key, language_map(*texts));
}
void put_text(cbor::Map& out, const char* key, const std::optional<std::string>& text) {
  if (text) out.emplace_back(key, *text);
}

cbor::Value meta_view(const ds::TypeMeta& meta) {
  cbor::Map out{{"label", language_map(meta.label)}};
  put_language(out, "description", meta.description);
  put_text(out, "icon", meta.icon);
  return cbor::Value(std::move(out));
}

// Declared ahead because field_view and fields_view call each other for nested objects.
cbor::Value fields_view(const ds::FieldMap& fields);

// Describes one field and, by recursion, everything nested in it, so the depth of the answer
// follows the depth of the schema. "type" and "required" are present in every result; the other
// keys depend on the field.
cbor::Value field_view(const ds::FieldSchema& field) {
  cbor::Map out{{"type", ds::field_kind_name(field.type)}, {"required", field.required}};
  put_language(out, "label", field.label);
  put_language(out, "description", field.description);
  if (field.values) {
    cbor::Array values(field.values->begin(), field.values->end());
    out.emplace_back("values", std::move(values));
  }
  put_text(out, "refDoc", field.refDoc);
  if (field.properties) out.emplace_back("properties", fields_view(*field.properties));
  // The items variant holds either one boxed field schema or a bare map of fields; with neither,
  // the "items" key is left out. The double dereference goes through the get_if pointer first and
  // then through the box.
  if (const auto* item = std::get_if<ds::Boxed<ds::FieldSchema>>(&field.items)) {
    out.emplace_back("items", field_view(**item));
  } else if (const auto* properties = std::get_if<ds::FieldMap>(&field.items)) {
    // A bare map has no kind of its own, so it is wrapped as an object. Items with the fields
    // street and city become {"type": "object", "properties": {"street": ..., "city": ...}},
    // without the "required" key that field_view would add.
    out.emplace_back("items", cbor::Map{{"type", "object"}, {"properties", fields_view(*properties)}});
  }
  return cbor::Value(std::move(out));
}

cbor::Value fields_view(const ds::FieldMap& fields) {
  cbor::Map out;
  for (const auto& [name, field] : fields) out.emplace_back(name, field_view(field));
  return cbor::Value(std::move(out));
}

// Every key is optional here, so a field without presentation data gives an empty map, and
// capabilities_view still lists it under its name.
cbor::Value presentation_view(const ds::FieldPresentation& field) {
  cbor::Map out;
  put_language(out, "label", field.label);
  put_language(out, "description", field.description);
  put_language(out, "placeholder", field.placeholder);
  put_text(out, "icon", field.icon);
  if (field.temporal) {
    out.emplace_back("temporal", cbor::Map{{"table", field.temporal->table}, {"key", field.temporal->key}});
  }
  return cbor::Value(std::move(out));
}

cbor::Value action_view(const ds::Capability& action) {
  cbor::Map out{{"key", action.key}, {"label", language_map(action.label)}};
  put_language(out, "description", action.description);
  put_text(out, "icon", action.icon);
  if (action.category) out.emplace_back("category", ds::category_name(*action.category));
  put_language(out, "confirm", action.confirm);
  return cbor::Value(std::move(out));
}

// The options are independent, so several can appear together. "private" is either true or
// missing, never false.
cbor::Value share_view(const ds::ShareSpec& share) {
  cbor::Map out;
  if (share.license) out.emplace_back("public", cbor::Map{{"license", ds::license_name(*share.license)}});
  if (share.ref) out.emplace_back("ref", ds::share_ref_name(*share.ref));
  if (share.is_private) out.emplace_back("private", true);
  put_language(out, "description", share.description);
  return cbor::Value(std::move(out));
}

// The registered schema named by the first argument, or the error answered.
std::shared_ptr<const ds::TypeSchema> requested_schema(const Services& services, const cbor::Value& args,
                                                       sdk::Reply& reply) {
  // The order of the checks matters: as_array needs an array, and element 0 may be read only once
  // the array is known not to be empty. Elements after the first are ignored.
  if (!args.is_array()) {
    reply.error_msg(400, "args must be array");
    return nullptr;
  }
  if (args.as_array().empty() || !args.as_array()[0].is_text()) {
    reply.error_msg(400, "expected [type: string]");
    return nullptr;
  }
  const std::string& type = args.as_array()[0].as_text();
  auto schema = services.store->get_schema(type);
  // An unknown type falls through and returns the null schema. A null result therefore means that
  // the error has already been answered, and the caller must not reply again.
  if (!schema) reply.error_msg(404, fmt::format("Unknown document type: {}", type));
  return schema;
}

using View = cbor::Value (*)(const ds::TypeSchema& schema);

cbor::Value capabilities_of(const ds::TypeSchema& schema) {
  return capabilities_view(ds::extract_capabilities(schema));
}

// A method answering one view of the requested type.
void add_view_method(sdk::Server& server, std::string name, const std::shared_ptr<Services>& services, View view) {
  // The view is a plain function pointer copied into the handler, so it must be a free function or
  // a lambda without captures.
  server.register_method(std::move(name), [services, view](cbor::Value args, sdk::Reply reply) {
    if (auto schema = requested_schema(*services, args, reply)) reply.send(view(*schema));
  });
}

}  // namespace

cbor::Value schema_view(const ds::TypeSchema& schema) {
  return cbor::Value(
      cbor::Map{{"type", schema.name}, {"meta", meta_view(schema.meta)}, {"fields", fields_view(schema.fields)}});
}

cbor::Value capabilities_view(const ds::TypeCapabilities& caps) {
  cbor::Map fields;
  for (const auto& [name, field] : caps.fields) fields.emplace_back(name, presentation_view(field));
  cbor::Array actions;
  for (const auto& action : caps.actions) actions.push_back(action_view(action));
  cbor::Map out{{"type", caps.name},
                {"meta", meta_view(caps.meta)},
                {"fields", std::move(fields)},
                {"actions", std::move(actions)}};
  if (caps.share) out.emplace_back("share", share_view(*caps.share));
  return cbor::Value(std::move(out));
}

void register_on(sdk::Server& server, std::shared_ptr<Services> services) {
  server.register_method("schema.list", [services](cbor::Value, sdk::Reply reply) {
    cbor::Array out;
    for (const auto& name : services->store->schema_names()) {
      // A type may be gone by the time it is looked up.
      if (auto schema = services->store->get_schema(name)) {
        out.emplace_back(cbor::Map{{"type", schema->name}, {"meta", meta_view(schema->meta)}});
      }
    }
    reply.send(cbor::Value(std::move(out)));
  });
  add_view_method(server, "schema.get", services, schema_view);
  add_view_method(server, "schema.capabilities", services, capabilities_of);
  // This function fits the View signature as it is, so its result is sent unchanged.
  add_view_method(server, "schema.writeRules", services, ds::extract_write_rules);
  server.register_method("schema.allCapabilities", [services](cbor::Value, sdk::Reply reply) {
    cbor::Map out;
    for (const auto& name : services->store->schema_names()) {
      // Keyed by type name, each value having the shape that schema.capabilities answers. A type
      // that disappeared after the names were read is skipped, as in schema.list.
      if (auto schema = services->store->get_schema(name)) out.emplace_back(name, capabilities_of(*schema));
    }
    reply.send(cbor::Value(std::move(out)));
  });
}

}  // namespace app_base::schema_endpoints

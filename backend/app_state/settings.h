// The settings schema of the shared app state: which settings exist, at
// which places each may be set and what kind of value it takes, and how the
// places combine into one device's effective settings.
//
// Values come from four places, in this order of strength: the appState's
// `settings` (every device of the identity), the appState's `layers` whose
// match selects the device, the device's hostState `settings`, and values the
// caller passes for this device only. A Map setting gathers entries from every
// place that may set it; any other setting takes the last place's value.
#pragma once

#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/cbor.h"
#include "document-store/domain.h"

namespace ostrel_backend::app_state {

namespace cb = common::cbor;

// Where a setting value comes from, weakest first.
enum class Scope { User, Group, Host, Local };
// "User", "Group", "Host", "Local": the names error texts show.
std::string_view scope_name(Scope scope);

// The kind of a setting's value: boolean, integer, text, byte string, map.
enum class ValueKind { Bool, Int, Text, Bytes, Map };
// "Bool", "Int", "Text", "Bytes", "Map".
std::string_view kind_name(ValueKind kind);
// Whether `value` is of that kind (Map: any CBOR map).
bool fits_kind(const cb::Value& value, ValueKind kind);

// Text-keyed entries ordered by key bytes: a map value as resolution reads it.
using Entries = std::map<std::string, cb::Value>;

// The text-keyed entries of `value`; empty when it is not a map. Entries
// whose key is not text are dropped; of a repeated key the later entry wins.
Entries entries(const cb::Value& value);

// A key or id that may stand in a dotted path: not empty, and only A-Z,
// a-z, 0-9, "_" and "-".
bool is_valid_key(std::string_view key);

struct SettingSpec {
  cb::Value default_value;
  std::string key;
  std::vector<Scope> scopes;  // where it may be set
  ValueKind kind = ValueKind::Map;
};

struct StatusSpec {
  std::string key;
  ValueKind kind = ValueKind::Map;
};

class SchemaError {
 public:
  enum class Kind { UnknownSetting, WrongScope, WrongKind, InvalidKey };

  static SchemaError unknown_setting(std::string key) { return {Kind::UnknownSetting, std::move(key), {}, {}}; }
  static SchemaError wrong_scope(std::string key, Scope scope) { return {Kind::WrongScope, std::move(key), scope, {}}; }
  static SchemaError wrong_kind(std::string key, ValueKind kind) { return {Kind::WrongKind, std::move(key), {}, kind}; }
  static SchemaError invalid_key(std::string key) { return {Kind::InvalidKey, std::move(key), {}, {}}; }

  Kind kind() const { return kind_; }
  // The setting key, or for InvalidKey the offending key or id.
  const std::string& key() const { return key_; }
  Scope scope() const { return scope_; }            // WrongScope
  ValueKind value_kind() const { return value_kind_; }  // WrongKind: the declared kind

  // The key debug-quoted, e.g. `setting "lending" cannot be set at User scope`.
  std::string message() const;
  bool operator==(const SchemaError&) const = default;

 private:
  SchemaError(Kind kind, std::string key, Scope scope, ValueKind value_kind)
      : kind_(kind), key_(std::move(key)), scope_(scope), value_kind_(value_kind) {}

  Kind kind_;
  std::string key_;
  Scope scope_ = Scope::User;
  ValueKind value_kind_ = ValueKind::Map;
};

// Whether the layer match `expression` selects the device whose hostState is
// `host`: comma-separated clauses "type:{t}", "os:{o}", "group:{id}", all of
// which must hold; comparisons are exact.
bool matches(std::string_view expression, const document_store::Document& host);

// One settings layer of the appState that selects a device.
struct Layer {
  cb::i128 priority = 0;  // the layer's integer `priority`, else 0
  std::string id;         // its key in `layers`
  Entries settings;       // its `settings` entries; empty when not a map
};

// A walk over the appState's `layers` entries in ascending id order; it
// keeps its place between steps.
class LayerCursor {
 public:
  explicit LayerCursor(Entries layers) : layers_(std::move(layers)), next_(layers_.begin()) {}
  LayerCursor(const LayerCursor&) = delete;
  LayerCursor& operator=(const LayerCursor&) = delete;

 private:
  friend std::optional<Layer> next_matching_layer(LayerCursor& cursor, const document_store::Document& host);
  Entries layers_;
  Entries::const_iterator next_;
};

// The next layer whose text `match` selects the device of `host`; a layer
// without a text `match`, or whose match fails, is passed over. None at the
// end.
std::optional<Layer> next_matching_layer(LayerCursor& cursor, const document_store::Document& host);

struct Schema {
  std::vector<SettingSpec> settings;  // in declaration order
  std::vector<StatusSpec> status;     // in declaration order

  // The first setting row with that key, or null.
  const SettingSpec* setting(std::string_view key) const;
  // The first status row with that key, or null.
  const StatusSpec* status_row(std::string_view key) const;

  // Whether one entry `id` of the Map setting `key` may be written at
  // `scope` (as "settings.{key}.{id}"). Checks, first failure deciding: the
  // key, then the id, is a valid key; the setting exists; the scope is
  // allowed; the setting is a Map.
  std::expected<void, SchemaError> check_entry(std::string_view key, std::string_view id, Scope scope) const;

  // Every declared setting's effective value on the device of `host`, from
  // the default, `app` settings, the layers of `app` matching `host` (only
  // when both documents are given), `host` settings and `local`. Values at a
  // scope the setting does not allow, or of another kind, are ignored.
  Entries resolve(const document_store::Document* app, const document_store::Document* host,
                  const Entries& local) const;
};

}  // namespace ostrel_backend::app_state

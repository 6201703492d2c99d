/*
 * Works out a device's effective settings and checks keys before they are written. Schema::resolve
 * reads each place as text-keyed entries, collects the layers that match the device, and lays the
 * places over each row's default from weakest to strongest. Layer selection goes from the cursor
 * through matches to clause_holds, which compares against the facts and groups in the hostState.
 * Resolving is lenient, so a value of the wrong shape counts as absent, while check_entry is
 * strict and answers a SchemaError. The only progress kept between calls is the position in a
 * LayerCursor, which the caller owns.
 */
#include "backend/app_state/settings.h"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <utility>

#include "backend/text.h"
#include "common/text.h"

namespace ostrel_backend::app_state {

namespace ds = document_store;

std::string_view scope_name(Scope scope) {
  switch (scope) {
    case Scope::User: return "User";
    case Scope::Group: return "Group";
    case Scope::Host: return "Host";
    case Scope::Local: return "Local";
  }
  // Reached only by a value outside the enumerators; it keeps the function from ending without a
  // result.
  return "User";
}

std::string_view kind_name(ValueKind kind) {
  switch (kind) {
    case ValueKind::Bool: return "Bool";
    case ValueKind::Int: return "Int";
    case ValueKind::Text: return "Text";
    case ValueKind::Bytes: return "Bytes";
    case ValueKind::Map: return "Map";
  }
  return "Map";
}

bool fits_kind(const cb::Value& value, ValueKind kind) {
  switch (kind) {
    case ValueKind::Bool: return value.is_bool();
    case ValueKind::Int: return value.is_integer();
    case ValueKind::Text: return value.is_text();
    case ValueKind::Bytes: return value.is_bytes();
    case ValueKind::Map: return value.is_map();
  }
  return false;
}

Entries entries(const cb::Value& value) {
  Entries out;
  const cb::Map* map = value.if_map();
  if (map == nullptr) return out;
  for (const auto& [key, item] : *map) {
    if (const std::string* text = key.if_text()) out.insert_or_assign(*text, item);
  }
  return out;
}

bool is_valid_key(std::string_view key) {
  // Needed because all_of answers true for an empty range.
  if (key.empty()) return false;
  // The ranges are spelled out so that the locale plays no part. Bytes of non-ASCII text fall
  // outside all of them, and so does the dot that separates path parts.
  return std::all_of(key.begin(), key.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
  });
}

std::string SchemaError::message() const {
  // Quoted because the key of an InvalidKey error may hold any characters at all.
  const std::string quoted = common::debug_quote(key_);
  switch (kind_) {
    case Kind::UnknownSetting: return "unknown setting " + quoted;
    case Kind::WrongScope: return "setting " + quoted + " cannot be set at " + std::string(scope_name(scope_)) + " scope";
    case Kind::WrongKind: return "setting " + quoted + " expects " + std::string(kind_name(value_kind_));
    case Kind::InvalidKey: return quoted + " is not a valid key or id (use A-Z a-z 0-9 _ -)";
  }
  return {};
}

namespace {

// Blanks are trimmed around the whole clause but not after the colon, so "os: x" compares against
// " x". A clause with an unknown name fails, and with it the whole expression.
bool clause_holds(std::string_view clause, const Entries& facts, const Entries& groups) {
  clause = text::trim(clause);
  // The first colon splits, so "group:a:b" asks for the group "a:b".
  const std::size_t colon = clause.find(':');
  if (colon == std::string_view::npos) return false;
  const std::string_view name = clause.substr(0, colon);
  const std::string_view value = clause.substr(colon + 1);
  if (name == "type" || name == "os") {
    auto fact = facts.find(std::string(name));
    return fact != facts.end() && fact->second.is_text() && fact->second.as_text() == value;
  }
  if (name == "group") {
    auto group = groups.find(std::string(value));
    // Being listed is not enough: the group's entry must be the boolean true.
    return group != groups.end() && group->second.is_bool() && group->second.as_bool();
  }
  return false;
}

// Gives field_or_null something to refer to when a document or field is missing. entries() reads
// it as having no members, so callers need no null test of their own.
const cb::Value kNull;

const cb::Value& field_or_null(const ds::Document* doc, std::string_view key) {
  if (doc == nullptr) return kNull;
  const cb::Value* value = doc->get(key);
  return value != nullptr ? *value : kNull;
}

// The layers of `app` that select the device of `host`, in the order they
// apply: priority ascending, then id ascending.
std::vector<Layer> applicable_layers(const ds::Document& app, const ds::Document& host) {
  // Say the layers are a with priority 5, and b and c with priority 0. The cursor gives a, b, c
  // and the sort makes that b, c, a, so a is applied last and wins.
  std::vector<Layer> kept;
  LayerCursor cursor(entries(field_or_null(&app, "layers")));
  while (std::optional<Layer> layer = next_matching_layer(cursor, host)) kept.push_back(std::move(*layer));
  // The cursor gave them by id already; a stable sort keeps that for ties.
  std::stable_sort(kept.begin(), kept.end(), [](const Layer& a, const Layer& b) { return a.priority < b.priority; });
  return kept;
}

bool allowed(const SettingSpec& row, Scope scope) {
  return std::find(row.scopes.begin(), row.scopes.end(), scope) != row.scopes.end();
}

// Puts the place's value of the row's key, if any, over `current`.
void apply_value(const SettingSpec& row, Scope scope, const Entries& place, cb::Value& current) {
  auto found = place.find(row.key);
  if (found == place.end()) return;
  const cb::Value& value = found->second;
  // Returning here leaves `current` alone, so a misplaced or wrongly typed value does not hide a
  // good one from a weaker place.
  if (!allowed(row, scope) || !fits_kind(value, row.kind)) return;
  // A Map row takes this branch too while its value so far is not a map, since there is nothing to
  // merge with.
  if (row.kind != ValueKind::Map || !current.is_map()) {
    current = value;
    return;
  }
  // Over {a: 1, b: 2}, a value {b: 3, c: 4} gives {a: 1, b: 3, c: 4}. The merge is one level deep:
  // a nested map under a shared key is replaced whole. Entries whose key is not text are lost on
  // the way.
  Entries merged = entries(current);
  // entries() returns a copy, so moving the items out leaves the place unchanged for other rows.
  for (auto& [key, item] : entries(value)) merged.insert_or_assign(key, std::move(item));
  cb::Map out;
  out.reserve(merged.size());
  for (auto& [key, item] : merged) out.emplace_back(cb::Value(key), std::move(item));
  current = cb::Value(std::move(out));
}

}  // namespace

std::optional<Layer> next_matching_layer(LayerCursor& cursor, const ds::Document& host) {
  for (; cursor.next_ != cursor.layers_.end(); ++cursor.next_) {
    const auto& [id, value] = *cursor.next_;
    const Entries layer = entries(value);
    auto match = layer.find("match");
    if (match == layer.end() || !match->second.is_text() || !matches(match->second.as_text(), host)) continue;
    Layer found{0, id, {}};
    // A missing or non-integer priority stays 0, so a layer with a negative one is applied before
    // it and is weaker.
    if (auto priority = layer.find("priority"); priority != layer.end() && priority->second.is_integer()) {
      found.priority = priority->second.as_integer();
    }
    if (auto settings = layer.find("settings"); settings != layer.end()) found.settings = entries(settings->second);
    // The return skips the loop's own increment; without this step the next call would give the
    // same layer again and the caller's loop would not end.
    ++cursor.next_;
    return found;
  }
  return std::nullopt;
}

bool matches(std::string_view expression, const ds::Document& host) {
  const Entries facts = entries(field_or_null(&host, "facts"));
  const Entries groups = entries(field_or_null(&host, "groups"));
  // Every clause, the empty ones of an empty expression or a stray comma too.
  std::size_t start = 0;
  // "type:x,os:y" is cut at index 6 into "type:x", then from index 7 to the end into "os:y". An
  // empty expression still yields one empty clause, which fails, so an empty match selects no
  // device.
  while (true) {
    const std::size_t comma = expression.find(',', start);
    const std::string_view clause = expression.substr(start, comma == std::string_view::npos ? comma : comma - start);
    if (!clause_holds(clause, facts, groups)) return false;
    if (comma == std::string_view::npos) return true;
    start = comma + 1;
  }
}

const SettingSpec* Schema::setting(std::string_view key) const {
  auto row = std::find_if(settings.begin(), settings.end(), [&](const SettingSpec& s) { return s.key == key; });
  // The pointer goes into the vector, so it holds only until `settings` is changed.
  return row == settings.end() ? nullptr : &*row;
}

const StatusSpec* Schema::status_row(std::string_view key) const {
  auto row = std::find_if(status.begin(), status.end(), [&](const StatusSpec& s) { return s.key == key; });
  return row == status.end() ? nullptr : &*row;
}

std::expected<void, SchemaError> Schema::check_entry(std::string_view key, std::string_view id, Scope scope) const {
  // Tested before the lookup, so a key with bad characters is reported as invalid and not as
  // unknown.
  if (!is_valid_key(key)) return std::unexpected(SchemaError::invalid_key(std::string(key)));
  if (!is_valid_key(id)) return std::unexpected(SchemaError::invalid_key(std::string(id)));
  const SettingSpec* row = setting(key);
  if (row == nullptr) return std::unexpected(SchemaError::unknown_setting(std::string(key)));
  if (!allowed(*row, scope)) return std::unexpected(SchemaError::wrong_scope(std::string(key), scope));
  if (row->kind != ValueKind::Map) return std::unexpected(SchemaError::wrong_kind(std::string(key), row->kind));
  return {};
}

Entries Schema::resolve(const ds::Document* app, const ds::Document* host, const Entries& local) const {
  // A null document reads as one without settings, so each place can be applied below without a
  // test.
  const Entries user_values = entries(field_or_null(app, "settings"));
  const Entries host_values = entries(field_or_null(host, "settings"));
  // Layers select devices by their hostState: without it none applies.
  const std::vector<Layer> layers =
      app != nullptr && host != nullptr ? applicable_layers(*app, *host) : std::vector<Layer>{};

  Entries out;
  // Take an Int row with default 1, user value 2, two layers giving 3 and then 4, and local value
  // 6. The result is 6 if the row allows all these scopes, and 4 if it does not allow Local. A row
  // no place sets still comes out, with its default.
  for (const SettingSpec& row : settings) {
    cb::Value value = row.default_value;
    apply_value(row, Scope::User, user_values, value);
    for (const Layer& layer : layers) apply_value(row, Scope::Group, layer.settings, value);
    apply_value(row, Scope::Host, host_values, value);
    apply_value(row, Scope::Local, local, value);
    out.insert_or_assign(row.key, std::move(value));
  }
  return out;
}

}  // namespace ostrel_backend::app_state

// A device's settings resolved from appState and hostState documents that
// arrive from the identity's other devices: the input is up to three CBOR
// items in a row, the appState, the hostState and the local values (a
// non-map item stands for a missing document). Whatever they hold, the
// resolution gives every declared key once, a value of the row's kind, and
// merged maps with text keys in byte order; layer matches never fail.
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "backend/app_state/settings.h"
#include "backend/app_state/shared_state.h"
#include "common/fuzz/fuzz.h"

namespace cb = common::cbor;
namespace ds = document_store;
namespace as = ostrel_backend::app_state;

namespace {

// The app's rows and one of every other kind, each allowed at some scopes.
const as::Schema& schema() {
  static const as::Schema s = [] {
    as::Schema wide = ostrel_backend::shared_state::schema();
    using as::Scope;
    using as::ValueKind;
    wide.settings.push_back({cb::Value(false), "quiet", {Scope::Group, Scope::Local}, ValueKind::Bool});
    wide.settings.push_back({cb::Value(0), "limit", {Scope::User, Scope::Group, Scope::Host}, ValueKind::Int});
    wide.settings.push_back({cb::Value(""), "theme", {Scope::User, Scope::Group}, ValueKind::Text});
    wide.settings.push_back({cb::Value(cb::Bytes{}), "key", {Scope::Host, Scope::Local}, ValueKind::Bytes});
    wide.settings.push_back({cb::Value(cb::Map{}), "groupMap", {Scope::Group}, ValueKind::Map});
    return wide;
  }();
  return s;
}

// The next item of the input, or null once it is used up or unreadable.
cb::Value next_item(std::span<const std::uint8_t>& rest) {
  if (rest.empty()) return cb::Value();
  auto item = cb::decode_prefix(rest);
  if (!item) {
    rest = {};
    return cb::Value();
  }
  rest = rest.subspan(item->second);
  return std::move(item->first);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::span<const std::uint8_t> rest(data, size);
  cb::Value app_value = next_item(rest);
  cb::Value host_value = next_item(rest);
  const as::Entries local = as::entries(next_item(rest));
  std::optional<ds::Document> app, host;
  if (app_value.is_map()) app.emplace(std::move(app_value));
  if (host_value.is_map()) host.emplace(std::move(host_value));

  const as::Entries resolved = schema().resolve(app ? &*app : nullptr, host ? &*host : nullptr, local);
  FUZZ_CHECK(resolved.size() == schema().settings.size());
  for (const as::SettingSpec& row : schema().settings) {
    auto found = resolved.find(row.key);
    FUZZ_CHECK(found != resolved.end());
    FUZZ_CHECK(as::fits_kind(found->second, row.kind));
    if (row.kind != as::ValueKind::Map) continue;
    // Every map default here is a map, so every value was merged into one.
    const cb::Map& map = found->second.as_map();
    for (std::size_t i = 0; i < map.size(); ++i) {
      FUZZ_CHECK(map[i].first.is_text());
      if (i > 0) FUZZ_CHECK(map[i - 1].first.as_text() < map[i].first.as_text());
    }
  }
  // The same inputs give the same bytes (compared encoded: NaN is unequal to itself).
  auto encoded = [](const as::Entries& e) {
    cb::Map map;
    for (const auto& [key, value] : e) map.emplace_back(cb::Value(key), value);
    return cb::encode(cb::Value(std::move(map)));
  };
  FUZZ_CHECK(encoded(schema().resolve(app ? &*app : nullptr, host ? &*host : nullptr, local)) == encoded(resolved));

  // Every layer's match, and every text value of the host, as an expression.
  if (app && host) {
    for (const auto& [id, layer] : as::entries(app->get("layers") ? *app->get("layers") : cb::Value())) {
      if (const cb::Value* match = layer.find("match"); match && match->is_text()) (void)as::matches(match->as_text(), *host);
    }
  }
  if (host) {
    for (const auto& [key, value] : host->entries()) {
      if (value.is_text()) (void)as::matches(value.as_text(), *host);
    }
  }
  return 0;
}

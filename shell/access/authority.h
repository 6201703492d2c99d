// Which page may call which facility command: the application's one
// capability resolved into a command table, and the authority that decides
// each call from a page by that table. Built in memory once, while the
// application context is made; only read afterwards.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shell/access/access_map.h"

namespace shell::access {

// Facility commands begin with this marker: "plugin:window|minimize".
inline constexpr std::string_view kPluginMarker = "plugin:";

// A wildcard pattern over labels in which only the star is special (any run
// of characters, none included); every other character matches itself,
// letter case included.
class Pattern {
 public:
  explicit Pattern(std::string text);
  const std::string& text() const { return text_; }
  bool matches(std::string_view label) const;

 private:
  std::string text_;
  std::vector<std::string> pieces_;  // the text split at its stars
};

struct Grant {
  std::vector<Pattern> windows;
  std::vector<Pattern> webviews;
  // Absent: local, the application's own pages. Present: a remote page
  // whose address matches.
  std::optional<Pattern> remote;
  std::optional<std::uint64_t> scope;
};

// Command key ("plugin:window|close") to its grants, in the order built.
using CommandTable = std::map<std::string, std::vector<Grant>>;
struct ScopeValues {
  std::vector<Json> allow;
  std::vector<Json> deny;
};
using CommandScopes = std::map<std::uint64_t, ScopeValues>;
using GlobalScopes = std::map<std::string, ScopeValues>;

// "plugin:window|close" for the window facility's command "close": the
// facility's key without the namespace word.
std::string command_key(std::string_view facility_key, std::string_view command);

// The capability's permissions ("core:default", "core:window:allow-close")
// expanded through `map` into allowed and denied command tables, each grant
// covering `windows` on local pages. An error names a reference that no
// manifest holds.
struct ResolvedTables {
  CommandTable allowed;
  CommandTable denied;
};
std::expected<ResolvedTables, std::string> resolve(const AccessMap& map, const std::vector<std::string>& permissions,
                                                   const std::vector<std::string>& windows);

// The application's capability: the windows it covers and what it grants.
const std::vector<std::string>& capability_windows();
const std::vector<std::string>& capability_permissions();

// One call from a page.
struct Call {
  std::string_view command;
  std::string_view window;   // the calling window's label
  std::string_view webview;  // the calling web view's label
  std::string_view page;     // the page's address
  bool local = false;        // the page is the application's own content
};

struct Decision {
  enum class Route { AppCommand, Facility, Refused };
  Route route = Route::Refused;
  std::size_t grants = 0;  // matching grants of an allowed facility call
  std::string error;       // of a refused call
};

class AccessAuthority {
 public:
  AccessAuthority(AccessMap map, CommandTable allowed, CommandTable denied, CommandScopes command_scopes,
                  GlobalScopes global_scopes, bool app_manifest);

  // The application's: the built-in map and its capability resolved.
  static std::expected<AccessAuthority, std::string> application();

  // The application's own commands from its own pages go to its dispatcher;
  // a facility command goes through the tables; anything else is refused
  // with "command {name} not allowed".
  Decision decide(const Call& call) const;

  const AccessMap& map() const { return map_; }
  const CommandTable& allowed() const { return allowed_; }
  const CommandTable& denied() const { return denied_; }
  const CommandScopes& command_scopes() const { return command_scopes_; }
  const GlobalScopes& global_scopes() const { return global_scopes_; }
  bool app_manifest() const { return app_manifest_; }

  AccessAuthority(AccessAuthority&& other) noexcept;

 private:
  AccessMap map_;
  CommandTable allowed_;
  CommandTable denied_;
  CommandScopes command_scopes_;
  GlobalScopes global_scopes_;
  bool app_manifest_ = false;
  // Held for each decision: calls from several windows may come at once.
  mutable std::mutex mutex_;
};

// The refusal's text.
std::string not_allowed_text(std::string_view command);

}  // namespace shell::access

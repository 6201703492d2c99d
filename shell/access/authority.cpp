/*
 * Decides whether a page may call a command. At start-up, resolve() follows the capability's
 * permission references through the access map, sets within sets, until it reaches single
 * permissions, and files a grant under each command's key. AccessAuthority keeps the resulting
 * tables, and decide() looks a call's command up in them, the denied table first. The two sides
 * meet only in the key text made by command_key(), such as "plugin:window|close", so a change to
 * that format must also suit what the pages send.
 */
#include "shell/access/authority.h"

#include <fmt/format.h>

namespace shell::access {

namespace {

// Sets may name sets; the built-in data nests two deep. A deeper chain is a
// loop in the data.
constexpr int kMaxDepth = 8;

// A grant without a remote pattern fits only local calls, and one with it fits only calls that are
// not local and whose address matches. After that, one matching window or web view label is
// enough; a grant with both lists empty matches nothing.
bool grant_matches(const Grant& grant, const Call& call) {
  const bool context = grant.remote ? !call.local && grant.remote->matches(call.page) : call.local;
  if (!context) return false;
  for (const Pattern& p : grant.windows) {
    if (p.matches(call.window)) return true;
  }
  for (const Pattern& p : grant.webviews) {
    if (p.matches(call.webview)) return true;
  }
  return false;
}

// Walks the references for one resolve() call and collects grants in `tables`. It only borrows the
// map and the window list, so it must not outlive them.
struct Resolver {
  const AccessMap& map;
  const std::vector<std::string>& windows;
  ResolvedTables tables;

  // Leaves `remote` and `webviews` unset, so each grant made here covers local pages in the given
  // windows only.
  Grant grant() const {
    Grant g;
    for (const std::string& w : windows) g.windows.emplace_back(w);
    return g;
  }

  std::expected<void, std::string> global(std::string_view reference, int depth) {
    // Splits at the last colon because facility keys contain one themselves:
    // "core:window:allow-close" becomes key "core:window" and identifier "allow-close".
    const std::size_t colon = reference.rfind(':');
    if (colon == std::string_view::npos) return std::unexpected(fmt::format("permission {} names no manifest", reference));
    return expand(reference.substr(0, colon), reference.substr(colon + 1), depth);
  }

  std::expected<void, std::string> set(std::string_view key, const PermissionSet& s, int depth) {
    for (const std::string& member : s.permissions) {
      // A member with a colon may lead to another manifest; one without stays in this one. Both go
      // one level deeper, and the first failure ends the walk.
      auto done = member.find(':') != std::string::npos ? global(member, depth + 1) : expand(key, member, depth + 1);
      if (!done) return done;
    }
    return {};
  }

  std::expected<void, std::string> expand(std::string_view key, std::string_view id, int depth) {
    // This check ends a set that reaches itself. "core:default" starts at depth 0,
    // "core:path:default" is at 1 and its permissions at 2, well below the limit.
    if (depth > kMaxDepth) return std::unexpected(fmt::format("permission sets nest too deep at {}:{}", key, id));
    const auto manifest = map.find(std::string(key));
    if (manifest == map.end()) return std::unexpected(fmt::format("permission {}:{}: no manifest {}", key, id, key));
    const Manifest& m = manifest->second;
    // Sets are tried before permissions, so a set hides a permission of the same name.
    if (id == m.default_set.identifier) return set(key, m.default_set, depth);
    if (auto named = m.sets.find(std::string(id)); named != m.sets.end()) return set(key, named->second, depth);
    const auto permission = m.permissions.find(std::string(id));
    if (permission == m.permissions.end()) return std::unexpected(fmt::format("permission {}:{} not found", key, id));
    // Grants are appended without looking for repeats, so a permission reached by two routes
    // leaves two grants under its key.
    for (const std::string& c : permission->second.allowed_commands) tables.allowed[command_key(key, c)].push_back(grant());
    for (const std::string& c : permission->second.denied_commands) tables.denied[command_key(key, c)].push_back(grant());
    return {};
  }
};

}  // namespace

// There is one piece more than there are stars, so the list is never empty: "main" gives one
// piece, "main-*" gives "main-" and an empty one. At the last piece `star - start` is huge, and
// substr cuts it to the end of the text.
Pattern::Pattern(std::string text) : text_(std::move(text)) {
  std::size_t start = 0;
  for (;;) {
    const std::size_t star = text_.find('*', start);
    pieces_.push_back(text_.substr(start, star - start));
    if (star == std::string::npos) break;
    start = star + 1;
  }
}

bool Pattern::matches(std::string_view label) const {
  if (pieces_.size() == 1) return label == pieces_.front();
  const std::string& first = pieces_.front();
  const std::string& last = pieces_.back();
  if (!label.starts_with(first)) return false;
  std::size_t at = first.size();
  // Each middle piece at its leftmost place leaves the most room for the rest.
  for (std::size_t i = 1; i + 1 < pieces_.size(); ++i) {
    const std::size_t found = label.find(pieces_[i], at);
    if (found == std::string_view::npos) return false;
    at = found + pieces_[i].size();
  }
  // The length test keeps the last piece from overlapping text already used: "ab*ba" must not
  // match "aba", where only one character is left after "ab".
  return label.size() - at >= last.size() && label.ends_with(last);
}

std::string command_key(std::string_view facility_key, std::string_view command) {
  std::string_view facility = facility_key;
  const std::string prefix = std::string(kNamespace) + ":";
  // The prefix includes the colon, so "core:window" becomes "window" while "dialog" stays whole.
  if (facility.starts_with(prefix)) facility.remove_prefix(prefix.size());
  return fmt::format("{}{}|{}", kPluginMarker, facility, command);
}

std::expected<ResolvedTables, std::string> resolve(const AccessMap& map, const std::vector<std::string>& permissions,
                                                   const std::vector<std::string>& windows) {
  Resolver r{map, windows, {}};
  for (const std::string& p : permissions) {
    if (auto done = r.global(p, 0); !done) return std::unexpected(done.error());
  }
  // The explicit move is needed: a member of a local object would otherwise be copied.
  return std::move(r.tables);
}

const std::vector<std::string>& capability_windows() {
  // "main" is listed beside "main-*" because the pattern requires the hyphen.
  static const std::vector<std::string> kWindows = {"dashboard", "main", "main-*"};
  return kWindows;
}

const std::vector<std::string>& capability_permissions() {
  // The umbrella's default set, and what the page's own top bar needs.
  static const std::vector<std::string> kPermissions = {
      "core:default",
      "core:window:allow-start-dragging",
      "core:window:allow-minimize",
      "core:window:allow-toggle-maximize",
      "core:window:allow-close",
      "core:window:allow-is-maximized",
  };
  return kPermissions;
}

AccessAuthority::AccessAuthority(AccessMap map, CommandTable allowed, CommandTable denied, CommandScopes command_scopes,
                                 GlobalScopes global_scopes, bool app_manifest)
    : map_(std::move(map)),
      allowed_(std::move(allowed)),
      denied_(std::move(denied)),
      command_scopes_(std::move(command_scopes)),
      global_scopes_(std::move(global_scopes)),
      app_manifest_(app_manifest) {}

// Written out because a std::mutex cannot be moved; the new object starts with its own. A new
// field has to be added here as well, and no other thread may be using `other` meanwhile.
AccessAuthority::AccessAuthority(AccessAuthority&& other) noexcept
    : map_(std::move(other.map_)),
      allowed_(std::move(other.allowed_)),
      denied_(std::move(other.denied_)),
      command_scopes_(std::move(other.command_scopes_)),
      global_scopes_(std::move(other.global_scopes_)),
      app_manifest_(other.app_manifest_) {}

std::expected<AccessAuthority, std::string> AccessAuthority::application() {
  AccessMap map = built_in_access_map();
  auto tables = resolve(map, capability_permissions(), capability_windows());
  if (!tables) return std::unexpected(tables.error());
  // The tables own their strings and patterns, so moving the map after resolving leaves them
  // intact.
  return AccessAuthority(std::move(map), std::move(tables->allowed), std::move(tables->denied), {}, {}, false);
}

Decision AccessAuthority::decide(const Call& call) const {
  Decision d;
  // The application's own commands skip the tables. The same command from a page that is not local
  // falls through and is refused unless the tables hold its key.
  if (!call.command.starts_with(kPluginMarker) && !app_manifest_ && call.local) {
    d.route = Decision::Route::AppCommand;
    return d;
  }
  std::lock_guard lock(mutex_);
  const std::string key(call.command);
  // One matching denial outweighs any number of allowing grants.
  if (auto denied = denied_.find(key); denied != denied_.end()) {
    for (const Grant& g : denied->second) {
      if (grant_matches(g, call)) {
        d.error = not_allowed_text(call.command);
        return d;
      }
    }
  }
  if (auto allowed = allowed_.find(key); allowed != allowed_.end()) {
    // Counts all matches: is_maximized called from window "main" gives 2, once through
    // "core:default" and once through the capability's own entry.
    for (const Grant& g : allowed->second) d.grants += grant_matches(g, call) ? 1 : 0;
  }
  if (d.grants == 0) {
    d.error = not_allowed_text(call.command);
    return d;
  }
  d.route = Decision::Route::Facility;
  return d;
}

std::string not_allowed_text(std::string_view command) { return fmt::format("command {} not allowed", command); }

}  // namespace shell::access

/*
 * Turns literal tables of command names into the map from permission names to commands. Each
 * facility's table goes through uniform(), which makes an allow and a deny permission per command
 * and a default set from the table's leading entries; dialog() builds its manifest by hand because
 * some of its operations share a command. built_in_access_map() files the manifests under their
 * keys and adds an umbrella that holds no permissions, only references to the facilities' default
 * sets. Position and spelling in the tables carry meaning: default sets are cut off by count, and
 * references are matched by text.
 */
#include "shell/access/access_map.h"

#include <array>
#include <span>

namespace shell::access {

namespace {

using Names = std::span<const std::string_view>;

// One facility's operations as command names: the default set's first, in
// the default set's order, then the rest.
struct Facility {
  std::string_view name;  // after the namespace word
  // Must not exceed the length of `commands`: uniform() indexes that far without a check.
  std::size_t in_default;
  // A view only. It points at the constexpr arrays below, which live as long as the program.
  Names commands;
};

// The declared length has to follow the list. Too many names do not compile, but too few are
// padded with empty ones, which uniform() would turn into permissions called "allow-" and "deny-".
// A name added to the default group also raises the 8 in kFacilities.
constexpr std::array<std::string_view, 16> kApp = {
    "version", "name", "toolkit_version", "identifier", "bundle_type", "register_listener", "remove_listener",
    "supports_multiple_windows",
    // not in the default set
    "app_hide", "app_show", "default_window_icon", "exit", "fetch_data_store_identifiers", "remove_data_store",
    "set_app_theme", "set_dock_visibility"};

constexpr std::array<std::string_view, 4> kEvent = {"listen", "unlisten", "emit", "emit_to"};

constexpr std::array<std::string_view, 5> kImage = {"new", "from_bytes", "from_path", "rgba", "size"};

constexpr std::array<std::string_view, 22> kMenu = {
    "new", "append", "prepend", "insert", "remove", "remove_at", "items", "get", "popup", "create_default",
    "set_as_app_menu", "set_as_window_menu", "text", "set_text", "is_enabled", "set_enabled", "set_accelerator",
    "set_as_windows_menu_for_nsapp", "set_as_help_menu_for_nsapp", "is_checked", "set_checked", "set_icon"};

constexpr std::array<std::string_view, 8> kPath = {"resolve_directory", "resolve", "normalize", "join",
                                                   "dirname", "extname", "basename", "is_absolute"};

constexpr std::array<std::string_view, 1> kResources = {"close"};

constexpr std::array<std::string_view, 12> kTray = {
    "new", "get_by_id", "remove_by_id", "set_icon", "set_menu", "set_tooltip", "set_title", "set_visible",
    "set_temp_dir_path", "set_icon_as_template", "set_icon_with_template", "set_show_menu_on_left_click"};

// Inserting a name among the first four without raising the count in kFacilities would push
// internal_toggle_devtools out of the default set.
constexpr std::array<std::string_view, 18> kWebview = {
    "get_all_webviews", "webview_position", "webview_size", "internal_toggle_devtools",
    // not in the default set
    "clear_all_browsing_data", "create_webview", "create_webview_window", "print", "reparent",
    "set_webview_auto_resize", "set_webview_background_color", "set_webview_focus", "set_webview_position",
    "set_webview_size", "set_webview_zoom", "webview_close", "webview_hide", "webview_show"};

// The first 28 names, up to internal_toggle_maximize, form the default set. The 51 from "center"
// on must be granted by name, as "core:window:allow-close" does.
constexpr std::array<std::string_view, 79> kWindow = {
    "get_all_windows", "scale_factor", "inner_position", "outer_position", "inner_size", "outer_size",
    "is_fullscreen", "is_minimized", "is_maximized", "is_focused", "is_decorated", "is_resizable",
    "is_maximizable", "is_minimizable", "is_closable", "is_visible", "is_enabled", "title", "current_monitor",
    "primary_monitor", "monitor_from_point", "available_monitors", "cursor_position", "theme",
    "is_always_on_top", "activity_name", "scene_identifier", "internal_toggle_maximize",
    // not in the default set
    "center", "close", "create", "destroy", "hide", "maximize", "minimize", "request_user_attention",
    "set_always_on_bottom", "set_always_on_top", "set_background_color", "set_badge_count", "set_badge_label",
    "set_closable", "set_content_protected", "set_cursor_grab", "set_cursor_icon", "set_cursor_position",
    "set_cursor_visible", "set_decorations", "set_effects", "set_enabled", "set_focus", "set_focusable",
    "set_fullscreen", "set_fullscreen_on_monitor", "set_icon", "set_ignore_cursor_events", "set_max_size",
    "set_maximizable", "set_min_size", "set_minimizable", "set_overlay_icon", "set_position",
    "set_progress_bar", "set_resizable", "set_shadow", "set_simple_fullscreen", "set_size",
    "set_size_constraints", "set_skip_taskbar", "set_theme", "set_title", "set_title_bar_style",
    "set_visible_on_all_workspaces", "show", "start_dragging", "start_resize_dragging", "toggle_maximize",
    "unmaximize", "unminimize"};

// The eight facilities of the namespace in key order, then the window.
const std::array<Facility, 9> kFacilities = {{
    {"app", 8, kApp},
    {"event", 4, kEvent},
    {"image", 5, kImage},
    {"menu", 22, kMenu},
    {"path", 8, kPath},
    {"resources", 1, kResources},
    {"tray", 12, kTray},
    {"webview", 4, kWebview},
    {"window", 28, kWindow},
}};

// The umbrella's default set reaches the facilities' default sets in this
// order.
constexpr std::array<std::string_view, 9> kUmbrellaOrder = {"path", "event", "window", "webview", "app",
                                                            "image", "resources", "menu", "tray"};

std::string text(std::string_view v) { return std::string(v); }

// Keeps the map key equal to the permission's identifier. The key is copied out before `p` is
// moved from, and a second permission with the same identifier replaces the first.
void put(Manifest& m, Permission p) {
  std::string key = p.identifier;
  m.permissions.insert_or_assign(std::move(key), std::move(p));
}

// The identifier and the command are separate arguments because they can differ: the identifier
// has hyphens, and in dialog() it may even name another operation. The command keeps its
// underscores, since it becomes part of the key that calls are looked up by.
Permission allow(std::string identifier, std::string_view command) {
  Permission p;
  p.identifier = std::move(identifier);
  p.allowed_commands.push_back(text(command));
  return p;
}

Permission deny(std::string identifier, std::string_view command) {
  Permission p;
  p.identifier = std::move(identifier);
  p.denied_commands.push_back(text(command));
  return p;
}

// The shared identifier is what lets a reference such as "core:path:default" find the set in
// whichever manifest it names.
PermissionSet default_set(std::vector<std::string> permissions) {
  return PermissionSet{text(kDefaultSet), "", std::move(permissions)};
}

// Every operation an allow and a deny permission naming its one command;
// the default set the allow permissions of its first `in_default`.
Manifest uniform(std::size_t in_default, Names commands) {
  Manifest m;
  std::vector<std::string> defaults;
  // Members carry no colon, so they are looked up in the manifest that holds the set. For the log
  // facility, with a count of 1, the result is the single member "allow-log".
  for (std::size_t i = 0; i < in_default; ++i) defaults.push_back(permission_identifier(kAllow, commands[i]));
  m.default_set = default_set(std::move(defaults));
  for (std::string_view command : commands) put(m, allow(permission_identifier(kAllow, command), command));
  // The "allow-" and "deny-" prefixes keep the two groups apart in one map, so n distinct commands
  // give 2n permissions.
  for (std::string_view command : commands) put(m, deny(permission_identifier(kDeny, command), command));
  return m;
}

// Ask and confirm govern the message command under their own names.
Manifest dialog() {
  // Pairs of operation and command. "ask" yields "allow-ask" and "deny-ask", both naming the
  // command "message", so denying "ask" also denies what "allow-message" grants.
  constexpr std::array<std::pair<std::string_view, std::string_view>, 5> kOps = {
      {{"ask", "message"}, {"confirm", "message"}, {"message", "message"}, {"open", "open"}, {"save", "save"}}};
  Manifest m;
  // "allow-ask" and "allow-confirm" are left out, yet their command is covered, because
  // "allow-message" names the same one.
  m.default_set = default_set({"allow-message", "allow-save", "allow-open"});
  for (const auto& [op, command] : kOps) put(m, allow(permission_identifier(kAllow, op), command));
  for (const auto& [op, command] : kOps) put(m, deny(permission_identifier(kDeny, op), command));
  return m;
}

}  // namespace

// Only the command part is rewritten; `word` is copied as given. The mapping cannot be reversed:
// "set_icon" and "set-icon" would both give "allow-set-icon".
std::string permission_identifier(std::string_view word, std::string_view command) {
  std::string id(word);
  id.push_back('-');
  for (char c : command) id.push_back(c == '_' ? '-' : c);
  return id;
}

AccessMap built_in_access_map() {
  AccessMap map;
  Manifest umbrella;
  std::vector<std::string> reached;
  // Gives "core:path:default" and so on. These hold two colons and are split at the last one, so
  // the part before it must equal a key inserted in the loop below.
  for (std::string_view f : kUmbrellaOrder) reached.push_back(text(kNamespace) + ":" + text(f) + ":" + text(kDefaultSet));
  umbrella.default_set = default_set(std::move(reached));
  map.insert_or_assign(text(kNamespace), std::move(umbrella));
  for (const Facility& f : kFacilities) {
    map.insert_or_assign(text(kNamespace) + ":" + text(f.name), uniform(f.in_default, f.commands));
  }
  // "dialog" and "log" stand outside the namespace and are not in kUmbrellaOrder, so
  // "core:default" grants nothing from them.
  map.insert_or_assign("dialog", dialog());
  constexpr std::array<std::string_view, 1> kLog = {"log"};
  map.insert_or_assign("log", uniform(1, kLog));
  return map;
}

}  // namespace shell::access

// The application's configuration and context: names, version, the one
// main window, the package information and the default window icon, all
// literal data built in memory at start-up (no file is read), together
// with the web UI's asset source the context carries and the access
// authority over the framework's facilities.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "shell/access/authority.h"
#include "shell/asset_source.h"

namespace shell {

struct WindowConfig {
  std::string label;
  bool create_at_start = true;
  std::string page;  // a path inside the app origin
  std::string title;
  int width = 0;
  int height = 0;
  // The page draws its own top bar: on Linux the window has no title bar
  // of the window manager's.
  bool decorated = false;
  bool resizable = true;
  bool maximized = false;
  bool fullscreen = false;
  bool visible = true;
  bool focused = true;
  bool file_drop = true;
};

struct DevServer {
  std::string host;
  int port = 0;
  std::string path;
};

struct AppConfig {
  std::string product_name;
  std::string main_binary_name;
  std::string version;
  std::string identifier;
  std::vector<WindowConfig> windows;
  // No content security policy of the configuration's own: the asset
  // source sends the headers its files need.
  bool content_security_policy = false;
  bool global_script_object = false;
  DevServer dev_server;
  std::string frontend_dist;
  std::vector<std::string> icons;
  std::string minimum_system_version;
};

struct SemVer {
  unsigned major = 0;
  unsigned minor = 0;
  unsigned patch = 0;
};

struct PackageInfo {
  std::string name;
  SemVer version;
  std::vector<std::string> authors;
  std::string description;
  std::string crate_name;
};

// 32 x 32 pixels, RGBA, one byte per channel.
inline constexpr int kIconSize = 32;
using WindowIcon = std::array<std::uint8_t, kIconSize * kIconSize * 4>;
// The default window icon, in the program's constant data.
const WindowIcon& default_window_icon();

struct Context {
  AppConfig config;
  std::unique_ptr<const AssetSource> assets;
  const WindowIcon* icon = nullptr;
  PackageInfo package;
  // What pages may call of the framework's facilities.
  std::shared_ptr<const access::AccessAuthority> access;
};

// "http://localhost:1430/" read into its parts; an error for anything that
// is not an http URL with a host and a port.
std::expected<DevServer, std::string> parse_dev_server(std::string_view url);
// "MAJOR.MINOR.PATCH" with no pre-release or build part.
std::expected<SemVer, std::string> parse_version(std::string_view text);

// The Quon dashboard's window, labelled "dashboard" on the page
// "dashboard/": never made by the configuration, opened when asked for.
// It has the window manager's title bar (its page draws none).
WindowConfig dashboard_window();

// The configuration and context, around `assets`. Fails only if one of
// its own literals does not parse.
std::expected<Context, std::string> generated_context(std::unique_ptr<const AssetSource> assets);

using ContextFactory = std::function<std::expected<Context, std::string>()>;

// Runs `make` on a thread of its own with an 8 MiB stack and joins it:
// the context is a large value whatever the calling thread's stack is.
// Errors: "unable to create thread with 8MiB stack: {why}", "join context
// thread: {why}", and `make`'s own.
std::expected<Context, std::string> create_context_on_thread(const ContextFactory& make);

}  // namespace shell

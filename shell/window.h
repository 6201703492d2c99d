// The program's windows on GTK 3 and WebKitGTK: the main window's web view
// on the app origin (answered from the asset source), the `ostrel` media
// scheme, web storage kept in the state directory, the command shim each
// page invokes commands through, and the rules that keep the views on local
// pages; beside it, on the same web context, the Quon dashboard's window,
// opened when the main page asks for it (or the program does) and closed
// on its own. Everything here runs on the GTK main thread unless it says
// otherwise.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shell/asset_source.h"
#include "shell/commands.h"
#include "shell/config.h"
#include "shell/facilities.h"

typedef struct _GtkWidget GtkWidget;
typedef struct _WebKitWebView WebKitWebView;
typedef struct _WebKitWebContext WebKitWebContext;
typedef struct _WebKitUserContentManager WebKitUserContentManager;

namespace app_base {
class IngestAllowSet;
class PageChannel;
namespace notifications {
class Notifications;
}
}  // namespace app_base

namespace shell {

// The app's own origin: pages come from the asset source through it.
inline constexpr std::string_view kAppScheme = "ostrel-app";
inline constexpr std::string_view kAppOrigin = "ostrel-app://localhost";
// The name of the script message handler behind the page's invoke().
inline constexpr std::string_view kMessageHandler = "ostrel";
// The dashboard's window: its label and the page it shows.
inline constexpr std::string_view kDashboardLabel = "dashboard";
inline constexpr std::string_view kDashboardPath = "/dashboard/";

// True when `uri` is a page of the app origin.
bool on_app_origin(std::string_view uri);
// What a navigation to `uri` may do: load it (app origin), hand it to the
// system browser (a link the user followed to a web or mail address), or
// nothing. A file:// URL never loads. A link counts as followed by the
// user only on the user's own gesture: a script's click() is none.
enum class Navigation { Load, OpenOutside, Refuse };
Navigation navigation_for(std::string_view uri, bool user_link);
// Whether a page's request for a new window is a page asking for the
// dashboard: window.open("/dashboard/", "dashboard") from a user's click.
// (The toolkit does not tell the window's name: the address alone says
// it.) Every other new window is refused.
bool opens_dashboard(std::string_view uri, bool user_gesture);
// Whether a navigation to `uri` is a file the page made itself (a blob: of
// the app origin), which the dashboard's page offers to save as a download.
bool own_blob(std::string_view uri);

// A page-given text for a log line: control bytes as \xNN, so a page
// cannot move the cursor or recolour the terminal of whoever reads the log.
std::string printable(std::string_view text);

// The local paths of a drop's URI list (file: URIs only, UTF-8 paths only),
// each recorded once in `allowed` for the window `label`.
std::vector<std::string> record_drop(app_base::IngestAllowSet& allowed, std::string_view label,
                                     const std::vector<std::string>& uris);

// One request of the `ostrel` scheme and its one answer, which may be given
// from any thread (it is finished on the main thread).
struct SchemeRequest {
  std::string uri;
  std::string host;
  std::string path;
  Headers headers;
};
class SchemeResponder {
 public:
  virtual ~SchemeResponder() = default;
  virtual void finish(ServedAsset answer) = 0;
};
using SchemeHandler = std::function<void(SchemeRequest, std::shared_ptr<SchemeResponder>)>;

// The media scheme while no file store serves it: 503 "media not available
// yet" for every request.
void unavailable_media(SchemeRequest request, std::shared_ptr<SchemeResponder> responder);

// What a window hands to an extension before its view exists; each view
// of the program (the main window's, the dashboard's) is handed once.
struct WindowSetup {
  WebKitWebContext* context = nullptr;
  WebKitUserContentManager* content = nullptr;
  // The main window's view: the first handed, and the one WebDriver's
  // session starts on.
  bool main_view = false;
  // Hands a URI list to the page as a drop on the window at (x, y) does;
  // null when the view takes no drops. Does nothing once the window is gone.
  std::function<void(const std::vector<std::string>& uris, int x, int y)> drop;
  // The view; null once it is gone.
  std::function<WebKitWebView*()> view;
};
// Adds to a view before it is made; true when WebDriver is to drive it.
using WindowExtension = std::function<bool(const WindowSetup& setup)>;

struct WindowOptions {
  const WindowConfig* config = nullptr;
  // The dashboard's window; without it no dashboard opens.
  const WindowConfig* dashboard = nullptr;
  const WindowIcon* icon = nullptr;
  const AssetSource* assets = nullptr;
  // Web storage (local storage, IndexedDB, cookies) and the web cache.
  std::filesystem::path web_data_dir;
  std::filesystem::path web_cache_dir;
  // Only test programs give one (WebDriver control and the like): the
  // program that ships links none.
  WindowExtension extend;
  // Called on the main thread for each `ostrel:` request; it returns at
  // once and answers through the responder, from any thread.
  SchemeHandler media = unavailable_media;
  // Start-up data of the web extension that lets the video player read the
  // media scheme, and the directory of its socket (shown to the web
  // process's sandbox).
  std::string media_extension_data;
  std::filesystem::path media_socket_dir;
  // Decides each call of the page; without it only the app's own commands
  // pass, from the app origin.
  const access::AccessAuthority* access = nullptr;
  // Each of the app's own commands the page invokes, from the app origin only.
  std::function<void(Invocation)> invoke;
  // Each facility command the authority let through.
  std::function<void(Invocation)> facility;
  // Links the user follows off the app origin.
  std::function<void(const std::string& uri)> open_outside;
  std::shared_ptr<app_base::IngestAllowSet> dropped;
  // Asks the person where a file the dashboard's page saves goes (its name
  // suggested): `done` gets the path, or nothing when they cancelled; it
  // may be called from any thread. Without it nothing is saved.
  std::function<void(std::string suggested, std::function<void(std::optional<std::string> path)> done)> save_as;
  // Asks the person for the files a page's file field takes (one, or
  // `multiple`), in the window labelled `window`: `done` gets their paths,
  // or nothing when they cancelled; it may be called from any thread.
  // Without it the web engine shows its own dialog.
  std::function<void(bool multiple, std::string window,
                     std::function<void(std::optional<std::vector<std::string>> paths)> done)>
      choose_files;
  // The main window was closed.
  std::function<void()> closed;
};

class MainWindow {
 public:
  // Creates the window and its web view (shown when the configuration
  // says so); nothing is loaded yet.
  static std::unique_ptr<MainWindow> create(WindowOptions options);
  ~MainWindow();
  MainWindow(const MainWindow&) = delete;
  MainWindow& operator=(const MainWindow&) = delete;

  const std::string& label() const;
  // Loads the configured page from the app origin.
  void load_start_page();
  // Opens the dashboard's window on its page, or raises it when it is open.
  void open_dashboard();
  // Closes the dashboard's window (after the answers already queued for
  // its page); nothing when it is not open.
  void close_dashboard();
  bool dashboard_open() const;
  // The channel for rpc_init's channel reference of the page in the window
  // `label`; null when there is no such window. Its sends may come from any
  // thread; frames for a page that is gone are dropped.
  std::shared_ptr<app_base::PageChannel> channel(std::string_view label, const Json& reference);
  // The operations of the window `label` for the facility commands; null
  // when there is no such window.
  WindowControl* control(std::string_view label);
  // Focus changes go to `service`, and its clicks raise this window.
  void watch(const std::shared_ptr<app_base::notifications::Notifications>& service);

  struct Impl;

 private:
  explicit MainWindow(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace shell

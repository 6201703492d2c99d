#include "shell/window.h"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <optional>

#include <fmt/format.h>

#include "app-base/ingest_allow.h"
#include "app-base/notify.h"
#include "app-base/rpc_bridge.h"
#include "common/log.h"
#include "shell/bridge/page_frame_queue.h"
#include "shell/dialogs.h"
#include "common/text.h"
#include "shell/dashboard_view.h"
#include "shell/main_thread.h"
#include "shell/pools.h"

namespace shell {

extern const std::string_view kPageShim;

namespace {

// The window's widgets for jobs queued from other threads: cleared (on the
// main thread) when the window goes, so late jobs find nothing.
struct Widgets {
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
};

// Beside the program in a build tree, else where it was installed.
std::filesystem::path web_extension_dir() {
  std::error_code ignored;
  const auto beside = std::filesystem::read_symlink("/proc/self/exe", ignored).parent_path() / "web-extension";
  if (std::filesystem::is_directory(beside, ignored)) return beside;
  return OSTREL_WEB_EXTENSION_DIR;
}

std::string uri_scheme(std::string_view uri) {
  const std::size_t colon = uri.find(':');
  if (colon == std::string_view::npos) return {};
  std::string scheme(uri.substr(0, colon));
  for (char& c : scheme) c = static_cast<char>(g_ascii_tolower(c));
  return scheme;
}

// Finishes a scheme request with an answer, on the main thread.
void finish_request(WebKitURISchemeRequest* request, ServedAsset answer) {
  GBytes* bytes = g_bytes_new(answer.body.data(), answer.body.size());
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(answer.body.size()));
  webkit_uri_scheme_response_set_status(response, static_cast<guint>(answer.status), nullptr);
  if (!answer.mime.empty()) webkit_uri_scheme_response_set_content_type(response, answer.mime.c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  for (const auto& [name, value] : answer.headers) soup_message_headers_append(headers, name.c_str(), value.c_str());
  webkit_uri_scheme_response_set_http_headers(response, headers);
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

ServedAsset text_answer(int status, std::string text) {
  ServedAsset a;
  a.status = status;
  a.mime = "text/plain; charset=utf-8";
  a.body.assign(text.begin(), text.end());
  return a;
}

class RequestResponder final : public SchemeResponder {
 public:
  explicit RequestResponder(WebKitURISchemeRequest* request)
      : request_(WEBKIT_URI_SCHEME_REQUEST(g_object_ref(request))) {}
  ~RequestResponder() override {
    // A handler that never answered: the page's request must still end.
    if (!done_.exchange(true)) finish_on_main(text_answer(500, "no answer"));
  }
  void finish(ServedAsset answer) override {
    if (done_.exchange(true)) return;
    finish_on_main(std::move(answer));
  }

 private:
  void finish_on_main(ServedAsset answer) {
    run_on_main([request = request_, answer = std::move(answer)]() mutable {
      finish_request(request, std::move(answer));
      g_object_unref(request);
    });
  }
  WebKitURISchemeRequest* request_;
  std::atomic<bool> done_{false};
};

Headers request_headers(WebKitURISchemeRequest* request) {
  Headers out;
  SoupMessageHeaders* headers = webkit_uri_scheme_request_get_http_headers(request);
  if (headers == nullptr) return out;
  soup_message_headers_foreach(
      headers,
      [](const char* name, const char* value, gpointer data) {
        static_cast<Headers*>(data)->emplace_back(name, value);
      },
      &out);
  return out;
}

// The answer to one script message, given once from any thread: an
// envelope {"ok": value} or {"err": text} that the page's invoke unpacks.
class ReplyResolver final : public Resolver {
 public:
  ReplyResolver(WebKitScriptMessageReply* reply, JSCContext* context)
      : reply_(webkit_script_message_reply_ref(reply)), context_(JSC_CONTEXT(g_object_ref(context))) {}
  ~ReplyResolver() override {
    if (!answered_.exchange(true)) send(Json{{"err", "the command ended without an answer"}});
  }
  void resolve(Json value) override {
    if (answered_.exchange(true)) return;
    send(Json{{"ok", std::move(value)}});
  }
  void reject(std::string text) override {
    if (answered_.exchange(true)) return;
    send(Json{{"err", std::move(text)}});
  }

 private:
  void send(const Json& envelope) {
    // Texts that are not UTF-8 are replaced rather than failing the answer.
    std::string text = envelope.dump(-1, ' ', false, nlohmann::detail::error_handler_t::replace);
    run_on_main([reply = reply_, context = context_, text = std::move(text)] {
      JSCValue* value = jsc_value_new_string(context, text.c_str());
      webkit_script_message_reply_return_value(reply, value);
      g_object_unref(value);
      webkit_script_message_reply_unref(reply);
      g_object_unref(context);
    });
  }
  WebKitScriptMessageReply* reply_;
  JSCContext* context_;
  std::atomic<bool> answered_{false};
};

// Hands one frame to the page's channel `reference` (a JSON number or text,
// as the page made it) as a script function call with the bytes. False once the view
// is gone.
bool deliver_frame(Widgets& widgets, const Json& reference, std::span<const std::uint8_t> frame) {
  if (widgets.view == nullptr) return false;
  GVariantBuilder args;
  g_variant_builder_init(&args, G_VARIANT_TYPE_VARDICT);
  g_variant_builder_add(&args, "{sv}", "id",
                        reference.is_string() ? g_variant_new_string(reference.get_ref<const std::string&>().c_str())
                                              : g_variant_new_int64(reference.get<std::int64_t>()));
  // The call takes no byte arrays as arguments: the bytes travel as Base64
  // and the page script turns them back into a Uint8Array.
  gchar* encoded = g_base64_encode(frame.data(), frame.size());
  g_variant_builder_add(&args, "{sv}", "frame", g_variant_new_take_string(encoded));
  static constexpr std::string_view kCall = "window.__OSTREL__.deliver(id, frame)";
  webkit_web_view_call_async_javascript_function(widgets.view, kCall.data(), static_cast<gssize>(kCall.size()),
                                                 g_variant_builder_end(&args), nullptr, nullptr, nullptr, nullptr,
                                                 nullptr);
  return true;
}

class WindowShell final : public app_base::notifications::Shell {
 public:
  WindowShell(std::shared_ptr<Widgets> widgets, std::string label)
      : widgets_(std::move(widgets)), label_(std::move(label)) {}
  bool raise_window(std::string_view label) override {
    if (label != label_) return false;
    run_on_main([widgets = widgets_] {
      if (widgets->window == nullptr) return;
      gtk_window_deiconify(GTK_WINDOW(widgets->window));
      gtk_widget_show(widgets->window);
      gtk_window_present(GTK_WINDOW(widgets->window));
    });
    return true;
  }

 private:
  std::shared_ptr<Widgets> widgets_;
  std::string label_;
};

}  // namespace

bool on_app_origin(std::string_view uri) {
  if (!uri.starts_with(kAppOrigin)) return false;
  const std::string_view rest = uri.substr(kAppOrigin.size());
  return rest.empty() || rest[0] == '/' || rest[0] == '?' || rest[0] == '#';
}

Navigation navigation_for(std::string_view uri, bool user_link) {
  if (on_app_origin(uri)) return Navigation::Load;
  const std::string scheme = uri_scheme(uri);
  if (user_link && (scheme == "http" || scheme == "https" || scheme == "mailto")) return Navigation::OpenOutside;
  return Navigation::Refuse;
}

bool opens_dashboard(std::string_view uri, bool user_gesture) {
  return user_gesture && uri.starts_with(kAppOrigin) && uri.substr(kAppOrigin.size()) == kDashboardPath;
}

bool own_blob(std::string_view uri) {
  return uri.starts_with("blob:") && on_app_origin(uri.substr(5));
}

std::string printable(std::string_view text) {
  std::string out;
  for (unsigned char c : text) {
    if (c < 0x20 || c == 0x7f) {
      out += fmt::format("\\x{:02x}", c);
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  return out;
}

std::vector<std::string> record_drop(app_base::IngestAllowSet& allowed, std::string_view label,
                                     const std::vector<std::string>& uris) {
  std::vector<std::string> paths;
  for (const std::string& uri : uris) {
    gchar* host = nullptr;
    gchar* filename = g_filename_from_uri(uri.c_str(), &host, nullptr);
    // A file of another host is not a local file, whatever its path says.
    const bool local = host == nullptr || std::string_view(host) == "localhost";
    g_free(host);
    if (filename == nullptr || !local) {
      g_free(filename);
      continue;
    }
    std::string path(filename);
    g_free(filename);
    // The page hands the path back as JSON text: a name that is not UTF-8
    // could not come back as it is.
    if (!common::is_utf8(std::string_view(path))) continue;
    allowed.allow(label, path);
    paths.push_back(std::move(path));
  }
  return paths;
}

void unavailable_media(SchemeRequest, std::shared_ptr<SchemeResponder> responder) {
  ServedAsset answer = text_answer(503, "media not available yet");
  // The app's pages read the scheme across origins.
  answer.headers.emplace_back("Access-Control-Allow-Origin", std::string(kAppOrigin));
  responder->finish(std::move(answer));
}

namespace {

// One toplevel window and its web view on the program's web context: the
// main window, or the dashboard's.
struct View final : WindowControl {
  MainWindow::Impl* owner = nullptr;
  const WindowConfig* config = nullptr;
  std::shared_ptr<Widgets> widgets = std::make_shared<Widgets>();
  WebKitUserContentManager* content = nullptr;
  // The channels the current page made; closed when it goes.
  std::mutex channels_mutex;
  std::vector<std::weak_ptr<PageFrameQueue>> channels;
  // The last button press on the view: a drag the page starts begins from
  // it (Wayland moves a window only with the press that started it).
  struct Press {
    guint button = 0;
    gint x_root = 0;
    gint y_root = 0;
    guint32 time = 0;
  };
  std::optional<Press> last_press;
  // What sets this view apart from the plain one, if anything (the
  // dashboard's: dashboard_view.h).
  std::unique_ptr<ViewRole> role;

  bool is_main() const;

  std::expected<void, std::string> start_dragging() override {
    if (widgets->window == nullptr) return std::unexpected("the window is gone");
    if (!last_press) return std::unexpected("no button press to drag from");
    gtk_window_begin_move_drag(GTK_WINDOW(widgets->window), static_cast<gint>(last_press->button), last_press->x_root,
                               last_press->y_root, last_press->time);
    return {};
  }
  void minimize() override {
    if (widgets->window != nullptr) gtk_window_iconify(GTK_WINDOW(widgets->window));
  }
  void toggle_maximize() override {
    if (widgets->window == nullptr) return;
    if (gtk_window_is_maximized(GTK_WINDOW(widgets->window))) {
      gtk_window_unmaximize(GTK_WINDOW(widgets->window));
    } else {
      gtk_window_maximize(GTK_WINDOW(widgets->window));
    }
  }
  bool is_maximized() override {
    return widgets->window != nullptr && gtk_window_is_maximized(GTK_WINDOW(widgets->window));
  }
  void close() override {
    // After the answers already queued for the page.
    run_on_main([widgets = widgets] {
      if (widgets->window != nullptr) gtk_widget_destroy(widgets->window);
    });
  }
  void raise() {
    if (widgets->window == nullptr) return;
    gtk_window_deiconify(GTK_WINDOW(widgets->window));
    gtk_window_present(GTK_WINDOW(widgets->window));
  }
  void load(const std::string& page) {
    if (widgets->view == nullptr) return;
    const std::string uri = fmt::format("{}/{}", kAppOrigin, page);
    webkit_web_view_load_uri(widgets->view, uri.c_str());
  }

  static gboolean on_button_press(GtkWidget*, GdkEventButton* event, gpointer data) {
    if (event->type == GDK_BUTTON_PRESS) {
      static_cast<View*>(data)->last_press =
          Press{event->button, static_cast<gint>(event->x_root), static_cast<gint>(event->y_root), event->time};
    }
    return FALSE;
  }

  void close_channels() {
    std::vector<std::weak_ptr<PageFrameQueue>> gone;
    {
      std::lock_guard lock(channels_mutex);
      gone.swap(channels);
    }
    for (const auto& weak : gone) {
      if (auto queue = weak.lock()) queue->close();
    }
  }

  std::shared_ptr<app_base::PageChannel> channel(const Json& reference) {
    if (!reference.is_number_integer() && !reference.is_string()) return nullptr;
    auto queue = PageFrameQueue::create([](std::function<void()> job) { run_on_main(std::move(job)); },
                                        [widgets = widgets, reference](std::span<const std::uint8_t> frame) {
                                          return deliver_frame(*widgets, reference, frame);
                                        });
    std::lock_guard lock(channels_mutex);
    std::erase_if(channels, [](const auto& weak) { return weak.expired(); });
    channels.push_back(queue);
    return queue;
  }

  ~View() override {
    close_channels();
    if (widgets->window != nullptr) {
      GtkWidget* window = widgets->window;
      g_signal_handlers_disconnect_by_data(window, this);
      if (widgets->view != nullptr) g_signal_handlers_disconnect_by_data(widgets->view, this);
      if (widgets->view != nullptr && role) g_signal_handlers_disconnect_by_data(widgets->view, role.get());
      widgets->window = nullptr;
      widgets->view = nullptr;
      gtk_widget_destroy(window);
    }
    if (content != nullptr) {
      g_signal_handlers_disconnect_by_data(content, this);
      g_object_unref(content);
    }
  }

  static gboolean on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                             gpointer data);
  static gboolean on_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                            gpointer data);

  // alert and confirm show nothing, whatever reaches the view.
  static gboolean on_script_dialog(WebKitWebView*, WebKitScriptDialog*, gpointer) { return TRUE; }

  // window.open: the dashboard's request opens (or raises) the dashboard's
  // own window, a view of its own rather than one tied to the opener; no
  // other page gets a new window.
  static GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction* action, gpointer data);

  static void on_drop(GtkWidget*, GdkDragContext*, gint, gint, GtkSelectionData* selection, guint, guint,
                      gpointer data) {
    gchar** uris = gtk_selection_data_get_uris(selection);
    if (uris == nullptr) return;
    std::vector<std::string> list;
    for (gchar** u = uris; *u != nullptr; ++u) list.emplace_back(*u);
    g_strfreev(uris);
    deliver_drop(static_cast<View*>(data), list);
  }

  // A drop's URI list: its local paths join the allow-set and reach the
  // page as the event `ostrel-drop`.
  static void deliver_drop(View* self, const std::vector<std::string>& list);

  // A page that starts to go (reload, navigation) and the page that
  // replaced it: frames still queued for the old page's channels are
  // dropped, and none made by it before it went reach the next one.
  static void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
    if (event == WEBKIT_LOAD_STARTED || event == WEBKIT_LOAD_COMMITTED) static_cast<View*>(data)->close_channels();
  }

  static void on_destroy(GtkWidget*, gpointer data);

  // The view asked to close (WebDriver ending its session): the window goes.
  static void on_view_close(WebKitWebView*, gpointer data) {
    auto* self = static_cast<View*>(data);
    if (self->widgets->window != nullptr) gtk_widget_destroy(self->widgets->window);
  }

  static gboolean on_focus(GtkWidget*, GdkEventFocus* event, gpointer data);
};

}  // namespace

struct MainWindow::Impl {
  WindowOptions options;
  WebKitWebContext* context = nullptr;
  std::unique_ptr<View> main;
  // Made when first asked for; kept (its window gone) after a close until
  // it is opened again.
  std::unique_ptr<View> dashboard;
  std::shared_ptr<app_base::notifications::Notifications> watched;

  View* view_of(std::string_view label) {
    if (main && label == main->config->label) return main.get();
    if (dashboard && label == dashboard->config->label && dashboard->widgets->window != nullptr) {
      return dashboard.get();
    }
    return nullptr;
  }

  // A window and its web view on the shared context (shown when the
  // configuration says so); nothing is loaded yet.
  std::unique_ptr<View> make_view(const WindowConfig& config);

  void open_dashboard() {
    if (options.dashboard == nullptr || main == nullptr || main->widgets->window == nullptr) return;
    if (dashboard && dashboard->widgets->window != nullptr) {
      dashboard->raise();
      return;
    }
    dashboard = make_view(*options.dashboard);
    dashboard->load(options.dashboard->page);
  }

  ~Impl() {
    dashboard.reset();
    main.reset();
    if (context != nullptr) {
      g_signal_handlers_disconnect_by_data(context, this);
      g_object_unref(context);
    }
  }

  // The app origin, from the asset source on the blocking pool.
  static void serve_app(WebKitURISchemeRequest* request, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    auto responder = std::make_shared<RequestResponder>(request);
    const std::string uri = webkit_uri_scheme_request_get_uri(request);
    if (!on_app_origin(uri)) return responder->finish(text_answer(404, "not found"));
    std::string path = uri.substr(kAppOrigin.size());
    if (const std::size_t hash = path.find('#'); hash != std::string::npos) path.resize(hash);
    if (path.empty() || path[0] != '/') path.insert(0, "/");
    const AssetSource* assets = self->options.assets;
    spawn_blocking([assets, responder, path = std::move(path)] {
      auto asset = assets != nullptr ? assets->serve(path) : std::nullopt;
      responder->finish(asset ? std::move(*asset) : text_answer(404, "not found"));
    });
  }

  static void serve_media(WebKitURISchemeRequest* request, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    SchemeRequest r;
    r.uri = webkit_uri_scheme_request_get_uri(request);
    const char* path = webkit_uri_scheme_request_get_path(request);
    r.path = path != nullptr ? path : "";
    if (GUri* parsed = g_uri_parse(r.uri.c_str(), G_URI_FLAGS_NONE, nullptr)) {
      if (const char* host = g_uri_get_host(parsed)) r.host = host;
      g_uri_unref(parsed);
    }
    r.headers = request_headers(request);
    // The handler returns at once; its answer comes later from a worker.
    self->options.media(std::move(r), std::make_shared<RequestResponder>(request));
  }

  // Downloads: a view whose role saves files takes its own (the
  // dashboard's cards); any other is cancelled before it writes anything.
  static void on_download(WebKitWebContext*, WebKitDownload* download, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    WebKitWebView* from = webkit_download_get_web_view(download);
    for (View* view : {self->main.get(), self->dashboard.get()}) {
      if (view == nullptr || from == nullptr || from != view->widgets->view || !view->role) continue;
      if (view->role->take_download(download)) return;
    }
    common::log_line("[shell] refused a download");
    webkit_download_cancel(download);
  }

  // A page's file field: the program's own dialog, titled and opening as
  // the others do, instead of the web engine's (named after the program's
  // file, in the folder it was started from). Answered later: the request
  // waits until then. (Under WebDriver the automation session answers file
  // fields itself and this signal does not come.)
  static gboolean on_file_chooser(WebKitWebView*, WebKitFileChooserRequest* request, gpointer data) {
    auto* self = static_cast<View*>(data);
    const auto& choose = self->owner->options.choose_files;
    if (!choose) return FALSE;
    g_object_ref(request);
    choose(webkit_file_chooser_request_get_select_multiple(request) != FALSE, self->config->label,
           [request](std::optional<std::vector<std::string>> paths) {
             run_on_main([request, paths = std::move(paths)] {
               if (paths && !paths->empty()) {
                 std::vector<const gchar*> names;
                 for (const std::string& path : *paths) names.push_back(path.c_str());
                 names.push_back(nullptr);
                 webkit_file_chooser_request_select_files(request, names.data());
               } else {
                 webkit_file_chooser_request_cancel(request);
               }
               g_object_unref(request);
             });
           });
    return TRUE;
  }
};

namespace {

bool View::is_main() const { return owner->main.get() == this; }

gboolean View::on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                          gpointer data) {
  auto* self = static_cast<View*>(data);
  const WindowOptions& options = self->owner->options;
  auto resolver = std::make_shared<ReplyResolver>(reply, jsc_value_get_context(value));
  if (!jsc_value_is_string(value)) {
    resolver->reject("command message is not a text");
    return TRUE;
  }
  gchar* text = jsc_value_to_string(value);
  Json message = Json::parse(text, nullptr, false);
  g_free(text);
  if (message.is_discarded() || !message.is_object() || !message.contains("cmd") || !message["cmd"].is_string() ||
      !message.contains("body") || !message["body"].is_string()) {
    resolver->reject("command message is malformed");
    return TRUE;
  }
  // The app's own commands come only from its own pages; the facility
  // commands as the authority decides.
  const char* page_uri = self->widgets->view != nullptr ? webkit_web_view_get_uri(self->widgets->view) : nullptr;
  const std::string page = page_uri != nullptr ? page_uri : "";
  const std::string& command = message["cmd"].get_ref<const std::string&>();
  const std::string& label = self->config->label;
  access::Call call{command, label, label, page, on_app_origin(page)};
  access::Decision decision;
  if (options.access != nullptr) {
    decision = options.access->decide(call);
  } else if (call.local && !command.starts_with(access::kPluginMarker)) {
    decision.route = access::Decision::Route::AppCommand;
  } else {
    decision.error = access::not_allowed_text(command);
  }
  if (decision.route == access::Decision::Route::Refused) {
    resolver->reject(std::move(decision.error));
    return TRUE;
  }
  Invocation inv;
  inv.command = message["cmd"].get<std::string>();
  inv.label = label;
  inv.resolver = resolver;
  const std::string body = message["body"].get<std::string>();
  const auto kind = message.find("kind");
  if (kind != message.end() && *kind == "raw") {
    gsize size = 0;
    guchar* bytes = g_base64_decode(body.c_str(), &size);
    inv.body = app_base::CommandBody::from_raw(std::vector<std::uint8_t>(bytes, bytes + size));
    g_free(bytes);
  } else {
    inv.body = app_base::CommandBody::from_json(body);
  }
  if (auto headers = message.find("headers"); headers != message.end() && headers->is_object()) {
    for (const auto& [name, v] : headers->items()) {
      if (v.is_string()) inv.headers.emplace_back(name, v.get<std::string>());
    }
  }
  if (decision.route == access::Decision::Route::Facility) {
    if (options.facility) options.facility(std::move(inv));
  } else if (options.invoke) {
    options.invoke(std::move(inv));
  }
  return TRUE;
}

gboolean View::on_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                         gpointer data) {
  auto* self = static_cast<View*>(data);
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    return FALSE;
  }
  WebKitNavigationAction* action =
      webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  const bool new_window = type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION;
  // A link click is what WebKit calls a script's click() on a link too:
  // only the user's own gesture lets the page send anyone elsewhere.
  const bool user_link = webkit_navigation_action_is_user_gesture(action) &&
                         (webkit_navigation_action_get_navigation_type(action) == WEBKIT_NAVIGATION_TYPE_LINK_CLICKED ||
                          new_window);
  const Navigation what = navigation_for(uri != nullptr ? uri : "", user_link);
  // A page's own navigation stays in its window; new windows are made only
  // by `create` (the dashboard's).
  if (what == Navigation::Load && !new_window) return FALSE;
  // A file the page made itself, which its view's role saves: WebKit turns
  // the link into a download, whose destination the person picks.
  if (!new_window && self->role && self->role->saves(uri != nullptr ? uri : "")) return FALSE;
  if (what == Navigation::OpenOutside && self->owner->options.open_outside) self->owner->options.open_outside(uri);
  if (what == Navigation::Refuse) {
    common::log_line(fmt::format("[shell] refused to leave the app for {}", printable(uri != nullptr ? uri : "")));
  }
  webkit_policy_decision_ignore(decision);
  return TRUE;
}

GtkWidget* View::on_create(WebKitWebView*, WebKitNavigationAction* action, gpointer data) {
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  if (opens_dashboard(uri != nullptr ? uri : "", webkit_navigation_action_is_user_gesture(action))) {
    static_cast<View*>(data)->owner->open_dashboard();
  } else {
    common::log_line(fmt::format("[shell] refused a new window for {}", printable(uri != nullptr ? uri : "")));
  }
  return nullptr;
}

void View::deliver_drop(View* self, const std::vector<std::string>& list) {
  const WindowOptions& options = self->owner->options;
  if (!options.dropped) return;
  const auto paths = record_drop(*options.dropped, self->config->label, list);
  if (paths.empty() || self->widgets->view == nullptr) return;
  const std::string script = fmt::format(
      "window.dispatchEvent(new CustomEvent('ostrel-drop', {{detail: {{paths: {}}}}}))", Json(paths).dump());
  webkit_web_view_evaluate_javascript(self->widgets->view, script.c_str(), static_cast<gssize>(script.size()),
                                      nullptr, nullptr, nullptr, nullptr, nullptr);
}

void View::on_destroy(GtkWidget*, gpointer data) {
  auto* self = static_cast<View*>(data);
  self->close_channels();
  self->widgets->window = nullptr;
  self->widgets->view = nullptr;
  // The program ends with its main window; the dashboard's only closes.
  if (self->is_main() && self->owner->options.closed) self->owner->options.closed();
}

gboolean View::on_focus(GtkWidget*, GdkEventFocus* event, gpointer data) {
  auto* self = static_cast<View*>(data);
  if (self->owner->watched) self->owner->watched->set_focused(event->in != 0);
  return FALSE;
}

}  // namespace

std::unique_ptr<View> MainWindow::Impl::make_view(const WindowConfig& config) {
  auto made = std::make_unique<View>();
  View* self = made.get();
  self->owner = this;
  self->config = &config;
  const bool is_main = &config == options.config;
  if (&config == options.dashboard) {
    self->role = dashboard_view_role(options.save_as, [widgets = self->widgets](std::string script) {
      run_on_main([widgets, script = std::move(script)] {
        if (widgets->view == nullptr) return;
        webkit_web_view_evaluate_javascript(widgets->view, script.c_str(), static_cast<gssize>(script.size()), nullptr,
                                            nullptr, nullptr, nullptr, nullptr);
      });
    });
  }

  self->content = webkit_user_content_manager_new();
  // The label reaches the shim as its one parameter, quoted as JSON.
  const std::string shim =
      "((label) => {\n" + std::string(kPageShim) + "\n})(" + Json(config.label).dump() + ");\n";
  WebKitUserScript* script = webkit_user_script_new(shim.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                    WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(self->content, script);
  webkit_user_script_unref(script);
  const std::string handler(kMessageHandler);
  g_signal_connect(self->content, ("script-message-with-reply-received::" + handler).c_str(),
                   G_CALLBACK(View::on_message), self);
  webkit_user_content_manager_register_script_message_handler_with_reply(self->content, handler.c_str(), nullptr);
  bool automated = false;
  if (options.extend) {
    WindowSetup setup;
    setup.context = context;
    setup.content = self->content;
    setup.main_view = is_main;
    if (self->role) {
      setup.drop = [self, widgets = self->widgets](const std::vector<std::string>& uris, int x, int y) {
        if (widgets->view != nullptr) self->role->drop_at(uris, x, y);
      };
    } else if (config.file_drop) {
      setup.drop = [self, widgets = self->widgets](const std::vector<std::string>& uris, int, int) {
        if (widgets->view != nullptr) View::deliver_drop(self, uris);
      };
    }
    setup.view = [widgets = self->widgets] { return widgets->view; };
    automated = options.extend(setup);
  }

  GtkWidget* view = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager",
                                            self->content, "is-controlled-by-automation",
                                            static_cast<gboolean>(automated), nullptr));
  g_signal_connect(view, "decide-policy", G_CALLBACK(View::on_policy), self);
  g_signal_connect(view, "script-dialog", G_CALLBACK(View::on_script_dialog), self);
  g_signal_connect(view, "create", G_CALLBACK(View::on_create), self);
  g_signal_connect(view, "close", G_CALLBACK(View::on_view_close), self);
  g_signal_connect(view, "load-changed", G_CALLBACK(View::on_load_changed), self);
  g_signal_connect(view, "button-press-event", G_CALLBACK(View::on_button_press), self);
  g_signal_connect(view, "run-file-chooser", G_CALLBACK(on_file_chooser), self);
  if (config.file_drop) g_signal_connect(view, "drag-data-received", G_CALLBACK(View::on_drop), self);
  if (self->role) self->role->equip(WEBKIT_WEB_VIEW(view), automated);

  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), config.title.c_str());
  gtk_window_set_default_size(GTK_WINDOW(window), config.width, config.height);
  gtk_window_set_decorated(GTK_WINDOW(window), config.decorated);
  gtk_window_set_resizable(GTK_WINDOW(window), config.resizable);
  gtk_window_set_role(GTK_WINDOW(window), config.label.c_str());
  if (options.icon != nullptr) {
    // The pixels stay in the program's constant data.
    GdkPixbuf* icon = gdk_pixbuf_new_from_data(options.icon->data(), GDK_COLORSPACE_RGB, TRUE, 8, kIconSize, kIconSize,
                                               kIconSize * 4, nullptr, nullptr);
    gtk_window_set_icon(GTK_WINDOW(window), icon);
    g_object_unref(icon);
  }
  gtk_container_add(GTK_CONTAINER(window), view);
  g_signal_connect(window, "destroy", G_CALLBACK(View::on_destroy), self);
  if (is_main) {
    g_signal_connect(window, "focus-in-event", G_CALLBACK(View::on_focus), self);
    g_signal_connect(window, "focus-out-event", G_CALLBACK(View::on_focus), self);
  }
  self->widgets->window = window;
  self->widgets->view = WEBKIT_WEB_VIEW(view);
  if (config.visible) {
    gtk_widget_show_all(window);
    if (config.focused) gtk_window_present(GTK_WINDOW(window));
  }
  return made;
}

std::unique_ptr<MainWindow> MainWindow::create(WindowOptions options) {
  auto impl = std::make_unique<Impl>();
  Impl* self = impl.get();
  self->options = std::move(options);

  WebKitWebsiteDataManager* data = webkit_website_data_manager_new(
      "base-data-directory", self->options.web_data_dir.c_str(), "base-cache-directory",
      self->options.web_cache_dir.c_str(), nullptr);
  self->context = webkit_web_context_new_with_website_data_manager(data);
  g_object_unref(data);
  g_signal_connect(self->context, "download-started", G_CALLBACK(Impl::on_download), self);
  if (!self->options.media_extension_data.empty()) {
    const std::string extensions = web_extension_dir().string();
    webkit_web_context_set_web_extensions_directory(self->context, extensions.c_str());
    webkit_web_context_set_web_extensions_initialization_user_data(
        self->context, g_variant_new_string(self->options.media_extension_data.c_str()));
    webkit_web_context_add_path_to_sandbox(self->context, self->options.media_socket_dir.c_str(), FALSE);
  }
  const std::string app_scheme(kAppScheme);
  webkit_web_context_register_uri_scheme(self->context, app_scheme.c_str(), Impl::serve_app, self, nullptr);
  webkit_web_context_register_uri_scheme(self->context, "ostrel", Impl::serve_media, self, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(self->context);
  webkit_security_manager_register_uri_scheme_as_secure(security, app_scheme.c_str());
  webkit_security_manager_register_uri_scheme_as_secure(security, "ostrel");
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, "ostrel");

  self->main = self->make_view(*self->options.config);
  return std::unique_ptr<MainWindow>(new MainWindow(std::move(impl)));
}

MainWindow::MainWindow(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
MainWindow::~MainWindow() = default;

const std::string& MainWindow::label() const { return impl_->options.config->label; }

WindowControl* MainWindow::control(std::string_view label) { return impl_->view_of(label); }

void MainWindow::load_start_page() { impl_->main->load(impl_->options.config->page); }

void MainWindow::open_dashboard() { impl_->open_dashboard(); }

void MainWindow::close_dashboard() {
  if (impl_->dashboard) impl_->dashboard->close();
}

bool MainWindow::dashboard_open() const {
  return impl_->dashboard && impl_->dashboard->widgets->window != nullptr;
}

std::shared_ptr<app_base::PageChannel> MainWindow::channel(std::string_view label, const Json& reference) {
  View* view = impl_->view_of(label);
  return view != nullptr ? view->channel(reference) : nullptr;
}

void MainWindow::watch(const std::shared_ptr<app_base::notifications::Notifications>& service) {
  impl_->watched = service;
  service->set_shell(std::make_shared<WindowShell>(impl_->main->widgets, label()));
  if (impl_->main->widgets->window != nullptr) {
    service->set_focused(gtk_window_is_active(GTK_WINDOW(impl_->main->widgets->window)));
  }
}

}  // namespace shell

#include "shell/dashboard_view.h"

#include <gtk/gtk.h>

#include <algorithm>
#include <filesystem>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common/log.h"
#include "shell/dialogs.h"
#include "shell/main_thread.h"
#include "shell/pools.h"
#include "shell/window.h"

namespace shell {

namespace {

using Json = nlohmann::json;

class DashboardView final : public ViewRole {
 public:
  DashboardView(SaveAs save_as, RunScript run_script)
      : save_as_(std::move(save_as)), run_script_(std::move(run_script)) {}

  void equip(WebKitWebView* view, bool automated) override {
    g_signal_connect(view, "drag-drop", G_CALLBACK(on_drag_drop), this);
    g_signal_connect(view, "drag-data-received", G_CALLBACK(on_drop), this);
    WebKitSettings* settings = webkit_web_view_get_settings(view);
    webkit_settings_set_enable_media_stream(settings, TRUE);
    // Driven by a test, the camera is WebKit's own stand-in (and WebKit's
    // automation answers the permission itself).
    if (automated) webkit_settings_set_enable_mock_capture_devices(settings, TRUE);
    g_signal_connect(view, "permission-request", G_CALLBACK(on_permission), this);
  }

  void drop_at(const std::vector<std::string>& uris, int x, int y) override;

  // The dashboard saves a card as a file it made itself.
  bool saves(std::string_view uri) const override { return own_blob(uri); }

  bool take_download(WebKitDownload* download) override {
    if (!save_as_) return false;
    g_signal_connect_data(download, "decide-destination", G_CALLBACK(on_decide_destination), new SaveAs(save_as_),
                          [](gpointer save_as, GClosure*) { delete static_cast<SaveAs*>(save_as); },
                          GConnectFlags(0));
    g_signal_connect(download, "failed", G_CALLBACK(on_download_failed), nullptr);
    g_signal_connect(download, "finished", G_CALLBACK(on_download_finished), nullptr);
    return true;
  }

 private:
  // Its own pages may have the video devices, nothing else; every other
  // request is refused.
  static gboolean on_permission(WebKitWebView* view, WebKitPermissionRequest* request, gpointer) {
    const char* uri = webkit_web_view_get_uri(view);
    const bool own_page = uri != nullptr && on_app_origin(uri);
    bool allow = false;
    if (own_page && WEBKIT_IS_USER_MEDIA_PERMISSION_REQUEST(request)) {
      auto* media = WEBKIT_USER_MEDIA_PERMISSION_REQUEST(request);
      allow = webkit_user_media_permission_is_for_video_device(media) &&
              !webkit_user_media_permission_is_for_audio_device(media) &&
              !webkit_user_media_permission_is_for_display_device(media);
    } else if (own_page && WEBKIT_IS_DEVICE_INFO_PERMISSION_REQUEST(request)) {
      allow = true;
    }
    if (allow) {
      webkit_permission_request_allow(request);
    } else {
      webkit_permission_request_deny(request);
    }
    return TRUE;
  }

  // The engine shows the page no dropped file, so the drop point is kept
  // here and the files' contents follow it to the page as a drop event of
  // its own (their paths stay here).
  static gboolean on_drag_drop(GtkWidget*, GdkDragContext*, gint x, gint y, guint, gpointer data) {
    static_cast<DashboardView*>(data)->dropping_ = std::pair(x, y);
    return FALSE;
  }
  static void on_drop(GtkWidget*, GdkDragContext*, gint, gint, GtkSelectionData* selection, guint, guint,
                      gpointer data) {
    auto* self = static_cast<DashboardView*>(data);
    // The data the engine asks for while a drag only passes over is not a drop.
    if (!self->dropping_) return;
    const auto [x, y] = *self->dropping_;
    self->dropping_.reset();
    gchar** uris = gtk_selection_data_get_uris(selection);
    if (uris == nullptr) return;
    std::vector<std::string> list;
    for (gchar** u = uris; *u != nullptr; ++u) list.emplace_back(*u);
    g_strfreev(uris);
    self->drop_at(list, x, y);
  }

  // Answered later, from the save dialog: the download waits until then.
  static gboolean on_decide_destination(WebKitDownload* download, const gchar* suggested, gpointer data) {
    // A name, never a path the page chose.
    std::string name = suggested != nullptr ? suggested : "";
    std::replace(name.begin(), name.end(), '/', '_');
    g_object_ref(download);
    (*static_cast<SaveAs*>(data))(std::move(name), [download](std::optional<std::string> path) {
      run_on_main([download, path = std::move(path)] {
        gchar* uri = path ? g_filename_to_uri(path->c_str(), nullptr, nullptr) : nullptr;
        if (uri != nullptr) {
          // The dialog asked before a file there was replaced.
          webkit_download_set_allow_overwrite(download, TRUE);
          webkit_download_set_destination(download, uri);
        } else {
          webkit_download_cancel(download);
        }
        g_free(uri);
        g_object_unref(download);
      });
    });
    return TRUE;
  }

  // The page that offered the file hears how it went ("ostrel-saved" with
  // its path, "ostrel-save-failed" with why), so that it can say so; a save
  // the person cancelled in the dialog is neither.
  static void tell_page(WebKitDownload* download, std::string_view event, const Json& detail) {
    WebKitWebView* view = webkit_download_get_web_view(download);
    if (view == nullptr) return;
    const std::string script =
        fmt::format("window.dispatchEvent(new CustomEvent('{}', {{detail: {}}}))", event, detail.dump());
    webkit_web_view_evaluate_javascript(view, script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr,
                                        nullptr, nullptr, nullptr);
  }

  static void on_download_failed(WebKitDownload* download, GError* error, gpointer) {
    g_object_set_data(G_OBJECT(download), "ostrel-failed", GINT_TO_POINTER(1));
    if (g_error_matches(error, WEBKIT_DOWNLOAD_ERROR, WEBKIT_DOWNLOAD_ERROR_CANCELLED_BY_USER)) return;
    const std::string why = lossy_utf8(error != nullptr ? error->message : "failed");
    common::log_line(fmt::format("[shell] the file was not saved: {}", why));
    tell_page(download, "ostrel-save-failed", Json{{"error", why}});
  }

  static void on_download_finished(WebKitDownload* download, gpointer) {
    if (g_object_get_data(G_OBJECT(download), "ostrel-failed") != nullptr) return;
    const char* uri = webkit_download_get_destination(download);
    gchar* path = uri != nullptr ? g_filename_from_uri(uri, nullptr, nullptr) : nullptr;
    common::log_line(fmt::format("[shell] saved {}", printable(path != nullptr ? path : "")));
    tell_page(download, "ostrel-saved", Json{{"path", lossy_utf8(path != nullptr ? path : "")}});
    g_free(path);
  }

  SaveAs save_as_;
  RunScript run_script_;
  std::optional<std::pair<gint, gint>> dropping_;
};

void DashboardView::drop_at(const std::vector<std::string>& uris, int x, int y) {
  // Local files only, each at most this large: a card or a picture of its
  // QR code is far smaller.
  constexpr std::uintmax_t kLimit = 8u << 20;
  std::vector<std::string> paths;
  for (const std::string& uri : uris) {
    gchar* host = nullptr;
    gchar* filename = g_filename_from_uri(uri.c_str(), &host, nullptr);
    const bool local = host == nullptr || std::string_view(host) == "localhost";
    if (filename != nullptr && local) paths.emplace_back(filename);
    g_free(host);
    g_free(filename);
  }
  if (paths.empty()) return;
  spawn_blocking([run_script = run_script_, paths = std::move(paths), x, y] {
    Json files = Json::array();
    for (const std::string& path : paths) {
      std::error_code ec;
      const std::filesystem::path file(path);
      if (!std::filesystem::is_regular_file(file, ec) || std::filesystem::file_size(file, ec) > kLimit || ec) {
        common::log_line("[shell] a dropped file the dashboard does not take: not a file, or too large");
        continue;
      }
      gchar* bytes = nullptr;
      gsize size = 0;
      if (!g_file_get_contents(path.c_str(), &bytes, &size, nullptr)) continue;
      gchar* encoded = g_base64_encode(reinterpret_cast<const guchar*>(bytes), size);
      gboolean uncertain = FALSE;
      gchar* type = g_content_type_guess(path.c_str(), reinterpret_cast<const guchar*>(bytes), size, &uncertain);
      gchar* mime = type != nullptr ? g_content_type_get_mime_type(type) : nullptr;
      gchar* name = g_path_get_basename(path.c_str());
      // The page gets a name it can show: bytes that are not UTF-8 replaced.
      files.push_back({{"name", std::string(name)}, {"type", mime != nullptr ? mime : ""}, {"data", encoded}});
      g_free(name);
      g_free(mime);
      g_free(type);
      g_free(encoded);
      g_free(bytes);
    }
    if (files.empty()) return;
    run_script(fmt::format(
        "((files, x, y) => {{ const dt = new DataTransfer();"
        " for (const f of files) dt.items.add(new File([Uint8Array.from(atob(f.data), (c) => c.charCodeAt(0))],"
        " f.name, {{ type: f.type }}));"
        " (document.elementFromPoint(x, y) || document.body).dispatchEvent(new DragEvent('drop',"
        " {{ bubbles: true, cancelable: true, dataTransfer: dt, clientX: x, clientY: y }})); }})({}, {}, {})",
        files.dump(-1, ' ', false, Json::error_handler_t::replace), x, y));
  });
}

}  // namespace

std::unique_ptr<ViewRole> dashboard_view_role(SaveAs save_as, RunScript run_script) {
  return std::make_unique<DashboardView>(std::move(save_as), std::move(run_script));
}

}  // namespace shell

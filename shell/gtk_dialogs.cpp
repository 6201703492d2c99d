#include "shell/gtk_dialogs.h"

#include <gtk/gtk.h>

#include "shell/main_thread.h"

namespace shell {

namespace {

// One dialog on screen and the completion it owes.
struct Shown {
  GtkFileChooserNative* dialog = nullptr;
  DialogCompletion done;
  bool answered = false;
};

// The choice as paths, or as URIs for files that are not local.
std::vector<std::string> chosen(GtkFileChooser* chooser) {
  std::vector<std::string> out;
  GSList* files = gtk_file_chooser_get_files(chooser);
  for (GSList* f = files; f != nullptr; f = f->next) {
    GFile* file = G_FILE(f->data);
    gchar* path = g_file_get_path(file);
    gchar* text = path != nullptr ? path : g_file_get_uri(file);
    if (text != nullptr) out.emplace_back(text);
    g_free(text);
  }
  g_slist_free_full(files, g_object_unref);
  return out;
}

void on_response(GtkNativeDialog* native, gint response, gpointer data) {
  auto* shown = static_cast<Shown*>(data);
  if (shown->answered) return;
  shown->answered = true;
  if (response == GTK_RESPONSE_ACCEPT) {
    shown->done(chosen(GTK_FILE_CHOOSER(native)));
  } else {
    shown->done(std::nullopt);
  }
  // Ours is the last reference, let go once the toolkit is done with the
  // event that answered (a click, a double-click on a file, a key): a
  // dialog destroyed within it leaves that event, and the ones that follow
  // it, to widgets no longer realised (a Gtk-CRITICAL on the terminal).
  g_idle_add(
      [](gpointer o) -> gboolean {
        g_object_unref(o);
        return G_SOURCE_REMOVE;
      },
      native);
}

// The program's window labelled `label` (its role), or none.
GtkWindow* window_labelled(const std::string& label) {
  if (label.empty()) return nullptr;
  GtkWindow* found = nullptr;
  GList* windows = gtk_window_list_toplevels();
  for (GList* w = windows; w != nullptr && found == nullptr; w = w->next) {
    GtkWindow* window = GTK_WINDOW(w->data);
    const gchar* role = gtk_window_get_role(window);
    if (role != nullptr && label == role && gtk_widget_get_visible(GTK_WIDGET(window))) found = window;
  }
  g_list_free(windows);
  return found;
}

// The dialog is disposed: after its answer, or destroyed without one, when
// the completion's drop reports that.
void on_gone(gpointer data, GObject* object) {
  auto* shown = static_cast<Shown*>(data);
  const bool answered = shown->answered;
  delete shown;
  // Destroyed unanswered: our reference is still held, and is let go
  // after the dispose.
  if (!answered) {
    g_idle_add(
        [](gpointer o) -> gboolean {
          g_object_unref(o);
          return G_SOURCE_REMOVE;
        },
        object);
  }
}

void open_dialog(DialogRequest request, DialogCompletion done) {
  const bool save = request.kind == DialogRequest::Kind::Save;
  // Titled by what it is for (else the toolkit names it after the program's
  // file), and kept above the window that asked for it.
  GtkFileChooserNative* native = gtk_file_chooser_native_new(
      request.title.empty() ? nullptr : request.title.c_str(), window_labelled(request.window),
      save ? GTK_FILE_CHOOSER_ACTION_SAVE : GTK_FILE_CHOOSER_ACTION_OPEN, nullptr, nullptr);
  GtkFileChooser* chooser = GTK_FILE_CHOOSER(native);
  // Opens where the person keeps files, not in the folder the program was
  // started from.
  if (!request.folder.empty()) gtk_file_chooser_set_current_folder(chooser, request.folder.c_str());
  if (save) {
    gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
    if (!request.suggested_name.empty()) gtk_file_chooser_set_current_name(chooser, request.suggested_name.c_str());
  } else {
    gtk_file_chooser_set_select_multiple(chooser, request.multiple);
  }
  if (request.filter) {
    GtkFileFilter* filter = gtk_file_filter_new();
    gtk_file_filter_set_name(filter, request.filter->name.c_str());
    for (const std::string& extension : request.filter->extensions) {
      gtk_file_filter_add_pattern(filter, case_free_pattern(extension).c_str());
    }
    gtk_file_chooser_add_filter(chooser, filter);  // takes the floating reference
  }
  auto* shown = new Shown{native, std::move(done)};
  g_signal_connect(native, "response", G_CALLBACK(on_response), shown);
  g_object_weak_ref(G_OBJECT(native), on_gone, shown);
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(native));
}

class GtkDialogFacility final : public DialogFacility {
 public:
  void show(DialogRequest request, DialogCompletion done) override {
    // A job the loop never runs drops the completion: "closed unexpectedly".
    run_on_main([request = std::move(request), done = std::move(done)]() mutable {
      open_dialog(std::move(request), std::move(done));
    });
  }
};

}  // namespace

std::string case_free_pattern(std::string_view extension) {
  std::string pattern = "*.";
  for (char c : extension) {
    const char lower = g_ascii_tolower(c);
    const char upper = g_ascii_toupper(c);
    if (lower != upper) {
      pattern += {'[', lower, upper, ']'};
    } else if (c == '*' || c == '?' || c == '[' || c == ']' || c == '\\') {
      // Glob characters stand for themselves inside brackets.
      pattern += {'[', c, ']'};
    } else {
      pattern += c;
    }
  }
  return pattern;
}

std::shared_ptr<DialogFacility> gtk_dialog_facility() { return std::make_shared<GtkDialogFacility>(); }

}  // namespace shell

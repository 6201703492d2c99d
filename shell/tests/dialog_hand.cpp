#include "shell/tests/dialog_hand.h"

#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#include <gdk/gdkx.h>
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <deque>
#include <string>

namespace shell::testing {

namespace {

// The test's hand on the native dialogs: each file dialog that appears is
// reported on standard error ("[test-dialog] shown ..." with this process's
// id) and answered at the next SIGWINCH (the web engine keeps SIGUSR1 and
// SIGUSR2 for its own threads) with the next line of
// OSTREL_TEST_DIALOG_ANSWERS: "cancel", "save:<path>" (typed as the name)
// or "open:<path>" (selected once its folder is loaded); "click-save:<path>"
// and "click-cancel" answer with a click of the dialog's button,
// "double-click:<path>" with a double click on the file's row and
// "enter-save:<path>" with the Return key, as a person's pointer and
// keyboard make them.
std::deque<std::string> answers;
std::deque<GtkWidget*> shown;

void say(const std::string& line) {
  std::fprintf(stderr, "%s\n", line.c_str());
  std::fflush(stderr);
}

// The report of a dialog on screen, once it has a folder: the chooser
// loads the one it was given in the background.
void report(GtkFileChooser* chooser) {
  const bool save = gtk_file_chooser_get_action(chooser) == GTK_FILE_CHOOSER_ACTION_SAVE;
  std::string line = std::string("[test-dialog] shown ") + (save ? "save" : "open");
  line += gtk_file_chooser_get_select_multiple(chooser) ? " multiple" : " single";
  if (save) {
    gchar* name = gtk_file_chooser_get_current_name(chooser);
    line += std::string(" name=") + (name != nullptr ? name : "");
    g_free(name);
    line += gtk_file_chooser_get_do_overwrite_confirmation(chooser) ? " confirm-overwrite" : "";
  }
  line += " filters=";
  GSList* filters = gtk_file_chooser_list_filters(chooser);
  for (GSList* f = filters; f != nullptr; f = f->next) {
    GVariant* v = gtk_file_filter_to_gvariant(GTK_FILE_FILTER(f->data));
    gchar* text = g_variant_print(v, FALSE);
    line += text;
    g_free(text);
    g_variant_unref(v);
  }
  g_slist_free(filters);
  line += std::string(" main-thread=") + (g_main_context_is_owner(g_main_context_default()) ? "yes" : "no");
  // The window it belongs to (by its role, the program's label), where it
  // opens, and what it is called.
  GtkWindow* parent = gtk_window_get_transient_for(GTK_WINDOW(chooser));
  const gchar* role = parent != nullptr ? gtk_window_get_role(parent) : nullptr;
  line += std::string(" parent=") + (role != nullptr ? role : "");
  gchar* folder = gtk_file_chooser_get_current_folder(chooser);
  line += std::string(" folder=") + (folder != nullptr ? folder : "");
  g_free(folder);
  const gchar* title = gtk_window_get_title(GTK_WINDOW(chooser));
  line += std::string(" title=\"") + (title != nullptr ? title : "") + "\"";
  line += " pid=" + std::to_string(::getpid()) + ";";
  shown.push_back(GTK_WIDGET(g_object_ref(chooser)));
  say(line);
}

void on_folder_known(GtkFileChooser* chooser, gpointer) {
  g_signal_handlers_disconnect_by_func(chooser, reinterpret_cast<gpointer>(on_folder_known), nullptr);
  report(chooser);
}

gboolean on_map(GSignalInvocationHint*, guint, const GValue* params, gpointer) {
  GObject* object = static_cast<GObject*>(g_value_get_object(&params[0]));
  if (!GTK_IS_FILE_CHOOSER_DIALOG(object)) return TRUE;
  GtkFileChooser* chooser = GTK_FILE_CHOOSER(object);
  gchar* folder = gtk_file_chooser_get_current_folder(chooser);
  const bool known = folder != nullptr;
  g_free(folder);
  if (known) {
    report(chooser);
  } else {
    g_signal_connect(chooser, "current-folder-changed", G_CALLBACK(on_folder_known), nullptr);
  }
  return TRUE;
}

// A press and release of the first button at the middle of `widget`, made
// by the X server's own pointer (through XTEST) as a person's mouse makes
// it, so that the answer comes inside the toolkit's handling of real events.
void press_at(GtkWidget* widget, int x, int y, int times) {
  int left = 0;
  int top = 0;
  gdk_window_get_origin(gtk_widget_get_window(widget), &left, &top);
  Display* display = gdk_x11_display_get_xdisplay(gtk_widget_get_display(widget));
  XTestFakeMotionEvent(display, -1, left + x, top + y, CurrentTime);
  for (int i = 0; i < times; ++i) {
    XTestFakeButtonEvent(display, 1, True, CurrentTime);
    XTestFakeButtonEvent(display, 1, False, CurrentTime);
  }
  XFlush(display);
}

void click(GtkWidget* widget) {
  GtkAllocation at;
  gtk_widget_get_allocation(widget, &at);
  press_at(widget, at.x + at.width / 2, at.y + at.height / 2, 1);
}

// The Return key, pressed and let go where the focus is.
void press_return(GtkWidget* widget) {
  Display* display = gdk_x11_display_get_xdisplay(gtk_widget_get_display(widget));
  const KeyCode code = XKeysymToKeycode(display, XK_Return);
  XTestFakeKeyEvent(display, code, True, CurrentTime);
  XTestFakeKeyEvent(display, code, False, CurrentTime);
  XFlush(display);
}

// The chooser's list of files.
GtkTreeView* file_list(GtkWidget* widget) {
  if (GTK_IS_TREE_VIEW(widget) && gtk_widget_get_mapped(widget)) return GTK_TREE_VIEW(widget);
  if (!GTK_IS_CONTAINER(widget)) return nullptr;
  GtkTreeView* found = nullptr;
  GList* children = gtk_container_get_children(GTK_CONTAINER(widget));
  for (GList* c = children; c != nullptr && found == nullptr; c = c->next) found = file_list(GTK_WIDGET(c->data));
  g_list_free(children);
  return found;
}

// A double click on the selected row of the file list.
bool double_click_selected(GtkWidget* dialog) {
  GtkTreeView* list = file_list(dialog);
  if (list == nullptr) return false;
  GList* rows = gtk_tree_selection_get_selected_rows(gtk_tree_view_get_selection(list), nullptr);
  if (rows == nullptr) return false;
  GdkRectangle cell;
  gtk_tree_view_get_cell_area(list, static_cast<GtkTreePath*>(rows->data), nullptr, &cell);
  g_list_free_full(rows, reinterpret_cast<GDestroyNotify>(gtk_tree_path_free));
  int x = 0;
  int y = 0;
  gtk_tree_view_convert_bin_window_to_widget_coords(list, cell.x + 20, cell.y + cell.height / 2, &x, &y);
  GtkAllocation at;
  gtk_widget_get_allocation(GTK_WIDGET(list), &at);
  press_at(GTK_WIDGET(list), at.x + x, at.y + y, 2);
  return true;
}

// The path an open dialog is to answer with, and whether with a double
// click on its row (else as a program answers it).
struct OpenAnswer {
  GtkWidget* dialog;
  std::string path;
  bool double_click = false;
};

// Selected until the chooser holds the path as its choice (the folder loads
// in the background, and a selection made while it loads may not last),
// then answered, outside the chooser's own step. Looked at again every
// 50 ms until then.
gboolean select_until_chosen(gpointer data) {
  auto* answer = static_cast<OpenAnswer*>(data);
  GtkFileChooser* chooser = GTK_FILE_CHOOSER(answer->dialog);
  gchar* chosen = gtk_file_chooser_get_filename(chooser);
  const bool there = chosen != nullptr && answer->path == chosen;
  g_free(chosen);
  if (!there) {
    gtk_file_chooser_select_filename(chooser, answer->path.c_str());
    return G_SOURCE_CONTINUE;
  }
  if (!answer->double_click) {
    gtk_dialog_response(GTK_DIALOG(answer->dialog), GTK_RESPONSE_ACCEPT);
  } else if (!double_click_selected(answer->dialog)) {
    return G_SOURCE_CONTINUE;
  }
  g_object_unref(answer->dialog);
  delete answer;
  return G_SOURCE_REMOVE;
}

// The dialog as drawn, for a person to look at: "dialog-<title>.png" in
// OSTREL_SCREENSHOT_DIR, else the test build's folder of pictures. Without
// a window manager on the test's display its title bar is not in it.
void photograph(GtkWidget* dialog) {
  const char* given = ::getenv("OSTREL_SCREENSHOT_DIR");
  const std::string dir = given != nullptr && *given != '\0' ? given : SCREENSHOT_DIR;
  const gchar* title = gtk_window_get_title(GTK_WINDOW(dialog));
  std::string name = title != nullptr ? title : "untitled";
  for (char& c : name) {
    if (!g_ascii_isalnum(c)) c = '-';
  }
  g_mkdir_with_parents(dir.c_str(), 0700);
  // What the X server shows of it as it is answered.
  GdkWindow* window = gtk_widget_get_window(dialog);
  GdkPixbuf* shot = gdk_pixbuf_get_from_window(window, 0, 0, gdk_window_get_width(window), gdk_window_get_height(window));
  if (shot == nullptr) return;
  const std::string path = dir + "/dialog-" + name + ".png";
  if (gdk_pixbuf_save(shot, path.c_str(), "png", nullptr, nullptr)) say("[test-dialog] drawn to " + path);
  g_object_unref(shot);
}

gboolean answer_one(gpointer) {
  if (shown.empty() || answers.empty()) return G_SOURCE_CONTINUE;
  GtkWidget* dialog = shown.front();
  shown.pop_front();
  const std::string answer = answers.front();
  answers.pop_front();
  photograph(dialog);
  say("[test-dialog] answering " + answer);
  GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
  if (answer.rfind("save:", 0) == 0) {
    gtk_file_chooser_set_current_name(chooser, answer.substr(5).c_str());
    gtk_dialog_response(GTK_DIALOG(dialog), GTK_RESPONSE_ACCEPT);
  } else if (answer.rfind("click-save:", 0) == 0) {
    gtk_file_chooser_set_current_name(chooser, answer.substr(11).c_str());
    click(gtk_dialog_get_widget_for_response(GTK_DIALOG(dialog), GTK_RESPONSE_ACCEPT));
  } else if (answer == "click-cancel") {
    click(gtk_dialog_get_widget_for_response(GTK_DIALOG(dialog), GTK_RESPONSE_CANCEL));
  } else if (answer.rfind("enter-save:", 0) == 0) {
    gtk_file_chooser_set_current_name(chooser, answer.substr(11).c_str());
    press_return(dialog);
  } else if (answer.rfind("open:", 0) == 0 || answer.rfind("double-click:", 0) == 0) {
    const bool twice = answer.rfind("double-click:", 0) == 0;
    auto* open = new OpenAnswer{GTK_WIDGET(g_object_ref(dialog)), answer.substr(answer.find(':') + 1), twice};
    gtk_file_chooser_select_filename(chooser, open->path.c_str());
    g_timeout_add(50, select_until_chosen, open);
  } else {
    gtk_dialog_response(GTK_DIALOG(dialog), GTK_RESPONSE_CANCEL);
  }
  g_object_unref(dialog);
  return G_SOURCE_CONTINUE;
}

}  // namespace

void install_dialog_hand() {
  const char* script = ::getenv("OSTREL_TEST_DIALOG_ANSWERS");
  if (script == nullptr) return;
  std::string text = script;
  for (std::size_t start = 0; start < text.size();) {
    const std::size_t end = text.find('\n', start);
    answers.push_back(text.substr(start, end == std::string::npos ? std::string::npos : end - start));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  // The widget class holds the signal once it exists.
  g_type_class_ref(GTK_TYPE_WIDGET);
  g_signal_add_emission_hook(g_signal_lookup("map", GTK_TYPE_WIDGET), 0, on_map, nullptr, nullptr);
  g_unix_signal_add(SIGWINCH, answer_one, nullptr);
}

}  // namespace shell::testing

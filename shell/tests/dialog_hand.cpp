#include "shell/tests/dialog_hand.h"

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
// or "open:<path>" (selected once its folder is loaded).
std::deque<std::string> answers;
std::deque<GtkWidget*> shown;

void say(const std::string& line) {
  std::fprintf(stderr, "%s\n", line.c_str());
  std::fflush(stderr);
}

gboolean on_map(GSignalInvocationHint*, guint, const GValue* params, gpointer) {
  GObject* object = static_cast<GObject*>(g_value_get_object(&params[0]));
  if (!GTK_IS_FILE_CHOOSER_DIALOG(object)) return TRUE;
  GtkFileChooser* chooser = GTK_FILE_CHOOSER(object);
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
  line += " pid=" + std::to_string(::getpid()) + ";";
  shown.push_back(GTK_WIDGET(g_object_ref(object)));
  say(line);
  return TRUE;
}

// The path an open dialog is to answer with.
struct OpenAnswer {
  GtkWidget* dialog;
  std::string path;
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
  gtk_dialog_response(GTK_DIALOG(answer->dialog), GTK_RESPONSE_ACCEPT);
  g_object_unref(answer->dialog);
  delete answer;
  return G_SOURCE_REMOVE;
}

gboolean answer_one(gpointer) {
  if (shown.empty() || answers.empty()) return G_SOURCE_CONTINUE;
  GtkWidget* dialog = shown.front();
  shown.pop_front();
  const std::string answer = answers.front();
  answers.pop_front();
  say("[test-dialog] answering " + answer);
  GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
  if (answer.rfind("save:", 0) == 0) {
    gtk_file_chooser_set_current_name(chooser, answer.substr(5).c_str());
    gtk_dialog_response(GTK_DIALOG(dialog), GTK_RESPONSE_ACCEPT);
  } else if (answer.rfind("open:", 0) == 0) {
    auto* open = new OpenAnswer{GTK_WIDGET(g_object_ref(dialog)), answer.substr(5)};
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

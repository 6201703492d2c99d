/*
 * Supplies the hooks a test program passes to the desktop program. automate connects WebKit's
 * automation signal on the main view's context and, where the window takes drops, a script message
 * handler that turns the page's JSON into a call of the window's drop function. Each connection
 * owns a copy of the window's setup, freed when it ends.
 */
#include "shell/tests/automation.h"

#include <webkit2/webkit2.h>

#include <cstdio>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace shell::testing {

namespace {

// What the handlers need of the window; freed with their connection.
struct Hooked {
  WindowSetup setup;
};

void free_hooked(gpointer data, GClosure*) { delete static_cast<Hooked*>(data); }

WebKitWebView* on_create_view(WebKitAutomationSession*, gpointer data) {
  return static_cast<Hooked*>(data)->setup.view();
}

// The session's handler borrows the same data, which stays owned by the context's connection.
void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer data) {
  WebKitApplicationInfo* info = webkit_application_info_new();
  webkit_application_info_set_name(info, "Ostrel");
  webkit_automation_session_set_application_info(session, info);
  webkit_application_info_unref(info);
  g_signal_connect(session, "create-web-view", G_CALLBACK(on_create_view), data);
}

void on_test_drop(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data) {
  JSCValue* value = webkit_javascript_result_get_js_value(result);
  if (!jsc_value_is_string(value)) return;
  gchar* text = jsc_value_to_string(value);
  // Parsing without exceptions gives a discarded value for bad JSON; it is neither object nor
  // array, so the message is dropped below.
  const nlohmann::json message = nlohmann::json::parse(text, nullptr, false);
  // The text is a copy that WebKit's script library leaves to the caller to free.
  g_free(text);
  // A list of URIs, or {uris, x, y} for a drop at a point of the view.
  const nlohmann::json list = message.is_object() ? message.value("uris", nlohmann::json()) : message;
  if (!list.is_array()) return;
  std::vector<std::string> uris;
  for (const auto& u : list) {
    if (u.is_string()) uris.push_back(u.get<std::string>());
  }
  // A plain list carries no point, so its drop lands at 0, 0.
  const int x = message.is_object() ? message.value("x", 0) : 0;
  const int y = message.is_object() ? message.value("y", 0) : 0;
  static_cast<Hooked*>(data)->setup.drop(uris, x, y);
}

bool automate(const WindowSetup& setup) {
  // One session for the program: it starts on the main window's view.
  if (setup.main_view) {
    webkit_web_context_set_automation_allowed(setup.context, TRUE);
    g_signal_connect_data(setup.context, "automation-started", G_CALLBACK(on_automation_started), new Hooked{setup},
                          free_hooked, GConnectFlags(0));
  }
  if (setup.drop) {
    const std::string handler(kTestDropHandler);
    // Connected before the handler is registered, so no message can arrive without a listener.
    g_signal_connect_data(setup.content, ("script-message-received::" + handler).c_str(), G_CALLBACK(on_test_drop),
                          new Hooked{setup}, free_hooked, GConnectFlags(0));
    webkit_user_content_manager_register_script_message_handler(setup.content, handler.c_str());
  }
  return true;
}

void note_opened(const std::string& uri) {
  std::fprintf(stderr, "[test] opened outside %s\n", uri.c_str());
  // Flushed at once, so that a test reading the output sees the line while the program runs.
  std::fflush(stderr);
}

}  // namespace

const TestHooks& test_hooks() {
  static const TestHooks hooks{automate, note_opened};
  return hooks;
}

}  // namespace shell::testing

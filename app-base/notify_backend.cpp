/*
 * Turns plain-text notifications into libnotify objects and hands clicks and closings back through
 * the callback given at set-up. Each backend call packs its libnotify work into a lambda that one
 * background GLib thread runs while the caller waits, so the map of shown notifications needs no
 * lock. The map holds one reference per object, and code that takes an entry out must also see to
 * its release. Set-up has to come first, as it stores the callback and initialises libnotify.
 */
#include "app-base/notify_backend.h"

#include <libnotify/notify.h>

#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <utility>

namespace app_base::notifications {

// Works in a single pass, so the ampersands it inserts are not escaped again, while an entity
// already in the text has its ampersand escaped and reads as literal text.
std::string escape_markup(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      default: out += c;
    }
  }
  return out;
}

namespace {

// libnotify keeps one proxy to the server per process and delivers the
// server's signals on the main context current when that proxy was made,
// so every libnotify call of the process runs on this one GLib thread.
class GlibThread {
 public:
  static GlibThread& instance() {
    static auto* thread = new GlibThread();  // lives as long as the process
    return *thread;
  }

  // Runs `fn` on the GLib thread and waits for it.
  void run(const std::function<void()>& fn) {
    // This can live on the caller's stack because run returns only once done is set. On the GLib
    // thread itself, g_main_context_invoke runs the lambda at once, so the wait below ends
    // immediately.
    struct Call {
      const std::function<void()>* fn;
      std::mutex mutex;
      std::condition_variable cv;
      bool done = false;
    } call{&fn, {}, {}, false};
    g_main_context_invoke(
        context_,
        [](gpointer data) -> gboolean {
          auto* c = static_cast<Call*>(data);
          (*c->fn)();
          // Notifying under the lock keeps the waiter from returning, and so destroying the
          // condition variable, while notify_all still uses it.
          std::lock_guard lock(c->mutex);
          c->done = true;
          c->cv.notify_all();
          return G_SOURCE_REMOVE;
        },
        &call);
    std::unique_lock lock(call.mutex);
    call.cv.wait(lock, [&] { return call.done; });
  }

 private:
  GlibThread() : context_(g_main_context_new()), loop_(g_main_loop_new(context_, FALSE)) {
    std::thread([this] {
      g_main_context_push_thread_default(context_);
      g_main_loop_run(loop_);
    }).detach();
  }

  GMainContext* context_;
  GMainLoop* loop_;
};

class Libnotify final : public Backend {
 public:
  explicit Libnotify(std::string app_name) : app_name_(std::move(app_name)) {}
  ~Libnotify() override {
    // The tags point back to this object, so the handlers must be disconnected on the GLib thread
    // before its members go.
    GlibThread::instance().run([this] {
      for (auto& [id, n] : shown_) forget(n);
    });
  }

  bool set_up(Respond respond) override {
    respond_ = std::move(respond);
    bool available = false;
    GlibThread::instance().run([&] {
      // Initialisation is per process, so a name set earlier stays in force.
      if (!notify_is_initted() && !notify_init(app_name_.c_str())) return;
      char* name = nullptr;
      available = notify_get_server_info(&name, nullptr, nullptr, nullptr);
      g_free(name);
    });
    return available;
  }

  std::optional<std::string> add(const std::string& identifier, const std::string& title,
                                 const std::string& body) override {
    std::optional<std::string> failure;
    GlibThread::instance().run([&] {
      const std::string summary = escape_markup(title), text = escape_markup(body);
      NotifyNotification* n = nullptr;
      if (auto it = shown_.find(identifier); it != shown_.end()) {
        // Updating the same object keeps its tag, action and handler, and lets the show below
        // replace what is on screen.
        n = it->second;
        notify_notification_update(n, summary.c_str(), text.c_str(), nullptr);
      } else {
        n = notify_notification_new(summary.c_str(), text.c_str(), nullptr);
        notify_notification_set_hint_string(n, "sound-name", "message-new-instant");
        auto* tag = new Tag{this, identifier};
        // The object owns the tag and deletes it when finalised; the action below therefore gets
        // no free function, which would delete it a second time.
        g_object_set_data_full(G_OBJECT(n), "ostrel-tag", tag, [](gpointer p) { delete static_cast<Tag*>(p); });
        notify_notification_add_action(n, "default", "Open", &Libnotify::on_default, tag, nullptr);
        g_signal_connect(n, "closed", G_CALLBACK(&Libnotify::on_closed), tag);
        shown_.emplace(identifier, n);
      }
      GError* error = nullptr;
      if (!notify_notification_show(n, &error)) {
        failure = error ? error->message : "unknown error";
        g_clear_error(&error);
      }
    });
    return failure;
  }

  void remove(const std::string& identifier) override {
    GlibThread::instance().run([&] {
      auto it = shown_.find(identifier);
      if (it == shown_.end()) return;
      NotifyNotification* n = it->second;
      shown_.erase(it);
      // Our own withdrawal is no answer of the user's.
      g_signal_handlers_disconnect_by_data(n, g_object_get_data(G_OBJECT(n), "ostrel-tag"));
      notify_notification_close(n, nullptr);
      g_object_unref(n);
    });
  }

 private:
  struct Tag {
    Libnotify* self;
    std::string identifier;
  };

  void forget(NotifyNotification* n) {
    g_signal_handlers_disconnect_by_data(n, g_object_get_data(G_OBJECT(n), "ostrel-tag"));
    notify_notification_clear_actions(n);
    g_object_unref(n);
  }

  // Both run on the GLib thread.
  static void on_default(NotifyNotification*, char*, gpointer data) {
    auto* tag = static_cast<Tag*>(data);
    if (tag->self->respond_) tag->self->respond_(tag->identifier, true);
  }
  static void on_closed(NotifyNotification* n, gpointer data) {
    auto* tag = static_cast<Tag*>(data);
    Libnotify* self = tag->self;
    const std::string identifier = tag->identifier;
    // The entry goes before the answer is passed on, so a later add under this identifier builds a
    // new object. The pointer comparison leaves an entry alone if it belongs to another object.
    if (auto it = self->shown_.find(identifier); it != self->shown_.end() && it->second == n) {
      self->shown_.erase(it);
      g_signal_handlers_disconnect_by_data(n, tag);
      // Not freed inside its own signal: on the next turn of the loop.
      GSource* later = g_idle_source_new();
      g_source_set_callback(
          later,
          [](gpointer p) -> gboolean {
            g_object_unref(p);
            return G_SOURCE_REMOVE;
          },
          n, nullptr);
      // The source inherits the map's reference and must run on this thread's own context, since
      // this loop does not serve the global default one.
      g_source_attach(later, g_main_context_get_thread_default());
      g_source_unref(later);
    }
    if (self->respond_) self->respond_(identifier, false);
  }

  std::string app_name_;
  Respond respond_;
  // Only touched on the GLib thread.
  std::map<std::string, NotifyNotification*> shown_;
};

}  // namespace

std::unique_ptr<Backend> libnotify_backend(std::string app_name) {
  return std::make_unique<Libnotify>(std::move(app_name));
}

}  // namespace app_base::notifications

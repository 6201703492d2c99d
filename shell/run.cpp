#include "shell/run.h"

#include <sys/stat.h>
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "app-base/backup_paths.h"
#include "app-base/host.h"
#include "app-base/ingest_allow.h"
#include "app-base/state_lock.h"
#include "app-base/tasks.h"
#include "backend/core_bridge.h"
#include "backend/notify.h"
#include "common/cbor.h"
#include "common/log.h"
#include "shell/commands.h"
#include "shell/core_child.h"
#include "shell/dialogs.h"
#include "shell/gtk_dialogs.h"
#include "shell/facilities.h"
#include "shell/main_thread.h"
#include "shell/file_ingest.h"
#include "shell/managed_state.h"
#include "shell/media_scheme.h"
#include "shell/media_socket.h"
#include "shell/pools.h"
#include "shell/setup_hook.h"
#include "shell/window.h"

namespace shell {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kApp = "Ostrel";
constexpr std::string_view kStateApp = "ostrel";

struct Options {
  std::optional<fs::path> core;
  std::vector<std::string> core_args;
  bool automation = false;
};

std::optional<Options> parse(int argc, char** argv, bool testing) {
  Options options;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (testing && arg == "--automation") {
      options.automation = true;
    } else if ((arg == "--core" || arg == "--core-arg") && i + 1 < argc) {
      if (arg == "--core") {
        options.core = argv[++i];
      } else {
        options.core_args.emplace_back(argv[++i]);
      }
    } else {
      return std::nullopt;
    }
  }
  return options;
}

void print(std::string_view line) { common::log_line(line); }

// GLib's messages (GTK's, WebKit's) in the program's one form, "[gtk]
// critical: ...", and dropped where GLib itself would drop them (debug and
// info unless G_MESSAGES_DEBUG asks for their domain).
GLogWriterOutput write_glib_line(GLogLevelFlags level, const GLogField* fields, gsize n_fields, gpointer) {
  std::string_view domain = "glib";
  std::string_view message;
  const char* domain_text = nullptr;
  for (gsize i = 0; i < n_fields; ++i) {
    const GLogField& f = fields[i];
    const auto* value = static_cast<const char*>(f.value);
    const std::string_view text =
        f.length < 0 ? std::string_view(value) : std::string_view(value, static_cast<std::size_t>(f.length));
    if (std::string_view(f.key) == "GLIB_DOMAIN") {
      domain = text;
      domain_text = value;
    } else if (std::string_view(f.key) == "MESSAGE") {
      message = text;
    }
  }
  if (g_log_writer_default_would_drop(level, domain_text)) return G_LOG_WRITER_HANDLED;
  const char* kind = (level & G_LOG_LEVEL_ERROR)      ? "error"
                     : (level & G_LOG_LEVEL_CRITICAL) ? "critical"
                     : (level & G_LOG_LEVEL_WARNING)  ? "warning"
                     : (level & G_LOG_LEVEL_MESSAGE)  ? "message"
                     : (level & G_LOG_LEVEL_INFO)     ? "info"
                                                      : "debug";
  std::string name(domain);
  for (char& c : name) c = g_ascii_tolower(c);
  print(fmt::format("[{}] {}: {}", name, kind, message));
  return G_LOG_WRITER_HANDLED;
}

// Once the backend is up: who the program acts as and where its files are.
void announce_ready(const std::shared_ptr<ManagedState>& state, const fs::path& state_dir) {
  spawn_blocking([state, state_dir] {
    auto backend = state->get<ostrel_backend::HeadlessBackend>();
    if (!backend || !backend->services) return;
    // The core is asked once the connection is admitted; held for the
    // person's approval, the line says what the program waits for.
    Admission admission = Admission::Connected;
    if (backend->bus && backend->services->login) {
      admission = await_admission(*backend->bus, *backend->services->login, std::chrono::seconds(10));
    }
    std::expected<common::cbor::Value, std::string> identities = common::cbor::Array{};
    if (admission == Admission::Connected) {
      identities = ostrel_backend::call_quon(*backend->services, "identity.list", common::cbor::Array{});
    } else if (admission == Admission::Unknown) {
      identities = std::unexpected(fmt::format("the Quon core has not admitted {} yet", kApp));
    }
    print(ready_line(kApp, identities, state_dir, admission));
  });
}

[[noreturn]] void cannot_start(std::string_view why) {
  print(fmt::format("[fatal] {} failed to start: {}", kApp, why));
  app_base::exit_now(1);
}

// The core executable: as given, else beside this program (installed), else
// the build tree's core folder next to ours.
fs::path find_core(const std::optional<fs::path>& given) {
  if (given) return *given;
  std::error_code ec;
  const fs::path self = fs::read_symlink("/proc/self/exe", ec);
  if (!ec) {
    for (const fs::path& candidate : {self.parent_path() / "quon-core", self.parent_path().parent_path() / "core" / "quon-core"}) {
      if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    }
  }
  return "quon-core";
}

void open_outside(const std::string& uri) {
  GError* error = nullptr;
  if (!g_app_info_launch_default_for_uri(uri.c_str(), nullptr, &error)) {
    print(fmt::format("[shell] open {}: {}", uri, error != nullptr ? error->message : "failed"));
    g_clear_error(&error);
  }
}

}  // namespace

int main_entry(int argc, char** argv, const ContextFactory& make_context, const TestHooks* test) {
  // Every line on the terminal in one form, stamped as the headless node's.
  common::stamp_log_lines("ostrel");
  g_log_set_writer_func(write_glib_line, nullptr, nullptr);
  // Writes to a closed pipe or socket fail with an error instead.
  ::signal(SIGPIPE, SIG_IGN);
  // The program's files (databases, keys, the core's log) are this user's
  // alone whatever umask it was started with; the core child inherits it.
  ::umask(077);
  auto options = parse(argc, argv, test != nullptr);
  if (!options) {
    std::fprintf(stderr, "usage: %s [--core PATH] [--core-arg ARG]...%s\n", argv[0],
                 test != nullptr ? " [--automation]" : "");
    return 2;
  }

  // <video> on the media scheme: WebKit's player takes the scheme only when
  // it is named here (the web process inherits this environment; the names
  // add to WebKit's own), and reads it through the source of our web
  // extension. Set before any thread can read the environment.
  if (::getenv("WEBKIT_GST_ALLOWED_URI_PROTOCOLS") == nullptr) ::setenv("WEBKIT_GST_ALLOWED_URI_PROTOCOLS", "ostrel", 1);

  auto context = create_context_on_thread(make_context);
  if (!context) {
    print(fmt::format("[fatal] the generated application context failed during its creation: {}", context.error()));
    return 101;
  }
  if (context->config.windows.empty()) {
    print("[fatal] running the application failed: the configuration has no window");
    return 101;
  }
  if (!gtk_init_check(&argc, &argv)) {
    print("[fatal] running the application failed: cannot open the display");
    return 101;
  }

  // One process per state directory, before anything opens its files.
  auto state_dir = app_base::state_dir(kStateApp);
  if (!state_dir) cannot_start(state_dir.error());
  if (auto made = app_base::ensure_state_dir(*state_dir); !made) cannot_start(made.error());
  auto lock = app_base::StateLock::acquire(*state_dir);
  if (!lock) cannot_start(lock.error());
  const auto socket = app_base::default_socket_path();
  if (!socket) cannot_start("no core socket: set QUON_SOCKET, XDG_RUNTIME_DIR or HOME");

  CoreLaunch launch;
  launch.executable = find_core(options->core);
  launch.args = options->core_args;
  launch.log_file = *state_dir / "quon-core.log";
  auto core = CoreChild::ensure(*socket, launch);
  if (!core) cannot_start(core.error());
  if (core->started()) print(fmt::format("[shell] started the core (pid {}), log {}", core->pid(), launch.log_file.string()));

  auto state = std::make_shared<ManagedState>();
  std::unique_ptr<MainWindow> window;

  CommandEnv env;
  env.state = state;
  env.ingest = store_ingest(state);
  DialogEnv dialogs;
  const auto facility = gtk_dialog_facility();
  dialogs.facility = facility;
  dialogs.files = store_dialog_files(state);
  dialogs.spawn_blocking = [](std::move_only_function<void()> job) { spawn_blocking(std::move(job)); };
  // The page may export to and restore from only what the dialogs return.
  app_base::BackupPaths::process()->require_picked();
  dialogs.granted = [](BackupDialog dialog, const std::string& path) {
    app_base::BackupPaths::process()->picked(
        dialog == BackupDialog::Save ? app_base::BackupPaths::Dialog::Save : app_base::BackupPaths::Dialog::Open, path);
  };
  env.dialogs = native_dialogs(std::move(dialogs));
  env.dropped = app_base::IngestAllowSet::process();
  env.make_channel = [&window](const std::string& label, const Json& reference) -> std::shared_ptr<app_base::PageChannel> {
    return window ? window->channel(label, reference) : nullptr;
  };
  // Dispatched on the main thread, as every inline command is.
  env.close_dashboard = [&window] {
    if (window) window->close_dashboard();
  };
  env.spawn_task = [](std::move_only_function<void()> job) { app_base::spawn_task(std::move(job)); };
  env.spawn_blocking = [](std::move_only_function<void()> job) { spawn_blocking(std::move(job)); };

  const WindowConfig dashboard = dashboard_window();
  WindowOptions wo;
  wo.config = &context->config.windows.front();
  wo.dashboard = &dashboard;
  wo.icon = context->icon;
  wo.assets = context->assets.get();
  wo.web_data_dir = *state_dir / "webview" / "data";
  wo.web_cache_dir = *state_dir / "webview" / "cache";
  if (options->automation) wo.extend = test->automation;
  wo.invoke = [env](Invocation inv) {
    auto resolver = inv.resolver;
    const std::string name = inv.command;
    if (!invoke_handler(env, std::move(inv))) resolver->reject(unknown_command_text(name));
  };
  FacilityEnv facilities;
  facilities.app_name = context->config.product_name;
  facilities.app_version = context->config.version;
  facilities.app_identifier = context->config.identifier;
  facilities.events = std::make_shared<EventHub>();
  facilities.window = [&window](const std::string& label) -> WindowControl* {
    return window ? window->control(label) : nullptr;
  };
  facilities.make_channel = env.make_channel;
  wo.access = context->access.get();
  wo.facility = [facilities](Invocation inv) { run_facility(facilities, std::move(inv)); };
  wo.media = media_scheme(state);
  auto media_socket = MediaSocket::open(state);
  if (media_socket) {
    wo.media_extension_data = media_socket->extension_data();
    wo.media_socket_dir = media_socket->dir();
  } else {
    print("[shell] no media socket: videos will not play");
  }
  wo.open_outside = test != nullptr && test->open_outside ? test->open_outside : open_outside;
  wo.dropped = env.dropped;
  wo.save_as = [facility](std::string suggested, std::function<void(std::optional<std::string>)> done) {
    DialogRequest request;
    request.kind = DialogRequest::Kind::Save;
    request.suggested_name = std::move(suggested);
    facility->show(std::move(request), DialogCompletion([done](DialogChoice choice, bool) {
                     // A local path only: a location elsewhere is not written to.
                     const bool local = choice && !choice->empty() && choice->front().starts_with('/');
                     done(local ? std::optional(choice->front()) : std::nullopt);
                   }));
  };
  wo.closed = [] { gtk_main_quit(); };
  window = MainWindow::create(std::move(wo));

  // At the loop's first turn: the hook, then the page, so every command
  // finds the managed state complete.
  SetupEnv setup;
  setup.app_name = std::string(kApp);
  setup.state = state;
  setup.state_dir = *state_dir;
  setup.socket = *socket;
  setup.start_dashboard = start_dashboard_link;
  setup.open_dashboard = [&window] {
    run_on_main([&window] {
      if (window) window->open_dashboard();
    });
  };
  setup.notifications = []() -> std::shared_ptr<app_base::notifications::Notifications> {
    auto notifier = ostrel_backend::notify::notifier();
    return notifier ? notifier->notifications : nullptr;
  };
  setup.watch_main_window = [&window](const std::shared_ptr<app_base::notifications::Notifications>& service) {
    if (!window) return false;
    window->watch(service);
    return true;
  };
  setup.before_exit = [&core] { core->stop(); };
  struct First {
    SetupEnv* setup;
    MainWindow* window;
  } first{&setup, window.get()};
  g_idle_add_full(
      G_PRIORITY_HIGH,
      [](gpointer data) -> gboolean {
        auto* f = static_cast<First*>(data);
        (void)setup_hook(*f->setup);
        f->window->load_start_page();
        announce_ready(f->setup->state, f->setup->state_dir);
        return G_SOURCE_REMOVE;
      },
      &first, nullptr);
  auto quit = [](gpointer) -> gboolean {
    gtk_main_quit();
    return G_SOURCE_REMOVE;
  };
  g_unix_signal_add(SIGINT, quit, nullptr);
  g_unix_signal_add(SIGTERM, quit, nullptr);

  gtk_main();

  // The backend first (sync ends, what it holds in memory is written), the
  // dashboard's link, then the core this program started, if it did.
  print("[shell] stopping");
  if (auto backend = state->get<ostrel_backend::HeadlessBackend>()) backend->stop();
  if (auto dashboard = state->get<app_base::DashboardLink>()) dashboard->stop();
  window.reset();
  media_socket.reset();
  core->stop();
  print("[shell] stopped");
  return 0;
}

}  // namespace shell

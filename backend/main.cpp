// ostrel-backend: the Ostrel backend as a node of its own, without a window,
// against a Quon core that runs as its own program. It holds an identity
// (creating one on first use), writes its contact card, becomes a contact of
// the nodes whose state directories --peer names, and runs until SIGINT or
// SIGTERM, when it stops sync and writes what it keeps in memory.
#include <signal.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "app-base/host.h"
#include "app-base/state_lock.h"
#include "backend/node.h"
#include "backend/start.h"
#include "common/hex.h"

namespace {

namespace fs = std::filesystem;
namespace node = ostrel_backend::node;

constexpr std::string_view kApp = "Ostrel";

struct Options {
  std::optional<fs::path> state_dir;
  std::optional<fs::path> socket;
  std::string name;
  std::vector<fs::path> peers;
};

void usage(const char* program) {
  std::fprintf(stderr,
               "usage: %s [--state-dir DIR] [--socket PATH] [--name NAME] [--peer DIR]...\n"
               "  --state-dir DIR  the node's state directory (default: $XDG_DATA_HOME/ostrel)\n"
               "  --socket PATH    the Quon core's app socket (default: $QUON_SOCKET, else\n"
               "                   $XDG_RUNTIME_DIR/quon/core.sock)\n"
               "  --name NAME      the name of the identity created on first use (default: $USER)\n"
               "  --peer DIR       the state directory of another node on this machine to connect to\n",
               program);
}

std::optional<Options> parse(int argc, char** argv) {
  Options options;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (i + 1 >= argc) return std::nullopt;
    const char* value = argv[++i];
    if (arg == "--state-dir") {
      options.state_dir = value;
    } else if (arg == "--socket") {
      options.socket = value;
    } else if (arg == "--name") {
      options.name = value;
    } else if (arg == "--peer") {
      options.peers.emplace_back(value);
    } else {
      return std::nullopt;
    }
  }
  if (options.name.empty()) {
    const char* user = std::getenv("USER");
    options.name = user != nullptr && *user != '\0' ? user : "ostrel";
  }
  return options;
}

void say(std::string_view line) {
  std::fprintf(stdout, "ostrel-backend: %.*s\n", static_cast<int>(line.size()), line.data());
  std::fflush(stdout);
}

// Waits up to `wait` for SIGINT or SIGTERM (blocked in every thread).
bool stop_requested(const sigset_t& stops, std::chrono::milliseconds wait) {
  timespec ts{static_cast<time_t>(wait.count() / 1000), static_cast<long>(wait.count() % 1000) * 1'000'000};
  for (;;) {
    const int sig = ::sigtimedwait(&stops, nullptr, &ts);
    if (sig > 0) return true;
    if (errno != EINTR) return false;
  }
}

}  // namespace

int main(int argc, char** argv) {
  auto options = parse(argc, argv);
  if (!options) {
    usage(argv[0]);
    return 2;
  }
  // Every thread inherits the mask, so the signals wait for the main loop.
  sigset_t stops;
  sigemptyset(&stops);
  sigaddset(&stops, SIGINT);
  sigaddset(&stops, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stops, nullptr);
  ::signal(SIGPIPE, SIG_IGN);

  fs::path state_dir;
  if (options->state_dir) {
    state_dir = *options->state_dir;
  } else if (auto dir = app_base::state_dir("ostrel")) {
    state_dir = *dir;
  } else {
    std::fprintf(stderr, "ostrel-backend: %s\n", dir.error().c_str());
    return 1;
  }
  // One node per state directory: a second one would share its databases.
  if (auto made = app_base::ensure_state_dir(state_dir); !made) {
    std::fprintf(stderr, "ostrel-backend: %s\n", made.error().c_str());
    return 1;
  }
  auto lock = app_base::StateLock::acquire(state_dir);
  if (!lock) {
    std::fprintf(stderr, "ostrel-backend: %s\n", lock.error().c_str());
    return 1;
  }
  const std::optional<fs::path> socket = options->socket ? options->socket : app_base::default_socket_path();
  if (!socket) {
    std::fprintf(stderr, "ostrel-backend: no core socket: set QUON_SOCKET, XDG_RUNTIME_DIR or HOME, or pass --socket\n");
    return 1;
  }

  // The node is the core's own app: on a new core it claims the admin place
  // (to create its identity and add contacts); elsewhere it waits for
  // approval like any app.
  auto backend = ostrel_backend::setup_headless_named(
      state_dir, app_base::SocketLink{*socket, {"ostrel"}, true}, kApp);
  if (!backend) {
    std::fprintf(stderr, "ostrel-backend: %s\n", backend.error().c_str());
    return 1;
  }
  say(fmt::format("state directory {}", state_dir.string()));
  say(fmt::format("core socket {}", socket->string()));

  std::optional<node::HeldIdentity> identity;
  std::vector<fs::path> pending = options->peers;
  std::string last_error;
  constexpr std::chrono::milliseconds kPoll{500};
  while (!stop_requested(stops, kPoll)) {
    if (!identity) {
      auto held = node::ensure_identity(*backend->services, options->name);
      if (!held) {
        // The core may not be up yet: report each new reason once.
        if (held.error() != last_error) say(fmt::format("waiting for the core: {}", held.error()));
        last_error = held.error();
        continue;
      }
      identity = std::move(*held);
      say(fmt::format("identity {} {}{}", identity->name, common::hex_encode(identity->uid),
                      identity->created ? " (created)" : ""));
      if (auto written = node::write_contact_card(*backend->services, identity->uid, state_dir); !written) {
        say(fmt::format("contact card: {}", written.error()));
      } else {
        say(fmt::format("contact card {}", (state_dir / node::kContactCardFile).string()));
      }
    }
    for (auto it = pending.begin(); it != pending.end();) {
      auto connected = node::connect_to_card(*backend->services, identity->uid, *it);
      if (!connected) {
        if (connected.error() != last_error) say(fmt::format("peer {}: {}", it->string(), connected.error()));
        last_error = connected.error();
        ++it;
        continue;
      }
      say(fmt::format("peer {}: contact {} added, connecting", it->string(), *connected));
      it = pending.erase(it);
    }
  }
  say("stopping");
  backend->stop();
  say("stopped");
  return 0;
}

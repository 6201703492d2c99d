// ostrel-backend: the Ostrel backend as a node of its own, without a window,
// against a Quon core that runs as its own program. It holds an identity
// (creating one on first use), writes its contact card, becomes a contact of
// the nodes whose state directories --peer names, and runs until SIGINT or
// SIGTERM, when it stops sync and writes what it keeps in memory.
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "app-base/host.h"
#include "app-base/state_lock.h"
#include "backend/node.h"
#include "backend/start.h"
#include "common/allocator.h"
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

// Every line the program prints: a time stamp, the program's name, the
// message; the same form ostrel.sh gives the core's lines.
std::string stamped(std::string_view line) {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  ::localtime_r(&now, &local);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &local);
  return fmt::format("{} ostrel-backend: {}\n", stamp, line);
}

void say(std::string_view line) {
  const std::string text = stamped(line);
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

void complain(std::string_view line) {
  const std::string text = stamped(line);
  std::fwrite(text.data(), 1, text.size(), stderr);
}

// A line that is printed only when it differs from the last one of its
// kind, so that a condition that lasts is said once.
class OnChange {
 public:
  void say(const std::string& line) {
    if (line != last_) ::say(line);
    last_ = line;
  }
  void clear() { last_.clear(); }

 private:
  std::string last_;
};

// A --peer node: its card as last applied, and its own last error.
struct Peer {
  fs::path dir;
  common::cbor::Bytes applied;
  std::optional<node::CardContact> contact;
  OnChange status;
};

// Waits up to `wait` for SIGINT, SIGTERM or SIGHUP (blocked in every thread).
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
  common::keep_freed_memory();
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
  // A closed terminal stops the node as cleanly as Ctrl-C.
  sigaddset(&stops, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &stops, nullptr);
  ::signal(SIGPIPE, SIG_IGN);
  // The node's files hold its documents and keys: this user's alone,
  // whatever umask it was started with.
  ::umask(077);

  fs::path state_dir;
  if (options->state_dir) {
    state_dir = *options->state_dir;
  } else if (auto dir = app_base::state_dir("ostrel")) {
    state_dir = *dir;
  } else {
    complain(dir.error());
    return 1;
  }
  // One node per state directory: a second one would share its databases.
  if (auto made = app_base::ensure_state_dir(state_dir); !made) {
    complain(made.error());
    return 1;
  }
  auto lock = app_base::StateLock::acquire(state_dir);
  if (!lock) {
    complain(lock.error());
    return 1;
  }
  const std::optional<fs::path> socket = options->socket ? options->socket : app_base::default_socket_path();
  if (!socket) {
    complain("no core socket: set QUON_SOCKET, XDG_RUNTIME_DIR or HOME, or pass --socket");
    return 1;
  }

  // The node is the core's own app: on a new core it claims the admin place
  // (to create its identity and add contacts); elsewhere it waits for
  // approval like any app.
  auto backend = ostrel_backend::setup_headless_named(
      state_dir, app_base::SocketLink{*socket, {"ostrel"}, true}, kApp);
  if (!backend) {
    complain(backend.error());
    return 1;
  }
  say(fmt::format("state directory {}", state_dir.string()));
  say(fmt::format("core socket {}", socket->string()));

  std::optional<node::HeldIdentity> identity;
  std::uint16_t card_port = 0;
  std::vector<Peer> peers;
  for (const fs::path& dir : options->peers) peers.push_back(Peer{dir, {}, std::nullopt, {}});
  std::vector<common::cbor::Bytes> connected;
  std::map<common::cbor::Bytes, std::string> names;
  OnChange core_status;
  constexpr std::chrono::milliseconds kPoll{500};
  // The first pass asks the core at once; while it has not answered, the
  // node asks again after 20 ms, doubling up to the poll: start-up waits for
  // the socket, not for a tick, and a core that stays away is not hammered.
  std::chrono::milliseconds wait{0};
  while (!stop_requested(stops, wait)) {
    wait = std::clamp(wait * 2, std::chrono::milliseconds{20}, kPoll);
    if (!identity) {
      auto held = node::ensure_identity(*backend->services, options->name);
      if (!held) {
        // The core may not be up yet: each new reason once.
        core_status.say(fmt::format("waiting for the core: {}", held.error()));
        continue;
      }
      core_status.clear();
      identity = std::move(*held);
      wait = kPoll;
      names[identity->uid] = identity->name;
      say(fmt::format("identity {} {}{}", identity->name, common::hex_encode(identity->uid),
                      identity->created ? " (created)" : ""));
    }
    // The card names the core's port; a core that restarted on another
    // port gets it rewritten.
    auto port = node::refresh_contact_card(*backend->services, identity->uid, state_dir, card_port);
    if (!port) {
      core_status.say(fmt::format("contact card: {}", port.error()));
      continue;
    }
    core_status.clear();
    if (card_port == 0) {
      say(fmt::format("contact card {}", (state_dir / node::kContactCardFile).string()));
      say(fmt::format("ready: identity {} on node port {}, core socket {}, state directory {}; Ctrl-C stops the node",
                      identity->name, *port, socket->string(), state_dir.string()));
    } else if (*port != card_port) {
      say(fmt::format("node port now {}: contact card rewritten", *port));
    }
    card_port = *port;
    // Each peer is applied again whenever its card changes (its node
    // restarted on another port); each keeps its own last error.
    for (Peer& peer : peers) {
      common::cbor::Bytes card = node::card_bytes(peer.dir);
      if (card.empty() || card == peer.applied) continue;
      auto contact = node::connect_to_card(*backend->services, identity->uid, peer.dir);
      if (!contact) {
        peer.status.say(fmt::format("peer {}: {}", peer.dir.string(), contact.error()));
        continue;
      }
      peer.status.say(fmt::format("peer {}: contact {} {}, connecting", peer.dir.string(), contact->name,
                                  peer.contact ? "moved" : "added"));
      names[contact->uid] = contact->name;
      peer.contact = std::move(*contact);
      peer.applied = std::move(card);
    }
    for (Peer& peer : peers) {
      if (peer.applied.empty() && node::card_bytes(peer.dir).empty()) {
        peer.status.say(fmt::format("peer {}: no contact card yet at {}", peer.dir.string(),
                                    (peer.dir / node::kContactCardFile).string()));
      }
    }
    auto now = node::connected_peers(*backend->services, identity->uid);
    if (!now) continue;
    auto name_of = [&](const common::cbor::Bytes& uid) -> const std::string& {
      auto it = names.find(uid);
      if (it == names.end()) it = names.emplace(uid, node::identity_name(*backend->services, uid)).first;
      return it->second;
    };
    for (const auto& uid : *now) {
      if (std::find(connected.begin(), connected.end(), uid) == connected.end()) {
        say(fmt::format("connected to {}", name_of(uid)));
      }
    }
    for (const auto& uid : connected) {
      if (std::find(now->begin(), now->end(), uid) == now->end()) say(fmt::format("disconnected from {}", name_of(uid)));
    }
    connected = std::move(*now);
  }
  say("stopping");
  backend->stop();
  say("stopped");
  return 0;
}

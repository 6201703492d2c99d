/*
 * Brings up a core process with a backend over it, links two such nodes as contacts, and lets a
 * fresh node take over another's identity. Steps report failure as text and an empty string means
 * success, so callers chain them and return at the first that is not empty. What one node needs of
 * another passes through the file system: a backend start writes the contact card into the state
 * directory, and the other node's connect reads it there. Hence both nodes must have started
 * before either connects.
 */
#include "backend/tests/loopback_nodes.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <expected>
#include <string>
#include <utility>
#include <vector>

#include "app-base/tests/support.h"
#include "backend/core_bridge.h"
#include "backend/node.h"
#include "common/hex.h"
#include "core/base/hooks.h"
#include "core/core.h"
#include "core/state/identity.h"
#include "core/state/signer.h"

namespace ostrel_backend::testing {

namespace fs = std::filesystem;

namespace {

// One bound shared by the waits for the identity, for a peer to come online and for a join request
// to arrive.
constexpr std::chrono::seconds kWait{120};

// Sends one operation through the node's backend and puts the operation's name before any error,
// so a failing chain of calls tells which one broke.
std::expected<cb::Value, std::string> quon(LoopbackNode& node, std::string_view op, cb::Array args) {
  auto answer = call_quon(*node.backend->services, op, cb::Value(std::move(args)));
  if (!answer) return std::unexpected(std::string(op) + ": " + answer.error());
  return answer;
}

}  // namespace

// Works on the core's files from inside this process, through a temporary core structure, without
// asking the running core. The steps are joined by && because each needs the one before:
// directory, then identity index, then certificate.
cb::Bytes signed_cert(const fs::path& core_dir, const cb::Bytes& uid) {
  using namespace quon;
  quon_platform_install_posix();
  auto* copy = static_cast<quon_core_t*>(std::calloc(1, sizeof(quon_core_t)));
  quon_core_base_init(copy);
  cb::Bytes cert(kQuonCertBufferSize);
  std::size_t n = 0;
  const bool built = quon_core_set_dir(copy, core_dir.c_str()) == 0 && quon_identity_index_init(copy) > 0 &&
                     quon_build_signed_cert(copy, uid.data(), nullptr, 0, cert.data(), cert.size(), &n) ==
                         QUON_STATUS_SUCCESS;
  quon_core_base_free(copy);
  std::free(copy);
  // The buffer starts at its full size and is cut to the bytes written, or to none on failure,
  // which callers test with empty().
  cert.resize(built ? n : 0);
  return cert;
}

std::string LoopbackNode::start(const fs::path& at, std::string_view who) {
  // Set first, since socket() and state_dir() are both derived from it.
  dir = at;
  name = std::string(who);
  if (!core) {
    core = std::make_unique<quon::testing::CoreProcess>(
        std::vector<std::string>{"-p", "0", "-b", "-l", "-n", "-t", "unix:" + socket().string()},
        (dir / "core").string());
    if (!core->wait_for("ICE off (-n)\n")) return "the core did not start: " + core->output();
  }
  return start_backend();
}

std::string LoopbackNode::start_backend() {
  std::expected<HeadlessBackend, std::string> started =
      setup_headless_named(state_dir(), app_base::SocketLink{socket(), {"ostrel"}, true}, app);
  if (!started) return "backend: " + started.error();
  backend = std::move(*started);
  // The core connection is made in the background: the identity is there
  // once it is.
  std::expected<node::HeldIdentity, std::string> held = std::unexpected(std::string("not tried"));
  // Each failed try leaves its error in `held`, so a timeout reports the last reason.
  const bool ok = app_base::testing::eventually(
      [&] {
        held = node::ensure_identity(*backend->services, name);
        return held.has_value();
      },
      kWait);
  if (!ok) return "identity: " + held.error();
  // Taken anew at each start, as the identity may have changed in between; join_identity relies on
  // this.
  uid = held->uid;
  auto card = node::write_contact_card(*backend->services, uid, state_dir());
  return card ? "" : "card: " + card.error();
}

void LoopbackNode::stop_backend() {
  // The client is a session on the backend's server, so it goes first; the next client() call
  // makes a new one.
  client_.reset();
  if (backend) backend->stop();
  backend.reset();
}

std::string LoopbackNode::connect(const LoopbackNode& other) {
  auto connected = node::connect_to_card(*backend->services, uid, other.state_dir());
  return connected ? "" : connected.error();
}

bool LoopbackNode::sees_online(const LoopbackNode& other) {
  return app_base::testing::until_signalled(
      *backend->bus,
      [&] {
        auto peers = backend->transfer->online_peers();
        return std::any_of(peers.begin(), peers.end(), [&](const auto& p) { return p.peer.ruid == other.uid; });
      },
      kWait);
}

void LoopbackNode::stop() {
  // The backend talks to the core through its socket, so it ends before the core does.
  stop_backend();
  if (core) core->stop();
}

app_base::testing::Client& LoopbackNode::client() {
  // Needs a started backend, as `backend` is dereferenced unchecked.
  if (!client_) client_ = std::make_unique<app_base::testing::Client>(backend->bridge->server());
  return *client_;
}

std::string start_pair(LoopbackNode& a, LoopbackNode& b, const fs::path& root, std::string_view a_name,
                       std::string_view b_name) {
  if (auto why = a.start(root / a_name, a_name); !why.empty()) return std::string(a_name) + ": " + why;
  if (auto why = b.start(root / b_name, b_name); !why.empty()) return std::string(b_name) + ": " + why;
  if (auto why = a.connect(b); !why.empty()) return std::string(a_name) + " connects: " + why;
  if (auto why = b.connect(a); !why.empty()) return std::string(b_name) + " connects: " + why;
  // A link that never comes is told with what each core logged of it.
  const auto logs = [&] {
    std::string text;
    for (const auto& [node, name] : {std::pair{&a, a_name}, std::pair{&b, b_name}}) {
      const std::string& log = node->core->drain();
      // Keeps the last 20000 bytes: a log of 25000 is cut from offset 5000, one of 300 is shown
      // whole.
      text += "\n--- " + std::string(name) + "'s core ---\n" + log.substr(log.size() > 20000 ? log.size() - 20000 : 0);
    }
    return text;
  };
  if (!a.sees_online(b)) return std::string(b_name) + " is not online at " + std::string(a_name) + logs();
  if (!b.sees_online(a)) return std::string(a_name) + " is not online at " + std::string(b_name) + logs();
  return "";
}

std::string join_identity(LoopbackNode& owner, LoopbackNode& fresh, const fs::path& dir) {
  // The owner's certificate names this host where the newcomer reaches it.
  auto host = quon(owner, "host.get", {});
  if (!host) return host.error();
  const cb::Value* hid = host->find("hid");
  const cb::Value* port = host->find("port");
  if (hid == nullptr || port == nullptr || !port->if_u64()) return "host.get: no hid or port";
  const cb::Map hosts{{"hostId", *hid},
                      {"transports", cb::Array{"quon://127.0.0.1:" + std::to_string(*port->if_u64())}}};
  // Must come before signed_cert, which reads the identity from the core's directory and would
  // otherwise miss this host entry.
  if (auto updated = quon(owner, "identity.update", {cb::Value(owner.uid), cb::Map{{"hosts", cb::Array{hosts}}}});
      !updated) {
    return updated.error();
  }
  const cb::Bytes cert = signed_cert(owner.dir / "core" / "quon", owner.uid);
  if (cert.empty()) return "no signed certificate of the owner's identity";
  auto window = quon(owner, "identity.join.enable", {cb::Value(owner.uid)});
  if (!window) return window.error();
  const cb::Value* code = window->find("code");
  if (code == nullptr || !code->is_text()) return "identity.join.enable: no code";

  if (auto why = fresh.start(dir, "joining " + owner.name); !why.empty()) return why;
  const cb::Bytes meta = cb::encode(cb::Value(cb::Map{{"type", "join-identity"}, {"code", *code}}));
  if (auto sent = quon(fresh, "identity.contact.request.send", {cb::Value(fresh.uid), cb::Value(cert), cb::Value(meta)});
      !sent) {
    return sent.error();
  }
  // The owner says yes once the request is there.
  const bool asked = app_base::testing::eventually(
      [&] {
        // A failed call counts as "not yet" and is tried again until the wait runs out.
        auto pending = quon(owner, "identity.contact.request.list", {});
        return pending && pending->is_array() && !pending->as_array().empty();
      },
      kWait);
  if (!asked) return "the join request never reached the owner";
  if (auto accepted = quon(owner, "identity.contact.request.accept", {cb::Value(owner.uid), cb::Value(fresh.uid)});
      !accepted) {
    return accepted.error();
  }
  if (!fresh.core->wait_for("join-identity: Now acting as")) return "the join did not finish: " + fresh.core->output();
  // The running backend still holds the uid it started with; starting it again over the same core
  // makes ensure_identity choose afresh, and the comparison below checks that choice.
  fresh.stop_backend();
  if (auto why = fresh.start_backend(); !why.empty()) return why;
  if (fresh.uid != owner.uid) return "the joined device acts as " + common::hex_encode(fresh.uid);
  return "";
}

}  // namespace ostrel_backend::testing

/*
 * Runs one test node: a core process and an in-process backend linked to it by a unix socket in
 * the node's directory. start comes first, since it sets the directory and name the other steps
 * use. stop_backend leaves the core running, so start_backend can follow it with the same state
 * directory, while stop ends both. Steps that can fail return an error text, empty on success.
 */
#include "backend/forums/tests/forum_nodes.h"

#include <chrono>
#include <expected>
#include <vector>

#include "app-base/tests/support.h"
#include "backend/node.h"

namespace ostrel_backend::forums::testing {

namespace {
constexpr char kApp[] = "ostrel-forum-nodes-test";
}

std::string ForumNode::start(const std::filesystem::path& at, std::string_view who) {
  dir = at;
  name = std::string(who);
  const std::filesystem::path socket = dir / "core.sock";
  core = std::make_unique<quon::testing::CoreProcess>(
      std::vector<std::string>{"-p", "0", "-b", "-l", "-n", "-t", "unix:" + socket.string()}, (dir / "core").string());
  if (!core->wait_for("ICE off (-n)\n")) return "the core did not start: " + core->output();
  if (auto started = start_backend(); !started.empty()) return started;
  // Needs the uid that start_backend has just set. Another node's connect reads the card from this
  // same directory, so this node must have started before it.
  auto card = node::write_contact_card(*backend->services, uid, dir / "state");
  return card ? "" : "card: " + card.error();
}

std::string ForumNode::start_backend() {
  const std::filesystem::path socket = dir / "core.sock";
  auto started = setup_headless_named(dir / "state", app_base::SocketLink{socket, {"ostrel"}, true}, kApp);
  if (!started) return "backend: " + started.error();
  backend = std::move(*started);
  client_ = std::make_unique<app_base::testing::Client>(backend->bridge->server());
  // The core connection is made in the background: the identity is there
  // once it is.
  std::expected<node::HeldIdentity, std::string> held = std::unexpected(std::string("not tried"));
  // Retries for up to 120 seconds; held keeps the latest error for the message below.
  const bool ok = app_base::testing::eventually(
      [&] {
        held = node::ensure_identity(*backend->services, name);
        return held.has_value();
      },
      std::chrono::seconds(120));
  if (!ok) return "identity: " + held.error();
  uid = held->uid;
  return "";
}

void ForumNode::stop_backend() {
  // The client was made over the backend's server, so it is dropped before the backend.
  client_.reset();
  if (backend) backend->stop();
  backend.reset();
}

std::string ForumNode::connect(const ForumNode& other) {
  auto connected = node::connect_to_card(*backend->services, uid, other.dir / "state");
  return connected ? "" : connected.error();
}

void ForumNode::stop() {
  client_.reset();
  if (backend) backend->stop();
  if (core) core->stop();
}

cb::Value ForumNode::ok(std::string_view op, cb::Map args) {
  return client_->ok(op, cb::Value(cb::Array{cb::Value(std::move(args))}));
}

}  // namespace ostrel_backend::forums::testing

// webui_harness_node: the headless backend with the window's bridge, for the
// browser harness (webui/tests/harness/). It starts the backend on a state
// directory against a running quon-core, as the desktop program does, and
// carries a page's commands from standard input to the same bridge
// commands the program's window calls; replies, channel frames and the
// page's log lines come back on standard output and standard error.
//
// One JSON object per line, both ways (bytes as lower-case hex):
//   in:  {"id":N,"cmd":NAME,"kind":"json"|"raw","body":TEXT,"label":LABEL}
//        {"emit":NAME,"args":HEX}   a signal on the bus (args: a CBOR array)
//   The page's commands are rpc_init, rpc_send, webui_log,
//   files_ingest_bytes (its headers under "headers"), and backup_pick_save
//   and backup_pick_open, which answer the path the test chose (null, as a
//   cancelled dialog, when it chose none); the test's own:
//        harness_connect {"peer":STATE_DIR}  write this node's card anew, make
//                                             that node's card a contact and
//                                             connect
//        harness_follow {"root":HEX}          pull that tree too
//        harness_pick {"path":PATH}           the next backup dialog's answer
//   out: {"ready":true,"identity":HEX}     once the node holds its identity
//                                          (its contact card written)
//        {"id":N,"ok":VALUE} | {"id":N,"err":TEXT}
//        {"channel":REF,"frame":HEX}       one frame on a page's channel
// It ends, stopping the backend, when standard input closes.
//
// With --dashboard it starts as the desktop program does on a new machine:
// the backend asks for no admin place, the Quon dashboard's link does (its
// page's commands carry the label "dashboard"), and the node makes no
// identity: it is ready ({"ready":true,"identity":""}) once both started,
// and the person's steps in the dashboard do the rest.
#include <signal.h>

#include <condition_variable>
#include <cstdio>
#include <iostream>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include <nlohmann/json.hpp>

#include "app-base/dashboard_link.h"
#include "app-base/host.h"
#include "backend/app_state/shared_state.h"
#include "backend/files/ingest.h"
#include "backend/node.h"
#include "backend/start.h"
#include "common/cbor.h"
#include "common/hex.h"
#include "shell/bridge/bridge_commands.h"

namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

std::mutex out_mutex;

void emit_line(const Json& line) {
  const std::string text = line.dump(-1, ' ', false, Json::error_handler_t::replace) + "\n";
  std::lock_guard lock(out_mutex);
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

// A page's channel: each frame becomes one output line with its reference.
class LineChannel final : public app_base::PageChannel {
 public:
  explicit LineChannel(Json reference) : reference_(std::move(reference)) {}
  std::expected<void, std::string> send_raw(std::span<const std::uint8_t> body) override {
    emit_line(Json{{"channel", reference_}, {"frame", common::hex_encode(body)}});
    return {};
  }

 private:
  Json reference_;
};

// The identity once held; empty before.
struct Held {
  std::mutex mutex;
  common::cbor::Bytes uid;
};

// The path the next backup dialog answers with, chosen by the test.
struct Picked {
  std::mutex mutex;
  std::optional<std::string> path;
};

// A header's value as the page sent it; the file name travels
// percent-encoded.
std::string header(const Json& message, const char* name) {
  auto headers = message.find("headers");
  if (headers == message.end() || !headers->is_object()) return {};
  auto value = headers->find(name);
  return value != headers->end() && value->is_string() ? value->get<std::string>() : std::string();
}

std::string percent_decoded(const std::string& text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size()) {
      auto byte = common::hex_decode(text.substr(i + 1, 2));
      if (byte && byte->size() == 1) {
        out.push_back(static_cast<char>((*byte)[0]));
        i += 2;
        continue;
      }
    }
    out.push_back(text[i]);
  }
  return out;
}

std::expected<Json, std::string> run_command(const app_base::BridgeRegistry& registry,
                                             const ostrel_backend::HeadlessBackend& backend, Held& held,
                                             Picked& picked, const Json& message) {
  const std::string cmd = message.value("cmd", "");
  const std::string label = message.value("label", "main");
  const std::string body_text = message.value("body", "");
  app_base::CommandBody body;
  if (message.value("kind", "json") == "raw") {
    auto bytes = common::hex_decode(body_text);
    if (!bytes) return std::unexpected(std::string("harness: body is not hex"));
    body = app_base::CommandBody::from_raw(std::move(*bytes));
  } else {
    body = app_base::CommandBody::from_json(body_text);
  }
  if (cmd == "rpc_init") {
    Json args = Json::parse(body_text, nullptr, false);
    if (!args.is_object() || !args.contains("channel") ||
        !(args["channel"].is_number_integer() || args["channel"].is_string())) {
      return std::unexpected("invalid args `channel` for command `rpc_init`: expected a channel reference");
    }
    auto done = shell::rpc_init(label, registry, std::make_shared<LineChannel>(args["channel"]));
    if (!done) return std::unexpected(done.error());
    return Json();
  }
  auto null_or_error = [](std::expected<void, std::string> done) -> std::expected<Json, std::string> {
    if (!done) return std::unexpected(done.error());
    return Json();
  };
  if (cmd == "rpc_send") return null_or_error(shell::rpc_send(label, registry, body));
  if (cmd == "webui_log") return null_or_error(shell::webui_log(body));
  if (cmd == "files_ingest_bytes") {
    if (body.kind != app_base::CommandBody::Kind::Raw) return std::unexpected(std::string("harness: raw bytes expected"));
    auto meta = backend::files::ingest_bytes(*backend.files, body.raw, percent_decoded(header(message, "x-file-name")),
                                             header(message, "x-file-type"));
    if (!meta) return std::unexpected(meta.error());
    return Json{{"hash", meta->hash}, {"name", meta->name}, {"type", meta->type}, {"size", meta->size}};
  }
  if (cmd == "backup_pick_save" || cmd == "backup_pick_open") {
    std::lock_guard lock(picked.mutex);
    std::optional<std::string> path = std::exchange(picked.path, std::nullopt);
    return path ? Json(*path) : Json();
  }
  if (cmd == "harness_pick") {
    Json args = Json::parse(body_text, nullptr, false);
    if (!args.is_object() || !args.contains("path") || !args["path"].is_string()) {
      return std::unexpected(std::string("harness: a path expected"));
    }
    std::lock_guard lock(picked.mutex);
    picked.path = args["path"].get<std::string>();
    return Json();
  }
  if (cmd == "harness_connect" || cmd == "harness_follow") {
    common::cbor::Bytes uid;
    {
      std::lock_guard lock(held.mutex);
      uid = held.uid;
    }
    if (uid.empty()) return std::unexpected(std::string("harness: no identity yet"));
    Json args = Json::parse(body_text, nullptr, false);
    if (cmd == "harness_connect") {
      // The card again first: a restarted core listens on another port.
      auto card = ostrel_backend::node::write_contact_card(*backend.services, uid, backend.state_dir);
      if (!card) return std::unexpected(card.error());
      auto connected = ostrel_backend::node::connect_to_card(*backend.services, uid, args.value("peer", ""));
      if (!connected) return std::unexpected(connected.error());
      return Json(common::hex_encode(connected->uid));
    }
    auto root = common::hex_decode(args.value("root", ""));
    if (!root) return std::unexpected(std::string("harness: root is not hex"));
    auto added = ostrel_backend::shared_state::add_pull_root(*backend.app_states, uid, *root, *backend.bus);
    if (!added) return std::unexpected(added.error().text);
    return Json(*added);
  }
  // The other dialog commands need the window; the harness has none.
  return std::unexpected("harness: command " + cmd + " is not carried");
}

void emit_signal(app_base::SignalBus& bus, const Json& message) {
  auto bytes = common::hex_decode(message.value("args", ""));
  if (!bytes) return;
  auto value = common::cbor::decode(*bytes);
  if (!value || !value->is_array()) return;
  bus.emit(message.value("emit", ""), value->as_array());
}

}  // namespace

int main(int argc, char** argv) {
  const bool dashboard = argc == 4 && std::string_view(argv[3]) == "--dashboard";
  if (argc != 3 && !dashboard) {
    std::fprintf(stderr, "usage: %s STATE_DIR CORE_SOCKET [--dashboard]\n", argv[0]);
    return 2;
  }
  ::signal(SIGPIPE, SIG_IGN);
  const fs::path state_dir = argv[1];
  const fs::path socket = argv[2];

  auto backend = ostrel_backend::setup_headless_named(state_dir, app_base::SocketLink{socket, {"ostrel"}, !dashboard},
                                                      "Ostrel");
  if (!backend) {
    std::fprintf(stderr, "webui_harness_node: %s\n", backend.error().c_str());
    return 1;
  }
  app_base::BridgeRegistry registry;
  registry.insert("main", backend->bridge);
  std::shared_ptr<app_base::DashboardLink> link;
  if (dashboard) {
    app_base::DashboardLink::Options options;
    options.socket = socket;
    options.credential = app_base::dashboard_credential(backend->services ? backend->services->secrets : nullptr);
    options.program = app_base::program_app_id(backend->services ? backend->services->secrets : nullptr);
    link = app_base::DashboardLink::start(std::move(options));
    registry.insert("dashboard", link->bridge());
  }

  // The identity, once the core answers; the page may connect before. A
  // failed attempt waits for the bus to report the core connected (again)
  // and then tries once more.
  struct CoreWait {
    std::mutex mutex;
    std::condition_variable changed;
    unsigned connects = 0;
    bool stopping = false;
  };
  auto wait = std::make_shared<CoreWait>();
  backend->bus->add_listener([wait](std::string_view name, std::span<const common::cbor::Value> args) {
    if (name != "core.connected" || args.size() != 1 || args[0] != common::cbor::Value(true)) return;
    std::lock_guard lock(wait->mutex);
    ++wait->connects;
    wait->changed.notify_all();
  });
  Held held;
  Picked picked;
  if (dashboard) emit_line(Json{{"ready", true}, {"identity", ""}});
  std::thread identity([&backend, &held_uid = held, &state_dir, wait, dashboard] {
    for (;;) {
      if (dashboard) return;
      unsigned seen;
      {
        std::lock_guard lock(wait->mutex);
        if (wait->stopping) return;
        seen = wait->connects;
      }
      auto held = ostrel_backend::node::ensure_identity(*backend->services, "harness");
      if (held) {
        // The card lets another harnessed node make this one its contact.
        auto card = ostrel_backend::node::write_contact_card(*backend->services, held->uid, state_dir);
        if (!card) std::fprintf(stderr, "webui_harness_node: contact card: %s\n", card.error().c_str());
        {
          std::lock_guard lock(held_uid.mutex);
          held_uid.uid = held->uid;
        }
        emit_line(Json{{"ready", true}, {"identity", common::hex_encode(held->uid)}});
        return;
      }
      std::unique_lock lock(wait->mutex);
      wait->changed.wait(lock, [&] { return wait->stopping || wait->connects != seen; });
    }
  });

  std::string line;
  while (std::getline(std::cin, line)) {
    Json message = Json::parse(line, nullptr, false);
    if (!message.is_object()) continue;
    if (message.contains("emit")) {
      emit_signal(*backend->bus, message);
      continue;
    }
    auto result = run_command(registry, *backend, held, picked, message);
    Json reply{{"id", message.value("id", 0)}};
    if (result) {
      reply["ok"] = std::move(*result);
    } else {
      reply["err"] = result.error();
    }
    emit_line(reply);
  }
  {
    std::lock_guard lock(wait->mutex);
    wait->stopping = true;
    wait->changed.notify_all();
  }
  identity.join();
  // The pages are gone: a channel of nobody's starts a new session, which
  // ends the calls (the signals streams) the last page left open. The bus
  // lets go of an ended call only at its next signal, and until then the
  // call keeps the server alive (and the server the bus): one signal that
  // nothing listens for releases it, so the process ends with nothing held.
  app_base::rpc_init_on(*backend->bridge, nullptr);
  backend->bus->emit("harness.stopping", {});
  if (link) link->stop();
  backend->stop();
  return 0;
}

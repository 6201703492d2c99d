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
//        {"id":N,"connect":DIR}     make the node in state directory DIR a
//                                   contact, through the card it wrote there
//   out: {"ready":true,"identity":HEX}     once the node holds its identity
//        {"id":N,"ok":null} | {"id":N,"err":TEXT}
//        {"channel":REF,"frame":HEX}       one frame on a page's channel
//        {"connected":DIR} | {"connectError":TEXT}
// It ends, stopping the backend, when standard input closes.
#include <signal.h>

#include <condition_variable>
#include <cstdio>
#include <expected>
#include <iostream>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "app-base/host.h"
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

std::expected<void, std::string> run_command(const app_base::BridgeRegistry& registry, const Json& message) {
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
    return shell::rpc_init(label, registry, std::make_shared<LineChannel>(args["channel"]));
  }
  if (cmd == "rpc_send") return shell::rpc_send(label, registry, body);
  if (cmd == "webui_log") return shell::webui_log(body);
  // The file and dialog commands need the window; the harness has none.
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
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s STATE_DIR CORE_SOCKET\n", argv[0]);
    return 2;
  }
  ::signal(SIGPIPE, SIG_IGN);
  const fs::path state_dir = argv[1];
  const fs::path socket = argv[2];

  auto backend = ostrel_backend::setup_headless_named(state_dir, app_base::SocketLink{socket, {"ostrel"}, true},
                                                      "Ostrel");
  if (!backend) {
    std::fprintf(stderr, "webui_harness_node: %s\n", backend.error().c_str());
    return 1;
  }
  app_base::BridgeRegistry registry;
  registry.insert("main", backend->bridge);

  // The identity, once the core answers; the page may connect before. A
  // failed attempt waits for the bus to report the core connected (again)
  // and then tries once more.
  struct CoreWait {
    std::mutex mutex;
    std::condition_variable changed;
    unsigned connects = 0;
    bool stopping = false;
    // The identity once held (its card is then written beside the state).
    std::optional<common::cbor::Bytes> uid;
  };
  auto wait = std::make_shared<CoreWait>();
  backend->bus->add_listener([wait](std::string_view name, std::span<const common::cbor::Value> args) {
    if (name != "core.connected" || args.size() != 1 || args[0] != common::cbor::Value(true)) return;
    std::lock_guard lock(wait->mutex);
    ++wait->connects;
    wait->changed.notify_all();
  });
  std::thread identity([&backend, wait, state_dir] {
    for (;;) {
      unsigned seen;
      {
        std::lock_guard lock(wait->mutex);
        if (wait->stopping) return;
        seen = wait->connects;
      }
      auto held = ostrel_backend::node::ensure_identity(*backend->services, "harness");
      if (held) {
        auto card = ostrel_backend::node::write_contact_card(*backend->services, held->uid, state_dir);
        if (!card) std::fprintf(stderr, "webui_harness_node: card: %s\n", card.error().c_str());
        {
          std::lock_guard lock(wait->mutex);
          wait->uid = held->uid;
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
    if (message.contains("connect")) {
      std::optional<common::cbor::Bytes> uid;
      {
        std::lock_guard lock(wait->mutex);
        uid = wait->uid;
      }
      Json reply{{"id", message.value("id", 0)}};
      if (!uid) {
        reply["err"] = "harness: no identity yet";
      } else {
        auto connected =
            ostrel_backend::node::connect_to_card(*backend->services, *uid, fs::path(message.value("connect", "")));
        if (connected) reply["ok"] = nullptr;
        else reply["err"] = connected.error();
      }
      emit_line(reply);
      continue;
    }
    auto result = run_command(registry, message);
    Json reply{{"id", message.value("id", 0)}};
    if (result) {
      reply["ok"] = nullptr;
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
  backend->stop();
  return 0;
}

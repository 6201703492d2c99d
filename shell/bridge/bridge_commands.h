// The window-side commands of the web UI's bridge, without the window: the
// web view's command handler calls these with the calling window's label.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "app-base/command_body.h"
#include "app-base/rpc_bridge.h"

namespace shell {

// rpc_init: attaches the page's channel to the window's bridge (the calls of
// the page that had it before end). Error: "no rpc bridge for window '{}'".
std::expected<void, std::string> rpc_init(std::string_view window_label, const app_base::BridgeRegistry& registry,
                                          std::shared_ptr<app_base::PageChannel> channel);

// rpc_send: one request frame into the window's bridge. Errors: "no rpc
// bridge for window '{}'", "rpc_send: body wasn't raw bytes or a JSON byte
// array: {}", "decode cbor: {}".
std::expected<void, std::string> rpc_send(std::string_view window_label, const app_base::BridgeRegistry& registry,
                                          const app_base::CommandBody& body);

// webui_log: one console record of the page as one line on standard error,
// control characters escaped. Error: "webui_log expects JSON payload, got
// raw bytes".
std::expected<void, std::string> webui_log(const app_base::CommandBody& body);

}  // namespace shell

// Workspaces: the list of one identity's workspaces, one workspace by its
// hash, and the workspace's public face (a separate public document that
// shows its name, description, logo and chosen members to the world), with
// the pure functions that derive that face.
#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "app-base/signal_bus.h"
#include "app-base/start.h"
#include "common/cbor.h"
#include "sdk/rpc_server.h"

namespace ostrel_backend::workspaces {

namespace cbor = common::cbor;

// The first entry keyed `key` whose value is a text non-blank once trimmed
// of White_Space, trimmed; none for a non-map.
std::optional<std::string> text_of(const cbor::Value& doc, std::string_view key);
// text_of, with an empty result as none (the options' reading).
std::optional<std::string> opt_text(const cbor::Value& doc, std::string_view key);
// A copy of the value of the first entry keyed `key`, when it is a map
// holding the keys hash, name and type; else none.
std::optional<cbor::Value> file_field(const cbor::Value& doc, std::string_view key);
// The options' publicMembers as member maps {userId (20 to 64 bytes),
// title?, profileHash? (32 bytes)}; none when no element survives.
std::optional<cbor::Array> public_members(const cbor::Value& options);
// Whether `uid` may publish the workspace's face: its creator, or a member
// with the role "owner" or "admin"; else the refusal's text.
std::expected<void, std::string> ensure_may_publish(const cbor::Value& workspace, std::span<const std::uint8_t> uid);
// The name, or "Workspace".
std::string name_or_default(std::optional<std::string> name);

// The public face of `workspace` (hash `org`) published by `uid` with these
// options.
cbor::Value public_face(const cbor::Value& workspace, std::span<const std::uint8_t> org,
                        std::span<const std::uint8_t> uid, const cbor::Value& options);

// Registers workspace.list, workspace.get and workspacePublic.ensure; each
// call runs as a task of its own.
void register_workspace_methods(sdk::Server& server, std::shared_ptr<app_base::Services> services,
                                std::shared_ptr<app_base::RenderedDb> rendered,
                                std::shared_ptr<app_base::SignalBus> bus);

}  // namespace ostrel_backend::workspaces

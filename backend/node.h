// A headless node's dealings with its core beyond the backend's methods:
// the identity it holds, and contact cards through which two nodes on one
// machine become each other's contacts and connect.
//
// A contact card is a small CBOR file in a node's state directory:
// {"identity": the core's export of the node's identity (bytes), "hid": the
// core's host id (bytes), "port": its core-to-core port}. Nothing secret.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "app-base/start.h"
#include "common/cbor.h"

namespace ostrel_backend::node {

inline constexpr std::string_view kContactCardFile = "contact.card";

struct HeldIdentity {
  common::cbor::Bytes uid;
  std::string name;
  bool created = false;  // made just now
};

// The first identity whose private key this host holds, or, when there is
// none, a new one named `name`.
std::expected<HeldIdentity, std::string> ensure_identity(const app_base::Services& services, std::string_view name);

// Writes this node's card for `uid` into `state_dir` (replacing the old one
// whole, through a temporary sibling).
std::expected<void, std::string> write_contact_card(const app_base::Services& services,
                                                    const common::cbor::Bytes& uid,
                                                    const std::filesystem::path& state_dir);

// Reads the card in another node's state directory, makes its identity a
// contact of `uid` reachable at 127.0.0.1 on the card's port, and asks the
// core to connect. Returns the contact's name. Errors name the step.
std::expected<std::string, std::string> connect_to_card(const app_base::Services& services,
                                                         const common::cbor::Bytes& uid,
                                                         const std::filesystem::path& peer_state_dir);

}  // namespace ostrel_backend::node

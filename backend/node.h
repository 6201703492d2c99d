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
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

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

// Writes the card again when the core's port is no longer `written_port`
// (the core restarted on another port). The port now on the card, or the
// error.
std::expected<std::uint16_t, std::string> refresh_contact_card(const app_base::Services& services,
                                                               const common::cbor::Bytes& uid,
                                                               const std::filesystem::path& state_dir,
                                                               std::uint16_t written_port);

struct CardContact {
  common::cbor::Bytes uid;
  std::string name;
};

// A card as another node wrote it, read from its bytes.
struct ContactCard {
  common::cbor::Bytes identity;  // the core's export of the identity
  common::cbor::Bytes hid;
  std::uint16_t port = 0;
};
enum class CardProblem {
  NotACard,    // no CBOR map
  Incomplete,  // no byte-string identity or hid, or no port of 0 ... 65535
};
std::expected<ContactCard, CardProblem> parse_contact_card(std::span<const std::uint8_t> bytes);

// What a card's identity document says of itself: its uid (bytes), its
// name and the signers it lists with their 32-byte keys (and names, empty
// when none). None without a byte-string uid.
struct CardIdentity {
  common::cbor::Bytes uid;
  std::string name;
  std::vector<std::pair<common::cbor::Bytes, std::string>> signers;
};
std::optional<CardIdentity> read_card_identity(std::span<const std::uint8_t> identity);

// Reads the card in another node's state directory, makes its identity a
// contact of `uid` reachable at 127.0.0.1 on the card's port, and asks the
// core to connect. An identity imported before (a restart) is no error: its
// host is updated from the card, the signers the card lists are added to it
// (a device that joined it since), and the core connects. Errors name the
// step.
std::expected<CardContact, std::string> connect_to_card(const app_base::Services& services,
                                                        const common::cbor::Bytes& uid,
                                                        const std::filesystem::path& peer_state_dir);

// The raw bytes of another node's card, to tell when it changed; empty when
// it cannot be read.
common::cbor::Bytes card_bytes(const std::filesystem::path& peer_state_dir);

// The remote identities `uid` has a running connection with, each once.
std::expected<std::vector<common::cbor::Bytes>, std::string> connected_peers(const app_base::Services& services,
                                                                             const common::cbor::Bytes& uid);

// The name the core knows an identity by; the hex of its uid when none.
std::string identity_name(const app_base::Services& services, const common::cbor::Bytes& uid);

}  // namespace ostrel_backend::node

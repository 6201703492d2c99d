// The shared state of one identity in the app, kept on all of its devices:
// one appState document for the identity and one hostState child per device.
//
// Both have fixed genesis documents (time 0), so every device computes the
// same hashes from the app name, the identity and a host id, and can name,
// read and edit any device's state without asking anyone. An `AppState`
// holds no mutable state: every read goes to the store and sees the latest
// synced versions.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "backend/app_state/settings.h"
#include "common/cbor.h"
#include "document-store/domain.h"
#include "document-store/hash.h"
#include "document-store/operators.h"
#include "document-store/store.h"
#include "document-store/store_error.h"

namespace core_runner::services {
struct Services;  // app_base::Services
}

namespace ostrel_backend::app_state {

// The version of both genesis documents; another version is another document.
inline constexpr int kGenesisVersion = 1;

// {_type: "appState", v: 1, app, uid, time: 0, share: {self: true},
//  write: {"*": "uid", "$child": {"hostState": {"$create": "uid", "*": "uid"}}}}
document_store::Document root_genesis(std::string_view app, std::span<const std::uint8_t> uid);
// {_type: "hostState", v: 1, parent: root, hid, uid, time: 0}
document_store::Document host_genesis(const document_store::Hash& root, std::span<const std::uint8_t> uid,
                                      std::span<const std::uint8_t> hid);
// SHA-256 of the genesis's hashable bytes.
document_store::Hash root_hash(std::string_view app, std::span<const std::uint8_t> uid);
document_store::Hash host_hash(const document_store::Hash& root, std::span<const std::uint8_t> uid,
                               std::span<const std::uint8_t> hid);

// Makes sure `genesis` is stored (inserting it as `type`, signed for `uid`,
// when the store does not hold it) and gives its hash, which the content
// fixes. Of two first calls at once, the store writes one insert and
// answers the other with the same hash.
std::expected<document_store::Hash, document_store::StoreError> ensure_genesis(
    document_store::DocumentStore& store, const document_store::Document& genesis, std::string_view type,
    std::span<const std::uint8_t> uid);

// The error of the handle's operations: a store error or a settings error;
// its text is the text of the one it holds.
class StateError {
 public:
  StateError(document_store::StoreError e) : error_(std::move(e)) {}
  StateError(SchemaError e) : error_(std::move(e)) {}

  const document_store::StoreError* store_error() const { return std::get_if<document_store::StoreError>(&error_); }
  const SchemaError* schema_error() const { return std::get_if<SchemaError>(&error_); }
  std::string message() const;

 private:
  std::variant<document_store::StoreError, SchemaError> error_;
};

// One identity's shared state on this device; fixed once made.
struct AppState {
  Schema schema;
  common::cbor::Bytes uid;  // the identity
  common::cbor::Bytes hid;  // this device's host id
  std::shared_ptr<document_store::DocumentStore> store;
  document_store::Hash root;  // the appState genesis
  document_store::Hash host;  // this device's hostState genesis

  // {"$set": {path: value}}, or without a value {"$unset": [path]}.
  static document_store::Update set_or_unset(std::string path, std::optional<common::cbor::Value> value);

  // Edits the document whose genesis is `target` as the identity; gives the
  // new version's hash.
  std::expected<document_store::Hash, StateError> apply_update(const document_store::Hash& target,
                                                               const document_store::Update& update) const;

  // Writes (or, without a value, removes) "status.{key}.{id}" of this
  // device's hostState. `key` must be a declared Map status key, `id` a
  // valid key; otherwise nothing is written.
  std::expected<document_store::Hash, StateError> set_status_entry(std::string_view key, std::string_view id,
                                                                   std::optional<common::cbor::Value> value) const;

  // Every device state of the identity with its host id, in the store's
  // order; a hostState without a byte-string `hid` is left out.
  std::expected<std::vector<std::pair<document_store::Document, common::cbor::Bytes>>, StateError>
  load_host_states() const;

  // The effective settings of the device `hid`: the schema's resolution of
  // the appState, that device's hostState and `local`. A missing document
  // only gives fewer places.
  std::expected<Entries, StateError> resolve_settings(std::span<const std::uint8_t> hid, const Entries& local) const;
};

// Asks the core "host.get" with no arguments (blocking, on the app's
// connection); gives its reply, or the error text of the call.
std::expected<common::cbor::Value, std::string> fetch_host_info(const core_runner::services::Services& services);

}  // namespace ostrel_backend::app_state

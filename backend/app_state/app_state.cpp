/*
 * Names, creates, reads and edits the documents that hold one identity's shared state. The genesis
 * builders give fixed contents whose hashes serve as addresses, so lookups and edits start from a
 * computed hash and not from a search. Status writes are checked against the schema, turned into a
 * set or unset update and sent through apply_update to the store. Settings reads fetch two
 * documents and leave the combining to the schema. Failures of the AppState operations come back
 * as StateError, whether they began in the store or in the schema.
 */
#include "backend/app_state/app_state.h"

#include <cstdlib>

#include "backend/core_bridge.h"

namespace ostrel_backend::app_state {

namespace ds = document_store;
using cb::Array;
using cb::Map;
using cb::Value;

// The hash is taken over this content, so changing any value here names a different document, and
// state kept under the old hash is no longer found.
ds::Document root_genesis(std::string_view app, std::span<const std::uint8_t> uid) {
  return ds::Document(Map{
      {"_type", "appState"},
      {"v", kGenesisVersion},
      {"app", app},
      {"uid", Value::bytes(uid)},
      {"time", 0},
      {"share", Map{{"self", true}}},
      {"write", Map{{"*", "uid"}, {"$child", Map{{"hostState", Map{{"$create", "uid"}, {"*", "uid"}}}}}}},
  });
}

// The root is part of the content, so the same host id under another app or identity gets another
// hash.
ds::Document host_genesis(const ds::Hash& root, std::span<const std::uint8_t> uid, std::span<const std::uint8_t> hid) {
  return ds::Document(Map{
      {"_type", "hostState"},
      {"v", kGenesisVersion},
      {"parent", Value::bytes(root.bytes())},
      {"hid", Value::bytes(hid)},
      {"uid", Value::bytes(uid)},
      {"time", 0},
  });
}

namespace {

// A genesis is a few hundred bytes of plain values: its encoding cannot fail.
ds::Hash hash_of(const ds::Document& genesis) {
  // Aborting here lets root_hash and host_hash return a plain hash, with no error for their
  // callers to handle.
  auto hash = genesis.compute_hash();
  if (!hash) std::abort();
  return *hash;
}

}  // namespace

ds::Hash root_hash(std::string_view app, std::span<const std::uint8_t> uid) { return hash_of(root_genesis(app, uid)); }

ds::Hash host_hash(const ds::Hash& root, std::span<const std::uint8_t> uid, std::span<const std::uint8_t> hid) {
  return hash_of(host_genesis(root, uid, hid));
}

std::expected<ds::Hash, ds::StoreError> ensure_genesis(ds::DocumentStore& store, const ds::Document& genesis,
                                                       std::string_view type, std::span<const std::uint8_t> uid) {
  // The store leaves a genesis it holds as it is, edited or in the trash,
  // and answers its hash.
  return store.insert(type, genesis, cb::Bytes(uid.begin(), uid.end()));
}

std::string StateError::message() const {
  // One generic lambda serves both alternatives, so any type added to the variant needs a
  // message() too.
  return std::visit([](const auto& e) { return e.message(); }, error_);
}

ds::Update AppState::set_or_unset(std::string path, std::optional<Value> value) {
  ds::Update update;
  // Only the optional decides. A present value that is itself CBOR null is still written with set;
  // std::nullopt is what removes the path.
  if (value) {
    update.set.emplace(std::move(path), std::move(*value));
  } else {
    update.unset.push_back(std::move(path));
  }
  return update;
}

std::expected<ds::Hash, StateError> AppState::apply_update(const ds::Hash& target, const ds::Update& update) const {
  auto edited = store->edit(ds::Filter().by_hash(target), update, uid);
  if (!edited) return std::unexpected(StateError(std::move(edited.error())));
  return edited->hash;
}

std::expected<ds::Hash, StateError> AppState::set_status_entry(std::string_view key, std::string_view id,
                                                               std::optional<Value> value) const {
  // The id becomes one part of a dotted path. An id such as "a.b" would otherwise address an entry
  // one level deeper than meant.
  if (!is_valid_key(id)) return std::unexpected(StateError(SchemaError::invalid_key(std::string(id))));
  // The key is not tested for its characters: only declared keys pass, and
  // the schema declares none that would split the path.
  const StatusSpec* row = schema.status_row(key);
  // A declared status key of another kind gets the same error as an undeclared one, as it has no
  // entries to address by id.
  if (row == nullptr || row->kind != ValueKind::Map) {
    return std::unexpected(StateError(SchemaError::unknown_setting(std::string(key))));
  }
  // Key "k" and id "x1" give "status.k.x1".
  std::string path = "status.";
  path.append(key).append(".").append(id);
  return apply_update(host, set_or_unset(std::move(path), std::move(value)));
}

std::expected<std::vector<std::pair<ds::Document, cb::Bytes>>, StateError> AppState::load_host_states() const {
  auto found = store->find(ds::Filter().eq("_type", Value("hostState")).by_parent(root));
  if (!found) return std::unexpected(StateError(std::move(found.error())));
  std::vector<std::pair<ds::Document, cb::Bytes>> states;
  for (auto& [hash, stored] : *found) {
    const Value* hid_value = stored.doc.get("hid");
    // A malformed document is passed over and not reported, so it cannot hide the other devices'
    // states.
    if (hid_value == nullptr || !hid_value->is_bytes()) continue;
    // Copied before the document is moved on the next line, because hid_value points into it.
    cb::Bytes device = hid_value->as_bytes();
    states.emplace_back(std::move(stored.doc), std::move(device));
  }
  return states;
}

std::expected<Entries, StateError> AppState::resolve_settings(std::span<const std::uint8_t> device,
                                                              const Entries& local) const {
  auto app = store->get(root);
  if (!app) return std::unexpected(StateError(std::move(app.error())));
  // The hash is worked out from the `device` argument and not taken from the member `host`, so any
  // device of the identity can be resolved, not just this one.
  auto host_doc = store->get(host_hash(root, uid, device));
  if (!host_doc) return std::unexpected(StateError(std::move(host_doc.error())));
  // Two levels are unwrapped: the expected was tested above, and an empty optional means the
  // document is not stored and becomes null. The pointers borrow from the two locals, which live
  // until resolve returns.
  const ds::Document* app_ptr = app->has_value() ? &**app : nullptr;
  const ds::Document* host_ptr = host_doc->has_value() ? &**host_doc : nullptr;
  return schema.resolve(app_ptr, host_ptr, local);
}

std::expected<Value, std::string> fetch_host_info(const core_runner::services::Services& services) {
  return call_quon(services, "host.get", Value(Array{}));
}

}  // namespace ostrel_backend::app_state

/*
 * Answers reads of stored workspaces, and creates or refreshes the public document derived from
 * one. The two queries run one SELECT each on the rendered database and turn its rows into a
 * reply. The write path uses the document store instead: it checks the arguments, takes the lock
 * for the workspace's hash, loads the workspace, checks the caller's right to publish, derives the
 * face, then saves over an existing face or inserts a new one. The deriving functions keep no
 * state and walk CBOR maps entry by entry, as keys may repeat or not be text.
 */
#include "backend/workspaces/workspaces.h"

#include <algorithm>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "app-base/tasks.h"
#include "backend/keyed_lock.h"
#include "backend/queries/conventions.h"
#include "backend/rows.h"
#include "backend/text.h"
#include "document-store/operators.h"
#include "document-store/store.h"

namespace ostrel_backend::workspaces {

namespace {

namespace ds = document_store;
using cbor::Bytes;
using cbor::Value;

bool key_is(const Value& key, std::string_view text) { return key.is_text() && key.as_text() == text; }

// The pointer refers into `doc` and lasts no longer than it. The first entry with the key wins
// whatever its value's type; null covers both a non-map and a missing key.
const Value* first(const Value& doc, std::string_view key) {
  if (!doc.is_map()) return nullptr;
  for (const auto& [k, v] : doc.as_map()) {
    if (key_is(k, key)) return &v;
  }
  return nullptr;
}

// Only the presence of the three keys is tested, not the types of their values, and further keys
// are allowed.
bool is_file_ref(const Value& value) {
  if (!value.is_map() || value.as_map().empty()) return false;
  const auto has = [&](std::string_view key) {
    return std::ranges::any_of(value.as_map(), [&](const cbor::Entry& e) { return key_is(e.first, key); });
  };
  return has("hash") && has("name") && has("type");
}

bool bytes_equal(const Value& value, std::span<const std::uint8_t> bytes) {
  return value.is_bytes() && std::ranges::equal(value.as_bytes(), bytes);
}

}  // namespace

std::optional<std::string> text_of(const Value& doc, std::string_view key) {
  if (!doc.is_map()) return std::nullopt;
  for (const auto& [k, v] : doc.as_map()) {
    // A value of the wrong type or a blank text does not end the search: with name = 7, name = "
    // " and name = " Ops ", the third entry gives "Ops". first() would have stopped at the 7.
    if (!key_is(k, key) || !v.is_text()) continue;
    const std::string_view trimmed = text::trim(v.as_text());
    if (!trimmed.empty()) return std::string(trimmed);
  }
  return std::nullopt;
}

std::optional<std::string> opt_text(const Value& doc, std::string_view key) {
  auto text = text_of(doc, key);
  if (text && text->empty()) return std::nullopt;
  return text;
}

std::optional<Value> file_field(const Value& doc, std::string_view key) {
  const Value* value = first(doc, key);
  if (value == nullptr || !is_file_ref(*value)) return std::nullopt;
  return *value;
}

std::optional<cbor::Array> public_members(const Value& options) {
  const Value* list = first(options, "publicMembers");
  if (list == nullptr || !list->is_array() || list->as_array().empty()) return std::nullopt;
  cbor::Array members;
  for (const Value& element : list->as_array()) {
    if (!element.is_map() || element.as_map().empty()) continue;
    const Value* user = nullptr;
    const Value* title = nullptr;
    const Value* profile = nullptr;
    // Each key takes its first acceptable value: a userId of 10 bytes is passed over and a later
    // one of 32 bytes is taken.
    for (const auto& [k, v] : element.as_map()) {
      if (user == nullptr && key_is(k, "userId") && v.is_bytes() && v.as_bytes().size() >= 20 &&
          v.as_bytes().size() <= 64) {
        user = &v;
      } else if (title == nullptr && key_is(k, "title") && v.is_text()) {
        title = &v;
      } else if (profile == nullptr && key_is(k, "profileHash") && v.is_bytes() && v.as_bytes().size() == 32) {
        profile = &v;
      }
    }
    if (user == nullptr) continue;
    // The member is built anew from these three keys, so anything else in the element, such as a
    // role, does not reach the public document.
    cbor::Map member{{"userId", *user}};
    if (title != nullptr) member.emplace_back("title", *title);
    if (profile != nullptr) member.emplace_back("profileHash", *profile);
    members.emplace_back(std::move(member));
  }
  if (members.empty()) return std::nullopt;
  return members;
}

std::expected<void, std::string> ensure_may_publish(const Value& workspace, std::span<const std::uint8_t> uid) {
  if (const Value* creator = first(workspace, "uid"); creator != nullptr && bytes_equal(*creator, uid)) return {};
  const Value* members = first(workspace, "members");
  if (members != nullptr && members->is_array()) {
    for (const Value& member : members->as_array()) {
      if (!member.is_map() || member.as_map().empty()) continue;
      const Value* user = first(member, "userId");
      if (user == nullptr || !bytes_equal(*user, uid)) continue;
      // A listing without a fitting role does not end the outer loop, so a user listed twice
      // passes if either listing says owner or admin.
      for (const auto& [k, v] : member.as_map()) {
        if (key_is(k, "role") && v.is_text() && (v.as_text() == "owner" || v.as_text() == "admin")) return {};
      }
    }
  }
  return std::unexpected("only the workspace owner or an admin may publish its public face");
}

std::string name_or_default(std::optional<std::string> name) { return name ? std::move(*name) : "Workspace"; }

Value public_face(const Value& workspace, std::span<const std::uint8_t> org, std::span<const std::uint8_t> uid,
                  const Value& options) {
  // Starting from an empty map, the face takes over only the workspace fields copied below. The
  // uid is the publisher's, which may be an admin's and not the creator's.
  ds::Document face(Value(cbor::Map{}));
  face.set_uid(uid);
  face.set("org", Value::bytes(org));
  // For name, description and logo the options win and the workspace is the fallback. With the
  // option "  " and a workspace named "Ops" the face is named "Ops". A missing name gets the
  // default, while a missing description or logo is left out.
  auto name = opt_text(options, "name");
  if (!name) name = text_of(workspace, "name");
  face.set("name", Value(name_or_default(std::move(name))));
  auto description = opt_text(options, "description");
  if (!description) description = text_of(workspace, "description");
  if (description) face.set("description", Value(std::move(*description)));
  auto logo = file_field(options, "logo");
  if (!logo) logo = file_field(workspace, "avatar");
  if (logo) face.set("logo", std::move(*logo));
  // Members come from the options alone; the workspace's own member list is not a fallback.
  if (auto members = public_members(options)) face.set("publicMembers", Value(std::move(*members)));
  face.set("standard", Value("workspacePublic@1"));
  face.set("share", Value(cbor::Map{{"public", cbor::Map{{"license", "ZID"}}}}));
  face.set("write", Value(cbor::Map{{"*", "uid"}, {"$delete", "uid"}}));
  return std::move(face).into_value();
}

namespace {

// A row without createdAt extracts as NULL, which SQLite sorts last in descending order.
constexpr char kList[] = R"(SELECT hash, content FROM workspace
                      WHERE luid = ?1
                      ORDER BY json_extract(content, '$.createdAt') DESC
                      LIMIT ?2 OFFSET ?3)";

void workspace_list(RenderedDb& db, Value args, sdk::Reply reply) {
  auto uid = first_bytes_arg(args);
  if (!uid) return reply.error_msg(400, uid.error());
  const cbor::Array& items = args.as_array();
  // The paging options are the second argument, but go to paging_options as the only element of a
  // new array; without them the default Paging applies.
  const Paging paging = items.size() > 1 ? paging_options(Value(cbor::Array{items[1]})) : Paging{};
  const sq::SqlValue params[] = {sq::Blob(uid->begin(), uid->end()), bound_count(paging.limit),
                                 bound_count(paging.skip)};
  auto rows = read_rows<DocRow>(db, kList, params, read_doc_row);
  if (!rows) return reply.error_msg(500, fmt::format("workspace.list: {}", rows.error().message()));
  reply.send(docs_from_rows(std::move(*rows)));
}

void workspace_get(RenderedDb& db, Value args, sdk::Reply reply) {
  auto hash = first_bytes_arg(args);
  if (!hash) return reply.error_msg(400, hash.error());
  const sq::SqlValue params[] = {sq::Blob(hash->begin(), hash->end())};
  auto rows = read_rows<DocRow>(db, "SELECT hash, content FROM workspace WHERE hash = ? LIMIT 1", params, read_doc_row);
  if (!rows) return reply.error_msg(500, fmt::format("workspace.get: {}", rows.error().message()));
  if (rows->empty()) return reply.error_msg(404, "Workspace not found");
  auto content = decode_content(rows->front().content);
  if (!content) return reply.error_msg(500, content.error());
  reply.send(doc_with_hash(std::move(rows->front().hash), std::move(*content)));
}

// One find-then-write per workspace at a time, so two first calls make one
// public face.
KeyedLock<Bytes>& ensure_locks() {
  // A function-local static gives every call the same lock table, built once even when tasks race
  // to the first use.
  static KeyedLock<Bytes> locks;
  return locks;
}

struct Failure {
  int code;
  std::string text;
};

// `args` must outlive the call, as uid and org are references into it. The options may be of any
// type: the helpers find no entries in a non-map, so the face then rests on the workspace alone.
std::expected<Value, Failure> ensure_public(ds::DocumentStore& store, const Value& args) {
  if (!args.is_array()) return std::unexpected(Failure{400, "expected [uid, orgHash, options]"});
  const cbor::Array& items = args.as_array();
  if (items.size() < 3 || !items[0].is_bytes() || !items[1].is_bytes()) {
    return std::unexpected(Failure{400, "expected [uid: bytes, orgHash: bytes, options: map]"});
  }
  const Bytes& uid = items[0].as_bytes();
  const Bytes& org = items[1].as_bytes();
  auto org_hash = ds::Hash::from_bytes(org);
  if (org.size() != 32 || !org_hash) return std::unexpected(Failure{400, "org hash must be 32 bytes"});

  // The guard lives until return, so it spans both the lookup and the write below.
  auto guard = ensure_locks().lock(org);
  auto workspace = store.get(*org_hash);
  if (!workspace) {
    return std::unexpected(Failure{500, fmt::format("workspacePublic.ensure get: {}", workspace.error().message())});
  }
  // The outer result tells of a store failure, the inner one of a document that is not there.
  if (!*workspace) return std::unexpected(Failure{500, "workspace not found"});
  if ((*workspace)->doc_type() != std::optional<std::string>("workspace")) {
    return std::unexpected(Failure{500, "document is not a workspace"});
  }
  if (auto allowed = ensure_may_publish((*workspace)->value(), uid); !allowed) {
    return std::unexpected(Failure{500, allowed.error()});
  }
  Value face = public_face((*workspace)->value(), org, uid, items[2]);

  auto found = store.find(ds::Filter().eq("_type", Value("workspacePublic")).eq("org", Value(org)));
  if (!found) return std::unexpected(Failure{500, fmt::format("workspacePublic lookup: {}", found.error().message())});
  if (!found->empty()) {
    // The existing face is saved under the hash it was found by, so callers get the same `public`
    // value on each update.
    const ds::Hash kept = found->front().first;
    auto saved = store.save(kept, ds::Document(std::move(face)), uid);
    if (!saved) {
      return std::unexpected(Failure{500, fmt::format("workspacePublic.ensure save: {}", saved.error().message())});
    }
    return Value(cbor::Map{{"outcome", "updated"}, {"public", Value::bytes(kept.span())}});
  }
  auto added = store.insert("workspacePublic", ds::Document(std::move(face)), uid);
  if (!added) {
    return std::unexpected(Failure{500, fmt::format("workspacePublic.ensure add: {}", added.error().message())});
  }
  return Value(cbor::Map{{"outcome", "created"}, {"public", Value::bytes(added->span())}});
}

}  // namespace

void register_workspace_methods(sdk::Server& server, std::shared_ptr<app_base::Services> services,
                                std::shared_ptr<app_base::RenderedDb> rendered,
                                std::shared_ptr<app_base::SignalBus> bus) {
  register_query(server, "workspace.list", rendered, workspace_list);
  register_query(server, "workspace.get", rendered, workspace_get);
  server.register_method("workspacePublic.ensure", [services, bus](Value args, sdk::Reply reply) {
    // The task owns the arguments and the reply and shares the services and the bus, so they last
    // until it ends.
    app_base::spawn_task([services, bus, args = std::move(args), reply = std::move(reply)]() mutable {
      auto result = ensure_public(*services->store, args);
      if (!result) return reply.error_msg(result.error().code, result.error().text);
      // Sent on success only, for an update as well as a creation, and before the reply.
      bus->emit("peer.notify", {});
      reply.send(std::move(*result));
    });
  });
}

}  // namespace ostrel_backend::workspaces

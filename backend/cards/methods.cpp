/*
 * Keeps card documents in step with the documents they summarise, and serves them to callers.
 * card.ensure works on the document store and creates, rewrites or deletes cards; card.list and
 * card.open read the rendered SQL tables, and card.open may also add pull roots to the shared
 * state for a document that is not here yet. Each method hands its work to a spawned task that
 * shares ownership of the services it uses. Failures inside ensure travel up as a code and a text,
 * which card_ensure turns into the error reply.
 */
#include "backend/cards/methods.h"

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "app-base/tasks.h"
#include "backend/app_state/shared_state.h"
#include "backend/cards/cards.h"
#include "backend/keyed_lock.h"
#include "backend/queries/conventions.h"
#include "backend/rows.h"
#include "document-store/operators.h"
#include "document-store/store.h"
#include "document-store/table_ident.h"

namespace ostrel_backend::cards {

namespace {

namespace ds = document_store;
using cbor::Bytes;
using cbor::Value;

// Bounds the walk up the parent chain, so that even parents referring to each other in a circle
// come to an end.
constexpr std::size_t kMaxParents = 32;

struct Failure {
  int code;
  std::string text;
};

// card.ensure's find-then-write of one (caller, document) pair at a time, so
// a double click makes one card.
KeyedLock<std::pair<Bytes, Bytes>>& ensure_locks() {
  // One set of locks for the whole process, made on first use; calls exclude each other only
  // because they share it.
  static KeyedLock<std::pair<Bytes, Bytes>> locks;
  return locks;
}

// The field is "ref" for a document's own cards or "parentRef" for its children's. The uid keeps
// the result to the caller's cards, which ensure then saves or deletes under that same uid.
ds::Filter card_filter(std::string_view field, const Bytes& hash, const Bytes& uid) {
  return ds::Filter().eq("_type", Value("card")).eq(std::string(field), Value(hash)).eq("uid", Value(uid));
}

// The effective public value: the document's own share.public, else that
// of the parent it refers its sharing to, following at most 32 parents.
std::expected<std::optional<Value>, Failure> public_value(ds::DocumentStore& store, ds::Document doc) {
  // The counter holds the parents loaded so far: the document itself is examined at 0, and once
  // the 32nd parent has been examined the walk ends without loading another. A share.public found
  // on the way wins at once, even beside a "ref" to the parent.
  for (std::size_t fetched = 0;; ++fetched) {
    const Value* share = doc.get("share");
    if (share != nullptr && share->is_map()) {
      for (const auto& [key, value] : share->as_map()) {
        if (key.is_text() && key.as_text() == "public") return std::optional<Value>(value);
      }
    }
    if (fetched == kMaxParents || !share_refs_parent(doc.value())) return std::nullopt;
    const Value* parent = doc.get("parent");
    if (parent == nullptr || !parent->is_bytes() || parent->as_bytes().size() != 32) return std::nullopt;
    auto hash = ds::Hash::from_bytes(parent->as_bytes());
    if (!hash) return std::nullopt;
    auto loaded = store.get(*hash);
    // A failed read must stay apart from having no public share: taken for the latter, it would
    // make ensure delete a card that is still due.
    if (!loaded) return std::unexpected(Failure{500, fmt::format("parent lookup: {}", loaded.error().message())});
    // A parent that is not in the store gives no public value, so ensure makes no card and retires
    // one that exists.
    if (!*loaded) return std::nullopt;
    doc = std::move(**loaded);
  }
}

// Deletes each card in order; the first error stops, with `what` around it.
std::expected<std::size_t, Failure> delete_cards(ds::DocumentStore& store,
                                                 const std::vector<std::pair<ds::Hash, ds::StoredDoc>>& cards,
                                                 const Bytes& uid, std::string_view what, std::size_t from = 0) {
  std::size_t deleted = 0;
  for (std::size_t i = from; i < cards.size(); ++i) {
    auto done = store.delete_(cards[i].first, uid);
    // Cards deleted before the failing one stay deleted, and their count is lost with the error.
    if (!done) return std::unexpected(Failure{500, fmt::format("{}: {}", what, done.error().message())});
    ++deleted;
  }
  return deleted;
}

// The "outcome" entry has to stay first in the map, because card_ensure reads it through front().
// The card hash is added only when a pointer is passed, as for "created" and "updated".
Value outcome(std::string_view name, const ds::Hash* card = nullptr) {
  cbor::Map map{{"outcome", Value(std::string(name))}};
  if (card != nullptr) map.emplace_back("card", Value::bytes(card->span()));
  return map;
}

// Reads the document and the caller's cards of it, then brings the cards in line: the document is
// gone or yields no card, and the cards are deleted ("retired", or "none" if there were none); it
// yields a card, and that replaces the first existing one ("updated") or is inserted ("created").
std::expected<Value, Failure> ensure(ds::DocumentStore& store, const Value& args) {
  if (!args.is_array()) return std::unexpected(Failure{400, "expected [uid, hash]"});
  const cbor::Array& items = args.as_array();
  if (items.size() < 2 || !items[0].is_bytes() || !items[1].is_bytes()) {
    return std::unexpected(Failure{400, "expected [uid: bytes, hash: bytes]"});
  }
  const Bytes& uid = items[0].as_bytes();
  const Bytes& ref = items[1].as_bytes();
  auto ref_hash = ds::Hash::from_bytes(ref);
  if (ref.size() != 32 || !ref_hash) return std::unexpected(Failure{400, "hash must be 32 bytes"});

  // Taken before both reads and held until the function returns: a second call for the same pair
  // then finds the card that the first one inserted and updates it, where otherwise both could
  // find nothing and insert.
  auto guard = ensure_locks().lock({uid, ref});
  auto doc = store.get(*ref_hash);
  if (!doc) return std::unexpected(Failure{500, fmt::format("card.ensure get: {}", doc.error().message())});
  auto existing = store.find(card_filter("ref", ref, uid));
  if (!existing) return std::unexpected(Failure{500, fmt::format("card lookup: {}", existing.error().message())});

  if (!*doc) {
    // Every card of the gone document, duplicates included, then its
    // children's cards.
    auto deleted = delete_cards(store, *existing, uid, "card.ensure delete");
    if (!deleted) return std::unexpected(deleted.error());
    // The child documents themselves are not looked at: their cards go because parentRef names the
    // gone document.
    auto children = store.find(card_filter("parentRef", ref, uid));
    if (!children) {
      return std::unexpected(Failure{500, fmt::format("child card lookup: {}", children.error().message())});
    }
    auto deleted_children = delete_cards(store, *children, uid, "card.ensure delete child card");
    if (!deleted_children) return std::unexpected(deleted_children.error());
    // No card of its own but two child cards deleted gives 0 + 2, hence "retired".
    return outcome(*deleted + *deleted_children > 0 ? "retired" : "none");
  }

  // This check can only follow the branch above, since a gone document has no owner to compare;
  // there the uid in the filter limits what is deleted.
  const std::optional<Bytes> owner = (*doc)->uid();
  if (!owner || *owner != uid) {
    return std::unexpected(Failure{500, "card.ensure: only the document's owner may card it"});
  }
  std::optional<Value> card;
  const std::optional<std::string> type = (*doc)->doc_type();
  // A type without a projection leaves card empty, so it ends in the same branch as a document
  // that is no longer public.
  if (auto projection = projection_for(type.value_or(""))) {
    auto public_share = public_value(store, **doc);
    if (!public_share) return std::unexpected(public_share.error());
    // The optional share becomes a pointer, with null for no public share, which derive_card
    // answers with no card.
    card = derive_card(*projection, ref, (*doc)->value(), *public_share ? &**public_share : nullptr);
  }
  if (!card) {
    if (existing->empty()) return outcome("none");
    auto deleted = delete_cards(store, *existing, uid, "card.ensure delete");
    if (!deleted) return std::unexpected(deleted.error());
    return outcome("retired");
  }
  if (!existing->empty()) {
    // The first card found is saved under its existing hash, which the reply also names. Saving
    // comes before deleting the duplicates, so a failed save leaves them all in place.
    const ds::Hash kept = existing->front().first;
    auto saved = store.save(kept, ds::Document(std::move(*card)), uid);
    if (!saved) return std::unexpected(Failure{500, fmt::format("card.ensure save: {}", saved.error().message())});
    // Duplicates from before the lock: the first stays, the rest go.
    auto deleted = delete_cards(store, *existing, uid, "card.ensure delete", 1);
    if (!deleted) return std::unexpected(deleted.error());
    return outcome("updated", &kept);
  }
  auto added = store.insert("card", ds::Document(std::move(*card)), uid);
  if (!added) return std::unexpected(Failure{500, fmt::format("card.ensure add: {}", added.error().message())});
  return outcome("created", &*added);
}

void card_ensure(app_base::Services& services, app_base::SignalBus& bus, const Value& args, sdk::Reply reply) {
  auto result = ensure(*services.store, args);
  if (!result) return reply.error_msg(result.error().code, result.error().text);
  // Any outcome but "none" means that cards were written or deleted. The outcome has to be read
  // before the send below moves the result away.
  if (result->as_map().front().second != Value("none")) bus.emit("peer.notify", {});
  reply.send(std::move(*result));
}

constexpr char kListAll[] = R"(SELECT hash, content FROM card
                          ORDER BY json_extract(content, '$.updatedAt') DESC
                          LIMIT ?1 OFFSET ?2)";
// The type takes ?1 here, which shifts limit and offset by one place against kListAll.
constexpr char kListOfType[] = R"(SELECT hash, content FROM card
                          WHERE json_extract(content, '$.refType') = ?1
                          ORDER BY json_extract(content, '$.updatedAt') DESC
                          LIMIT ?2 OFFSET ?3)";

void card_list(app_base::RenderedDb& db, const Value& args, sdk::Reply reply) {
  const Paging paging = paging_options(args);
  std::optional<std::string> ref_type;
  if (args.is_array() && !args.as_array().empty() && args.as_array().front().is_map()) {
    for (const auto& [key, value] : args.as_array().front().as_map()) {
      // A refType that is not text is passed over, which leaves the list unfiltered.
      if (key.is_text() && key.as_text() == "refType" && value.is_text()) {
        ref_type = value.as_text();
        break;
      }
    }
  }
  // The order must match the numbered placeholders: type, limit, offset with a refType, and limit,
  // offset without one.
  std::vector<sq::SqlValue> params;
  if (ref_type) params.emplace_back(*ref_type);
  params.push_back(bound_count(paging.limit));
  params.push_back(bound_count(paging.skip));
  auto rows = read_rows<DocRow>(db, ref_type ? kListOfType : kListAll, params, read_doc_row);
  if (!rows) return reply.error_msg(500, fmt::format("card.list: {}", rows.error().message()));
  reply.send(doc_list_from_rows(std::move(*rows)));
}

// Whether a rendered table of any registered type holds the document.
bool held_locally(app_base::Services& services, app_base::RenderedDb& db, const std::string& hex) {
  const std::vector<std::string> types = services.store->schema_names();
  const sq::SqlValue param[] = {hex};
  std::lock_guard lock(db.lock);
  for (const std::string& type : types) {
    // A table name cannot be a bound parameter, so it is written into the SQL through table_ident,
    // while the hash is bound. SQLite's hex() gives upper case, hence lower(): the byte 0xab reads
    // AB and then ab, to match lower-case hex.
    auto found = db.conn.query<int>(
        fmt::format(R"(SELECT 1 FROM "{}" WHERE lower(hex(hash)) = ?1 LIMIT 1)",
                    document_store::render_sqlite::table_ident(type)),
        param, [](const sq::Statement&) -> std::expected<int, sq::SqlError> { return 1; });
    if (found && !found->empty()) return true;
  }
  return false;
}

// Finds the card in the rendered table, takes the hash of its document from it and, if no rendered
// table holds that document, adds pull roots for it. The "present" in the reply is what was found
// before the roots were added, so false tells the caller that the document was not here yet.
void card_open(app_base::Services& services, app_base::RenderedDb& db, app_base::SignalBus& bus,
               shared_state::AppStates* states, const Value& args, sdk::Reply reply) {
  if (!args.is_array()) return reply.error_msg(400, "expected [uid, cardHash]");
  const cbor::Array& items = args.as_array();
  if (items.size() < 2 || !items[0].is_bytes() || !items[1].is_bytes()) {
    return reply.error_msg(400, "expected [uid: bytes, cardHash: bytes]");
  }
  const Bytes& uid = items[0].as_bytes();
  const sq::SqlValue card_param[] = {hex_encode(items[1].as_bytes())};
  using Refs = std::pair<std::optional<std::string>, std::optional<std::string>>;
  // The rendered content keeps both hashes as hex text under "__buf". Either may be absent, hence
  // the optionals: a card without a ref cannot be opened, while one without a parentRef simply has
  // no parent to ask for.
  auto refs = read_rows<Refs>(
      db,
      "SELECT json_extract(content, '$.ref.__buf'), json_extract(content, '$.parentRef.__buf') FROM card "
      "WHERE lower(hex(hash)) = ?1",
      card_param, [](const sq::Statement& st) -> std::expected<Refs, sq::SqlError> {
        auto ref = st.optional_text(0);
        if (!ref) return std::unexpected(ref.error());
        auto parent = st.optional_text(1);
        if (!parent) return std::unexpected(parent.error());
        return Refs{std::move(*ref), std::move(*parent)};
      });
  if (!refs || refs->empty() || !refs->front().first) return reply.error_msg(404, "card not found");
  const std::string ref_hex = *refs->front().first;
  auto ref = hex_decode(ref_hex);
  if (!ref) return reply.error_msg(500, "card.ref is not a hash");

  const bool present = held_locally(services, db, ref_hex);
  if (!present) {
    // The shared state is needed only for pulling, so a document that is already here can be
    // opened without it.
    if (states == nullptr) return reply.error_msg(500, "shared state used before the app started");
    // A document inside another (a post in its channel) is taken in only
    // once its parent is here: the parent is asked for too, and its tree
    // brings the document along.
    if (const std::optional<std::string>& parent_hex = refs->front().second) {
      auto parent = hex_decode(*parent_hex);
      // A parent hash that does not decode to 32 bytes is skipped, and the document alone is asked
      // for.
      if (parent && parent->size() == 32 && !held_locally(services, db, *parent_hex)) {
        auto added = shared_state::add_pull_root(*states, uid, *parent, bus);
        if (!added) return reply.error_msg(added.error().code, added.error().text);
      }
    }
    auto added = shared_state::add_pull_root(*states, uid, *ref, bus);
    if (!added) return reply.error_msg(added.error().code, added.error().text);
  }
  reply.send(cbor::Map{{"ref", Value(std::move(*ref))}, {"present", Value(present)}});
}

}  // namespace

void register_card_methods(sdk::Server& server, std::shared_ptr<app_base::Services> services,
                           std::shared_ptr<app_base::RenderedDb> rendered, std::shared_ptr<app_base::SignalBus> bus,
                           std::shared_ptr<shared_state::AppStates> states) {
  server.register_method("card.ensure", [services, bus](Value args, sdk::Reply reply) {
    // The lambda is mutable so that the reply can be moved out of it; in a const one the capture
    // would be const and could not be moved from.
    app_base::spawn_task([services, bus, args = std::move(args), reply = std::move(reply)]() mutable {
      card_ensure(*services, *bus, args, std::move(reply));
    });
  });
  server.register_method("card.list", [rendered](Value args, sdk::Reply reply) {
    app_base::spawn_task([rendered, args = std::move(args), reply = std::move(reply)]() mutable {
      card_list(*rendered, args, std::move(reply));
    });
  });
  server.register_method("card.open", [services, rendered, bus, states](Value args, sdk::Reply reply) {
    app_base::spawn_task(
        [services, rendered, bus, states, args = std::move(args), reply = std::move(reply)]() mutable {
          // The raw states pointer, which may be null, stays valid for the call because the task's
          // own shared pointer keeps the object alive.
          card_open(*services, *rendered, *bus, states.get(), args, std::move(reply));
        });
  });
}

}  // namespace ostrel_backend::cards

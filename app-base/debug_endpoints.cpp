/*
 * Answers RPC requests that look into the document store. register_on binds each method name to a
 * plain function of the services and the arguments; add_method runs that function as a task and
 * sends back its value, or its Failure as an error. Such a function first parses its arguments
 * (400 when it refuses them), then reads the store (500 with the cause when that fails) and builds
 * a CBOR view of what it found. The listing and the plain copy go through services.persistence,
 * which may be null; the others go through services.store.
 */
#include "app-base/debug_endpoints.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <expected>
#include <optional>
#include <string>
#include <utility>

#include "app-base/tasks.h"

namespace app_base::debug_endpoints {

namespace cbor = common::cbor;
using cbor::Array;
using cbor::Map;
using cbor::Value;
using document_store::Document;
using document_store::Filter;
using document_store::Hash;
using document_store::LogEntry;
using document_store::Signature;
using document_store::StoreError;
using document_store::TreeHistory;

namespace {

// The default serves both the listing and the histories; the maximum binds the listing alone.
constexpr std::uint64_t kDefaultPage = 50;
constexpr std::uint64_t kMaxListPage = 200;

// What the caller gets instead of a value: 400 for refused arguments, 404 for an unknown document,
// 500 for a failed read.
struct Failure {
  std::int64_t code;
  std::string text;
};
using Outcome = std::expected<Value, Failure>;
using Body = Outcome (*)(const Services& services, const Value& args);

std::unexpected<Failure> bad_request(std::string text) { return std::unexpected(Failure{400, std::move(text)}); }
std::unexpected<Failure> not_found() { return std::unexpected(Failure{404, "document not found"}); }
// The method's name leads the text, so that a caller sees which request failed: "debug.ds.list: no
// on-disk DS".
std::unexpected<Failure> internal(std::string_view method, std::string_view cause) {
  return std::unexpected(Failure{500, fmt::format("{}: {}", method, cause)});
}

// Each request runs on the task pool; the handler returns at once.
void add_method(sdk::Server& server, std::string name, const std::shared_ptr<Services>& services, Body body) {
  // The handler and its task each hold the services by shared pointer, so the store outlives a
  // request still running. Arguments and reply move into the task, because the handler has
  // returned by the time the body reads them.
  server.register_method(std::move(name), [services, body](Value args, sdk::Reply reply) {
    spawn_task([services, body, args = std::move(args), reply = std::move(reply)]() mutable {
      auto outcome = body(*services, args);
      if (!outcome) {
        reply.error_msg(outcome.error().code, outcome.error().text);
        return;
      }
      reply.send(std::move(*outcome));
    });
  });
}

Value bytes_of(const Hash& hash) { return Value::bytes(hash.span()); }
// Turns an entry the document lacks into CBOR null, so that a view keeps all its keys; a present
// value is copied.
Value or_null(const Value* value) { return value != nullptr ? *value : Value(); }

// ---- Arguments -------------------------------------------------------------

// debug.ds.get's hash, which names the length it got.
std::expected<Hash, Failure> document_hash(const Value& args) {
  // Only the first element counts, and only as raw bytes: a hash written as hex text is refused.
  // 31 bytes give "hash must be 32 bytes, got 31".
  if (!args.is_array()) return bad_request("args must be array");
  const Array& items = args.as_array();
  if (items.empty() || !items[0].is_bytes()) return bad_request("expected [hash: bytes]");
  const cbor::Bytes& bytes = items[0].as_bytes();
  auto hash = Hash::from_bytes(bytes);
  if (!hash) return bad_request(fmt::format("hash must be 32 bytes, got {}", bytes.size()));
  return *hash;
}

// The hash of edits, verify and inspect.
std::expected<Hash, Failure> version_hash(const Value& args) {
  if (!args.is_array()) return bad_request("args must be array");
  const Array& items = args.as_array();
  // Absent and mistyped are told apart here, unlike in document_hash: [] is "missing", ["ab"] is
  // "expected".
  if (items.empty()) return bad_request("missing [hash: bytes]");
  if (!items[0].is_bytes()) return bad_request("expected [hash: bytes]");
  auto hash = Hash::from_bytes(items[0].as_bytes());
  if (!hash) return bad_request("hash must be 32 bytes");
  return *hash;
}

// The page of a history after the hash: [hash, limit?, skip?]. A limit is
// taken as given, 0 and huge ones alike; anything but an unsigned integer
// counts as absent.
struct HistoryPage {
  std::uint64_t limit = kDefaultPage;
  std::uint64_t skip = 0;
};
// Call it only after version_hash has accepted the same arguments: it takes them as an array
// without checking. [hash, null, 20] gives limit 50 and skip 20.
HistoryPage history_page(const Value& args) {
  const Array& items = args.as_array();
  HistoryPage page;
  if (items.size() > 1) page.limit = items[1].if_u64().value_or(page.limit);
  if (items.size() > 2) page.skip = items[2].if_u64().value_or(page.skip);
  return page;
}

// An empty type or parent puts no condition on the listing.
struct ListQuery {
  std::optional<std::string> type;
  std::uint64_t limit = kDefaultPage;
  std::uint64_t skip = 0;
  std::optional<Hash> parent;
};

// [type?, options?]; arguments that are no array, or none, list everything.
// Of each option the first well-formed entry counts.
std::expected<ListQuery, Failure> list_query(const Value& args) {
  ListQuery query;
  if (!args.is_array() || args.as_array().empty()) return query;
  const Array& items = args.as_array();
  // Null in the type's place lets a caller give options without a type: [null, {"limit": 10}].
  if (items[0].is_text()) {
    query.type = items[0].as_text();
  } else if (!items[0].is_null()) {
    return bad_request("expected [type?: text, options?]");
  }
  // A second argument that is not a map is ignored rather than refused, so the defaults stand.
  if (items.size() < 2 || !items[1].is_map()) return query;

  std::optional<std::uint64_t> limit;
  std::optional<std::uint64_t> skip;
  // A malformed entry leaves its option empty, so a later entry of the same name can still fill
  // it: "limit" given as "x" and then as 5 yields 5. Unknown names are passed over.
  for (const auto& [key, value] : items[1].as_map()) {
    if (!key.is_text()) continue;
    const std::string& name = key.as_text();
    if (name == "limit" && !limit) {
      limit = value.if_u64();
    } else if (name == "skip" && !skip) {
      skip = value.if_u64();
    } else if (name == "parent" && !query.parent && value.is_bytes()) {
      query.parent = Hash::from_bytes(value.as_bytes());
    }
  }
  // A limit of 0 becomes 1, 500 becomes 200, and an absent one stays at 50. The upper bound also
  // keeps the `limit + 1` in ds_list from overflowing.
  if (limit) query.limit = std::clamp<std::uint64_t>(*limit, 1, kMaxListPage);
  if (skip) query.skip = *skip;
  return query;
}

// ---- Views -----------------------------------------------------------------

Value signature_view(const Signature& sig) {
  Map out{{"uid", Value(sig.uid)}, {"sign", Value(sig.sign)}, {"algo", sig.algo}};
  // The two optional fields are left out when absent, not sent as null.
  if (sig.signer_id) out.emplace_back("signerId", Value(*sig.signer_id));
  if (sig.claim) out.emplace_back("claim", Value(*sig.claim));
  return Value(std::move(out));
}

// The logged envelope's own entries, then what the log keeps beside it.
Value edit_entry(const LogEntry& entry) {
  Map out;
  // An envelope that does not decode to a map is no error: the entry then shows only the log's own
  // fields.
  if (auto envelope = cbor::decode(entry.cbor); envelope && envelope->is_map()) out = std::move(envelope->as_map());
  out.emplace_back("hash", bytes_of(entry.hash));
  out.emplace_back("receivedAt", static_cast<std::int64_t>(entry.received_at));
  out.emplace_back("updatedAt", static_cast<std::int64_t>(entry.time));
  // No "signed" key means that the log holds no signature list for the entry; an empty list is
  // sent as [].
  if (entry.signed_) {
    Array sigs;
    sigs.reserve(entry.signed_->size());
    for (const Signature& sig : *entry.signed_) sigs.push_back(signature_view(sig));
    out.emplace_back("signed", std::move(sigs));
  }
  return Value(std::move(out));
}

// ---- The methods -----------------------------------------------------------

Outcome ds_get(const Services& services, const Value& args) {
  auto hash = document_hash(args);
  if (!hash) return std::unexpected(hash.error());
  // The result has two layers: the outer one fails when the read does, the inner one is empty when
  // there is no such document. The latter is answered with null, not with the 404 of edits and
  // inspect.
  auto found = services.store->get(*hash);
  if (!found) return internal("debug.ds.get", found.error().message());
  if (!*found) return Value();
  return std::move(**found).into_value();
}

Outcome ds_list(const Services& services, const Value& args) {
  auto query = list_query(args);
  if (!query) return std::unexpected(query.error());
  // The page is read from ds.db itself, with what the store keeps beside
  // each head, which only the on-disk persistence offers.
  if (!services.persistence) return internal("debug.ds.list", "no on-disk DS");
  auto& persistence = *services.persistence;

  Filter filter;
  // Both conditions are optional and add up: with a type and a parent given, a document must match
  // the two.
  if (query->type) filter = std::move(filter).eq("_type", *query->type);
  if (query->parent) filter = std::move(filter).eq("parent", bytes_of(*query->parent));
  // One row beyond the page is asked for, only to learn whether more follow. With limit 50 it asks
  // for 51: if 51 come, "more" is true and the last is dropped; if 50 or fewer come, it is false.
  auto rows = persistence.find_docs_page(filter, query->limit + 1, query->skip);
  if (!rows) return internal("debug.ds.list", StoreError(std::move(rows.error())).message());
  const bool more = rows->size() > query->limit;
  if (more) rows->erase(rows->begin() + static_cast<std::ptrdiff_t>(query->limit), rows->end());

  Array items;
  items.reserve(rows->size());
  for (auto& [hash, stored] : *rows) {
    // One further query per row, so the cost grows with the page; a single failure fails the whole
    // listing instead of leaving a row without its counts.
    auto counts = persistence.child_type_counts(hash);
    if (!counts) return internal("debug.ds.list", StoreError(std::move(counts.error())).message());
    Array children;
    children.reserve(counts->size());
    for (auto& [type, count] : *counts) children.emplace_back(Map{{"type", std::move(type)}, {"count", count}});
    items.emplace_back(
        Map{{"hash", bytes_of(hash)}, {"doc", std::move(stored.doc).into_value()}, {"children", std::move(children)}});
  }
  return Value(Map{{"items", std::move(items)}, {"more", more}});
}

Outcome document_edits(const Services& services, const Value& args) {
  auto hash = version_hash(args);
  if (!hash) return std::unexpected(hash.error());
  const HistoryPage page = history_page(args);
  // The hash, limit and skip go to the store unaltered; an empty result means that it knows no
  // such document.
  auto history = services.store->history(*hash, page.limit, page.skip);
  if (!history) return internal("debug.document.edits", history.error().message());
  if (!*history) return not_found();
  return versions_to_cbor(**history);
}

// A store without a verifier checked nothing: that is said as it is,
// never as a valid version.
Outcome document_verify(const Services& services, const Value& args) {
  auto hash = version_hash(args);
  if (!hash) return std::unexpected(hash.error());
  auto verdicts = services.store->verify_signatures(*hash);
  if (!verdicts) return internal("debug.document.verify", verdicts.error().message());
  if (!*verdicts) return Value(Map{{"valid", false}, {"verified", false}});
  Array signatures;
  signatures.reserve((*verdicts)->size());
  // Starts as false for an empty list, so that a version without signatures does not pass as valid
  // just because no check failed. Verdicts true and false give "valid": false, with both listed in
  // order.
  bool all_valid = !(*verdicts)->empty();
  for (const bool valid : **verdicts) {
    signatures.emplace_back(Map{{"valid", valid}});
    all_valid = all_valid && valid;
  }
  return Value(Map{{"valid", all_valid}, {"signatures", std::move(signatures)}});
}

Outcome document_inspect(const Services& services, const Value& args) {
  // Three reads make up the answer, and each failure names its step after the method, as in
  // "debug.document.inspect: render_for: ...". Only a document that cannot be found ends in 404;
  // an empty rendering or history becomes null in the map.
  constexpr std::string_view kMethod = "debug.document.inspect";
  auto hash = version_hash(args);
  if (!hash) return std::unexpected(hash.error());
  const HistoryPage page = history_page(args);
  const auto& store = *services.store;

  auto found = store.get(*hash);
  if (!found) return internal(kMethod, "get: " + found.error().message());
  if (!*found) return not_found();
  const Document& doc = **found;
  auto rendered = store.render_for(*hash);
  if (!rendered) return internal(kMethod, "render_for: " + rendered.error().message());
  auto history = store.history(*hash, page.limit, page.skip);
  if (!history) return internal(kMethod, "inspect_versions: " + history.error().message());

  const Value* type = doc.get("_type");
  const Value* owner = doc.get("uid");
  const Value* time = doc.get("time");
  // A "time" that is missing or no unsigned integer shows as 0.
  const Value created(time != nullptr ? time->if_u64().value_or(0) : 0);
  Value updated = created;
  // Edits come newest first, so the front one of the page read gives the time of the last change;
  // with no edits there, "updated" equals "created".
  if (*history && !(*history)->edits.empty()) updated = Value(static_cast<std::int64_t>((*history)->edits.front().time));
  const Value signed_ = or_null(doc.get("signed"));
  // "type" and "owner" pass only in their proper kind (text and bytes) and are null otherwise, so
  // that the page need not check them. "raw" still shows what the document really holds.
  return Value(Map{
      {"hash", bytes_of(*hash)},
      {"type", type != nullptr && type->is_text() ? *type : Value()},
      {"owner", owner != nullptr && owner->is_bytes() ? *owner : Value()},
      {"created", created},
      {"updated", std::move(updated)},
      {"raw", doc.value()},
      {"rendered", *rendered ? std::move(**rendered) : Value()},
      {"share", or_null(doc.get("share"))},
      {"signed", signed_},
      {"versions", *history ? versions_to_cbor(**history) : Value()},
      {"signatures", signed_},
  });
}

// The copy holds every document in clear; the persistence creates it new
// and private, refuses what SQLite would read as other than a file path,
// and removes it again when the copy fails.
Outcome ds_export_plain(const Services& services, const Value& args) {
  if (!args.is_array()) return bad_request("args must be array");
  const Array& items = args.as_array();
  if (items.empty() || !items[0].is_text() || items[0].as_text().empty()) {
    return bad_request("expected [path: text]");
  }
  // Refers into `args`, which the task keeps until the body has returned.
  const std::string& path = items[0].as_text();
  if (!services.persistence) return internal("debug.ds.export_plain", "no on-disk DS");
  auto exported = services.persistence->export_plaintext(path);
  if (!exported) return internal("debug.ds.export_plain", exported.error().message());
  return Value(path);
}

}  // namespace

bool developer_mode() {
  // The static is initialised once, even when several threads make the first call together. Only
  // the exact text "1" counts: "true" or "1 " leaves the mode off.
  static const bool on = [] {
    const char* value = std::getenv(kDeveloperModeVariable);
    return value != nullptr && std::strcmp(value, "1") == 0;
  }();
  return on;
}

Value versions_to_cbor(const TreeHistory& history) {
  Array states;
  states.reserve(history.states.size());
  // A state that is absent stays in the list as null, so that the later ones keep their positions.
  for (const auto& state : history.states) states.push_back(state ? state->value() : Value());
  Array edits;
  edits.reserve(history.edits.size());
  for (const LogEntry& entry : history.edits) edits.push_back(edit_entry(entry));
  // "editCount" is the history's own figure, not the length of "edits", which may be just one
  // page.
  return Value(Map{{"original", history.original.value()},
                   {"states", std::move(states)},
                   {"edits", std::move(edits)},
                   {"editCount", history.edit_count}});
}

void register_on(sdk::Server& server, std::shared_ptr<Services> services, bool plain_export) {
  // Without `plain_export` the name is not registered at all, so the function behind it cannot be
  // reached through this server.
  if (plain_export) add_method(server, "debug.ds.export_plain", services, ds_export_plain);
  add_method(server, "debug.ds.get", services, ds_get);
  add_method(server, "debug.ds.list", services, ds_list);
  add_method(server, "debug.document.inspect", services, document_inspect);
  add_method(server, "debug.document.edits", services, document_edits);
  add_method(server, "debug.document.verify", services, document_verify);
}

}  // namespace app_base::debug_endpoints

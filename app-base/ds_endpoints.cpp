/*
 * Lets RPC clients read, write and delete documents and work with the trash. A request's
 * positional arguments are parsed by the arg_ helpers, whose error texts become 400 answers; the
 * body then makes one call on the document store and wraps what it returns in an Answer.
 * add_method runs the body as a task and, on success, emits the Answer's signal on the bus and
 * sends the data. Bodies that change the store name a signal, and those that only read name none,
 * so listeners hear of a change only after the store has accepted it.
 */
#include "app-base/ds_endpoints.h"

#include <fmt/format.h>

#include <algorithm>
#include <optional>
#include <utility>
#include <vector>

#include "app-base/tasks.h"
#include "document-store/operators.h"
#include "document-store/store.h"

namespace app_base::ds_endpoints {

namespace cbor = common::cbor;
using document_store::Document;
using document_store::DocumentStore;
using document_store::Filter;
using document_store::FilterError;
using document_store::Hash;
using document_store::StoreError;

namespace {

// What a request answers: its reply, preceded by a signal when it has one.
struct Answer {
  // A default-made value here is the answer null.
  cbor::Value data;
  // Points at a string literal, so nobody has to free it; null means that the request announces
  // nothing.
  const char* signal = nullptr;
};
// 400 stands for refused arguments, 409 for an edit whose filter no longer matches, 500 for any
// other failure of the store.
struct Failure {
  std::int64_t code;
  std::string text;
};
using Outcome = std::expected<Answer, Failure>;
using Body = Outcome (*)(DocumentStore& store, const cbor::Value& args);

Failure bad_request(std::string text) { return {400, std::move(text)}; }
Failure store_failure(std::string_view method, const StoreError& error) {
  return {500, fmt::format("{}: {}", method, error.message())};
}

// Each request runs on the task pool; the signal goes out before the reply.
// `bus` is null for the methods that emit nothing.
void add_method(sdk::Server& server, std::string name, const std::shared_ptr<Services>& services,
                std::shared_ptr<SignalBus> bus, Body body) {
  // Services and bus are shared pointers copied into the handler and again into each task, so both
  // outlive a request still running after the handler has returned.
  server.register_method(std::move(name), [services, bus, body](cbor::Value args, sdk::Reply reply) {
    spawn_task([services, bus, body, args = std::move(args), reply = std::move(reply)]() mutable {
      auto outcome = body(*services->store, args);
      if (!outcome) {
        reply.error_msg(outcome.error().code, outcome.error().text);
        return;
      }
      // The signal carries no arguments: listeners learn that something changed, not what. A
      // failed body has returned above, so it emits nothing.
      if (outcome->signal != nullptr && bus) bus->emit(outcome->signal, {});
      reply.send(std::move(outcome->data));
    });
  });
}

// The pointer leads into `args` and is good only as long as that value lives. An explicit null
// counts as present; index 2 of a two-element array gives "missing argument at index 2".
std::expected<const cbor::Value*, std::string> element(const cbor::Value& args, std::size_t i) {
  if (!args.is_array()) return std::unexpected(fmt::format("args must be an array (arg {})", i));
  const auto& items = args.as_array();
  if (i >= items.size()) return std::unexpected(fmt::format("missing argument at index {}", i));
  return &items[i];
}

std::string_view word_of(cbor::Value::Kind kind) {
  switch (kind) {
    case cbor::Value::Kind::Integer: return "integer";
    case cbor::Value::Kind::Bytes: return "bytes";
    case cbor::Value::Kind::Float: return "float";
    case cbor::Value::Kind::Text: return "text";
    case cbor::Value::Kind::Bool: return "bool";
    case cbor::Value::Kind::Null: return "null";
    case cbor::Value::Kind::Array: return "array";
    case cbor::Value::Kind::Map: return "map";
    case cbor::Value::Kind::Tag:
    case cbor::Value::Kind::Simple: return "other";
  }
  // Reached only by a value outside the enumeration; without it the function could end without
  // returning.
  return "other";
}

// Element `i`, which must be of `kind`.
std::expected<const cbor::Value*, std::string> element_of(const cbor::Value& args, std::size_t i,
                                                         cbor::Value::Kind kind) {
  // An error from element passes through unchanged. A wrong kind names both sides: "arg 0:
  // expected bytes, got text".
  auto value = element(args, i);
  if (value && (*value)->kind() != kind) {
    return std::unexpected(fmt::format("arg {}: expected {}, got {}", i, word_of(kind), kind_word(**value)));
  }
  return value;
}

std::expected<std::string, std::string> arg_text(const cbor::Value& args, std::size_t i) {
  auto value = element_of(args, i, cbor::Value::Kind::Text);
  if (!value) return std::unexpected(value.error());
  return (*value)->as_text();
}

// The index serves only the error text, so that the caller sees which argument had the wrong
// length.
std::expected<Hash, std::string> hash_of(const cbor::Bytes& bytes, std::size_t i) {
  auto hash = Hash::from_bytes(bytes);
  if (!hash) return std::unexpected(fmt::format("arg {}: hash must be {} bytes, got {}", i, Hash::kSize, bytes.size()));
  return *hash;
}

cbor::Value hash_list(const std::vector<Hash>& hashes) {
  cbor::Array out;
  out.reserve(hashes.size());
  for (const auto& h : hashes) out.push_back(cbor::Value::bytes(h.span()));
  return cbor::Value(std::move(out));
}

// `@` stands for `$` and `:` for `.` in filter keys, as the page writes them.
std::string filter_path(std::string key) {
  // Every occurrence is replaced: "@a:b" becomes "$a.b". A key therefore cannot name a field that
  // itself contains one of the two characters.
  std::ranges::replace(key, '@', '$');
  std::ranges::replace(key, ':', '.');
  return key;
}

std::expected<Filter, std::string> arg_filter(const cbor::Value& args) {
  constexpr std::size_t kAt = 1;
  auto value = element(args, kAt);
  if (!value) return std::unexpected(value.error());
  const cbor::Value& given = **value;
  // Bare bytes are short for a filter on the document's hash alone.
  if (given.is_bytes()) {
    auto hash = hash_of(given.as_bytes(), kAt);
    if (!hash) return std::unexpected(hash.error());
    return Filter().eq("hash", cbor::Value::bytes(hash->span()));
  }
  if (!given.is_map()) {
    return std::unexpected(fmt::format("arg {}: expected filter object or hash bytes, got {}", kAt, kind_word(given)));
  }
  Filter filter;
  for (const auto& [key, v] : given.as_map()) {
    if (!key.is_text()) return std::unexpected(fmt::format("arg {}: filter keys must be strings", kAt));
    std::string path = filter_path(key.as_text());
    // Compared after the translation, so it is the final path that decides. Every other key
    // becomes a condition of its own, its value passed on as given; an empty map leaves the filter
    // without conditions.
    if (path != "hash") {
      filter = std::move(filter).eq(std::move(path), v);
      continue;
    }
    // Kind and length are checked here, so that a bad hash is refused as an argument before the
    // store is asked.
    if (!v.is_bytes()) {
      return std::unexpected(fmt::format("arg {}: filter.hash must be bytes, got {}", kAt, kind_word(v)));
    }
    auto hash = hash_of(v.as_bytes(), kAt);
    if (!hash) return std::unexpected(hash.error());
    filter = std::move(filter).by_hash(*hash);
  }
  return filter;
}

// ---- The document methods -------------------------------------------------

Outcome document_add(DocumentStore& store, const cbor::Value& args) {
  auto uid = arg_bytes(args, 0);
  if (!uid) return std::unexpected(bad_request(uid.error()));
  auto type = arg_text(args, 1);
  if (!type) return std::unexpected(bad_request(type.error()));
  auto doc = arg_document(args);
  if (!doc) return std::unexpected(bad_request(doc.error()));
  // A document that names its own author keeps it; the argument only fills a gap.
  if (!doc->uid()) doc->set_uid(*uid);
  // Copied out first, because the document itself is moved away in the call below; by now it has a
  // uid, its own or the argument's.
  cbor::Bytes author = *doc->uid();
  auto hash = store.insert(*type, std::move(*doc), std::move(author));
  if (!hash) return std::unexpected(store_failure("document.add", hash.error()));
  return Answer{cbor::Value::bytes(hash->span()), "peer.notify"};
}

Outcome document_get(DocumentStore& store, const cbor::Value& args) {
  auto hash = arg_hash_or_hex(args);
  if (!hash) return std::unexpected(bad_request(hash.error()));
  auto found = store.get(*hash);
  if (!found) return std::unexpected(store_failure("document.get", found.error()));
  // An unknown document is an answer of null, not an error.
  if (!*found) return Answer{cbor::Value()};
  return Answer{std::move(**found).into_value()};
}

Outcome document_edit(DocumentStore& store, const cbor::Value& args) {
  auto uid = arg_bytes(args, 0);
  if (!uid) return std::unexpected(bad_request(uid.error()));
  auto filter = arg_filter(args);
  if (!filter) return std::unexpected(bad_request(filter.error()));
  // Its kind is not checked here: from_cbor_map refuses what it cannot read as an update, and that
  // too ends in 400.
  auto update_value = element(args, 2);
  if (!update_value) return std::unexpected(bad_request(update_value.error()));
  auto update = document_store::Update::from_cbor_map(**update_value);
  if (!update) return std::unexpected(bad_request("update: " + update.error().debug()));
  auto edited = store.edit(std::move(*filter), *update, std::move(*uid));
  if (!edited) {
    // filter_error is null when the failure had nothing to do with the filter. A mismatch gets a
    // code of its own, 409, so that a caller can tell a document that has moved on, where reading
    // again and retrying makes sense, from a filter that is wrong in itself (400).
    if (const FilterError* f = edited.error().filter_error()) {
      if (f->kind == FilterError::Kind::Mismatch) {
        return std::unexpected(Failure{409, "document.edit: stale filter: " + f->text});
      }
      return std::unexpected(bad_request("document.edit: invalid filter: " + f->text));
    }
    return std::unexpected(store_failure("document.edit", edited.error()));
  }
  return Answer{cbor::Value::bytes(edited->hash.span()), "peer.notify"};
}

Outcome document_save(DocumentStore& store, const cbor::Value& args) {
  auto uid = arg_bytes(args, 0);
  if (!uid) return std::unexpected(bad_request(uid.error()));
  // The hash names the version that the new content is saved over; the document follows as the
  // third argument.
  auto hash = arg_hash(args, 1);
  if (!hash) return std::unexpected(bad_request(hash.error()));
  auto doc = arg_document(args);
  if (!doc) return std::unexpected(bad_request(doc.error()));
  auto saved = store.save(*hash, std::move(*doc), std::move(*uid));
  if (!saved) return std::unexpected(store_failure("document.save", saved.error()));
  // Unchanged content makes no version, so there is nothing to tell peers.
  if (!*saved) return Answer{cbor::Value()};
  return Answer{cbor::Value::bytes((*saved)->hash.span()), "peer.notify"};
}

Outcome document_delete(DocumentStore& store, const cbor::Value& args) {
  auto uid = arg_bytes(args, 0);
  if (!uid) return std::unexpected(bad_request(uid.error()));
  auto hash = arg_hash(args, 1);
  if (!hash) return std::unexpected(bad_request(hash.error()));
  auto group = store.delete_(*hash, std::move(*uid));
  if (!group) return std::unexpected(store_failure("document.delete", group.error()));
  // The store may delete more than the one document named, so the answer lists the hash of each
  // one in the group.
  return Answer{hash_list(*group), "peer.notify"};
}

Outcome document_purge(DocumentStore& store, const cbor::Value& args) {
  // Takes no uid, unlike delete and restore, and accepts the hash as bytes or as hex text.
  auto hash = arg_hash_or_hex(args);
  if (!hash) return std::unexpected(bad_request(hash.error()));
  auto removed = store.purge(*hash);
  if (!removed) return std::unexpected(store_failure("document.purge", removed.error()));
  // A purge is local only: the page's views change, peers hear nothing.
  return Answer{hash_list(*removed), "document.changed"};
}

// ---- The trash methods ----------------------------------------------------

// The "limit" of trash.list's options; a malformed one is no limit at all.
std::optional<std::uint64_t> trash_limit(const cbor::Value& args) {
  // The options are the first argument here, since this method takes no uid.
  if (!args.is_array() || args.as_array().empty() || !args.as_array()[0].is_map()) return std::nullopt;
  // A CBOR integer may lie anywhere from -2^64 to 2^64-1, which no 64-bit type covers, so the
  // range is checked in 128 bits before narrowing.
  constexpr cbor::i128 kMax = static_cast<cbor::i128>(UINT64_MAX);
  for (const auto& [key, value] : args.as_array()[0].as_map()) {
    // Entries that do not fit are passed over, so "limit" given as -1 and then as 5 yields 5.
    if (!key.is_text() || key.as_text() != "limit" || !value.is_integer()) continue;
    const cbor::i128 n = value.as_integer();
    if (n >= 0 && n <= kMax) return static_cast<std::uint64_t>(n);
  }
  return std::nullopt;
}

Outcome trash_list(DocumentStore& store, const cbor::Value& args) {
  const auto limit = trash_limit(args);
  auto entries = store.list_trash();
  if (!entries) return std::unexpected(store_failure("trash.list", entries.error()));
  // Newest deletions first; those with equal times keep the order in which the store listed them.
  std::ranges::stable_sort(*entries, std::ranges::greater{}, &document_store::TrashEntry::deleted_at);
  // Cut only after sorting, so that the most recent entries remain: five entries with limit 2
  // leave the two newest, and limit 0 leaves none. The comparison keeps resize from ever growing
  // the list.
  if (limit && *limit < entries->size()) entries->resize(*limit);
  cbor::Array items;
  items.reserve(entries->size());
  for (auto& e : *entries) {
    // The entries are used up here: the deleter and the document are moved out of them. A missing
    // type shows as empty text, not as null.
    items.emplace_back(cbor::Map{
        {"hash", cbor::Value::bytes(e.root.span())},
        {"type", e.doc_type.value_or("")},
        {"deletedAt", e.deleted_at},
        {"deletedBy", cbor::Value(std::move(e.deleted_by))},
        {"content", std::move(e.doc).into_value()},
    });
  }
  return Answer{cbor::Value(std::move(items))};
}

Outcome trash_restore(DocumentStore& store, const cbor::Value& args) {
  auto uid = arg_bytes(args, 0);
  if (!uid) return std::unexpected(bad_request(uid.error()));
  auto hash = arg_hash(args, 1);
  if (!hash) return std::unexpected(bad_request(hash.error()));
  auto group = store.restore(*hash, std::move(*uid));
  if (!group) return std::unexpected(store_failure("trash.restore", group.error()));
  // The list sits under "restored" in a map, whereas document.delete answers with the bare list.
  return Answer{cbor::Value(cbor::Map{{"restored", hash_list(*group)}}), "peer.notify"};
}

}  // namespace

std::string_view kind_word(const cbor::Value& value) { return word_of(value.kind()); }

std::expected<cbor::Bytes, std::string> arg_bytes(const cbor::Value& args, std::size_t i) {
  auto value = element_of(args, i, cbor::Value::Kind::Bytes);
  if (!value) return std::unexpected(value.error());
  // Returns a copy, so that callers may move the bytes into the store while `args` stays whole.
  return (*value)->as_bytes();
}

std::expected<Hash, std::string> arg_hash(const cbor::Value& args, std::size_t i) {
  // Kind first, then length, so text in place of a hash is reported as a wrong kind and not as a
  // wrong size.
  auto bytes = arg_bytes(args, i);
  if (!bytes) return std::unexpected(bytes.error());
  return hash_of(*bytes, i);
}

std::expected<Document, std::string> arg_document(const cbor::Value& args) {
  // The position is fixed because both callers, add and save, put the document third.
  constexpr std::size_t kAt = 2;
  auto value = element(args, kAt);
  if (!value) return std::unexpected(value.error());
  auto doc = Document::from_value(**value);
  if (!doc) return std::unexpected(fmt::format("arg {}: document: {}", kAt, doc.error().debug()));
  return std::move(*doc);
}

std::expected<Hash, std::string> arg_hash_or_hex(const cbor::Value& args) {
  // Only text takes the hex path. Everything else, even an empty array or no array, falls through
  // to arg_hash, which words the error: [] gives "missing argument at index 0".
  if (args.is_array() && !args.as_array().empty() && args.as_array()[0].is_text()) {
    auto hash = Hash::from_hex(args.as_array()[0].as_text());
    if (!hash) return std::unexpected(fmt::format("arg {}: {}", 0, hash.error().message()));
    return *hash;
  }
  return arg_hash(args, 0);
}

void register_on(sdk::Server& server, std::shared_ptr<Services> services, std::shared_ptr<SignalBus> bus) {
  // A method whose body names a signal must be given the bus: with null, as for the two reading
  // methods, add_method would drop the signal without an error.
  add_method(server, "document.add", services, bus, document_add);
  add_method(server, "document.edit", services, bus, document_edit);
  add_method(server, "document.save", services, bus, document_save);
  add_method(server, "document.delete", services, bus, document_delete);
  add_method(server, "document.get", services, nullptr, document_get);
  add_method(server, "document.purge", services, bus, document_purge);
  add_method(server, "trash.list", services, nullptr, trash_list);
  add_method(server, "trash.restore", services, bus, trash_restore);
}

}  // namespace app_base::ds_endpoints

/*
 * Decides whether a requester may access a document, from its share map and, where that map defers
 * to the parent, from its ancestors. can_access runs check_one_level on the document and then on
 * each parent it climbs to. One level tries the built-in grants first, then the tokens listed in
 * the share map, and last the tokens computed for the document through the context.
 * directly_granted is a separate check that uses no tokens and does not climb.
 */
#include "document-store/share.h"

#include <algorithm>
#include <unordered_set>

namespace document_store {

namespace {

const cbor::Map* share_map(const Document& doc) {
  const cbor::Value* share = doc.get(keys::kShare);
  return share == nullptr ? nullptr : share->if_map();
}

// The first entry of `map` under the text key.
const cbor::Value* entry(const cbor::Map& map, std::string_view key) {
  for (const cbor::Entry& e : map) {
    if (const std::string* text = e.first.if_text(); text != nullptr && *text == key) return &e.second;
  }
  return nullptr;
}

// A "public" entry opens a document to everyone, whatever it holds (the
// forums and cards write a map there, {"public": {}}), except false or null:
// written to close a document, they must not do the opposite.
bool is_public(const cbor::Map& share) {
  const cbor::Value* value = entry(share, "public");
  if (value == nullptr || value->is_null()) return false;
  return !value->is_bool() || value->as_bool();
}

// The presence of the key is enough; the value stored beside it is not read. The comparison is
// exact, so the letter case of `hex` must match the keys.
bool users_lists(const cbor::Map& share, std::string_view hex) {
  const cbor::Value* users = entry(share, "users");
  return users != nullptr && users->is_map() && map_has_text_key(users->as_map(), hex);
}

}  // namespace

std::vector<std::string> MemberTypeTokens::compute(const Document& doc, const Hash& hash,
                                                   std::optional<std::string_view> type) const {
  return compute_doc_tokens(member_types_, doc, hash, type);
}

bool intersects(std::span<const std::string> a, std::span<const std::string> b) {
  if (a.empty() || b.empty()) return false;
  // The set holds views into `b`, so no string is copied and `b` must outlive it.
  const std::unordered_set<std::string_view> set(b.begin(), b.end());
  return std::any_of(a.begin(), a.end(), [&](const std::string& s) { return set.contains(s); });
}

bool is_share_ref_parent(const Document& doc) {
  const cbor::Map* share = share_map(doc);
  if (share == nullptr) return false;
  const cbor::Value* ref = entry(*share, "ref");
  return ref != nullptr && ref->is_text() && ref->as_text() == "parent";
}

bool map_has_text_key(const cbor::Map& entries, std::string_view key) {
  return std::any_of(entries.begin(), entries.end(), [&](const cbor::Entry& e) {
    const std::string* text = e.first.if_text();
    return text != nullptr && *text == key;
  });
}

bool check_builtin_one_level(std::span<const std::uint8_t> requester, const Hash& hash, const Document& doc) {
  // The four-iterator std::equal also compares lengths, so a uid that is merely a prefix of the
  // requester does not match.
  if (std::optional<cbor::Bytes> uid = doc.uid();
      uid && std::equal(uid->begin(), uid->end(), requester.begin(), requester.end())) {
    return true;
  }
  // The size is checked first because this form of std::equal reads as many bytes from the hash as
  // the requester has.
  if (requester.size() == Hash::kSize && std::equal(requester.begin(), requester.end(), hash.span().begin())) {
    return true;
  }
  const cbor::Map* share = share_map(doc);
  if (share == nullptr) return false;
  if (is_public(*share)) return true;
  // Users are keyed by lower-case hex, so the bytes AB 01 are looked up as "ab01".
  return users_lists(*share, bytes_to_lower_hex(requester));
}

bool check_share_tokens_one_level(std::span<const std::string> tokens, const Document& doc) {
  if (tokens.empty()) return false;
  const cbor::Map* share = share_map(doc);
  if (share == nullptr) return false;
  const cbor::Value* listed = entry(*share, "tokens");
  if (listed == nullptr || !listed->is_array()) return false;
  const std::unordered_set<std::string_view> held(tokens.begin(), tokens.end());
  return std::any_of(listed->as_array().begin(), listed->as_array().end(), [&](const cbor::Value& v) {
    const std::string* text = v.if_text();
    return text != nullptr && held.contains(*text);
  });
}

bool check_one_level(std::span<const std::uint8_t> requester, const Hash& hash, const Document& doc,
                     const ShareContext& ctx) {
  if (check_builtin_one_level(requester, hash, doc)) return true;
  if (check_share_tokens_one_level(ctx.tokens, doc)) return true;
  // With no tokens held the intersection would be empty, so the computation is skipped.
  if (ctx.tokens.empty() || !ctx.doc_tokens) return false;
  std::optional<std::string> type = doc.doc_type();
  std::optional<std::string_view> type_view;
  // The view points into `type`, which therefore has to stay alive until compute returns.
  if (type) type_view = *type;
  return intersects(ctx.doc_tokens->compute(doc, hash, type_view), ctx.tokens);
}

bool can_access(std::span<const std::uint8_t> requester, const Hash& hash, const Document& doc,
                const ShareContext& ctx) {
  if (check_one_level(requester, hash, doc, ctx)) return true;
  if (!is_share_ref_parent(doc)) return false;
  std::optional<Hash> next = doc.parent();
  if (!next || !ctx.parent_fetcher) return false;

  // The walk has no depth limit; only a repeated hash stops it.
  std::unordered_set<Hash> visited{hash};
  while (true) {
    const Hash p = *next;
    // The set starts with the document's own hash, so a chain A, B, A is refused on returning to
    // A, before a second fetch.
    if (!visited.insert(p).second) return false;
    std::optional<Document> parent = ctx.parent_fetcher->fetch(p.span());
    // A parent that cannot be fetched ends the walk with a refusal.
    if (!parent) return false;
    if (check_one_level(requester, p, *parent, ctx)) return true;
    // Each ancestor must itself defer before the next is asked: if A defers to B but B does not
    // defer, B's parent C is not consulted.
    if (!is_share_ref_parent(*parent)) return false;
    next = parent->parent();
    if (!next) return false;
  }
}

// Unlike in check_builtin_one_level, owning the document is not enough: the share map must also
// hold `self` as boolean true. The caller passes the same user twice, as raw bytes for the uid
// comparison and as hex for the `users` keys, and the two must agree.
bool directly_granted(const Document& doc, std::span<const std::uint8_t> user, std::string_view user_hex) {
  const cbor::Map* share = share_map(doc);
  if (share == nullptr || share->empty()) return false;
  if (is_public(*share)) return true;
  if (const cbor::Value* users = entry(*share, "users");
      users != nullptr && users->is_map() && !users->as_map().empty() && map_has_text_key(users->as_map(), user_hex)) {
    return true;
  }
  const cbor::Value* self = entry(*share, "self");
  if (self == nullptr || !self->is_bool() || !self->as_bool()) return false;
  std::optional<cbor::Bytes> uid = doc.uid();
  return uid && std::equal(uid->begin(), uid->end(), user.begin(), user.end());
}

}  // namespace document_store

/*
 * Turns the member lists held in documents into access tokens, both for a document and for a
 * requester. Both sides read members through the same extraction and build token text through the
 * same two helpers, because tokens are compared byte for byte and the spellings must agree. The
 * document side picks one declaration, reads the members and emits a token set. The requester side
 * queries the documents of each member type, finds the requester's first listing and appends that
 * member's tokens. No state is kept between calls.
 */
#include "document-store/membership.h"

#include <algorithm>

namespace document_store {

namespace {

// Upper-case digits are refused, not folded: ids are compared as plain strings later, so two
// spellings of one identity would count as two members.
bool is_lower_hex_id(const std::string& text) {
  return text.size() == 64 &&
         std::all_of(text.begin(), text.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// The identity an id value names: bytes of any length, or 64 lower-case
// hex digits taken as they stand.
std::optional<std::string> member_id(const cbor::Value& value) {
  if (const cbor::Bytes* bytes = value.if_bytes()) return bytes_to_lower_hex(*bytes);
  if (const std::string* text = value.if_text(); text != nullptr && is_lower_hex_id(*text)) return *text;
  return std::nullopt;
}

std::string bare_token(std::string_view type, const Hash& hash) {
  std::string token;
  token.reserve(type.size() + 1 + 64);
  token.append(type);
  token.push_back('_');
  token.append(hash.to_hex());
  return token;
}

std::string role_token(const std::string& bare, std::string_view role) {
  std::string token;
  token.reserve(bare.size() + 1 + role.size());
  token.append(bare);
  token.push_back(':');
  token.append(role);
  return token;
}

}  // namespace

std::string requester_token(std::span<const std::uint8_t> requester) {
  return "user_" + bytes_to_lower_hex(requester);
}

std::optional<std::vector<MemberEntry>> extract_members_from_schema(const Document& doc, const MemberDecl& decl) {
  const cbor::Value* field = doc.get(decl.field);
  if (field == nullptr || !field->is_array()) return std::nullopt;

  std::vector<MemberEntry> members;
  for (const cbor::Value& element : field->as_array()) {
    if (element.is_bytes() || element.is_text()) {
      // An unreadable id drops this element alone; the rest of the array is still read.
      if (std::optional<std::string> id = member_id(element)) members.push_back(MemberEntry{std::move(*id), {}});
      continue;
    }
    const cbor::Map* map = element.if_map();
    if (map == nullptr || map->empty()) continue;
    const cbor::Value* id_value = element.find(decl.id_key);
    if (id_value == nullptr) continue;
    std::optional<std::string> id = member_id(*id_value);
    if (!id) continue;
    MemberEntry member{std::move(*id), {}};
    // A role that is missing or not a text leaves the member listed without a role, and
    // compute_user_tokens_for_doc then gives them the bare token.
    if (decl.role_key) {
      const cbor::Value* role = element.find(*decl.role_key);
      if (role != nullptr && role->is_text()) member.role = role->as_text();
    }
    members.push_back(std::move(member));
  }
  if (members.empty()) return std::nullopt;
  return members;
}

// The members matter only as empty or not empty; their ids and roles do not change the result.
// Type "team" with roles admin and reader gives "team_{hash}:admin" and "team_{hash}:reader".
std::vector<std::string> compute_tokens_for_members(std::span<const MemberEntry> members, std::string_view type,
                                                    const Hash& hash, std::span<const std::string> roles) {
  if (members.empty()) return {};
  std::string bare = bare_token(type, hash);
  if (roles.empty()) return {std::move(bare)};
  std::vector<std::string> tokens;
  tokens.reserve(roles.size());
  for (const std::string& role : roles) tokens.push_back(role_token(bare, role));
  return tokens;
}

std::vector<std::string> compute_user_tokens_for_doc(const std::optional<std::string>& role, std::string_view type,
                                                     const Hash& hash, std::span<const std::string> roles) {
  std::string bare = bare_token(type, hash);
  // Past this return `roles` is not empty, which keeps `roles.size() - 1` below from wrapping
  // around.
  if (!role || roles.empty()) return {std::move(bare)};
  // A role missing from the declaration counts as the least privileged one.
  auto found = std::find(roles.begin(), roles.end(), *role);
  // With roles admin, writer, reader, a writer starts at index 1 and gets the writer and reader
  // tokens; an undeclared "guest" starts at index 2 and gets the reader token alone.
  std::size_t first = found == roles.end() ? roles.size() - 1 : static_cast<std::size_t>(found - roles.begin());
  std::vector<std::string> tokens;
  tokens.reserve(roles.size() - first);
  for (std::size_t i = first; i < roles.size(); ++i) tokens.push_back(role_token(bare, roles[i]));
  return tokens;
}

void collect_user_tokens_from_doc(std::string_view requester_hex, const Document& doc, const Hash& hash,
                                  std::string_view type, const MemberDecl& decl, std::vector<std::string>& tokens) {
  std::optional<std::vector<MemberEntry>> members = extract_members_from_schema(doc, decl);
  if (!members) return;
  // A requester listed first as reader and again as admin gets the reader's tokens, because later
  // listings are not looked at.
  auto first = std::find_if(members->begin(), members->end(),
                            [&](const MemberEntry& m) { return m.id == requester_hex; });
  if (first == members->end()) return;
  for (std::string& token : compute_user_tokens_for_doc(first->role, type, hash, decl.roles)) {
    tokens.push_back(std::move(token));
  }
}

std::vector<std::string> compute_doc_tokens(std::span<const MemberType> member_types, const Document& doc,
                                            const Hash& hash, std::optional<std::string_view> type) {
  // Declared outside the branch because `type` becomes a view into it and is read again in the
  // lookup below; a string local to the branch would leave that view dangling.
  std::optional<std::string> own_type;
  if (!type) {
    own_type = doc.doc_type();
    if (own_type) type = *own_type;
  }

  const MemberType* chosen = nullptr;
  if (type) {
    auto declared = std::find_if(member_types.begin(), member_types.end(),
                                 [&](const MemberType& t) { return t.first == *type; });
    if (declared != member_types.end()) chosen = &*declared;
  }
  if (chosen == nullptr) {
    // A document of a type without members can still hold another type's
    // member field; its tokens then name that type.
    for (const MemberType& candidate : member_types) {
      const cbor::Value* field = doc.get(candidate.second.field);
      if (field != nullptr && field->is_array()) {
        chosen = &candidate;
        break;
      }
    }
  }
  if (chosen == nullptr) return {};

  // The fallback above checks only that the field is an array, so a chosen declaration can still
  // yield no readable member and thus no tokens.
  std::optional<std::vector<MemberEntry>> members = extract_members_from_schema(doc, chosen->second);
  if (!members) return {};
  return compute_tokens_for_members(*members, chosen->first, hash, chosen->second.roles);
}

std::expected<std::vector<std::string>, StoreError> user_tokens(PersistenceLayer& persistence,
                                                                std::span<const MemberType> member_types,
                                                                std::span<const std::uint8_t> requester) {
  std::vector<std::string> tokens{requester_token(requester)};
  const std::string requester_hex = bytes_to_lower_hex(requester);
  for (const auto& [type, decl] : member_types) {
    auto docs = persistence.find_docs(Filter().eq(std::string(keys::kType), cbor::Value(type)));
    if (!docs) return std::unexpected(StoreError(std::move(docs.error())));
    for (const auto& [hash, stored] : *docs) {
      // Tokens are neither sorted nor deduplicated: they follow the order of `member_types`, then
      // the order in which the query returned the documents.
      collect_user_tokens_from_doc(requester_hex, stored.doc, hash, type, decl, tokens);
    }
  }
  return tokens;
}

}  // namespace document_store

// Membership: the access tokens that documents with a member list give out.
//
// A type that declares members (its MemberDecl) turns each of its documents
// into a small group. The document has one token per declared role,
// "{type}_{hash}:{role}" (or the bare "{type}_{hash}" without roles), and a
// member holds the token of their own role and of every less privileged one.
// Every requester also holds "user_{hex id}". Tokens are compared byte for
// byte; type names are inserted unescaped.
#pragma once

#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "document-store/domain.h"
#include "document-store/hash.h"
#include "document-store/persistence.h"
#include "document-store/schema.h"
#include "document-store/store_error.h"

namespace document_store {

// One member read from a document.
struct MemberEntry {
  std::string id;                   // lower-case hex identity
  std::optional<std::string> role;
  bool operator==(const MemberEntry&) const = default;
};

// A registered type that declares members, as the token computations need it.
using MemberType = std::pair<std::string, MemberDecl>;

// "user_" followed by the lower-case hex of the requester's identity bytes.
std::string requester_token(std::span<const std::uint8_t> requester);

// The members listed under the declaration's field, in array order with
// duplicates kept; absent when the field is missing, not an array, or yields
// no member. Elements: bytes (any length), a 64-digit lower-case hex text, or
// a non-empty map whose `id_key` holds either (role from `role_key` when that
// is a text). Anything else is skipped.
std::optional<std::vector<MemberEntry>> extract_members_from_schema(const Document& doc, const MemberDecl& decl);

// A document's own tokens: none without members, the bare token without
// roles, otherwise one role token per declared role in order.
std::vector<std::string> compute_tokens_for_members(std::span<const MemberEntry> members, std::string_view type,
                                                    const Hash& hash, std::span<const std::string> roles);

// The tokens one member of one document holds: the bare token when the
// member or the declaration has no role, else the role tokens from the
// member's role down to the last (an unknown role counts as the last).
std::vector<std::string> compute_user_tokens_for_doc(const std::optional<std::string>& role, std::string_view type,
                                                     const Hash& hash, std::span<const std::string> roles);

// Appends to `tokens` what the requester (`requester_hex`) holds in `doc`,
// stored under `hash` as a document of `type`: only the requester's first
// listing counts.
void collect_user_tokens_from_doc(std::string_view requester_hex, const Document& doc, const Hash& hash,
                                  std::string_view type, const MemberDecl& decl, std::vector<std::string>& tokens);

// The tokens of a document examined under `hash`. Its type is `type`, else
// its own `_type` text; when that type declares no members, the first of
// `member_types` whose member field the document holds as an array lends
// its name and declaration. No tokens when none applies.
std::vector<std::string> compute_doc_tokens(std::span<const MemberType> member_types, const Document& doc,
                                            const Hash& hash, std::optional<std::string_view> type);

// Every token `requester` holds in the live documents of `member_types`:
// the requester token first, then the tokens of each document that lists the
// requester. The first persistence failure ends it; no partial list.
std::expected<std::vector<std::string>, StoreError> user_tokens(PersistenceLayer& persistence,
                                                                std::span<const MemberType> member_types,
                                                                std::span<const std::uint8_t> requester);

}  // namespace document_store

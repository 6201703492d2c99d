// Share checks: whether a requesting identity may read a document.
//
// A document is readable by its author, by a requester whose identity equals
// the hash it is examined under, by everyone when its `share` map says
// "public": true, by the identities listed (as lower-case hex keys) in
// `share.users`, and by the holders of any token listed in `share.tokens` or
// of one of the document's own member tokens (membership.h). With
// `share.ref` = "parent" the parent's access applies too, up the chain.
//
// The requester is always an identity that the caller has authenticated
// (for a peer, the identity its connection proved). No identity value reads
// everything: a local caller that may read all documents reads the store
// directly and needs no share check.
//
// Every map lookup takes the first entry with the text key sought; when its
// value has the wrong kind the lookup ends there.
#pragma once

#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "document-store/domain.h"
#include "document-store/hash.h"
#include "document-store/membership.h"
#include "document-store/persistence.h"

namespace document_store {

// Computes a document's own member tokens.
class DocTokens {
 public:
  virtual ~DocTokens() = default;
  // The tokens of `doc` examined under `hash`, as a document of `type` when
  // given; never fails, no tokens is an empty list.
  virtual std::vector<std::string> compute(const Document& doc, const Hash& hash,
                                           std::optional<std::string_view> type) const = 0;
};

// DocTokens over a fixed list of member-declaring types (compute_doc_tokens).
class MemberTypeTokens final : public DocTokens {
 public:
  explicit MemberTypeTokens(std::vector<MemberType> member_types) : member_types_(std::move(member_types)) {}
  std::vector<std::string> compute(const Document& doc, const Hash& hash,
                                   std::optional<std::string_view> type) const override;

 private:
  std::vector<MemberType> member_types_;
};

// What the checks know about one requester; shared read-only by the checks
// of one request.
struct ShareContext {
  std::vector<std::string> tokens;               // the requester's access tokens
  std::shared_ptr<ParentFetcher> parent_fetcher;  // reads a parent by its hash
  std::shared_ptr<const DocTokens> doc_tokens;    // a document's own tokens
};

// Whether the lists share an element; false when either is empty.
bool intersects(std::span<const std::string> a, std::span<const std::string> b);
// Whether the document's `share` is a map whose `ref` is the text "parent".
bool is_share_ref_parent(const Document& doc);
// Whether `entries` holds the text key `key`.
bool map_has_text_key(const cbor::Map& entries, std::string_view key);

// The rules that need no tokens, in order: the author (`uid` bytes equal to
// the requester); a requester of 32 bytes equal to `hash`; `share.public`
// holding true; `share.users` a map with the requester's hex as a text key.
bool check_builtin_one_level(std::span<const std::uint8_t> requester, const Hash& hash, const Document& doc);
// Whether a text element of `share.tokens` is one of `tokens`.
bool check_share_tokens_one_level(std::span<const std::string> tokens, const Document& doc);
// The built-in rules, the share tokens, then the document's own member
// tokens against the context's tokens.
bool check_one_level(std::span<const std::uint8_t> requester, const Hash& hash, const Document& doc,
                     const ShareContext& ctx);
// check_one_level, then, while each level says `ref` = "parent", the same
// check on the parent (fetched through the context, examined under its own
// hash). A parent that is missing or not a 32-byte hash, or a cycle, ends
// the walk without access. No depth limit.
bool can_access(std::span<const std::uint8_t> requester, const Hash& hash, const Document& doc,
                const ShareContext& ctx);

// Whether the document's own `share` names `user` directly: "public": true;
// `users` with `user_hex` as a text key; or "self": true with `uid` equal to
// `user`. Neither the hash rule nor tokens nor the parent count here.
bool directly_granted(const Document& doc, std::span<const std::uint8_t> user, std::string_view user_hex);

}  // namespace document_store

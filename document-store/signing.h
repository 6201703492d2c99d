// Signatures and the signing claim: what a version's signature covers and
// how signatures sit in a document's `signed` array.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "document-store/cbor.h"
#include "document-store/hash.h"

namespace document_store {

// What the signer meant to do: create a document of a type, or edit a tree.
struct ClaimIntent {
  enum class Kind { Create, Edit };

  Kind kind = Kind::Create;
  std::string type_name;  // Create
  Hash root;              // Edit

  static ClaimIntent create(std::string type_name) { return {Kind::Create, std::move(type_name), {}}; }
  static ClaimIntent edit(const Hash& root) { return {Kind::Edit, {}, root}; }
};

// The canonical claim map {"intent", "type"|"root", "time"}.
std::expected<cbor::Bytes, CborError> build_claim(const ClaimIntent& intent, std::int64_t time_ms);

// A version's time (unsigned milliseconds) as the claim carries it: the same
// 64 bits read as a signed number, so times from 2^63 on wrap to negative
// values exactly as every peer computes them.
std::int64_t claim_time(std::uint64_t time_ms);

struct Signature {
  cbor::Bytes uid;                       // the identity that signed
  std::optional<cbor::Bytes> signer_id;  // the key within that identity, if reported
  std::string algo;                      // as the signer reports it
  cbor::Bytes sign;                      // the signature itself
  std::optional<cbor::Bytes> claim;      // the claim bytes it covers

  bool operator==(const Signature&) const = default;
};

// The map {"uid", "algo", "sign", "signerId"?, "claim"?} in that order,
// absent fields left out. Not sorted: hash or compare it canonically.
cbor::Value sig_to_value(const Signature& sig);

}  // namespace document_store

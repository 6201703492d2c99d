// Signatures and the signing claim: what a version's signature covers and
// how signatures sit in a document's `signed` array.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <vector>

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

// Outcome of one signature check, with its fixed small code.
enum class VerifyOutcome : std::uint8_t {
  Valid = 0,          // the signature verifies
  Invalid = 1,        // it does not
  UnknownSigner = 2,  // the verifier does not know the signer's key
};

// Signs versions for the store; shared between threads.
class Signer {
 public:
  virtual ~Signer() = default;
  // `uid` signs the version `hash` with the canonical `claim` bytes. The
  // returned signature may leave `claim` out; the store then fills it in.
  virtual std::expected<Signature, std::string> sign(std::span<const std::uint8_t> uid, const Hash& hash,
                                                     std::span<const std::uint8_t> claim) = 0;
};

// Checks signatures of versions taken in from outside; shared between threads.
// One check for Verifier::verify_many: verify()'s arguments.
struct VerifyRequest {
  std::span<const std::uint8_t> uid;
  const Hash* hash = nullptr;
  const Signature* signature = nullptr;
  std::span<const std::uint8_t> claim;
  std::span<const std::uint8_t> data;
};

class Verifier {
 public:
  virtual ~Verifier() = default;
  // `data` is the version's hashable bytes, `claim` the claim the signature covers.
  virtual VerifyOutcome verify(std::span<const std::uint8_t> uid, const Hash& hash, const Signature& signature,
                               std::span<const std::uint8_t> claim, std::span<const std::uint8_t> data) = 0;
  // Several checks, answered in order. A verifier whose check is a round
  // trip overrides it to have them in flight together.
  virtual std::vector<VerifyOutcome> verify_many(std::span<const VerifyRequest> requests) {
    std::vector<VerifyOutcome> out;
    out.reserve(requests.size());
    for (const VerifyRequest& r : requests) out.push_back(verify(r.uid, *r.hash, *r.signature, r.claim, r.data));
    return out;
  }
};

}  // namespace document_store

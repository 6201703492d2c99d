#include "document-store/signing.h"

#include <utility>

namespace document_store {

std::expected<cbor::Bytes, CborError> build_claim(const ClaimIntent& intent, std::int64_t time_ms) {
  cbor::Map claim;
  claim.reserve(3);
  switch (intent.kind) {
    case ClaimIntent::Kind::Create:
      claim.emplace_back("intent", "create");
      claim.emplace_back("type", cbor::Value::text(intent.type_name));
      break;
    case ClaimIntent::Kind::Edit:
      claim.emplace_back("intent", "edit");
      claim.emplace_back("root", cbor::Value::bytes(intent.root.span()));
      break;
  }
  claim.emplace_back("time", cbor::Value(static_cast<cbor::i128>(time_ms)));
  return to_canonical_bytes(cbor::Value(std::move(claim)));
}

std::int64_t claim_time(std::uint64_t time_ms) {
  // Conversion to a signed type of the same width is modular (C++20), so
  // this is the two's-complement reading of the bits, with no overflow.
  return static_cast<std::int64_t>(time_ms);
}

cbor::Value sig_to_value(const Signature& sig) {
  cbor::Map m;
  m.reserve(5);
  m.emplace_back("uid", cbor::Value(sig.uid));
  m.emplace_back("algo", cbor::Value(sig.algo));
  m.emplace_back("sign", cbor::Value(sig.sign));
  if (sig.signer_id) m.emplace_back("signerId", cbor::Value(*sig.signer_id));
  if (sig.claim) m.emplace_back("claim", cbor::Value(*sig.claim));
  return cbor::Value(std::move(m));
}

}  // namespace document_store

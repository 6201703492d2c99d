// Signing and verifying document versions through the core.
//
// The keys of the user's identities live in the Quon core, so the store's
// Signer and Verifier ask it over the app's connection:
//
//   identity.sign           [uid, hash, claim]                  -> {sign, signerId?, uid?}
//   identity.verify         [uid, hash, sign, signerId|null, claim] -> true | false | null
//   identity.verifyGenesis  [data, sign, claim]                 -> true | false
//
// A version whose signature names the version's own hash as its identity is
// that identity's genesis: the core checks it against the key the genesis
// itself carries. Each call holds the shared App's mutex until the core has
// answered, so calls through one App run one at a time.
#pragma once

#include <memory>
#include <mutex>

#include "document-store/signing.h"
#include "sdk/app.h"

namespace sdk {

// The app's connection as several owners share it (the services, the
// signer, the verifier, sync): one of them uses it at a time. `app` is
// null until a connection is made.
struct LockedApp {
  std::mutex mutex;
  std::unique_ptr<App> app;
};
using SharedApp = std::shared_ptr<LockedApp>;

inline SharedApp share_app(std::unique_ptr<App> app) {
  auto shared = std::make_shared<LockedApp>();
  shared->app = std::move(app);
  return shared;
}

class QuonSigner final : public document_store::Signer {
 public:
  explicit QuonSigner(SharedApp app) : app_(std::move(app)) {}

  // The core's signature with algo "ed25519" and the given claim; the uid
  // and signer id the core reports when it reports them. Errors:
  // "identity.sign: {}" (the call failed), "identity.sign returned non-map:
  // {}", "identity.sign: missing `sign`".
  std::expected<document_store::Signature, std::string> sign(std::span<const std::uint8_t> uid,
                                                             const document_store::Hash& hash,
                                                             std::span<const std::uint8_t> claim) override;

 private:
  SharedApp app_;
};

class QuonVerifier final : public document_store::Verifier {
 public:
  explicit QuonVerifier(SharedApp app) : app_(std::move(app)) {}

  // The identity is the signature's own uid (`uid` is not used). A core
  // that does not know the signer gives UnknownSigner (its answer null, or
  // its refusal to ask its admin apps about more unknown signers of this
  // app at once); any other failed call is
  // logged as "[quon-verifier] verify failed: {}" and gives Invalid, so a
  // lost connection never reads as an unknown signer.
  document_store::VerifyOutcome verify(std::span<const std::uint8_t> uid, const document_store::Hash& hash,
                                       const document_store::Signature& signature,
                                       std::span<const std::uint8_t> claim,
                                       std::span<const std::uint8_t> data) override;
  // The checks in flight together on the app's connection (up to 32 at a
  // time), each answered as verify() answers it.
  std::vector<document_store::VerifyOutcome> verify_many(
      std::span<const document_store::VerifyRequest> requests) override;

 private:
  SharedApp app_;
};

}  // namespace sdk

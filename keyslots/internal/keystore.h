// The platform keystore slot: a 32-byte key-encryption key kept outside the
// state directory, in the desktop's Secret Service (through libsecret),
// under the app's name as service and "keyslots/<master_id hex>" as account.
//
// Every call into the keystore runs on a worker thread of its own that the
// caller joins at once, so a failure that ends the worker abnormally comes
// back as an ordinary error.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "keyslots/error.h"
#include "keyslots/secret.h"

namespace keyslots::keystore {

// A failure of the keystore layer, sorted by kind.
struct StoreError {
  enum class Kind {
    NoEntry,          // "No matching credential found"
    NoStorageAccess,  // "Couldn't access platform storage: {detail}"
    PlatformFailure,  // "Platform failure: {detail}"
    InvalidValue,     // "Value of '{attribute}' is invalid: {detail}"
    NoDefaultStore,   // "No default store has been set, so cannot search or create entries"
    Unsupported,      // "Attribute '{attribute}' is not supported"
  };
  Kind kind;
  std::string detail;
  std::string attribute;

  std::string message() const;
};

// One item of a store: service and account, and the label shown to the user.
struct Entry {
  std::string service;
  std::string account;
  std::optional<std::string> label;
};

// A keystore keyed by (service, account) that keeps small secrets. The
// desktop's Secret Service is the one the program installs; tests install
// their own.
class Store {
 public:
  virtual ~Store() = default;
  // Builds an entry: service and account must not be empty. A store that
  // cannot keep the label refuses it with InvalidValue or Unsupported.
  virtual std::expected<Entry, StoreError> build_entry(std::string_view service, std::string_view account,
                                                       std::optional<std::string_view> label);
  // Stores the secret, replacing the data of an existing item.
  virtual std::expected<void, StoreError> set_secret(const Entry& entry, std::span<const std::uint8_t> secret) = 0;
  // The stored secret; NoEntry when there is no item.
  virtual std::expected<SecretBytes, StoreError> get_secret(const Entry& entry) = 0;
};

// The process's keystore; none until one is installed.
std::shared_ptr<Store> default_store();
void set_default_store(std::shared_ptr<Store> store);

// What init_platform_store installs: the Secret Service unless replaced
// (tests replace it). The factory fails when no store can be used.
using PlatformFactory = std::function<std::expected<std::shared_ptr<Store>, Error>()>;
void set_platform_factory(PlatformFactory factory);

// The Secret Service store through libsecret; fails with Keystore when the
// service cannot be reached on the session bus.
std::expected<std::shared_ptr<Store>, Error> connect_secret_service();

// "keyslots/" and the 16 master_id bytes as 32 lower-case hex digits.
std::string account_for(std::span<const std::uint8_t, 16> master_id);

// The entry for the pair in the default store, asked for with the label
// "{service} keys" first and without it when the store refuses the label.
std::expected<Entry, Error> entry(std::string_view service, std::string_view account);

// 32 new random bytes stored in the entry (replacing an earlier key).
std::expected<Key32, Error> create_kek(std::string_view service, std::string_view account);

// The stored key; Invalid "keystore entry is not a 32-byte key" when the
// item holds another length.
std::expected<Key32, Error> read_kek(std::string_view service, std::string_view account);

// Installs the platform keystore as the process's default store.
std::expected<void, Error> init_platform_store();

namespace testing {
// Forgets the installed store and the probe's answer, and restores the
// Secret Service factory, so each test starts from a fresh process's state.
void reset();
}  // namespace testing

}  // namespace keyslots::keystore

namespace keyslots::secrets {

// Whether a platform keystore can be used in this process. The first call
// runs init_platform_store; later calls (and calls racing the first, which
// wait for it) return the same answer without doing any work. Nothing is
// logged here: only a caller knows what the missing keystore means for the
// user.
bool keystore_available();
// Why the probe found no keystore ("" when it found one or has not run).
std::string keystore_unavailable_reason();

}  // namespace keyslots::secrets

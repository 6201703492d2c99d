// SyncItem: one logged version as it travels between nodes (document sync,
// forum sync) and into backups, with its fixed CBOR map form; and
// InjectOutcome, what the store answers when such an item is offered to it.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "document-store/cbor.h"
#include "document-store/hash.h"
#include "document-store/persistence.h"
#include "document-store/signing.h"
#include "document-store/store_error.h"

namespace document_store {

struct SyncItem {
  Hash hash;                                      // SHA-256 of `data` as the sender states it
  cbor::Bytes data;                               // the version's hashable bytes, as logged
  std::uint64_t time = 0;                         // the version's own time
  std::optional<std::uint64_t> received_at;       // "receivedAt": when the sender stored it
  std::optional<std::vector<Signature>> signed_;  // "signed"; absent when stored unsigned
  bool operator==(const SyncItem&) const = default;
};

// The sync item of a logged version; "receivedAt" is always set.
SyncItem sync_item_from_log(const LogEntry& entry);

// The map {"hash", "data", "time", "receivedAt"?, "signed"?} in this order,
// each signature as {"uid", "signerId"?, "algo", "sign", "claim"?}; absent
// fields left out, integers in their shortest form.
cbor::Value sync_item_to_value(const SyncItem& item);
cbor::Bytes encode_sync_item(const SyncItem& item);
cbor::Bytes encode_sync_items(std::span<const SyncItem> items);

// Reads the map form with its keys in any order (the first entry of a key
// counts; unknown keys are ignored). Required: "hash" (32 bytes), "data"
// (bytes), "time" (unsigned 64-bit); in each signature "uid", "algo" and
// "sign". A present optional key of the wrong kind is refused as well.
std::expected<SyncItem, StoreError> sync_item_from_value(const cbor::Value& value);
// Decodes exactly one CBOR item (nothing may follow it).
std::expected<SyncItem, StoreError> decode_sync_item(std::span<const std::uint8_t> bytes);
// An array of sync item maps.
std::expected<std::vector<SyncItem>, StoreError> sync_items_from_value(const cbor::Value& value);
std::expected<std::vector<SyncItem>, StoreError> decode_sync_items(std::span<const std::uint8_t> bytes);

// The answer to one offered sync item.
class InjectOutcome {
 public:
  enum class Kind { Accepted, AlreadyPresent, Rejected, Failed, UnknownSigner };

  static InjectOutcome accepted() { return InjectOutcome(Kind::Accepted, std::monostate{}); }
  static InjectOutcome already_present() { return InjectOutcome(Kind::AlreadyPresent, std::monostate{}); }
  // A rule refused the version; `reason` is its fixed text.
  static InjectOutcome rejected(std::string reason) { return InjectOutcome(Kind::Rejected, std::move(reason)); }
  // A store operation failed.
  static InjectOutcome failed(StoreError error) { return InjectOutcome(Kind::Failed, std::move(error)); }
  // The verifier does not know the key of this signature's signer.
  static InjectOutcome unknown_signer(cbor::Bytes uid, std::optional<cbor::Bytes> signer_id) {
    return InjectOutcome(Kind::UnknownSigner, UnknownKey{std::move(uid), std::move(signer_id)});
  }

  Kind kind() const { return kind_; }
  bool is_accepted() const { return kind_ == Kind::Accepted; }

  // Rejected: the reason; otherwise null.
  const std::string* reason() const { return std::get_if<std::string>(&data_); }
  // Failed: the error; otherwise null.
  const StoreError* error() const { return std::get_if<StoreError>(&data_); }
  // UnknownSigner: the signature's uid and signerId; otherwise null.
  const cbor::Bytes* signer_uid() const;
  const std::optional<cbor::Bytes>* signer_id() const;

  // "accepted", "already present", "rejected: {reason}", "failed: {error}",
  // "unknown signer {uid hex}" (with "/{signerId hex}" when there is one).
  std::string describe() const;

  bool operator==(const InjectOutcome&) const = default;

 private:
  struct UnknownKey {
    cbor::Bytes uid;
    std::optional<cbor::Bytes> signer_id;
    bool operator==(const UnknownKey&) const = default;
  };
  using Data = std::variant<std::monostate, std::string, StoreError, UnknownKey>;

  // The data is built in place: moving a whole variant holding the empty
  // alternative makes GCC 12 warn of an uninitialised read that is not there.
  template <class T>
  InjectOutcome(Kind kind, T&& value) : kind_(kind), data_(std::forward<T>(value)) {}

  Kind kind_;
  Data data_;
};

}  // namespace document_store

/*
 * Converts logged versions to sync items, and sync items to CBOR and back. Writing goes from
 * LogEntry to SyncItem to a CBOR map to bytes; reading takes the steps in reverse and stops with a
 * StoreError at the first field that is missing or of the wrong kind. The list functions run the
 * single-item conversion on each element, so both forms share one set of rules. Reading checks
 * shapes only: it neither hashes `data` nor verifies a signature. The InjectOutcome methods at the
 * end read the variant that its factories filled to match the kind.
 */
#include "document-store/sync_item.h"

#include <fmt/format.h>

namespace document_store {

namespace {

// The order of the emplace_back calls is the order of the keys in the map, so it must stay as the
// header gives it. An absent signerId or claim leaves its key out instead of writing a null; a
// signature with neither has three entries.
cbor::Value signature_to_value(const Signature& sig) {
  cbor::Map m;
  m.reserve(5);
  m.emplace_back("uid", cbor::Value(sig.uid));
  if (sig.signer_id) m.emplace_back("signerId", cbor::Value(*sig.signer_id));
  m.emplace_back("algo", cbor::Value(sig.algo));
  m.emplace_back("sign", cbor::Value(sig.sign));
  if (sig.claim) m.emplace_back("claim", cbor::Value(*sig.claim));
  return cbor::Value(std::move(m));
}

// `what` names the map the key was read from: "sync item", "hash" and "32 bytes" give "sync item
// 'hash' must be 32 bytes".
StoreError bad_shape(std::string_view what, std::string_view key, std::string_view wanted) {
  return StoreError::invalid_field_shape(fmt::format("{} '{}' must be {}", what, key, wanted));
}

// The first entry of the map under the text key.
const cbor::Value* lookup(const cbor::Value& map, std::string_view key) { return map.find(key); }

// A missing key and a value of the wrong kind give different errors; only the second one mentions
// `what`.
std::expected<cbor::Bytes, StoreError> required_bytes(const cbor::Value& map, std::string_view what,
                                                      std::string_view key) {
  const cbor::Value* v = lookup(map, key);
  if (v == nullptr) return std::unexpected(StoreError::missing_field(std::string(key)));
  if (!v->is_bytes()) return std::unexpected(bad_shape(what, key, "a byte string"));
  return v->as_bytes();
}

// An absent key is a success that holds an empty optional, so callers test for the error first and
// then take the optional as it is. An empty byte string counts as present.
std::expected<std::optional<cbor::Bytes>, StoreError> optional_bytes(const cbor::Value& map, std::string_view what,
                                                                     std::string_view key) {
  const cbor::Value* v = lookup(map, key);
  if (v == nullptr) return std::optional<cbor::Bytes>();
  if (!v->is_bytes()) return std::unexpected(bad_shape(what, key, "a byte string"));
  return std::optional<cbor::Bytes>(v->as_bytes());
}

// The fields are read one after another and the first fault ends the reading: an empty map is
// reported as missing "uid", whatever else it lacks. `algo` may be any text here.
std::expected<Signature, StoreError> signature_from_value(const cbor::Value& value) {
  static constexpr std::string_view kWhat = "signature";
  if (!value.is_map()) return std::unexpected(StoreError::invalid_field_shape("signature must be a map"));
  Signature sig;
  auto uid = required_bytes(value, kWhat, "uid");
  if (!uid) return std::unexpected(std::move(uid.error()));
  sig.uid = std::move(*uid);
  const cbor::Value* algo = lookup(value, "algo");
  if (algo == nullptr) return std::unexpected(StoreError::missing_field("algo"));
  if (!algo->is_text()) return std::unexpected(bad_shape(kWhat, "algo", "a text"));
  sig.algo = algo->as_text();
  auto sign = required_bytes(value, kWhat, "sign");
  if (!sign) return std::unexpected(std::move(sign.error()));
  sig.sign = std::move(*sign);
  auto signer_id = optional_bytes(value, kWhat, "signerId");
  if (!signer_id) return std::unexpected(std::move(signer_id.error()));
  sig.signer_id = std::move(*signer_id);
  auto claim = optional_bytes(value, kWhat, "claim");
  if (!claim) return std::unexpected(std::move(claim.error()));
  sig.claim = std::move(*claim);
  return sig;
}

std::expected<std::uint64_t, StoreError> u64_field(const cbor::Value& v, std::string_view key) {
  // A value that is no integer and an integer that does not fit end in the same error.
  std::optional<std::uint64_t> n = v.is_integer() ? v.if_u64() : std::nullopt;
  if (!n) return std::unexpected(bad_shape("sync item", key, "an unsigned 64-bit integer"));
  return *n;
}

// Puts the decoder's message into a StoreError, so bytes that are not valid CBOR are told apart
// from a valid value of the wrong shape.
std::expected<cbor::Value, StoreError> decode_one(std::span<const std::uint8_t> bytes) {
  auto value = cbor::decode(bytes);
  if (!value) return std::unexpected(StoreError(CborError::decode(value.error().message)));
  return std::move(*value);
}

}  // namespace

// The logged bytes are taken over unchanged, since the hash covers exactly them. The entry's root,
// prev and doc_type are not carried as fields of the item.
SyncItem sync_item_from_log(const LogEntry& entry) {
  SyncItem item;
  item.hash = entry.hash;
  item.data = entry.cbor;
  item.time = entry.time;
  item.received_at = entry.received_at;
  item.signed_ = entry.signed_;
  return item;
}

cbor::Value sync_item_to_value(const SyncItem& item) {
  cbor::Map m;
  m.reserve(5);
  m.emplace_back("hash", cbor::Value::bytes(item.hash.span()));
  // Written as one byte string, not as a nested map, so the hashed bytes pass through encoding and
  // decoding untouched.
  m.emplace_back("data", cbor::Value(item.data));
  m.emplace_back("time", cbor::Value(item.time));
  if (item.received_at) m.emplace_back("receivedAt", cbor::Value(*item.received_at));
  // An empty list is still written, as an empty array; only an absent one leaves the key out. The
  // reader keeps the same difference.
  if (item.signed_) {
    cbor::Array sigs;
    sigs.reserve(item.signed_->size());
    for (const Signature& sig : *item.signed_) sigs.push_back(signature_to_value(sig));
    m.emplace_back("signed", cbor::Value(std::move(sigs)));
  }
  return cbor::Value(std::move(m));
}

cbor::Bytes encode_sync_item(const SyncItem& item) { return cbor::encode(sync_item_to_value(item)); }

cbor::Bytes encode_sync_items(std::span<const SyncItem> items) {
  cbor::Array array;
  array.reserve(items.size());
  for (const SyncItem& item : items) array.push_back(sync_item_to_value(item));
  return cbor::encode(cbor::Value(std::move(array)));
}

std::expected<SyncItem, StoreError> sync_item_from_value(const cbor::Value& value) {
  static constexpr std::string_view kWhat = "sync item";
  if (!value.is_map()) return std::unexpected(StoreError::invalid_field_shape("sync item must be a map"));
  SyncItem item;

  auto hash = required_bytes(value, kWhat, "hash");
  if (!hash) return std::unexpected(std::move(hash.error()));
  // required_bytes settled only the kind; a byte string of the wrong length, such as 31 bytes, is
  // refused here.
  std::optional<Hash> parsed = Hash::from_bytes(*hash);
  if (!parsed) return std::unexpected(bad_shape(kWhat, "hash", "32 bytes"));
  item.hash = *parsed;

  auto data = required_bytes(value, kWhat, "data");
  if (!data) return std::unexpected(std::move(data.error()));
  item.data = std::move(*data);

  const cbor::Value* time = lookup(value, "time");
  if (time == nullptr) return std::unexpected(StoreError::missing_field("time"));
  auto time_value = u64_field(*time, "time");
  if (!time_value) return std::unexpected(std::move(time_value.error()));
  item.time = *time_value;

  if (const cbor::Value* received = lookup(value, "receivedAt")) {
    auto received_value = u64_field(*received, "receivedAt");
    if (!received_value) return std::unexpected(std::move(received_value.error()));
    item.received_at = *received_value;
  }

  if (const cbor::Value* sigs = lookup(value, "signed")) {
    if (!sigs->is_array()) return std::unexpected(bad_shape(kWhat, "signed", "an array"));
    // Set before the loop, so an empty array reads back as a present, empty list and not as an
    // absent one.
    std::vector<Signature>& out = item.signed_.emplace();
    out.reserve(sigs->as_array().size());
    for (const cbor::Value& sig : sigs->as_array()) {
      auto parsed_sig = signature_from_value(sig);
      if (!parsed_sig) return std::unexpected(std::move(parsed_sig.error()));
      out.push_back(std::move(*parsed_sig));
    }
  }
  return item;
}

std::expected<SyncItem, StoreError> decode_sync_item(std::span<const std::uint8_t> bytes) {
  auto value = decode_one(bytes);
  if (!value) return std::unexpected(std::move(value.error()));
  return sync_item_from_value(*value);
}

// One bad element fails the whole list: the items read before it are dropped and its error is
// returned. An empty array gives an empty list.
std::expected<std::vector<SyncItem>, StoreError> sync_items_from_value(const cbor::Value& value) {
  if (!value.is_array()) return std::unexpected(StoreError::invalid_field_shape("sync items must be an array"));
  std::vector<SyncItem> items;
  items.reserve(value.as_array().size());
  for (const cbor::Value& element : value.as_array()) {
    auto item = sync_item_from_value(element);
    if (!item) return std::unexpected(std::move(item.error()));
    items.push_back(std::move(*item));
  }
  return items;
}

std::expected<std::vector<SyncItem>, StoreError> decode_sync_items(std::span<const std::uint8_t> bytes) {
  auto value = decode_one(bytes);
  if (!value) return std::unexpected(std::move(value.error()));
  return sync_items_from_value(*value);
}

// The pointer leads into this outcome, so it must not be used after the outcome is gone or
// assigned anew.
const cbor::Bytes* InjectOutcome::signer_uid() const {
  const UnknownKey* key = std::get_if<UnknownKey>(&data_);
  return key == nullptr ? nullptr : &key->uid;
}

// There are two levels of absence: a null pointer means the outcome is of another kind, a pointer
// to an empty optional means the signature named no signerId.
const std::optional<cbor::Bytes>* InjectOutcome::signer_id() const {
  const UnknownKey* key = std::get_if<UnknownKey>(&data_);
  return key == nullptr ? nullptr : &key->signer_id;
}

// Reads the variant by the kind without checking for null, so each factory must pair its kind with
// the matching data: a string for Rejected, a StoreError for Failed, an UnknownKey for
// UnknownSigner.
std::string InjectOutcome::describe() const {
  switch (kind_) {
    case Kind::Accepted: return "accepted";
    case Kind::AlreadyPresent: return "already present";
    case Kind::Rejected: return fmt::format("rejected: {}", *reason());
    case Kind::Failed: return fmt::format("failed: {}", error()->message());
    case Kind::UnknownSigner: {
      const UnknownKey& key = std::get<UnknownKey>(data_);
      if (key.signer_id) {
        // A uid of the bytes 0a ff with the signerId 01 reads "unknown signer 0aff/01".
        return fmt::format("unknown signer {}/{}", bytes_to_lower_hex(key.uid), bytes_to_lower_hex(*key.signer_id));
      }
      return fmt::format("unknown signer {}", bytes_to_lower_hex(key.uid));
    }
  }
  // Every case above returns, so this is reached only by a value outside the enum. A new kind
  // needs its own case, or it would be described by an empty text.
  return {};
}

}  // namespace document_store

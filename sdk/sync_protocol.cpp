/*
 * Converts sync items, pages and peer-method arguments between C++ values and CBOR. Writing builds
 * byte buffers entry by entry, so encoded sizes are known when a page is cut, and the finished
 * array is decoded again into one value. Reading descends from the list through its items to their
 * signatures, and the first error text travels back up unchanged. Argument parsing is separate and
 * more lenient: unusable optional parts fall back to defaults.
 */
#include "sdk/sync_protocol.h"

#include <fmt/format.h>

#include <array>
#include <cstdlib>
#include <initializer_list>
#include <utility>

namespace sdk {

namespace {

using document_store::Signature;

// ---- Writing -------------------------------------------------------------------

void put_text(cbor::Bytes& out, std::string_view text) { cbor::append_text(out, text); }
void put_bytes(cbor::Bytes& out, std::span<const std::uint8_t> bytes) { cbor::append_bytes(out, bytes); }
void put_uint(cbor::Bytes& out, std::uint64_t n) { cbor::append_head(out, cbor::kUnsigned, n); }

void put_signature(cbor::Bytes& out, const Signature& sig) {
  // The head announces this count, so it must equal the entries written below, or a reader would
  // misplace everything after them. A signature with a signer_id and no claim has 4.
  const std::uint64_t entries = 3 + (sig.signer_id ? 1 : 0) + (sig.claim ? 1 : 0);
  cbor::append_head(out, cbor::kMap, entries);
  put_text(out, "uid");
  put_bytes(out, sig.uid);
  if (sig.signer_id) {
    put_text(out, "signerId");
    put_bytes(out, *sig.signer_id);
  }
  put_text(out, "algo");
  put_text(out, sig.algo);
  put_text(out, "sign");
  put_bytes(out, sig.sign);
  if (sig.claim) {
    put_text(out, "claim");
    put_bytes(out, *sig.claim);
  }
}

// The bytes the "more": true entry adds to an item map (its head stays one
// byte: an item has at most six entries).
constexpr std::size_t kMoreEntrySize = 1 + 4 + 1;

// Bytes an array head takes for a given count: 1 up to 23 items, 2 up to 255, 3 up to 65535. The
// scratch buffer fits the longest CBOR head, one initial byte plus eight for the argument.
std::size_t head_size(std::uint64_t arg) {
  std::uint8_t scratch[9];
  return cbor::encode_head(cbor::kArray, arg, scratch);
}

// The array of the first `count` encoded items, the last one marked when
// `more`, read back as one value.
cbor::Value read_back_array(std::span<const cbor::Bytes> encoded, std::span<const SyncItem> items, bool more) {
  cbor::Bytes out;
  cbor::append_head(out, cbor::kArray, encoded.size());
  for (std::size_t i = 0; i < encoded.size(); ++i) {
    if (more && i + 1 == encoded.size()) {
      // The marker cannot just be appended to the existing bytes, because the map head at their
      // front counts the entries. The item is encoded again with the larger count.
      cbor::Bytes marked = encode_sync_item_bytes(items[i], true);
      out.insert(out.end(), marked.begin(), marked.end());
    } else {
      out.insert(out.end(), encoded[i].begin(), encoded[i].end());
    }
  }
  auto value = cbor::decode(out);
  return value ? std::move(*value) : cbor::Value();
}

// Encodes whole receive-time groups from the front of `items` while the
// array (with the marker, when cut) stays within `budget`; at least the
// first group.
std::vector<cbor::Bytes> encode_page(std::span<const SyncItem> items, std::size_t budget) {
  std::vector<cbor::Bytes> encoded;
  std::size_t kept = 0;   // items of the complete groups the page keeps
  std::size_t bytes = 0;  // encoded bytes of every item so far
  for (std::size_t i = 0; i < items.size(); ++i) {
    // A change of receive time shows that the items before i form complete groups. This relies on
    // items being sorted by receive time: equal times that are not adjacent would count as
    // separate groups.
    if (i > 0 && receive_time(items[i]) != receive_time(items[i - 1])) kept = i;
    encoded.push_back(encode_sync_item_bytes(items[i]));
    bytes += encoded.back().size();
    // The group being read no longer fits, even as the page's last one;
    // the first group is kept whole whatever its size.
    if (kept > 0 && head_size(i + 1) + bytes + kMoreEntrySize > budget) break;
  }
  // The loop allows for the marker even at the final item, so it may break on a list that fits
  // without one. This test leaves the marker out, since an uncut page has none.
  const bool whole = encoded.size() == items.size() && head_size(items.size()) + bytes <= budget;
  // With receive times 5, 5, 7 and no room for the third item, kept is 2 and the page ends after
  // both fives. When kept is 0 there is only one group, and it stays whole.
  if (!whole && kept > 0) encoded.resize(kept);
  return encoded;
}

// ---- Reading -------------------------------------------------------------------

const cbor::Value& untag(const cbor::Value& v) {
  // Strips nested tags too. The result refers into v and is valid only as long as v is.
  const cbor::Value* at = &v;
  while (at->is_tag()) at = &at->as_tag().inner();
  return *at;
}

// What a value is, for "invalid type" texts.
std::string found(const cbor::Value& v) {
  switch (v.kind()) {
    case cbor::Value::Kind::Integer: return fmt::format("integer `{}`", cbor::to_string(v.as_integer()));
    case cbor::Value::Kind::Bytes: return "byte array";
    case cbor::Value::Kind::Float: return fmt::format("floating point `{}`", cbor::diagnostic(v));
    case cbor::Value::Kind::Text: return fmt::format("string {}", cbor::diagnostic(v));
    case cbor::Value::Kind::Bool: return fmt::format("boolean `{}`", v.as_bool());
    case cbor::Value::Kind::Null: return "null";
    case cbor::Value::Kind::Tag: return fmt::format("tag {}", v.as_tag().number());
    case cbor::Value::Kind::Array: return "sequence";
    case cbor::Value::Kind::Map: return "map";
    case cbor::Value::Kind::Simple: return cbor::diagnostic(v);
  }
  return "value";
}

std::string invalid_type(const cbor::Value& v, std::string_view expected) {
  return fmt::format("invalid type: {}, expected {}", found(v), expected);
}

using Fail = std::unexpected<std::string>;

std::expected<cbor::Bytes, std::string> read_bytes(const cbor::Value& raw) {
  const cbor::Value& v = untag(raw);
  if (!v.is_bytes()) return Fail(invalid_type(v, "bytes"));
  return v.as_bytes();
}

std::expected<std::optional<cbor::Bytes>, std::string> read_optional_bytes(const cbor::Value& raw) {
  // Null gives an empty optional, the same as an absent field, while a zero-length byte string is
  // kept as a value.
  if (untag(raw).is_null()) return std::optional<cbor::Bytes>();
  auto bytes = read_bytes(raw);
  if (!bytes) return Fail(std::move(bytes.error()));
  return std::optional<cbor::Bytes>(std::move(*bytes));
}

// An integer from 0 to 2^64 - 1, also as a positive bignum (tag 2); no
// other tag.
std::expected<std::uint64_t, std::string> read_u64(const cbor::Value& v) {
  // Tags are not stripped first as in the other readers, because tag 2 changes what the bytes
  // mean.
  if (v.is_integer()) {
    if (auto n = v.if_u64()) return *n;
    return Fail(invalid_type(v, "u64"));
  }
  if (v.is_tag() && v.as_tag().number() == 2 && v.as_tag().inner().is_bytes()) {
    const cbor::Bytes& magnitude = v.as_tag().inner().as_bytes();
    cbor::u128 n = 0;
    for (std::uint8_t byte : magnitude) {
      // If any of the top eight bits is set, the next shift would push it out of the 128-bit
      // value. Leading zero bytes leave n at 0 and do not trip this. The bytes 01 00 give 256.
      if (n >> 120 != 0) return Fail("invalid type: big integer, expected u64");
      n = (n << 8) | byte;
    }
    if (n > UINT64_MAX) return Fail(invalid_type(cbor::Value(static_cast<cbor::i128>(n)), "u64"));
    return static_cast<std::uint64_t>(n);
  }
  return Fail(invalid_type(v, "(big)int"));
}

// Fields of one map in the order they are listed; a field met twice is an
// error.
template <std::size_t N>
struct FieldSet {
  std::array<std::string_view, N> names;
  std::array<bool, N> met{};

  // The field's index, or N for another key.
  std::size_t index(std::string_view key) const {
    for (std::size_t i = 0; i < N; ++i) {
      if (names[i] == key) return i;
    }
    return N;
  }
};

// Walks a map's entries: `field` is called with the index of each known
// field met once; unknown text keys are skipped.
template <std::size_t N, typename OnField>
std::expected<void, std::string> read_fields(const cbor::Map& map, FieldSet<N>& fields, OnField on_field) {
  // Every key reached has to be text, even one that would be skipped. Duplicates are caught for
  // listed fields only; a repeated unknown key passes.
  for (const auto& [raw_key, value] : map) {
    const cbor::Value& key = untag(raw_key);
    if (!key.is_text()) return Fail(invalid_type(key, "str"));
    const std::size_t i = fields.index(key.as_text());
    if (i == N) continue;
    if (fields.met[i]) return Fail(fmt::format("duplicate field `{}`", fields.names[i]));
    fields.met[i] = true;
    if (auto read = on_field(i, value); !read) return read;
  }
  return {};
}

// The first required field (by index) that was not met.
template <std::size_t N>
std::expected<void, std::string> check_required(const FieldSet<N>& fields, std::initializer_list<std::size_t> required) {
  // The order of the list decides which name is reported: a signature lacking both algo and sign
  // reports algo.
  for (std::size_t i : required) {
    if (!fields.met[i]) return Fail(fmt::format("missing field `{}`", fields.names[i]));
  }
  return {};
}

std::expected<Signature, std::string> read_signature(const cbor::Value& raw) {
  const cbor::Value& v = untag(raw);
  if (!v.is_map()) return Fail(invalid_type(v, "map"));
  // These values index the names in the FieldSet, so both lists must keep the same order. A field
  // added without its own case would fall into default and be read as algo.
  enum { kUid, kSignerId, kAlgo, kSign, kClaim };
  FieldSet<5> fields{{"uid", "signerId", "algo", "sign", "claim"}};
  Signature sig;
  auto read = read_fields(v.as_map(), fields, [&](std::size_t i, const cbor::Value& value) -> std::expected<void, std::string> {
    switch (i) {
      case kUid:
      case kSign: {
        auto bytes = read_bytes(value);
        if (!bytes) return Fail(std::move(bytes.error()));
        (i == kUid ? sig.uid : sig.sign) = std::move(*bytes);
        return {};
      }
      case kSignerId:
      case kClaim: {
        auto bytes = read_optional_bytes(value);
        if (!bytes) return Fail(std::move(bytes.error()));
        (i == kSignerId ? sig.signer_id : sig.claim) = std::move(*bytes);
        return {};
      }
      default: {
        const cbor::Value& text = untag(value);
        if (!text.is_text()) return Fail(invalid_type(text, "str"));
        sig.algo = text.as_text();
        return {};
      }
    }
  });
  if (!read) return Fail(std::move(read.error()));
  if (auto missing = check_required(fields, {kUid, kAlgo, kSign}); !missing) return Fail(std::move(missing.error()));
  return sig;
}

// An array read element by element; the first failure ends it.
template <typename T>
std::expected<std::vector<T>, std::string> read_list(const cbor::Value& raw,
                                                     std::expected<T, std::string> (*read)(const cbor::Value&)) {
  const cbor::Value& v = untag(raw);
  if (!v.is_array()) return Fail(invalid_type(v, "array"));
  std::vector<T> out;
  out.reserve(v.as_array().size());
  for (const cbor::Value& element : v.as_array()) {
    auto one = read(element);
    if (!one) return Fail(std::move(one.error()));
    out.push_back(std::move(*one));
  }
  return out;
}

std::expected<SyncItem, std::string> read_item(const cbor::Value& raw) {
  const cbor::Value& v = untag(raw);
  if (!v.is_map()) return Fail(invalid_type(v, "map"));
  enum { kHash, kData, kTime, kReceivedAt, kSigned };
  FieldSet<5> fields{{"hash", "data", "time", "receivedAt", "signed"}};
  SyncItem item;
  auto read = read_fields(v.as_map(), fields, [&](std::size_t i, const cbor::Value& value) -> std::expected<void, std::string> {
    switch (i) {
      case kHash: {
        auto bytes = read_bytes(value);
        if (!bytes) return Fail(std::move(bytes.error()));
        // Only the length is settled here. Whether the hash fits the data is checked on ingest, by
        // hash_matches.
        auto hash = SyncHash::from_bytes(*bytes);
        if (!hash) return Fail(fmt::format("Hash must be 32 bytes, got {}", bytes->size()));
        item.hash = *hash;
        return {};
      }
      case kData: {
        auto bytes = read_bytes(value);
        if (!bytes) return Fail(std::move(bytes.error()));
        item.data = std::move(*bytes);
        return {};
      }
      case kTime:
      case kReceivedAt: {
        // Null leaves received_at unset, so receive_time falls back to the item's own time.
        if (i == kReceivedAt && value.is_null()) return {};
        auto n = read_u64(value);
        if (!n) return Fail(std::move(n.error()));
        if (i == kTime) {
          item.time = *n;
        } else {
          item.received_at = *n;
        }
        return {};
      }
      default: {
        const cbor::Value& list = untag(value);
        // Null leaves signed_ unset, whereas an empty array sets it to an empty list. Encoding
        // keeps the two apart: the first writes no entry, the second an empty array.
        if (list.is_null()) return {};
        auto sigs = read_list(list, read_signature);
        if (!sigs) return Fail(std::move(sigs.error()));
        item.signed_ = std::move(*sigs);
        return {};
      }
    }
  });
  if (!read) return Fail(std::move(read.error()));
  if (auto missing = check_required(fields, {kHash, kData, kTime}); !missing) return Fail(std::move(missing.error()));
  return item;
}

// ---- Arguments -------------------------------------------------------------------

// The element at `index` as an unsigned 64-bit integer; 0 when it is not one.
std::uint64_t since_at(const cbor::Array& args, std::size_t index) {
  if (index >= args.size() || !args[index].is_integer()) return 0;
  return args[index].if_u64().value_or(0);
}

SyncArgError bad_args(std::string_view msg) { return SyncArgError{kBadArgsCode, std::string(msg)}; }

}  // namespace

// ---- Items -------------------------------------------------------------------

cbor::Bytes encode_sync_item_bytes(const SyncItem& item, bool more) {
  cbor::Bytes out;
  out.reserve(item.data.size() + 96);
  // As in put_signature, the count must match the entries written. An item with received_at,
  // without signatures and with the marker gives 3 + 1 + 0 + 1 = 5.
  const std::uint64_t entries = 3 + (item.received_at ? 1 : 0) + (item.signed_ ? 1 : 0) + (more ? 1 : 0);
  cbor::append_head(out, cbor::kMap, entries);
  put_text(out, "hash");
  put_bytes(out, item.hash.span());
  put_text(out, "data");
  put_bytes(out, item.data);
  put_text(out, "time");
  put_uint(out, item.time);
  if (item.received_at) {
    put_text(out, "receivedAt");
    put_uint(out, *item.received_at);
  }
  if (item.signed_) {
    put_text(out, "signed");
    cbor::append_head(out, cbor::kArray, item.signed_->size());
    for (const Signature& sig : *item.signed_) put_signature(out, sig);
  }
  if (more) {
    put_text(out, kSyncMoreKey);
    out.push_back(0xf5);  // true
  }
  return out;
}

cbor::Value encode_sync_items(const std::vector<SyncItem>& items) {
  std::vector<cbor::Bytes> encoded;
  encoded.reserve(items.size());
  for (const SyncItem& item : items) encoded.push_back(encode_sync_item_bytes(item));
  return read_back_array(encoded, items, false);
}

std::expected<std::vector<SyncItem>, std::string> decode_sync_items(const cbor::Value& value) {
  return read_list(value, read_item);
}

// ---- Pages -------------------------------------------------------------------

std::size_t sync_page_length(std::span<const SyncItem> items, std::size_t budget) {
  // Encodes the page and discards the bytes, so the length agrees with what encode_sync_page sends
  // for the same items and budget, at the cost of the encoding work.
  return encode_page(items, budget).size();
}

cbor::Value encode_sync_page(std::span<const SyncItem> items, std::size_t budget) {
  std::vector<cbor::Bytes> encoded = encode_page(items, budget);
  // Fewer encoded items than given means the page was cut, and only then is the last one marked.
  // Empty input gives an empty, unmarked array.
  return read_back_array(encoded, items, encoded.size() < items.size());
}

std::expected<SyncPage, std::string> decode_sync_page(const cbor::Value& value) {
  auto items = decode_sync_items(value);
  if (!items) return Fail(std::move(items.error()));
  SyncPage page;
  page.items = std::move(*items);
  // The list was decoded without error, so the untagged value is an array and its elements are
  // maps under any tags. The accesses below depend on that.
  const cbor::Array& list = untag(value).as_array();
  if (!list.empty()) {
    // read_fields skips this key as unknown, so the marker is looked up in the raw value. One that
    // is not a boolean, such as 1, counts as absent instead of failing the page.
    const cbor::Value* marker = untag(list.back()).find(kSyncMoreKey);
    page.more = marker != nullptr && marker->is_bool() && marker->as_bool();
  }
  return page;
}

// Falls back only when received_at is absent; a stored 0 is used as it is. encode_page cuts groups
// by this value, so changing it moves page borders.
std::uint64_t receive_time(const SyncItem& item) { return item.received_at.value_or(item.time); }

// ---- Arguments -----------------------------------------------------------------

DiscoverArgs parse_discover_args(const cbor::Value& args) {
  DiscoverArgs out;
  const cbor::Array* list = args.if_array();
  if (list == nullptr) return out;
  out.since = since_at(*list, 0);
  if (list->size() < 2 || !(*list)[1].is_map()) return out;
  for (const auto& [key, value] : (*list)[1].as_map()) {
    const std::string* name = key.if_text();
    // A types entry that is no array is passed over and the search goes on; the first one with an
    // array ends it. From ["a", 1] only "a" is taken.
    if (name == nullptr || *name != "types" || !value.is_array()) continue;
    for (const cbor::Value& type : value.as_array()) {
      if (const std::string* text = type.if_text()) out.types.push_back(*text);
    }
    break;
  }
  return out;
}

std::expected<PullArgs, SyncArgError> parse_pull_args(const cbor::Value& args) {
  const cbor::Array* list = args.if_array();
  if (list == nullptr) return std::unexpected(bad_args(kArgsMustBeArray));
  const cbor::Bytes* root = list->empty() ? nullptr : (*list)[0].if_bytes();
  std::optional<SyncHash> hash = root == nullptr ? std::nullopt : SyncHash::from_bytes(*root);
  if (!hash) return std::unexpected(bad_args(kPullArgsText));
  PullArgs out;
  out.root = *hash;
  out.since = since_at(*list, 1);
  if (list->size() < 3 || !(*list)[2].is_map()) return out;
  // There is no break here, so for a repeated type the last text value wins, unlike types in
  // parse_discover_args, where the first array wins.
  for (const auto& [key, value] : (*list)[2].as_map()) {
    const std::string* name = key.if_text();
    if (name == nullptr) continue;
    if (*name == "type" && value.is_text()) {
      out.type = value.as_text();
    } else if (*name == "limit" && value.is_integer()) {
      // An integer with no unsigned 64-bit form leaves the limit unset, while 0 is kept as a limit
      // of 0.
      out.limit = value.if_u64();
    }
  }
  return out;
}

std::expected<FindArgs, SyncArgError> parse_find_args(const cbor::Value& args) {
  const cbor::Array* list = args.if_array();
  if (list == nullptr) return std::unexpected(bad_args(kArgsMustBeArray));
  // The type is tested before the uid, so an empty list reports kFindTypeText and ["a"] reports
  // kFindUidText. The uid's length is not checked.
  const std::string* type = list->empty() ? nullptr : (*list)[0].if_text();
  if (type == nullptr) return std::unexpected(bad_args(kFindTypeText));
  const cbor::Bytes* uid = list->size() < 2 ? nullptr : (*list)[1].if_bytes();
  if (uid == nullptr) return std::unexpected(bad_args(kFindUidText));
  return FindArgs{*type, *uid, since_at(*list, 2)};
}

cbor::Value discover_request_args(std::uint64_t since, std::span<const std::string> types) {
  cbor::Array args{cbor::Value(since)};
  // Without types the options map is left out, which parse_discover_args reads back as an empty
  // list.
  if (!types.empty()) {
    cbor::Array names(types.begin(), types.end());
    cbor::Map opts;
    opts.emplace_back("types", cbor::Value(std::move(names)));
    args.emplace_back(std::move(opts));
  }
  return cbor::Value(std::move(args));
}

cbor::Value pull_request_args(const SyncHash& root, std::uint64_t since) {
  return cbor::Value(cbor::Array{cbor::Value::bytes(root.span()), cbor::Value(since)});
}

bool sync_trace_enabled() {
  // A static local is initialised once even when first calls run concurrently. Later changes to
  // the environment are not seen.
  static const bool enabled = std::getenv("QUON_SYNC_LOG") != nullptr;
  return enabled;
}

}  // namespace sdk

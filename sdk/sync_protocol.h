// The sync wire format: how signed document versions travel between
// instances of one app, and the arguments of the peer methods that carry
// them.
//
// A sync item is a definite-length CBOR map with text keys, in this order,
// absent optional keys left out:
//   "hash"        32-byte byte string: SHA-256 of "data"
//   "data"        byte string: the version's hashable bytes
//   "time"        unsigned integer: the version's own time (ms)
//   "receivedAt"  unsigned integer, optional: when the serving store logged
//                 the version, on its own clock (every served item has it)
//   "signed"      array of signature maps, optional (an empty list is an
//                 empty array)
// A signature map: "uid" (bytes), "signerId" (bytes, optional), "algo"
// (text), "sign" (bytes), "claim" (bytes, optional), in this order. A list
// of items is a definite-length array. Every head is in its shortest form;
// no tags, no indefinite lengths.
//
// Paging. An answer is cut into pages of at most a byte budget (the encoded
// array), each ending on a whole receive-time group: items that share one
// "receivedAt" never straddle two pages, so a puller whose mark reaches a
// page's last receive time has seen that whole group. The first group of a
// page is sent whole even when it alone exceeds the budget. A page that was
// cut carries one more entry in its LAST item, after the table's keys:
//   "more": true
// Readers that do not know the key skip it (unknown keys are ignored), so
// the marker is a compatible addition. A puller that sees it asks again
// with since = its new mark, as long as that mark went past the since it
// asked with (a failed group keeps the mark; the next run fetches it again).
//
// Peer methods, args and answers (every answer is one page of items):
//   "signals"            anything    stream: ["ok"], then the app's signals
//   "document.discover"  [since, opts?]        opts {"types": [text...]}
//   "document.pull"      [root, since?, opts?] opts {"type": text, "limit": n}
//   "document.find"      [type, uid, since?]
// The three document methods answer 403 "unknown session" for a session
// without a peer; pull and find answer the 400 texts below for bad args;
// discover never fails on its args. The requester of every access check is
// the identity the session's peer authenticated as, never an argument.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/cbor.h"
#include "document-store/hash.h"
#include "document-store/sync_item.h"

namespace sdk {

namespace cbor = common::cbor;

using SyncItem = document_store::SyncItem;
using SyncHash = document_store::Hash;

// Method names.
inline constexpr std::string_view kSignalsMethod = "signals";
inline constexpr std::string_view kDiscoverMethod = "document.discover";
inline constexpr std::string_view kPullMethod = "document.pull";
inline constexpr std::string_view kFindMethod = "document.find";

// Error replies.
inline constexpr std::int64_t kUnknownSessionCode = 403;
inline constexpr std::string_view kUnknownSessionText = "unknown session";
inline constexpr std::int64_t kBadArgsCode = 400;
inline constexpr std::string_view kArgsMustBeArray = "args must be array";
inline constexpr std::string_view kPullArgsText = "expected [root: 32 bytes, since?, opts?]";
inline constexpr std::string_view kFindTypeText = "expected [type: string, uid: bytes, since?]";
inline constexpr std::string_view kFindUidText = "expected [type, uid: bytes, since?]";

// The page marker's key, and the default byte budget of one page: well
// under the 4 MiB frame limit, which also carries the reply frame and the
// peer.send request around it.
inline constexpr std::string_view kSyncMoreKey = "more";
inline constexpr std::size_t kSyncPageBudget = 1024 * 1024;

// ---- Items -------------------------------------------------------------------

// The exact bytes of one item map; with `more`, the marker entry closes it.
cbor::Bytes encode_sync_item_bytes(const SyncItem& item, bool more = false);

// The array of all items, read back as one CBOR value (null when the bytes
// cannot be read back); the empty list is the empty array. (Taking the
// vector keeps calls apart from the store's byte encoder of the same name.)
cbor::Value encode_sync_items(const std::vector<SyncItem>& items);

// The strict reader of a list (rules in the .cpp): the items in array
// order, or the first failure's text; never a partial list.
std::expected<std::vector<SyncItem>, std::string> decode_sync_items(const cbor::Value& value);

// ---- Pages -------------------------------------------------------------------

struct SyncPage {
  std::vector<SyncItem> items;
  bool more = false;  // the answer was cut: ask again from the new mark
};

// How many of `items` (sorted by receive time) the first page holds: whole
// receive-time groups while the encoded array stays within `budget`, and
// at least the first group.
std::size_t sync_page_length(std::span<const SyncItem> items, std::size_t budget);

// The first page of `items` as one CBOR value, marked when it was cut.
cbor::Value encode_sync_page(std::span<const SyncItem> items, std::size_t budget = kSyncPageBudget);

// decode_sync_items, and whether the last item carries "more": true.
std::expected<SyncPage, std::string> decode_sync_page(const cbor::Value& value);

// The value the since-mark rule orders an item by: its "receivedAt", else
// its "time".
std::uint64_t receive_time(const SyncItem& item);

// ---- Arguments -----------------------------------------------------------------

// An error reply: code and message.
struct SyncArgError {
  std::int64_t code = 0;
  std::string msg;
  bool operator==(const SyncArgError&) const = default;
};

struct DiscoverArgs {
  std::uint64_t since = 0;
  std::vector<std::string> types;
  bool operator==(const DiscoverArgs&) const = default;
};

struct PullArgs {
  SyncHash root;
  std::uint64_t since = 0;
  std::optional<std::string> type;
  std::optional<std::uint64_t> limit;
  bool operator==(const PullArgs&) const = default;
};

struct FindArgs {
  std::string type;
  cbor::Bytes uid;
  std::uint64_t since = 0;
  bool operator==(const FindArgs&) const = default;
};

// Never fails: what cannot be read counts as since 0 and no types.
DiscoverArgs parse_discover_args(const cbor::Value& args);
std::expected<PullArgs, SyncArgError> parse_pull_args(const cbor::Value& args);
std::expected<FindArgs, SyncArgError> parse_find_args(const cbor::Value& args);

// What the pulling side sends: [since] or [since, {"types": [...]}], and
// [root, since].
cbor::Value discover_request_args(std::uint64_t since, std::span<const std::string> types);
cbor::Value pull_request_args(const SyncHash& root, std::uint64_t since);

// ---- Tracing -------------------------------------------------------------------

// Whether QUON_SYNC_LOG is set (any value); read once per process.
bool sync_trace_enabled();

// ---- The remote side of a pull ---------------------------------------------------

// One peer as the pulling side sees it. Shared between threads.
class SyncPeer {
 public:
  virtual ~SyncPeer() = default;
  // Peer::url of the peer: the key of every per-peer table.
  virtual const std::string& peer_key() const = 0;
  // The peer's remote identity.
  virtual const cbor::Bytes& ruid() const = 0;
  // One request to the peer, blocking until its reply: the reply's data or
  // the error's text. `args` is always one array.
  virtual std::expected<cbor::Value, std::string> request(std::string_view op, cbor::Value args) = 0;
};

}  // namespace sdk

// The lender's store: borrowers' files under `lent`/{uid hex}/{hash hex},
// the uploads in progress (`lent`/{uid hex}/{id}.partial, in memory only),
// what each borrower uses of its quota, and the grants of storage, kept as
// entries of the map setting `lending` in a device's hostState.
//
// Locks: the uploads table has one mutex. Whoever changes the table or
// counts it holds it; `store.put.chunk` holds it through its write, and
// `store.put.begin` through its usage count and the insert (so that two
// begins at once cannot both pass the quota). Grants go through the shared
// state and take no lock here.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "backend/app_state/shared_state.h"
#include "common/cbor.h"
#include "common/crypto.h"
#include "sdk/clock.h"
#include "sdk/ops.h"

namespace ostrel_backend::lending {

namespace cb = common::cbor;

// An error answer: code and message.
struct LendError {
  std::int64_t code = 500;
  std::string message;
  bool operator==(const LendError&) const = default;
};

// One completed file of a borrower: its hash as 64 hex digits, its size and
// modification time (ms since the epoch, 0 before it).
struct StoredItem {
  std::string name;
  std::uint64_t size = 0;
  std::uint64_t time = 0;
  bool operator==(const StoredItem&) const = default;
};

// The caller admitted by a grant: its identity and quota.
struct Grant {
  cb::Bytes borrower;
  std::uint64_t quota = 0;
};

// uid hex -> quota, ordered by key text.
using Grants = std::map<std::string, std::uint64_t>;

// Server session id -> the calling peer, none for a session of no peer.
using PeerLookup = std::function<std::optional<sdk::Peer>(std::uint64_t session)>;

// What `begin` answers: the file is there already, or the new upload's id.
struct Begun {
  bool exists = false;
  std::uint64_t id = 0;
};

class Lending {
 public:
  // An upload that receives nothing for this long is dropped.
  static constexpr std::chrono::minutes kIdleUpload{10};
  // Uploads in progress one borrower may hold at once.
  static constexpr std::size_t kMaxPendingPerBorrower = 4;

  // `lent` under the state directory, with the `.partial` files of an
  // earlier run deleted. Creates nothing and never fails. `clock` (null:
  // the steady clock) times idle uploads.
  static std::shared_ptr<Lending> open(const std::filesystem::path& state_dir,
                                       std::shared_ptr<shared_state::AppStates> states,
                                       std::shared_ptr<const sdk::Clock> clock = nullptr);
  ~Lending();
  Lending(const Lending&) = delete;
  Lending& operator=(const Lending&) = delete;

  // The path of `lent`.
  const std::filesystem::path& root() const { return root_; }
  // `lent`/{uid hex}.
  std::filesystem::path dir(std::span<const std::uint8_t> borrower) const;
  // Stored file sizes plus the announced sizes of the borrower's uploads.
  std::uint64_t used(std::span<const std::uint8_t> borrower);
  shared_state::AppStates& states() const { return *states_; }

  // The upload protocol, for the borrower the caller is. `quota` is its
  // grant. Errors as the peer methods answer them.
  std::expected<Begun, LendError> begin(std::span<const std::uint8_t> borrower, std::span<const std::uint8_t> hash,
                                        std::uint64_t size, std::uint64_t quota);
  std::expected<void, LendError> chunk(std::span<const std::uint8_t> borrower, std::uint64_t id,
                                       std::span<const std::uint8_t> bytes);
  std::expected<void, LendError> end(std::span<const std::uint8_t> borrower, std::uint64_t id);

  // How many uploads are in progress (after dropping idle ones).
  std::size_t pending();

 private:
  struct PendingUpload {
    cb::Bytes borrower;
    std::filesystem::path path;
    cb::Bytes hash;
    std::uint64_t size = 0;
    std::uint64_t received = 0;
    std::unique_ptr<common::crypto::Sha256> digest;
    int fd = -1;
    sdk::Clock::time_point last_activity;
    // Taken by store.put.end: no chunk reaches it, but it still counts
    // until its file is in place (or gone), so no begin undercounts.
    bool finishing = false;
  };
  using Table = std::map<std::uint64_t, PendingUpload>;

  Lending(std::filesystem::path root, std::shared_ptr<shared_state::AppStates> states,
          std::shared_ptr<const sdk::Clock> clock)
      : root_(std::move(root)), states_(std::move(states)), clock_(std::move(clock)) {}

  // Takes the uploads idle past kIdleUpload out of the table (lock held);
  // the caller discards them after releasing it.
  std::vector<PendingUpload> take_idle_locked();
  static void discard(PendingUpload& upload);
  std::uint64_t pending_bytes_locked(std::span<const std::uint8_t> borrower) const;

  std::filesystem::path root_;
  std::shared_ptr<shared_state::AppStates> states_;
  std::shared_ptr<const sdk::Clock> clock_;
  std::mutex uploads_mutex_;  // "uploads lock"
  Table uploads_;
  std::atomic<std::uint64_t> next_id_{1};
};

// The completed files of a borrower, in directory order: names of 64 hex
// digits (either case) whose status can be read without following a link.
std::vector<StoredItem> list_stored(const std::filesystem::path& lent, std::span<const std::uint8_t> borrower);

// The grants of `identity` as this device resolves its settings: entries of
// `lending` whose value is an integer 1 .. 2^64-1. Blocks on the shared
// state: call it from a task.
std::expected<Grants, std::string> read_grants(shared_state::AppStates& states, std::span<const std::uint8_t> identity);
// The grants a value of the setting holds: for a map, its text-keyed
// entries (keys unchecked) whose value is an integer 1 .. 2^64-1.
Grants grants_from(const cb::Value& setting);
// Sets (quota > 0) or removes (0) this device's grant of `identity` to
// `borrower`.
std::expected<void, std::string> write_grant(shared_state::AppStates& states, std::span<const std::uint8_t> identity,
                                             std::span<const std::uint8_t> borrower, std::uint64_t quota);
// The caller of `session` with the grant of the identity it addresses:
// 401 "unknown peer", 403 "no storage is lent to you here".
std::expected<Grant, LendError> check_grant(const PeerLookup& lookup, shared_state::AppStates& states,
                                            std::uint64_t session);

// lending.list rows {uid, quota, used} of the grants, in key order; keys
// that are not hex are skipped.
cb::Array grant_rows(const Grants& grants, Lending& lending);
// store.list's entry {hash, size, time}; none when the name is not hex.
std::optional<cb::Value> stored_item_map(const StoredItem& item);
// A map with text keys in list order.
cb::Value map_from_entries(std::vector<std::pair<std::string_view, cb::Value>> entries);

// The integer `value` when it is one in 0 .. 2^64-1.
std::optional<std::uint64_t> as_u64(const cb::Value& value);

}  // namespace ostrel_backend::lending

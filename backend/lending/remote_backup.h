// Backups kept by contacts, the borrower's side: `backup.exportTo` writes a
// backup of this app to `outgoing-backup.qbk`, uploads it to one lender
// device with the store methods, records it in this device's status
// `backups` and deletes this device's older backups there beyond the two
// newest; `backup.list` lists every device's recorded backups with the
// online lenders' own lists, each in its state; `backup.restoreFrom`
// downloads one into `incoming-backup.qbk`, checks its hash and restores it.
//
// One upload and one download at a time: from the export to the end of the
// upload, and from the download to the end of the restore's files phase, a
// second call of the same family answers 409.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "backend/lending/methods.h"
#include "common/crypto.h"
#include "sdk/clock.h"
#include "sdk/rpc.h"

namespace ostrel_backend::lending {

inline constexpr std::string_view kOutgoingBackup = "outgoing-backup.qbk";
inline constexpr std::string_view kIncomingBackup = "incoming-backup.qbk";
// A download gives up when no frame came for this long.
inline constexpr std::chrono::seconds kFrameWait{30};
// The pieces of an upload sent ahead of their answers: enough to keep the
// link busy over a round trip, few enough to hold little memory.
inline constexpr std::size_t kPiecesInFlight = 8;

// One backup a lender lists.
struct AtLender {
  cb::Bytes hash;
  std::uint64_t size = 0;
  std::uint64_t time = 0;
  bool operator==(const AtLender&) const = default;
};

// A `store.list` answer: the maps with a byte-string hash, newest first
// (equal times keep the lender's order); "store.list: not an array".
std::expected<std::vector<AtLender>, std::string> read_lender_list(const cb::Value& answer);
// Asks the lender: "store.list: {}" when the call fails.
std::expected<std::vector<AtLender>, std::string> list_at_lender(sdk::Rpc& client);

// What a lender's `store.put.begin` answer says: the backup is kept there
// already (a map whose `exists` is true), else the id the upload goes on
// under (its `id` when an integer of 0 ... 2^64 - 1, else 0).
struct UploadStart {
  bool exists = false;
  std::uint64_t id = 0;
  bool operator==(const UploadStart&) const = default;
};
UploadStart read_upload_start(const cb::Value& answer);

// Takes a `store.get` stream, frame by frame, into a sink: counts and
// hashes the bytes, and stops as soon as they pass the size the lender
// listed. Errors are the download's (502).
class BackupReceiver {
 public:
  // Writes the bytes somewhere; an error text on failure.
  using Sink = std::function<std::optional<std::string>(std::span<const std::uint8_t>)>;

  BackupReceiver(std::uint64_t expected, Sink sink) : expected_(expected), sink_(std::move(sink)) {}

  // One event of the stream: false to go on, true at its end.
  std::expected<bool, LendError> take(const sdk::Subscription::Event& event);
  // At the end: the bytes must hash to `hash`.
  std::expected<void, LendError> check(std::span<const std::uint8_t> hash);
  std::uint64_t received() const { return received_; }

 private:
  std::uint64_t expected_;
  Sink sink_;
  common::crypto::Sha256 digest_;
  std::uint64_t received_ = 0;
};

// What an upload did: the backup's hash, its size and the earlier backups
// it deleted at the lender.
struct Uploaded {
  cb::Bytes hash;
  std::uint64_t size = 0;
  std::vector<cb::Bytes> deleted;
};

// The upload of the file at `path` to the lender (uid, hid), with the
// pruning of `prune` (this device's earlier backups there) after it; the
// file is deleted after every attempt. Blocks on the network.
std::expected<Uploaded, LendError> upload_backup(const transfer::TransferState& state, const std::filesystem::path& path,
                                                 std::span<const std::uint8_t> uid, std::span<const std::uint8_t> hid,
                                                 const std::vector<cb::Bytes>& prune, app_base::SignalBus& bus,
                                                 const sdk::Clock& clock);

// The download of `hash` from the lender (uid, hid) into `path`. Blocks on
// the network; on failure the caller deletes the file.
std::expected<void, LendError> download_backup(const transfer::TransferState& state, const std::filesystem::path& path,
                                               std::span<const std::uint8_t> uid, std::span<const std::uint8_t> hid,
                                               std::span<const std::uint8_t> hash, app_base::SignalBus& bus,
                                               const sdk::Clock& clock);

// Registers `backup.exportTo`, `backup.list`, `backup.restoreFrom`.
void register_backup_endpoints(sdk::Server& server, std::shared_ptr<const EndpointsConfig> config);

}  // namespace ostrel_backend::lending

// The download worker: takes queued hashes one at a time, oldest first,
// and fetches each from the online peers in turn through their
// `document.file`, writing the chunks in sequence order into a blob-store
// ingest that checks the content hash. It reports every step on the signal
// bus and leaves the outcome in the hash's entry.
//
// A peer cannot make it hold more than 64 chunks or 32 MiB out of order,
// nor write more than the file may be: every stream has a bound, the size
// the peer announced where it is within the file's limit, else that limit
// (the largest size a document naming the file gives for it, else the
// setting's limit; a document's size never lifts the limit past the
// setting's, since anyone may write a document naming any size). A peer
// that sends more is dropped. The disk keeps a reserve free: a download that
// would eat into it does not start, or stops.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "backend/transfer/state.h"
#include "sdk/clock.h"

namespace ostrel_backend::transfer {

inline constexpr std::size_t kMaxPendingChunks = 64;
inline constexpr std::size_t kMaxPendingBytes = 32u * 1024 * 1024;
// The limit of a file no document gives a size for, while the settings
// give none.
inline constexpr std::uint64_t kDefaultDownloadLimit = std::uint64_t{4} << 30;
// Free space a download leaves on the blob store's file system, and how
// often (in bytes written) it looks again.
inline constexpr std::uint64_t kFreeSpaceReserve = std::uint64_t{256} << 20;
inline constexpr std::uint64_t kFreeSpaceLookEvery = std::uint64_t{8} << 20;

// The worker's waits, on its clock.
struct WorkerTimes {
  std::shared_ptr<const sdk::Clock> clock;  // null: the steady clock
  std::chrono::milliseconds first_item{5000};
  std::chrono::milliseconds next_item{30000};
  std::chrono::milliseconds progress_every{1000};
  std::chrono::milliseconds idle{100};
};

// What bounds a download, asked once per attempt.
struct DownloadBounds {
  // The largest size a document naming the file gives for it; none when
  // no document gives one. Null: none.
  std::function<std::optional<std::uint64_t>(const std::string& hash)> named_size;
  // The most a download may bring, as the settings of the local identity
  // the peer talks to say, whatever size a document gives. Null:
  // kDefaultDownloadLimit.
  std::function<std::uint64_t(const sdk::Peer& peer)> limit;
  // Bytes free for the blob store now; none when unknown. Null: the file
  // system of the store's root.
  std::function<std::optional<std::uint64_t>()> free_space;
  std::uint64_t reserve = kFreeSpaceReserve;
  std::uint64_t look_every = kFreeSpaceLookEvery;  // bytes written between looks
  // Told of each file stored, before "download.complete" is emitted.
  // Null: nobody.
  std::function<void(const std::string& hash)> stored;
};

// One hash: every online peer in turn until one delivers the file.
void download_hash(TransferState& state, const std::string& hash, const WorkerTimes& times,
                   const DownloadBounds& bounds = {});

// The loop of "ostrel-transfer-worker"; returns only once the state stops.
void download_worker(std::shared_ptr<TransferState> state, WorkerTimes times, DownloadBounds bounds = {});

// Starts the loop on its own detached thread; false when no thread could
// be made.
bool start_download_worker(std::shared_ptr<TransferState> state, WorkerTimes times = {}, DownloadBounds bounds = {});

}  // namespace ostrel_backend::transfer

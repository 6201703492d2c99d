// The download worker: takes queued hashes one at a time, oldest first,
// and fetches each from the online peers in turn through their
// `document.file`, writing the chunks in sequence order into a blob-store
// ingest that checks the content hash. It reports every step on the signal
// bus and leaves the outcome in the hash's entry.
//
// A peer cannot make it hold more than 64 chunks or 32 MiB out of order,
// nor write more than the size it declared (when it declared one).
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>

#include "backend/transfer/state.h"
#include "sdk/clock.h"

namespace ostrel_backend::transfer {

inline constexpr std::size_t kMaxPendingChunks = 64;
inline constexpr std::size_t kMaxPendingBytes = 32u * 1024 * 1024;

// The worker's waits, on its clock.
struct WorkerTimes {
  std::shared_ptr<const sdk::Clock> clock;  // null: the steady clock
  std::chrono::milliseconds first_item{5000};
  std::chrono::milliseconds next_item{30000};
  std::chrono::milliseconds progress_every{1000};
  std::chrono::milliseconds idle{100};
};

// One hash: every online peer in turn until one delivers the file.
void download_hash(TransferState& state, const std::string& hash, const WorkerTimes& times);

// The loop of "ostrel-transfer-worker"; returns only once the state stops.
void download_worker(std::shared_ptr<TransferState> state, WorkerTimes times);

// Starts the loop on its own detached thread; false when no thread could
// be made.
bool start_download_worker(std::shared_ptr<TransferState> state, WorkerTimes times = {});

}  // namespace ostrel_backend::transfer

// What this instance gives to peers that fetch its files: the peer methods
// `document.file` (one stored file as numbered chunks) and
// `document.fileMeta` (what is known of stored files), and `peer_holds`,
// the client that asks one peer which of some files it holds.
//
// `document.file` frames: sig {hash, name, type, size}; then sig byte
// strings, each a 4-byte big-endian sequence number (0, 1, ...) followed by
// what one read of the blob's reader returned; then fin.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "app-base/signal_bus.h"
#include "backend/files/blob_store.h"
#include "common/cbor.h"
#include "filecrypt/filecrypt.h"
#include "sdk/clock.h"
#include "sdk/ops.h"
#include "sdk/rpc.h"
#include "sdk/rpc_server.h"

namespace ostrel_backend::transfer {

namespace cbor = common::cbor;

// Server session id -> the peer on it; none for a session of no peer.
using PeerLookup = std::function<std::optional<sdk::Peer>(std::uint64_t session)>;

inline constexpr std::size_t kServeBufferSize = 524288;
inline constexpr std::chrono::milliseconds kUploadProgressEvery{250};
inline constexpr std::chrono::seconds kHoldsWait{2};
// `document.fileMeta` finds no well-formed hash: `peer_holds` reads exactly
// this code as a peer holding none of them.
inline constexpr std::int64_t kMetaNotFoundCode = 13;

// One outgoing `document.file` stream.
struct FileStream {
  std::vector<std::uint8_t> buffer;
  std::string hash;
  sdk::Peer caller;
  filecrypt::ContainerReader reader;
  sdk::Clock::time_point last_progress;
  std::shared_ptr<app_base::SignalBus> bus;
  std::shared_ptr<const sdk::Clock> clock;
  std::uint64_t sent = 0;
  std::uint64_t total = 0;
  std::uint32_t sequence = 0;
};

// The next chunk frame, or none at the end (or after a read failure, which
// is logged): the final "upload.progress" goes out then.
std::optional<cbor::Value> next_chunk(FileStream& stream);

struct ServeContext {
  std::shared_ptr<const backend::files::BlobStore> store;
  std::shared_ptr<app_base::SignalBus> bus;
  PeerLookup lookup;
  std::shared_ptr<const sdk::Clock> clock;  // null: the steady clock
};

// The handler of `document.file`. A session without a peer gets 401
// "unknown peer".
void serve_file(const ServeContext& context, cbor::Value args, sdk::Reply reply);
// The handler of `document.fileMeta`, with the same refusal.
void serve_file_meta(const ServeContext& context, cbor::Value args, sdk::Reply reply);

// Registers both on the app-to-app server, replacing earlier handlers.
void register_file_peer_methods(sdk::Server& server, ServeContext context);

// Which of `hashes` the peer holds; none when it gave no usable answer
// within `wait` of the first event.
std::optional<std::set<std::string>> peer_holds(sdk::Rpc& client, const std::vector<std::string>& hashes,
                                                const sdk::Clock& clock, std::chrono::milliseconds wait = kHoldsWait);

// A hash argument: bytes as lower-case hex, or a text of 1 to 128 hex
// digits unchanged; none otherwise.
bool is_hash_text(const std::string& text);

}  // namespace ostrel_backend::transfer

// What this instance gives to peers that fetch its files: the peer methods
// `document.file` (one stored file as numbered chunks) and
// `document.fileMeta` (what is known of stored files), and `peer_holds`,
// the client that asks one peer which of some files it holds.
//
// A file goes only to the owner's own devices (a caller whose identity is
// the local one it talks to) and to a peer that may read a document through
// which the file came to this node (file_refs.h); to anyone else it is a
// file this node does not hold, in both methods.
// One peer holds at most a few streams open at once, and all peers together
// a few more: each holds a descriptor, and its buffer once it is pulled.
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
#include "backend/transfer/stream_slots.h"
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
// Open `document.file` streams: per calling identity, and in all.
inline constexpr std::size_t kFileStreamsPerPeer = 4;
inline constexpr std::size_t kFileStreamsInAll = 32;
inline constexpr std::chrono::milliseconds kUploadProgressEvery{250};
inline constexpr std::chrono::seconds kHoldsWait{2};
// `document.fileMeta` finds no well-formed hash: `peer_holds` reads exactly
// this code as a peer holding none of them.
inline constexpr std::int64_t kMetaNotFoundCode = 13;

// One outgoing `document.file` stream. It holds no buffer: each pull reads
// into the frame it hands out. At the end it gives back its slot.
struct FileStream {
  std::string hash;
  sdk::Peer caller;
  filecrypt::ContainerReader reader;
  sdk::Clock::time_point last_progress;
  std::shared_ptr<app_base::SignalBus> bus;
  std::shared_ptr<const sdk::Clock> clock;
  std::uint64_t sent = 0;
  std::uint64_t total = 0;
  std::uint32_t sequence = 0;
  std::optional<StreamSlots::Slot> slot = std::nullopt;
};

// The next chunk frame, or none at the end (or after a read failure, which
// is logged): the final "upload.progress" goes out then.
std::optional<cbor::Value> next_chunk(FileStream& stream);

// Whether the caller may read a document through which the file came to
// this node (its hash as the caller gave it).
using FileAccess = std::function<bool(const sdk::Peer& caller, const std::string& hash)>;

struct ServeContext {
  std::shared_ptr<const backend::files::BlobStore> store;
  std::shared_ptr<app_base::SignalBus> bus;
  PeerLookup lookup;
  std::shared_ptr<const sdk::Clock> clock;  // null: the steady clock
  FileAccess may_fetch = nullptr;           // null: the owner's own devices only
  // The caps on open streams; null: kFileStreamsPerPeer and
  // kFileStreamsInAll, made at registration.
  std::shared_ptr<StreamSlots> slots = nullptr;
  // Where the handlers' work runs (it reads the store and the file index);
  // null: on the thread that dispatches the request.
  std::function<void(std::function<void()>)> spawn = nullptr;
};

// Registers `document.file` and `document.fileMeta` on the app-to-app
// server, replacing earlier handlers. Both refuse a session without a peer
// with 401 "unknown peer"; `document.file` refuses a caller already holding
// its share of open streams, or any caller while all are taken, with 429
// "too many open streams".
void register_file_peer_methods(sdk::Server& server, ServeContext context);

// Which of `hashes` the peer holds; none when it gave no usable answer
// within `wait` of the first event.
std::optional<std::set<std::string>> peer_holds(sdk::Rpc& client, const std::vector<std::string>& hashes,
                                                const sdk::Clock& clock, std::chrono::milliseconds wait = kHoldsWait);

// A hash argument: bytes as lower-case hex, or a text of 1 to 128 hex
// digits unchanged; none otherwise.
bool is_hash_text(const std::string& text);

}  // namespace ostrel_backend::transfer

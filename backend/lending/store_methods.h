// The store protocol a lender serves to borrowers on the app-to-app server:
// `store.info`, `store.list`, `store.put.begin`, `store.put.chunk`,
// `store.put.end`, `store.get`, `store.delete`, registered in that order.
//
// The borrower is always the caller's identity (its ruid); the grant that
// admits it is the one of the lender identity it addresses (its luid). The
// five task methods check the grant first (401, 403); chunk and end only
// check that the upload is the caller's, so an upload already begun can end
// after its grant was withdrawn.
//
// `store.get` streams the stored bytes as sig frames of at most 524,288
// bytes, without any header, then fin. A borrower holds at most a few of
// these streams open at once, and all borrowers together a few more (each
// holds a descriptor and, once pulled, a buffer): past that it is refused
// with 429 "too many open streams".
#pragma once

#include <cstddef>
#include <memory>
#include <optional>

#include "backend/lending/lending.h"
#include "backend/transfer/stream_slots.h"
#include "common/cbor.h"
#include "sdk/rpc_server.h"

namespace ostrel_backend::lending {

inline constexpr std::size_t kStoreChunk = 524288;
// Open `store.get` streams: per borrower, and in all.
inline constexpr std::size_t kGetStreamsPerBorrower = 2;
inline constexpr std::size_t kGetStreamsInAll = 8;

// The decoded arguments of the store methods; none where the method answers
// 400 ("expected [hash, size]", "expected [id, bytes]", "expected [id]",
// "expected [hash]"). Elements past those read are ignored.
struct BeginArgs {
  cb::Bytes hash;
  std::uint64_t size = 0;
};
std::optional<BeginArgs> begin_args(const cb::Value& args);
struct ChunkArgs {
  std::uint64_t id = 0;
  const cb::Bytes* bytes = nullptr;  // into the arguments
};
std::optional<ChunkArgs> chunk_args(const cb::Value& args);
std::optional<std::uint64_t> id_arg(const cb::Value& args);
std::optional<cb::Bytes> hash_arg(const cb::Value& args);

// Registers the seven methods on `server`, replacing earlier handlers.
void register_lender(sdk::Server& server, PeerLookup lookup, std::shared_ptr<Lending> lending);

}  // namespace ostrel_backend::lending

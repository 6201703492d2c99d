/*
 * Answers the `store.*` calls by which a borrower keeps files in its own directory on this device.
 * `register_lender` wires them up: five go through `register_granted`, which checks the caller's
 * grant in a task before running the method's body, while chunks and ends run in the handler with
 * the caller's `ruid`. An upload is a begin that hands out an id, then chunks and an end that name
 * it. A download takes a stream slot and is read on its own thread. The argument parsers at the
 * bottom turn a wrong shape into nothing, which the methods answer with 400.
 */
#include "backend/lending/store_methods.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "app-base/tasks.h"
#include "common/hex.h"
#include "common/log.h"

namespace ostrel_backend::lending {

namespace fs = std::filesystem;

namespace {

const cb::Array* array_of(const cb::Value& args) { return args.if_array(); }

void refuse(sdk::Reply& reply, const LendError& error) { reply.error_msg(error.code, error.message); }

// One stored file streamed to a borrower: read in pieces of kStoreChunk
// into one buffer, made at the first pull; the file, the buffer and the
// slot go when the stream ends or is given up.
struct GetStream {
  // Takes over the descriptor: from here on only `next` or the destructor closes it.
  GetStream(int descriptor, transfer::StreamSlots::Slot taken) : fd(descriptor), slot(std::move(taken)) {}
  // Covers a stream dropped before its end; after `next` has finished, `fd` is -1 and there is
  // nothing left to close.
  ~GetStream() {
    if (fd >= 0) ::close(fd);
  }
  // A copy would close the same descriptor twice, so the stream is shared through a `shared_ptr`
  // instead.
  GetStream(const GetStream&) = delete;
  GetStream& operator=(const GetStream&) = delete;

  // Gives the next piece, or nothing at the end and on every later call. A file of two and a half
  // chunks normally comes as two full pieces and a half one; the read after that returns 0 and
  // ends the stream.
  std::optional<cb::Value> next() {
    if (fd < 0) return std::nullopt;
    if (buffer.empty()) buffer.resize(kStoreChunk);
    for (;;) {
      const ssize_t n = ::read(fd, buffer.data(), buffer.size());
      // A signal cut the read short before any byte came; taking it for a failure would truncate
      // the download.
      if (n < 0 && errno == EINTR) continue;
      // Only the `n` bytes just read are copied, as the rest of the buffer may still hold the
      // previous piece.
      if (n > 0) return cb::Value(cb::Bytes(buffer.begin(), buffer.begin() + n));
      // The stream's end is its fin; a read failure ends it early, and the
      // borrower's hash check refuses what came.
      if (n < 0) common::logf("[lending] store.get: read failed: {}", std::system_category().message(errno));
      ::close(fd);
      // Keeps the destructor from closing this number again, which by then may belong to another
      // open file.
      fd = -1;
      buffer = {};
      slot.release();
      return std::nullopt;
    }
  }

  int fd;
  std::vector<std::uint8_t> buffer;
  transfer::StreamSlots::Slot slot;
};

// The callback shares ownership, so the open file and its slot last as long as something holds the
// callback.
void store_get_stream(std::shared_ptr<GetStream> stream, sdk::Reply reply) {
  reply.stream_bulk([stream] { return stream->next(); });
}

// What the task methods reach: the store and the caps on `store.get`.
struct Served {
  std::shared_ptr<Lending> lending;
  std::shared_ptr<transfer::StreamSlots> gets;
};

// The five methods that start with the grant check, as tasks.
using GrantedBody = void (*)(const Served&, const Grant&, const cb::Value&, sdk::Reply&);

// The grant is checked on each call, not at registration, and `body` runs only with a grant in
// hand. The task owns `args` and `reply`, so neither depends on the handler's frame.
void register_granted(sdk::Server& server, const char* name, const PeerLookup& lookup, const Served& served,
                      GrantedBody body) {
  server.register_method(name, [lookup, served, body](cb::Value args, sdk::Reply reply) {
    app_base::spawn_task([lookup, served, body, args = std::move(args), reply = std::move(reply)]() mutable {
      auto grant = check_grant(lookup, served.lending->states(), reply.session());
      if (!grant) return refuse(reply, grant.error());
      body(served, *grant, args, reply);
    });
  });
}

void store_info(const Served& served, const Grant& grant, const cb::Value&, sdk::Reply& reply) {
  reply.send(
      map_from_entries({{"quota", cb::Value(grant.quota)}, {"used", cb::Value(served.lending->used(grant.borrower))}}));
}

void store_list(const Served& served, const Grant& grant, const cb::Value&, sdk::Reply& reply) {
  cb::Array items;
  for (const StoredItem& item : list_stored(served.lending->root(), grant.borrower)) {
    // An item that yields no map is left out; with no items the answer is an empty array.
    if (auto entry = stored_item_map(item)) items.push_back(std::move(*entry));
  }
  reply.send(cb::Value(std::move(items)));
}

void store_put_begin(const Served& served, const Grant& grant, const cb::Value& args, sdk::Reply& reply) {
  auto parsed = begin_args(args);
  if (!parsed) return reply.error_msg(400, "expected [hash, size]");
  auto begun = served.lending->begin(grant.borrower, parsed->hash, parsed->size, grant.quota);
  if (!begun) return refuse(reply, begun.error());
  // A file already kept gets no id, so the borrower has no upload to continue.
  if (begun->exists) return reply.send(map_from_entries({{"exists", cb::Value(true)}}));
  reply.send(map_from_entries({{"id", cb::Value(begun->id)}}));
}

void store_get(const Served& served, const Grant& grant, const cb::Value& args, sdk::Reply& reply) {
  auto hash = hash_arg(args);
  if (!hash) return reply.error_msg(400, "expected [hash]");
  // Taken before the file is opened, so a borrower over its cap costs no descriptor.
  std::optional<transfer::StreamSlots::Slot> slot = served.gets->take(common::hex_encode(grant.borrower));
  if (!slot) return reply.error_msg(transfer::kTooManyStreamsCode, transfer::kTooManyStreamsText);
  // `hash_arg` lets through 32 bytes only, so the file name is always 64 hex digits and can't hold
  // a path separator.
  const fs::path path = served.lending->dir(grant.borrower) / common::hex_encode(*hash);
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return reply.error_msg(404, "not stored here");
  auto stream = std::make_shared<GetStream>(fd, std::move(*slot));
  // Starting the thread can throw. The reply is shared, and moved from only inside the thread, so
  // the handler below still has it to answer 500.
  auto held = std::make_shared<sdk::Reply>(std::move(reply));
  try {
    std::thread([stream, held] { store_get_stream(stream, std::move(*held)); }).detach();
  } catch (const std::system_error&) {
    held->error_msg(500, "read failed");
  }
}

void store_delete(const Served& served, const Grant& grant, const cb::Value& args, sdk::Reply& reply) {
  auto hash = hash_arg(args);
  if (!hash) return reply.error_msg(400, "expected [hash]");
  std::error_code ignored;
  // Removing a file that isn't there is no error, so deleting the same hash twice answers true
  // both times.
  fs::remove(served.lending->dir(grant.borrower) / common::hex_encode(*hash), ignored);
  reply.send(cb::Value(true));
}

}  // namespace

// Elements past the second are ignored. A 32-byte hash with size 1000 passes; a 31-byte hash gives
// nothing.
std::optional<BeginArgs> begin_args(const cb::Value& args) {
  const cb::Array* list = array_of(args);
  if (list == nullptr || list->size() < 2) return std::nullopt;
  const cb::Bytes* hash = (*list)[0].if_bytes();
  std::optional<std::uint64_t> size = (*list)[1].if_u64();
  if (hash == nullptr || hash->size() != 32 || !size) return std::nullopt;
  return BeginArgs{*hash, *size};
}

// The result points at the bytes inside `args` rather than copying them, so `args` must outlive
// it.
std::optional<ChunkArgs> chunk_args(const cb::Value& args) {
  const cb::Array* list = array_of(args);
  if (list == nullptr || list->size() < 2) return std::nullopt;
  std::optional<std::uint64_t> id = (*list)[0].if_u64();
  const cb::Bytes* bytes = (*list)[1].if_bytes();
  if (!id || bytes == nullptr) return std::nullopt;
  return ChunkArgs{*id, bytes};
}

std::optional<std::uint64_t> id_arg(const cb::Value& args) {
  const cb::Array* list = array_of(args);
  if (list == nullptr || list->empty()) return std::nullopt;
  return (*list)[0].if_u64();
}

std::optional<cb::Bytes> hash_arg(const cb::Value& args) {
  const cb::Array* list = array_of(args);
  if (list == nullptr || list->empty()) return std::nullopt;
  const cb::Bytes* hash = (*list)[0].if_bytes();
  if (hash == nullptr || hash->size() != 32) return std::nullopt;
  return *hash;
}

void register_lender(sdk::Server& server, PeerLookup lookup, std::shared_ptr<Lending> lending) {
  // Each registered method copies `served`, but the copies share one `StreamSlots`, so the caps
  // count across all calls.
  const Served served{lending, transfer::StreamSlots::create(kGetStreamsPerBorrower, kGetStreamsInAll)};
  register_granted(server, "store.info", lookup, served, store_info);
  register_granted(server, "store.list", lookup, served, store_list);
  register_granted(server, "store.put.begin", lookup, served, store_put_begin);
  // Chunks and ends run where the request is dispatched: no grant, only
  // the upload's owner.
  server.register_method("store.put.chunk", [lookup, lending](cb::Value args, sdk::Reply reply) {
    // An empty `lookup` can't be called, so it counts as an unknown peer. A chunk carries no
    // offset, only an id and bytes, and borrowers send several ahead of their answers; moving this
    // into tasks could change the order in which they are written.
    std::optional<sdk::Peer> caller = lookup ? lookup(reply.session()) : std::nullopt;
    if (!caller) return reply.error_msg(401, "unknown peer");
    auto parsed = chunk_args(args);
    if (!parsed) return reply.error_msg(400, "expected [id, bytes]");
    auto written = lending->chunk(caller->ruid, parsed->id, *parsed->bytes);
    if (!written) return refuse(reply, written.error());
    reply.send(cb::Value(true));
  });
  server.register_method("store.put.end", [lookup, lending](cb::Value args, sdk::Reply reply) {
    std::optional<sdk::Peer> caller = lookup ? lookup(reply.session()) : std::nullopt;
    if (!caller) return reply.error_msg(401, "unknown peer");
    auto id = id_arg(args);
    if (!id) return reply.error_msg(400, "expected [id]");
    auto ended = lending->end(caller->ruid, *id);
    if (!ended) return refuse(reply, ended.error());
    reply.send(cb::Value(true));
  });
  register_granted(server, "store.get", lookup, served, store_get);
  register_granted(server, "store.delete", lookup, served, store_delete);
}

}  // namespace ostrel_backend::lending

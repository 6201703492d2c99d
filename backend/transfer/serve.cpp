/*
 * Streams stored files to peers as numbered frames, answers what is known of listed hashes, and as
 * a client asks another peer that same question. Both handlers turn the session into a peer, check
 * the hash and ask may_have_file before they touch the store; the file handler also takes a stream
 * slot first. From then on one shared FileStream carries the reader, the counters and the slot,
 * and next_chunk advances it pull by pull until it returns none. Registration wraps each handler
 * so that it runs on the context's spawner when there is one.
 */
#include "backend/transfer/serve.h"

#include <algorithm>
#include <cerrno>
#include <utility>

#include "common/hex.h"
#include "common/log.h"

namespace ostrel_backend::transfer {

namespace {

// Counts hex digits, so it admits 64 bytes; a 65-byte hash encodes to 130 digits and is turned
// down.
constexpr std::size_t kMaxHashText = 128;

bool is_hex_digit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

std::string default_name(const std::string& hash) { return hash.substr(0, 8); }

// The done flag comes from the caller and is not worked out from sent and total: after a failed
// read it is true while sent can still be below total.
void emit_progress(const FileStream& s, bool done) {
  s.bus->emit("upload.progress", cbor::Array{cbor::Value(cbor::Map{{"hash", cbor::Value(s.hash)},
                                                                   {"luid", cbor::Value(s.caller.luid)},
                                                                   {"ruid", cbor::Value(s.caller.ruid)},
                                                                   {"rhid", cbor::Value(s.caller.rhid)},
                                                                   {"rsid", cbor::Value(s.caller.rsid)},
                                                                   {"sent", cbor::Value(s.sent)},
                                                                   {"total", cbor::Value(s.total)},
                                                                   {"done", cbor::Value(done)}})});
}

// The caller, or the 401 answer.
std::optional<sdk::Peer> caller_or_refuse(const ServeContext& context, sdk::Reply& reply) {
  std::optional<sdk::Peer> caller = context.lookup ? context.lookup(reply.session()) : std::nullopt;
  if (!caller) reply.error_msg(401, "unknown peer");
  return caller;
}

}  // namespace

bool is_hash_text(const std::string& text) {
  if (text.empty() || text.size() > kMaxHashText) return false;
  for (char c : text) {
    if (!is_hex_digit(c)) return false;
  }
  return true;
}

namespace {

// What the next read gives: the rest of the container chunk at the reader's
// position, at most the buffer's size, none at the end.
std::size_t next_read_size(const filecrypt::ContainerReader& reader) {
  // Reads end on container chunk boundaries: with a chunk size of 65536 and the position at
  // 100000, 100000 % 65536 is 34464, so at most 31072 bytes are asked for.
  const std::uint64_t position = reader.position();
  if (position >= reader.plaintext_len()) return 0;
  const std::uint64_t chunk = reader.chunk_size();
  // A chunk size of 0 would make the remainder a division by zero, so the buffer size stands in
  // for it.
  const std::uint64_t left_in_chunk = chunk == 0 ? kServeBufferSize : chunk - position % chunk;
  return static_cast<std::size_t>(std::min<std::uint64_t>({left_in_chunk, reader.plaintext_len() - position,
                                                           kServeBufferSize}));
}

}  // namespace

std::optional<cbor::Value> next_chunk(FileStream& s) {
  // The file's bytes are read straight into the frame, behind its number:
  // a frame sized to the read, with no buffer to copy from.
  cbor::Bytes frame(4 + next_read_size(s.reader));
  // Stays 0 both at the end and after a failed read, so one branch below closes the stream for
  // either.
  std::size_t n = 0;
  auto got = frame.size() > 4 ? s.reader.read(std::span<std::uint8_t>(frame).subspan(4))
                              : std::expected<std::size_t, filecrypt::Error>(0);
  if (!got) {
    common::logf("[transfer] serve {}: read failed: {}", s.hash.substr(0, 8), got.error().message());
  } else {
    n = *got;
  }
  if (n == 0) {
    emit_progress(s, true);
    // Ended: its slot goes back now, not when the stream is dropped.
    if (s.slot) s.slot->release();
    return std::nullopt;
  }
  // A read may give less than was asked; without the cut the frame would end in zero bytes that
  // the receiver takes for file content.
  frame.resize(4 + n);
  // Most significant byte first: sequence 258 is written as 0, 0, 1, 2.
  frame[0] = static_cast<std::uint8_t>(s.sequence >> 24);
  frame[1] = static_cast<std::uint8_t>(s.sequence >> 16);
  frame[2] = static_cast<std::uint8_t>(s.sequence >> 8);
  frame[3] = static_cast<std::uint8_t>(s.sequence);
  ++s.sequence;
  s.sent += n;
  const sdk::Clock::time_point now = s.clock->now();
  // last_progress starts at the opening of the stream, so a file sent within 250 ms has only the
  // first and the final report.
  if (now >= s.last_progress && now - s.last_progress >= kUploadProgressEvery) {
    s.last_progress = now;
    emit_progress(s, false);
  }
  return cbor::Value(std::move(frame));
}

namespace {

// Whether `caller` gets the file: the owner's other devices (the caller is
// the local identity itself) always, anyone else when `may_fetch` says so.
bool may_have_file(const ServeContext& context, const sdk::Peer& caller, const std::string& hash) {
  // Two empty identities would compare equal, so an empty ruid never counts as the owner.
  if (!caller.ruid.empty() && caller.ruid == caller.luid) return true;
  return context.may_fetch && context.may_fetch(caller, hash);
}

// The order matters: access is settled before a slot is taken, so a refused caller uses none, and
// the slot is held before the store is read.
void serve_file(const ServeContext& context, cbor::Value args, sdk::Reply reply) {
  std::optional<sdk::Peer> caller = caller_or_refuse(context, reply);
  if (!caller) return;
  const cbor::Array* list = args.if_array();
  if (list == nullptr) return reply.error_msg(400, "args must be array");
  std::string hash;
  if (!list->empty() && (*list)[0].is_bytes()) {
    hash = common::hex_encode((*list)[0].as_bytes());
    if (hash.empty() || hash.size() > kMaxHashText) return reply.error_msg(400, "invalid hash");
  } else if (!list->empty() && (*list)[0].is_text() && is_hash_text((*list)[0].as_text())) {
    hash = (*list)[0].as_text();
  } else {
    return reply.error_msg(400, "expected [hash: bytes|hex]");
  }

  // A file the caller may not have is one this node does not hold.
  if (!may_have_file(context, *caller, hash)) return reply.error_msg(404, "file not found");
  // Keyed by identity and not by session, so several connections of one ruid share the same
  // allowance.
  std::optional<StreamSlots::Slot> slot = context.slots->take(common::hex_encode(caller->ruid));
  if (!slot) return reply.error_msg(kTooManyStreamsCode, kTooManyStreamsText);

  const backend::files::BlobStore& store = *context.store;
  std::optional<backend::files::BlobInfo> info = store.info(hash);
  if (!info) return reply.error_msg(404, "file not found");
  std::string name = default_name(hash);
  std::string type(backend::files::kDefaultType);
  if (auto meta = store.read_meta(hash)) {
    name = meta->name;
    type = meta->type;
  }
  // Goes out before the open, so a failed open is reported only after the description. The size is
  // the blob's plaintext length, not the sidecar's figure.
  reply.emit(cbor::Value(cbor::Map{{"hash", cbor::Value(hash)},
                                   {"name", cbor::Value(name)},
                                   {"type", cbor::Value(type)},
                                   {"size", cbor::Value(info->plaintext_len)}}));
  auto reader = store.open(hash);
  if (!reader) return reply.error_msg(500, "open failed");

  std::shared_ptr<const sdk::Clock> clock = context.clock ? context.clock : sdk::system_clock();
  // Filled in FileStream's member order: the zeros are sent and sequence, with total between them.
  // The caller, reader and slot move in, so nothing below may use the locals.
  auto stream = std::make_shared<FileStream>(FileStream{hash, std::move(*caller), std::move(*reader), clock->now(),
                                                        context.bus, clock, 0, info->plaintext_len, 0, std::move(slot)});
  emit_progress(*stream, false);
  reply.stream_bulk([stream]() { return next_chunk(*stream); });
}

void serve_file_meta(const ServeContext& context, cbor::Value args, sdk::Reply reply) {
  std::optional<sdk::Peer> caller = caller_or_refuse(context, reply);
  if (!caller) return;
  const cbor::Array* outer = args.if_array();
  if (outer == nullptr) return reply.error_msg(400, "args must be array");
  const cbor::Array* list = outer;
  // Takes both [hash, ...] and [[hash, ...]]; peer_holds sends the nested form.
  if (!outer->empty() && (*outer)[0].is_array()) list = &(*outer)[0].as_array();

  const backend::files::BlobStore& store = *context.store;
  cbor::Array entries;
  for (const cbor::Value& element : *list) {
    std::string hash;
    if (element.is_bytes()) {
      hash = common::hex_encode(element.as_bytes());
    } else if (element.is_text()) {
      hash = element.as_text();
    } else {
      continue;
    }
    // Malformed elements are left out, so the answer can be shorter than the request and must be
    // matched by hash, not by position.
    if (!is_hash_text(hash)) continue;
    // Described as not held when the caller may not have it: the answer
    // tells nothing of what this node holds.
    const bool allowed = may_have_file(context, *caller, hash);
    const bool available = allowed && store.has(hash);
    std::string name = default_name(hash);
    std::string type(backend::files::kDefaultType);
    std::uint64_t size = 0;
    // The sidecar is preferred because it has the name and type; without it the blob's info still
    // gives the size. Availability is asked separately, so a file can be described and yet
    // reported as not available.
    if (auto meta = allowed ? store.read_meta(hash) : std::nullopt) {
      name = meta->name;
      type = meta->type;
      size = meta->size;
    } else if (auto info = allowed ? store.info(hash) : std::nullopt) {
      size = info->plaintext_len;
    }
    entries.emplace_back(cbor::Map{{"hash", cbor::Value(hash)},
                                   {"name", cbor::Value(name)},
                                   {"type", cbor::Value(type)},
                                   {"size", cbor::Value(size)},
                                   {"contentAvailable", cbor::Value(available)}});
  }
  // Hashes the caller may not have still produce entries, so this code means only that no element
  // was well formed.
  if (entries.empty()) return reply.error_msg(kMetaNotFoundCode, "File meta not found");
  reply.emit(cbor::Value(std::move(entries)));
  reply.close();
}

using Handler = void (*)(const ServeContext&, cbor::Value, sdk::Reply);

// A method whose body runs where the context says: the reply goes along in
// a box, since the spawner takes a copyable task.
sdk::MethodHandler method(std::shared_ptr<const ServeContext> context, Handler body) {
  return [context, body](cbor::Value args, sdk::Reply reply) {
    if (!context->spawn) return body(*context, std::move(args), std::move(reply));
    auto boxed = std::make_shared<sdk::Reply>(std::move(reply));
    auto held = std::make_shared<cbor::Value>(std::move(args));
    // The contents are moved out of the boxes, so the task can be run only once however often it
    // is copied.
    context->spawn([context, body, boxed, held] { body(*context, std::move(*held), std::move(*boxed)); });
  };
}

}  // namespace

void register_file_peer_methods(sdk::Server& server, ServeContext context) {
  // Made before the context becomes const and is shared, so that all requests count against one
  // set of slots.
  if (!context.slots) context.slots = StreamSlots::create(kFileStreamsPerPeer, kFileStreamsInAll);
  auto shared = std::make_shared<const ServeContext>(std::move(context));
  server.register_method("document.file", method(shared, serve_file));
  server.register_method("document.fileMeta", method(shared, serve_file_meta));
}

// None and an empty set differ: none says that the peer's answer is unknown, an empty set that it
// answered and holds nothing asked for. Only the first event is looked at.
std::optional<std::set<std::string>> peer_holds(sdk::Rpc& client, const std::vector<std::string>& hashes,
                                                const sdk::Clock& clock, std::chrono::milliseconds wait) {
  cbor::Array list;
  for (const std::string& hash : hashes) list.emplace_back(hash);
  auto subscription = client.subscribe("document.fileMeta", cbor::Value(cbor::Array{cbor::Value(std::move(list))}));
  if (!subscription) return std::nullopt;
  sdk::Subscription::Event event = subscription->next_until(clock, clock.now() + wait);
  if (event.kind == sdk::Subscription::Event::Kind::Failed) {
    // Local failures and other remote codes must not pass for a peer without the files.
    if (event.error && event.error->kind() == sdk::RpcError::Kind::Remote && event.error->code() == kMetaNotFoundCode) {
      return std::set<std::string>{};
    }
    return std::nullopt;
  }
  if (event.kind != sdk::Subscription::Event::Kind::Item) return std::nullopt;
  const cbor::Array* items = event.data.if_array();
  if (items == nullptr) return std::nullopt;
  std::set<std::string> held;
  for (const cbor::Value& item : *items) {
    // A malformed item is skipped and does not spoil the rest of the answer.
    if (!item.is_map()) continue;
    const cbor::Value* available = item.find("contentAvailable");
    const cbor::Value* hash = item.find("hash");
    if (available == nullptr || !available->is_bool() || !available->as_bool()) continue;
    if (hash == nullptr || !hash->is_text()) continue;
    held.insert(hash->as_text());
  }
  return held;
}

}  // namespace ostrel_backend::transfer

/*
 * Downloads queued files by hash from online peers, one at a time on a background thread. The
 * worker loop pops a hash and tries the peers in turn until one delivers the file or the download
 * is cancelled. One attempt subscribes to the peer, reads a metadata frame, then puts numbered
 * chunks in order and writes them to an ingest that is finished under the hash. TransferState
 * carries the queue, the entries, the cancel flag and the event bus between the steps. Size and
 * disk limits are checked before the ingest begins and again before each chunk is written.
 */
#include "backend/transfer/worker.h"

#include <pthread.h>
#include <sys/statvfs.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "app-base/tasks.h"
#include "backend/transfer/serve.h"
#include "common/log.h"
#include "common/text.h"

namespace ostrel_backend::transfer {

namespace {

using Event = sdk::Subscription::Event;

// The result of one attempt. NotHeld is kept apart from Failed because download_hash picks the
// final status from that difference; error has text only for Failed.
struct Outcome {
  enum class Kind { Done, NotHeld, Failed, Cancelled };
  Kind kind;
  std::string error;
};

Outcome failed(std::string text) { return {Outcome::Kind::Failed, std::move(text)}; }
Outcome failed(std::string_view context, const std::string& detail) {
  return failed(fmt::format("{}: {}", context, detail));
}

// The first 64 characters (code points) of a text.
std::string first_chars(const std::string& text, std::size_t count) {
  std::size_t i = 0;
  // Counts UTF-8 lead bytes and carries along the continuation bytes (10xxxxxx) behind each, so
  // the cut doesn't split a character: a count of 1 on "éa" keeps both bytes of "é".
  for (std::size_t seen = 0; i < text.size() && seen < count; ++seen) {
    ++i;
    while (i < text.size() && (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) ++i;
  }
  return text.substr(0, i);
}

// Builds a short text for error messages. The value comes from the peer, so bytes and arrays are
// only summarised and text is cut and quoted.
std::string describe(const cbor::Value& value) {
  if (value.is_integer()) return fmt::format("integer {}", cbor::diagnostic(value));
  if (value.is_bytes()) return "bytes";
  if (value.is_text()) return fmt::format("text {}", common::debug_quote(first_chars(value.as_text(), 64)));
  if (value.is_array()) return fmt::format("array[{}]", value.as_array().size());
  return cbor::diagnostic(value);
}

// A key that is missing and a value that is not text are treated alike: both give the fallback.
std::string text_or(const cbor::Value& meta, std::string_view key, std::string fallback) {
  const cbor::Value* v = meta.find(key);
  return v != nullptr && v->is_text() ? v->as_text() : std::move(fallback);
}

cbor::Value signal_map(std::initializer_list<cbor::Entry> entries) { return cbor::Value(cbor::Map(entries)); }

// Counts the blocks open to unprivileged users, in fragment units: 1000 blocks of 4096 bytes give
// 4096000. The cast keeps the product in 64 bits. When statvfs fails the answer is empty, which
// StreamBound takes as no objection.
std::optional<std::uint64_t> free_bytes(const std::filesystem::path& path) {
  struct statvfs fs {};
  if (::statvfs(path.c_str(), &fs) != 0) return std::nullopt;
  return static_cast<std::uint64_t>(fs.f_bavail) * fs.f_frsize;
}

// How large the stream of one attempt may grow, and the look at the disk.
class StreamBound {
 public:
  // Keeps a reference to bounds, which must outlive this object.
  StreamBound(const DownloadBounds& bounds, const TransferState& state, const std::string& hash, const sdk::Peer& peer,
              std::optional<std::uint64_t> announced)
      : bounds_(bounds), root_(state.store().root()), announced_(announced), next_look_(bounds.look_every) {
    const std::optional<std::uint64_t> named = bounds.named_size ? bounds.named_size(hash) : std::nullopt;
    named_ = named.has_value();
    const std::uint64_t cap = bounds.limit ? bounds.limit(peer) : kDefaultDownloadLimit;
    // The lower value wins: a named size of 500 under a cap of 300 gives a limit of 300. An
    // announced size of 200 then lowers the bound to 200, while one of 400 leaves it at 300 and is
    // turned down by refusal().
    limit_ = named ? std::min(*named, cap) : cap;
    bound_ = announced && *announced <= limit_ ? *announced : limit_;
  }

  // Before the ingest starts: an announced size past the limit, or too
  // little room for what is expected.
  std::optional<std::string> refusal() const {
    if (announced_ && *announced_ > limit_) return fmt::format("announced size {} over the limit {}", *announced_, limit_);
    // With no announced size, a named one makes the whole limit the expected size. With neither, 0
    // is expected and only the reserve has to be free.
    return short_of_room(announced_.value_or(named_ ? limit_ : 0));
  }

  // Before `more` bytes are written after `written`.
  std::optional<std::string> check(std::uint64_t written, std::size_t more) {
    // The subtraction can't wrap, because written holds only bytes that passed this check before.
    // With a bound of 100 and 90 written, 10 more pass and 11 are refused.
    if (more > bound_ - written) {
      return announced_ ? fmt::format("stream longer than its declared size {}", bound_)
                        : fmt::format("stream longer than the limit {}", bound_);
    }
    // The disk is looked at once per look_every bytes rather than for each chunk, and the next
    // mark counts from the position reached here.
    if (written + more < next_look_) return std::nullopt;
    next_look_ = written + more + bounds_.look_every;
    return short_of_room(0);
  }

 private:
  std::optional<std::string> short_of_room(std::uint64_t expected) const {
    const std::optional<std::uint64_t> free = bounds_.free_space ? bounds_.free_space() : free_bytes(root_);
    // The reserve is compared first so that the unsigned subtraction can't wrap. With 25 free and
    // a reserve of 10, an expected 15 fits and 16 does not.
    if (!free || (*free >= bounds_.reserve && *free - bounds_.reserve >= expected)) return std::nullopt;
    return fmt::format("not enough free space ({} bytes free)", *free);
  }

  const DownloadBounds& bounds_;
  std::filesystem::path root_;
  std::optional<std::uint64_t> announced_;
  bool named_ = false;
  std::uint64_t limit_ = 0;
  std::uint64_t bound_ = 0;
  std::uint64_t next_look_;
};

// One attempt at one peer.
Outcome attempt(TransferState& state, const std::string& hash, const OnlinePeer& peer, const WorkerTimes& times,
                const DownloadBounds& bounds) {
  const sdk::Clock& clock = times.clock ? *times.clock : *sdk::system_clock();
  // Cancellation is tested here and after each wait, before the event is examined, so a wait cut
  // short by a cancel is not reported as a peer failure.
  if (state.cancelled(hash)) return {Outcome::Kind::Cancelled, {}};
  if (!is_hash_text(hash)) return failed("bad hash hex", "invalid hex");
  state.update_entry(hash, [](TransferEntry& e) { e.status = TransferStatus::Active; });

  auto subscribed = peer.client->subscribe("document.file", cbor::Value(cbor::Array{cbor::Value(hash)}));
  if (!subscribed) return failed("subscribe", subscribed.error().message());
  sdk::Subscription subscription = std::move(*subscribed);
  // Lets a cancel from outside wake the waits below; download_hash removes it again after the
  // attempt.
  state.set_interrupt(subscription.interrupter());

  Event first = subscription.next_until(clock, clock.now() + times.first_item);
  if (state.cancelled(hash)) return {Outcome::Kind::Cancelled, {}};
  switch (first.kind) {
    case Event::Kind::TimedOut:
      return failed("meta", sdk::RpcError::timeout(times.first_item).message());
    case Event::Kind::End:
      return failed("no meta frame");
    case Event::Kind::Failed:
      // A remote 404 means the peer answered but lacks the file, so it does not count as a
      // failure.
      if (first.error->kind() == sdk::RpcError::Kind::Remote && first.error->code() == 404) {
        return {Outcome::Kind::NotHeld, {}};
      }
      return failed("meta", first.error->message());
    case Event::Kind::Item:
      break;
  }
  if (!first.data.is_map()) return failed(fmt::format("invalid meta (first frame was {})", describe(first.data)));
  const std::string name = text_or(first.data, "name", "");
  std::string type = text_or(first.data, "type", "");
  if (type.empty()) type = std::string(backend::files::kDefaultType);
  std::optional<std::uint64_t> announced;
  // No size and a size of 0 are different things here: an announced 0 allows no bytes at all,
  // while a missing or unusable size leaves the limit in force. Both are shown as 0 in the entry
  // and the events.
  if (const cbor::Value* size = first.data.find("size"); size != nullptr) announced = size->if_u64();
  const std::uint64_t declared = announced.value_or(0);

  // The total and the start event go out before the size and room checks, so an attempt refused
  // below has already announced its start, and each further peer that sends metadata announces
  // another.
  state.update_entry(hash, [&](TransferEntry& e) { e.total_bytes = static_cast<std::int64_t>(declared); });
  state.bus().emit("download.start", cbor::Array{signal_map({{"hash", cbor::Value(hash)},
                                                             {"status", cbor::Value("active")},
                                                             {"progress", cbor::Value(0.0)},
                                                             {"filename", cbor::Value(name)},
                                                             {"size", cbor::Value(declared)}})});

  StreamBound bound(bounds, state, hash, peer.peer, announced);
  if (auto refused = bound.refusal()) return failed(std::move(*refused));
  auto begun = state.store().begin();
  if (!begun) return failed("begin ingest", begun.error());
  backend::files::Ingest ingest = std::move(*begun);

  // These counters belong to a single attempt: the next peer starts again at chunk 0 with a new
  // ingest.
  std::uint32_t next_sequence = 0;
  std::map<std::uint32_t, cbor::Bytes> pending;
  std::size_t pending_bytes = 0;
  std::uint64_t received = 0;
  sdk::Clock::time_point last_report = clock.now();
  for (;;) {
    Event event = subscription.next_until(clock, clock.now() + times.next_item);
    if (state.cancelled(hash)) return {Outcome::Kind::Cancelled, {}};
    if (event.kind == Event::Kind::TimedOut) return failed("stream", sdk::RpcError::timeout(times.next_item).message());
    if (event.kind == Event::Kind::Failed) return failed("stream", event.error->message());
    if (event.kind == Event::Kind::End) break;
    if (!event.data.is_bytes()) return failed("chunk frame was not bytes");
    cbor::Bytes& frame = event.data.as_bytes();
    // A frame of exactly four bytes is accepted as an empty chunk: it moves the sequence on and
    // writes nothing.
    if (frame.size() < 4) return failed("chunk frame too short");
    // The number is big-endian: bytes 0, 0, 1, 2 give 258.
    const std::uint32_t sequence = (std::uint32_t{frame[0]} << 24) | (std::uint32_t{frame[1]} << 16) |
                                   (std::uint32_t{frame[2]} << 8) | std::uint32_t{frame[3]};
    // A chunk stays in its frame, behind the number: a frame is large, and
    // dropping four bytes from its front would move all of it.
    if (auto old = pending.find(sequence); old != pending.end()) pending_bytes -= old->second.size() - 4;
    // Only payload is counted. When a waiting 104-byte frame is replaced by a 54-byte one with the
    // same number, 100 is taken off above and 50 added here.
    pending_bytes += frame.size() - 4;
    pending.insert_or_assign(sequence, std::move(frame));
    // Writes every chunk that is now next in line. If 1 and 2 are waiting and 0 arrives, one pass
    // writes 0, 1 and 2 and next_sequence becomes 3. A number that was already written is not
    // picked up again; it stays in pending and fails the attempt at the end of the stream.
    for (auto it = pending.find(next_sequence); it != pending.end(); it = pending.find(next_sequence)) {
      // The frame is moved out before the erase because the chunk span points into its bytes.
      const cbor::Bytes held = std::move(it->second);
      pending.erase(it);
      const std::span<const std::uint8_t> chunk = std::span(held).subspan(4);
      pending_bytes -= chunk.size();
      if (auto refused = bound.check(received, chunk.size())) return failed(std::move(*refused));
      if (auto written = ingest.write_all(chunk); !written) return failed("write", written.error());
      received += chunk.size();
      ++next_sequence;
    }
    // What a peer may make this host hold or write is bounded.
    if (pending.size() > kMaxPendingChunks || pending_bytes > kMaxPendingBytes) {
      return failed(fmt::format("more than {} chunks or {} bytes out of order", kMaxPendingChunks, kMaxPendingBytes));
    }
    const sdk::Clock::time_point now = clock.now();
    // The first test skips reports while the clock stands before the last one, as after it was set
    // back.
    if (now >= last_report && now - last_report >= times.progress_every) {
      // Without a declared size progress stays at 0. Otherwise it can't pass 1, since the bound
      // holds received to the declared size: 50 of 200 gives 0.25.
      const double progress = declared == 0 ? 0.0 : static_cast<double>(received) / static_cast<double>(declared);
      state.update_entry(hash, [&](TransferEntry& e) {
        e.progress = progress;
        e.bytes_transferred = static_cast<std::int64_t>(received);
      });
      state.bus().emit("download.progress", cbor::Array{signal_map({{"hash", cbor::Value(hash)},
                                                                    {"status", cbor::Value("active")},
                                                                    {"progress", cbor::Value(progress)},
                                                                    {"bytesTransferred", cbor::Value(received)},
                                                                    {"filename", cbor::Value(name)},
                                                                    {"size", cbor::Value(declared)}})});
      last_report = now;
    }
  }
  // Anything left over means a gap: with 0 and 2 received but not 1, chunk 2 is still waiting
  // here.
  if (!pending.empty()) return failed(fmt::format("stream ended with {} chunks out of order", pending.size()));
  auto finished = std::move(ingest).finish(name, type, hash);
  if (!finished) return failed(finished.error());
  // The entry is completed before the event goes out, and it gets the bytes actually counted,
  // while the event repeats the declared size.
  state.mark_completed(hash, received);
  if (bounds.stored) bounds.stored(hash);
  state.bus().emit("download.complete", cbor::Array{signal_map({{"hash", cbor::Value(hash)},
                                                                {"status", cbor::Value("completed")},
                                                                {"progress", cbor::Value(1.0)},
                                                                {"filename", cbor::Value(name)},
                                                                {"size", cbor::Value(declared)}})});
  return {Outcome::Kind::Done, {}};
}

}  // namespace

// Tries one hash at each online peer in order and leaves the entry completed, cancelled or
// unavailable. Each path out calls end_download to match begin_download, and does so before
// marking the entry cancelled or unavailable.
void download_hash(TransferState& state, const std::string& hash, const WorkerTimes& times,
                   const DownloadBounds& bounds) {
  state.begin_download(hash);
  // Read before the peer list, so the epoch given to mark_unavailable dates from before the peers
  // that were tried and not from after the attempts, during which peers may have changed.
  const std::uint64_t epoch = state.peer_epoch();
  const std::vector<OnlinePeer> peers = state.online_peers();
  if (peers.empty()) {
    const bool cancelled = state.cancelled(hash);
    state.end_download();
    if (cancelled) return state.mark_cancelled(hash);
    common::logf("[transfer] no peers for {}; waiting for a peer", hash);
    state.mark_unavailable(hash, TransferStatus::NoPeer, "waiting for a peer to come online", epoch);
    return;
  }
  common::logf("[transfer] downloading {} from {} peer(s)", hash, peers.size());
  bool peer_failed = false;
  for (const OnlinePeer& peer : peers) {
    Outcome outcome = attempt(state, hash, peer, times, bounds);
    // The subscription ended with the attempt, so a later cancel must not reach for it.
    state.set_interrupt(nullptr);
    switch (outcome.kind) {
      case Outcome::Kind::Done:
        state.end_download();
        return;
      case Outcome::Kind::Cancelled:
        state.end_download();
        state.mark_cancelled(hash);
        return;
      case Outcome::Kind::NotHeld:
        common::logf("[transfer] peer {} does not have {}", peer.peer.url(), hash);
        break;
      case Outcome::Kind::Failed:
        common::logf("[transfer] peer {} failed for {}: {}", peer.peer.url(), hash, outcome.error);
        peer_failed = true;
        break;
    }
  }
  // Catches a cancel that arrived after the last attempt's own test. Otherwise one real failure is
  // enough for Failed: answers of 404, timeout, 404 give Failed, and only 404s give NoPeer.
  const bool cancelled = state.cancelled(hash);
  state.end_download();
  if (cancelled) {
    state.mark_cancelled(hash);
  } else if (peer_failed) {
    state.mark_unavailable(hash, TransferStatus::Failed, "all peers failed", epoch);
  } else {
    state.mark_unavailable(hash, TransferStatus::NoPeer, "no online peer has this file", epoch);
  }
}

// An empty pop just leads back to the stop test, which this loop makes only between downloads.
void download_worker(std::shared_ptr<TransferState> state, WorkerTimes times, DownloadBounds bounds) {
  while (!state->stopped()) {
    std::optional<std::string> hash = state->pop(times.idle);
    if (hash) download_hash(*state, *hash, times, bounds);
  }
}

// Returns false when the thread could not be created. The state is moved into the worker
// function's parameter and released when that returns, while the token stays in the closure and
// goes later.
bool start_download_worker(std::shared_ptr<TransferState> state, WorkerTimes times, DownloadBounds bounds) {
  try {
    // The worker is work of the backend that starts it: its stop waits for
    // it, and the worker lets go of the state before it says it ended.
    std::thread worker([state = std::move(state), times = std::move(times), bounds = std::move(bounds),
                        running = app_base::TaskGroup::Token(app_base::TaskGroup::current())]() mutable {
      download_worker(std::move(state), std::move(times), std::move(bounds));
    });
    // Linux keeps 15 characters; logs name the thread in full.
    ::pthread_setname_np(worker.native_handle(), "ostrel-xfer-wkr");
    // Naming comes first because the handle is gone after detach. Without the detach, destroying
    // the still joinable thread object would terminate the process.
    worker.detach();
    return true;
  } catch (const std::system_error&) {
    return false;
  }
}

}  // namespace ostrel_backend::transfer

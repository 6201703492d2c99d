/*
 * Turns CBOR values into length-prefixed frames and back, and matches reply frames to the requests
 * waiting for them. A request registers an id with the sending end of a queue in PendingTable,
 * goes out through the FrameSender, and its caller then waits on the receiving end. Whoever reads
 * the transport passes each frame to handle_frame, which looks up the id and feeds that queue.
 * Dropping a table entry closes its queue, so removal is also the signal for the end of a stream,
 * an interruption and a shutdown. The Rpc and its subscriptions share the table under one mutex,
 * and failures travel as RpcError values.
 */
#include "sdk/rpc.h"

#include <fmt/format.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <deque>
#include <utility>

#include "common/log.h"

namespace sdk {

// ---- Errors --------------------------------------------------------------

RpcError RpcError::with_text(Kind kind, std::string text) {
  // Fields the kind does not use keep their defaults (0 or empty), so code(), number() and text2()
  // mean something only for the kinds that fill them.
  RpcError e(kind);
  e.text_ = std::move(text);
  return e;
}

RpcError RpcError::with_number(Kind kind, std::uint64_t number) {
  RpcError e(kind);
  e.number_ = number;
  return e;
}

RpcError RpcError::io(std::string text) { return with_text(Kind::Io, std::move(text)); }

// The caller's errno is copied into err before strerror or the formatting can disturb it. On
// Linux, EPIPE reads "Broken pipe (os error 32)".
RpcError RpcError::io_errno(int err) { return io(fmt::format("{} (os error {})", std::strerror(err), err)); }

RpcError RpcError::cbor_encode(std::string text) { return with_text(Kind::CborEncode, std::move(text)); }

RpcError RpcError::cbor_decode(std::string text) { return with_text(Kind::CborDecode, std::move(text)); }

RpcError RpcError::bad_version(std::uint8_t byte) { return with_number(Kind::BadVersion, byte); }

RpcError RpcError::oversized_frame(std::uint32_t length) { return with_number(Kind::OversizedFrame, length); }

RpcError RpcError::remote(std::int64_t code, std::string msg) {
  RpcError e = with_text(Kind::Remote, std::move(msg));
  e.code_ = code;
  return e;
}

RpcError RpcError::no_data() { return RpcError(Kind::NoData); }

RpcError RpcError::decode(std::string text) { return with_text(Kind::Decode, std::move(text)); }

// A count of seconds converts implicitly on the way in: kCallTimeout arrives as 15000 and
// message() prints it as "15s".
RpcError RpcError::timeout(std::chrono::milliseconds after) {
  return with_number(Kind::Timeout, static_cast<std::uint64_t>(after.count()));
}

RpcError RpcError::disconnected() { return RpcError(Kind::Disconnected); }

RpcError RpcError::handshake(std::string text) { return with_text(Kind::Handshake, std::move(text)); }

RpcError RpcError::denied(std::string text) { return with_text(Kind::Denied, std::move(text)); }

RpcError RpcError::core_key_changed(std::string pinned, std::string now) {
  RpcError e = with_text(Kind::CoreKeyChanged, std::move(pinned));
  e.text2_ = std::move(now);
  return e;
}

RpcError RpcError::credential(std::string text) { return with_text(Kind::Credential, std::move(text)); }

RpcError RpcError::frame_too_large(std::size_t length) { return with_number(Kind::FrameTooLarge, length); }

namespace {

// "15s", "1.5s", "250ms".
std::string duration_text(std::uint64_t ms) {
  if (ms < 1000) return fmt::format("{}ms", ms);
  if (ms % 1000 == 0) return fmt::format("{}s", ms / 1000);
  // The zero padding keeps the place value: 1050 ms gives "050", trimmed to "05" and printed as
  // "1.05s". The trimming cannot empty the string, because whole seconds have already returned
  // above.
  std::string frac = fmt::format("{:03}", ms % 1000);
  while (frac.back() == '0') frac.pop_back();
  return fmt::format("{}.{}s", ms / 1000, frac);
}

}  // namespace

// Code and text must both match, so a remote error 311 with other words is still reported as an
// ordinary error.
bool RpcError::is_no_connection() const { return kind_ == Kind::Remote && code_ == 311 && text_ == "No connection."; }

// The expected text, "rpc error 311: No connection.", is built by message() itself, so the two
// cannot drift apart. The whole string must match; a message with something put in front of it
// does not.
bool is_no_connection_message(std::string_view message) {
  return message == RpcError::remote(311, "No connection.").message();
}

std::string RpcError::message() const {
  switch (kind_) {
    case Kind::Io:
      return "io: " + text_;
    case Kind::CborEncode:
      return "cbor encode: " + text_;
    case Kind::CborDecode:
      return "cbor decode: " + text_;
    case Kind::BadVersion:
      return fmt::format("unexpected frame version 0x{:02x}", number_);
    case Kind::OversizedFrame:
      return fmt::format("frame too large ({} bytes)", number_);
    case Kind::Remote:
      return fmt::format("rpc error {}: {}", code_, text_);
    case Kind::NoData:
      return "rpc returned no data";
    case Kind::Decode:
      return "decode: " + text_;
    case Kind::Timeout:
      return "request timed out after " + duration_text(number_);
    case Kind::Disconnected:
      return "disconnected from quon-core";
    case Kind::Handshake:
      return "handshake with quon-core failed: " + text_;
    case Kind::Denied:
      return "quon-core refused this app: " + text_;
    case Kind::CoreKeyChanged:
      // The ellipses are only added here. Both texts are printed whole, so a caller that wants
      // short ones must shorten them first.
      return fmt::format(
          "quon-core's host key changed (pinned {}\u2026, now {}\u2026); if Quon was reset or replaced on "
          "purpose, forget the pinned core and reconnect",
          text_, text2_);
    case Kind::Credential:
      return "app credential: " + text_;
    case Kind::FrameTooLarge:
      return fmt::format("frame too large to send ({} bytes; the limit is {})", number_, kMaxFrameLength);
  }
  // Reached only if kind_ holds no enumerator, since each one has returned above.
  return {};
}

// ---- Frames --------------------------------------------------------------

const cbor::Value* map_get(const cbor::Value& value, std::string_view key) { return value.find(key); }

StreamWriter::~StreamWriter() {
  if (fd_ >= 0) ::close(fd_);
}

// Takes the same mutex that write_frame holds for a whole frame, so a descriptor is not closed in
// the middle of another thread's write. The new descriptor must not be the one already held,
// because that one is closed first. A negative value means the writer holds none.
void StreamWriter::replace(int fd) {
  std::lock_guard lock(mutex_);
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

RpcResult<void> write_all(int fd, const std::uint8_t* bytes, std::size_t length) {
  while (length > 0) {
    ssize_t n = ::send(fd, bytes, length, MSG_NOSIGNAL);
    // send() works only on sockets. A pipe or a file gives ENOTSOCK before any byte has gone out,
    // so the same bytes are tried again with write(), whose errno the checks below then see.
    if (n < 0 && errno == ENOTSOCK) n = ::write(fd, bytes, length);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(RpcError::io_errno(errno));
    }
    // Without this, a write that makes no progress would loop forever.
    if (n == 0) return std::unexpected(RpcError::io("failed to write whole buffer"));
    // A write may take only part: 300 of 1000 bytes leave 700 for the next round.
    bytes += n;
    length -= static_cast<std::size_t>(n);
  }
  return {};
}

// Leaves room for the header, appends the payload behind it and fills in the header once the
// length is known, so the whole frame sits in one buffer without a second copy.
RpcResult<cbor::Bytes> encode_frame(const cbor::Value& frame) {
  cbor::Bytes out;
  out.reserve(kFrameHeaderSize + cbor::encoded_length(frame));
  out.resize(kFrameHeaderSize);
  cbor::append(out, frame);
  std::size_t length = out.size() - kFrameHeaderSize;
  // Readers refuse a longer frame and the core drops the whole stream for
  // one; refusing here costs only this frame.
  if (length > kMaxFrameLength) return std::unexpected(RpcError::frame_too_large(length));
  out[0] = kFrameVersion;
  // Big-endian: a payload of 300 bytes (0x12c) gives 00 00 01 2c. The limit checked above also
  // ensures that the length fits these four bytes.
  out[1] = static_cast<std::uint8_t>(length >> 24);
  out[2] = static_cast<std::uint8_t>(length >> 16);
  out[3] = static_cast<std::uint8_t>(length >> 8);
  out[4] = static_cast<std::uint8_t>(length);
  return out;
}

RpcResult<void> write_frame(StreamWriter& writer, const cbor::Value& frame) {
  auto bytes = encode_frame(frame);
  if (!bytes) return std::unexpected(bytes.error());
  // Taken only after the encoding, so a large frame being encoded does not hold up other threads,
  // and kept over partial writes until the frame is out.
  std::lock_guard lock(writer.mutex_);
  // Header and payload in one write: the core wakes once per frame, not
  // first for five bytes of header.
  return write_all(writer.fd_, bytes->data(), bytes->size());
}

namespace {

// The end of the stream is an error here even between two frames, so a peer that closes in good
// order also shows up as an Io error. A length of 0, as for an empty payload, returns without
// reading.
RpcResult<void> read_exact(int fd, std::uint8_t* out, std::size_t length) {
  while (length > 0) {
    ssize_t n = ::read(fd, out, length);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(RpcError::io_errno(errno));
    }
    if (n == 0) return std::unexpected(RpcError::io("failed to fill whole buffer"));
    out += n;
    length -= static_cast<std::size_t>(n);
  }
  return {};
}

// The payload length a frame header announces, when the header is valid.
RpcResult<std::uint32_t> payload_length(const std::uint8_t* header) {
  // Both checks come before a buffer is sized from the header, so no header can make a reader
  // allocate for more than the limit. A length of exactly 4,194,304 passes; one more is refused.
  if (header[0] != kFrameVersion) return std::unexpected(RpcError::bad_version(header[0]));
  const std::uint32_t length = (std::uint32_t{header[1]} << 24) | (std::uint32_t{header[2]} << 16) |
                               (std::uint32_t{header[3]} << 8) | std::uint32_t{header[4]};
  if (length > kMaxFrameLength) return std::unexpected(RpcError::oversized_frame(length));
  return length;
}

RpcResult<cbor::Value> decode_payload(std::span<const std::uint8_t> payload) {
  auto item = cbor::decode_prefix(payload);
  if (!item) return std::unexpected(RpcError::cbor_decode(item.error().message));
  return std::move(item->first);
}

}  // namespace

// Reads exactly the bytes of one frame, so nothing of the next is consumed and another reader can
// take over the descriptor afterwards. The payload is read whole before it is decoded, so a
// decoding error leaves the stream at the next header.
RpcResult<cbor::Value> read_frame(int fd) {
  std::uint8_t header[kFrameHeaderSize];
  if (auto r = read_exact(fd, header, sizeof header); !r) return std::unexpected(r.error());
  auto length = payload_length(header);
  if (!length) return std::unexpected(length.error());
  cbor::Bytes payload(*length, 0);
  if (auto r = read_exact(fd, payload.data(), *length); !r) return std::unexpected(r.error());
  return decode_payload(payload);
}

RpcResult<cbor::Value> FrameReader::next(int fd) {
  // One fill may bring as little as a single byte, hence the loops here and below.
  while (end_ - begin_ < kFrameHeaderSize) {
    if (auto r = fill(fd, kFrameHeaderSize); !r) return std::unexpected(r.error());
  }
  auto length = payload_length(buffer_.data() + begin_);
  // begin_ stays at the bad header, so further calls give the same error until reset().
  if (!length) return std::unexpected(length.error());
  const std::size_t whole = kFrameHeaderSize + *length;
  while (end_ - begin_ < whole) {
    if (auto r = fill(fd, whole); !r) return std::unexpected(r.error());
  }
  // Formed only after the last fill, which may move or reallocate the buffer. The span points into
  // buffer_, so the decoding has to finish before the next fill.
  const std::span<const std::uint8_t> payload(buffer_.data() + begin_ + kFrameHeaderSize, *length);
  begin_ += whole;
  return decode_payload(payload);
}

// Unread bytes of the old stream would otherwise be taken for the start of the new one's first
// frame. The next fill sizes the buffer again.
void FrameReader::reset() {
  buffer_ = {};
  begin_ = end_ = 0;
}

RpcResult<void> FrameReader::fill(int fd, std::size_t need) {
  if (begin_ == end_) {
    begin_ = end_ = 0;
    // What a long frame grew the buffer to goes back once it is read.
    if (buffer_.size() > chunk_ && need <= chunk_) buffer_ = std::vector<std::uint8_t>(chunk_);
  }
  // Room is counted from begin_: in a buffer of 262,144 bytes with begin_ at 262,000, only 144 are
  // left, so a need of 1,000 moves the unread bytes to the front.
  if (buffer_.size() - begin_ < need) {
    // The unread bytes move to the front; the buffer grows only for a
    // frame longer than it.
    if (end_ > begin_) std::memmove(buffer_.data(), buffer_.data() + begin_, end_ - begin_);
    end_ -= begin_;
    begin_ = 0;
    // This is also the first allocation, as the buffer starts empty. With the default chunk it
    // grows to at most 4,194,309 bytes: the header and the largest payload.
    if (buffer_.size() < std::max(need, chunk_)) buffer_.resize(std::max(need, chunk_));
  }
  for (;;) {
    // next() calls only while fewer than `need` bytes are unread, so there is room for at least
    // one byte. A read of length zero would return 0 and pass for the end of the stream.
    const ssize_t n = ::read(fd, buffer_.data() + end_, buffer_.size() - end_);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(RpcError::io_errno(errno));
    if (n == 0) return std::unexpected(RpcError::io("failed to fill whole buffer"));
    end_ += static_cast<std::size_t>(n);
    return {};
  }
}

// ---- Pending requests ----------------------------------------------------

void PendingTable::remove(std::uint64_t id) {
  // Declared before the lock and so destroyed after it is released: the queue is closed outside
  // the table's mutex. An id that is no longer in the table is ignored, which lets callers remove
  // without asking whether a final reply came first.
  Sender<PendingReply> dropped;
  std::lock_guard lock(mutex);
  auto it = entries.find(id);
  if (it == entries.end()) return;
  dropped = std::move(it->second);
  entries.erase(it);
}

Subscription::Subscription(Receiver<PendingReply> queue, std::shared_ptr<PendingTable> pending,
                           std::shared_ptr<const FrameSender> sender, std::uint64_t id)
    : queue_(std::move(queue)), pending_(std::move(pending)), sender_(std::move(sender)), id_(id) {}

// Ends the request held so far before taking over the other. Moving pending_ leaves it null in the
// source, which is what makes the source's own end() do nothing.
Subscription& Subscription::operator=(Subscription&& o) noexcept {
  if (this != &o) {
    end();
    queue_ = std::move(o.queue_);
    pending_ = std::move(o.pending_);
    sender_ = std::move(o.sender_);
    id_ = o.id_;
    done_ = o.done_;
  }
  return *this;
}

Subscription::~Subscription() { end(); }

// Runs once per request: a set pending_ marks it as open and is reset at the end. The cancel is
// sent on the calling thread, so destroying a subscription can block for as long as a frame write
// does. A failed cancel is ignored, since the entry is removed either way.
void Subscription::end() {
  if (!pending_) return;  // moved from
  // The cancel goes out also when the stream is already over; the server's
  // fin then finds no entry and is dropped.
  (void)(*sender_)(cbor::Value(cbor::Map{{"end", id_}}));
  pending_->remove(id_);
  pending_.reset();
}

// Captures the table by shared pointer and the id by value rather than `this`, so the function
// stays valid without the subscription.
std::function<void()> Subscription::interrupter() const {
  // Dropping the request's entry drops the queue's only sender: the
  // receiver sees the queue close. Request ids are never reused.
  return [pending = pending_, id = id_] {
    if (pending) pending->remove(id);
  };
}

std::optional<cbor::Value> Subscription::next() {
  if (done_) return std::nullopt;
  auto item = queue_.recv();
  // Anything but an item ends the stream: a closed queue, a Done, whose data is not handed out, or
  // a Failed, which is logged because the return value cannot carry it.
  if (item && item->kind == PendingReply::Kind::Item) return std::move(item->data);
  if (item && item->kind == PendingReply::Kind::Failed && !item->error->is_no_connection()) {
    common::logf("[rpc] subscription id={} ended with error: {}", id_, item->error->message());
  }
  done_ = true;
  return std::nullopt;
}

// Unlike next(), hands an error reply to the caller instead of logging it, "No connection."
// included. Only a timeout leaves done_ unset; after any other ending, later calls return End
// without touching the queue.
Subscription::Event Subscription::next_until(const Clock& clock, Clock::time_point deadline) {
  if (done_) return {Event::Kind::End, {}, std::nullopt};
  auto got = queue_.recv_until(clock, deadline);
  if (got.status == Receiver<PendingReply>::Status::TimedOut) return {Event::Kind::TimedOut, {}, std::nullopt};
  if (got.item && got.item->kind == PendingReply::Kind::Item) {
    return {Event::Kind::Item, std::move(got.item->data), std::nullopt};
  }
  done_ = true;
  if (got.item && got.item->kind == PendingReply::Kind::Failed) {
    return {Event::Kind::Failed, {}, std::move(got.item->error)};
  }
  return {Event::Kind::End, {}, std::nullopt};
}

// ---- Rpc -----------------------------------------------------------------

Rpc::Rpc(std::shared_ptr<const FrameSender> sender, std::shared_ptr<StreamWriter> stream,
         std::shared_ptr<const Clock> clock)
    : sender_(std::move(sender)),
      pending_(std::make_shared<PendingTable>()),
      stream_(std::move(stream)),
      clock_(clock ? std::move(clock) : system_clock()) {}

std::shared_ptr<Rpc> Rpc::with_sender(FrameSender sender, std::shared_ptr<const Clock> clock) {
  return std::make_shared<Rpc>(std::make_shared<const FrameSender>(std::move(sender)), nullptr, std::move(clock));
}

// The lambda holds its own reference to the writer, and subscriptions share the sender, so one
// that outlives the Rpc can still send its cancel.
std::shared_ptr<Rpc> Rpc::over_stream(std::shared_ptr<StreamWriter> stream, std::shared_ptr<const Clock> clock) {
  auto sender = std::make_shared<const FrameSender>(
      [writer = stream](const cbor::Value& frame) { return write_frame(*writer, frame); });
  return std::make_shared<Rpc>(std::move(sender), std::move(stream), std::move(clock));
}

std::pair<std::uint64_t, Receiver<PendingReply>> Rpc::register_request() {
  // The atomic step gives concurrent callers distinct ids without taking the table's lock.
  std::uint64_t id = next_id_.fetch_add(1);
  auto [tx, rx] = make_channel<PendingReply>();
  // Registered before the request goes out, so a fast reply finds it.
  std::lock_guard lock(pending_->mutex);
  // If the counter were set back onto an id still open, this would replace that request's sender
  // and close its queue, so continue_ids_from must only move ahead of open ids.
  pending_->entries.insert_or_assign(id, std::move(tx));
  return {id, std::move(rx)};
}

// A failed send does not undo the registration; the callers remove the entry themselves.
RpcResult<void> Rpc::send_request(std::string_view op, cbor::Value args, std::uint64_t id) {
  // Entries put in one by one: a braced list would copy the arguments,
  // which may be a large payload.
  cbor::Map request;
  request.reserve(3);
  request.emplace_back(cbor::Value("op"), cbor::Value(op));
  request.emplace_back(cbor::Value("args"), std::move(args));
  request.emplace_back(cbor::Value("id"), cbor::Value(id));
  return (*sender_)(cbor::Value(std::move(request)));
}

namespace {

Clock::time_point call_deadline(const Clock& clock) {
  Clock::time_point now = clock.now();
  // Saturates for a clock close to its maximum. The comparison subtracts from the maximum because
  // the addition itself could overflow.
  return now > Clock::time_point::max() - Rpc::kCallTimeout ? Clock::time_point::max() : now + Rpc::kCallTimeout;
}

}  // namespace

RpcResult<cbor::Value> Rpc::call(std::string_view op, cbor::Value args) {
  // One span, with no one to ask whether the other side is still there.
  return call_patient(op, std::move(args), [] { return false; }, 1);
}

RpcResult<cbor::Value> Rpc::call_patient(std::string_view op, cbor::Value args,
                                         const std::function<bool()>& still_there, int windows) {
  auto [id, queue] = register_request();
  // Removes the entry on every way out, a failed send included. After a final reply it is already
  // gone; after a timeout, a late reply then finds no entry and is dropped.
  struct Guard {
    PendingTable& table;
    std::uint64_t id;
    ~Guard() { table.remove(id); }
  } guard{*pending_, id};

  if (auto sent = send_request(op, std::move(args), id); !sent) return std::unexpected(sent.error());
  for (int window = 1;; ++window) {
    // Each span gets a fresh deadline, so time spent in still_there does not shorten the next one.
    // Only a timeout leads to another span; an error reply is an answer too.
    RpcResult<cbor::Value> got = await_reply(queue, call_deadline(*clock_));
    if (got || got.error().kind() != RpcError::Kind::Timeout) return got;
    // With one window the first test already holds and still_there is not called. With four, and a
    // side that keeps answering, it is asked three times and the waits add up to 60 seconds.
    if (window >= windows || !still_there()) {
      // The answer may have come while the other side was asked.
      return await_reply(queue, clock_->now());
    }
  }
}

std::vector<RpcResult<cbor::Value>> Rpc::call_window(std::vector<std::pair<std::string, cbor::Value>> calls,
                                                     std::size_t window) {
  std::vector<RpcResult<cbor::Value>> answers;
  answers.reserve(calls.size());
  std::size_t next = 0;
  call_window(
      [&]() -> std::optional<std::pair<std::string, cbor::Value>> {
        if (next == calls.size()) return std::nullopt;
        // Each pair is moved out once and its slot is not read again, so large arguments are not
        // copied.
        return std::move(calls[next++]);
      },
      [&](RpcResult<cbor::Value> answer) {
        answers.push_back(std::move(answer));
        return true;
      },
      window);
  return answers;
}

// New requests join at the back and only the front one is waited for; replies to later ones rest
// in their own queues, which keeps the order. With a window of 2 and calls A, B, C, C goes out
// only after A is settled, even if B was answered first. Both callbacks run on the calling thread.
void Rpc::call_window(const NextCall& next, const std::function<bool(RpcResult<cbor::Value>)>& take,
                      std::size_t window) {
  struct Sent {
    std::uint64_t id;
    Receiver<PendingReply> queue;
    Clock::time_point deadline;
    std::optional<RpcError> error;  // the send failed
  };
  // With a window of 0 the filling loop below would not run, and the function would return without
  // asking for a single call.
  window = std::max<std::size_t>(window, 1);
  std::deque<Sent> open;
  // Declared after `open`, so it is destroyed first, while the deque it refers to still exists. It
  // clears the table when `take` stops the run early or something throws.
  struct Guard {
    PendingTable& table;
    std::deque<Sent>& open;
    ~Guard() {
      for (const Sent& s : open) table.remove(s.id);
    }
  } guard{*pending_, open};
  bool more = true;
  for (;;) {
    while (more && open.size() < window) {
      auto call = next();
      if (!call) {
        more = false;
        break;
      }
      auto& [op, args] = *call;
      auto [id, queue] = register_request();
      // Queued before the send, so the guard already covers the entry; the deadline is a
      // placeholder until the send returns.
      open.push_back(Sent{id, std::move(queue), Clock::time_point{}, std::nullopt});
      // A failed send waits its turn like any answer, so the results stay matched to their calls
      // and later calls still go out.
      if (auto ok = send_request(op, std::move(args), id); !ok) open.back().error = ok.error();
      open.back().deadline = call_deadline(*clock_);
    }
    if (open.empty()) return;
    Sent& oldest = open.front();
    RpcResult<cbor::Value> answer = oldest.error ? RpcResult<cbor::Value>(std::unexpected(*oldest.error))
                                                 : await_reply(oldest.queue, oldest.deadline);
    // Must come before the pop, which destroys `oldest`. It matters after a timeout, a failed send
    // or a stray sig, when the entry is still in the table.
    pending_->remove(oldest.id);
    open.pop_front();
    if (!take(std::move(answer))) return;
  }
}

RpcResult<cbor::Value> Rpc::await_reply(Receiver<PendingReply>& queue, Clock::time_point deadline) {
  auto got = queue.recv_until(*clock_, deadline);
  switch (got.status) {
    case Receiver<PendingReply>::Status::TimedOut:
      // Names one span whatever the deadline was: a call_patient that waited through four windows
      // still reports 15s.
      return std::unexpected(RpcError::timeout(kCallTimeout));
    case Receiver<PendingReply>::Status::Closed:
      // The entry left the table without a reply: shutdown() dropped it, or a fin came for a
      // one-shot request.
      return std::unexpected(RpcError::disconnected());
    case Receiver<PendingReply>::Status::Item:
      break;
  }
  PendingReply& reply = *got.item;
  switch (reply.kind) {
    case PendingReply::Kind::Item:
      return std::unexpected(RpcError::decode("unexpected sig frame on one-shot request"));
    case PendingReply::Kind::Done:
      return std::move(reply.data);
    case PendingReply::Kind::Failed:
      return std::unexpected(std::move(*reply.error));
  }
  return std::unexpected(RpcError::disconnected());
}

RpcResult<Subscription> Rpc::subscribe(std::string_view op, cbor::Value args) {
  auto [id, queue] = register_request();
  if (auto sent = send_request(op, std::move(args), id); !sent) {
    // No Subscription exists yet whose end() would remove the entry.
    pending_->remove(id);
    return std::unexpected(sent.error());
  }
  return Subscription(std::move(queue), pending_, sender_, id);
}

namespace {

// The id of a reply key: an integer that fits 64 signed bits.
std::optional<std::uint64_t> reply_id(const cbor::Value& frame, std::string_view key) {
  const cbor::Value* v = frame.find(key);
  if (v == nullptr) return std::nullopt;
  // A key whose value is not such an integer counts as absent, so handle_frame goes on to the next
  // key.
  auto id = v->if_i64();
  if (!id) return std::nullopt;
  // A negative id wraps to a huge one (-1 becomes 18446744073709551615), far from the ids counted
  // up from 1.
  return static_cast<std::uint64_t>(*id);
}

// Moves the data out of the frame, so it can be taken only once; a frame without data gives a
// default-constructed value.
cbor::Value take_data(cbor::Value& frame) {
  cbor::Value* data = frame.find("data");
  return data != nullptr ? std::move(*data) : cbor::Value();
}

}  // namespace

// Tries ack, err, sig and fin in that order, and the first key with a usable id decides what the
// frame is.
void Rpc::handle_frame(cbor::Value&& frame) {
  if (!frame.is_map()) return;
  // Takes the sender out under the lock and hands it back for use after the unlock. The entry is
  // gone before the reply is queued, so a request gets at most one final reply and a second ack
  // for its id matches nothing.
  auto take = [&](std::uint64_t id) {
    Sender<PendingReply> tx;
    std::lock_guard lock(pending_->mutex);
    auto it = pending_->entries.find(id);
    if (it == pending_->entries.end()) return tx;
    tx = std::move(it->second);
    pending_->entries.erase(it);
    return tx;
  };

  if (auto id = reply_id(frame, "ack")) {
    Sender<PendingReply> tx = take(*id);
    tx.send(PendingReply{PendingReply::Kind::Done, take_data(frame), std::nullopt});
    return;
  }
  if (auto id = reply_id(frame, "err")) {
    Sender<PendingReply> tx = take(*id);
    const cbor::Value* data = frame.find("data");
    // Defaults for an err with missing or mistyped parts, so that it still ends its request: {err:
    // 7} alone gives "rpc error 0: (no message)".
    std::int64_t code = 0;
    std::string msg = "(no message)";
    if (data != nullptr) {
      if (const cbor::Value* c = data->find("code"); c != nullptr && c->if_i64()) code = *c->if_i64();
      if (const cbor::Value* m = data->find("msg"); m != nullptr && m->is_text()) msg = m->as_text();
    }
    tx.send(PendingReply{PendingReply::Kind::Failed, {}, RpcError::remote(code, std::move(msg))});
    return;
  }
  if (auto id = reply_id(frame, "sig")) {
    // Held during the send, because the sender stays in the table for further items and a remove()
    // on another thread could otherwise destroy it meanwhile.
    std::lock_guard lock(pending_->mutex);
    auto it = pending_->entries.find(*id);
    if (it != pending_->entries.end()) {
      it->second.send(PendingReply{PendingReply::Kind::Item, take_data(frame), std::nullopt});
    }
    return;
  }
  if (auto id = reply_id(frame, "fin")) {
    // The returned sender is a temporary that dies at the end of this statement, and that closes
    // the queue.
    take(*id);
    return;
  }
}

void Rpc::shutdown() {
  // Declared before the lock, so the senders are destroyed, and the queues closed, after the mutex
  // is released. The table stays usable: requests registered later are not affected.
  std::unordered_map<std::uint64_t, Sender<PendingReply>> dropped;
  std::lock_guard lock(pending_->mutex);
  dropped.swap(pending_->entries);
}

// Unlike shutdown(), queues an error before dropping each sender, so a waiting call sees Remote
// 311 rather than Disconnected, and a stream's next() ends without logging.
void Rpc::fail_pending_no_connection() {
  std::lock_guard lock(pending_->mutex);
  for (auto& [id, tx] : pending_->entries) {
    tx.send(PendingReply{PendingReply::Kind::Failed, {}, RpcError::remote(311, "No connection.")});
  }
  pending_->entries.clear();
}

}  // namespace sdk

// The RPC frame and the client side of it.
//
// Every remote call (app to core, app to app, web UI to backend) is one CBOR
// map with text keys:
//
//   request {op, args, id}     cancel {end: id}
//   ack {ack: id, data?}       sig {sig: id, data}
//   fin {fin: id}              err {err: id, data: {code, msg}}
//
// `Rpc` numbers its requests 1, 2, 3 ..., keeps a table of the requests
// still waiting for replies, sends request frames through a frame sender and
// routes every reply frame it is handed to the request it answers. It never
// reads a transport itself: whoever owns the transport calls handle_frame.
//
// On the app-to-core stream each frame travels as the byte 0x20, the
// payload's length (32-bit big-endian) and the CBOR payload, at most
// 4,194,304 bytes of it.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/cbor.h"
#include "sdk/channel.h"
#include "sdk/clock.h"

namespace sdk {

namespace cbor = common::cbor;

// ---- Errors --------------------------------------------------------------

class RpcError {
 public:
  enum class Kind {
    Io,
    CborEncode,
    CborDecode,
    BadVersion,
    OversizedFrame,
    Remote,
    NoData,
    Decode,
    Timeout,
    Disconnected,
    Handshake,
    Denied,
    CoreKeyChanged,
    Credential,
    // A frame refused before sending because readers would refuse it.
    FrameTooLarge,
  };

  // "io: {text}"
  static RpcError io(std::string text);
  // io with the system's text of an errno value.
  static RpcError io_errno(int err);
  // "cbor encode: {text}"
  static RpcError cbor_encode(std::string text);
  // "cbor decode: {text}"
  static RpcError cbor_decode(std::string text);
  // "unexpected frame version 0x{byte:02x}"
  static RpcError bad_version(std::uint8_t byte);
  // "frame too large ({length} bytes)": a header read from the stream.
  static RpcError oversized_frame(std::uint32_t length);
  // "rpc error {code}: {msg}"
  static RpcError remote(std::int64_t code, std::string msg);
  // "rpc returned no data"
  static RpcError no_data();
  // "decode: {text}"
  static RpcError decode(std::string text);
  // "request timed out after {duration}", e.g. "15s"
  static RpcError timeout(std::chrono::milliseconds after);
  // "disconnected from quon-core"
  static RpcError disconnected();
  // "handshake with quon-core failed: {text}"
  static RpcError handshake(std::string text);
  // "quon-core refused this app: {text}"
  static RpcError denied(std::string text);
  // "quon-core's host key changed (pinned {pinned}…, now {now}…); ..."
  static RpcError core_key_changed(std::string pinned, std::string now);
  // "app credential: {text}"
  static RpcError credential(std::string text);
  // "frame too large to send ({length} bytes; the limit is 4194304)"
  static RpcError frame_too_large(std::size_t length);

  Kind kind() const { return kind_; }
  // Remote: the code; BadVersion: the byte; OversizedFrame, FrameTooLarge:
  // the length; Timeout: milliseconds.
  std::int64_t code() const { return code_; }
  std::uint64_t number() const { return number_; }
  // Remote: msg; Io, Cbor*, Decode, Handshake, Denied, Credential: the text;
  // CoreKeyChanged: pinned.
  const std::string& text() const { return text_; }
  // CoreKeyChanged: now.
  const std::string& text2() const { return text2_; }

  std::string message() const;

  // Remote 311 "No connection.": the peer went away (or was never reached).
  // Its going is said once where it is known, so the calls and streams it
  // ends say nothing more of it.
  bool is_no_connection() const;

 private:
  explicit RpcError(Kind k) : kind_(k) {}
  static RpcError with_text(Kind kind, std::string text);
  static RpcError with_number(Kind kind, std::uint64_t number);

  Kind kind_;
  std::int64_t code_ = 0;
  std::uint64_t number_ = 0;
  std::string text_;
  std::string text2_;
};

// Whether an error's message is that of RpcError::is_no_connection, for
// code that keeps only the message.
bool is_no_connection_message(std::string_view message);

template <typename T>
using RpcResult = std::expected<T, RpcError>;

// ---- Frames on the app-to-core stream -----------------------------------

inline constexpr std::uint8_t kFrameVersion = 0x20;
inline constexpr std::size_t kFrameHeaderSize = 5;
inline constexpr std::uint32_t kMaxFrameLength = 4u * 1024 * 1024;
// The memory a frame from a peer may take once decoded. A page of sync
// items, the largest thing peers send, takes a few times its bytes as
// values; bytes that would expand further (empty containers by the
// million) are refused while they are read, not after.
inline constexpr std::size_t kPeerFrameDecodeMemory = 16 * std::size_t{kMaxFrameLength};

// The value of the first entry of a map whose key is the text `key`; none
// for a value that is not a map.
const cbor::Value* map_get(const cbor::Value& value, std::string_view key);

// The writing end of a stream: its descriptor behind a mutex, so that whole
// frames of different threads never interleave. It owns the descriptor.
class StreamWriter {
 public:
  explicit StreamWriter(int fd) : fd_(fd) {}
  StreamWriter(const StreamWriter&) = delete;
  StreamWriter& operator=(const StreamWriter&) = delete;
  ~StreamWriter();

  // Puts a new descriptor behind the writer and closes the old one.
  void replace(int fd);

 private:
  friend RpcResult<void> write_frame(StreamWriter& writer, const cbor::Value& frame);
  std::mutex mutex_;
  int fd_;
};

// Writes all of `bytes`, retrying interrupted writes; a socket whose peer
// has gone gives EPIPE, never a signal.
RpcResult<void> write_all(int fd, const std::uint8_t* bytes, std::size_t length);

// The header and payload of one frame; FrameTooLarge when the encoding is
// longer than readers accept.
RpcResult<cbor::Bytes> encode_frame(const cbor::Value& frame);

// Encodes the frame and writes it whole under the writer's lock. A frame
// that readers would refuse is not written at all.
RpcResult<void> write_frame(StreamWriter& writer, const cbor::Value& frame);

// Reads one frame in blocking mode and decodes the first CBOR item of its
// payload (at most 256 levels deep; bytes after it are not examined).
RpcResult<cbor::Value> read_frame(int fd);

// read_frame for a long-lived stream: it reads whatever the socket holds,
// up to a buffer of `chunk` bytes (more while a longer frame is in it), and
// hands out the frames in it one by one, so that a burst of small frames
// costs one read and a large frame a few rather than one per frame and its
// header. Errors are read_frame's; a frame that does not decode is still
// taken whole, so the stream stays in step.
class FrameReader {
 public:
  static constexpr std::size_t kDefaultChunk = std::size_t{256} << 10;

  explicit FrameReader(std::size_t chunk = kDefaultChunk) : chunk_(chunk) {}

  RpcResult<cbor::Value> next(int fd);
  // Forgets what was buffered (a new stream starts).
  void reset();

 private:
  // Reads at least once more into the buffer, with room for `need` bytes
  // from the start of what is still unread.
  RpcResult<void> fill(int fd, std::size_t need);

  std::size_t chunk_;
  std::vector<std::uint8_t> buffer_;
  std::size_t begin_ = 0;  // first byte not yet handed out
  std::size_t end_ = 0;    // end of the bytes read
};

// ---- Client --------------------------------------------------------------

// One operation: send a frame. Shared by the Rpc and its subscriptions.
using FrameSender = std::function<RpcResult<void>(const cbor::Value& frame)>;

// An item of a request's reply queue.
struct PendingReply {
  enum class Kind { Item, Done, Failed };
  Kind kind;
  cbor::Value data;  // Item, Done
  std::optional<RpcError> error;  // Failed
};

// Request id to the sending end of that request's reply queue.
struct PendingTable {
  std::mutex mutex;
  std::unordered_map<std::uint64_t, Sender<PendingReply>> entries;

  void remove(std::uint64_t id);
};

// The receiving end of one streaming request. Ending it (destroying it)
// sends {end: id} and forgets the request.
class Subscription {
 public:
  Subscription(Receiver<PendingReply> queue, std::shared_ptr<PendingTable> pending,
               std::shared_ptr<const FrameSender> sender, std::uint64_t id);
  Subscription(Subscription&&) noexcept = default;
  Subscription& operator=(Subscription&&) noexcept;
  ~Subscription();

  // The next stream item, waiting without a time limit; none once the
  // stream is over (fin, ack, err, shutdown).
  std::optional<cbor::Value> next();
  // One step of the stream, waiting at most until `deadline` on `clock`:
  // an item, the end (fin, ack or a closed link), an error reply, or
  // nothing in time (the request stays open).
  struct Event {
    enum class Kind { Item, End, Failed, TimedOut };
    Kind kind;
    cbor::Value data;               // Item
    std::optional<RpcError> error;  // Failed
  };
  Event next_until(const Clock& clock, Clock::time_point deadline);
  std::uint64_t id() const { return id_; }
  // Makes a next() that is waiting, or the next one, return none; safe on
  // any thread, also after the subscription is gone. The owner still ends
  // the request by destroying the subscription.
  std::function<void()> interrupter() const;

 private:
  void end();

  Receiver<PendingReply> queue_;
  std::shared_ptr<PendingTable> pending_;
  std::shared_ptr<const FrameSender> sender_;
  std::uint64_t id_ = 0;
  bool done_ = false;
};

class Rpc {
 public:
  static constexpr std::chrono::seconds kCallTimeout{15};

  // An Rpc over any frame sender (the client side towards a peer).
  static std::shared_ptr<Rpc> with_sender(FrameSender sender, std::shared_ptr<const Clock> clock = nullptr);
  // The Rpc of the app-to-core stream: write_frame over `stream`.
  static std::shared_ptr<Rpc> over_stream(std::shared_ptr<StreamWriter> stream,
                                          std::shared_ptr<const Clock> clock = nullptr);

  // One request; waits at most 15 seconds after sending it for the final
  // reply and gives its data (null when the ack carried none).
  RpcResult<cbor::Value> call(std::string_view op, cbor::Value args);
  // call(), for an answer that may be long on its way (a large one through
  // a loaded machine): after each 15 seconds without it, `still_there`
  // (which may itself wait) says whether the other side still answers
  // anything; the wait goes on while it does, for at most `windows` such
  // spans in all. A side that answers nothing for one span times out as in
  // call().
  RpcResult<cbor::Value> call_patient(std::string_view op, cbor::Value args, const std::function<bool()>& still_there,
                                      int windows);
  // Several one-shot requests with at most `window` (at least one) in
  // flight: the first `window` are sent at once and each later one as soon
  // as the oldest still open is answered. The answers come back in the
  // order of `calls`, each as call() would give it; each waits at most 15
  // seconds after its own send.
  std::vector<RpcResult<cbor::Value>> call_window(std::vector<std::pair<std::string, cbor::Value>> calls,
                                                  std::size_t window);
  // The next of a run of calls (op, args); none once there are no more.
  using NextCall = std::function<std::optional<std::pair<std::string, cbor::Value>>()>;
  // call_window over calls made only as they go out, so that no more than
  // `window` of them are held at once: `next` is asked for one whenever
  // the window has room, and `take` gets each answer in the order of the
  // calls and says whether to go on. Once it says no, nothing more is asked
  // for or sent, and the answers still to come are dropped.
  void call_window(const NextCall& next, const std::function<bool(RpcResult<cbor::Value>)>& take,
                   std::size_t window);
  // A streaming request; returns once the request frame is sent.
  RpcResult<Subscription> subscribe(std::string_view op, cbor::Value args);

  // Delivers one received reply frame to its request; frames that match
  // no pending request are dropped. A frame handed over whole gives up its
  // data rather than have it copied.
  void handle_frame(cbor::Value&& frame);
  void handle_frame(const cbor::Value& frame) { handle_frame(cbor::Value(frame)); }
  // Closes every pending request: calls see Disconnected, streams end.
  void shutdown();
  // Fails every pending request with Remote 311 "No connection.".
  void fail_pending_no_connection();

  // The id the next request takes. A client that follows another toward the
  // same peer goes on from where that one stopped: the peer may still hold
  // the old requests open (its signal streams above all) and would take a
  // reused id for one of them.
  std::uint64_t next_id() const { return next_id_.load(); }
  void continue_ids_from(std::uint64_t id) { next_id_.store(id); }

  // The clock that times the calls.
  const Clock& clock() const { return *clock_; }
  // The stream writer behind the sender, for an Rpc made by over_stream.
  const std::shared_ptr<StreamWriter>& stream() const { return stream_; }

  Rpc(std::shared_ptr<const FrameSender> sender, std::shared_ptr<StreamWriter> stream,
      std::shared_ptr<const Clock> clock);

 private:
  std::pair<std::uint64_t, Receiver<PendingReply>> register_request();
  RpcResult<void> send_request(std::string_view op, cbor::Value args, std::uint64_t id);
  // The final reply of a one-shot request, waited for until `deadline`.
  RpcResult<cbor::Value> await_reply(Receiver<PendingReply>& queue, Clock::time_point deadline);

  std::shared_ptr<const FrameSender> sender_;
  std::shared_ptr<PendingTable> pending_;
  std::atomic<std::uint64_t> next_id_{1};
  std::shared_ptr<StreamWriter> stream_;
  std::shared_ptr<const Clock> clock_;
};

}  // namespace sdk

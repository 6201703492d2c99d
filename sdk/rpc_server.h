// The app RPC server: answers the RPC frames of the web UI and of other
// instances of the app.
//
// It keeps three tables: the methods by name, the sessions (one per caller
// channel) with the requests still open in each, and an index of the open
// requests by method, through which Server::emit pushes a signal to every
// open subscription of a method at once. It works on decoded frames only;
// each frame comes with the reply sender of its channel, through which every
// answer to it goes.
//
// Frames it sends, entries in this order:
//   {"ack": id, "data": value}   Reply::send
//   {"sig": id, "data": value}   Reply::emit, Server::emit, bulk streams
//   {"fin": id}                  Reply::close, a cancelled request
//   {"err": id, "data": value}   Reply::error, Reply::error_msg (code, msg),
//                                code 300 (no method) and 400 (malformed)
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/cbor.h"
#include "sdk/rpc.h"

namespace sdk {

class Reply;
class BulkStream;
class Server;

// Carries one answer frame back to the caller's channel.
using ReplySender = std::function<RpcResult<void>(const cbor::Value& frame)>;
// A method body, called once per request on the dispatching thread.
using MethodHandler = std::function<void(cbor::Value args, Reply reply)>;
// Takes over a long stream so that its owner can pace it.
using BulkSink = std::function<void(BulkStream stream)>;
// Yields the next item of a stream, or none at its end.
using BulkSource = std::function<std::optional<cbor::Value>()>;

// The answer handle of one request. A handler gives exactly one terminal
// answer (send, error, error_msg, close, stream_bulk), optionally after
// emit; or it drops the handle unanswered to keep the request open as a
// subscription. A terminal answer spends the handle.
class Reply {
 public:
  // `serial` tells this request from a later one under the same id; 0
  // matches whatever is open under the id.
  Reply(std::shared_ptr<const ReplySender> sender, std::shared_ptr<Server> server, std::uint64_t id,
        std::uint64_t session, std::shared_ptr<const BulkSink> bulk, std::uint64_t serial = 0);
  Reply(const Reply&) = delete;
  Reply& operator=(const Reply&) = delete;
  Reply(Reply&& o) noexcept;
  Reply& operator=(Reply&& o) noexcept;
  ~Reply() = default;

  void send(cbor::Value data);
  void error(cbor::Value data);
  void error_msg(std::int64_t code, std::string_view msg);
  void close();
  // A stream item; the request stays open. Sent even when the request is
  // no longer open; false when the channel refused the frame or the
  // request is no longer open, so a stream can stop feeding it.
  bool emit(cbor::Value data) const;
  // Not yet answered, and neither cancelled, replaced by a request under
  // the same id, nor forgotten with its session.
  bool is_open() const;
  // Calls `callback` once when the request stops being open (answered,
  // cancelled with {end}, replaced, or forgotten with its session); at once
  // when it already has. Lets a stream fed from another thread stop with
  // its call.
  void on_end(std::function<void()> callback) const;
  // Streams the source's items as sig frames and ends with fin: handed to
  // the frame's bulk sink when it has one, else run on this thread.
  void stream_bulk(BulkSource source);

  std::uint64_t id() const { return id_; }
  std::uint64_t session() const { return session_; }

 private:
  void terminal(cbor::Value frame);

  std::shared_ptr<const ReplySender> sender_;
  std::shared_ptr<Server> server_;
  std::atomic<bool> answered_{false};
  std::uint64_t id_ = 0;
  std::uint64_t session_ = 0;
  std::shared_ptr<const BulkSink> bulk_;
  std::uint64_t serial_ = 0;
};

// A reply together with the source of its items, paced by a bulk sink.
class BulkStream {
 public:
  BulkStream(Reply reply, BulkSource source) : reply_(std::move(reply)), source_(std::move(source)) {}

  // The next item as the frame {"sig": id, "data": item}, not sent; none
  // once the source has ended.
  std::optional<cbor::Value> next_frame();
  Reply& reply() { return reply_; }

 private:
  Reply reply_;
  BulkSource source_;
};

class Server : public std::enable_shared_from_this<Server> {
 public:
  static std::shared_ptr<Server> create();

  // Stores the handler under the name, replacing an earlier one.
  void register_method(std::string name, MethodHandler handler);
  // The registered names in the order of their first registration (a
  // replaced handler keeps its name's place).
  std::vector<std::string> method_names();
  // Marks a method whose arguments or answers carry secrets (recovery
  // words): a trace of its frames shows their op and id, nothing else.
  void mark_secret(std::string name);
  bool carries_secrets(std::string_view name);
  // A frame as a trace line may show it: diagnostic notation, or only the
  // op (or `method`, for an answer) and the id when the method is secret.
  std::string trace_text(const cbor::Value& frame, std::string_view method = {});
  // A new session id: 1, 2, 3 ..., never reused.
  std::uint64_t open();
  // Forgets the session and its open requests; sends nothing.
  void close(std::uint64_t session);
  // Handles one decoded frame of a session; answers go through `sender`. A
  // request under the id of one still open retires that one whole (its end
  // callbacks run, its signals stop) and takes its place. A frame handed
  // over whole gives its arguments to the method rather than have them
  // copied.
  void parse_with_bulk(cbor::Value frame, std::shared_ptr<const ReplySender> sender,
                       std::shared_ptr<const BulkSink> bulk, std::uint64_t session);
  // {"sig": id, "data": data} to every open request of the method.
  void emit(std::string_view method, const cbor::Value& data);

 private:
  friend class Reply;
  Server() = default;

  struct OpenRequest {
    std::string method;
    std::shared_ptr<const ReplySender> sender;
    std::vector<std::function<void()>> on_end;
    // Unique for the server's life: a handle of an earlier request under
    // the same id never reaches this one.
    std::uint64_t serial = 0;
  };
  using Endpoint = std::pair<std::uint64_t, std::uint64_t>;  // session, request id

  void cancel(std::uint64_t session, std::uint64_t id, const ReplySender& sender);
  void request(cbor::Value& frame, const std::string& op, std::shared_ptr<const ReplySender> sender,
               std::shared_ptr<const BulkSink> bulk, std::uint64_t session);
  // Takes the request out of its session; none when it was not there (or,
  // for a serial other than 0, when another request holds the id now).
  std::optional<OpenRequest> take_open(std::uint64_t session, std::uint64_t id, std::uint64_t serial);
  // Drops the request from the method index and runs its end callbacks.
  void retire(OpenRequest request, std::uint64_t session, std::uint64_t id);
  void drop_endpoint(const std::string& method, std::uint64_t session, std::uint64_t id);
  bool holds(std::uint64_t session, std::uint64_t id, std::uint64_t serial);
  // Adds an end callback to an open request; false when it is not open.
  bool add_end_callback(std::uint64_t session, std::uint64_t id, std::uint64_t serial,
                        std::function<void()>& callback);

  std::shared_mutex methods_mutex_;
  std::unordered_map<std::string, std::shared_ptr<const MethodHandler>> methods_;
  std::vector<std::string> method_order_;
  std::set<std::string, std::less<>> secret_methods_;
  std::mutex sessions_mutex_;
  std::unordered_map<std::uint64_t, std::unordered_map<std::uint64_t, OpenRequest>> sessions_;
  std::mutex endpoints_mutex_;
  std::unordered_map<std::string, std::set<Endpoint>> endpoints_;
  std::atomic<std::uint64_t> next_session_{1};
  std::atomic<std::uint64_t> next_serial_{1};
};

}  // namespace sdk

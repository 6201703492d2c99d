/*
 * Answers decoded RPC frames. parse_with_bulk sorts a frame into a cancel, a request or an error
 * answer; a request gets an entry in the session table and a pair in the method index before its
 * handler runs with a Reply. That entry ends by the Reply's answer, a cancel, a session close or a
 * new request under its id, and whoever takes it out of the table retires it. Methods, sessions
 * and index have a mutex each, no two held at once. Handlers, senders and end callbacks run with
 * none held, so they may call back into the server.
 */
#include "sdk/rpc_server.h"

#include <fmt/format.h>

#include <vector>

namespace sdk {

namespace {

// Built entry by entry: a braced list would copy `data`, the whole answer.
cbor::Value frame_of(std::string_view kind, std::uint64_t id, cbor::Value data) {
  cbor::Map frame;
  frame.reserve(2);
  frame.emplace_back(cbor::Value(kind), cbor::Value(id));
  frame.emplace_back(cbor::Value("data"), std::move(data));
  return cbor::Value(std::move(frame));
}

cbor::Value error_data(std::int64_t code, std::string_view msg) {
  return cbor::Value(cbor::Map{{"code", code}, {"msg", msg}});
}

// A valid request id: a CBOR unsigned integer.
std::optional<std::uint64_t> valid_id(const cbor::Value* v) {
  // A missing key arrives here as null and counts as an invalid id, like a value of the wrong
  // type.
  if (v == nullptr) return std::nullopt;
  return v->if_u64();
}

}  // namespace

// ---- Reply ---------------------------------------------------------------

Reply::Reply(std::shared_ptr<const ReplySender> sender, std::shared_ptr<Server> server, std::uint64_t id,
             std::uint64_t session, std::shared_ptr<const BulkSink> bulk, std::uint64_t serial)
    : sender_(std::move(sender)),
      server_(std::move(server)),
      id_(id),
      session_(session),
      bulk_(std::move(bulk)),
      serial_(serial) {}

// Written by hand because an atomic cannot be moved. The source is left with null pointers, which
// its methods test first, so a spent handle can neither answer nor end the request a second time.
Reply::Reply(Reply&& o) noexcept
    : sender_(std::move(o.sender_)),
      server_(std::move(o.server_)),
      answered_(o.answered_.load()),
      id_(o.id_),
      session_(o.session_),
      bulk_(std::move(o.bulk_)),
      serial_(o.serial_) {}

// The answered flag is copied by a load and a separate store, so neither handle may be in use on
// another thread during the move.
Reply& Reply::operator=(Reply&& o) noexcept {
  if (this != &o) {
    sender_ = std::move(o.sender_);
    server_ = std::move(o.server_);
    answered_.store(o.answered_.load());
    id_ = o.id_;
    session_ = o.session_;
    bulk_ = std::move(o.bulk_);
    serial_ = o.serial_;
  }
  return *this;
}

void Reply::terminal(cbor::Value frame) {
  // The exchange lets one terminal answer through per handle, even when two threads answer at
  // once; later ones do nothing.
  if (!server_ || answered_.exchange(true)) return;
  (void)(*sender_)(frame);
  // The answer is sent before the request is taken out, so end callbacks run after it. When a
  // cancel or close took the entry first, this finds none and the callbacks are not run twice.
  if (auto open = server_->take_open(session_, id_, serial_)) server_->retire(std::move(*open), session_, id_);
}

void Reply::send(cbor::Value data) { terminal(frame_of("ack", id_, std::move(data))); }

void Reply::error(cbor::Value data) { terminal(frame_of("err", id_, std::move(data))); }

void Reply::error_msg(std::int64_t code, std::string_view msg) { error(error_data(code, msg)); }

void Reply::close() { terminal(cbor::Value(cbor::Map{{"fin", id_}})); }

bool Reply::emit(cbor::Value data) const {
  if (!sender_) return false;
  const bool sent = (*sender_)(frame_of("sig", id_, std::move(data))).has_value();
  return sent && is_open();
}

// The handle's own flag is tested first, which spares the session lock once it has answered.
bool Reply::is_open() const { return server_ && !answered_.load() && server_->holds(session_, id_, serial_); }

void Reply::on_end(std::function<void()> callback) const {
  // The callback is passed by reference and moved from only when it was stored, so after a false
  // result it is still whole and can be called below.
  if (server_ && !answered_.load() && server_->add_end_callback(session_, id_, serial_, callback)) return;
  callback();
}

void Reply::stream_bulk(BulkSource source) {
  if (!server_) return;
  if (bulk_) {
    // Moving this handle into the stream empties bulk_, and the sink may destroy the stream before
    // it returns. The local copy keeps the sink alive through its own call.
    auto sink = bulk_;
    (*sink)(BulkStream(std::move(*this), std::move(source)));
    return;
  }
  while (is_open()) {
    std::optional<cbor::Value> item = source();
    if (!item) break;
    emit(std::move(*item));
  }
  close();
}

// Does not look at whether the request is still open; the owner of the stream tests
// reply().is_open() before pulling.
std::optional<cbor::Value> BulkStream::next_frame() {
  std::optional<cbor::Value> item = source_();
  if (!item) return std::nullopt;
  return frame_of("sig", reply_.id(), std::move(*item));
}

// ---- Server --------------------------------------------------------------

std::shared_ptr<Server> Server::create() { return std::shared_ptr<Server>(new Server()); }

void Server::register_method(std::string name, MethodHandler handler) {
  auto shared = std::make_shared<const MethodHandler>(std::move(handler));
  // Declared before the lock so that it is destroyed after the unlock: an old handler's captured
  // state is then never torn down under the mutex. A request already running the old handler keeps
  // it alive through its own shared pointer.
  std::shared_ptr<const MethodHandler> replaced;
  std::unique_lock lock(methods_mutex_);
  auto [it, added] = methods_.try_emplace(std::move(name));
  if (added) method_order_.push_back(it->first);
  replaced = std::move(it->second);
  it->second = std::move(shared);
}

std::vector<std::string> Server::method_names() {
  std::shared_lock lock(methods_mutex_);
  return method_order_;
}

void Server::mark_secret(std::string name) {
  std::unique_lock lock(methods_mutex_);
  secret_methods_.insert(std::move(name));
}

bool Server::carries_secrets(std::string_view name) {
  std::shared_lock lock(methods_mutex_);
  return secret_methods_.contains(name);
}

std::string Server::trace_text(const cbor::Value& frame, std::string_view method) {
  // The frame's own op wins over the method given by the caller, which is needed for answers, as
  // they carry no op.
  std::string_view name = method;
  const cbor::Value* op = frame.is_map() ? frame.find("op") : nullptr;
  if (op != nullptr && op->is_text()) name = op->as_text();
  if (!carries_secrets(name)) return cbor::diagnostic(frame);
  // For a secret method x, a request with id 7 traces as {"op": "x", "id": 7}, its ack as {"ack":
  // 7} (x), and a frame with none of these keys as (x).
  const char* id_keys[] = {"id", "ack", "sig", "fin", "err"};
  for (const char* key : id_keys) {
    const cbor::Value* id = frame.is_map() ? frame.find(key) : nullptr;
    if (id == nullptr) continue;
    const std::string id_text = cbor::diagnostic(*id);
    if (op != nullptr) return fmt::format("{{\"op\": {}, \"id\": {}}}", cbor::diagnostic(*op), id_text);
    return fmt::format("{{\"{}\": {}}} ({})", key, id_text, name);
  }
  return fmt::format("({})", name);
}

std::uint64_t Server::open() {
  std::uint64_t session = next_session_.fetch_add(1);
  std::lock_guard lock(sessions_mutex_);
  // Creates the empty entry; request drops calls for a session that has none.
  sessions_[session];
  return session;
}

void Server::close(std::uint64_t session) {
  std::unordered_map<std::uint64_t, OpenRequest> requests;
  {
    std::lock_guard lock(sessions_mutex_);
    auto it = sessions_.find(session);
    if (it == sessions_.end()) return;
    // Moved out under the lock and retired after it: an end callback that asks the server about a
    // request would otherwise lock the same mutex again and hang.
    requests = std::move(it->second);
    sessions_.erase(it);
  }
  for (auto& [id, open] : requests) retire(std::move(open), session, id);
}

void Server::retire(OpenRequest request, std::uint64_t session, std::uint64_t id) {
  // Expects a request already out of the session table. The index pair goes first, so that by the
  // time the callbacks run, a new signal no longer finds it.
  drop_endpoint(request.method, session, id);
  for (const auto& callback : request.on_end) callback();
}

bool Server::add_end_callback(std::uint64_t session, std::uint64_t id, std::uint64_t serial,
                              std::function<void()>& callback) {
  // Lookup and append share one lock, so a request ending at the same moment either takes the
  // callback along or makes this return false. The callback cannot fall between the two.
  std::lock_guard lock(sessions_mutex_);
  auto s = sessions_.find(session);
  if (s == sessions_.end()) return false;
  auto r = s->second.find(id);
  if (r == s->second.end() || (serial != 0 && r->second.serial != serial)) return false;
  r->second.on_end.push_back(std::move(callback));
  return true;
}

std::optional<Server::OpenRequest> Server::take_open(std::uint64_t session, std::uint64_t id, std::uint64_t serial) {
  std::optional<OpenRequest> taken;
  {
    std::lock_guard lock(sessions_mutex_);
    auto s = sessions_.find(session);
    if (s == sessions_.end()) return std::nullopt;
    auto r = s->second.find(id);
    // With id 5 reused, the old handle holds serial 8 and the entry serial 9: the old handle gets
    // none and the new request stays open.
    if (r == s->second.end() || (serial != 0 && r->second.serial != serial)) return std::nullopt;
    taken = std::move(r->second);
    s->second.erase(r);
  }
  return taken;
}

void Server::drop_endpoint(const std::string& method, std::uint64_t session, std::uint64_t id) {
  std::lock_guard lock(endpoints_mutex_);
  auto it = endpoints_.find(method);
  if (it == endpoints_.end()) return;
  it->second.erase({session, id});
  // An empty set is removed, so the index holds only methods with pairs in it.
  if (it->second.empty()) endpoints_.erase(it);
}

bool Server::holds(std::uint64_t session, std::uint64_t id, std::uint64_t serial) {
  std::lock_guard lock(sessions_mutex_);
  auto s = sessions_.find(session);
  if (s == sessions_.end()) return false;
  auto r = s->second.find(id);
  return r != s->second.end() && (serial == 0 || r->second.serial == serial);
}

void Server::cancel(std::uint64_t session, std::uint64_t id, const ReplySender& sender) {
  // A cancel knows only the id, hence serial 0. When nothing is open under it, as after an answer
  // that crossed the cancel, no fin is sent.
  auto open = take_open(session, id, 0);
  if (!open) return;
  (void)sender(cbor::Value(cbor::Map{{"fin", id}}));
  retire(std::move(*open), session, id);
}

void Server::request(cbor::Value& frame, const std::string& op, std::shared_ptr<const ReplySender> sender,
                     std::shared_ptr<const BulkSink> bulk, std::uint64_t session) {
  auto id = valid_id(frame.find("id"));
  // Without a valid id there is nothing to address an error to, so the frame is dropped.
  if (!id) return;
  // Taken out of the frame: the arguments may be large (a piece of a file).
  cbor::Value* args_entry = frame.find("args");
  cbor::Value args = args_entry != nullptr ? std::move(*args_entry) : cbor::Value(cbor::Array{});

  // A shared copy is taken so that the handler runs without the lock and survives being replaced
  // meanwhile.
  std::shared_ptr<const MethodHandler> handler;
  {
    std::shared_lock lock(methods_mutex_);
    auto it = methods_.find(op);
    if (it != methods_.end()) handler = it->second;
  }
  if (!handler) {
    (void)(*sender)(frame_of("err", *id, error_data(300, fmt::format("No method found: {}", op))));
    return;
  }
  const std::uint64_t serial = next_serial_.fetch_add(1);
  std::optional<OpenRequest> replaced;
  {
    std::lock_guard lock(sessions_mutex_);
    auto s = sessions_.find(session);
    if (s == sessions_.end()) return;
    // The entry must be in place before the handler runs, since the handler may answer at once and
    // its Reply looks the request up here.
    auto [it, added] = s->second.try_emplace(*id);
    if (!added) replaced = std::move(it->second);
    it->second = OpenRequest{op, sender, {}, serial};
  }
  // The request the id named before ends here whole: left in its method's
  // index it would take that method's signals into this one, and its end
  // callbacks would never run, so whatever its method keeps for it would
  // stay for good.
  if (replaced) retire(std::move(*replaced), session, *id);
  {
    std::lock_guard lock(endpoints_mutex_);
    endpoints_[op].insert({session, *id});
  }
  // A close of the session on another thread may have come between the two
  // tables: then nothing else would take this pair out again.
  if (!holds(session, *id, serial)) drop_endpoint(op, session, *id);
  (*handler)(std::move(args), Reply(std::move(sender), shared_from_this(), *id, session, std::move(bulk), serial));
}

void Server::parse_with_bulk(cbor::Value frame, std::shared_ptr<const ReplySender> sender,
                             std::shared_ptr<const BulkSink> bulk, std::uint64_t session) {
  const cbor::Map* map = frame.if_map();
  if (map == nullptr || map->empty()) return;
  // A valid "end" makes the frame a cancel, whatever else it carries.
  if (auto end = valid_id(frame.find("end"))) {
    cancel(session, *end, *sender);
    return;
  }
  const cbor::Value* op = frame.find("op");
  // An op that is not text falls through to the 400 answer below, provided the id is valid.
  if (op != nullptr && op->is_text()) {
    request(frame, op->as_text(), std::move(sender), std::move(bulk), session);
    return;
  }
  if (auto id = valid_id(frame.find("id"))) {
    (void)(*sender)(frame_of("err", *id, error_data(400, "Invalid message format")));
  }
}

void Server::emit(std::string_view method, const cbor::Value& data) {
  // Works on copies in three steps: pairs, then senders, then sending with no lock held. A request
  // that ends in between may therefore still receive this signal after its end.
  std::vector<Endpoint> pairs;
  {
    std::lock_guard lock(endpoints_mutex_);
    auto it = endpoints_.find(std::string(method));
    if (it == endpoints_.end()) return;
    pairs.assign(it->second.begin(), it->second.end());
  }
  std::vector<std::pair<std::uint64_t, std::shared_ptr<const ReplySender>>> targets;
  {
    std::lock_guard lock(sessions_mutex_);
    for (const auto& [session, id] : pairs) {
      auto s = sessions_.find(session);
      if (s == sessions_.end()) continue;
      auto r = s->second.find(id);
      // The id may name a request of another method by now.
      if (r != s->second.end() && r->second.method == method) targets.emplace_back(id, r->second.sender);
    }
  }
  // The data is copied into a frame per target, and a refused send does not keep the others from
  // getting theirs.
  for (const auto& [id, sender] : targets) (void)(*sender)(frame_of("sig", id, data));
}

}  // namespace sdk

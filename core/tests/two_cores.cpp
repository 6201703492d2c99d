/*
 * Starts core processes and drives them through an app socket with CBOR requests. CoreNode::start
 * launches a core, creates an identity and stores the uid and host id that make_mutual_contacts
 * and peer_of later rely on. A request reads frames until its own reply arrives and sets the
 * others aside in events, which wait_event searches before reading more. The free functions pick
 * replies and events apart, and Trickle runs separately on its own thread.
 */
#include "core/tests/two_cores.h"

#include <sys/socket.h>

#include <thread>

namespace quon::testing {

namespace {

// An error reply counts as the answer too, so callers must still look for "ack".
bool is_reply_to(const cb::Value& v, int id) {
  for (const char* kind : {"ack", "err"}) {
    const cb::Value* k = field(v, kind);
    if (k != nullptr && k->is_integer() && k->as_integer() == id) return true;
  }
  return false;
}

bool fail(std::string* why, const std::string& text) {
  if (why != nullptr) *why = text;
  return false;
}

const cb::Value* data_of(const cb::Value& reply) { return field(reply, "data"); }

}  // namespace

bool CoreNode::launch(const std::string& name, std::uint8_t key, std::string* why) {
  std::string socket = dir / "run/core.sock";
  std::vector<std::string> args{"-p", "0", "-b", "-l"};
  args.insert(args.end(), options_.begin(), options_.end());
  args.insert(args.end(), {"-t", "unix:" + socket});
  process = std::make_unique<CoreProcess>(args, dir.path());
  if (!process->wait_for("App transport: unix:" + socket)) return fail(why, "core did not start: " + process->output());
  // A port the options fix is not printed; the system's choice is.
  port = 0;
  for (std::size_t i = 0; i + 1 < options_.size(); ++i) {
    // With options -n -p 4000 the port becomes 4000; the loop bound keeps a trailing "-p" without
    // a value from reading past the end.
    if (options_[i] == "-p") port = std::stoi(options_[i + 1]);
  }
  if (port == 0) port = process->number_after("Node port ");
  int fd = connect_unix(socket);
  if (fd < 0) return fail(why, "cannot reach the app socket");
  app = std::make_unique<RawApp>(fd, fd, name + "-app", key);
  app->own_descriptors();
  if (app->admit(true) != "approved") return fail(why, "app not admitted: " + process->output());
  return true;
}

void CoreNode::stop() {
  // The app goes before the process it talks to. Kept events belong to the ended run and are
  // dropped, while uid, hid and dir stay for a restart.
  app.reset();
  process.reset();
  events.clear();
}

// Goes through launch and not start, which would create another identity on the same state.
bool CoreNode::restart(std::string* why) {
  stop();
  return launch(name_, key_, why);
}

bool CoreNode::start(const std::string& name, std::uint8_t key, std::string* why,
                     const std::vector<std::string>& options) {
  name_ = name;
  key_ = key;
  options_ = options;
  if (!launch(name, key, why)) return false;
  cb::Value created = call("identity.create", {name});
  if (field(created, "ack") == nullptr) return fail(why, "identity.create: " + cb::diagnostic(created));
  cb::Value list = call("identity.list", {});
  const cb::Value* ids = data_of(list);
  if (ids == nullptr || !ids->is_array() || ids->as_array().empty()) return fail(why, "no identity listed");
  uid = field(ids->as_array()[0], "uid")->as_bytes();
  cb::Value host_reply = call("host.get", {});
  const cb::Value* host = data_of(host_reply);
  if (host == nullptr || field(*host, "hid") == nullptr) return fail(why, "host.get failed");
  hid = field(*host, "hid")->as_bytes();
  return true;
}

cb::Value CoreNode::call(const std::string& op, cb::Array args) {
  // Ids count up from 100, so they stay clear of kSignalsId, 9, whose acknowledgement must not
  // pass for a reply here.
  int id = next_id_++;
  app->send(cb::Map{{"op", op}, {"args", std::move(args)}, {"id", id}});
  auto deadline = Clock::now() + kWait;
  while (Clock::now() < deadline) {
    // The cast drops fractions, so 2.7 seconds left becomes 2 and the added second makes it 3.
    // Without it the last part of the wait would ask for 0 seconds.
    cb::Value v = app->read_frame(std::chrono::duration_cast<std::chrono::seconds>(deadline - Clock::now()) +
                                  std::chrono::seconds(1));
    if (v.is_null()) break;
    if (is_reply_to(v, id)) return v;
    events.push_back(std::move(v));
  }
  return cb::Value();
}

cb::Value CoreNode::wait_event(const std::function<bool(const cb::Value&)>& wanted, std::chrono::seconds limit) {
  auto deadline = Clock::now() + limit;
  for (;;) {
    for (auto it = events.begin(); it != events.end(); ++it) {
      if (wanted(*it)) {
        cb::Value v = std::move(*it);
        events.erase(it);
        return v;
      }
    }
    // Also truncated: with 0.9 seconds left the count is 0 and the wait ends. Kept events are
    // searched before this check, so even a zero limit finds one already there.
    auto left = std::chrono::duration_cast<std::chrono::seconds>(deadline - Clock::now());
    if (left.count() <= 0) return cb::Value();
    cb::Value v = app->read_frame(left);
    if (v.is_null()) return cb::Value();
    events.push_back(std::move(v));
  }
}

bool CoreNode::wait_connections(const std::function<bool(const cb::Value&)>& wanted, std::chrono::seconds limit) {
  return wait_list("connection.list", wanted, limit);
}

bool CoreNode::wait_list(const std::string& op, const std::function<bool(const cb::Value&)>& wanted,
                         std::chrono::seconds limit) {
  return wait_answer(op, {}, wanted, limit);
}

bool CoreNode::wait_answer(const std::string& op, const cb::Array& args,
                           const std::function<bool(const cb::Value&)>& wanted, std::chrono::seconds limit) {
  auto deadline = Clock::now() + limit;
  while (Clock::now() < deadline) {
    cb::Value reply = call(op, args);
    const cb::Value* list = data_of(reply);
    // A reply without data, such as the null value of a timed-out call, leads to another try. The
    // deadline is checked between calls, so one slow call can run past it.
    if (list != nullptr && wanted(*list)) return true;
    // The core has no event for this: ask again shortly.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

bool make_mutual_contacts(CoreNode& a, CoreNode& b, std::string* why) {
  // The body runs twice with the roles swapped, so each side imports, adds and then locates the
  // other. Both nodes must be started, since uid, hid and port are read here.
  for (auto [self, other] : {std::pair{&a, &b}, std::pair{&b, &a}}) {
    cb::Value exported = other->call("identity.export", {cb::Value(cb::Bytes(other->uid))});
    const cb::Value* doc = data_of(exported);
    if (doc == nullptr) return fail(why, "identity.export failed");
    // The export answers with the document itself; the import takes its bytes.
    cb::Value bytes = doc->is_bytes() ? *doc : cb::Value(cb::encode(*doc));
    cb::Value imported = self->call("identity.contact.import", {bytes});
    if (field(imported, "ack") == nullptr) return fail(why, "import: " + cb::diagnostic(imported));
    cb::Value added =
        self->call("identity.contact.add", {cb::Value(cb::Bytes(self->uid)), cb::Value(cb::Bytes(other->uid))});
    if (field(added, "ack") == nullptr) return fail(why, "contact.add: " + cb::diagnostic(added));
    cb::Map host{{"hostId", cb::Value(cb::Bytes(other->hid))},
                 {"transports", cb::Array{"quon://127.0.0.1:" + std::to_string(other->port)}}};
    cb::Value updated =
        self->call("identity.update", {cb::Value(cb::Bytes(other->uid)), cb::Map{{"hosts", cb::Array{host}}}});
    if (field(updated, "ack") == nullptr) return fail(why, "identity.update: " + cb::diagnostic(updated));
  }
  return true;
}

// Accepting a non-map lets callers test a null value from a timed-out call without checking it
// first.
const cb::Value* field(const cb::Value& v, const char* key) { return v.is_map() ? v.find(key) : nullptr; }

const cb::Value* frame_data(const cb::Value& event) {
  const cb::Value* type = field(event, "type");
  if (type == nullptr || !type->is_text() || type->as_text() != "frame") return nullptr;
  return field(event, "data");
}

bool one_running(const cb::Value& list) {
  if (!list.is_array() || list.as_array().size() != 1) return false;
  const cb::Value* state = field(list.as_array()[0], "protocolState");
  return state != nullptr && state->as_text() == "quon_running";
}

// The first node supplies the local uid and the second the remote fields, so its app must be
// attached: the first 32 bytes of its id become rsid.
cb::Map peer_of(const CoreNode& from, const CoreNode& to) {
  using cb::Bytes;
  using cb::Value;
  return cb::Map{{"luid", Value(Bytes(from.uid))},
                 {"ruid", Value(Bytes(to.uid))},
                 {"rhid", Value(Bytes(to.hid))},
                 {"rsid", Value(Bytes(to.app->id(), to.app->id() + 32))},
                 {"protocol", "test"}};
}

void subscribe_signals(CoreNode& node) {
  node.app->send(cb::Map{{"op", "signals"}, {"args", cb::Array{}}, {"id", kSignalsId}});
}

bool is_signal(const cb::Value& event, const std::string& name) {
  const cb::Value* id = field(event, "sig");
  const cb::Value* data = field(event, "data");
  return id != nullptr && id->as_integer() == kSignalsId && data != nullptr && data->is_array() &&
         !data->as_array().empty() && data->as_array()[0].is_text() && data->as_array()[0].as_text() == name;
}

bool wait_signal(CoreNode& node, const std::string& name) {
  return !node.wait_event([&](const cb::Value& e) { return is_signal(e, name); }).is_null();
}

bool acked(const cb::Value& reply) { return field(reply, "ack") != nullptr; }

namespace {

bool lists_bytes(const cb::Value& list, const char* key, const std::vector<std::uint8_t>& bytes) {
  if (!list.is_array()) return false;
  for (const cb::Value& e : list.as_array()) {
    const cb::Value* b = field(e, key);
    if (b != nullptr && b->is_bytes() && b->as_bytes() == bytes) return true;
  }
  return false;
}

}  // namespace

bool lists_uid(const cb::Value& list, const std::vector<std::uint8_t>& uid) { return lists_bytes(list, "uid", uid); }

bool lists_ruid(const cb::Value& list, const std::vector<std::uint8_t>& ruid) {
  return lists_bytes(list, "ruid", ruid);
}

bool is_peer_event(const cb::Value& event, bool online) {
  const cb::Value* type = field(event, "type");
  const cb::Value* peer = field(event, "peer");
  if (type == nullptr || !type->is_text() || type->as_text() != "peer" || peer == nullptr) return false;
  // A missing or non-boolean flag matches neither true nor false.
  const cb::Value* flag = field(*peer, "online");
  return flag != nullptr && flag->is_bool() && flag->as_bool() == online;
}

// thread_ is declared last in the class, so the mutex, condition and flag exist before the thread
// uses them.
Trickle::Trickle(std::vector<int> fds)
    : thread_([this, fds = std::move(fds)] {
        const std::uint8_t byte = 'Q';
        std::unique_lock lock(mutex_);
        while (!stop_) {
          // A full buffer is skipped without blocking, and a closed peer gives an error instead of
          // SIGPIPE; both results are ignored, so the other descriptors keep getting bytes.
          for (int fd : fds) ::send(fd, &byte, 1, MSG_NOSIGNAL | MSG_DONTWAIT);
          // Waiting releases the lock, which lets the destructor set the flag and end the pause
          // early.
          stopped_.wait_for(lock, std::chrono::seconds(1), [this] { return stop_; });
        }
      }) {}

Trickle::~Trickle() {
  {
    std::lock_guard lock(mutex_);
    // Set under the lock so the change cannot fall between the thread's check and its sleep, where
    // the notification would be lost.
    stop_ = true;
  }
  stopped_.notify_all();
  thread_.join();
}

}  // namespace quon::testing

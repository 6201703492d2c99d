/*
 * Carries a gate RPC or a poll for questions to the daemon and back along one path. CBOR arguments
 * become a JSON line, a new Unix socket is connected and its listener's uid checked, then the line
 * is written and one reply line read under a shared deadline. parse_reply splits that line into a
 * result or an error text, and failures travel up as text in std::expected. Gate RPCs run this
 * path on detached threads with their own copies of the settings. The ask poller shares a State
 * with its handle, and an eventfd in it cuts waits short; stop() has to join the thread before
 * that State is freed.
 */
#include "backend/gatekeeper.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "app-base/signal_bus.h"
#include "common/fd.h"
#include "common/hex.h"
#include "common/log.h"
#include "common/text.h"
#include "sdk/rpc_server.h"

namespace ostrel_backend::gatekeeper {

using json = nlohmann::json;
using Clock = std::chrono::steady_clock;

namespace {

// Size of one recv, not a limit on the reply: longer lines are gathered over several rounds in
// read_line.
constexpr std::size_t kReadChunk = 8192;

std::string os_error(int err) { return fmt::format("{} (os error {})", std::strerror(err), err); }

// Wording for failures up to the connect, where starting the daemon may help. Errors after that
// are reported without the start command.
std::string not_reachable(std::string_view path, std::string_view why) {
  return fmt::format("gatekeeper daemon not reachable at {} ({}). Start it with: {}", path, why, kStartCommand);
}

// Joins a directory and a relative path the way a path library does: no
// doubled separator when the directory already ends in one.
std::string join(std::string_view dir, std::string_view rest) {
  // An empty directory adds no separator, so "" and "a" give "a", while "/run" and "a" give
  // "/run/a".
  std::string out(dir);
  if (!out.empty() && out.back() != '/') out += '/';
  out += rest;
  return out;
}

// A directory taken from the environment is used only when it is absolute:
// a relative one would put the socket wherever the process happens to run.
std::optional<std::string> usable(std::optional<std::string> value, bool must_be_absolute) {
  // The emptiness test has to come before front() below, which is undefined on an empty string.
  if (!value || value->empty() || !common::is_utf8(*value)) return std::nullopt;
  if (must_be_absolute && value->front() != '/') return std::nullopt;
  return value;
}

// Splits milliseconds into seconds and microseconds: 1500 ms becomes {1, 500000}, and 0 or a
// negative value becomes {0, 1000}.
timeval to_timeval(std::chrono::milliseconds ms) {
  // A zero timeval means "no limit" to the kernel: keep at least 1 ms.
  auto count = std::max<std::int64_t>(ms.count(), 1);
  return timeval{static_cast<time_t>(count / 1000), static_cast<suseconds_t>((count % 1000) * 1000)};
}

// Connects within limits.connect; the kernel's send time-out bounds a
// connect that waits for room in the listener's queue.
std::expected<void, std::string> connect_to(int fd, const std::string& path, std::chrono::milliseconds limit) {
  // Zero-filled, so the byte after the copied path is already the terminator.
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The kernel reads a filesystem socket path up to its first null byte, so an embedded one would
  // connect to a shorter path than the one named.
  if (path.find('\0') != std::string::npos)
    return std::unexpected(not_reachable(path, "paths must not contain interior null bytes"));
  // Equality is refused too, because the terminator needs one byte of sun_path.
  if (path.size() >= sizeof addr.sun_path)
    return std::unexpected(not_reachable(path, "path must be shorter than SUN_LEN"));
  std::memcpy(addr.sun_path, path.data(), path.size());
  timeval tv = to_timeval(limit);
  if (::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv) != 0)
    return std::unexpected(not_reachable(path, os_error(errno)));
  int rc;
  // A signal that interrupts the wait is no failure, so the connect is tried again.
  do {
    rc = ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    // A queue that stayed full for the whole limit ends as EAGAIN.
    int err = errno == EAGAIN || errno == EINPROGRESS ? ETIMEDOUT : errno;
    return std::unexpected(not_reachable(path, os_error(err)));
  }
  return {};
}

// Whoever can bind the path could otherwise read our requests and feed the
// web UI its questions: only a daemon of this user, or a system daemon run
// by root, is trusted.
std::expected<void, std::string> check_listener(int fd, const std::string& path) {
  // For a connected Unix stream socket the kernel reports the credentials the listener had when it
  // called listen(). They come from the kernel, not from anything the peer sends.
  ucred cred{};
  socklen_t n = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &n) != 0)
    return std::unexpected(not_reachable(path, os_error(errno)));
  if (cred.uid != ::geteuid() && cred.uid != 0) {
    return std::unexpected(fmt::format(
        "refusing the gatekeeper daemon at {}: it runs as uid {}, neither this user nor root", path, cred.uid));
  }
  return {};
}

// Outcome of wait_for. Failed leaves poll's errno in place, and waited() reads it from there.
enum class Ready { Yes, TimedOut, Cancelled, Failed };

// Waits until `fd` is ready for `events`, the deadline passes or `cancel`
// (an eventfd, or -1) is signalled.
Ready wait_for(int fd, short events, Clock::time_point deadline, int cancel) {
  // The time left is worked out anew each round, so signals and short polls don't stretch the
  // deadline.
  for (;;) {
    // Rounded up, so 0.4 ms left still waits 1 ms; rounding down would give 0 and report a
    // time-out too early.
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return Ready::TimedOut;
    std::array<pollfd, 2> fds{pollfd{fd, events, 0}, pollfd{cancel, POLLIN, 0}};
    // Caps one poll at a minute, which also keeps the count within an int. A poll that returns 0
    // goes round the loop, where the deadline decides. Without a cancel descriptor just the first
    // entry is passed.
    int rc = ::poll(fds.data(), cancel >= 0 ? 2 : 1, static_cast<int>(std::min<std::int64_t>(left.count(), 60000)));
    if (rc < 0) {
      if (errno == EINTR) continue;
      return Ready::Failed;
    }
    // Looked at before the socket, so a stop wins when both are ready.
    if (cancel >= 0 && fds[1].revents != 0) return Ready::Cancelled;
    // Matches error and hang-up flags as well as the requested events; the caller's next send or
    // recv then finds out which it was.
    if (fds[0].revents != 0) return Ready::Yes;
  }
}

// What the write and the read of one request share. The descriptor and the limits are borrowed
// from request(), and the deadline is a fixed point in time, so a slow write leaves less time for
// the reply.
struct Exchange {
  int fd;
  Clock::time_point deadline;
  const Limits& limits;
  int cancel;
};

// Turns a wait's outcome into success or an error text. The time-out text names the whole exchange
// limit, even if most of it went on an earlier step.
std::expected<void, std::string> waited(Ready ready, std::string_view timed_out, const Limits& limits) {
  switch (ready) {
    case Ready::Yes:
      return {};
    case Ready::TimedOut:
      return std::unexpected(fmt::format("{} within {} ms", timed_out, limits.exchange.count()));
    case Ready::Cancelled:
      return std::unexpected(std::string("gatekeeper request cancelled"));
    case Ready::Failed:
      break;
  }
  // Reached for Failed, so no call that may change errno belongs between the poll and this line.
  return std::unexpected(os_error(errno));
}

// Tries to send first and waits when the socket buffer is full. The cancel descriptor is therefore
// looked at during a wait, not between successful sends.
std::expected<void, std::string> write_all(const Exchange& ex, std::string_view bytes) {
  while (!bytes.empty()) {
    // MSG_NOSIGNAL makes a daemon that has hung up show as EPIPE; otherwise SIGPIPE would by
    // default end the whole process.
    ssize_t n = ::send(ex.fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) return std::unexpected(os_error(errno));
      auto ok = waited(wait_for(ex.fd, POLLOUT, ex.deadline, ex.cancel), "gatekeeper daemon did not take the request",
                       ex.limits);
      if (!ok) return ok;
      continue;
    }
    if (n == 0) return std::unexpected(std::string("failed to write whole buffer"));
    // send may take part of the data, so the next round goes on from the first unsent byte.
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

// The bytes up to and including the first newline, or to the end of the
// stream; longer than limits.max_reply is an error.
std::expected<std::string, std::string> read_line(const Exchange& ex) {
  std::string line;
  std::array<char, kReadChunk> buf;
  for (;;) {
    ssize_t n = ::recv(ex.fd, buf.data(), buf.size(), 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) return std::unexpected(os_error(errno));
      auto ok = waited(wait_for(ex.fd, POLLIN, ex.deadline, ex.cancel), "gatekeeper daemon did not answer", ex.limits);
      if (!ok) return std::unexpected(ok.error());
      continue;
    }
    // End of stream without a newline: whatever arrived is the reply. If that is nothing,
    // parse_reply reports an empty text as unparsable.
    if (n == 0) return line;
    std::string_view chunk(buf.data(), static_cast<std::size_t>(n));
    auto newline = chunk.find('\n');
    // Keeps the newline, so it counts towards max_reply, and drops what follows it in this chunk;
    // the connection carries one reply.
    if (newline != std::string_view::npos) chunk = chunk.substr(0, newline + 1);
    // Checked before appending, so the line doesn't outgrow the limit. With the default of 4194304
    // bytes a line of exactly that length passes and one byte more fails.
    if (line.size() + chunk.size() > ex.limits.max_reply) {
      return std::unexpected(fmt::format("gatekeeper daemon reply longer than {} bytes", ex.limits.max_reply));
    }
    line.append(chunk);
    if (newline != std::string_view::npos) return line;
  }
}

// The deepest nesting of arrays and objects in a JSON text, counted outside
// strings. Converting a reply recurses once per level, so the reply's depth
// is held to what the CBOR reader accepts.
std::size_t json_depth(std::string_view text) {
  // A single pass that doesn't check the syntax. For {"a":["]["]} the brace gives 1 and the
  // bracket 2, the quoted brackets are skipped, and the answer is 2.
  std::size_t depth = 0, deepest = 0;
  bool in_string = false, escaped = false;
  for (char c : text) {
    if (in_string) {
      if (escaped) {
        // An escape covers one character. In "\\" the second backslash is the escaped one, so the
        // quote after it does close the string.
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      // The depth is raised before it is compared, so a lone [ counts as 1.
      deepest = std::max(deepest, ++depth);
    } else if ((c == ']' || c == '}') && depth > 0) {
      // The guard above stops a stray closing bracket from wrapping the unsigned depth round to a
      // huge value; the parser rejects such text later.
      --depth;
    }
  }
  return deepest;
}

// One whole exchange on a connection of its own. The steps run in a fixed order: connect, check
// who listens, switch to non-blocking, write, read, parse. No byte of the request leaves before
// the listener has been checked.
std::expected<json, std::string> request(const std::string& path, std::string_view op, const cbor::Value& args,
                                         const Limits& limits, int cancel) {
  const cbor::Value* sent = &args;
  static const cbor::Value kEmptyMap{cbor::Map{}};
  // Unwraps the RPC argument list: [{"a":1}] is sent as {"a":1} and [] as {}. The empty map is
  // static because sent merely points at it.
  if (const auto* array = args.if_array()) sent = array->empty() ? &kEmptyMap : &array->front();
  json line = json::object();
  line["args"] = cbor_to_json(*sent);
  line["id"] = 1;
  // The dump below escapes line breaks inside strings, so the newline added at its end is the
  // line's only one. Text that isn't UTF-8 gets replacement characters, where the default handler
  // would throw.
  line["op"] = std::string(op);
  // Members sorted by key give the order args, id, op; compact, then the newline.
  std::string bytes = line.dump(-1, ' ', false, json::error_handler_t::replace) + "\n";

  // Owns the socket, so each return below closes it.
  common::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (fd.get() < 0) return std::unexpected(not_reachable(path, os_error(errno)));
  if (auto ok = connect_to(fd.get(), path, limits.connect); !ok) return std::unexpected(ok.error());
  if (auto ok = check_listener(fd.get(), path); !ok) return std::unexpected(ok.error());
  // Switched after the connect, which needs a blocking socket for its send time-out to apply. From
  // here on a full or empty buffer gives EAGAIN, and wait_for applies the deadline and the cancel.
  int flags = ::fcntl(fd.get(), F_GETFL);
  if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags | O_NONBLOCK) != 0) return std::unexpected(os_error(errno));

  // The clock starts after the connect, so with the defaults a request may take about 2 s plus 30
  // s.
  Exchange ex{fd.get(), Clock::now() + limits.exchange, limits, cancel};
  if (auto ok = write_all(ex, bytes); !ok) return std::unexpected(ok.error());
  auto reply = read_line(ex);
  if (!reply) return std::unexpected(reply.error());
  return parse_reply(*reply);
}

// Settles the socket path for call() and the poller, which differ in whether they pass a cancel
// descriptor.
std::expected<json, std::string> request_with(std::string_view op, const cbor::Value& args, const Settings& settings,
                                              int cancel) {
  std::string path = settings.socket_path;
  if (path.empty()) {
    auto resolved = socket_path();
    if (!resolved) return std::unexpected(resolved.error());
    path = std::move(*resolved);
  }
  return request(path, op, args, settings.limits, cancel);
}

}  // namespace

std::expected<std::string, std::string> socket_path_from(const EnvLookup& env) {
  // The override may be relative, unlike the two directories below.
  if (auto path = usable(env(kSocketEnv), false)) return *path;
  if (auto dir = usable(env("XDG_RUNTIME_DIR"), true)) return join(*dir, kSocketFileName);
  if (auto home = usable(env("HOME"), true)) {
    // A HOME of /home/u gives /home/u/.config/gatekeeper/gatekeeper.sock.
    return join(join(join(*home, ".config"), kRunDirName), kSocketFileName);
  }
  return std::unexpected(fmt::format(
      "gatekeeper socket path unknown: none of {}, XDG_RUNTIME_DIR or HOME is set to a usable path", kSocketEnv));
}

std::expected<std::string, std::string> socket_path() {
  return socket_path_from([](std::string_view name) -> std::optional<std::string> {
    // getenv needs a terminated string, which a string_view doesn't promise, hence the copy of the
    // name.
    const char* value = std::getenv(std::string(name).c_str());
    if (value == nullptr) return std::nullopt;
    return std::string(value);
  });
}

std::expected<json, std::string> parse_reply(std::string_view line) {
  if (!common::is_utf8(line)) return std::unexpected(std::string("stream did not contain valid UTF-8"));
  // Measured on the raw text, so a reply nested too deeply is turned away before a tree is built
  // from it.
  if (json_depth(line) > cbor::kMaxDepth) {
    return std::unexpected(fmt::format("unparsable daemon response: nested deeper than {} levels", cbor::kMaxDepth));
  }
  json reply;
  try {
    // The newline that read_line kept is white space to the parser. The exception is caught here
    // because callers expect errors as values.
    reply = json::parse(line);
  } catch (const json::exception& e) {
    return std::unexpected(fmt::format("unparsable daemon response: {}", e.what()));
  }
  if (reply.is_object()) {
    // "ok" first: a reply with both is a success.
    if (auto ok = reply.find("ok"); ok != reply.end()) return std::move(*ok);
    // An error that isn't text, as in {"error": 5}, falls through to the general message below.
    // For "ok" the key alone decides, so {"ok": null} is a success.
    if (auto error = reply.find("error"); error != reply.end() && error->is_string()) {
      return std::unexpected(error->get<std::string>());
    }
  }
  return std::unexpected(std::string("unknown daemon error"));
}

std::expected<json, std::string> call_at(const std::string& path, std::string_view op, const cbor::Value& args,
                                         const Limits& limits) {
  // -1 means no cancel descriptor, so this call ends by an answer, an error or its time limits.
  return request(path, op, args, limits, -1);
}

std::expected<json, std::string> call(std::string_view op, const cbor::Value& args, const Settings& settings) {
  return request_with(op, args, settings, -1);
}

// ---- Conversions ---------------------------------------------------------

json cbor_to_json(const cbor::Value& value) {
  using Kind = cbor::Value::Kind;
  // Array and Map recurse once per level, so the stack used grows with the nesting of the value.
  switch (value.kind()) {
    case Kind::Integer:
      if (auto n = value.if_i64()) return json(*n);
      return json(nullptr);
    case Kind::Bytes:
      // One-way: json_to_cbor gives such hex back as text, not as bytes.
      return json(common::hex_encode(value.as_bytes()));
    case Kind::Float:
      // JSON has no spelling for NaN or infinity.
      if (std::isfinite(value.as_float())) return json(value.as_float());
      return json(nullptr);
    case Kind::Text:
      return json(value.as_text());
    case Kind::Bool:
      return json(value.as_bool());
    case Kind::Array: {
      json out = json::array();
      for (const auto& item : value.as_array()) out.push_back(cbor_to_json(item));
      return out;
    }
    case Kind::Map: {
      json out = json::object();
      for (const auto& [key, item] : value.as_map()) {
        // Assignment through the index overwrites, which is how the later of two equal keys wins.
        if (const auto* text = key.if_text()) out[*text] = cbor_to_json(item);
      }
      return out;
    }
    case Kind::Null:
    case Kind::Tag:
    case Kind::Simple:
      break;
  }
  return json(nullptr);
}

cbor::Value json_to_cbor(const json& value) {
  switch (value.type()) {
    case json::value_t::boolean:
      return cbor::Value(value.get<bool>());
    // The parser uses this type for negative integers and number_unsigned for the others, so both
    // need a case.
    case json::value_t::number_integer:
      return cbor::Value(value.get<std::int64_t>());
    case json::value_t::number_unsigned: {
      auto n = value.get<std::uint64_t>();
      // 9223372036854775807 is the last value kept as an integer; one more becomes a double, which
      // holds about 53 significant bits and so may round.
      if (n <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return cbor::Value(n);
      return cbor::Value(static_cast<double>(n));
    }
    case json::value_t::number_float:
      return cbor::Value(value.get<double>());
    case json::value_t::string:
      return cbor::Value(value.get<std::string>());
    case json::value_t::array: {
      cbor::Array out;
      out.reserve(value.size());
      for (const auto& item : value) out.push_back(json_to_cbor(item));
      return cbor::Value(std::move(out));
    }
    case json::value_t::object: {
      // The object is kept sorted by key, in byte order.
      cbor::Map out;
      out.reserve(value.size());
      for (const auto& [key, item] : value.items()) out.emplace_back(cbor::Value(key), json_to_cbor(item));
      return cbor::Value(std::move(out));
    }
    case json::value_t::null:
    case json::value_t::binary:
    case json::value_t::discarded:
      break;
  }
  return cbor::Value(cbor::Null{});
}

// ---- Gate methods ----------------------------------------------------------

namespace {

// What a method sends as the daemon's "args".
enum class Sent {
  Nothing,    // {}
  FirstArg,   // the first RPC argument
  FileOfArg,  // {"file": the first RPC argument when it is text, else ""}
};

// Both views point at string literals, so copies of a row stay valid on any thread.
struct GateMethod {
  std::string_view name;
  std::string_view op;
  Sent sent;
};

constexpr std::array<GateMethod, 7> kGateMethods{{
    {"gate.ping", "ping", Sent::Nothing},
    {"gate.rules.list", "rules.list", Sent::Nothing},
    {"gate.rules.revoke", "rules.revoke", Sent::FirstArg},
    {"gate.records.list", "records.list", Sent::Nothing},
    {"gate.records.summary", "records.summary", Sent::FileOfArg},
    {"gate.ask.answer", "ask.answer", Sent::FirstArg},
    {"gate.survey.tree", "survey.tree", Sent::FileOfArg},
}};

// Shapes the RPC arguments for the daemon. The FirstArg case hands the list on whole, since
// request() takes its first element; the other two cases build a map, which request() sends as it
// is.
cbor::Value daemon_args(Sent sent, cbor::Value args) {
  switch (sent) {
    case Sent::Nothing:
      break;
    case Sent::FirstArg:
      return args;
    case Sent::FileOfArg: {
      // A value that isn't an array counts as the first argument itself. So ["x"] and "x" both
      // give {"file":"x"}, while [] and [5] give {"file":""}.
      const cbor::Value* first = &args;
      if (const auto* array = args.if_array()) first = array->empty() ? nullptr : &array->front();
      std::string file = first != nullptr && first->is_text() ? first->as_text() : std::string();
      return cbor::Value(cbor::Map{{cbor::Value("file"), cbor::Value(std::move(file))}});
    }
  }
  return cbor::Value(cbor::Map{});
}

// One gate request: owns the argument and the reply handle, and answers once.
struct GateRequest {
  std::string_view op;
  cbor::Value args;
  sdk::Reply reply;
  Settings settings;

  // Blocks for the whole exchange, so it belongs on a thread of its own. One of the two branches
  // runs, which keeps it to a single answer.
  void run() {
    auto result = call(op, args, settings);
    if (result) {
      reply.send(json_to_cbor(*result));
    } else {
      reply.error_msg(1, result.error());
    }
  }
};

}  // namespace

void register_gate_methods(sdk::Server& server, Settings settings) {
  for (const auto& method : kGateMethods) {
    server.register_method(std::string(method.name), [method, settings](cbor::Value args, sdk::Reply reply) {
      // Shared between this handler and the new thread: if the thread can't start, the reply
      // handle is still here to answer with. Otherwise the last owner to finish frees the request.
      auto request = std::make_shared<GateRequest>(
          GateRequest{method.op, daemon_args(method.sent, std::move(args)), std::move(reply), settings});
      try {
        // Detached, so nothing waits for it; the limits in settings bound how long it lives.
        std::thread([request] { request->run(); }).detach();
      } catch (const std::system_error& e) {
        request->reply.error_msg(1, fmt::format("cannot start a gatekeeper request: {}", e.what()));
      }
    });
  }
}

// ---- Ask listener ----------------------------------------------------------

struct AskListener::State {
  // Held by the poller until it ends, so the bus outlives its last emit.
  std::shared_ptr<app_base::SignalBus> bus;
  Settings settings;
  // Signalled once by stop(); stays readable, so every later wait ends at once.
  common::UniqueFd stop_event{::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)};
  std::thread thread;
  // Lets one stop() at a time test and join the thread; two joins at once would be undefined.
  std::mutex stop_mutex;
};

namespace {

// The id of a pending question: an integer from 0 to 2^63-1.
std::optional<std::int64_t> question_id(const json& reply) {
  if (!reply.is_object()) return std::nullopt;
  auto id = reply.find("id");
  if (id == reply.end()) return std::nullopt;
  // Tested first because is_number_integer() is also true for unsigned values. One above 2^63-1
  // ends as no id and isn't tried as a signed number.
  if (id->is_number_unsigned()) {
    auto n = id->get<std::uint64_t>();
    if (n <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return static_cast<std::int64_t>(n);
  } else if (id->is_number_integer() && id->get<std::int64_t>() >= 0) {
    return id->get<std::int64_t>();
  }
  return std::nullopt;
}

bool stop_requested(int event) {
  // A zero time-out makes this a mere look, and the event isn't read, so it stays signalled for
  // later checks.
  pollfd p{event, POLLIN, 0};
  return ::poll(&p, 1, 0) > 0;
}

// The poller's body: ask, forward a new question, pause, until the stop event is signalled. The
// event also serves as the cancel descriptor of each request, so a stop ends a wait for the
// daemon's answer.
void poll_questions(AskListener::State& state) {
  const int stop = state.stop_event.get();
  // The last question forwarded; -1 for none, so the next one goes out even
  // when it reuses an earlier id.
  std::int64_t last = -1;
  const cbor::Value ask_args{cbor::Array{}};
  while (!stop_requested(stop)) {
    auto reply = request_with("ask.next", ask_args, state.settings, stop);
    // Checked again because the request may have ended through the stop itself; a question that
    // arrives together with a stop isn't forwarded.
    if (stop_requested(stop)) break;
    if (reply) {
      // Answers with ids 4, 4, none, 4 emit twice: the repeat is skipped and the gap resets last.
      // A failed request leaves last alone, so a short outage doesn't send the same question
      // again.
      auto id = question_id(*reply);
      if (!id) {
        last = -1;
      } else if (*id != last) {
        last = *id;
        state.bus->emit("gate.ask", cbor::Array{json_to_cbor(*reply)});
      }
    }
    // A daemon that is away, or answers an error, is asked again later.
    wait_for(stop, POLLIN, Clock::now() + state.settings.poll_interval, -1);
  }
}

}  // namespace

AskListener::AskListener(std::shared_ptr<State> state) : state_(std::move(state)) {}

// Joins before state_ is released; the thread works on a plain pointer into that state.
AskListener::~AskListener() { stop(); }

// Has to be called from a thread other than the poller, as it waits for that thread to end.
void AskListener::stop() {
  std::lock_guard lock(state_->stop_mutex);
  std::uint64_t one = 1;
  // Written before the join, which would otherwise wait for a loop that nobody told to end.
  [[maybe_unused]] auto n = ::write(state_->stop_event.get(), &one, sizeof one);
  if (state_->thread.joinable()) state_->thread.join();
}

std::shared_ptr<AskListener> start_ask_listener(std::shared_ptr<app_base::SignalBus> bus, Settings settings) {
  // Lives on the heap, so the address given to the thread stays the same when ownership moves to
  // the handle below.
  auto state = std::make_shared<AskListener::State>();
  // Like any thread of the start-up, a poller that cannot start is fatal.
  if (state->stop_event.get() < 0) {
    common::logf("[gate] cannot start the ask listener: {}", os_error(errno));
    std::abort();
  }
  // Both fields are set before the thread starts, since it reads them without a lock.
  state->bus = std::move(bus);
  state->settings = std::move(settings);
  try {
    // The plain pointer relies on the handle, whose destructor joins the thread while the state
    // still exists.
    state->thread = std::thread([raw = state.get()] { poll_questions(*raw); });
  } catch (const std::system_error& e) {
    common::logf("[gate] cannot start the ask listener: {}", e.what());
    std::abort();
  }
  return std::make_shared<AskListener>(std::move(state));
}

}  // namespace ostrel_backend::gatekeeper

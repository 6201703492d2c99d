/*
 * Carries out the commands a page sends to its window: picks the handler by command name, checks
 * the arguments, and answers through the invocation's resolver. invoke_handler also decides where
 * the work runs: the two bridge commands at once on the calling thread, logging and dialogs on the
 * task pool, and the file reading of the ingests on the blocking pool. Argument readers hand back
 * an error text instead of throwing, and the handlers turn it into a rejection. The real work sits
 * behind CommandEnv (bridge registry, file ingest, dialogs, dropped paths), and the Unavailable
 * classes stand in where a host has no ingest or dialogs to offer.
 */
#include "shell/commands.h"

#include <cctype>

#include <fmt/format.h>

#include "app-base/ingest_allow.h"
#include "app-base/rpc_bridge.h"
#include "common/text.h"
#include "shell/bridge/bridge_commands.h"
#include "shell/managed_state.h"

namespace shell {

namespace {

using app_base::CommandBody;

// An argument the framework rejects before the command runs.
std::string argument_error(std::string_view command, std::string_view key, std::string_view why) {
  // The key is printed before the command, the reverse of the parameter order. A files_pick whose
  // multiple is "yes" is refused with a text that names multiple, then files_pick, and ends in
  // "expected a boolean".
  return fmt::format("invalid argument `{}` for command {}: {}", key, command, why);
}

// The body as a JSON object's entries; an argument error otherwise.
std::expected<Json, std::string> object_body(const Invocation& inv, std::string_view key) {
  if (inv.body.kind != CommandBody::Kind::Json) {
    return std::unexpected(argument_error(inv.command, key, "the body is raw bytes, not named arguments"));
  }
  // With exceptions turned off, malformed text comes back as a discarded value, so a page's bad
  // JSON becomes a rejection and not a throw on the delivering thread or in a pool task.
  Json body = Json::parse(inv.body.json, nullptr, false);
  if (body.is_discarded() || !body.is_object()) {
    return std::unexpected(argument_error(inv.command, key, "the body is not an object of named arguments"));
  }
  return body;
}

// Parses the body anew on each call, so a command with two texts parses it twice; the result is a
// copy and does not point into that parsed body. A null counts as missing, but an empty text
// passes.
std::expected<std::string, std::string> text_arg(const Invocation& inv, std::string_view key) {
  auto body = object_body(inv, key);
  if (!body) return std::unexpected(body.error());
  auto it = body->find(key);
  if (it == body->end() || it->is_null()) return std::unexpected(argument_error(inv.command, key, "missing required key"));
  if (!it->is_string()) return std::unexpected(argument_error(inv.command, key, "expected a text"));
  return it->get<std::string>();
}

// Strict about the type: 0, 1 or "true" is refused, and so is a missing key, so no default is
// assumed.
std::expected<bool, std::string> bool_arg(const Invocation& inv, std::string_view key) {
  auto body = object_body(inv, key);
  if (!body) return std::unexpected(body.error());
  auto it = body->find(key);
  if (it == body->end() || it->is_null()) return std::unexpected(argument_error(inv.command, key, "missing required key"));
  if (!it->is_boolean()) return std::unexpected(argument_error(inv.command, key, "expected a boolean"));
  return it->get<bool>();
}

// The dialog's caller: the window, and the optional text `title` (absent,
// null or a body of no named arguments: none).
std::expected<DialogCaller, std::string> caller_of(const Invocation& inv) {
  DialogCaller caller{inv.label, {}};
  if (inv.body.kind != CommandBody::Kind::Json) return caller;
  Json body = Json::parse(inv.body.json, nullptr, false);
  if (body.is_discarded() || !body.is_object()) return caller;
  auto it = body.find("title");
  if (it == body.end() || it->is_null()) return caller;
  // A missing title is fine, but one of the wrong type still fails the command.
  if (!it->is_string()) return std::unexpected(argument_error(inv.command, "title", "expected a text"));
  caller.title = it->get<std::string>();
  return caller;
}

// Optional: absent or null is none.
std::expected<std::optional<std::vector<std::string>>, std::string> texts_arg(const Invocation& inv,
                                                                             std::string_view key) {
  auto body = object_body(inv, key);
  if (!body) return std::unexpected(body.error());
  auto it = body->find(key);
  // The outer value is success and the inner optional is empty. An empty list is a different
  // result: it comes back as a present list with no entries.
  if (it == body->end() || it->is_null()) return std::optional<std::vector<std::string>>();
  if (!it->is_array()) return std::unexpected(argument_error(inv.command, key, "expected a list of texts"));
  std::vector<std::string> texts;
  for (const Json& item : *it) {
    if (!item.is_string()) return std::unexpected(argument_error(inv.command, key, "expected a list of texts"));
    texts.push_back(item.get<std::string>());
  }
  return std::optional<std::vector<std::string>>(std::move(texts));
}

// The reference is passed on in the form the page sent it, text or integer; 1.5, true or an object
// is refused.
std::expected<Json, std::string> channel_arg(const Invocation& inv) {
  auto body = object_body(inv, "channel");
  if (!body) return std::unexpected(body.error());
  auto it = body->find("channel");
  if (it == body->end() || it->is_null()) {
    return std::unexpected(argument_error(inv.command, "channel", "missing required key"));
  }
  if (!it->is_string() && !it->is_number_integer()) {
    return std::unexpected(argument_error(inv.command, "channel", "expected a channel reference"));
  }
  return *it;
}

// Joins an ingest's result to the page's reply; called at the end of a blocking pool job, so the
// resolver is answered from that pool's thread.
void answer(Resolver& resolver, std::expected<Json, std::string> result) {
  if (result) {
    resolver.resolve(std::move(*result));
  } else {
    resolver.reject(std::move(result.error()));
  }
}

std::expected<Json, std::string> record_or_error(std::expected<FileRecord, std::string> result) {
  if (!result) return std::unexpected(std::move(result.error()));
  return to_json(*result);
}

// Returns a reference, so the managed state must keep its registry alive while the caller uses it.
// Without a state or a registry the static empty one is returned, which outlives the call and
// holds no bridge for a label.
const app_base::BridgeRegistry& registry_of(const CommandEnv& env) {
  static const app_base::BridgeRegistry kNone;
  auto registry = env.state ? env.state->get<app_base::BridgeRegistry>() : nullptr;
  return registry ? *registry : kNone;
}

void rpc_init(const CommandEnv& env, Invocation& inv) {
  // A window without a bridge fails with that, whatever its arguments.
  auto channel_ref = channel_arg(inv);
  // The argument error is reported only when the label has a bridge. Otherwise control falls
  // through with a null channel, and the call below supplies the error about the bridge.
  if (!channel_ref && registry_of(env).get(inv.label)) return inv.resolver->reject(channel_ref.error());
  std::shared_ptr<app_base::PageChannel> channel;
  if (channel_ref && env.make_channel) channel = env.make_channel(inv.label, *channel_ref);
  // The qualified name reaches the bridge's rpc_init; the bare name would find this function,
  // which hides it.
  auto attached = shell::rpc_init(inv.label, registry_of(env), std::move(channel));
  if (!attached) return inv.resolver->reject(attached.error());
  inv.resolver->resolve(nullptr);
}

// The body goes to the bridge as it came, raw or JSON, with no argument check here.
void rpc_send(const CommandEnv& env, Invocation& inv) {
  auto sent = shell::rpc_send(inv.label, registry_of(env), inv.body);
  if (!sent) return inv.resolver->reject(sent.error());
  inv.resolver->resolve(nullptr);
}

void webui_log(Invocation& inv) {
  auto logged = shell::webui_log(inv.body);
  if (!logged) return inv.resolver->reject(logged.error());
  inv.resolver->resolve(nullptr);
}

// Arguments are checked in the order multiple, filters, title, and the first bad one is the one
// reported. Once the dialog is called, answering belongs to the dialog, which gets the shared
// resolver and may use it after this function has returned.
void files_pick(const CommandEnv& env, Invocation& inv) {
  auto multiple = bool_arg(inv, "multiple");
  if (!multiple) return inv.resolver->reject(multiple.error());
  auto filters = texts_arg(inv, "filters");
  if (!filters) return inv.resolver->reject(filters.error());
  auto caller = caller_of(inv);
  if (!caller) return inv.resolver->reject(caller.error());
  env.dialogs->files_pick(*multiple, std::move(*filters), std::move(*caller), inv.resolver);
}

void backup_pick_save(const CommandEnv& env, Invocation& inv) {
  auto name = text_arg(inv, "name");
  if (!name) return inv.resolver->reject(name.error());
  auto caller = caller_of(inv);
  if (!caller) return inv.resolver->reject(caller.error());
  env.dialogs->backup_pick_save(std::move(*name), std::move(*caller), inv.resolver);
}

// Needs no argument: a body that is not an object still opens the dialog, only without a title.
void backup_pick_open(const CommandEnv& env, Invocation& inv) {
  auto caller = caller_of(inv);
  if (!caller) return inv.resolver->reject(caller.error());
  env.dialogs->backup_pick_open(std::move(*caller), inv.resolver);
}

void files_export(const CommandEnv& env, Invocation& inv) {
  auto hash = text_arg(inv, "hash");
  if (!hash) return inv.resolver->reject(hash.error());
  auto name = text_arg(inv, "name");
  if (!name) return inv.resolver->reject(name.error());
  auto caller = caller_of(inv);
  if (!caller) return inv.resolver->reject(caller.error());
  env.dialogs->files_export(std::move(*hash), std::move(*name), std::move(*caller), inv.resolver);
}

// The ingests read whole files and may transcode: they run on the blocking
// pool so the thread that delivers invocations (the window's) stays free.
void files_ingest(const CommandEnv& env, Invocation inv) {
  // The argument and the drop are checked on the calling thread, so a refused path never reaches
  // the pool.
  auto path = text_arg(inv, "path");
  if (!path) return inv.resolver->reject(path.error());
  // Only what the user dropped on this window, each drop once.
  if (!env.dropped || !env.dropped->take(inv.label, *path)) {
    return inv.resolver->reject(fmt::format("files_ingest: {} was not dropped on this window", *path));
  }
  // The job owns its path and its own copies of the ingest and resolver handles, because this
  // function's invocation is gone by the time the job may run. If the ingest then fails, nothing
  // here puts the drop back.
  env.spawn_blocking([ingest = env.ingest, resolver = inv.resolver, path = std::move(*path)]() mutable {
    answer(*resolver, record_or_error(ingest->ingest_path(path)));
  });
}

void files_ingest_bytes(const CommandEnv& env, Invocation inv) {
  auto bytes = ingest_body_bytes(inv.body);
  if (!bytes) return inv.resolver->reject(bytes.error());
  std::string name = decode_file_name(header_text(inv.headers, "x-file-name"));
  std::string type = header_text(inv.headers, "x-file-type");
  // The lambda is mutable so that it can move the bytes and names out of its captures without
  // copying a whole file again; it can therefore do its work only once.
  env.spawn_blocking([ingest = env.ingest, resolver = inv.resolver, bytes = std::move(*bytes), name = std::move(name),
                      type = std::move(type)]() mutable {
    answer(*resolver, record_or_error(ingest->ingest_bytes(std::move(bytes), std::move(name), std::move(type))));
  });
}

class UnavailableIngest final : public FileIngest {
 public:
  std::expected<FileRecord, std::string> ingest_path(const std::string&) override {
    return std::unexpected(std::string("file store not available yet"));
  }
  std::expected<FileRecord, std::string> ingest_bytes(std::vector<std::uint8_t>, std::string, std::string) override {
    return std::unexpected(std::string("file store not available yet"));
  }
};

// Rejects at once, so the page's call ends with an error and is not left waiting for a dialog that
// will not open.
class UnavailableDialogs final : public DialogCommands {
 public:
  void files_pick(bool, std::optional<std::vector<std::string>>, DialogCaller, std::shared_ptr<Resolver> answer) override {
    answer->reject("files_pick: not available yet");
  }
  void backup_pick_save(std::string, DialogCaller, std::shared_ptr<Resolver> answer) override {
    answer->reject("backup_pick_save: not available yet");
  }
  void backup_pick_open(DialogCaller, std::shared_ptr<Resolver> answer) override {
    answer->reject("backup_pick_open: not available yet");
  }
  void files_export(std::string, std::string, DialogCaller, std::shared_ptr<Resolver> answer) override {
    answer->reject("files_export: not available yet");
  }
};

// Accepts tab and 0x20 to 0x7e. The loop variable is unsigned so that bytes from 0x80 up compare
// as large values and not as negative ones.
bool visible_ascii(std::string_view text) {
  for (unsigned char c : text) {
    if (c != '\t' && (c < 0x20 || c > 0x7e)) return false;
  }
  return true;
}

// Returns -1 for a character that is no hex digit, since 0 is a valid result.
int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

// The same four keys as the harness's files_ingest_bytes reply, so a page reads both alike; change
// them together.
Json to_json(const FileRecord& record) {
  Json j = Json::object();
  j["hash"] = record.hash;
  j["name"] = record.name;
  j["type"] = record.type;
  j["size"] = record.size;
  return j;
}

std::shared_ptr<FileIngest> unavailable_ingest() { return std::make_shared<UnavailableIngest>(); }
std::shared_ptr<DialogCommands> unavailable_dialogs() { return std::make_shared<UnavailableDialogs>(); }

std::string unknown_command_text(std::string_view command) { return fmt::format("command {} not found", command); }

// Takes the bytes raw or as a JSON array of numbers: [1,255] gives two bytes and [] gives none,
// which is still a success. One bad item fails the whole body.
std::expected<std::vector<std::uint8_t>, std::string> ingest_body_bytes(const CommandBody& body) {
  if (body.kind == CommandBody::Kind::Raw) return body.raw;
  const std::string kNotBytes = "files_ingest_bytes expects raw bytes or a byte array";
  Json value = Json::parse(body.json, nullptr, false);
  if (value.is_discarded() || !value.is_array()) return std::unexpected(kNotBytes);
  std::vector<std::uint8_t> bytes;
  bytes.reserve(value.size());
  for (const Json& item : value) {
    // Only a plain unsigned integer: -1, 1.5, 1e0 and 256 are no bytes.
    if (!item.is_number_unsigned() || item.get<std::uint64_t>() > 255) {
      return std::unexpected(std::string("files_ingest_bytes: non-byte value in JSON array"));
    }
    bytes.push_back(static_cast<std::uint8_t>(item.get<std::uint64_t>()));
  }
  return bytes;
}

std::string header_text(const Headers& headers, std::string_view name) {
  for (const auto& [key, value] : headers) {
    // Equal lengths are required first, which also keeps name[i] in range in the loop below.
    if (key.size() != name.size()) continue;
    bool same = true;
    for (std::size_t i = 0; i < key.size() && same; ++i) {
      // The cast matters: std::tolower is undefined for a negative char.
      same = std::tolower(static_cast<unsigned char>(key[i])) == std::tolower(static_cast<unsigned char>(name[i]));
    }
    // The first header with the name decides. If its value has a character outside visible ASCII
    // the result is empty, the same as for a missing header, and later headers of that name are
    // not tried.
    if (same) return visible_ascii(value) ? value : std::string();
  }
  return {};
}

// Undoes percent-encoding: "a%20b" becomes "a b", and "%C3%A9" becomes the two bytes of one UTF-8
// letter. Anything malformed yields an empty name, not a partly decoded one.
std::string decode_file_name(std::string_view value) {
  if (!visible_ascii(value)) return {};
  std::string out;
  out.reserve(value.size());
  for (std::size_t i = 0; i < value.size(); ++i) {
    if (value[i] != '%') {
      out.push_back(value[i]);
      continue;
    }
    // Two characters must follow the percent sign. In "100%" it stands at index 3 of 4, and 3 + 2
    // is past the end, so the name is refused.
    if (i + 2 >= value.size()) return {};
    const int hi = hex_digit(value[i + 1]);
    const int lo = hex_digit(value[i + 2]);
    if (hi < 0 || lo < 0) return {};
    out.push_back(static_cast<char>(hi * 16 + lo));
    i += 2;
  }
  // Checked on the decoded bytes, since "%FF" is plain ASCII before decoding and invalid UTF-8
  // after it.
  return common::is_utf8(std::string_view(out)) ? out : std::string();
}

bool invoke_handler(const CommandEnv& env, Invocation inv) {
  // Refers into inv, so it must not be read once inv is moved; the branches below that move inv
  // return right after.
  const std::string& name = inv.command;
  // The bridge's two commands run right here, on the thread that delivers
  // the page's messages (the window's), so the server receives the channel
  // and the frames in the page's order; each method handler starts its own
  // task.
  if (name == "rpc_init") {
    rpc_init(env, inv);
    return true;
  }
  if (name == "rpc_send") {
    rpc_send(env, inv);
    return true;
  }
  // Task commands: handed to the task pool whole.
  using Task = void (*)(const CommandEnv&, Invocation&);
  Task task = nullptr;
  if (name == "webui_log") {
    // The wrapper gives webui_log, which needs no environment, the signature that Task expects.
    task = [](const CommandEnv&, Invocation& i) { webui_log(i); };
  } else if (name == "files_pick") {
    task = files_pick;
  } else if (name == "backup_pick_save") {
    task = backup_pick_save;
  } else if (name == "backup_pick_open") {
    task = backup_pick_open;
  } else if (name == "files_export") {
    task = files_export;
  }
  if (task != nullptr) {
    // Copies env and takes over inv, so the task does not depend on the caller's objects. Tasks
    // may finish in another order than the page sent them.
    env.spawn_task([env, task, inv = std::move(inv)]() mutable { task(env, inv); });
    return true;
  }
  if (name == "files_ingest") {
    files_ingest(env, std::move(inv));
    return true;
  }
  if (name == "files_ingest_bytes") {
    files_ingest_bytes(env, std::move(inv));
    return true;
  }
  if (name == "dashboard_close") {
    // Answered before the close is requested, while the page waiting for the reply is still there.
    inv.resolver->resolve(nullptr);
    // From any other window it does nothing.
    if (inv.label == "dashboard" && env.close_dashboard) env.close_dashboard();
    return true;
  }
  // The resolver has not been answered here; false leaves that to the caller, and
  // unknown_command_text has the wording.
  return false;
}

}  // namespace shell

// The web view's commands: one invocation from the page (a command name, a
// body of JSON or raw bytes, headers, the calling window and a one-shot
// answer) and the dispatcher of the ten commands. Nothing here touches GTK:
// the window turns script messages into invocations, and tests build them
// directly.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "app-base/command_body.h"

namespace app_base {
class IngestAllowSet;
class PageChannel;
}  // namespace app_base

namespace shell {

class ManagedState;
using Json = nlohmann::ordered_json;
using Headers = std::vector<std::pair<std::string, std::string>>;

// The one-shot answer of an invocation; the page sees a rejection's text as
// the value its call rejects with.
class Resolver {
 public:
  virtual ~Resolver() = default;
  virtual void resolve(Json value) = 0;
  virtual void reject(std::string text) = 0;
};

struct Invocation {
  std::string command;
  app_base::CommandBody body;
  Headers headers;
  std::string label;  // the calling window's
  std::shared_ptr<Resolver> resolver;
};

// A stored file as the commands answer it: hash, name, type, size.
struct FileRecord {
  std::string hash;  // lower-case hex
  std::string name;
  std::string type;
  std::uint64_t size = 0;
};
Json to_json(const FileRecord& record);

// The blob store's ingest as the file commands need it. Both calls block;
// the dispatcher runs them on the blocking pool.
class FileIngest {
 public:
  virtual ~FileIngest() = default;
  virtual std::expected<FileRecord, std::string> ingest_path(const std::string& path) = 0;
  virtual std::expected<FileRecord, std::string> ingest_bytes(std::vector<std::uint8_t> bytes, std::string name,
                                                              std::string type) = 0;
};

// The file store has no ingest yet: every call fails with
// "file store not available yet".
std::shared_ptr<FileIngest> unavailable_ingest();

// Who asks for a dialog: the label of the calling window, which the dialog
// belongs to, and the title the page gives it (the optional argument
// `title` of every dialog command; empty: the dialog's own).
struct DialogCaller {
  std::string window;
  std::string title;
};

// The bodies of the dialog commands, each started on the task pool with
// its checked arguments. Each answers through `answer`, later: it shows a
// dialog and returns without waiting for the user.
class DialogCommands {
 public:
  virtual ~DialogCommands() = default;
  virtual void files_pick(bool multiple, std::optional<std::vector<std::string>> filters, DialogCaller caller,
                          std::shared_ptr<Resolver> answer) = 0;
  virtual void backup_pick_save(std::string name, DialogCaller caller, std::shared_ptr<Resolver> answer) = 0;
  virtual void backup_pick_open(DialogCaller caller, std::shared_ptr<Resolver> answer) = 0;
  virtual void files_export(std::string hash, std::string name, DialogCaller caller,
                            std::shared_ptr<Resolver> answer) = 0;
};

// No native dialogs yet: each command fails with "{command}: not available yet".
std::shared_ptr<DialogCommands> unavailable_dialogs();

using Spawn = std::function<void(std::move_only_function<void()>)>;

// What the commands reach: the managed state (the bridge registry), the
// file and dialog bodies, the drops the user made, the page channels, and
// where tasks and blocking work run.
struct CommandEnv {
  std::shared_ptr<ManagedState> state;
  std::shared_ptr<FileIngest> ingest;
  std::shared_ptr<DialogCommands> dialogs;
  std::shared_ptr<app_base::IngestAllowSet> dropped;
  // The page's channel for rpc_init's `channel` argument in the window of
  // this label; null when the window is gone.
  std::function<std::shared_ptr<app_base::PageChannel>(const std::string& label, const Json& channel)> make_channel;
  // Closes the dashboard's window after its answer; dashboard_close calls it
  // only from that window.
  std::function<void()> close_dashboard;
  Spawn spawn_task;
  Spawn spawn_blocking;
};

// Dispatches one invocation: true when the name is one of the ten commands
// (answered now or later through the resolver), false for any other name
// (unanswered: the caller answers with unknown_command_text).
bool invoke_handler(const CommandEnv& env, Invocation invocation);

// The answer to a name that is no command.
std::string unknown_command_text(std::string_view command);

// files_ingest_bytes' body: raw bytes as they are, or a JSON array of
// integers 0..255. Errors: "files_ingest_bytes: non-byte value in JSON
// array", "files_ingest_bytes expects raw bytes or a byte array".
std::expected<std::vector<std::uint8_t>, std::string> ingest_body_bytes(const app_base::CommandBody& body);

// A header's value (name compared without letter case): the empty text
// when absent or when any byte is other than a tab or space to tilde.
std::string header_text(const Headers& headers, std::string_view name);

// The page sends a file name percent-encoded (its UTF-8 bytes): decoded
// here. A malformed escape, a result that is not UTF-8 or a raw byte that
// header_text refuses gives the empty text.
std::string decode_file_name(std::string_view value);

}  // namespace shell

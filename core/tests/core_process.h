// Test support for the core as a running program: a scratch state
// directory, the quon-core executable as a child process that the test
// ends by pid, and a raw app stream that speaks the opener, frames and the
// admission exchange byte by byte.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "common/cbor.h"
#include "common/testing/child_process.h"

namespace quon::testing {

namespace cb = common::cbor;

using Clock = std::chrono::steady_clock;
// How long a test waits for an event before calling it missing: far above
// what any event takes on a loaded machine, so only a lost event fails.
inline constexpr std::chrono::seconds kWait{120};

// A fresh private directory under /tmp, removed with everything in it.
class ScratchDir {
 public:
  ScratchDir();
  ~ScratchDir();
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// The quon-core executable started with `args`, its state in `state_dir`
// (through XDG_DATA_HOME), its standard output and error collected, and,
// with `stdio_stream`, its standard input and output left to the test as
// an app stream (stream_in, stream_out). Ended by pid like any child
// process of a test.
class CoreProcess : public common::testing::ChildProcess {
 public:
  CoreProcess(const std::vector<std::string>& args, const std::string& state_dir, bool stdio_stream = false);

  // The number printed after `prefix` in the output (e.g. "Node port "),
  // read once its whole line is in; -1 when the line never comes.
  int number_after(const std::string& prefix);
};

// One app's side of an app stream: writes go to `out`, frames are read
// from `in` (the same descriptor for a socket).
class RawApp {
 public:
  RawApp(int in, int out, std::string name, std::uint8_t key);
  ~RawApp();  // closes the descriptors it owns
  void own_descriptors() { owned_ = true; }

  bool write_bytes(const std::vector<std::uint8_t>& bytes);
  void send_opener();
  void send(const cb::Value& message);
  // The next frame from the core, or a null value at the deadline / end.
  cb::Value read_frame(std::chrono::seconds limit = kWait);
  // True when the core closed the stream before sending anything more.
  bool read_closed(std::chrono::seconds limit = kWait);

  // Opener, hello and auth: the status of the core's answer ("" when none).
  std::string admit(bool ask_admin);
  // A request and its one reply.
  cb::Value call(const std::string& op, cb::Array args, int id);

  const std::uint8_t* id() const { return id_; }
  // For a reader of its own (a benchmark's): the descriptor frames come
  // from, and the bytes already read from it but not yet taken as frames.
  int in_fd() const { return in_; }
  std::vector<std::uint8_t> take_pending() { return std::exchange(pending_, {}); }
  const std::vector<std::uint8_t>& core_key() const { return core_key_; }

 private:
  int in_;
  int out_;
  bool owned_ = false;
  std::string name_;
  std::uint8_t pubkey_[32] = {};
  std::uint8_t privkey_[64] = {};
  std::uint8_t nonce_[32] = {};
  std::uint8_t id_[32] = {};
  std::vector<std::uint8_t> core_key_;
  std::vector<std::uint8_t> pending_;
};

// One frame as an app writes it: version byte 0x20, u32 BE length, bytes.
std::vector<std::uint8_t> app_frame(const std::vector<std::uint8_t>& payload, std::uint8_t version = 0x20);
// A connected client socket: to a Unix socket path, or to 127.0.0.1:port.
int connect_unix(const std::string& path);
int connect_tcp(std::uint16_t port);
// A TCP port on 127.0.0.1 that was free a moment ago.
std::uint16_t free_tcp_port();

}  // namespace quon::testing

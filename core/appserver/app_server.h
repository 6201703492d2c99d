// appserver/: the app server: the transports apps connect through, their
// slots and frames, and the admission of each app.
//
// The app server: the core's side of every app stream.
//
// Apps reach the core over up to four app transports ("tcp:<port>",
// "unix:<path>", "stdio", "inproc[:<n>]") or, when none is configured, the
// legacy TCP app server. Each connection takes one of 20 app slots. The
// slot's bytes are cut into frames:
//
//   "Q." 0x2A                      once, the opener
//   version (0x20..0x23) | u32 BE length | one CBOR item   each frame
//
// Before admission a frame goes to the admission exchange; afterwards to
// the core's handler of app messages. Everything the core sends an app is
// one frame of 0x20, a u32 BE length and the message, queued per slot:
// a slot whose app stops reading is dropped rather than buffered for ever.
//
// All of it runs on the core's thread. The one thing other threads touch is
// the app end of an in-process socket pair (app_transport_inproc_app_fd).
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>

#include "core/base/ring_buffer.h"

struct iovec;

namespace quon {

struct quon_core_t;
struct quon_pollset_t;

inline constexpr int kQuonAppSlots = 20;
inline constexpr int kQuonAppTransportsMax = 4;
inline constexpr int kQuonInprocPairsMax = 4;
inline constexpr std::uint32_t kQuonAppRxRingSize = 8388607;
inline constexpr std::uint32_t kQuonAppFrameMax = 4194304;
inline constexpr std::size_t kQuonAppReadMax = 65536;
// A read straight into a slot's ring may take more at once.
inline constexpr std::uint32_t kQuonAppReadDirect = 262144;
inline constexpr std::size_t kQuonAppOutqLimit = 33554432;  // unread bytes before a slot is dropped
inline constexpr std::size_t kQuonAppOutqHigh = 1048576;    // pause reading connections above this
inline constexpr std::size_t kQuonAppOutqLow = 262144;      // resume once every queue is below this
inline constexpr std::size_t kQuonAppOutqFirst = 65536;
// Frames up to this size wait in a slot's queue while the core works
// through a batch (app_server_batch_begin/_end).
inline constexpr std::size_t kQuonAppBatchSmall = 4096;
inline constexpr std::time_t kQuonAppStuckSeconds = 30;
inline constexpr std::uint16_t kQuonLegacyAppPort = 9094;

// Slot states and parser states.
enum : std::uint8_t { QUON_APP_SLOT_FREE = 0, QUON_APP_SLOT_CONNECTED = 1 };
enum : std::uint8_t {
  QUON_APP_PARSE_PREAMBLE = 0,
  QUON_APP_PARSE_HEADER = 1,
  QUON_APP_PARSE_PAYLOAD = 2,
  QUON_APP_PARSE_CLOSING = 3,
};

// An accept that refused the peer itself (and closed it): not an error.
inline constexpr int kQuonAppAcceptRefused = -2;

struct app_server_outq_t {
  std::uint8_t* buffer;
  std::size_t read_pos;
  std::size_t length;       // end of the queued data
  std::size_t capacity;
  std::time_t last_progress;
  std::uint8_t dropped;
  std::uint8_t held;        // the queue holds small frames of a batch, not yet tried on the socket
};

struct app_transport_ops_t {
  int (*setup)(quon_core_t* core, const char* spec);
  int (*accept)(int listen_fd);
  long (*read)(int fd, void* buffer, std::size_t size);
  long (*write)(int fd, const void* data, std::size_t length);
  void (*close)(int fd);
  void (*teardown)();
};

enum : std::uint8_t {
  QUON_APP_TRANSPORT_TCP = 0,
  QUON_APP_TRANSPORT_UNIX = 1,
  QUON_APP_TRANSPORT_STDIO = 2,
  QUON_APP_TRANSPORT_INPROC = 3,
};

struct app_transport_t {
  const app_transport_ops_t* ops;
  std::uint8_t kind;        // QUON_APP_TRANSPORT_*
  char spec[256];           // the port, the path, the pair count, or ""
  int listen_fd;            // -1 without a listener
  std::uint8_t active;
  std::int64_t backoff_until_ms;  // accept paused until then (out of descriptors)
};

// The server's process-wide tables, in the system's names.
struct quon_app_server_t {
  int app_fds[kQuonAppSlots];
  std::uint8_t app_states[kQuonAppSlots];
  std::uint8_t app_transport_states[kQuonAppSlots];
  std::uint32_t app_transport_expect_bytes[kQuonAppSlots];
  ring_buffer_t app_rx_ring_bufs[kQuonAppSlots];
  std::uint8_t app_login_complete[kQuonAppSlots];
  std::uint8_t apps[kQuonAppSlots][32];
  int app_connection_transport[kQuonAppSlots];
  app_server_outq_t outq[kQuonAppSlots];
  app_transport_t app_transports[kQuonAppTransportsMax];
  int app_transport_count;
  std::uint8_t overflow;
  int batch_depth;  // > 0 while small frames wait for the end of a batch
  // The legacy TCP app server.
  int app_serverfd;
  std::int64_t legacy_backoff_until_ms;
};

quon_app_server_t& quon_app_server();

// ---- Set-up ------------------------------------------------------------------

// One transport from an option value: 0, or -1 (logged) when refused.
int app_transport_add(const char* spec);
// Sets up every transport: 0, or -1.
int app_transport_setup_all(quon_core_t* core);
bool app_transport_any_active();
// Keeps the real standard output for the stdio app stream and points
// descriptor 1 at standard error, so nothing the core prints enters the
// stream. Once, before anything prints: 0 or -1.
int app_transport_stdio_early_redirect();
void app_transport_stdio_connect(quon_core_t* core);
void app_transport_inproc_connect(quon_core_t* core);
// The legacy TCP app server on 127.0.0.1 (any address with -g): 0 or -1.
int setup_app_server(quon_core_t* core, std::uint16_t port);

const app_transport_ops_t* app_transport_get_tcp();
const app_transport_ops_t* app_transport_get_unix();
const app_transport_ops_t* app_transport_get_stdio();
const app_transport_ops_t* app_transport_get_inproc();

bool app_transport_inproc_active();
int app_transport_inproc_index();
int app_transport_inproc_app_count();
bool app_transport_stdio_active();
// The app end of in-process pair n, -1 when there is none. Safe to call
// from any thread: an in-process app waits on it for the core to start.
int app_transport_inproc_app_fd(int n);
// True when every configured app transport is reachable only by this
// user's own processes (unix, stdio, inproc) and the legacy TCP server is
// not in use.
bool app_transport_all_local(bool legacy_server);

// Closes every listener, slot and pair and frees the queues: the end of an
// in-process core, and a clean slate for the next (tests).
void app_server_shutdown(quon_core_t* core);

// ---- Per pass --------------------------------------------------------------------

void app_connection_feed(quon_core_t* core, int slot, const std::uint8_t* bytes, std::size_t length);
void app_connection_cleanup(quon_core_t* core, int slot);
// Releases the slot and closes its descriptor (never 0, 1 or 2).
void app_server_release_slot(quon_core_t* core, int slot);
void app_server_flush_slot(int slot);
// Frees a drained queue's buffer when it grew past the high mark.
void app_server_trim_slot(int slot);
std::size_t app_server_pending(int slot);
bool app_server_take_overflow();
bool app_server_outq_all_below_low();
bool app_server_slot_stuck(int slot, std::time_t now);
void app_server_outq_reset(int slot);
// A batch of work that may answer apps many times (the requests of one
// read, a connection's frames): small frames to apps wait in their slot's
// queue and go out with the next large frame to the slot or at the end of
// the batch, so that many answers cost one write. Batches nest; each end
// writes what waits.
void app_server_batch_begin();
void app_server_batch_end();

// The loop's share: the listeners and slots to watch, then the work on
// what poll() reported. `now_ms` is the monotonic clock for back-off.
void app_server_poll_add(quon_core_t* core, quon_pollset_t* set, std::int64_t now_ms);
void app_server_poll_handle(quon_core_t* core, const quon_pollset_t* set, std::int64_t now_ms);
// Once a second: trims the drained queues and drops every connected slot
// that stopped reading.
void app_server_drop_stuck(quon_core_t* core, std::time_t now);

// ---- Admission and delivery -------------------------------------------------

void app_server_slot_logged_in(quon_core_t* core, int slot, const std::uint8_t* app_id);
void app_server_send_to_slot(quon_core_t* core, int slot, const std::uint8_t* data, std::size_t length);
// One frame whose message is the pieces one after the other (at most
// kQuonAppSlotPartsMax): written to the app from where they lie when nothing is
// queued before it, the rest copied to the slot's queue.
inline constexpr int kQuonAppSlotPartsMax = 4;
void app_server_send_to_slot_parts(quon_core_t* core, int slot, const struct iovec* parts, int count);
void send_core_to_app_parts(quon_core_t* core, const std::uint8_t* app_id, const struct iovec* parts, int count);
void send_core_to_app(quon_core_t* core, const std::uint8_t* app_id, const std::uint8_t* data, std::size_t length);
bool is_app_via_transport(quon_core_t* core, const std::uint8_t* app_id);
// An admitted app's message: "ready" reports, else a request for the
// app-facing RPC server.
void receive_app_to_core(quon_core_t* core, const std::uint8_t* app_id, const std::uint8_t* message,
                         std::size_t length);
// Installs the links through which admission and the operations reach the
// app server.
void app_server_link(quon_core_t* core);

// The default path of the core's app socket: $QUON_SOCKET when set, else
// "quon/core.sock" in $XDG_RUNTIME_DIR, else ".quon/core.sock" in $HOME;
// -1 when none is set (there is no shared fallback directory). The unix
// transport creates a missing parent directory with mode 0700.
int quon_app_socket_default_path(char* out, std::size_t size);

}  // namespace quon

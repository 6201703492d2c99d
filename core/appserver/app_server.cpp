/*
 * Carries framed CBOR messages between apps and the core over TCP, Unix sockets, standard input
 * and output, and socket pairs inside the process. Every connection holds a slot in one shared
 * table: bytes read go into the slot's ring, the parser cuts frames out of it, and each payload
 * goes to admission until the slot has logged in and to the app handler afterwards. Frames to an
 * app are written straight to the socket where possible and queued per slot otherwise. Transports
 * are added, then set up, then the stdio and inproc ones are connected; after that the poll
 * functions drive everything on one thread.
 */
#include "core/appserver/app_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/appserver/admission.h"
#include "core/apps/app_rpc.h"
#include "core/peers/c2c_rpc.h"
#include "core/base/cbor.h"
#include "core/core.h"
#include "core/base/hooks.h"
#include "core/base/iov.h"
#include "core/links/links.h"
#include "core/base/events.h"
#include "core/base/nonblocking.h"
#include "core/apps/presence.h"
#include "core/apps/signals.h"

namespace quon {

namespace {

// Descriptor 0 and transport 0 are both real values, so the mark for "none" has to be -1 and
// cannot be left to zero initialisation.
quon_app_server_t g_server = [] {
  quon_app_server_t s{};
  for (int i = 0; i < kQuonAppSlots; ++i) {
    s.app_fds[i] = -1;
    s.app_connection_transport[i] = -1;
  }
  s.app_serverfd = -1;
  return s;
}();

// How long a listener stays out of the poll set after accept() ran short of descriptors or memory:
// a failure at 5000 ms brings it back at 6000 ms.
constexpr std::int64_t kBackoffMs = 1000;

// Reads errno, so it has to run before any other call that may change it; the error paths here log
// first and close afterwards.
void log_errno(const char* what) { quon_platform_log("%s: %s", what, std::strerror(errno)); }

bool out_of_descriptors(int error) { return error == EMFILE || error == ENFILE || error == ENOBUFS || error == ENOMEM; }

// Big-endian, as the frame header wants it: 300 is written as 00 00 01 2C.
void put_be32(std::uint8_t* p, std::uint32_t v) {
  p[0] = static_cast<std::uint8_t>(v >> 24);
  p[1] = static_cast<std::uint8_t>(v >> 16);
  p[2] = static_cast<std::uint8_t>(v >> 8);
  p[3] = static_cast<std::uint8_t>(v);
}

// Null for a slot of the legacy server, whose transport index is -1; the slot functions below then
// fall back to plain socket calls.
const app_transport_t* slot_transport(int slot) {
  int t = g_server.app_connection_transport[slot];
  return t >= 0 && t < g_server.app_transport_count ? &g_server.app_transports[t] : nullptr;
}

// ---- Socket operations shared by tcp, unix and the legacy server ------------

long sock_read(int fd, void* buffer, std::size_t size) { return ::read(fd, buffer, size); }
// The app may be gone: a broken pipe is an error result, never a signal.
long sock_write(int fd, const void* data, std::size_t length) { return ::send(fd, data, length, MSG_NOSIGNAL); }
void sock_close(int fd) {
  if (fd >= 0) ::close(fd);
}
// For transports that own nothing beyond descriptors closed elsewhere.
void no_teardown() {}
// The accepted socket is not non-blocking yet: accept_into_slot sets that for all transports in
// one place. Close-on-exec keeps it out of any program the process starts.
int sock_accept(int listen_fd) { return ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC); }

// Room in the kernel for a whole frame to the app, so that a large one
// goes in one write instead of several with the rest queued; the system
// caps what is asked at its own most.
void widen_send_buffer(int fd) {
  // The 5 bytes are the frame header: one version byte and a four-byte length.
  int size = static_cast<int>(kQuonAppFrameMax + 5);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
}

// A listening IPv4 socket on loopback, or on every address with -g. A failed
// listen() fails the set-up only when `listen_fatal`.
int listen_tcp(std::uint16_t port, bool any, const char* socket_msg, const char* bind_msg, const char* listen_msg,
               bool listen_fatal) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    log_errno(socket_msg);
    return -1;
  }
  // Lets a restarted core bind its port again while connections of the previous run are still in
  // TIME_WAIT.
  int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(any ? INADDR_ANY : INADDR_LOOPBACK);
  // The listener is non-blocking because a connection reported by poll() can be gone before
  // accept() is called, and a blocking accept() would then hold the whole loop.
  if (set_nonblocking(fd) != 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    log_errno(bind_msg);
    ::close(fd);
    return -1;
  }
  if (::listen(fd, 1) != 0) {
    log_errno(listen_msg);
    if (listen_fatal) {
      ::close(fd);
      return -1;
    }
  }
  return fd;
}

// ---- tcp ---------------------------------------------------------------------

int tcp_setup(quon_core_t* core, const char* spec) {
  // Text that does not start with a number parses as 0 and is refused below.
  long port = std::strtol(spec, nullptr, 10);
  if ((port & 0xFFFF) == 0) {
    quon_platform_log("TCP transport: invalid port '%s'", spec);
    return -1;
  }
  return listen_tcp(static_cast<std::uint16_t>(port), core->bind_to_any != 0, "TCP transport socket creation",
                    "TCP transport bind", "TCP transport listen", true);
}

// The user owning the local TCP socket at `peer` that is connected to
// `own`, from the system's socket table; false when there is none.
bool local_tcp_owner(const sockaddr_in& peer, const sockaddr_in& own, unsigned* uid) {
  // Each end of a loopback connection has its own row in the table. The row wanted is the peer's,
  // so the peer's address is looked up as the local one and the core's own as the remote one.
  FILE* f = std::fopen("/proc/net/tcp", "r");
  if (f == nullptr) return false;
  char line[512];
  bool found = false;
  // The table prints each address as the number its bytes make on this
  // machine, and ports in host order.
  while (!found && std::fgets(line, sizeof line, f) != nullptr) {
    unsigned local_ip = 0, local_port = 0, remote_ip = 0, remote_port = 0, owner = 0;
    // The fields marked with a star are read but not counted, so a proper row yields exactly five
    // values. The heading line yields fewer and is skipped.
    if (std::sscanf(line, " %*u: %8X:%4X %8X:%4X %*X %*X:%*X %*X:%*X %*X %u", &local_ip, &local_port, &remote_ip,
                    &remote_port, &owner) != 5) {
      continue;
    }
    if (local_ip == peer.sin_addr.s_addr && local_port == ntohs(peer.sin_port) && remote_ip == own.sin_addr.s_addr &&
        remote_port == ntohs(own.sin_port)) {
      *uid = owner;
      found = true;
    }
  }
  std::fclose(f);
  return found;
}

// Over loopback only this user's own programs may talk to the core, as on
// the unix socket; a program whose owner cannot be found is refused too.
// Peers from other machines (with -g) go through admission as ever.
int tcp_accept(int listen_fd) {
  // Three results: a descriptor, a negative value with errno left for the caller to judge, or
  // kQuonAppAcceptRefused when the connection has been dealt with and closed here, so that errno
  // says nothing.
  int fd = sock_accept(listen_fd);
  if (fd < 0) return fd;
  sockaddr_in peer{};
  sockaddr_in own{};
  socklen_t n = sizeof peer;
  socklen_t m = sizeof own;
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &n) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&own), &m) != 0 || peer.sin_family != AF_INET) {
    ::close(fd);
    return kQuonAppAcceptRefused;
  }
  if ((ntohl(peer.sin_addr.s_addr) >> 24) != 127) return fd;
  unsigned uid = 0;
  bool known = local_tcp_owner(peer, own, &uid);
  if (!known || uid != ::geteuid()) {
    quon_platform_log("TCP transport: refusing a local connection from uid %d (only uid %u may connect)",
                      known ? static_cast<int>(uid) : -1, static_cast<unsigned>(::geteuid()));
    ::close(fd);
    return kQuonAppAcceptRefused;
  }
  return fd;
}

const app_transport_ops_t kTcpOps = {tcp_setup, tcp_accept, sock_read, sock_write, sock_close, no_teardown};

// ---- unix ----------------------------------------------------------------------

char g_unix_path[sizeof(sockaddr_un::sun_path)];
// The socket file this core bound, told apart from one made there later.
dev_t g_unix_dev = 0;
// Device and inode together identify the file, so unix_teardown can tell whether the path still
// leads to the socket bound here.
ino_t g_unix_ino = 0;

// Whether a process accepts connections on the socket at `addr`.
bool socket_answers(const sockaddr_un& addr) {
  // Non-blocking, so a listener with a full backlog cannot hold start-up.
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return false;
  int rc;
  do {
    rc = ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
  } while (rc != 0 && errno == EINTR);
  // Kept before close(), which may overwrite errno.
  const int err = errno;
  ::close(fd);
  // A full backlog (EAGAIN) is a live listener too; only a refused
  // connection or a vanished file says no one is there.
  return rc == 0 || (err != ECONNREFUSED && err != ENOENT);
}

// A missing parent directory is made private to this user.
void make_parent_dir(const char* path) {
  // Makes the last directory level alone: for /a/b/core.sock it creates /a/b and needs /a to
  // exist. A bare file name or a file directly under the root needs nothing. A failure is logged
  // and no more, since bind() then fails and reports the real outcome.
  char dir[sizeof g_unix_path];
  std::snprintf(dir, sizeof dir, "%s", path);
  char* slash = std::strrchr(dir, '/');
  if (slash == nullptr || slash == dir) return;
  *slash = '\0';
  if (::mkdir(dir, 0700) != 0 && errno != EEXIST) log_errno("Unix transport: mkdir");
}

int unix_setup(quon_core_t*, const char* spec) {
  if (spec[0] == '\0') {
    quon_platform_log("Unix transport: path required");
    return -1;
  }
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // With Linux's 108-byte sun_path the longest path taken is 103 characters. No system call has
  // failed at this point, so errno is set by hand for log_errno to print.
  if (std::strlen(spec) >= sizeof addr.sun_path - 4) {
    errno = ENAMETOOLONG;
    log_errno("Unix transport bind");
    return -1;
  }
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", spec);
  // Only a stale socket is removed, one that no process answers on: a live
  // one is another core's, and a path naming anything else is the user's
  // file; binding then fails instead.
  struct stat st{};
  // lstat() and not stat(): a symbolic link is judged as a link, hence not as a socket, and is
  // left in place even when it points at one.
  if (::lstat(spec, &st) == 0 && S_ISSOCK(st.st_mode)) {
    if (socket_answers(addr)) {
      quon_platform_log("Unix transport: %s is in use: a running process answers on it", spec);
      return -1;
    }
    ::unlink(spec);
  }
  make_parent_dir(spec);
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    log_errno("Unix transport socket creation");
    return -1;
  }
  // The socket file takes the mode of the socket: 0600 from the start, so
  // no other user can connect even for a moment.
  ::fchmod(fd, 0600);
  if (set_nonblocking(fd) != 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    log_errno("Unix transport bind");
    ::close(fd);
    return -1;
  }
  // Remembered as soon as bind() has made the file; a path left blank tells unix_teardown that
  // there is nothing to remove.
  std::snprintf(g_unix_path, sizeof g_unix_path, "%s", spec);
  struct stat made{};
  if (::lstat(spec, &made) == 0) {
    g_unix_dev = made.st_dev;
    g_unix_ino = made.st_ino;
  }
  // Connections are refused until listen() is called, so the mode is settled before anyone can get
  // in. If either call fails, the file just bound is removed and the path forgotten.
  if (::chmod(spec, 0600) != 0 || ::listen(fd, 1) != 0) {
    log_errno("Unix transport listen");
    ::close(fd);
    ::unlink(spec);
    g_unix_path[0] = '\0';
    return -1;
  }
  return fd;
}

// Only this user's own processes may talk to the core: the first app that
// asks becomes its admin.
int unix_accept(int listen_fd) {
  // The kernel records the peer's user when the connection is made, so the app has no say in the
  // uid compared here. The results are those of tcp_accept.
  int fd = sock_accept(listen_fd);
  if (fd < 0) return fd;
  ucred cred{};
  socklen_t n = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &n) != 0 || cred.uid != ::geteuid()) {
    quon_platform_log("Unix transport: refusing a connection from uid %u (only uid %u may connect)",
                      static_cast<unsigned>(cred.uid), static_cast<unsigned>(::geteuid()));
    ::close(fd);
    return kQuonAppAcceptRefused;
  }
  return fd;
}

// Clearing the path at the end makes a second call do nothing.
void unix_teardown() {
  // Only the socket this core made: a file put there since is another's.
  struct stat st{};
  if (g_unix_path[0] != '\0' && ::lstat(g_unix_path, &st) == 0 && S_ISSOCK(st.st_mode) && st.st_dev == g_unix_dev &&
      st.st_ino == g_unix_ino) {
    ::unlink(g_unix_path);
  }
  g_unix_path[0] = '\0';
}

const app_transport_ops_t kUnixOps = {unix_setup, unix_accept, sock_read, sock_write, sock_close, unix_teardown};

// ---- stdio ---------------------------------------------------------------------

struct {
  // A duplicate of the original standard output, where frames to the app go. Descriptor 1 itself
  // leads to standard error once redirected.
  int saved_stdout = -1;
  // Survives app_server_shutdown, unlike index and active, so the streams are switched once per
  // process however often the transport is set up.
  bool redirected = false;
  int index = -1;
  bool active = false;
} g_stdio;

// Returns -1 even when it succeeds, because there is no listening descriptor to hand back;
// `active` is what tells success from failure. app_transport_setup_all therefore does not test the
// result for this kind.
int stdio_setup(quon_core_t*, const char*) {
  if (!g_stdio.redirected && app_transport_stdio_early_redirect() != 0) return -1;
  int flags = ::fcntl(0, F_GETFL);
  if (flags < 0) {
    log_errno("stdio transport: fcntl(F_GETFL)");
    return -1;
  }
  if (::fcntl(0, F_SETFL, flags | O_NONBLOCK) != 0) {
    log_errno("stdio transport: fcntl(F_SETFL)");
    return -1;
  }
  // A slow reader must not stall the core's thread: the flush keeps what
  // would block.
  set_nonblocking(g_stdio.saved_stdout);
  // The slot needs this entry's position in the transport table, which setup is not given, so it
  // is found again by kind.
  for (int i = 0; i < g_server.app_transport_count; ++i) {
    if (g_server.app_transports[i].kind == QUON_APP_TRANSPORT_STDIO) g_stdio.index = i;
  }
  g_stdio.active = true;
  return -1;
}

int no_accept(int) { return -1; }
// The descriptor argument is ignored by this read and by the write below: the slot holds 0, but
// input and output are two separate descriptors.
long stdio_read(int, void* buffer, std::size_t size) { return ::read(0, buffer, size); }
long stdio_write(int, const void* data, std::size_t length) { return ::write(g_stdio.saved_stdout, data, length); }
// Descriptor 0 stays open. Closing it would let the next socket or file opened take the number 0,
// which the loop treats as a standard stream.
void stdio_close(int) { g_stdio.active = false; }

const app_transport_ops_t kStdioOps = {stdio_setup, no_accept, stdio_read, stdio_write, stdio_close, no_teardown};

// ---- inproc --------------------------------------------------------------------

struct {
  int core_end[kQuonInprocPairsMax] = {-1, -1, -1, -1};
  // Atomic because an app thread may ask for its end through app_transport_inproc_app_fd while the
  // core's thread puts -1 there.
  std::atomic<int> app_end[kQuonInprocPairsMax] = {-1, -1, -1, -1};
  int count = 0;
  int index = -1;
  bool active = false;
} g_inproc;

// Also the way back from a half-finished setup: `count` covers just the pairs made so far. Core
// ends already closed through inproc_close are -1 and skipped, and the exchange takes each app end
// out of the table before closing it, so no descriptor is closed twice here.
void inproc_teardown() {
  for (int i = 0; i < g_inproc.count; ++i) {
    if (g_inproc.core_end[i] >= 0) ::close(g_inproc.core_end[i]);
    int app = g_inproc.app_end[i].exchange(-1);
    if (app >= 0) ::close(app);
    g_inproc.core_end[i] = -1;
  }
  g_inproc.count = 0;
  g_inproc.active = false;
}

int inproc_setup(quon_core_t*, const char* spec) {
  long n = spec[0] != '\0' ? std::strtol(spec, nullptr, 10) : 1;
  // An empty spec, "0", a negative number and text without digits all mean one pair; "3" means
  // three, up to the table's size.
  if (n < 2) n = 1;
  if (n > kQuonInprocPairsMax) n = kQuonInprocPairsMax;
  for (int i = 0; i < n; ++i) {
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
      log_errno("inproc transport: socketpair");
      inproc_teardown();
      return -1;
    }
    // Only the core's end is made non-blocking, since the loop must not wait on it. The app's end
    // stays blocking.
    set_nonblocking(pair[0]);
    // Both ways: the app's end is this process's too.
    widen_send_buffer(pair[0]);
    widen_send_buffer(pair[1]);
    g_inproc.core_end[i] = pair[0];
    g_inproc.app_end[i].store(pair[1]);
    // Raised on every round and not once at the end, so that a failure on a later pair lets
    // inproc_teardown close the earlier ones.
    g_inproc.count = i + 1;
  }
  for (int i = 0; i < g_server.app_transport_count; ++i) {
    if (g_server.app_transports[i].kind == QUON_APP_TRANSPORT_INPROC) g_inproc.index = i;
  }
  g_inproc.active = true;
  // No listener here either: -1 is returned on success too, and `active` tells the outcome.
  return -1;
}

// A closed core end is not closed again at teardown; the pair is not
// made again either.
void inproc_close(int fd) {
  if (fd < 0) return;
  for (int& end : g_inproc.core_end) {
    if (end == fd) end = -1;
  }
  ::close(fd);
}

const app_transport_ops_t kInprocOps = {inproc_setup, no_accept, sock_read, sock_write, inproc_close,
                                        inproc_teardown};

// ---- Slots -----------------------------------------------------------------------

int free_slot() {
  for (int i = 0; i < kQuonAppSlots; ++i) {
    if (g_server.app_states[i] == QUON_APP_SLOT_FREE) return i;
  }
  return -1;
}

// Each slot's 8 MiB ring is made on the slot's first connection and kept:
// a core serving one app does not hold twenty of them.
bool ensure_ring(int slot) {
  ring_buffer_t* rx = &g_server.app_rx_ring_bufs[slot];
  if (rx->data != nullptr) return true;
  auto* storage = static_cast<std::uint8_t*>(std::malloc(kQuonAppRxRingSize));
  if (storage == nullptr) {
    quon_platform_log("Could not allocate app connection rb backing");
    return false;
  }
  ring_buffer_init(rx, storage, kQuonAppRxRingSize);
  return true;
}

// On false nothing about the slot has changed and the descriptor is still the caller's to close.
// The login flag is not touched here; app_connection_cleanup cleared it when the slot was last
// freed.
bool connect_slot(int slot, int fd, int transport) {
  if (!ensure_ring(slot)) return false;
  g_server.app_fds[slot] = fd;
  g_server.app_states[slot] = QUON_APP_SLOT_CONNECTED;
  g_server.app_transport_states[slot] = QUON_APP_PARSE_PREAMBLE;
  g_server.app_connection_transport[slot] = transport;
  return true;
}

// Standard input and output is handled first because its descriptor 0 would fail the test for
// numbers above 2, which keeps the process's standard streams from being closed. The transport
// index is cleared last, since the lookup of the close function depends on it.
void close_slot_fd(int slot) {
  int fd = g_server.app_fds[slot];
  const app_transport_t* t = slot_transport(slot);
  if (t != nullptr && t->kind == QUON_APP_TRANSPORT_STDIO) {
    t->ops->close(fd);
  } else if (fd > 2) {
    if (t != nullptr) {
      t->ops->close(fd);
    } else {
      ::close(fd);
    }
  }
  g_server.app_fds[slot] = -1;
  g_server.app_connection_transport[slot] = -1;
}

long slot_read(int slot, void* buffer, std::size_t size) {
  const app_transport_t* t = slot_transport(slot);
  return t != nullptr ? t->ops->read(g_server.app_fds[slot], buffer, size)
                      : sock_read(g_server.app_fds[slot], buffer, size);
}

long slot_write(int slot, const void* data, std::size_t length) {
  const app_transport_t* t = slot_transport(slot);
  return t != nullptr ? t->ops->write(g_server.app_fds[slot], data, length)
                      : sock_write(g_server.app_fds[slot], data, length);
}

// Whether the slot's writes are plain socket sends, which may take
// pieces in one call (every transport but stdio).
bool slot_gathers(int slot) {
  const app_transport_t* t = slot_transport(slot);
  return t == nullptr || t->ops->write == sock_write;
}

// Pieces in one call, on a slot that gathers.
long slot_writev(int slot, const iovec* parts, int count) {
  msghdr message{};
  message.msg_iov = const_cast<iovec*>(parts);
  message.msg_iovlen = static_cast<std::size_t>(count);
  return ::sendmsg(g_server.app_fds[slot], &message, MSG_NOSIGNAL);
}

bool slot_is_stdio(int slot) {
  const app_transport_t* t = slot_transport(slot);
  return t != nullptr && t->kind == QUON_APP_TRANSPORT_STDIO;
}

// Marks the slot and frees nothing: the parser and the payload being delivered still use its ring.
// read_slot releases the slot once the parser has returned.
void enter_closing(int slot) { g_server.app_transport_states[slot] = QUON_APP_PARSE_CLOSING; }

// One whole payload: exactly one CBOR item, then to admission or the app's
// handler. False when the slot must close.
bool deliver(quon_core_t* core, int slot, const std::uint8_t* payload, std::uint32_t length) {
  std::size_t item = cbor_data_size(payload, length);
  if (item != length) {
    quon_platform_log("Payload size mismatch, %zu while expecting %u", item, length);
    return false;
  }
  // Looked up for every payload, so when one read brings both the message that completes the login
  // and a later one, the later one already goes to the app's handler.
  if (g_server.app_login_complete[slot]) {
    receive_app_to_core(core, g_server.apps[slot], payload, length);
    return true;
  }
  // The legacy server (-a) listens on TCP too; it has no transport entry.
  const app_transport_t* t = slot_transport(slot);
  // The most distant origin is the default, and a slot counts as nearer only when its transport is
  // known to be so.
  int from = QUON_APP_FROM_NETWORK;
  if (t != nullptr && t->kind == QUON_APP_TRANSPORT_INPROC) from = QUON_APP_FROM_INPROC;
  if (t != nullptr && (t->kind == QUON_APP_TRANSPORT_UNIX || t->kind == QUON_APP_TRANSPORT_STDIO)) {
    from = QUON_APP_FROM_LOCAL;
  }
  return quon_app_auth_feed(core, slot, from, payload, length) != 1;
}

// Runs the parser over what the ring holds until a state lacks bytes.
void parse(quon_core_t* core, int slot) {
  ring_buffer_t* rx = &g_server.app_rx_ring_bufs[slot];
  std::uint8_t& state = g_server.app_transport_states[slot];
  for (;;) {
    // Measured anew on each round, because every step takes bytes out of the ring. When a step
    // lacks bytes the function returns with the state kept in the slot, and the next read resumes
    // there.
    std::uint32_t held = ring_buffer_length(rx);
    if (state == QUON_APP_PARSE_PREAMBLE) {
      if (held < 3) return;
      std::uint8_t p[3];
      ring_buffer_read(rx, p, 3);
      // The connection opens with three bytes: 'Q', '.', and one holding a version in its high
      // half and a type in its low half. 0x2A is version 2, type 10, the one pair accepted; 0x18
      // is version 1, type 8, and gets a message of its own.
      bool platform = p[0] == 'Q' && p[1] == '.';
      if (platform && p[2] == 0x18) {
        quon_platform_log("Error: App server secure handshake not implemented.");
        enter_closing(slot);
        return;
      }
      if (!platform || p[2] != 0x2A) {
        quon_platform_log("App server handshake error, version %d, type %d (got 0x%02x) - require extended protocol 0x2A",
                          p[2] >> 4, p[2] & 0x0F, p[2]);
        enter_closing(slot);
        return;
      }
      state = QUON_APP_PARSE_HEADER;
    } else if (state == QUON_APP_PARSE_HEADER) {
      // Five bytes: a version from 0x20 to 0x23, then the payload length in big-endian order. 20
      // 00 00 01 2C announces 300 bytes.
      if (held < 5) return;
      std::uint8_t h[5];
      ring_buffer_read(rx, h, 5);
      if (h[0] < 0x20 || h[0] > 0x23) {
        quon_platform_log("app_server.c: Invalid frame version byte 0x%02x", h[0]);
        enter_closing(slot);
        return;
      }
      std::uint32_t length = (std::uint32_t{h[1]} << 24) | (std::uint32_t{h[2]} << 16) | (std::uint32_t{h[3]} << 8) | h[4];
      // An empty frame carries nothing to deliver; the state stays at the header and the next
      // frame follows directly.
      if (length == 0) continue;
      // Tested before waiting for the payload: a length beyond the ring's size could never be
      // gathered, and the slot would wait for it without end.
      if (length > kQuonAppFrameMax) {
        quon_platform_log("app_server.c: Frame too large! %u (max: %u)", length, kQuonAppFrameMax);
        enter_closing(slot);
        return;
      }
      g_server.app_transport_expect_bytes[slot] = length;
      state = QUON_APP_PARSE_PAYLOAD;
    } else if (state == QUON_APP_PARSE_PAYLOAD) {
      std::uint32_t length = g_server.app_transport_expect_bytes[slot];
      if (held < length) return;
      // In one piece in the ring (nearly always): handled where it lies.
      // Nothing writes to this ring while the payload is delivered.
      if (const std::uint8_t* in_place = ring_buffer_peek(rx, length); in_place != nullptr) {
        // Set before the delivery and not after it, so that a state given to the slot while the
        // message is handled is not overwritten.
        state = QUON_APP_PARSE_HEADER;
        bool keep = deliver(core, slot, in_place, length);
        // Only after the delivery, because the payload is still being read from this part of the
        // ring.
        ring_buffer_skip(rx, length);
        if (!keep) {
          enter_closing(slot);
          return;
        }
        continue;
      }
      // The payload wraps round the end of the ring, so it is joined in a buffer that lives for
      // this one delivery. The ring can be emptied first here, since the copy is what gets
      // delivered.
      auto* payload = static_cast<std::uint8_t*>(quon_platform_malloc(length));
      if (payload == nullptr) {
        quon_platform_log("app_server.c: Failed to allocate payload buffer of size %u", length);
        enter_closing(slot);
        return;
      }
      ring_buffer_read(rx, payload, length);
      state = QUON_APP_PARSE_HEADER;
      bool keep = deliver(core, slot, payload, length);
      quon_platform_free(payload);
      if (!keep) {
        enter_closing(slot);
        return;
      }
    } else {
      return;
    }
  }
}

// ---- The loop's share ----------------------------------------------------------------

bool listener_ready(std::int64_t backoff_until, std::int64_t now_ms) { return now_ms >= backoff_until; }

// `transport` is an index into the transport table, or -1 for the legacy server, which has no
// entry and keeps its listener and back-off time in g_server.
void accept_into_slot(quon_core_t*, int transport, std::int64_t now_ms) {
  bool legacy = transport < 0;
  app_transport_t* t = legacy ? nullptr : &g_server.app_transports[transport];
  int fd = legacy ? tcp_accept(g_server.app_serverfd) : t->ops->accept(t->listen_fd);
  if (fd == kQuonAppAcceptRefused) return;
  if (fd < 0) {
    // Saved because logging may change errno before the test for exhausted descriptors.
    int error = errno;
    // The connection vanished or the call was interrupted; nothing is wrong with the listener, and
    // poll() reports it again if more are waiting.
    if (error == EAGAIN || error == EWOULDBLOCK || error == EINTR || error == ECONNABORTED) return;
    log_errno("transport accept");
    // Out of descriptors: the pending connection stays queued and poll()
    // would report it at once again, so the listener rests a while.
    if (out_of_descriptors(error)) {
      (legacy ? g_server.legacy_backoff_until_ms : t->backoff_until_ms) = now_ms + kBackoffMs;
    }
    return;
  }
  if (set_nonblocking(fd) != 0) {
    log_errno("When setting socket to non-blocking mode");
    legacy ? sock_close(fd) : t->ops->close(fd);
    return;
  }
  // The slot is sought after the accept, not before: a connection left in the queue would make
  // poll() report the listener on every pass, whereas here it is taken and closed.
  int slot = free_slot();
  if (slot < 0) quon_platform_log("No vacant app connection found!");
  if (slot >= 0) widen_send_buffer(fd);
  if (slot < 0 || !connect_slot(slot, fd, transport)) legacy ? sock_close(fd) : t->ops->close(fd);
}

void read_slot(quon_core_t* core, int slot) {
  // Static because of its size and shared by all slots: its contents are copied into the ring
  // before the next read, which holds as long as one thread runs the loop.
  static std::uint8_t buffer[kQuonAppReadMax];
  // Straight into the slot's ring when it has room in one piece (the
  // parser then hands the payload on where it lies); through the buffer
  // otherwise, so that a full ring still closes the slot as before.
  ring_buffer_t* rx = &g_server.app_rx_ring_bufs[slot];
  std::uint32_t room = 0;
  std::uint8_t* area = g_server.app_transport_states[slot] != QUON_APP_PARSE_CLOSING && rx->data != nullptr
                           ? ring_buffer_write_area(rx, kQuonAppReadDirect, &room)
                           : nullptr;
  // A smaller free piece is not used directly even if it would do, so either way a read can take
  // at least kQuonAppReadMax bytes.
  const bool direct = area != nullptr && room >= kQuonAppReadMax;
  long n = direct ? slot_read(slot, area, room) : slot_read(slot, buffer, sizeof buffer);
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return;
  // Zero is the app's end of stream and a negative value a real error; both free the slot.
  if (n <= 0) {
    app_server_release_slot(core, slot);
    return;
  }
  if (direct) {
    ring_buffer_commit(rx, static_cast<std::uint32_t>(n));
    parse(core, slot);
  } else {
    app_connection_feed(core, slot, buffer, static_cast<std::size_t>(n));
  }
  // The one place where a slot marked by the parser is released: by now nothing points into its
  // ring any more.
  if (g_server.app_transport_states[slot] == QUON_APP_PARSE_CLOSING) {
    quon_platform_log("App slot %d parser → CLOSING (fd %d) — cleaning up", slot, g_server.app_fds[slot]);
    app_server_release_slot(core, slot);
  }
}

std::time_t wall_now() { return std::time(nullptr); }

void link_send_to_slot(quon_core_t* core, int slot, const std::uint8_t* bytes, std::size_t length) {
  app_server_send_to_slot(core, slot, bytes, length);
}

}  // namespace

quon_app_server_t& quon_app_server() { return g_server; }

// ---- Set-up ------------------------------------------------------------------

int app_transport_add(const char* spec) {
  if (g_server.app_transport_count >= kQuonAppTransportsMax) {
    quon_platform_log("Error: Maximum %d transports supported", kQuonAppTransportsMax);
    return -1;
  }
  // Adding only records the transport; sockets are opened in app_transport_setup_all. Standard
  // output is the exception and is moved at once below, so that text printed before set-up does
  // not end up among the app's frames.
  app_transport_t t{};
  t.listen_fd = -1;
  t.active = 1;
  const char* arg = nullptr;
  if (std::strncmp(spec, "tcp:", 4) == 0) {
    t.ops = &kTcpOps, t.kind = QUON_APP_TRANSPORT_TCP, arg = spec + 4;
  } else if (std::strncmp(spec, "unix:", 5) == 0) {
    t.ops = &kUnixOps, t.kind = QUON_APP_TRANSPORT_UNIX, arg = spec + 5;
  } else if (std::strcmp(spec, "stdio") == 0) {
    t.ops = &kStdioOps, t.kind = QUON_APP_TRANSPORT_STDIO, arg = "";
  } else if (std::strcmp(spec, "inproc") == 0 || std::strncmp(spec, "inproc:", 7) == 0) {
    // "inproc" has six characters, so spec[6] is the terminating zero for the bare word and the
    // colon in "inproc:3", whose argument is then "3".
    t.ops = &kInprocOps, t.kind = QUON_APP_TRANSPORT_INPROC, arg = spec[6] == ':' ? spec + 7 : "";
  } else {
    quon_platform_log("Error: Unknown transport spec '%s'", spec);
    quon_platform_log("  Supported: tcp:<port>, unix:<path>, stdio, inproc");
    return -1;
  }
  if (t.kind == QUON_APP_TRANSPORT_STDIO && !g_stdio.redirected && app_transport_stdio_early_redirect() != 0) {
    return -1;
  }
  std::snprintf(t.spec, sizeof t.spec, "%s", arg);
  g_server.app_transports[g_server.app_transport_count++] = t;
  return 0;
}

int app_transport_setup_all(quon_core_t* core) {
  for (int i = 0; i < g_server.app_transport_count; ++i) {
    app_transport_t& t = g_server.app_transports[i];
    if (!t.active) continue;
    t.listen_fd = t.ops->setup(core, t.spec);
    // A negative result is an error for the listening kinds alone. Stdio and inproc return -1 in
    // any case, and one that failed to set up stays inactive, so its connect function does
    // nothing.
    switch (t.kind) {
      case QUON_APP_TRANSPORT_STDIO:
        quon_platform_log("App transport: stdio");
        break;
      case QUON_APP_TRANSPORT_INPROC:
        quon_platform_log("App transport: inproc (%d app%s, fd0 %d)", g_inproc.count, g_inproc.count == 1 ? "" : "s",
                          app_transport_inproc_app_fd(0));
        break;
      default:
        if (t.listen_fd < 0) {
          quon_platform_log("Error: Failed to setup transport %d", i);
          return -1;
        }
        quon_platform_log("App transport: %s:%s (fd %d)", t.kind == QUON_APP_TRANSPORT_TCP ? "tcp" : "unix", t.spec,
                          t.listen_fd);
    }
  }
  // Wipes the transport of every slot, so the stdio and inproc connect functions have to run after
  // this one.
  for (int i = 0; i < kQuonAppSlots; ++i) g_server.app_connection_transport[i] = -1;
  return 0;
}

bool app_transport_any_active() { return g_server.app_transport_count > 0; }

int app_transport_stdio_early_redirect() {
  if (g_stdio.redirected) return 0;
  // The original output must be duplicated before descriptor 1 is pointed at standard error, or it
  // would be lost. From then on ordinary prints go to standard error and only frames reach the
  // app. dup() does not carry close-on-exec over, hence the fcntl() at the end.
  int saved = ::dup(1);
  if (saved < 0) {
    log_errno("stdio transport: dup(stdout)");
    return -1;
  }
  if (::dup2(2, 1) < 0) {
    log_errno("stdio transport: dup2(stderr -> stdout)");
    ::close(saved);
    return -1;
  }
  ::fcntl(saved, F_SETFD, FD_CLOEXEC);
  g_stdio.saved_stdout = saved;
  g_stdio.redirected = true;
  return 0;
}

void app_transport_stdio_connect(quon_core_t*) {
  if (!g_stdio.active) return;
  // Takes slot 0 without asking whether it is free, so this has to happen before any other
  // connection is given a slot.
  connect_slot(0, 0, g_stdio.index);  // without a ring the stdio app is not served
}

void app_transport_inproc_connect(quon_core_t*) {
  if (!g_inproc.active) return;
  // Each pair takes the lowest free slot. The first one without a slot or a ring ends the loop,
  // and the pairs after it are not connected.
  for (int i = 0; i < g_inproc.count; ++i) {
    int slot = free_slot();
    if (slot < 0) {
      quon_platform_log("inproc transport: no free app connection slot for app %d", i);
      return;
    }
    if (!connect_slot(slot, g_inproc.core_end[i], g_inproc.index)) return;
  }
}

// The legacy listener. app_server_poll_add watches it only when no transport has been added, and
// its slots carry transport -1.
int setup_app_server(quon_core_t* core, std::uint16_t port) {
  int fd = listen_tcp(port, core->bind_to_any != 0, "App server socket creation", "ERROR on binding", "listen()", false);
  if (fd < 0) return -1;
  g_server.app_serverfd = fd;
  return 0;
}

const app_transport_ops_t* app_transport_get_tcp() { return &kTcpOps; }
const app_transport_ops_t* app_transport_get_unix() { return &kUnixOps; }
const app_transport_ops_t* app_transport_get_stdio() { return &kStdioOps; }
const app_transport_ops_t* app_transport_get_inproc() { return &kInprocOps; }

bool app_transport_inproc_active() { return g_inproc.active; }
int app_transport_inproc_index() { return g_inproc.index; }
int app_transport_inproc_app_count() { return g_inproc.count; }
bool app_transport_stdio_active() { return g_stdio.active; }

// Gives -1 for a number out of range, a pair that was not made and one already torn down.
int app_transport_inproc_app_fd(int n) {
  if (n < 0 || n >= kQuonInprocPairsMax) return -1;
  return g_inproc.app_end[n].load();
}

// TCP counts as not local even when bound to loopback. With no transports and no legacy server the
// answer is true.
bool app_transport_all_local(bool legacy_server) {
  if (legacy_server) return false;
  for (int i = 0; i < g_server.app_transport_count; ++i) {
    if (g_server.app_transports[i].kind == QUON_APP_TRANSPORT_TCP) return false;
  }
  return true;
}

void app_server_shutdown(quon_core_t* core) {
  // Slots go first, while the transport table is intact: close_slot_fd finds the right close
  // function through it. The second reset is for slots that were already free, and is harmless
  // after a release.
  for (int i = 0; i < kQuonAppSlots; ++i) {
    if (g_server.app_states[i] == QUON_APP_SLOT_CONNECTED) app_server_release_slot(core, i);
    app_server_outq_reset(i);
  }
  for (int i = 0; i < g_server.app_transport_count; ++i) {
    app_transport_t& t = g_server.app_transports[i];
    if (t.listen_fd >= 0) ::close(t.listen_fd);
    t.ops->teardown();
  }
  if (g_server.app_serverfd >= 0) ::close(g_server.app_serverfd);
  g_server.app_serverfd = -1;
  g_server.app_transport_count = 0;
  g_server.overflow = 0;
  g_stdio.active = false;
  g_stdio.index = -1;
  g_inproc.index = -1;
}

// ---- Per pass ------------------------------------------------------------------------

void app_connection_feed(quon_core_t* core, int slot, const std::uint8_t* bytes, std::size_t length) {
  if (slot < 0 || slot >= kQuonAppSlots) return;
  if (g_server.app_transport_states[slot] == QUON_APP_PARSE_CLOSING) {
    quon_platform_log("This transport is in CLOSING state, server is disregarding.");
    return;
  }
  // A read is at most 256 KiB and a frame at most 4 MiB, so the 8 MiB ring
  // only fills when something is badly wrong; the slot closes then.
  ring_buffer_t* rx = &g_server.app_rx_ring_bufs[slot];
  if (ring_buffer_write(rx, bytes, static_cast<std::uint32_t>(length)) != length) {
    quon_platform_log("App slot %d: receive buffer full — closing it", slot);
    enter_closing(slot);
    return;
  }
  parse(core, slot);
}

// Frees everything but the descriptor and the transport index, which app_server_release_slot
// handles afterwards. The app is unregistered first, while its id is still in the slot. Queued
// output is discarded, and the ring is emptied but keeps its memory for the next connection.
void app_connection_cleanup(quon_core_t* core, int slot) {
  if (slot < 0 || slot >= kQuonAppSlots || g_server.app_states[slot] != QUON_APP_SLOT_CONNECTED) {
    quon_platform_log("Illegal app state when app_connection_cleanup was called!");
    return;
  }
  if (g_server.app_login_complete[slot]) quon_app_register_remove(core, g_server.apps[slot]);
  quon_app_auth_slot_closed(core, slot);
  g_server.app_states[slot] = QUON_APP_SLOT_FREE;
  g_server.app_transport_states[slot] = QUON_APP_PARSE_PREAMBLE;
  g_server.app_transport_expect_bytes[slot] = 0;
  g_server.app_login_complete[slot] = 0;
  std::memset(g_server.apps[slot], 0, 32);
  app_server_outq_reset(slot);
  ring_buffer_t* rx = &g_server.app_rx_ring_bufs[slot];
  ring_buffer_skip(rx, ring_buffer_length(rx));
}

void app_server_release_slot(quon_core_t* core, int slot) {
  app_connection_cleanup(core, slot);
  close_slot_fd(slot);
}

void app_server_flush_slot(int slot) {
  if (slot < 0 || slot >= kQuonAppSlots) return;
  app_server_outq_t& q = g_server.outq[slot];
  // Whatever a batch held back is going out now, so the batch's end need not flush this slot
  // again.
  q.held = 0;
  while (q.read_pos < q.length) {
    long n = slot_write(slot, q.buffer + q.read_pos, q.length - q.read_pos);
    if (n > 0) {
      q.read_pos += static_cast<std::size_t>(n);
      q.last_progress = wall_now();
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
    // The stream is broken, so the rest is thrown away. The slot itself is only marked: this can
    // run deep inside a send, with callers still using the slot, and app_server_drop_stuck
    // releases it later.
    q.dropped = 1;
    q.read_pos = q.length;
  }
  // A drained queue keeps its buffer until the once-a-second pass: a
  // stream of large frames drains it at nearly every frame, and growing it
  // again through each size would copy every frame over and over.
  if (q.read_pos == q.length) q.read_pos = q.length = 0;
}

void app_server_trim_slot(int slot) {
  if (slot < 0 || slot >= kQuonAppSlots) return;
  app_server_outq_t& q = g_server.outq[slot];
  // An empty queue has both positions at 0, so no unread bytes go with the buffer. Buffers up to
  // the high mark are kept for reuse.
  if (q.length == 0 && q.capacity > kQuonAppOutqHigh) {
    std::free(q.buffer);
    q.buffer = nullptr;
    q.capacity = 0;
  }
}

std::size_t app_server_pending(int slot) {
  if (slot < 0 || slot >= kQuonAppSlots) return 0;
  // Bytes up to read_pos are already sent: with length 900 and read_pos 600, 300 are waiting.
  return g_server.outq[slot].length - g_server.outq[slot].read_pos;
}

// Reading the flag clears it, so each overflow is reported to one caller.
// app_server_send_to_slot_parts sets it when a queue passes the high mark.
bool app_server_take_overflow() {
  bool set = g_server.overflow != 0;
  g_server.overflow = 0;
  return set;
}

// A single slow app is enough to make this false. Free slots have empty queues and do not count
// against it.
bool app_server_outq_all_below_low() {
  for (int i = 0; i < kQuonAppSlots; ++i) {
    if (app_server_pending(i) >= kQuonAppOutqLow) return false;
  }
  return true;
}

// An idle app has nothing pending and so is not stuck, however old its last progress. The limit
// must be exceeded, not just reached, and every partial write starts the wait again.
bool app_server_slot_stuck(int slot, std::time_t now) {
  if (slot < 0 || slot >= kQuonAppSlots) return false;
  const app_server_outq_t& q = g_server.outq[slot];
  return q.dropped || (app_server_pending(slot) > 0 && now - q.last_progress > kQuonAppStuckSeconds);
}

void app_server_outq_reset(int slot) {
  if (slot < 0 || slot >= kQuonAppSlots) return;
  std::free(g_server.outq[slot].buffer);
  // Clears the dropped and held marks as well, so the slot's next connection starts afresh.
  g_server.outq[slot] = app_server_outq_t{};
}

void app_server_poll_add(quon_core_t*, quon_pollset_t* set, std::int64_t now_ms) {
  if (g_server.app_transport_count == 0) {
    if (g_server.app_serverfd >= 0 && listener_ready(g_server.legacy_backoff_until_ms, now_ms)) {
      quon_pollset_add(set, g_server.app_serverfd, POLLIN, QUON_POLL_APP_LISTENER, -1);
    }
  } else {
    for (int i = 0; i < g_server.app_transport_count; ++i) {
      const app_transport_t& t = g_server.app_transports[i];
      if (t.active && t.listen_fd >= 0 && listener_ready(t.backoff_until_ms, now_ms)) {
        quon_pollset_add(set, t.listen_fd, POLLIN, QUON_POLL_APP_LISTENER, i);
      }
    }
  }
  for (int i = 0; i < kQuonAppSlots; ++i) {
    if (g_server.app_states[i] != QUON_APP_SLOT_CONNECTED) continue;
    // Writability is asked for only while something is queued; an idle socket is nearly always
    // writable and would wake poll() on every pass.
    bool queued = app_server_pending(i) > 0;
    // Input and output are separate descriptors here, so they need an entry each, with different
    // tags for the same slot.
    if (slot_is_stdio(i)) {
      quon_pollset_add(set, g_server.app_fds[i], POLLIN, QUON_POLL_APP_SLOT, i);
      if (queued) quon_pollset_add(set, g_stdio.saved_stdout, POLLOUT, QUON_POLL_APP_SLOT_OUT, i);
    } else if (g_server.app_fds[i] > 2) {
      quon_pollset_add(set, g_server.app_fds[i], static_cast<short>(POLLIN | (queued ? POLLOUT : 0)),
                       QUON_POLL_APP_SLOT, i);
    }
  }
}

void app_server_poll_handle(quon_core_t* core, const quon_pollset_t* set, std::int64_t now_ms) {
  // Events are gathered per slot before any is acted on, which joins the two stdio entries into
  // one.
  short ready[kQuonAppSlots] = {};
  for (int k = 0; k < set->count; ++k) {
    const pollfd& p = set->fds[k];
    const quon_poll_tag_t& tag = set->tags[k];
    if (p.revents == 0) continue;
    if (tag.kind == QUON_POLL_APP_LISTENER) {
      accept_into_slot(core, tag.index, now_ms);
    } else if (tag.kind == QUON_POLL_APP_SLOT || tag.kind == QUON_POLL_APP_SLOT_OUT) {
      ready[tag.index] |= p.revents;
    }
  }
  for (int i = 0; i < kQuonAppSlots; ++i) {
    if (g_server.app_states[i] != QUON_APP_SLOT_CONNECTED) continue;
    int fd = g_server.app_fds[i];
    // Numbers 0 to 2 are the process's standard streams, and no slot but the stdio one may hold
    // them. The message appears for the first five cases and then for every hundredth.
    if (fd <= 2 && !slot_is_stdio(i)) {
      static unsigned bad_fd_count = 0;
      if (++bad_fd_count <= 5 || bad_fd_count % 100 == 0) {
        quon_platform_log("App slot %d is CONNECTED with bad fd %d (stdin/stdout/stderr) — resetting slot", i, fd);
      }
      app_server_release_slot(core, i);
      continue;
    }
    short r = ready[i];
    // The descriptor is already closed, and its number may since belong to something else. So the
    // slot is cleaned up without the close that app_server_release_slot would do.
    if (r & POLLNVAL) {
      quon_platform_log("App slot %d: fd %d is not open — releasing the slot", i, fd);
      app_connection_cleanup(core, i);
      g_server.app_fds[i] = -1;
      g_server.app_connection_transport[i] = -1;
      continue;
    }
    // Written before reading, which makes room in the queue for the answers this read will cause.
    if ((r & POLLOUT) && app_server_pending(i) > 0) app_server_flush_slot(i);
    // Hang-ups and errors lead to a read too: bytes sent before the app left are still handled,
    // and the read that finds the end or the error releases the slot.
    if (r & (POLLIN | POLLHUP | POLLERR)) {
      // The answers to the requests of one read go out together.
      app_server_batch_begin();
      read_slot(core, i);
      app_server_batch_end();
    }
  }
}

void app_server_drop_stuck(quon_core_t* core, std::time_t now) {
  // All queues are trimmed first, connected or not. `now` has to be wall-clock seconds like
  // wall_now(), since it is compared with the queues' last progress.
  for (int i = 0; i < kQuonAppSlots; ++i) app_server_trim_slot(i);
  for (int i = 0; i < kQuonAppSlots; ++i) {
    if (g_server.app_states[i] != QUON_APP_SLOT_CONNECTED || !app_server_slot_stuck(i, now)) continue;
    quon_platform_log("App slot %d stopped reading (%u bytes queued) — dropping it", i,
                      static_cast<unsigned>(app_server_pending(i)));
    app_server_release_slot(core, i);
  }
}

// ---- Admission and delivery -------------------------------------------------

void app_server_slot_logged_in(quon_core_t*, int slot, const std::uint8_t* app_id) {
  if (slot < 0 || slot >= kQuonAppSlots) return;
  // The id is what send_core_to_app_parts matches to find the slot. Once the flag below is set,
  // deliver stops passing this slot's messages to admission.
  std::memcpy(g_server.apps[slot], app_id, 32);
  g_server.app_login_complete[slot] = 1;
}

// The two limits come from different headers; a message one of them allows has to fit the frame
// the other permits.
static_assert(kQuonAppFrameMax == kQuonAppMessageMax);

void app_server_send_to_slot(quon_core_t* core, int slot, const std::uint8_t* data, std::size_t length) {
  iovec whole{const_cast<std::uint8_t*>(data), length};
  app_server_send_to_slot_parts(core, slot, &whole, 1);
}

void app_server_send_to_slot_parts(quon_core_t*, int slot, const iovec* parts, int count) {
  // The limit on `count` is what keeps the fixed arrays below from overflowing; they have room for
  // the header and the held bytes on top of the parts.
  if (slot < 0 || slot >= kQuonAppSlots || count < 0 || count > kQuonAppSlotPartsMax) return;
  const std::size_t length = quon_iov_length(parts, count);
  // The app's reader would drop its connection over such a frame.
  if (length > kQuonAppFrameMax) {
    quon_platform_log("App slot %d: not writing a frame of %zu bytes (max: %u)", slot, length, kQuonAppFrameMax);
    return;
  }
  app_server_outq_t& q = g_server.outq[slot];
  // Part of an earlier frame may be missing from the stream, so nothing further is sent until the
  // slot is released.
  if (q.dropped) return;
  std::size_t frame = length + 5;
  std::size_t unread = q.length - q.read_pos;
  // The limit covers what the app has not taken yet plus this frame with its header. Exceeding it
  // marks the slot instead of skipping the frame, so the app does not go on with a message
  // missing.
  if (unread + frame > kQuonAppOutqLimit) {
    quon_platform_log("App slot %d: %u bytes unread by the app — dropping it", slot,
                      static_cast<unsigned>(unread + frame));
    q.dropped = 1;
    return;
  }
  std::uint8_t header[5] = {0x20};
  put_be32(header + 1, static_cast<std::uint32_t>(length));
  iovec all[kQuonAppSlotPartsMax + 1];
  all[0] = {header, sizeof header};
  for (int i = 0; i < count; ++i) all[i + 1] = parts[i];
  const bool gathers = slot_gathers(slot);
  // Nothing queued but what a batch holds: the held frames and this one go
  // to the socket in one write from where they lie, and only what the
  // socket does not take is copied to the queue. A small frame in a batch
  // joins the held ones instead.
  const bool open = unread == 0 || q.held != 0;
  // Held frames wait in the queue for the batch's end or for a larger frame to take them along.
  // With 100 bytes held, a large frame goes out in one call together with those 100 in front, so
  // the order is kept.
  const bool hold = g_server.batch_depth > 0 && gathers && open && frame <= kQuonAppBatchSmall;
  std::size_t written = 0;
  const bool direct = !hold && gathers && open;
  if (direct) {
    iovec with_held[kQuonAppSlotPartsMax + 2];
    int pieces = 0;
    if (unread > 0) with_held[pieces++] = {q.buffer + q.read_pos, unread};
    for (int i = 0; i < count + 1; ++i) with_held[pieces++] = all[i];
    long n = slot_writev(slot, with_held, pieces);
    q.held = 0;
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
      q.dropped = 1;
      return;
    }
    // A full socket counts as zero bytes taken, and the whole frame goes to the queue below.
    std::size_t took = n > 0 ? static_cast<std::size_t>(n) : 0;
    // The held bytes come first in the call, so what was taken is charged to them first. With 100
    // held and a frame of 505, a write of 300 empties the queue and leaves `written` at 200; the
    // other 305 bytes are queued.
    if (unread > 0) {
      std::size_t from_queue = took < unread ? took : unread;
      q.read_pos += from_queue;
      took -= from_queue;
      if (q.read_pos == q.length) q.read_pos = q.length = 0;
      unread = q.length - q.read_pos;
      if (from_queue > 0) q.last_progress = wall_now();
    }
    written = took;
    if (written == frame) {
      q.last_progress = wall_now();
      return;
    }
  }
  // Sent bytes at the front are reclaimed before growing. With capacity 1000, length 900 and
  // read_pos 600, a frame of 200 does not fit the last 100 bytes; moving the 300 unread ones to
  // the front makes room without a new buffer.
  if (q.capacity - q.length < frame - written) {
    if (q.read_pos != 0) {
      std::memmove(q.buffer, q.buffer + q.read_pos, unread);
      q.read_pos = 0;
      q.length = unread;
    }
    if (q.capacity < unread + frame - written) {
      // Doubling keeps the number of copies low over many frames, and the limit tested above
      // bounds how far it can go.
      std::size_t capacity = q.capacity != 0 ? q.capacity : kQuonAppOutqFirst;
      while (capacity < unread + frame - written) capacity *= 2;
      auto* grown = static_cast<std::uint8_t*>(std::realloc(q.buffer, capacity));
      if (grown == nullptr) {
        // Part of the frame may be out already: the stream cannot go on.
        quon_platform_log("app_server_send_to_slot: Failed to allocate buffer");
        // With nothing written the frame is lost whole and the stream stays intact, so the slot
        // may live on. The old buffer and its unread bytes survive a failed realloc().
        if (written > 0) q.dropped = 1;
        return;
      }
      q.buffer = grown;
      q.capacity = capacity;
    }
  }
  // The queue was empty, so its last progress may be long past; without a new start the slot could
  // be taken for stuck at once.
  if (unread == 0) q.last_progress = wall_now();
  // Skips the bytes already written, counted across header and parts, so the queue begins exactly
  // where the socket stopped.
  q.length += quon_iov_copy(all, count + 1, written, q.buffer + q.length);
  if (hold) {
    q.held = 1;
  } else if (!direct) {
    // Reached when older bytes are queued or the transport takes one piece at a time. After a
    // direct write there is no second try, because the socket has just shown it is full.
    app_server_flush_slot(slot);
  }
  if (app_server_pending(slot) > kQuonAppOutqHigh) g_server.overflow = 1;
}

// Batches may nest; frames are held while the depth is above zero.
void app_server_batch_begin() { ++g_server.batch_depth; }

void app_server_batch_end() {
  if (g_server.batch_depth > 0) --g_server.batch_depth;
  // Every end flushes what is held, an inner one too, so frames do not wait for the outermost end.
  for (int i = 0; i < kQuonAppSlots; ++i) {
    if (g_server.outq[i].held != 0) app_server_flush_slot(i);
  }
}

void send_core_to_app(quon_core_t* core, const std::uint8_t* app_id, const std::uint8_t* data, std::size_t length) {
  iovec whole{const_cast<std::uint8_t*>(data), length};
  send_core_to_app_parts(core, app_id, &whole, 1);
}

void send_core_to_app_parts(quon_core_t* core, const std::uint8_t* app_id, const iovec* parts, int count) {
  const std::size_t length = quon_iov_length(parts, count);
  if (length == 0) {
    quon_platform_log("send_core_to_app with data length 0!");
    return;
  }
  // Transports and the legacy server share the slots and their queues.
  for (int i = 0; i < kQuonAppSlots; ++i) {
    if (g_server.app_states[i] == QUON_APP_SLOT_CONNECTED && g_server.app_login_complete[i] &&
        std::memcmp(g_server.apps[i], app_id, 32) == 0) {
      app_server_send_to_slot_parts(core, i, parts, count);
      return;
    }
  }
}

bool is_app_via_transport(quon_core_t*, const std::uint8_t* app_id) {
  for (int i = 0; i < kQuonAppSlots; ++i) {
    // The login flag suffices without the slot's state, because app_connection_cleanup clears it
    // when the slot is freed.
    if (g_server.app_login_complete[i] && std::memcmp(g_server.apps[i], app_id, 32) == 0) return true;
  }
  return false;
}

void receive_app_to_core(quon_core_t* core, const std::uint8_t* app_id, const std::uint8_t* message,
                         std::size_t length) {
  quon_core_handle_app_to_core(core, app_id, message, length);
}

void app_server_link(quon_core_t* core) {
  // Fills the function pointers through which the core reaches this server, so it has to run
  // before anything sends through them.
  core->links.app_server_send_to_slot = link_send_to_slot;
  core->links.app_server_slot_logged_in = app_server_slot_logged_in;
  core->links.send_core_to_app = send_core_to_app;
  core->links.send_core_to_app_parts = send_core_to_app_parts;
}

int quon_app_socket_default_path(char* out, std::size_t size) {
  const char* env = std::getenv("QUON_SOCKET");
  int n = -1;
  // QUON_SOCKET is taken as the full path; the other two are directories to which the rest is
  // added, so XDG_RUNTIME_DIR=/run/user/1000 gives /run/user/1000/quon/core.sock.
  if (env != nullptr) {
    n = std::snprintf(out, size, "%s", env);
  } else if (const char* run = std::getenv("XDG_RUNTIME_DIR"); run != nullptr && run[0] != '\0') {
    n = std::snprintf(out, size, "%s/quon/core.sock", run);
  } else if (const char* home = std::getenv("HOME"); home != nullptr) {
    n = std::snprintf(out, size, "%s/.quon/core.sock", home);
  }
  // snprintf() returns the length it needed, so a value of `size` or more means the path was cut.
  // That and having none of the variables set both give -1, and `out` is then not to be used.
  return n < 0 || static_cast<std::size_t>(n) >= size ? -1 : 0;
}

}  // namespace quon

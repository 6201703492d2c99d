/*
 * Serves slices of media over a local stream socket, one request per connection. A thread only
 * accepts; each connection goes to the blocking pool, so a slow peer does not hold up the next
 * accept. There a line of token, URI and start offset is checked and turned into a ranged protocol
 * request. The reply is one line of status, start, total and body length, then the body. An
 * eventfd lets the destructor wake the accepting thread and end it.
 */
#include "shell/media_socket.h"

#include <glib.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>

#include <fmt/format.h>

#include "backend/files/protocol.h"
#include "common/crypto.h"
#include "common/hex.h"
#include "shell/managed_state.h"
#include "shell/pools.h"

namespace shell {

namespace {

// send may take only part of the data, so the loop goes on from where it stopped. MSG_NOSIGNAL
// turns a peer that has gone away into an error, not a SIGPIPE.
bool write_all(int fd, const void* data, std::size_t n) {
  const auto* p = static_cast<const char*>(data);
  while (n > 0) {
    const ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    p += w;
    n -= static_cast<std::size_t>(w);
  }
  return true;
}

// One line of at most `limit` bytes, without its newline.
bool read_line(int fd, std::string* line, std::size_t limit) {
  char c;
  // With a limit of 4096 the newline must be among the first 4096 bytes; a longer line, or a close
  // before the newline, fails.
  while (line->size() < limit) {
    const ssize_t r = ::read(fd, &c, 1);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    if (c == '\n') return true;
    line->push_back(c);
  }
  return false;
}

// "bytes S-E/T" of a slice answer: its start and the file's length.
bool content_range(const backend::files::Response& r, std::uint64_t* start, std::uint64_t* total) {
  for (const auto& [name, value] : r.headers) {
    if (name != "Content-Range") continue;
    std::uint64_t end = 0;
    return std::sscanf(value.c_str(), "bytes %lu-%lu/%lu", start, &end, total) == 3;
  }
  return false;
}

void serve_connection(std::shared_ptr<ManagedState> state, std::string token, int fd) {
  std::string line;
  if (!read_line(fd, &line, 4096)) return (void)::close(fd);
  // "<token> <uri> <start>"
  const std::size_t a = line.find(' ');
  const std::size_t b = a == std::string::npos ? a : line.find(' ', a + 1);
  std::uint64_t start = 0;
  const bool parsed = b != std::string::npos &&
                      std::from_chars(line.data() + b + 1, line.data() + line.size(), start).ec == std::errc{};
  const std::string_view given = parsed ? std::string_view(line).substr(0, a) : std::string_view();
  const bool allowed =
      parsed && given.size() == token.size() &&
      common::crypto::equal_ct(std::span(reinterpret_cast<const std::uint8_t*>(given.data()), given.size()),
                               std::span(reinterpret_cast<const std::uint8_t*>(token.data()), token.size()));
  backend::files::Response answer;
  auto files = state->get<backend::files::AppFiles>();
  // Refusal comes before the store check, and a line that does not parse gets the same 403 as a
  // wrong token.
  if (!allowed) {
    answer = backend::files::text_response(403, "media socket: refused");
  } else if (!files || !files->find_store()) {
    answer = backend::files::text_response(503, "media not available yet");
  } else {
    backend::files::ProtocolRequest request;
    request.uri = line.substr(a + 1, b - a - 1);
    if (GUri* uri = g_uri_parse(request.uri.c_str(), G_URI_FLAGS_NONE, nullptr)) {
      if (const char* host = g_uri_get_host(uri)) request.host = host;
      request.path = g_uri_get_path(uri);
      g_uri_unref(uri);
    }
    request.headers.emplace_back("Range", fmt::format("bytes={}-", start));
    answer = backend::files::serve_protocol(*files, request);
  }
  std::uint64_t at = 0;
  std::uint64_t total = answer.body.size();
  // A slice marked bytes 100-199/1000 gives the head 206 100 1000 100; an answer other than 206
  // reports start 0 and its body's size as the total. The reset is needed because a header that
  // parses only in part may already have set the start.
  if (answer.status == 206 && !content_range(answer, &at, &total)) at = 0;
  const std::string head = fmt::format("{} {} {} {}\n", answer.status, at, total, answer.body.size());
  if (write_all(fd, head.data(), head.size())) write_all(fd, answer.body.data(), answer.body.size());
  ::close(fd);
}

}  // namespace

std::unique_ptr<MediaSocket> MediaSocket::open(std::shared_ptr<ManagedState> state) {
  std::unique_ptr<MediaSocket> s(new MediaSocket());
  s->state_ = std::move(state);
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  std::string tmpl = std::string(runtime != nullptr && runtime[0] != '\0' ? runtime : g_get_tmp_dir()) +
                     "/ostrel-media-XXXXXX";
  if (::mkdtemp(tmpl.data()) == nullptr) return nullptr;  // mode 0700
  s->dir_ = tmpl;
  s->path_ = s->dir_ / "media.sock";
  std::array<std::uint8_t, 32> secret;
  common::crypto::random_bytes(secret);
  s->token_ = common::hex_encode(secret);
  common::crypto::wipe(secret);

  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string p = s->path_.string();
  // The terminating null must fit too: sun_path has 108 bytes on Linux, so 107 is the longest
  // path.
  if (p.size() >= sizeof addr.sun_path) return nullptr;
  std::memcpy(addr.sun_path, p.c_str(), p.size() + 1);
  s->listen_fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (s->listen_fd_ < 0 || ::bind(s->listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(s->listen_fd_, 16) != 0) {
    return nullptr;
  }
  s->stop_fd_ = ::eventfd(0, EFD_CLOEXEC);
  if (s->stop_fd_ < 0) return nullptr;
  // Started last, once both descriptors are set. The raw pointer stays good because the destructor
  // joins the thread before the members go.
  s->thread_ = std::thread([raw = s.get()] { raw->accept_loop(); });
  return s;
}

void MediaSocket::accept_loop() {
  for (;;) {
    pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {stop_fd_, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[1].revents != 0) return;
    const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    // State and token are copied, so a connection still being served may outlive the MediaSocket;
    // serve_connection closes fd.
    spawn_blocking([state = state_, token = token_, fd] { serve_connection(state, token, fd); });
  }
}

std::string MediaSocket::extension_data() const { return path_.string() + "\n" + token_; }

MediaSocket::~MediaSocket() {
  // The loop must end before its descriptors are closed, or it could poll a number since reused.
  // After a failed open there is no thread, and only what was made is undone.
  if (thread_.joinable()) {
    const std::uint64_t one = 1;
    (void)!::write(stop_fd_, &one, sizeof one);
    thread_.join();
  }
  if (listen_fd_ >= 0) ::close(listen_fd_);
  if (stop_fd_ >= 0) ::close(stop_fd_);
  std::error_code ignored;
  if (!dir_.empty()) std::filesystem::remove_all(dir_, ignored);
}

}  // namespace shell

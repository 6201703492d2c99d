/*
 * Runs a small STUN responder on one IPv4 UDP socket. Init opens the socket and hangs a record
 * with the descriptor and bound port on the core; the loop polls that descriptor and calls the
 * read function, which passes each datagram to quon_stun_answer and sends back whatever that
 * wrote. The answering step keeps nothing between datagrams, so it can be called on its own with
 * any buffers. Without a record the port reads as 0, the socket as -1, and read and free do
 * nothing.
 */
#include "core/nat/stun.h"

#include <netinet/in.h>
#include <unistd.h>

#include <cerrno>
#include <new>

#include "core/core.h"
#include "core/base/hooks.h"
#include "core/nat/nice_library.h"

namespace quon {

// A record reachable from core->stun_server has an open socket: init stores the pointer last and
// free clears it.
struct quon_stun_server_t {
  int socket;
  // In host byte order, and the port really bound, so it differs from the requested one when that
  // was 0.
  std::uint16_t port;
};

namespace {

// At most this many datagrams a pass, so that a flood cannot hold the loop.
constexpr int kDatagramsPerPass = 64;
// Size of both the receive and the answer buffer; recvfrom cuts a longer datagram to this length.
constexpr std::size_t kDatagramMax = 2048;

// Attributes a binding request may carry that this server understands;
// any other comprehension-required one earns a 420 answer.
const std::uint16_t kKnownAttributes[] = {STUN_ATTRIBUTE_SOFTWARE, STUN_ATTRIBUTE_FINGERPRINT, 0};

// Gives the descriptor and sets `bound`, or gives -1 with `bound` untouched and nothing left open.
int open_socket(std::uint16_t port, std::uint16_t* bound) {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_ANY);
  addr.sin_port = htons(port);
  socklen_t n = sizeof addr;
  // getsockname overwrites addr after a successful bind, which turns a requested port 0 into the
  // one the system chose.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &n) != 0) {
    ::close(fd);
    return -1;
  }
  *bound = ntohs(addr.sin_port);
  return fd;
}

}  // namespace

std::size_t quon_stun_answer(const std::uint8_t* datagram, std::size_t length, const sockaddr* from,
                             socklen_t from_length, std::uint8_t* out, std::size_t capacity) {
  // A request without the magic cookie is from an RFC 3489 client (ICE
  // agents ask their STUN server that way): it gets MAPPED-ADDRESS.
  const bool classic = length < 8 || datagram[4] != 0x21 || datagram[5] != 0x12 || datagram[6] != 0xA4 ||
                       datagram[7] != 0x42;
  const quon_nice_library_t* lib = quon_nice();
  if (lib == nullptr) return 0;
  StunAgent agent;
  // The agent is set up anew for each datagram, so a flag added further down affects this one
  // answer only.
  lib->stun_agent_init(&agent, kKnownAttributes, classic ? STUN_COMPATIBILITY_RFC3489 : STUN_COMPATIBILITY_RFC5389,
                  STUN_AGENT_USAGE_IGNORE_CREDENTIALS);
  StunMessage request;
  StunValidationStatus status = lib->stun_agent_validate(&agent, &request, datagram, length, nullptr, nullptr);
  if (status == STUN_VALIDATION_NOT_STUN || status == STUN_VALIDATION_INCOMPLETE_STUN) return 0;
  // Responses and indications get no answer, which keeps two servers from replying to each other
  // without end.
  if (lib->stun_message_get_class(&request) != STUN_REQUEST || lib->stun_message_get_method(&request) != STUN_BINDING) {
    return 0;
  }
  StunMessage reply;
  // Has to come before the general status check, which would drop the request instead of sending
  // the error answer.
  if (status == STUN_VALIDATION_UNKNOWN_REQUEST_ATTRIBUTE) {
    return lib->stun_agent_build_unknown_attributes_error(&agent, &reply, out, capacity, &request);
  }
  if (status != STUN_VALIDATION_SUCCESS) return 0;
  // A client that signs its requests with a FINGERPRINT expects one back.
  if (!classic && lib->stun_message_has_attribute(&request, STUN_ATTRIBUTE_FINGERPRINT)) {
    agent.usage_flags = static_cast<StunAgentUsageFlags>(agent.usage_flags | STUN_AGENT_USAGE_USE_FINGERPRINT);
  }
  if (!lib->stun_agent_init_response(&agent, &reply, out, capacity, &request)) return 0;
  const auto* address = reinterpret_cast<const sockaddr_storage*>(from);
  StunMessageReturn appended =
      classic ? lib->stun_message_append_addr(&reply, STUN_ATTRIBUTE_MAPPED_ADDRESS,
                                              reinterpret_cast<const sockaddr*>(address), from_length)
              : lib->stun_message_append_xor_addr(&reply, STUN_ATTRIBUTE_XOR_MAPPED_ADDRESS, address, from_length);
  if (appended != STUN_MESSAGE_RETURN_SUCCESS) return 0;
  // No key is given, so the answer carries no integrity attribute.
  return lib->stun_agent_finish_message(&agent, &reply, nullptr, 0);
}

int quon_stun_server_init(quon_core_t* core, std::uint16_t port) {
  if (core->stun_server != nullptr) return 0;
  auto* server = new (std::nothrow) quon_stun_server_t{};
  if (server == nullptr) {
    quon_platform_log("stun_server: Failed to allocate context");
    return -1;
  }
  server->socket = open_socket(port, &server->port);
  if (server->socket < 0) {
    quon_platform_log("stun_server: Failed to create server");
    delete server;
    return -1;
  }
  // Stored only once the socket is open: a failed start leaves the pointer null and a later call
  // may try again.
  core->stun_server = server;
  return 0;
}

std::uint16_t quon_stun_server_get_port(const quon_core_t* core) {
  return core->stun_server != nullptr ? core->stun_server->port : 0;
}

int quon_stun_server_socket(const quon_core_t* core) {
  return core->stun_server != nullptr ? core->stun_server->socket : -1;
}

void quon_stun_server_read(quon_core_t* core) {
  quon_stun_server_t* server = core->stun_server;
  if (server == nullptr) return;
  // Datagrams beyond the limit stay queued in the socket for the next pass.
  for (int i = 0; i < kDatagramsPerPass; ++i) {
    std::uint8_t in[kDatagramMax];
    std::uint8_t out[kDatagramMax];
    sockaddr_storage from{};
    socklen_t from_length = sizeof from;
    // from_length is both input and output, hence its reset for each datagram. A result of 0 is an
    // empty datagram, not the end of the queue; it earns no answer and the loop goes on.
    ssize_t n = ::recvfrom(server->socket, in, sizeof in, 0, reinterpret_cast<sockaddr*>(&from), &from_length);
    if (n < 0) return;  // drained (or an ICMP error for an earlier answer)
    std::size_t reply = quon_stun_answer(in, static_cast<std::size_t>(n), reinterpret_cast<sockaddr*>(&from),
                                         from_length, out, sizeof out);
    // A lost answer is the client's to repeat, as STUN expects.
    if (reply > 0) {
      ::sendto(server->socket, out, reply, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from), from_length);
    }
  }
}

// Descriptors handed out by quon_stun_server_socket are invalid after this, so the poll set must
// not keep one.
void quon_stun_server_free(quon_core_t* core) {
  quon_stun_server_t* server = core->stun_server;
  if (server == nullptr) return;
  ::close(server->socket);
  delete server;
  core->stun_server = nullptr;
}

}  // namespace quon

// Two quon-core processes on loopback whose identities are mutual
// contacts, and a stranger at 127.0.0.2 that holds connections to one
// core's node port open by trickling bytes and knocks for key exchanges:
// the genuine peer (at 127.0.0.1) still finishes its handshake.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <optional>
#include <vector>

#include "core/tests/two_cores.h"

namespace quon::testing {
namespace {

using cb::Bytes;
using cb::Value;

// A connection to 127.0.0.1:port made from 127.0.0.2; -1 on failure.
int stranger_connection(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in from{};
  from.sin_family = AF_INET;
  from.sin_addr.s_addr = htonl(0x7F000002);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  to.sin_port = htons(static_cast<std::uint16_t>(port));
  if (::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0 ||
      ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

TEST(HostilePeers, AGenuinePeerConnectsWhileAStrangerTricklesAndKnocks) {
  CoreNode a;
  CoreNode b;
  std::string why;
  ASSERT_TRUE(a.start("alice", 21, &why)) << why;
  ASSERT_TRUE(b.start("bob", 22, &why)) << why;
  ASSERT_TRUE(make_mutual_contacts(a, b, &why)) << why;

  // Connections that trickle one byte each, and contact-type openers
  // towards Bob asking for key exchanges, all from the stranger's address.
  std::vector<int> held;
  for (int i = 0; i < 100; ++i) {
    int fd = stranger_connection(b.port);
    ASSERT_GE(fd, 0);
    held.push_back(fd);
    const std::uint8_t byte = 'Q';
    ::send(fd, &byte, 1, MSG_NOSIGNAL);
  }
  for (int i = 0; i < 30; ++i) {
    int fd = stranger_connection(b.port);
    ASSERT_GE(fd, 0);
    held.push_back(fd);
    std::vector<std::uint8_t> opener{'Q', '.', 0x13};
    opener.insert(opener.end(), b.uid.begin(), b.uid.end());
    opener.insert(opener.end(), 32, 0x0B);
    opener.insert(opener.end(), 32, static_cast<std::uint8_t>(i));
    opener.insert(opener.end(), 32, static_cast<std::uint8_t>(i ^ 0x5A));
    ::send(fd, opener.data(), opener.size(), MSG_NOSIGNAL);
  }
  EXPECT_TRUE(b.process->wait_for("Too many unfinished connections from 127.0.0.2, refusing one"))
      << b.process->output();

  // The stranger goes on trickling a byte a second on every connection it
  // holds while the genuine peer connects.
  std::optional<Trickle> trickle(std::in_place, held);
  Value attempts = a.call("connection.connect", {Value(Bytes(a.uid)), Value(Bytes(b.uid))});
  EXPECT_NE(field(attempts, "data"), nullptr) << cb::diagnostic(attempts);
  EXPECT_TRUE(a.wait_connections(one_running)) << a.process->output();
  EXPECT_TRUE(b.wait_connections(one_running)) << b.process->output();
  // The stranger's entries end at the handshake deadline whatever it sends.
  EXPECT_TRUE(b.process->wait_for("Handshake deadline (10s) passed.")) << b.process->output();
  trickle.reset();
  for (int fd : held) ::close(fd);
}

}  // namespace
}  // namespace quon::testing

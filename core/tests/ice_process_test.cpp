// The core as a program with ICE, its streams and the STUN server started:
// the start-up lines, and a binding request answered from inside its loop.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <stun/usages/bind.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include "core/tests/core_process.h"

namespace quon {
namespace {

using testing::CoreProcess;
using testing::ScratchDir;

TEST(CoreProgramIce, StartsIceAndAnswersStunFromItsLoop) {
  // Declared before the process, so the directory is removed after the process object is
  // destroyed, which has files in it.
  ScratchDir dir;
  CoreProcess core({"-p", "0", "-b", "-l", "-t", "unix:" + (dir / "core.sock"), "-T", "127.0.0.1:3479", "-S", "0"},
                   dir.path());
  ASSERT_TRUE(core.wait_for("STUN server listening on port ")) << core.output();
  // These lines are looked up without waiting, so they must be printed before the STUN line
  // awaited above.
  for (const char* line : {"uTP initialized (ICE-only mode)\n", "ICE initialized with STUN server 127.0.0.1:3479\n"}) {
    EXPECT_NE(core.output().find(line), std::string::npos) << line << core.output();
  }
  const int port = core.number_after("STUN server listening on port ");
  ASSERT_GT(port, 0) << core.output();

  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  // The zero ends the list for the STUN library.
  const std::uint16_t known[] = {STUN_ATTRIBUTE_XOR_MAPPED_ADDRESS, 0};
  StunAgent agent;
  stun_agent_init(&agent, known, STUN_COMPATIBILITY_RFC5389, STUN_AGENT_USAGE_IGNORE_CREDENTIALS);
  StunMessage request;
  std::uint8_t buf[512];
  std::size_t n = stun_usage_bind_create(&agent, &request, buf, sizeof buf);
  sockaddr_in server{};
  server.sin_family = AF_INET;
  server.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  server.sin_port = htons(static_cast<std::uint16_t>(port));
  ASSERT_EQ(::sendto(fd, buf, n, 0, reinterpret_cast<sockaddr*>(&server), sizeof server), static_cast<ssize_t>(n));
  pollfd p{fd, POLLIN, 0};
  // Waiting at most ten seconds here keeps the blocking recv below from hanging the test when no
  // answer comes.
  ASSERT_EQ(::poll(&p, 1, 10000), 1) << "no answer\n" << core.output();
  ssize_t got = ::recv(fd, buf, sizeof buf, 0);
  ::close(fd);
  ASSERT_GT(got, 0);
  StunMessage response;
  // The answer has overwritten the request in buf. The agent remembers the transaction id of the
  // request it built, so validation succeeds only for a response to that request.
  EXPECT_EQ(stun_agent_validate(&agent, &response, buf, static_cast<std::size_t>(got), nullptr, nullptr),
            STUN_VALIDATION_SUCCESS);
  core.stop();
}

}  // namespace
}  // namespace quon

// ICE agents driven from the core's loop, and the embedded STUN server.
#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <poll.h>
#include <interfaces.h>
#include <stun/usages/bind.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "core/loop.h"
#include "core/nat/stun.h"
#include "core/tests/ice_fixture.h"

namespace quon::testing {
namespace {

// Each thread of the process has one entry in this directory. Names starting with a dot are the
// directory's own "." and "..", so they are not counted. The result is 0 when the directory cannot
// be opened.
int thread_count() {
  int n = 0;
  if (DIR* d = ::opendir("/proc/self/task")) {
    while (dirent* e = ::readdir(d)) n += e->d_name[0] != '.';
    ::closedir(d);
  }
  return n;
}

sockaddr_in loopback(std::uint16_t port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  return addr;
}

// A UDP socket of the test on a loopback port the system chooses.
struct UdpSocket {
  // The members are initialised before the constructor body runs, so addr starts with port 0. bind
  // then picks a free port and getsockname writes it back into addr, where the tests read it.
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  sockaddr_in addr = loopback(0);
  explicit UdpSocket(in_addr_t ip = htonl(INADDR_LOOPBACK)) {
    addr.sin_addr.s_addr = ip;
    socklen_t n = sizeof addr;
    ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &n);
  }
  ~UdpSocket() { ::close(fd); }
  // The socket does not block: an empty string means that nothing has arrived yet or that the read
  // failed, so callers ask again on each loop pass.
  std::string receive() {
    char buf[2048];
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string();
  }
};

// The STUN library reads its list of known attributes on every message.
const std::uint16_t kKnown[] = {STUN_ATTRIBUTE_MAPPED_ADDRESS, STUN_ATTRIBUTE_XOR_MAPPED_ADDRESS,
                                STUN_ATTRIBUTE_SOFTWARE, STUN_ATTRIBUTE_FINGERPRINT, 0};

using IceAgents = IceTest;

TEST_F(IceAgents, TwoAgentsConnectOnTheCoreThreadAndCarryDatagrams) {
  // Taken before the agents exist, so that a thread started for them would show up as a difference
  // in the later counts.
  const int threads = thread_count();
  connect_pair();
  EXPECT_EQ(thread_count(), threads) << "the agents started a thread";
  EXPECT_GT(log_a.candidates, 0);
  EXPECT_NE(std::string(a->local_sdp).find("a=ice-ufrag:"), std::string::npos);
  EXPECT_NE(std::string(b->remote_sdp), "");
  EXPECT_EQ(a->selected_local_kind, QUON_ICE_CANDIDATE_HOST);
  EXPECT_NE(std::string(a->selected_local).find("candidate:"), std::string::npos);
  EXPECT_NE(std::string(a->selected_remote_address).find(':'), std::string::npos);

  ASSERT_EQ(quon_ice_send(a, "ping", 4), 0);
  ASSERT_EQ(quon_ice_send(b, "pong", 4), 0);
  ASSERT_TRUE(drive([&] { return !log_a.datagrams.empty() && !log_b.datagrams.empty(); }));
  EXPECT_EQ(log_b.datagrams[0], "ping");
  EXPECT_EQ(log_a.datagrams[0], "pong");
  EXPECT_EQ(log_a.off_thread + log_b.off_thread, 0) << "a callback ran on another thread";
  EXPECT_EQ(thread_count(), threads);
}

TEST_F(IceAgents, AClosedAgentCallsNothingBackAndItsRecordIsReused) {
  connect_pair();
  // Kept from before the close, to compare with the index of the record handed out afterwards.
  const int index = b->index;
  quon_ice_close(b);
  EXPECT_EQ(b->in_use, 0);
  // The peer's datagrams now reach no record.
  quon_ice_send(a, "late", 4);
  // The condition never holds, so this runs loop passes for the full 200 ms and returns false as
  // intended. That gives the late datagram time to arrive.
  drive([] { return false; }, 200);
  EXPECT_TRUE(log_b.datagrams.empty());
  quon_ice_agent_t* again = quon_ice_create_agent(core, nullptr, nullptr, false);
  ASSERT_NE(again, nullptr);
  EXPECT_EQ(again->index, index);
}

TEST_F(IceAgents, TheSeventeenthAgentIsRefused) {
  quon_ice_agent_t* agents[kQuonIceAgents];
  // Records are handed out in index order, and this loop takes them all, so the next request finds
  // the pool exhausted.
  for (int i = 0; i < kQuonIceAgents; ++i) {
    agents[i] = quon_ice_create_agent(core, nullptr, nullptr, i % 2 == 0);
    ASSERT_NE(agents[i], nullptr) << i;
    EXPECT_EQ(agents[i]->index, i);
  }
  clear_log();
  EXPECT_EQ(quon_ice_create_agent(core, nullptr, nullptr, true), nullptr);
  EXPECT_EQ(captured_log(), "quon_ice: Agent pool exhausted\n");
  // An agent that is not connected sends nothing.
  EXPECT_EQ(quon_ice_send(agents[3], "x", 1), -1);
  // Record 5 is now the one free record in a full pool, so the next agent has to get index 5.
  quon_ice_close(agents[5]);
  quon_ice_agent_t* again = quon_ice_create_agent(core, nullptr, nullptr, true);
  ASSERT_NE(again, nullptr);
  EXPECT_EQ(again->index, 5);
}

TEST_F(IceAgents, InitOnceAndTheLoopFunctionsWithoutAContext) {
  // SetUp has already started ICE, and a second start is refused until quon_ice_free has run.
  // TearDown frees again after this test, so freeing must also work without a context.
  EXPECT_EQ(quon_ice_init(core, "127.0.0.1", 0), -1);
  quon_ice_free(core);
  pollfd fds[4];
  int ms = 0;
  EXPECT_EQ(quon_ice_get_fds(core, fds, 4, &ms), 0);
  EXPECT_EQ(ms, kQuonIceIdleMs);
  // Reset so that the idle time checked below must have been written by the tick and is not left
  // over from the call above.
  ms = 0;
  EXPECT_EQ(quon_ice_tick(core, &ms), 0);
  EXPECT_EQ(ms, kQuonIceIdleMs);
  // Which leaves the loop at its 100 ms wake-up.
  EXPECT_EQ(quon_loop_timeout_ms(true, ms, nullptr), 100);
  EXPECT_EQ(quon_ice_create_agent(core, nullptr, nullptr, true), nullptr);
}

TEST_F(IceAgents, AgentsAskTheConfiguredStunServer) {
  // The agents reach the server from their own addresses: it listens on
  // every address and is named by the host's first one.
  UdpSocket stun(INADDR_ANY);
  std::string host = "127.0.0.1";
  if (GList* ips = nice_interfaces_get_local_ips(FALSE); ips != nullptr) {
    for (GList* p = ips; p != nullptr; p = p->next) {
      // A colon marks an IPv6 address; those are skipped because the test's socket is IPv4.
      // Without any IPv4 address in the list, the loopback address stays.
      if (std::strchr(static_cast<const char*>(p->data), ':') == nullptr) {
        host = static_cast<const char*>(p->data);
        break;
      }
    }
    g_list_free_full(ips, g_free);
  }
  // SetUp started ICE without a STUN server, and starting it again is refused while it runs, so it
  // is freed first.
  quon_ice_free(core);
  // The socket address holds the port in network order, hence the ntohs.
  ASSERT_EQ(quon_ice_init(core, host.c_str(), ntohs(stun.addr.sin_port)), 0);
  quon_ice_agent_t* agent = quon_ice_create_agent(core, nullptr, nullptr, true);
  ASSERT_NE(agent, nullptr);
  ASSERT_EQ(quon_ice_gather_candidates(agent), 0);
  std::string request;
  ASSERT_TRUE(drive([&] {
    request = stun.receive();
    return !request.empty();
  }));
  // A binding request, which the embedded server answers.
  ASSERT_GE(request.size(), 20u);
  // The length is given because the string begins with a zero byte, at which a plain C string
  // would end.
  EXPECT_EQ(request.substr(0, 2), std::string("\x00\x01", 2));
  sockaddr_in from = loopback(4000);
  std::uint8_t out[512];
  EXPECT_GT(quon_stun_answer(reinterpret_cast<const std::uint8_t*>(request.data()), request.size(),
                             reinterpret_cast<sockaddr*>(&from), sizeof from, out, sizeof out),
            0u);
}

// ---- the STUN server ----------------------------------------------------------

using StunServer = IceTest;

TEST_F(StunServer, AnswersABindingRequestWithTheSendersAddress) {
  ASSERT_EQ(quon_stun_server_init(core, 0), 0);
  const std::uint16_t port = quon_stun_server_get_port(core);
  ASSERT_NE(port, 0);
  // Starting a running server succeeds and changes nothing: the port stays the one chosen first.
  EXPECT_EQ(quon_stun_server_init(core, 0), 0);
  EXPECT_EQ(quon_stun_server_get_port(core), port);

  UdpSocket client;
  StunAgent agent;
  stun_agent_init(&agent, kKnown, STUN_COMPATIBILITY_RFC5389, STUN_AGENT_USAGE_USE_FINGERPRINT);
  StunMessage request;
  std::uint8_t buf[512];
  std::size_t n = stun_usage_bind_create(&agent, &request, buf, sizeof buf);
  ASSERT_GT(n, 0u);
  sockaddr_in server = loopback(port);
  ASSERT_EQ(::sendto(client.fd, buf, n, 0, reinterpret_cast<sockaddr*>(&server), sizeof server),
            static_cast<ssize_t>(n));
  std::string reply;
  // drive does not poll the client's socket; it is read before each pass, while the passes let the
  // server receive and answer.
  ASSERT_TRUE(drive([&] {
    reply = client.receive();
    return !reply.empty();
  }));

  StunMessage response;
  ASSERT_EQ(stun_agent_validate(&agent, &response, reinterpret_cast<const std::uint8_t*>(reply.data()), reply.size(),
                                nullptr, nullptr),
            STUN_VALIDATION_SUCCESS);
  sockaddr_storage mapped{};
  socklen_t mapped_length = sizeof mapped;
  sockaddr_storage alternate{};
  socklen_t alternate_length = sizeof alternate;
  ASSERT_EQ(stun_usage_bind_process(&response, reinterpret_cast<sockaddr*>(&mapped), &mapped_length,
                                    reinterpret_cast<sockaddr*>(&alternate), &alternate_length),
            STUN_USAGE_BIND_RETURN_SUCCESS);
  auto* seen = reinterpret_cast<sockaddr_in*>(&mapped);
  // Both sides are in network byte order, so they compare directly. A match shows that the server
  // reported the address and port it saw as the sender.
  EXPECT_EQ(seen->sin_addr.s_addr, client.addr.sin_addr.s_addr);
  EXPECT_EQ(seen->sin_port, client.addr.sin_port);
  quon_stun_server_free(core);
  EXPECT_EQ(quon_stun_server_get_port(core), 0);
  EXPECT_EQ(quon_stun_server_socket(core), -1);
}

TEST_F(StunServer, EarnsNoAnswer) {
  sockaddr_in from = loopback(4000);
  std::uint8_t out[512];
  StunAgent agent;
  stun_agent_init(&agent, kKnown, STUN_COMPATIBILITY_RFC5389, static_cast<StunAgentUsageFlags>(0));
  StunMessage message;
  std::uint8_t indication[512];
  // An indication is a STUN message to which no response is sent, so being well formed does not
  // earn it an answer.
  std::size_t n = stun_usage_bind_keepalive(&agent, &message, indication, sizeof indication);
  std::uint8_t truncated[512];
  std::uint8_t request[512];
  std::size_t m = stun_usage_bind_create(&agent, &message, request, sizeof request);
  // The copy is complete; its case passes m - 1 as the length, so the header announces one byte
  // more than there is.
  std::memcpy(truncated, request, m);
  const struct {
    const char* name;
    const std::uint8_t* bytes;
    std::size_t length;
  } cases[] = {
      {"not STUN", reinterpret_cast<const std::uint8_t*>("hello, is anyone there?"), 23},
      {"empty", request, 0},
      {"binding indication", indication, n},
      {"truncated request", truncated, m - 1},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(quon_stun_answer(c.bytes, c.length, reinterpret_cast<sockaddr*>(&from), sizeof from, out, sizeof out),
              0u)
        << c.name;
  }
  // The same request at its full length is answered, so the refusals above come from the inputs
  // and not from the address or the output buffer.
  EXPECT_GT(quon_stun_answer(request, m, reinterpret_cast<sockaddr*>(&from), sizeof from, out, sizeof out), 0u);
}

}  // namespace
}  // namespace quon::testing

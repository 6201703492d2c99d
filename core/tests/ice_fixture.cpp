/*
 * Starts ICE and the stream pool on a test core and joins two of its agents to each other. Agent
 * callbacks receive an AgentLog as their user pointer and record what happened, which tests read
 * between loop passes. drive makes those passes on the calling thread. connect_pair needs it
 * twice: first until both agents have gathered candidates, then, after the descriptions were
 * crossed over, until both are up. TearDown frees the streams before ICE, the reverse of SetUp,
 * while the base fixture's core still exists.
 */
#include "core/tests/ice_fixture.h"

#include <poll.h>

#include <chrono>

#include "core/loop.h"
#include "core/nat/stun.h"

namespace quon::testing {

namespace {

AgentLog* log_of(void* user) {
  auto* log = static_cast<AgentLog*>(user);
  if (std::this_thread::get_id() != log->core_thread) ++log->off_thread;
  return log;
}

void on_state(quon_core_t*, quon_ice_agent_t*, int state, void* user) { log_of(user)->last_state = state; }
void on_candidate(quon_ice_agent_t*, const char*, void* user) { ++log_of(user)->candidates; }
void on_gathered(quon_ice_agent_t*, void* user) { log_of(user)->gathered = true; }
void on_recv(quon_ice_agent_t*, const char* data, std::size_t size, void* user) {
  AgentLog* log = log_of(user);
  if (log->on_recv) {
    log->on_recv(data, size);
  } else {
    log->datagrams.emplace_back(data, size);
  }
}

// The bytes not given are zero, so the two ids differ in byte 0.
const std::uint8_t kLuid[32] = {0xA1};
const std::uint8_t kRuid[32] = {0xB2};

}  // namespace

bool is_up(int state) { return state == QUON_ICE_CONNECTED || state == QUON_ICE_COMPLETED; }

// The calling thread becomes the one log_of compares against, so call this on the thread that will
// run the loop passes.
void install_agent_log(quon_ice_agent_t* agent, AgentLog* log) {
  log->core_thread = std::this_thread::get_id();
  quon_ice_set_callbacks(agent, on_state, on_candidate, on_gathered, on_recv, log);
}

void IceTest::SetUp() {
  CoreTest::SetUp();
  ASSERT_EQ(quon_ice_init(core, nullptr, 0), 0);
  ASSERT_EQ(quon_utp_init(core), 0);
}

void IceTest::TearDown() {
  quon_utp_free(core);
  quon_ice_free(core);
  quon_stun_server_free(core);
  CoreTest::TearDown();
}

bool IceTest::drive(const std::function<bool()>& done, int limit_ms) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(limit_ms);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    // ICE may fill 32 entries; the 33rd is kept for the STUN server's socket. A negative count is
    // taken as none.
    pollfd fds[33];
    int ms = 0;
    int n = quon_ice_get_fds(core, fds, 32, &ms);
    if (n < 0) n = 0;
    if (quon_stun_server_socket(core) >= 0) fds[n++] = pollfd{quon_stun_server_socket(core), POLLIN, 0};
    ::poll(fds, static_cast<nfds_t>(n), quon_loop_timeout_ms(true, ms, nullptr));
    quon_stun_server_read(core);
    quon_ice_tick(core, nullptr);
    quon_utp_periodic(core);
  }
  return true;
}

void IceTest::connect_pair() {
  a = quon_ice_create_agent(core, kLuid, kRuid, true);
  b = quon_ice_create_agent(core, kRuid, kLuid, false);
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  install_agent_log(a, &log_a);
  install_agent_log(b, &log_b);
  ASSERT_EQ(quon_ice_gather_candidates(a), 0);
  ASSERT_EQ(quon_ice_gather_candidates(b), 0);
  ASSERT_TRUE(drive([&] { return log_a.gathered && log_b.gathered; }));
  char offer[4096];
  char answer[4096];
  ASSERT_GT(quon_ice_get_local_sdp(a, offer, sizeof offer), 0);
  ASSERT_GT(quon_ice_get_local_sdp(b, answer, sizeof answer), 0);
  // Each agent takes the other's description: b gets a's offer, a gets b's answer.
  ASSERT_EQ(quon_ice_set_remote_sdp(b, offer), 0);
  ASSERT_EQ(quon_ice_set_remote_sdp(a, answer), 0);
  ASSERT_TRUE(drive([&] { return is_up(a->state) && is_up(b->state); })) << captured_log();
}

}  // namespace quon::testing

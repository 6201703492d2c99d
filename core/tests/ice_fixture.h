// Test support for the ICE agents and the streams over them: a core with
// ICE and the stream pool started, a loop pass as the core's loop makes it,
// and a pair of agents of this core joined to each other on this machine.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <thread>

#include "core/nat/ice.h"
#include "core/nat/utp.h"
#include "core/tests/connection_double.h"

namespace quon::testing {

// What an agent saw: every callback checks that it runs on the thread that
// owns the core.
struct AgentLog {
  std::thread::id core_thread;
  int off_thread = 0;
  int last_state = -1;
  bool gathered = false;
  int candidates = 0;
  std::vector<std::string> datagrams;
  // When set, received datagrams go here instead of to `datagrams`.
  std::function<void(const char*, std::size_t)> on_recv;
};

void install_agent_log(quon_ice_agent_t* agent, AgentLog* log);

class IceTest : public CoreTest {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Runs loop passes (poll over the ICE and STUN descriptors with the ICE
  // time-out, then the ICE pass and the streams' pass) until `done` holds;
  // false when `limit_ms` ran out first.
  bool drive(const std::function<bool()>& done, int limit_ms = 20000);

  // Two agents of this core, the first controlling, that exchanged their
  // descriptions and reached connected or completed.
  void connect_pair();

  quon_ice_agent_t* a = nullptr;
  quon_ice_agent_t* b = nullptr;
  AgentLog log_a, log_b;
};

bool is_up(int state);

}  // namespace quon::testing

// A double of the connection side's network actions (core/links/network.h): it
// claims pool connections, records what it is asked to open, close, send
// and announce, and answers the DHT calls with set values.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/core.h"

namespace quon::testing {

struct NetDouble {
  // Pool connections.
  bool pool_full = false;
  struct Open {
    int cid;
    std::string address;  // "a.b.c.d:port"
    int via_relay;
  };
  std::vector<Open> opened;
  std::vector<int> closed;  // pool indexes
  int close_all_calls = 0;
  struct Connect {
    std::string luid, ruid, rhid;  // hex; rhid "" when none
  };
  std::vector<Connect> connects;
  int connect_attempts = 0;
  std::vector<std::vector<std::uint8_t>> sent;  // messages given to send_message
  int send_result = 0;

  // Nearby and relays.
  std::vector<std::string> announced;  // uid hex
  int announce_all_calls = 0;
  std::vector<std::string> relay_identities;  // uid hex
  std::vector<std::string> relay_all;         // addresses
  std::vector<std::string> relay_opened;      // uid hex
  int relay_closed = 0;

  // DHT.
  bool dht_init_ok = true;
  int dht_state = 3;
  int good = 0, dubious = 0, cached = 0;
  int bootstrap_result = 0;
  std::vector<std::string> bootstraps;  // "host:port"
  int search_result = 0;
  int announce_result = 0;
  struct Item {
    std::uint8_t target[32];
    std::int64_t seq;
    std::vector<std::uint8_t> value;
    std::int64_t time;
  };
  std::vector<Item> mutable_items;
  int dht_token = 0;  // what core->dht points at once made

  void attach(quon_core_t* core);
};

// Frees what the parts of this work keep in the core (the base teardown
// does the rest).
void free_core_extras(quon_core_t* core);

}  // namespace quon::testing

// The core's entry: the command line, the start-up of every part in a fixed
// order, and then the loop, on the thread that calls it.
//
//   quon-core [-b] [-l] [-s] [-p port] [-r] [-n] [-g] [-Q] [-a port]
//             [-t transport]... [-d port] [-B host:port] [-S port]
//             [-T host:port] [-c ip] [-C port] [-R alias]
//
// The core's files (quon.conf, the identity, app and request files) live in
// its state directory: the one the caller set in quon_options.state_dir,
// else "quon" in $XDG_DATA_HOME, else ".local/share/quon" in $HOME.
#pragma once

#include <atomic>
#include <cstdint>

namespace quon {

struct quon_core_t;

// The command line's settings, in the system's names. quon_core_app_run
// resets them to these initial values before it reads the options.
struct quon_core_options_t {
  std::uint8_t advertize_own_uid = 1;
  std::uint8_t listen_to_adverts = 1;
  std::uint8_t as_server = 1;
  std::uint8_t as_relay_client = 1;
  std::uint16_t stun_client_port = 3478;
  std::uint8_t as_app_server = 1;
  std::uint16_t app_port = 9094;
  std::uint8_t skip_connection_acl = 0;
  std::uint8_t approve_all_apps = 0;
  std::uint8_t bind_to_0_0_0_0 = 0;
  std::uint8_t as_client = 0;
  char remote_id_alias[64] = {};
  std::uint16_t port = 0;
  std::uint8_t node_port_from_os = 0;
  std::uint8_t no_outside_services = 0;
  std::uint8_t dht_enabled = 0;
  std::uint16_t dht_port = 0;
  char dht_bootstrap_host[256] = {};
  std::uint16_t dht_bootstrap_port = 0;
  std::uint8_t stun_server_enabled = 0;
  std::uint16_t stun_server_port = 0;
  char stun_client_host[256] = {};
  std::uint8_t use_legacy_app_server = 0;
  std::uint8_t peer_addr[4] = {};
  std::uint16_t peer_port = 0;
  int serverfd = -1;  // the core-to-core listener, once set up
  int wld_fd = -1;    // the LAN discovery socket, once set up
};

extern quon_core_options_t quon_options;

// Where the core keeps its files; an in-process runner sets it before the
// core starts (empty: resolved from the environment as said above).
void quon_core_set_state_dir(const char* dir);

// Runs the core: start-up, then the loop for the life of the process. The
// result is the exit status for a core that could not start or had to stop
// (never 0 once the loop ran: the loop does not end on its own).
int quon_core_app_run(int argc, char** argv);
// The same, ending the loop once `stop` becomes true; the core then closes
// what it opened and frees its state, and the result is 0.
int quon_core_app_run_until(int argc, char** argv, const std::atomic<bool>* stop);

// Start-up of the core instance: configuration and host key, RPC servers,
// app registry and request store.
int quon_core_init(quon_core_t* core);
// Loads identities and app permissions, records this host in them, and
// adds the relay clients of the configured (else the default) relay servers.
void quon_core_update_identities(quon_core_t* core);
void quon_set_host_port(quon_core_t* core, std::uint16_t port);
std::uint16_t quon_get_host_port(const quon_core_t* core);
// The core-to-core listener on every address at the host port (a port the
// system chooses with -p 0): 0, or -1 when it cannot listen.
int setup_quon_server(quon_core_t* core);

// The process's one core instance.
quon_core_t* quon_core_instance();

}  // namespace quon

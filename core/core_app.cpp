#include "core/core_app.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <getopt.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "core/apps/app_rpc.h"
#include "core/appserver/app_server.h"
#include "core/state/apps_db.h"
#include "core/peers/c2c_rpc.h"
#include "core/state/config.h"
#include "core/core.h"
#include "core/discovery/dht_presence.h"
#include "core/discovery/lan.h"
#include "core/base/hooks.h"
#include "core/nat/ice.h"
#include "core/peers/ice_upgrade.h"
#include "core/base/nonblocking.h"
#include "core/nat/stun.h"
#include "core/nat/utp.h"
#include "core/state/identity.h"
#include "core/loop.h"
#include "core/links/network.h"
#include "core/peers/own_devices.h"
#include "core/peers/pool.h"
#include "core/peers/relay.h"
#include "core/state/dir.h"
#include "core/state/requests.h"

namespace quon {

quon_core_options_t quon_options;

namespace {

constexpr char kOptionString[] = "hbilgQc:C:R:sp:ra:t:d:B:S:T:n";
// The STUN host ICE uses without -T: none. The default relay server stays
// on this machine (no relay or STUN server is run for this system), where
// a STUN server would tell nothing of the outside address; agents offer
// their host candidates only, and -T names a STUN server that can.
constexpr char kDefaultStunHost[] = "";

quon_core_t core_inst;
bool g_core_ready = false;  // the instance holds state to free
std::string g_state_dir;

void usage(const char* program) {
  quon_platform_printf(
      "Quon Core %s\n\n"
      "  Usage: %s [options]\n\n"
      "  -b              do not broadcast this host on the LAN\n"
      "  -l              do not listen for LAN broadcasts\n"
      "  -s              accept core-to-core connections (the default)\n"
      "  -p <port>       core-to-core port (0: the system chooses)\n"
      "  -r              use relay servers (the default)\n"
      "  -n              no outside services: no relays, ICE or STUN\n"
      "  -g              bind app listeners to 0.0.0.0 instead of 127.0.0.1\n"
      "  -Q              admit every app without asking (local app transports only)\n"
      "  -a <port>       legacy TCP app server on this port instead of app transports\n"
      "  -t <transport>  app transport, up to 4: tcp:<port>, unix:<path>, stdio, inproc[:<n>]\n"
      "  -d <port>       run the DHT on this UDP port (0: random)\n"
      "  -B <host:port>  DHT bootstrap node\n"
      "  -S <port>       run a STUN server on this UDP port (0: random)\n"
      "  -T <host:port>  STUN server used by ICE (port 3478 by default)\n"
      "  -c <ip>         direct client: IPv4 address of the peer\n"
      "  -C <port>       direct client: port of the peer\n"
      "  -R <alias>      alias of the remote party\n",
      kQuonCoreVersion, program);
}

// "host:port" into its parts; false without a colon.
bool split_host_port(const char* arg, char* host, std::size_t size, std::uint16_t* port) {
  const char* colon = std::strrchr(arg, ':');
  if (colon == nullptr) return false;
  std::size_t n = static_cast<std::size_t>(colon - arg);
  if (n >= size) n = size - 1;
  std::memcpy(host, arg, n);
  host[n] = '\0';
  *port = static_cast<std::uint16_t>(std::atoi(colon + 1));
  return true;
}

std::uint16_t port_arg(const char* arg) { return static_cast<std::uint16_t>(std::atoi(arg)); }

// Reads the command line into quon_options: -1 to go on, else the status
// to end with.
int read_options(int argc, char** argv) {
  quon_core_options_t& o = quon_options;
  if (argc < 2) {
    quon_platform_log("Using default parameters. Start with -h for options.");
    return -1;
  }
  optind = 1;
  opterr = 0;
  int c;
  while ((c = ::getopt(argc, argv, kOptionString)) != -1) {
    switch (c) {
      case 'b':
        quon_platform_log("Nearby broadcast disabled");
        o.advertize_own_uid = 0;
        break;
      case 'l':
        quon_platform_log("Nearby listen disabled");
        o.listen_to_adverts = 0;
        break;
      case 'i':
        o.skip_connection_acl = 1;
        break;
      case 'g':
        quon_platform_log("API bound to 0.0.0.0!");
        o.bind_to_0_0_0_0 = 1;
        break;
      case 'Q':
        o.approve_all_apps = 1;
        break;
      case 'c':
        o.as_client = 1;
        if (::inet_pton(AF_INET, optarg, o.peer_addr) != 1) {
          quon_platform_log("Invalid IP address format");
          return 1;
        }
        break;
      case 'C':
        o.peer_port = port_arg(optarg);
        break;
      case 'R':
        std::snprintf(o.remote_id_alias, sizeof o.remote_id_alias, "%s", optarg);
        break;
      case 's':
        o.as_server = 1;
        break;
      case 'p':
        o.port = port_arg(optarg);
        o.node_port_from_os = o.port == 0 ? 1 : 0;
        break;
      case 'r':
        o.as_relay_client = 1;
        break;
      case 'a':
        o.app_port = port_arg(optarg);
        o.as_app_server = 1;
        o.use_legacy_app_server = 1;
        break;
      case 't':
        if (app_transport_add(optarg) != 0) return 1;
        o.as_app_server = 1;
        o.use_legacy_app_server = 0;
        break;
      case 'd':
        o.dht_enabled = 1;
        o.dht_port = port_arg(optarg);
        break;
      case 'B':
        if (!split_host_port(optarg, o.dht_bootstrap_host, sizeof o.dht_bootstrap_host, &o.dht_bootstrap_port)) {
          quon_platform_log("Invalid bootstrap format, expected host:port");
          return 1;
        }
        break;
      case 'S':
        o.stun_server_enabled = 1;
        o.stun_server_port = port_arg(optarg);
        break;
      case 'T':
        if (!split_host_port(optarg, o.stun_client_host, sizeof o.stun_client_host, &o.stun_client_port)) {
          quon_platform_log("Invalid -T format, expected host:port");
          return 1;
        }
        break;
      case 'n':
        o.no_outside_services = 1;
        o.as_relay_client = 0;
        break;
      default:  // -h and anything outside the option string
        usage(argv[0]);
        return 1;
    }
  }
  return -1;
}

bool legacy_app_server() { return quon_options.use_legacy_app_server || !app_transport_any_active(); }

// Creates the directory and any missing parents, the last one private.
int make_dirs(const std::string& dir) {
  for (std::size_t i = 1; i < dir.size(); ++i) {
    if (dir[i] != '/') continue;
    std::string parent = dir.substr(0, i);
    if (::mkdir(parent.c_str(), 0755) != 0 && errno != EEXIST) return -1;
  }
  return ::mkdir(dir.c_str(), 0700) == 0 || errno == EEXIST ? 0 : -1;
}

std::string resolve_state_dir() {
  if (!g_state_dir.empty()) return g_state_dir;
  if (const char* data = std::getenv("XDG_DATA_HOME"); data != nullptr && data[0] == '/') {
    return std::string(data) + "/quon";
  }
  if (const char* home = std::getenv("HOME"); home != nullptr && home[0] != '\0') {
    return std::string(home) + "/.local/share/quon";
  }
  return "";
}

int open_state_dir(quon_core_t* core) {
  std::string dir = resolve_state_dir();
  if (dir.empty()) {
    quon_platform_log("No state directory: set XDG_DATA_HOME or HOME");
    return -1;
  }
  if (make_dirs(dir) != 0 || quon_core_set_dir(core, dir.c_str()) != 0) {
    quon_platform_log("Cannot use the state directory %s: %s", dir.c_str(), std::strerror(errno));
    return -1;
  }
  // The directory holds the host key and the identities' private keys: it
  // must be this user's alone, and one core's at a time.
  char why[4200];
  if (quon_core_dir_check(dir.c_str(), why, sizeof why) != 0 || quon_core_dir_lock(dir.c_str(), why, sizeof why) != 0) {
    quon_platform_log("%s", why);
    return -1;
  }
  return 0;
}

void start_dht() {
  quon_core_t* core = &core_inst;
  const quon_core_options_t& o = quon_options;
  if (quon_dht_init(core, o.dht_port) != 0) {
    quon_platform_printf("Failed to initialize DHT on port %hu\n", o.dht_port);
    return;
  }
  // With port 0 the port the system chose is the one worth reporting.
  quon_platform_printf("DHT initialized on port %hu%s\n", quon_dht_port(core), o.dht_port == 0 ? " (random)" : "");
  if (o.dht_bootstrap_host[0] == '\0' || o.dht_bootstrap_port == 0) return;
  if (quon_dht_bootstrap(core, o.dht_bootstrap_host, o.dht_bootstrap_port) == 0) {
    quon_platform_printf("DHT bootstrap initiated from %s:%hu\n", o.dht_bootstrap_host, o.dht_bootstrap_port);
  } else {
    quon_platform_printf("Failed to bootstrap DHT from %s:%hu\n", o.dht_bootstrap_host, o.dht_bootstrap_port);
  }
}

void start_streams(quon_core_t* core) {
  if (quon_utp_init(core) != 0) {
    quon_platform_log("Failed to initialize uTP");
    return;
  }
  quon_platform_printf("uTP initialized%s\n", quon_dht_socket(core) >= 0 ? " (sharing DHT socket)" : " (ICE-only mode)");
  quon_utp_set_accept_callback(core, quon_connections_accept_direct_utp, nullptr);
}

void start_ice(quon_core_t* core) {
  const quon_core_options_t& o = quon_options;
  // Without -T: no STUN host (agents then offer their host candidates
  // only) on the STUN port.
  const char* host = o.stun_client_host[0] != '\0' ? o.stun_client_host : kDefaultStunHost;
  const std::uint16_t port = o.stun_client_port;
  if (quon_ice_init(core, host, port) != 0) {
    quon_platform_log("Failed to initialize ICE");
    return;
  }
  quon_platform_printf("ICE initialized with STUN server %s:%hu\n", host, port);
  if (quon_ice_conn_init(core) != 0) quon_platform_log("Failed to initialize ICE connections");
}

void start_stun_server(quon_core_t* core) {
  if (quon_stun_server_init(core, quon_options.stun_server_port) != 0) {
    quon_platform_printf("Failed to initialize STUN server on port %hu\n", quon_options.stun_server_port);
    return;
  }
  quon_platform_printf("STUN server listening on port %hu\n", quon_stun_server_get_port(core));
}

int start_app_server(quon_core_t* core) {
  if (legacy_app_server()) return setup_app_server(core, quon_options.app_port);
  if (app_transport_setup_all(core) != 0) {
    quon_platform_log("Failed to setup app transports");
    return -1;
  }
  app_transport_stdio_connect(core);
  app_transport_inproc_connect(core);
  return 0;
}

// What the core opened and holds, released when an in-process loop ends.
void shut_down(quon_core_t* core) {
  app_server_shutdown(core);
  // Closes the connections' sockets too, which the base teardown does not.
  if (g_core_ready) quon_connections_close_all(core);
  if (quon_options.serverfd >= 0) ::close(quon_options.serverfd);
  quon_options.serverfd = -1;
  if (quon_options.wld_fd >= 0) ::close(quon_options.wld_fd);
  quon_options.wld_fd = -1;
  quon_dht_free(core);
  quon_ice_conn_free(core);
  quon_utp_free(core);
  quon_ice_free(core);
  quon_stun_server_free(core);
  if (g_core_ready) quon_core_base_free(core);
  g_core_ready = false;
  quon_core_dir_unlock();
}

// Start-up up to the loop: -1 when it went through, else the exit status.
int start(quon_core_t* core, int argc, char** argv) {
  // 1. Output straight out; a vanished peer is an error result, not a signal.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  std::setvbuf(stdout, nullptr, _IONBF, 0);
  std::setvbuf(stderr, nullptr, _IONBF, 0);
  std::signal(SIGPIPE, SIG_IGN);

  // 2. The stdio stream must be set aside before anything prints.
  for (int i = 1; i < argc; ++i) {
    bool split = std::strcmp(argv[i], "-t") == 0 && i + 1 < argc && std::strcmp(argv[i + 1], "stdio") == 0;
    if ((split || std::strcmp(argv[i], "-tstdio") == 0) && app_transport_stdio_early_redirect() != 0) {
      std::fputs("Failed to setup stdio transport\n", stderr);
      return 1;
    }
  }

  // 3, 4. Hooks, then the options.
  quon_platform_install_posix();
  int status = read_options(argc, argv);
  if (status >= 0) return status;
  // Admitting every app is only sound when no one but this user can
  // reach the core: -Q on a TCP listener would admit other users' (or,
  // with -g, other machines') programs, as admins if they ask.
  if (quon_options.approve_all_apps && quon_options.as_app_server && !app_transport_all_local(legacy_app_server())) {
    quon_platform_log("-Q needs every app transport to be local: unix, stdio or inproc");
    return 1;
  }

  // 5, 6. The instance, in its state directory.
  quon_core_base_init(core);
  g_core_ready = true;
  if (open_state_dir(core) != 0) return 1;
  quon_core_config_link(core);
  app_server_link(core);
  quon_dht_link(core);
  core->host_port = quon_options.port;
  if (quon_core_init(core) != 0) return 1;
  if (quon_core_init_rpc(core) != 0) return 1;
  quon_connections_init(core);
  quon_own_devices_init(core);
  quon_nearby_init(core);
  core->advertise = quon_options.advertize_own_uid;
  core->skip_connection_acl = quon_options.skip_connection_acl;
  core->approve_all_apps = quon_options.approve_all_apps;
  core->bind_to_any = quon_options.bind_to_0_0_0_0;
  core->no_outside_services = quon_options.no_outside_services;
  quon_core_relay_client_init(core);

  // 7, 8. Identities, apps, this host.
  quon_core_update_identities(core);
  quon_core_register_local_host(core);

  // 9, 10, 11. Listeners.
  if (quon_options.as_server && setup_quon_server(core) != 0) return 1;
  if (quon_options.listen_to_adverts && (quon_options.wld_fd = setup_quon_local_discovery()) < 0) return 1;
  if (quon_options.as_app_server && start_app_server(core) != 0) return 1;

  // 12-15. Optional parts: a failure is logged and the core goes on.
  if (quon_options.dht_enabled) start_dht();
  start_streams(core);
  if (quon_options.no_outside_services) {
    quon_platform_log("ICE off (-n)");
  } else {
    start_ice(core);
  }
  if (quon_options.stun_server_enabled) start_stun_server(core);
  return -1;
}

}  // namespace

void quon_core_set_state_dir(const char* dir) { g_state_dir = dir != nullptr ? dir : ""; }

quon_core_t* quon_core_instance() { return &core_inst; }

void quon_set_host_port(quon_core_t* core, std::uint16_t port) { core->host_port = port; }
std::uint16_t quon_get_host_port(const quon_core_t* core) { return core->host_port; }

int quon_core_init(quon_core_t* core) {
  // A file that exists but could not be opened or read may hold the host
  // key: stop rather than make a new key and write it over the old one.
  const int config = quon_core_config_load(core);
  if (config == -1 || config == -4) return -1;
  core->advertise = 1;
  std::uint8_t id[32];
  quon_core_get_host_id(core, id);
  if (core->host_port == 0) core->host_port = kQuonDefaultHostPort;
  if (quon_core_app_rpc_init(core) != 0) return -1;
  std::memset(core->apps, 0, sizeof core->apps);
  quon_request_db_init(core);
  return 0;
}

void quon_core_update_identities(quon_core_t* core) {
  quon_identity_index_init(core);
  quon_app_db_init(core);
  quon_core_register_local_host(core);
  quon_relay_connect(core);
}

int setup_quon_server(quon_core_t* core) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    quon_platform_log("server socket creation: %s", std::strerror(errno));
    return -1;
  }
  int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  if (set_nonblocking(fd) != 0) {
    quon_platform_log("When setting socket to non-blocking mode: %s", std::strerror(errno));
    ::close(fd);
    return -1;
  }
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_ANY);
  addr.sin_port = htons(quon_options.node_port_from_os ? 0 : core->host_port);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    quon_platform_log("ERROR on binding quon server socket: %s", std::strerror(errno));
    quon_platform_printf("setup_quon_server: Trying to bind port %d failed.\n", core->host_port);
    ::close(fd);
    return -1;
  }
  if (quon_options.node_port_from_os) {
    socklen_t n = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &n);
    core->host_port = ntohs(addr.sin_port);
    quon_platform_printf("Node port %d\n", core->host_port);
    std::fflush(stdout);
  }
  if (::listen(fd, 64) != 0) quon_platform_log("listen(): %s", std::strerror(errno));
  quon_options.serverfd = fd;
  return 0;
}

int quon_core_app_run_until(int argc, char** argv, const std::atomic<bool>* stop) {
  quon_options = quon_core_options_t{};
  quon_core_t* core = &core_inst;
  int status = start(core, argc, argv);
  if (status < 0) status = quon_core_loop_run(core, stop);
  if (stop != nullptr) shut_down(core);
  return status;
}

int quon_core_app_run(int argc, char** argv) {
  int status = quon_core_app_run_until(argc, argv, nullptr);
  // The loop does not end on its own: a core that stopped failed.
  return status == 0 ? 1 : status;
}

}  // namespace quon

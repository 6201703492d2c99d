#include "core/loop.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>

#include "core/appserver/app_server.h"
#include "core/core.h"
#include "core/core_app.h"
#include "core/discovery/dht_presence.h"
#include "core/discovery/lan.h"
#include "core/nat/ice.h"
#include "core/peers/ice_upgrade.h"
#include "core/nat/stun.h"
#include "core/nat/utp.h"
#include "core/base/hooks.h"
#include "core/links/links.h"
#include "core/links/network.h"
#include "core/peers/handshake.h"
#include "core/peers/key_exchange.h"
#include "core/peers/own_devices.h"
#include "core/peers/pool.h"
#include "core/peers/relay.h"
#include "core/apps/signals.h"
#include "core/base/timer.h"

namespace quon {

namespace {

// Diagnostics, reset every second.
struct loop_stats_t {
  unsigned long long passes;
  unsigned long long ready;
  unsigned long long idle;
  unsigned long long failed;
  unsigned long long tight;
  long min_raw_ms;
  unsigned long long fd_ready[1024];
};

constexpr unsigned long long kReportAbovePasses = 300;
constexpr std::int64_t kListenerBackoffMs = 1000;
constexpr int kIceFdsMax = 32;

const char* fd_label(quon_core_t* core, const quon_pollset_t& set, int fd, char* buf, std::size_t size) {
  for (int k = 0; k < set.count; ++k) {
    if (set.fds[k].fd != fd) continue;
    if (set.tags[k].kind == QUON_POLL_NODE_LISTENER) return "quon server socket";
    if (set.tags[k].kind == QUON_POLL_DHT) return "dht";
    if (set.tags[k].kind == QUON_POLL_LOCAL_DISCOVERY) return "local discovery";
    if (set.tags[k].kind == QUON_POLL_RELAY) {
      const quon_relay_client_t* c = quon_relay_client_at(core, set.tags[k].index);
      if (c == nullptr) return "?";
      std::snprintf(buf, size, "relay client (uid %02x%02x.., state %d)", c->uid[0], c->uid[1], c->state);
      return buf;
    }
    if (set.tags[k].kind == QUON_POLL_ICE) return "ice";
    if (set.tags[k].kind == QUON_POLL_STUN) return "stun server";
    if (set.tags[k].kind == QUON_POLL_APP_SLOT || set.tags[k].kind == QUON_POLL_APP_SLOT_OUT) {
      std::snprintf(buf, size, "app connection %d", set.tags[k].index);
      return buf;
    }
  }
  return "?";
}

void report(quon_core_t* core, loop_stats_t& s, const quon_pollset_t& set) {
  if (s.passes > kReportAbovePasses) {
    quon_platform_log("[loop] %llu iters/s: sel>0=%llu sel0=%llu sel<0=%llu, ICE tight=%llu (min raw=%llums)", s.passes,
                      s.ready, s.idle, s.failed, s.tight,
                      static_cast<unsigned long long>(s.min_raw_ms < 0 ? 0 : s.min_raw_ms));
    for (int fd = 0; fd < 1024; ++fd) {
      if (s.fd_ready[fd] * 4 <= s.passes) continue;
      char label[48];
      quon_platform_log("[loop-fd] fd=%d ready %llu/%llu iters — %s", fd, s.fd_ready[fd], s.passes,
                        fd_label(core, set, fd, label, sizeof label));
    }
  }
  std::memset(&s, 0, sizeof s);
  s.min_raw_ms = -1;
}

std::int64_t g_node_backoff_until = 0;

// One connection on the core-to-core listener. Running out of descriptors
// is not the end of the core: the listener rests a second and tries again.
void accept_node(quon_core_t* core, std::int64_t now_ms) {
  int fd = ::accept4(quon_options.serverfd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
  if (fd < 0) {
    int error = errno;
    if (error == EAGAIN || error == EWOULDBLOCK || error == EINTR || error == ECONNABORTED) return;
    quon_platform_log("on accept: %s", std::strerror(error));
    if (error == EMFILE || error == ENFILE || error == ENOBUFS || error == ENOMEM) {
      g_node_backoff_until = now_ms + kListenerBackoffMs;
    }
    return;
  }
  if (core->net.accept_connection == nullptr) {
    quon_platform_log("No new Quon connections can be accepted!");
    ::close(fd);
    return;
  }
  core->net.accept_connection(core, fd);
}

// The app side alone, without waiting: what apps asked meanwhile is
// answered.
void serve_apps(quon_core_t* core) {
  static quon_pollset_t set;
  set.count = 0;
  app_server_poll_add(core, &set, quon_monotonic_ms());
  if (set.count > 0 && ::poll(set.fds, static_cast<nfds_t>(set.count), 0) > 0) {
    app_server_poll_handle(core, &set, quon_monotonic_ms());
  }
}

}  // namespace

void quon_message_processor_task(quon_core_t* core, const quon_event_t* event) {
  switch (event->kind) {
    case QUON_EVENT_DATA:
    case QUON_EVENT_DATA_MORE:
      if (core->net.process_connection != nullptr) core->net.process_connection(core, event->connection);
      break;
    case QUON_EVENT_CONNECTED:
      if (core->net.connection_established == nullptr ||
          !core->net.connection_established(core, event->connection)) {
        break;
      }
      quon_core_signals_emit_string_admin_only(core, "connection");
      // A connection through a relay tries to move onto a direct path.
      if (event->connection->via_relay && quon_ice_conn_running(core) &&
          quon_ice_conn_find_by_peer(core, event->connection->luid, event->connection->ruid) == nullptr) {
        quon_ice_conn_connect_via_relay(core, event->connection);
      }
      quon_link_send_peers_request(core, event->connection);
      quon_own_devices_connected(core, event->connection);
      break;
    case QUON_EVENT_CLOSE:
      quon_close_connection(core, event->connection);
      break;
    default:
      quon_platform_printf("Uknown event type %d\n\r", event->kind);
  }
}

void quon_loop_work_events(quon_core_t* core, void (*between)(quon_core_t*)) {
  quon_event_t event;
  while (quon_get_next_event(&event)) {
    quon_loop_key_exchanges_reset();
    quon_message_processor_task(core, &event);
    if (between != nullptr && quon_loop_key_exchange_made()) between(core);
  }
}

int quon_loop_timeout_ms(bool ice_running, long ice_deadline_ms, bool* tight) {
  if (tight != nullptr) *tight = false;
  if (!ice_running) return 100;
  if (ice_deadline_ms < 5) {
    if (tight != nullptr) *tight = true;
    return 5;
  }
  return ice_deadline_ms > 99 ? 100 : static_cast<int>(ice_deadline_ms);
}

std::int64_t quon_monotonic_ms() {
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<std::int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

namespace {

int run_passes(quon_core_t* core, const std::atomic<bool>* stop) {
  static quon_pollset_t set;
  static loop_stats_t stats;
  std::memset(&stats, 0, sizeof stats);
  stats.min_raw_ms = -1;
  std::int64_t last_report = quon_monotonic_ms();
  std::time_t last_second = std::time(nullptr);

  while (stop == nullptr || !stop->load()) {
    // 1. Apps caught up: connections may be read again.
    if (quon_loop_reads_paused() && app_server_outq_all_below_low()) quon_loop_resume_reads();

    // 2. The descriptors to watch.
    std::int64_t now_ms = quon_monotonic_ms();
    set.count = 0;
    if (quon_options.as_server && quon_options.serverfd >= 0 && now_ms >= g_node_backoff_until) {
      quon_pollset_add(&set, quon_options.serverfd, POLLIN, QUON_POLL_NODE_LISTENER, 0);
    }
    if (quon_options.listen_to_adverts && quon_options.wld_fd >= 0) {
      quon_pollset_add(&set, quon_options.wld_fd, POLLIN, QUON_POLL_LOCAL_DISCOVERY, 0);
    }
    if (quon_dht_socket(core) >= 0) quon_pollset_add(&set, quon_dht_socket(core), POLLIN, QUON_POLL_DHT, 0);
    if (quon_options.as_relay_client) quon_relay_poll_add(core, &set);
    if (quon_options.as_app_server) app_server_poll_add(core, &set, now_ms);
    quon_connections_poll_add(core, &set);

    if (quon_stun_server_socket(core) >= 0) {
      quon_pollset_add(&set, quon_stun_server_socket(core), POLLIN, QUON_POLL_STUN, 0);
    }
    if (quon_key_exchange_worker_fd(core) >= 0) {
      quon_pollset_add(&set, quon_key_exchange_worker_fd(core), POLLIN, QUON_POLL_KEY_EXCHANGE, 0);
    }

    // 3. The ICE agents' descriptors, and their next deadline as the
    // time-out.
    int ice_ms = kQuonIceIdleMs;
    const bool ice = quon_ice_running(core);
    if (ice) {
      pollfd ice_fds[kIceFdsMax];
      int count = quon_ice_get_fds(core, ice_fds, kIceFdsMax, &ice_ms);
      for (int k = 0; k < count; ++k) quon_pollset_add(&set, ice_fds[k].fd, ice_fds[k].events, QUON_POLL_ICE, k);
      if (stats.min_raw_ms < 0 || ice_ms < stats.min_raw_ms) stats.min_raw_ms = ice_ms;
    }
    bool tight = false;
    int timeout = quon_loop_timeout_ms(ice, ice_ms, &tight);
    if (tight) ++stats.tight;

    // 5. poll() has no descriptor limit and reports a closed descriptor
    // as POLLNVAL instead of failing the whole call.
    int n = ::poll(set.fds, static_cast<nfds_t>(set.count), timeout);
    ++stats.passes;
    if (n > 0) {
      ++stats.ready;
      for (int k = 0; k < set.count; ++k) {
        if (set.fds[k].revents != 0 && set.fds[k].fd < 1024) ++stats.fd_ready[set.fds[k].fd];
      }
    } else if (n == 0) {
      ++stats.idle;
    } else {
      ++stats.failed;
    }
    std::int64_t after = quon_monotonic_ms();
    if (after - last_report > 999) {
      report(core, stats, set);
      last_report = after;
    }

    // 6. Only a poll() that cannot work at all ends the core.
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN || errno == ENOMEM) continue;
      quon_platform_log("poll() failed: %s (errno=%d) — fatal", std::strerror(errno), errno);
      return 1;
    }

    // 7. Ready descriptors: LAN discovery, the DHT, the relay control
    // connections, the app side, the connections, then the core-to-core listener.
    // The frames this and the events send to other cores go out together
    // at the end of 8.
    quon_connections_batch_begin(core);
    if (n > 0) {
      for (int k = 0; k < set.count; ++k) {
        if (!(set.fds[k].revents & POLLIN)) continue;
        if (set.tags[k].kind == QUON_POLL_LOCAL_DISCOVERY) quon_nearby_read(core, set.fds[k].fd);
        if (set.tags[k].kind == QUON_POLL_DHT) quon_dht_read(core);
        if (set.tags[k].kind == QUON_POLL_STUN) quon_stun_server_read(core);
      }
      if (quon_options.as_relay_client) quon_relay_poll_handle(core, &set);
      if (quon_options.as_app_server) app_server_poll_handle(core, &set, after);
      quon_connections_poll_handle(core, &set);
      for (int k = 0; k < set.count; ++k) {
        if (set.tags[k].kind == QUON_POLL_KEY_EXCHANGE && (set.fds[k].revents & POLLIN)) {
          quon_core_key_exchanges_collect(core);
        }
      }
      for (int k = 0; k < set.count; ++k) {
        if (set.tags[k].kind == QUON_POLL_NODE_LISTENER && (set.fds[k].revents & POLLIN)) accept_node(core, after);
      }
    }

    // 8. Events, oldest first; the apps are answered after each key
    // exchange. What the events bring apps in small frames goes out
    // together at the end.
    app_server_batch_begin();
    quon_loop_work_events(core, quon_options.as_app_server ? serve_apps : nullptr);
    quon_connections_batch_end(core);
    app_server_batch_end();

    // 10. An app fell behind: stop reading connections until it catches up.
    if (app_server_take_overflow()) quon_loop_pause_reads();

    // 11. Once a second.
    std::time_t now = std::time(nullptr);
    if (now != last_second) {
      last_second = now;
      if (quon_options.as_app_server) app_server_drop_stuck(core, now);
      quon_time_report_periodic(core);
      quon_dht_periodic(core);
    }

    // 12. Every pass: the ICE agents' work (whatever was ready), the
    // streams' timers and the upgrades' steps.
    if (ice) quon_ice_tick(core, nullptr);
    quon_utp_periodic(core);
    quon_ice_conn_periodic(core);
  }
  return 0;
}

}  // namespace

int quon_core_loop_run(quon_core_t* core, const std::atomic<bool>* stop) {
  // Key exchanges run beside the loop, which stays free for its apps
  // however many strangers knock; without the worker they run in it.
  if (!quon_key_exchange_worker_start(core)) quon_platform_log("Key exchanges run on the loop: no worker");
  int result = run_passes(core, stop);
  quon_key_exchange_worker_stop(core);
  return result;
}

}  // namespace quon

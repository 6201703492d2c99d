/*
 * Stands in for the connection side of a core in tests: attach fills the core's table of network
 * calls with functions that note what they were asked and answer with values the test has set. The
 * functions are lambdas without captures, so they fit plain function pointers and find their
 * NetDouble through core->net.context. The double must therefore be attached before the core makes
 * a network call, and must stay at the same address for as long as the core may use it. Connection
 * slots live in core->connections; the double claims them and changes their fields.
 */
#include "core/tests/net_double.h"

#include <cstdio>
#include <cstring>

#include "core/tests/connection_double.h"

namespace quon::testing {

namespace {

// The cast from the untyped context is unchecked, so it holds only while the context is the
// pointer that attach stored.
NetDouble* self(quon_core_t* core) { return static_cast<NetDouble*>(core->net.context); }

}  // namespace

void NetDouble::attach(quon_core_t* core) {
  core->net.context = this;
  quon_net_links_t& n = core->net;
  n.connection_init = [](quon_core_t* c, const std::uint8_t* luid, const std::uint8_t* ruid) -> quon_connection_t* {
    if (self(c)->pool_full) return nullptr;
    for (quon_connection_t& k : c->connections) {
      // The first free slot wins, so indexes are handed out from the low end. Clearing the slot
      // first keeps nothing of its last user; the id comes from a counter and differs even when a
      // slot is used again.
      if (k.state != QUON_CONNECTION_FREE) continue;
      std::memset(&k, 0, sizeof k);
      k.state = QUON_CONNECTION_MAKING;
      k.id = c->next_connection_id++;
      std::memcpy(k.luid, luid, 32);
      std::memcpy(k.ruid, ruid, 32);
      k.created = c->seconds;
      return &k;
    }
    return nullptr;
  };
  n.open_connection = [](quon_core_t* c, quon_connection_t* k, const std::uint8_t ip[4], std::uint16_t port,
                         int via_relay) {
    char a[32];
    std::snprintf(a, sizeof a, "%u.%u.%u.%u:%u", ip[0], ip[1], ip[2], ip[3], port);
    std::memcpy(k->ipv4, ip, 4);
    k->port = port;
    self(c)->opened.push_back({static_cast<int>(k - c->connections), a, via_relay});
    return 0;
  };
  n.close_connection = [](quon_core_t* c, quon_connection_t* k) {
    self(c)->closed.push_back(static_cast<int>(k - c->connections));
    // The slot is marked closing, not free, so connection_init will not hand it out again until
    // something else frees it.
    k->state = QUON_CONNECTION_CLOSING;
  };
  n.close_all = [](quon_core_t* c) { ++self(c)->close_all_calls; };
  n.connect_to_host = [](quon_core_t* c, const std::uint8_t* luid, const std::uint8_t* ruid, const std::uint8_t* rhid) {
    self(c)->connects.push_back({to_hex(luid, 32), to_hex(ruid, 32), rhid != nullptr ? to_hex(rhid, 32) : ""});
    return self(c)->connect_attempts;
  };
  n.send_message = [](quon_core_t* c, quon_connection_t*, const std::uint8_t* bytes, std::size_t length) {
    self(c)->sent.emplace_back(bytes, bytes + length);
    return self(c)->send_result;
  };
  n.nearby_announce = [](quon_core_t* c, const std::uint8_t* uid) { self(c)->announced.push_back(to_hex(uid, 32)); };
  n.nearby_announce_all = [](quon_core_t* c) { ++self(c)->announce_all_calls; };
  n.relay_add_identity = [](quon_core_t* c, const std::uint8_t* uid) {
    self(c)->relay_identities.push_back(to_hex(uid, 32));
  };
  n.relay_add_all_identities = [](quon_core_t* c, const char* address) { self(c)->relay_all.emplace_back(address); };
  n.relay_client_open = [](quon_core_t* c, quon_relay_client_t*, const std::uint8_t* uid) {
    self(c)->relay_opened.push_back(to_hex(uid, 32));
  };
  n.relay_client_close = [](quon_core_t* c, quon_relay_client_t*) { ++self(c)->relay_closed; };
  n.dht_init = [](quon_core_t* c, std::uint16_t) {
    if (!self(c)->dht_init_ok) return -1;
    // Any non-null pointer marks the DHT as made; the token is part of the double, so there is
    // nothing to free.
    c->dht = &self(c)->dht_token;
    return 0;
  };
  n.dht_bootstrap = [](quon_core_t* c, const char* host, std::uint16_t port) {
    self(c)->bootstraps.push_back(std::string(host) + ":" + std::to_string(port));
    return self(c)->bootstrap_result;
  };
  n.dht_get_state = [](quon_core_t* c) { return self(c)->dht_state; };
  n.dht_get_stats = [](quon_core_t* c, int* g, int* d, int* k) {
    *g = self(c)->good;
    *d = self(c)->dubious;
    *k = self(c)->cached;
  };
  n.dht_search = [](quon_core_t* c, const std::uint8_t*) { return self(c)->search_result; };
  n.dht_announce_presence_all = [](quon_core_t* c) { return self(c)->announce_result; };
  n.dht_mutable_count = [](quon_core_t* c) { return static_cast<int>(self(c)->mutable_items.size()); };
  n.dht_mutable_iterate = [](quon_core_t* c, quon_dht_mutable_fn fn, void* context) {
    for (const Item& i : self(c)->mutable_items) fn(context, i.target, i.seq, i.value.data(), i.value.size(), i.time);
  };
}

void free_core_extras(quon_core_t* core) {
  quon_verify_bridge_free(core);
  quon_request_db_free(core);
  quon_network_free(core);
}

}  // namespace quon::testing

/*
 * Runs two cores in one process and carries bytes between them by hand, so handshakes and traffic
 * can be tested without a network. SetUp builds the cores and their identities; claim takes a pool
 * connection, client gives it its ids, and connect_pair joins two of them with a socket pair
 * recorded in `ends_`. pump then walks `ends_`, flushing, receiving and feeding each end until a
 * full pass moves nothing, and handshake performs these steps in the order they need. A connection
 * can instead send into a Wire, which keeps the bytes for a test to inspect or pass to deliver.
 */
#include "core/tests/conn_fixture.h"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "core/base/crypto.h"
#include "core/peers/handshake.h"
#include "core/base/hooks.h"
#include "core/state/identity.h"
#include "core/loop.h"
#include "core/base/ring_buffer.h"
#include "core/tests/connection_double.h"

namespace quon::testing {

// The same tag gives the same keys on every run. The uid is filled with a different byte from the
// seed, for example 0xF4 for tag 0xA1, so a mix-up of the two shows.
Person make_person(std::uint8_t tag) {
  Person p{};
  std::uint8_t seed[32];
  std::memset(seed, tag, sizeof seed);
  ed25519_create_keypair(p.pub, p.priv, seed);
  std::memset(p.uid, tag ^ 0x55, sizeof p.uid);
  return p;
}

// Takes as much as `room` allows and reports that amount. With room 10 and 16 bytes offered it
// keeps 10 and returns 10; the next call returns 0, the same answer socket_send gives for a full
// socket.
long wire_send(quon_connection_t* c, const std::uint8_t* bytes, std::size_t length) {
  auto* w = static_cast<Wire*>(c->send_arg);
  if (w->fail) return -1;
  std::size_t take = w->room < 0 ? length : std::min(length, static_cast<std::size_t>(w->room));
  w->out.insert(w->out.end(), bytes, bytes + take);
  if (w->room >= 0) w->room -= static_cast<long>(take);
  return static_cast<long>(take);
}

long socket_send(quon_connection_t* c, const std::uint8_t* bytes, std::size_t length) {
  int fd = static_cast<int>(reinterpret_cast<std::intptr_t>(c->send_arg));
  // MSG_NOSIGNAL turns a write to a closed peer into an error return; otherwise SIGPIPE could end
  // the whole test process.
  ssize_t n = ::send(fd, bytes, length, MSG_NOSIGNAL | MSG_DONTWAIT);
  if (n >= 0) return n;
  return errno == EAGAIN || errno == EWOULDBLOCK ? 0 : -1;
}

// Empties the queue. Events of other kinds are dropped on the way, so a test that needs them must
// read them before calling this.
std::vector<quon_connection_t*> take_established() {
  std::vector<quon_connection_t*> out;
  quon_event_t e;
  while (quon_get_next_event(&e)) {
    if (e.kind == QUON_EVENT_CONNECTED) out.push_back(e.connection);
  }
  return out;
}

void ConnTest::SetUp() {
  install_test_hooks();
  clear_log();
  // Discards events left by an earlier test, whose connection pointers would no longer be valid.
  take_established();
  alice = make_person(0xA1);
  bob = make_person(0xB2);
  carol = make_person(0xC3);
  a = new_core(0x0A);
  b = new_core(0x0B);
  add_local(a, alice, {&bob});
  add_remote(a, bob);
  add_local(b, bob, {&alice});
  add_remote(b, alice);
  // Carol is known to `b` by record only: bob's contact list names alice alone, and `a` has no
  // record of carol.
  add_remote(b, carol);
}

void ConnTest::TearDown() {
  for (End& e : ends_) ::close(e.fd);
  // Taken while the cores still exist, because queued events point into their connection pools.
  take_established();
  for (quon_core_t* core : cores_) {
    quon_core_base_free(core);
    std::free(core);
  }
  for (const std::string& dir : dirs_) std::filesystem::remove_all(dir);
}

quon_core_t* ConnTest::new_core(std::uint8_t host_tag) {
  // mkdtemp replaces the X's in place, so the string holds the real folder name only after the
  // call and is stored after it.
  std::string tmpl = (std::filesystem::temp_directory_path() / "quon-conn-test-XXXXXX").string();
  EXPECT_NE(::mkdtemp(tmpl.data()), nullptr);
  dirs_.push_back(tmpl);
  auto* core = static_cast<quon_core_t*>(std::calloc(1, sizeof(quon_core_t)));
  quon_core_base_init(core);
  EXPECT_EQ(quon_core_set_dir(core, tmpl.c_str()), 0);
  std::memset(core->host_id, host_tag, sizeof core->host_id);
  cores_.push_back(core);
  return core;
}

// A private key, flagged on both the signer and the identity, is what sets this apart from
// add_remote. The contact array comes from the platform allocator and is not freed here after the
// identity is put in the index.
void ConnTest::add_local(quon_core_t* core, const Person& p, std::vector<const Person*> contacts) {
  quon_identity_t id{};
  std::memcpy(id.uid, p.uid, 32);
  std::strcpy(id.name, "local");
  std::memcpy(id.signers[0].pubkey, p.pub, 32);
  std::memcpy(id.signers[0].privkey, p.priv, 64);
  id.signers[0].has_privkey = 1;
  id.num_signers = 1;
  id.has_privkey = 1;
  if (!contacts.empty()) {
    id.contacts = static_cast<std::uint8_t(*)[32]>(quon_platform_malloc(32 * contacts.size()));
    for (std::size_t i = 0; i < contacts.size(); ++i) std::memcpy(id.contacts[i], contacts[i]->uid, 32);
    id.num_contacts = static_cast<std::uint16_t>(contacts.size());
  }
  ASSERT_EQ(quon_identity_index_put(core, &id), 0);
}

void ConnTest::add_remote(quon_core_t* core, const Person& p) {
  quon_identity_t id{};
  std::memcpy(id.uid, p.uid, 32);
  std::strcpy(id.name, "remote");
  std::memcpy(id.signers[0].pubkey, p.pub, 32);
  std::strcpy(id.signers[0].name, "phone");
  id.num_signers = 1;
  ASSERT_EQ(quon_identity_index_put(core, &id), 0);
}

quon_connection_t* ConnTest::claim(quon_core_t* core, Wire* wire, std::uint32_t ring) {
  for (quon_connection_t& c : core->connections) {
    if (c.state != QUON_CONNECTION_FREE) continue;
    // Leaving the FREE state at once keeps the next claim from returning the same entry. With a
    // null wire the send function stays unset until connect_pair supplies one.
    c.state = QUON_CONNECTION_MAKING;
    c.id = core->next_connection_id++;
    c.rx_storage = static_cast<std::uint8_t*>(quon_platform_malloc(ring));
    ring_buffer_init(&c.rx, c.rx_storage, ring);
    if (wire != nullptr) {
      c.send = wire_send;
      c.send_arg = wire;
    }
    return &c;
  }
  ADD_FAILURE() << "pool full";
  return nullptr;
}

quon_connection_t* ConnTest::client(quon_core_t* from, const Person& luid, const Person& ruid, quon_core_t* to,
                                    Wire* wire) {
  quon_connection_t* c = claim(from, wire);
  std::memcpy(c->luid, luid.uid, 32);
  std::memcpy(c->ruid, ruid.uid, 32);
  std::memcpy(c->rhid, to->host_id, 32);
  return c;
}

// The client must belong to `a` and the server to `b`: the ends are recorded with those cores, and
// pump feeds received bytes to the recorded core.
void ConnTest::connect_pair(quon_connection_t* client, quon_connection_t* server) {
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, fds), 0);
  client->send = socket_send;
  client->send_arg = reinterpret_cast<void*>(static_cast<std::intptr_t>(fds[0]));
  server->send = socket_send;
  server->send_arg = reinterpret_cast<void*>(static_cast<std::intptr_t>(fds[1]));
  ends_.push_back({a, client, fds[0]});
  ends_.push_back({b, server, fds[1]});
}

void ConnTest::drop_pair(quon_connection_t* client, quon_connection_t* server) {
  // The ends leave the list before their connections are released, so pump cannot touch an entry
  // claimed again later and TearDown does not close these descriptors twice.
  std::erase_if(ends_, [&](const End& e) {
    if (e.c != client && e.c != server) return false;
    ::close(e.fd);
    return true;
  });
  quon_connection_release(client);
  quon_connection_release(server);
}

void ConnTest::pump() {
  std::vector<std::uint8_t> buffer(1 << 16);
  for (bool moved = true; moved;) {
    moved = false;
    for (End& e : ends_) {
      // Processing input may release a connection while its end is still listed, so the state is
      // checked on every visit.
      if (e.c->state == QUON_CONNECTION_FREE) continue;
      // Sends output held back from earlier before reading, since the other side may have made
      // room in the meantime.
      if (e.c->out_data != nullptr) quon_connection_flush_out_buffer(e.core, e.c);
      ssize_t n = ::recv(e.fd, buffer.data(), buffer.size(), MSG_DONTWAIT);
      // An empty socket, a closed peer and an error all count as no movement, so none of them
      // keeps the loop running.
      if (n <= 0) continue;
      moved = true;
      if (quon_core_feed(e.core, e.c, buffer.data(), static_cast<std::size_t>(n)) == 0) {
        quon_core_process_data(e.core, e.c);
      }
    }
  }
}

void ConnTest::handshake(const Person& luid, const Person& ruid, quon_connection_t** out_client,
                         quon_connection_t** out_server) {
  quon_connection_t* c = client(a, luid, ruid, b, nullptr);
  quon_connection_t* s = claim(b, nullptr);
  connect_pair(c, s);
  // The server is made ready before the opener goes out, and both already have their sockets, so
  // pump finds each side able to answer.
  quon_core_accept_as_server(b, s);
  ASSERT_EQ(quon_core_send_opener(a, c), 0);
  pump();
  *out_client = c;
  *out_server = s;
}

// The socket stays in `ends_`: pump can still deliver what the other end sends, and TearDown still
// closes it.
void ConnTest::capture(quon_connection_t* c, Wire* wire) {
  c->send = wire_send;
  c->send_arg = wire;
}

void ConnTest::deliver(quon_core_t* core, quon_connection_t* c, const std::vector<std::uint8_t>& bytes) {
  if (quon_core_feed(core, c, bytes.data(), bytes.size()) == 0) quon_core_process_data(core, c);
}

}  // namespace quon::testing

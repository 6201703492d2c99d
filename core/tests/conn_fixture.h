// Two in-process cores for connection tests: each with its own scratch
// directory and host id, identities with real Ed25519 keys, and pool
// connections driven by hand over a captured transport or a socket pair.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "core/core.h"

namespace quon::testing {

// A user with one device key.
struct Person {
  std::uint8_t uid[32];
  std::uint8_t pub[32];
  std::uint8_t priv[64];
};
Person make_person(std::uint8_t tag);

// What a connection's send function wrote. `room` bounds what it takes
// (negative: everything); `fail` makes every send fail.
struct Wire {
  std::vector<std::uint8_t> out;
  long room = -1;
  bool fail = false;
};
long wire_send(quon_connection_t* c, const std::uint8_t* bytes, std::size_t length);
// Writes to the socket in send_arg (an int cast to a pointer); 0 when the
// socket would block.
long socket_send(quon_connection_t* c, const std::uint8_t* bytes, std::size_t length);

// Every connection-established event queued since the last take.
std::vector<quon_connection_t*> take_established();

class ConnTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  quon_core_t* new_core(std::uint8_t host_tag);
  // The person as a local identity of `core`, with these contacts.
  void add_local(quon_core_t* core, const Person& p, std::vector<const Person*> contacts = {});
  // The person as a remote identity (a contact's record) in `core`.
  void add_remote(quon_core_t* core, const Person& p);
  // The first free pool entry, claimed and given a receive ring of `ring`
  // bytes; `wire` (may be null) becomes its transport.
  quon_connection_t* claim(quon_core_t* core, Wire* wire, std::uint32_t ring = kQuonConnectionRxSize);
  // A client of `from` (as `luid`) towards `ruid` on `to`'s host.
  quon_connection_t* client(quon_core_t* from, const Person& luid, const Person& ruid, quon_core_t* to, Wire* wire);

  // Moves bytes between two ends over a socket pair until neither side
  // has anything more to say.
  void connect_pair(quon_connection_t* client, quon_connection_t* server);
  // Ends a pair made by connect_pair: its sockets closed, both pool
  // entries given back.
  void drop_pair(quon_connection_t* client, quon_connection_t* server);
  void pump();
  // Two established ends over the socket pair.
  void handshake(const Person& luid, const Person& ruid, quon_connection_t** out_client,
                 quon_connection_t** out_server);

  // Puts an established connection's captured transport in place of the
  // socket: what it sends is then kept in `wire`.
  static void capture(quon_connection_t* c, Wire* wire);
  // Feeds bytes and runs the receive machine.
  static void deliver(quon_core_t* core, quon_connection_t* c, const std::vector<std::uint8_t>& bytes);

  quon_core_t* a = nullptr;  // host 0x0A
  quon_core_t* b = nullptr;  // host 0x0B
  Person alice{}, bob{}, carol{};

 private:
  std::vector<quon_core_t*> cores_;
  std::vector<std::string> dirs_;
  struct End {
    quon_core_t* core;
    quon_connection_t* c;
    int fd;
  };
  std::vector<End> ends_;
};

}  // namespace quon::testing

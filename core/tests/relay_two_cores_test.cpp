// Two quon-core processes that know each other's host only through a relay
// server (the tests' own, on loopback): both register with it, one dials
// the other's "relay://" transport, the relay hands the stream to the other
// core's relay client, and their apps call each other over the connection.
// Both cores then find the direct path between them with ICE and move the
// connection onto it.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/nat/stun.h"
#include "core/tests/connection_double.h"
#include "core/tests/test_relay.h"
#include "core/tests/two_cores.h"

namespace quon::testing {
namespace {

using cb::Array;
using cb::Bytes;
using cb::Map;
using cb::Value;

Value decoded(const Bytes& bytes) {
  auto v = cb::decode(bytes);
  return v ? *v : Value();
}

// The core's configuration names the relay before the core first starts.
void configure_relay(const CoreNode& node, const TestRelay& relay) {
  std::string dir = node.dir / "quon";
  ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0);
  Value conf(Map{{"relay", Array{relay.address()}}});
  write_file(dir + "/quon.conf", cb::encode(conf));
}

// The first IPv4 address of this host that is up and not loopback;
// loopback when there is none.
std::string host_ipv4() {
  std::string found = "127.0.0.1";
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return found;
  for (ifaddrs* i = list; i != nullptr; i = i->ifa_next) {
    if (i->ifa_addr == nullptr || i->ifa_addr->sa_family != AF_INET || (i->ifa_flags & IFF_UP) == 0 ||
        (i->ifa_flags & IFF_LOOPBACK) != 0) {
      continue;
    }
    char text[INET_ADDRSTRLEN];
    if (::inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(i->ifa_addr)->sin_addr, text, sizeof text) != nullptr) {
      found = text;
      break;
    }
  }
  ::freeifaddrs(list);
  return found;
}

// A STUN server on the host's addresses that holds every binding request until the
// test releases it. A core given it (-T) cannot finish gathering its ICE
// candidates, so it cannot offer or answer an upgrade, until then: the test
// decides when the connection may leave the relay.
class HeldStun {
 public:
  HeldStun() {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_addr.s_addr = htonl(INADDR_ANY);
    socklen_t length = sizeof at;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&at), &length) != 0 || ::pipe2(wake_, O_CLOEXEC) != 0) {
      ADD_FAILURE() << "cannot start the held STUN server";
      return;
    }
    port_ = ntohs(at.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~HeldStun() {
    if (thread_.joinable()) {
      (void)!::write(wake_[1], "x", 1);
      thread_.join();
    }
    for (int fd : {fd_, wake_[0], wake_[1]}) {
      if (fd >= 0) ::close(fd);
    }
  }
  HeldStun(const HeldStun&) = delete;
  HeldStun& operator=(const HeldStun&) = delete;

  // The cores' agents send their binding requests from the host's own
  // addresses (never loopback, where there is another): the server is
  // named by such an address, since a request sent from one to loopback
  // need not arrive.
  std::string address() const { return host_ipv4() + ":" + std::to_string(port_); }
  // Binding requests that reached the server, held or answered.
  int asked() {
    std::lock_guard lock(mutex_);
    return static_cast<int>(held_.size()) + answered_;
  }
  // Answers what was held and, from now on, everything at once.
  void release() {
    std::lock_guard lock(mutex_);
    released_ = true;
    for (const Request& r : held_) answer(r);
    held_.clear();
  }

 private:
  struct Request {
    std::vector<std::uint8_t> bytes;
    sockaddr_storage from{};
    socklen_t from_length = 0;
  };

  void serve() {
    for (;;) {
      pollfd fds[2] = {{fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) continue;
      if (fds[1].revents != 0) return;
      Request r;
      r.bytes.resize(1500);
      r.from_length = sizeof r.from;
      ssize_t n = ::recvfrom(fd_, r.bytes.data(), r.bytes.size(), 0, reinterpret_cast<sockaddr*>(&r.from),
                             &r.from_length);
      if (n <= 0) continue;
      r.bytes.resize(static_cast<std::size_t>(n));
      std::lock_guard lock(mutex_);
      if (released_) {
        answer(r);
      } else {
        held_.push_back(std::move(r));
      }
    }
  }
  void answer(const Request& r) {
    std::uint8_t out[512];
    std::size_t n = quon_stun_answer(r.bytes.data(), r.bytes.size(), reinterpret_cast<const sockaddr*>(&r.from),
                                     r.from_length, out, sizeof out);
    if (n > 0) ::sendto(fd_, out, n, 0, reinterpret_cast<const sockaddr*>(&r.from), r.from_length);
    ++answered_;
  }

  int fd_ = -1;
  int wake_[2] = {-1, -1};
  std::uint16_t port_ = 0;
  std::thread thread_;
  std::mutex mutex_;
  std::vector<Request> held_;
  int answered_ = 0;
  bool released_ = false;
};

// Asks relay.list (each answer is the wait) until the node's one client is
// connected; false at the deadline.
bool relay_connected(CoreNode& node) {
  auto deadline = Clock::now() + kWait;
  while (Clock::now() < deadline) {
    Value reply = node.call("relay.list", {});
    const Value* list = field(reply, "data");
    if (list != nullptr && list->is_array() && list->as_array().size() == 1 &&
        field(list->as_array()[0], "state")->as_text() == "connected") {
      return true;
    }
  }
  return false;
}

// `self` takes `other` as a contact from its exported identity, whose one
// host is reachable only through the relay.
void import_contact(CoreNode& self, CoreNode& other, const TestRelay& relay) {
  Value exported = other.call("identity.export", {Value(Bytes(other.uid))});
  const Value* doc = field(exported, "data");
  ASSERT_NE(doc, nullptr) << cb::diagnostic(exported);
  Value document = doc->is_bytes() ? decoded(doc->as_bytes()) : *doc;
  const Value& host = field(document, "hosts")->as_array().at(0);
  EXPECT_EQ(*field(host, "transports"), Value(Array{"relay://" + relay.address()}));
  Value imported = self.call("identity.contact.import", {doc->is_bytes() ? *doc : Value(cb::encode(*doc))});
  ASSERT_NE(field(imported, "ack"), nullptr) << cb::diagnostic(imported);
  Value added = self.call("identity.contact.add", {Value(Bytes(self.uid)), Value(Bytes(other.uid))});
  ASSERT_NE(field(added, "ack"), nullptr) << cb::diagnostic(added);
}

// connection.list holds one established connection, through the relay or
// (once upgraded) over the direct path; with `direct`, only the latter.
bool one_established(const Value& list, bool direct) {
  if (!list.is_array() || list.as_array().size() != 1) return false;
  const Value& c = list.as_array()[0];
  if (field(c, "protocolState")->as_text() != "quon_running") return false;
  bool upgraded = !field(c, "relay")->as_bool() && field(c, "transport")->as_text() == "utp";
  return direct ? upgraded : upgraded || field(c, "relay")->as_bool();
}
bool one_relayed(const Value& list) { return one_established(list, false); }
bool one_direct(const Value& list) { return one_established(list, true); }

// ice.list holds one record whose swap is complete.
bool one_upgraded(const Value& list) {
  if (!list.is_array() || list.as_array().size() != 1) return false;
  const Value& r = list.as_array()[0];
  return field(r, "state")->as_text() == "READY" && field(r, "upgradeState")->as_text() == "complete";
}

Value ice_list(CoreNode& node) {
  Value reply = node.call("ice.list", {});
  const Value* list = field(reply, "data");
  return list != nullptr ? *list : Value();
}

bool is_writable_event(const Value& e) {
  const Value* type = field(e, "type");
  return type != nullptr && type->is_text() && type->as_text() == "writable";
}

// peer.send from `from`'s app to `to`'s app; a connection that cannot take
// it now (507: output pending, or its path is being swapped) is waited for
// through the writable event and asked again. The last answer.
Value send_frame(CoreNode& from, CoreNode& to, const Bytes& payload) {
  auto deadline = Clock::now() + kWait;
  for (;;) {
    Value sent = from.call("peer.send", {peer_of(from, to), Value(payload)});
    const Value* code = field(sent, "data") != nullptr ? field(*field(sent, "data"), "code") : nullptr;
    if (field(sent, "err") == nullptr || code == nullptr || *code != Value(507) || Clock::now() > deadline) return sent;
    from.wait_event(is_writable_event, std::chrono::seconds(3));
  }
}

// `caller`'s app asks `callee`'s app to echo `text`; the callee's app
// answers through its core. The answer the caller's app got.
Value call_over_relay(CoreNode& caller, CoreNode& callee, const std::string& text, int id) {
  Value request(Map{{"op", "echo"}, {"args", Array{text}}, {"id", id}});
  Value sent = send_frame(caller, callee, cb::encode(request));
  if (field(sent, "ack") == nullptr) return sent;
  Value in = callee.wait_event([](const Value& e) { return frame_data(e) != nullptr; });
  if (in.is_null()) return in;
  Value asked = decoded(frame_data(in)->as_bytes());
  Value answer(Map{{"ack", *field(asked, "id")}, {"data", field(asked, "args")->as_array().at(0)}});
  Value back = send_frame(callee, caller, cb::encode(answer));
  if (field(back, "ack") == nullptr) return back;
  Value out = caller.wait_event([](const Value& e) { return frame_data(e) != nullptr; });
  return out.is_null() ? out : decoded(frame_data(out)->as_bytes());
}

// Both cores registered with the relay, each the other's contact with a
// host reachable only through it, and `a` connected to `b` through it.
// `options` go to both cores.
void join_through_relay(TestRelay& relay, CoreNode& a, CoreNode& b, const std::vector<std::string>& options = {}) {
  configure_relay(a, relay);
  configure_relay(b, relay);
  std::string why;
  // Relay clients on (no -n): each new identity registers with the relay.
  ASSERT_TRUE(a.start("alice", 11, &why, options)) << why;
  ASSERT_TRUE(b.start("bob", 12, &why, options)) << why;
  ASSERT_TRUE(relay_connected(a)) << a.process->output();
  ASSERT_TRUE(relay_connected(b)) << b.process->output();
  ASSERT_EQ(relay.record().registrations.size(), 2u);

  import_contact(a, b, relay);
  import_contact(b, a, relay);
  Value attempts = a.call("connection.connect", {Value(Bytes(a.uid)), Value(Bytes(b.uid))});
  ASSERT_NE(field(attempts, "data"), nullptr) << cb::diagnostic(attempts);
  ASSERT_TRUE(a.wait_connections(one_relayed)) << a.process->output();
  ASSERT_TRUE(b.wait_connections(one_relayed)) << b.process->output();
}

TEST(RelayTwoCores, ConnectThroughTheRelayOnlyAndCallEachOther) {
  TestRelay relay;
  CoreNode a;
  CoreNode b;
  ASSERT_NO_FATAL_FAILURE(join_through_relay(relay, a, b));

  // One stream went through the relay, taken over with Bob's session.
  TestRelay::Record r = relay.record();
  EXPECT_EQ(r.relayed, 1);
  std::size_t bob = Bytes(r.registrations[1].begin() + 3, r.registrations[1].begin() + 35) == b.uid ? 1 : 0;
  TestRelay::Bytes session{'Q', '.', 0x17};
  TestRelay::Bytes id = relay.session_id(bob);
  session.insert(session.end(), id.begin(), id.end());
  EXPECT_EQ(r.session_messages, std::vector<TestRelay::Bytes>{session});

  for (CoreNode* node : {&a, &b}) {
    Value online = node->wait_event([](const Value& e) { return is_peer_event(e, true); });
    ASSERT_FALSE(online.is_null()) << node->process->output();
  }
  Value from_bob = call_over_relay(a, b, "hello bob", 1);
  EXPECT_EQ(from_bob, Value(Map{{"ack", 1}, {"data", "hello bob"}})) << cb::diagnostic(from_bob);
  Value from_alice = call_over_relay(b, a, "hello alice", 2);
  EXPECT_EQ(from_alice, Value(Map{{"ack", 2}, {"data", "hello alice"}})) << cb::diagnostic(from_alice);
}

TEST(RelayIceUpgrade, TheRelayedConnectionMovesOntoTheDirectPath) {
  TestRelay relay;
  CoreNode a;
  CoreNode b;
  ASSERT_NO_FATAL_FAILURE(join_through_relay(relay, a, b));
  for (CoreNode* node : {&a, &b}) {
    ASSERT_TRUE(node->wait_list("ice.list", one_upgraded)) << cb::diagnostic(ice_list(*node)) << node->process->output();
    ASSERT_TRUE(node->wait_connections(one_direct)) << node->process->output();
  }
  // Both ends started an upgrade as soon as the relayed connection was
  // up; exactly one offer went on, and one record on each end swapped.
  static const char* const kKeys[] = {"slot",           "state",           "upgradeState",    "luid",
                                      "ruid",           "initiator",       "outgoingSwapped", "incomingSwapped",
                                      "hasUtpSocket",   "hasRelayConn",    "awaitingUtpAccept", "pendingClose",
                                      "retryCount",     "age",             "upgradeAge",      "pendingUtpBytes"};
  int initiators = 0;
  for (auto [self, other] : {std::pair{&a, &b}, std::pair{&b, &a}}) {
    Value record = ice_list(*self).as_array().at(0);
    SCOPED_TRACE(cb::diagnostic(record));
    EXPECT_EQ(record.as_map().size(), std::size(kKeys));
    for (const char* key : kKeys) EXPECT_NE(field(record, key), nullptr) << key;
    EXPECT_EQ(*field(record, "luid"), Value(Bytes(self->uid)));
    EXPECT_EQ(*field(record, "ruid"), Value(Bytes(other->uid)));
    EXPECT_EQ(*field(record, "outgoingSwapped"), Value(true));
    EXPECT_EQ(*field(record, "incomingSwapped"), Value(true));
    EXPECT_EQ(*field(record, "hasUtpSocket"), Value(true));
    EXPECT_EQ(*field(record, "hasRelayConn"), Value(true));
    EXPECT_EQ(*field(record, "awaitingUtpAccept"), Value(false));
    EXPECT_EQ(*field(record, "pendingClose"), Value(false));
    EXPECT_EQ(*field(record, "retryCount"), Value(0));
    EXPECT_EQ(*field(record, "pendingUtpBytes"), Value(0));
    if (field(record, "initiator")->as_bool()) ++initiators;
  }
  EXPECT_EQ(initiators, 1);
  EXPECT_TRUE(a.process->wait_for("ICE UPGRADE: outgoing-swap relay\u2192uTP"));
  EXPECT_TRUE(b.process->wait_for("ICE UPGRADE: incoming-swap relay\u2192uTP"));

  // The apps go on talking over the direct path; the relay carried only
  // the one stream.
  Value from_bob = call_over_relay(a, b, "hello bob", 1);
  EXPECT_EQ(from_bob, Value(Map{{"ack", 1}, {"data", "hello bob"}})) << cb::diagnostic(from_bob);
  Value from_alice = call_over_relay(b, a, "hello alice", 2);
  EXPECT_EQ(from_alice, Value(Map{{"ack", 2}, {"data", "hello alice"}})) << cb::diagnostic(from_alice);
  EXPECT_EQ(relay.record().relayed, 1);
}

// Each app sends a numbered stream to the other from the moment the
// relayed connection is up until well after the swap: every message
// arrives, once, in order, whichever path carried it. The upgrade is held
// (its STUN answers withheld) until the first messages have crossed on the
// relay, so the swap falls inside the stream however fast the machine is.
TEST(RelayIceUpgrade, NumberedMessagesCrossingTheSwapArriveCompleteAndInOrder) {
  TestRelay relay;
  HeldStun stun;
  CoreNode a;
  CoreNode b;
  ASSERT_NO_FATAL_FAILURE(join_through_relay(relay, a, b, {"-T", stun.address()}));

  const Bytes padding(1500, 0x5A);
  auto message = [&](int n) { return cb::encode(Value(Map{{"n", n}, {"pad", Value(padding)}})); };
  constexpr int kOnRelay = 16;
  int sent = 0;
  int after_swap = -1;
  while (after_swap < 100) {
    for (auto [from, to] : {std::pair{&a, &b}, std::pair{&b, &a}}) {
      Value answer = send_frame(*from, *to, message(sent));
      ASSERT_NE(field(answer, "ack"), nullptr) << sent << " " << cb::diagnostic(answer);
    }
    ++sent;
    if (sent == kOnRelay) {
      for (CoreNode* node : {&a, &b}) {
        Value connections = *field(node->call("connection.list", {}), "data");
        ASSERT_TRUE(one_relayed(connections) && !one_direct(connections)) << cb::diagnostic(connections);
      }
      stun.release();
    }
    if (after_swap >= 0) {
      ++after_swap;
    } else if (sent > kOnRelay && sent % 8 == 0 && one_upgraded(ice_list(a)) && one_upgraded(ice_list(b))) {
      after_swap = 0;
    }
    ASSERT_LT(sent, 20000) << "no upgrade: " << cb::diagnostic(ice_list(a)) << a.process->output();
  }
  EXPECT_GT(stun.asked(), 0) << "the cores never asked the STUN server";
  for (CoreNode* node : {&a, &b}) {
    for (int n = 0; n < sent; ++n) {
      Value in = node->wait_event([](const Value& e) { return frame_data(e) != nullptr; });
      ASSERT_FALSE(in.is_null()) << "message " << n << " of " << sent << " missing";
      Value got = decoded(frame_data(in)->as_bytes());
      ASSERT_EQ(*field(got, "n"), Value(n));
    }
    EXPECT_TRUE(one_direct(*field(node->call("connection.list", {}), "data")));
  }
}

}  // namespace
}  // namespace quon::testing

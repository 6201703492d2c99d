// Presence records (their bytes, checks and signatures), what a storing
// node accepts, and the core's DHT: its socket, and publishing its
// identities' records.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "core/core.h"
#include "core/base/crypto.h"
#include "core/discovery/dht_presence.h"
#include "core/tests/connection_double.h"
#include "core/tests/netns.h"

namespace quon::testing {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Time of the records in Unix seconds. `fixed_unix` returns the same value as the core's clock, so
// a record made at `kTs` is dated exactly now.
constexpr std::uint64_t kTs = 1'800'000'000;

// A key pair fixed by one seed byte: `Key(0x01)` is the same signer wherever it appears, and a
// different byte gives a stranger.
struct Key {
  std::uint8_t pub[32];
  std::uint8_t priv[64];
  explicit Key(std::uint8_t seed_byte) {
    std::uint8_t seed[32];
    std::memset(seed, seed_byte, 32);
    ed25519_create_keypair(pub, priv, seed);
  }
};

// Starts from zeroed memory; an empty `relay` with port 0 describes a host that names no relay.
quon_presence_host_t host(std::uint8_t id, const char* relay, std::uint16_t port) {
  quon_presence_host_t h{};
  std::memset(h.host_id, id, 32);
  std::snprintf(h.relay_host, sizeof h.relay_host, "%s", relay);
  h.relay_port = port;
  return h;
}

// Makes a record signed by `key`. The buffer starts at the largest size a record may have and is
// cut to the length returned; a failure is reported and leaves an empty blob.
Bytes record(const Key& key, std::uint64_t ts, std::vector<quon_presence_host_t> hosts = {host(0xA1, "r.example", 7000)}) {
  Bytes out(kQuonPresenceBlobMax);
  int n = quon_presence_record_make(key.priv, ts, hosts.data(), static_cast<int>(hosts.size()), out.data(), out.size());
  EXPECT_GT(n, 0);
  out.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
  return out;
}

// An identity whose one signer is `key`; local ones hold its private key.
int add_identity(quon_core_t* core, std::uint8_t uid_byte, const Key& key, bool local) {
  quon_identity_t id{};
  std::memset(id.uid, uid_byte, 32);
  std::memcpy(id.signers[0].pubkey, key.pub, 32);
  // Checking a record takes only the public key, but publishing one has to sign it. The flag is
  // set both on the signer and on the identity as a whole.
  if (local) {
    std::memcpy(id.signers[0].privkey, key.priv, 64);
    id.signers[0].has_privkey = 1;
    id.has_privkey = 1;
  }
  id.num_signers = 1;
  return quon_identity_save(core, &id);
}

// A null `transport` gives a host with no transports at all, which is how the publishing test gets
// a host that must fall back on the core's configured relay.
int add_host(quon_core_t* core, std::uint8_t uid_byte, std::uint8_t host_byte, bool is_public,
             const char* transport) {
  std::uint8_t uid[32];
  std::memset(uid, uid_byte, 32);
  quon_host_t h{};
  std::memset(h.host_id, host_byte, 32);
  h.is_public = is_public ? 1 : 0;
  if (transport != nullptr) {
    std::snprintf(h.transports[0], sizeof h.transports[0], "%s", transport);
    h.num_transports = 1;
  }
  return quon_identity_add_host(core, uid, &h);
}

// The helpers share their names with the free functions above and hide them, hence the `testing::`
// in the calls. The free versions return a status because the forked scenario reports through its
// exit code and makes no test assertions.
class DhtPresenceTest : public CoreTest {
 protected:
  void add_identity(std::uint8_t uid_byte, const Key& key, bool local) {
    ASSERT_EQ(testing::add_identity(core, uid_byte, key, local), 0);
  }
  void add_host(std::uint8_t uid_byte, std::uint8_t host_byte, bool is_public, const char* transport) {
    ASSERT_EQ(testing::add_host(core, uid_byte, host_byte, is_public, transport), 0);
  }
  // Every call refills and returns the same static buffer, so two results cannot be held side by
  // side: a second call changes what the first pointer shows.
  static std::uint8_t* uid_of(std::uint8_t b) {
    static std::uint8_t uid[32];
    std::memset(uid, b, 32);
    return uid;
  }
};

TEST_F(DhtPresenceTest, ARecordIsTheSignedMapWithItsHosts) {
  Key key(0x01);
  add_identity(0x10, key, false);
  const Bytes blob = record(key, kTs, {host(0xA1, "r.example", 7000), host(0xA2, "", 0)});

  quon_presence_record_t r;
  ASSERT_TRUE(quon_presence_record_parse(blob.data(), blob.size(), &r));
  std::uint8_t sid[32];
  // The record names its signer by the SHA-256 of the public key, not by the key itself.
  quon_sha256(key.pub, 32, sid);
  EXPECT_EQ(std::memcmp(r.sid, sid, 32), 0);
  EXPECT_EQ(r.ts, kTs);
  ASSERT_EQ(r.num_hosts, 2);
  EXPECT_STREQ(r.hosts[0].relay_host, "r.example");
  EXPECT_EQ(r.hosts[0].relay_port, 7000);
  EXPECT_STREQ(r.hosts[1].relay_host, "");

  // An indefinite-length map whose keys come in their fixed order.
  const Bytes head = {0xBF, 0x61, 'v', 0x03, 0x63, 's', 'i', 'd', 0x58, 0x20};
  // In CBOR terms: 0xBF opens the map, 0x61 'v' is a one-letter key with value 3, 0x63 "sid" a
  // three-letter key, and 0x58 0x20 announces 32 bytes. This puts the version at offset 3.
  EXPECT_EQ(Bytes(blob.begin(), blob.begin() + head.size()), head);
  // The signature covers "presence", the time as 8 big-endian bytes, and the map.
  Bytes message = {'p', 'r', 'e', 's', 'e', 'n', 'c', 'e'};
  // Shifts run from 56 down to 0, so 1,800,000,000 becomes 00 00 00 00 6B 49 D2 00.
  for (int i = 7; i >= 0; --i) message.push_back(static_cast<std::uint8_t>(kTs >> (8 * i)));
  // The last 64 bytes of a record are the bare signature, which follows the map and is not part of
  // it.
  message.insert(message.end(), blob.begin(), blob.end() - 64);
  EXPECT_EQ(ed25519_verify(blob.data() + blob.size() - 64, message.data(), message.size(), key.pub), 1);

  quon_presence_t p;
  ASSERT_TRUE(quon_presence_record_verify(core, uid_of(0x10), blob.data(), blob.size(), &p));
  EXPECT_EQ(p.num_hosts, 2);
  EXPECT_EQ(p.hosts[0].host_id[0], 0xA1);
  EXPECT_EQ(std::memcmp(p.uid, uid_of(0x10), 32), 0);

  std::uint8_t target[32];
  std::uint8_t expected[32];
  quon_presence_target(uid_of(0x10), target);
  // The storage key is the SHA-256 of the 32 uid bytes followed by "presence". It depends on the
  // identity alone, so it can be looked up without knowing any signer.
  Bytes input(32, 0x10);
  input.insert(input.end(), {'p', 'r', 'e', 's', 'e', 'n', 'c', 'e'});
  quon_sha256(input.data(), input.size(), expected);
  EXPECT_EQ(std::memcmp(target, expected, 32), 0);
}

TEST_F(DhtPresenceTest, RecordsThatFailACheckAreNotReported) {
  Key key(0x01);
  Key stranger(0x02);
  add_identity(0x10, key, false);
  const Bytes good = record(key, kTs);
  struct Case {
    const char* name;
    Bytes blob;
  };
  Bytes version4 = good;
  version4[3] = 0x04;
  Bytes tampered = good;
  // The map ends 64 bytes before the end of the blob, so this flips a bit in its sixth byte from
  // the end and leaves the signature alone.
  tampered[good.size() - 70] ^= 1;
  const std::vector<Case> cases = {
      {"version 4", version4},
      {"signer the identity does not have", record(stranger, kTs)},
      {"body changed after signing", tampered},
      {"signature alone", Bytes(good.end() - 64, good.end())},
  };
  quon_presence_t p;
  for (const Case& c : cases) {
    EXPECT_FALSE(quon_presence_record_verify(core, uid_of(0x10), c.blob.data(), c.blob.size(), &p)) << c.name;
  }
  // The unchanged record passes with the same identity, which ties the refusals above to what each
  // case altered.
  EXPECT_TRUE(quon_presence_record_verify(core, uid_of(0x10), good.data(), good.size(), &p));
  // A uid this core does not know has no signer to check against.
  EXPECT_FALSE(quon_presence_record_verify(core, uid_of(0x11), good.data(), good.size(), &p));
}

TEST_F(DhtPresenceTest, StoringNodesCheckWhatTheFormatAllows) {
  Key key(0x01);
  Key forger(0x02);
  add_identity(0x10, key, false);
  std::uint8_t known[32];
  std::uint8_t unknown[32];
  quon_presence_target(uid_of(0x10), known);
  quon_presence_target(uid_of(0x77), unknown);
  const std::int64_t now = static_cast<std::int64_t>(kTs);
  struct Case {
    const char* name;
    const std::uint8_t* target;
    std::uint64_t seq;
    Bytes blob;
    bool accepted;
  };
  // A sequence number must equal the record's own time, and that time may lie at most 900 seconds
  // ahead of `now`: `kTs + 900` passes and `kTs + 901` does not. A signer can only be checked for
  // an identity the core holds, so the forger's record is accepted under the unknown target. Its
  // record for the known one has a valid date and a matching number, which leaves the signer as
  // the reason for refusal.
  const std::vector<Case> cases = {
      {"known identity, its signer", known, kTs, record(key, kTs), true},
      {"known identity, another signer", known, kTs + 1, record(forger, kTs + 1), false},
      {"unknown identity: only the form is checked", unknown, kTs, record(forger, kTs), true},
      {"sequence number is not the record's time", unknown, kTs + 5, record(forger, kTs), false},
      {"dated past the slack", unknown, kTs + 901, record(forger, kTs + 901), false},
      {"dated within the slack", unknown, kTs + 900, record(forger, kTs + 900), true},
      {"not a record", unknown, kTs, Bytes(100, 0xBF), false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(quon_presence_item_acceptable(core, c.target, c.seq, c.blob.data(), c.blob.size(), now), c.accepted)
        << c.name;
  }
}

std::int64_t fixed_unix() { return static_cast<std::int64_t>(kTs); }

TEST_F(DhtPresenceTest, TheCoreDhtBindsAPortAndPublishesPublicHosts) {
  // The clock setting takes no core, so it is not tied to this one and is put back at the end of
  // the test.
  quon_dht_set_clocks(nullptr, fixed_unix);
  quon_dht_link(core);
  ASSERT_EQ(quon_dht_init(core, 0), 0);
  EXPECT_NE(quon_dht_port(core), 0);
  EXPECT_GE(quon_dht_socket(core), 0);
  EXPECT_EQ(quon_dht_get_state(core), QUON_DHT_BOOTSTRAPPING);
  // A core that already has a DHT refuses a second one.
  EXPECT_EQ(quon_dht_init(core, 0), -1);

  Key key(0x01);
  add_identity(0x10, key, true);
  add_host(0x10, 0xB1, false, "relay://hidden.example:1");
  // With only a non-public host to show there is nothing to publish: the call fails and no record
  // is stored.
  EXPECT_EQ(quon_dht_announce_presence(core, uid_of(0x10)), -1);
  EXPECT_EQ(quon_dht_mutable_count(core), 0);

  add_host(0x10, 0xB2, true, "relay://r.example:7000");
  add_host(0x10, 0xB3, true, nullptr);
  // Host 0xB3 has no transport of its own, so its entry gets this configured relay, while 0xB2
  // keeps the one from its transport.
  std::snprintf(core->relay_servers[0], sizeof core->relay_servers[0], "relay://conf.example:7001");
  core->relay_server_count = 1;
  ASSERT_EQ(quon_dht_announce_presence(core, uid_of(0x10)), 0);
  ASSERT_EQ(quon_dht_mutable_count(core), 1);

  Bytes blob;
  std::int64_t seq = 0;
  // The callback is a plain function pointer and cannot capture, so its results travel through the
  // context pointer.
  struct Found {
    Bytes* blob;
    std::int64_t* seq;
  } found{&blob, &seq};
  quon_dht_mutable_iterate(
      core,
      [](void* context, const std::uint8_t*, std::int64_t s, const std::uint8_t* b, std::size_t n, std::int64_t) {
        auto* f = static_cast<Found*>(context);
        f->blob->assign(b, b + n);
        *f->seq = s;
      },
      &found);
  EXPECT_EQ(seq, static_cast<std::int64_t>(kTs));
  quon_presence_t p;
  ASSERT_TRUE(quon_presence_record_verify(core, uid_of(0x10), blob.data(), blob.size(), &p));
  // Two of the three hosts appear; the non-public 0xB1 is left out.
  ASSERT_EQ(p.num_hosts, 2);
  // Hosts in list order: the newest host is listed first by the identity.
  std::vector<std::string> relays;
  for (int i = 0; i < p.num_hosts; ++i) {
    relays.push_back(std::string(p.hosts[i].relay_host) + ":" + std::to_string(p.hosts[i].relay_port));
  }
  // Sorting makes the comparison independent of the order of the hosts.
  std::sort(relays.begin(), relays.end());
  EXPECT_EQ(relays, (std::vector<std::string>{"conf.example:7001", "r.example:7000"}));

  // A lookup needs a ready DHT.
  EXPECT_EQ(quon_dht_get_presence(core, uid_of(0x10), nullptr, nullptr), -1);
  // DHT messages are bencoded dictionaries, which begin with 'd'.
  EXPECT_TRUE(quon_dht_is_dht_packet(reinterpret_cast<const std::uint8_t*>("d1:"), 3));
  EXPECT_FALSE(quon_dht_is_dht_packet(reinterpret_cast<const std::uint8_t*>("x"), 1));
  EXPECT_FALSE(quon_dht_is_dht_packet(nullptr, 0));
  quon_dht_free(core);
  EXPECT_EQ(core->dht, nullptr);
  quon_dht_set_clocks(nullptr, nullptr);
}

// ---- Several cores over real sockets ----------------------------------------------

// The DHT ignores loopback sources, so the cores talk over an address of
// their own in a network namespace made for the test.
constexpr char kNamespaceAddress[] = "10.77.0.1";

// Simulated seconds, moved on by the scenario's loop, so timers that span minutes run out without
// real waiting.
std::int64_t g_ns_seconds = 1000;
std::int64_t ns_clock() { return g_ns_seconds; }

// Filled by the lookup's callback, which cannot capture and is given no context; the scenario's
// loop ends once `found` is set.
struct Found {
  bool found = false;
  char relay[64] = {};
  std::uint16_t port = 0;
};
Found g_found;

// Reads every datagram that has arrived at any core, until none comes for
// a few milliseconds.
void pump(std::vector<quon_core_t*>& cores) {
  // Ends after two polls of 5 ms in a row with nothing to read; any arrival starts the count
  // again, since reading a datagram may cause an answer to another core. A failing poll counts as
  // quiet too, so the loop still ends.
  for (int quiet = 0; quiet < 2;) {
    std::vector<pollfd> fds;
    // Kept in the order of `cores`, so that index i below means the same core in both.
    for (quon_core_t* c : cores) fds.push_back(pollfd{quon_dht_socket(c), POLLIN, 0});
    int n = ::poll(fds.data(), fds.size(), 5);
    if (n <= 0) {
      ++quiet;
      continue;
    }
    quiet = 0;
    for (std::size_t i = 0; i < fds.size(); ++i) {
      if (fds[i].revents & POLLIN) quon_dht_read(cores[i]);
    }
  }
}

// Six cores: one the others bootstrap from, one that publishes its
// identity's presence, one that knows that identity as a contact and looks
// it up. The exit status says what went wrong.
int namespace_scenario(const std::string& dir) {
  if (!enter_namespace(kNamespaceAddress)) return 77;
  quon_dht_set_clocks(ns_clock, fixed_unix);
  std::vector<quon_core_t*> cores;
  for (int i = 0; i < 6; ++i) {
    auto* c = static_cast<quon_core_t*>(std::calloc(1, sizeof(quon_core_t)));
    quon_core_base_init(c);
    std::string d = dir + "/core" + std::to_string(i);
    if (::mkdir(d.c_str(), 0700) != 0 || quon_core_set_dir(c, d.c_str()) != 0) return 10;
    quon_dht_link(c);
    if (quon_dht_init(c, 0) != 0) return 11;
    cores.push_back(c);
  }
  for (int i = 1; i < 6; ++i) {
    // The port was chosen by the system when core 0 started, so all cores are set up before the
    // others are pointed at it.
    if (quon_dht_bootstrap(cores[i], kNamespaceAddress, quon_dht_port(cores[0])) != 0) return 12;
  }
  Key key(0x01);
  // Core 1 holds the private key and can sign; core 4 has only the public one. Nothing here
  // announces the presence, so it has to go out through the DHT's own work during the rounds
  // below.
  if (add_identity(cores[1], 0x10, key, true) != 0 ||
      add_host(cores[1], 0x10, 0xB2, true, "relay://r.example:7000") != 0 ||
      add_identity(cores[4], 0x10, key, false) != 0) {
    return 13;
  }
  std::uint8_t uid[32];
  std::memset(uid, 0x10, 32);
  int status = 20;
  // Each round delivers what has arrived, moves the clock one second and lets every core act on
  // it; what they send is read by the next round. The limit of 900 rounds is 15 simulated minutes.
  for (int round = 0; round < 900 && !g_found.found; ++round) {
    pump(cores);
    ++g_ns_seconds;
    for (quon_core_t* c : cores) quon_dht_periodic(c);
    // Looks up at rounds 29, 59, 89 and so on. An early attempt may come before the record has
    // been published, so it is repeated until one succeeds; before the ready state a lookup would
    // only return -1.
    if (round % 30 == 29 && quon_dht_get_state(cores[4]) == QUON_DHT_READY) {
      quon_dht_get_presence(
          cores[4], uid,
          [](quon_core_t*, const std::uint8_t*, const quon_presence_t* p, void*) {
            // A result with another number of hosts leaves this false, and the search goes on.
            g_found.found = p->num_hosts == 1;
            std::snprintf(g_found.relay, sizeof g_found.relay, "%s", p->hosts[0].relay_host);
            g_found.port = p->hosts[0].relay_port;
          },
          nullptr);
    }
  }
  if (g_found.found) status = std::strcmp(g_found.relay, "r.example") == 0 && g_found.port == 7000 ? 0 : 21;
  for (quon_core_t* c : cores) {
    quon_dht_free(c);
    quon_core_base_free(c);
    std::free(c);
  }
  return status;
}

TEST_F(DhtPresenceTest, CoresInANetworkNamespaceFindAPublishedPresence) {
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // The namespace and the replaced clocks belong to the child alone. `_exit` ends it without
  // running exit handlers or the fixture's clean-up, which are the parent's to do.
  if (child == 0) ::_exit(namespace_scenario(dir_));
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  // False when a signal ended the child, so a crash in the scenario fails here and is not read as
  // an exit code.
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "no network namespace can be made here (needs root)";
  EXPECT_EQ(WEXITSTATUS(status), 0) << "1x: set-up failed; 20: no presence found; 21: wrong hosts";
}

}  // namespace
}  // namespace quon::testing

// LAN discovery: the signed announcement's bytes, what a reader refuses,
// the nearby table's rules on the seconds counter, whom an announcement
// makes the core dial, and, between hosts on a bridge in network
// namespaces, the announcements, the table and the connection for real.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <memory>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "common/cbor.h"
#include "core/links/connection.h"
#include "core/core.h"
#include "core/base/crypto.h"
#include "core/state/identity.h"
#include "core/base/clock.h"
#include "core/discovery/lan.h"
#include "core/loop.h"
#include "core/peers/pool.h"
#include "core/links/network.h"
#include "core/tests/conn_fixture.h"
#include "core/tests/connection_double.h"
#include "core/tests/core_process.h"
#include "core/tests/netns.h"
#include "core/base/timer.h"

namespace quon::testing {
namespace {

namespace cb = common::cbor;
using Bytes = std::vector<std::uint8_t>;

constexpr std::uint64_t kNow = 1'800'000'000;  // 0x6B49D200
std::uint64_t g_now = kNow;
std::uint64_t test_clock() { return g_now * 1000; }

std::map<quon_core_t*, std::vector<std::string>> g_signals;
void record_signal(quon_core_t* core, const char* name) { g_signals[core].push_back(name); }

Bytes id_bytes(const std::uint8_t* p) { return Bytes(p, p + 32); }

Bytes signer_id_of(const Person& p) {
  std::uint8_t sid[32];
  quon_identity_compute_signer_id(p.pub, sid);
  return id_bytes(sid);
}

struct Field {
  std::string key;
  cb::Value value;
};
using Fields = std::vector<Field>;

// What a host of `p` announces, in the order it goes out.
Fields fields_of(const Person& p, std::uint8_t host_tag, const std::string& transport, std::uint64_t ts = kNow,
                 const char* name = "Alice") {
  cb::Array transports;
  if (!transport.empty()) transports.push_back(transport);
  return {{"name", name},
          {"uid", id_bytes(p.uid)},
          {"signerId", signer_id_of(p)},
          {"quid", signer_id_of(p)},
          {"qhid", Bytes(32, host_tag)},
          {"pubkey", id_bytes(p.pub)},
          {"transports", transports},
          {"ts", static_cast<long long>(ts)}};
}

Fields without(Fields f, const std::string& key) {
  std::erase_if(f, [&](const Field& x) { return x.key == key; });
  return f;
}

Fields with(Fields f, const std::string& key, cb::Value value) {
  for (Field& x : f) {
    if (x.key == key) {
      x.value = std::move(value);
      return f;
    }
  }
  f.push_back({key, std::move(value)});
  return f;
}

Bytes signature(const Bytes& map, const Person& signer) {
  Bytes message = {'n', 'e', 'a', 'r', 'b', 'y'};
  message.insert(message.end(), map.begin(), map.end());
  Bytes sig(64);
  ed25519_sign(sig.data(), message.data(), message.size(), signer.priv);
  return sig;
}

// Whether `frame` is an item of the signals stream that starts with `name`
// ("ok" when the stream opens, "nearby" when an entry is new).
bool signal_item(const cb::Value& frame, const char* name) {
  const cb::Value* item = frame.find("data");
  return item != nullptr && item->is_array() && !item->as_array().empty() && item->as_array()[0] == cb::Value(name);
}

// "Q." || the map || the signature by `signer` (none when null).
Bytes datagram(const Fields& fields, const Person* signer) {
  Bytes map = {0xBF};
  for (const Field& f : fields) {
    cb::append_text(map, f.key);
    cb::append(map, f.value);
  }
  map.push_back(0xFF);
  Bytes out = {'Q', '.'};
  out.insert(out.end(), map.begin(), map.end());
  if (signer != nullptr) {
    Bytes sig = signature(map, *signer);
    out.insert(out.end(), sig.begin(), sig.end());
  }
  return out;
}

class LanTest : public ConnTest {
 protected:
  void SetUp() override {
    ConnTest::SetUp();
    g_now = kNow;
    quon_clock_set(test_clock);
    g_signals.clear();
    for (quon_core_t* core : {a, b}) prepare(core);
    stranger = make_person(0xD4);
  }
  void TearDown() override {
    quon_clock_set(nullptr);
    ConnTest::TearDown();
  }

  // A core that announces only where a test lets it: a broadcast from this
  // machine's own network would leave the machine.
  void prepare(quon_core_t* core) {
    quon_connections_init(core);
    quon_nearby_init(core);
    core->advertise = 0;
    core->links.signals_emit_admin_only = record_signal;
  }

  // Dials are recorded instead of made.
  void record_dials(quon_core_t* core) {
    core->net.context = &dials;
    core->net.open_connection = [](quon_core_t* c, quon_connection_t* k, const std::uint8_t ip[4], std::uint16_t port,
                                   int) {
      char text[96];
      std::snprintf(text, sizeof text, "%02x>%02x@%02x %u.%u.%u.%u:%u", k->luid[0], k->ruid[0], k->rhid[0], ip[0],
                    ip[1], ip[2], ip[3], port);
      static_cast<std::vector<std::string>*>(c->net.context)->push_back(text);
      return 0;
    };
  }

  void feed(quon_core_t* core, const Bytes& d, std::array<std::uint8_t, 4> from = {10, 0, 0, 9}) {
    quon_nearby_feed(core, from.data(), 50000, d.data(), d.size());
  }

  int entries(quon_core_t* core) {
    int n = 0;
    for (const quon_nearby_entry_t& e : core->nearby) n += e.in_use;
    return n;
  }

  // Another device of Alice's: her uid, a key of its own, known to both.
  Person second_device(quon_core_t* holder) {
    Person p = make_person(0xA7);
    std::memcpy(p.uid, alice.uid, 32);
    quon_identity_signer_t s{};
    std::memcpy(s.pubkey, p.pub, 32);
    EXPECT_EQ(quon_identity_add_signer(holder, alice.uid, &s), 0);
    return p;
  }

  Person stranger{};
  std::vector<std::string> dials;
};

// ---- the datagram ----------------------------------------------------------------------

void put_text(Bytes& out, const std::string& s) { cb::append_text(out, s); }
void put_id(Bytes& out, const Bytes& id) { cb::append_bytes(out, id); }

TEST_F(LanTest, AnAnnouncementIsTheMapInItsOrderSignedAfterIt) {
  quon_nearby_announcement_t a{};
  std::snprintf(a.name, sizeof a.name, "Alice");
  std::memcpy(a.uid, alice.uid, 32);
  std::memset(a.host_id, 0x0A, 32);
  std::snprintf(a.transport, sizeof a.transport, "quon://10.0.0.2:37009");
  a.ts = kNow;
  for (bool claim : {false, true}) {
    a.claim = claim ? 1 : 0;
    Bytes out(kQuonNearbyDatagramMax);
    out.resize(quon_nearby_announcement_make(&a, alice.priv, out.data(), out.size()));

    Bytes map = {0xBF};
    put_text(map, "name"), put_text(map, "Alice");
    put_text(map, "uid"), put_id(map, id_bytes(alice.uid));
    put_text(map, "signerId"), put_id(map, signer_id_of(alice));
    put_text(map, "quid"), put_id(map, signer_id_of(alice));
    put_text(map, "qhid"), put_id(map, Bytes(32, 0x0A));
    put_text(map, "pubkey"), put_id(map, id_bytes(alice.pub));
    put_text(map, "transports"), map.push_back(0x9F), put_text(map, "quon://10.0.0.2:37009"), map.push_back(0xFF);
    if (claim) put_text(map, "claim"), map.push_back(0xF5);
    put_text(map, "ts");
    map.insert(map.end(), {0x1A, 0x6B, 0x49, 0xD2, 0x00, 0xFF});
    Bytes expected = {'Q', '.'};
    expected.insert(expected.end(), map.begin(), map.end());
    Bytes sig = signature(map, alice);
    expected.insert(expected.end(), sig.begin(), sig.end());
    EXPECT_EQ(to_hex(out), to_hex(expected)) << "claim " << claim;
    EXPECT_LE(map.size(), kQuonNearbyMapMax);

    quon_nearby_announcement_t back;
    char why[192];
    ASSERT_EQ(quon_nearby_announcement_read(out.data(), out.size(), kNow, &back, why, sizeof why), QUON_NEARBY_ACCEPTED)
        << why;
    EXPECT_STREQ(back.name, "Alice");
    EXPECT_STREQ(back.transport, "quon://10.0.0.2:37009");
    EXPECT_EQ(back.claim, a.claim);
    EXPECT_EQ(back.ts, kNow);
    EXPECT_EQ(id_bytes(back.signer_id), signer_id_of(alice));
  }
  // The widest announcement still fits its map.
  std::memset(a.name, 'n', sizeof a.name - 1);
  std::snprintf(a.transport, sizeof a.transport, "quon://255.255.255.255:65535");
  a.ts = ~0ull >> 1;
  std::uint8_t out[kQuonNearbyDatagramMax];
  EXPECT_GT(quon_nearby_announcement_make(&a, alice.priv, out, sizeof out), 0u);
}

TEST_F(LanTest, ForgedAndMalformedDatagramsAreRefusedWithTheirTexts) {
  const Fields good = fields_of(stranger, 0x0D, "quon://10.0.0.7:37009");
  Bytes tampered = datagram(good, &stranger);
  tampered[10] ^= 0x01;  // inside the name, after signing
  Fields bob_by_stranger = fields_of(stranger, 0x0D, "quon://10.0.0.7:37009");
  bob_by_stranger = with(bob_by_stranger, "uid", id_bytes(bob.uid));
  struct Case {
    const char* name;
    Bytes datagram;
    std::string text;  // empty: ignored without a word
  };
  const std::vector<Case> cases = {
      {"shorter than three bytes", {'Q', '.'}, ""},
      {"second byte not the full stop", [&] { Bytes d = datagram(good, &stranger); d[1] = ','; return d; }(), ""},
      {"no signer id", datagram(without(without(good, "signerId"), "quid"), &stranger),
       "Malformed nearby message (no signerId or quid)"},
      {"not a map", {'Q', '.', 0x80, 0x01}, "Malformed nearby message (no signerId or quid)"},
      {"no host id", datagram(without(good, "qhid"), &stranger), "Malformed nearby message (no qhid)"},
      {"short public key", datagram(with(good, "pubkey", Bytes(31, 1)), &stranger),
       "Malformed nearby message (no pubkey)"},
      {"name of 48 bytes", datagram(with(good, "name", std::string(48, 'n')), &stranger),
       "Malformed nearby message (no name)"},
      {"no transport", datagram(with(good, "transports", cb::Array{}), &stranger),
       "No transport in nearby discovery message"},
      {"no time", datagram(without(good, "ts"), &stranger), "Malformed nearby message (no ts)"},
      {"unsigned", datagram(good, nullptr), "Malformed nearby message (no signature)"},
      {"signer id of another key", datagram(with(good, "signerId", signer_id_of(bob)), &stranger),
       "nearby: signer id does not match the public key — ignoring"},
      {"stale", datagram(with(good, "ts", static_cast<long long>(kNow - 301)), &stranger),
       "nearby: announcement dated -301 s from this host's clock — ignoring"},
      {"from the future", datagram(with(good, "ts", static_cast<long long>(kNow + 301)), &stranger),
       "nearby: announcement dated 301 s from this host's clock — ignoring"},
      {"signed by another key", datagram(good, &bob), "nearby: bad signature — ignoring"},
      {"changed after signing", tampered, "nearby: bad signature — ignoring"},
      {"unusable address", datagram(with(good, "transports", cb::Array{"quon://10.0.0.300:1"}), &stranger),
       "nearby: 'Alice' advertises unusable transport 'quon://10.0.0.300:1' — ignoring"},
      {"port 0", datagram(with(good, "transports", cb::Array{"quon://10.0.0.7:0"}), &stranger),
       "nearby: 'Alice' advertises transport 'quon://10.0.0.7:0' with unparseable port — ignoring"},
      {"a known identity by a key not its own", datagram(bob_by_stranger, &stranger),
       "nearby: 'Alice' is not signed by a signer of its identity — ignoring"},
  };
  for (const Case& c : cases) {
    clear_log();
    feed(a, c.datagram);
    if (c.text.empty()) {
      EXPECT_EQ(captured_log(), "") << c.name;
    } else {
      EXPECT_NE(captured_log().find(c.text + "\n"), std::string::npos) << c.name << ": " << captured_log();
    }
    EXPECT_EQ(entries(a), 0) << c.name;
  }
  EXPECT_TRUE(g_signals[a].empty());
  // The signer id may come as quid alone, and the uid may be left out.
  feed(a, datagram(without(without(good, "signerId"), "uid"), &stranger));
  ASSERT_EQ(entries(a), 1);
  EXPECT_EQ(id_bytes(a->nearby[63].uid), signer_id_of(stranger));
}

// ---- the table ---------------------------------------------------------------------------

TEST_F(LanTest, TheTableChangesOnlyWhenAHostOrWhatItSaysChanges) {
  a->seconds = 100;
  feed(a, datagram(with(fields_of(stranger, 0x0D, "quon://10.0.0.7:37009"), "meta", cb::Map{{"product", "ostrel"}}),
                   &stranger));
  ASSERT_EQ(entries(a), 1);
  const quon_nearby_entry_t& e = a->nearby[63];  // the last free entry seen is the one used
  EXPECT_EQ(e.kind, QUON_NEARBY_LOCAL);
  EXPECT_EQ(std::vector<int>(e.ipv4, e.ipv4 + 4), (std::vector<int>{10, 0, 0, 7}));  // not the sender's
  EXPECT_EQ(e.port, 37009);
  EXPECT_STREQ(e.class_text, "ostrel");
  EXPECT_EQ(g_signals[a], std::vector<std::string>{"nearby"});

  struct Step {
    const char* name;
    Fields fields;
    bool emits;
  };
  const std::vector<Step> steps = {
      {"renewed five seconds later", fields_of(stranger, 0x0D, "quon://10.0.0.7:37009", kNow + 5), false},
      {"renamed", fields_of(stranger, 0x0D, "quon://10.0.0.7:37009", kNow + 10, "Dora"), true},
      {"claims", with(fields_of(stranger, 0x0D, "quon://10.0.0.7:37009", kNow + 15, "Dora"), "claim", true), true},
      {"moved", with(fields_of(stranger, 0x0D, "quon://10.0.0.8:37010", kNow + 20, "Dora"), "claim", true), true},
      {"an older announcement again", fields_of(stranger, 0x0D, "quon://10.0.0.9:1", kNow + 19, "Eve"), false},
  };
  for (const Step& s : steps) {
    a->seconds += 5;
    g_signals[a].clear();
    feed(a, datagram(s.fields, &stranger));
    EXPECT_EQ(g_signals[a].size(), s.emits ? 1u : 0u) << s.name;
    EXPECT_EQ(entries(a), 1) << s.name;
  }
  EXPECT_STREQ(e.name, "Dora");
  EXPECT_EQ(e.claim, 1);
  EXPECT_EQ(std::vector<int>(e.ipv4, e.ipv4 + 4), (std::vector<int>{10, 0, 0, 8}));
  EXPECT_EQ(e.port, 37010);
  EXPECT_NE(captured_log().find("nearby: 'Eve' repeats an older announcement — ignoring"), std::string::npos);

  // Another key cannot take the host's entry over; nothing proves either
  // key, so it is kept beside it as a candidate of its own.
  Person thief = make_person(0xE5);
  Fields stolen = fields_of(thief, 0x0D, "quon://10.0.0.66:1", kNow + 30);
  stolen = with(stolen, "uid", id_bytes(stranger.uid));
  feed(a, datagram(stolen, &thief));
  EXPECT_EQ(e.port, 37010);
  EXPECT_EQ(entries(a), 2);

  // A transport of another scheme leaves the sender's address and no port.
  feed(a, datagram(fields_of(stranger, 0x0E, "relay://10.0.0.1:4000"), &stranger), {10, 0, 0, 9});
  const quon_nearby_entry_t* other = quon_nearby_find_by_ruid_rhid(a, stranger.uid, Bytes(32, 0x0E).data());
  ASSERT_NE(other, nullptr);
  EXPECT_EQ(std::vector<int>(other->ipv4, other->ipv4 + 4), (std::vector<int>{10, 0, 0, 9}));
  EXPECT_EQ(other->port, 0);
  EXPECT_EQ(quon_nearby_find_by_ruid(a, stranger.uid), other) << "the first in table order";
  EXPECT_TRUE(quon_is_rhid_any(Bytes(32, 0).data()));
  EXPECT_FALSE(quon_is_rhid_any(e.host_id));
}

// A squatter announces a host first under a key of its own. The real
// owner is still heard: beside the squatter while nothing proves either
// key, and in the squatter's place once the owner's key is one the
// identity's record lists; a squatter then cannot take it back.
TEST_F(LanTest, TheFirstKeyHeardForAHostDoesNotLockItsOwnerOut) {
  Person squatter = make_person(0xE6);
  auto announce = [&](const Person& by, const Person& as, const char* transport, std::uint64_t ts,
                      std::uint8_t host = 0x0D) {
    feed(a, datagram(with(fields_of(by, host, transport, ts), "uid", id_bytes(as.uid)), &by));
  };
  auto heard_at = [&](std::uint16_t port) {
    for (const quon_nearby_entry_t& e : a->nearby) {
      if (e.in_use && std::memcmp(e.uid, stranger.uid, 32) == 0 && e.port == port) return true;
    }
    return false;
  };
  a->seconds = 100;
  announce(squatter, stranger, "quon://10.0.0.66:1", kNow);
  announce(stranger, stranger, "quon://10.0.0.7:37009", kNow);
  EXPECT_TRUE(heard_at(1));
  EXPECT_TRUE(heard_at(37009));
  // The squatter alone on another host of the identity.
  announce(squatter, stranger, "quon://10.0.0.66:3", kNow, 0x0E);
  const int before = entries(a);

  // Once the identity is known with its owner's key, the squatter is
  // heard no more (its candidate runs out as any unrenewed entry does) and
  // the owner's entry is renewed.
  add_remote(a, stranger);
  a->seconds += 5;
  announce(squatter, stranger, "quon://10.0.0.66:2", kNow + 5);
  EXPECT_NE(captured_log().find("is not signed by a signer of its identity — ignoring"), std::string::npos);
  EXPECT_FALSE(heard_at(2));
  announce(stranger, stranger, "quon://10.0.0.7:37010", kNow + 5);
  EXPECT_TRUE(heard_at(37010));
  // The owner's key takes the squatter's entry of the other host over.
  announce(stranger, stranger, "quon://10.0.0.7:37011", kNow + 5, 0x0E);
  EXPECT_FALSE(heard_at(3));
  EXPECT_TRUE(heard_at(37011));
  EXPECT_EQ(entries(a), before);
}

// Keys nothing proves cost nothing to make: one host holds at most a few
// entries under them, each further key taking the place of the one heard
// longest ago, so the owner heard after a squatter's keys is in the table
// and the table keeps room for other hosts.
TEST_F(LanTest, OneHostHoldsOnlyAFewKeysNothingProves) {
  auto announce = [&](const Person& by, std::uint16_t port, std::uint8_t host = 0x0D) {
    const std::string transport = "quon://10.0.0.66:" + std::to_string(port);
    feed(a, datagram(with(fields_of(by, host, transport, kNow), "uid", id_bytes(stranger.uid)), &by));
  };
  auto heard_at = [&](std::uint16_t port) {
    for (const quon_nearby_entry_t& e : a->nearby) {
      if (e.in_use && std::memcmp(e.uid, stranger.uid, 32) == 0 && e.port == port) return true;
    }
    return false;
  };
  const int before = entries(a);
  std::vector<Person> keys;
  for (std::uint8_t i = 0; i < 10; ++i) keys.push_back(make_person(static_cast<std::uint8_t>(0x60 + i)));
  a->seconds = 100;
  for (std::uint16_t i = 0; i < 10; ++i) {
    ++a->seconds;
    announce(keys[i], static_cast<std::uint16_t>(1000 + i));
  }
  EXPECT_EQ(entries(a), before + kQuonNearbyHostCandidates);
  for (std::uint16_t i = 0; i < 10; ++i) EXPECT_EQ(heard_at(static_cast<std::uint16_t>(1000 + i)), i >= 6) << i;
  EXPECT_NE(captured_log().find("nearby: 'Alice' announces a host under too many keys — dropping the one heard "
                                "longest ago"),
            std::string::npos);

  ++a->seconds;
  announce(stranger, 37009);
  EXPECT_TRUE(heard_at(37009));
  EXPECT_FALSE(heard_at(1006));
  EXPECT_EQ(entries(a), before + kQuonNearbyHostCandidates);
  // Another host of the identity has room of its own.
  announce(keys[0], 2000, 0x0E);
  EXPECT_TRUE(heard_at(2000));
  EXPECT_EQ(entries(a), before + kQuonNearbyHostCandidates + 1);
}

TEST_F(LanTest, AnEntryNotRenewedFor31SecondsIsClearedByTheNextScan) {
  const Person first = make_person(0x31);
  const Person second = make_person(0x32);
  a->seconds = 10;
  feed(a, datagram(fields_of(first, 0x01, "quon://10.0.0.1:1"), &first));
  a->seconds = 40;
  g_signals[a].clear();
  feed(a, datagram(fields_of(second, 0x02, "quon://10.0.0.2:1"), &second));
  EXPECT_EQ(entries(a), 2) << "30 seconds are not enough";
  // A scan stops at the entry it renews: only one that matches nothing
  // reaches every entry.
  a->seconds = 41;
  g_signals[a].clear();
  feed(a, datagram(fields_of(second, 0x02, "quon://10.0.0.2:1", kNow + 1), &second));
  EXPECT_EQ(entries(a), 2);
  EXPECT_TRUE(g_signals[a].empty());
  feed(a, datagram(fields_of(second, 0x03, "quon://10.0.0.3:1"), &second));
  EXPECT_EQ(entries(a), 2);
  EXPECT_EQ(quon_nearby_find_by_ruid(a, first.uid), nullptr);
  EXPECT_EQ(g_signals[a], std::vector<std::string>{"nearby"});

  // Entries put there for a contact request do not age.
  quon_nearby_entry_t request{};
  request.kind = QUON_NEARBY_CONTACT_REQUEST;
  request.last_seen = kQuonNearbyForever;
  quon_nearby_add(a, &request);
  a->seconds = 1000;
  feed(a, datagram(fields_of(first, 0x01, "quon://10.0.0.1:1", kNow + 2), &first));
  EXPECT_EQ(entries(a), 2);
  EXPECT_NE(quon_nearby_find_by_ruid(a, first.uid), nullptr);
}

TEST_F(LanTest, A65thHostIsNotRecordedWhile64EntriesAreInUse) {
  for (int i = 0; i < kQuonNearbyEntries; ++i) {
    feed(a, datagram(fields_of(stranger, static_cast<std::uint8_t>(i + 1), "quon://10.0.0.7:1"), &stranger));
  }
  ASSERT_EQ(entries(a), kQuonNearbyEntries);
  g_signals[a].clear();
  feed(a, datagram(fields_of(stranger, 0xF0, "quon://10.0.0.7:1"), &stranger));
  EXPECT_EQ(entries(a), kQuonNearbyEntries);
  EXPECT_EQ(quon_nearby_find_by_ruid_rhid(a, stranger.uid, Bytes(32, 0xF0).data()), nullptr);
  EXPECT_TRUE(g_signals[a].empty());
}

// ---- dialling --------------------------------------------------------------------------------

TEST_F(LanTest, ContactsAndOwnDevicesAreDialledOncePerPairAndNotTooOften) {
  record_dials(a);
  // Bob is Alice's contact: dialled at the address his host names.
  feed(a, datagram(fields_of(bob, 0x0B, "quon://10.0.0.2:37009"), &bob));
  ASSERT_EQ(dials, std::vector<std::string>{"f4>e7@0b 10.0.0.2:37009"});
  quon_connection_t* c = quon_core_lookup_ctx_by_luid_ruid_rhid(a, alice.uid, bob.uid, Bytes(32, 0x0B).data());
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(id_bytes(c->remote_signer_id), signer_id_of(bob));

  // While that dial is being made, no other host of Bob's is dialled.
  feed(a, datagram(fields_of(bob, 0x0B, "quon://10.0.0.2:37009", kNow + 5), &bob));
  feed(a, datagram(fields_of(bob, 0x0C, "quon://10.0.0.3:37009"), &bob));
  EXPECT_EQ(dials.size(), 1u);
  // Failed: the same host again only after ten seconds.
  quon_close_connection(a, c);
  a->seconds += kQuonNearbyDialInterval - 1;
  feed(a, datagram(fields_of(bob, 0x0B, "quon://10.0.0.2:37009", kNow + 10), &bob));
  EXPECT_EQ(dials.size(), 1u);
  a->seconds += 1;
  feed(a, datagram(fields_of(bob, 0x0B, "quon://10.0.0.2:37009", kNow + 15), &bob));
  EXPECT_EQ(dials.size(), 2u);
  quon_connections_close_all(a);

  struct Case {
    const char* name;
    Bytes datagram;
    std::vector<std::string> dials;
  };
  const Person other = second_device(a);
  const std::vector<Case> cases = {
      {"another device of one's own identity", datagram(fields_of(other, 0x0E, "quon://10.0.0.5:37009"), &other),
       {"f4>f4@0e 10.0.0.5:37009"}},
      {"no port to reach it at", datagram(fields_of(bob, 0x0F, "relay://10.0.0.6:4000", kNow + 20), &bob), {}},
      {"a stranger", datagram(fields_of(stranger, 0x0D, "quon://10.0.0.7:37009"), &stranger), {}},
      {"this host itself", datagram(fields_of(alice, 0x0A, "quon://10.0.0.1:37009"), &alice), {}},
  };
  for (const Case& k : cases) {
    dials.clear();
    feed(a, k.datagram);
    EXPECT_EQ(dials, k.dials) << k.name;
  }
}

TEST_F(LanTest, TheTimerAnnouncesEveryLocalIdentityOnlyWhenTheCoreHasAtMostTen) {
  // Nothing is broadcast here: the announcements are counted instead.
  int announced = 0;
  a->net.context = &announced;
  a->net.nearby_announce = [](quon_core_t* c, const std::uint8_t*) { ++*static_cast<int*>(c->net.context); };
  auto five_seconds = [&] {
    announced = 0;
    for (int i = 0; i < kQuonNearbyInterval; ++i) quon_time_report_periodic(a);
    return announced;
  };
  EXPECT_EQ(five_seconds(), 0) << "the advertise flag is off";
  a->advertise = 1;
  EXPECT_EQ(five_seconds(), 1);
  for (int i = 0; i < 9; ++i) add_local(a, make_person(static_cast<std::uint8_t>(0x40 + i)));
  EXPECT_EQ(five_seconds(), 10);
  add_local(a, make_person(0x50));
  EXPECT_EQ(five_seconds(), 0) << "eleven local identities";
}

// ---- hosts on a bridge -------------------------------------------------------------------------

using Clock = std::chrono::steady_clock;

struct Received {
  Bytes bytes;
  std::array<std::uint8_t, 4> from{};
};

// The next datagram on `fd`, waiting up to `limit`; empty at the deadline.
Received receive(int fd, std::chrono::milliseconds limit) {
  Received r;
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, static_cast<int>(limit.count())) != 1) return r;
  std::uint8_t buffer[kQuonNearbyReadMax];
  sockaddr_in from{};
  socklen_t n = sizeof from;
  ssize_t got = ::recvfrom(fd, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from), &n);
  if (got <= 0) return r;
  r.bytes.assign(buffer, buffer + got);
  std::memcpy(r.from.data(), &from.sin_addr.s_addr, 4);
  return r;
}

int tcp_listener(std::uint16_t* port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  socklen_t n = sizeof addr;
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 8) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &n) != 0) {
    return -1;
  }
  *port = ntohs(addr.sin_port);
  return fd;
}

class LanBridgeTest : public LanTest {
 protected:
  void SetUp() override {
    LanTest::SetUp();
    if (!hosts.error().empty()) GTEST_SKIP() << "LAN hosts cannot be made here: " << hosts.error();
    BridgedHosts::Inside inside(hosts, 0);
    discovery = setup_quon_local_discovery();
    ASSERT_GE(discovery, 0) << captured_log();
  }
  void TearDown() override {
    if (discovery >= 0) ::close(discovery);
    for (quon_core_t* core : {a, b}) quon_connections_close_all(core);
    LanTest::TearDown();
  }

  // Runs the cores' connections, with `server` accepting on `listener`,
  // until `done` holds; false at the deadline.
  bool run_until(std::vector<quon_core_t*> cores, quon_core_t* server, int listener,
                 const std::function<bool()>& done) {
    const auto deadline = Clock::now() + kWait;
    std::vector<quon_pollset_t> sets(cores.size());
    while (!done()) {
      if (Clock::now() > deadline) return false;
      std::vector<pollfd> all;
      for (std::size_t i = 0; i < cores.size(); ++i) {
        sets[i].count = 0;
        quon_connections_poll_add(cores[i], &sets[i]);
        all.insert(all.end(), sets[i].fds, sets[i].fds + sets[i].count);
      }
      all.push_back(pollfd{listener, POLLIN, 0});
      ::poll(all.data(), all.size(), 20);
      std::size_t at = 0;
      for (std::size_t i = 0; i < cores.size(); ++i) {
        for (int k = 0; k < sets[i].count; ++k) sets[i].fds[k].revents = all[at++].revents;
        quon_connections_poll_handle(cores[i], &sets[i]);
      }
      if (all.back().revents & POLLIN) {
        int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd >= 0) server->net.accept_connection(server, fd);
      }
      quon_event_t e;
      while (quon_get_next_event(&e)) quon_message_processor_task(e.connection->core, &e);
    }
    return true;
  }

  static bool connected(quon_core_t* core, const std::uint8_t* ruid, const std::uint8_t* rhid) {
    return quon_core_lookup_connected_ctx_by_luid_ruid_rhid(core, ruid, ruid, rhid) != nullptr;
  }

  BridgedHosts hosts{2};
  int discovery = -1;  // host 0's
};

// Host 0 runs core a (Alice's first device), listening; host 1 core b,
// made Alice's second device, announcing.
TEST_F(LanBridgeTest, AnotherDeviceAnnouncesEveryFiveSecondsIsConnectedAndExpires) {
  quon_identity_remove(b, bob.uid);
  const Person device = second_device(a);
  add_local(b, device);
  quon_identity_signer_t first{};
  std::memcpy(first.pubkey, alice.pub, 32);
  ASSERT_EQ(quon_identity_add_signer(b, alice.uid, &first), 0);
  b->advertise = 1;
  int listener = -1;
  {
    BridgedHosts::Inside inside(hosts, 1);
    listener = tcp_listener(&b->host_port);
  }
  ASSERT_GE(listener, 0);

  // Ten seconds of b's clock: an announcement at 5 and at 10, each dated then.
  for (int second = 1; second <= 10; ++second) {
    g_now = kNow + static_cast<std::uint64_t>(second);
    BridgedHosts::Inside inside(hosts, 1);
    quon_time_report_periodic(b);
  }
  std::vector<Received> heard;
  while (heard.size() < 2) {
    Received r = receive(discovery, kWait);
    if (r.bytes.empty()) break;
    heard.push_back(r);
  }
  ASSERT_EQ(heard.size(), 2u);
  EXPECT_TRUE(receive(discovery, std::chrono::milliseconds(200)).bytes.empty()) << "a third announcement";
  std::vector<std::uint64_t> dated;
  for (const Received& r : heard) {
    quon_nearby_announcement_t got;
    char why[192];
    ASSERT_EQ(quon_nearby_announcement_read(r.bytes.data(), r.bytes.size(), g_now, &got, why, sizeof why),
              QUON_NEARBY_ACCEPTED)
        << why;
    EXPECT_STREQ(got.transport, ("quon://10.78.0.2:" + std::to_string(b->host_port)).c_str());
    EXPECT_EQ(r.from, hosts.address(1));
    dated.push_back(got.ts);
  }
  EXPECT_EQ(dated, (std::vector<std::uint64_t>{kNow + 5, kNow + 10}));

  // The first makes an entry and a dial; the second changes nothing.
  {
    BridgedHosts::Inside inside(hosts, 0);
    for (const Received& r : heard) feed(a, r.bytes, r.from);
  }
  EXPECT_EQ(g_signals[a], std::vector<std::string>{"nearby"});
  ASSERT_EQ(entries(a), 1);
  EXPECT_TRUE(run_until({a, b}, b, listener, [&] {
    return connected(a, alice.uid, b->host_id) && connected(b, alice.uid, a->host_id);
  })) << captured_log();
  ::close(listener);

  // Silent for 31 seconds: the next new host heard clears the entry.
  const Person other = make_person(0x61);
  for (int second = 1; second <= 31; ++second) {
    quon_time_report_periodic(a);
    if (second == 30 || second == 31) {
      g_signals[a].clear();
      const auto host = static_cast<std::uint8_t>(0x60 + second);
      feed(a, datagram(fields_of(other, host, "quon://10.78.0.9:1", g_now), &other), hosts.address(1));
      EXPECT_EQ(quon_nearby_find_by_ruid(a, alice.uid) == nullptr, second == 31) << second;
      EXPECT_EQ(g_signals[a], std::vector<std::string>{"nearby"}) << second;
    }
  }
}

TEST_F(LanBridgeTest, DatagramsFromAnotherHostAreReadRefusedOrRecorded) {
  int sender = -1;
  {
    BridgedHosts::Inside inside(hosts, 1);
    sender = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    int on = 1;
    ::setsockopt(sender, SOL_SOCKET, SO_BROADCAST, &on, sizeof on);
  }
  ASSERT_GE(sender, 0);
  // Alice's uid and public key, signed by someone else; Alice's uid under a
  // key of someone else's; no host id; and a stranger as it should be.
  Fields as_alice = fields_of(alice, 0x0E, "quon://10.78.0.2:37009");
  Fields under_another_key = with(fields_of(stranger, 0x0E, "quon://10.78.0.2:37009"), "uid", id_bytes(alice.uid));
  struct Case {
    Bytes datagram;
    const char* text;
  };
  const std::vector<Case> cases = {
      {datagram(as_alice, &stranger), "nearby: bad signature — ignoring"},
      {datagram(under_another_key, &stranger), "nearby: 'Alice' is not signed by a signer of its identity — ignoring"},
      {datagram(without(as_alice, "qhid"), &alice), "Malformed nearby message (no qhid)"},
      {datagram(fields_of(stranger, 0x0D, "other://x"), &stranger), nullptr},
  };
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = htonl(INADDR_BROADCAST);
  to.sin_port = htons(kQuonNearbyPort);
  for (const Case& c : cases) {
    clear_log();
    ASSERT_EQ(::sendto(sender, c.datagram.data(), c.datagram.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to),
              static_cast<ssize_t>(c.datagram.size()));
    pollfd p{discovery, POLLIN, 0};
    ASSERT_EQ(::poll(&p, 1, 5000), 1);
    quon_nearby_read(a, discovery);
    if (c.text != nullptr) {
      EXPECT_EQ(captured_log(), std::string(c.text) + "\n");
    }
  }
  ::close(sender);
  ASSERT_EQ(entries(a), 1);
  const quon_nearby_entry_t* e = quon_nearby_find_by_ruid(a, stranger.uid);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(std::vector<int>(e->ipv4, e->ipv4 + 4), (std::vector<int>{10, 78, 0, 2}));
  EXPECT_EQ(e->port, 0);
  EXPECT_EQ(g_signals[a], std::vector<std::string>{"nearby"});
}

// The program: it listens and announces unless told not to, reads what
// arrives in its loop and tells admin apps of every change.
TEST_F(LanBridgeTest, AStandaloneCoreAnnouncesOnDemandAndListsWhatItHears) {
  ScratchDir dir;
  const std::string socket = dir / "run/core.sock";
  std::unique_ptr<CoreProcess> core;
  int listener = -1;
  {
    BridgedHosts::Inside inside(hosts, 0);
    core = std::make_unique<CoreProcess>(std::vector<std::string>{"-p", "0", "-n", "-t", "unix:" + socket}, dir.path());
  }
  {
    BridgedHosts::Inside inside(hosts, 1);
    listener = setup_quon_local_discovery();
  }
  ASSERT_GE(listener, 0);
  ASSERT_TRUE(core->wait_for("ICE off (-n)\n")) << core->output();
  const int port = core->number_after("Node port ");
  int fd = connect_unix(socket);
  ASSERT_GE(fd, 0);
  RawApp app(fd, fd, "lan-app", 0x42);
  app.own_descriptors();
  ASSERT_EQ(app.admit(true), "approved") << core->output();
  ASSERT_NE(app.call("identity.create", {"Alice"}, 1).find("ack"), nullptr);

  // On demand: one announcement heard on the other host, dated by the wall clock.
  ASSERT_NE(app.call("nearby.announce", {}, 2).find("ack"), nullptr);
  Received heard;
  quon_nearby_announcement_t got{};
  char why[192] = "";
  const auto now = [] { return static_cast<std::uint64_t>(std::time(nullptr)); };
  do {  // the 5-second timer may have spoken first: either will do
    heard = receive(listener, kWait);
    ASSERT_FALSE(heard.bytes.empty()) << core->output();
  } while (quon_nearby_announcement_read(heard.bytes.data(), heard.bytes.size(), now(), &got, why, sizeof why) !=
           QUON_NEARBY_ACCEPTED);
  EXPECT_STREQ(got.name, "Alice");
  EXPECT_EQ(std::string(got.transport), "quon://10.78.0.1:" + std::to_string(port));
  ::close(listener);

  // A stranger's announcement from the other host reaches the list. The
  // subscription is open once its first item ("ok") is here; a datagram
  // sent before that could be read by the core first and its signal missed.
  app.send(cb::Map{{"op", "signals"}, {"args", cb::Array{}}, {"id", 3}});
  for (;;) {
    cb::Value frame = app.read_frame();
    ASSERT_FALSE(frame.is_null()) << core->output();
    if (signal_item(frame, "ok")) break;
  }
  int sender = -1;
  {
    BridgedHosts::Inside inside(hosts, 1);
    sender = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    int on = 1;
    ::setsockopt(sender, SOL_SOCKET, SO_BROADCAST, &on, sizeof on);
  }
  const Bytes d = datagram(fields_of(stranger, 0x0D, "quon://10.78.0.2:4000", now(), "Dora"), &stranger);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = htonl(INADDR_BROADCAST);
  to.sin_port = htons(kQuonNearbyPort);
  ASSERT_EQ(::sendto(sender, d.data(), d.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to),
            static_cast<ssize_t>(d.size()));
  ::close(sender);
  // Listed once the stranger's entry is in. The core hears its own
  // announcements too, and the entry they make (left out of the list) may
  // signal first; and a signal may come between a request and its answer.
  // So a listing follows each "nearby" until the stranger is in it.
  bool changed = false;
  const auto note = [&](const cb::Value& frame) { changed = changed || signal_item(frame, "nearby"); };
  std::vector<std::string> names;
  for (int id = 4; std::find(names.begin(), names.end(), "Dora") == names.end(); ++id) {
    while (!changed) {
      cb::Value frame = app.read_frame();
      ASSERT_FALSE(frame.is_null()) << core->output();
      note(frame);
    }
    changed = false;
    app.send(cb::Map{{"op", "nearby.list"}, {"args", cb::Array{}}, {"id", id}});
    cb::Value list;
    for (;;) {
      cb::Value frame = app.read_frame();
      ASSERT_FALSE(frame.is_null()) << core->output();
      const cb::Value* ack = frame.find("ack");
      if (ack != nullptr && *ack == cb::Value(id)) {
        list = std::move(frame);
        break;
      }
      note(frame);
    }
    const cb::Value* entries = list.find("data");
    ASSERT_TRUE(entries != nullptr && entries->is_array()) << cb::diagnostic(list);
    names.clear();
    for (const cb::Value& e : entries->as_array()) names.push_back(e.find("name")->as_text());
  }
  EXPECT_EQ(names, std::vector<std::string>{"Dora"}) << "this host's own announcements are not listed";
  core->stop();
}

}  // namespace
}  // namespace quon::testing

// Typed core operations: strict decoding of the core's records, the peer
// key, and the requests each operation sends.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "sdk/ops.h"
#include "sdk/tests/test_util.h"

namespace sdk::testing {
namespace {

using Strings = std::vector<std::string>;

// The one repeated byte makes each id recognizable in expected text: fill 0x11 reads as 64 times
// the digit 1 in hex.
cb::Value id_bytes(std::uint8_t fill, std::size_t n = 32) { return cb::Value(cb::Bytes(n, fill)); }

// A record with just the fields a peer must have. "online" is left out so that each test adds it
// or checks the default, and the four fills differ so that swapped ids would show in the key.
cb::Map peer_map() {
  return cb::Map{{"luid", id_bytes(0x00)}, {"ruid", id_bytes(0x11)}, {"rhid", id_bytes(0x22)},
                 {"rsid", id_bytes(0x33)}, {"protocol", "ostrel"}};
}

// Appends without looking for the key, so a key that is already there ends up twice. The "protocol
// twice" case relies on this; to replace a value, call without() first, as the "luid as text" case
// does. The map is taken by value, so the caller's base record stays as it was.
cb::Map with(cb::Map m, const char* key, cb::Value v) {
  m.emplace_back(key, std::move(v));
  return m;
}

// Removes every entry under the text key. The is_text() test has to come before as_text(), since a
// CBOR map key may be another type, such as the integer key used below.
cb::Map without(cb::Map m, const char* key) {
  std::erase_if(m, [&](const cb::Entry& e) { return e.first.is_text() && e.first.as_text() == key; });
  return m;
}

TEST(Peer, KeyJoinsTheIdsAndProtocol) {
  auto peer = Peer::decode(peer_map());
  ASSERT_TRUE(peer) << peer.error();
  std::string url = peer->url();
  EXPECT_EQ(url, std::string(64, '0') + ">" + std::string(64, '1') + "@" + std::string(64, '2') + "/" +
                     std::string(64, '3') + "/ostrel");
  // Four ids of 64 hex digits make 256, the separators ">", "@", "/" and "/" add 4, and "ostrel"
  // adds 6.
  EXPECT_EQ(url.size(), 266u);
  // Presence is state and not identity: a peer that goes on or offline must keep the same key.
  peer->online = true;
  EXPECT_EQ(peer->url(), url);
}

TEST(Peer, DecodesStrictly) {
  struct Case {
    const char* name;
    cb::Value value;
    const char* result;  // "online=<bool>" or the decoder's message
  };
  const Case cases[] = {
      {"online absent", peer_map(), "online=false"},
      {"online true", with(peer_map(), "online", true), "online=true"},
      {"unknown keys skipped", with(with(peer_map(), "type", "N"), "online", true), "online=true"},
      {"no rsid", without(peer_map(), "rsid"), "missing field `rsid`"},
      {"online null", with(peer_map(), "online", cb::Value()), "invalid type for `online`: null, expected a boolean"},
      {"luid as text", with(without(peer_map(), "luid"), "luid", "00"),
       "invalid type for `luid`: text, expected a byte string"},
      {"protocol twice", with(peer_map(), "protocol", "x"), "duplicate field `protocol`"},
      {"not a map", cb::Array{}, "invalid type: array, expected a peer map"},
  };
  // Success and failure are both reduced to one string, so a case that decodes when it should fail
  // shows what it decoded to.
  for (const auto& c : cases) {
    auto peer = Peer::decode(c.value);
    std::string got = peer ? (peer->online ? "online=true" : "online=false") : peer.error();
    EXPECT_EQ(got, c.result) << c.name;
  }
  // Unknown text keys are skipped, but a key that isn't text fails the whole record.
  cb::Map integer_key = peer_map();
  integer_key.emplace_back(cb::Value(1), cb::Value(2));
  EXPECT_FALSE(Peer::decode(integer_key).has_value());
}

TEST(HostRecord, DecodesHidAndOptionalName) {
  auto host = Host::decode(cb::Map{{"hid", id_bytes(7)}, {"port", 37009}});
  ASSERT_TRUE(host);
  EXPECT_EQ(host->hid, cb::Bytes(32, 7));
  EXPECT_FALSE(host->name.has_value());
  // A null name counts as no name, whereas a null "online" in a peer record is an error.
  EXPECT_EQ(Host::decode(cb::Map{{"hid", id_bytes(7)}, {"name", cb::Value()}})->name, std::nullopt);
  EXPECT_EQ(Host::decode(cb::Map{{"hid", id_bytes(7)}, {"name", "box"}})->name, "box");
  EXPECT_EQ(Host::decode(cb::Map{{"port", 37009}}).error(), "missing field `hid`");
}

// "hostId" is the one required field, so every other value a case prints is either a default or
// what the case added.
cb::Map host_map() { return cb::Map{{"hostId", id_bytes(9)}}; }

TEST(IdentityRecord, HostsDecodeWithTheirDefaults) {
  struct Case {
    const char* name;
    cb::Value value;
    const char* result;
  };
  // Puts a whole record on one line, so each case also checks that the fields it doesn't set keep
  // their defaults. A missing name prints as "-", and transports show only as a count.
  auto show = [](const IdentityHost& h) {
    return fmt::format("public={} lastSeen={} name={} transports={}", h.is_public, h.last_seen,
                       h.name.value_or("-"), h.transports.size());
  };
  const Case cases[] = {
      // The core writes "public" only for a public host.
      {"public absent", host_map(), "public=false lastSeen=0 name=- transports=0"},
      {"public true", with(host_map(), "public", true), "public=true lastSeen=0 name=- transports=0"},
      {"public false", with(host_map(), "public", false), "public=false lastSeen=0 name=- transports=0"},
      {"fields", with(with(with(host_map(), "lastSeen", -5), "name", "laptop"), "transports", cb::Array{"tcp://x"}),
       "public=false lastSeen=-5 name=laptop transports=1"},
      {"lastSeen null", with(host_map(), "lastSeen", cb::Value()),
       "invalid type for `lastSeen`: null, expected an integer"},
      {"public null", with(host_map(), "public", cb::Value()), "invalid type for `public`: null, expected a boolean"},
      {"transport not text", with(host_map(), "transports", cb::Array{1}),
       "`transports`: invalid type: integer, expected text"},
      {"no hostId", cb::Map{{"name", "x"}}, "missing field `hostId`"},
  };
  for (const auto& c : cases) {
    auto host = IdentityHost::decode(c.value);
    EXPECT_EQ(host ? show(*host) : host.error(), c.result) << c.name;
  }
}

TEST(IdentityRecord, JoinFieldsAndSigners) {
  // Has no join fields, signers or hosts, so decoding it alone shows their defaults.
  cb::Map base{{"uid", id_bytes(1)}, {"name", "Ada"}, {"privkey", true}};
  auto plain = Identity::decode(base);
  ASSERT_TRUE(plain) << plain.error();
  EXPECT_EQ(plain->name, "Ada");
  EXPECT_TRUE(plain->privkey);
  EXPECT_FALSE(plain->join_mode);
  EXPECT_EQ(plain->join_expires, std::nullopt);
  EXPECT_EQ(Identity::decode(with(base, "joinExpires", cb::Value()))->join_expires, std::nullopt);
  EXPECT_EQ(Identity::decode(with(base, "joinExpires", 1700))->join_expires, 1700u);
  // The expiry is unsigned, so -1 is refused, unlike a host's "lastSeen", which accepts -5.
  EXPECT_EQ(Identity::decode(with(base, "joinExpires", -1)).error(), "`joinExpires`: integer out of range for u64");

  auto signed_ = Identity::decode(
      with(base, "signers", cb::Array{cb::Map{{"signerId", id_bytes(2)}, {"fingerprint", "ABCD-EFGH"}}}));
  ASSERT_TRUE(signed_) << signed_.error();
  ASSERT_EQ(signed_->signers.size(), 1u);
  EXPECT_EQ(signed_->signers[0].fingerprint, "ABCD-EFGH");
  // An error inside an array element is prefixed with the field that holds the array; a field of
  // the wrong type itself, as with "hosts" below, is named within the message instead.
  EXPECT_EQ(Identity::decode(with(base, "signers", cb::Array{cb::Map{}})).error(),
            "`signers`: missing field `signerId`");
  EXPECT_EQ(Identity::decode(with(base, "hosts", cb::Map{})).error(),
            "invalid type for `hosts`: map, expected an array");
}

// ---- Operations over an Rpc ------------------------------------------------

TEST(Operations, IdentityListDecodesWholeOrFails) {
  Wire wire;
  cb::Value answer = cb::Array{};
  // The handler captures the answer by reference, so each assignment below changes what the next
  // call receives.
  wire.server->register_method("identity.list", [&](cb::Value, Reply r) { r.send(answer); });
  auto empty = Identity::list(*wire.rpc);
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());

  // The first entry is valid and the second isn't: the call must fail rather than return the one
  // good identity.
  answer = cb::Array{cb::Map{{"uid", id_bytes(1)}}, cb::Map{{"name", "no uid"}}};
  auto broken = Identity::list(*wire.rpc);
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().message(), "decode: missing field `uid`");

  answer = cb::Map{};
  EXPECT_EQ(Identity::list(*wire.rpc).error().message(), "decode: invalid type: map, expected an array");
  EXPECT_EQ(wire.frames()[0], R"(> {"op": "identity.list", "args": [], "id": 1})");
}

TEST(Operations, HostGetAsksWithEmptyArgs) {
  Wire wire;
  // The answer lacks "hid", so the call reaches the server and succeeds there, and the failure
  // arises only when the reply is decoded.
  wire.server->register_method("host.get", [](cb::Value, Reply r) { r.send(cb::Map{{"port", 1}}); });
  auto host = Host::get(*wire.rpc);
  ASSERT_FALSE(host);
  EXPECT_EQ(host.error().kind(), RpcError::Kind::Decode);
  EXPECT_EQ(wire.frames()[0], R"(> {"op": "host.get", "args": [], "id": 1})");
}

TEST(Operations, TrySendMapsBackPressureToFull) {
  Wire wire;
  // Read by the handler at each call: 0 answers with success, anything else with that error code.
  int code = 0;
  wire.server->register_method("peer.send", [&](cb::Value, Reply r) {
    if (code == 0) r.send(cb::Value());
    else r.error_msg(code, code == 311 ? "No connection." : "Out buffer full, wait for writable");
  });
  // Set online on purpose, so that the frame check at the end proves the flag is dropped from the
  // request.
  Peer peer = *Peer::decode(with(peer_map(), "online", true));
  cb::Bytes payload{1, 2, 3};
  EXPECT_EQ(Peer::try_send(*wire.rpc, peer, payload), Peer::SendOutcome::Sent);
  code = 507;
  // Error 507 comes back as a normal outcome, so a caller can wait and retry; other codes, such as
  // 311 below, stay errors.
  EXPECT_EQ(Peer::try_send(*wire.rpc, peer, payload), Peer::SendOutcome::Full);
  code = 311;
  auto failed = Peer::try_send(*wire.rpc, peer, payload);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "rpc error 311: No connection.");

  // The peer goes out without "online", in the order the core reads it.
  std::string h0(64, '0'), h1(64, '1'), h2(64, '2'), h3(64, '3');
  EXPECT_EQ(wire.frames()[0], "> {\"op\": \"peer.send\", \"args\": [{\"luid\": h'" + h0 + "', \"ruid\": h'" + h1 +
                                  "', \"rhid\": h'" + h2 + "', \"rsid\": h'" + h3 +
                                  "', \"protocol\": \"ostrel\"}, h'010203'], \"id\": 1}");
}

TEST(Operations, SignalSubscriptionSkipsItemsThatAreNoSignal) {
  Wire wire;
  // A signal is an array whose first item is its text name. Of these five items only the first and
  // last qualify; the others are not an array, empty, or headed by an integer.
  wire.server->register_method("signals", [](cb::Value, Reply r) {
    r.emit(cb::Array{"ok"});
    r.emit("not an array");
    r.emit(cb::Array{});
    r.emit(cb::Array{1, "x"});
    r.emit(cb::Array{"identity", 1, "two"});
  });
  {
    auto sub = SignalSubscription::open(*wire.rpc);
    ASSERT_TRUE(sub);
    auto ok = sub->next();
    ASSERT_TRUE(ok);
    EXPECT_EQ(ok->name, "ok");
    EXPECT_TRUE(ok->args.empty());
    // This one call passes over the three malformed items without ending the subscription or
    // reporting an error.
    auto identity = sub->next();
    ASSERT_TRUE(identity);
    EXPECT_EQ(identity->name, "identity");
    // The name is taken off the front, so the arguments start at the array's second item.
    EXPECT_EQ(diag(cb::Value(identity->args)), R"([1, "two"])");
  }
  EXPECT_EQ(wire.frames().front(), R"(> {"op": "signals", "args": [], "id": 1})");
  // The subscription's end of scope sent the cancel, and the server answered it with the fin.
  // Counting from the back keeps the check independent of how many items came before.
  EXPECT_EQ(wire.frames()[wire.frames().size() - 2], R"(> {"end": 1})");
  EXPECT_EQ(wire.frames().back(), R"(< {"fin": 1})");
}

}  // namespace
}  // namespace sdk::testing

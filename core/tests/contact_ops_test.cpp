// Contact requests, contacts and join windows as the admin app drives them,
// with certificates signed by real keys.
#include <gtest/gtest.h>
#include <sodium.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "common/crypto.h"
#include "core/ops/contact_ops.h"
#include "core/base/crypto.h"
#include "core/base/hooks.h"
#include "core/links/links.h"
#include "core/state/identity.h"
#include "core/state/requests.h"
#include "core/tests/ops_fixture.h"

namespace quon {
namespace {

using testing::at;
using testing::bytes;
using testing::bytes32;
using testing::bytes_n;
using testing::captured_log;
using testing::cb::Array;
using testing::cb::Bytes;
using testing::cb::Map;
using testing::cb::Value;
using testing::diag;
using testing::to_hex;
namespace cb = common::cbor;

// Drives contact requests, contacts and join windows through fake admin and user apps, and calls
// the core's request, certificate and join functions directly where a test plays the remote side.
// A test builds an identity document, has a key sign it into a certificate, and passes that to the
// send operation or to the incoming request store. It then compares the answers, the stored
// records, the signals and the log. The fixture gives each test Alice, who has a private key,
// while Bob is at first only a uid and a key. Tests that need him as a stored identity add him
// before using him.
struct Key {
  Bytes pk = Bytes(32);
  Bytes sk = Bytes(64);
  Bytes id = Bytes(32);  // signer id
  // The seed is one byte repeated 32 times, so Key(9) is the same pair wherever it appears. The
  // pair must be made before the digest below, which would otherwise be taken over 32 zero bytes.
  explicit Key(std::uint8_t seed_byte) {
    Bytes seed(32, seed_byte);
    crypto_sign_seed_keypair(pk.data(), sk.data(), seed.data());
    quon_sha256(pk.data(), 32, id.data());
  }
};

// An export document of identity `uid` with one signer and one host.
Bytes document(std::uint8_t uid, const Key& key, const std::string& transport, std::uint8_t host = 0x70) {
  Map h{{"host_id", bytes32(host)}, {"name", "laptop"}};
  // An empty transport leaves the entry out instead of writing an empty list or text. This is how
  // the send test gets a document that is complete except for a way to reach its host.
  if (!transport.empty()) h.emplace_back("transports", Array{transport});
  return cb::encode(Map{{"uid", bytes32(uid)},
                        {"name", "Bob"},
                        {"signers", Array{Map{{"signerId", bytes(key.id)}, {"pubkey", bytes(key.pk)}}}},
                        {"hosts", Array{h}}});
}

// A certificate over `doc` signed by `signer`.
Bytes certificate(const Bytes& doc, const Key& signer) {
  // The signature covers the encoded document exactly as it travels. "data" therefore holds those
  // bytes as a byte string, not a nested map, so a reader can verify without encoding again. In
  // the signature entry, "uid" carries the signer's id, not the identity's uid. The byte 0xA0 is
  // an empty CBOR map.
  Bytes sig(64);
  crypto_sign_detached(sig.data(), nullptr, doc.data(), doc.size(), signer.sk.data());
  return cb::encode(Map{{"data", bytes(doc)},
                        {"meta", bytes(Bytes{0xA0})},
                        {"signatures", Array{Map{{"uid", bytes(signer.id)}, {"sign", bytes(sig)}}}}});
}

class ContactOpsTest : public testing::OpsTest {
 protected:
  // The base set-up runs first because it prepares the core that the identity is added to. Alice
  // gets her private key here; identities that tests add with false as the last argument have none
  // and count as contacts.
  void SetUp() override {
    OpsTest::SetUp();
    add_keyed_identity(0xA1, "Alice", 7, true);
    std::memset(alice, 0xA1, 32);
    std::memset(bob, 0xB2, 32);
  }
  quon_identity_t* find(const std::uint8_t* uid) { return quon_identity_find(core, uid); }

  // The C functions take raw 32-byte arrays, while operations take CBOR values. These arrays hold
  // the same bytes as bytes32(0xA1) and bytes32(0xB2) and must stay in step with them.
  std::uint8_t alice[32];
  std::uint8_t bob[32];
  // Seed 8 is also the one given to add_keyed_identity for Bob in later tests, so certificates
  // signed here count as coming from the stored Bob's own signer. Changing one seed without the
  // other breaks the host merge test.
  Key bob_key{8};
};

TEST_F(ContactOpsTest, CertificatesVerifyOnlyWithAListedSigner) {
  Bytes doc = document(0xB2, bob_key, "quon://192.0.2.9:4000");
  Bytes good = certificate(doc, bob_key);
  // On success the third argument receives the public key of the signer that verified. It may be
  // null, as in the calls below that only want the verdict.
  std::uint8_t pk[32];
  EXPECT_EQ(quon_cert_verify(good.data(), good.size(), pk), 0);
  EXPECT_EQ(Bytes(pk, pk + 32), bob_key.pk);
  // Signed by a key the document does not list.
  Bytes stranger = certificate(doc, Key(9));
  EXPECT_EQ(quon_cert_verify(stranger.data(), stranger.size(), nullptr), -1);
  // Data changed after signing.
  Bytes changed = good;
  // Byte 20 lies inside the uid. The outer map head, the "data" key and the byte string head take
  // 8 bytes, and the document spends 7 more before the uid value, which so covers bytes 15 to 46.
  // The certificate still decodes, and only the signature can show the change.
  changed[20] ^= 1;
  EXPECT_EQ(quon_cert_verify(changed.data(), changed.size(), nullptr), -1);
  EXPECT_EQ(quon_cert_verify(doc.data(), doc.size(), nullptr), -1);  // a bare document
}

// The card of a local identity is its signed certificate, this host first
// among its hosts and reached at its port: on the loopback for a core
// without outside services. A second core takes it as it is.
TEST_F(ContactOpsTest, ACardIsTheSignedCertificateWithThisHostFirst) {
  core->no_outside_services = 1;
  std::uint8_t here[32];
  quon_link_host_id(core, here);
  const std::string transport = "quon://127.0.0.1:" + std::to_string(quon_link_host_port(core));
  quon_host_t other{};
  std::memset(other.host_id, 0x6D, 32);
  std::snprintf(other.transports[0], sizeof other.transports[0], "quon://192.0.2.7:4000");
  other.num_transports = 1;
  quon_core_register_local_host(core);
  // Adding this host after the local one puts it in front in the stored list. The card must
  // therefore choose its own order, and a plain copy of the stored list would fail below.
  ASSERT_EQ(quon_identity_add_host(core, alice, &other), 0);  // pushed before this host

  Value card = data(admin, "identity.cert", Array{bytes32(0xA1)});
  ASSERT_TRUE(card.is_bytes()) << diag(card);
  const Bytes& cert = card.as_bytes();
  std::uint8_t pk[32];
  EXPECT_EQ(quon_cert_verify(cert.data(), cert.size(), pk), 0);
  // Two decodes are needed: the certificate is a map whose "data" is itself an encoded document.
  Value doc = cb::decode(at(cb::decode(cert).value(), "data").as_bytes()).value();
  EXPECT_EQ(at(doc, "name").as_text(), "Alice");
  const Value& first = at(doc, "hosts").as_array().at(0);
  EXPECT_EQ(at(first, "host_id").as_bytes(), Bytes(here, here + 32));
  EXPECT_EQ(at(first, "transports").as_array().at(0).as_text(), transport);
  EXPECT_EQ(at(first, "transports").as_array().size(), 1u);
  // Asked again: the same card, nothing added or moved.
  EXPECT_EQ(data(admin, "identity.cert", Array{bytes32(0xA1)}).as_bytes(), cert);

  add_keyed_identity(0xC3, "Carol", 9, false);
  // Each row has one defect. The row for the ordinary app, for example, passes Alice's valid uid,
  // so that only the missing permission can explain the refusal.
  struct Case {
    const char* name;
    const testing::FakeApp* app;
    Array args;
    const char* error;
  } cases[] = {
      {"not an admin app", &user, Array{bytes32(0xA1)}, "403 Admin permission required"},
      {"no uid", &admin, Array{}, "400 Argument 1 must be Buffer(32)"},
      {"a short uid", &admin, Array{bytes_n(31, 0xA1)}, "400 Argument 1 must be Buffer(32)"},
      {"an unknown identity", &admin, Array{bytes32(0xD4)}, "404 Identity not found"},
      {"a contact's identity", &admin, Array{bytes32(0xC3)}, "403 Cannot make a card for a contact (no private key)"},
  };
  for (Case& c : cases) EXPECT_EQ(error(*c.app, "identity.cert", c.args), c.error) << c.name;
}

TEST_F(ContactOpsTest, SendStoresAndAttemptsAVerifiedRequest) {
  Bytes cert = certificate(document(0xB2, bob_key, "quon://192.0.2.9:4000"), bob_key);
  Bytes meta = cb::encode(Map{{"note", "hi"}});
  EXPECT_EQ(diag(data(admin, "identity.contact.request.send", Array{bytes32(0xA1), bytes(cert), bytes(meta)})), "true");
  quon_request_t* r = quon_request_find(core, QUON_REQUEST_OUTGOING, alice, bob);
  ASSERT_NE(r, nullptr);
  // The certificate is kept byte for byte. Storing a decoded and newly encoded form could change
  // the signed bytes.
  EXPECT_EQ(Bytes(r->cert, r->cert + r->cert_len), cert);
  ASSERT_EQ(net.opened.size(), 1u);
  EXPECT_EQ(net.opened[0].address, "192.0.2.9:4000");
  EXPECT_NE(captured_log().find("Friend request transport: 192.0.2.9:4000"), std::string::npos);

  // The document is the same and still lists Bob's key, but another key signed it. The refusal
  // therefore concerns the signature and not a missing field.
  Bytes forged = certificate(document(0xB2, bob_key, "quon://192.0.2.9:4000"), Key(9));
  EXPECT_EQ(error(admin, "identity.contact.request.send", Array{bytes32(0xA1), bytes(forged)}),
            "351 Cert signature does not verify.");
}

TEST_F(ContactOpsTest, SendErrors) {
  // Builds a certificate with "data" but no signatures. The rows using it expect errors about
  // particular fields, so those checks must run before the signature is verified; the other order
  // would hide them behind a signature error.
  auto cert_with = [](Map data) { return bytes(cb::encode(Map{{"data", bytes(cb::encode(data))}})); };
  Value ok_cert = bytes(certificate(document(0xB2, bob_key, "quon://192.0.2.9:4000"), bob_key));
  // The sizes 16385, 1025 and 513 are one byte past a power of two, so a limit raised by a single
  // byte shows up here. The row without a transport uses a properly signed certificate, so that
  // nothing else is wrong with it.
  struct Case {
    const char* name;
    Array args;
    const char* error;
  } cases[] = {
      {"luid short", {bytes_n(31, 0), ok_cert}, "345 Expected luid: Buffer(32)"},
      {"cert not bytes", {bytes32(0xA1), "x"}, "345 Expected cert: Buffer"},
      {"cert empty", {bytes32(0xA1), bytes_n(0, 0)}, "345 Cert too large or empty."},
      {"cert too large", {bytes32(0xA1), bytes_n(16385, 0)}, "345 Cert too large or empty."},
      {"no data", {bytes32(0xA1), bytes(cb::encode(Map{{"meta", 1}}))}, "345 Cert does not have { data: <Buffer> }."},
      {"data too large", {bytes32(0xA1), bytes(cb::encode(Map{{"data", bytes_n(1025, 0)}}))}, "345 Cert data too large."},
      {"no uid", {bytes32(0xA1), cert_with(Map{{"name", "x"}})}, "351 uid not found in cert"},
      {"short uid", {bytes32(0xA1), cert_with(Map{{"uid", bytes_n(31, 0)}})}, "351 uid not Buffer(32)"},
      {"no signer", {bytes32(0xA1), cert_with(Map{{"uid", bytes32(2)}})}, "351 signers[0].pubkey not found in cert"},
      {"short key",
       {bytes32(0xA1), cert_with(Map{{"uid", bytes32(2)}, {"signers", Array{Map{{"pubkey", bytes_n(31, 0)}}}}})},
       "351 signers[0].pubkey not Buffer(32)"},
      {"no name",
       {bytes32(0xA1), cert_with(Map{{"uid", bytes32(2)}, {"signers", Array{Map{{"pubkey", bytes32(3)}}}}})},
       "351 name not found in cert"},
      {"no transport", {bytes32(0xA1), bytes(certificate(document(0xB2, bob_key, ""), bob_key))},
       "351 No transports available."},
      {"meta of 513", {bytes32(0xA1), ok_cert, bytes_n(513, 0)}, "340 Argument 3 too big"},
  };
  for (Case& c : cases) EXPECT_EQ(error(admin, "identity.contact.request.send", c.args), c.error) << c.name;
  EXPECT_EQ(error(user, "identity.contact.request.send", Array{bytes32(0xA1), ok_cert}), "403 Admin permission required");
  // None of the refused sends may leave a request behind, not even those that fail late, such as
  // the one with no transport.
  EXPECT_EQ(core->requests.head, nullptr);
}

TEST_F(ContactOpsTest, AnIncomingContactRequestIsListedAndAccepted) {
  Bytes cert = certificate(document(0xB2, bob_key, "quon://192.0.2.9:4000"), bob_key);
  // The announcement is a second description of the sender, carried unsigned in the request's
  // meta. It calls the device "Bob's laptop" while the certificate's host is called "laptop", so
  // the test can tell which source an answer used.
  Bytes announced = cb::encode(Map{{"name", "Bob's laptop"},
                                   {"uid", bytes32(0xB2)},
                                   {"pubkey", bytes(bob_key.pk)},
                                   {"hid", bytes32(0x70)},
                                   {"sid", bytes32(0x71)},
                                   {"transports", Array{"quon://192.0.2.9:4000"}}});
  Bytes meta = cb::encode(Map{{"data", bytes(announced)}});
  ASSERT_NE(quon_request_add_incoming(core, alice, cert.data(), cert.size(), meta.data(), meta.size()), nullptr);

  Value list = data(admin, "identity.contact.request.list");
  ASSERT_EQ(list.as_array().size(), 1u);
  const Value& e = list.as_array()[0];
  std::vector<std::string> keys;
  for (const auto& [k, v] : e.as_map()) keys.push_back(k.as_text());
  // Both the set of fields and their order are pinned, so adding, dropping or moving a field in
  // the answer must be matched here.
  EXPECT_EQ(keys, (std::vector<std::string>{"luid", "ruid", "name", "kind", "status", "created", "signers",
                                            "fingerprint", "device", "meta", "cert"}));
  EXPECT_EQ(at(e, "kind").as_text(), "contact");
  EXPECT_EQ(at(e, "status").as_text(), "pending");
  // The device name comes from the host in the signed certificate, not from the "Bob's laptop" of
  // the meta.
  EXPECT_EQ(at(e, "device").as_text(), "laptop");
  EXPECT_EQ(diag(at(e, "created")), "1700000000");

  // The subscription must exist before the accept for its signal to be recorded. The number 90
  // ties it to the signals_of call further down.
  subscribe(admin, 90);
  EXPECT_EQ(diag(data(admin, "identity.contact.request.accept", Array{bytes32(0xA1), bytes32(0xB2)})), "true");
  ASSERT_NE(find(bob), nullptr);
  // Accepting creates Bob from the certificate, which carries only public keys, so he is stored as
  // an identity without a private key.
  EXPECT_EQ(find(bob)->has_privkey, 0);
  EXPECT_TRUE(quon_identity_is_contact(core, alice, bob));
  EXPECT_EQ(core->requests.head, nullptr);
  // Accepting also leaves a nearby entry for the new contact. Port 4000 stands in both the
  // certificate and the announcement, so this check does not show which of them was read. The
  // last_seen value is a marker constant and not a time.
  const quon_nearby_entry_t& n = core->nearby[0];
  EXPECT_EQ(n.in_use, 1);
  EXPECT_EQ(n.kind, QUON_NEARBY_CONTACT_REQUEST);
  EXPECT_EQ(n.port, 4000);
  EXPECT_EQ(n.last_seen, kQuonNearbyForever);
  auto names = signals_of(admin, 90);
  EXPECT_NE(std::find(names.begin(), names.end(), "contactRequestAccepted"), names.end());

  // An accepted request is removed, so neither a second accept nor a later decline finds it. A
  // declined request, in contrast, stays listed with its new status.
  EXPECT_EQ(error(admin, "identity.contact.request.accept", Array{bytes32(0xA1), bytes32(0xB2)}),
            "356 No such contact request found.");
  EXPECT_EQ(error(admin, "identity.contact.request.decline", Array{bytes32(0xA1), bytes32(0xB2)}),
            "356 No such contact request found.");
  EXPECT_EQ(error(admin, "identity.contact.request.accept", Array{1, bytes32(0xB2)}), "345 Invalid luid.");
  EXPECT_EQ(error(admin, "identity.contact.request.decline", Array{bytes32(0xA1), 1}), "345 Invalid ruid.");
}

// An export document as large as a request may carry (its document close
// to 2048 bytes): a 47-byte name, as many signers with 47-byte names as
// fit, a host with a 47-byte name.
Bytes maximal_document(std::uint8_t uid, const Key& key) {
  // This goes past what the send operation takes, which refuses 1025 bytes of data. Documents of
  // this size can only enter these tests as incoming requests.
  const std::string long_name(47, 'n');
  Map host{{"host_id", bytes32(0x70)}, {"name", long_name}, {"transports", Array{"quon://192.0.2.9:4000"}}};
  Array signers{Map{{"signerId", bytes(key.id)}, {"pubkey", bytes(key.pk)}, {"name", long_name}}};
  auto doc = [&] {
    return cb::encode(Map{{"uid", bytes32(uid)}, {"name", long_name}, {"signers", signers}, {"hosts", Array{host}}});
  };
  // With one signer the document takes 379 bytes, and each further signer adds 139. Twelve extra
  // ones give 13 signers and 2047 bytes; the next would make 2186, so it is taken back and the
  // loop ends.
  for (std::uint8_t i = 1; i < 16; ++i) {
    Array more = signers;
    more.push_back(Map{{"signerId", bytes32(i)}, {"pubkey", bytes32(static_cast<std::uint8_t>(0x80 + i))},
                       {"name", long_name}});
    // The lambda reads signers by reference, so the longer list must be in place before it can be
    // measured. The copy kept here restores the last list that fitted.
    Array kept = signers;
    signers = more;
    if (doc().size() > 2048) {
      signers = kept;
      break;
    }
  }
  return doc();
}

// The request list answers whatever is stored: five of the largest
// requests a stranger can send from one address (they overflowed the old
// fixed reply from the fifth on) with a genuine one among them, and then
// as many as the request file can hold.
TEST_F(ContactOpsTest, TheRequestListAnswersWhateverIsStored) {
  const Bytes meta = cb::encode(Map{{"note", bytes_n(500, 0x6D)}});
  // One byte of map head, 5 for the key, 3 for the byte string head and 500 of content make 509,
  // just under the 513 bytes that the send operation refuses.
  ASSERT_EQ(meta.size(), 509u);
  const std::uint8_t stranger[4] = {127, 0, 0, 2};
  quon_request_origin_t from;
  from.address = stranger;
  from.address_len = 4;
  std::size_t largest = 0;
  // Each round uses its own key and uid, 0x40 to 0x44, so the requests stand side by side instead
  // of counting as repeats of one sender. Only the address is shared.
  for (std::uint8_t i = 0; i < 5; ++i) {
    Key k(static_cast<std::uint8_t>(40 + i));
    const Bytes doc = maximal_document(static_cast<std::uint8_t>(0x40 + i), k);
    EXPECT_GT(doc.size(), 1900u);
    const Bytes cert = certificate(doc, k);
    largest = std::max(largest, cert.size());
    int why = QUON_REQUEST_ADDED;
    ASSERT_NE(quon_request_add_incoming(core, alice, cert.data(), cert.size(), meta.data(), meta.size(), &why, &from),
              nullptr)
        << i << " " << why;
  }
  const Bytes genuine = certificate(document(0xB2, bob_key, "quon://192.0.2.9:4000"), bob_key);
  ASSERT_NE(quon_request_add_incoming(core, alice, genuine.data(), genuine.size(), nullptr, 0), nullptr);
  Value list = data(admin, "identity.contact.request.list");
  ASSERT_EQ(list.as_array().size(), 6u);
  // Requests are listed in order of arrival, so the genuine one, added sixth, is at index 5.
  EXPECT_EQ(at(list.as_array()[5], "name").as_text(), "Bob");
  EXPECT_GT(at(list.as_array()[0], "signers").as_array().size(), 10u);
  EXPECT_EQ(at(list.as_array()[4], "meta").as_bytes(), meta);

  // More from other networks and known hosts, until nothing more fits.
  int refused_in_a_row = 0;
  // The loop ends after eight refusals in a row, or after 400 rounds at the latest. Key and uid
  // are built from the low byte of i, so from 256 on they repeat earlier senders.
  for (int i = 0; i < 400 && refused_in_a_row < 8; ++i) {
    Key k(static_cast<std::uint8_t>(i));
    const std::uint8_t uid = static_cast<std::uint8_t>(i);
    // Alice's own uid and the six senders already stored are passed over, so they neither repeat a
    // request nor count towards the run of refusals.
    if (uid == 0xA1 || uid == 0xB2 || (uid >= 0x40 && uid < 0x45)) continue;
    const Bytes cert = certificate(maximal_document(uid, k), k);
    const std::uint8_t address[4] = {10, static_cast<std::uint8_t>(i / 200), static_cast<std::uint8_t>(i % 200), 1};
    quon_request_origin_t o;
    o.address = address;
    o.address_len = 4;
    o.trusted = i % 2 == 1;
    const bool added =
        quon_request_add_incoming(core, alice, cert.data(), cert.size(), meta.data(), meta.size(), nullptr, &o) !=
        nullptr;
    refused_in_a_row = added ? 0 : refused_in_a_row + 1;
  }
  // The expected number is counted from the core's own list, not from the additions that
  // succeeded, so the comparison holds even if storing one request were to displace another.
  int stored = 0;
  for (const quon_request_t* r = core->requests.head; r != nullptr; r = r->next) ++stored;
  Value all = reply(admin, "identity.contact.request.list");
  ASSERT_NE(all.find("data"), nullptr) << error_of(all);
  EXPECT_EQ(static_cast<int>(at(all, "data").as_array().size()), stored);
  std::printf("[ figures  ] request list: answers with %d requests of %zu-byte certificates stored (%zu bytes)\n",
              stored, largest, cb::encode(all).size());
  // A lower bound keeps the test meaningful: if the store filled up after a handful of requests,
  // the list would never have to answer at any real length.
  EXPECT_GE(stored, 30);
}

// A request stored before the door checked names (a file the old code
// wrote) is listed all the same, its name cut at a whole character, so
// that the user sees it and can decline it.
TEST_F(ContactOpsTest, AStoredRequestWhoseNameDoesNotFitIsListedCutAndDeclinable) {
  std::string long_name;
  for (int i = 0; i < 30; ++i) long_name += "\xc3\xa9";  // 60 bytes
  Bytes doc = cb::encode(Map{{"uid", bytes32(0xB2)},
                             {"name", long_name},
                             {"signers", Array{Map{{"signerId", bytes(bob_key.id)}, {"pubkey", bytes(bob_key.pk)}}}}});
  Bytes cert = certificate(doc, bob_key);
  // Refused at the door now ...
  EXPECT_EQ(quon_request_add_incoming(core, alice, cert.data(), cert.size(), nullptr, 0), nullptr);
  // ... but one the old code stored loads and is listed.
  const Map stored{{"dir", 0},
                   {"kind", 0},
                   {"status", 0},
                   {"luid", bytes32(0xA1)},
                   {"ruid", bytes32(0xB2)},
                   {"rpubkey", bytes(bob_key.pk)},
                   {"cert", bytes(cert)},
                   {"created", 1700000000},
                   {"updated", 1700000000}};
  const Value old_file = Map{{"version", 1}, {"requests", Array{stored}}};
  // The file must be written before the database is initialised, since that call reads it. This
  // gets the request past the name check that refused it above.
  testing::write_file(file(kQuonRequestDbFile), cb::encode(old_file));
  ASSERT_EQ(quon_request_db_init(core), 1);
  Value list = data(admin, "identity.contact.request.list");
  ASSERT_EQ(list.as_array().size(), 1u);
  const Value& e = list.as_array()[0];
  // The accepted names elsewhere reach 47 bytes. Each character here takes two, so 23 of them fill
  // 46 bytes and the 24th would be split at 47. The cut must stop at 46 to remain valid UTF-8.
  std::string cut;
  for (int i = 0; i < 23; ++i) cut += "\xc3\xa9";
  EXPECT_EQ(at(e, "name").as_text(), cut);
  EXPECT_EQ(at(e, "status").as_text(), "pending");
  EXPECT_EQ(at(e, "cert").as_bytes(), cert);
  EXPECT_EQ(diag(data(admin, "identity.contact.request.decline", Array{bytes32(0xA1), bytes32(0xB2)})), "true");
  EXPECT_EQ(at(data(admin, "identity.contact.request.list").as_array()[0], "status").as_text(), "declined");
}

// The requests this core sent, with what became of each.
TEST_F(ContactOpsTest, TheOutgoingListShowsWhatWasSentAndItsStatus) {
  subscribe(admin, 90);
  Bytes cert = certificate(document(0xB2, bob_key, "quon://192.0.2.9:4000"), bob_key);
  EXPECT_EQ(diag(data(admin, "identity.contact.request.send", Array{bytes32(0xA1), bytes(cert)})), "true");
  Value list = data(admin, "identity.contact.request.outgoing");
  ASSERT_EQ(list.as_array().size(), 1u);
  const Value& e = list.as_array()[0];
  std::vector<std::string> keys;
  for (const auto& [k, v] : e.as_map()) keys.push_back(k.as_text());
  // Compared with the incoming list, this one adds "updated" and leaves out the signers,
  // fingerprint, meta and certificate.
  EXPECT_EQ(keys, (std::vector<std::string>{"luid", "ruid", "name", "kind", "status", "created", "updated", "device"}));
  EXPECT_EQ(at(e, "luid").as_bytes(), Bytes(32, 0xA1));
  EXPECT_EQ(at(e, "ruid").as_bytes(), Bytes(32, 0xB2));
  EXPECT_EQ(at(e, "name").as_text(), "Bob");
  EXPECT_EQ(at(e, "kind").as_text(), "contact");
  EXPECT_EQ(at(e, "status").as_text(), "sent");
  EXPECT_EQ(at(e, "created").as_integer(), static_cast<cb::i128>(testing::g_ops_now_ms / 1000));
  EXPECT_EQ(at(e, "device").as_text(), "laptop");

  // A join to another identity, whose name does not fit the field.
  Key carol(10);
  std::string long_name;
  for (int i = 0; i < 30; ++i) long_name += "\xc3\xa9";
  // This host has no name, which is why the entry for Carol must have no "device" field at all,
  // not an empty one.
  const Map carol_host{{"host_id", bytes32(0x71)}, {"transports", Array{"quon://192.0.2.10:1"}}};
  Bytes carol_doc = cb::encode(Map{{"uid", bytes32(0xC3)},
                                   {"name", long_name},
                                   {"signers", Array{Map{{"signerId", bytes(carol.id)}, {"pubkey", bytes(carol.pk)}}}},
                                   {"hosts", Array{carol_host}}});
  // The "type" in the meta is what makes this request a join; Bob's request was sent without meta
  // and is listed as a contact.
  Bytes join = cb::encode(Map{{"type", "join-identity"}, {"code", "123456"}});
  EXPECT_EQ(diag(data(admin, "identity.contact.request.send",
                      Array{bytes32(0xA1), bytes(certificate(carol_doc, carol)), bytes(join)})),
            "true");

  // The steps build on each other, and each row gives both statuses after its answer. An answer
  // may change only the request it names: after the first step Bob is "waiting" while Carol is
  // still "sent".
  struct Step {
    std::uint8_t ruid;
    std::uint8_t answer;
    const char* bob;
    const char* carol;
  };
  const Step steps[] = {
      {0xB2, QUON_REQUEST_PENDING, "waiting", "sent"},
      {0xC3, QUON_REQUEST_REJECTED, "waiting", "rejected"},
      {0xB2, QUON_REQUEST_DECLINED, "declined", "rejected"},
  };
  std::uint8_t ruid[32];
  for (const Step& step : steps) {
    std::memset(ruid, step.ruid, 32);
    quon_request_outgoing_answered(core, alice, ruid, step.answer);
    Value l = data(admin, "identity.contact.request.outgoing");
    ASSERT_EQ(l.as_array().size(), 2u);
    EXPECT_EQ(at(l.as_array()[0], "status").as_text(), step.bob);
    EXPECT_EQ(at(l.as_array()[1], "status").as_text(), step.carol);
    EXPECT_EQ(at(l.as_array()[1], "kind").as_text(), "join");
    std::string cut;
    for (int i = 0; i < 23; ++i) cut += "\xc3\xa9";
    EXPECT_EQ(at(l.as_array()[1], "name").as_text(), cut);
    EXPECT_EQ(l.as_array()[1].find("device"), nullptr);
  }
  // The incoming list holds none of them, and only admin apps may ask.
  EXPECT_TRUE(data(admin, "identity.contact.request.list").as_array().empty());
  EXPECT_EQ(error(user, "identity.contact.request.outgoing"), "403 Admin permission required");
}

// A peer's certificate may carry texts that are not UTF-8. They must not
// reach an answer: the apps' decoder refuses such a text, and with it the
// whole list, for as long as the request or the identity is stored.
TEST_F(ContactOpsTest, TextsThatAreNotUtf8NeverReachAnAnswer) {
  Bytes doc = document(0xB2, bob_key, "quon://192.0.2.9:4000");
  const Bytes laptop = {0x66, 'l', 'a', 'p', 't', 'o', 'p'};
  auto spot = std::search(doc.begin(), doc.end(), laptop.begin(), laptop.end());
  ASSERT_NE(spot, doc.end());
  // Index 0 is the CBOR head for a six-byte text, so index 4 is the letter t. The length stays the
  // same and the document still parses, and since it is signed only afterwards, the signature is
  // valid too. Only the text is bad, as 0xFF never occurs in UTF-8.
  spot[4] = 0xFF;  // "lap\xFFop"
  Bytes cert = certificate(doc, bob_key);
  ASSERT_NE(quon_request_add_incoming(core, alice, cert.data(), cert.size(), nullptr, 0), nullptr);

  Value list = data(admin, "identity.contact.request.list");
  ASSERT_EQ(list.as_array().size(), 1u);
  EXPECT_EQ(at(list.as_array()[0], "name").as_text(), "Bob");
  // A bad text is left out and not repaired, and the rest of the entry is still answered. After
  // the accept the same holds for the stored host, which keeps its place in the identity but has
  // no name.
  EXPECT_EQ(list.as_array()[0].find("device"), nullptr);

  EXPECT_EQ(diag(data(admin, "identity.contact.request.accept", Array{bytes32(0xA1), bytes32(0xB2)})), "true");
  Value got = data(admin, "identity.get", Array{bytes32(0xB2)});
  ASSERT_EQ(at(got, "hosts").as_array().size(), 1u);
  EXPECT_EQ(at(got, "hosts").as_array()[0].find("name"), nullptr);
}

TEST_F(ContactOpsTest, AKnownIdentitysHostsChangeOnlyOnItsOwnSignersWord) {
  add_keyed_identity(0xB2, "Bob", 8, false);
  // Someone else claims to be Bob, with a host of their own.
  Key mallory(9);
  // This certificate verifies, because the document lists the very key that signed it. What must
  // stop the merge is that this key is not among the signers already stored for Bob.
  Bytes forged = certificate(document(0xB2, mallory, "quon://198.51.100.1:1", 0x66), mallory);
  ASSERT_NE(quon_request_add_incoming(core, alice, forged.data(), forged.size(), nullptr, 0), nullptr);
  data(admin, "identity.contact.request.accept", Array{bytes32(0xA1), bytes32(0xB2)});
  EXPECT_EQ(find(bob)->hosts, nullptr);
  EXPECT_NE(captured_log().find("hosts of a known identity not merged"), std::string::npos);

  Bytes real = certificate(document(0xB2, bob_key, "quon://192.0.2.9:4000"), bob_key);
  ASSERT_NE(quon_request_add_incoming(core, alice, real.data(), real.size(), nullptr, 0), nullptr);
  data(admin, "identity.contact.request.accept", Array{bytes32(0xA1), bytes32(0xB2)});
  ASSERT_NE(find(bob)->hosts, nullptr);
  EXPECT_STREQ(find(bob)->hosts->transports[0], "quon://192.0.2.9:4000");
}

TEST_F(ContactOpsTest, AnAnswerMustComeFromTheIdentityAsked) {
  Bytes asked = certificate(document(0xB2, bob_key, "quon://192.0.2.9:4000"), bob_key);
  quon_request_t* r = quon_request_add_outgoing(core, alice, asked.data(), asked.size(), nullptr, 0);
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(quon_contact_outcome_check(core, r, asked.data(), asked.size()), 0);
  Key carol(10);
  // This certificate is valid in itself, so the refusal must come from comparing its identity with
  // the one the request was sent to.
  Bytes other = certificate(document(0xC3, carol, "quon://192.0.2.10:1"), carol);
  EXPECT_EQ(quon_contact_outcome_check(core, r, other.data(), other.size()), -1);
  Bytes unsigned_doc = document(0xB2, bob_key, "");
  EXPECT_EQ(quon_contact_outcome_check(core, r, unsigned_doc.data(), unsigned_doc.size()), -1);
}

TEST_F(ContactOpsTest, ContactAddAnswers) {
  add_keyed_identity(0xB2, "Bob", 8, false);
  EXPECT_EQ(diag(data(admin, "identity.contact.add", Array{bytes32(0xA1), bytes32(0xB2)})), "true");
  // Adding a contact twice succeeds both times, and the second call must leave the identity file's
  // content unchanged.
  auto before = testing::read_file(file(kQuonIdentityDbFile));
  EXPECT_EQ(diag(data(admin, "identity.contact.add", Array{bytes32(0xA1), bytes32(0xB2)})), "true");
  EXPECT_EQ(testing::read_file(file(kQuonIdentityDbFile)), before);
  EXPECT_EQ(error(admin, "identity.contact.add", Array{bytes_n(3, 0), bytes32(0xB2)}), "400 Expected luid: Buffer(32)");
  EXPECT_EQ(error(admin, "identity.contact.add", Array{bytes32(0xA1), 5}), "400 Expected ruid: Buffer(32)");
  EXPECT_EQ(error(admin, "identity.contact.add", Array{bytes32(0xD4), bytes32(0xB2)}), "404 Local identity not found.");
  EXPECT_EQ(error(admin, "identity.contact.add", Array{bytes32(0xA1), bytes32(0xD4)}),
            "404 Remote identity not found in database. Import it first with identity.contact.import.");
}

TEST_F(ContactOpsTest, JoinEnableWindowsAndCodes) {
  // The last column holds either the granted ttl or the error text; the loop tells them apart by
  // whether the reply has "err". A ttl of 0 gives the default of 600, and 99999 is lowered to
  // 3600.
  struct Case {
    const char* name;
    Value opts;
    const char* expect;  // "ttl" value or error
  } cases[] = {
      {"default", Value(), "600"},
      {"ttl 0", Map{{"ttl", 0}}, "600"},
      {"ttl 99999", Map{{"ttl", 99999}}, "3600"},
      {"ttl 60", Map{{"ttl", 60}}, "60"},
      {"five digits", Map{{"code", "12345"}}, "8 code must be 6 digits"},
      {"a letter", Map{{"code", "12a456"}}, "8 code must be 6 digits"},
  };
  for (Case& c : cases) {
    Array args{bytes32(0xA1)};
    if (!c.opts.is_null()) args.push_back(c.opts);
    Value r = reply(admin, "identity.join.enable", args);
    if (r.find("err") != nullptr) {
      EXPECT_EQ(error_of(r), c.expect) << c.name;
      continue;
    }
    const Value& d = at(r, "data");
    EXPECT_EQ(diag(at(d, "ttl")), c.expect) << c.name;
    // The expiry is measured on the core's own seconds counter, not in wall-clock time.
    EXPECT_EQ(at(d, "expires").as_integer(), static_cast<cb::i128>(core->seconds) + at(d, "ttl").as_integer());
    const std::string& code = at(d, "code").as_text();
    EXPECT_EQ(code.size(), 6u);
    EXPECT_EQ(code.find_first_not_of("0123456789"), std::string::npos) << code;
  }
  // The code is text and not a number: the leading zeros must survive into the answer and the
  // stored identity.
  Value d = data(admin, "identity.join.enable", Array{bytes32(0xA1), Map{{"code", "004711"}}});
  EXPECT_EQ(at(d, "code").as_text(), "004711");
  EXPECT_STREQ(find(alice)->join_code, "004711");

  EXPECT_EQ(error(admin, "identity.join.enable", Array{1}), "8 Invalid uid argument");
  EXPECT_EQ(error(admin, "identity.join.enable", Array{bytes32(0xD4)}), "404 Identity not found");
  add_keyed_identity(0xB2, "Bob", 8, false);
  EXPECT_EQ(error(admin, "identity.join.enable", Array{bytes32(0xB2)}),
            "403 Cannot enable join mode for a contact (no private key)");
  EXPECT_EQ(diag(reply(admin, "identity.join.disable", Array{bytes32(0xA1)})), "{\"ack\": 7}");
  EXPECT_EQ(find(alice)->join_enabled, 0);
}

// Wrong join codes count per requester: a network and a key may each make
// three wrong guesses, after which their requests are turned away
// unchecked, the right code included; another requester's right code
// still opens the way. The window takes 20 wrong codes in all, then closes
// ("joinMode.locked"); a closed window answers as a wrong code does. The
// owner's admin app sees how many came in, from how many networks, and
// when; opening the window again forgets it.
TEST_F(ContactOpsTest, WrongCodesCountPerRequesterAndTheWindowTakesTwentyInAll) {
  data(admin, "identity.join.enable", Array{bytes32(0xA1), Map{{"code", "123456"}}});
  auto from = [&](std::uint8_t net, std::uint8_t key, const char* code) {
    const std::uint8_t address[4] = {10, 0, net, 1};
    std::uint8_t k[32];
    std::memset(k, key, 32);
    quon_join_requester_t who;
    who.address = address;
    who.address_len = 4;
    who.key = k;
    return quon_join_check(core, alice, code, &who);
  };
  struct Step {
    const char* name;
    std::uint8_t net;
    std::uint8_t key;
    const char* code;
    int result;
  };
  // The order matters, since the counts carry over from step to step. A refusal applies if either
  // the network or the key has used up its guesses, which the sixth and seventh steps check
  // separately.
  const Step steps[] = {
      {"a stranger's first wrong code", 1, 0x51, "654321", QUON_JOIN_WRONG_CODE},
      {"its second", 1, 0x51, "000000", QUON_JOIN_WRONG_CODE},
      {"its third, with no code", 1, 0x51, nullptr, QUON_JOIN_WRONG_CODE},
      {"its fourth: turned away", 1, 0x51, "111111", QUON_JOIN_TURNED_AWAY},
      {"even with the right code", 1, 0x51, "123456", QUON_JOIN_TURNED_AWAY},
      {"a new key from its network", 1, 0x52, "123456", QUON_JOIN_TURNED_AWAY},
      {"its key from another network", 9, 0x51, "123456", QUON_JOIN_TURNED_AWAY},
      {"the genuine device elsewhere", 2, 0x60, "123456", QUON_JOIN_ADMITTED},
  };
  for (const Step& step : steps) EXPECT_EQ(from(step.net, step.key, step.code), step.result) << step.name;
  EXPECT_EQ(find(alice)->join_enabled, 1);
  EXPECT_NE(captured_log().find("join-identity request for 'Alice' rejected: wrong code (3/20)"), std::string::npos);
  EXPECT_NE(captured_log().find("join-identity request for 'Alice' turned away"), std::string::npos);
  // Five more networks, three wrong codes each: 18, and the window holds.
  for (std::uint8_t net = 10; net < 15; ++net) {
    for (int i = 0; i < 3; ++i) EXPECT_EQ(from(net, net, "999999"), QUON_JOIN_WRONG_CODE);
  }
  EXPECT_EQ(find(alice)->join_enabled, 1);
  EXPECT_EQ(from(3, 0x61, "123456"), QUON_JOIN_ADMITTED);
  Value listed = data(admin, "identity.list").as_array().at(0);
  // Requests turned away are counted apart from wrong codes: 3 from the steps and 15 from the loop
  // make 18, with 4 turned away. Network 9 was only turned away, so the networks are 1 and 10 to
  // 14, six in all.
  EXPECT_EQ(diag(at(listed, "joinWrongCodes")), "18");
  EXPECT_EQ(diag(at(listed, "joinWrongNetworks")), "6");
  EXPECT_EQ(diag(at(listed, "joinTurnedAway")), "4");
  EXPECT_EQ(at(listed, "joinLastWrong").as_integer(), static_cast<cb::i128>(testing::g_ops_now_ms / 1000));
  EXPECT_EQ(at(listed, "joinMode").as_bool(), true);
  // A seventh network's second wrong code is the twentieth: it closes.
  EXPECT_EQ(from(20, 20, "999999"), QUON_JOIN_WRONG_CODE);
  EXPECT_EQ(std::count(side.admin_signals.begin(), side.admin_signals.end(), "joinMode.locked"), 0);
  // The twentieth wrong code still gets the ordinary wrong-code result although it closes the
  // window; only the next request sees it closed, even with the right code.
  EXPECT_EQ(from(20, 20, "999999"), QUON_JOIN_WRONG_CODE);
  EXPECT_EQ(find(alice)->join_enabled, 0);
  EXPECT_EQ(std::count(side.admin_signals.begin(), side.admin_signals.end(), "joinMode.locked"), 1);
  EXPECT_NE(captured_log().find("join window for 'Alice' closed after repeated wrong codes"), std::string::npos);
  EXPECT_EQ(from(30, 30, "123456"), QUON_JOIN_CLOSED);
  // Closed, it still tells the owner what happened; identity.get too, to
  // the admin app only.
  Value got = data(admin, "identity.get", Array{bytes32(0xA1)});
  EXPECT_EQ(got.find("joinMode"), nullptr);
  EXPECT_EQ(diag(at(got, "joinWrongCodes")), "20");
  EXPECT_EQ(diag(at(got, "joinWrongNetworks")), "7");
  // The ordinary app is given access to Alice first, so that its request succeeds and the missing
  // field shows filtering, not a refusal.
  grant(user, 0xA1);
  EXPECT_EQ(data(user, "identity.get", Array{bytes32(0xA1)}).find("joinWrongCodes"), nullptr);
  // Opened again: a fresh count.
  data(admin, "identity.join.enable", Array{bytes32(0xA1), Map{{"code", "123456"}}});
  listed = data(admin, "identity.list").as_array().at(0);
  EXPECT_EQ(listed.find("joinWrongCodes"), nullptr);
  // This network and key were turned away before. Being checked again shows that opening the
  // window clears the counts per requester as well as the total.
  EXPECT_EQ(from(1, 0x51, "654321"), QUON_JOIN_WRONG_CODE);
}

TEST_F(ContactOpsTest, AnExpiredWindowIsClosedWhenARequestFindsIt) {
  data(admin, "identity.join.enable", Array{bytes32(0xA1), Map{{"code", "123456"}, {"ttl", 10}}});
  // The last second is included: with a ttl of 10 the code still works 10 seconds after opening
  // and fails at 11. The window is closed by the check that finds it expired.
  core->seconds += 10;
  EXPECT_EQ(quon_join_check(core, alice, "123456"), 0);
  core->seconds += 1;
  EXPECT_EQ(quon_join_check(core, alice, "123456"), QUON_JOIN_CLOSED);
  EXPECT_EQ(find(alice)->join_enabled, 0);
  EXPECT_NE(captured_log().find("join window for 'Alice' expired"), std::string::npos);
}

TEST_F(ContactOpsTest, AcceptingAJoinAddsTheDevicesSignerAndClosesTheWindow) {
  data(admin, "identity.join.enable", Array{bytes32(0xA1), Map{{"code", "123456"}}});
  Key device(11);
  Bytes cert = certificate(document(0xE5, device, "quon://192.0.2.11:1"), device);
  Bytes meta = cb::encode(Map{{"type", "join-identity"}, {"code", "123456"}});
  // Six digits and the terminating zero.
  char code[7];
  ASSERT_TRUE(quon_join_meta_code(meta.data(), meta.size(), code));
  // Checking the code and storing the request are separate calls, and a right code alone does not
  // close the window. It stays open until the join is accepted.
  ASSERT_EQ(quon_join_check(core, alice, code), 0);
  ASSERT_NE(quon_request_add_incoming(core, alice, cert.data(), cert.size(), meta.data(), meta.size()), nullptr);
  std::uint8_t device_uid[32];
  std::memset(device_uid, 0xE5, 32);
  EXPECT_EQ(at(data(admin, "identity.contact.request.list").as_array().at(0), "kind").as_text(), "join");

  EXPECT_EQ(diag(data(admin, "identity.contact.request.accept", Array{bytes32(0xA1), bytes32(0xE5)})), "true");
  // Accepting a join extends Alice herself: her own signer stays at index 0 and the device's
  // follows at index 1, with its public key only.
  ASSERT_EQ(find(alice)->num_signers, 2);
  EXPECT_EQ(Bytes(find(alice)->signers[1].pubkey, find(alice)->signers[1].pubkey + 32), device.pk);
  EXPECT_EQ(find(alice)->signers[1].has_privkey, 0);
  EXPECT_EQ(core->requests.head, nullptr);  // satisfied and answered
  // The code is still the right one, so this result shows that the accept closed the window and a
  // second device cannot use it again.
  EXPECT_EQ(quon_join_check(core, alice, code), QUON_JOIN_CLOSED);
  EXPECT_NE(captured_log().find("join-identity: Added 1 signer(s) from joining device"), std::string::npos);
}

}  // namespace
}  // namespace quon

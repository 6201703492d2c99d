// The identity operations as apps call them: the genesis of a new identity
// byte for byte, the access forms of list and get, the admin operations'
// answers, and signing and verifying with and without claims.
#include <gtest/gtest.h>
#include <sodium.h>

#include <cstring>
#include <string>
#include <vector>

#include "common/crypto.h"
#include "core/state/apps_db.h"
#include "core/base/crypto.h"
#include "core/base/hooks.h"
#include "core/state/identity.h"
#include "core/ops/identity_ops.h"
#include "core/apps/presence.h"
#include "core/peers/relay.h"
#include "core/state/requests.h"
#include "core/base/rpc.h"
#include "core/tests/ops_fixture.h"

namespace quon {
namespace {

using testing::at;
using testing::bytes;
using testing::bytes32;
using testing::bytes_n;
using testing::cb::Array;
using testing::cb::Bytes;
using testing::cb::Map;
using testing::cb::Value;
using testing::diag;
using testing::from_hex;
using testing::kRfc8032Pub;
using testing::kRfc8032Seed;
using testing::rfc8032_seed_source;
using testing::to_hex;
namespace cb = common::cbor;

// The document signature by its rule, with independent primitives.
Bytes document_signature(const Bytes& data, const Bytes& claim, const std::vector<std::uint8_t>& sk) {
  // The signed value is SHA-256 of the data, XORed byte by byte with SHA-256 of the claim when
  // there is one. With an empty claim it is the plain hash of the data.
  auto m = common::crypto::sha256(data);
  if (!claim.empty()) {
    auto c = common::crypto::sha256(claim);
    for (int i = 0; i < 32; ++i) m[i] ^= c[i];
  }
  Bytes sig(64);
  crypto_sign_detached(sig.data(), nullptr, m.data(), m.size(), sk.data());
  return sig;
}

// Makes the key pair of a seed of 32 equal bytes, matching the seed byte given to
// add_keyed_identity. The 64-byte result is the seed followed by the public key, so the public key
// can be taken from its second half.
std::vector<std::uint8_t> secret_of(std::uint8_t seed_byte) {
  std::vector<std::uint8_t> seed(32, seed_byte), pk(32), sk(64);
  crypto_sign_seed_keypair(pk.data(), sk.data(), seed.data());
  return sk;
}

class IdentityOpsTest : public testing::OpsTest {};

TEST_F(IdentityOpsTest, CreateAnswersTheGenesisItsUidAndItsSignatureForAFixedKey) {
  // Must come before the create: the new key is drawn from this source, and the exact bytes
  // expected below depend on it.
  quon_platform_set_fill_random(rfc8032_seed_source);
  Value d = data(admin, "identity.create", Array{"Alice"});
  const Bytes& genesis = at(d, "data").as_bytes();
  EXPECT_EQ(to_hex(genesis),
            "a6646e616d6565416c6963656474696d651b0000018bcfe5687b655f74797065686964656e74697479657368617265a1647365"
            "6c66f5657772697465a2612a6468617368672464656c6574656468617368677369676e65727381a2667075626b65795820d75a"
            "980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a687369676e65724964582021fe31dfa154a261626b"
            "f854046fd2271b7bed4b6abe45aa58877ef47f9721b9");
  EXPECT_EQ(to_hex(at(d, "uid").as_bytes()), "7b5054d969257212379131551370379d1a536ade2306adad18cb6509fdf18d08");
  const Value& s = at(d, "signed").as_array().at(0);
  EXPECT_EQ(at(s, "uid").as_bytes(), at(d, "uid").as_bytes());
  EXPECT_EQ(to_hex(at(s, "signerId").as_bytes()), "21fe31dfa154a261626bf854046fd2271b7bed4b6abe45aa58877ef47f9721b9");
  EXPECT_EQ(at(s, "algo").as_text(), "ed25519");
  const Bytes& claim = at(s, "claim").as_bytes();
  EXPECT_EQ(to_hex(claim), "a36474696d651b0000018bcfe5687b6474797065686964656e7469747966696e74656e7466637265617465");
  // The genesis signature covers the uid, not the document itself, together with the claim. Seed
  // and public key joined give the 64-byte secret key that libsodium signs with.
  EXPECT_EQ(at(s, "sign").as_bytes(),
            document_signature(at(d, "uid").as_bytes(), claim, from_hex(std::string(kRfc8032Seed) + kRfc8032Pub)));

  // Stored as a local identity with its genesis; this host registered in it.
  const quon_identity_t* id = quon_identity_find(core, at(d, "uid").as_bytes().data());
  ASSERT_NE(id, nullptr);
  EXPECT_EQ(id->has_privkey, 1);
  EXPECT_EQ(Bytes(id->genesis, id->genesis + id->genesis_len), genesis);
  // Comparing whole vectors also shows that the create announced the identity once and handed it
  // to the relay side once.
  EXPECT_EQ(net.announced, std::vector<std::string>{to_hex(id->uid, 32)});
  EXPECT_EQ(net.relay_identities, std::vector<std::string>{to_hex(id->uid, 32)});

  // verifyGenesis needs no index: the document names its own key.
  EXPECT_EQ(diag(data(user, "identity.verifyGenesis", Array{bytes(genesis), at(s, "sign"), bytes(claim)})), "true");
  Bytes other = claim;
  // One flipped bit changes the claim's hash and so the signed value. The claim still has a valid
  // length, so the answer is false and not an error.
  other.back() ^= 1;
  EXPECT_EQ(diag(data(user, "identity.verifyGenesis", Array{bytes(genesis), at(s, "sign"), bytes(other)})), "false");
}

TEST_F(IdentityOpsTest, CreateChecksItsName) {
  EXPECT_EQ(error(admin, "identity.create", Array{7}), "400 Argument 1 (name) must be string");
  // 256 characters are refused, while 255 are accepted further down. The identity index keeps only
  // the first 47 of those, so the stored name can be shorter than the one in the genesis.
  EXPECT_EQ(error(admin, "identity.create", Array{std::string(256, 'n')}), "400 Argument 1 (name) too long");
  EXPECT_EQ(error(user, "identity.create", Array{"x"}), "403 Admin permission required");
  Value d = data(admin, "identity.create", Array{std::string(255, 'n')});
  const quon_identity_t* id = quon_identity_find(core, at(d, "uid").as_bytes().data());
  ASSERT_NE(id, nullptr);
  EXPECT_EQ(std::strlen(id->name), 47u);
}

TEST_F(IdentityOpsTest, VerifyGenesisErrors) {
  // A key of 31 bytes does not count as a key, so this document is reported as having none.
  Bytes genesis_without_key = cb::encode(Map{{"signers", Array{Map{{"pubkey", bytes_n(31, 1)}}}}});
  // Each row breaks one thing and gives the other arguments an accepted size, so the error names
  // the check that stopped it. The claims of 4 and 513 bytes lie just outside the accepted 5 to
  // 512. The later rows pass those size checks and fail on the shape of the genesis, one level
  // deeper each time: the signers entry, its type, its first element, and the key in that.
  struct Case {
    const char* name;
    Array args;
    const char* error;
  } cases[] = {
      {"data not bytes", {"x", bytes_n(64, 0), bytes_n(5, 0)}, "345 Invalid data: expected Buffer."},
      {"data empty", {bytes_n(0, 0), bytes_n(64, 0), bytes_n(5, 0)}, "345 Data too large or empty."},
      {"data too long", {bytes_n(4097, 0), bytes_n(64, 0), bytes_n(5, 0)}, "345 Data too large or empty."},
      {"short signature", {bytes_n(8, 0), bytes_n(63, 0), bytes_n(5, 0)}, "345 Invalid signature: expected Buffer(64)."},
      {"claim missing", {bytes_n(8, 0), bytes_n(64, 0)}, "345 Invalid claim: expected Buffer."},
      {"claim of 4", {bytes_n(8, 0), bytes_n(64, 0), bytes_n(4, 0)}, "345 Claim too large or too small."},
      {"claim of 513", {bytes_n(8, 0), bytes_n(64, 0), bytes_n(513, 0)}, "345 Claim too large or too small."},
      {"no signers", {bytes(cb::encode(Map{{"a", 1}})), bytes_n(64, 0), bytes_n(5, 0)},
       "345 Genesis missing signers array."},
      {"signers not array", {bytes(cb::encode(Map{{"signers", 1}})), bytes_n(64, 0), bytes_n(5, 0)},
       "345 signers is not an array."},
      {"first not map", {bytes(cb::encode(Map{{"signers", Array{1}}})), bytes_n(64, 0), bytes_n(5, 0)},
       "345 signers[0] is not a map."},
      {"short key", {bytes(genesis_without_key), bytes_n(64, 0), bytes_n(5, 0)}, "345 No pubkey found in genesis signers."},
  };
  for (Case& c : cases) EXPECT_EQ(error(user, "identity.verifyGenesis", c.args), c.error) << c.name;
}

TEST_F(IdentityOpsTest, SignAndVerifyWithAndWithoutClaims) {
  // The seed byte 7 is what lets the test compute the expected signatures itself with
  // secret_of(7). The last argument gives the identity its private key, without which signing is
  // refused.
  add_keyed_identity(0xA1, "Alice", 7, true);
  // A user app may sign only with an identity granted to it.
  grant(user, 0xA1);
  Bytes hash(32, 0x42);
  Bytes claim = cb::encode(Map{{"intent", "edit"}, {"time", 5}});
  Value with = data(user, "identity.sign", Array{bytes32(0xA1), bytes(hash), bytes(claim)});
  EXPECT_EQ(at(with, "sign").as_bytes(), document_signature(hash, claim, secret_of(7)));
  Value without = data(user, "identity.sign", Array{bytes32(0xA1), bytes(hash)});
  EXPECT_EQ(at(without, "sign").as_bytes(), document_signature(hash, {}, secret_of(7)));
  // An empty claim is no claim.
  EXPECT_EQ(at(data(user, "identity.sign", Array{bytes32(0xA1), bytes(hash), bytes_n(0, 0)}), "sign").as_bytes(),
            at(without, "sign").as_bytes());
  const Value& sid = at(with, "signerId");

  // Builds the arguments in the order uid, data, signature, signer id, and then the claim if the
  // tail holds one. An empty tail asks about a signature without a claim.
  auto verify = [&](const Value& sign, const Bytes& d, Array tail) {
    Array args{bytes32(0xA1), bytes(d), sign, sid};
    for (auto& t : tail) args.push_back(t);
    return diag(data(user, "identity.verify", args));
  };
  EXPECT_EQ(verify(at(with, "sign"), hash, {bytes(claim)}), "true");
  // Leaving the claim out changes the signed value, so a signature made with a claim does not pass
  // as one made without.
  EXPECT_EQ(verify(at(with, "sign"), hash, {}), "false");
  EXPECT_EQ(verify(at(without, "sign"), hash, {}), "true");
  EXPECT_EQ(verify(at(without, "sign"), Bytes(32, 0x43), {}), "false");
  Bytes changed = claim;
  changed[1] ^= 1;
  EXPECT_EQ(verify(at(with, "sign"), hash, {bytes(changed)}), "false");

  // A claim outside 5..512 bytes is refused, never silently dropped: else a
  // claimless signature would pass under any over-long claim.
  for (std::size_t n : {1u, 4u, 513u}) {
    EXPECT_EQ(error(user, "identity.sign", Array{bytes32(0xA1), bytes(hash), bytes_n(n, 1)}),
              "345 Claim too large or too small.")
        << n;
    EXPECT_EQ(error(user, "identity.verify",
                    Array{bytes32(0xA1), bytes(hash), at(without, "sign"), sid, bytes_n(n, 1)}),
              "345 Claim too large or too small.")
        << n;
  }
}

TEST_F(IdentityOpsTest, SignChecksItsCaller) {
  add_keyed_identity(0xA1, "Alice", 7, true);
  add_keyed_identity(0xB2, "Bob", 8, false);
  // The user is granted the identity that has no private key and not the one that has it. This
  // separates the two refusals below: 0xA1 fails on the grant, 0xB2 passes it and then fails for
  // want of a signer. The rows about the data use the admin, who needs no grant.
  grant(user, 0xB2);
  struct Case {
    const char* name;
    const testing::FakeApp* app;
    Array args;
    const char* error;
  } cases[] = {
      {"uid short", &user, {bytes_n(31, 0xA1), bytes_n(32, 0)}, "345 Invalid uid."},
      {"not granted", &user, {bytes32(0xA1), bytes_n(32, 0)}, "403 Identity not granted"},
      {"no private key", &user, {bytes32(0xB2), bytes_n(32, 0)}, "345 No local signer for identity."},
      {"data not bytes", &admin, {bytes32(0xA1), "x"}, "345 Invalid data: expected Buffer."},
      {"data empty", &admin, {bytes32(0xA1), bytes_n(0, 0)}, "345 Data too large or empty."},
      {"data too long", &admin, {bytes32(0xA1), bytes_n(16385, 0)}, "345 Data too large or empty."},
  };
  for (Case& c : cases) EXPECT_EQ(error(*c.app, "identity.sign", c.args), c.error) << c.name;
}

TEST_F(IdentityOpsTest, VerifyRawChecksAndVerifies) {
  // No identity is added in this test: the operation takes the public key itself, so nothing has
  // to be looked up.
  Bytes hash(32, 9);
  // Five bytes of value 3, the shortest claim accepted.
  Bytes claim(5, 3);
  Bytes sig = document_signature(hash, claim, secret_of(7));
  auto sk = secret_of(7);
  // The second half of the secret key is the public key.
  Bytes pk(sk.begin() + 32, sk.end());
  EXPECT_EQ(diag(data(admin, "identity.verifyRaw", Array{bytes(pk), bytes(hash), bytes(sig), bytes(claim)})), "true");
  EXPECT_EQ(diag(data(admin, "identity.verifyRaw", Array{bytes(pk), bytes(Bytes(32, 8)), bytes(sig), bytes(claim)})),
            "false");
  // The arguments are the ones that verified above, so the refusal is due to the caller alone.
  EXPECT_EQ(error(user, "identity.verifyRaw", Array{bytes(pk), bytes(hash), bytes(sig), bytes(claim)}),
            "403 Admin permission required");
  EXPECT_EQ(error(admin, "identity.verifyRaw", Array{bytes(pk), bytes(hash), bytes(sig), bytes_n(4, 0)}),
            "345 Claim too large or too small.");
}

TEST_F(IdentityOpsTest, TheVerifyBridgeAsksTheAdminApps) {
  // Eve is held here; the signer 0x5D is none of hers (a device of hers
  // this core has not heard of), so only an admin app can vouch for it.
  add_keyed_identity(0xEE, "Eve", 9, false);
  Bytes hash(32, 0x42);
  Array question{bytes32(0xEE), bytes(hash), bytes_n(64, 1), bytes32(0x5D), bytes_n(6, 2)};
  // Nobody can answer: null at once.
  EXPECT_EQ(diag(data(user, "identity.verify", question)), "null");
  // Only a hash is bridged, never a part of longer data.
  Array longer = question;
  // One byte more than a hash. The question is refused before it gets an id, which is why the next
  // one below has id 2 and not 3.
  longer[1] = bytes_n(33, 0x42);
  EXPECT_EQ(error(user, "identity.verify", longer), "345 Invalid data: expected Buffer(32).");

  // From here on an admin app is listening, so the same question can be passed on instead of being
  // answered null.
  subscribe(admin, 90);
  // An empty result means that no reply was sent yet. The request id 31 is kept with the question
  // and comes back as the ack of the late answer.
  EXPECT_TRUE(call(user, "identity.verify", question, 31).empty());  // waiting
  auto items = side.take(admin.id);
  ASSERT_EQ(items.size(), 1u);
  const Value& item = at(items[0], "data");
  EXPECT_EQ(item.as_array().at(0).as_text(), "identity.verify.request");
  const Value& q = item.as_array().at(1);
  EXPECT_EQ(diag(at(q, "id")), "2");  // the unanswerable question had 1
  EXPECT_EQ(at(q, "hash").as_bytes(), hash);
  EXPECT_EQ(at(q, "claim").as_bytes(), Bytes(6, 2));

  // The admin answers by the question's own id, 2, which is separate from the asker's request id
  // 31. The asker then gets the false as the result of its original call.
  EXPECT_EQ(diag(data(admin, "identity.verify.response", Array{2, false})), "true");
  auto answers = side.take(user.id);
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(diag(answers[0]), "{\"data\": false, \"ack\": 31}");
  // Answering removes the question, so a second answer to the same id finds nothing.
  EXPECT_EQ(error(admin, "identity.verify.response", Array{2, true}), "404 Verify request not found");
  // The id must be an integer; a text "1" is not converted.
  EXPECT_EQ(error(admin, "identity.verify.response", Array{"1", true}), "400 Argument 0 (id) must be int");
  EXPECT_EQ(error(admin, "identity.verify.response", Array{1}), "400 Argument 1 (result) must be bool or null");
}

// What no admin app can answer is answered null (unknown signer) at once,
// with an admin app listening: a signer of an identity this core does not
// hold (a backup of another identity restored here), and a question whose
// only listening admin app is the one asking.
TEST_F(IdentityOpsTest, AVerifyQuestionNoAdminAppCanAnswerIsUnknownAtOnce) {
  add_keyed_identity(0xEE, "Eve", 9, false);
  subscribe(admin, 90);
  struct Case {
    const char* name;
    const testing::FakeApp& asker;
    std::uint8_t uid;
  };
  const Case cases[] = {
      {"an identity not held here", user, 0xAB},
      {"the asker is the only admin listening", admin, 0xEE},
  };
  for (const Case& c : cases) {
    Array question{bytes32(c.uid), bytes_n(32, 1), bytes_n(64, 1), bytes32(0x5D)};
    EXPECT_EQ(diag(data(c.asker, "identity.verify", question)), "null") << c.name;
    EXPECT_TRUE(side.take(admin.id).empty()) << c.name << ": the admin apps were asked";
    // Besides the null answer, no question may stay behind, since nobody would ever answer it.
    EXPECT_EQ(core->verify_bridge.head, nullptr) << c.name;
  }
}

TEST_F(IdentityOpsTest, AQuestionWhoseAskerLeftIsDropped) {
  add_keyed_identity(0xEE, "Eve", 9, false);
  subscribe(admin, 90);
  // The question is left waiting. As the first one of this core it has id 1, which the late answer
  // below uses.
  call(user, "identity.verify", Array{bytes32(0xEE), bytes_n(32, 1), bytes_n(64, 1), bytes32(0x5D)}, 31);
  quon_app_register_remove(core, user.id);
  // Removing the app takes its waiting questions along, so a later answer cannot be sent to an app
  // that is gone.
  EXPECT_EQ(core->verify_bridge.head, nullptr);
  EXPECT_EQ(error(admin, "identity.verify.response", Array{1, true}), "404 Verify request not found");
}

TEST_F(IdentityOpsTest, ListAndGetGiveEachCallerItsForm) {
  add_keyed_identity(0xA1, "Alice", 7, true);
  add_keyed_identity(0xB2, "Bob", 8, false);
  add_keyed_identity(0xC3, "Carol", 9, false);
  std::uint8_t a[32], b[32], c[32];
  std::memset(a, 0xA1, 32);
  std::memset(b, 0xB2, 32);
  std::memset(c, 0xC3, 32);
  // Alice has two contacts, Bob and Carol. The user app is granted Alice and allowed to see Bob,
  // so Carol is held by the core but hidden from the app.
  ASSERT_EQ(quon_identity_add_contact(core, a, b), 1);
  ASSERT_EQ(quon_identity_add_contact(core, a, c), 1);
  // The join window is set directly in the record, so that the admin's form has a code to show and
  // the user's form one to leave out.
  quon_identity_find(core, a)->join_enabled = 1;
  std::strcpy(quon_identity_find(core, a)->join_code, "004711");
  grant(user, 0xA1);
  std::uint8_t allow[1][32];
  std::memcpy(allow[0], b, 32);
  ASSERT_EQ(quon_app_db_set_contacts(core, user.id, a, QUON_CONTACTS_ALLOW, allow, 1), 0);

  Value all = data(admin, "identity.list");
  // The admin gets all three identities, whatever the user's contact setting says.
  ASSERT_EQ(all.as_array().size(), 3u);
  const Value& alice = all.as_array()[0];
  EXPECT_EQ(at(alice, "joinCode").as_text(), "004711");
  EXPECT_EQ(at(alice, "contacts").as_array().size(), 2u);
  EXPECT_EQ(at(at(alice, "signers").as_array().at(0), "name").as_text(), "key");

  // The user sees its identity and the one contact its setting allows,
  // without signers or join window.
  Value mine = data(user, "identity.list");
  // Alice by the grant and Bob as an allowed contact; Carol is missing.
  ASSERT_EQ(mine.as_array().size(), 2u);
  EXPECT_EQ(at(mine.as_array()[1], "name").as_text(), "Bob");
  EXPECT_EQ(mine.as_array()[0].find("signers"), nullptr);
  EXPECT_EQ(mine.as_array()[0].find("joinCode"), nullptr);

  EXPECT_NE(data(admin, "identity.get", Array{bytes32(0xA1)}).find("signers"), nullptr);
  // The app was not granted Bob, but being an allowed contact is enough to read him. His own
  // contacts come back empty.
  Value got = data(user, "identity.get", Array{bytes32(0xB2)});
  EXPECT_EQ(got.find("signers"), nullptr);
  EXPECT_EQ(at(got, "contacts").as_array().size(), 0u);
  // Carol exists but is not shown to this app, which gives 403. For the admin, a uid that the core
  // does not hold gives 404.
  EXPECT_EQ(error(user, "identity.get", Array{bytes32(0xC3)}), "403 Identity not granted");
  EXPECT_EQ(error(admin, "identity.get", Array{bytes32(0xD4)}), "404 Identity not found");
  // A wrong type and a wrong length have separate messages.
  EXPECT_EQ(error(user, "identity.get", Array{"x"}), "400 Argument 1 must be Buffer");
  EXPECT_EQ(error(user, "identity.get", Array{bytes_n(31, 0)}), "400 Argument 1 must be Buffer(32)");
}

TEST_F(IdentityOpsTest, ContactListsShowOnlyWhatTheAppsContactSettingShows) {
  add_keyed_identity(0xA1, "Alice", 7, true);
  add_keyed_identity(0xB2, "Bob", 8, false);
  add_keyed_identity(0xC3, "Carol", 9, false);
  std::uint8_t a[32], b[32];
  std::memset(a, 0xA1, 32);
  std::memset(b, 0xB2, 32);
  ASSERT_EQ(quon_identity_add_contact(core, a, b), 1);
  std::uint8_t c[32];
  std::memset(c, 0xC3, 32);
  ASSERT_EQ(quon_identity_add_contact(core, a, c), 1);
  grant(user, 0xA1);

  // Without a setting every contact is hidden: no list names one.
  Value got = data(user, "identity.get", Array{bytes32(0xA1)});
  EXPECT_EQ(diag(at(got, "contacts")), "[]");
  Value listed = data(user, "identity.list");
  ASSERT_EQ(listed.as_array().size(), 1u);
  // get answers an empty array when every contact is hidden, while list leaves the field out.
  EXPECT_EQ(listed.as_array()[0].find("contacts"), nullptr);

  // Allowed one, the app sees that one everywhere; the admin sees both.
  std::uint8_t allow[1][32];
  std::memcpy(allow[0], b, 32);
  ASSERT_EQ(quon_app_db_set_contacts(core, user.id, a, QUON_CONTACTS_ALLOW, allow, 1), 0);
  // The diagnostic text of an array holding one byte string, Bob's uid.
  const std::string only_bob = "[h'" + to_hex(b, 32) + "']";
  EXPECT_EQ(diag(at(data(user, "identity.get", Array{bytes32(0xA1)}), "contacts")), only_bob);
  listed = data(user, "identity.list");
  // Allowing Bob has two effects on the list: he gets an entry of his own, and his uid appears
  // among Alice's contacts.
  ASSERT_EQ(listed.as_array().size(), 2u);
  EXPECT_EQ(diag(at(listed.as_array()[0], "contacts")), only_bob);
  EXPECT_EQ(at(data(admin, "identity.get", Array{bytes32(0xA1)}), "contacts").as_array().size(), 2u);
  EXPECT_EQ(at(data(admin, "identity.list").as_array()[0], "contacts").as_array().size(), 2u);
}

TEST_F(IdentityOpsTest, EachAppLeavesOnlyAFewVerifyQuestionsWaiting) {
  add_keyed_identity(0xEE, "Eve", 9, false);
  testing::FakeApp other = admitted_app(3, "other", 2, testing::Ask{{"ostrel"}, false, true});
  subscribe(admin, 90);
  // Returns what was sent back at once: empty while the question waits, one item when it was
  // refused.
  auto ask = [&](const testing::FakeApp& app, int id) {
    return call(app, "identity.verify", Array{bytes32(0xEE), bytes_n(32, 1), bytes_n(64, 1), bytes32(0x5D)}, id);
  };
  // Fills the app's allowance exactly. Each question is also passed to the admin, which the next
  // line counts, emptying the admin's queue for the later check.
  for (int i = 0; i < kQuonVerifyMaxPendingPerApp; ++i) EXPECT_TRUE(ask(user, 40 + i).empty());
  EXPECT_EQ(side.take(admin.id).size(), static_cast<std::size_t>(kQuonVerifyMaxPendingPerApp));
  auto refused = ask(user, 60);
  ASSERT_EQ(refused.size(), 1u);
  EXPECT_EQ(error_of(refused[0]), "400 Too many pending verify requests");
  EXPECT_TRUE(side.take(admin.id).empty());  // the admins are not asked
  // Another app is not held back, and an answer makes room again.
  EXPECT_TRUE(ask(other, 70).empty());
  // Id 1 is the user's first question. Answering it lowers the user's count by one, so one more
  // question fits.
  EXPECT_EQ(diag(data(admin, "identity.verify.response", Array{1, true})), "true");
  EXPECT_TRUE(ask(user, 61).empty());

  // Leaving drops every question of the app, and only those.
  quon_app_register_remove(core, user.id);
  // The user has its full allowance waiting again and the other app has one question. After the
  // removal just that one may remain.
  int left = 0;
  for (auto* e = core->verify_bridge.head; e != nullptr; e = e->next) ++left;
  EXPECT_EQ(left, 1);
}

TEST_F(IdentityOpsTest, ListStopsAtSixtyFourEntries) {
  add_keyed_identity(0x01, "Mine", 7, true);
  std::uint8_t mine[32];
  std::memset(mine, 0x01, 32);
  // With the identity itself, the 70 contacts make 71 visible entries, more than the 64 that a
  // list holds.
  for (int i = 0; i < 70; ++i) {
    quon_identity_t id{};
    std::memset(id.uid, 0x80, 32);
    // The first byte alone tells the contacts apart; i stays below 70, so no uid repeats.
    id.uid[0] = static_cast<std::uint8_t>(i);
    std::snprintf(id.name, sizeof id.name, "c%d", i);
    ASSERT_EQ(quon_identity_index_put(core, &id), 0);
    ASSERT_EQ(quon_identity_add_contact(core, mine, id.uid), 1);
  }
  grant(user, 0x01);
  // Every contact is shown to the app, so the limit of the list is what shortens the answer and
  // not the contact setting.
  ASSERT_EQ(quon_app_db_set_contacts(core, user.id, mine, QUON_CONTACTS_ALL, nullptr, 0), 0);
  EXPECT_EQ(data(user, "identity.list").as_array().size(), 64u);
}

TEST_F(IdentityOpsTest, UpdateRemoveAndSignerAnswers) {
  add_keyed_identity(0xA1, "Alice", 7, true);
  std::uint8_t a[32];
  std::memset(a, 0xA1, 32);
  // A head hash of 31 bytes is ignored, not refused: the update answers success, and with nothing
  // to change the file keeps the same bytes.
  auto before = testing::read_file(file(kQuonIdentityDbFile));
  EXPECT_EQ(diag(data(admin, "identity.update", Array{bytes32(0xA1), Map{{"headHash", bytes_n(31, 1)}}})),
            "{\"success\": true}");
  EXPECT_EQ(testing::read_file(file(kQuonIdentityDbFile)), before);
  data(admin, "identity.update",
       Array{bytes32(0xA1), Map{{"name", "Alicia"},
                                {"hosts", Array{Map{{"hostId", bytes32(0x70)}, {"transports", Array{"quon://192.0.2.1:5"}}}}},
                                {"headHash", bytes32(0x33)}}});
  const quon_identity_t* id = quon_identity_find(core, a);
  EXPECT_STREQ(id->name, "Alicia");
  // The identity had no hosts before, so the one in the update is the whole list.
  ASSERT_EQ(id->num_hosts, 1);
  EXPECT_STREQ(id->hosts->transports[0], "quon://192.0.2.1:5");
  EXPECT_EQ(id->has_head_hash, 1);
  EXPECT_EQ(error(admin, "identity.update", Array{bytes32(0xA1), 5}), "400 Argument 2 must be object");
  EXPECT_EQ(error(admin, "identity.update", Array{bytes32(0xD4), Map{}}), "404 Identity not found");

  Value made = data(admin, "identity.signer.create", Array{bytes32(0xA1), "phone"});
  EXPECT_EQ(at(made, "pubkey").as_bytes().size(), 32u);
  // The signer that came with the identity and the new one.
  EXPECT_EQ(quon_identity_find(core, a)->num_signers, 2);
  EXPECT_EQ(diag(data(admin, "identity.signer.add", Array{bytes32(0xA1), bytes32(0x99)})), "{\"added\": true}");
  // Adding the same key again answers false and writes nothing, so the file is compared with this
  // copy taken after the first add.
  auto written = testing::read_file(file(kQuonIdentityDbFile));
  EXPECT_EQ(diag(data(admin, "identity.signer.add", Array{bytes32(0xA1), bytes32(0x99)})), "{\"added\": false}");
  EXPECT_EQ(testing::read_file(file(kQuonIdentityDbFile)), written);
  EXPECT_EQ(error(admin, "identity.signer.add", Array{bytes32(0xA1), bytes_n(31, 0)}),
            "400 Argument 2 (pubkey) must be 32 bytes");
  Bytes sid(32);
  // A signer is removed by its id, which is the SHA-256 of its public key. Here the id is worked
  // out from the 32 bytes of 0x99 added above.
  quon_sha256(Bytes(32, 0x99).data(), 32, sid.data());
  EXPECT_EQ(diag(data(admin, "identity.signer.remove", Array{bytes32(0xA1), bytes(sid)})), "true");
  EXPECT_EQ(error(admin, "identity.signer.remove", Array{bytes32(0xA1), bytes(sid)}), "404 Signer not found in identity");
  EXPECT_EQ(error(admin, "identity.signer.create", Array{bytes_n(3, 0)}), "400 Argument 1 (identityUid) must be 32 bytes");

  // Removing closes its connections and forgets its requests.
  quon_connection_t& c = core->connections[4];
  c.state = QUON_CONNECTION_CONNECTED;
  std::memcpy(c.luid, a, 32);
  Bytes doc = cb::encode(Map{{"uid", bytes32(0xB2)}, {"name", "Bob"}});
  // A pending request addressed to Alice, so that the empty queue after the removal means
  // something.
  ASSERT_NE(quon_request_add_incoming(core, a, doc.data(), doc.size(), nullptr, 0), nullptr);
  EXPECT_EQ(diag(data(admin, "identity.remove", Array{bytes32(0xA1)})), "true");
  EXPECT_EQ(net.closed, std::vector<int>{4});
  EXPECT_EQ(core->requests.head, nullptr);
  // Looked up again by uid: the pointer found earlier must not be used once the identity is
  // removed.
  EXPECT_EQ(quon_identity_find(core, a), nullptr);
  EXPECT_EQ(error(admin, "identity.remove", Array{bytes32(0xA1)}), "404 Identity not found");
  EXPECT_EQ(error(admin, "identity.remove", Array{1}), "400 Argument 1 (uid) must be Buffer(32)");
}

// A new local signer gives this host, in its identity, the servers of the
// relay clients as transports, so that a certificate exported before any
// relay session is up already says how to reach it.
TEST_F(IdentityOpsTest, ANewSignerGivesThisHostTheRelayServersAsTransports) {
  // Collects the transports that the identity lists for this host. Entries of other hosts are
  // skipped, and an entry without the field adds nothing, so an empty result covers both a missing
  // host and one without transports.
  auto transports = [&](const Value& uid) {
    std::vector<std::string> out;
    const Value got = data(admin, "identity.get", Array{uid});
    for (const Value& host : at(got, "hosts").as_array()) {
      if (at(host, "hostId").as_bytes() != Bytes(side.host_id, side.host_id + 32)) continue;
      if (const Value* list = host.find("transports")) {
        for (const Value& t : list->as_array()) out.push_back(t.as_text());
      }
    }
    return out;
  };
  // A copy, so the uid stays usable after the answer it was read from is gone.
  const Value uid = at(data(admin, "identity.create", Array{"Alice"}), "uid");
  EXPECT_TRUE(transports(uid).empty());  // no relay client yet

  ASSERT_NE(quon_relay_client_add(core, "192.0.2.7:4007", uid.as_bytes().data()), nullptr);
  // Alice was created before the relay client existed, so it is the new signer that brings the
  // server into her host entry.
  data(admin, "identity.signer.create", Array{uid, "phone"});
  EXPECT_EQ(transports(uid), std::vector<std::string>{"relay://192.0.2.7:4007"});
  // An identity created while a relay client exists has the transport from the start, since
  // creating it also makes a local signer.
  const Value other = at(data(admin, "identity.create", Array{"Bob"}), "uid");
  EXPECT_EQ(transports(other), std::vector<std::string>{"relay://192.0.2.7:4007"});
}

TEST_F(IdentityOpsTest, ExportAndImport) {
  add_keyed_identity(0xA1, "Alice", 7, true);
  Value exported = data(admin, "identity.export", Array{bytes32(0xA1)});
  EXPECT_EQ(at(exported, "name").as_text(), "Alice");
  // The export must not carry the private key, although this identity has one.
  EXPECT_EQ(exported.find("privkey"), nullptr);
  EXPECT_EQ(error(admin, "identity.export", Array{bytes32(0xD4)}), "343 Failed to export identity.");
  EXPECT_EQ(error(admin, "identity.export", Array{1}), "8 Missing export uid argument, expecting Buffer(32)");

  // An import names a host's id host_id, while identity.update takes hostId. The second host has
  // no transports and the first one has a name, to show what the import leaves out.
  Bytes doc = cb::encode(Map{{"uid", bytes32(0xB2)},
                             {"name", "Bob"},
                             {"signers", Array{Map{{"pubkey", bytes32(0x21)}, {"name", "laptop"}}}},
                             {"hosts", Array{Map{{"host_id", bytes32(0x70)}, {"name", "not taken"},
                                                 {"transports", Array{"quon://192.0.2.7:9"}}},
                                             Map{{"host_id", bytes32(0x71)}}}}});
  // The replace covers all 64 characters, so the expected text holds just the hex form of the uid.
  EXPECT_EQ(diag(data(admin, "identity.contact.import", Array{bytes(doc)})),
            "{\"uid\": h'" + std::string(64, 'b').replace(0, 64, to_hex(Bytes(32, 0xB2))) + "', \"name\": \"Bob\"}");
  std::uint8_t b[32];
  std::memset(b, 0xB2, 32);
  const quon_identity_t* bob = quon_identity_find(core, b);
  ASSERT_NE(bob, nullptr);
  ASSERT_EQ(bob->num_hosts, 1);  // the host without transports is left out
  // The host's name in the document is not taken over.
  EXPECT_STREQ(bob->hosts->name, "");
  // The same document again is refused because the uid is now held; the import does not merge.
  EXPECT_EQ(error(admin, "identity.contact.import", Array{bytes(doc)}), "202 Identity already exists.");

  // The checks run in the order size, uid, name, signers, and each document is complete up to the
  // field it fails on. A name of 48 characters is refused here, where identity.create shortens a
  // long one.
  struct Case {
    const char* name;
    Value arg;
    const char* error;
  } cases[] = {
      {"not bytes", Value("x"), "76 Expected argument 1 to be Buffer"},
      {"too large", bytes_n(16385, 0), "76 Import data too large"},
      {"no uid", bytes(cb::encode(Map{{"name", "x"}})), "76 Invalid import format - expected { uid, name, signers }"},
      {"short uid", bytes(cb::encode(Map{{"uid", bytes_n(31, 0)}})), "76 Invalid uid field"},
      {"name of 48", bytes(cb::encode(Map{{"uid", bytes32(5)}, {"name", std::string(48, 'n')}})),
       "76 Missing or invalid name field"},
      {"no signers", bytes(cb::encode(Map{{"uid", bytes32(5)}, {"name", "n"}})), "76 Identity has no signers"},
  };
  for (Case& c : cases) EXPECT_EQ(error(admin, "identity.contact.import", Array{c.arg}), c.error) << c.name;

  std::uint8_t a[32];
  std::memset(a, 0xA1, 32);
  ASSERT_EQ(quon_identity_add_contact(core, a, b), 1);
  EXPECT_EQ(diag(data(admin, "identity.contact.list", Array{bytes32(0xA1)})),
            "[{\"uid\": h'" + to_hex(Bytes(32, 0xB2)) + "', \"name\": \"Bob\"}]");
  // Bob has no contacts of his own, which this operation answers with an error and not with an
  // empty list.
  EXPECT_EQ(error(admin, "identity.contact.list", Array{bytes32(0xB2)}), "400 Contact identity has no contacts list");
}

std::vector<Bytes> g_replies;
// The reply callback has no user pointer, so the replies go to a global. The bytes are copied, and
// the test decodes them after the call has returned.
int capture_reply(rpc_server_req_t*, const std::uint8_t* bytes, std::size_t length) {
  g_replies.emplace_back(bytes, bytes + length);
  return 0;
}

TEST_F(IdentityOpsTest, GetWithoutAnAppAnswersOnlyAnAuthenticatedCore) {
  add_keyed_identity(0xA1, "Alice", 7, true);
  // A server of the core's own whose requests carry no app entry.
  rpc_server_t* server = rpc_server_init(core, capture_reply);
  rpc_handler_t get{"identity.get", nullptr, nullptr, quon_op_identity_get, nullptr};
  rpc_server_register(server, &get);
  Bytes frame = cb::encode(Map{{"op", "identity.get"}, {"args", Array{bytes32(0xA1)}}, {"id", 3}});
  // Sends the same request from the given connection. The old replies are cleared first, and
  // anything but exactly one reply gives a null value, which fails the checks that follow.
  auto ask = [&](quon_connection_t* from) {
    g_replies.clear();
    rpc_server_receive(server, from, nullptr, frame.data(), frame.size());
    return g_replies.size() == 1 ? *cb::decode(g_replies[0]) : Value();
  };
  // Without an app and without a connection there is nobody to authorise, so the request is
  // refused. The 3 is the id from the frame.
  EXPECT_EQ(diag(ask(nullptr)), "{\"data\": {\"code\": 403, \"msg\": \"Identity not granted\"}, \"err\": 3}");
  quon_connection_t* c = &core->connections[3];
  c->state = QUON_CONNECTION_CONNECTED;
  c->protocol_state = kQuonProtocolRunning;
  // The connection is up and its protocol is running, yet this flag alone keeps it refused.
  // Clearing it below is the single change that turns the refusal into the full answer, signers
  // included.
  c->contact_request = 1;
  EXPECT_NE(ask(c).find("err"), nullptr);  // a requester not yet known
  c->contact_request = 0;
  Value full = ask(c);
  EXPECT_NE(at(full, "data").find("signers"), nullptr) << diag(full);
  rpc_server_free(server);
}

// A change that did not reach the file is not kept in memory either, where
// the next unrelated write would persist it.
TEST_F(IdentityOpsTest, AFailedUpdateLeavesTheIdentityAsItWas) {
  add_keyed_identity(0xA1, "Alice", 7, true);
  std::uint8_t a[32];
  std::memset(a, 0xA1, 32);
  auto before = testing::read_file(file(kQuonIdentityDbFile));
  testing::count_writes();
  // Fails the write of the next update after its arguments were accepted, so the update has to
  // undo its changes to name, hosts and head hash.
  testing::write_failing() = true;
  EXPECT_EQ(error(admin, "identity.update",
                  Array{bytes32(0xA1), Map{{"name", "Alicia"},
                                           {"hosts", Array{Map{{"hostId", bytes32(0x70)}}}},
                                           {"headHash", bytes32(0x33)}}}),
            "500 Failed to save identity");
  // Must be switched off before the save below, which has to reach the file.
  testing::write_failing() = false;
  const quon_identity_t* id = quon_identity_find(core, a);
  EXPECT_STREQ(id->name, "Alice");
  EXPECT_EQ(id->num_hosts, 0);
  EXPECT_EQ(id->hosts, nullptr);
  EXPECT_EQ(id->has_head_hash, 0);
  // Writes out what memory holds now. The same bytes as before the failed update show that nothing
  // of it was left behind, including in fields not checked one by one above.
  ASSERT_EQ(quon_identity_save(core, nullptr), 0);
  EXPECT_EQ(testing::read_file(file(kQuonIdentityDbFile)), before);
}

// What an update may store, get and contact.list can answer, however
// large; the hosts kept are bounded, the newest first.
TEST_F(IdentityOpsTest, GetAndContactListAnswerAllThatIsStored) {
  add_keyed_identity(0xA1, "Alice", 7, true);
  std::uint8_t a[32];
  std::memset(a, 0xA1, 32);
  Array hosts;
  // Three hosts more than are kept, each with its texts filled to the field size less one for the
  // terminator, to make the answer as large as possible. The ids count up from 0.
  for (int i = 0; i < kQuonHostsKept + 3; ++i) {
    std::string t(kQuonTransportSize - 1, 't');
    hosts.push_back(Map{{"hostId", bytes32(static_cast<std::uint8_t>(i))},
                        {"name", std::string(kQuonNameSize - 1, 'n')},
                        {"role", std::string(kQuonRoleSize - 1, 'r')},
                        {"transports", Array{t, t, t, t}}});
  }
  data(admin, "identity.update", Array{bytes32(0xA1), Map{{"hosts", hosts}}});
  // More than the 64 entries at which identity.list stops; that limit does not apply to the
  // contacts in these two answers.
  constexpr int kContacts = 120;
  for (int i = 0; i < kContacts; ++i) {
    quon_identity_t c{};
    std::memset(c.uid, 0x80, 32);
    c.uid[0] = static_cast<std::uint8_t>(i);
    std::memset(c.name, 'c', kQuonNameSize - 1);
    ASSERT_EQ(quon_identity_index_put(core, &c), 0);
    ASSERT_EQ(quon_identity_add_contact(core, a, c.uid), 1);
  }
  Value got = data(admin, "identity.get", Array{bytes32(0xA1)});
  const auto& shown = at(got, "hosts").as_array();
  ASSERT_EQ(shown.size(), static_cast<std::size_t>(kQuonHostsKept));
  // The hosts at the front of the list are kept and the last three dropped, so the last one shown
  // has the id kQuonHostsKept - 1.
  EXPECT_EQ(at(shown.back(), "hostId"), bytes32(kQuonHostsKept - 1));
  EXPECT_EQ(at(got, "contacts").as_array().size(), static_cast<std::size_t>(kContacts));
  EXPECT_EQ(data(admin, "identity.contact.list", Array{bytes32(0xA1)}).as_array().size(),
            static_cast<std::size_t>(kContacts));
}

// An update whose write drops old hosts to fit the file, of the very
// identity it renames, keeps a consistent host list.
TEST_F(IdentityOpsTest, AnUpdateWhoseWriteDropsHostsKeepsItsList) {
  // Forty identities, each with a full list of wide hosts, come to more than the file may hold, so
  // the next write has to drop hosts. The uids run from 0x80 to 0xA7 and do not repeat.
  for (int c = 0; c < 40; ++c) {
    quon_identity_t id{};
    std::memset(id.uid, 0x80 + c, 32);
    std::strcpy(id.name, "contact");
    testing::add_wide_hosts(&id, kQuonHostsKept, static_cast<std::uint8_t>(c), false);
    ASSERT_EQ(quon_identity_index_put(core, &id), 0);
  }
  // Renames the first of the forty. Its own hosts are among those dropped during the write, so the
  // update must not put back or keep using the list it had before.
  data(admin, "identity.update", Array{bytes32(0x80), Map{{"name", "renamed"}}});
  std::uint8_t first[32];
  std::memset(first, 0x80, 32);
  const quon_identity_t* id = quon_identity_find(core, first);
  EXPECT_STREQ(id->name, "renamed");
  // The count and the pointer have to agree: a count left above zero would send readers into a
  // list that is gone.
  EXPECT_EQ(id->num_hosts, 0);
  EXPECT_EQ(id->hosts, nullptr);
  EXPECT_LE(testing::read_file(file(kQuonIdentityDbFile)).size(), kQuonIdentityDbMax);
}

}  // namespace
}  // namespace quon

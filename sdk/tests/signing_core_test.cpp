// The document store signing and verifying through the real core: one app,
// admitted in process, whose store has every insert and edit signed by an
// identity the core holds, and a second store that takes those versions in
// and checks them through the same core.
#include <gtest/gtest.h>
#include <unistd.h>

#include "document-store/store.h"
#include "document-store/testing/memory_persistence.h"
#include "sdk/signing.h"
#include "sdk/tests/core_harness.h"
#include "sdk/tests/test_util.h"

namespace sdk::testing {
namespace {

namespace ds = document_store;

template <class T, class E>
T must(std::expected<T, E> r) {
  if (!r) ADD_FAILURE() << r.error().message();
  return std::move(*r);
}

ds::Document note(const cb::Bytes& uid, const std::string& title, std::uint64_t time) {
  return ds::Document(cb::Value(cb::Map{{"uid", uid},
                                        {"time", time},
                                        {"write", cb::Map{{"*", "any"}, {"$delete", "any"}}},
                                        {"title", title}}));
}

class SigningThroughTheCore : public ::testing::Test {
 protected:
  void SetUp() override {
    ConnectOptions options;
    options.credential = Credential::ephemeral();
    options.protocols = {"ostrel"};
    options.admin = true;  // only an admin app may make an identity
    int fd = core.connect(true);
    auto made = App::connect_fd_with(fd, "signing-e2e", options);
    ::close(fd);
    ASSERT_TRUE(made.has_value()) << made.error().message();
    app = share_app(std::move(*made));

    std::lock_guard lock(app->mutex);
    auto created = app->app->rpc().call("identity.create", cb::Array{"Ada"});
    ASSERT_TRUE(created.has_value()) << created.error().message();
    identity = *created;
    uid = identity.find("uid")->as_bytes();
  }

  ds::DocumentStore store(bool with_signer) {
    ds::DocumentStore s(std::make_shared<ds::fakes::MemoryPersistence>());
    if (with_signer) s = std::move(s).with_signer(std::make_shared<QuonSigner>(app));
    return std::move(s).with_verifier(std::make_shared<QuonVerifier>(app));
  }

  CoreHarness core;
  SharedApp app;
  cb::Value identity;  // identity.create's answer: uid, data (the genesis), signed
  cb::Bytes uid;
};

TEST_F(SigningThroughTheCore, InsertsAndEditsAreSignedAndInjectedVersionsVerified) {
  auto local_persistence = std::make_shared<ds::fakes::MemoryPersistence>();
  ds::DocumentStore local = ds::DocumentStore(local_persistence)
                                .with_signer(std::make_shared<QuonSigner>(app))
                                .with_verifier(std::make_shared<QuonVerifier>(app));
  const ds::Hash genesis = must(local.insert("note", note(uid, "first", 1000), cb::Bytes{0x01}));
  auto retitle = ds::Update::from_cbor_map(cb::Value(cb::Map{{"$set", cb::Map{{"title", "second"}}}}));
  ASSERT_TRUE(retitle.has_value());
  const ds::Hash edit = must(local.edit_at(ds::Filter().by_hash(genesis), *retitle, uid, 1100)).hash;

  std::vector<ds::LogEntry> versions;
  for (const ds::Hash& h : {genesis, edit}) {
    auto entry = must(local_persistence->get_log(h));
    ASSERT_TRUE(entry.has_value());
    ASSERT_TRUE(entry->signed_.has_value());
    ASSERT_EQ(entry->signed_->size(), 1u);
    const ds::Signature& sig = entry->signed_->front();
    EXPECT_EQ(sig.uid, uid);
    EXPECT_EQ(sig.algo, "ed25519");
    EXPECT_EQ(sig.sign.size(), 64u);
    ASSERT_TRUE(sig.signer_id.has_value());
    EXPECT_EQ(sig.signer_id->size(), 32u);
    EXPECT_TRUE(sig.claim.has_value());
    versions.push_back(std::move(*entry));
  }
  // Both versions were signed by the identity's one signer.
  EXPECT_EQ(versions[1].signed_->front().signer_id, versions[0].signed_->front().signer_id);

  // A store that only takes versions in: a forged signature is refused,
  // the real ones are accepted, and the head is the edited note.
  ds::DocumentStore remote = store(false);
  ds::SyncItem forged = ds::DocumentStore::change_to_sync_item(versions[0]);
  forged.signed_->front().sign[0] ^= 0x01;
  EXPECT_EQ(remote.inject(forged, cb::Bytes{0x02}).describe(), "rejected: invalid signature");
  for (const ds::LogEntry& v : versions) {
    EXPECT_EQ(remote.inject(ds::DocumentStore::change_to_sync_item(v), cb::Bytes{0x02}).describe(), "accepted");
  }
  auto head = must(remote.get(genesis));
  ASSERT_TRUE(head.has_value());
  EXPECT_EQ(*head->get("title"), cb::Value("second"));

  // The same as one page: its checks in flight together, the same outcomes.
  ds::DocumentStore paged = store(false);
  std::vector<ds::SyncItem> page = {forged};
  for (const ds::LogEntry& v : versions) page.push_back(ds::DocumentStore::change_to_sync_item(v));
  std::vector<std::string> outcomes;
  for (const ds::InjectOutcome& o : paged.inject_page(page, cb::Bytes{0x02})) outcomes.push_back(o.describe());
  EXPECT_EQ(outcomes, (std::vector<std::string>{"rejected: invalid signature", "accepted", "accepted"}));
  EXPECT_EQ(*must(paged.get(genesis))->get("title"), cb::Value("second"));
}

// An identity's genesis names itself: its hash is its uid, and the core
// checks it against the key the genesis carries.
TEST_F(SigningThroughTheCore, TheIdentityGenesisIsCheckedAgainstItsOwnKey) {
  const cb::Value& signed_by = identity.find("signed")->as_array().at(0);
  ds::Signature sig;
  sig.uid = uid;
  sig.signer_id = signed_by.find("signerId")->as_bytes();
  sig.algo = "ed25519";
  sig.sign = signed_by.find("sign")->as_bytes();
  const cb::Bytes claim = signed_by.find("claim")->as_bytes();
  cb::Bytes data = identity.find("data")->as_bytes();
  const ds::Hash hash = *ds::Hash::from_bytes(uid);
  ASSERT_EQ(ds::Hash::of_bytes(data), hash);

  QuonVerifier verifier(app);
  EXPECT_EQ(verifier.verify(uid, hash, sig, claim, data), ds::VerifyOutcome::Valid);
  data.back() ^= 0x01;
  EXPECT_EQ(verifier.verify(uid, hash, sig, claim, data), ds::VerifyOutcome::Invalid);
}

}  // namespace
}  // namespace sdk::testing

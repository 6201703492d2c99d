// The serving half of document sync over real stores: ingest outcomes, the
// discovery answer, and the peer methods called through QuonSyncPeer over
// an Rpc wired to the server.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <set>

#include "document-store/tests/sync_nodes.h"
#include "sdk/sync_discovery.h"
#include "sdk/sync_endpoints.h"
#include "sdk/sync.h"
#include "sdk/sync_ingest.h"
#include "sdk/tests/test_util.h"

namespace sdk::testing {
namespace {

using namespace document_store::sync_testing;
using document_store::Document;
using document_store::LogEntry;
using document_store::Signature;

// The share map names its readers by lower-case hex text, while luid, ruid and signature uids stay
// raw bytes, so bob is needed in both forms.
const std::string kBobHex = document_store::bytes_to_lower_hex(kBob);

// Extra entries land inside the share map beside users, not at the top of the document:
// {{"public", true}} gives share = {users: {bob: true}, public: true}.
Map readable_by_bob(Map extra = {}) {
  Map share{{"users", Map{{Value(kBobHex), true}}}};
  for (auto& e : extra) share.push_back(std::move(e));
  return Map{{"share", Value(std::move(share))}};
}
// Extra entries stand at the top level beside parent, so readable_by_bob() can be passed as extra
// to give the child its own share map.
Map child_of(const SyncHash& parent, Map extra = {}) {
  Map m{{"parent", Value::bytes(parent.span())}};
  for (auto& e : extra) m.push_back(std::move(e));
  return m;
}

// The set folds repeats together, so a test that must rule out duplicates also compares the size
// of the list itself.
std::set<SyncHash> hashes_of(const std::vector<SyncItem>& items) {
  std::set<SyncHash> out;
  for (const SyncItem& item : items) out.insert(item.hash);
  return out;
}

// The store's receive time of each listed version, ascending.
void expect_receive_order(const std::vector<SyncItem>& items) {
  // Starting at 1 lets an empty or one-item list pass; equal neighbouring times are accepted too.
  for (std::size_t i = 1; i < items.size(); ++i) {
    EXPECT_LE(receive_time(items[i - 1]), receive_time(items[i]));
  }
}

// ---- Ingest ---------------------------------------------------------------------

struct Captured {
  IngestOutcome outcome;
  std::string err;
};

// Takes the item by value because ingest_envelope consumes it; the caller's copy stays usable.
// gtest allows one stderr capture at a time, so this must not be called while another capture is
// open.
Captured ingest(Node& to, SyncItem item) {
  ::testing::internal::CaptureStderr();
  IngestOutcome outcome = ingest_envelope(to.store, to.luid, std::move(item));
  return {outcome, ::testing::internal::GetCapturedStderr()};
}

// The steps build on one another in node b: first has to be injected before it can be unchanged or
// purged, and second has to stay out of the log through each refused attempt.
TEST(SyncIngest, Outcomes) {
  Node a(1);
  Node b(2);
  const SyncHash first = a.insert({}, 1000);

  Captured stored = ingest(b, a.item(first));
  EXPECT_EQ(stored.outcome, IngestOutcome::injected());
  EXPECT_EQ(stored.err, "");
  EXPECT_EQ(ingest(b, a.item(first)).outcome, IngestOutcome::unchanged());

  // One altered byte: dropped before the store sees it.
  const SyncHash second = a.insert({}, 1001);
  SyncItem damaged = a.item(second);
  // Flipping the lowest bit of the last byte keeps the length, while the item still carries the
  // hash of the unaltered data.
  damaged.data.back() ^= 1;
  Captured dropped = ingest(b, damaged);
  EXPECT_EQ(dropped.outcome, IngestOutcome::failed());
  EXPECT_EQ(dropped.err, "[sync] envelope hash mismatch for " + second.to_hex().substr(0, 12) + " — dropped\n");
  EXPECT_FALSE(b.logged(second));

  SyncItem unsigned_item = a.item(second);
  // The data still match the hash, so this item gets past the hash check and is turned down at
  // injection instead, which the different message shows.
  unsigned_item.signed_.reset();
  Captured refused = ingest(b, unsigned_item);
  EXPECT_EQ(refused.outcome, IngestOutcome::failed());
  EXPECT_EQ(refused.err, "[sync] inject rejected: invalid signature\n");

  // The first signature checks out, the second names a key the core lacks.
  SyncItem cosigned = a.item(second);
  // Copying a good signature and changing only uid and signer_id leaves an entry that differs from
  // alice's just in whose key it names.
  Signature stranger = cosigned.signed_->front();
  stranger.uid = kBob;
  stranger.signer_id = cbor::Bytes{9};
  cosigned.signed_->push_back(stranger);
  b.verifier->set_known_signers({kAlice});
  Captured stopped = ingest(b, cosigned);
  // Unlike failed, stopped carries the uid and signer id of the key that was lacking, and nothing
  // is printed. The good first signature is not enough to get the version logged.
  EXPECT_EQ(stopped.outcome, IngestOutcome::stopped(kBob, cbor::Bytes{9}));
  EXPECT_EQ(stopped.err, "");
  EXPECT_FALSE(b.logged(second));

  // Purging bans the root, so the same envelope that was injected and then unchanged above is now
  // rejected.
  ASSERT_TRUE(b.store.purge(first));
  Captured banned = ingest(b, a.item(first));
  EXPECT_EQ(banned.outcome, IngestOutcome::failed());
  EXPECT_EQ(banned.err, "[sync] inject rejected: root " + first.to_hex() + " is banned on this node\n");
}

// A page: the outcomes stand at their items' places, a dropped item among
// them; after a stop the page ends there when asked to.
TEST(SyncIngest, PageOutcomesByPlaceAndCutAfterAStop) {
  Node a(1);
  const SyncHash first = a.insert({}, 1000);
  const SyncHash second = a.insert({}, 1001);
  const SyncHash third = a.insert({}, 1002);
  // Only the data change, so this item has the same hash as the intact copy that follows it in the
  // page. The failure at place 0 must not keep the copy at place 1 from being injected.
  SyncItem damaged = a.item(first);
  damaged.data.back() ^= 1;
  SyncItem cosigned = a.item(second);
  Signature stranger = cosigned.signed_->front();
  stranger.uid = kBob;
  stranger.signer_id = cbor::Bytes{9};
  cosigned.signed_->push_back(stranger);
  const std::vector<SyncItem> page = {damaged, a.item(first), cosigned, a.item(third)};
  // With stop set, three outcomes are expected for the four items: the stopped one is included and
  // the item after it gets none. Without it, all four places are filled.
  struct Case {
    bool stop;
    std::vector<IngestOutcome> outcomes;
  };
  const IngestOutcome stopped = IngestOutcome::stopped(kBob, cbor::Bytes{9});
  for (const Case& c : {Case{true, {IngestOutcome::failed(), IngestOutcome::injected(), stopped}},
                        Case{false, {IngestOutcome::failed(), IngestOutcome::injected(), stopped,
                                     IngestOutcome::injected()}}}) {
    SCOPED_TRACE(c.stop ? "stop" : "go on");
    // Each case needs a fresh node; in a reused one, first would already be logged and come back
    // as unchanged.
    Node b(2);
    b.verifier->set_known_signers({kAlice});
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(ingest_page(b.store, b.luid, page, c.stop), c.outcomes);
    (void)::testing::internal::GetCapturedStderr();
    EXPECT_TRUE(b.logged(first));
    EXPECT_FALSE(b.logged(second));
    EXPECT_EQ(b.logged(third), !c.stop);
  }
}

// ---- Discovery ------------------------------------------------------------------

// A note of alice's stored for the local identity `luid` of node `n`.
SyncHash insert_as(Node& n, const cbor::Bytes& luid, Map extra, std::uint64_t time, Value rules = open_rules()) {
  // The author is alice whatever luid is passed: uid says who wrote the note, luid under which
  // local identity the store keeps it.
  Map m{{"uid", Value(kAlice)}, {"time", Value(time)}, {"write", std::move(rules)}};
  for (auto& e : extra) m.push_back(std::move(e));
  auto h = n.store.insert("note", Document(Value(std::move(m))), luid);
  // A fatal ASSERT cannot be used in a function that returns a value, so a failed insert is
  // reported here and the test goes on with a default hash.
  EXPECT_TRUE(h) << h.error().message();
  return h.value_or(SyncHash{});
}

TEST(SyncDiscovery, AnswersTheTreesTheRequesterMayRead) {
  Node a(1);
  const cbor::Bytes other_luid{9};
  // Shared with bob and public: a candidate of both selections.
  const SyncHash both = a.insert(readable_by_bob({{"public", true}}), 1000);
  // An edit adds a second version to the same tree, so this tree accounts for two items in the
  // answers below.
  const SyncHash both_edit = a.edit(both, set_of("title", "t"), 1001);
  const SyncHash public_only = a.insert({{"share", Map{{"public", true}}}}, 1002);
  const SyncHash elsewhere = insert_as(a, other_luid, readable_by_bob(), 1003);
  const SyncHash deleted = a.insert(readable_by_bob(), 1004);
  ASSERT_TRUE(a.store.delete_(deleted, kAlice));
  const SyncHash closed = a.insert({}, 1005);
  (void)closed;

  auto discover = [&](std::vector<std::string> types, std::uint64_t since,
                      std::optional<cbor::Bytes> luid = cbor::Bytes{1}) {
    // The span only views the bytes of the luid parameter, which lives until the lambda returns.
    // An empty optional asks without a scope.
    std::optional<std::span<const std::uint8_t>> scope;
    if (luid) scope = std::span<const std::uint8_t>(*luid);
    std::vector<SyncItem> items = discover_items(a.store, kBob, scope, types, since);
    expect_receive_order(items);
    return items;
  };

  // Shared trees only: the deleted one still answers, with its tombstone.
  std::vector<SyncItem> shared = discover({}, 0);
  std::set<SyncHash> roots;
  // Items are versions, not trees; the log entry of each version leads back to the root it belongs
  // to.
  for (const SyncItem& item : shared) roots.insert(a.log(item.hash).root);
  EXPECT_EQ(roots, (std::set<SyncHash>{both, deleted}));
  // Four versions: the insert and the edit of both, and the insert and the tombstone of deleted.
  EXPECT_EQ(shared.size(), 4u);
  EXPECT_TRUE(hashes_of(shared).contains(both_edit));

  // With its type asked for, the public tree joins; each version once.
  std::vector<SyncItem> typed = discover({"note"}, 0);
  // The four shared versions plus public_only make five. The two versions of both match either
  // selection and would make seven if they were listed twice.
  EXPECT_EQ(typed.size(), 5u);
  EXPECT_EQ(hashes_of(typed).size(), 5u);
  EXPECT_TRUE(hashes_of(typed).contains(public_only));
  // A type that no tree has adds no public tree, and it does not narrow the shared ones either:
  // the same four remain.
  EXPECT_EQ(discover({"other"}, 0).size(), 4u);

  // The mark: strictly after it.
  const std::uint64_t newest = receive_time(typed.back());
  // The list ascends, so its last item holds the newest receive time. Asking from that time gives
  // nothing, and from one less gives just that last version.
  EXPECT_TRUE(discover({"note"}, newest).empty());
  EXPECT_EQ(discover({"note"}, newest - 1).size(), 1u);

  // The local identity scopes the answer.
  EXPECT_EQ(hashes_of(discover({}, 0, other_luid)), (std::set<SyncHash>{elsewhere}));
  // Without a scope the tree kept under the other identity joins the four shared versions.
  EXPECT_EQ(discover({}, 0, std::nullopt).size(), 5u);
}

// Here the requester's uid equals the local identity the trees are kept under, which grants them
// without a share map.
TEST(SyncDiscovery, AnotherDeviceOfTheIdentityIsAnsweredItsTreesShareMapOrNot) {
  Node a(1);
  a.luid = kAlice;  // the store keeps alice's trees; her other device asks as alice
  const SyncHash unshared = a.insert({}, 1000);
  const SyncHash deleted = a.insert({}, 1001);
  ASSERT_TRUE(a.store.delete_(deleted, kAlice));
  const cbor::Bytes other_luid{9};
  (void)insert_as(a, other_luid, {}, 1002);  // kept under another local identity

  auto roots = [&](const cbor::Bytes& ruid, std::optional<cbor::Bytes> luid) {
    std::optional<std::span<const std::uint8_t>> scope;
    if (luid) scope = std::span<const std::uint8_t>(*luid);
    std::set<SyncHash> out;
    for (const SyncItem& item : discover_items(a.store, ruid, scope, {}, 0)) out.insert(a.log(item.hash).root);
    return out;
  };
  EXPECT_EQ(roots(kAlice, kAlice), (std::set<SyncHash>{unshared, deleted}));
  // Dropping the scope does not add the third note, although alice wrote it: what counts is the
  // identity it is stored under, not its author.
  EXPECT_EQ(roots(kAlice, std::nullopt), (std::set<SyncHash>{unshared, deleted}));
  // Bob asks with the same scope and gets nothing, so the scope alone grants no access.
  EXPECT_TRUE(roots(kBob, kAlice).empty());
}

// ---- Endpoints --------------------------------------------------------------------

class SyncEndpoints : public ::testing::Test {
 protected:
  void SetUp() override { serve(kSyncPageBudget); }

  // Tests call this again after SetUp to register the methods with a smaller page budget. The
  // shared_ptr is built with an empty owner, so it points at the store without ever deleting it.
  void serve(std::size_t budget) {
    // The store outlives the server in every test.
    std::shared_ptr<document_store::DocumentStore> store(std::shared_ptr<void>(), &a.store);
    register_sync_endpoints(*wire.server, SyncEndpointsConfig{store, sessions, nullptr, budget});
  }

  // The session of the wire belongs to the peer whose remote identity is `ruid`.
  std::shared_ptr<SyncPeer> as(const cbor::Bytes& ruid) {
    Peer peer{a.luid, ruid, {0xc0}, {0xd0}, "test", true};
    // The wire has a single session, so each call replaces its peer on the server side. A SyncPeer
    // obtained earlier uses the same session and from then on is answered as the new identity.
    sessions->add(wire.session, peer);
    return QuonSyncPeer::create(wire.rpc, peer);
  }

  // A failed reply or an undecodable one fails the test and yields an empty list, so a caller
  // checking for emptiness cannot hide an error.
  static std::vector<SyncItem> items(const std::expected<cb::Value, std::string>& reply) {
    EXPECT_TRUE(reply) << reply.error();
    if (!reply) return {};
    auto decoded = decode_sync_items(*reply);
    EXPECT_TRUE(decoded) << decoded.error();
    return decoded.value_or(std::vector<SyncItem>{});
  }

  // Declared before wire and therefore destroyed after it, which keeps the store alive for as long
  // as the server holds its non-owning pointer.
  Node a{1};
  Wire wire;
  std::shared_ptr<SyncSessionTable> sessions = std::make_shared<SyncSessionTable>();
};

TEST_F(SyncEndpoints, UnknownSessionIsRefusedBeforeTheArgs) {
  for (std::string_view op : {kDiscoverMethod, kPullMethod, kFindMethod}) {
    SCOPED_TRACE(op);
    ::testing::internal::CaptureStderr();
    // The argument is malformed on purpose: a 403 rather than a 400 shows that the session is
    // looked up first.
    auto reply = wire.rpc->call(op, Value("not an array"));
    const std::string err = ::testing::internal::GetCapturedStderr();
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error().message(), "rpc error 403: unknown session");
    // Only discover reports the unknown session on stderr; pull and find refuse silently.
    EXPECT_EQ(err, op == kDiscoverMethod ? fmt::format("[sync] discover: unknown session {}\n", wire.session) : "");
  }
  // Known now: the argument errors follow.
  auto bob = as(kBob);
  EXPECT_EQ(bob->request(kPullMethod, Value(Map{{"root", 1}})).error(), "rpc error 400: args must be array");
  EXPECT_EQ(bob->request(kFindMethod, Value(Array{"post"})).error(),
            "rpc error 400: expected [type, uid: bytes, since?]");
  // Discover does not turn down an argument that is no array; it answers successfully, here with
  // no items because the store is empty.
  EXPECT_EQ(items(bob->request(kDiscoverMethod, Value(5))).size(), 0u);
}

TEST_F(SyncEndpoints, PullChecksEveryDescendantLiveOrDeleted) {
  const cbor::Bytes other_luid{9};
  const SyncHash root = a.insert(readable_by_bob(), 1000, open_parent_rules("note"));
  const SyncHash live = a.insert(child_of(root, readable_by_bob()), 1001);
  const SyncHash live_closed = a.insert(child_of(root), 1002, open_parent_rules("note"));
  // Shared with bob below a parent that is not. It must still be served, which shows that a closed
  // node does not hide what lies under it.
  const SyncHash grandchild = a.insert(child_of(live_closed, readable_by_bob()), 1003);
  const SyncHash live_elsewhere = insert_as(a, other_luid, child_of(root, readable_by_bob()), 1004);
  const SyncHash gone = a.insert(child_of(root, readable_by_bob()), 1005);
  const SyncHash gone_closed = a.insert(child_of(root), 1006);
  const SyncHash gone_elsewhere = insert_as(a, other_luid, child_of(root, readable_by_bob()), 1007);
  for (const SyncHash& h : {gone, gone_closed, gone_elsewhere}) ASSERT_TRUE(a.store.delete_(h, kAlice));
  (void)live_elsewhere;

  auto bob = as(kBob);
  std::vector<SyncItem> served = items(bob->request(kPullMethod, pull_request_args(root, 0)));
  std::set<SyncHash> roots;
  for (const SyncItem& item : served) roots.insert(a.log(item.hash).root);
  // Left out are the two closed children and the two kept under the other identity, whether live
  // or deleted. The deleted child shared with bob stays in.
  EXPECT_EQ(roots, (std::set<SyncHash>{root, live, grandchild, gone}));
  expect_receive_order(served);

  // The limit keeps the first received; a type filter, only that type.
  std::vector<SyncItem> two =
      items(bob->request(kPullMethod, Value(Array{Value::bytes(root.span()), 0, Value(Map{{"limit", 2}})})));
  EXPECT_EQ(two, std::vector<SyncItem>(served.begin(), served.begin() + 2));
  // Each document here is a note, so the filter leaves nothing, not even the root that was asked
  // for.
  EXPECT_TRUE(
      items(bob->request(kPullMethod, Value(Array{Value::bytes(root.span()), 0, Value(Map{{"type", "post"}})})))
          .empty());
  // Nothing after the newest receive time; nothing of a root stored for
  // another identity, or unknown.
  EXPECT_TRUE(items(bob->request(kPullMethod, pull_request_args(root, receive_time(served.back())))).empty());
  // This child is shared with bob, yet the luid of his session's peer is not the one it is stored
  // under. As with an unknown hash, the answer is an empty success, not an error.
  EXPECT_TRUE(items(bob->request(kPullMethod, pull_request_args(live_elsewhere, 0))).empty());
  EXPECT_TRUE(items(bob->request(kPullMethod, pull_request_args(SyncHash::of_bytes(cbor::Bytes{1}), 0))).empty());
}

TEST_F(SyncEndpoints, TheRequesterIsTheSessionsPeer) {
  // Alice's own note, shared with nobody: only alice may read it, whatever
  // the args name.
  const SyncHash note = a.insert({}, 1000);
  // These arguments name alice and are sent unchanged by both peers, so a differing answer can
  // only come from the session.
  const Value find_args(Array{"note", Value(kAlice)});

  auto bob = as(kBob);
  EXPECT_TRUE(items(bob->request(kFindMethod, find_args)).empty());
  EXPECT_TRUE(items(bob->request(kPullMethod, pull_request_args(note, 0))).empty());
  EXPECT_TRUE(items(bob->request(kDiscoverMethod, discover_request_args(0, std::vector<std::string>{"note"}))).empty());

  auto alice = as(kAlice);
  EXPECT_EQ(hashes_of(items(alice->request(kFindMethod, find_args))), (std::set<SyncHash>{note}));
  EXPECT_EQ(hashes_of(items(alice->request(kPullMethod, pull_request_args(note, 0)))), (std::set<SyncHash>{note}));
  // find answers the document of the peer's own local identity only.
  sessions->add(wire.session, Peer{cbor::Bytes{7}, kAlice, {0xc0}, {0xd0}, "test", true});
  // The client object is the same as before; only the session's entry changed, to local identity
  // {7}, under which no note is stored.
  EXPECT_TRUE(items(alice->request(kFindMethod, find_args)).empty());
}

TEST_F(SyncEndpoints, AnswersArePagedAndThePullerRepeatsFromItsMark) {
  // A budget this small cannot hold the thirteen versions written below, so the answer has to be
  // split.
  serve(700);
  const SyncHash root = a.insert(readable_by_bob(), 1000, open_parent_rules("note"));
  std::set<SyncHash> written{root};
  for (int i = 0; i < 12; ++i) {
    // The padding goes into the share map, where readable_by_bob puts its extras; it only makes
    // each version larger.
    written.insert(a.insert(child_of(root, readable_by_bob({{"pad", std::string(60, 'x')}})), 1001 + i));
  }

  auto bob = as(kBob);
  std::uint64_t since = 0;
  std::vector<SyncItem> all;
  int pages = 0;
  // The bound of 50 ends the loop should more never become false.
  for (bool more = true; more && pages < 50; ++pages) {
    auto reply = bob->request(kPullMethod, pull_request_args(root, since));
    ASSERT_TRUE(reply) << reply.error();
    // The budget covers the whole encoded reply, not just the items in it.
    EXPECT_LE(cb::encode(*reply).size(), 700u);
    auto page = decode_sync_page(*reply);
    ASSERT_TRUE(page) << page.error();
    // An empty page would leave the mark where it was and the puller would ask for the same page
    // again.
    ASSERT_FALSE(page->items.empty());
    EXPECT_GT(receive_time(page->items.front()), since);
    // The last item of an ascending page is its newest, so the next request, being strictly after
    // it, skips nothing served so far.
    since = receive_time(page->items.back());
    all.insert(all.end(), page->items.begin(), page->items.end());
    more = page->more;
  }
  EXPECT_GT(pages, 2);
  EXPECT_EQ(all.size(), written.size());
  // Thirteen items whose hashes form the full set of thirteen: each version came exactly once.
  EXPECT_EQ(hashes_of(all), written);
  expect_receive_order(all);

  // Discovery pages the same way.
  auto first = decode_sync_page(*bob->request(kDiscoverMethod, discover_request_args(0, {})));
  ASSERT_TRUE(first);
  EXPECT_TRUE(first->more);
  EXPECT_LT(first->items.size(), written.size());
}

// Discovery spread over several pages, the puller cut off between two of
// them and started again: every version arrives, none is served twice.
TEST_F(SyncEndpoints, DiscoveryCutBetweenPagesResumesFromItsMark) {
  serve(700);
  const SyncHash root = a.insert(readable_by_bob(), 1000, open_parent_rules("note"));
  std::set<SyncHash> written{root};
  for (int i = 0; i < 12; ++i) {
    written.insert(a.insert(child_of(root, readable_by_bob({{"pad", std::string(60, 'x')}})), 1001 + i));
  }
  // With the root and its twelve children, the edit makes fourteen versions to discover.
  written.insert(a.edit(root, set_of("title", "t"), 1100));

  // Answers `allowed` discovery pages, then fails like a dropped connection.
  struct CutPeer final : SyncPeer {
    std::shared_ptr<SyncPeer> inner;
    // Counts down with each discovery request let through; at zero the next one fails.
    std::size_t allowed = 0;
    // The marks of the discovery requests let through. A refused request leaves no entry, so
    // indexes here match answered calls.
    std::vector<std::uint64_t> sinces;
    std::vector<SyncItem> served;
    const std::string& peer_key() const override { return inner->peer_key(); }
    const cbor::Bytes& ruid() const override { return inner->ruid(); }
    std::expected<cbor::Value, std::string> request(std::string_view op, cbor::Value args) override {
      // Other methods pass straight through, neither counted nor recorded.
      if (op != kDiscoverMethod) return inner->request(op, std::move(args));
      if (allowed == 0) return std::unexpected("disconnected");
      --allowed;
      // The mark is the first argument and has to be read before args is moved into the inner
      // call.
      sinces.push_back(args.as_array()[0].if_u64().value());
      auto reply = inner->request(op, std::move(args));
      if (reply) {
        auto page = decode_sync_page(*reply);
        if (page) served.insert(served.end(), page->items.begin(), page->items.end());
      }
      return reply;
    }
  };
  auto peer = std::make_shared<CutPeer>();
  peer->inner = as(kBob);
  peer->allowed = 2;

  Node b(2);
  std::shared_ptr<document_store::DocumentStore> sink(std::shared_ptr<void>(), &b.store);
  std::vector<std::function<void()>> tasks;
  SyncConfig config;
  // Tasks are queued instead of started, so the test decides when the controller's work runs and
  // it all happens on this thread.
  config.runtime = [&](std::function<void()> task) { tasks.push_back(std::move(task)); };
  // No roots are named, leaving discovery as the source of the versions.
  config.roots = [](const Bytes&) { return std::vector<Hash>{}; };
  auto controller = SyncController::create(sink, std::move(config));
  auto run = [&] {
    while (!tasks.empty()) {
      // The task is moved out and erased before it runs, because running it may append to tasks
      // and move the vector's storage. The loop also drains whatever is added that way.
      auto task = std::move(tasks.front());
      tasks.erase(tasks.begin());
      task();
    }
  };

  ::testing::internal::CaptureStderr();
  controller->peer_connected(b.luid, peer);
  run();
  const std::size_t first_run = peer->served.size();
  // Two pages were answered and the third request was cut off, so the run ended with part of the
  // versions, all of them already logged in b.
  ASSERT_EQ(peer->sinces.size(), 2u);
  ASSERT_GT(first_run, 0u);
  ASSERT_LT(first_run, written.size());
  for (const SyncItem& item : peer->served) EXPECT_TRUE(b.logged(item.hash));

  // More than enough for the rest, so the second run ends by itself and not by a cut.
  peer->allowed = 100;
  controller->spawn_pull(peer->peer_key());
  run();
  ::testing::internal::GetCapturedStderr();
  // The second run starts where the second page ended.
  ASSERT_GT(peer->sinces.size(), 3u);
  // Index 2 is the first request of the second run, and first_run - 1 is the last item of the
  // second page. A restart from zero would fail here.
  EXPECT_EQ(peer->sinces[2], receive_time(peer->served[first_run - 1]));
  // Counted over both runs: fourteen items with fourteen distinct hashes means the restart
  // repeated none.
  EXPECT_EQ(peer->served.size(), written.size());
  EXPECT_EQ(hashes_of(peer->served), written);
  for (const SyncHash& version : written) EXPECT_TRUE(b.logged(version)) << version.to_hex();
}

TEST_F(SyncEndpoints, SignalsAnswerOkAndStayOpen) {
  // The subscription first yields the ok answer; a later emit then arrives on the same one, so the
  // answer did not close it.
  auto sub = wire.rpc->subscribe(kSignalsMethod, Value(Array{}));
  ASSERT_TRUE(sub);
  EXPECT_EQ(diag(*sub->next()), "[\"ok\"]");
  wire.server->emit(kSignalsMethod, Value(Array{"document.changed"}));
  EXPECT_EQ(diag(*sub->next()), "[\"document.changed\"]");
}

TEST(QuonSyncPeerTest, KeepsThePeerAndReportsCallFailures) {
  // The sender refuses each frame, so the request fails without a server. The adapter passes the
  // error on as text with its kind in front.
  auto rpc = Rpc::with_sender([](const cb::Value&) -> RpcResult<void> { return std::unexpected(RpcError::io("closed")); });
  Peer peer{cbor::Bytes{1}, cbor::Bytes{2}, cbor::Bytes{3}, cbor::Bytes{4}, "p", true};
  auto adapter = QuonSyncPeer::create(rpc, peer);
  EXPECT_EQ(adapter->peer_key(), peer.url());
  EXPECT_EQ(adapter->ruid(), cbor::Bytes{2});
  auto reply = adapter->request(kPullMethod, Value(Array{}));
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error(), "io: closed");
}

}  // namespace
}  // namespace sdk::testing

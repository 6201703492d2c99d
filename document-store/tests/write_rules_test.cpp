// Write rules that must hold on every path a version takes: a local edit,
// an inbound version, and the replay that merges versions arriving out of
// order. Each case is a hostile co-member's attempt, made locally on his
// own node and sent as a signed version to the owner's node.
#include <algorithm>
#include <numeric>
#include <random>

#include "document-store/tests/sync_nodes.h"

namespace document_store {
namespace {

using namespace sync_testing;

Value bytes_of(const Hash& h) { return Value::bytes(h.span()); }

// A document of `author` of type "note", as written on `node`.
Hash insert_by(Node& node, const cbor::Bytes& author, Map content) {
  Map m{{"uid", Value(author)}, {"time", 1000}};
  for (auto& e : content) m.push_back(std::move(e));
  auto h = node.store.insert("note", Document(Value(std::move(m))), node.luid);
  EXPECT_TRUE(h) << h.error().message();
  return h.value_or(Hash{});
}

std::string local_edit(Node& node, const Hash& doc, Value update, const cbor::Bytes& uid) {
  auto parsed = Update::from_cbor_map(update);
  EXPECT_TRUE(parsed);
  // Each a millisecond after the one before, as edits made here are: of
  // versions at one time every node applies first the smaller hash.
  static std::uint64_t time = 5000;
  auto outcome = node.store.edit_at(Filter().by_hash(doc), *parsed, uid, ++time);
  return outcome ? std::string("ok") : outcome.error().message();
}

// The same change as a signed version made on the head `prev` of `root`,
// offered to `node`.
std::string inbound_edit(Node& node, const Hash& root, const Hash& prev, Value update, const cbor::Bytes& uid,
                         std::uint64_t time = 5000) {
  SyncItem item = signed_item(Map{{"root", bytes_of(root)},
                                  {"prev", bytes_of(prev)},
                                  {"uid", Value(uid)},
                                  {"time", Value(time)},
                                  {"_type", "note"},
                                  {"update", std::move(update)}},
                              uid, ClaimIntent::edit(root), time);
  return node.store.inject(item, node.luid).describe();
}

const std::string kInboundRefused = "rejected: edit validation failed: 1 error(s)";

// Alice's node and Bob's, each holding the documents `setup` writes on
// Alice's.
struct TwoNodes {
  Node alice{1};
  Node bob{2};
  void share(std::initializer_list<Hash> versions) { bob.take_all(alice, versions); }
};

TEST(WriteRules, AuthorshipIsFixedAfterTheGenesis) {
  // Bob may edit any field, but `share` is the author's (or a deleter's).
  TwoNodes n;
  const Hash doc = insert_by(n.alice, kAlice, Map{{"write", Map{{"*", "any"}, {"$delete", "uid"}}}});
  n.share({doc});

  EXPECT_EQ(local_edit(n.bob, doc, set_of("uid", Value(kBob)), kBob),
            "write-rule validation failed: uid: uid is immutable");
  // Not even the author hands it on.
  EXPECT_EQ(local_edit(n.alice, doc, set_of("uid", Value(kBob)), kAlice),
            "write-rule validation failed: uid: uid is immutable");
  EXPECT_EQ(local_edit(n.bob, doc, Map{{"$unset", Map{{"uid", ""}}}}, kBob),
            "write-rule validation failed: uid: uid is immutable");
  EXPECT_EQ(inbound_edit(n.alice, doc, doc, set_of("uid", Value(kBob)), kBob), kInboundRefused);
  EXPECT_EQ(n.alice.field(doc, "uid"), Value(kAlice));
  // So the author-only rule for sharing still reads Alice.
  EXPECT_EQ(local_edit(n.bob, doc, set_of("share", Map{{"public", true}}), kBob),
            "write-rule validation failed: share: Not allowed to modify this field");
}

// A members-only workspace of Alice's, a permissive folder of Bob's with a
// child of his, and a top-level document of Bob's.
struct Workspace : TwoNodes {
  Hash workspace, folder, child, loose;
  Workspace() {
    const Value only_alice = Array{Value(kAlice)};
    workspace = insert_by(alice, kAlice,
                          Map{{"write", Map{{"*", "none"},
                                            {"$child", Map{{"note", Map{{"$create", only_alice},
                                                                        {"$delete", only_alice},
                                                                        {"*", "uid"}}}}}}}});
    folder = insert_by(alice, kBob, Map{{"write", open_parent_rules("note")}});
    child = insert_by(alice, kBob, Map{{"parent", bytes_of(folder)}, {"body", "x"}});
    loose = insert_by(alice, kBob, Map{{"write", open_rules()}, {"body", "y"}});
    share({workspace, folder, child, loose});
  }
};

TEST(WriteRules, AMoveIsJudgedAsAnInsertUnderTheNewParent) {
  Workspace n;
  const std::string refused = "write-rule validation failed: parent: Uid not allowed to create note documents";
  // Out of a permissive parent into the strict one, and a top-level
  // document into it: both would be listed and served with the workspace.
  EXPECT_EQ(local_edit(n.bob, n.child, set_of("parent", bytes_of(n.workspace)), kBob), refused);
  EXPECT_EQ(local_edit(n.bob, n.loose, set_of("parent", bytes_of(n.workspace)), kBob), refused);
  EXPECT_EQ(inbound_edit(n.alice, n.child, n.child, set_of("parent", bytes_of(n.workspace)), kBob),
            kInboundRefused);
  EXPECT_EQ(inbound_edit(n.alice, n.loose, n.loose, set_of("parent", bytes_of(n.workspace)), kBob),
            kInboundRefused);
  EXPECT_EQ(n.alice.field(n.child, "parent"), bytes_of(n.folder));
  EXPECT_EQ(n.alice.field(n.loose, "parent"), Value("<absent>"));
  EXPECT_EQ(local_edit(n.bob, n.loose, set_of("parent", "somewhere"), kBob),
            "write-rule validation failed: parent: 'parent' must be a 32-byte hash or not set");

  // Alice may create there, yet moving Bob's document in needs its author
  // to be allowed too: the workspace would list it as his.
  EXPECT_EQ(local_edit(n.alice, n.loose, set_of("parent", bytes_of(n.workspace)), kAlice), refused);
  // Her own document moves in, locally and from a peer.
  const Hash hers = insert_by(n.alice, kAlice, Map{{"write", open_rules()}, {"n", 1}});
  const Hash other = insert_by(n.alice, kAlice, Map{{"write", open_rules()}, {"n", 2}});
  n.share({hers, other});
  EXPECT_EQ(local_edit(n.alice, hers, set_of("parent", bytes_of(n.workspace)), kAlice), "ok");
  EXPECT_EQ(inbound_edit(n.bob, other, other, set_of("parent", bytes_of(n.workspace)), kAlice), "accepted");
  EXPECT_EQ(n.bob.field(other, "parent"), bytes_of(n.workspace));
  // And leaving the workspace is a removal under its "$delete" rule.
  EXPECT_EQ(local_edit(n.alice, hers, set_of("parent", bytes_of(n.folder)), kAlice), "ok");
}

TEST(WriteRules, NoDocumentMovesUnderItselfOrItsDescendants) {
  TwoNodes n;
  const Hash top = insert_by(n.alice, kAlice, Map{{"write", open_parent_rules("note")}});
  const Hash middle = insert_by(n.alice, kAlice, Map{{"parent", bytes_of(top)}, {"write", open_parent_rules("note")}});
  const Hash bottom = insert_by(n.alice, kAlice, Map{{"parent", bytes_of(middle)}, {"write", open_parent_rules("note")}});
  const Hash aside = insert_by(n.alice, kAlice, Map{{"write", open_parent_rules("note")}, {"aside", true}});
  n.share({top, middle, bottom, aside});
  const std::string refused =
      "write-rule validation failed: parent: a document cannot be moved under itself or one of its descendants";
  for (const Hash& under : {top, middle, bottom}) {
    EXPECT_EQ(local_edit(n.alice, top, set_of("parent", bytes_of(under)), kAlice), refused);
    EXPECT_EQ(inbound_edit(n.bob, top, top, set_of("parent", bytes_of(under)), kAlice), kInboundRefused);
  }
  EXPECT_EQ(local_edit(n.alice, middle, set_of("parent", bytes_of(bottom)), kAlice), refused);
  EXPECT_EQ(n.bob.field(top, "parent"), Value("<absent>"));
  // Elsewhere in the tree, or out of it, a move is still a move.
  EXPECT_EQ(local_edit(n.alice, bottom, set_of("parent", bytes_of(top)), kAlice), "ok");
  EXPECT_EQ(local_edit(n.alice, middle, set_of("parent", bytes_of(aside)), kAlice), "ok");
  EXPECT_EQ(inbound_edit(n.bob, top, top, set_of("parent", bytes_of(aside)), kAlice), "accepted");
}

TEST(WriteRules, ARuleInsideAReplacedMapHolds) {
  // Anyone may edit the profile, but its role is the author's to set.
  TwoNodes n;
  const Map rules{{"*", "none"}, {"profile", "any"}, {"profile.role", "uid"}};
  const Hash with = insert_by(n.alice, kAlice,
                              Map{{"write", rules}, {"profile", Map{{"name", "a"}, {"role", "member"}}}});
  const Hash without = insert_by(n.alice, kAlice, Map{{"write", rules}});
  n.share({with, without});
  const std::string refused = "write-rule validation failed: profile.role: Not allowed to modify this field";

  EXPECT_EQ(local_edit(n.bob, with, set_of("profile.role", "admin"), kBob), refused);
  EXPECT_EQ(local_edit(n.bob, with, Map{{"$unset", Map{{"profile", ""}}}}, kBob), refused);
  EXPECT_EQ(local_edit(n.bob, with, set_of("profile", "gone"), kBob), refused);
  EXPECT_EQ(local_edit(n.bob, without, set_of("profile", Map{{"name", "b"}, {"role", "admin"}}), kBob), refused);
  EXPECT_EQ(inbound_edit(n.alice, with, with, Map{{"$unset", Map{{"profile", ""}}}}, kBob), kInboundRefused);
  EXPECT_EQ(inbound_edit(n.alice, without, without, set_of("profile", Map{{"name", "b"}, {"role", "admin"}}), kBob),
            kInboundRefused);
  EXPECT_EQ(n.alice.field(without, "profile"), Value("<absent>"));
  // What the rules leave open stays open.
  EXPECT_EQ(local_edit(n.bob, without, set_of("profile", Map{{"name", "b"}}), kBob), "ok");
  EXPECT_EQ(inbound_edit(n.alice, without, without, set_of("profile", Map{{"name", "b"}}), kBob), "accepted");
}

TEST(WriteRules, AnEditIsStoredAsMadeWhatTheRulesWereShown) {
  // The rules are shown the edited document with "hash" set to its root;
  // the head keeps what the edit made: no "hash", or one of its own.
  TwoNodes n;
  const Hash doc = insert_by(n.alice, kAlice, Map{{"write", Map{{"*", "any"}}}, {"n", 1}});
  n.share({doc});
  EXPECT_EQ(inbound_edit(n.alice, doc, doc, set_of("n", 2), kBob), "accepted");
  EXPECT_EQ(local_edit(n.bob, doc, set_of("n", 2), kBob), "ok");
  EXPECT_EQ(n.alice.field(doc, "hash"), Value("<absent>"));
  EXPECT_EQ(n.bob.field(doc, "hash"), Value("<absent>"));
  EXPECT_EQ(local_edit(n.bob, doc, set_of("hash", "theirs"), kBob), "ok");
  EXPECT_EQ(n.bob.field(doc, "hash"), Value("theirs"));
  EXPECT_EQ(local_edit(n.bob, doc, set_of("n", 3), kBob), "ok");
  EXPECT_EQ(n.bob.field(doc, "hash"), Value("theirs"));
  EXPECT_EQ(n.bob.field(doc, "n"), Value(3));
}

TEST(WriteRules, ARuleInsideAFieldHoldsAtCreation) {
  // Anyone may add a child with a profile, but only Alice sets its role or
  // adds to its badges.
  TwoNodes n;
  const Value only_alice = Array{Value(kAlice)};
  const Hash parent = insert_by(
      n.alice, kAlice,
      Map{{"write", Map{{"*", "uid"},
                        {"$child", Map{{"note", Map{{"$create", "any"},
                                                    {"*", "any"},
                                                    {"profile.role", only_alice},
                                                    {"profile.badges[*]", Map{{"add", only_alice}}}}}}}}}});
  n.share({parent});
  auto create = [&](Node& node, const cbor::Bytes& author, Map profile) {
    auto made = node.store.insert(
        "note", Document(Value(Map{{"uid", Value(author)}, {"time", 1000}, {"parent", bytes_of(parent)},
                                   {"profile", std::move(profile)}})),
        node.luid);
    return made ? std::string("ok") : made.error().message();
  };
  EXPECT_EQ(create(n.bob, kBob, Map{{"name", "b"}, {"role", "admin"}}),
            "write-rule validation failed: profile.role: Not allowed to set this field");
  EXPECT_EQ(create(n.bob, kBob, Map{{"name", "b"}, {"badges", Array{"gold"}}}),
            "write-rule validation failed: profile.badges: Not allowed to set this field");
  EXPECT_EQ(create(n.bob, kBob, Map{{"name", "b"}, {"badges", Array{}}}), "ok");
  EXPECT_EQ(create(n.alice, kAlice, Map{{"name", "a"}, {"role", "admin"}, {"badges", Array{"gold"}}}), "ok");
}

TEST(WriteRules, MetaRuleDepthCountsInsideAnAddedMap) {
  // Anyone may change the rules, two levels deep at most.
  TwoNodes n;
  const Hash doc = insert_by(n.alice, kAlice, Map{{"write", Map{{"*", "none"}, {"write", "any"}}}});
  n.share({doc});
  const Value deep = set_of("write.write", Map{{"write", Map{{"x", "any"}}}});
  const std::string refused =
      "write-rule validation failed: write.write: Meta-rule depth limit exceeded (max 2 levels of 'write')";
  EXPECT_EQ(local_edit(n.bob, doc, deep, kBob), refused);
  EXPECT_EQ(inbound_edit(n.alice, doc, doc, deep, kBob), kInboundRefused);
  EXPECT_EQ(local_edit(n.bob, doc, set_of("write.write", Map{{"x", "any"}}), kBob), "ok");
}

// ---- Every node holding the same versions reaches the same head -------------------

TEST(WriteRules, NodesAgreeAfterARevocationWhateverTheOrder) {
  // Bob, an editor, signs a title dated hours ahead (within the day a peer
  // allows) and another two days ahead; Alice then removes him as editor.
  Node alice(1), bob(2);
  const Map rules{{"*", "none"}, {"members", "uid"}, {"note", "uid"}, {"title", Map{{"role", "editor"}}}};
  const Hash g = insert_by(alice, kAlice,
                           Map{{"write", rules}, {"members", Array{Map{{"uid", Value(kBob)}, {"role", "editor"}}}}});
  bob.take_all(alice, {g});
  const std::uint64_t now = now_ms();
  const Hash ahead = bob.edit(g, set_of("title", "bob's"), now + 12 * 3600 * 1000, kBob);
  // His own node refuses to write the second; a hostile node signs it anyway.
  const std::uint64_t far = now + 2 * 24 * 3600 * 1000;
  auto refused = bob.store.edit_at(Filter().by_hash(g), *Update::from_cbor_map(set_of("title", "later")), kBob, far);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "invalid field shape: version dated in the future");
  auto created = bob.store.insert("note", Document(Value(Map{{"uid", Value(kBob)}, {"time", Value(far)}})), bob.luid);
  ASSERT_FALSE(created);
  EXPECT_EQ(created.error().message(), "invalid field shape: version dated in the future");
  const SyncItem far_ahead = signed_item(Map{{"root", bytes_of(g)},
                                             {"prev", bytes_of(ahead)},
                                             {"uid", Value(kBob)},
                                             {"time", Value(far)},
                                             {"_type", "note"},
                                             {"update", set_of("title", "later")}},
                                         kBob, ClaimIntent::edit(g), far);
  const Hash revoked = alice.edit(g, set_of("members", Array{}), now);
  const Hash noted = alice.edit(g, set_of("note", "n"), now + 1);

  const std::vector<SyncItem> versions = {bob.item(ahead), far_ahead, alice.item(revoked), alice.item(noted)};
  std::vector<std::unique_ptr<Node>> sinks;
  const std::vector<std::vector<int>> orders = {{0, 1, 2, 3}, {2, 3, 0, 1}, {3, 0, 1, 2}, {1, 0, 3, 2}};
  for (const std::vector<int>& order : orders) {
    auto sink = std::make_unique<Node>(3);
    sink->take_all(alice, {g});
    for (int i : order) {
      const SyncItem& version = versions[static_cast<std::size_t>(i)];
      const std::string outcome = sink->store.inject(version, sink->luid).describe();
      // Refused from the future; the others are taken or, when they come
      // after the revocation, refused as a live edit.
      if (version.hash == far_ahead.hash) {
        EXPECT_EQ(outcome, "rejected: version dated in the future");
      }
    }
    EXPECT_EQ(sink->field(g, "title"), Value("<absent>"));
    EXPECT_EQ(sink->field(g, "members"), Value(Array{}));
    EXPECT_EQ(sink->field(g, "note"), Value("n"));
    sinks.push_back(std::move(sink));
  }
  for (const auto& sink : sinks) {
    EXPECT_EQ(sink->head(g)->doc, sinks.front()->head(g)->doc);
    EXPECT_EQ(sink->head(g)->prev_edit, noted);
  }
  // The writer's own node, once it learns of the revocation, agrees.
  bob.take_all(alice, {revoked, noted});
  EXPECT_EQ(bob.head(g)->doc, sinks.front()->head(g)->doc);
}

// A verdict can rest on the parent's rules, which change apart from the
// tree: a replay with a warm memo judges every version again, as a cold one
// does, so the two nodes below end on one head.
TEST(WriteRules, AWarmReplayJudgesLikeAColdOne) {
  Node alice(1), alice_other(2), bob(3), warm(4), cold(5);
  auto child_rules = [](const char* who) {
    return Map{{"*", "uid"}, {"$child", Map{{"note", Map{{"$create", "any"}, {"$delete", "any"}, {"*", who}}}}}};
  };
  const Hash parent = insert_by(alice, kAlice, Map{{"write", child_rules("any")}});
  const Hash child = insert_by(alice, kAlice, Map{{"parent", bytes_of(parent)}, {"note", "0"}});
  for (Node* n : {&alice_other, &bob}) n->take_all(alice, {parent, child});
  const Hash bobs = bob.edit(child, set_of("title", "bob's"), 2000, kBob);
  const Hash early = alice_other.edit(child, set_of("note", "early"), 2500);
  const Hash late = alice.edit(child, set_of("note2", "late"), 3000);
  const Hash tightened = alice.edit(parent, set_of("write", child_rules("uid")), 4000);

  // Bob's title is taken while anyone may edit; the tightening comes next,
  // and Alice's early note makes the warm replay run again.
  warm.take_all(alice, {parent, child, late});
  EXPECT_EQ(warm.take(bob, bobs).describe(), "accepted");
  EXPECT_EQ(warm.field(child, "title"), Value("bob's"));
  warm.take_all(alice, {tightened});
  EXPECT_EQ(warm.take(alice_other, early).describe(), "accepted");

  // The other node learns of the tightening first: Bob's title is refused.
  cold.take_all(alice, {parent, tightened, child, late});
  EXPECT_EQ(cold.take(bob, bobs).describe(), kInboundRefused);
  EXPECT_EQ(cold.take(alice_other, early).describe(), "accepted");

  EXPECT_EQ(warm.field(child, "title"), Value("<absent>"));
  EXPECT_EQ(warm.head(child)->doc, cold.head(child)->doc);
  EXPECT_EQ(warm.head(child)->prev_edit, cold.head(child)->prev_edit);

  // The history judges as the merge does: Bob's title, though logged on
  // the warm node, is in none of its states.
  auto history = warm.store.history(child, 10, 0);
  ASSERT_TRUE(history && *history);
  std::vector<Hash> listed;
  for (const LogEntry& e : (*history)->edits) listed.push_back(e.hash);
  EXPECT_EQ(listed, (std::vector<Hash>{late, early}));
  EXPECT_TRUE(warm.logged(bobs));
  for (const auto& state : (*history)->states) EXPECT_EQ(state->get("title"), nullptr);
}

TEST(WriteRules, AVersionIsJudgedWhereTheReplayPutsIt) {
  // Bob's title sorts before the revocation the sink already holds: at its
  // place in the order he was still an editor, so every node applies it.
  Node alice(1), bob(2), early(3), late(4);
  const Map rules{{"*", "none"}, {"members", "uid"}, {"title", Map{{"role", "editor"}}}};
  const Hash g = insert_by(alice, kAlice,
                           Map{{"write", rules}, {"members", Array{Map{{"uid", Value(kBob)}, {"role", "editor"}}}}});
  bob.take_all(alice, {g});
  const Hash titled = bob.edit(g, set_of("title", "bob's"), 2000, kBob);
  const Hash revoked = alice.edit(g, set_of("members", Array{}), 3000);
  early.take_all(alice, {g});
  early.take_all(bob, {titled});
  early.take_all(alice, {revoked});
  late.take_all(alice, {g, revoked});
  late.take_all(bob, {titled});
  EXPECT_EQ(late.field(g, "title"), Value("bob's"));
  EXPECT_EQ(late.head(g)->doc, early.head(g)->doc);
  EXPECT_EQ(late.head(g)->prev_edit, early.head(g)->prev_edit);

  // Made on his own title but placed after the revocation by its time: the
  // replay refuses it there, so it is refused on arrival and never logged.
  const Hash retitled = bob.edit(g, set_of("title", "again"), 3500, kBob);
  EXPECT_EQ(late.take(bob, retitled).describe(), kInboundRefused);
  EXPECT_FALSE(late.logged(retitled));
  EXPECT_EQ(late.field(g, "title"), Value("bob's"));
}


// Versions of a document whose rules change as they arrive — a writer's
// role lowered, an editor removed, the document moved to another folder —
// delivered to fresh nodes in many orders, each node's replay memo warm
// from the versions before: every node ends on the same head and lists the
// same judged history. The seed is printed so that a failing order can be
// replayed.
TEST(WriteRules, EveryDeliveryOrderEndsOnTheSameHeadAndHistory) {
  const cbor::Bytes kCarol(32, 0xc0);
  Node alice(1), bob(2), carol(3);
  auto member = [](const cbor::Bytes& uid, const char* role) { return Value(Map{{"uid", Value(uid)}, {"role", role}}); };
  // The note's rules, which its folders' child rules repeat: a note moves
  // in and out under the same rules.
  const Map rules{{"*", "none"},
                  {"write", "uid"},
                  {"members", "uid"},
                  {"parent", "uid"},
                  {"note", "uid"},
                  {"title", Map{{"role", "editor"}}},
                  {"body", Map{{"role", "writer"}}}};
  Map child = rules;
  child.push_back({"$create", "any"});
  child.push_back({"$delete", "any"});
  const Map folder{{"*", "uid"}, {"$child", Map{{"note", child}}}};
  const Hash first = insert_by(alice, kAlice, Map{{"write", folder}, {"folder", 1}});
  const Hash second = insert_by(alice, kAlice, Map{{"write", folder}, {"folder", 2}});
  const Hash doc = insert_by(alice, kAlice,
                             Map{{"parent", bytes_of(first)},
                                 {"write", rules},
                                 {"members", Array{member(kBob, "editor"), member(kCarol, "writer")}}});
  const std::vector<Hash> geneses = {first, second, doc};
  for (Node* n : {&bob, &carol}) n->take_all(alice, {first, second, doc});

  // Each writes on a node that has not heard of the changes to come. Bob's
  // and Carol's versions at 2500 share a millisecond: the hash orders them.
  std::vector<SyncItem> edits;
  const auto by = [&](Node& node, Value update, std::uint64_t time, const cbor::Bytes& uid) {
    edits.push_back(node.item(node.edit(doc, std::move(update), time, uid)));
  };
  by(alice, set_of("parent", bytes_of(second)), 1500, kAlice);
  by(bob, set_of("title", "bob 1"), 2000, kBob);
  by(bob, set_of("title", "bob 2"), 2500, kBob);
  by(carol, set_of("body", "carol 1"), 2500, kCarol);
  by(alice, set_of("members", Array{member(kBob, "editor"), member(kCarol, "reader")}), 3000, kAlice);
  by(carol, set_of("body", "carol 2"), 3500, kCarol);  // after her role was lowered
  by(bob, set_of("title", "bob 3"), 4500, kBob);
  by(alice, set_of("members", Array{member(kCarol, "reader")}), 5000, kAlice);
  by(bob, set_of("title", "bob 4"), 5500, kBob);  // after his removal
  // Moving back is judged as creating the note there as it now stands, and
  // Alice may not write its title and body herself.
  by(alice, set_of("parent", bytes_of(first)), 6000, kAlice);
  by(alice, set_of("note", "done"), 7000, kAlice);

  struct Ending {
    Document head;
    std::optional<Hash> latest;
    std::vector<Hash> history;
  };
  const auto deliver = [&](const std::vector<std::size_t>& order) {
    Node sink(9);
    sink.take_all(alice, {first, second, doc});
    for (std::size_t i : order) sink.store.inject(edits[i], sink.luid);
    Ending ending{sink.head(doc)->doc, sink.head(doc)->prev_edit, {}};
    auto history = sink.store.history(doc, edits.size() + 1, 0);
    EXPECT_TRUE(history && *history);
    if (history && *history) {
      for (const LogEntry& e : (*history)->edits) ending.history.push_back(e.hash);
    }
    return ending;
  };

  std::vector<std::size_t> order(edits.size());
  std::iota(order.begin(), order.end(), 0);
  const Ending expected = deliver(order);  // in time order, every version on top of the last
  EXPECT_EQ(expected.head.get("title") ? *expected.head.get("title") : Value(), Value("bob 3"));
  EXPECT_EQ(expected.head.get("body") ? *expected.head.get("body") : Value(), Value("carol 1"));
  EXPECT_EQ(expected.head.get("parent") ? *expected.head.get("parent") : Value(), bytes_of(second));
  EXPECT_EQ(expected.history.size(), edits.size() - 3) << "the three versions made without the right are left out";

  const std::uint32_t seed = std::random_device{}();
  std::mt19937 random(seed);
  for (int round = 0; round < 60; ++round) {
    if (round == 0) {
      std::reverse(order.begin(), order.end());
    } else {
      std::shuffle(order.begin(), order.end(), random);
    }
    const Ending got = deliver(order);
    std::string listed;
    for (std::size_t i : order) listed += std::to_string(i) + " ";
    EXPECT_EQ(got.head, expected.head) << "seed " << seed << ", order " << listed;
    EXPECT_EQ(got.latest, expected.latest) << "seed " << seed << ", order " << listed;
    EXPECT_EQ(got.history, expected.history) << "seed " << seed << ", order " << listed;
  }
}

}  // namespace
}  // namespace document_store

// Stores that play separate nodes: each writes and signs its own versions
// and takes the others' in through inject, as sync does.
#pragma once

#include <gtest/gtest.h>

#include <memory>

#include "document-store/store.h"
#include "document-store/testing/fake_signing.h"
#include "document-store/testing/memory_persistence.h"
#include "document-store/testing/recording_render_handler.h"

namespace document_store::sync_testing {

using cbor::Array;
using cbor::Map;
using cbor::Value;

// Gives sync tests small in-memory nodes that exchange versions without a network. A Node writes
// with insert and edit, which return hashes; another Node's take looks such a hash up in the first
// one's log, turns the entry into a sync item and injects it into its own store. The remaining
// readers look straight into a node's persistence to check the result. signed_item goes round the
// stores and builds an item by hand.
inline const cbor::Bytes kAlice(32, 0xa1);
inline const cbor::Bytes kBob(32, 0xb0);

inline Value open_rules() { return Map{{"*", "any"}, {"$delete", "any"}}; }
inline Value open_parent_rules(const std::string& type) {
  return Map{{"*", "any"},
             {"$delete", "any"},
             {"$child", Map{{type, Map{{"$create", "any"}, {"$delete", "any"}, {"*", "any"}}}}}};
}
// set_of("title", "x") gives {"$set": {"title": "x"}}, the form that Node::edit parses.
inline Value set_of(std::string path, Value v) { return Map{{"$set", Map{{std::move(path), std::move(v)}}}}; }
inline Value push_of(std::string path, Value v) { return Map{{"$push", Map{{std::move(path), std::move(v)}}}}; }
// A document under `parent`, with any other fields after.
inline Map child_of(const Hash& parent, Map extra = {}) {
  Map m{{"parent", Value::bytes(parent.span())}};
  for (auto& e : extra) m.push_back(std::move(e));
  return m;
}

struct Node {
  std::shared_ptr<fakes::MemoryPersistence> persistence = std::make_shared<fakes::MemoryPersistence>();
  std::shared_ptr<fakes::RecordingRenderHandler> renders = std::make_shared<fakes::RecordingRenderHandler>();
  std::shared_ptr<fakes::FakeSigner> signer = std::make_shared<fakes::FakeSigner>();
  std::shared_ptr<fakes::FakeVerifier> verifier = std::make_shared<fakes::FakeVerifier>();
  // Members are initialised in the order they are declared, so the four objects above must stay
  // above the store that takes them.
  DocumentStore store =
      DocumentStore(persistence).with_render_handler(renders).with_signer(signer).with_verifier(verifier);
  // Passed with each insert and inject. Node(1) has the single byte 01.
  cbor::Bytes luid;

  explicit Node(std::uint8_t id) : luid{id} {}

  // A note of alice's at `time` with `rules` and `extra` entries.
  Hash insert(Map extra = {}, std::uint64_t time = 1000, Value rules = open_rules(),
              const std::string& type = "note") {
    Map m{{"uid", Value(kAlice)}, {"time", Value(time)}, {"write", std::move(rules)}};
    for (auto& e : extra) m.push_back(std::move(e));
    auto h = store.insert(type, Document(Value(std::move(m))), luid);
    EXPECT_TRUE(h) << h.error().message();
    // EXPECT is used because ASSERT cannot return a value; after a failure the caller gets a
    // default hash and the test runs on.
    return h.value_or(Hash{});
  }
  Hash edit(const Hash& doc, Value update, std::uint64_t time, const cbor::Bytes& uid = kAlice) {
    auto parsed = Update::from_cbor_map(update);
    EXPECT_TRUE(parsed);
    auto outcome = store.edit_at(Filter().by_hash(doc), *parsed, uid, time);
    EXPECT_TRUE(outcome) << outcome.error().message();
    return outcome ? outcome->hash : Hash{};
  }

  // The outer result tells whether the lookup worked, the inner optional whether the entry exists.
  // Lacking either fails the test, whereas logged() just answers false.
  LogEntry log(const Hash& version) const {
    auto found = persistence->get_log(version);
    EXPECT_TRUE(found && *found) << "no log entry " << version.to_hex();
    return found && *found ? **found : LogEntry{};
  }
  bool logged(const Hash& version) const {
    auto found = persistence->get_log(version);
    return found && found->has_value();
  }
  SyncItem item(const Hash& version) const { return DocumentStore::change_to_sync_item(log(version)); }
  // The item comes from the other node's log, but it is injected under this node's own luid.
  InjectOutcome take(const Node& from, const Hash& version) { return store.inject(from.item(version), luid); }
  // Takes every listed version of `from`, in order, expecting each accepted.
  void take_all(const Node& from, std::initializer_list<Hash> versions) {
    // "already present" does not match either, so a version this node reports as present counts as
    // a failure.
    for (const Hash& v : versions) EXPECT_EQ(take(from, v).describe(), "accepted") << v.to_hex();
  }

  // Only a failed lookup fails the test; a root with no document gives nullopt quietly, so tests
  // can check for absence.
  std::optional<StoredDoc> head(const Hash& root) const {
    auto found = persistence->find_one(root);
    EXPECT_TRUE(found);
    return found ? *found : std::nullopt;
  }
  std::optional<TrashEntry> trashed(const Hash& root) const {
    auto found = persistence->find_deleted(root);
    EXPECT_TRUE(found);
    return found ? *found : std::nullopt;
  }
  // Returns a copy, since the value found lives inside the local `h`. The placeholder texts make a
  // failed comparison show which part was missing.
  Value field(const Hash& root, std::string_view key) const {
    std::optional<StoredDoc> h = head(root);
    if (!h) return Value("<no head>");
    const Value* v = h->doc.get(key);
    return v ? *v : Value("<absent>");
  }
};

// A version built by hand: the canonical bytes of `doc`, signed by `signer`
// over the claim of `intent` at `time` (as the fake signer signs).
inline SyncItem signed_item(Value doc, const cbor::Bytes& signer, const ClaimIntent& intent, std::uint64_t time) {
  SyncItem item;
  item.data = to_canonical_bytes(std::move(doc)).value();
  item.hash = Hash::of_bytes(item.data);
  item.time = time;
  const cbor::Bytes claim = build_claim(intent, claim_time(time)).value();
  Signature sig;
  sig.uid = signer;
  sig.algo = fakes::kFakeAlgo;
  // The signature covers the item's hash, so data and hash must be set first. The claim bytes go
  // into the signature but are not stored in sig.claim.
  sig.sign = fakes::fake_signature_bytes(signer, item.hash, claim);
  item.signed_ = std::vector<Signature>{sig};
  return item;
}

}  // namespace document_store::sync_testing

// DocumentStore: versions made and signed elsewhere (sync, backup restore,
// forum sync) entering the store, one tree at a time, and the merge of
// inbound edits that arrive out of order.
#include <fmt/format.h>

#include <algorithm>
#include <iterator>
#include <memory>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <string_view>

#include "common/log.h"
#include "document-store/internal/content_check.h"
#include "document-store/internal/store_internal.h"
#include "document-store/store.h"

namespace document_store {

namespace {

// The whole of `data` as one document: bytes after the first item would
// not be covered by what is validated and stored, yet the version hash,
// and so the signature, covers them.
std::expected<Document, DocumentError> decode_version(std::span<const std::uint8_t> data) {
  auto decoded = cbor::decode(data);
  if (!decoded) return std::unexpected(DocumentError::cbor("decode: " + decoded.error().message));
  return Document::from_value(std::move(*decoded));
}

std::string violations_text(std::string_view what, std::size_t n) {
  return fmt::format("{} failed: {} error(s)", what, n);
}

template <class T>
InjectOutcome failed(std::expected<T, PersistenceError>& result) {
  return InjectOutcome::failed(StoreError(std::move(result.error())));
}

StoreError missing_update() { return StoreError(OperatorError::invalid("edit envelope missing `update`")); }


// The update a logged version carries, parsed.
std::expected<Update, StoreError> envelope_update(const Document& envelope) {
  const cbor::Value* update = envelope.get(keys::kUpdate);
  if (update == nullptr) return std::unexpected(missing_update());
  auto parsed = Update::from_cbor_map(*update);
  if (!parsed) return std::unexpected(StoreError(std::move(parsed.error())));
  return std::move(*parsed);
}

}  // namespace

ReplayStep replay_step(const LogEntry& version) {
  ReplayStep step;
  step.hash = version.hash;
  step.time = version.time;
  auto envelope = Document::from_cbor(version.cbor);
  if (!envelope) {
    step.unusable = StoreError(std::move(envelope.error())).message();
    return step;
  }
  step.prev = envelope->prev();
  step.author = envelope->uid().value_or(cbor::Bytes{});
  auto update = envelope_update(*envelope);
  if (!update) {
    step.unusable = update.error().message();
    return step;
  }
  step.update = std::move(*update);
  return step;
}

std::expected<std::vector<ReplayStep>, StoreError> replay_steps(const std::vector<LogEntry>& sorted) {
  if (sorted.empty()) return std::unexpected(StoreError::not_found());
  auto first = Document::from_cbor(sorted.front().cbor);
  if (!first) return std::unexpected(StoreError(std::move(first.error())));
  std::vector<ReplayStep> steps;
  steps.reserve(sorted.size() + 1);
  ReplayStep genesis;
  genesis.hash = sorted.front().hash;
  genesis.time = sorted.front().time;
  genesis.after = ReplayState{std::make_shared<const Document>(std::move(*first)), false, std::nullopt, genesis.hash,
                              genesis.time};
  steps.push_back(std::move(genesis));
  for (std::size_t i = 1; i < sorted.size(); ++i) steps.push_back(replay_step(sorted[i]));
  return steps;
}

namespace {

// Replay order among edits (the genesis always comes first).
bool step_before(const ReplayStep& step, std::uint64_t time, const Hash& hash) {
  if (step.time != time) return step.time < time;
  return step.hash < hash;
}

// Trees with more versions than this are replayed whole each time rather
// than kept; a few trees are kept, the latest merged first.
constexpr std::size_t kMemoMaxSteps = 4096;
constexpr std::size_t kMemoTrees = 4;

// Whether the update may change the tree's parent: a move is judged by
// walking the stored heads above the new parent.
bool may_move(const Update& update) {
  auto names_parent = [](std::string_view path) {
    return path.starts_with(keys::kParent) &&
           (path.size() == keys::kParent.size() || path[keys::kParent.size()] == '.');
  };
  auto any_key = [&](const auto& map) {
    return std::ranges::any_of(map, [&](const auto& entry) { return names_parent(entry.first); });
  };
  return std::ranges::any_of(update.unset, names_parent) || any_key(update.set) || any_key(update.inc) ||
         any_key(update.push) || any_key(update.pull) || any_key(update.pull_all) || any_key(update.add_to_set);
}

bool same_state(const ReplayState& a, const ReplayState& b) {
  if (a.deleted != b.deleted || a.last_hash != b.last_hash || a.last_time != b.last_time) return false;
  if (a.tomb.has_value() != b.tomb.has_value()) return false;
  if (a.tomb && (a.tomb->hash != b.tomb->hash || a.tomb->time != b.tomb->time || a.tomb->uid != b.tomb->uid)) {
    return false;
  }
  if (a.content == b.content || *a.content == *b.content) return true;
  // A head read back from storage holds its keys in another order than the
  // replay that made it.
  auto a_bytes = to_canonical_bytes(a.content->value());
  auto b_bytes = to_canonical_bytes(b.content->value());
  return a_bytes && b_bytes && *a_bytes == *b_bytes;
}

}  // namespace

// A verdict rests on the content it judges and on what the checks read
// outside the tree: the parents the write rules fetch, the registered
// types and schemas, and for a move the heads above the new parent. The
// verdicts of a kept replay are taken again only while all of that is as
// they read it.
struct DocumentStore::JudgedReads {
  explicit JudgedReads(std::size_t registered_now) : registered(registered_now) {}

  std::size_t registered;  // types and schemas registered (they are never removed)
  std::vector<std::pair<cbor::Bytes, std::optional<Document>>> parents;  // as first fetched
  bool moves = false;  // a version may change the parent
  bool stale = false;  // a parent was fetched with two contents

  void note(std::span<const std::uint8_t> key, const std::optional<Document>& parent) {
    auto known = std::ranges::find_if(parents, [&](const auto& p) { return std::ranges::equal(p.first, key); });
    if (known == parents.end()) {
      parents.emplace_back(cbor::Bytes(key.begin(), key.end()), parent);
    } else if (known->second != parent) {
      stale = true;
    }
  }
  void note(const JudgedReads& other) {
    if (other.registered != registered) stale = true;
    moves = moves || other.moves;
    stale = stale || other.stale;
    for (const auto& [key, parent] : other.parents) note(key, parent);
  }
};

std::size_t DocumentStore::registered_count() const {
  std::shared_lock types(registry_->types_lock);
  std::shared_lock schemas(registry_->schemas_lock);
  return registry_->types.size() + registry_->schemas.size();
}

ParentLookup DocumentStore::noting_lookup(JudgedReads& reads) const {
  // The store's parent fetcher, noting what it hands out.
  class Noting final : public ParentFetcher {
   public:
    Noting(std::shared_ptr<ParentFetcher> inner, JudgedReads& reads) : inner_(std::move(inner)), reads_(reads) {}
    std::optional<Document> fetch(std::span<const std::uint8_t> parent) override {
      std::optional<Document> doc = inner_ ? inner_->fetch(parent) : std::nullopt;
      reads_.note(parent, doc);
      return doc;
    }

   private:
    std::shared_ptr<ParentFetcher> inner_;
    JudgedReads& reads_;
  };
  return ParentLookup(std::make_shared<Noting>(parent_fetcher_, reads));
}

bool DocumentStore::reads_hold(const JudgedReads& reads) const {
  if (reads.stale || reads.moves || reads.registered != registered_count()) return false;
  return std::ranges::all_of(reads.parents, [&](const auto& read) {
    return (parent_fetcher_ ? parent_fetcher_->fetch(read.first) : std::nullopt) == read.second;
  });
}

struct DocumentStore::ReplayMemo {
  struct Tree {
    Hash head_version;  // the head's latest version the steps end on
    std::vector<ReplayStep> steps;
    // What the steps' verdicts read; none when not known for all of them.
    std::optional<JudgedReads> reads;
  };

  // Takes the tree's entry out (the caller holds the tree's lock and puts
  // it back once its write stands).
  std::unique_ptr<Tree> take(const Hash& root) {
    std::lock_guard guard(lock);
    for (auto it = trees.begin(); it != trees.end(); ++it) {
      if (it->first == root) {
        std::unique_ptr<Tree> tree = std::move(it->second);
        trees.erase(it);
        return tree;
      }
    }
    return nullptr;
  }
  void keep(const Hash& root, std::unique_ptr<Tree> tree) {
    if (tree->steps.size() > kMemoMaxSteps) return;
    std::lock_guard guard(lock);
    std::erase_if(trees, [&](const auto& kept) { return kept.first == root; });
    trees.emplace(trees.begin(), root, std::move(tree));
    if (trees.size() > kMemoTrees) trees.pop_back();
  }
  void forget(const Hash& root) {
    std::lock_guard guard(lock);
    std::erase_if(trees, [&](const auto& kept) { return kept.first == root; });
  }

  std::mutex lock;
  std::vector<std::pair<Hash, std::unique_ptr<Tree>>> trees;
};

std::shared_ptr<DocumentStore::ReplayMemo> DocumentStore::make_replay_memo() { return std::make_shared<ReplayMemo>(); }

void DocumentStore::forget_replay(const Hash& root) {
  if (replay_memo_) replay_memo_->forget(root);
}

std::expected<bool, StoreError> DocumentStore::with_judged_steps(const Hash& root, const JudgedStepsUse& use) const {
  // Taken before the head is read: a memo a write keeps meanwhile is not
  // taken, and one taken here ends on a head that was committed or on one
  // the head read below no longer matches.
  std::unique_ptr<ReplayMemo::Tree> memo = replay_memo_->take(root);
  auto head = persistence_->find_one(root);
  if (!head) {
    if (memo) replay_memo_->keep(root, std::move(memo));
    return std::unexpected(persistence_error(head));
  }
  const std::optional<Hash> head_version = *head ? (*head)->prev_edit : std::nullopt;
  if (memo && memo->head_version != head_version) memo.reset();
  std::vector<LogEntry> versions;
  if (!memo) {
    auto read = persistence_->versions_for_root(root);
    if (!read) return std::unexpected(persistence_error(read));
    if (read->empty()) return false;
    versions = std::move(*read);
    std::stable_sort(versions.begin(), versions.end(), version_order_less);
    auto steps = replay_steps(versions);
    if (!steps) return std::unexpected(std::move(steps.error()));
    const std::string type = steps->front().after->content->doc_type().value_or(std::string());
    JudgedReads reads{registered_count()};
    (void)judge_steps(root, type, *steps, std::nullopt, &reads);
    memo = std::make_unique<ReplayMemo::Tree>();
    memo->steps = std::move(*steps);
    memo->reads = std::move(reads);
    // Kept only when it reproduces the head: a write that came between the
    // two reads leaves them apart.
    if (head_version && memo->steps.back().after->last_hash == *head_version) {
      memo->head_version = *head_version;
    } else {
      use(memo->steps, versions);
      return true;
    }
  }
  use(memo->steps, versions);
  replay_memo_->keep(root, std::move(memo));
  return true;
}

Hash inbound_root(const Document& version, const Hash& version_hash) {
  if (version.prev()) {
    if (std::optional<Hash> root = version.root()) return *root;
    return *version.prev();
  }
  return version_hash;
}

bool version_order_less(const LogEntry& a, const LogEntry& b) {
  const bool a_genesis = !a.prev;
  const bool b_genesis = !b.prev;
  if (a_genesis != b_genesis) return a_genesis;
  if (a.time != b.time) return a.time < b.time;
  return a.hash < b.hash;
}

InjectOutcome DocumentStore::inject(SyncItem item, cbor::Bytes luid) {
  auto decoded = decode_version(item.data);
  if (!decoded) return InjectOutcome::failed(StoreError(std::move(decoded.error())));
  const Document doc = std::move(*decoded);
  const Hash hash = Hash::of_bytes(item.data);
  // One root serves the queue, the ban check and the merge, so a version
  // cannot be queued or ban-checked under one tree and merged into another.
  const Hash root = inbound_root(doc, hash);

  TreeLocks locks(*this);
  locks.hold({root});
  for (;;) {
    InjectOutcome outcome = inject_locked(hash, doc, root, item, luid, locks);
    if (outcome.kind() == InjectOutcome::Kind::Failed && locks.retry()) continue;
    return outcome;
  }
}

namespace {

// The claim an inbound version's signatures cover, or the outcome that ends it.
std::expected<cbor::Bytes, InjectOutcome> inbound_claim(const Document& doc, const Hash& root) {
  std::optional<ClaimIntent> intent;
  if (doc.prev().has_value()) {
    intent = ClaimIntent::edit(root);
  } else {
    std::optional<std::string> type = doc.doc_type();
    if (!type) return std::unexpected(InjectOutcome::failed(StoreError::missing_field(std::string(keys::kType))));
    intent = ClaimIntent::create(std::move(*type));
  }
  auto claim = build_claim(*intent, claim_time(doc.time().value_or(0)));
  if (!claim) return std::unexpected(InjectOutcome::failed(StoreError(std::move(claim.error()))));
  return std::move(*claim);
}

}  // namespace

std::vector<InjectOutcome> DocumentStore::inject_page(std::vector<SyncItem> items, cbor::Bytes luid,
                                                      bool stop_at_unknown_signer) {
  return inject_checked(check_page(std::move(items)), std::move(luid), stop_at_unknown_signer);
}

DocumentStore::CheckedPage DocumentStore::check_page(std::vector<SyncItem> items) const {
  CheckedPage page;
  page.outcomes.resize(items.size());
  page.entries.resize(items.size());
  std::set<Hash> seen;  // a version listed twice is checked once
  std::vector<cbor::Bytes> claims(items.size());
  std::vector<VerifyRequest> requests;
  std::vector<std::size_t> requested;  // the item of each request
  // Decoded and checked before anything is locked, all the page's checks
  // at once: a check may be a round trip to the core, which must hold up
  // no other write and need not wait for the one before.
  std::vector<std::size_t> unseen;  // the items that may need a check
  std::vector<Hash> unseen_hashes;
  for (std::size_t i = 0; i < items.size(); ++i) {
    auto decoded = decode_version(items[i].data);
    if (!decoded) {
      page.outcomes[i] = InjectOutcome::failed(StoreError(std::move(decoded.error())));
      continue;
    }
    CheckedPage::Entry& e = page.entries[i];
    e.hash = Hash::of_bytes(items[i].data);
    e.root = inbound_root(*decoded, e.hash);
    e.doc = std::move(*decoded);
    if (!verifier_ || !items[i].signed_ || !seen.insert(e.hash).second) continue;
    unseen.push_back(i);
    unseen_hashes.push_back(e.hash);
  }
  // A version logged already needs no check; inject_locked answers it. Asked
  // without waiting for the page being written meanwhile: a version that page
  // logs is checked for nothing, which costs time, not a wrong answer. A
  // failed lookup leaves the checks to inject_locked.
  auto logged = persistence_->logged(unseen_hashes);
  if (!logged) unseen.clear();
  for (std::size_t k = 0; k < unseen.size(); ++k) {
    if ((*logged)[k]) continue;
    const std::size_t i = unseen[k];
    CheckedPage::Entry& e = page.entries[i];
    auto claim = inbound_claim(*e.doc, e.root);
    if (!claim) continue;  // inject_locked gives the same outcome
    claims[i] = std::move(*claim);
    e.verdicts.emplace();
    for (const Signature& sig : *items[i].signed_) {
      requests.push_back(VerifyRequest{sig.uid, &e.hash, &sig, claims[i], items[i].data});
      requested.push_back(i);
    }
  }
  if (!requests.empty()) {
    std::vector<VerifyOutcome> verdicts = verifier_->verify_many(requests);
    for (std::size_t k = 0; k < requested.size() && k < verdicts.size(); ++k) {
      page.entries[requested[k]].verdicts->push_back(verdicts[k]);
    }
  }
  page.items = std::move(items);
  return page;
}

std::vector<InjectOutcome> DocumentStore::inject_checked(CheckedPage checked, cbor::Bytes luid,
                                                         bool stop_at_unknown_signer) {
  std::vector<SyncItem>& items = checked.items;
  std::vector<CheckedPage::Entry>& entries = checked.entries;
  std::vector<std::optional<InjectOutcome>>& outcomes = checked.outcomes;
  std::vector<Hash> roots;
  roots.reserve(items.size());
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (entries[i].doc) roots.push_back(entries[i].root);
  }
  std::vector<std::size_t> deferred;  // items whose tree was busy, taken in after the page
  {
    TreeLocks locks(*this);
    locks.hold(roots);
    PageRenders page;
    page.owner = rendered_marks_.get();
    std::optional<PersistenceError> page_error;
    if (auto begun = persistence_->begin(); !begun) page_error = std::move(begun.error());
    std::size_t end = items.size();
    if (!page_error) {
      current_page_renders() = &page;
      for (std::size_t i = 0; i < items.size(); ++i) {
        if (outcomes[i]) continue;
        CheckedPage::Entry& e = entries[i];
        page.item = i;
        InjectOutcome outcome = inject_locked(e.hash, *e.doc, e.root, items[i], luid, locks,
                                              e.verdicts ? &*e.verdicts : nullptr);
        if (outcome.kind() == InjectOutcome::Kind::Failed && locks.missed()) {
          // Waiting here would hold the page's transaction against the
          // write that holds the tree: its turn comes after the commit.
          locks.forget_missing();
          deferred.push_back(i);
          continue;
        }
        const bool stop = stop_at_unknown_signer && outcome.kind() == InjectOutcome::Kind::UnknownSigner;
        outcomes[i] = std::move(outcome);
        if (stop) {
          end = i + 1;
          break;
        }
      }
      current_page_renders() = nullptr;
      if (auto committed = persistence_->commit(); !committed) page_error = std::move(committed.error());
    }
    if (page_error) {
      // Nothing of the page stands: what the replays kept of its trees
      // describes writes that were undone.
      for (const Hash& root : roots) forget_replay(root);
      for (std::size_t i = 0; i < end; ++i) {
        if (!outcomes[i] || outcomes[i]->is_accepted()) outcomes[i] = InjectOutcome::failed(StoreError(*page_error));
      }
      deferred.clear();
    } else {
      // The page stands: its rows now, in one batch, under the trees' locks
      // still held. Should the render fail, the writes stand and their marks
      // stay for the next start, as for a write of its own.
      std::vector<RenderChange> batch;
      std::vector<Hash> marked;
      for (PageRenders::Write& write : page.writes) {
        std::move(write.batch.begin(), write.batch.end(), std::back_inserter(batch));
        marked.insert(marked.end(), write.marked.begin(), write.marked.end());
      }
      if (auto rendered = render_changes(std::move(batch)); !rendered) {
        for (const PageRenders::Write& write : page.writes) outcomes[write.item] = InjectOutcome::failed(rendered.error());
      } else {
        std::lock_guard guard(rendered_marks_->lock);
        auto& pending = rendered_marks_->roots;
        pending.insert(pending.end(), marked.begin(), marked.end());
      }
    }
    if (end < items.size()) {
      outcomes.resize(end);
      std::erase_if(deferred, [&](std::size_t i) { return i >= end; });
    }
  }
  for (std::size_t i : deferred) outcomes[i] = inject(std::move(items[i]), luid);

  std::vector<InjectOutcome> out;
  out.reserve(outcomes.size());
  for (auto& outcome : outcomes) out.push_back(std::move(*outcome));
  return out;
}

InjectOutcome DocumentStore::inject_locked(const Hash& hash, const Document& doc, const Hash& root,
                                           const SyncItem& item, std::span<const std::uint8_t> luid,
                                           TreeLocks& locks, const std::vector<VerifyOutcome>* verdicts) {
  auto logged = persistence_->log_time(hash);
  if (!logged) return failed(logged);
  if (*logged) return InjectOutcome::already_present();

  auto banned = persistence_->is_banned(root);
  if (!banned) return failed(banned);
  if (*banned) return InjectOutcome::rejected(fmt::format("root {} is banned on this node", root.to_hex()));

  // Without a verifier nothing would tie a version to anyone.
  if (!verifier_) return InjectOutcome::rejected("no signature verifier: inbound versions cannot be checked");
  if (!item.signed_ || item.signed_->empty()) return InjectOutcome::rejected("invalid signature");

  const bool is_edit = doc.prev().has_value();
  // Verdicts come only for a version whose claim was built for them; the
  // claim is built again only where a signature is still to be verified.
  cbor::Bytes claim;
  if (!verdicts || verdicts->size() < item.signed_->size()) {
    auto built = inbound_claim(doc, root);
    if (!built) return std::move(built.error());
    claim = std::move(*built);
  }

  for (std::size_t i = 0; i < item.signed_->size(); ++i) {
    const Signature& sig = (*item.signed_)[i];
    const VerifyOutcome verdict = verdicts && i < verdicts->size()
                                      ? (*verdicts)[i]
                                      : verifier_->verify(sig.uid, hash, sig, claim, item.data);
    switch (verdict) {
      case VerifyOutcome::Valid: break;
      case VerifyOutcome::Invalid: return InjectOutcome::rejected("invalid signature");
      case VerifyOutcome::UnknownSigner: return InjectOutcome::unknown_signer(sig.uid, sig.signer_id);
    }
  }
  // Every signature verified; one of them must be the author's, whose uid
  // the write rules judge the version by.
  const std::optional<cbor::Bytes> author = doc.uid();
  const bool signed_by_author =
      author && std::any_of(item.signed_->begin(), item.signed_->end(),
                            [&](const Signature& sig) { return sig.uid == *author; });
  if (!signed_by_author) return InjectOutcome::rejected("no valid signature by the version's uid");

  const std::uint64_t now = now_ms();
  if (dated_in_the_future(doc.time().value_or(0))) return InjectOutcome::rejected("version dated in the future");
  if (is_edit) return apply_inbound_edit(hash, doc, root, item, now, locks);
  return inject_genesis(hash, doc, item, luid, now);
}

InjectOutcome DocumentStore::inject_genesis(const Hash& hash, const Document& doc, const SyncItem& item,
                                            std::span<const std::uint8_t> luid, std::uint64_t now) {
  std::optional<std::string> type = doc.doc_type();
  if (!type) return InjectOutcome::rejected("genesis missing _type");
  if (auto reason = unfaithful_map_reason(doc.value())) {
    return InjectOutcome::rejected(fmt::format("inbound version cannot be stored faithfully: {}", *reason));
  }
  if (auto valid = validate_content_schema(*type, doc.value()); !valid) {
    const std::vector<SchemaIssue>* issues = valid.error().issues();
    if (issues == nullptr) return InjectOutcome::failed(std::move(valid.error()));
    return InjectOutcome::rejected(
        fmt::format("inbound genesis schema validation failed: {} error(s)", issues->size()));
  }
  const std::optional<cbor::Bytes> uid = doc.uid();
  if (doc.parent()) {
    ParentLookup lookup = parent_fetcher();
    const cbor::Bytes acting = uid.value_or(cbor::Bytes{});
    std::vector<WriteViolation> violations = validate_write(nullptr, &doc, cbor::Map{}, acting, lookup);
    if (!violations.empty()) return InjectOutcome::rejected(violations_text("child-doc validation", violations.size()));
  }

  const std::uint64_t time = doc.time().value_or(now);
  auto tx = begin_writes();
  if (!tx) return InjectOutcome::failed(std::move(tx.error()));
  if (auto saved = persistence_->save(hash, StoredDoc{doc, cbor::Bytes(luid.begin(), luid.end()), hash}); !saved) {
    return failed(saved);
  }
  LogEntry entry;
  entry.hash = hash;
  entry.root = hash;
  entry.doc_type = *type;
  entry.time = time;
  entry.received_at = now;
  entry.cbor = item.data;
  entry.signed_ = item.signed_;
  if (auto written = log_version(std::move(entry)); !written) return failed(written);
  if (auto marked = tx->changed(hash, type); !marked) return InjectOutcome::failed(std::move(marked.error()));

  std::optional<std::span<const std::uint8_t>> identity;
  if (uid) identity = std::span<const std::uint8_t>(*uid);
  auto temporals = dispatch_temporals(*type, hash, nullptr, &doc, time, identity);
  if (!temporals) return InjectOutcome::failed(std::move(temporals.error()));
  if (auto committed = tx->commit(); !committed) return InjectOutcome::failed(std::move(committed.error()));
  std::vector<RenderChange> batch;
  batch.reserve(1 + temporals->size());
  batch.push_back(upsert_row(*type, hash, doc, time, luid));
  for (RenderChange& change : *temporals) batch.push_back(std::move(change));
  if (auto rendered = tx->render(std::move(batch)); !rendered) return InjectOutcome::failed(std::move(rendered.error()));
  return InjectOutcome::accepted();
}

InjectOutcome DocumentStore::apply_inbound_edit(const Hash& hash, const Document& doc, const Hash& root,
                                                const SyncItem& item, std::uint64_t now, TreeLocks& locks) {
  const std::uint64_t time = doc.time().value_or(now);
  const cbor::Bytes uid = doc.uid().value_or(cbor::Bytes{});

  // A restore is recognised by its marker alone; its update is never applied.
  // Parsed once here and used again below.
  auto update = envelope_update(doc);
  // The restore path ignores the update, while a replay would apply it as
  // a deletion: with both markers nodes would disagree on the tree.
  if (update && update->restore && update->delete_) {
    return InjectOutcome::failed(StoreError(OperatorError::invalid("$restore and $delete are mutually exclusive")));
  }
  if (update && update->restore) return apply_inbound_restore(hash, doc, root, item, uid, time, now, locks);

  // The head is read inside the transaction that writes it, so the file's
  // state is taken once for both.
  auto tx = begin_writes();
  if (!tx) return InjectOutcome::failed(std::move(tx.error()));
  auto found = persistence_->find_one(root);
  if (!found) return failed(found);
  if (!*found) return InjectOutcome::rejected(fmt::format("edit references unknown root {}", root.to_hex()));
  StoredDoc head = std::move(**found);
  const std::optional<std::string> type = head.doc.doc_type();
  if (!type) return InjectOutcome::failed(StoreError::missing_field(std::string(keys::kType)));

  // Refused, not failed: such a version is well-formed, and no node can
  // store its content as it was written.
  if (const cbor::Value* raw = doc.get(keys::kUpdate)) {
    if (auto reason = uncarried_value_key(*raw)) {
      return InjectOutcome::rejected(fmt::format("inbound version cannot be stored faithfully: {}", *reason));
    }
  }
  if (!update) return InjectOutcome::failed(std::move(update.error()));

  LogEntry entry;
  entry.hash = hash;
  entry.prev = doc.prev();
  entry.root = root;
  entry.doc_type = type;
  entry.time = time;
  entry.received_at = now;
  entry.cbor = item.data;
  entry.signed_ = item.signed_;
  // The version is logged in the same transaction as the head it changes,
  // once it is judged.

  // The fast path: the version was made on the head's latest version (or on
  // the genesis) and sorts after every version of the tree, so applying it
  // on top is the replay's result. Sorting after the head's latest version
  // is not enough: a version logged without changing the head (a restore of
  // a live tree, one a replay passes over) may sort after it. One that
  // shares the newest time goes to the replay, which orders it by hash.
  bool fast = false;
  if (head.prev_edit) {
    const Hash& latest = *head.prev_edit;
    const std::optional<Hash> prev = doc.prev();
    if (prev == root || prev == latest) {
      auto latest_time = persistence_->log_time(latest);
      if (!latest_time) return failed(latest_time);
      if (*latest_time) {
        auto newest = persistence_->newest_time(root);
        if (!newest) return failed(newest);
        fast = time > newest->value_or(**latest_time);
      }
    }
  }
  // Otherwise the version is judged where the replay puts it, against the
  // content before it there, as every node that holds it judges it.
  if (!fast) return replay_tree(root, *type, std::move(head), std::move(entry), uid, locks, *tx);

  JudgedReads reads{registered_count()};
  reads.moves = may_move(*update);
  ParentLookup lookup = noting_lookup(reads);
  auto judged = judge_inbound_edit(root, *type, head.doc, *update, uid, lookup);
  if (!judged) return std::move(judged.error());
  const std::optional<Document>& new_doc = *judged;
  if (auto written = log_version(std::move(entry)); !written) return failed(written);

  if (!new_doc) {
    if (auto trashed = trash_tree_and_commit(root, hash, uid, time, locks, *tx); !trashed) {
      return InjectOutcome::failed(std::move(trashed.error()));
    }
    return InjectOutcome::accepted();
  }
  // A memo of the tree's replay that ends on the head gains this version as
  // its last step.
  std::unique_ptr<ReplayMemo::Tree> memo = replay_memo_->take(root);
  InjectOutcome outcome = store_merged_head(root, *type, head, *new_doc, hash, time, uid, *tx);
  if (memo && outcome.is_accepted() && memo->head_version == *head.prev_edit &&
      step_before(memo->steps.back(), time, hash)) {
    ReplayStep step;
    step.hash = hash;
    step.time = time;
    step.prev = doc.prev();
    step.author = uid;
    step.update = std::move(*update);
    step.after = ReplayState{std::make_shared<const Document>(*new_doc), false, std::nullopt, hash, time};
    memo->steps.push_back(std::move(step));
    memo->head_version = hash;
    if (memo->reads) memo->reads->note(reads);
    replay_memo_->keep(root, std::move(memo));
  }
  return outcome;
}

std::expected<std::optional<Document>, InjectOutcome> DocumentStore::judge_inbound_edit(
    const Hash& root, const std::string& type, const Document& state, const Update& update,
    std::span<const std::uint8_t> uid, ParentLookup& lookup) const {
  auto checked = check_edit(root, type, state, update, uid, lookup);
  if (checked) return std::move(*checked);
  // A refused version is well-formed: it is refused, not failed. Only what
  // says nothing of the version (a schema that did not compile) fails.
  EditRefusal& refusal = checked.error();
  if (refusal.unfaithful) {
    return std::unexpected(
        InjectOutcome::rejected(fmt::format("inbound version cannot be stored faithfully: {}", *refusal.unfaithful)));
  }
  if (const std::vector<WriteViolation>* violations = refusal.error.violations()) {
    return std::unexpected(InjectOutcome::rejected(violations_text("edit validation", violations->size())));
  }
  if (const std::vector<SchemaIssue>* issues = refusal.error.issues()) {
    return std::unexpected(InjectOutcome::rejected(
        fmt::format("inbound edit schema validation failed: {} error(s)", issues->size())));
  }
  return std::unexpected(InjectOutcome::failed(std::move(refusal.error)));
}

InjectOutcome DocumentStore::store_merged_head(const Hash& root, const std::string& type, const StoredDoc& head,
                                               const Document& content, const Hash& latest, std::uint64_t time,
                                               std::span<const std::uint8_t> uid, Transaction& tx) {
  if (auto saved = persistence_->save(root, StoredDoc{content, head.luid, latest}); !saved) return failed(saved);
  if (auto marked = tx.changed(root, type); !marked) return InjectOutcome::failed(std::move(marked.error()));
  auto temporals = dispatch_temporals(type, root, &head.doc, &content, time, uid);
  if (!temporals) return InjectOutcome::failed(std::move(temporals.error()));
  if (auto committed = tx.commit(); !committed) return InjectOutcome::failed(std::move(committed.error()));
  std::vector<RenderChange> batch;
  batch.reserve(1 + temporals->size());
  batch.push_back(upsert_row(type, root, content, time, head.luid));
  for (RenderChange& change : *temporals) batch.push_back(std::move(change));
  if (auto rendered = tx.render(std::move(batch)); !rendered) return InjectOutcome::failed(std::move(rendered.error()));
  return InjectOutcome::accepted();
}

std::optional<InjectOutcome> DocumentStore::judge_steps(const Hash& root, const std::string& type,
                                                       std::vector<ReplayStep>& steps, std::optional<std::size_t> at,
                                                       JudgedReads* reads, bool from_at) const {
  // Without `from_at` every version is judged again, also those before the
  // incoming one: a verdict can rest on documents outside the tree (a
  // parent's rules), which may have changed since.
  from_at = from_at && at.has_value();
  ParentLookup lookup = reads ? noting_lookup(*reads) : parent_fetcher();
  for (std::size_t i = from_at ? *at : 1; i < steps.size(); ++i) {
    ReplayStep& version = steps[i];
    if (reads && version.update && may_move(*version.update)) reads->moves = true;
    const ReplayState& before = *steps[i - 1].after;
    ReplayState next = before;
    // A version that cannot be applied here, or that the rules refuse over
    // the content before it, is passed over: every node skips the same
    // versions in the same order, so all reach one head, and the tree is not
    // stuck on the one version for good.
    auto skip = [&](const std::string& why) {
      common::logf("[store] replay of {}: skipping version {}: {}", root.to_hex(), version.hash.to_hex(), why);
    };
    bool applied = true;
    if (!version.update) {
      skip(version.unusable);
      applied = false;
    } else if (version.update->restore) {
      // As on arrival: a restore lifts the deletion it names, if its author
      // may delete the tree; one of a live tree changes nothing.
      if (!before.deleted) {
        applied = false;
      } else if (version.update->delete_ || version.prev != before.tomb->hash) {
        skip("the restore names another tombstone");
        applied = false;
      } else {
        const std::size_t refused = rule_violations(root, *before.content, nullptr, version.author, lookup).size();
        if (refused > 0) {
          skip(violations_text("restore validation", refused));
          applied = false;
        } else {
          next.deleted = false;
        }
      }
    } else {
      auto judged = judge_inbound_edit(root, type, *before.content, *version.update, version.author, lookup);
      if (!judged) {
        if (i == at) {
          steps.erase(steps.begin() + static_cast<std::ptrdiff_t>(i));
          return std::move(judged.error());
        }
        skip(judged.error().describe());
        applied = false;
      } else if (!*judged) {
        next.deleted = true;
        next.tomb = ReplayTombstone{version.hash, version.time, version.author};
      } else {
        next.content = std::make_shared<const Document>(std::move(**judged));
      }
    }
    if (applied) {
      next.last_hash = version.hash;
      next.last_time = version.time;
    }
    // The versions after one that leaves the state as it was before judge
    // as they did then.
    if (from_at && i > *at && version.after && same_state(*version.after, next)) break;
    version.after = std::move(next);
  }
  return std::nullopt;
}

InjectOutcome DocumentStore::replay_tree(const Hash& root, const std::string& type, StoredDoc head,
                                         LogEntry incoming, std::span<const std::uint8_t> uid, TreeLocks& locks,
                                         Transaction& tx) {
  // The steps worked out by the last replay hold while the head still
  // stands on the version they end on; otherwise every version is read.
  std::unique_ptr<ReplayMemo::Tree> memo = replay_memo_->take(root);
  if (memo && (!head.prev_edit || memo->head_version != *head.prev_edit)) memo.reset();
  if (!memo) {
    auto versions = persistence_->versions_for_root(root);
    if (!versions) return failed(versions);
    std::stable_sort(versions->begin(), versions->end(), version_order_less);
    auto steps = replay_steps(*versions);
    if (!steps) return InjectOutcome::failed(std::move(steps.error()));
    memo = std::make_unique<ReplayMemo::Tree>();
    memo->steps = std::move(*steps);
  }
  std::vector<ReplayStep>& steps = memo->steps;
  // The kept verdicts stand while what they read stands; otherwise the
  // whole tree is judged again.
  const bool from_at = memo->reads && reads_hold(*memo->reads);
  if (!from_at) memo->reads = JudgedReads{registered_count()};

  // The incoming version takes its place in replay order.
  const auto place = std::upper_bound(steps.begin() + 1, steps.end(), incoming,
                                      [](const LogEntry& v, const ReplayStep& s) {
                                        return !step_before(s, v.time, v.hash);
                                      });
  const std::size_t at = static_cast<std::size_t>(place - steps.begin());
  steps.insert(place, replay_step(incoming));
  if (std::optional<InjectOutcome> refused = judge_steps(root, type, steps, at, &*memo->reads, from_at)) {
    // Nothing is logged, and the decoded steps still describe the log; a
    // judgment from the start stopped at the refused version, so the
    // states after it were judged under what was read before.
    if (!from_at) memo->reads.reset();
    replay_memo_->keep(root, std::move(memo));
    return std::move(*refused);
  }

  const ReplayState result = *steps.back().after;
  if (auto written = log_version(std::move(incoming)); !written) return failed(written);
  // From here on the version is in the log, whatever follows.
  if (result.deleted && result.tomb) {
    if (auto trashed = trash_tree_and_commit(root, result.tomb->hash, result.tomb->uid, result.tomb->time, locks, tx);
        !trashed) {
      return InjectOutcome::failed(std::move(trashed.error()));
    }
    return InjectOutcome::accepted();
  }
  InjectOutcome outcome =
      store_merged_head(root, type, head, *result.content, result.last_hash, result.last_time, uid, tx);
  if (outcome.is_accepted()) {
    memo->head_version = result.last_hash;
    replay_memo_->keep(root, std::move(memo));
  }
  return outcome;
}

InjectOutcome DocumentStore::apply_inbound_restore(const Hash& hash, const Document& doc, const Hash& root,
                                                   const SyncItem& item, std::span<const std::uint8_t> uid,
                                                   std::uint64_t time, std::uint64_t now, TreeLocks& locks) {
  const std::optional<Hash> prev = doc.prev();
  if (!prev) return InjectOutcome::rejected("restore envelope missing prev (tombstone)");

  auto head = persistence_->find_one(root);
  if (!head) return failed(head);
  auto trashed = persistence_->find_deleted(root);
  if (!trashed) return failed(trashed);
  if (!*head && !*trashed) {
    return InjectOutcome::rejected(fmt::format("restore references unknown root {}", root.to_hex()));
  }
  const Document& concerned = *head ? (*head)->doc : (*trashed)->doc;

  // The tombstone named must be the one that deleted this tree: otherwise a
  // restore of any tree could name any deletion and undo it.
  auto tombstone = persistence_->get_log(*prev);
  if (!tombstone) return failed(tombstone);
  const bool names_other_tree = *tombstone && (*tombstone)->root != root;
  const bool misses_group = *trashed && (!*tombstone || (*trashed)->grp != *prev);
  if (names_other_tree || misses_group) {
    return InjectOutcome::rejected(
        fmt::format("restore names tombstone {}, which did not delete root {}", prev->to_hex(), root.to_hex()));
  }

  ParentLookup lookup = parent_fetcher();
  const std::size_t refused = rule_violations(root, concerned, nullptr, uid, lookup).size();
  if (refused > 0) return InjectOutcome::rejected(violations_text("restore validation", refused));

  LogEntry entry;
  entry.hash = hash;
  entry.prev = prev;
  entry.root = root;
  entry.doc_type = concerned.doc_type();
  entry.time = time;
  entry.received_at = now;
  entry.cbor = item.data;
  entry.signed_ = item.signed_;
  auto tx = begin_writes();
  if (!tx) return InjectOutcome::failed(std::move(tx.error()));
  // Logged even where it changes nothing, so the tree's replay is no longer
  // what was remembered of it.
  forget_replay(root);
  if (auto written = log_version(std::move(entry)); !written) return failed(written);

  std::vector<RenderChange> batch;
  if (*trashed) {
    auto restored = restore_group(*prev, hash, batch, locks, *tx);
    if (!restored) return InjectOutcome::failed(std::move(restored.error()));
  }
  if (auto committed = tx->commit(); !committed) return InjectOutcome::failed(std::move(committed.error()));
  if (auto rendered = tx->render(std::move(batch)); !rendered) return InjectOutcome::failed(std::move(rendered.error()));
  return InjectOutcome::accepted();
}

}  // namespace document_store

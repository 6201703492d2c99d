// DocumentStore: the one object through which the program creates, reads,
// edits, deletes and restores signed documents.
//
// A local write runs its steps in a fixed order: validate, hash, sign, log,
// store, render. The log and store steps are one transaction (below); a
// render that fails after it is returned as an error while the write stands. Storage, signing and rendering
// are reached only through the interfaces of persistence.h, signing.h and
// render_handler.h. Every operation is a plain blocking call.
//
// Locks: `types` and `schemas` are reader-writer locks held for one lookup;
// the inject queues are one mutex per document tree, held by every write
// that changes the tree (insert, edit, save, delete, restore, purge, and an
// injection from start to end) from reading its state until the result is
// stored and rendered, so that two writers of one tree never both start
// from the same state and a tree takes one inbound version at a time. A
// write that changes several trees (a deletion with its descendants, a
// restore of a group, a purge) holds all of their locks, taken in the order
// of the trees' hashes: when it finds a tree it does not hold yet, it takes
// it without waiting, or lets go of everything and starts again holding the
// whole set in that order, so no two writers wait on each other. A tree's
// mutex exists only while someone holds or waits for it.
//
// Each write's persistence calls form one transaction: every row of it, or
// none, reaches the disk; a write that reports a persistence failure leaves
// nothing behind. The trees a write changes are marked unrendered in the
// same transaction and cleared once rendered; render_unrendered() renders
// whatever a crash or a failed render left marked.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "document-store/cbor.h"
#include "document-store/domain.h"
#include "document-store/hash.h"
#include "document-store/operators.h"
#include "document-store/persistence.h"
#include "document-store/render_handler.h"
#include "document-store/schema.h"
#include "document-store/schema_validator.h"
#include "document-store/share.h"
#include "document-store/signing.h"
#include "document-store/store_error.h"
#include "document-store/sync_item.h"
#include "document-store/validator.h"

namespace document_store {

// The wall clock in milliseconds since the Unix epoch; 0 before the epoch.
std::uint64_t now_ms();

// The result of an edit: the hash of the logged envelope (new version,
// tombstone or restore envelope), and whether it was a tombstone.
struct EditOutcome {
  Hash hash;
  bool tombstone = false;
  bool operator==(const EditOutcome&) const = default;
};

// The history of one tree: its first content, and for each listed edit
// (newest first, paged) the content after it, none once deleted.
struct TreeHistory {
  Document original;
  std::vector<std::optional<Document>> states;
  std::vector<LogEntry> edits;
  std::size_t edit_count = 0;  // edits listed before paging
};

// The order in which a tree's versions are replayed: the genesis first, then
// by time, then by hash byte by byte.
bool version_order_less(const LogEntry& a, const LogEntry& b);
// The tree an inbound version belongs to: an edit's `root` (its `prev`
// without one), a genesis's own hash.
Hash inbound_root(const Document& version, const Hash& version_hash);

// A copy of `doc` with `hash` set to the 32 bytes: the form in which write
// validation and the parent fetcher see documents.
Document validation_doc(const Document& doc, const Hash& hash);
// Appends (key, value) to a map without looking for an existing entry;
// does nothing to a value that is not a map.
void set_doc_field(cbor::Value& target, std::string_view key, cbor::Value value);
// The value of the first entry with the text key, when `value` is a map.
const cbor::Value* doc_field(const cbor::Value& value, std::string_view key);
// The document's entries, in order, without the store-managed keys that a
// save does not compare (`_id`, `hash`, `time`, `luid`, `root`, `prev`,
// `_type`, `parent`, `signed`, `createdAt`, `updatedAt`) and `extra_keys`.
cbor::Value strip_meta_for_diff(const Document& doc, const std::vector<std::string>& extra_keys);

struct ReplayStep;

class DocumentStore {
 public:
  // An empty registry over `persistence`, whose own parent fetcher reads the
  // same persistence; no signer, verifier or render handler.
  explicit DocumentStore(std::shared_ptr<PersistenceLayer> persistence);

  DocumentStore(DocumentStore&&) noexcept;
  DocumentStore& operator=(DocumentStore&&) noexcept;
  ~DocumentStore();

  // Set before the store is shared.
  DocumentStore with_render_handler(std::shared_ptr<RenderHandler> handler) &&;
  DocumentStore with_signer(std::shared_ptr<Signer> signer) &&;
  DocumentStore with_verifier(std::shared_ptr<Verifier> verifier) &&;

  // ---- Type registry ------------------------------------------------------

  // Fails with TypeAlreadyRegistered when the name is taken; the check and
  // the insertion happen under one write lock.
  std::expected<void, StoreError> register_type(std::string name, TypeConfig config);
  // Registers the configuration, then the schema, then its compiled JSON
  // Schema. A schema that does not compile leaves the type registered
  // without one and fails with SchemaValidation ("schema_compile").
  std::expected<void, StoreError> register_type_schema(TypeSchema schema, RenderKey created_key,
                                                       RenderKey updated_key);
  std::shared_ptr<const TypeSchema> get_schema(std::string_view name) const;
  std::optional<TypeConfig> type_config(std::string_view name) const;
  std::vector<std::string> schema_names() const;
  std::vector<TemporalField> temporal_fields(std::string_view type) const;
  // Every registered type whose configuration declares members.
  std::vector<std::pair<std::string, TypeConfig>> member_types() const;
  // Checks content against the type's compiled JSON Schema; a type without
  // one accepts anything.
  std::expected<void, StoreError> validate_content_schema(std::string_view type,
                                                          const cbor::Value& content) const;
  // A copy of the document's first `write` entry when it is a map, else an
  // empty map.
  static cbor::Map extract_rules(const Document& doc);

  // ---- Interfaces handed on ---------------------------------------------------

  // The parent lookup for one write validation.
  ParentLookup parent_fetcher() const;
  // Hands a batch to the render handler (none, or an empty batch: success).
  std::expected<void, StoreError> render_changes(std::vector<RenderChange> batch) const;

  // ---- Temporal rows ------------------------------------------------------------

  // The temporal changes of the type's temporal fields from `old_doc` to
  // `new_doc` (either absent).
  std::expected<std::vector<RenderChange>, StoreError> dispatch_temporals(
      std::string_view type, const Hash& doc_hash, const Document* old_doc, const Document* new_doc,
      std::uint64_t time, std::optional<std::span<const std::uint8_t>> identity) const;
  // Closes every temporal row of a document that leaves the heads.
  std::expected<std::vector<RenderChange>, StoreError> dispatch_temporals_on_delete(
      std::string_view type, const Hash& doc_hash, const Document* doc, std::uint64_t time,
      std::optional<std::span<const std::uint8_t>> identity) const;

  // ---- Local writes and reads ----------------------------------------------------

  // Creates a new document tree of `type` from `document`, which must carry
  // `uid`; returns the new document's hash. The same genesis again (the
  // same content at the same time) returns the same hash and leaves its
  // tree as it stands, edited or in the trash; a purged one is Banned, and
  // other bytes logged under that hash are AlreadyHeld.
  std::expected<Hash, StoreError> insert(std::string_view type, Document document, cbor::Bytes luid);

  // The current content of the live document `hash`; none when there is none.
  std::expected<std::optional<Document>, StoreError> get(const Hash& hash) const;
  // Every live head on which the filter holds, in the persistence's order.
  std::expected<std::vector<std::pair<Hash, StoredDoc>>, StoreError> find(const Filter& filter) const;

  // Applies `update` to the document named by the filter's `hash` predicate
  // (any logged version of its tree), after checking the filter's other
  // predicates as preconditions, on behalf of `uid`.
  std::expected<EditOutcome, StoreError> edit(Filter filter, const Update& update, cbor::Bytes uid);
  // The same with the version's time fixed by the caller. An edit's own
  // time comes after every version of its tree, so that it applies last
  // here as on every peer; a fixed time that does not is merged where it
  // falls, and the head is what every peer's replay makes of the tree.
  std::expected<EditOutcome, StoreError> edit_at(Filter filter, const Update& update, cbor::Bytes uid,
                                                 std::uint64_t time);
  // Edits the document `hash` so that its content becomes `content`; none
  // when nothing changed.
  std::expected<std::optional<EditOutcome>, StoreError> save(const Hash& hash, Document content,
                                                             cbor::Bytes uid);
  // Deletes the document with its descendants as one trash group; returns
  // the group's hashes.
  std::expected<std::vector<Hash>, StoreError> delete_(const Hash& hash, cbor::Bytes uid);
  // Restores the whole trash group of the trashed document `hash`; returns
  // the group's hashes as listed before the restore.
  std::expected<std::vector<Hash>, StoreError> restore(const Hash& hash, cbor::Bytes uid);
  // Removes the document with every descendant, live or trashed, for good
  // and bans each removed root; returns the roots, descendants first.
  std::expected<std::vector<Hash>, StoreError> purge(const Hash& hash);
  // Every trash entry, in the persistence's order.
  std::expected<std::vector<TrashEntry>, StoreError> list_trash() const;

  // ---- Versions from elsewhere and the log -------------------------------------------

  // Takes in one version signed elsewhere, received by the local identity
  // `luid`. Versions of one tree are taken one at a time.
  InjectOutcome inject(SyncItem item, cbor::Bytes luid);
  // Takes in a page of versions, in order, each judged as inject() judges
  // it, in one transaction: each version in a savepoint of its own (a
  // refused one undoes only itself), one commit for the page, the renders
  // after it. The signatures are checked first, outside every lock. A
  // version whose tree another write holds is taken in after the page, on
  // its own. With `stop_at_unknown_signer`, nothing after a version whose
  // signer is unknown is taken in, and the outcomes end with that one.
  std::vector<InjectOutcome> inject_page(std::vector<SyncItem> items, cbor::Bytes luid,
                                         bool stop_at_unknown_signer = false);
  // inject_page in two halves, so that a page can be checked while the one
  // before it is written: check_page decodes the versions and checks their
  // signatures (it writes nothing and takes no tree lock), inject_checked
  // takes them in as inject_page does.
  struct CheckedPage {
    struct Entry {
      std::optional<Document> doc;  // none: the outcome is known already
      Hash hash;
      Hash root;
      std::optional<std::vector<VerifyOutcome>> verdicts;  // none: checked when taken in
    };
    std::vector<SyncItem> items;
    std::vector<Entry> entries;                        // one per item
    std::vector<std::optional<InjectOutcome>> outcomes;  // one per item: known before any write
  };
  CheckedPage check_page(std::vector<SyncItem> items) const;
  std::vector<InjectOutcome> inject_checked(CheckedPage page, cbor::Bytes luid, bool stop_at_unknown_signer = false);
  static SyncItem change_to_sync_item(const LogEntry& entry);
  // Every version of the tree `root`, rebuilt in the order the merge
  // replays; none when nothing is logged for it.
  std::expected<std::optional<TreeHistory>, StoreError> history(const Hash& root, std::size_t limit,
                                                                std::size_t offset) const;
  // Whether each signature of the logged version checks out; none without
  // a verifier.
  std::expected<std::optional<std::vector<bool>>, StoreError> verify_signatures(const Hash& version) const;
  // The row content the render step would write for the current document.
  std::expected<std::optional<cbor::Value>, StoreError> render_for(const Hash& hash) const;

  // ---- Read access of peers ------------------------------------------------------------

  // `requester` is always an identity the caller has authenticated.
  std::expected<std::vector<std::string>, StoreError> user_tokens(std::span<const std::uint8_t> requester) const;
  std::expected<ShareContext, StoreError> share_context(std::span<const std::uint8_t> requester) const;
  std::vector<std::string> compute_doc_tokens(const Document& doc, const Hash& hash,
                                              std::optional<std::string_view> type) const;
  // The log entries of the tree `root` received after `since`, oldest
  // received first; no access check.
  std::expected<std::vector<LogEntry>, StoreError> changes_for_root_since(const Hash& root,
                                                                         std::uint64_t since) const;
  // The log entries of every tree received after `since`, oldest received
  // first, at most `limit`; no access check. Callers walk the log in pieces.
  std::expected<std::vector<LogEntry>, StoreError> changes_since(std::uint64_t since, std::size_t limit) const;
  // The trash entry of the tree `root`; none when it is not in the trash.
  std::expected<std::optional<TrashEntry>, StoreError> find_trash(const Hash& root) const;
  // The log entries of the tree `root` received after `since` that the
  // requester may read, oldest received first. With `luid`, only documents
  // stored for that local identity count, the root and every descendant,
  // live or deleted, alike.
  std::expected<std::vector<LogEntry>, StoreError> changes_for_peer(
      std::span<const std::uint8_t> requester, const Hash& root, std::uint64_t since,
      std::optional<std::span<const std::uint8_t>> luid, std::optional<std::string_view> doc_type,
      std::optional<std::size_t> limit) const;

  // How many trees have a lock right now (held or awaited).
  std::size_t tree_lock_count() const;

  // Renders again the rows of every tree still marked unrendered (a write
  // cut off between its commit and its render, or whose render failed):
  // the head's row and its temporal rows built again from its history, or
  // the removal of the row of a tree without a head. The opener calls it
  // once the types are registered, before the first write. Returns how many
  // trees were rendered.
  std::expected<std::size_t, StoreError> render_unrendered();

  // Called whenever a write finds the lock of a tree busy and is about to
  // wait for it; for tests that prove what waits for whom. Set before the
  // store is shared.
  void set_lock_wait_hook(std::function<void(const Hash&)> hook);

 private:
  // The private tables and a write's helpers, defined in store_internal.h.
  struct Registry;
  struct InjectQueues;
  struct RenderedMarks;
  struct Envelope;
  class TreeLocks;
  class Transaction;

  // The lock of the tree `root`.
  std::shared_ptr<std::mutex> tree_lock(const Hash& root) const;
  // Opens a transaction of the persistence for one write.
  std::expected<Transaction, StoreError> begin_writes();
  // Logs a version inside the write's transaction, stamped with the receive
  // time max(now, last + 1): no two versions share one, and a version
  // committed later never carries an earlier one, so a peer's since mark
  // never passes a version it has not seen.
  PersistenceResult<void> log_version(LogEntry entry);

  std::expected<EditOutcome, StoreError> apply_edit(Filter filter, const Update& update, cbor::Bytes uid,
                                                    std::optional<std::uint64_t> time);
  // An edit's steps: apply_edit locates the tree and takes its lock;
  // edit_locked reads the head under it, has plan_edit compute and check the
  // result, builds and signs the envelope, and has commit_edit store it.
  std::expected<EditOutcome, StoreError> edit_locked(const Hash& doc_hash, const Filter& filter,
                                                     const Update& update, const cbor::Bytes& uid,
                                                     std::optional<std::uint64_t> time, TreeLocks& locks);
  struct EditPlan;
  // The update the filter chooses for the head, in its logged form, applied
  // to the head and checked by check_edit.
  std::expected<EditPlan, StoreError> plan_edit(const Hash& doc_hash, const Document& head, const Filter& filter,
                                                const Update& update, std::span<const std::uint8_t> uid) const;
  // Logs the signed envelope and stores what it made, in one transaction:
  // the new head, or (no `new_doc`) the tree with its descendants in the
  // trash; then renders.
  std::expected<EditOutcome, StoreError> commit_edit(const Hash& doc_hash, const StoredDoc& head,
                                                     const std::optional<Document>& new_doc,
                                                     std::pair<Hash, LogEntry> signed_envelope,
                                                     const cbor::Bytes& uid, std::uint64_t time, TreeLocks& locks);
  // Takes in a signed local version whose fixed time puts it before the
  // tree's newest version as an inbound one is taken in: logged where that
  // time puts it and the head rebuilt by the replay.
  std::expected<EditOutcome, StoreError> merge_in_place(const Hash& doc_hash, const std::string& type,
                                                        const StoredDoc& head, std::pair<Hash, LogEntry> signed_envelope,
                                                        const cbor::Bytes& uid, bool tombstone, TreeLocks& locks);
  std::expected<EditOutcome, StoreError> apply_restore(const Hash& named, cbor::Bytes uid,
                                                       std::optional<std::uint64_t> time);
  std::expected<EditOutcome, StoreError> restore_locked(const Hash& named, const Hash& root,
                                                        const cbor::Bytes& uid,
                                                        std::optional<std::uint64_t> time, TreeLocks& locks);
  // Hashes and signs an envelope; returns its hash and its log entry.
  std::expected<std::pair<Hash, LogEntry>, StoreError> sign_envelope(const Envelope& envelope);

  // A document met by walk_subtree, with what was read of it under its lock.
  struct SubtreeNode;
  enum class SubtreeScope { Live, LiveAndTrashed };
  using SubtreeVisit = std::function<std::expected<void, StoreError>(SubtreeNode&)>;
  // Walks `start` and its descendants depth first, children in the order the
  // persistence lists them (for LiveAndTrashed, then the trashed children),
  // and hands each document once to `leave`, after all of its descendants.
  // Each tree is locked before it is read; a tree whose lock is busy ends
  // the walk with the locks asking for a new start.
  std::expected<void, StoreError> walk_subtree(const Hash& start, SubtreeScope scope, TreeLocks& locks,
                                               const SubtreeVisit& leave);
  // Moves `hash` and every live descendant (descendants before their
  // ancestors) to the trash under `group`, appending their render changes
  // to `batch` and their hashes to `hashes`.
  std::expected<void, StoreError> trash_with_children(const Hash& hash, const Hash& group,
                                                      std::span<const std::uint8_t> deleted_by,
                                                      std::uint64_t deleted_at, std::vector<RenderChange>& batch,
                                                      std::vector<Hash>& hashes, TreeLocks& locks,
                                                      Transaction& tx);
  // The ending of a write that deletes the tree `root`: trash_with_children
  // under `group`, then commit `tx` and render what it trashed.
  std::expected<void, StoreError> trash_tree_and_commit(const Hash& root, const Hash& group,
                                                        std::span<const std::uint8_t> deleted_by,
                                                        std::uint64_t deleted_at, TreeLocks& locks, Transaction& tx);
  // Brings every member of `group` back as a head; the group's root gets
  // `restore_hash` as its latest version.
  std::expected<std::vector<Hash>, StoreError> restore_group(const Hash& group, const Hash& restore_hash,
                                                             std::vector<RenderChange>& batch, TreeLocks& locks,
                                                             Transaction& tx);

  // `verdicts`, when given, are the outcomes of checking the item's
  // signatures in order, worked out before the locks were taken.
  InjectOutcome inject_locked(const Hash& hash, const Document& doc, const Hash& root, const SyncItem& item,
                              std::span<const std::uint8_t> luid, TreeLocks& locks,
                              const std::vector<VerifyOutcome>* verdicts = nullptr);
  // The renders of a page's writes, held back until its commit (inject_page),
  // and the page the calling thread is writing, if any.
  struct PageRenders;
  static PageRenders*& current_page_renders();
  InjectOutcome inject_genesis(const Hash& hash, const Document& doc, const SyncItem& item,
                               std::span<const std::uint8_t> luid, std::uint64_t now);
  InjectOutcome apply_inbound_edit(const Hash& hash, const Document& doc, const Hash& root, const SyncItem& item,
                                   std::uint64_t now, TreeLocks& locks);
  InjectOutcome apply_inbound_restore(const Hash& hash, const Document& doc, const Hash& root, const SyncItem& item,
                                      std::span<const std::uint8_t> uid, std::uint64_t time, std::uint64_t now,
                                      TreeLocks& locks);
  struct EditRefusal;
  // Applies `update` to `state`, the content of the tree `root` it edits, and
  // runs the checks every edit passes, made here or inbound: `_type`
  // unchanged, content that can be stored faithfully, the schema of `type`
  // (none: no schema), the write rules for `uid`. The new content (none for
  // a deletion), or why the edit is refused.
  std::expected<std::optional<Document>, EditRefusal> check_edit(const Hash& root,
                                                                 std::optional<std::string_view> type,
                                                                 const Document& state, const Update& update,
                                                                 std::span<const std::uint8_t> uid,
                                                                 ParentLookup& lookup) const;
  // The checks of a live edit for an inbound edit or tombstone over `state`,
  // the content it applies to: the new content (none for a tombstone), or
  // the outcome that refuses the version.
  std::expected<std::optional<Document>, InjectOutcome> judge_inbound_edit(const Hash& root, const std::string& type,
                                                                          const Document& state, const Update& update,
                                                                          std::span<const std::uint8_t> uid,
                                                                          ParentLookup& lookup) const;
  // Rebuilds the head from every logged version and `incoming`, judging
  // each against the content it applies to; logs `incoming` unless it is
  // refused there.
  InjectOutcome replay_tree(const Hash& root, const std::string& type, StoredDoc head, LogEntry incoming,
                            std::span<const std::uint8_t> uid, TreeLocks& locks, Transaction& tx);
  // The temporal rows of the live tree `root` of `type`, built again from
  // its judged history: a clear of each of its temporal tables, then the
  // rows each applied version made.
  std::expected<std::vector<RenderChange>, StoreError> rebuilt_temporals(const Hash& root,
                                                                        const std::string& type) const;
  // What the verdicts of a replay read outside the tree (see
  // store_inject.cpp).
  struct JudgedReads;
  // The types and schemas registered so far.
  std::size_t registered_count() const;
  // The store's parent lookup, noting in `reads` each parent it fetches.
  ParentLookup noting_lookup(JudgedReads& reads) const;
  // Whether what `reads` saw outside the tree is still so.
  bool reads_hold(const JudgedReads& reads) const;
  // Works out steps[1..] in order, each judged against the state the step
  // before leaves, as the merge judges versions: one that cannot be applied
  // or is refused there is passed over. The step `at` (the incoming
  // version), when refused, is removed instead and its refusal returned.
  // `reads`, when given, gains what the verdicts read outside the tree.
  // With `from_at`, the steps before `at` and the states after the others
  // are those of an earlier judgment that still holds: the work starts at
  // `at` and ends where a step leaves the state it left before.
  std::optional<InjectOutcome> judge_steps(const Hash& root, const std::string& type, std::vector<ReplayStep>& steps,
                                           std::optional<std::size_t> at, JudgedReads* reads = nullptr,
                                           bool from_at = false) const;
  // What the replays of recently merged trees worked out, version by
  // version, so that a version arriving out of order costs about the
  // versions after it rather than the whole tree. Every write that changes
  // a tree by other means forgets the tree's entry.
  struct ReplayMemo;
  static std::shared_ptr<ReplayMemo> make_replay_memo();
  void forget_replay(const Hash& root);
  // Hands `use` the judged steps of the tree `root`, and the versions they
  // were read from (empty when the memo served). The memo serves while it
  // ends on the version the head stands on; otherwise the whole log is
  // replayed, and kept when it ends there. False when nothing is logged.
  using JudgedStepsUse = std::function<void(const std::vector<ReplayStep>&, std::vector<LogEntry>&)>;
  std::expected<bool, StoreError> with_judged_steps(const Hash& root, const JudgedStepsUse& use) const;
  InjectOutcome store_merged_head(const Hash& root, const std::string& type, const StoredDoc& head,
                                  const Document& content, const Hash& latest, std::uint64_t time,
                                  std::span<const std::uint8_t> uid, Transaction& tx);
  std::expected<void, StoreError> purge_tree(const Hash& hash, std::vector<RenderChange>& batch,
                                             std::vector<Hash>& purged, TreeLocks& locks, Transaction& tx);
  // Every live descendant of `root` as stored, each once.
  std::expected<std::vector<std::pair<Hash, StoredDoc>>, StoreError> tree_descendants(const Hash& root) const;
  // The name and member declaration of every member-declaring type.
  std::vector<MemberType> member_decls() const;

  // The Upsert of a document's rendered row. Every render of a head passes
  // the luid stored with the head and the time of the version the head was
  // last written from (its prev_edit), so that render_for, which knows only
  // what is stored, gives the very row that was written.
  RenderChange upsert_row(const std::string& type, const Hash& hash, const Document& doc, std::uint64_t time,
                          std::span<const std::uint8_t> luid) const;
  // That time for a stored head: its prev_edit's logged time, else the
  // document's own time, else 0.
  std::expected<std::uint64_t, StoreError> head_time(const Document& doc, const std::optional<Hash>& prev_edit) const;

  std::shared_ptr<PersistenceLayer> persistence_;
  std::unique_ptr<Registry> registry_;
  std::shared_ptr<SchemaValidator> schema_validator_;
  // Shared with the deleters of the lock handles, which may outlive the store.
  std::shared_ptr<InjectQueues> inject_queues_;
  std::function<void(const Hash&)> lock_wait_hook_;
  std::shared_ptr<ParentFetcher> parent_fetcher_;
  std::shared_ptr<Signer> signer_;
  std::shared_ptr<Verifier> verifier_;
  std::shared_ptr<RenderHandler> render_handler_;
  std::shared_ptr<ReplayMemo> replay_memo_ = make_replay_memo();
  std::shared_ptr<RenderedMarks> rendered_marks_;
  // The receive time of the last version this store logged.
  std::shared_ptr<std::atomic<std::uint64_t>> last_received_ = std::make_shared<std::atomic<std::uint64_t>>(0);
};

}  // namespace document_store

// The store's storage interface and the records that cross it, and the
// parent lookup that write validation and share checks use.
//
// Every operation is a plain blocking call; implementations are shared
// between threads and must allow concurrent calls. Absent records are empty
// optionals, empty lists or false, never errors.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "document-store/domain.h"
#include "document-store/hash.h"
#include "document-store/operators.h"
#include "document-store/signing.h"
#include "document-store/store_error.h"

namespace document_store {

// The current head of one live document tree, stored under the tree's root.
struct StoredDoc {
  Document doc;                     // current content (the store adds no `hash` key)
  cbor::Bytes luid;                 // local identity the head was written under
  std::optional<Hash> prev_edit;    // latest version applied (a genesis: its own hash)
  bool operator==(const StoredDoc&) const = default;
};

// One logged version of a tree (genesis or edit).
struct LogEntry {
  Hash hash;                                  // the version's hash; unique key
  std::optional<Hash> prev;                   // absent for the genesis
  Hash root;                                  // for the genesis, equal to `hash`
  std::optional<std::string> doc_type;
  std::uint64_t time = 0;                     // the version's time as signed
  std::uint64_t received_at = 0;              // local clock when stored
  cbor::Bytes cbor;                           // the version's hashable bytes
  std::optional<std::vector<Signature>> signed_;  // `signed`; absent without a signer
  bool operator==(const LogEntry&) const = default;
};

// A deleted tree kept for restore, keyed by its root.
struct TrashEntry {
  Hash root;
  Document doc;                     // head content at deletion
  cbor::Bytes luid;
  std::optional<Hash> prev_edit;
  std::optional<std::string> doc_type;
  cbor::Bytes deleted_by;
  std::uint64_t deleted_at = 0;
  Hash grp;                         // the tombstone hash of the deletion that trashed it
  bool operator==(const TrashEntry&) const = default;
};

template <class T>
using PersistenceResult = std::expected<T, PersistenceError>;

class PersistenceLayer {
 public:
  virtual ~PersistenceLayer() = default;

  // Heads and the edit log.
  // Inserts the head under `hash`, or replaces doc, luid and prev_edit.
  virtual PersistenceResult<void> save(const Hash& hash, StoredDoc stored) = 0;
  virtual PersistenceResult<std::optional<StoredDoc>> find_one(const Hash& hash) = 0;
  // find_one reduced to its doc.
  PersistenceResult<std::optional<Document>> find_doc(const Hash& hash);
  // First write wins: an entry whose hash is logged already is dropped, with success.
  virtual PersistenceResult<void> log_edit(LogEntry entry) = 0;
  virtual PersistenceResult<std::optional<LogEntry>> get_log(const Hash& hash) = 0;
  // get_log reduced to the version's time, for the lookups that need only
  // that or only whether it is logged: the row's content is neither copied
  // nor decoded.
  virtual PersistenceResult<std::optional<std::uint64_t>> log_time(const Hash& hash);
  // Whether the log holds each of `hashes`, in their order. It need not
  // wait for a transaction another thread has open, so what that one logged
  // may be reported missing: for skipping work, never for judging.
  virtual PersistenceResult<std::vector<bool>> logged(std::span<const Hash> hashes);
  // By time ascending; at equal time the genesis (no prev) first.
  virtual PersistenceResult<std::vector<LogEntry>> versions_for_root(const Hash& root) = 0;
  // The latest time among the versions of the tree `root`; none when none
  // is logged. The versions' content is neither copied nor decoded.
  virtual PersistenceResult<std::optional<std::uint64_t>> newest_time(const Hash& root);
  // received_at strictly greater than `since`, by received_at ascending.
  virtual PersistenceResult<std::vector<LogEntry>> changes_for_root_since(const Hash& root,
                                                                         std::uint64_t since) = 0;
  // Of every tree, received_at strictly greater than `since`, by received_at
  // ascending, at most `limit`: a walk of the whole log in pieces.
  virtual PersistenceResult<std::vector<LogEntry>> changes_since(std::uint64_t since, std::size_t limit) = 0;
  virtual PersistenceResult<void> remove_doc(const Hash& hash) = 0;

  // Trash.
  // Inserts, or replaces every other field of the entry with the same root.
  virtual PersistenceResult<void> save_deleted(TrashEntry entry) = 0;
  virtual PersistenceResult<std::optional<TrashEntry>> find_deleted(const Hash& root) = 0;
  virtual PersistenceResult<std::vector<TrashEntry>> list_deleted_group(const Hash& group) = 0;
  virtual PersistenceResult<std::vector<TrashEntry>> list_all_deleted() = 0;
  virtual PersistenceResult<void> remove_deleted(const Hash& root) = 0;
  virtual PersistenceResult<void> remove_log_chain(const Hash& root) = 0;

  // Bans.
  virtual PersistenceResult<void> ban(const Hash& root) = 0;
  virtual PersistenceResult<void> unban(const Hash& root) = 0;
  virtual PersistenceResult<bool> is_banned(const Hash& root) = 0;
  virtual PersistenceResult<std::vector<Hash>> list_banned() = 0;

  // Queries over the heads: every head on which all predicates hold, with
  // the root it is stored under. Paths name map keys only; "hash", "luid"
  // and "prev_edit" name the head's own fields.
  virtual PersistenceResult<std::vector<std::pair<Hash, StoredDoc>>> find_docs(const Filter& filter) = 0;
  // Most recently first-saved head first, skipping `offset`, at most `limit`.
  virtual PersistenceResult<std::vector<std::pair<Hash, StoredDoc>>> find_docs_page(
      const Filter& filter, std::uint64_t limit, std::uint64_t offset) = 0;
  // Per document type of the heads whose `parent` is `parent`, ordered by type.
  virtual PersistenceResult<std::vector<std::pair<std::string, std::uint64_t>>> child_type_counts(
      const Hash& parent) = 0;

  // Transactions: the writes of one store operation land together or not at
  // all. begin() starts one for the calling thread, which then has the
  // persistence to itself (calls from other threads wait) until commit() or
  // rollback(); its own calls in between run inside the transaction. A
  // commit that fails leaves the transaction rolled back. A begin() inside
  // an open transaction (on its thread) opens a savepoint: its commit() keeps
  // its writes for the outer commit, its rollback() undoes only them.
  virtual PersistenceResult<void> begin() = 0;
  virtual PersistenceResult<void> commit() = 0;
  virtual void rollback() = 0;

  // Trees whose rendered rows may lag behind their heads: a write marks the
  // trees it changes in its own transaction and clears the marks once its
  // render succeeded, so a write cut off before rendering leaves its mark
  // for the next start. `doc_type` names the table of a tree that may have
  // left the heads for good.
  virtual PersistenceResult<void> mark_unrendered(const Hash& root, std::optional<std::string> doc_type) = 0;
  virtual PersistenceResult<void> clear_unrendered(const Hash& root) = 0;
  virtual PersistenceResult<std::vector<std::pair<Hash, std::optional<std::string>>>> list_unrendered() = 0;
};

// The parent document that write validation and share checks look at.
class ParentFetcher {
 public:
  virtual ~ParentFetcher() = default;
  virtual std::optional<Document> fetch(std::span<const std::uint8_t> parent) = 0;
};

// The store's own ParentFetcher: the head stored under the parent hash, with
// `hash` set to that hash. Any failure, or a parent that is not 32 bytes,
// gives none.
class StorageParentFetcher final : public ParentFetcher {
 public:
  explicit StorageParentFetcher(std::shared_ptr<PersistenceLayer> persistence)
      : persistence_(std::move(persistence)) {}
  std::optional<Document> fetch(std::span<const std::uint8_t> parent) override;

 private:
  std::shared_ptr<PersistenceLayer> persistence_;
};

}  // namespace document_store

// An in-memory PersistenceLayer for tests of the store and of its callers.
//
// It keeps every contract of the interface (first write wins in the log,
// genesis-first ordering at equal times, strict `since`, absent never an
// error) and stores heads and trash documents as their JSON form, as the
// database does, so that what a test reads back is what the real storage
// would give: key order sorted, repeated keys collapsed, NaN turned to null.
// Any operation can be made to fail, and calls are counted.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "document-store/persistence.h"

namespace document_store::fakes {

class MemoryPersistence final : public PersistenceLayer {
 public:
  PersistenceResult<void> save(const Hash& hash, StoredDoc stored) override;
  PersistenceResult<std::optional<StoredDoc>> find_one(const Hash& hash) override;
  PersistenceResult<void> log_edit(LogEntry entry) override;
  PersistenceResult<std::optional<LogEntry>> get_log(const Hash& hash) override;
  PersistenceResult<std::vector<LogEntry>> versions_for_root(const Hash& root) override;
  PersistenceResult<std::optional<std::uint64_t>> newest_time(const Hash& root) override;
  PersistenceResult<std::vector<LogEntry>> changes_for_root_since(const Hash& root, std::uint64_t since) override;
  PersistenceResult<std::vector<LogEntry>> changes_since(std::uint64_t since, std::size_t limit) override;
  PersistenceResult<void> remove_doc(const Hash& hash) override;
  PersistenceResult<void> save_deleted(TrashEntry entry) override;
  PersistenceResult<std::optional<TrashEntry>> find_deleted(const Hash& root) override;
  PersistenceResult<std::vector<TrashEntry>> list_deleted_group(const Hash& group) override;
  PersistenceResult<std::vector<TrashEntry>> list_all_deleted() override;
  PersistenceResult<void> remove_deleted(const Hash& root) override;
  PersistenceResult<void> remove_log_chain(const Hash& root) override;
  PersistenceResult<void> ban(const Hash& root) override;
  PersistenceResult<void> unban(const Hash& root) override;
  PersistenceResult<bool> is_banned(const Hash& root) override;
  PersistenceResult<std::vector<Hash>> list_banned() override;
  PersistenceResult<std::vector<std::pair<Hash, StoredDoc>>> find_docs(const Filter& filter) override;
  PersistenceResult<std::vector<std::pair<Hash, StoredDoc>>> find_docs_page(const Filter& filter,
                                                                            std::uint64_t limit,
                                                                            std::uint64_t offset) override;
  PersistenceResult<std::vector<std::pair<std::string, std::uint64_t>>> child_type_counts(
      const Hash& parent) override;
  PersistenceResult<void> begin() override;
  PersistenceResult<void> commit() override;
  void rollback() override;
  PersistenceResult<void> mark_unrendered(const Hash& root, std::optional<std::string> doc_type) override;
  PersistenceResult<void> clear_unrendered(const Hash& root) override;
  PersistenceResult<std::vector<std::pair<Hash, std::optional<std::string>>>> list_unrendered() override;

  // Makes every later call of `operation` (its name, e.g. "save") fail with
  // PersistenceError Backend carrying `text`, until cleared.
  void fail(std::string_view operation, std::string text);
  void clear_failures();
  // How often `operation` was called (failed calls included).
  std::size_t calls(std::string_view operation) const;

  // Whole-state views for assertions.
  std::size_t head_count() const;
  std::size_t log_size() const;
  std::size_t trash_size() const;

 private:
  struct Head {
    std::string doc_json;
    cbor::Bytes luid;
    std::optional<Hash> prev_edit;
    std::uint64_t first_saved = 0;  // order of first save, for paging
  };
  struct Trashed {
    TrashEntry entry;  // `doc` left empty; the JSON below is the stored form
    std::string doc_json;
  };

  // Counts the call and gives the injected failure, if any. Lock held.
  std::optional<PersistenceError> enter(std::string_view operation);
  PersistenceResult<StoredDoc> head_to_stored(const Head& head) const;
  PersistenceResult<TrashEntry> trashed_to_entry(const Trashed& t) const;
  PersistenceResult<std::vector<std::pair<Hash, StoredDoc>>> select(const Filter& filter);

  // Everything else a transaction can change, copied whole when one begins.
  struct State {
    std::map<Hash, Head> heads;
    std::uint64_t next_seq = 0;
    std::map<Hash, Trashed> trash;
    std::set<Hash> bans;
    std::map<Hash, std::optional<std::string>> unrendered;
  };
  // One change of the log inside a transaction: a version added, or one
  // removed (kept here).
  struct LogChange {
    Hash hash;
    std::optional<LogEntry> removed;
  };
  // Takes back the changes of the innermost open transaction.
  void undo_log();

  // Recursive: a transaction holds it from begin() to its end, and the
  // operations its thread makes meanwhile take it again.
  mutable std::recursive_mutex mu_;
  State state_;
  std::vector<State> before_;  // the state at each open begin(), outermost first
  // The log only grows by a version per write, so a transaction keeps its
  // changes to undo rather than a copy: a copy per write made a tree's
  // edits cost the square of their number.
  std::map<Hash, LogEntry> log_;
  std::vector<std::vector<LogChange>> log_changes_;  // for each open begin()
  std::map<Hash, Head>& heads_ = state_.heads;
  std::uint64_t& next_seq_ = state_.next_seq;
  std::map<Hash, Trashed>& trash_ = state_.trash;
  std::set<Hash>& bans_ = state_.bans;
  std::map<std::string, std::string, std::less<>> failures_;
  std::map<std::string, std::size_t, std::less<>> calls_;
};

// Whether one predicate of a find holds for a head: `Eq` and `In` compare
// text, integers, booleans and byte strings exactly (other value kinds
// select nothing), paths walk map keys only, and the whole paths "hash",
// "luid" and "prev_edit" name the head's own fields.
bool find_predicate_holds(const FilterPredicate& predicate, const Hash& key, const StoredDoc& head);

}  // namespace document_store::fakes

/*
 * Keeps heads, the edit log, trash, bans and unrendered marks in maps and answers the storage
 * interface from them under one recursive mutex. Interface operations pass through enter(), where
 * an injected failure stops them before they change anything. Documents of heads and trash become
 * JSON on writing and are parsed again on reading. A transaction copies the state at begin() and
 * records log changes one by one, so that rollback() or a failing commit() can restore both. Each
 * successful begin() needs exactly one commit() or rollback() on the same thread.
 */
#include "document-store/testing/memory_persistence.h"

#include <algorithm>
#include <iterator>
#include <utility>

#include "document-store/internal/json.h"

namespace document_store::fakes {

namespace {

PersistenceError backend(std::string text) { return PersistenceError::backend(std::move(text)); }

// Kinds an `Eq` of a find can compare.
bool find_comparable(const cbor::Value& v) { return v.is_text() || v.is_integer() || v.is_bool() || v.is_bytes(); }

// A wanted value of another kind, such as null or a map, matches nothing, not even a field equal
// to it.
bool find_equal(const cbor::Value& field, const cbor::Value& wanted) {
  return find_comparable(wanted) && values_exactly_equal(field, wanted);
}

// Descends one map per path segment and gives nullptr when a segment meets something other than a
// map or a key that is not there. If a text key is repeated, the first one counts. The result
// points into `doc` and is valid only as long as `doc` is.
const cbor::Value* content_at(const cbor::Value& doc, std::string_view path) {
  const cbor::Value* cur = &doc;
  for (std::string_view seg : split_path(path)) {
    const cbor::Map* m = cur->if_map();
    if (m == nullptr) return nullptr;
    cur = nullptr;
    for (const auto& [k, v] : *m) {
      const std::string* text = k.if_text();
      if (text != nullptr && *text == seg) {
        cur = &v;
        break;
      }
    }
    if (cur == nullptr) return nullptr;
  }
  return cur;
}

// The head's own field named by a whole path, if the path names one.
std::optional<std::optional<cbor::Bytes>> own_field(std::string_view path, const Hash& key, const StoredDoc& head) {
  // The outer optional tells whether the path names an own field, the inner one whether that field
  // has a value. A head without a previous edit gives a filled outer and an empty inner for
  // "prev_edit", while "title" gives an empty outer.
  if (path == "hash") return std::optional<cbor::Bytes>(cbor::Bytes(key.span().begin(), key.span().end()));
  if (path == "luid") return std::optional<cbor::Bytes>(head.luid);
  if (path == "prev_edit") {
    if (!head.prev_edit) return std::optional<cbor::Bytes>();
    return std::optional<cbor::Bytes>(cbor::Bytes(head.prev_edit->span().begin(), head.prev_edit->span().end()));
  }
  return std::nullopt;
}

}  // namespace

// Own fields are tried first, so a document key called "hash" is out of reach of Eq, In and
// IsNull. HasKey skips them and looks in the document itself.
bool find_predicate_holds(const FilterPredicate& p, const Hash& key, const StoredDoc& head) {
  using Kind = FilterPredicate::Kind;
  if (p.kind != Kind::HasKey) {
    if (auto field = own_field(p.path, key, head)) {
      // An absent field equals nothing, and a hash written as text does not match: the value must
      // be a byte string.
      auto bytes_equal = [&](const cbor::Value& v) { return *field && v.is_bytes() && v.as_bytes() == **field; };
      switch (p.kind) {
        case Kind::Eq: return bytes_equal(p.value);
        case Kind::In: return std::any_of(p.values.begin(), p.values.end(), bytes_equal);
        case Kind::IsNull: return !field->has_value();
        case Kind::HasKey: break;
      }
    }
  }
  const cbor::Value* value = content_at(head.doc.value(), p.path);
  switch (p.kind) {
    case Kind::Eq: return value != nullptr && find_equal(*value, p.value);
    // A path that leads nowhere counts as null, just like an explicit null.
    case Kind::IsNull: return value == nullptr || value->is_null();
    case Kind::HasKey: {
      if (value == nullptr || !value->is_map()) return false;
      for (const auto& [k, v] : value->as_map()) {
        const std::string* text = k.if_text();
        // A key that holds null counts as absent, which agrees with IsNull.
        if (text != nullptr && *text == p.key) return !v.is_null();
      }
      return false;
    }
    case Kind::In:
      return value != nullptr &&
             std::any_of(p.values.begin(), p.values.end(), [&](const cbor::Value& v) { return find_equal(*value, v); });
  }
  return false;
}

std::optional<PersistenceError> MemoryPersistence::enter(std::string_view operation) {
  auto counted = calls_.find(operation);
  // Lookup works on the string_view directly, so a std::string is built only for the first call of
  // each name.
  if (counted == calls_.end()) counted = calls_.emplace(std::string(operation), 0).first;
  ++counted->second;
  auto failure = failures_.find(operation);
  if (failure == failures_.end()) return std::nullopt;
  return backend(failure->second);
}

// Failures and call counts lie outside `state_`, so a rollback leaves them as they are.
void MemoryPersistence::fail(std::string_view operation, std::string text) {
  std::lock_guard lock(mu_);
  failures_[std::string(operation)] = std::move(text);
}

void MemoryPersistence::clear_failures() {
  std::lock_guard lock(mu_);
  failures_.clear();
}

std::size_t MemoryPersistence::calls(std::string_view operation) const {
  std::lock_guard lock(mu_);
  auto it = calls_.find(operation);
  return it == calls_.end() ? 0 : it->second;
}

// Waits while another thread has a transaction open; on the transaction's own thread it counts
// uncommitted heads too.
std::size_t MemoryPersistence::head_count() const {
  std::lock_guard lock(mu_);
  return heads_.size();
}

std::size_t MemoryPersistence::log_size() const {
  std::lock_guard lock(mu_);
  return log_.size();
}

// Parses the JSON afresh on every read, so the caller gets a document of its own and changing it
// does not touch the stored head.
PersistenceResult<StoredDoc> MemoryPersistence::head_to_stored(const Head& head) const {
  auto value = json_string_to_cbor(head.doc_json);
  if (!value) return std::unexpected(backend("doc json decode: " + value.error().message()));
  auto doc = Document::from_value(std::move(*value));
  if (!doc) return std::unexpected(backend("doc: " + doc.error().message()));
  return StoredDoc{std::move(*doc), head.luid, head.prev_edit};
}

PersistenceResult<TrashEntry> MemoryPersistence::trashed_to_entry(const Trashed& t) const {
  auto value = json_string_to_cbor(t.doc_json);
  if (!value) return std::unexpected(backend("trash doc: " + value.error().message()));
  auto doc = Document::from_value(std::move(*value));
  if (!doc) return std::unexpected(backend("trash doc: " + doc.error().message()));
  // The copy carries everything but the document, which save_deleted() keeps as JSON only.
  TrashEntry entry = t.entry;
  entry.doc = std::move(*doc);
  return entry;
}

PersistenceResult<void> MemoryPersistence::save(const Hash& hash, StoredDoc stored) {
  std::lock_guard lock(mu_);
  if (auto e = enter("save")) return std::unexpected(std::move(*e));
  // The conversion comes before the map is touched, so a document that cannot become JSON leaves
  // an earlier head unchanged.
  auto json = cbor_to_json_string(stored.doc.value());
  if (!json) return std::unexpected(backend("doc to json: " + json.error().message()));
  auto [it, inserted] = heads_.try_emplace(hash);
  // Saving the same hash again keeps its number, and with it its place in the pages. A head that
  // was removed and saved again gets a new number and moves to the front.
  if (inserted) it->second.first_saved = next_seq_++;
  it->second.doc_json = std::move(*json);
  it->second.luid = std::move(stored.luid);
  it->second.prev_edit = stored.prev_edit;
  return {};
}

PersistenceResult<std::optional<StoredDoc>> MemoryPersistence::find_one(const Hash& hash) {
  std::lock_guard lock(mu_);
  if (auto e = enter("find_one")) return std::unexpected(std::move(*e));
  auto it = heads_.find(hash);
  if (it == heads_.end()) return std::optional<StoredDoc>();
  auto stored = head_to_stored(it->second);
  if (!stored) return std::unexpected(std::move(stored.error()));
  return std::optional<StoredDoc>(std::move(*stored));
}

PersistenceResult<void> MemoryPersistence::log_edit(LogEntry entry) {
  std::lock_guard lock(mu_);
  if (auto e = enter("log_edit")) return std::unexpected(std::move(*e));
  // Copied beforehand because the entry is moved into the map while its hash is still needed as
  // the key and for the change record.
  const Hash hash = entry.hash;
  // The first write of a hash wins.
  if (log_.try_emplace(hash, std::move(entry)).second && !log_changes_.empty()) {
    // Only a version really added inside a transaction is recorded. If a repeated write were
    // recorded as well, undoing it would erase the entry that was there before.
    log_changes_.back().push_back(LogChange{hash, std::nullopt});
  }
  return {};
}

PersistenceResult<std::optional<LogEntry>> MemoryPersistence::get_log(const Hash& hash) {
  std::lock_guard lock(mu_);
  if (auto e = enter("get_log")) return std::unexpected(std::move(*e));
  auto it = log_.find(hash);
  if (it == log_.end()) return std::optional<LogEntry>();
  return std::optional<LogEntry>(it->second);
}

PersistenceResult<std::vector<LogEntry>> MemoryPersistence::versions_for_root(const Hash& root) {
  std::lock_guard lock(mu_);
  if (auto e = enter("versions_for_root")) return std::unexpected(std::move(*e));
  std::vector<LogEntry> out;
  for (const auto& [hash, entry] : log_) {
    if (entry.root == root) out.push_back(entry);
  }
  // Entries leave the map in hash order, and the stable sort keeps that order where the comparison
  // finds no difference, so the result is repeatable. Times 5 with a prev, 5 without and 3 come
  // out as 3, 5 without, 5 with.
  std::stable_sort(out.begin(), out.end(), [](const LogEntry& a, const LogEntry& b) {
    if (a.time != b.time) return a.time < b.time;
    return !a.prev.has_value() && b.prev.has_value();  // genesis first at equal time
  });
  return out;
}

PersistenceResult<std::optional<std::uint64_t>> MemoryPersistence::newest_time(const Hash& root) {
  std::lock_guard lock(mu_);
  if (auto e = enter("newest_time")) return std::unexpected(std::move(*e));
  std::optional<std::uint64_t> newest;
  for (const auto& [hash, entry] : log_) {
    // The fallback of 0 lets the first match through even if its time is 0. A root without entries
    // gives nullopt, not 0.
    if (entry.root == root) newest = std::max(newest.value_or(0), entry.time);
  }
  return newest;
}

PersistenceResult<std::vector<LogEntry>> MemoryPersistence::changes_for_root_since(const Hash& root,
                                                                                   std::uint64_t since) {
  std::lock_guard lock(mu_);
  if (auto e = enter("changes_for_root_since")) return std::unexpected(std::move(*e));
  std::vector<LogEntry> out;
  for (const auto& [hash, entry] : log_) {
    // Selects by received_at, not by the `time` that orders versions_for_root(). The comparison is
    // strict: since 10 leaves out an entry received at 10.
    if (entry.root == root && entry.received_at > since) out.push_back(entry);
  }
  std::stable_sort(out.begin(), out.end(),
                   [](const LogEntry& a, const LogEntry& b) { return a.received_at < b.received_at; });
  return out;
}

PersistenceResult<std::vector<LogEntry>> MemoryPersistence::changes_since(std::uint64_t since, std::size_t limit) {
  std::lock_guard lock(mu_);
  if (auto e = enter("changes_since")) return std::unexpected(std::move(*e));
  std::vector<LogEntry> out;
  for (const auto& [hash, entry] : log_) {
    if (entry.received_at > since) out.push_back(entry);
  }
  std::stable_sort(out.begin(), out.end(),
                   [](const LogEntry& a, const LogEntry& b) { return a.received_at < b.received_at; });
  // The cut follows the sort, so the earliest arrivals stay: entries received at 9, 5 and 7 with a
  // limit of 2 give 5 and 7.
  if (out.size() > limit) out.resize(limit);
  return out;
}

PersistenceResult<void> MemoryPersistence::remove_doc(const Hash& hash) {
  std::lock_guard lock(mu_);
  if (auto e = enter("remove_doc")) return std::unexpected(std::move(*e));
  // Only the head goes; its log entries stay until remove_log_chain(). An unknown hash is no
  // error.
  heads_.erase(hash);
  return {};
}

PersistenceResult<void> MemoryPersistence::save_deleted(TrashEntry entry) {
  std::lock_guard lock(mu_);
  if (auto e = enter("save_deleted")) return std::unexpected(std::move(*e));
  auto json = cbor_to_json_string(entry.doc.value());
  if (!json) return std::unexpected(backend("doc to json: " + json.error().message()));
  entry.doc = Document();
  const Hash root = entry.root;
  // The last write wins here, unlike in the log: deleting a root again replaces its earlier trash
  // entry.
  trash_.insert_or_assign(root, Trashed{std::move(entry), std::move(*json)});
  return {};
}

PersistenceResult<std::optional<TrashEntry>> MemoryPersistence::find_deleted(const Hash& root) {
  std::lock_guard lock(mu_);
  if (auto e = enter("find_deleted")) return std::unexpected(std::move(*e));
  auto it = trash_.find(root);
  if (it == trash_.end()) return std::optional<TrashEntry>();
  auto entry = trashed_to_entry(it->second);
  if (!entry) return std::unexpected(std::move(entry.error()));
  return std::optional<TrashEntry>(std::move(*entry));
}

PersistenceResult<std::vector<TrashEntry>> MemoryPersistence::list_deleted_group(const Hash& group) {
  std::lock_guard lock(mu_);
  if (auto e = enter("list_deleted_group")) return std::unexpected(std::move(*e));
  std::vector<TrashEntry> out;
  for (const auto& [root, t] : trash_) {
    if (t.entry.grp != group) continue;
    auto entry = trashed_to_entry(t);
    // One entry that does not decode fails the whole list rather than being left out.
    if (!entry) return std::unexpected(std::move(entry.error()));
    out.push_back(std::move(*entry));
  }
  return out;
}

PersistenceResult<std::vector<TrashEntry>> MemoryPersistence::list_all_deleted() {
  std::lock_guard lock(mu_);
  if (auto e = enter("list_all_deleted")) return std::unexpected(std::move(*e));
  std::vector<TrashEntry> out;
  for (const auto& [root, t] : trash_) {
    auto entry = trashed_to_entry(t);
    if (!entry) return std::unexpected(std::move(entry.error()));
    out.push_back(std::move(*entry));
  }
  return out;
}

PersistenceResult<void> MemoryPersistence::remove_deleted(const Hash& root) {
  std::lock_guard lock(mu_);
  if (auto e = enter("remove_deleted")) return std::unexpected(std::move(*e));
  trash_.erase(root);
  return {};
}

PersistenceResult<void> MemoryPersistence::remove_log_chain(const Hash& root) {
  std::lock_guard lock(mu_);
  if (auto e = enter("remove_log_chain")) return std::unexpected(std::move(*e));
  for (auto it = log_.begin(); it != log_.end();) {
    if (it->second.root != root) {
      ++it;
      continue;
    }
    // Must come before the erase, which destroys the entry. Inside a transaction the entry is
    // moved into the change record, from where undo_log() can put it back; outside one it is
    // simply dropped.
    if (!log_changes_.empty()) log_changes_.back().push_back(LogChange{it->first, std::move(it->second)});
    it = log_.erase(it);
  }
  return {};
}

PersistenceResult<void> MemoryPersistence::ban(const Hash& root) {
  std::lock_guard lock(mu_);
  if (auto e = enter("ban")) return std::unexpected(std::move(*e));
  // Banning a banned root, or unbanning one that is not banned, succeeds and changes nothing.
  bans_.insert(root);
  return {};
}

PersistenceResult<void> MemoryPersistence::unban(const Hash& root) {
  std::lock_guard lock(mu_);
  if (auto e = enter("unban")) return std::unexpected(std::move(*e));
  bans_.erase(root);
  return {};
}

PersistenceResult<bool> MemoryPersistence::is_banned(const Hash& root) {
  std::lock_guard lock(mu_);
  if (auto e = enter("is_banned")) return std::unexpected(std::move(*e));
  return bans_.contains(root);
}

PersistenceResult<std::vector<Hash>> MemoryPersistence::list_banned() {
  std::lock_guard lock(mu_);
  if (auto e = enter("list_banned")) return std::unexpected(std::move(*e));
  return std::vector<Hash>(bans_.begin(), bans_.end());
}

// Neither locks nor counts, so the caller must hold `mu_` and have passed enter() under its own
// name. Every head is parsed, matching or not, and one that does not decode fails the search.
PersistenceResult<std::vector<std::pair<Hash, StoredDoc>>> MemoryPersistence::select(const Filter& filter) {
  // Newest first-saved head first; find_docs promises no order, so one
  // order serves both.
  std::vector<const std::pair<const Hash, Head>*> order;
  for (const auto& item : heads_) order.push_back(&item);
  // No two heads share a first_saved number, so the order is fixed without a stable sort.
  std::sort(order.begin(), order.end(),
            [](const auto* a, const auto* b) { return a->second.first_saved > b->second.first_saved; });
  std::vector<std::pair<Hash, StoredDoc>> out;
  for (const auto* item : order) {
    auto stored = head_to_stored(item->second);
    if (!stored) return std::unexpected(std::move(stored.error()));
    // A filter without predicates selects every head.
    const bool all = std::all_of(filter.predicates().begin(), filter.predicates().end(),
                                 [&](const FilterPredicate& p) { return find_predicate_holds(p, item->first, *stored); });
    if (all) out.emplace_back(item->first, std::move(*stored));
  }
  return out;
}

PersistenceResult<std::vector<std::pair<Hash, StoredDoc>>> MemoryPersistence::find_docs(const Filter& filter) {
  std::lock_guard lock(mu_);
  if (auto e = enter("find_docs")) return std::unexpected(std::move(*e));
  return select(filter);
}

PersistenceResult<std::vector<std::pair<Hash, StoredDoc>>> MemoryPersistence::find_docs_page(const Filter& filter,
                                                                                             std::uint64_t limit,
                                                                                             std::uint64_t offset) {
  std::lock_guard lock(mu_);
  if (auto e = enter("find_docs_page")) return std::unexpected(std::move(*e));
  // Filtering comes before paging, so offset and limit count matching heads. With 5 matches, limit
  // 2 and offset 4 give only the last one, and offset 5 gives an empty page.
  auto all = select(filter);
  if (!all) return all;
  std::vector<std::pair<Hash, StoredDoc>> page;
  for (std::uint64_t i = offset; i < all->size() && page.size() < limit; ++i) {
    page.push_back(std::move((*all)[i]));
  }
  return page;
}

// Looks at current heads only; documents in the trash and older versions in the log are not
// counted.
PersistenceResult<std::vector<std::pair<std::string, std::uint64_t>>> MemoryPersistence::child_type_counts(
    const Hash& parent) {
  std::lock_guard lock(mu_);
  if (auto e = enter("child_type_counts")) return std::unexpected(std::move(*e));
  std::map<std::string, std::uint64_t> counts;  // ordered by type; no type counts as ""
  for (const auto& [hash, head] : heads_) {
    auto stored = head_to_stored(head);
    if (!stored) return std::unexpected(std::move(stored.error()));
    if (stored->doc.parent() != parent) continue;
    ++counts[stored->doc.doc_type().value_or("")];
  }
  return std::vector<std::pair<std::string, std::uint64_t>>(counts.begin(), counts.end());
}

}  // namespace document_store::fakes

namespace document_store::fakes {

// On success the mutex stays locked after the return, which keeps other threads out until the
// transaction ends. On failure it is released and nothing was opened, so neither commit() nor
// rollback() may follow.
PersistenceResult<void> MemoryPersistence::begin() {
  mu_.lock();
  if (auto e = enter("begin")) {
    mu_.unlock();
    return std::unexpected(std::move(*e));
  }
  // Inside an open transaction this is a savepoint: the state to go back to.
  before_.push_back(state_);
  // Grows and shrinks in step with `before_`. That it is not empty tells log_edit() and
  // remove_log_chain() that they run inside a transaction.
  log_changes_.emplace_back();
  return {};
}

// Works backwards so that a hash removed and then added again ends as it began: the new version is
// erased first, then the old one put back. Forwards, the old one would find its place taken and
// the erase would then leave nothing. The caller drops the list afterwards.
void MemoryPersistence::undo_log() {
  std::vector<LogChange>& changes = log_changes_.back();
  for (auto it = changes.rbegin(); it != changes.rend(); ++it) {
    if (it->removed) {
      log_.emplace(it->hash, std::move(*it->removed));
    } else {
      log_.erase(it->hash);
    }
  }
}

// Relies on the lock that begin() took on this thread. The transaction is over even when an error
// is returned, so rollback() must not follow: it would undo an enclosing transaction or find none
// open.
PersistenceResult<void> MemoryPersistence::commit() {
  // A failing commit is a disk that filled up at the last moment: nothing
  // of the transaction stays.
  std::optional<PersistenceError> e = enter("commit");
  if (e) {
    // Assigning into `state_` keeps `heads_`, `trash_` and the other references valid, as they are
    // bound to its members.
    state_ = std::move(before_.back());
    undo_log();
  } else if (log_changes_.size() > 1) {
    // A savepoint's changes become the enclosing transaction's to undo.
    std::vector<LogChange>& outer = log_changes_[log_changes_.size() - 2];
    // Appending keeps the enclosing list in the order the changes were made, which undo_log()
    // depends on.
    std::ranges::move(log_changes_.back(), std::back_inserter(outer));
  }
  // On success the copy is just dropped; an enclosing begin() still has its own, older copy to go
  // back to.
  before_.pop_back();
  log_changes_.pop_back();
  mu_.unlock();
  if (e) return std::unexpected(std::move(*e));
  return {};
}

void MemoryPersistence::rollback() {
  // Only the count matters here: there is no result to report through, so an injected failure is
  // ignored and the rollback goes ahead.
  enter("rollback");
  state_ = std::move(before_.back());
  undo_log();
  before_.pop_back();
  log_changes_.pop_back();
  mu_.unlock();
}

PersistenceResult<void> MemoryPersistence::mark_unrendered(const Hash& root, std::optional<std::string> doc_type) {
  std::lock_guard lock(mu_);
  if (auto e = enter("mark_unrendered")) return std::unexpected(std::move(*e));
  // Marking a root again replaces its type. The mark is part of `state_`, so a rollback takes it
  // back.
  state_.unrendered.insert_or_assign(root, std::move(doc_type));
  return {};
}

PersistenceResult<void> MemoryPersistence::clear_unrendered(const Hash& root) {
  std::lock_guard lock(mu_);
  if (auto e = enter("clear_unrendered")) return std::unexpected(std::move(*e));
  state_.unrendered.erase(root);
  return {};
}

PersistenceResult<std::vector<std::pair<Hash, std::optional<std::string>>>> MemoryPersistence::list_unrendered() {
  std::lock_guard lock(mu_);
  if (auto e = enter("list_unrendered")) return std::unexpected(std::move(*e));
  return std::vector<std::pair<Hash, std::optional<std::string>>>(state_.unrendered.begin(),
                                                                  state_.unrendered.end());
}

std::size_t MemoryPersistence::trash_size() const {
  std::lock_guard lock(mu_);
  return trash_.size();
}

}  // namespace document_store::fakes

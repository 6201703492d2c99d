// DocumentStore: construction, the type registry, reads, temporal rows and
// local insert.
#include "document-store/store.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <set>

#include <nlohmann/json.hpp>

#include "common/log.h"
#include "common/text.h"
#include "document-store/internal/content_check.h"
#include "document-store/internal/json.h"
#include "document-store/internal/render_flat.h"
#include "document-store/internal/store_internal.h"
#include "document-store/internal/temporal.h"
#include "document-store/table_ident.h"

namespace document_store {

// Keeps the type registry, serves reads, and takes a new document from checks through signing to
// storage and rendering. Registered configurations supply the row keys, temporal fields and table
// names the render steps use. Insert holds the tree's lock, opens a transaction, stores and marks
// the tree unrendered, commits, then renders. Roots whose render succeeded wait in a shared list
// until the next transaction clears their marks. A mark that outlives its write is picked up by
// render_unrendered, which rebuilds the tree's rows from storage.
std::uint64_t now_ms() {
  using namespace std::chrono;
  const auto since_epoch = system_clock::now().time_since_epoch();
  // A clock set before the epoch gives a negative count, which the unsigned cast would turn into a
  // huge time; zero is returned instead.
  if (since_epoch.count() < 0) return 0;
  return static_cast<std::uint64_t>(duration_cast<milliseconds>(since_epoch).count());
}

// Works on a copy, so the hash field never enters the caller's document or an encoding made from
// it afterwards.
Document validation_doc(const Document& doc, const Hash& hash) {
  Document copy = doc;
  copy.set(keys::kHash, cbor::Value::bytes(hash.span()));
  return copy;
}

// Appends without looking for the key, so a caller must know it is absent: setting the same key
// twice leaves two entries. A target that is not a map is left as it is.
void set_doc_field(cbor::Value& target, std::string_view key, cbor::Value value) {
  if (cbor::Map* map = target.if_map()) map->emplace_back(cbor::Value(key), std::move(value));
}

// Null stands for both a value that is no map and a map without the key. The pointer goes into the
// given value, so it is good only while that value lives unchanged.
const cbor::Value* doc_field(const cbor::Value& value, std::string_view key) {
  return value.is_map() ? value.find(key) : nullptr;
}

// Keeps the remaining entries in their order, so two stripped documents can be compared. With
// extra_keys holding "title", the entries "_id", "title", "body" come out as "body" alone.
cbor::Value strip_meta_for_diff(const Document& doc, const std::vector<std::string>& extra_keys) {
  static constexpr std::array<std::string_view, 11> kManaged = {
      "_id", "hash", "time", "luid", "root", "prev", "_type", "parent", "signed", "createdAt", "updatedAt"};
  cbor::Map out;
  out.reserve(doc.entries().size());
  for (const cbor::Entry& entry : doc.entries()) {
    // Entries whose key is not text cannot match a managed or extra name, so they are kept without
    // a lookup.
    if (entry.first.is_text()) {
      const std::string& key = entry.first.as_text();
      if (std::find(kManaged.begin(), kManaged.end(), key) != kManaged.end()) continue;
      if (std::find(extra_keys.begin(), extra_keys.end(), key) != extra_keys.end()) continue;
    }
    out.push_back(entry);
  }
  return cbor::Value(std::move(out));
}

// ---- Construction ---------------------------------------------------------------

DocumentStore::DocumentStore(std::shared_ptr<PersistenceLayer> persistence)
    : persistence_(std::move(persistence)),
      registry_(std::make_unique<Registry>()),
      schema_validator_(std::make_shared<SchemaValidator>()),
      inject_queues_(std::make_shared<InjectQueues>()),
      parent_fetcher_(std::make_shared<StorageParentFetcher>(persistence_)),
      rendered_marks_(std::make_shared<RenderedMarks>(persistence_)) {}

// Runs when the last owner of the list goes, and clears the marks of trees already rendered that
// no later transaction came to clear. Failures are ignored because a leftover mark only costs one
// more render in render_unrendered.
DocumentStore::RenderedMarks::~RenderedMarks() {
  if (roots.empty() || !persistence->begin()) return;
  for (const Hash& root : roots) (void)persistence->clear_unrendered(root);
  (void)persistence->commit();
}

// Out of line: the registry is complete only here.
DocumentStore::DocumentStore(DocumentStore&&) noexcept = default;
DocumentStore& DocumentStore::operator=(DocumentStore&&) noexcept = default;
DocumentStore::~DocumentStore() = default;

// Callable on an rvalue only, like the two below: the store moves through each call, so they chain
// from a temporary and the source must not be used afterwards. Without a handler,
// Transaction::changed marks no tree as unrendered.
DocumentStore DocumentStore::with_render_handler(std::shared_ptr<RenderHandler> handler) && {
  render_handler_ = std::move(handler);
  return std::move(*this);
}

DocumentStore DocumentStore::with_signer(std::shared_ptr<Signer> signer) && {
  signer_ = std::move(signer);
  return std::move(*this);
}

DocumentStore DocumentStore::with_verifier(std::shared_ptr<Verifier> verifier) && {
  verifier_ = std::move(verifier);
  return std::move(*this);
}

// ---- Type registry ----------------------------------------------------------------

std::expected<void, StoreError> DocumentStore::register_type(std::string name, TypeConfig config) {
  // One write lock for the check and the insertion: two registrations of a
  // name racing each other cannot both pass the check.
  std::unique_lock lock(registry_->types_lock);
  if (registry_->types.contains(name)) return std::unexpected(StoreError::type_already_registered(name));
  // Different names can give the same table key, so a free name is not enough: the table must be
  // free too, or two types would write their rows into one table. The error names the type that
  // holds it.
  std::string table = render_sqlite::table_key(name);
  if (auto taken = registry_->tables.find(table); taken != registry_->tables.end()) {
    return std::unexpected(StoreError::table_name_taken(name, taken->second));
  }
  // The name is copied here and moved only on the next line; the other way round, the table would
  // be filed under a moved-from name.
  registry_->tables.emplace(std::move(table), name);
  registry_->types.emplace(std::move(name), std::move(config));
  return {};
}

std::expected<void, StoreError> DocumentStore::register_type_schema(TypeSchema schema, RenderKey created_key,
                                                                    RenderKey updated_key) {
  // Copied out because the schema is moved into shared ownership below, while the name is still
  // needed for the map and for the compile error.
  const std::string name = schema.name;
  TypeConfig config = extract_type_config(schema, std::move(created_key), std::move(updated_key));
  // Goes first, so a name or table already taken returns before the schema map or the validator is
  // touched.
  if (auto registered = register_type(name, std::move(config)); !registered) return registered;

  auto shared = std::make_shared<const TypeSchema>(std::move(schema));
  {
    std::unique_lock lock(registry_->schemas_lock);
    registry_->schemas.emplace(name, shared);
  }
  if (auto compiled = schema_validator_->register_schema(*shared); !compiled) {
    return std::unexpected(
        StoreError::schema_validation({SchemaIssue{name, "schema_compile", std::move(compiled.error())}}));
  }
  return {};
}

// The caller shares ownership, so the schema stays valid after the lock is released. Null means no
// schema under that name, which is also the case for a type added through register_type alone.
std::shared_ptr<const TypeSchema> DocumentStore::get_schema(std::string_view name) const {
  std::shared_lock lock(registry_->schemas_lock);
  auto it = registry_->schemas.find(name);
  return it == registry_->schemas.end() ? nullptr : it->second;
}

// Returns a copy, so the caller keeps no reference into the map once the shared lock is gone.
std::optional<TypeConfig> DocumentStore::type_config(std::string_view name) const {
  std::shared_lock lock(registry_->types_lock);
  auto it = registry_->types.find(name);
  if (it == registry_->types.end()) return std::nullopt;
  return it->second;
}

std::vector<std::string> DocumentStore::schema_names() const {
  std::shared_lock lock(registry_->schemas_lock);
  std::vector<std::string> names;
  names.reserve(registry_->schemas.size());
  for (const auto& entry : registry_->schemas) names.push_back(entry.first);
  return names;
}

// Empty for an unknown type as well as for one without temporal fields; callers treat both as
// having no temporal rows to write.
std::vector<TemporalField> DocumentStore::temporal_fields(std::string_view type) const {
  std::shared_lock lock(registry_->types_lock);
  auto it = registry_->types.find(type);
  if (it == registry_->types.end()) return {};
  return it->second.temporals;
}

std::vector<std::pair<std::string, TypeConfig>> DocumentStore::member_types() const {
  std::shared_lock lock(registry_->types_lock);
  std::vector<std::pair<std::string, TypeConfig>> out;
  for (const auto& [name, config] : registry_->types) {
    if (config.membership) out.emplace_back(name, config);
  }
  return out;
}

// A type without a schema in the validator accepts any content. Otherwise the content is checked
// as JSON, and content that cannot be converted is reported as a schema issue on "root" instead of
// passing unchecked.
std::expected<void, StoreError> DocumentStore::validate_content_schema(std::string_view type,
                                                                       const cbor::Value& content) const {
  if (!schema_validator_->has(type)) return {};
  auto json = cbor_to_json(content);
  if (!json) {
    return std::unexpected(
        StoreError::schema_validation({SchemaIssue{"root", "cbor_to_json", json.error().message()}}));
  }
  auto [issues, valid] = schema_validator_->validate(type, *json);
  if (valid) return {};
  return std::unexpected(StoreError::schema_validation(std::move(issues)));
}

// A missing write field and one that is not a map both yield no rules.
cbor::Map DocumentStore::extract_rules(const Document& doc) {
  const cbor::Value* write = doc.get(keys::kWrite);
  if (write == nullptr || !write->is_map()) return {};
  return write->as_map();
}

// ---- Interfaces handed on ---------------------------------------------------------

ParentLookup DocumentStore::parent_fetcher() const { return ParentLookup(parent_fetcher_); }

std::expected<void, StoreError> DocumentStore::render_changes(std::vector<RenderChange> batch) const {
  // A type no one registered whose table is a registered type's (the names
  // differ only in case or punctuation) is not rendered: its rows, which a
  // peer can make up, would show up among the registered type's.
  {
    std::shared_lock lock(registry_->types_lock);
    std::erase_if(batch, [&](const RenderChange& change) {
      const std::string* type = nullptr;
      if (const auto* upsert = std::get_if<RenderChange::Upsert>(&change.change)) type = &upsert->doc_type;
      if (const auto* removal = std::get_if<RenderChange::Delete>(&change.change)) type = &removal->doc_type;
      // Changes that are neither an upsert nor a delete leave the pointer null and stay in the
      // batch, as does a change of a registered type. An unregistered type is dropped only if its
      // table key is taken, so one with a table of its own is still rendered.
      if (type == nullptr || registry_->types.contains(*type)) return false;
      if (!registry_->tables.contains(render_sqlite::table_key(*type))) return false;
      common::logf("[store] not rendering type {}: its table is that of a registered type", common::debug_quote(*type));
      return true;
    });
  }
  return document_store::render_changes(render_handler_.get(), std::move(batch));
}

// Gives the one mutex that stands for a root while anyone holds a handle to it, not yet locked.
// The table keeps only weak pointers, so it does not keep mutexes alive by itself.
std::shared_ptr<std::mutex> DocumentStore::tree_lock(const Hash& root) const {
  std::lock_guard guard(inject_queues_->lock);
  std::weak_ptr<std::mutex>& slot = inject_queues_->queues[root];
  // A root seen for the first time gets an empty slot from the lookup above, and locking that
  // yields null, just as an expired one does; both go on to make a new mutex.
  if (std::shared_ptr<std::mutex> held = slot.lock()) return held;
  // The last handle to go removes the entry, unless a new mutex has taken
  // its place in the meantime. A handle may outlive the store, so it holds
  // the table only weakly.
  std::weak_ptr<InjectQueues> table = inject_queues_;
  std::shared_ptr<std::mutex> fresh(new std::mutex, [table, root](std::mutex* m) {
    // This deleter takes the table's lock, so the last handle to a mutex must not be dropped by
    // code that already holds that lock. If the table is gone, only the mutex is left to free.
    if (std::shared_ptr<InjectQueues> queues = table.lock()) {
      std::lock_guard guard(queues->lock);
      auto it = queues->queues.find(root);
      if (it != queues->queues.end() && it->second.expired()) queues->queues.erase(it);
    }
    delete m;
  });
  slot = fresh;
  return fresh;
}

std::size_t DocumentStore::tree_lock_count() const {
  std::lock_guard guard(inject_queues_->lock);
  return inject_queues_->queues.size();
}

void DocumentStore::set_lock_wait_hook(std::function<void(const Hash&)> hook) { lock_wait_hook_ = std::move(hook); }

// Takes the given roots together with those already held or missed, in ascending order, so that
// two writers never wait for each other in a circle. Holding B and asking for A lets B go, then
// takes A and B. Since every lock is let go in between, what was read under the earlier ones may
// have changed.
void DocumentStore::TreeLocks::hold(std::vector<Hash> roots) {
  for (const auto& held : held_) roots.push_back(held.first);
  for (const Hash& root : missing_) roots.push_back(root);
  missing_.clear();
  release();
  std::sort(roots.begin(), roots.end());
  roots.erase(std::unique(roots.begin(), roots.end()), roots.end());
  for (const Hash& root : roots) {
    std::shared_ptr<std::mutex> lock = store_.tree_lock(root);
    // Tried first so that the hook runs only when this thread is really about to wait.
    if (!lock->try_lock()) {
      if (store_.lock_wait_hook_) store_.lock_wait_hook_(root);
      lock->lock();
    }
    held_.emplace_back(root, std::move(lock));
  }
}

// Never waits: the new root may sort before one already held, and waiting out of order could
// deadlock against a thread in hold. On false the root is remembered, and the caller can give up
// its work and call retry.
bool DocumentStore::TreeLocks::try_add(const Hash& root) {
  auto at = std::lower_bound(held_.begin(), held_.end(), root,
                             [](const auto& held, const Hash& h) { return held.first < h; });
  // A root already held must not be tried again, as locking a std::mutex twice from one thread is
  // undefined.
  if (at != held_.end() && at->first == root) return true;
  std::shared_ptr<std::mutex> lock = store_.tree_lock(root);
  if (!lock->try_lock()) {
    missing_.push_back(root);
    return false;
  }
  // The position found above is still valid because held_ was not changed since, and inserting
  // there keeps the order the binary search relies on.
  held_.emplace(at, root, std::move(lock));
  return true;
}

// True means all locks were dropped and taken again with the missed roots among them, so the
// caller must start over from fresh reads. False means nothing was missed and the locks stand as
// they were.
bool DocumentStore::TreeLocks::retry() {
  if (missing_.empty()) return false;
  hold({});
  return true;
}

void DocumentStore::TreeLocks::release() {
  // Unlocked before the handles go: clearing the list may destroy a mutex, which must not happen
  // while it is locked.
  for (auto& held : held_) held.second->unlock();
  held_.clear();
}

// Stamps the entry with a receive time greater than any this counter gave before, even if the
// clock stands still or runs back: with the last at 1000 and the clock at 990, the entry gets
// 1001. A received_at set by the caller is overwritten.
PersistenceResult<void> DocumentStore::log_version(LogEntry entry) {
  std::uint64_t last = last_received_->load();
  std::uint64_t next = 0;
  do {
    next = std::max(now_ms(), last + 1);
  } while (!last_received_->compare_exchange_weak(last, next));
  entry.received_at = next;
  return persistence_->log_edit(std::move(entry));
}

std::expected<DocumentStore::Transaction, StoreError> DocumentStore::begin_writes() {
  if (auto begun = persistence_->begin(); !begun) return std::unexpected(persistence_error(begun));
  Transaction tx(*this);
  // Set only once begin has succeeded; from here on, the destructor rolls back unless commit is
  // called.
  tx.open_ = true;
  // Taken inside the transaction, which no other write's can interleave
  // with: a tree marked again later in this one keeps its new mark.
  {
    std::lock_guard guard(rendered_marks_->lock);
    // The shared list is left empty and this transaction owns the roots, so no other one clears
    // the same marks; if it is rolled back, the destructor returns them.
    tx.clearing_.swap(rendered_marks_->roots);
  }
  for (const Hash& root : tx.clearing_) (void)persistence_->clear_unrendered(root);
  return tx;
}

DocumentStore::Transaction::~Transaction() {
  if (!open_) return;
  // Handed back while the transaction still excludes every other one, so
  // that no tree is marked again in between.
  {
    std::lock_guard guard(store_->rendered_marks_->lock);
    auto& pending = store_->rendered_marks_->roots;
    // The rollback below also undoes the clearing of these marks in storage, so they must be
    // listed again for a later transaction.
    pending.insert(pending.end(), clearing_.begin(), clearing_.end());
  }
  store_->persistence_->rollback();
}

// To be called between begin_writes and commit: the mark is then stored together with the change,
// and a process that stops after the commit but before the render leaves a record of what to
// render.
std::expected<void, StoreError> DocumentStore::Transaction::changed(const Hash& root,
                                                                   std::optional<std::string> doc_type) {
  store_->forget_replay(root);
  if (!store_->render_handler_) return {};
  if (auto marked = store_->persistence_->mark_unrendered(root, std::move(doc_type)); !marked) {
    return std::unexpected(persistence_error(marked));
  }
  marked_.push_back(root);
  return {};
}

std::expected<void, StoreError> DocumentStore::Transaction::commit() {
  // Once the commit is tried, the marks it was to clear are left to the
  // next start should it fail: they can no longer be handed back safely.
  open_ = false;
  if (auto committed = store_->persistence_->commit(); !committed) return std::unexpected(persistence_error(committed));
  return {};
}

// Returns a reference, so a caller can set the current page as well as read it. Each thread has
// its own, which keeps one thread's page from collecting another's renders.
DocumentStore::PageRenders*& DocumentStore::current_page_renders() {
  thread_local DocumentStore::PageRenders* page = nullptr;
  return page;
}

std::expected<void, StoreError> DocumentStore::Transaction::render(std::vector<RenderChange> batch) {
  // Inside a page the commit was a savepoint's: the render waits for the page's.
  if (PageRenders* page = current_page_renders(); page && page->owner == store_->rendered_marks_.get()) {
    page->writes.push_back(PageRenders::Write{page->item, std::move(batch), std::move(marked_)});
    marked_.clear();
    return {};
  }
  // On failure the roots are not queued for clearing, so their marks stay in storage and
  // render_unrendered can try the trees again.
  if (auto rendered = store_->render_changes(std::move(batch)); !rendered) return rendered;
  // The next transaction clears the marks among its own writes, so a write
  // commits once. The trees' locks are still held: no other write has
  // marked them since.
  {
    std::lock_guard guard(store_->rendered_marks_->lock);
    auto& pending = store_->rendered_marks_->roots;
    pending.insert(pending.end(), marked_.begin(), marked_.end());
  }
  marked_.clear();
  return {};
}

// Handles each marked tree under its own lock and returns how many it finished. The first error
// ends the run; trees done before it have their marks cleared already, so a later call goes on
// with the rest.
std::expected<std::size_t, StoreError> DocumentStore::render_unrendered() {
  auto marked = persistence_->list_unrendered();
  if (!marked) return std::unexpected(persistence_error(marked));
  std::size_t rendered = 0;
  for (const auto& [root, marked_type] : *marked) {
    TreeLocks locks(*this);
    locks.hold({root});
    // Read only now, under the tree's lock: the list of marks was fetched before it, and the tree
    // may have been edited or deleted since.
    auto head = persistence_->find_one(root);
    if (!head) return std::unexpected(persistence_error(head));
    std::vector<RenderChange> batch;
    if (*head) {
      // The row as the write rendered it (and as render_for gives it): the
      // time of the version the head stands on, the head's own identity.
      const StoredDoc& stored = **head;
      auto time = head_time(stored.doc, stored.prev_edit);
      if (!time) return std::unexpected(std::move(time.error()));
      if (std::optional<std::string> type = stored.doc.doc_type()) {
        batch.push_back(upsert_row(*type, root, stored.doc, *time, stored.luid));
        auto temporals = rebuilt_temporals(root, *type);
        if (!temporals) return std::unexpected(std::move(temporals.error()));
        for (RenderChange& change : *temporals) batch.push_back(std::move(change));
      }
    } else {
      auto trashed = persistence_->find_deleted(root);
      if (!trashed) return std::unexpected(persistence_error(trashed));
      // The trash entry names the type if there is one, otherwise the type saved with the mark is
      // used. With neither, the batch stays empty and only the mark is cleared.
      std::optional<std::string> type = *trashed ? (*trashed)->doc_type : marked_type;
      if (type) batch.emplace_back(RenderChange::Delete{*type, root});
    }
    if (auto done = render_changes(std::move(batch)); !done) return std::unexpected(std::move(done.error()));
    // Comes after the render has succeeded; cleared earlier, a failed render would leave nothing
    // to show that the rows are out of date.
    if (auto cleared = persistence_->clear_unrendered(root); !cleared) return std::unexpected(persistence_error(cleared));
    ++rendered;
  }
  return rendered;
}

// ---- Temporal rows ------------------------------------------------------------------

std::expected<std::vector<RenderChange>, StoreError> DocumentStore::rebuilt_temporals(const Hash& root,
                                                                                   const std::string& type) const {
  std::vector<RenderChange> batch;
  const std::vector<TemporalField> fields = temporal_fields(type);
  if (fields.empty()) return batch;
  auto versions = persistence_->versions_for_root(root);
  if (!versions) return std::unexpected(persistence_error(versions));
  // Versions are replayed in merge order, not in the order storage returns them, because each row
  // depends on the content just before it.
  std::stable_sort(versions->begin(), versions->end(), version_order_less);
  auto steps = replay_steps(*versions);
  if (!steps) return std::unexpected(std::move(steps.error()));
  (void)judge_steps(root, type, *steps, std::nullopt);

  std::set<std::string> tables;
  for (const TemporalField& field : fields) {
    // Fields can share a table, so each table is cleared once: tables A, A, B give two clears.
    // They stand ahead of the rows added below, which a later clear would wipe out.
    if (tables.insert(field.table).second) batch.emplace_back(RenderChange::TemporalClear{field.table, root});
  }
  // The rows the writes made, in the order the merge puts the versions: the
  // creation's, then each applied edit's against the content before it; a
  // deletion closes them, and nothing opens them again until a later edit.
  auto add = [&](const Document* before, const Document* after, const ReplayStep& step,
                 std::span<const std::uint8_t> by) -> std::expected<void, StoreError> {
    auto changes = dispatch_temporals(type, root, before, after, step.time, by);
    if (!changes) return std::unexpected(std::move(changes.error()));
    for (RenderChange& change : *changes) batch.push_back(std::move(change));
    return {};
  };
  const ReplayStep& genesis = steps->front();
  const cbor::Bytes creator = genesis.after->content->uid().value_or(cbor::Bytes{});
  if (auto made = add(nullptr, genesis.after->content.get(), genesis, creator); !made) {
    return std::unexpected(std::move(made.error()));
  }
  for (std::size_t i = 1; i < steps->size(); ++i) {
    const ReplayStep& step = (*steps)[i];
    const ReplayState& before = *(*steps)[i - 1].after;
    const ReplayState& after = *step.after;
    // If the state's last hash is not this step's, the edit was not applied and makes no rows. A
    // step that starts from a deleted state is passed over as well.
    if (after.last_hash != step.hash || before.deleted) continue;
    // A null document after the step tells dispatch_temporals that the tree was deleted.
    const Document* next = after.deleted ? nullptr : after.content.get();
    if (auto made = add(before.content.get(), next, step, step.author); !made) {
      return std::unexpected(std::move(made.error()));
    }
  }
  return batch;
}

std::expected<std::vector<RenderChange>, StoreError> DocumentStore::dispatch_temporals(
    std::string_view type, const Hash& doc_hash, const Document* old_doc, const Document* new_doc,
    std::uint64_t time, std::optional<std::span<const std::uint8_t>> identity) const {
  // A null old document means a creation and a null new one a deletion. The fields are looked up
  // at each call, so a type without them costs no more than that lookup.
  const std::vector<TemporalField> fields = temporal_fields(type);
  if (fields.empty()) return std::vector<RenderChange>{};
  return temporal_changes(fields, doc_hash, old_doc, new_doc, time, identity);
}

std::expected<std::vector<RenderChange>, StoreError> DocumentStore::dispatch_temporals_on_delete(
    std::string_view type, const Hash& doc_hash, const Document* doc, std::uint64_t time,
    std::optional<std::span<const std::uint8_t>> identity) const {
  if (doc == nullptr) return std::vector<RenderChange>{};
  return dispatch_temporals(type, doc_hash, doc, nullptr, time, identity);
}

RenderChange DocumentStore::upsert_row(const std::string& type, const Hash& hash, const Document& doc,
                                       std::uint64_t time, std::span<const std::uint8_t> luid) const {
  std::optional<TypeConfig> config = type_config(type);
  // An unregistered type still gets a row, under the standard key names.
  const RenderKey created = config ? config->created_key : RenderKey::standard();
  const RenderKey updated = config ? config->updated_key : RenderKey::standard();
  return RenderChange(RenderChange::Upsert{render_flat(doc, created, updated, time, luid), hash, type});
}

std::expected<std::uint64_t, StoreError> DocumentStore::head_time(const Document& doc,
                                                                  const std::optional<Hash>& prev_edit) const {
  // Looks first at the version the head was built on, then at the document's own time, then falls
  // back to 0. With an edit logged at 200 over a document dated 100, the result is 200; if that
  // edit is not in the log, it is 100.
  if (prev_edit) {
    auto entry = persistence_->get_log(*prev_edit);
    if (!entry) return std::unexpected(persistence_error(entry));
    if (*entry) return (*entry)->time;
  }
  return doc.time().value_or(0);
}

// ---- Reads -------------------------------------------------------------------------

std::expected<std::optional<Document>, StoreError> DocumentStore::get(const Hash& hash) const {
  auto doc = persistence_->find_doc(hash);
  if (!doc) return std::unexpected(StoreError(std::move(doc.error())));
  return std::move(*doc);
}

std::expected<std::vector<std::pair<Hash, StoredDoc>>, StoreError> DocumentStore::find(
    const Filter& filter) const {
  auto docs = persistence_->find_docs(filter);
  if (!docs) return std::unexpected(StoreError(std::move(docs.error())));
  return std::move(*docs);
}

// ---- Insert ----------------------------------------------------------------------------

namespace {

std::string_view kind_word(const cbor::Value& v) {
  switch (v.kind()) {
    case cbor::Value::Kind::Integer: return "integer";
    case cbor::Value::Kind::Bytes: return "bytes";
    case cbor::Value::Kind::Float: return "float";
    case cbor::Value::Kind::Text: return "text";
    case cbor::Value::Kind::Bool: return "bool";
    case cbor::Value::Kind::Null: return "null";
    case cbor::Value::Kind::Tag: return "tag";
    case cbor::Value::Kind::Array: return "array";
    case cbor::Value::Kind::Map: return "map";
    case cbor::Value::Kind::Simple: return "simple";
  }
  // Reached only by a value outside the cases above, since each of them returns.
  return "unknown";
}

}  // namespace

// Checks come first, then the hash, the tree's lock, the duplicate check and the signature; only
// then does a transaction open. The returned hash names both the first version and the tree's
// root.
std::expected<Hash, StoreError> DocumentStore::insert(std::string_view type, Document document,
                                                      cbor::Bytes luid) {
  // Author.
  const cbor::Value* uid_value = document.get(keys::kUid);
  if (uid_value == nullptr || !uid_value->is_bytes()) {
    return std::unexpected(StoreError::missing_field(std::string(keys::kUid)));
  }
  const cbor::Bytes uid = uid_value->as_bytes();

  // Parent shape.
  if (const cbor::Value* parent = document.get(keys::kParent)) {
    if (!parent->is_bytes() || parent->as_bytes().size() != Hash::kSize) {
      return std::unexpected(StoreError::invalid_field_shape(
          fmt::format("'parent' must be a 32-byte hash or not set; got {}", kind_word(*parent))));
    }
  }
  // A genesis carrying edit links would be taken for an edit by every peer
  // (and refused there), so the new tree would never leave this node.
  for (std::string_view link : {keys::kPrev, keys::kRoot, keys::kUpdate}) {
    if (document.get(link) != nullptr) {
      return std::unexpected(StoreError::invalid_field_shape(
          fmt::format("a new document must not carry '{}', which marks an edit", link)));
    }
  }

  document.set_doc_type(type);
  // A time given by the caller is kept, which is what lets a repeated insert arrive at the same
  // hash. The line also guarantees that the time read below is set.
  if (!document.time()) document.set(keys::kTime, cbor::Value(now_ms()));
  // Peers refuse such a version; so does this node, written here or not.
  if (dated_in_the_future(*document.time())) {
    return std::unexpected(StoreError::invalid_field_shape("version dated in the future"));
  }

  if (auto reason = unfaithful_map_reason(document.value())) {
    return std::unexpected(StoreError::invalid_field_shape(std::move(*reason)));
  }
  if (auto valid = validate_content_schema(type, document.value()); !valid) {
    return std::unexpected(std::move(valid.error()));
  }
  // Only a document with a parent is checked against write rules. It has no earlier version and no
  // rules to inherit from one, hence the null document and the empty map.
  if (document.parent()) {
    ParentLookup lookup = parent_fetcher();
    std::vector<WriteViolation> violations = validate_write(nullptr, &document, cbor::Map{}, uid, lookup);
    if (!violations.empty()) return std::unexpected(StoreError::write_rule_validation(std::move(violations)));
  }

  // One encoding serves as the hashed bytes and the logged bytes.
  auto hashable = document.to_hashable_cbor();
  if (!hashable) return std::unexpected(StoreError(std::move(hashable.error())));
  // Taken before the signature is added, so the signature signs this hash and is not part of it.
  const Hash hash = Hash::of_bytes(*hashable);
  const std::uint64_t time = *document.time();

  // The new tree is locked like any other, so that an edit that finds it
  // the moment it is committed waits until its row is rendered.
  TreeLocks locks(*this);
  locks.hold({hash});
  // The same genesis again (the same content at the same time) succeeds
  // with its hash, as the first insert did, and leaves the tree as it
  // stands: written again it would put the genesis back over the tree's
  // later versions, or bring a deleted tree back beside its trash entry.
  // A purged tree stays out while it is banned.
  auto banned = persistence_->is_banned(hash);
  if (!banned) return std::unexpected(persistence_error(banned));
  if (*banned) return std::unexpected(StoreError::banned(hash));
  auto held = persistence_->get_log(hash);
  if (!held) return std::unexpected(persistence_error(held));
  if (*held) {
    // An entry with a previous version is an edit, and one with other bytes is a different
    // document, so neither counts as a repeat. Only an identical genesis falls through and returns
    // its hash, without a second write.
    if ((*held)->prev || (*held)->cbor != *hashable) return std::unexpected(StoreError::already_held(hash));
    return hash;
  }

  std::optional<std::vector<Signature>> signatures;
  if (signer_) {
    auto claim = build_claim(ClaimIntent::create(std::string(type)), claim_time(time));
    if (!claim) return std::unexpected(StoreError(std::move(claim.error())));
    // Signing happens before the transaction opens, so a signer that is slow or fails holds no
    // transaction open and leaves nothing to roll back.
    auto signature = signer_->sign(uid, hash, *claim);
    if (!signature) return std::unexpected(StoreError::signer(std::move(signature.error())));
    // A signature that brings no claim gets the one that was handed to the signer, so the stored
    // signature carries a claim in either case.
    if (!signature->claim) signature->claim = std::move(*claim);
    document.set(keys::kSigned, cbor::Value(cbor::Array{sig_to_value(*signature)}));
    signatures.emplace().push_back(std::move(*signature));
  }

  // From here to the commit, each early return destroys tx and thereby rolls back the saved
  // document, its log entry and the mark together.
  auto tx = begin_writes();
  if (!tx) return std::unexpected(std::move(tx.error()));
  if (auto saved = persistence_->save(hash, StoredDoc{document, luid, hash}); !saved) {
    return std::unexpected(StoreError(std::move(saved.error())));
  }
  LogEntry entry;
  entry.hash = hash;
  entry.root = hash;
  entry.doc_type = std::string(type);
  entry.time = time;
  entry.received_at = now_ms();
  // The log keeps the bytes that were hashed, without the signature, which travels beside them in
  // signed_; the saved document carries it in its own field.
  entry.cbor = std::move(*hashable);
  entry.signed_ = std::move(signatures);
  if (auto logged = log_version(std::move(entry)); !logged) {
    return std::unexpected(StoreError(std::move(logged.error())));
  }
  if (auto marked = tx->changed(hash, std::string(type)); !marked) return std::unexpected(std::move(marked.error()));

  // Worked out before the commit, so that a failure here still undoes the insert.
  auto temporals = dispatch_temporals(type, hash, nullptr, &document, time, std::span<const std::uint8_t>(uid));
  if (!temporals) return std::unexpected(std::move(temporals.error()));
  if (auto committed = tx->commit(); !committed) return std::unexpected(std::move(committed.error()));
  std::vector<RenderChange> batch;
  batch.reserve(1 + temporals->size());
  batch.push_back(upsert_row(std::string(type), hash, document, time, luid));
  for (RenderChange& change : *temporals) batch.push_back(std::move(change));
  // The document is committed by now: an error here reports a failed render, not a failed insert.
  // The tree's mark remains for render_unrendered, and repeating the insert returns the hash
  // without rendering.
  if (auto rendered = tx->render(std::move(batch)); !rendered) return std::unexpected(std::move(rendered.error()));
  return hash;
}

}  // namespace document_store

/*
 * Copies a forum's documents between two nodes, by answering a peer's request and by pulling from
 * a peer. An answer passes through handle_sync, read_sync_args and serve_answer, where
 * served_roots picks the document trees whose log entries are merged, sorted and cut to a page. A
 * pull passes through sync_peer, run_task, sync_with_peer and take_in, and the mark take_in
 * returns is stored and becomes the next call's since. The threads share peers_ with its running
 * and again flags under mutex_, which is released before a peer is called.
 */
#include "backend/forums/sync.h"

#include <pthread.h>

#include <algorithm>
#include <system_error>
#include <thread>
#include <utility>

#include "app-base/tasks.h"
#include "backend/forums/statements/statements.h"
#include "common/hex.h"
#include "common/log.h"
#include "document-store/sync_item.h"
#include "sdk/sync_protocol.h"

namespace ostrel_backend::forums {

namespace ds = document_store;

namespace {

// Intake accepts a genesis of these types alone; a document of another type is refused even when
// its forum entry matches.
constexpr std::string_view kForumTypes[] = {"forumPost", "forumComment", "forumStatement"};

std::string hex12(const Hash& hash) { return hash.to_hex().substr(0, 12); }

bool is_forum_type(std::string_view type) {
  return std::find(std::begin(kForumTypes), std::end(kForumTypes), type) != std::end(kForumTypes);
}

// The forum a document belongs to when it is of a forum type.
bool names_forum(const cb::Value& doc, const Hash& forum) {
  const cb::Value* type = doc.find("_type");
  const cb::Value* key = doc.find("forum");
  if (!type || !type->if_text() || !is_forum_type(type->as_text())) return false;
  // The length must be checked first: std::equal reads as many bytes of the forum's hash as the
  // key holds.
  if (!key || !key->if_bytes() || key->as_bytes().size() != 32) return false;
  return std::equal(key->as_bytes().begin(), key->as_bytes().end(), forum.bytes().begin());
}

std::optional<Hash> hash_at(const cb::Value& doc, std::string_view name) {
  const cb::Value* v = doc.find(name);
  if (!v || !v->if_bytes() || v->as_bytes().size() != 32) return std::nullopt;
  std::array<std::uint8_t, 32> bytes{};
  std::copy(v->as_bytes().begin(), v->as_bytes().end(), bytes.begin());
  return Hash(bytes);
}

// Root hashes of the forum's trees that this identity serves, in the
// order the answer's ties keep: valid posts, valid comments, statements.
std::vector<Hash> served_roots(const DocumentStore& store, const Hash& forum, const Follow& follow) {
  std::vector<Contribution> list;
  const std::pair<std::string_view, Kind> kinds[] = {{"forumPost", Kind::Post}, {"forumComment", Kind::Comment}};
  for (const auto& [type, kind] : kinds) {
    auto found = store.find(ds::Filter().eq("_type", cb::Value(std::string(type))).eq("forum", bytes_value(forum)));
    if (!found) {
      common::logf("[forums] serve {}: {}", type, found.error().message());
      continue;
    }
    for (const auto& [hash, stored] : *found) list.push_back(Contribution::from_doc(hash, kind, stored.doc.value()));
  }
  // Validity is judged over posts and comments together, so this waits until both lookups have
  // filled the list.
  const HashSet valid = valid_set(forum, follow.license, list, non_post_cross_targets(store, list));
  std::vector<Hash> roots;
  for (const Contribution& c : list)
    if (valid.contains(c.hash)) roots.push_back(c.hash);
  auto found = store.find(ds::Filter().eq("_type", cb::Value("forumStatement")).eq("forum", bytes_value(forum)));
  if (!found) {
    common::logf("[forums] serve statements: {}", found.error().message());
    // A failed statement lookup still serves the posts and comments found so far.
    return roots;
  }
  const auto types = statements::valid_types(list, valid);
  for (const auto& [hash, stored] : *found) {
    if (statements::statement_valid(statements::Statement::from_doc(hash, stored.doc.value()), forum, types))
      roots.push_back(hash);
  }
  return roots;
}

}  // namespace

// ---- Serving -------------------------------------------------------------------

std::expected<cb::Value, std::string> serve_answer(const DocumentStore& store, const Hash& forum, std::uint64_t since,
                                                   const cb::Bytes& luid, const cb::Bytes& ruid, std::size_t budget) {
  const auto follow = follow_of(store, luid, forum);
  // An identity that does not follow the forum answers an empty array and no error; the asker sees
  // 0 items and ends its rounds.
  if (!follow) return cb::Value(cb::Array{});
  std::vector<ds::LogEntry> entries;
  // An entry that turns up under more than one root is sent once, at the place of the first root
  // that gave it.
  HashSet seen;
  for (const Hash& root : served_roots(store, forum, *follow)) {
    auto changes = store.changes_for_peer(ruid, root, since, std::span<const std::uint8_t>(luid), std::nullopt,
                                          std::nullopt);
    if (!changes) {
      common::logf("[forums] changes for {}: {}", hex12(root), changes.error().message());
      continue;
    }
    for (ds::LogEntry& e : *changes)
      if (seen.insert(e.hash).second) entries.push_back(std::move(e));
  }
  // Sorting brings entries of equal receive time together, which the page cut below needs. It must
  // be stable so that ties keep the order of served_roots.
  std::stable_sort(entries.begin(), entries.end(),
                   [](const ds::LogEntry& a, const ds::LogEntry& b) { return a.received_at < b.received_at; });
  std::vector<ds::SyncItem> items;
  items.reserve(entries.size());
  for (const ds::LogEntry& e : entries) items.push_back(DocumentStore::change_to_sync_item(e));
  // A page ends on a whole receive-time group, so the asker's mark never
  // splits one; the asker calls again from its moved mark.
  const std::size_t n = sdk::sync_page_length(items, budget);
  cb::Array out;
  out.reserve(n);
  for (std::size_t i = 0; i < n; ++i) out.push_back(ds::sync_item_to_value(items[i]));
  return cb::Value(std::move(out));
}

std::expected<SyncArgs, std::string> read_sync_args(const cb::Value& args) {
  const cb::Array* list = args.if_array();
  if (!list) return std::unexpected("expected [forumKey, since]");
  if (list->empty() || !(*list)[0].if_bytes() || (*list)[0].as_bytes().size() != 32)
    return std::unexpected("expected [forumKey: 32 bytes, since]");
  std::array<std::uint8_t, 32> key{};
  std::copy((*list)[0].as_bytes().begin(), (*list)[0].as_bytes().end(), key.begin());
  SyncArgs out{.forum = Hash(key)};
  if (list->size() > 1 && (*list)[1].kind() == cb::Value::Kind::Integer) {
    const cb::i128 v = (*list)[1].as_integer();
    // The range is checked in the wide type before narrowing: 2^64 + 5 would otherwise wrap to a
    // since of 5.
    if (v >= 0 && v <= static_cast<cb::i128>(UINT64_MAX)) out.since = static_cast<std::uint64_t>(v);
  }
  return out;
}

void handle_sync(const std::shared_ptr<DocumentStore>& store, const transfer::PeerLookup& lookup, cb::Value args,
                 sdk::Reply reply) {
  // With no lookup function set, every caller is answered as an unknown peer.
  const auto peer = lookup ? lookup(reply.session()) : std::nullopt;
  if (!peer) return reply.error_msg(401, "unknown peer");
  auto read = read_sync_args(args);
  if (!read) return reply.error_msg(400, read.error());
  // The task may outlive this call, so it owns all it uses: a share of the store, copies of both
  // identities and the reply itself.
  app_base::spawn_task([store, key = read->forum, since = read->since, luid = peer->luid, ruid = peer->ruid,
                        reply = std::move(reply)]() mutable {
    auto answer = serve_answer(*store, key, since, luid, ruid);
    if (!answer) return reply.error_msg(500, "forum.sync encode: " + answer.error());
    reply.send(std::move(*answer));
  });
}

// ---- Intake --------------------------------------------------------------------

Intake take_in(DocumentStore& store, const cb::Bytes& uid, const Hash& forum, std::uint64_t since,
               const cb::Value& answer) {
  // The hooks hold references to this call's arguments, so they must not be kept beyond it.
  const IntakeStore hooks{
      .holds_root =
          [&store, &forum](const Hash& root) {
            auto held = store.get(root);
            // A failed lookup counts the same as a document not held, so the edit that names this
            // root is refused.
            return held && *held && names_forum((*held)->value(), forum);
          },
      .inject = [&store, &uid](ds::SyncItem item) { return store.inject(std::move(item), uid); }};
  return take_in_with(hooks, forum, since, answer);
}

// The mark follows finished groups. With since 3 and receive times 5, 5, 7, 9, committed is 5 when
// 7 begins and 7 when 9 begins, and the result is 9. If the injection of 7 fails, committed stays
// 5 and so does the result, though 9 is still injected; 7 and 9 are then asked for again.
Intake take_in_with(const IntakeStore& store, const Hash& forum, std::uint64_t since, const cb::Value& answer) {
  Intake out{.since = since};
  const cb::Value* value = &answer;
  while (value->is_tag()) value = &value->as_tag().inner();
  auto decoded = sdk::decode_sync_items(*value);
  if (!decoded) {
    common::logf("[forums] {} decode: {}", kSyncMethod, decoded.error());
    return out;
  }
  out.decoded = true;
  out.items = decoded->size();
  std::uint64_t committed = since;
  // Empty until the first item, so that a receive time of 0 still opens a group of its own.
  std::optional<std::uint64_t> last;
  // Once set it stays set for the rest of the answer, so no later group can carry the mark past
  // the failed item.
  bool failed = false;
  std::size_t bytes = 0;
  HashSet taken;  // genesis versions of this forum taken from this answer
  for (std::size_t i = 0; i < decoded->size(); ++i) {
    ds::SyncItem& item = (*decoded)[i];
    const std::uint64_t v = sdk::receive_time(item);
    if (!last || *last != v) {
      // The caps stop only between groups, so the mark never splits one.
      if (i >= kIntakeMaxItems || bytes + item.data.size() > kIntakeMaxBytes) {
        // Reached at the first item of a new group, so the group of last is complete and may be
        // committed. A group that begins below the caps is taken whole, even when it grows past
        // them.
        if (last && !failed) committed = *last;
        out.since = std::max(since, committed);
        return out;
      }
      if (last && !failed) committed = *last;
      last = v;
    }
    // Counted before the forum check, so refused items use up the byte cap too.
    bytes += item.data.size();
    // Only versions of this forum: a peer's answer is outside input.
    auto doc = cb::decode(item.data);
    bool ours = false;
    if (doc && doc->if_map()) {
      // An edit is judged by its root and not by its own forum entry. Looking in taken first
      // accepts an edit whose genesis came earlier in this answer without asking the store.
      if (auto root = hash_at(*doc, "root")) {
        ours = taken.contains(*root) || store.holds_root(*root);
      } else if (names_forum(*doc, forum)) {
        ours = true;
        taken.insert(item.hash);
      }
    }
    if (!ours) {
      common::logf("[forums] refused {}: not a version of forum {}", hex12(item.hash), hex12(forum));
      // A refusal does not set failed, so a foreign item cannot hold the mark in place.
      continue;
    }
    // Copied because the item is moved into inject and the log line below still needs its hash.
    const Hash hash = item.hash;
    const ds::InjectOutcome outcome = store.inject(std::move(item));
    switch (outcome.kind()) {
      case ds::InjectOutcome::Kind::Accepted:
      case ds::InjectOutcome::Kind::AlreadyPresent:
        break;
      case ds::InjectOutcome::Kind::Rejected:
        common::logf("[forums] inject rejected: {}", *outcome.reason());
        failed = true;
        break;
      case ds::InjectOutcome::Kind::UnknownSigner:
        common::logf("[forums] skipped {}: unknown signer", hex12(hash));
        // Unlike Rejected and Failed, this leaves the mark free to move past the item.
        break;
      case ds::InjectOutcome::Kind::Failed:
        common::logf("[forums] inject failed: {}", outcome.error()->message());
        failed = true;
        break;
    }
  }
  // An answer never moves the mark back (a peer's receive times are outside input).
  out.since = std::max(since, (last && !failed) ? *last : committed);
  return out;
}

// ---- ForumSync -------------------------------------------------------------------

std::shared_ptr<ForumSync> ForumSync::create(std::shared_ptr<DocumentStore> store,
                                             std::shared_ptr<sdk::SyncProgressStore> progress) {
  return std::make_shared<ForumSync>(std::move(store), std::move(progress));
}

void ForumSync::listen(app_base::SignalBus& bus) {
  // The listener holds a share of this object and so keeps it alive while the bus keeps the
  // listener. shared_from_this needs an object already owned by a shared_ptr, as create makes it.
  bus.add_listener([self = shared_from_this()](std::string_view name, std::span<const cb::Value> args) {
    if (name != "forum.trigger_sync" || args.empty() || !args[0].if_bytes()) return;
    self->trigger(args[0].as_bytes());
  });
}

void ForumSync::trigger(const cb::Bytes& uid) {
  // The keys are collected under the lock and used after it is released, because sync_peer locks
  // the same non-recursive mutex.
  std::vector<std::string> keys;
  {
    std::lock_guard lock(mutex_);
    for (const auto& [key, entry] : peers_)
      if (entry.peer.luid == uid) keys.push_back(key);
  }
  for (const std::string& key : keys) sync_peer(key);
}

void ForumSync::peer_online(const sdk::Peer& peer, const std::shared_ptr<sdk::Rpc>& rpc) {
  const std::string key = peer.url();
  {
    std::lock_guard lock(mutex_);
    // The entry must be in place before the signal thread and the sync_peer call below, which do
    // nothing for a key they cannot find.
    peers_.insert_or_assign(key, Entry{peer, rpc, false, false});
  }
  try {
    // The thread is detached, so no join waits for it; the token in its closure stands for it in
    // group_ from before it starts. The lambda is mutable so that it can reset its captures.
    std::thread thread([key, rpc = rpc, self = shared_from_this(), running = app_base::TaskGroup::Token(group_)]() mutable {
      // The OS keeps 15 characters of a thread name.
      pthread_setname_np(pthread_self(), "forum-peer-sig");
      app_base::TaskGroup::Scope in_group(self->group_);
      peer_signals(key, rpc, self);
      // Let go of the store before the backend's stop is told this ended.
      rpc.reset();
      self.reset();
    });
    thread.detach();
  } catch (const std::system_error&) {
    // No signal thread: the peer is still synced now and on triggers.
  }
  sync_peer(key);
}

void ForumSync::peer_offline(const sdk::Peer& peer) {
  // Declared outside the locked block so that the entry, and perhaps the last share of its rpc, is
  // destroyed after the mutex is released. A run in progress has its own share and ends when it
  // finds the entry gone.
  std::optional<Entry> removed;
  {
    std::lock_guard lock(mutex_);
    auto it = peers_.find(peer.url());
    if (it == peers_.end()) return;
    removed = std::move(it->second);
    peers_.erase(it);
  }
}

void ForumSync::register_peer_endpoint(sdk::Server& server, const transfer::PeerLookup& lookup) {
  // Captures the store and the group but not this object, so the server's handler does not keep
  // ForumSync alive.
  server.register_method(std::string(kSyncMethod), [store = store_, lookup, group = group_](cb::Value args, sdk::Reply reply) {
    app_base::TaskGroup::Scope in_group(group);
    handle_sync(store, lookup, std::move(args), std::move(reply));
  });
}

void ForumSync::sync_peer(const std::string& key) {
  {
    std::lock_guard lock(mutex_);
    auto it = peers_.find(key);
    if (it == peers_.end()) return;
    // Testing and setting running under one lock lets a single caller start the run. Three
    // requests during a run set again three times, which still makes one more run.
    if (it->second.running) {
      it->second.again = true;
      return;
    }
    it->second.running = true;
    it->second.again = false;
  }
  // The run blocks on its peer calls, so it runs on the blocking pool.
  app_base::TaskGroup::Scope in_group(group_);
  app_base::spawn_blocking([self = shared_from_this(), key] { self->run_task(key); });
}

void ForumSync::run_task(const std::string& key) {
  for (;;) {
    sync_with_peer(key);
    std::lock_guard lock(mutex_);
    auto it = peers_.find(key);
    if (it == peers_.end()) return;
    // The check of again and the clearing of running share one lock, so no request is lost: it
    // either sets again in time to be seen here, or finds running false and starts its own run.
    if (!it->second.again) {
      it->second.running = false;
      return;
    }
    it->second.again = false;
  }
}

void ForumSync::sync_with_peer(const std::string& key) {
  sdk::Peer peer;
  std::shared_ptr<sdk::Rpc> rpc;
  {
    std::lock_guard lock(mutex_);
    auto it = peers_.find(key);
    if (it == peers_.end()) return;
    // Copies let the calls below go on without the lock, and keep the rpc alive if the peer goes
    // offline meanwhile.
    peer = it->second.peer;
    rpc = it->second.rpc;
  }
  // Marks are stored per local identity, forum and peer url, so each peer's receive times are
  // measured against a mark of their own.
  const std::string label = "forum:" + key;
  std::vector<Hash> forums;
  HashSet seen;
  for (const Follow& f : follows(*store_, peer.luid, std::nullopt))
    if (seen.insert(f.forum).second) forums.push_back(f.forum);
  for (const Hash& forum : forums) {
    bool stop = false;
    // Pages: ask again while the mark moves and the answer held items.
    for (int round = 0; round < kMaxRoundsPerForum; ++round) {
      const std::uint64_t since = progress_->get(peer.luid, forum, label);
      auto answer = rpc->call(kSyncMethod, cb::Value(cb::Array{bytes_value(forum), cb::Value(since)}));
      if (!answer) {
        // A peer gone is said once, by sync's notice of it.
        if (!answer.error().is_no_connection()) {
          common::logf("[forums] {} {} failed: {}", kSyncMethod, hex12(forum), answer.error().message());
        }
        // A failed call ends the run for the remaining forums too, since they would use the same
        // rpc; marks already set are still flushed below.
        stop = true;
        break;
      }
      const Intake intake = take_in(*store_, peer.luid, forum, since, *answer);
      // Stored only after the items were taken in, so a run cut short repeats a page instead of
      // skipping it.
      if (intake.since > since) progress_->set(peer.luid, forum, label, intake.since);
      // An unmoved mark, as after a failure in the first group, would fetch the same page again,
      // so the rounds end here until a later run.
      if (!intake.decoded || intake.items == 0 || intake.since <= since) break;
    }
    if (stop) break;
  }
  progress_->flush();
}

void peer_signals(const std::string& key, const std::shared_ptr<sdk::Rpc>& rpc,
                  const std::shared_ptr<ForumSync>& sync) {
  auto subscription = rpc->subscribe(sdk::kSignalsMethod, cb::Value(cb::Array{}));
  if (!subscription) return;
  // Blocks between signals and ends with the subscription, which also ends the thread. A burst of
  // changes folds into few runs through the again flag.
  while (auto value = subscription->next()) {
    const cb::Array* list = value->if_array();
    if (list && !list->empty() && (*list)[0].if_text() && (*list)[0].as_text() == "document.changed")
      sync->sync_peer(key);
  }
}

}  // namespace ostrel_backend::forums

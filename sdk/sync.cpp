#include "sdk/sync.h"

#include <pthread.h>

#include <algorithm>
#include <cctype>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <optional>
#include <set>
#include <system_error>
#include <thread>
#include <utility>

#include "common/hex.h"
#include "common/log.h"
#include "sdk/sync_ingest.h"

namespace sdk {

namespace {

std::string hex_prefix(std::span<const std::uint8_t> bytes, std::size_t max_bytes) {
  return common::hex_encode(bytes.first(std::min(bytes.size(), max_bytes)));
}

// The first 12 hex digits of a root, as every per-tree log line names it.
std::string root12(const Hash& root) { return root.to_hex().substr(0, 12); }

// The tree of an edit version that this store holds neither live nor
// deleted; none for a genesis, undecodable bytes or a tree held.
std::optional<Hash> unheld_tree(const document_store::DocumentStore& store, const document_store::SyncItem& item) {
  auto doc = document_store::Document::from_cbor(item.data);
  if (!doc || !doc->prev()) return std::nullopt;
  const Hash root = document_store::inbound_root(*doc, item.hash);
  auto live = store.find(document_store::Filter().by_hash(root));
  if (!live || !live->empty()) return std::nullopt;
  auto trashed = store.find_trash(root);
  if (!trashed || *trashed) return std::nullopt;
  return root;
}

bool is_hex_digit(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }

std::string short_id(std::string_view s, const NameResolver* resolver) {
  if (s.size() <= 8 || !std::all_of(s.begin(), s.end(), is_hex_digit)) return std::string(s);
  std::string out(s.substr(0, 8));
  if (resolver != nullptr && *resolver && s.size() % 2 == 0) {
    if (auto bytes = common::hex_decode(s)) {
      if (auto name = (*resolver)(*bytes)) out += "(" + *name + ")";
    }
  }
  return out;
}

// A segment shown as text when it is hex of printable ASCII, else its short id.
std::string display_segment(std::string_view s) {
  if (s.size() % 2 == 0) {
    if (auto bytes = common::hex_decode(s)) {
      if (std::all_of(bytes->begin(), bytes->end(), [](std::uint8_t b) { return b >= 32 && b <= 126; })) {
        return std::string(bytes->begin(), bytes->end());
      }
    }
  }
  return short_id(s, nullptr);
}

std::string shorten_ids(std::string_view head, const NameResolver* resolver) {
  std::string out;
  std::size_t start = 0;
  for (std::size_t i = 0; i < head.size(); ++i) {
    if (head[i] == '>' || head[i] == '@') {
      out += short_id(head.substr(start, i - start), resolver);
      out += head[i];
      start = i + 1;
    }
  }
  out += short_id(head.substr(start), resolver);
  return out;
}

// One run asks a peer for at most so many pages of one tree, or of its
// discovery list; the marks it reached are kept and the next run goes on
// from them, so a peer that always says "more" cannot hold a run forever.
constexpr int kMaxPagesPerRun = 1000;

// Whether a page brings an item this run has not had yet: a peer answering
// with items already seen (re-dated, say) makes the run no progress.
bool brings_new(const SyncPage& page, std::set<Hash>& seen) {
  bool fresh = false;
  for (const document_store::SyncItem& item : page.items) fresh = seen.insert(item.hash).second || fresh;
  return fresh;
}

// The pages of one answer (a tree's, or the discovery list's), each asked
// for, read and checked (hashes, signatures through the core) ahead of the
// one being taken in: while page n is written, page n+1 is checked and
// page n+2 asked for. The page after a full one is asked from the mark it
// reaches when the whole page goes in, which is the since the run itself
// asks with whenever it goes on; when it stops instead, what was fetched
// ahead is dropped unread. Two threads of its own, ended and joined with it.
class PageFeed {
 public:
  using Args = std::function<cbor::Value(std::uint64_t since)>;

  struct Step {
    enum class Kind { Page, RequestFailed, DecodeFailed };
    Kind kind = Kind::Page;
    std::string error;  // RequestFailed, DecodeFailed
    SyncPage page;
    CheckedSyncPage checked;
  };

  PageFeed(SyncPeer& peer, std::string_view op, Args args, const document_store::DocumentStore& store,
           std::uint64_t since)
      : peer_(peer), op_(op), args_(std::move(args)), store_(store), since_(since) {
    fetcher_ = std::thread([this] { fetch(); });
    checker_ = std::thread([this] { check(); });
  }

  PageFeed(const PageFeed&) = delete;
  PageFeed& operator=(const PageFeed&) = delete;

  ~PageFeed() {
    {
      std::lock_guard lock(mutex_);
      stop_ = true;
    }
    changed_.notify_all();
    fetcher_.join();
    checker_.join();
  }

  // The next step in order; the last one is a failure or a page without
  // "more", and nothing follows it.
  Step next() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return !checked_.empty(); });
    Step step = std::move(checked_.front());
    checked_.pop_front();
    changed_.notify_all();
    return step;
  }

 private:
  void fetch() {
    for (std::uint64_t since = since_;;) {
      {
        std::unique_lock lock(mutex_);
        // One page read ahead waits for the checker at most.
        changed_.wait(lock, [&] { return stop_ || fetched_.empty(); });
        if (stop_) return;
      }
      Step step;
      auto reply = peer_.request(op_, args_(since));
      if (!reply) {
        step.kind = Step::Kind::RequestFailed;
        step.error = std::move(reply.error());
      } else if (auto page = decode_sync_page(*reply); !page) {
        step.kind = Step::Kind::DecodeFailed;
        step.error = std::move(page.error());
      } else {
        step.page = std::move(*page);
      }
      const bool last = step.kind != Step::Kind::Page || !step.page.more || step.page.items.empty();
      if (!last) since = receive_time(step.page.items.back());
      {
        std::lock_guard lock(mutex_);
        fetched_.push_back(std::move(step));
      }
      changed_.notify_all();
      if (last) return;
    }
  }

  void check() {
    for (;;) {
      Step step;
      {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return stop_ || (!fetched_.empty() && checked_.empty()); });
        if (stop_) return;
        step = std::move(fetched_.front());
        fetched_.pop_front();
      }
      changed_.notify_all();
      const bool last = step.kind != Step::Kind::Page || !step.page.more || step.page.items.empty();
      if (step.kind == Step::Kind::Page) step.checked = check_sync_page(store_, step.page.items);
      {
        std::lock_guard lock(mutex_);
        checked_.push_back(std::move(step));
      }
      changed_.notify_all();
      if (last) return;
    }
  }

  SyncPeer& peer_;
  std::string op_;
  Args args_;
  const document_store::DocumentStore& store_;
  const std::uint64_t since_;
  std::mutex mutex_;
  std::condition_variable changed_;
  bool stop_ = false;
  std::deque<Step> fetched_;  // read, waiting for the checker
  std::deque<Step> checked_;  // checked, waiting for next()
  std::thread fetcher_;
  std::thread checker_;
};

}  // namespace

// ---- Progress ----------------------------------------------------------------

std::string progress_key(std::span<const std::uint8_t> uid, const Hash& root, std::string_view peer) {
  std::string key = common::hex_encode(uid);
  key += ':';
  key += root.to_hex();
  key += ':';
  key += peer;
  return key;
}

std::uint64_t MemorySyncProgress::get(std::span<const std::uint8_t> uid, const Hash& root, std::string_view peer) {
  const std::string key = progress_key(uid, root, peer);
  std::lock_guard lock(mutex_);
  auto it = values_.find(key);
  return it == values_.end() ? 0 : it->second;
}

void MemorySyncProgress::set(std::span<const std::uint8_t> uid, const Hash& root, std::string_view peer,
                             std::uint64_t since) {
  std::string key = progress_key(uid, root, peer);
  std::lock_guard lock(mutex_);
  values_[std::move(key)] = since;
}

// ---- Since marks -------------------------------------------------------------

void SinceMark::begin_item(std::uint64_t t) {
  if (has_current_ && current_ == t) return;
  if (has_current_ && !failed_) safe_ = current_;
  has_current_ = true;
  current_ = t;
}

std::uint64_t SinceMark::result() const { return has_current_ && !failed_ ? current_ : safe_; }

// ---- Log forms -----------------------------------------------------------------

std::string short_peer_key_with(std::string_view key, const NameResolver* resolver) {
  const std::size_t slash = key.find('/');
  if (slash == std::string_view::npos) return short_id(key, resolver);
  std::string out = shorten_ids(key.substr(0, slash), resolver);
  out += '/';
  std::string_view rest = key.substr(slash + 1);
  const std::size_t next = rest.find('/');
  if (next == std::string_view::npos) return out + display_segment(rest);
  // peer keys name the remote app id here: shown decoded only when it reads as text
  out += display_segment(rest.substr(0, next));
  out += '/';
  out += rest.substr(next + 1);
  return out;
}

// ---- Controller ----------------------------------------------------------------

std::shared_ptr<SyncController> SyncController::create(std::shared_ptr<document_store::DocumentStore> store,
                                                       SyncConfig config) {
  return std::shared_ptr<SyncController>(new SyncController(std::move(store), std::move(config)));
}

SyncController::SyncController(std::shared_ptr<document_store::DocumentStore> store, SyncConfig config)
    : store_(std::move(store)), config_(std::move(config)) {
  if (!config_.progress) config_.progress = std::make_shared<MemorySyncProgress>();
}

void SyncController::peer_connected(Bytes luid, std::shared_ptr<SyncPeer> peer) {
  const std::string key = peer->peer_key();
  {
    std::lock_guard lock(pulls_mutex_);
    PeerPull& entry = pulls_[key];
    // A peer seen again without going offline keeps its discovery mark.
    entry.luid = std::move(luid);
    entry.peer = std::move(peer);
    entry.running = false;
    entry.rerun = false;
    entry.generation = next_generation_++;
  }
  spawn_pull(key);
}

void SyncController::peer_disconnected(const std::string& key) {
  std::lock_guard lock(pulls_mutex_);
  pulls_.erase(key);
}

void SyncController::stop() { shut_down_.store(true); }

void SyncController::spawn_pull(const std::string& key) {
  if (shut_down_.load()) return;
  std::uint64_t generation = 0;
  {
    std::lock_guard lock(pulls_mutex_);
    auto it = pulls_.find(key);
    if (it == pulls_.end()) return;
    if (it->second.running) {
      it->second.rerun = true;
      return;
    }
    it->second.running = true;
    it->second.rerun = false;
    generation = it->second.generation;
  }
  config_.runtime([self = shared_from_this(), key, generation] { self->pull_from_peer(key, generation); });
}

void SyncController::trigger_pull(std::span<const std::uint8_t> luid) {
  std::vector<std::string> keys;
  {
    std::lock_guard lock(pulls_mutex_);
    for (const auto& [key, entry] : pulls_) {
      if (std::equal(entry.luid.begin(), entry.luid.end(), luid.begin(), luid.end())) keys.push_back(key);
    }
  }
  for (const std::string& key : keys) spawn_pull(key);
}

void SyncController::retry_stopped() {
  std::vector<std::string> keys;
  {
    std::lock_guard lock(stopped_mutex_);
    for (const StopReport& r : stopped_) {
      if (std::ranges::find(keys, r.peer) == keys.end()) keys.push_back(r.peer);
    }
  }
  // A peer that is not connected now is pulled when it comes back.
  for (const std::string& key : keys) spawn_pull(key);
}

std::vector<Hash> SyncController::stopped_roots(const Bytes& luid, const std::string& key) const {
  std::vector<Hash> roots;
  std::lock_guard lock(stopped_mutex_);
  for (const StopReport& r : stopped_) {
    if (r.luid == luid && r.peer == key) roots.push_back(r.root);
  }
  return roots;
}

void SyncController::pull_from_peer(const std::string& key, std::uint64_t generation) {
  for (;;) {
    if (!run_once(key, generation)) return;
    std::lock_guard lock(pulls_mutex_);
    auto it = pulls_.find(key);
    if (it == pulls_.end() || it->second.generation != generation) return;
    if (!it->second.rerun) {
      it->second.running = false;
      return;
    }
    it->second.rerun = false;
  }
}

bool SyncController::run_once(const std::string& key, std::uint64_t generation) {
  Bytes luid;
  std::shared_ptr<SyncPeer> peer;
  std::uint64_t last_discover = 0;
  {
    std::lock_guard lock(pulls_mutex_);
    auto it = pulls_.find(key);
    if (it == pulls_.end() || it->second.generation != generation) return false;
    luid = it->second.luid;
    peer = it->second.peer;
    last_discover = it->second.last_discover;
  }
  bool changed = false;
  if (sync_trace_enabled()) {
    common::logf("[sync] pull from {} (last_discover={})", short_peer_key_with(key, &config_.name_resolver),
                 last_discover);
  }
  const std::vector<Hash> unheld = discover(key, luid, *peer, last_discover, changed);
  const std::vector<Hash> roots = config_.roots(luid);
  bool pulled_all = true;
  for (const Hash& root : roots) {
    if (!(pulled_all = pull_tree(key, luid, *peer, root, changed))) break;
  }
  // A tree shared after its genesis: its edits came in discovery without
  // it, so it is pulled whole from the peer that has it.
  for (const Hash& root : unheld) {
    if (!pulled_all) break;
    if (std::ranges::find(roots, root) != roots.end()) continue;
    pulled_all = pull_tree(key, luid, *peer, root, changed);
  }
  // A stopped tree is pulled again on every run, also one that came from
  // discovery (whose mark has passed it) or left the roots since: otherwise
  // nothing would ever clear its stop.
  for (const Hash& root : stopped_roots(luid, key)) {
    if (!pulled_all) break;
    if (std::ranges::find(roots, root) != roots.end() || std::ranges::find(unheld, root) != unheld.end()) continue;
    pulled_all = pull_tree(key, luid, *peer, root, changed);
  }
  config_.progress->flush();
  release_page_memory();
  if (config_.on_pulled) config_.on_pulled(changed);
  return true;
}

std::vector<Hash> SyncController::discover(const std::string& key, const Bytes& luid, SyncPeer& peer,
                                          std::uint64_t last_discover, bool& changed) {
  std::vector<Hash> unheld;
  SinceMark mark(last_discover);
  std::uint64_t since = last_discover;
  std::set<Hash> seen;
  // A full page is asked again from its own mark until the peer has no more.
  const std::vector<std::string>& types = config_.types;
  PageFeed feed(
      peer, kDiscoverMethod, [&types](std::uint64_t from) { return discover_request_args(from, types); }, *store_,
      since);
  for (int pages = 1;; ++pages) {
    if (pages > 1) release_page_memory();
    PageFeed::Step step = feed.next();
    if (step.kind == PageFeed::Step::Kind::RequestFailed) {
      if (!shut_down_.load()) common::logf("[sync] discover failed: {}", step.error);
      break;
    }
    if (step.kind == PageFeed::Step::Kind::DecodeFailed) {
      common::logf("[sync] discover decode failed: {}", step.error);
      break;
    }
    SyncPage* page = &step.page;
    if (sync_trace_enabled() && !page->items.empty()) {
      common::logf("[sync] discover returned {} items", page->items.size());
    }
    const std::vector<IngestOutcome> outcomes = ingest_checked(*store_, luid, std::move(step.checked), false);
    for (std::size_t i = 0; i < outcomes.size(); ++i) {
      const document_store::SyncItem& item = page->items[i];
      const IngestOutcome& outcome = outcomes[i];
      mark.begin_item(receive_time(item));
      switch (outcome.kind) {
        case IngestOutcome::Kind::Injected: changed = true; break;
        case IngestOutcome::Kind::Unchanged: break;
        case IngestOutcome::Kind::Failed:
          mark.fail();
          if (auto root = unheld_tree(*store_, item); root && std::ranges::find(unheld, *root) == unheld.end()) {
            unheld.push_back(*root);
          }
          break;
        case IngestOutcome::Kind::Stopped:
          report(StopReport{luid, key, outcome.uid, outcome.signer_id, item.hash});
          break;
      }
    }
    const bool fresh = brings_new(*page, seen);
    if (!page->more || mark.failed() || mark.result() <= since) break;
    if (!fresh || pages >= kMaxPagesPerRun) {
      common::logf("[sync] discover: {} after {} pages, ending the run", fresh ? "page limit" : "nothing new", pages);
      break;
    }
    since = mark.result();
  }
  const std::uint64_t result = mark.result();
  if (result <= last_discover) return unheld;
  std::lock_guard lock(pulls_mutex_);
  auto it = pulls_.find(key);
  if (it != pulls_.end() && it->second.last_discover < result) it->second.last_discover = result;
  return unheld;
}

bool SyncController::pull_tree(const std::string& key, const Bytes& luid, SyncPeer& peer, const Hash& root,
                               bool& changed) {
  const std::uint64_t stored = config_.progress->get(luid, root, key);
  SinceMark mark(stored);
  std::optional<StopReport> stop;
  std::uint64_t since = stored;
  bool decoded = false;  // at least one page was read and processed
  bool request_failed = false;
  std::set<Hash> seen;
  // A full page is asked again from its own mark until the tree has no more.
  PageFeed feed(
      peer, kPullMethod, [&root](std::uint64_t from) { return pull_request_args(root, from); }, *store_, since);
  for (int pages = 1;; ++pages) {
    if (pages > 1) release_page_memory();
    PageFeed::Step step = feed.next();
    if (step.kind == PageFeed::Step::Kind::RequestFailed) {
      if (!shut_down_.load()) common::logf("[sync] pull {} failed: {}", root12(root), step.error);
      request_failed = true;
      break;
    }
    if (step.kind == PageFeed::Step::Kind::DecodeFailed) {
      common::logf("[sync] pull {} decode failed: {}", root12(root), step.error);
      break;
    }
    SyncPage* page = &step.page;
    decoded = true;
    const bool fresh = brings_new(*page, seen);
    const std::vector<IngestOutcome> outcomes = ingest_checked(*store_, luid, std::move(step.checked), true);
    for (std::size_t i = 0; i < outcomes.size(); ++i) {
      const IngestOutcome& outcome = outcomes[i];
      mark.begin_item(receive_time(page->items[i]));
      if (outcome.kind == IngestOutcome::Kind::Injected) changed = true;
      if (outcome.kind == IngestOutcome::Kind::Failed) mark.fail();
      if (outcome.kind == IngestOutcome::Kind::Stopped) {
        stop = StopReport{luid, key, outcome.uid, outcome.signer_id, root};
        report(*stop);
        mark.fail();
        break;
      }
    }
    if (!page->more || mark.failed() || mark.result() <= since) break;
    if (!fresh || pages >= kMaxPagesPerRun) {
      common::logf("[sync] pull {}: {} after {} pages, ending the run", root12(root),
                   fresh ? "page limit" : "nothing new", pages);
      break;
    }
    since = mark.result();
  }
  // Pages processed before a failed request or an unreadable page still count.
  if (decoded) {
    set_stopped(luid, root, key, stop);
    const std::uint64_t result = mark.result();
    if (result > stored) config_.progress->set(luid, root, key, result);
  }
  return !request_failed;
}

void SyncController::set_stopped(const Bytes& luid, const Hash& root, const std::string& key,
                                 const std::optional<StopReport>& entry) {
  std::vector<StopReport> copy;
  {
    std::lock_guard lock(stopped_mutex_);
    auto it = std::find_if(stopped_.begin(), stopped_.end(), [&](const StopReport& r) {
      return r.luid == luid && r.root == root && r.peer == key;
    });
    if (it != stopped_.end()) {
      if (!entry) {
        stopped_.erase(it);
      } else if (*it == *entry) {
        return;
      } else {
        *it = *entry;
      }
    } else {
      if (!entry) return;
      stopped_.push_back(*entry);
    }
    copy = stopped_;
  }
  if (config_.on_stopped_changed) config_.on_stopped_changed(copy);
}

void SyncController::report(const StopReport& r) {
  const NameResolver* resolver = config_.name_resolver ? &config_.name_resolver : nullptr;
  std::string signer = r.signer_id ? hex_prefix(*r.signer_id, 6) : "-";
  std::string identity = hex_prefix(r.uid, 6);
  if (resolver != nullptr) {
    auto name = (*resolver)(r.uid);
    identity += name ? "(" + *name + ")" : "(not a contact here)";
  }
  common::logf("[sync] tree {} stopped at {}: no pubkey for signer {} of identity {} \u2014 sync resumes when "
               "that identity's updated cert reaches us",
               root12(r.root), short_peer_key_with(r.peer, resolver), signer, identity);
  if (config_.on_report) config_.on_report(r);
}

std::vector<StopReport> SyncController::stopped() const {
  std::lock_guard lock(stopped_mutex_);
  return stopped_;
}

// ---- Retrying stops on a timer --------------------------------------------------

std::unique_ptr<StoppedRetry> StoppedRetry::start(std::weak_ptr<SyncController> controller,
                                                  std::shared_ptr<const Clock> clock, Clock::duration every) {
  std::unique_ptr<StoppedRetry> retry(new StoppedRetry());
  StoppedRetry* self = retry.get();
  try {
    retry->thread_ = std::thread([self, controller = std::move(controller), clock = std::move(clock), every] {
      while (clock->wait_unless_stopped(every, self->stop_)) {
        auto c = controller.lock();
        if (!c) return;
        c->retry_stopped();
      }
    });
    ::pthread_setname_np(retry->thread_.native_handle(), "sync-retry");
  } catch (const std::system_error& e) {
    // Stops are still pulled again on the core's signals and on reconnection.
    common::logf("[sync] no timer for stopped trees: {}", e.what());
  }
  return retry;
}

StoppedRetry::~StoppedRetry() { stop(); }

void StoppedRetry::stop() {
  stop_.store(true);
  if (!thread_.joinable()) return;
  if (thread_.get_id() == std::this_thread::get_id()) {
    thread_.detach();
  } else {
    thread_.join();
  }
}

}  // namespace sdk

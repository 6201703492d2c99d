/*
 * Keeps files for borrowers on local disk, one directory per borrower, and holds each of them to a
 * byte quota. An upload passes through begin, chunk and end: begin reserves the announced size and
 * opens a partial file, chunk appends and hashes, and end checks the hash and renames the file to
 * it. Uploads in progress live in one in-memory map under one mutex, while finished files are
 * counted from the directory itself. The quotas come from a setting that check_grant reads for a
 * peer session and write_grant changes. The last functions turn grants and stored files into CBOR
 * replies.
 */
#include "backend/lending/lending.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include <fmt/format.h>

#include "common/hex.h"
#include "common/log.h"
#include "filecrypt/filecrypt.h"

namespace ostrel_backend::lending {

namespace fs = std::filesystem;
using app_state::AppState;
using app_state::Scope;

namespace {

constexpr std::string_view kSetting = "lending";

std::string os_text(int err) { return std::system_category().message(err); }

// A directory entry's name. Its bytes serve as they are: replacing invalid
// UTF-8 could change neither a ".partial" ending nor a name of hex digits.
std::string entry_name(const fs::directory_entry& entry) { return entry.path().filename().native(); }

// A SHA-256 digest is 32 bytes, so 64 hex digits. This keeps partial files such as "7.partial" out
// of listings and sums.
bool is_hash_name(std::string_view name) {
  if (name.size() != 64) return false;
  for (char c : name) {
    if (common::hex_digit_value(c) < 0) return false;
  }
  return true;
}

// The sizes are compared first because this form of std::equal reads as many bytes of b as a has.
bool same(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin());
}

// Gives 0 or the errno; a call broken off by a signal is made again and is not reported as a
// failure.
int fsync_retrying(int fd) {
  while (::fsync(fd) != 0) {
    if (errno != EINTR) return errno;
  }
  return 0;
}

// Writes all of `bytes`; 0 or the errno of the failure.
int write_all(int fd, std::span<const std::uint8_t> bytes) {
  // A write may take fewer bytes than asked: if 60 of 100 go out, the next call starts at byte 60
  // with 40 left.
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    done += static_cast<std::size_t>(n);
  }
  return 0;
}

// A rename lasts through a power loss only once its directory is synced too. This is best effort:
// a directory that can't be opened or synced is passed over silently.
void sync_dir(const fs::path& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  (void)fsync_retrying(fd);
  ::close(fd);
}

}  // namespace

std::optional<std::uint64_t> as_u64(const cb::Value& value) { return value.if_u64(); }

// ---- Opening -------------------------------------------------------------------

std::shared_ptr<Lending> Lending::open(const fs::path& state_dir, std::shared_ptr<shared_state::AppStates> states,
                                       std::shared_ptr<const sdk::Clock> clock) {
  fs::path root = state_dir / "lent";
  std::error_code ec;
  // The upload map lives in memory, so a partial file left by an earlier run can't be continued
  // and is removed here. If the root does not exist yet, ec is set and the loop doesn't run.
  for (fs::directory_iterator borrowers(root, ec), end; !ec && borrowers != end; borrowers.increment(ec)) {
    // Each borrower has its own error code, so one unreadable entry, or a plain file in the root,
    // does not end the outer walk.
    std::error_code inner;
    for (fs::directory_iterator files(borrowers->path(), inner); !inner && files != end; files.increment(inner)) {
      if (entry_name(*files).ends_with(".partial")) {
        std::error_code ignored;
        fs::remove(files->path(), ignored);
      }
    }
  }
  if (!clock) clock = sdk::system_clock();
  return std::shared_ptr<Lending>(new Lending(std::move(root), std::move(states), std::move(clock)));
}

// Closes descriptors but leaves the partial files on disk; the next open on the same directory
// removes them.
Lending::~Lending() {
  for (auto& [id, upload] : uploads_) {
    if (upload.fd >= 0) ::close(upload.fd);
  }
}

fs::path Lending::dir(std::span<const std::uint8_t> borrower) const { return root_ / common::hex_encode(borrower); }

// Gives the files in directory order, unsorted. A borrower with no directory yet gets an empty
// list, not an error.
std::vector<StoredItem> list_stored(const fs::path& lent, std::span<const std::uint8_t> borrower) {
  std::vector<StoredItem> items;
  std::error_code ec;
  for (fs::directory_iterator it(lent / common::hex_encode(borrower), ec), end; !ec && it != end; it.increment(ec)) {
    std::string name = entry_name(*it);
    if (!is_hash_name(name)) continue;
    struct stat st {};
    // The entry may have vanished since the directory was read, and is then skipped. lstat
    // describes a symlink itself, not its target.
    if (::lstat(it->path().c_str(), &st) != 0) continue;
    // Seconds and nanoseconds become milliseconds: 1700000000 s and 250000000 ns give
    // 1700000000250.
    const std::int64_t ms = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1000000;
    // A time before 1970 is negative and would turn into a huge number in the unsigned cast, so it
    // becomes 0.
    items.push_back(StoredItem{std::move(name), static_cast<std::uint64_t>(st.st_size),
                               ms < 0 ? 0 : static_cast<std::uint64_t>(ms)});
  }
  return items;
}

// ---- Uploads -------------------------------------------------------------------

namespace {

// a + b, or none past 2^64 - 1.
std::optional<std::uint64_t> add(std::uint64_t a, std::uint64_t b) {
  // Tested before adding, since the sum itself would wrap: with a = 2^64 - 1 and b = 1 the limit
  // is 2^64 - 2, so there is no result.
  if (a > UINT64_MAX - b) return std::nullopt;
  return a + b;
}

// Summed from the directory at each call, so there is no counter to keep in step with the disk. A
// sum too large stays at 2^64 - 1 and so still reads as full.
std::uint64_t stored_bytes(const fs::path& lent, std::span<const std::uint8_t> borrower) {
  std::uint64_t sum = 0;
  for (const StoredItem& item : list_stored(lent, borrower)) sum = add(sum, item.size).value_or(UINT64_MAX);
  return sum;
}

}  // namespace

// The caller must hold uploads_mutex_. Idle entries leave the map here but their files stay open
// and on disk, so that discard can do the slow file work after the lock is released.
std::vector<Lending::PendingUpload> Lending::take_idle_locked() {
  std::vector<PendingUpload> idle;
  const sdk::Clock::time_point now = clock_->now();
  for (auto it = uploads_.begin(); it != uploads_.end();) {
    // An upload that end is finishing is left alone, since end uses the entry without the lock. If
    // the clock has stepped back behind the last activity, the upload counts as not idle.
    if (!it->second.finishing && now >= it->second.last_activity && now - it->second.last_activity >= kIdleUpload) {
      common::logf("[lending] upload {} idle for 10 minutes: dropped", it->first);
      idle.push_back(std::move(it->second));
      it = uploads_.erase(it);
    } else {
      ++it;
    }
  }
  return idle;
}

void Lending::discard(PendingUpload& upload) {
  if (upload.fd >= 0) ::close(upload.fd);
  // Marks the descriptor as closed, so that the destructor can't close the same number again after
  // the system has given it to another file.
  upload.fd = -1;
  std::error_code ignored;
  fs::remove(upload.path, ignored);
}

// The caller must hold uploads_mutex_. It counts announced sizes, not received bytes: an upload of
// 100 with 10 received takes 100, so the room is reserved from the start.
std::uint64_t Lending::pending_bytes_locked(std::span<const std::uint8_t> borrower) const {
  std::uint64_t sum = 0;
  for (const auto& [id, upload] : uploads_) {
    if (same(upload.borrower, borrower)) sum = add(sum, upload.size).value_or(UINT64_MAX);
  }
  return sum;
}

// Stored files plus the announced sizes of uploads in progress, the same measure that begin holds
// against the quota. Asking also drops idle uploads, of all borrowers.
std::uint64_t Lending::used(std::span<const std::uint8_t> borrower) {
  const std::uint64_t stored = stored_bytes(root_, borrower);
  std::vector<PendingUpload> idle;
  std::uint64_t pending = 0;
  {
    std::lock_guard lock(uploads_mutex_);
    idle = take_idle_locked();
    pending = pending_bytes_locked(borrower);
  }
  for (PendingUpload& upload : idle) discard(upload);
  return add(stored, pending).value_or(UINT64_MAX);
}

// The uploads in progress across all borrowers, after idle ones are dropped; those being finished
// still count.
std::size_t Lending::pending() {
  std::vector<PendingUpload> idle;
  std::size_t n = 0;
  {
    std::lock_guard lock(uploads_mutex_);
    idle = take_idle_locked();
    n = uploads_.size();
  }
  for (PendingUpload& upload : idle) discard(upload);
  return n;
}

std::expected<Begun, LendError> Lending::begin(std::span<const std::uint8_t> borrower,
                                               std::span<const std::uint8_t> hash, std::uint64_t size,
                                               std::uint64_t quota) {
  const fs::path dir = this->dir(borrower);
  const fs::path target = dir / common::hex_encode(hash);
  std::error_code ec;
  // A file already stored under this hash needs no upload: the answer says it exists, with id 0,
  // and neither quota nor upload count is looked at. A symlink of that name does not count as the
  // file.
  if (fs::is_regular_file(fs::symlink_status(target, ec))) return Begun{true, 0};

  std::vector<PendingUpload> dropped;
  std::expected<Begun, LendError> answer = std::unexpected(LendError{});
  {
    // One critical section from the count to the insert: two begins at
    // once cannot both fit in the room that only one of them has.
    std::lock_guard lock(uploads_mutex_);
    dropped = take_idle_locked();
    // A begin of the same file by the same borrower takes the place of the
    // earlier one (a client that restarts its upload).
    std::optional<std::uint64_t> earlier;
    std::uint64_t earlier_size = 0;
    std::size_t count = 0;
    for (const auto& [id, upload] : uploads_) {
      if (!same(upload.borrower, borrower)) continue;
      // An upload already being finished can't be replaced, because end is using its descriptor
      // and digest; it counts as one more upload instead.
      if (!upload.finishing && same(upload.hash, hash)) {
        earlier = id;
        earlier_size = upload.size;
      } else {
        ++count;
      }
    }
    // The upload about to be replaced is not in the count, so a borrower at the limit can still
    // restart one.
    if (count >= kMaxPendingPerBorrower) return std::unexpected(LendError{409, "too many uploads in progress"});
    // The replaced upload's reservation is taken off. With quota 100, 50 stored and an earlier 30
    // pending, a restart of 30 gives 50 + 30 - 30 = 50, then 80, and fits; counted twice it would
    // be 110 and refused.
    const std::uint64_t in_use =
        add(stored_bytes(root_, borrower), pending_bytes_locked(borrower) - earlier_size).value_or(UINT64_MAX);
    const std::optional<std::uint64_t> after = add(in_use, size);
    // Reaching the quota exactly is allowed; a sum past 2^64 - 1 counts as over.
    if (!after || *after > quota) return std::unexpected(LendError{413, "over the storage lent to you"});

    // The error code is tested, not the result, which is also false when the directory already
    // exists.
    if (fs::create_directories(dir, ec); ec) return std::unexpected(LendError{500, "storage: " + ec.message()});
    // The id names the partial file, so a restarted upload writes to a different file from the one
    // it replaces.
    const std::uint64_t id = next_id_.fetch_add(1);
    fs::path partial = dir / fmt::format("{}.partial", id);
    int fd = ::open(partial.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) return std::unexpected(LendError{500, "storage: " + os_text(errno)});
    // The earlier upload is given up only once the new file is open; a refusal or error before
    // this point leaves it usable.
    if (earlier) {
      dropped.push_back(std::move(uploads_.at(*earlier)));
      uploads_.erase(*earlier);
    }
    PendingUpload upload;
    upload.borrower.assign(borrower.begin(), borrower.end());
    upload.path = std::move(partial);
    upload.hash.assign(hash.begin(), hash.end());
    upload.size = size;
    upload.digest = std::make_unique<common::crypto::Sha256>();
    upload.fd = fd;
    upload.last_activity = clock_->now();
    uploads_.emplace(id, std::move(upload));
    answer = Begun{false, id};
  }
  for (PendingUpload& upload : dropped) discard(upload);
  return answer;
}

// Bytes are appended in the order of the calls and carry no offset, so a borrower must send them
// in sequence. The lock is held through the write, which keeps chunks from mixing and the entry
// from being dropped meanwhile.
std::expected<void, LendError> Lending::chunk(std::span<const std::uint8_t> borrower, std::uint64_t id,
                                              std::span<const std::uint8_t> bytes) {
  std::vector<PendingUpload> dropped;
  std::expected<void, LendError> answer;
  {
    std::lock_guard lock(uploads_mutex_);
    dropped = take_idle_locked();
    auto found = uploads_.find(id);
    if (found == uploads_.end() || found->second.finishing || !same(found->second.borrower, borrower)) {
      // An unknown id, another borrower's id and an upload being finished all give the same
      // answer, so a borrower can't tell them apart.
      answer = std::unexpected(LendError{404, "no such upload"});
    } else if (PendingUpload& upload = found->second; !add(upload.received, bytes.size()) ||
                                                      *add(upload.received, bytes.size()) > upload.size) {
      // Too many bytes end the upload: with 10 announced and 8 received, a chunk of 3 makes 11.
      // The entry is moved out before the erase, which destroys it in the map.
      dropped.push_back(std::move(upload));
      uploads_.erase(found);
      answer = std::unexpected(LendError{400, "more bytes than announced"});
    } else if (int err = write_all(upload.fd, bytes); err != 0) {
      answer = std::unexpected(LendError{500, "write: " + os_text(err)});
    } else {
      upload.digest->update(bytes);
      // Kept to see whether this chunk crosses a multiple of kWriteBehindBytes: going from 0.9 to
      // 1.1 times that size changes the quotient from 0 to 1 and starts writing out, while a chunk
      // within one block does not.
      const std::uint64_t before = upload.received;
      upload.received += bytes.size();
      upload.last_activity = clock_->now();
      // Only a start, and a failed one is no error: the fsync at the end
      // still waits for all of it and reports what failed.
      if (before / filecrypt::kWriteBehindBytes != upload.received / filecrypt::kWriteBehindBytes) {
        (void)::sync_file_range(upload.fd, 0, 0, SYNC_FILE_RANGE_WRITE);
      }
    }
  }
  for (PendingUpload& upload : dropped) discard(upload);
  return answer;
}

// Claims the upload under the lock, then hashes, syncs and renames without it, so a slow disk does
// not hold up other uploads.
std::expected<void, LendError> Lending::end(std::span<const std::uint8_t> borrower, std::uint64_t id) {
  PendingUpload* upload = nullptr;
  std::vector<PendingUpload> dropped;
  {
    std::lock_guard lock(uploads_mutex_);
    dropped = take_idle_locked();
    auto found = uploads_.find(id);
    if (found != uploads_.end() && !found->second.finishing && same(found->second.borrower, borrower)) {
      // From here the idle sweep, chunk, a second end and a restarting begin all leave this entry
      // alone, which is what makes the unlocked use below possible.
      found->second.finishing = true;
      upload = &found->second;  // a map node stays put; only this call reaches it now
    }
  }
  for (PendingUpload& idle : dropped) discard(idle);
  if (upload == nullptr) return std::unexpected(LendError{404, "no such upload"});

  // Erasing destroys what upload points to, so this must come after its last use on each path.
  auto forget = [&] {
    std::lock_guard lock(uploads_mutex_);
    uploads_.erase(id);
  };
  const common::crypto::Sha256Digest digest = upload->digest->finish();
  const bool matches = upload->received == upload->size && same(digest, upload->hash);
  // The data is synced before the rename, so that a crash can't leave the hash name on a file
  // whose content never reached the disk. On a mismatch the sync is skipped.
  if (!matches || fsync_retrying(upload->fd) != 0) {
    discard(*upload);
    forget();
    return std::unexpected(LendError{400, "content does not match its hash or size"});
  }
  ::close(upload->fd);
  upload->fd = -1;
  const fs::path dir = upload->path.parent_path();
  const fs::path target = dir / common::hex_encode(upload->hash);
  // Both names are in one directory, so the rename is a single step: the hash name shows the whole
  // file or is not there.
  if (::rename(upload->path.c_str(), target.c_str()) != 0) {
    // Saved first, because the locking and erasing in forget may change errno.
    const int err = errno;
    forget();
    return std::unexpected(LendError{500, "store: " + os_text(err)});
  }
  sync_dir(dir);
  // Forgotten only after the rename. As begin counts under the lock, it finds these bytes as
  // pending, as stored or for a moment as both, but never misses them.
  forget();
  return {};
}

// ---- Grants ----------------------------------------------------------------------

std::expected<Grants, std::string> read_grants(shared_state::AppStates& states, std::span<const std::uint8_t> identity) {
  auto state = states.ensure(identity);
  if (!state) return std::unexpected(std::move(state.error()));
  auto resolved = state->resolve_settings(state->hid, {});
  if (!resolved) return std::unexpected(resolved.error().message());
  auto lending = resolved->find(std::string(kSetting));
  // A setting that was never made means no grants, which is not an error.
  return lending == resolved->end() ? Grants{} : grants_from(lending->second);
}

Grants grants_from(const cb::Value& setting) {
  Grants grants;
  if (!setting.is_map()) return grants;
  for (const auto& [key, value] : app_state::entries(setting)) {
    std::optional<std::uint64_t> quota = value.if_u64();
    // A quota of 0 or a value that is no unsigned integer gives no entry, so each grant returned
    // has room for at least one byte.
    if (quota && *quota > 0) grants.emplace(key, *quota);
  }
  return grants;
}

// Sets one borrower's quota in the host's settings; a quota of 0 removes the entry.
std::expected<void, std::string> write_grant(shared_state::AppStates& states, std::span<const std::uint8_t> identity,
                                             std::span<const std::uint8_t> borrower, std::uint64_t quota) {
  auto state = states.ensure(identity);
  if (!state) return std::unexpected(std::move(state.error()));
  const std::string id = common::hex_encode(borrower);
  // Checked before the update is built, so a refused entry leaves the state as it was.
  if (auto checked = state->schema.check_entry(kSetting, id, Scope::Host); !checked) {
    return std::unexpected(checked.error().message());
  }
  std::optional<cb::Value> value;
  if (quota > 0) value = cb::Value(quota);
  // The hex id has no dots, so it stays one step of the dotted path. An empty value makes this an
  // unset.
  auto update = AppState::set_or_unset(fmt::format("settings.{}.{}", kSetting, id), std::move(value));
  if (auto applied = state->apply_update(state->host, update); !applied) {
    return std::unexpected(applied.error().message());
  }
  return {};
}

// The grants are read for the peer's luid and searched for its ruid. An empty lookup or unknown
// session gives 401.
std::expected<Grant, LendError> check_grant(const PeerLookup& lookup, shared_state::AppStates& states,
                                            std::uint64_t session) {
  std::optional<sdk::Peer> peer = lookup ? lookup(session) : std::nullopt;
  if (!peer) return std::unexpected(LendError{401, "unknown peer"});
  auto grants = read_grants(states, peer->luid);
  // Settings that can't be read fall through to the same 403 as a missing grant, so an error lends
  // nothing.
  if (grants) {
    auto found = grants->find(common::hex_encode(peer->ruid));
    if (found != grants->end()) return Grant{std::move(peer->ruid), found->second};
  }
  return std::unexpected(LendError{403, "no storage is lent to you here"});
}

// ---- Replies ---------------------------------------------------------------------

cb::Value map_from_entries(std::vector<std::pair<std::string_view, cb::Value>> entries) {
  cb::Map map;
  map.reserve(entries.size());
  for (auto& [key, value] : entries) map.emplace_back(cb::Value(key), std::move(value));
  return cb::Value(std::move(map));
}

cb::Array grant_rows(const Grants& grants, Lending& lending) {
  cb::Array rows;
  for (const auto& [key, quota] : grants) {
    auto uid = common::hex_decode(key);
    // Setting keys are free text; one that is not hex names no borrower and gets no row.
    if (!uid) continue;
    // Must come before the row is built, which moves uid away.
    const std::uint64_t used = lending.used(*uid);
    // Built entry by entry: GCC 12 sees a false maybe-uninitialized in a
    // braced list of pairs holding values.
    cb::Map row;
    row.emplace_back(cb::Value("uid"), cb::Value(std::move(*uid)));
    row.emplace_back(cb::Value("quota"), cb::Value(quota));
    row.emplace_back(cb::Value("used"), cb::Value(used));
    rows.emplace_back(std::move(row));
  }
  return rows;
}

std::optional<cb::Value> stored_item_map(const StoredItem& item) {
  auto hash = common::hex_decode(item.name);
  // Names from list_stored are hex digits already; this covers items made elsewhere.
  if (!hash) return std::nullopt;
  return map_from_entries(
      {{"hash", cb::Value(std::move(*hash))}, {"size", cb::Value(item.size)}, {"time", cb::Value(item.time)}});
}

}  // namespace ostrel_backend::lending

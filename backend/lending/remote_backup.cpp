/*
 * Keeps this device's backups at contact devices that lend it storage: it exports and uploads
 * them, lists them, and downloads one to restore from. An upload finds the lender, announces the
 * file's hash and size, sends the pieces, and only then deletes older backups there and records
 * the result under `backups` in the shared state. A download takes the lender's listed size as its
 * limit, checks the bytes against the requested hash and hands the file to the restore. The
 * methods share one BackupState, whose slots admit one upload and one download at a time.
 */
#include "backend/lending/remote_backup.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <deque>
#include <exception>
#include <map>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "app-base/backup_endpoints.h"
#include "app-base/tasks.h"
#include "backend/files/backup_files.h"
#include "backend/lending/store_methods.h"
#include "backup/key.h"
#include "common/fd.h"
#include "common/hex.h"
#include "common/log.h"
#include "keyslots/kek.h"

namespace ostrel_backend::lending {

namespace fs = std::filesystem;
using app_base::backup_endpoints::MethodError;

namespace {

constexpr std::string_view kApp = "Ostrel";
constexpr std::chrono::milliseconds kProgressEvery{250};
// Large reads: the file is hashed whole before the upload can begin.
constexpr std::size_t kHashRead = std::size_t{1} << 20;

std::string os_text(int err) { return std::system_category().message(err); }

// Local file errors during a transfer get 502 too, like the lender's own; find_lender's 404 and
// the 500 of a throw keep those cases apart.
LendError bad_gateway(std::string message) { return LendError{502, std::move(message)}; }

std::uint64_t now_ms() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
  // A system clock set before 1970 gives 0; a plain cast of -1 would give 2^64-1, which sorts as
  // the newest backup.
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

// One transfer's "backup.progress" reports: at the start, at most every
// 250 ms, and at the end.
class Progress {
 public:
  // The shared_ptr owns nothing: it only gives the callback the pointer type it takes. The bus,
  // like the clock, must outlive this object.
  Progress(app_base::SignalBus& bus, std::string op, std::uint64_t total, const sdk::Clock& clock)
      : report_(app_base::backup_endpoints::progress_callback(
            std::shared_ptr<app_base::SignalBus>(std::shared_ptr<app_base::SignalBus>{}, &bus), std::move(op))),
        total_(total),
        clock_(clock) {}
  void start() { send(0, 0); }
  void moved(std::uint64_t bytes) {
    const sdk::Clock::time_point now = clock_.now();
    // With the last report at 1000 ms, a call at 1200 is skipped and one at 1250 is sent. Nothing
    // is lost, as `bytes` is the running total. A clock that reads earlier than the last report
    // sends instead of falling silent.
    if (now >= last_ && now - last_ < kProgressEvery) return;
    send(0, bytes);
  }
  void finish(std::uint64_t bytes) { send(1, bytes); }

 private:
  void send(std::uint64_t done, std::uint64_t bytes) {
    last_ = clock_.now();
    report_(backup::BackupProgress{done, 1, bytes, total_, true});
  }
  backup::ProgressFn report_;
  std::uint64_t total_;
  const sdk::Clock& clock_;
  sdk::Clock::time_point last_{};
};

// Reads at most `buffer.size()` bytes, retrying interrupted reads: the
// count, or the errno.
std::expected<std::size_t, int> read_some(int fd, std::span<std::uint8_t> buffer) {
  for (;;) {
    const ssize_t n = ::read(fd, buffer.data(), buffer.size());
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return std::unexpected(errno);
  }
}

// The SHA-256 of the file, read kHashRead bytes at a time.
std::expected<cb::Bytes, LendError> hash_file(const fs::path& path) {
  common::UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!file) return std::unexpected(bad_gateway(os_text(errno)));
  common::crypto::Sha256 digest;
  std::vector<std::uint8_t> buffer(kHashRead);
  for (;;) {
    auto n = read_some(file.get(), buffer);
    if (!n) return std::unexpected(bad_gateway(os_text(n.error())));
    if (*n == 0) break;
    digest.update(std::span(buffer.data(), *n));
  }
  file.reset();
  const auto d = digest.finish();
  return cb::Bytes(d.begin(), d.end());
}

std::string call_error(std::string_view op, const sdk::RpcError& error) {
  return fmt::format("{}: {}", op, error.message());
}

// Sends the pieces of the file, up to kPiecesInFlight ahead of their
// answers, and ends the upload. A lender appends each piece as its request
// comes, on the thread that takes the link's frames in order (every lender
// has), so pieces sent in order are written in order; one that came out of
// turn would fail the hash check at the end. The answers are taken in
// order too: the first piece that fails is the error, whatever was
// answered after it, and the progress counts only the pieces answered up
// to there.
std::expected<void, LendError> send_pieces(sdk::Rpc& client, const fs::path& path, const cb::Value& id,
                                           Progress& progress) {
  // Opened a second time after hash_file, so the file must not change in between: the lender was
  // told the hash and size of the first reading.
  common::UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!file) return std::unexpected(bad_gateway(os_text(errno)));
  const int fd = file.get();
  bool read_all = false;  // the end of the file was reached
  std::optional<int> read_error;
  std::deque<std::size_t> in_flight;  // the sizes of the pieces sent and not yet answered
  std::uint64_t bytes = 0;
  std::optional<LendError> refused;
  // call_window takes the requests from here one by one; no value ends the sending, be it for the
  // end of the file or for a read error.
  auto next = [&]() -> std::optional<std::pair<std::string, cb::Value>> {
    if (read_all) return std::nullopt;
    // Fill the piece whole, so that pieces are 512 KiB but the last.
    cb::Bytes piece(kStoreChunk);
    std::size_t filled = 0;
    while (filled < piece.size()) {
      auto n = read_some(fd, std::span(piece.data() + filled, piece.size() - filled));
      if (!n) {
        read_error = n.error();
        return std::nullopt;
      }
      if (*n == 0) break;
      filled += *n;
    }
    // A short piece is the last. 1200 KiB go as 512, 512 and 176 KiB, and the third sets read_all;
    // 1024 KiB go as two full pieces, and the next call reads nothing, so `filled` is 0 and no
    // empty piece is sent.
    read_all = filled < piece.size();
    if (filled == 0) return std::nullopt;
    piece.resize(filled);
    // take() pops these sizes from the front, which is right only while answers are handed over in
    // the order of sending.
    in_flight.push_back(filled);
    // Element by element: a braced list would copy the piece.
    cb::Array args;
    args.reserve(2);
    args.push_back(id);
    args.emplace_back(std::move(piece));
    return std::pair(std::string("store.put.chunk"), cb::Value(std::move(args)));
  };
  auto take = [&](sdk::RpcResult<cb::Value> answer) {
    if (!answer) {
      refused = bad_gateway(call_error("store.put.chunk", answer.error()));
      return false;
    }
    bytes += in_flight.front();
    in_flight.pop_front();
    progress.moved(bytes);
    return true;
  };
  client.call_window(next, take, kPiecesInFlight);
  // A piece refused came before the read that failed, if one did.
  if (refused) return std::unexpected(std::move(*refused));
  // Leaving here skips `store.put.end`, so the lender's upload stays unfinished until it has been
  // idle for kIdleUpload.
  if (read_error) return std::unexpected(bad_gateway(os_text(*read_error)));
  if (auto ended = client.call("store.put.end", cb::Value(cb::Array{id})); !ended) {
    return std::unexpected(bad_gateway(call_error("store.put.end", ended.error())));
  }
  // The closing report waits for `store.put.end`, so it is not sent for a file the lender has
  // refused at the end.
  progress.finish(bytes);
  return {};
}

// Deletes this device's earlier backups at the lender beyond the two
// newest; the hashes deleted.
std::vector<cb::Bytes> prune_at(sdk::Rpc& client, const cb::Bytes& uploaded, const std::vector<cb::Bytes>& prune) {
  std::vector<cb::Bytes> deleted;
  // read_lender_list sorts newest first, and the count of kept ones below relies on that. If the
  // list cannot be had, nothing is deleted.
  auto listed = list_at_lender(client);
  if (!listed) return deleted;
  std::size_t kept = 0;
  for (const AtLender& item : *listed) {
    // `prune` holds the hashes this device recorded for this lender, so backups of other devices
    // under the same identity are passed over, and the new upload does not use up one of the two
    // places.
    if (item.hash == uploaded || std::find(prune.begin(), prune.end(), item.hash) == prune.end()) continue;
    // With recorded A, B and C of times 100, 200 and 300 and the new upload D, C and B are kept
    // and A is deleted, which leaves three of this device's backups there.
    if (kept < 2) {
      ++kept;
      continue;
    }
    // A failed delete is left out of the result, so its record stays and a later upload tries it
    // again.
    if (client.call("store.delete", cb::Value(cb::Array{cb::Value(item.hash)}))) deleted.push_back(item.hash);
  }
  return deleted;
}

}  // namespace

// ---- The lender's answers and stream --------------------------------------------

UploadStart read_upload_start(const cb::Value& answer) {
  UploadStart start;
  if (!answer.is_map()) return start;
  const cb::Value* exists = answer.find("exists");
  // Anything but a true boolean means the upload has to be made; a malformed answer thus goes on
  // with id 0 rather than being taken for a stored backup.
  start.exists = exists != nullptr && exists->is_bool() && exists->as_bool();
  if (const cb::Value* id = answer.find("id")) start.id = id->if_u64().value_or(0);
  return start;
}

std::expected<std::vector<AtLender>, std::string> read_lender_list(const cb::Value& answer) {
  const cb::Array* items = answer.if_array();
  if (items == nullptr) return std::unexpected(std::string("store.list: not an array"));
  std::vector<AtLender> out;
  for (const cb::Value& item : *items) {
    if (!item.is_map()) continue;
    const cb::Value* hash = item.find("hash");
    // An entry without a hash could be neither matched nor fetched, so it is skipped; a missing
    // size or time reads as 0 and does not drop the entry.
    if (hash == nullptr || !hash->is_bytes()) continue;
    const cb::Value* size = item.find("size");
    const cb::Value* time = item.find("time");
    out.push_back(AtLender{hash->as_bytes(), size ? size->if_u64().value_or(0) : 0,
                           time ? time->if_u64().value_or(0) : 0});
  }
  // Newest first, which prune_at depends on; entries of equal time keep the lender's order.
  std::stable_sort(out.begin(), out.end(), [](const AtLender& x, const AtLender& y) { return x.time > y.time; });
  return out;
}

std::expected<std::vector<AtLender>, std::string> list_at_lender(sdk::Rpc& client) {
  auto answer = client.call("store.list", cb::Value(cb::Array{}));
  if (!answer) return std::unexpected(call_error("store.list", answer.error()));
  return read_lender_list(*answer);
}

// One step of a download: true once the stream has ended, false when a frame was taken and more
// may follow, an error otherwise. The end says nothing about completeness; check() decides that.
std::expected<bool, LendError> BackupReceiver::take(const sdk::Subscription::Event& event) {
  using Kind = sdk::Subscription::Event::Kind;
  switch (event.kind) {
    case Kind::End:
      return true;
    case Kind::Failed:
      return std::unexpected(bad_gateway(
          "store.get: " + (event.error ? event.error->message() : sdk::RpcError::disconnected().message())));
    case Kind::TimedOut:
      return std::unexpected(bad_gateway("store.get: " + sdk::RpcError::timeout(kFrameWait).message()));
    case Kind::Item:
      break;
  }
  const cb::Bytes* bytes = event.data.if_bytes();
  if (bytes == nullptr) return std::unexpected(bad_gateway("store.get: unexpected frame"));
  // A lender that sends more than it listed is cut off at once.
  if (bytes->size() > expected_ - std::min(expected_, received_) || received_ > expected_) {
    return std::unexpected(bad_gateway("store.get: more bytes than the lender listed"));
  }
  // Written first, so the hash and the count cover just the bytes the sink accepted.
  if (auto failed = sink_(*bytes)) return std::unexpected(bad_gateway(std::move(*failed)));
  digest_.update(*bytes);
  received_ += bytes->size();
  return false;
}

// To be called once, after take() gave true, since it finishes the digest. A stream that stopped
// early needs no length test of its own: the shorter content fails the hash.
std::expected<void, LendError> BackupReceiver::check(std::span<const std::uint8_t> hash) {
  const auto d = digest_.finish();
  if (!std::equal(d.begin(), d.end(), hash.begin(), hash.end())) {
    return std::unexpected(bad_gateway("the downloaded backup does not match its hash"));
  }
  return {};
}

// ---- Upload and download ---------------------------------------------------------

std::expected<Uploaded, LendError> upload_backup(const transfer::TransferState& state, const fs::path& path,
                                                 std::span<const std::uint8_t> uid, std::span<const std::uint8_t> hid,
                                                 const std::vector<cb::Bytes>& prune, app_base::SignalBus& bus,
                                                 const sdk::Clock& clock) {
  // The file lives for this one attempt, whatever comes of it.
  struct Remove {
    const fs::path& path;
    ~Remove() {
      std::error_code ignored;
      fs::remove(path, ignored);
    }
  } remove{path};

  // The guard stands before the first step that can fail, so the exported file goes even when the
  // lender is no longer online.
  auto lender = find_lender(state, uid, hid);
  if (!lender) return std::unexpected(lender.error());
  std::error_code ec;
  const std::uint64_t size = fs::file_size(path, ec);
  if (ec) return std::unexpected(bad_gateway(ec.message()));
  auto hash = hash_file(path);
  if (!hash) return std::unexpected(hash.error());

  sdk::Rpc& client = *lender->client;
  auto begun = client.call("store.put.begin", cb::Value(cb::Array{cb::Value(*hash), cb::Value(size)}));
  if (!begun) return std::unexpected(bad_gateway(call_error("store.put.begin", begun.error())));
  const UploadStart start = read_upload_start(*begun);
  // A lender that already has this hash gets no pieces, and no progress is reported; pruning and
  // the record still follow as for a new upload.
  if (!start.exists) {
    const cb::Value id(start.id);
    Progress progress(bus, "upload", size, clock);
    progress.start();
    if (auto sent = send_pieces(client, path, id, progress); !sent) return std::unexpected(sent.error());
  }
  // Pruning comes last, so a failed upload leaves the older backups at the lender as they were.
  return Uploaded{*hash, size, prune_at(client, *hash, prune)};
}

std::expected<void, LendError> download_backup(const transfer::TransferState& state, const fs::path& path,
                                               std::span<const std::uint8_t> uid, std::span<const std::uint8_t> hid,
                                               std::span<const std::uint8_t> hash, app_base::SignalBus& bus,
                                               const sdk::Clock& clock) {
  auto lender = find_lender(state, uid, hid);
  if (!lender) return std::unexpected(lender.error());
  // The list gives the size that limits the stream, and tells a backup that is gone (404) from a
  // transfer that fails (502).
  auto listed = list_at_lender(*lender->client);
  if (!listed) return std::unexpected(bad_gateway(listed.error()));
  auto found = std::find_if(listed->begin(), listed->end(), [&](const AtLender& item) {
    return std::equal(item.hash.begin(), item.hash.end(), hash.begin(), hash.end());
  });
  if (found == listed->end()) return std::unexpected(LendError{404, "that backup is no longer stored there"});
  const std::uint64_t expected = found->size;

  // Subscribed before the file is opened, so a refused request neither creates nor empties it.
  auto stream = lender->client->subscribe("store.get", cb::Value(cb::Array{cb::Value::bytes(hash)}));
  if (!stream) return std::unexpected(bad_gateway(call_error("store.get", stream.error())));
  // Closed on every way out, a throw of the stream's included.
  common::UniqueFd file(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
  if (!file) return std::unexpected(bad_gateway(os_text(errno)));
  const int fd = file.get();
  BackupReceiver receiver(expected, [fd](std::span<const std::uint8_t> bytes) -> std::optional<std::string> {
    std::size_t done = 0;
    while (done < bytes.size()) {
      const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
      if (n < 0) {
        if (errno == EINTR) continue;
        return os_text(errno);
      }
      // write may take fewer bytes than offered: of 10000 with 4096 taken, the next round offers
      // 5904 from offset 4096.
      done += static_cast<std::size_t>(n);
    }
    return std::nullopt;
  });
  Progress progress(bus, "download", expected, clock);
  progress.start();
  std::expected<void, LendError> outcome;
  for (;;) {
    // The deadline is set anew for each frame, so kFrameWait bounds the silence between frames and
    // not the whole download.
    auto step = receiver.take(stream->next_until(clock, clock.now() + kFrameWait));
    if (!step) {
      outcome = std::unexpected(step.error());
      break;
    }
    if (*step) {
      outcome = receiver.check(hash);
      break;
    }
    progress.moved(receiver.received());
  }
  if (outcome) progress.finish(receiver.received());
  // A write error may show only on close, so it still turns success into failure, but does not
  // replace an earlier error. The file is left in place on failure; restore_from removes it.
  if (const int err = file.close(); err != 0 && outcome) outcome = std::unexpected(bad_gateway(os_text(err)));
  return outcome;
}

// ---- The methods -------------------------------------------------------------------

namespace {

// One running transfer per family; released from whichever thread ends it.
class Slot {
 public:
  // Test and set in one step: of two calls at once, one gets true and the other finds the slot
  // taken.
  bool take() {
    bool expected = false;
    return busy_.compare_exchange_strong(expected, true);
  }
  void release() { busy_.store(false); }

 private:
  std::atomic<bool> busy_{false};
};

struct BackupState {
  std::shared_ptr<const EndpointsConfig> config;
  std::shared_ptr<const backup::BackupFiles> files;
  std::shared_ptr<const sdk::Clock> clock;
  // Each direction writes one fixed file name under the state directory, so two transfers of a
  // kind would overwrite each other; the two slots are independent of one another.
  Slot upload;
  Slot download;
};

// Holds a slot until the last copy is gone. A restore's files phase may
// end after the methods, and the state with them, were dropped: the hold
// keeps the state alive for it.
struct SlotHold {
  // `slot` lies inside `*owner`. The destructor's body runs before the members are destroyed, so
  // the release still finds it alive.
  std::shared_ptr<BackupState> owner;
  Slot& slot;
  // Share this through a shared_ptr: copying the struct itself would release the slot at the first
  // copy's end.
  ~SlotHold() { slot.release(); }
};

const cb::Bytes* bytes_at(const cb::Array* list, std::size_t i) {
  return list != nullptr && i < list->size() ? (*list)[i].if_bytes() : nullptr;
}

// A failure here is logged and not answered, since the backup is already at the lender;
// backup_list then shows it from the lender's list, without `madeBy`.
void record_upload(const EndpointsConfig& config, std::span<const std::uint8_t> luid, std::span<const std::uint8_t> uid,
                   std::span<const std::uint8_t> hid, const Uploaded& uploaded) {
  auto state = config.lending->states().ensure(luid);
  if (!state) {
    common::logf("[lending] record backup: {}", state.error());
    return;
  }
  cb::Value entry = map_from_entries({{"lender", cb::Value::bytes(uid)},
                                      {"lenderHost", cb::Value::bytes(hid)},
                                      {"size", cb::Value(uploaded.size)},
                                      {"time", cb::Value(now_ms())}});
  if (auto written = state->set_status_entry("backups", common::hex_encode(uploaded.hash), std::move(entry));
      !written) {
    common::logf("[lending] record backup: {}", written.error().message());
  }
  // Without this, backup_list would go on showing the deleted ones as missing.
  for (const cb::Bytes& hash : uploaded.deleted) {
    (void)state->set_status_entry("backups", common::hex_encode(hash), std::nullopt);
  }
}

void export_to(const std::shared_ptr<BackupState>& shared, const cb::Value& args, sdk::Reply reply) {
  const EndpointsConfig& config = *shared->config;
  const cb::Array* list = args.if_array();
  const cb::Bytes* luid = bytes_at(list, 0);
  const cb::Bytes* uid = bytes_at(list, 1);
  const cb::Bytes* hid = bytes_at(list, 2);
  if (luid == nullptr || uid == nullptr || hid == nullptr) return reply.error_msg(400, "expected [luid, uid, hid]");
  const app_base::Services& services = *config.services;
  if (!services.secrets) return reply.error_msg(500, "app has no vault");
  if (!backup::key_status(*services.secrets).ready) {
    return reply.error_msg(409, "backups are not set up yet (backup.setup)");
  }
  if (!shared->upload.take()) return reply.error_msg(409, "a backup upload is already running");
  auto hold = std::make_shared<SlotHold>(shared, shared->upload);

  const fs::path path = services.state_dir / kOutgoingBackup;
  auto exported = app_base::backup_endpoints::export_file(services, *shared->files, kApp, config.bus, path);
  if (!exported) {
    hold.reset();  // free before the answer, so the caller may try again at once
    return reply.error_msg(exported.error().code, exported.error().message);
  }

  std::vector<cb::Bytes> prune;
  // Just the records made by this device for this very lender may be pruned. If the shared state
  // cannot be read, the list stays empty and nothing is deleted there.
  if (auto state = config.lending->states().ensure(*luid)) {
    for (const shared_state::BackupRecord& record : shared_state::backup_records(*state)) {
      if (record.hid == state->hid && record.lender == *uid && record.lender_host == *hid) {
        prune.push_back(record.hash);
      }
    }
  }
  // The task holds the slot alone, so that it is free before the answer
  // even when this function has not yet returned.
  app_base::spawn_blocking([shared, hold = std::move(hold), path, prune = std::move(prune), luid = *luid, uid = *uid,
                            hid = *hid, reply = std::move(reply)]() mutable {
    const EndpointsConfig& config = *shared->config;
    std::expected<Uploaded, LendError> uploaded = std::unexpected(LendError{});
    try {
      // The exported file is deleted before this returns or throws, so the slot is freed only
      // after the file name is free too.
      uploaded = upload_backup(*config.transfer, path, uid, hid, prune, *config.bus, *shared->clock);
    } catch (const std::exception& e) {
      hold.reset();
      return reply.error_msg(500, fmt::format("upload: {}", e.what()));
    }
    hold.reset();  // the upload is over
    if (!uploaded) return reply.error_msg(uploaded.error().code, uploaded.error().message);
    // Recorded before the answer, so a `backup.list` sent in response to it can find the entry.
    record_upload(config, luid, uid, hid, *uploaded);
    reply.send(map_from_entries({{"size", cb::Value(uploaded->size)}}));
  });
}

void backup_list(const std::shared_ptr<BackupState>& shared, const cb::Value& args, sdk::Reply reply) {
  const EndpointsConfig& config = *shared->config;
  const cb::Bytes* luid = bytes_at(args.if_array(), 0);
  if (luid == nullptr) return reply.error_msg(400, "expected [luid]");
  auto state = config.lending->states().ensure(*luid);
  if (!state) return reply.error_msg(500, state.error());
  std::map<cb::Bytes, std::string> names;
  if (auto hosts = state->load_host_states()) {
    for (const auto& [content, host] : *hosts) {
      const cb::Value* facts = content.get("facts");
      const cb::Value* name = facts != nullptr ? facts->find("name") : nullptr;
      if (name != nullptr && name->is_text()) names[host] = name->as_text();
    }
  }
  auto records = shared_state::backup_records(*state);
  app_base::spawn_blocking([shared, records = std::move(records), names = std::move(names), self = state->hid,
                            reply = std::move(reply)]() mutable {
    try {
      const EndpointsConfig& config = *shared->config;
      // Noted before the lenders are asked, to tell a peer that is online but did not answer
      // `store.info` from one that is offline.
      std::vector<std::pair<cb::Bytes, cb::Bytes>> online;
      for (const transfer::OnlinePeer& peer : config.transfer->online_peers()) {
        online.emplace_back(peer.peer.ruid, peer.peer.rhid);
      }
      struct Listed {
        Lender lender;
        std::vector<AtLender> backups;
      };
      std::vector<Listed> lenders;
      for (Lender& lender : online_lenders(*config.transfer)) {
        // A lender that refuses `store.list` stays in the list with no backups, so its records
        // come out as `missing`.
        auto backups = list_at_lender(*lender.client);
        lenders.push_back(Listed{std::move(lender), backups ? std::move(*backups) : std::vector<AtLender>{}});
      }
      struct Item {
        cb::Bytes hash, uid, hid;
        std::uint64_t size, time;
        std::string state;
        std::optional<cb::Value> made_by;
      };
      std::vector<Item> items;
      for (const shared_state::BackupRecord& record : records) {
        std::string at;
        auto lender = std::find_if(lenders.begin(), lenders.end(), [&](const Listed& l) {
          return l.lender.uid == record.lender && l.lender.hid == record.lender_host;
        });
        if (lender != lenders.end()) {
          const bool held = std::any_of(lender->backups.begin(), lender->backups.end(),
                                        [&](const AtLender& b) { return b.hash == record.hash; });
          at = held ? "available" : "missing";
        } else {
          const bool is_online = std::find(online.begin(), online.end(), std::pair(record.lender, record.lender_host)) !=
                                 online.end();
          at = is_online ? "notLending" : "offline";
        }
        std::vector<std::pair<std::string_view, cb::Value>> made{{"self", cb::Value(record.hid == self)}};
        if (auto name = names.find(record.hid); name != names.end()) made.emplace_back("name", cb::Value(name->second));
        made.emplace_back("hid", cb::Value(record.hid));
        items.push_back(Item{record.hash, record.lender, record.lender_host, record.size, record.time, std::move(at),
                             map_from_entries(std::move(made))});
      }
      for (const Listed& l : lenders) {
        for (const AtLender& b : l.backups) {
          // Hash and lender are compared together, so one backup kept at two lenders gives two
          // rows. What only the lender knows of gets no `madeBy`, as its maker is not recorded
          // here.
          const bool known = std::any_of(items.begin(), items.end(), [&](const Item& i) {
            return i.hash == b.hash && i.uid == l.lender.uid && i.hid == l.lender.hid;
          });
          if (!known) items.push_back(Item{b.hash, l.lender.uid, l.lender.hid, b.size, b.time, "available", {}});
        }
      }
      // Recorded and merely listed backups are merged by time, newest first; on equal times the
      // recorded one stays ahead.
      std::stable_sort(items.begin(), items.end(), [](const Item& x, const Item& y) { return x.time > y.time; });
      cb::Array out;
      for (Item& i : items) {
        std::vector<std::pair<std::string_view, cb::Value>> entries{
            {"hash", cb::Value(std::move(i.hash))}, {"uid", cb::Value(std::move(i.uid))},
            {"hid", cb::Value(std::move(i.hid))},   {"size", cb::Value(i.size)},
            {"time", cb::Value(i.time)},            {"state", cb::Value(std::move(i.state))}};
        if (i.made_by) entries.emplace_back("madeBy", std::move(*i.made_by));
        out.push_back(map_from_entries(std::move(entries)));
      }
      reply.send(cb::Value(std::move(out)));
    } catch (const std::exception& e) {
      reply.error_msg(500, fmt::format("backup.list: {}", e.what()));
    }
  });
}

void restore_from(const std::shared_ptr<BackupState>& shared, cb::Value args, sdk::Reply reply) {
  const cb::Array* list = args.if_array();
  const cb::Bytes* uid = bytes_at(list, 0);
  const cb::Bytes* hid = bytes_at(list, 1);
  const cb::Bytes* hash = bytes_at(list, 2);
  const std::string* phrase = list != nullptr && list->size() > 3 ? (*list)[3].if_text() : nullptr;
  std::optional<keyslots::kek::RecoveryKey> words;
  // Parsed before the wipe, which overwrites the text `phrase` points to; after it, `phrase`
  // serves just for the null test.
  if (phrase != nullptr) words = keyslots::kek::RecoveryKey::parse(*phrase);
  // The words leave no copy in the arguments, whatever comes next.
  if (args.is_array()) {
    // All text arguments are wiped, not just the fourth, so a phrase sent in the wrong place is
    // cleared too.
    for (cb::Value& v : args.as_array()) {
      if (v.is_text()) common::crypto::wipe(v.as_text().data(), v.as_text().size());
    }
  }
  if (uid == nullptr || hid == nullptr || hash == nullptr || hash->size() != 32 || phrase == nullptr) {
    return reply.error_msg(400, "expected [uid, hid, hash, phrase]");
  }
  if (!words) return reply.error_msg(400, "not a valid 12-word phrase");
  if (!shared->download.take()) return reply.error_msg(409, "a backup download is already running");
  auto hold = std::make_shared<SlotHold>(shared, shared->download);
  auto key = std::make_shared<keyslots::kek::RecoveryKey>(std::move(*words));
  words.reset();
  app_base::spawn_blocking([shared, hold = std::move(hold), key, uid = *uid, hid = *hid, hash = *hash,
                            reply = std::move(reply)]() mutable {
    const EndpointsConfig& config = *shared->config;
    const fs::path path = config.services->state_dir / kIncomingBackup;
    // Captures the path by value, because the restore may call this after the task has ended.
    auto remove = [path] {
      std::error_code ignored;
      fs::remove(path, ignored);
    };
    std::expected<void, LendError> downloaded;
    try {
      downloaded = download_backup(*config.transfer, path, uid, hid, hash, *config.bus, *shared->clock);
    } catch (const std::exception& e) {
      // The file goes before the slot: were it the other way round, a new download could start on
      // the same name and lose its file to this remove.
      remove();
      hold.reset();  // free before the answer, so the caller may try again at once
      return reply.error_msg(500, fmt::format("download: {}", e.what()));
    }
    // Past this test the file matched the requested hash, so restore_file gets no partial
    // download.
    if (!downloaded) {
      remove();
      hold.reset();
      return reply.error_msg(downloaded.error().code, downloaded.error().message);
    }
    // The slot stays taken until the restore's files phase is over and
    // the file deleted.
    auto restored = app_base::backup_endpoints::restore_file(config.services, config.bus, shared->files, kApp,
                                                             path.string(), *key, [remove, hold] { remove(); });
    key.reset();
    if (!restored) {
      remove();
      hold.reset();  // the files phase never started, so no other copy is left
      return reply.error_msg(restored.error().code, restored.error().message);
    }
    hold.reset();  // the files phase keeps its own copy until it ends
    // The files phase may still be running when this is sent, so a further restore can meet the
    // 409 until it ends.
    reply.send(std::move(*restored));
  });
}

}  // namespace

void register_backup_endpoints(sdk::Server& server, std::shared_ptr<const EndpointsConfig> config) {
  auto shared = std::make_shared<BackupState>();
  shared->files = std::make_shared<backend::files::BlobBackupFiles>(config->files);
  shared->clock = config->clock ? config->clock : sdk::system_clock();
  shared->config = std::move(config);
  server.register_method("backup.exportTo", [shared](cb::Value args, sdk::Reply reply) {
    app_base::spawn_task([shared, args = std::move(args), reply = std::move(reply)]() mutable {
      export_to(shared, args, std::move(reply));
    });
  });
  server.register_method("backup.list", [shared](cb::Value args, sdk::Reply reply) {
    app_base::spawn_task([shared, args = std::move(args), reply = std::move(reply)]() mutable {
      backup_list(shared, args, std::move(reply));
    });
  });
  server.register_method("backup.restoreFrom", [shared](cb::Value args, sdk::Reply reply) {
    app_base::spawn_task([shared, args = std::move(args), reply = std::move(reply)]() mutable {
      restore_from(shared, std::move(args), std::move(reply));
    });
  });
  // Its arguments carry the recovery phrase; those the other two methods expect are identities and
  // hosts.
  server.mark_secret("backup.restoreFrom");
}

}  // namespace ostrel_backend::lending

/*
 * Feeds the document changes of a backup into a store and reports what became of each. The
 * page-based restore does the work: it reads and decodes records up to the first File or End, then
 * offers the changes page by page and repeats with the refused ones as long as a round gets any
 * in. The other two overloads only adapt a single-item function or a DocumentStore to its page
 * callback. A read or decode fault fails the whole restore before anything is injected, while
 * refusals from the store only end up in the stats.
 */
#include "backup/restore.h"

#include <fmt/format.h>

#include <utility>

#include "backup/internal/body.h"
#include "backup/key.h"
#include "backup/text.h"
#include "common/log.h"

namespace backup {

namespace ds = document_store;
namespace cbor = common::cbor;
using body::Fields;
using body::Read;

namespace {

// null and undefined stand for an absent optional value.
bool absent(const cbor::Value* v) {
  // The null pointer is tested first, as the calls after it need a value.
  if (v == nullptr || v->is_null()) return true;
  // Simple value 23 is undefined in CBOR.
  return v->is_simple() && v->as_simple().value == 23;
}

// uid, sign and algo must be there; signerId and claim may be missing.
Read<ds::Signature> decode_signature(const cbor::Value& v) {
  auto f = Fields::of(v, "struct Signature", {"uid", "signerId", "algo", "sign", "claim"});
  if (!f) return std::unexpected(f.error());
  ds::Signature sig;
  // Pairs each key with the member it fills, so both byte fields share one reading path.
  for (auto [name, out] : {std::pair{"uid", &sig.uid}, std::pair{"sign", &sig.sign}}) {
    auto raw = f->need(name);
    if (!raw) return std::unexpected(raw.error());
    auto bytes = body::read_bytes(**raw);
    if (!bytes) return std::unexpected(bytes.error());
    *out = std::move(*bytes);
  }
  auto algo = f->need("algo");
  if (!algo) return std::unexpected(algo.error());
  auto algo_text = body::read_text(**algo);
  if (!algo_text) return std::unexpected(algo_text.error());
  sig.algo = std::move(*algo_text);
  for (auto [name, out] : {std::pair{"signerId", &sig.signer_id}, std::pair{"claim", &sig.claim}}) {
    auto raw = f->need(name);
    // A failed lookup is skipped instead of returned, which is what makes these two keys optional.
    // A value that is there but of the wrong type still fails.
    if (!raw || absent(*raw)) continue;
    auto bytes = body::read_bytes(**raw);
    if (!bytes) return std::unexpected(bytes.error());
    *out = std::move(*bytes);
  }
  return sig;
}

Read<ds::SyncItem> decode_fields(const cbor::Value& v) {
  auto f = Fields::of(v, "map", {"hash", "data", "time", "receivedAt", "signed"});
  if (!f) return std::unexpected(f.error());
  ds::SyncItem item;
  auto hash = f->need("hash");
  if (!hash) return std::unexpected(hash.error());
  auto hash_bytes = body::read_bytes(**hash);
  if (!hash_bytes) return std::unexpected(hash_bytes.error());
  // The byte reader takes any length, so the size of the hash is enforced here.
  auto parsed = ds::Hash::from_bytes(*hash_bytes);
  if (!parsed) return std::unexpected(fmt::format("Hash must be 32 bytes, got {}", hash_bytes->size()));
  item.hash = *parsed;
  auto data = f->need("data");
  if (!data) return std::unexpected(data.error());
  auto data_bytes = body::read_bytes(**data);
  if (!data_bytes) return std::unexpected(data_bytes.error());
  item.data = std::move(*data_bytes);
  auto time = f->need("time");
  if (!time) return std::unexpected(time.error());
  auto time_value = body::read_u64(**time);
  if (!time_value) return std::unexpected(time_value.error());
  item.time = *time_value;
  // The lookup error is dropped on purpose: without the key, received_at keeps its default.
  if (auto received = f->need("receivedAt"); received && !absent(*received)) {
    auto at = body::read_u64(**received);
    if (!at) return std::unexpected(at.error());
    item.received_at = *at;
  }
  if (auto sigs = f->need("signed"); sigs && !absent(*sigs)) {
    const cbor::Value* list = *sigs;
    while (list->is_tag()) list = &list->as_tag().inner();
    if (!list->is_array()) {
      return std::unexpected(fmt::format("invalid type: {}, expected a sequence", body::describe(*list)));
    }
    std::vector<ds::Signature> out;
    for (const cbor::Value& s : list->as_array()) {
      auto sig = decode_signature(s);
      if (!sig) return std::unexpected(sig.error());
      out.push_back(std::move(*sig));
    }
    item.signed_ = std::move(out);
  }
  return item;
}

// A page of the store's intake, taken in with one commit. A commit writes
// every index page its changes touched, and changes of many trees touch
// most pages of the indexes keyed by hash: four times a sync page's count
// and byte budget takes a restore in with a quarter of those writes. Other
// writes wait for a page's commit (about 50 ms for a thousand small notes).
constexpr std::size_t kPageItems = 1024;
// Compared with the encoded size of the items, not with the memory they take once decoded.
constexpr std::uint64_t kPageBytes = 4 * 1024 * 1024;

// A decoded change waiting for the store. `length` is the size of its encoded form, kept because
// both the page budget and the progress bytes count in it and the encoded bytes are gone by then.
struct Pending {
  ds::SyncItem item;
  Bytes luid;
  std::uint64_t length = 0;
};

}  // namespace

std::expected<ds::SyncItem, std::string> decode_ds_item(std::span<const std::uint8_t> item) {
  auto v = cbor::decode(item);
  if (!v) return std::unexpected(v.error().message);
  return decode_fields(*v);
}

// Shows at most the first three, so a log line stays short however many were refused; an empty
// list gives "[]".
std::string refusal_examples(const std::vector<Refusal>& refused) {
  std::string out = "[";
  for (std::size_t i = 0; i < refused.size() && i < 3; ++i) {
    if (i > 0) out += ", ";
    out += "(" + text::quoted(refused[i].label) + ", " + text::quoted(refused[i].cause) + ")";
  }
  return out + "]";
}

// The callback must return outcomes in the order of the items it was given, since they are matched
// by index.
std::expected<RestoreResult, std::string> restore(const InjectPageFn& inject_page, BackupReader& reader,
                                                  ProgressFn progress, MonotonicClock clock) {
  const Meta& meta = reader.meta();
  RestoreResult result;
  RestoreStats& stats = result.stats;
  // These figures are the ones announced in Meta, not counted from the records; accepted,
  // duplicate and refused are what is counted.
  stats.as_of = meta.cursor;
  stats.documents = meta.totals.ds;
  stats.document_bytes = meta.totals.ds_bytes;
  stats.files = meta.totals.files;
  stats.file_bytes = meta.totals.file_bytes;

  ProgressState state(std::move(progress), std::move(clock));
  state.open_phase({0, meta.totals.ds, 0, meta.totals.ds_bytes, false});

  // Everything is read and decoded before the first inject, so a damaged
  // backup leaves the store as it was.
  std::vector<Pending> pending;
  for (bool reading = true; reading;) {
    auto rec = reader.next_record();
    if (!rec) return std::unexpected(rec.error().message());
    switch (rec->kind) {
      // Identity records are passed over: they are neither injected nor counted.
      case BackupRecord::Kind::Identity:
        break;
      case BackupRecord::Kind::Ds: {
        auto item = decode_ds_item(rec->entry.item);
        if (!item) {
          return std::unexpected("change record: " + Error::malformed("decode: " + item.error()).message());
        }
        const std::uint64_t length = rec->entry.item.size();
        pending.push_back(Pending{std::move(*item), std::move(rec->entry.luid), length});
        break;
      }
      case BackupRecord::Kind::File:
        // Reading stops at the first File record, which goes back to the caller in the result; the
        // reader is not advanced any further here.
        result.file = std::move(rec->file);
        reading = false;
        break;
      case BackupRecord::Kind::End:
      case BackupRecord::Kind::None:
        reading = false;
        break;
    }
  }

  // A change can be refused for lack of another that comes later in the backup, so refused ones
  // are offered again. With 10 offered and 4 refused, the next round offers those 4; if all 4 are
  // refused again, the loop ends. Every further round is smaller than the last, so it always
  // finishes.
  for (;;) {
    const std::size_t offered = pending.size();
    // Refusals and failures describe the latest round only, as an earlier refusal may since have
    // been taken in. accepted and duplicate keep adding up, because a change that got in is not
    // offered again.
    stats.refused.clear();
    stats.unknown_signers.clear();
    stats.failed = 0;
    stats.failure.reset();
    std::vector<Pending> retry;
    for (std::size_t first = 0; first < pending.size();) {
      // A page: changes of one receiving identity, up to the byte budget
      // (at least one), taken in with one commit as a sync page is.
      std::size_t end = first;
      std::uint64_t bytes = 0;
      // With a 4 MiB budget, changes of 3 and 2 MiB go into two pages, and one of 6 MiB gets a
      // page of its own through the end == first test. Without that test it would never fit and
      // the outer loop would not advance.
      while (end < pending.size() && end - first < kPageItems && pending[end].luid == pending[first].luid &&
             (end == first || bytes + pending[end].length <= kPageBytes)) {
        bytes += pending[end].length;
        ++end;
      }
      std::vector<ds::SyncItem> items;
      items.reserve(end - first);
      // Copied, not moved: a refused change is needed again for the next round, and its hash for
      // the label.
      for (std::size_t i = first; i < end; ++i) items.push_back(pending[i].item);
      std::vector<ds::InjectOutcome> outcomes = inject_page(std::move(items), pending[first].luid);
      for (std::size_t i = first; i < end; ++i) {
        Pending& change = pending[i];
        // Written out only for a refusal, which most changes are not.
        auto label = [&change] { return change.item.hash.to_hex(); };
        const std::size_t at = i - first;
        // If a page of 10 comes back with 7 outcomes, the changes at 7, 8 and 9 land here.
        if (at >= outcomes.size()) {  // the intake stopped short: offered again
          stats.refused.push_back({label(), "not taken in"});
          // Comes after label(), which still reads the change.
          retry.push_back(std::move(change));
          continue;
        }
        const ds::InjectOutcome& outcome = outcomes[at];
        switch (outcome.kind()) {
          case ds::InjectOutcome::Kind::Accepted:
          case ds::InjectOutcome::Kind::AlreadyPresent:
            ++(outcome.kind() == ds::InjectOutcome::Kind::Accepted ? stats.accepted : stats.duplicate);
            ++state.current().done;
            state.current().bytes += change.length;
            state.report_if_due();
            // Continues the for loop and so skips the retry below the switch; the cases that break
            // out of the switch reach it.
            continue;
          case ds::InjectOutcome::Kind::Rejected:
            stats.refused.push_back({label(), *outcome.reason()});
            break;
          case ds::InjectOutcome::Kind::UnknownSigner:
            stats.unknown_signers.insert(hex(*outcome.signer_uid()));
            stats.refused.push_back({label(), "unknown signer"});
            break;
          case ds::InjectOutcome::Kind::Failed: {
            const ds::StoreError& error = *outcome.error();
            stats.refused.push_back({label(), error.message()});
            // Only these two kinds count as failed to store. Such a change is in refused as well,
            // so failed is a subset of it, and the first message of the round is kept as the
            // failure.
            if (error.kind() == ds::StoreError::Kind::Persistence || error.kind() == ds::StoreError::Kind::RenderHandler) {
              ++stats.failed;
              if (!stats.failure) stats.failure = error.message();
            }
            break;
          }
        }
        retry.push_back(std::move(change));
      }
      first = end;
    }
    // Nothing left, or a round without any progress.
    if (retry.empty() || retry.size() == offered) break;
    pending = std::move(retry);
  }

  // Sends the final counts even if the last report was less than an interval ago.
  state.report_now();
  if (!stats.refused.empty()) {
    common::logf("[backup] restore: {} records refused, e.g. {}", stats.refused.size(),
                 refusal_examples(stats.refused));
  }
  if (stats.failure) {
    common::logf("[backup] restore: {} records could not be stored: {}", stats.failed, *stats.failure);
  }
  return result;
}

std::expected<RestoreResult, std::string> restore(const InjectFn& inject, BackupReader& reader, ProgressFn progress,
                                                  MonotonicClock clock) {
  // Capturing by reference works because the callback is used only during the call below. The luid
  // is passed on without a move, since every item of the page needs it.
  InjectPageFn one_by_one = [&inject](std::vector<ds::SyncItem> items, Bytes luid) {
    std::vector<ds::InjectOutcome> outcomes;
    outcomes.reserve(items.size());
    for (ds::SyncItem& item : items) outcomes.push_back(inject(std::move(item), luid));
    return outcomes;
  };
  return restore(one_by_one, reader, std::move(progress), std::move(clock));
}

std::expected<RestoreResult, std::string> restore(ds::DocumentStore& store, BackupReader& reader, ProgressFn progress,
                                                  MonotonicClock clock) {
  // Both arguments are the callback's own, so they can be moved into the store.
  InjectPageFn inject_page = [&store](std::vector<ds::SyncItem> items, Bytes luid) {
    return store.inject_page(std::move(items), std::move(luid));
  };
  return restore(inject_page, reader, std::move(progress), std::move(clock));
}

}  // namespace backup

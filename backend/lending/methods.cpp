/*
 * Answers the app's calls about lent storage, for both sides of the loan. The handlers share one
 * const config and hand each call's work to a task, or to a blocking task where other devices are
 * asked over the network. On the lender's side a call checks its arguments, reads or writes the
 * grants in the shared state, and then looks at or deletes the borrower's directory. On the
 * borrower's side a peer counts as a lender when it answers `store.info`, and the same search
 * finds the lender for a backup transfer.
 */
#include "backend/lending/methods.h"

#include <set>
#include <string>
#include <system_error>
#include <utility>

#include "app-base/tasks.h"
#include "backend/core_bridge.h"
#include "backend/lending/remote_backup.h"
#include "common/hex.h"
#include "common/log.h"

namespace ostrel_backend::lending {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kNotLending = "that contact is not online, or does not lend storage to you";

const cb::Bytes* bytes_at(const cb::Array& list, std::size_t i) {
  return i < list.size() ? list[i].if_bytes() : nullptr;
}

// The identities of this device that hold their private key: the ones that
// can have granted storage here.
std::expected<std::vector<cb::Bytes>, std::string> local_identities(const app_base::Services& services) {
  auto listed = call_quon(services, "identity.list", cb::Value(cb::Array{}));
  if (!listed) return std::unexpected(std::move(listed.error()));
  const cb::Array* items = listed->if_array();
  if (items == nullptr) return std::unexpected(std::string("identity.list: not an array"));
  std::vector<cb::Bytes> out;
  for (const cb::Value& item : *items) {
    const cb::Value* uid = item.find("uid");
    const cb::Value* privkey = item.find("privkey");
    if (uid == nullptr || !uid->is_bytes()) continue;
    // Only an explicit `privkey` of false drops an identity; one without the field, or with
    // another type in it, is kept, which for still_granted errs towards keeping files.
    if (privkey != nullptr && privkey->is_bool() && !privkey->as_bool()) continue;
    out.push_back(uid->as_bytes());
  }
  return out;
}

// Whether another identity of this device still grants `borrower` storage;
// when that cannot be read, the answer is yes: nothing is deleted on a guess.
bool still_granted(const EndpointsConfig& config, std::span<const std::uint8_t> luid,
                   std::span<const std::uint8_t> borrower) {
  // Without services the identities cannot be listed, so this counts as a grant that cannot be
  // read.
  if (!config.services) return true;
  auto identities = local_identities(*config.services);
  if (!identities) {
    common::logf("[lending] keeping the files of {}: {}", common::hex_encode(borrower), identities.error());
    return true;
  }
  const std::string key = common::hex_encode(borrower);
  for (const cb::Bytes& identity : *identities) {
    // The grant of `luid` itself is passed over: lending_remove has just withdrawn it, and the
    // question is about the others.
    if (std::equal(identity.begin(), identity.end(), luid.begin(), luid.end())) continue;
    auto grants = read_grants(config.lending->states(), identity);
    if (!grants) {
      common::logf("[lending] keeping the files of {}: {}", key, grants.error());
      return true;
    }
    if (grants->contains(key)) return true;
  }
  return false;
}

void lending_list(const EndpointsConfig& config, const cb::Value& args, sdk::Reply& reply) {
  const cb::Array* list = args.if_array();
  const cb::Bytes* luid = list ? bytes_at(*list, 0) : nullptr;
  if (luid == nullptr) return reply.error_msg(400, "expected [luid]");
  Lending& lending = *config.lending;
  auto grants = read_grants(lending.states(), *luid);
  if (!grants) return reply.error_msg(500, grants.error());
  cb::Array rows = grant_rows(*grants, lending);
  std::set<cb::Bytes> listed;
  for (const cb::Value& row : rows) listed.insert(row.find("uid")->as_bytes());
  // Borrowers whose grant is gone but whose files are still kept.
  std::error_code ec;
  // An error ends the walk without failing the call: if `lent` does not exist yet, the rows of the
  // grants are the whole answer.
  for (fs::directory_iterator it(lending.root(), ec), end; !ec && it != end; it.increment(ec)) {
    auto uid = common::hex_decode(it->path().filename().native());
    if (!uid || listed.contains(*uid)) continue;
    const std::uint64_t used = lending.used(*uid);
    if (used == 0) continue;
    // Copied into the set before the next statement moves the bytes out; it also keeps two
    // directory names that decode to the same uid from giving two rows.
    listed.insert(*uid);
    rows.push_back(map_from_entries({{"uid", cb::Value(std::move(*uid))}, {"quota", cb::Value(0)},
                                     {"used", cb::Value(used)}}));
  }
  reply.send(cb::Value(std::move(rows)));
}

void lending_set(const EndpointsConfig& config, const cb::Value& args, sdk::Reply& reply) {
  const cb::Array* list = args.if_array();
  const cb::Bytes* luid = list ? bytes_at(*list, 0) : nullptr;
  const cb::Bytes* uid = list ? bytes_at(*list, 1) : nullptr;
  std::optional<std::uint64_t> quota = list && list->size() > 2 ? (*list)[2].if_u64() : std::nullopt;
  // An empty uid would name the whole lent directory.
  if (luid == nullptr || uid == nullptr || uid->empty() || !quota) {
    return reply.error_msg(400, "expected [luid, uid, quotaBytes]");
  }
  // A quota of 0 is accepted and removes the grant, but unlike `lending.remove` it leaves the
  // files; lending_list then shows them with quota 0.
  if (auto written = write_grant(config.lending->states(), *luid, *uid, *quota); !written) {
    return reply.error_msg(500, written.error());
  }
  reply.send(cb::Value(true));
}

void lending_remove(const EndpointsConfig& config, const cb::Value& args, sdk::Reply& reply) {
  const cb::Array* list = args.if_array();
  const cb::Bytes* luid = list ? bytes_at(*list, 0) : nullptr;
  const cb::Bytes* uid = list ? bytes_at(*list, 1) : nullptr;
  if (luid == nullptr || uid == nullptr || uid->empty()) return reply.error_msg(400, "expected [luid, uid]");
  Lending& lending = *config.lending;
  // The grant goes before the files: if this write fails, the call ends with nothing deleted.
  if (auto written = write_grant(lending.states(), *luid, *uid, 0); !written) {
    return reply.error_msg(500, written.error());
  }
  // The directory is the borrower's, whichever identity granted it: while
  // another identity here still lends to it, its files stay.
  if (still_granted(config, *luid, *uid)) return reply.send(cb::Value(true));
  const fs::path dir = lending.dir(*uid);
  // A last guard before the recursive delete: `dir` must be a direct child of `lent` with a real
  // name. `lent`/ab passes; `lent`/ has an empty filename and `lent`/.. would reach the state
  // directory, so both are refused.
  if (dir.parent_path() != lending.root() || dir.filename().empty() || dir.filename() == "." ||
      dir.filename() == "..") {
    return reply.error_msg(400, "expected [luid, uid]");
  }
  std::error_code ec;
  // symlink_status looks at the entry itself, so a link counts as present and remove_all deletes
  // the link, not what it points to. No entry at all is a success, which makes the call
  // repeatable.
  if (!fs::exists(fs::symlink_status(dir, ec))) return reply.send(cb::Value(true));
  if (fs::remove_all(dir, ec); ec) return reply.error_msg(500, ec.message());
  reply.send(cb::Value(true));
}

}  // namespace

LenderUsage read_lender_usage(const cb::Value& answer) {
  LenderUsage usage;
  if (!answer.is_map()) return usage;
  if (const cb::Value* q = answer.find("quota")) usage.quota = q->if_u64().value_or(0);
  if (const cb::Value* u = answer.find("used")) usage.used = u->if_u64().value_or(0);
  return usage;
}

std::vector<Lender> online_lenders(const transfer::TransferState& state) {
  std::vector<Lender> lenders;
  for (const transfer::OnlinePeer& online : state.online_peers()) {
    const sdk::Peer& peer = online.peer;
    bool asked = false;
    // Compares with the lenders that have answered so far. A device met twice is listed once, with
    // the first client that worked; one whose first call failed is tried again if it comes up a
    // second time.
    for (const Lender& lender : lenders) asked = asked || (lender.uid == peer.ruid && lender.hid == peer.rhid);
    if (asked || !online.client) continue;
    // Any answer without an error makes the peer a lender, even one that read_lender_usage can
    // make nothing of, which counts as quota 0 and used 0.
    auto info = online.client->call("store.info", cb::Value(cb::Array{}));
    if (!info) continue;
    const LenderUsage usage = read_lender_usage(*info);
    lenders.push_back(Lender{peer.ruid, peer.rhid, online.client, usage.quota, usage.used});
  }
  return lenders;
}

std::expected<Lender, LendError> find_lender(const transfer::TransferState& state, std::span<const std::uint8_t> uid,
                                             std::span<const std::uint8_t> hid) {
  // The whole round of online devices is asked before the first comparison, so a search costs one
  // `store.info` wait per device, not just the wanted one's.
  for (Lender& lender : online_lenders(state)) {
    if (std::equal(lender.uid.begin(), lender.uid.end(), uid.begin(), uid.end()) &&
        std::equal(lender.hid.begin(), lender.hid.end(), hid.begin(), hid.end())) {
      return std::move(lender);
    }
  }
  return std::unexpected(LendError{404, std::string(kNotLending)});
}

// Handlers dereference `config.lending` unchecked, so it must be set. A null `transfer` gives an
// empty `storage.lenders`, but the backup methods need `transfer`, `services` and `bus`.
void register_endpoints(sdk::Server& server, EndpointsConfig config) {
  auto shared = std::make_shared<const EndpointsConfig>(std::move(config));
  using Body = void (*)(const EndpointsConfig&, const cb::Value&, sdk::Reply&);
  for (auto [name, body] : {std::pair<const char*, Body>{"lending.list", lending_list},
                            std::pair<const char*, Body>{"lending.set", lending_set},
                            std::pair<const char*, Body>{"lending.remove", lending_remove}}) {
    server.register_method(name, [shared, body](cb::Value args, sdk::Reply reply) {
      app_base::spawn_task([shared, body, args = std::move(args), reply = std::move(reply)]() mutable {
        body(*shared, args, reply);
      });
    });
  }
  server.register_method("storage.lenders", [shared](cb::Value, sdk::Reply reply) {
    // Blocking, unlike the three above, because the online devices are waited for over the network
    // one after another.
    app_base::spawn_blocking([shared, reply = std::move(reply)]() mutable {
      cb::Array rows;
      if (shared->transfer) {
        for (const Lender& lender : online_lenders(*shared->transfer)) {
          rows.push_back(map_from_entries({{"uid", cb::Value(lender.uid)}, {"hid", cb::Value(lender.hid)},
                                           {"quota", cb::Value(lender.quota)}, {"used", cb::Value(lender.used)}}));
        }
      }
      reply.send(cb::Value(std::move(rows)));
    });
  });
  register_backup_endpoints(server, shared);
}

}  // namespace ostrel_backend::lending

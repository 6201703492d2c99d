// invite.list, and the inviter's sweep that runs after each pull that
// brought documents: accepted invites become memberships, every member's
// profile becomes a pull root of the identity the document belongs to, and
// missing attachments are queued once the transfer service runs.
#pragma once

#include <functional>
#include <memory>
#include <string_view>
#include <vector>

#include "app-base/signal_bus.h"
#include "app-base/start.h"
#include "common/cbor.h"
#include "sdk/rpc_server.h"

namespace ostrel_backend::shared_state {
class AppStates;
}
namespace ostrel_backend::transfer {
class TransferCell;
}

namespace ostrel_backend::invites {

namespace cb = common::cbor;

// Registers invite.list: every rendered invite, newest first.
void register_invite_list(sdk::Server& server, std::shared_ptr<app_base::RenderedDb> rendered);

// One member's profile: the local identity whose row named it, and the hash.
struct MemberProfile {
  cb::Bytes luid;
  cb::Bytes profile;
  bool operator==(const MemberProfile&) const = default;
};

// Appends the profile hash of each member of one row's JSON content, with
// `luid`; content that does not parse (trailing characters included), or is
// not an object with a members array, adds nothing, as do members without a
// profileHash {"__buf": hex} of valid hex.
void add_member_profiles(std::string_view content, const cb::Bytes& luid, std::vector<MemberProfile>& out);

// The member-bearing tables in scan order.
const std::vector<std::string_view>& member_tables();

// Reads the member-bearing tables under one hold of the connection's lock;
// a table that fails adds nothing.
std::vector<MemberProfile> collect_member_profiles(app_base::RenderedDb& rendered);

// What a sweep works with.
struct SweepHandles {
  std::shared_ptr<app_base::Services> services;
  std::shared_ptr<app_base::RenderedDb> rendered;
  std::shared_ptr<shared_state::AppStates> states;
  std::shared_ptr<app_base::SignalBus> bus;
  std::weak_ptr<transfer::TransferCell> transfer;  // empty until the transfer service runs
  // Adds one pull root, true when it was added now (not there before);
  // unset, add_pull_root on `states` (tests watch here).
  std::function<bool(const cb::Bytes& luid, const cb::Bytes& root)> add_root;
};

// One sweep on the calling thread: admissions (a claimed profile not held
// yet becomes a pull root of the inviter first), member pull roots, then
// the attachment scan when the transfer handle is in its cell.
void run_sweep(const SweepHandles& handles);

// The trigger the after-pull notification calls: a true flag starts one
// sweep task, a false one nothing.
std::function<void(bool)> sweep_trigger(SweepHandles handles);

}  // namespace ostrel_backend::invites

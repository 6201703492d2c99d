// Invitations into a shared context (a workspace, discussion, channel,
// album, playlist or presentation), from both ends: `invite.accept`, with
// which the invitee accepts a pending invite (pulls the context, records the
// acceptance in the invite as its own signed edit), and `admit_accepted`,
// the sweep on the inviter's devices that adds each invitee whose acceptance
// has come back to the context's members in the invite creator's name.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "app-base/signal_bus.h"
#include "app-base/start.h"
#include "common/cbor.h"
#include "document-store/hash.h"
#include "document-store/persistence.h"
#include "sdk/rpc_server.h"

namespace ostrel_backend::shared_state {
class AppStates;
}

namespace ostrel_backend::invites {

namespace cb = common::cbor;

// A byte-string field of a document's JSON form ({"__buf": hex}, either
// case) as bytes; none when the key is absent, its value is not an object,
// "__buf" is missing or not a string, or the hex is invalid.
std::optional<cb::Bytes> json_buf(const nlohmann::json& object, std::string_view key);

// The fields of a stored invite both ends read; absent when missing or of
// another kind.
struct InviteFields {
  std::optional<cb::Bytes> uid;  // the inviter
  std::optional<cb::Bytes> invitee;
  std::optional<cb::Bytes> context;
  std::optional<std::string> context_type;
  std::optional<std::string> status;
  std::optional<cb::Bytes> profile_hash;
};

// The fields of parsed invite content; content that is not an object gives
// none of them.
InviteFields invite_fields(const nlohmann::json& content);

// The table of a context type: one of the six names exactly, else none.
// Only these constants are ever put into SQL text.
std::optional<std::string_view> context_table(std::string_view context_type);

// One acceptance edit of an invite.
struct Acceptance {
  std::uint64_t time = 0;
  document_store::Hash version;
  std::optional<cb::Bytes> profile_hash;
  bool operator==(const Acceptance&) const = default;
};

// The acceptance that `version` records, when it is an edit whose update
// sets `status` to "accepted" and which `invitee` signed; an acceptance
// signed by anyone else (the inviter, say) is none, so no one admits the
// invitee without the invitee's word.
std::optional<Acceptance> acceptance_of(const document_store::LogEntry& version,
                                        std::span<const std::uint8_t> invitee);

// The earlier of two acceptances: by time, then by the smaller version hash.
bool earlier(const Acceptance& a, const Acceptance& b);

// invite.accept [uid, inviteHash] on the calling thread (it blocks on the
// rendered database, the core and the store: run it as a task).
void accept(app_base::Services& services, app_base::RenderedDb& rendered, app_base::SignalBus& bus,
            shared_state::AppStates& states, const cb::Value& args, sdk::Reply reply);

// Registers invite.accept (replacing an earlier handler); each call runs as
// a task of its own with the four handles.
void register_endpoints(sdk::Server& server, std::shared_ptr<app_base::Services> services,
                        std::shared_ptr<app_base::RenderedDb> rendered, std::shared_ptr<app_base::SignalBus> bus,
                        std::shared_ptr<shared_state::AppStates> states);

// Asks for a profile that an acceptance names and this device does not
// hold: adds it as a pull root of `uid` (the invite's creator). True when
// the root was added now, so that a pull for it is on its way.
using PullProfile = std::function<bool(const cb::Bytes& uid, const cb::Bytes& profile)>;

// One sweep over every accepted invite this device holds: each invitee that
// is not yet a member of the invite's context is added with the role
// "member" by the invite's creator, at the time of its earliest acceptance.
// The member keeps the acceptance's profile hash only when that profile,
// held here, is the invitee's own. A profile not held yet is asked for
// through `pull_profile`, and the invitee waits for that one pull: the
// sweep after the pull that brings the profile admits with it. When no
// pull was started (no `pull_profile`, the root could not be added, or it
// was there already: the profile did not come), the invitee is admitted
// without it. Reports only on standard error ("[invites] ..."). Blocks on
// the rendered database and the store: run it from a task.
void admit_accepted(app_base::Services& services, app_base::RenderedDb& rendered, app_base::SignalBus& bus,
                    const PullProfile& pull_profile = {});

}  // namespace ostrel_backend::invites

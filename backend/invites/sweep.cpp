/*
 * Serves the invite list and runs the follow-up work after a pull. The callback from sweep_trigger
 * turns its weak handles into strong ones and spawns run_sweep, which admits invitees, then
 * gathers profile hashes from the member tables, then scans for missing attachments. Admission and
 * the member pass both add pull roots through add_root, but only admission acts on its result.
 */
#include "backend/invites/sweep.h"

#include <mutex>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "app-base/tasks.h"
#include "backend/app_state/shared_state.h"
#include "backend/invites/invites.h"
#include "backend/queries/conventions.h"
#include "backend/transfer/scan.h"
#include "document-store/table_ident.h"

namespace ostrel_backend::invites {

namespace {

using nlohmann::json;

// SQLite sorts NULL below other values, so with DESC an invite without createdAt comes last.
constexpr char kInviteList[] = R"(SELECT hash, content FROM invite
                      ORDER BY json_extract(content, '$.createdAt') DESC)";

struct ContentRow {
  std::string content;
  std::optional<cb::Bytes> luid;
};

std::expected<ContentRow, sq::SqlError> read_content_row(const sq::Statement& st) {
  auto content = st.text(0);
  if (!content) return std::unexpected(content.error());
  auto luid = st.optional_blob(1);
  // A luid of another storage class skips the row, not the table.
  if (!luid) return ContentRow{std::move(*content), std::nullopt};
  // A NULL luid ends like one of the wrong type: the row is returned without it, and
  // collect_member_profiles passes it over.
  if (!*luid) return ContentRow{std::move(*content), std::nullopt};
  return ContentRow{std::move(*content), cb::Bytes((*luid)->begin(), (*luid)->end())};
}

}  // namespace

void register_invite_list(sdk::Server& server, std::shared_ptr<app_base::RenderedDb> rendered) {
  // The call's arguments are left unnamed and ignored.
  register_query(server, "invite.list", std::move(rendered), [](RenderedDb& db, cb::Value, sdk::Reply reply) {
    auto rows = read_rows<DocRow>(db, kInviteList, {}, read_doc_row);
    if (!rows) return reply.error_msg(500, fmt::format("invite.list: {}", rows.error().message()));
    reply.send(doc_list_from_rows(std::move(*rows)));
  });
}

void add_member_profiles(std::string_view content, const cb::Bytes& luid, std::vector<MemberProfile>& out) {
  // Strict parse: trailing characters other than white space refuse it.
  const json doc = json::parse(content, nullptr, false);
  // With exceptions turned off, a failed parse yields a discarded value, which must be tested for
  // before use.
  if (doc.is_discarded() || !doc.is_object()) return;
  const auto members = doc.find("members");
  if (members == doc.end() || !members->is_array()) return;
  for (const json& member : *members) {
    if (!member.is_object()) continue;
    // Duplicates are kept: a hash named by two rows is listed twice, and the second add_root finds
    // the root already there.
    if (auto profile = json_buf(member, "profileHash")) out.push_back({luid, std::move(*profile)});
  }
}

// The same six tables as in context_table, in another order. A name added only there would admit
// members whose profiles this scan does not collect.
const std::vector<std::string_view>& member_tables() {
  static const std::vector<std::string_view> tables = {"discussion", "playlist", "album",
                                                       "presentation", "channel", "workspace"};
  return tables;
}

// The list owns its bytes, so run_sweep can add the roots after the lock is released.
std::vector<MemberProfile> collect_member_profiles(app_base::RenderedDb& rendered) {
  std::vector<MemberProfile> profiles;
  std::lock_guard lock(rendered.lock);
  for (std::string_view table : member_tables()) {
    // Constants only: never a name from a document.
    auto rows = rendered.conn.query<ContentRow>(
        fmt::format(R"(SELECT content, luid FROM "{}")", document_store::render_sqlite::table_ident(table)), {},
                                                read_content_row);
    if (!rows) continue;
    for (const ContentRow& row : *rows) {
      if (row.luid) add_member_profiles(row.content, *row.luid, profiles);
    }
  }
  return profiles;
}

namespace {

// The handle's own function takes precedence over `states`. False covers a missing `states`, a
// refusal and a root that was there already; to admit each means that no new pull is coming, so it
// stops waiting for the profile.
bool add_root(const SweepHandles& handles, const cb::Bytes& luid, const cb::Bytes& root) {
  if (handles.add_root) return handles.add_root(luid, root);
  if (!handles.states) return false;
  auto added = shared_state::add_pull_root(*handles.states, luid, root, *handles.bus);
  return added && *added;
}

}  // namespace

// `services`, `rendered` and `bus` must be set, as they are dereferenced unchecked; `states` and
// `transfer` may be empty. The lambda can capture `handles` by reference because admit_accepted
// uses it only during the call.
void run_sweep(const SweepHandles& handles) {
  admit_accepted(*handles.services, *handles.rendered, *handles.bus,
                 [&handles](const cb::Bytes& uid, const cb::Bytes& profile) { return add_root(handles, uid, profile); });
  const std::vector<MemberProfile> profiles = collect_member_profiles(*handles.rendered);
  // One at a time; a refusal (a hash that is not 32 bytes) goes unremarked.
  for (const MemberProfile& member : profiles) (void)add_root(handles, member.luid, member.profile);
  // Either the cell or the service inside it may be absent; the scan is then left to a later
  // sweep.
  auto cell = handles.transfer.lock();
  if (auto state = cell ? cell->get() : nullptr) {
    transfer::enqueue_missing_attachments(*handles.rendered, *state);
  }
}

std::function<void(bool)> sweep_trigger(SweepHandles handles) {
  // The trigger lives inside document sync, which the services own: it
  // holds them weakly, so a stopped backend is freed and sweeps no more.
  struct Weak {
    std::weak_ptr<app_base::Services> services;
    std::weak_ptr<app_base::RenderedDb> rendered;
    std::weak_ptr<shared_state::AppStates> states;
    std::weak_ptr<app_base::SignalBus> bus;
    std::weak_ptr<transfer::TransferCell> transfer;
    // Held strongly, unlike the others, so whatever it captures lives as long as the trigger.
    std::function<bool(const cb::Bytes&, const cb::Bytes&)> add_root;
  };
  Weak weak{handles.services, handles.rendered, handles.states, handles.bus, handles.transfer,
            std::move(handles.add_root)};
  return [weak = std::move(weak)](bool changed) {
    if (!changed) return;
    SweepHandles strong;
    strong.services = weak.services.lock();
    strong.rendered = weak.rendered.lock();
    strong.states = weak.states.lock();
    strong.bus = weak.bus.lock();
    // Stays weak here; run_sweep locks it when it reaches the scan.
    strong.transfer = weak.transfer;
    strong.add_root = weak.add_root;
    // `states` is not required, since add_root answers false without it.
    if (!strong.services || !strong.rendered || !strong.bus) return;
    // The task owns the strong handles, so a backend stopped meanwhile is not freed under a
    // running sweep.
    app_base::spawn_task([strong = std::move(strong)] { run_sweep(strong); });
  };
}

}  // namespace ostrel_backend::invites

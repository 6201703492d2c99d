/*
 * Takes an invite from pending to accepted on the invitee's side, and from accepted to a members
 * entry on the inviter's side. The two halves share no memory: what links them is the invite's
 * edit history, where accept writes a `$set` of the status and admit later looks for that same
 * shape. Queries on the rendered database find rows, while edits and signed history go through the
 * document store. The rendered database's lock is held for one read at a time and is released
 * before the store is called.
 */
#include "backend/invites/invites.h"

#include <algorithm>
#include <array>
#include <limits>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "app-base/tasks.h"
#include "backend/app_state/shared_state.h"
#include "backend/rows.h"
#include "common/log.h"
#include "document-store/operators.h"
#include "document-store/sqlite/render_sqlite.h"
#include "document-store/store.h"

namespace ostrel_backend::invites {

namespace ds = document_store;
namespace sq = document_store::sqlite;
using nlohmann::json;

namespace {

constexpr std::string_view kExpectedArgs = "expected [uid: bytes, inviteHash: bytes]";

sq::Blob blob(std::span<const std::uint8_t> bytes) { return sq::Blob(bytes.begin(), bytes.end()); }

// A JSON text parsed, or the parser's own text.
std::expected<json, std::string> parse_json(const std::string& text) {
  try {
    return json::parse(text);
  } catch (const json::exception& e) {
    // Kept as text because accept puts it into its 500 answer; the other callers look only at
    // whether parsing worked.
    return std::unexpected(std::string(e.what()));
  }
}

// A value of another kind, such as the number 1, gives none; without the is_string test,
// get<std::string> would throw on it.
std::optional<std::string> json_text(const json& object, std::string_view key) {
  const auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

struct Row {
  sq::Blob hash;
  std::string content;
};

// Reads by position, so a query that uses it must select hash first and content second. An error
// in either column is returned in place of a half-filled row.
std::expected<Row, sq::SqlError> read_row(const sq::Statement& st) {
  auto hash = st.blob(0);
  if (!hash) return std::unexpected(std::move(hash.error()));
  auto content = st.text(1);
  if (!content) return std::unexpected(std::move(content.error()));
  return Row{std::move(*hash), std::move(*content)};
}

// The one row of `sql` for `hash`, the lock held only while it is read.
std::expected<std::optional<Row>, sq::SqlError> row_by_hash(app_base::RenderedDb& db, std::string_view sql,
                                                            std::span<const std::uint8_t> hash) {
  const sq::SqlValue params[] = {blob(hash)};
  std::lock_guard lock(db.lock);
  // The caller has three outcomes to tell apart: an error, an empty optional when no row matches,
  // and the row.
  return db.conn.query_first<Row>(sql, params, read_row);
}

// The hash of the invitee's profile row, when there is exactly a blob to
// read; any failure means none.
std::optional<cb::Bytes> profile_of(app_base::RenderedDb& db, std::span<const std::uint8_t> uid) {
  // The content holds the uid as hex text, so it is bound as hex too. SQLite compares text
  // case-sensitively by default, so a uid spelled in the other letter case would not match.
  const sq::SqlValue params[] = {hex_encode(uid)};
  std::lock_guard lock(db.lock);
  auto row = db.conn.query_first<sq::Blob>(
      "SELECT hash FROM profile\n"
      "          WHERE json_extract(content, '$.uid.__buf') = ? LIMIT 1",
      params, [](const sq::Statement& st) { return st.blob(0); });
  // In both cases accept still goes on and records the status without a profileHash.
  if (!row || !*row) return std::nullopt;
  return cb::Bytes((*row)->begin(), (*row)->end());
}

// An absent left side equals nothing, not even an empty span, so an invite without an invitee
// matches no caller.
bool same(const std::optional<cb::Bytes>& a, std::span<const std::uint8_t> b) {
  return a && std::ranges::equal(*a, b);
}

}  // namespace

std::optional<cb::Bytes> json_buf(const json& object, std::string_view key) {
  // member_ids relies on this test: it passes array elements of any JSON kind without looking at
  // them first.
  if (!object.is_object()) return std::nullopt;
  const auto it = object.find(key);
  if (it == object.end() || !it->is_object()) return std::nullopt;
  const auto buf = it->find("__buf");
  if (buf == it->end() || !buf->is_string()) return std::nullopt;
  auto bytes = hex_decode(buf->get_ref<const std::string&>());
  if (!bytes) return std::nullopt;
  return std::move(*bytes);
}

// Each field is read on its own, so one of the wrong kind stays empty without costing the others.
// Callers check what they need: accept wants status, context and invitee, while admit wants uid,
// invitee, context and context_type.
InviteFields invite_fields(const json& content) {
  InviteFields f;
  if (!content.is_object()) return f;
  f.uid = json_buf(content, "uid");
  f.invitee = json_buf(content, "invitee");
  f.context = json_buf(content, "context");
  f.context_type = json_text(content, "contextType");
  f.status = json_text(content, "status");
  f.profile_hash = json_buf(content, "profileHash");
  return f;
}

// Returns the array's own literal, not the argument, so the result outlives the string passed in.
// admit formats it into its SELECT, since a table name cannot be bound as a parameter. "Workspace"
// with a capital gives none, and admit then leaves the invite alone.
std::optional<std::string_view> context_table(std::string_view context_type) {
  static constexpr std::array<std::string_view, 6> kTables = {"workspace", "discussion", "channel",
                                                              "album",     "playlist",   "presentation"};
  for (std::string_view table : kTables) {
    if (table == context_type) return table;
  }
  return std::nullopt;
}

// The signer is checked first, so the CBOR is decoded only for entries that carry the invitee's
// id; an entry without a signature list counts as unsigned. The walk from `update` to `$set` to
// `status` mirrors the edit accept builds. A status elsewhere in the entry's document does not
// count.
std::optional<Acceptance> acceptance_of(const ds::LogEntry& version, std::span<const std::uint8_t> invitee) {
  const bool signed_by_invitee =
      version.signed_ && std::ranges::any_of(*version.signed_, [&](const ds::Signature& signature) {
        return std::ranges::equal(signature.uid, invitee);
      });
  if (!signed_by_invitee) return std::nullopt;
  auto doc = ds::Document::from_cbor(version.cbor);
  if (!doc) return std::nullopt;
  const cb::Value* update = doc->get("update");
  const cb::Value* set = update != nullptr && update->is_map() ? update->find("$set") : nullptr;
  const cb::Value* status = set != nullptr && set->is_map() ? set->find("status") : nullptr;
  if (status == nullptr || !status->is_text() || status->as_text() != "accepted") return std::nullopt;
  Acceptance acceptance{version.time, version.hash, std::nullopt};
  // A profileHash that is not a byte string does not void the acceptance; it is left out.
  if (const cb::Value* profile = set->find("profileHash"); profile != nullptr && profile->is_bytes()) {
    acceptance.profile_hash = profile->as_bytes();
  }
  return acceptance;
}

// The hash breaks ties so that the choice does not depend on the order of the history. With times
// 10 and 12 the first wins whatever its hash; with 10 and 10, a version starting 0x01 wins over
// one starting 0x02.
bool earlier(const Acceptance& a, const Acceptance& b) {
  if (a.time != b.time) return a.time < b.time;
  return std::ranges::lexicographical_compare(a.version.bytes(), b.version.bytes());
}

// ---- invite.accept ----------------------------------------------------------

void accept(app_base::Services& services, app_base::RenderedDb& rendered, app_base::SignalBus& bus,
            shared_state::AppStates& states, const cb::Value& args, sdk::Reply reply) {
  const cb::Array* list = args.if_array();
  if (list == nullptr) return reply.error_msg(400, "args must be array");
  // Elements after the second are ignored, so a longer list is accepted.
  if (list->size() < 2 || !(*list)[0].is_bytes() || !(*list)[1].is_bytes()) {
    return reply.error_msg(400, std::string(kExpectedArgs));
  }
  const cb::Bytes& uid = (*list)[0].as_bytes();
  const cb::Bytes& invite_hash = (*list)[1].as_bytes();
  auto wrong_size = [&](std::size_t n) {
    reply.error_msg(400, fmt::format("expected 32-byte hash, got {} bytes", n));
  };
  // Checked before the lookup, so a hash of 31 bytes answers 400 with its length and not 404.
  if (invite_hash.size() != 32) return wrong_size(invite_hash.size());

  auto row = row_by_hash(rendered, "SELECT hash, content FROM invite WHERE hash = ? LIMIT 1", invite_hash);
  if (!row) return reply.error_msg(500, fmt::format("invite lookup: {}", row.error().message()));
  if (!*row) return reply.error_msg(404, "invite not found");
  if ((*row)->hash.size() != 32) return wrong_size((*row)->hash.size());
  auto content = parse_json((*row)->content);
  if (!content) return reply.error_msg(500, fmt::format("invite json: {}", content.error()));
  const InviteFields invite = invite_fields(*content);

  // An empty optional is unequal to "pending", so an invite whose status is missing or not text
  // stops here as well and is reported as "(no status)".
  if (invite.status != "pending") {
    return reply.error_msg(400, fmt::format("invite is already {}", invite.status.value_or("(no status)")));
  }
  if (!invite.context) return reply.error_msg(400, "invite.context is missing");
  // Only the invited identity may accept: anyone else (the inviter's own
  // identity among the user's) would otherwise get the context as a pull
  // root before the store refuses the edit.
  if (!same(invite.invitee, uid)) return reply.error_msg(400, "invite is for another identity");

  // The root goes in before the status changes. If it is refused, as a 16-byte context is, the
  // invite is still pending and can be accepted again; in the other order an invite could read
  // accepted with no pull behind it. When a later step fails the root stays, and a retry passes
  // here, because only an error is tested: a root that was there already is not one.
  if (auto added = shared_state::add_pull_root(states, uid, *invite.context, bus); !added) {
    return reply.error_msg(added.error().code, added.error().text);
  }

  cb::Map set{{cb::Value("status"), cb::Value("accepted")}};
  if (auto profile = profile_of(rendered, uid)) set.emplace_back(cb::Value("profileHash"), cb::Value(*profile));
  // The result is {"$set": {"status": "accepted"}}, with profileHash beside the status when a
  // profile was found. acceptance_of looks for these keys, so a change of shape here must be made
  // there too, or the invitee is not admitted.
  auto update = ds::Update::from_cbor_map(cb::Value(cb::Map{{cb::Value("$set"), cb::Value(std::move(set))}}));
  if (!update) return reply.error_msg(500, fmt::format("update parse: {}", update.error().message()));
  // Made under `uid`, which was checked above to be the invitee: admission counts only history
  // entries with that identity's signature.
  auto edited = services.store->edit(ds::Filter().eq("hash", cb::Value(invite_hash)), *update, uid);
  if (!edited) return reply.error_msg(500, fmt::format("invite edit: {}", edited.error().message()));

  // Reached only once the edit is stored, so a failed acceptance sends no peer.notify.
  bus.emit("peer.notify", cb::Array{});
  reply.send(cb::Value(
      cb::Map{{cb::Value("accepted"), cb::Value(true)}, {cb::Value("context"), cb::Value(*invite.context)}}));
}

void register_endpoints(sdk::Server& server, std::shared_ptr<app_base::Services> services,
                        std::shared_ptr<app_base::RenderedDb> rendered, std::shared_ptr<app_base::SignalBus> bus,
                        std::shared_ptr<shared_state::AppStates> states) {
  server.register_method("invite.accept", [services = std::move(services), rendered = std::move(rendered),
                                           bus = std::move(bus), states = std::move(states)](cb::Value args,
                                                                                             sdk::Reply reply) {
    // The task holds its own shared pointers, so what they point to lives until accept returns. It
    // also owns `args`, into which accept keeps references for its whole run. `mutable` is needed
    // to move `reply` out of the capture.
    app_base::spawn_task([services, rendered, bus, states, args = std::move(args), reply = std::move(reply)]() mutable {
      accept(*services, *rendered, *bus, *states, args, std::move(reply));
    });
  });
}

// ---- admission ----------------------------------------------------------------

namespace {

// The hash has been checked to be 32 bytes by the time one of these is built; the fields may still
// be absent, which admit checks.
struct AcceptedInvite {
  cb::Bytes hash;
  InviteFields fields;
};

// The identities in the context's members list; members of another shape
// are passed over.
std::vector<cb::Bytes> member_ids(const std::string& content) {
  // Content that cannot be read gives the same empty list as a context without members, so admit
  // goes on to the history in both cases.
  std::vector<cb::Bytes> ids;
  auto parsed = parse_json(content);
  if (!parsed || !parsed->is_object()) return ids;
  const auto members = parsed->find("members");
  if (members == parsed->end() || !members->is_array()) return ids;
  for (const json& member : *members) {
    if (auto id = json_buf(member, "userId")) ids.push_back(std::move(*id));
  }
  return ids;
}

// What an acceptance's profile hash names on this device.
enum class Claim {
  kNone,     // no hash, or one to leave out: someone else's, not a profile, deleted
  kOwn,      // the invitee's own profile, held here
  kMissing,  // a well-formed hash of nothing held here (yet)
};

// Only a profile held here and signed into the invitee's name is trusted:
// otherwise the invitee could appear under someone else's face.
Claim claim_of(ds::DocumentStore& store, const std::optional<cb::Bytes>& profile,
               std::span<const std::uint8_t> invitee) {
  if (!profile) return Claim::kNone;
  auto hash = ds::Hash::from_bytes(*profile);
  // Bytes that do not form a hash could not be pulled, so this is kNone and not kMissing, and the
  // invitee is not made to wait.
  if (!hash) return Claim::kNone;
  auto doc = store.get(*hash);
  // The outer test is for a failed read, the inner one below for a document that is not held. A
  // failed read does not delay the invitee either.
  if (!doc) return Claim::kNone;
  if (!*doc) {
    // A profile deleted here is never pulled back: nothing to wait for.
    auto trashed = store.find_trash(*hash);
    // kMissing needs a trash lookup that worked and found nothing; if the lookup fails, the answer
    // is kNone and no pull is started.
    return trashed && !*trashed ? Claim::kMissing : Claim::kNone;
  }
  const cb::Value* type = (*doc)->get("_type");
  if (type == nullptr || !type->is_text() || type->as_text() != "profile") return Claim::kNone;
  if (!same((*doc)->uid(), invitee)) return Claim::kNone;
  return Claim::kOwn;
}

// Takes one accepted invite as far as the members edit and returns at the first condition that
// does not hold. Nothing is noted about an invite that was passed over, so the next sweep tries it
// again from the start. Of these exits, only a failed edit is logged.
void admit(app_base::Services& services, app_base::RenderedDb& rendered, app_base::SignalBus& bus,
           const PullProfile& pull_profile, const AcceptedInvite& invite) {
  const InviteFields& f = invite.fields;
  if (!f.uid || !f.invitee || !f.context || !f.context_type) return;
  const std::optional<std::string_view> table = context_table(*f.context_type);
  if (!table || f.context->size() != 32) return;

  auto row = row_by_hash(rendered, fmt::format("SELECT hash, content FROM {} WHERE hash = ? LIMIT 1", *table),
                         *f.context);
  // A context that is not rendered here ends the attempt; a sweep after it has arrived can go
  // further.
  if (!row || !*row || (*row)->hash.size() != 32) return;
  const std::vector<cb::Bytes> members = member_ids((*row)->content);
  // An accepted invite is selected again by each sweep, and this test makes the repeats harmless.
  // Only the id is compared, so a member with another role or profile is left as it is.
  if (std::ranges::find(members, *f.invitee) != members.end()) return;

  ds::DocumentStore& store = *services.store;
  auto invite_hash = ds::Hash::from_bytes(invite.hash);
  if (!invite_hash) return;
  // The largest possible limit, so that a long history does not cut off an early acceptance.
  auto history = store.history(*invite_hash, std::numeric_limits<std::size_t>::max(), 0);
  if (!history || !*history) return;
  std::optional<Acceptance> chosen;
  for (const ds::LogEntry& version : (*history)->edits) {
    auto acceptance = acceptance_of(version, *f.invitee);
    // Keeps the minimum without relying on the order of the edits: times 30, 10, 20 leave 10.
    if (acceptance && (!chosen || earlier(*acceptance, *chosen))) chosen = std::move(acceptance);
  }
  if (!chosen) return;

  // With kMissing, the first sweep's pull_profile returns true and admit stops. By a later sweep
  // either the profile is here and the claim is kOwn, or the root exists already, pull_profile
  // returns false, and the invitee is added without a profile. The callback is tested before the
  // call because calling an empty std::function throws.
  const Claim claim = claim_of(store, chosen->profile_hash, *f.invitee);
  // The profile is pulled first and checked once here, so that devices
  // admit with the same member entry. The invitee waits for one pull only:
  // a profile its peers do not serve must not keep it out for good.
  if (claim == Claim::kMissing && pull_profile && pull_profile(*f.uid, *chosen->profile_hash)) return;
  cb::Map member{{cb::Value("userId"), cb::Value(*f.invitee)}};
  // The dereference holds because claim_of returns kOwn only for a hash that is present.
  if (claim == Claim::kOwn) member.emplace_back(cb::Value("profileHash"), cb::Value(*chosen->profile_hash));
  member.emplace_back(cb::Value("role"), cb::Value("member"));
  cb::Map add{{cb::Value("members"), cb::Value(std::move(member))}};
  auto update = ds::Update::from_cbor_map(cb::Value(cb::Map{{cb::Value("$addToSet"), cb::Value(std::move(add))}}));
  if (!update) return;
  // The acceptance's time, not the sweep's: every device and every
  // concurrent sweep that admits this invitee builds the same version.
  auto edited = store.edit_at(ds::Filter().eq("hash", cb::Value(*f.context)), *update, *f.uid, chosen->time);
  if (!edited) {
    common::logf("[invites] join member failed: {}", edited.error().message());
    return;
  }
  // Sent once for each invitee added, so a sweep that admits three sends three.
  bus.emit("peer.notify", cb::Array{});
}

}  // namespace

void admit_accepted(app_base::Services& services, app_base::RenderedDb& rendered, app_base::SignalBus& bus,
                    const PullProfile& pull_profile) {
  std::expected<std::vector<Row>, sq::SqlError> rows;
  {
    // The block ends the lock before admit runs, since admit takes it again through row_by_hash
    // and then works on the store.
    std::lock_guard lock(rendered.lock);
    // The rendered status only picks candidates. An invite that reads accepted but has no matching
    // entry signed by the invitee is dropped in admit.
    rows = rendered.conn.query<Row>(
        "SELECT hash, content FROM invite\n"
        "              WHERE json_extract(content, '$.status') = 'accepted'",
        {}, read_row);
  }
  if (!rows) {
    common::logf("[invites] read accepted: {}", rows.error().message());
    return;
  }
  std::vector<AcceptedInvite> invites;
  for (Row& row : *rows) {
    // A row with an odd hash or unreadable content is skipped alone; the rest of the sweep goes
    // on.
    if (row.hash.size() != 32) continue;
    auto content = parse_json(row.content);
    if (!content) continue;
    invites.push_back({cb::Bytes(row.hash.begin(), row.hash.end()), invite_fields(*content)});
  }
  for (const AcceptedInvite& invite : invites) admit(services, rendered, bus, pull_profile, invite);
}

}  // namespace ostrel_backend::invites

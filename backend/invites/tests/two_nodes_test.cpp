// Two nodes on loopback, each a quon-core process with a headless backend
// of its own and one identity, contacts through their cards: the inviter
// shares a workspace and an invite with the invitee, who accepts and pulls
// the workspace; once the acceptance is back at the inviter, its sweep
// makes the invitee a member, on both nodes.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app-base/tests/rpc_client.h"
#include "app-base/tests/support.h"
#include "backend/invites/invites.h"
#include "backend/node.h"
#include "backend/rows.h"
#include "backend/start.h"
#include "core/tests/core_process.h"
#include "document-store/schema.h"

namespace ostrel_backend::invites {
namespace {

namespace ds = document_store;
namespace fs = std::filesystem;
using app_base::testing::Client;
using app_base::testing::until_signalled;
using cb::Array;
using cb::Bytes;
using cb::Map;
using cb::Value;

constexpr char kNodesApp[] = "ostrel-invites-nodes-test";

class InviteTwoNodesTest : public ::testing::Test {
 protected:
  struct Node {
    fs::path dir;
    std::unique_ptr<quon::testing::CoreProcess> core;
    std::optional<HeadlessBackend> backend;
    Bytes uid;

    ds::DocumentStore& store() { return *backend->services->store; }
    // The document's current content, or null while this node holds none.
    Value get(const ds::Hash& hash) {
      auto got = store().get(hash);
      return got && *got ? (*got)->value() : Value();
    }
  };

  void SetUp() override {
    (void)ds::Hash::of_bytes(Bytes{});
    for (auto [node, name] : {std::pair{&a, "alice"}, std::pair{&b, "bob"}}) {
      node->dir = scratch / name;
      const fs::path socket = node->dir / "core.sock";
      node->core = std::make_unique<quon::testing::CoreProcess>(
          std::vector<std::string>{"-p", "0", "-b", "-l", "-n", "-t", "unix:" + socket.string()},
          (node->dir / "core").string());
      ASSERT_TRUE(node->core->wait_for("ICE off (-n)\n")) << node->core->output();
      ::testing::internal::CaptureStderr();
      auto started = setup_headless_named(node->dir / "state", app_base::SocketLink{socket, {"ostrel"}, true}, kNodesApp);
      (void)::testing::internal::GetCapturedStderr();
      ASSERT_TRUE(started.has_value()) << started.error();
      node->backend = std::move(*started);
      std::expected<node::HeldIdentity, std::string> held = std::unexpected(std::string("not tried"));
      ASSERT_TRUE(app_base::testing::eventually(
          [&] {
            held = node::ensure_identity(*node->backend->services, name);
            return held.has_value();
          },
          std::chrono::seconds(120)))
          << held.error();
      node->uid = held->uid;
      auto card = node::write_contact_card(*node->backend->services, node->uid, node->dir / "state");
      ASSERT_TRUE(card.has_value()) << card.error();
    }
  }
  void TearDown() override {
    for (Node* node : {&b, &a}) {
      if (node->backend) node->backend->stop();
      if (node->core) node->core->stop();
    }
  }

  // A document of a's, shared with b, carrying its type's write map.
  ds::Hash share_from_a(std::string_view type, Map fields) {
    fields.emplace_back("uid", a.uid);
    fields.emplace_back("share", Map{{"users", Map{{hex_encode(b.uid), true}}}});
    fields.emplace_back("write", ds::extract_write_rules(*a.store().get_schema(type)));
    auto hash = a.store().insert(type, ds::Document(Value(std::move(fields))), a.uid);
    EXPECT_TRUE(hash.has_value()) << type << ": " << hash.error().message();
    return hash.value_or(ds::Hash());
  }

  // How many entries of the members of the workspace as `node` holds it
  // name b, with the role `role` when one is given.
  std::size_t b_entries(Node& node, const ds::Hash& workspace, std::string_view role = {}) {
    const Value doc = node.get(workspace);
    const Value* members = doc.is_map() ? doc.find("members") : nullptr;
    if (members == nullptr || !members->is_array()) return 0;
    return static_cast<std::size_t>(std::ranges::count_if(members->as_array(), [&](const Value& member) {
      const Value* id = member.find("userId");
      const Value* has = member.find("role");
      return id != nullptr && *id == Value(b.uid) &&
             (role.empty() || (has != nullptr && has->is_text() && has->as_text() == role));
    }));
  }
  // Whether those members name b as a member.
  bool b_is_member(Node& node, const ds::Hash& workspace) { return b_entries(node, workspace, "member") > 0; }
  // Whether `node` has rendered the invite (with the status `status` when
  // one is given), where invite.accept, the sweep and the page that offers
  // it read it; the store holds it a moment before.
  bool invite_rendered(Node& node, const ds::Hash& invite, std::string_view status = {}) {
    app_base::RenderedDb& db = *node.backend->rendered;
    std::lock_guard lock(db.lock);
    const ds::sqlite::SqlValue params[] = {ds::sqlite::Blob(invite.bytes().begin(), invite.bytes().end()),
                                           std::string(status)};
    auto found = db.conn.query_first<std::int64_t>(
        "SELECT count(*) FROM invite WHERE hash = ?1 AND (?2 = '' OR json_extract(content, '$.status') = ?2)", params,
        [](const ds::sqlite::Statement& st) { return st.integer(0); });
    return found && found->has_value() && **found > 0;
  }

  app_base::testing::ScopedEnv keystore{"QUON_KEYSTORE", "off"};
  app_base::testing::ScopedEnv gatekeeper{"GATEKEEPER_SOCKET", nullptr};
  app_base::testing::ScratchDir scratch;
  Node a, b;
};

TEST_F(InviteTwoNodesTest, AnAcceptedInviteMakesTheInviteeAMemberOnBothNodes) {
  // The inviter administers the workspace: only an admin member may add
  // members to it.
  const ds::Hash workspace =
      share_from_a("workspace", {{"name", "Acme"}, {"members", Array{Map{{"userId", a.uid}, {"role", "admin"}}}}});
  const Bytes context(workspace.bytes().begin(), workspace.bytes().end());
  const ds::Hash invite = share_from_a(
      "invite", {{"context", context}, {"contextType", "workspace"}, {"invitee", b.uid}, {"status", "pending"}});

  for (auto [self, other] : {std::pair{&a, &b}, std::pair{&b, &a}}) {
    auto connected = node::connect_to_card(*self->backend->services, self->uid, other->dir / "state");
    ASSERT_TRUE(connected.has_value()) << connected.error();
  }
  ASSERT_TRUE(until_signalled(*b.backend->bus, [&] { return invite_rendered(b, invite); })) << "the invite never reached b";

  Client client(b.backend->bridge->server());
  const Bytes invite_bytes(invite.bytes().begin(), invite.bytes().end());
  const Value reply = client.ok("invite.accept", Value(Array{Value(b.uid), Value(invite_bytes)}));
  EXPECT_EQ(reply, Value(Map{{"accepted", true}, {"context", context}}));
  ASSERT_TRUE(until_signalled(*b.backend->bus, [&] { return b.get(workspace).is_map(); })) << "b never pulled the workspace";
  // The acceptance's notice to its peers already has a pull from b, which
  // may have run the sweep below; each side also asks its own sync to pull
  // once the other has written, so that no step waits on that notice.
  a.backend->bus->emit("sync.trigger_pull", Array{Value(a.uid)});

  // The sweep reads the acceptance where it is rendered.
  ASSERT_TRUE(until_signalled(*a.backend->bus, [&] { return invite_rendered(a, invite, "accepted"); }))
      << "the acceptance never reached a";

  // The pull that brought the acceptance runs a sweep in the background,
  // which may have admitted b already; called again here, the sweep leaves
  // b a member once. What it did is read from the workspace, not from
  // standard error: b's node runs sweeps of its own meanwhile, whose
  // attempts to sign as a (they cannot) are logged to the same stream.
  admit_accepted(*a.backend->services, *a.backend->rendered, *a.backend->bus);
  EXPECT_TRUE(b_is_member(a, workspace));
  EXPECT_EQ(b_entries(a, workspace), 1u);
  b.backend->bus->emit("sync.trigger_pull", Array{Value(b.uid)});
  ASSERT_TRUE(until_signalled(*b.backend->bus, [&] { return b_is_member(b, workspace); })) << "b never saw itself admitted";
}

// Nothing is called by hand at the inviter: the pull that brings the
// acceptance runs the sweep, which asks for b's (public) profile first and
// admits b with it once it has arrived and proved to be b's.
TEST_F(InviteTwoNodesTest, ThePullAfterTheAcceptanceRunsTheSweepThatAdmitsTheInvitee) {
  auto profile = b.store().insert(
      "profile",
      ds::Document(Value(Map{{"alias", "bob"},
                             {"uid", b.uid},
                             {"share", Map{{"public", Map{}}}},
                             {"write", ds::extract_write_rules(*b.store().get_schema("profile"))}})),
      b.uid);
  ASSERT_TRUE(profile.has_value()) << profile.error().message();
  const ds::Hash workspace =
      share_from_a("workspace", {{"name", "Acme"}, {"members", Array{Map{{"userId", a.uid}, {"role", "admin"}}}}});
  const Bytes context(workspace.bytes().begin(), workspace.bytes().end());
  const ds::Hash invite = share_from_a(
      "invite", {{"context", context}, {"contextType", "workspace"}, {"invitee", b.uid}, {"status", "pending"}});
  for (auto [self, other] : {std::pair{&a, &b}, std::pair{&b, &a}}) {
    auto connected = node::connect_to_card(*self->backend->services, self->uid, other->dir / "state");
    ASSERT_TRUE(connected.has_value()) << connected.error();
  }
  ASSERT_TRUE(until_signalled(*b.backend->bus, [&] { return invite_rendered(b, invite); })) << "the invite never reached b";

  Client client(b.backend->bridge->server());
  const Bytes invite_bytes(invite.bytes().begin(), invite.bytes().end());
  const Value reply = client.ok("invite.accept", Value(Array{Value(b.uid), Value(invite_bytes)}));
  ASSERT_EQ(reply, Value(Map{{"accepted", true}, {"context", context}}));
  a.backend->bus->emit("sync.trigger_pull", Array{Value(a.uid)});
  ASSERT_TRUE(until_signalled(*a.backend->bus, [&] { return b_is_member(a, workspace); })) << "the sweep never admitted b at a";
  const Value arrived = a.get(*profile);
  ASSERT_TRUE(arrived.is_map()) << "b's profile never arrived at a";
  EXPECT_EQ(*arrived.find("alias"), Value("bob"));
  EXPECT_EQ(*arrived.find("uid"), Value(b.uid));
  const Value doc = a.get(workspace);
  bool with_profile = false;
  for (const Value& member : doc.find("members")->as_array()) {
    const Value* id = member.find("userId");
    const Value* hash = member.find("profileHash");
    with_profile |= id != nullptr && *id == Value(b.uid) && hash != nullptr && *hash == Value::bytes(profile->span());
  }
  EXPECT_TRUE(with_profile) << cb::diagnostic(doc);
}

}  // namespace
}  // namespace ostrel_backend::invites

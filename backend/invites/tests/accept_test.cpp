// invite.accept over the headless backend's RPC server, its store signed
// by a quon-core process of the test's own that holds two identities: the
// inviter and the invitee. Every failure with its code and text, what a
// failure leaves behind, and the signals and reply of an acceptance; and
// the pull roots card.open asks for.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app-base/tests/rpc_client.h"
#include "app-base/tests/support.h"
#include "backend/app_state/app_state.h"
#include "backend/core_bridge.h"
#include "backend/invites/invites.h"
#include "backend/node.h"
#include "backend/rows.h"
#include "backend/start.h"
#include "core/tests/core_process.h"
#include "document-store/operators.h"
#include "document-store/schema.h"

namespace ostrel_backend::invites {
namespace {

namespace ds = document_store;
namespace fs = std::filesystem;
using app_base::testing::Client;
using cb::Array;
using cb::Bytes;
using cb::Map;
using cb::Value;
using Strings = std::vector<std::string>;

constexpr char kApp[] = "ostrel-invites-test";

Bytes bytes_of(const ds::Hash& hash) { return Bytes(hash.bytes().begin(), hash.bytes().end()); }

class AcceptTest : public ::testing::Test {
 protected:
  void SetUp() override {
    (void)ds::Hash::of_bytes(Bytes{});
    core = std::make_unique<quon::testing::CoreProcess>(
        std::vector<std::string>{"-p", "0", "-b", "-l", "-n", "-t", "unix:" + socket.string()},
        (scratch / "core").string());
    ASSERT_TRUE(core->wait_for("ICE off (-n)\n")) << core->output();
    ::testing::internal::CaptureStderr();
    auto started = setup_headless_named(scratch / "state", app_base::SocketLink{socket, {"ostrel"}, true}, kApp);
    (void)::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(started.has_value()) << started.error();
    backend.emplace(std::move(*started));
    std::expected<node::HeldIdentity, std::string> held = std::unexpected(std::string("not tried"));
    ASSERT_TRUE(app_base::testing::eventually(
        [&] {
          held = node::ensure_identity(*backend->services, "alice");
          return held.has_value();
        },
        std::chrono::seconds(120)))
        << held.error();
    inviter = held->uid;
    auto created = call_quon(*backend->services, "identity.create", Value(Array{"bob"}));
    ASSERT_TRUE(created.has_value()) << created.error();
    const Value* uid = created->find("uid");
    ASSERT_TRUE(uid != nullptr && uid->is_bytes());
    invitee = uid->as_bytes();
    store = backend->services->store;
    client = std::make_unique<Client>(backend->bridge->server());
    // Only the signals of the method; the core's come and go.
    backend->bus->add_listener([this](std::string_view name, std::span<const Value>) {
      if (name != "peer.notify" && name != "sync.trigger_pull") return;
      std::lock_guard lock(mutex);
      if (client) client->note_signal(name);
    });
  }
  void TearDown() override {
    {
      std::lock_guard lock(mutex);
      client.reset();
    }
    if (backend) backend->stop();
    if (core) core->stop();
  }

  ds::Hash insert(std::string_view type, const Bytes& author, Map fields, std::optional<Value> write = {}) {
    fields.emplace_back("uid", author);
    fields.emplace_back("write", write ? *write : ds::extract_write_rules(*store->get_schema(type)));
    auto hash = store->insert(type, ds::Document(Value(std::move(fields))), author);
    EXPECT_TRUE(hash.has_value()) << type << ": " << hash.error().message();
    return hash.value_or(ds::Hash());
  }
  // A pending invite of the inviter's for the invitee into `context`.
  ds::Hash invite(const Bytes& context, const char* status = "pending", std::optional<Value> write = {}) {
    return insert("invite", inviter,
                  {{"context", context}, {"contextType", "workspace"}, {"invitee", invitee}, {"status", status}},
                  std::move(write));
  }
  // A row of the rendered invite table alone, as odd content would leave it.
  Bytes row(const std::string& content) {
    const Bytes hash = bytes_of(ds::Hash::of_bytes(Bytes(content.begin(), content.end())));
    std::lock_guard lock(backend->rendered->lock);
    const ds::sqlite::SqlValue params[] = {ds::sqlite::Blob(hash.begin(), hash.end()), content};
    EXPECT_EQ(backend->rendered->conn.execute("INSERT INTO invite (hash, content) VALUES (?, ?)", params), 1);
    return hash;
  }
  std::string buf(const Bytes& bytes) { return R"({"__buf": ")" + hex_encode(bytes) + R"("})"; }

  // The identity's pull roots as its appState lists them, in key order.
  Strings pull_roots(const Bytes& uid) {
    auto state = store->get(app_state::root_hash(shared_state::kAppName, uid));
    if (!state || !*state) return {};
    const Value* settings = (*state)->get("settings");
    const Value* roots = settings != nullptr ? settings->find("pullRoots") : nullptr;
    Strings keys;
    if (roots != nullptr && roots->is_map()) {
      for (const auto& [key, value] : roots->as_map()) keys.push_back(key.as_text());
    }
    std::ranges::sort(keys);
    return keys;
  }
  Value content(const ds::Hash& doc) {
    auto got = store->get(doc);
    EXPECT_TRUE(got && *got);
    return got && *got ? (*got)->value() : Value();
  }

  app_base::testing::ScopedEnv keystore{"QUON_KEYSTORE", "off"};
  app_base::testing::ScopedEnv gatekeeper{"GATEKEEPER_SOCKET", nullptr};
  app_base::testing::ScratchDir scratch;
  fs::path socket = scratch / "core.sock";
  std::mutex mutex;
  std::unique_ptr<Client> client;
  std::unique_ptr<quon::testing::CoreProcess> core;
  std::optional<HeadlessBackend> backend;
  std::shared_ptr<ds::DocumentStore> store;
  Bytes inviter;
  Bytes invitee;
};

TEST_F(AcceptTest, FailuresAnswerTheirCodeAndTextAndLeaveNoTrace) {
  const Bytes context(32, 0x5c);
  const Bytes hash31(31, 1);
  struct Case {
    const char* name;
    std::function<Value()> args;
    std::string answer;
  };
  auto accept = [&](Bytes hash) { return Value(Array{Value(invitee), Value(std::move(hash))}); };
  const std::vector<Case> cases = {
      {"args not an array", [&] { return Value(Map{{"uid", invitee}}); }, "400 args must be array"},
      {"uid alone", [&] { return Value(Array{Value(invitee)}); },
       "400 expected [uid: bytes, inviteHash: bytes]"},
      {"hash as text", [&] { return Value(Array{Value(invitee), "ab"}); },
       "400 expected [uid: bytes, inviteHash: bytes]"},
      {"uid as text", [&] { return Value(Array{"bob", Value(Bytes(32, 1))}); },
       "400 expected [uid: bytes, inviteHash: bytes]"},
      {"hash of 31 bytes", [&] { return accept(hash31); }, "400 expected 32-byte hash, got 31 bytes"},
      {"no such invite", [&] { return accept(Bytes(32, 0xee)); }, "404 invite not found"},
      {"content not JSON", [&] { return accept(row("{\"status\": ")); }, ""},
      {"declined", [&] { return accept(bytes_of(invite(context, "declined"))); }, "400 invite is already declined"},
      {"without status", [&] { return accept(row(R"({"invitee": )" + buf(invitee) + "}")); },
       "400 invite is already (no status)"},
      {"status as a number", [&] { return accept(row(R"({"status": 1})")); }, "400 invite is already (no status)"},
      {"content an array", [&] { return accept(row(R"(["pending"])")); }, "400 invite is already (no status)"},
      {"context not hex", [&] { return accept(row(R"({"status": "pending", "context": {"__buf": "xyz0"}})")); },
       "400 invite.context is missing"},
      {"context as text", [&] { return accept(row(R"({"status": "pending", "context": "5c5c"})")); },
       "400 invite.context is missing"},
      // The inviter's own identity, or any other, may not accept for the
      // invitee: nothing is pulled, written or signalled.
      {"accepted by the inviter",
       [&] { return Value(Array{Value(inviter), Value(bytes_of(invite(context)))}); },
       "400 invite is for another identity"},
      {"no invitee", [&] { return accept(row(R"({"status": "pending", "context": )" + buf(context) + "}")); },
       "400 invite is for another identity"},
      {"context of 16 bytes",
       [&] {
         return accept(row(R"({"status": "pending", "context": )" + buf(Bytes(16, 0x5c)) + R"(, "invitee": )" +
                           buf(invitee) + "}"));
       },
       "400 root must be 32 bytes"},
  };
  for (const auto& c : cases) {
    const std::string got = client->error("invite.accept", c.args());
    if (c.answer.empty()) {
      EXPECT_TRUE(got.starts_with("500 invite json: [json.exception.parse_error.")) << c.name << ": " << got;
    } else {
      EXPECT_EQ(got, c.answer) << c.name;
    }
  }
  EXPECT_EQ(pull_roots(invitee), Strings{});
  EXPECT_EQ(pull_roots(inviter), Strings{});
  // The invite the inviter tried to accept stays as it was.
  auto pending = store->find(ds::Filter().eq("_type", Value("invite")).eq("status", Value("pending")));
  ASSERT_TRUE(pending.has_value());
  EXPECT_EQ(pending->size(), 1u);
}

TEST_F(AcceptTest, AcceptingPullsTheContextThenRecordsTheAcceptanceThenTellsPeers) {
  const Bytes context(32, 0x5c);
  const ds::Hash first = invite(context);
  const Value reply = client->ok("invite.accept", Value(Array{Value(invitee), Value(bytes_of(first)), "extra"}),
                                 {"sync.trigger_pull", "peer.notify"});
  EXPECT_EQ(cb::diagnostic(reply), cb::diagnostic(Value(Map{{"accepted", true}, {"context", context}})));
  EXPECT_EQ(pull_roots(invitee), Strings{hex_encode(context)});
  // Without a profile of the invitee, the status alone.
  Value accepted = content(first);
  EXPECT_EQ(*accepted.find("status"), Value("accepted"));
  EXPECT_EQ(accepted.find("profileHash"), nullptr);
  EXPECT_EQ(client->error("invite.accept", Value(Array{Value(invitee), Value(bytes_of(first))})),
            "400 invite is already accepted");

  // A second invite into the same context, once the invitee has a profile:
  // the root is there already, and the profile goes into the invite.
  const ds::Hash profile = insert("profile", invitee, {{"alias", "bob"}});
  const ds::Hash second = invite(context);
  client->ok("invite.accept", Value(Array{Value(invitee), Value(bytes_of(second))}), {"peer.notify"});
  EXPECT_EQ(pull_roots(invitee), Strings{hex_encode(context)});
  EXPECT_EQ(*content(second).find("profileHash"), Value(bytes_of(profile)));

  // An edit the invite's own rules refuse fails after the pull root was
  // added, which stays.
  const Bytes other(32, 0x6d);
  const ds::Hash locked = invite(other, "pending", Value(Map{{"*", "uid"}}));
  const Client::Answer answer = client->call("invite.accept", Value(Array{Value(invitee), Value(bytes_of(locked))}));
  EXPECT_EQ(answer.signals, Strings{"sync.trigger_pull"});
  const Value* data = app_base::testing::field(answer.frame, "data");
  ASSERT_NE(data, nullptr);
  EXPECT_EQ(*app_base::testing::field(*data, "code"), Value(500));
  EXPECT_TRUE(app_base::testing::field(*data, "msg")->as_text().starts_with("invite edit: ")) << cb::diagnostic(*data);
  EXPECT_EQ(*content(locked).find("status"), Value("pending"));
  Strings both{hex_encode(context), hex_encode(other)};
  std::ranges::sort(both);
  EXPECT_EQ(pull_roots(invitee), both);
}

// card.open is the other method that asks sync for a tree: a card of a
// document this device lacks adds it to the pull roots and, when the card
// names a parent this device lacks as well (a post whose channel is not
// here), the parent too, whose tree brings the document along: a child is
// taken in only once its parent is here.
TEST_F(AcceptTest, OpeningACardOfAMissingChildAsksForItsMissingParentToo) {
  // A card row as sync would have rendered one, keyed by its own bytes.
  auto card = [&](const Bytes& ref, const Bytes& parent) {
    const std::string content =
        R"({"refType": "videoPost", "ref": )" + buf(ref) + R"(, "parentRef": )" + buf(parent) + "}";
    const Bytes hash = bytes_of(ds::Hash::of_bytes(Bytes(content.begin(), content.end())));
    std::lock_guard lock(backend->rendered->lock);
    const ds::sqlite::SqlValue params[] = {ds::sqlite::Blob(hash.begin(), hash.end()), content};
    EXPECT_EQ(backend->rendered->conn.execute("INSERT INTO card (hash, content) VALUES (?, ?)", params), 1);
    return hash;
  };
  const Bytes post(32, 0xd1);
  const Bytes channel(32, 0xc1);
  auto open = [&](const Bytes& card_hash, Strings signals) {
    return client->ok("card.open", Value(Array{Value(invitee), Value(card_hash)}), std::move(signals));
  };
  const Bytes first = card(post, channel);
  EXPECT_EQ(open(first, {"sync.trigger_pull", "sync.trigger_pull"}),
            Value(Map{{"ref", post}, {"present", false}}));
  Strings both{hex_encode(post), hex_encode(channel)};
  std::ranges::sort(both);
  EXPECT_EQ(pull_roots(invitee), both);

  // A parent that is here already is not asked for.
  const Bytes held = bytes_of(insert("profile", invitee, {{"alias", "bob"}}));
  const Bytes other_post(32, 0xd2);
  const Bytes second = card(other_post, held);
  EXPECT_EQ(open(second, {"sync.trigger_pull"}), Value(Map{{"ref", other_post}, {"present", false}}));
  Strings three{hex_encode(post), hex_encode(channel), hex_encode(other_post)};
  std::ranges::sort(three);
  EXPECT_EQ(pull_roots(invitee), three);
}

}  // namespace
}  // namespace ostrel_backend::invites

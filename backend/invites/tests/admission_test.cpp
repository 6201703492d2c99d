// The inviter's side of an invitation over a real store rendering into a
// real rendered.db, signed by a fake signer that holds only the identities
// the test says: which accepted invites the sweep admits, with which member
// entry and at which time, which it passes over in silence, and which it
// reports on every run. Also the byte fields of the JSON form and what
// counts as an acceptance.
#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app-base/tests/support.h"
#include "backend/invites/invites.h"
#include "backend/local_tables.h"
#include "backend/register.h"
#include "backend/rows.h"
#include "document-store/operators.h"
#include "document-store/schema.h"
#include "document-store/sqlite/sqlite_persistence.h"
#include "document-store/store.h"
#include "document-store/testing/fake_signing.h"

namespace ostrel_backend::invites {
namespace {

namespace ds = document_store;
using cb::Array;
using cb::Bytes;
using cb::Map;
using cb::Value;
using nlohmann::json;

// Distinct 32-byte identities. The inviter authors the workspaces and invites below, the invitee
// edits the invites, and the third identity writes profiles that must not count as the invitee's.
const Bytes kInviter(32, 0xa1);
const Bytes kInvitee(32, 0xb2);
const Bytes kOther(32, 0xc3);

// Presence and content are told apart: an empty hex string is a value of zero bytes, while a wrong
// shape or wrong digits give none. Hex of either case decodes, so 0aFf becomes the two bytes 0a
// ff.
TEST(JsonBuf, ReadsOnlyHexInABufObject) {
  const json doc = json::parse(R"({"ok": {"__buf": "0aFf"}, "empty": {"__buf": ""}, "text": "0aff",
      "no_buf": {"hex": "0aff"}, "number": {"__buf": 10}, "odd": {"__buf": "0af"}, "bad": {"__buf": "zz"},
      "array": [{"__buf": "0a"}]})");
  EXPECT_EQ(json_buf(doc, "ok"), Bytes({0x0a, 0xff}));
  EXPECT_EQ(json_buf(doc, "empty"), Bytes());
  // Wrong in different ways: no such key, a bare string, an object without the expected key, a
  // number, three hex digits that fill no whole byte, characters that are no hex, and a good
  // object wrapped in an array.
  for (const char* key : {"missing", "text", "no_buf", "number", "odd", "bad", "array"}) {
    EXPECT_FALSE(json_buf(doc, key).has_value()) << key;
  }
  // A container that is not an object has no keys to look up, so the answer is none rather than an
  // exception.
  EXPECT_FALSE(json_buf(json::array({doc}), "ok").has_value());
  // Names match by exact case: the capital letter alone is enough to get no table.
  EXPECT_FALSE(context_table("Workspace").has_value());
  EXPECT_EQ(context_table("presentation"), "presentation");
}

// Builds a log entry by hand, without a store, so that a case can have a shape the store might not
// write. A null update is left out of the document altogether, which is how the cases below
// express a genesis version. The hash is taken over the encoded bytes, and the time is written
// both into them and onto the entry.
ds::LogEntry version(Value update, const Bytes& signer, std::uint64_t time = 9) {
  ds::LogEntry entry;
  Map doc{{"uid", Value(signer)}, {"time", time}};
  if (!update.is_null()) doc.emplace_back("update", std::move(update));
  entry.cbor = cb::encode(Value(std::move(doc)));
  entry.hash = ds::Hash::of_bytes(entry.cbor);
  entry.time = time;
  entry.signed_ = std::vector<ds::Signature>{ds::Signature{signer, std::nullopt, "fake", {}, std::nullopt}};
  return entry;
}

TEST(AcceptanceOf, AnEditThatSetsAcceptedSignedByTheInvitee) {
  const Bytes profile(32, 0x77);
  struct Case {
    const char* name;
    ds::LogEntry entry;
    // An inner none is an acceptance that names no usable profile. In the cases below
    // std::optional<Bytes>() fills the outer optional with an empty inner one, whereas
    // std::nullopt leaves the outer one empty; swapping them would turn an expected acceptance
    // into an expected refusal.
    std::optional<std::optional<Bytes>> acceptance;  // outer none: not one
  };
  ds::LogEntry unsigned_entry = version(Map{{"$set", Map{{"status", "accepted"}}}}, kInvitee);
  // The update itself is a valid acceptance, so the missing signature is the sole reason for
  // refusing it.
  unsigned_entry.signed_.reset();
  ds::LogEntry garbage = unsigned_entry;
  garbage.cbor = Bytes{0xff, 0x00};
  // The signature is put back so that the undecodable bytes, not a missing signer, are what gets
  // refused.
  garbage.signed_ = version(Value(), kInvitee).signed_;
  const std::vector<Case> cases = {
      {"with a profile", version(Map{{"$set", Map{{"status", "accepted"}, {"profileHash", profile}}}}, kInvitee),
       std::optional<Bytes>(profile)},
      {"without a profile", version(Map{{"$set", Map{{"status", "accepted"}}}}, kInvitee), std::optional<Bytes>()},
      {"profile as text", version(Map{{"$set", Map{{"status", "accepted"}, {"profileHash", "77"}}}}, kInvitee),
       std::optional<Bytes>()},
      {"signed by the inviter", version(Map{{"$set", Map{{"status", "accepted"}}}}, kInviter), std::nullopt},
      {"unsigned", unsigned_entry, std::nullopt},
      {"declined", version(Map{{"$set", Map{{"status", "declined"}}}}, kInvitee), std::nullopt},
      {"Accepted", version(Map{{"$set", Map{{"status", "Accepted"}}}}, kInvitee), std::nullopt},
      {"unset status", version(Map{{"$unset", Array{"status"}}}, kInvitee), std::nullopt},
      {"genesis", version(Value(), kInvitee), std::nullopt},
      {"not CBOR", garbage, std::nullopt},
  };
  for (const auto& c : cases) {
    const auto got = acceptance_of(c.entry, kInvitee);
    // Fatal on a mismatch, because the lines after it dereference both optionals.
    ASSERT_EQ(got.has_value(), c.acceptance.has_value()) << c.name;
    if (!got) continue;
    EXPECT_EQ(got->profile_hash, *c.acceptance) << c.name;
    // The default time of the helper that builds the entries.
    EXPECT_EQ(got->time, 9u) << c.name;
    EXPECT_EQ(got->version, c.entry.hash) << c.name;
  }
}

// The fake signer for the identities this device holds; any other fails as
// the core does for an identity it has no key of.
class HeldSigner final : public ds::Signer {
 public:
  // Fails for an identity outside the held set and otherwise passes the request on to the fake
  // signer. The mutex covers just the lookup and is released before the inner call.
  std::expected<ds::Signature, std::string> sign(std::span<const std::uint8_t> uid, const ds::Hash& hash,
                                                 std::span<const std::uint8_t> claim) override {
    {
      std::lock_guard lock(mutex_);
      if (!held_.contains(Bytes(uid.begin(), uid.end()))) return std::unexpected("unknown identity");
    }
    return inner_.sign(uid, hash, claim);
  }
  // From here on signing as this identity fails, while what it signed earlier stays in the store.
  // Tests therefore drop an identity after they have set up its documents.
  void drop(const Bytes& uid) {
    std::lock_guard lock(mutex_);
    held_.erase(uid);
  }

 private:
  std::mutex mutex_;
  // Starts with all three, so that the fixture can author documents as each of them.
  std::set<Bytes> held_{kInviter, kInvitee, kOther};
  ds::fakes::FakeSigner inner_;
};

class AdmissionTest : public ::testing::Test {
 protected:
  // Wires store, renderer and signer together. The order matters: the rendered database comes
  // first because its render handler goes into the store, and the schemas are registered before
  // the local tables are ensured against that store.
  void SetUp() override {
    (void)ds::Hash::of_bytes(Bytes{});
    std::array<std::uint8_t, 32> key{};
    key.fill(0x42);
    auto opened = app_base::open_rendered_db(scratch / "rendered.db", key);
    ASSERT_TRUE(opened.has_value()) << opened.error();
    // The opened pair holds the database, which the sweep reads, and the render handler, through
    // which the store fills that same database.
    rendered = opened->first;
    auto persistence = ds::sqlite::SqlitePersistence::open(scratch / "ds.db");
    ASSERT_TRUE(persistence.has_value()) << persistence.error().message();
    services->store = std::make_shared<ds::DocumentStore>(
        ds::DocumentStore(std::make_shared<ds::sqlite::SqlitePersistence>(std::move(*persistence)))
            .with_signer(signer)
            .with_render_handler(opened->second));
    for (ds::TypeSchema& schema : type_schemas()) {
      auto registered = store().register_type_schema(std::move(schema), ds::RenderKey::standard(),
                                                     ds::RenderKey::standard());
      ASSERT_TRUE(registered) << registered.error().message();
    }
    ensure_local_tables(*rendered, store());
    // Counts the peer.notify signals and ignores other names, so a test can tell an admission that
    // was announced from a sweep that changed nothing.
    bus->add_listener([this](std::string_view name, std::span<const Value>) {
      if (name == "peer.notify") ++notified;
    });
  }

  ds::DocumentStore& store() { return *services->store; }

  // Adds the author, a time and the write rules to the given fields. Without explicit rules it
  // takes those of the type's schema. The advancing clock gives otherwise equal documents
  // different contents: two profiles of the same author, with the same alias, get separate hashes.
  ds::Hash insert(std::string_view type, const Bytes& author, Map fields, std::optional<Value> write = {}) {
    fields.emplace_back("uid", Value(author));
    fields.emplace_back("time", ++clock);
    fields.emplace_back("write", write ? *write : ds::extract_write_rules(*store().get_schema(type)));
    auto hash = store().insert(type, ds::Document(Value(std::move(fields))), author);
    EXPECT_TRUE(hash.has_value()) << type << ": " << hash.error().message();
    return hash.value_or(ds::Hash());
  }
  // The caller chooses the time, independently of the fixture's clock, so edits can be written in
  // another order than their times say. Returns the hash of the new version, not of the document.
  ds::Hash edit(const ds::Hash& doc, const Bytes& actor, Value update, std::uint64_t time) {
    auto parsed = ds::Update::from_cbor_map(update);
    EXPECT_TRUE(parsed.has_value());
    auto edited = store().edit_at(ds::Filter().by_hash(doc), *parsed, actor, time);
    EXPECT_TRUE(edited.has_value()) << edited.error().message();
    return edited ? edited->hash : ds::Hash();
  }
  ds::Hash workspace(Array members = Array{Map{{"userId", Value(kInviter)}, {"role", "admin"}}}) {
    return insert("workspace", kInviter, {{"name", "Acme"}, {"members", std::move(members)}});
  }
  // The type and status are free text, so a test can write an invite whose context type disagrees
  // with its context or which is created as accepted already.
  ds::Hash invite(const ds::Hash& context, const char* type = "workspace", const char* status = "pending",
                  std::optional<Value> write = {}) {
    return insert("invite", kInviter,
                  {{"context", Value::bytes(context.span())},
                   {"contextType", type},
                   {"invitee", Value(kInvitee)},
                   {"status", status}},
                  std::move(write));
  }
  // The update an invitee writes to accept. Without a profile the key is absent, not null.
  static Value accepted(std::optional<ds::Hash> profile = {}) {
    Map set{{"status", "accepted"}};
    if (profile) set.emplace_back("profileHash", Value::bytes(profile->span()));
    return Map{{"$set", std::move(set)}};
  }
  ds::Hash profile(const Bytes& of) { return insert("profile", of, {{"alias", "someone"}}); }

  // A profile of `of` as it will be once it arrives, and the hash it will
  // have then.
  std::pair<ds::Hash, Map> future_profile(const Bytes& of) {
    Map fields{{"alias", "later"}, {"uid", Value(of)}, {"time", ++clock},
               {"write", ds::extract_write_rules(*store().get_schema("profile"))}};
    // Built from a copy, since the caller later inserts the same fields, time included, to get the
    // same hash.
    ds::Document doc{Value(fields)};
    // The type has to be set before hashing: the caller compares this hash with the one the store
    // returns when it inserts the fields as a profile.
    doc.set_doc_type("profile");
    auto hashable = doc.to_hashable_cbor();
    EXPECT_TRUE(hashable.has_value());
    return {ds::Hash::of_bytes(hashable.value_or(Bytes{})), std::move(fields)};
  }

  // One sweep; what it wrote on standard error.
  std::string sweep(const PullProfile& pull = {}) {
    ::testing::internal::CaptureStderr();
    // The default pull is an empty function, so in tests that pass none a profile this device
    // lacks does not hold up the admission.
    admit_accepted(*services, *rendered, *bus, pull);
    return ::testing::internal::GetCapturedStderr();
  }
  // The context's members list, as diagnostic text.
  std::string members(const ds::Hash& context) {
    auto doc = store().get(context);
    EXPECT_TRUE(doc && *doc);
    // The expectation above does not stop the test, so a failed read is guarded here and ends as
    // the text "none", which differs from any expected list.
    const Value* list = doc && *doc ? (*doc)->get("members") : nullptr;
    return list != nullptr ? cb::diagnostic(*list) : "none";
  }
  // The versions of the context, newest first.
  std::vector<ds::LogEntry> versions(const ds::Hash& context) {
    // Holds the edits without the creation: a workspace nobody has edited gives an empty list,
    // which the tests use to show that nothing was written. At most 100 are read.
    auto history = store().history(context, 100, 0);
    EXPECT_TRUE(history && *history);
    return history && *history ? (*history)->edits : std::vector<ds::LogEntry>{};
  }

  // Declared first and so destroyed last, after the members below that may still have files open
  // in the directory.
  app_base::testing::ScratchDir scratch;
  std::shared_ptr<HeldSigner> signer = std::make_shared<HeldSigner>();
  std::shared_ptr<app_base::Services> services = std::make_shared<app_base::Services>();
  std::shared_ptr<app_base::RenderedDb> rendered;
  std::shared_ptr<app_base::SignalBus> bus = app_base::SignalBus::create();
  std::atomic<int> notified{0};
  std::uint64_t clock = 0;
};

// The store keeps map entries in canonical order (by their encoded keys).
const Value kAdmin = Map{{"role", "admin"}, {"userId", Value(kInviter)}};

TEST_F(AdmissionTest, TheEarliestAcceptanceAdmitsAtItsTimeWithTheInviteesOwnProfile) {
  const ds::Hash first_profile = profile(kInvitee);
  const ds::Hash later_profile = profile(kInvitee);
  const ds::Hash context = workspace();
  const ds::Hash pending = invite(context);
  // The acceptance at time 5 is written before the one at time 3. Picking by order of arrival
  // would give the later profile; picking by time gives the first one.
  edit(pending, kInvitee, accepted(later_profile), 5);
  edit(pending, kInvitee, accepted(first_profile), 3);
  // The workspace changed after the acceptance: the membership edit is
  // older than the head it lands on.
  edit(context, kInviter, Map{{"$set", Map{{"name", "Acme Ltd"}}}}, 1'000);

  EXPECT_EQ(sweep(), "");
  EXPECT_EQ(members(context), cb::diagnostic(Array{kAdmin, Map{{"profileHash", Value::bytes(first_profile.span())},
                                                      {"role", "member"},
                                                      {"userId", Value(kInvitee)}}}));
  // The admission at time 3 is written after the rename at time 1000 and must not bring the old
  // name back.
  auto doc = store().get(context);
  EXPECT_EQ(*(*doc)->get("name"), Value("Acme Ltd")) << "the head keeps the later change";
  // Replayed by time, the admission comes before the rename it followed.
  const std::vector<ds::LogEntry> edits = versions(context);
  ASSERT_EQ(edits.size(), 2u);
  EXPECT_EQ(edits[0].time, 1'000u);
  // The admission carries the time of the acceptance, not that of the sweep, and so sorts below
  // the rename in a list that runs newest first.
  EXPECT_EQ(edits[1].time, 3u);
  EXPECT_EQ(notified, 1);

  // A second sweep finds the invitee admitted.
  EXPECT_EQ(sweep(), "");
  // Still the rename and one admission: the second run neither repeats the edit nor signals again.
  EXPECT_EQ(versions(context).size(), 2u);
  EXPECT_EQ(notified, 1);
}

// Time cannot decide between two acceptances at time 4, so the bytes of their version hashes do.
// Which profile wins depends on the hashes and is worked out here: if the first version began with
// 10 and the second with 9f, the first one's profile would be kept.
TEST_F(AdmissionTest, AtEqualTimesTheSmallerVersionHashWins) {
  const ds::Hash one = profile(kInvitee);
  const ds::Hash two = profile(kInvitee);
  const ds::Hash context = workspace();
  const ds::Hash pending = invite(context);
  const ds::Hash with_one = edit(pending, kInvitee, accepted(one), 4);
  const ds::Hash with_two = edit(pending, kInvitee, accepted(two), 4);
  const ds::Hash& winner = std::ranges::lexicographical_compare(with_one.bytes(), with_two.bytes()) ? one : two;
  EXPECT_EQ(sweep(), "");
  EXPECT_EQ(members(context), cb::diagnostic(Array{kAdmin, Map{{"profileHash", Value::bytes(winner.span())},
                                                      {"role", "member"},
                                                      {"userId", Value(kInvitee)}}}));
  EXPECT_EQ(versions(context).at(0).time, 4u);
}

// A profile hash that fails the check costs the invitee the profile, not the membership: in each
// case the entry appears with role and userId alone.
TEST_F(AdmissionTest, TheProfileHashIsKeptOnlyForTheInviteesOwnProfile) {
  struct Case {
    const char* name;
    std::optional<ds::Hash> profile;
  };
  const ds::Hash others = profile(kOther);
  const std::vector<Case> cases = {
      {"no profile hash", std::nullopt},
      {"someone else's profile", others},
      {"a profile this device does not hold", ds::Hash::of_bytes(Bytes{1, 2, 3})},
      {"a workspace in place of a profile", workspace()},
  };
  for (const auto& c : cases) {
    // A fresh context per case. The invites of earlier cases stay in the store and are swept
    // again, but their invitee is a member by then, so the output stays empty.
    const ds::Hash context = workspace();
    const ds::Hash pending = invite(context);
    edit(pending, kInvitee, accepted(c.profile), 2);
    EXPECT_EQ(sweep(), "") << c.name;
    EXPECT_EQ(members(context), cb::diagnostic(Array{kAdmin, Map{{"role", "member"}, {"userId", Value(kInvitee)}}}))
        << c.name;
  }
}

// A profile the acceptance names but this device does not hold yet is
// pulled first, as a root of the inviter's; the invitee waits for that
// pull, and the sweep after it admits, with the profile only when it
// arrived and is the invitee's own.
TEST_F(AdmissionTest, AProfileNotHeldYetIsPulledFirstAndCheckedOnArrival) {
  struct Case {
    const char* name;
    std::optional<Bytes> arrives;  // the author of the profile that arrives; none: it never does
    bool kept;
  };
  const Case cases[] = {
      {"the invitee's own profile", kInvitee, true},
      {"someone else's profile", kOther, false},
      {"a profile that never comes", std::nullopt, false},
  };
  for (const Case& c : cases) {
    const ds::Hash context = workspace();
    const ds::Hash pending = invite(context);
    // For the case where nothing arrives this still yields a well-formed hash, of a profile that
    // is not inserted.
    auto [profile, fields] = future_profile(c.arrives.value_or(kInvitee));
    edit(pending, kInvitee, accepted(profile), 2);
    // As the pull-root registry answers: added now the first time only.
    std::vector<std::pair<Bytes, Bytes>> asked;
    const PullProfile pull = [&asked](const Bytes& uid, const Bytes& root) {
      const std::pair<Bytes, Bytes> entry{uid, root};
      // Looked up before the entry is appended, so the first request answers true and a repeat
      // answers false. That is what makes the first sweep wait and lets the second go ahead even
      // if the profile is still absent.
      const bool added = std::ranges::find(asked, entry) == asked.end();
      asked.push_back(entry);
      return added;
    };
    // The counter runs on across the cases, so each compares with its own starting value.
    const int signals = notified;
    EXPECT_EQ(sweep(pull), "") << c.name;
    const Bytes root(profile.bytes().begin(), profile.bytes().end());
    // Exactly one request, made under the inviter's identity. Contexts from earlier cases add
    // none, as their invitee is already in.
    EXPECT_EQ(asked, (std::vector<std::pair<Bytes, Bytes>>{{kInviter, root}})) << c.name;
    EXPECT_EQ(versions(context).size(), 0u) << c.name << ": admitted before the pull";
    EXPECT_EQ(notified, signals) << c.name;

    if (c.arrives) {
      // Besides delivering the profile, this checks that the hash predicted earlier is the one the
      // store gives it; otherwise the acceptance would name some other document.
      ASSERT_EQ(store().insert("profile", ds::Document(Value(std::move(fields))), *c.arrives), profile) << c.name;
    }
    EXPECT_EQ(sweep(pull), "") << c.name;
    Map member{{"role", "member"}, {"userId", Value(kInvitee)}};
    // Goes in front of role, the order of the expected entry in the first admission test.
    if (c.kept) member.emplace(member.begin(), "profileHash", Value::bytes(profile.span()));
    EXPECT_EQ(members(context), cb::diagnostic(Array{kAdmin, member})) << c.name;
    EXPECT_EQ(notified, signals + 1) << c.name;
  }

  // A root that cannot be added (no such identity here, say): nothing to
  // wait for, the invitee is admitted without the profile.
  const ds::Hash context = workspace();
  edit(invite(context), kInvitee, accepted(future_profile(kInvitee).first), 2);
  // A single sweep is enough here: false on the very first request means there is no pull to wait
  // for.
  EXPECT_EQ(sweep([](const Bytes&, const Bytes&) { return false; }), "");
  EXPECT_EQ(members(context), cb::diagnostic(Array{kAdmin, Map{{"role", "member"}, {"userId", Value(kInvitee)}}}));
}

TEST_F(AdmissionTest, InvitesPassedOverInSilence) {
  struct Case {
    const char* name;
    // A function rather than a hash, so that the documents of a case are created just before its
    // own sweep and not all at once when the table is built.
    std::function<ds::Hash()> context;  // whose members must stay as they are
  };
  auto accepted_invite = [&](const ds::Hash& context, const char* type) {
    edit(invite(context, type), kInvitee, accepted(), 2);
    return context;
  };
  const std::vector<Case> cases = {
      {"invitee a member already, with another role",
       [&] {
         // The invitee must stay admin: an acceptance neither changes the role of an existing
         // member nor adds a second entry.
         return accepted_invite(workspace(Array{kAdmin, Map{{"userId", Value(kInvitee)}, {"role", "admin"}}}),
                                "workspace");
       }},
      {"context type in another case", [&] { return accepted_invite(workspace(), "Workspace"); }},
      {"context type outside the six", [&] { return accepted_invite(workspace(), "profile"); }},
      {"context of another type than it says", [&] { return accepted_invite(workspace(), "discussion"); }},
      {"created accepted, never accepted by the invitee",
       [&] {
         const ds::Hash context = workspace();
         // The status is right but stands in the creation, which the inviter signed. No edit by
         // the invitee exists to count as an acceptance.
         invite(context, "workspace", "accepted");
         return context;
       }},
      // The inviter wrote the invite's rules so that it could answer for
      // the invitee: its own acceptance admits nobody.
      {"accepted by the inviter",
       [&] {
         const ds::Hash context = workspace();
         const ds::Hash pending = invite(context, "workspace", "pending", Value(Map{{"*", "uid"}}));
         edit(pending, kInviter, accepted(), 2);
         return context;
       }},
  };
  for (const auto& c : cases) {
    const ds::Hash context = c.context();
    const std::string before = members(context);
    // The count is compared as well as the text, because an edit that wrote the same members again
    // would leave the text unchanged.
    const std::size_t edits = versions(context).size();
    const int signals = notified;
    EXPECT_EQ(sweep(), "") << c.name;
    EXPECT_EQ(members(context), before) << c.name;
    EXPECT_EQ(versions(context).size(), edits) << c.name;
    EXPECT_EQ(notified, signals) << c.name;
  }
}

TEST_F(AdmissionTest, AMemberWithInvalidHexIsPassedOverAndTheOthersStillCount) {
  // In the store the invitee is a member. The rendered row is replaced below while the store stays
  // as it is, so the outcome depends on how the sweep reads that row.
  const ds::Hash context = workspace(Array{kAdmin, Map{{"userId", Value(kInvitee)}, {"role", "member"}}});
  edit(invite(context), kInvitee, accepted(), 2);
  // The rendered row as a peer's odd content could leave it: a member whose
  // id is no hex before the invitee.
  const std::string content = json{{"name", "Acme"},
                                   {"members", json::array({json{{"userId", json{{"__buf", "zz"}}}},
                                                            json{{"userId", json{{"__buf", hex_encode(kInvitee)}}}},
                                                            json{{"userId", "plain text"}}})}}
                                  .dump();
  {
    std::lock_guard lock(rendered->lock);
    const ds::sqlite::SqlValue params[] = {content, ds::sqlite::Blob(context.bytes().begin(), context.bytes().end())};
    // Exactly one row must change; with none the sweep would see the ordinary rendering and the
    // odd ids would go untested.
    ASSERT_EQ(rendered->conn.execute("UPDATE workspace SET content = ? WHERE hash = ?", params), 1);
  }
  EXPECT_EQ(sweep(), "");
  // Had the scan given up at the entry with bad hex, the invitee after it would have looked absent
  // and been admitted a second time.
  EXPECT_EQ(versions(context).size(), 0u);
  EXPECT_EQ(notified, 0);
}

TEST_F(AdmissionTest, ACreatorThisDeviceDoesNotHoldIsReportedOnEveryRun) {
  const ds::Hash context = workspace();
  edit(invite(context), kInvitee, accepted(), 2);
  // Dropped once the workspace and the invite are signed, so the first signature to fail is that
  // of the membership edit.
  signer->drop(kInviter);
  for (int run = 0; run < 2; ++run) {
    const std::string log = sweep();
    EXPECT_TRUE(log.starts_with("[invites] join member failed: ")) << log;
    // One line per run, and the second run reports again: the failure is not remembered, and the
    // invite stays eligible for a later sweep.
    EXPECT_EQ(std::ranges::count(log, '\n'), 1) << log;
  }
  EXPECT_EQ(versions(context).size(), 0u);
  EXPECT_EQ(notified, 0);
}

TEST_F(AdmissionTest, AnUnreadableInviteTableEndsTheRunWithOneLine) {
  {
    std::lock_guard lock(rendered->lock);
    // Run under the lock in a block of its own, so the lock is free again when the sweep starts.
    ASSERT_TRUE(rendered->conn.execute_batch("DROP TABLE invite;").has_value());
  }
  // The whole output is compared: the reason is SQLite's own message, and nothing may follow it.
  EXPECT_EQ(sweep(), "[invites] read accepted: no such table: invite\n");
}

}  // namespace
}  // namespace ostrel_backend::invites

// Cards and workspace public faces through the RPC server, over a real
// store whose renders go through the backend's render handler into
// rendered.db: when a card is created, updated, retired or refused, what it
// holds, how the cards are listed and opened; the workspace queries; the
// public face's derivation and permission; and concurrent first calls that
// must leave one document.
#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "app-base/render_notifier.h"
#include "app-base/start.h"
#include "app-base/tests/notify_fake.h"
#include "app-base/tests/rpc_client.h"
#include "app-base/tests/support.h"
#include "backend/app_state/shared_state.h"
#include "backend/gatekeeper.h"
#include "backend/local_tables.h"
#include "backend/notify.h"
#include "backend/register.h"
#include "backend/render.h"
#include "backend/workspaces/workspaces.h"
#include "document-store/operators.h"
#include "document-store/sqlite/sqlite_persistence.h"
#include "document-store/store.h"
#include "document-store/testing/fake_signing.h"

namespace ostrel_backend {
namespace {

namespace cb = common::cbor;
namespace ds = document_store;
namespace sq = document_store::sqlite;
using app_base::notifications::testing::FakePlatform;
using app_base::testing::Client;
using app_base::testing::field;
using cb::Array;
using cb::Bytes;
using cb::Map;
using cb::Value;
using Strings = std::vector<std::string>;

// kAlice is the author and caller unless a test says otherwise. kBob is a second identity, used
// where a call must be refused or a listing must leave his documents out.
const Bytes kAlice(32, 0xa1);
const Bytes kBob(32, 0xb2);
// The signal list passed with calls that create, update or retire a document. Calls whose outcome
// is none pass an empty list, since they change nothing.
const Strings kNotify = {"peer.notify"};

Bytes bytes_of(const ds::Hash& hash) { return Bytes(hash.bytes().begin(), hash.bytes().end()); }

// The value placed under share.public. Cards must carry it over unchanged, so the tests compare
// against this same constant.
const Value kPublic = Map{{"license", "ZID"}};
// Builds a complete file reference. The fill byte repeats over the 32-byte hash, so file_ref(1,
// ...) can be told from file_ref(5, ...) by its hash alone.
Value file_ref(std::uint8_t fill, const char* name) {
  return Map{{"hash", Bytes(32, fill)}, {"name", name}, {"type", "image/png"}, {"size", 10}};
}

// Runs each test against a real store and RPC server in a scratch directory. Tests write documents
// with put, channel or video, call endpoints through the client, and then read the store back with
// cards_of or count_of. Store writes are rendered into db, and signals travel over bus to the
// client, so an RPC reply, the stored documents and the signals can all be checked for one call.
class DocumentsRpcTest : public ::testing::Test {
 protected:
  // The order matters: the rendered database comes first, then the notifier state and the render
  // handler built on it, then the store that uses the handler, and last the endpoints and the
  // client. A fatal assertion here keeps the test body from running.
  void SetUp() override {
    (void)ds::Hash::of_bytes(Bytes{});
    ds::sqlite::DbKey key{};
    key.fill(0x42);
    // The result is a pair: the shared database, kept in the fixture for direct SQL, and a second
    // part that only the render handler takes.
    auto opened = app_base::open_rendered_db(scratch / "rendered.db", key);
    ASSERT_TRUE(opened.has_value()) << opened.error();
    db = opened->first;
    state = notify::create_state(nullptr, nullptr, db, fake.platform);
    RenderHooks hooks;
    // The hook reads the member each time it is called instead of holding its own copy, so the
    // fixture must outlive the handler's work. TearDown stops the handler for that reason.
    hooks.notifier = [this] { return state; };
    handler = std::make_shared<OstrelRenderHandler>(opened->second, db, std::move(hooks));
    auto persistence = ds::sqlite::SqlitePersistence::open(scratch / "ds.db");
    ASSERT_TRUE(persistence.has_value()) << persistence.error().message();
    // The handler is wrapped together with the bus, so that rendering a document can also raise
    // signals. The signer is a fake, which lets put insert for whichever author it is given.
    services->store = std::make_shared<ds::DocumentStore>(
        ds::DocumentStore(std::make_shared<ds::sqlite::SqlitePersistence>(std::move(*persistence)))
            .with_signer(std::make_shared<ds::fakes::FakeSigner>())
            .with_render_handler(std::make_shared<app_base::NotifyingRenderHandler>(handler, bus)));
    // No core behind the shared state: a pull-root addition answers 500.
    auto registered = register_app_endpoints(server, services, bus, db, shared_state::AppStates::create());
    ASSERT_TRUE(registered.has_value()) << registered.error();
    registration = std::move(*registered);
    client = std::make_unique<Client>(server);
    // Only peer.notify is passed on to the client. Other signal names are dropped here, so the
    // lists given to the client's calls need to speak of this one name only.
    bus->add_listener([this](std::string_view name, std::span<const Value>) {
      if (name == "peer.notify" && client) client->note_signal(name);
    });
  }
  void TearDown() override {
    // Both stops come before the members are destroyed, because the render hook and the bus
    // listener hold a pointer to this fixture. The ask listener may be absent, the handler is not.
    if (registration.ask_listener) registration.ask_listener->stop();
    handler->stop();
  }

  ds::DocumentStore& store() { return *services->store; }

  // Inserts a document as `author` and returns its hash as bytes, or empty bytes after recording a
  // failure. It adds uid and time itself, so callers leave those out. Each call takes the next
  // clock value, which makes later documents newer and gives the listing tests a known order.
  Bytes put(std::string_view type, Map content, const Bytes& author = kAlice) {
    content.emplace_back("uid", author);
    content.emplace_back("time", ++clock);
    // Write rules come from the type's schema unless the caller supplied its own. The schema is
    // dereferenced unchecked, so `type` must be one the store knows.
    if (std::none_of(content.begin(), content.end(), [](const cb::Entry& e) { return e.first == Value("write"); })) {
      content.emplace_back("write", ds::extract_write_rules(*store().get_schema(type)));
    }
    auto hash = store().insert(type, ds::Document(Value(std::move(content))), author);
    EXPECT_TRUE(hash.has_value()) << type << ": " << hash.error().message();
    return hash ? bytes_of(*hash) : Bytes{};
  }
  // Edits the document in place as `actor`, so its hash stays usable afterwards. Each given field
  // is replaced whole: setting share to {"self": true} also removes its public entry. `doc` must
  // be a 32-byte hash.
  void set(const Bytes& doc, const Bytes& actor, Map fields) {
    auto update = ds::Update::from_cbor_map(Value(Map{{"$set", std::move(fields)}}));
    ASSERT_TRUE(update.has_value());
    auto edited = store().edit(ds::Filter().by_hash(*ds::Hash::from_bytes(doc)), *update, actor);
    ASSERT_TRUE(edited.has_value()) << edited.error().message();
  }
  // Creates a channel that qualifies for a card: named, described, with an avatar and a public
  // share. The name is padded with spaces so that a card titled "Birds" proves the trimming.
  Bytes channel(Map extra = {}, const Bytes& author = kAlice) {
    Map content{{"name", "  Birds  "}, {"description", "Songs of the garden"}, {"avatar", file_ref(1, "a.png")},
                {"share", Map{{"public", kPublic}}}};
    // An entry in `extra` replaces the default with the same key, and is appended when there is
    // none. Thus {{"name", ""}} changes the name and leaves the description, avatar and share
    // alone.
    for (auto& entry : extra) {
      auto at = std::find_if(content.begin(), content.end(), [&](const cb::Entry& e) { return e.first == entry.first; });
      if (at != content.end()) {
        at->second = entry.second;
      } else {
        content.push_back(entry);
      }
    }
    return put("channel", std::move(content), author);
  }
  // Creates a video post whose share only refers to its parent, so its public value has to be
  // found through the channel. Passing an empty array for `tags` tests a card without tags.
  Bytes video(const Bytes& parent, Value tags = Array{"wren", "robin"}) {
    return put("videoPost", {{"parent", parent},
                             {"title", "Dawn"},
                             {"description", "Recorded at five"},
                             {"videoFile", Map{{"hash", Bytes(32, 7)}, {"name", "v.mp4"}, {"type", "video/mp4"},
                                               {"size", 99}, {"duration", 12.5}}},
                             {"tags", std::move(tags)},
                             {"share", Map{{"ref", "parent"}}}});
  }
  // The stored cards of `ref` (any owner), their contents.
  std::vector<ds::Document> cards_of(const Bytes& ref) {
    // The search names no owner, so a card made under the wrong identity would be counted as well.
    auto found = store().find(ds::Filter().eq("_type", Value("card")).eq("ref", Value(ref)));
    EXPECT_TRUE(found.has_value());
    std::vector<ds::Document> out;
    // After a failed search the loop runs over an empty result, so the caller gets no cards and
    // the failure recorded above explains why.
    for (auto& [hash, stored] : found.value_or(decltype(found)::value_type{})) out.push_back(stored.doc);
    return out;
  }
  // Counts over all owners. A failed search records a failure and yields 0, so a test expecting 0
  // cannot pass by accident.
  std::size_t count_of(std::string_view type) {
    auto found = store().find(ds::Filter().eq("_type", Value(std::string(type))));
    EXPECT_TRUE(found.has_value());
    return found ? found->size() : 0;
  }
  // The arguments go out as [uid, ref], the reverse of this helper's parameters, so that most
  // tests need to name only the document.
  Value ensure(const Bytes& ref, const Strings& signals = kNotify, const Bytes& uid = kAlice) {
    return client->ok("card.ensure", Array{uid, ref}, signals);
  }
  // Builds the expected reply. The card entry is present for created and updated, and left out for
  // retired and none, where there is no card to point to.
  static Value outcome(const char* name, std::optional<Value> card = {}) {
    Map map{{"outcome", name}};
    if (card) map.emplace_back("card", *card);
    return map;
  }

  // Declared first, so it is in force before the other members are built and is destroyed after
  // them.
  app_base::testing::ScopedEnv gatekeeper{"GATEKEEPER_SOCKET", nullptr};
  // Holds both database files, and is declared before the handles to them so that the directory
  // outlives those members.
  app_base::testing::ScratchDir scratch;
  FakePlatform fake;
  std::shared_ptr<app_base::RenderedDb> db;
  std::shared_ptr<notify::NotifierState> state;
  std::shared_ptr<OstrelRenderHandler> handler;
  std::shared_ptr<app_base::Services> services = std::make_shared<app_base::Services>();
  std::shared_ptr<app_base::SignalBus> bus = app_base::SignalBus::create();
  std::shared_ptr<sdk::Server> server = sdk::Server::create();
  Registration registration;
  std::unique_ptr<Client> client;
  // The time of the latest document. put raises it before use, so the first document gets 1, and a
  // test that inserts directly raises it in the same way.
  std::uint64_t clock = 0;
};

// Follows one channel's card through its whole life, with the same call each time: the outcome
// depends on the channel's present state and on whether a card is stored.
TEST_F(DocumentsRpcTest, ACardIsCreatedUpdatedAndRetiredWithItsDocumentsPublicShare) {
  const Bytes birds = channel();
  const Value created = ensure(birds);
  const Value* card = field(created, "card");
  ASSERT_NE(card, nullptr) << cb::diagnostic(created);
  // The hash is taken from the reply itself, so this checks the outcome and the reply's shape. The
  // next call then proves the hash stable: a repeated ensure updates the same card and does not
  // make another.
  EXPECT_EQ(created, outcome("created", *card));
  EXPECT_EQ(ensure(birds), outcome("updated", *card));

  auto cards = cards_of(birds);
  ASSERT_EQ(cards.size(), 1u);
  EXPECT_EQ(*cards[0].get("title"), Value("Birds"));
  EXPECT_EQ(*cards[0].get("summary"), Value("Songs of the garden"));
  // Fill byte 1 is that of the channel's avatar, which shows where a channel card's poster comes
  // from.
  EXPECT_EQ(*field(*cards[0].get("poster"), "hash"), Value(Bytes(32, 1)));
  EXPECT_EQ(*field(*cards[0].get("poster"), "size"), Value(10)) << "copied whole";
  EXPECT_EQ(*cards[0].get("refType"), Value("channel"));
  EXPECT_EQ(*cards[0].get("share"), Value(Map{{"public", kPublic}}));
  EXPECT_EQ(cards[0].get("tags"), nullptr);

  // The channel stops being public: its card goes; then there is none.
  set(birds, kAlice, {{"share", Map{{"self", true}}}});
  // The first call after the change deletes the card and signals it. The second finds nothing to
  // delete, so it answers none and signals nothing.
  EXPECT_EQ(ensure(birds), outcome("retired"));
  EXPECT_TRUE(cards_of(birds).empty());
  EXPECT_EQ(ensure(birds, {}), outcome("none"));

  // A blank name makes no card either.
  const Bytes blank = channel({{"name", " \u3000 "}});
  // U+3000 is the ideographic space. Trimming ASCII spaces alone would leave it as a title and
  // produce a card.
  EXPECT_EQ(ensure(blank, {}), outcome("none"));
}

TEST_F(DocumentsRpcTest, AVideoPostTakesItsChannelsPublicValueAndItsCardGoesWithTheChannel) {
  const Bytes birds = channel();
  const Bytes dawn = video(birds);
  // The second video differs only in its empty tag list, for which the card must leave the tags
  // entry out and not store an empty array.
  const Bytes plain = video(birds, Array{});
  ASSERT_EQ(field(ensure(birds), "outcome")->as_text(), "created");
  ASSERT_EQ(field(ensure(dawn), "outcome")->as_text(), "created");
  ASSERT_EQ(field(ensure(plain), "outcome")->as_text(), "created");

  auto cards = cards_of(dawn);
  ASSERT_EQ(cards.size(), 1u);
  // The video's own share holds no public value, so this one can only have come from the channel.
  EXPECT_EQ(*cards[0].get("share"), Value(Map{{"public", kPublic}}));
  EXPECT_EQ(*cards[0].get("parentRef"), Value(birds));
  EXPECT_EQ(*cards[0].get("tags"), Value(Array{"wren", "robin"}));
  EXPECT_EQ(*cards[0].get("duration"), Value(12.5));
  EXPECT_EQ(cards_of(plain)[0].get("tags"), nullptr);

  // card.list pages newest first and filters by type.
  const Value videos = client->ok("card.list", Array{Map{{"refType", "videoPost"}, {"limit", 10}}});
  ASSERT_EQ(videos.as_array().size(), 2u);
  for (const Value& item : videos.as_array()) EXPECT_EQ(*field(item, "refType"), Value("videoPost"));
  // Three cards exist, one for the channel and two for videos. Skipping two leaves one, which also
  // fits the limit.
  EXPECT_EQ(client->ok("card.list", Array{Map{{"limit", 1}, {"skip", 2}}}).as_array().size(), 1u);
  // Malformed filters are ignored, not refused: text in place of the argument array, or a number
  // as refType, lists all three cards. An empty text is still a valid filter, and it matches no
  // card.
  EXPECT_EQ(client->ok("card.list", "anything").as_array().size(), 3u);
  EXPECT_EQ(client->ok("card.list", Array{Map{{"refType", 7}}}).as_array().size(), 3u);
  EXPECT_TRUE(client->ok("card.list", Array{Map{{"refType", ""}}}).as_array().empty());

  // The channel is deleted: its card and its videos' cards are retired.
  ASSERT_TRUE(store().delete_(*ds::Hash::from_bytes(birds), kAlice).has_value());
  // Only the channel is named in the call, yet the count below drops from three cards to none:
  // retiring a channel's card takes the cards of its videos along.
  EXPECT_EQ(ensure(birds), outcome("retired"));
  EXPECT_EQ(count_of("card"), 0u);
  EXPECT_EQ(ensure(birds, {}), outcome("none"));
}

TEST_F(DocumentsRpcTest, CardSummariesAreCutByCharacters) {
  // 300 two-byte characters: 279 of them and the ellipsis.
  std::string long_text;
  for (int i = 0; i < 300; ++i) long_text += "é";
  const Bytes birds = channel({{"description", long_text}});
  ensure(birds);
  const std::string summary = cards_of(birds)[0].get("summary")->as_text();
  std::string expected;
  for (int i = 0; i < 279; ++i) expected += "é";
  // The ellipsis counts towards the limit: 279 characters and the ellipsis make 280. In bytes that
  // is 2 * 279 + 3 = 561, so a cut by bytes would give a different text.
  EXPECT_EQ(summary, expected + "\u2026");
}

TEST_F(DocumentsRpcTest, CardMethodsRefuseBadArgumentsOthersDocumentsAndUncardedTypes) {
  const Bytes birds = channel();
  // The discussion has a name and a public share, so its type is the only reason it gets no card.
  // That is the outcome none, not an error.
  const Bytes talk = put("discussion", {{"name", "Talk"}, {"share", Map{{"public", kPublic}}}});
  EXPECT_EQ(ensure(talk, {}), outcome("none"));

  struct Case {
    const char* op;
    Value args;
    const char* error;
  };
  // The rows go from the outside in: the argument's shape, the element types, the hash length,
  // then the document itself. Bad arguments answer 400, an unknown card 404, and a caller who does
  // not own the document 500.
  const std::vector<Case> cases = {
      {"card.ensure", Map{}, "400 expected [uid, hash]"},
      {"card.ensure", Array{kAlice}, "400 expected [uid: bytes, hash: bytes]"},
      {"card.ensure", Array{"alice", birds}, "400 expected [uid: bytes, hash: bytes]"},
      {"card.ensure", Array{kAlice, Bytes(31, 1)}, "400 hash must be 32 bytes"},
      {"card.ensure", Array{kBob, birds}, "500 card.ensure: only the document's owner may card it"},
      {"card.open", 1, "400 expected [uid, cardHash]"},
      {"card.open", Array{kAlice, "x"}, "400 expected [uid: bytes, cardHash: bytes]"},
      {"card.open", Array{kAlice, Bytes(32, 9)}, "404 card not found"},
  };
  for (const Case& c : cases) EXPECT_EQ(client->error(c.op, c.args), c.error) << cb::diagnostic(c.args);
  // None of the refused calls may leave a card behind, including Bob's, whose arguments were well
  // formed.
  EXPECT_EQ(count_of("card"), 0u);
}

TEST_F(DocumentsRpcTest, OpeningACardAsksSyncOnlyForAMissingDocument) {
  const Bytes birds = channel();
  const Value card = *field(ensure(birds), "card");
  // The channel is in the store, so the reply says present and nothing has to be pulled.
  EXPECT_EQ(client->ok("card.open", Array{kAlice, card}), Value(Map{{"ref", birds}, {"present", true}}));

  // A card of a document this device lacks: the pull-root addition is
  // asked, and its failure (no core to ask the host id of) is the answer.
  {
    // The connection is shared with the code under test, so it is used under its lock. The block
    // ends before the RPC, which looks up the row inserted here.
    std::lock_guard lock(db->lock);
    // The card goes straight into the rendered table, so the store has no document for its ref.
    // Rendered JSON writes bytes as hex under __buf: "5e" followed by 62 times "e" gives 64
    // digits, a valid 32-byte hash.
    const sq::SqlValue params[] = {sq::Blob(32, 0x77),
                                   fmt::format(R"({{"ref":{{"__buf":"{}"}},"refType":"channel"}})",
                                               std::string(64, 'e').replace(0, 2, "5e"))};
    ASSERT_TRUE(db->conn.execute("INSERT INTO card (hash, content) VALUES (?, ?)", params).has_value());
  }
  EXPECT_EQ(client->error("card.open", Array{kAlice, Bytes(32, 0x77)}),
            "500 no kernel attached");
  // A reference that is not hex.
  {
    std::lock_guard lock(db->lock);
    // "zz" has the right JSON shape but cannot be decoded, so the call must fail on the reference
    // itself and not reach the pull that the previous card ran into.
    const sq::SqlValue params[] = {sq::Blob(32, 0x78), std::string(R"({"ref":{"__buf":"zz"}})")};
    ASSERT_TRUE(db->conn.execute("INSERT INTO card (hash, content) VALUES (?, ?)", params).has_value());
  }
  EXPECT_EQ(client->error("card.open", Array{kAlice, Bytes(32, 0x78)}), "500 card.ref is not a hash");
}

// Checks that overlapping calls for the same document settle on one result, then that a second
// card inserted by hand is cleared away.
TEST_F(DocumentsRpcTest, ConcurrentEnsuresLeaveOneDocumentAndARetireRemovesDuplicates) {
  const Bytes birds = channel();
  const Bytes org = put("workspace", {{"name", "Acme"}, {"members", Array{}}});
  // Each round starts four threads, two for the card and two for the workspace's public face. Only
  // the first round can race to create, the later ones race to update.
  for (int round = 0; round < 4; ++round) {
    std::vector<std::future<Value>> calls;
    for (int i = 0; i < 2; ++i) {
      calls.push_back(std::async(std::launch::async, [&] {
        // Each thread has its own client. The bus listener feeds only the fixture's client, so
        // these calls pass no signal list.
        Client own(server);
        return own.ok("card.ensure", Array{kAlice, birds});
      }));
      calls.push_back(std::async(std::launch::async, [&] {
        Client own(server);
        // The null options are not a map, so the face is derived from the workspace alone.
        return own.ok("workspacePublic.ensure", Array{kAlice, org, Value()});
      }));
    }
    // Waits for every call before the next round, and rethrows here whatever a thread threw. The
    // lambdas borrow local variables, so none may outlive this loop.
    for (auto& call : calls) call.get();
  }
  EXPECT_EQ(cards_of(birds).size(), 1u);
  EXPECT_EQ(count_of("workspacePublic"), 1u);

  // A duplicate from elsewhere (an older version, another device): an
  // update keeps the first, a retire deletes both.
  auto original = cards_of(birds)[0];
  // The copy drops the entries whose key starts with an underscore, such as _type, and the old
  // time. The fresh time makes it a different document with the same ref, so the store then holds
  // two cards.
  Map copy = original.entries();
  std::erase_if(copy, [](const cb::Entry& e) {
    return e.first.is_text() && e.first.as_text().starts_with("_") ? true : e.first == Value("time");
  });
  copy.emplace_back("time", ++clock);
  ASSERT_TRUE(store().insert("card", ds::Document(Value(std::move(copy))), kAlice).has_value());
  ASSERT_EQ(cards_of(birds).size(), 2u);
  // The update has to bring the two cards back to one. Emptying the name afterwards makes the
  // channel unfit for a card, so the last ensure retires what is left.
  EXPECT_EQ(field(ensure(birds), "outcome")->as_text(), "updated");
  EXPECT_EQ(cards_of(birds).size(), 1u);
  set(birds, kAlice, {{"name", ""}});
  EXPECT_EQ(ensure(birds), outcome("retired"));
  EXPECT_EQ(count_of("card"), 0u);
}

TEST_F(DocumentsRpcTest, WorkspaceListAndGet) {
  const Bytes older = put("workspace", {{"name", "Old"}, {"members", Array{}}});
  const Bytes newer = put("workspace", {{"name", "New"}, {"members", Array{}}});
  put("workspace", {{"name", "Bob's"}, {"members", Array{}}}, kBob);
  // Keeps the order of the reply, so the comparisons below check the sorting as well as the
  // selection.
  auto names = [](const Value& list) {
    Strings out;
    for (const Value& item : list.as_array()) out.push_back(field(item, "name")->as_text());
    return out;
  };
  // Both identities' rows are on this device; each lists its own.
  EXPECT_EQ(names(client->ok("workspace.list", Array{kAlice})), (Strings{"New", "Old"}));
  EXPECT_EQ(names(client->ok("workspace.list", Array{kAlice, Map{{"skip", 1}}})), (Strings{"Old"}));
  EXPECT_EQ(names(client->ok("workspace.list", Array{kAlice, "no map"})), (Strings{"New", "Old"}));
  // An identity without workspaces gets an empty list, not an error.
  EXPECT_TRUE(client->ok("workspace.list", Array{Bytes(32, 0)}).as_array().empty());
  const Value got = client->ok("workspace.get", Array{newer});
  // The hash is not part of the stored content: the reply adds it ahead of the document's own
  // entries.
  EXPECT_EQ(got.as_map().front(), cb::Entry(Value("hash"), Value(newer)));
  EXPECT_EQ(*field(got, "name"), Value("New"));
  (void)older;

  // A missing uid and a wrongly typed hash are both argument errors with the same text. A
  // well-formed hash that matches no workspace answers 404.
  const std::vector<std::pair<std::pair<const char*, Value>, const char*>> errors = {
      {{"workspace.list", Map{}}, "400 args must be array"},
      {{"workspace.list", Array{}}, "400 expected [uid: bytes]"},
      {{"workspace.get", Array{"x"}}, "400 expected [uid: bytes]"},
      {{"workspace.get", Array{Bytes(32, 3)}}, "404 Workspace not found"},
  };
  for (const auto& [call, error] : errors) EXPECT_EQ(client->error(call.first, call.second), error) << call.first;
}

// Calls the derivation directly with plain values, so each row shows only which source wins: a
// usable option first, then the workspace's field, then the name "Workspace".
TEST_F(DocumentsRpcTest, ThePublicFaceIsDerivedFromOptionsThenTheWorkspace) {
  // The avatar has no size and carries an entry of its own. It is still accepted as a logo and
  // copied whole, extra entry included.
  const Value avatar = Map{{"hash", Bytes(32, 4)}, {"name", "logo.png"}, {"type", "image/png"}, {"extra", 1}};
  const Value ws = Map{{"name", "  Acme Ltd "}, {"description", " Tools "}, {"avatar", avatar}};
  const Value bare = Map{{"name", "   "}};
  const Value logo = file_ref(5, "l.png");
  // A member is reduced to userId, title and profileHash, so "x" disappears. The title keeps its
  // spaces, unlike the face's own name and description.
  const Value member = Map{{"userId", Bytes(20, 1)}, {"title", " Chief "}, {"profileHash", Bytes(32, 2)}, {"x", 1}};
  struct Case {
    const char* name;
    Value workspace;
    Value options;
    Value face;  // the entries after uid and org, before standard
  };
  // The member rows probe the bounds of userId: 20 and 64 bytes are kept, 19 and 65 dropped. A
  // 31-byte profileHash costs the member only that entry. When no member is left, the
  // publicMembers entry is omitted.
  const std::vector<Case> cases = {
      {"options not a map", ws, Value(), Map{{"name", "Acme Ltd"}, {"description", "Tools"}, {"logo", avatar}}},
      {"trimmed options win", ws, Map{{"name", " Beta "}, {"description", "D"}, {"logo", logo}},
       Map{{"name", "Beta"}, {"description", "D"}, {"logo", logo}}},
      {"blank options fall back", ws, Map{{"name", "  "}, {"description", ""}},
       Map{{"name", "Acme Ltd"}, {"description", "Tools"}, {"logo", avatar}}},
      {"a logo without type falls back", ws,
       Map{{"logo", Map{{"hash", Bytes(32, 5)}, {"name", "l.png"}}}},
       Map{{"name", "Acme Ltd"}, {"description", "Tools"}, {"logo", avatar}}},
      {"no name anywhere", bare, Map{{"name", 7}}, Map{{"name", "Workspace"}}},
      {"public members filtered", bare,
       Map{{"publicMembers", Array{member, Map{{"userId", Bytes(19, 1)}}, Map{{"userId", Bytes(65, 1)}}, 3, Map{},
                                   Map{{"userId", Bytes(64, 1)}, {"profileHash", Bytes(31, 2)}}}}},
       Map{{"name", "Workspace"},
           {"publicMembers", Array{Map{{"userId", Bytes(20, 1)}, {"title", " Chief "}, {"profileHash", Bytes(32, 2)}},
                                   Map{{"userId", Bytes(64, 1)}}}}}},
      {"every member dropped", bare, Map{{"publicMembers", Array{Map{{"userId", Bytes(19, 1)}}}}},
       Map{{"name", "Workspace"}}},
  };
  const Bytes org(32, 0x0a);
  for (const Case& c : cases) {
    Map expected{{"uid", kAlice}, {"org", org}};
    for (const auto& entry : c.face.as_map()) expected.push_back(entry);
    expected.emplace_back("standard", "workspacePublic@1");
    // None of the workspace values above has a share, so the derivation supplies this public value
    // itself.
    expected.emplace_back("share", Map{{"public", kPublic}});
    expected.emplace_back("write", Map{{"*", "uid"}, {"$delete", "uid"}});
    // Comparing the diagnostic text makes a failing row print both faces in readable form.
    EXPECT_EQ(cb::diagnostic(workspaces::public_face(c.workspace, org, kAlice, c.options)),
              cb::diagnostic(Value(std::move(expected))))
        << c.name;
  }
}

TEST_F(DocumentsRpcTest, OnlyTheCreatorOwnersAndAdminsPublishAndACallReplacesTheFace) {
  const Bytes carol(32, 0xc3);
  const Bytes dave(32, 0xd4);
  // Alice is not among the members: she may publish because she created the document. Carol is
  // listed twice, and her admin row must count although a member row comes first. Bob is a plain
  // member and must be refused.
  const Bytes org = put("workspace", {{"name", "Acme"},
                                      {"members", Array{Map{{"userId", kBob}, {"role", "member"}},
                                                        Map{{"userId", carol}, {"role", "member"}},
                                                        Map{{"userId", carol}, {"role", "admin"}},
                                                        Map{{"userId", dave}, {"role", "owner"}}}}});
  using workspaces::ensure_may_publish;
  const Value ws = store().get(*ds::Hash::from_bytes(org)).value()->value();
  EXPECT_TRUE(ensure_may_publish(ws, kAlice));
  EXPECT_TRUE(ensure_may_publish(ws, carol));
  EXPECT_TRUE(ensure_may_publish(ws, dave));
  EXPECT_EQ(ensure_may_publish(ws, kBob).error(), "only the workspace owner or an admin may publish its public face");

  // Bob may be shown as a public member although he may not publish. His 32-byte id lies within
  // the accepted lengths.
  const Value first = client->ok("workspacePublic.ensure",
                                 Array{kAlice, org, Map{{"publicMembers", Array{Map{{"userId", kBob}}}}}}, kNotify);
  ASSERT_EQ(field(first, "outcome")->as_text(), "created");
  const Value public_hash = *field(first, "public");
  // Reads the stored face anew on each call. It takes the first match, so a face must already
  // exist.
  auto face = [&] {
    auto found = store().find(ds::Filter().eq("_type", Value("workspacePublic")));
    return found.value().front().second.doc;
  };
  EXPECT_NE(face().get("publicMembers"), nullptr);
  // The same hash comes back, so the face was replaced in place. Empty options derive no public
  // members, and the old ones must not survive from the first call.
  EXPECT_EQ(client->ok("workspacePublic.ensure", Array{kAlice, org, Map{}}, kNotify),
            Value(Map{{"outcome", "updated"}, {"public", public_hash}}));
  EXPECT_EQ(face().get("publicMembers"), nullptr) << "a field no longer derived goes";

  const Bytes talk = put("discussion", {{"name", "Talk"}});
  // The arguments are checked first and answer 400. A missing workspace, a document of another
  // type and a caller without the right to publish answer 500.
  const std::vector<std::pair<Value, const char*>> errors = {
      {Map{}, "400 expected [uid, orgHash, options]"},
      {Array{kAlice, org}, "400 expected [uid: bytes, orgHash: bytes, options: map]"},
      {Array{kAlice, Bytes(31, 1), Map{}}, "400 org hash must be 32 bytes"},
      {Array{kAlice, Bytes(32, 1), Map{}}, "500 workspace not found"},
      {Array{kAlice, talk, Map{}}, "500 document is not a workspace"},
      {Array{kBob, org, Map{}}, "500 only the workspace owner or an admin may publish its public face"},
  };
  for (const auto& [args, error] : errors) {
    EXPECT_EQ(client->error("workspacePublic.ensure", args), error) << cb::diagnostic(args);
  }
  // The one face from the calls above is still the only one, so the refused calls created nothing.
  EXPECT_EQ(count_of("workspacePublic"), 1u);
}

}  // namespace
}  // namespace ostrel_backend

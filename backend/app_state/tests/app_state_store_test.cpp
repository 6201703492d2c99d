// The shared state through the backend's own store, signed by a real
// quon-core process: genesis documents made once, status entries of this
// device, the device states of the identity and their resolved settings.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "app-base/tests/support.h"
#include "backend/app_state/app_state.h"
#include "backend/app_state/shared_state.h"
#include "backend/node.h"
#include "backend/start.h"
#include "core/tests/core_process.h"
#include "document-store/sqlite/sqlite_persistence.h"
#include "document-store/testing/fake_signing.h"

namespace ostrel_backend::app_state {
namespace {

namespace ds = document_store;
namespace fs = std::filesystem;
using cb::Map;
using cb::Value;

// Each test gets its own scratch directory, core process, backend and identity from the fixture.
// handle() then makes an app's root document and this device's host document and ties both hashes
// into an AppState, the object under test. Tests write through that handle and read back through
// field_of and stored_count, which ask the store itself, so a write is judged by what was stored
// and not only by what the call returned. The last test needs no core: it builds its own SQLite
// store with a fake signer, to hold device states with a malformed hid.
constexpr char kApp[] = "ostrel-app-state-test";

// A quon-core process, a headless backend on it and the identity it holds.
class SharedStateTest : public ::testing::Test {
 protected:
  // The steps depend on each other: the core comes up first, the backend connects to its socket,
  // and uid, store and hid are then read from the running backend. A failed ASSERT ends SetUp at
  // once, and GoogleTest then skips the test body but still calls TearDown.
  void SetUp() override {
    (void)ds::Hash::of_bytes(cb::Bytes{});
    core = std::make_unique<quon::testing::CoreProcess>(
        std::vector<std::string>{"-p", "0", "-b", "-l", "-n", "-t", "unix:" + socket.string()},
        (scratch / "core").string());
    // The backend is started only after the core has printed this line; if it never appears, the
    // core's whole output becomes the failure message.
    ASSERT_TRUE(core->wait_for("ICE off (-n)\n")) << core->output();
    ::testing::internal::CaptureStderr();
    // Standard error is captured only around the start, which keeps startup messages out of the
    // test log. A failed start is still reported, through the error in the returned value.
    auto started = setup_headless_named(scratch / "state", app_base::SocketLink{socket, {"ostrel"}, true}, kApp);
    (void)::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(started.has_value()) << started.error();
    backend.emplace(std::move(*started));
    // Starts out as an error, because a default-made std::expected would hold a value and read as
    // success.
    std::expected<node::HeldIdentity, std::string> held = std::unexpected(std::string("not tried"));
    // The identity may not be available at the first try, so the call is repeated for up to 120
    // seconds. Each try overwrites held, which makes the printed error that of the last one.
    ASSERT_TRUE(app_base::testing::eventually(
        [&] {
          held = node::ensure_identity(*backend->services, "alice");
          return held.has_value();
        },
        std::chrono::seconds(120)))
        << held.error();
    uid = held->uid;
    store = backend->services->store;

    auto info = fetch_host_info(*backend->services);
    ASSERT_TRUE(info.has_value()) << info.error();
    const Value* hid_value = info->find("hid");
    ASSERT_TRUE(hid_value != nullptr && hid_value->is_bytes()) << cb::diagnostic(*info);
    // Copied into the fixture, since hid_value points into info, which ends with SetUp.
    hid = hid_value->as_bytes();
  }
  void TearDown() override {
    // The backend goes first because it is the core's client. Both checks are needed: after a
    // SetUp that stopped early, either one may be unset.
    if (backend) backend->stop();
    if (core) core->stop();
  }

  // The identity's state in `app` on this device, its documents made.
  AppState handle(std::string_view app) {
    // The root comes first because the host document names the root's hash as its parent. Calling
    // this again for the same app finds the same two documents, as their hashes follow from app,
    // uid and hid alone.
    auto root = ensure_genesis(*store, root_genesis(app, uid), "appState", uid);
    EXPECT_TRUE(root.has_value()) << root.error().message();
    auto host = ensure_genesis(*store, host_genesis(*root, uid, hid), "hostState", uid);
    EXPECT_TRUE(host.has_value()) << host.error().message();
    return AppState{shared_state::schema(), uid, hid, store, *root, *host};
  }

  // Walks the path one key at a time from the document's top value. A missing document or key
  // gives a null Value, so comparing with Value() is how a test asserts absence; a stored null
  // would look the same.
  Value field_of(const ds::Hash& hash, std::initializer_list<std::string_view> path) {
    auto doc = store->get(hash);
    EXPECT_TRUE(doc.has_value() && doc->has_value()) << hash.to_hex();
    if (!doc || !doc->has_value()) return Value();
    // A pointer into doc, moved along without copying; the return copies the value out before doc
    // is destroyed.
    const Value* at = &(*doc)->value();
    for (std::string_view key : path) {
      at = at->find(key);
      if (at == nullptr) return Value();
    }
    return *at;
  }

  // Matches both fields by equality. A failed query also gives 0, but the EXPECT has marked the
  // test as failed by then.
  std::size_t stored_count(std::string_view type, std::string_view app) {
    auto found = store->find(ds::Filter().eq("_type", Value(type)).eq("app", Value(app)));
    EXPECT_TRUE(found.has_value());
    return found ? found->size() : 0;
  }

  // Members are built in this order and destroyed in reverse. The environment settings are
  // therefore in force before SetUp starts the core, and the scratch directory, on which the
  // socket path depends, outlives the core, backend and store declared after it.
  app_base::testing::ScopedEnv keystore{"QUON_KEYSTORE", "off"};
  app_base::testing::ScopedEnv gatekeeper{"GATEKEEPER_SOCKET", nullptr};
  app_base::testing::ScratchDir scratch;
  fs::path socket = scratch / "core.sock";
  std::unique_ptr<quon::testing::CoreProcess> core;
  std::optional<HeadlessBackend> backend;
  std::shared_ptr<ds::DocumentStore> store;
  cb::Bytes uid;
  cb::Bytes hid;
};

TEST_F(SharedStateTest, EnsureGenesisStoresOneDocumentWhetherCalledTwiceInARowOrAtOnce) {
  EXPECT_EQ(hid.size(), 32u);
  // In a row.
  const ds::Hash want = root_hash("row", uid);
  for (int i = 0; i < 2; ++i) {
    auto got = ensure_genesis(*store, root_genesis("row", uid), "appState", uid);
    ASSERT_TRUE(got.has_value()) << got.error().message();
    EXPECT_EQ(*got, want);
  }
  EXPECT_EQ(stored_count("appState", "row"), 1u);

  // At once, from two threads let go together.
  std::atomic<bool> go{false};
  // Both slots begin as errors, so a thread that never delivered a result fails the check below.
  // Each thread writes only its own slot and join comes before the reads, so no lock is needed.
  std::expected<ds::Hash, ds::StoreError> results[2] = {std::unexpected(ds::StoreError::not_found()),
                                                        std::unexpected(ds::StoreError::not_found())};
  std::vector<std::thread> threads;
  for (auto& result : results) {
    // The loop variable is itself a reference, so the capture reaches the array element and stays
    // valid after the iteration ends.
    threads.emplace_back([&] {
      while (!go.load()) std::this_thread::yield();
      result = ensure_genesis(*store, root_genesis("together", uid), "appState", uid);
    });
  }
  // Both threads spin until this store, so the first gets no head start while the second is being
  // created.
  go = true;
  for (std::thread& t : threads) t.join();
  for (auto& result : results) {
    ASSERT_TRUE(result.has_value()) << result.error().message();
    EXPECT_EQ(*result, root_hash("together", uid));
  }
  EXPECT_EQ(stored_count("appState", "together"), 1u);
  // One document alone would not rule out that the slower thread added an edit to it; an edit
  // count of 0 does.
  auto history = store->history(root_hash("together", uid), 10, 0);
  ASSERT_TRUE(history.has_value() && history->has_value());
  EXPECT_EQ((*history)->edit_count, 0u);

  // A document held already, edited since, is left as it is.
  const AppState state = handle("row");
  // Leaves a mark, addedAt 5, that the genesis document lacks. If the next ensure_genesis put the
  // document back to its first form, the field would be gone.
  auto edited = state.apply_update(state.root, AppState::set_or_unset("settings.pullRoots.r1", Value(Map{{"addedAt", 5}})));
  ASSERT_TRUE(edited.has_value()) << edited.error().message();
  auto again = ensure_genesis(*store, root_genesis("row", uid), "appState", uid);
  ASSERT_TRUE(again.has_value()) << again.error().message();
  EXPECT_EQ(*again, want);
  EXPECT_EQ(field_of(want, {"settings", "pullRoots", "r1", "addedAt"}), Value(5));
  EXPECT_EQ(state.host, host_hash(want, uid, hid));
}

TEST_F(SharedStateTest, SetStatusEntryWritesAndRemovesOneEntryOfThisDevicesHostState) {
  const AppState state = handle(kApp);
  const Value backup(Map{{"lender", cb::Bytes(32, 7)}, {"lenderHost", cb::Bytes(32, 8)}, {"size", 10}, {"time", 20}});
  ASSERT_TRUE(state.set_status_entry("backups", "a1", backup).has_value());
  ASSERT_TRUE(state.set_status_entry("backups", "a-2_Z", Value(1)).has_value());
  EXPECT_EQ(field_of(state.host, {"status", "backups", "a1"}), backup);
  EXPECT_EQ(field_of(state.host, {"status", "backups", "a-2_Z"}), Value(1));

  auto removed = state.set_status_entry("backups", "a1", std::nullopt);
  ASSERT_TRUE(removed.has_value()) << removed.error().message();
  // Compares the whole map, which shows that removing a1 took its key away, not just its value,
  // and left a-2_Z alone. The next check shows that nothing went to the root document.
  EXPECT_EQ(field_of(state.host, {"status", "backups"}), Value(Map{{"a-2_Z", 1}}));
  EXPECT_EQ(field_of(state.root, {"status"}), Value());

  AppState counting = state;
  // Declares a status row that is not a map. Entries need a map to live in, so "count" is refused
  // below as unknown although the schema lists it.
  counting.schema.status.push_back({"count", ValueKind::Int});
  const auto before = store->get(state.host);
  ASSERT_TRUE(before.has_value());
  struct Case {
    const char* key;
    const char* id;
    std::string want;
  };
  // The id is checked before the key is looked up: "nope" with "a.b" complains of the id, with
  // "a1" of the key. A malformed key such as "back.ups" is simply unknown here, whereas
  // check_entry refuses its form.
  const Case cases[] = {
      {"backups", "a.b", R"("a.b" is not a valid key or id (use A-Z a-z 0-9 _ -))"},
      {"backups", "", R"("" is not a valid key or id (use A-Z a-z 0-9 _ -))"},
      {"nope", "a.b", R"("a.b" is not a valid key or id (use A-Z a-z 0-9 _ -))"},
      {"nope", "a1", R"(unknown setting "nope")"},
      {"pullRoots", "a1", R"(unknown setting "pullRoots")"},
      {"count", "a1", R"(unknown setting "count")"},
      {"back.ups", "a1", R"(unknown setting "back.ups")"},
  };
  for (const Case& c : cases) {
    auto refused = counting.set_status_entry(c.key, c.id, Value(1));
    ASSERT_FALSE(refused.has_value()) << c.key << " " << c.id;
    EXPECT_NE(refused.error().schema_error(), nullptr);
    EXPECT_EQ(refused.error().message(), c.want);
  }
  // The document equals the copy taken before the loop, so no refused call wrote part of its
  // entry.
  EXPECT_EQ(store->get(state.host), before);

  // Another device's state that does not exist yet: the store's refusal.
  const AppState elsewhere{state.schema, uid, cb::Bytes(32, 0x33), store, state.root,
                           host_hash(state.root, uid, cb::Bytes(32, 0x33))};
  // Key and id pass the schema, so the call gets as far as the store, and the store's message must
  // come through unchanged.
  auto missing = elsewhere.set_status_entry("backups", "a1", Value(1));
  ASSERT_FALSE(missing.has_value());
  ASSERT_NE(missing.error().store_error(), nullptr);
  EXPECT_EQ(missing.error().message(), missing.error().store_error()->message());
}

TEST_F(SharedStateTest, LoadHostStatesListsEveryDeviceOfTheIdentity) {
  const AppState state = handle(kApp);
  const cb::Bytes other(32, 0x33);
  ASSERT_TRUE(ensure_genesis(*store, host_genesis(state.root, uid, other), "hostState", uid).has_value());
  // A device of the identity's state in another app is no device here.
  (void)handle("another app");

  auto states = state.load_host_states();
  ASSERT_TRUE(states.has_value()) << states.error().message();
  std::set<cb::Bytes> hids;
  for (const auto& [doc, device] : *states) {
    EXPECT_EQ(*doc.get("hid"), Value(device));
    EXPECT_EQ(doc.parent(), state.root);
    hids.insert(device);
  }
  // The set alone would hide a device listed twice, so the size of the list is checked as well.
  EXPECT_EQ(states->size(), 2u);
  EXPECT_EQ(hids, (std::set<cb::Bytes>{hid, other}));
}

TEST_F(SharedStateTest, ResolveSettingsReadsTheAppStateAndTheAskedDevicesState) {
  const AppState state = handle(kApp);
  const Value r1(Map{{"addedAt", 1}});
  ASSERT_TRUE(state.schema.check_entry("pullRoots", "r1", Scope::User).has_value());
  ASSERT_TRUE(state.apply_update(state.root, AppState::set_or_unset("settings.pullRoots.r1", r1)).has_value());
  // apply_update takes this although lending has only Host scope: the scope rule is applied again
  // when settings are resolved, so l must be missing from the result below.
  ASSERT_TRUE(state.apply_update(state.root, AppState::set_or_unset("settings.lending.l", Value(1))).has_value());
  // A layer that selects every linux desktop and sets lending, which only
  // a device's own state may set.
  ASSERT_TRUE(state
                  .apply_update(state.root, AppState::set_or_unset(
                                                "layers.L", Value(Map{{"match", "os:linux"},
                                                                      {"priority", 1},
                                                                      {"settings", Map{{"lending", Map{{"g", 1}}}}}})))
                  .has_value());
  ASSERT_TRUE(state.apply_update(state.host, AppState::set_or_unset("settings.pullRoots.r2", Value(2))).has_value());
  ASSERT_TRUE(state.apply_update(state.host, AppState::set_or_unset("settings.lending.x", Value(3))).has_value());
  // The layer's match reads this fact, so without it the layer would not be selected and its
  // lending entry would prove nothing.
  ASSERT_TRUE(state.apply_update(state.host, AppState::set_or_unset("facts.os", Value("linux"))).has_value());

  auto mine = state.resolve_settings(hid, {});
  ASSERT_TRUE(mine.has_value()) << mine.error().message();
  const Entries::value_type limit{"downloadLimit", Value(std::uint64_t{4} << 30)};
  // Under lending only x remains: l came from the appState and g from the layer, and neither scope
  // is allowed. Under pullRoots, r1 from the appState and r2 from the device's own state are
  // merged.
  EXPECT_EQ(*mine, (Entries{limit, {"lending", Value(Map{{"x", 3}})}, {"pullRoots", Value(Map{{"r1", r1}, {"r2", 2}})}}));

  // A device with no state yet: the defaults and the appState only.
  auto other = state.resolve_settings(cb::Bytes(32, 0x44), {});
  ASSERT_TRUE(other.has_value()) << other.error().message();
  EXPECT_EQ(*other, (Entries{limit, {"lending", Value(Map{})}, {"pullRoots", Value(Map{{"r1", r1}})}}));

  // Nothing stored at all for an app never used.
  const AppState unused{state.schema, uid, hid, store, root_hash("unused", uid), host_hash(root_hash("unused", uid), uid, hid)};
  // Neither document exists, which is no error and leaves the defaults. The local pullRoots entry
  // is dropped too, as that row does not allow Local scope.
  auto none = unused.resolve_settings(hid, {{"pullRoots", Value(Map{{"l", 0}})}});
  ASSERT_TRUE(none.has_value()) << none.error().message();
  EXPECT_EQ(*none, (Entries{limit, {"lending", Value(Map{})}, {"pullRoots", Value(Map{})}}));
}

// A store that checks no type schema can hold hostStates the backend's
// schema would refuse, as a peer with another schema could send them.
TEST(LoadHostStates, LeavesOutADeviceStateWithoutAByteStringHid) {
  (void)ds::Hash::of_bytes(cb::Bytes{});
  app_base::testing::ScratchDir scratch;
  auto opened = ds::sqlite::SqlitePersistence::open(scratch / "ds.db");
  ASSERT_TRUE(opened.has_value()) << opened.error().message();
  auto store = std::make_shared<ds::DocumentStore>(
      ds::DocumentStore(std::make_shared<ds::sqlite::SqlitePersistence>(std::move(*opened)))
          .with_signer(std::make_shared<ds::fakes::FakeSigner>()));
  const cb::Bytes uid(32, 1);
  const cb::Bytes hid(32, 2);
  auto root = ensure_genesis(*store, root_genesis("app", uid), "appState", uid);
  ASSERT_TRUE(root.has_value()) << root.error().message();
  ASSERT_TRUE(ensure_genesis(*store, host_genesis(*root, uid, hid), "hostState", uid).has_value());
  // Text, integer and null in place of bytes. Each document differs from the others in hid alone,
  // which is enough to give it a hash of its own, so all three are stored side by side.
  for (Value bad : {Value("0202"), Value(2), Value()}) {
    ds::Document doc = host_genesis(*root, uid, cb::Bytes{9});
    doc.set("hid", bad);
    ASSERT_TRUE(ensure_genesis(*store, doc, "hostState", uid).has_value()) << cb::diagnostic(bad);
  }
  ds::Document no_hid(Map{{"_type", "hostState"}, {"v", 1}, {"parent", Value::bytes(root->bytes())}, {"uid", uid}, {"time", 0}});
  ASSERT_TRUE(ensure_genesis(*store, no_hid, "hostState", uid).has_value());

  const AppState state{shared_state::schema(), uid, hid, store, *root, host_hash(*root, uid, hid)};
  auto states = state.load_host_states();
  ASSERT_TRUE(states.has_value()) << states.error().message();
  // Five hostStates share this root: the good one, the three with a wrong hid and the one with
  // none. Only the first is listed, and the others do not make the call fail.
  ASSERT_EQ(states->size(), 1u);
  EXPECT_EQ(states->front().second, hid);
}

}  // namespace
}  // namespace ostrel_backend::app_state

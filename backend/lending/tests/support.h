// What the lending tests share: a real document store with the backend's
// type schemas, signed by a fake signer; a core the test plays on a socket
// pair (host.get and identity.list); the shared state over both; a lender's
// store with its peer methods on a server, and borrowers reaching it in
// memory.
#pragma once

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "backend/app_state/shared_state.h"
#include "backend/lending/lending.h"
#include "backend/lending/store_methods.h"
#include "backend/register.h"
#include "backend/transfer/tests/support.h"
#include "document-store/sqlite/sqlite_persistence.h"
#include "document-store/testing/fake_signing.h"
#include "sdk/app.h"

namespace ostrel_backend::lending::testing {

namespace ds = document_store;
using namespace transfer::testing;

// The core's end of the app's connection, answered on a thread of its own:
// host.get with this device's host id, identity.list with `identities`.
class PlayedCore {
 public:
  explicit PlayedCore(cb::Bytes hid) : hid_(std::move(hid)) {
    int fds[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    core_fd_ = fds[0];
    writer_ = std::make_shared<sdk::StreamWriter>(::dup(fds[0]));
    auto app = sdk::App::spawn_with_streams(fds[1], std::nullopt, sdk::Key32{}, nullptr);
    EXPECT_TRUE(app.has_value());
    services->app = sdk::share_app(std::move(*app));
    thread_ = std::thread([this] { answer(); });
  }
  ~PlayedCore() {
    services->app.reset();
    ::shutdown(core_fd_, SHUT_RDWR);
    thread_.join();
    ::close(core_fd_);
  }
  void set_identities(std::vector<cb::Bytes> uids) {
    std::lock_guard lock(mutex_);
    identities_ = std::move(uids);
  }

  std::shared_ptr<app_base::Services> services = std::make_shared<app_base::Services>();

 private:
  void answer() {
    for (;;) {
      auto frame = sdk::read_frame(core_fd_);
      if (!frame) return;
      const Value* id = frame->find("id");
      const Value* op = frame->find("op");
      if (id == nullptr || op == nullptr || !op->is_text()) continue;
      Value data;
      if (op->as_text() == "host.get") {
        data = Value(Map{{"hid", Value(hid_)}, {"name", "lender desk"}});
      } else if (op->as_text() == "identity.list") {
        std::lock_guard lock(mutex_);
        Array list;
        for (const cb::Bytes& uid : identities_) list.push_back(Value(Map{{"uid", Value(uid)}, {"privkey", true}}));
        data = Value(std::move(list));
      }
      (void)sdk::write_frame(*writer_, Value(Map{{"ack", *id}, {"data", std::move(data)}}));
    }
  }

  cb::Bytes hid_;
  int core_fd_ = -1;
  std::shared_ptr<sdk::StreamWriter> writer_;
  std::thread thread_;
  std::mutex mutex_;
  std::vector<cb::Bytes> identities_;
};

// The shared state of a device over a real store and a played core.
struct StateWorld {
  app_base::testing::ScratchDir scratch;
  PlayedCore core{cb::Bytes(32, 0xB2)};
  std::shared_ptr<ds::DocumentStore> store;
  std::shared_ptr<shared_state::AppStates> states = shared_state::AppStates::create();

  StateWorld() {
    (void)ds::Hash::of_bytes(cb::Bytes{});
    auto persistence = ds::sqlite::SqlitePersistence::open(scratch / "ds.db");
    EXPECT_TRUE(persistence.has_value()) << persistence.error().message();
    store = std::make_shared<ds::DocumentStore>(
        ds::DocumentStore(std::make_shared<ds::sqlite::SqlitePersistence>(std::move(*persistence)))
            .with_signer(std::make_shared<ds::fakes::FakeSigner>()));
    for (ds::TypeSchema& schema : type_schemas()) {
      auto registered =
          store->register_type_schema(std::move(schema), ds::RenderKey::standard(), ds::RenderKey::standard());
      EXPECT_TRUE(registered) << registered.error().message();
    }
    core.services->store = store;
    states->attach(core.services);
  }

  // Writes settings.lending.{key} of this device's state raw (none: unset).
  void set_raw(const cb::Bytes& identity, const std::string& key, std::optional<Value> value) {
    auto state = states->ensure(identity);
    ASSERT_TRUE(state.has_value()) << state.error();
    auto applied = state->apply_update(
        state->host, app_state::AppState::set_or_unset("settings.lending." + key, std::move(value)));
    ASSERT_TRUE(applied.has_value()) << applied.error().message();
  }
};

// "code text" of an error, the data's diagnostic notation otherwise.
inline std::string outcome(const sdk::RpcResult<Value>& got) {
  if (got) return cb::diagnostic(*got);
  if (got.error().kind() == sdk::RpcError::Kind::Remote) {
    return std::to_string(got.error().code()) + " " + got.error().text();
  }
  return got.error().message();
}

// A lender: its store and peer methods; borrowers call it through links
// whose sessions map to the peers the test names.
struct LenderWorld : StateWorld {
  cb::Bytes lender = cb::Bytes(32, 0x01);  // the identity borrowers address
  std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>();
  std::shared_ptr<Lending> lending;
  std::shared_ptr<sdk::Server> server = sdk::Server::create();
  std::mutex peers_mutex;
  std::map<std::uint64_t, sdk::Peer> peers;
  std::vector<std::unique_ptr<MemoryLink>> links;

  LenderWorld() {
    lending = Lending::open(scratch.path(), states, clock);
    register_lender(*server, [this](std::uint64_t session) -> std::optional<sdk::Peer> {
      std::lock_guard lock(peers_mutex);
      auto found = peers.find(session);
      if (found == peers.end()) return std::nullopt;
      return found->second;
    }, lending);
  }

  // A borrower `ruid` addressing identity `luid` (the lender's by default).
  sdk::Rpc& borrower(const cb::Bytes& ruid, std::optional<cb::Bytes> luid = std::nullopt) {
    links.push_back(std::make_unique<MemoryLink>(server));
    sdk::Peer peer;
    peer.luid = luid.value_or(lender);
    peer.ruid = ruid;
    peer.rhid = cb::Bytes(32, 0x77);
    peer.rsid = cb::Bytes(32, 0x78);
    peer.protocol = "ostrel";
    std::lock_guard lock(peers_mutex);
    peers[links.back()->session] = peer;
    return *links.back()->rpc;
  }
  // A session the hub knows no peer of.
  sdk::Rpc& stranger() {
    links.push_back(std::make_unique<MemoryLink>(server));
    return *links.back()->rpc;
  }
  void grant(const cb::Bytes& borrower, std::uint64_t quota, std::optional<cb::Bytes> by = std::nullopt) {
    auto written = write_grant(*states, by.value_or(lender), borrower, quota);
    ASSERT_TRUE(written.has_value()) << written.error();
  }
  std::filesystem::path stored(const cb::Bytes& borrower, const cb::Bytes& hash) {
    return lending->dir(borrower) / common::hex_encode(hash);
  }
};

inline cb::Bytes sha(const cb::Bytes& bytes) {
  auto d = common::crypto::sha256(bytes);
  return cb::Bytes(d.begin(), d.end());
}

}  // namespace ostrel_backend::lending::testing

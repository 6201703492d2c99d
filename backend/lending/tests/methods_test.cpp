// The lending methods of the web UI: their argument tables, lending.list
// with the rows of withdrawn grants, lending.set 0 and lending.remove (an
// empty uid deletes nothing; another identity's grant keeps the files), and
// storage.lenders against scripted peers.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <thread>

#include "app-base/tests/rpc_client.h"
#include "backend/lending/methods.h"
#include "backend/lending/tests/support.h"

namespace ostrel_backend::lending {
namespace {

namespace fs = std::filesystem;
using namespace testing;
using app_base::testing::Client;

// Adds to the lender world what the web UI methods are built from: a signal bus, a file store, the
// transfer state that knows the online peers, and the server a Client calls. The order of the
// members is the order of construction: `transfer` is created from `bus` and `files.store`, so
// both must stay above it.
struct MethodsWorld : LenderWorld {
  std::shared_ptr<app_base::SignalBus> bus = app_base::SignalBus::create();
  StoreFixture files;
  std::shared_ptr<transfer::TransferState> transfer = transfer::TransferState::create(bus, files.store);
  std::shared_ptr<sdk::Server> app = sdk::Server::create();

  // The endpoints get the very `lending` and `transfer` objects the tests hold. A file put down by
  // keep_file or a peer announced with peer_online therefore shows up in the next call, with no
  // other wiring.
  MethodsWorld() { register_endpoints(*app, {core.services, bus, lending, transfer, files.store, nullptr}); }

  // Writes straight into the borrower's directory, past any grant or quota, so a test can have
  // stored bytes without a grant. `name` counts from 'a' and is repeated to 64 characters, the
  // length of a SHA-256 in hex: 0 gives 64 times "a", 1 gives 64 times "b". Values up to 5 stay
  // within the hex digits.
  void keep_file(const cb::Bytes& borrower, std::size_t size, std::uint8_t name) {
    fs::create_directories(lending->dir(borrower));
    std::ofstream(lending->dir(borrower) / std::string(64, static_cast<char>('a' + name)), std::ios::binary)
        << std::string(size, 'x');
  }
};

// Builds the expected row as diagnostic text. The tests compare strings, so the order of the keys
// and the spacing must match what cb::diagnostic prints.
std::string row(const cb::Bytes& uid, std::uint64_t quota, std::uint64_t used) {
  return "{\"uid\": h'" + common::hex_encode(uid) + "', \"quota\": " + std::to_string(quota) +
         ", \"used\": " + std::to_string(used) + "}";
}

TEST(LendingMethods, ArgumentTables) {
  MethodsWorld world;
  Client client(world.app);
  const Value l(world.lender);
  // A uid of the right type and 32 bytes long, so the cases that pass it fail for the quota alone.
  const Value u(cb::Bytes(32, 5));
  struct Case {
    std::string op;
    Value args;
    std::string expect;
  };
  // Each case breaks one rule: an argument missing, a negative or fractional quota, a uid of the
  // wrong type. The empty byte string has the right type, so only a check of its length can turn
  // it down.
  const std::vector<Case> cases = {
      {"lending.list", Value(Array{}), "400 expected [luid]"},
      {"lending.list", Value(Array{"luid"}), "400 expected [luid]"},
      {"lending.set", Value(Array{l, u}), "400 expected [luid, uid, quotaBytes]"},
      {"lending.set", Value(Array{l, u, -1}), "400 expected [luid, uid, quotaBytes]"},
      {"lending.set", Value(Array{l, u, 1.5}), "400 expected [luid, uid, quotaBytes]"},
      {"lending.set", Value(Array{l, "uid", 5}), "400 expected [luid, uid, quotaBytes]"},
      {"lending.set", Value(Array{l, Value(cb::Bytes{}), 5}), "400 expected [luid, uid, quotaBytes]"},
      {"lending.remove", Value(Array{l}), "400 expected [luid, uid]"},
      {"lending.remove", Value(Map{}), "400 expected [luid, uid]"},
      {"lending.remove", Value(Array{l, Value(cb::Bytes{})}), "400 expected [luid, uid]"},
  };
  // EXPECT rather than ASSERT, so one wrong row does not hide the others; the printed arguments
  // tell which row failed.
  for (const Case& c : cases) EXPECT_EQ(client.error(c.op, c.args), c.expect) << cb::diagnostic(c.args);
}

TEST(LendingMethods, ListSetAndRemove) {
  MethodsWorld world;
  Client client(world.app);
  const Value l(world.lender);
  const cb::Bytes b(32, 0xB0), c(32, 0xC0), d(32, 0xD0);
  // The fourth element shows that surplus arguments are accepted and do not change the grant.
  EXPECT_EQ(client.ok("lending.set", Value(Array{l, Value(b), 5000, "ignored"})), Value(true));
  EXPECT_EQ(client.ok("lending.set", Value(Array{l, Value(c), 100})), Value(true));
  world.keep_file(b, 700, 0);
  world.keep_file(d, 40, 1);  // d's grant is long gone; its file stays
  fs::create_directories(world.lending->dir(cb::Bytes(32, 0xE0)));  // empty, no grant: not listed
  // A directory whose name does not decode to a uid must be passed over, not fail the whole list.
  fs::create_directories(world.lending->root() / "not-hex");
  world.set_raw(world.lender, "zz", Value(3));  // a key that is not hex
  // The three rows cover the three cases: b has a grant and files, c a grant and nothing stored, d
  // files and no grant, which reads as quota 0. Comparing the whole text also proves that the
  // empty directory and the two malformed names add no row.
  EXPECT_EQ(cb::diagnostic(client.ok("lending.list", Value(Array{l}))),
            "[" + row(b, 5000, 700) + ", " + row(c, 100, 0) + ", " + row(d, 0, 40) + "]");

  // Setting 0 withdraws the grant; the files stay and show with quota 0.
  EXPECT_EQ(client.ok("lending.set", Value(Array{l, Value(b), 0})), Value(true));
  // Looks for each row anywhere in the text, so the check does not depend on where a row without a
  // grant is placed.
  const std::string listed = cb::diagnostic(client.ok("lending.list", Value(Array{l})));
  EXPECT_NE(listed.find(row(b, 0, 700)), std::string::npos) << listed;
  EXPECT_NE(listed.find(row(c, 100, 0)), std::string::npos) << listed;

  // Remove deletes the borrower's directory; for one that stored nothing it
  // answers true all the same.
  EXPECT_EQ(client.ok("lending.remove", Value(Array{l, Value(b)})), Value(true));
  EXPECT_FALSE(fs::exists(world.lending->dir(b)));
  EXPECT_EQ(client.ok("lending.remove", Value(Array{l, Value(c)})), Value(true));
  // Neither removal named d, so its row is all that is left. b lost its files as well as its
  // grant; otherwise it would still show with quota 0.
  EXPECT_EQ(cb::diagnostic(client.ok("lending.list", Value(Array{l}))), "[" + row(d, 0, 40) + "]");
}

TEST(LendingMethods, RemoveDeletesNothingForAnEmptyUidOrWhileAnotherIdentityGrants) {
  MethodsWorld world;
  Client client(world.app);
  const cb::Bytes other_identity(32, 0x02);
  // Both identities live on one node, and dir() takes only the borrower's uid, so they share one
  // directory per borrower. This is why a removal by one has to look at the other's grants before
  // it deletes.
  world.core.set_identities({world.lender, other_identity});
  const cb::Bytes b(32, 0xB0), c(32, 0xC0);
  world.keep_file(b, 10, 0);
  world.keep_file(c, 20, 1);
  // An empty uid names no borrower: every directory stays.
  EXPECT_EQ(client.error("lending.remove", Value(Array{Value(world.lender), Value(cb::Bytes{})})),
            "400 expected [luid, uid]");
  EXPECT_TRUE(fs::exists(world.lending->dir(b)) && fs::exists(world.lending->dir(c)));

  // Both identities lend to b: removing one grant keeps b's files.
  world.grant(b, 100);
  world.grant(b, 100, other_identity);
  EXPECT_EQ(client.ok("lending.remove", Value(Array{Value(world.lender), Value(b)})), Value(true));
  EXPECT_TRUE(fs::exists(world.lending->dir(b) / std::string(64, 'a')));
  // `used` is the same 10 bytes for either identity because both read the same directory; only the
  // quota belongs to the identity asked about. c has files but no grant from either, so both lists
  // show it with quota 0.
  EXPECT_EQ(cb::diagnostic(client.ok("lending.list", Value(Array{Value(world.lender)}))),
            "[" + row(b, 0, 10) + ", " + row(c, 0, 20) + "]");
  EXPECT_EQ(cb::diagnostic(client.ok("lending.list", Value(Array{Value(other_identity)}))),
            "[" + row(b, 100, 10) + ", " + row(c, 0, 20) + "]");
  // The second removal deletes them, and only them.
  EXPECT_EQ(client.ok("lending.remove", Value(Array{Value(other_identity), Value(b)})), Value(true));
  EXPECT_FALSE(fs::exists(world.lending->dir(b)));
  EXPECT_TRUE(fs::exists(world.lending->dir(c)));
}

TEST(StorageLenders, AsksEachDeviceOnceAndLeavesOutSilentAndRefusingPeers) {
  MethodsWorld world;
  Client client(world.app);
  EXPECT_EQ(cb::diagnostic(client.ok("storage.lenders", Value(Array{}))), "[]");

  // Makes a peer that acknowledges store.info with the given map under the request's own id, which
  // is how the waiting call finds its answer. Other requests get no reply.
  auto answering = [](Value info) {
    return ScriptedPeer::create([info](ScriptedPeer& p, const ScriptedPeer::Request& r) {
      if (r.op == "store.info") {
        p.rpc->handle_frame(Value(Map{{"ack", r.id}, {"data", info}}));
      }
    });
  };
  // The two channels answer with different numbers, so the resulting row shows which of them was
  // asked.
  auto twice = answering(Value(Map{{"quota", 5000}, {"used", 12}}));
  auto twice_again = answering(Value(Map{{"quota", 1}, {"used", 1}}));
  auto refusing = ScriptedPeer::create([](ScriptedPeer& p, const ScriptedPeer::Request& r) {
    p.err(r.id, 403, "no storage is lent to you here");
  });
  auto no_used = answering(Value(Map{{"quota", 77}}));
  auto silent_clock = std::make_shared<FakeClock>();
  auto silent = ScriptedPeer::create(nullptr);
  // Replaces the peer's rpc with one whose sender records the request and never answers. It runs
  // on a fake clock, so the timeout costs no real time. The peer owns the rpc and the rpc owns
  // this sender, so a strong pointer here would be a cycle that is never freed.
  silent->rpc = sdk::Rpc::with_sender(
      [weak = std::weak_ptr<ScriptedPeer>(silent)](const Value& frame) -> sdk::RpcResult<void> {
        if (auto self = weak.lock()) {
          std::lock_guard lock(self->mutex);
          // Only the number of requests matters to wait_requests, so the id and the arguments are
          // left as fillers.
          if (const Value* op = frame.find("op")) self->requests.push_back({0, op->as_text(), Value()});
          self->cv.notify_all();
        }
        // Reports the frame as sent. An error here would end the call at once, and the timeout
        // would go untested.
        return {};
      },
      silent_clock);

  // One device on two channels (another app id), a refusing one, a silent
  // one and one whose answer lacks `used`.
  sdk::Peer device = peer_named(0x10);
  sdk::Peer device_again = device;
  // Only rsid differs; ruid and rhid stay the same, and those two make it the same device.
  device_again.rsid = cb::Bytes(32, 0x99);
  world.transfer->peer_online(device, twice->rpc);
  world.transfer->peer_online(device_again, twice_again->rpc);
  world.transfer->peer_online(peer_named(0x20), refusing->rpc);
  world.transfer->peer_online(peer_named(0x30), silent->rpc);
  world.transfer->peer_online(peer_named(0x40), no_used->rpc);
  // The silent peer's call gives up once its clock passes 15 seconds.
  std::thread unblock([&] {
    ASSERT_TRUE(silent->wait_requests(1));
    const int since = silent_clock->waits();
    ASSERT_TRUE(silent_clock->wait_waits(since, 1));
    silent_clock->advance(sdk::Rpc::kCallTimeout + std::chrono::seconds(1));
  });
  // Blocks until the silent peer has timed out, which is why another thread has to move the clock.
  const Value lenders = client.ok("storage.lenders", Value(Array{}));
  unblock.join();
  ASSERT_TRUE(lenders.is_array());
  std::vector<std::string> rows;
  for (const Value& r : lenders.as_array()) rows.push_back(cb::diagnostic(r));
  // The answer's order is not fixed. Each row starts with the uid, so sorting the text puts the
  // rows in uid order.
  std::sort(rows.begin(), rows.end());
  const std::string hid10 = common::hex_encode(device.rhid);
  ASSERT_EQ(rows.size(), 2u) << cb::diagnostic(lenders);
  // Whichever channel the snapshot met first answered for the device.
  EXPECT_TRUE(rows[0] == "{\"uid\": h'" + common::hex_encode(device.ruid) + "', \"hid\": h'" + hid10 +
                             "', \"quota\": 5000, \"used\": 12}" ||
              rows[0] == "{\"uid\": h'" + common::hex_encode(device.ruid) + "', \"hid\": h'" + hid10 +
                             "', \"quota\": 1, \"used\": 1}")
      << rows[0];
  EXPECT_EQ(rows[1], "{\"uid\": h'" + common::hex_encode(peer_named(0x40).ruid) + "', \"hid\": h'" +
                         common::hex_encode(peer_named(0x40).rhid) + "', \"quota\": 77, \"used\": 0}");
  // A total of one shows that the second channel was never asked, rather than asked and its answer
  // dropped.
  EXPECT_EQ(twice->requests.size() + twice_again->requests.size(), 1u);

  // The helper thread has ended and nothing moves the fake clock any more, so a call reaching the
  // silent peer would not come back. It has to go offline before the next lookup.
  world.transfer->peer_offline(peer_named(0x30));
  auto found = find_lender(*world.transfer, peer_named(0x40).ruid, peer_named(0x40).rhid);
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(found->quota, 77u);
}

}  // namespace
}  // namespace ostrel_backend::lending

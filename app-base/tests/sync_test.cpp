// The app host's side of sync: the stop signals' exact form, the
// "sync.stopped" method, and start_sync without a core connection.
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "app-base/signal_bus.h"
#include "app-base/sync.h"

namespace app_base {
namespace {

// The report builder and the expected values share this luid, so a change to it here reaches both
// sides of each comparison.
const cbor::Bytes kLuid(32, 0x11);

// Only the signer varies between reports. The root is the hash of one fixed byte, so two reports
// built with the same signer give equal values.
sdk::StopReport report(std::optional<cbor::Bytes> signer) {
  return sdk::StopReport{kLuid, "a>b@c/d/ostrel", cbor::Bytes(32, 0xcd), std::move(signer),
                         sdk::Hash::of_bytes(cbor::Bytes{1})};
}

// Calls `op` on the server and gives the answer frames.
std::vector<cbor::Value> call(sdk::Server& server, std::uint64_t session, const std::string& op) {
  // The vector is shared because the sender captures it by value and is itself handed over as a
  // shared pointer; it stays valid even if the sender outlives this call.
  auto frames = std::make_shared<std::vector<cbor::Value>>();
  auto sender = std::make_shared<const sdk::ReplySender>([frames](const cbor::Value& f) -> sdk::RpcResult<void> {
    frames->push_back(f);
    return {};
  });
  // The id 7 is what the expected frames below carry as "ack". The frames are copied out right
  // after this call, so the tests see only answers sent before it returns.
  server.parse_with_bulk(cbor::Map{{"op", op}, {"args", cbor::Array{}}, {"id", 7}}, sender, nullptr, session);
  return *frames;
}

TEST(SyncSignals, StopReportForms) {
  const sdk::StopReport r = report(cbor::Bytes{9});
  const cbor::Bytes root(r.root.bytes().begin(), r.root.bytes().end());
  EXPECT_EQ(sync_error_value(r), cbor::Value(cbor::Map{{"kind", "unknownSigner"},
                                                       {"luid", cbor::Value(kLuid)},
                                                       {"root", cbor::Value(root)},
                                                       {"peer", "a>b@c/d/ostrel"},
                                                       {"uid", cbor::Value(cbor::Bytes(32, 0xcd))},
                                                       {"signerId", cbor::Value(cbor::Bytes{9})}}));
  // A missing signer keeps its key: the entry still has five members, with signerId last and null.
  // The list form starts at luid and has no "kind", unlike the six-member error value above.
  const cbor::Value list = stopped_list_value({report(std::nullopt)});
  ASSERT_EQ(list.as_array().size(), 1u);
  const cbor::Map& entry = list.as_array()[0].as_map();
  ASSERT_EQ(entry.size(), 5u);
  EXPECT_EQ(entry[0].first, cbor::Value("luid"));
  EXPECT_EQ(entry[4].first, cbor::Value("signerId"));
  EXPECT_TRUE(entry[4].second.is_null());
  // No reports give an empty array, not null. The last step of the next test relies on this form.
  EXPECT_EQ(stopped_list_value({}), cbor::Value(cbor::Array{}));
}

TEST(SyncStoppedMethod, AnswersTheListOfTheLastSignal) {
  auto server = sdk::Server::create();
  auto bus = SignalBus::create();
  register_stopped_endpoint(*server, *bus);
  const std::uint64_t session = server->open();
  // Before the first signal the method answers an empty list, not an error.
  const cbor::Value empty = cbor::Map{{"ack", 7}, {"data", cbor::Array{}}};
  EXPECT_EQ(call(*server, session, "sync.stopped"), std::vector<cbor::Value>{empty});

  // The signal's one argument is the whole list, hence the list wrapped in a further array when it
  // is emitted.
  const cbor::Value list = stopped_list_value({report(std::nullopt)});
  bus->emit("sync.stopped", cbor::Array{list});
  bus->emit("sync.stopped", cbor::Array{});  // no argument: ignored
  bus->emit("sync.error", cbor::Array{cbor::Value(1)});
  // The list must survive both later signals. The argument 1 of "sync.error" would show up here if
  // the endpoint listened to that signal too.
  EXPECT_EQ(call(*server, session, "sync.stopped"),
            std::vector<cbor::Value>{cbor::Value(cbor::Map{{"ack", 7}, {"data", list}})});

  // An empty list as the argument does replace the stored one, unlike a signal with no argument.
  bus->emit("sync.stopped", cbor::Array{stopped_list_value({})});
  EXPECT_EQ(call(*server, session, "sync.stopped"), std::vector<cbor::Value>{empty});
}

TEST(StartSync, NeedsACoreConnection) {
  core_runner::services::Services services;
  sdk::SyncOptions options;
  options.roots = [](const cbor::Bytes&) { return std::vector<sdk::Hash>{}; };
  EXPECT_FALSE(start_sync(services, SignalBus::create(), "ostrel", options));
  // The second try sets the app handle from a null app; start_sync must refuse this as well.
  services.app = sdk::share_app(nullptr);
  EXPECT_FALSE(start_sync(services, SignalBus::create(), "ostrel", options));
}

}  // namespace
}  // namespace app_base

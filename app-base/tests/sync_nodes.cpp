/*
 * Runs one node of a sync test, a core process with an app on top, and links two such nodes. start
 * launches the core, connects the app over a Unix socket, opens the store through that connection
 * and fills in uid, hid and port, which write and connect_nodes rely on. connect alone repeats the
 * middle steps against a core that is still running, so stop_app followed by connect restarts just
 * the app. start_sync needs the services that connect has opened.
 */
#include "app-base/tests/sync_nodes.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "common/hex.h"
#include "document-store/domain.h"
#include "sdk/ops.h"

namespace app_base::testing {

namespace {

// Lets a caller store the reason and leave in one return statement. A null why drops the text.
bool fail(std::string* why, std::string text) {
  if (why != nullptr) *why = std::move(text);
  return false;
}

// Fixed for the whole run, because connect opens the same store directory again after stop_app and
// has to bring the key it was created with.
const document_store::sqlite::DbKey kStoreKey = [] {
  document_store::sqlite::DbKey k{};
  k.fill(0x5d);
  return k;
}();

}  // namespace

// The app side goes first, while its core is still there to talk to. core is null when start was
// never called.
SyncNode::~SyncNode() {
  stop_app();
  if (core) core->stop();
}

bool SyncNode::start(const std::string& name, std::string* why) {
  const std::string socket = dir / "run/core.sock";
  core = std::make_unique<quon::testing::CoreProcess>(
      std::vector<std::string>{"-p", "0", "-b", "-l", "-n", "-t", "unix:" + socket}, dir / "core");
  if (!core->wait_for("ICE off (-n)\n")) return fail(why, "core did not start: " + core->output());
  // The core is started with port 0, so the number peers must dial is taken from its output.
  port = core->number_after("Node port ");
  if (!connect(why)) return false;
  auto created = call("identity.create", {name});
  if (!created) return fail(why, "identity.create: " + created.error().message());
  // Taking the first entry works because the core began in a scratch directory and has had one
  // identity created in it.
  auto list = sdk::Identity::list(services.app->app->rpc());
  if (!list || list->empty()) return fail(why, "no identity listed");
  uid = (*list)[0].uid;
  auto host = sdk::Host::get(services.app->app->rpc());
  if (!host) return fail(why, "host.get: " + host.error().message());
  hid = host->hid;
  return true;
}

bool SyncNode::connect(std::string* why) {
  sdk::ConnectOptions options;
  options.credential = credential_;
  options.protocols = {"ostrel"};
  options.admin = true;
  // After a restart the core may not have seen the old connection close
  // yet; it refuses the app until it has, and has no event for it.
  const auto deadline = std::chrono::steady_clock::now() + quon::testing::kWait;
  // Holds an error only until the first pass of the loop overwrites it.
  sdk::RpcResult<std::unique_ptr<sdk::App>> app = std::unexpected(sdk::RpcError::disconnected());
  for (;;) {
    const int fd = quon::testing::connect_unix(dir / "run/core.sock");
    if (fd < 0) return fail(why, "cannot reach the app socket");
    app = sdk::App::handshake_and_spawn(fd, "ostrel-sync-test", options, std::nullopt);
    // Only Denied is tried again; another error ends the loop at once. At the deadline the last
    // Denied is kept and reported below.
    if (app || app.error().kind() != sdk::RpcError::Kind::Denied || std::chrono::steady_clock::now() >= deadline) {
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  if (!app) return fail(why, "connect: " + app.error().message());
  sdk::SharedApp shared = sdk::share_app(std::move(*app));
  auto opened = core_runner::services::open_document_store(dir / "app", nullptr, shared, kStoreKey);
  if (!opened) return fail(why, "store: " + opened.error());
  services = std::move(*opened);
  // Set after the move, which replaces the whole struct. call and start reach the connection
  // through this field.
  services.app = shared;
  return true;
}

void SyncNode::start_sync(sdk::SyncOptions options) {
  if (!options.roots) options.roots = [](const cb::Bytes&) { return std::vector<document_store::Hash>{}; };
  runner = app_base::start_sync(services, bus, "ostrel", std::move(options));
}

// The runner stops before the services it works on are dropped. A second call finds no runner and
// merely renews the bus and the services, so the destructor can follow a test's own call.
void SyncNode::stop_app() {
  if (runner) runner->stop();
  runner.reset();
  // The bus's sync listener keeps the controller and with it the store and
  // the connection: a restarted app has a new bus, as a new process would.
  bus = SignalBus::create();
  services = core_runner::services::Services{};
}

sdk::RpcResult<cb::Value> SyncNode::call(const std::string& op, cb::Array args) {
  return services.app->app->rpc().call(op, cb::Value(std::move(args)));
}

document_store::Hash SyncNode::write(const cb::Bytes& reader, std::optional<document_store::Hash> parent,
                                     std::size_t padding, std::optional<cb::Bytes> author) {
  // reader counts only for a root, which names it by hex uid in its share map; a child refers to
  // its parent's share instead. The time grows by one with each write on this node, so no two of
  // its versions carry the same one.
  const cb::Bytes& writer = author ? *author : uid;
  cb::Map m{{"uid", cb::Value(writer)}, {"time", cb::Value(next_time_++)}};
  if (parent) {
    m.emplace_back("parent", cb::Value(cb::Bytes(parent->bytes().begin(), parent->bytes().end())));
    m.emplace_back("share", cb::Map{{"ref", "parent"}});
  } else {
    m.emplace_back("share", cb::Map{{"users", cb::Map{{common::hex_encode(reader), true}}}});
    m.emplace_back("write", cb::Map{{"*", "any"},
                                    {"$child", cb::Map{{"note", cb::Map{{"$create", "any"}, {"*", "any"}}}}}});
  }
  if (padding > 0) m.emplace_back("pad", cb::Value(cb::Bytes(padding, 0x5a)));
  // Kept for this node's identity, whoever signed it: its peers pull it
  // through that identity.
  auto hash = services.store->insert("note", document_store::Document(cb::Value(std::move(m))), uid);
  // Records a failure without ending the test, and the caller goes on with a default Hash.
  if (!hash) {
    ADD_FAILURE() << "insert: " << hash.error().message();
    return {};
  }
  return *hash;
}

bool SyncNode::has(const document_store::Hash& version) const {
  // The outer result is the query's, the inner one says whether the version exists. A failed query
  // counts as not having it.
  auto found = services.persistence->get_log(version);
  return found && found->has_value();
}

bool connect_nodes(SyncNode& a, SyncNode& b, std::string* why) {
  // Goes round twice, once per direction. The import comes first, so that self's core knows the
  // identity which the next two calls name.
  for (auto [self, other] : {std::pair{&a, &b}, std::pair{&b, &a}}) {
    auto exported = other->call("identity.export", {cb::Value(other->uid)});
    if (!exported) return fail(why, "identity.export: " + exported.error().message());
    // An export that is not already bytes is encoded, so the import gets bytes either way.
    cb::Value bytes = exported->is_bytes() ? *exported : cb::Value(cb::encode(*exported));
    if (auto r = self->call("identity.contact.import", {bytes}); !r) {
      return fail(why, "import: " + r.error().message());
    }
    if (auto r = self->call("identity.contact.add", {cb::Value(self->uid), cb::Value(other->uid)}); !r) {
      return fail(why, "contact.add: " + r.error().message());
    }
    cb::Map host{{"hostId", cb::Value(other->hid)},
                 {"transports", cb::Array{"quon://127.0.0.1:" + std::to_string(other->port)}}};
    if (auto r = self->call("identity.update", {cb::Value(other->uid), cb::Map{{"hosts", cb::Array{host}}}}); !r) {
      return fail(why, "identity.update: " + r.error().message());
    }
  }
  // Dialled from a's side only, once both cores hold the other's contact and address.
  if (auto r = a.call("connection.connect", {cb::Value(a.uid), cb::Value(b.uid)}); !r) {
    return fail(why, "connection.connect: " + r.error().message());
  }
  return true;
}

}  // namespace app_base::testing

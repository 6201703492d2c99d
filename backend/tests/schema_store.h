// A store on an on-disk database with the fake signer, a group of the
// backend's type schemas registered, and the generic document and schema
// methods on one server.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "app-base/ds_endpoints.h"
#include "app-base/schema_endpoints.h"
#include "app-base/tests/rpc_client.h"
#include "app-base/tests/support.h"
#include "backend/schemas/album.h"
#include "backend/schemas/app_state.h"
#include "backend/schemas/host_state.h"
#include "backend/schemas/invite.h"
#include "backend/schemas/playlist.h"
#include "backend/schemas/read_cursor.h"
#include "backend/schemas/subscription.h"
#include "backend/schemas/workspace_public.h"
#include "document-store/hash.h"
#include "document-store/sqlite/sqlite_persistence.h"
#include "document-store/store.h"
#include "document-store/testing/fake_signing.h"

namespace ostrel_backend::schemas::testing {

namespace cb = common::cbor;
namespace ds = document_store;
using app_base::testing::Client;
using app_base::testing::field;
using cb::Array;
using cb::Map;
using cb::Value;

// Every schema of this group, in registration order.
inline std::vector<ds::TypeSchema> group_schemas() {
  return {album_schema(),           playlist_schema(),    invite_schema(),    subscription_schema(),
          workspace_public_schema(), read_cursor_schema(), app_state_schema(), host_state_schema()};
}

class TypeSchemaStore : public ::testing::Test {
 protected:
  // The schemas the store knows, in registration order.
  virtual std::vector<ds::TypeSchema> schemas() = 0;

  void SetUp() override {
    // OpenSSL's one-time set-up keeps its error state on the thread that
    // runs it: hash once here, before a pool thread does.
    (void)ds::Hash::of_bytes(cb::Bytes{});
    auto opened = ds::sqlite::SqlitePersistence::open(scratch / "ds.db");
    ASSERT_TRUE(opened.has_value()) << opened.error().message();
    auto persistence = std::make_shared<ds::sqlite::SqlitePersistence>(std::move(*opened));
    services->store = std::make_shared<ds::DocumentStore>(
        ds::DocumentStore(persistence).with_signer(std::make_shared<ds::fakes::FakeSigner>()));
    services->persistence = persistence;
    for (auto& schema : schemas()) {
      const std::string name = schema.name;
      auto registered = services->store->register_type_schema(std::move(schema), ds::RenderKey::standard(),
                                                              ds::RenderKey::standard());
      ASSERT_TRUE(registered) << name << ": " << registered.error().message();
    }
    app_base::ds_endpoints::register_on(*server, services, bus);
    app_base::schema_endpoints::register_on(*server, services);
    client = std::make_unique<Client>(server);
  }

  // "ok" with the data kept in `last`, or "code text" of the error.
  std::string call(std::string_view op, Value args) {
    Client::Answer answer = client->call(op, std::move(args));
    const Value* data = field(answer.frame, "data");
    if (data == nullptr) return "no data: " + cb::diagnostic(answer.frame);
    if (field(answer.frame, "err") == nullptr) {
      last = *data;
      return "ok";
    }
    return std::to_string(static_cast<long long>(field(*data, "code")->as_integer())) + " " +
           field(*data, "msg")->as_text();
  }

  // The schema's own write rules, as the page puts them into a new document.
  Value write_rules(std::string_view type) {
    EXPECT_EQ(call("schema.writeRules", Array{type}), "ok") << type;
    return last;
  }

  app_base::testing::ScratchDir scratch;
  std::shared_ptr<app_base::Services> services = std::make_shared<app_base::Services>();
  std::shared_ptr<app_base::SignalBus> bus = app_base::SignalBus::create();
  std::shared_ptr<sdk::Server> server = sdk::Server::create();
  std::unique_ptr<Client> client;
  Value last;
};

// The collection, bookkeeping, public-face, cursor and state types.
class SchemaStore : public TypeSchemaStore {
 protected:
  std::vector<ds::TypeSchema> schemas() override { return group_schemas(); }
};

}  // namespace ostrel_backend::schemas::testing

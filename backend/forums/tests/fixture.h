// A real document store (its signer a fake) rendering into a real
// rendered.db, with the backend's schemas, tables, indexes and methods
// registered as at start-up; shared by the forum tests and the benchmark.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "app-base/start.h"
#include "app-base/tests/support.h"
#include "backend/gatekeeper.h"
#include "backend/register.h"
#include "common/cbor.h"
#include "common/hash.h"
#include "document-store/sqlite/sqlite_persistence.h"
#include "document-store/store.h"
#include "document-store/testing/fake_signing.h"

namespace ostrel_backend::forums::testing {

namespace cb = common::cbor;
namespace ds = document_store;

// The tests' members, and a key that no one holds.
inline const cb::Bytes kAlice(32, 0xa1);
inline const cb::Bytes kBob(32, 0xb2);
inline const cb::Bytes kCarol(32, 0xc3);
inline const cb::Bytes kAbsent(32, 0x55);

// A method's arguments: one map of named values.
inline cb::Value arg(cb::Map named) { return cb::Value(cb::Array{cb::Value(std::move(named))}); }

inline cb::Bytes bytes_of(const common::Hash& hash) { return cb::Bytes(hash.bytes().begin(), hash.bytes().end()); }
inline common::Hash hash_filled(std::uint8_t b) {
  std::array<std::uint8_t, 32> bytes{};
  bytes.fill(b);
  return common::Hash(bytes);
}
// `n` copies of a text.
inline std::string repeat(std::string_view text, std::size_t n) {
  std::string out;
  out.reserve(text.size() * n);
  for (std::size_t i = 0; i < n; ++i) out += text;
  return out;
}

struct StoreFixture {
  // Empty when every step worked, else the failing step's text.
  std::string open(const std::filesystem::path& dir) {
    (void)ds::Hash::of_bytes(cb::Bytes{});
    ds::sqlite::DbKey key{};
    key.fill(0x42);
    auto opened = app_base::open_rendered_db(dir / "rendered.db", key);
    if (!opened) return opened.error();
    db = opened->first;
    auto persistence = ds::sqlite::SqlitePersistence::open(dir / "ds.db");
    if (!persistence) return persistence.error().message();
    services->store = std::make_shared<ds::DocumentStore>(
        ds::DocumentStore(std::make_shared<ds::sqlite::SqlitePersistence>(std::move(*persistence)))
            .with_signer(signer)
            .with_verifier(verifier)
            .with_render_handler(opened->second));
    auto registered = register_app_endpoints(server, services, bus, db);
    if (!registered) return registered.error();
    registration = std::move(*registered);
    return {};
  }
  ~StoreFixture() {
    if (registration.ask_listener) registration.ask_listener->stop();
  }
  ds::DocumentStore& store() { return *services->store; }

  app_base::testing::ScopedEnv gatekeeper{"GATEKEEPER_SOCKET", nullptr};
  std::shared_ptr<app_base::RenderedDb> db;
  // Made to fail by tests of what a failed write answers.
  std::shared_ptr<ds::fakes::FakeSigner> signer = std::make_shared<ds::fakes::FakeSigner>();
  // Checks versions that come from another store (forum sync).
  std::shared_ptr<ds::fakes::FakeVerifier> verifier = std::make_shared<ds::fakes::FakeVerifier>();
  std::shared_ptr<app_base::Services> services = std::make_shared<app_base::Services>();
  std::shared_ptr<app_base::SignalBus> bus = app_base::SignalBus::create();
  std::shared_ptr<sdk::Server> server = sdk::Server::create();
  Registration registration;
};

}  // namespace ostrel_backend::forums::testing

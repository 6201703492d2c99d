// Requests of a logged-in app to the core's 70 operations: the input is a
// run of request frames from one admin app, to a core that holds one local
// identity granted to it. Whatever the frames ask, every message the core
// sends back goes to that app and is one reply frame (a map with one reply
// kind whose id is one the app used), and every request left open is
// released when the app goes.
#include <cstdlib>
#include <cstring>
#include <set>
#include <vector>

#include "common/cbor.h"
#include "common/fuzz/fuzz.h"
#include "core/core.h"
#include "core/fuzz/core_fuzz.h"

namespace cb = common::cbor;
using namespace quon;

namespace {

const std::uint8_t kApp[32] = {0xA1, 0xA1, 0xA1, 0xA1, 0xA1, 0xA1, 0xA1, 0xA1, 0xA1, 0xA1, 0xA1,
                               0xA1, 0xA1, 0xA1, 0xA1, 0xA1, 0xA1, 0xA1, 0xA1, 0xA1, 0xA1, 0xA1,
                               0xA1, 0xA1, 0xA1, 0xA1, 0xA1, 0xA1, 0xA1, 0xA1, 0xA1, 0xA1};

// The ids of the input's frames ("id" and "end", as the core keeps them).
std::set<std::int32_t> g_ids;

void to_app(quon_core_t*, const std::uint8_t* app_id, const std::uint8_t* bytes, std::size_t length) {
  FUZZ_CHECK(std::memcmp(app_id, kApp, 32) == 0);
  auto reply = cb::decode(std::span<const std::uint8_t>(bytes, length));
  FUZZ_CHECK(reply.has_value());
  std::int64_t id = 0;
  fuzz::reply_kind(*reply, &id);
  FUZZ_CHECK(g_ids.count(static_cast<std::int32_t>(id)) == 1);
}

quon_core_t* new_core() {
  ostrel_fuzz::clear_scratch_folder();
  auto* core = static_cast<quon_core_t*>(std::calloc(1, sizeof(quon_core_t)));
  quon_core_base_init(core);
  FUZZ_CHECK(quon_core_set_dir(core, ostrel_fuzz::scratch_folder().c_str()) == 0);
  core->links.send_core_to_app = to_app;
  FUZZ_CHECK(quon_core_app_rpc_init(core) == 0);

  quon_identity_t id;
  std::memset(&id, 0, sizeof id);
  std::memset(id.uid, 0x11, 32);
  std::strcpy(id.name, "alice");
  std::memset(id.signers[0].pubkey, 0xEE, 32);
  std::memset(id.signers[0].privkey, 0x11, 64);
  id.signers[0].has_privkey = 1;
  id.num_signers = 1;
  id.has_privkey = 1;
  FUZZ_CHECK(quon_identity_index_put(core, &id) == 0);

  const char protocols[kQuonAppMaxProtocols][kQuonProtocolSize] = {"ostrel"};
  quon_app_permission_t* p = quon_app_db_approve(core, kApp, "fuzz", protocols, 1, 1);
  FUZZ_CHECK(p != nullptr);
  FUZZ_CHECK(quon_app_db_grant_identity(core, kApp, id.uid) == 0);
  FUZZ_CHECK(quon_app_register_add(core, p) == 1);
  return core;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::install_quiet_hooks();
  quon_core_t* core = new_core();
  g_ids = {0};
  fuzz::for_each_frame(data, size, [&](const std::uint8_t* frame, std::size_t n) {
    cbor_reader_t reader;
    cbor_value_t v;
    std::int32_t id = 0;
    for (const char* key : {"id", "end"}) {
      if (cbor_reader_find(&reader, frame, n, key, &v) == 0 && cbor_reader_get_int(&v, &id) == 0) g_ids.insert(id);
    }
  });
  fuzz::for_each_frame(data, size, [&](const std::uint8_t* frame, std::size_t n) {
    quon_core_app_rpc_handle_req(core, kApp, frame, n);
  });
  quon_app_entry_t* entry = quon_app_get_entry(core, kApp);
  FUZZ_CHECK(entry != nullptr);
  quon_core_app_rpc_cleanup_requests(core, entry);
  quon_core_base_free(core);
  std::free(core);
  return 0;
}

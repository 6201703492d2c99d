// Writes the generated seeds of the state-file entry point:
//   fuzz_seeds_core <module>/fuzz/corpus
// The state-file seeds are files the core itself wrote, after the entry
// point's selector byte (0 identities, 1 app permissions, 2 contact
// requests); the app RPC seeds are runs of request frames.
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "common/cbor.h"
#include "common/fuzz/seeds.h"
#include "core/core.h"
#include "core/base/crypto.h"
#include "core/discovery/lan.h"
#include "core/fuzz/core_fuzz.h"

namespace fs = std::filesystem;
using namespace quon;
namespace cb = common::cbor;
using Bytes = std::vector<std::uint8_t>;
using ostrel_fuzz::must;

namespace {

// Root of the seed tree. main sets it from the command line before the first seed is written, and
// each write_seed call takes it.
fs::path g_root;
// Temporary directory the core writes its state files to. seed() reads them back from here, so
// main must set it first and remove it only after the last seed() call.
fs::path g_state;

// The file the core wrote, after the entry point's selector byte.
void seed(const std::string& name, std::uint8_t selector, const char* file) {
  std::ifstream in(g_state / file, std::ios::binary);
  Bytes bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // A file that could not be opened also reads as zero bytes, so this one check covers both a
  // missing and an empty file.
  must(!bytes.empty(), file);
  bytes.insert(bytes.begin(), selector);
  ostrel_fuzz::write_seed(g_root, "core_state_files", name, bytes);
}

// One request frame {op, args, id} of an app.
void frame(cb::Bytes& out, const char* op, cb::Array args, int id) {
  // Appends to out without clearing it, so repeated calls build one run of back-to-back CBOR
  // items, which for_each_frame can cut apart again.
  cb::append(out, cb::Value(cb::Map{{"op", op}, {"args", std::move(args)}, {"id", id}}));
}

// Runs of requests to the app-facing operations, as the local identity's
// admin app sends them (the entry point's identity is 0x11 repeated, its app
// 0xA1 repeated).
void app_rpc_seeds() {
  const cb::Value uid = cb::Value(Bytes(32, 0x11));
  const cb::Value other = cb::Value(Bytes(32, 0x22));
  const cb::Value app = cb::Value(Bytes(32, 0xA1));
  const cb::Value host = cb::Value(Bytes(32, 0x33));
  // One seed file: its name and the requests that go into it, in sending order.
  struct Run {
    const char* name;
    std::vector<std::pair<const char*, cb::Array>> requests;
  };
  // Order matters within a run. The app is granted the identity before its contacts are set and
  // read, and the revoke comes last; likewise a pin is added before the pins are listed and then
  // removed.
  const std::vector<Run> runs = {
      {"base", {{"methods", {}}, {"version", {}}, {"permissions", {}}, {"host.get", {}}, {"host.config", {}}}},
      {"identities",
       {{"identity.list", {}},
        {"identity.get", {uid}},
        {"identity.export", {uid}},
        {"identity.update", {uid, cb::Map{{"name", "alice2"}}}},
        {"identity.sign", {uid, cb::Value(Bytes{1, 2, 3})}},
        {"identity.create", {"carol"}},
        {"identity.remove", {other}}}},
      {"contacts",
       {{"identity.contact.add", {uid, other}},
        {"identity.contact.list", {uid}},
        {"identity.contact.request.list", {uid}},
        {"identity.contact.request.outgoing", {}},
        {"identity.contact.request.decline", {uid, other}}}},
      {"apps",
       {{"app.list", {}},
        {"app.pending", {}},
        {"app.grantIdentity", {app, uid}},
        {"app.setContacts", {app, uid, 2, cb::Array{other}}},
        {"app.getContacts", {app, uid}},
        {"app.setAdmin", {app, true}},
        {"app.revokeIdentity", {app, uid}}}},
      {"pins", {{"peer.pin", {uid, other, host, 1, 10}}, {"peer.pins", {}}, {"peer.unpin", {uid, other, host}}}},
      {"network",
       {{"connection.list", {}}, {"nearby.list", {}}, {"dht.status", {}}, {"relay.list", {}}, {"admin.requests", {}}}},
  };
  for (const Run& run : runs) {
    cb::Bytes bytes;
    // Ids restart at 1 in each run and follow the request order, so the five requests of "base"
    // carry ids 1 to 5.
    int id = 1;
    for (const auto& [op, args] : run.requests) frame(bytes, op, args, id++);
    ostrel_fuzz::write_seed(g_root, "core_app_rpc", run.name, bytes);
  }
  // A subscription, then its cancel.
  cb::Bytes signals;
  // The id 5 given here is the one the cancel below names in its "end" field; change both
  // together.
  frame(signals, "signals", {}, 5);
  cb::append(signals, cb::Value(cb::Map{{"end", 5}}));
  ostrel_fuzz::write_seed(g_root, "core_app_rpc", "signals", signals);
}

// Announcements of the nearby entry point: the contact 0x22.. (key seed
// 0x44) and another device of the local identity 0x11.. (key seed 0x33),
// as maps for the harness to sign and as whole datagrams.
void nearby_seeds() {
  // One announcement to generate. uid and key_seed are single bytes that get repeated to 32;
  // selector becomes the first byte of the seed and also decides whether the whole datagram or
  // just its map follows.
  struct Seed {
    const char* name;
    std::uint8_t selector;
    std::uint8_t uid;
    std::uint8_t key_seed;
    const char* transport;
  };
  const Seed seeds[] = {{"contact", 1, 0x22, 0x44, "quon://10.0.0.2:37009"},
                        {"own-device", 2, 0x11, 0x33, "quon://10.0.0.3:37009"},
                        {"relay-transport", 1, 0x22, 0x44, "relay://10.0.0.4:4000"},
                        {"datagram", 0, 0x22, 0x44, "quon://10.0.0.2:37009"}};
  for (const Seed& s : seeds) {
    quon_nearby_announcement_t a{};
    std::snprintf(a.name, sizeof a.name, "seed");
    std::memset(a.uid, s.uid, 32);
    // The host id varies with the selector: 0 gives 0x0B repeated, 1 gives 0x0C and 2 gives 0x0D.
    // The "contact" and "relay-transport" seeds therefore share a host.
    std::memset(a.host_id, s.selector + 0x0B, 32);
    std::snprintf(a.transport, sizeof a.transport, "%s", s.transport);
    // A constant instead of the clock, so the time of the run does not change the seed.
    a.ts = 1'800'000'000;
    std::uint8_t seed[32];
    std::uint8_t pub[32];
    std::uint8_t priv[64];
    std::memset(seed, s.key_seed, sizeof seed);
    ed25519_create_keypair(pub, priv, seed);
    std::uint8_t datagram[kQuonNearbyDatagramMax];
    std::size_t n = quon_nearby_announcement_make(&a, priv, datagram, sizeof datagram);
    // The cut below drops 2 bytes in front and 64 at the end, 66 in all. Requiring more than that
    // keeps the range valid and the map non-empty: a datagram of 200 bytes leaves 134.
    must(n > 66, "announcement");
    Bytes bytes = {s.selector};
    if (s.selector == 0) {
      bytes.insert(bytes.end(), datagram, datagram + n);
    } else {
      bytes.insert(bytes.end(), datagram + 2, datagram + n - 64);
    }
    ostrel_fuzz::write_seed(g_root, "core_nearby", s.name, bytes);
  }
}

// Builds an identity with one signer whose keys are filler bytes, not a derived pair: uid 0x11
// gets a public key of 0xEE repeated. That is enough to fill a state file; where signatures must
// verify, keyed_local_identity derives real keys.
quon_identity_t identity(std::uint8_t uid, const char* name, bool local) {
  quon_identity_t id;
  std::memset(&id, 0, sizeof id);
  std::memset(id.uid, uid, 32);
  // Copies at most one byte less than the field holds. The memset above left the last byte zero,
  // so a long name is cut but still terminated.
  std::strncpy(id.name, name, sizeof id.name - 1);
  std::memset(id.signers[0].pubkey, uid ^ 0xFF, 32);
  if (local) {
    std::memset(id.signers[0].privkey, uid, 64);
    id.signers[0].has_privkey = 1;
    id.has_privkey = 1;
  }
  id.num_signers = 1;
  return id;
}

}  // namespace

// Fills one core with related identities, apps and requests, writing each state file and copying
// it as a seed before going on. The app RPC and nearby seeds are built from fixed values and need
// neither the core nor its directory.
int main(int argc, char** argv) {
  g_root = ostrel_fuzz::corpus_root(argc, argv);
  // mkdtemp replaces the X's in place, so this must be a writable array, and g_state can take the
  // path only after the call.
  char tmpl[] = "/tmp/ostrel-seeds-core-XXXXXX";
  must(::mkdtemp(tmpl) != nullptr, "mkdtemp");
  g_state = tmpl;

  fuzz::install_quiet_hooks();
  auto* core = static_cast<quon_core_t*>(std::calloc(1, sizeof(quon_core_t)));
  quon_core_base_init(core);
  // Must come before the database writes below, since seed() looks for their files in this
  // directory.
  must(quon_core_set_dir(core, g_state.c_str()) == 0, "set dir");

  quon_identity_t alice = identity(0x11, "alice", true);
  must(quon_identity_index_put(core, &alice) == 0, "alice");
  quon_identity_t bob = identity(0x22, "bob", false);
  must(quon_identity_index_put(core, &bob) == 0, "bob");
  // Bob's uid again. The app's contact list below takes its address as a list of one 32-byte id.
  const std::uint8_t contact[32] = {0x22, 0x22, 0x22, 0x22, 0x22, 0x22, 0x22, 0x22, 0x22, 0x22, 0x22,
                                    0x22, 0x22, 0x22, 0x22, 0x22, 0x22, 0x22, 0x22, 0x22, 0x22, 0x22,
                                    0x22, 0x22, 0x22, 0x22, 0x22, 0x22, 0x22, 0x22, 0x22, 0x22};
  // Success is 1 here and any non-negative value for the host below, unlike the calls that are
  // checked against 0.
  must(quon_identity_add_contact(core, alice.uid, contact) == 1, "contact");
  quon_host_t host;
  std::memset(&host, 0, sizeof host);
  std::memset(host.host_id, 0x33, 32);
  std::strcpy(host.name, "laptop");
  std::strcpy(host.transports[0], "tcp://127.0.0.1:37009");
  host.num_transports = 1;
  std::strcpy(host.role, "device");
  host.last_seen = 1700000000;
  must(quon_identity_add_host(core, alice.uid, &host) >= 0, "host");
  must(quon_identity_db_write(core) == 0, "identity write");
  seed("identities", 0, kQuonIdentityDbFile);

  // Only the first two slots are filled, the rest are zero; the count 2 passed to the approval
  // must match.
  const char protocols[kQuonAppMaxProtocols][kQuonProtocolSize] = {"ostrel", "chat"};
  std::uint8_t app[32];
  std::memset(app, 0xA1, 32);
  // The approval comes first because the grant, the contact list and the pin that follow all refer
  // to this app id.
  must(quon_app_db_approve(core, app, "dash", protocols, 2, 1) != nullptr, "approve");
  must(quon_app_db_grant_identity(core, app, alice.uid) == 0, "grant");
  must(quon_app_db_set_contacts(core, app, alice.uid, QUON_CONTACTS_ALLOW, &contact, 1) == 0, "contacts");
  std::uint8_t rhid[32];
  std::memset(rhid, 0x44, 32);
  must(quon_peer_pin_add(core, app, alice.uid, contact, rhid, 1, 10) == 0, "pin");
  std::uint8_t denied[32];
  std::memset(denied, 0xB2, 32);
  must(quon_app_db_deny(core, denied, "stranger") == 0, "deny");
  must(quon_app_db_save(core) == 0, "apps write");
  seed("apps", 1, kQuonAppsDbFile);

  std::uint8_t cert[4096];
  std::size_t cert_len = 0;
  // Bob's exported certificate serves twice below, as the sender of an incoming request and as the
  // certificate of the outgoing one.
  must(quon_identity_export_cbor(core, contact, cert, sizeof cert, &cert_len) == 0, "export");
  // Hand-encoded CBOR, so the head byte of a text must change with its length: 0x6d is 0x60 plus
  // the 13 characters of "join-identity".
  const std::uint8_t meta[] = {0xa1, 0x64, 't', 'y', 'p', 'e', 0x6d, 'j', 'o', 'i', 'n', '-',
                               'i', 'd', 'e', 'n', 't', 'i', 't', 'y'};
  must(quon_request_add_incoming(core, alice.uid, cert, cert_len, meta, sizeof meta) != nullptr, "request");
  // A stranger's request with the address it came from, and one this core
  // sent that the other side holds.
  std::uint8_t stranger_uid[32];
  std::memset(stranger_uid, 0x66, 32);
  // A minimal certificate written by hand, because this uid was never put in the identity index
  // and so cannot be exported like Bob's.
  const Bytes stranger = cb::encode(cb::Map{{"uid", cb::Value(Bytes(stranger_uid, stranger_uid + 32))},
                                            {"name", "stranger"},
                                            {"signers", cb::Array{cb::Map{{"pubkey", cb::Value(Bytes(32, 0x67))}}}}});
  const std::uint8_t source[16] = {0x20, 0x01, 0x0d, 0xb8, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 5};
  quon_request_origin_t from;
  // The origin holds a pointer to source, not the bytes, so source must stay alive while the
  // origin is in use.
  from.address = source;
  from.address_len = sizeof source;
  must(quon_request_add_incoming(core, alice.uid, stranger.data(), stranger.size(), nullptr, 0, nullptr, &from) !=
           nullptr,
       "stranger's request");
  must(quon_request_add_outgoing(core, alice.uid, cert, cert_len, nullptr, 0) != nullptr, "outgoing");
  // Needs the outgoing request added just above, which it names by the local uid and the contact's
  // uid. It has to run before the write for the answer to be in the seed.
  quon_request_outgoing_answered(core, alice.uid, contact, QUON_REQUEST_PENDING);
  must(quon_request_db_write(core) == 0, "requests write");
  seed("requests", 2, kQuonRequestDbFile);

  quon_core_base_free(core);
  std::free(core);
  // All three state files have been copied into the corpus by now, so the directory can go.
  fs::remove_all(g_state);
  app_rpc_seeds();
  nearby_seeds();
  return 0;
}

/*
 * Turns single calls to the core into the steps by which a node gets an identity, publishes its
 * contact card and connects to the node behind another card. Requests pass through core(), and a
 * failure comes back as text in std::expected, so the first failing step ends the method. The uid
 * from ensure_identity() is what the other steps work for: it goes into the node's own card and
 * names the side that adds a contact. Nothing is remembered between calls; the caller keeps the
 * uid, the port last written and the card bytes last applied. A peer's card is checked for kind
 * and range before its fields reach the core.
 */
#include "backend/node.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "backend/core_bridge.h"
#include "common/hex.h"

namespace ostrel_backend::node {

namespace fs = std::filesystem;
namespace cbor = common::cbor;

namespace {

// A card is a few hundred bytes; anything far larger is not one.
constexpr std::uintmax_t kMaxCardSize = 64 * 1024;

// The method's name is put before the core's error, whose own text stays intact because
// already_imported() searches it for a code.
std::expected<cbor::Value, std::string> core(const app_base::Services& services, std::string_view method,
                                             cbor::Array args) {
  auto answer = call_quon(services, method, cbor::Value(std::move(args)));
  if (!answer) return std::unexpected(fmt::format("{}: {}", method, answer.error()));
  return answer;
}

// The result points into `map`, so the map must outlive it. An absent key and a value of another
// kind both give null.
const cbor::Bytes* bytes_entry(const cbor::Value& map, std::string_view key) {
  const cbor::Value* v = map.find(key);
  return v != nullptr ? v->if_bytes() : nullptr;
}

// A missing name and one that is not text both become the empty string, so a name can never make a
// caller fail.
std::string text_entry(const cbor::Value& map, std::string_view key) {
  const cbor::Value* v = map.find(key);
  return v != nullptr && v->is_text() ? v->as_text() : std::string();
}

std::expected<ContactCard, std::string> read_card(const fs::path& path) {
  std::error_code ec;
  const std::uintmax_t size = fs::file_size(path, ec);
  if (ec) return std::unexpected(fmt::format("read {}: {}", path.string(), ec.message()));
  // The size is tested before the content is read, so an oversized file is never loaded into
  // memory.
  if (size > kMaxCardSize) return std::unexpected(fmt::format("read {}: not a contact card", path.string()));
  std::ifstream in(path, std::ios::binary);
  cbor::Bytes bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // A file that could not be opened has failbit set without eofbit and ends here, instead of going
  // on to the parser as an empty card.
  if (!in.good() && !in.eof()) return std::unexpected(fmt::format("read {}: read failed", path.string()));
  auto card = parse_contact_card(bytes);
  if (!card && card.error() == CardProblem::NotACard) {
    return std::unexpected(fmt::format("read {}: not a contact card", path.string()));
  }
  // What remains is CardProblem::Incomplete: a CBOR map with an entry missing, of the wrong kind,
  // or with a port above 65535.
  if (!card) return std::unexpected("contact card: incomplete");
  return std::move(*card);
}

// Writes `bytes` as the whole of `path`, readable by this user only
// whatever the umask.
std::expected<void, std::string> write_private(const fs::path& path, const cbor::Bytes& bytes) {
  // O_NOFOLLOW makes the open fail when the path itself is a symbolic link, so the bytes never
  // land in the file it points to.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected(fmt::format("write {}: {}", path.string(), std::strerror(errno)));
  // The mode passed to open() counts only when the file is created, and the umask can narrow it.
  // This also sets the mode of a file left by an earlier run.
  bool ok = ::fchmod(fd, 0600) == 0;
  for (std::size_t done = 0; ok && done < bytes.size();) {
    // write() may take fewer bytes than offered: if 200 of 300 are taken, `done` is 200 and the
    // next round offers the last 100. An interrupted call is repeated with `done` unchanged.
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    // A count of 0 ends the loop as a failure; going on without progress would spin forever.
    ok = n > 0;
    if (ok) done += static_cast<std::size_t>(n);
  }
  // Saved first because close() may overwrite errno before the message is built.
  const int err = errno;
  ::close(fd);
  if (!ok) return std::unexpected(fmt::format("write {}: {}", path.string(), std::strerror(err)));
  return {};
}

std::expected<std::uint16_t, std::string> core_port(const app_base::Services& services) {
  auto host = core(services, "host.get", {});
  if (!host) return std::unexpected(host.error());
  const cbor::Value* port = host->find("port");
  // The range test must come before the cast: 65536 cut to 16 bits would turn into 0.
  if (port == nullptr || !port->if_u64() || *port->if_u64() > 65535) return std::unexpected("host.get: no port");
  return static_cast<std::uint16_t>(*port->if_u64());
}

// The core refuses a second import of an identity it holds with this code.
bool already_imported(const std::string& error) { return error.find("rpc error 202:") != std::string::npos; }

// Adds every signer the card's identity lists to the stored copy of it
// (the core keeps those it has once).
std::expected<void, std::string> add_card_signers(const app_base::Services& services, const CardIdentity& identity) {
  for (const auto& [pubkey, name] : identity.signers) {
    cbor::Array args{cbor::Value(identity.uid), cbor::Value(pubkey)};
    // A signer without a name is sent with two arguments, not with an empty third one.
    if (!name.empty()) args.emplace_back(name);
    if (auto added = core(services, "identity.signer.add", std::move(args)); !added) {
      return std::unexpected(added.error());
    }
  }
  return {};
}

}  // namespace

std::expected<HeldIdentity, std::string> ensure_identity(const app_base::Services& services, std::string_view name) {
  auto list = core(services, "identity.list", {});
  // Returning here matters: an unanswered list says nothing about what the core holds, and going
  // on could create a second identity.
  if (!list) return std::unexpected(list.error());
  if (const cbor::Array* identities = list->if_array()) {
    for (const cbor::Value& identity : *identities) {
      const cbor::Value* privkey = identity.find("privkey");
      const cbor::Bytes* uid = bytes_entry(identity, "uid");
      // Only a privkey entry that is the boolean true counts as held; an entry without one, or
      // without a byte-string uid, is passed over.
      if (uid != nullptr && privkey != nullptr && privkey->is_bool() && privkey->as_bool()) {
        return HeldIdentity{*uid, text_entry(identity, "name"), false};
      }
    }
  }
  // `name` is used only from here on; an identity that is already held keeps its own.
  auto created = core(services, "identity.create", {cbor::Value(name)});
  if (!created) return std::unexpected(created.error());
  const cbor::Bytes* uid = bytes_entry(*created, "uid");
  if (uid == nullptr) return std::unexpected("identity.create: no uid in the answer");
  return HeldIdentity{*uid, std::string(name), true};
}

std::expected<void, std::string> write_contact_card(const app_base::Services& services, const cbor::Bytes& uid,
                                                    const fs::path& state_dir) {
  auto exported = core(services, "identity.export", {cbor::Value(uid)});
  if (!exported) return std::unexpected(exported.error());
  auto host = core(services, "host.get", {});
  if (!host) return std::unexpected(host.error());
  // `hid` and `port` point into `host`, which therefore has to live until the card is encoded.
  const cbor::Bytes* hid = bytes_entry(*host, "hid");
  const cbor::Value* port = host->find("port");
  if (hid == nullptr || port == nullptr || !port->if_u64()) return std::unexpected("host.get: no hid or port");
  // The export is the identity document, as bytes or as its decoded form.
  cbor::Value identity = exported->is_bytes() ? *exported : cbor::Value(cbor::encode(*exported));
  const cbor::Bytes card = cbor::encode(
      cbor::Value(cbor::Map{{"identity", std::move(identity)}, {"hid", cbor::Value(*hid)}, {"port", *port}}));

  const fs::path target = state_dir / kContactCardFile;
  // A sibling in the same directory keeps the rename within one file system, where it replaces the
  // target in one step. A peer polling the card sees the old one or the new one, never half of
  // one, and a failed write leaves the old card in place.
  const fs::path temporary = state_dir / (std::string(kContactCardFile) + ".tmp");
  if (auto written = write_private(temporary, card); !written) return written;
  std::error_code ec;
  fs::rename(temporary, target, ec);
  if (ec) return std::unexpected(fmt::format("write {}: {}", target.string(), ec.message()));
  return {};
}

std::expected<ContactCard, CardProblem> parse_contact_card(std::span<const std::uint8_t> bytes) {
  auto card = cbor::decode(bytes);
  if (!card || !card->is_map()) return std::unexpected(CardProblem::NotACard);
  const cbor::Bytes* identity = bytes_entry(*card, "identity");
  const cbor::Bytes* hid = bytes_entry(*card, "hid");
  const cbor::Value* port = card->find("port");
  // The null and kind tests stand before the dereference and guard it. Port 65535 passes and 65536
  // is Incomplete.
  if (identity == nullptr || hid == nullptr || port == nullptr || !port->if_u64() || *port->if_u64() > 65535) {
    return std::unexpected(CardProblem::Incomplete);
  }
  return ContactCard{*identity, *hid, static_cast<std::uint16_t>(*port->if_u64())};
}

std::optional<CardIdentity> read_card_identity(std::span<const std::uint8_t> identity) {
  auto document = cbor::decode(identity);
  const cbor::Bytes* uid = document ? bytes_entry(*document, "uid") : nullptr;
  if (uid == nullptr) return std::nullopt;
  CardIdentity out{*uid, text_entry(*document, "name"), {}};
  const cbor::Value* signers = document->find("signers");
  // An identity without a signer list is still valid; it just has no signers to add.
  if (signers == nullptr || !signers->is_array()) return out;
  for (const cbor::Value& signer : signers->as_array()) {
    const cbor::Bytes* pubkey = bytes_entry(signer, "pubkey");
    // A bad key drops that signer alone: keys of 32, 31 and 32 bytes give two signers.
    if (pubkey == nullptr || pubkey->size() != 32) continue;
    out.signers.emplace_back(*pubkey, text_entry(signer, "name"));
  }
  return out;
}

// The order of the calls matters: the core must know the identity before it can become a contact,
// and needs its host before it is asked to connect. Steps done before a failure are not undone, so
// a repeated call finds the identity imported and takes the second branch.
std::expected<CardContact, std::string> connect_to_card(const app_base::Services& services, const cbor::Bytes& uid,
                                                        const fs::path& peer_state_dir) {
  auto card = read_card(peer_state_dir / kContactCardFile);
  if (!card) return std::unexpected(card.error());
  CardContact contact;
  auto imported = core(services, "identity.contact.import", {cbor::Value(card->identity)});
  if (imported) {
    const cbor::Bytes* id = bytes_entry(*imported, "uid");
    if (id == nullptr) return std::unexpected("identity.contact.import: no uid in the answer");
    contact = {*id, text_entry(*imported, "name")};
  } else if (already_imported(imported.error())) {
    // Imported by an earlier run: the card's own document names it, and
    // may list a device that joined the identity since; without its key
    // the core refuses that device's handshakes.
    auto document = read_card_identity(card->identity);
    if (!document) return std::unexpected("contact card: no uid in its identity");
    contact = {document->uid, document->name};
    if (auto added = add_card_signers(services, *document); !added) return std::unexpected(added.error());
  } else {
    return std::unexpected(imported.error());
  }
  // Both branches meet here with contact.uid set, so a contact link lost to an earlier failure is
  // made on the next attempt.
  if (auto added = core(services, "identity.contact.add", {cbor::Value(uid), cbor::Value(contact.uid)}); !added) {
    return std::unexpected(added.error());
  }
  // The host list has this one entry, built from the card: port 5000 gives a loopback transport
  // ending in ":5000".
  cbor::Map host{{"hostId", cbor::Value(card->hid)},
                 {"transports", cbor::Array{cbor::Value(fmt::format("quon://127.0.0.1:{}", card->port))}}};
  if (auto updated =
          core(services, "identity.update", {cbor::Value(contact.uid), cbor::Map{{"hosts", cbor::Array{host}}}});
      !updated) {
    return std::unexpected(updated.error());
  }
  if (auto connected = core(services, "connection.connect", {cbor::Value(uid), cbor::Value(contact.uid)});
      !connected) {
    return std::unexpected(connected.error());
  }
  return contact;
}

std::expected<std::uint16_t, std::string> refresh_contact_card(const app_base::Services& services,
                                                               const cbor::Bytes& uid, const fs::path& state_dir,
                                                               std::uint16_t written_port) {
  auto port = core_port(services);
  if (!port) return std::unexpected(port.error());
  // The caller passes 0 before any card is written. With the core on port 5000, the first call
  // writes the card and returns 5000; the next one, given 5000, leaves the file alone.
  if (*port == written_port) return written_port;
  if (auto written = write_contact_card(services, uid, state_dir); !written) return std::unexpected(written.error());
  // write_contact_card() asks for the port again by itself. Should it change between the two
  // questions, the older value returned here differs from the core's at the next call, and the
  // card is written once more.
  return *port;
}

// The bytes are not parsed, since the caller only compares them with those it applied last.
cbor::Bytes card_bytes(const fs::path& peer_state_dir) {
  const fs::path path = peer_state_dir / kContactCardFile;
  std::error_code ec;
  const std::uintmax_t size = fs::file_size(path, ec);
  // A missing file and an oversized one both give the empty result, which the caller's loop takes
  // as nothing to apply yet.
  if (ec || size > kMaxCardSize) return {};
  std::ifstream in(path, std::ios::binary);
  return cbor::Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

std::expected<std::vector<cbor::Bytes>, std::string> connected_peers(const app_base::Services& services,
                                                                     const cbor::Bytes& uid) {
  auto list = core(services, "connection.list", {});
  if (!list) return std::unexpected(list.error());
  std::vector<cbor::Bytes> peers;
  if (const cbor::Array* connections = list->if_array()) {
    for (const cbor::Value& connection : *connections) {
      const cbor::Bytes* luid = bytes_entry(connection, "luid");
      const cbor::Bytes* ruid = bytes_entry(connection, "ruid");
      // The core's list may cover other identities too; only entries whose luid is `uid` count.
      if (luid == nullptr || ruid == nullptr || *luid != uid) continue;
      // Two connections to the same ruid give one entry, in order of first appearance, so the
      // caller reports a peer once.
      if (std::find(peers.begin(), peers.end(), *ruid) == peers.end()) peers.push_back(*ruid);
    }
  }
  return peers;
}

// A failed call, a missing name and an empty one all end in the hex form, so the caller has no
// error to handle.
std::string identity_name(const app_base::Services& services, const cbor::Bytes& uid) {
  auto identity = core(services, "identity.get", {cbor::Value(uid)});
  std::string name = identity ? text_entry(*identity, "name") : std::string();
  return name.empty() ? common::hex_encode(uid) : name;
}

}  // namespace ostrel_backend::node

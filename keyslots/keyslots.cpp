/*
 * Keeps a header of slots, each a master wrapped under a key-encryption key, and saves it to a
 * file if the set is bound to one. Adding ends in add_slot, which picks the id, wraps the master
 * and rewrites the file; unlocking goes the other way, fetching or deriving a slot's key and
 * passing it to unwrap_slot. The master is not kept here: create and new_detached hand it to the
 * caller, who passes it back to each add.
 */
#include "keyslots/keyslots.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>

#include "common/crypto.h"
#include "keyslots/internal/keystore.h"
#include "keyslots/internal/secret_file.h"
#include "keyslots/internal/wrap.h"

namespace keyslots {

namespace {

format::Header fresh_header() {
  format::Header h;
  h.version = format::kVersion;
  common::crypto::random_bytes(h.master_id);
  return h;
}

}  // namespace

std::expected<std::pair<KeySlots, Master>, Error> KeySlots::create(const std::filesystem::path& path) {
  struct stat st;
  // lstat does not follow links, so a dangling symbolic link also counts as existing.
  if (::lstat(path.c_str(), &st) == 0) return std::unexpected(Error::io(path.string(), "key-slot file exists"));
  KeySlots slots(fresh_header(), path);
  return std::pair<KeySlots, Master>(std::move(slots), Master::random());
}

std::expected<KeySlots, Error> KeySlots::open(const std::filesystem::path& path) {
  auto bytes = secret_file::read_all(path);
  if (!bytes) return std::unexpected(Error::io_errno(path.string(), bytes.error()));
  auto header = format::Header::decode(*bytes);
  if (!header) return std::unexpected(header.error());
  return KeySlots(std::move(*header), path);
}

std::pair<KeySlots, Master> KeySlots::new_detached() {
  return {KeySlots(fresh_header(), std::nullopt), Master::random()};
}

KeySlots KeySlots::detached(format::Header header) {
  // Made as new_detached makes its set, whose fresh master goes unused: g++ 12
  // warns falsely about the path of a set constructed here directly.
  auto [slots, unused] = new_detached();
  slots.header_ = std::move(header);
  // A plain return does not move from a structured binding, so the move is spelled out.
  return std::move(slots);
}

std::expected<Master, Error> KeySlots::unwrap_slot(const format::Slot& slot,
                                                   std::span<const std::uint8_t, 32> kek) const {
  // Must match the associated data add_slot wrapped with, or the tag fails and the result is
  // WrongSecret even with the right key.
  format::Bytes aad = format::slot_aad(header_, slot.id, slot.kind);
  return wrap::unwrap(kek, slot.nonce, slot.wrapped, aad);
}

std::expected<std::optional<Master>, Error> KeySlots::unlock_silent() const {
  std::optional<Error> last;
  for (const format::Slot& slot : header_.slots) {
    std::expected<Key32, Error> kek = std::unexpected(Error::wrong_secret());
    if (const auto* k = slot.kind.get_if<format::KeystoreSlot>()) {
      kek = keystore::read_kek(k->service, k->account);
    } else if (const auto* f = slot.kind.get_if<format::FileSlot>()) {
      kek = kek::read_key_file(f->path);
    } else {
      continue;  // passphrase, recovery and external slots need the user
    }
    if (!kek) {
      // One failing slot does not end the search: if a keystore item is lost but a later file slot
      // opens, the master is returned and this error is dropped.
      last = kek.error();
      continue;
    }
    auto master = unwrap_slot(slot, kek->span());
    if (master) return std::optional<Master>(std::move(*master));
    last = master.error();
  }
  // last is empty here only if no keystore or file slot was met; that gives an empty optional, not
  // an error.
  if (last) return std::unexpected(*last);
  return std::optional<Master>();
}

// Tries the slots of type SlotType in file order, deriving a KEK for each one because the salt is
// the slot's own. The error starts as NoSlot and turns into WrongSecret after the first failed
// attempt, so the caller can tell the two apart. SlotType must have a salt member.
template <typename SlotType, typename DeriveKek>
std::expected<Master, Error> KeySlots::unlock_with(std::string_view kind_name, DeriveKek derive) const {
  Error result = Error::no_slot(std::string(kind_name));
  for (const format::Slot& slot : header_.slots) {
    const auto* k = slot.kind.get_if<SlotType>();
    if (k == nullptr) continue;
    Key32 kek = derive(k->salt);
    auto master = unwrap_slot(slot, kek.span());
    if (master) return master;
    // A damaged slot and a wrong secret are not told apart.
    result = Error::wrong_secret();
  }
  return std::unexpected(result);
}

std::expected<Master, Error> KeySlots::unlock_with_external(std::span<const std::uint8_t, 32> key) const {
  return unlock_with<format::ExternalSlot>("External",
                                           [key](const format::Salt& salt) { return kek::external_kek(key, salt); });
}

std::expected<Master, Error> KeySlots::unlock_with_recovery(const kek::RecoveryKey& key) const {
  return unlock_with<format::RecoverySlot>(
      "Recovery", [&key](const format::Salt& salt) { return kek::recovery_kek(key.entropy(), salt); });
}

std::expected<std::uint32_t, Error> KeySlots::add_keystore_slot(const Master& master, std::string_view service) {
  // The account name is made from master_id alone, so it is the same for every keystore slot of
  // this header.
  std::string account = keystore::account_for(header_.master_id);
  auto kek = keystore::create_kek(service, account);
  if (!kek) return std::unexpected(kek.error());
  return add_slot(master, format::KeystoreSlot{std::string(service), std::move(account)}, kek->span());
}

std::expected<std::uint32_t, Error> KeySlots::add_external_slot_with(const Master& master,
                                                                     std::span<const std::uint8_t, 32> key) {
  format::Salt salt;
  common::crypto::random_bytes(salt);
  Key32 kek = kek::external_kek(key, salt);
  return add_slot(master, format::ExternalSlot{salt}, kek.span());
}

std::expected<std::uint32_t, Error> KeySlots::add_recovery_slot_with(const Master& master,
                                                                     const kek::RecoveryKey& key) {
  format::Salt salt;
  common::crypto::random_bytes(salt);
  Key32 kek = kek::recovery_kek(key.entropy(), salt);
  return add_slot(master, format::RecoverySlot{salt}, kek.span());
}

std::expected<std::uint32_t, Error> KeySlots::add_slot(const Master& master, format::SlotKind kind,
                                                       std::span<const std::uint8_t, 32> kek) {
  // Ids are never reused: no operation removes a slot.
  std::uint32_t id = 1;
  // One above the highest id present, not the slot count: ids 1 and 3 give 4, an empty set gives
  // 1.
  for (const auto& s : header_.slots) id = std::max(id, s.id + 1);

  format::Slot slot{id, std::move(kind), {}, {}};
  common::crypto::random_bytes(slot.nonce);
  // Computed before the slot joins header_.slots, while unwrap_slot computes it with this slot and
  // later ones present; it therefore must not depend on the slot list, or adding a slot would lock
  // the earlier ones. kind has been moved from by now, hence slot.kind.
  format::Bytes aad = format::slot_aad(header_, id, slot.kind);
  slot.wrapped = wrap::encrypt(kek, slot.nonce, master.bytes(), aad);
  header_.slots.push_back(std::move(slot));
  if (!path_) return id;

  // The in-memory set stays ahead of the file when the write fails; the next
  // successful add rewrites the file whole.
  std::filesystem::path tmp = *path_;
  // Replaces the extension, so keyslots.cbor gives keyslots.cbor.tmp in the same directory.
  tmp.replace_extension("cbor.tmp");
  if (auto r = secret_file::replace(*path_, tmp, header_.encode()); !r) {
    return std::unexpected(Error::io_errno(r.error().path, r.error().err));
  }
  return id;
}

}  // namespace keyslots

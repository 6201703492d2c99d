/*
 * Turns the key-slot header into CBOR bytes and back, and builds the associated data of a slot.
 * Header::encode and slot_aad both go through SlotKind::write_fields, so a kind's entries have the
 * same bytes in the file and in the record bound to the wrapped master. In the other direction
 * Header::decode parses one item, and read_header, read_slot and read_kind then check it from the
 * outside in. The first fault ends the reading and travels up as text, which decode turns into an
 * Error.
 */
#include "keyslots/format.h"

#include <fmt/format.h>

#include <algorithm>
#include <optional>

#include "common/cbor.h"
#include "keyslots/internal/cbor_read.h"

namespace keyslots::format {

namespace cbor = common::cbor;
using cbor::Value;

namespace {

// CBOR opens a map of unstated length with 0xBF and ends it with 0xFF. A writer that emits the
// first must emit the second, or the bytes that follow are taken as further entries.
constexpr std::uint8_t kIndefiniteMap = 0xBF;
constexpr std::uint8_t kBreak = 0xFF;

// Both tables are indexed by the position of the alternative in SlotKind::Variant, and the switch
// in read_kind uses the same positions. The three orders must change together, or a slot is
// written or read as another kind.
constexpr std::string_view kTags[] = {"keystore", "passphrase", "recovery", "file", "external"};
constexpr std::string_view kVariantNames[] = {"Keystore", "Passphrase", "Recovery", "File", "External"};

void put_uint(Bytes& out, std::uint64_t n) { cbor::append_head(out, cbor::kUnsigned, n); }
void put_text(Bytes& out, std::string_view s) { cbor::append_text(out, s); }
void put_bytes(Bytes& out, std::span<const std::uint8_t> b) { cbor::append_bytes(out, b); }

}  // namespace

// ---- Kinds ---------------------------------------------------------------

std::string_view SlotKind::tag() const { return kTags[v_.index()]; }
std::string_view SlotKind::variant_name() const { return kVariantNames[v_.index()]; }
bool SlotKind::is_silent() const {
  return std::holds_alternative<KeystoreSlot>(v_) || std::holds_alternative<FileSlot>(v_);
}

// Writes entries without a map head, so the caller must have opened a map and must close it.
// Names, order and encoding here also enter the associated data: changing any of them changes what
// slot_aad yields for slots already stored.
void SlotKind::write_fields(Bytes& out) const {
  put_text(out, "kind");
  put_text(out, tag());
  std::visit(
      [&out](const auto& k) {
        using T = std::decay_t<decltype(k)>;
        if constexpr (std::is_same_v<T, KeystoreSlot>) {
          put_text(out, "service");
          put_text(out, k.service);
          put_text(out, "account");
          put_text(out, k.account);
        } else if constexpr (std::is_same_v<T, PassphraseSlot>) {
          put_text(out, "params");
          // This inner map has a stated length, which must equal the number of name and value
          // pairs written below it.
          cbor::append_head(out, cbor::kMap, 3);
          put_text(out, "m_cost");
          put_uint(out, k.params.m_cost);
          put_text(out, "t_cost");
          put_uint(out, k.params.t_cost);
          put_text(out, "p_cost");
          put_uint(out, k.params.p_cost);
          put_text(out, "salt");
          put_bytes(out, k.salt);
        } else if constexpr (std::is_same_v<T, FileSlot>) {
          put_text(out, "path");
          put_text(out, k.path);
        } else {  // recovery, external
          // These two kinds write identical fields and differ only in the tag. A new kind without
          // its own branch lands here, and compiles only if it has a salt member.
          put_text(out, "salt");
          put_bytes(out, k.salt);
        }
      },
      v_);
}

// ---- Writer --------------------------------------------------------------

Bytes Header::encode() const {
  Bytes out;
  out.reserve(256);
  cbor::append_head(out, cbor::kMap, 3);
  put_text(out, "version");
  put_uint(out, version);
  put_text(out, "master_id");
  put_bytes(out, master_id);
  put_text(out, "slots");
  // The count comes before the slots, so a header without slots writes an empty array, which
  // read_header accepts.
  cbor::append_head(out, cbor::kArray, slots.size());
  for (const Slot& s : slots) {
    // The number of entries depends on the kind: a recovery slot has five (id, kind, salt, nonce,
    // wrapped) and a keystore slot six, since service and account replace the salt. The open-ended
    // form spares counting them first.
    out.push_back(kIndefiniteMap);
    put_text(out, "id");
    put_uint(out, s.id);
    s.kind.write_fields(out);
    put_text(out, "nonce");
    put_bytes(out, s.nonce);
    put_text(out, "wrapped");
    put_bytes(out, s.wrapped);
    out.push_back(kBreak);
  }
  return out;
}

// Any change to the version, the vault's id, the slot's id or the kind's fields gives different
// bytes, so a wrapped master moved to another slot or vault no longer matches its record. The
// nonce and the wrapped bytes are not part of it.
Bytes slot_aad(const Header& header, std::uint32_t slot_id, const SlotKind& kind) {
  Bytes out;
  out.reserve(96);
  out.push_back(kIndefiniteMap);
  put_text(out, "version");
  put_uint(out, header.version);
  put_text(out, "master_id");
  put_bytes(out, header.master_id);
  // The name differs from the "id" used in the file, so these bytes are not a copy of the stored
  // slot map.
  put_text(out, "slot_id");
  put_uint(out, slot_id);
  kind.write_fields(out);
  out.push_back(kBreak);
  return out;
}

// ---- Reader --------------------------------------------------------------
//
// The item is decoded by the shared CBOR reader; this part only checks the
// shape and words its faults after the fields of the file.

namespace {

using namespace cbor_read;

std::string missing(std::string_view field) { return fmt::format("missing field `{}`", field); }

// The length must match exactly; nothing is padded or cut. A nonce of 23 bytes gives "invalid
// length 23, expected a byte array of length 24".
template <std::size_t N>
Read<std::array<std::uint8_t, N>> read_fixed(const Value& raw) {
  const Value& v = untagged(raw);
  std::string wanted = fmt::format("a byte array of length {}", N);
  if (!v.is_bytes()) return std::unexpected(invalid_type(v, wanted));
  const auto& b = v.as_bytes();
  if (b.size() != N) return std::unexpected(fmt::format("invalid length {}, expected {}", b.size(), wanted));
  std::array<std::uint8_t, N> out;
  std::copy(b.begin(), b.end(), out.begin());
  return out;
}

// The kind of a slot from the entries that are not the slot's own.
Read<SlotKind> read_kind(const Fields::List& entries) {
  const Value* kind_value = nullptr;
  for (const auto& [name, value] : entries) {
    if (name != "kind") continue;
    // A second "kind" is refused, so the meaning of a slot never depends on which of two entries
    // is taken.
    if (kind_value != nullptr) return std::unexpected(std::string("duplicate field `kind`"));
    kind_value = value;
  }
  if (kind_value == nullptr) return std::unexpected(missing("kind"));
  const Value& tag_value = untagged(*kind_value);
  if (!tag_value.is_text()) return std::unexpected(invalid_type(tag_value, "variant identifier"));
  const std::string& tag = tag_value.as_text();
  auto it = std::find(std::begin(kTags), std::end(kTags), tag);
  if (it == std::end(kTags)) {
    return std::unexpected(fmt::format(
        "unknown variant `{}`, expected one of `keystore`, `passphrase`, `recovery`, `file`, `external`", tag));
  }

  // The variant's own fields among the entries; others are ignored.
  auto field = [&entries](std::string_view name) -> Read<const Value*> {
    const Value* found = nullptr;
    for (const auto& [n, v] : entries) {
      if (n != name) continue;
      if (found != nullptr) return std::unexpected(fmt::format("duplicate field `{}`", name));
      found = v;
    }
    if (found == nullptr) return std::unexpected(missing(name));
    return found;
  };
  auto salt = [&]() -> Read<Salt> {
    auto v = field("salt");
    if (!v) return std::unexpected(v.error());
    return read_fixed<16>(**v);
  };

  // The case numbers are positions in kTags. Unknown tags have already returned, so the default
  // can only be position 4, "external".
  switch (it - std::begin(kTags)) {
    case 0: {
      auto service = then(field("service"), read_text);
      if (!service) return std::unexpected(service.error());
      auto account = then(field("account"), read_text);
      if (!account) return std::unexpected(account.error());
      return SlotKind(KeystoreSlot{std::move(*service), std::move(*account)});
    }
    case 1: {
      auto params_value = field("params");
      if (!params_value) return std::unexpected(params_value.error());
      static constexpr std::string_view kCosts[] = {"m_cost", "t_cost", "p_cost"};
      auto params = Fields::of(**params_value, "struct Argon2Params", kCosts);
      if (!params) return std::unexpected(params.error());
      std::uint32_t costs[3];
      // Costs are read in the order of kCosts, which must match the member order of Argon2Params,
      // because the initializer below assigns them by position.
      for (int i = 0; i < 3; ++i) {
        auto c = then(params->need(kCosts[i]), read_u32);
        if (!c) return std::unexpected(c.error());
        costs[i] = *c;
      }
      auto s = salt();
      if (!s) return std::unexpected(s.error());
      return SlotKind(PassphraseSlot{Argon2Params{costs[0], costs[1], costs[2]}, *s});
    }
    case 2: {
      auto s = salt();
      if (!s) return std::unexpected(s.error());
      return SlotKind(RecoverySlot{*s});
    }
    case 3: {
      auto path = then(field("path"), read_text);
      if (!path) return std::unexpected(path.error());
      return SlotKind(FileSlot{std::move(*path)});
    }
    default: {
      auto s = salt();
      if (!s) return std::unexpected(s.error());
      return SlotKind(ExternalSlot{*s});
    }
  }
}

Read<Slot> read_slot(const Value& raw) {
  static constexpr std::string_view kSlotKeys[] = {"id", "nonce", "wrapped"};
  auto f = Fields::of(raw, "struct Slot", kSlotKeys);
  if (!f) return std::unexpected(f.error());
  // The kind is read from the entries left over after the slot's own keys, and before those keys
  // are checked. A slot with a bad kind and a bad id therefore reports the kind.
  auto kind = read_kind(f->others());
  if (!kind) return std::unexpected(kind.error());
  auto id = then(f->need("id"), read_u32);
  if (!id) return std::unexpected(id.error());
  auto nonce = then(f->need("nonce"), read_fixed<24>);
  if (!nonce) return std::unexpected(nonce.error());
  auto wrapped = then(f->need("wrapped"), read_bytes);
  if (!wrapped) return std::unexpected(wrapped.error());
  return Slot{*id, std::move(*kind), *nonce, std::move(*wrapped)};
}

Read<Header> read_header(const Value& root) {
  static constexpr std::string_view kHeaderKeys[] = {"version", "master_id", "slots"};
  auto f = Fields::of(root, "map", kHeaderKeys);
  if (!f) return std::unexpected(f.error());
  auto version = then(f->need("version"), read_u32);
  if (!version) return std::unexpected(version.error());
  auto master_id = then(f->need("master_id"), read_fixed<16>);
  if (!master_id) return std::unexpected(master_id.error());
  auto slots_value = f->need("slots");
  if (!slots_value) return std::unexpected(slots_value.error());
  const Value& list = untagged(**slots_value);
  if (!list.is_array()) return std::unexpected(invalid_type(list, "a sequence"));
  Header h;
  h.version = *version;
  h.master_id = *master_id;
  // Slots keep their order in the file, and one bad slot fails the whole header; none is skipped.
  for (const Value& item : list.as_array()) {
    auto slot = read_slot(item);
    if (!slot) return std::unexpected(slot.error());
    h.slots.push_back(std::move(*slot));
  }
  return h;
}

}  // namespace

std::expected<Header, Error> Header::decode(std::span<const std::uint8_t> bytes) {
  auto item = cbor::decode_prefix(bytes);
  if (!item) return std::unexpected(Error::invalid(fmt::format("{} at offset {}", item.error().message, item.error().offset)));
  auto header = read_header(item->first);
  if (!header) return std::unexpected(Error::invalid(header.error()));
  // The version is compared after the whole shape has been read. A version 2 file of the same
  // shape gives Version, while one without "slots" gives Invalid with "missing field `slots`".
  if (header->version != kVersion) return std::unexpected(Error::version(header->version));
  return std::move(*header);
}

}  // namespace keyslots::format

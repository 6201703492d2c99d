/*
 * Turns the CBOR answers of core calls into typed records, and sends payloads to peers. A decoder
 * first has Fields index a map's known keys, then pulls each field out through a typed getter, and
 * the first failure ends the decode with a text message. Nested lists run the decoder of their
 * element type and put the list's name before its message. The call wrappers pass a failed call's
 * error on as it is and wrap a decode message in a decode error, so callers can tell the two
 * apart.
 */
#include "sdk/ops.h"

#include <fmt/format.h>

#include <initializer_list>
#include <map>
#include <string_view>

#include "common/hex.h"

namespace sdk {

namespace {

std::string_view type_name(const cbor::Value& v) {
  switch (v.kind()) {
    case cbor::Value::Kind::Integer: return "integer";
    case cbor::Value::Kind::Bytes: return "byte string";
    case cbor::Value::Kind::Float: return "float";
    case cbor::Value::Kind::Text: return "text";
    case cbor::Value::Kind::Bool: return "boolean";
    case cbor::Value::Kind::Null: return "null";
    case cbor::Value::Kind::Tag: return "tag";
    case cbor::Value::Kind::Array: return "array";
    case cbor::Value::Kind::Map: return "map";
    case cbor::Value::Kind::Simple: return "simple value";
  }
  // Reached when the kind matches no case above, so a message still gets a word.
  return "value";
}

// An integer under `uid` gives "invalid type for `uid`: integer, expected a byte string".
std::string invalid(std::string_view field, const cbor::Value& v, std::string_view expected) {
  return fmt::format("invalid type for `{}`: {}, expected {}", field, type_name(v), expected);
}

template <typename T>
using Decoded = std::expected<T, std::string>;

// The known fields of one record map, each found at most once.
class Fields {
 public:
  // Stores pointers into `v` instead of copies, so `v` must outlive the result. The names in
  // `known` must be distinct and outlive it too: a name listed twice would make a single key count
  // as a duplicate.
  static Decoded<Fields> read(const cbor::Value& v, std::string_view record,
                              std::initializer_list<std::string_view> known) {
    const cbor::Map* map = v.if_map();
    if (map == nullptr) return std::unexpected(fmt::format("invalid type: {}, expected a {} map", type_name(v), record));
    Fields f;
    for (const auto& [key, value] : *map) {
      const std::string* name = key.if_text();
      // One key that is not text fails the whole record, even though unknown text keys are passed
      // over.
      if (name == nullptr) {
        return std::unexpected(fmt::format("invalid key in {}: {}, expected text", record, type_name(key)));
      }
      for (std::string_view k : known) {
        if (k != *name) continue;
        // The stored key is the view from `known`, not the text in the map; emplace refuses a
        // second entry, which is how a repeated key shows up.
        if (!f.found_.emplace(k, &value).second) return std::unexpected(fmt::format("duplicate field `{}`", k));
      }
    }
    return f;
  }

  // Null here means the key was absent; a key present with a CBOR null yields a pointer to that
  // null value. The getters below rely on the difference.
  const cbor::Value* get(std::string_view key) const {
    auto it = found_.find(key);
    return it == found_.end() ? nullptr : it->second;
  }

  Decoded<Bytes> bytes(std::string_view key) const {
    const cbor::Value* v = get(key);
    if (v == nullptr) return std::unexpected(fmt::format("missing field `{}`", key));
    if (!v->is_bytes()) return std::unexpected(invalid(key, *v, "a byte string"));
    return v->as_bytes();
  }

  Decoded<std::string> text(std::string_view key) const {
    const cbor::Value* v = get(key);
    if (v == nullptr) return std::unexpected(fmt::format("missing field `{}`", key));
    if (!v->is_text()) return std::unexpected(invalid(key, *v, "text"));
    return v->as_text();
  }

  // Absent and null are both none.
  Decoded<std::optional<std::string>> optional_text(std::string_view key) const {
    const cbor::Value* v = get(key);
    if (v == nullptr || v->is_null()) return std::optional<std::string>();
    if (!v->is_text()) return std::unexpected(invalid(key, *v, "text or null"));
    return std::optional<std::string>(v->as_text());
  }

  // `absent` is the answer for a missing key only. An explicit null is a value of the wrong type
  // and fails.
  Decoded<bool> boolean(std::string_view key, bool absent) const {
    const cbor::Value* v = get(key);
    if (v == nullptr) return absent;
    if (!v->is_bool()) return std::unexpected(invalid(key, *v, "a boolean"));
    return v->as_bool();
  }

  // A missing key reads as 0, so callers cannot tell it from a stored 0.
  Decoded<std::int64_t> i64(std::string_view key) const {
    const cbor::Value* v = get(key);
    if (v == nullptr) return std::int64_t{0};
    if (!v->is_integer()) return std::unexpected(invalid(key, *v, "an integer"));
    // CBOR integers reach beyond 64-bit signed range: 2^63 passes the type test above and fails
    // here, with a message of its own.
    auto n = v->if_i64();
    if (!n) return std::unexpected(fmt::format("`{}`: integer out of range for i64", key));
    return *n;
  }

  Decoded<std::optional<std::uint64_t>> optional_u64(std::string_view key) const {
    const cbor::Value* v = get(key);
    if (v == nullptr || v->is_null()) return std::optional<std::uint64_t>();
    if (!v->is_integer()) return std::unexpected(invalid(key, *v, "an integer or null"));
    // A negative number such as -1 is an integer but has no unsigned form, so it ends in the range
    // error.
    auto n = v->if_u64();
    if (!n) return std::unexpected(fmt::format("`{}`: integer out of range for u64", key));
    return std::optional<std::uint64_t>(*n);
  }

  // Absent is the empty list.
  template <typename T, typename Decode>
  Decoded<std::vector<T>> list(std::string_view key, Decode decode) const {
    std::vector<T> out;
    const cbor::Value* v = get(key);
    if (v == nullptr) return out;
    const cbor::Array* items = v->if_array();
    if (items == nullptr) return std::unexpected(invalid(key, *v, "an array"));
    for (const cbor::Value& item : *items) {
      // The first bad item fails the whole list. Messages nest: a host without its id inside an
      // identity reads "`hosts`: missing field `hostId`".
      auto d = decode(item);
      if (!d) return std::unexpected(fmt::format("`{}`: {}", key, d.error()));
      out.push_back(std::move(*d));
    }
    return out;
  }

 private:
  // Points into the value given to read; the getters copy out of it, so finished records own their
  // data.
  std::map<std::string_view, const cbor::Value*> found_;
};

Decoded<std::string> text_item(const cbor::Value& v) {
  if (!v.is_text()) return std::unexpected(fmt::format("invalid type: {}, expected text", type_name(v)));
  return v.as_text();
}

// Unwraps every field in order, stopping at the first failure.
#define SDK_TRY(target, expr)                                   \
  do {                                                          \
    auto sdk_try_value = (expr);                                \
    if (!sdk_try_value) return std::unexpected(sdk_try_value.error()); \
    target = std::move(*sdk_try_value);                         \
  } while (0)

// Carries a decoder's plain message over into the error type the calls return.
template <typename T>
RpcResult<T> decoded_or_error(Decoded<T> d) {
  if (!d) return std::unexpected(RpcError::decode(std::move(d.error())));
  return std::move(*d);
}

}  // namespace

// ---- Peer ----------------------------------------------------------------

std::string Peer::url() const {
  // Identities of one byte each, 1 to 4, with protocol "ostrel" give "01>02@03/04/ostrel". The
  // protocol is not encoded but comes last, so a slash inside it cannot shift the hex fields.
  return common::hex_encode(luid) + ">" + common::hex_encode(ruid) + "@" + common::hex_encode(rhid) + "/" +
         common::hex_encode(rsid) + "/" + protocol;
}

cbor::Value Peer::to_cbor() const {
  return cbor::Value(
      cbor::Map{{"luid", luid}, {"ruid", ruid}, {"rhid", rhid}, {"rsid", rsid}, {"protocol", protocol}});
}

std::expected<Peer, std::string> Peer::decode(const cbor::Value& v) {
  // Made empty first because SDK_TRY assigns to a target that already exists.
  Fields f;
  SDK_TRY(f, Fields::read(v, "peer", {"luid", "ruid", "rhid", "rsid", "protocol", "online"}));
  Peer p;
  // The order of these lines decides which fault is reported: a peer lacking both `luid` and
  // `ruid` is refused for `luid`.
  SDK_TRY(p.luid, f.bytes("luid"));
  SDK_TRY(p.ruid, f.bytes("ruid"));
  SDK_TRY(p.rhid, f.bytes("rhid"));
  SDK_TRY(p.rsid, f.bytes("rsid"));
  SDK_TRY(p.protocol, f.text("protocol"));
  // The map made by to_cbor has no `online`, so a peer read back from it is offline.
  SDK_TRY(p.online, f.boolean("online", false));
  return p;
}

RpcResult<Peer::SendOutcome> Peer::try_send(Rpc& rpc, const Peer& peer, const Bytes& payload) {
  // The payload is copied once, into the arguments (a braced list would
  // copy it again).
  cbor::Array args;
  args.reserve(2);
  args.push_back(peer.to_cbor());
  args.emplace_back(payload);
  auto r = rpc.call("peer.send", cbor::Value(std::move(args)));
  if (r) return SendOutcome::Sent;
  // Code 507 from the remote side is an expected outcome, not a failure: the caller should hold
  // the payload back and try later. The kind is tested too, so that errors of other kinds are
  // passed on below.
  if (r.error().kind() == RpcError::Kind::Remote && r.error().code() == 507) return SendOutcome::Full;
  return std::unexpected(r.error());
}

// ---- Host ----------------------------------------------------------------

std::expected<Host, std::string> Host::decode(const cbor::Value& v) {
  Fields f;
  SDK_TRY(f, Fields::read(v, "host", {"hid", "name"}));
  Host h;
  SDK_TRY(h.hid, f.bytes("hid"));
  SDK_TRY(h.name, f.optional_text("name"));
  return h;
}

RpcResult<Host> Host::get(Rpc& rpc) {
  auto data = rpc.call("host.get", cbor::Value(cbor::Array{}));
  if (!data) return std::unexpected(data.error());
  return decoded_or_error(decode(*data));
}

// ---- Identity ------------------------------------------------------------

std::expected<IdentityHost, std::string> IdentityHost::decode(const cbor::Value& v) {
  Fields f;
  SDK_TRY(f, Fields::read(v, "host", {"hostId", "name", "role", "transports", "lastSeen", "public"}));
  IdentityHost h;
  SDK_TRY(h.host_id, f.bytes("hostId"));
  SDK_TRY(h.name, f.optional_text("name"));
  SDK_TRY(h.role, f.optional_text("role"));
  SDK_TRY(h.transports, f.list<std::string>("transports", text_item));
  // A host without `lastSeen` gets 0.
  SDK_TRY(h.last_seen, f.i64("lastSeen"));
  SDK_TRY(h.is_public, f.boolean("public", false));
  return h;
}

std::expected<IdentitySigner, std::string> IdentitySigner::decode(const cbor::Value& v) {
  Fields f;
  SDK_TRY(f, Fields::read(v, "signer", {"signerId", "name", "fingerprint"}));
  IdentitySigner s;
  SDK_TRY(s.signer_id, f.bytes("signerId"));
  SDK_TRY(s.name, f.optional_text("name"));
  SDK_TRY(s.fingerprint, f.optional_text("fingerprint"));
  return s;
}

std::expected<Identity, std::string> Identity::decode(const cbor::Value& v) {
  Fields f;
  SDK_TRY(f, Fields::read(v, "identity",
                          {"uid", "name", "privkey", "hosts", "signers", "joinMode", "joinCode", "joinExpires"}));
  Identity id;
  // `uid` is the one required key. With it alone the record decodes to empty lists, false flags
  // and no name or join data.
  SDK_TRY(id.uid, f.bytes("uid"));
  SDK_TRY(id.name, f.optional_text("name"));
  SDK_TRY(id.privkey, f.boolean("privkey", false));
  SDK_TRY(id.hosts, f.list<IdentityHost>("hosts", IdentityHost::decode));
  SDK_TRY(id.signers, f.list<IdentitySigner>("signers", IdentitySigner::decode));
  SDK_TRY(id.join_mode, f.boolean("joinMode", false));
  SDK_TRY(id.join_code, f.optional_text("joinCode"));
  SDK_TRY(id.join_expires, f.optional_u64("joinExpires"));
  return id;
}

RpcResult<std::vector<Identity>> Identity::list(Rpc& rpc) {
  auto data = rpc.call("identity.list", cbor::Value(cbor::Array{}));
  if (!data) return std::unexpected(data.error());
  const cbor::Array* items = data->if_array();
  // The outer list is checked by hand, since Fields reads maps only.
  if (items == nullptr) {
    return std::unexpected(RpcError::decode(fmt::format("invalid type: {}, expected an array", type_name(*data))));
  }
  std::vector<Identity> out;
  out.reserve(items->size());
  for (const cbor::Value& item : *items) {
    auto id = decode(item);
    // One identity that does not decode fails the whole call; no partial list is returned.
    if (!id) return std::unexpected(RpcError::decode(std::move(id.error())));
    out.push_back(std::move(*id));
  }
  return out;
}

// ---- Signals -------------------------------------------------------------

RpcResult<SignalSubscription> SignalSubscription::open(Rpc& rpc) {
  auto sub = rpc.subscribe("signals", cbor::Value(cbor::Array{}));
  if (!sub) return std::unexpected(sub.error());
  // The stream moves into the wrapper, which then owns it and ends it when destroyed.
  return SignalSubscription(std::move(*sub));
}

std::optional<CoreSignal> SignalSubscription::next() {
  for (;;) {
    std::optional<cbor::Value> item = subscription_.next();
    // No item means the stream is over, unlike a malformed item, which only sends the loop round
    // again.
    if (!item) return std::nullopt;
    cbor::Array* array = item->if_array();
    // The emptiness test must come before front(), and it also makes `begin() + 1` below valid.
    if (array == nullptr || array->empty() || !array->front().is_text()) continue;
    // The item is a local value, so its parts are moved out, not copied. ["a", 1, 2] becomes name
    // "a" with args [1, 2], and ["a"] gives empty args. The range starts past the first element,
    // whose text has already been taken.
    CoreSignal signal{std::move(array->front().as_text()), {}};
    signal.args.assign(std::make_move_iterator(array->begin() + 1), std::make_move_iterator(array->end()));
    return signal;
  }
}

}  // namespace sdk

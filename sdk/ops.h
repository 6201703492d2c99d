// Typed wrappers of the core operations an app uses, and the records they
// answer with.
//
// Records decode strictly: the value must be a map (a list where a list is
// asked for) with text keys; unknown keys are skipped; a known key given
// twice, a required key that is missing or a value of the wrong type
// (null included, where the field is not optional) fails the whole decode
// with a message that names the field.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "common/cbor.h"
#include "sdk/rpc.h"

namespace sdk {

using Bytes = cbor::Bytes;

// One remote app instance as the core reports it.
struct Peer {
  Bytes luid;  // the local identity the peer is reached through
  Bytes ruid;  // the remote identity
  Bytes rhid;  // the remote host
  Bytes rsid;  // the remote app's id
  std::string protocol;
  bool online = false;

  // hex(luid) ">" hex(ruid) "@" hex(rhid) "/" hex(rsid) "/" protocol: the
  // key of every per-peer table; `online` takes no part.
  std::string url() const;
  // {luid, ruid, rhid, rsid, protocol}, as peer.send takes it.
  cbor::Value to_cbor() const;
  static std::expected<Peer, std::string> decode(const cbor::Value& v);

  // peer.send of a payload to this peer: Sent, or Full when the core's
  // output towards it is full (it sends a writable event later).
  enum class SendOutcome { Sent, Full };
  static RpcResult<SendOutcome> try_send(Rpc& rpc, const Peer& peer, const Bytes& payload);

  bool operator==(const Peer&) const = default;
};

// The core's host record (host.get).
struct Host {
  Bytes hid;
  std::optional<std::string> name;

  static std::expected<Host, std::string> decode(const cbor::Value& v);
  static RpcResult<Host> get(Rpc& rpc);
};

struct IdentityHost {
  Bytes host_id;
  std::optional<std::string> name;
  std::optional<std::string> role;
  std::vector<std::string> transports;
  std::int64_t last_seen = 0;
  // The core names a public host with true and leaves the key out for the
  // others, so an absent key means not public.
  bool is_public = false;

  static std::expected<IdentityHost, std::string> decode(const cbor::Value& v);
};

struct IdentitySigner {
  Bytes signer_id;
  std::optional<std::string> name;
  std::optional<std::string> fingerprint;

  static std::expected<IdentitySigner, std::string> decode(const cbor::Value& v);
};

struct Identity {
  Bytes uid;
  std::optional<std::string> name;
  bool privkey = false;  // this host holds a private signer key
  std::vector<IdentityHost> hosts;
  std::vector<IdentitySigner> signers;
  bool join_mode = false;
  std::optional<std::string> join_code;
  std::optional<std::uint64_t> join_expires;

  static std::expected<Identity, std::string> decode(const cbor::Value& v);
  // identity.list: the identities this app may see, in the core's order.
  static RpcResult<std::vector<Identity>> list(Rpc& rpc);
};

// One item of the core's signals stream: ["name", args...].
struct CoreSignal {
  std::string name;
  cbor::Array args;
};

// The core's "signals" stream; ending it (destroying it) sends {end: id}.
class SignalSubscription {
 public:
  static RpcResult<SignalSubscription> open(Rpc& rpc);
  explicit SignalSubscription(Subscription subscription) : subscription_(std::move(subscription)) {}

  // The next signal; items that are not [text, ...] are skipped. None once
  // the stream is over.
  std::optional<CoreSignal> next();
  // See Subscription::interrupter.
  std::function<void()> interrupter() const { return subscription_.interrupter(); }

 private:
  Subscription subscription_;
};

}  // namespace sdk

// Contact and join requests as the admin app drives them: send, list,
// accept and decline requests, add a contact directly, open and close an
// identity's join window, and answer the verify bridge's questions.
//
// Certificates are checked before anything is taken from them: the
// signature must verify with a signer that the certificate's own identity
// document lists, and a certificate's hosts are merged into an identity
// already known only when one of that identity's known signers signed it.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/base/rpc.h"
#include "core/peers/contact_requests.h"

namespace quon {

struct quon_core_t;
struct quon_request_t;

inline constexpr int kQuonErrContactArg = 345;
inline constexpr int kQuonErrContactMeta = 340;
inline constexpr int kQuonErrCertContent = 351;
inline constexpr int kQuonErrNoRequest = 356;
inline constexpr std::size_t kQuonCertArgMax = 16384;
inline constexpr std::size_t kQuonCertArgDataMax = 1024;
inline constexpr std::size_t kQuonRequestMetaMax = 512;
inline constexpr std::uint32_t kQuonJoinTtlDefault = 600;
inline constexpr std::uint32_t kQuonJoinTtlMax = 3600;

// Checks the certificate that answers an outgoing request: it must verify
// and be the identity the request was sent to. 0 or -1 (with a log line).
int quon_contact_outcome_check(quon_core_t* core, const quon_request_t* request, const std::uint8_t* cert,
                               std::size_t length);

// The signed certificate of a local identity, as its card for others: this
// host first among its hosts, at the address where it is reached now.
int quon_op_identity_cert(rpc_server_req_t* request, const std::uint8_t* args, std::size_t length);
int quon_op_contact_request_send(rpc_server_req_t* request, const std::uint8_t* args, std::size_t length);
// identity.contact.request.list (admin only, no arguments): every stored
// incoming request, pending or declined, in the order they came, as an
// array of maps {luid, ruid, name, kind: "contact" | "join", status:
// "pending" | "declined", created, signers: [{pubkey, name?}],
// fingerprint?, device?, meta?, cert?}. The reply is sized to what the
// list holds (the request file bounds it: at most 131072 bytes of stored
// requests, each listed in at most 2 KiB more than its certificate and
// meta), so it answers whatever is stored; it is one page, no paging.
// A name is at most 47 bytes (cut at a whole UTF-8 character).
int quon_op_contact_request_list(rpc_server_req_t* request, const std::uint8_t* args, std::size_t length);
// identity.contact.request.outgoing (admin only, no arguments): the
// requests this core sent, in the order they were first sent, as an array
// of maps, keys in this order:
//   luid     bytes(32)  the local identity that asks (for a join: the
//                       stand-in identity of the joining device)
//   ruid     bytes(32)  the identity asked
//   name     text       the asked identity's name as its certificate gives
//                       it, at most 47 bytes cut at a whole UTF-8
//                       character ("" when the certificate has none)
//   kind     text       "contact" | "join"
//   status   text       "sent"     stored and being delivered (retried
//                                  every 60 s, a join every 20 s)
//                       "waiting"  the other side holds it for its user
//                       "declined" the other side's user declined it
//                       "rejected" the other core refused it (a wrong or
//                                  stale join code, a full request list,
//                                  a certificate it did not take ...), or
//                                  a join's answer did not list this device
//                       "expired"  unanswered after 7 days (a join: 10 min)
//   created  integer    Unix seconds it was first sent (sending a settled
//                       one again starts it anew)
//   updated  integer    Unix seconds of its last attempt or change
//   device   text       the name of the first host in the asked identity's
//                       certificate (the device it is delivered to), when
//                       it has one
// A declined, rejected or expired request stays listed for one day after
// it settled. An accepted one is removed at once, as the request file has
// always done: the admin app learns it from the "contactRequestAccepted"
// signal and sees it in the identities (a contact: ruid in luid's
// contacts; a join: ruid held here with its private key, luid gone).
// Every change of status is also signalled to admin apps:
// "contactRequest.pending" (waiting), "contactRequest.declined",
// "contactRequest.rejected" (rejected and expired). Errors: 403 "Admin
// permission required", 344 "Failed writing response.".
int quon_op_contact_request_outgoing(rpc_server_req_t* request, const std::uint8_t* args, std::size_t length);
int quon_op_contact_request_accept(rpc_server_req_t* request, const std::uint8_t* args, std::size_t length);
int quon_op_contact_request_decline(rpc_server_req_t* request, const std::uint8_t* args, std::size_t length);
int quon_op_contact_add(rpc_server_req_t* request, const std::uint8_t* args, std::size_t length);
int quon_op_join_enable(rpc_server_req_t* request, const std::uint8_t* args, std::size_t length);
int quon_op_join_disable(rpc_server_req_t* request, const std::uint8_t* args, std::size_t length);
int quon_op_verify_response(rpc_server_req_t* request, const std::uint8_t* args, std::size_t length);

}  // namespace quon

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
int quon_op_contact_request_list(rpc_server_req_t* request, const std::uint8_t* args, std::size_t length);
int quon_op_contact_request_accept(rpc_server_req_t* request, const std::uint8_t* args, std::size_t length);
int quon_op_contact_request_decline(rpc_server_req_t* request, const std::uint8_t* args, std::size_t length);
int quon_op_contact_add(rpc_server_req_t* request, const std::uint8_t* args, std::size_t length);
int quon_op_join_enable(rpc_server_req_t* request, const std::uint8_t* args, std::size_t length);
int quon_op_join_disable(rpc_server_req_t* request, const std::uint8_t* args, std::size_t length);
int quon_op_verify_response(rpc_server_req_t* request, const std::uint8_t* args, std::size_t length);

}  // namespace quon

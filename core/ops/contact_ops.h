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
inline constexpr int kQuonJoinMaxWrongCodes = 5;

// The signer of an identity document ("signers") whose id (SHA-256 of its
// key) is `signer_id`: true with its key in `pubkey`.
bool quon_cert_listed_signer(const std::uint8_t* doc, std::size_t doc_len, const std::uint8_t* signer_id,
                             std::uint8_t pubkey[32]);
// Checks a signed certificate {data, meta, signatures: [{uid, sign}]}: one
// signature must name (by signer id) a signer listed in the document's
// "signers" and verify over the "data" bytes with its key. 0 with the key in
// `pubkey` (may be null), -1 otherwise.
int quon_cert_verify(const std::uint8_t* cert, std::size_t length, std::uint8_t pubkey[32]);
// Whether `pubkey` is one of the indexed identity's signers.
bool quon_identity_has_signer_key(quon_core_t* core, const std::uint8_t* uid, const std::uint8_t pubkey[32]);

// Checks the certificate that answers an outgoing request: it must verify
// and be the identity the request was sent to. 0 or -1 (with a log line).
int quon_contact_outcome_check(quon_core_t* core, const quon_request_t* request, const std::uint8_t* cert,
                               std::size_t length);

// The join-window check of an incoming join request for `luid` carrying
// `code` (null when the meta had none). 0 admitted; -1 no open window
// ("Join mode not enabled"); -2 a wrong code ("Invalid join code"). Expiry,
// the wrong-code count and the lock-out after five are handled here.
int quon_join_check(quon_core_t* core, const std::uint8_t* luid, const char* code);
// The "code" text of a join meta into `out` (7 bytes); false without one.
bool quon_join_meta_code(const std::uint8_t* meta, std::size_t length, char out[7]);

int quon_op_contact_request_send(rpc_server_req_t* request, const std::uint8_t* args, std::size_t length);
int quon_op_contact_request_list(rpc_server_req_t* request, const std::uint8_t* args, std::size_t length);
int quon_op_contact_request_accept(rpc_server_req_t* request, const std::uint8_t* args, std::size_t length);
int quon_op_contact_request_decline(rpc_server_req_t* request, const std::uint8_t* args, std::size_t length);
int quon_op_contact_add(rpc_server_req_t* request, const std::uint8_t* args, std::size_t length);
int quon_op_join_enable(rpc_server_req_t* request, const std::uint8_t* args, std::size_t length);
int quon_op_join_disable(rpc_server_req_t* request, const std::uint8_t* args, std::size_t length);
int quon_op_verify_response(rpc_server_req_t* request, const std::uint8_t* args, std::size_t length);

}  // namespace quon

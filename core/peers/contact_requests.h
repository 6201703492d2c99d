// Contact and join requests between cores: what travels on a
// contact-request connection once its handshake is through.
//
//   requester -> responder  contactRequest [certificate]
//   responder -> requester  {status: "pending"} | certificate | error
//   responder -> requester  contactRequestResult [{status: "declined"} | certificate]
//
// Neither side knows the other's key when the connection is made, so the
// handshake keeps each side's signature over its transcript hash unchecked
// (core/links/connection.h). A certificate is taken only when its self-signature
// verifies, its uid is the identity the connection names, and the peer's
// transcript signature verifies with the key of the signer that the peer
// named in the handshake, which the certificate must list. The requester
// further takes an answer only from a key it already knew for the identity
// it asked (from the certificate it asked with, the identity's record or the
// nearby table), so that nobody else can answer in its name: a joining
// device must never drop its identity for one a stranger made up.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/state/identity.h"
#include "core/state/signer.h"

namespace quon {

struct quon_core_t;
struct quon_connection_t;
struct rpc_server_t;

// Errors of contactRequest and contactRequestResult.
inline constexpr int kQuonErrRequestArgs = 501;        // "Bad contact request args"
inline constexpr int kQuonErrRequestCert = 502;
inline constexpr int kQuonErrRequestSignatures = 503;
inline constexpr int kQuonErrRequestRefused = 403;
inline constexpr int kQuonErrRequestDeclined = 460;     // "Declined"
inline constexpr int kQuonErrRequestStore = 500;
// What the requester reads from an answer: the identity document and meta.
inline constexpr std::size_t kQuonRequestDocMax = 2048;
inline constexpr std::size_t kQuonRequestMetaReadMax = 512;
// The most a requester's whole certificate takes (it builds it in that).
inline constexpr std::size_t kQuonRequestCertMax = kQuonCertBufferSize;

// The checks both ends of a request and the admin app's operations share.
//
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

// Wrong join codes after which an identity's join window closes.
inline constexpr int kQuonJoinMaxWrongCodes = kQuonJoinWrongCodesMax;
// Who sends a join request: the address its connection came from (4 or 16
// bytes; null when unknown) and the signer key it proved.
struct quon_join_requester_t {
  const std::uint8_t* address = nullptr;
  std::size_t address_len = 0;
  const std::uint8_t* key = nullptr;  // 32 bytes, or null
};
enum : int {
  QUON_JOIN_ADMITTED = 0,
  QUON_JOIN_CLOSED = -1,      // no open window (or it expired just now)
  QUON_JOIN_WRONG_CODE = -2,  // a guess, counted
  QUON_JOIN_TURNED_AWAY = -3, // the requester's network or key used its guesses: not checked
};
// The join-window check of an incoming join request for `luid` carrying
// `code` (null when the meta had none) from `who` (null: unknown). Expiry,
// the wrong codes counted per requester (state/identity.h), the turn-aways
// and the lock-out after kQuonJoinMaxWrongCodes are handled here. Every
// refusal is answered alike ("Invalid join code"), so that a requester
// learns nothing of the window but whether its code was right.
int quon_join_check(quon_core_t* core, const std::uint8_t* luid, const char* code,
                    const quon_join_requester_t* who = nullptr);
// The "code" text of a join meta into `out` (7 bytes); false without one.
bool quon_join_meta_code(const std::uint8_t* meta, std::size_t length, char out[7]);

// Registers contactRequest and contactRequestResult on the "c2c insecure"
// server.
void quon_contact_requests_register(rpc_server_t* server);

// The requester's contactRequest, sent when the handshake of a
// contact-request connection this core opened is through.
void quon_core_send_contact_request(quon_core_t* core, quon_connection_t* connection);

// Whether the peer of a contact-request connection proved the certificate
// `cert` as its own (see above): 0 with the proven key in `key`; -1 the
// self-signature does not verify; -2 the certificate is not of `uid`; -3 the
// handshake signer is not listed or its transcript signature does not
// verify. Logs nothing.
int quon_contact_cert_proven(const quon_connection_t* connection, const std::uint8_t* cert, std::size_t length,
                             const std::uint8_t uid[32], std::uint8_t key[32]);

// The requester's acceptance outcome for the certificate `cert` (the map
// {data, meta, signatures}) that answered the request on `connection`.
void quon_contact_request_outcome(quon_core_t* core, quon_connection_t* connection, const std::uint8_t* cert,
                                  std::size_t length);

}  // namespace quon

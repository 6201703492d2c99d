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

// [signed certificate of the local identity `uid` with `meta`], the
// arguments of a request or a pushed result, into `out`: the length, or 0
// when the certificate cannot be built (the builder logs why).
inline constexpr std::size_t kQuonCertArgsSize = kQuonCertBufferSize + 16;
std::size_t quon_contact_cert_args(quon_core_t* core, const std::uint8_t* uid, const std::uint8_t* meta,
                                   std::size_t meta_len, std::uint8_t* out, std::size_t capacity);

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

// The app-facing operations on identities and their signers: create (with
// the genesis document), list, get, update, remove, export, import, the
// signer operations, and signing and verifying document hashes.
// One file a concern: identity_ops.cpp (create to contact.list),
// identity_signer_ops.cpp, identity_sign_ops.cpp (with the claim argument)
// and identity_genesis.cpp (the document below).
//
// The genesis document of a new identity is one canonical CBOR map with
// definite lengths:
//   {"name": text, "time": ms, "_type": "identity", "share": {"self": true},
//    "write": {"*": "hash", "$delete": "hash"},
//    "signers": [{"pubkey": bytes(32), "signerId": bytes(32)}]}
// The identity's uid is its SHA-256; the genesis signature is the document
// signature over the uid with the claim {"time", "type": "identity",
// "intent": "create"}.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/base/rpc.h"

namespace quon {

// Error code of the signing and verifying operations' argument checks.
inline constexpr int kQuonErrSignArg = 345;
// Claims are 5 to 512 bytes; an empty byte string means no claim.
inline constexpr std::size_t kQuonClaimMin = 5;
inline constexpr std::size_t kQuonClaimMax = 512;
inline constexpr std::size_t kQuonSignDataMax = 16384;
inline constexpr std::size_t kQuonGenesisMax = 4096;
inline constexpr std::size_t kQuonIdentityNameMax = 255;

// The genesis document; its length, or 0 when it does not fit `capacity`.
std::size_t quon_identity_genesis_build(const char* name, std::size_t name_length, std::uint64_t time_ms,
                                        const std::uint8_t pubkey[32], const std::uint8_t signer_id[32],
                                        std::uint8_t* out, std::size_t capacity);
// The genesis claim; its length, or 0 when it does not fit.
std::size_t quon_identity_genesis_claim(std::uint64_t time_ms, std::uint8_t* out, std::size_t capacity);

// The public key of a genesis document's first signer. 0, or a negative
// value whose error text goes to `error`.
int quon_identity_genesis_pubkey(const std::uint8_t* data, std::size_t length, std::uint8_t pubkey[32],
                                 const char** error);

// Argument `index` as an optional claim: 0 with no claim (absent, another
// type, or empty) or a claim of 5 to 512 bytes; -1 with the error text for
// a claim that is present but out of range or unreadable.
int quon_op_claim_arg(const rpc_server_req_t* request, int index, const std::uint8_t** claim, std::size_t* length,
                      const char** error);

int quon_op_identity_create(rpc_server_req_t* request, const std::uint8_t* args, std::size_t length);
// identity.list, and identity.get when an admin app asks, show a local
// identity's join window to the admin app:
//   joinMode           true while the window is open, with
//   joinCode           its six digits and
//   joinExpires        its end (core seconds);
// and, once strangers tried it (until the owner opens or closes it again;
// kept when it expired, the wrong codes closed it or a join was accepted):
//   joinWrongCodes     wrong codes it took, each a guess (it closes at
//                      kQuonJoinWrongCodesMax, signalling "joinMode.locked")
//   joinWrongNetworks  how many networks (IPv4 /24, IPv6 /48) they came from
//   joinTurnedAway     join requests refused unchecked, their network or
//                      key having used its few guesses
//   joinLastWrong      Unix seconds of the latest wrong code or turn-away
// A wrong code signals "identity" to holders; a turn-away does not (the
// counts are current whenever the list is read).
int quon_op_identity_list(rpc_server_req_t* request, const std::uint8_t* args, std::size_t length);
int quon_op_identity_get(rpc_server_req_t* request, const std::uint8_t* args, std::size_t length);
int quon_op_identity_update(rpc_server_req_t* request, const std::uint8_t* args, std::size_t length);
int quon_op_identity_remove(rpc_server_req_t* request, const std::uint8_t* args, std::size_t length);
int quon_op_identity_export(rpc_server_req_t* request, const std::uint8_t* args, std::size_t length);
int quon_op_identity_contact_import(rpc_server_req_t* request, const std::uint8_t* args, std::size_t length);
int quon_op_identity_contact_list(rpc_server_req_t* request, const std::uint8_t* args, std::size_t length);
int quon_op_identity_signer_create(rpc_server_req_t* request, const std::uint8_t* args, std::size_t length);
int quon_op_identity_signer_add(rpc_server_req_t* request, const std::uint8_t* args, std::size_t length);
int quon_op_identity_signer_remove(rpc_server_req_t* request, const std::uint8_t* args, std::size_t length);
int quon_op_identity_sign(rpc_server_req_t* request, const std::uint8_t* args, std::size_t length);
int quon_op_identity_verify(rpc_server_req_t* request, const std::uint8_t* args, std::size_t length);
int quon_op_identity_verify_genesis(rpc_server_req_t* request, const std::uint8_t* args, std::size_t length);
int quon_op_identity_verify_raw(rpc_server_req_t* request, const std::uint8_t* args, std::size_t length);

}  // namespace quon

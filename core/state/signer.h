// Signers (Ed25519 key pairs of identities), the core's document signature
// and the signed certificate through which an identity introduces itself.
//
// Document signature over data D with optional claim C:
//   M = SHA-256(D), and when C is non-empty M ^= SHA-256(C);
//   the signature is Ed25519 over the 32 bytes of M.
// Signed certificate: {"data": export document, "meta": bytes (A0 when
// none), "signatures": [{"uid": signer id, "sign": Ed25519 over data}]}.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/base/cbor.h"
#include "core/state/identity.h"

namespace quon {

struct quon_core_t;

// Status values of signing, certificate and identity-loading functions.
inline constexpr std::uint32_t QUON_STATUS_SUCCESS = 0x80000000u;
inline constexpr std::uint32_t QUON_STATUS_FAILURE = 0x80000001u;
inline constexpr std::uint32_t QUON_STATUS_NO_PRIVKEY = 0x80000003u;
inline constexpr std::uint32_t QUON_STATUS_INVALID_ARGUMENT = 0x80000004u;

inline constexpr std::size_t kQuonCertMaxData = 2048;
inline constexpr std::size_t kQuonCertMaxMeta = 1024;
// What callers give quon_build_signed_cert.
inline constexpr std::size_t kQuonCertBufferSize = 3072;

struct quon_local_signer_t {
  std::uint8_t signer_id[32];
  std::uint8_t pubkey[32];
  std::uint8_t has_privkey;
  std::uint8_t privkey[64];
  char name[kQuonNameSize];
};

// A pointer with a 32-bit length. For an output span, `length` is the
// capacity on entry and the bytes written on return.
struct quon_span_t {
  std::uint8_t* data;
  std::uint32_t length;
};

struct quon_const_span_t {
  const std::uint8_t* data;
  std::uint32_t length;
};

// A fresh key pair from the platform's random source, named `name`.
std::uint32_t quon_create_local_signer(quon_core_t* core, quon_local_signer_t* out, const char* name);
// Releases what the record owns and wipes its private key.
void quon_signer_destroy(quon_local_signer_t* record);

std::uint32_t quon_signer_sign(quon_core_t* core, const quon_local_signer_t* signer, const quon_const_span_t* data,
                               const quon_const_span_t* claim, quon_span_t* signature);
std::uint32_t quon_signer_verify(quon_core_t* core, const quon_local_signer_t* signer, const quon_const_span_t* data,
                                 const quon_const_span_t* claim, const quon_const_span_t* signature);

// The members of a signed certificate ("data", "meta", "signatures") into
// the map open in `w`: `data` as it is, signed by `signer`'s private key;
// `meta` as it is, A0 (an empty map) when null or empty.
void quon_append_signed_cert(cbor_writer_t* w, const quon_identity_signer_t* signer, const std::uint8_t* data,
                             std::size_t data_length, const std::uint8_t* meta, std::size_t meta_length);

// The signed certificate of a local identity into `out` (capacity); the
// length written goes to `length`.
std::uint32_t quon_build_signed_cert(quon_core_t* core, const std::uint8_t* uid, const std::uint8_t* meta,
                                     std::size_t meta_length, std::uint8_t* out, std::size_t capacity,
                                     std::size_t* length);

// [signed certificate of the local identity `uid` with `meta`], the
// arguments of a request or a pushed result, into `out`: the length, or 0
// when the certificate cannot be built (the builder logs why).
inline constexpr std::size_t kQuonCertArgsSize = kQuonCertBufferSize + 16;
std::size_t quon_contact_cert_args(quon_core_t* core, const std::uint8_t* uid, const std::uint8_t* meta,
                                   std::size_t meta_len, std::uint8_t* out, std::size_t capacity);

}  // namespace quon

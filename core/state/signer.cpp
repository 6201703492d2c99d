/*
 * Creates Ed25519 key pairs held in caller-owned records, signs and verifies documents with them,
 * and wraps a stored identity's export in a signed certificate. Document signing and verification
 * share one digest step, so a change to it alters both sides at once. Certificates follow a
 * separate path: the argument builder calls the certificate builder, which looks up the identity's
 * signer, exports the identity and hands both to the routine that signs and writes the members.
 * That path signs the exported bytes directly instead of their digest, so the two kinds of
 * signature are not interchangeable.
 */
#include "core/state/signer.h"

#include <sodium.h>

#include <cstring>

#include "core/base/cbor.h"
#include "core/core.h"
#include "core/base/crypto.h"
#include "core/base/hooks.h"
#include "core/base/text.h"

namespace quon {

namespace {

const std::uint8_t kEmptyMeta[1] = {0xA0};

// A null span, a null pointer and a zero length all count as absent. A signature made with no
// claim therefore also verifies with an empty one.
bool present(const quon_const_span_t* s) { return s != nullptr && s->data != nullptr && s->length > 0; }

// M = SHA-256(data), XORed with SHA-256(claim) when a claim is given.
void document_digest(const quon_const_span_t* data, const quon_const_span_t* claim, std::uint8_t m[32]) {
  quon_sha256(data->data, data->length, m);
  if (present(claim)) {
    std::uint8_t c[32];
    quon_sha256(claim->data, claim->length, c);
    // Folding the claim in place keeps M at 32 bytes, so callers sign or verify the same size with
    // or without a claim.
    for (int i = 0; i < 32; ++i) m[i] ^= c[i];
  }
}

}  // namespace

std::uint32_t quon_create_local_signer(quon_core_t* /*core*/, quon_local_signer_t* out, const char* name) {
  if (out == nullptr) return QUON_STATUS_INVALID_ARGUMENT;
  std::memset(out, 0, sizeof *out);
  std::uint8_t seed[32];
  quon_platform_fill_random(nullptr, seed, sizeof seed);
  // The key pair is derived from the seed alone, so whoever holds the seed can recreate the
  // private key. That is why it is wiped as soon as the pair exists.
  ed25519_create_keypair(out->pubkey, out->privkey, seed);
  sodium_memzero(seed, sizeof seed);
  out->has_privkey = 1;
  // The id is the hash of the public key, so this has to come after the key pair is made.
  quon_sha256(out->pubkey, 32, out->signer_id);
  quon_text_copy_cstr(out->name, sizeof out->name, name);
  return QUON_STATUS_SUCCESS;
}

// The public key, id and name stay in the record. It can still verify afterwards, while signing
// with it returns QUON_STATUS_NO_PRIVKEY.
void quon_signer_destroy(quon_local_signer_t* record) {
  if (record == nullptr) return;
  sodium_memzero(record->privkey, sizeof record->privkey);
  record->has_privkey = 0;
}

std::uint32_t quon_signer_sign(quon_core_t* /*core*/, const quon_local_signer_t* signer, const quon_const_span_t* data,
                               const quon_const_span_t* claim, quon_span_t* signature) {
  if (signer == nullptr) return QUON_STATUS_INVALID_ARGUMENT;
  if (signer->has_privkey != 1) return QUON_STATUS_NO_PRIVKEY;
  if (!present(data)) return QUON_STATUS_INVALID_ARGUMENT;
  // The length is read as capacity here and overwritten with 64 on success. On failure the span is
  // left as it was.
  if (signature == nullptr || signature->data == nullptr || signature->length < 64) {
    return QUON_STATUS_INVALID_ARGUMENT;
  }
  std::uint8_t m[32];
  document_digest(data, claim, m);
  ed25519_sign(signature->data, m, sizeof m, signer->privkey);
  signature->length = 64;
  return QUON_STATUS_SUCCESS;
}

std::uint32_t quon_signer_verify(quon_core_t* /*core*/, const quon_local_signer_t* signer, const quon_const_span_t* data,
                                 const quon_const_span_t* claim, const quon_const_span_t* signature) {
  if (signer == nullptr || !present(data)) return QUON_STATUS_INVALID_ARGUMENT;
  // A missing or wrongly sized signature is a failed verification, not an invalid argument; that
  // status is kept for a missing signer or missing data.
  if (signature == nullptr || signature->data == nullptr || signature->length != 64) return QUON_STATUS_FAILURE;
  std::uint8_t m[32];
  document_digest(data, claim, m);
  return ed25519_verify(signature->data, m, sizeof m, signer->pubkey) == 1 ? QUON_STATUS_SUCCESS
                                                                          : QUON_STATUS_FAILURE;
}

void quon_append_signed_cert(cbor_writer_t* w, const quon_identity_signer_t* signer, const std::uint8_t* data,
                             std::size_t data_length, const std::uint8_t* meta, std::size_t meta_length) {
  if (meta == nullptr || meta_length == 0) {
    meta = kEmptyMeta;
    meta_length = sizeof kEmptyMeta;
  }
  // Signing and the id need only the signer's keys; the caller must have checked has_privkey,
  // because it is not tested here.
  std::uint8_t sign[64];
  ed25519_sign(sign, data, data_length, signer->privkey);
  std::uint8_t signer_id[32];
  quon_identity_compute_signer_id(signer->pubkey, signer_id);
  cbor_append_binary(w, "data", data, data_length);
  cbor_append_binary(w, "meta", meta, meta_length);
  cbor_append_start_array(w, "signatures");
  cbor_append_start_object_elem(w);
  cbor_append_binary(w, "uid", signer_id, 32);
  cbor_append_binary(w, "sign", sign, 64);
  cbor_append_finish_object(w);
  cbor_append_finish_array(w);
}

std::uint32_t quon_build_signed_cert(quon_core_t* core, const std::uint8_t* uid, const std::uint8_t* meta,
                                     std::size_t meta_length, std::uint8_t* out, std::size_t capacity,
                                     std::size_t* length) {
  const quon_identity_signer_t* signer = quon_identity_get_local_signer(core, uid);
  if (signer == nullptr || signer->has_privkey != 1) {
    quon_platform_log("Could not find local signer with privkey");
    return QUON_STATUS_FAILURE;
  }
  // The limit applies only to a non-null meta. With a null one the length is ignored, since the
  // writer substitutes the empty map.
  if (meta != nullptr && meta_length > kQuonCertMaxMeta) {
    quon_platform_log("Meta data too large: %zu", meta_length);
    return QUON_STATUS_FAILURE;
  }
  std::uint8_t data[kQuonCertMaxData];
  std::size_t data_length = 0;
  if (quon_identity_export_cbor(core, uid, data, sizeof data, &data_length) != 0) {
    quon_platform_log("Could not export identity");
    return QUON_STATUS_FAILURE;
  }
  cbor_writer_t w;
  // A null out or length turns the capacity into 0, so that the n == 0 check below ends the call
  // before length is dereferenced.
  cbor_writer_init(&w, out, out == nullptr || length == nullptr ? 0 : capacity);
  quon_append_signed_cert(&w, signer, data, data_length, meta, meta_length);
  std::size_t n = cbor_writer_finish(&w);
  if (n == 0) {
    quon_platform_log("Could not properly write the signed cert CBOR");
    return QUON_STATUS_FAILURE;
  }
  *length = n;
  return QUON_STATUS_SUCCESS;
}

std::size_t quon_contact_cert_args(quon_core_t* core, const std::uint8_t* uid, const std::uint8_t* meta,
                                   std::size_t meta_len, std::uint8_t* out, std::size_t capacity) {
  // The certificate is built in a local buffer first and then placed as the single array element,
  // so a failed build returns before out is touched.
  std::uint8_t cert[kQuonCertBufferSize];
  std::size_t cert_len = 0;
  if (quon_build_signed_cert(core, uid, meta, meta_len, cert, sizeof cert, &cert_len) != QUON_STATUS_SUCCESS) {
    return 0;
  }
  cbor_writer_t w;
  cbor_writer_init_value(&w, out, capacity);
  cbor_write_array_begin(&w);
  cbor_append_raw_elem(&w, cert, cert_len);
  return cbor_writer_finish(&w);
}

}  // namespace quon

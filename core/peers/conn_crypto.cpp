#include "core/peers/conn_crypto.h"

#include <mbedtls/bignum.h>
#include <mbedtls/dhm.h>
#include <mbedtls/gcm.h>
#include <mbedtls/sha256.h>
#include <sodium.h>

#include <cstring>
#include <new>

#include "core/base/hooks.h"

namespace quon {

namespace {

const unsigned char kModp3072P[] = MBEDTLS_DHM_RFC3526_MODP_3072_P_BIN;
const unsigned char kModp3072G[] = MBEDTLS_DHM_RFC3526_MODP_3072_G_BIN;

int platform_rng(void*, unsigned char* out, std::size_t length) {
  quon_platform_fill_random(nullptr, out, length);
  return 0;
}

void transcript_hash(const char label[6], const std::uint8_t secret[kQuonDhSize], std::uint8_t out[kQuonHashSize]) {
  mbedtls_sha256_context sha;
  mbedtls_sha256_init(&sha);
  mbedtls_sha256_starts_ret(&sha, 0);
  mbedtls_sha256_update_ret(&sha, reinterpret_cast<const unsigned char*>(label), 6);
  mbedtls_sha256_update_ret(&sha, secret, kQuonDhSize);
  mbedtls_sha256_finish_ret(&sha, out);
  mbedtls_sha256_free(&sha);
}

}  // namespace

int quon_dh_new(mbedtls_dhm_context** out) {
  *out = nullptr;
  auto* dh = static_cast<mbedtls_dhm_context*>(quon_platform_malloc(sizeof(mbedtls_dhm_context)));
  if (dh == nullptr) return QUON_DH_NO_MEMORY;
  mbedtls_dhm_init(dh);
  mbedtls_mpi p;
  mbedtls_mpi g;
  mbedtls_mpi_init(&p);
  mbedtls_mpi_init(&g);
  int rc = mbedtls_mpi_read_binary(&p, kModp3072P, sizeof kModp3072P);
  if (rc == 0) rc = mbedtls_mpi_read_binary(&g, kModp3072G, sizeof kModp3072G);
  if (rc == 0) rc = mbedtls_dhm_set_group(dh, &p, &g);
  mbedtls_mpi_free(&p);
  mbedtls_mpi_free(&g);
  if (rc != 0) {
    quon_dh_free(dh);
    return QUON_DH_GROUP;
  }
  *out = dh;
  return QUON_DH_OK;
}

void quon_dh_free(mbedtls_dhm_context* dh) {
  if (dh == nullptr) return;
  mbedtls_dhm_free(dh);  // wipes the private exponent and the secret
  quon_platform_free(dh);
}

int quon_dh_make_public(mbedtls_dhm_context* dh, std::uint8_t public_value[kQuonDhSize]) {
  return mbedtls_dhm_make_public(dh, static_cast<int>(kQuonDhSize), public_value, kQuonDhSize, platform_rng,
                                 nullptr);
}

int quon_dh_read_public(mbedtls_dhm_context* dh, const std::uint8_t* value, std::size_t length) {
  return mbedtls_dhm_read_public(dh, value, length);
}

int quon_dh_shared_secret(mbedtls_dhm_context* dh, std::uint8_t secret[kQuonDhSize]) {
  std::size_t length = 0;
  int rc = mbedtls_dhm_calc_secret(dh, secret, kQuonDhSize, &length, platform_rng, nullptr);
  if (rc != 0) return rc;
  // mbedTLS writes the shortest form; the protocol hashes and slices the
  // full 384 bytes.
  if (length < kQuonDhSize) {
    std::memmove(secret + (kQuonDhSize - length), secret, length);
    std::memset(secret, 0, kQuonDhSize - length);
  }
  return 0;
}

void quon_session_keys_derive(const std::uint8_t secret[kQuonDhSize], bool client, quon_session_keys_t* out) {
  const std::uint8_t* c2s_key = secret;
  const std::uint8_t* c2s_nonce = secret + 16;
  const std::uint8_t* s2c_key = secret + 32;
  const std::uint8_t* s2c_nonce = secret + 48;
  std::memcpy(out->send_key, client ? c2s_key : s2c_key, kQuonKeySize);
  std::memcpy(out->send_nonce, client ? c2s_nonce : s2c_nonce, kQuonNonceSize);
  std::memcpy(out->receive_key, client ? s2c_key : c2s_key, kQuonKeySize);
  std::memcpy(out->receive_nonce, client ? s2c_nonce : c2s_nonce, kQuonNonceSize);
  transcript_hash("client", secret, out->client_hash);
  transcript_hash("server", secret, out->server_hash);
}

void quon_nonce_advance(std::uint8_t nonce[kQuonNonceSize]) {
  for (int i = 11; i >= 4; --i) {
    if (++nonce[i] != 0) return;
  }
}

namespace {

// One pass of AES-128-GCM without additional data; the tag it computes.
int gcm_run(int mode, const std::uint8_t key[kQuonKeySize], const std::uint8_t nonce[kQuonNonceSize],
            const std::uint8_t* in, std::size_t length, std::uint8_t* out, std::uint8_t tag[kQuonGcmTagSize]) {
  mbedtls_gcm_context gcm;
  mbedtls_gcm_init(&gcm);
  int rc = mbedtls_gcm_setkey(&gcm, MBEDTLS_CIPHER_ID_AES, key, 128);
  if (rc == 0) {
    rc = mbedtls_gcm_crypt_and_tag(&gcm, mode, length, nonce, kQuonNonceSize, nullptr, 0, in, out, kQuonGcmTagSize,
                                   tag);
  }
  mbedtls_gcm_free(&gcm);
  return rc;
}

}  // namespace

int quon_gcm_seal(const std::uint8_t key[kQuonKeySize], const std::uint8_t nonce[kQuonNonceSize],
                  const std::uint8_t* in, std::size_t length, std::uint8_t* out, std::uint8_t tag[kQuonGcmTagSize]) {
  return gcm_run(MBEDTLS_GCM_ENCRYPT, key, nonce, in, length, out, tag);
}

int quon_gcm_open(const std::uint8_t key[kQuonKeySize], const std::uint8_t nonce[kQuonNonceSize],
                  const std::uint8_t* in, std::size_t length, const std::uint8_t tag[kQuonGcmTagSize],
                  std::uint8_t* out, std::uint8_t computed[kQuonGcmTagSize]) {
  std::uint8_t check[kQuonGcmTagSize];
  int rc = gcm_run(MBEDTLS_GCM_DECRYPT, key, nonce, in, length, out, check);
  if (rc != 0) return rc;
  if (computed != nullptr) std::memcpy(computed, check, sizeof check);
  if (sodium_memcmp(check, tag, kQuonGcmTagSize) != 0) {
    sodium_memzero(out, length);  // never hand on unauthenticated plaintext
    return 1;
  }
  return 0;
}

}  // namespace quon

/*
 * Agrees a shared secret with a peer by Diffie-Hellman, cuts session keys and nonces out of it,
 * and seals and opens messages with AES-128-GCM. A handshake runs from quon_dh_new through
 * quon_dh_make_public and quon_dh_read_public to quon_dh_shared_secret, whose 384 bytes feed
 * quon_session_keys_derive. A quon_gcm_t then keeps one key set up for one direction across many
 * messages. It holds no nonce of its own: the caller passes one for each message and steps it with
 * quon_nonce_advance.
 */
#include "core/peers/conn_crypto.h"

#include <mbedtls/bignum.h>
#include <mbedtls/dhm.h>
#include <mbedtls/sha256.h>
#include <openssl/evp.h>
#include <sodium.h>
#include <sys/uio.h>

#include <cstring>
#include <memory>
#include <new>

#include "core/base/hooks.h"

namespace quon {

namespace {

// Both ends must use this same group. Its 3072-bit prime takes 384 bytes, hence the width of the
// public values and the secret.
const unsigned char kModp3072P[] = MBEDTLS_DHM_RFC3526_MODP_3072_P_BIN;
const unsigned char kModp3072G[] = MBEDTLS_DHM_RFC3526_MODP_3072_G_BIN;

// Adapter to the random callback mbedTLS expects; 0 is its success code, and the context pointer
// is unused.
int platform_rng(void*, unsigned char* out, std::size_t length) {
  quon_platform_fill_random(nullptr, out, length);
  return 0;
}

// SHA-256 over the label's six letters, without the terminating zero, followed by the full padded
// secret.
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

// On success the caller owns *out and releases it with quon_dh_free; on failure it stays null.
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
  // Copies p and g into the context, so the locals are freed on success and failure alike.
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

// Needs the group from quon_dh_new. The private exponent is drawn at 384 bytes and stays in dh for
// the secret; the public value is left-padded with zeros to full width.
int quon_dh_make_public(mbedtls_dhm_context* dh, std::uint8_t public_value[kQuonDhSize]) {
  return mbedtls_dhm_make_public(dh, static_cast<int>(kQuonDhSize), public_value, kQuonDhSize, platform_rng,
                                 nullptr);
}

int quon_dh_read_public(mbedtls_dhm_context* dh, const std::uint8_t* value, std::size_t length) {
  return mbedtls_dhm_read_public(dh, value, length);
}

// Call only after both quon_dh_make_public and quon_dh_read_public, since it combines the own
// exponent with the peer's value.
int quon_dh_shared_secret(mbedtls_dhm_context* dh, std::uint8_t secret[kQuonDhSize]) {
  std::size_t length = 0;
  int rc = mbedtls_dhm_calc_secret(dh, secret, kQuonDhSize, &length, platform_rng, nullptr);
  if (rc != 0) return rc;
  // mbedTLS writes the shortest form; the protocol hashes and slices the
  // full 384 bytes.
  if (length < kQuonDhSize) {
    // With a length of 382 the bytes move up by two and the first two become zero. The ranges
    // overlap, hence memmove, and the move must precede the fill, which overwrites the old front.
    std::memmove(secret + (kQuonDhSize - length), secret, length);
    std::memset(secret, 0, kQuonDhSize - length);
  }
  return 0;
}

// Client-to-server material starts at bytes 0 (key) and 16 (nonce), server-to-client at 32 and 48.
// The client flag only swaps send and receive, so one end's send key is the other's receive key.
// Both ends get the same two hashes.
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

// Counts up the last eight bytes as a big-endian number; the first four stay fixed. An ending of
// 00 FF becomes 01 00: the last byte wraps to zero, so the loop carries into the one before and
// stops there.
void quon_nonce_advance(std::uint8_t nonce[kQuonNonceSize]) {
  for (int i = 11; i >= 4; --i) {
    if (++nonce[i] != 0) return;
  }
}

// The evp context carries the state of the message in progress, so one object must not serve two
// calls at once.
struct quon_gcm_t {
  EVP_CIPHER_CTX* evp;
  bool seal;
  std::uint8_t key[kQuonKeySize];  // only to name the expected tag of a refused frame
};

// Returns null when memory or cipher setup fails; otherwise the caller frees it with
// quon_gcm_free.
quon_gcm_t* quon_gcm_new(const std::uint8_t key[kQuonKeySize], bool seal) {
  auto* gcm = new (std::nothrow) quon_gcm_t{};
  if (gcm == nullptr) return nullptr;
  gcm->evp = EVP_CIPHER_CTX_new();
  gcm->seal = seal;
  std::memcpy(gcm->key, key, kQuonKeySize);
  // The default nonce length of GCM is the protocol's 12 bytes.
  if (gcm->evp == nullptr || EVP_CipherInit_ex(gcm->evp, EVP_aes_128_gcm(), nullptr, key, nullptr, seal ? 1 : 0) != 1) {
    quon_gcm_free(gcm);
    return nullptr;
  }
  return gcm;
}

void quon_gcm_free(quon_gcm_t* gcm) {
  if (gcm == nullptr) return;
  EVP_CIPHER_CTX_free(gcm->evp);  // wipes the key schedule
  sodium_memzero(gcm->key, sizeof gcm->key);
  delete gcm;
}

namespace {

// Negative, to stay distinct from the 1 that quon_gcm_open_with returns for a tag mismatch.
enum : int { kGcmFailed = -1, kGcmNoMemory = -2 };

// Runs the cipher over `in`, continuing what the nonce was set for.
bool gcm_update(quon_gcm_t* gcm, const std::uint8_t* in, std::size_t length, std::uint8_t* out) {
  // EVP lengths are int: long plaintexts go in pieces.
  while (length > 0) {
    int piece = length > (1u << 30) ? (1 << 30) : static_cast<int>(length);
    int written = 0;
    // GCM puts out exactly as many bytes as it takes in, so any other count is a failure.
    if (EVP_CipherUpdate(gcm->evp, out, &written, in, piece) != 1 || written != piece) return false;
    in += piece;
    out += piece;
    length -= static_cast<std::size_t>(piece);
  }
  return true;
}

// Sets the nonce (the key schedule stays) and runs the cipher over `in`.
bool gcm_crypt(quon_gcm_t* gcm, const std::uint8_t nonce[kQuonNonceSize], const std::uint8_t* in, std::size_t length,
               std::uint8_t* out) {
  // Null cipher and key and a direction of -1 keep what quon_gcm_new set; a new nonce also
  // restarts the counter and tag state.
  if (EVP_CipherInit_ex(gcm->evp, nullptr, nullptr, nullptr, nonce, -1) != 1) return false;
  return gcm_update(gcm, in, length, out);
}

// Finalising must come first, as the tag exists only afterwards. GCM writes no bytes at `end`.
bool gcm_seal_tag(quon_gcm_t* gcm, std::uint8_t* end, std::uint8_t tag[kQuonGcmTagSize]) {
  int written = 0;
  return EVP_CipherFinal_ex(gcm->evp, end, &written) == 1 &&
         EVP_CIPHER_CTX_ctrl(gcm->evp, EVP_CTRL_GCM_GET_TAG, kQuonGcmTagSize, tag) == 1;
}

}  // namespace

// A nonce must never repeat under the same key, and this call does not advance it.
int quon_gcm_seal_with(quon_gcm_t* gcm, const std::uint8_t nonce[kQuonNonceSize], const std::uint8_t* in,
                       std::size_t length, std::uint8_t* out, std::uint8_t tag[kQuonGcmTagSize]) {
  if (!gcm->seal || !gcm_crypt(gcm, nonce, in, length, out)) return kGcmFailed;
  return gcm_seal_tag(gcm, out + length, tag) ? 0 : kGcmFailed;
}

// Seals scattered parts as one message: parts of 5 and 100 bytes give 105 contiguous bytes at
// `out` and a single tag.
int quon_gcm_seal_parts(quon_gcm_t* gcm, const std::uint8_t nonce[kQuonNonceSize], const struct iovec* parts,
                        int count, std::uint8_t* out, std::uint8_t tag[kQuonGcmTagSize]) {
  if (!gcm->seal || EVP_CipherInit_ex(gcm->evp, nullptr, nullptr, nullptr, nonce, -1) != 1) return kGcmFailed;
  // GCM is a stream: pieces of any length continue one another exactly as
  // the whole would.
  for (int i = 0; i < count; ++i) {
    if (!gcm_update(gcm, static_cast<const std::uint8_t*>(parts[i].iov_base), parts[i].iov_len, out)) {
      return kGcmFailed;
    }
    out += parts[i].iov_len;
  }
  return gcm_seal_tag(gcm, out, tag) ? 0 : kGcmFailed;
}

// Returns 0 when the tag matches, 1 when it does not, and a negative code when the cipher fails.
// Plaintext reaches `out` before the tag is checked, so use it only after 0. `computed` may be
// null.
int quon_gcm_open_with(quon_gcm_t* gcm, const std::uint8_t nonce[kQuonNonceSize], const std::uint8_t* in,
                       std::size_t length, const std::uint8_t tag[kQuonGcmTagSize], std::uint8_t* out,
                       std::uint8_t computed[kQuonGcmTagSize]) {
  if (gcm->seal || !gcm_crypt(gcm, nonce, in, length, out)) return kGcmFailed;
  std::uint8_t expected[kQuonGcmTagSize];
  std::memcpy(expected, tag, sizeof expected);
  // The expected tag must be set before the final call, which does the comparison.
  if (EVP_CIPHER_CTX_ctrl(gcm->evp, EVP_CTRL_GCM_SET_TAG, kQuonGcmTagSize, expected) != 1) return kGcmFailed;
  int written = 0;
  if (EVP_CipherFinal_ex(gcm->evp, out + length, &written) == 1) {
    if (computed != nullptr) std::memcpy(computed, tag, kQuonGcmTagSize);
    return 0;
  }
  // Decryption cannot hand out the tag it computed; sealing the recovered
  // plaintext again yields it, for the log of a refused frame.
  if (computed != nullptr) {
    std::unique_ptr<std::uint8_t[]> again(new (std::nothrow) std::uint8_t[length > 0 ? length : 1]);
    // Has to run before `out` is wiped, since it reads the recovered plaintext; the ciphertext
    // goes to a scratch buffer.
    if (again == nullptr || quon_gcm_seal(gcm->key, nonce, out, length, again.get(), computed) != 0) {
      // All zeros stand for a tag that could not be recomputed; the frame is still refused with 1.
      std::memset(computed, 0, kQuonGcmTagSize);
    }
    if (again != nullptr) sodium_memzero(again.get(), length);
  }
  sodium_memzero(out, length);  // never hand on unauthenticated plaintext
  return 1;
}

// One-shot form that sets up the key for a single message; quon_gcm_seal_with avoids that cost for
// repeated use.
int quon_gcm_seal(const std::uint8_t key[kQuonKeySize], const std::uint8_t nonce[kQuonNonceSize],
                  const std::uint8_t* in, std::size_t length, std::uint8_t* out, std::uint8_t tag[kQuonGcmTagSize]) {
  quon_gcm_t* gcm = quon_gcm_new(key, true);
  if (gcm == nullptr) return kGcmNoMemory;
  int rc = quon_gcm_seal_with(gcm, nonce, in, length, out, tag);
  quon_gcm_free(gcm);
  return rc;
}

// Passes on the results of quon_gcm_open_with, adding kGcmNoMemory when no context could be made.
int quon_gcm_open(const std::uint8_t key[kQuonKeySize], const std::uint8_t nonce[kQuonNonceSize],
                  const std::uint8_t* in, std::size_t length, const std::uint8_t tag[kQuonGcmTagSize],
                  std::uint8_t* out, std::uint8_t computed[kQuonGcmTagSize]) {
  quon_gcm_t* gcm = quon_gcm_new(key, false);
  if (gcm == nullptr) return kGcmNoMemory;
  int rc = quon_gcm_open_with(gcm, nonce, in, length, tag, out, computed);
  quon_gcm_free(gcm);
  return rc;
}

}  // namespace quon

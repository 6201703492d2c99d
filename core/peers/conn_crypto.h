// The cryptography of core-to-core connections: the Diffie-Hellman exchange
// in the RFC 3526 3072-bit MODP group over mbedTLS, the keys, nonces and
// transcript hashes taken from its shared secret, and the AES-128-GCM
// sealing of frames with the nonce counter over OpenSSL's EVP (several
// times faster here, with the CPU's AES and carry-less multiply units; the
// bytes are the same).
#pragma once

#include <cstddef>
#include <cstdint>

struct mbedtls_dhm_context;
struct iovec;

namespace quon {

inline constexpr std::size_t kQuonDhSize = 384;      // bytes of the group's prime and of S
inline constexpr std::size_t kQuonKeySize = 16;
inline constexpr std::size_t kQuonNonceSize = 12;
inline constexpr std::size_t kQuonHashSize = 32;
inline constexpr std::size_t kQuonGcmTagSize = 16;

// Results of the Diffie-Hellman calls.
enum : int {
  QUON_DH_OK = 0,
  QUON_DH_NO_MEMORY = -1,
  QUON_DH_GROUP = -2,   // the group could not be set
  QUON_DH_FAILED = -3,  // see the mbedTLS code
};

// A context with the group set: QUON_DH_OK, NO_MEMORY or GROUP.
int quon_dh_new(mbedtls_dhm_context** out);
void quon_dh_free(mbedtls_dhm_context* dh);
// Draws a private exponent as large as the prime from the platform's
// secure random source and writes the 384-byte public value. 0 or the
// mbedTLS error code.
int quon_dh_make_public(mbedtls_dhm_context* dh, std::uint8_t public_value[kQuonDhSize]);
// The peer's public value (1 < value < p - 1 is checked when the secret is
// computed). 0 or the mbedTLS error code.
int quon_dh_read_public(mbedtls_dhm_context* dh, const std::uint8_t* value, std::size_t length);
// S as a 384-byte big-endian number, left-padded with zeros. 0 or the
// mbedTLS error code.
int quon_dh_shared_secret(mbedtls_dhm_context* dh, std::uint8_t secret[kQuonDhSize]);

// One side's keys, nonces and both transcript hashes from S.
struct quon_session_keys_t {
  std::uint8_t send_key[kQuonKeySize];
  std::uint8_t send_nonce[kQuonNonceSize];
  std::uint8_t receive_key[kQuonKeySize];
  std::uint8_t receive_nonce[kQuonNonceSize];
  std::uint8_t client_hash[kQuonHashSize];  // SHA-256("client" || S)
  std::uint8_t server_hash[kQuonHashSize];  // SHA-256("server" || S)
};

// Client to server: key S[0..16), nonce S[16..28); server to client: key
// S[32..48), nonce S[48..60). The client sends with the first pair.
void quon_session_keys_derive(const std::uint8_t secret[kQuonDhSize], bool client, quon_session_keys_t* out);

// Bytes 4 to 11 count up as one 64-bit big-endian number; 0 to 3 stay.
void quon_nonce_advance(std::uint8_t nonce[kQuonNonceSize]);

// AES-128-GCM without additional data; `out` may be `in`. Seal: 0 or a
// negative code. Open: 0, 1 for a tag that does not match, or a negative
// code; `computed` (may be null) receives the tag
// the ciphertext should have carried.
int quon_gcm_seal(const std::uint8_t key[kQuonKeySize], const std::uint8_t nonce[kQuonNonceSize],
                  const std::uint8_t* in, std::size_t length, std::uint8_t* out, std::uint8_t tag[kQuonGcmTagSize]);
int quon_gcm_open(const std::uint8_t key[kQuonKeySize], const std::uint8_t nonce[kQuonNonceSize],
                  const std::uint8_t* in, std::size_t length, const std::uint8_t tag[kQuonGcmTagSize],
                  std::uint8_t* out, std::uint8_t computed[kQuonGcmTagSize] = nullptr);

// The same with the key schedule set once, for one direction of a
// connection: each frame then only sets its nonce. Null when out of memory.
struct quon_gcm_t;
quon_gcm_t* quon_gcm_new(const std::uint8_t key[kQuonKeySize], bool seal);
void quon_gcm_free(quon_gcm_t* gcm);  // null is fine; wipes the key
int quon_gcm_seal_with(quon_gcm_t* gcm, const std::uint8_t nonce[kQuonNonceSize], const std::uint8_t* in,
                       std::size_t length, std::uint8_t* out, std::uint8_t tag[kQuonGcmTagSize]);
// Seals the pieces as one plaintext, their ciphertext one after the other
// at `out`: the bytes of a message that lies in several places are sealed
// where they lie instead of being gathered first.
int quon_gcm_seal_parts(quon_gcm_t* gcm, const std::uint8_t nonce[kQuonNonceSize], const struct iovec* parts,
                        int count, std::uint8_t* out, std::uint8_t tag[kQuonGcmTagSize]);
int quon_gcm_open_with(quon_gcm_t* gcm, const std::uint8_t nonce[kQuonNonceSize], const std::uint8_t* in,
                       std::size_t length, const std::uint8_t tag[kQuonGcmTagSize], std::uint8_t* out,
                       std::uint8_t computed[kQuonGcmTagSize] = nullptr);

}  // namespace quon

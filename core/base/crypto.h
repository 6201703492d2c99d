// Ed25519 (RFC 8032, pure, no context) and SHA-512 (FIPS 180-4) of the
// Quon core, over libsodium.
//
// Key layout: the public key is the 32-byte encoding of A = a*B; the
// private key is the 64 bytes seed || A, the form the identity file stores
// and ed25519_sign takes. Signatures are R (32) || S (32).
#pragma once

#include <sodium.h>

#include <cstddef>
#include <cstdint>

namespace quon {

inline constexpr std::size_t kEd25519SeedSize = 32;
inline constexpr std::size_t kEd25519PublicKeySize = 32;
inline constexpr std::size_t kEd25519PrivateKeySize = 64;
inline constexpr std::size_t kEd25519SignatureSize = 64;

void ed25519_create_keypair(std::uint8_t public_key[32], std::uint8_t private_key[64], const std::uint8_t seed[32]);
// Deterministic; the public key is taken from the private key's second half.
void ed25519_sign(std::uint8_t signature[64], const std::uint8_t* message, std::size_t length,
                  const std::uint8_t private_key[64]);
// 1 for a valid signature, 0 otherwise.
int ed25519_verify(const std::uint8_t signature[64], const std::uint8_t* message, std::size_t length,
                   const std::uint8_t public_key[32]);

struct sha512_context {
  crypto_hash_sha512_state state;
};

// Each returns 0, or 1 for a missing argument.
int sha512_init(sha512_context* ctx);
int sha512_update(sha512_context* ctx, const std::uint8_t* data, std::size_t length);
int sha512_final(sha512_context* ctx, std::uint8_t digest[64]);
int sha512(const std::uint8_t* data, std::size_t length, std::uint8_t digest[64]);

// SHA-256, for signer ids, identity uids and document signatures.
void quon_sha256(const std::uint8_t* data, std::size_t length, std::uint8_t digest[32]);

}  // namespace quon

#include "core/base/crypto.h"

#include <algorithm>
#include <span>

#include "common/crypto.h"

namespace quon {

namespace {

// libsodium reads through the message pointer even for length 0 in places;
// an empty message may come without one.
const std::uint8_t kEmpty[1] = {0};

const std::uint8_t* or_empty(const std::uint8_t* message) { return message != nullptr ? message : kEmpty; }

// Makes sure libsodium's one-time set-up (CPU feature probe) has run.
void ensure_sodium() {
  static const int ready = sodium_init();
  (void)ready;
}

}  // namespace

void ed25519_create_keypair(std::uint8_t public_key[32], std::uint8_t private_key[64], const std::uint8_t seed[32]) {
  ensure_sodium();
  // libsodium's secret key is seed || public key: the layout the core keeps.
  crypto_sign_ed25519_seed_keypair(public_key, private_key, seed);
}

void ed25519_sign(std::uint8_t signature[64], const std::uint8_t* message, std::size_t length,
                  const std::uint8_t private_key[64]) {
  ensure_sodium();
  crypto_sign_ed25519_detached(signature, nullptr, or_empty(message), length, private_key);
}

int ed25519_verify(const std::uint8_t signature[64], const std::uint8_t* message, std::size_t length,
                   const std::uint8_t public_key[32]) {
  // S >= 2^253 is refused before any hashing.
  if ((signature[63] & 0xE0) != 0) return 0;
  ensure_sodium();
  return crypto_sign_ed25519_verify_detached(signature, or_empty(message), length, public_key) == 0 ? 1 : 0;
}

int sha512_init(sha512_context* ctx) {
  if (ctx == nullptr) return 1;
  ensure_sodium();
  crypto_hash_sha512_init(&ctx->state);
  return 0;
}

int sha512_update(sha512_context* ctx, const std::uint8_t* data, std::size_t length) {
  if (ctx == nullptr || data == nullptr) return 1;
  crypto_hash_sha512_update(&ctx->state, data, length);
  return 0;
}

int sha512_final(sha512_context* ctx, std::uint8_t digest[64]) {
  if (ctx == nullptr || digest == nullptr) return 1;
  crypto_hash_sha512_final(&ctx->state, digest);
  return 0;
}

int sha512(const std::uint8_t* data, std::size_t length, std::uint8_t digest[64]) {
  if (data == nullptr) return 1;
  sha512_context ctx;
  sha512_init(&ctx);
  sha512_update(&ctx, data, length);
  return sha512_final(&ctx, digest);
}

void quon_sha256(const std::uint8_t* data, std::size_t length, std::uint8_t digest[32]) {
  auto d = common::crypto::sha256(std::span<const std::uint8_t>(or_empty(data), length));
  std::copy(d.begin(), d.end(), digest);
}

}  // namespace quon

/*
 * Hashes byte spans through libcrypto, draws random bytes with getentropy, and wipes and compares
 * buffers through libsodium. The one-shot hashes share one template; the incremental hasher holds
 * its context as a void pointer and goes from construction through updates to a finish. Both
 * SHA-256 paths use the same cached algorithm object.
 */
#include "common/crypto.h"

#include <openssl/evp.h>
#include <sodium.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

namespace common::crypto {

namespace {

// SHA-256 fetched from the provider once: passing EVP_sha256() to each
// call has libcrypto look the implementation up again every time, which
// costs as much as hashing a small document.
const EVP_MD* sha256_md() {
  static EVP_MD* md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  // A failed fetch falls back to the handle that is looked up on each use.
  return md != nullptr ? md : EVP_sha256();
}

// N must be the digest size of md in bytes, since libcrypto writes that many into the array.
template <std::size_t N>
std::array<std::uint8_t, N> digest(const EVP_MD* md, std::span<const std::uint8_t> data) {
  std::array<std::uint8_t, N> out{};
  unsigned int len = 0;
  if (EVP_Digest(data.data(), data.size(), out.data(), &len, md, nullptr) != 1 || len != N) {
    std::fputs("fatal: libcrypto digest failed\n", stderr);
    std::abort();
  }
  return out;
}

}  // namespace

Sha256Digest sha256(std::span<const std::uint8_t> data) {
  return digest<32>(sha256_md(), data);
}

Sha512Digest sha512(std::span<const std::uint8_t> data) {
  return digest<64>(EVP_sha512(), data);
}

Sha256::Sha256() : ctx_(EVP_MD_CTX_new()) {
  if (ctx_ == nullptr || EVP_DigestInit_ex(static_cast<EVP_MD_CTX*>(ctx_), sha256_md(), nullptr) != 1) {
    std::fputs("fatal: libcrypto SHA-256 init failed\n", stderr);
    std::abort();
  }
}

Sha256::~Sha256() { EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(ctx_)); }

void Sha256::update(std::span<const std::uint8_t> data) {
  EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(ctx_), data.data(), data.size());
}

// Finalising ends the computation in the context, so reset() must come before the next update().
Sha256Digest Sha256::finish() {
  Sha256Digest out{};
  unsigned int len = 0;
  EVP_DigestFinal_ex(static_cast<EVP_MD_CTX*>(ctx_), out.data(), &len);
  return out;
}

void Sha256::reset() {
  if (EVP_DigestInit_ex(static_cast<EVP_MD_CTX*>(ctx_), sha256_md(), nullptr) != 1) {
    std::fputs("fatal: libcrypto SHA-256 init failed\n", stderr);
    std::abort();
  }
}

bool try_random_bytes(std::span<std::uint8_t> out) {
  std::size_t done = 0;
  while (done < out.size()) {
    // getentropy refuses more than 256 bytes, so a 600-byte request goes as 256, 256 and 88.
    std::size_t n = std::min<std::size_t>(256, out.size() - done);
    // A failure after the first chunk leaves the buffer partly filled.
    if (getentropy(out.data() + done, n) != 0) return false;
    done += n;
  }
  return true;
}

void random_bytes(std::span<std::uint8_t> out) {
  if (!try_random_bytes(out)) {
    std::fputs("OS randomness\n", stderr);
    std::abort();
  }
}

void wipe(std::span<std::uint8_t> buf) { sodium_memzero(buf.data(), buf.size()); }
void wipe(void* p, std::size_t n) { sodium_memzero(p, n); }

bool equal_ct(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) {
  // Only the contents are compared in constant time; a length mismatch returns at once.
  if (a.size() != b.size()) return false;
  return sodium_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace common::crypto

/*
 * Computes HMAC-SHA256 through libcrypto's EVP_MAC interface and builds HKDF from two such
 * computations. A small class owns one context: its constructor sets the key, updates append
 * message parts, and finish produces the 32 bytes. A libcrypto failure aborts the process, so
 * callers never receive a partial key.
 */
#include "common/kdf.h"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include <cstdio>
#include <cstdlib>

namespace common::crypto::kdf {

namespace {

[[noreturn]] void fatal() {
  std::fputs("libcrypto: HMAC-SHA256 failed\n", stderr);
  std::abort();
}

// Fetched once and kept for the life of the process; each Hmac makes its own context from it.
EVP_MAC* hmac_algorithm() {
  static EVP_MAC* mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
  if (mac == nullptr) fatal();
  return mac;
}

// One HMAC-SHA256 computation over several message parts.
class Hmac {
 public:
  explicit Hmac(std::span<const std::uint8_t> key) : ctx_(EVP_MAC_CTX_new(hmac_algorithm())) {
    // A writable array, because the parameter constructor takes a non-const char pointer; the
    // length 0 makes it measure the string itself.
    char digest[] = "SHA256";
    OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
                           OSSL_PARAM_construct_end()};
    // An empty key still needs a valid pointer.
    static const std::uint8_t kNoKey[1] = {0};
    const std::uint8_t* k = key.empty() ? kNoKey : key.data();
    if (ctx_ == nullptr || EVP_MAC_init(ctx_, k, key.size(), params) != 1) fatal();
  }
  ~Hmac() { EVP_MAC_CTX_free(ctx_); }
  Hmac(const Hmac&) = delete;
  Hmac& operator=(const Hmac&) = delete;

  void update(std::span<const std::uint8_t> part) {
    // An empty part adds nothing to the message, so skipping it leaves the result unchanged.
    if (!part.empty() && EVP_MAC_update(ctx_, part.data(), part.size()) != 1) fatal();
  }
  void update(std::string_view part) {
    update(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(part.data()), part.size()));
  }
  Key32 finish() {
    Key32 out;
    std::size_t len = 0;
    if (EVP_MAC_final(ctx_, out.data(), &len, out.size()) != 1 || len != out.size()) fatal();
    return out;
  }

 private:
  EVP_MAC_CTX* ctx_;
};

}  // namespace

Key32 hmac_sha256(std::span<const std::uint8_t> key, std::span<const std::uint8_t> message) {
  Hmac h(key);
  h.update(message);
  return h.finish();
}

Key32 hkdf_sha256(std::span<const std::uint8_t> salt, std::span<const std::uint8_t> ikm,
                  std::string_view info_prefix, std::string_view info_label) {
  // HMAC pads its key with zeros to the block size, so the empty salt and
  // the RFC's 32 zero bytes give the same PRK.
  Hmac extract(salt);
  extract.update(ikm);
  Key32 prk = extract.finish();

  Hmac expand(prk.span());
  expand.update(info_prefix);
  // The two parts run together, so "ab" with "c" yields the same key as "a" with "bc".
  expand.update(info_label);
  const std::uint8_t counter[1] = {0x01};
  expand.update(counter);
  return expand.finish();
}

}  // namespace common::crypto::kdf

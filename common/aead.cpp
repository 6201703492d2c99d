/*
 * Encrypts and authenticates messages with ChaCha20-Poly1305 through OpenSSL, and builds the
 * variant with a 24-byte nonce on top. The xchacha functions check sizes, derive a subkey and a
 * 12-byte nonce with libsodium, and pass both to a cipher object made for that call. Such an
 * object holds one context, set up anew by each seal or open, so it can be reused but not by two
 * threads at once. A failed seal aborts the process, while a tag mismatch in open returns false.
 */
#include "common/aead.h"

#include <openssl/evp.h>
#include <sodium.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common/crypto.h"
#include "common/secret.h"

namespace common::crypto::aead {

namespace {

[[noreturn]] void fatal(const char* what) {
  std::fprintf(stderr, "%s\n", what);
  std::abort();
}

// Fetched once: an implicit fetch on every init would cost more than a small
// message takes to encrypt.
const EVP_CIPHER* chacha_cipher() {
  static EVP_CIPHER* cipher = EVP_CIPHER_fetch(nullptr, "ChaCha20-Poly1305", nullptr);
  if (cipher == nullptr) fatal("libcrypto has no ChaCha20-Poly1305");
  return cipher;
}

EVP_CIPHER_CTX* as_ctx(void* p) { return static_cast<EVP_CIPHER_CTX*>(p); }

// EVP takes int lengths: feed long inputs in pieces.
constexpr std::size_t kPiece = std::size_t{1} << 30;

// Input of 2.5 GiB goes in as pieces of 1, 1 and 0.5 GiB. A stream cipher returns as many bytes as
// it takes, so any other len is a failure. Empty input makes no EVP call.
bool update(EVP_CIPHER_CTX* ctx, std::uint8_t* out, const std::uint8_t* in, std::size_t n) {
  std::size_t done = 0;
  while (done < n) {
    std::size_t take = std::min(kPiece, n - done);
    int len = 0;
    if (EVP_CipherUpdate(ctx, out + done, &len, in + done, static_cast<int>(take)) != 1 ||
        static_cast<std::size_t>(len) != take) {
      return false;
    }
    done += take;
  }
  return true;
}

bool absorb_aad(EVP_CIPHER_CTX* ctx, std::span<const std::uint8_t> aad) {
  std::size_t done = 0;
  while (done < aad.size()) {
    std::size_t take = std::min(kPiece, aad.size() - done);
    int len = 0;
    // A null output marks the bytes as associated data, authenticated but not encrypted; they must
    // go in before the message.
    if (EVP_CipherUpdate(ctx, nullptr, &len, aad.data() + done, static_cast<int>(take)) != 1) return false;
    done += take;
  }
  return true;
}

}  // namespace

ChaCha20Poly1305::ChaCha20Poly1305() : ctx_(EVP_CIPHER_CTX_new()) {
  if (ctx_ == nullptr) fatal("libcrypto: out of memory for a cipher context");
}

ChaCha20Poly1305::~ChaCha20Poly1305() { EVP_CIPHER_CTX_free(as_ctx(ctx_)); }

void ChaCha20Poly1305::seal(std::span<const std::uint8_t, kKeySize> key,
                            std::span<const std::uint8_t, kNonceSize> nonce, std::span<const std::uint8_t> aad,
                            std::span<const std::uint8_t> in, std::uint8_t* out,
                            std::span<std::uint8_t, kTagSize> tag) {
  EVP_CIPHER_CTX* ctx = as_ctx(ctx_);
  int len = 0;
  std::uint8_t none[1];
  // The final step adds no bytes but takes an output pointer, and out may be null for an empty
  // message.
  std::uint8_t* end = in.empty() ? none : out + in.size();
  // The order is fixed: the tag can be read only after the final step.
  bool ok = EVP_CipherInit_ex2(ctx, chacha_cipher(), key.data(), nonce.data(), 1, nullptr) == 1 &&
            absorb_aad(ctx, aad) && update(ctx, out, in.data(), in.size()) &&
            EVP_CipherFinal_ex(ctx, end, &len) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, kTagSize, tag.data()) == 1;
  if (!ok) fatal("ChaCha20-Poly1305 encrypt cannot fail");
}

bool ChaCha20Poly1305::open(std::span<const std::uint8_t, kKeySize> key,
                            std::span<const std::uint8_t, kNonceSize> nonce, std::span<const std::uint8_t> aad,
                            std::span<const std::uint8_t> in, std::span<const std::uint8_t, kTagSize> tag,
                            std::uint8_t* out) {
  EVP_CIPHER_CTX* ctx = as_ctx(ctx_);
  // The control call takes a non-const pointer; the copy also keeps the tag intact while update
  // writes to out.
  std::uint8_t tag_copy[kTagSize];
  std::memcpy(tag_copy, tag.data(), kTagSize);
  int len = 0;
  std::uint8_t none[1];
  std::uint8_t* end = in.empty() ? none : out + in.size();
  // The final step compares the tags, so the expected one must be set before it.
  bool ok = EVP_CipherInit_ex2(ctx, chacha_cipher(), key.data(), nonce.data(), 0, nullptr) == 1 &&
            absorb_aad(ctx, aad) && update(ctx, out, in.data(), in.size()) &&
            EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_SET_TAG, kTagSize, tag_copy) == 1 &&
            EVP_CipherFinal_ex(ctx, end, &len) == 1;
  // Plaintext reaches out before the tag is checked, so a failure must erase it.
  if (!ok) wipe(out, in.size());
  return ok;
}

namespace {

struct Derived {
  Key32 subkey;
  std::uint8_t nonce[kNonceSize] = {};
};

void derive(std::span<const std::uint8_t, kKeySize> key, std::span<const std::uint8_t, kXNonceSize> nonce,
            Derived& d) {
  crypto_core_hchacha20(d.subkey.data(), nonce.data(), key.data(), nullptr);
  // HChaCha20 used nonce bytes 0 to 15; bytes 16 to 23 go to places 4 to 11 here, after four zero
  // bytes.
  std::memcpy(d.nonce + 4, nonce.data() + 16, 8);
}

}  // namespace

void xchacha_seal(std::span<const std::uint8_t, kKeySize> key, std::span<const std::uint8_t, kXNonceSize> nonce,
                  std::span<const std::uint8_t> aad, std::span<const std::uint8_t> plaintext,
                  std::span<std::uint8_t> out) {
  // The tag follows the ciphertext in out: 5 bytes of plaintext need exactly 21.
  if (plaintext.size() >= kMaxMessage || out.size() != plaintext.size() + kTagSize) {
    fatal("XChaCha20-Poly1305 encrypt cannot fail");
  }
  Derived d;
  derive(key, nonce, d);
  ChaCha20Poly1305 c;
  c.seal(d.subkey.span(), std::span<const std::uint8_t, kNonceSize>(d.nonce, kNonceSize), aad, plaintext,
         out.data(), out.subspan(plaintext.size()).first<kTagSize>());
}

bool xchacha_open(std::span<const std::uint8_t, kKeySize> key, std::span<const std::uint8_t, kXNonceSize> nonce,
                  std::span<const std::uint8_t> aad, std::span<const std::uint8_t> sealed,
                  std::span<std::uint8_t> out) {
  // The length test comes first because the unsigned subtraction would wrap for input shorter than
  // a tag. Exactly 16 bytes is a sealed empty message.
  if (sealed.size() < kTagSize || out.size() != sealed.size() - kTagSize) return false;
  Derived d;
  derive(key, nonce, d);
  ChaCha20Poly1305 c;
  std::size_t n = sealed.size() - kTagSize;
  return c.open(d.subkey.span(), std::span<const std::uint8_t, kNonceSize>(d.nonce, kNonceSize), aad,
                sealed.first(n), sealed.subspan(n).first<kTagSize>(), out.data());
}

}  // namespace common::crypto::aead

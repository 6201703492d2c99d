#include "sqlcipher-provider/provider.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/params.h>
#include <openssl/rand.h>
#include <sqlite3.h>

#include <pthread.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <vector>

#ifndef SQLITE_HAS_CODEC
#error "build with -DSQLITE_HAS_CODEC against SQLCipher's sqlite3.h"
#endif
// Only SQLCipher's sqlite3.h declares the codec API: this fails to compile
// against the stock SQLite header.
[[maybe_unused]] static constexpr auto* kSqlcipherHeader = &sqlite3_key;

// SQLCipher's exported provider and memory entry points (4.6). Its public
// header does not declare them, so we do, from the library's ABI.
extern "C" {
int sqlcipher_register_provider(sqlcipher_provider::ProviderTable* p);
void* sqlcipher_malloc(sqlite3_uint64 size);
}

namespace sqlcipher_provider {

namespace {

constexpr int kOk = SQLITE_OK;
constexpr int kError = SQLITE_ERROR;

// The algorithms, fetched once: fetching on every page would cost a lookup
// in libcrypto's method store under its lock. The objects are immutable and
// shared by all threads; dropping them at exit is left to libcrypto.
struct Algorithms {
  EVP_MD* md[3] = {};
  // One keyless HMAC context per digest, duplicated for each MAC so that the
  // digest is resolved once rather than by name on every call.
  EVP_MAC_CTX* hmac[3] = {};
  EVP_CIPHER* aes_256_cbc = nullptr;

  Algorithms() {
    static const char* const names[3] = {"SHA1", "SHA256", "SHA512"};
    EVP_MAC* mac = EVP_MAC_fetch(nullptr, OSSL_MAC_NAME_HMAC, nullptr);
    for (int i = 0; i < 3; ++i) {
      md[i] = EVP_MD_fetch(nullptr, names[i], nullptr);
      if (mac == nullptr) continue;
      EVP_MAC_CTX* ctx = EVP_MAC_CTX_new(mac);
      OSSL_PARAM params[] = {
          OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, const_cast<char*>(names[i]), 0),
          OSSL_PARAM_construct_end()};
      if (ctx != nullptr && EVP_MAC_CTX_set_params(ctx, params) == 1) {
        hmac[i] = ctx;
      } else {
        EVP_MAC_CTX_free(ctx);
      }
    }
    EVP_MAC_free(mac);  // the contexts hold their own reference
    aes_256_cbc = EVP_CIPHER_fetch(nullptr, "AES-256-CBC", nullptr);
  }
};

const Algorithms& algorithms() {
  static const Algorithms a;
  return a;
}

bool known_algorithm(int algorithm) { return algorithm >= kSha1 && algorithm <= kSha512; }

// Set once this thread's kept contexts are destroyed as the thread (or the
// process) ends. Trivially destructible, so it can be read to the very end.
thread_local bool t_contexts_gone = false;

// Each thread's cipher and HMAC contexts, kept keyed between calls: pages
// of one database come with one key, so the key schedule and the HMAC pads
// are worked out once instead of on every page. A context is keyed again
// when the key (or the direction) changes, and cleansed when the thread ends.
class ThreadContexts {
 public:
  ThreadContexts() = default;
  ThreadContexts(const ThreadContexts&) = delete;
  ThreadContexts& operator=(const ThreadContexts&) = delete;
  ~ThreadContexts() {
    drop_cipher();
    for (int i = 0; i < 3; ++i) drop_mac(i);
  }

  // The cipher context for `key` and `mode`, with the IV set; null on a failure.
  EVP_CIPHER_CTX* cipher(const EVP_CIPHER* aes, const unsigned char* key, int mode, const unsigned char* iv) {
    if (cipher_ == nullptr) {
      cipher_ = EVP_CIPHER_CTX_new();
      if (cipher_ == nullptr) return nullptr;
    }
    const bool same = cipher_keyed_ && cipher_mode_ == mode && CRYPTO_memcmp(cipher_key_, key, 32) == 0;
    const int rc = same ? EVP_CipherInit_ex2(cipher_, nullptr, nullptr, iv, mode == kEncrypt ? 1 : 0, nullptr)
                        : EVP_CipherInit_ex2(cipher_, aes, key, iv, mode == kEncrypt ? 1 : 0, nullptr);
    if (rc != 1 || EVP_CIPHER_CTX_set_padding(cipher_, 0) != 1) {
      drop_cipher();
      return nullptr;
    }
    if (!same) {
      std::memcpy(cipher_key_, key, 32);
      cipher_mode_ = mode;
      cipher_keyed_ = true;
    }
    return cipher_;
  }
  void drop_cipher() {
    EVP_CIPHER_CTX_free(cipher_);  // cleanses the key schedule
    cipher_ = nullptr;
    cipher_keyed_ = false;
    OPENSSL_cleanse(cipher_key_, sizeof cipher_key_);
  }

  // The HMAC context of `algorithm`, initialised with `key`; null on a failure.
  EVP_MAC_CTX* mac(int algorithm, const unsigned char* key, int key_sz) {
    const EVP_MAC_CTX* proto = algorithms().hmac[algorithm];
    if (proto == nullptr) return nullptr;
    EVP_MAC_CTX*& ctx = mac_[algorithm];
    std::vector<unsigned char>& kept = mac_key_[algorithm];
    if (ctx == nullptr) {
      ctx = EVP_MAC_CTX_dup(proto);
      if (ctx == nullptr) return nullptr;
    }
    const bool same = mac_keyed_[algorithm] && kept.size() == static_cast<std::size_t>(key_sz) &&
                      CRYPTO_memcmp(kept.data(), key, kept.size()) == 0;
    // Without a key, init starts over with the key set before.
    const int rc = same ? EVP_MAC_init(ctx, nullptr, 0, nullptr)
                        : EVP_MAC_init(ctx, key, static_cast<std::size_t>(key_sz), nullptr);
    if (rc != 1) {
      drop_mac(algorithm);
      return nullptr;
    }
    if (!same) {
      OPENSSL_cleanse(kept.data(), kept.size());
      kept.assign(key, key + key_sz);
      mac_keyed_[algorithm] = true;
    }
    return ctx;
  }
  void drop_mac(int algorithm) {
    EVP_MAC_CTX_free(mac_[algorithm]);  // cleanses the keyed state
    mac_[algorithm] = nullptr;
    mac_keyed_[algorithm] = false;
    OPENSSL_cleanse(mac_key_[algorithm].data(), mac_key_[algorithm].size());
    mac_key_[algorithm].clear();
  }

 private:
  EVP_CIPHER_CTX* cipher_ = nullptr;
  unsigned char cipher_key_[32] = {};
  int cipher_mode_ = -1;
  bool cipher_keyed_ = false;
  EVP_MAC_CTX* mac_[3] = {};
  std::vector<unsigned char> mac_key_[3];
  bool mac_keyed_[3] = {};
};

// This thread's kept contexts; once they are gone (a database closed by a
// destructor that runs after them: another thread-local object's, or a
// static one's at exit), `spare`, contexts for this one call.
ThreadContexts& thread_contexts(std::optional<ThreadContexts>& spare) {
  if (t_contexts_gone) return spare.emplace();
  struct Kept {
    ThreadContexts contexts;
    ~Kept() { t_contexts_gone = true; }
  };
  thread_local Kept kept;
  return kept.contexts;
}

}  // namespace

const char* get_provider_name(void*) { return kProviderName; }

const char* get_provider_version(void*) { return OpenSSL_version(OPENSSL_VERSION); }

int add_random(void*, void*, int) {
  // libcrypto's generator seeds itself from the OS.
  return kOk;
}

namespace {

// Every page written takes a fresh IV, and one call of libcrypto's generator
// costs about as much as encrypting the page: IVs come from a block drawn at
// once, kept per thread. A forked child must not hand out the bytes its
// parent will: the fork moves the generation on, and a block of another
// generation is dropped.
std::atomic<unsigned> g_fork_generation{0};

void after_fork_in_child() { g_fork_generation.fetch_add(1, std::memory_order_relaxed); }

struct RandomPool {
  static constexpr std::size_t kSize = 4096;
  unsigned char bytes[kSize];
  std::size_t left = 0;
  unsigned generation = 0;
  ~RandomPool() {
    OPENSSL_cleanse(bytes, kSize);
    t_pool_gone = true;
  }
  static thread_local bool t_pool_gone;
};
thread_local bool RandomPool::t_pool_gone = false;

bool pooled_random(unsigned char* out, std::size_t n) {
  static const bool fork_watched = pthread_atfork(nullptr, nullptr, after_fork_in_child) == 0;
  // Large requests (keys, salts) and a thread whose pool is gone go to the
  // generator directly.
  if (!fork_watched || n > RandomPool::kSize / 16 || RandomPool::t_pool_gone) return RAND_bytes(out, static_cast<int>(n)) == 1;
  thread_local RandomPool pool;
  const unsigned generation = g_fork_generation.load(std::memory_order_relaxed);
  if (pool.generation != generation || pool.left < n) {
    OPENSSL_cleanse(pool.bytes, RandomPool::kSize);
    pool.left = 0;
    if (RAND_bytes(pool.bytes, static_cast<int>(RandomPool::kSize)) != 1) return false;
    pool.left = RandomPool::kSize;
    pool.generation = generation;
  }
  unsigned char* from = pool.bytes + (RandomPool::kSize - pool.left);
  std::memcpy(out, from, n);
  // Never handed out twice, nor left behind once handed out.
  OPENSSL_cleanse(from, n);
  pool.left -= n;
  return true;
}

}  // namespace

int random(void*, void* buffer, int length) {
  if (buffer == nullptr || length < 0) return kError;
  return pooled_random(static_cast<unsigned char*>(buffer), static_cast<std::size_t>(length)) ? kOk : kError;
}

int hmac(void*, int algorithm, unsigned char* key, int key_sz, unsigned char* in, int in_sz,
         unsigned char* in2, int in2_sz, unsigned char* out) {
  if (key == nullptr || in == nullptr || out == nullptr || key_sz < 0 || in_sz < 0) return kError;
  if (!known_algorithm(algorithm)) return kError;
  std::optional<ThreadContexts> spare;
  ThreadContexts& contexts = thread_contexts(spare);
  EVP_MAC_CTX* ctx = contexts.mac(algorithm, key, key_sz);
  if (ctx == nullptr) return kError;
  std::size_t out_len = 0;
  std::size_t mac_len = static_cast<std::size_t>(get_hmac_sz(nullptr, algorithm));
  if (EVP_MAC_update(ctx, in, static_cast<std::size_t>(in_sz)) == 1 &&
      (in2 == nullptr || in2_sz < 0 ||
       EVP_MAC_update(ctx, in2, static_cast<std::size_t>(in2_sz)) == 1) &&
      EVP_MAC_final(ctx, out, &out_len, mac_len) == 1 && out_len == mac_len) {
    return kOk;
  }
  contexts.drop_mac(algorithm);
  return kError;
}

int kdf(void*, int algorithm, const unsigned char* pass, int pass_sz, unsigned char* salt,
        int salt_sz, int workfactor, int key_sz, unsigned char* key) {
  if (pass == nullptr || salt == nullptr || key == nullptr || key_sz < 1 || workfactor < 1 ||
      pass_sz < 0 || salt_sz < 0) {
    return kError;
  }
  if (!known_algorithm(algorithm)) return kError;
  const EVP_MD* md = algorithms().md[algorithm];
  if (md == nullptr) return kError;
  // PKCS5_PBKDF2_HMAC is RFC 8018's PBKDF2 without SP 800-132's lower bounds,
  // which SQLCipher's two-iteration HMAC-key derivation needs.
  return PKCS5_PBKDF2_HMAC(reinterpret_cast<const char*>(pass), pass_sz, salt, salt_sz, workfactor,
                           md, key_sz, key) == 1
             ? kOk
             : kError;
}

int cipher(void*, int mode, unsigned char* key, int key_sz, unsigned char* iv, unsigned char* in,
           int in_sz, unsigned char* out) {
  if (key == nullptr || iv == nullptr || in == nullptr || out == nullptr) return kError;
  if (key_sz != 32 || in_sz < 0 || in_sz % 16 != 0) return kError;
  if (mode != kEncrypt && mode != kDecrypt) return kError;
  if (in_sz == 0) return kOk;
  const EVP_CIPHER* aes = algorithms().aes_256_cbc;
  if (aes == nullptr) return kError;
  std::optional<ThreadContexts> spare;
  ThreadContexts& contexts = thread_contexts(spare);
  EVP_CIPHER_CTX* ctx = contexts.cipher(aes, key, mode, iv);
  if (ctx == nullptr) return kError;
  int n = 0;
  int tail = 0;
  if (EVP_CipherUpdate(ctx, out, &n, in, in_sz) == 1 && EVP_CipherFinal_ex(ctx, out + n, &tail) == 1 &&
      n + tail == in_sz) {
    return kOk;
  }
  contexts.drop_cipher();
  return kError;
}

const char* get_cipher(void*) { return "aes-256-cbc"; }

int get_key_sz(void*) { return 32; }

int get_iv_sz(void*) { return 16; }

int get_hmac_sz(void*, int algorithm) {
  switch (algorithm) {
    case kSha1: return 20;
    case kSha256: return 32;
    case kSha512: return 64;
    default: return 0;
  }
}

int ctx_init(void** ctx) {
  if (ctx != nullptr) *ctx = nullptr;
  return kOk;
}

int fips_status(void*) { return 0; }

int ensure_registered() {
  // SQLCipher 4.6 frees its provider table and its own mutexes when the
  // last keyed connection closes, but leaves the mutex pointers dangling;
  // the next registration would lock freed memory. So the provider is
  // registered once, before the first keyed connection of the process, and
  // a keyed in-memory connection that is never closed keeps SQLCipher from
  // ever tearing it down.
  static std::mutex registering;
  static sqlite3* anchor = nullptr;
  std::lock_guard<std::mutex> lock(registering);
  if (anchor != nullptr) return SQLITE_OK;

  int rc = sqlite3_initialize();
  if (rc != SQLITE_OK) return rc;
  // SQLCipher frees the table with sqlcipher_free, so it must come from
  // sqlcipher_malloc, which needs the library initialised.
  auto* table = static_cast<ProviderTable*>(sqlcipher_malloc(sizeof(ProviderTable)));
  if (table == nullptr) {
    std::fputs("fatal: out of memory for the SQLCipher provider\n", stderr);
    std::abort();
  }
  sqlcipher_custom_provider_setup(table);
  rc = sqlcipher_register_provider(table);
  if (rc != SQLITE_OK) return rc;

  sqlite3* db = nullptr;
  rc = sqlite3_open_v2(":memory:", &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
  if (rc == SQLITE_OK) {
    // Keying activates SQLCipher; the anchor holds no data, so its key is
    // no secret.
    rc = sqlite3_exec(db,
                      "PRAGMA key = \"x'0000000000000000000000000000000000000000000000000000000000000000'\";",
                      nullptr, nullptr, nullptr);
  }
  if (rc != SQLITE_OK) {
    sqlite3_close_v2(db);
    return rc;
  }
  anchor = db;
  return SQLITE_OK;
}

}  // namespace sqlcipher_provider

extern "C" int sqlcipher_custom_provider_setup(sqlcipher_provider::ProviderTable* p) {
  namespace sp = sqlcipher_provider;
  if (p == nullptr) return 1;
  p->init = nullptr;
  p->shutdown = nullptr;
  p->get_provider_name = sp::get_provider_name;
  p->add_random = sp::add_random;
  p->random = sp::random;
  p->hmac = sp::hmac;
  p->kdf = sp::kdf;
  p->cipher = sp::cipher;
  p->get_cipher = sp::get_cipher;
  p->get_key_sz = sp::get_key_sz;
  p->get_iv_sz = sp::get_iv_sz;
  p->get_block_sz = sp::get_iv_sz;
  p->get_hmac_sz = sp::get_hmac_sz;
  p->ctx_init = sp::ctx_init;
  p->ctx_free = sp::ctx_init;
  p->fips_status = sp::fips_status;
  p->get_provider_version = sp::get_provider_version;
  return 0;
}

// The crypto provider SQLCipher calls for every page it encrypts, decrypts
// and authenticates: SHA-1/256/512, HMAC, PBKDF2 and AES-256-CBC over
// OpenSSL's libcrypto, and random bytes from the operating system.
//
// SQLCipher keeps its provider as a table of function pointers. The library
// we link is built with its own default provider, so the program installs
// ours with `ensure_registered()` before it keys a connection.
#pragma once

#include <cstddef>

namespace sqlcipher_provider {

// SQLCipher 4.6's provider table, slot for slot. SQLCipher copies
// sizeof(table) bytes of it into every codec context and frees it with that
// size, so the layout must match the library's exactly: 17 pointers.
struct ProviderTable {
  int (*init)(void);
  void (*shutdown)(void);
  const char* (*get_provider_name)(void* ctx);
  int (*add_random)(void* ctx, void* buffer, int length);
  int (*random)(void* ctx, void* buffer, int length);
  int (*hmac)(void* ctx, int algorithm, unsigned char* key, int key_sz, unsigned char* in,
              int in_sz, unsigned char* in2, int in2_sz, unsigned char* out);
  int (*kdf)(void* ctx, int algorithm, const unsigned char* pass, int pass_sz,
             unsigned char* salt, int salt_sz, int workfactor, int key_sz, unsigned char* key);
  int (*cipher)(void* ctx, int mode, unsigned char* key, int key_sz, unsigned char* iv,
                unsigned char* in, int in_sz, unsigned char* out);
  const char* (*get_cipher)(void* ctx);
  int (*get_key_sz)(void* ctx);
  int (*get_iv_sz)(void* ctx);
  int (*get_block_sz)(void* ctx);
  int (*get_hmac_sz)(void* ctx, int algorithm);
  int (*ctx_init)(void** ctx);
  int (*ctx_free)(void** ctx);
  int (*fips_status)(void* ctx);
  const char* (*get_provider_version)(void* ctx);
};
static_assert(sizeof(ProviderTable) == 17 * sizeof(void*));

// SQLCipher's algorithm numbers (for HMAC and PBKDF2 alike) and cipher modes.
inline constexpr int kSha1 = 0;
inline constexpr int kSha256 = 1;
inline constexpr int kSha512 = 2;
inline constexpr int kDecrypt = 0;
inline constexpr int kEncrypt = 1;

// What `PRAGMA cipher_provider` answers while our provider is in use.
inline constexpr const char* kProviderName = "ostrel-evp";

// The callbacks. Each returns 0 (SQLITE_OK) or 1 (SQLITE_ERROR); the context
// argument is SQLCipher's and is ignored, since the provider keeps no state.
const char* get_provider_name(void* ctx);
const char* get_provider_version(void* ctx);
int add_random(void* ctx, void* buffer, int length);
int random(void* ctx, void* buffer, int length);
int hmac(void* ctx, int algorithm, unsigned char* key, int key_sz, unsigned char* in, int in_sz,
         unsigned char* in2, int in2_sz, unsigned char* out);
int kdf(void* ctx, int algorithm, const unsigned char* pass, int pass_sz, unsigned char* salt,
        int salt_sz, int workfactor, int key_sz, unsigned char* key);
int cipher(void* ctx, int mode, unsigned char* key, int key_sz, unsigned char* iv,
           unsigned char* in, int in_sz, unsigned char* out);
const char* get_cipher(void* ctx);
int get_key_sz(void* ctx);
int get_iv_sz(void* ctx);
int get_hmac_sz(void* ctx, int algorithm);
int ctx_init(void** ctx);
int fips_status(void* ctx);

// Installs our provider as SQLCipher's process-wide provider, once: the
// first call initialises the SQLite library, registers the table and keeps
// a keyed in-memory connection open for the life of the process, so that
// SQLCipher never frees the table (it would when its last keyed connection
// closed); later calls return at once. Call it before the first keyed
// connection of the process opens. Returns SQLITE_OK or SQLite's code for
// the failing step; allocation failure ends the process.
int ensure_registered();

}  // namespace sqlcipher_provider

// Fills SQLCipher's provider table with our callbacks, in its slot order.
// Returns 1 for a null table, else 0.
extern "C" int sqlcipher_custom_provider_setup(sqlcipher_provider::ProviderTable* p);

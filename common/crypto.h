// Small wrappers over OpenSSL's libcrypto and libsodium that every module
// shares. Later modules add their own primitives beside these.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace common::crypto {

using Sha256Digest = std::array<std::uint8_t, 32>;
using Sha512Digest = std::array<std::uint8_t, 64>;

Sha256Digest sha256(std::span<const std::uint8_t> data);
Sha512Digest sha512(std::span<const std::uint8_t> data);

// Incremental SHA-256, for data that arrives in pieces.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  void update(std::span<const std::uint8_t> data);
  Sha256Digest finish();
  // Starts a new digest in the same context (after finish()).
  void reset();

 private:
  void* ctx_;
};

// Fills `out` from the operating system's random source (getentropy, at
// most 256 bytes a call). A failure of the source ends the process with the
// message "OS randomness": no key may be made from anything weaker, and
// there is no fallback source.
void random_bytes(std::span<std::uint8_t> out);

// As random_bytes, but returns false when the source fails, for callers
// that report the failure as an error of their own (worker threads).
[[nodiscard]] bool try_random_bytes(std::span<std::uint8_t> out);

// Overwrites `buf` with zeros in a way the compiler cannot drop.
void wipe(std::span<std::uint8_t> buf);
void wipe(void* p, std::size_t n);

// Constant-time comparison of equal-length buffers.
bool equal_ct(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b);

}  // namespace common::crypto

// Shared by the core's fuzz entry points: the POSIX port with its log lines
// dropped (hostile input is logged on every other run), the cutting of an
// input into frames, and the shape every reply frame must have.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "common/cbor.h"
#include "common/fuzz/fuzz.h"
#include "core/base/cbor.h"
#include "core/base/crypto.h"
#include "core/base/hooks.h"
#include "core/state/identity.h"

namespace quon::fuzz {

inline int drop_log(const char*, va_list) { return 0; }

inline void install_quiet_hooks() {
  static const bool installed = [] {
    quon_platform_install_posix();
    quon_platform_set_vprintf(drop_log);
    return true;
  }();
  (void)installed;
}

// Calls fn(frame, length) for each CBOR item of the input in turn; a rest
// that is not one well-formed item is the last frame.
template <typename Fn>
void for_each_frame(const std::uint8_t* data, std::size_t size, Fn&& fn) {
  std::size_t at = 0;
  while (at < size) {
    std::size_t n = cbor_data_size(data + at, size - at);
    if (n == 0) n = size - at;
    fn(data + at, n);
    at += n;
  }
}

// A local identity of uid `uid` whose one signer holds the key made from
// `seed_byte` repeated.
inline quon_identity_t keyed_local_identity(const std::uint8_t uid[32], std::uint8_t seed_byte) {
  quon_identity_t local{};
  std::memcpy(local.uid, uid, 32);
  std::uint8_t seed[32];
  std::memset(seed, seed_byte, sizeof seed);
  ed25519_create_keypair(local.signers[0].pubkey, local.signers[0].privkey, seed);
  local.signers[0].has_privkey = 1;
  local.num_signers = 1;
  local.has_privkey = 1;
  return local;
}

// A reply frame is one CBOR map with exactly one integer reply kind among
// ack, sig, err and fin; gives that kind and sets its id.
inline std::string reply_kind(const common::cbor::Value& reply, std::int64_t* id) {
  FUZZ_CHECK(reply.is_map());
  std::string kind;
  for (const char* k : {"ack", "sig", "err", "fin"}) {
    const common::cbor::Value* v = reply.find(k);
    if (v == nullptr) continue;
    FUZZ_CHECK(kind.empty() && v->is_integer());
    kind = k;
    *id = static_cast<std::int64_t>(v->as_integer());
  }
  FUZZ_CHECK(!kind.empty());
  return kind;
}

}  // namespace quon::fuzz

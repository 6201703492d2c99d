// The genesis document of a new identity and its claim, built to the byte,
// and the first signer's key read back from one.
#include "core/ops/identity_ops.h"

#include <cstring>

#include "common/cbor.h"
#include "core/base/cbor.h"

namespace quon {

namespace cb = common::cbor;

// ---- Genesis ---------------------------------------------------------------------

std::size_t quon_identity_genesis_build(const char* name, std::size_t name_length, std::uint64_t time_ms,
                                        const std::uint8_t pubkey[32], const std::uint8_t signer_id[32],
                                        std::uint8_t* out, std::size_t capacity) {
  cbor_sink_t s{out, capacity, 0, false};
  // Entries in the order of their encoded keys: shorter keys first.
  s.head(cb::kMap, 6);
  // The six keys have lengths 4, 4, 5, 5, 5 and 7, and equal lengths are ordered by their bytes. A
  // new identity's uid is the hash of this document, so a moved or added entry gives a different
  // uid.
  s.text("name");
  s.text(name, name_length);
  s.text("time");
  s.uint(time_ms);
  s.text("_type");
  s.text("identity");
  s.text("share");
  s.head(cb::kMap, 1);
  s.text("self");
  s.boolean(true);
  // The same key order holds inside nested maps: "*" is one byte and comes before the seven of
  // "$delete".
  s.text("write");
  s.head(cb::kMap, 2);
  s.text("*");
  s.text("hash");
  s.text("$delete");
  s.text("hash");
  s.text("signers");
  s.head(cb::kArray, 1);
  s.head(cb::kMap, 2);
  s.text("pubkey");
  s.bytes(pubkey, 32);
  s.text("signerId");
  s.bytes(signer_id, 32);
  // Overflow is tested once, after all the writes. 0 tells the caller that the document did not
  // fit and that the buffer must not be used.
  return s.overflow ? 0 : s.len;
}

// Needs at most 43 bytes, with the time at its longest of 9, so the 64-byte buffer of
// identity.create holds it.
std::size_t quon_identity_genesis_claim(std::uint64_t time_ms, std::uint8_t* out, std::size_t capacity) {
  cbor_sink_t s{out, capacity, 0, false};
  s.head(cb::kMap, 3);
  s.text("time");
  s.uint(time_ms);
  s.text("type");
  s.text("identity");
  s.text("intent");
  s.text("create");
  return s.overflow ? 0 : s.len;
}

// Only the first signer is looked at. On failure the negative code tells which step failed and
// error points to a constant text; on success error is left untouched.
int quon_identity_genesis_pubkey(const std::uint8_t* data, std::size_t length, std::uint8_t pubkey[32],
                                 const char** error) {
  cbor_reader_t reader;
  cbor_value_t top;
  cbor_value_t signers;
  cbor_value_t first;
  cbor_value_t key;
  if (cbor_reader_find(&reader, data, length, "", &top) != 0 || cbor_reader_type(&top) != CBOR_TYPE_MAP ||
      cbor_reader_map_find(&top, "signers", &signers) != 0) {
    *error = "Genesis missing signers array.";
    return -1;
  }
  if (cbor_reader_type(&signers) != CBOR_TYPE_ARRAY) {
    *error = "signers is not an array.";
    return -2;
  }
  // An empty array is caught by the end test, before the type of its first element is asked for.
  if (cbor_reader_enter_array(&signers, &first) != 0 || cbor_reader_at_end(&first) ||
      cbor_reader_type(&first) != CBOR_TYPE_MAP) {
    *error = "signers[0] is not a map.";
    return -3;
  }
  // The length is checked before the copy, so a key of any other size than 32 bytes is refused,
  // not cut or padded.
  std::size_t n = 0;
  if (cbor_reader_map_find(&first, "pubkey", &key) != 0 || cbor_reader_type(&key) != CBOR_TYPE_BYTES ||
      cbor_reader_get_binary_len(&key, &n) != 0 || n != 32 || cbor_reader_get_binary(&key, pubkey, 32, nullptr) != 0) {
    *error = "No pubkey found in genesis signers.";
    return -4;
  }
  return 0;
}

}  // namespace quon

// A strict bencode reader for the DHT's datagrams.
//
// Every item is checked whole before any value is used: a datagram is one
// dictionary, nothing follows it, and keys are found only where they stand
// in the structure, never by searching the bytes.
#pragma once

#include <cstddef>
#include <cstdint>

namespace quon {

enum : int {
  BENCODE_INTEGER = 1,
  BENCODE_STRING = 2,
  BENCODE_LIST = 3,
  BENCODE_DICT = 4,
};

// Containers deeper than this are refused (a DHT message needs three).
inline constexpr int kBencodeMaxDepth = 8;

// One item in the caller's buffer. For a string, `data` and `length` are its
// contents; for a list or dictionary, the whole encoded item. An integer
// outside the signed 64-bit range is a well-formed item with `in_range`
// false.
struct bencode_value_t {
  int kind;
  const std::uint8_t* data;
  std::size_t length;
  std::int64_t integer;
  bool in_range;
};

// The size of the well-formed item at the start of the buffer; 0 when it is
// malformed, too deep or runs past the end.
std::size_t bencode_item_size(const std::uint8_t* data, std::size_t length);

// Parses the buffer as exactly one item; false when anything is wrong with
// it or bytes follow it.
bool bencode_parse(const std::uint8_t* data, std::size_t length, bencode_value_t* out);

// The next element of a list (or the next key and then value of a
// dictionary); `position` starts at 0. False at the end.
bool bencode_next(const bencode_value_t* container, std::size_t* position, bencode_value_t* out);

// The value of the first entry whose key is exactly `key`.
bool bencode_dict_get(const bencode_value_t* dict, const char* key, bencode_value_t* out);

}  // namespace quon

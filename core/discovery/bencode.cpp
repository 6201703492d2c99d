/*
 * Reads bencode by recursive descent over the caller's buffer, copying nothing. read_item looks at
 * the first byte and hands over to the integer, string or container reader; each returns the
 * position just past its item, with 0 standing for failure all the way up. Containers are checked
 * whole on the first pass but their elements are not stored, so bencode_next and bencode_dict_get
 * read them again on demand. Results point into the buffer, which must outlive them.
 */
#include "core/discovery/bencode.h"

#include <cstring>

namespace quon {

namespace {

// Reads one item at `at`; the position after it, or 0 on any fault.
std::size_t read_item(const std::uint8_t* p, std::size_t n, std::size_t at, int depth, bencode_value_t* out);

std::size_t read_integer(const std::uint8_t* p, std::size_t n, std::size_t at, bencode_value_t* out) {
  std::size_t i = at + 1;
  bool negative = false;
  if (i < n && p[i] == '-') {
    negative = true;
    ++i;
  }
  std::size_t digits = i;
  std::uint64_t magnitude = 0;
  bool in_range = true;
  while (i < n && p[i] >= '0' && p[i] <= '9') {
    unsigned d = p[i] - '0';
    // Tested before the multiplication, which would wrap. An overlong number is still read to its
    // 'e', so the item's size is known, and is only marked out of range.
    if (magnitude > (UINT64_MAX - d) / 10) in_range = false;
    magnitude = magnitude * 10 + d;
    ++i;
  }
  if (i == digits || i >= n || p[i] != 'e') return 0;
  // "-0" and leading zeros have no place in canonical bencode.
  if (p[digits] == '0' && (i - digits > 1 || negative)) return 0;
  // The negative side reaches one further: INT64_MIN has magnitude 2^63, and the unsigned 0 -
  // magnitude converts to it.
  if (negative ? magnitude > static_cast<std::uint64_t>(INT64_MAX) + 1 : magnitude > INT64_MAX) in_range = false;
  if (out != nullptr) {
    out->kind = BENCODE_INTEGER;
    out->data = p + at;
    out->length = i + 1 - at;
    out->in_range = in_range;
    out->integer = !in_range ? 0
                   : negative ? static_cast<std::int64_t>(0 - magnitude)
                              : static_cast<std::int64_t>(magnitude);
  }
  return i + 1;
}

// For "4:spam" at 0 the contents start at 2 and the result is 6; "0:" is a valid empty string.
std::size_t read_string(const std::uint8_t* p, std::size_t n, std::size_t at, bencode_value_t* out) {
  std::size_t i = at;
  std::size_t length = 0;
  while (i < n && p[i] >= '0' && p[i] <= '9') {
    if (length > n) return 0;  // longer than any buffer: it cannot fit
    length = length * 10 + (p[i] - '0');
    ++i;
  }
  if (i == at || i >= n || p[i] != ':') return 0;
  if (p[at] == '0' && i - at > 1) return 0;
  ++i;
  if (length > n - i) return 0;
  if (out != nullptr) {
    out->kind = BENCODE_STRING;
    out->data = p + i;
    out->length = length;
    out->integer = 0;
    out->in_range = true;
  }
  return i + length;
}

std::size_t read_container(const std::uint8_t* p, std::size_t n, std::size_t at, int depth, bencode_value_t* out) {
  if (depth >= kBencodeMaxDepth) return 0;
  const bool dict = p[at] == 'd';
  std::size_t i = at + 1;
  bool key = true;
  while (i < n && p[i] != 'e') {
    bencode_value_t item;
    std::size_t next = read_item(p, n, i, depth + 1, &item);
    if (next == 0) return 0;
    if (dict && key && item.kind != BENCODE_STRING) return 0;
    // Flips for lists too, where nothing reads it. In a dictionary it is true again only after a
    // whole key and value.
    key = !key;
    i = next;
  }
  if (i >= n || (dict && !key)) return 0;  // unterminated, or a key without its value
  if (out != nullptr) {
    out->kind = dict ? BENCODE_DICT : BENCODE_LIST;
    out->data = p + at;
    out->length = i + 1 - at;
    out->integer = 0;
    out->in_range = true;
  }
  return i + 1;
}

std::size_t read_item(const std::uint8_t* p, std::size_t n, std::size_t at, int depth, bencode_value_t* out) {
  if (at >= n) return 0;
  switch (p[at]) {
    case 'i': return read_integer(p, n, at, out);
    case 'l':
    case 'd': return read_container(p, n, at, depth, out);
    default: return read_string(p, n, at, out);
  }
}

}  // namespace

std::size_t bencode_item_size(const std::uint8_t* data, std::size_t length) {
  if (data == nullptr) return 0;
  return read_item(data, length, 0, 0, nullptr);
}

bool bencode_parse(const std::uint8_t* data, std::size_t length, bencode_value_t* out) {
  // An empty buffer must be refused here: read_item would return 0 for failure, which equals the
  // length and would pass for success.
  if (data == nullptr || length == 0) return false;
  return read_item(data, length, 0, 0, out) == length;
}

bool bencode_next(const bencode_value_t* container, std::size_t* position, bencode_value_t* out) {
  if (container->kind != BENCODE_LIST && container->kind != BENCODE_DICT) return false;
  // The container was checked whole when it was read: its elements are
  // well-formed and end before its closing 'e'.
  std::size_t at = *position == 0 ? 1 : *position;
  // The closing 'e' is outside the range. In "d1:ai5ee" the key is read at 1, the value at 4, and
  // position 7 equals length - 1, which ends the walk.
  if (at >= container->length - 1) return false;
  std::size_t next = read_item(container->data, container->length - 1, at, 1, out);
  if (next == 0) return false;
  *position = next;
  return true;
}

bool bencode_dict_get(const bencode_value_t* dict, const char* key, bencode_value_t* out) {
  if (dict->kind != BENCODE_DICT) return false;
  const std::size_t key_length = std::strlen(key);
  std::size_t position = 0;
  bencode_value_t k;
  bencode_value_t v;
  while (bencode_next(dict, &position, &k) && bencode_next(dict, &position, &v)) {
    if (k.length == key_length && std::memcmp(k.data, key, key_length) == 0) {
      *out = v;
      return true;
    }
  }
  return false;
}

}  // namespace quon

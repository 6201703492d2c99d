/*
 * Turns transport address text into IPv4 octets and a port, and reduces a binary peer address to
 * its network bytes. The octets come from between the scheme and the first colon after it, the
 * port from what follows the last colon, and both go through one bounded decimal reader. Nothing
 * is kept between calls.
 */
#include "core/base/address.h"

#include <cstring>

#include "core/base/hooks.h"

namespace quon {

namespace {

// A run of 1..max_digits decimal digits from text[at] up to `end`; absent
// (false) when there is no digit or the value passes `limit`.
bool read_decimal(const char* text, std::size_t& at, std::size_t end, std::size_t max_digits,
                  std::uint32_t limit, std::uint32_t& value) {
  std::size_t start = at;
  value = 0;
  while (at < end && text[at] >= '0' && text[at] <= '9') {
    // Checked before the digit is taken in, so at most five digits are ever accumulated here and
    // the 32-bit value cannot wrap.
    if (at - start == max_digits) return false;
    value = value * 10 + static_cast<std::uint32_t>(text[at] - '0');
    ++at;
  }
  return at > start && value <= limit;
}

}  // namespace

int quon_parse_transport_ip(const char* text, std::size_t length, std::uint8_t out[4]) {
  std::size_t start = 0;
  const void* slash = std::memchr(text, '/', length);
  if (slash != nullptr) start = static_cast<std::size_t>(static_cast<const char*>(slash) - text) + 2;
  if (start > length) start = length;
  const void* colon = std::memchr(text + start, ':', length - start);
  if (colon == nullptr) {
    quon_platform_log("IP addr parse error");
    return 1;
  }
  std::size_t end = static_cast<std::size_t>(static_cast<const char*>(colon) - text);
  std::size_t part = end - start;
  // Four one-digit octets and three dots make 7 characters; four three-digit octets make 15.
  if (part < 7) {
    quon_platform_log("Parse error, IP part seems too short");
    return 1;
  }
  if (part > 15) {
    quon_platform_log("Parse error, IP part seems too long");
    return 1;
  }
  // Four decimal octets of at most 255 separated by dots and nothing else;
  // a value above 255 is refused rather than stored modulo 256.
  std::uint8_t octets[4];
  std::size_t at = start;
  for (int i = 0; i < 4; ++i) {
    std::uint32_t v = 0;
    if (!read_decimal(text, at, end, 3, 255, v)) return 1;
    octets[i] = static_cast<std::uint8_t>(v);
    if (i < 3) {
      if (at >= end || text[at] != '.') return 1;
      ++at;
    }
  }
  if (at != end) return 1;
  // Copied only once all four octets have passed, so a failed parse leaves `out` as it was.
  std::memcpy(out, octets, 4);
  return 0;
}

int quon_parse_transport_port(const char* text, std::size_t length, std::uint16_t* out) {
  std::size_t colon = length;
  for (std::size_t i = length; i > 0; --i) {
    if (text[i - 1] == ':') {
      colon = i - 1;
      break;
    }
  }
  if (colon == length) return 1;
  std::size_t at = colon + 1;
  std::uint32_t v = 0;
  // Ports outside 1..65535 are refused rather than cut to 16 bits.
  if (!read_decimal(text, at, length, 5, 65535, v) || at != length || v == 0) return 1;
  *out = static_cast<std::uint16_t>(v);
  return 0;
}

int quon_parse_transport_ip_port(const char* text, std::size_t length, std::uint8_t ip[4],
                                 std::uint16_t* port) {
  int rc = quon_parse_transport_ip(text, length, ip);
  // A failed port parse leaves `*port` as the caller set it, so preset it to tell that case apart.
  if (rc == 0 && port != nullptr) quon_parse_transport_port(text, length, port);
  return rc;
}

bool quon_is_relay_url(const char* text, std::size_t length) {
  return length > 7 && std::strncmp(text, "relay://", 8) == 0;
}

std::size_t quon_address_network(const std::uint8_t* address, std::size_t length,
                                 std::uint8_t out[kQuonNetworkMax]) {
  static const std::uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
  if (address == nullptr) return 0;
  if (length == 16 && std::memcmp(address, kMapped, sizeof kMapped) == 0) {
    // Without its 12 prefix bytes a mapped address takes the 4-byte case below and yields the same
    // 3 bytes as the plain form.
    address += 12;
    length = 4;
  }
  const std::size_t n = length == 4 ? 3 : length == 16 ? 6 : 0;
  if (n > 0) std::memcpy(out, address, n);
  return n;
}

}  // namespace quon

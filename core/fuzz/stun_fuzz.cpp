// Datagrams from anyone to the embedded STUN server: an answer fits its
// buffer, is a STUN success or error response to the same transaction,
// and only a binding request earns one.
#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstring>

#include "common/fuzz/fuzz.h"
#include "core/nat/stun.h"

using namespace quon;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  sockaddr_in from{};
  from.sin_family = AF_INET;
  from.sin_addr.s_addr = htonl(0xC0000201);
  from.sin_port = htons(4000);
  std::uint8_t out[600];
  std::size_t n = quon_stun_answer(data, size, reinterpret_cast<sockaddr*>(&from), sizeof from, out, sizeof out);
  if (n == 0) return 0;
  FUZZ_CHECK(n <= sizeof out && n >= 20 && size >= 20);
  // Binding (method 1): the request's class bits clear, the answer's set
  // to success (0x0101) or error (0x0111).
  FUZZ_CHECK(data[0] == 0x00 && data[1] == 0x01);
  FUZZ_CHECK(out[0] == 0x01 && (out[1] == 0x01 || out[1] == 0x11));
  // The 16 bytes after the type and length (cookie and transaction id).
  FUZZ_CHECK(std::memcmp(out + 4, data + 4, 16) == 0);
  return 0;
}

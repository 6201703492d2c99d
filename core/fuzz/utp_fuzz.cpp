// Datagrams from the peer at the end of an ICE path, fed to the streams:
// the input is cut at each 0xFF byte into datagrams; the first that opens
// a stream makes one, and the rest go to it, with the core's clock moving
// a second per datagram so that its timers and its close limit run too.
// Whatever arrives, the pool keeps its records consistent.
#include <cstdlib>
#include <cstring>

#include "common/fuzz/fuzz.h"
#include "core/core.h"
#include "core/base/hooks.h"
#include "core/nat/utp.h"

using namespace quon;

namespace {

void on_read(quon_core_t*, quon_utp_socket_t* socket, const std::uint8_t*, std::size_t length, void*) {
  FUZZ_CHECK(length > 0 && socket->in_use);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static quon_core_t* core = [] {
    quon_platform_install_posix();
    quon_platform_set_vprintf(nullptr);
    auto* c = static_cast<quon_core_t*>(std::calloc(1, sizeof(quon_core_t)));
    return c;
  }();
  quon_utp_init(core);
  quon_utp_socket_t* stream = nullptr;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= size; ++i) {
    if (i < size && data[i] != 0xFF) continue;
    const std::uint8_t* datagram = data + start;
    const std::size_t length = i - start;
    start = i + 1;
    if (stream == nullptr || !stream->in_use) {
      stream = quon_utp_feed_ice_incoming(core, nullptr, datagram, length);
      if (stream != nullptr) quon_utp_set_callbacks(stream, nullptr, on_read, nullptr, nullptr, nullptr, nullptr);
    } else {
      quon_utp_feed_ice_data(core, stream, datagram, length);
      std::uint8_t reply[64] = {};
      quon_utp_write(stream, reply, sizeof reply);
    }
    ++core->seconds;
    quon_utp_periodic(core);
  }
  if (stream != nullptr && stream->in_use) quon_utp_close(stream);
  core->seconds += kQuonUtpCloseLimit;
  quon_utp_periodic(core);
  for (const quon_utp_socket_t& s : core->utp) FUZZ_CHECK(!s.in_use);
  quon_utp_free(core);
  return 0;
}

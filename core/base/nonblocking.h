// Non-blocking mode for the core's descriptors: the loop polls them all and
// must never wait on one.
#pragma once

#include <fcntl.h>

namespace quon {

// 0 when `fd` is non-blocking now, -1 (errno set) when it could not be made so.
inline int set_nonblocking(int fd) {
  const int flags = ::fcntl(fd, F_GETFL);
  return flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0 ? -1 : 0;
}

}  // namespace quon

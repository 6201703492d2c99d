// Serves the embedded asset table over HTTP on loopback, for the page tests
// that drive Chromium: the answers (bodies, media types, the content
// security policy) are exactly the app origin's. Prints "port <n>" once it
// listens; ends when its standard input closes.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <thread>

#include "shell/assets/embedded_assets.h"

namespace {

const char* reason(int status) { return status == 200 ? "OK" : status == 404 ? "Not Found" : "Internal Server Error"; }

void write_all(int fd, const void* data, std::size_t size) {
  const auto* p = static_cast<const char*>(data);
  while (size > 0) {
    ssize_t n = ::send(fd, p, size, MSG_NOSIGNAL);
    if (n <= 0) return;
    p += n;
    size -= static_cast<std::size_t>(n);
  }
}

void handle(const shell::EmbeddedAssets& assets, int fd) {
  std::string request;
  char buf[4096];
  while (request.find("\r\n\r\n") == std::string::npos && request.size() < 65536) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) {
      ::close(fd);
      return;
    }
    request.append(buf, static_cast<std::size_t>(n));
  }
  const auto sp1 = request.find(' ');
  const auto sp2 = request.find(' ', sp1 + 1);
  std::string target = sp1 == std::string::npos || sp2 == std::string::npos ? "/" : request.substr(sp1 + 1, sp2 - sp1 - 1);
  auto answer = assets.serve(target);
  shell::ServedAsset served = answer ? std::move(*answer) : shell::ServedAsset{404, "text/plain", {}, {}};
  std::string head = "HTTP/1.1 " + std::to_string(served.status) + " " + reason(served.status) + "\r\n";
  head += "Content-Type: " + served.mime + "\r\n";
  head += "Content-Length: " + std::to_string(served.body.size()) + "\r\n";
  for (const auto& [name, value] : served.headers) head += name + ": " + value + "\r\n";
  head += "Cache-Control: no-store\r\nConnection: close\r\n\r\n";
  write_all(fd, head.data(), head.size());
  write_all(fd, served.body.data(), served.body.size());
  ::close(fd);
}

}  // namespace

int main() {
  static const shell::EmbeddedAssets assets(shell::embedded_asset_table());
  int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listener, 64) != 0) {
    std::perror("asset_http_server");
    return 1;
  }
  socklen_t len = sizeof addr;
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len);
  std::printf("port %d\n", ntohs(addr.sin_port));
  std::fflush(stdout);
  // The test that started this server ends it by closing our standard input
  // (or by its pid); either way nothing is left behind.
  std::thread([] {
    char c;
    while (::read(0, &c, 1) > 0) {
    }
    std::_Exit(0);
  }).detach();
  for (;;) {
    int fd = ::accept(listener, nullptr, nullptr);
    if (fd < 0) continue;
    // Chromium opens connections ahead of its requests: one thread each,
    // so an idle one never holds up the others.
    std::thread(handle, std::cref(assets), fd).detach();
  }
}

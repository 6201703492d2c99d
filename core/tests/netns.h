// Network namespaces that tests make for themselves, so that several
// hosts with addresses of their own (and LAN broadcast between them) exist
// inside this machine only. Making them needs root; tests skip with
// namespaces_unavailable()'s reason where that is not given.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace quon::testing {

// Why namespaces cannot be made here ("" when they can): not root, no `ip`
// program.
std::string namespaces_unavailable();

// Moves this thread into a fresh network namespace with the loopback up
// and `address`/24 on it as "lo:1". False when that cannot be done.
bool enter_namespace(const char* address);

// `count` hosts on one Ethernet bridge: host i lives in a namespace of its
// own with loopback and "eth0" at 10.78.0.(i+1)/24 (the default route), the
// bridge in one more namespace. A socket keeps the namespace it was made in,
// so one thread can drive every host: it enters a host's namespace to make
// that host's sockets. Everything goes when the object does.
class BridgedHosts {
 public:
  explicit BridgedHosts(int count);
  ~BridgedHosts();
  BridgedHosts(const BridgedHosts&) = delete;
  BridgedHosts& operator=(const BridgedHosts&) = delete;

  // Empty when the hosts were made; else what failed.
  const std::string& error() const { return error_; }
  std::array<std::uint8_t, 4> address(int host) const;

  // While it lives, the calling thread is in host i's namespace.
  class Inside {
   public:
    Inside(const BridgedHosts& hosts, int host);
    ~Inside();
    Inside(const Inside&) = delete;
    Inside& operator=(const Inside&) = delete;

   private:
    int back_;
  };

 private:
  bool ip(int ns, const std::vector<std::string>& args);
  int make_namespace();

  std::string error_;
  int original_ = -1;
  int hub_ = -1;
  std::vector<int> hosts_;
};

}  // namespace quon::testing
